#include "tests/support/network_env.h"

#include <optional>

#include "core/callback_mgr.h"
#include "core/constants.h"
#include "network/blockchain.h"

namespace vantorel::test_support {

NetworkEnv::NetworkEnv(nlohmann::ordered_json options) : scope_(set_regtest) {
  loop = std::make_shared<EventLoop>();
  loop->start();
  previous_ = get_event_loop();
  set_event_loop(loop);
  callback_mgr().set_loop(loop);
  const std::string d = dir.str();
  config = std::make_unique<SimpleConfig>(options, SimpleConfig::ReadUserConfig{},
                                          [d] { return std::optional<std::string>(d); });
}

NetworkEnv::~NetworkEnv() {
  stop_network();
  blockchains.clear();
  clear_chainwork_cache();
  set_event_loop(previous_);
  loop->stop();
  loop->join();
}

Network& NetworkEnv::start_network() {
  network = std::make_unique<Network>(*config);
  network->start();
  return *network;
}

void NetworkEnv::stop_network() {
  if (!network) return;
  network->stop();
  network.reset();
  blockchains.clear();
}

std::shared_ptr<Interface> NetworkEnv::connect(const std::string& server) {
  return Interface::create(*network, ServerAddr::from_str(server));
}

bool NetworkEnv::wait_ready(const std::shared_ptr<Interface>& iface, std::chrono::seconds limit) {
  try {
    run_sync(*loop, iface->wait_ready(), limit);
    return true;
  } catch (const CancelledError&) {
    return false;
  }
}

bool NetworkEnv::wait_disconnected(const std::shared_ptr<Interface>& iface, std::chrono::milliseconds limit) {
  return wait_until([&] { return iface->got_disconnected(); }, limit);
}

}  // namespace vantorel::test_support
