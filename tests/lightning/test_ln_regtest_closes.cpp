// Closes and lost state between nodes of this program.  On litecoind
// -regtest, two nodes over real wallets (each its own wallet file, key and
// port, on the network's loop): a node restarted from an older wallet file
// goes BAD and gets its coins back through the peer's force close; a node
// that broadcasts a revoked commitment loses the whole channel to the
// other's watcher; a cooperative close is mined into both wallets; the
// funder keeps the commitment fee rate in line with the chain's.  Between
// in-memory nodes: the fee upkeep's bounds, and a forward whose message was
// lost with the connection, replayed on reconnection and committed once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnpeer.h"
#include "lightning/lnrouter.h"
#include "lightning/lnutil.h"
#include "lightning/lnworker.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/lightning/ln_fixture_net.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/ln_fixture_worker.h"
#include "tests/support/ln_node_harness.h"
#include "tests/support/ln_test_wallet.h"
#include "tests/support/test_util.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::FixtureWorker;
using test_support::LnNodeHarness;
using test_support::LnNodeOptions;
using test_support::LnTestNode;
using test_support::LogCapture;
using test_support::TestLNWallet;
using testing::edge_to;
using testing::HtlcNet;
using testing::Link;

// Every secret a channel side could leak in hex: its seeds, its private
// keys and its per-commitment secrets up to `max_ctn`.
std::vector<std::string> secrets_of(const Channel& chan, std::int64_t max_ctn) {
  const LocalConfig& c = chan.local_config();
  std::vector<std::string> out = {bh2u(c.channel_seed()), bh2u(c.per_commitment_secret_seed())};
  for (const ChannelKeypair& k : {c.multisig_key(), c.htlc_basepoint(), c.delayed_basepoint(),
                                  c.revocation_basepoint(), c.payment_basepoint()})
    if (const auto priv = keypair_privkey(k)) out.push_back(bh2u(*priv));
  for (std::int64_t ctn = 0; ctn <= max_ctn; ++ctn)
    if (const auto secret = chan.get_secret_and_point(LOCAL, ctn).first) out.push_back(bh2u(*secret));
  return out;
}

// ---------------------------------------------------------------------------
// Two wallet nodes on regtest

