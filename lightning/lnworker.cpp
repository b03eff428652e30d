/*
 * Runs the peer side of a Lightning node: it keeps a table of connections by node id, dials new
 * ones until a target is met, and accepts incoming ones within limits. start_with sets up the task
 * groups and the connectivity loop; _add_peer (outgoing) and run_incoming (after a handshake) both
 * fill peers_, and peer_closed empties it. lock_ guards what other threads may read, while the
 * handshake list and the log throttle are used without it by the listener code. The gossip worker
 * adds a queue of unknown channel ids and a periodic prune of the channel store.
 */
#include "lightning/lnworker.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "core/simple_config.h"
#include "core/socks.h"
#include "core/util.h"
#include "lightning/channel_db.h"
#include "lightning/ln_services.h"
#include "lightning/lnchannel.h"
#include "lightning/lnpeer.h"
#include "lightning/lntransport.h"
#include "network/network.h"

namespace vantorel::ln {

namespace {

using tcp = asio::ip::tcp;

// Seconds since the Unix epoch with their fraction; the time source wherever no clock was set on
// the worker.
double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One generator per thread, because the picks run both on the event loop and on the blocking
// thread that asks the DNS seeds. It serves picks and shuffles; key material comes from
// random_bytes instead.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

// The addresses of a host name through the system resolver.
std::vector<std::string> system_resolve_host(const std::string& host) {
  // This blocks until the resolver answers, so coroutines reach it through run_blocking. Fixing
  // the socket type keeps getaddrinfo from listing an address once per socket type, and the search
  // below drops repeats that remain.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw DnsError(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (p->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
    if (p->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
    // src stays null for a family other than IPv4 and IPv6, and such an entry is passed over. The
    // result can therefore be empty without an error, which callers check for.
    if (src && ::inet_ntop(p->ai_family, src, buf, sizeof buf)) {
      std::string a = buf;
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// An exception_ptr can only be looked at by throwing it again. Something not derived from
// std::exception still gets a text, so the log line is written in either case.
std::string exc_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Fallback peers

std::vector<LNPeerAddr> parse_fallback_nodes(const json& value) {
  std::vector<LNPeerAddr> out;
  // Anything but an array counts as an empty list, so a missing or odd resource yields no peers
  // rather than an error.
  if (!value.is_array()) return out;
  for (const json& e : value) {
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_number_integer())
      continue;
    try {
      // The entries are [node id hex, host, port], an order that differs from the [host, port,
      // node id] of the configured peers in start_with.
      out.emplace_back(e[1].get<std::string>(), e[2].get<std::int64_t>(), bfh(e[0].get<std::string>()));
    } catch (const std::exception&) {
      // A bad entry is skipped.
    }
  }
  return out;
}

// The two kinds of "nothing" differ for _get_next_peers_to_try: the empty list of testnet lets it
// go on to the DNS seeds, while no value for other networks ends the search there. The mainnet
// file is read once, on first use.
std::optional<std::vector<LNPeerAddr>> fallback_nodes_for_net() {
  const std::string& name = net().NET_NAME;
  if (name == "mainnet") {
    static const std::vector<LNPeerAddr> mainnet = parse_fallback_nodes(read_json("ln_fallback_nodes.json", json::array()));
    return mainnet;
  }
  if (name == "testnet") return std::vector<LNPeerAddr>{};
  return std::nullopt;
}

// Each call draws a new 32-byte seed, so a worker built on it gets a node id unrelated to any
// earlier one or to a wallet's keys.
BIP32Node random_gossip_root() {
  Bytes seed(32);
  random_bytes(seed);
  return BIP32Node::from_rootseed(seed, "standard");
}

// ---------------------------------------------------------------------------
// LNWorker

// Counts a running peer for as long as it lives.
struct LNWorker::PeerRunCount {
  explicit PeerRunCount(std::atomic<std::size_t>& n) : n_(n) { ++n_; }
  ~PeerRunCount() { --n_; }
  // A copy would lower the counter a second time when it goes, so copying is ruled out.
  PeerRunCount(const PeerRunCount&) = delete;
  PeerRunCount& operator=(const PeerRunCount&) = delete;
  std::atomic<std::size_t>& n_;
};

// The retry manager gets a function that looks at clock on each call, not a copy of it, so a clock
// assigned after construction still takes effect.
LNWorker::LNWorker(const BIP32Node& xprv, LnFeatures features, std::string logger_name, char shortcut)
    : Logger(std::move(logger_name), shortcut),
      NetworkRetryManager<LNPeerAddr>(LN_MAX_RETRY_DELAY_NORMAL, LN_INIT_RETRY_DELAY_NORMAL,
                                      LN_MAX_RETRY_DELAY_URGENT, LN_INIT_RETRY_DELAY_URGENT),
      node_keypair_(generate_keypair(xprv, LnKeyFamily::NODE_KEY)),
      features_(std::move(features)) {
  set_clock([this] { return clock ? clock() : wall_clock(); });
}

// Running tasks hold a bare pointer or reference to the worker, so they are ended here before the
// members go. That wait needs a running loop and another thread than the loop's. Nothing may leave
// a destructor, hence the catch.
LNWorker::~LNWorker() {
  try {
    if (loop_ && loop_->is_running() && !loop_->is_loop_thread()) stop();
  } catch (const std::exception& e) {
    logger().errorf("stopping failed: {}", e.what());
  }
  proxy_callback_.reset();
}

std::shared_ptr<ChannelDB> LNWorker::channel_db() const {
  std::lock_guard lock(lock_);
  return channel_db_;
}

SimpleConfig& LNWorker::config() const {
  if (!config_) throw std::logic_error("LNWorker: not started");
  return *config_;
}

// The base worker knows no channels; with this empty map the address update in
// on_peer_successfully_established has nothing to do.
std::map<Bytes, std::shared_ptr<Channel>> LNWorker::channels_for_peer(ByteSpan node_id) const {
  (void)node_id;
  return {};
}

// Hands out a copy, so that callers can close peers while they iterate: closing may come back
// through peer_closed, which erases from peers_. The shared pointers keep the peers alive
// meanwhile.
std::map<Bytes, std::shared_ptr<Peer>> LNWorker::peers() const {
  std::lock_guard lock(lock_);
  return peers_;
}

// Counts peers whose initialisation is done. The connectivity loop uses the size of the table
// instead, which includes those still connecting.
std::size_t LNWorker::num_peers() const {
  std::lock_guard lock(lock_);
  return static_cast<std::size_t>(
      std::count_if(peers_.begin(), peers_.end(), [](const auto& kv) { return kv.second->is_initialized(); }));
}

void LNWorker::peer_closed(Peer& peer) {
  std::lock_guard lock(lock_);
  auto it = peers_.find(peer.pubkey());
  // A peer that was replaced must not remove its successor.
  if (it != peers_.end() && it->second.get() == &peer) {
    // Both entries go together: run_incoming measures incoming_ against the peer limit, and a
    // leftover would go on taking a place.
    peers_.erase(it);
    incoming_.erase(peer.pubkey());
  }
}

void LNWorker::on_peer_successfully_established(Peer& peer) {
  // A peer that is not on an LNTransport gives no address that we dialled, so the retry times, the
  // recent peers and the channels' addresses stay as they are.
  const auto* outgoing = dynamic_cast<const LNTransport*>(peer.transport().get());
  if (!outgoing) return;
  const LNPeerAddr& addr = outgoing->peer_addr();
  _on_connection_successfully_established(addr);
  if (auto db = channel_db()) db->add_recent_peer(addr);
  for (auto& [id, chan] : channels_for_peer(peer.pubkey())) {
    (void)id;
    if (chan) chan->add_or_update_peer_addr(addr);
  }
}

void LNWorker::set_fallback_nodes(std::optional<std::vector<LNPeerAddr>> nodes) {
  // An empty list here still lets the search go on to the DNS seeds.
  std::lock_guard lock(lock_);
  fallback_override_ = std::move(nodes);
}

void LNWorker::set_dns_seeds(std::vector<std::string> seeds) {
  // An empty list counts as an override too: _get_peers_from_dns_seeds then returns without asking
  // anyone.
  std::lock_guard lock(lock_);
  dns_seeds_override_ = std::move(seeds);
}

void LNWorker::set_proxy(std::shared_ptr<const MySocksProxy> proxy) {
  // A null pointer is an override as well and means "no proxy", whatever the network has set.
  // Peers already connected are left alone; they are closed by the "proxy_set" event.
  std::lock_guard lock(lock_);
  proxy_override_ = std::move(proxy);
}

std::shared_ptr<const MySocksProxy> LNWorker::current_proxy() const {
  {
    std::lock_guard lock(lock_);
    if (proxy_override_) return *proxy_override_;
  }
  // network_ is null when the worker was started through start_with directly; there is then no
  // proxy unless one was set by hand.
  return network_ ? network_->socks_proxy() : nullptr;
}

bool LNWorker::has_proxy() const { return current_proxy() != nullptr; }

std::shared_ptr<TaskGroup> LNWorker::taskgroup() const {
  std::lock_guard lock(lock_);
  return taskgroup_;
}

std::optional<int> LNWorker::listening_port() const {
  // 0 stands for "not listening"; a real listener stores the port it was bound to, which is not 0.
  const int p = listening_port_.load();
  if (p == 0) return std::nullopt;
  return p;
}

// ---- Lifecycle

void LNWorker::start_network(Network& network) {
  // Must come before start_with: that already adds the configured peers, and current_proxy reads
  // network_ for each of them. Set later, those first connections would go out without the
  // network's proxy.
  network_ = &network;
  start_with(network.event_loop(), network.config(), ln::channel_db(network));
}

void LNWorker::start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ChannelDB> db) {
  {
    std::lock_guard lock(lock_);
    // Stopping leaves loop_ set, so a stopped worker cannot be started again either; a new object
    // is needed.
    if (loop_) throw std::logic_error("LNWorker: started twice");
    loop_ = &loop;
    config_ = &config;
    channel_db_ = std::move(db);
    // Two groups, because main_loop waits for taskgroup_ to finish. Were it a member of the group
    // it joins, it would wait for itself.
    taskgroup_ = std::make_shared<TaskGroup>(loop);
    main_group_ = std::make_shared<TaskGroup>(loop);
  }
  // The callback holds a bare this; stop and the destructor therefore drop the handle first.
  proxy_callback_ = register_callback({"proxy_set"}, [this](const std::string&, const EventArgs&) {
    on_proxy_changed();
  });
  // The configured peers: [host, port, node id hex].
  const json configured = connect_configured_peers_ ? config.get("lightning_peers", json::array()) : json::array();
  if (configured.is_array()) {
    for (const json& e : configured) {
      try {
        if (!e.is_array() || e.size() != 3) throw ValueError("expected [host, port, node id]");
        // The port may be a number or text, so 9735 and "9735" give the same peer. A bad entry is
        // logged and the next one still gets its turn.
        const int port = e[1].is_string() ? std::stoi(e[1].get<std::string>()) : e[1].get<int>();
        _add_peer(e[0].get<std::string>(), port, bfh(e[2].get<std::string>()));
      } catch (const std::exception& ex) {
        logger().errorf("cannot add configured peer {}: {}", e.dump(), ex.what());
      }
    }
  }
  main_group_->spawn(main_loop());
}

Awaitable<void> LNWorker::main_loop() {
  logger().info("starting taskgroup.");
  auto group = taskgroup();
  try {
    group->spawn(_maintain_connectivity());
    co_await group->join();
  } catch (...) {
    // Cancellation is the normal end on stop and is not logged as a failure.
    if (!is_cancellation(std::current_exception())) logger().exception("taskgroup died.");
  }
  logger().info("taskgroup stopped.");
}

Awaitable<void> LNWorker::stop_async() {
  // Set here too, so that a stop() that follows, such as the destructor's, finds the work done and
  // returns.
  stopped_ = true;
  proxy_callback_.reset();
  // The listener closes first, or new connections could still be admitted while the present peers
  // are being closed.
  if (auto server = std::static_pointer_cast<tcp::acceptor>(listening_server())) {
    boost::system::error_code ec;
    server->close(ec);
  }
  // Peers end by closing their connections, which lets each peer's own
  // tasks finish before the peer goes; the rest is cancelled after.
  for (auto& [id, peer] : peers()) {
    (void)id;
    peer->close_and_cleanup();
  }
  // Waits at most 5 seconds (500 rounds of 10 ms) for the peers' main loops to return.
  // PeerRunCount lowers the counter as each one ends; those still running after that are cancelled
  // with the group.
  for (int i = 0; i < 500 && peers_running_.load() > 0; ++i) co_await sleep(std::chrono::milliseconds(10));
  auto group = taskgroup();
  if (group) co_await group->cancel_remaining();
  std::shared_ptr<TaskGroup> main;
  {
    std::lock_guard lock(lock_);
    main = main_group_;
  }
  // main_loop goes last, since it is waiting on the group cancelled just before.
  if (main) co_await main->cancel_remaining();
}

void LNWorker::stop() {
  proxy_callback_.reset();
  // The exchange lets one caller through, so two threads stopping at the same time do not both run
  // the shutdown.
  if (!loop_ || stopped_.exchange(true)) return;
  if (loop_->is_loop_thread()) {
    // Cannot wait here: close what can be closed and let the tasks end.
    if (auto server = std::static_pointer_cast<tcp::acceptor>(listening_server())) {
      boost::system::error_code ec;
      server->close(ec);
    }
    if (auto g = taskgroup()) g->request_cancel();
    if (main_group_) main_group_->request_cancel();
    return;
  }
  // With the loop at rest no coroutine could run, and waiting for stop_async would just time out.
  if (!loop_->is_running()) return;
  // The 30 seconds leave room for the 5 that stop_async may spend on the peers, plus the
  // cancelling.
  run_sync(*loop_, stop_async(), std::chrono::seconds(30));
}

// ---- Connecting

void LNWorker::spawn_peer(const std::shared_ptr<Peer>& peer) {
  auto group = taskgroup();
  if (!group) throw std::logic_error("LNWorker: not started");
  // The lambda captures nothing and takes its values as parameters: parameters are copied into the
  // coroutine's frame, while captures would die with the lambda object at the end of this
  // statement. The shared pointer keeps the peer alive as long as its main loop runs.
  auto task = [](LNWorker* w, std::shared_ptr<Peer> p) -> Awaitable<void> {
    PeerRunCount running(w->peers_running_);
    co_await p->main_loop();
  }(this, peer);
  group->spawn(std::move(task));
}

// Returns the existing peer if the node is in the table, otherwise creates one and starts it
// without waiting for the connection. lock_ is held throughout and taken again by current_proxy
// and taskgroup, so it has to be recursive. Keeping it across lookup and insertion prevents two
// threads from adding the same node twice.
std::shared_ptr<Peer> LNWorker::_add_peer(const std::string& host, int port, const Bytes& node_id) {
  std::lock_guard lock(lock_);
  if (auto it = peers_.find(node_id); it != peers_.end()) return it->second;
  const LNPeerAddr addr(host, port, node_id);
  // Noted before the checks below, so an address refused as our own also waits for its retry time
  // instead of coming up again every second.
  _trying_addr_now(addr);
  logger().infof("adding peer {}", addr.to_string());
  if (node_id == node_keypair_.pubkey) throw ErrorAddingPeer("cannot connect to self");
  std::optional<MySocksProxy> proxy;
  // The proxy is copied into the transport at this moment; a later change reaches the peer only by
  // closing it and connecting anew.
  if (auto p = current_proxy()) proxy = *p;
  auto transport = std::make_shared<LNTransport>(node_keypair_.privkey, addr, proxy);
  auto peer = std::make_shared<Peer>(*this, node_id, transport);
  spawn_peer(peer);
  peers_[node_id] = peer;
  return peer;
}

// The first IP literal wins, as it needs no name lookup; without one a random entry is taken. From
// [name, IP 1, IP 2] the result is IP 1, from [name 1, name 2] either of them. The timestamps have
// no say.
std::optional<std::tuple<std::string, int, std::int64_t>> LNWorker::choose_preferred_address(
    const std::vector<std::tuple<std::string, int, std::int64_t>>& addrs) {
  if (addrs.empty()) return std::nullopt;
  for (const auto& a : addrs)
    if (is_ip_address(std::get<0>(a))) return a;
  std::uniform_int_distribution<std::size_t> pick(0, addrs.size() - 1);
  return addrs[pick(rng())];
}

std::vector<std::string> LNWorker::resolve_host(const std::string& host) const {
  if (is_ip_address(host)) return {host};
  return host_resolver_ ? host_resolver_(host) : system_resolve_host(host);
}

Awaitable<std::shared_ptr<Peer>> LNWorker::add_peer_async(std::string connect_str) {
  // The whole text is checked before a connection is looked up or made: a
  // malformed string is refused even for a node already connected.  A
  // well-formed one reuses that connection, whose other end the handshake
  // authenticated as the node id.
  ConnectString parsed = parse_connect_str(connect_str);
  const Bytes node_id = parsed.node_id;
  {
    std::lock_guard lock(lock_);
    if (auto it = peers_.find(node_id); it != peers_.end()) co_return it->second;
  }
  std::string host;
  int port = LN_DEFAULT_PEER_PORT;
  if (parsed.addr) {
    host = parsed.addr->host();
    port = parsed.addr->port();
  } else {
    std::vector<std::tuple<std::string, int, std::int64_t>> addrs;
    if (auto db = channel_db())
      for (const NodeAddress& a : db->get_node_addresses(node_id))
        addrs.emplace_back(a.host, static_cast<int>(a.port), a.timestamp);
    if (addrs.empty()) throw ConnStringFormatError("Don't know any addresses for node: " + bh2u(node_id));
    const auto chosen = choose_preferred_address(addrs);
    host = std::get<0>(*chosen);
    port = std::get<1>(*chosen);
  }
  // Through a proxy the proxy resolves the name: a lookup of our own would
  // leak it past the proxy.
  if (!has_proxy()) {
    // The lookup runs on another thread, so it gets its own copies of the name and the resolver
    // and does not touch the worker.
    const std::string h = host;
    HostResolver resolver = host_resolver_;
    bool resolved = false;
    try {
      // Named, not a temporary of the co_await expression.
      std::function<std::vector<std::string>()> lookup = [h, resolver] {
        if (is_ip_address(h)) return std::vector<std::string>{h};
        return resolver ? resolver(h) : system_resolve_host(h);
      };
      const auto addrs = co_await run_blocking<std::vector<std::string>>(std::move(lookup));
      // The addresses found are not used: this only tells the caller early that a name is wrong.
      // The peer is created with the name itself, so the transport looks it up again when it
      // connects.
      resolved = !addrs.empty();
    } catch (const DnsError&) {
      resolved = false;
    }
    if (!resolved) throw ConnStringFormatError("Hostname does not resolve (getaddrinfo failed)");
  }
  // The node may have been added during the lookup; _add_peer checks the table again and then
  // returns that peer.
  co_return _add_peer(host, port, node_id);
}

std::shared_ptr<Peer> LNWorker::add_peer(const std::string& connect_str) {
  if (!loop_) throw std::logic_error("LNWorker: not started");
  // Blocks until the coroutine ends, so it must be called from a thread other than the loop's,
  // which would wait for itself.
  return run_sync(*loop_, add_peer_async(connect_str));
}

// ---- Connectivity

Awaitable<void> LNWorker::_maintain_connectivity() {
  for (;;) {
    // The switch is read in each round, so connecting can be turned on or off while the worker
    // runs.
    if (connectivity_loop_) co_await maintain_connectivity_once();
    co_await sleep(std::chrono::seconds(1));
  }
}

Awaitable<void> LNWorker::maintain_connectivity_once() {
  auto table_size = [this] {
    std::lock_guard lock(lock_);
    return peers_.size();
  };
  // Peers still connecting count as well; otherwise each round would dial more while the first
  // attempts are under way.
  if (table_size() >= NUM_PEERS_TARGET) co_return;
  const auto candidates = co_await _get_next_peers_to_try();
  for (const LNPeerAddr& p : candidates) {
    // DNS seeds give several at once: never more than the target.
    if (table_size() >= NUM_PEERS_TARGET) break;
    // Asked again although the candidates were filtered: the same address can occur twice in a
    // batch, and adding the first marks it as tried.
    if (!_can_retry_addr(p)) continue;
    try {
      _add_peer(p.host(), p.port(), p.pubkey());
    } catch (const ErrorAddingPeer& e) {
      logger().infof("failed to add peer: {}. exc: {}", p.to_string(), e.what());
    }
  }
}

// Tries the sources in order and stops at the first that gives something: recent peers, random
// nodes of the store, the fallback list, then DNS seeds. The first three return a single address,
// so the connectivity loop adds one peer per round; the seeds return several.
Awaitable<std::vector<LNPeerAddr>> LNWorker::_get_next_peers_to_try() {
  auto db = channel_db();
  // Before the store is loaded it could look empty, and the search would pass on to the fallback
  // list too early.
  if (db) co_await db->wait_data_loaded();
  std::set<Bytes> connected;
  {
    std::lock_guard lock(lock_);
    for (const auto& kv : peers_) connected.insert(kv.first);
  }
  const double now_t = clock ? clock() : wall_clock();
  if (db) {
    // Recent peers first, in the store's order.
    for (const LNPeerAddr& p : db->get_recent_peers())
      if (!connected.count(p.pubkey()) && _can_retry_addr(p, now_t)) co_return std::vector<LNPeerAddr>{p};
    // Then random nodes of the store.
    for (const Bytes& node_id : db->get_200_randomly_sorted_nodes_not_in(connected)) {
      std::vector<std::tuple<std::string, int, std::int64_t>> addrs;
      for (const NodeAddress& a : db->get_node_addresses(node_id))
        addrs.emplace_back(a.host, static_cast<int>(a.port), a.timestamp);
      const auto chosen = choose_preferred_address(addrs);
      // A node without known addresses gives no choice and is passed over.
      if (!chosen) continue;
      try {
        LNPeerAddr p(std::get<0>(*chosen), std::get<1>(*chosen), node_id);
        if (!_can_retry_addr(p, now_t)) continue;
        co_return std::vector<LNPeerAddr>{p};
      } catch (const std::exception&) {
        continue;
      }
    }
  }
  // Then the fallback list of the network.
  std::optional<std::vector<LNPeerAddr>> fallback;
  {
    std::lock_guard lock(lock_);
    fallback = fallback_override_ ? *fallback_override_ : fallback_nodes_for_net();
  }
  // No list at all ends the search, whereas an empty one, or one whose nodes are all connected or
  // waiting for a retry, goes on to the DNS seeds.
  if (!fallback) co_return std::vector<LNPeerAddr>{};
  std::vector<LNPeerAddr> retryable;
  for (const LNPeerAddr& p : *fallback)
    if (!connected.count(p.pubkey()) && _can_retry_addr(p, now_t)) retryable.push_back(p);
  if (!retryable.empty()) {
    std::uniform_int_distribution<std::size_t> pick(0, retryable.size() - 1);
    co_return std::vector<LNPeerAddr>{retryable[pick(rng())]};
  }
  // Last, the DNS seeds; never behind a proxy (the lookups would bypass it).
  if (has_proxy()) co_return std::vector<LNPeerAddr>{};
  std::function<std::vector<LNPeerAddr>()> ask_seeds = [this] { return _get_peers_from_dns_seeds(); };
  co_return co_await run_blocking<std::vector<LNPeerAddr>>(std::move(ask_seeds));
}

std::vector<LNPeerAddr> LNWorker::_get_peers_from_dns_seeds() {
  std::vector<std::string> seeds;
  SrvResolver srv;
  HostResolver hosts;
  {
    // This runs on a blocking thread, so the settings are copied under the lock and the slow
    // queries below run without it.
    std::lock_guard lock(lock_);
    seeds = dns_seeds_override_ ? *dns_seeds_override_ : net().LN_DNS_SEEDS;
    srv = srv_resolver_;
    hosts = host_resolver_;
  }
  if (seeds.empty()) return {};
  std::uniform_int_distribution<std::size_t> pick(0, seeds.size() - 1);
  const std::string seed = seeds[pick(rng())];
  logger().infof("asking dns seed \"{}\" for ln peers", seed);
  // The realm goes in front of the seed's name: with realm byte 0 the question is for "r0.<seed>".
  const std::string name = "r" + std::to_string(net().LN_REALM_BYTE) + "." + seed;
  std::vector<SrvRecord> answers;
  try {
    answers = srv ? srv(name) : resolve_dns_srv_records(name);
  } catch (const DnsError& e) {
    logger().infof("failed querying dns seed \"{}\" for ln peers: {}", seed, e.what());
    return {};
  }
  std::shuffle(answers.begin(), answers.end(), rng());
  // Each answer kept costs one more host lookup, so the number is capped. It stays above the
  // target because some answers fail to resolve or parse. Shuffling first makes the cut random
  // instead of following the server's order.
  if (answers.size() > 2 * NUM_PEERS_TARGET) answers.resize(2 * NUM_PEERS_TARGET);
  std::vector<LNPeerAddr> peers;
  for (const SrvRecord& rec : answers) {
    std::vector<std::string> addrs;
    try {
      addrs = hosts ? hosts(rec.host) : system_resolve_host(rec.host);
    } catch (const DnsError& e) {
      logger().infof("failed resolving {}: {}", rec.host, e.what());
      continue;
    }
    if (addrs.empty()) continue;
    try {
      // The first label of the host name carries the node id in bech32: from "<id>.<rest>" this
      // keeps "<id>". A label that does not decode is logged and its record skipped.
      const std::string label = rec.host.substr(0, rec.host.find('.'));
      const Bytes node_id = get_compressed_pubkey_from_bech32(label);
      peers.emplace_back(addrs.front(), rec.port, node_id);
    } catch (const std::exception& e) {
      logger().infof("error with parsing peer from dns seed: {}", e.what());
    }
  }
  logger().infof("got {} ln peers from dns seed", peers.size());
  return peers;
}

// ---- Listening

bool LogThrottle::note(const std::string& kind, double now) {
  // The first event of a kind opens a window and may be logged; later ones inside it are just
  // counted. With an interval of 60, events at 0, 10 and 20 return true, false, false and leave a
  // count of 2. At 60 the window has passed: flush reports the 2, and the next event opens a new
  // one.
  auto it = windows_.find(kind);
  if (it != windows_.end() && now < it->second.start + interval_) {
    ++it->second.counted;
    return false;
  }
  // A passed interval with a count must be flushed first, or its count is
  // lost: the caller flushes before it notes.
  windows_[kind] = Window{now, 0};
  return true;
}

std::vector<std::pair<std::string, std::size_t>> LogThrottle::flush(double now) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now < it->second.start + interval_) {
      ++it;
      continue;
    }
    if (it->second.counted > 0) out.emplace_back(it->first, it->second.counted);
    // Passed windows are erased even with a count of 0, so the map holds no kinds that have gone
    // quiet.
    it = windows_.erase(it);
  }
  return out;
}

