#include "gui/qt/qt_gui.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QClipboard>
#include <QEvent>
#include <QFileOpenEvent>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include "core/exceptions.h"
#include "core/i18n.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/installwizard.h"
#include "gui/qt/main_window.h"
#include "gui/qt/network_dialog.h"
#include "gui/qt/util.h"

namespace vantorel::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Whether an X server answers at DISPLAY, asked through libxcb loaded for
// the question only (the xcb platform plugin aborts the process otherwise).
bool x_display_opens(std::string* why) {
  if (env("DISPLAY").empty()) {
    *why = "DISPLAY is not set";
    return false;
  }
  void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    *why = "libxcb.so.1 cannot be loaded";
    return false;
  }
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect_fn = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
  auto has_error_fn = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
  auto disconnect_fn = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
  bool ok = false;
  if (connect_fn && has_error_fn && disconnect_fn) {
    void* c = connect_fn(nullptr, nullptr);
    ok = c && has_error_fn(c) == 0;
    if (c) disconnect_fn(c);
    if (!ok) *why = "no X server answers at DISPLAY=" + env("DISPLAY");
  } else {
    *why = "libxcb.so.1 lacks xcb_connect";
  }
  ::dlclose(lib);
  return ok;
}

bool wayland_display_opens(std::string* why) {
  std::string name = env("WAYLAND_DISPLAY");
  if (name.empty()) {
    *why = "WAYLAND_DISPLAY is not set";
    return false;
  }
  std::string path = name;
  if (name.front() != '/') {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) {
      *why = "XDG_RUNTIME_DIR is not set";
      return false;
    }
    path = runtime + "/" + name;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    *why = "no Wayland socket at " + path;
    return false;
  }
  return true;
}

// Platforms that draw without a display server.
bool needs_no_display(const std::string& platform) {
  return platform == "offscreen" || platform == "minimal" || platform == "minimalegl" || platform == "vnc" ||
         platform == "eglfs" || platform == "linuxfb" || platform == "vkkhrdisplay";
}

// The quit request of a signal: one byte on a pipe the GUI thread watches.
int g_signal_pipe[2] = {-1, -1};
constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

extern "C" void on_quit_signal_handler(int) {
  const int saved = errno;
  if (g_signal_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signal_pipe[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

std::string get_new_wallet_name(const std::string& folder) {
  for (int i = 1;; ++i) {
    const std::string name = "wallet_" + std::to_string(i);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(folder) / name, ec)) return name;
  }
}

void check_display_available(const std::vector<std::string>& args) {
  std::string platforms = env("QT_QPA_PLATFORM");
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-platform" || args[i] == "--platform") platforms = args[i + 1];
  }
  std::vector<std::string> candidates;
  if (platforms.empty()) {
    // Qt's own choice on Linux: Wayland in a Wayland session, else X.
    if (!env("WAYLAND_DISPLAY").empty() && env("XDG_SESSION_TYPE") == "wayland") candidates.push_back("wayland");
    candidates.push_back("xcb");
  } else {
    std::stringstream in(platforms);
    std::string item;
    while (std::getline(in, item, ';')) {
      item = item.substr(0, item.find(':'));  // "offscreen:size=..." arguments
      if (!item.empty()) candidates.push_back(item);
    }
  }
  std::string reasons;
  for (const std::string& platform : candidates) {
    if (needs_no_display(platform)) return;
    std::string why;
    if (platform == "xcb") {
      if (x_display_opens(&why)) return;
    } else if (platform.rfind("wayland", 0) == 0) {
      if (wayland_display_opens(&why)) return;
    } else {
      return;  // a platform we cannot check: leave it to Qt
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += platform + ": " + why;
  }
  throw VantorelError("Error: cannot open a display for the Qt front end (" + reasons +
                      "); run it on a desktop, or set DISPLAY or WAYLAND_DISPLAY");
}

QVantorelApplication::QVantorelApplication(int& argc, char** argv) : QApplication(argc, argv) {}

OpenFileEventFilter::OpenFileEventFilter(const std::vector<VantorelWindow*>& windows, QObject* parent)
    : QObject(parent), windows_(windows) {}

bool OpenFileEventFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FileOpen && !windows_.empty()) {
    auto* open = static_cast<QFileOpenEvent*>(event);
    VantorelWindow* window = windows_.front();
    guarded_call(window, [&] { window->pay_to_URI(QString::fromUtf8(open->url().toEncoded())); });
    return true;
  }
  return QObject::eventFilter(watched, event);
}

