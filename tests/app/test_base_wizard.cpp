// The wallet-creation wizard driven by a scripted front end: every page
// takes the next answer of a script.  Each created file is opened as a
// wallet and its first addresses are compared with addresses derived here
// from the seed or key by the BIP32 and address primitives alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/base_wizard.h"
#include "app/plugins.h"
#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "tests/support/scripted_wizard.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"
#include "wallet/storage.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"

namespace vantorel {
namespace {

using test_support::WalletTestConfig;

// ---------------------------------------------------------------------------
// The scripted front end (tests/support/scripted_wizard.h)

using test_support::Answer;
using test_support::PageShown;
using test_support::ScriptEnded;
using test_support::ScriptedWizard;
using test_support::back;
using test_support::derivation;
using test_support::multisig;
using test_support::ok;
using test_support::password;
using test_support::pick;
using test_support::restore;
using test_support::show_seed;
using test_support::text;

// ---------------------------------------------------------------------------
// Independent derivations

std::string hex_pub(const BIP32Node& node) { return bh2u(node.eckey().get_public_key_bytes(true)); }

// The program's own seed phrases: PBKDF2-HMAC-SHA512 over the phrase (the
// English test phrases are normalised already), salt "vantorel" + extension.
Bytes native_seed_bytes(const std::string& phrase, const std::string& extension) {
  // With an empty extension the salt is just "vantorel". The 64 bytes returned go to
  // BIP32Node::from_rootseed, so the expected keys come from the phrase without passing through
  // the wizard or the keystore code.
  return pbkdf2_hmac("sha512", to_bytes(phrase), to_bytes("vantorel" + extension), 2048, 64);
}

// Takes the account node, not the root, and derives 0/i below it: with the default count the keys
// at 0/0, 0/1 and 0/2. The caller must already have walked the account path, such as m/84'/2'/0'.
// Both children are unhardened, so public derivation suffices. The results are compared with
// get_receiving_addresses().
std::vector<std::string> single_sig_addresses(const BIP32Node& account, const std::string& txin_type, int count = 3) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const BIP32Node child = account.subkey_at_public_derivation(std::vector<std::uint32_t>{0, std::uint32_t(i)});
    out.push_back(pubkey_to_address(txin_type, hex_pub(child)));
  }
  return out;
}

// For each index i this takes child 0/i of every cosigner key, builds one m-of-n script from them
// and turns it into a p2wsh address. The xpubs must be account-level keys already, because nothing
// but 0/i is derived here.
std::vector<std::string> multisig_addresses(const std::vector<std::string>& xpubs, int m, int count = 3) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> keys;
    for (const auto& x : xpubs) {
      const BIP32Node child = BIP32Node::from_xkey(x).subkey_at_public_derivation(
          std::vector<std::uint32_t>{0, std::uint32_t(i)});
      keys.push_back(hex_pub(child));
    }
    // Sorting makes the script, and so the address, independent of the order in which the
    // cosigners were added. Comparing hex text gives the same order as comparing the bytes, since
    // all compressed keys have the same length.
    std::sort(keys.begin(), keys.end());
    // For 2 of 3 the items become 2, key, key, key, 3, OP_CHECKMULTISIG. The keys are turned back
    // from hex to bytes so that they are pushed as raw data.
    std::vector<ScriptItem> items{std::int64_t(m)};
    for (const auto& k : keys) items.emplace_back(bfh(k));
    items.emplace_back(std::int64_t(xpubs.size()));
    items.emplace_back(opcodes::OP_CHECKMULTISIG);
    out.push_back(redeem_script_to_address("p2wsh", construct_script(items)));
  }
  return out;
}

// The root seed is 32 equal bytes, so the same fill gives the same keys on every run. Tests that
// need unrelated keys must use different fill values; reusing one would turn a foreign cosigner
// into a duplicate.
BIP32Node test_root(std::uint8_t fill, const std::string& xtype) {
  return BIP32Node::from_rootseed(Bytes(32, fill), xtype);
}

// A key pair of fixed secret; its address for the script type.
std::string key_address(std::uint8_t fill, const std::string& txin_type) {
  // The import flows serialize the same Bytes(32, fill) as private keys, which is why this address
  // can be compared with what the wallet shows. The fill must not be 0, as zero is no valid secret
  // on the curve.
  return pubkey_to_address(txin_type, ECPrivkey(Bytes(32, fill)).get_public_key_hex(true));
}

// The BIP39 test vector "abandon ... about" with passphrase "TREZOR".
const std::string BIP39_PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// The expected side starts from this published seed instead of stretching the phrase again, so a
// mistake in the program's BIP39 code cannot cancel itself out in the comparison.
const std::string BIP39_TREZOR_SEED =
    "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c8"
    "1b2f001698e7463b04";

// A valid segwit seed of the program's format, fixed for the test run.
const std::string& cosigner_seed() {
  // The static is filled on the first call and shared afterwards. flows() is called more than once
  // and its lambdas ask for the seed again after the run; a fresh seed on each call would make the
  // script and the expected addresses disagree.
  static const std::string seed = Mnemonic("en").make_seed("segwit");
  return seed;
}

// ---------------------------------------------------------------------------
// Opening what the wizard wrote

struct Opened {
  // Members are released in reverse order: first this handle on the wallet, then the database,
  // then the storage.
  std::shared_ptr<WalletStorage> storage;
  std::shared_ptr<WalletDB> db;
  std::shared_ptr<Abstract_Wallet> wallet;
};

// Reads the wallet back from disk, so the checks see what was really written and not what the
// wizard still holds in memory. The order matters: decryption has to come before read(), whose
// text the database parses, and the wallet is built on that database.
Opened open_wallet(const std::string& path, SimpleConfig& config, const std::optional<std::string>& pw) {
  Opened o;
  o.storage = std::make_shared<WalletStorage>(path);
  // The password is used only for an encrypted file. A flow such as new_segwit_seed_with_extension
  // has a password but a plain file, and then pw is ignored here.
  if (o.storage->is_encrypted()) o.storage->decrypt(pw.value_or(""));
  o.db = std::make_shared<WalletDB>(o.storage->read(), /*manual_upgrades=*/false);
  o.wallet = Wallet(o.db, o.storage, config);
  return o;
}

