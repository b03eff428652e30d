// Wallet kinds: derivation against the published BIP44/49/84 vectors, the
// gap limit, multisig scripts, imports and deletions, key export, the two
// password layers and the factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/tx_sign.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_util.h"
#include "wallet/keystore.h"
#include "wallet/plugin_hooks.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

using namespace vantorel;
using vantorel::test_support::error_text;
using vantorel::test_support::NetScope;
using vantorel::test_support::TempDir;

namespace {

// The public BIP39 test phrase. Nearly every keystore here is derived from it with an empty
// passphrase, so a key depends only on the derivation path and the script type, and expected
// addresses can be written out as constants.
constexpr const char* kAbandonAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// A configuration in a directory of its own.
struct TestEnv {
  // Must stay declared before config. Members are initialised in declaration order and config
  // takes its path from dir; they are destroyed in reverse, so the configuration goes before its
  // directory does.
  TempDir dir;
  SimpleConfig config{json{{"vantorel_path", dir.path().string()}}};
};

// Starts a database with no file behind it. The tests put in the entries a wallet is loaded from
// before they hand it to Wallet().
std::shared_ptr<WalletDB> new_db() { return std::make_shared<WalletDB>("", /*manual_upgrades=*/false); }

// Both entries have to be there before the wallet is opened: the factory chooses the class from
// "wallet_type", and the wallet loads its keys from "keystore". Tests pass "xpub" or "old" to
// reach the other stored names of a single-keystore wallet.
std::shared_ptr<WalletDB> standard_db(const KeyStore& keystore, const std::string& wallet_type = "standard") {
  auto db = new_db();
  db->put("keystore", keystore.dump());
  db->put("wallet_type", wallet_type);
  return db;
}

// Without a storage the wallet lives in memory, which is enough for everything but the file
// encryption and reopening tests. The wallet keeps using the caller's config, so a later set_key()
// changes its answers and the TestEnv has to outlive it.
std::shared_ptr<Abstract_Wallet> open_wallet(std::shared_ptr<WalletDB> db, SimpleConfig& config,
                                             std::shared_ptr<WalletStorage> storage = nullptr) {
  return Wallet(std::move(db), std::move(storage), config);
}

// Runs the normal opening path, factory included, and casts the result down because calls such as
// derive_pubkeys() and gap_limit() are made on Deterministic_Wallet.
std::shared_ptr<Deterministic_Wallet> bip39_wallet(SimpleConfig& config, const std::string& derivation,
                                                   const std::string& xtype) {
  auto keystore = from_bip39_seed(kAbandonAbout, "", derivation, xtype);
  auto wallet = std::dynamic_pointer_cast<Deterministic_Wallet>(open_wallet(standard_db(*keystore), config));
  // Throws because the ASSERT_ macros of GoogleTest work only in functions that return void. The
  // exception still fails the calling test, before a null pointer can be used.
  if (!wallet) throw std::runtime_error("not a deterministic wallet");
  return wallet;
}

// A confirmed transaction of `confirmations` at the stored height 100 in
// the server history of an address.
void confirm_on(Abstract_Wallet& wallet, const std::string& address, const std::string& txid, int confirmations) {
  wallet.db()->put("stored_height", 100);
  // The block that holds the transaction counts as its first confirmation, hence the + 1. With the
  // tip at 100, three confirmations give height 98 (blocks 98, 99 and 100) and two give 99.
  const int height = 100 - confirmations + 1;
  wallet.db()->set_addr_history(address, {{txid, height}});
  TxMinedInfo info;
  info.height = height;
  info.timestamp = 1600000000;
  info.txpos = 1;
  info.header_hash = std::string(64, '0');
  // The history entry alone does not make the transaction count as confirmed. Unless
  // "skipmerklecheck" is set, address_is_old() needs this verified record too, and its height has
  // to match the one in the history.
  wallet.add_verified_tx(txid, info);
}

// Pads the decimal number with zeros on the left to the 64 characters of a transaction id: 15
// becomes 62 zeros followed by "15". Different non-negative numbers give different ids, and the
// same number gives the same transaction again.
std::string fake_txid(int n) {
  std::string t(64, '0');
  const std::string s = std::to_string(n);
  return t.substr(s.size()) + s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Derivation against public vectors.
//
// The keys are those of BIP84 (m/84'/0'/0') and BIP49 (m/49'/1'/0',
// testnet) for the phrase "abandon ... about"; the Litecoin texts were
// computed independently from the published hashes (python3 hashlib with a
// separate bech32 and base58check encoder):
//   BIP84 0/0 hash160 -> ltc1qcr8te4kr609gcawutmrza0j4xv80jy8z4nqduv,
//   p2pkh (0x30) LcoRfRoCWHwidgBwnQjpvee9eZSYkqKJ7c, p2sh-p2wpkh (0x32)
//   MP6dsSQqGMwgTE2XqW3w3ce2VRa6J27zqw; BIP49 addressBytes with the
//   testnet p2sh byte 58 -> QRHtkDQdVvNNwrVjEdeCGviCw7Ny3SNNiA.

struct DerivationCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within the suite.
  const char* name;
  bool testnet;
  const char* derivation;
  // The script type as the keystore names it. "standard" means p2pkh here; the other values used
  // are also the wallet's txin_type, word for word.
  const char* xtype;
  bool for_change;
  // Index within the chain. It has to be below the number of addresses a new wallet holds on that
  // chain, 20 receiving or 10 change, because the test also looks the address up in the stored
  // list.
  int n;
  // The compressed key in hex, 33 bytes. It does not depend on the script type, so several rows
  // share one key and differ only in the address.
  const char* pubkey;
  const char* address;
};

class DerivationVectors : public ::testing::TestWithParam<DerivationCase> {};

// Compares each vector with the wallet in two ways: what it derives from chain and index, and what
// it finds when it starts from the address. The second way depends on the lists filled when the
// wallet was opened.
TEST_P(DerivationVectors, AddressAndKeyOfThePublishedAccount) {
  const DerivationCase& c = GetParam();
  // The network has to be selected before the wallet is opened, since opening already derives and
  // encodes addresses with the prefixes of the current network.
  NetScope net(c.testnet ? set_testnet : set_mainnet);
  TestEnv env;
  auto wallet = bip39_wallet(env.config, c.derivation, c.xtype);
  EXPECT_EQ(wallet->wallet_type(), "standard");
  const std::string txin_type = std::string(c.xtype) == "standard" ? "p2pkh" : c.xtype;
  EXPECT_EQ(wallet->txin_type(), txin_type);
  // The result is a list because a multisig wallet has one key per cosigner at each index. A
  // single-keystore wallet gives exactly one.
  EXPECT_EQ(wallet->derive_pubkeys(c.for_change ? 1 : 0, c.n), std::vector<std::string>{c.pubkey});
  EXPECT_EQ(wallet->derive_address(c.for_change, c.n), std::optional<std::string>(c.address));
  // The stored address lists agree with derivation.
  const auto chain = c.for_change ? wallet->get_change_addresses() : wallet->get_receiving_addresses();
  // Stops the test here if the list is too short, because chain[c.n] below does no bounds check.
  ASSERT_GT(chain.size(), static_cast<std::size_t>(c.n));
  EXPECT_EQ(chain[c.n], c.address);
  EXPECT_EQ(wallet->get_public_keys(c.address), std::vector<std::string>{c.pubkey});
  EXPECT_EQ(wallet->get_address_index(c.address), (std::pair<int, int>{c.for_change ? 1 : 0, c.n}));
  EXPECT_EQ(wallet->is_change(c.address), c.for_change);
  EXPECT_TRUE(wallet->is_mine(c.address));
}

// The bip84_receive0, p2pkh and p2sh-p2wpkh rows use the same path and the same key, so a failure
// in just one of them points at the script or address encoding and not at key derivation. The
// testnet row has its own path and also covers the other set of prefixes.
INSTANTIATE_TEST_SUITE_P(
    Published, DerivationVectors,
    ::testing::Values(
        DerivationCase{"bip84_receive0", false, "m/84'/0'/0'", "p2wpkh", false, 0,
                       "0330d54fd0dd420a6e5f8d3624f5f3482cae350f79d5f0753bf5beef9c2d91af3c",
                       "ltk9fsk8lk8fl369kjemmcmcxb9x7yw33ob2b2deaxi"},
        DerivationCase{"bip84_receive1", false, "m/84'/0'/0'", "p2wpkh", false, 1,
                       "03e775fd51f0dfb8cd865d9ff1cca2a158cf651fe997fdc9fee9c1d3b5e995ea77",
                       "ltc1qnjg0jd8228aq7egyzacy8cys3knf9xvralvdac"},
        DerivationCase{"bip84_change0", false, "m/84'/0'/0'", "p2wpkh", true, 0,
                       "03025324888e429ab8e3dbaf1f7802648b9cd01e9b418485c5fa4c1b9b5700e1a6",
                       "ltc1q8c6fshw2dlwun7ekn9qwf37cu2rn755u9ym7p0"},
        DerivationCase{"p2pkh_of_bip84_key", false, "m/84'/0'/0'", "standard", false, 0,
                       "0330d54fd0dd420a6e5f8d3624f5f3482cae350f79d5f0753bf5beef9c2d91af3c",
                       "LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h"},
        DerivationCase{"p2sh_p2wpkh_of_bip84_key", false, "m/84'/0'/0'", "p2wpkh-p2sh", false, 0,
                       "0330d54fd0dd420a6e5f8d3624f5f3482cae350f79d5f0753bf5beef9c2d91af3c",
                       "MP5xwHZsTGmjZC8FaE4a4vn7LBa5I60mtr"},
        DerivationCase{"bip49_testnet_receive0", true, "m/49'/1'/0'", "p2wpkh-p2sh", false, 0,
                       "03a1af804ac108a8a51782198c2d034b28bf90c8803f5a53f76276fa69a4eae77f",
                       "QRHtkDQdVvNNwrVjEdeCGviCw7Ny3SNNiA"}),
    [](const ::testing::TestParamInfo<DerivationCase>& info) { return std::string(info.param.name); });

TEST(WalletScripts, RedeemAndWitnessScriptsOfSingleKeyTypes) {
  TestEnv env;
  struct Row {
    const char* xtype;
    bool has_redeem;
  };
  // The derivation path stays the same for all rows, so the script type alone decides whether
  // there is a redeem script.
  for (const Row& row : {Row{"standard", false}, Row{"p2wpkh", false}, Row{"p2wpkh-p2sh", true}}) {
    SCOPED_TRACE(row.xtype);
    auto wallet = bip39_wallet(env.config, "m/84'/0'/0'", row.xtype);
    // The two arguments are the start and end of a slice, so (0, 1) asks for the first address
    // alone. A negative start counts from the end, as the imported wallet test shows with -1.
    const std::string address = wallet->get_receiving_addresses(0, 1).front();
    const std::string pubkey = wallet->get_public_keys(address).front();
    // A single-key segwit output commits to a key hash and not to a script, so there is no witness
    // script for any of the three types, the wrapped one included.
    EXPECT_EQ(wallet->get_witness_script(address), std::nullopt);
    if (row.has_redeem) {
      // OP_0 push(hash160(pubkey)).
      EXPECT_EQ(wallet->get_redeem_script(address), "0014" + bh2u(hash_160(bfh(pubkey))));
    } else {
      EXPECT_EQ(wallet->get_redeem_script(address), std::nullopt);
    }
  }
}

// ---------------------------------------------------------------------------
// A new segwit wallet, the gap limit and the derived address checks

TEST(DeterministicWallet, NewP2wpkhWalletHasGapAddressesAndALightningKey) {
  TestEnv env;
  auto wallet = bip39_wallet(env.config, "m/84'/0'/0'", "p2wpkh");
  // No synchronize() call is needed in the test: opening the wallet has already filled both
  // chains, 20 receiving and 10 change addresses, which makes the 30 below.
  EXPECT_EQ(wallet->get_receiving_addresses().size(), 20u);
  EXPECT_EQ(wallet->get_change_addresses().size(), 10u);
  EXPECT_EQ(wallet->get_addresses().size(), 30u);
  EXPECT_EQ(wallet->gap_limit(), 20);
  const StoredValue key = wallet->db()->get("lightning_privkey2");
  // The type is checked first, and with ASSERT, because the next line reads the value as a JSON
  // string.
  ASSERT_TRUE(key.is_json() && key.as_json().is_string());
  EXPECT_TRUE(is_xprv(key.as_json().get<std::string>()));
  EXPECT_TRUE(wallet->can_have_lightning());

  const std::string sixth = wallet->get_receiving_addresses()[5];
  // The path is relative to the account key: chain 0 for receiving or 1 for change, then the index
  // counted from zero. The sixth receiving address is therefore m/0/5.
  EXPECT_EQ(wallet->get_address_path_str(sixth), "m/0/5");
  EXPECT_EQ(wallet->get_address_path_str(wallet->get_change_addresses()[2]), "m/1/2");
  // An address the wallet does not know gives an empty result and no exception, so callers must
  // check before they use the path.
  EXPECT_EQ(wallet->get_address_path_str("ltc1qnotmine"), std::nullopt);
  EXPECT_FALSE(wallet->is_mine(std::nullopt));
  // This is the p2pkh address of the wallet's own key at m/0/0. Ownership goes by address and not
  // by key, so another encoding of an own key is still foreign.
  EXPECT_FALSE(wallet->is_mine("LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h"));
  EXPECT_TRUE(wallet->is_deterministic());
  EXPECT_FALSE(wallet->has_seed());  // a BIP39 account keeps no seed
  EXPECT_FALSE(wallet->is_watching_only());
  EXPECT_EQ(wallet->get_fingerprint(), wallet->get_master_public_key().value());
  EXPECT_EQ(wallet->get_master_public_keys(), std::vector<std::string>{*wallet->get_master_public_key()});
}

// A wallet whose script type is not segwit cannot have Lightning. No key is created for it on
// opening either, so the database entry stays null and not merely unused.
TEST(DeterministicWallet, P2pkhWalletGetsNoLightningKey) {
  TestEnv env;
  auto wallet = bip39_wallet(env.config, "m/44'/2'/0'", "standard");
  EXPECT_FALSE(wallet->can_have_lightning());
  EXPECT_TRUE(wallet->db()->get("lightning_privkey2").is_null());
}

// The receiving chain must end in 20 addresses that are not old. This test shows when an address
// becomes old, that synchronize() then extends its chain, and how confirmations are counted in the
// edge cases.
TEST(DeterministicWallet, ConfirmationOnTheFifteenthAddressExtendsTheChain) {
  TestEnv env;
  auto wallet = bip39_wallet(env.config, "m/84'/0'/0'", "p2wpkh");
  const std::string fifteenth = wallet->get_receiving_addresses()[14];

  // Two confirmations: not old yet.
  confirm_on(*wallet, fifteenth, fake_txid(1), 2);
  EXPECT_FALSE(wallet->address_is_old(fifteenth));
  // The second argument is the number of confirmations required. The default is 3, so the same
  // transaction with two confirmations fails the call above and passes this one.
  EXPECT_TRUE(wallet->address_is_old(fifteenth, 2));
  wallet->synchronize();
  // With nothing old on the chain, the 20 addresses already satisfy the gap limit and
  // synchronize() adds none.
  EXPECT_EQ(wallet->get_receiving_addresses().size(), 20u);

  confirm_on(*wallet, fifteenth, fake_txid(1), 3);
  EXPECT_TRUE(wallet->address_is_old(fifteenth));
  wallet->synchronize();
  // Index 14 is now old and only the 5 addresses after it count towards the gap. Synchronizing
  // derives 15 more: 15 up to and including the old one plus 20 after it makes 35.
  EXPECT_EQ(wallet->get_receiving_addresses().size(), 35u);
  // The chains are extended independently, so use on the receiving side leaves the change list at
  // 10.
  EXPECT_EQ(wallet->get_change_addresses().size(), 10u);
  // Each new address is derived where it belongs.
  EXPECT_EQ(wallet->get_receiving_addresses()[34], wallet->derive_address(false, 34));

  // An address without history is never old; with "skipmerklecheck" the
  // height alone counts.
  EXPECT_TRUE(wallet->address_is_old(wallet->get_receiving_addresses()[0], -1));
  // An address without history compares as if it had -1 confirmations: a requirement of -1 is met,
  // as in the line above, while 0 is already too much.
  EXPECT_FALSE(wallet->address_is_old(wallet->get_receiving_addresses()[0], 0));
  env.config.set_key("skipmerklecheck", true);
  // There is no verified record for this transaction, only a height. The stored height is still
  // 100, so height 99 counts as 100 - 99 + 1 = 2 confirmations, which meets a requirement of 2 but
  // not of 3.
  wallet->db()->set_addr_history(wallet->get_receiving_addresses()[1], {{fake_txid(2), 99}});
  EXPECT_TRUE(wallet->address_is_old(wallet->get_receiving_addresses()[1], 2));
  EXPECT_FALSE(wallet->address_is_old(wallet->get_receiving_addresses()[1], 3));
  // Height 0 marks an unconfirmed transaction. It counts as zero confirmations, one step above
  // having no history, so it meets a requirement of 0 but not of 1.
  wallet->db()->set_addr_history(wallet->get_receiving_addresses()[2], {{fake_txid(3), 0}});
  EXPECT_TRUE(wallet->address_is_old(wallet->get_receiving_addresses()[2], 0));
  EXPECT_FALSE(wallet->address_is_old(wallet->get_receiving_addresses()[2], 1));
}

// The minimum gap is the longest run of receiving addresses that are not old, leaving out the
// unused ones at the end of the list, plus one. A smaller limit could stop a wallet restored from
// its keys before it reaches a used address, so change_gap_limit() refuses it.
TEST(DeterministicWallet, MinimumGapAndChangingTheGapLimit) {
  TestEnv env;
  auto wallet = bip39_wallet(env.config, "m/84'/0'/0'", "p2wpkh");
  const auto receiving = wallet->get_receiving_addresses();
  EXPECT_EQ(wallet->num_unused_trailing_addresses(receiving), 20);
  // Nothing used: the whole list is the trailing run, which does not count.
  EXPECT_EQ(wallet->min_acceptable_gap(), 1);

  confirm_on(*wallet, receiving[14], fake_txid(1), 3);
  wallet->synchronize();
  const auto extended = wallet->get_receiving_addresses();
  ASSERT_EQ(extended.size(), 35u);
  // 35 addresses less the 15 up to and including the old one leave 20 at the end.
  EXPECT_EQ(wallet->num_unused_trailing_addresses(extended), 20);
  // 14 unused addresses before the old one.
  EXPECT_EQ(wallet->min_acceptable_gap(), 15);

  // 14 is below the minimum of 15. A refused change must leave no trace: the limit in use stays 20
  // and nothing is written, so the entry checked below is still null and the default keeps
  // applying.
  EXPECT_FALSE(wallet->change_gap_limit(14));
  EXPECT_EQ(wallet->gap_limit(), 20);
  EXPECT_TRUE(wallet->db()->get("gap_limit").is_null());
  EXPECT_TRUE(wallet->change_gap_limit(15));
  EXPECT_EQ(wallet->gap_limit(), 15);
  // An accepted limit is also written to the database, from which the next opening reads it.
  EXPECT_EQ(wallet->db()->get("gap_limit").as_json(), 15);

  // The last receiving address used (unconfirmed, so not old): the trailing
  // run is empty and every receiving address counts.
  wallet->db()->set_addr_history(extended.back(), {{fake_txid(2), 0}});
  // The run at the end stops at the first address with any history, so an unconfirmed transaction
  // on the last address is enough to make it zero.
  EXPECT_EQ(wallet->num_unused_trailing_addresses(extended), 0);
  // "Used" and "old" differ here. The last address has history and so ends the trailing run, but
  // it is not old and still counts as part of a gap. Indexes 15 to 34 are 20 addresses that are
  // not old, and one more makes 21.
  EXPECT_EQ(wallet->min_acceptable_gap(), 21);
  EXPECT_FALSE(wallet->change_gap_limit(20));
  EXPECT_TRUE(wallet->change_gap_limit(21));
}

// The stored "gap_limit" has to be in the database before opening, because the chains are filled
// at that point. It applies to the receiving chain; the change chain keeps its own length of 10.
TEST(DeterministicWallet, GapLimitIsReadFromTheFile) {
  TestEnv env;
  auto keystore = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'", "p2wpkh");
  auto db = standard_db(*keystore);
  db->put("gap_limit", 5);
  auto wallet = std::dynamic_pointer_cast<Deterministic_Wallet>(open_wallet(db, env.config));
  EXPECT_EQ(wallet->gap_limit(), 5);
  EXPECT_EQ(wallet->get_receiving_addresses().size(), 5u);
  EXPECT_EQ(wallet->get_change_addresses().size(), 10u);
}

// create_new_address() takes the next index of the chain without asking about the gap limit. The
// new addresses are therefore index 20 on the receiving chain and index 10 on the change chain,
// each one past what a scan with the limit would reach.
TEST(DeterministicWallet, AddressesBeyondTheGapLimit) {
  TestEnv env;
  auto wallet = bip39_wallet(env.config, "m/84'/0'/0'", "p2wpkh");
  EXPECT_TRUE(wallet->get_all_known_addresses_beyond_gap_limit().empty());
  const std::string extra = wallet->create_new_address(false);
  const std::string extra_change = wallet->create_new_address(true);
  EXPECT_EQ(wallet->get_address_index(extra), (std::pair<int, int>{0, 20}));
  EXPECT_EQ(wallet->get_address_index(extra_change), (std::pair<int, int>{1, 10}));
  // Receiving addresses are listed before change addresses, and the comparison depends on that
  // order.
  EXPECT_EQ(wallet->get_all_known_addresses_beyond_gap_limit(), (std::vector<std::string>{extra, extra_change}));
  // History on an earlier address resets the count.
  wallet->db()->set_addr_history(wallet->get_receiving_addresses()[3], {{fake_txid(1), 0}});
  // With index 3 used, the count starts again at index 4 and index 20 is the 17th unused address
  // in a row, within the limit of 20. The change chain has no history, so its extra address is
  // still reported.
  EXPECT_EQ(wallet->get_all_known_addresses_beyond_gap_limit(), std::vector<std::string>{extra_change});
}

// Opening a wallet takes the stored addresses as they are. The comparison with the keys happens
// later, when an address is checked or handed out, and a mismatch must raise before the user can
// receive coins on an address the wallet has no key for.
TEST(DeterministicWallet, StoredAddressThatDoesNotDeriveIsCorruption) {
  TestEnv env;
  auto keystore = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'", "p2wpkh");
  auto db = standard_db(*keystore);
  // A valid address (the p2pkh one of the key), but not the one at m/0/0.
  db->put("addresses", json{{"receiving", {"LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h"}}, {"change", json::array()}});
  auto wallet = open_wallet(db, env.config);
  // The planted address keeps its place at index 0, and opening only derives the ones that follow
  // it. If it were replaced here, the checks below would have nothing to detect.
  ASSERT_EQ(wallet->get_receiving_addresses().front(), "LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h");
  const std::string expected =
      "Wallet file corruption detected. Please restore your wallet from seed, and compare the addresses in both "
      "files";
  EXPECT_EQ(error_text<InternalAddressCorruption>(
                [&] { wallet->check_address_for_corruption("LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h"); }),
            expected);
  // The receiving address is the first unused one, here the planted address, and it is checked
  // before it is returned.
  EXPECT_EQ(error_text<InternalAddressCorruption>([&] { wallet->get_receiving_address(); }), expected);
  EXPECT_EQ(error_text<InternalAddressCorruption>([&] { wallet->try_detecting_internal_addresses_corruption(); }),
            expected);
  // A sound address passes.
  const std::string sound = wallet->get_receiving_addresses()[1];
  // The check concerns the given address alone, so an address that matches its index passes
  // although another entry of the same list does not.
  EXPECT_NO_THROW(wallet->check_address_for_corruption(sound));
}

// A gap limit of 2 keeps the receiving chain short enough to use up completely, which is where
// get_unused_address() and get_receiving_address() begin to differ.
TEST(DeterministicWallet, UnusedAndReceivingAddress) {
  TestEnv env;
  auto keystore = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'", "p2wpkh");
  auto db = standard_db(*keystore);
  db->put("gap_limit", 2);
  auto wallet = open_wallet(db, env.config);
  const auto receiving = wallet->get_receiving_addresses();
  ASSERT_EQ(receiving.size(), 2u);
  EXPECT_NO_THROW(wallet->try_detecting_internal_addresses_corruption());
  EXPECT_EQ(wallet->get_unused_address(), receiving[0]);
  // Height 0 is enough: an address with an unconfirmed transaction is no longer offered as unused.
  wallet->db()->set_addr_history(receiving[0], {{fake_txid(1), 0}});
  EXPECT_EQ(wallet->get_unused_address(), receiving[1]);
  EXPECT_EQ(wallet->get_receiving_address(), receiving[1]);
  wallet->db()->set_addr_history(receiving[1], {{fake_txid(2), 0}});
  // When every receiving address has history the result is empty. No new address is derived to
  // satisfy the call.
  EXPECT_EQ(wallet->get_unused_address(), std::nullopt);
  // With none unused, get_receiving_address() falls back to the first address of the chain, so it
  // still has an answer where get_unused_address() has none.
  EXPECT_EQ(wallet->get_receiving_address(), receiving[0]);
}

// ---------------------------------------------------------------------------
// Key export, messages

TEST(WalletKeys, ExportPrivateKeyTexts) {
  TestEnv env;
  auto wallet = bip39_wallet(env.config, "m/84'/0'/0'", "p2wpkh");
  // BIP84 m/84'/0'/0'/0/0 KyZpNDKn... re-encoded with Litecoin's WIF byte
  // (128 + 48) and the script-type prefix.
  const std::string wif = "p2wpkh:T5Q5oxcy5F7fhSVpEwjWS4eVRxNZA9QQCT3CwRFrA6tqCZaCW4Gp";
  EXPECT_EQ(wallet->export_private_key("ltk9fsk8lk8fl369kjemmcmcxb9x7yw33ob2b2deaxi", std::nullopt), wif);
  // The path is relative to the account, as get_address_path_str() returns it. Chain 0, index 0 is
  // the key of the address exported above, so both calls must give the same text.
  EXPECT_EQ(wallet->export_private_key_for_path("m/0/0", std::nullopt), wif);
  // The address is validated before it is looked up. Text that does not parse gets this message,
  // while a valid address of someone else gets the "not in wallet" one below.
  EXPECT_EQ(error_text([&] { wallet->export_private_key("notanaddress", std::nullopt); }),
            "Invalid Litecoin address: notanaddress");
  EXPECT_EQ(error_text([&] { wallet->export_private_key("LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h", std::nullopt); }),
            "Address not in wallet. LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h");
  // A path must name both chain and index. "m/0" has one element, hence the length of 1 in the
  // message.
  EXPECT_EQ(error_text([&] { wallet->export_private_key_for_path("m/0", std::nullopt); }),
            "unexpected derivation suffix length: 1");
  EXPECT_EQ(error_text([&] { wallet->get_seed(std::nullopt); }), "This wallet has no seed words");
}

// An account public key is enough to derive every address but no private key. The stored type
// "xpub" opens as a Standard_Wallet that reports "standard", so callers must ask
// is_watching_only() and not the type.
TEST(WalletKeys, WatchingOnlyWalletRefusesExport) {
  TestEnv env;
  auto full = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'", "p2wpkh");
  auto watching = from_xpub(full->get_master_public_key());
  auto wallet = open_wallet(standard_db(*watching, "xpub"), env.config);
  EXPECT_NE(std::dynamic_pointer_cast<Standard_Wallet>(wallet), nullptr);
  EXPECT_EQ(wallet->wallet_type(), "standard");
  EXPECT_TRUE(wallet->is_watching_only());
  // There is no secret in the keystore, so there is nothing for a keystore password to protect.
  EXPECT_FALSE(wallet->can_have_keystore_encryption());
  EXPECT_EQ(error_text([&] { wallet->export_private_key(wallet->get_receiving_addresses()[0], std::nullopt); }),
            "This is a watching-only wallet");
  // The same address as in the wallet with private keys: non-hardened children follow from the
  // public key alone.
  EXPECT_EQ(wallet->get_receiving_addresses()[0], "ltk9fsk8lk8fl369kjemmcmcxb9x7yw33ob2b2deaxi");
}

TEST(WalletKeys, SignedMessageVerifiesWithTheAddress) {
  TestEnv env;
  auto wallet = bip39_wallet(env.config, "m/84'/0'/0'", "p2wpkh");
  const std::string address = wallet->get_receiving_addresses()[3];
  const Bytes sig = wallet->sign_message(address, "hello", std::nullopt);
  // A compact recoverable signature: one header byte, then 32 bytes each for r and s. The public
  // key can be recovered from it, which is why verification below needs only the address.
  ASSERT_EQ(sig.size(), 65u);
  EXPECT_TRUE(verify_message_with_address(address, sig, std::string_view("hello")));
  EXPECT_FALSE(verify_message_with_address(address, sig, std::string_view("hellO")));
}

// Encrypting takes a public key alone; decrypting makes the wallet find the private key that
// belongs to it. The two halves cover a derived key, found by its chain and index, and an imported
// key, found by the public key itself.
TEST(WalletKeys, DecryptsMessagesForItsKeys) {
  TestEnv env;
  auto wallet = bip39_wallet(env.config, "m/84'/0'/0'", "p2wpkh");
  // Chain 1, index 3: a key from the change chain shows that the search is not limited to
  // receiving addresses.
  const std::string pubkey = wallet->derive_pubkeys(1, 3).front();
  const std::string text = "for your eyes only";
  const std::string envelope =
      ECPubkey(bfh(pubkey)).encrypt_message(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(wallet->decrypt_message(pubkey, envelope, std::nullopt), text);

  // The wallet is opened with an imported keystore that is still empty. That entry is what lets it
  // accept private keys; without it the wallet could only watch addresses.
  auto imported = std::dynamic_pointer_cast<Imported_Wallet>([&] {
    auto db = new_db();
    db->put("wallet_type", "imported");
    db->put("keystore", json{{"type", "imported"}, {"keypairs", json::object()}});
    return Wallet(db, nullptr, env.config);
  }());
  imported->import_private_key("p2wpkh:T5Q5oxcy5F7fhSVpEwjWS4eVRxNZA9QQCT3CwRFrA6tqCZaCW4Gp", std::nullopt);
  // The public key of the private key imported above. The message has to be encrypted to exactly
  // this key for the wallet to be able to read it.
  const std::string key0 = "0330d54fd0dd420a6e5f8d3624f5f3482cae350f79d5f0753bf5beef9c2d91af3c";
  const std::string envelope0 =
      ECPubkey(bfh(key0)).encrypt_message(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(imported->decrypt_message(key0, envelope0, std::nullopt), text);
}

// ---------------------------------------------------------------------------
// Multisig

namespace {

// All cosigners share one phrase and differ only in the path, which gives distinct, repeatable
// keys without more test data. For p2wsh, cosigner 1 gets m/48'/2'/1'/2'; for "standard" it gets
// m/45'/1.
std::vector<std::shared_ptr<BIP32_KeyStore>> cosigners(int count, const std::string& xtype) {
  std::vector<std::shared_ptr<BIP32_KeyStore>> out;
  // The last element of a BIP48 path tells the script types apart: 1 for p2wsh inside p2sh, 2 for
  // native p2wsh. It is not used for "standard", whose path has no such element.
  const int script_number = xtype == "p2wsh-p2sh" ? 1 : 2;
  for (int i = 0; i < count; ++i) {
    const std::string path =
        xtype == "standard" ? "m/45'/" + std::to_string(i) : "m/48'/2'/" + std::to_string(i) + "'/" + std::to_string(script_number) + "'";
    out.push_back(from_bip39_seed(kAbandonAbout, "", path, xtype));
  }
  return out;
}

std::shared_ptr<Multisig_Wallet> multisig_wallet(SimpleConfig& config, int m,
                                                 const std::vector<std::shared_ptr<BIP32_KeyStore>>& keystores,
                                                 bool watching_only = false) {
  auto db = new_db();
  for (std::size_t i = 0; i < keystores.size(); ++i) {
    json d = keystores[i]->dump();
    // Removing the private key from the dumped keystore leaves one that can only watch. The
    // caller's keystore object is not changed, since d is a separate JSON value.
    if (watching_only) d["xprv"] = nullptr;
    // Keystores are stored under "x1/", "x2/" and so on, counted from one, so keystores[0] is
    // "x1/".
    db->put("x" + std::to_string(i + 1) + "/", d);
  }
  // The type text carries both numbers, for example "2of3". The second must equal the number of
  // keystores stored above, so it is taken from the list itself.
  db->put("wallet_type", std::to_string(m) + "of" + std::to_string(keystores.size()));
  auto wallet = std::dynamic_pointer_cast<Multisig_Wallet>(Wallet(db, nullptr, config));
  if (!wallet) throw std::runtime_error("not a multisig wallet");
  return wallet;
}

}  // namespace

// Follows one address from the cosigners' keys to its script, its address and its PSBT data. The
// point to keep in mind is order: get_public_keys() follows the keystores, while the script and
// the output's key list are sorted.
TEST(MultisigWallet, TwoOfThreeP2wshScriptsAndFingerprint) {
  TestEnv env;
  auto keystores = cosigners(3, "p2wsh");
  auto wallet = multisig_wallet(env.config, 2, keystores);
  EXPECT_EQ(wallet->wallet_type(), "2of3");
  EXPECT_EQ(wallet->m(), 2);
  EXPECT_EQ(wallet->n(), 3);
  EXPECT_EQ(wallet->txin_type(), "p2wsh");
  EXPECT_EQ(wallet->num_sig(), 2);
  EXPECT_TRUE(wallet->is_multisig());
  EXPECT_FALSE(wallet->can_have_lightning());
  EXPECT_TRUE(wallet->db()->get("lightning_privkey2").is_null());
  EXPECT_EQ(wallet->get_receiving_addresses().size(), 20u);

  const std::string address = wallet->get_receiving_addresses()[0];
  std::vector<std::string> pubkeys;
  for (const auto& ks : keystores) pubkeys.push_back(bh2u(ks->derive_pubkey(0, 0)));
  EXPECT_EQ(wallet->get_public_keys(address), pubkeys);  // keystore order
  std::vector<std::string> sorted = pubkeys;
  std::sort(sorted.begin(), sorted.end());
  // If the keys happened to be sorted already, the checks below could not tell keystore order from
  // sorted order, so the test insists that they differ.
  ASSERT_NE(sorted, pubkeys) << "pick keys whose order differs from sorted order";

  // 52 is OP_2, the signatures required; 53 is OP_3, the number of keys; ae is OP_CHECKMULTISIG.
  // Sorting the keys makes every cosigner arrive at the same script, and so the same address, in
  // whatever order they entered the keystores.
  const std::string script = "52" + push_script(sorted[0]) + push_script(sorted[1]) + push_script(sorted[2]) + "53ae";
  EXPECT_EQ(wallet->get_redeem_script(address), std::nullopt);
  EXPECT_EQ(wallet->get_witness_script(address), script);
  // The address of a native p2wsh output encodes the SHA-256 of the witness script as a version 0
  // program, so it confirms the script independently of the wallet's own lookup.
  EXPECT_EQ(address, hash_to_segwit_addr(sha256(bfh(script)), 0));

  std::vector<std::string> mpks;
  for (const auto& ks : keystores) mpks.push_back(ks->get_master_public_key());
  EXPECT_EQ(wallet->get_master_public_keys(), mpks);
  std::sort(mpks.begin(), mpks.end());
  // The fingerprint joins the master public keys in sorted order, so it does not depend on which
  // cosigner was stored first.
  EXPECT_EQ(wallet->get_fingerprint(), mpks[0] + mpks[1] + mpks[2]);

  // Derivation information for a partially signed output.
  auto txout = PartialTxOutput::from_address_and_value(address, 1000);
  wallet->add_output_info(*txout, false);
  std::vector<Bytes> sorted_bytes;
  for (const auto& h : sorted) sorted_bytes.push_back(bfh(h));
  EXPECT_EQ(txout->pubkeys, sorted_bytes);
  // The size is checked before the loop because at() throws for a missing key. Each of the three
  // keys needs its own origin, so that each cosigner's signer can find its key.
  ASSERT_EQ(txout->bip32_paths.size(), 3u);
  for (std::size_t i = 0; i < keystores.size(); ++i) {
    const auto& origin = txout->bip32_paths.at(bfh(pubkeys[i]));
    // The origin for chain 0, index 0 comes from the keystore that owns the key. pubkeys is in
    // keystore order, so the same i selects the key and its keystore; the sorted list must not be
    // used here.
    EXPECT_EQ(origin, keystores[i]->get_fp_and_derivation_to_be_used_in_partial_tx({0, 0}, false));
  }
}

TEST(MultisigWallet, ScriptsOfEachScriptType) {
  TestEnv env;
  struct Row {
    const char* xtype;
    const char* txin_type;
  };
  // Only the name of the first type changes on the way: a multisig wallet with "standard" keys
  // produces p2sh outputs, while the two segwit types keep their names.
  for (const Row& row : {Row{"standard", "p2sh"}, Row{"p2wsh-p2sh", "p2wsh-p2sh"}, Row{"p2wsh", "p2wsh"}}) {
    SCOPED_TRACE(row.xtype);
    auto keystores = cosigners(2, row.xtype);
    auto wallet = multisig_wallet(env.config, 1, keystores);
    EXPECT_EQ(wallet->txin_type(), row.txin_type);
    const std::string address = wallet->get_change_addresses()[1];
    // The inner multisig script is the same kind of script for all three types. What differs is
    // where it appears: as redeem script, as witness script, or as witness script with its hash in
    // the redeem script.
    const std::string script = wallet->multisig_script_for(wallet->get_public_keys(address));
    const std::string txin_type = row.txin_type;
    if (txin_type == "p2sh") {
      EXPECT_EQ(wallet->get_redeem_script(address), script);
      EXPECT_EQ(wallet->get_witness_script(address), std::nullopt);
    } else if (txin_type == "p2wsh-p2sh") {
      // OP_0 followed by a push of 32 bytes (0x20), the SHA-256 of the witness script. The p2sh
      // layer holds this short program and the real script goes into the witness.
      EXPECT_EQ(wallet->get_redeem_script(address), "0020" + bh2u(sha256(bfh(script))));
      EXPECT_EQ(wallet->get_witness_script(address), script);
    } else {
      EXPECT_EQ(wallet->get_redeem_script(address), std::nullopt);
      EXPECT_EQ(wallet->get_witness_script(address), script);
    }
    // The inner script is passed for every type, and the function adds the wrapping that txin_type
    // asks for.
    EXPECT_EQ(address, redeem_script_to_address(txin_type, script));
  }
}

// Ten cosigners are the smallest number for which text order and number order differ.
// Watching-only keystores will do, since only the order of the public keys is compared.
TEST(MultisigWallet, KeystoresOrderedByNameAsText) {
  TestEnv env;
  auto keystores = cosigners(10, "p2wsh");
  auto wallet = multisig_wallet(env.config, 1, keystores, /*watching_only=*/true);
  const auto ordered = wallet->get_keystores();
  ASSERT_EQ(ordered.size(), 10u);
  // "x1/", "x10/", "x2/", ...
  const auto mpk = [](const std::shared_ptr<KeyStore>& ks) {
    // The cast to a reference throws std::bad_cast if a keystore has no master public key, so no
    // null check is needed.
    return dynamic_cast<const MasterPublicKeyMixin&>(*ks).get_master_public_key();
  };
  EXPECT_EQ(mpk(ordered[0]), keystores[0]->get_master_public_key());
  // "x10/" comes second because '/' sorts before '0', which puts "x1/" ahead of it, and '1' sorts
  // before '2'. It was stored from keystores[9]; "x2/", from keystores[1], follows.
  EXPECT_EQ(mpk(ordered[1]), keystores[9]->get_master_public_key());
  EXPECT_EQ(mpk(ordered[2]), keystores[1]->get_master_public_key());
  EXPECT_TRUE(wallet->is_watching_only());
  EXPECT_FALSE(wallet->can_have_keystore_encryption());
}

// ---------------------------------------------------------------------------
// Imported wallets

namespace {

// The "keystore" entry decides what the wallet takes: with it, even if it has no keys yet, private
// keys can be imported; without it the wallet is watching-only and takes addresses. Opening does
// not add the entry, so the choice is made here.
std::shared_ptr<Imported_Wallet> imported_wallet(SimpleConfig& config, bool with_keys,
                                                 const std::vector<std::string>& addresses = {}) {
  auto db = new_db();
  db->put("wallet_type", "imported");
  if (with_keys) db->put("keystore", json{{"type", "imported"}, {"keypairs", json::object()}});
  if (!addresses.empty()) {
    json map = json::object();
    // An empty object means that nothing but the address is known: no script type and no public
    // key.
    for (const auto& a : addresses) map[a] = json::object();
    db->put("addresses", map);
  }
  auto wallet = std::dynamic_pointer_cast<Imported_Wallet>(Wallet(db, nullptr, config));
  if (!wallet) throw std::runtime_error("not an imported wallet");
  return wallet;
}

// The private key of BIP84 m/84'/0'/0'/0/0 (no script-type prefix).
const std::string kWif = "T5Q5oxcy5F7fhSVpEwjWS4eVRxNZA9QQCT3CwRFrA6tqCZaCW4Gp";
// The compressed public key of kWif. Imported keypairs are stored under this text, so tests use it
// to see whether the key is still there.
const std::string kPubkey = "0330d54fd0dd420a6e5f8d3624f5f3482cae350f79d5f0753bf5beef9c2d91af3c";

}  // namespace

TEST(ImportedWallet, ImportingAddresses) {
  TestEnv env;
  auto wallet = imported_wallet(env.config, false, {"LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h"});
  EXPECT_EQ(wallet->wallet_type(), "imported");
  // An address alone does not reveal the script behind it, so the type is just "address", and
  // there is no public key or redeem script to return.
  EXPECT_EQ(wallet->txin_type(), "address");
  EXPECT_TRUE(wallet->is_watching_only());
  EXPECT_TRUE(wallet->can_import_address());
  EXPECT_FALSE(wallet->can_import_privkey());
  EXPECT_TRUE(wallet->can_delete_address());
  EXPECT_FALSE(wallet->is_deterministic());

  const std::string a = "ltk9fsk8lk8fl369kjemmcmcxb9x7yw33ob2b2deaxi";
  // A batch does not stop at a bad entry. The first a is added, the second is refused because the
  // first is already in the wallet, and the third has Bitcoin's prefix and so is not an address of
  // this network.
  auto [good, bad] = wallet->import_addresses({a, a, "bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu"});
  EXPECT_EQ(good, std::vector<std::string>{a});
  EXPECT_EQ(bad, (std::vector<std::pair<std::string, std::string>>{
                     {a, "address already in wallet"}, {"bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu", "invalid address"}}));
  EXPECT_TRUE(wallet->is_mine(a));
  EXPECT_FALSE(wallet->is_change(a));
  EXPECT_EQ(wallet->get_txin_type(a), "address");
  EXPECT_EQ(wallet->get_public_key(a), std::nullopt);
  EXPECT_EQ(wallet->get_redeem_script(a), std::nullopt);
  EXPECT_EQ(wallet->get_address_path_str(a), std::nullopt);
  // Sorted as text.
  EXPECT_EQ(wallet->get_receiving_addresses(), (std::vector<std::string>{"LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h", a}));
  EXPECT_EQ(wallet->get_receiving_addresses(-1), std::vector<std::string>{a});
  EXPECT_TRUE(wallet->get_change_addresses().empty());
  EXPECT_EQ(wallet->get_addresses().size(), 2u);
  // The call for a single address throws the reason that the batch call returns in its list.
  EXPECT_EQ(error_text<BitcoinException>([&] { wallet->import_address(a); }), "address already in wallet");
  EXPECT_EQ(wallet->get_fingerprint(), "");
  EXPECT_FALSE(wallet->has_seed());
}

TEST(ImportedWallet, ImportingPrivateKeysAndTheirReasons) {
  TestEnv env;
  auto wallet = imported_wallet(env.config, true);
  EXPECT_TRUE(wallet->can_import_privkey());
  EXPECT_FALSE(wallet->can_import_address());
  EXPECT_FALSE(wallet->is_watching_only());

  // The prefix before the colon chooses the script type, so one key can be offered several times.
  // The first entry succeeds, the second holds a good key with a type imports do not handle, and
  // the third is not a key at all.
  auto [good, bad] = wallet->import_private_keys({"p2wpkh:" + kWif, "p2sh:" + kWif, "garbage"}, std::nullopt);
  EXPECT_EQ(good, std::vector<std::string>{"ltk9fsk8lk8fl369kjemmcmcxb9x7yw33ob2b2deaxi"});
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0], (std::pair<std::string, std::string>{"p2sh:" + kWif, "not implemented type: p2sh"}));
  EXPECT_EQ(bad[1].first, "garbage");
  // rfind() with position 0 tests whether the text starts with the prefix. The rest of the message
  // is the parser's own and is left open.
  EXPECT_EQ(bad[1].second.rfind("invalid private key: ", 0), 0u) << bad[1].second;

  const std::string a = good[0];
  EXPECT_EQ(wallet->get_txin_type(a), "p2wpkh");
  EXPECT_EQ(wallet->get_public_key(a), kPubkey);
  // The wallet goes from the public key back to the address it was imported for.
  EXPECT_EQ(wallet->pubkeys_to_address({kPubkey}), a);
  EXPECT_EQ(wallet->export_private_key(a, std::nullopt), "p2wpkh:" + kWif);
  // The key is stored once although it was also offered as p2sh.
  auto keystore = std::dynamic_pointer_cast<Imported_KeyStore>(wallet->get_keystore());
  ASSERT_NE(keystore, nullptr);
  EXPECT_EQ(keystore->get_public_keys(), std::vector<std::string>{kPubkey});
  // The import also updates the stored copy of the keystore, so the key is in the database without
  // a further call from the test.
  EXPECT_TRUE(wallet->db()->get("keystore").to_json()["keypairs"].contains(kPubkey));

  // The same key under another script type gives a second address next to the first. The keystore
  // still needs just one entry for the pair of them, which matters when addresses are deleted.
  EXPECT_EQ(wallet->import_private_key("p2wpkh-p2sh:" + kWif, std::nullopt), "MP5xwHZsTGmjZC8FaE4a4vn7LBa5I60mtr");
  EXPECT_EQ(wallet->get_redeem_script("MP5xwHZsTGmjZC8FaE4a4vn7LBa5I60mtr"),
            "0014" + bh2u(hash_160(bfh(kPubkey))));
  EXPECT_EQ(error_text<BitcoinException>([&] { wallet->import_private_key("p2sh:" + kWif, std::nullopt); }),
            "not implemented type: p2sh");

  const Bytes sig = wallet->sign_message(a, "msg", std::nullopt);
  EXPECT_TRUE(verify_message_with_address(a, sig, std::string_view("msg")));

  // Signing information of an input.
  PartialTxInput txin(TxOutpoint::from_str(fake_txid(5) + ":0"));
  // A new input knows just the outpoint it spends. The address tells the wallet which of its
  // entries to take the public key from, so it has to be set before add_input_info().
  txin.trusted_address = a;
  wallet->add_input_info(txin, false);
  EXPECT_EQ(txin.pubkeys, std::vector<Bytes>{bfh(kPubkey)});
}

// Three addresses depend on one private key. Deleting an address must keep the key as long as
// another address needs it, and drop it from both the keystore and the database with the last one.
TEST(ImportedWallet, DeletingAddressesThatShareAKey) {
  TestEnv env;
  auto wallet = imported_wallet(env.config, true);
  const std::string segwit = wallet->import_private_key("p2wpkh:" + kWif, std::nullopt);
  const std::string legacy = wallet->import_private_key("p2pkh:" + kWif, std::nullopt);
  const std::string watch = wallet->import_private_key("p2wpkh-p2sh:" + kWif, std::nullopt);
  auto keystore = std::dynamic_pointer_cast<Imported_KeyStore>(wallet->get_keystore());
  wallet->set_label(segwit, "mine");
  wallet->db()->set_addr_history(segwit, {{fake_txid(7), 0}});

  wallet->delete_address("LnotInTheWallet");  // nothing
  wallet->delete_address(segwit);
  EXPECT_FALSE(wallet->is_mine(segwit));
  // The label and the history belong to the address and go with it, while the key stays because
  // two other addresses still use it.
  EXPECT_EQ(wallet->get_label(segwit), "");
  EXPECT_TRUE(wallet->db()->get_addr_history(segwit).empty());
  EXPECT_TRUE(keystore->has_pubkey(kPubkey));
  wallet->delete_address(legacy);
  EXPECT_TRUE(keystore->has_pubkey(kPubkey));
  // The wallet must keep at least one address. The refusal comes before anything is removed, so
  // the address and its key can still be used below.
  EXPECT_EQ(error_text<UserFacingException>([&] { wallet->delete_address(watch); }),
            "cannot delete last remaining address from wallet");

  // With one more address (of another key), the last one that uses the key
  // can go: the key goes with it.
  wallet->import_addresses({"ltc1qnjg0jd8228aq7egyzacy8cys3knf9xvralvdac"});
  // The address just added has no key known to the wallet, but it counts towards the remaining
  // addresses. That lifts the refusal, and since no address uses kPubkey any longer, its key is
  // removed too.
  wallet->delete_address(watch);
  EXPECT_FALSE(keystore->has_pubkey(kPubkey));
  EXPECT_FALSE(wallet->db()->get("keystore").to_json()["keypairs"].contains(kPubkey));
}

// Importing refuses p2sh, so the entry is written into the database by hand. The wallet still
// opens; the type is rejected only when signing data or a redeem script is asked for.
TEST(ImportedWallet, UnexpectedScriptTypeForSigning) {
  TestEnv env;
  auto db = new_db();
  db->put("wallet_type", "imported");
  db->put("keystore", json{{"type", "imported"}, {"keypairs", json::object()}});
  const std::string address = "MP5xwHZsTGmjZC8FaE4a4vn7LBa5I60mtr";
  db->put("addresses", json{{address, {{"type", "p2sh"}, {"pubkey", kPubkey}}}});
  auto wallet = Wallet(db, nullptr, env.config);
  PartialTxInput txin(TxOutpoint::from_str(fake_txid(5) + ":0"));
  txin.trusted_address = address;
  EXPECT_EQ(error_text([&] { wallet->add_input_info(txin, false); }),
            "Unexpected script type: p2sh. Imported wallets are not implemented to handle this.");
  EXPECT_EQ(error_text<UnknownTxinType>([&] { wallet->get_redeem_script(address); }), "unexpected txin_type p2sh");
}

// ---------------------------------------------------------------------------
// Operations a kind does not offer

TEST(WalletKinds, UnsupportedOperationsRaise) {
  TestEnv env;
  auto deterministic = bip39_wallet(env.config, "m/84'/0'/0'", "p2wpkh");
  auto imported = imported_wallet(env.config, false, {"LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h"});
  EXPECT_EQ(error_text([&] { deterministic->import_address("LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h"); }),
            "this wallet cannot import addresses");
  // Even an empty list raises: the refusal depends on the kind of wallet and not on the entries.
  EXPECT_EQ(error_text([&] { deterministic->import_addresses({}); }), "this wallet cannot import addresses");
  EXPECT_EQ(error_text([&] { deterministic->delete_address("x"); }), "this wallet cannot delete addresses");
  EXPECT_EQ(error_text([&] { imported->create_new_address(false); }), "this wallet cannot generate new addresses");
  // An imported wallet has no chains to derive from, so a path means nothing to it even where the
  // text itself is well formed.
  EXPECT_EQ(error_text([&] { imported->export_private_key_for_path("m/0/0", std::nullopt); }),
            "this wallet is not deterministic");
  EXPECT_FALSE(deterministic->can_import_address());
  EXPECT_FALSE(deterministic->can_import_privkey());
  EXPECT_FALSE(deterministic->can_delete_address());
}

// ---------------------------------------------------------------------------
// Passwords

TEST(WalletPasswords, UpdatePasswordSwitchesBothLayers) {
  TestEnv env;
  const std::string path = (env.dir.path() / "wallet_file").string();
  auto keystore = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'", "p2wpkh");
  auto storage = std::make_shared<WalletStorage>(path);
  auto wallet = open_wallet(standard_db(*keystore), env.config, storage);
  EXPECT_FALSE(wallet->has_password());
  EXPECT_TRUE(wallet->can_have_keystore_encryption());
  EXPECT_EQ(wallet->get_available_storage_encryption_version(), StorageEncryptionVersion::USER_PASSWORD);
  // With no password set, checking "no password" succeeds. Callers can therefore run the check
  // without asking first whether the wallet has one.
  EXPECT_NO_THROW(wallet->check_password(std::nullopt));

  // Storage encryption is on by default, so this single call protects both the private keys in the
  // keystore and the whole file.
  wallet->update_password(std::nullopt, "secret");
  EXPECT_TRUE(wallet->has_keystore_encryption());
  EXPECT_TRUE(wallet->has_storage_encryption());
  EXPECT_TRUE(wallet->has_password());
  EXPECT_NO_THROW(wallet->check_password("secret"));
  EXPECT_THROW(wallet->check_password("wrong"), InvalidPassword);
  EXPECT_THROW(wallet->check_password(std::nullopt), InvalidPassword);
  // The file on disk is encrypted; the secrets inside too.
  {
    // A second storage object reads the file from disk, which shows that update_password() has
    // written it and not just changed the state in memory.
    WalletStorage reopened(path);
    EXPECT_TRUE(reopened.is_encrypted_with_user_pw());
  }
  const std::string address = wallet->get_receiving_addresses()[0];
  // The password is needed for every export. Setting it earlier in the same session does not leave
  // the key unlocked.
  EXPECT_THROW(wallet->export_private_key(address, std::nullopt), InvalidPassword);
  EXPECT_EQ(wallet->export_private_key(address, "secret"),
            "p2wpkh:T5Q5oxcy5F7fhSVpEwjWS4eVRxNZA9QQCT3CwRFrA6tqCZaCW4Gp");

  // Without the old password nothing changes.
  EXPECT_THROW(wallet->update_password(std::nullopt, "other"), InvalidPassword);
  // The old password is checked before either layer is changed, so a failed call cannot leave the
  // file and the keystore with different passwords. The check below confirms that "secret" still
  // opens both.
  EXPECT_THROW(wallet->update_password("wrong", "other"), InvalidPassword);
  EXPECT_NO_THROW(wallet->check_password("secret"));

  wallet->update_password("secret", "");
  EXPECT_FALSE(wallet->has_keystore_encryption());
  EXPECT_FALSE(wallet->has_storage_encryption());
  EXPECT_FALSE(wallet->has_password());
  EXPECT_EQ(wallet->export_private_key(address, std::nullopt),
            "p2wpkh:T5Q5oxcy5F7fhSVpEwjWS4eVRxNZA9QQCT3CwRFrA6tqCZaCW4Gp");
  {
    WalletStorage reopened(path);
    EXPECT_FALSE(reopened.is_encrypted());
  }

  // Keystore only: the file stays plaintext.
  wallet->update_password(std::nullopt, "pw2", /*encrypt_storage=*/false);
  // The two layers can be set apart. With the file left in plaintext, check_password() still has
  // the keystore to test against, so a wrong password is refused here as well.
  EXPECT_TRUE(wallet->has_keystore_encryption());
  EXPECT_FALSE(wallet->has_storage_encryption());
  EXPECT_NO_THROW(wallet->check_password("pw2"));
  EXPECT_THROW(wallet->check_password("nope"), InvalidPassword);
}

TEST(WalletPasswords, HardwareWalletEncryptsTheFileWithTheDevicePassword) {
  TestEnv env;
  // The keystore type has to be registered before the wallet is opened, since opening is what
  // turns the stored map into a keystore object.
  register_sim_device_keystore();
  const Bytes seed(32, 0x42);
  // The device is held by the simulator's own list and this is just a reference to it, so it must
  // not be used after clear_sim_devices() at the end.
  SimDevice& device = add_sim_device(seed, "kinds device");
  auto db = new_db();
  db->put("keystore", sim_device_keystore_map(device, "m/84'/2'/0'", "p2wpkh"));
  db->put("wallet_type", "standard");
  const std::string path = (env.dir.path() / "hw_wallet").string();
  auto storage = std::make_shared<WalletStorage>(path);
  auto wallet = open_wallet(db, env.config, storage);
  EXPECT_EQ(wallet->txin_type(), "p2wpkh");
  // The wallet holds no private key, yet it is not watching-only, because the device can sign for
  // it.
  EXPECT_FALSE(wallet->is_watching_only());
  EXPECT_FALSE(wallet->can_have_keystore_encryption());
  EXPECT_EQ(wallet->get_available_storage_encryption_version(), StorageEncryptionVersion::XPUB_PASSWORD);
  // The file password comes from the device; the keystore holds no secret.
  wallet->update_password(std::nullopt, "device-derived-password");
  EXPECT_TRUE(wallet->has_storage_encryption());
  EXPECT_FALSE(wallet->has_keystore_encryption());
  // The file records which kind of password encrypts it. It is marked as unlocked by a hardware
  // device, so that the device is consulted on opening and the user is not asked to type
  // something.
  EXPECT_TRUE(storage->is_encrypted_with_hw_device());
  EXPECT_NO_THROW(wallet->check_password("device-derived-password"));
  EXPECT_THROW(wallet->check_password("other"), InvalidPassword);
  // The simulated devices outlive this test's objects, so they are removed here to keep later
  // tests from finding this one.
  clear_sim_devices();
}

// One password covers all cosigner keystores. Two software keystores leave the wallet with the
// ordinary user password, and with no storage attached only the keystore layer can be encrypted.
TEST(WalletPasswords, MultisigChecksEveryKeystore) {
  TestEnv env;
  auto wallet = multisig_wallet(env.config, 2, cosigners(2, "p2wsh"));
  EXPECT_TRUE(wallet->can_have_keystore_encryption());
  EXPECT_EQ(wallet->get_available_storage_encryption_version(), StorageEncryptionVersion::USER_PASSWORD);
  wallet->update_password(std::nullopt, "pw");
  EXPECT_TRUE(wallet->has_keystore_encryption());
  EXPECT_FALSE(wallet->has_storage_encryption());  // no storage
  for (const std::string name : {"x1/", "x2/"}) {
    const json stored = wallet->db()->get(name).to_json();
    EXPECT_NE(stored["xprv"].get<std::string>().rfind("xprv", 0), 0u) << name << " still plain";
  }
  EXPECT_NO_THROW(wallet->check_password("pw"));
  EXPECT_THROW(wallet->check_password("bad"), InvalidPassword);
  // An empty optional as the new password removes the encryption from both keystores, after which
  // checking without a password succeeds again.
  wallet->update_password("pw", std::nullopt);
  EXPECT_FALSE(wallet->has_keystore_encryption());
  EXPECT_NO_THROW(wallet->check_password(std::nullopt));
}

// ---------------------------------------------------------------------------
// Factory and registry

TEST(WalletFactory, PicksTheKindFromTheStoredType) {
  TestEnv env;
  auto keystore = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'", "p2wpkh");
  // "standard" and "xpub" are two stored names for the same class; old files may carry either.
  for (const std::string type : {"standard", "xpub"}) {
    SCOPED_TRACE(type);
    auto wallet = open_wallet(standard_db(*keystore, type), env.config);
    EXPECT_NE(std::dynamic_pointer_cast<Standard_Wallet>(wallet), nullptr);
  }
  auto db = new_db();
  db->put("wallet_type", "fancy");
  EXPECT_EQ(error_text<WalletFileException>([&] { Wallet(db, nullptr, env.config); }),
            "Unknown wallet type: fancy");

  const auto types = wallet_types();
  ASSERT_GE(types.size(), 3u);
  // Only the first three names are compared. The list belongs to the whole process and other tests
  // and plugins add to its end, so its full length depends on what has run before.
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
            (std::vector<std::string>{"standard", "multisig", "imported"}));
}

