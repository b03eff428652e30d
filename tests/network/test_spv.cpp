// The SPV verifier: checking proof replies against the local chain (also
// with skipmerklecheck and a missing header), proofs of a real wallet
// server, a server that answers a proof request with an error, a server
// that gives wrong branches, and reorganisations that move transactions
// to another block or back to the mempool.
#include "network/spv.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/json.h"
#include "network/blockchain.h"
#include "network/network.h"
#include "tests/network/sync_test_env.h"
#include "tests/support/network_env.h"
#include "tests/support/test_cert.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using sync_test::OnlineWalletTest;
using test_support::LogCapture;
using test_support::NetworkEnv;
using test_support::wait_until;

// ---------------------------------------------------------------------------
// Proof replies against the local chain.

// The regtest genesis header, saved into the (empty) local chain.
std::shared_ptr<Blockchain> chain_with_genesis(Network& network) {
  std::shared_ptr<Blockchain> chain = network.blockchain();
  if (chain && !chain->read_header(0)) {
    BlockHeader genesis;
    genesis.version = 1;
    genesis.merkle_root = "97ddfbbae6be97fd6cdf3e7ca13232a3afff2353e29badfab7f73011edd4ced9";
    genesis.timestamp = 1296688602;
    genesis.bits = 0x207fffff;
    genesis.nonce = 0;
    genesis.block_height = 0;
    chain->save_header(genesis);
  }
  return chain;
}

