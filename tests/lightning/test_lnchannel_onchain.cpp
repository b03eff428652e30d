// Channel closes on chain, end to end: a pair of live channels over a real
// 2-of-2 funding output that a wallet on litecoind -regtest (through the
// test wallet server) paid, with HTLCs both ways, closed by one of the
// commitments and swept by the wallet watcher or by the watchtower alone.
// For every close each output of ours comes back: each sweep is broadcast
// as soon as its locks allow, litecoind mines it, and the wallet's balance
// is the exact sum of our outputs less the fees of the transactions mined.
//
// The to_self_delay of both sides is a few blocks, and the channels' HTLCs
// expire a few blocks after they are made, so that a case mines some ten
// blocks, then 100 more to see the channel let go (REDEEMED).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "lightning/lnchannel.h"
#include "lightning/lnsweep.h"
#include "lightning/lnutil_tx.h"
#include "lightning/lnwatcher.h"
#include "network/network.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using namespace watch_test;
namespace fx = vantorel::ln::testing;
using test_support::LogCapture;

constexpr std::int64_t kDelay = 4;               // both sides' to_self_delay
constexpr std::int64_t kFundingSat = 5'000'000;  // "0.05"
constexpr std::int64_t kAliceMsat = 3'000'000'000;
constexpr std::int64_t kBobMsat = kFundingSat * 1000 - kAliceMsat;
constexpr std::int64_t kOfferedMsat = 200'000'000;   // A: alice -> bob, bob knows the preimage
constexpr std::int64_t kReceivedMsat = 300'000'000;  // B: bob -> alice, alice knows the preimage
constexpr std::int64_t kLaterMsat = 50'000'000;      // C: alice -> bob, revokes the state with A and B
constexpr int kOfferedExpiryBlocks = 8;              // A expires this far above the height of the pair

Transaction raw(const PartialTransaction& tx) { return Transaction(tx.serialize_to_network()); }

std::string txid_of(const Transaction& tx) { return tx.txid().value(); }

std::string outpoint_of(const Transaction& tx, std::size_t index) {
  return fmt::format("{}:{}", txid_of(tx), index);
}

std::string prevout_txid(const std::string& outpoint) { return outpoint.substr(0, outpoint.find(':')); }

std::int64_t total_out(const Transaction& tx) {
  std::int64_t sum = 0;
  for (const TxOutput& o : tx.outputs()) sum += o.value.sats();
  return sum;
}

// One transaction the test expects litecoind to mine: what it spends and
// the locks that must pass first.
struct Sweep {
  std::string name;
  Transaction tx;
  std::string prevout;
  std::int64_t csv = 0;
  std::int64_t cltv = 0;
  std::string txid() const { return txid_of(tx); }
};

std::vector<Sweep> sweeps_of(const SweepPlan& plan) {
  std::vector<Sweep> out;
  for (const auto& [prevout, info] : plan) {
    const std::optional<PartialTransaction> built = info.gen_tx();
    if (!built) throw std::logic_error(info.name + " was not built");
    out.push_back({info.name, raw(*built), prevout, info.csv_delay, info.cltv_expiry});
  }
  return out;
}

std::map<std::string, int> names_of(const SweepPlan& plan) {
  std::map<std::string, int> names;
  for (const auto& [prevout, info] : plan) ++names[info.name.rfind("their_ctx_htlc_", 0) == 0 ? "their_ctx_htlc_" : info.name];
  return names;
}

const Sweep& spending(const std::vector<Sweep>& sweeps, const std::string& prevout) {
  for (const Sweep& s : sweeps)
    if (s.prevout == prevout) return s;
  throw std::logic_error("no sweep spends " + prevout);
}

// The output of `tx` with exactly `value_sat`.
std::size_t output_with_value(const Transaction& tx, std::int64_t value_sat) {
  const auto outputs = tx.outputs();
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].value.sats() != value_sat) continue;
    if (found) throw std::logic_error(fmt::format("two outputs of {} sat", value_sat));
    found = i;
  }
  if (!found) throw std::logic_error(fmt::format("no output of {} sat", value_sat));
  return *found;
}

// ---------------------------------------------------------------------------
// One node, one wallet server and one network for the whole suite.

class ChannelOnChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new test_support::NetScope(set_regtest);
    harness_ = new RegtestWatchHarness();
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    if (!harness_->ready()) GTEST_SKIP() << harness_->skip_reason();
  }
  static RegtestWatchHarness& h() { return *harness_; }

  // Mines block by block until litecoind has mined every one of `sweeps`:
  // each must reach its mempool (sent by the watcher or the tower) as soon
  // as its parent is mined and its locks have passed.
  static void mine_sweeps(const std::vector<Sweep>& sweeps, int max_blocks = 30) {
    std::set<std::string> left;
    for (const Sweep& s : sweeps) left.insert(s.txid());
    for (int block = 0; block <= max_blocks && !left.empty(); ++block) {
      const int tip = h().node_height();
      for (const Sweep& s : sweeps) {
        if (!left.count(s.txid())) continue;
        const int parent_conf = h().node_confirmations(prevout_txid(s.prevout));
        if (parent_conf < 1) continue;
        const int parent_height = tip - parent_conf + 1;
        if (s.csv > 0 && tip < parent_height + s.csv - 1) continue;
        if (tip < s.cltv) continue;
        ASSERT_TRUE(h().wait([&] { return h().node_confirmations(s.txid()) >= 0; }, 30s))
            << s.name << " (" << s.txid() << ", spending " << s.prevout << ") was not sent at height " << tip
            << "\n" << h().server().log_tail();
      }
      h().mine(1);
      for (const Sweep& s : sweeps)
        if (h().node_confirmations(s.txid()) >= 1) left.erase(s.txid());
    }
    for (const Sweep& s : sweeps) EXPECT_FALSE(left.count(s.txid())) << s.name << " was never mined";
  }

  // Every one of them mined by litecoind; their fees (as mined) in sum.
  static std::int64_t mined_fees(const std::vector<Sweep>& sweeps) {
    std::int64_t fees = 0;
    for (const Sweep& s : sweeps) {
      EXPECT_GE(h().node_confirmations(s.txid()), 1) << s.name;
      fees += h().node_fee(s.txid());
    }
    return fees;
  }

 private:
  static inline test_support::NetScope* net_ = nullptr;
  static inline RegtestWatchHarness* harness_ = nullptr;
};

// A channel between alice (ours, with a real wallet) and bob over a real
// funding output, with A offered by alice and B offered by bob in both
// latest commitments (ctn 2).  bob_old is bob's channel as it stood then;
// with `revoke`, one more HTLC (C) is committed both ways, so that bob's
// commitment 2 is revoked and alice holds its secret.
struct LiveChannel {
  LiveChannel(RegtestWatchHarness& h, std::uint8_t seed, bool static_remotekey = true, bool revoke = false,
              bool alice_knows_preimage = true)
      : h(h), wallet(h.make_online_wallet()), wallet_address(wallet->get_receiving_address()),
        bob_key(TestKey::from_seed(static_cast<std::uint8_t>(100 + seed))) {
    alice_worker = std::make_unique<FakeChannelWorker>(h.config(), wallet, fmt::format("alice{}", seed));
    bob_worker = std::make_unique<FakeChannelWorker>(h.config(), nullptr, fmt::format("bob{}", seed));

    fx::ChannelPairOptions o;
    o.seed = seed;
    o.funding_sat = kFundingSat;
    o.alice_msat = kAliceMsat;
    o.to_self_delay = kDelay;
    o.static_remotekey = static_remotekey;
    if (static_remotekey) o.alice_static_remotekey = bfh(wallet->get_public_keys(wallet_address).at(0));
    o.alice_sweep_address = wallet_address;
    o.bob_sweep_address = bob_key.address;
    // The funding address comes from the keys alone: pay it, then make the
    // pair over that output.
    funding_address = fx::make_channel_pair(o).alice->get_funding_address();
    funding = h.fund(funding_address, "0.05");
    EXPECT_EQ(funding.value_sat, kFundingSat);
    o.funding_txid = funding.txid;
    o.funding_output_index = static_cast<std::uint32_t>(std::stoul(funding.outpoint.substr(funding.txid.size() + 1)));
    h.mine(1);

    fx::ChannelPair pair = fx::make_channel_pair(o);
    alice = std::shared_ptr<Channel>(std::move(pair.alice));
    bob = std::move(pair.bob);
    EXPECT_EQ(alice->funding_outpoint().to_str(), funding.outpoint);
    EXPECT_EQ(alice->get_funding_address(), funding_address);

    start_height = h.node_height();
    offered_n = 1000u * seed + 1;
    received_n = 1000u * seed + 2;
    offered_expiry = start_height + kOfferedExpiryBlocks;
    fx::send_htlc(*alice, *bob, fx::make_htlc(kOfferedMsat, offered_n, offered_expiry));
    fx::commit_both_ways(*alice, *bob);
    // Already expired: bob may time it out on his own commitment at once.
    fx::send_htlc(*bob, *alice, fx::make_htlc(kReceivedMsat, received_n, start_height));
    fx::commit_both_ways(*bob, *alice);
    EXPECT_EQ(alice->get_latest_ctn(LOCAL), 2);
    EXPECT_EQ(alice->get_latest_ctn(REMOTE), 2);

    if (alice_knows_preimage) alice_worker->add_preimage(fx::preimage_of(received_n));
    bob_worker->add_preimage(fx::preimage_of(offered_n));
    bob_old = std::make_unique<Channel>(StoredDict::create(bob->storage()->to_json()), bob_key.address,
                                        std::string("bob_old"), bob_worker.get());
    bob_old->set_peer_state(bob->peer_state());
    if (revoke) {
      fx::send_htlc(*alice, *bob, fx::make_htlc(kLaterMsat, 1000u * seed + 3, start_height + 50));
      fx::commit_both_ways(*alice, *bob);
      EXPECT_EQ(alice->get_oldest_unrevoked_ctn(REMOTE), 3);
    }
    alice->set_lnworker(alice_worker.get());
    bob->set_lnworker(bob_worker.get());
    alice_worker->add_channel(alice);
  }

