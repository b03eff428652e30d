// Several Lightning node workers of this program on one event loop, for
// tests: each node has its own key, data directory and configuration, and
// (when asked) listens on its own loopback port.
//
//   LnNodeHarness h;                       // regtest, a fresh loop
//   auto& a = h.add_node({.listen = true});
//   auto& b = h.add_node();
//   b.worker->add_peer(a.connect_string());
//   h.wait_until([&] { return a.worker->num_peers() == 1; });
//
// The harness makes its loop the process's loop (and the event bus's) while
// it lives, stops every node before the loop and restores the previous
// loop and mainnet at the end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "lightning/channel_db.h"
#include "lightning/lnworker.h"
#include "tests/support/test_util.h"

namespace vantorel::test_support {

struct LnNodeOptions {
  // Sets `lightning_listen` to "127.0.0.1:0" and runs maybe_listen.
  bool listen = false;
  // A gossip store of the node's own (loaded before the start).
  bool with_channel_db = false;
  // The gossip worker instead of the base worker.
  bool gossip = false;
  // The node key's root; a random one when none.
  std::optional<BIP32Node> root;
  // Further configuration (set before the start).
  json config = json::object();
  // Runs the worker's own connectivity loop (off: tests drive
  // maintain_connectivity_once).
  bool connectivity_loop = false;
  // Called before the worker starts (clocks, resolvers, fallback lists).
  std::function<void(ln::LNWorker&)> before_start;
  // Builds the node's worker from its root key and configuration (a worker
  // that owns channels); the base worker when unset.
  std::function<std::unique_ptr<ln::LNWorker>(const BIP32Node& root, SimpleConfig& config)> make_worker;

  // Chained set-up: LnNodeOptions().listening().with_store().
  LnNodeOptions& listening() { listen = true; return *this; }
  LnNodeOptions& with_store() { with_channel_db = true; return *this; }
  LnNodeOptions& as_gossip() { gossip = true; return *this; }
  LnNodeOptions& with_connectivity_loop() { connectivity_loop = true; return *this; }
  LnNodeOptions& with_root(const BIP32Node& r) { root = r; return *this; }
  LnNodeOptions& with_setup(std::function<void(ln::LNWorker&)> fn) { before_start = std::move(fn); return *this; }
  LnNodeOptions& with_worker(std::function<std::unique_ptr<ln::LNWorker>(const BIP32Node&, SimpleConfig&)> fn) {
    make_worker = std::move(fn);
    return *this;
  }
};

struct LnTestNode {
  TempDir dir;
  std::unique_ptr<SimpleConfig> config;
  std::shared_ptr<ln::ChannelDB> channel_db;
  std::unique_ptr<ln::LNWorker> worker;
  // The store's clock (Unix seconds), when the node has a store.
  std::shared_ptr<std::atomic<std::int64_t>> db_now;

  const Bytes& node_id() const { return worker->node_keypair().pubkey; }
  // The bound port; 0 when the node does not listen.
  int port() const { return worker->listening_port().value_or(0); }
  // "<node id hex>@127.0.0.1:<port>".
  std::string connect_string(const std::string& host = "127.0.0.1") const;
};

class LnNodeHarness {
 public:
  explicit LnNodeHarness(void (*select_network)() = set_regtest);
  // On a loop that runs already (a real network's): the harness neither
  // starts nor stops it.
  explicit LnNodeHarness(std::shared_ptr<EventLoop> running_loop, void (*select_network)() = set_regtest);
  ~LnNodeHarness();
  LnNodeHarness(const LnNodeHarness&) = delete;
  LnNodeHarness& operator=(const LnNodeHarness&) = delete;

  // Builds, configures and starts one node (listening when asked).
  LnTestNode& add_node(LnNodeOptions options = {});
  // Stops one node's worker (its peers end).
  void stop_node(LnTestNode& node);

  EventLoop& loop() { return *loop_; }
  template <typename T>
  T run(Awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return run_sync(*loop_, std::move(task), limit);
  }
  // Runs a plain function on the loop thread and returns its result.
  template <typename F>
  auto on_loop(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    return run(
        [](F f) -> Awaitable<R> {
          if constexpr (std::is_void_v<R>) {
            f();
            co_return;
          } else {
            co_return f();
          }
        }(std::move(fn)));
  }
  // Polls `pred` until it holds, at most `limit`.
  static bool wait_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

  const std::vector<std::unique_ptr<LnTestNode>>& nodes() const { return nodes_; }

 private:
  NetScope scope_;
  std::shared_ptr<EventLoop> loop_;
  bool owns_loop_ = true;
  std::shared_ptr<EventLoop> previous_loop_;
  std::shared_ptr<EventLoop> previous_bus_loop_;
  std::vector<std::unique_ptr<LnTestNode>> nodes_;
};

}  // namespace vantorel::test_support
