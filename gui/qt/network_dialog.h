// The network settings view: connection status, the main server and
// whether it is chosen automatically, the header height and chain splits,
// the tree of connected and known servers, and the proxy settings with a
// one-click Tor proxy when a Tor SOCKS port answers on this machine.  The
// view serves the "Network" window and the install wizard's server page.
//
// Threads: settings are applied on a worker of the view (the network stops
// and restarts its connections meanwhile); the view follows the network
// through the bus's "network_updated", which reaches it as a queued signal.
// The Tor probe runs on a thread of its own, stopped when the view goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QString>
#include <QTreeWidget>

#include "core/threads.h"
#include "gui/interfaces/network_view.h"
#include "gui/interfaces/node.h"
#include "gui/qt/task_thread.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QTabWidget;
class QVBoxLayout;
class QWidget;

namespace vantorel {
class SimpleConfig;
namespace interfaces {
class Handler;
}
namespace qt {

class QNetworkUpdatedSignalObject;
class PasswordLineEdit;

// "Connected to {0} nodes." / "Connected to {0} node." / "Not connected".
QString network_status_text(std::size_t connections);
// The chain-split text: empty with at most one chain, else the fork point
// of the followed chain, the branch it is on and its size.
QString chain_split_text(const interfaces::NetworkView& view);

// ---------------------------------------------------------------------------
// Tor detection

// Probes loopback ports for a Tor SOCKS port (a "GET" answered with "Tor is
// not an HTTP Proxy") and reports the first one found, or none, after each
// round; rounds repeat after the interval.  Its signal is emitted on the
// thread that owns the detector (the probing thread hands each result over).
class TorDetector : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::vector<std::uint16_t> ports{9050, 9150};
    std::chrono::milliseconds interval{10000};
    // Connecting and reading, each.
    std::chrono::milliseconds probe_timeout{100};
  };

  explicit TorDetector(QObject* parent = nullptr);
  TorDetector(Options options, QObject* parent);
  // Stops the thread (see stop()).
  ~TorDetector() override;

  void start();
  // Wakes the thread from its sleep and joins it; returns within about one
  // probe time-out.  Idempotent.
  void stop();
  bool isRunning() const;
  const Options& options() const { return options_; }

  // Whether a Tor SOCKS port answers at 127.0.0.1:port; every socket error
  // and a time-out count as no.
  static bool is_tor_port(std::uint16_t port, std::chrono::milliseconds timeout);
  // The first port of the list that is a Tor port, or none.
  static std::optional<std::uint16_t> detect(const std::vector<std::uint16_t>& ports,
                                             std::chrono::milliseconds timeout);

 Q_SIGNALS:
  // The address found (host "127.0.0.1"), or an empty host and port 0 for
  // none.
  void found_proxy(QString host, int port);

 private:
  void run(std::stop_token stop);

  Options options_;
  HandOver handover_;  // each round's result, to the owning thread
  std::mutex mutex_;
  std::condition_variable_any wake_;
  Thread thread_;
};

// ---------------------------------------------------------------------------
// Server tree

class NodesListWidget : public QTreeWidget {
  Q_OBJECT

 public:
  static constexpr int SERVER_ADDR_ROLE = Qt::UserRole + 100;
  static constexpr int CHAIN_ID_ROLE = Qt::UserRole + 101;
  static constexpr int ITEMTYPE_ROLE = Qt::UserRole + 102;
  enum ItemType { CHAIN = 0, CONNECTED_SERVER = 1, DISCONNECTED_SERVER = 2, TOPLEVEL = 3 };

  struct Actions {
    // A connected server's "Use as server": follow it ("host:port:protocol").
    std::function<void(const std::string& server)> follow_server;
    // Another known server's "Use as server": its "host:port".
    std::function<void(const QString& net_addr)> use_known_server;
    // A chain's "Follow this branch".
    std::function<void(const std::string& chain_id)> follow_branch;
  };

  explicit NodesListWidget(Actions actions, QWidget* parent = nullptr);

  using QTreeWidget::update;
  // Rebuilds the tree from the view; hosts ending ".onion" are listed among
  // the other known servers only with use_tor.
  void update(const interfaces::NetworkView& view, bool use_tor);

  // The context menu of an item, or none (top-level items); the caller
  // owns it.
  QMenu* build_menu(QTreeWidgetItem* item);
  void create_menu(const QPoint& position);

  QTreeWidgetItem* connected_item() const { return connected_; }
  QTreeWidgetItem* other_item() const { return other_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The item's menu at a point of the viewport.
  void show_menu(QTreeWidgetItem* item, const QPoint& position);
  Actions actions_;
  QTreeWidgetItem* connected_ = nullptr;
  QTreeWidgetItem* other_ = nullptr;
};

// ---------------------------------------------------------------------------
// The view

class NetworkChoiceLayout : public QObject {
  Q_OBJECT