  // A wallet watcher over alice's worker that has seen the funding output
  // open, or spent already.
  std::shared_ptr<LNWalletWatcher> watch(bool open = true) {
    auto watcher = h.start_wallet_watcher(*alice_worker);
    watcher->add_channel(funding.outpoint, funding_address);
    EXPECT_TRUE(h.wait([&] {
      const std::string status = watcher->get_channel_status(funding.outpoint);
      return open ? status == "open" : status.rfind("closed (", 0) == 0;
    })) << watcher->get_channel_status(funding.outpoint);
    // The status comes before the channel's own update: wait for that too,
    // so that the short channel id (in the sweeps' labels) is the mined one.
    if (open) {
      EXPECT_TRUE(h.wait([&] { return alice->get_funding_height().has_value(); }));
    }
    return watcher;
  }

  // Bob's commitment 2 (signed, from bob_old) and his HTLC transactions
  // for it: the success of A (he has its preimage) and the timeout of B.
  Transaction bob_old_ctx() const { return raw(bob_old->force_close_tx()); }
  std::vector<Sweep> bob_htlc_txs(const Transaction& ctx) const {
    const std::optional<SweepPlan> plan = bob_old->create_sweeptxs_for_our_ctx(ctx);
    EXPECT_TRUE(plan);
    std::vector<Sweep> out;
    if (!plan) return out;
    for (const Sweep& s : sweeps_of(*plan))
      if (s.name == "first-stage-htlc") out.push_back(s);
    EXPECT_EQ(out.size(), 2u);
    return out;
  }

  bool wallet_has(std::int64_t sat) const {
    return h.wait([&] { return wallet->get_balance().confirmed == sat; }, 30s);
  }
  std::string label(const std::string& name) const { return name + " " + alice->get_id_for_log(); }

  RegtestWatchHarness& h;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::string wallet_address;
  TestKey bob_key;
  std::unique_ptr<FakeChannelWorker> alice_worker;
  std::unique_ptr<FakeChannelWorker> bob_worker;
  std::string funding_address;
  Funding funding;
  std::shared_ptr<Channel> alice;
  std::unique_ptr<Channel> bob;
  std::unique_ptr<Channel> bob_old;
  int start_height = 0;
  std::uint64_t offered_n = 0, received_n = 0;
  std::int64_t offered_expiry = 0;
};

// Mines until each transaction of a REDEEMED channel is deep, and checks
// that the watcher lets it go.
void expect_redeemed(RegtestWatchHarness& h, const LiveChannel& c, const LNWalletWatcher& watcher) {
  EXPECT_EQ(c.alice->get_state(), ChannelState::CLOSED);
  h.mine(DEEPLY_MINED_CONFIRMATIONS);
  EXPECT_TRUE(h.wait([&] { return c.alice->get_state() == ChannelState::REDEEMED; }))
      << channel_state_name(c.alice->get_state());
  EXPECT_TRUE(h.wait([&] { return !watcher.is_watching(c.funding_address); }));
  EXPECT_EQ(watcher.get_channel_status(c.funding.outpoint), "closed (deep)");
}

