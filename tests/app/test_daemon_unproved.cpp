// Payments a server makes up, as a user of the daemon meets them: the real
// binary against the test wallet server over a regtest node, the server
// claiming mined transactions whose inputs do not exist and that it cannot
// prove.  They never count as confirmed (balance, coins, confirmations,
// requests), they go when no server lists them any more or their proof is
// a lie, and a history longer than the wallet takes is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "network/synchronizer.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/program_runner.h"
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
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  return test_support::wait_until(pred, limit, 100ms);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DaemonUnproved : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
    node_ = &LitecoindNode::shared();
    payer_.emplace(*node_);
    if (node_->rpc("getblockcount").get<int>() < 101) node_->generate_to_address(101, payer_->miner());
    payer_->clear_mempool();
    server_ = std::make_unique<WalletServer>(*node_);
    server_->start();
    ASSERT_EQ(home_.run({"--offline", "setconfig", "log_to_file", "true"}).status, 0);
    path_ = home_.wallet_path("w");
    ASSERT_EQ(home_.run_json({"--offline", "create", "-w", path_}).value("path", std::string()), path_);
    const json receiving = home_.run_json({"--offline", "listaddresses", "--receiving", "-w", path_});
    ASSERT_TRUE(receiving.is_array() && receiving.size() >= 3) << receiving.dump();
    for (const auto& a : receiving) addresses_.push_back(a.get<std::string>());
  }

  void TearDown() override {
    if (pid_ > 0) home_.stop_daemon(pid_);
    // The node is shared: leave no payment of ours in its mempool.
    if (payer_) payer_->clear_mempool();
    if (!HasFailure()) return;
    if (server_) std::cerr << "--- wallet server output ---\n" << server_->log_tail() << "\n";
    std::cerr << "--- daemon log ---\n" << home_.log_text().substr(0, 30000) << "\n";
  }


  // The daemon on the test server with the wallet loaded and synchronised.
  void start_daemon() {
    server_->wait_synced();
    pid_ = home_.start_daemon({"--server", server_->server_string('t'), "--oneserver"});
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(home_.run({"load_wallet", "-w", path_}).out, "true\n");
    ASSERT_TRUE(synchronized()) << home_.run({"list_wallets"}).out;
  }
  bool synchronized() {
    return eventually([&] {
      const json wallets = home_.run_json({"list_wallets"});
      return wallets.is_array() && wallets.size() == 1 && wallets[0].value("synchronized", false) &&
             home_.run_json({"getinfo"}).value("blockchain_height", 0) == payer_->height();
    });
  }
  // The output script (hex) of a regtest address.
  static std::string script_of(const std::string& address) { return address_to_script(address, &BitcoinRegtest()); }
  json fake_payment(const std::string& address, json options) {
    options["mode"] = "fake_payment";
    options["script"] = script_of(address);
    return server_->control("misbehave", options);
  }
  // What the wallet says of a transaction: its confirmations, or the error.
  std::string tx_status(const std::string& txid) {
    const auto outcome = home_.run({"get_tx_status", txid, "-w", path_});
    return outcome.out + outcome.err;
  }
  json wallet_json(const std::vector<std::string>& command) {
    std::vector<std::string> args = command;
    args.insert(args.end(), {"-w", path_});
    return home_.run_json(args);
  }

  LitecoindNode* node_ = nullptr;
  std::optional<NodePayer> payer_;
  std::unique_ptr<WalletServer> server_;
  RegtestHome home_;
  std::string path_;
  std::vector<std::string> addresses_;
  pid_t pid_ = -1;
};

