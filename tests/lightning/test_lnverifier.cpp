// The channel announcement verifier: which server errors are a definite
// "no such transaction", the bounds of its queue, and, against the test
// wallet server over litecoind -regtest, real 2-of-2 funding outputs
// admitted with their value, forged and impossible ones refused, a block
// above the tip waited for, a server with wrong Merkle branches replaced by
// another one, and servers that fail or never answer blacklisting nothing.
#include "lightning/lnverifier.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/ecc.h"
#include "core/json.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnmsg.h"
#include "lightning/lnutil_tx.h"
#include "network/network.h"
#include "tests/lightning/ln_regtest_funding.h"
#include "tests/network/sync_test_env.h"
#include "tests/support/network_env.h"
#include "tests/support/test_cert.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::wait_until;

// Records what the verifier admits.
class RecordingSink : public VerifiedChannelSink {
 public:
  // Expects `short_channel_id` as a binary JSON value: `at` and `get_binary` throw when it is
  // absent or of another type. The capacity is stored as it comes, so an admission without a value
  // stays distinguishable from one with zero.
  void add_verified_channel_info(const json& payload, std::optional<std::int64_t> capacity_sat) override {
    const auto& b = payload.at("short_channel_id").get_binary();
    std::lock_guard guard(mutex_);
    admitted_.emplace_back(ShortChannelID(Bytes(b.begin(), b.end())), capacity_sat);
  }
  // Returns a copy taken under the lock, so callers can loop over it while the verifier goes on
  // admitting channels.
  std::vector<std::pair<ShortChannelID, std::optional<std::int64_t>>> admitted() const {
    std::lock_guard guard(mutex_);
    return admitted_;
  }
  // Counts rather than answering yes or no, so that a channel admitted twice shows up as 2 and
  // fails the tests that expect 1.
  int count(const ShortChannelID& scid) const {
    int n = 0;
    for (const auto& [id, capacity] : admitted())
      if (id == scid) ++n;
    return n;
  }
  // An empty result means either that the channel was never admitted or that its first admission
  // had no capacity. Tests that must tell these apart check `count` as well.
  std::optional<std::int64_t> capacity_of(const ShortChannelID& scid) const {
    for (const auto& [id, capacity] : admitted())
      if (id == scid) return capacity;
    return std::nullopt;
  }

 private:
  // Guards `admitted_`, which the verifier fills while the tests poll it; mutable so that the
  // const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<ShortChannelID, std::optional<std::int64_t>>> admitted_;
};

// A compressed public key from a small secret.
Bytes test_pubkey(std::uint8_t seed) {
  // The secret is 0x42, thirty zero bytes, then the seed. The fixed first byte keeps it non-zero
  // even for seed 0 and well below the curve order, so every seed gives a valid key, and different
  // seeds give different ones.
  Bytes secret(32, 0);
  secret[31] = seed;
  secret[0] = 0x42;
  return ECPrivkey(secret).get_public_key_bytes();
}

// The two public keys of a 2-of-2 funding output. The same pair goes into the funding transaction
// and the announcement, except where a test forges the latter.
struct FundingKeys {
  Bytes key1;
  Bytes key2;
};

// Uses the seed and its successor, so `test_keys(10)` takes seeds 10 and 11. Callers keep their
// seeds at least two apart, or two channels would share a key; 200 and 201 are taken by the node
// keys.
FundingKeys test_keys(std::uint8_t seed) { return {test_pubkey(seed), test_pubkey(static_cast<std::uint8_t>(seed + 1))}; }

// A decoded channel_announcement (with "raw") of a channel between two test
// nodes funded by `keys`.
json announcement(const ShortChannelID& scid, const FundingKeys& keys) {
  // Both node keys are the same for every channel; only the funding keys and the id vary. The
  // message is built without signatures.
  const Bytes raw = construct_channel_announcement_without_sigs(test_pubkey(200), keys.key1, test_pubkey(201),
                                                                keys.key2, scid);
  // Encoding and decoding again gives the fields the types the real decoder produces, such as the
  // binary `short_channel_id` that the sink reads.
  auto [type, fields] = decode_msg(raw);
  fields["raw"] = json_bytes(raw);
  return fields;
}

// ---------------------------------------------------------------------------
// Server errors

