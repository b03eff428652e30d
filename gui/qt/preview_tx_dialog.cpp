/*
 * Lets the user tune the fee of a transaction before it is finalised. Two bases share the work:
 * TxEditor holds the transaction being built, and BaseTxDialog shows the one handed to it by
 * update(). Fee, fee rate and slider compete for control, and the fields' modified flags with the
 * slider's active state record which one leads. get_fee_estimator turns a fixed field into an
 * instruction for the builder, and update_fee_fields writes the outcome into the others.
 * on_finalize ends this by writing the last settings and freezing the view.
 */
#include "gui/qt/preview_tx_dialog.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "core/decimal.h"
#include "core/format.h"
#include "core/simple_config.h"
#include "gui/qt/amountedit.h"
#include "gui/qt/fee_slider.h"
#include "gui/qt/locktimeedit.h"
#include "gui/qt/main_window.h"

namespace vantorel::qt {

PreviewTxDialog::PreviewTxDialog(interfaces::TxBuildMaker make_tx_, std::optional<KeyPairs> external_keypairs,
                                 VantorelWindow& window)
    : BaseTxDialog(window, QString(), /*prompt_if_unsaved=*/false, /*finalized=*/false, external_keypairs),
      TxEditor(window, std::move(make_tx_), std::int64_t{0},
               external_keypairs.has_value() && !external_keypairs->empty()) {
  // The controls must exist before the first build, because get_fee_estimator and
  // update_fee_fields use the fields without a null check.
  fee_controls_slot()->addWidget(create_fee_controls());
  BlockingWaitingDialog(&window, qtr("Preparing transaction..."),
                        [this] { update_tx(/*fallback_to_zero_fee=*/true); });
  update();
  start_timer(this);
}

void PreviewTxDialog::update() {
  // Once finalised the view keeps the transaction it was finalised with.
  if (!finalized()) {
    // The editor's transaction and the one on view are held apart, so a newly built one shows up
    // only after this handover.
    if (TxEditor::tx) {
      set_tx(*TxEditor::tx);
    } else if (BaseTxDialog::tx() != nullptr) {
      // Funds ran short: the last transaction built no longer holds.
      clear_tx();
      return;
    }
  }
  BaseTxDialog::update();
}

PreviewTxDialog::~PreviewTxDialog() = default;

QWidget* PreviewTxDialog::create_fee_controls() {
  feecontrol_fields_ = new QWidget(this);
  auto* grid = new QGridLayout(feecontrol_fields_);
  grid->setContentsMargins(0, 0, 0, 0);

  feerate_e_ = new FeerateEdit([] { return 0; }, feecontrol_fields_);
  if (const auto rate = config.fee_per_byte())
    feerate_e_->setAmount(*rate);
  else
    feerate_e_->setAmount(std::optional<std::int64_t>());
  // textEdited comes from the user's typing alone, not from setAmount, so values filled in by the
  // program never count as the user's choice. The colours hang on textChanged instead, since they
  // must follow both.
  connect(feerate_e_, &QLineEdit::textEdited, this,
          guarded(this, [this] { on_fee_or_feerate(feerate_e_, false); }));
  connect(feerate_e_, &QLineEdit::editingFinished, this,
          guarded(this, [this] { on_fee_or_feerate(feerate_e_, true); }));

  fee_e_ = new BTCAmountEdit([this] { return TxEditor::main_window.get_decimal_point(); }, false, feecontrol_fields_);
  connect(fee_e_, &QLineEdit::textEdited, this, guarded(this, [this] { on_fee_or_feerate(fee_e_, false); }));
  connect(fee_e_, &QLineEdit::editingFinished, this, guarded(this, [this] { on_fee_or_feerate(fee_e_, true); }));

  connect(fee_e_, &QLineEdit::textChanged, this, guarded(this, [this] { entry_changed(); }));
  connect(feerate_e_, &QLineEdit::textChanged, this, guarded(this, [this] { entry_changed(); }));

  size_e_ = new QLabel(QString(), feecontrol_fields_);
  size_e_->setAlignment(Qt::AlignCenter);
  size_e_->setTextFormat(Qt::PlainText);

  feerounding_icon_ = new QPushButton(read_QIcon("info.png"), QString(), feecontrol_fields_);
  feerounding_icon_->setFlat(true);
  feerounding_icon_->setVisible(false);
  connect(feerounding_icon_, &QPushButton::clicked, this, guarded(this, [this] { feerounding_onclick(); }));

  fee_slider_ = new FeeSlider(this, config, [this](bool dyn, int pos, std::optional<std::int64_t> rate) {
    fee_slider_callback_preview(dyn, pos, rate);
  });
  fee_combo_ = new FeeComboBox(*fee_slider_, feecontrol_fields_);
  fee_slider_->setFixedWidth(fee_e_->width());

  grid->addWidget(new QLabel(qtr("Target fee:"), feecontrol_fields_), 0, 0);
  grid->addWidget(feerate_e_, 0, 1);
  grid->addWidget(size_e_, 0, 2);
  grid->addWidget(fee_e_, 0, 3);
  grid->addWidget(feerounding_icon_, 0, 4);
  grid->addWidget(fee_slider_, 1, 1);
  grid->addWidget(fee_combo_, 1, 2);
  grid->setColumnStretch(5, 1);
  return feecontrol_fields_;
}

// The slider takes the lead back from a typed value. Its rate is per 1000 bytes and the field's is
// per byte, so 5000 shows as 5; without a rate the field is emptied, and update_fee_fields can
// work one out from the fee.
void PreviewTxDialog::fee_slider_callback_preview(bool dyn, int pos, std::optional<std::int64_t> fee_rate) {
  fee_slider_callback(dyn, pos, fee_rate);
  fee_slider_->activate();
  if (fee_rate)
    feerate_e_->setAmount(quantize_feerate(Decimal::divide(Decimal(*fee_rate), Decimal(1000))));
  else
    feerate_e_->setAmount(std::optional<std::int64_t>());
  // A fee typed earlier loses its mark, or it would still count as fixed and override the slider.
  fee_e_->setModified(false);
}

// A set modified flag means that the user fixed the field. Typing in one field clears the other's
// flag, so the two are not both fixed. Leaving a field with a value in it changes neither flag.
void PreviewTxDialog::on_fee_or_feerate(QWidget* edit_changed, bool editing_finished) {
  AmountEdit* changed = edit_changed == fee_e_ ? static_cast<AmountEdit*>(fee_e_) : feerate_e_;
  AmountEdit* other = edit_changed == fee_e_ ? static_cast<AmountEdit*>(feerate_e_) : fee_e_;
  if (editing_finished) {
    // A field blanked and left goes back to being computed.
    if (!changed->get_amount()) changed->setModified(false);
  } else {
    // The field typed into just now is the one to keep.
    other->setModified(false);
  }
  // editingFinished also fires when the field loses focus, so leaving a field is enough to take
  // the lead from the slider.
  fee_slider_->deactivate();
  update();
}

void PreviewTxDialog::entry_changed() {
  // Blue marks the values filled in for the user.
  const ColorSchemeItem* fee_color = &ColorScheme::DEFAULT;
  const ColorSchemeItem* feerate_color = &ColorScheme::DEFAULT;
  // Missing funds outrank the rest and turn both fields red. Otherwise a typed fee keeps the
  // default colour while the rate computed from it turns blue, and the reverse; with neither
  // typed, both are blue.
  if (not_enough_funds) {
    fee_color = &ColorScheme::RED;
    feerate_color = &ColorScheme::RED;
  } else if (fee_e_->isModified()) {
    feerate_color = &ColorScheme::BLUE;
  } else if (feerate_e_->isModified()) {
    fee_color = &ColorScheme::BLUE;
  } else {
    fee_color = &ColorScheme::BLUE;
    feerate_color = &ColorScheme::BLUE;
  }
  fee_e_->setStyleSheet(fee_color->as_stylesheet());
  feerate_e_->setStyleSheet(feerate_color->as_stylesheet());
  // After finalising, a change of text must not ask for another build.
  if (!finalized()) needs_update = true;
}

bool PreviewTxDialog::is_send_fee_frozen() const {
  // An emptied field still counts as fixed while it has the focus, so it isn't refilled while the
  // user is about to type. A field not on screen is never fixed, which holds for the build in the
  // constructor too.
  return fee_e_->isVisible() && fee_e_->isModified() && (!fee_e_->text().isEmpty() || fee_e_->hasFocus());
}

bool PreviewTxDialog::is_send_feerate_frozen() const {
  return feerate_e_->isVisible() && feerate_e_->isModified() &&
         (!feerate_e_->text().isEmpty() || feerate_e_->hasFocus());
}

// A fixed fee goes before a fixed rate. A fixed field with no readable amount is passed over, and
// with nothing fixed the result is empty.
interfaces::TxBuildFee PreviewTxDialog::get_fee_estimator() {
  if (is_send_fee_frozen()) {
    if (const auto fee = fee_e_->get_amount()) return fee->to_int64();
  }
  if (is_send_feerate_frozen()) {
    if (const auto rate = feerate_e_->get_amount()) {
      // Base units per byte to per 1000 bytes.
      const Decimal fee_per_kb = *rate * Decimal(1000);
      return interfaces::TxBuildFeeFunction(
          [fee_per_kb](std::int64_t size) { return SimpleConfig::estimate_fee_for_feerate(fee_per_kb, size); });
    }
  }
  return {};
}

// The label stands between the rate and the fee, so that the row reads as a sum: rate x size =
// fee. A size of 0 blanks it.
void PreviewTxDialog::set_size(std::int64_t size) {
  size_e_->setText(size == 0 ? QString() : "x   " + QString::number(size) + " bytes   =");
}

void PreviewTxDialog::update_fee_fields() {
  const bool freeze_fee = is_send_fee_frozen();
  const bool freeze_feerate = is_send_feerate_frozen();
  const PartialTransaction* tx = TxEditor::tx.get();
  // Without fee estimates the size is still known and worth showing, though the computed fields
  // below are emptied.
  if (no_dynfee_estimates && tx) set_size(static_cast<std::int64_t>(tx->estimated_size()));
  if (not_enough_funds || no_dynfee_estimates || !tx) {
    // Only computed values are blanked; what the user fixed stays in place.
    if (!freeze_fee) fee_e_->setAmount(std::optional<std::int64_t>());
    if (!freeze_feerate) feerate_e_->setAmount(std::optional<std::int64_t>());
    feerounding_icon_->setVisible(false);
    return;
  }
  const auto size = static_cast<std::int64_t>(tx->estimated_size());
  const std::optional<std::int64_t> fee = tx->get_fee();
  set_size(size);

  // What the fields show follows what the user fixed; the builder may pay
  // a little more (rounding, dust dropped into the fee).
  std::optional<std::int64_t> displayed_fee;
  // Here the rate leads and the fee is derived: 5 per byte at 226 bytes shows a fee of 1130. If
  // the slider leads but supplied no rate, the rate comes from the real fee first, as 1130 / 226 =
  // 5.
  if (freeze_feerate || fee_slider_->is_active()) {
    std::optional<Decimal> displayed_feerate = feerate_e_->get_amount();
    if (displayed_feerate) {
      displayed_feerate = quantize_feerate(*displayed_feerate);
    } else if (fee_slider_->is_active() && fee && size > 0) {
      displayed_feerate = quantize_feerate(Decimal::divide(Decimal(*fee), Decimal(size)));
      feerate_e_->setAmount(*displayed_feerate);
    }
    if (displayed_feerate)
      displayed_fee = (*displayed_feerate * Decimal(size)).to_integral().to_int64();
    fee_e_->setAmount(displayed_fee);
  } else {
    // Here the fee leads and the rate is derived: a fee of 1000 at 200 bytes shows 5 per byte. A
    // fixed but empty fee counts as 0, and a size of 0 gives a rate of 0 instead of a division by
    // zero.
    if (freeze_fee) {
      if (const auto typed = fee_e_->get_amount()) displayed_fee = typed->to_int64();
    } else {
      displayed_fee = fee;
      fee_e_->setAmount(displayed_fee);
    }
    displayed_fee = displayed_fee.value_or(0);
    feerate_e_->setAmount(size > 0 ? quantize_feerate(Decimal::divide(Decimal(*displayed_fee), Decimal(size)))
                                   : quantize_feerate(std::int64_t{0}));
  }

  // The gap between the real fee and the one shown: 1135 paid against 1130 shown gives 5. An
  // unknown or zero real fee gives 0, which keeps the icon hidden.
  const std::int64_t feerounding = fee && *fee != 0 && displayed_fee ? *fee - *displayed_fee : 0;
  // The text is set first, as both the tooltip and the later click on the icon read it from
  // feerounding_text_.
  set_feerounding_text(feerounding);
  feerounding_icon_->setToolTip(feerounding_text_);
  feerounding_icon_->setVisible(std::llabs(feerounding) >= 1);
}

void PreviewTxDialog::set_feerounding_text(std::int64_t num_satoshis_added) {
  feerounding_text_ = qtr("Additional {} satoshis are going to be added.").replace("{}", QString::number(num_satoshis_added));
}

void PreviewTxDialog::feerounding_onclick() {
  const QString text = feerounding_text_ + "\n\n" +
                       qtr("To somewhat protect your privacy, Vantorel tries to create change with similar precision "
                           "to other outputs.") +
                       " " + qtr("At most 100 satoshis might be lost due to this rounding.") + " " +
                       qtr("You can disable this setting in '{}'.").replace("{}", qtr("Preferences")) + "\n" +
                       qtr("Also, dust is not kept as change, but added to the fee.") + "\n" +
                       qtr("Also, when batching RBF transactions, BIP 125 imposes a lower bound on the fee.");
  show_message(text, this, qtr("Fee rounding"));
}

bool PreviewTxDialog::can_finalize() const { return TxEditor::tx != nullptr && !not_enough_funds; }

void PreviewTxDialog::on_finalize() {
  if (!can_finalize()) return;
  PartialTransaction* ptx = partial_tx();
  if (ptx == nullptr) return;
  // These settings go in before mark_finalized, since afterwards update() takes nothing more from
  // the editor.
  ptx->set_rbf(rbf_cb()->isChecked());
  // The editor's bounds keep its value within 0..4294967295.
  if (const std::optional<std::int64_t> locktime = locktime_e()->get_locktime();
      locktime && *locktime >= 0 && *locktime <= 0xFFFFFFFFLL) {
    ptx->set_locktime(static_cast<std::uint32_t>(*locktime));
  }
  // Hidden fields also stop counting as fixed, because both frozen checks ask for visibility.
  for (QWidget* w : {static_cast<QWidget*>(fee_slider_), static_cast<QWidget*>(fee_combo_), feecontrol_fields_}) {
    w->setEnabled(false);
    w->setVisible(false);
  }
  // This comes last: from here on update() keeps the transaction on view and entry_changed no
  // longer requests a build.
  mark_finalized();
}

}  // namespace vantorel::qt