TEST_F(DaemonUnproved, AMadeUpPaymentCountsAsUnconfirmedAndGoesWhenNoServerListsIt) {
  // A real payment, confirmed and proved.
  payer_->pay(addresses_[0], "1");
  node_->generate_to_address(1, payer_->miner());
  start_daemon();
  ASSERT_EQ(wallet_json({"getbalance"}), (json{{"confirmed", "1"}}));

  // Two requests: one the server pays with a made-up transaction claimed
  // 1000 blocks above the tip, one the node pays for real, unconfirmed.
  const json claimed_request = wallet_json({"add_request", "0.5"});
  const json real_request = wallet_json({"add_request", "0.25"});
  const std::string claimed_address = claimed_request.at("address").get<std::string>();
  const std::string real_address = real_request.at("address").get<std::string>();
  ASSERT_NE(claimed_address, real_address);
  const json rule = fake_payment(claimed_address, {{"value", 50000000}, {"above_tip", 1000}});
  const std::string fake = rule.at("txids").at(0).get<std::string>();
  const int claimed_height = rule.at("height").get<int>();
  const std::string real = payer_->pay(real_address, "0.25");
  server_->wait_synced();

  json balance;
  ASSERT_TRUE(eventually([&] {
    balance = wallet_json({"getbalance"});
    return balance == json{{"confirmed", "1"}, {"unconfirmed", "0.75"}};
  })) << balance.dump();
  EXPECT_EQ(tx_status(fake), "{\n    \"confirmations\": 0\n}\n");
  // The history shows the height claimed, without confirmations.
  bool in_history = false;
  const json history = wallet_json({"onchain_history"});
  for (const auto& item : history.at("transactions")) {
    if (item.value("txid", "") != fake) continue;
    in_history = true;
    EXPECT_EQ(item.value("height", 0), claimed_height) << item.dump();
    EXPECT_EQ(item.value("confirmations", -1), 0) << item.dump();
  }
  EXPECT_TRUE(in_history) << history.dump();
  // Listed as a coin of no block.
  bool listed = false;
  for (const auto& coin : wallet_json({"listunspent"})) {
    if (coin.value("prevout_hash", "") != fake) continue;
    listed = true;
    EXPECT_EQ(coin.at("height"), json(0)) << coin.dump();
  }
  EXPECT_TRUE(listed);
  // The request it pays looks like the one paid by a real unconfirmed
  // payment.
  const json claimed_now = wallet_json({"getrequest", claimed_address});
  const json real_now = wallet_json({"getrequest", real_address});
  for (const char* key : {"status", "status_str", "confirmations"}) {
    EXPECT_EQ(claimed_now.value(key, json()), real_now.value(key, json())) << key << " " << claimed_now.dump();
  }
  // Only confirmed coins: the made-up one is not spent.
  ASSERT_EQ(home_.run({"setconfig", "confirmed_only", "true"}).status, 0);
  EXPECT_EQ(home_.run_error({"payto", payer_->miner(), "1.2", "--fee", "0.001", "-w", path_}), "Insufficient funds\n");
  ASSERT_EQ(home_.run({"setconfig", "confirmed_only", "false"}).status, 0);

  // The server stops claiming it: it goes from the wallet and its file.
  server_->control("clear");
  ASSERT_TRUE(eventually([&] {
    balance = wallet_json({"getbalance"});
    return balance == json{{"confirmed", "1"}, {"unconfirmed", "0.25"}};
  })) << balance.dump();
  EXPECT_NE(tx_status(fake).find("Transaction not in wallet."), std::string::npos) << tx_status(fake);
  EXPECT_EQ(tx_status(real), "{\n    \"confirmations\": 0\n}\n");
  EXPECT_EQ(home_.run({"close_wallet", "-w", path_}).out, "true\n");
  EXPECT_EQ(file_text(path_).find(fake), std::string::npos);
  EXPECT_NE(file_text(path_).find(real), std::string::npos);
  EXPECT_NE(home_.log_text().find("no server lists tx any more: " + fake), std::string::npos);
}

TEST_F(DaemonUnproved, AMadeUpPaymentAtTheTipWithALyingProofIsDroppedWithTheServer) {
  payer_->pay(addresses_[0], "1");
  node_->generate_to_address(1, payer_->miner());
  start_daemon();
  const json rule = fake_payment(addresses_[1], {{"value", 50000000}, {"proof", "bad_branch"}});
  const std::string fake = rule.at("txids").at(0).get<std::string>();
  ASSERT_TRUE(eventually([&] { return home_.log_text().find("dropping unproved tx " + fake) != std::string::npos; }));
  EXPECT_NE(home_.log_text().find("merkle verification failed"), std::string::npos);
  EXPECT_EQ(wallet_json({"getbalance"}).value("confirmed", ""), "1");
  // Once the server stops lying, nothing of it is left.
  server_->control("clear");
  ASSERT_TRUE(synchronized());
  json balance;
  ASSERT_TRUE(eventually([&] {
    balance = wallet_json({"getbalance"});
    return balance == json{{"confirmed", "1"}};
  })) << balance.dump();
  EXPECT_NE(tx_status(fake).find("Transaction not in wallet."), std::string::npos) << tx_status(fake);
}

TEST_F(DaemonUnproved, AHistoryLongerThanTheWalletTakesIsRefused) {
  start_daemon();
  const std::size_t count = MAX_HISTORY_ITEMS_PER_ADDRESS + 1;
  fake_payment(addresses_[0], {{"count", count}, {"above_tip", 1000}});
  const std::string line =
      fmt::format("history of {} has {} items, more than {}; disconnecting", addresses_[0], count,
                  MAX_HISTORY_ITEMS_PER_ADDRESS);
  ASSERT_TRUE(eventually([&] { return home_.log_text().find(line) != std::string::npos; }));
  const json histories = wallet_json({"get", "addr_history"});
  EXPECT_EQ(histories.value(addresses_[0], json::array()), json::array()) << histories.dump().substr(0, 2000);
  EXPECT_EQ(wallet_json({"get", "transactions"}), json::object());
  // Another history is taken as before.
  server_->control("clear");
  const std::string txid = payer_->pay(addresses_[0], "0.1");
  server_->wait_synced();
  EXPECT_TRUE(eventually([&] { return tx_status(txid) == "{\n    \"confirmations\": 0\n}\n"; })) << tx_status(txid);
}

}  // namespace
}  // namespace vantorel
