/*
 * Shows a window that scans for the accounts of a BIP39 seed and hands the one the user picks to a
 * callback. The constructor builds the window, shows it and starts the discovery as a task on the
 * dialog's own thread. The outcome replaces the scanning notice with a list, a notice that nothing
 * was found, or an error. Closing goes through done(), which cancels the discovery and stops the
 * thread; the end of that thread deletes the dialog, so it has to be created with new.
 */
#include "gui/qt/bip39_recovery_dialog.h"

#include <any>
#include <utility>

#include <QCloseEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "core/i18n.h"
#include "core/logging.h"

namespace vantorel::qt {

namespace {

const NamedLogger& logger() { return get_logger("gui.qt.bip39_recovery_dialog"); }

// Plain text format shows any markup in the string literally, and wrapping keeps a long message
// from widening the window.
QLabel* plain_label(const QString& text) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

}  // namespace

// Only makes the discovery from the node and the key getter; the constructor it delegates to does
// the setup and starts the scan.
Bip39RecoveryDialog::Bip39RecoveryDialog(QWidget* parent, interfaces::Node& node,
                                         interfaces::AccountXpubGetter get_account_xpub,
                                         OnAccountSelect on_account_select)
    : Bip39RecoveryDialog(parent, interfaces::make_bip39_account_discovery(node, std::move(get_account_xpub)),
                          std::move(on_account_select)) {}

Bip39RecoveryDialog::Bip39RecoveryDialog(QWidget* parent,
                                         std::shared_ptr<interfaces::Bip39AccountDiscovery> discovery,
                                         OnAccountSelect on_account_select)
    : WindowModalDialog(parent, qtr("BIP39 Recovery")),
      discovery_(std::move(discovery)),
      on_account_select_(std::move(on_account_select)) {
  setObjectName(QStringLiteral("bip39_recovery_dialog"));
  setMinimumWidth(400);
  auto* vbox = new QVBoxLayout(this);
  content_ = new QWidget;
  content_layout_ = new QVBoxLayout(content_);
  content_layout_->setContentsMargins(0, 0, 0, 0);
  content_layout_->addWidget(plain_label(qtr("Scanning common paths for existing accounts...")));
  vbox->addWidget(content_);
  ok_button_ = OkButton(this);
  ok_button_->setObjectName(QStringLiteral("ok"));
  // OK hands the chosen account on; it is not a plain accept.
  QObject::disconnect(ok_button_, &QPushButton::clicked, this, &QDialog::accept);
  QObject::connect(ok_button_, &QPushButton::clicked, this, guarded(this, [this] { on_ok_button_click(); }));
  // Stays off until a list entry is chosen, so OK cannot be pressed during the scan or after an
  // empty or failed one.
  ok_button_->setEnabled(false);
  auto* cancel = CancelButton(this);
  cancel->setObjectName(QStringLiteral("cancel"));
  vbox->addLayout(Buttons({cancel, ok_button_}));
  // Once the thread has ended (after closing) nothing refers to the dialog.
  thread_ = new TaskThread(this);
  QObject::connect(thread_, &TaskThread::finished, this, &QObject::deleteLater);
  show();
  start();
}

// Covers a dialog destroyed without done(), for instance by its parent.
Bip39RecoveryDialog::~Bip39RecoveryDialog() {
  if (discovery_) discovery_->cancel();
}

void Bip39RecoveryDialog::start() {
  // The task captures this shared pointer and not the dialog, so the discovery stays alive for as
  // long as the task needs it.
  auto discovery = discovery_;
  thread_->add(
      [discovery]() -> std::any { return discovery->run(); },
      guarded(this,
              [this](const std::any& result) {
                // The cast names the exact type held in the std::any; if run() returned another
                // type, this would throw std::bad_any_cast.
                on_recovery_success(std::any_cast<const std::vector<interfaces::Bip39Account>&>(result));
              }),
      {}, guarded(this, [this](const ExcInfo& exc_info) { on_recovery_error(exc_info); }));
}

// OK, Cancel and the close box all end here. closing_ is set first, so a result that still arrives
// is dropped, and a second call does not stop the thread again.
void Bip39RecoveryDialog::done(int r) {
  if (!closing_) {
    closing_ = true;
    if (discovery_) discovery_->cancel();
    thread_->stop();
  }
  WindowModalDialog::done(r);
}

void Bip39RecoveryDialog::clear_content() {
  // takeAt() gives up ownership of the layout item, so the item is deleted here, apart from the
  // widget it held.
  while (QLayoutItem* item = content_layout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of sight at once: it is deleted only when the loop comes round.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // The list was among the widgets just given up; on_ok_button_click() takes null to mean that
  // there is nothing to choose from.
  list_ = nullptr;
}

void Bip39RecoveryDialog::on_recovery_success(const std::vector<interfaces::Bip39Account>& accounts) {
  if (closing_) return;
  // Stored even when empty: an empty vector means the scan found nothing, while no value means it
  // has not succeeded.
  accounts_ = accounts;
  clear_content();
  if (accounts.empty()) {
    content_layout_->addWidget(plain_label(qtr("No existing accounts found.")));
    return;
  }
  content_layout_->addWidget(plain_label(qtr("Choose an account to restore.")));
  list_ = new QListWidget;
  list_->setObjectName(QStringLiteral("accounts"));
  list_->setAccessibleName(qtr("Accounts"));
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    // The description comes from the program's own table of layouts.
    auto* item = new QListWidgetItem(QString::fromStdString(accounts[i].description));
    // The item carries its index into accounts_, which on_ok_button_click() uses to find the
    // account again.
    item->setData(Qt::UserRole, static_cast<int>(i));
    item->setToolTip(QString::fromStdString(accounts[i].derivation_path + " " + accounts[i].script_type));
    list_->addItem(item);
  }
  // A click, or the keys that move the current row, choose an account.
  QObject::connect(list_, &QListWidget::itemClicked, this, guarded(this, [this] { ok_button_->setEnabled(true); }));
  // A row that becomes current while the list lacks the focus does not count as a choice and
  // leaves OK off; so does row -1, which means no current row.
  QObject::connect(list_, &QListWidget::currentRowChanged, this,
                   guarded(this, [this](int row) { ok_button_->setEnabled(row >= 0 && list_->hasFocus()); }));
  content_layout_->addWidget(list_);
}

// The log gets the type and text of the error, the user only a general message. accounts_ stays
// without a value.
void Bip39RecoveryDialog::on_recovery_error(const ExcInfo& exc_info) {
  if (closing_) return;
  logger().error("recovery error: " + exc_info.type + ": " + exc_info.text);
  clear_content();
  content_layout_->addWidget(plain_label(qtr("Error: Account discovery failed.")));
}

void Bip39RecoveryDialog::on_ok_button_click() {
  if (list_ == nullptr || !accounts_) return;
  QListWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  // The account and the callback are copied before accept(), because closing starts the dialog's
  // deletion. The callback then depends on nothing in the dialog, even if it runs an event loop of
  // its own.
  const interfaces::Bip39Account account = (*accounts_)[static_cast<std::size_t>(item->data(Qt::UserRole).toInt())];
  const OnAccountSelect select = on_account_select_;
  accept();
  if (select) select(account);
}

}  // namespace vantorel::qt
