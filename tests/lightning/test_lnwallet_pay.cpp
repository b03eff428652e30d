// The wallet node's invoices and payment statuses over a real wallet file
// with one open channel: invoices as issued and decoded again (fields,
// route hints, the stored record), the checks before paying, the status
// rules (routing, failed, in flight across a restart) and the outcome
// events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/bytes.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "lightning/lnaddr.h"
#include "lightning/lnchannel.h"
#include "lightning/lnchannel_base.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/support/loop_scope.h"
#include "tests/support/ln_test_wallet.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {
namespace {

using test_support::TempDir;
using test_support::TestLNWallet;

using test_support::LoopScope;

// A payee that is not our node.
const Bytes kPayeeKey = bfh("e126f68f7eafcc8b74f54d269fe206be715000f94dac067d1c04a8ca3b2db734");

struct InvoiceParams {
  std::optional<std::int64_t> amount_sat = 10000;
  std::int64_t age = 0;      // seconds since it was issued
  std::int64_t expiry = 3600;
  std::int64_t min_final_cltv = 144;
  std::optional<std::string> currency;  // the active network's by default
  std::uint8_t hash_byte = 7;
};

template <typename F>
InvoiceParams params_with(F change) {
  InvoiceParams s;
  change(s);
  return s;
}

std::string make_invoice(const InvoiceParams& s) {
  LnAddr addr;
  if (s.currency) addr.currency = *s.currency;
  addr.paymenthash = Bytes(32, s.hash_byte);
  addr.payment_secret = Bytes(32, 9);
  if (s.amount_sat) addr.amount = Decimal(*s.amount_sat) / Decimal(100000000);
  addr.date = static_cast<std::int64_t>(std::time(nullptr)) - s.age;
  addr.tags.push_back(LnTag{'d', std::string("test payment")});
  addr.tags.push_back(LnTag{'x', s.expiry});
  addr.tags.push_back(LnTag{'c', s.min_final_cltv});
  return lnencode(addr, kPayeeKey);
}

class LNWalletPay : public ::testing::Test {
 protected:
  void SetUp() override {
    register_lnutil_stored_converters();
    path = (files / "wallet").string();
    wallet = TestLNWallet::open_wallet_file(path, cfg.config());
    testing::ChannelPairOptions o;
    o.alice_sweep_address = wallet->get_receiving_address();
    pair = testing::make_channel_pair(o, wallet->db().get());
    wallet->save_db();
    reload();
  }
  void reload() {
    node.reset();
    node = std::make_unique<LNWallet>(*wallet, wallet->db()->get("lightning_privkey2").as_json().get<std::string>());
    chan = node->get_channel_by_id(pair.alice->channel_id());
    ASSERT_NE(chan, nullptr);
  }

