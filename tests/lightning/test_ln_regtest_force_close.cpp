// Force closes with HTLCs in flight, through daemons of the real binary on
// litecoind -regtest: once a node has broadcast its commitment it sends no
// update, signature or revocation on that channel any more, so the peer
// finds no revoked output to take; an HTLC of the broadcast commitment whose
// preimage the node knows or learns is claimed on chain (HTLC-success, then
// its output after the delay); and a payment whose forward cannot go on
// because the next channel has just been force-closed fails back to the
// payer, whose channel then closes cooperatively.
//
// Every check that matters is made on chain: what spends each output of the
// commitment, whose wallet it reaches, and the confirmed balances.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/util.h"
#include "tests/support/ln_daemon_net.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::coins_to_sat;
using test_support::LnDaemon;
using test_support::LnDaemonNet;
using test_support::Outcome;

constexpr std::int64_t kFundingSat = 300'000;
// The to_self_delay the harness sets on every node.
constexpr int kDelay = 6;

// Where one output of a transaction ended up: the wallet it reached
// (directly or through at most two spending transactions) and how much of
// it arrived there.
struct Fate {
  std::string owner;  // a daemon's name, or "" when nobody's
  std::int64_t sat = 0;
  std::vector<std::string> spenders;  // the transactions on the way
};

class ForceCloseNet {
 public:
  ForceCloseNet() = default;
  LnDaemonNet net;

  // A -> B -> C: B forwards, A and B funded, both channels OPEN.
  struct Line {
    LnDaemon* a = nullptr;
    LnDaemon* b = nullptr;
    LnDaemon* c = nullptr;
    std::string ab, bc;  // channel points ("" when an open failed)
  };
  Line line_of_three() {
    Line l;
    l.a = &net.add("a");
    l.b = &net.add("b", {{"lightning_forward_payments", true}});
    l.c = &net.add("c");
    net.fund(*l.a, "0.01");
    net.fund(*l.b, "0.01");
    l.ab = net.open(*l.a, *l.b, kFundingSat);
    l.bc = net.open(*l.b, *l.c, kFundingSat);
    return l;
  }

  // The daemon whose wallet has `address`, or null.
  const LnDaemon* owner_of(const std::vector<const LnDaemon*>& owners, const std::string& address) const {
    if (address.empty()) return nullptr;
    for (const LnDaemon* o : owners)
      if (o->ok({"ismine", address}) == "true") return o;
    return nullptr;
  }

  // Follows output `n` of `txid` until it reaches a wallet of `owners`;
  // waits (bounded) for each spender, mining a block now and then so that
  // the sweeps waiting for their delays go out.
  Fate follow(const std::string& txid, int n, int from_height, const std::vector<const LnDaemon*>& owners,
              int depth = 0) {
    Fate fate;
    const json tx = net.decoded_tx(txid);
    const json& out = tx.at("vout").at(n);
    if (const LnDaemon* o = owner_of(owners, test_support::output_address(out))) {
      fate.owner = o->name;
      fate.sat = coins_to_sat(out.at("value"));
      return fate;
    }
    if (depth >= 2) return fate;
    std::optional<std::string> spender;
    int mined = 0;
    const bool spent = LnDaemonNet::wait(
        [&] {
          if ((spender = net.spender_of(txid, n, from_height)).has_value()) return true;
          // A sweep that waits for its delay goes out with a later block.
          if (mined < 2 * kDelay) {
            net.mine(1);
            ++mined;
          }
          return false;
        },
        90s, 500ms);
    EXPECT_TRUE(spent) << "output " << n << " of " << txid << " was never spent";
    if (!spender) return fate;
    Fate next = follow(*spender, 0, from_height, owners, depth + 1);
    next.spenders.insert(next.spenders.begin(), *spender);
    return next;
  }

