// The small buttons of the wallet window's status bar and the text and icon
// the status shows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QIcon>
#include <QString>
#include <QToolButton>

class QKeyEvent;

namespace vantorel {
class SimpleConfig;
namespace interfaces {
class Node;
class Wallet;
}  // namespace interfaces
namespace qt {

// A flat icon button; a click, Return or Enter calls the function (its
// exceptions go to the wallet window's on_error).
class StatusBarButton : public QToolButton {
  Q_OBJECT

 public:
  StatusBarButton(const QIcon& icon, const QString& tooltip, std::function<void()> func,
                  QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void on_press();
  std::function<void()> func_;
};

struct WalletStatus {
  QString text;
  // The icon file's name ("status_connected.png").
  std::string icon;
};

// The status line of a wallet from the network's state, the wallet's
// balances and the fiat rates.  `amount_and_units` formats a coin amount
// the way the window does (with its fiat part).
WalletStatus compute_wallet_status(interfaces::Node& node, const interfaces::Wallet& wallet,
                                   const SimpleConfig& config,
                                   const std::function<QString(std::int64_t)>& amount_and_units);

}  // namespace qt
}  // namespace vantorel