  test_support::WalletTestConfig cfg;
  TempDir files;
  std::string path;
  std::shared_ptr<Abstract_Wallet> wallet;
  testing::ChannelPair pair;
  std::unique_ptr<LNWallet> node;
  std::shared_ptr<Channel> chan;
};

// ---------------------------------------------------------------------------
// Invoices

TEST_F(LNWalletPay, AnInvoiceDecodesToWhatWasIssuedWithAHintPerChannelThatCanReceiveIt) {
  struct Case {
    std::optional<std::int64_t> amount_sat;
    std::int64_t expiry;
    std::int64_t expected_expiry;
    bool hint;  // the channel (10,000,000 sat) can carry it
  };
  const Case cases[] = {
      {150000, 0, LN_EXPIRY_NEVER, true},       // 0: never
      {std::nullopt, 600, 600, true},           // any amount
      {10'000'000, 3600, 3600, true},           // the whole capacity
      {10'000'001, 3600, 3600, false},          // above the capacity
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount_sat.value_or(-1));
    auto [addr, text] = node->create_invoice(c.amount_sat, "coffee", c.expiry);
    const LnAddr decoded = lndecode(text);
    EXPECT_EQ(decoded.paymenthash, addr.paymenthash);
    EXPECT_EQ(decoded.pubkey_bytes(), node->node_pubkey());
    EXPECT_EQ(decoded.get_description(), "coffee");
    EXPECT_EQ(decoded.get_expiry(), c.expected_expiry);
    EXPECT_EQ(decoded.get_min_final_cltv_expiry(), MIN_FINAL_CLTV_EXPIRY_FOR_INVOICE);
    EXPECT_EQ(decoded.get_amount_msat(), c.amount_sat ? std::optional(*c.amount_sat * 1000) : std::nullopt);
    const auto features = decoded.get_tag('9');
    ASSERT_TRUE(features);
    EXPECT_EQ(std::get<LnFeatures>(*features), node->features().for_invoice());

    // The preimage is ours, and the secret derives from it.
    const auto preimage = node->get_preimage(decoded.paymenthash);
    ASSERT_TRUE(preimage);
    EXPECT_EQ(sha256(*preimage), decoded.paymenthash);
    EXPECT_EQ(decoded.payment_secret, derive_payment_secret_from_payment_preimage(*preimage));
    const auto info = node->get_payment_info(decoded.paymenthash);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->amount, c.amount_sat);
    EXPECT_EQ(info->direction, Direction::RECEIVED);
    EXPECT_EQ(info->status, PR_UNPAID);

    std::vector<LnRouteHint> hints;
    for (const LnTag& t : decoded.tags)
      if (t.tag == 'r') hints.push_back(std::get<LnRouteHint>(t.value));
    if (!c.hint) {
      EXPECT_TRUE(hints.empty());
      continue;
    }
    ASSERT_EQ(hints.size(), 1u);
    ASSERT_EQ(hints[0].size(), 1u);
    const LnRouteHop& hop = hints[0][0];
    EXPECT_EQ(hop.node_id, chan->node_id());
    EXPECT_EQ(hop.short_channel_id, *chan->short_channel_id());
    // No gossip store knows our channel's policy.
    EXPECT_EQ(hop.fee_base_msat, 0u);
    EXPECT_EQ(hop.fee_proportional_millionths, 0u);
    EXPECT_EQ(hop.cltv_expiry_delta, 1);
  }
}

TEST_F(LNWalletPay, AChannelThatIsNotOpenGivesNoHint) {
  LoopScope loop;  // the channel event
  chan->set_state(ChannelState::SHUTDOWN);
  auto [addr, text] = node->create_invoice(1000, "x", 3600);
  for (const LnTag& t : lndecode(text).tags) EXPECT_NE(t.tag, 'r');
}

TEST_F(LNWalletPay, AnAddedRequestIsInTheWalletUnderItsHashAndLabelled) {
  LoopScope loop;
  const std::string key = loop.run(node->_add_request_coro(25000, "for the rent", 3600));
  const auto request = wallet->get_request(key);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(request->is_lightning());
  const auto& ln = static_cast<const LNInvoice&>(*request);
  EXPECT_EQ(ln.rhash(), key);
  EXPECT_EQ(ln.get_amount_msat(), 25'000'000);
  EXPECT_EQ(bh2u(lndecode(ln.invoice()).paymenthash), key);
  EXPECT_EQ(wallet->get_label(key), "for the rent");
  EXPECT_EQ(node->get_payment_status(key), PR_UNPAID);

  // Without a running node there is no loop to add it on.
  EXPECT_EQ(test_support::error_text([&] { node->add_request(1000, "second", 60); }), "Lightning is not running");
}

// ---------------------------------------------------------------------------
// Checks before paying