// A byte stream that remembers when it last received anything.
class LNWorker::ActivityStream : public TransportStream {
 public:
  // Starts at the time of creation, so a connection that has sent nothing yet is as idle as it is
  // old, not idle since time 0.
  ActivityStream(std::shared_ptr<TransportStream> inner, std::function<double()> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)), last_(clock_()) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = co_await inner_->read_some(buffer);
    // Data received counts as activity, data we send does not: a peer that stays silent while we
    // write to it still grows idle.
    if (n > 0) last_ = clock_();
    co_return n;
  }
  asio::awaitable<void> write_all(ByteSpan data) override { co_await inner_->write_all(data); }
  void close() noexcept override { inner_->close(); }
  double last_activity() const { return last_; }

 private:
  std::shared_ptr<TransportStream> inner_;
  std::function<double()> clock_;
  double last_;
};

// The entry of one connection in its handshake, in pending_ from oldest to newest. The weak
// pointer leaves the transport's life to the task that runs it, and dropped tells that task that
// the failure was our own doing and has been logged.
struct LNWorker::PendingHandshake {
  std::string address;
  std::weak_ptr<LNResponderTransport> transport;
  bool dropped = false;
};

double LNWorker::now_seconds() const { return clock ? clock() : wall_clock(); }

void LNWorker::set_incoming_limits(const IncomingLimits& limits) {
  limits_ = limits;
  log_throttle_.set_interval(limits.log_interval);
}

