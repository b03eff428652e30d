/*
 * Brings up Lightning workers on one shared event loop and takes them down again. Each constructor
 * remembers the current process loop and event bus loop, then installs its own. add_node builds
 * configuration, store and worker in that order, because each later part is handed the earlier
 * ones, and keeps the node in nodes_. The destructor unwinds this: workers, stores, the two loop
 * settings, and last the loop thread if the harness started it.
 */
#include "tests/support/ln_node_harness.h"

#include <thread>

#include "core/bytes.h"
#include "core/crypto.h"

namespace vantorel::test_support {

std::string LnTestNode::connect_string(const std::string& host) const {
  return bh2u(node_id()) + "@" + host + ":" + std::to_string(port());
}

LnNodeHarness::LnNodeHarness(void (*select_network)()) : scope_(select_network) {
  loop_ = std::make_shared<EventLoop>();
  loop_->start();
  previous_loop_ = get_event_loop();
  set_event_loop(loop_);
  previous_bus_loop_ = callback_mgr().loop();
  callback_mgr().set_loop(loop_);
}

LnNodeHarness::LnNodeHarness(std::shared_ptr<EventLoop> running_loop, void (*select_network)())
    : scope_(select_network), loop_(std::move(running_loop)), owns_loop_(false) {
  previous_loop_ = get_event_loop();
  set_event_loop(loop_);
  previous_bus_loop_ = callback_mgr().loop();
  callback_mgr().set_loop(loop_);
}

LnNodeHarness::~LnNodeHarness() {
  // No worker is destroyed until they have all been stopped, so no node is torn down while another
  // still runs against it.
  for (auto& n : nodes_)
    if (n->worker) n->worker->stop();
  for (auto& n : nodes_) {
    // The worker was started with the store, so it goes first; both go while the loop still runs.
    n->worker.reset();
    n->channel_db.reset();
  }
  nodes_.clear();
  callback_mgr().set_loop(previous_bus_loop_);
  set_event_loop(previous_loop_);
  if (owns_loop_) {
    loop_->stop();
    loop_->join();
  }
}

LnTestNode& LnNodeHarness::add_node(LnNodeOptions options) {
  auto node = std::make_unique<LnTestNode>();
  const std::string d = node->dir.str();
  json cfg = options.config;
  if (options.listen) cfg["lightning_listen"] = "127.0.0.1:0";
  node->config = std::make_unique<SimpleConfig>(cfg, SimpleConfig::ReadUserConfig{},
                                                [d] { return std::optional<std::string>(d); });
  if (options.with_channel_db) {
    // The lambda shares ownership of the clock, so it stays valid as long as the store calls it.
    // Storing 1700000060 in db_now moves the store's time on by a minute.
    node->db_now = std::make_shared<std::atomic<std::int64_t>>(1700000000);
    auto now = node->db_now;
    node->channel_db = std::make_shared<ln::ChannelDB>(*loop_, (node->dir / "gossip_db").string(),
                                                       [now] { return now->load(); });
    node->channel_db->load_data().get();
  }
  // The gossip choice wins: root and make_worker are not looked at in that case.
  if (options.gossip) {
    node->worker = std::make_unique<ln::LNGossip>();
  } else {
    BIP32Node root = options.root ? *options.root : ln::random_gossip_root();
    node->worker = options.make_worker ? options.make_worker(root, *node->config)
                                       : std::make_unique<ln::LNWorker>(root, ln::LNWorker::default_features());
  }
  node->worker->set_connectivity_loop(options.connectivity_loop);
  if (options.before_start) options.before_start(*node->worker);
  node->worker->start_with(*loop_, *node->config, node->channel_db);
  if (options.listen) {
    run(node->worker->maybe_listen());
    if (!node->worker->listening_port()) throw std::runtime_error("test node did not start listening");
  }
  nodes_.push_back(std::move(node));
  // The reference stays valid when more nodes are added, because the vector moves pointers and not
  // the nodes.
  return *nodes_.back();
}

void LnNodeHarness::stop_node(LnTestNode& node) {
  if (node.worker) node.worker->stop();
}

bool LnNodeHarness::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return test_support::wait_until(pred, limit, std::chrono::milliseconds(5));
}

}  // namespace vantorel::test_support