// ---------------------------------------------------------------------------
// Our own commitment

TEST_F(ChannelOnChainTest, OurCommitmentGivesBackToLocalAndBothHtlcsThroughTheirSecondStage) {
  LiveChannel c(h(), 41);
  const auto watcher = c.watch();
  c.alice->set_state(ChannelState::FORCE_CLOSING);
  const Transaction ctx = raw(c.alice->force_close_tx());
  const std::optional<SweepPlan> plan = c.alice->create_sweeptxs_for_our_ctx(ctx);
  ASSERT_TRUE(plan);
  EXPECT_EQ(names_of(*plan),
            (std::map<std::string, int>{{"first-stage-htlc", 2}, {"our_ctx_to_local", 1}, {"second-stage-htlc", 2}}));
  const std::vector<Sweep> sweeps = sweeps_of(*plan);
  const Sweep& timeout = spending(sweeps, outpoint_of(ctx, output_with_value(ctx, kOfferedMsat / 1000)));
  const Sweep& success = spending(sweeps, outpoint_of(ctx, output_with_value(ctx, kReceivedMsat / 1000)));
  EXPECT_EQ(timeout.cltv, c.offered_expiry);
  EXPECT_EQ(success.cltv, 0);
  const Sweep& to_local = *std::find_if(sweeps.begin(), sweeps.end(),
                                        [](const Sweep& s) { return s.name == "our_ctx_to_local"; });
  EXPECT_EQ(to_local.csv, kDelay);
  for (const Sweep* first : {&timeout, &success})
    EXPECT_EQ(spending(sweeps, outpoint_of(first->tx, 0)).csv, kDelay);

  // Bob's to_remote carries his balance less the HTLC he offered; the rest
  // is ours.
  const std::size_t theirs = output_with_value(ctx, (kBobMsat - kReceivedMsat) / 1000);
  const std::int64_t ours = total_out(ctx) - ctx.outputs()[theirs].value.sats();

  h().send(ctx);
  // The success needs no lock: it follows its parent into the mempool.
  ASSERT_TRUE(h().wait([&] { return h().in_node_mempool(success.txid()); }));
  h().mine(1);
  ASSERT_TRUE(h().wait([&] { return c.alice->get_state() == ChannelState::CLOSED; }));
  // to_local waits in the wallet for the delay.
  ASSERT_TRUE(h().wait([&] { return c.wallet->get_tx_height(to_local.txid()).height == TX_HEIGHT_FUTURE; }));
  EXPECT_EQ(c.wallet->get_label_for_txid(to_local.txid()), c.label("our_ctx_to_local"));
  EXPECT_FALSE(h().in_node_mempool(to_local.txid()));
  EXPECT_FALSE(h().in_node_mempool(timeout.txid()));

  mine_sweeps(sweeps);
  EXPECT_TRUE(c.wallet_has(ours - mined_fees(sweeps))) << c.wallet->get_balance().confirmed;
  const auto labels = c.alice_worker->labels();
  for (const Sweep& s : sweeps) EXPECT_EQ(labels.count(s.txid()) ? labels.at(s.txid()) : "", c.label(s.name));
  // Each output of ours that pays the wallet had to wait: a future
  // transaction first.
  std::set<std::string> future;
  for (const auto& f : c.alice_worker->future_txs()) future.insert(txid_of(f.tx));
  for (const Sweep& s : sweeps) {
    if (s.csv > 0) {
      EXPECT_TRUE(future.count(s.txid())) << s.name;
    }
  }
  expect_redeemed(h(), c, *watcher);
}

// ---------------------------------------------------------------------------
// The peer's current commitment

