// Lightning end to end through daemons of the real binary: three nodes A, B
// and C, each a daemon in its own home with a p2wpkh wallet funded from
// litecoind -regtest (through the test wallet server), listening on
// loopback.  A opens a channel to B and B one to C from the command line;
// A pays C's requests through B; payments that must fail fail, or are
// refused, and a payer killed mid-payment pays once; revoked commitments
// are punished by the victim and, with the victim stopped, by its remote
// watchtower; channels close cooperatively and by force with every output
// on chain as the wallets count it; a node killed mid-open or mid-close
// restarts with nothing stranded.
//
// The tests of the suite share one network and run in order: each leaves
// the channels as the next one expects.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/util.h"
#include "tests/support/ln_daemon_net.h"
#include "tests/support/test_util.h"
#include "tests/support/test_http_client.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;
using test_support::coins_to_sat;
using test_support::free_loopback_port;
using test_support::LnDaemon;
using test_support::LnDaemonNet;
using test_support::Outcome;

constexpr std::int64_t kFundingSat = 500'000;
constexpr const char* kTowerUser = "tower";
constexpr const char* kTowerPassword = "tower-secret-for-tests";

std::string txid_of(const std::string& point) { return point.substr(0, point.find(':')); }
int index_of(const std::string& point) { return std::stoi(point.substr(point.find(':') + 1)); }

// The payment history entry of a hash, or null.
json history_entry(const LnDaemon& d, const std::string& payment_hash) {
  const json history = d.run_json({"lightning_history"});
  json found = nullptr;
  int count = 0;
  for (const json& item : history)
    if (item.value("payment_hash", "") == payment_hash) {
      found = item;
      ++count;
    }
  EXPECT_LE(count, 1) << d.name << " lists the payment " << count << " times: " << history.dump();
  return found;
}

// Our side of a channel in whole base units, as list_channels shows it.
std::int64_t local_sat(const json& chan) { return chan.at("local_balance").get<std::int64_t>(); }

