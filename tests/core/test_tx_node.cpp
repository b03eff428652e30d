// Transactions and partially signed transactions against a real Litecoin
// node (litecoind -regtest): raw transactions the node made, read and
// written back byte for byte; PSBTs the node funded, signed by us and
// accepted by the node; and 2-of-3 multisig coins signed by us and by the
// node, combined and finalised both ways.
//
// One node serves the whole program (LitecoindNode::shared()); this file
// works in a wallet of its own and mines 101 blocks once, then one block
// per funding round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/ecc.h"
#include "core/json.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/tx_sign.h"
#include "core/util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/test_util.h"

using namespace vantorel;
using vantorel::test::LitecoindNode;
using vantorel::test_support::error_text;

namespace {

constexpr const char* kWallet = "txnode";

// Base units of a coin amount the node wrote as an exact decimal.
std::int64_t to_sats(const json& coins) {
  const Decimal sats = json_to_decimal(coins).scaleb(8);
  EXPECT_TRUE(sats.is_integer()) << json_dumps(coins) << " is not a whole number of base units";
  return sats.to_int64();
}

// A coin amount for the node, written with its eight places.
json coins(std::int64_t sats) { return json(Decimal(sats).scaleb(-8)); }

// The one address of a decoded output script, or no value.  Newer nodes
// write "address", older ones a list "addresses".
std::optional<std::string> node_address(const json& script_pub_key) {
  if (script_pub_key.contains("address")) return script_pub_key.at("address").get<std::string>();
  if (script_pub_key.contains("addresses") && script_pub_key.at("addresses").size() == 1)
    return script_pub_key.at("addresses").at(0).get<std::string>();
  return std::nullopt;
}

std::string hex_of(const json& v) { return v.get<std::string>(); }

// Script type of one of the node's single-key addresses, from its
// descriptor.
std::string script_type_from_descriptor(const std::string& desc) {
  if (desc.rfind("pkh(", 0) == 0) return "p2pkh";
  if (desc.rfind("sh(wpkh(", 0) == 0) return "p2wpkh-p2sh";
  if (desc.rfind("wpkh(", 0) == 0) return "p2wpkh";
  ADD_FAILURE() << "unexpected descriptor " << desc;
  return "unknown";
}

// m and the keys of a multisig script OP_m <keys> OP_n OP_CHECKMULTISIG.
std::pair<int, std::vector<Bytes>> parse_multisig(ByteSpan script) {
  const std::vector<ScriptOp> ops = script_GetOp(script);
  std::vector<Bytes> keys;
  if (ops.size() < 4 || ops.back().opcode != opcode_byte(opcodes::OP_CHECKMULTISIG)) {
    ADD_FAILURE() << "not a multisig script: " << bh2u(script);
    return {0, keys};
  }
  const int m = ops.front().opcode - opcode_byte(opcodes::OP_1) + 1;
  for (std::size_t i = 1; i + 2 < ops.size(); ++i) keys.push_back(ops[i].data.value_or(Bytes{}));
  EXPECT_EQ(static_cast<int>(keys.size()), ops[ops.size() - 2].opcode - opcode_byte(opcodes::OP_1) + 1);
  return {m, keys};
}

// The node's answer for one raw transaction in testmempoolaccept; with
// `any_fee` whatever fee rate it pays.
json mempool_verdict(const LitecoindNode& node, const std::string& raw_hex, bool any_fee = false) {
  json params = json::array({json::array({raw_hex})});
  if (any_fee) params.push_back(0);
  const json result = node.rpc("testmempoolaccept", params);
  EXPECT_EQ(result.size(), 1u);
  return result.at(0);
}

}  // namespace

class TxNodeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
    net_.emplace(set_regtest);
    node_ = &LitecoindNode::shared();
    node_->create_wallet(kWallet);
    static bool funded = false;
    if (!funded) {
      fund_wallet();
      funded = true;
    }
  }

  // Enough matured coinbase coins for every test of this file: on a fresh
  // chain one coinbase of 50 coins, that is 101 blocks.  The regtest
  // subsidy halves every 150 blocks, so later in a long test program it
  // may take a few more coinbases.
  void fund_wallet() const {
    constexpr std::int64_t kNeeded = 10 * COIN;
    if (to_sats(rpc("getbalance")) >= kNeeded) return;
    const std::int64_t height = node_->rpc("getblockcount").get<std::int64_t>();
    int coinbases = 0;
    for (std::int64_t total = 0; total < kNeeded && coinbases < 50; ++coinbases) {
      const std::int64_t halvings = (height + 1 + coinbases) / 150;
      if (halvings >= 63) break;
      total += (50 * COIN) >> halvings;
    }
    ASSERT_GT(coinbases, 0) << "the regtest subsidy is exhausted at height " << height;
    node_->generate_to_address(coinbases + COINBASE_MATURITY, node_->get_new_address("legacy", kWallet));
  }

  json rpc(const std::string& method, const json& params = json::array()) const {
    return node_->rpc(method, params, kWallet);
  }
  std::string new_address(const std::string& type) const { return node_->get_new_address(type, kWallet); }
  void mine_one() const { node_->generate_to_address(1, new_address("bech32")); }

  // The index of the output of `txid` that pays `address`, as the node sees
  // it.
  std::uint32_t vout_paying(const std::string& txid, const std::string& address) const {
    const json decoded = node_->rpc("getrawtransaction", json::array({txid, true}));
    for (const json& out : decoded.at("vout"))
      if (node_address(out.at("scriptPubKey")) == address) return out.at("n").get<std::uint32_t>();
    ADD_FAILURE() << txid << " pays nothing to " << address;
    return 0;
  }

  // One transaction of the wallet paying each (address, amount), then one
  // block on it.
  std::string fund(const std::vector<std::pair<std::string, std::int64_t>>& payments) const {
    json amounts = json::object();
    for (const auto& [address, sats] : payments) amounts[address] = coins(sats);
    const std::string txid = rpc("sendmany", json::array({"", amounts})).get<std::string>();
    mine_one();
    return txid;
  }

  std::optional<test_support::NetScope> net_;
  LitecoindNode* node_ = nullptr;
};

// ---------------------------------------------------------------------------
// Raw transactions

