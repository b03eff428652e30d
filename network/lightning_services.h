// The network's seam to the Lightning subsystem.  The network library does
// not know the gossip store or the path finder; the Lightning library
// implements LightningServices and registers it at program start
// (set_lightning_services), and the network asks it to build what it keeps
// for Lightning: one opaque object, owned by the network.
#pragma once

#include <memory>

#include "core/asyncio_fwd.h"

namespace vantorel {

class Network;

// What the Lightning subsystem keeps for one network (the gossip store, the
// path finder, the channel verifier).  Opaque here.
class LightningNetworkState {
 public:
  virtual ~LightningNetworkState() = default;
};

class LightningServices {
 public:
  virtual ~LightningServices() = default;
  // Builds the gossip store and the path finder for `network` and starts
  // loading the store.  Called at most once per network.
  virtual std::shared_ptr<LightningNetworkState> init_channel_db(Network& network) = 0;
  // Stops what init_channel_db started (the channel verifier).  On the
  // loop, when the network shuts down.
  virtual Awaitable<void> stop(LightningNetworkState& state) = 0;
  // Builds the local watchtower of `network` (the setting
  // `run_local_watchtower`), starts it on the network and has it watch the
  // channels of its store.  Called at most once per network, at its
  // construction; null when there is none.
  virtual std::shared_ptr<LightningNetworkState> start_local_watchtower(Network& network) {
    (void)network;
    return nullptr;
  }
  // Stops what start_local_watchtower started (not on the loop thread).
  virtual void stop_local_watchtower(LightningNetworkState& tower) { (void)tower; }
  // Builds the gossip worker of `network` and starts it; null when there
  // is none.
  virtual std::shared_ptr<LightningNetworkState> start_gossip(Network& network) {
    (void)network;
    return nullptr;
  }
  // Stops what start_gossip started.
  virtual void stop_gossip(LightningNetworkState& gossip) { (void)gossip; }
};

// Installed by the Lightning library; none: the network has no Lightning.
void set_lightning_services(std::shared_ptr<LightningServices> services);
std::shared_ptr<LightningServices> lightning_services();

}  // namespace vantorel
