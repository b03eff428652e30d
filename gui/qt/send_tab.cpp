/*
 * Builds the wallet window's payment form and carries a payment from typed text, scanned code or
 * payment URI to a sent transaction or Lightning payment. Reading the form yields an invoice,
 * parked as the window's pending invoice; paying it either queues a Lightning task on the wallet
 * thread or opens the fee confirmation, then signs and broadcasts. The pending invoice is saved
 * once the user confirms and dropped when they cancel. Signed payment requests arrive from the
 * network event loop through a locked mailbox, are verified on the wallet thread and only then
 * fill the form. The window's own methods at the end mostly forward to the tab, and also open
 * Lightning channels.
 */
#include "gui/qt/send_tab.h"

#include <any>
#include <utility>

#include <QCompleter>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringListModel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "gui/interfaces/invoices.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/payments.h"
#include "gui/interfaces/transactions.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/amountedit.h"
#include "gui/qt/confirm_tx_dialog.h"
#include "gui/qt/contact_list.h"
#include "gui/qt/invoice_list.h"
#include "gui/qt/main_window.h"
#include "gui/qt/preview_tx_dialog.h"
#include "gui/qt/qrreader.h"
#include "gui/qt/transaction_dialog.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// An error as the user is shown it: its message, without the class name.
QString representation(std::exception_ptr e, const QString& fallback = QString()) {
  // Parse errors may carry only a message and no exception; the fallback is what gets shown then.
  if (!e) return fallback;
  return q(exception_text(e));
}

// A view of the window's wallet of its own, for tasks that may outlive
// the window.
std::shared_ptr<interfaces::Wallet> task_wallet(VantorelWindow& window) {
  // Ownership moves into a shared pointer so that the task lambdas, which must be copyable, can
  // hold it. The result can be null, so users of it test it before the first call.
  return std::shared_ptr<interfaces::Wallet>(window.node.get_wallet(window.wallet().key()).release());
}

}  // namespace

QString payto_help_text() {
  return qtr("Recipient of the funds.") + "\n\n" +
         qtr("You may enter a Litecoin address, a label from your list of contacts (a list of completions will be "
             "proposed), or an alias (email-like address that forwards to a Litecoin address)");
}

QString description_help_text() {
  return qtr("Description of the transaction (not mandatory).") + "\n\n" +
         qtr("The description is not sent to the recipient of the funds. It is stored in your wallet file, and "
             "displayed in the 'History' tab.");
}

QString amount_help_text() {
  return qtr("Amount to be sent.") + "\n\n" +
         qtr("The amount will be displayed in red if you do not have enough funds in your wallet.") + " " +
         qtr("Note that if you have frozen some of your addresses, the available funds will be lower than your "
             "total balance.") +
         "\n\n" + qtr("Keyboard shortcut: type \"!\" to send all your coins.");
}

QString payto_errors_message(const std::vector<PayToLineError>& errors) {
  // A lone error from a single-line entry is reported without a line number, which would mean
  // nothing there. Everything else gets a numbered list, counted from one: an error with idx 2
  // reads "Line #3".
  if (errors.size() == 1 && !errors.front().is_multiline) {
    const PayToLineError& e = errors.front();
    return qtr("Failed to parse 'Pay to' line") + ":\n" + e.line_content.left(40) + "...\n\n" +
           representation(e.exc, e.message);
  }
  QStringList lines;
  for (const PayToLineError& e : errors)
    lines << qtr("Line #") + QString::number(e.idx + 1) + ": " + e.line_content.left(40) + "... (" +
                 representation(e.exc, e.message) + ")";
  return qtr("Invalid Lines found:") + "\n\n" + lines.join("\n");
}