// ---------------------------------------------------------------------------
// The flows

struct Flow {
  // Also used as the googletest parameter name, so it must be unique and made of letters, digits
  // and underscores only.
  std::string name;
  // One entry per answer, not per page: a page that refuses an answer takes the next one too. The
  // password answer must be last, because the flow test reads the file encryption flag from
  // answers.back().
  std::vector<Answer> answers;
  // The wallet's first receiving addresses, derived independently (after
  // the run: seeds shown are known then).
  std::function<std::vector<std::string>(const ScriptedWizard&)> expected_addresses;
  // Empty when the user sets none. A value here does not imply an encrypted file: the flag of the
  // password answer decides that, while the password alone already encrypts the keystore secrets.
  std::optional<std::string> password;  // the file's password
  std::string wallet_type;              // the stored entry
  // False for flows that create a new seed or store secrets under a password. The Back test then
  // compares only the names of the data entries instead of their values.
  bool deterministic = true;            // same data on every run
};

// Builds the whole list anew on each call. Keys come from fixed bytes or from cosigner_seed(), so
// two calls within one run agree. The lambdas run long after this function has returned, so they
// must capture the local nodes and strings by value.
std::vector<Flow> flows() {
  const BIP32Node xroot = test_root(7, "standard");
  // The node type fixes the script type of the wallet: "standard" gives p2pkh addresses, while the
  // p2wpkh-p2sh and p2wpkh nodes below give addresses of their own name. The export carries this
  // type, so the wizard can tell from the pasted text alone which wallet to make.
  const std::string xprv = xroot.subkey_at_private_derivation(std::string("m/44'/2'/0'")).to_xprv();
  const BIP32Node yroot = test_root(8, "p2wpkh-p2sh");
  const std::string ypub = yroot.subkey_at_private_derivation(std::string("m/49'/2'/0'")).to_xpub();
  const BIP32Node zroot = test_root(9, "p2wpkh");
  const std::string zprv = zroot.subkey_at_private_derivation(std::string("m/84'/2'/0'")).to_xprv();
  // Serves two flows: as a multisig key that a standard wallet must refuse, and as the accepted
  // third cosigner of the 2-of-3 wallet. Only the public half is exported, so that cosigner can
  // watch but not sign.
  const std::string watch_cosigner =
      test_root(10, "p2wsh").subkey_at_private_derivation(std::string("m/48'/2'/0'/2'")).to_xpub();
  // This key and the next two are cosigners that the 2-of-3 flow must turn down: a multisig key of
  // another type, a second one of yet another type, and a single-signature key that does not fit a
  // multisig wallet at all.
  const std::string other_standard = test_root(11, "standard").to_xpub();
  const std::string other_ypub_ms =
      test_root(12, "p2wsh-p2sh").subkey_at_private_derivation(std::string("m/48'/2'/0'/1'")).to_xpub();
  const std::string zpub_single = test_root(13, "p2wpkh").to_xpub();

  std::vector<Flow> out;
  out.push_back({"new_segwit_seed",
                 {pick("standard"), pick("choose_seed_type"), pick("create_segwit_seed"), show_seed(false),
                  text("confirm_seed", "$SEED"), password(std::nullopt, false)},
                 [](const ScriptedWizard& w) {
                   // For a segwit seed of the program's own format the account lies at m/0', so
                   // the first address is at m/0'/0/0. A standard seed, in the next flow, uses the
                   // root itself as the account.
                   const BIP32Node root = BIP32Node::from_rootseed(native_seed_bytes(w.last_seed, ""), "p2wpkh");
                   return single_sig_addresses(root.subkey_at_private_derivation(std::string("m/0'")), "p2wpkh");
                 },
                 std::nullopt, "standard", false});
  // The extension is asked twice, once to set it and once after the seed is confirmed. The true in
  // the password answer asks for file encryption, so open_wallet must decrypt before it can read.
  out.push_back({"new_standard_seed_with_extension",
                 {pick("standard"), pick("choose_seed_type"), pick("create_standard_seed"), show_seed(true),
                  text("line", "my extension"), text("confirm_seed", "$SEED"), text("line", "my extension"),
                  password("secret", true)},
                 [](const ScriptedWizard& w) {
                   const BIP32Node root =
                       BIP32Node::from_rootseed(native_seed_bytes(w.last_seed, "my extension"), "standard");
                   // No account step here: the root is the account and the first address is at
                   // m/0/0.
                   return single_sig_addresses(root, "p2pkh");
                 },
                 "secret", "standard", false});
  // Combines a password with a plain file: the storage must report itself unencrypted while the
  // secrets in the keystore entry are still encrypted.
  out.push_back({"new_segwit_seed_with_extension",
                 {pick("standard"), pick("choose_seed_type"), pick("create_segwit_seed"), show_seed(true),
                  text("line", "ext"), text("confirm_seed", "$SEED"), text("line", "ext"), password("pw", false)},
                 [](const ScriptedWizard& w) {
                   const BIP32Node root = BIP32Node::from_rootseed(native_seed_bytes(w.last_seed, "ext"), "p2wpkh");
                   return single_sig_addresses(root.subkey_at_private_derivation(std::string("m/0'")), "p2wpkh");
                 },
                 "pw", "standard", false});
  // A restored phrase is not confirmed, so the extension is asked only once. The third argument of
  // restore() asks for that page; with false, as in the 2-of-3 flow, no "line" answer may follow.
  out.push_back({"restore_segwit_seed_with_extension",
                 {pick("standard"), pick("restore_from_seed"), restore(cosigner_seed(), false, true),
                  text("line", "words"), password(std::nullopt, false)},
                 [](const ScriptedWizard&) {
                   const BIP32Node root =
                       BIP32Node::from_rootseed(native_seed_bytes(cosigner_seed(), "words"), "p2wpkh");
                   return single_sig_addresses(root.subkey_at_private_derivation(std::string("m/0'")), "p2wpkh");
                 },
                 std::nullopt, "standard"});
  // A BIP39 phrase does not say which script type or account it belongs to, so this flow has a
  // derivation page that the program's own seeds do not have. The expected root uses the
  // passphrase through BIP39_TREZOR_SEED, so a lost passphrase would change every address.
  out.push_back({"restore_bip39_with_passphrase",
                 {pick("standard"), pick("restore_from_seed"), restore(BIP39_PHRASE, true, true),
                  text("line", "TREZOR"), derivation("m/84'/2'/0'", "p2wpkh"), password(std::nullopt, false)},
                 [](const ScriptedWizard&) {
                   const BIP32Node root = BIP32Node::from_rootseed(bfh(BIP39_TREZOR_SEED), "p2wpkh");
                   return single_sig_addresses(root.subkey_at_private_derivation(std::string("m/84'/2'/0'")),
                                               "p2wpkh");
                 },
                 std::nullopt, "standard"});
  // The pasted key is already at account level. The lambda walks the same path from the captured
  // root, so both sides end at the same node.
  out.push_back({"master_xprv",
                 {pick("standard"), pick("restore_from_key"), text("add_xpub", xprv), password("pw", true)},
                 [xroot](const ScriptedWizard&) {
                   return single_sig_addresses(xroot.subkey_at_private_derivation(std::string("m/44'/2'/0'")),
                                               "p2pkh");
                 },
                 "pw", "standard", false});
  out.push_back({"master_ypub_watching",
                 {pick("standard"), pick("restore_from_key"), text("add_xpub", ypub), password(std::nullopt, false)},
                 [yroot](const ScriptedWizard&) {
                   return single_sig_addresses(yroot.subkey_at_private_derivation(std::string("m/49'/2'/0'")),
                                               "p2wpkh-p2sh");
                 },
                 std::nullopt, "standard"});
  // A p2wsh key is refused for a single-signature wallet and the keystore choice comes back, which
  // is why restore_from_key is picked a second time before the zprv.
  out.push_back({"master_zprv_after_refused_p2wsh_key",
                 {pick("standard"), pick("restore_from_key"), text("add_xpub", watch_cosigner), pick("restore_from_key"),
                  text("add_xpub", zprv), password(std::nullopt, false)},
                 [zroot](const ScriptedWizard&) {
                   return single_sig_addresses(zroot.subkey_at_private_derivation(std::string("m/84'/2'/0'")),
                                               "p2wpkh");
                 },
                 std::nullopt, "standard"});
  // Two addresses of different script types go in as one text, one per line. No key is involved,
  // so the wallet is watching-only.
  out.push_back({"imported_addresses",
                 {pick("imported"), text("add_xpub", key_address(1, "p2wpkh") + "\n" + key_address(2, "p2pkh")),
                  password(std::nullopt, false)},
                 [](const ScriptedWizard&) {
                   return std::vector<std::string>{key_address(1, "p2wpkh"), key_address(2, "p2pkh")};
                 },
                 std::nullopt, "imported"});
  // The first text is refused as a whole although its first line is a valid key. The page stays
  // and takes the second text, so this flow has one answer more than it has pages.
  out.push_back({"imported_private_keys",
                 {pick("imported"),
                  // one good and one bad key: refused by the page
                  text("add_xpub", serialize_privkey(Bytes(32, 3), true, "p2pkh") + "\nnot-a-key"),
                  text("add_xpub", serialize_privkey(Bytes(32, 3), true, "p2pkh") + "\n" +
                                       serialize_privkey(Bytes(32, 4), true, "p2wpkh")),
                  password("pw", true)},
                 [](const ScriptedWizard&) {
                   return std::vector<std::string>{key_address(3, "p2pkh"), key_address(4, "p2wpkh")};
                 },
                 "pw", "imported", false});
  // Each refused cosigner leads back to the keystore choice, so every attempt needs its own
  // restore_from_key. "$XPUB" offers the first cosigner's own key again, which must count as a
  // duplicate. None of the four refusals may leave a keystore behind, or the final wallet would
  // have the wrong cosigners.
  out.push_back({"multisig_2of3",
                 {pick("multisig"), multisig(2, 3), pick("choose_seed_type"), pick("create_segwit_seed"),
                  show_seed(false), text("confirm_seed", "$SEED"), ok("show_xpub"),
                  // refused cosigners: wrong type, mismatching type, duplicate
                  pick("restore_from_key"), text("add_cosigner", zpub_single), pick("restore_from_key"),
                  text("add_cosigner", other_standard), pick("restore_from_key"), text("add_cosigner", other_ypub_ms),
                  pick("restore_from_key"), text("add_cosigner", "$XPUB"),
                  // a software cosigner from its seed, then a watch-only one
                  pick("restore_from_seed"), restore(cosigner_seed(), false, false), pick("restore_from_key"),
                  text("add_cosigner", watch_cosigner), password("pw", true)},
                 [watch_cosigner](const ScriptedWizard& w) {
                   // In a multisig wallet a seed of the program gives its account at m/1' of a
                   // p2wsh root, not at m/0' as in a single-signature one. The watch-only key is
                   // already an account key and is used as it is.
                   const auto x1 = BIP32Node::from_rootseed(native_seed_bytes(w.last_seed, ""), "p2wsh")
                                       .subkey_at_private_derivation(std::string("m/1'"))
                                       .to_xpub();
                   const auto x2 = BIP32Node::from_rootseed(native_seed_bytes(cosigner_seed(), ""), "p2wsh")
                                       .subkey_at_private_derivation(std::string("m/1'"))
                                       .to_xpub();
                   return multisig_addresses({x1, x2, watch_cosigner}, 2);
                 },
                 "pw", "2of3", false});
  return out;
}