TEST(ChannelVerifierServerErrors, OnlyANoTransactionAtThatPositionAnswerIsDefinite) {
  struct Case {
    long long code;
    const char* message;
    bool definite;
  };
  // Both the code and the start of the message count. Code 1 with "no tx at position" is definite,
  // with or without a capital N or a comma in the number, while the same words under code 2, or
  // after "error: ", are not. A wrong "definite" would blacklist a channel that may exist.
  const std::vector<Case> cases = {
      // The test server's and a litecoind-backed server's answers.
      {1, "no transaction at position 7 in block 120", true},
      {1, "no tx at position 1,024 in block at height 120", true},
      {1, "No tx at position 3 in block at height 9", true},
      // A server that is behind or broken: the transaction may be there.
      {1, "block at height 500 not found", false},
      {1, "db error: no such block", false},
      {1, "tx 00ab not in block at height 3", false},
      // The right words under another code, or buried in another message.
      {2, "no tx at position 3 in block at height 9", false},
      {-32602, "no transaction at position 3 in block 9", false},
      {-103, "server busy", false},
      {-32603, "internal error", false},
      {1, "error: no tx at position 3", false},
      {1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.message);
    EXPECT_EQ(is_definite_no_tx_at_position(c.code, c.message), c.definite);
  }
}

// ---------------------------------------------------------------------------
// The queue, without a server

