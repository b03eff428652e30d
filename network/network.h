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
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/asyncio_fwd.h"
#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "core/network_job.h"
#include "core/network_util.h"
#include "core/simple_config.h"
#include "network/interface_base.h"
#include "network/lightning_services.h"
#include "wallet/wallet_services.h"

namespace vantorel {

using json = nlohmann::ordered_json;
class Blockchain;
class Daemon;
class EventLoop;
class EventLoopLock;
class Event;
class TaskGroup;
class Interface;
class MySocksProxy;
class Transaction;
class AddressSynchronizer;
struct HttpResponse;

// Connections the manager keeps open; half of it is the onion quota of the
// healthy-spread rule.
inline constexpr int NUM_TARGET_CONNECTED_SERVERS = 10;
// While fewer connected servers than this are recent ones, recent servers
// are tried first.
inline constexpr int NUM_STICKY_SERVERS = 4;
// Length of the recent-servers list.
inline constexpr int NUM_RECENT_SERVERS = 20;
// Retry delays in seconds: normal (picking servers) and urgent (the chosen
// main server).
inline constexpr double INIT_RETRY_DELAY_NORMAL = 15;
inline constexpr double MAX_RETRY_DELAY_NORMAL = 600;
inline constexpr double INIT_RETRY_DELAY_URGENT = 1;
inline constexpr double MAX_RETRY_DELAY_URGENT = 10;

// ---------------------------------------------------------------------------
// Errors of the network services.  None of them ever shows a text chosen by
// a server.

VANTOREL_DEFINE_FIXED_ERROR(BestEffortRequestFailed, NetworkException, "no interface to do request on... gave up.")

// A broadcast failed; get_message_for_gui() is what a front end shows.
class TxBroadcastError : public NetworkException {
 public:
  using NetworkException::NetworkException;
  virtual std::string get_message_for_gui() const = 0;
  const char* kind() const noexcept override { return "TxBroadcastError"; }
};

// The server answered a broadcast with another transaction id.
class TxBroadcastHashMismatch : public TxBroadcastError {
 public:
  TxBroadcastHashMismatch();
  explicit TxBroadcastHashMismatch(const std::string& message) : TxBroadcastError(message) {}
  std::string get_message_for_gui() const override;
  const char* kind() const noexcept override { return "TxBroadcastHashMismatch"; }
};

// The server rejected a broadcast; what() is the sanitised reason.
class TxBroadcastServerReturnedError : public TxBroadcastError {
 public:
  explicit TxBroadcastServerReturnedError(const std::string& reason) : TxBroadcastError(reason) {}
  std::string get_message_for_gui() const override;
  const char* kind() const noexcept override { return "TxBroadcastServerReturnedError"; }
};

// A broadcast failed for another reason.
class TxBroadcastUnknownError : public TxBroadcastError {
 public:
  TxBroadcastUnknownError() : TxBroadcastError("") {}
  std::string get_message_for_gui() const override;
  const char* kind() const noexcept override { return "TxBroadcastUnknownError"; }
};

// An error reply of a server.  what() and get_message_for_gui() are always
// "The server returned an error."; the server's own error is kept for the
// log only.
class UntrustedServerReturnedError : public NetworkException {
 public:
  explicit UntrustedServerReturnedError(std::exception_ptr original_exception);
  std::string get_message_for_gui() const { return what(); }
  std::exception_ptr original_exception() const noexcept { return original_; }
  // "[DO NOT TRUST THIS MESSAGE] " and the server's error, for logs only.
  std::string get_untrusted_message() const;
  const char* kind() const noexcept override { return "UntrustedServerReturnedError"; }

