/*
 * Answers two JSON-RPC methods by checking their arguments and passing them to the sweep store of
 * the local watchtower. The factory decides at daemon start whether a server exists at all, and
 * run() then decides whether the configured address may be served, with or without TLS, before it
 * binds. Each request is parsed in full first, then looks up the watchtower afresh and waits for
 * the store's answer. The server holds the network only weakly, so a request can find the
 * watchtower gone and is then answered with an error.
 */
#include "lightning/ln_watchtower_server.h"

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/daemon.h"
#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/exceptions.h"
#include "core/network_util.h"
#include "core/simple_config.h"
#include "lightning/ln_services.h"
#include "lightning/lnwatcher.h"
#include "network/network.h"

namespace vantorel::ln {

namespace {

// For messages of the factory, which can refuse before any server object exists; the name is the
// one the server itself logs under.
NamedLogger& server_logger() { return get_logger("lnwatcher.WatchTowerServer"); }

// Accepts 64 hex digits, a colon and a decimal index that fits 32 bits. With 64 zeros as the id,
// ":0" and ":4294967295" pass, while ":01", ":4294967296" and an empty index fail.
bool is_outpoint(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon != 64 || !is_hex_str(std::string_view(text).substr(0, 64))) return false;
  const std::string_view index = std::string_view(text).substr(65);
  // Ten digits are enough for the largest 32-bit index and keep the sum below far from overflowing
  // 64 bits.
  if (index.empty() || index.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : index) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Leading zeros are refused, so an index has a single spelling; a lone "0" is allowed.
  return value <= 0xFFFFFFFFu && (index.size() == 1 || index.front() != '0');
}

// The parameter at `position` of an array, or the member `name` of an
// object.
const json& argument(const json& params, std::size_t count, std::size_t position, const char* name) {
  // The exact count is checked before indexing, which keeps the position in range and also catches
  // surplus positional arguments. Surplus named ones are left to no_other_members().
  if (params.is_array()) {
    if (params.size() != count)
      throw ValueError("expected " + std::to_string(count) + " arguments, got " + std::to_string(params.size()));
    return params[position];
  }
  if (!params.is_object()) throw ValueError("parameters must be a list or a map");
  auto it = params.find(name);
  if (it == params.end()) throw ValueError(std::string("missing argument: ") + name);
  return *it;
}

// Acts on named parameters only. A list passes here because argument() checks its length, and any
// other kind of value is refused there too.
void no_other_members(const json& params, std::initializer_list<const char*> names) {
  if (!params.is_object()) return;
  for (const auto& item : params.items()) {
    bool known = false;
    for (const char* name : names) known = known || item.key() == name;
    if (!known) throw ValueError("unexpected argument: " + item.key());
  }
}

std::string text_argument(const json& value, const char* name) {
  if (!value.is_string()) throw ValueError(std::string("not a text: ") + name);
  return value.get<std::string>();
}

std::string outpoint_argument(const json& value, const char* name) {
  std::string text = text_argument(value, name);
  if (!is_outpoint(text)) throw ValueError(std::string("not an outpoint: ") + name);
  return text;
}

// Counted in hex characters, two to a byte: 800,000 characters are a transaction of 400,000 bytes.
constexpr std::size_t kMaxSweepTxHexSize = 2 * 400 * 1000;

}  // namespace

GetCtnArgs parse_get_ctn_args(const json& params) {
  no_other_members(params, {"outpoint", "address"});
  GetCtnArgs args;
  args.outpoint = outpoint_argument(argument(params, 2, 0, "outpoint"), "outpoint");
  args.address = text_argument(argument(params, 2, 1, "address"), "address");
  if (!is_address(args.address)) throw ValueError("not an address: address");
  return args;
}