TEST(ChannelVerifierQueue, RefusesRepeatsPayloadsWithoutKeysAndMoreThanItsBound) {
  test_support::NetworkEnv env;
  env.network = std::make_unique<Network>(*env.config);
  RecordingSink sink;
  // The verifier is never started here, so no pass takes entries out and the queue counts below
  // are exact.
  auto verifier = std::make_shared<LNChannelVerifier>(*env.network, sink);
  const FundingKeys keys = test_keys(1);
  const ShortChannelID first = ShortChannelID::from_components(1, 1, 0);
  EXPECT_TRUE(verifier->add_new_channel_info(first, announcement(first, keys)));
  // The id alone makes this a repeat; the first entry stays queued.
  EXPECT_FALSE(verifier->add_new_channel_info(first, announcement(first, keys)));
  EXPECT_TRUE(verifier->is_queued(first));

  // One id serves all the malformed payloads. Checking after each that it is not queued shows that
  // the next refusal comes from the payload and not from a repeat.
  const ShortChannelID other = ShortChannelID::from_components(1, 2, 0);
  json short_key = announcement(other, keys);
  // A compressed key has 33 bytes; this one is a byte short.
  short_key["bitcoin_key_2"] = json_bytes(Bytes(32, 2));
  json no_key = announcement(other, keys);
  no_key.erase("bitcoin_key_1");
  json text_key = announcement(other, keys);
  // The right key, but as hex text where binary is expected.
  text_key["bitcoin_key_1"] = bh2u(keys.key1);
  // The last two are not objects at all: they must be refused with false, not with an exception
  // from a field lookup.
  for (const json& bad : {short_key, no_key, text_key, json::array(), json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(verifier->add_new_channel_info(other, bad));
    EXPECT_FALSE(verifier->is_queued(other));
  }

  // Filled up to its bound, the newest is dropped.
  const json payload = announcement(first, keys);
  for (std::int64_t i = 1; verifier->num_queued() < LNChannelVerifier::kMaxQueued; ++i)
    ASSERT_TRUE(verifier->add_new_channel_info(ShortChannelID::from_components(2, i, 0), payload));
  // Height 3 is used by no earlier entry, so only the full queue can explain the refusal.
  const ShortChannelID newest = ShortChannelID::from_components(3, 0, 0);
  EXPECT_FALSE(verifier->add_new_channel_info(newest, payload));
  EXPECT_FALSE(verifier->is_queued(newest));
  EXPECT_EQ(verifier->num_queued(), LNChannelVerifier::kMaxQueued);
  EXPECT_EQ(verifier->num_in_flight(), 0u);
  EXPECT_TRUE(sink.admitted().empty());
}

// ---------------------------------------------------------------------------
// Against a wallet server over litecoind -regtest

class ChannelVerifierTest : public testing::RegtestFundingTest {
 protected:
  // The order matters: the verifier is stopped on the network's event loop while that still runs,
  // then released, and only then does the base class tear down the environment it refers to. The
  // check covers tests that end before a verifier is started.
  void TearDown() override {
    if (verifier && env) env->run(verifier->stop());
    verifier.reset();
    RegtestFundingTest::TearDown();
  }

  using RegtestFundingTest::fund;
  // The using-declaration above keeps the base class's `fund` visible; this overload would
  // otherwise hide it and the call to it here would not compile.
  Funding fund(const FundingKeys& keys, const std::string& amount) { return fund(keys.key1, keys.key2, amount); }

  // The short retry delay is set before the start, so that waiting and failed channels are tried
  // again many times within a test's timeout. The fixture keeps ownership; the returned reference
  // is good until `TearDown`.
  LNChannelVerifier& start_verifier(Network& n) {
    verifier = std::make_shared<LNChannelVerifier>(n, sink);
    verifier->set_retry_delay(50ms);
    verifier->start();
    return *verifier;
  }

  // The network's chain has reached the node's tip.
  bool wait_local_height(Network& n, int height) {
    return wait_until([&] { return n.get_local_height() >= height; }, 30s);
  }

  // Declared before the verifier, so it is destroyed after it: the verifier reports into this
  // object.
  RecordingSink sink;
  std::shared_ptr<LNChannelVerifier> verifier;
};

TEST_F(ChannelVerifierTest, AdmitsRealFundingOutputsWithTheirValueAndRefusesTheRest) {
  start_server();
  Network& n = start_network();
  const FundingKeys keys_a = test_keys(10);
  const FundingKeys keys_b = test_keys(20);
  const FundingKeys keys_c = test_keys(30);
  const Funding a = fund(keys_a, "0.015");
  const Funding b = fund(keys_b, "0.0234");
  const Funding c = fund(keys_c, "0.05");
  // One block confirms all three fundings, so the ids share a height and differ in transaction
  // position.
  const std::string block = mine(1).at(0);
  ASSERT_TRUE(wait_local_height(n, node_height()));
  const ShortChannelID scid_a = scid_of(a, block);
  const ShortChannelID scid_b = scid_of(b, block);
  const ShortChannelID scid_c = scid_of(c, block);
  const std::int64_t height = scid_a.block_height();

  // Admitted: in the sink once, with its value. Dropped: out of the queue but free to be announced
  // again. Blacklisted: refused from then on. Waiting: still queued, with nothing decided.
  enum class Outcome { admitted, dropped, blacklisted, waiting };
  struct Case {
    const char* name;
    ShortChannelID scid;
    FundingKeys keys;
    Outcome outcome;
    std::int64_t capacity_sat;
  };
  // The ids must all differ, or the queue would refuse one as a repeat. `1 - a.vout` picks the
  // other of two outputs: 1 if the funding output is 0, and 0 if it is 1. Output 7 and position
  // 500 lie beyond what the transaction and the block hold.
  const std::vector<Case> cases = {
      {"funded channel", scid_a, keys_a, Outcome::admitted, a.value_sat},
      {"another funded channel", scid_b, keys_b, Outcome::admitted, b.value_sat},
      // Real output, announced with keys that do not fund it.
      {"forged keys", scid_c, keys_a, Outcome::dropped, 0},
      // The change output of a real funding transaction.
      {"output paying elsewhere", ShortChannelID::from_components(height, scid_a.txpos(), 1 - a.vout), keys_a,
       Outcome::dropped, 0},
      {"output index past the end", ShortChannelID::from_components(height, scid_b.txpos(), 7), keys_b,
       Outcome::blacklisted, 0},
      {"no transaction at that position", ShortChannelID::from_components(height, 500, 0), keys_a,
       Outcome::blacklisted, 0},
      {"block height 0", ShortChannelID::from_components(0, 0, 0), keys_a, Outcome::waiting, 0},
  };

  // Capturing starts before the verifier does, so that no message of its first pass is missed.
  LogCapture log(/*debug=*/true);
  LNChannelVerifier& v = start_verifier(n);
  for (const Case& k : cases) EXPECT_TRUE(v.add_new_channel_info(k.scid, announcement(k.scid, k.keys))) << k.name;
  // Queued twice: refused the second time, verified once.
  EXPECT_FALSE(v.add_new_channel_info(scid_a, announcement(scid_a, keys_a)));

  // Seven ids go in and six are decided; the one at height 0 remains, hence a queue of exactly 1.
  // Requiring nothing in flight as well makes sure that the remaining entry is not merely still
  // being checked.
  ASSERT_TRUE(wait_until([&] { return v.num_queued() == 1 && v.num_in_flight() == 0; }, 30s));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    switch (k.outcome) {
      case Outcome::admitted:
        EXPECT_EQ(sink.count(k.scid), 1);
        EXPECT_EQ(sink.capacity_of(k.scid), k.capacity_sat);
        EXPECT_FALSE(v.is_queued(k.scid));
        break;
      case Outcome::dropped:
        EXPECT_EQ(sink.count(k.scid), 0);
        EXPECT_FALSE(v.is_blacklisted(k.scid));
        // A dropped channel leaves no trace in the verifier's state, so the log line is what shows
        // that the script comparison was the reason.
        EXPECT_TRUE(log.contains("funding output script mismatch for " + k.scid.to_string()));
        break;
      case Outcome::blacklisted:
        EXPECT_EQ(sink.count(k.scid), 0);
        EXPECT_TRUE(v.is_blacklisted(k.scid));
        EXPECT_FALSE(v.add_new_channel_info(k.scid, announcement(k.scid, k.keys)));
        break;
      case Outcome::waiting:
        EXPECT_EQ(sink.count(k.scid), 0);
        EXPECT_TRUE(v.is_queued(k.scid));
        break;
    }
  }
  // The per-case counts look only at known ids; the total also catches an admission under an
  // unexpected one.
  EXPECT_EQ(sink.admitted().size(), 2u);
  // The server stays: none of that was a lie.
  ASSERT_TRUE(n.interface());
  EXPECT_FALSE(n.interface()->got_disconnected());

  // Dropped, not blacklisted: announced again with the keys that fund it,
  // the channel is admitted.
  EXPECT_TRUE(v.add_new_channel_info(scid_c, announcement(scid_c, keys_c)));
  // Only the keys differ from the forged announcement of the same id, so the earlier drop is shown
  // to have come from them.
  ASSERT_TRUE(wait_until([&] { return sink.count(scid_c) == 1; }, 30s));
  EXPECT_EQ(sink.capacity_of(scid_c), c.value_sat);
}