bool is_right_to_left_language(const std::string& code) {
  const std::string lang = code.substr(0, code.find('_'));
  return lang == "ar" || lang == "fa";
}

// Qt's own texts (standard buttons, file dialogs, context menus) in the
// chosen language, from Qt's catalogs; right-to-left for the languages
// written that way.
static void install_qt_translations(QApplication& app, QObject* owner, const std::string& language) {
  const QString code = QString::fromStdString(language);
  if (!code.startsWith("en")) {
    // Owned by the front end: it leaves the application with it.
    auto* translator = new QTranslator(owner);
    if (translator->load(QLocale(code), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(translator);
    } else {
      delete translator;
    }
  }
  if (is_right_to_left_language(language)) app.setLayoutDirection(Qt::RightToLeft);
}

// ---------------------------------------------------------------------------

VantorelGui::VantorelGui(SimpleConfig& config, std::unique_ptr<interfaces::Node> node, std::vector<std::string> args)
    : Logger("gui.qt.VantorelGui"), config_(config), node_(std::move(node)), args_(std::move(args)) {
  const auto started = std::chrono::steady_clock::now();
  // 1. the language of the messages
  std::string language = config_.get_string("language", "");
  if (language.empty()) {
    const std::string system = get_default_language();
    bool known = false;
    for (const auto& [code, name] : languages()) known = known || (!code.empty() && code == system);
    language = known ? system : "en_UK";
  }
  set_language(language);
  // 2.
  logger().info(std::string("Qt GUI starting up... Qt=") + qVersion());
  // 3. (threads for X are always on in Qt 6)
  if (QCoreApplication::instance() == nullptr) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // 4.
  gui_thread_ = std::this_thread::get_id();
  node_->set_gui_thread(gui_thread_);
  efilter_ = new OpenFileEventFilter(windows_, this);
  if (QCoreApplication::instance() == nullptr) {
    // Qt aborts the process when it cannot open the display; ask first, so
    // that the daemon stops in order instead.
    check_display_available(args_);
    app_args_storage_ = args_.empty() ? std::vector<std::string>{"vantorel-ltc-qt"} : args_;
    for (std::string& a : app_args_storage_) app_argv_.push_back(a.data());
    app_argv_.push_back(nullptr);
    app_argc_ = static_cast<int>(app_args_storage_.size());
    owned_app_ = std::make_unique<QVantorelApplication>(app_argc_, app_argv_.data());
    app_ = owned_app_.get();
  } else {
    app_ = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app_) throw std::logic_error("the Qt front end needs a QApplication");
  }
  QGuiApplication::setDesktopFileName("vantorel-ltc.desktop");
  install_qt_translations(*app_, this, language);
  app_->installEventFilter(efilter_);
  app_->setWindowIcon(read_QIcon("vantorel-ltc.png"));
  // 5.
  timer_ = new QTimer(this);
  timer_->setSingleShot(false);
  timer_->setInterval(500);
  network_updated_signal_obj_ = new QNetworkUpdatedSignalObject;
  network_updated_signal_obj_->setParent(this);
  // 6.
  dark_icon_ = config_.get_bool("dark_icon", false);
  tray_ = new QSystemTrayIcon(read_QIcon(dark_icon_ ? "vantorel_dark_icon.png" : "vantorel_light_icon.png"), this);
  tray_->setToolTip("Vantorel-LTC");
  connect(tray_, &QSystemTrayIcon::activated, this,
          safe_slot<QSystemTrayIcon::ActivationReason>(this, [this](QSystemTrayIcon::ActivationReason reason) { on_tray_activated(reason); }));
  tray_menu_ = new QMenu;
  build_tray_menu();
  tray_->setContextMenu(tray_menu_);
  tray_->show();
  // 7.
  if (auto* vapp = qobject_cast<QVantorelApplication*>(app_)) {
    connect(
        vapp, &QVantorelApplication::new_window_signal, this,
        safe_slot<const QString&, const QVariant&>(this,
                [this](const QString& path, const QVariant& uri) {
                  std::optional<std::string> u;
                  if (!uri.isNull()) u = uri.toString().toStdString();
                  start_new_window(path.toStdString(), u);
                }),
        Qt::QueuedConnection);
  }
  // 8.
  apply_color_theme();
  // 9.
  node_->hook_init_qt(*this);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger().debug("VantorelGui.__init__ " + std::to_string(ms) + " ms");
}