TEST_F(ChannelOnChainTest, TheirCurrentCommitmentGivesBackOurHtlcsAfterExpiryOrByPreimageAndOurToRemote) {
  struct Case {
    const char* what;
    std::uint8_t seed;
    bool static_remotekey;
    std::map<std::string, int> names;
  };
  const std::vector<Case> cases = {
      {"static remote key: to_remote pays the wallet", 42, true, {{"their_ctx_htlc_", 2}}},
      {"no static remote key: to_remote is swept", 43, false, {{"their_ctx_htlc_", 2}, {"their_ctx_to_remote", 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LiveChannel c(h(), k.seed, k.static_remotekey);
    const auto watcher = c.watch();
    const Transaction ctx = raw(c.bob->force_close_tx());
    const std::optional<SweepPlan> plan = c.alice->create_sweeptxs_for_their_ctx(ctx);
    ASSERT_TRUE(plan);
    EXPECT_EQ(names_of(*plan), k.names);
    const std::vector<Sweep> sweeps = sweeps_of(*plan);
    const std::size_t offered_idx = output_with_value(ctx, kOfferedMsat / 1000);
    const std::size_t received_idx = output_with_value(ctx, kReceivedMsat / 1000);
    const Sweep& offered = spending(sweeps, outpoint_of(ctx, offered_idx));
    const Sweep& received = spending(sweeps, outpoint_of(ctx, received_idx));
    EXPECT_EQ(offered.name, fmt::format("their_ctx_htlc_{}", offered_idx));
    EXPECT_EQ(offered.cltv, c.offered_expiry);
    EXPECT_EQ(received.name, fmt::format("their_ctx_htlc_{}", received_idx));
    EXPECT_EQ(received.cltv, 0);
    // Bob's to_local carries his balance less the HTLC he offered.
    const std::size_t theirs = output_with_value(ctx, (kBobMsat - kReceivedMsat) / 1000);
    const std::int64_t ours = total_out(ctx) - ctx.outputs()[theirs].value.sats();

    h().send(ctx);
    ASSERT_TRUE(h().wait([&] { return h().in_node_mempool(received.txid()); }));
    h().mine(1);
    ASSERT_TRUE(h().wait([&] { return c.alice->get_state() == ChannelState::CLOSED; }));
    // The one we offered waits for its expiry.
    EXPECT_FALSE(h().in_node_mempool(offered.txid()));
    mine_sweeps(sweeps);
    EXPECT_GT(h().node_height(), c.offered_expiry - 1);
    EXPECT_TRUE(c.wallet_has(ours - mined_fees(sweeps))) << c.wallet->get_balance().confirmed;
    expect_redeemed(h(), c, *watcher);
  }
}

TEST_F(ChannelOnChainTest, APreimageLearntAfterTheirCloseStillClaimsTheHtlc) {
  LiveChannel c(h(), 47, /*static_remotekey=*/true, /*revoke=*/false, /*alice_knows_preimage=*/false);
  const auto watcher = c.watch();
  const Transaction ctx = raw(c.bob->force_close_tx());
  const std::string received_out = outpoint_of(ctx, output_with_value(ctx, kReceivedMsat / 1000));
  const std::optional<SweepPlan> without = c.alice->create_sweeptxs_for_their_ctx(ctx);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->size(), 1u);
  EXPECT_FALSE(without->count(received_out));

  h().send(ctx);
  h().mine(1);
  ASSERT_TRUE(h().wait([&] { return c.alice->get_state() == ChannelState::CLOSED; }));
  ASSERT_TRUE(h().wait_synced(*watcher));
  // The preimage becomes known (as when the payment is settled elsewhere).
  c.alice_worker->add_preimage(fx::preimage_of(c.received_n));
  const std::optional<SweepPlan> with = c.alice->create_sweeptxs_for_their_ctx(ctx);
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->count(received_out));
  const std::vector<Sweep> sweeps = sweeps_of(*with);
  h().mine(1);
  ASSERT_TRUE(h().wait([&] { return h().node_confirmations(spending(sweeps, received_out).txid()) >= 0; }))
      << "the HTLC whose preimage came later was not claimed";
  mine_sweeps(sweeps);
  const std::size_t theirs = output_with_value(ctx, (kBobMsat - kReceivedMsat) / 1000);
  EXPECT_TRUE(c.wallet_has(total_out(ctx) - ctx.outputs()[theirs].value.sats() - mined_fees(sweeps)))
      << c.wallet->get_balance().confirmed;
  expect_redeemed(h(), c, *watcher);
}

// ---------------------------------------------------------------------------
// The peer's revoked commitment

TEST_F(ChannelOnChainTest, TheirRevokedCommitmentGivesBackEverythingByRevocation) {
  LiveChannel c(h(), 44, /*static_remotekey=*/true, /*revoke=*/true);
  const auto watcher = c.watch();
  const Transaction ctx = c.bob_old_ctx();
  EXPECT_EQ(ctx.txid(), c.alice->get_commitment(REMOTE, 2).txid());
  const std::optional<SweepPlan> plan = c.alice->create_sweeptxs_for_their_ctx(ctx);
  ASSERT_TRUE(plan);
  EXPECT_EQ(names_of(*plan), (std::map<std::string, int>{{"their_ctx_htlc_", 2}, {"to_local_for_revoked_ctx", 1}}));
  const std::vector<Sweep> sweeps = sweeps_of(*plan);
  for (const Sweep& s : sweeps) {
    EXPECT_EQ(s.csv, 0) << s.name;
    EXPECT_EQ(s.cltv, 0) << s.name;
  }

  h().send(ctx);
  mine_sweeps(sweeps);
  ASSERT_TRUE(h().wait([&] { return c.alice->get_state() == ChannelState::CLOSED; }));
  // Every output of the commitment was ours: to_remote paid the wallet.
  EXPECT_TRUE(c.wallet_has(total_out(ctx) - mined_fees(sweeps))) << c.wallet->get_balance().confirmed;
  expect_redeemed(h(), c, *watcher);
}

TEST_F(ChannelOnChainTest, TheirHtlcTransactionsOnARevokedCommitmentAreRedeemedByRevocation) {
  LiveChannel c(h(), 45, /*static_remotekey=*/true, /*revoke=*/true);
  // Bob publishes his old commitment and both HTLC transactions before our
  // watcher starts.
  const Transaction ctx = c.bob_old_ctx();
  const std::vector<Sweep> htlc_txs = c.bob_htlc_txs(ctx);
  ASSERT_EQ(htlc_txs.size(), 2u);
  h().send(ctx);
  h().mine(1);
  for (const Sweep& s : htlc_txs) h().send(s.tx);
  h().mine(1);
  for (const Sweep& s : htlc_txs) ASSERT_EQ(h().node_confirmations(s.txid()), 1) << s.name;

  std::vector<Sweep> sweeps;
  for (const Sweep& s : htlc_txs) {
    const std::optional<SweepInfo> entry = c.alice->maybe_sweep_revoked_htlc(ctx, s.tx);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "redeem_htlc2");
    sweeps.push_back(sweeps_of({{outpoint_of(s.tx, 0), *entry}}).front());
  }
  const std::optional<SweepPlan> plan = c.alice->create_sweeptxs_for_their_ctx(ctx);
  ASSERT_TRUE(plan);
  for (const Sweep& s : sweeps_of(*plan))
    if (s.name == "to_local_for_revoked_ctx") sweeps.push_back(s);
  ASSERT_EQ(sweeps.size(), 3u);

  const auto watcher = c.watch(/*open=*/false);
  ASSERT_TRUE(h().wait([&] { return c.alice->get_state() == ChannelState::CLOSED; }));
  mine_sweeps(sweeps);
  std::vector<Sweep> mined = sweeps;
  mined.insert(mined.end(), htlc_txs.begin(), htlc_txs.end());
  EXPECT_TRUE(c.wallet_has(total_out(ctx) - mined_fees(mined))) << c.wallet->get_balance().confirmed;
  for (const Sweep& s : sweeps) EXPECT_TRUE(c.alice_worker->labels().count(s.txid())) << s.name;
  expect_redeemed(h(), c, *watcher);
}

