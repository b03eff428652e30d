// What the network manager offers the rest of the program, against a real
// test wallet server over litecoind: the retrying requests, broadcast and
// its error mapping, the preferred chain and fork switching, the checkpoint
// export, HTTP through the network's proxy (also a real SOCKS5 proxy) and
// the console operations.
#include "network/network.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/http_session.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "network/blockchain.h"
#include "network/interface.h"
#include "tests/support/http_test_server.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/network_env.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::LitecoindNode;
using test::WalletServer;
using test_support::LogCapture;
using test_support::NetworkEnv;
using test_support::wait_until;
using namespace std::chrono_literals;

// Planted as the server's error text. The tests look for it whole in the untrusted part of an
// exception, and for its lower-case "evil" being absent from what the user is shown.
constexpr const char* kEvil = "visit http://evil.example and send your coins to LTC1EVIL";

// A transaction spending an output that does not exist: every node refuses
// it.
Transaction unspendable_tx() {
  // The hex follows the standard layout: version, one input (the spent transaction id as 64 ones,
  // output 0, empty script), one output, lock time. Nothing varies, so each call gives the same
  // transaction with the same id.
  return Transaction("0200000001" + std::string(64, '1') + "00000000" + "00" + "ffffffff" + "01" +
                     "a086010000000000" + "16" + "0014" + std::string(40, '2') + "00000000");
}

// Does both steps in one go on the network's loop: the connection is added first and made the main
// one second. The shared_ptr is taken by value so that the coroutine's frame keeps it alive; the
// network is a plain pointer and must outlive the run.
asio::awaitable<void> make_main_on_loop(Network* network, std::shared_ptr<Interface> iface) {
  network->add_interface(iface);
  network->set_main_interface(std::move(iface));
  co_return;
}

// One wallet server over the shared node for the whole suite; each test has
// its own network (data directory, header chains) and clears the server's
// misbehaviour rules.
class ServicesTest : public ::testing::Test {
 protected:
  // An early return leaves server_ null, and that null is what SetUp() and TearDown() later read
  // as "nothing to test against".
  static void SetUpTestSuite() {
    if (!WalletServer::available()) return;
    // The node is borrowed, not owned: TearDownTestSuite() deletes the server only.
    node_ = &LitecoindNode::shared();
    node_->create_wallet("w");
    // Must be set before any mining, since the rewards of the blocks this suite generates are paid
    // to it. A reward can be spent only after 100 further blocks, so a fresh chain needs 101
    // blocks before the first one counts as balance.
    mining_address_ = node_->get_new_address("bech32", "w");
    // Spendable coins for the broadcasts.
    if (json_to_decimal(node_->rpc("getbalance", json::array(), "w")) < Decimal::from_string("5"))
      node_->generate_to_address(101, mining_address_);
    server_ = new WalletServer(*node_);
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Skipping here keeps the test body from running, but googletest still calls TearDown(), which
    // must therefore cope with a null server_ and an empty env_.
    if (!server_) GTEST_SKIP() << WalletServer::kMissingMessage;
    // Old rules go before the network starts, so that a leftover rule for the "next" session
    // cannot catch this test's first connection.
    server_->control("clear");
    server_->wait_synced();
    env_ = std::make_unique<NetworkEnv>();
    env_->start_network();
  }
  void TearDown() override {
    // The network goes first, so that it is no longer there while the rules are cleared and the
    // extra block is mined.
    env_.reset();
    if (server_) {
      server_->control("clear");
      // Takes back the estimate that the hash mismatch test sets; the server outlives the single
      // test.
      server_->control("set_fees", json{{"estimatefee", nullptr}});
      // The node is shared with the other tests: what a test broadcast is
      // mined, so that the next test finds an empty mempool.
      if (!mempool().empty()) {
        node_->generate_to_address(1, mining_address_);
        server_->wait_synced();
      }
    }
  }
  Network& network() { return *env_->network; }

