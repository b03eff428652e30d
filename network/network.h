// The network manager: the one object that owns the wallet's connections to
// wallet servers.  It holds the settings every connection reads (the proxy,
// `auto_connect`, the chosen main server and the request time-outs), the
// table of open connections and the main one, the task group in which the
// connections run, the header-processing lock that serialises every change
// of the header chains, and the fee estimates gathered from the servers.
//
// Threads: the manager's state changes on the event-loop thread.  The
// connection table and the main connection are guarded by `interfaces_lock`
// so that other threads (fee estimates, front ends) may read them; settings
// read by several threads are atomics.  start() and stop() are blocking
// bridges and must not be called on the loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/logging.h"
#include "core/network_util.h"
#include "network/interface_base.h"

namespace vantorel {

using json = nlohmann::ordered_json;
class Blockchain;
class Daemon;
class EventLoop;
class EventLoopLock;
class TaskGroup;
class Interface;
class MySocksProxy;
class SimpleConfig;

// Connections the manager keeps open; half of it is the onion quota of the
// healthy-spread rule.
inline constexpr int NUM_TARGET_CONNECTED_SERVERS = 10;
// The proxy kinds a proxy setting may name.
const std::vector<std::string>& proxy_modes();

// The proxy map {"mode", "host", "port", "user", "password"} of a proxy
// text "mode:host:port:user:password": anything that is not text and "none"
// (any letter case) give no proxy; the mode defaults to "socks5", the host
// to "localhost", the port to "1080".
std::optional<json> deserialize_proxy(const json& text);
// The text form of a proxy map; no proxy gives "none".
std::string serialize_proxy(const std::optional<json>& proxy);

// The address bucket of a server, for keeping connections spread over
// networks: "onion" for an onion host; "" when the remote address is
// unknown, not an IP address, or loopback; the /16 network of an IPv4
// address ("1.2.0.0/16"); the /48 network of an IPv6 address
// ("2001:db8:1::/48").
std::string bucket_for_address(const std::string& host, const std::string& remote_ip);

// The healthy-spread rule on buckets: the main server and a server without
// a bucket always pass; an onion server fails when more than half of
// NUM_TARGET_CONNECTED_SERVERS onion servers are connected already; any
// other server fails when a connection in its bucket exists already.
// `other_buckets` holds the buckets of the other connected servers.
bool healthy_spread_allows(const std::string& bucket, bool is_main_server,
                           const std::vector<std::string>& other_buckets);

class Network : public Logger, public NetworkRetryManager<ServerAddr> {
 public:
  // Needs a running event loop (the process's): ValueError "event loop not
  // running".  A second live instance: ValueError "Network is a singleton!".
  // Loads the header chains and pre-sizes the main header file, reads the
  // chosen server (the setting `server`; a text that does not parse is
  // replaced by localhost:1:s), `auto_connect` and `oneserver`, and creates
  // the "certs" directory.  `daemon` may be null.
  explicit Network(SimpleConfig& config, Daemon* daemon = nullptr);
  // A started network must be stopped first: its connections refer to it.
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // The live instance, or null.
  static Network* get_instance();

  SimpleConfig& config() const { return *config_; }
  Daemon* daemon() const { return daemon_; }
  EventLoop& event_loop() const { return *loop_; }

  // ---- Lifecycle (blocking bridges; not on the loop thread).
  // Creates the task group and applies the proxy setting.
  void start();
  // Cancels everything in the task group, waiting at most 2 s.
  void stop();
  boost::asio::awaitable<void> _start();
  boost::asio::awaitable<void> _stop(bool full_shutdown = false);

  // The task group of the running network (null when stopped).  Any thread.
  std::shared_ptr<TaskGroup> taskgroup() const;

  // ---- Settings.
  // The chosen main server (none until one is chosen).
  std::optional<ServerAddr> default_server() const;
  void set_default_server(const ServerAddr& server);
  bool auto_connect() const { return auto_connect_.load(); }
  void set_auto_connect(bool value) { auto_connect_.store(value); }
  bool oneserver() const { return oneserver_.load(); }
  int num_server() const { return oneserver() ? 0 : NUM_TARGET_CONNECTED_SERVERS; }
  // The proxy map, or none.
  std::optional<json> proxy() const;
  // The SOCKS proxy of the current proxy map (none without one).
  std::shared_ptr<const MySocksProxy> socks_proxy() const;
  // Stores the proxy, logs it and fires "proxy_set".
  void _set_proxy(std::optional<json> proxy);
  // The request time-out of a class: MOST_RELAXED with `oneserver` on and
  // `auto_connect` off, else RELAXED with a proxy, else NORMAL.
  int get_network_timeout_seconds(NetworkTimeout::Class cls = NetworkTimeout::Class::Generic) const;
  bool debug() const { return debug_.load(); }
  void set_debug(bool value) { debug_.store(value); }

  // The directory of pinned server certificates ("certs" in the data
  // directory) and the CA bundle that CA-signed servers are checked against.
  std::string certs_dir() const;
  std::string ca_bundle_path() const;
  void set_ca_bundle_path(std::string path);

  // ---- Connections.
  // The main connection (null when there is none).
  std::shared_ptr<Interface> interface() const;
  void set_main_interface(std::shared_ptr<Interface> iface);
  // Open connections by server.
  std::map<ServerAddr, std::shared_ptr<Interface>> interfaces() const;
  void add_interface(std::shared_ptr<Interface> iface);
  std::vector<ServerAddr> get_interfaces() const;
  std::mutex& interfaces_lock() const { return interfaces_lock_; }

  // "disconnected", "connecting" or "connected"; a change fires "status".
  std::string connection_status() const;
  void _set_status(const std::string& status);

  // Called by every connection that ends: status "disconnected" if it was
  // the chosen server, removed from the tables, closed, "network_updated".
  boost::asio::awaitable<void> connection_down(std::shared_ptr<Interface> iface);
  boost::asio::awaitable<void> _close_interface(std::shared_ptr<Interface> iface);

  // The healthy-spread rule for one connection against the other open ones.
  bool check_interface_against_healthy_spread_of_connected_servers(Interface& iface);

  // The header-processing lock: every change of the header chains runs
  // under it (header following, the SPV verifier, the channel verifier).
  EventLoopLock& bhi_lock() { return *bhi_lock_; }

  // ---- Fee estimates.
  // With `auto_connect`, per confirmation target the median of the open
  // connections' non-zero estimates (truncated); else the main connection's.
  std::map<std::int64_t, std::int64_t> get_fee_estimates() const;
  // Stores the estimates in the configuration, logs them and fires "fee".
  void update_fee_estimates();

 private:
  SimpleConfig* config_;
  Daemon* daemon_;
  std::shared_ptr<EventLoop> loop_;

  mutable std::mutex state_mutex_;  // default server, proxy, task group, status, CA path
  std::optional<ServerAddr> default_server_;
  std::optional<json> proxy_;
  std::shared_ptr<const MySocksProxy> socks_proxy_;
  std::shared_ptr<TaskGroup> taskgroup_;
  std::string connection_status_ = "disconnected";
  std::string ca_bundle_path_;

  std::atomic<bool> auto_connect_{true};
  std::atomic<bool> oneserver_{false};
  std::atomic<bool> debug_{false};

  mutable std::mutex interfaces_lock_;
  std::shared_ptr<Interface> interface_;
  std::map<ServerAddr, std::shared_ptr<Interface>> interfaces_;

  std::unique_ptr<EventLoopLock> bhi_lock_;
};

}  // namespace vantorel