class RegtestCloses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chain.ready()) GTEST_SKIP() << chain.skip_reason();
    h = std::make_unique<LnNodeHarness>(get_event_loop());
    path_a = (files / "wallet_a").string();
    path_b = (files / "wallet_b").string();
    a = &add_wallet_node(path_a);
    b = &add_wallet_node(path_b);
    chain.fund(wa().wallet().get_receiving_address(), "0.05");
    chain.fund(wb().wallet().get_receiving_address(), "0.05");
    chain.mine(1);
    // The server tells of the new block and of the addresses' histories
    // separately: wait for the coins themselves.
    for (LnTestNode* n : {a, b})
      ASSERT_TRUE(chain.wait([&] { return confirmed_balance(wallet_of(*n)) == 5'000'000; }));
  }

  LnTestNode& add_wallet_node(const std::string& path) {
    return h->add_node(LnNodeOptions().listening().with_worker(TestLNWallet::factory(path, chain.network())));
  }
  static TestLNWallet& wallet_of(LnTestNode& n) { return dynamic_cast<TestLNWallet&>(*n.worker); }
  TestLNWallet& wa() { return wallet_of(*a); }
  TestLNWallet& wb() { return wallet_of(*b); }

  std::shared_ptr<Channel> chan_of(LnTestNode& n) { return wallet_of(n).get_channel_by_id(chan_id); }
  template <typename F>
  auto on_loop(F fn) {
    return h->on_loop(std::move(fn));
  }

  // A funds a channel to B, mined to OPEN on both sides.
  void open_channel(std::int64_t funding_sat) {
    auto [chan, tx] = wa().open_channel(b->connect_string(), funding_sat, 0);
    chan_id = chan->channel_id();
    const std::string txid = tx.txid().value();
    ASSERT_TRUE(chain.wait([&] { return chain.in_node_mempool(txid); }));
    ASSERT_TRUE(chain.wait([&] { return wb().get_channel_by_id(chan_id) != nullptr; }));
    chain.mine(3);
    ASSERT_TRUE(chain.wait([&] {
      return on_loop([&] { return chan_of(*a)->is_active() && chan_of(*b)->is_active(); });
    }));
  }

  // Nothing left unsigned or unrevoked on either side, and `htlcs` HTLCs
  // in each of the four commitments.
  bool quiet(std::size_t htlcs = 0) {
    return on_loop([&] {
      for (LnTestNode* n : {a, b}) {
        const auto c = chan_of(*n);
        if (!c) return false;
        for (HTLCOwner s : {LOCAL, REMOTE}) {
          if (c->get_oldest_unrevoked_ctn(s) != c->get_latest_ctn(s) || c->has_pending_changes(s) ||
              c->hm().get_htlcs_in_oldest_unrevoked_ctx(s).size() != htlcs)
            return false;
        }
      }
      return true;
    });
  }

  // `from` starts paying `to` over the channel; without the preimage `to`
  // holds the HTLC undecided.  The payment hash.
  Bytes start_pay(LnTestNode& from, LnTestNode& to, std::int64_t amount_sat, std::uint64_t n, bool with_preimage) {
    const Bytes preimage = testing::preimage_of(n);
    const Bytes hash = sha256(preimage);
    on_loop([&] {
      wallet_of(to).add_payment(hash, amount_sat, Direction::RECEIVED, PR_UNPAID);
      if (with_preimage) wallet_of(to).save_preimage(hash, preimage);
      wallet_of(from).add_payment(hash, amount_sat, Direction::SENT, PR_INFLIGHT);
      const auto peers = from.worker->peers();
      const auto it = peers.find(to.node_id());
      ASSERT_NE(it, peers.end());
      const auto chan = chan_of(from);
      it->second->pay({edge_to(to.node_id(), *chan->short_channel_id())}, *chan, amount_sat * 1000, hash, 600);
    });
    return hash;
  }
  void wait_paid(LnTestNode& from, const Bytes& hash) {
    ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return wallet_of(from).get_payment_status(hash) == PR_PAID; }); }))
        << "payment " << bh2u(hash) << " not settled";
  }
  // A payment settled in both commitments of both sides.
  void pay(LnTestNode& from, LnTestNode& to, std::int64_t amount_sat, std::uint64_t n) {
    const Bytes hash = start_pay(from, to, amount_sat, n, true);
    wait_paid(from, hash);
    ASSERT_TRUE(chain.wait([&] { return quiet(); }));
  }

  // Transactions of the node's mempool that spend an output of `txid`.
  std::vector<std::string> mempool_spenders_of(const std::string& txid) {
    std::vector<std::string> out;
    for (const auto& id : chain.node().rpc("getrawmempool")) {
      const json tx = chain.node_tx(id.get<std::string>());
      for (const auto& in : tx["vin"])
        if (in.contains("txid") && in["txid"] == txid) {
          out.push_back(id.get<std::string>());
          break;
        }
    }
    return out;
  }

  std::int64_t confirmed_balance(TestLNWallet& w) {
    return on_loop([&] { return w.wallet().get_balance().confirmed; });
  }

  watch_test::RegtestWatchHarness chain;
  test_support::TempDir files;  // outlives the nodes, which write their files when they stop
  std::unique_ptr<LnNodeHarness> h;
  std::string path_a, path_b;
  LnTestNode* a = nullptr;
  LnTestNode* b = nullptr;
  Bytes chan_id;
};