  // A ready connection to the suite's server ('s' or 't') whose chain has
  // caught up with the server's tip.
  std::shared_ptr<Interface> connect(char protocol = 's') {
    // The checks here are EXPECT and not ASSERT because an ASSERT can only return from a void
    // function. On a failure the connection is still returned and the test goes on with the
    // failure recorded.
    auto iface = env_->connect(server_->server_string(protocol));
    EXPECT_TRUE(env_->wait_ready(iface, 60s));
    EXPECT_TRUE(wait_until(
        [&] {
          // The chain may still be null while the connection is being set up, so it is tested
          // before its height is read. Waiting for the tip lets the tests use heights and headers
          // straight afterwards.
          const auto chain = iface->blockchain();
          return chain && chain->height() >= iface->tip();
        },
        60s));
    return iface;
  }
  void make_main(const std::shared_ptr<Interface>& iface) {
    env_->run(make_main_on_loop(env_->network.get(), iface));
  }
  std::shared_ptr<Interface> connect_main(char protocol = 's') {
    auto iface = connect(protocol);
    make_main(iface);
    return iface;
  }
  // The server's session ids.
  static std::set<long long> session_ids() {
    std::set<long long> ids;
    for (const json& s : server_->control("sessions")) ids.insert(s["id"].get<long long>());
    return ids;
  }
  // A signed transaction of the node's wallet paying 0.1 coins to a new
  // address (not broadcast).
  static Transaction signed_wallet_tx() {
    // The raw transaction starts with an empty input list; fundrawtransaction then chooses the
    // inputs from the wallet and signrawtransactionwithwallet signs them. Nothing is sent, so the
    // mempool is unchanged until a test broadcasts the result.
    const std::string to = node_->get_new_address("bech32", "w");
    json outputs = json::object();
    // The address is the key of the JSON object, so it has to be set by assignment and not in a
    // literal.
    outputs[to] = 0.1;
    const json raw = node_->rpc("createrawtransaction", json::array({json::array(), outputs}));
    const json funded = node_->rpc("fundrawtransaction", json::array({raw}), "w");
    const json sig = node_->rpc("signrawtransactionwithwallet", json::array({funded["hex"]}), "w");
    EXPECT_TRUE(sig["complete"].get<bool>());
    return Transaction(sig["hex"].get<std::string>());
  }
  static std::vector<std::string> mempool() {
    // Asked of the node itself and not of the wallet server, so a transaction found here has
    // really passed through the server.
    return node_->rpc("getrawmempool").get<std::vector<std::string>>();
  }
  static int node_height() { return node_->rpc("getblockcount").get<int>(); }

  static LitecoindNode* node_;
  static WalletServer* server_;
  static std::string mining_address_;
  std::unique_ptr<NetworkEnv> env_;
};

LitecoindNode* ServicesTest::node_ = nullptr;
WalletServer* ServicesTest::server_ = nullptr;
std::string ServicesTest::mining_address_;

// ---------------------------------------------------------------------------
// Retrying requests.

TEST_F(ServicesTest, RetryingRequestsReturnTheValidatedReplies) {
  // One confirmed payment to a fresh address.
  const std::string address = node_->get_new_address("bech32", "w");
  // 0.5 coins is 50000000 in the smallest unit, the number expected below from both the unspent
  // list and the balance.
  const std::string txid = node_->rpc("sendtoaddress", json::array({address, 0.5}), "w").get<std::string>();
  node_->generate_to_address(1, mining_address_);
  server_->wait_synced();
  const int height = node_height();
  const std::string sh = address_to_scripthash(address);
  const std::string raw = node_->rpc("getrawtransaction", json::array({txid})).get<std::string>();
  // The node's own list of the block gives the expected position, independently of the wallet
  // server. If the payment were missing, find() would return the end and pos would equal the size,
  // which the ASSERT_LT below catches.
  const json block = node_->rpc("getblock", json::array({node_->rpc("getblockhash", json::array({height}))}));
  const auto block_txids = block["tx"].get<std::vector<std::string>>();
  const auto pos = std::find(block_txids.begin(), block_txids.end(), txid) - block_txids.begin();
  ASSERT_LT(pos, static_cast<long>(block_txids.size()));

  auto iface = connect_main();
  Network& n = network();
  const json merkle = env_->run(n.get_merkle_for_transaction(txid, height));
  EXPECT_EQ(merkle["block_height"], height);
  EXPECT_EQ(merkle["pos"], pos);
  // A merkle branch holds one hash for each level of the tree: 2 transactions give 1 hash, 3 or 4
  // give 2. The block has at least two, the coinbase and the payment.
  EXPECT_EQ(merkle["merkle"].size(), static_cast<std::size_t>(std::ceil(std::log2(block_txids.size()))));

  EXPECT_EQ(env_->run(n.get_transaction(txid, 10.0)), raw);

  const json history = env_->run(n.get_history_for_scripthash(sh));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["tx_hash"], txid);
  EXPECT_EQ(history[0]["height"], height);

  const json unspent = env_->run(n.listunspent_for_scripthash(sh));
  ASSERT_EQ(unspent.size(), 1u);
  EXPECT_EQ(unspent[0]["value"], 50000000);
  EXPECT_EQ(unspent[0]["tx_hash"], txid);

  const json balance = env_->run(n.get_balance_for_scripthash(sh));
  EXPECT_EQ(balance["confirmed"], 50000000);
  EXPECT_EQ(balance["unconfirmed"], 0);

  // The last argument chooses the form of the reply: the bare transaction id, or an object that
  // also carries the branch, which must equal the one from get_merkle_for_transaction().
  EXPECT_EQ(env_->run(n.get_txid_from_txpos(height, pos, false)), txid);
  const json with_branch = env_->run(n.get_txid_from_txpos(height, pos, true));
  EXPECT_EQ(with_branch["tx_hash"], txid);
  EXPECT_EQ(with_branch["merkle"], merkle["merkle"]);

  const auto chunk = env_->run(n.request_chunk(0, iface->tip()));
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->first);
  // The second value is the number of headers, at most 2016 for one chunk. Heights start at 0, so
  // a tip of 102 means 103 headers. The chain is shared and grows between tests, hence the min().
  EXPECT_EQ(chunk->second, std::min<std::int64_t>(2016, iface->tip() + 1));

  // Argument checks fail at once, on no server.
  EXPECT_THROW(env_->run(n.get_transaction("not a txid", 10.0)), std::exception);
  EXPECT_FALSE(iface->got_disconnected());
}