 private:
  std::exception_ptr original_;
};

// Runs a server request, turning an error reply of the server into
// UntrustedServerReturnedError (the reply stays attached as its cause).
template <typename T>
Awaitable<T> catch_server_exceptions(Awaitable<T> request) {
  try {
    co_return co_await std::move(request);
  } catch (const RPCError&) {
    throw UntrustedServerReturnedError(std::current_exception());
  }
}

// The short, safe reason for a server's rejection of a broadcast: a known
// phrase found in the server's message, else "Unknown error".  The message
// itself is never returned.
std::string sanitize_tx_broadcast_response(std::string_view server_msg);

// The announced peers of a "server.peers.subscribe" reply as a host map
// host -> {"s"/"t": port, "pruning": level, "version": version or null}.
// ValueError when an announced address is not a valid server address.
json parse_servers(const json& result);
// Whether a dotted version text is at least `minimum` (unparseable: no).
bool version_at_least(const json& version, std::string_view minimum = "1.4");
// The hosts of a host map whose "version" is at least 1.4.
json filter_version(const json& hostmap);
// One server per host and allowed protocol that the host has a port for.
std::vector<ServerAddr> filter_protocol(const json& hostmap,
                                        const std::set<std::string>& allowed_protocols = {"s"});
// A uniformly chosen server of the host map (the built-in list when none is
// given) with an allowed protocol, not in `exclude`; none when there is none.
std::optional<ServerAddr> pick_random_server(const std::optional<json>& hostmap = std::nullopt,
                                             const std::set<std::string>& allowed_protocols = {"s"},
                                             const std::set<ServerAddr>& exclude = {});
// The mempool fee histogram of a (validated) "mempool.get_fee_histogram"
// reply.
FeeHistogram fee_histogram_from_reply(const json& reply);
json fee_histogram_to_json(const FeeHistogram& histogram);

// A value that other threads read without taking the owner's locks: an
// immutable snapshot replaced as a whole.
template <typename T>
class Snapshot {
 public:
  explicit Snapshot(T initial = T{}) : value_(std::make_shared<const T>(std::move(initial))) {}
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_ = std::move(fresh);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

// The settings the front ends and the daemon read and change together.
struct NetworkParameters {
  std::optional<ServerAddr> server;
  std::optional<json> proxy;
  bool auto_connect = true;
  bool oneserver = false;
};
// proxy_modes() and deserialize_proxy(): core/network_util.h.
// The text form of a proxy map; no proxy gives "none".  An IPv6 host is
// written in brackets so that the text reads back the same.
std::string serialize_proxy(const std::optional<json>& proxy);
// The proxy map as it may be logged: a password is replaced by "****".
json proxy_for_log(const json& proxy);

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

// A coroutine the network runs in its task group, restarted with the
// network (the fiat-rate job).
using NetworkJob = std::function<Awaitable<void>()>;

class Network : public Logger,
                public NetworkRetryManager<ServerAddr>,
                public NetworkInterfaceBase,
                public WalletNetwork {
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
  EventLoop& event_loop() override { return *loop_; }

  // ---- Lifecycle (blocking bridges; not on the loop thread).
  // Schedules the start on the loop: applies the proxy setting, opens the
  // chosen server and runs, in a new task group, the maintenance loop and
  // every job (restarted with the network).  Returns once started.
  void start(std::vector<NetworkJob> jobs = {});
  // Cancels everything in the task group, waiting at most 2 s.
  void stop();
  Awaitable<void> _start();
  Awaitable<void> _stop(bool full_shutdown = false);
  // Runs a coroutine on the loop from another thread and blocks for its
  // result (VantorelError on the loop thread; TimeoutError after `timeout`).
  template <typename T>
  T run_from_another_thread(Awaitable<T> coro,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    assert_not_on_loop_thread(*loop_, "must not be called from network thread");
    return run_sync(*loop_, std::move(coro), timeout);
  }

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
  // The same as the main-server jobs see it.
  std::shared_ptr<ServerConnectionBase> main_interface() const override;
  // Loop thread only: a new main connection also pulses the switch event.
  void set_main_interface(std::shared_ptr<Interface> iface);
  // Open connections by server.
  std::map<ServerAddr, std::shared_ptr<Interface>> interfaces() const;
  void add_interface(std::shared_ptr<Interface> iface);
  std::vector<ServerAddr> get_interfaces() const;
  // A main connection exists and is ready.
  bool is_connected() const override;
  bool is_connecting() const { return connection_status() == "connecting"; }
  std::mutex& interfaces_lock() const { return interfaces_lock_; }

  // "disconnected", "connecting" or "connected"; a change fires "status".
  std::string connection_status() const;
  void _set_status(const std::string& status);

  // Called by every connection that ends: status "disconnected" if it was
  // the chosen server, removed from the tables, closed, "network_updated".
  Awaitable<void> connection_down(std::shared_ptr<Interface> iface);
  Awaitable<void> _close_interface(std::shared_ptr<Interface> iface);

  // The healthy-spread rule for one connection against the other open ones.
  bool check_interface_against_healthy_spread_of_connected_servers(Interface& iface);

  // Opens a connection to a server (skipped when it is open or being set
  // up), waits for it to become ready and, for the chosen server, makes it
  // the main connection.  Failures are logged; the server is retried later.
  Awaitable<void> _run_new_interface(ServerAddr server);
  // Makes a server the chosen main server: an open, ready connection to it
  // becomes the main connection at once; otherwise one is opened and the
  // switch completes when it is ready.
  Awaitable<void> switch_to_interface(ServerAddr server);
  // With `auto_connect`, leaves a main server that lags (no tip, or more
  // than one block below the local chain) for a connection on the local tip.
  Awaitable<void> switch_lagging_interface();
  bool _server_is_lagging() const;
  // One round of the maintenance loop (new connections, spread, main server,
  // fee estimates).  The loop runs it every 0.1 s.
  Awaitable<void> _maintain_sessions_round();
  Awaitable<void> _maintain_sessions();
  // Applies new settings (stored in the configuration); an invalid proxy is
  // ignored, keys the configuration refuses leave the network unchanged.
  Awaitable<void> set_parameters(NetworkParameters parameters);
  // Pulsed on every switch of the main server (loop thread).
  Event& default_server_changed_event() { return *default_server_changed_event_; }
  // True once any connection has ever been established.
  bool has_internet_connection() const { return ever_connected_.load(); }

  // ---- Heights and chains (any thread).
  // The main connection's announced tip, 0 without one.
  std::int64_t get_server_height() const;
  // The height of the chain the main connection follows.
  int get_local_height() const override;
  // Whether the followed chain still lacks the minimum work of the chain
  // rules: its headers are still syncing, and nothing on it counts as
  // confirmed (the verifier proves nothing, the wallet is not up to date).
  bool is_syncing_headers() const;
  // That chain (the last known one without a main connection).
  std::shared_ptr<Blockchain> blockchain() const;
  // Chain id -> open connections on it (chains without one left out).
  std::map<std::string, std::vector<std::shared_ptr<Interface>>> get_blockchains() const;

  // ---- Preferred chain.
  // The preferred block {"height", "hash"}; height 0 means no preference.
  json preferred_block() const;
  // Prefers the block at the chain's highest forkpoint (none: no
  // preference) and saves it under `blockchain_preferred_block`.
  void _set_preferred_chain(std::shared_ptr<Blockchain> chain);
  // ValueError "blockchain {} not found" for an unknown id.
  Awaitable<void> follow_chain_given_id(std::string chain_id);
  Awaitable<void> follow_chain_given_server(ServerAddr server);
  // With `auto_connect` and a preference, moves the main server onto the
  // most preferred chain that has a connection.  Without a preference the
  // main server must not follow a chain with less work than another
  // connected server's (see _chain_with_more_work_for): with `auto_connect`
  // a server on the chain with the most work takes over; without it the
  // network keeps no main server rather than that one.
  Awaitable<void> switch_unwanted_fork_interface();
  // Without a preferred chain: the chain with the most work among those of
  // the other ready connections, when it has more work than the chain of
  // `iface`, and the network refuses such a main server (always with
  // `auto_connect`; without it only where headers carry proof of work, so
  // that work means something).  Null otherwise.
  std::shared_ptr<Blockchain> _chain_with_more_work_for(const Interface& iface) const;
  // Writes the current chain's checkpoint list as JSON.
  void export_checkpoints(const std::string& path) const;

  // ---- Lightning (through the services the Lightning library registers).
  // Creates the gossip store and the path finder once and starts loading
  // the store; without registered services, or when the store cannot be
  // created (logged), the network has none.
  void init_channel_db();
  // Creates the gossip worker once and starts it on this network; without
  // registered services nothing happens.  Any thread.
  void start_gossip() override;
  // Stops the gossip worker and drops it.
  void stop_gossip();
  // The gossip worker (opaque here), or null.
  std::shared_ptr<LightningNetworkState> gossip_state() const;
  bool has_channel_db() const;
  // What the Lightning library keeps for this network (null before
  // init_channel_db).
  std::shared_ptr<LightningNetworkState> lightning_state() const;
  // The local watchtower, built at construction when the setting
  // `run_local_watchtower` is on and kept as long as the network (stopped
  // by stop()); null without one.
  std::shared_ptr<LightningNetworkState> local_watchtower_state() const;

  // The header-processing lock: every change of the header chains runs
  // under it (header following, the SPV verifier, the channel verifier).
  EventLoopLock& bhi_lock() { return *bhi_lock_; }

  // ---- Fee estimates.
  // With `auto_connect`, per confirmation target the median of the open
  // connections' non-zero estimates (truncated); else the main connection's.
  std::map<std::int64_t, std::int64_t> get_fee_estimates() const;
  // Stores the estimates in the configuration, publishes them, logs them
  // and fires "fee".
  void update_fee_estimates();
  // The estimates last published by update_fee_estimates().  Any thread.
  std::shared_ptr<const std::map<std::int64_t, std::int64_t>> published_fee_estimates() const {
    return fee_estimates_snapshot_.get();
  }

  // ---- Parameters and server lists.
  NetworkParameters get_parameters() const;
  // Only "s": plain-TCP servers are never connected to by the manager.
  static const std::set<std::string>& allowed_protocols();
  // The merged host map: the main server's announced peers of version 1.4
  // or later, overlaid by the built-in list, plus the recent servers; with
  // `noonion`, without onion hosts.
  json get_servers() const;
  // The recent servers, most recent first.
  std::vector<ServerAddr> recent_servers() const;
  // Puts a server first on the recent list (trimmed to NUM_RECENT_SERVERS)
  // and saves the "recent_servers" file; write failures are ignored.
  void _add_recent_server(const ServerAddr& server);
  // The next server to open a connection to, or none.
  std::optional<ServerAddr> _get_next_server_to_try();
  // Servers whose connection is being set up.
  std::set<ServerAddr> connecting() const;
  bool _mark_connecting(const ServerAddr& server);  // false when already there
  void _unmark_connecting(const ServerAddr& server);
  std::string recent_servers_path() const;

  // ---- Server information (published values; any thread reads them).
  std::shared_ptr<const std::string> banner() const { return banner_.get(); }
  std::shared_ptr<const std::string> donation_address_value() const { return donation_address_.get(); }
  std::shared_ptr<const json> server_peers() const { return server_peers_.get(); }
  std::shared_ptr<const FeeHistogram> fee_histogram() const { return fee_histogram_.get(); }
  std::optional<std::int64_t> relay_fee() const override;
  // The donation address while connected, else none.
  std::optional<std::string> get_donation_address() const;
  // The connected servers' announced information as it arrives.
  void _set_banner(std::string banner);
  void _set_donation_address(std::string address);
  void _set_relay_fee(std::optional<std::int64_t> fee);
  // Parses a "server.peers.subscribe" reply (shuffled, at most the number
  // of built-in servers + 20 entries) into the announced peers.
  void _set_server_peers_from_reply(const json& reply);
  // Stores a validated "mempool.get_fee_histogram" reply in the
  // configuration, publishes it, logs it and fires "fee_histogram".
  void _set_fee_histogram_from_reply(const json& reply);
  // Asks the connection for the fee histogram (noting the request time).
  Awaitable<void> _request_fee_estimates(std::shared_ptr<Interface> iface);
  // Fetches banner, donation address, peers, relay fee and the histogram
  // from a connection that became the main server.
  Awaitable<void> _request_server_info(std::shared_ptr<Interface> iface);

  // Fires the event of a status key ("status", "updated", "banner", "fee",
  // "fee_histogram", "servers"); any other key: ValueError.  (Declared with
  // the wallet's view below.)
  json get_status_value(const std::string& key) const;

  // ---- Requests on whatever main server there is.
  using ServerRequest = std::function<Awaitable<json>(std::shared_ptr<Interface>)>;
  // Runs `request` on the main connection, up to 10 attempts: without a
  // main connection it waits for the next switch (at most 1 s); when the
  // main connection ends first the request is abandoned; a time-out or a
  // corrupt reply closes that connection and tries again; any other
  // failure passes on.  BestEffortRequestFailed after the last attempt.
  Awaitable<json> best_effort_reliable(ServerRequest request);
  // How long an attempt without a main connection waits for one.
  void set_best_effort_switch_wait(std::chrono::milliseconds wait) { best_effort_switch_wait_ = wait; }
  // The main connection's typed requests through best_effort_reliable, with
  // server error replies turned into UntrustedServerReturnedError.
  Awaitable<json> get_merkle_for_transaction(std::string tx_hash, std::int64_t tx_height);
  // (connected, number of headers), or none when that chunk is being
  // fetched already and `can_return_early` is set.
  Awaitable<std::optional<std::pair<bool, std::int64_t>>> request_chunk(
      std::int64_t height, std::optional<std::int64_t> tip = std::nullopt, bool can_return_early = false);
  Awaitable<std::string> get_transaction(std::string tx_hash, double timeout) override;
  Awaitable<json> get_history_for_scripthash(std::string sh);
  Awaitable<json> listunspent_for_scripthash(std::string sh) override;
  Awaitable<json> get_balance_for_scripthash(std::string sh);
  Awaitable<json> get_txid_from_txpos(std::int64_t tx_height, std::int64_t tx_pos, bool merkle);
  // The main server's announced peers once connected (polls every 1 s).
  Awaitable<json> get_peers();
  // Temporary connections to each server in parallel, one request each:
  // server text -> result, or the error text of a server that failed.
  Awaitable<json> send_multiple_requests(std::vector<ServerAddr> servers, std::string method,
                                                      json params);

  // ---- Broadcast.
  // One attempt on the main session: a server rejection becomes
  // TxBroadcastServerReturnedError with the sanitised reason (the server's
  // text is logged only, marked untrusted), another id
  // TxBroadcastHashMismatch, any other failure except time-outs and
  // cancellation TxBroadcastUnknownError.  The time-out defaults to the
  // urgent one.
  Awaitable<void> broadcast_transaction_on(std::shared_ptr<Interface> iface, const Transaction& tx,
                                                        std::optional<double> timeout = std::nullopt);
  // The same on whatever main server there is, retried on time-outs.
  Awaitable<void> broadcast_transaction(Transaction tx, std::optional<double> timeout = std::nullopt);
  // Broadcasts and only logs the outcome ("success: broadcasting" or
  // "error: could not broadcast", the name and the id).
  Awaitable<void> try_broadcasting(Transaction tx, std::string name);

  // ---- HTTP through the network's proxy.
  // method "get" (query parameters) or "post" (a raw body or a JSON body);
  // other methods ValueError.  The default handling fails on an HTTP error
  // status and returns the body.
  using HttpReplyHandler = std::function<json(const HttpResponse&)>;
  struct HttpRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> body;
    std::optional<json> json_body;
    std::vector<std::pair<std::string, std::string>> headers;
    HttpReplyHandler on_finish;
    std::optional<double> timeout;
  };
  static Awaitable<json> _send_http_on_proxy(HttpRequest request);
  // Blocking, from a thread other than the loop's; uses the network's loop
  // (or a private one without a network).
  static json send_http_on_proxy(HttpRequest request);