TEST(SpvVerifyProof, RecordsOnlyProofsThatHoldAgainstAHeaderItHas) {
  NetworkEnv env;
  env.network = std::make_unique<Network>(*env.config);
  std::shared_ptr<Blockchain> chain = chain_with_genesis(*env.network);
  ASSERT_TRUE(chain);
  const std::optional<BlockHeader> genesis = chain->read_header(0);
  ASSERT_TRUE(genesis);
  // The genesis block has one transaction: its id is the Merkle root.
  const std::string coinbase = genesis->merkle_root;
  const std::string other(64, '1');

  enum class Outcome { recorded, not_recorded, disconnect };
  struct Case {
    std::string name;
    std::string tx_hash;
    json branch;
    std::int64_t pos;
    std::int64_t block_height;
    bool skip;
    Outcome outcome;
  };
  json too_long = json::array();
  for (int i = 0; i < 31; ++i) too_long.push_back(std::string(64, 'c'));
  const std::vector<Case> cases = {
      {"genesis coinbase", coinbase, json::array(), 0, 0, false, Outcome::recorded},
      {"wrong transaction", other, json::array(), 0, 0, false, Outcome::disconnect},
      {"wrong transaction, check skipped", other, json::array(), 0, 0, true, Outcome::recorded},
      {"position too large", coinbase, json::array(), 1, 0, false, Outcome::disconnect},
      {"branch too long", coinbase, too_long, 0, 0, false, Outcome::disconnect},
      {"no header there", coinbase, json::array(), 0, 500, false, Outcome::disconnect},
      // Nothing to read and nothing to record: it stays unverified.
      {"no header there, check skipped", coinbase, json::array(), 0, 500, true, Outcome::not_recorded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.config->set_key("skipmerklecheck", c.skip, false);
    auto w = test_support::make_standard_wallet(Bytes(32, 7), "p2wpkh", *env.config);
    const int asked_height = 1;
    w->add_unverified_tx(c.tx_hash, asked_height);
    auto spv = std::make_shared<SPV>(*env.network, *w);
    const json reply = {{"block_height", c.block_height}, {"merkle", c.branch}, {"pos", c.pos}};
    std::optional<bool> recorded;
    bool disconnected = false;
    try {
      recorded = env.run(spv->verify_proof(c.tx_hash, asked_height, reply));
    } catch (const GracefulDisconnect& e) {
      disconnected = true;
      EXPECT_EQ(e.log_level(), LogLevel::ERROR);
    }
    const TxMinedInfo info = w->get_tx_height(c.tx_hash);
    switch (c.outcome) {
      case Outcome::recorded:
        ASSERT_EQ(recorded, true);
        EXPECT_EQ(info.height, c.block_height);
        EXPECT_EQ(info.header_hash, hash_header(genesis));
        EXPECT_EQ(info.timestamp, genesis->timestamp);
        EXPECT_EQ(info.txpos, c.pos);
        EXPECT_EQ(spv->merkle_roots().at(c.tx_hash), genesis->merkle_root);
        EXPECT_TRUE(w->get_unverified_txs().empty());
        break;
      case Outcome::not_recorded:
        EXPECT_FALSE(disconnected);
        EXPECT_EQ(recorded, false);
        EXPECT_FALSE(info.header_hash);
        EXPECT_TRUE(spv->merkle_roots().empty());
        // Nothing could be checked: the claim waits.
        EXPECT_EQ(w->get_unverified_txs(), (std::map<std::string, int>{{c.tx_hash, asked_height}}));
        break;
      case Outcome::disconnect:
        EXPECT_TRUE(disconnected);
        EXPECT_FALSE(info.header_hash);
        EXPECT_TRUE(spv->merkle_roots().empty());
        // The server lied about it: its claim goes.
        EXPECT_TRUE(w->get_unverified_txs().empty());
        break;
    }
  }
}

TEST(SpvVerifyProof, ProofForgottenMeanwhileIsNotRecorded) {
  NetworkEnv env;
  env.network = std::make_unique<Network>(*env.config);
  const std::string coinbase = chain_with_genesis(*env.network)->read_header(0)->merkle_root;
  auto w = test_support::make_standard_wallet(Bytes(32, 8), "p2wpkh", *env.config);
  w->add_unverified_tx(coinbase, 1);
  auto spv = std::make_shared<SPV>(*env.network, *w);
  const json reply = {{"block_height", 0}, {"merkle", json::array()}, {"pos", 0}};
  EXPECT_FALSE(env.run(spv->verify_proof(coinbase, 1, reply, [] { return false; })));
  EXPECT_FALSE(w->get_tx_height(coinbase).header_hash);
}

TEST(BlockchainHeaderView, GivesHeaderHashesAndNothingBeyondTheChain) {
  NetworkEnv env;
  env.network = std::make_unique<Network>(*env.config);
  std::shared_ptr<Blockchain> chain = chain_with_genesis(*env.network);
  const BlockchainHeaderView view(chain);
  EXPECT_EQ(view.header_hash_at(0), hash_header(chain->read_header(0)));
  EXPECT_EQ(view.header_hash_at(chain->height() + 1), std::nullopt);
  EXPECT_EQ(view.header_hash_at(-5), std::nullopt);
  EXPECT_EQ(BlockchainHeaderView(nullptr).header_hash_at(0), std::nullopt);
}

// ---------------------------------------------------------------------------
// Proofs of a real wallet server.

class SpvTest : public OnlineWalletTest {};

TEST_F(SpvTest, AProofErrorLeavesTheTransactionUnverifiedAndItIsAskedAgain) {
  start_server();
  Network& n = start_network();
  std::shared_ptr<Interface> iface = n.interface();
  ASSERT_TRUE(iface);
  auto w = make_wallet();
  const std::string txid = pay(w->get_receiving_addresses().at(0), "0.01");
  const std::string block = mine(1).at(0);
  // The first two proof requests are answered with an error.
  server->control("misbehave", json{{"mode", "error"},
                                    {"method", "blockchain.transaction.get_merkle"},
                                    {"times", 2},
                                    {"code", 1},
                                    {"message", "tx not in block"}});
  LogCapture log(/*debug=*/true);
  go_online(w);
  auto spv = spv_of(w);
  ASSERT_TRUE(spv);
  spv->set_retry_delay(200ms);
  ASSERT_TRUE(wait_until([&] { return verified_in(*w, txid, block); }, 30s));
  EXPECT_TRUE(log.contains(fmt::format("tx {} not at height", txid)));
  // The server stays: an error reply is no lie.
  EXPECT_FALSE(iface->got_disconnected());
  EXPECT_TRUE(wait_settled(*w));
  EXPECT_TRUE(spv->is_up_to_date());
}

TEST_F(SpvTest, AWrongMerkleBranchIsRefusedAndTheServerDropped) {
  start_server();
  Network& n = start_network();
  std::shared_ptr<Interface> iface = n.interface();
  ASSERT_TRUE(iface);
  auto w = make_wallet();
  const std::string txid = pay(w->get_receiving_addresses().at(0), "0.01");
  const std::string block = mine(1).at(0);
  server->control("misbehave", json{{"mode", "bad_merkle"}});
  LogCapture log(/*debug=*/true);
  go_online(w);
  ASSERT_TRUE(wait_until([&] { return iface->got_disconnected(); }, 30s));
  EXPECT_TRUE(log.contains("merkle verification failed"));
  // The claim went with the server: the payment never counted as confirmed.
  // (The drop follows the disconnection on the loop thread.)
  EXPECT_TRUE(wait_until([&] { return log.contains("dropping unproved tx " + txid); }, 10s));
  EXPECT_FALSE(w->get_tx_height(txid).header_hash);
  EXPECT_EQ(w->get_balance().confirmed, 0);
  // Once the server gives true proofs, the payment comes back, proved.
  server->control("clear");
  ASSERT_TRUE(wait_until([&] { return verified_in(*w, txid, block); }, 60s));
  EXPECT_TRUE(wait_until([&] { return w->get_balance() == Balance{1000000, 0, 0}; }, 30s));
}

// A server claims made-up payments mined at its tip and cannot prove them:
// they never count as confirmed and go, after a few refused proof requests
// with the server kept, or at once with a made-up branch and the server
// dropped.
TEST_F(SpvTest, MadeUpPaymentsAtTheTipNeverCountAsConfirmedAndGo) {
  struct Case {
    const char* proof;
    bool disconnects;
  };
  for (const Case& c : {Case{"error", false}, Case{"bad_branch", true}}) {
    SCOPED_TRACE(c.proof);
    start_server();
    Network& n = start_network();
    std::shared_ptr<Interface> iface = n.interface();
    ASSERT_TRUE(iface);
    auto w = make_wallet();
    go_online(w);
    ASSERT_TRUE(wait_settled(*w));
    auto spv = spv_of(w);
    ASSERT_TRUE(spv);
    spv->set_retry_delay(50ms);
    const std::string address = w->get_receiving_addresses().at(0);
    LogCapture log(/*debug=*/true);
    const json rule = server->control("misbehave", json{{"mode", "fake_payment"},
                                                        {"script", address_to_script(address)},
                                                        {"value", 50000000},
                                                        {"count", 2},
                                                        {"proof", c.proof}});
    ASSERT_EQ(rule["txids"].size(), 2u);
    const std::string fake = rule["txids"][0].get<std::string>();
    const std::string other = rule["txids"][1].get<std::string>();
    ASSERT_TRUE(wait_until([&] { return log.contains("dropping unproved tx " + fake) &&
                                        log.contains("dropping unproved tx " + other); },
                           30s));
    EXPECT_EQ(iface->got_disconnected(), c.disconnects);
    if (!c.disconnects) {
      EXPECT_TRUE(log.contains(fmt::format("tx {} not at height {}", fake, rule["height"].get<int>())));
      EXPECT_TRUE(wait_settled(*w));
      EXPECT_EQ(w->db()->get_transaction(fake), nullptr);
      EXPECT_EQ(w->db()->get_transaction(other), nullptr);
      EXPECT_TRUE(w->get_history().empty());
      // The history is kept as the server gave it.
      EXPECT_EQ(w->db()->get_addr_history(address).size(), 2u);
    }
    EXPECT_FALSE(log.contains("verified " + fake));
    EXPECT_EQ(w->get_balance().confirmed, 0);
    for (auto& wallet : wallets) wallet->stop();
    wallets.clear();
    env.reset();
    server.reset();
  }
}

// A claim above the local tip waits for the headers: unverified and
// unconfirmed, no proof asked for, and it goes when the server's history
// no longer lists it.
TEST_F(SpvTest, AClaimAboveTheTipWaitsAsUnconfirmedAndGoesWithTheServersHistory) {
  start_server();
  start_network();
  auto w = make_wallet();
  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  const std::string address = w->get_receiving_addresses().at(0);
  LogCapture log(/*debug=*/true);
  const json rule = server->control("misbehave", json{{"mode", "fake_payment"},
                                                      {"script", address_to_script(address)},
                                                      {"value", 50000000},
                                                      {"above_tip", 1000}});
  const std::string fake = rule["txids"][0].get<std::string>();
  const int claimed = rule["height"].get<int>();
  ASSERT_TRUE(wait_until([&] { return w->db()->get_transaction(fake) != nullptr && w->is_up_to_date(); }, 30s));
  EXPECT_EQ(w->get_unverified_txs(), (std::map<std::string, int>{{fake, claimed}}));
  EXPECT_EQ(w->get_tx_height(fake).height, claimed);
  EXPECT_EQ(w->get_tx_height(fake).conf, 0);
  EXPECT_EQ(w->get_balance(), (Balance{0, 50000000, 0}));
  EXPECT_TRUE(spv_of(w)->is_up_to_date());
  EXPECT_FALSE(log.contains("requested merkle " + fake));

  server->control("clear", json{{"rule", rule["rule"]}});
  ASSERT_TRUE(wait_until([&] { return w->db()->get_transaction(fake) == nullptr; }, 30s));
  EXPECT_TRUE(log.contains("no server lists tx any more: " + fake));
  EXPECT_TRUE(w->get_unverified_txs().empty());
  EXPECT_EQ(w->get_balance(), Balance{});
  EXPECT_TRUE(w->db()->get_addr_history(address).empty());
}

// However many claims wait for their proofs, only so many proof requests
// are under way at once.
TEST_F(SpvTest, ProofRequestsUnderWayAreBounded) {
  start_server();
  start_network();
  auto w = make_wallet();
  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  auto spv = spv_of(w);
  ASSERT_TRUE(spv);
  // No proof is ever given: the requests stay under way.
  server->control("misbehave", json{{"mode", "no_reply"}, {"method", "blockchain.transaction.get_merkle"}});
  const std::size_t claims = SPV::kMaxProofRequests + 50;
  server->control("misbehave", json{{"mode", "fake_payment"},
                                    {"script", address_to_script(w->get_receiving_addresses().at(0))},
                                    {"count", claims}});
  std::size_t most = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        most = std::max(most, spv->num_proof_requests());
        return w->count_unproved_txs(w->get_local_height()).kept == claims &&
               spv->num_proof_requests() == SPV::kMaxProofRequests;
      },
      30s));
  EXPECT_FALSE(wait_until(
      [&] {
        most = std::max(most, spv->num_proof_requests());
        return most > SPV::kMaxProofRequests;
      },
      500ms));
  EXPECT_EQ(most, SPV::kMaxProofRequests);
}