TEST_F(ChannelVerifierTest, AChannelInABlockAboveTheTipWaitsUntilTheBlockIsMined) {
  start_server();
  Network& n = start_network();
  // Clears out leftover transactions, so that the funding transaction is the only one in the next
  // block and its position can be predicted.
  if (!node->rpc("getrawmempool").empty()) mine(1);
  ASSERT_TRUE(wait_local_height(n, node_height()));
  const FundingKeys keys = test_keys(40);
  const Funding f = fund(keys, "0.031");
  // Alone in the mempool: after the coinbase of the next block.
  ASSERT_EQ(node->rpc("getrawmempool").size(), 1u);
  // The id is foretold: with the tip at 120, for example, it is height 121, position 1 (position 0
  // is the coinbase) and the known output index.
  const ShortChannelID scid = ShortChannelID::from_components(node_height() + 1, 1, f.vout);

  LNChannelVerifier& v = start_verifier(n);
  ASSERT_TRUE(v.add_new_channel_info(scid, announcement(scid, keys)));
  // A few passes go by: it waits, and nothing is asked of the server.
  EXPECT_FALSE(wait_until([&] { return sink.count(scid) > 0 || !v.is_queued(scid); }, 500ms));
  EXPECT_FALSE(v.is_blacklisted(scid));

  const std::string block = mine(1).at(0);
  // Confirms the prediction. With a wrong id the wait below would fail for a reason unrelated to
  // the verifier.
  ASSERT_EQ(scid_of(f, block), scid);
  ASSERT_TRUE(wait_until([&] { return sink.count(scid) == 1; }, 30s));
  EXPECT_EQ(sink.capacity_of(scid), f.value_sat);
  EXPECT_FALSE(v.is_queued(scid));
}

