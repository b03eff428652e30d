// The advanced editor of a transaction still being built: the fee, the fee
// rate and the slider with their rules of which one the user fixed, and
// the replace-by-fee flag, until Finalize turns it into the transaction
// view.  Non-modal; it deletes itself when closed.
#pragma once

#include <cstdint>
#include <optional>

#include "core/psbt.h"
#include "gui/interfaces/tx_build.h"
#include "gui/qt/confirm_tx_dialog.h"
#include "gui/qt/transaction_dialog.h"

class QLabel;
class QPushButton;
class QWidget;

namespace vantorel::qt {

class BTCAmountEdit;
class FeerateEdit;
class FeeComboBox;
class FeeSlider;

class PreviewTxDialog : public BaseTxDialog, public TxEditor {
  Q_OBJECT

 public:
  // External key pairs make it a sweep (no wallet password).
  PreviewTxDialog(interfaces::TxBuildMaker make_tx, std::optional<KeyPairs> external_keypairs,
                  VantorelWindow& window);
  ~PreviewTxDialog() override;

  // TxEditor: the transaction built into the view, then the view.
  void update() override;
  interfaces::TxBuildFee get_fee_estimator() override;
  void fee_slider_callback_preview(bool dyn, int pos, std::optional<std::int64_t> fee_rate);

  // BaseTxDialog hooks
  bool can_finalize() const override;
  void on_finalize() override;
  void update_fee_fields() override;

  // The field is visible, modified, and holds text or has the focus.
  bool is_send_fee_frozen() const;
  bool is_send_feerate_frozen() const;
  // The text of the rounding button's tool tip and message.
  QString feerounding_text() const { return feerounding_text_; }

  FeerateEdit* feerate_e() const { return feerate_e_; }
  BTCAmountEdit* fee_e() const { return fee_e_; }
  QLabel* size_e() const { return size_e_; }
  QPushButton* feerounding_icon() const { return feerounding_icon_; }
  FeeSlider* fee_slider() const { return fee_slider_; }
  FeeComboBox* fee_combo() const { return fee_combo_; }
  QWidget* feecontrol_fields() const { return feecontrol_fields_; }

 private:
  QWidget* create_fee_controls();
  void on_fee_or_feerate(QWidget* edit_changed, bool editing_finished);
  void entry_changed();
  void set_size(std::int64_t size);
  void set_feerounding_text(std::int64_t num_satoshis_added);
  void feerounding_onclick();

  FeerateEdit* feerate_e_ = nullptr;
  BTCAmountEdit* fee_e_ = nullptr;
  QLabel* size_e_ = nullptr;
  QPushButton* feerounding_icon_ = nullptr;
  FeeSlider* fee_slider_ = nullptr;
  FeeComboBox* fee_combo_ = nullptr;
  QWidget* feecontrol_fields_ = nullptr;
  QString feerounding_text_;
};

}  // namespace vantorel::qt
