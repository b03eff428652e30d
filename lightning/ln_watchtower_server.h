// The watchtower server: authenticated JSON-RPC through which other wallets
// hand their channels' breach sweeps to this node's local watchtower.  Two
// methods, `get_ctn(outpoint, address)` and `add_sweep_tx(funding_outpoint,
// ctn, prevout, raw_tx)`, positional or named, delegate to the local
// watchtower's store; without a local watchtower each call is answered with
// a JSON-RPC error.
//
// It runs as a job of the daemon's task group when `watchtower_address`
// parses and both `watchtower_user` and `watchtower_password` are set.
// With `ssl_keyfile` and `ssl_certfile` it speaks HTTPS; without TLS it
// listens only on a loopback or private address (never on every interface,
// in whatever notation), since the credentials and the sweeps would cross
// the network in clear.  A refused address is logged as an error and the
// daemon goes on without the server; a failure to bind ends the daemon's
// task group.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/daemon_rpc.h"
#include "core/asyncio_fwd.h"
#include "core/json.h"

namespace vantorel {
class Daemon;
class Network;
class SimpleConfig;
}  // namespace vantorel

namespace vantorel::ln {

class WatchTower;

// The checked arguments of the two methods.  Outpoints are "<txid>:<n>"
// (64 hex digits, a decimal index), the address one of the active network,
// ctn a non-negative integer, raw_tx hex text.  Anything else raises
// ValueError naming the argument.
struct GetCtnArgs {
  std::string outpoint;
  std::string address;
};
struct AddSweepTxArgs {
  std::string funding_outpoint;
  std::int64_t ctn = 0;
  std::string prevout;
  std::string raw_tx;
};
GetCtnArgs parse_get_ctn_args(const json& params);
AddSweepTxArgs parse_add_sweep_tx_args(const json& params);

class WatchTowerServer : public AuthenticatedServer {
 public:
  // The local watchtower at the time of a call; null when it is off.
  using TowerSource = std::function<std::shared_ptr<WatchTower>()>;

  // Address from `watchtower_address`, credentials from `watchtower_user`
  // and `watchtower_password`, TLS from `ssl_keyfile` and `ssl_certfile`.
  WatchTowerServer(SimpleConfig& config, TowerSource tower);
  ~WatchTowerServer() override;

  // Checks the address, binds and serves until cancelled.  Returns at once,
  // logging an error, for an address it refuses (none, or one that needs
  // TLS while there is none); raises when it cannot bind.
  Awaitable<void> run();

  std::uint16_t bound_port() const { return bound_port_.load(); }
  bool is_listening() const { return listening_.load(); }

 private:
  Awaitable<json> get_ctn(json params);
  Awaitable<json> add_sweep_tx(json params);
  std::shared_ptr<WatchTower> tower() const;

  SimpleConfig& config_;
  TowerSource tower_;
  std::atomic<std::uint16_t> bound_port_{0};
  std::atomic<bool> listening_{false};
};

// The daemon's watchtower server for its network, or null (logging a
// warning when the address is set but a credential is missing).
std::shared_ptr<WatchTowerServer> make_watchtower_server(SimpleConfig& config, std::shared_ptr<Network> network);

// Registers the Lightning node's daemon jobs (the watchtower server).
// Called once at program start (app/main.cpp).
void register_lightning_daemon_jobs();

}  // namespace vantorel::ln