 public:
  // `parent` owns the view (the window or the wizard page).  The Tor
  // detector starts at once with `tor_options`.
  NetworkChoiceLayout(interfaces::Node& node, SimpleConfig& config, bool wizard = false, QObject* parent = nullptr,
                      TorDetector::Options tor_options = {});
  // Stops the Tor detector; a setting being applied finishes on its own.
  ~NetworkChoiceLayout() override;

  // The tab widget in a vertical box.
  QVBoxLayout* layout() const { return layout_; }
  void update();
  void fill_in_proxy_settings();
  void set_server();
  void set_proxy();
  void follow_branch(const std::string& chain_id);
  void follow_server(const std::string& server);
  void suggest_proxy(const std::optional<std::pair<std::string, int>>& found);
  void use_tor_proxy(bool on);
  void proxy_settings_changed();
  void check_disable_proxy(bool on);
  void enable_set_server();
  // Nothing: every change has been applied already.
  void accept() {}

  // Settings handed to the worker and not yet applied.
  int pending() const { return pending_; }
  const interfaces::NetworkView& view() const { return view_; }
  const std::optional<std::pair<std::string, int>>& tor_proxy() const { return tor_proxy_; }
  TorDetector* tor_detector() const { return td_; }

  // ---- widgets (tests, the wizard)
  QTabWidget* tabs() const { return tabs_; }
  QLabel* status_label() const { return status_label_; }
  QCheckBox* autoconnect_cb() const { return autoconnect_cb_; }
  QLineEdit* server_e() const { return server_e_; }
  // Why the typed server was not taken (empty when it was).
  QLabel* server_error_label() const { return server_error_; }
  QLabel* height_label() const { return height_label_; }
  QLabel* split_label() const { return split_label_; }
  NodesListWidget* nodes_list_widget() const { return nodes_list_widget_; }
  QCheckBox* tor_cb() const { return tor_cb_; }
  QCheckBox* proxy_cb() const { return proxy_cb_; }
  QComboBox* proxy_mode() const { return proxy_mode_; }
  QLineEdit* proxy_host() const { return proxy_host_; }
  QLineEdit* proxy_port() const { return proxy_port_; }
  QLineEdit* proxy_user() const { return proxy_user_; }
  PasswordLineEdit* proxy_password() const { return proxy_password_; }

 Q_SIGNALS:
  // A change handed to the worker has been applied (or failed) and the
  // view updated.
  void applied();

 private:
  using Change = std::function<void(interfaces::NetworkParameters&)>;
  // Applies a change to the network's current parameters on the worker,
  // then updates.
  void apply(const char* what, Change change);
  void run_on_worker(const char* what, std::function<void()> task);
  interfaces::NetworkView read_view();
  QWidget* build_overview_tab();
  QWidget* build_proxy_tab();

  interfaces::Node& node_;
  SimpleConfig& config_;
  bool wizard_;
  interfaces::NetworkView view_;
  std::optional<std::pair<std::string, int>> tor_proxy_;
  // Set while the program itself fills in the proxy fields.
  bool filling_ = false;
  // The user turned automatic selection off and no server of theirs has
  // been taken yet: the box and the field keep what the user did.
  bool manual_ = false;
  int pending_ = 0;

  QVBoxLayout* layout_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QLabel* status_label_ = nullptr;
  QCheckBox* autoconnect_cb_ = nullptr;
  QLineEdit* server_e_ = nullptr;
  QLabel* server_error_ = nullptr;
  QLabel* height_label_ = nullptr;
  QLabel* split_label_ = nullptr;
  NodesListWidget* nodes_list_widget_ = nullptr;
  QCheckBox* tor_cb_ = nullptr;
  QCheckBox* proxy_cb_ = nullptr;
  QComboBox* proxy_mode_ = nullptr;
  QLineEdit* proxy_host_ = nullptr;
  QLineEdit* proxy_port_ = nullptr;
  QLineEdit* proxy_user_ = nullptr;
  PasswordLineEdit* proxy_password_ = nullptr;
  TaskThread* worker_ = nullptr;
  TorDetector* td_ = nullptr;
};

// ---------------------------------------------------------------------------
// The window

class NetworkDialog : public QDialog {
  Q_OBJECT

 public:
  NetworkDialog(interfaces::Node& node, SimpleConfig& config, QNetworkUpdatedSignalObject* network_updated_signal_obj,
                QWidget* parent = nullptr, TorDetector::Options tor_options = {});
  ~NetworkDialog() override;

  NetworkChoiceLayout* nlayout() const { return nlayout_; }
  // Refreshes the view (also what the network signal runs, coalesced).
  void on_update();

 private:
  NetworkChoiceLayout* nlayout_ = nullptr;
  HandOver handover_;  // the bus's events, to the GUI thread
  std::unique_ptr<interfaces::Handler> handler_;
  bool update_queued_ = false;
};

}  // namespace qt
}  // namespace vantorel