TEST_F(SpvTest, ReorganisationsUndoVerificationsAboveTheForkAndVerifyOnTheWinningBranch) {
  start_server();
  start_network();
  auto w = make_wallet();
  const std::string other_miner = node->get_new_address("bech32", "w");
  const std::string below = pay(w->get_receiving_addresses().at(0), "0.02");
  const std::string below_block = mine(1).at(0);
  const int fork_height = node_height();
  const std::string moved = pay(w->get_receiving_addresses().at(1), "0.01");
  const std::string x1 = mine(1).at(0);
  // A longer competing branch that holds the transaction at the same
  // height, prepared while the wallet is offline and then set aside.
  node->rpc("invalidateblock", json::array({x1}));
  const std::string y1 =
      node->rpc("generateblock", json::array({other_miner, json::array({moved})}))["hash"].get<std::string>();
  node->rpc("generateblock", json::array({other_miner, json::array()}));
  node->rpc("generateblock", json::array({other_miner, json::array()}));
  node->rpc("invalidateblock", json::array({y1}));
  node->rpc("reconsiderblock", json::array({x1}));
  ASSERT_EQ(node->rpc("getbestblockhash").get<std::string>(), x1);
  server->wait_synced();

  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  ASSERT_TRUE(verified_in(*w, moved, x1));
  ASSERT_TRUE(verified_in(*w, below, below_block));

  LogCapture log(/*debug=*/true);
  // The other branch wins in one step: the transaction's height and so its
  // status stay the same; only the verifier can see that its block changed.
  node->rpc("reconsiderblock", json::array({y1}));
  server->wait_synced();
  ASSERT_TRUE(wait_until([&] { return verified_in(*w, moved, y1); }, 30s));
  EXPECT_EQ(w->get_tx_height(moved).height, fork_height + 1);
  EXPECT_TRUE(log.contains(fmt::format("undoing verifications above height {}", fork_height)));
  EXPECT_TRUE(log.contains("redoing " + moved));
  EXPECT_TRUE(verified_in(*w, below, below_block));  // below the fork: kept

  // Both branches given up for a longer one without the transaction: it
  // goes back to the mempool, then is verified in its new block.
  node->rpc("invalidateblock", json::array({x1}));
  node->rpc("invalidateblock", json::array({y1}));
  for (int i = 0; i < 4; ++i) node->rpc("generateblock", json::array({other_miner, json::array()}));
  server->wait_synced();
  ASSERT_TRUE(wait_until([&] { return w->get_tx_height(moved).height == TX_HEIGHT_UNCONFIRMED; }, 30s));
  EXPECT_FALSE(w->get_tx_height(moved).header_hash);
  EXPECT_TRUE(verified_in(*w, below, below_block));
  const std::string last = mine(1).at(0);
  ASSERT_TRUE(wait_until([&] { return verified_in(*w, moved, last); }, 30s));
  EXPECT_TRUE(wait_settled(*w));
}

