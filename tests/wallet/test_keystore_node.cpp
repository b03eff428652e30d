// Three cosigners of a 2-of-3 p2wsh multisig: a software keystore with a
// password, the simulated device and a watch-only xpub.  Coins sent to the
// multisig by a real litecoind -regtest are spent with the signatures of
// the first two, and the node accepts the spend.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/tx_sign.h"
#include "core/util.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_util.h"
#include "wallet/keystore.h"

using namespace vantorel;
using vantorel::test::LitecoindNode;

namespace {

constexpr const char* kWallet = "keystore_cosign";
constexpr const char* kSoftPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

json coins(std::int64_t sats) { return json(Decimal(sats).scaleb(-8)); }

}  // namespace

TEST(KeystoreCosigning, TwoOfThreeWithSoftwareDeviceAndWatchOnly) {
  if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
  test_support::NetScope regtest(set_regtest);
  LitecoindNode& node = LitecoindNode::shared();
  node.create_wallet(kWallet);
  auto rpc = [&](const std::string& method, const json& params = json::array()) {
    return node.rpc(method, params, kWallet);
  };

  // The three cosigners, all at the BIP48 p2wsh account path.
  const std::string derivation = purpose48_derivation(0, "p2wsh");
  ASSERT_EQ(derivation, "m/48'/1'/0'/2'");
  auto soft = from_bip39_seed(kSoftPhrase, "", derivation);
  soft->update_password(std::nullopt, "cosigner secret");
  register_sim_device_keystore();
  const SimDevice& device = add_sim_device(Bytes(32, 0x5d), "cosigner device", "sim-1");
  auto hw = make_hardware_keystore<SimDevice_KeyStore>(sim_device_keystore_map(device, derivation, "p2wsh"));
  const BIP32Node third_root = BIP32Node::from_rootseed(Bytes(32, 0x3c), "p2wsh");
  auto watch = from_xpub(third_root.subkey_at_private_derivation(derivation).to_xpub());
  ASSERT_TRUE(watch->is_watching_only());
  const std::vector<std::shared_ptr<MasterPublicKeyMixin>> cosigners = {soft, hw, watch};

  // Two multisig addresses: receiving 0/0 and change 1/3.
  struct Coin {
    std::vector<std::uint32_t> suffix;
    std::vector<Bytes> pubkeys;  // sorted
    std::string script;
    std::string address;
  };
  std::vector<Coin> multisig;
  for (const auto& suffix : {std::vector<std::uint32_t>{0, 0}, std::vector<std::uint32_t>{1, 3}}) {
    Coin c{suffix, {}, "", ""};
    for (const auto& ks : cosigners) c.pubkeys.push_back(ks->derive_pubkey(suffix[0], suffix[1]));
    std::sort(c.pubkeys.begin(), c.pubkeys.end());
    std::vector<std::string> hex;
    for (const auto& pk : c.pubkeys) hex.push_back(bh2u(pk));
    c.script = multisig_script(hex, 2);
    c.address = redeem_script_to_address("p2wsh", c.script);
    // The node builds the same address from the same keys.
    const json made = node.rpc("createmultisig", json::array({2, hex, "bech32"}));
    EXPECT_EQ(made.at("address").get<std::string>(), c.address);
    multisig.push_back(std::move(c));
  }

  // The node funds both addresses.
  // Matured coinbase coins for the funding (the regtest subsidy halves
  // every 150 blocks, so late in a long test program it takes a few more).
  auto balance_sats = [&] { return json_to_decimal(rpc("getbalance")).scaleb(8).to_int64(); };
  for (int round = 0; round < 10 && balance_sats() < COIN; ++round)
    node.generate_to_address(round == 0 ? 101 : 20, node.get_new_address("bech32", kWallet));
  ASSERT_GE(balance_sats(), COIN);
  json amounts = json::object();
  for (const auto& c : multisig) amounts[c.address] = coins(30'000'000);
  const std::string funding_txid = rpc("sendmany", json::array({"", amounts})).get<std::string>();
  node.generate_to_address(1, node.get_new_address("bech32", kWallet));
  const auto prev_tx = std::make_shared<const Transaction>(
      node.rpc("getrawtransaction", json::array({funding_txid, false})).get<std::string>());

  // The spend, with the key origins each cosigner offers.
  std::vector<std::shared_ptr<PartialTxInput>> inputs;
  for (const auto& c : multisig) {
    std::optional<std::uint32_t> vout;
    for (std::uint32_t i = 0; i < prev_tx->outputs().size(); ++i)
      if (prev_tx->outputs()[i].address() == c.address) vout = i;
    ASSERT_TRUE(vout.has_value());
    auto txin = std::make_shared<PartialTxInput>(TxOutpoint(bfh(funding_txid), *vout));
    txin->set_utxo(prev_tx);
    txin->script_type = "p2wsh";
    txin->pubkeys = c.pubkeys;
    txin->num_sig = 2;
    txin->witness_script = bfh(c.script);
    for (const auto& ks : cosigners)
      txin->bip32_paths[ks->derive_pubkey(c.suffix[0], c.suffix[1])] =
          ks->get_fp_and_derivation_to_be_used_in_partial_tx(c.suffix, /*only_der_suffix=*/false);
    inputs.push_back(txin);
  }
  const std::string destination = node.get_new_address("bech32", kWallet);
  auto out = PartialTxOutput::from_address_and_value(destination, 60'000'000 - 20'000);
  PartialTransaction tx = PartialTransaction::from_io(inputs, {out});

  // The node reads the full key origins of the two cosigners that know
  // theirs.
  const json decoded = node.rpc("decodepsbt", json::array({base64_encode(tx.serialize_psbt())}));
  for (const json& in : decoded.at("inputs")) {
    std::vector<std::string> paths;
    for (const json& d : in.at("bip32_derivs")) paths.push_back(d.at("path").get<std::string>());
    std::sort(paths.begin(), paths.end());
    EXPECT_TRUE(paths[0] == "m/0/0" || paths[0] == "m/1/3") << paths[0];  // the watch-only xpub's own
    EXPECT_TRUE(paths[1].rfind(derivation + "/", 0) == 0) << paths[1];
    EXPECT_TRUE(paths[2].rfind(derivation + "/", 0) == 0) << paths[2];
  }

  EXPECT_TRUE(soft->can_sign(tx));
  EXPECT_TRUE(hw->can_sign(tx));
  EXPECT_FALSE(watch->can_sign(tx));

  // The software cosigner: a wrong password signs nothing.
  EXPECT_THROW(soft->sign_transaction(tx, "wrong"), InvalidPassword);
  for (const auto& txin : tx.inputs()) EXPECT_TRUE(txin.part_sigs.empty());
  soft->sign_transaction(tx, "cosigner secret");
  EXPECT_FALSE(soft->can_sign(tx));
  EXPECT_TRUE(hw->can_sign(tx));
  for (const auto& txin : tx.inputs()) EXPECT_EQ(txin.part_sigs.size(), 1u);
  EXPECT_FALSE(tx.is_complete());

  // The device cosigner completes it.
  hw->sign_transaction(tx, std::nullopt);
  EXPECT_TRUE(tx.is_complete());
  EXPECT_FALSE(hw->can_sign(tx));
  tx.finalize_psbt();
  const std::string raw = tx.serialize();
  const json verdict = node.rpc("testmempoolaccept", json::array({json::array({raw})})).at(0);
  EXPECT_EQ(verdict.at("allowed"), true) << json_dumps(verdict);
  EXPECT_EQ(verdict.at("txid").get<std::string>(), tx.txid().value_or(""));
  clear_sim_devices();
}