// B comes back from an older copy of its wallet file: A is ahead, so B goes
// BAD and broadcasts nothing; A, seeing B behind, force-closes, and B's
// balance comes back to its wallet through the static-remote-key output of
// A's commitment.  Nothing of either side's secrets reaches the log.
TEST_F(RegtestCloses, DataLossThePeerForceClosesAndOurCoinsComeBack) {
  open_channel(300'000);
  // What the nodes log, from the payments to the close.
  std::vector<std::string> lines;
  auto log = std::make_unique<LogCapture>(true);
  pay(*a, *b, 20'000, 1);
  const std::string old_copy = (files / "wallet_b.old").string();
  on_loop([&] {
    wb().save_db();
    test_support::copy_wallet_file(path_b, old_copy);
  });
  pay(*a, *b, 30'000, 2);
  pay(*a, *b, 10'000, 3);
  const std::int64_t b_balance_msat = on_loop([&] { return chan_of(*a)->balance(REMOTE); });
  ASSERT_EQ(b_balance_msat, 60'000'000);
  const std::int64_t b_onchain_before = confirmed_balance(wb());

  h->stop_node(*b);
  ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return chan_of(*a)->peer_state() == PeerState::DISCONNECTED; }); }));
  lines = log->lines();
  log.reset();
  test_support::copy_wallet_file(old_copy, path_b);
  b = &add_wallet_node(path_b);
  log = std::make_unique<LogCapture>(true);  // after the start, which sets up logging
  // B, the fundee, knows no address of A: it dials A itself.
  b->worker->add_peer(a->connect_string());

  ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return chan_of(*b)->peer_state() == PeerState::BAD; }); }))
      << peer_state_name(on_loop([&] { return chan_of(*b)->peer_state(); }));
  EXPECT_TRUE(log->contains("remote is ahead of us! They should force-close."));
  ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return chan_of(*a)->get_state() == ChannelState::FORCE_CLOSING; }); }));
  EXPECT_TRUE(log->contains("we are ahead of remote! trying to force-close."));
  const std::string a_ctx = on_loop([&] { return chan_of(*a)->force_close_tx().txid().value(); });
  const std::string b_old_ctx = on_loop([&] { return chan_of(*b)->force_close_tx().txid().value(); });
  const std::string funding_txid = on_loop([&] { return chan_of(*a)->funding_outpoint().txid(); });
  ASSERT_TRUE(chain.wait([&] { return chain.in_node_mempool(a_ctx); }));
  EXPECT_EQ(mempool_spenders_of(funding_txid), std::vector<std::string>{a_ctx}) << "only A's commitment spends the funding";

  chain.mine(1);
  ASSERT_TRUE(chain.wait_synced(wb().wallet()));
  // The to_remote output of A's commitment pays an address of B's wallet.
  std::int64_t to_b = 0;
  ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return wb().wallet().db()->get_transaction(a_ctx) != nullptr; }); }));
  on_loop([&] {
    for (const TxOutput& out : wb().wallet().db()->get_transaction(a_ctx)->outputs())
      if (const auto address = out.address(); address && wb().wallet().is_mine(*address)) to_b += out.value.sats();
  });
  EXPECT_EQ(to_b, b_balance_msat / 1000);
  ASSERT_TRUE(chain.wait([&] { return confirmed_balance(wb()) == b_onchain_before + to_b; }))
      << confirmed_balance(wb()) << " != " << b_onchain_before << " + " << to_b;
  ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return chan_of(*b)->get_state() >= ChannelState::CLOSED; }); }));
  EXPECT_EQ(chain.node_confirmations(b_old_ctx), -1) << "B broadcast its old commitment";

  // No secret of either side in what was logged.
  std::vector<std::string> secrets;
  on_loop([&] {
    const std::int64_t max_ctn = std::max(chan_of(*a)->get_latest_ctn(LOCAL), chan_of(*a)->get_latest_ctn(REMOTE)) + 2;
    for (LnTestNode* n : {a, b})
      for (const auto& s : secrets_of(*chan_of(*n), max_ctn)) secrets.push_back(s);
  });
  for (const std::string& line : log->lines()) lines.push_back(line);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("send_commitment") != std::string::npos; }))
      << "the payments' exchanges were logged";
  for (const std::string& secret : secrets)
    for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// A comes back from an older wallet file and broadcasts its revoked
// commitment, which holds an HTLC each way: B's watcher sweeps A's output
// and both HTLC outputs with the revocation key, and B's wallet ends with
// the whole channel less the fees.  B watches online, or was off when the
// revoked commitment was mined and comes back from its wallet file.
class RegtestBreach : public RegtestCloses, public ::testing::WithParamInterface<bool> {};

