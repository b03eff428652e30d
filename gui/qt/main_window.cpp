/*
 * Runs one wallet's main window, from building its widgets to saving its state on close. Backend
 * events reach a bridge callback on another thread, are posted to the GUI thread and re-emitted as
 * network_signal, and on_network_qt then dispatches them by name. Several of them only raise
 * need_update_, which the periodic timer_actions clears before refreshing, so a burst of events
 * costs one refresh. Closing sets cleaned_up_ first, and late events and timer ticks return early
 * on it. Setup order matters as well: the widgets come first, then the bridge, then load_wallet,
 * which makes the task thread.
 */
#include "gui/qt/main_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/version.h"
#include "gui/interfaces/handler.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/address_list.h"
#include "gui/qt/history_list.h"
#include "gui/qt/password_dialog.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/status_bar.h"
#include "gui/qt/utxo_list.h"

namespace vantorel::qt {

namespace {

// The status code of a paid receive request.
constexpr int kRequestPaid = 3;
// Seconds, the unit of now(). A transaction that arrives sooner after the last round stays queued
// until the interval has passed.
constexpr double kNotificationInterval = 20.0;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The text with each "{}" replaced by the next argument.
QString fill(QString text, std::initializer_list<QString> args) {
  // The search resumes behind the inserted text, so an argument that itself contains "{}" is not
  // filled again. With "{} new: {}" and the arguments "12" and "5", the first goes in at 0, from
  // becomes 2, and the second is found at 8.
  qsizetype from = 0;
  for (const QString& arg : args) {
    const qsizetype at = text.indexOf("{}", from);
    // Surplus arguments are dropped; with too few, the remaining "{}" stay in the text.
    if (at < 0) break;
    text.replace(at, 2, arg);
    from = at + arg.size();
  }
  return text;
}

}  // namespace

// The names the bridge subscribes to. Each has its branch in on_network_qt; a name added here
// without one would only be logged there as unexpected.
const std::vector<std::string>& window_bridge_events() {
  static const std::vector<std::string> events = {
      "wallet_updated", "network_updated",  "blockchain_updated", "new_transaction",         "status",
      "banner",         "verified",         "fee",                "fee_histogram",           "on_quotes",
      "on_history",     "channel",          "channels_updated",   "payment_failed",          "payment_succeeded",
      "invoice_status", "request_status",   "ln_gossip_sync_progress", "cert_mismatch",      "gossip_db_loaded"};
  return events;
}

// Reads a saved [x, y, width, height] and gives nullopt for anything unusable, which makes
// restore_geometry take its default. The whole rectangle must lie on the screen: [1500, 100, 840,
// 400] on a 1920x1080 screen would reach x = 2340 and is refused. A null screen contains nothing,
// so it refuses every position.
std::optional<QRect> geometry_from_winpos(const json& winpos, const QRect& screen) {
  if (!winpos.is_array() || winpos.size() != 4) return std::nullopt;
  int values[4];
  for (int i = 0; i < 4; ++i) {
    const json& v = winpos[static_cast<std::size_t>(i)];
    // A number stored with a fraction part, such as 100.0, is not an integer to the JSON library
    // and voids the whole position.
    if (!v.is_number_integer()) return std::nullopt;
    const auto n = v.get<std::int64_t>();
    // QRect adds position and size in int. Holding each value to half the int range keeps that sum
    // from overflowing.
    if (n < std::numeric_limits<int>::min() / 2 || n > std::numeric_limits<int>::max() / 2) return std::nullopt;
    values[i] = static_cast<int>(n);
  }
  // QRect itself accepts zero and negative sizes, so they have to be refused before the rectangle
  // can become window geometry.
  if (values[2] <= 0 || values[3] <= 0) return std::nullopt;
  const QRect rect(values[0], values[1], values[2], values[3]);
  if (!screen.contains(rect)) return std::nullopt;
  return rect;
}

// Shrinks the rectangle first and then moves it. For (100, 100, 840, 400) on an 800x600 area the
// width becomes 800, x can only be 0, and y may stay at 100, which gives (0, 100, 800, 400).
QRect fit_into_screen(const QRect& rect, const QRect& available) {
  // With no known screen area there is nothing to fit into, and the rectangle is returned as it
  // came.
  if (available.isEmpty()) return rect;
  const int width = std::min(rect.width(), available.width());
  const int height = std::min(rect.height(), available.height());
  // Since the width is already at most the available width, the upper bound cannot fall below the
  // lower one, which std::clamp requires. The bound uses left() + width() because QRect::right()
  // is one less than that sum.
  const int x = std::clamp(rect.x(), available.left(), available.left() + available.width() - width);
  const int y = std::clamp(rect.y(), available.top(), available.top() + available.height() - height);
  return QRect(x, y, width, height);
}

// Takes ownership of the wallet. The steps depend on each other: has_network_ decides which
// buttons create_status_bar makes, install_shortcuts counts the tabs that create_tabs added, and
// fetch_alias needs the task thread that load_wallet starts.
VantorelWindow::VantorelWindow(VantorelGui& gui, std::unique_ptr<interfaces::Wallet> wallet)
    : QMainWindow(nullptr),
      Logger("gui.qt.main_window.VantorelWindow"),
      gui_object(gui),
      config(gui.config()),
      node(gui.node()),
      wallet_(std::move(wallet)) {
  if (!wallet_) throw std::invalid_argument("VantorelWindow needs a wallet");
  // Kept so that on_network_qt can tell this wallet's events from those of other open wallets.
  wallet_key_ = wallet_->key();
  setObjectName("VantorelWindow");
  setAccessibleName("Vantorel-LTC wallet window");
  // Has to come before create_tabs, where add_optional_tab reads this setting. A wallet with
  // lightning gets its channels tab even if the setting was off.
  if (wallet_->has_lightning()) config.set_key("show_channels_tab", true);

  // This one reading decides whether the network buttons and the bridge are made at all.
  has_network_ = node.network_status().has_network;

  create_status_bar();
  create_coincontrol_bar();
  create_tabs();
  create_invoice_lists();

  auto* central = new QWidget(this);
  auto* vbox = new QVBoxLayout(central);
  vbox->setContentsMargins(0, 0, 0, 0);
  // The stretch of 1 gives the tabs all spare height; the coin control bar below takes only what
  // it needs while it is visible.
  vbox->addWidget(tabs_, 1);
  vbox->addWidget(coincontrol_sb_);
  setCentralWidget(central);

  if (config.get_bool("is_maximized", false)) showMaximized();
  setWindowIcon(read_QIcon("vantorel-ltc.png"));

  install_shortcuts();

  // The default connection type queues the message when the signal is emitted from another thread,
  // so the box is still opened on the GUI thread.
  connect(this, &VantorelWindow::show_error_signal, this,
          safe_slot<const QString&>(this, [this](const QString& message) { show_error(message); }));
  if (history_list) history_list->setFocus();

  if (has_network_) {
    // Queued even for signals emitted on the GUI thread: on_network_qt emits network_signal
    // itself, and that event is then handled in a later pass of the event loop instead of inside
    // the first one.
    connect(this, &VantorelWindow::network_signal, this,
            safe_slot<const interfaces::Event&>(this,
                                                [this](const interfaces::Event& event) { on_network_qt(event); }),
            Qt::QueuedConnection);
    // The callback runs on the event-loop thread: it only hands the event to
    // the GUI thread.
    bridge_ = node.handle_events(window_bridge_events(),
                                 [this, poster = network_handover_.poster()](const interfaces::Event& event) {
                                   // The event is captured by copy because this inner lambda may
                                   // run after the callback has returned and its reference is
                                   // gone.
                                   poster([this, event] { Q_EMIT network_signal(event); });
                                 });
    show_banner(untrusted_qstring(node.banner()));
  }

  load_wallet();
  // Connected only after load_wallet, so a tick finds the wallet loaded. clean_up removes this
  // connection again.
  connect(gui_object.timer(), &QTimer::timeout, this, safe_slot<>(this, [this] { timer_actions(); }));
  fetch_alias();

  // Null means the user has never answered. Either answer is stored, and a stored false is no
  // longer null, so the question is not repeated.
  if (config.get("check_updates").is_null()) {
    const bool choice = question(
        qtr("For security reasons we advise that you always use the latest version of Vantorel.") + " " +
            qtr("Would you like to be notified when there is a newer version of Vantorel available?"),
        nullptr, "Vantorel-LTC - " + qtr("Enable update check"));
    config.set_key("check_updates", choice, true);
  }
}

VantorelWindow::~VantorelWindow() {
  // A window destroyed without being closed (the application ends) still
  // leaves the bus first: no callback may reach a half-destroyed window.
  bridge_.reset();
}

// Needs the task thread, so it does nothing before load_wallet or after close_wallet. Without a
// configured alias no lookup is queued and no signal follows.
void VantorelWindow::fetch_alias() {
  const json alias = config.get("alias");
  if (!alias.is_string() || alias.get<std::string>().empty() || thread_ == nullptr) return;
  const std::string name = alias.get<std::string>();
  // The lookup waits on DNS: the task thread runs it, the GUI thread keeps
  // the answer.  The task holds no pointer to the window; the answer's
  // callback runs only while the window's task thread (and so the window)
  // lives.
  interfaces::Wallet* wallet = wallet_.get();
  thread_->add([wallet, name]() -> std::any { return wallet->resolve_openalias(name); },
               [this](const std::any& result) {
                 // any_cast demands the exact type the task put in, so the return type of
                 // resolve_openalias and the type named here have to change together; otherwise
                 // this throws bad_any_cast.
                 alias_info_ = std::any_cast<std::optional<interfaces::AliasInfo>>(result);
                 // Emitted after alias_info_ is set, so listeners already see the new answer. It
                 // is also emitted when the lookup found nothing and the optional is empty.
                 Q_EMIT alias_received_signal();
               });
}

// ---------------------------------------------------------------------------
// Construction

void VantorelWindow::create_status_bar() {
  QStatusBar* sb = statusBar();
  sb->setFixedHeight(35);

  balance_label_ = new QLabel(qtr("Loading wallet..."));
  // Plain text keeps QLabel from detecting markup in the status text and rendering it.
  balance_label_->setTextFormat(Qt::PlainText);
  balance_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  balance_label_->setStyleSheet("QLabel { padding: 0 }");
  // No accessible name of its own: a label is read by its name, so the
  // label is named by its text and a screen reader says the balance; the
  // description tells what it is.
  balance_label_->setAccessibleDescription("balance");
  balance_label_->setObjectName("balance_label");
  sb->addWidget(balance_label_);

  search_box_ = new QLineEdit;
  search_box_->setAccessibleName("search");
  search_box_->hide();
  // Permanent widgets sit at the right end and stay visible under a temporary status message,
  // while widgets added with addWidget can be covered by one.
  sb->addPermanentWidget(search_box_);

  update_check_button_ = new QPushButton(QString());
  update_check_button_->setFlat(true);
  update_check_button_->setIcon(read_QIcon("update.png"));
  update_check_button_->hide();
  sb->addPermanentWidget(update_check_button_);

  // The password, preferences and seed dialogs are added with their own
  // modules; until then their buttons do nothing.
  password_button_ = new StatusBarButton(QIcon(), qtr("Password"), [] {});
  sb->addPermanentWidget(password_button_);
  preferences_button_ = new StatusBarButton(read_QIcon("preferences.png"), qtr("Preferences"), [] {});
  sb->addPermanentWidget(preferences_button_);
  seed_button_ = new StatusBarButton(read_QIcon("seed.png"), qtr("Seed"), [] {});
  sb->addPermanentWidget(seed_button_);
  // The lightning button needs both a lightning wallet and a network. update_lightning_icon tests
  // the pointer, so its callers need not repeat this condition.
  if (wallet_->has_lightning() && has_network_) {
    lightning_button_ = new StatusBarButton(read_QIcon("lightning_disconnected.png"), qtr("Lightning Network"),
                                            [this] { gui_object.show_lightning_dialog(); });
    sb->addPermanentWidget(lightning_button_);
    // Sets the first icon and text now; later changes arrive with ln_gossip_sync_progress events.
    update_lightning_icon();
  }
  if (has_network_) {
    status_button_ = new StatusBarButton(read_QIcon("status_disconnected.png"), qtr("Network"),
                                         [this] { show_network_dialog(); });
    sb->addPermanentWidget(status_button_);
  }
  // Called last, so the hook is handed a bar that already holds the built-in widgets.
  node.hook_create_status_bar(*sb);
}

void VantorelWindow::create_coincontrol_bar() {
  // Made without a parent. The constructor's layout adopts it once it is added to the central
  // widget.
  coincontrol_sb_ = new QStatusBar;
  coincontrol_sb_->setSizeGripEnabled(false);
  coincontrol_label_ = new QLabel;
  coincontrol_label_->setTextFormat(Qt::PlainText);
  coincontrol_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  coincontrol_label_->setAccessibleDescription(qtr("Coin control"));
  coincontrol_sb_->addWidget(coincontrol_label_, 1);
  // The coin list clears the coins chosen for spending through this button.
  auto* reset = new QPushButton(qtr("Reset"));
  // Passing nullopt drops the choice of coins altogether, and the empty message then hides this
  // bar. The coin list is tested for null before it is touched.
  connect(reset, &QPushButton::clicked, this, safe_slot<>(this, [this] {
            if (utxo_list) utxo_list->set_spend_list(std::nullopt);
            set_coincontrol_msg(QString());
          }));
  coincontrol_sb_->addPermanentWidget(reset);
  coincontrol_sb_->setStyleSheet(ColorScheme::GREEN.as_stylesheet(true));
  coincontrol_sb_->hide();
}

void VantorelWindow::create_tabs() {
  // The tabs' contents arrive with their own modules; the window holds
  // their places in the order they are built.
  // Owned by the window from the start: a tab its setting leaves out is
  // never added to the tab widget and would otherwise outlive the window.
  auto placeholder = [this](const char* name) {
    auto* w = new QWidget(this);
    w->hide();
    w->setObjectName(name);
    w->setProperty("tab_name", QString(name));
    return w;
  };
  send_tab_ = create_send_tab();
  receive_tab_ = create_receive_tab();
  addresses_tab_ = create_addresses_tab();
  utxo_tab_ = create_utxo_tab();
  console_tab_ = placeholder("console");
  contacts_tab_ = create_contacts_tab();
  channels_tab_ = placeholder("channels");
  history_tab_ = create_history_tab();

  // The tab widget must exist before add_optional_tab runs, which reads its count. History, Send
  // and Receive are added without a setting and take the indices 0 to 2; the optional tabs follow
  // in the order of the calls below.
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("tabs");
  tabs_->addTab(history_tab_, read_QIcon("tab_history.png"), qtr("History"));
  tabs_->addTab(send_tab_, read_QIcon("tab_send.png"), qtr("Send"));
  tabs_->addTab(receive_tab_, read_QIcon("tab_receive.png"), qtr("Receive"));
  add_optional_tab(addresses_tab_, "tab_addresses.png", "&Addresses", "addresses");
  add_optional_tab(channels_tab_, "lightning.png", "Channels", "channels");
  add_optional_tab(utxo_tab_, "tab_coins.png", "Co&ins", "utxo");
  add_optional_tab(contacts_tab_, "tab_contacts.png", "Con&tacts", "contacts");
  add_optional_tab(console_tab_, "tab_console.png", "Con&sole", "console");
}

// Stores icon, description and position on the page itself, whether or not the page is shown, so a
// tab that was left out still carries what is needed to add it.
void VantorelWindow::add_optional_tab(QWidget* tab, const char* icon, const char* description, const char* name) {
  const QString desc = qtr(description);
  tab->setProperty("tab_icon", read_QIcon(icon));
  tab->setProperty("tab_description", desc);
  // The position is the number of tabs present at this moment, so neighbours that are left out
  // share it: with Addresses and Channels both off, each of them records 3, and so does the tab
  // after them.
  tab->setProperty("tab_pos", tabs_->count());
  tab->setProperty("tab_name", QString(name));
  // The key is built from the name, for example "utxo" gives "show_utxo_tab". A missing setting
  // counts as off.
  if (config.get_bool(std::string("show_") + name + "_tab", false)) {
    // The "&" marks a keyboard mnemonic and is cut from the tab's label, so "Co&ins" is shown as
    // "Coins". The stored description keeps it.
    tabs_->addTab(tab, read_QIcon(icon), QString(desc).remove('&'));
  }
}

void VantorelWindow::install_shortcuts() {
  // Each action runs through safe_slot, as the window's other slots do, instead of being connected
  // bare.
  auto add = [this](const QKeySequence& keys, std::function<void()> action) {
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, safe_slot<>(this, std::move(action)));
  };
  add(QKeySequence("Ctrl+W"), [this] { close(); });
  add(QKeySequence("Ctrl+Q"), [this] { close(); });
  add(QKeySequence("Ctrl+R"), [this] { update_wallet(); });
  add(QKeySequence(Qt::Key_F5), [this] { update_wallet(); });
  add(QKeySequence("Ctrl+PgUp"), [this] {
    const int n = tabs_->count();
    // The % operator keeps the sign of its left side, so n is added first: from tab 0 of 5 this
    // gives (0 - 1 + 5) % 5 = 4, the last tab.
    if (n > 0) tabs_->setCurrentIndex((tabs_->currentIndex() - 1 + n) % n);
  });
  add(QKeySequence("Ctrl+PgDown"), [this] {
    const int n = tabs_->count();
    if (n > 0) tabs_->setCurrentIndex((tabs_->currentIndex() + 1) % n);
  });
  // Alt+1 selects index 0, and Alt+9 is the last one made. The loop covers the tabs present now; a
  // tab added later gets no shortcut from here.
  for (int i = 0; i < tabs_->count() && i < 9; ++i) {
    add(QKeySequence(QString("Alt+%1").arg(i + 1)), [this, i] { tabs_->setCurrentIndex(i); });
  }
}

