/*
 * Holds the process-wide Lightning implementation and the Network methods that ask it to build,
 * hand out and stop opaque Lightning objects. Every method that needs the implementation fetches
 * its own shared_ptr copy first, which keeps it alive through the call even if another one is
 * registered meanwhile. Without an implementation nothing is built, and a std::exception from it
 * is logged instead of reaching the caller. The gossip store and the watchtower share
 * lightning_mutex_, while the gossip worker has gossip_mutex_.
 */
#include "network/lightning_services.h"

#include <mutex>

#include "network/network.h"

namespace vantorel {

namespace {
std::mutex services_mutex;
std::shared_ptr<LightningServices> services;
}  // namespace

void set_lightning_services(std::shared_ptr<LightningServices> s) {
  std::lock_guard lock(services_mutex);
  services = std::move(s);
}

std::shared_ptr<LightningServices> lightning_services() {
  std::lock_guard lock(services_mutex);
  return services;
}

void Network::init_channel_db() {
  std::lock_guard lock(lightning_mutex_);
  // The check and the build share one lock, so a second caller waits and then finds the finished
  // object. After a failed build the pointer stays empty and a later call tries again.
  if (lightning_state_) return;
  const auto s = lightning_services();
  if (!s) {
    logger().info("Lightning is not available: no gossip store");
    return;
  }
  try {
    lightning_state_ = s->init_channel_db(*this);
  } catch (const std::exception& e) {
    // The gossip store is a cache: it never keeps Lightning from starting.
    logger().errorf("cannot create the gossip store: {}", e.what());
  }
}

bool Network::has_channel_db() const {
  std::lock_guard lock(lightning_mutex_);
  return lightning_state_ != nullptr;
}

std::shared_ptr<LightningNetworkState> Network::lightning_state() const {
  std::lock_guard lock(lightning_mutex_);
  return lightning_state_;
}

std::shared_ptr<LightningNetworkState> Network::local_watchtower_state() const {
  std::lock_guard lock(lightning_mutex_);
  return local_watchtower_;
}

void Network::start_gossip() {
  std::lock_guard lock(gossip_mutex_);
  if (lngossip_) return;
  const auto s = lightning_services();
  if (!s) return;
  try {
    lngossip_ = s->start_gossip(*this);
  } catch (const std::exception& e) {
    logger().errorf("cannot start the gossip worker: {}", e.what());
  }
}

void Network::stop_gossip() {
  std::shared_ptr<LightningNetworkState> gossip;
  {
    std::lock_guard lock(gossip_mutex_);
    // Taken out under the lock and stopped outside it: a second stop finds nothing to do, and a
    // later start_gossip can build a new worker.
    gossip = std::move(lngossip_);
    lngossip_.reset();
  }
  const auto s = lightning_services();
  if (!gossip || !s) return;
  try {
    s->stop_gossip(*gossip);
  } catch (const std::exception& e) {
    logger().errorf("stopping the gossip worker failed: {}", e.what());
  }
}

std::shared_ptr<LightningNetworkState> Network::gossip_state() const {
  std::lock_guard lock(gossip_mutex_);
  return lngossip_;
}

void Network::_init_local_watchtower() {
  const auto s = lightning_services();
  if (!s) {
    logger().info("Lightning is not available: no local watchtower");
    return;
  }
  try {
    auto tower = s->start_local_watchtower(*this);
    std::lock_guard lock(lightning_mutex_);
    local_watchtower_ = std::move(tower);
  } catch (const std::exception& e) {
    logger().errorf("cannot start the local watchtower: {}", e.what());
  }
}

void Network::_stop_local_watchtower() {
  std::shared_ptr<LightningNetworkState> tower;
  {
    std::lock_guard lock(lightning_mutex_);
    if (local_watchtower_stopped_) return;
    // Set even when there is no tower, so the stop runs at most once although both Network::stop
    // and the destructor ask for it.
    local_watchtower_stopped_ = true;
    tower = local_watchtower_;
  }
  const auto s = lightning_services();
  if (!tower || !s) return;
  try {
    s->stop_local_watchtower(*tower);
  } catch (const std::exception& e) {
    logger().errorf("stopping the local watchtower failed: {}", e.what());
  }
}

}  // namespace vantorel