std::optional<std::string> LNWorker::listening_address() const {
  std::lock_guard lock(lock_);
  return listening_address_;
}

std::optional<std::string> LNWorker::listen_error() const {
  std::lock_guard lock(lock_);
  return listen_error_;
}

// Reads the counter and not pending_, which is changed without a lock; admit_handshake and
// forget_pending keep the two in step.
std::size_t LNWorker::incoming_handshakes() const { return pending_count_.load(); }

std::size_t LNWorker::incoming_peers() const {
  std::lock_guard lock(lock_);
  return incoming_.size();
}

void LNWorker::log_throttled(LogLevel level, const std::string& kind, const std::string& line) {
  // note would overwrite a passed window and its count, so the summaries go out first.
  flush_throttled_logs();
  if (log_throttle_.note(kind, now_seconds())) {
    logger().log(level, line, logging_shortcut());
  }
}

void LNWorker::flush_throttled_logs() {
  for (const auto& [kind, n] : log_throttle_.flush(now_seconds())) {
    auto it = throttled_summaries_.find(kind);
    // A kind without a registered text has its count discarded. The texts take two values in this
    // order: the count and the interval in seconds.
    if (it == throttled_summaries_.end()) continue;
    const std::string text = fmt::format(fmt::runtime(it->second.second), n, log_throttle_.interval());
    logger().log(it->second.first, text, logging_shortcut());
  }
}

