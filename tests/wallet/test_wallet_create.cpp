// Creating wallet files from a new seed, restoring them from any accepted
// text, and sweeping private keys through a scripted network (and, when
// litecoind is installed, a sweep that a regtest node accepts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/decimal.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/psbt.h"
#include "core/segwit_addr.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "tests/support/fake_network.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/test_util.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

using namespace vantorel;
using test_support::error_text;
using test_support::TempDir;

namespace {

// Tests wallet creation, restoring and private-key sweeping from the outside, by comparing
// addresses, files on disk and exact error texts. Creation and restore tests write into a
// temporary directory, then load the file again through storage, database and wallet to show that
// what was saved equals what was returned. Sweep tests first register funding transactions and
// unspent coins with a fake network, then run the sweep coroutines on an event loop and inspect
// the resulting transaction. That order matters, because the lookups see just what has been
// registered before. The last test copies real regtest outputs into the fake network and asks the
// node to judge the signed sweep.
constexpr const char* kSeedMessage =
    "Please keep your seed in a safe place; if you lose it, you will not be able to restore your wallet.";
// Compared in full by the tests that restore from master keys, addresses and private keys, so a
// change of wording in the wallet code has to be repeated here.
constexpr const char* kRestoreMessage =
    "This wallet was restored offline. It may contain more addresses than displayed. Start a daemon and use "
    "load_wallet to sync its history.";

// BIP84 test vectors (account 0 of the "abandon ... about" phrase).
constexpr const char* kBip84AccountZpub =
    "zpub6rFR7y4Q2AijBEqTUquhVz398htDFrtymD9xYYfG1m4wAcvPhXNfE3EfH1r1ADqtfSdVCToUG868RvUUkgDKf31mGDtKsAYz2oz2AGutZYs";
constexpr const char* kBip84AccountZprv =
    "zprvAdG4iTXWBoARxkkzNpNh8r6Qag3irQB8PzEMkAFeTRXxHpbF9z4QgEvBRmfvqWvGp42t42nvgGpNgYSJA9iefm1yYNZKEm7z6qUWCroSQnE";
// These expected addresses carry the Bitcoin prefix "bc". They must go through to_network_segwit
// before being compared with wallet output, which uses the prefix of the active network.
constexpr const char* kBip84Receive0 = "bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu";
constexpr const char* kBip84Receive1 = "bc1qnjg0jd8228aq7egyzacy8cys3knf9xvrerkf9g";
constexpr const char* kBip84Change0 = "bc1q8c6fshw2dlwun7ekn9qwf37cu2rn755upcp6el";
// BIP32 test vector 1, chain m.
constexpr const char* kBip32Tv1Xpub =
    "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8";
constexpr const char* kBip32Tv1Xprv =
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
// The secp256k1 generator as a legacy master public key (x | y, no prefix).
constexpr const char* kGeneratorMpk =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// A valid BIP39 phrase that does not pass is_seed, the check for this wallet's own seed format.
// RestoreRefusals depends on that difference, and asserts it before using the phrase.
constexpr const char* kBip39Abandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// The same witness program under the active network's prefix.
std::string to_network_segwit(const std::string& bitcoin_address) {
  // The address has to be decoded and encoded again, since the bech32 checksum covers the prefix:
  // replacing "bc" in the text would give an invalid address. Both parts come back empty if
  // decoding fails, and the throw then names the bad vector rather than dereferencing nothing.
  auto [witver, witprog] = segwit_addr::decode("bc", bitcoin_address);
  if (!witver || !witprog) throw std::runtime_error("bad test vector " + bitcoin_address);
  return segwit_addr::encode(net().SEGWIT_HRP, *witver, *witprog);
}

// Builds a repeatable private key: 0x42, thirty zero bytes, then the tag. The leading 0x42 keeps
// the number above zero and below the secp256k1 order, which starts with 0xff, so each tag gives a
// valid key. Different tags give different keys, so tests that must not share coins or addresses
// need different tags.
Bytes secret_of(std::uint8_t tag) {
  Bytes s(32, 0);
  s[31] = tag;
  s[0] = 0x42;
  return s;
}

// Sorted because directory_iterator has no defined order, which lets callers compare the result
// with a fixed list.
std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Binary mode keeps the bytes exactly as stored, which matters for the test that writes non-text
// content. A file that cannot be opened gives an empty string rather than an error, so a caller
// that must tell a missing file from an empty one also has to check that it exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Shared setup for the file tests. Settings live under data_ and wallets under files_, so a
// listing of files_ shows what creation or restore left behind, with no configuration files mixed
// in.
class WalletCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_unique<SimpleConfig>(json{{"vantorel_path", data_.str()}});
  }
  std::string path(const std::string& name = "w") const { return (files_ / name).string(); }
  // Opens a written file again as the program would.
  std::shared_ptr<Abstract_Wallet> reopen(const std::string& p, const std::optional<std::string>& password = {}) {
    auto storage = std::make_shared<WalletStorage>(p);
    // Decryption has to come before read(), which supplies the database text. With no password
    // given, an encrypted file is tried with the empty string; for a plain file the password is
    // ignored, even when the keystore inside is encrypted.
    if (storage->is_encrypted()) storage->decrypt(password.value_or(""));
    auto db = std::make_shared<WalletDB>(storage->read(), /*manual_upgrades=*/false);
    return Wallet(db, storage, *config_);
  }

  TempDir data_;
  TempDir files_;
  std::unique_ptr<SimpleConfig> config_;
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(WalletCreateTest, NewWalletHasSeedAddressesAndMessage) {
  NewWalletResult r = create_new_wallet(path(), *config_);
  EXPECT_EQ(r.msg, kSeedMessage);
  EXPECT_EQ(seed_type(r.seed), "segwit");
  EXPECT_EQ(split_words(r.seed).size(), 12u);
  ASSERT_TRUE(r.wallet);
  EXPECT_EQ(r.wallet->wallet_type(), "standard");
  EXPECT_EQ(r.wallet->txin_type(), "p2wpkh");
  // With no gap limit given, creation derives 20 receiving and 10 change addresses. Other tests
  // rely on these defaults when they compare complete address lists.
  EXPECT_EQ(r.wallet->get_receiving_addresses().size(), 20u);
  EXPECT_EQ(r.wallet->get_change_addresses().size(), 10u);
  EXPECT_EQ(r.wallet->get_seed(std::nullopt), r.seed);
  EXPECT_TRUE(std::filesystem::exists(path()));

  // The file holds the same wallet.
  auto again = reopen(path());
  EXPECT_EQ(again->get_receiving_addresses(), r.wallet->get_receiving_addresses());
  EXPECT_EQ(again->get_change_addresses(), r.wallet->get_change_addresses());
  EXPECT_EQ(again->get_seed(std::nullopt), r.seed);

  // Two creations give two different seeds.
  NewWalletResult other = create_new_wallet(path("w2"), *config_);
  EXPECT_NE(other.seed, r.seed);
}

