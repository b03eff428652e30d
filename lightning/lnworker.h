// The node's workers: `LNWorker`, the base that owns a node identity, the
// table of connected peers and the task group every peer runs in, and
// `LNGossip`, the gossip-only worker the network runs to fill and prune the
// gossip store.
//
// Rules:
//  - Everything runs on the event loop except the DNS seed lookups (a
//    worker thread) and the callers of peers(), num_peers() and add_peer()
//    on other threads.  The peer table changes under lock().
//  - An entry of the table is removed only by the peer it holds, so that a
//    closed peer never removes its successor.
//  - With a proxy, host names go to the proxy unresolved and no DNS seed is
//    asked (our own DNS queries would leak past the proxy).
//  - The listener cannot be held shut.  Until its handshake ends a
//    connection is known only by its address: each address may hold a few
//    handshakes, the pool of handshakes is bounded, a handshake has a short
//    time-out, and a new connection takes the place of the oldest pending
//    one (of its address first) instead of being refused.  After the
//    handshake, peers we have a channel with always get in: when the
//    incoming slots are full the longest-idle stranger (a peer without a
//    channel) is dropped for them; a new stranger only takes the slot of a
//    stranger that has been silent for a while, else it is refused.
//  - What the listener logs about refusals, drops, failed handshakes and
//    accept errors is bounded: the first of a kind in an interval is
//    logged, the rest counted and logged as one line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/asyncio_fwd.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "core/network_util.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnutil.h"

namespace vantorel {
class BIP32Node;
class Network;
class SimpleConfig;
class TaskGroup;
class MySocksProxy;
}  // namespace vantorel

namespace vantorel::ln {

class Channel;
class ChannelDB;
class LNGossip;
class LNPeerWorker;
class LNTransportBase;
class LNResponderTransport;
class Peer;

VANTOREL_DEFINE_ERROR(ErrorAddingPeer, LightningError)

// The connectivity loop stops adding peers at this many.
inline constexpr std::size_t NUM_PEERS_TARGET = 4;
// Incoming connections: handshakes running at once (in all, and from one
// address), and incoming peers in the table.
inline constexpr std::size_t MAX_INCOMING_HANDSHAKES = 16;
inline constexpr std::size_t MAX_INCOMING_HANDSHAKES_PER_ADDRESS = 4;
inline constexpr std::size_t MAX_INCOMING_PEERS = 64;
// The time an incoming connection has for its handshake: short, since
// until it ends the connection holds a slot of the pool.
inline constexpr std::chrono::seconds LN_INCOMING_HANDSHAKE_TIMEOUT{5};
// A stranger silent this long (seconds) gives its slot to a new stranger.
inline constexpr double LN_INCOMING_STRANGER_IDLE = 30;
// The interval (seconds) over which the listener's repeated log lines are
// counted into one.
inline constexpr double LN_LISTENER_LOG_INTERVAL = 10;

// The listener's limits; tests shorten them.
struct IncomingLimits {
  std::size_t max_handshakes = MAX_INCOMING_HANDSHAKES;
  std::size_t max_handshakes_per_address = MAX_INCOMING_HANDSHAKES_PER_ADDRESS;
  std::chrono::steady_clock::duration handshake_timeout = LN_INCOMING_HANDSHAKE_TIMEOUT;
  std::size_t max_peers = MAX_INCOMING_PEERS;
  double stranger_idle = LN_INCOMING_STRANGER_IDLE;
  double log_interval = LN_LISTENER_LOG_INTERVAL;
};

// Repeated log lines folded into one per interval: the first event of a
// kind opens an interval and is logged as it is; the ones after it in that
// interval are only counted, and once the interval has passed the count is
// logged in one line.  Times are seconds of any clock.
class LogThrottle {
 public:
  explicit LogThrottle(double interval) : interval_(interval) {}
  // True when the event opens an interval (log it); false when it was
  // counted.  Call flush() first: a passed interval that still holds a
  // count is restarted here without reporting it.
  bool note(const std::string& kind, double now);
  // The kinds whose interval has passed by `now` with events counted, and
  // their counts; those intervals end.
  std::vector<std::pair<std::string, std::size_t>> flush(double now);
  double interval() const { return interval_; }
  void set_interval(double interval) { interval_ = interval; }