TEST(WalletFactory, RegisteredTypesAndConstructors) {
  TestEnv env;
  register_wallet_type("zz_kinds_test");
  register_wallet_type("zz_kinds_test");
  auto types = wallet_types();
  // Registering a name twice keeps one entry, so a plugin that is loaded again does no harm to the
  // list.
  EXPECT_EQ(std::count(types.begin(), types.end(), "zz_kinds_test"), 1);
  // The plugin loader's side reaches the same list.
  auto registrar = wallet_type_registrar();
  ASSERT_TRUE(static_cast<bool>(registrar.register_wallet_type));
  registrar.register_wallet_type("zz_kinds_plugin");
  types = wallet_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "zz_kinds_plugin"), types.end());

  // The lambda holds a reference to this local counter, so the registered constructor may be
  // called only while this test runs. No other test should open a wallet of type "zz_kinds_ctor".
  int built = 0;
  register_constructor("zz_kinds_ctor", [&built](std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                                 SimpleConfig& config) {
    ++built;
    // The cast up to the base class gives the lambda the return type the registry works with.
    return std::static_pointer_cast<Abstract_Wallet>(
        std::make_shared<Imported_Wallet>(std::move(db), std::move(storage), config));
  });
  auto db = new_db();
  db->put("wallet_type", "zz_kinds_ctor");
  db->put("addresses", json{{"LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h", json::object()}});
  auto wallet = Wallet(db, nullptr, env.config);
  EXPECT_EQ(built, 1);
  // The loading steps ran.
  EXPECT_TRUE(wallet->is_mine("LcmZkMbDCSrlbtIciPplavt4tSOLsrWQ0h"));
}

