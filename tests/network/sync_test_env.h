// An online wallet for the synchroniser and verifier tests: the shared
// litecoind node, a test wallet server over it, a network manager whose
// main server is that wallet server, and standard wallets from fresh seeds
// that go online on it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/util.h"
#include "network/interface.h"
#include "network/network.h"
#include "network/spv.h"
#include "network/synchronizer.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"

namespace vantorel::sync_test {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Base units of a node amount ("0.5" or the decimal 0.5 -> 50000000),
// exactly.
inline std::int64_t to_sats(const json& amount) {
  const Decimal d = amount.is_string() ? Decimal::from_string(amount.get<std::string>()) : json_to_decimal(amount);
  return (d * Decimal::from_int(100000000)).to_integral().to_int64();
}

class OnlineWalletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::WalletServer::available()) GTEST_SKIP() << test::WalletServer::kMissingMessage;
    node = &test::LitecoindNode::shared();
    node->create_wallet("w");
    node_address = node->get_new_address("bech32", "w");
    // Enough mature coins for the payments of one test.
    if (to_sats(node->rpc("getbalance", json::array(), "w")) < 5 * 100000000LL)
      node->generate_to_address(101, node_address);
  }

  void TearDown() override {
    for (auto& w : wallets) w->stop();
    wallets.clear();
    env.reset();
    server.reset();
    // Other tests of the program share the node: leave no payment of ours
    // in its mempool.
    if (node && !node->rpc("getrawmempool").empty()) node->generate_to_address(1, node_address);
  }

  void start_server(test::WalletServer::Options options = {}) {
    server = std::make_unique<test::WalletServer>(*node, options);
    server->start();
  }

  // The network with the wallet server as its only main server; `options`
  // add to the configuration (a proxy, skipmerklecheck).
  Network& start_network(json options = json::object()) {
    options["server"] = server->server_string('s');
    options["auto_connect"] = false;
    options["oneserver"] = true;
    env = std::make_unique<test_support::NetworkEnv>(options);
    return start_prepared_network();
  }

  // Starts the network of `env` (made by the test) and waits for its main
  // connection.
  Network& start_prepared_network() {
    Network& n = env->start_network();
    // The manager connects to the chosen server by itself.
    const bool up = test_support::wait_until([&] { return n.is_connected(); }, 30s);
    if (!up) {
      // Bring the main connection up by hand.
      auto iface = env->connect(n.default_server()->to_str());
      EXPECT_TRUE(env->wait_ready(iface));
      env->run([](Network* n, std::shared_ptr<Interface> iface) -> boost::asio::awaitable<void> {
        n->add_interface(iface);
        n->set_main_interface(iface);
        n->callbacks().trigger_callback("default_server_changed");
        co_return;
      }(&n, iface));
    }
    return n;
  }

  std::shared_ptr<Standard_Wallet> make_wallet() {
    Bytes seed(32);
    random_bytes(seed);
    auto w = test_support::make_standard_wallet(seed, "p2wpkh", *env->config);
    return w;
  }

  // Not owned: the environment keeps the network alive longer than every
  // wallet of the test.
  std::shared_ptr<WalletNetwork> wallet_network() {
    return std::shared_ptr<WalletNetwork>(env->network.get(), [](WalletNetwork*) {});
  }

  void go_online(const std::shared_ptr<Abstract_Wallet>& w) {
    w->start_network(wallet_network());
    wallets.push_back(w);
  }

  std::shared_ptr<SPV> spv_of(const std::shared_ptr<Abstract_Wallet>& w) {
    return std::dynamic_pointer_cast<SPV>(w->verifier());
  }
  std::shared_ptr<Synchronizer> synchronizer_of(const std::shared_ptr<Abstract_Wallet>& w) {
    return std::dynamic_pointer_cast<Synchronizer>(w->synchronizer());
  }

  // Pays an address from the node's wallet; the transaction id.
  std::string pay(const std::string& address, const std::string& amount) {
    return node->rpc("sendtoaddress", json::array({address, amount}), "w").get<std::string>();
  }
  std::vector<std::string> mine(int n) {
    auto hashes = node->generate_to_address(n, node_address);
    server->wait_synced();
    return hashes;
  }
  json node_tx(const std::string& txid) { return node->rpc("gettransaction", json::array({txid}), "w"); }
  int node_height() { return node->rpc("getblockcount").get<int>(); }

  // The wallet has no request outstanding and every transaction it has at a
  // block height is verified.
  static bool settled(const Abstract_Wallet& w) {
    if (!w.is_up_to_date()) return false;
    for (const auto& [txid, height] : w.get_unverified_txs())
      if (height > 0) return false;
    return true;
  }
  bool wait_settled(const Abstract_Wallet& w, std::chrono::milliseconds limit = 60s) {
    return test_support::wait_until([&] { return settled(w); }, limit);
  }
  static bool verified_in(const Abstract_Wallet& w, const std::string& txid, const std::string& block_hash) {
    const TxMinedInfo info = w.get_tx_height(txid);
    return info.header_hash && *info.header_hash == block_hash;
  }
  static std::set<std::string> history_txids(const Abstract_Wallet& w) {
    std::set<std::string> out;
    for (const auto& item : w.get_history()) out.insert(item.txid);
    return out;
  }

  test::LitecoindNode* node = nullptr;
  std::string node_address;
  std::unique_ptr<test::WalletServer> server;
  std::unique_ptr<test_support::NetworkEnv> env;
  std::vector<std::shared_ptr<Abstract_Wallet>> wallets;
};

}  // namespace vantorel::sync_test