VantorelGui::~VantorelGui() {
  restore_quit_signals();
  // Windows never closed (the application ended under them) go before the
  // application; each leaves the bus in its destructor.
  std::vector<VantorelWindow*> remaining;
  remaining.swap(windows_);
  for (VantorelWindow* w : remaining) delete w;
  if (app_) app_->removeEventFilter(efilter_);
  delete tray_;
  tray_ = nullptr;
  delete tray_menu_;
  tray_menu_ = nullptr;
  delete timer_;
  timer_ = nullptr;
  delete efilter_;
  efilter_ = nullptr;
  // The network window listens to the signal object and to the node.
  delete network_dialog_.data();
  delete network_updated_signal_obj_;
  network_updated_signal_obj_ = nullptr;
  // Windows closed but not yet deleted go now, while the node they came
  // from still exists.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  owned_app_.reset();
}

void VantorelGui::apply_color_theme() {
  bool use_dark_theme = config_.get_string("qt_gui_color_theme", "default") == "dark";
  if (use_dark_theme) {
    try {
      const std::string path = resource_path({"data", "gui", "dark.qss"});
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + path);
      std::stringstream buffer;
      buffer << in.rdbuf();
      if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path);
      app_->setStyleSheet(q(buffer.str()));
    } catch (const std::exception& e) {
      logger().warning(std::string("Error setting dark theme: ") + describe_exception(std::current_exception()));
      use_dark_theme = false;
    }
  }
  QString sheet = app_->styleSheet();
  if (use_dark_theme) {
    sheet += R"(
/* The pay-to field's text was clipped. */
QAbstractScrollArea { padding: 0px; }
/* Label editing in lists was clipped. */
QAbstractItemView QLineEdit { padding: 0px; show-decoration-selected: 1; }
QComboBox::item:checked { font-weight: bold; max-height: 30px; }
)";
  }
#ifdef __APPLE__
  else {
    sheet += R"(
StatusBarButton { background-color: transparent; border: 1px solid transparent; border-radius: 4px; margin: 0px; padding: 2px; }
StatusBarButton:checked { background-color: transparent; border: 1px solid #1464A0; }
StatusBarButton:checked:disabled { border: 1px solid #14506E; }
StatusBarButton:pressed { margin: 1px; background-color: transparent; border: 1px solid #1464A0; }
StatusBarButton:disabled { border: none; }
StatusBarButton:hover { border: 1px solid #148CD2; }
)";
  }
#endif
  app_->setStyleSheet(sheet);
  QWidget probe;
  ColorScheme::update_from_widget(probe, use_dark_theme);
}

// ---------------------------------------------------------------------------
// Tray

void VantorelGui::build_tray_menu() {
  tray_menu_->clear();
  tray_menu_->addAction(qtr("Network"), this, safe_slot<>(this, [this] { show_network_dialog(); }));
  if (node_->has_gossip()) {
    tray_menu_->addAction(qtr("Lightning Network"), this, safe_slot<>(this, [this] { show_lightning_dialog(); }));
  }
  if (node_->has_local_watchtower()) {
    tray_menu_->addAction(qtr("Local Watchtower"), this, safe_slot<>(this, [this] { show_watchtower_dialog(); }));
  }
  for (VantorelWindow* window : windows_) {
    QMenu* submenu = tray_menu_->addMenu(q(window->wallet().basename()));
    QPointer<VantorelWindow> w(window);
    submenu->addAction(qtr("Show/Hide"), this, safe_slot<>(this, [w] {
                         if (w) w->show_or_hide();
                       }));
    submenu->addAction(qtr("Close"), this, safe_slot<>(this, [w] {
                         if (w) w->close();
                       }));
  }
  tray_menu_->addAction(qtr("Dark/Light"), this, safe_slot<>(this, [this] { toggle_tray_icon(); }));
  tray_menu_->addSeparator();
  tray_menu_->addAction(qtr("Exit Vantorel-LTC"), this, safe_slot<>(this, [this] { close(); }));
}

void VantorelGui::toggle_tray_icon() {
  dark_icon_ = !dark_icon_;
  config_.set_key("dark_icon", dark_icon_, true);
  tray_->setIcon(read_QIcon(dark_icon_ ? "vantorel_dark_icon.png" : "vantorel_light_icon.png"));
}

void VantorelGui::on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick) return;
  bool all_hidden = true;
  for (VantorelWindow* w : windows_) all_hidden = all_hidden && w->is_hidden();
  const std::vector<VantorelWindow*> windows = windows_;
  for (VantorelWindow* w : windows) {
    if (all_hidden)
      w->bring_to_top();
    else
      w->hide();
  }
}

