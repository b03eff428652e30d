// Coin chooser: the deterministic generator, bucketing, weights, change
// splitting and rounding, and the privacy chooser's selections.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "core/tx_sign.h"
#include "core/util.h"
#include "tests/support/test_util.h"
#include "wallet/coinchooser.h"

using namespace vantorel;
using vantorel::test_support::error_text;
using vantorel::test_support::LogCapture;
using vantorel::test_support::TempDir;

namespace {

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

std::string addr_p2wpkh(int n) { return hash_to_segwit_addr(Bytes(20, static_cast<std::uint8_t>(n)), 0); }
std::string addr_p2pkh(int n) { return hash160_to_p2pkh(Bytes(20, static_cast<std::uint8_t>(n))); }

// A coin of `value` on address number `addr`, from transaction number `tx`.
std::shared_ptr<PartialTxInput> coin(int addr, std::int64_t value, int height = 100, int tx = -1, bool segwit = true) {
  static int next_tx = 1000;
  const int t = tx >= 0 ? tx : next_tx++;
  auto c = std::make_shared<PartialTxInput>(TxOutpoint(sha256("tx" + std::to_string(t)), static_cast<std::uint32_t>(t % 7)));
  const std::string a = segwit ? addr_p2wpkh(addr) : addr_p2pkh(addr);
  c->script_type = segwit ? "p2wpkh" : "p2pkh";
  c->num_sig = 1;
  c->set_witness_utxo(TxOutput(address_to_script_bytes(a), value));
  c->block_height = height;
  return c;
}

std::shared_ptr<PartialTxOutput> pay(std::int64_t value, int addr = 200) {
  return PartialTxOutput::from_address_and_value(addr_p2wpkh(addr), value);
}

FeeEstimatorVb per_vbyte(std::int64_t rate) {
  return [rate](std::int64_t vsize) { return vsize * rate; };
}

std::set<std::string> input_addrs(const PartialTransaction& tx) {
  std::set<std::string> out;
  for (const auto& in : tx.inputs()) out.insert(*in.address());
  return out;
}

std::vector<std::string> prevouts(const PartialTransaction& tx) {
  std::vector<std::string> out;
  for (const auto& in : tx.inputs()) out.push_back(in.prevout.to_str());
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> outs(const PartialTransaction& tx) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& o : tx.outputs()) out.emplace_back(*o.address(), o.value.sats());
  return out;
}

std::vector<std::int64_t> change_values(const PartialTransaction& tx) {
  std::vector<std::int64_t> out;
  for (const auto& o : tx.outputs())
    if (o.is_change) out.push_back(o.value.sats());
  return out;
}

bool ends_a_line(const LogCapture& capture, const std::string& text) {
  for (std::string line : capture.lines()) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
  }
  return false;
}