// ---------------------------------------------------------------------------
// Addresses learned from partially signed transactions

namespace {
// Makes a protected member callable from the test through the using declaration. Abstract_Wallet
// is a virtual base, so this most derived class has to initialise it itself; db and storage are
// passed twice and for that reason are not moved.
class LearningWallet : public Standard_Wallet {
 public:
  LearningWallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage, SimpleConfig& config)
      : Abstract_Wallet(db, storage, config), Standard_Wallet(db, storage, config) {}
  using Deterministic_Wallet::_learn_derivation_path_for_address_from_txinout;
};
}  // namespace

// An output (or input) of a PSBT names one of the wallet's keys by its key
// origin.  Only an address within the gap limit past the last address of
// its chain becomes the wallet's, and then it is kept like any new address;
// one further away stays foreign, whatever its key origin says.
TEST(DeterministicWallet, AdoptsAddressesFromAPsbtOnlyWithinTheGapLimit) {
  TestEnv env;
  const std::string path = (env.dir.path() / "adopting_wallet").string();
  auto keystore = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'", "p2wpkh");
  auto storage = std::make_shared<WalletStorage>(path);
  // The factory would pick Standard_Wallet for this database, so the test names its own class and
  // leaves the loading to make_wallet().
  auto wallet = make_wallet<LearningWallet>(standard_db(*keystore), storage, env.config);
  ASSERT_EQ(wallet->get_receiving_addresses().size(), 20u);
  ASSERT_EQ(wallet->get_change_addresses().size(), 10u);

  // An output to the address at (c, i) carrying its key origin.
  auto output_at = [&](int c, int i) {
    auto txout = PartialTxOutput::from_address_and_value(*wallet->derive_address(c == 1, i), 1000);
    const Bytes pubkey = keystore->derive_pubkey(c, static_cast<std::uint32_t>(i));
    // The key origin joins the root fingerprint and the path down to this chain and index. It is
    // the only hint the wallet gets about an address that is not in its lists yet.
    txout->bip32_paths[pubkey] = keystore->get_fp_and_derivation_to_be_used_in_partial_tx(
        {static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(i)}, false);
    return txout;
  };

  // Too far: the first index past the gap on each chain, and far beyond.
  struct Far {
    int c, i;
  };
  // A chain accepts indexes below its present length plus its own gap: 10 + 10 = 20 for change and
  // 20 + 20 = 40 for receiving. So 1/20 and 0/40 are the first to be refused, and 1/2000000 shows
  // that a huge index does not make the wallet derive everything before it.
  for (const Far& f : {Far{1, 20}, Far{1, 2'000'000}, Far{0, 40}, Far{0, 500}}) {
    SCOPED_TRACE(std::to_string(f.c) + "/" + std::to_string(f.i));
    auto txout = output_at(f.c, f.i);
    wallet->add_output_info(*txout);
    EXPECT_FALSE(txout->is_mine);
    EXPECT_FALSE(txout->is_change);
    EXPECT_EQ(txout->bip32_paths.size(), 1u);  // left as given
    EXPECT_FALSE(wallet->is_mine(txout->address()));
  }
  EXPECT_EQ(wallet->get_receiving_addresses().size(), 20u);
  EXPECT_EQ(wallet->get_change_addresses().size(), 10u);

  // Another address with the same key origin is never taken for it.
  auto near = output_at(0, 21);
  // Index 21 is within reach, so distance cannot be the reason for the refusal. The wallet derives
  // the address from the key origin itself and compares it with the one given, here that of index
  // 22.
  EXPECT_FALSE(wallet->_learn_derivation_path_for_address_from_txinout(*near, *wallet->derive_address(false, 22)));
  EXPECT_EQ(wallet->get_receiving_addresses().size(), 20u);

  // The last index within the gap of the change chain: the chain grows up
  // to it, and the output is the wallet's change.
  auto change = output_at(1, 19);
  wallet->add_output_info(*change);
  EXPECT_TRUE(change->is_mine);
  EXPECT_TRUE(change->is_change);
  // Adopting index 19 also adds 10 to 18. An address's position in the list is its index, so the
  // chain must grow without holes.
  EXPECT_EQ(wallet->get_change_addresses().size(), 20u);
  EXPECT_EQ(wallet->get_address_index(*change->address()), (std::pair<int, int>{1, 19}));
  EXPECT_EQ(wallet->get_address_path_str(*change->address()), "m/1/19");
  // The same on the receiving chain.
  auto receiving = output_at(0, 39);
  wallet->add_output_info(*receiving);
  EXPECT_TRUE(receiving->is_mine);
  EXPECT_FALSE(receiving->is_change);
  EXPECT_EQ(wallet->get_receiving_addresses().size(), 40u);

  // Both were saved: the wallet opened again from its file has them.
  auto reopened_storage = std::make_shared<WalletStorage>(path);
  // The database is built from the text in the file and shares nothing with the open wallet. The
  // test made no save call, so the addresses can be there only because adopting them wrote the
  // file.
  auto reopened = Wallet(std::make_shared<WalletDB>(reopened_storage->read(), false), reopened_storage, env.config);
  EXPECT_TRUE(reopened->is_mine(change->address()));
  EXPECT_TRUE(reopened->is_change(*change->address()));
  EXPECT_TRUE(reopened->is_mine(receiving->address()));
  EXPECT_EQ(reopened->get_change_addresses(), wallet->get_change_addresses());
  EXPECT_EQ(reopened->get_receiving_addresses(), wallet->get_receiving_addresses());
}