namespace {

// Everything the node says about a transaction, checked against our parse
// of its raw bytes.
void check_raw_transaction(const LitecoindNode& node, const std::string& txid, const std::string& label) {
  SCOPED_TRACE(label + " " + txid);
  const std::string raw = node.rpc("getrawtransaction", json::array({txid, false})).get<std::string>();
  const json decoded = node.rpc("getrawtransaction", json::array({txid, true}));

  // Stored raw data comes back unchanged, and serialising the parsed fields
  // gives the same bytes again.
  const Transaction tx(raw);
  EXPECT_EQ(tx.serialize(), raw);
  const Transaction parsed(raw);
  parsed.deserialize();
  EXPECT_EQ(parsed.serialize_to_network(), raw);
  EXPECT_EQ(bh2u(Transaction(bfh(raw)).serialize_as_bytes()), raw);

  EXPECT_EQ(tx.txid(), decoded.at("txid").get<std::string>());
  EXPECT_EQ(tx.wtxid(), decoded.at("hash").get<std::string>());
  EXPECT_EQ(tx.version(), decoded.at("version").get<std::int32_t>());
  EXPECT_EQ(tx.locktime(), decoded.at("locktime").get<std::uint32_t>());
  EXPECT_EQ(tx_from_any(raw)->txid(), decoded.at("txid").get<std::string>());

  // Inputs.
  const json& vin = decoded.at("vin");
  ASSERT_EQ(tx.inputs().size(), vin.size());
  bool any_witness = false;
  for (std::size_t i = 0; i < vin.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const TxInput& txin = tx.inputs()[i];
    const json& in = vin.at(i);
    if (in.contains("coinbase")) {
      EXPECT_TRUE(txin.is_coinbase_input());
      ASSERT_TRUE(txin.script_sig.has_value());
      EXPECT_EQ(bh2u(*txin.script_sig), hex_of(in.at("coinbase")));
    } else {
      EXPECT_FALSE(txin.is_coinbase_input());
      EXPECT_EQ(txin.prevout.txid_hex(), hex_of(in.at("txid")));
      EXPECT_EQ(txin.prevout.out_idx, in.at("vout").get<std::uint32_t>());
      EXPECT_EQ(txin.prevout.to_str(), hex_of(in.at("txid")) + ":" + std::to_string(in.at("vout").get<int>()));
      ASSERT_TRUE(txin.script_sig.has_value());
      EXPECT_EQ(bh2u(*txin.script_sig), hex_of(in.at("scriptSig").at("hex")));
    }
    EXPECT_EQ(txin.nsequence, in.at("sequence").get<std::uint32_t>());
    std::vector<std::string> items;
    for (const Bytes& item : txin.witness_elements()) items.push_back(bh2u(item));
    std::vector<std::string> node_items;
    if (in.contains("txinwitness"))
      for (const json& item : in.at("txinwitness")) node_items.push_back(item.get<std::string>());
    EXPECT_EQ(items, node_items);
    EXPECT_EQ(txin.is_segwit(), !node_items.empty());
    any_witness = any_witness || !node_items.empty();
  }
  EXPECT_EQ(tx.is_segwit(), any_witness);
  EXPECT_EQ(any_witness, decoded.at("txid") != decoded.at("hash"));

  // Outputs: exact values, scripts and the addresses the node decodes.
  const json& vout = decoded.at("vout");
  ASSERT_EQ(tx.outputs().size(), vout.size());
  for (std::size_t i = 0; i < vout.size(); ++i) {
    SCOPED_TRACE("output " + std::to_string(i));
    const TxOutput& txout = tx.outputs()[i];
    const json& out = vout.at(i);
    EXPECT_EQ(out.at("n").get<std::size_t>(), i);
    EXPECT_EQ(txout.value.sats(), to_sats(out.at("value")));
    EXPECT_EQ(bh2u(txout.scriptpubkey), hex_of(out.at("scriptPubKey").at("hex")));
    const std::optional<std::string> address = node_address(out.at("scriptPubKey"));
    EXPECT_EQ(txout.address(), address);
    if (address) {
      EXPECT_EQ(tx.get_output_idxs_from_address(*address).count(i), 1u);
      EXPECT_EQ(address_to_script(*address), bh2u(txout.scriptpubkey));
    } else {
      EXPECT_EQ(txout.get_ui_address_str(), "SCRIPT " + bh2u(txout.scriptpubkey));
    }
  }

  // Sizes of a complete transaction are those of its bytes.
  EXPECT_EQ(tx.estimated_total_size(), decoded.at("size").get<std::size_t>());
  EXPECT_EQ(tx.estimated_weight(), decoded.at("weight").get<std::size_t>());
  EXPECT_EQ(tx.estimated_size(), decoded.at("vsize").get<std::size_t>());
}

}  // namespace

