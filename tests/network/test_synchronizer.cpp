// The history synchroniser and the notifier: address statuses, a wallet
// restored from a seed finding its payments beyond the gap limit, payments
// from the mempool to a block, broadcasting, dropped replies, a server that
// refuses an address, the legacy history marker, a SOCKS5 proxy, and
// status posts to a local HTTP server.
#include "network/synchronizer.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/util.h"
#include "tests/network/sync_test_env.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_cert.h"
#include "wallet/json_db.h"
#include "wallet/wallet_db.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using sync_test::OnlineWalletTest;
using sync_test::to_sats;
using test_support::LogCapture;
using test_support::wait_until;

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// ---------------------------------------------------------------------------
// Statuses and history checks.

TEST(HistoryStatus, IsTheHashOfTheHistoryInServerOrder) {
  const std::string a64(64, 'a');
  const std::string b64(64, 'b');
  struct Case {
    AddressHistory history;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{a64, 100}}, bh2u(sha256(std::string_view(a64 + ":100:")))},
      {{{a64, 100}, {b64, 0}}, bh2u(sha256(std::string_view(a64 + ":100:" + b64 + ":0:")))},
      // Another order is another status.
      {{{b64, 0}, {a64, 100}}, bh2u(sha256(std::string_view(b64 + ":0:" + a64 + ":100:")))},
      {{{a64, -1}}, bh2u(sha256(std::string_view(a64 + ":-1:")))},
  };
  for (const auto& c : cases) EXPECT_EQ(history_status(c.history), c.expected);
  EXPECT_NE(history_status(cases[2].history), history_status(cases[3].history));
}