TEST_F(LNWalletPay, AnInvoiceIsCheckedBeforeItIsPaid) {
  struct Case {
    const char* name;
    InvoiceParams params;
    std::optional<std::int64_t> amount_msat;
    std::string error;  // empty: accepted
  };
  const std::string other_net = net().NET_NAME == "testnet" ? "ltc" : "tltc";
  const Case cases[] = {
      {"fine", InvoiceParams{}, std::nullopt, ""},
      {"expired", params_with([](InvoiceParams& s) { s.age = 7200; }), std::nullopt, "This invoice has expired"},
      {"no amount", params_with([](InvoiceParams& s) { s.amount_sat.reset(); }), std::nullopt, "Missing amount"},
      {"amount given", params_with([](InvoiceParams& s) { s.amount_sat.reset(); }), 5000, ""},
      {"lower amount", InvoiceParams{}, 9'999'999, "cannot pay lower amt than what is originally in LN invoice"},
      {"higher amount", InvoiceParams{}, 10'000'001, ""},
      {"final cltv too far", params_with([](InvoiceParams& s) { s.min_final_cltv = 16129; }), std::nullopt,
       "Invoice wants us to risk locking funds for unreasonably long.\nmin_final_cltv_expiry: 16129"},
      {"final cltv at the limit", params_with([](InvoiceParams& s) { s.min_final_cltv = 16128; }), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = make_invoice(c.params);
    if (c.error.empty()) {
      const LnAddr addr = node->_check_invoice(text, c.amount_msat);
      EXPECT_EQ(addr.get_amount_msat(), c.amount_msat ? *c.amount_msat : 10'000'000);
    } else {
      EXPECT_EQ(test_support::error_text([&] { node->_check_invoice(text, c.amount_msat); }), c.error);
    }
  }
  // Another network's invoice does not decode here.
  InvoiceParams foreign;
  foreign.currency = other_net;
  const std::string text = make_invoice(foreign);
  EXPECT_NE(test_support::error_text([&] { node->_check_invoice(text); }).find("Wrong Lightning invoice HRP"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Statuses

TEST_F(LNWalletPay, APaidOrInFlightInvoiceIsRefusedAndNothingNewIsStored) {
  LoopScope loop;
  struct Case {
    int status;
    std::string error;
  };
  const Case cases[] = {
      {PR_PAID, "This invoice has been paid already"},
      {PR_INFLIGHT, "A payment was already initiated for this invoice"},
  };
  std::uint8_t n = 20;
  for (const Case& c : cases) {
    InvoiceParams params;
    params.hash_byte = n++;
    const std::string text = make_invoice(params);
    const Bytes hash(32, params.hash_byte);
    node->add_payment(hash, 777, Direction::SENT, c.status);
    EXPECT_EQ(test_support::error_text([&] { loop.run(node->_pay(text)); }), c.error);
    const auto info = node->get_payment_info(hash);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->amount, 777);
    EXPECT_EQ(info->status, c.status);
    EXPECT_TRUE(node->payment_logs(bh2u(hash)).empty());
  }
}

TEST_F(LNWalletPay, AnAttemptThatFindsNoPathEndsThePaymentUnpaidAndReadsFailed) {
  LoopScope loop;
  chan->set_peer_state(PeerState::GOOD);  // the channel could send it
  std::vector<std::string> reasons;
  std::mutex m;
  auto handle = register_callback({"payment_failed"}, [&](const std::string&, const EventArgs& args) {
    std::lock_guard g(m);
    reasons.push_back(event_arg<std::string>(args, 2));
  });
  const std::string text = make_invoice({});
  const std::string key = bh2u(Bytes(32, 7));
  const auto [success, logs] = loop.run(node->_pay(text, std::nullopt, 3));
  EXPECT_FALSE(success);
  ASSERT_EQ(logs.size(), 1u);  // the error stops the loop
  EXPECT_EQ(logs[0].exception, "No path found");
  EXPECT_EQ(node->get_payment_status(key), PR_UNPAID);
  const auto invoice = LNInvoice::from_stored({{"type", PR_TYPE_LN}, {"invoice", text}, {"amount_msat", nullptr}});
  invoice->bind_key(key);
  EXPECT_EQ(node->get_invoice_status(*invoice), PR_FAILED);
  const auto info = node->get_payment_info(Bytes(32, 7));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->direction, Direction::SENT);
  EXPECT_EQ(info->amount, 10000);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard g(m);
      if (!reasons.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard g(m);
  EXPECT_EQ(reasons, std::vector<std::string>{"No path found"});
}

// Above what one channel can send, no route is looked for: the reason says
// so with the figure (whole sat), in the configured unit, through the same
// error.
TEST_F(LNWalletPay, AnAmountAboveWhatTheChannelsCanSendSaysSoWithTheFigure) {
  LoopScope loop;
  chan->set_peer_state(PeerState::GOOD);
  const std::int64_t can_send = chan->available_to_spend(LOCAL);
  ASSERT_EQ(can_send / 1000, 4894230);  // the fixture's channel, less reserve and fees
  const std::string exceeds = "The amount exceeds what your channels can send.\nCan send: ";
  struct Case {
    const char* name;
    PeerState peer;
    bool frozen;
    std::string unit;
    std::int64_t amount_msat;
    std::string error;
  };
  const Case cases[] = {
      {"peer away", PeerState::DISCONNECTED, false, "LTC", 1000, exceeds + "0. LTC"},
      {"frozen for sending", PeerState::GOOD, true, "mLTC", 1000, exceeds + "0. mLTC"},
      {"one msat above", PeerState::GOOD, false, "sat", can_send + 1, exceeds + "4894230. sat"},
      {"far above", PeerState::GOOD, false, "LTC", can_send + 100'000'000'000, exceeds + "0.0489423 LTC"},
      {"far above in mLTC", PeerState::GOOD, false, "mLTC", 9'000'000'000, exceeds + "48.9423 mLTC"},
      // Within what it can send: a route is looked for (none without a network).
      {"exactly what it can send", PeerState::GOOD, false, "LTC", can_send, "No path found"},
  };
  std::uint8_t hash = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chan->set_peer_state(c.peer);
    chan->set_frozen_for_sending(c.frozen);
    ASSERT_TRUE(cfg.config().set_base_unit(c.unit));
    const std::string text = make_invoice(params_with([&](InvoiceParams& s) {
      s.amount_sat.reset();
      s.hash_byte = hash++;
    }));
    const auto [success, logs] = loop.run(node->_pay(text, c.amount_msat, 1));
    EXPECT_FALSE(success);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].exception, c.error);
  }
  chan->set_frozen_for_sending(false);
  ASSERT_TRUE(cfg.config().set_base_unit("LTC"));
}

TEST_F(LNWalletPay, TheInvoiceStatusFollowsRoutingAndTheStoredStatus) {
  const std::string key = bh2u(Bytes(32, 5));
  const auto invoice = LNInvoice::from_stored({{"type", PR_TYPE_LN}, {"invoice", "lnrltc1"}, {"amount_msat", 1000}});
  invoice->bind_key(key);
  EXPECT_EQ(node->get_payment_status(key), PR_UNPAID);  // unknown
  node->add_payment(Bytes(32, 5), 1, Direction::SENT, PR_UNPAID);
  node->set_invoice_status(key, PR_ROUTING);
  EXPECT_EQ(node->get_invoice_status(*invoice), PR_ROUTING);
  EXPECT_EQ(node->get_payment_status(key), PR_UNPAID);  // not stored
  node->set_invoice_status(key, PR_INFLIGHT);
  EXPECT_EQ(node->get_invoice_status(*invoice), PR_INFLIGHT);
  node->set_invoice_status(key, PR_UNPAID);
  EXPECT_EQ(node->get_invoice_status(*invoice), PR_UNPAID);
  node->set_payment_logs(key, {PaymentAttemptLog{}});
  EXPECT_EQ(node->get_invoice_status(*invoice), PR_FAILED);
  node->delete_payment(key);
  EXPECT_FALSE(node->get_payment_info(Bytes(32, 5)));
  node->delete_payment(key);  // absent: nothing
}

TEST_F(LNWalletPay, AtStartAPaymentInFlightWithoutAPendingHtlcIsNoLongerInFlight) {
  // One HTLC still out in the channel, one settled, one never sent.
  const UpdateAddHtlc out = testing::send_htlc(*pair.alice, *pair.bob, testing::make_htlc(1000, 1));
  const UpdateAddHtlc done = testing::send_htlc(*pair.alice, *pair.bob, testing::make_htlc(2000, 2));
  testing::commit_both_ways(*pair.alice, *pair.bob);
  testing::settle(*pair.bob, *pair.alice, *done.htlc_id(), 2);
  testing::commit_both_ways(*pair.bob, *pair.alice);
  const Bytes never(32, 3);
  node.reset();
  node = nullptr;
  {
    LNWallet writer(*wallet, wallet->db()->get("lightning_privkey2").as_json().get<std::string>());
    writer.add_payment(out.payment_hash(), 1, Direction::SENT, PR_INFLIGHT);
    writer.add_payment(done.payment_hash(), 2, Direction::SENT, PR_INFLIGHT);
    writer.save_preimage(done.payment_hash(), testing::preimage_of(2));
    writer.add_payment(never, 3, Direction::SENT, PR_INFLIGHT);
  }
  wallet->save_db();
  reload();
  EXPECT_EQ(node->get_payment_status(bh2u(out.payment_hash())), PR_INFLIGHT);
  EXPECT_EQ(node->get_payment_status(bh2u(done.payment_hash())), PR_PAID);
  EXPECT_EQ(node->get_payment_status(bh2u(never)), PR_UNPAID);
}

// ---------------------------------------------------------------------------
// Outcomes and amounts

TEST_F(LNWalletPay, AnOutcomeFiresPaymentEventsOnlyForAPaymentWithARecord) {
  LoopScope loop;
  std::atomic<int> succeeded{0};
  std::atomic<int> completed{0};
  auto h1 = register_callback({"payment_succeeded"}, [&](const std::string&, const EventArgs&) { ++succeeded; });
  auto h2 = register_callback({"ln_payment_completed"}, [&](const std::string&, const EventArgs&) { ++completed; });
  const Bytes forwarded(32, 11);
  const Bytes ours(32, 12);
  node->add_payment(ours, 5, Direction::SENT, PR_INFLIGHT);
  node->payment_sent(*chan, forwarded);
  node->payment_sent(*chan, ours);
  for (int i = 0; i < 200 && completed < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(succeeded, 1);
  EXPECT_FALSE(node->get_payment_info(forwarded));
  EXPECT_EQ(node->get_payment_status(bh2u(ours)), PR_PAID);
}

TEST_F(LNWalletPay, BalancesComeFromTheChannels) {
  EXPECT_EQ(node->get_balance(), Decimal(5'000'000));
  // Not active while the peer is away.
  EXPECT_EQ(node->num_sats_can_send(), Decimal(0));
  chan->set_peer_state(PeerState::GOOD);
  EXPECT_GT(node->num_sats_can_send(), Decimal(0));
  EXPECT_LE(node->num_sats_can_send(), Decimal(5'000'000));
  EXPECT_GT(node->num_sats_can_receive(), Decimal(0));
  const auto small = LNInvoice::from_stored({{"type", PR_TYPE_LN}, {"invoice", "x"}, {"amount_msat", 1'000'000}});
  const auto big = LNInvoice::from_stored({{"type", PR_TYPE_LN}, {"invoice", "x"}, {"amount_msat", 9'000'000'000}});
  EXPECT_TRUE(node->can_pay_invoice(*small));
  EXPECT_FALSE(node->can_pay_invoice(*big));
  EXPECT_TRUE(node->can_receive_invoice(*small));
  EXPECT_FALSE(node->can_receive_invoice(*big));
}

}  // namespace
}  // namespace vantorel::ln