// ---------------------------------------------------------------------------
// Windows and errors

QWidget* VantorelWindow::top_level_window(const WindowTest& test) {
  // Finds the window a new dialog should belong to. Entries whose widget has been destroyed read
  // as null and are popped from the end first. Only the last live entry is tried: if it fails the
  // test, the search starts from the main window and not from an older entry.
  QWidget* override_window = nullptr;
  while (!tl_windows_.empty() && !tl_windows_.back()) tl_windows_.pop_back();
  if (!tl_windows_.empty()) {
    QWidget* top = tl_windows_.back();
    if (!test || test(top)) override_window = top;
  }
  return top_level_window_recurse(override_window ? override_window : this, test);
}

// Each push needs a matching pop_top_level_window; until then this window is the first choice as
// parent for new dialogs.
void VantorelWindow::push_top_level_window(QWidget* window) { tl_windows_.emplace_back(window); }

void VantorelWindow::pop_top_level_window(QWidget* window) {
  // Searches by identity instead of dropping the last entry, so windows may close in any order. A
  // window that is not in the list is ignored.
  for (auto it = tl_windows_.begin(); it != tl_windows_.end(); ++it) {
    if (it->data() == window) {
      tl_windows_.erase(it);
      return;
    }
  }
}

// A minimised window counts as hidden, so show_or_hide takes the bring_to_top path for it and does
// not hide it.
bool VantorelWindow::is_hidden() const { return isMinimized() || isHidden(); }