// googletest finds this overload by the argument's namespace and prints the flow's name in failure
// messages. It has to stay in the same namespace as Flow, otherwise the raw bytes of the struct
// would be printed.
void PrintTo(const Flow& flow, std::ostream* os) { *os << flow.name; }

class WizardFlowTest : public ::testing::TestWithParam<Flow> {
 protected:
  // googletest builds a new fixture object for each flow, so each run gets its own configuration
  // and directory object.
  WalletTestConfig env_;
};

// Runs one flow to its end, writes the wallet file, opens it again and checks the encryption, the
// wallet type, the addresses and the stored secrets. The ASSERT lines guard what follows: a wizard
// that has not finished has nothing to store.
TEST_P(WizardFlowTest, CreatesWalletWithExpectedAddresses) {
  const Flow flow = GetParam();
  ScriptedWizard w(env_.config(), flow.answers);
  w.run("new");
  ASSERT_TRUE(w.terminated);
  ASSERT_FALSE(w.aborted);
  // An answer left over would mean that a page was skipped or that an answer meant to be refused
  // was accepted.
  EXPECT_TRUE(w.script.empty());
  const std::string path = (std::filesystem::path(env_.dir().path()) / "wallet_1").string();
  w.create_storage(path);
  // create_storage uses up the password settings, so the same wizard cannot write a second wallet.
  EXPECT_FALSE(w.pw_args.has_value());

  const Opened o = open_wallet(path, env_.config(), flow.password);
  // The password page is the last one; its flag asks for file encryption.
  EXPECT_EQ(o.storage->is_encrypted(), flow.password.has_value() && flow.answers.back().flag);
  EXPECT_EQ(o.db->get("wallet_type").as_json(), flow.wallet_type);
  // Must come after the run: for new seeds the lambda reads w.last_seed, which is known only once
  // the seed page has been shown.
  const std::vector<std::string> expected = flow.expected_addresses(w);
  std::vector<std::string> got = o.wallet->get_receiving_addresses();
  // Imported addresses have no derivation index that fixes their order, so both sides are sorted
  // and must match in full. For the other wallets the order is part of the check.
  if (flow.wallet_type == "imported") {
    std::vector<std::string> want = expected;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  } else {
    // The wallet may hold more addresses than the three derived here, and only the leading ones
    // are compared. Without this check resize() could lengthen a short list with empty strings and
    // blur the failure.
    ASSERT_GE(got.size(), expected.size());
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
  }
  // Keystore encryption exactly when a password was given to a keystore
  // with secrets.
  const bool has_secrets = !o.wallet->is_watching_only();
  // The entry may be missing in a wallet without encryption, so false is the default.
  EXPECT_EQ(o.db->get("use_encryption", false).as_json().get<bool>(), flow.password.has_value() && has_secrets)
      << flow.name;
  if (flow.password && has_secrets) {
    // No secret is stored in the clear.
    for (const char* name : {"keystore", "x1/", "x2/", "x3/"}) {
      // A single-signature or imported wallet stores its keys under "keystore", a multisig wallet
      // under "x1/" and so on. Names that a wallet does not have yield no object and are skipped.
      const json stored = o.db->get(name).as_json();
      if (!stored.is_object()) continue;
      // The type is checked too because a keystore without a private key may hold something other
      // than a string here, as the watch-only cosigner does not have one to store.
      if (stored.contains("xprv") && stored["xprv"].is_string()) {
        EXPECT_FALSE(is_xprv(stored["xprv"].get<std::string>())) << name;
      }
      if (stored.contains("seed")) {
        // A phrase in the clear splits into many words, whereas the encrypted text must be a
        // single one without blanks.
        EXPECT_EQ(split_words(stored["seed"].get<std::string>()).size(), 1u) << name;
      }
      if (stored.contains("keypairs")) {
        for (const auto& [pub, secret] : stored["keypairs"].items()) {
          // The public keys may be readable, but the value beside each must not parse as a private
          // key.
          EXPECT_THROW(deserialize_privkey(secret.get<std::string>()), std::exception) << name;
        }
      }
    }
  }
}