  // ---- The wallet's view.
  bool is_tip_stale() const override;
  void notify(const std::string& key) override;
  std::shared_ptr<HistorySynchronizerBase> make_synchronizer(AddressSynchronizer& adb) override;
  std::shared_ptr<SPVVerifierBase> make_verifier(AddressSynchronizer& adb) override;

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

  std::set<ServerAddr> connecting_;  // guarded by interfaces_lock_
  std::unique_ptr<Event> default_server_changed_event_;  // loop thread only
  std::chrono::milliseconds best_effort_switch_wait_{1000};

  mutable std::recursive_mutex recent_servers_lock_;
  std::vector<ServerAddr> recent_servers_;
  void _read_recent_servers();
  void _save_recent_servers();

  Snapshot<std::string> banner_;
  Snapshot<std::string> donation_address_;
  Snapshot<json> server_peers_;
  Snapshot<FeeHistogram> fee_histogram_;
  Snapshot<std::map<std::int64_t, std::int64_t>> fee_estimates_snapshot_;
  std::optional<std::int64_t> relay_fee_;  // guarded by state_mutex_

  // ---- Manager state (network.cpp).
  std::vector<NetworkJob> jobs_;           // loop thread
  std::unique_ptr<EventLoopLock> restart_lock_;
  std::atomic<bool> ever_connected_{false};
  mutable std::shared_ptr<Blockchain> last_blockchain_;  // guarded by state_mutex_
  // Set when the coroutine that joins the running task group has ended
  // (guarded by state_mutex_; the event itself is used on the loop only).
  std::shared_ptr<Event> taskgroup_ended_;
  // Joins the task group of one run of the network and logs how it ended.
  Awaitable<void> _run_taskgroup(std::shared_ptr<TaskGroup> group, std::shared_ptr<Event> ended);
  // Spawns a background task of the manager into the running task group
  // (a failure is logged under `what` and ends only that task); false when
  // the network is stopped or its group is closed.
  bool _spawn_in_taskgroup(Awaitable<void> task, std::string what);
  // Without a ready main connection: with `auto_connect` takes another open
  // connection, else (or still none) retries the chosen server urgently.
  Awaitable<void> _ensure_there_is_a_main_interface();
  // Logs once per server and chain that a connection is not taken as the
  // main server because its chain has less work than `better`.
  void _warn_less_work(const Interface& iface, const Blockchain& better);
  std::set<std::pair<ServerAddr, std::string>> less_work_warned_;  // guarded by state_mutex_

  // ---- Services state (network_services.cpp).
  json preferred_block_;                   // guarded by state_mutex_
  // Construction: the preferred block from `blockchain_preferred_block`,
  // or, without a usable setting, no preference (saved).
  void _read_preferred_block();

  // ---- Lightning (lightning_services.cpp).  Last member: destroyed
  // first, while the loop and the rest of the network still exist.
  mutable std::mutex lightning_mutex_;
  std::shared_ptr<LightningNetworkState> lightning_state_;
  // Guarded by lightning_mutex_; destroyed before the gossip objects.
  std::shared_ptr<LightningNetworkState> local_watchtower_;
  bool local_watchtower_stopped_ = false;
  // The gossip worker, guarded by gossip_mutex_ (held while it starts; the
  // start reads the gossip objects under lightning_mutex_).  Declared after
  // the gossip objects, so it goes before them.
  mutable std::mutex gossip_mutex_;
  std::shared_ptr<LightningNetworkState> lngossip_;
  // Construction: builds and starts the local watchtower (failures logged).
  void _init_local_watchtower();
  // Stops it once (not on the loop thread).
  void _stop_local_watchtower();
};

}  // namespace vantorel
