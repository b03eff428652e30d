// HTLC flows between live nodes of this program on one event loop (each with
// an in-memory FixtureWorker holding one side of a channel pair), and
// against a scripted remote node: payments with real onions over hand-built
// routes, the final node's and the forwarder's checks, failures travelling
// back, forwards that must stay pending, the cooperative close and hostile
// channel messages.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/bytes.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnonion.h"
#include "lightning/lnpeer.h"
#include "lightning/lnrouter.h"
#include "lightning/lnutil_tx.h"
#include "lightning/lnworker.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/lightning/ln_fixture_net.h"
#include "tests/support/ln_fixture_worker.h"
#include "tests/support/ln_node_harness.h"
#include "tests/support/ln_scripted_peer.h"
#include "tests/support/test_util.h"
#include "wallet/invoices.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::FixtureWorker;
using test_support::LnNodeHarness;
using test_support::LnNodeOptions;
using test_support::LnScriptedPeer;
using test_support::LnTestNode;
using test_support::LogCapture;
using Code = OnionFailureCode;
using testing::address_of;
using testing::edge_to;
using testing::HtlcNet;
using testing::Link;

// Big-endian encoding of the low n bytes of v: the last byte of the result takes the lowest eight
// bits. be(1000, 4) gives 00 00 03 e8. Keep n at 8 or less, since a larger n would shift a 64-bit
// value by 64 or more, which is undefined.
Bytes be(std::uint64_t v, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Takes its first argument by value, so it can append to the copy and return it. The failure cases
// use it to join an 8-byte amount and a 4-byte height into the 12 bytes of data they expect.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


// ---------------------------------------------------------------------------
// Final node

TEST(LNPeerHtlc, FinalNodeChecks) {
  HtlcNet net;
  auto& a = net.add();
  auto& b = net.add();
  const auto scid = ShortChannelID::from_components(100, 1, 0);
  Link ab = net.link(a, b, 1, scid);
  net.connect(a, b);
  const std::vector<RouteEdge> route{edge_to(b.node_id(), scid)};
  // The height that B must put into its failure data. The expected bytes below are built from it,
  // so it has to agree with the height B's worker runs at.
  const std::int64_t height = 1000;

  // One payment from A straight to B. The record and the secret say what B knows and what A sends.
  // `code` and `data` describe the failure A must get back, and data is compared whole, so an
  // empty value means the failure carries no data.
  struct Case {
    const char* name;
    std::int64_t amount_msat;
    std::int64_t min_final;
    enum { Record, NoRecord } record;
    enum { NoSecret, RightSecret, WrongSecret } secret;
    std::optional<Code> code;  // none: settled
    Bytes data;
  };
  // B asks for 1000 sat, which is 1'000'000 msat. Amounts from that up to exactly twice as much
  // settle: 2'000'000 passes, while 999'999 and 2'000'001 are refused. The final expiry has its
  // edge at 576 blocks, so 575 fails. Wrong amount, wrong secret and unknown hash share one code,
  // so the sender cannot tell them apart, and the data echoes the amount received.
  const std::vector<Case> cases{
      {"exact amount", 1'000'000, 576, Case::Record, Case::NoSecret, std::nullopt, {}},
      {"twice the amount", 2'000'000, 576, Case::Record, Case::NoSecret, std::nullopt, {}},
      {"below the amount", 999'999, 576, Case::Record, Case::NoSecret, Code::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS,
       cat(be(999'999, 8), be(height, 4))},
      {"above twice the amount", 2'000'001, 576, Case::Record, Case::NoSecret,
       Code::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS, cat(be(2'000'001, 8), be(height, 4))},
      {"right secret", 1'500'000, 576, Case::Record, Case::RightSecret, std::nullopt, {}},
      {"wrong secret", 1'500'000, 576, Case::Record, Case::WrongSecret, Code::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS,
       cat(be(1'500'000, 8), be(height, 4))},
      {"unknown hash", 1'000'000, 576, Case::NoRecord, Case::NoSecret, Code::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS,
       cat(be(1'000'000, 8), be(height, 4))},
      {"expiry too soon", 1'000'000, 575, Case::Record, Case::NoSecret, Code::FINAL_EXPIRY_TOO_SOON, {}},
  };
  // Raised before each use, so every case has its own preimage and hash and no record left by an
  // earlier case can decide a later one.
  std::uint64_t n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes preimage = testing::preimage_of(++n);
    const Bytes hash = sha256(preimage);
    // Worker state belongs to the event loop, so the test changes it there and not from its own
    // thread. The record has to be in place before the payment starts, or B would judge the HTLC
    // as one with an unknown hash.
    net.h.on_loop([&] {
      if (c.record == Case::Record) {
        HtlcNet::w(b).add_payment(hash, 1000, Direction::RECEIVED, PR_UNPAID);
        HtlcNet::w(b).add_preimage(preimage);
      }
    });
    std::optional<Bytes> secret;
    if (c.secret == Case::RightSecret) secret = derive_payment_secret_from_payment_preimage(preimage);
    if (c.secret == Case::WrongSecret) secret = sha256(to_bytes("not the secret"));
    const auto out = net.pay(a, ab, route, c.amount_msat, hash, c.min_final, secret);
    if (!c.code) {
      EXPECT_TRUE(out.settled);
      continue;
    }
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->code(), *c.code) << out.failure->code_name();
    EXPECT_EQ(out.failure->data(), c.data);
    // The index is the position in the route of the node that made the failure. With a single hop
    // that can only be B, at 0.
    EXPECT_EQ(out.index, 0u);
  }
  // Every entry of the switch is done.
  EXPECT_TRUE(net.h.on_loop([&] { return ab.y_side->hm().get_unfulfilled_htlcs().empty(); }));
}

// ---------------------------------------------------------------------------
// Forwarding

// A pays C through B, which forwards.
struct ThreeNodes {
  // Both channels exist and the forwarding setting is written before either connection is made, so
  // no HTLC can reach B while the setting is still undecided.
  explicit ThreeNodes(bool forwarding = true)
      : a(net.add()),
        b(net.add()),
        c(net.add()),
        ab(net.link(a, b, 11, ShortChannelID::from_components(100, 1, 0))),
        bc(net.link(b, c, 12, ShortChannelID::from_components(101, 2, 0))) {
    net.h.on_loop([&] { b.config->set_key("lightning_forward_payments", forwarding, false); });
    net.connect(a, b);
    net.connect(b, c);
  }
  // The first edge has no fee or delta because A sends over its own channel. The second carries
  // what A grants B for forwarding, which is what B checks. `next` swaps the channel id of the
  // second edge but keeps C as its node, so the onion can name a channel B does not have.
  std::vector<RouteEdge> route(std::int64_t fee_base = OUR_FEE_BASE_MSAT, std::int64_t cltv_delta = 576,
                               std::optional<ShortChannelID> next = std::nullopt) const {
    return {edge_to(b.node_id(), ab.scid),
            edge_to(c.node_id(), next.value_or(bc.scid), fee_base, OUR_FEE_PROPORTIONAL_MILLIONTHS, cltv_delta)};
  }
  // C expects the payment of `preimage` (any amount); without the
  // preimage C holds the HTLC undecided.
  Bytes expect_at_c(std::uint64_t n, bool with_preimage = true) {
    const Bytes preimage = testing::preimage_of(n);
    // The record makes C recognise the hash, and the preimage lets it settle. Passing no amount
    // keeps one helper usable for whatever a test sends.
    net.h.on_loop([&] {
      HtlcNet::w(c).add_payment(sha256(preimage), std::nullopt, Direction::RECEIVED, PR_UNPAID);
      if (with_preimage) HtlcNet::w(c).add_preimage(preimage);
    });
    return sha256(preimage);
  }
  // Must stay the first member. Members are initialised in the order they are declared: the node
  // references come from net.add() and the links need both net and the nodes, whatever order the
  // constructor's list shows.
  HtlcNet net;
  LnTestNode& a;
  LnTestNode& b;
  LnTestNode& c;
  Link ab, bc;
};

TEST(LNPeerHtlc, ForwarderChecks) {
  ThreeNodes t;
  // One payment of 100'000 msat from A to C. The first five values bend the route or A's view of
  // the chain, `forwarding` sets B's switch, and `index` tells who must refuse: 0 for B, 1 for C.
  // `data_prefix` is just the start of the data, because some failures append a channel_update.
  struct Case {
    const char* name;
    std::int64_t fee_base;
    std::int64_t cltv_delta;
    std::int64_t min_final;
    std::int64_t a_height;
    bool unknown_next;
    bool forwarding;
    std::optional<Code> code;  // none: settled
    std::size_t index;
    Bytes data_prefix;
  };
  const auto unknown = ShortChannelID::from_components(999, 9, 9);
  // With A at height 1000 and 576 final blocks, C's HTLC expires at 1576. A delta of 575 makes A's
  // HTLC to B expire at 2151, one block short, and that number is what B reports. In the too-far
  // case A's HTLC expires at 1200 + 15552 + 576 = 17328, which is 16128 blocks above A's tip but
  // 16328 above a tip of 1000.
  const std::vector<Case> cases{
      {"fee 1000 for 100000", 1000, 576, 576, 1000, false, true, std::nullopt, 0, {}},
      {"fee 999 for 100000", 999, 576, 576, 1000, false, true, Code::FEE_INSUFFICIENT, 0, be(100'000, 8)},
      {"cltv delta 575", 1000, 575, 576, 1000, false, true, Code::INCORRECT_CLTV_EXPIRY, 0, be(1000 + 576 + 575, 4)},
      {"expiry too soon", 1000, 576, 0, 1000, false, true, Code::EXPIRY_TOO_SOON, 0, {}},
      // A judges by a higher tip than B: what A may send lies too far ahead for B.
      {"expiry too far", 1000, 576, 16128 - 576, 1200, false, true, Code::EXPIRY_TOO_FAR, 0, {}},
      {"unknown next channel", 1000, 576, 576, 1000, true, true, Code::UNKNOWN_NEXT_PEER, 0, {}},
      {"forwarding disabled", 1000, 576, 576, 1000, false, false, Code::PERMANENT_CHANNEL_FAILURE, 0, {}},
      // C's own failure reaches A as C made it.
      {"final node refuses", 1000, 576, 576, 1000, false, true, Code::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS, 1,
       cat(be(100'000, 8), be(1000, 4))},
  };
  std::uint64_t n = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case that C must refuse uses a hash C has no record of. In the others C is ready to
    // settle, so a failure there can only come from B's own checks.
    const Bytes hash = c.index == 1 ? sha256(testing::preimage_of(++n)) : t.expect_at_c(++n);
    // Both values are written in every case, because the nodes are shared by the whole table and a
    // higher tip or disabled forwarding would otherwise leak into the next case.
    t.net.h.on_loop([&] {
      HtlcNet::w(t.a).height = c.a_height;
      t.b.config->set_key("lightning_forward_payments", c.forwarding, false);
    });
    const auto route = t.route(c.fee_base, c.cltv_delta, c.unknown_next ? std::optional(unknown) : std::nullopt);
    const auto out = t.net.pay(t.a, t.ab, route, 100'000, hash, c.min_final);
    if (!c.code) {
      EXPECT_TRUE(out.settled);
      // C is shared by all cases and exactly one of them settles, so the count is 1. Another
      // settling case in the table would need a different number here.
      EXPECT_TRUE(t.net.h.on_loop([&] { return HtlcNet::w(t.c).received_payments.size() == 1; }));
      continue;
    }
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->code(), *c.code) << out.failure->code_name();
    EXPECT_EQ(out.index, c.index);
    const Bytes& data = out.failure->data();
    // Checked first because the next line builds a range of this length from the data and would
    // run past its end on a shorter failure.
    ASSERT_GE(data.size(), c.data_prefix.size());
    EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.data_prefix.size())), c.data_prefix);
    if (*c.code == Code::FEE_INSUFFICIENT || *c.code == Code::INCORRECT_CLTV_EXPIRY) {
      // Followed by our channel_update of the outgoing channel, with its length.
      ASSERT_GT(data.size(), c.data_prefix.size() + 2);
      // The length is a two-byte big-endian number right after the prefix. For FEE_INSUFFICIENT
      // the prefix is the 8-byte amount, so the length sits in bytes 8 and 9 and the update starts
      // at 10. For INCORRECT_CLTV_EXPIRY the prefix has 4 bytes and the length sits in 4 and 5.
      const std::size_t len = (std::size_t{data[c.data_prefix.size()]} << 8) | data[c.data_prefix.size() + 1];
      EXPECT_EQ(len, data.size() - c.data_prefix.size() - 2);
    }
  }
  // Nothing left undecided at B.
  EXPECT_TRUE(t.net.h.on_loop([&] { return t.ab.y_side->hm().get_unfulfilled_htlcs().empty(); }));
}

// B's connection to C ends between logging the outgoing HTLC and sending it:
// the outgoing HTLC is stored for replay and may still commit, so A's HTLC
// must stay pending at B.
TEST(LNPeerHtlc, ForwardWhoseSendFailsStaysPending) {
  LogCapture log(true);
  ThreeNodes t;
  const Bytes hash = t.expect_at_c(300);
  bool dropped = false;
  t.net.h.on_loop([&] {
    // The hook runs when B looks up a channel, which it does while forwarding. The flag lets the
    // first lookup of the B-C channel drop the connection and leaves later ones alone. Lookups of
    // other channels, such as the one to A, pass through untouched.
    HtlcNet::w(t.b).on_channel_lookup = [&](const ShortChannelID& scid) {
      if (scid != t.bc.scid || dropped) return;
      dropped = true;
      HtlcNet::w(t.b).peer(t.c.node_id())->transport()->close();
    };
  });
  const auto route = t.route();
  // start_pay hands back the id of A's HTLC without waiting for a result. A blocking pay would not
  // do here, as this payment is meant to have no outcome.
  const std::int64_t id = t.net.start_pay(t.a, t.ab, route, 100'000, hash, 576);
  ASSERT_TRUE(LnNodeHarness::wait_until([&] {
    return t.net.h.on_loop([&] { return t.bc.x_side->peer_state() == PeerState::DISCONNECTED; });
  }));
  EXPECT_TRUE(log.contains("failed to forward htlc: error sending message."));
  // Several switch rounds later A has no outcome.
  std::this_thread::sleep_for(500ms);
  HtlcNet::Outcome out;
  EXPECT_FALSE(t.net.outcome_of(t.a, t.ab, route, hash, id, out));
  t.net.h.on_loop([&] {
    // B's entry for A's HTLC remembers where it was forwarded to: the outgoing channel and the
    // HTLC id on it. The id is 0 because this is the first HTLC B offers to C. That link is what
    // later lets the outcome downstream reach A.
    const auto table = t.ab.y_side->hm().get_unfulfilled_htlcs();
    ASSERT_EQ(table.size(), 1u);
    ASSERT_TRUE(table.begin()->second.forwarding_info);
    EXPECT_EQ(table.begin()->second.forwarding_info->first, t.bc.scid);
    EXPECT_EQ(table.begin()->second.forwarding_info->second, 0);
    // The outgoing HTLC is in B's log with its message kept for replay.
    EXPECT_EQ(t.bc.x_side->hm().get_next_htlc_id(LOCAL), 1);
    // The stored messages are grouped by commitment number, so they are summed over all groups.
    // The total must be one, the single add that B could not deliver. Losing it would leave B with
    // a logged HTLC that C never hears of after a reconnect.
    std::size_t stored = 0;
    for (const auto& [ctn, msgs] : t.bc.x_side->hm().get_unacked_local_updates()) stored += msgs.size();
    EXPECT_EQ(stored, 1u);
  });
}

// Like the above, but B's outgoing channel then closes (B force-closes it,
// or the peer's commitment reached the chain): the outgoing HTLC was in no
// commitment and can never be, so A's HTLC is failed at once.
TEST(LNPeerHtlc, ForwardNeverCommittedIsFailedOnceItsChannelCloses) {
  LogCapture log(true);
  ThreeNodes t;
  const Bytes hash = t.expect_at_c(310);
  bool dropped = false;
  t.net.h.on_loop([&] {
    HtlcNet::w(t.b).on_channel_lookup = [&](const ShortChannelID& scid) {
      if (scid != t.bc.scid || dropped) return;
      dropped = true;
      HtlcNet::w(t.b).peer(t.c.node_id())->transport()->close();
    };
  });
  const auto route = t.route();
  const std::int64_t id = t.net.start_pay(t.a, t.ab, route, 100'000, hash, 576);
  // The disconnect alone is not enough to go on. The forward must also be recorded on A's HTLC, or
  // the force close further down could come before there is anything to fail back.
  ASSERT_TRUE(LnNodeHarness::wait_until([&] {
    return t.net.h.on_loop([&] {
      const auto table = t.ab.y_side->hm().get_unfulfilled_htlcs();
      return t.bc.x_side->peer_state() == PeerState::DISCONNECTED && table.size() == 1 &&
             table.begin()->second.forwarding_info.has_value();
    });
  }));
  // While the outgoing channel may still sign, A's HTLC waits.
  std::this_thread::sleep_for(300ms);
  HtlcNet::Outcome out;
  EXPECT_FALSE(t.net.outcome_of(t.a, t.ab, route, hash, id, out));
  // This takes away the last chance for the outgoing HTLC to be signed into a commitment. Until
  // then B could not fail A without risking that C still claims the forwarded amount.
  t.net.h.on_loop([&] { HtlcNet::w(t.b).try_force_closing(t.bc.x_side->channel_id()); });
  out = t.net.wait_outcome(t.a, t.ab, route, hash, id);
  ASSERT_TRUE(out.failure);
  // The code is a permanent one, unlike the temporary failure used when a committed forward is
  // lost, and index 0 shows that B made it.
  EXPECT_EQ(out.failure->code(), Code::PERMANENT_CHANNEL_FAILURE) << out.failure->code_name();
  EXPECT_EQ(out.index, 0u);
  EXPECT_TRUE(log.contains("was never committed before its channel closed"));
  // A pending HTLC is reported once, not at every round of the switch.
  std::size_t found = 0;
  // Counts the log lines that report HTLC 0. Several rounds of the switch have passed by now, so a
  // report at each round would make the count exceed one.
  for (const std::string& line : log.lines()) found += line.find("found unfulfilled htlc: 0") != std::string::npos;
  EXPECT_EQ(found, 1u);
}

// An outgoing HTLC resolved without a reason for the incoming side fails the
// incoming one with TEMPORARY_CHANNEL_FAILURE instead of leaving it pending.
TEST(LNPeerHtlc, StuckForwardsAreFailedUpstream) {
  // The three ways the outgoing HTLC can end without telling B what to pass on. Each gets fresh
  // nodes, because each leaves the B-C channel or its HTLC in a state the next could not start
  // from.
  enum class How { NoReason, ChannelGone, TimedOutOnChain };
  for (const How how : {How::NoReason, How::ChannelGone, How::TimedOutOnChain}) {
    SCOPED_TRACE(static_cast<int>(how));
    ThreeNodes t;
    // C has no preimage: it holds the HTLC.
    const Bytes hash = t.expect_at_c(400, false);
    const auto route = t.route();
    const std::int64_t id = t.net.start_pay(t.a, t.ab, route, 100'000, hash, 576);
    // Waits until both sides of B-C have revoked their first commitment, number 0. From then on
    // the outgoing HTLC is committed, so this is not the never-committed case of the test before,
    // which ends in a different code.
    ASSERT_TRUE(LnNodeHarness::wait_until([&] {
      return t.net.h.on_loop([&] {
        const auto table = t.ab.y_side->hm().get_unfulfilled_htlcs();
        return table.size() == 1 && table.begin()->second.forwarding_info &&
               t.bc.x_side->get_oldest_unrevoked_ctn(REMOTE) > 0 && t.bc.x_side->get_oldest_unrevoked_ctn(LOCAL) > 0;
      });
    }));
    t.net.h.on_loop([&] {
      switch (how) {
        case How::NoReason:
          // Marks outgoing HTLC 0 as failed with neither an encrypted reason nor a failure
          // message, so B has nothing from downstream to wrap and must make its own failure.
          t.bc.x_side->save_fail_htlc_reason(0, std::nullopt, nullptr);
          break;
        case How::ChannelGone:
          HtlcNet::w(t.b).remove_channel(t.bc.x_side->channel_id());
          break;
        case How::TimedOutOnChain:
          // Takes the channel through the closing states one after another, as a real close would,
          // without any preimage having turned up for the HTLC.
          for (auto s : {ChannelState::FORCE_CLOSING, ChannelState::CLOSED, ChannelState::REDEEMED})
            t.bc.x_side->set_state(s);
          break;
      }
    });
    const auto out = t.net.wait_outcome(t.a, t.ab, route, hash, id);
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->code(), Code::TEMPORARY_CHANNEL_FAILURE) << out.failure->code_name();
    EXPECT_EQ(out.index, 0u);
  }
}

// The switch acts when its work arrives, not at its step: with a step that
// no wait here reaches, a payment through a forwarder settles, is failed
// back from downstream or by the forwarder itself, is held by the payee
// until settling is allowed, and every commitment it needs goes out.
TEST(LNPeerHtlc, ForwardsDoNotWaitForTheSwitchStep) {
  ThreeNodes t;
  PeerTimings never;
  never.htlc_switch_interval = 3600;
  t.net.h.on_loop([&] {
    // Each connection has a Peer object at both ends with its own timings, so two links need four
    // entries. Leaving one out would let its periodic step hide a missing wake-up.
    const std::vector<std::pair<LnTestNode*, LnTestNode*>> peers{{&t.a, &t.b}, {&t.b, &t.a}, {&t.b, &t.c}, {&t.c, &t.b}};
    for (const auto& [x, y] : peers) HtlcNet::w(*x).peer(y->node_id())->set_timings(never);
  });
  enum class What { Settles, FailsDownstream, FailsAtForwarder, HeldByPayee };
  struct Case {
    const char* name;
    What what;
    std::optional<Code> code;  // none: settled
    std::size_t index;
  };
  // All cases run over the same two channels, in this order. The last one repeats the first to
  // show that failures and a held payment leave the channels usable.
  const std::vector<Case> cases{
      {"settled by the payee", What::Settles, std::nullopt, 0},
      {"failed by the payee", What::FailsDownstream, Code::INCORRECT_OR_UNKNOWN_PAYMENT_DETAILS, 1},
      {"failed by the forwarder", What::FailsAtForwarder, Code::FEE_INSUFFICIENT, 0},
      {"held by the payee, then settled", What::HeldByPayee, std::nullopt, 0},
      {"settled again", What::Settles, std::nullopt, 0},
  };
  std::uint64_t n = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes hash = c.what == What::FailsDownstream ? sha256(testing::preimage_of(++n)) : t.expect_at_c(++n);
    // One millisatoshi below B's base fee is enough for B to refuse, while C stays ready to
    // settle.
    const auto route = t.route(c.what == What::FailsAtForwarder ? OUR_FEE_BASE_MSAT - 1 : OUR_FEE_BASE_MSAT);
    // Clearing this event on C makes it keep a payment it could settle. It has to happen before
    // the payment starts, or C might settle at once.
    if (c.what == What::HeldByPayee) t.net.h.on_loop([&] { HtlcNet::w(t.c).enable_htlc_settle().clear(); });
    const std::int64_t id = t.net.start_pay(t.a, t.ab, route, 100'000, hash, 576);
    if (c.what == What::HeldByPayee) {
      // C holds it once it is irrevocably committed there.
      ASSERT_TRUE(LnNodeHarness::wait_until([&] {
        return t.net.h.on_loop([&] {
          const auto table = t.bc.y_side->hm().get_unfulfilled_htlcs();
          return table.size() == 1 &&
                 t.bc.y_side->get_oldest_unrevoked_ctn(LOCAL) > table.begin()->second.local_ctn &&
                 t.bc.y_side->get_oldest_unrevoked_ctn(REMOTE) > table.begin()->second.remote_ctn;
        });
      }));
      // With the step out of reach, setting the event is itself what has to wake the switch. If it
      // did not, the wait for the outcome below would run out.
      t.net.h.on_loop([&] { HtlcNet::w(t.c).enable_htlc_settle().set(); });
    }
    const auto out = t.net.wait_outcome(t.a, t.ab, route, hash, id);
    if (!c.code) {
      EXPECT_TRUE(out.settled);
    } else {
      ASSERT_TRUE(out.failure);
      EXPECT_EQ(out.failure->code(), *c.code) << out.failure->code_name();
      EXPECT_EQ(out.index, c.index);
    }
    // The removals are signed both ways without the step.
    EXPECT_TRUE(LnNodeHarness::wait_until([&] { return t.net.quiet(t.ab) && t.net.quiet(t.bc); }));
    EXPECT_TRUE(t.net.h.on_loop([&] {
      return t.ab.y_side->hm().get_unfulfilled_htlcs().empty() && t.bc.y_side->hm().get_unfulfilled_htlcs().empty();
    }));
  }
}

// ---------------------------------------------------------------------------
// Cooperative close

TEST(LNPeerHtlc, CooperativeCloseBetweenTwoNodes) {
  HtlcNet net;
  auto& a = net.add();
  auto& b = net.add();
  const auto scid = ShortChannelID::from_components(100, 1, 0);
  Link ab = net.link(a, b, 21, scid);
  net.connect(a, b);
  // A payment first, so that both sides have a balance that moved.
  const Bytes preimage = testing::preimage_of(500);
  net.h.on_loop([&] {
    HtlcNet::w(b).add_payment(sha256(preimage), 1000, Direction::RECEIVED, PR_UNPAID);
    HtlcNet::w(b).add_preimage(preimage);
  });
  ASSERT_TRUE(net.pay(a, ab, {edge_to(b.node_id(), scid)}, 1'000'000, sha256(preimage), 576).settled);
  // The switch of both sides has signed the settlement into both commitments.
  ASSERT_TRUE(LnNodeHarness::wait_until([&] {
    return net.h.on_loop([&] {
      return ab.x_side->hm().get_htlcs_in_oldest_unrevoked_ctx(LOCAL).empty() &&
             ab.x_side->hm().get_htlcs_in_oldest_unrevoked_ctx(REMOTE).empty();
    });
  }));

  auto peer = net.h.on_loop([&] { return HtlcNet::w(a).peer(b.node_id()); });
  const std::string txid = net.h.run(peer->close_channel(ab.x_side->channel_id()));
  // close_channel returns when A is done. B handles the last message on its own time, so its
  // broadcast has to be waited for.
  ASSERT_TRUE(LnNodeHarness::wait_until(
      [&] { return net.h.on_loop([&] { return HtlcNet::w(b).broadcasts.size() == 1; }); }));
  net.h.on_loop([&] {
    ASSERT_EQ(HtlcNet::w(a).broadcasts.size(), 1u);
    const Transaction& tx = HtlcNet::w(a).broadcasts.front();
    EXPECT_EQ(tx.txid().value(), txid);
    EXPECT_EQ(HtlcNet::w(b).broadcasts.front().txid().value(), txid);
    EXPECT_EQ(ab.x_side->get_state(), ChannelState::CLOSING);
    EXPECT_EQ(ab.y_side->get_state(), ChannelState::CLOSING);
    // The same transaction as A builds it, with both signatures valid.
    std::int64_t paid_out = 0;
    for (const auto& o : tx.outputs()) paid_out += o.value.sats();
    // The funding output is the whole input, so whatever the outputs leave of the capacity is the
    // fee. This recovers the negotiated amount without knowing how the negotiation went.
    const std::int64_t fee = ab.x_side->constraints().capacity() - paid_out;
    EXPECT_GT(fee, 0);
    // Rebuilds the transaction from A's channel with the recovered fee and both sweep scripts. An
    // equal txid proves that amounts, scripts and output order all agree, since a txid leaves out
    // the witness.
    const auto [sig, unsigned_tx] = ab.x_side->make_closing_tx(address_to_script_bytes(ab.x_side->sweep_address()),
                                                               address_to_script_bytes(ab.y_side->sweep_address()), fee);
    (void)sig;
    EXPECT_EQ(unsigned_tx.txid(), tx.txid());
    const Bytes sighash = sha256d(unsigned_tx.serialize_preimage_bytes(0));
    const std::vector<Bytes> witness = tx.inputs()[0].witness_elements();
    // Spending a 2-of-2 multisig takes an empty element, two signatures and the witness script,
    // hence four.
    ASSERT_EQ(witness.size(), 4u);
    // Each key is tried against both signatures, because their order follows the order of the keys
    // in the script. Collecting keys and not counting matches means that one signature present
    // twice would still give just one signer.
    std::set<Bytes> signers;
    for (const Bytes& key : {keypair_pubkey(ab.x_side->local_config().multisig_key()),
                             keypair_pubkey(ab.x_side->remote_config().multisig_key())})
      for (std::size_t i : {1u, 2u}) {
        // The last byte is the sighash type, 0x01 for SIGHASH_ALL. It is not part of the DER
        // encoding and has to be cut off before the signature is decoded.
        ASSERT_EQ(witness[i].back(), 0x01);
        const Bytes der(witness[i].begin(), witness[i].end() - 1);
        if (verify_signature(key, sig_string_from_der_sig(der), sighash)) signers.insert(key);
      }
    EXPECT_EQ(signers.size(), 2u);
  });
}

TEST(LNPeerHtlc, ClosingFeeNegotiationSteps) {
  // One step of the fee negotiation as plain numbers. `last_sent` is empty when we have not
  // proposed a fee yet. `done` ends the negotiation at `fee`, and `echo` says whether that fee
  // must still be sent to the other side.
  struct Case {
    const char* name;
    std::optional<std::int64_t> last_sent;
    std::int64_t ours, theirs, min_fee, max_fee;
    bool done;
    std::int64_t fee;
    bool echo;
  };
  // Fees 2 or more apart meet in the middle: 1000 and 800 give 900. Closer ones end with theirs,
  // so 900 against 899 gives 899, echoed because it differs from what we last sent. The floor
  // comes first: 400 and 100 would give 250, which is raised to 253, and 252 is not accepted
  // although it is within 1 of ours.
  const std::vector<Case> cases{
      {"halfway", 1000, 1000, 800, 253, 5000, false, 900, false},
      {"within 2 ends with theirs", 900, 900, 899, 253, 5000, true, 899, true},
      {"theirs equal to our last: no echo", 900, 900, 900, 253, 5000, true, 900, false},
      {"first answer of the fundee echoes", std::nullopt, 1000, 1001, 253, 5000, true, 1001, true},
      {"never below the relay floor", 400, 400, 100, 253, 5000, false, 253, false},
      {"close but below the floor is not taken", 253, 253, 252, 253, 5000, false, 253, false},
      {"at the floor it ends", 254, 254, 253, 253, 5000, true, 253, true},
      {"above theirs too", 800, 800, 1000, 253, 5000, false, 900, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = Peer::closing_fee_step(c.last_sent, c.ours, c.theirs, c.min_fee, c.max_fee, true);
    EXPECT_EQ(step.done, c.done);
    EXPECT_EQ(step.fee, c.fee);
    EXPECT_EQ(step.echo, c.echo);
  }
  try {
    // The maximum is 1200, so 1201 is the smallest fee that must be refused. Reaching the line
    // after the call means that nothing was thrown.
    Peer::closing_fee_step(1000, 1000, 1201, 253, 1200, true);
    ADD_FAILURE() << "a fee above the maximum was taken";
  } catch (const LightningError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the proposed fee exceeds the base fee of the latest commitment transaction (True, 1201, 1200)");
  }
}

// ---------------------------------------------------------------------------
// Against a scripted remote

Bytes split_sigs_concat(const std::vector<Bytes>& sigs) {
  Bytes all;
  for (const Bytes& s : sigs) all.insert(all.end(), s.begin(), s.end());
  return all;
}

// The reverse of the join: cuts the field into compact 64-byte signatures. An empty field gives no
// signatures, and a tail shorter than 64 bytes is dropped, so 130 bytes give two.
std::vector<Bytes> split_sigs(const Bytes& all) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i + 64 <= all.size(); i += 64) out.emplace_back(all.begin() + i, all.begin() + i + 64);
  return out;
}

// Both a missing field and one that is not binary throw, so a malformed message from our node ends
// the test at this point.
Bytes bytes_of(const json& payload, const char* name) {
  const auto& b = payload.at(name).get_binary();
  return Bytes(b.begin(), b.end());
}

// Our node A with one channel to a scripted remote that holds the other side.
class ScriptedRemote {
 public:
  // The identity fields, seed, channel id and sweep addresses are overwritten, so callers choose
  // just the rest, such as who funds the channel. The remote's node id comes from the same key it
  // connects with, which ties the connection to the channel. `before` can still change both sides
  // freely, as neither the worker nor a connection knows the channel yet.
  explicit ScriptedRemote(testing::ChannelPairOptions o = {},
                          const std::function<void(Channel& ours, Channel& theirs)>& before = {})
      : a(net.add()) {
    remote_priv = sha256(to_bytes("scripted remote"));
    o.seed = 31;
    o.alice_node_id = a.node_id();
    o.bob_node_id = privkey_to_pubkey(remote_priv);
    o.short_channel_id = scid;
    o.alice_sweep_address = address_of("ours");
    o.bob_sweep_address = address_of("theirs");
    auto pair = testing::make_channel_pair(o);
    // Our side is shared because the worker keeps it too. The other side stays with the test,
    // which moves it by hand in step with the messages it sends and receives.
    ours = std::shared_ptr<Channel>(std::move(pair.alice));
    theirs = std::move(pair.bob);
    if (before) before(*ours, *theirs);
    net.h.on_loop([&] { HtlcNet::w(a).add_channel(ours); });
    // The coroutine uses the captures of a temporary lambda. That works because run() blocks until
    // the coroutine is finished, and the temporary lives until the end of the full expression.
    net.h.run([this]() -> Awaitable<void> {
      remote = LnScriptedPeer::create(remote_priv);
      co_await remote->connect(static_cast<std::uint16_t>(a.port()), a.node_id());
      remote->send_init(LNWorker::default_features());
      co_await remote->expect("init");
    }());
    // Having A's init does not mean that A has handled ours. Channel messages sent before that
    // point could be refused, so the constructor waits for A to call the peer initialised.
    EXPECT_TRUE(LnNodeHarness::wait_until([&] {
      return net.h.on_loop([&] {
        auto p = HtlcNet::w(a).peer(remote->node_id());
        return p && p->is_initialized();
      });
    }));
  }
  std::shared_ptr<Peer> peer() {
    return net.h.on_loop([&] { return HtlcNet::w(a).peer(remote->node_id()); });
  }
  // The stored form of our channel as JSON, read on the loop. Must be called from the test thread
  // and not from a coroutine already running there, so those read the storage directly.
  json record() {
    return net.h.on_loop([&] { return ours->storage()->to_json(); });
  }
  // On the loop.
  json add_fields(const UpdateAddHtlc& h, const Bytes& onion) const {
    return json{{"channel_id", json_bytes(ours->channel_id())},
                {"id", *h.htlc_id()},
                {"amount_msat", h.amount_msat()},
                {"payment_hash", json_bytes(h.payment_hash())},
                {"cltv_expiry", h.cltv_expiry()},
                {"onion_routing_packet", json_bytes(onion)}};
  }
  // Signing advances the state of `theirs`, so every update the signature should cover has to be
  // applied there and sent first. Otherwise the two sides would sign different commitments and
  // ours would reject the signature.
  void remote_sign() {
    const auto [sig, htlc_sigs] = theirs->sign_next_commitment();
    remote->send("commitment_signed", {{"channel_id", json_bytes(ours->channel_id())},
                                       {"signature", json_bytes(sig)},
                                       {"num_htlcs", htlc_sigs.size()},
                                       {"htlc_signature", json_bytes(split_sigs_concat(htlc_sigs))}});
  }
  // Gives up the secret of the remote's current commitment. Call it after take_commitment(), so
  // that the remote holds a newer signed commitment before it revokes the old one.
  void remote_revoke() {
    const RevokeAndAck rev = theirs->revoke_current_commitment();
    remote->send("revoke_and_ack", {{"channel_id", json_bytes(ours->channel_id())},
                                    {"per_commitment_secret", json_bytes(rev.per_commitment_secret)},
                                    {"next_per_commitment_point", json_bytes(rev.next_per_commitment_point)}});
  }
  // Feeds our revocation into `theirs`. Skipping it would leave the remote waiting for a
  // revocation, and it could not sign its next commitment.
  Awaitable<void> take_revocation() {
    const auto m = co_await remote->expect("revoke_and_ack");
    theirs->receive_revocation(
        RevokeAndAck{bytes_of(m.payload, "per_commitment_secret"), bytes_of(m.payload, "next_per_commitment_point")});
  }
  // Our signatures are checked against the commitment `theirs` expects, so the updates they cover
  // must already have been applied there.
  Awaitable<void> take_commitment() {
    const auto m = co_await remote->expect("commitment_signed");
    theirs->receive_new_commitment(bytes_of(m.payload, "signature"), split_sigs(bytes_of(m.payload, "htlc_signature")));
  }

  HtlcNet net;
  LnTestNode& a;
  const ShortChannelID scid = ShortChannelID::from_components(100, 1, 0);
  Bytes remote_priv;
  std::shared_ptr<LnScriptedPeer> remote;
  std::shared_ptr<Channel> ours;
  std::unique_ptr<Channel> theirs;
};

// A received HTLC is decided only once both sides revoked the commitments
// before it: not while the remote's revocation is outstanding.
TEST(LNPeerHtlc, ReceivedHtlcWaitsForBothRevocations) {
  ScriptedRemote s;
  const Bytes preimage = testing::preimage_of(600);
  const Bytes hash = sha256(preimage);
  s.net.h.on_loop([&] {
    HtlcNet::w(s.a).add_payment(hash, 1000, Direction::RECEIVED, PR_UNPAID);
    HtlcNet::w(s.a).add_preimage(preimage);
  });
  s.net.h.run([&]() -> Awaitable<void> {
    // The payment expires 600 blocks above the height of 1000, clear of the 576 the final node
    // asks for, so the expiry cannot be what holds it back.
    const std::int64_t cltv = 1000 + 600;
    auto [hops, amount, expiry] =
        calc_hops_data_for_payment({edge_to(s.a.node_id(), s.scid)}, 1'000'000, cltv);
    // The payment hash goes into the onion as associated data, so the packet verifies just for an
    // HTLC with this hash. The fixed session key makes the packet the same at every run.
    const OnionPacket onion = new_onion_packet({s.a.node_id()}, sha256(to_bytes("session")), hops, hash);
    // Adding the HTLC to the remote's own state gives it its id and makes the following signature
    // cover it. The message is then built from the returned copy.
    const UpdateAddHtlc h = s.theirs->add_htlc(
        UpdateAddHtlc(UpdateAddHtlc::Fields{amount, hash, expiry, 0, std::nullopt}));
    s.remote->send("update_add_htlc", s.add_fields(h, onion.to_bytes()));
    s.remote_sign();
    co_await s.take_revocation();
    co_await s.take_commitment();
    // We revoked; the remote has not: several switch rounds decide nothing.
    co_await sleep(std::chrono::milliseconds(500));
    EXPECT_EQ(s.remote->count("update_fulfill_htlc"), 0u);
    EXPECT_EQ(s.ours->hm().get_unfulfilled_htlcs().size(), 1u);
    // The last missing piece: with it neither side can go back to a commitment without the HTLC,
    // and releasing the preimage becomes safe for us.
    s.remote_revoke();
    const auto fulfil = co_await s.remote->expect("update_fulfill_htlc");
    EXPECT_EQ(bytes_of(fulfil.payload, "payment_preimage"), preimage);
  }());
}

// Wakes of the switch that find nothing to sign send nothing: the fulfil
// goes out with one commitment_signed at once (the step is never reached),
// however often the switch is woken afterwards.
TEST(LNPeerHtlc, WakesSignEachUpdateOnce) {
  ScriptedRemote s;
  const Bytes preimage = testing::preimage_of(610);
  const Bytes hash = sha256(preimage);
  // Fetched before entering the loop, because peer() goes through on_loop() itself.
  const std::shared_ptr<Peer> peer = s.peer();
  s.net.h.on_loop([&] {
    HtlcNet::w(s.a).add_payment(hash, 1000, Direction::RECEIVED, PR_UNPAID);
    HtlcNet::w(s.a).add_preimage(preimage);
    PeerTimings never;
    never.htlc_switch_interval = 3600;
    peer->set_timings(never);
  });
  s.net.h.run([&]() -> Awaitable<void> {
    auto [hops, amount, expiry] = calc_hops_data_for_payment({edge_to(s.a.node_id(), s.scid)}, 1'000'000, 1600);
    const OnionPacket onion = new_onion_packet({s.a.node_id()}, sha256(to_bytes("session")), hops, hash);
    const UpdateAddHtlc h = s.theirs->add_htlc(UpdateAddHtlc(UpdateAddHtlc::Fields{amount, hash, expiry, 0, std::nullopt}));
    s.remote->send("update_add_htlc", s.add_fields(h, onion.to_bytes()));
    s.remote_sign();
    co_await s.take_revocation();
    co_await s.take_commitment();
    s.remote_revoke();
    const auto fulfil = co_await s.remote->expect("update_fulfill_htlc");
    EXPECT_EQ(bytes_of(fulfil.payload, "payment_preimage"), preimage);
    // The settle is applied to the remote's state before our signature is taken, since that
    // signature is for a commitment without the HTLC.
    s.theirs->receive_htlc_settle(preimage, *h.htlc_id());
    co_await s.take_commitment();
    // One signature was for adding the HTLC, the second for removing it. The number must stay at 2
    // for the rest of the test.
    EXPECT_EQ(s.remote->count("commitment_signed"), 2u);
    // Wakes while our commitment waits for its revocation, and after it.
    for (int i = 0; i < 50; ++i) peer->wake_htlc_switch(s.ours->channel_id());
    Peer::wake_upstream_of(HtlcNet::w(s.a), *s.ours);
    s.remote_revoke();
    for (int i = 0; i < 50; ++i) peer->wake_htlc_switch(s.ours->channel_id());
    // The remote signs our commitment without the HTLC, which completes the removal on both sides
    // and leaves nothing pending.
    s.remote_sign();
    // Our revocation answers the remote's last message: whatever the wakes
    // had sent would have come before it.
    co_await s.take_revocation();
    EXPECT_EQ(s.remote->count("commitment_signed"), 2u);
    EXPECT_EQ(s.remote->count("update_fulfill_htlc"), 1u);
    EXPECT_FALSE(s.ours->has_pending_changes(LOCAL));
    EXPECT_FALSE(s.ours->has_pending_changes(REMOTE));
    EXPECT_TRUE(s.ours->hm().get_unfulfilled_htlcs().empty());
  }());
}

// Each way a shutdown can get stuck must end in an exception and not in an endless wait. The
// blocks use separate remotes, since every one leaves its connection or channel unusable for the
// next.
TEST(LNPeerHtlc, BoundedShutdownWaits) {
  PeerTimings quick;
  quick.network_timeout = 1;
  {
    SCOPED_TRACE("the remote never answers shutdown");
    ScriptedRemote s;
    auto peer = s.peer();
    s.net.h.on_loop([&] { peer->set_timings(quick); });
    EXPECT_THROW(s.net.h.run(peer->close_channel(s.ours->channel_id())), TimeoutError);
    // The timeout must come from waiting for the answer, so our own shutdown has to have gone out,
    // and just once.
    EXPECT_TRUE(s.net.h.on_loop([&] { return s.remote->count("shutdown") == 1; }));
  }
  {
    SCOPED_TRACE("the connection ends while we wait for their shutdown");
    ScriptedRemote s;
    auto peer = s.peer();
    // The remote hangs up instead of answering. The default timings stay in place here, and the
    // different exception type shows that the wait ended with the connection and not by running
    // out.
    s.remote->on_message = [](LnScriptedPeer& r, const LnScriptedPeer::Received& m) {
      if (m.name == "shutdown") r.close();
    };
    EXPECT_THROW(s.net.h.run(peer->close_channel(s.ours->channel_id())), LightningPeerConnectionClosed);
  }
  {
    SCOPED_TRACE("changes that cannot be signed hold shutdown back");
    ScriptedRemote s;
    auto peer = s.peer();
    s.net.h.on_loop([&] { peer->set_timings(quick); });
    s.net.h.on_loop([&] {
      // The remote never revokes our first commitment: the second HTLC
      // cannot be signed.
      const Bytes h1 = sha256(testing::preimage_of(1));
      // pay() sends the first HTLC and signs for it. The second is added to the channel directly
      // and stays an unsigned change, because a new signature has to wait for the revocation of
      // the one before.
      peer->pay({edge_to(s.remote->node_id(), s.scid)}, *s.ours, 10'000, h1, 576);
      s.ours->add_htlc(testing::make_htlc(10'000, 2, 2000));
    });
    EXPECT_THROW(s.net.h.run(peer->send_shutdown(s.ours)), TimeoutError);
    EXPECT_EQ(s.net.h.on_loop([&] { return s.remote->count("shutdown"); }), 0u);
    // The attempt gave up before sending anything, so the channel must still accept updates. A
    // block left behind would freeze it although the remote knows of no shutdown.
    EXPECT_TRUE(s.net.h.on_loop([&] { return s.ours->can_send_ctx_updates(); }));
  }
}

// Hostile channel messages: each ends the connection with its text and
// leaves the channel record as it was (a forced close changes the state
// only).
TEST(LNPeerHtlc, HostileChannelMessages) {
  // `prepare` brings the channel to the point where the bad message matters and returns it unsent,
  // so that the record can be saved in between. `text` must appear in the log, which ties the
  // disconnect to the intended check and not to some other one.
  struct Case {
    const char* name;
    testing::ChannelPairOptions options;
    std::function<void(Channel& ours, Channel& theirs)> before;  // before the connection
    // On the loop, once connected; may wait; returns the message to send.
    std::function<Awaitable<std::pair<std::string, json>>(ScriptedRemote&)> prepare;
    std::string text;
    bool force_closes;
  };
  testing::ChannelPairOptions fundee;
  // update_fee may come just from the side that funded the channel, so the two fee cases need the
  // remote as the funder. Otherwise they would fail on that rule before reaching the limits.
  fundee.alice_is_initiator = false;
  const Bytes onion(1366, 0);
  std::vector<Case> cases;
  // We offer an HTLC for preimage 7 and the remote claims it with 8. Waiting for our
  // commitment_signed makes sure the HTLC and its signature are already part of the saved record.
  cases.push_back({"wrong preimage", {}, {},
                   [](ScriptedRemote& s) -> Awaitable<std::pair<std::string, json>> {
                     HtlcNet::w(s.a).peer(s.remote->node_id())->pay({edge_to(s.remote->node_id(), s.scid)}, *s.ours, 10'000,
                                   sha256(testing::preimage_of(7)), 576);
                     co_await s.remote->expect("commitment_signed");
                     co_return std::pair<std::string, json>{
                         "update_fulfill_htlc", {{"channel_id", json_bytes(s.ours->channel_id())},
                                                 {"id", 0},
                                                 {"payment_preimage", json_bytes(testing::preimage_of(8))}}};
                   },
                   "peer fulfilled htlc 0 with a wrong preimage", false});
  // A locktime of 500'000'000 or more is read as a timestamp and not as a block height, so this is
  // the first value that cannot be an expiry height.
  cases.push_back({"cltv_expiry beyond block heights", {}, {},
                   [onion](ScriptedRemote& s) -> Awaitable<std::pair<std::string, json>> {
                     co_return std::pair<std::string, json>{
                         "update_add_htlc",
                         s.add_fields(testing::make_htlc(10'000, 9, 500'000'000).with_htlc_id(0), onion)};
                   },
                   "received update_add_htlc with cltv_expiry > BLOCKHEIGHT_MAX. value was 500000000", true});
  // 0x4002 is 16386 in decimal, the number in the log text. It lacks the BADONION bit 0x8000,
  // which every failure code in this message has to carry.
  cases.push_back({"malformed failure without BADONION", {}, {},
                   [](ScriptedRemote& s) -> Awaitable<std::pair<std::string, json>> {
                     co_return std::pair<std::string, json>{
                         "update_fail_malformed_htlc", {{"channel_id", json_bytes(s.ours->channel_id())},
                                                        {"id", 0},
                                                        {"sha256_of_onion", json_bytes(Bytes(32, 1))},
                                                        {"failure_code", 0x4002}}};
                   },
                   "received update_fail_malformed_htlc with unexpected failure code: 16386", true});
  // The signature is filler. Both cases using it expect the refusal to come from the state of the
  // channel, and the texts they look for would not appear if the signature were judged first.
  const auto empty_commitment = [](ScriptedRemote& s) -> json {
    return {{"channel_id", json_bytes(s.ours->channel_id())},
            {"signature", json_bytes(Bytes(64, 7))},
            {"num_htlcs", 0},
            {"htlc_signature", json_bytes(Bytes{})}};
  };
  cases.push_back({"commitment_signed without changes", {}, {},
                   [empty_commitment](ScriptedRemote& s) -> Awaitable<std::pair<std::string, json>> {
                     co_return std::pair<std::string, json>{"commitment_signed", empty_commitment(s)};
                   },
                   "received commitment_signed without pending changes", false});
  // `before` leaves us with a signed commitment we have not revoked for. The second HTLC is needed
  // so that there are pending changes, or the message would be refused for the reason in the case
  // above.
  cases.push_back({"commitment_signed before our revocation", {},
                   [](Channel& ours, Channel& theirs) {
                     // The remote signed a commitment we have not revoked for.
                     testing::send_htlc(theirs, ours, testing::make_htlc(10'000, 10, 2000));
                     testing::send_commitment(theirs, ours);
                   },
                   [onion, empty_commitment](ScriptedRemote& s) -> Awaitable<std::pair<std::string, json>> {
                     const UpdateAddHtlc h = s.theirs->add_htlc(testing::make_htlc(10'000, 11, 2000));
                     s.remote->send("update_add_htlc", s.add_fields(h, onion));
                     // Waits at most 500 times 10 ms for our side to take the second HTLC. The
                     // first had id 0 and this one has id 1, so the next id becomes 2. Without the
                     // wait the record could be saved too early and would differ afterwards.
                     for (int i = 0; i < 500 && s.ours->hm().get_next_htlc_id(REMOTE) < 2; ++i)
                       co_await sleep(std::chrono::milliseconds(10));
                     co_return std::pair<std::string, json>{"commitment_signed", empty_commitment(s)};
                   },
                   "received commitment_signed before we revoked previous ctx", false});
  // The other channel is real and known to our node, but it does not belong to this peer. Its own
  // seed keeps it apart from the first channel, and just the channel id in the message is
  // exchanged.
  cases.push_back({"update_add_htlc for another peer's channel", {}, {},
                   [onion](ScriptedRemote& s) -> Awaitable<std::pair<std::string, json>> {
                     testing::ChannelPairOptions o;
                     o.seed = 32;
                     o.alice_node_id = s.a.node_id();
                     auto other = testing::make_channel_pair(o);
                     std::shared_ptr<Channel> chan(std::move(other.alice));
                     HtlcNet::w(s.a).add_channel(chan);
                     json fields = s.add_fields(testing::make_htlc(10'000, 12, 2000).with_htlc_id(0), onion);
                     fields["channel_id"] = json_bytes(chan->channel_id());
                     co_return std::pair<std::string, json>{"update_add_htlc", fields};
                   },
                   "Got unknown update_add_htlc", false});
  cases.push_back({"update_fee below 253 sat/kw", fundee, {},
                   [](ScriptedRemote& s) -> Awaitable<std::pair<std::string, json>> {
                     co_return std::pair<std::string, json>{
                         "update_fee", {{"channel_id", json_bytes(s.ours->channel_id())}, {"feerate_per_kw", 252}}};
                   },
                   "update_fee: feerate 252 sat/kw is below the minimum of 253 sat/kw", false});
  // Our feerate is 2500 sat/kw, so 25000 is ten times as much and still allowed. 25001 is the
  // first value over the limit.
  cases.push_back({"update_fee above 10x ours", fundee, {},
                   [](ScriptedRemote& s) -> Awaitable<std::pair<std::string, json>> {
                     co_return std::pair<std::string, json>{
                         "update_fee", {{"channel_id", json_bytes(s.ours->channel_id())}, {"feerate_per_kw", 25001}}};
                   },
                   "update_fee: feerate 25001 sat/kw is more than 10 times our current feerate of 2500 sat/kw",
                   false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(true);
    ScriptedRemote s(c.options, c.before);
    json before;
    s.net.h.run([&]() -> Awaitable<void> {
      auto [name, fields] = co_await c.prepare(s);
      // Saved after `prepare` and right before the message goes out, so that the comparison shows
      // what the bad message changed and not what the preparation did.
      before = s.ours->storage()->to_json();
      s.remote->send(name, fields);
      EXPECT_TRUE(co_await s.remote->wait_closed(10));
    }());
    EXPECT_TRUE(log.contains(c.text)) << c.text;
    json after = s.record();
    if (c.force_closes) {
      EXPECT_EQ(after["state"], "FORCE_CLOSING");
      EXPECT_TRUE(s.net.h.on_loop([&] { return HtlcNet::w(s.a).force_closed.size() == 1; }));
      // The state is the one field a forced close may change. It is taken out of both records, so
      // the rest can be compared in full.
      before.erase("state");
      after.erase("state");
    }
    EXPECT_EQ(after, before);
  }
}

// Once our commitment is broadcast (FORCE_CLOSING), no flow sends an update,
// a signature or a revocation on the channel: not the switch when settling
// is allowed again, not a fulfil, fail, payment, fee update or shutdown,
// and not the answer to the remote's fulfil and commitment_signed, whose
// preimage is kept for the claim on chain.  The commitment out there stays
// our latest and unrevoked one.
TEST(LNPeerHtlc, NothingGoesOutOnAForceClosingChannel) {
  ScriptedRemote s;
  const Bytes offered_preimage = testing::preimage_of(701);
  const Bytes received_preimage = testing::preimage_of(702);
  const Bytes received_hash = sha256(received_preimage);
  // Settling is switched off before any HTLC exists, so the remote's payment stays held although
  // we know its preimage. That gives the switch real work to be tempted by later.
  s.net.h.on_loop([&] {
    HtlcNet::w(s.a).add_payment(received_hash, 1000, Direction::RECEIVED, PR_UNPAID);
    HtlcNet::w(s.a).add_preimage(received_preimage);
    HtlcNet::w(s.a).enable_htlc_settle().clear();
  });
  const std::shared_ptr<Peer> peer = s.peer();
  const std::vector<RouteEdge> to_remote{edge_to(s.remote->node_id(), s.scid)};
  s.net.h.run([&]() -> Awaitable<void> {
    // We offer one HTLC, committed both ways.
    const UpdateAddHtlc ours = peer->pay(to_remote, *s.ours, 10'000'000, sha256(offered_preimage), 576);
    co_await s.remote->expect("update_add_htlc");
    s.theirs->receive_htlc(ours);
    co_await s.take_commitment();
    s.remote_revoke();
    s.remote_sign();
    co_await s.take_revocation();
    // The remote offers one that we hold (settling is disabled).
    auto [hops, amount, expiry] = calc_hops_data_for_payment({edge_to(s.a.node_id(), s.scid)}, 1'000'000, 1600);
    const OnionPacket onion = new_onion_packet({s.a.node_id()}, sha256(to_bytes("session")), hops, received_hash);
    const UpdateAddHtlc theirs =
        s.theirs->add_htlc(UpdateAddHtlc(UpdateAddHtlc::Fields{amount, received_hash, expiry, 0, std::nullopt}));
    s.remote->send("update_add_htlc", s.add_fields(theirs, onion.to_bytes()));
    s.remote_sign();
    co_await s.take_revocation();
    co_await s.take_commitment();
    s.remote_revoke();
    // The switch now waits to settle it.
    co_await sleep(std::chrono::milliseconds(300));
  }());

  s.net.h.on_loop([&] { HtlcNet::w(s.a).try_force_closing(s.ours->channel_id()); });
  ASSERT_EQ(s.record()["state"], "FORCE_CLOSING");
  // The commitment numbers of both sides and the txid of the commitment we would broadcast. If any
  // of them moved, the transaction already out there would no longer be our latest one, or would
  // be revoked.
  struct Ctns {
    std::int64_t oldest_local, latest_local, oldest_remote, latest_remote;
    std::string broadcast;
    bool operator==(const Ctns&) const = default;
  };
  const auto ctns = [&] {
    return s.net.h.on_loop([&] {
      return Ctns{s.ours->get_oldest_unrevoked_ctn(LOCAL), s.ours->get_latest_ctn(LOCAL),
                  s.ours->get_oldest_unrevoked_ctn(REMOTE), s.ours->get_latest_ctn(REMOTE),
                  s.ours->force_close_tx().txid().value_or("")};
    });
  };
  const Ctns before = ctns();
  // Every message that would change, sign, revoke or shut down the channel. Their counts are
  // summed, so a single extra one of whichever kind shows up as a difference from the sum taken
  // before.
  const std::vector<std::string> updates{"update_add_htlc", "update_fulfill_htlc", "update_fail_htlc",
                                         "update_fail_malformed_htlc", "update_fee", "commitment_signed",
                                         "revoke_and_ack", "shutdown"};
  const auto sent_updates = [&] {
    return s.net.h.on_loop([&] {
      std::size_t n = 0;
      for (const std::string& name : updates) n += s.remote->count(name);
      return n;
    });
  };
  const std::size_t sent_before = sent_updates();

  struct Flow {
    const char* name;
    std::function<void()> act;  // on the loop
    // Calls that are asked to send one particular update must throw, so the caller learns that
    // nothing went out. Upkeep and the answers to the remote just do nothing.
    bool raises;
  };
  // The flows run in this order on the same channel and each is measured against the same starting
  // values. HTLC ids are counted separately for each side, so id 0 means our HTLC in the remote's
  // fulfil and the remote's HTLC in our own calls.
  const std::vector<Flow> flows = {
      {"the switch once settling is allowed", [&] { HtlcNet::w(s.a).enable_htlc_settle().set(); }, false},
      {"wakes of the switch",
       [&] {
         peer->wake_htlc_switch(s.ours->channel_id());
         Peer::wake_upstream_of(HtlcNet::w(s.a), *s.ours);
       },
       false},
      {"the remote fulfils ours and signs",
       [&] {
         // The remote settles in its own state first, so its signature matches a commitment
         // without the HTLC. The messages are valid, and the missing answer can only be due to the
         // state of our channel.
         s.theirs->settle_htlc(offered_preimage, 0);
         s.remote->send("update_fulfill_htlc", {{"channel_id", json_bytes(s.ours->channel_id())},
                                                {"id", 0},
                                                {"payment_preimage", json_bytes(offered_preimage)}});
         s.remote_sign();
       },
       false},
      {"fulfil", [&] { peer->fulfill_htlc(*s.ours, 0, received_preimage); }, true},
      {"fail", [&] { peer->fail_htlc(*s.ours, 0, Bytes(32, 1)); }, true},
      {"fail malformed",
       [&] {
         peer->fail_malformed_htlc(*s.ours, 0,
                                   OnionRoutingFailureMessage(OnionFailureCode::INVALID_ONION_VERSION, Bytes(32, 2)));
       },
       true},
      {"pay", [&] { peer->pay(to_remote, *s.ours, 20'000'000, sha256(testing::preimage_of(703)), 576); }, true},
      {"fee upkeep",
       [&] {
         // Four times the channel's feerate makes a fee update clearly due, so the absence of one
         // is a result and not just a lack of need.
         HtlcNet::w(s.a).feerate_per_kw = 4 * s.ours->get_latest_feerate(REMOTE);
         peer->maybe_update_fee(*s.ours);
       },
       false},
      {"commitment", [&] { EXPECT_FALSE(peer->maybe_send_commitment(*s.ours)); }, false},
      {"shutdown", [&] { EXPECT_FALSE(peer->can_send_shutdown(*s.ours)); }, false},
  };
  for (const Flow& f : flows) {
    SCOPED_TRACE(f.name);
    bool raised = false;
    s.net.h.on_loop([&] {
      // Exceptions are caught on the loop and turned into a flag, so a flow that throws does not
      // end the test and the counts can still be checked after it.
      try {
        f.act();
      } catch (const std::exception&) {
        raised = true;
      }
    });
    EXPECT_EQ(raised, f.raises);
    // Several switch rounds.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sent_updates(), sent_before);
    EXPECT_TRUE(ctns() == before);
  }
  // The connection has to be open still. On a closed one nothing would arrive at the remote
  // either, and the unchanged counts would prove nothing.
  EXPECT_TRUE(s.net.h.on_loop([&] { return !s.remote->closed(); }));
  // The remote's preimage is ours to claim on chain.
  EXPECT_EQ(s.net.h.on_loop([&] { return HtlcNet::w(s.a).get_preimage(sha256(offered_preimage)); }),
            std::optional<Bytes>(offered_preimage));
}

TEST(LNPeerHtlc, UpdateFeeWithinBoundsIsTaken) {
  testing::ChannelPairOptions fundee;
  fundee.alice_is_initiator = false;
  ScriptedRemote s(fundee);
  s.net.h.run([&]() -> Awaitable<void> {
    // The remote's own state takes the new feerate before it signs, since the feerate changes the
    // amounts in our commitment and a signature made with the old one would not verify.
    s.theirs->update_fee(25000, true);
    s.remote->send("update_fee", {{"channel_id", json_bytes(s.ours->channel_id())}, {"feerate_per_kw", 25000}});
    s.remote_sign();
    co_await s.take_revocation();
    // 25000 is exactly ten times the starting 2500 and so the highest value allowed. It is read
    // after our revocation, when the commitment with the new feerate has been accepted.
    EXPECT_EQ(s.ours->get_latest_feerate(LOCAL), 25000);
  }());
}

}  // namespace
}  // namespace vantorel::ln