TEST(ServerHistoryCheck, RefusesDuplicatesAndStatusMismatches) {
  const std::string a64(64, 'a');
  const std::string b64(64, 'b');
  const AddressHistory two = {{a64, 100}, {b64, 0}};
  struct Case {
    AddressHistory history;
    std::optional<std::string> status;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {two, history_status(two), std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{{a64, 100}, {a64, 100}}, history_status({{a64, 100}, {a64, 100}}), "server history has non-unique txids"},
      {{{a64, 100}, {a64, 101}}, history_status({{a64, 100}, {a64, 101}}), "server history has non-unique txids"},
      // The reply in another order than the one the status was made from.
      {{{b64, 0}, {a64, 100}}, history_status(two), "status mismatch"},
      {two, std::nullopt, "status mismatch"},
      {{}, history_status(two), "status mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_server_history(c.history, c.status), c.error);
}

TEST(ServerHistoryCheck, ReadsPairsAndMempoolFees) {
  const std::string a64(64, 'a');
  const std::string b64(64, 'b');
  const json reply = json::array({json{{"tx_hash", a64}, {"height", 7}},
                                  json{{"tx_hash", b64}, {"height", 0}, {"fee", 226}}});
  const ServerHistory parsed = parse_server_history(reply);
  EXPECT_EQ(parsed.history, (AddressHistory{{a64, 7}, {b64, 0}}));
  EXPECT_EQ(parsed.fees, (std::map<std::string, std::int64_t>{{b64, 226}}));
}

// ---------------------------------------------------------------------------
// A wallet on a real wallet server.

class SynchronizerTest : public OnlineWalletTest {};

TEST_F(SynchronizerTest, RestoredWalletFindsPaymentsBeyondTheGapLimitAndMatchesTheNode) {
  start_server();
  start_network();
  auto w = make_wallet();
  // Payments to receiving addresses 0, 15 and 33 (beyond the first twenty:
  // the gap limit has to move twice) and to change address 3.
  struct Payment {
    bool change;
    int index;
    std::string amount;
  };
  const std::vector<Payment> payments = {
      {false, 0, "0.01"}, {false, 15, "0.02"}, {false, 33, "0.03"}, {true, 3, "0.004"}};
  std::set<std::string> txids;
  std::set<std::string> outpoints;
  std::int64_t total = 0;
  for (const auto& p : payments) {
    const std::string address = *w->derive_address(p.change, p.index);
    const std::string txid = pay(address, p.amount);
    txids.insert(txid);
    total += to_sats(json(p.amount));
    const json raw = node->rpc("getrawtransaction", json::array({txid, true}));
    for (const auto& out : raw["vout"]) {
      const json& spk = out["scriptPubKey"];
      const bool to_address = spk.value("address", "") == address ||
                              (spk.contains("addresses") && spk["addresses"] == json::array({address}));
      if (to_address) outpoints.insert(txid + ":" + json_dumps(out["n"]));
    }
  }
  ASSERT_EQ(outpoints.size(), payments.size());
  // An address counts as used for the gap limit once its transaction has
  // three confirmations.
  mine(3);

  go_online(w);
  // Up to date is reached more than once on the way: each verified payment
  // lets the gap limit move, and the new addresses are synchronised again.
  // The last proof moves the gap limit only in the synchroniser's next round,
  // so the wallet settles once the new addresses exist and are synchronised.
  ASSERT_TRUE(wait_until(
      [&] { return settled(*w) && history_txids(*w) == txids && w->get_receiving_addresses().size() >= 54u; },
      60s))
      << server->log_tail();
  ASSERT_TRUE(wait_settled(*w));

  EXPECT_EQ(w->get_balance(), (Balance{total, 0, 0}));
  std::set<std::string> coins;
  for (const auto& c : w->get_utxos()) coins.insert(c->prevout.to_str());
  EXPECT_EQ(coins, outpoints);
  EXPECT_EQ(history_txids(*w), txids);
  for (const auto& txid : txids) {
    const json record = node_tx(txid);
    EXPECT_TRUE(verified_in(*w, txid, record["blockhash"].get<std::string>())) << txid;
    EXPECT_EQ(w->get_tx_height(txid).height, record["blockheight"].get<int>());
  }
  // The gap limit moved past the last used address.
  EXPECT_GE(w->get_receiving_addresses().size(), 54u);
  const auto [sent, answered] = w->synchronizer()->num_requests_sent_and_answered();
  EXPECT_EQ(sent, answered);
}

TEST_F(SynchronizerTest, PaymentGoesFromMempoolToVerifiedAndTheWalletsOwnTransactionReachesTheNode) {
  start_server();
  Network& n = start_network();
  auto w = make_wallet();
  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  EXPECT_EQ(w->get_balance(), Balance{});

  const std::string address = w->get_receiving_addresses().at(0);
  const std::string txid = pay(address, "0.05");
  server->wait_synced();
  ASSERT_TRUE(wait_until([&] { return w->get_tx_height(txid).height == TX_HEIGHT_UNCONFIRMED; }, 30s));
  EXPECT_FALSE(w->get_tx_height(txid).header_hash);
  ASSERT_TRUE(wait_until([&] { return w->get_balance() == Balance{0, 5000000, 0}; }, 30s));

  const std::string block = mine(1).at(0);
  ASSERT_TRUE(wait_until([&] { return verified_in(*w, txid, block); }, 30s));
  EXPECT_EQ(w->get_balance(), (Balance{5000000, 0, 0}));

  // The wallet pays the node back and broadcasts.
  TxOutputs outputs = {PartialTxOutput::from_address_and_value(node_address, 1000000)};
  PartialTransaction tx = w->mktx(outputs, std::nullopt, FeeArg(std::int64_t{20000}));
  ASSERT_TRUE(tx.is_complete());
  env->run(n.broadcast_transaction(tx));
  const std::string own = *tx.txid();
  const json mempool = node->rpc("getrawmempool");
  EXPECT_NE(std::find(mempool.begin(), mempool.end(), json(own)), mempool.end());
  // And the synchroniser brings it back as the wallet's own mempool item.
  server->wait_synced();
  ASSERT_TRUE(wait_until([&] { return w->get_tx_height(own).height == TX_HEIGHT_UNCONFIRMED; }, 30s));
}

TEST_F(SynchronizerTest, AMismatchingHistoryIsDroppedAndTheNextNotificationApplies) {
  start_server();
  start_network();
  auto w = make_wallet();
  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  const std::string address = w->get_receiving_addresses().at(1);
  const std::string sh = address_to_scripthash(address);

  // A status that no history has: the history fetched does not match it.
  LogCapture log(/*debug=*/true);
  server->control("send", json{{"message", json{{"jsonrpc", "2.0"},
                                                 {"method", "blockchain.scripthash.subscribe"},
                                                 {"params", json::array({sh, std::string(64, 'f')})}}}});
  ASSERT_TRUE(wait_until([&] { return log.contains("error: status mismatch: " + address); }, 20s));
  ASSERT_TRUE(wait_settled(*w));
  EXPECT_TRUE(w->db()->get_addr_history(address).empty());

  // The next real notification of the address is applied.
  const std::string txid = pay(address, "0.01");
  server->wait_synced();
  ASSERT_TRUE(wait_until([&] { return w->get_tx_height(txid).height == TX_HEIGHT_UNCONFIRMED; }, 30s));
  EXPECT_EQ(w->db()->get_addr_history(address), (AddressHistory{{txid, 0}}));
}

TEST_F(SynchronizerTest, HistoryTooLargeEndsTheConnectionGracefully) {
  start_server();
  Network& n = start_network();
  std::shared_ptr<Interface> iface = n.interface();
  ASSERT_TRUE(iface);
  server->control("misbehave", json{{"mode", "error"},
                                    {"method", "blockchain.scripthash.subscribe"},
                                    {"code", 1},
                                    {"message", "history too large"}});
  LogCapture log(/*debug=*/true);
  auto w = make_wallet();
  go_online(w);
  ASSERT_TRUE(wait_until([&] { return iface->got_disconnected(); }, 20s));
  EXPECT_TRUE(log.contains("disconnecting due to history too large")) << [&] {
    std::string all;
    for (const auto& l : log.lines()) all += l + "\n";
    return all;
  }();
  EXPECT_FALSE(log.contains("Exception in run"));
  EXPECT_FALSE(w->is_up_to_date());
}

// An address handed over from another thread is waiting from the moment
// it is handed over: a round of the synchroniser that runs before the
// address reaches the loop does not report the wallet up to date (the
// chain watcher judges its channels on that report).
TEST_F(SynchronizerTest, AnAddressHandedOverFromAnotherThreadKeepsTheWalletBehindUntilItIsSubscribed) {
  start_server();
  Network& n = start_network();
  auto w = make_wallet();
  go_online(w);
  ASSERT_TRUE(wait_settled(*w)) << server->log_tail();
  const auto sync = synchronizer_of(w);
  ASSERT_TRUE(sync);
  ASSERT_TRUE(sync->is_up_to_date());

  // The loop is held until the address has been handed over, then asked
  // first, before the hand-over reaches it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> seen;
  call_soon_threadsafe(n.event_loop(), [&] {
    released.wait_for(20s);
    seen.set_value(sync->is_up_to_date());
  });
  const std::string address = w->create_new_address(/*for_change=*/false);
  release.set_value();
  EXPECT_FALSE(seen.get_future().get());
  EXPECT_TRUE(wait_settled(*w));
  EXPECT_TRUE(sync->is_up_to_date());
  // It was subscribed: a payment to it arrives.
  const std::string txid = pay(address, "0.001");
  EXPECT_TRUE(wait_until([&] { return history_txids(*w).count(txid) > 0; }, 30s)) << server->log_tail();
}

TEST_F(SynchronizerTest, LegacyHistoryMarkerIsNotFetchedButSubscribed) {
  start_server();
  start_network();
  auto w = make_wallet();
  const std::string address = w->get_receiving_addresses().at(2);
  const std::string txid = pay(address, "0.01");
  mine(1);
  // A history stored in the old form: the address's transactions are not
  // requested from it at start (it names none), but the address is
  // subscribed and its real history replaces the marker.
  w->db()->get_dict("addr_history")->set(address, StoredValue(json::array({"*"})));
  go_online(w);
  ASSERT_TRUE(wait_settled(*w)) << server->log_tail();
  ASSERT_EQ(w->db()->get_addr_history(address).size(), 1u);
  EXPECT_EQ(w->db()->get_addr_history(address)[0].first, txid);
  EXPECT_TRUE(w->get_tx_height(txid).header_hash);
}

TEST_F(SynchronizerTest, SyncsThroughASocks5Proxy) {
  if (!test::MicrosocksProcess::available()) GTEST_SKIP() << "microsocks not installed";
  test::MicrosocksProcess proxy;
  start_server();
  Network& n = start_network(json{{"proxy", "socks5:127.0.0.1:" + std::to_string(proxy.port()) + "::"}});
  ASSERT_TRUE(n.proxy());
  std::shared_ptr<Interface> iface = n.interface();
  ASSERT_TRUE(iface);
  EXPECT_TRUE(iface->proxy());
  auto w = make_wallet();
  const std::string txid = pay(w->get_receiving_addresses().at(0), "0.01");
  const std::string block = mine(1).at(0);
  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  EXPECT_TRUE(verified_in(*w, txid, block));
  EXPECT_EQ(w->get_balance(), (Balance{1000000, 0, 0}));
}

TEST_F(SynchronizerTest, MainServerLostMidSyncIsReplacedAndTheSyncCompletes) {
  // Two servers over the node with one certificate (both listen on
  // 127.0.0.1, whose pinned certificate is one file).
  test_support::TempDir certs;
  const auto cert = test_support::make_test_certificate("localhost");
  write_file(certs / "server.crt", cert.cert_pem);
  write_file(certs / "server.key", cert.key_pem);
  test::WalletServer::Options options;
  options.cert_file = certs / "server.crt";
  options.key_file = certs / "server.key";
  start_server(options);
  test::WalletServer second(*node, options);
  second.start();

  env = std::make_unique<test_support::NetworkEnv>(
      json{{"server", server->server_string('s')}, {"auto_connect", true}, {"oneserver", false}});
  std::filesystem::create_directories(env->certs());
  write_file(env->certs() / "127.0.0.1", cert.cert_pem);
  write_json_file(env->dir.path() / "recent_servers", json::array({second.server_string('s')}));

  auto w = make_wallet();
  std::set<std::string> txids;
  for (int i = 0; i < 6; ++i) txids.insert(pay(w->get_receiving_addresses().at(i), "0.01"));
  mine(1);
  second.wait_synced();
  // Both servers are slow to give histories, so the sync is still under way
  // when the main one goes; the survivor is made quick again then.
  const json slow{{"mode", "delay"}, {"method", "blockchain.scripthash.get_history"}, {"seconds", 3.0}};
  server->control("misbehave", slow);
  second.control("misbehave", slow);

  Network& n = start_prepared_network();
  // With auto_connect, whichever connection is ready first may become the
  // main one: the test follows the network's choice.
  ASSERT_TRUE(n.interface());
  const bool first_is_main = n.interface()->server() == ServerAddr::from_str(server->server_string('s'));
  test::WalletServer& main_server = first_is_main ? *server : second;
  test::WalletServer& survivor = first_is_main ? second : *server;
  const ServerAddr survivor_addr = ServerAddr::from_str(survivor.server_string('s'));
  go_online(w);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& sess : main_server.control("sessions"))
          if (sess.contains("scripthashes") && !sess["scripthashes"].empty()) return true;
        return false;
      },
      20s));
  EXPECT_FALSE(w->is_up_to_date());
  survivor.control("clear");
  main_server.stop();

  ASSERT_TRUE(wait_until([&] { return settled(*w) && history_txids(*w) == txids; }, 60s));
  ASSERT_TRUE(n.interface());
  EXPECT_EQ(n.interface()->server(), survivor_addr);
  for (const auto& txid : txids) EXPECT_TRUE(w->get_tx_height(txid).header_hash) << txid;
}

