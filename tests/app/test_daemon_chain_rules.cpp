// The daemon's chain rules on regtest, as a user meets them: a chain with
// less than the minimum work confirms nothing (the payment stays at zero
// confirmations, the headers are reported as syncing) until the node's chain
// has grown past it, and a server whose chain has another block at a
// checkpoint height is refused.  The real binary against the test wallet
// server over a regtest node; the rules come from the regtest settings.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/litecoind_node.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"

namespace vantorel {
namespace {

using test::LitecoindNode;
using test::NodePayer;
using test::WalletServer;
using test_support::RegtestHome;
using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  return test_support::wait_until(pred, limit, 100ms);
}

// Whether `pred` holds at some poll within `limit` (for "stays false").
template <typename Pred>
bool ever(Pred pred, std::chrono::milliseconds limit) {
  return test_support::wait_until(pred, limit, 200ms);
}

class DaemonChainRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
    node_ = &LitecoindNode::shared();
    payer_.emplace(*node_);
    if (node_->rpc("getblockcount").get<int>() < 101) node_->generate_to_address(101, payer_->miner());
    payer_->clear_mempool();
    server_ = std::make_unique<WalletServer>(*node_);
    server_->start();
    home_ = std::make_unique<RegtestHome>();
    ASSERT_EQ(home_->run({"--offline", "setconfig", "log_to_file", "true"}).status, 0);
    path_ = home_->wallet_path("w");
    ASSERT_EQ(home_->run_json({"--offline", "create", "-w", path_}).value("path", std::string()), path_);
    const json receiving = home_->run_json({"--offline", "listaddresses", "--receiving", "-w", path_});
    ASSERT_TRUE(receiving.is_array() && !receiving.empty()) << receiving.dump();
    address_ = receiving[0].get<std::string>();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (server_) std::cerr << "--- wallet server output ---\n" << server_->log_tail() << "\n";
    if (home_) {
      const std::string log = home_->log_text();
      std::cerr << "--- daemon log (end) ---\n" << log.substr(log.size() > 30000 ? log.size() - 30000 : 0) << "\n";
    }
  }

  // The node's accumulated work at its tip, as a number.
  std::uint64_t node_chainwork() const {
    const std::string hex = node_->rpc("getblockchaininfo").at("chainwork").get<std::string>();
    return std::stoull(hex, nullptr, 16);
  }

  pid_t start_daemon() {
    const pid_t pid = home_->start_daemon({"--server", server_->server_string('t'), "--oneserver"});
    EXPECT_GT(pid, 0);
    EXPECT_EQ(home_->run({"load_wallet", "-w", path_}).out, "true\n");
    return pid;
  }

  json info() const { return home_->run_json({"getinfo"}); }

  // The wallet's history item of a transaction (null when it has none).
  json history_item(const std::string& txid) const {
    const json history = home_->run_json({"onchain_history", "-w", path_});
    const json& items = history.is_object() ? history.value("transactions", json::array()) : history;
    for (const json& item : items)
      if (item.value("txid", std::string()) == txid) return item;
    return nullptr;
  }

  bool verified(const std::string& txid) const {
    const json v = home_->run_json({"get", "verified_tx3", "-w", path_});
    return v.is_object() && v.contains(txid);
  }

  bool synchronized() const {
    const json wallets = home_->run_json({"list_wallets"});
    return wallets.is_array() && wallets.size() == 1 && wallets[0].value("synchronized", false);
  }

  LitecoindNode* node_ = nullptr;
  std::optional<NodePayer> payer_;
  std::unique_ptr<WalletServer> server_;
  std::unique_ptr<RegtestHome> home_;
  std::string path_;
  std::string address_;
};