TEST_F(TxNodeInterop, NodeTransactionsRoundTripWithTheNodesIdentifiers) {
  // Round 1: one payment to each kind of address, coins of each kind for
  // round 2, and one payment to 260 addresses (a three-byte output count).
  std::vector<std::string> sent;
  for (const std::string type : {"legacy", "p2sh-segwit", "bech32"})
    sent.push_back(rpc("sendtoaddress", json::array({new_address(type), coins(10'000'000)})).get<std::string>());

  std::vector<std::pair<std::string, std::int64_t>> many;
  for (int i = 0; i < 260; ++i) {
    const ECPrivkey key = ECPrivkey::from_secret_scalar(BigInt(1'000'003) * (i + 1));
    const std::string pubkey = key.get_public_key_hex(true);
    std::string address;
    switch (i % 5) {
      case 0: address = pubkey_to_address("p2pkh", pubkey); break;
      case 1: address = pubkey_to_address("p2wpkh-p2sh", pubkey); break;
      case 2: address = pubkey_to_address("p2wpkh", pubkey); break;
      case 3: address = redeem_script_to_address("p2wsh", multisig_script({pubkey}, 1)); break;
      default: address = redeem_script_to_address("p2sh", multisig_script({pubkey}, 1)); break;
    }
    many.emplace_back(address, 100'000 + i);
  }
  json amounts = json::object();
  for (const auto& [address, sats] : many) amounts[address] = coins(sats);
  const std::string many_txid = rpc("sendmany", json::array({"", amounts})).get<std::string>();

  const std::vector<std::string> types = {"legacy", "p2sh-segwit", "bech32"};
  std::vector<std::string> coin_addresses;
  for (const auto& type : types) coin_addresses.push_back(new_address(type));
  const std::string coins_txid = fund({{coin_addresses[0], 50'000'000},
                                       {coin_addresses[1], 50'000'000},
                                       {coin_addresses[2], 50'000'000}});

  // Round 2: the node spends one coin of each kind on its own, the last one
  // with an OP_RETURN output too.
  std::vector<std::string> spends;
  for (std::size_t k = 0; k < types.size(); ++k) {
    json inputs = json::array({json{{"txid", coins_txid}, {"vout", vout_paying(coins_txid, coin_addresses[k])}}});
    json outputs = json::array({json{{new_address("legacy"), coins(30'000'000)}},
                                json{{new_address(types[k]), coins(50'000'000 - 30'000'000 - 10'000)}}});
    if (k == 2) outputs.push_back(json{{"data", "cafebabe"}});
    const std::string unsigned_hex = node_->rpc("createrawtransaction", json::array({inputs, outputs})).get<std::string>();
    const json signed_tx = rpc("signrawtransactionwithwallet", json::array({unsigned_hex}));
    ASSERT_EQ(signed_tx.at("complete"), true) << json_dumps(signed_tx);
    spends.push_back(node_->rpc("sendrawtransaction", json::array({signed_tx.at("hex")})).get<std::string>());
  }

  const std::string block_hash = node_->rpc("getbestblockhash").get<std::string>();
  const json block = node_->rpc("getblock", json::array({block_hash, 1}));
  const std::string first_coinbase =
      node_->rpc("getblock", json::array({node_->rpc("getblockhash", json::array({1})), 1})).at("tx").at(0);

  check_raw_transaction(*node_, first_coinbase, "coinbase of block 1");
  check_raw_transaction(*node_, block.at("tx").at(0).get<std::string>(), "coinbase of a block with transactions");
  check_raw_transaction(*node_, sent[0], "sendtoaddress to p2pkh");
  check_raw_transaction(*node_, sent[1], "sendtoaddress to p2sh-p2wpkh");
  check_raw_transaction(*node_, sent[2], "sendtoaddress to p2wpkh");
  check_raw_transaction(*node_, many_txid, "sendmany to 260 addresses");
  check_raw_transaction(*node_, spends[0], "spend of a p2pkh coin");
  check_raw_transaction(*node_, spends[1], "spend of a p2sh-p2wpkh coin");
  check_raw_transaction(*node_, spends[2], "spend of a p2wpkh coin, with OP_RETURN");

  // The spend of a p2pkh coin is a legacy transaction: txid and wtxid agree.
  const Transaction legacy(node_->rpc("getrawtransaction", json::array({spends[0], false})).get<std::string>());
  EXPECT_FALSE(legacy.is_segwit());
  EXPECT_EQ(legacy.txid(), legacy.wtxid());
  const Transaction nested(node_->rpc("getrawtransaction", json::array({spends[1], false})).get<std::string>());
  EXPECT_TRUE(nested.is_segwit());
  EXPECT_NE(nested.txid(), nested.wtxid());
  // The OP_RETURN output has no address.
  const Transaction with_data(node_->rpc("getrawtransaction", json::array({spends[2], false})).get<std::string>());
  bool saw_data = false;
  for (const TxOutput& out : with_data.outputs())
    if (!out.address()) {
      saw_data = true;
      EXPECT_EQ(bh2u(out.scriptpubkey), "6a04cafebabe");
    }
  EXPECT_TRUE(saw_data);

  // Every one of the 260 payments is where the node put it, with its value.
  const Transaction many_tx(node_->rpc("getrawtransaction", json::array({many_txid, false})).get<std::string>());
  for (const auto& [address, sats] : many) {
    const auto idxs = many_tx.get_output_idxs_from_address(address);
    ASSERT_EQ(idxs.size(), 1u) << address;
    EXPECT_EQ(static_cast<std::uint32_t>(*idxs.begin()), vout_paying(many_txid, address)) << address;
    EXPECT_EQ(many_tx.output_value_for_address(address), sats) << address;
  }
}

// ---------------------------------------------------------------------------
// PSBTs funded by the node, signed by us

TEST_F(TxNodeInterop, NodeFundedPsbtsSignedByUsAreAccepted) {
  // Round 1: three coins of each single-key kind.
  const std::vector<std::string> types = {"legacy", "p2sh-segwit", "bech32"};
  std::map<std::string, std::vector<std::string>> coin_addresses;
  std::map<std::string, std::int64_t> coin_value;
  std::vector<std::pair<std::string, std::int64_t>> payments;
  std::int64_t next_value = 20'000'000;
  for (const auto& type : types)
    for (int i = 0; i < 3; ++i) {
      const std::string address = new_address(type);
      coin_addresses[type].push_back(address);
      coin_value[address] = next_value;
      payments.emplace_back(address, next_value);
      next_value += 1'000'003;
    }
  const std::string funding_txid = fund(payments);

  struct Case {
    std::string label;
    std::vector<std::string> spent;  // coin addresses
    std::string change_type;
  };
  const std::vector<Case> cases = {
      {"p2pkh", {coin_addresses["legacy"][0], coin_addresses["legacy"][1]}, "legacy"},
      {"p2wpkh-p2sh", {coin_addresses["p2sh-segwit"][0], coin_addresses["p2sh-segwit"][1]}, "p2sh-segwit"},
      {"p2wpkh", {coin_addresses["bech32"][0], coin_addresses["bech32"][1]}, "bech32"},
      {"mixed", {coin_addresses["legacy"][2], coin_addresses["p2sh-segwit"][2], coin_addresses["bech32"][2]}, "bech32"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json inputs = json::array();
    std::int64_t total = 0;
    for (const auto& address : c.spent) {
      inputs.push_back(json{{"txid", funding_txid}, {"vout", vout_paying(funding_txid, address)}});
      total += coin_value[address];
    }
    const std::string destination = new_address("legacy");
    const json funded = rpc("walletcreatefundedpsbt",
                            json::array({inputs, json::array({json{{destination, coins(total / 2)}}}), 0,
                                         json{{"add_inputs", false}, {"change_type", c.change_type}}, true}));
    const std::string node_psbt = funded.at("psbt").get<std::string>();
    const std::int64_t node_fee = to_sats(funded.at("fee"));

    PartialTransaction tx = PartialTransaction::from_raw_psbt(node_psbt);
    ASSERT_EQ(tx.inputs().size(), c.spent.size());
    ASSERT_EQ(tx.outputs().size(), 2u);
    EXPECT_FALSE(tx.is_complete());
    EXPECT_EQ(tx.get_fee(), node_fee);
    EXPECT_EQ(tx.input_value(), total);

    // What we write, the node reads as the same PSBT.
    const json node_view = node_->rpc("decodepsbt", json::array({node_psbt}));
    const json our_view = node_->rpc("decodepsbt", json::array({base64_encode(tx.serialize_psbt())}));
    EXPECT_EQ(our_view.at("tx").at("txid"), node_view.at("tx").at("txid"));
    EXPECT_EQ(to_sats(our_view.at("fee")), node_fee);
    for (std::size_t i = 0; i < c.spent.size(); ++i) {
      EXPECT_EQ(our_view.at("inputs").at(i).at("bip32_derivs"), node_view.at("inputs").at(i).at("bip32_derivs"));
      EXPECT_EQ(our_view.at("inputs").at(i).at("non_witness_utxo").at("txid"), funding_txid);
    }
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(our_view.at("outputs").at(i), node_view.at("outputs").at(i));
    // With only previous transactions in the inputs, the two writers agree
    // byte for byte (a segwit input also carries its spent output in the
    // node's PSBT, which ours drops in favour of the previous transaction).
    if (c.label == "p2pkh") {
      EXPECT_EQ(base64_encode(tx.serialize_psbt()), node_psbt);
    }

    // Fill in what our signer needs from the key origins and the node's
    // address information; take the keys from the node.
    KeyPairs keypairs;
    for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
      SCOPED_TRACE("input " + std::to_string(i));
      PartialTxInput& txin = tx.inputs()[i];
      ASSERT_TRUE(txin.utxo());
      const std::optional<std::string> address = txin.address();
      ASSERT_TRUE(address.has_value());
      EXPECT_NE(std::find(c.spent.begin(), c.spent.end(), *address), c.spent.end()) << *address;
      EXPECT_EQ(txin.value_sats(), coin_value[*address]);
      ASSERT_EQ(txin.bip32_paths.size(), 1u);
      const auto& [pubkey, origin] = *txin.bip32_paths.begin();

      const json info = rpc("getaddressinfo", json::array({*address}));
      EXPECT_EQ(bh2u(pubkey), info.at("pubkey").get<std::string>());
      EXPECT_EQ(bh2u(origin.first), info.at("hdmasterfingerprint").get<std::string>());
      EXPECT_EQ(convert_bip32_intpath_to_strpath(origin.second), info.at("hdkeypath").get<std::string>());
      const std::string script_type = script_type_from_descriptor(info.at("desc").get<std::string>());
      EXPECT_EQ(pubkey_to_address(script_type, bh2u(pubkey)), *address);
      if (script_type == "p2wpkh-p2sh") {
        ASSERT_TRUE(txin.redeem_script.has_value());
        EXPECT_EQ(bh2u(*txin.redeem_script), p2wpkh_nested_script(bh2u(pubkey)));
      }
      EXPECT_EQ(txin.is_segwit(), script_type != "p2pkh");

      txin.script_type = script_type;
      txin.pubkeys = {pubkey};
      txin.num_sig = 1;
      const DeserializedPrivkey key =
          deserialize_privkey(rpc("dumpprivkey", json::array({*address})).get<std::string>());
      EXPECT_TRUE(key.compressed);
      keypairs[bh2u(pubkey)] = {key.secret_bytes, key.compressed};
    }
    const std::size_t estimated = tx.estimated_size();

    tx.sign(keypairs);
    EXPECT_TRUE(tx.is_complete());
    const int n_inputs = static_cast<int>(tx.inputs().size());
    EXPECT_EQ(tx.signature_count(), std::make_pair(n_inputs, n_inputs));

    // The node finalises our signed PSBT into the transaction we make.
    const json node_final =
        node_->rpc("finalizepsbt", json::array({base64_encode(tx.serialize_as_bytes(true))}));
    ASSERT_EQ(node_final.at("complete"), true);

    tx.finalize_psbt();
    const std::string raw = tx.serialize();
    ASSERT_TRUE(is_hex_str(raw)) << raw;
    EXPECT_EQ(raw, node_final.at("hex").get<std::string>());

    // Both sides sign with the deterministic nonce and grind for a low r:
    // the node's own signing gives the very same bytes.
    const json node_signed = rpc("walletprocesspsbt", json::array({node_psbt}));
    ASSERT_EQ(node_signed.at("complete"), true);
    const json node_signed_final = node_->rpc("finalizepsbt", json::array({node_signed.at("psbt")}));
    EXPECT_EQ(raw, node_signed_final.at("hex").get<std::string>());

    const json verdict = mempool_verdict(*node_, raw);
    ASSERT_EQ(verdict.at("allowed"), true) << json_dumps(verdict);
    const std::size_t vsize = verdict.at("vsize").get<std::size_t>();
    EXPECT_EQ(to_sats(verdict.at("fees").at("base")), node_fee);
    EXPECT_GE(estimated, vsize);
    EXPECT_LE(estimated, vsize + 2 * tx.inputs().size()) << "estimated " << estimated << ", real " << vsize;
    const json decoded = node_->rpc("decoderawtransaction", json::array({raw}));
    EXPECT_EQ(tx.wtxid(), decoded.at("hash").get<std::string>());

    const std::string sent_txid = node_->rpc("sendrawtransaction", json::array({raw})).get<std::string>();
    EXPECT_EQ(tx.txid(), sent_txid);
  }
}

// ---------------------------------------------------------------------------
// 2-of-3 multisig: two keys of ours, one of the node

namespace {

struct MultisigKind {
  std::string node_type;    // createmultisig / addmultisigaddress
  std::string script_type;  // ours
};
const std::vector<MultisigKind> kMultisigKinds = {
    {"bech32", "p2wsh"},
    {"p2sh-segwit", "p2wsh-p2sh"},
    {"legacy", "p2sh"},
};

// Script type, keys and threshold of a multisig input whose scripts are
// known (as in a PSBT the node wrote).
void fill_multisig_hints(PartialTxInput& txin, const std::string& script_type) {
  const std::optional<Bytes>& script = script_type == "p2sh" ? txin.redeem_script : txin.witness_script;
  ASSERT_TRUE(script.has_value()) << script_type << " input without its script";
  const auto [m, keys] = parse_multisig(*script);
  txin.script_type = script_type;
  txin.pubkeys = keys;
  txin.num_sig = m;
}

}  // namespace

TEST_F(TxNodeInterop, MultisigSignedByUsAndTheNodeIsAccepted) {
  const ECPrivkey key1 = ECPrivkey::generate_random_key();
  const ECPrivkey key2 = ECPrivkey::generate_random_key();
  const std::string node_key_address = new_address("bech32");
  const json node_key_info = rpc("getaddressinfo", json::array({node_key_address}));
  const std::vector<std::string> pubkeys = {key1.get_public_key_hex(true), key2.get_public_key_hex(true),
                                            node_key_info.at("pubkey").get<std::string>()};
  const std::string script = multisig_script(pubkeys, 2);
  KeyPairs ours_1 = {{pubkeys[0], {key1.get_secret_bytes(), true}}};
  KeyPairs ours_2 = {{pubkeys[1], {key2.get_secret_bytes(), true}}};
  KeyPairs ours_both = {*ours_1.begin(), *ours_2.begin()};

  // The node computes the same scripts and addresses, and its wallet learns
  // the script so that it can sign.
  std::map<std::string, json> made;
  std::vector<std::pair<std::string, std::int64_t>> payments;
  for (const auto& kind : kMultisigKinds) {
    SCOPED_TRACE(kind.script_type);
    const json m = node_->rpc("createmultisig", json::array({2, pubkeys, kind.node_type}));
    EXPECT_EQ(m.at("redeemScript").get<std::string>(), script);
    const std::string address = m.at("address").get<std::string>();
    EXPECT_EQ(redeem_script_to_address(kind.script_type, script), address);
    const json added = rpc("addmultisigaddress", json::array({2, pubkeys, "", kind.node_type}));
    EXPECT_EQ(added.at("address").get<std::string>(), address);
    made[kind.script_type] = m;
    payments.emplace_back(address, 40'000'000);
  }
  const std::string funding_txid = fund(payments);
  const std::string prev_raw = node_->rpc("getrawtransaction", json::array({funding_txid, false})).get<std::string>();
  const auto prev_tx = std::make_shared<const Transaction>(prev_raw);
  constexpr std::int64_t kFee = 30'000;

  std::vector<std::pair<std::string, std::string>> to_send;  // (raw, txid)
  for (const auto& kind : kMultisigKinds) {
    SCOPED_TRACE(kind.script_type);
    const std::string address = made[kind.script_type].at("address").get<std::string>();
    const std::uint32_t vout = vout_paying(funding_txid, address);
    const std::string destination = new_address("bech32");

    // Our own PSBT of the spend.
    auto build = [&]() {
      auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(funding_txid), vout));
      txin->set_utxo(prev_tx);
      txin->script_type = kind.script_type;
      for (const auto& pk : pubkeys) txin->pubkeys.push_back(bfh(pk));
      txin->num_sig = 2;
      if (kind.script_type == "p2sh") txin->redeem_script = bfh(script);
      if (kind.script_type == "p2wsh") txin->witness_script = bfh(script);
      if (kind.script_type == "p2wsh-p2sh") {
        txin->witness_script = bfh(script);
        txin->redeem_script = bfh(p2wsh_nested_script(script));
      }
      auto txout = PartialTxOutput::from_address_and_value(destination, 40'000'000 - kFee);
      return PartialTransaction::from_io({txin}, {txout});
    };
    const PartialTransaction unsigned_tx = build();
    EXPECT_EQ(unsigned_tx.inputs()[0].address(), address);
    EXPECT_EQ(unsigned_tx.get_fee(), kFee);
    const std::size_t estimated = unsigned_tx.estimated_size();
    const std::string unsigned_psbt = base64_encode(unsigned_tx.serialize_psbt());

    // The node reads our unsigned PSBT as we meant it.
    const json decoded = node_->rpc("decodepsbt", json::array({unsigned_psbt}));
    EXPECT_EQ(to_sats(decoded.at("fee")), kFee);
    const json& decoded_in = decoded.at("inputs").at(0);
    EXPECT_EQ(decoded_in.at("non_witness_utxo").at("txid"), funding_txid);
    if (unsigned_tx.inputs()[0].redeem_script) {
      EXPECT_EQ(hex_of(decoded_in.at("redeem_script").at("hex")), bh2u(*unsigned_tx.inputs()[0].redeem_script));
    }
    if (unsigned_tx.inputs()[0].witness_script) {
      EXPECT_EQ(hex_of(decoded_in.at("witness_script").at("hex")), script);
    }
    EXPECT_EQ(Transaction(unsigned_tx.serialize_to_network(false, false)).txid(),
              decoded.at("tx").at("txid").get<std::string>());

    // One signature by us ...
    PartialTransaction signed_by_us = unsigned_tx;
    signed_by_us.sign(ours_1);
    EXPECT_FALSE(signed_by_us.is_complete());
    ASSERT_EQ(signed_by_us.inputs()[0].part_sigs.size(), 1u);
    const std::string our_sig = bh2u(signed_by_us.inputs()[0].part_sigs.at(bfh(pubkeys[0])));
    const std::string our_psbt = base64_encode(signed_by_us.serialize_psbt());
    const json decoded_ours = node_->rpc("decodepsbt", json::array({our_psbt}));
    EXPECT_EQ(decoded_ours.at("inputs").at(0).at("partial_signatures"), (json{{pubkeys[0], our_sig}}));

    // ... and one by the node, on our unsigned PSBT.
    const json node_signed = rpc("walletprocesspsbt", json::array({unsigned_psbt}));
    EXPECT_EQ(node_signed.at("complete"), false);
    const std::string node_psbt = node_signed.at("psbt").get<std::string>();
    const PartialTransaction signed_by_node = PartialTransaction::from_raw_psbt(node_psbt);
    ASSERT_EQ(signed_by_node.inputs().size(), 1u);
    const PartialTxInput& node_in = signed_by_node.inputs()[0];
    ASSERT_EQ(node_in.part_sigs.size(), 1u);
    EXPECT_EQ(node_in.part_sigs.begin()->first, bfh(pubkeys[2]));
    if (kind.script_type != "p2sh") {
      ASSERT_TRUE(node_in.witness_script.has_value());
      EXPECT_EQ(bh2u(*node_in.witness_script), script);
    }
    // The node adds key origins: its own key's is its HD path.
    ASSERT_EQ(node_in.bip32_paths.count(bfh(pubkeys[2])), 1u);
    const KeyOrigin& node_origin = node_in.bip32_paths.at(bfh(pubkeys[2]));
    EXPECT_EQ(bh2u(node_origin.first), node_key_info.at("hdmasterfingerprint").get<std::string>());
    EXPECT_EQ(convert_bip32_intpath_to_strpath(node_origin.second), node_key_info.at("hdkeypath").get<std::string>());

    // Ours, then the node's: the input is finalised as soon as it is
    // complete.
    PartialTransaction ours_then_node = signed_by_us;
    ours_then_node.combine_with_other_psbt(signed_by_node);
    EXPECT_TRUE(ours_then_node.is_complete());
    EXPECT_TRUE(ours_then_node.inputs()[0].part_sigs.empty());
    const std::string raw = ours_then_node.serialize();
    ASSERT_TRUE(is_hex_str(raw)) << raw;
    const json verdict = mempool_verdict(*node_, raw);
    ASSERT_EQ(verdict.at("allowed"), true) << json_dumps(verdict);
    const std::size_t vsize = verdict.at("vsize").get<std::size_t>();
    EXPECT_GE(estimated, vsize);
    // Each real signature may be a byte or two shorter than the estimate's
    // (an s value with a leading zero byte, 1 in 128), and a legacy
    // scriptSig then also loses two bytes of its length prefix (254 bytes
    // estimated, 252 real): up to 6 bytes in all.
    EXPECT_LE(estimated, vsize + 6) << "estimated " << estimated << ", real " << vsize;

    // The node's, then ours: the node's PSBT carries no hints, so they are
    // filled in from its script before finalising.
    PartialTransaction node_then_ours = signed_by_node;
    node_then_ours.combine_with_other_psbt(signed_by_us);
    EXPECT_EQ(node_then_ours.inputs()[0].part_sigs.size(), 2u);
    fill_multisig_hints(node_then_ours.inputs()[0], kind.script_type);
    EXPECT_TRUE(node_then_ours.is_complete());
    node_then_ours.finalize_psbt();
    EXPECT_EQ(node_then_ours.serialize(), raw);

    // The node combines the two and finalises: the same transaction, which
    // our finalisation of the node's combined PSBT also gives.
    const std::string combined =
        node_->rpc("combinepsbt", json::array({json::array({our_psbt, node_psbt})})).get<std::string>();
    const json node_final = node_->rpc("finalizepsbt", json::array({combined}));
    ASSERT_EQ(node_final.at("complete"), true);
    EXPECT_EQ(node_final.at("hex").get<std::string>(), raw);
    PartialTransaction node_combined = PartialTransaction::from_raw_psbt(combined);
    fill_multisig_hints(node_combined.inputs()[0], kind.script_type);
    node_combined.finalize_psbt();
    EXPECT_EQ(node_combined.serialize(), raw);

    // The node finalises the PSBT form of our finalised transaction too.
    const json node_final_of_ours =
        node_->rpc("finalizepsbt", json::array({base64_encode(ours_then_node.serialize_as_bytes(true))}));
    ASSERT_EQ(node_final_of_ours.at("complete"), true);
    EXPECT_EQ(node_final_of_ours.at("hex").get<std::string>(), raw);

    // The node's createpsbt and utxoupdatepsbt, read and signed by us with
    // both of our keys.
    const std::string created = node_->rpc("createpsbt", json::array({
        json::array({json{{"txid", funding_txid}, {"vout", vout}}}),
        json::array({json{{destination, coins(40'000'000 - kFee)}}})})).get<std::string>();
    const std::string updated =
        node_->rpc("utxoupdatepsbt", json::array({created, json::array({made[kind.script_type].at("descriptor")})}))
            .get<std::string>();
    PartialTransaction node_made = PartialTransaction::from_raw_psbt(updated);
    ASSERT_EQ(node_made.inputs().size(), 1u);
    PartialTxInput& made_in = node_made.inputs()[0];
    if (kind.script_type == "p2sh") {
      // The node updates segwit inputs only: a legacy p2sh input gets its
      // redeem script and previous transaction from us (the previous
      // transaction is checked against the redeem script as it is set).
      EXPECT_FALSE(made_in.redeem_script.has_value());
      EXPECT_FALSE(made_in.utxo());
      made_in.redeem_script = bfh(script);
      made_in.set_utxo(prev_tx);
    } else {
      ASSERT_TRUE(made_in.witness_utxo().has_value());
      EXPECT_EQ(made_in.witness_utxo()->value.sats(), 40'000'000);
    }
    EXPECT_EQ(made_in.address(), address);
    fill_multisig_hints(made_in, kind.script_type);
    EXPECT_EQ(node_made.get_fee(), kFee);
    if (kind.script_type != "p2sh") {
      // The node gives a segwit input only the output it spends, whose
      // amount we do not sign on trust; the previous transaction (as our
      // wallet adds it) must agree with it.
      PartialTransaction spent_output_only = node_made;
      EXPECT_THROW(spent_output_only.sign(ours_both), PSBTInputConsistencyFailure);
      made_in.set_utxo(prev_tx);
    }

    PartialTransaction both_ours = node_made;
    both_ours.sign(ours_both);
    EXPECT_TRUE(both_ours.is_complete());
    both_ours.finalize_psbt();
    const json verdict_both = mempool_verdict(*node_, both_ours.serialize());
    EXPECT_EQ(verdict_both.at("allowed"), true) << json_dumps(verdict_both);

    // One of ours on the node's PSBT, then the node completes it.
    PartialTransaction one_of_ours = node_made;
    one_of_ours.sign(ours_2);
    EXPECT_FALSE(one_of_ours.is_complete());
    const json node_completed =
        rpc("walletprocesspsbt", json::array({base64_encode(one_of_ours.serialize_psbt())}));
    ASSERT_EQ(node_completed.at("complete"), true) << json_dumps(node_completed);
    const json node_completed_final = node_->rpc("finalizepsbt", json::array({node_completed.at("psbt")}));
    ASSERT_EQ(node_completed_final.at("complete"), true);
    const json verdict_node = mempool_verdict(*node_, node_completed_final.at("hex").get<std::string>());
    EXPECT_EQ(verdict_node.at("allowed"), true) << json_dumps(verdict_node);
    // We read the node's completed PSBT back with its final scripts (that
    // it counts as complete is checked for single-key inputs below).
    const PartialTransaction completed = PartialTransaction::from_raw_psbt(node_completed.at("psbt").get<std::string>());
    const Transaction node_tx(node_completed_final.at("hex").get<std::string>());
    EXPECT_EQ(completed.inputs()[0].witness, node_tx.inputs()[0].witness);
    if (kind.script_type != "p2wsh") {
      EXPECT_EQ(completed.inputs()[0].script_sig, node_tx.inputs()[0].script_sig);
    }

    to_send.emplace_back(raw, ours_then_node.txid().value_or(""));
  }

  // All three spends reach the mempool under the txids we computed.
  for (const auto& [raw, txid] : to_send)
    EXPECT_EQ(node_->rpc("sendrawtransaction", json::array({raw})).get<std::string>(), txid);
}

// ---------------------------------------------------------------------------
// PSBTs the node has finalised

// A finalised input carries FINAL_SCRIPTWITNESS and, unless its scriptSig
// is empty, FINAL_SCRIPTSIG.  A native segwit input therefore comes with a
// witness alone; its scriptSig is the empty one.
TEST_F(TxNodeInterop, PsbtsFinalisedByTheNodeReadAsComplete) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"legacy", "p2pkh"}, {"p2sh-segwit", "p2wpkh-p2sh"}, {"bech32", "p2wpkh"}};
  std::vector<std::pair<std::string, std::int64_t>> payments;
  for (const auto& kind : kinds) payments.emplace_back(new_address(kind.first), 12'345'678);
  const std::string funding_txid = fund(payments);

  for (std::size_t k = 0; k < kinds.size(); ++k) {
    SCOPED_TRACE(kinds[k].second);
    const json inputs = json::array({json{{"txid", funding_txid}, {"vout", vout_paying(funding_txid, payments[k].first)}}});
    const json funded = rpc("walletcreatefundedpsbt",
                            json::array({inputs, json::array({json{{new_address("bech32"), coins(6'000'000)}}}), 0,
                                         json{{"add_inputs", false}}, true}));
    const json processed = rpc("walletprocesspsbt", json::array({funded.at("psbt")}));
    ASSERT_EQ(processed.at("complete"), true);
    const json final_tx = node_->rpc("finalizepsbt", json::array({processed.at("psbt")}));
    ASSERT_EQ(final_tx.at("complete"), true);
    const std::string node_hex = final_tx.at("hex").get<std::string>();

    const PartialTransaction tx = PartialTransaction::from_raw_psbt(processed.at("psbt").get<std::string>());
    const Transaction node_tx(node_hex);
    ASSERT_EQ(tx.inputs().size(), 1u);
    EXPECT_EQ(tx.inputs()[0].witness, node_tx.inputs()[0].witness);
    EXPECT_TRUE(tx.inputs()[0].part_sigs.empty());
    EXPECT_TRUE(tx.is_complete()) << "scriptSig "
                                  << (tx.inputs()[0].script_sig ? bh2u(*tx.inputs()[0].script_sig) : "not known")
                                  << ", witness " << (tx.inputs()[0].witness ? "known" : "not known");
    EXPECT_EQ(tx.serialize(), node_hex);
    EXPECT_EQ(tx.txid(), node_tx.txid());
    EXPECT_EQ(tx.wtxid(), node_tx.wtxid());
    // Written back as a PSBT, the node finalises it into the same bytes.
    const json again = node_->rpc("finalizepsbt", json::array({base64_encode(tx.serialize_as_bytes(true))}));
    EXPECT_EQ(again.at("complete"), true);
    EXPECT_EQ(again.value("hex", std::string()), node_hex);
  }
}

// ---------------------------------------------------------------------------
// Signatures from a device

namespace {

// Big-endian bytes of a DER integer (minimal, a leading zero byte when the
// top bit is set).
Bytes der_integer(BigInt v) {
  Bytes out;
  while (v > 0) {
    const BigInt low = v & 0xff;
    out.insert(out.begin(), static_cast<std::uint8_t>(static_cast<unsigned>(low)));
    v >>= 8;
  }
  if (out.empty() || (out[0] & 0x80)) out.insert(out.begin(), 0x00);
  return out;
}

// The high-s twin (r, n - s) of a low-s signature with its sighash byte,
// as a device that does not normalise might return it.
std::string high_s_twin(const std::string& sig_hex) {
  const Bytes sig = bfh(sig_hex);
  const auto [r, s] = get_r_and_s_from_der_sig(ByteSpan(sig).first(sig.size() - 1));
  const Bytes rb = der_integer(r), sb = der_integer(CURVE_ORDER() - s);
  Bytes out{0x30, static_cast<std::uint8_t>(4 + rb.size() + sb.size()), 0x02, static_cast<std::uint8_t>(rb.size())};
  out.insert(out.end(), rb.begin(), rb.end());
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(sb.size()));
  out.insert(out.end(), sb.begin(), sb.end());
  out.push_back(sig.back());
  return bh2u(out);
}

}  // namespace

