// Wallets judged by a real litecoind -regtest: the node funds the wallet's
// addresses, the funding transactions reach the wallet as the history
// synchroniser and the SPV verifier would hand them over, and every
// transaction the wallet builds and signs (payments, fee bumps by both
// strategies, child-pays-for-parent, cancels) must be accepted by the
// node's mempool.  After mining, the wallet's balance and coins must match
// what the node sees for the same addresses (imported into a watch-only
// node wallet).
//
// Each wallet kind runs the same scenarios: standard p2pkh, p2wpkh (with a
// keystore password) and p2wpkh-p2sh, a 2-of-3 p2wsh multisig (a software
// cosigner with a password, the simulated device and a watch-only xpub),
// and imported private keys of the three single-key script types.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"

using namespace vantorel;
using vantorel::test::LitecoindNode;
using vantorel::test::LitecoindRpcError;
using namespace vantorel::test_support;

namespace {

constexpr const char* kFunder = "wallet_node_funder";
constexpr std::int64_t kCoin = 100'000'000;

json coins(std::int64_t sats) { return json(Decimal(sats).scaleb(-8)); }
std::int64_t sats_of(const json& amount) { return json_to_decimal(amount).scaleb(8).to_int64(); }

// The node of these tests.  Litecoin Core refuses replacements in its
// mempool unless "mempoolreplacement" is on, so this program runs its own
// node with it on (started on first use, stopped at exit).
LitecoindNode& replacement_node() {
  static LitecoindNode node([] {
    LitecoindNode::Options options;
    options.extra_config = {"mempoolreplacement=1"};
    return options;
  }());
  static std::once_flag started;
  std::call_once(started, [] { node.start(); });
  return node;
}

// What the node says about transactions and addresses.
class Judge {
 public:
  Judge() : node_(replacement_node()) { node_.create_wallet(kFunder); }

  json rpc(const std::string& method, const json& params = json::array()) const {
    return node_.rpc(method, params);
  }
  json funder(const std::string& method, const json& params = json::array()) const {
    return node_.rpc(method, params, kFunder);
  }
  std::string address(const std::string& type = "bech32") const { return node_.get_new_address(type, kFunder); }
  int height() const { return rpc("getblockcount").get<int>(); }

  // Matured coinbase coins for the funding (the regtest subsidy halves
  // every 150 blocks, so late in a long test program it takes more).
  void ensure_funds(std::int64_t sats) const {
    auto balance = [&] { return sats_of(funder("getbalance")); };
    for (int round = 0; round < 12 && balance() < sats; ++round)
      node_.generate_to_address(round == 0 ? 101 : 30, address());
    ASSERT_GE(balance(), sats);
  }

  // One transaction of the node paying each address its amount.
  std::shared_ptr<Transaction> fund(const std::vector<std::pair<std::string, std::int64_t>>& amounts) const {
    json outputs = json::object();
    for (const auto& [addr, value] : amounts) outputs[addr] = coins(value);
    const std::string txid = funder("sendmany", json::array({"", outputs})).get<std::string>();
    return raw_tx(txid);
  }
  // The node's wallet paying one address.
  std::shared_ptr<Transaction> send_to(const std::string& address, std::int64_t value) const {
    return raw_tx(funder("sendtoaddress", json::array({address, coins(value)})).get<std::string>());
  }
  std::shared_ptr<Transaction> raw_tx(const std::string& txid) const {
    return std::make_shared<Transaction>(rpc("getrawtransaction", json::array({txid, false})).get<std::string>());
  }

  std::vector<std::string> mine(int n = 1) const { return node_.generate_to_address(n, address()); }

  // Where the node mined the transaction: height, block time, position in
  // the block, block hash.
  TxMinedInfo mined_info(const std::string& txid) const {
    const json verbose = rpc("getrawtransaction", json::array({txid, true}));
    const std::string block_hash = verbose.at("blockhash").get<std::string>();
    const json block = rpc("getblock", json::array({block_hash, 1}));
    const auto& txs = block.at("tx");
    const auto pos = std::find(txs.begin(), txs.end(), json(txid)) - txs.begin();
    TxMinedInfo info;
    info.height = block.at("height").get<int>();
    info.timestamp = block.at("time").get<std::int64_t>();
    info.txpos = static_cast<int>(pos);
    info.header_hash = block_hash;
    return info;
  }