bool VantorelGui::tray_visible() const {
  return tray_ && tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void VantorelGui::close() {
  const std::vector<VantorelWindow*> windows = windows_;
  for (VantorelWindow* w : windows) w->close();
  if (network_dialog_) network_dialog_->close();
  // The Lightning and watchtower windows close here once they exist.
  quit_application();
}

void VantorelGui::show_network_dialog() {
  if (auto* dialog = qobject_cast<NetworkDialog*>(network_dialog_.data())) {
    dialog->on_update();
    dialog->show();
    dialog->raise();
    return;
  }
  // The window needs a network: offline there is nothing to show.
  if (!node_->network_status().has_network) {
    logger().info("no network: the network window is not shown");
    return;
  }
  auto* dialog = new NetworkDialog(*node_, config_, network_updated_signal_obj_);
  network_dialog_ = dialog;
  dialog->show();
}

void VantorelGui::show_lightning_dialog() {
  if (!node_->has_gossip()) return;
  logger().info("the Lightning window is not part of this build yet");
}

void VantorelGui::show_watchtower_dialog() { logger().info("the watchtower window is not part of this build yet"); }

// ---------------------------------------------------------------------------
// Windows

void VantorelGui::new_window(const std::string& path, const std::optional<std::string>& uri) {
  if (main_returned_.load()) {
    logger().info("new_window ignored: the GUI has ended");
    return;
  }
  const QVariant u = uri ? QVariant(q(*uri)) : QVariant();
  if (auto* vapp = qobject_cast<QVantorelApplication*>(app_)) {
    Q_EMIT vapp->new_window_signal(q(path), u);
  } else {
    // An application that is not ours (tests): the same queued hand-over.
    const QString p = q(path);
    QMetaObject::invokeMethod(
        this, [this, p, uri] { guarded_call(this, [&] { start_new_window(p.toStdString(), uri); }); },
        Qt::QueuedConnection);
  }
}

void VantorelGui::show_window_less_error(const QString& title, const QString& text) {
  if (message_box_) {
    message_box_(title, text);
    return;
  }
  custom_message_box(QMessageBox::Warning, nullptr, title, text);
}

int VantorelGui::wizards_in_progress() const {
  std::lock_guard guard(wizard_lock_);
  return wizards_in_progress_;
}

VantorelWindow* VantorelGui::start_new_window(const std::string& path, const std::optional<std::string>& uri,
                                              bool app_is_starting) {
  {
    std::lock_guard guard(wizard_lock_);
    ++wizards_in_progress_;
  }
  struct Decrement {
    VantorelGui* gui;
    ~Decrement() {
      std::lock_guard guard(gui->wizard_lock_);
      --gui->wizards_in_progress_;
    }
  } decrement{this};
  return start_new_window_counted(path, uri, app_is_starting);
}

VantorelWindow* VantorelGui::start_new_window_counted(const std::string& path, const std::optional<std::string>& uri,
                                                      bool app_is_starting) {
  std::unique_ptr<interfaces::Wallet> wallet;
  try {
    wallet = node_->load_wallet(path, std::nullopt);
  } catch (...) {
    const std::string repr = exception_text(std::current_exception());
    logger().exception("cannot load wallet");
    show_window_less_error(qtr("Error"), qtr("Cannot load wallet") + " (1):\n" + q(repr));
    if (!app_is_starting) return nullptr;
  }
  if (!wallet) {
    // A new file, an encrypted one or one that needs work goes through the
    // install wizard.
    try {
      wallet = start_wizard_to_select_or_create_wallet(*this, path);
    } catch (...) {
      // Wallet-file and coin-format errors, and any other: the wizard's
      // caller may be the start-up, where nothing else would show it.
      const std::string repr = exception_text(std::current_exception());
      logger().exception("cannot load wallet");
      show_window_less_error(qtr("Error"), qtr("Cannot load wallet") + " (2):\n" + q(repr));
      return nullptr;
    }
    if (!wallet) return nullptr;
  }
  VantorelWindow* window = nullptr;
  for (VantorelWindow* w : windows_) {
    if (w->wallet().storage_path() == wallet->storage_path()) {
      window = w;
      break;
    }
  }
  if (!window) {
    try {
      window = create_window_for_wallet(std::move(wallet));
    } catch (...) {
      const std::string repr = exception_text(std::current_exception());
      logger().exception("cannot create window for wallet");
      show_window_less_error(qtr("Error"), qtr("Cannot create window for wallet") + ":\n" + q(repr));
      if (app_is_starting) {
        // Once, not as starting: the user lands at a fresh file instead of
        // in no window at all.
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        start_new_window((folder / get_new_wallet_name(folder.string())).string(), std::nullopt, false);
      }
      return nullptr;
    }
  }
  if (uri) window->pay_to_URI(q(*uri));
  // A window started hidden in the tray (-m) stays there.
  if (app_is_starting && window->isHidden() && config_.get_bool("hide_gui", false) && tray_visible()) return window;
  window->bring_to_top();
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->activateWindow();
  return window;
}

VantorelWindow* VantorelGui::create_window_for_wallet(std::unique_ptr<interfaces::Wallet> wallet) {
  auto* window = new VantorelWindow(*this, std::move(wallet));
  window->setAttribute(Qt::WA_DeleteOnClose);
  windows_.push_back(window);
  build_tray_menu();
  window->show_warnings_on_creation();
  return window;
}

void VantorelGui::close_window(VantorelWindow* window) {
  auto it = std::find(windows_.begin(), windows_.end(), window);
  if (it != windows_.end()) windows_.erase(it);
  build_tray_menu();
  const std::string storage_path = window->wallet().storage_path();
  if (windows_.empty()) config_.save_last_wallet(storage_path);
  node_->hook_on_close_window(*window);
  node_->stop_wallet(storage_path);
}

// ---------------------------------------------------------------------------
// Running

void VantorelGui::quit_application() {
  quit_requested_.store(true);
  if (quit_) {
    quit_();
    return;
  }
  // Safe from any thread: the quit runs on the GUI thread.  exit() rather
  // than quit(): it also ends the loop of a box that is open, where quit()
  // would wait for the windows to agree.
  if (app_) QMetaObject::invokeMethod(app_, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void VantorelGui::on_last_window_closed() {
  if (config_.get_bool("daemon", false)) return;
  {
    std::lock_guard guard(wizard_lock_);
    if (wizards_in_progress_ > 0 || !windows_.empty()) return;
    if (config_.get_bool("persist_daemon", false)) return;
  }
  quit_application();
}

void VantorelGui::on_about_to_quit() {
  timer_->stop();
  // Whatever the program copied (an address, a key, a seed) does not stay
  // on the clipboard after it ends: it is cleared, not handed over.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear(QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->clear(QClipboard::Selection);
  }
  tray_->hide();
}

void VantorelGui::install_quit_signals() {
  if (signals_installed_) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger().warning("cannot watch the quit signals");
    return;
  }
  signal_notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
  connect(signal_notifier_, &QSocketNotifier::activated, this, safe_slot<>(this, [this] { on_quit_signal(); }));
  struct sigaction action {};
  action.sa_handler = on_quit_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) ::sigaction(kQuitSignals[i], &action, &g_previous[i]);
  signals_installed_ = true;
}