TEST_F(DaemonChainRules, PaymentStaysUnconfirmedUntilTheChainHasTheMinimumWork) {
  // Every regtest block adds 2 to the work: the minimum lies just above
  // ten more blocks.
  const std::uint64_t minimum = node_chainwork() + 2 * 10 + 1;
  ASSERT_EQ(home_->run({"--offline", "setconfig", "regtest_minimum_chain_work", std::to_string(minimum)}).status, 0);
  const std::string txid = payer_->pay(address_, "0.7");
  node_->generate_to_address(1, payer_->miner());
  const int paid_height = payer_->height();
  server_->wait_synced();
  const pid_t pid = start_daemon();

  // The headers are there, the payment is in the history, and the chain is
  // still syncing: nothing on it is proved or confirmed.
  json got;
  EXPECT_TRUE(eventually(
      [&] {
        got = info();
        return got.value("connected", false) && got.value("blockchain_height", 0) == paid_height;
      },
      60s))
      << got.dump();
  EXPECT_EQ(got.value("headers_syncing", json()), json(true)) << got.dump();
  json item;
  EXPECT_TRUE(eventually([&] { return !(item = history_item(txid)).is_null(); }, 60s));
  EXPECT_FALSE(ever([&] { return verified(txid) || synchronized(); }, 3s));
  item = history_item(txid);
  EXPECT_EQ(item.value("confirmations", -1), 0) << item.dump();
  EXPECT_EQ(info().value("headers_syncing", json()), json(true));

  // Nine more blocks are not enough; one more reaches the minimum.
  node_->generate_to_address(9, payer_->miner());
  server_->wait_synced();
  EXPECT_TRUE(eventually([&] { return info().value("blockchain_height", 0) == paid_height + 9; }, 60s));
  EXPECT_FALSE(ever([&] { return verified(txid); }, 2s));
  EXPECT_EQ(info().value("headers_syncing", json()), json(true));
  node_->generate_to_address(1, payer_->miner());
  server_->wait_synced();
  EXPECT_TRUE(eventually(
      [&] {
        got = info();
        return got.value("blockchain_height", 0) == paid_height + 10 && got.value("headers_syncing", true) == false;
      },
      60s))
      << got.dump();
  EXPECT_TRUE(eventually([&] { return verified(txid) && synchronized(); }, 60s));
  item = history_item(txid);
  EXPECT_EQ(item.value("height", 0), paid_height) << item.dump();
  EXPECT_EQ(item.value("confirmations", 0), 11) << item.dump();
  home_->stop_daemon(pid);
}

TEST_F(DaemonChainRules, CheckpointHashDecidesWhetherTheServersChainIsTaken) {
  const int listed_height = 50;
  const std::string node_hash = node_->rpc("getblockhash", json::array({listed_height})).get<std::string>();
  const std::string txid = payer_->pay(address_, "0.4");
  node_->generate_to_address(1, payer_->miner());
  const int paid_height = payer_->height();
  server_->wait_synced();
  struct Case {
    const char* what;
    std::string listed_hash;
    bool taken;
  } cases[] = {
      {"another block at the listed height", std::string(64, 'a'), false},
      {"the node's block at the listed height", node_hash, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json hashes = {{std::to_string(listed_height), c.listed_hash}};
    ASSERT_EQ(home_->run({"--offline", "setconfig", "regtest_checkpoint_hashes", hashes.dump()}).status, 0);
    const pid_t pid = start_daemon();
    if (c.taken) {
      json got;
      EXPECT_TRUE(eventually([&] { return (got = info()).value("blockchain_height", 0) == paid_height; }, 60s))
          << got.dump();
      EXPECT_TRUE(eventually([&] { return verified(txid); }, 60s));
      EXPECT_EQ(history_item(txid).value("confirmations", 0), 1);
    } else {
      // The server's chain is refused at the listed height: no header past
      // it, the server dropped for it, nothing proved.
      EXPECT_TRUE(eventually(
          [&] { return home_->log_text().find("server chain conflicts with checkpoints") != std::string::npos; }, 60s));
      EXPECT_NE(home_->log_text().find("server chain conflicts with checkpoints: block 50 is " + node_hash + ", not " +
                                       c.listed_hash),
                std::string::npos);
      EXPECT_FALSE(ever(
          [&] { return info().value("blockchain_height", 0) >= listed_height || verified(txid); }, 3s));
      const json item = history_item(txid);
      if (!item.is_null()) {
        EXPECT_EQ(item.value("confirmations", -1), 0) << item.dump();
      }
    }
    home_->stop_daemon(pid);
  }
}

}  // namespace
}  // namespace vantorel