// A server that sends a longer history for one address than the wallet
// takes is dropped with a log line; nothing of that history is stored.
TEST_F(SynchronizerTest, AHistoryLongerThanTheBoundIsRefusedAndTheServerDropped) {
  start_server();
  Network& n = start_network();
  std::shared_ptr<Interface> iface = n.interface();
  ASSERT_TRUE(iface);
  auto w = make_wallet();
  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  const std::string address = w->get_receiving_addresses().at(0);
  LogCapture log(/*debug=*/true);
  const std::size_t count = MAX_HISTORY_ITEMS_PER_ADDRESS + 1;
  server->control("misbehave", json{{"mode", "fake_payment"},
                                    {"script", address_to_script(address)},
                                    {"count", count},
                                    {"above_tip", 1000}});
  ASSERT_TRUE(wait_until([&] { return iface->got_disconnected(); }, 30s));
  EXPECT_TRUE(log.contains(fmt::format("history of {} has {} items, more than {}; disconnecting", address, count,
                                       MAX_HISTORY_ITEMS_PER_ADDRESS)));
  EXPECT_TRUE(w->db()->get_addr_history(address).empty());
  EXPECT_TRUE(w->db()->list_transactions().empty());
  EXPECT_TRUE(w->get_unverified_txs().empty());
}