void VantorelWindow::show_or_hide() {
  if (is_hidden())
    bring_to_top();
  else
    hide();
}

void VantorelWindow::bring_to_top() {
  show();
  raise();
}

// Sorts errors by type, which only rethrowing the stored exception can bring back. A cancellation
// stays silent, a user-facing error shows its message without a log entry, and anything else is
// logged first and then shown.
void VantorelWindow::on_error(const ExcInfo& exc_info) {
  if (!exc_info.exception) {
    show_error(q(exc_info.text));
    return;
  }
  try {
    std::rethrow_exception(exc_info.exception);
  } catch (const UserCancelled&) {
    return;
  } catch (const UserFacingException& e) {
    show_error(q(e.what()));
    return;
  } catch (...) {
  }
  try {
    logger().exception("on_error", exc_info.exception);
  } catch (...) {
    // A log that cannot be written changes nothing for the user.
  }
  show_error(q(exception_text(exc_info.exception)));
}

// Wraps a callback for code that must not see exceptions. The wrapper is noexcept, so anything
// escaping would end the program; that is why showing the error has a try block of its own. The
// result captures the window and must not be called after it is gone.
std::function<void()> VantorelWindow::guarded_slot(std::function<void()> body) {
  return [this, body = std::move(body)]() noexcept {
    try {
      body();
    } catch (...) {
      try {
        on_error(make_exc_info(std::current_exception()));
      } catch (...) {
        logger().exception("error while showing an error");
      }
    }
  };
}