  json test_accept(const Transaction& tx) const {
    return rpc("testmempoolaccept", json::array({json::array({tx.serialize()})})).at(0);
  }
  std::string broadcast(const Transaction& tx) const {
    return rpc("sendrawtransaction", json::array({tx.serialize()})).get<std::string>();
  }
  bool in_mempool(const std::string& txid) const {
    const json pool = rpc("getrawmempool");
    return std::find(pool.begin(), pool.end(), json(txid)) != pool.end();
  }

  // A watch-only node wallet holding the addresses (imported before they
  // are funded, so no rescan is needed).
  void watch(const std::string& name, const std::vector<std::string>& addresses) const {
    node_.create_wallet(name);
    for (const auto& a : addresses) node_.rpc("importaddress", json::array({a, "", false}), name);
  }
  // (sum, count) of the watched addresses' unspent outputs with at least
  // `minconf` confirmations.
  // The node's wallets learn about new transactions and blocks from a
  // queue; wait until it is drained before reading them.
  void sync_wallets() const { node_.rpc("syncwithvalidationinterfacequeue", json::array()); }

  std::pair<std::int64_t, std::size_t> watched_unspent(const std::string& name, int minconf) const {
    sync_wallets();
    const json list = node_.rpc("listunspent", json::array({minconf, 9999999, json::array(), true}), name);
    std::int64_t sum = 0;
    for (const auto& u : list) sum += sats_of(u.at("amount"));
    return {sum, list.size()};
  }
  std::int64_t watched_received(const std::string& name, const std::string& address) const {
    sync_wallets();
    return sats_of(node_.rpc("getreceivedbyaddress", json::array({address, 1}), name));
  }