class LnDaemons : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new LnDaemonNet;
    if (!net_->ready()) return;
    tower_port_ = free_loopback_port();
    a_ = &net_->add("a");
    b_ = &net_->add("b", {{"lightning_forward_payments", true}});
    c_ = &net_->add("c", {{"run_local_watchtower", true},
                          {"watchtower_address", "127.0.0.1:" + std::to_string(tower_port_)},
                          {"watchtower_user", kTowerUser},
                          {"watchtower_password", kTowerPassword}});
    if (::testing::Test::HasFailure()) return;
    net_->fund(*a_, "0.05");
    net_->fund(*b_, "0.02");
    ab_ = net_->open(*a_, *b_, kFundingSat);
    bc_ = net_->open(*b_, *c_, kFundingSat);
    // A's commitment before any payment: revoked by the first one.
    if (!ab_.empty()) ab_ctx0_ = a_->ok({"get_channel_ctx", ab_, "--iknowwhatimdoing"});
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }

  void SetUp() override {
    if (!net_ || !net_->ready()) GTEST_SKIP() << (net_ ? net_->skip_reason() : "no network");
    ASSERT_FALSE(ab_.empty() || bc_.empty()) << "the channels of the suite did not open";
    for (LnDaemon* d : {a_, b_, c_})
      if (!d->running()) net_->start(*d);
  }

  LnDaemonNet& net() { return *net_; }
  LnDaemon& a() { return *a_; }
  LnDaemon& b() { return *b_; }
  LnDaemon& c() { return *c_; }

  // lnpay through A's daemon; the printed result.
  static json lnpay(const std::string& invoice, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"lnpay", invoice};
    args.insert(args.end(), options.begin(), options.end());
    return a_->run_json(args);
  }

  // Until both sides of a channel hold no HTLC any more.
  void wait_settled(const std::string& point, LnDaemon& x, LnDaemon& y) {
    for (LnDaemon* d : {&x, &y})
      EXPECT_TRUE(net_->wait_channel(*d, point, [](const json& c) {
        return c.value("local_unsettled_sent", -1) == 0 && c.value("remote_unsettled_sent", -1) == 0;
      })) << d->name;
  }

  // Where the outputs of a closing transaction went: each output pays one
  // of the `owners`' wallets, or is spent (waited for) by a transaction
  // that pays them.  Base units reaching each owner, by name.
  std::map<std::string, std::int64_t> settle(const std::string& txid, int from_height,
                                             const std::vector<const LnDaemon*>& owners) {
    std::map<std::string, std::int64_t> got;
    for (const LnDaemon* o : owners) got[o->name] = 0;
    // A stopped owner is asked offline.
    const auto owner_of = [&](const std::string& address) -> const LnDaemon* {
      for (const LnDaemon* o : owners) {
        const std::string mine =
            o->running() ? o->ok({"ismine", address}) : o->ok({"--offline", "ismine", address});
        if (mine == "true") return o;
      }
      return nullptr;
    };
    const json tx = net_->decoded_tx(txid);
    for (const json& out : tx.at("vout")) {
      const std::string address = test_support::output_address(out);
      if (const LnDaemon* o = address.empty() ? nullptr : owner_of(address)) {
        got[o->name] += coins_to_sat(out.at("value"));
        continue;
      }
      const int n = out.at("n").get<int>();
      std::optional<std::string> spender;
      EXPECT_TRUE(net_->wait([&] { return (spender = net_->spender_of(txid, n, from_height)).has_value(); }, 60s))
          << "output " << n << " of " << txid << " was never spent";
      if (!spender) continue;
      const json sweep = net_->decoded_tx(*spender);
      for (const json& o : sweep.at("vout")) {
        const std::string to = test_support::output_address(o);
        if (const LnDaemon* owner = to.empty() ? nullptr : owner_of(to)) got[owner->name] += coins_to_sat(o.at("value"));
        else ADD_FAILURE() << "the spender " << *spender << " of output " << n << " pays " << to << ", nobody's";
      }
    }
    return got;
  }

  // The wallet's confirmed on-chain balance, once the node's mempool is
  // mined.
  static std::int64_t onchain(const LnDaemon& d) {
    if (!net_->node().rpc("getrawmempool").empty()) net_->mine(1);
    std::optional<std::int64_t> sat;
    EXPECT_TRUE(net_->wait([&] { return (sat = net_->confirmed_sat(d)).has_value(); }, 60s))
        << d.name << ": " << d.ok({"getbalance"});
    return sat.value_or(-1);
  }

  // Until the channel is OPEN and reestablished on both sides (after a
  // restart its peers reconnect first).
  void wait_usable(const std::string& point, LnDaemon& x, LnDaemon& y) {
    for (LnDaemon* d : {&x, &y})
      EXPECT_TRUE(net_->wait_channel(*d, point, [](const json& c) {
        return c.value("state", "") == "OPEN" && c.value("peer_state", "") == "GOOD";
      })) << d->name;
  }

  // A pays `d`'s request of `amount` sat over their channel.
  void pay_directly(LnDaemon& d, std::int64_t amount) {
    const json paid = lnpay(net_->invoice(d, amount, "direct"));
    EXPECT_EQ(paid.value("success", false), true) << paid.dump();
  }

  // The highest commitment number C's watchtower server holds sweeps for.
  static std::int64_t tower_ctn(const std::string& point, const std::string& address) {
    test_support::ClientRequest request;
    request.method = "POST";
    request.body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "get_ctn"}, {"params", json::array({point, address})}}
                       .dump();
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Basic " + base64_encode(to_bytes(std::string(kTowerUser) + ":" +
                                                                           kTowerPassword))}};
    try {
      const auto reply = test_support::http_call(tower_port_, request);
      const json answer = json::parse(reply.body, nullptr, false);
      if (reply.status == 200 && answer.is_object() && answer.contains("result") &&
          answer["result"].is_number_integer())
        return answer["result"].get<std::int64_t>();
    } catch (const std::exception&) {
    }
    return -1;
  }

  static LnDaemonNet* net_;
  static LnDaemon* a_;
  static LnDaemon* b_;
  static LnDaemon* c_;
  static std::uint16_t tower_port_;
  static std::string ab_, bc_, ab_ctx0_;
  static json first_payment_;  // {"invoice", "payment_hash"}
};

