// Building a payment for the user to confirm: the state both building
// dialogs share (the transaction maker, the current transaction, the
// fallbacks when funds or fee estimates are missing, the fee slider's
// settings and the rebuild on the window's 500 ms tick), and the quick
// confirmation of a payment with its amount, fee, warnings and password.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/format.h"
#include "gui/interfaces/tx_build.h"
#include "gui/qt/util.h"

class QLabel;
class QObject;
class QCloseEvent;

namespace vantorel {
class PartialTransaction;
class SimpleConfig;
namespace qt {

class FeeComboBox;
class FeeSlider;
class VantorelWindow;
class PasswordLineEdit;

// The state of a transaction being built.  The dialog that mixes it in
// calls start_timer(itself) once it is built.
class TxEditor {
 public:
  // The payment's value in base units, or "!" (send all).
  using OutputValue = std::variant<std::int64_t, SpendMax>;

  TxEditor(VantorelWindow& window, interfaces::TxBuildMaker make_tx, OutputValue output_value, bool is_sweep);
  virtual ~TxEditor();
  TxEditor(const TxEditor&) = delete;
  TxEditor& operator=(const TxEditor&) = delete;

  // On the shared timer: rebuilds and refreshes when needs_update is set.
  void timer_actions();
  // The slider's choice into the configuration (not written to the
  // file), then a rebuild on the next tick.
  void fee_slider_callback(bool dyn, int pos, std::optional<std::int64_t> fee_rate);
  // Nothing here: the configured fee policy.
  virtual interfaces::TxBuildFee get_fee_estimator() { return {}; }
  // Builds with get_fee_estimator(); without funds (only with
  // fallback_to_zero_fee) or fee estimates, with a zero fee instead.
  // InternalAddressCorruption is shown through the window and passed on.
  void update_tx(bool fallback_to_zero_fee = false);
  bool have_enough_funds_assuming_zero_fees();
  virtual void update() = 0;

  bool is_send_max() const { return std::holds_alternative<SpendMax>(output_value); }

  VantorelWindow& main_window;
  SimpleConfig& config;
  interfaces::TxBuildMaker make_tx;
  OutputValue output_value;
  bool is_sweep;
  std::shared_ptr<PartialTransaction> tx;
  bool not_enough_funds = false;
  bool no_dynfee_estimates = false;
  bool needs_update = false;
  // The keystore is encrypted and this is no sweep of external keys.
  bool password_required;

 protected:
  // Connects timer_actions to the GUI object's shared timer for as long as
  // `context` lives.
  void start_timer(QObject* context);
};

// "Confirm Transaction": window-modal; run() shows it.
class ConfirmTxDialog : public WindowModalDialog, public TxEditor {
  Q_OBJECT

 public:
  ConfirmTxDialog(VantorelWindow& window, interfaces::TxBuildMaker make_tx, OutputValue output_value,
                  bool is_sweep);
  ~ConfirmTxDialog() override;

  struct Result {
    bool cancelled = true;
    bool is_send = false;
    // The password typed when Send was chosen (none otherwise); the field
    // itself is empty again on every path.
    std::optional<std::string> password;
    std::shared_ptr<PartialTransaction> tx;
  };
  Result run();
  void update() override;

  QString default_message() const;

  QPushButton* preview_button() const { return preview_button_; }
  QPushButton* send_button() const { return send_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }
  QLabel* amount_label() const { return amount_label_; }
  QLabel* fee_label() const { return fee_label_; }
  QLabel* extra_fee_label() const { return extra_fee_label_; }
  QLabel* extra_fee_value() const { return extra_fee_value_; }
  QLabel* message_label() const { return message_label_; }
  QLabel* pw_label() const { return pw_label_; }
  PasswordLineEdit* pw() const { return pw_; }
  FeeSlider* fee_slider() const { return fee_slider_; }
  FeeComboBox* fee_combo() const { return fee_combo_; }
  bool is_send() const { return is_send_; }

 protected:
  // Every way out (Send, Advanced, Cancel, Escape, the close box) passes
  // here: the password is taken and the field wiped.
  void done(int r) override;

 private:
  void on_send();
  void on_preview();
  void toggle_send_button(bool enable, const std::optional<QString>& message = std::nullopt);

  bool is_send_ = false;
  std::optional<std::string> password_;
  QPushButton* preview_button_ = nullptr;
  QPushButton* send_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QLabel* amount_label_ = nullptr;
  QLabel* fee_label_ = nullptr;
  QLabel* extra_fee_label_ = nullptr;
  QLabel* extra_fee_value_ = nullptr;
  QLabel* message_label_ = nullptr;
  QLabel* pw_label_ = nullptr;
  PasswordLineEdit* pw_ = nullptr;
  FeeSlider* fee_slider_ = nullptr;
  FeeComboBox* fee_combo_ = nullptr;
};

}  // namespace qt
}  // namespace vantorel