 private:
  LitecoindNode& node_;
};

// The wallet under test, the wallets that receive the same transactions
// (the multisig cosigners), and how a built transaction gets all its
// signatures.
struct Subject {
  std::string kind;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::vector<std::shared_ptr<Abstract_Wallet>> all;
  std::optional<std::string> password;
  // Signs until complete (the cosigners one after the other for multisig).
  std::function<void(PartialTransaction&)> sign;
  std::optional<MultisigCosigners> cosigners;
};

class WalletNode : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
    judge_ = std::make_unique<Judge>();
    ASSERT_NO_FATAL_FAILURE(judge_->ensure_funds(5 * kCoin));
    subject_ = make_subject(GetParam());
    watch_name_ = "watch_" + GetParam() + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(watch_name_.begin(), watch_name_.end(), '-', '_');
    judge_->watch(watch_name_, subject_.wallet->get_addresses());
    sync_height();
  }
  void TearDown() override {
    subject_ = {};
    clear_sim_devices();
  }

  Subject make_subject(const std::string& kind) {
    Subject s;
    s.kind = kind;
    auto& config = env_.config();
    if (kind == "multisig") {
      s.cosigners = make_2of3_cosigners();
      const auto& c = *s.cosigners;
      s.password = c.password;
      auto main = make_multisig_wallet({c.software, c.device_record, c.third}, 2, config);
      auto soft = make_multisig_wallet({c.software, c.device_watching, c.third}, 2, config);
      auto device = make_multisig_wallet({c.software_watching, c.device_record, c.third}, 2, config);
      EXPECT_EQ(main->txin_type(), "p2wsh");
      EXPECT_EQ(soft->get_receiving_addresses(0, 1), main->get_receiving_addresses(0, 1));
      EXPECT_EQ(device->get_receiving_addresses(0, 1), main->get_receiving_addresses(0, 1));
      s.wallet = main;
      s.all = {main, soft, device};
      const std::string pw = c.password;
      s.sign = [soft, device, pw](PartialTransaction& tx) {
        // The software cosigner first: one of the two signatures per input.
        ASSERT_TRUE(soft->can_sign(tx));
        ASSERT_NE(soft->sign_transaction(tx, pw), nullptr);
        ASSERT_FALSE(tx.is_complete());
        const auto [present, required] = tx.signature_count();
        EXPECT_EQ(required, 2 * static_cast<int>(tx.inputs().size()));
        EXPECT_EQ(present, static_cast<int>(tx.inputs().size()));
        // The partially signed transaction travels as a PSBT to the device.
        PartialTransaction received = PartialTransaction::from_raw_psbt(ByteSpan(tx.serialize_psbt()));
        ASSERT_TRUE(device->can_sign(received));
        ASSERT_NE(device->sign_transaction(received, std::nullopt), nullptr);
        ASSERT_TRUE(received.is_complete());
        tx = received;
      };
      return s;
    }
    if (kind == "imported") {
      const std::vector<std::string> types = {"p2pkh", "p2wpkh", "p2wpkh-p2sh"};
      std::vector<std::string> keys;
      for (int i = 0; i < 6; ++i)
        keys.push_back(serialize_privkey(Bytes(32, static_cast<std::uint8_t>(0x21 + i)), true, types[i % 3]));
      auto w = make_imported_wallet(keys, config);
      EXPECT_EQ(w->get_addresses().size(), 6u);
      s.wallet = w;
    } else {
      if (kind == "p2wpkh") s.password = "wallet password";
      const std::uint8_t fill = kind == "p2pkh" ? 0x11 : kind == "p2wpkh" ? 0x12 : 0x13;
      auto w = make_standard_wallet(Bytes(32, fill), kind, config, s.password);
      EXPECT_EQ(w->txin_type(), kind);
      s.wallet = w;
    }
    s.all = {s.wallet};
    auto w = s.wallet;
    auto pw = s.password;
    s.sign = [w, pw](PartialTransaction& tx) {
      ASSERT_TRUE(w->can_sign(tx));
      ASSERT_NE(w->sign_transaction(tx, pw), nullptr);
      ASSERT_TRUE(tx.is_complete());
    };
    return s;
  }

  void sync_height() {
    const int h = judge_->height();
    for (const auto& w : subject_.all) set_local_height(*w, h);
  }
  void deliver_unconfirmed(const Transaction& tx) {
    for (const auto& w : subject_.all) deliver_tx(*w, tx, 0);
  }
  // Mines a block and hands every transaction of it that the wallet
  // stores to the wallets as mined, with the node's block data (what the
  // synchroniser and the verifier would report).
  void mine_and_deliver() {
    const std::string hash = judge_->mine(1).at(0);
    sync_height();
    const json block = judge_->rpc("getblock", json::array({hash, 1}));
    for (const auto& id : block.at("tx")) {
      const std::string txid = id.get<std::string>();
      if (!subject_.wallet->db()->get_transaction(txid)) continue;
      const auto tx = judge_->raw_tx(txid);
      const TxMinedInfo info = judge_->mined_info(txid);
      for (const auto& w : subject_.all) deliver_mined_tx(*w, *tx, info);
    }
  }

  // The node funds the first receiving addresses, one coin each, and the
  // funding is mined.  Returns the coins by the funded address.
  std::map<std::string, Coin> fund(const std::vector<std::int64_t>& values) {
    const auto addrs = subject_.wallet->get_receiving_addresses(0, static_cast<std::int64_t>(values.size()));
    EXPECT_EQ(addrs.size(), values.size());
    std::vector<std::pair<std::string, std::int64_t>> amounts;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      amounts.emplace_back(addrs[i], values[i]);
      total += values[i];
    }
    const Balance before = subject_.wallet->get_balance();
    auto tx = judge_->fund(amounts);
    deliver_unconfirmed(*tx);
    const Balance seen = subject_.wallet->get_balance();
    EXPECT_EQ(seen.unconfirmed - before.unconfirmed, total);
    EXPECT_EQ(seen.confirmed, before.confirmed);
    EXPECT_EQ(judge_->watched_unspent(watch_name_, 0).first, seen.total());
    mine_and_deliver();
    const Balance mined = subject_.wallet->get_balance();
    EXPECT_EQ(mined.confirmed - before.confirmed, total);
    EXPECT_EQ(mined.unconfirmed, 0);
    EXPECT_EQ(subject_.wallet->get_tx_height(*tx->txid()).height, judge_->height());
    std::map<std::string, Coin> by_address;
    for (const auto& coin : subject_.wallet->get_spendable_coins())
      if (coin->prevout.txid_hex() == *tx->txid()) by_address[coin->address().value_or("")] = coin;
    EXPECT_EQ(by_address.size(), values.size());
    return by_address;
  }

  // The verdict of the node's mempool on a signed transaction.
  void expect_accepted(const Transaction& tx, const std::string& what) {
    const json verdict = judge_->test_accept(tx);
    EXPECT_EQ(verdict.at("allowed"), true) << what << ": " << json_dumps(verdict);
    EXPECT_EQ(verdict.at("txid").get<std::string>(), tx.txid().value_or("")) << what;
  }

  // The wallet's books against the node's view of the same addresses,
  // once everything is mined.
  void expect_books_match_node() {
    const Balance b = subject_.wallet->get_balance();
    EXPECT_EQ(b.unconfirmed, 0);
    EXPECT_EQ(b.unmatured, 0);
    const auto [node_sum, node_count] = judge_->watched_unspent(watch_name_, 1);
    EXPECT_EQ(b.confirmed, node_sum);
    EXPECT_EQ(subject_.wallet->get_utxos().size(), node_count);
    const auto history = subject_.wallet->get_history();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().balance, b.total());
    std::int64_t sum = 0;
    for (const auto& item : history) {
      sum += item.delta;
      EXPECT_GT(item.tx_mined_status.height, 0) << item.txid;
      EXPECT_EQ(item.tx_mined_status.conf, judge_->height() - item.tx_mined_status.height + 1) << item.txid;
    }
    EXPECT_EQ(sum, b.total());
    EXPECT_EQ(subject_.wallet->get_full_history().size(), history.size());
    for (const auto& address : subject_.wallet->get_addresses()) {
      if (!subject_.wallet->is_used(address)) continue;
      EXPECT_EQ(subject_.wallet->get_addr_received(address), judge_->watched_received(watch_name_, address))
          << address;
    }
  }

  Coin spendable(const Coin& coin) {
    for (const auto& c : subject_.wallet->get_spendable_coins())
      if (c->prevout == coin->prevout) return c;
    ADD_FAILURE() << "coin not spendable: " << coin->prevout.to_str();
    return coin;
  }

  NetScope regtest_{set_regtest};
  WalletTestConfig env_;
  std::unique_ptr<Judge> judge_;
  Subject subject_;
  std::string watch_name_;
};