// A device returns high-s signatures for a legacy and a segwit coin of ours.
// They verify, and are kept in the low-s form: the node accepts the result
// (it refuses a high-s signature as non-canonical), with the fee we show.
TEST_F(TxNodeInterop, HighSSignaturesFromADeviceAreNormalised) {
  const ECPrivkey key = ECPrivkey::generate_random_key();
  const std::string pubkey = key.get_public_key_hex(true);
  const std::string legacy = pubkey_to_address("p2pkh", pubkey);
  const std::string segwit = pubkey_to_address("p2wpkh", pubkey);
  const std::string funding_txid = fund({{legacy, 30'000'000}, {segwit, 40'000'000}});
  const auto prev_tx = std::make_shared<const Transaction>(
      node_->rpc("getrawtransaction", json::array({funding_txid, false})).get<std::string>());

  const std::string destination = new_address("bech32");
  auto unsigned_tx = [&] {
    std::vector<std::shared_ptr<PartialTxInput>> inputs;
    for (const auto& [address, type] : {std::pair{legacy, "p2pkh"}, std::pair{segwit, "p2wpkh"}}) {
      auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(funding_txid), vout_paying(funding_txid, address)));
      txin->set_utxo(prev_tx);
      txin->script_type = type;
      txin->pubkeys = {bfh(pubkey)};
      txin->num_sig = 1;
      inputs.push_back(txin);
    }
    return PartialTransaction::from_io(inputs, {PartialTxOutput::from_address_and_value(destination, 69'950'000)});
  };
  PartialTransaction tx = unsigned_tx();
  ASSERT_EQ(tx.get_fee(), 50'000);

  std::vector<std::string> device_sigs;
  for (std::size_t i = 0; i < tx.inputs().size(); ++i)
    device_sigs.push_back(high_s_twin(tx.sign_txin(i, key.get_secret_bytes())));
  tx.update_signatures(device_sigs);
  ASSERT_TRUE(tx.is_complete());
  for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
    const Bytes stored = tx.inputs()[i].part_sigs.at(bfh(pubkey));
    EXPECT_NE(bh2u(stored), device_sigs[i]);
    EXPECT_EQ(bh2u(stored), tx.sign_txin(i, key.get_secret_bytes()));
  }
  tx.finalize_psbt();
  const json verdict = mempool_verdict(*node_, tx.serialize());
  ASSERT_EQ(verdict.at("allowed"), true) << json_dumps(verdict);
  EXPECT_EQ(to_sats(verdict.at("fees").at("base")), *tx.get_fee());

  // The same signatures kept as given do not make the transaction
  // complete; finalised regardless, the node refuses them.
  PartialTransaction as_given = unsigned_tx();
  for (std::size_t i = 0; i < as_given.inputs().size(); ++i)
    as_given.add_signature_to_txin(i, pubkey, device_sigs[i]);
  EXPECT_FALSE(as_given.is_complete());
  EXPECT_THROW(as_given.finalize_psbt(), VantorelError);
  for (auto& txin : as_given.inputs()) txin.finalize();
  const json refused = mempool_verdict(*node_, as_given.serialize());
  EXPECT_EQ(refused.at("allowed"), false) << json_dumps(refused);
}

