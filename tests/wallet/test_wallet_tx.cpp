// Transaction building, fee bumping, child-pays-for-parent, cancelling and
// signing on standard wallets held in memory and funded with hand-made
// transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "tests/support/fake_network.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/keystore.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel {
namespace {

using test_support::TempDir;

// BIP39 test vector phrase (all "abandon" and "about").
constexpr const char* kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// The directory getter captures its own copy of the path, so the returned config keeps no
// reference to `dir`. The directory itself still belongs to the caller's TempDir, which is why
// callers declare the TempDir before the config.
std::unique_ptr<SimpleConfig> make_config(const TempDir& dir, json options = json::object()) {
  const std::string d = dir.str();
  return std::make_unique<SimpleConfig>(options, SimpleConfig::ReadUserConfig{},
                                        [d] { return std::optional<std::string>(d); });
}

// The two optionals have three states. Left unset, the key is not written to the wallet's storage
// and the wallet falls back on its own default. Set to true or false, the value is stored before
// the wallet is loaded.
struct WalletOptions {
  std::string derivation = "m/84'/2'/0'";
  bool watching_only = false;
  std::optional<bool> use_change;
  std::optional<bool> multiple_change;
};

// The wallet is not assembled from objects. The keystore is dumped to JSON, put into a fresh
// WalletDB and loaded through Wallet(), so tests go through the same loading path as stored data.
// The phrase is fixed, so two wallets made with the same derivation have the same addresses.
std::shared_ptr<Abstract_Wallet> make_test_wallet(SimpleConfig& config, const WalletOptions& o = {}) {
  auto ks = from_bip39_seed(kMnemonic, "", o.derivation);
  // For a watching-only wallet the keystore is rebuilt from the master public key before dumping,
  // so no private key reaches the stored data while the addresses stay the same.
  const json dump = o.watching_only ? from_xpub(ks->get_master_public_key())->dump() : ks->dump();
  auto db = std::make_shared<WalletDB>("", /*manual_upgrades=*/false);
  db->put("keystore", dump);
  db->put("wallet_type", "standard");
  // Writing false differs from writing nothing, so the test is on the optional having a value, not
  // on the value.
  if (o.use_change) db->put("use_change", *o.use_change);
  if (o.multiple_change) db->put("multiple_change", *o.multiple_change);
  return Wallet(db, nullptr, config);
}

// A complete transaction spending one made-up foreign outpoint (per salt)
// to the given outputs.
Transaction make_funding_tx(const std::vector<std::pair<std::string, std::int64_t>>& outs, int salt) {
  // The made-up previous txid depends on the salt alone: equal salts spend the same outpoint and
  // would conflict inside one wallet, while different salts give independent transactions. The
  // hash is reversed because txids are written in the opposite byte order to the raw digest.
  const Bytes prev = sha256("funding " + std::to_string(salt));
  return test_support::make_test_tx({bh2u(Bytes(prev.rbegin(), prev.rend())) + ":0"}, outs);
}

// The exact text of the E that `f` raises.
template <typename E, typename F>
void expect_throw_with_text(F&& f, const std::string& text) {
  // The whole message is compared, not a part of it, so a change in the wording of an error fails
  // the tests that use this helper.
  EXPECT_EQ(test_support::error_text<E>(std::forward<F>(f)), text);
}

// The 20-byte witness program is `n` repeated, so different values from 0 to 255 give different
// addresses and equal values give the same one. Tests rely on this by calling it again instead of
// keeping the address. Larger values wrap in the cast: 257 gives the address of 1.
std::string foreign_address(int n = 1) { return hash_to_segwit_addr(Bytes(20, static_cast<std::uint8_t>(n)), 0); }

// The list holds shared pointers, so a caller that keeps it can see whether building a transaction
// changed the output it passed in.
TxOutputs pay(const std::string& address, TxOutputValue value) {
  return {PartialTxOutput::from_address_and_value(address, value)};
}

// A missing fee is recorded as a failure and returned as -1, so the test goes on to its own
// comparison instead of throwing on an empty optional.
std::int64_t fee_of(const PartialTransaction& tx) {
  const auto fee = tx.get_fee();
  EXPECT_TRUE(fee.has_value());
  return fee.value_or(-1);
}

// Installs a scripted random source for the life of the object: each draw
// takes the next scripted value (the range of every draw is recorded).
class ScriptedRandom {
 public:
  // The callback captures `this` and is installed for the whole process, so one instance at a time
  // should be alive and it has to outlive the draws. Once the script runs out a draw yields n - 1,
  // the top of its range: for a range of 10 that is 9, which for the lock time means staying at
  // the tip.
  explicit ScriptedRandom(std::vector<std::uint32_t> values) : values_(values.begin(), values.end()) {
    set_wallet_tx_random_source([this](std::uint32_t n) {
      ranges_.push_back(n);
      if (values_.empty()) return n - 1;
      const auto v = values_.front();
      values_.pop_front();
      return v;
    });
  }
  // The callback has to be removed here, because it points at this object and a later draw would
  // otherwise use destroyed members.
  ~ScriptedRandom() { set_wallet_tx_random_source({}); }
  const std::vector<std::uint32_t>& ranges() const { return ranges_; }

 private:
  // Values still to be handed out, front first. Both containers are members declared before any
  // draw can happen, since the callback is installed in the constructor body.
  std::deque<std::uint32_t> values_;
  std::vector<std::uint32_t> ranges_;
};

// Gives each test its own directory, config and default wallet. The usual sequence is fund() to
// create coins, get_spendable_coins() to pick them, then pay_and_add() or the wallet's own
// builders. The funded transactions come from outside the wallet, so their own inputs are unknown
// to it.
class WalletTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = make_config(dir);
    wallet = make_test_wallet(*config);
  }

  // Funds the wallet: one transaction paying each (address, value), at the
  // given height.  Returns the transaction.
  Transaction fund(Abstract_Wallet& w, const std::vector<std::pair<std::string, std::int64_t>>& outs, int height = 100) {
    // The salt is advanced on each call, so two fundings with identical outputs still spend
    // different outpoints and do not replace one another.
    Transaction tx = make_funding_tx(outs, salt_++);
    w.receive_tx_callback(*tx.txid(), tx, height);
    return tx;
  }

  // `at` throws when the index is beyond the addresses already generated, so a wrong index ends
  // the test instead of reading past the list.
  std::string receiving(std::size_t i) const { return wallet->get_receiving_addresses().at(i); }

  // A signed replaceable payment from the wallet's coins with the given
  // outputs (in this order) and the rest to nobody (the fee).  Added to the
  // wallet as unconfirmed.
  // A signed payment from the given coins with the given outputs (in this
  // order); what is left is the fee.
  Transaction build_signed(const std::vector<Coin>& coins, const TxOutputs& outputs, bool rbf = true) {
    // Inputs are copied before the wallet's information and the signatures are added. The caller's
    // coins stay unsigned and can be used again, which matters because the builders refuse inputs
    // that already carry signatures.
    CoinList inputs;
    for (const auto& c : coins) {
      auto copy = std::make_shared<PartialTxInput>(*c);
      wallet->add_input_info(*copy);
      inputs.push_back(copy);
    }
    // Outputs are copied as well, so a caller can change the value in its own list and build
    // again, as the fee rate test does.
    TxOutputs outs;
    for (const auto& o : outputs) outs.push_back(std::make_shared<PartialTxOutput>(*o));
    // Sorting is off to keep the caller's order, which lets a test refer to an output by its
    // position.
    PartialTransaction tx = PartialTransaction::from_io(inputs, outs, 0, 2, /*bip69_sort=*/false);
    // Replaceability is expressed in the input sequence numbers, and these are covered by the
    // signatures, so it has to be set before signing.
    tx.set_rbf(rbf);
    tx.add_info_from_wallet(*wallet);
    EXPECT_NE(wallet->sign_transaction(tx, std::nullopt), nullptr);
    EXPECT_TRUE(tx.is_complete());
    // Parsing the serialized form again gives a plain transaction as another node would see it,
    // without the extra data a partial transaction carries about keys and coins.
    return Transaction(tx.serialize());
  }

  // The same, added to the wallet as unconfirmed.
  Transaction pay_and_add(const std::vector<Coin>& coins, const TxOutputs& outputs, bool rbf = true) {
    Transaction plain = build_signed(coins, outputs, rbf);
    wallet->receive_tx_callback(*plain.txid(), plain, 0);
    return plain;
  }

  // Members are destroyed in reverse order, so the wallet goes first, then the config, and the
  // directory last. Keep this order: the wallet is created with a reference to the config, and the
  // config is told to use the directory.
  TempDir dir;
  std::unique_ptr<SimpleConfig> config;
  std::shared_ptr<Abstract_Wallet> wallet;
  int salt_ = 0;
};

// ---------------------------------------------------------------------------
// Lock time