interfaces::TxBuildOutputs tx_outputs_of(const std::vector<interfaces::PayToOutput>& outputs) {
  interfaces::TxBuildOutputs out;
  for (const interfaces::PayToOutput& o : outputs) {
    // Outputs without an amount are dropped silently. When an invoice is read they have already
    // been refused by check_onchain_outputs_and_show_errors; in spend_max the drop can leave the
    // list empty, which is handled there as "no destination yet".
    if (!o.amount) continue;
    // For a maximum output the number in o.amount is ignored, so callers may leave it at 0.
    const TxOutputValue value = o.amount->is_max ? TxOutputValue::spend_max() : TxOutputValue(o.amount->value);
    out.push_back(std::make_shared<PartialTxOutput>(o.scriptpubkey, value));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Building the tab

SendTab::SendTab(VantorelWindow& window)
    : QWidget(&window), win_(window), mailbox_(std::make_shared<Mailbox>()) {
  // The mailbox is shared with the fetch callbacks, which can outlive the tab. Its back pointer is
  // what they test, under the lock, before touching the tab.
  mailbox_->tab = this;
  hide();
  setObjectName("send");
  setProperty("tab_name", QString("send"));

  grid = new QGridLayout();
  grid->setSpacing(8);
  grid->setColumnStretch(4, 1);

  payto_e = new PayToEdit(*this, this);
  payto_e->setObjectName("payto_e");
  auto* completer = new QCompleter(payto_e);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  win_.update_completions();
  completer->setModel(win_.completions);
  payto_e->set_completer(completer);
  grid->addWidget(new HelpLabel(qtr("Pay to"), payto_help_text(), this), 1, 0);
  grid->addWidget(payto_e, 1, 1, 1, -1);

  message_e = new FreezableLineEdit(this);
  message_e->setObjectName("message_e");
  message_e->setAccessibleName(qtr("Description"));
  message_e->setMinimumWidth(700);
  grid->addWidget(new HelpLabel(qtr("Description"), description_help_text(), this), 2, 0);
  grid->addWidget(message_e, 2, 1, 1, -1);

  VantorelWindow* w = &win_;
  // The unit is passed as a function, not a value, so the field can ask for the window's current
  // decimal point rather than the one in force when the tab was built.
  amount_edit = new BTCAmountEdit([w] { return w->get_decimal_point(); }, false, this);
  amount_edit->setObjectName("amount_e");
  amount_edit->setAccessibleName(qtr("Amount"));
  fiat_send_e = new AmountEdit([w] { return q(w->node.fx_currency()); }, false, this);
  fiat_send_e->setObjectName("fiat_send_e");
  fiat_send_e->setVisible(win_.node.fx_enabled());
  max_btn = new EnterButton(qtr("Max"), [this] { spend_max(); }, this);
  max_btn->setObjectName("max_button");
  max_btn->setFixedWidth(100);
  max_btn->setCheckable(true);
  grid->addWidget(new HelpLabel(qtr("Amount"), amount_help_text(), this), 3, 0);
  grid->addWidget(amount_edit, 3, 1);
  grid->addWidget(fiat_send_e, 3, 2);
  grid->addWidget(max_btn, 3, 3);

  clear_button = new EnterButton(qtr("Clear"), [this] { do_clear(); }, this);
  save_button = new EnterButton(qtr("Save"), [this] { do_save_invoice(); }, this);
  send_button = new EnterButton(qtr("Pay") + "...", [this] { do_pay(); }, this);
  clear_button->setObjectName("clear_button");
  save_button->setObjectName("save_button");
  send_button->setObjectName("send_button");
  grid->addLayout(Buttons({clear_button, save_button, send_button}), 6, 1, 1, -1);
  // Tab goes from field to field, then through the buttons; Return presses
  // the button that has the focus.
  QWidget* order[] = {payto_e, message_e, amount_edit, fiat_send_e, max_btn, clear_button, save_button, send_button};
  // Links neighbouring pairs, so the bound stops one short of the end: eight widgets give seven
  // links.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) QWidget::setTabOrder(order[i], order[i + 1]);

  // "!" typed fills the maximum; typing an amount by hand ends Max.
  connect(amount_edit, &AmountEdit::shortcut, this, guarded(this, [this] { spend_max(); }));
  // Hooked to textEdited, which Qt emits for typing but not for setText. Were it hooked to
  // textChanged, spend_max would untick Max itself as soon as it filled in the amount.
  const auto reset_max = guarded(this, [this] { max_btn->setChecked(false); });
  // textChanged also fires for amounts set by the program, so the red warning is re-evaluated for
  // URIs and invoices as well as for typing.
  connect(amount_edit, &QLineEdit::textChanged, this, guarded(this, [this] { check_amount_against_balance(); }));
  connect(amount_edit, &QLineEdit::textEdited, this, reset_max);
  connect(fiat_send_e, &QLineEdit::textEdited, this, reset_max);
  // The fiat field has no freezing of its own: whoever freezes the amount, as lock_amount and
  // do_clear do, freezes or frees both.
  connect(amount_edit, &FreezableLineEdit::frozen, this,
          guarded(this, [this] { fiat_send_e->setFrozen(amount_edit->isReadOnly()); }));

  // Runs after the built-in rows are in the grid, so an extension finds them in place and can add
  // to them.
  interfaces::hook_create_send_tab(*grid);

  invoices_label = new QLabel(qtr("Outgoing payments"), this);
  auto* top = new QHBoxLayout();
  top->addLayout(grid);
  top->addStretch(1);
  auto* vbox = new QVBoxLayout(this);
  vbox->addLayout(top);
  vbox->addWidget(invoices_label);
  // Adding the list to this layout makes it a child of the tab, although the window created it and
  // still reaches it through invoice_list().
  if (InvoiceList* list = win_.invoice_list()) {
    vbox->addWidget(list, 1);
    list->show();
    setProperty("searchable_list", QVariant::fromValue(static_cast<QObject*>(list)));
  } else {
    vbox->addStretch(1);
  }

  win_.set_send_tab_invoice_ops(this);
  win_.connect_fields(*amount_edit, *fiat_send_e);
  // The form starts off chain, with Max disabled, until a destination calls for a transaction.
  // This needs amount_edit and max_btn to exist, as it touches both.
  set_onchain(false);

  // The signal is emitted on the event loop's thread with the mailbox lock held. Queuing it moves
  // the slot to the GUI thread and lets the emitter release the lock, which take_fetched_request
  // has to acquire itself.
  connect(this, &SendTab::payment_request_fetched, this, guarded(this, [this] { take_fetched_request(); }),
          Qt::QueuedConnection);
  connect(&win_, &VantorelWindow::payment_request_ok_signal, this, guarded(this, [this] { payment_request_ok(); }));
  connect(&win_, &VantorelWindow::payment_request_error_signal, this,
          guarded(this, [this] { payment_request_error(); }));
}

SendTab::~SendTab() {
  // A request fetched from now on finds nobody to hand it to.
  std::lock_guard guard(mailbox_->lock);
  // Callbacks emit while holding this lock, so taking it here also waits for one that is in the
  // middle of its emit; the tab cannot vanish under it.
  mailbox_->tab = nullptr;
}

interfaces::Wallet& SendTab::wallet() const { return win_.wallet(); }

// ---------------------------------------------------------------------------
// What the pay-to field calls

QAbstractButton& SendTab::max_button() { return *max_btn; }

AmountField& SendTab::amount_e() { return *amount_edit; }

int SendTab::get_decimal_point() const { return win_.get_decimal_point(); }

// The flag decides which half of read_invoice runs: outputs for a transaction, or a Lightning
// invoice. The balance check is repeated because it applies to on-chain amounts only, so leaving
// that mode clears a red amount.
void SendTab::set_onchain(bool onchain) {
  onchain_ = onchain;
  max_btn->setEnabled(onchain);
  check_amount_against_balance();
}

void SendTab::lock_amount(bool locked) {
  amount_edit->setFrozen(locked);
  max_btn->setEnabled(!locked);
}

SendTabOps::ContactResolver SendTab::contact_resolver() {
  // The resolver keeps its own wallet view and no pointer to the tab, so it can still run after
  // the window is closed. With no wallet an empty function is returned, which the receiver must
  // test before calling.
  std::shared_ptr<interfaces::Wallet> view = task_wallet(win_);
  if (!view) return {};
  return [view](const std::string& key) { return interfaces::resolve_contact(*view, key); };
}

void SendTab::set_contact(const std::string& key, const std::string& type, const std::string& value) {
  interfaces::set_contact(wallet(), key, type, value);
}

void SendTab::update_contacts() {
  if (win_.contact_list != nullptr) win_.contact_list->update();
}

// Nothing is returned both when the scanner fails, which is reported here, and when the scan ends
// without data, which is silent. The caller need not show an error of its own.
std::optional<QString> SendTab::scan_qr() {
  std::optional<std::string> data;
  try {
    data = scan_barcode(win_.config.get_video_device());
  } catch (const std::exception& e) {
    win_.show_error(q(e.what()));
    return std::nullopt;
  }
  if (!data) return std::nullopt;
  return untrusted_qstring(*data);
}

void SendTab::set_invoices_label_visible(bool visible) { invoices_label->setVisible(visible); }

void SendTab::parse_lightning_invoice(const QString& invoice) {
  const interfaces::LightningInvoiceInfo info = interfaces::decode_lightning_invoice(invoice.toStdString());
  payto_e->setFrozen(true);
  {
    // The field keeps what it read (the invoice); only the text shown is
    // the payee's key.
    const QSignalBlocker blocker(payto_e);
    payto_e->setText(q(info.pubkey_hex));
  }
  message_e->setText(untrusted_qstring(info.description));
  // An invoice without an amount leaves the field as it is; read_invoice then takes the amount
  // from there.
  if (info.amount_sat) amount_edit->setAmount(*info.amount_sat);
  set_onchain(false);
}

// ---------------------------------------------------------------------------
// Max

void SendTab::spend_max() {
  if (interfaces::hook_abort_send(win_)) {
    // A click has already toggled the checkable button by the time this runs, so a refusal has to
    // untick it again.
    max_btn->setChecked(false);
    return;
  }
  // Asks the field for its outputs as if Max were on, whatever the state of the button, since the
  // button is ticked for good only after a transaction could be built.
  const interfaces::TxBuildOutputs outputs = tx_outputs_of(payto_e->get_outputs(true));
  if (outputs.empty()) {
    // No destination yet: the field shows the maximum is meant, not the
    // amount that was there before.
    max_btn->setChecked(true);
    amount_edit->setAmount(SPEND_MAX);
    amount_edit->set_warning(false);
    return;
  }
  const interfaces::TxBuildCoins coins = win_.get_coins();
  // Leaves the form as if Max had never been pressed, with an empty amount, before the message box
  // opens.
  const auto fail = [this](const std::exception& e) {
    max_btn->setChecked(false);
    amount_edit->setAmount(std::nullopt);
    win_.show_error(q(e.what()));
  };
  std::shared_ptr<PartialTransaction> tx;
  try {
    // The inner handlers retry with a zero fee, when the normal fee does not fit or no estimate is
    // available. An exception thrown by such a retry is not caught by its sibling handlers, so the
    // outer block is what reports funds that fall short even without a fee.
    try {
      tx = interfaces::make_unsigned_transaction(wallet(), coins, outputs, interfaces::TxBuildFee{});
    } catch (const NotEnoughFunds&) {
      tx = interfaces::make_unsigned_transaction(wallet(), coins, outputs, std::int64_t{0});
    } catch (const NoDynamicFeeEstimates&) {
      tx = interfaces::make_unsigned_transaction(wallet(), coins, outputs, std::int64_t{0});
    }
  } catch (const MultipleSpendMaxTxOutputs& e) {
    fail(e);
    return;
  } catch (const NotEnoughFunds& e) {
    fail(e);
    return;
  }
  // Ticked before the amount is set: setting it triggers check_amount_against_balance, which skips
  // the comparison while Max is on.
  max_btn->setChecked(true);
  std::int64_t amount = tx->output_value();
  // An extra fee is part of the transaction's outputs but does not reach the recipient, so it is
  // taken off. Outputs of 100000 with an extra fee of 2000 show as 98000.
  if (const auto extra = interfaces::get_tx_extra_fee(wallet(), *tx)) amount -= extra->amount;
  amount_edit->setAmount(amount);
  amount_edit->set_warning(false);
}

void SendTab::check_amount_against_balance() {
  // Red when the amount is more than the coins that can be spent hold
  // (frozen coins are not among them); "max" is never too much.
  if (onchain_ && !max_btn->isChecked()) {
    // An empty field falls through to the end, where the warning is cleared.
    if (const std::optional<Decimal> amount = amount_edit->get_amount()) {
      std::int64_t total = 0;
      for (const auto& coin : win_.get_coins())
        if (coin && coin->value_sats()) total += *coin->value_sats();
      // Only a strictly larger amount is flagged. With coins of 60000 and 40000, an entry of
      // 100000 stays normal and 100001 turns red. Fees are not counted here.
      amount_edit->set_warning(amount->to_int64() > total);
      return;
    }
  }
  amount_edit->set_warning(false);
}

// ---------------------------------------------------------------------------
// Reading the form

bool SendTab::check_payto_line_and_show_errors() {
  if (const auto& pr = win_.payment_request) {
    if (interfaces::payment_request_has_expired(*pr)) {
      win_.show_error(qtr("Payment request has expired"));
      return true;
    }
  } else if (!payto_e->get_errors().empty()) {
    win_.show_warning(payto_errors_message(payto_e->get_errors()));
    return true;
  }
  // validated has three states. Only an explicit false asks the user; an unset value passes
  // without a question.
  if (payto_e->is_alias && payto_e->validated == std::optional<bool>(false)) {
    const QString alias = payto_e->toPlainText();
    const QString msg = fill1(qtr("WARNING: the alias \"{}\" could not be validated via an additional security check, "
                                  "DNSSEC, and thus may not be correct."),
                              alias) +
                        "\n" + qtr("Do you wish to continue?");
    if (!win_.question(msg)) return true;
  }
  return false;
}

// Returns true when every output can be paid, and stops at the first bad one so that a single
// message is shown.
bool SendTab::check_onchain_outputs_and_show_errors(const std::vector<interfaces::PayToOutput>& outputs) {
  if (outputs.empty()) {
    win_.show_error(qtr("No outputs"));
    return false;
  }
  for (const interfaces::PayToOutput& o : outputs) {
    if (o.scriptpubkey.empty()) {
      win_.show_error(qtr("Litecoin Address is None"));
      return false;
    }
    if (!o.amount) {
      win_.show_error(qtr("Invalid Amount"));
      return false;
    }
  }
  return true;
}

// Turns the form into an invoice. A null result from the early exits means the user has already
// been told why, or has declined the alias warning, so callers just return.
std::shared_ptr<Invoice> SendTab::read_invoice() {
  if (check_payto_line_and_show_errors()) return nullptr;
  if (!onchain_) {
    // Off chain is also the state of an empty or unreadable field, so a missing invoice text here
    // is an ordinary input error and gets its own explanation.
    const std::optional<QString>& text = payto_e->lightning_invoice();
    if (!text) {
      explain_unreadable_payto();
      return nullptr;
    }
    if (!wallet().has_lightning()) {
      win_.show_error(qtr("Lightning is disabled"));
      return nullptr;
    }
    const std::string invoice = text->toStdString();
    const interfaces::LightningInvoiceInfo info = interfaces::decode_lightning_invoice(invoice);
    std::optional<std::int64_t> chosen_msat;
    // An amount fixed by the invoice wins, and the typed one is then ignored. Without one the
    // field must supply it, converted from satoshis to millisatoshis: 2500 becomes 2500000.
    if (!info.amount_msat) {
      const std::optional<Decimal> amount = amount_edit->get_amount();
      if (!amount) {
        win_.show_error(qtr("No amount"));
        return nullptr;
      }
      chosen_msat = amount->to_int64() * 1000;
    }
    return interfaces::make_lightning_invoice(invoice, chosen_msat);
  }
  std::vector<interfaces::PayToOutput> outputs;
  // Holding a reference of its own keeps the request alive until the invoice is made, as the raw
  // pointer is handed on below.
  const std::shared_ptr<const PaymentRequest> pr = win_.payment_request;
  if (pr) {
    for (const auto& o : interfaces::describe_payment_request(*pr).outputs)
      outputs.push_back(interfaces::PayToOutput{
          o->scriptpubkey, interfaces::PayToAmount{o->value.is_max(), o->value.is_max() ? 0 : o->value.sats()}});
  } else {
    outputs = payto_e->get_outputs(max_btn->isChecked());
  }
  if (!check_onchain_outputs_and_show_errors(outputs)) return nullptr;
  // The request pointer is null for a plain payment, and the URI is passed as a JSON null when the
  // form was not filled from one.
  return interfaces::create_onchain_invoice(wallet(), tx_outputs_of(outputs), message_e->text().toStdString(),
                                            pr.get(), win_.payto_URI.value_or(json(nullptr)));
}

void SendTab::do_save_invoice() {
  // Assigned even when reading fails, so an invoice left pending by an earlier attempt cannot be
  // saved in place of this one.
  win_.pending_invoice = read_invoice();
  if (!win_.pending_invoice) return;
  save_pending_invoice();
}

void SendTab::do_pay() {
  // The invoice stays pending while the dialogs are open. Confirming saves it, cancelling forgets
  // it, and going on to the preview leaves it pending for a later broadcast.
  win_.pending_invoice = read_invoice();
  if (!win_.pending_invoice) return;
  do_pay_invoice(win_.pending_invoice);
}

void SendTab::save_pending_invoice() {
  const std::shared_ptr<Invoice> invoice = win_.pending_invoice;
  if (!invoice) return;
  // Clearing the form does not touch the pending invoice. That one is reset last, so a second call
  // finds nothing and does not save it twice.
  do_clear();
  interfaces::save_invoice(wallet(), invoice);
  if (InvoiceList* list = win_.invoice_list()) list->update();
  win_.pending_invoice.reset();
}

void SendTab::forget_pending_invoice() {
  // A payment given up is no invoice to keep: a later broadcast (which
  // saves the pending invoice) must not file it.
  win_.pending_invoice.reset();
}

// Besides emptying the fields this gives up a request still on its way: with is_pr false,
// take_fetched_request drops it, both on arrival and after verification. The request and URI go as
// well, so the next invoice cannot pick them up.
void SendTab::do_clear() {
  max_btn->setChecked(false);
  win_.payment_request.reset();
  win_.payto_URI.reset();
  payto_e->is_pr = false;
  set_onchain(false);
  payto_e->setText(QString());
  payto_e->setFrozen(false);
  message_e->setText(QString());
  message_e->setFrozen(false);
  amount_edit->setText(QString());
  amount_edit->setFrozen(false);
  win_.update_status();
  interfaces::hook_do_clear(win_);
}

void SendTab::paytomany() {
  win_.show_send_tab();
  payto_e->paytomany();
  const QString msg = qtr("Enter a list of outputs in the 'Pay to' field.") + "\n" + qtr("One output per line.") +
                      "\n" + qtr("Format: address, amount") + "\n" +
                      qtr("You may load a CSV file using the file icon.");
  win_.show_message(msg, nullptr, qtr("Pay to many"));
}

void SendTab::payto_contacts(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  win_.show_send_tab();
  // One contact fills the field and moves on to the amount. Several are written one per line in
  // pay-to-many form with a zero amount, such as "contact, 0", and the focus goes there so the
  // zeros can be replaced.
  if (keys.size() == 1) {
    payto_e->setText(win_.get_contact_payto(keys.front()));
    amount_edit->setFocus();
    return;
  }
  QStringList lines;
  for (const std::string& key : keys) lines << win_.get_contact_payto(key) + ", 0";
  payto_e->setText(lines.join("\n"));
  payto_e->setFocus();
}

// ---------------------------------------------------------------------------
// Paying

void SendTab::pay_invoice(const std::string& key) {
  const auto invoices = interfaces::get_invoices(wallet(), {key});
  // An unknown key gives an empty list, and nothing happens.
  if (!invoices.empty()) do_pay_invoice(invoices.front());
}

void SendTab::pay_invoices(const std::vector<std::string>& keys) {
  pay_multiple_invoices(interfaces::get_invoices(wallet(), keys));
}

void SendTab::do_pay_invoice(const std::shared_ptr<Invoice>& invoice) {
  if (!invoice) return;
  const interfaces::InvoiceView view = interfaces::describe_invoice(*invoice);
  if (view.is_lightning) {
    pay_lightning_invoice(view.lightning_invoice, view.amount_msat);
  } else {
    pay_onchain_dialog(win_.get_coins(), view.outputs, std::nullopt);
  }
}

// Merges the outputs of several invoices into a single transaction. Null and Lightning entries are
// skipped, so two on-chain invoices and a Lightning one pay just the first two. If more than one
// output asks for the maximum, pay_onchain_dialog refuses the whole batch.
void SendTab::pay_multiple_invoices(const std::vector<std::shared_ptr<Invoice>>& invoices) {
  interfaces::TxBuildOutputs outputs;
  for (const auto& invoice : invoices) {
    if (!invoice) continue;
    const interfaces::InvoiceView view = interfaces::describe_invoice(*invoice);
    if (view.is_lightning) continue;
    outputs.insert(outputs.end(), view.outputs.begin(), view.outputs.end());
  }
  pay_onchain_dialog(win_.get_coins(), std::move(outputs), std::nullopt);
}

void SendTab::pay_lightning_invoice(const std::string& invoice, std::optional<std::int64_t> amount_msat) {
  if (!amount_msat) {
    win_.show_error(qtr("No amount"));
    return;
  }
  // Decimal division keeps fractions of a satoshi: 1500 millisatoshis are shown as 1.5, where
  // integer division would give 1.
  const Decimal amount_sat = Decimal::divide(Decimal(*amount_msat), Decimal(1000));
  const QString amount_text = q(win_.config.format_amount_and_units(Amount(amount_sat)));
  const QString msg = qtr("Pay lightning invoice?") + "\n\n" + fill1(qtr("This will send {}?"), amount_text);
  if (!win_.question(msg)) {
    forget_pending_invoice();
    return;
  }
  // Saves the invoice and clears the form before the payment is queued; from here on the task
  // works with its own copies of the invoice text and amount.
  save_pending_invoice();
  TaskThread* thread = win_.wallet_thread();
  if (thread == nullptr) return;
  std::shared_ptr<interfaces::Wallet> view = task_wallet(win_);
  // The outcome arrives on the bus ("payment_succeeded", "payment_failed");
  // what the payment raises goes to the window's error callback.
  thread->add([view, invoice, amount_msat]() -> std::any {
    if (!view) throw std::logic_error("the wallet is no longer open");
    interfaces::pay_lightning_invoice(*view, invoice, amount_msat, LN_NUM_PAYMENT_ATTEMPTS);
    return {};
  });
}

// Every on-chain payment goes through here, sweeps included, which are recognised by
// external_keypairs being set, even if empty. Each way of giving up must forget the pending
// invoice; the preview and send paths must not.
void SendTab::pay_onchain_dialog(interfaces::TxBuildCoins inputs, interfaces::TxBuildOutputs outputs,
                                 const std::optional<KeyPairs>& external_keypairs) {
  if (interfaces::hook_abort_send(win_)) {
    forget_pending_invoice();
    return;
  }
  const bool is_sweep = external_keypairs.has_value();
  interfaces::Wallet& w = wallet();
  // The dialogs call this with different fees, and each call builds a fresh transaction from the
  // same coins and outputs. The coins are moved in, but the outputs are copied because the loop
  // below still reads them. The wallet is held by reference and must outlive the maker.
  interfaces::TxBuildMaker make_tx = [&w, inputs = std::move(inputs), outputs, is_sweep](
                                         const interfaces::TxBuildFee& fee) {
    return interfaces::make_unsigned_transaction(w, inputs, outputs, fee, is_sweep);
  };
  int spend_max_outputs = 0;
  std::int64_t total = 0;
  for (const auto& o : outputs) {
    if (o->value.is_max())
      ++spend_max_outputs;
    else
      total += o->value.sats();
  }
  // Two maximum outputs leave no way to tell how the coins are split, so this is refused before a
  // dialog is built.
  if (spend_max_outputs > 1) {
    forget_pending_invoice();
    win_.show_error(qtr("More than one output set to spend max"));
    return;
  }
  // A single maximum output overrides the sum. Fixed outputs of 30000 and 50000 give 80000, but
  // adding a maximum one makes the whole value SPEND_MAX.
  const TxEditor::OutputValue output_value =
      spend_max_outputs ? TxEditor::OutputValue(SPEND_MAX) : TxEditor::OutputValue(total);
  auto d = std::make_unique<ConfirmTxDialog>(win_, make_tx, output_value, is_sweep);
  // Refused only when the funds fall short even without a fee. If just the fee is too high, the
  // dialog opens and a lower one can be chosen.
  if (d->not_enough_funds && !d->have_enough_funds_assuming_zero_fees()) {
    d.reset();
    forget_pending_invoice();
    QString message = qtr("Not Enough Funds");
    // Frozen coins are not spent: say so, or the balance seems enough.
    if (const std::int64_t frozen = interfaces::get_frozen_balance(wallet()); frozen > 0)
      message += "\n" + fill1(qtr("Some coins are frozen: {} (can be unfrozen in the Addresses or in the Coins tab)"),
                              win_.format_amount_and_units(frozen));
    win_.show_message(message);
    return;
  }
  // Captures by reference because it is called only before this function returns. The dialog is
  // shown without blocking and stays open afterwards.
  const auto preview = [this, &make_tx, &external_keypairs] {
    auto* dialog = new PreviewTxDialog(make_tx, external_keypairs, win_);
    dialog->show();
  };
  // This setting skips the confirmation, but the dialog has been built by then and its funds check
  // still applies.
  if (win_.config.get_bool("advanced_preview", false)) {
    d.reset();
    preview();
    return;
  }
  // The result is a copy, so the transaction and password survive the dialog, which is destroyed
  // before signing may open other windows.
  const ConfirmTxDialog::Result result = d->run();
  d.reset();
  if (result.cancelled) {
    forget_pending_invoice();
    return;
  }
  if (!result.is_send) {
    preview();
    return;
  }
  save_pending_invoice();
  std::shared_ptr<Transaction> tx = result.tx;
  // Signing reports back through a callback that may come after the window is closed; the guarded
  // pointer turns null in that case and nothing is broadcast.
  QPointer<VantorelWindow> self(&win_);
  win_.sign_tx_with_password(
      tx,
      [self, tx](bool success) {
        if (success && self) self->broadcast_or_show(tx);
      },
      result.password, external_keypairs);
}

// ---------------------------------------------------------------------------
// Payment URIs and requests

interfaces::OnPaymentRequestFetched SendTab::on_pr() {
  // Runs on the event loop: it only hands the request over.
  return [mailbox = mailbox_](std::shared_ptr<PaymentRequest> request) {
    std::lock_guard guard(mailbox->lock);
    if (mailbox->tab == nullptr) return;
    // A newer request replaces one not yet collected. The signal queued for the first then
    // collects the newer one, and the second signal finds the mailbox empty.
    mailbox->request = std::move(request);
    Q_EMIT mailbox->tab->payment_request_fetched();
  };
}

// Picks the most specific message for text that gave neither outputs nor an invoice: nothing
// entered, a payment URI that fails to parse, or anything else. The URI is parsed again only for
// its error text, with an empty callback in place of the one that takes fetched requests.
void SendTab::explain_unreadable_payto() {
  const QString payto = payto_e->toPlainText().trimmed();
  if (payto.isEmpty()) {
    win_.show_error(qtr("No outputs"));
    return;
  }
  if (payto.startsWith(QStringLiteral("litecoin:"), Qt::CaseInsensitive)) {
    try {
      (void)interfaces::parse_payment_uri(payto.toStdString(), {});
    } catch (const InvalidBitcoinURI& e) {
      win_.show_error(qtr("Error parsing URI") + ":\n" + untrusted_qstring(std::string(e.what())));
      return;
    }
  }
  win_.show_error(qtr("Failed to parse 'Pay to' line") + ":\n" + payto.left(40) + "...");
}

void SendTab::pay_to_URI(const QString& uri) {
  if (uri.isEmpty()) return;
  json out;
  try {
    // Parsed before the form is touched, so a bad URI leaves what the user had typed. The callback
    // receives the payment request if the URI refers to one.
    out = interfaces::parse_payment_uri(uri.toStdString(), on_pr());
  } catch (const InvalidBitcoinURI& e) {
    win_.show_error(qtr("Error parsing URI") + ":\n" + untrusted_qstring(std::string(e.what())));
    return;
  }
  win_.show_send_tab();
  win_.payto_URI = out;
  // Such a URI points to a payment request, which will supply the outputs, so its own address,
  // amount and message are not used and the form is frozen until the request arrives.
  if (out.contains("r") || (out.contains("name") && out.contains("sig"))) {
    prepare_for_payment_request();
    return;
  }
  // Missing, non-string and empty values all count as absent, which lets an empty message fall
  // back to the label below.
  const auto text_of = [&out](const char* key) -> std::optional<QString> {
    const auto it = out.find(key);
    if (it == out.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return untrusted_qstring(it->get<std::string>());
  };
  const std::optional<QString> address = text_of("address");
  std::optional<QString> message = text_of("message");
  if (!message) message = text_of("label");
  if (address) payto_e->setText(*address);
  if (message) message_e->setText(*message);
  // A zero amount counts as none and leaves the field alone. Max has to be unticked by hand
  // because setting the amount does not emit textEdited.
  if (const auto it = out.find("amount"); it != out.end() && it->is_number_integer() && it->get<std::int64_t>() != 0) {
    amount_edit->setAmount(it->get<std::int64_t>());
    max_btn->setChecked(false);
  }
}

void SendTab::prepare_for_payment_request() {
  win_.show_send_tab();
  // Marks the form as waiting; without it take_fetched_request would discard the request. The
  // signal announcing it is queued to the GUI thread, so the flag can be set here although the
  // fetch was started earlier.
  payto_e->is_pr = true;
  payto_e->setFrozen(true);
  message_e->setFrozen(true);
  lock_amount(true);
  payto_e->setText(qtr("please wait..."));
}

void SendTab::take_fetched_request() {
  std::shared_ptr<PaymentRequest> request;
  {
    std::lock_guard guard(mailbox_->lock);
    // Moved out under the lock, which is released before the slower work, so the event loop is not
    // held up by verification.
    request = std::move(mailbox_->request);
  }
  // A form cleared meanwhile no longer waits for it.
  if (!request || !payto_e->is_pr) return;
  TaskThread* thread = win_.wallet_thread();
  if (thread == nullptr) return;
  // Verifying may look up the signer's alias (DNS): not on the event loop,
  // not on the GUI thread.
  std::shared_ptr<interfaces::Wallet> view = task_wallet(win_);
  QPointer<SendTab> self(this);
  thread->add(
      [view, request]() -> std::any {
        if (!view) throw std::logic_error("the wallet is no longer open");
        return interfaces::verify_payment_request(*view, *request);
      },
      [self, request](const std::any& result) {
        // Checked again because the user may have cleared the form while verification ran; a late
        // result must not bring the request back.
        if (!self || !self->payto_e->is_pr) return;
        // Set before either signal is emitted, as both handlers read the request from the window.
        self->win_.payment_request = request;
        if (std::any_cast<bool>(result))
          Q_EMIT self->win_.payment_request_ok_signal();
        else
          Q_EMIT self->win_.payment_request_error_signal();
      },
      {},
      [self](const ExcInfo& e) {
        if (!self) return;
        self->win_.on_error(e);
        // Verification threw, so neither signal will come. Clearing unfreezes the fields, which
        // would otherwise stay locked on the waiting text.
        self->do_clear();
      });
}

void SendTab::payment_request_ok() {
  set_onchain(true);
  const std::shared_ptr<const PaymentRequest> pr = win_.payment_request;
  if (!pr) return;
  const interfaces::PaymentRequestView view = interfaces::describe_payment_request(*pr);
  // The request's id is looked up among the stored invoices, so that opening the same link again
  // after paying does not pay twice.
  if (const auto invoice = interfaces::get_invoice_row(wallet(), view.id);
      invoice && invoice->status == interfaces::PR_PAID) {
    win_.show_message(qtr("invoice already paid"));
    do_clear();
    win_.payment_request.reset();
    return;
  }
  payto_e->is_pr = true;
  // An expired request is still shown, marked as such; the refusal comes from
  // check_payto_line_and_show_errors when the user tries to pay or save it.
  if (!interfaces::payment_request_has_expired(*pr))
    payto_e->setGreen();
  else
    payto_e->setExpired();
  payto_e->setText(untrusted_qstring(view.requestor));
  amount_edit->setAmount(view.amount_sat);
  message_e->setText(untrusted_qstring(view.memo));
  max_btn->setChecked(false);
}

void SendTab::payment_request_error() {
  set_onchain(true);
  const std::shared_ptr<const PaymentRequest> pr = win_.payment_request;
  if (!pr) return;
  const interfaces::PaymentRequestView view = interfaces::describe_payment_request(*pr);
  // The request's error text comes from outside the wallet, hence the conversion through
  // untrusted_qstring. The message is shown before the form is cleared.
  win_.show_error(untrusted_qstring(view.error.value_or(std::string())));
  win_.payment_request.reset();
  do_clear();
}

// ---------------------------------------------------------------------------
// The window's side of the tab

QWidget* VantorelWindow::create_send_tab() {
  // The invoice list must exist first, because the tab's constructor places it in its own layout.
  create_invoice_lists();
  send_tab_impl_ = new SendTab(*this);
  return send_tab_impl_;
}

void VantorelWindow::show_send_tab() {
  // The index is looked up on each call, so the order of the tabs can change. Before the tabs are
  // built the call does nothing.
  if (tabs_ && send_tab_) tabs_->setCurrentIndex(tabs_->indexOf(send_tab_));
}

// This and the forwarding methods below do nothing while the tab has not been created, so the rest
// of the window may call them at any time.
void VantorelWindow::pay_to_URI(const QString& uri) {
  if (send_tab_impl_) send_tab_impl_->pay_to_URI(uri);
}

void VantorelWindow::do_clear() {
  if (send_tab_impl_) send_tab_impl_->do_clear();
}

void VantorelWindow::spend_max() {
  if (send_tab_impl_) send_tab_impl_->spend_max();
}

void VantorelWindow::lock_amount(bool flag) {
  if (send_tab_impl_) send_tab_impl_->lock_amount(flag);
}

void VantorelWindow::set_onchain(bool flag) {
  if (send_tab_impl_) send_tab_impl_->set_onchain(flag);
}

void VantorelWindow::parse_lightning_invoice(const QString& text) {
  if (send_tab_impl_) send_tab_impl_->parse_lightning_invoice(text);
}

void VantorelWindow::pay_onchain_dialog(interfaces::TxBuildCoins inputs, interfaces::TxBuildOutputs outputs,
                                        const std::optional<KeyPairs>& external_keypairs) {
  if (send_tab_impl_) send_tab_impl_->pay_onchain_dialog(std::move(inputs), std::move(outputs), external_keypairs);
}

void VantorelWindow::do_pay_invoice(const std::shared_ptr<Invoice>& invoice) {
  if (send_tab_impl_) send_tab_impl_->do_pay_invoice(invoice);
}

void VantorelWindow::pay_multiple_invoices(const std::vector<std::shared_ptr<Invoice>>& invoices) {
  if (send_tab_impl_) send_tab_impl_->pay_multiple_invoices(invoices);
}

void VantorelWindow::save_pending_invoice() {
  if (send_tab_impl_) send_tab_impl_->save_pending_invoice();
}

void VantorelWindow::paytomany() {
  if (send_tab_impl_) send_tab_impl_->paytomany();
}

void VantorelWindow::payto_contacts(const std::vector<std::string>& keys) {
  if (send_tab_impl_) send_tab_impl_->payto_contacts(keys);
}

void VantorelWindow::resolve_payto_alias() {
  if (send_tab_impl_) send_tab_impl_->payto_e->resolve();
}

interfaces::TxBuildMaker VantorelWindow::mktx_for_open_channel(const TxOutputValue& funding_sat) {
  // The coins are chosen once, when the maker is created; the calls the confirmation dialog makes
  // later vary only the fee.
  return interfaces::funding_tx_maker(wallet(), get_coins(/*nonlocal_only=*/true), funding_sat);
}

void VantorelWindow::open_channel(const QString& connect_str, const TxOutputValue& funding_sat,
                                  std::int64_t push_amt) {
  // The peer's address is checked first, so a typing error is reported before the user goes
  // through the fee dialog.
  const interfaces::NodeIdCheck check = interfaces::check_connect_str(connect_str.toStdString());
  if (check.error) {
    show_error(q(*check.error));
    return;
  }
  const TxEditor::OutputValue output_value =
      funding_sat.is_max() ? TxEditor::OutputValue(SPEND_MAX) : TxEditor::OutputValue(funding_sat.sats());
  ConfirmTxDialog::Result result;
  {
    ConfirmTxDialog d(*this, mktx_for_open_channel(funding_sat), output_value, false);
    // Opening a channel needs the finished funding transaction back from this dialog. There is no
    // preview path here, and a result that is not a send counts as giving up.
    d.preview_button()->setEnabled(false);
    result = d.run();
  }
  if (result.cancelled || !result.is_send || !result.tx) return;
  const std::shared_ptr<PartialTransaction> funding_tx = result.tx;
  // Read from the built transaction instead of funding_sat, because with the maximum the actual
  // sum is known only once the fee is fixed.
  const std::int64_t funding = interfaces::funding_output_value(*funding_tx).value_or(0);
  std::shared_ptr<interfaces::Wallet> view = task_wallet(*this);
  const std::string connect = connect_str.toStdString();
  const std::optional<std::string> password = result.password;
  // Everything is captured by value, and the window is left out, so the task does not depend on
  // this function's locals or on the window staying open.
  TaskFunc task = [view, connect, funding_tx, funding, push_amt, password]() -> std::any {
    if (!view) throw std::logic_error("the wallet is no longer open");
    return interfaces::open_channel(*view, connect, *funding_tx, funding, push_amt, password);
  };
  QPointer<VantorelWindow> self(this);
  new WaitingDialog(
      top_level_window(), qtr("Opening channel..."), std::move(task),
      [self](const std::any& result_value) {
        if (!self) return;
        const auto opened = std::any_cast<interfaces::OpenedChannel>(result_value);
        QString message = qtr("Channel established.") + "\n" + qtr("Remote peer ID") + ":" + q(opened.node_id_hex) +
                          "\n" +
                          fill1(qtr("This channel will be usable after {} confirmations"),
                                QString::number(opened.required_confirmations));
        // The transaction can come back without all its signatures. It is then opened in a window
        // of its own, so that the user can finish signing and broadcast it; until that is done the
        // channel has no funding.
        const bool complete = opened.funding_tx && opened.funding_tx->is_complete();
        if (!complete) message += "\n\n" + qtr("Please sign and broadcast the funding transaction");
        self->show_message(message);
        if (!complete && opened.funding_tx) show_transaction(*opened.funding_tx, *self);
      },
      [self](const ExcInfo& e) {
        if (!self) return;
        self->show_error(fill1(qtr("Could not open channel: {}"), representation(e.exception, q(e.text))));
      });
}

std::optional<int> VantorelWindow::query_choice(const QString& msg, const std::vector<QString>& choices) {
  WindowModalDialog dialog(top_level_window());
  ChoicesLayout clayout(msg, choices);
  auto* vbox = new QVBoxLayout(&dialog);
  vbox->addLayout(clayout.layout());
  vbox->addLayout(Buttons({OkButton(&dialog)}));
  // Closing the dialog any other way than with OK gives no value, which callers must tell apart
  // from index 0, the first choice.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return clayout.selected_index();
}

}  // namespace vantorel::qt