TEST_P(RegtestBreach, TheWatcherTakesTheWholeChannel) {
  const bool b_offline = GetParam();
  open_channel(300'000);
  pay(*a, *b, 80'000, 11);
  // Each side holds the other's HTLC (no preimage yet): both are in every
  // commitment when A's file is copied.
  const Bytes to_b = start_pay(*a, *b, 60'000, 12, false);
  const Bytes to_a = start_pay(*b, *a, 45'000, 13, false);
  ASSERT_TRUE(chain.wait([&] { return quiet(2); }));
  const std::string old_copy = (files / "wallet_a.old").string();
  on_loop([&] {
    wa().save_db();
    test_support::copy_wallet_file(path_a, old_copy);
    wb().save_preimage(to_b, testing::preimage_of(12));
    wa().save_preimage(to_a, testing::preimage_of(13));
  });
  wait_paid(*a, to_b);
  wait_paid(*b, to_a);
  ASSERT_TRUE(chain.wait([&] { return quiet(); }));
  pay(*a, *b, 60'000, 14);
  const std::int64_t capacity = on_loop([&] { return chan_of(*b)->constraints().capacity(); });
  const std::int64_t b_onchain_before = confirmed_balance(wb());

  h->stop_node(*a);
  ASSERT_TRUE(chain.wait([&] { return on_loop([&] { return chan_of(*b)->peer_state() == PeerState::DISCONNECTED; }); }));
  // A's node from the old file, off the network: its latest commitment is
  // one B has revoked.
  PartialTransaction revoked;
  {
    TestLNWallet old_a(TestLNWallet::open_wallet_file(old_copy, chain.config()), chain.network());
    const auto chan = old_a.get_channel_by_id(chan_id);
    ASSERT_TRUE(chan);
    EXPECT_EQ(chan->balance(LOCAL), 300'000'000 - 80'000'000);  // the HTLCs are not settled in it
    EXPECT_EQ(chan->hm().get_htlcs_in_latest_ctx(LOCAL).size(), 2u);
    revoked = chan->force_close_tx();
  }
  ASSERT_EQ(revoked.outputs().size(), 4u) << "to_local, to_remote and two HTLCs";
  std::vector<std::uint32_t> not_bs;
  on_loop([&] {
    for (std::uint32_t i = 0; i < revoked.outputs().size(); ++i) {
      const auto address = revoked.outputs()[i].address();
      if (!address || !wb().wallet().is_mine(*address)) not_bs.push_back(i);
    }
  });
  EXPECT_EQ(not_bs.size(), 3u);
  if (b_offline) h->stop_node(*b);
  const std::string revoked_txid = chain.send(Transaction(revoked.serialize_to_network()));
  if (b_offline) {
    chain.mine(1);
    b = &add_wallet_node(path_b);
  }
  // B's watcher answers with its penalties: nothing but B's own output is
  // left unspent.
  const auto unspent = [&](std::uint32_t i) {
    return !chain.node().rpc("gettxout", json::array({revoked_txid, i, true})).is_null();
  };
  EXPECT_TRUE(chain.wait([&] {
    for (const std::uint32_t i : not_bs)
      if (unspent(i)) return false;
    return true;
  })) << "an output of the revoked commitment is not swept";
  const std::vector<std::string> sweeps = mempool_spenders_of(revoked_txid);
  ASSERT_FALSE(sweeps.empty());
  chain.mine(1);
  for (const std::string& txid : sweeps) EXPECT_EQ(chain.node_confirmations(txid), 1) << txid;
  ASSERT_TRUE(chain.wait_synced(wb().wallet()));
  std::int64_t fees = chain.node_fee(revoked_txid);
  for (const std::string& txid : sweeps) fees += chain.node_fee(txid);
  EXPECT_TRUE(chain.wait([&] { return confirmed_balance(wb()) == b_onchain_before + capacity - fees; }))
      << confirmed_balance(wb()) << " != " << b_onchain_before << " + " << capacity << " - " << fees;
  EXPECT_TRUE(chain.wait([&] { return on_loop([&] { return chan_of(*b)->get_state() >= ChannelState::CLOSED; }); }));
}

INSTANTIATE_TEST_SUITE_P(WatcherOnlineOrBack, RegtestBreach, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BackFromItsFile" : "Online";
                         });

// The funder moves both commitments to the chain's fee rate when it fell
// below half or rose above twice theirs; the fundee's rate moves nothing.
// Then the funder A or the fundee B closes cooperatively: mined, both
// wallets get their outputs (the funder pays the fee), and the watcher takes
// the channel from CLOSING to CLOSED and, once deep, REDEEMED.
class RegtestCooperativeClose : public RegtestCloses, public ::testing::WithParamInterface<bool> {};

TEST_P(RegtestCooperativeClose, FeeUpkeepThenTheCloseMined) {
  const bool fundee_closes = GetParam();
  open_channel(300'000);
  const auto rates = [&] {
    return on_loop([&] {
      return std::vector<std::int64_t>{chan_of(*a)->get_latest_feerate(LOCAL), chan_of(*a)->get_latest_feerate(REMOTE),
                                       chan_of(*b)->get_latest_feerate(LOCAL), chan_of(*b)->get_latest_feerate(REMOTE)};
    });
  };
  ASSERT_EQ(rates(), std::vector<std::int64_t>(4, 45000));
  for (const std::int64_t rate : {20'000, 45'000}) {
    SCOPED_TRACE(rate);
    on_loop([&] {
      wa().set_feerate(rate);
      wb().set_feerate(30'000);  // a fundee's rate is not sent
    });
    chain.mine(1);
    EXPECT_TRUE(chain.wait([&] { return rates() == std::vector<std::int64_t>(4, rate) && quiet(); }))
        << rates()[0] << " " << rates()[1] << " " << rates()[2] << " " << rates()[3];
  }
  pay(*a, *b, 70'000, 21);
  const std::int64_t a_msat = on_loop([&] { return chan_of(*a)->balance(LOCAL); });
  const std::int64_t b_msat = on_loop([&] { return chan_of(*b)->balance(LOCAL); });
  EXPECT_EQ(b_msat, 70'000'000);
  const std::int64_t a_before = confirmed_balance(wa());
  const std::int64_t b_before = confirmed_balance(wb());

  LnTestNode& closer = fundee_closes ? *b : *a;
  LnTestNode& other = fundee_closes ? *a : *b;
  const auto peer = on_loop([&] { return closer.worker->peers().at(other.node_id()); });
  const std::string txid = h->run(peer->close_channel(chan_id), 60s);
  EXPECT_TRUE(chain.wait([&] { return on_loop([&] { return chan_of(other)->get_state() == ChannelState::CLOSING; }); }));
  EXPECT_EQ(on_loop([&] { return chan_of(closer)->get_state(); }), ChannelState::CLOSING);
  ASSERT_TRUE(chain.wait([&] { return chain.in_node_mempool(txid); }));
  chain.mine(1);
  ASSERT_TRUE(chain.wait([&] {
    return on_loop([&] {
      return chan_of(*a)->get_state() == ChannelState::CLOSED && chan_of(*b)->get_state() == ChannelState::CLOSED;
    });
  })) << channel_state_name(on_loop([&] { return chan_of(*a)->get_state(); }));
  // The funder pays the closing fee; the fundee gets its balance whole.
  const std::int64_t fee = chain.node_fee(txid);
  EXPECT_GT(fee, 0);
  EXPECT_TRUE(chain.wait([&] {
    return confirmed_balance(wa()) == a_before + a_msat / 1000 - fee && confirmed_balance(wb()) == b_before + b_msat / 1000;
  })) << confirmed_balance(wa()) - a_before << " " << confirmed_balance(wb()) - b_before;
  chain.mine(DEEPLY_MINED_CONFIRMATIONS);
  EXPECT_TRUE(chain.wait([&] {
    return on_loop([&] {
      const auto ca = chan_of(*a);
      const auto cb = chan_of(*b);
      return (!ca || ca->get_state() == ChannelState::REDEEMED) && (!cb || cb->get_state() == ChannelState::REDEEMED);
    });
  }));
}

INSTANTIATE_TEST_SUITE_P(ByEitherSide, RegtestCooperativeClose, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FundeeCloses" : "FunderCloses";
                         });

// ---------------------------------------------------------------------------
// In-memory nodes (FixtureWorkers) over loopback


// The fee upkeep of the funder sends update_fee only when the chain's rate
// fell below half or rose above twice the remote's next rate, and both
// commitments move to it; the fundee sends nothing whatever its rate.
TEST(LNFeeUpkeep, OnlyTheFunderFollowsTheRateBeyondItsBounds) {
  HtlcNet net;
  auto& a = net.add();
  auto& b = net.add();
  Link ab = net.link(a, b, 41, ShortChannelID::from_components(100, 1, 0));
  net.connect(a, b);
  struct Case {
    const char* name;
    bool funder;  // whose rate moves, and whose peer runs the upkeep
    std::function<std::int64_t(std::int64_t)> rate;  // of the remote's next rate
    bool sent;
  };
  const std::vector<Case> cases{
      {"twice the rate", true, [](std::int64_t r) { return 2 * r; }, false},
      {"above twice", true, [](std::int64_t r) { return 2 * r + 1; }, true},
      {"half the rate", true, [](std::int64_t r) { return r / 2; }, false},
      {"below half", true, [](std::int64_t r) { return r / 2 - 1; }, true},
      {"the fundee's rate thrice", false, [](std::int64_t r) { return 3 * r; }, false},
      {"the fundee's rate a third", false, [](std::int64_t r) { return r / 3; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t before = 0, rate = 0;
    net.h.on_loop([&] {
      before = ab.x_side->get_next_feerate(REMOTE);
      rate = c.rate(before);
      LnTestNode& runner = c.funder ? a : b;
      HtlcNet::w(runner).feerate_per_kw = rate;
      HtlcNet::w(runner).peer((c.funder ? b : a).node_id())->maybe_update_fee(c.funder ? *ab.x_side : *ab.y_side);
    });
    const std::int64_t expected = c.sent ? rate : before;
    EXPECT_TRUE(LnNodeHarness::wait_until([&] {
      return net.quiet(ab) && net.h.on_loop([&] {
        for (const auto& chan : {ab.x_side, ab.y_side})
          for (HTLCOwner s : {LOCAL, REMOTE})
            if (chan->get_latest_feerate(s) != expected) return false;
        return true;
      });
    })) << "rate " << rate << " from " << before;
    net.h.on_loop([&] {
      HtlcNet::w(a).feerate_per_kw = ab.x_side->get_latest_feerate(LOCAL);
      HtlcNet::w(b).feerate_per_kw = ab.x_side->get_latest_feerate(LOCAL);
    });
  }
  EXPECT_TRUE(net.h.on_loop([&] { return HtlcNet::w(a).force_closed.empty() && HtlcNet::w(b).force_closed.empty(); }));
}

// A pays C through B.  B's connection to C ends after the outgoing HTLC is
// in B's log but before its update_add_htlc went out: on reconnection the
// stored message is replayed, C gets the HTLC once, and A's payment settles
// once.  A second reconnection replays nothing and doubles nothing.
TEST(LNForwardReplay, AForwardLostWithTheConnectionIsCommittedOnce) {
  HtlcNet net;
  auto& a = net.add();
  auto& b = net.add();
  auto& c = net.add();
  Link ab = net.link(a, b, 51, ShortChannelID::from_components(100, 1, 0));
  Link bc = net.link(b, c, 52, ShortChannelID::from_components(101, 2, 0));
  net.h.on_loop([&] { b.config->set_key("lightning_forward_payments", true, false); });
  net.connect(a, b);
  net.connect(b, c);
  LogCapture log(true);
  const std::int64_t a_start = net.h.on_loop([&] { return ab.x_side->balance(LOCAL); });
  const std::int64_t c_start = net.h.on_loop([&] { return bc.y_side->balance(LOCAL); });

  const Bytes preimage = testing::preimage_of(600);
  const Bytes hash = sha256(preimage);
  bool dropped = false;
  net.h.on_loop([&] {
    HtlcNet::w(c).add_payment(hash, 100, Direction::RECEIVED, PR_UNPAID);
    HtlcNet::w(c).add_preimage(preimage);
    HtlcNet::w(a).add_payment(hash, 100, Direction::SENT, PR_INFLIGHT);
    HtlcNet::w(b).on_channel_lookup = [&](const ShortChannelID& scid) {
      if (scid != bc.scid || dropped) return;
      dropped = true;
      HtlcNet::w(b).peer(c.node_id())->transport()->close();
    };
    const std::vector<RouteEdge> route{
        edge_to(b.node_id(), ab.scid),
        edge_to(c.node_id(), bc.scid, OUR_FEE_BASE_MSAT, OUR_FEE_PROPORTIONAL_MILLIONTHS, NBLOCK_OUR_CLTV_EXPIRY_DELTA)};
    HtlcNet::w(a).peer(b.node_id())->pay(route, *ab.x_side, 100'000, hash, 576);
  });
  ASSERT_TRUE(LnNodeHarness::wait_until([&] {
    return net.h.on_loop([&] {
      return bc.x_side->peer_state() == PeerState::DISCONNECTED && bc.y_side->peer_state() == PeerState::DISCONNECTED;
    });
  }));
  EXPECT_TRUE(log.contains("failed to forward htlc: error sending message."));

  // Reconnects B and C through the reestablish flow of both sides.
  const auto reconnect = [&] {
    net.h.on_loop([&] {
      HtlcNet::w(b).mark_channels_good_on_init = false;
      HtlcNet::w(c).mark_channels_good_on_init = false;
    });
    net.connect(b, c);
    net.h.on_loop([&] {
      auto pb = HtlcNet::w(b).peer(c.node_id());
      auto pc = HtlcNet::w(c).peer(b.node_id());
      pb->spawn(pb->reestablish_channel(bc.x_side));
      pc->spawn(pc->reestablish_channel(bc.y_side));
    });
    ASSERT_TRUE(LnNodeHarness::wait_until([&] {
      return net.h.on_loop(
          [&] { return bc.x_side->peer_state() == PeerState::GOOD && bc.y_side->peer_state() == PeerState::GOOD; });
    }));
  };
  reconnect();
  EXPECT_TRUE(log.contains("replayed 1 unacked messages"));
  ASSERT_TRUE(LnNodeHarness::wait_until([&] {
    return net.h.on_loop([&] { return HtlcNet::w(a).sent_payments.size() == 1; }) && net.quiet(ab) &&
           net.quiet(bc);
  }));

  const auto check_once = [&] {
    net.h.on_loop([&] {
      EXPECT_EQ(HtlcNet::w(a).sent_payments, std::vector<Bytes>{hash});
      EXPECT_TRUE(HtlcNet::w(a).failed_payments.empty());
      EXPECT_EQ(HtlcNet::w(c).received_payments, std::vector<Bytes>{hash});
      EXPECT_EQ(bc.x_side->hm().get_next_htlc_id(LOCAL), 1);
      EXPECT_EQ(bc.y_side->hm().get_next_htlc_id(REMOTE), 1);
      EXPECT_TRUE(ab.y_side->hm().get_unfulfilled_htlcs().empty());
      EXPECT_TRUE(bc.y_side->hm().get_unfulfilled_htlcs().empty());
      EXPECT_EQ(ab.x_side->balance(LOCAL), a_start - 101'000);
      EXPECT_EQ(bc.y_side->balance(LOCAL), c_start + 100'000);
      for (LnTestNode* n : {&a, &b, &c}) EXPECT_TRUE(HtlcNet::w(*n).force_closed.empty());
    });
  };
  check_once();

  const auto none_replayed = [&] {
    std::size_t n = 0;
    for (const std::string& line : log.lines())
      if (line.find("replayed 0 unacked messages") != std::string::npos) ++n;
    return n;
  };
  const std::size_t none_before = none_replayed();
  net.h.on_loop([&] { HtlcNet::w(b).peer(c.node_id())->transport()->close(); });
  ASSERT_TRUE(LnNodeHarness::wait_until([&] {
    return net.h.on_loop([&] { return bc.x_side->peer_state() == PeerState::DISCONNECTED; });
  }));
  reconnect();
  ASSERT_TRUE(LnNodeHarness::wait_until([&] { return net.quiet(bc); }));
  EXPECT_EQ(none_replayed() - none_before, 2u) << "each side, on the second reconnection";
  check_once();
}

// A cooperative close asked for while an HTLC is held: both sides go
// SHUTDOWN, the HTLC still settles, and only then is the closing
// transaction signed, with no HTLC left in it.
TEST(LNCloseWithHtlc, TheCloseWaitsForTheHeldHtlcToSettle) {
  HtlcNet net;
  auto& a = net.add();
  auto& b = net.add();
  Link ab = net.link(a, b, 61, ShortChannelID::from_components(100, 1, 0));
  net.connect(a, b);
  const Bytes preimage = testing::preimage_of(700);
  const Bytes hash = sha256(preimage);
  net.h.on_loop([&] {
    HtlcNet::w(b).add_payment(hash, 1000, Direction::RECEIVED, PR_UNPAID);  // no preimage yet: B holds it
    HtlcNet::w(a).add_payment(hash, 1000, Direction::SENT, PR_INFLIGHT);
    HtlcNet::w(a).peer(b.node_id())->pay({edge_to(b.node_id(), ab.scid)}, *ab.x_side, 1'000'000, hash, 576);
  });
  ASSERT_TRUE(LnNodeHarness::wait_until([&] {
    return net.h.on_loop([&] {
      return ab.x_side->hm().get_htlcs_in_oldest_unrevoked_ctx(LOCAL).size() == 1 &&
             ab.x_side->hm().get_htlcs_in_oldest_unrevoked_ctx(REMOTE).size() == 1 && !ab.x_side->has_pending_changes(LOCAL) &&
             !ab.x_side->has_pending_changes(REMOTE);
    });
  }));
  auto txid = std::make_shared<std::optional<std::string>>();
  auto error = std::make_shared<std::string>();
  net.h.on_loop([&] {
    auto peer = HtlcNet::w(a).peer(b.node_id());
    peer->spawn([](std::shared_ptr<Peer> p, Bytes id, std::shared_ptr<std::optional<std::string>> out,
                   std::shared_ptr<std::string> err) -> Awaitable<void> {
      try {
        *out = co_await p->close_channel(id);
      } catch (const std::exception& e) {
        *err = e.what();
      }
    }(peer, ab.x_side->channel_id(), txid, error));
  });
  ASSERT_TRUE(LnNodeHarness::wait_until([&] {
    return net.h.on_loop(
        [&] { return ab.x_side->get_state() == ChannelState::SHUTDOWN && ab.y_side->get_state() == ChannelState::SHUTDOWN; });
  })) << channel_state_name(net.h.on_loop([&] { return ab.x_side->get_state(); })) << " "
      << channel_state_name(net.h.on_loop([&] { return ab.y_side->get_state(); })) << " " << *error;
  EXPECT_TRUE(net.h.on_loop([&] { return HtlcNet::w(a).broadcasts.empty() && !txid->has_value(); }));
  net.h.on_loop([&] { HtlcNet::w(b).add_preimage(preimage); });
  ASSERT_TRUE(LnNodeHarness::wait_until([&] { return net.h.on_loop([&] { return txid->has_value() || !error->empty(); }); },
                                        30s));
  EXPECT_EQ(*error, "");
  net.h.on_loop([&] {
    EXPECT_EQ(HtlcNet::w(a).sent_payments, std::vector<Bytes>{hash});
    EXPECT_EQ(ab.x_side->get_state(), ChannelState::CLOSING);
    ASSERT_EQ(HtlcNet::w(a).broadcasts.size(), 1u);
    EXPECT_EQ(HtlcNet::w(a).broadcasts.front().txid(), *txid);
    // Two outputs: the HTLC's amount went to B.
    const auto& outputs = HtlcNet::w(a).broadcasts.front().outputs();
    EXPECT_EQ(outputs.size(), 2u);
    EXPECT_EQ(ab.y_side->balance(LOCAL), 5'000'000'000 + 1'000'000);
  });
}

}  // namespace
}  // namespace vantorel::ln