TEST(LockTimeForNewTransaction, OfflineStaleAndScriptedDraws) {
  // Without a network there is no known tip, and the result is 0, which places no lock on the
  // transaction.
  EXPECT_EQ(get_locktime_for_new_transaction(nullptr), 0u);

  auto loop = std::make_shared<EventLoop>();
  FakeNetwork network(loop);
  network.set_height(1000);
  network.set_tip_stale(true);
  // The height is 1000 here, so the 0 comes from the stale flag and not from a missing height.
  EXPECT_EQ(get_locktime_for_new_transaction(&network), 0u);
  network.set_tip_stale(false);

  // `draws` is what the random source will answer and `ranges` is what it must be asked. The first
  // draw is out of 10, and just a 0 leads to the second one out of 100, whose value is subtracted
  // from the height. With {0, 37} at height 1000 the result is 1000 - 37 = 963. With {0, 99} at
  // height 50 the difference is -49, which is raised to 0.
  struct Case {
    int height;
    std::vector<std::uint32_t> draws;
    std::uint32_t expected;
    std::vector<std::uint32_t> ranges;
  };
  const Case cases[] = {
      {1000, {3}, 1000, {10}},          // nine times in ten: the tip
      {1000, {9}, 1000, {10}},
      {1000, {0, 37}, 963, {10, 100}},  // otherwise up to 99 lower
      {1000, {0, 99}, 901, {10, 100}},
      {1000, {0, 0}, 1000, {10, 100}},
      {50, {0, 99}, 0, {10, 100}},      // never below 0
  };
  for (const auto& c : cases) {
    network.set_height(c.height);
    // Scoped to the loop body, so each case starts with a fresh script and an empty record of
    // ranges.
    ScriptedRandom random(c.draws);
    EXPECT_EQ(get_locktime_for_new_transaction(&network), c.expected) << c.height << " " << c.draws[0];
    // Comparing the ranges also proves how many draws were made: a first draw of 3 or 9 must not
    // be followed by a second one.
    EXPECT_EQ(random.ranges(), c.ranges);
  }
}

// Runs on the real random source, so it can check only bounds and a rough share. The lowest result
// is 500 - 99 = 401. The share at the tip is tested against 150 out of 300, far below the expected
// number, so that chance does not make the test fail.
TEST(LockTimeForNewTransaction, DefaultSourceStaysWithinRange) {
  auto loop = std::make_shared<EventLoop>();
  FakeNetwork network(loop);
  network.set_height(500);
  int at_tip = 0;
  for (int i = 0; i < 300; ++i) {
    const auto lt = get_locktime_for_new_transaction(&network);
    EXPECT_LE(lt, 500u);
    EXPECT_GE(lt, 401u);
    if (lt == 500u) ++at_tip;
  }
  EXPECT_GT(at_tip, 150);  // about 270 expected
}

// ---------------------------------------------------------------------------
// Coins and freezing

TEST_F(WalletTxTest, FrozenAddressesAndCoinsAreNotSpendable) {
  const auto r0 = receiving(0);
  const auto r1 = receiving(1);
  // r0 is paid by outputs 0 and 2 and r1 by output 1, so freezing one address takes away two coins
  // and leaves one.
  const Transaction t = fund(*wallet, {{r0, 10000}, {r1, 20000}, {r0, 30000}});
  const std::string txid = *t.txid();
  // Queries the wallet afresh on each call and returns a set, so the comparisons do not depend on
  // the order in which coins are listed.
  auto outpoints = [&] {
    std::set<std::string> s;
    for (const auto& c : wallet->get_spendable_coins()) s.insert(c->prevout.to_str());
    return s;
  };
  const std::string o0 = txid + ":0", o1 = txid + ":1", o2 = txid + ":2";
  EXPECT_EQ(outpoints(), (std::set<std::string>{o0, o1, o2}));

  // The call is all or nothing: one address that is not the wallet's makes it return false, and
  // r0, though valid, stays unfrozen.
  EXPECT_FALSE(wallet->set_frozen_state_of_addresses({r0, foreign_address()}, true));
  EXPECT_FALSE(wallet->is_frozen_address(r0));
  EXPECT_TRUE(wallet->set_frozen_state_of_addresses({r0}, true));
  EXPECT_TRUE(wallet->is_frozen_address(r0));
  EXPECT_EQ(outpoints(), (std::set<std::string>{o1}));
  // The frozen addresses are also checked in the wallet's storage, since a state held only in
  // memory would be lost on reload.
  EXPECT_EQ(wallet->db()->get("frozen_addresses").to_json(), json::array({r0}));

  // A coin is frozen by its outpoint, written as txid:index, separately from its address. r1
  // itself is not frozen, yet its one coin is gone from the spendable set. With r0 still frozen
  // nothing is left.
  wallet->set_frozen_state_of_coins({o1}, true);
  EXPECT_TRUE(wallet->is_frozen_coin(o1));
  EXPECT_TRUE(outpoints().empty());
  EXPECT_EQ(wallet->db()->get("frozen_coins").to_json(), json::array({o1}));

  // The two kinds of freezing are undone separately; lifting just one of them would bring back
  // only part of the three coins.
  EXPECT_TRUE(wallet->set_frozen_state_of_addresses({r0}, false));
  wallet->set_frozen_state_of_coins({o1}, false);
  EXPECT_EQ(outpoints(), (std::set<std::string>{o0, o1, o2}));
  // Restricted to a domain.
  EXPECT_EQ(wallet->get_spendable_coins(std::vector<std::string>{r1}).size(), 1u);
}

TEST_F(WalletTxTest, ReservingOnlyTheWalletsAddresses) {
  const auto c0 = wallet->get_change_addresses().at(0);
  // Reserving a foreign address has no effect and raises nothing, unlike freezing, which reports
  // the refusal through its return value.
  wallet->set_reserved_state_of_address(foreign_address(), true);
  EXPECT_FALSE(wallet->is_address_reserved(foreign_address()));
  wallet->set_reserved_state_of_address(c0, true);
  EXPECT_TRUE(wallet->is_address_reserved(c0));
  EXPECT_EQ(wallet->db()->get("reserved_addresses").to_json(), json::array({c0}));
  // A reserved change address is left out of the unused ones, so a new transaction will not take
  // it for its change.
  const auto unused = wallet->calc_unused_change_addresses();
  EXPECT_EQ(std::count(unused.begin(), unused.end(), c0), 0);
  wallet->set_reserved_state_of_address(c0, false);
  // After release the address is back at the front, so the list follows the order of the addresses
  // and not the time of release.
  EXPECT_EQ(wallet->calc_unused_change_addresses().front(), c0);
}

// ---------------------------------------------------------------------------
// Change addresses

