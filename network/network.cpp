/*
 * Runs the wallet's server connections: it chooses servers, opens and closes connections, makes
 * one of them the main one and restarts everything when the proxy or the oneserver setting
 * changes. _start creates a task group in which _maintain_sessions repeats a round of upkeep with
 * pauses of 100 ms. A server moves from connecting_ to interfaces_ once its connection is ready,
 * and switch_to_interface may then put it into interface_; interfaces_lock_ guards all three.
 * state_mutex_ guards the settings, the status and the task group. No mutex is held across a
 * co_await, so anything read before a wait may have changed after it.
 */
#include "network/network.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <random>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/fee_policy.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/simple_config.h"
#include "core/socks.h"
#include "core/util.h"
#include "core/constants.h"
#include "network/blockchain.h"
#include "network/interface.h"

namespace vantorel {

namespace {

// Guards the pointer below, which does not own the object: the constructor claims it, and the
// destructor or a failed constructor gives it back.
std::mutex instance_mutex;
Network* instance = nullptr;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can have for bytes outside ASCII.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Writes the proxy as mode:host:port:user:password, with an empty field for a missing or null key.
// Mode socks5, host ::1 and port 9050 without a user give "socks5:[::1]:9050::". A port stored as
// a number and one stored as text give the same result, which set_parameters relies on when it
// compares settings.
std::string serialize_proxy(const std::optional<json>& proxy) {
  if (!proxy || !proxy->is_object()) return "none";
  auto text = [&](const char* key) -> std::string {
    const auto it = proxy->find(key);
    if (it == proxy->end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return json_dumps(*it);
  };
  std::string host = text("host");
  // An IPv6 address contains the separator itself, so brackets keep its colons apart from those
  // between the fields.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}:{}:{}:{}:{}", text("mode"), host, text("port"), text("user"), text("password"));
}

json proxy_for_log(const json& proxy) {
  json shown = proxy;
  if (shown.is_object()) {
    const auto it = shown.find("password");
    // An empty password stays visible as empty, so the log still tells whether one was set; any
    // other value, even one that is not text, is masked.
    if (it != shown.end() && !(it->is_string() && it->get_ref<const std::string&>().empty())) *it = "****";
  }
  return shown;
}

std::string bucket_for_address(const std::string& host, const std::string& remote_ip) {
  if (host.size() >= 6 && lower(host).ends_with(".onion")) return BUCKET_NAME_OF_ONION_SERVERS;
  if (remote_ip.empty()) return "";
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(remote_ip, ec);
  if (ec || addr.is_loopback()) return "";
  if (addr.is_v4()) {
    auto bytes = addr.to_v4().to_bytes();
    bytes[2] = bytes[3] = 0;
    return boost::asio::ip::address_v4(bytes).to_string() + "/16";
  }
  auto bytes = addr.to_v6().to_bytes();
  // The first six bytes are the 48 bits of the prefix; the other ten are cleared.
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/48";
}

// other_buckets must not include the connection being judged. An ordinary bucket allows one
// connection, so a single other one in it is enough to refuse. Onion servers all share one bucket
// and get a wider limit: with a target of 10, five others still allow a sixth, and six others
// refuse a seventh.
bool healthy_spread_allows(const std::string& bucket, bool is_main_server,
                           const std::vector<std::string>& other_buckets) {
  if (is_main_server || bucket.empty()) return true;
  const auto in_bucket = static_cast<int>(std::count(other_buckets.begin(), other_buckets.end(), bucket));
  if (bucket == BUCKET_NAME_OF_ONION_SERVERS) return in_bucket <= NUM_TARGET_CONNECTED_SERVERS / 2;
  return in_bucket == 0;
}

// ---------------------------------------------------------------------------

Network::Network(SimpleConfig& config, Daemon* daemon)
    : Logger("network.Network"),
      NetworkRetryManager<ServerAddr>(MAX_RETRY_DELAY_NORMAL, INIT_RETRY_DELAY_NORMAL, MAX_RETRY_DELAY_URGENT,
                                      INIT_RETRY_DELAY_URGENT),
      config_(&config),
      daemon_(daemon),
      loop_(get_event_loop()),
      bhi_lock_(std::make_unique<EventLoopLock>()),
      default_server_changed_event_(std::make_unique<Event>()),
      restart_lock_(std::make_unique<EventLoopLock>()) {
  if (!loop_ || !loop_->is_running()) throw ValueError("event loop not running");
  {
    std::lock_guard lock(instance_mutex);
    if (instance) throw ValueError("Network is a singleton!");
    instance = this;
  }
  // The destructor does not run for a constructor that throws, so whatever fails from here on must
  // release the singleton slot in the handler, or no further Network could be created.
  try {
    read_blockchains(config);
    init_headers_file_for_best_chain();
    {
      std::string forkpoints;
      for (const auto& chain : blockchains.values()) {
        if (!forkpoints.empty()) forkpoints += ", ";
        forkpoints += std::to_string(chain->forkpoint());
      }
      logger().info("blockchains [" + forkpoints + "]");
    }
    _read_preferred_block();
    const json server = config.get("server");
    if (server.is_string()) {
      // Text that does not parse falls back to a local address with a warning, whereas a setting
      // that is neither text nor null makes the constructor throw.
      try {
        default_server_ = ServerAddr::from_str(server.get_ref<const std::string&>());
      } catch (const std::exception& e) {
        logger().warning(fmt::format("failed to parse server-string ({}); falling back to localhost:1:s. error: {}",
                                     to_literal(server), e.what()));
        default_server_ = ServerAddr::from_str("localhost:1:s");
      }
    } else if (!server.is_null()) {
      throw ValueError("invalid type for default_server: " + to_literal(server));
    } else {
      // Without a setting, a random server of the built-in list.  Some
      // networks ship none (regtest): then the network runs without a
      // chosen server until one is given.
      default_server_ = pick_random_server();
      if (!default_server_) logger().info("no server configured and no built-in servers: waiting for one");
    }
    server_peers_.set(json::object());
    _read_recent_servers();
    std::error_code ec;
    std::filesystem::create_directories(certs_dir(), ec);
    if (ec) throw FileSystemError(ec.value(), "cannot create " + certs_dir() + ": " + ec.message());
    auto_connect_.store(config.get_bool("auto_connect", true));
    oneserver_.store(config.get_bool("oneserver", false));
  } catch (...) {
    std::lock_guard lock(instance_mutex);
    instance = nullptr;
    throw;
  }
  // Comes last because the service receives this object and may use what was set up above. The
  // call logs a std::exception itself, so a failing watchtower does not undo the construction.
  if (config.get_bool("run_local_watchtower", false)) _init_local_watchtower();
}

Network::~Network() {
  // Its jobs refer to this object.
  if (!loop_->is_loop_thread()) _stop_local_watchtower();
  std::lock_guard lock(instance_mutex);
  if (instance == this) instance = nullptr;
}

Network* Network::get_instance() {
  std::lock_guard lock(instance_mutex);
  return instance;
}

// The jobs are stored in jobs_ and not used up, so a restart by set_parameters, which calls _start
// directly, spawns the same jobs again.
void Network::start(std::vector<NetworkJob> jobs) {
  run_sync(*loop_, [](Network* self, std::vector<NetworkJob> jobs) -> asio::awaitable<void> {
    self->jobs_ = std::move(jobs);
    co_await self->_start();
  }(this, std::move(jobs)));
}

void Network::stop() {
  // run_sync waits for work done by the loop, so calling it from the loop's own thread would wait
  // forever.
  assert_not_on_loop_thread(*loop_, "Network.stop: must not be called from network thread");
  // The local watchtower's jobs run on the connections: they go first.
  _stop_local_watchtower();
  // _stop bounds its own wait (2 s); the connections' clean-up refers to
  // this object, so it must have ended before the caller may destroy it.
  run_sync(*loop_, _stop(true));
}

// Reads the proxy and oneserver settings afresh from the config, but takes the server from
// default_server_. It throws when a task group is set or connections are left, so a restart has to
// go through _stop first.
asio::awaitable<void> Network::_start() {
  if (taskgroup()) throw VantorelError("network is running already");
  {
    std::lock_guard lock(interfaces_lock_);
    if (!interfaces_.empty()) throw VantorelError("network has open connections");
    // A mark left over from an earlier run would make _mark_connecting refuse that server for
    // good.
    connecting_.clear();
  }
  logger().info("starting network");
  _clear_addr_retry_times();
  // Has to come before the first connection is spawned, since _run_new_interface reads the proxy
  // to decide whether it may connect at all.
  _set_proxy(deserialize_proxy(config_->get("proxy")));
  oneserver_.store(config_->get_bool("oneserver", false));
  if (oneserver() && !net().TESTNET) {
    // Nothing can contradict a single server: say so where the user looks
    // when something seems wrong.
    const auto server = default_server();
    logger().warning(fmt::format(
        "oneserver: the header chain is the word of {} alone. A server can make up a chain with little work and "
        "show payments that are in no block of Litecoin's chain; with several servers the wallet follows the "
        "chain with the most work among them.",
        server ? server->to_str() : std::string("the server")));
  }
  const auto executor = co_await asio::this_coro::executor;
  auto group = std::make_shared<SilentTaskGroup>(executor);
  auto ended = std::make_shared<Event>();
  {
    // Published before anything is spawned: _spawn_in_taskgroup looks the group up through
    // taskgroup() and drops the task when there is none.
    std::lock_guard lock(state_mutex_);
    taskgroup_ = group;
    taskgroup_ended_ = ended;
  }
  // Without a chosen server (none configured, none built in) the network
  // runs without a main server until one is given.
  if (const auto server = default_server()) _spawn_in_taskgroup(_run_new_interface(*server), "_run_new_interface");
  // Runs outside the group because it joins the group; as a member it would wait for itself.
  spawn_detached(executor, _run_taskgroup(group, ended));
  trigger_callback("network_updated");
}

// Runs the maintenance loop and the caller's jobs until the group ends, and logs the failure that
// ended it unless that was a cancellation. It does not start a new group: taskgroup_ stays set
// until _stop clears it.
asio::awaitable<void> Network::_run_taskgroup(std::shared_ptr<TaskGroup> group, std::shared_ptr<Event> ended) {
  logger().info("starting taskgroup.");
  try {
    group->spawn(_maintain_sessions());
    for (const NetworkJob& job : jobs_)
      if (job) group->spawn(job());
    co_await group->join();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (!is_cancellation(failure)) logger().exception("taskgroup died. " + describe_exception(failure), failure);
  }
  logger().info("taskgroup stopped.");
  // Has to stay the last step: _stop takes this event as the sign that the coroutine no longer
  // touches the object.
  ended->set();
}

// Ends the tasks first and empties the tables afterwards, so that running tasks do not fill them
// again. With full_shutdown false, as in a restart, the Lightning jobs keep running. It also works
// when no group was ever started.
asio::awaitable<void> Network::_stop(bool full_shutdown) {
  logger().info("stopping network");
  std::shared_ptr<TaskGroup> group;
  std::shared_ptr<Event> ended;
  {
    std::lock_guard lock(state_mutex_);
    group = taskgroup_;
    ended = taskgroup_ended_;
  }
  if (group) {
    // Every task, and the coroutine that joins them (it still logs through
    // this object), must have ended within the limit.
    auto cancel_all = [](std::shared_ptr<TaskGroup> group, std::shared_ptr<Event> ended) -> asio::awaitable<void> {
      co_await group->cancel_remaining();
      if (ended) co_await ended->wait();
    };
    try {
      co_await wait_for(cancel_all(group, ended), std::chrono::seconds(2));
    } catch (const TimeoutError&) {
      // The shutdown goes on after the limit, so a stuck task cannot hold it up here.
      logger().info("taskgroup stop timed out");
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    taskgroup_.reset();
    taskgroup_ended_.reset();
  }
  if (full_shutdown) {
    const std::shared_ptr<LightningNetworkState> lightning = lightning_state();
    const auto services = lightning_services();
    if (lightning && services) {
      try {
        co_await services->stop(*lightning);
      } catch (const std::exception& e) {
        logger().errorf("stopping the Lightning jobs failed: {}", e.what());
      }
    }
  }
  {
    std::lock_guard lock(interfaces_lock_);
    interface_.reset();
    // An empty table is also what the next _start demands before it runs.
    interfaces_.clear();
    connecting_.clear();
  }
  if (!full_shutdown) trigger_callback("network_updated");
}

std::shared_ptr<TaskGroup> Network::taskgroup() const {
  std::lock_guard lock(state_mutex_);
  return taskgroup_;
}

std::optional<ServerAddr> Network::default_server() const {
  std::lock_guard lock(state_mutex_);
  return default_server_;
}

void Network::set_default_server(const ServerAddr& server) {
  std::lock_guard lock(state_mutex_);
  default_server_ = server;
}

std::optional<json> Network::proxy() const {
  std::lock_guard lock(state_mutex_);
  return proxy_;
}

std::shared_ptr<const MySocksProxy> Network::socks_proxy() const {
  std::lock_guard lock(state_mutex_);
  return socks_proxy_;
}

// Leaves one of three states: no proxy at all, a proxy with a usable socks_proxy_, or a proxy
// without one. In the last state _run_new_interface returns before it connects. Both fields change
// under one lock, so a reader holding it cannot see a new proxy paired with the old object.
void Network::_set_proxy(std::optional<json> proxy) {
  std::shared_ptr<const MySocksProxy> socks;
  if (proxy) {
    // A proxy that cannot be used (no host, a port out of range) stays set:
    // then no connection is opened at all, rather than one that resolves
    // and connects without the proxy.
    try {
      auto made = MySocksProxy::from_proxy_dict(*proxy);
      if (made) socks = std::make_shared<const MySocksProxy>(std::move(*made));
    } catch (const std::exception& e) {
      logger().warning(std::string("unusable proxy settings, not connecting: ") + e.what());
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    proxy_ = proxy;
    socks_proxy_ = socks;
  }
  // With a proxy every connection hands its host name to the proxy (the
  // session layer never resolves it locally then).
  logger().info("setting proxy " + (proxy ? to_literal(proxy_for_log(*proxy)) : std::string("None")));
  trigger_callback("proxy_set", proxy ? json_arg(*proxy) : EventArg(std::monostate{}));
}

// Worked out from the current settings on each call, so a change applies to the next attempt and
// not to one already waiting.
int Network::get_network_timeout_seconds(NetworkTimeout::Class cls) const {
  return NetworkTimeout::seconds(cls, NetworkTimeout::column_for(oneserver(), auto_connect(), proxy().has_value()));
}

std::string Network::certs_dir() const { return (std::filesystem::path(config_->path()) / "certs").string(); }

std::string Network::ca_bundle_path() const {
  std::lock_guard lock(state_mutex_);
  return ca_bundle_path_;
}

void Network::set_ca_bundle_path(std::string path) {
  std::lock_guard lock(state_mutex_);
  ca_bundle_path_ = std::move(path);
}

std::shared_ptr<ServerConnectionBase> Network::main_interface() const { return interface(); }

std::shared_ptr<Interface> Network::interface() const {
  std::lock_guard lock(interfaces_lock_);
  return interface_;
}

// Null clears the main connection without waking the waiters. The flag is taken first because
// iface is empty after the move.
void Network::set_main_interface(std::shared_ptr<Interface> iface) {
  const bool switched = iface != nullptr;
  {
    std::lock_guard lock(interfaces_lock_);
    interface_ = std::move(iface);
  }
  if (switched) {
    // Wakes whoever waits for a main server; the waiters woken stay woken.
    default_server_changed_event_->set();
    default_server_changed_event_->clear();
  }
}

std::map<ServerAddr, std::shared_ptr<Interface>> Network::interfaces() const {
  std::lock_guard lock(interfaces_lock_);
  return interfaces_;
}

void Network::add_interface(std::shared_ptr<Interface> iface) {
  std::lock_guard lock(interfaces_lock_);
  // std::move is only a cast, so iface->server() can still be read for the key; the pointer moves
  // in the assignment itself. An entry already held for the same server is replaced.
  interfaces_[iface->server()] = std::move(iface);
}

bool Network::is_connected() const {
  const auto main = interface();
  return main && main->is_ready();
}

std::vector<ServerAddr> Network::get_interfaces() const {
  std::lock_guard lock(interfaces_lock_);
  std::vector<ServerAddr> out;
  for (const auto& [server, iface] : interfaces_) out.push_back(server);
  return out;
}

std::string Network::connection_status() const {
  std::lock_guard lock(state_mutex_);
  return connection_status_;
}

void Network::_set_status(const std::string& status) {
  {
    std::lock_guard lock(state_mutex_);
    connection_status_ = status;
  }
  // Triggered after the lock is released, so a listener may call connection_status() without
  // blocking on it.
  trigger_callback("status");
}

// The status is settled before _close_interface runs, because that call clears interface_ and the
// main connection could then no longer be told from the others. No replacement is opened here; the
// next maintenance round does that.
asio::awaitable<void> Network::connection_down(std::shared_ptr<Interface> iface) {
  bool chosen = false;
  {
    std::lock_guard lock(state_mutex_);
    chosen = default_server_ && iface->server() == *default_server_;
  }
  // Only the main connection, or the chosen server's while there is no main
  // one, decides the status: a temporary connection to the main server
  // ending says nothing about the main connection.
  const auto main = interface();
  if (main == iface || (!main && chosen)) _set_status("disconnected");
  co_await _close_interface(iface);
  trigger_callback("network_updated");
}

asio::awaitable<void> Network::_close_interface(std::shared_ptr<Interface> iface) {
  if (!iface) co_return;
  {
    std::lock_guard lock(interfaces_lock_);
    auto it = interfaces_.find(iface->server());
    // Compares the pointer and not just the server, so closing an old connection leaves a newer
    // one to the same server in place. The entry goes before the wait below, so no other coroutine
    // picks a connection that is closing.
    if (it != interfaces_.end() && it->second == iface) interfaces_.erase(it);
    if (interface_ == iface) interface_.reset();
  }
  co_await iface->close();
}

// Returns false when iface should be closed, which is left to the caller. The connection itself is
// left out of the list, or it would count against its own bucket, and the shared_ptr copies keep
// the others alive once the lock is released.
bool Network::check_interface_against_healthy_spread_of_connected_servers(Interface& iface) {
  // Each bucket is computed outside the table lock (it reads the session).
  std::vector<std::shared_ptr<Interface>> others;
  {
    std::lock_guard lock(interfaces_lock_);
    for (const auto& [server, other] : interfaces_)
      if (other.get() != &iface) others.push_back(other);
  }
  const std::string bucket = iface.bucket_based_on_ipaddress();
  if (iface.is_main_server() || bucket.empty()) return true;
  std::vector<std::string> buckets;
  for (const auto& other : others) buckets.push_back(other->bucket_based_on_ipaddress());
  return healthy_spread_allows(bucket, false, buckets);
}

// With auto_connect no single server is relied on: each target gets the median over the connected
// servers. Otherwise the main server's own estimates are returned as they are. The result is empty
// when there is nothing to go by.
std::map<std::int64_t, std::int64_t> Network::get_fee_estimates() const {
  std::map<std::int64_t, std::int64_t> out;
  if (auto_connect()) {
    std::vector<std::map<std::int64_t, std::int64_t>> all;
    {
      std::lock_guard lock(interfaces_lock_);
      for (const auto& [server, iface] : interfaces_) all.push_back(iface->fee_estimates_eta());
    }
    for (const std::int64_t target : FEE_ETA_TARGETS) {
      std::vector<std::int64_t> values;
      for (const auto& est : all) {
        auto it = est.find(target);
        // A zero counts as no estimate, and a target without any estimate is left out of the
        // result instead of being reported as zero.
        if (it != est.end() && it->second != 0) values.push_back(it->second);
      }
      if (values.empty()) continue;
      std::sort(values.begin(), values.end());
      const std::size_t n = values.size();
      // The median of an even count is the mean of the two middle values.
      const std::int64_t median = n % 2 == 1 ? values[n / 2]
                                             : static_cast<std::int64_t>(
                                                   (static_cast<__int128>(values[n / 2 - 1]) + values[n / 2]) / 2);
      out[target] = median;
    }
    return out;
  }
  std::shared_ptr<Interface> main = interface();
  if (!main) return out;
  return main->fee_estimates_eta();
}

void Network::update_fee_estimates() {
  const auto estimates = get_fee_estimates();
  json shown = json::object();
  for (const auto& [target, fee] : estimates) {
    config_->update_fee_estimates(target, fee);
    shown[std::to_string(target)] = fee;
  }
  fee_estimates_snapshot_.set(estimates);
  logger().info("fee_estimates " + to_literal(shown));
  json all = json::object();
  // Listeners get the map read back from the config, while fee_estimates_snapshot_ holds just what
  // was computed in this call.
  for (const auto& [target, fee] : config_->fee_estimates()) all[std::to_string(target)] = fee;
  trigger_callback("fee", json_arg(all));
}

// ---------------------------------------------------------------------------
// Parameters and server lists.

NetworkParameters Network::get_parameters() const {
  NetworkParameters p;
  p.server = default_server();
  p.proxy = proxy();
  p.auto_connect = auto_connect();
  p.oneserver = oneserver();
  return p;
}

const std::set<std::string>& Network::allowed_protocols() {
  static const std::set<std::string> protocols = {"s"};
  return protocols;
}

// Merges three sources, later ones winning. A built-in entry replaces the announced entry of the
// same host as a whole, while a recent server changes only the port of its own protocol: {"s":
// "50002", "t": "50001"} with a recent port 443 for "s" becomes {"s": "443", "t": "50001"}.
json Network::get_servers() const {
  std::lock_guard lock(recent_servers_lock_);
  json out = filter_version(*server_peers_.get());
  const json& builtin = net().DEFAULT_SERVERS();
  if (builtin.is_object())
    for (const auto& [host, entry] : builtin.items()) out[host] = entry;
  for (const ServerAddr& server : recent_servers_) {
    const auto it = out.find(server.host());
    if (it != out.end() && it->is_object()) {
      (*it)[server.protocol()] = std::to_string(server.port());
    } else {
      json entry = json::object();
      entry[server.protocol()] = std::to_string(server.port());
      out[server.host()] = std::move(entry);
    }
  }
  // Filtered after the merge, so that onion hosts from all three sources are removed.
  if (config_->get_bool("noonion", false)) {
    json kept = json::object();
    for (const auto& [host, entry] : out.items())
      if (!lower(host).ends_with(".onion")) kept[host] = entry;
    out = std::move(kept);
  }
  return out;
}

std::vector<ServerAddr> Network::recent_servers() const {
  std::lock_guard lock(recent_servers_lock_);
  return recent_servers_;
}

std::string Network::recent_servers_path() const {
  return (std::filesystem::path(config_->path()) / "recent_servers").string();
}

// A missing or unreadable file, or one that holds no array, gives an empty list and not an error.
// The order of the file is kept, since it runs from the latest server to the oldest.
void Network::_read_recent_servers() {
  std::vector<ServerAddr> servers;
  std::error_code exists_ec;
  if (!config_->path().empty() && std::filesystem::exists(recent_servers_path(), exists_ec)) {
    try {
      const json data = read_json_file(recent_servers_path());
      if (data.is_array()) {
        for (const json& item : data) {
          if (!item.is_string()) continue;
          try {
            servers.push_back(ServerAddr::from_str(item.get_ref<const std::string&>()));
          } catch (const std::exception&) {
            // An entry that does not parse is dropped.
          }
          if (servers.size() >= static_cast<std::size_t>(NUM_RECENT_SERVERS)) break;
        }
      }
    } catch (const std::exception&) {
      servers.clear();
    }
  }
  std::lock_guard lock(recent_servers_lock_);
  recent_servers_ = std::move(servers);
}

void Network::_save_recent_servers() {
  if (config_->path().empty()) return;
  json data = json::array();
  {
    std::lock_guard lock(recent_servers_lock_);
    // Copied to JSON under the lock and written after it, so a slow disk does not block readers of
    // the list.
    for (const ServerAddr& server : recent_servers_) data.push_back(server.to_str());
  }
  try {
    write_json_file(recent_servers_path(), data);
  } catch (const std::exception&) {
    // Losing the list only costs a slower first connection next time.
  }
}

void Network::_add_recent_server(const ServerAddr& server) {
  _on_connection_successfully_established(server);
  {
    std::lock_guard lock(recent_servers_lock_);
    // Removing the server before inserting it keeps the list free of duplicates and moves a known
    // server to the front: A, B, C becomes C, A, B when C connects. The oldest entries beyond the
    // limit are then cut off, and _get_next_server_to_try goes through the list in this order.
    recent_servers_.erase(std::remove(recent_servers_.begin(), recent_servers_.end(), server), recent_servers_.end());
    recent_servers_.insert(recent_servers_.begin(), server);
    if (recent_servers_.size() > static_cast<std::size_t>(NUM_RECENT_SERVERS))
      recent_servers_.erase(recent_servers_.begin() + NUM_RECENT_SERVERS, recent_servers_.end());
  }
  _save_recent_servers();
}

std::set<ServerAddr> Network::connecting() const {
  std::lock_guard lock(interfaces_lock_);
  return connecting_;
}

// Claims the server for one connection attempt; false means it is connected or being connected
// already. Check and insertion share one lock, so of two tasks for the same server only one goes
// on. The mark must be taken back on each way out, or the server stays blocked until a restart.
bool Network::_mark_connecting(const ServerAddr& server) {
  std::lock_guard lock(interfaces_lock_);
  if (interfaces_.contains(server)) return false;
  return connecting_.insert(server).second;
}

void Network::_unmark_connecting(const ServerAddr& server) {
  std::lock_guard lock(interfaces_lock_);
  connecting_.erase(server);
}

// Prefers servers that worked before: while fewer than NUM_STICKY_SERVERS recent ones are
// connected or connecting, the latest that may be retried is returned. After that, or when no
// recent one qualifies, a random server of the whole list is taken. Empty means that every
// candidate is in use or still has to wait for its retry time.
std::optional<ServerAddr> Network::_get_next_server_to_try() {
  std::set<ServerAddr> connected;
  {
    std::lock_guard lock(interfaces_lock_);
    for (const auto& [server, iface] : interfaces_) connected.insert(server);
    connected.insert(connecting_.begin(), connecting_.end());
  }
  const auto& protocols = allowed_protocols();
  std::vector<ServerAddr> recent;
  for (const ServerAddr& server : recent_servers())
    if (protocols.contains(server.protocol())) recent.push_back(server);
  const auto sticky =
      std::count_if(recent.begin(), recent.end(), [&](const ServerAddr& s) { return connected.contains(s); });
  if (sticky < NUM_STICKY_SERVERS) {
    for (const ServerAddr& server : recent)
      if (!connected.contains(server) && _can_retry_addr(server)) return server;
  }
  std::vector<ServerAddr> candidates;
  for (auto& server : filter_protocol(get_servers(), protocols))
    if (!connected.contains(server)) candidates.push_back(std::move(server));
  std::shuffle(candidates.begin(), candidates.end(), shuffle_rng());
  for (const ServerAddr& server : candidates)
    if (_can_retry_addr(server)) return server;
  return std::nullopt;
}

}  // namespace vantorel

// ---------------------------------------------------------------------------
// Connection management.

namespace vantorel {

namespace {

// A port given as a JSON integer or as the text of one.
bool is_integer_port(const json& port) {
  if (port.is_number_integer()) return true;
  if (!port.is_string()) return false;
  std::string text = port.get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  // Only the form is checked and not the range: " 9050 " and "+9050" pass, and so does "99999",
  // while "90a" and a lone "-" are refused.
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (text.empty()) return false;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// A proxy map set_parameters accepts: a known mode and an integer port.
bool is_acceptable_proxy(const json& proxy) {
  if (!proxy.is_object()) return false;
  const auto mode = proxy.find("mode");
  if (mode == proxy.end() || !mode->is_string()) return false;
  const auto& modes = proxy_modes();
  if (std::find(modes.begin(), modes.end(), mode->get_ref<const std::string&>()) == modes.end()) return false;
  const auto port = proxy.find("port");
  return port != proxy.end() && is_integer_port(*port);
}

}  // namespace

bool Network::_spawn_in_taskgroup(asio::awaitable<void> task, std::string what) {
  const auto group = taskgroup();
  // A refused task is destroyed without having run, because an asio::awaitable starts only when it
  // is awaited or spawned. A dropped _run_new_interface therefore leaves no mark in connecting_.
  if (!group || group->closed()) return false;
  try {
    // One connection's trouble is logged; it must not end the group that
    // runs every connection and the maintenance loop.
    group->spawn(ignore_exceptions(log_exceptions(logger(), std::move(what), std::move(task))));
  } catch (const CancelledError&) {
    return false;  // the group closed meanwhile
  }
  return true;
}

// Takes one server from the claim to a registered connection. It ends quietly when the server is
// already taken or cannot be reached, as the maintenance loop tries others later. Once the
// connection is ready it may become the main one, if its server is the chosen one.
asio::awaitable<void> Network::_run_new_interface(ServerAddr server) {
  // While a proxy is set every connection goes through it; without a usable
  // one there is no connection.
  if (proxy() && !socks_proxy()) co_return;
  if (!_mark_connecting(server)) co_return;
  const auto chosen = default_server();
  const bool is_chosen = chosen && *chosen == server;
  if (is_chosen) {
    logger().info(fmt::format("connecting to {} as new interface", server.to_str()));
    _set_status("connecting");
  }
  _trying_addr_now(server);
  std::shared_ptr<Interface> iface;
  // The failure is kept for later because C++ allows no co_await inside a catch block, and the
  // clean-up has to wait for the connection to close.
  std::exception_ptr failure;
  try {
    iface = Interface::create(*this, server);
    co_await wait_for(iface->wait_ready(), std::chrono::seconds(get_network_timeout_seconds()));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const bool cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    // Without the reset the waits of the clean-up would themselves be cancelled at once. The state
    // has to be read before this, since the reset erases it.
    co_await asio::this_coro::reset_cancellation_state();
    if (!cancelled) logger().info(fmt::format("couldn't launch iface {} -- {}", server.to_str(), describe_exception(failure)));
    if (iface) {
      // A connection still being set up must not become ready later.
      iface->cancel_ready();
      try {
        co_await iface->close();
      } catch (...) {
        // It ends by itself once its session is gone.
      }
    } else if (is_chosen) {
      // Here Interface::create itself failed, so no connection exists whose end could replace the
      // "connecting" status.
      _set_status("disconnected");
    }
    _unmark_connecting(server);
    // A cancellation is passed on once the clean-up is done, so that the group can end. If the
    // attempt failed with another error while being cancelled, a fresh cancellation is thrown in
    // its place.
    if (cancelled) std::rethrow_exception(is_cancellation(failure) ? failure : make_cancellation());
    co_return;
  }
  {
    std::lock_guard lock(interfaces_lock_);
    // Both tables change under one lock. Were the server in neither for a moment, _mark_connecting
    // would allow a second connection to it.
    interfaces_[server] = iface;
    connecting_.erase(server);
  }
  // Read again, because the chosen server may have changed while this connection was being set up.
  const auto now_chosen = default_server();
  if (now_chosen && *now_chosen == server) co_await switch_to_interface(server);
  // A new connection may show a chain with more work than the main one.
  co_await switch_unwanted_fork_interface();
  ever_connected_.store(true);
  _add_recent_server(server);
  trigger_callback("network_updated");
}

// Makes the server the chosen one and, if its connection is ready, the main one. For a server
// without a connection it only starts one; _run_new_interface calls back here when that is ready.
// It may also refuse and return with nothing switched, so callers have to check the result
// themselves.
asio::awaitable<void> Network::switch_to_interface(ServerAddr server) {
  {
    // A connection whose chain has less work than another connected
    // server's is never made the main one: its chain would become the
    // wallet's.
    std::shared_ptr<Interface> candidate;
    {
      std::lock_guard lock(interfaces_lock_);
      const auto it = interfaces_.find(server);
      if (it != interfaces_.end()) candidate = it->second;
    }
    // Only a ready connection has its chain compared here. A server that is not connected yet
    // passes and is checked on the second call, after its connection is up.
    if (candidate && candidate->is_ready()) {
      if (const auto better = _chain_with_more_work_for(*candidate)) {
        _warn_less_work(*candidate, *better);
        // With no main connection and this one refused, the status would otherwise stay at
        // "connecting".
        if (!interface()) _set_status("disconnected");
        co_return;
      }
    }
  }
  // Stored before a connection is started, because _run_new_interface compares its server with
  // default_server() to decide whether to come back here.
  set_default_server(server);
  const std::shared_ptr<Interface> old = interface();
  if (old && old->server() != server) {
    // Closing may take a while: in the background.
    _spawn_in_taskgroup(_close_interface(old), "_close_interface");
    // The former main server is connected anew as an ordinary one, unless the table already holds
    // more than num_server() connections.
    if (interfaces().size() <= static_cast<std::size_t>(num_server()))
      _spawn_in_taskgroup(_run_new_interface(old->server()), "_run_new_interface");
  }
  std::shared_ptr<Interface> iface;
  {
    std::lock_guard lock(interfaces_lock_);
    const auto it = interfaces_.find(server);
    if (it != interfaces_.end()) iface = it->second;
  }
  if (!iface) {
    // The switch completes when the new connection is ready.
    set_main_interface(nullptr);
    _spawn_in_taskgroup(_run_new_interface(server), "_run_new_interface");
    co_return;
  }
  if (iface == old || !iface->is_ready()) co_return;
  {
    std::lock_guard lock(state_mutex_);
    std::erase_if(less_work_warned_, [&](const auto& entry) { return entry.first == server; });
  }
  logger().info(fmt::format("switching to {}", server.to_str()));
  // Compared before the switch: blockchain() follows the main connection, so afterwards both sides
  // would be the same chain.
  const bool blockchain_updated = iface->blockchain() != blockchain();
  const std::shared_ptr<TaskGroup> conn_group = iface->taskgroup_ptr();
  try {
    // The request runs in the connection's own group and ends with it. Spawning it before
    // set_main_interface also tests the group: a connection that is already ending throws here and
    // does not become the main one.
    if (!conn_group) throw TaskGroupTerminated();
    conn_group->spawn(_request_server_info(iface));
  } catch (const TaskGroupTerminated&) {
    logger().warning(fmt::format("tried to switch to {} but interface.taskgroup is already dead.", server.to_str()));
    set_main_interface(nullptr);
    co_return;
  }
  set_main_interface(iface);
  callbacks().trigger_callback("default_server_changed");
  _set_status("connected");
  trigger_callback("network_updated");
  if (blockchain_updated) trigger_callback("blockchain_updated");
}

// One block behind is tolerated, since a new block does not reach all servers at once: with a
// local height of 100 a server at 99 is fine and one at 98 is lagging. Height 0, which also stands
// for no main connection, counts as lagging.
bool Network::_server_is_lagging() const {
  const std::int64_t server_height = get_server_height();
  if (server_height == 0) {
    logger().info("no height for main interface");
    return true;
  }
  const std::int64_t local_height = get_local_height();
  const bool lagging = local_height - server_height > 1;
  if (lagging) {
    const auto chosen = default_server();
    logger().info(fmt::format("{} is lagging ({} vs {})", chosen ? chosen->to_str() : std::string("None"),
                              server_height, local_height));
  }
  return lagging;
}

asio::awaitable<void> Network::switch_lagging_interface() {
  if (!auto_connect() || !_server_is_lagging()) co_return;
  // Only a connection on the local tip itself (the same header, not just
  // the same height) may take over.
  const auto chain = blockchain();
  const std::optional<BlockHeader> best_header = chain ? chain->header_at_tip() : std::nullopt;
  if (!best_header) co_return;
  std::vector<std::shared_ptr<Interface>> candidates;
  for (const auto& [server, iface] : interfaces())
    if (iface->tip_header() == best_header) candidates.push_back(iface);
  if (candidates.empty()) co_return;
  co_await switch_to_interface(random_element(candidates)->server());
}

// Tries two ways in turn. With auto_connect it first takes a random connected server other than
// the chosen one; if there is still no main connection and none on its way, it tries the chosen
// server again with the urgent retry times.
asio::awaitable<void> Network::_ensure_there_is_a_main_interface() {
  if (is_connected()) co_return;
  const auto chosen = default_server();
  if (auto_connect() && !is_connecting()) {
    std::vector<ServerAddr> servers = get_interfaces();
    if (chosen) servers.erase(std::remove(servers.begin(), servers.end(), *chosen), servers.end());
    if (!servers.empty()) co_await switch_to_interface(random_element(servers));
  }
  if (!is_connected() && !is_connecting()) {
    // Read anew, because the switch above may have stored another server as the chosen one.
    const auto current = default_server();
    if (current && _can_retry_addr(*current, std::nullopt, /*urgent=*/true)) co_await switch_to_interface(*current);
  }
}

// The order matters: dead connections are dropped first so that the count below is right, and the
// spread check may close connections before a main one is looked for. Each gap it leaves is filled
// in a later round.
asio::awaitable<void> Network::_maintain_sessions_round() {
  if (!taskgroup()) co_return;
  {
    // A connection that ended while it was being registered is dropped.
    std::lock_guard lock(interfaces_lock_);
    for (auto it = interfaces_.begin(); it != interfaces_.end();) {
      if (it->second->got_disconnected()) {
        // The main pointer is cleared under the same lock, so it does not outlive its entry in the
        // table.
        if (interface_ == it->second) interface_.reset();
        it = interfaces_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // New connections up to the target.
  std::size_t existing = 0;
  {
    std::lock_guard lock(interfaces_lock_);
    // Attempts under way count as well; otherwise each round would start more of them while slow
    // servers are still answering.
    existing = interfaces_.size() + connecting_.size();
  }
  for (std::size_t i = existing; i < static_cast<std::size_t>(num_server()); ++i) {
    // The same server can come up twice here, as long as the spawned task has not marked it yet.
    // _mark_connecting then ends the second attempt, and a later round fills the gap.
    const auto server = _get_next_server_to_try();
    if (server) _spawn_in_taskgroup(_run_new_interface(*server), "_run_new_interface");
  }
  // Connections spread over networks.
  std::vector<std::shared_ptr<Interface>> open;
  for (const auto& [server, iface] : interfaces()) open.push_back(iface);
  // Chance decides which of two servers in one bucket goes. The check reads the table anew each
  // time, so after the first is closed the second finds the bucket free and stays.
  std::shuffle(open.begin(), open.end(), shuffle_rng());
  for (const auto& iface : open) {
    if (check_interface_against_healthy_spread_of_connected_servers(*iface)) continue;
    logger().info(fmt::format("disconnecting from {}. too many connected servers already in bucket {}",
                              iface->server().to_str(), iface->bucket_based_on_ipaddress()));
    try {
      co_await _close_interface(iface);
    } catch (...) {
      // A cancellation has to reach _maintain_sessions, while another error is logged and the
      // remaining connections are still checked.
      if (is_cancellation(std::current_exception())) throw;
      logger().exception("Exception in _close_interface: " + describe_exception(std::current_exception()));
    }
  }
  // A main server, and its fee histogram when due.
  co_await _ensure_there_is_a_main_interface();
  if (is_connected() && config_->is_fee_estimates_update_required()) {
    const auto main = interface();
    const auto conn_group = main ? main->taskgroup_ptr() : nullptr;
    if (conn_group) {
      config_->requested_fee_estimates();
      try {
        conn_group->spawn(_request_fee_estimates(main));
      } catch (const TaskGroupTerminated&) {
        // The connection is ending; the next main server asks.
      }
    }
  }
}

// An error other than a cancellation leaves the loop and reaches the task group, whose end
// _run_taskgroup reports.
asio::awaitable<void> Network::_maintain_sessions() {
  for (;;) {
    try {
      co_await _maintain_sessions_round();
    } catch (...) {
      // A stray cancellation inside a round is no reason to stop; the
      // cancellation of the whole group is.
      if (!is_cancellation(std::current_exception())) throw;
      const auto group = taskgroup();
      if (!group || group->closed()) throw;
    }
    // Stands outside the try block, so a cancellation during the pause ends the loop without
    // further checks.
    co_await sleep(std::chrono::milliseconds(100));
  }
}

// Writes the settings to the config first and then applies the smallest change that suits them: a
// restart for a new proxy or oneserver value, a switch for a new server, otherwise just a look for
// a better main server. An unacceptable proxy makes it return with nothing changed and without an
// error.
asio::awaitable<void> Network::set_parameters(NetworkParameters parameters) {
  const bool has_proxy = parameters.proxy && !parameters.proxy->is_null();
  if (has_proxy && !is_acceptable_proxy(*parameters.proxy)) co_return;
  const std::optional<json> proxy = has_proxy ? parameters.proxy : std::nullopt;
  const std::string proxy_str = serialize_proxy(proxy);
  const json server_str = parameters.server ? json(parameters.server->to_str()) : json(nullptr);
  config_->set_key("auto_connect", parameters.auto_connect, false);
  config_->set_key("oneserver", parameters.oneserver, false);
  config_->set_key("proxy", proxy_str, false);
  config_->set_key("server", server_str, true);
  // Keys given on the command line keep their values: then nothing changes.
  if (config_->get("server") != server_str || config_->get("proxy") != json(proxy_str) ||
      config_->get("oneserver") != json(parameters.oneserver))
    co_return;

  // Held to the end, so two calls cannot mix their _stop and _start; the second sees the settings
  // the first one left.
  auto guard = co_await restart_lock_->lock();
  set_auto_connect(parameters.auto_connect);
  // The proxies are compared as text because maps that mean the same can differ, for example in a
  // port given as 9050 or as "9050".
  if (serialize_proxy(this->proxy()) != proxy_str || oneserver() != parameters.oneserver) {
    // Restart on the given server.
    co_await _stop(false);
    // Has to happen between the two calls: _start opens its first connection to default_server()
    // and does not read the server from the config.
    if (parameters.server) set_default_server(*parameters.server);
    co_await _start();
  } else if (parameters.server && default_server() != parameters.server) {
    co_await switch_to_interface(*parameters.server);
  } else {
    // auto_connect may just have been turned on, in which case a lagging main server can be
    // replaced right away.
    co_await switch_lagging_interface();
  }
}

// Zero stands for no main connection, and _server_is_lagging treats it that way.
std::int64_t Network::get_server_height() const {
  const auto main = interface();
  return main ? main->tip() : 0;
}

int Network::get_local_height() const {
  const auto chain = blockchain();
  return chain ? static_cast<int>(chain->height()) : 0;
}

// Having no chain counts as syncing, and so does a chain that has not reached the minimum work
// yet, whatever its height.
bool Network::is_syncing_headers() const {
  const auto chain = blockchain();
  return !chain || !chain->has_minimum_work();
}

// Follows the main connection and remembers its chain, so the local height does not jump when that
// connection is lost. Before any main connection existed the best stored chain is used. The
// connection is read before state_mutex_ is taken, so the two locks are not held together.
std::shared_ptr<Blockchain> Network::blockchain() const {
  const auto main = interface();
  const auto chain = main ? main->blockchain() : nullptr;
  std::lock_guard lock(state_mutex_);
  if (chain) last_blockchain_ = chain;
  if (!last_blockchain_) last_blockchain_ = get_best_chain();
  return last_blockchain_;
}

bool Network::is_tip_stale() const {
  // Eight hours without a block.
  constexpr std::int64_t kStaleDelay = 8 * 60 * 60;
  const auto chain = blockchain();
  const std::optional<BlockHeader> header = chain ? chain->header_at_tip() : std::nullopt;
  if (!header) return true;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Widened to 64 bits before the addition so that it cannot wrap. The delay is 28800 seconds: a
  // tip stamped 100000 becomes stale once the clock is past 128800. A missing tip header counts as
  // stale, too.
  return static_cast<std::int64_t>(header->timestamp) + kStaleDelay < now;
}

}  // namespace vantorel
