// The daemon with its network, as a user runs it: the real binary started
// with `daemon -d` against the test wallet server over a regtest node,
// a wallet loaded into it that finds its coins and proves them, the
// connection coming back after the server went away, and the stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/daemon_rpc.h"
#include "tests/support/http_test_server.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/program_runner.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"

namespace fs = std::filesystem;

namespace vantorel {
namespace {

using test::FakeSocksProxy;
using test::LitecoindNode;
using test::NodePayer;
using test::WalletServer;
using test_support::Outcome;
using test_support::RegtestHome;
using test_support::run_program;
using test_support::Stdin;
using test_support::TempDir;
using namespace std::chrono_literals;

using test_support::process_alive;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  return test_support::wait_until(pred, limit, 100ms);
}


// The position of the first line holding both texts, or npos.
std::size_t line_with(const std::string& log, const std::string& who, const std::string& what) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (line.find(who) != std::string_view::npos && line.find(what) != std::string_view::npos) return start;
    start = end + 1;
  }
  return std::string::npos;
}

// Without a server to talk to the daemon still runs, answers as a daemon
// with nothing connected, and stops in order.
TEST(DaemonNetworkless, StartsAnswersAndStops) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool has_network;
    int blockchain_height;  // a network without any header yet is at -1
  };
  const std::vector<Case> cases = {
      {"regtest without a server setting", {}, true, -1},
      {"offline", {"--offline"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegtestHome home;
    ASSERT_EQ(home.run({"--offline", "setconfig", "log_to_file", "true"}).status, 0);
    const pid_t pid = home.start_daemon(c.options);
    ASSERT_GT(pid, 0);
    const json info = home.run_json({"getinfo"});
    EXPECT_EQ(info.value("server", json(0)), json(nullptr)) << info.dump();
    EXPECT_EQ(info.value("connected", json(true)), json(false));
    EXPECT_EQ(info.value("spv_nodes", json(-1)), json(0));
    EXPECT_EQ(info.value("server_height", json(-1)), json(0));
    EXPECT_EQ(info.value("blockchain_height", json()), json(c.blockchain_height));
    EXPECT_EQ(info.value("path", json()), json(home.net_dir().string()));
    home.stop_daemon(pid);
    const std::string log = home.log_text();
    EXPECT_EQ(line_with(log, "daemon.Daemon", "shutting down network") != std::string::npos, c.has_network) << log;
    EXPECT_NE(line_with(log, "daemon.Daemon", "| stopped"), std::string::npos) << log;
  }
}

// A wallet nobody paid has only a confirmed balance, and it is zero.
TEST(DaemonNetworkless, BalanceOfAnUnpaidWalletIsConfirmedZero) {
  RegtestHome home;
  const std::string path = home.wallet_path("unpaid");
  ASSERT_EQ(home.run({"--offline", "create", "-w", path}).status, 0);
  EXPECT_EQ(home.run_json({"--offline", "getbalance", "-w", path}), (json{{"confirmed", "0"}}));
}

class DaemonNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
    node_ = &LitecoindNode::shared();
    payer_.emplace(*node_);
    if (node_->rpc("getblockcount").get<int>() < 101) node_->generate_to_address(101, payer_->miner());
    payer_->clear_mempool();
    server_ = std::make_unique<WalletServer>(*node_);
    server_->start();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (server_) std::cerr << "--- wallet server output ---\n" << server_->log_tail() << "\n";
    if (home_) std::cerr << "--- daemon log ---\n" << home_->log_text().substr(0, 20000) << "\n";
  }


  // A fresh wallet file made by the binary offline, and its first two
  // receiving addresses.
  std::pair<std::string, std::vector<std::string>> make_wallet(RegtestHome& home) {
    const std::string path = home.wallet_path("paid_wallet");
    const json created = home.run_json({"--offline", "create", "-w", path});
    EXPECT_EQ(created.value("path", std::string()), path) << created.dump();
    const json receiving = home.run_json({"--offline", "listaddresses", "--receiving", "-w", path});
    EXPECT_TRUE(receiving.is_array() && receiving.size() >= 2) << receiving.dump();
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < 2 && i < receiving.size(); ++i) addresses.push_back(receiving[i].get<std::string>());
    return {path, addresses};
  }

  LitecoindNode* node_ = nullptr;
  std::optional<NodePayer> payer_;
  std::unique_ptr<WalletServer> server_;
  std::unique_ptr<RegtestHome> home_;
};