void VantorelGui::restore_quit_signals() {
  if (!signals_installed_) return;
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) ::sigaction(kQuitSignals[i], &g_previous[i], nullptr);
  delete signal_notifier_;
  signal_notifier_ = nullptr;
  ::close(g_signal_pipe[0]);
  ::close(g_signal_pipe[1]);
  g_signal_pipe[0] = g_signal_pipe[1] = -1;
  signals_installed_ = false;
}

void VantorelGui::on_quit_signal() {
  char buffer[16];
  while (::read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
  }
  logger().info("quit signal received");
  close_when_no_box_is_open();
}

void VantorelGui::close_when_no_box_is_open() {
  // A box or dialog asking something runs its own loop, with its caller
  // (often the window that owns the box) on the stack below it: closing
  // the windows from inside that loop would destroy them under it.  End
  // such loops first and close once they have returned.
  bool asked = false;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog != nullptr && dialog->isVisible() && dialog->windowModality() != Qt::NonModal) {
      dialog->reject();
      asked = true;
    }
  }
  if (asked) {
    QTimer::singleShot(0, this, [this] { close_when_no_box_is_open(); });
    return;
  }
  // Every window closes first, so that each runs its clean-up (geometry,
  // the wallet stopped in order) before the loop ends.
  close();
}