TEST_F(WalletCreateTest, SeedTypeGapLimitAndPassphrase) {
  // The positional arguments after the configuration are the seed passphrase, the password, the
  // file encryption flag, the seed type and the gap limit. With no password the flag has no
  // effect, so the file can be reopened below without one.
  NewWalletResult r = create_new_wallet(path(), *config_, std::string("extra words"), std::nullopt, true,
                                        std::string("standard"), 7);
  EXPECT_EQ(seed_type(r.seed), "standard");
  EXPECT_EQ(r.wallet->txin_type(), "p2pkh");
  EXPECT_EQ(r.wallet->get_receiving_addresses().size(), 7u);
  // The gap limit of 7 applies to receiving addresses; the number of change addresses stays at 10.
  EXPECT_EQ(r.wallet->get_change_addresses().size(), 10u);
  EXPECT_EQ(reopen(path())->get_receiving_addresses().size(), 7u);

  // The passphrase is part of the keys: restoring without it differs.
  RestoredWalletResult with = restore_wallet_from_text(r.seed, path("with"), *config_, std::string("extra words"));
  RestoredWalletResult without = restore_wallet_from_text(r.seed, path("without"), *config_);
  // Just the first address is compared, because the lists differ in length: the created wallet has
  // 7 receiving addresses, while a restore without a gap limit makes the default 20. A missing
  // passphrase is not reported as an error by restore; it quietly leads to another set of keys.
  EXPECT_EQ(with.wallet->get_receiving_addresses(0, 1), r.wallet->get_receiving_addresses(0, 1));
  EXPECT_NE(without.wallet->get_receiving_addresses(0, 1), r.wallet->get_receiving_addresses(0, 1));
}