LnDaemonNet* LnDaemons::net_ = nullptr;
LnDaemon* LnDaemons::a_ = nullptr;
LnDaemon* LnDaemons::b_ = nullptr;
LnDaemon* LnDaemons::c_ = nullptr;
std::uint16_t LnDaemons::tower_port_ = 0;
std::string LnDaemons::ab_;
std::string LnDaemons::bc_;
std::string LnDaemons::ab_ctx0_;
json LnDaemons::first_payment_;

TEST_F(LnDaemons, ChannelsOpenedFromTheCommandLineAreOpenOnBothSides) {
  struct Side {
    LnDaemon* d;
    const std::string* point;
    LnDaemon* peer;
    std::int64_t local, remote;
  };
  const std::vector<Side> sides = {
      {a_, &ab_, b_, kFundingSat, 0},
      {b_, &ab_, a_, 0, kFundingSat},
      {b_, &bc_, c_, kFundingSat, 0},
      {c_, &bc_, b_, 0, kFundingSat},
  };
  for (const Side& s : sides) {
    SCOPED_TRACE(s.d->name + " " + *s.point);
    const json chan = net().channel(*s.d, *s.point);
    ASSERT_TRUE(chan.is_object());
    EXPECT_EQ(chan["state"], "OPEN");
    EXPECT_EQ(chan["peer_state"], "GOOD");
    EXPECT_EQ(chan["remote_pubkey"], s.peer->node_id);
    EXPECT_TRUE(std::regex_match(chan.value("short_channel_id", ""), std::regex(R"(\d+x\d+x\d+)"))) << chan.dump();
    EXPECT_EQ(chan["local_balance"], s.local);
    EXPECT_EQ(chan["remote_balance"], s.remote);
    EXPECT_EQ(chan["local_reserve"], kFundingSat / 100);
    EXPECT_EQ(chan["remote_reserve"], kFundingSat / 100);
    EXPECT_EQ(chan["local_unsettled_sent"], 0);
    EXPECT_EQ(chan["remote_unsettled_sent"], 0);
  }
  // The funding transactions are mined, with an output of the channel's
  // capacity at the channel point.
  for (const std::string* point : {&ab_, &bc_}) {
    EXPECT_GE(net().confirmations(txid_of(*point)), 3);
    const json tx = net().decoded_tx(txid_of(*point));
    EXPECT_EQ(coins_to_sat(tx.at("vout").at(index_of(*point)).at("value")), kFundingSat);
  }
  // The developer command that hands out a commitment asks first.
  const std::string warning = a().refusal({"get_channel_ctx", ab_});
  EXPECT_NE(warning.find("WARNING: this command is potentially unsafe.\n"
                         "To proceed, try again, with the --iknowwhatimdoing option."),
            std::string::npos)
      << warning;
}

TEST_F(LnDaemons, PaymentThroughBIsInEveryHistory) {
  const json ab_before = net().channel(a(), ab_);
  const json bc_before = net().channel(c(), bc_);
  constexpr std::int64_t amount = 20'000;
  const std::string invoice = net().invoice(c(), amount, "coffee through b");
  const json paid = lnpay(invoice);
  ASSERT_EQ(paid.value("success", false), true) << paid.dump();
  const std::string hash = paid.at("payment_hash").get<std::string>();
  const std::string preimage = paid.value("preimage", "");
  EXPECT_EQ(bh2u(sha256(bfh(preimage))), hash);
  first_payment_ = {{"invoice", invoice}, {"payment_hash", hash}};
  wait_settled(ab_, a(), b());
  wait_settled(bc_, b(), c());

  // A sent the amount and B's fee; C received the amount; B kept its fee
  // and lists a forward, which belongs to no payment of its own.
  const json sent = history_entry(a(), hash);
  const json received = history_entry(c(), hash);
  const json forward = history_entry(b(), hash);
  ASSERT_TRUE(sent.is_object() && received.is_object() && forward.is_object())
      << sent.dump() << received.dump() << forward.dump();
  EXPECT_EQ(sent["direction"], "sent");
  EXPECT_EQ(received["direction"], "received");
  EXPECT_EQ(forward["direction"], "forwarding");
  EXPECT_EQ(received["amount_msat"], amount * 1000);
  const std::int64_t fee_msat = forward.at("amount_msat").get<std::int64_t>();
  EXPECT_GT(fee_msat, 0);
  EXPECT_EQ(sent["amount_msat"], -(amount * 1000 + fee_msat));
  EXPECT_EQ(sent["fee_msat"], fee_msat);
  EXPECT_EQ(sent["preimage"], preimage);
  EXPECT_EQ(received["preimage"], preimage);
  EXPECT_EQ(received["label"], "coffee through b");

  // The channels moved by the same amounts (whole base units).
  EXPECT_EQ(local_sat(net().channel(c(), bc_)), local_sat(bc_before) + amount);
  EXPECT_EQ(local_sat(net().channel(a(), ab_)),
            (local_sat(ab_before) * 1000 - amount * 1000 - fee_msat) / 1000);
}