TEST(ChangeAddressSelection, Table) {
  // One row describes the wallet's settings, how many change addresses remain free, and how many
  // addresses the selection must return. With five free, multiple change yields three and single
  // change one. With none free, the result depends on `allow_reuse`: one used address or none at
  // all.
  struct Case {
    const char* name;
    std::optional<bool> use_change;
    std::optional<bool> multiple_change;
    int unused;  // change addresses left unreserved (from the start); -1: all
    bool preferred;
    bool allow_reuse;
    int expected_count;
  };
  const Case cases[] = {
      {"multiple change, five unused", std::nullopt, true, 5, false, true, 3},
      {"single change, five unused", std::nullopt, false, 5, false, true, 1},
      {"default, all unused", std::nullopt, std::nullopt, -1, false, true, 1},
      {"change off", false, true, 5, false, true, 0},
      {"preferred wins even with change off", false, false, 5, true, true, 1},
      {"nothing unused, reuse allowed", std::nullopt, true, 0, false, true, 1},
      {"nothing unused, no reuse", std::nullopt, true, 0, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = make_config(dir);
    WalletOptions o;
    o.use_change = c.use_change;
    o.multiple_change = c.multiple_change;
    auto w = make_test_wallet(*config, o);
    const auto all_change = w->get_change_addresses();
    // The rows leave up to five addresses free, so fewer than five would make the expected counts
    // meaningless.
    ASSERT_GE(all_change.size(), 5u);
    // The sign is tested before the cast, because -1 converted to size_t would be a huge index.
    // With `unused` at 5, addresses 0 to 4 stay free and those from index 5 on are reserved.
    if (c.unused >= 0)
      for (std::size_t i = static_cast<std::size_t>(c.unused); i < all_change.size(); ++i)
        w->set_reserved_state_of_address(all_change[i], true);
    // One scripted value is enough for the first selection. The later single-address call may draw
    // again and then gets the top of the range, which does no harm because only the presence of a
    // result is checked there.
    ScriptedRandom random({0});
    std::optional<std::vector<std::string>> preferred;
    // The last change address is chosen because selection in order would begin with the first, so
    // getting it back shows that the preference was followed.
    if (c.preferred) preferred = std::vector<std::string>{all_change.back()};
    const auto got = w->get_change_addresses_for_new_transaction(preferred, c.allow_reuse);
    EXPECT_EQ(static_cast<int>(got.size()), c.expected_count);
    if (c.preferred) {
      EXPECT_EQ(got, *preferred);
    } else if (c.unused > 0) {
      // Unused ones, in order.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), all_change.begin()));
    } else if (c.unused == 0 && c.expected_count == 1) {
      // Reuse: drawn among the last ten (first draw scripted as 0).
      const auto last = w->get_change_addresses(-Abstract_Wallet::gap_limit_for_change);
      // Exactly one draw, with the number of candidates as its range. This has to be checked
      // before the single-address call below, which can add ranges of its own.
      EXPECT_EQ(random.ranges(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(last.size())});
      EXPECT_EQ(got.front(), last.front());
    }
    // The single-address form must agree with the list form: it has a value exactly when the list
    // is expected not to be empty.
    const auto single = w->get_single_change_address_for_new_transaction(preferred, c.allow_reuse);
    EXPECT_EQ(single.has_value(), c.expected_count > 0);
  }
}

// While an unused change address exists the first one is taken. Once all are reserved, the choice
// falls back to a random one among the last change addresses; the scripted draw of 1 therefore
// selects index 1 of that list.
TEST_F(WalletTxTest, SweepAddressForChannel) {
  const auto change = wallet->get_change_addresses();
  EXPECT_EQ(wallet->get_new_sweep_address_for_channel(), change.front());
  // Reserving them all leaves no unused change address, which is what forces the fallback.
  for (const auto& a : change) wallet->set_reserved_state_of_address(a, true);
  ScriptedRandom random({1});
  const auto last = wallet->get_change_addresses(-Abstract_Wallet::gap_limit_for_change);
  EXPECT_EQ(wallet->get_new_sweep_address_for_channel(), last.at(1));
}

// ---------------------------------------------------------------------------
// Building

TEST_F(WalletTxTest, SpendMaxWithTwoCoinsAndFixedFee) {
  // Two separate fundings give two coins of 100000 and 50000. Spending the maximum must use both,
  // and the single output gets 150000 - 1000 = 149000, with no change output.
  fund(*wallet, {{receiving(0), 100000}});
  fund(*wallet, {{receiving(1), 50000}});
  const auto coins = wallet->get_spendable_coins();
  ASSERT_EQ(coins.size(), 2u);
  const auto dest = foreign_address();
  const TxOutputs outputs = pay(dest, TxOutputValue::spend_max());
  // The fee argument accepts either a fixed amount, as here, or a function from size to fee, as in
  // the next test.
  PartialTransaction tx = wallet->make_unsigned_transaction(coins, outputs, std::int64_t{1000});
  ASSERT_EQ(tx.inputs().size(), 2u);
  ASSERT_EQ(tx.outputs().size(), 1u);
  EXPECT_EQ(tx.outputs()[0].value.sats(), 149000);
  EXPECT_EQ(tx.outputs()[0].address(), dest);
  EXPECT_EQ(fee_of(tx), 1000);
  // The caller's output still says "!".
  EXPECT_TRUE(outputs[0]->value.is_max());
}

TEST_F(WalletTxTest, SpendMaxFeeAsFunctionOfSizeAndNotEnoughFunds) {
  fund(*wallet, {{receiving(0), 3000}});
  const auto coins = wallet->get_spendable_coins();
  std::int64_t seen_size = 0;
  // The estimator remembers the last size it was asked about. Comparing the final fee with twice
  // that size shows that the fee was taken from the last estimate and that the output absorbed it
  // exactly.
  const FeeEstimatorVb per_vbyte = [&](std::int64_t size) {
    seen_size = size;
    return 2 * size;
  };
  PartialTransaction tx =
      wallet->make_unsigned_transaction(coins, pay(foreign_address(), TxOutputValue::spend_max()), per_vbyte);
  EXPECT_GT(seen_size, 0);
  EXPECT_EQ(fee_of(tx), 2 * seen_size);
  // The fee is one more than the single coin of 3000, so even an output of zero could not be paid.
  // The result must be an error and not a negative amount.
  EXPECT_THROW(wallet->make_unsigned_transaction(coins, pay(foreign_address(), TxOutputValue::spend_max()),
                                                 std::int64_t{3001}),
               NotEnoughFunds);
}

TEST_F(WalletTxTest, PaymentWithChangeToAChangeAddress) {
  fund(*wallet, {{receiving(0), 100000}});
  // The coin of 100000 pays 30000 and a fee of 500, which leaves 69500 for change.
  PartialTransaction tx = wallet->make_unsigned_transaction(wallet->get_spendable_coins(),
                                                            pay(foreign_address(), TxOutputValue(30000)),
                                                            std::int64_t{500});
  EXPECT_EQ(fee_of(tx), 500);
  ASSERT_EQ(tx.outputs().size(), 2u);
  int change_outputs = 0;
  const auto change = wallet->get_change_addresses();
  // Outputs are told apart by address and not by position, because the builder may order them as
  // it likes. Whatever is not the payment has to be change that belongs to the wallet.
  for (const auto& o : tx.outputs()) {
    if (o.address() == foreign_address()) {
      EXPECT_EQ(o.value.sats(), 30000);
      EXPECT_FALSE(o.is_mine);
    } else {
      ++change_outputs;
      EXPECT_TRUE(o.is_change);
      EXPECT_TRUE(o.is_mine);
      EXPECT_NE(std::find(change.begin(), change.end(), *o.address()), change.end());
    }
  }
  EXPECT_EQ(change_outputs, 1);
  // Offline: lock time 0; inputs filled with the wallet's information.
  EXPECT_EQ(tx.locktime(), 0u);
  // The coin comes from a wallet on the default derivation, so its input is p2wpkh with one
  // signature. The key path has to be present too, since a keystore uses it to find the private
  // key.
  EXPECT_EQ(tx.inputs()[0].script_type, "p2wpkh");
  EXPECT_EQ(tx.inputs()[0].num_sig, 1);
  EXPECT_FALSE(tx.inputs()[0].bip32_paths.empty());
}

TEST_F(WalletTxTest, BuildingRefusals) {
  fund(*wallet, {{receiving(0), 100000}});
  const auto coins = wallet->get_spendable_coins();
  const auto dest = foreign_address();

  TxOutputs two_max = pay(dest, TxOutputValue::spend_max());
  // The second output has a different address, so the refusal concerns two maximum values and not
  // a repeated recipient.
  two_max.push_back(PartialTxOutput::from_address_and_value(foreign_address(2), TxOutputValue::spend_max()));
  expect_throw_with_text<MultipleSpendMaxTxOutputs>(
      [&] { wallet->make_unsigned_transaction(coins, two_max, std::int64_t{1000}); },
      "At most one output can be set to spend max");

  expect_throw_with_text<NotEnoughFunds>(
      [&] { wallet->make_unsigned_transaction(coins, pay(dest, TxOutputValue(100001)), std::int64_t{1000}); },
      "Insufficient funds");

  // The coin is copied so that the false signature does not end up in `coins`, which other checks
  // use.
  auto signed_coin = std::make_shared<PartialTxInput>(*coins[0]);
  // Neither the key nor the signature is real. The refusal depends on a signature being present,
  // not on its being valid.
  signed_coin->part_sigs[Bytes(33, 2)] = Bytes(71, 1);
  expect_throw_with_text<VantorelError>(
      [&] { wallet->make_unsigned_transaction({signed_coin}, pay(dest, TxOutputValue(1000)), std::int64_t{1000}); },
      "Some inputs already contain signatures!");

  // A fixed fee and a fee rate could contradict each other, so passing both is an error even
  // though either would be accepted alone.
  expect_throw_with_text<VantorelError>(
      [&] { wallet->create_transaction(pay(dest, TxOutputValue(1000)), std::int64_t{1000}, Decimal(2)); },
      "Cannot specify both 'fee' and 'feerate' at the same time!");
}

TEST(WalletTxBuilding, NoFeeEstimatesWithoutAFee) {
  TempDir dir;
  // Needs its own config instead of the fixture's: dynamic fees are on, but no estimates have been
  // supplied, so there is no rate to work with.
  auto config = make_config(dir, json{{"dynamic_fees", true}});
  auto wallet = make_test_wallet(*config);
  // States the precondition. If a rate were available here, the build below would succeed and the
  // expected error would not appear.
  ASSERT_FALSE(config->fee_per_kb().has_value());
  Transaction t = make_funding_tx({{wallet->get_receiving_addresses().at(0), 100000}}, 77);
  wallet->receive_tx_callback(*t.txid(), t, 100);
  expect_throw_with_text<NoDynamicFeeEstimates>(
      [&] {
        wallet->make_unsigned_transaction(wallet->get_spendable_coins(), pay(foreign_address(), TxOutputValue(1000)));
      },
      "Dynamic fee estimates not available");
  // A fixed fee needs no estimates.
  EXPECT_NO_THROW(wallet->make_unsigned_transaction(wallet->get_spendable_coins(),
                                                    pay(foreign_address(), TxOutputValue(1000)), std::int64_t{300}));
}

TEST_F(WalletTxTest, CreateTransactionWithFeeRateCoinDomainLocktimeAndRbf) {
  const Transaction t = fund(*wallet, {{receiving(0), 100000}, {receiving(1), 70000}});
  // Just the second output, worth 70000, is offered as a coin, although the first is larger. The
  // transaction must spend that one alone.
  const std::string only = *t.txid() + ":1";
  PartialTransaction tx =
      wallet->create_transaction(pay(foreign_address(), TxOutputValue(20000)), std::nullopt, Decimal::from_string("2.04"),
                                 std::nullopt, std::nullopt, std::vector<std::string>{only}, /*unsigned_=*/true,
                                 std::nullopt, std::nullopt, 12345u);
  // The explicit lock time replaces the one the wallet would choose, and an unset replaceability
  // argument falls back on the config, which makes the transaction non-final.
  ASSERT_EQ(tx.inputs().size(), 1u);
  EXPECT_EQ(tx.inputs()[0].prevout.to_str(), only);
  EXPECT_EQ(tx.locktime(), 12345u);
  EXPECT_FALSE(tx.is_final());  // "use_rbf" defaults to on
  EXPECT_FALSE(tx.is_complete());
  // 2.04 per byte is taken as 2.0.
  const auto size = static_cast<std::int64_t>(tx.estimated_size());
  // The fee is held to a range because the rate is rounded and change is adjusted. For a size of
  // 141 the limits are 280 and 382, while an unrounded 2.04 would ask for about 288.
  EXPECT_GE(fee_of(tx), 2 * size - 2);
  EXPECT_LT(fee_of(tx), 2 * size + 100);  // change is rounded down

  // The two trailing false values ask for a signed transaction and switch replaceability off, so
  // the result is complete and final, the reverse of the first one.
  PartialTransaction signed_tx = wallet->create_transaction(pay(foreign_address(), TxOutputValue(20000)),
                                                            std::int64_t{1000}, std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt, false, false);
  EXPECT_TRUE(signed_tx.is_final());
  EXPECT_TRUE(signed_tx.is_complete());
  EXPECT_EQ(fee_of(signed_tx), 1000);
}

TEST_F(WalletTxTest, MktxSignsAndSetsVersion) {
  fund(*wallet, {{receiving(0), 100000}});
  // mktx signs unless told otherwise, and the last argument here fixes the transaction version at
  // 1. The second call passes sign as false and leaves the version unset.
  PartialTransaction tx = wallet->mktx(pay(foreign_address(), TxOutputValue(10000)), std::nullopt,
                                       std::int64_t{400}, std::nullopt, std::nullopt, /*rbf=*/true, false, 1);
  EXPECT_TRUE(tx.is_complete());
  EXPECT_EQ(tx.version(), 1);
  EXPECT_FALSE(tx.is_final());
  PartialTransaction unsigned_tx = wallet->mktx(pay(foreign_address(), TxOutputValue(10000)), std::nullopt,
                                                std::int64_t{400}, std::nullopt, std::nullopt, false, false,
                                                std::nullopt, /*sign=*/false);
  EXPECT_FALSE(unsigned_tx.is_complete());
  EXPECT_TRUE(unsigned_tx.is_final());
}

// ---------------------------------------------------------------------------
// Signing

TEST(WalletTxSigning, WatchingOnlyReturnsNoneAndLeavesTxUnchanged) {
  TempDir dir;
  auto config = make_config(dir);
  WalletOptions o;
  o.watching_only = true;
  auto wallet = make_test_wallet(*config, o);
  // Confirms that the stored data really lacks a private key; with one, the signing below would
  // succeed.
  ASSERT_TRUE(wallet->is_watching_only());
  Transaction t = make_funding_tx({{wallet->get_receiving_addresses().at(0), 100000}}, 5);
  wallet->receive_tx_callback(*t.txid(), t, 100);
  // Building needs only addresses and coins, so a watching-only wallet can do it. Signing is the
  // step it cannot carry out.
  PartialTransaction tx = wallet->make_unsigned_transaction(wallet->get_spendable_coins(),
                                                            pay(foreign_address(), TxOutputValue(1000)),
                                                            std::int64_t{300});
  // The serialized form is kept to prove that the failed attempt left nothing behind, such as key
  // information added before the wallet gave up.
  const std::string before = tx.serialize();
  EXPECT_EQ(wallet->sign_transaction(tx, std::nullopt), nullptr);
  EXPECT_EQ(tx.serialize(), before);
  EXPECT_FALSE(wallet->can_export());
}

TEST_F(WalletTxTest, SigningCompletesAndPlainTransactionsAreLeftAlone) {
  fund(*wallet, {{receiving(0), 100000}});
  PartialTransaction tx = wallet->make_unsigned_transaction(wallet->get_spendable_coins(),
                                                            pay(foreign_address(), TxOutputValue(1000)),
                                                            std::int64_t{300});
  // can_sign answers whether this wallet can still add something. It is true before signing and
  // false afterwards, when the transaction is complete.
  EXPECT_TRUE(wallet->can_sign(tx));
  EXPECT_TRUE(wallet->can_export());
  // Signing happens in place: the returned pointer is the address of the argument, and null stands
  // for nothing signed.
  EXPECT_EQ(wallet->sign_transaction(tx, std::nullopt), &tx);
  EXPECT_TRUE(tx.is_complete());
  // The extended public keys are needed only while signing and must not stay in the finished
  // transaction, as they would link the wallet's addresses together.
  EXPECT_TRUE(tx.xpubs.empty());
  EXPECT_FALSE(wallet->can_sign(tx));
  // A plain transaction has no room for partial signatures, so the wallet reports null instead of
  // trying to sign it.
  Transaction plain(tx.serialize());
  EXPECT_EQ(wallet->sign_transaction(plain, std::nullopt), nullptr);
  EXPECT_FALSE(wallet->can_sign(plain));
}

// A device whose user refuses every signing request.
class RefusingDevice_KeyStore : public SimDevice_KeyStore {
 public:
  using SimDevice_KeyStore::SimDevice_KeyStore;
  // This has to match the name given to register_keystore and the hw_type in the stored keystore
  // map, as that is how the wallet comes to create this class.
  std::string hw_type() const override { return "refusingsim"; }
  void sign_transaction(PartialTransaction&, const std::optional<std::string>&) override {
    // Counted before throwing, so the test can tell a refused request from one that was never
    // made.
    ++requests;
    throw UserCancelled();
  }
  // Static because the wallet creates the keystore itself from its stored map, which leaves the
  // test with no instance of its own to ask. The count therefore outlives a wallet and is reset
  // before use.
  static inline std::atomic<int> requests{0};
};

TEST(WalletTxSigning, KeystoreWhoseUserCancelsIsSkipped) {
  // The factory must be registered before the wallet is loaded, since loading is when the stored
  // hw_type is turned into an object.
  register_keystore("refusingsim", [](const json& d) { return std::make_shared<RefusingDevice_KeyStore>(d); });
  const std::string derivation = "m/48'/2'/0'/2'";
  auto software = from_bip39_seed(kMnemonic, "", derivation);
  SimDevice& device = add_sim_device(sha256("refusing device seed"), "refusing");
  json device_map = sim_device_keystore_map(device, derivation, "p2wsh");
  // The map is that of an ordinary simulated device. Changing the type alone makes the wallet load
  // the refusing class while the keys stay those of the device.
  device_map["hw_type"] = "refusingsim";

  TempDir dir;
  auto config = make_config(dir);
  auto db = std::make_shared<WalletDB>("", /*manual_upgrades=*/false);
  // A multisig wallet stores one keystore under each numbered key. Both cosigners use the same
  // derivation, and 2of2 means that one signature cannot complete an input.
  db->put("x1/", software->dump());
  db->put("x2/", device_map);
  db->put("wallet_type", "2of2");
  auto wallet = Wallet(db, nullptr, *config);
  ASSERT_EQ(wallet->get_keystores().size(), 2u);

  Transaction t = make_funding_tx({{wallet->get_receiving_addresses().at(0), 100000}}, 11);
  wallet->receive_tx_callback(*t.txid(), t, 100);
  PartialTransaction tx = wallet->make_unsigned_transaction(wallet->get_spendable_coins(),
                                                            pay(foreign_address(), TxOutputValue(1000)),
                                                            std::int64_t{500});
  RefusingDevice_KeyStore::requests = 0;
  // The cancellation does not escape from the wallet. The same transaction is returned because
  // another keystore did sign, even though the result is incomplete.
  EXPECT_EQ(wallet->sign_transaction(tx, std::nullopt), &tx);
  EXPECT_EQ(RefusingDevice_KeyStore::requests.load(), 1);
  // The software keystore's signature is kept; the device's is missing.
  EXPECT_EQ(tx.signature_count(), std::make_pair(1, 2));
  EXPECT_FALSE(tx.is_complete());
  EXPECT_TRUE(tx.xpubs.empty());

  // The simulated devices and the registered type are global, so they are removed for the sake of
  // later tests, after the wallet that uses them has been stopped.
  wallet->stop();
  clear_sim_devices();
  unregister_keystore("refusingsim");
}

// ---------------------------------------------------------------------------
// Inputs and their previous transactions

// A PSBT from outside declares the wallet's coin of 1,000,000 as 110,000.
// A legacy signature would not notice, a segwit one would sign the lie (and
// a second PSBT lying about another input would get the other signature):
// the wallet refuses to sign until it holds the previous transaction, then
// uses it (the false spent output is replaced) and shows the real fee.
TEST(WalletTxInputs, SignedOnlyWithTheirPreviousTransaction) {
  // `described` is the word the error message must use. Wrapped segwit counts as segwit there,
  // although its address looks like a script address.
  struct Kind {
    const char* derivation;
    const char* txin_type;
    const char* described;
  };
  const Kind kinds[] = {{"m/44'/2'/0'", "p2pkh", "non-segwit"},
                        {"m/49'/2'/0'", "p2wpkh-p2sh", "segwit"},
                        {"m/84'/2'/0'", "p2wpkh", "segwit"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.txin_type);
    TempDir dir;
    auto config = make_config(dir);
    WalletOptions options;
    options.derivation = kind.derivation;
    auto wallet = make_test_wallet(*config, options);
    ASSERT_EQ(wallet->txin_type(), kind.txin_type);
    const std::string address = wallet->get_receiving_addresses().at(0);
    // The wallet's coin is really worth 1,000,000. The transaction is kept back at first and given
    // to the wallet only after the refusals have been checked.
    const Transaction prev = make_funding_tx({{address, 1'000'000}}, 31);
    const TxOutpoint outpoint(bfh(*prev.txid()), 0);

    auto in = std::make_shared<PartialTxInput>(outpoint);
    // Only the claimed output is attached, with the right script but the wrong amount. The script
    // matches the wallet's address, so the wallet recognises the input as its own.
    in->set_witness_utxo(TxOutput(address_to_script_bytes(address), 110'000));
    const PartialTransaction made =
        PartialTransaction::from_io({in}, {PartialTxOutput::from_address_and_value(foreign_address(), 100'000)});
    // The round trip through bytes leaves just what a PSBT can carry, as if it had come from
    // another program.
    PartialTransaction tx = PartialTransaction::from_raw_psbt(ByteSpan(made.serialize_psbt()));
    // Before the real transaction is known the displayed fee follows the claim: 110,000 - 100,000
    // = 10,000. The wallet also says it can sign, since the key is its own; the refusal comes at
    // signing.
    EXPECT_EQ(wallet->get_tx_info(tx).fee, 10'000);
    EXPECT_TRUE(wallet->can_sign(tx));
    const std::string before = tx.serialize();
    expect_throw_with_text<PSBTInputConsistencyFailure>(
        [&] { wallet->sign_transaction(tx, std::nullopt); },
        std::string("Cannot sign ") + kind.described + " input " + outpoint.to_str() +
            ": its previous transaction is missing, so the amount it spends cannot be verified");
    // A refused signing must leave the transaction as it was, with no half-added data.
    EXPECT_EQ(tx.serialize(), before);
    // The keystore refuses it as well when asked directly.
    PartialTransaction filled = tx;
    // The keystore needs the input's key information before it can sign. Filling it in first and
    // asserting that a public key is there shows that the refusal is about the amount and not
    // about an unknown key.
    filled.add_info_from_wallet(*wallet);
    ASSERT_FALSE(filled.inputs()[0].pubkeys.empty());
    EXPECT_THROW(wallet->get_keystore()->sign_transaction(filled, std::nullopt), PSBTInputConsistencyFailure);
    EXPECT_TRUE(filled.inputs()[0].part_sigs.empty());

    // With the real transaction in the wallet, the same PSBT can be signed without the caller
    // changing it.
    wallet->receive_tx_callback(*prev.txid(), prev, 100);
    ASSERT_EQ(wallet->sign_transaction(tx, std::nullopt), &tx);
    ASSERT_TRUE(tx.is_complete());
    // The full previous transaction takes the place of the claimed output, which must be gone. The
    // fee then becomes 1,000,000 - 100,000 = 900,000, both in the transaction and in what the
    // wallet displays.
    EXPECT_EQ(tx.inputs()[0].utxo()->txid(), prev.txid());
    EXPECT_FALSE(tx.inputs()[0].witness_utxo().has_value());
    EXPECT_EQ(fee_of(tx), 900'000);
    EXPECT_EQ(wallet->get_tx_info(tx).fee, 900'000);
  }
}

// A PSBT from outside carries, for the wallet's key, a signature that does
// not verify.  It is dropped (when read if the PSBT says enough to check
// it, else once the wallet has filled the input in), so the wallet signs
// the input itself instead of taking it for signed.
TEST_F(WalletTxTest, InvalidSignatureForTheWalletsKeyIsReplacedBySigning) {
  fund(*wallet, {{receiving(0), 100000}});
  // A genuine signature, but by another key and over another hash, so it parses as a signature and
  // fails only when verified.
  Bytes stranger = ECPrivkey(sha256("another key")).sign_transaction(sha256d("another transaction"));
  // Signatures in Bitcoin inputs end with a sighash byte, and 0x01 is SIGHASH_ALL.
  stranger.push_back(0x01);
  for (const bool carries_spent_output : {true, false}) {
    SCOPED_TRACE(carries_spent_output ? "with its previous transaction" : "without the output it spends");
    PartialTransaction made = wallet->make_unsigned_transaction(wallet->get_spendable_coins(),
                                                                pay(foreign_address(), TxOutputValue(1000)),
                                                                std::int64_t{300});
    ASSERT_EQ(made.inputs().size(), 1u);
    PartialTxInput& in = made.inputs()[0];
    ASSERT_EQ(in.pubkeys.size(), 1u);
    const Bytes pubkey = in.pubkeys[0];
    in.part_sigs[pubkey] = stranger;
    if (!carries_spent_output) {
      // The previous transaction is first reduced to the one output it supplies, then that output
      // is removed too. The PSBT is left without the amount and script that a check of the
      // signature needs.
      in.convert_utxo_to_witness_utxo();
      in.set_witness_utxo(std::nullopt);
    }
    // Key paths are stripped as well, so the wallet has to recognise its key by looking the input
    // up itself.
    made.remove_xpubs_and_bip32_paths();

    PartialTransaction tx = PartialTransaction::from_raw_psbt(ByteSpan(made.serialize_psbt()));
    // With the spent output the bad signature is dropped on reading, so the count is 0. Without it
    // nothing can be verified yet, the signature is still there with a count of 1, and it falls
    // away during signing.
    EXPECT_EQ(tx.inputs()[0].part_sigs.count(pubkey), carries_spent_output ? 0u : 1u);
    EXPECT_FALSE(tx.is_complete());
    ASSERT_EQ(wallet->sign_transaction(tx, std::nullopt), &tx);
    ASSERT_TRUE(tx.is_complete());
    // Finalised with the wallet's own signature.
    const Bytes sig = tx.inputs()[0].witness_elements().at(0);
    EXPECT_NE(sig, stranger);
    // Being different from the stranger's signature is not enough; the final one is verified
    // against the wallet's key and this input.
    EXPECT_TRUE(tx.check_partial_signature(0, pubkey, sig).valid());
  }
}

// ---------------------------------------------------------------------------
// Warnings before signing

TEST(WalletTxWarnings, RiskOfBurningCoinsAsFees) {
  TempDir dir;
  auto config = make_config(dir);
  // Both wallets come from the same phrase and differ in derivation, so each input type has a
  // wallet that owns it.
  auto segwit = make_test_wallet(*config);
  WalletOptions legacy_options;
  legacy_options.derivation = "m/44'/2'/0'";
  auto legacy = make_test_wallet(*config, legacy_options);
  ASSERT_EQ(legacy->txin_type(), "p2pkh");

  const Transaction prev = make_funding_tx({{segwit->get_receiving_addresses().at(0), 5000}}, 9);
  // The input carries its whole previous transaction. Its txid commits to the amounts, so the
  // value spent can be checked and no warning is needed.
  auto with_utxo = [&] {
    auto in = std::make_shared<PartialTxInput>(TxOutpoint(bfh(*prev.txid()), 0));
    in->set_utxo(std::make_shared<Transaction>(prev));
    return in;
  };
  // Supplies only the claimed output. `n` selects both the receiving address and the made-up
  // outpoint, so different numbers give distinct inputs that all belong to the wallet.
  auto segwit_witness_utxo = [&](int n) {
    auto in = std::make_shared<PartialTxInput>(TxOutpoint(sha256("w" + std::to_string(n)), 0));
    in->set_witness_utxo(TxOutput(address_to_script_bytes(segwit->get_receiving_addresses().at(n)), 5000));
    return in;
  };
  auto foreign_witness_utxo = [&] {
    auto in = std::make_shared<PartialTxInput>(TxOutpoint(sha256("f"), 0));
    in->set_witness_utxo(TxOutput(address_to_script_bytes(foreign_address(7)), 5000));
    return in;
  };
  // The amount and type are set directly, with no previous transaction to back them. A legacy
  // signature does not cover the amount, so a wrong value would go unnoticed.
  auto legacy_input = [&] {
    auto in = std::make_shared<PartialTxInput>(TxOutpoint(sha256("l"), 0));
    in->trusted_address = legacy->get_receiving_addresses().at(0);
    in->trusted_value_sats = 5000;
    in->script_type = "p2pkh";
    return in;
  };
  const std::string kForeign =
      "Warning: The input amounts could not be verified as the previous transactions are missing.\n"
      "The amount of money being spent CANNOT be verified.";
  const std::string kLegacy =
      "Warning: The fee could not be verified. Signing non-segwit inputs is risky:\n"
      "if this transaction was maliciously modified before you sign,\n"
      "you might end up paying a higher mining fee than displayed.";
  const std::string kSegwit =
      "Warning: If you received this transaction from an untrusted device, do not accept to sign it more than once,\n"
      "otherwise you could end up paying a different fee.";
  // No value in `expected` means no warning. The wallet pointers are borrowed from the two shared
  // pointers above, which live until the end of the test.
  struct Case {
    const char* name;
    Abstract_Wallet* wallet;
    std::vector<std::shared_ptr<PartialTxInput>> inputs;
    std::optional<std::string> expected;
  };
  // The number of unverified segwit inputs matters. A segwit signature covers the amount of its
  // own input, so with one input a false amount just makes the signature invalid. With two, each
  // of two signing rounds could lie about a different input, and the valid signatures could be
  // combined. A foreign input leads to the strongest text, even beside an input of the wallet.
  const std::vector<Case> cases = {
      {"all previous transactions", segwit.get(), {with_utxo(), with_utxo()}, std::nullopt},
      {"one segwit input with its output", segwit.get(), {segwit_witness_utxo(1)}, std::nullopt},
      {"a foreign input", segwit.get(), {segwit_witness_utxo(1), foreign_witness_utxo()}, kForeign},
      {"a legacy input", legacy.get(), {legacy_input()}, kLegacy},
      {"segwit inputs only", segwit.get(), {segwit_witness_utxo(1), segwit_witness_utxo(2)}, kSegwit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartialTransaction tx =
        PartialTransaction::from_io(c.inputs, pay(foreign_address(), TxOutputValue(1000)), 0, 2, false);
    EXPECT_EQ(c.wallet->get_warning_for_risk_of_burning_coins_as_fees(tx), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Previous transactions

TEST_F(WalletTxTest, InputTxFromStoreNetworkAndNeverBlockingTheLoop) {
  // The first lookup is answered from the wallet's own store, so it works without a network. The
  // second transaction is unknown to the wallet and yields null until a network is attached.
  const Transaction stored = fund(*wallet, {{receiving(0), 1000}});
  EXPECT_NE(wallet->get_input_tx(*stored.txid()), nullptr);
  const Transaction remote = make_funding_tx({{foreign_address(), 1234}}, 4242);
  const std::string remote_txid = *remote.txid();
  EXPECT_EQ(wallet->get_input_tx(remote_txid), nullptr);  // offline

  auto started = create_and_start_event_loop();
  auto network = std::make_shared<FakeNetwork>(started.loop);
  network->add_transaction(remote);
  wallet->start_network(network);

  // On the loop thread the blocking call does not wait for the network.
  auto on_loop = [](std::shared_ptr<Abstract_Wallet> w, std::string txid) -> asio::awaitable<bool> {
    // The coroutine runs on the loop's own thread. Waiting there for a network reply would block
    // the very thread that has to deliver it, so the call must return null at once.
    co_return w->get_input_tx(txid) == nullptr;
  };
  EXPECT_TRUE(run_sync(*started.loop, on_loop(wallet, remote_txid)));
  // No request was even sent, so the null did not come from a failed fetch.
  EXPECT_EQ(network->get_transaction_calls(), 0);

  // The awaiting form is the one to use on the loop: it suspends instead of blocking, and so can
  // fetch the transaction.
  auto async_tx = run_sync(*started.loop, wallet->get_input_tx_async(remote_txid));
  ASSERT_NE(async_tx, nullptr);
  EXPECT_EQ(async_tx->txid(), remote_txid);

  // Here the blocking form runs on the test's thread while the loop has its own, so waiting for
  // the reply works.
  auto sync_tx = wallet->get_input_tx(remote_txid);
  ASSERT_NE(sync_tx, nullptr);
  EXPECT_EQ(sync_tx->txid(), remote_txid);

  network->fail_with(FakeNetworkError("connection lost"));
  // The flag decides between null and the original exception, in both the blocking and the
  // awaiting form. The failure shows although the transaction was fetched twice before, so a
  // fetched transaction is not kept in the wallet's store.
  EXPECT_EQ(wallet->get_input_tx(remote_txid, /*ignore_network_issues=*/true), nullptr);
  EXPECT_THROW(wallet->get_input_tx(remote_txid, false), FakeNetworkError);
  EXPECT_EQ(run_sync(*started.loop, wallet->get_input_tx_async(remote_txid, true)), nullptr);
  EXPECT_THROW(run_sync(*started.loop, wallet->get_input_tx_async(remote_txid, false)), FakeNetworkError);
  network->clear_error();
  // Being disconnected is treated like being offline: null, with no error.
  network->set_connected(false);
  EXPECT_EQ(wallet->get_input_tx(remote_txid), nullptr);

  // The wallet is stopped while its loop is still running, then the loop is stopped, and its
  // thread is joined before the shared objects go away.
  wallet->stop();
  started.loop->stop();
  started.loop->join();
}

// ---------------------------------------------------------------------------
// Replacing

TEST_F(WalletTxTest, FinalTransactionsAreRefused) {
  // The payment leaves a fee of 10000, and the new rate of 500 is far higher than the old one, so
  // finality is the reason for both refusals.
  fund(*wallet, {{receiving(0), 100000}});
  const Transaction t =
      pay_and_add(wallet->get_spendable_coins(), pay(foreign_address(), TxOutputValue(90000)), /*rbf=*/false);
  expect_throw_with_text<CannotBumpFee>([&] { wallet->bump_fee(t, Decimal(500)); },
                                                      "Cannot bump fee: transaction is final");
  expect_throw_with_text<CannotDoubleSpendTx>([&] { wallet->dscancel(t, Decimal(500)); },
                                                            "Cannot cancel transaction: transaction is final");
}

TEST_F(WalletTxTest, NewRateMustBeHigherThanOld) {
  fund(*wallet, {{receiving(0), 100000}});
  const auto coins = wallet->get_spendable_coins();
  // The fee is made exactly 10 per byte of the signed transaction (a
  // signature may be a byte shorter than estimated, so adjust and re-sign).
  TxOutputs outputs = pay(foreign_address(), TxOutputValue(50000));
  // The value 1 is a placeholder that the loop below overwrites before the first build.
  outputs.push_back(PartialTxOutput::from_address_and_value(wallet->get_change_addresses().at(0), 1));
  std::int64_t size = 0;
  std::optional<Transaction> signed_tx;
  // Each round assumes the size found in the round before. It starts from 0, so the first build
  // pays no fee and only measures. If it finds 141, the change becomes 50000 - 1410 = 48590 and
  // the fee 1410, and the loop ends when the new transaction also measures 141.
  for (int attempt = 0; attempt < 8; ++attempt) {
    outputs[1]->value = TxOutputValue(50000 - 10 * size);
    // Candidates are signed but not given to the wallet, so rejected ones do not spend the coin.
    // Only the accepted one is received after the loop.
    Transaction candidate = build_signed(coins, outputs);
    const auto actual = static_cast<std::int64_t>(candidate.estimated_size());
    if (actual == size) {
      signed_tx = candidate;
      break;
    }
    size = actual;
  }
  ASSERT_TRUE(signed_tx.has_value());
  const Transaction& t = *signed_tx;
  wallet->receive_tx_callback(*t.txid(), t, 0);
  ASSERT_EQ(wallet->get_tx_fee(*t.txid()), 10 * size);
  // 10 is equal to the old rate and 9 is below it. 10.04 looks higher but rates are rounded to one
  // decimal, which makes it 10.0, while 10.1 further down is accepted.
  for (const char* rate : {"10", "10.04", "9"}) {
    SCOPED_TRACE(rate);
    expect_throw_with_text<CannotBumpFee>(
        [&] { wallet->bump_fee(t, Decimal::from_string(rate)); },
        "Cannot bump fee: The new fee rate needs to be higher than the old fee rate.");
    expect_throw_with_text<CannotDoubleSpendTx>(
        [&] { wallet->dscancel(t, Decimal::from_string(rate)); },
        "Cannot cancel transaction: The new fee rate needs to be higher than the old fee rate.");
  }
  // Both calls succeed on the same transaction because they only build a replacement; neither adds
  // it to the wallet.
  EXPECT_NO_THROW(wallet->bump_fee(t, Decimal::from_string("10.1")));
  EXPECT_NO_THROW(wallet->dscancel(t, Decimal::from_string("10.1")));
}

TEST_F(WalletTxTest, BumpFeeAddsCoinsAndKeepsPayments) {
  fund(*wallet, {{receiving(0), 100000}});
  PartialTransaction first = wallet->make_unsigned_transaction(
      wallet->get_spendable_coins(), pay(foreign_address(), TxOutputValue(60000)), std::int64_t{1000});
  first.set_rbf(true);
  ASSERT_NE(wallet->sign_transaction(first, std::nullopt), nullptr);
  const Transaction t(first.serialize());
  wallet->receive_tx_callback(*t.txid(), t, 0);
  // Funded after the first payment was built, so it cannot be among the old inputs. If the bump
  // needs more money, this is where it can come from.
  fund(*wallet, {{receiving(3), 80000}});  // an extra coin the bump may use

  const Decimal rate(20);
  PartialTransaction bumped = wallet->bump_fee(t, rate);
  // Every old input stays, the payment stays, the fee rate is reached.
  std::set<std::string> old_inputs, new_inputs;
  for (const auto& i : t.inputs()) old_inputs.insert(i.prevout.to_str());
  for (const auto& i : bumped.inputs()) new_inputs.insert(i.prevout.to_str());
  // std::includes needs sorted ranges, which std::set provides. The old inputs have to stay so
  // that the two versions conflict and cannot both be confirmed.
  EXPECT_TRUE(std::includes(new_inputs.begin(), new_inputs.end(), old_inputs.begin(), old_inputs.end()));
  EXPECT_EQ(bumped.output_value_for_address(foreign_address()), 60000);
  // The allowance of 1 covers rounding of rate times size.
  EXPECT_GE(fee_of(bumped), 20 * static_cast<std::int64_t>(bumped.estimated_size()) - 1);
  EXPECT_GT(fee_of(bumped), 1000);
  EXPECT_FALSE(bumped.is_complete());
}

TEST_F(WalletTxTest, BumpFeeShrinksOwnOutputsWithoutOverpaying) {
  // Every output is the wallet's and none is change: the outputs pay for
  // the bump, smallest first.  An output that cannot give the whole increase
  // is removed; its value counts, so the next one gives only what is still
  // missing.
  fund(*wallet, {{receiving(0), 100000}});
  const std::string small_addr = receiving(1), mid_addr = receiving(2), big_addr = receiving(3);
  // The outputs are deliberately out of order by value, so taking the smallest first has to be the
  // wallet's doing and not a result of their position.
  TxOutputs outputs = pay(big_addr, TxOutputValue(50000));
  outputs.push_back(PartialTxOutput::from_address_and_value(small_addr, 1000));
  outputs.push_back(PartialTxOutput::from_address_and_value(mid_addr, 40000));
  const Transaction t = pay_and_add(wallet->get_spendable_coins(), outputs);
  // The outputs add up to 91000, so the original fee is 9000.
  const std::int64_t old_fee = 100000 - 91000;
  ASSERT_EQ(wallet->get_tx_fee(*t.txid()), old_fee);
  const std::int64_t size = static_cast<std::int64_t>(t.estimated_size());

  struct Case {
    std::int64_t wanted_increase;
    bool small_removed;
  };
  for (const Case c : {Case{1500, true}, Case{300, false}}) {
    SCOPED_TRACE(c.wanted_increase);
    // The rate is rounded, so the increase really asked for differs a little from the wanted one
    // and is computed again from the rounded rate. If the size is 172, 10500 / 172 is rounded to
    // 61.0, and 61.0 * 172 = 10492 gives an increase of 1492 instead of 1500.
    const Decimal rate = quantize_feerate(Decimal(old_fee + c.wanted_increase) / Decimal(size));
    const std::int64_t increase =
        (rate * Decimal(size)).to_integral(Rounding::ROUND_HALF_EVEN).to_int64() - old_fee;
    ASSERT_GT(increase, 0);
    PartialTransaction bumped = wallet->bump_fee(t, rate);
    EXPECT_EQ(fee_of(bumped), old_fee + increase);
    EXPECT_EQ(bumped.output_value_for_address(big_addr), 50000);
    if (c.small_removed) {
      // Guards the case's assumption: an increase above 454 would leave the small output with less
      // than 546, so it cannot pay alone and is removed. Its 1000 counts towards the increase.
      // With 1492 needed, the middle output gives the other 492 and keeps 39508.
      ASSERT_GT(increase, 1000 - 546);
      ASSERT_LT(increase, 1000 + 546);
      EXPECT_TRUE(bumped.get_output_idxs_from_address(small_addr).empty());
      EXPECT_EQ(bumped.output_value_for_address(mid_addr), 40000 - (increase - 1000));
    } else {
      // An increase of about 300 leaves the small output near 700, so it pays everything itself
      // and the middle one is not touched.
      EXPECT_EQ(bumped.output_value_for_address(small_addr), 1000 - increase);
      EXPECT_EQ(bumped.output_value_for_address(mid_addr), 40000);
    }
  }
  // No output can give enough (and the last one is never removed).
  expect_throw_with_text<CannotBumpFee>([&] { wallet->bump_fee(t, Decimal(1000)); },
                                        "Cannot bump fee: could not find suitable outputs");
}

TEST_F(WalletTxTest, BumpFeeOfAPaymentWithoutChange) {
  // All to one foreign output, no change: without other coins the output
  // itself gives the increase; with a coin to add, the payment stays whole.
  fund(*wallet, {{receiving(0), 100000}});
  const std::string dest = foreign_address();
  const Transaction t = pay_and_add(wallet->get_spendable_coins(), pay(dest, TxOutputValue(99000)));
  const std::int64_t size = static_cast<std::int64_t>(t.estimated_size());
  const Decimal rate(30);
  // The wallet has no other coin at this point, so the payment itself is lowered. For a size of
  // 110 it becomes 100000 - 3300 = 96700.
  PartialTransaction lowered = wallet->bump_fee(t, rate);
  ASSERT_EQ(lowered.inputs().size(), 1u);
  ASSERT_EQ(lowered.outputs().size(), 1u);
  EXPECT_EQ(lowered.outputs()[0].value.sats(), 100000 - 30 * size);

  fund(*wallet, {{receiving(4), 80000}});
  // The same original is bumped again, which works because the lowered version was never added to
  // the wallet. Now a second coin is available and the recipient gets the full 99000.
  PartialTransaction added = wallet->bump_fee(t, rate);
  EXPECT_EQ(added.inputs().size(), 2u);
  EXPECT_EQ(added.output_value_for_address(dest), 99000);
  EXPECT_GE(fee_of(added), 30 * static_cast<std::int64_t>(added.estimated_size()) - 1);
}

TEST_F(WalletTxTest, CpfpSpendsTheFirstOwnOutput) {
  const Transaction foreign_only = make_funding_tx({{foreign_address(), 5000}}, 999);
  // A parent with no output of the wallet gives an empty result, not an error.
  EXPECT_FALSE(wallet->cpfp(foreign_only, 500).has_value());

  // The wallet's output is the second one, so the child has to look for it instead of taking index
  // 0. Height 0 makes the parent unconfirmed.
  const Transaction parent = fund(*wallet, {{foreign_address(), 7000}, {receiving(0), 100000}}, 0);
  auto child = wallet->cpfp(parent, 1500);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->inputs().size(), 1u);
  EXPECT_EQ(child->inputs()[0].prevout.to_str(), *parent.txid() + ":1");
  ASSERT_EQ(child->outputs().size(), 1u);
  // The second argument is the child's whole fee: 100000 - 1500 = 98500 goes to a single change
  // output.
  EXPECT_EQ(child->outputs()[0].value.sats(), 98500);
  EXPECT_TRUE(child->outputs()[0].is_change);
  EXPECT_EQ(fee_of(*child), 1500);

  expect_throw_with_text<CannotBumpFee>(
      [&] { wallet->cpfp(parent, 100001); },
      "Cannot bump fee: the fee is larger than the value of the output being spent");
  // A fee of 99900 could be paid, but the 100 left over would be too small an output to relay, so
  // this is a different error from a fee above the coin's value.
  expect_throw_with_text<CannotBumpFee>(
      [&] { wallet->cpfp(parent, 100000 - 100); },
      "Cannot bump fee: the remaining output would be below the dust threshold");

  // Once the coin is spent there is nothing to build on.
  const auto coins = wallet->get_spendable_coins();
  ASSERT_EQ(coins.size(), 1u);
  pay_and_add(coins, pay(foreign_address(3), TxOutputValue(90000)));
  EXPECT_FALSE(wallet->cpfp(parent, 1500).has_value());
}

TEST_F(WalletTxTest, DscancelSpendsOnlyOwnInputsBackToTheWallet) {
  const Transaction funding = fund(*wallet, {{receiving(0), 100000}});
  // A payment with one input of the wallet and one foreign input.
  auto own = std::make_shared<PartialTxInput>(*wallet->get_spendable_coins().at(0));
  // The copied coin needs the wallet's key information before it is combined with the foreign
  // input.
  wallet->add_input_info(*own);
  auto foreign = std::make_shared<PartialTxInput>(TxOutpoint(sha256("someone else"), 3));
  // The foreign input is given a finished form, an empty script and a made-up witness, so that the
  // transaction counts as complete once the wallet signs its own input. The witness bytes are a
  // count of two, then two items of one byte each.
  foreign->script_sig = Bytes{};
  foreign->witness = bfh("02" "01aa" "01bb");
  PartialTransaction tx =
      PartialTransaction::from_io({own, foreign}, pay(foreign_address(), TxOutputValue(110000)), 0, 2, false);
  tx.set_rbf(true);
  tx.add_info_from_wallet(*wallet);
  ASSERT_NE(wallet->sign_transaction(tx, std::nullopt), nullptr);
  ASSERT_TRUE(tx.is_complete());
  const Transaction t(tx.serialize());
  const std::string txid = *t.txid();
  wallet->receive_tx_callback(txid, t, 0);
  // The foreign input's amount is unknown, so the wallet cannot work out the fee itself. A fee
  // reported by the server takes its place, and cancelling needs it to know what the replacement
  // has to exceed.
  wallet->db()->add_tx_fee_from_server(txid, 4000);
  ASSERT_EQ(wallet->get_tx_fee(txid), 4000);

  const Decimal rate(50);
  PartialTransaction cancel = wallet->dscancel(t, rate);
  // The foreign input cannot be signed by this wallet and is left out. One shared input is enough
  // to conflict with the original.
  ASSERT_EQ(cancel.inputs().size(), 1u);
  EXPECT_EQ(cancel.inputs()[0].prevout.to_str(), *funding.txid() + ":0");
  ASSERT_EQ(cancel.outputs().size(), 1u);
  EXPECT_TRUE(wallet->is_mine(cancel.outputs()[0].address()));
  const auto size = static_cast<std::int64_t>(cancel.estimated_size());
  // The fee follows the requested rate but must also exceed the old fee by at least 1 per byte.
  // For a size of 110 that is the larger of 5500 and 4110, so the rate decides.
  const std::int64_t expected_fee = std::max<std::int64_t>(50 * size, 4000 + size);
  EXPECT_EQ(fee_of(cancel), expected_fee);

  // Refused when the wallet's inputs cannot pay the fee, or would leave dust.
  expect_throw_with_text<CannotDoubleSpendTx>(
      [&] { wallet->dscancel(t, Decimal(100000)); },
      "Cannot cancel transaction: the fee would be larger than the value of the wallet's inputs");
  // Chosen to leave only about 200 of the 100000, enough to pay the fee but not for a usable
  // output.
  const Decimal near_all = quantize_feerate(Decimal(100000 - 200) / Decimal(size));
  expect_throw_with_text<CannotDoubleSpendTx>(
      [&] { wallet->dscancel(t, near_all); },
      "Cannot cancel transaction: the remaining output would be below the dust threshold");
}

TEST_F(WalletTxTest, UnknownOldFeeIsRefused) {
  // A replaceable transaction the wallet does not know.
  const Transaction prev = make_funding_tx({{receiving(0), 5000}}, 31);
  // The transaction is never given to the wallet and its input spends a made-up outpoint, so there
  // is nothing from which to learn the old fee. Without it neither a higher rate nor a higher fee
  // can be established.
  Transaction t(prev.serialize());
  expect_throw_with_text<CannotBumpFee>([&] { wallet->bump_fee(t, Decimal(5)); },
                                                      "Cannot bump fee: current fee unknown");
  expect_throw_with_text<CannotDoubleSpendTx>([&] { wallet->dscancel(t, Decimal(5)); },
                                                            "Cannot cancel transaction: current fee unknown");
}

TEST_F(WalletTxTest, BaseForBatchingSkipsFinalPaymentsAndFallsBackToLocal) {
  fund(*wallet, {{receiving(0), 100000}});
  fund(*wallet, {{receiving(1), 100000}});
  const auto coins = wallet->get_spendable_coins();
  // Two coins are needed so that the final payment and the local one spend different inputs and do
  // not conflict.
  ASSERT_EQ(coins.size(), 2u);
  // A final payment in the mempool is no base.
  pay_and_add({coins[0]}, pay(foreign_address(), TxOutputValue(50000)), /*rbf=*/false);
  EXPECT_EQ(wallet->get_unconfirmed_base_tx_for_batching(), nullptr);
  // A local replaceable payment is.
  const Transaction local = build_signed({coins[1]}, pay(foreign_address(2), TxOutputValue(50000)));
  // Added without a height from the network, so the wallet treats it as local. It is still taken
  // as a base, since no replaceable payment is in the mempool.
  ASSERT_TRUE(wallet->add_transaction(local));
  ASSERT_EQ(wallet->get_tx_height(local.txid()).height, TX_HEIGHT_LOCAL);
  auto base = wallet->get_unconfirmed_base_tx_for_batching();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->inputs()[0].prevout, coins[1]->prevout);
}

TEST_F(WalletTxTest, BatchingIntoAnUnconfirmedPayment) {
  TempDir d2;
  auto batch_config = make_config(d2, json{{"batch_rbf", true}});
  auto w = make_test_wallet(*batch_config);
  // The fixture's helpers work on the `wallet` member, so the wallet with batching enabled is put
  // there for the duration of the test.
  std::swap(wallet, w);
  fund(*wallet, {{receiving(0), 100000}});
  fund(*wallet, {{receiving(1), 100000}});
  // The fundings are confirmed payments from outside, so there is nothing yet to batch into.
  EXPECT_EQ(wallet->get_unconfirmed_base_tx_for_batching(), nullptr);
  PartialTransaction first = wallet->make_unsigned_transaction(
      wallet->get_spendable_coins(), pay(foreign_address(), TxOutputValue(30000)), std::int64_t{2000});
  // Must be set before signing; a final payment would not be offered as a base.
  first.set_rbf(true);
  ASSERT_NE(wallet->sign_transaction(first, std::nullopt), nullptr);
  const Transaction t(first.serialize());
  wallet->receive_tx_callback(*t.txid(), t, 0);
  auto base = wallet->get_unconfirmed_base_tx_for_batching();
  ASSERT_NE(base, nullptr);
  // Its partial form (without signatures) spends the same coins.
  ASSERT_EQ(base->inputs().size(), t.inputs().size());
  for (std::size_t i = 0; i < t.inputs().size(); ++i)
    EXPECT_EQ(base->inputs()[i].prevout, t.inputs()[i].prevout);
  // The base is going to get new outputs, which makes its old signatures worthless, so they must
  // not be carried over.
  EXPECT_TRUE(base->inputs()[0].part_sigs.empty());

  PartialTransaction batched = wallet->make_unsigned_transaction(
      wallet->get_spendable_coins(), pay(foreign_address(2), TxOutputValue(20000)), std::int64_t{100});
  // Both payments; the base's inputs; at least the base fee plus relay fee.
  EXPECT_EQ(batched.output_value_for_address(foreign_address()), 30000);
  EXPECT_EQ(batched.output_value_for_address(foreign_address(2)), 20000);
  // Every input of the first payment must be spent again, so that the batched transaction replaces
  // it and the first recipient is not paid twice.
  for (const auto& i : t.inputs())
    EXPECT_TRUE(batched.get_input_idx_that_spent_prevout(i.prevout).has_value()) << i.prevout.to_str();
  // The caller asked for a fee of 100, but a replacement has to pay the old fee of 2000 plus 1 per
  // byte. For a size of 172 that is at least 2172.
  EXPECT_GE(fee_of(batched), 2000 + static_cast<std::int64_t>(batched.estimated_size()));
  // Swapped back because the batching config and its directory are locals of this test. The
  // fixture's member lives longer, and the batching wallet, now in `w`, is released before the
  // config it was created with.
  std::swap(wallet, w);
}

}  // namespace
}  // namespace vantorel