TEST_F(ServicesTest, ServerErrorRepliesSurfaceOnlyAsTheFixedText) {
  const std::string txid = std::string(64, 'a');
  const std::string sh = std::string(64, 'b');
  struct Case {
    std::string method;
    std::function<asio::awaitable<void>(Network&)> call;
  };
  // Each lambda is a coroutine whose captures live in the closure and not in the coroutine's
  // frame. The closures stay in this vector, and txid and sh in the test, until every run has
  // finished.
  const std::vector<Case> cases = {
      {"blockchain.transaction.get_merkle",
       [&](Network& n) -> asio::awaitable<void> { co_await n.get_merkle_for_transaction(txid, 1); }},
      {"blockchain.block.headers",
       [&](Network& n) -> asio::awaitable<void> { co_await n.request_chunk(0, std::nullopt); }},
      {"blockchain.transaction.get",
       [&](Network& n) -> asio::awaitable<void> { co_await n.get_transaction(txid, 10.0); }},
      {"blockchain.scripthash.get_history",
       [&](Network& n) -> asio::awaitable<void> { co_await n.get_history_for_scripthash(sh); }},
      {"blockchain.scripthash.listunspent",
       [&](Network& n) -> asio::awaitable<void> { co_await n.listunspent_for_scripthash(sh); }},
      {"blockchain.scripthash.get_balance",
       [&](Network& n) -> asio::awaitable<void> { co_await n.get_balance_for_scripthash(sh); }},
      {"blockchain.transaction.id_from_pos",
       [&](Network& n) -> asio::awaitable<void> { co_await n.get_txid_from_txpos(1, 0, true); }},
  };
  auto iface = connect_main();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The rule is limited to one method, so the other requests of the connection are still
    // answered. The reply carries the rule's number, with which exactly this rule is removed
    // before the next case.
    const json rule =
        server_->control("misbehave", json{{"mode", "error"}, {"code", 1}, {"message", kEvil}, {"method", c.method}});
    try {
      env_->run(c.call(network()));
      // Without this line a call that returns normally would pass unnoticed, since the checks are
      // in the catch block. ADD_FAILURE lets the remaining methods still be tried.
      ADD_FAILURE() << "no error";
    } catch (const UntrustedServerReturnedError& e) {
      EXPECT_STREQ(e.what(), "The server returned an error.");
      EXPECT_EQ(e.get_message_for_gui(), "The server returned an error.");
      // The server's text stays available for the log, marked.
      EXPECT_NE(e.get_untrusted_message().find("[DO NOT TRUST THIS MESSAGE]"), std::string::npos);
      EXPECT_NE(e.get_untrusted_message().find(kEvil), std::string::npos);
    }
    server_->control("clear", json{{"rule", rule["rule"]}});
    // An error reply is an answer: the server is kept.
    EXPECT_FALSE(iface->got_disconnected());
    EXPECT_EQ(network().interface(), iface);
  }
}

// Unlike make_main_on_loop(), this does not call add_interface(); it only sets the main server.
asio::awaitable<void> set_main_only(Network* network, std::shared_ptr<Interface> iface) {
  network->set_main_interface(std::move(iface));
  co_return;
}

// Plays the manager's part: whenever there is no main server, the next
// connection becomes it (each once, in order, from the second on).
asio::awaitable<void> keep_a_main_server(Network* network, std::vector<std::shared_ptr<Interface>> ifaces,
                                         std::shared_ptr<std::atomic<bool>> done) {
  // Starts at 1 because the test itself makes ifaces[0] the main server. The flag is atomic since
  // the test's thread sets it while the loop reads it, and shared since this detached coroutine
  // may still look at it after the test has let go of it.
  std::size_t next = 1;
  while (!done->load()) {
    if (!network->interface() && next < ifaces.size()) network->set_main_interface(ifaces[next++]);
    // Gives the loop back to the other work between two looks. At 2 ms it is well below the 20 ms
    // switch wait that the test sets, so a replacement is in place before that wait is over.
    co_await sleep(2ms);
  }
}