// The transactions a server reported that wait for their proofs are
// bounded: the synchroniser fetches more only as proofs (or their failure)
// make room, and drops a server whose waiting transactions cannot be
// proved (claimed above the tip, or in the mempool).
TEST_F(SynchronizerTest, UnprovedTransactionsKeptFromAServerAreBounded) {
  struct Case {
    const char* name;
    int above_tip;
    bool disconnects;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"above the tip: the server is dropped", 1000, true, 5},
      {"at the tip: room as the proofs fail", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_server();
    Network& n = start_network();
    std::shared_ptr<Interface> iface = n.interface();
    ASSERT_TRUE(iface);
    auto w = make_wallet();
    go_online(w);
    ASSERT_TRUE(wait_settled(*w));
    auto sync = synchronizer_of(w);
    auto spv = spv_of(w);
    ASSERT_TRUE(sync && spv);
    sync->set_max_unproved_txs(5);
    spv->set_retry_delay(20ms);
    // Three addresses with three made-up payments each.
    json scripts = json::array();
    for (std::size_t i = 0; i < 3; ++i) scripts.push_back(address_to_script(w->get_receiving_addresses().at(i)));
    LogCapture log(/*debug=*/true);
    const json rule = server->control("misbehave", json{{"mode", "fake_payment"},
                                                        {"script", scripts},
                                                        {"count", 3},
                                                        {"above_tip", c.above_tip}});
    ASSERT_EQ(rule["txids"].size(), 9u);
    if (c.disconnects) {
      ASSERT_TRUE(wait_until([&] { return iface->got_disconnected(); }, 30s));
      EXPECT_TRUE(log.contains("5 unproved transactions from this server, none of them provable; disconnecting"));
    } else {
      // Every made-up payment was fetched once and dropped.
      ASSERT_TRUE(wait_until(
          [&] {
            for (const auto& txid : rule["txids"])
              if (!log.contains("dropping unproved tx " + txid.get<std::string>())) return false;
            return settled(*w);
          },
          60s));
      EXPECT_TRUE(log.contains("unproved transactions kept; waiting for proofs"));
      EXPECT_FALSE(iface->got_disconnected());
    }
    EXPECT_EQ(w->db()->list_transactions().size(), c.kept);
    EXPECT_EQ(w->count_unproved_txs(w->get_local_height()).kept, c.kept);
    EXPECT_EQ(w->get_balance().confirmed, 0);
    for (auto& wallet : wallets) wallet->stop();
    wallets.clear();
    env.reset();
    server.reset();
  }
}