// ---------------------------------------------------------------------------
// Amounts and signatures a PSBT from outside may lie about

namespace {

// Hints of a single-key input of `pubkey`, as a wallet sets them.
void hint_single_key(PartialTxInput& txin, const std::string& type, const std::string& pubkey) {
  txin.script_type = type;
  txin.pubkeys = {bfh(pubkey)};
  txin.num_sig = 1;
  if (type == "p2wpkh-p2sh") txin.redeem_script = bfh(p2wpkh_nested_script(pubkey));
}

}  // namespace

// Two PSBTs of one transaction, each understating a different segwit
// input's amount by 0.9899 coins and carrying no previous transactions,
// show a fee of 0.0101 coins each.  A segwit signature commits to the
// amount of its own input only: the signatures each would give for its
// honest input combine into a transaction the node accepts with a fee of 1
// coin.  Neither is signed; with the previous transactions (which the
// node's PSBTs carry) the transaction is signed, shows its real fee and is
// accepted.
TEST_F(TxNodeInterop, SegwitAmountsAreTakenOnlyFromPreviousTransactions) {
  fund_wallet();
  const ECPrivkey key1 = ECPrivkey::generate_random_key();
  const ECPrivkey key2 = ECPrivkey::generate_random_key();
  struct Coin {
    std::string type, pubkey, address;
    std::int64_t value;
  };
  std::vector<Coin> spent = {
      {"p2wpkh", key1.get_public_key_hex(true), "", 120'000'000},
      {"p2wpkh-p2sh", key2.get_public_key_hex(true), "", 130'000'000},
  };
  for (Coin& c : spent) c.address = pubkey_to_address(c.type, c.pubkey);
  const std::string funding_txid = fund({{spent[0].address, spent[0].value}, {spent[1].address, spent[1].value}});
  const auto prev_tx = std::make_shared<const Transaction>(
      node_->rpc("getrawtransaction", json::array({funding_txid, false})).get<std::string>());
  KeyPairs keys;
  keys[spent[0].pubkey] = {key1.get_secret_bytes(), true};
  keys[spent[1].pubkey] = {key2.get_secret_bytes(), true};
  const std::string destination = new_address("bech32");

  // `claimed[k]` is the amount input k says it spends; no value: it carries
  // its previous transaction.
  auto make = [&](const std::vector<std::optional<std::int64_t>>& claimed) {
    std::vector<std::shared_ptr<PartialTxInput>> inputs;
    for (std::size_t k = 0; k < spent.size(); ++k) {
      auto txin =
          std::make_shared<PartialTxInput>(TxOutpoint(bfh(funding_txid), vout_paying(funding_txid, spent[k].address)));
      if (claimed[k]) {
        txin->set_witness_utxo(TxOutput(address_to_script_bytes(spent[k].address), *claimed[k]));
      } else {
        txin->set_utxo(prev_tx);
      }
      inputs.push_back(txin);
    }
    auto tx = PartialTransaction::from_io(inputs, {PartialTxOutput::from_address_and_value(destination, 150'000'000)},
                                          std::nullopt, std::nullopt, /*bip69_sort=*/false);
    // As a PSBT from outside, with the hints a wallet adds to it.
    PartialTransaction read = PartialTransaction::from_raw_psbt(ByteSpan(tx.serialize_psbt()));
    for (std::size_t k = 0; k < spent.size(); ++k) hint_single_key(read.inputs()[k], spent[k].type, spent[k].pubkey);
    return read;
  };
  constexpr std::int64_t kUnderstated = 98'990'000;

  PartialTransaction honest_unsigned = make({std::nullopt, std::nullopt});
  ASSERT_EQ(honest_unsigned.get_fee(), COIN);
  PartialTransaction combined_lies = honest_unsigned;
  for (std::size_t lied = 0; lied < spent.size(); ++lied) {
    SCOPED_TRACE("understating input " + std::to_string(lied));
    std::vector<std::optional<std::int64_t>> claimed = {spent[0].value, spent[1].value};
    claimed[lied] = spent[lied].value - kUnderstated;
    PartialTransaction claim = make(claimed);
    EXPECT_EQ(claim.get_fee(), 1'010'000);
    const Bytes before = claim.serialize_psbt();
    EXPECT_EQ(error_text<PSBTInputConsistencyFailure>([&] { claim.sign(keys); }),
              "Cannot sign segwit input " + claim.inputs()[0].prevout.to_str() +
                  ": its previous transaction is missing, so the amount it spends cannot be verified");
    EXPECT_EQ(claim.serialize_psbt(), before);
    // The signature the honest input of this PSBT would have got.
    const std::size_t honest_input = 1 - lied;
    combined_lies.add_signature_to_txin(honest_input, spent[honest_input].pubkey,
                                        claim.sign_txin(honest_input, keys.at(spent[honest_input].pubkey).first));
  }
  // What the two would have given together: the node takes it, fee 1 coin.
  ASSERT_TRUE(combined_lies.is_complete());
  combined_lies.finalize_psbt();
  const json lies_verdict = mempool_verdict(*node_, combined_lies.serialize(), /*any_fee=*/true);
  ASSERT_EQ(lies_verdict.at("allowed"), true) << json_dumps(lies_verdict);
  EXPECT_EQ(to_sats(lies_verdict.at("fees").at("base")), COIN);

  // With the previous transactions: signed, and the fee shown is the fee paid.
  PartialTransaction honest = make({std::nullopt, std::nullopt});
  honest.sign(keys);
  ASSERT_TRUE(honest.is_complete());
  honest.finalize_psbt();
  const json verdict = mempool_verdict(*node_, honest.serialize(), /*any_fee=*/true);
  ASSERT_EQ(verdict.at("allowed"), true) << json_dumps(verdict);
  EXPECT_EQ(to_sats(verdict.at("fees").at("base")), *honest.get_fee());

  // A spent output that contradicts the previous transaction beside it is
  // refused when read.
  const std::string with_prev = bh2u(honest_unsigned.serialize_psbt());
  const std::string prev_entry = "0100" + var_int(prev_tx->serialize().size() / 2) + prev_tx->serialize();
  const std::size_t at = with_prev.find(prev_entry);
  ASSERT_NE(at, std::string::npos);
  const Bytes lie = TxOutput(address_to_script_bytes(spent[0].address), spent[0].value - kUnderstated).serialize_to_network();
  const std::string lying = with_prev.substr(0, at + prev_entry.size()) + "0101" + var_int(lie.size()) + bh2u(lie) +
                            with_prev.substr(at + prev_entry.size());
  EXPECT_EQ(error_text<PSBTInputConsistencyFailure>([&] { PartialTransaction::from_raw_psbt(ByteSpan(bfh(lying))); }),
            "PSBT input validation: If both non-witness UTXO and witness UTXO are provided, they must be consistent");
}