// The last argument names each instance after its flow, so a single one can be selected, for
// example WizardPaths/WizardFlowTest.CreatesWalletWithExpectedAddresses/multisig_2of3.
INSTANTIATE_TEST_SUITE_P(WizardPaths, WizardFlowTest, ::testing::ValuesIn(flows()),
                         [](const ::testing::TestParamInfo<Flow>& info) { return info.param.name; });

// Back on every page of every flow: the page before (the first page of the
// previous step) comes again with the state it had then; Back on a page
// that cannot go back cancels.  Finishing from there gives the same wallet.
TEST(WizardBack, EveryPageOfEveryFlow) {
  WalletTestConfig env;
  for (const Flow& flow : flows()) {
    // The undisturbed run records for every page its stack, its data and the index of the next
    // answer. The runs below take both their scripts and their expected values from it.
    ScriptedWizard reference(env.config(), flow.answers);
    reference.run("new");
    ASSERT_TRUE(reference.terminated) << flow.name;
    const auto& pages = reference.pages;
    for (std::size_t k = 0; k < pages.size(); ++k) {
      SCOPED_TRACE(flow.name + " back at page " + std::to_string(k) + " (" + pages[k].page + ")");
      const std::vector<std::string>& stack_k = pages[k].stack;
      // Replays the answers given before page k and then goes back there. In new_segwit_seed, page
      // 3 is show_seed: the script starts with answers 0 to 2 and back("show_seed"), returns to
      // page 2, and continues with answers 2 to 5, eight entries in all.
      std::vector<Answer> script(flow.answers.begin(), flow.answers.begin() + pages[k].answer_index);
      script.push_back(back(pages[k].page));
      // With one entry on the stack there is no earlier step to return to. This is so on the first
      // page, and again wherever the wizard has cleared the stack because the steps before are
      // final.
      if (stack_k.size() <= 1) {
        ScriptedWizard w(env.config(), script);
        EXPECT_THROW(w.run("new"), UserCancelled);
        EXPECT_FALSE(w.terminated);
        continue;
      }
      // The step that runs again is the one below the top; its first page
      // is the earliest page before k still inside it.
      const std::size_t keep = stack_k.size() - 1;
      // One step can show several pages, such as show_seed, the extension and confirm_seed, and
      // Back starts a step over from its first page. So j moves down as long as the page before
      // still has the same lowest keep entries on its stack. The size test has to come before
      // std::equal, which would otherwise read past the end of a shorter stack.
      std::size_t j = k;
      while (j > 0 && pages[j - 1].stack.size() >= keep &&
             std::equal(stack_k.begin(), stack_k.begin() + keep, pages[j - 1].stack.begin()))
        --j;
      // Resumes at the first answer for page j, so the answers between j and k are given a second
      // time, including any that are refused.
      script.insert(script.end(), flow.answers.begin() + pages[j].answer_index, flow.answers.end());
      ScriptedWizard w(env.config(), script);
      w.run("new");
      ASSERT_GT(w.pages.size(), k + 1);
      // Page k is the one where Back was pressed, so the page shown again is entry k + 1. It must
      // match the recorded page j, including the wizard's data at that time; anything the
      // abandoned step had stored would show up here.
      const PageShown& again = w.pages[k + 1];
      EXPECT_EQ(again.page, pages[j].page);
      EXPECT_EQ(again.title, pages[j].title);
      EXPECT_EQ(again.stack, pages[j].stack);
      EXPECT_EQ(again.data, pages[j].data);
      EXPECT_EQ(again.seed_type, pages[j].seed_type);
      ASSERT_TRUE(w.terminated);
      EXPECT_FALSE(w.aborted);
      EXPECT_TRUE(w.script.empty());
      // Back must also drop keystores that the abandoned step added. Otherwise the repeated
      // answers would add them a second time.
      EXPECT_EQ(w.keystores.size(), reference.keystores.size());
      if (flow.deterministic) {
        EXPECT_EQ(w.data, reference.data);
      } else {
        // A new seed or encrypted secrets differ from run to run, so only the set of entry names
        // can be compared. It still reveals entries that were left behind or lost.
        std::set<std::string> want, got;
        for (const auto& [key, value] : reference.data.items()) want.insert(key);
        for (const auto& [key, value] : w.data.items()) got.insert(key);
        EXPECT_EQ(got, want);
      }
      EXPECT_EQ(w.data.value("seed_type", json()), reference.data.value("seed_type", json()));
    }
  }
}