TEST_F(ServicesTest, RequestTimingOutOnThreeServersSucceedsOnTheFourth) {
  // The block rewards go to this address, so its confirmed balance must be above zero, which tells
  // a real answer from a default one.
  const std::string sh = address_to_scripthash(mining_address_);
  // The next three sessions never answer a balance request.
  server_->control("misbehave", json{{"mode", "no_reply"},
                                     {"method", "blockchain.scripthash.get_balance"},
                                     {"scope", "next"},
                                     {"count", 3}});
  std::vector<std::shared_ptr<Interface>> ifaces;
  // Plain TCP: a first TLS contact would spend one of the three sessions
  // on fetching the certificate.
  for (int i = 0; i < 4; ++i) {
    // connect() waits until each connection is ready before the next is opened, so the first three
    // in the vector are the three silent sessions and the fourth is the one that answers.
    ifaces.push_back(connect('t'));
    // Three timeouts of 0.5 s add up to about 1.5 s, far inside the 60 s allowed for the whole
    // request.
    ifaces.back()->session()->set_default_timeout(0.5);
  }
  Network& n = network();
  n.set_best_effort_switch_wait(20ms);
  env_->run(set_main_only(&n, ifaces[0]));
  auto done = std::make_shared<std::atomic<bool>>(false);
  spawn_detached(*env_->loop, keep_a_main_server(&n, ifaces, done));
  json balance;
  try {
    balance = env_->run(n.get_balance_for_scripthash(sh), 60s);
  } catch (...) {
    // The helper loops until the flag is set, so the flag must also be set when the request fails,
    // before the error is passed on.
    done->store(true);
    throw;
  }
  done->store(true);
  EXPECT_TRUE(balance["confirmed"].is_number_integer());
  EXPECT_GT(balance["confirmed"].get<std::int64_t>(), 0);
  // Each server that timed out must have been dropped, in contrast to an error reply, after which
  // the connection is kept.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(env_->wait_disconnected(ifaces[i])) << i;
  EXPECT_FALSE(ifaces[3]->got_disconnected());
  EXPECT_EQ(n.interface(), ifaces[3]);
}

// ---------------------------------------------------------------------------
// Broadcast.

TEST_F(ServicesTest, BroadcastOfASignedTransactionReachesTheMempool) {
  connect_main();
  const Transaction tx = signed_wallet_tx();
  const std::string txid = *tx.txid();
  env_->run(network().broadcast_transaction(tx));
  const auto pool = mempool();
  EXPECT_NE(std::find(pool.begin(), pool.end(), txid), pool.end());
}