TEST_F(WalletCreateTest, PasswordAndFileEncryption) {
  struct Case {
    std::optional<std::string> password;
    bool encrypt_file;
    bool file_encrypted;
    bool keystore_encrypted;
  };
  // The rows fix two rules. An absent password and an empty one both mean no encryption, whatever
  // the flag says. A real password always encrypts the keystore, and the flag decides whether the
  // file as a whole is encrypted too.
  const Case cases[] = {
      {std::nullopt, true, false, false},
      {std::string(""), true, false, false},
      {std::string("secret"), true, true, true},
      {std::string("secret"), false, false, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    // The row index names the file, giving w0 to w3. The check after the loop opens w2, which must
    // remain the row with both password and file encryption, so moving rows breaks it.
    const std::string p = path("w" + std::to_string(i++));
    NewWalletResult r = create_new_wallet(p, *config_, std::nullopt, c.password, c.encrypt_file);
    EXPECT_EQ(r.wallet->has_storage_encryption(), c.file_encrypted);
    EXPECT_EQ(r.wallet->has_keystore_encryption(), c.keystore_encrypted);
    const std::string text = read_file(p);
    EXPECT_EQ(WalletStorage::detect_encryption_version(text),
              c.file_encrypted ? StorageEncryptionVersion::USER_PASSWORD : StorageEncryptionVersion::PLAINTEXT);
    // No secret in clear in the file once a password is set.
    EXPECT_EQ(text.find(r.seed) != std::string::npos, !c.keystore_encrypted && !c.file_encrypted);
    auto again = reopen(p, c.password);
    EXPECT_EQ(again->has_keystore_encryption(), c.keystore_encrypted);
    if (c.keystore_encrypted) {
      // Tested on the reopened wallet, so the password check works from what was saved and not
      // from state left over from creation. In the last row the file itself is plain, and this is
      // the one place where a wrong password is noticed.
      EXPECT_THROW(again->check_password(std::string("wrong")), InvalidPassword);
      EXPECT_EQ(again->get_seed(c.password), r.seed);
    } else {
      EXPECT_EQ(again->get_seed(std::nullopt), r.seed);
    }
  }
  // A wrong password does not open the encrypted file.
  auto storage = std::make_shared<WalletStorage>(path("w2"));
  EXPECT_THROW(storage->decrypt("wrong"), InvalidPassword);
}

TEST_F(WalletCreateTest, ExistingFileIsRefusedAndLeftAlone) {
  // A JSON fragment, nine bytes that are not valid UTF-8, and an empty file. The refusal must
  // depend on the file being there, not on whether its content looks like a wallet.
  const std::string contents[] = {"{\"wallet_type\": \"standard\"}", std::string("\xff\xfe binary", 9), ""};
  for (const std::string& content : contents) {
    const std::string p = path("existing");
    {
      // The stream lives in its own block so that it is closed, and its content flushed, before
      // the wallet code looks at the path.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << content;
    }
    EXPECT_EQ(error_text<VantorelError>([&] { create_new_wallet(p, *config_); }), "Remove the existing wallet first!");
    // The key text is one that restores without trouble elsewhere, so the existing file is the
    // sole reason for the refusal.
    EXPECT_EQ(error_text<VantorelError>([&] { restore_wallet_from_text(kBip32Tv1Xpub, p, *config_); }),
              "Remove the existing wallet first!");
    EXPECT_EQ(read_file(p), content);
    // Shows that no temporary file was left beside the old one. For the empty content it also
    // proves that the file still exists, since read_file returns an empty string for a missing
    // file as well.
    EXPECT_EQ(dir_entries(files_.path()), std::vector<std::string>{"existing"});
  }
}

TEST_F(WalletCreateTest, FailedCreationLeavesNoFile) {
  EXPECT_EQ(error_text<ValueError>([&] {
              create_new_wallet(path(), *config_, std::nullopt, std::nullopt, true, std::string("bogus"));
            }),
            "unknown seed_type: bogus");
  EXPECT_TRUE(dir_entries(files_.path()).empty());
}

// ---------------------------------------------------------------------------
// Restore

TEST_F(WalletCreateTest, RestoreFromMasterKeys) {
  // One text to restore and what the wallet should look like. Addresses are optional because
  // published vectors are at hand for the BIP84 account alone; rows without them still check
  // script type, watching-only state and address counts.
  struct Case {
    std::string text;
    std::string txin_type;
    bool watching_only;
    std::optional<std::string> receive0, receive1, change0;  // expected addresses
  };
  // The public and the private form of one BIP84 account must give the same addresses and differ
  // just in watching_only. The prefix of the extended key selects the script type: zpub and zprv
  // give p2wpkh, xpub and xprv give p2pkh.
  const Case cases[] = {
      {kBip84AccountZpub, "p2wpkh", true, to_network_segwit(kBip84Receive0), to_network_segwit(kBip84Receive1),
       to_network_segwit(kBip84Change0)},
      {kBip84AccountZprv, "p2wpkh", false, to_network_segwit(kBip84Receive0), to_network_segwit(kBip84Receive1),
       to_network_segwit(kBip84Change0)},
      // Surrounding white space is ignored.
      {std::string("\n  ") + kBip84AccountZpub + " \n", "p2wpkh", true, to_network_segwit(kBip84Receive0),
       std::nullopt, std::nullopt},
      {kBip32Tv1Xpub, "p2pkh", true, std::nullopt, std::nullopt, std::nullopt},
      {kBip32Tv1Xprv, "p2pkh", false, std::nullopt, std::nullopt, std::nullopt},
      {kGeneratorMpk, "p2pkh", true, std::nullopt, std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string p = path("r" + std::to_string(i++));
    // The final 5 is the gap limit, so five receiving addresses are expected, while the change
    // count keeps its default of 10.
    RestoredWalletResult r = restore_wallet_from_text(c.text, p, *config_, std::nullopt, std::nullopt, true, 5);
    EXPECT_EQ(r.msg, kRestoreMessage);
    EXPECT_EQ(r.wallet->wallet_type(), "standard");
    EXPECT_EQ(r.wallet->txin_type(), c.txin_type);
    EXPECT_EQ(r.wallet->is_watching_only(), c.watching_only);
    // Even a private master key does not make the wallet report a seed: the phrase cannot be
    // recovered from the key.
    EXPECT_FALSE(r.wallet->has_seed());
    const auto receiving = r.wallet->get_receiving_addresses();
    EXPECT_EQ(receiving.size(), 5u);
    EXPECT_EQ(r.wallet->get_change_addresses().size(), 10u);
    if (c.receive0) { EXPECT_EQ(receiving.at(0), *c.receive0); }
    if (c.receive1) { EXPECT_EQ(receiving.at(1), *c.receive1); }
    if (c.change0) { EXPECT_EQ(r.wallet->get_change_addresses().at(0), *c.change0); }
    EXPECT_EQ(reopen(p)->get_receiving_addresses(), receiving);
  }
}

TEST_F(WalletCreateTest, RestoreFromSeedGivesTheCreatedWallet) {
  for (const char* type : {"segwit", "standard"}) {
    SCOPED_TRACE(type);
    NewWalletResult made = create_new_wallet(path(std::string("made-") + type), *config_, std::nullopt, std::nullopt,
                                             true, std::string(type));
    // Extra blanks and capitals do not matter to a seed phrase.
    std::string messy = "  ";
    for (const auto& w : split_words(made.seed)) messy += w + "   ";
    // Index 2 is the first letter of the first word, because the text starts with two blanks. The
    // cast to unsigned char is needed as toupper is undefined for negative char values.
    messy[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(messy[2])));
    RestoredWalletResult r = restore_wallet_from_text(messy, path(std::string("restored-") + type), *config_,
                                                      std::nullopt, std::string("pw"));
    // Complete lists can be compared here since both wallets use the default gap limit. The
    // restored one is given a password that the created one lacks, which shows that encryption
    // does not influence the derived addresses.
    EXPECT_EQ(r.wallet->get_receiving_addresses(), made.wallet->get_receiving_addresses());
    EXPECT_EQ(r.wallet->get_change_addresses(), made.wallet->get_change_addresses());
    EXPECT_TRUE(r.wallet->has_seed());
    EXPECT_TRUE(r.wallet->has_storage_encryption());
    EXPECT_TRUE(r.wallet->has_keystore_encryption());
  }
}

TEST_F(WalletCreateTest, RestoreFromAddresses) {
  const std::string a = pubkey_to_address("p2pkh", ECPrivkey(secret_of(1)).get_public_key_hex(true));
  const std::string b = pubkey_to_address("p2wpkh", ECPrivkey(secret_of(2)).get_public_key_hex(true));
  // Changes the last character to "x", or to "y" if it already was "x", so the text is sure to
  // differ. Both letters belong to the Base58 alphabet, so the address is rejected for its
  // checksum and not for a foreign character.
  const std::string invalid = a.substr(0, a.size() - 1) + (a.back() == 'x' ? "y" : "x");
  ASSERT_FALSE(is_address(invalid));
  // The expected list is sorted because an imported wallet returns its addresses in sorted order,
  // not in the order of the text. For two addresses std::min and std::max produce that order.
  struct Case {
    std::string text;
    std::vector<std::string> addresses;  // sorted
  };
  const Case cases[] = {
      {a + " " + b, {std::min(a, b), std::max(a, b)}},
      {"\n" + a + "\n\n" + b + "\t\n", {std::min(a, b), std::max(a, b)}},
      // A repeated address is imported once.
      {a + " " + b + " " + a, {std::min(a, b), std::max(a, b)}},
      // A mistyped address among good ones is left out.
      {a + " " + invalid + " " + b, {std::min(a, b), std::max(a, b)}},
      {b, {b}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string p = path("a" + std::to_string(i++));
    RestoredWalletResult r = restore_wallet_from_text(c.text, p, *config_);
    EXPECT_EQ(r.msg, kRestoreMessage);
    EXPECT_EQ(r.wallet->wallet_type(), "imported");
    EXPECT_TRUE(r.wallet->is_watching_only());
    EXPECT_EQ(r.wallet->get_receiving_addresses(), c.addresses);
    // Imported addresses come without a master key to derive from, so there is no change branch
    // and they are all listed as receiving.
    EXPECT_TRUE(r.wallet->get_change_addresses().empty());
    EXPECT_EQ(reopen(p)->get_receiving_addresses(), c.addresses);
  }
}

TEST_F(WalletCreateTest, RestoreFromPrivateKeys) {
  const Bytes s1 = secret_of(3), s2 = secret_of(4), s3 = secret_of(5);
  const std::string k1 = serialize_privkey(s1, true, "p2pkh");
  const std::string k2 = serialize_privkey(s2, true, "p2wpkh");
  // The uncompressed form gives another public key encoding and so another address than the
  // compressed form of the same secret would. Restoring has to take the form from the key text.
  const std::string k3 = serialize_privkey(s3, false, "p2pkh");
  std::vector<std::string> expected = {
      pubkey_to_address("p2pkh", ECPrivkey(s1).get_public_key_hex(true)),
      pubkey_to_address("p2wpkh", ECPrivkey(s2).get_public_key_hex(true)),
      pubkey_to_address("p2pkh", ECPrivkey(s3).get_public_key_hex(false)),
  };
  std::sort(expected.begin(), expected.end());

  // File encryption is switched off on purpose: the file stays readable, so the search for the key
  // texts below tests the keystore encryption. With the whole file encrypted that search would
  // succeed trivially.
  RestoredWalletResult r = restore_wallet_from_text(k1 + "\n" + k2 + " " + k3 + "\n", path(), *config_,
                                                    std::nullopt, std::string("pw"), /*encrypt_file=*/false);
  EXPECT_EQ(r.msg, kRestoreMessage);
  EXPECT_EQ(r.wallet->wallet_type(), "imported");
  EXPECT_FALSE(r.wallet->is_watching_only());
  EXPECT_EQ(r.wallet->get_receiving_addresses(), expected);
  EXPECT_FALSE(r.wallet->has_storage_encryption());
  EXPECT_TRUE(r.wallet->has_keystore_encryption());
  // The keys went to the file encrypted only.
  const std::string text = read_file(path());
  for (const auto& k : {k1, k2, k3}) EXPECT_EQ(text.find(k), std::string::npos);
  auto again = reopen(path());
  EXPECT_EQ(again->get_receiving_addresses(), expected);
  const std::string a2 = pubkey_to_address("p2wpkh", ECPrivkey(s2).get_public_key_hex(true));
  // Compares the raw secret rather than the exported text, so the test does not depend on how the
  // export is written. Export works on the reopened wallet, which shows that the key can be
  // recovered from the file with the password.
  EXPECT_EQ(deserialize_privkey(again->export_private_key(a2, std::string("pw"))).secret_bytes, s2);
}

TEST_F(WalletCreateTest, RestoreRefusals) {
  ASSERT_FALSE(is_seed(kBip39Abandon));
  const std::string p2sh_key = serialize_privkey(secret_of(6), true, "p2sh");
  const std::string p2wsh_key = serialize_privkey(secret_of(7), true, "p2wsh");
  const std::string good_key = serialize_privkey(secret_of(8), true, "p2pkh");
  struct Case {
    std::string text;
    std::string error;
  };
  // Two different errors are told apart. Text that fits no accepted form is not recognized, and
  // one damaged entry is enough to disqualify a whole key list, unlike an address list, where bad
  // entries are dropped. Well-formed keys that an imported wallet cannot hold are recognized, then
  // refused because none remains.
  const Case cases[] = {
      {"", "Seed or key not recognized"},
      {"   \n ", "Seed or key not recognized"},
      {"hello world", "Seed or key not recognized"},
      {"\xff\xfe\x80 bytes", "Seed or key not recognized"},
      {kBip39Abandon, "Seed or key not recognized"},
      // An extended key with its last character changed.
      {std::string(kBip32Tv1Xpub).substr(0, 110) + "9", "Seed or key not recognized"},
      // Keys of script types an imported wallet cannot hold.
      {p2sh_key + "\n" + p2wsh_key, "None of the given privkeys can be imported"},
      // A good key with a broken one: not a key list.
      {good_key + "\n" + good_key.substr(0, good_key.size() - 2), "Seed or key not recognized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row uses the same path. That works because a refused restore creates nothing; a file
    // left behind by one row would make the next fail with the message about an existing wallet.
    EXPECT_EQ(error_text<VantorelError>([&] { restore_wallet_from_text(c.text, path(), *config_); }), c.error);
    EXPECT_TRUE(dir_entries(files_.path()).empty());
  }
}

// ---------------------------------------------------------------------------
// Sweeping

// A raw transaction (version 2, one made-up input) paying the outputs.
std::string funding_tx_hex(const std::vector<std::pair<Bytes, std::int64_t>>& outputs, std::uint8_t tag) {
  // Written byte by byte in the network format: version, input count, input, output count,
  // outputs, lock time. Counts and script lengths take a single byte, so there may be at most 252
  // outputs, and scripts of at most 252 bytes. The tag fills the made-up previous txid, so equal
  // outputs with different tags still give different transaction ids.
  Bytes raw = {0x02, 0x00, 0x00, 0x00, 0x01};
  Bytes prev(32, tag);
  raw.insert(raw.end(), prev.begin(), prev.end());
  for (int i = 0; i < 4; ++i) raw.push_back(0);   // index
  raw.push_back(0);                               // empty scriptSig
  for (int i = 0; i < 4; ++i) raw.push_back(0xff);
  raw.push_back(static_cast<std::uint8_t>(outputs.size()));
  for (const auto& [script, value] : outputs) {
    // Amounts are eight bytes with the lowest first: 50,000 is 0xc350 and becomes 50 c3 followed
    // by six zero bytes. The cast to unsigned keeps the shifts free of sign extension.
    for (int i = 0; i < 8; ++i) raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    raw.push_back(static_cast<std::uint8_t>(script.size()));
    raw.insert(raw.end(), script.begin(), script.end());
  }
  for (int i = 0; i < 4; ++i) raw.push_back(0);  // lock time
  return bh2u(raw);
}

// Adds a fake network and a running event loop to the file fixture. The sweep coroutines run on
// that loop while the test thread waits for their result, so tests can be written as plain
// sequential calls.
class SweepTest : public WalletCreateTest {
 protected:
  void SetUp() override {
    // Replaces the base setup instead of calling it. Dynamic fees are off and the rate is fixed at
    // 10,000 satoshis per kB, about 10 per byte, so expected fees can be computed without fee data
    // from a server.
    config_ = std::make_unique<SimpleConfig>(
        json{{"vantorel_path", data_.str()}, {"dynamic_fees", false}, {"fee_per_kb", 10000}});
    started_ = create_and_start_event_loop();
    network_ = std::make_shared<FakeNetwork>(started_.loop);
    network_->set_height(1000);
  }
  void TearDown() override {
    // The network is released while its loop still exists. The loop must be told to stop before
    // the join, which would otherwise wait for a thread that keeps running, and clearing the
    // registered loop keeps a later test from picking up a stopped one.
    network_.reset();
    started_.loop->stop();
    started_.loop->join();
    set_event_loop(nullptr);
  }

  // Funds `script` with one output of `value` in a new transaction; returns its txid.
  std::string fund(const Bytes& script, std::int64_t value, int height = 900, std::uint8_t tag = 0) {
    // The coin is output 1, behind an OP_RETURN output worth 1 satoshi, so code that ignored the
    // reported position would pick the wrong output. A tag of 0 means "take the next counter
    // value", which keeps two fundings of equal script and amount from sharing a txid.
    const std::string raw = funding_tx_hex({{bfh("6a"), 1}, {script, value}}, tag ? tag : ++tags_);
    const std::string txid = *Transaction(raw).txid();
    network_->add_transaction(txid, raw);
    // The coin is filed under the hash of its script, the same key the sweep uses for its lookups.
    // The transaction itself is registered separately, so a test can remove one and keep the
    // other.
    network_->add_unspent(script_to_scripthash(ByteSpan(script)), txid, 1, height, value);
    return txid;
  }
  // Goes beyond its name: the type argument also yields p2wpkh and p2wpkh-p2sh scripts, by way of
  // the matching address.
  static Bytes p2pkh_script(const Bytes& secret, bool compressed, const std::string& type = "p2pkh") {
    return address_to_script_bytes(pubkey_to_address(type, ECPrivkey(secret).get_public_key_hex(compressed)));
  }
  // Built straight from the public key, because a p2pk output has no address form to start from.
  static Bytes p2pk_script(const Bytes& secret, bool compressed) {
    return bfh(public_key_to_p2pk_script(ECPrivkey(secret).get_public_key_hex(compressed)));
  }
  PartialTransaction do_sweep(const std::vector<std::string>& keys, const std::string& to,
                              std::optional<std::int64_t> fee = std::nullopt, int imax = 100,
                              std::optional<std::uint32_t> locktime = std::nullopt,
                              std::optional<std::int32_t> version = std::nullopt) {
    // Blocks until the coroutine has finished and passes its exceptions on to the caller, which is
    // what lets the tests catch sweep errors with error_text. Nothing is broadcast, so the fake
    // network still lists the coins and a key can be swept repeatedly in one test.
    return run_sync(*started_.loop, sweep(keys, network_, *config_, to, fee, imax, locktime, version));
  }
  std::pair<std::vector<std::shared_ptr<PartialTxInput>>, KeyPairs> prepare(const std::vector<std::string>& keys,
                                                                            int imax = 100) {
    // Stops after the coin search, returning the inputs and the keys to sign them with, so lookups
    // can be tested apart from fees and signing.
    return run_sync(*started_.loop, sweep_preparations(keys, network_, imax));
  }

  StartedEventLoop started_;
  std::shared_ptr<FakeNetwork> network_;
  std::uint8_t tags_ = 0x10;
  const std::string to_ = pubkey_to_address("p2wpkh", ECPrivkey(secret_of(99)).get_public_key_hex(true));
};

TEST_F(SweepTest, CompressedP2pkhKeyAlsoFindsP2pkCoins) {
  const Bytes s = secret_of(20);
  const std::string pubkey = ECPrivkey(s).get_public_key_hex(true);
  const std::string t1 = fund(p2pkh_script(s, true), 50'000, 900);
  const std::string t2 = fund(p2pk_script(s, true), 30'000, 0);
  // Coins of the uncompressed key are not this key's.
  fund(p2pkh_script(s, false), 70'000);

  auto [inputs, keypairs] = prepare({serialize_privkey(s, true, "p2pkh")});
  ASSERT_EQ(inputs.size(), 2u);
  // Inputs are found by script type, since their order is not part of what is tested. The count
  // assertions that follow must come before the bracket lookups, which would insert a null pointer
  // for a missing type.
  std::map<std::string, std::shared_ptr<PartialTxInput>> by_type;
  for (const auto& in : inputs) by_type[in->script_type] = in;
  ASSERT_EQ(by_type.count("p2pkh"), 1u);
  ASSERT_EQ(by_type.count("p2pk"), 1u);
  EXPECT_EQ(by_type["p2pkh"]->prevout.to_str(), t1 + ":1");
  EXPECT_EQ(by_type["p2pkh"]->value_sats(), 50'000);
  EXPECT_EQ(by_type["p2pkh"]->block_height, 900);
  EXPECT_EQ(by_type["p2pk"]->prevout.to_str(), t2 + ":1");
  EXPECT_EQ(by_type["p2pk"]->block_height, 0);
  for (const auto& in : inputs) {
    EXPECT_EQ(in->pubkeys, std::vector<Bytes>{bfh(pubkey)});
    EXPECT_EQ(in->num_sig, 1);
    EXPECT_FALSE(in->redeem_script.has_value());
    ASSERT_TRUE(in->utxo());
  }
  ASSERT_EQ(keypairs.size(), 1u);
  // Keys are stored under the public key in hex, with the secret and its compression flag. One
  // entry serves both coins, as p2pkh and p2pk are signed with the same key.
  EXPECT_EQ(keypairs.at(pubkey), std::make_pair(s, true));
  // One lookup per script type.
  EXPECT_EQ(network_->listunspent_calls(), 2);

  PartialTransaction tx = do_sweep({serialize_privkey(s, true, "p2pkh")}, to_);
  EXPECT_TRUE(tx.is_complete());
  ASSERT_EQ(tx.inputs().size(), 2u);
  ASSERT_EQ(tx.outputs().size(), 1u);
  EXPECT_EQ(tx.outputs()[0].address(), to_);
  // The fee the settings ask for the estimated (unsigned) size.
  const std::int64_t fee = 80'000 - tx.outputs()[0].value.sats();
  // Signatures are taken off a copy because the fee was worked out before signing, and the
  // estimate for a signed transaction may differ. The inputs total 50,000 + 30,000 = 80,000, so
  // whatever the single output lacks is the fee.
  PartialTransaction unsigned_copy(tx);
  unsigned_copy.remove_signatures();
  EXPECT_EQ(fee, config_->estimate_fee(static_cast<std::int64_t>(unsigned_copy.estimated_size())));
  EXPECT_GT(fee, 0);
  EXPECT_EQ(tx.get_fee(), fee);
  // Replaceable by default; the lock time of a new transaction: near the
  // tip, or 0 while the tip is stale.
  for (const auto& in : tx.inputs()) EXPECT_EQ(in.nsequence, 0xfffffffdu);
  // Checked as a range below the fake tip of 1000, so the test does not demand one exact height.
  EXPECT_LE(tx.locktime(), 1000u);
  EXPECT_GE(tx.locktime(), 900u);
  network_->set_tip_stale(true);
  EXPECT_EQ(do_sweep({serialize_privkey(s, true, "p2pkh")}, to_).locktime(), 0u);
}

TEST_F(SweepTest, ScriptTypesOfKeys) {
  // The lookups field records how many scripts are searched per key: one for the segwit types, two
  // for p2pkh, where p2pk is tried as well. The redeem_script field is set for nested segwit
  // alone, which needs it to reveal the inner program.
  struct Case {
    std::string type;
    bool compressed;
    std::size_t lookups;
    bool redeem_script;
  };
  const Case cases[] = {
      {"p2wpkh", true, 1, false},
      {"p2wpkh-p2sh", true, 1, true},
      {"p2pkh", false, 2, false},
  };
  std::uint8_t n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Bytes s = secret_of(n++);
    // The call counter runs on through the loop, so the difference is what counts. It is checked
    // before do_sweep, which makes further lookups.
    const int before = network_->listunspent_calls();
    fund(p2pkh_script(s, c.compressed, c.type), 40'000);
    auto [inputs, keypairs] = prepare({serialize_privkey(s, c.compressed, c.type)});
    EXPECT_EQ(static_cast<std::size_t>(network_->listunspent_calls() - before), c.lookups);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0]->script_type, c.type);
    const std::string pubkey = ECPrivkey(s).get_public_key_hex(c.compressed);
    EXPECT_EQ(inputs[0]->redeem_script.has_value(), c.redeem_script);
    if (c.redeem_script) { EXPECT_EQ(bh2u(*inputs[0]->redeem_script), p2wpkh_nested_script(pubkey)); }
    EXPECT_EQ(keypairs.at(pubkey).second, c.compressed);

    PartialTransaction tx = do_sweep({serialize_privkey(s, c.compressed, c.type)}, to_, 1'000);
    EXPECT_TRUE(tx.is_complete());
    EXPECT_EQ(tx.outputs()[0].value.sats(), 39'000);
  }
}

TEST_F(SweepTest, MinikeySearchesBothCompressions) {
  const std::string minikey = "S6c56bnXQiBjk9mqSYE7ykVQ7NzrRy";
  ASSERT_TRUE(is_minikey(minikey));
  // A minikey text has no room to state a compression, so the flag returned here is just a
  // default. The coin is placed on the opposite form to show that the search does not rely on it.
  const DeserializedPrivkey key = deserialize_privkey(minikey);
  // Coins on the other compression than the key's own are found too.
  fund(p2pkh_script(key.secret_bytes, !key.compressed), 60'000);
  auto [inputs, keypairs] = prepare({minikey});
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(keypairs.size(), 2u);
  EXPECT_EQ(network_->listunspent_calls(), 3);  // p2pkh both ways, p2pk
  // Turned into a set because the order of the lookups does not matter, just that both public key
  // forms were asked for.
  const std::vector<std::string> requested = network_->requested_scripthashes();
  const std::set<std::string> asked(requested.begin(), requested.end());
  for (bool compressed : {true, false})
    EXPECT_EQ(asked.count(script_to_scripthash(ByteSpan(p2pkh_script(key.secret_bytes, compressed)))), 1u);
  EXPECT_TRUE(do_sweep({minikey}, to_, 500).is_complete());
}

TEST_F(SweepTest, SeveralKeysAndImax) {
  std::vector<std::string> keys;
  // Three keys with coins of 10,000 and 20,000 each make 6 inputs and 90,000 in total, the figures
  // used in the checks below.
  for (std::uint8_t n = 40; n < 43; ++n) {
    keys.push_back(serialize_privkey(secret_of(n), true, "p2wpkh"));
    fund(p2pkh_script(secret_of(n), true, "p2wpkh"), 10'000);
    fund(p2pkh_script(secret_of(n), true, "p2wpkh"), 20'000);
  }
  EXPECT_EQ(prepare(keys).first.size(), 6u);
  // A key given twice finds its coins once.
  EXPECT_EQ(prepare({keys[0], keys[1], keys[0]}).first.size(), 4u);
  // The limit applies to the total over the given keys and not to each key: 4 of the 6 coins, then
  // 1.
  EXPECT_EQ(prepare(keys, 4).first.size(), 4u);
  EXPECT_EQ(prepare(keys, 1).first.size(), 1u);
  // An explicit lock time and version replace the defaults and must reach the transaction
  // unchanged. The limit of 100 lies well above the 6 coins, so the output is 90,000 - 2,000 =
  // 88,000.
  PartialTransaction tx = do_sweep(keys, to_, 2'000, 100, 123456u, 1);
  EXPECT_TRUE(tx.is_complete());
  EXPECT_EQ(tx.inputs().size(), 6u);
  EXPECT_EQ(tx.outputs()[0].value.sats(), 90'000 - 2'000);
  EXPECT_EQ(tx.locktime(), 123456u);
  EXPECT_EQ(tx.version(), 1);
}

TEST_F(SweepTest, RbfSetting) {
  config_->set_key("use_rbf", false);
  const Bytes s = secret_of(50);
  fund(p2pkh_script(s, true, "p2wpkh"), 10'000);
  PartialTransaction tx = do_sweep({serialize_privkey(s, true, "p2wpkh")}, to_, 1'000);
  // One higher than the replaceable value 0xfffffffd: under BIP125 it no longer signals
  // replacement, yet it is not the final value 0xffffffff, so the lock time stays in force.
  for (const auto& in : tx.inputs()) EXPECT_EQ(in.nsequence, 0xfffffffeu);
}

TEST_F(SweepTest, NotEnoughFunds) {
  // A rate at which one small segwit input costs about half the coin.
  config_ = std::make_unique<SimpleConfig>(
      json{{"vantorel_path", data_.str()}, {"dynamic_fees", false}, {"fee_per_kb", 5000}});
  const Bytes s = secret_of(60);
  fund(p2pkh_script(s, true, "p2wpkh"), 1'000);
  const std::string key = serialize_privkey(s, true, "p2wpkh");
  struct Case {
    std::int64_t fee;
    std::string error;  // empty: accepted
  };
  // The rows walk along both limits. A fee of 1,001 exceeds the coin, so the dust line is absent.
  // A fee of 1,000 leaves nothing and 455 leaves 545, both under the threshold of 546. A fee of
  // 454 leaves exactly 546, which is accepted.
  const Case cases[] = {
      {1'001, "Not enough funds on address.\nTotal: 1000 satoshis\nFee: 1001"},
      {1'000, "Not enough funds on address.\nTotal: 1000 satoshis\nFee: 1000\nDust Threshold: 546"},
      {455, "Not enough funds on address.\nTotal: 1000 satoshis\nFee: 455\nDust Threshold: 546"},
      {454, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fee);
    if (c.error.empty()) {
      EXPECT_EQ(do_sweep({key}, to_, c.fee).outputs()[0].value.sats(), 546);
    } else {
      EXPECT_EQ(error_text<VantorelError>([&] { do_sweep({key}, to_, c.fee); }), c.error);
    }
  }
  // With the fee from the settings: a coin worth less than fee plus dust.
  PartialTransaction probe = do_sweep({key}, to_, 0);
  const std::int64_t estimated = config_->estimate_fee(static_cast<std::int64_t>(probe.estimated_size()));
  // These guards keep the expected message valid. The estimate must be below 1,000, or the error
  // would lack its dust line, and above 454, or the sweep would succeed.
  ASSERT_GT(estimated, 0);
  ASSERT_LT(estimated, 1'000);
  ASSERT_GT(estimated + 546, 1'000) << "the coin must be below fee plus dust";
  EXPECT_EQ(error_text<VantorelError>([&] { do_sweep({key}, to_); }),
            "Not enough funds on address.\nTotal: 1000 satoshis\nFee: " + std::to_string(estimated) +
                "\nDust Threshold: 546");
  // A higher relay fee raises the dust threshold.
  network_->set_relay_fee(2'000);
  // Doubling the threshold from 546 to 1,092 puts it above the whole coin of 1,000, so the sweep
  // is refused even without a fee.
  EXPECT_EQ(error_text<VantorelError>([&] { do_sweep({key}, to_, 0); }),
            "Not enough funds on address.\nTotal: 1000 satoshis\nFee: 0\nDust Threshold: 1092");
}

TEST_F(SweepTest, LookupRefusals) {
  const Bytes s = secret_of(70);
  const std::string key = serialize_privkey(s, true, "p2wpkh");
  // No coins at all.
  EXPECT_EQ(error_text<UserFacingException>([&] { prepare({key}); }), "No inputs found.");
  EXPECT_EQ(error_text<UserFacingException>([&] { do_sweep({key}, to_); }), "No inputs found.");
  EXPECT_EQ(error_text<UserFacingException>([&] { prepare({}); }), "No inputs found.");

  // Script types that cannot be swept.
  EXPECT_EQ(error_text<VantorelError>([&] { prepare({serialize_privkey(s, true, "p2wsh")}); }),
            "unexpected txin_type to sweep: p2wsh");

  const std::string scripthash = script_to_scripthash(ByteSpan(p2pkh_script(s, true, "p2wpkh")));
  // The server points at an output that pays someone else, or at none.
  const std::string raw = funding_tx_hex({{p2pkh_script(secret_of(71), true, "p2wpkh"), 5'000}}, 0x77);
  const std::string txid = *Transaction(raw).txid();
  network_->add_transaction(txid, raw);
  // Position 0 exists but pays another key, 1 lies just past the single output, and -1 is
  // negative. The two without an output must end in the same error as the mismatch, not in an
  // access outside the output list.
  for (int pos : {0, 1, -1}) {
    SCOPED_TRACE(pos);
    network_->set_listunspent(scripthash, json::array({json{{"tx_hash", txid}, {"tx_pos", pos}, {"height", 5},
                                                            {"value", 5'000}}}));
    EXPECT_EQ(error_text<VantorelError>([&] { prepare({key}); }), "scripthash mismatch when sweeping");
  }
  // A transaction other than the one named.
  const std::string good_raw = funding_tx_hex({{p2pkh_script(s, true, "p2wpkh"), 5'000}}, 0x78);
  // The replacement pays the right script, so the script hash check passes. It was built with
  // another tag, so its real id differs from the name it is stored under, and the comparison of
  // ids is what has to catch it.
  network_->add_transaction(txid, good_raw);
  network_->set_listunspent(scripthash,
                            json::array({json{{"tx_hash", txid}, {"tx_pos", 0}, {"height", 5}, {"value", 5'000}}}));
  EXPECT_THROW(prepare({key}), PSBTInputConsistencyFailure);

  // Undecodable key texts.
  EXPECT_THROW(prepare({"not a key"}), VantorelError);
}

TEST_F(SweepTest, NetworkErrorsPropagate) {
  const Bytes s = secret_of(80);
  fund(p2pkh_script(s, true), 10'000);
  network_->fail_with(FakeNetworkError("server went away"));
  {
    // Every lookup fails; the sweep reports the first failure only.
    test_support::LogCapture capture;
    EXPECT_EQ(error_text<FakeNetworkError>([&] { prepare({serialize_privkey(s, true, "p2pkh")}); }),
              "server went away");
    // Both lookups, p2pkh and p2pk, were started although the first failure already decides the
    // result. The log check that follows makes sure the second error was collected as well, and
    // not reported as an exception nobody retrieved.
    EXPECT_EQ(network_->listunspent_calls(), 2);
    EXPECT_FALSE(capture.contains("never retrieved"));
  }
  // The coin registered before the failure is still there, so the same call now succeeds. A
  // network error leaves nothing behind that would spoil a retry.
  network_->clear_error();
  EXPECT_EQ(prepare({serialize_privkey(s, true, "p2pkh")}).first.size(), 1u);
  // A missing funding transaction fails the sweep.
  const Bytes s2 = secret_of(81);
  const std::string txid = fund(p2pkh_script(s2, true), 10'000);
  // The coin remains listed while its transaction is gone, so the lookup succeeds and the failure
  // comes from fetching the transaction.
  network_->remove_transaction(txid);
  EXPECT_EQ(error_text<FakeNetworkError>([&] { prepare({serialize_privkey(s2, true, "p2pkh")}); }),
            "unknown transaction: " + txid);
}

// ---------------------------------------------------------------------------
// A sweep the node accepts.

TEST(SweepNode, NodeAcceptsSweep) {
  using vantorel::test::LitecoindNode;
  if (!LitecoindNode::available()) GTEST_SKIP() << LitecoindNode::kMissingMessage;
  // Switches the network constants to regtest for the rest of the test. It must stand before the
  // first address or key text is made, as those carry network prefixes the node would otherwise
  // reject.
  test_support::NetScope regtest(set_regtest);
  LitecoindNode& node = LitecoindNode::shared();
  constexpr const char* kWallet = "wallet_create_sweep";
  node.create_wallet(kWallet);
  auto rpc = [&](const std::string& method, const json& params = json::array()) {
    return node.rpc(method, params, kWallet);
  };
  // The node reports coins as a decimal number. Shifting by eight places gives whole satoshis
  // without floating-point rounding: 0.02 becomes 2,000,000.
  auto balance_sats = [&] { return json_to_decimal(rpc("getbalance")).scaleb(8).to_int64(); };
  // Mined coins can be spent after 100 further blocks, so the first round mines 101 to free one
  // reward. Later rounds add 20 blocks each until the balance reaches one coin, and the limit of
  // 10 rounds ends the loop if it does not.
  for (int round = 0; round < 10 && balance_sats() < COIN; ++round)
    node.generate_to_address(round == 0 ? 101 : 20, node.get_new_address("bech32", kWallet));
  ASSERT_GE(balance_sats(), COIN);

  // Coins to a compressed key's p2pkh and p2pk scripts, and to a nested
  // segwit key.
  const Bytes s1 = secret_of(90), s2 = secret_of(91);
  const std::string pub1 = ECPrivkey(s1).get_public_key_hex(true);
  const std::string pub2 = ECPrivkey(s2).get_public_key_hex(true);
  const std::string addr1 = pubkey_to_address("p2pkh", pub1);
  const std::string addr2 = pubkey_to_address("p2wpkh-p2sh", pub2);
  json amounts = json::object();
  amounts[addr1] = json(Decimal(2'000'000).scaleb(-8));
  amounts[addr2] = json(Decimal(3'000'000).scaleb(-8));
  const std::string txid_a = rpc("sendmany", json::array({"", amounts})).get<std::string>();
  // The p2pk output: a raw transaction the node funds and signs.
  json outputs = json::array({json{{"data", "00"}}});
  const json created = node.rpc("createrawtransaction", json::array({json::array(), outputs}));
  // Replace the data output by the p2pk output.
  std::string raw_shell = created.get<std::string>();
  {
    Bytes raw = bfh(raw_shell);
    const Bytes p2pk = bfh(public_key_to_p2pk_script(pub1));
    // version(4) | vin count 00 | vout count 01 | value(8) | script | locktime(4)
    Bytes rebuilt(raw.begin(), raw.begin() + 6);
    const std::int64_t value = 1'500'000;
    for (int i = 0; i < 8; ++i) rebuilt.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    rebuilt.push_back(static_cast<std::uint8_t>(p2pk.size()));
    rebuilt.insert(rebuilt.end(), p2pk.begin(), p2pk.end());
    rebuilt.insert(rebuilt.end(), raw.end() - 4, raw.end());
    raw_shell = bh2u(rebuilt);
  }
  // The node adds inputs, and may add a change output, so the position of the p2pk output is not
  // known beforehand. That is why the loop further down registers each output instead of a fixed
  // index.
  const json funded = rpc("fundrawtransaction", json::array({raw_shell}));
  const json signed_tx = rpc("signrawtransactionwithwallet", json::array({funded.at("hex")}));
  ASSERT_EQ(signed_tx.at("complete"), true);
  const std::string txid_b = node.rpc("sendrawtransaction", json::array({signed_tx.at("hex")})).get<std::string>();
  // One block confirms both payments, so the height read next is correct for both when it is
  // passed to the fake network.
  node.generate_to_address(1, node.get_new_address("bech32", kWallet));
  const int height = node.rpc("getblockcount").get<int>();

  // The scripted network answers what the node knows.
  auto started = create_and_start_event_loop();
  auto network = std::make_shared<FakeNetwork>(started.loop);
  network->set_height(height);
  for (const std::string& txid : {txid_a, txid_b}) {
    const std::string raw = node.rpc("getrawtransaction", json::array({txid, false})).get<std::string>();
    network->add_transaction(txid, raw);
    Transaction tx(raw);
    for (std::size_t i = 0; i < tx.outputs().size(); ++i) {
      const auto& out = tx.outputs()[i];
      // Change outputs are registered too. They do no harm, as the sweep asks for the script
      // hashes of its own keys alone.
      network->add_unspent(script_to_scripthash(ByteSpan(out.scriptpubkey)), txid, static_cast<int>(i), height,
                           out.value.sats());
    }
  }
  TempDir data;
  SimpleConfig config(json{{"vantorel_path", data.str()}});
  const std::string to = node.get_new_address("bech32", kWallet);
  PartialTransaction tx = run_sync(
      *started.loop, sweep({serialize_privkey(s1, true, "p2pkh"), serialize_privkey(s2, true, "p2wpkh-p2sh")},
                           network, config, to));
  // The signed transaction is complete at this point and the remaining checks talk to the node
  // directly, so the loop can go.
  started.loop->stop();
  started.loop->join();
  set_event_loop(nullptr);

  EXPECT_TRUE(tx.is_complete());
  // Two keys give three inputs: p2pkh and p2pk coins for the first key and one nested segwit coin
  // for the second. The set of types below confirms that none was found twice in place of another.
  EXPECT_EQ(tx.inputs().size(), 3u);
  std::set<std::string> types;
  for (const auto& in : tx.inputs()) types.insert(in.script_type);
  EXPECT_EQ(types, (std::set<std::string>{"p2pkh", "p2pk", "p2wpkh-p2sh"}));
  const std::string raw = tx.serialize();
  // Asks for a verdict without broadcasting, so the swept coins stay unspent on the node. The call
  // takes a list of transactions and answers with a list, hence the nested array and the first
  // element.
  const json verdict = node.rpc("testmempoolaccept", json::array({json::array({raw})})).at(0);
  EXPECT_EQ(verdict.at("allowed"), true) << json_dumps(verdict);
  EXPECT_EQ(verdict.at("txid").get<std::string>(), tx.txid().value_or(""));
}

}  // namespace