TEST_F(LnDaemons, PaymentsThatCannotBeMadeAreRefused) {
  ASSERT_TRUE(first_payment_.is_object()) << "needs the first payment";
  const std::string expiring = net().invoice(c(), 1000, "soon gone", 1);
  const json decoded = a().run_json({"decode_invoice", expiring});
  const std::int64_t expires_at = decoded.at("time").get<std::int64_t>() + decoded.at("exp").get<std::int64_t>();
  ASSERT_GT(expires_at, 1'600'000'000) << decoded.dump();
  ASSERT_TRUE(net().wait(
      [&] { return std::chrono::system_clock::now().time_since_epoch() > std::chrono::seconds(expires_at + 1); },
      10s, 100ms));
  struct Case {
    const char* what;
    std::string invoice;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"expired", expiring, "This invoice has expired"},
      {"paid already", first_payment_["invoice"].get<std::string>(), "This invoice has been paid already"},
      {"no invoice", "lnbcrt1notaninvoice", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = a().refusal({"lnpay", c.invoice});
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
  }
  // Nothing of them reached a channel.
  wait_settled(ab_, a(), b());
}

TEST_F(LnDaemons, WithoutForwardingAtBEveryAttemptFails) {
  const json ab_before = net().channel(a(), ab_);
  ASSERT_EQ(b().ok({"setconfig", "lightning_forward_payments", "false"}), "true");
  const std::string invoice = net().invoice(c(), 5000, "not forwarded");
  const json result = lnpay(invoice, {"--attempts", "3"});
  ASSERT_EQ(b().ok({"setconfig", "lightning_forward_payments", "true"}), "true");
  a().ok({"clear_ln_blacklist"});
  EXPECT_EQ(result.value("success", true), false) << result.dump();
  EXPECT_EQ(result.value("preimage", json("x")), json(nullptr)) << result.dump();
  // Three attempts, each refused by B ([route length, channel, failure]).
  ASSERT_EQ(result.value("log", json::array()).size(), 3u) << result.dump();
  for (const json& attempt : result["log"]) {
    ASSERT_TRUE(attempt.is_array() && attempt.size() == 3) << attempt.dump();
    EXPECT_EQ(attempt[1], net().channel(b(), bc_).value("short_channel_id", "")) << attempt.dump();
    EXPECT_NE(attempt[2].get<std::string>().find("FAILURE"), std::string::npos) << attempt.dump();
  }
  wait_settled(ab_, a(), b());
  EXPECT_EQ(net().channel(a(), ab_)["local_balance"], ab_before["local_balance"]);
  // Refused payments leave no entry in any history.
  const std::string hash = result.value("payment_hash", "");
  for (LnDaemon* d : {a_, b_, c_}) EXPECT_TRUE(history_entry(*d, hash).is_null()) << d->name;
}

TEST_F(LnDaemons, SecondPayWhileInFlightIsRefusedAndAKilledPayerPaysOnce) {
  constexpr std::int64_t amount = 7'000;
  const std::int64_t c_before = local_sat(net().channel(c(), bc_));
  const std::string invoice = net().invoice(c(), amount, "held at c");
  // C holds the HTLC: the payment stays in flight.
  c().ok({"enable_htlc_settle", "false"});
  auto first = std::async(std::launch::async, [&] { return a().run({"lnpay", invoice, "--timeout", "50"}); });
  ASSERT_TRUE(net().wait_channel(a(), ab_, [](const json& c) { return c.value("local_unsettled_sent", 0) > 0; }));
  ASSERT_TRUE(net().wait_channel(c(), bc_, [](const json& c) { return c.value("remote_unsettled_sent", 0) > 0; }));
  const std::string second = a().refusal({"lnpay", invoice});
  EXPECT_NE(second.find("A payment was already initiated for this invoice"), std::string::npos) << second;

  // A dies without a word while its HTLC is out; C lets go only later.
  net().kill(a());
  const Outcome cut = first.get();
  EXPECT_TRUE(cut.status != 0 || cut.out.rfind("Error: ", 0) == 0) << cut.out << cut.err;
  net().start(a());
  c().ok({"enable_htlc_settle", "true"});
  wait_settled(ab_, a(), b());
  wait_settled(bc_, b(), c());

  // Paid exactly once: C has it once, A lists it once as sent and refuses it now.
  EXPECT_EQ(local_sat(net().channel(c(), bc_)), c_before + amount);
  const std::string hash = a().run_json({"decode_invoice", invoice}).value("rhash", "");
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_TRUE(net().wait([&] { return history_entry(a(), hash).value("direction", "") == "sent"; }, 30s))
      << a().ok({"lightning_history"});
  EXPECT_EQ(history_entry(c(), hash).value("amount_msat", 0), amount * 1000);
  const std::string again = a().refusal({"lnpay", invoice});
  EXPECT_NE(again.find("This invoice has been paid already"), std::string::npos) << again;
}

// A broadcasts the commitment it held before the first payment: B's own
// watcher takes every output of it.
TEST_F(LnDaemons, RevokedCommitmentLosesTheWholeChannel) {
  ASSERT_FALSE(ab_ctx0_.empty());
  const std::int64_t a_onchain = onchain(a());
  const std::int64_t b_onchain = onchain(b());
  const int height = net().height();
  const std::string breach = net().send_raw(ab_ctx0_);
  net().mine(1);
  // B's justice transaction goes out once the breach is seen.
  ASSERT_TRUE(net().wait([&] { return net().spender_of(breach, 0, height).has_value() ||
                                      net().spender_of(breach, 1, height).has_value(); }, 60s));
  const auto got = settle(breach, height, {a_, b_});
  net().mine(1);
  std::int64_t outputs = 0;
  const json breach_tx = net().decoded_tx(breach);
  for (const json& o : breach_tx.at("vout")) outputs += coins_to_sat(o.at("value"));
  // Everything but the justice fee went to B; A got nothing.
  const std::int64_t to_b = got.at("b");
  EXPECT_EQ(got.at("a"), 0);
  EXPECT_GT(to_b, outputs - 50'000);
  EXPECT_LT(to_b, outputs);
  net().wait_confirmed_sat(b(), b_onchain + to_b);
  net().wait_confirmed_sat(a(), a_onchain);
  for (LnDaemon* d : {a_, b_})
    EXPECT_TRUE(net().wait_channel(*d, ab_, [](const json& c) {
      const std::string s = c.value("state", "");
      return s == "CLOSED" || s == "REDEEMED";
    })) << d->name;
}

// B hands the sweeps of A's revoked commitments to C's watchtower server;
// with B stopped, A broadcasts one of them and C's tower takes its outputs
// for B.
TEST_F(LnDaemons, WithTheVictimStoppedItsWatchtowerPunishes) {
  const std::string point = net().open(a(), b(), kFundingSat);
  ASSERT_FALSE(point.empty());
  const std::string funding_address =
      test_support::output_address(net().decoded_tx(txid_of(point)).at("vout").at(index_of(point)));
  ASSERT_EQ(b().ok({"setconfig", "watchtower_url",
                    std::string("http://") + kTowerUser + ":" + kTowerPassword + "@127.0.0.1:" +
                        std::to_string(tower_port_) + "/"}),
            "true");
  // A's first commitment, number 0: the one a tower most easily misses,
  // since a tower that holds nothing also answers 0.
  const std::string revoked = a().ok({"get_channel_ctx", point, "--iknowwhatimdoing"});
  pay_directly(b(), 30'000);
  wait_settled(point, a(), b());
  pay_directly(b(), 30'000);
  wait_settled(point, a(), b());
  // Commitments 0 and 1 are revoked; the tower holds sweeps up to 1 once B
  // synced.
  EXPECT_TRUE(net().wait([&] { return tower_ctn(point, funding_address) >= 1; }, 30s))
      << tower_ctn(point, funding_address);
  const std::int64_t b_onchain = onchain(b());
  net().stop(b());

  const int height = net().height();
  const std::string breach = net().send_raw(revoked);
  net().mine(1);
  ASSERT_TRUE(net().wait([&] { return net().spender_of(breach, 0, height).has_value() ||
                                      net().spender_of(breach, 1, height).has_value(); }, 60s))
      << "C's tower sent no justice transaction";
  const auto got = settle(breach, height, {a_, b_});
  net().mine(1);
  std::int64_t outputs = 0;
  const json breach_tx = net().decoded_tx(breach);
  for (const json& o : breach_tx.at("vout")) outputs += coins_to_sat(o.at("value"));
  const std::int64_t to_b = got.at("b");
  EXPECT_EQ(got.at("a"), 0);
  EXPECT_GT(to_b, outputs - 50'000);
  EXPECT_LT(to_b, outputs);
  net().start(b());
  net().wait_confirmed_sat(b(), b_onchain + to_b);
}

// B closes its channel to C cooperatively: one closing transaction, mined,
// pays each side its balance (the funder pays the fee) and each wallet
// counts what the node holds for it.
TEST_F(LnDaemons, CooperativeCloseIsMinedIntoBothWallets) {
  wait_usable(bc_, b(), c());
  const json b_side = net().channel(b(), bc_);
  const json c_side = net().channel(c(), bc_);
  const std::int64_t b_onchain = onchain(b());
  const std::int64_t c_onchain = onchain(c());
  const std::string closing = b().ok({"close_channel", bc_});
  ASSERT_EQ(closing.size(), 64u) << closing;
  ASSERT_TRUE(net().wait([&] { return net().in_mempool(closing); }, 30s));
  net().mine(1);
  const int height = net().height();
  const auto got = settle(closing, height, {b_, c_});
  const std::int64_t to_b = got.at("b");
  const std::int64_t to_c = got.at("c");
  EXPECT_EQ(to_c, local_sat(c_side));
  EXPECT_LE(to_b, local_sat(b_side));
  EXPECT_GT(to_b, local_sat(b_side) - 50'000);
  EXPECT_EQ(to_b + to_c + net().node_fee(closing), kFundingSat);
  net().wait_confirmed_sat(b(), b_onchain + to_b);
  net().wait_confirmed_sat(c(), c_onchain + to_c);
  for (LnDaemon* d : {b_, c_})
    EXPECT_TRUE(net().wait_channel(*d, bc_, [](const json& c) {
      const std::string s = c.value("state", "");
      return s == "CLOSED" || s == "REDEEMED";
    })) << d->name;
}

// A dies in the middle of opening a channel to B, restarts, and either has
// the channel (which then opens) or has every coin back; then it force
// closes that channel: B has its part at once, A sweeps its own after the
// delay, and the wallets count what the node holds for them.
TEST_F(LnDaemons, KilledMidOpenRestartsConsistentAndForceCloseSweepsEverything) {
  const std::int64_t a_before = onchain(a());
  std::set<std::string> known;
  for (const json& c : a().run_json({"list_channels"})) known.insert(c.value("channel_point", ""));
  auto opening = std::async(std::launch::async, [&] {
    return a().run({"open_channel", b().connect_string(), "0.005"});
  });
  // As soon as B has heard of the channel.
  const auto b_channels = [&] { return b().run_json({"list_channels"}).size(); };
  const std::size_t b_count = b_channels();
  net().wait([&] { return b_channels() > b_count; }, 20s, 20ms);
  net().kill(a());
  opening.get();
  net().start(a());

  std::string point;
  for (const json& c : a().run_json({"list_channels"}))
    if (!known.count(c.value("channel_point", ""))) point = c.value("channel_point", "");
  if (point.empty()) {
    // No channel: the funding never went out and every coin is spendable.
    SCOPED_TRACE("A has no channel after its restart");
    EXPECT_TRUE(net().wait_confirmed_sat(a(), a_before));
    point = net().open(a(), b(), kFundingSat);
  } else {
    // The channel survived: its funding reaches the chain and it opens.
    SCOPED_TRACE("A kept the channel " + point + " over its restart: " + net().channel(a(), point).dump() +
                 " / B: " + net().channel(b(), point).dump());
    ASSERT_TRUE(net().wait([&] { return net().in_mempool(txid_of(point)) || net().confirmations(txid_of(point)) > 0; },
                           30s))
        << net().channel(a(), point).dump();
    net().mine(3);
    EXPECT_TRUE(net().wait_state(a(), point, "OPEN"));
    EXPECT_TRUE(net().wait_state(b(), point, "OPEN"));
  }
  ASSERT_FALSE(point.empty());
  wait_usable(point, a(), b());
  pay_directly(b(), 40'000);
  wait_settled(point, a(), b());
  const std::int64_t a_onchain = onchain(a());
  const std::int64_t b_onchain = onchain(b());
  const std::string closing = a().ok({"close_channel", point, "--force"});
  ASSERT_EQ(closing.size(), 64u) << closing;
  EXPECT_TRUE(net().wait_state(a(), point, "FORCE_CLOSING", 10s));
  ASSERT_TRUE(net().wait([&] { return net().in_mempool(closing); }, 30s));
  const int height = net().height();
  net().mine(1);
  // A's own output waits for the delay B set.
  net().mine(7);
  const auto got = settle(closing, height, {a_, b_});
  net().mine(1);
  const std::int64_t to_a = got.at("a");
  const std::int64_t to_b = got.at("b");
  // B's part exactly; A's own output less its sweep's fee.
  EXPECT_EQ(to_b, 40'000);
  const std::int64_t a_output = kFundingSat - 40'000 - net().node_fee(closing);
  EXPECT_LT(to_a, a_output);
  EXPECT_GT(to_a, a_output - 50'000);
  net().wait_confirmed_sat(a(), a_onchain + to_a, 90s);
  net().wait_confirmed_sat(b(), b_onchain + to_b);
}

// A dies in the middle of a cooperative close and restarts: the close goes
// on (or, when nothing was agreed yet, can be asked again) and the closing
// transaction pays each side what the channel held for it.
TEST_F(LnDaemons, KilledMidCloseRestartsAndTheCloseCompletes) {
  const std::string point = net().open(a(), b(), kFundingSat);
  ASSERT_FALSE(point.empty());
  pay_directly(b(), 25'000);
  wait_settled(point, a(), b());
  const std::int64_t a_local = local_sat(net().channel(a(), point));
  const std::int64_t a_onchain = onchain(a());
  const std::int64_t b_onchain = onchain(b());
  auto closing_call = std::async(std::launch::async, [&] { return a().run({"close_channel", point}); });
  // As soon as B has heard of the close.
  net().wait([&] { return net().channel(b(), point).value("state", "OPEN") != "OPEN"; }, 20s, 20ms);
  net().kill(a());
  closing_call.get();
  net().start(a());

  std::optional<std::string> closing;
  const auto find_closing = [&] {
    closing = net().spender_of(txid_of(point), index_of(point), net().height() - 2);
    return closing.has_value();
  };
  if (!net().wait(find_closing, 20s)) {
    // Nothing went out: the channel is still there and closes when asked.
    wait_usable(point, a(), b());
    const std::string txid = a().ok({"close_channel", point});
    ASSERT_TRUE(net().wait(find_closing, 30s)) << txid;
  }
  ASSERT_TRUE(closing.has_value());
  const int height = net().height();
  net().mine(1);
  const auto got = settle(*closing, height, {a_, b_});
  EXPECT_EQ(got.at("b"), 25'000);
  EXPECT_EQ(got.at("a") + got.at("b") + net().node_fee(*closing), kFundingSat);
  EXPECT_LE(got.at("a"), a_local);
  net().wait_confirmed_sat(a(), a_onchain + got.at("a"));
  net().wait_confirmed_sat(b(), b_onchain + got.at("b"));
  for (LnDaemon* d : {a_, b_})
    EXPECT_TRUE(net().wait_channel(*d, point, [](const json& c) {
      const std::string s = c.value("state", "");
      return s == "CLOSED" || s == "REDEEMED";
    })) << d->name;
}

}  // namespace
}  // namespace vantorel::ln