std::int64_t value_to(const Transaction& tx, const std::string& address) { return tx.output_value_for_address(address); }

TEST_P(WalletNode, PaymentsAreAccepted) {
  auto& w = *subject_.wallet;
  const std::vector<std::int64_t> values = {20'000'000, 30'000'000, 50'000'000};
  auto funded = fund(values);
  {
    const auto history = w.get_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].delta, kCoin);
    EXPECT_EQ(history[0].balance, kCoin);
  }
  // A payment to a change address (the only address of an imported
  // wallet that is not funded yet, when it has no change addresses).
  const auto change = w.get_change_addresses(0, 1);
  const std::string extra_address = change.empty() ? w.get_receiving_addresses().back() : change[0];
  auto extra = judge_->send_to(extra_address, 10'000'000);
  deliver_unconfirmed(*extra);
  EXPECT_EQ(w.get_balance().unconfirmed, 10'000'000);
  EXPECT_EQ(w.get_addr_balance(extra_address).unconfirmed, 10'000'000);
  mine_and_deliver();
  EXPECT_EQ(w.get_balance().confirmed, kCoin + 10'000'000);
  {
    const auto history = w.get_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].txid, *extra->txid());
    EXPECT_EQ(history[1].balance, kCoin + 10'000'000);
    // The block data as the node has it, one confirmation.
    TxMinedInfo expected = judge_->mined_info(*extra->txid());
    expected.conf = 1;
    EXPECT_EQ(history[1].tx_mined_status, expected);
  }

  // One output.
  const std::string to = judge_->address("bech32");
  PartialTransaction one = w.create_transaction({PartialTxOutput::from_address_and_value(to, 15'000'000)}, std::nullopt,
                                                Decimal(20), std::nullopt, std::nullopt, std::nullopt,
                                                /*unsigned_=*/true, /*rbf=*/true);
  EXPECT_FALSE(one.is_complete());
  EXPECT_FALSE(one.is_final());
  subject_.sign(one);
  expect_accepted(one, "one output");
  EXPECT_EQ(value_to(one, to), 15'000'000);
  {
    const json verdict = judge_->test_accept(one);
    ASSERT_TRUE(verdict.contains("fees"));
    const std::int64_t fee = sats_of(verdict.at("fees").at("base"));
    EXPECT_EQ(fee, one.get_fee().value_or(-1));
    // Paid at the asked rate, within the precision of the size estimate.
    EXPECT_GE(fee, 19 * verdict.at("vsize").get<std::int64_t>());
    EXPECT_LE(fee, 21 * verdict.at("vsize").get<std::int64_t>());
  }

  // Several outputs, to each kind of node address.
  const std::vector<std::pair<std::string, std::int64_t>> payees = {
      {judge_->address("legacy"), 5'000'000}, {judge_->address("p2sh-segwit"), 6'000'000},
      {judge_->address("bech32"), 7'000'000}};
  TxOutputs outputs;
  for (const auto& [addr, value] : payees) outputs.push_back(PartialTxOutput::from_address_and_value(addr, value));
  PartialTransaction several =
      w.create_transaction(outputs, std::nullopt, Decimal(10), std::nullopt, std::nullopt, std::nullopt, true, true);
  subject_.sign(several);
  expect_accepted(several, "several outputs");
  for (const auto& [addr, value] : payees) EXPECT_EQ(value_to(several, addr), value) << addr;

  // Spend max: every coin, one output, no change.
  const std::string all_to = judge_->address("bech32");
  PartialTransaction max;
  if (subject_.kind == "multisig") {
    // The wallet holding both signing cosigners signs in one go.
    max = w.create_transaction({PartialTxOutput::from_address_and_value(all_to, TxOutputValue::spend_max())},
                               std::nullopt, Decimal(10), std::nullopt, std::nullopt, std::nullopt, false, true,
                               subject_.password);
    EXPECT_TRUE(max.is_complete());
  } else {
    max = w.create_transaction({PartialTxOutput::from_address_and_value(all_to, TxOutputValue::spend_max())},
                               std::nullopt, Decimal(10), std::nullopt, std::nullopt, std::nullopt, true, true);
    subject_.sign(max);
  }
  ASSERT_EQ(max.outputs().size(), 1u);
  EXPECT_EQ(max.inputs().size(), values.size() + 1);
  EXPECT_EQ(value_to(max, all_to) + max.get_fee().value_or(0), kCoin + 10'000'000);
  expect_accepted(max, "spend max");

  // A wrong password signs nothing.
  if (subject_.password) {
    PartialTransaction unsigned_tx = w.create_transaction(
        {PartialTxOutput::from_address_and_value(to, 1'000'000)}, 2'000, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, true, true);
    auto& signer = subject_.kind == "multisig" ? *subject_.all[1] : w;
    EXPECT_THROW(signer.sign_transaction(unsigned_tx, std::string("wrong password")), InvalidPassword);
    EXPECT_EQ(unsigned_tx.signature_count().first, 0);
  }

  // None of these was broadcast: the books still match the node.
  expect_books_match_node();
}