 private:
  struct Window {
    double start = 0;
    std::size_t counted = 0;
  };
  double interval_;
  std::map<std::string, Window> windows_;
};

// Retry delays of peer addresses (seconds).
inline constexpr double LN_MAX_RETRY_DELAY_NORMAL = 3600;
inline constexpr double LN_INIT_RETRY_DELAY_NORMAL = 600;
inline constexpr double LN_MAX_RETRY_DELAY_URGENT = 300;
inline constexpr double LN_INIT_RETRY_DELAY_URGENT = 4;

// The fallback peers of the active network: for mainnet the list of the
// data file "ln_fallback_nodes.json" (a list of [node id hex, host, port];
// bad entries are skipped; a missing file gives none), for testnet an empty
// list, for every other network no value.
std::optional<std::vector<LNPeerAddr>> fallback_nodes_for_net();
// The same list read from a JSON value (exposed for tests).
std::vector<LNPeerAddr> parse_fallback_nodes(const json& value);

// A SRV lookup: name -> records; raises DnsError.  The default is core's
// resolver.  Host lookups: name -> addresses (IP literals); raises DnsError.
using SrvResolver = std::function<std::vector<SrvRecord>(const std::string& name)>;
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;

class LNWorker : public Logger, public NetworkRetryManager<LNPeerAddr> {
 public:
  // `xprv`: the extended private key the node key is derived from (at key
  // family NODE_KEY).  `features`: the worker's feature set.
  LNWorker(const BIP32Node& xprv, LnFeatures features, std::string logger_name = "lnworker", char shortcut = 0);
  ~LNWorker() override;

  std::recursive_mutex& lock() const { return lock_; }
  const Keypair& node_keypair() const { return node_keypair_; }
  const LnFeatures& features() const { return features_; }
  Network* network() const { return network_; }
  std::shared_ptr<ChannelDB> channel_db() const;
  SimpleConfig& config() const;
  virtual std::string class_name() const { return "LNWorker"; }
  std::string diagnostic_name() const override { return class_name(); }

  virtual std::map<Bytes, std::shared_ptr<Channel>> channels_for_peer(ByteSpan node_id) const;
  // Whether we have a channel with the node (its incoming connections are
  // never refused for want of room).
  virtual bool is_channel_peer(ByteSpan node_id) const { return !channels_for_peer(node_id).empty(); }
  // Removes the peer from the table (only if the entry is that peer).
  virtual void peer_closed(Peer& peer);
  virtual void on_peer_successfully_established(Peer& peer);
  virtual LNGossip* gossip_worker() { return nullptr; }
  // The owner of channels (the wallet's node, a test worker), or null.
  virtual LNPeerWorker* peer_worker() { return nullptr; }
  virtual bool is_backup_worker() const { return false; }
  virtual void save_channel(Channel& chan) { (void)chan; }

  std::map<Bytes, std::shared_ptr<Peer>> peers() const;
  std::size_t num_peers() const;

  // Seconds; the wall clock unless set.  Also drives the retry bookkeeping.
  std::function<double()> clock;

  // ---- Lifecycle.
  // Keeps the network, its configuration and gossip store, connects to the
  // configured peers (`lightning_peers`) and starts main_loop on the loop.
  // Not on the loop thread.
  virtual void start_network(Network& network);
  // For tests and owners without a Network: the same with explicit parts
  // (`channel_db` may be null).
  virtual void start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ChannelDB> channel_db);
  // Closes the listening server, cancels the task group, stops listening
  // for "proxy_set".  Blocks until the peers have ended (not on the loop).
  virtual void stop();
  // The same on the loop: returns once every task has ended.
  Awaitable<void> stop_async();
  Awaitable<void> main_loop();

  // The optional bits of data-loss protection, static remote key,
  // variable-size onion and payment secret.
  static LnFeatures default_features();