// ---------------------------------------------------------------------------
// The watchtower alone

TEST_F(ChannelOnChainTest, TheWatchtowerAlonePunishesARevokedCommitmentOnce) {
  LiveChannel c(h(), 46, /*static_remotekey=*/true, /*revoke=*/true);
  test_support::TempDir dir;
  const auto tower = std::make_shared<WatchTower>(h().config(), watcher_network(h().network()),
                                                  (dir.path() / "watchtower_db").string());
  tower->start_network();
  struct Stop {
    std::shared_ptr<WatchTower> tower;
    ~Stop() { tower->stop(); }
  } stop_tower{tower};
  // The wallet's sync: every revoked commitment the tower lacks.
  const std::int64_t known = tower->get_ctn(c.funding.outpoint, c.funding_address);
  EXPECT_EQ(known, 0);
  std::vector<Transaction> stored;
  for (std::int64_t n = known + 1; n < c.alice->get_oldest_unrevoked_ctn(REMOTE); ++n) {
    for (const PartialTransaction& tx : c.alice->create_sweeptxs(n)) {
      const Transaction t = raw(tx);
      tower->sweepstore().add_sweep_tx(c.funding.outpoint, n, t.inputs()[0].prevout.to_str(), t.serialize()).get();
      if (n == 2) stored.push_back(t);
    }
  }
  EXPECT_EQ(tower->get_ctn(c.funding.outpoint, c.funding_address), 2);
  // Commitment 2: its to_local and the outputs of bob's two HTLC
  // transactions.
  ASSERT_EQ(stored.size(), 3u);
  // Registered by get_ctn: watched at once, without a restart.
  ASSERT_TRUE(h().wait([&] { return tower->get_channel_status(c.funding.outpoint) == "open"; }));
  // Our wallet watcher has seen the channel open, and is stopped.
  c.watch()->stop();

  const Transaction ctx = c.bob_old_ctx();
  const std::vector<Sweep> htlc_txs = c.bob_htlc_txs(ctx);
  std::vector<Sweep> sweeps;
  for (const Transaction& t : stored) sweeps.push_back({"justice", t, t.inputs()[0].prevout.to_str()});
  // The tower's transactions spend bob's real HTLC transactions.
  for (const Sweep& s : htlc_txs) {
    EXPECT_EQ(std::count_if(sweeps.begin(), sweeps.end(),
                            [&](const Sweep& j) { return j.prevout == outpoint_of(s.tx, 0); }),
              1)
        << "no stored transaction spends " << outpoint_of(s.tx, 0);
  }

  LogCapture log(/*debug=*/true);
  const auto sent = [&](const Sweep& s) {
    // Counted as decided: one under way when the tower learns of the
    // transaction was decided before.
    const std::string line = "broadcasting: txid=" + s.txid();
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(line) != std::string::npos; });
  };
  // Each justice transaction goes out once its prevout is seen, and not
  // again once the tower knows it waits in the mempool.  (Before that, an
  // event of the other HTLC transaction may send it once more: on a busy
  // machine the server's news of the first broadcast can come later.)
  std::map<std::string, long> sent_when_seen;
  const auto sent_once = [&](const std::vector<const Sweep*>& justice) {
    for (const Sweep* s : justice) {
      SCOPED_TRACE(s->prevout);
      ASSERT_TRUE(h().wait([&] { return h().in_node_mempool(s->txid()); })) << h().server().log_tail();
      ASSERT_TRUE(h().wait([&] { return tower->get_tx_height(s->txid()).height != TX_HEIGHT_LOCAL; }));
      sent_when_seen[s->txid()] = sent(*s);
      EXPECT_GE(sent_when_seen[s->txid()], 1) << s->prevout;
    }
    for (int i = 0; i < 3; ++i) run_sync(h().loop(), tower->on_event("network_updated", {}));
    for (const Sweep* s : justice) {
      run_sync(h().loop(), tower->broadcast_or_log(c.funding.outpoint, s->tx));
      EXPECT_EQ(sent(*s), sent_when_seen[s->txid()]) << s->prevout;
    }
  };
  h().send(ctx);
  const auto to_local = std::find_if(sweeps.begin(), sweeps.end(),
                                     [&](const Sweep& j) { return prevout_txid(j.prevout) == txid_of(ctx); });
  ASSERT_NE(to_local, sweeps.end());
  sent_once({&*to_local});
  h().mine(1);
  for (const Sweep& s : htlc_txs) h().send(s.tx);
  sent_once({&spending(sweeps, outpoint_of(htlc_txs[0].tx, 0)), &spending(sweeps, outpoint_of(htlc_txs[1].tx, 0))});
  mine_sweeps(sweeps);
  for (const Sweep& s : sweeps) EXPECT_EQ(sent(s), sent_when_seen[s.txid()]) << s.prevout;

  std::vector<Sweep> mined = sweeps;
  mined.insert(mined.end(), htlc_txs.begin(), htlc_txs.end());
  EXPECT_TRUE(c.wallet_has(total_out(ctx) - mined_fees(mined))) << c.wallet->get_balance().confirmed;
  // Deep: the tower lets the channel go and forgets what it stored.
  h().mine(DEEPLY_MINED_CONFIRMATIONS);
  EXPECT_TRUE(h().wait([&] { return !tower->is_watching(c.funding_address); }));
  EXPECT_TRUE(h().wait([&] { return tower->list_channels().empty(); }));
  EXPECT_EQ(tower->get_num_tx(c.funding.outpoint), 0);
}

}  // namespace
}  // namespace vantorel::ln