// Going back from a new seed to a master key leaves no seed type behind.
TEST(WizardBack, AbandonedSeedLeavesNoSeedType) {
  WalletTestConfig env;
  const std::string xpub = test_root(21, "standard").to_xpub();
  // The first Back leads from the seed page to the seed type choice, the second from there to the
  // keystore choice, where the master key is picked instead.
  ScriptedWizard w(env.config(), {pick("standard"), pick("choose_seed_type"), pick("create_segwit_seed"),
                                  back("show_seed"), back("choice"), pick("restore_from_key"), text("add_xpub", xpub),
                                  password(std::nullopt, false)});
  w.run("new");
  ASSERT_TRUE(w.terminated);
  // at() throws when the entry is missing, so this requires the entry to be present and null.
  EXPECT_TRUE(w.data.at("seed_type").is_null());
  EXPECT_EQ(w.data.at("keystore").at("xpub"), xpub);
}

TEST(Wizard, FirstPageListsRegisteredKindsOnly) {
  WalletTestConfig env;
  ScriptedWizard w(env.config(), {});
  // With no answers left the front end throws ScriptEnded as soon as a page asks for one. The page
  // has been recorded by then, so its texts can be examined. Other tests below stop the wizard at
  // the page of interest in the same way.
  EXPECT_THROW(w.run("new"), ScriptEnded);
  ASSERT_EQ(w.pages.size(), 1u);
  EXPECT_EQ(w.pages[0].title, "Create new wallet");
  EXPECT_EQ(w.pages[0].message, "What kind of wallet do you want to create?");
  EXPECT_EQ(w.pages[0].keys, (std::vector<std::string>{"standard", "multisig", "imported"}));
}

TEST(Wizard, KeystoreChoicesForStandardAndLaterCosigners) {
  WalletTestConfig env;
  // The script runs out at the second cosigner's choice. The six pages are the wallet kind, the
  // 2-of-2 page, the first choice, the key entry, the xpub page and the second choice.
  ScriptedWizard w(env.config(), {pick("multisig"), multisig(2, 2), pick("restore_from_key"),
                                  text("add_cosigner", test_root(30, "p2wsh").to_xpub()), ok("show_xpub")});
  EXPECT_THROW(w.run("new"), ScriptEnded);
  ASSERT_EQ(w.pages.size(), 6u);
  EXPECT_EQ(w.pages[2].title, "Add cosigner (1 of 2)");
  EXPECT_EQ(w.pages[2].keys,
            (std::vector<std::string>{"choose_seed_type", "restore_from_seed", "restore_from_key", "choose_hw_device"}));
  EXPECT_EQ(w.pages[3].index, 1);
  EXPECT_EQ(w.pages[5].title, "Add cosigner (2 of 2)");
  EXPECT_EQ(w.pages[5].message, "Add a cosigner to your multi-sig wallet");
  // Compared with the first cosigner's list, choose_seed_type is gone and entering a key comes
  // first: creating a new seed is offered for the first keystore only.
  EXPECT_EQ(w.pages[5].keys, (std::vector<std::string>{"restore_from_key", "restore_from_seed", "choose_hw_device"}));
  EXPECT_EQ(w.data.at("wallet_type"), "2of2");
  // The first cosigner is final: Back reaches its xpub page, no further.
  EXPECT_EQ(w.pages[5].stack, (std::vector<std::string>{"show_xpub_and_add_cosigners", "choose_keystore"}));
}

