/*
 * Builds a transaction at the chosen fee, shows its amount and fees, and asks the user to confirm
 * it, with the password where one is needed. TxEditor holds the build state: update_tx() calls
 * make_tx and records the outcome in tx and two failure flags, and update() then displays it.
 * Moving the fee slider only writes the setting and sets needs_update; the next tick of the
 * application timer rebuilds. run() executes the dialog and returns whether it was cancelled,
 * whether Send was chosen, the password and the current transaction.
 */
#include "gui/qt/confirm_tx_dialog.h"

#include <utility>

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/exceptions.h"
#include "core/fee_policy.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/fee_slider.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_gui.h"

namespace vantorel::qt {

// ---------------------------------------------------------------------------
// TxEditor

TxEditor::TxEditor(VantorelWindow& window, interfaces::TxBuildMaker make_tx_, OutputValue output_value_,
                   bool is_sweep_)
    : main_window(window),
      config(window.config),
      make_tx(std::move(make_tx_)),
      output_value(output_value_),
      is_sweep(is_sweep_),
      password_required(window.wallet().has_keystore_encryption() && !is_sweep_) {}

TxEditor::~TxEditor() = default;

// The context owns the connection, so ticks stop when it is destroyed. The callback uses this
// editor, so the context must not outlive it. Without an application timer there are no periodic
// rebuilds.
void TxEditor::start_timer(QObject* context) {
  if (QTimer* timer = main_window.gui_object.timer())
    QObject::connect(timer, &QTimer::timeout, context, guarded(context, [this] { timer_actions(); }));
}

void TxEditor::timer_actions() {
  // Several slider moves between two ticks cost one rebuild, because they all set the same flag.
  if (!needs_update) return;
  update_tx();
  update();
  needs_update = false;
}

// With dynamic fees the slider position is stored, as a mempool depth level or a fee level
// depending on the configured method; otherwise the rate itself is stored, if there is one.
// update_tx() does not get these values passed: it asks for the fee estimator anew.
void TxEditor::fee_slider_callback(bool dyn, int pos, std::optional<std::int64_t> fee_rate) {
  if (dyn) {
    config.set_key(config.use_mempool_fees() ? "depth_level" : "fee_level", pos, /*save=*/false);
  } else if (fee_rate) {
    config.set_key("fee_per_kb", *fee_rate, /*save=*/false);
  }
  needs_update = true;
}

// Tries the configured fee first. If funds are short, a zero fee is tried only when the caller
// asks for it; if fee estimates are missing, it is always tried.
void TxEditor::update_tx(bool fallback_to_zero_fee) {
  // With a zero fee as the last resort: no transaction when even that
  // cannot be paid.
  const auto try_zero_fee = [this] {
    try {
      tx = make_tx(std::int64_t{0});
    } catch (const NotEnoughFunds&) {
      not_enough_funds = true;
      tx = nullptr;
    }
  };
  const interfaces::TxBuildFee fee_estimator = get_fee_estimator();
  try {
    tx = make_tx(fee_estimator);
    not_enough_funds = false;
    no_dynfee_estimates = false;
  } catch (const NotEnoughFunds&) {
    // Stays true even if the zero-fee attempt below succeeds, so tx can be set while this flag
    // says that the wanted fee cannot be paid.
    not_enough_funds = true;
    tx = nullptr;
    if (!fallback_to_zero_fee) return;
    try_zero_fee();
    if (!tx) return;
  } catch (const NoDynamicFeeEstimates&) {
    no_dynfee_estimates = true;
    tx = nullptr;
    try_zero_fee();
    if (!tx) return;
  } catch (...) {
    // Kept as a pointer so that it can be tested and, for an address corruption, thrown again
    // inside a nested try to read its message. The final throw passes the original exception on in
    // either case.
    const std::exception_ptr e = std::current_exception();
    if (interfaces::is_internal_address_corruption(e)) {
      tx = nullptr;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& corruption) {
        main_window.show_error(QString::fromStdString(corruption.what()));
      }
    }
    throw;
  }
  // Reached with the normal transaction and with a zero-fee one; replace-by-fee is on unless the
  // setting turns it off.
  if (tx && config.get_bool("use_rbf", true)) tx->set_rbf(true);
}

