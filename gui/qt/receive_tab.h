// The Receive tab of the wallet window: the request form (description,
// amount, expiry), the address, request and QR views of the current
// request, the detached QR window, and the list of incoming payments; and
// creating on-chain and Lightning requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include "gui/qt/qrwindow.h"
#include "gui/qt/receive_tab_ops.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace vantorel::qt {

class AmountEdit;
class BTCAmountEdit;
class ButtonsTextEdit;
class FreezableLineEdit;
class QRCodeWidget;
class VantorelWindow;

// The expiry choices of a request, by their number of seconds.
const std::vector<std::pair<std::int64_t, QString>>& expiry_choices();
// The choice of a setting: its index, the first one for any other value.
int expiry_choice_index(long long seconds);
// The help text of "Expires after".
QString expiry_help_text();

class ReceiveTab : public QWidget, public ReceiveTabOps {
  Q_OBJECT

 public:
  explicit ReceiveTab(VantorelWindow& window);
  ~ReceiveTab() override;

  // ---- ReceiveTabOps (what the request list calls)
  void set_receive_payreq(const QString& text) override;
  void set_receive_address(const QString& text) override;
  void clear_receive_tab() override;
  void update_receive_address_styling() override;
  void set_requests_label_visible(bool visible) override;

  // ---- creating requests
  void create_invoice(bool is_lightning);
  // The key (address) of the new on-chain request; none when the user
  // declined or adding failed.
  std::optional<std::string> create_bitcoin_request(std::optional<std::int64_t> amount, const QString& message,
                                                    std::int64_t expiry);
  // Signs the request with the user's alias when the wallet holds the
  // alias's address.
  void sign_payment_request(const std::string& address);

  void update_receive_qr();
  void toggle_qr_window();
  void close_qr_window();
  QR_Window* qr_window() const { return qr_window_; }

  // ---- widgets
  FreezableLineEdit* receive_message_e = nullptr;
  BTCAmountEdit* receive_amount_e = nullptr;
  AmountEdit* fiat_receive_e = nullptr;
  QComboBox* expires_combo = nullptr;
  QLineEdit* expires_label = nullptr;
  QPushButton* clear_invoice_button = nullptr;
  QPushButton* create_invoice_button = nullptr;
  QPushButton* create_lightning_invoice_button = nullptr;
  ButtonsTextEdit* receive_address_e = nullptr;
  ButtonsTextEdit* receive_payreq_e = nullptr;
  QRCodeWidget* receive_qr = nullptr;
  QTabWidget* receive_tabs = nullptr;
  QLabel* receive_requests_label = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The end of creating a request: select it, clear the form, copy it.
  void request_created(const std::string& key, bool is_lightning);

  VantorelWindow& win_;
  QPointer<QR_Window> qr_window_;
  QRect qr_window_geometry_;
};

}  // namespace vantorel::qt