// Each scenario spends its own coin, so one that fails leaves the others
// to run.
TEST_P(WalletNode, ReplacementsAndChildrenAreAccepted) {
  auto& w = *subject_.wallet;
  // Coins A..E on the first five receiving addresses.
  const std::vector<std::int64_t> values = {20'000'000, 30'000'000, 25'000'000, 40'000'000, 35'000'000};
  auto funded = fund(values);
  const auto addrs = w.get_receiving_addresses(0, 5);
  std::vector<Coin> coin;
  for (const auto& a : addrs) coin.push_back(funded.at(a));
  ASSERT_EQ(coin.size(), 5u);
  auto outpoint = [](const Coin& c) { return std::vector<std::string>{c->prevout.to_str()}; };
  auto scenario = [](const std::string& what, const std::function<void()>& body) {
    SCOPED_TRACE(what);
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
    }
  };
  auto submit = [&](PartialTransaction& tx, const std::string& what) {
    subject_.sign(tx);
    expect_accepted(tx, what);
    EXPECT_EQ(judge_->broadcast(tx), tx.txid().value_or(""));
    deliver_unconfirmed(tx);
    EXPECT_TRUE(w.db()->get_transaction(tx.txid().value_or(""))) << what;
  };
  // A replacement: accepted by the node in place of the original, which
  // leaves the node's mempool and the wallet.
  auto replace = [&](PartialTransaction& replacement, const PartialTransaction& original, const std::string& what) {
    subject_.sign(replacement);
    expect_accepted(replacement, what);
    EXPECT_EQ(judge_->broadcast(replacement), replacement.txid().value_or(""));
    EXPECT_FALSE(judge_->in_mempool(*original.txid()));
    deliver_unconfirmed(replacement);
    EXPECT_FALSE(w.db()->get_transaction(*original.txid())) << what << ": the replaced transaction stays";
    EXPECT_TRUE(w.db()->get_transaction(replacement.txid().value_or("")));
  };

  scenario("bump by added coins", [&] {
    // A payment without change spending coin A; the bump is given coin B
    // and adds it, with change.
    const std::string to = judge_->address("bech32");
    PartialTransaction orig = w.create_transaction(
        {PartialTxOutput::from_address_and_value(to, TxOutputValue::spend_max())}, std::nullopt, Decimal(10),
        std::nullopt, std::nullopt, outpoint(coin[0]), true, true);
    ASSERT_EQ(orig.inputs().size(), 1u);
    ASSERT_EQ(orig.outputs().size(), 1u);
    submit(orig, "payment before the bump");
    PartialTransaction bump = w.bump_fee(orig, Decimal(30), std::vector<Coin>{spendable(coin[1])});
    EXPECT_EQ(bump.inputs().size(), 2u);
    EXPECT_EQ(bump.outputs().size(), 2u);
    EXPECT_EQ(value_to(bump, to), value_to(orig, to));
    EXPECT_FALSE(bump.is_final());
    EXPECT_GT(bump.get_fee().value_or(0), orig.get_fee().value_or(0));
    replace(bump, orig, "bump by added coins");
  });

  scenario("bump by lowering the output", [&] {
    // The same kind of payment from coin C; no coins are given, so its only
    // output pays the higher fee.
    const std::string to = judge_->address("legacy");
    PartialTransaction orig = w.create_transaction(
        {PartialTxOutput::from_address_and_value(to, TxOutputValue::spend_max())}, std::nullopt, Decimal(10),
        std::nullopt, std::nullopt, outpoint(coin[2]), true, true);
    submit(orig, "payment before the bump");
    PartialTransaction bump = w.bump_fee(orig, Decimal(30), std::vector<Coin>{});
    ASSERT_EQ(bump.inputs().size(), 1u);
    ASSERT_EQ(bump.outputs().size(), 1u);
    EXPECT_EQ(bump.inputs()[0].prevout, orig.inputs()[0].prevout);
    EXPECT_EQ(value_to(bump, to), value_to(orig, to) - (*bump.get_fee() - *orig.get_fee()));
    replace(bump, orig, "bump by lowering the output");
  });

  scenario("child pays for parent", [&] {
    // A payment from coin D with change to the wallet; the child spends
    // the change.
    const std::string to = judge_->address("p2sh-segwit");
    PartialTransaction parent = w.create_transaction({PartialTxOutput::from_address_and_value(to, 10'000'000)},
                                                     std::nullopt, Decimal(5), std::nullopt, std::nullopt,
                                                     outpoint(coin[3]), true, true);
    ASSERT_EQ(parent.outputs().size(), 2u);
    submit(parent, "parent");
    std::optional<PartialTransaction> child = w.cpfp(parent, 20'000);
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(child->inputs().size(), 1u);
    ASSERT_EQ(child->outputs().size(), 1u);
    EXPECT_EQ(child->inputs()[0].prevout.txid_hex(), *parent.txid());
    EXPECT_EQ(child->get_fee(), 20'000);
    EXPECT_TRUE(w.is_mine(child->outputs()[0].address()));
    submit(*child, "child pays for parent");
    const json entry = judge_->rpc("getmempoolentry", json::array({*child->txid()}));
    EXPECT_EQ(entry.at("ancestorcount"), 2) << json_dumps(entry);
  });

  scenario("cancel by double spend", [&] {
    // A payment from coin E replaced by one paying everything back to the
    // wallet.
    const std::string to = judge_->address("bech32");
    PartialTransaction orig = w.create_transaction({PartialTxOutput::from_address_and_value(to, 10'000'000)},
                                                   std::nullopt, Decimal(10), std::nullopt, std::nullopt,
                                                   outpoint(coin[4]), true, true);
    submit(orig, "payment before the cancel");
    PartialTransaction cancel = w.dscancel(orig, Decimal(40));
    ASSERT_EQ(cancel.outputs().size(), 1u);
    EXPECT_TRUE(w.is_mine(cancel.outputs()[0].address()));
    ASSERT_EQ(cancel.inputs().size(), orig.inputs().size());
    EXPECT_EQ(cancel.inputs()[0].prevout, orig.inputs()[0].prevout);
    replace(cancel, orig, "cancel by double spend");
  });

  // The wallet's unconfirmed view against the node's, then everything is
  // mined.
  EXPECT_EQ(judge_->watched_unspent(watch_name_, 0).first, w.get_balance().total());
  mine_and_deliver();
  EXPECT_TRUE(judge_->rpc("getrawmempool").empty());
  expect_books_match_node();
}

// ---------------------------------------------------------------------------
// Partially signed transactions made by someone else: what the wallet shows
// before signing must be what the node then charges.

class ForeignPsbt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
    judge_ = std::make_unique<Judge>();
    ASSERT_NO_FATAL_FAILURE(judge_->ensure_funds(3 * kCoin));
  }

  void sync_height(Abstract_Wallet& w) const { set_local_height(w, judge_->height()); }

  // The index of the output of `tx` paying `address`.
  static std::uint32_t vout_paying(const Transaction& tx, const std::string& address) {
    const auto outs = tx.outputs();
    for (std::size_t i = 0; i < outs.size(); ++i)
      if (outs[i].address() == address) return static_cast<std::uint32_t>(i);
    ADD_FAILURE() << "no output to " << address;
    return 0;
  }

  // The fee the node charges for a signed transaction, which it must accept.
  std::int64_t accepted_fee(const Transaction& tx) const {
    const json verdict = judge_->test_accept(tx);
    EXPECT_EQ(verdict.at("allowed"), true) << json_dumps(verdict);
    if (!verdict.contains("fees")) return -1;
    return sats_of(verdict.at("fees").at("base"));
  }

  // As it arrives from outside: written and read back as a PSBT.
  static PartialTransaction received(const PartialTransaction& made) {
    return PartialTransaction::from_raw_psbt(ByteSpan(made.serialize_psbt()));
  }

  NetScope regtest_{set_regtest};
  WalletTestConfig env_;
  std::unique_ptr<Judge> judge_;
};