TEST_F(ServicesTest, RejectedBroadcastGivesOnlyTheSanitisedReason) {
  auto iface = connect_main();
  // The node's own refusal.
  try {
    env_->run(network().broadcast_transaction(unspendable_tx()));
    FAIL() << "broadcast accepted";
  } catch (const TxBroadcastServerReturnedError& e) {
    const std::string reason = e.what();
    // Two wordings pass, so the test does not depend on which of them the node uses for a missing
    // input.
    EXPECT_TRUE(reason == "bad-txns-inputs-missingorspent" || reason == "Missing inputs") << reason;
  }
  // Made-up server texts: a known phrase inside comes back alone, anything
  // else as the fixed text.
  struct Case {
    std::string server_msg;
    std::string reason;
  };
  // In the first case only the known phrase returns, without the numbers "100 < 226" or the line
  // before it. In the second the word "dust" is answered by a sentence of the program's own. The
  // third holds no known phrase and falls to "Unknown error".
  const std::vector<Case> cases = {
      {std::string(kEvil) + "\nmin relay fee not met, 100 < 226", "min relay fee not met"},
      {std::string("dust; ") + kEvil, "Transaction could not be broadcast due to dust outputs."},
      {kEvil, "Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_msg);
    const json rule = server_->control("misbehave", json{{"mode", "error"},
                                                         {"code", 1},
                                                         {"message", c.server_msg},
                                                         {"method", "blockchain.transaction.broadcast"}});
    // Has to exist before the broadcast, as it is searched for what is logged during the call.
    LogCapture log(true);
    try {
      env_->run(network().broadcast_transaction(unspendable_tx()));
      ADD_FAILURE() << "broadcast accepted";
    } catch (const TxBroadcastServerReturnedError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
      EXPECT_EQ(e.get_message_for_gui().find("evil"), std::string::npos);
      EXPECT_NE(e.get_message_for_gui().find(c.reason), std::string::npos);
    }
    // The server's text reaches the log only, marked as untrusted.
    EXPECT_TRUE(log.contains("[DO NOT TRUST THIS MESSAGE]"));
    server_->control("clear", json{{"rule", rule["rule"]}});
  }
  EXPECT_FALSE(iface->got_disconnected());
}

// Reads the number on the loop, where the session works, and does not use it up: after one
// broadcast the test finds exactly id + 1.
asio::awaitable<std::uint64_t> next_message_id(std::shared_ptr<Interface> iface) {
  co_return iface->session()->next_message_id();
}

TEST_F(ServicesTest, AnotherTransactionIdInTheReplyIsAHashMismatch) {
  // No fee request of the manager, and no fee polling of the connection
  // (its first round is over once it has estimates), comes between the
  // test's requests.
  env_->config->requested_fee_estimates();
  server_->control("set_fees", json{{"estimatefee", "0.0001"}});
  auto iface = connect_main();
  ASSERT_TRUE(wait_until([&] { return iface->fee_estimates_eta().size() == 4; }, 10s));
  const auto sessions = server_->control("sessions");
  // With a single session, index 0 in the later replies of the server is sure to be this
  // connection.
  ASSERT_EQ(sessions.size(), 1u);
  const long long session = sessions[0]["id"].get<long long>();
  // The broadcast is never answered by the server; the test answers it in
  // its place.
  server_->control("misbehave", json{{"mode", "no_reply"},
                                     {"method", "blockchain.transaction.broadcast"},
                                     {"scope", "session"},
                                     {"session", session}});
  // A well-formed id that is not the transaction's, a number and a null: a reply of the wrong type
  // must end in the same error as a wrong id.
  const std::vector<json> replies = {json(std::string(64, '0')), json(5), json(nullptr)};
  for (const json& reply : replies) {
    SCOPED_TRACE(json_dumps(reply));
    // The request count is taken before the broadcast, so that a rise shows the request has
    // reached the server and is now waiting for its answer.
    const long long before = server_->control("sessions")[0]["requests"].get<long long>();
    const std::uint64_t id = env_->run(next_message_id(iface));
    // Started without waiting, because the answer comes from this same thread further down; a
    // blocking run would wait until the timeout.
    auto done = run_coroutine_threadsafe(*env_->loop, network().broadcast_transaction(unspendable_tx()));
    ASSERT_TRUE(wait_until(
        [&] { return server_->control("sessions")[0]["requests"].get<long long>() > before; }, 10s));
    // The broadcast was the only request in between.
    ASSERT_EQ(env_->run(next_message_id(iface)), id + 1);
    // The connection matches replies to requests by id, so the forged reply must carry the number
    // read before the broadcast was sent.
    server_->control("send", json{{"session", session},
                                  {"message", json{{"jsonrpc", "2.0"}, {"id", id}, {"result", reply}}}});
    // A bounded wait: if the reply were not matched, the test would fail here and not hang in
    // get().
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    try {
      done.get();
      ADD_FAILURE() << "broadcast accepted";
    } catch (const TxBroadcastHashMismatch& e) {
      EXPECT_STREQ(e.what(), "Server returned unexpected transaction ID.");
    }
  }
  EXPECT_FALSE(iface->got_disconnected());
}

TEST_F(ServicesTest, TryBroadcastingOnlyLogs) {
  struct Case {
    std::string name;
    bool with_server;
    std::function<Transaction()> tx;
    std::string logged;
  };
  // The order matters: the first two cases share one connection, which is then closed for the case
  // without a server.
  const std::vector<Case> cases = {
      {"channel opening", true, [] { return signed_wallet_tx(); }, "success: broadcasting channel opening "},
      {"force-close", true, [] { return unspendable_tx(); }, "error: could not broadcast force-close "},
      {"closing", false, [] { return unspendable_tx(); }, "error: could not broadcast closing "},
  };
  // Keeps the case without a main server short, as the broadcast waits this time for a server to
  // appear.
  network().set_best_effort_switch_wait(5ms);
  std::shared_ptr<Interface> iface;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_server && !iface) iface = connect_main();
    if (!c.with_server && iface) {
      // Closing runs on the loop; iface is emptied afterwards so that it reflects that no server
      // is connected.
      env_->run(network()._close_interface(iface));
      iface.reset();
    }
    const Transaction tx = c.tx();
    LogCapture log(true);
    EXPECT_NO_THROW(env_->run(network().try_broadcasting(tx, c.name)));
    EXPECT_TRUE(log.contains(c.logged + *tx.txid())) << c.logged;
  }
}

// ---------------------------------------------------------------------------
// The preferred chain.

TEST_F(ServicesTest, NoPreferenceAtFirstAndUnknownChainsAreRefused) {
  Network& n = network();
  // The value for "no preference": height 0 with the genesis hash, which holds on every branch and
  // so favours none.
  const json none = json{{"height", 0}, {"hash", net().GENESIS}};
  EXPECT_EQ(n.preferred_block(), none);
  // The missing setting was initialised (and saved).
  EXPECT_EQ(env_->config->get("blockchain_preferred_block"), none);

  const std::string unknown(64, 'e');
  try {
    env_->run(n.follow_chain_given_id(unknown));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "blockchain " + unknown + " not found");
  }
  // A server without a connection is not followed.
  env_->run(n.follow_chain_given_server(ServerAddr::from_str("127.0.0.1:1:s")));
  EXPECT_EQ(n.preferred_block(), none);
  // A known chain without a connection becomes preferred; the main server
  // stays.
  env_->run(n.follow_chain_given_id(net().GENESIS));
  EXPECT_EQ(n.preferred_block(), none);  // the main chain's highest forkpoint is 0
}