// A transaction with one coin of `input_value` and the given outputs, for
// the change steps.
PartialTransaction surplus_tx(std::int64_t input_value, const std::vector<std::int64_t>& outputs) {
  TxOutputList o;
  for (auto v : outputs) o.push_back(pay(v));
  return PartialTransaction::from_io({coin(1, input_value)}, o, std::nullopt, std::nullopt, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// PRNG

TEST(CoinChooserPRNG, BytesFollowTheHashChain) {
  const Bytes seed = bfh("00112233");
  const Bytes s0 = sha256(seed), s1 = sha256(s0), s2 = sha256(s1);
  PRNG p(seed);
  EXPECT_EQ(p.get_bytes(40), cat(s0, slice(s1, 0, 8)));
  // The rest of the pool comes first, then the next state.
  EXPECT_EQ(p.get_bytes(30), cat(slice(s1, 8, 32), slice(s2, 0, 6)));
  EXPECT_EQ(p.get_bytes(0), Bytes{});
  EXPECT_EQ(p.get_bytes(2), slice(s2, 6, 8));
}

TEST(CoinChooserPRNG, RandintTakesWholeBytesBigEndian) {
  const Bytes seed = bfh("ff");
  const Bytes s0 = sha256(seed);
  PRNG p(seed);
  // One value: no bytes used.
  EXPECT_EQ(p.randint(5, 6), 5);
  // Range 256: one byte.
  EXPECT_EQ(p.randint(0, 256), s0[0]);
  // Range 300 needs two bytes: (b1 * 256 + b2) mod 300, offset by start.
  EXPECT_EQ(p.randint(-10, 290), -10 + (s0[1] * 256 + s0[2]) % 300);
  // Range 257 also needs two.
  EXPECT_EQ(p.randint(1000, 1257), 1000 + (s0[3] * 256 + s0[4]) % 257);
  EXPECT_EQ(p.get_bytes(1)[0], s0[5]);
  EXPECT_THROW(p.randint(3, 3), ValueError);
  EXPECT_THROW(p.randint(4, 3), ValueError);
  EXPECT_THROW(p.choice(std::vector<int>{}), ValueError);
}

TEST(CoinChooserPRNG, KnownAnswerSequence) {
  // Independently computed with Python's hashlib.
  PRNG p(Bytes{'v', 'a', 'n', 't', 'o', 'r', 'e', 'l', ' ', 'c', 'o', 'i', 'n', ' ',
               'c', 'h', 'o', 'o', 's', 'e', 'r'});
  EXPECT_EQ(bh2u(p.get_bytes(5)), "d01965e9f2");
  std::vector<std::int64_t> ints;
  for (int i = 0; i < 5; ++i) ints.push_back(p.randint(0, 1000));
  EXPECT_EQ(ints, (std::vector<std::int64_t>{235, 459, 788, 304, 898}));
  EXPECT_EQ(p.randint(1'000'000, 1'000'000'000'000), 21216138944);
  std::vector<int> x(10);
  std::iota(x.begin(), x.end(), 0);
  p.shuffle(x);
  EXPECT_EQ(x, (std::vector<int>{4, 0, 2, 3, 9, 6, 1, 7, 8, 5}));
  EXPECT_EQ(bh2u(p.get_bytes(3)), "4ffcae");
}

TEST(CoinChooserPRNG, ChoiceIndexesByRandint) {
  const std::vector<std::string> seq = {"a", "b", "c", "d", "e"};
  PRNG p(Bytes{1, 2, 3}), q(Bytes{1, 2, 3});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p.choice(seq), seq[static_cast<std::size_t>(q.randint(0, 5))]);
  // A one-element sequence uses no bytes.
  PRNG r(Bytes{9});
  EXPECT_EQ(r.choice(std::vector<int>{7}), 7);
  EXPECT_EQ(r.get_bytes(1)[0], sha256(Bytes{9})[0]);
}

// ---------------------------------------------------------------------------
// Buckets and weights

TEST(CoinChooserBuckets, GroupByScriptInOrderOfFirstAppearance) {
  CoinChooserPrivacy cc(true);
  const CoinList coins = {coin(2, 1000, 50), coin(1, 2000, 7), coin(2, 3000, 0), coin(3, 500, 9, -1, false),
                          coin(1, 4000, 70)};
  const auto buckets = cc.bucketize_coins(coins, per_vbyte(0));
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].desc, bh2u(address_to_script_bytes(addr_p2wpkh(2))));
  EXPECT_EQ(buckets[1].desc, bh2u(address_to_script_bytes(addr_p2wpkh(1))));
  EXPECT_EQ(buckets[2].desc, bh2u(address_to_script_bytes(addr_p2pkh(3))));
  EXPECT_EQ(buckets[0].coins, (CoinList{coins[0], coins[2]}));
  EXPECT_EQ(buckets[1].coins, (CoinList{coins[1], coins[4]}));
  EXPECT_EQ(buckets[0].value, 4000);
  EXPECT_EQ(buckets[1].value, 6000);
  EXPECT_EQ(buckets[0].min_height, 0);
  EXPECT_EQ(buckets[1].min_height, 7);
  EXPECT_TRUE(buckets[0].witness);
  EXPECT_FALSE(buckets[2].witness);
  EXPECT_EQ(buckets[0].weight, static_cast<std::int64_t>(2 * estimated_input_weight(*coins[0], true)));
  EXPECT_EQ(buckets[2].weight, static_cast<std::int64_t>(estimated_input_weight(*coins[3], false)));
  // A constant fee leaves the value; no fee at all is constant.
  for (const auto& b : buckets) EXPECT_EQ(b.effective_value, b.value);
}

