// The wallet node's histories over a wallet file with two open channels
// whose HTLC logs hold settled payments of every kind: sent (with its fee),
// received, forwarded (no payment record), a self-payment over both
// channels, and one HTLC still pending; one channel's opening is undated,
// the other's opening and closing dated.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/crypto.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnutil.h"
#include "lightning/lnwallet.h"
#include "tests/lightning/ln_channel_fixture.h"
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

constexpr std::int64_t T = 1'700'000'000;

class LNWalletHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    register_lnutil_stored_converters();
    wallet = TestLNWallet::open_wallet_file((files / "wallet").string(), cfg.config());
    for (const std::uint8_t seed : {1, 2}) {
      testing::ChannelPairOptions o;
      o.seed = seed;
      o.short_channel_id = ShortChannelID::from_components(100 + seed, 1, 0);
      o.alice_sweep_address = wallet->get_receiving_address();
      ids.push_back(testing::make_channel_pair(o, wallet->db().get()).alice->channel_id());
    }
    wallet->save_db();
    node = std::make_unique<LNWallet>(*wallet, wallet->db()->get("lightning_privkey2").as_json().get<std::string>());
    x = node->get_channel_by_id(ids[0]);
    y = node->get_channel_by_id(ids[1]);
    ASSERT_TRUE(x && y);
  }

  static void we_sign(HTLCManager& hm) {
    hm.send_ctx();
    hm.recv_rev();
  }
  static void they_sign(HTLCManager& hm) {
    hm.recv_ctx();
    hm.send_rev();
  }
  // An HTLC of `amount_msat` for the hash of preimage `n`, sent or
  // received on `chan` and committed on both sides; settled unless told
  // otherwise.
  static Bytes htlc(Channel& chan, Direction direction, std::int64_t amount_msat, std::uint64_t n,
                    std::int64_t timestamp, bool settle = true) {
    HTLCManager& hm = chan.hm();
    const Bytes hash = sha256(testing::preimage_of(n));
    const HTLCOwner owner = direction == Direction::SENT ? LOCAL : REMOTE;
    const std::int64_t id = hm.get_next_htlc_id(owner);
    const UpdateAddHtlc add(UpdateAddHtlc::Fields{amount_msat, hash, 800'000, timestamp, id});
    if (owner == LOCAL) hm.send_htlc(add);
    else hm.recv_htlc(add);
    we_sign(hm);
    they_sign(hm);
    we_sign(hm);
    if (!settle) return hash;
    if (owner == LOCAL) hm.recv_settle(id);
    else hm.send_settle(id);
    they_sign(hm);
    we_sign(hm);
    they_sign(hm);
    return hash;
  }
  void record(const Bytes& hash, std::int64_t amount_sat, Direction direction, const std::string& label,
              std::uint64_t n) {
    node->add_payment(hash, amount_sat, direction, PR_PAID);
    node->save_preimage(hash, testing::preimage_of(n));
    wallet->set_label(bh2u(hash), label);
  }

  test_support::WalletTestConfig cfg;
  TempDir files;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::vector<Bytes> ids;
  std::unique_ptr<LNWallet> node;
  std::shared_ptr<Channel> x, y;
};

TEST_F(LNWalletHistory, EachKindOfPaymentAndChannelTransactionInTimeOrderWithTheRunningBalance) {
  // Sent 10 sat with 500 msat of fees; received 20 sat.
  const Bytes sent = htlc(*x, Direction::SENT, 10'500, 1, T + 100);
  record(sent, 10, Direction::SENT, "coffee", 1);
  const Bytes received = htlc(*x, Direction::RECEIVED, 20'000, 2, T + 50);
  record(received, 20, Direction::RECEIVED, "salary", 2);
  // A forward: in over X, out over Y, no record; we keep 1000 msat.
  const Bytes forward = htlc(*x, Direction::RECEIVED, 7'000, 3, T + 300);
  htlc(*y, Direction::SENT, 6'000, 3, T + 301);
  // A self-payment: out over X, back in over Y.
  const Bytes self = htlc(*x, Direction::SENT, 5'000, 4, T + 400);
  htlc(*y, Direction::RECEIVED, 5'000, 4, T + 401);
  record(self, 5, Direction::SENT, "rebalance", 4);
  // Pending: in no history.
  const Bytes pending = htlc(*x, Direction::SENT, 3'000, 5, T + 200, /*settle=*/false);
  node->add_payment(pending, 3, Direction::SENT, PR_INFLIGHT);
  // X's opening is undated; Y opened and closed.
  x->save_funding_height(x->funding_outpoint().txid(), 100, std::nullopt);
  y->save_funding_height(y->funding_outpoint().txid(), 101, T + 10);
  const std::string closing_txid(64, 'c');
  y->save_closing_height(closing_txid, 500, T + 1000);
  wallet->set_label(closing_txid, "moved out");

  const json lightning = node->get_lightning_history();
  ASSERT_EQ(lightning.size(), 4u) << lightning.dump();
  EXPECT_FALSE(lightning.contains(bh2u(pending)));
  struct Expected {
    Bytes hash;
    const char* direction;
    const char* label;
    std::int64_t amount_msat;
    std::optional<json> fee_msat;  // none: not checked
    std::int64_t timestamp;
    bool preimage;
  };
  const Expected payments[] = {
      {sent, "sent", "coffee", -10'500, json(500), T + 100, true},
      {received, "received", "salary", 20'000, json(nullptr), T + 50, true},
      {forward, "forwarding", "Forwarding", 1'000, json(nullptr), T + 300, false},
      // A self-payment's fee depends on the order of the channels.
      {self, "self-payment", "rebalance", 0, std::nullopt, T + 400, true},
  };
  for (const Expected& e : payments) {
    SCOPED_TRACE(e.direction);
    const std::string key = bh2u(e.hash);
    ASSERT_TRUE(lightning.contains(key));
    const json& item = lightning.at(key);
    EXPECT_EQ(item["type"], "payment");
    EXPECT_EQ(item["direction"], e.direction);
    EXPECT_EQ(item["label"], e.label);
    EXPECT_EQ(item["amount_msat"], e.amount_msat);
    if (e.fee_msat) {
      EXPECT_EQ(item["fee_msat"], *e.fee_msat);
    }
    EXPECT_EQ(item["timestamp"], e.timestamp);
    EXPECT_TRUE(item["date"].is_string());
    EXPECT_EQ(item["payment_hash"], key);
    const auto preimage = node->get_preimage(e.hash);
    EXPECT_EQ(item["preimage"], preimage ? json(bh2u(*preimage)) : json(nullptr));
    EXPECT_EQ(preimage.has_value(), e.preimage);
  }

  const json onchain = node->get_onchain_history();
  ASSERT_EQ(onchain.size(), 3u) << onchain.dump();
  const json& x_open = onchain.at(x->funding_outpoint().txid());
  EXPECT_EQ(x_open["type"], "channel_opening");
  EXPECT_EQ(x_open["direction"], "received");
  EXPECT_EQ(x_open["amount_msat"], x->balance(LOCAL, LOCAL, 0));
  EXPECT_EQ(x_open["label"], "Open channel " + x->get_id_for_log());
  EXPECT_TRUE(x_open["timestamp"].is_null());
  const json& y_close = onchain.at(closing_txid);
  EXPECT_EQ(y_close["type"], "channel_closure");
  EXPECT_EQ(y_close["direction"], "sent");
  EXPECT_EQ(y_close["label"], "moved out");
  EXPECT_EQ(y_close["channel_id"], bh2u(ids[1]));
  // Y's balance less what it forwarded, plus the self-payment's return.
  EXPECT_EQ(y_close["amount_msat"], -(y->balance(LOCAL, LOCAL, 0) - 6'000 + 5'000));
  EXPECT_EQ(y_close["timestamp"], T + 1000);

  // By time, the undated opening last; the balance runs over all.
  const json history = node->get_history();
  ASSERT_EQ(history.size(), 7u);
  const std::vector<std::string> order = {y->funding_outpoint().txid(), bh2u(received), bh2u(sent), bh2u(forward),
                                          bh2u(self), closing_txid, x->funding_outpoint().txid()};
  std::int64_t balance = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    const json& item = history[i];
    EXPECT_EQ(item.contains("txid") ? item["txid"] : item["payment_hash"], order[i]);
    balance += item["amount_msat"].get<std::int64_t>();
    EXPECT_EQ(item["balance_msat"], balance);
  }
  // X's opening, the payments, and Y's closing 1000 msat short of its
  // opening.
  EXPECT_EQ(balance, x->balance(LOCAL, LOCAL, 0) + 20'000 - 10'500 + 1'000 + 1'000);
}

TEST_F(LNWalletHistory, NoSettledPaymentsAndNoChannelTransactionsGiveEmptyHistories) {
  htlc(*x, Direction::SENT, 3'000, 9, T, /*settle=*/false);
  EXPECT_EQ(node->get_lightning_history(), json::object());
  EXPECT_EQ(node->get_onchain_history(), json::object());
  EXPECT_EQ(node->get_history(), json::array());
}

}  // namespace
}  // namespace vantorel::ln