// ---------------------------------------------------------------------------
// The notifier.

TEST_F(SynchronizerTest, NotifierPostsStatusesToEveryUrlUntilTheAddressIsDropped) {
  std::mutex mu;
  std::vector<json> bodies;
  test::HttpTestServer http([&](const test::TestHttpRequest& request) {
    std::lock_guard lock(mu);
    json entry = json_decode(request.body);
    entry["_content_type"] = request.header("content-type").value_or("");
    entry["_target"] = request.target;
    bodies.push_back(entry);
    return test::TestHttpResponse{200, {}, "ok"};
  });
  auto received = [&] {
    std::lock_guard lock(mu);
    return bodies;
  };
  start_server();
  Network& n = start_network();
  auto notifier = std::make_shared<Notifier>(n);
  notifier->start();

  auto w = make_wallet();  // only for addresses
  const std::string watched = w->get_receiving_addresses().at(0);
  const std::string other = w->get_receiving_addresses().at(1);
  const std::string txid = pay(watched, "0.01");
  server->wait_synced();
  const std::string status = *history_status({{txid, 0}});

  // A URL that refuses comes first: the next one is still notified.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/dead";
  notifier->start_watching_addr(watched, refused);
  notifier->start_watching_addr(watched, http.url("/hook"));
  ASSERT_TRUE(wait_until([&] { return !received().empty(); }, 20s));
  {
    const json first = received().at(0);
    EXPECT_EQ(first["address"], watched);
    EXPECT_TRUE(first["status"] == status || first["status"] == *history_status({{txid, -1}})) << first;
    EXPECT_EQ(first["_content_type"], "application/json");
    EXPECT_EQ(first["_target"], "/hook");
  }

  // Dropped: its next status is not posted, while another watched
  // address's later one is.
  notifier->stop_watching_addr(watched);
  EXPECT_TRUE(notifier->watched_addresses().count(watched) == 0);
  const std::size_t before = received().size();
  pay(watched, "0.01");
  server->wait_synced();
  notifier->start_watching_addr(other, http.url("/other"));
  const std::string other_txid = pay(other, "0.01");
  server->wait_synced();
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& b : received())
          // The node may pay from its own unconfirmed change: height -1.
          if (b["address"] == other && (b["status"] == *history_status({{other_txid, 0}}) ||
                                        b["status"] == *history_status({{other_txid, -1}})))
            return true;
        return false;
      },
      20s));
  for (std::size_t i = before; i < received().size(); ++i) EXPECT_NE(received()[i]["address"], watched);
  env->run(notifier->stop());
}

}  // namespace
}  // namespace vantorel