TEST(CoinChooserBuckets, EffectiveValueByFeeEstimator) {
  CoinChooserPrivacy cc(true);
  const CoinList coins = {coin(1, 10000), coin(1, 20000), coin(2, 300, 5, -1, false)};
  struct Case {
    const char* name;
    FeeEstimatorVb fee;
    std::vector<std::int64_t> expected;  // per bucket, from its weight
  };
  const std::int64_t w0 = 2 * static_cast<std::int64_t>(estimated_input_weight(*coins[0], true));
  const std::int64_t w1 = static_cast<std::int64_t>(estimated_input_weight(*coins[2], false));
  const Case cases[] = {
      {"constant", [](std::int64_t) { return 5000; }, {30000, 300}},
      // Linear: the fee of weight / 4, not rounded up.
      {"linear", per_vbyte(3), {30000 - 3 * (w0 / 4), 300 - 3 * (w1 / 4)}},
  };
  for (const auto& c : cases) {
    const auto buckets = cc.bucketize_coins(coins, c.fee);
    ASSERT_EQ(buckets.size(), 2u) << c.name;
    EXPECT_EQ(buckets[0].effective_value, c.expected[0]) << c.name;
    EXPECT_EQ(buckets[1].effective_value, c.expected[1]) << c.name;
  }
  EXPECT_LT(cc.bucketize_coins(coins, per_vbyte(3))[1].effective_value, 0);
}

TEST(CoinChooserBuckets, SelectionWeight) {
  auto bucket = [](std::int64_t weight, bool witness, std::size_t ncoins) {
    Bucket b;
    b.weight = weight;
    b.witness = witness;
    b.coins.resize(ncoins);
    return b;
  };
  struct Case {
    std::vector<Bucket> buckets;
    std::int64_t expected;
  };
  const Case cases[] = {
      {{}, 400},
      {{bucket(600, false, 1), bucket(1200, false, 2)}, 400 + 1800},
      {{bucket(300, true, 1)}, 400 + 300 + 2},
      // One empty witness per coin of a non-witness bucket.
      {{bucket(300, true, 1), bucket(1200, false, 2), bucket(600, false, 1)}, 400 + 2100 + 2 + 3},
  };
  for (const auto& c : cases) EXPECT_EQ(CoinChooserBase::_get_tx_weight(c.buckets, 400), c.expected);
}

// ---------------------------------------------------------------------------
// Change amounts

TEST(CoinChooserChange, SingleChangeRounding) {
  struct Case {
    std::vector<std::int64_t> outputs;
    std::int64_t surplus, fee;
    bool rounding;
    std::int64_t expected;
  };
  const Case cases[] = {
      // Four trailing zeros each: rounded down to a multiple of 100.
      {{150000, 20000}, 1'234'567, 0, true, 1'234'500},
      {{150000, 20000}, 1'234'567, 0, false, 1'234'567},
      {{150000, 20000}, 1'234'567, 67, true, 1'234'500},
      {{150000, 20000}, 1'234'567, 68, true, 1'234'400},
      // The least trailing zeros decide: one -> multiple of 10, none -> 1.
      {{150000, 20010}, 1'234'567, 0, true, 1'234'560},
      {{150001, 20000}, 1'234'567, 0, true, 1'234'567},
      // The fee eats all the surplus: no change.
      {{150000}, 500, 900, true, 0},
  };
  for (const auto& c : cases) {
    CoinChooserPrivacy cc(c.rounding);
    cc.set_prng(PRNG(Bytes{1}));
    std::int64_t total = 0;
    for (auto v : c.outputs) total += v;
    const auto tx = surplus_tx(total + c.surplus, c.outputs);
    const auto amounts = cc._change_amounts(tx, 1, [&](std::int64_t n) { return c.fee * n; });
    EXPECT_EQ(amounts, std::vector<std::int64_t>{c.expected}) << c.surplus << " " << c.fee << " " << c.rounding;
  }
}