TEST_F(ChannelVerifierTest, AServerWithWrongMerkleBranchesLosesTheMainRoleAndAnotherOneCompletesTheCheck) {
  test_support::TempDir certs;
  const auto cert = test_support::make_test_certificate("localhost");
  std::ofstream(certs / "server.crt") << cert.cert_pem;
  std::ofstream(certs / "server.key") << cert.key_pem;
  test::WalletServer::Options options;
  options.cert_file = certs / "server.crt";
  options.key_file = certs / "server.key";
  start_server(options);
  // Both servers read the same node and share a certificate, so they differ only in the Merkle
  // branches they return.
  test::WalletServer good(*node, options);
  good.start();
  // Set before the client connects, so the server has no chance to give it a correct branch first.
  server->control("misbehave", json{{"mode", "bad_merkle"}});

  // The environment is prepared by hand because these settings must be in place before the network
  // starts: the bad server is the configured one, but the client may connect to others and change
  // over by itself.
  env = std::make_unique<test_support::NetworkEnv>(
      json{{"server", server->server_string('s')}, {"auto_connect", true}, {"oneserver", false}});
  std::filesystem::create_directories(env->certs());
  // One stored certificate is enough, as both servers present the same one.
  std::ofstream(env->certs() / "127.0.0.1") << cert.cert_pem;
  // This is how the client learns the good server's address, which is not in its configuration.
  write_json_file(env->dir.path() / "recent_servers", json::array({good.server_string('s')}));

  const FundingKeys keys = test_keys(50);
  const Funding f = fund(keys, "0.042");
  const std::string block = mine(1).at(0);
  // The good server must have the funding block before it is asked, or its answer could be an
  // error rather than a valid branch.
  good.wait_synced();
  const ShortChannelID scid = scid_of(f, block);

  Network& n = start_prepared_network();
  const ServerAddr bad_addr = ServerAddr::from_str(server->server_string('s'));
  // Both connections must be up first, so that a replacement is ready when the bad server is
  // dropped.
  ASSERT_TRUE(wait_until([&] { return n.get_interfaces().size() == 2; }, 30s));
  // The bad server has the main role (on a loaded machine the good one may
  // have answered first and taken it).
  if (!n.interface() || n.interface()->server() != bad_addr)
    env->run([](Network* n, ServerAddr bad) -> boost::asio::awaitable<void> { co_await n->switch_to_interface(bad); }(
        &n, bad_addr));
  ASSERT_TRUE(wait_until([&] { return n.interface() && n.interface()->server() == bad_addr; }, 30s));
  // Keeps the interface object alive after the network lets go of it, so its disconnection can be
  // checked at the end.
  std::shared_ptr<Interface> bad = n.interface();
  ASSERT_TRUE(wait_local_height(n, node_height()));

  LogCapture log(/*debug=*/true);
  LNChannelVerifier& v = start_verifier(n);
  ASSERT_TRUE(v.add_new_channel_info(scid, announcement(scid, keys)));
  // The longer limit covers a failed proof, the loss of the connection, the change of server and a
  // second check.
  ASSERT_TRUE(wait_until([&] { return sink.count(scid) == 1; }, 60s));
  EXPECT_EQ(sink.capacity_of(scid), f.value_sat);
  // Shows that the bad server really was asked; the admission alone could also have come from the
  // good one.
  EXPECT_TRUE(log.contains("merkle verification failed"));
  EXPECT_TRUE(bad->got_disconnected());
  EXPECT_FALSE(v.is_blacklisted(scid));
  EXPECT_EQ(sink.admitted().size(), 1u);
}