AddSweepTxArgs parse_add_sweep_tx_args(const json& params) {
  no_other_members(params, {"funding_outpoint", "ctn", "prevout", "raw_tx"});
  AddSweepTxArgs args;
  args.funding_outpoint = outpoint_argument(argument(params, 4, 0, "funding_outpoint"), "funding_outpoint");
  const json& ctn = argument(params, 4, 1, "ctn");
  // The JSON library keeps unsigned and signed integers apart. An unsigned value must be compared
  // as unsigned: 2^64 - 1 read as a signed number would come out as -1. After this test the value
  // lies between 0 and 2^48 and fits the signed field.
  if (!ctn.is_number_integer() || (ctn.is_number_unsigned() && ctn.get<std::uint64_t>() > (1ULL << 48)) ||
      (!ctn.is_number_unsigned() && (ctn.get<std::int64_t>() < 0 || ctn.get<std::int64_t>() > (1LL << 48))))
    throw ValueError("not a commitment number: ctn");
  args.ctn = ctn.get<std::int64_t>();
  args.prevout = outpoint_argument(argument(params, 4, 2, "prevout"), "prevout");
  args.raw_tx = text_argument(argument(params, 4, 3, "raw_tx"), "raw_tx");
  // The size is tested before the digits, so an oversized text is turned away without being
  // scanned.
  if (args.raw_tx.empty() || args.raw_tx.size() > kMaxSweepTxHexSize || !is_hex_str(args.raw_tx))
    throw ValueError("not a raw transaction: raw_tx");
  return args;
}

// ---------------------------------------------------------------------------

namespace {

// A missing credential becomes an empty text, which make_watchtower_server() takes as not set.
std::string credential(const SimpleConfig& config, const char* key) {
  return rpc_credential_text(config.get(key)).value_or("");
}

// Suspends the coroutine until the store is done, then takes the result. The future is held by
// value so that it lives in this frame during the wait.
template <typename T>
Awaitable<T> await_store(SqlFuture<T> future) {
  co_await future.wait();
  co_return future.get();
}

}  // namespace

WatchTowerServer::WatchTowerServer(SimpleConfig& config, TowerSource tower)
    : AuthenticatedServer(credential(config, "watchtower_user"), credential(config, "watchtower_password"),
                          "lnwatcher.WatchTowerServer"),
      config_(config),
      tower_(std::move(tower)) {
  // The handlers take a reference but the methods take their parameters by value: the copy lives
  // in the coroutine frame and stays valid after the handler has returned.
  register_method("get_ctn", [this](const json& params) { return get_ctn(params); });
  register_method("add_sweep_tx", [this](const json& params) { return add_sweep_tx(params); });
}

WatchTowerServer::~WatchTowerServer() = default;

// Asked anew for each request, since the watchtower can start or go while the server runs. The
// caller holds the returned pointer across its wait on the store, which keeps the watchtower alive
// until then.
std::shared_ptr<WatchTower> WatchTowerServer::tower() const {
  std::shared_ptr<WatchTower> tower = tower_ ? tower_() : nullptr;
  if (!tower) throw VantorelError("the local watchtower is not running");
  return tower;
}

Awaitable<json> WatchTowerServer::get_ctn(json params) {
  const GetCtnArgs args = parse_get_ctn_args(params);
  std::shared_ptr<WatchTower> local = tower();
  // A read: a channel the tower does not hold is not watched for it (it
  // is, with its first sweep).
  const std::int64_t ctn = co_await await_store(local->sweepstore().get_ctn(args.outpoint, args.address));
  co_return json(ctn);
}

Awaitable<json> WatchTowerServer::add_sweep_tx(json params) {
  AddSweepTxArgs args = parse_add_sweep_tx_args(params);
  std::shared_ptr<WatchTower> local = tower();
  // The null reply is sent only after the store has finished, so a caller that receives it knows
  // the sweep was taken. The texts are moved out of args, which must not be read afterwards.
  co_await await_store(local->sweepstore().add_sweep_tx(std::move(args.funding_outpoint), args.ctn,
                                                        std::move(args.prevout), std::move(args.raw_tx)));
  co_return json(nullptr);
}