TEST(CoinChooserChange, SplitsUntilSharesFitMaxChange) {
  struct Case {
    std::int64_t largest_output, surplus, count;
    std::size_t expected_parts;
  };
  const Case cases[] = {
      // max_change = 2,000,000: 10M, 5M, 3.33M all above, so three parts.
      {1'000'000, 10'000'000, 3, 3},
      {1'000'000, 10'000'000, 1, 1},
      {1'000'000, 10'000'000, 5, 5},
      // 1.25 x 4M = 5M: two shares of 5M fit.
      {4'000'000, 10'000'000, 3, 2},
      {4'000'000, 5'000'000, 3, 1},
      // Exactly 2M per part fits.
      {1'000'000, 4'000'000, 3, 2},
      {1'000'000, 2'000'000, 3, 1},
  };
  for (const auto& c : cases) {
    for (std::uint8_t seed = 0; seed < 5; ++seed) {
      CoinChooserPrivacy cc(true);
      cc.set_prng(PRNG(Bytes{seed}));
      const auto tx = surplus_tx(c.largest_output + c.surplus, {c.largest_output});
      const auto amounts = cc._change_amounts(tx, c.count, [](std::int64_t) { return 0; });
      ASSERT_EQ(amounts.size(), c.expected_parts) << c.surplus << "/" << c.count;
      const std::int64_t sum = std::accumulate(amounts.begin(), amounts.end(), std::int64_t{0});
      EXPECT_LE(sum, c.surplus);
      // Only the last amount's rounding (to 100) is lost.
      EXPECT_GT(sum, c.surplus - 100);
      for (auto a : amounts) EXPECT_GT(a, 0);
      // Every split part has 7 digits, so it is rounded to at least
      // 10^(zmin - 1) = 10^5.
      for (std::size_t i = 0; i + 1 < amounts.size(); ++i) EXPECT_EQ(amounts[i] % 100'000, 0) << amounts[i];
    }
  }
}

TEST(CoinChooserChange, KnownSplitWithRoundingTies) {
  // Worked by hand from the rules (checked with Python's hashlib and round):
  // 10,000,000 over a largest output of 1,000,010 splits in five (2,000,000
  // each fits); digit choices 0..2; the first part draws 1,654,685 at
  // precision 1, a tie that goes down to the even 1,654,680; the third draws
  // 2,515,775, a tie that goes up to the even 2,515,780; the last part is
  // not rounded (10^0).
  CoinChooserPrivacy cc(true);
  cc.set_prng(PRNG(Bytes{228, 0}));
  const auto tx = surplus_tx(1'000'010 + 10'000'000, {1'000'010});
  EXPECT_EQ(cc._change_amounts(tx, 6, [](std::int64_t) { return 0; }),
            (std::vector<std::int64_t>{1'654'680, 2'120'024, 2'515'780, 1'528'800, 2'180'716}));
  // Three parts from seed 7 over 1,000,000.
  cc.set_prng(PRNG(Bytes{7}));
  EXPECT_EQ(cc._change_amounts(surplus_tx(11'000'000, {1'000'000}), 3, [](std::int64_t) { return 0; }),
            (std::vector<std::int64_t>{4'000'000, 3'900'000, 2'100'000}));
}

TEST(CoinChooserChange, SplitFeeDependsOnChangeCount) {
  // The number of parts is decided with the fee of that many change outputs.
  CoinChooserPrivacy cc(false);
  cc.set_prng(PRNG(Bytes{4}));
  const auto tx = surplus_tx(1'000'000 + 4'100'000, {1'000'000});
  // One part: 4.1M - 50k is above 2M; two parts: (4.1M - 100k) / 2 = 2M fits.
  const auto amounts = cc._change_amounts(tx, 3, [](std::int64_t n) { return 50'000 * n; });
  ASSERT_EQ(amounts.size(), 2u);
  EXPECT_EQ(amounts[0] + amounts[1], 4'000'000);
}

// ---------------------------------------------------------------------------
// make_tx

TEST(CoinChooserMakeTx, SameResultWhateverTheCoinOrder) {
  CoinList coins;
  for (int i = 0; i < 30; ++i) coins.push_back(coin(i % 12, 50'000 + 7'919 * i, i % 3 == 0 ? 0 : 100 + i));
  const TxOutputList outputs = {pay(400'000), pay(130'000, 201)};
  const std::vector<std::string> change = {addr_p2wpkh(90), addr_p2wpkh(91)};
  CoinChooserPrivacy cc(true);
  const auto first = cc.make_tx(coins, {}, outputs, change, per_vbyte(2), 546);
  CoinList reordered = coins;
  for (int round = 0; round < 4; ++round) {
    if (round == 0) std::reverse(reordered.begin(), reordered.end());
    if (round > 0) std::rotate(reordered.begin(), reordered.begin() + 7, reordered.end());
    const auto again = CoinChooserPrivacy(true).make_tx(reordered, {}, outputs, change, per_vbyte(2), 546);
    EXPECT_EQ(prevouts(again), prevouts(first));
    EXPECT_EQ(outs(again), outs(first));
  }
  // The same call twice on one chooser gives the same transaction.
  EXPECT_EQ(prevouts(cc.make_tx(coins, {}, outputs, change, per_vbyte(2), 546)), prevouts(first));
}

TEST(CoinChooserMakeTx, CoinsOfOneAddressAreSpentTogether) {
  // One coin would do; both go.
  {
    const CoinList coins = {coin(1, COIN), coin(1, COIN)};
    const auto tx = CoinChooserPrivacy(true).make_tx(coins, {}, {pay(COIN / 10)}, {addr_p2wpkh(90)}, per_vbyte(1), 546);
    EXPECT_EQ(tx.inputs().size(), 2u);
  }
  // With many addresses: for each address, all of its coins or none.
  CoinList coins;
  for (int i = 0; i < 24; ++i) coins.push_back(coin(i % 6, 100'000 + 10'000 * i));
  for (std::int64_t amount : {50'000, 300'000, 900'000, 2'000'000}) {
    const auto tx = CoinChooserPrivacy(true).make_tx(coins, {}, {pay(amount)}, {addr_p2wpkh(90)}, per_vbyte(1), 546);
    std::map<std::string, int> used;
    for (const auto& in : tx.inputs()) ++used[*in.address()];
    for (const auto& [addr, n] : used) EXPECT_EQ(n, 4) << amount << " " << addr;
  }
}

TEST(CoinChooserMakeTx, ConfirmedCoinsPreferred) {
  struct Case {
    const char* name;
    CoinList coins;
    std::int64_t amount;
    std::set<std::string> expected_addrs;
  };
  const auto confirmed = [] { return CoinList{coin(1, 300'000, 100), coin(2, 300'000, 200)}; };
  const auto with = [&](CoinList more) {
    CoinList c = confirmed();
    c.insert(c.end(), more.begin(), more.end());
    return c;
  };
  const Case cases[] = {
      // Either confirmed coin suffices: the unconfirmed ones, although each
      // would leave no change, are not used.
      {"one confirmed", with({coin(3, 100'200, 0), coin(4, 100'200, -1)}), 100'000, {}},
      {"both confirmed", with({coin(3, 500'200, 0), coin(4, 500'200, -1)}), 500'000, {addr_p2wpkh(1), addr_p2wpkh(2)}},
      // Too few confirmed: both stay selected and the unconfirmed one is added.
      {"plus unconfirmed", with({coin(3, 200'000, 0), coin(4, 5 * COIN, -1)}), 700'000,
       {addr_p2wpkh(1), addr_p2wpkh(2), addr_p2wpkh(3)}},
      // Beyond confirmed and unconfirmed: the local coin too.
      {"plus local", with({coin(3, 200'000, 0), coin(4, 200'000, -1)}), 850'000,
       {addr_p2wpkh(1), addr_p2wpkh(2), addr_p2wpkh(3), addr_p2wpkh(4)}},
  };
  for (const auto& c : cases) {
    const auto tx = CoinChooserPrivacy(true).make_tx(c.coins, {}, {pay(c.amount)}, {addr_p2wpkh(90)}, per_vbyte(1), 546);
    const auto used = input_addrs(tx);
    if (c.expected_addrs.empty()) {
      EXPECT_EQ(used.size(), 1u) << c.name;
      EXPECT_TRUE(used.count(addr_p2wpkh(1)) || used.count(addr_p2wpkh(2))) << c.name;
    } else {
      EXPECT_EQ(used, c.expected_addrs) << c.name;
    }
  }
}

TEST(CoinChooserMakeTx, ReducedToTheLargestBucketsNeeded) {
  // After the confirmed class falls short, a large unconfirmed coin that
  // pays alone is all that remains of the selection.
  const CoinList coins = {coin(1, 300'000, 100), coin(2, 300'000, 200), coin(3, 5 * COIN, 0)};
  const auto tx = CoinChooserPrivacy(true).make_tx(coins, {}, {pay(700'000)}, {addr_p2wpkh(90)}, per_vbyte(1), 546);
  EXPECT_EQ(input_addrs(tx), std::set<std::string>{addr_p2wpkh(3)});
}

TEST(CoinChooserMakeTx, ChangeSplitOverChangeAddresses) {
  const std::int64_t fee_rate = 1;
  struct Case {
    std::size_t change_addrs;
    std::size_t expected_change_outputs;
  };
  const Case cases[] = {{3, 3}, {1, 1}};
  for (const auto& c : cases) {
    std::vector<std::string> change;
    for (std::size_t i = 0; i < c.change_addrs; ++i) change.push_back(addr_p2wpkh(90 + static_cast<int>(i)));
    // A surplus of about 10,000,000 over a payment of 1,000,000.
    const CoinList coins = {coin(1, 11'000'000)};
    const auto tx = CoinChooserPrivacy(true).make_tx(coins, {}, {pay(1'000'000)}, change, per_vbyte(fee_rate), 546);
    const auto ch = change_values(tx);
    ASSERT_EQ(ch.size(), c.expected_change_outputs);
    ASSERT_EQ(tx.outputs().size(), 1 + ch.size());
    // The payment first, then the change in the order of the addresses.
    EXPECT_EQ(outs(tx)[0], std::make_pair(addr_p2wpkh(200), std::int64_t{1'000'000}));
    for (std::size_t i = 0; i < ch.size(); ++i) EXPECT_EQ(*tx.outputs()[i + 1].address(), change[i]);
    const std::int64_t fee = *tx.get_fee();
    const std::int64_t vsize = static_cast<std::int64_t>(virtual_size_from_weight(
        CoinChooserBase::_get_tx_weight({}, static_cast<std::int64_t>(tx.estimated_weight()))));
    EXPECT_GE(fee, vsize * fee_rate - 2);
    EXPECT_LT(fee, vsize * fee_rate + 100);
  }
}

TEST(CoinChooserMakeTx, OutputRoundingOnAndOff) {
  const CoinList coins = {coin(1, 1'234'567)};
  const TxOutputList outputs = {pay(150'000), pay(20'000, 201)};
  const auto fee_of = [](const PartialTransaction& tx) { return *tx.get_fee(); };
  const auto on = CoinChooserPrivacy(true).make_tx(coins, {}, outputs, {addr_p2wpkh(90)}, per_vbyte(1), 546);
  const auto off = CoinChooserPrivacy(false).make_tx(coins, {}, outputs, {addr_p2wpkh(90)}, per_vbyte(1), 546);
  ASSERT_EQ(change_values(on).size(), 1u);
  ASSERT_EQ(change_values(off).size(), 1u);
  EXPECT_EQ(change_values(on)[0] % 100, 0);
  EXPECT_NE(change_values(off)[0] % 100, 0);
  // The rounding goes to the fee.
  EXPECT_EQ(change_values(off)[0] - change_values(on)[0], fee_of(on) - fee_of(off));
  EXPECT_LT(fee_of(on) - fee_of(off), 100);
}

TEST(CoinChooserMakeTx, DustChangeGoesToTheFee) {
  // The fee of a one-input, one-output spend without change, then a surplus
  // below the threshold.
  CoinChooserPrivacy probe(true);
  const auto base = PartialTransaction::from_io({}, {pay(500'000)}, std::nullopt, std::nullopt, false);
  const std::int64_t fee = static_cast<std::int64_t>(virtual_size_from_weight(static_cast<std::size_t>(
      CoinChooserBase::_get_tx_weight(probe.bucketize_coins({coin(1, COIN)}, per_vbyte(1)),
                                      static_cast<std::int64_t>(base.estimated_weight())))));
  for (std::int64_t extra : {0, 300, 545}) {
    const CoinList coins = {coin(1, 500'000 + fee + extra)};
    const auto tx = CoinChooserPrivacy(true).make_tx(coins, {}, {pay(500'000)}, {addr_p2wpkh(90)}, per_vbyte(1), 546);
    EXPECT_EQ(tx.outputs().size(), 1u) << extra;
    EXPECT_EQ(*tx.get_fee(), fee + extra) << extra;
  }
  // A surplus well above the threshold makes change.
  const auto tx = CoinChooserPrivacy(true).make_tx({coin(1, 500'000 + fee + 5'000)}, {}, {pay(500'000)},
                                                   {addr_p2wpkh(90)}, per_vbyte(1), 546);
  EXPECT_EQ(change_values(tx).size(), 1u);
}

TEST(CoinChooserMakeTx, NegativeEffectiveValueNeverChosen) {
  // 80-unit coins cost more than that at 10 per vbyte.
  CoinList coins;
  for (int i = 0; i < 10; ++i) coins.push_back(coin(10 + i, 80));
  coins.push_back(coin(1, 100'000));
  {
    LogCapture capture(true);
    const auto tx = CoinChooserPrivacy(true).make_tx(coins, {}, {pay(20'000)}, {addr_p2wpkh(90)}, per_vbyte(10), 546);
    EXPECT_EQ(input_addrs(tx), std::set<std::string>{addr_p2wpkh(1)});
    // They are not even candidates.
    EXPECT_TRUE(ends_a_line(capture, "Total number of buckets: 1"));
  }
  // Their sum would pay 500 before fees, but they are never used.
  coins.pop_back();
  EXPECT_EQ(error_text<NotEnoughFunds>([&] {
              CoinChooserPrivacy(true).make_tx(coins, {}, {pay(500)}, {addr_p2wpkh(90)}, per_vbyte(10), 0);
            }),
            "Insufficient funds");
}

TEST(CoinChooserMakeTx, NotEnoughFunds) {
  struct Case {
    const char* name;
    CoinList coins;
    CoinList inputs;
    std::int64_t amount;
  };
  const Case cases[] = {
      {"no coins", {}, {}, 1000},
      {"below the amount", {coin(1, 5000), coin(2, 4000)}, {}, 10'000},
      {"not the fee", {coin(1, 5000), coin(2, 5000)}, {}, 10'000},
      {"fixed input too small", {}, {coin(3, 9000)}, 10'000},
      {"all classes short", {coin(1, 3000, 10), coin(2, 3000, 0), coin(3, 3000, -2)}, {}, 9000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text<NotEnoughFunds>([&] {
                CoinChooserPrivacy(true).make_tx(c.coins, c.inputs, {pay(c.amount)}, {addr_p2wpkh(90)}, per_vbyte(1),
                                                 546);
              }),
              "Insufficient funds")
        << c.name;
  }
}

TEST(CoinChooserMakeTx, FixedInputsAndOutputsStayFirstInOrder) {
  const auto fixed1 = coin(50, 200'000, 10, 1);
  const auto fixed2 = coin(51, 100'000, 10, 2);
  // Outputs in an order a BIP69 sort would change.
  const TxOutputList outputs = {pay(900'000, 210), pay(100'000, 211)};
  const CoinList coins = {coin(1, 3 * COIN), coin(2, 2 * COIN)};
  const auto tx = CoinChooserPrivacy(true).make_tx(coins, {fixed2, fixed1}, outputs, {}, per_vbyte(1), 546);
  ASSERT_GE(tx.inputs().size(), 3u);
  EXPECT_EQ(tx.inputs()[0].prevout, fixed2->prevout);
  EXPECT_EQ(tx.inputs()[1].prevout, fixed1->prevout);
  EXPECT_EQ(outs(tx)[0], std::make_pair(addr_p2wpkh(210), std::int64_t{900'000}));
  EXPECT_EQ(outs(tx)[1], std::make_pair(addr_p2wpkh(211), std::int64_t{100'000}));
  // No change address: the change goes back to the first input's address.
  ASSERT_EQ(change_values(tx).size(), 1u);
  EXPECT_EQ(*tx.outputs()[2].address(), addr_p2wpkh(51));
  // Fixed inputs that pay on their own need no coin.
  const auto only_fixed = CoinChooserPrivacy(true).make_tx(coins, {fixed1}, {pay(50'000)}, {}, per_vbyte(1), 546);
  EXPECT_EQ(prevouts(only_fixed), std::vector<std::string>{fixed1->prevout.to_str()});
  EXPECT_THROW(CoinChooserPrivacy(true).make_tx(coins, {}, {}, {}, per_vbyte(1), 546), std::logic_error);
}

TEST(CoinChooserMakeTx, LogsTheChoice) {
  LogCapture capture(true);
  const CoinList coins = {coin(1, COIN), coin(1, COIN), coin(2, COIN)};
  CoinChooserPrivacy(true).make_tx(coins, {}, {pay(COIN / 2)}, {addr_p2wpkh(90)}, per_vbyte(1), 546);
  EXPECT_TRUE(ends_a_line(capture, "Total number of buckets: 2"));
  EXPECT_TRUE(capture.contains("Num candidates considered: "));
  EXPECT_TRUE(capture.contains(". Winning penalty: "));
  EXPECT_TRUE(capture.contains("using 2 inputs") || capture.contains("using 1 inputs"));
  EXPECT_TRUE(capture.contains("using buckets: ['"));
}

// ---------------------------------------------------------------------------
// Registry

TEST(CoinChooserRegistry, NameAndRounding) {
  TempDir dir;
  const std::string d = dir.str();
  auto make = [&](nlohmann::ordered_json options) {
    return std::make_unique<SimpleConfig>(options, SimpleConfig::ReadUserConfig{},
                                          [d] { return std::optional<std::string>(d); });
  };
  struct Case {
    nlohmann::ordered_json options;
    bool rounding;
  };
  const Case cases[] = {
      {nlohmann::ordered_json::object(), true},
      {{{"coin_chooser", "Privacy"}}, true},
      {{{"coin_chooser", "Random"}}, true},
      {{{"coin_chooser", 3}}, true},
      {{{"coin_chooser_output_rounding", false}}, false},
      {{{"coin_chooser", "privacy"}, {"coin_chooser_output_rounding", true}}, true},
  };
  for (const auto& c : cases) {
    auto config = make(c.options);
    EXPECT_EQ(get_name(*config), "Privacy") << c.options.dump();
    auto chooser = get_coin_chooser(*config);
    ASSERT_NE(dynamic_cast<CoinChooserPrivacy*>(chooser.get()), nullptr);
    EXPECT_EQ(chooser->enable_output_value_rounding(), c.rounding) << c.options.dump();
  }
  EXPECT_EQ(COIN_CHOOSERS.size(), 1u);
  EXPECT_EQ(COIN_CHOOSERS.begin()->first, "Privacy");
}
