/*
 * Draws the status bar's icon buttons and picks the one text and icon that sum up network and
 * wallet. Clicks and the Return or Enter keys meet in on_press, which runs the stored function
 * under guarded_call. compute_wallet_status takes one network snapshot and returns at the first
 * case that fits, so the order of its tests sets which state wins.
 */
#include "gui/qt/status_bar.h"

#include <QKeyEvent>

#include "core/format.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

StatusBarButton::StatusBarButton(const QIcon& icon, const QString& tooltip, std::function<void()> func,
                                 QWidget* parent)
    : QToolButton(parent), func_(std::move(func)) {
  setText(QString());
  setIcon(icon);
  setToolTip(tooltip);
  // The button has no text, so assistive tools get the tooltip as its name.
  setAccessibleName(tooltip);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setAutoRaise(true);
  setMaximumWidth(25);
  setIconSize(QSize(25, 25));
  setCursor(QCursor(Qt::PointingHandCursor));
  connect(this, &QToolButton::clicked, this, [this] { on_press(); });
}

void StatusBarButton::on_press() {
  guarded_call(this, [this] {
    if (func_) func_();
  });
}

void StatusBarButton::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    on_press();
    event->accept();
    return;
  }
  // Other keys, Space included, bypass QToolButton's own handling and go on to the parent widget.
  event->ignore();
}

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

WalletStatus compute_wallet_status(interfaces::Node& node, const interfaces::Wallet& wallet,
                                   const SimpleConfig& config,
                                   const std::function<QString(std::int64_t)>& amount_and_units) {
  const interfaces::NetworkStatus net = node.network_status();
  if (!net.has_network) return {q(_("Offline")), "status_disconnected.png"};
  if (net.connected) {
    const std::string fork = net.num_chains > 1 ? "_fork" : "";
    const std::int64_t lag = net.local_height - net.server_height;
    // Tested before the lag: with a server height of 0, the lag would equal the whole local
    // height.
    if (!wallet.is_up_to_date() || net.server_height == 0) {
      const auto [sent, answered] = wallet.num_requests_sent_and_answered();
      return {q(_("Synchronizing...")) + QString(" (%1/%2)").arg(answered).arg(sent), "status_waiting.png"};
    }
    // One block behind is tolerated: local 100 and server 98 give 2 and the warning, server 99
    // does not. A server ahead gives a negative lag and passes.
    if (lag > 1) {
      return {q(_("Server is lagging ({} blocks)")).replace("{}", QString::number(lag)),
              "status_lagging" + fork + ".png"};
    }
    const interfaces::WalletBalance balance = wallet.get_balance();
    QString text = q(_("Balance")) + ": " + amount_and_units(balance.confirmed) + " ";
    // Compared with zero, not by sign, so a negative pending amount shows too.
    if (balance.unconfirmed != 0) {
      text += " [" + q(config.format_amount(Amount(balance.unconfirmed), true)).trimmed() + " " +
              q(_("unconfirmed")) + "]";
    }
    if (balance.unmatured != 0) {
      text += " [" + q(config.format_amount(Amount(balance.unmatured), true)).trimmed() + " " +
              q(_("unmatured")) + "]";
    }
    if (wallet.has_lightning()) {
      text += QString("    ") + QChar(0x26A1) + " " + amount_and_units(wallet.lightning_balance_sat()).trimmed();
    }
    if (node.fx_enabled()) {
      // The fiat text covers the three on-chain parts without Lightning: 500 confirmed and -200
      // unconfirmed pass 300.
      text += q(node.fx_status_text(balance.confirmed + balance.unconfirmed + balance.unmatured));
    }
    return {text, (net.proxy_enabled ? "status_connected_proxy" : "status_connected") + fork + ".png"};
  }
  QString text = q(_("Not connected"));
  if (net.proxy_enabled) text += " (" + q(_("proxy enabled")) + ")";
  return {text, "status_disconnected.png"};
}

}  // namespace vantorel::qt