  // The fate of every output of a closing transaction, by output index.
  // Each reaches a wallet with its whole value less the fees of the
  // transactions on the way, none of them above what the regtest rate
  // asks of a sweep.
  std::map<int, Fate> settle(const std::string& txid, int from_height, const std::vector<const LnDaemon*>& owners) {
    std::map<int, Fate> fates;
    const json tx = net.decoded_tx(txid);
    for (const json& out : tx.at("vout")) {
      const int n = out.at("n").get<int>();
      SCOPED_TRACE("output " + std::to_string(n) + " of " + txid);
      fates[n] = follow(txid, n, from_height, owners);
      const Fate& fate = fates[n];
      EXPECT_FALSE(fate.owner.empty());
      if (fate.owner.empty()) continue;
      std::int64_t fees = 0;
      for (const std::string& spender : fate.spenders) {
        const std::int64_t fee = net.node_fee(spender);
        EXPECT_GT(fee, 0);
        EXPECT_LT(fee, 50'000);
        fees += fee;
      }
      EXPECT_EQ(fate.sat, coins_to_sat(out.at("value")) - fees);
    }
    return fates;
  }

  // The confirmed on-chain balance once the mempool is mined.
  std::int64_t onchain(const LnDaemon& d) {
    if (!net.node().rpc("getrawmempool").empty()) net.mine(1);
    std::optional<std::int64_t> sat;
    EXPECT_TRUE(LnDaemonNet::wait([&] { return (sat = net.confirmed_sat(d)).has_value(); }, 60s));
    return sat.value_or(-1);
  }

  bool htlc_pending(const LnDaemon& d, const std::string& point, bool sent) const {
    const json c = net.channel(d, point);
    return c.is_object() && c.value(sent ? "local_unsettled_sent" : "remote_unsettled_sent", 0) > 0;
  }
};

// The lines of a daemon's log that mention `what` (for failure messages).
std::string log_lines(const LnDaemon& d, const std::string& what) {
  const std::string text = d.home->log_text();
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(what) != std::string::npos) out += d.name + ": " + line + "\n";
    start = end + 1;
  }
  return out;
}

// The index of the output of `tx` worth `sat` (-1 when none is).
int output_worth(const json& tx, std::int64_t sat) {
  for (const json& out : tx.at("vout"))
    if (coins_to_sat(out.at("value")) == sat) return out.at("n").get<int>();
  return -1;
}

// Whether a transaction spends an HTLC output with the preimage of
// `payment_hash` (an HTLC-success witness: empty, two signatures, the
// preimage, the script).
bool spends_with_preimage(const json& tx, const std::string& payment_hash) {
  for (const json& in : tx.at("vin")) {
    const json w = in.value("txinwitness", json::array());
    if (w.size() == 5 && w[3].is_string() && bh2u(sha256(bfh(w[3].get<std::string>()))) == payment_hash) return true;
  }
  return false;
}

std::string payment_hash_of(const LnDaemon& d, const std::string& invoice) {
  return d.run_json({"decode_invoice", invoice}).value("rhash", "");
}