TEST_F(DaemonNetwork, LoadedWalletSynchronisesProvesAndFollowsTheServerBack) {
  home_ = std::make_unique<RegtestHome>();
  RegtestHome& home = *home_;
  ASSERT_EQ(home.run({"--offline", "setconfig", "log_to_file", "true"}).status, 0);
  auto [path, addresses] = make_wallet(home);
  ASSERT_EQ(addresses.size(), 2u);

  // Two confirmed payments in one block.
  const std::string first = payer_->pay(addresses[0], "1.5");
  const std::string second = payer_->pay(addresses[1], "0.3");
  node_->generate_to_address(1, payer_->miner());
  const int paid_height = payer_->height();
  server_->wait_synced();

  const pid_t pid = home.start_daemon({"--server", server_->server_string('t'), "--oneserver"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(home.run({"load_wallet", "-w", path}).out, "true\n");

  // The daemon's network follows the server: the chosen server, both
  // heights, one connection.
  json info;
  EXPECT_TRUE(eventually(
      [&] {
        info = home.run_json({"getinfo"});
        return info.value("connected", false) && info.value("blockchain_height", 0) == paid_height;
      },
      60s))
      << info.dump();
  EXPECT_EQ(info.value("server", json()), json("127.0.0.1"));
  EXPECT_EQ(info.value("server_height", 0), paid_height);
  EXPECT_EQ(info.value("spv_nodes", 0), 1);
  EXPECT_EQ(info.value("auto_connect", json()), json(false));

  // The wallet reaches "synchronized" with both payments, each proved at
  // the height of its block.
  json wallets;
  EXPECT_TRUE(eventually(
      [&] {
        wallets = home.run_json({"list_wallets"});
        return wallets.is_array() && wallets.size() == 1 && wallets[0].value("synchronized", false);
      },
      60s))
      << wallets.dump();
  EXPECT_EQ(home.run_json({"getbalance", "-w", path}), (json{{"confirmed", "1.8"}}));
  json verified;
  EXPECT_TRUE(eventually(
      [&] {
        verified = home.run_json({"get", "verified_tx3", "-w", path});
        return verified.is_object() && verified.contains(first) && verified.contains(second);
      },
      30s))
      << verified.dump();
  for (const std::string& txid : {first, second}) {
    ASSERT_TRUE(verified.contains(txid));
    EXPECT_EQ(verified[txid].at(0), json(paid_height)) << txid;
  }

  // The server goes away and comes back on the same port: the daemon
  // reconnects by itself and sees what happened meanwhile.
  server_->restart_on_same_ports();
  const std::string third = payer_->pay(addresses[0], "0.2");
  node_->generate_to_address(1, payer_->miner());
  const int later_height = payer_->height();
  server_->wait_synced();
  EXPECT_TRUE(eventually(
      [&] {
        info = home.run_json({"getinfo"});
        return info.value("connected", false) && info.value("blockchain_height", 0) == later_height;
      },
      60s))
      << info.dump();
  json balance;
  EXPECT_TRUE(eventually(
      [&] {
        balance = home.run_json({"getbalance", "-w", path});
        return balance == json{{"confirmed", "2"}};
      },
      60s))
      << balance.dump();
  EXPECT_TRUE(eventually(
      [&] {
        verified = home.run_json({"get", "verified_tx3", "-w", path});
        return verified.is_object() && verified.contains(third);
      },
      30s))
      << verified.dump();

  // Closing the wallet keeps the network; the stop shuts it down after the
  // wallets and before the task group.
  EXPECT_EQ(home.run({"close_wallet", "-w", path}).out, "true\n");
  EXPECT_EQ(home.run_json({"list_wallets"}), json::array());
  EXPECT_TRUE(home.run_json({"getinfo"}).value("connected", false));
  home.stop_daemon(pid);
  const std::string log = home.log_text();
  const std::size_t network_down = line_with(log, "daemon.Daemon", "shutting down network");
  const std::size_t group_down = line_with(log, "daemon.Daemon", "stopping taskgroup");
  ASSERT_NE(network_down, std::string::npos) << log;
  ASSERT_NE(group_down, std::string::npos) << log;
  EXPECT_LT(network_down, group_down);
  EXPECT_NE(line_with(log, "| network |", "stopping network"), std::string::npos);
}

// The proxy and server options reach the daemon's network: the server is
// a name that resolves nowhere, reached through the proxy, which is handed
// the name itself.
TEST_F(DaemonNetwork, ProxyOptionCarriesTheConnection) {
  home_ = std::make_unique<RegtestHome>();
  RegtestHome& home = *home_;
  ASSERT_EQ(home.run({"--offline", "setconfig", "log_to_file", "true"}).status, 0);
  FakeSocksProxy proxy(server_->tcp_port());
  const std::string server = "wallet-server.invalid:" + std::to_string(server_->tcp_port()) + ":t";
  const pid_t pid = home.start_daemon(
      {"--server", server, "--oneserver", "--proxy", "socks5:127.0.0.1:" + std::to_string(proxy.port())});
  ASSERT_GT(pid, 0);
  json info;
  EXPECT_TRUE(eventually(
      [&] {
        info = home.run_json({"getinfo"});
        return info.value("connected", false) && info.value("blockchain_height", 0) == payer_->height();
      },
      60s))
      << info.dump();
  EXPECT_EQ(info.value("server", json()), json("wallet-server.invalid"));
  const auto records = proxy.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().version, 5);
  EXPECT_EQ(records.front().host, "wallet-server.invalid");
  EXPECT_TRUE(records.front().host_was_name);
  EXPECT_EQ(records.front().port, server_->tcp_port());
  home.stop_daemon(pid);
}

}  // namespace
}  // namespace vantorel