// Set on the loop, read from the threads that start and stop the worker too.
std::shared_ptr<void> LNWorker::listening_server() const {
  std::lock_guard lock(lock_);
  return server_;
}

Awaitable<void> LNWorker::maybe_listen() {
  // Not a coroutine itself: the attempt counts as pending from the call on,
  // so that a caller asking right after start sees it coming.
  const std::string listen = config().get_string("lightning_listen");
  if (!listen.empty() && !listening_server()) listen_pending_ = true;
  return listen_now();
}

Awaitable<void> LNWorker::listen_now() {
  // Clears the flag on every way out of the coroutine, whether a return, an error or cancellation,
  // so nobody goes on waiting for an attempt that has ended.
  struct EndPending {
    std::atomic<bool>& flag;
    ~EndPending() { flag = false; }
  } end_pending{listen_pending_};
  const std::string listen = config().get_string("lightning_listen");
  if (listen.empty() || listening_server()) co_return;
  logger().infof("lightning_listen enabled. will try to bind: {}", listen);
  auto fail = [this](std::string text) {
    logger().error(text);
    std::lock_guard lock(lock_);
    // Kept for listen_error(), which may be asked from another thread; the address is cleared so
    // that the two never contradict each other.
    listen_error_ = std::move(text);
    listening_address_.reset();
  };
  std::string host;
  int port = 0;
  try {
    auto [h, p] = split_host_port(listen);
    host = h;
    port = std::stoi(p);
    // Port 0 is allowed: the system then picks a free port, which is read back after binding.
    if (port < 0 || port > 65535) throw ValueError("port out of range");
  } catch (const std::exception& e) {
    fail(fmt::format("failed to parse config key 'lightning_listen'. got: {}", e.what()));
    co_return;
  }
  // A host containing a colon is an IPv6 literal and needs brackets, or its end could not be told
  // from the port: host h with port 9735 becomes "[h]:9735".
  const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<tcp::acceptor> acceptor;
  try {
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    auto results = co_await resolver.async_resolve(host, service, asio::use_awaitable);
    if (results.empty()) throw ValueError("no address for " + host);
    // Already listening (a second call while the first resolved).
    if (listening_server()) co_return;
    // Only the first resolved address is bound, so a name with several addresses listens on one of
    // them.
    const tcp::endpoint ep = results.begin()->endpoint();
    acceptor = std::make_shared<tcp::acceptor>(ex);
    acceptor->open(ep.protocol());
    // Lets a restarted program bind the port again while connections of its last run still linger
    // in the system.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
  } catch (const std::exception& e) {
    // Cancellation belongs to the shutdown and must travel on; recorded as a listen error it would
    // mislead.
    if (is_cancellation(std::current_exception())) throw;
    fail(fmt::format("cannot listen for lightning p2p. error: {}: {}", address, e.what()));
    co_return;
  }
  {
    std::lock_guard lock(lock_);
    server_ = acceptor;
  }
  // Asked from the socket, not taken from the configuration, because the two differ when port 0
  // was configured.
  const int bound = acceptor->local_endpoint().port();
  listening_port_ = bound;
  {
    std::lock_guard lock(lock_);
    listen_error_.reset();
    listening_address_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  }
  logger().infof("listening for lightning p2p on {}", *listening_address());
  taskgroup()->spawn(accept_loop(acceptor));
  taskgroup()->spawn(listener_log_upkeep(acceptor));
}