// C, holding an incoming HTLC of B's, force-closes and only then lets its
// node settle: nothing goes to B off chain, C claims the HTLC with its
// preimage, and B finds no revoked output of C's to take.
TEST(LNRegtestForceClose, PayeeForceClosesWithAnIncomingHtlcAndClaimsItOnChain) {
  ForceCloseNet t;
  if (!t.net.ready()) GTEST_SKIP() << t.net.skip_reason();
  LnDaemon& b = t.net.add("b");
  LnDaemon& c = t.net.add("c");
  t.net.fund(b, "0.01");
  const std::string point = t.net.open(b, c, kFundingSat);
  ASSERT_FALSE(point.empty());
  // C holds something of its own in the channel.
  constexpr std::int64_t kPaid = 60'000;
  const json paid = b.run_json({"lnpay", t.net.invoice(c, kPaid, "first")});
  ASSERT_EQ(paid.value("success", false), true) << paid.dump();
  ASSERT_TRUE(t.net.wait_channel(c, point, [](const json& ch) { return ch.value("remote_unsettled_sent", -1) == 0; }));

  // Regtest's fixed fee rates take some 70,000 sat of the two
  // transactions that bring an HTLC of our commitment home.
  constexpr std::int64_t kHtlc = 100'000;
  c.ok({"enable_htlc_settle", "false"});
  const std::string invoice = t.net.invoice(c, kHtlc, "held");
  const std::string hash = payment_hash_of(c, invoice);
  auto paying = std::async(std::launch::async, [&] { return b.run({"lnpay", invoice, "--timeout", "120"}); });
  ASSERT_TRUE(LnDaemonNet::wait([&] { return t.htlc_pending(b, point, true) && t.htlc_pending(c, point, false); }));
  // The exchange that commits it both ways ends at once.
  std::this_thread::sleep_for(1s);
  const std::int64_t b_onchain = t.onchain(b);
  const std::int64_t c_onchain = t.onchain(c);

  const int height = t.net.height();
  const std::string ctx = c.ok({"close_channel", point, "--force"});
  ASSERT_EQ(ctx.size(), 64u) << ctx;
  ASSERT_TRUE(t.net.wait_state(c, point, "FORCE_CLOSING", 10s));
  c.ok({"enable_htlc_settle", "true"});
  // A node that settled off chain now would do so within a few rounds of
  // its HTLC switch (0.1 s each).
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(LnDaemonNet::wait([&] { return t.net.in_mempool(ctx); }, 30s));
  t.net.mine(1);

  const json ctx_tx = t.net.decoded_tx(ctx);
  const int htlc_out = output_worth(ctx_tx, kHtlc);
  ASSERT_GE(htlc_out, 0) << ctx_tx.dump();
  const std::map<int, Fate> fates = t.settle(ctx, height, {&b, &c});
  // The last sweeps are mined.
  t.net.mine(1);
  std::int64_t to_b = 0;
  std::int64_t to_c = 0;
  for (const auto& [n, fate] : fates) {
    SCOPED_TRACE("output " + std::to_string(n));
    (fate.owner == "b" ? to_b : to_c) += fate.sat;
    if (fate.owner == "b") {
      // B's own output, paid to its wallet by the commitment itself: B
      // took nothing of C's by revocation.
      EXPECT_TRUE(fate.spenders.empty());
    }
  }
  EXPECT_EQ(fates.size(), 3u) << "C's own output, B's and the HTLC";
  // The HTLC went to C through its HTLC-success transaction and the
  // sweep of that one's output.
  const Fate& htlc = fates.at(htlc_out);
  EXPECT_EQ(htlc.owner, "c") << log_lines(c, "redeem") << log_lines(c, "sweep") << log_lines(c, "htlc");
  ASSERT_EQ(htlc.spenders.size(), 2u) << (htlc.spenders.empty() ? "" : t.net.decoded_tx(htlc.spenders[0]).dump())
                                      << ctx_tx.dump() << log_lines(c, "fee");
  EXPECT_TRUE(spends_with_preimage(t.net.decoded_tx(htlc.spenders[0]), hash));
  // C has its own part and the HTLC less the fees of their sweeps; B
  // exactly its own part (the funder's, less the commitment's fee).
  EXPECT_GT(to_c, kPaid + kHtlc - 150'000);
  EXPECT_LT(to_c, kPaid + kHtlc);
  EXPECT_EQ(to_b + kPaid + kHtlc + t.net.node_fee(ctx), kFundingSat);
  EXPECT_NE(c.home->log_text().find("we force closed"), std::string::npos);
  // C never settled the held HTLC (its second) off chain.
  const std::string scid = t.net.channel(c, point).value("short_channel_id", "?");
  EXPECT_EQ(log_lines(c, "_fulfill_htlc. chan " + scid + ". htlc_id 1"), "");
  EXPECT_EQ(b.home->log_text().find("to_local_for_revoked_ctx"), std::string::npos);
  EXPECT_TRUE(t.net.wait_confirmed_sat(c, c_onchain + to_c, 90s));
  EXPECT_TRUE(t.net.wait_confirmed_sat(b, b_onchain + to_b, 90s));

  // B learnt the preimage from C's claim: its payment succeeded.
  const Outcome result = paying.get();
  const json answer = json::parse(result.out, nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer.value("success", false)) << result.out << result.err;
}

// B forwards A's HTLC to C and force-closes its channel to A while C holds
// the HTLC; when C settles, B claims A's HTLC on chain with the preimage
// instead of settling it off chain on the broadcast commitment.
TEST(LNRegtestForceClose, ForwarderForceClosesUpstreamAndClaimsTheHtlcOnChain) {
  ForceCloseNet t;
  if (!t.net.ready()) GTEST_SKIP() << t.net.skip_reason();
  const ForceCloseNet::Line line = t.line_of_three();
  ASSERT_FALSE(line.ab.empty() || line.bc.empty());
  LnDaemon& a = *line.a;
  LnDaemon& b = *line.b;
  LnDaemon& c = *line.c;
  const std::string& ab = line.ab;
  const std::string& bc = line.bc;

  constexpr std::int64_t kAmount = 100'000;
  c.ok({"enable_htlc_settle", "false"});
  const std::string invoice = t.net.invoice(c, kAmount, "through b");
  const std::string hash = payment_hash_of(c, invoice);
  auto paying = std::async(std::launch::async, [&] { return a.run({"lnpay", invoice, "--timeout", "120"}); });
  ASSERT_TRUE(LnDaemonNet::wait([&] { return t.htlc_pending(b, bc, true) && t.htlc_pending(c, bc, false); }));
  std::this_thread::sleep_for(1s);
  const std::int64_t a_onchain = t.onchain(a);
  const std::int64_t b_onchain = t.onchain(b);

  const int height = t.net.height();
  const std::string ctx = b.ok({"close_channel", ab, "--force"});
  ASSERT_EQ(ctx.size(), 64u) << ctx;
  ASSERT_TRUE(t.net.wait_state(b, ab, "FORCE_CLOSING", 10s));
  // C settles with B: B learns the preimage.
  c.ok({"enable_htlc_settle", "true"});
  ASSERT_TRUE(t.net.wait_channel(c, bc, [](const json& ch) { return ch.value("remote_unsettled_sent", -1) == 0; }));
  ASSERT_TRUE(LnDaemonNet::wait([&] { return t.net.in_mempool(ctx); }, 30s));
  t.net.mine(1);

  const json ctx_tx = t.net.decoded_tx(ctx);
  // A's HTLC as B forwarded it: the amount and B's fee.
  int htlc_out = -1;
  std::int64_t htlc_sat = 0;
  for (const json& out : ctx_tx.at("vout")) {
    const std::int64_t v = coins_to_sat(out.at("value"));
    if (v > kAmount && v < kAmount + 100) {
      htlc_out = out.at("n").get<int>();
      htlc_sat = v;
    }
  }
  ASSERT_GE(htlc_out, 0) << ctx_tx.dump();
  const std::map<int, Fate> fates = t.settle(ctx, height, {&a, &b});
  t.net.mine(1);
  const Fate& htlc = fates.at(htlc_out);
  EXPECT_EQ(htlc.owner, "b") << log_lines(b, "redeem") << log_lines(b, "sweep") << log_lines(b, "htlc");
  ASSERT_EQ(htlc.spenders.size(), 2u);
  EXPECT_TRUE(spends_with_preimage(t.net.decoded_tx(htlc.spenders[0]), hash));
  std::int64_t to_a = 0;
  std::int64_t to_b = 0;
  for (const auto& [n, fate] : fates) {
    SCOPED_TRACE("output " + std::to_string(n));
    (fate.owner == "a" ? to_a : to_b) += fate.sat;
    // A's output is paid to its wallet by the commitment itself.
    if (fate.owner == "a") {
      EXPECT_TRUE(fate.spenders.empty());
    }
  }
  // A kept its part less the commitment's fee; B got the HTLC (B had
  // nothing of its own in the channel).
  EXPECT_EQ(to_a + htlc_sat + t.net.node_fee(ctx), kFundingSat);
  EXPECT_EQ(to_b, htlc.sat);
  EXPECT_EQ(a.home->log_text().find("to_local_for_revoked_ctx"), std::string::npos);
  // B settled A's HTLC on chain only, never off chain on the broadcast
  // commitment.
  const std::string scid = t.net.channel(b, ab).value("short_channel_id", "?");
  EXPECT_EQ(log_lines(b, "_fulfill_htlc. chan " + scid), "");
  EXPECT_TRUE(t.net.wait_confirmed_sat(b, b_onchain + to_b, 90s));
  EXPECT_TRUE(t.net.wait_confirmed_sat(a, a_onchain + to_a, 90s));
  // A learnt the preimage from B's claim.
  const Outcome result = paying.get();
  const json answer = json::parse(result.out, nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer.value("success", false)) << result.out << result.err;
}

// C force-closes its channel to B; A's payment to C reaches B, whose
// forward C refuses.  B fails A's HTLC back once C's commitment, without the
// HTLC, is deep enough: A's lnpay reports the failure, A's HTLC is gone,
// and A's channel to B closes cooperatively.
TEST(LNRegtestForceClose, PaymentIntoAJustForceClosedChannelFailsBack) {
  ForceCloseNet t;
  if (!t.net.ready()) GTEST_SKIP() << t.net.skip_reason();
  const ForceCloseNet::Line line = t.line_of_three();
  ASSERT_FALSE(line.ab.empty() || line.bc.empty());
  LnDaemon& a = *line.a;
  LnDaemon& b = *line.b;
  LnDaemon& c = *line.c;
  const std::string& ab = line.ab;
  const std::string& bc = line.bc;

  const std::string invoice = t.net.invoice(c, 30'000, "too late");
  const std::string ctx = c.ok({"close_channel", bc, "--force"});
  ASSERT_EQ(ctx.size(), 64u) << ctx;
  ASSERT_TRUE(t.net.wait_state(c, bc, "FORCE_CLOSING", 10s));
  auto paying = std::async(std::launch::async, [&] { return a.run({"lnpay", invoice, "--timeout", "120"}); });
  ASSERT_TRUE(LnDaemonNet::wait([&] { return t.htlc_pending(a, ab, true); }, 30s));
  ASSERT_TRUE(LnDaemonNet::wait([&] { return t.net.in_mempool(ctx); }, 30s));
  // C's commitment is mined and buried; the payment ends meanwhile.
  int mined = 0;
  EXPECT_TRUE(LnDaemonNet::wait(
      [&] {
        if (paying.wait_for(0s) == std::future_status::ready) return true;
        if (mined < 10) {
          t.net.mine(1);
          ++mined;
        }
        return false;
      },
      90s, 1s));
  ASSERT_EQ(paying.wait_for(30s), std::future_status::ready);
  const Outcome result = paying.get();
  const json answer = json::parse(result.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << result.out << result.err;
  EXPECT_EQ(answer.value("success", true), false) << answer.dump();
  ASSERT_FALSE(answer.value("log", json::array()).empty()) << answer.dump();
  EXPECT_NE(answer["log"].back().dump().find("PERMANENT_CHANNEL_FAILURE"), std::string::npos) << answer.dump();
  // B reported its pending HTLC a few times at most, not every 0.1 s.
  const std::string b_log = b.home->log_text();
  std::size_t reported = 0;
  for (std::size_t at = b_log.find("found unfulfilled htlc"); at != std::string::npos;
       at = b_log.find("found unfulfilled htlc", at + 1))
    ++reported;
  EXPECT_LE(reported, 3u);

  // Nothing is left in A's channel, which closes cooperatively.
  for (const LnDaemon* d : {&a, &b})
    EXPECT_TRUE(t.net.wait_channel(*d, ab, [](const json& ch) {
      return ch.value("local_unsettled_sent", -1) == 0 && ch.value("remote_unsettled_sent", -1) == 0;
    })) << d->name;
  const std::int64_t a_local = t.net.channel(a, ab).value("local_balance", 0);
  EXPECT_EQ(a_local, kFundingSat);
  const Outcome closed = a.run({"close_channel", ab});
  ASSERT_EQ(closed.status, 0) << closed.out << closed.err;
  std::string closing = closed.out;
  while (!closing.empty() && (closing.back() == '\n' || closing.back() == '\r')) closing.pop_back();
  ASSERT_EQ(closing.size(), 64u) << closed.out << closed.err;
  ASSERT_TRUE(LnDaemonNet::wait([&] { return t.net.in_mempool(closing); }, 30s));
  t.net.mine(1);
  for (const LnDaemon* d : {&a, &b})
    EXPECT_TRUE(t.net.wait_channel(*d, ab, [](const json& ch) {
      const std::string s = ch.value("state", "");
      return s == "CLOSED" || s == "REDEEMED";
    })) << d->name;
}

}  // namespace
}  // namespace vantorel::ln