TEST_F(SpvTest, ProofsMadeOnTheChainOfALostMainServerAreCheckedOnTheNextOnesChain) {
  // The transaction goes into the next block.
  const int height = node_height() + 1;
  // Two servers with one certificate; the second serves another branch
  // from that block on (same length, same Merkle roots).
  test_support::TempDir certs;
  const auto cert = test_support::make_test_certificate("localhost");
  std::ofstream(certs / "server.crt") << cert.cert_pem;
  std::ofstream(certs / "server.key") << cert.key_pem;
  test::WalletServer::Options options;
  options.cert_file = certs / "server.crt";
  options.key_file = certs / "server.key";
  start_server(options);
  test::WalletServer other(*node, options);
  other.start();
  other.control("misbehave", json{{"mode", "fake_chain"}, {"height", height}, {"field", "nonce"}, {"relink", true}});

  env = std::make_unique<test_support::NetworkEnv>(
      json{{"server", server->server_string('s')}, {"auto_connect", true}, {"oneserver", false}});
  std::filesystem::create_directories(env->certs());
  std::ofstream(env->certs() / "127.0.0.1") << cert.cert_pem;
  write_json_file(env->dir.path() / "recent_servers", json::array({other.server_string('s')}));

  auto w = make_wallet();
  const std::string txid = pay(w->get_receiving_addresses().at(0), "0.01");
  const std::string real_block = mine(1).at(0);
  ASSERT_EQ(node_height(), height);
  other.wait_synced();

  Network& n = start_prepared_network();
  ASSERT_TRUE(wait_until([&] { return n.get_interfaces().size() == 2; }, 30s));
  go_online(w);
  ASSERT_TRUE(wait_settled(*w));
  // Verified on the chain of whichever server the manager follows now.
  const ServerAddr first_addr = ServerAddr::from_str(server->server_string('s'));
  const ServerAddr other_addr = ServerAddr::from_str(other.server_string('s'));
  ASSERT_TRUE(n.interface());
  const bool on_first = n.interface()->server() == first_addr;
  const std::string first_block = hash_header(n.blockchain()->read_header(height));
  ASSERT_TRUE(verified_in(*w, txid, first_block));
  if (on_first) {
    EXPECT_EQ(first_block, real_block);
  }

  // That server goes; the other one follows another chain at that height.
  if (on_first) {
    server->stop();
  } else {
    other.stop();
  }
  const ServerAddr next = on_first ? other_addr : first_addr;
  ASSERT_TRUE(wait_until([&] { return n.interface() && n.interface()->server() == next; }, 30s));
  const std::string next_block = hash_header(n.blockchain()->read_header(height));
  ASSERT_NE(next_block, first_block);
  // The block the proof was made against is not on this chain: the proof is
  // made again against the chain now followed.
  EXPECT_TRUE(wait_until([&] { return verified_in(*w, txid, next_block); }, 30s));
}

}  // namespace
}  // namespace vantorel