// The wallet derives address keys on its own fast path; it must agree with
// the keystore everywhere, including the last non-hardened index.
TEST(DeterministicWallet, AddressKeysAgreeWithTheKeystore) {
  TestEnv env;
  auto keystore = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'", "p2wpkh");
  auto wallet = std::dynamic_pointer_cast<Deterministic_Wallet>(open_wallet(standard_db(*keystore), env.config));
  for (int c : {0, 1}) {
    // 19 is the last index of a new receiving chain and 1000 lies well beyond any stored list.
    // 0x7fffffff is the largest non-hardened index; from 0x80000000 on, BIP32 children are
    // hardened and cannot be derived from a public key.
    for (int n : {0, 1, 19, 1000, 0x7fffffff}) {
      SCOPED_TRACE(std::to_string(c) + "/" + std::to_string(n));
      EXPECT_EQ(wallet->derive_pubkeys(c, n), std::vector<std::string>{bh2u(keystore->derive_pubkey(c, n))});
      EXPECT_EQ(wallet->derive_address(c == 1, n), public_key_to_p2wpkh(keystore->derive_pubkey(c, n)));
    }
  }
  // Chains other than 0 and 1 must raise. Keys from a third chain would belong to no address list
  // and would not be found again.
  EXPECT_THROW(wallet->derive_pubkeys(2, 0), CannotDerivePubkey);
}