// A trial build whose result is discarded: tx and the flags keep their values. Errors other than
// missing funds reach the caller.
bool TxEditor::have_enough_funds_assuming_zero_fees() {
  try {
    make_tx(std::int64_t{0});
  } catch (const NotEnoughFunds&) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ConfirmTxDialog

ConfirmTxDialog::ConfirmTxDialog(VantorelWindow& window, interfaces::TxBuildMaker make_tx_, OutputValue output_value_,
                                 bool is_sweep_)
    : WindowModalDialog(&window, qtr("Confirm Transaction")),
      TxEditor(window, std::move(make_tx_), output_value_, is_sweep_) {
  setObjectName("confirm_tx_dialog");
  auto* vbox = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  grid->setSpacing(8);
  grid->setColumnStretch(3, 1);
  vbox->addLayout(grid);

  amount_label_ = new QLabel(QString(), this);
  grid->addWidget(new QLabel(qtr("Amount to be sent") + ": ", this), 0, 0);
  grid->addWidget(amount_label_, 0, 1);

  const QString msg = qtr("Litecoin transactions are in general not free. A transaction fee is paid by the sender of "
                          "the funds.") +
                      "\n\n" +
                      qtr("The amount of fee can be decided freely by the sender. However, transactions with low "
                          "fees take more time to be processed.") +
                      "\n\n" +
                      qtr("A suggested fee is automatically added to this field. You may override it. The suggested "
                          "fee increases with the size of the transaction.");
  fee_label_ = new QLabel(QString(), this);
  grid->addWidget(new HelpLabel(qtr("Mining fee") + ": ", msg, this), 1, 0);
  grid->addWidget(fee_label_, 1, 1);

  extra_fee_label_ = new QLabel(qtr("Additional fees") + ": ", this);
  // Both extra fee widgets stay hidden until update() finds such a fee for the transaction.
  extra_fee_label_->setVisible(false);
  extra_fee_value_ = new QLabel(QString(), this);
  extra_fee_value_->setVisible(false);
  grid->addWidget(extra_fee_label_, 2, 0);
  grid->addWidget(extra_fee_value_, 2, 1);

  fee_slider_ = new FeeSlider(this, config, [this](bool dyn, int pos, std::optional<std::int64_t> rate) {
    fee_slider_callback(dyn, pos, rate);
  });
  fee_combo_ = new FeeComboBox(*fee_slider_, this);
  grid->addWidget(new HelpLabel(qtr("Fee rate") + ": ", FeeComboBox::help_msg(), this), 5, 0);
  grid->addWidget(fee_slider_, 5, 1);
  grid->addWidget(fee_combo_, 5, 2);

  message_label_ = new QLabel(default_message(), this);
  message_label_->setTextFormat(Qt::PlainText);
  grid->addWidget(message_label_, 6, 0, 1, -1);

  pw_label_ = new QLabel(qtr("Password"), this);
  pw_label_->setVisible(password_required);
  pw_ = new PasswordLineEdit(this);
  pw_->setObjectName("password");
  // The field exists even when no password is needed, since on_send() and done() read it in every
  // case.
  pw_->setVisible(password_required);
  grid->addWidget(pw_label_, 8, 0);
  grid->addWidget(pw_, 8, 1, 1, -1);

  preview_button_ = new QPushButton(qtr("Advanced"), this);
  connect(preview_button_, &QPushButton::clicked, this, guarded(this, [this] { on_preview(); }));
  grid->addWidget(preview_button_, 0, 2);

  cancel_button_ = CancelButton(this);
  send_button_ = new QPushButton(qtr("Send"), this);
  connect(send_button_, &QPushButton::clicked, this, guarded(this, [this] { on_send(); }));
  send_button_->setDefault(true);
  vbox->addLayout(Buttons({cancel_button_, send_button_}));

  // The first build happens before the dialog is shown. update() then fills the labels from its
  // result, and only after that does the timer begin to trigger rebuilds.
  BlockingWaitingDialog(&main_window, qtr("Preparing transaction..."), [this] { update_tx(); });
  update();
  start_timer(this);
}

ConfirmTxDialog::~ConfirmTxDialog() {
  // A dialog destroyed without being closed keeps no password either.
  if (pw_ != nullptr) pw_->clear();
}

QString ConfirmTxDialog::default_message() const {
  return password_required ? qtr("Enter your password to proceed") : qtr("Click Send to proceed");
}

// Accepts with is_send_ still false, which is how the caller of run() tells Advanced from Send.
void ConfirmTxDialog::on_preview() { accept(); }

void ConfirmTxDialog::on_send() {
  const QString typed = pw_->text();
  if (password_required) {
    // An empty or wrong password shows an error and returns with the dialog still open, so the
    // user can try again.
    if (typed.isEmpty()) {
      main_window.show_error(qtr("Password required"), this);
      return;
    }
    std::string password = typed.toStdString();
    try {
      main_window.wallet().check_password(password);
    } catch (const std::exception& e) {
      // Overwrites the characters of this copy with zeros before it is released; the path for a
      // correct password does the same.
      password.assign(password.size(), '\0');
      main_window.show_error(QString::fromStdString(e.what()), this);
      return;
    }
    password.assign(password.size(), '\0');
  }
  // Must be set before accept(), because accept() runs done(), which keeps the password only if
  // this is true.
  is_send_ = true;
  accept();
}

// The password is kept only when the dialog was accepted through Send; Cancel and Advanced drop
// it. The field is read first and then cleared whatever the result.
void ConfirmTxDialog::done(int r) {
  const QString typed = pw_->text();
  password_.reset();
  if (r == QDialog::Accepted && is_send_ && !typed.isEmpty()) password_ = typed.toStdString();
  pw_->clear();
  WindowModalDialog::done(r);
}

ConfirmTxDialog::Result ConfirmTxDialog::run() {
  // Cleared so that a Send from an earlier run does not count for this one.
  is_send_ = false;
  const bool cancelled = exec() != QDialog::Accepted;
  // done() has taken the password out of the field.
  Result result{cancelled, is_send_, std::move(password_), tx};
  // A moved-from optional still holds a value, so it has to be emptied explicitly.
  password_.reset();
  if (cancelled) result.password.reset();
  return result;
}

// The message and the enabled state are independent: a red text can go with a working Send button,
// as for a high fee. Without a message the default prompt returns in the normal style.
void ConfirmTxDialog::toggle_send_button(bool enable, const std::optional<QString>& message) {
  if (!message) {
    message_label_->setStyleSheet(QString());
    message_label_->setText(default_message());
  } else {
    message_label_->setStyleSheet(ColorScheme::RED.as_stylesheet());
    message_label_->setText(*message);
  }
  pw_->setEnabled(enable);
  send_button_->setEnabled(enable);
}

void ConfirmTxDialog::update() {
  // When sending the maximum there is no fixed amount, so it is read from the built transaction,
  // with "max" shown until there is one.
  if (is_send_max())
    amount_label_->setText(tx ? main_window.format_amount_and_units(tx->output_value()) : qtr("max"));
  else
    amount_label_->setText(main_window.format_amount_and_units(std::get<std::int64_t>(output_value)));

  // Tested before tx, because a zero-fee fallback can leave a transaction in place although funds
  // are short.
  if (not_enough_funds) {
    QString text = qtr("Not enough funds");
    // Frozen coins are mentioned because they may explain why the balance looks sufficient.
    const std::int64_t frozen = interfaces::get_frozen_balance(main_window.wallet());
    if (frozen != 0)
      text += " (" + main_window.format_amount(frozen).trimmed() + " " + main_window.base_unit() + " " +
              qtr("are frozen") + ")";
    toggle_send_button(false, text);
    return;
  }
  if (!tx) {
    // Nothing to send: no Send either.
    toggle_send_button(false);
    return;
  }

  // An unknown fee counts as 0, which is below any positive relay fee and so turns Send off
  // further down.
  const std::int64_t fee = tx->get_fee().value_or(0);
  fee_label_->setText(main_window.format_amount_and_units(fee));
  const auto extra = interfaces::get_tx_extra_fee(main_window.wallet(), *tx);
  extra_fee_label_->setVisible(extra.has_value());
  extra_fee_value_->setVisible(extra.has_value());
  if (extra) extra_fee_value_->setText(main_window.format_amount_and_units(extra->amount));

  const std::int64_t amount = is_send_max() ? tx->output_value() : std::get<std::int64_t>(output_value);
  const auto size = static_cast<std::int64_t>(tx->estimated_size());
  // The relay fee is per 1000 bytes. With 1000 and a size of 250, a fee of 249 gives 249000 <
  // 250000 and is too low, while 250 is just enough. The 128-bit products cannot overflow.
  const std::int64_t relay_fee = interfaces::relayfee(main_window.wallet());
  // fee / size < relay fee / 1000, in integers.
  const bool low_fee = static_cast<__int128>(fee) * 1000 < static_cast<__int128>(relay_fee) * size;
  // Too low a fee blocks sending, while a high one only warns and leaves Send enabled.
  if (low_fee) {
    toggle_send_button(false, qtr("This transaction requires a higher fee, or it will not be propagated by your "
                                  "current server") +
                                  "\n" + qtr("Try to raise your transaction fee, or use a server with a lower relay fee."));
  } else if (const auto warning = high_fee_warning(amount, fee, size)) {
    toggle_send_button(true, QString::fromStdString(*warning));
  } else {
    toggle_send_button(true);
  }
}

}  // namespace vantorel::qt
