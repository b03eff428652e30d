// An event loop, a data directory and a network manager on regtest for one
// test: the loop is made the process's event loop while the environment
// lives, and the header chains it loaded are dropped at the end.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/simple_config.h"
#include "network/interface.h"
#include "network/network.h"
#include "tests/support/test_util.h"

namespace vantorel::test_support {

class NetworkEnv {
 public:
  explicit NetworkEnv(nlohmann::ordered_json options = nlohmann::ordered_json::object());
  ~NetworkEnv();
  NetworkEnv(const NetworkEnv&) = delete;
  NetworkEnv& operator=(const NetworkEnv&) = delete;

  Network& start_network();
  void stop_network();

  std::shared_ptr<Interface> connect(const std::string& server);
  // Whether the interface became ready within the limit (false when it
  // ended first).
  bool wait_ready(const std::shared_ptr<Interface>& iface, std::chrono::seconds limit = std::chrono::seconds(30));
  bool wait_disconnected(const std::shared_ptr<Interface>& iface,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  template <typename T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return run_sync(*loop, std::move(task), limit);
  }
  std::filesystem::path certs() const { return dir.path() / "certs"; }

  NetScope scope_;
  TempDir dir;
  std::shared_ptr<EventLoop> loop;
  std::unique_ptr<SimpleConfig> config;
  std::unique_ptr<Network> network;

 private:
  std::shared_ptr<EventLoop> previous_;
};

}  // namespace vantorel::test_support
