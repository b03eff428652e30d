/*
 * Creates, finds and takes down the Lightning objects that a Network carries: the channel store
 * with its verifier and path finder, the local watchtower and the gossip worker. Services builds
 * them as LightningNetworkState objects, and the lookup functions fetch them from the network
 * again by a downcast that gives null when they are absent. Stopping the gossip worker depends on
 * the thread: off the event loop the code waits for it, on the loop it spawns a task.
 * register_lightning_services puts Services in place once the wire schemas have been read.
 */
#include "lightning/ln_services.h"

#include <filesystem>

#include "core/simple_config.h"
#include "core/asyncio.h"
#include "lightning/channel_db.h"
#include "lightning/lnrouter.h"
#include "lightning/lnaddr.h"
#include "lightning/lnmsg.h"
#include "lightning/lnutil.h"
#include "lightning/lnverifier.h"
#include "lightning/lnwallet.h"
#include "lightning/lnwatcher.h"
#include "lightning/lnworker.h"
#include "network/network.h"

namespace vantorel::ln {

LightningNetworkObjects::~LightningNetworkObjects() {
  // The verifier refers to the store: it goes first.
  channel_verifier.reset();
  // The path finder was built on a reference to the store as well, so it is also released ahead of
  // it.
  path_finder.reset();
  channel_db.reset();
}

LocalWatchtowerObjects::~LocalWatchtowerObjects() {
  // Its jobs refer to the network, which is still whole here.
  if (watchtower && !is_loop_thread()) {
    // A destructor must not let an exception out, since that would end the program; a failed stop
    // is logged instead.
    try {
      watchtower->stop();
    } catch (const std::exception& e) {
      watchtower->logger().errorf("stopping failed: {}", e.what());
    }
  }
}

GossipWorkerObjects::~GossipWorkerObjects() {
  // stop() waits for work on the event loop, so calling it from the loop's own thread would wait
  // for itself. On that thread the destructor leaves the stopping to stop_gossip, which has a way
  // that does not wait.
  if (lngossip && !is_loop_thread()) {
    try {
      lngossip->stop();
    } catch (const std::exception& e) {
      lngossip->logger().errorf("stopping failed: {}", e.what());
    }
  }
}

// Null when no gossip state is set or it has another type. The shared pointer lets the caller keep
// the worker even if the network drops its state meanwhile.
std::shared_ptr<LNGossip> lngossip(const Network& network) {
  const auto objects = std::dynamic_pointer_cast<GossipWorkerObjects>(network.gossip_state());
  return objects ? objects->lngossip : nullptr;
}

std::shared_ptr<WatchTower> local_watchtower(const Network& network) {
  const auto objects = std::dynamic_pointer_cast<LocalWatchtowerObjects>(network.local_watchtower_state());
  return objects ? objects->watchtower : nullptr;
}

std::string gossip_db_path(const SimpleConfig& config) {
  return (std::filesystem::path(get_headers_dir(config)) / "gossip_db").string();
}

std::shared_ptr<LightningNetworkObjects> lightning_objects(const Network& network) {
  return std::dynamic_pointer_cast<LightningNetworkObjects>(network.lightning_state());
}

std::shared_ptr<ChannelDB> channel_db(const Network& network) {
  const auto objects = lightning_objects(network);
  return objects ? objects->channel_db : nullptr;
}

namespace {

class Services final : public LightningServices {
 public:
  // The order matters: the store comes first because verifier and path finder refer to it, and
  // load_data comes last, when the verifier is already attached and started.
  std::shared_ptr<LightningNetworkState> init_channel_db(Network& network) override {
    auto objects = std::make_shared<LightningNetworkObjects>();
    objects->channel_db = std::make_shared<ChannelDB>(network.event_loop(), gossip_db_path(network.config()));

    // Announcements from peers wait in the verifier until their funding
    // output is proved against our headers.
    auto verifier = std::make_shared<LNChannelVerifier>(network, *objects->channel_db);
    objects->channel_verifier = verifier;
    objects->channel_db->set_channel_verifier(verifier);
    verifier->start();
    objects->path_finder = std::make_shared<LNPathFinder>(*objects->channel_db);

    objects->channel_db->load_data();
    return objects;
  }

  // Stops just the verifier; the store and the path finder end with the object. The reference cast
  // throws std::bad_cast if the state is of another type.
  Awaitable<void> stop(LightningNetworkState& state) override {
    auto& objects = dynamic_cast<LightningNetworkObjects&>(state);
    if (objects.channel_verifier) co_await objects.channel_verifier->stop();
  }

  std::shared_ptr<LightningNetworkState> start_local_watchtower(Network& network) override {
    auto objects = std::make_shared<LocalWatchtowerObjects>();
    objects->watchtower = std::make_shared<WatchTower>(network);
    objects->watchtower->start_network();
    // Detached, so that starting the network does not wait for the tower to begin watching.
    spawn_detached(network.event_loop(), start_watching(objects->watchtower));
    return objects;
  }

  std::shared_ptr<LightningNetworkState> start_gossip(Network& network) override {
    auto objects = std::make_shared<GossipWorkerObjects>();
    objects->lngossip = std::make_shared<LNGossip>();
    objects->lngossip->start_network(network);
    return objects;
  }

  void stop_gossip(LightningNetworkState& gossip) override {
    auto& objects = dynamic_cast<GossipWorkerObjects&>(gossip);
    // A copy of the shared pointer, which the task below can take over so that the worker outlives
    // the state object.
    auto worker = objects.lngossip;
    if (!worker) return;
    if (is_loop_thread()) {
      // No waiting on the loop: the task keeps the worker until it has
      // stopped.
      spawn_detached(network_loop(*worker), stop_on_loop(worker));
    } else {
      worker->stop();
    }
  }

  void stop_local_watchtower(LightningNetworkState& tower) override {
    auto& objects = dynamic_cast<LocalWatchtowerObjects&>(tower);
    if (objects.watchtower) objects.watchtower->stop();
  }

 private:
  static EventLoop& network_loop(LNGossip& worker) { return *worker.event_loop(); }
  // The pointer is taken by value: it lives in the coroutine frame, so the worker stays alive
  // until stop_async has finished.
  static Awaitable<void> stop_on_loop(std::shared_ptr<LNGossip> worker) { co_await worker->stop_async(); }
  static Awaitable<void> start_watching(std::shared_ptr<WatchTower> tower) {
    try {
      co_await tower->start_watching();
    } catch (...) {
      // Cancellation is passed on so that the task ends as cancelled. Other errors are logged
      // here, because nobody awaits a detached task.
      if (is_cancellation(std::current_exception())) throw;
      tower->logger().exception("start_watching: " + describe_exception(std::current_exception()));
    }
  }
};

}  // namespace

void register_lightning_services() {
  // The wallet's Lightning records are read typed, connection strings may
  // name a payee by invoice, and a missing wire schema stops Lightning here
  // rather than at the first message.
  register_lnutil_stored_converters();
  register_invoice_payee_decoder();
  try {
    load_lnwire_schemas();
  } catch (const std::exception& e) {
    get_logger("lnworker").errorf("Lightning is off: cannot read the wire schemas: {}", e.what());
    return;
  }
  // Reached only with the schemas loaded. After a failure neither the services nor the wallet
  // factories are set, while the two registrations at the top stay in effect.
  set_lightning_services(std::make_shared<Services>());
  register_wallet_lightning_factories();
}

}  // namespace vantorel::ln