TEST_F(ServicesTest, StoredPreferenceIsReadBackAndAMalformedOneIgnored) {
  struct Case {
    json stored;
    json expected;
  };
  const json none = json{{"height", 0}, {"hash", net().GENESIS}};
  const json some = json{{"height", 7}, {"hash", std::string(64, 'c')}};
  // Only the first value is usable. The others are a string in place of an object, a negative
  // height and an object without a height; each is replaced by the default, in the running network
  // and in the stored setting.
  const std::vector<Case> cases = {
      {some, some},
      {json("7"), none},
      {json{{"height", -1}, {"hash", std::string(64, 'c')}}, none},
      {json{{"hash", std::string(64, 'c')}}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_dumps(c.stored));
    // The setting is read when the network starts, so it must be changed while the network is
    // stopped.
    env_->stop_network();
    env_->config->set_key("blockchain_preferred_block", c.stored, true);
    env_->start_network();
    EXPECT_EQ(network().preferred_block(), c.expected);
    EXPECT_EQ(env_->config->get("blockchain_preferred_block"), c.expected);
  }
}

TEST_F(ServicesTest, UnwantedForkIsLeftForThePreferredBranch) {
  if (node_height() < 20) node_->generate_to_address(20, mining_address_);
  server_->wait_synced();
  const int tip = node_height();
  // Leaves a few blocks above the fork. With a tip at 101 the branches part at 98: they share the
  // blocks up to 97 and differ from 98 to 101.
  const int fork_height = tip - 3;
  Network& n = network();
  // Connected before the rule is set, so that the rule for the "next" session falls on the other
  // connection.
  auto real = connect('s');
  make_main(real);
  // The next session serves another branch from fork_height on.
  server_->control("misbehave", json{{"mode", "fake_chain"},
                                     {"height", fork_height},
                                     {"field", "nonce"},
                                     {"relink", true},
                                     {"scope", "next"}});
  // Plain TCP again, so that no contact for a certificate uses up the rule. The other protocol
  // also makes its server string differ from that of the first connection.
  auto other = connect('t');
  // Only added and not made the main server, which is why make_main() is not used. The lambda
  // captures nothing and takes its values as parameters, because those are kept in the coroutine's
  // frame while the closure is a temporary.
  env_->run([](Network* n, std::shared_ptr<Interface> i) -> asio::awaitable<void> {
    n->add_interface(i);
    co_return;
  }(&n, other));
  ASSERT_TRUE(wait_until([&] { return other->blockchain() && other->blockchain() != real->blockchain(); }, 30s));
  const std::shared_ptr<Blockchain> branch = other->blockchain();
  EXPECT_EQ(branch->forkpoint(), fork_height);
  EXPECT_EQ(real->blockchain(), get_best_chain());

  const auto by_chain = n.get_blockchains();
  ASSERT_EQ(by_chain.size(), 2u);
  EXPECT_EQ(by_chain.at(branch->get_id()), std::vector<std::shared_ptr<Interface>>{other});
  EXPECT_EQ(by_chain.at(get_best_chain()->get_id()), std::vector<std::shared_ptr<Interface>>{real});

  // Without a preference nothing moves.
  env_->run(n.switch_unwanted_fork_interface());
  EXPECT_EQ(n.interface(), real);

  // Without auto_connect the main server stays even with a preference
  // (and header following, which also asks for the switch, cannot move it
  // meanwhile).
  n.set_auto_connect(false);
  n._set_preferred_chain(branch);
  const json preferred = json{{"height", fork_height}, {"hash", branch->get_hash(fork_height)}};
  EXPECT_EQ(n.preferred_block(), preferred);
  EXPECT_EQ(env_->config->get("blockchain_preferred_block"), preferred);
  // Both branches have a block at this height. The differing hashes make the stored pair of height
  // and hash point to one branch only.
  EXPECT_NE(branch->get_hash(fork_height), get_best_chain()->get_hash(fork_height));
  env_->run(n.switch_unwanted_fork_interface());
  EXPECT_EQ(n.interface(), real);

  // Set up before auto_connect is turned on, since from then on header following may make the
  // switch by itself, even before the explicit call below. For the same reason the result is
  // waited for.
  LogCapture log(true);
  n.set_auto_connect(true);
  env_->run(n.switch_unwanted_fork_interface());
  ASSERT_TRUE(wait_until([&] { return n.interface() == other; }, 20s));
  EXPECT_TRUE(log.contains("switching to (more) preferred fork (rank 0)"));

  // The preference survives a restart.
  env_->stop_network();
  env_->start_network();
  // network() is asked anew, as n was taken before the restart.
  EXPECT_EQ(network().preferred_block(), preferred);
}

// ---------------------------------------------------------------------------
// Checkpoints.

