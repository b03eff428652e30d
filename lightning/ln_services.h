// The Lightning side of the network's seam (network/lightning_services.h):
// what the network keeps for Lightning, and the registration made at
// program start.
#pragma once

#include <memory>
#include <string>

#include "network/lightning_services.h"

namespace vantorel {
class Network;
class SimpleConfig;
}  // namespace vantorel

namespace vantorel::ln {

class ChannelDB;
class LNChannelVerifier;
class LNGossip;
class LNPathFinder;
class WatchTower;

// Owned by the network; built once by init_channel_db().
struct LightningNetworkObjects final : LightningNetworkState {
  std::shared_ptr<ChannelDB> channel_db;
  // The channel verifier the store hands untrusted announcements to.
  std::shared_ptr<LNChannelVerifier> channel_verifier;
  // The path finder over channel_db.
  std::shared_ptr<LNPathFinder> path_finder;

  ~LightningNetworkObjects() override;
};

// Owned by the network when the setting `run_local_watchtower` is on: the
// local watchtower, started on the network at its construction.  Going, it
// stops the watchtower if that has not happened yet.
struct LocalWatchtowerObjects final : LightningNetworkState {
  std::shared_ptr<WatchTower> watchtower;

  ~LocalWatchtowerObjects() override;
};

// Owned by the network between start_gossip and stop_gossip: the gossip
// worker, started on the network.  Going, it stops the worker if that has
// not happened yet.
struct GossipWorkerObjects final : LightningNetworkState {
  std::shared_ptr<LNGossip> lngossip;

  ~GossipWorkerObjects() override;
};

// The network's gossip worker; null when none runs.
std::shared_ptr<LNGossip> lngossip(const Network& network);

// The network's local watchtower (for the daemon's watchtower server and
// the wallets' local sync); null without one.
std::shared_ptr<WatchTower> local_watchtower(const Network& network);

// "gossip_db" in the active network's data directory (where the headers
// file lies).
std::string gossip_db_path(const SimpleConfig& config);

// The network's gossip store; null before init_channel_db() or without one.
std::shared_ptr<ChannelDB> channel_db(const Network& network);
std::shared_ptr<LightningNetworkObjects> lightning_objects(const Network& network);

// Installs the Lightning services into the network and the wallet's
// Lightning and backup workers (LNWallet, LNBackups) into every wallet, after
// the stored-record converters, the invoice payee decoder and the wire
// schemas (a schema that cannot be read leaves Lightning off, logged).
// Called once at program start (app/main.cpp), before any wallet loads or
// network is built.
void register_lightning_services();

}  // namespace vantorel::ln