  // ---- Connecting.
  // By connection string "<node id hex>[@host[:port]]".  Any thread.
  std::shared_ptr<Peer> add_peer(const std::string& connect_str);
  Awaitable<std::shared_ptr<Peer>> add_peer_async(std::string connect_str);
  // To one address.
  std::shared_ptr<Peer> _add_peer(const std::string& host, int port, const Bytes& node_id);
  // One of (host, port, timestamp): the first IP literal, else a random one.
  static std::optional<std::tuple<std::string, int, std::int64_t>> choose_preferred_address(
      const std::vector<std::tuple<std::string, int, std::int64_t>>& addrs);

  // ---- Connectivity.
  Awaitable<void> _maintain_connectivity();
  // One pass of the connectivity loop (what it does every second).
  Awaitable<void> maintain_connectivity_once();
  Awaitable<std::vector<LNPeerAddr>> _get_next_peers_to_try();
  std::vector<LNPeerAddr> _get_peers_from_dns_seeds();
  // Starts the listening server when `lightning_listen` is set; a call
  // while it listens already does nothing.  A setting that does not parse
  // or an address that cannot be bound is logged as an error (with the
  // address and the reason) and kept as listen_error(); the worker goes on
  // without listening.  From the call on, listen_pending() holds until the
  // attempt has ended.
  Awaitable<void> maybe_listen();
  // The port actually bound (after maybe_listen), or none.
  std::optional<int> listening_port() const;
  // "host:port" of the listening server (the configured host, the port
  // actually bound), or none when not listening.  Any thread.
  std::optional<std::string> listening_address() const;
  // Why the last attempt to listen failed (address and reason), or none.
  // Any thread.
  std::optional<std::string> listen_error() const;
  // An attempt to listen has begun and not ended yet.  Any thread.
  bool listen_pending() const { return listen_pending_.load(); }
  // Set before listening.
  void set_incoming_limits(const IncomingLimits& limits);
  const IncomingLimits& incoming_limits() const { return limits_; }
  // Handshakes of incoming connections running now, and incoming peers in
  // the table.
  std::size_t incoming_handshakes() const;
  std::size_t incoming_peers() const;
  // Closes every peer and forgets every retry time.
  void on_proxy_changed();

  // ---- Test and owner hooks.
  void set_srv_resolver(SrvResolver resolver) { srv_resolver_ = std::move(resolver); }
  void set_host_resolver(HostResolver resolver) { host_resolver_ = std::move(resolver); }
  // Whether the connectivity loop connects (on by default; tests that drive
  // maintain_connectivity_once themselves switch it off).
  void set_connectivity_loop(bool on) { connectivity_loop_ = on; }
  // Overrides the network's DNS seeds.
  void set_dns_seeds(std::vector<std::string> seeds);
  // Overrides the network's fallback list (no value: none).
  void set_fallback_nodes(std::optional<std::vector<LNPeerAddr>> nodes);
  // Overrides the network's proxy (null: no proxy).  Fires no event: call
  // on_proxy_changed() after a change.
  void set_proxy(std::shared_ptr<const MySocksProxy> proxy);
  // Whether a proxy is in use now.
  bool has_proxy() const;
  // The worker's task group (null before start).
  std::shared_ptr<TaskGroup> taskgroup() const;
  EventLoop* event_loop() const { return loop_; }

 protected:
  std::shared_ptr<const MySocksProxy> current_proxy() const;
  std::vector<std::string> resolve_host(const std::string& host) const;
  Awaitable<void> listen_now();
  Awaitable<void> accept_loop(std::shared_ptr<void> server);
  Awaitable<void> listener_log_upkeep(std::shared_ptr<void> server);
  std::shared_ptr<void> listening_server() const;  // under the lock
  struct PendingHandshake;
  class ActivityStream;
  // Takes an accepted connection into the handshake pool (dropping the
  // oldest pending handshake when the pool or the address is full).
  void admit_handshake(std::shared_ptr<void> socket_holder);
  Awaitable<void> run_incoming(std::shared_ptr<LNResponderTransport> transport,
                               std::shared_ptr<PendingHandshake> pending,
                               std::shared_ptr<ActivityStream> activity);
  void drop_pending(std::shared_ptr<PendingHandshake> pending, const std::string& why);
  void forget_pending(const std::shared_ptr<PendingHandshake>& pending);
  // Logs `line` (at `level`) unless a line of this kind was logged within
  // the interval; then it is counted.
  void log_throttled(LogLevel level, const std::string& kind, const std::string& line);
  void flush_throttled_logs();
  double now_seconds() const;
  void spawn_peer(const std::shared_ptr<Peer>& peer);