// ---------------------------------------------------------------------------
// Formatting

QString VantorelWindow::format_amount(std::int64_t amount_sat, bool is_diff, bool whitespaces) const {
  return q(config.format_amount(Amount(amount_sat), is_diff, whitespaces));
}

std::function<QString(std::int64_t)> VantorelWindow::amount_format() const {
  // The settings are captured by value, so the function works without the window. It does not
  // notice a later change of unit or zeros; callers have to fetch a new one after such a change.
  return [num_zeros = config.num_zeros(), decimal_point = config.get_decimal_point()](std::int64_t amount_sat) {
    return q(format_satoshis(Amount(amount_sat), num_zeros, decimal_point, std::nullopt, false, true));
  };
}

std::pair<int, int> VantorelWindow::amount_units() const {
  // The order is decimal point first, then number of zeros. Both are plain int, so swapping them
  // would compile unnoticed.
  return {config.get_decimal_point(), config.num_zeros()};
}

QString VantorelWindow::format_amount_and_units(std::int64_t amount_sat) const {
  QString text = q(config.format_amount_and_units(Amount(amount_sat)));
  const QString fiat = q(node.fx_format_amount_and_units(amount_sat));
  // The fiat part is added only if both texts exist, in the form "coin (fiat)". An empty fiat text
  // leaves the coin amount alone.
  if (!text.isEmpty() && !fiat.isEmpty()) text += " (" + fiat + ")";
  return text;
}

QString VantorelWindow::base_unit() const { return q(config.get_base_unit()); }
int VantorelWindow::get_decimal_point() const { return config.get_decimal_point(); }

// ---------------------------------------------------------------------------
// File dialogs

QString VantorelWindow::getOpenFileName(const QString& title, const QString& filter) {
  // The open and save dialogs share "io_dir", so each starts in the folder the other used last.
  // The home folder serves until one is stored.
  const QString directory = q(config.get_string("io_dir", QDir::homePath().toStdString()));
  const QString name = QFileDialog::getOpenFileName(this, title, directory, filter);
  // An empty name means the dialog was cancelled; the remembered folder then stays as it was.
  if (!name.isEmpty()) {
    const QString dir = QFileInfo(name).absolutePath();
    if (dir != directory) config.set_key("io_dir", dir.toStdString(), true);
  }
  return name;
}