// The old scheme predates BIP32 and hashes uncompressed keys. Only the master public key is given
// here, so the wallet can watch its addresses but not sign for them.
TEST(DeterministicWallet, OldSchemeWalletUsesUncompressedP2pkh) {
  TestEnv env;
  const std::string mpk = Old_KeyStore::mpk_from_seed("8a3b1c5d7e9f0a2b4c6d8e0f1a3b5c7d");
  auto keystore = from_old_mpk(mpk);
  auto wallet = std::dynamic_pointer_cast<Deterministic_Wallet>(open_wallet(standard_db(*keystore, "old"), env.config));
  ASSERT_NE(wallet, nullptr);
  EXPECT_EQ(wallet->txin_type(), "p2pkh");
  EXPECT_TRUE(wallet->is_watching_only());
  const std::string first = wallet->get_receiving_addresses()[0];
  const Bytes pubkey = Old_KeyStore::get_pubkey_from_mpk(mpk, 0, 0);
  // An uncompressed key is the byte 04 followed by two 32-byte coordinates. The compressed form of
  // the same point has 33 bytes and hashes to a different address, so the length matters for the
  // p2pkh check below.
  ASSERT_EQ(pubkey.size(), 65u);
  EXPECT_EQ(wallet->get_public_keys(first), std::vector<std::string>{bh2u(pubkey)});
  EXPECT_EQ(first, public_key_to_p2pkh(pubkey));
  // For this kind the master public key, which serves as the fingerprint, is the plain hex text
  // and not an xpub.
  EXPECT_EQ(wallet->get_fingerprint(), mpk);
}