TEST(Wizard, CosignerRefusals) {
  WalletTestConfig env;
  const std::string first = test_root(40, "p2wsh").subkey_at_private_derivation(std::string("m/1'")).to_xpub();
  struct Case {
    std::string key;
    std::string error;
  };
  // A p2wpkh key is refused for its type alone. The "standard" and p2wsh-p2sh keys are possible in
  // a multisig wallet and fail only because the first cosigner is p2wsh. The last case has the
  // right type but repeats the first cosigner's key.
  const std::vector<Case> cases = {
      {test_root(41, "p2wpkh").to_xpub(), "Wrong key type p2wpkh"},
      {test_root(42, "standard").to_xpub(), "Cannot add this cosigner:\nTheir key type is 'standard', we are 'p2wsh'"},
      {test_root(43, "p2wsh-p2sh").to_xpub(),
       "Cannot add this cosigner:\nTheir key type is 'p2wsh-p2sh', we are 'p2wsh'"},
      {first, "Error: duplicate master public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedWizard w(env.config(), {pick("multisig"), multisig(2, 3), pick("restore_from_key"),
                                    text("add_cosigner", first), ok("show_xpub"), pick("restore_from_key"),
                                    text("add_cosigner", c.key)});
    EXPECT_THROW(w.run("new"), ScriptEnded);
    EXPECT_EQ(w.errors, std::vector<std::string>{c.error});
    // Only the first cosigner may remain. Together with the title "2 of 3" below, this shows that
    // a refused key does not use up a place.
    EXPECT_EQ(w.keystores.size(), 1u);
    EXPECT_EQ(w.pages.back().page, "choice");
    EXPECT_EQ(w.pages.back().title, "Add cosigner (2 of 3)");
  }
  // A cosigner seed must be of the program's own format with a cosigner
  // type; a BIP39 phrase goes through the derivation page, where the first
  // cosigner's script type is preselected and the choices hidden.
  ScriptedWizard w(env.config(), {pick("multisig"), multisig(2, 3), pick("restore_from_key"),
                                  text("add_cosigner", first), ok("show_xpub"), pick("restore_from_seed"),
                                  restore("not a seed at all", false, false), restore(BIP39_PHRASE, true, false)});
  EXPECT_THROW(w.run("new"), ScriptEnded);
  // The invalid phrase is refused by the page itself and lands in refusals, not in errors. The
  // same page then accepts the BIP39 phrase.
  EXPECT_EQ(w.refusals, std::vector<std::string>{"not a seed at all"});
  EXPECT_EQ(w.pages.back().page, "derivation");
  EXPECT_TRUE(w.pages.back().flag);
  // Index 2 is the third choice, m/48'/2'/0'/2', which belongs to the p2wsh type of the first
  // cosigner.
  EXPECT_EQ(w.pages.back().index, 2);
  // No lookup of account keys is handed to the page for a multisig wallet, unlike the standard
  // wallet in Bip39PageOffersAccountDiscoveryAndDefaults.
  EXPECT_FALSE(w.last_account_xpub);
  ASSERT_EQ(w.last_choices.size(), 3u);
  EXPECT_EQ(w.last_choices[0].derivation, "m/45'/0");
  EXPECT_EQ(w.last_choices[1].derivation, "m/48'/2'/0'/1'");
  EXPECT_EQ(w.last_choices[2].derivation, "m/48'/2'/0'/2'");
}

TEST(Wizard, StandardWalletRefusesMultisigKeyType) {
  WalletTestConfig env;
  ScriptedWizard w(env.config(), {pick("standard"), pick("restore_from_key"),
                                  text("add_xpub", test_root(50, "p2wsh").to_xpub())});
  EXPECT_THROW(w.run("new"), ScriptEnded);
  EXPECT_EQ(w.errors, std::vector<std::string>{"Wrong key type p2wsh"});
  // The key was refused before anything was stored, and the wizard is back at the keystore choice
  // instead of ending.
  EXPECT_TRUE(w.keystores.empty());
  EXPECT_EQ(w.pages.back().title, "Keystore");
}

TEST(Wizard, Bip39PageOffersAccountDiscoveryAndDefaults) {
  WalletTestConfig env;
  // The invalid path is refused and the script is then empty, so the derivation page stays the
  // last one and its choices can be examined.
  ScriptedWizard w(env.config(), {pick("standard"), pick("restore_from_seed"), restore(BIP39_PHRASE, true, true),
                                  text("line", "TREZOR"), derivation("not a path", "p2wpkh")});
  EXPECT_THROW(w.run("new"), ScriptEnded);
  // The passphrase page of a BIP39 restore warns about blanks.
  const PageShown& passphrase = w.pages[3];
  EXPECT_EQ(passphrase.title, "Seed extension");
  EXPECT_TRUE(passphrase.flag);
  EXPECT_EQ(passphrase.message,
            "You may extend your seed with custom words.\nYour seed extension must be saved together with your "
            "seed.|Note that this is NOT your encryption password.\nIf you do not know what this is, leave this "
            "field empty.");
  const PageShown& page = w.pages.back();
  EXPECT_EQ(page.title, "Script type and Derivation path");
  // The third choice, m/84'/2'/0', is preselected. The flag checked next is false because a
  // standard wallet may pick any of the script types.
  EXPECT_EQ(page.index, 2);
  EXPECT_FALSE(page.flag);
  EXPECT_EQ(w.refusals, std::vector<std::string>{"not a path"});
  ASSERT_EQ(w.last_choices.size(), 3u);
  EXPECT_EQ(w.last_choices[0].derivation, "m/44'/2'/0'");
  EXPECT_EQ(w.last_choices[1].derivation, "m/49'/2'/0'");
  EXPECT_EQ(w.last_choices[2].derivation, "m/84'/2'/0'");
  ASSERT_TRUE(w.last_account_xpub);
  const BIP32Node root = BIP32Node::from_rootseed(bfh(BIP39_TREZOR_SEED), "standard");
  // The callback takes the path as numbers; adding 0x80000000 marks a BIP32 step as hardened, so
  // this is m/84'/2'/1'. Account 1 is not among the offered choices, so the key must come from the
  // path passed in. It must also come from the seed with the passphrase, and is exported as
  // "standard" despite the 84' path.
  EXPECT_EQ(w.last_account_xpub({84 | 0x80000000u, 2 | 0x80000000u, 1 | 0x80000000u}),
            root.subkey_at_private_derivation(std::string("m/84'/2'/1'")).to_xpub());
}