// Partial signatures that no node takes (another sighash type than the
// input asks for, a high s, garbage, another transaction's signature): a
// finaliser that trusted them would make a transaction the node refuses.
// Read from a PSBT they are dropped, the PSBT stays incomplete, and our own
// signing then completes it into a transaction the node accepts.
TEST_F(TxNodeInterop, PartialSignaturesTheNodeRefusesNeverCompleteAPsbt) {
  const ECPrivkey key = ECPrivkey::generate_random_key();
  const std::string pubkey = key.get_public_key_hex(true);
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"p2pkh", pubkey_to_address("p2pkh", pubkey)}, {"p2wpkh", pubkey_to_address("p2wpkh", pubkey)}};
  const std::string funding_txid = fund({{kinds[0].second, 30'000'000}, {kinds[1].second, 40'000'000}});
  const auto prev_tx = std::make_shared<const Transaction>(
      node_->rpc("getrawtransaction", json::array({funding_txid, false})).get<std::string>());
  const std::string destination = new_address("bech32");
  const KeyPairs keys = {{pubkey, {key.get_secret_bytes(), true}}};
  auto add_hints = [&](PartialTransaction& tx) {
    for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
      const auto address = tx.inputs()[i].address();
      ASSERT_TRUE(address.has_value());
      hint_single_key(tx.inputs()[i], *address == kinds[0].second ? "p2pkh" : "p2wpkh", pubkey);
    }
  };
  std::vector<std::shared_ptr<PartialTxInput>> inputs;
  for (const auto& [type, address] : kinds) {
    auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(funding_txid), vout_paying(funding_txid, address)));
    txin->set_utxo(prev_tx);
    inputs.push_back(txin);
  }
  PartialTransaction signed_tx =
      PartialTransaction::from_io(inputs, {PartialTxOutput::from_address_and_value(destination, 69'950'000)});
  add_hints(signed_tx);
  signed_tx.sign(keys);
  ASSERT_TRUE(signed_tx.is_complete());

  for (std::size_t i = 0; i < signed_tx.inputs().size(); ++i) {
    const std::string good = bh2u(signed_tx.inputs()[i].part_sigs.at(bfh(pubkey)));
    const std::string der = good.substr(0, good.size() - 2);
    const Bytes other_digest = sha256d("another transaction");
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"SIGHASH_NONE", der + "02"},
        {"SIGHASH_ALL|ANYONECANPAY", der + "81"},
        {"high s", high_s_twin(good)},
        {"zeroed DER", std::string(der.size(), '0') + "01"},
        {"another transaction's signature", bh2u(key.sign_transaction(other_digest)) + "01"},
    };
    for (const auto& [name, sig] : bad) {
      SCOPED_TRACE("input " + std::to_string(i) + ", " + name);
      PartialTransaction carrier = signed_tx;
      carrier.inputs()[i].part_sigs[bfh(pubkey)] = bfh(sig);
      EXPECT_FALSE(carrier.is_complete());
      // Finalised as it stands, the node refuses it.
      PartialTransaction forced = carrier;
      for (auto& txin : forced.inputs()) txin.finalize();
      const json refused = mempool_verdict(*node_, forced.serialize());
      EXPECT_EQ(refused.at("allowed"), false) << json_dumps(refused);

      PartialTransaction read = PartialTransaction::from_raw_psbt(ByteSpan(carrier.serialize_psbt()));
      EXPECT_EQ(read.inputs()[i].part_sigs.count(bfh(pubkey)), 0u);
      EXPECT_TRUE(read.is_input_complete(1 - i));  // written finalised
      add_hints(read);
      EXPECT_FALSE(read.is_complete());
      EXPECT_EQ(read.serialize().rfind("cHNidP", 0), 0u);
      read.sign(keys);
      ASSERT_TRUE(read.is_complete());
      read.finalize_psbt();
      const json verdict = mempool_verdict(*node_, read.serialize());
      EXPECT_EQ(verdict.at("allowed"), true) << json_dumps(verdict);
    }
  }
}