// A legacy input's signature does not commit to its amount.  A PSBT that
// declares a p2pkh coin of 1,000,000 as 110,000 shows a fee of 10,000; the
// node would charge 900,000.  The wallet refuses to sign until it knows the
// previous transaction, and then shows and pays the real fee.
TEST_F(ForeignPsbt, LegacyInputIsSignedOnlyWithItsPreviousTransaction) {
  auto w = make_standard_wallet(Bytes(32, 0x31), "p2pkh", env_.config());
  sync_height(*w);
  const std::string address = w->get_receiving_addresses()[0];
  // The coin exists, but the wallet has not seen it.
  const auto funding = judge_->send_to(address, 1'000'000);
  judge_->mine();
  sync_height(*w);
  const TxOutpoint outpoint(bfh(*funding->txid()), vout_paying(*funding, address));
  ASSERT_EQ(w->db()->get_transaction(*funding->txid()), nullptr);

  auto in = std::make_shared<PartialTxInput>(outpoint);
  in->set_witness_utxo(TxOutput(address_to_script_bytes(address), 110'000));
  const std::string to = judge_->address("bech32");
  PartialTransaction tx =
      received(PartialTransaction::from_io({in}, {PartialTxOutput::from_address_and_value(to, 100'000)}));

  // What the wallet can tell before signing: the claimed fee, with the
  // warning that it could not be verified.
  EXPECT_EQ(w->get_tx_info(tx).fee, 10'000);
  EXPECT_EQ(w->get_warning_for_risk_of_burning_coins_as_fees(tx),
            "Warning: The fee could not be verified. Signing non-segwit inputs is risky:\n"
            "if this transaction was maliciously modified before you sign,\n"
            "you might end up paying a higher mining fee than displayed.");
  const std::string before = tx.serialize();
  EXPECT_EQ(error_text<PSBTInputConsistencyFailure>([&] { w->sign_transaction(tx, std::nullopt); }),
            "Cannot sign non-segwit input " + outpoint.to_str() +
                ": its previous transaction is missing, so the amount it spends cannot be verified");
  EXPECT_EQ(tx.serialize(), before);
  EXPECT_EQ(tx.signature_count().first, 0);

  // Once the wallet has the previous transaction, it adds it and signs;
  // the fee shown is the one the node charges.
  deliver_mined_tx(*w, *funding, judge_->mined_info(*funding->txid()));
  ASSERT_NE(w->sign_transaction(tx, std::nullopt), nullptr);
  ASSERT_TRUE(tx.is_complete());
  ASSERT_NE(tx.inputs()[0].utxo(), nullptr);
  EXPECT_EQ(tx.get_fee(), 900'000);
  EXPECT_EQ(w->get_tx_info(tx).fee, 900'000);
  EXPECT_EQ(w->get_tx_info(tx).amount, -1'000'000 + 900'000);
  EXPECT_EQ(accepted_fee(tx), 900'000);
}

// An outside PSBT pays most of the coin to one of the wallet's change paths
// far past the gap limit.  That output is not the wallet's (it would never
// be watched): it is shown as sent away.  Just within the gap limit it is
// the wallet's change, and the address is added.
TEST_F(ForeignPsbt, ChangeOnlyWithinTheGapLimit) {
  auto w = make_standard_wallet(Bytes(32, 0x32), "p2wpkh", env_.config());
  sync_height(*w);
  const std::string address = w->get_receiving_addresses()[0];
  const auto funding = judge_->send_to(address, kCoin);
  judge_->mine();
  sync_height(*w);
  deliver_mined_tx(*w, *funding, judge_->mined_info(*funding->txid()));
  const TxOutpoint outpoint(bfh(*funding->txid()), vout_paying(*funding, address));
  auto keystore = std::dynamic_pointer_cast<MasterPublicKeyMixin>(w->get_keystore());
  ASSERT_NE(keystore, nullptr);
  const std::size_t change_count = w->get_change_addresses().size();
  ASSERT_EQ(change_count, 10u);

  const std::string to = judge_->address("bech32");
  // Pays 1,000,000 to the node and 98,990,000 to change index `index`,
  // with the key origin of that path: a fee of 10,000.
  auto psbt_with_change_at = [&](std::uint32_t index) {
    auto in = std::make_shared<PartialTxInput>(outpoint);
    in->set_witness_utxo(TxOutput(address_to_script_bytes(address), kCoin));
    const Bytes pubkey = keystore->derive_pubkey(1, index);
    auto change = PartialTxOutput::from_address_and_value(public_key_to_p2wpkh(pubkey), 98'990'000);
    change->bip32_paths[pubkey] = keystore->get_fp_and_derivation_to_be_used_in_partial_tx({1, index}, false);
    return received(PartialTransaction::from_io({in}, {PartialTxOutput::from_address_and_value(to, 1'000'000), change}));
  };
  auto change_output = [](PartialTransaction& tx) -> PartialTxOutput& {
    for (auto& o : tx.outputs())
      if (o.value.sats() == 98'990'000) return o;
    throw std::runtime_error("no change output");
  };

  struct Case {
    const char* name;
    std::uint32_t index;
    bool is_change;
  };
  const std::vector<Case> cases = {
      {"far past the gap", 2'000'000, false},
      {"first index past the gap", static_cast<std::uint32_t>(change_count + 10), false},
      {"last index within the gap", static_cast<std::uint32_t>(change_count + 9), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialTransaction tx = psbt_with_change_at(c.index);
    tx.add_info_from_wallet(*w);
    PartialTxOutput& change = change_output(tx);
    EXPECT_EQ(change.is_mine, c.is_change);
    EXPECT_EQ(change.is_change, c.is_change);
    EXPECT_EQ(w->is_mine(change.address()), c.is_change);
    const TxWalletDetails details = w->get_tx_info(tx);
    EXPECT_EQ(details.fee, 10'000);
    // Sent away: the node's payment, plus the change when it is not ours.
    EXPECT_EQ(details.amount, c.is_change ? -1'000'000 : -1'000'000 - 98'990'000);
    ASSERT_NE(w->sign_transaction(tx, std::nullopt), nullptr);
    ASSERT_TRUE(tx.is_complete());
    EXPECT_EQ(accepted_fee(tx), 10'000);
    EXPECT_EQ(change_output(tx).is_change, c.is_change);  // still after signing
  }
  // The change chain grew up to the adopted index, and no further.
  EXPECT_EQ(w->get_change_addresses().size(), change_count + 10);
  EXPECT_EQ(w->get_change_addresses().back(), public_key_to_p2wpkh(keystore->derive_pubkey(1, change_count + 9)));
  EXPECT_FALSE(w->is_mine(public_key_to_p2wpkh(keystore->derive_pubkey(1, 2'000'000))));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WalletNode,
                         ::testing::Values("p2pkh", "p2wpkh", "p2wpkh-p2sh", "multisig", "imported"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
