// An event loop, a data directory and a network manager on regtest (or
// another network) for one test: the loop is made the process's event loop
// while the environment lives, and the header chains it loaded are dropped
// at the end.  And a small wallet server that serves a fixed header chain
// of any network, for chains no regtest node can make (mainnet headers with
// their proof of work).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncio_fwd.h"
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/simple_config.h"
#include "network/interface.h"
#include "network/network.h"
#include "tests/support/test_util.h"

namespace vantorel::test_support {

class NetworkEnv {
 public:
  explicit NetworkEnv(nlohmann::ordered_json options = nlohmann::ordered_json::object(),
                      void (*select_network)() = set_regtest);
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
  T run(Awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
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

// A wallet server on loopback (plain TCP, one thread per client) that
// serves a fixed chain of 80-byte headers given in hex, from the genesis
// header on: "blockchain.headers.subscribe" gives its tip,
// "blockchain.block.header" and "blockchain.block.headers" its headers.
// Every other request of the protocol gets a quiet answer (no estimate, an
// empty banner, no peers, an empty history, no status).
class HeaderChainServer {
 public:
  explicit HeaderChainServer(std::vector<std::string> headers_hex);
  ~HeaderChainServer();
  HeaderChainServer(const HeaderChainServer&) = delete;
  HeaderChainServer& operator=(const HeaderChainServer&) = delete;

  // "127.0.0.1:<port>:t".
  std::string server_string() const;
  // Requests received so far, of one method.
  int count(const std::string& method) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::test_support