TEST_F(ChannelVerifierTest, ServerErrorsThatAreNotDefiniteLeaveTheChannelQueued) {
  start_server();
  Network& n = start_network();
  const FundingKeys keys = test_keys(60);
  const Funding f = fund(keys, "0.017");
  const std::string block = mine(1).at(0);
  ASSERT_TRUE(wait_local_height(n, node_height()));
  const ShortChannelID scid = scid_of(f, block);

  struct Case {
    long long code;
    const char* message;
  };
  LogCapture log(/*debug=*/true);
  LNChannelVerifier& v = start_verifier(n);
  // Each error answers the next two position requests.
  std::int64_t round = 0;
  for (const Case& c : {Case{1, "block at height 1 not found"}, Case{-103, "server busy"},
                        Case{2, "no tx at position 0 in block at height 1"}}) {
    SCOPED_TRACE(c.message);
    // Each round needs a new position (400, 401, 402), because the one before is blacklisted by
    // then and would be refused. `scid` can be announced again, since admission takes it out of
    // the queue without blacklisting it.
    const ShortChannelID missing = ShortChannelID::from_components(scid.block_height(), 400 + round++, 0);
    const int admitted_before = sink.count(scid);
    server->control("clear");
    // Two ids are queued, so two errors are enough to fail the first request for each. The retries
    // then get real answers: `scid` is admitted and `missing` blacklisted.
    server->control("misbehave", json{{"mode", "error"},
                                      {"method", "blockchain.transaction.id_from_pos"},
                                      {"times", 2},
                                      {"code", c.code},
                                      {"message", c.message}});
    EXPECT_TRUE(v.add_new_channel_info(scid, announcement(scid, keys)));
    EXPECT_TRUE(v.add_new_channel_info(missing, announcement(missing, keys)));
    // Waits for both outcomes, so that the next round starts with neither id still queued.
    ASSERT_TRUE(wait_until([&] { return sink.count(scid) == admitted_before + 1 && v.is_blacklisted(missing); },
                           30s));
    EXPECT_TRUE(log.contains("could not get the transaction at " + scid.to_string()));
    EXPECT_FALSE(v.is_queued(scid));
    EXPECT_EQ(sink.capacity_of(scid), f.value_sat);
  }
  ASSERT_TRUE(n.interface());
  EXPECT_FALSE(n.interface()->got_disconnected());
}

TEST_F(ChannelVerifierTest, AServerThatNeverAnswersBlacklistsNothingAndBoundsTheRequestsInFlight) {
  start_server();
  Network& n = start_network();
  const FundingKeys keys = test_keys(70);
  const Funding f = fund(keys, "0.019");
  const std::string block = mine(1).at(0);
  ASSERT_TRUE(wait_local_height(n, node_height()));
  const ShortChannelID scid = scid_of(f, block);
  std::vector<ShortChannelID> missing;
  // Fourteen positions, 300 to 313, which with the real channel make 15 queued ids. That has to be
  // at least the in-flight limit, or the wait for the limit below could not succeed.
  for (std::int64_t pos = 300; pos < 314; ++pos)
    missing.push_back(ShortChannelID::from_components(scid.block_height(), pos, 0));

  // Only position requests go unanswered.
  server->control("misbehave", json{{"mode", "no_reply"}, {"method", "blockchain.transaction.id_from_pos"}});
  LNChannelVerifier& v = start_verifier(n);
  ASSERT_TRUE(v.add_new_channel_info(scid, announcement(scid, keys)));
  for (const ShortChannelID& id : missing) ASSERT_TRUE(v.add_new_channel_info(id, announcement(id, keys)));
  ASSERT_TRUE(wait_until([&] { return v.num_in_flight() == LNChannelVerifier::kMaxVerificationsInFlight; }, 10s));
  // Passes go by: no more requests, nothing decided.
  EXPECT_FALSE(wait_until([&] { return v.num_in_flight() > LNChannelVerifier::kMaxVerificationsInFlight; }, 1s));
  // Ids in flight still count as queued, so all 15 are expected here although some have been sent.
  EXPECT_EQ(v.num_queued(), missing.size() + 1);
  for (const ShortChannelID& id : missing) EXPECT_FALSE(v.is_blacklisted(id));
  EXPECT_TRUE(sink.admitted().empty());

  // The connection is lost; on the next one the server answers, and every
  // id is decided there.
  server->control("clear");
  // The silence is lifted before the connection is cut; in the other order the new connection
  // could run into it too.
  server->control("disconnect");
  ASSERT_TRUE(wait_until([&] { return sink.count(scid) == 1; }, 60s));
  // The queue can only empty if the lost connection frees the places of its unanswered requests;
  // otherwise they would hold the limit and the remaining ids would never be sent.
  ASSERT_TRUE(wait_until([&] { return v.num_queued() == 0; }, 30s));
  for (const ShortChannelID& id : missing) EXPECT_TRUE(v.is_blacklisted(id));
  EXPECT_EQ(sink.capacity_of(scid), f.value_sat);
}

}  // namespace
}  // namespace vantorel::ln