void VantorelGui::main() {
  struct MarkReturned {
    std::atomic<bool>& flag;
    ~MarkReturned() { flag.store(true); }
  } mark{main_returned_};
  // A signal that comes while the first window still asks something (a
  // box of its own event loop) must quit in order too: the handlers are in
  // place before any window opens.
  install_quit_signals();
  // 1. The first start asks how to connect.
  if (node_->network_status().has_network && config_.get("auto_connect").is_null()) {
    bool answered = false;
    try {
      answered = run_network_wizard(*this);
    } catch (...) {
      logger().exception("init_network");
    }
    if (!answered || quit_requested_.load()) {
      restore_quit_signals();
      return;
    }
  }
  // 2.
  timer_->start();
  // 3.
  VantorelWindow* window = start_new_window(config_.get_wallet_path(true),
                                            config_.get("url").is_string()
                                                ? std::optional<std::string>(config_.get_string("url"))
                                                : std::nullopt,
                                            true);
  if (!window || quit_requested_.load()) {
    timer_->stop();
    restore_quit_signals();
    return;
  }
  // 4. SIGINT (and SIGTERM, SIGHUP) quit the application: installed above.
  // 5.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  connect(app_, &QGuiApplication::lastWindowClosed, this, safe_slot<>(this, [this] { on_last_window_closed(); }));
  // 6.
  connect(app_, &QCoreApplication::aboutToQuit, this, safe_slot<>(this, [this] { on_about_to_quit(); }));
  // 7. (a quit asked for while the window was being opened ends here)
  if (!quit_requested_.load()) app_->exec();
  restore_quit_signals();
}

void VantorelGui::stop() {
  logger().info("closing GUI");
  quit_application();
}

void register_qt_gui() {
  register_gui("qt", [](SimpleConfig& config, Daemon& daemon, Plugins* plugins) -> std::unique_ptr<::vantorel::VantorelGui> {
    std::vector<std::string> args;
    {
      // The process's own arguments, for Qt's options (-platform, -style).
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::string arg;
      while (std::getline(in, arg, '\0')) args.push_back(arg);
    }
    return std::make_unique<VantorelGui>(config, interfaces::make_node(daemon, plugins), std::move(args));
  });
}

}  // namespace vantorel::qt
