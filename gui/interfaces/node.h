// The front ends' view of the process: the daemon's wallets, the network's
// state and settings, fiat rates and the configuration.  Reads give
// snapshots; calls that wait on the network or a device raise
// std::logic_error on the GUI thread and on the event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
// Complete: the plain values below hold JSON by value.
#include <nlohmann/json.hpp>
#include "gui/interfaces/events.h"
#include "gui/interfaces/handler.h"
#include "gui/interfaces/wallet.h"

class QStatusBar;

namespace vantorel {
class Daemon;
class Plugins;
class SimpleConfig;
namespace qt {
class VantorelGui;
class VantorelWindow;
}  // namespace qt
namespace interfaces {

struct NetworkStatus {
  bool has_network = false;
  bool connected = false;
  std::int64_t local_height = 0;
  std::int64_t server_height = 0;
  // Number of header chains the network knows (more than one: a fork).
  std::size_t num_chains = 0;
  bool proxy_enabled = false;
  bool auto_connect = false;
  // The main server as "host:port:protocol", empty when none.
  std::string server;
};

// The network settings the front ends read and change together.
struct NetworkParameters {
  // The chosen main server as "host:port:protocol", empty for none.
  std::string server;
  // The proxy map ({"mode", "host", "port", "user", "password"}), none
  // without a proxy.
  std::optional<json> proxy;
  bool auto_connect = true;
  bool oneserver = false;
  friend bool operator==(const NetworkParameters&, const NetworkParameters&) = default;
};

class Node {
 public:
  virtual ~Node() = default;

  virtual SimpleConfig& config() = 0;
  virtual Plugins* plugins() = 0;

  // ---- wallets of the daemon
  // The loaded wallet, or none for a missing, encrypted, outdated or
  // unfinished file (the daemon's rules); raises what loading raises.
  virtual std::unique_ptr<Wallet> load_wallet(const std::string& path,
                                              const std::optional<std::string>& password) = 0;
  virtual std::unique_ptr<Wallet> get_wallet(const std::string& path) = 0;
  virtual std::vector<std::string> wallet_keys() = 0;
  // Stops and forgets the wallet; whether one was open.
  virtual bool stop_wallet(const std::string& path) = 0;

  // ---- network
  virtual NetworkStatus network_status() = 0;
  // The network's settings (offline: the configuration's).
  virtual NetworkParameters get_network_parameters() = 0;
  // Blocking: returns once the network has applied the settings (saved
  // them, switched or restarted).  A server text that does not parse
  // raises ValueError; std::logic_error offline.  A proxy map the network
  // does not accept changes nothing.
  virtual void set_network_parameters(const NetworkParameters& parameters) = 0;
  virtual bool has_gossip() = 0;
  virtual bool has_local_watchtower() = 0;
  // The gossip worker's sync estimate in percent; none when unknown or
  // without a gossip worker.
  virtual std::optional<int> gossip_sync_percent() = 0;
  virtual std::string banner() = 0;
  // Whether the network runs on a test chain (testnet, regtest, simnet).
  virtual bool is_testnet() = 0;

  // ---- fiat
  virtual bool fx_enabled() = 0;
  // The spot rate, NaN without one.
  virtual double fx_spot_rate() = 0;
  virtual std::string fx_currency() = 0;
  // A fiat amount as text in the currency's precision, without thousands
  // separators and without the currency ("1.23"); empty for NaN.
  virtual std::string fx_amount_text(double amount) = 0;
  // The fiat text of a balance for the status bar, empty without fiat.
  virtual std::string fx_status_text(std::int64_t balance_sat) = 0;
  // The fiat job's text of a coin amount ("" without rates).
  virtual std::string fx_format_amount_and_units(std::int64_t amount_sat) = 0;
  virtual bool fx_history_used_spot() = 0;

  // ---- events
  virtual std::unique_ptr<Handler> handle_events(std::vector<std::string> events, EventCallback callback) = 0;

  // ---- hooks without a wallet
  virtual void hook_init_qt(qt::VantorelGui& gui) = 0;
  virtual void hook_on_close_window(qt::VantorelWindow& window) = 0;
  virtual void hook_create_status_bar(QStatusBar& bar) = 0;

  // ---- threads
  // The thread of the front end (set once, by the GUI object).
  virtual void set_gui_thread(std::thread::id id) = 0;
  // Raises std::logic_error naming `what` on the GUI and loop threads.
  virtual void assert_may_block(const char* what) = 0;
};

// The node of a running daemon (implemented over the daemon; the front
// ends never include the daemon's header).
std::unique_ptr<Node> make_node(Daemon& daemon, Plugins* plugins);

}  // namespace interfaces
}  // namespace vantorel