TEST(Wizard, DerivationPageShowsUnsupportedScriptTypeAndAsksAgain) {
  // A front end whose page raises ScriptTypeNotSupported once.
  class Refusing : public ScriptedWizard {
   public:
    using ScriptedWizard::ScriptedWizard;
    int calls = 0;
    void derivation_and_script_type_gui_specific_dialog(const std::string& title, const std::string& m1,
                                                        const std::string& m2,
                                                        const std::vector<ScriptTypeChoice>& choices, TextTest test,
                                                        int idx, GetAccountXpub x, bool hide,
                                                        DerivationNext next) override {
      // The first call throws before it reaches the base class, so it takes no answer from the
      // script. The second call goes through, which is why one derivation answer is enough.
      if (calls++ == 0) throw ScriptTypeNotSupported("This device does not do that.");
      ScriptedWizard::derivation_and_script_type_gui_specific_dialog(title, m1, m2, choices, test, idx, x, hide, next);
    }
  };
  WalletTestConfig env;
  Refusing w(env.config(), {pick("standard"), pick("restore_from_seed"), restore(BIP39_PHRASE, true, false),
                            derivation("m/49'/2'/0'", "p2wpkh-p2sh"), password(std::nullopt, false)});
  w.run("new");
  // One call that was refused and one after the error had been shown. The wizard must ask again
  // instead of ending or cancelling.
  EXPECT_EQ(w.calls, 2);
  EXPECT_EQ(w.errors, std::vector<std::string>{"This device does not do that."});
  ASSERT_TRUE(w.terminated);
  EXPECT_EQ(w.data.at("seed_type"), "bip39");
  EXPECT_EQ(w.data.at("keystore").at("derivation"), "m/49'/2'/0'");
}

TEST(Wizard, NewSeedNeedsSeedAndExtensionTypedAgain) {
  WalletTestConfig env;
  // Ten answers meet eight pages: "wrong words" and "ex" are refused, and the same page then takes
  // the next answer. The extension has to match exactly, since a prefix like "ex" for "ext" would
  // give different keys.
  ScriptedWizard w(env.config(), {pick("standard"), pick("choose_seed_type"), pick("create_segwit_seed"),
                                  show_seed(true), text("line", "ext"), text("confirm_seed", "wrong words"),
                                  text("confirm_seed", "$SEED"), text("line", "ex"), text("line", "ext"),
                                  password(std::nullopt, false)});
  w.run("new");
  ASSERT_TRUE(w.terminated);
  EXPECT_EQ(w.refusals, (std::vector<std::string>{"wrong words", "ex"}));
  EXPECT_EQ(w.page_names(), (std::vector<std::string>{"choice", "choice", "choice", "show_seed", "line",
                                                       "confirm_seed", "line", "password"}));
  EXPECT_EQ(w.pages[6].title, "Confirm Seed Extension");
  EXPECT_EQ(w.data.at("seed_type"), "segwit");
  EXPECT_EQ(w.data.at("keystore").at("passphrase"), "ext");
  // Without the debug_seed setting the confirmation page must start empty, so the user really
  // types the phrase.
  EXPECT_EQ(w.pages[5].prefill, "");
}

TEST(Wizard, DebugSeedPrefillsOnlyInDebugBuilds) {
  WalletTestConfig env(json{{"debug_seed", true}});
  ScriptedWizard w(env.config(), {pick("standard"), pick("choose_seed_type"), pick("create_standard_seed"),
                                  show_seed(false)});
  EXPECT_THROW(w.run("new"), ScriptEnded);
  // The prefill is meaningful only on the confirmation page, so the test stops if another page
  // came last.
  ASSERT_EQ(w.pages.back().page, "confirm_seed");
#ifdef NDEBUG
  // In a build with NDEBUG the setting has no effect, so a seed cannot be confirmed without typing
  // it.
  EXPECT_EQ(w.pages.back().prefill, "");
#else
  EXPECT_EQ(w.pages.back().prefill, w.last_seed);
#endif
}

TEST(Wizard, ImportPages) {
  WalletTestConfig env;
  // Addresses: a watching-only wallet, so the password page cannot encrypt.
  ScriptedWizard w(env.config(), {pick("imported"), text("add_xpub", key_address(5, "p2wpkh")),
                                  password(std::nullopt, false)});
  w.run("new");
  ASSERT_TRUE(w.terminated);
  EXPECT_EQ(w.pages[1].title, "Import Litecoin Addresses");
  EXPECT_TRUE(w.pages[1].flag);  // several lines, WIF help
  // On the password page this flag is set for a wallet without secrets. The private key case below
  // expects false.
  EXPECT_TRUE(w.pages.back().flag);
  // Each address maps to an empty object, because nothing but the address is known. There is also
  // no keystore entry, as the next check shows.
  EXPECT_EQ(w.data.at("addresses"), (json{{key_address(5, "p2wpkh"), json::object()}}));
  EXPECT_FALSE(w.data.contains("keystore"));

  // Private keys: the map holds script type and public key of each.
  ScriptedWizard k(env.config(), {pick("imported"), text("add_xpub", serialize_privkey(Bytes(32, 6), true, "p2wpkh")),
                                  password(std::nullopt, false)});
  k.run("new");
  ASSERT_TRUE(k.terminated);
  EXPECT_FALSE(k.pages.back().flag);
  const std::string pubkey = ECPrivkey(Bytes(32, 6)).get_public_key_hex(true);
  EXPECT_EQ(k.data.at("addresses"),
            (json{{key_address(6, "p2wpkh"), json{{"type", "p2wpkh"}, {"pubkey", pubkey}}}}));
  EXPECT_EQ(k.data.at("keystore").at("type"), "imported");

  // Text that is neither (a front end that does not test) ends the wizard
  // as aborted.
  ScriptedWizard a(env.config(), {});
  // Set by hand because on_import is called directly, without the steps that would have chosen the
  // wallet kind.
  a.wallet_type = "imported";
  a.on_import("neither addresses nor keys");
  EXPECT_TRUE(a.terminated);
  EXPECT_TRUE(a.aborted);
}