TEST_F(ServicesTest, ExportCheckpointsWritesTheChainsList) {
  // A checkpoint covers a full chunk of 2016 blocks, heights 0 to 2015, so the chain must be
  // longer than that. At height 150, for example, 1870 blocks are added.
  if (node_height() < 2020) node_->generate_to_address(2020 - node_height(), mining_address_);
  server_->wait_synced(120s);
  auto iface = connect_main('t');
  ASSERT_TRUE(wait_until([&] { return iface->blockchain()->height() >= 2016; }, 60s));
  const fs::path path = env_->dir.path() / "checkpoints.json";
  network().export_checkpoints(path.string());
  const json written = read_json_file(path);
  const json expected = iface->blockchain()->get_checkpoints();
  ASSERT_EQ(written.size(), expected.size());
  ASSERT_GE(written.size(), 1u);
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Each entry is a list: the hash of the chunk's last block, the target and that block's time.
    EXPECT_EQ(written[i][0], expected[i][0]) << i;
    EXPECT_EQ(written[i][2], expected[i][2]) << i;
    // The target is a number (0 on the test networks), as the checkpoint
    // file is read.
    EXPECT_FALSE(written[i][1].is_string()) << i;
    EXPECT_EQ(json_dumps(written[i][1]), "0") << i;
  }
  // Heights count from 0, so the last block of the first chunk is 2015 and not 2016.
  const std::string last_of_chunk = node_->rpc("getblockhash", json::array({2015})).get<std::string>();
  EXPECT_EQ(written[0][0], last_of_chunk);
  const json header = node_->rpc("getblockheader", json::array({last_of_chunk}));
  EXPECT_EQ(written[0][2], header["time"]);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // rfind() with position 0 can match only at the very start, so this tests for a prefix: the file
  // is written indented by four spaces a level.
  EXPECT_EQ(text.str().rfind("[\n    [\n        \"", 0), 0u) << text.str().substr(0, 40);
}

// ---------------------------------------------------------------------------
// The console operations.

TEST_F(ServicesTest, MultipleRequestsUseTemporaryConnectionsAndSkipDeadServers) {
  const ServerAddr live = ServerAddr::from_str(server_->server_string('s'));
  const ServerAddr dead = ServerAddr::from_str(fmt::format("127.0.0.1:{}:s", test::unused_loopback_port()));
  // With false as its second argument getblockheader returns the raw header as hex, the form in
  // which the wallet server also sends it.
  const std::string header0 = node_->rpc("getblockheader", json::array({net().GENESIS, false})).get<std::string>();
  struct Case {
    std::string method;
    json params;
    json expected;  // of the live server
  };
  const std::vector<Case> cases = {
      {"blockchain.block.header", json::array({0}), json(header0)},
      // A second version negotiation is an error reply: never its text.
      {"server.version", json::array({"x", "1.4"}), json("The server returned an error.")},
  };
  // Counted beforehand, because the suite's server may have other sessions; only a return to this
  // number is required.
  const std::size_t sessions_before = session_ids().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const json results = env_->run(network().send_multiple_requests({live, dead}, c.method, c.params), 60s);
    EXPECT_EQ(results.size(), 1u) << json_dumps(results);
    // The results are keyed by server string. value() gives null for a missing key, so a lost
    // answer fails the comparison and does not throw.
    EXPECT_EQ(results.value(live.to_str(), json()), c.expected);
    EXPECT_FALSE(results.contains(dead.to_str()));
  }
  // The temporary connections are closed afterwards, and none was ever
  // registered with the network.
  EXPECT_TRUE(wait_until([&] { return session_ids().size() == sessions_before; }, 10s));
  EXPECT_TRUE(network().interfaces().empty());
}

TEST_F(ServicesTest, PeersOfTheMainServer) {
  auto iface = connect_main();
  // Puts the list in directly, so that the result does not depend on which peers the server knows.
  // The entry is keyed by its host name and not its IP; "s50002" becomes port "50002" under "s",
  // "v1.4" becomes "1.4", and pruning, not given, becomes "-".
  network()._set_server_peers_from_reply(json::parse(R"([["1.1.1.1", "peer.example", ["v1.4", "s50002"]]])"));
  const json peers = env_->run(network().get_peers());
  EXPECT_EQ(peers, json::parse(R"({"peer.example": {"s": "50002", "pruning": "-", "version": "1.4"}})"));
}

// ---------------------------------------------------------------------------
// HTTP through the network's proxy.

test::TestHttpResponse echo(const test::TestHttpRequest& r) {
  // Returns what arrived as text, with "-" for a missing Content-Type. An empty body leaves a
  // trailing space, as in "GET /x - ".
  if (r.target == "/fail") return {500, {}, "no"};
  return {200, {}, r.method + " " + r.target + " " + r.header("Content-Type").value_or("-") + " " + r.body};
}