QString VantorelWindow::getSaveFileName(const QString& title, const QString& filename, const QString& filter,
                                        const QString& default_extension, const QString& default_filter) {
  const QString directory = q(config.get_string("io_dir", QDir::homePath().toStdString()));
  QFileDialog dialog(this, title, QDir(directory).filePath(filename), filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Qt appends this suffix only to a name typed without one: with "json", "labels" becomes
  // "labels.json".
  if (!default_extension.isEmpty()) dialog.setDefaultSuffix(default_extension);
  if (!default_filter.isEmpty()) {
    // The default must equal one whole entry of the ";;"-separated list, pattern included. A
    // mismatch throws before the dialog opens.
    if (!filter.split(";;").contains(default_filter)) {
      throw std::invalid_argument("default filter not among the filters: " + default_filter.toStdString());
    }
    dialog.selectNameFilter(default_filter);
  }
  // A double negative: false means the user is asked before an existing file is overwritten.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
  if (dialog.exec() != QDialog::Accepted) return QString();
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return QString();
  const QString name = files.front();
  const QString dir = QFileInfo(name).absolutePath();
  if (dir != directory) config.set_key("io_dir", dir.toStdString(), true);
  return name;
}

// ---------------------------------------------------------------------------
// The bridge

std::size_t VantorelWindow::queued_notifications() const {
  std::lock_guard guard(notification_lock_);
  return tx_notification_queue_.size();
}

void VantorelWindow::on_network_qt(const interfaces::Event& event) {
  // Signals queued before the window closed can still be delivered afterwards, when the wallet has
  // already been closed.
  if (cleaned_up_) return;
  const std::string& name = event.name;
  // True if the event names this wallet. Branches that concern one wallet test it; those about the
  // network, rates or blocks do not.
  const bool own = event.wallet_key == wallet_key_;
  if (name == "wallet_updated") {
    // Only raises the flag. The next timer tick does the refresh, however many such events came
    // before it.
    if (own) need_update_.store(true);
  } else if (name == "network_updated") {
    Q_EMIT gui_object.network_updated_signal_obj()->network_updated_signal(q(name), QVariant());
    // Status is refreshed through the queued signal, in a later pass. The wallet key can stay
    // empty because the "status" branch does not look at it.
    Q_EMIT network_signal(interfaces::Event{"status", {}, {}});
  } else if (name == "blockchain_updated") {
    // No wallet test here: a new block can change the confirmations shown in any wallet.
    need_update_.store(true);
  } else if (name == "new_transaction") {
    if (own) {
      std::lock_guard guard(notification_lock_);
      // Only queued here. notify_transactions announces it once the wallet is up to date and the
      // interval has passed.
      tx_notification_queue_.push_back(interfaces::event_text(event, 0));
    }
  } else if (name == "status") {
    update_status();
  } else if (name == "banner") {
    show_banner(untrusted_qstring(interfaces::event_text(event, 0)));
  } else if (name == "verified") {
    if (own) {
      json info = json::object();
      // The second argument is optional. If it is absent or not JSON, listeners receive an empty
      // object, "{}".
      if (event.args.size() > 1) {
        if (const json* j = std::get_if<json>(&event.args[1])) info = *j;
      }
      Q_EMIT tx_mined_status_signal(q(interfaces::event_text(event, 0)), q(info.dump()));
    }
  } else if (name == "fee") {
    // Nothing shows fee estimates here.
  } else if (name == "fee_histogram") {
    Q_EMIT fee_histogram_signal();
  } else if (name == "on_quotes") {
    on_fx_quotes();
  } else if (name == "on_history") {
    on_fx_history();
  } else if (name == "channel") {
    if (own) {
      Q_EMIT channels_update_single_row_signal(q(interfaces::event_text(event, 0)));
      update_status();
    }
  } else if (name == "channels_updated") {
    if (own) Q_EMIT channels_update_rows_signal();
  } else if (name == "payment_failed") {
    if (own) {
      show_error(qtr("Payment failed") + "\n\n" + untrusted_qstring(interfaces::event_text(event, 1)));
    }
  } else if (name == "payment_succeeded") {
    if (own) {
      const std::string key = interfaces::event_text(event, 0);
      notify(qtr("Payment succeeded") + "\n\n" + untrusted_qstring(wallet_->get_label(key)));
      need_update_.store(true);
    }
  } else if (name == "invoice_status") {
    if (own) {
      const std::string key = interfaces::event_text(event, 0);
      // A key this wallet does not know produces no signal.
      if (wallet_->has_invoice(key)) Q_EMIT invoice_status_signal(q(key));
    }
  } else if (name == "request_status") {
    if (own) {
      const std::string key = interfaces::event_text(event, 0);
      // The fallback -1 differs from kRequestPaid, so an event without a usable status is not
      // taken for a payment.
      const std::int64_t status = interfaces::event_int(event, 1, -1);
      if (wallet_->has_request(key) && status == kRequestPaid) {
        notify(qtr("Payment received") + "\n" + q(key));
        need_update_.store(true);
      }
    }
  } else if (name == "ln_gossip_sync_progress") {
    update_lightning_icon();
  } else if (name == "cert_mismatch") {
    show_cert_mismatch_error();
  } else if (name == "gossip_db_loaded") {
    Q_EMIT gossip_db_loaded_signal();
  } else {
    std::string args;
    for (std::size_t i = 0; i < event.args.size(); ++i) {
      if (i) args += ", ";
      args += interfaces::event_text(event, i, "?");
    }
    logger().info("unexpected network event: " + name + " (" + args + ")");
  }
}

void VantorelWindow::on_fx_quotes() {
  update_status();
  // Recompute the partner of the field the user edited last at the new rate.
  for (auto& [btc_e, fiat_e] : linked_fields_) {
    // Unless the fiat field was edited last, the coin field counts as the source, which also
    // covers a pair nobody has touched yet.
    AmountField* edited = fiat_e->is_last_edited ? fiat_e : btc_e;
    // An empty field has no amount, and its pair is left as it is.
    const std::optional<Decimal> amount = edited->get_amount();
    // Setting the same text again runs the linking step.
    if (edited == fiat_e) {
      if (amount) edited->setText(q(amount->to_plain_string()));
    } else if (amount) {
      edited->setAmount(amount->to_int64());
    }
  }
  // Past rates do not move with a new quote, so the history is refreshed only if the spot rate
  // stood in for some of them.
  if (history_model && node.fx_history_used_spot()) history_model->refresh("fx quotes");
  if (address_list) address_list->update();
}

void VantorelWindow::on_fx_history() {
  if (history_model) history_model->refresh("fx_history");
  if (address_list) address_list->update();
}

void VantorelWindow::show_banner(const QString& banner) {
  // Shown in the console, which keeps it as plain text.
  (void)banner;
}

void VantorelWindow::show_cert_mismatch_error() {
  if (showing_cert_mismatch_error_) return;
  // Set before the box opens, because a modal box runs its own event loop and a further mismatch
  // event could arrive during it. It is not reset, as the application closes next.
  showing_cert_mismatch_error_ = true;
  show_critical(qtr("The SSL certificate provided by the main server did not match the fingerprint passed in with "
                    "the --serverfingerprint option.") +
                    "\n\n" + qtr("Vantorel will now exit."),
                nullptr, qtr("Certificate mismatch"));
  // The text promises an exit: close every window and quit, not only this one.
  gui_object.close();
}

// ---------------------------------------------------------------------------
// Periodic work and status

double VantorelWindow::now() const {
  // A clock set from outside replaces the system clock, which lets the notification interval be
  // driven without waiting.
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void VantorelWindow::timer_actions() {
  if (cleaned_up_) return;
  refresh_request_status();
  // Reads and clears the flag in one step, before the refresh. An update reported while
  // update_wallet runs raises it again and is handled on the next tick.
  if (need_update_.exchange(false)) {
    update_wallet();
  } else if (!wallet_->is_up_to_date()) {
    // During synchronisation only the status is redrawn on each tick; the lists wait for the flag.
    update_status();
  }
  resolve_payto_alias();
  notify_transactions();
}

void VantorelWindow::update_wallet() {
  update_status();
  const interfaces::NetworkStatus net = node.network_status();
  // The lists are left alone while a connected wallet is still synchronising. Without a network or
  // a connection there is nothing to wait for, so the stored data is shown at once.
  if (wallet_->is_up_to_date() || !net.has_network || !net.connected) update_tabs();
}

void VantorelWindow::update_tabs() {
  if (history_model) history_model->refresh("update_tabs");
  // The channels list listens to this signal.
  update_list_tabs();
  update_invoice_lists();
  Q_EMIT channels_update_rows_signal();
}

void VantorelWindow::update_status() {
  // Label, tray tooltip and network icon all take their content from this one result, so they
  // cannot disagree. The formatter passed in adds the fiat value where there is one.
  const WalletStatus status = compute_wallet_status(node, *wallet_, config, [this](std::int64_t amount) {
    return format_amount_and_units(amount);
  });
  if (QSystemTrayIcon* tray = gui_object.tray()) {
    tray->setToolTip(status.text + " (" + q(wallet_->basename()) + ")");
  }
  balance_label_->setText(status.text);
  if (status_button_) status_button_->setIcon(read_QIcon(status.icon));
}

void VantorelWindow::update_lightning_icon() {
  // There is no button for a wallet without lightning or when running offline, and without gossip
  // there is no progress to show.
  if (!lightning_button_ || !node.has_gossip()) return;
  lightning_button_->setIcon(read_QIcon("lightning.png"));
  const std::optional<int> percent = node.gossip_sync_percent();
  if (percent && *percent >= 100) {
    lightning_button_->setMaximumWidth(25);
    lightning_button_->setText(QString());
    lightning_button_->setToolTip(qtr("The Lightning Network graph is fully synced."));
  } else {
    lightning_button_->setMaximumWidth(25 + 5 * char_width_in_lineedit());
    lightning_button_->setText(percent ? QString("%1%").arg(*percent) : QString("??%"));
    lightning_button_->setToolTip(qtr("The Lightning Network graph is syncing...") + "\n" +
                                  qtr("Payments are more likely to succeed with a more complete graph."));
  }
}

void VantorelWindow::update_lock_icon() {
  password_button_->setIcon(read_QIcon(wallet_->has_password() ? "lock.png" : "unlock.png"));
}

void VantorelWindow::update_buttons_on_seed() {
  seed_button_->setVisible(wallet_->has_seed());
  password_button_->setVisible(wallet_->may_have_password());
}

void VantorelWindow::watching_only_changed() {
  const QString name = node.is_testnet() ? "Vantorel-LTC Testnet" : "Vantorel-LTC";
  QString title = name + " " + VANTOREL_VERSION + "  -  " + q(wallet_->basename());
  // The bracket holds the wallet type, or "?" if none is stored, and for a wallet without keys to
  // spend with, ", watching only" after it.
  QString extra = q(wallet_->stored_wallet_type().value_or("?"));
  if (wallet_->is_watching_only()) extra += ", " + qtr("watching only");
  title += "  [" + extra + "]";
  setWindowTitle(title);
  if (password_menu) password_menu->setEnabled(wallet_->may_have_password());
  if (import_privkey_menu) import_privkey_menu->setVisible(wallet_->can_import_privkey());
  if (import_address_menu) import_address_menu->setVisible(wallet_->can_import_address());
  if (export_menu) export_menu->setEnabled(wallet_->can_export());
}

void VantorelWindow::set_coincontrol_msg(const QString& text) {
  // An empty text is the signal to hide the bar, so callers need no separate call for that.
  if (text.isEmpty()) {
    coincontrol_label_->setText(QString());
    coincontrol_sb_->hide();
    return;
  }
  coincontrol_label_->setText(text);
  coincontrol_sb_->show();
}

void VantorelWindow::notify_transactions() {
  std::vector<std::string> txids;
  {
    std::lock_guard guard(notification_lock_);
    // A quick look under the lock, released again before the wallet is asked. Each early return in
    // this method leaves the queue untouched, so nothing is lost by waiting.
    if (tx_notification_queue_.empty()) return;
  }
  if (!wallet_->is_up_to_date()) return;
  const double t = now();
  // After a round at t = 100, a transaction queued at 105 is held until the first tick at 120 or
  // later, together with those that came in between.
  if (t - tx_notification_last_time_ < kNotificationInterval) return;
  tx_notification_last_time_ = t;
  logger().info("Notifying GUI about new transactions");
  {
    std::lock_guard guard(notification_lock_);
    // Copied and cleared under one lock, so no entry can slip in between and vanish. The wallet
    // calls below then run without holding it.
    txids.assign(tx_notification_queue_.begin(), tx_notification_queue_.end());
    tx_notification_queue_.clear();
  }
  // Three or more transactions are merged into one message with the sum of their deltas: 5000,
  // 3000 and -1000 satoshi are reported as 7000. One or two get a message each.
  if (txids.size() >= 3) {
    std::int64_t total = 0;
    for (const std::string& txid : txids) {
      const interfaces::WalletDelta d = wallet_->get_wallet_delta(txid);
      if (d.is_relevant) total += d.delta;
    }
    notify(fill(qtr("{} new transactions: Total amount received in the new transactions {}"),
                {QString::number(txids.size()), format_amount_and_units(total)}));
  } else {
    for (const std::string& txid : txids) {
      const interfaces::WalletDelta d = wallet_->get_wallet_delta(txid);
      if (d.is_relevant) notify(fill(qtr("New transaction: {}"), {format_amount_and_units(d.delta)}));
    }
  }
}

void VantorelWindow::notify(const QString& message) {
  // A notifier that has been set takes the place of the tray. With neither of them the message is
  // dropped silently.
  if (notifier_) {
    notifier_(message);
    return;
  }
  QSystemTrayIcon* tray = gui_object.tray();
  if (!tray) return;
  // The last argument is the display time in milliseconds, so 20 seconds; the desktop may treat it
  // as a hint.
  tray->showMessage("Vantorel-LTC", message, read_QIcon("vantorel_dark_icon.png"), 20000);
}

// ---------------------------------------------------------------------------
// Coin and fiat fields

void VantorelWindow::connect_fields(AmountField& btc_e, AmountField& fiat_e, AmountField* fee_e) {
  // Links the two fields so that an edit in one rewrites the other. Writing a field fires its
  // text-changed slot too, and follows marks such a write: edit_changed returns at once for a
  // following field, which stops the two from triggering each other endlessly.
  btc_e.follows = false;
  fiat_e.follows = false;
  fiat_e.is_last_edited = false;
  // Clears follows even if set throws. A field left marked would ignore everything the user types
  // from then on.
  auto set_following = [](AmountField& field, const std::function<void()>& set) {
    field.follows = true;
    try {
      set();
    } catch (...) {
      field.follows = false;
      throw;
    }
    field.follows = false;
  };
  auto edit_changed = [this, &btc_e, &fiat_e, fee_e, set_following](AmountField& edit) {
    if (edit.follows) return;
    // The edited field returns to the default colours, and the computed one turns blue below,
    // which shows which value was derived.
    edit.setStyleSheet(ColorScheme::DEFAULT.as_stylesheet());
    const bool fiat_edited = &edit == &fiat_e;
    fiat_e.is_last_edited = fiat_edited;
    const std::optional<Decimal> amount = edit.get_amount();
    // NaN stands for "no rate", so disabled exchange rates and an unusable rate share one path.
    const double rate = node.fx_enabled() ? node.fx_spot_rate() : std::numeric_limits<double>::quiet_NaN();
    // Without a rate or an amount the partner is emptied, since a value left over from earlier
    // input would no longer match. Emptying the coin field also empties the fee field, if there is
    // one.
    if (std::isnan(rate) || rate <= 0 || !amount) {
      if (fiat_edited) {
        set_following(btc_e, [&] { btc_e.setText(QString()); });
        if (fee_e) set_following(*fee_e, [&] { fee_e->setText(QString()); });
      } else {
        set_following(fiat_e, [&] { fiat_e.setText(QString()); });
      }
      return;
    }
    // Going through the shortest text of the double gives the decimal value as quoted: 81.37
    // becomes exactly 81.37 and not its longer binary expansion.
    const Decimal rate_d = Decimal::from_string(fmt::format("{}", rate));
    if (fiat_edited) {
      // A coin has 100000000 satoshi. At a rate of 80, fiat 50 gives 50 / 80 = 0.625 coins, or
      // 62500000 satoshi.
      const std::int64_t sat = (*amount / rate_d * Decimal(100000000)).to_int64();
      set_following(btc_e, [&] {
        btc_e.setAmount(sat);
        btc_e.setStyleSheet(ColorScheme::BLUE.as_stylesheet());
      });
      // The coin amount has just been changed by the program and not by an edit of its own field,
      // so a new fee is requested here.
      if (fee_e && fee_update_request) fee_update_request();
    } else {
      // The reverse way: 62500000 satoshi at a rate of 80 is 5000000000 / 100000000 = 50 in fiat.
      const Decimal fiat_amount = Decimal::divide(*amount * rate_d, Decimal(100000000));
      set_following(fiat_e, [&] {
        fiat_e.setText(q(node.fx_amount_text(fiat_amount.to_double())));
        fiat_e.setStyleSheet(ColorScheme::BLUE.as_stylesheet());
      });
    }
  };
  btc_e.connect_text_changed(guarded_slot([edit_changed, &btc_e] { edit_changed(btc_e); }));
  fiat_e.connect_text_changed(guarded_slot([edit_changed, &fiat_e] { edit_changed(fiat_e); }));
  // on_fx_quotes walks these pairs on each new rate. They are plain pointers, so both fields have
  // to stay alive as long as the window handles quotes.
  linked_fields_.emplace_back(&btc_e, &fiat_e);
}

// ---------------------------------------------------------------------------
// Loading, geometry and warnings

void VantorelWindow::load_wallet() {
  // Errors raised by tasks end in on_error, like those of the window's own slots.
  thread_ = new TaskThread(this, [this](const ExcInfo& e) { on_error(e); });
  {
    // The most recent wallet first.
    const std::string path = wallet_->storage_path();
    json recent = config.get("recently_open", json::array());
    if (!recent.is_array()) recent = json::array();
    // Puts this wallet first and drops its older entry along with anything that is not a string:
    // opening "b" with ["a", "b", 5] stored gives ["b", "a"].
    json updated = json::array({path});
    for (const json& p : recent) {
      if (p.is_string() && p.get<std::string>() != path) updated.push_back(p);
    }
    config.set_key("recently_open", updated, true);
  }
  if (wallet_->has_lightning()) wallet_->trigger_channels_updated();
  // Makes the first timer tick fill the tabs.
  need_update_.store(true);
  if (seed_menu) seed_menu->setEnabled(wallet_->has_seed());
  update_lock_icon();
  update_buttons_on_seed();
  clear_receive_tab();
  restore_geometry();
  // Starting hidden requires a visible tray icon; without one the user would have no way to bring
  // the window back.
  if (config.get_bool("hide_gui", false) && gui_object.tray_visible()) {
    hide();
  } else {
    show();
  }
  watching_only_changed();
  wallet_->hook_load_wallet(this);
  try {
    wallet_->try_detecting_internal_addresses_corruption();
  } catch (const VantorelError& e) {
    // This one kind is shown and reported, and the window still opens. Any other VantorelError
    // leaves load_wallet and so the constructor.
    if (std::string(e.kind()) != "InternalAddressCorruption") throw;
    show_error(q(e.what()));
    send_exception_to_crash_reporter(std::current_exception());
  }
}

void VantorelWindow::restore_geometry() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  // The area not taken by panels and docks: a position saved on a larger
  // screen, or at another scale, must not leave the window off the screen.
  const QRect screen_rect = screen ? screen->availableGeometry() : QRect();
  std::optional<QRect> rect;
  // A position that cannot be read is only logged; it must not keep the wallet from opening.
  try {
    rect = geometry_from_winpos(wallet_->db_get("winpos-qt"), screen_rect);
  } catch (const std::exception& e) {
    logger().warning(std::string("cannot read the window position: ") + e.what());
  }
  if (!rect) {
    logger().info("using default geometry");
    // The default size goes through fit_into_screen, so it also suits a screen smaller than
    // 840x400.
    rect = fit_into_screen(QRect(100, 100, 840, 400), screen_rect);
  }
  setGeometry(*rect);
}

void VantorelWindow::show_warnings_on_creation() {
  show_testnet_warning();
  show_watch_only_warning();
}

void VantorelWindow::show_watch_only_warning() {
  if (!wallet_->is_watching_only()) return;
  const QString msg = qtr("This wallet is watching-only.") + " " +
                      qtr("This means you will not be able to spend litecoins with it.") + " " +
                      qtr("Make sure you own the seed phrase or the private keys, before you request litecoins "
                          "to be sent to this wallet.");
  show_warning(msg, nullptr, qtr("Watch-only wallet"));
}

void VantorelWindow::show_testnet_warning() {
  if (!node.is_testnet()) return;
  // Two separate gates: the setting lasts across runs, while the flag on the application object
  // keeps further windows of the same run from repeating the warning.
  if (config.get_bool("dont_show_testnet_warning", false) || gui_object.testnet_warning_shown) return;
  // Set before the box opens, since its event loop could let another window reach this point.
  gui_object.testnet_warning_shown = true;
  const QString msg = qtr("You are in testnet mode.") + " " + qtr("Testnet coins are worthless.") + "\n" +
                      qtr("Testnet is separate from the main Litecoin network. It is used for testing.");
  // The box hands the check box back when it closes.
  auto cb = std::make_unique<QCheckBox>(qtr("Don't show this again."));
  BoxExtras extras;
  extras.checkbox = cb.get();
  show_warning(msg, nullptr, qtr("Testnet"), extras);
  if (cb->isChecked()) config.set_key("dont_show_testnet_warning", true, true);
}

void VantorelWindow::show_network_dialog() { gui_object.show_network_dialog(); }

// ---------------------------------------------------------------------------
// Protected operations

std::optional<std::string> VantorelWindow::password_dialog(const QString& msg, QWidget* parent) {
  // An empty message is handed on as "no message". The result is empty if the user cancels.
  PasswordDialog dialog(parent ? parent : this, msg.isEmpty() ? std::nullopt : std::optional<QString>(msg));
  return dialog.run();
}

void VantorelWindow::run_protected(
    const std::function<void(const std::optional<std::string>& password)>& operation) {
  // Asks until a password passes the check or the user cancels. A wallet without keystore
  // encryption skips the loop, and the operation gets no password. The parent is fixed once, so
  // each retry and error box belongs to the same window.
  QWidget* parent = top_level_window();
  std::optional<std::string> password;
  while (wallet_->has_keystore_encryption()) {
    password = password_dialog(QString(), parent);
    if (!password) return;  // cancelled: nothing runs, nothing is shown
    try {
      wallet_->check_password(password);
      break;
    } catch (const std::exception& e) {
      show_error(q(e.what()), parent);
      // A rejected password is forgotten, so it cannot reach the operation should the loop end
      // because the encryption is gone.
      password.reset();
    }
  }
  // Outside the try block, so an error from the operation goes to the caller and is not mistaken
  // for a wrong password.
  operation(password);
}

// ---------------------------------------------------------------------------
// Closing

void VantorelWindow::closeEvent(QCloseEvent* event) {
  // The transaction dialogs go first: an unsaved one may keep the window.
  if (!cleaned_up_ && !close_tx_dialogs()) {
    // Refusing the event keeps the window open, with nothing cleaned up yet.
    event->ignore();
    return;
  }
  if (!cleaned_up_) {
    // Set before the work starts, so a second close event during or after it skips straight to
    // accept, and events and ticks that arrive meanwhile are ignored.
    cleaned_up_ = true;
    try {
      clean_up();
    } catch (...) {
      // A failed cleanup is logged and the window closes all the same.
      logger().exception("error while closing the window");
    }
  }
  event->accept();
}

void VantorelWindow::clean_up() {
  // The sources of new work stop first, the task thread and then the bridge, before any state is
  // saved. The position has to be written before close_wallet, because it is stored in the
  // wallet's own database.
  if (thread_) thread_->stop();
  bridge_.reset();
  const bool maximized = isMaximized();
  config.set_key("is_maximized", maximized, true);
  // A maximised window keeps the position saved earlier, so the normal size is not overwritten by
  // that of the full screen.
  if (!maximized) {
    const QRect g = geometry();
    // The order has to match what geometry_from_winpos reads: x, y, width, height.
    wallet_->db_put("winpos-qt", json::array({g.left(), g.top(), g.width(), g.height()}));
  }
  // The console saves its history here once it exists.
  close_qr_window();
  close_wallet();
  disconnect(gui_object.timer(), nullptr, this, nullptr);
  // The application is told last, once the wallet is closed and the timer no longer reaches this
  // window.
  gui_object.close_window(this);
}

void VantorelWindow::close_wallet() {
  logger().info("close_wallet " + wallet_->storage_path());
  // Destroying the task thread drops what is still queued and never waits
  // longer than its bounded stop.
  delete thread_;
  // fetch_alias and clean_up test this pointer, so it must not keep pointing at the deleted
  // thread.
  thread_ = nullptr;
  wallet_->hook_close_wallet();
}

}  // namespace vantorel::qt