namespace {

// Why a host may not be served without TLS, or nothing when it may.
std::optional<std::string> plain_http_refusal(const std::string& host) {
  // The enumerators are listed without a default, and a value outside them reaches the last
  // return, which refuses. A kind added later is thus refused until it is handled here.
  switch (classify_listen_host(host)) {
    case ListenHostKind::loopback:
    case ListenHostKind::private_network:
      return std::nullopt;
    case ListenHostKind::unspecified:
      return "it listens on every interface";
    case ListenHostKind::public_address:
      return "it is a public address";
    case ListenHostKind::host_name:
      return "a host name other than localhost may reach a public address";
  }
  return "it is not a loopback or private address";
}

}  // namespace

Awaitable<void> WatchTowerServer::run() {
  // A refused address leaves the daemon running without this server.
  const std::optional<SimpleConfig::NetAddress> address = config_.get_netaddress("watchtower_address");
  if (!address) {
    logger().error("watchtower_address is not a host:port address: no watchtower server");
    co_return;
  }
  std::shared_ptr<boost::asio::ssl::context> tls = config_.get_ssl_context();
  if (!tls) {
    // Basic credentials and sweeps would cross the network in clear.
    if (const std::optional<std::string> why = plain_http_refusal(address->host)) {
      logger().error("refusing to listen on " + address->to_string() + " without TLS (" + *why +
                     "): set ssl_keyfile and ssl_certfile, or use a loopback or private address");
      co_return;
    }
  }
  set_ssl_context(tls);
  // Must come before the narrowing cast below, which would turn 65536 into 0. Unlike the refusals
  // above, this ends the job with an exception.
  if (address->port < 0 || address->port > 65535) throw VantorelError("bad port in watchtower_address");
  // Named before the co_await: g++ 12 destroys a closure that is a
  // temporary of the awaited expression twice (here: the TLS context's
  // count, freed under the server).
  std::function<void(const std::string&, std::uint16_t)> on_listening = [this, tls](const std::string& host,
                                                                                      std::uint16_t port) {
    // The port is stored before the flag, so whoever sees is_listening() return true also reads
    // the port actually bound.
    bound_port_.store(port);
    listening_.store(true);
    logger().info("now running and listening. addr=" + host + ":" + std::to_string(port) + (tls ? " (https)" : ""));
  };
  co_await listen_and_serve(address->host, static_cast<std::uint16_t>(address->port), std::move(on_listening));
}

std::shared_ptr<WatchTowerServer> make_watchtower_server(SimpleConfig& config, std::shared_ptr<Network> network) {
  if (!config.get_netaddress("watchtower_address")) {
    // An address that is merely absent is the normal case and is not logged; only one that is set
    // but does not parse is.
    if (network && !config.get("watchtower_address").is_null())
      server_logger().error("watchtower_address is not a host:port address (an IPv6 address goes in brackets): "
                            "the watchtower server does not start");
    return nullptr;
  }
  if (credential(config, "watchtower_user").empty() || credential(config, "watchtower_password").empty()) {
    server_logger().warning("watchtower_address is set, but watchtower_user and watchtower_password are not both "
                            "set: no watchtower server");
    return nullptr;
  }
  // Tested after the credentials, so their warning appears even when the daemon has no network.
  if (!network) return nullptr;
  // A strong pointer here would keep the network alive for as long as the server exists.
  std::weak_ptr<Network> weak = network;
  return std::make_shared<WatchTowerServer>(config, [weak]() -> std::shared_ptr<WatchTower> {
    std::shared_ptr<Network> live = weak.lock();
    return live ? local_watchtower(*live) : nullptr;
  });
}

void register_lightning_daemon_jobs() {
  register_daemon_job_factory([](Daemon& daemon) -> DaemonJob {
    std::shared_ptr<WatchTowerServer> server = make_watchtower_server(daemon.config(), daemon.network());
    // An empty job tells the daemon that there is nothing to run.
    if (!server) return {};
    // The captured pointer keeps the server alive. It lives in the closure and not in the
    // coroutine's frame, so the job object has to outlive the coroutine it returns.
    return [server]() -> Awaitable<void> { co_await server->run(); };
  });
}

}  // namespace vantorel::ln