Awaitable<void> LNWorker::listener_log_upkeep(std::shared_ptr<void> server) {
  auto acceptor = std::static_pointer_cast<tcp::acceptor>(server);
  // Without this task the count of a burst would stay unreported until some later event was
  // logged. It ends within half a second of the listener's closing.
  while (acceptor->is_open()) {
    co_await sleep(std::chrono::milliseconds(500));
    flush_throttled_logs();
  }
}

Awaitable<void> LNWorker::accept_loop(std::shared_ptr<void> server) {
  auto acceptor = std::static_pointer_cast<tcp::acceptor>(server);
  throttled_summaries_["accept"] = {LogLevel::WARNING,
                                    "accepting incoming connections failed {} more times in the last {} s"};
  // Consecutive failures wait 100, 200, 400, 800 and then 1000 ms each; one accepted connection
  // brings the wait back to 100.
  auto backoff = std::chrono::milliseconds(100);
  for (;;) {
    tcp::socket socket(acceptor->get_executor());
    std::string failure;
    try {
      socket = co_await acceptor->async_accept(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // Closing the listener makes the pending accept fail as if cancelled. With the acceptor
      // closed that is the regular end; with it still open the task itself was cancelled, and that
      // must be passed on.
      if (is_cancellation(std::current_exception()) && !acceptor->is_open()) co_return;
      if (is_cancellation(std::current_exception())) throw;
      failure = e.what();
    }
    if (!acceptor->is_open()) co_return;  // the server was closed
    if (!socket.is_open()) {
      // A passing failure (out of file descriptors, a connection reset
      // before it was accepted) must not end the worker: wait, longer while
      // it lasts, and log it once per interval.
      log_throttled(LogLevel::WARNING, "accept",
                    fmt::format("accepting an incoming connection failed: {}; waiting {} ms", failure,
                                backoff.count()));
      co_await sleep(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(100);
    admit_handshake(std::make_shared<tcp::socket>(std::move(socket)));
  }
}

// Makes room in the pool if needed, then starts the handshake as a task of its own, so a slow one
// does not hold up the accept loop.
void LNWorker::admit_handshake(std::shared_ptr<void> socket_holder) {
  auto socket = std::static_pointer_cast<tcp::socket>(socket_holder);
  boost::system::error_code ec;
  // Read before the socket is moved into the stream below. Connections whose address cannot be
  // read share the name "unknown", and with it one per-address share.
  const auto remote = socket->remote_endpoint(ec);
  // Gone before we looked at it: its handshake fails at once.
  const std::string address = ec ? std::string("unknown") : remote.address().to_string();
  // Room in the pool: the oldest pending handshake of this address goes
  // when the address has its share, else the oldest of all when the pool
  // is full.  A connection that never speaks thus holds its slot only
  // until newer ones need it.
  std::size_t of_address = 0;
  for (const auto& p : pending_) of_address += p->address == address;
  // With a share of 2 and A1, B1, A2 pending, a new connection from A drops A1 and leaves B1, A2,
  // A3. One address thus replaces its own handshakes before it can push out those of others.
  if (of_address >= limits_.max_handshakes_per_address) {
    for (const auto& p : pending_)
      if (p->address == address) {
        drop_pending(p, "too many handshakes from one address");
        // Needed right after the drop: it erased an element of the list being walked, so the
        // loop's iterators no longer hold.
        break;
      }
  } else if (pending_.size() >= limits_.max_handshakes && !pending_.empty()) {
    drop_pending(pending_.front(), "too many handshakes in progress");
  }
  auto activity = std::make_shared<ActivityStream>(make_tcp_transport_stream(std::move(*socket)),
                                                   [this] { return now_seconds(); });
  auto transport = std::make_shared<LNResponderTransport>(node_keypair_.privkey, activity);
  transport->set_handshake_timeout(limits_.handshake_timeout);
  auto pending = std::make_shared<PendingHandshake>();
  pending->address = address;
  pending->transport = transport;
  pending_.push_back(pending);
  pending_count_ = pending_.size();
  taskgroup()->spawn(run_incoming(std::move(transport), std::move(pending), std::move(activity)));
}

// The flag is set before the transport is closed, since the close makes the handshake fail and
// run_incoming then reads it. The slot is freed at once, without waiting for that task to wake up.
void LNWorker::drop_pending(std::shared_ptr<PendingHandshake> pending, const std::string& why) {
  // By value: `pending` may be an element of pending_, which this erases.
  pending->dropped = true;
  forget_pending(pending);
  if (auto t = pending->transport.lock()) t->close();
  const std::string kind = "drop:" + why;
  // why becomes part of a format string, so it must not contain braces. Each reason is a kind of
  // its own and is throttled separately.
  throttled_summaries_.try_emplace(kind, LogLevel::INFO,
                                   "dropped {} more pending incoming handshakes in the last {} s: " + why);
  log_throttled(LogLevel::INFO, kind,
                fmt::format("dropping the oldest pending incoming handshake (from {}): {}", pending->address, why));
}

void LNWorker::forget_pending(const std::shared_ptr<PendingHandshake>& pending) {
  auto it = std::find(pending_.begin(), pending_.end(), pending);
  // May be called twice for one entry, by drop_pending and then by the failing handshake; the
  // second call finds nothing and changes nothing.
  if (it != pending_.end()) pending_.erase(it);
  pending_count_ = pending_.size();
}

// Takes one incoming connection from handshake to the end of its peer. A failed handshake is
// logged and forgotten; a finished one gives the node id, which decides whether the peer replaces
// an older connection, makes an idle one leave, or is refused. Then the peer's main loop runs
// inside this same task.
Awaitable<void> LNWorker::run_incoming(std::shared_ptr<LNResponderTransport> transport,
                                       std::shared_ptr<PendingHandshake> pending,
                                       std::shared_ptr<ActivityStream> activity) {
  Bytes node_id;
  try {
    node_id = co_await transport->handshake();
  } catch (...) {
    forget_pending(pending);
    if (is_cancellation(std::current_exception())) throw;
    if (pending->dropped) co_return;  // counted when it was dropped
    throttled_summaries_.try_emplace("handshake", LogLevel::INFO,
                                     "{} more handshake failures from incoming connections in the last {} s");
    log_throttled(LogLevel::INFO, "handshake",
                  fmt::format("handshake failure from incoming connection: {}", exc_text(std::current_exception())));
    co_return;
  }
  // The slot is freed as soon as the handshake is done, so that established peers do not count
  // against the handshake limits.
  forget_pending(pending);
  auto peer = std::make_shared<Peer>(*this, node_id, transport);
  std::shared_ptr<Peer> old;
  {
    std::lock_guard lock(lock_);
    if (auto it = peers_.find(node_id); it != peers_.end()) old = it->second;
  }
  // The old connection of this node ends first, so that its clean-up finds
  // its own entry, not the new one.
  if (old) old->close_and_cleanup();
  const bool partner = is_channel_peer(node_id);
  std::shared_ptr<Peer> victim;
  {
    std::lock_guard lock(lock_);
    // The node's own entry does not count, since the new connection takes its place: with a limit
    // of 10 and 10 entries, one of them this node's, there are 9 others and nobody has to leave.
    std::size_t others = incoming_.size() - incoming_.count(node_id);
    if (others >= limits_.max_peers) {
      // The longest-idle stranger; channel peers are never dropped here.
      const IncomingPeer* idlest = nullptr;
      for (const auto& [id, in] : incoming_) {
        if (id == node_id || in.peer.expired() || is_channel_peer(id)) continue;
        // A smaller last_activity means a longer silence, so the smallest one wins.
        if (!idlest || in.activity->last_activity() < idlest->activity->last_activity()) idlest = &in;
      }
      const bool idle_enough =
          idlest && now_seconds() - idlest->activity->last_activity() >= limits_.stranger_idle;
      // At the limit a channel peer displaces the idlest stranger however recently it spoke, while
      // a stranger does so only if that one has been silent for stranger_idle seconds. When there
      // is no stranger to displace, a channel peer falls through both branches and is let in above
      // the limit; a stranger is refused.
      if (idlest && (partner || idle_enough)) {
        victim = idlest->peer.lock();
      } else if (!partner) {
        throttled_summaries_.try_emplace("refuse", LogLevel::INFO,
                                         "refused {} more incoming connections in the last {} s: too many incoming peers");
        log_throttled(LogLevel::INFO, "refuse",
                      fmt::format("refusing incoming peer {} from {}: too many incoming peers", bh2u(node_id),
                                  pending->address));
        transport->close();
        co_return;
      }
    }
    if (auto it = peers_.find(node_id); it != peers_.end() && it->second != peer) {
      // Another connection of that node won the race meanwhile.
      auto other = it->second;
      // Closed before the table is written, so that its clean-up removes its own entry and not the
      // one stored next.
      other->close_and_cleanup();
    }
    peers_[node_id] = peer;
    // The activity stream is stored with the peer, because later arrivals compare idle times
    // through it. The weak pointer in the entry leaves ownership to peers_ and the running task.
    incoming_[node_id] = IncomingPeer{peer, activity};
  }
  if (victim) {
    throttled_summaries_.try_emplace("evict", LogLevel::INFO,
                                     "dropped {} more idle incoming peers in the last {} s to make room");
    log_throttled(LogLevel::INFO, "evict",
                  fmt::format("dropping idle incoming peer {} to make room for {}{}", bh2u(victim->pubkey()),
                              bh2u(node_id), partner ? " (a channel peer)" : ""));
    // Done after the lock is released and the new peer is in the table; the victim has another
    // node id, so its clean-up does not touch the new entry.
    victim->close_and_cleanup();
  }
  PeerRunCount running(peers_running_);
  co_await peer->main_loop();
}

void LNWorker::on_proxy_changed() {
  // Each connection keeps the proxy it was made with, so all of them are closed and made again
  // through the new one.
  for (auto& [id, peer] : peers()) {
    (void)id;
    peer->close_and_cleanup();
  }
  // Failures under the old proxy say nothing about the new one; without this, addresses would sit
  // out their old retry delays first.
  _clear_addr_retry_times();
}

// ---------------------------------------------------------------------------
// LNGossip

LnFeatures LNWorker::default_features() {
  return LnFeatures::OPTION_DATA_LOSS_PROTECT_OPT | LnFeatures::OPTION_STATIC_REMOTEKEY_OPT |
         LnFeatures::VAR_ONION_OPT | LnFeatures::PAYMENT_SECRET_OPT;
}

// Works under a throwaway identity with a new random key for each object, and asks for gossip
// queries on top of the default features.
LNGossip::LNGossip()
    : LNWorker(random_gossip_root(),
               LNWorker::default_features() | LnFeatures::GOSSIP_QUERIES_OPT | LnFeatures::GOSSIP_QUERIES_REQ,
               "lngossip", 'g') {}

void LNGossip::start_network(Network& network) {
  // The base keeps the network's parts and comes back to start_with.
  LNWorker::start_network(network);
}

void LNGossip::start_with(EventLoop& loop, SimpleConfig& config, std::shared_ptr<ChannelDB> db) {
  LNWorker::start_with(loop, config, std::move(db));
  // Must follow the base's start, which creates the task group; before it there is nothing to
  // spawn into.
  taskgroup()->spawn(maintain_db());
}

void LNGossip::add_new_ids(const std::vector<ShortChannelID>& ids) {
  // Only the given ids are looked up, not the whole store copied.
  const auto db = channel_db();
  // Without a store there is nothing to compare with, so all the given ids count as unknown.
  const std::vector<ShortChannelID> unknown = db ? db->unknown_channel_ids(ids) : ids;
  std::size_t n = 0;
  {
    std::lock_guard lock(ids_mutex_);
    unknown_ids_.insert(unknown.begin(), unknown.end());
    n = unknown_ids_.size();
  }
  // The callbacks run after the lock is released, so a listener may ask for the number of unknown
  // ids without blocking itself.
  logger().infof("unknown ids: {}", n);
  trigger_callback("unknown_channels", static_cast<std::int64_t>(n));
  trigger_callback("gossip_peers", static_cast<std::int64_t>(num_peers()));
  trigger_callback("ln_gossip_sync_progress");
}

// Takes up to 500 ids out of the set, so no two callers get the same ones: 1200 waiting ids go out
// as 500, 500 and 200, then an empty list. An id whose query brings no answer is gone from here
// until add_new_ids hands it in again.
std::vector<ShortChannelID> LNGossip::get_ids_to_query() {
  constexpr std::size_t N = 500;
  std::vector<ShortChannelID> out;
  std::size_t left = 0;
  {
    std::lock_guard lock(ids_mutex_);
    while (!unknown_ids_.empty() && out.size() < N) {
      out.push_back(*unknown_ids_.begin());
      unknown_ids_.erase(unknown_ids_.begin());
    }
    left = unknown_ids_.size();
  }
  trigger_callback("unknown_channels", static_cast<std::int64_t>(left));
  trigger_callback("ln_gossip_sync_progress");
  return out;
}

std::size_t LNGossip::num_unknown_ids() const {
  std::lock_guard lock(ids_mutex_);
  return unknown_ids_.size();
}

std::tuple<std::int64_t, std::int64_t, std::int64_t> LNGossip::compute_sync_progress(
    std::size_t num_unknown, const std::array<std::size_t, 3>& counts) {
  // Channels with one or two known policies count as synced; those with none and the unknown ids
  // only add to the total.
  const auto synced = static_cast<std::int64_t>(counts[1] + counts[2]);
  const auto total = static_cast<std::int64_t>(num_unknown + counts[0] + counts[1] + counts[2]);
  const double progress = (synced && total) ? static_cast<double>(synced) / static_cast<double>(total) : 0.0;
  // Rounded to the nearest integer, halves to even (the default mode).
  std::int64_t percent = static_cast<std::int64_t>(std::nearbyint(std::min(progress * 100.0 / 0.95, 100.0)));
  // Early on the total is small too, and the ratio would look nearly done: 150 synced of 150 would
  // show 100 percent, but is reported as 0.
  if (synced < 200) percent = 0;
  return {synced, total, percent};
}

std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> LNGossip::get_sync_progress_estimate() const {
  // Without an initialised peer nothing is being synced, so there is no value rather than a stale
  // percentage.
  if (num_peers() == 0) return std::nullopt;
  auto db = channel_db();
  const std::array<std::size_t, 3> counts = db ? db->get_num_channels_partitioned_by_policy_count()
                                               : std::array<std::size_t, 3>{0, 0, 0};
  return compute_sync_progress(num_unknown_ids(), counts);
}

void LNGossip::maintain_db_once() {
  // While ids still wait to be queried the store is being filled, and pruning is left for a later
  // round.
  if (num_unknown_ids() != 0) return;
  auto db = channel_db();
  if (!db) return;
  db->prune_old_policies(max_age);
  db->prune_orphaned_channels();
}

Awaitable<void> LNGossip::maintain_db() {
  auto db = channel_db();
  if (!db) co_return;
  co_await db->wait_data_loaded();
  for (;;) {
    // The pause comes first, so the first prune runs two minutes after loading. It stands outside
    // the try block, so a cancellation ends the loop instead of being logged as a failed prune.
    co_await sleep(std::chrono::seconds(120));
    try {
      maintain_db_once();
    } catch (const std::exception& e) {
      // The store is a cache: a failed prune waits for the next round.
      logger().errorf("pruning the gossip store failed: {}", e.what());
    }
  }
}

}  // namespace vantorel::ln