TEST(Wizard, CreateStorageRefusesExistingPathAndWritesNothing) {
  WalletTestConfig env;
  // A finished wizard is needed, since create_storage works from the data and password settings
  // left by the run.
  ScriptedWizard w(env.config(), {pick("standard"), pick("restore_from_key"),
                                  text("add_xpub", test_root(60, "standard").to_xpub()), password(std::nullopt, false)});
  w.run("new");
  ASSERT_TRUE(w.terminated);
  const std::string path = (std::filesystem::path(env.dir().path()) / "taken").string();
  { std::ofstream(path) << "precious"; }
  try {
    w.create_storage(path);
    FAIL() << "no error";
  } catch (const VantorelError& e) {
    // The message is compared as well, so that a different failure with the same exception type
    // does not pass.
    EXPECT_STREQ(e.what(), "file already exists at path");
  }
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "precious");
  // A dangling link counts as taken too.
  const std::string link = (std::filesystem::path(env.dir().path()) / "link").string();
  std::filesystem::create_symlink(std::filesystem::path(env.dir().path()) / "nowhere", link);
  // exists() follows links and reports false for a dangling one, so testing the target alone would
  // treat the path as free. Writing through the link would then create the file "nowhere", which
  // the next check rules out.
  EXPECT_THROW(w.create_storage(link), VantorelError);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(env.dir().path()) / "nowhere"));
  // The settings survive the refusal; another path works once.
  ASSERT_TRUE(w.pw_args.has_value());
  const std::string other = (std::filesystem::path(env.dir().path()) / "free").string();
  // The refused attempts must not have used up the settings, so this call succeeds. It does use
  // them up, and the next call fails with std::logic_error even though its path is free.
  auto [storage, db] = w.create_storage(other);
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_THROW(w.create_storage((std::filesystem::path(env.dir().path()) / "again").string()), std::logic_error);
}

TEST(Wizard, StackOperations) {
  WalletTestConfig env;
  ScriptedWizard w(env.config(), {});
  EXPECT_FALSE(w.can_go_back());
  // On an empty stack this does nothing: no exception and no change.
  w.go_back();  // nothing to go back to
  w.run("");    // an empty action only marks the place
  EXPECT_EQ(w.stack().size(), 1u);
  // Set after the first entry was pushed and before the second. Going back restores the data as it
  // was when the remaining entry was pushed, not the data the dropped one started with, so the
  // mark disappears.
  w.data["mark"] = 1;
  w.run("");
  EXPECT_TRUE(w.can_go_back());
  // With false only the stack and the data are restored; the step that is now on top is not run
  // again.
  w.go_back(/*rerun_previous=*/false);
  EXPECT_EQ(w.stack().size(), 1u);
  EXPECT_FALSE(w.data.contains("mark"));
  w.reset_stack();
  EXPECT_TRUE(w.stack().empty());
  try {
    // An unknown name is reported by an exception with the name in its text, so a misspelt step
    // cannot pass as a step without pages.
    w.run("no_such_step");
    FAIL() << "no error";
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "unknown action: no_such_step");
  }
}

// A plugin that owns steps gets them while it is the current plugin.
TEST(Wizard, PluginStepsTakePrecedence) {
  // Claims choose_keystore, a name the wizard also has a step for, so the test can tell which of
  // the two ran.
  class StepPlugin : public BasePlugin, public WizardStepPlugin {
   public:
    StepPlugin() : BasePlugin(nullptr, nullptr, "steps") {}
    std::vector<std::string> ran;
    bool has_wizard_step(const std::string& name) const override { return name == "choose_keystore"; }
    void run_wizard_step(const std::string& name, BaseWizard&, const WizardStepArgs& args) override {
      // Records the name together with the first argument, which shows that run() passes its extra
      // arguments on to the plugin.
      ran.push_back(name + ":" + args.at<std::string>(0));
    }
    std::string get_action(const json&) override { return "choose_keystore"; }
  };
  WalletTestConfig env;
  // Declared before the wizard and therefore destroyed after it, so w.plugin does not outlive the
  // object it points to.
  StepPlugin p;
  ScriptedWizard w(env.config(), {});
  // The plugin in the action becomes the current plugin. If the wizard's own choose_keystore had
  // run instead, it would have shown a page, and the empty script would have thrown ScriptEnded.
  w.run(WizardAction(&p, "choose_keystore"), "x");
  EXPECT_EQ(p.ran, std::vector<std::string>{"choose_keystore:x"});
  EXPECT_EQ(w.plugin, static_cast<BasePlugin*>(&p));
  EXPECT_TRUE(w.pages.empty());
}

TEST(Wizard, UpgradeDbTerminatesOrRaisesTheFailure) {
  WalletTestConfig env;
  ScriptedWizard w(env.config(), {});
  // With manual upgrades the old version is kept after loading, so requires_upgrade() is true and
  // the upgrade is left to the wizard.
  auto old = std::make_shared<WalletDB>(R"({"seed_version": 32, "wallet_type": "standard"})", /*manual_upgrades=*/true);
  ASSERT_TRUE(old->requires_upgrade());
  // No storage is passed, so what is checked is the upgrade of the database object in memory and
  // the wizard's end state.
  w.upgrade_db(nullptr, old);
  EXPECT_TRUE(w.terminated);
  EXPECT_FALSE(w.aborted);
  EXPECT_FALSE(old->requires_upgrade());

  // A database that cannot be upgraded: the failure reaches the front end
  // and the wizard does not end.
  ScriptedWizard f(env.config(), {});
  auto current = std::make_shared<WalletDB>("", /*manual_upgrades=*/true);
  EXPECT_THROW(f.upgrade_db(nullptr, current), std::logic_error);
  EXPECT_FALSE(f.terminated);
}

}  // namespace
}  // namespace vantorel