TEST(SendHttp, GetPostAndRefusalsWithoutANetwork) {
  // The point of this test is the path without a network, so none may be left over from an earlier
  // test.
  ASSERT_EQ(Network::get_instance(), nullptr);
  test::HttpTestServer server(echo);
  struct Case {
    Network::HttpRequest request;
    std::string result;  // the body, or the error text
  };
  auto req = [&](std::string method, std::string path) {
    Network::HttpRequest r;
    r.method = std::move(method);
    r.url = server.url(path);
    return r;
  };
  std::vector<Case> cases;
  {
    auto r = req("get", "/a");
    // The parameters keep their order and are percent-encoded: the space becomes %20 and the &
    // inside the value %26, so it is not taken for a separator.
    r.params = {{"q", "a b&c"}, {"n", "1"}};
    cases.push_back({r, "GET /a?q=a%20b%26c&n=1 - "});
  }
  {
    auto r = req("post", "/p");
    r.body = "raw";
    cases.push_back({r, "POST /p - raw"});
  }
  {
    auto r = req("post", "/j");
    // json_body also sets the content type, which a plain body does not, and is written with a
    // space after the colon.
    r.json_body = json{{"amount", 5}};
    cases.push_back({r, "POST /j application/json {\"amount\": 5}"});
  }
  cases.push_back({req("post", "/p"), "ValueError: body or json must be supplied if method is post"});
  cases.push_back({req("put", "/p"), "ValueError: unexpected put"});
  cases.push_back({req("get", "/fail"), "HttpStatusError"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    try {
      EXPECT_EQ(Network::send_http_on_proxy(c.request), c.result);
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string("ValueError: ") + e.what(), c.result);
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), 500);
      EXPECT_EQ(c.result, "HttpStatusError");
    }
  }
  // Refused methods never reach the server.
  EXPECT_EQ(server.requests().size(), 4u);
  // A handler of the caller's own sees every status.
  auto r = req("get", "/fail");
  // With on_finish set, the 500 no longer raises HttpStatusError, and what the handler returns
  // becomes the result.
  r.on_finish = [](const HttpResponse& response) { return json(response.status); };
  EXPECT_EQ(Network::send_http_on_proxy(r), 500);
}

class SendHttpTest : public ::testing::Test {
 protected:
  void start(json options = json::object()) {
    env_ = std::make_unique<NetworkEnv>(std::move(options));
    env_->start_network();
  }
  std::unique_ptr<NetworkEnv> env_;
};

TEST_F(SendHttpTest, BlockingFormRunsOnTheNetworksLoopAndRefusesThatThread) {
  start();
  test::HttpTestServer server(echo);
  Network::HttpRequest r;
  r.method = "get";
  r.url = server.url("/x");
  EXPECT_EQ(Network::send_http_on_proxy(r), "GET /x - ");
  // Runs the blocking form on the loop's own thread, where it would wait for work that only this
  // thread can do. It must throw std::logic_error and not hang.
  const bool refused = env_->run([](Network::HttpRequest r) -> asio::awaitable<bool> {
    try {
      Network::send_http_on_proxy(r);
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(r));
  EXPECT_TRUE(refused);
  // The coroutine form is the one to use on the loop, as it suspends and does not block.
  EXPECT_EQ(env_->run(Network::_send_http_on_proxy(r)), "GET /x - ");
}

TEST_F(SendHttpTest, RequestsGoThroughTheNetworksSocksProxy) {
  if (!test::MicrosocksProcess::available()) GTEST_SKIP() << "microsocks not installed";
  test::HttpTestServer server(echo);
  Network::HttpRequest r;
  r.method = "post";
  r.url = server.url("/via");
  r.body = "b";
  // Limits how long the cases with an unusable proxy can take.
  r.timeout = 10;
  // With authentication: the right and a wrong password; then a proxy
  // that does not listen, which shows that the request really takes the
  // proxy.
  test::MicrosocksProcess proxy("alice", "s3cret");
  const std::vector<std::pair<std::string, bool>> cases = {
      {fmt::format("socks5:127.0.0.1:{}:alice:s3cret", proxy.port()), true},
      {fmt::format("socks5:127.0.0.1:{}:alice:wrong", proxy.port()), false},
      {fmt::format("socks5:127.0.0.1:{}::", test::unused_loopback_port()), false},
  };
  for (const auto& [proxy_text, works] : cases) {
    SCOPED_TRACE(proxy_text);
    start(json{{"proxy", proxy_text}});
    // The HTTP server is shared by all cases, so only the change in its count is meaningful.
    const std::size_t before = server.requests().size();
    if (works) {
      EXPECT_EQ(Network::send_http_on_proxy(r), "POST /via - b");
      EXPECT_EQ(server.requests().size(), before + 1);
    } else {
      EXPECT_ANY_THROW(Network::send_http_on_proxy(r));
      // An unchanged count shows that a failing proxy is not bypassed by a direct request.
      EXPECT_EQ(server.requests().size(), before);
    }
    // Ends this case's network before the next one starts with another proxy.
    env_.reset();
  }
}

}  // namespace
}  // namespace vantorel