  mutable std::recursive_mutex lock_;
  Keypair node_keypair_;
  LnFeatures features_;
  std::map<Bytes, std::shared_ptr<Peer>> peers_;
  // The table's incoming peers: when each last sent us anything.
  struct IncomingPeer {
    std::weak_ptr<Peer> peer;
    std::shared_ptr<ActivityStream> activity;
  };
  std::map<Bytes, IncomingPeer> incoming_;
  std::shared_ptr<TaskGroup> taskgroup_;
  Network* network_ = nullptr;
  SimpleConfig* config_ = nullptr;
  EventLoop* loop_ = nullptr;
  std::shared_ptr<ChannelDB> channel_db_;
  CallbackHandle proxy_callback_;
  SrvResolver srv_resolver_;
  HostResolver host_resolver_;
  std::optional<std::optional<std::vector<LNPeerAddr>>> fallback_override_;
  std::optional<std::vector<std::string>> dns_seeds_override_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> connectivity_loop_{true};
  // Whether start_with connects to the configured `lightning_peers` (the
  // wallet's node connects only to its channel peers).
  bool connect_configured_peers_ = true;
  std::optional<std::shared_ptr<const MySocksProxy>> proxy_override_;
  std::shared_ptr<void> server_;  // the listening acceptor; under lock_
  std::atomic<int> listening_port_{0};
  std::atomic<bool> listen_pending_{false};
  std::optional<std::string> listening_address_;  // under lock_
  std::optional<std::string> listen_error_;       // under lock_
  IncomingLimits limits_;
  // Pending handshakes of incoming connections, oldest first (loop only).
  std::vector<std::shared_ptr<PendingHandshake>> pending_;
  std::atomic<std::size_t> pending_count_{0};  // pending_.size(), for other threads
  LogThrottle log_throttle_{LN_LISTENER_LOG_INTERVAL};
  // What the throttled lines said, by kind, for the counted summaries.
  std::map<std::string, std::pair<LogLevel, std::string>> throttled_summaries_;
  // Peers whose main_loop runs.
  struct PeerRunCount;
  std::atomic<std::size_t> peers_running_{0};
  // Holds main_loop's task.
  std::shared_ptr<TaskGroup> main_group_;
};

class LNGossip : public LNWorker {
 public:
  static constexpr std::int64_t max_age = 1209600;

  LNGossip();
  std::string class_name() const override { return "LNGossip"; }
  LNGossip* gossip_worker() override { return this; }

  void start_network(Network& network) override;
  void start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ChannelDB> channel_db) override;
  void add_new_ids(const std::vector<ShortChannelID>& ids);
  std::vector<ShortChannelID> get_ids_to_query();  // up to 500
  // (synced channels, estimated total, percent), or no value without
  // initialised peers.
  std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> get_sync_progress_estimate() const;
  std::size_t num_unknown_ids() const;
  // The estimate from the number of unknown ids and the store's numbers of
  // channels with 0, 1 and 2 policies.
  static std::tuple<std::int64_t, std::int64_t, std::int64_t> compute_sync_progress(
      std::size_t num_unknown, const std::array<std::size_t, 3>& counts);
  // One pass of the store upkeep: prune when no unknown ids are left.
  void maintain_db_once();
  Awaitable<void> maintain_db();

 private:
  mutable std::mutex ids_mutex_;
  std::set<ShortChannelID> unknown_ids_;
};

// Builds the gossip worker's BIP32 root from 32 random bytes.
BIP32Node random_gossip_root();

}  // namespace vantorel::ln
