// The Qt desktop front end, registered as the "qt" GUI: the application
// object, the tray, the shared timer and the path from "open this wallet"
// to a wallet window.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QVariant>

#include "app/gui_contract.h"
#include "core/logging.h"

class QMenu;
class QSocketNotifier;
class QTimer;

namespace vantorel {
class SimpleConfig;
namespace interfaces {
class Node;
class Wallet;
}  // namespace interfaces
namespace qt {

class VantorelWindow;

// Makes the Qt front end available as the "qt" GUI (vantorel-ltc-qt only).
void register_qt_gui();

// Throws VantorelError "Error: cannot open a display ..." when the Qt
// platform that the environment (QT_QPA_PLATFORM, DISPLAY, WAYLAND_DISPLAY)
// or a "-platform" argument selects has no display to open.  Platforms that
// need none (offscreen, minimal, ...) always pass.
void check_display_available(const std::vector<std::string>& args = {});

// "wallet_" and the smallest number from 1 up that names no file in `folder`.
std::string get_new_wallet_name(const std::string& folder);
// Whether the language (a code of the languages table, "ar_SA") is written
// right to left: Arabic and Persian.
bool is_right_to_left_language(const std::string& code);

// The application with the one extra signal the daemon's "gui" request
// goes through.  The uri is a text QVariant, or a null one for none.
class QVantorelApplication : public QApplication {
  Q_OBJECT
 public:
  QVantorelApplication(int& argc, char** argv);

 Q_SIGNALS:
  void new_window_signal(QString path, QVariant uri);
};

// Re-emits the bus's "network_updated" once for the whole application, so
// that one network window follows whichever wallet window heard it.
class QNetworkUpdatedSignalObject : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void network_updated_signal(QString event, QVariant args);
};

// Hands a file-open event (a "litecoin:" link opened from the desktop) to
// the first open window; lets it through when no window is open.
class OpenFileEventFilter : public QObject {
  Q_OBJECT
 public:
  explicit OpenFileEventFilter(const std::vector<VantorelWindow*>& windows, QObject* parent = nullptr);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const std::vector<VantorelWindow*>& windows_;
};

// One per process, built by the daemon on the main thread.
class VantorelGui : public QObject, public ::vantorel::VantorelGui, public Logger {
  Q_OBJECT
 public:
  // Builds the application from the process arguments unless one exists
  // already (the test program's).  Throws when no display opens.
  VantorelGui(SimpleConfig& config, std::unique_ptr<interfaces::Node> node,
              std::vector<std::string> args = {});
  ~VantorelGui() override;

  // ---- the daemon's contract
  void main() override;
  void stop() override;
  bool has_new_window() const override { return true; }
  // Any thread; only emits new_window_signal.  Ignored once main() returned.
  void new_window(const std::string& path, const std::optional<std::string>& uri) override;

  // ---- windows
  // On the GUI thread; the window, or none.
  VantorelWindow* start_new_window(const std::string& path, const std::optional<std::string>& uri,
                                   bool app_is_starting = false);
  void close_window(VantorelWindow* window);
  const std::vector<VantorelWindow*>& windows() const { return windows_; }
  void show_network_dialog();
  // The network window once shown (a NetworkDialog), else null.
  QDialog* network_dialog() const { return network_dialog_; }
  void show_lightning_dialog();
  void show_watchtower_dialog();
  void build_tray_menu();
  // Closes every window, then quits the application.
  void close();
  void toggle_tray_icon();
  void on_tray_activated(QSystemTrayIcon::ActivationReason reason);

  // ---- the quit rule (the application's lastWindowClosed)
  void on_last_window_closed();
  // The clean-up of aboutToQuit: timer stopped, clipboard cleared, tray hidden.
  void on_about_to_quit();
  int wizards_in_progress() const;

  // ---- what windows use
  SimpleConfig& config() const { return config_; }
  interfaces::Node& node() const { return *node_; }
  QApplication* app() const { return app_; }
  QTimer* timer() const { return timer_; }
  // A quit (the menu, the tray or a signal) is under way.
  bool quit_requested() const { return quit_requested_.load(); }
  QSystemTrayIcon* tray() const { return tray_; }
  // The tray is there and the desktop shows it (not under a bare X server).
  bool tray_visible() const;
  QNetworkUpdatedSignalObject* network_updated_signal_obj() const { return network_updated_signal_obj_; }
  std::thread::id gui_thread() const { return gui_thread_; }
  bool testnet_warning_shown = false;
  QPointer<QWidget> update_check_window;

  // ---- signals of the process (SIGINT, SIGTERM, SIGHUP): quit through
  // the application, so that main() returns and the daemon stops in order.
  void install_quit_signals();
  void restore_quit_signals();

  // Replaces what quitting the application does (tests).
  void set_quit_function(std::function<void()> quit) { quit_ = std::move(quit); }
  // Replaces the window-less error box (tests): (title, text).
  void set_message_box_function(std::function<void(const QString&, const QString&)> box) {
    message_box_ = std::move(box);
  }
  void quit_application();

 private:
  void apply_color_theme();
  void show_window_less_error(const QString& title, const QString& text);
  VantorelWindow* start_new_window_counted(const std::string& path, const std::optional<std::string>& uri,
                                           bool app_is_starting);
  VantorelWindow* create_window_for_wallet(std::unique_ptr<interfaces::Wallet> wallet);
  void on_quit_signal();
  // close(), once no box or dialog with a loop of its own is open (those
  // are ended first).
  void close_when_no_box_is_open();

  SimpleConfig& config_;
  std::unique_ptr<interfaces::Node> node_;
  std::thread::id gui_thread_;
  std::vector<VantorelWindow*> windows_;
  std::vector<std::string> args_;
  // Kept alive for QApplication, which holds on to argc and argv.
  std::vector<std::string> app_args_storage_;
  std::vector<char*> app_argv_;
  int app_argc_ = 0;
  std::unique_ptr<QVantorelApplication> owned_app_;
  QApplication* app_ = nullptr;
  OpenFileEventFilter* efilter_ = nullptr;
  QTimer* timer_ = nullptr;
  QNetworkUpdatedSignalObject* network_updated_signal_obj_ = nullptr;
  QPointer<QDialog> network_dialog_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  bool dark_icon_ = false;
  mutable std::mutex wizard_lock_;
  int wizards_in_progress_ = 0;
  std::atomic<bool> main_returned_{false};
  std::atomic<bool> quit_requested_{false};
  std::function<void()> quit_;
  std::function<void(const QString&, const QString&)> message_box_;
  QSocketNotifier* signal_notifier_ = nullptr;
  bool signals_installed_ = false;
};

}  // namespace qt
}  // namespace vantorel
