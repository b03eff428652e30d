// The keystore kinds: key origins found in partial transactions, signing of
// transactions and messages, message decryption, passwords, the legacy
// scheme, and lookups from several threads.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/tx_sign.h"
#include "core/util.h"
#include "tests/support/test_util.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"

using namespace vantorel;
using test_support::error_text;

namespace {

// BIP39 test phrase for all-zero entropy: eleven times the first list word, then "about", which
// carries the checksum.
constexpr const char* kAbandonAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// Lower case matters here: format_seed and get_hex_seed are compared with this exact text, while
// an upper-case form is fed in separately.
constexpr const char* kOldSeed = "0123456789abcdef0123456789abcdef";
// Computed for kOldSeed with an independent implementation of the scheme
// (100000 SHA-256 rounds; offsets from sha256d("<n>:<for_change>:" | mpk)).
constexpr const char* kOldMpk =
    "7a4a6acb200cb895e5c518fe1d5c094de578cf4e86daf61e4e283a22456551cf"
    "3a25f28e9ed6316de40e5cb6e33313e80898e1f3e0011e84dcaeb6c6e260328a";

using Path = std::vector<std::uint32_t>;
// Added to an index it gives the hardened form, so 84 + H stands for 84' in the paths below.
constexpr std::uint32_t H = BIP32_PRIME;

// Builds a fresh keystore on every call, so a test may set a password or add a seed without
// touching the others. It holds the private account key at depth 3 and knows its root fingerprint
// and prefix.
std::shared_ptr<BIP32_KeyStore> account_keystore() { return from_bip39_seed(kAbandonAbout, "", "m/84'/1'/0'"); }

// An input spending an unknown coin, with the given keys and origins.
std::shared_ptr<PartialTxInput> input_with(const std::vector<Bytes>& pubkeys,
                                           const std::map<Bytes, KeyOrigin>& origins, std::uint8_t prev = 1) {
  // The byte prev fills the whole transaction id. Inputs that share a transaction need different
  // values, or they would spend the same outpoint.
  auto txin = std::make_shared<PartialTxInput>(TxOutpoint(Bytes(32, prev), 0));
  txin->pubkeys = pubkeys;
  txin->bip32_paths = origins;
  // One key makes a single-signature input, several make a 2-of-n multisig. An empty list is not
  // supported: it reaches pubkeys.at(0) below, which throws.
  txin->script_type = pubkeys.size() == 1 ? "p2wpkh" : "p2wsh";
  txin->num_sig = pubkeys.size() == 1 ? 1 : 2;
  std::string address;
  if (pubkeys.size() > 1) {
    std::vector<std::string> hex;
    for (const auto& pk : pubkeys) hex.push_back(bh2u(pk));
    // The threshold of 2 has to agree with num_sig above, and the keys go into the script in the
    // order given.
    const std::string script = multisig_script(hex, 2);
    txin->witness_script = bfh(script);
    address = redeem_script_to_address("p2wsh", script);
  } else {
    address = public_key_to_p2wpkh(pubkeys.at(0));
  }
  // The spent output must pay to the address of the very same key or script, because signing
  // hashes data taken from it.
  txin->set_witness_utxo(TxOutput(address_to_script_bytes(address), TxOutputValue(100000)));
  txin->trusted_value_sats = 100000;  // as the wallet knows its own coins
  return txin;
}

PartialTransaction tx_of(std::vector<std::shared_ptr<PartialTxInput>> inputs) {
  // Pays 90000 of the 100000 satoshis each input brings, so a transaction with one input leaves
  // 10000 as fee.
  auto out = PartialTxOutput::from_address_and_value(public_key_to_p2wpkh(ECPrivkey(Bytes(32, 0x33)).get_public_key_bytes()),
                                                     TxOutputValue(90000));
  return PartialTransaction::from_io(std::move(inputs), {out});
}

// Wraps a path so that it compares directly with the result of get_pubkey_derivation, where an
// empty optional means the key is not ours.
std::optional<PubkeyDerivation> path_answer(const Path& p) { return PubkeyDerivation(p); }

}  // namespace

// ---------------------------------------------------------------------------
// Key origins in partial transactions

TEST(KeyOrigins, PubkeyDerivationOfABip32Keystore) {
  // One key, branch 1 and index 7, is paired with many claimed origins. The keystore has to find
  // it by deriving, not by believing the claim.
  const auto ks = account_keystore();
  const Bytes root_fp = bfh(*ks->get_root_fingerprint());
  // Fingerprint of the account node itself, three levels below the root. A path given with it
  // starts at the account, so it is just branch and index.
  const Bytes own_fp = ks->get_bip32_node_for_xpub()->calc_fingerprint_of_this_node();
  const Bytes foreign_fp = bfh("deadbeef");
  const Path prefix = {84 + H, 1 + H, 0 + H};
  const Bytes key17 = ks->derive_pubkey(1, 7);

  // Here suffix is the answer expected by default and full the one with only_der_suffix off. Both
  // are empty when the claimed path does not lead to the key.
  struct Case {
    const char* what;
    Bytes fp;
    Path path;
    std::optional<PubkeyDerivation> suffix;
    std::optional<PubkeyDerivation> full;
  };
  // A foreign fingerprint does not rule a key out as long as the last two steps derive it. The
  // full answer is built from the keystore's own prefix, not from the claim: 49'/1'/0'/1/7 still
  // yields 84'/1'/0'/1/7. With 1/7/0 below the prefix the last two steps are 7/0, and 7 is no
  // valid branch.
  const std::vector<Case> cases = {
      {"root fingerprint, our prefix", root_fp, {84 + H, 1 + H, 0 + H, 1, 7}, path_answer({1, 7}),
       path_answer({84 + H, 1 + H, 0 + H, 1, 7})},
      {"foreign fingerprint, path ends in 1/7", foreign_fp, {44 + H, 9 + H, 1, 7}, path_answer({1, 7}),
       path_answer({84 + H, 1 + H, 0 + H, 1, 7})},
      {"our own node's fingerprint", own_fp, {1, 7}, path_answer({1, 7}), path_answer({84 + H, 1 + H, 0 + H, 1, 7})},
      {"root fingerprint, another prefix ending 1/7", root_fp, {49 + H, 1 + H, 0 + H, 1, 7}, path_answer({1, 7}),
       path_answer({84 + H, 1 + H, 0 + H, 1, 7})},
      {"derives to another key", root_fp, {84 + H, 1 + H, 0 + H, 1, 8}, std::nullopt, std::nullopt},
      {"foreign fingerprint, another key", foreign_fp, {0, 7}, std::nullopt, std::nullopt},
      {"three elements below the prefix", root_fp, {84 + H, 1 + H, 0 + H, 1, 7, 0}, std::nullopt, std::nullopt},
      {"hardened branch", foreign_fp, {1 + H, 7}, std::nullopt, std::nullopt},
      {"hardened index", foreign_fp, {1, 7 + H}, std::nullopt, std::nullopt},
      {"branch 2", own_fp, {2, 7}, std::nullopt, std::nullopt},
      {"a single element", own_fp, {7}, std::nullopt, std::nullopt},
      {"empty path", root_fp, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The key stays the same in each case and the recorded origin is what varies, so a differing
    // answer comes from the origin.
    const auto txin = input_with({key17}, {{key17, {c.fp, c.path}}});
    EXPECT_EQ(ks->get_pubkey_derivation(key17, *txin), c.suffix);
    EXPECT_EQ(ks->get_pubkey_derivation(key17, *txin, /*only_der_suffix=*/false), c.full);
  }
  // A key without an origin entry.
  const auto txin = input_with({key17}, {});
  // The key does belong to the keystore, but without a recorded path there is nothing to derive
  // and compare, so it goes unrecognised.
  EXPECT_EQ(ks->get_pubkey_derivation(key17, *txin), std::nullopt);
  // Outputs carry origins too.
  PartialTxOutput txout(Bytes{0x51}, TxOutputValue(1));
  // The output's script has nothing to do with key17. The origin entry alone is enough for the key
  // to be recognised.
  txout.bip32_paths[key17] = {root_fp, {84 + H, 1 + H, 0 + H, 1, 7}};
  EXPECT_EQ(ks->get_pubkey_derivation(key17, txout), path_answer({1, 7}));
}

TEST(KeyOrigins, WithoutAKnownPrefixOnlyTheSuffixIsGiven) {
  // An xpub carries its depth but not the path that led to it, so a keystore made from one cannot
  // tell its full derivation.
  const auto account = account_keystore();
  const auto ks = from_xpub(*account->xpub());  // depth 3: no origin
  ASSERT_EQ(ks->get_derivation_prefix(), std::nullopt);
  const Bytes key = ks->derive_pubkey(0, 3);
  // The transaction states the complete path, yet the keystore does not adopt it: the suffix can
  // be verified by deriving, the part above the account cannot.
  const auto txin = input_with({key}, {{key, {bfh(*account->get_root_fingerprint()), {84 + H, 1 + H, 0 + H, 0, 3}}}});
  EXPECT_EQ(ks->get_pubkey_derivation(key, *txin), path_answer({0, 3}));
  EXPECT_EQ(ks->get_pubkey_derivation(key, *txin, false), std::nullopt);
}

// Searches an input that mixes own and foreign keys. The result is a pair of key and path, and
// both halves are empty when no key matches.
TEST(KeyOrigins, FindMyPubkey) {
  const auto ks = account_keystore();
  const Bytes mine = ks->derive_pubkey(0, 2);
  const Bytes other = ECPrivkey(Bytes(32, 0x44)).get_public_key_bytes();
  const Bytes root_fp = bfh(*ks->get_root_fingerprint());
  // The foreign key comes first and claims the same 0/2 ending as ours. Taking the first key, or
  // trusting the path without comparing the derived key, would give the wrong answer.
  const auto txin = input_with({other, mine}, {{other, {bfh("01020304"), {0, 2}}},
                                              {mine, {root_fp, {84 + H, 1 + H, 0 + H, 0, 2}}}});
  EXPECT_EQ(ks->find_my_pubkey_in_txinout(*txin), std::make_pair(std::optional<Bytes>(mine),
                                                                 std::optional<Path>(Path{84 + H, 1 + H, 0 + H, 0, 2})));
  // With the second argument set, the path is cut down to the part below the account.
  EXPECT_EQ(ks->find_my_pubkey_in_txinout(*txin, true).second, (Path{0, 2}));
  const auto foreign = input_with({other}, {{other, {bfh("01020304"), {0, 2}}}});
  EXPECT_EQ(ks->find_my_pubkey_in_txinout(*foreign), std::make_pair(std::optional<Bytes>(), std::optional<Path>()));
  // An imported key answers with its hex, which is no path.
  const auto imported = from_private_key_list(serialize_privkey(Bytes(32, 0x44), true, "p2wpkh"));
  // The imported secret is the one behind the foreign key above, so this keystore does own it. It
  // identifies keys by public key and needs no matching path.
  EXPECT_EQ(imported->get_pubkey_derivation(other, *foreign), PubkeyDerivation(bh2u(other)));
  EXPECT_EQ(imported->get_pubkey_derivation(mine, *txin), std::nullopt);
  // The search reports keys that have a derivation path, so even the keystore's own imported key
  // is not found this way.
  EXPECT_EQ(imported->find_my_pubkey_in_txinout(*foreign).first, std::nullopt);
}

// Covers what the keystore writes into a transaction, as opposed to what it reads from one.
// Fingerprint and path must name the same starting node, or another signer would derive from the
// wrong place.
TEST(KeyOrigins, OfferedToPartialTransactions) {
  const auto ks = account_keystore();
  const auto node = ks->get_bip32_node_for_xpub();
  const Bytes root_fp = bfh(*ks->get_root_fingerprint());
  EXPECT_EQ(ks->get_fp_and_derivation_to_be_used_in_partial_tx({1, 7}, false),
            (KeyOrigin{root_fp, {84 + H, 1 + H, 0 + H, 1, 7}}));
  // The short form starts at the account, so the fingerprint changes together with the path:
  // account fingerprint with 1/7, root fingerprint with 84'/1'/0'/1/7.
  EXPECT_EQ(ks->get_fp_and_derivation_to_be_used_in_partial_tx({1, 7}, true),
            (KeyOrigin{node->calc_fingerprint_of_this_node(), {1, 7}}));

  // An account key at depth 3, claimed to be a root key.
  const BIP32Node as_root = BIP32Node::from_xkey(ks->get_xpub_to_be_used_in_partial_tx(true));
  // Just the position data is reset: depth, parent fingerprint and child number. Key and chain
  // code stay as they were, so the children derived from this xpub are the same keys.
  EXPECT_EQ(as_root.depth(), 0);
  EXPECT_EQ(as_root.fingerprint(), Bytes(4, 0));
  EXPECT_EQ(as_root.child_index(), 0u);
  EXPECT_EQ(as_root.eckey(), node->eckey());
  EXPECT_EQ(as_root.chaincode(), node->chaincode());
  EXPECT_EQ(as_root.xtype(), node->xtype());
  // With its full origin it is the xpub itself.
  EXPECT_EQ(ks->get_xpub_to_be_used_in_partial_tx(false), *ks->xpub());
  // Without a known origin the full path is the suffix too.
  const auto bare = from_xpub(*ks->xpub());
  // Even when the full origin is asked for, this keystore has none to give. It therefore offers
  // its xpub as a root, which fits the short path it would put beside it.
  EXPECT_EQ(BIP32Node::from_xkey(bare->get_xpub_to_be_used_in_partial_tx(false)).depth(), 0);

  // The legacy scheme always offers its root fingerprint.
  const auto old = from_old_mpk(kOldMpk);
  // The legacy prefix is plain "m", so the short and the full path coincide and both calls return
  // the same origin.
  EXPECT_EQ(old->get_fp_and_derivation_to_be_used_in_partial_tx({0, 5}, true), (KeyOrigin{bfh("3d68381c"), {0, 5}}));
  EXPECT_EQ(old->get_fp_and_derivation_to_be_used_in_partial_tx({0, 5}, false), (KeyOrigin{bfh("3d68381c"), {0, 5}}));
}

// An origin is accepted only if it fits the xpub. Refused calls must leave the keystore untouched,
// and an accepted one must mark it for saving.
TEST(KeyOrigins, RecordingTheOrigin) {
  const BIP32Node root = BIP32Node::from_rootseed(Bytes(32, 5), "p2wpkh");
  const BIP32Node account = root.subkey_at_private_derivation("m/84'/2'/0'");
  const std::string root_fp = bh2u(root.calc_fingerprint_of_this_node());

  auto ks = from_xpub(account.to_xpub());
  // Cleared first, so that a set flag later on can only come from the successful call and not from
  // building the keystore.
  ks->is_requesting_to_be_rewritten_to_wallet_file = false;
  const json before = ks->dump();
  struct Refusal {
    std::optional<std::string> prefix, fp;
    std::string error;
  };
  // The first two fingerprints fail on length and on the letter g. The two prefixes below them
  // have four and two steps, while the xpub has depth 3.
  const std::vector<Refusal> refusals = {
      {"m/84'/2'/0'", "1234567", "root fp must be 8 hex characters"},
      {"m/84'/2'/0'", "1234567g", "root fp must be 8 hex characters"},
      {"m/84'/2'/0'/1", root_fp, "xpub inconsistent with provided key origin info"},
      {"m/84'/2'", root_fp, "xpub inconsistent with provided key origin info"},
      {"m/84'/2'/0'", "1234567", "root fp must be 8 hex characters"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.error);
    EXPECT_EQ(error_text<ValueError>([&] { ks->add_key_origin(r.prefix, r.fp); }), r.error);
  }
  // This prefix has the right depth but ends in 1' instead of 0'. Deriving it from the given root
  // leads to another xpub, hence a different error.
  EXPECT_EQ(error_text<ValueError>([&] {
              ks->add_key_origin_from_root_node("m/84'/2'/1'", root);
            }),
            "(xpub, derivation_prefix, root_node) inconsistency");
  // Comparing the whole dump would also reveal a half-applied change, such as a prefix stored
  // before the fingerprint was rejected.
  EXPECT_EQ(ks->dump(), before);
  EXPECT_FALSE(ks->is_requesting_to_be_rewritten_to_wallet_file);

  // Hardened steps may be written with h. They are stored with an apostrophe, so equal paths
  // compare equal as text.
  ks->add_key_origin_from_root_node("m/84h/2h/0h", root);
  EXPECT_EQ(ks->get_derivation_prefix(), "m/84'/2'/0'");
  EXPECT_EQ(ks->get_root_fingerprint(), root_fp);
  EXPECT_TRUE(ks->is_requesting_to_be_rewritten_to_wallet_file);
  // Upper-case fingerprints are stored in lower case.
  auto other = from_xpub(account.to_xpub());
  std::string upper = root_fp;
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the detour through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  other->add_key_origin("m/84'/2'/0'", upper);
  EXPECT_EQ(other->get_root_fingerprint(), root_fp);
}

// Only branch 0 and branch 1 are accepted for addresses. Branch 2 is refused, as is the hardened
// branch, in both the BIP32 and the legacy keystore.
TEST(KeyOrigins, ForbiddenPath) {
  const auto ks = account_keystore();
  EXPECT_EQ(error_text<CannotDerivePubkey>([&] { ks->derive_pubkey(2, 0); }), "forbidden path");
  EXPECT_EQ(error_text<CannotDerivePubkey>([&] { ks->derive_pubkey(H, 0); }), "forbidden path");
  const auto old = from_old_mpk(kOldMpk);
  EXPECT_EQ(error_text<CannotDerivePubkey>([&] { old->derive_pubkey(2, 0); }), "forbidden path");
  // Memoised keys are the keys derived afresh.
  EXPECT_EQ(ks->derive_pubkey(1, 9), ks->derive_pubkey(1, 9));
  // Static derivation straight from the xpub serves as an independent check on the value the
  // keystore remembers.
  EXPECT_EQ(ks->derive_pubkey(1, 9), Xpub::get_pubkey_from_xpub(*ks->xpub(), {1, 9}));
  // Index 9 exists on both branches, so remembered keys must be told apart by branch as well as by
  // index.
  EXPECT_NE(ks->derive_pubkey(0, 9), ks->derive_pubkey(1, 9));
}

// ---------------------------------------------------------------------------
// Watch-only keystores

TEST(WatchOnly, Bip32FromAnXpubAlone) {
  const auto full = account_keystore();
  const auto ks = from_xpub(*full->xpub());
  EXPECT_TRUE(ks->is_watching_only());
  // There is no secret in it to encrypt, so a password would have no purpose.
  EXPECT_FALSE(ks->may_have_password());
  EXPECT_FALSE(ks->ready_to_sign());
  // The field stays in the dump with a null value instead of being left out, so code that reads a
  // stored keystore finds it either way.
  EXPECT_TRUE(ks->dump().contains("xprv"));
  EXPECT_EQ(ks->dump().at("xprv"), json());

  const Bytes key = full->derive_pubkey(0, 0);
  // The zero fingerprint names neither keystore. Both have to recognise the key by its last two
  // steps.
  PartialTransaction tx = tx_of({input_with({key}, {{key, {bfh("00000000"), {0, 0}}}})});
  EXPECT_TRUE(full->can_sign(tx));
  EXPECT_FALSE(ks->can_sign(tx));
  // With the flag set the question becomes whether a key belongs to the keystore, not whether it
  // holds the secret for it.
  EXPECT_TRUE(ks->can_sign(tx, /*ignore_watching_only=*/true));
  EXPECT_FALSE(ks->can_sign_txin(tx.inputs()[0]));
  EXPECT_TRUE(ks->can_sign_txin(tx.inputs()[0], true));
  // Signing does nothing.
  ks->sign_transaction(tx, std::nullopt);
  // Asking a watching keystore to sign is not an error: the call returns quietly and leaves the
  // input as it was.
  EXPECT_TRUE(tx.inputs()[0].part_sigs.empty());
  EXPECT_EQ(error_text([&] { ks->get_private_key(KeySequence(0, 0), std::nullopt); }),
            "watching-only keystore has no xprv");
}

// ---------------------------------------------------------------------------
// Signing

TEST(Signing, TransactionsWithAPassword) {
  auto ks = account_keystore();
  // From here on the secrets are stored encrypted, and every call that needs a private key must
  // bring the password.
  ks->update_password(std::nullopt, "secret");
  const Bytes key_a = ks->derive_pubkey(0, 0);
  const Bytes key_b = ks->derive_pubkey(1, 4);
  const Bytes foreign = ECPrivkey(Bytes(32, 0x55)).get_public_key_bytes();
  const Bytes fp = bfh(*ks->get_root_fingerprint());
  // Three situations in one transaction: an input we can finish alone, a 2-of-2 where we hold one
  // key, and an input with nothing of ours.
  PartialTransaction tx = tx_of({
      input_with({key_a}, {{key_a, {fp, {84 + H, 1 + H, 0 + H, 0, 0}}}}, 1),
      input_with({key_b, foreign}, {{key_b, {fp, {84 + H, 1 + H, 0 + H, 1, 4}}}, {foreign, {bfh("aabbccdd"), {0, 0}}}}, 2),
      input_with({foreign}, {{foreign, {bfh("aabbccdd"), {0, 1}}}}, 3),
  });
  // One signable input is enough for the transaction as a whole, even though the third input is
  // foreign.
  EXPECT_TRUE(ks->can_sign(tx));
  EXPECT_FALSE(ks->can_sign_txin(tx.inputs()[2]));
  // Not a partial transaction: nothing to sign.
  EXPECT_FALSE(ks->can_sign(Transaction(tx.serialize_to_network(false, false))));

  // A wrong password fails before anything is signed.
  EXPECT_THROW(ks->sign_transaction(tx, "wrong"), InvalidPassword);
  // Leaving the password out of an encrypted keystore fails in the same way as giving a wrong one.
  EXPECT_THROW(ks->sign_transaction(tx, std::nullopt), InvalidPassword);
  for (const auto& txin : tx.inputs()) EXPECT_TRUE(txin.part_sigs.empty());

  ks->sign_transaction(tx, "secret");
  const auto ins = tx.inputs();
  // The first input needs one signature and now has it. The second needs two and gets one, so it
  // must wait for the other signer.
  EXPECT_TRUE(ins[0].is_complete());
  EXPECT_EQ(ins[1].part_sigs.size(), 1u);
  EXPECT_EQ(ins[1].part_sigs.count(key_b), 1u);
  EXPECT_TRUE(ins[2].part_sigs.empty());
  // The second input is still incomplete, but our signature is already there. What counts is
  // whether this keystore can add anything.
  EXPECT_FALSE(ks->can_sign(tx));  // nothing left for this keystore
  // The signatures verify against the keys.
  for (const auto& [i, key] : std::vector<std::pair<std::size_t, Bytes>>{{0, key_a}, {1, key_b}}) {
    const Bytes& sig = ins[i].part_sigs.at(key);
    // Rebuilds the digest that was signed, the double SHA-256 of the input's signing preimage, so
    // the check does not lean on the signing code's own result.
    const Bytes hash = sha256d(tx.serialize_preimage_bytes(i));
    // A signature in a transaction ends with a one-byte hash type after the DER data. It is cut
    // off because the verifier expects the bare signature.
    EXPECT_TRUE(verify_signature(key, sig_string_from_der_sig(ByteSpan(sig).first(sig.size() - 1)), hash));
  }
}

TEST(Signing, MessagesAndDecryption) {
  // Runs the same message round trip over three keystore kinds, all encrypted with the same
  // password. They differ in how a key is addressed and in whether it is compressed.
  auto bip32 = account_keystore();
  bip32->update_password(std::nullopt, "pw");
  auto old = from_seed(kOldSeed, "");
  // from_seed returns a more general pointer, so the legacy type is recovered by a cast before its
  // own methods can be called.
  std::dynamic_pointer_cast<Old_KeyStore>(old)->update_password(std::nullopt, "pw");
  const std::string wif = serialize_privkey(Bytes(32, 0x66), false, "p2pkh");
  auto imported = from_private_key_list(wif);
  imported->update_password(std::nullopt, "pw");
  const std::string imported_key = imported->get_public_keys().at(0);

  struct Case {
    const char* what;
    std::shared_ptr<Software_KeyStore> ks;
    KeySequence seq;
    Bytes pubkey;
    bool compressed;
  };
  // Seed-based kinds address a key by branch and index, the imported kind by its public key in
  // hex. Old and imported keys here are uncompressed.
  const std::vector<Case> cases = {
      {"bip32", bip32, KeySequence(0, 3), bip32->derive_pubkey(0, 3), true},
      {"old", std::dynamic_pointer_cast<Software_KeyStore>(old), KeySequence(1, 5),
       std::dynamic_pointer_cast<Old_KeyStore>(old)->derive_pubkey(1, 5), false},
      {"imported", imported, KeySequence(imported_key), bfh(imported_key), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes sig = c.ks->sign_message(c.seq, "hello keystore", "pw");
    // One header byte followed by the two 32-byte numbers of the signature.
    ASSERT_EQ(sig.size(), 65u);
    // The address hashes the key in its serialised form, so it has to be made from the same
    // compressed or uncompressed bytes that the signature's header announces.
    const std::string address = public_key_to_p2pkh(c.pubkey);
    EXPECT_TRUE(verify_message_with_address(address, sig, std::string_view("hello keystore")));
    EXPECT_FALSE(verify_message_with_address(address, sig, std::string_view("hello keystore!")));
    // The header byte carries the key's compression.
    EXPECT_EQ((sig[0] - 27) >= 4, c.compressed);

    // Encrypting takes the public key alone, so no password is involved until the keystore
    // decrypts.
    const std::string envelope = ECPubkey(c.pubkey).encrypt_message(to_bytes("for your eyes"));
    EXPECT_EQ(c.ks->decrypt_message(c.seq, envelope, "pw"), to_bytes("for your eyes"));
    EXPECT_THROW(c.ks->decrypt_message(c.seq, envelope, "nope"), InvalidPassword);
    EXPECT_THROW(c.ks->sign_message(c.seq, "x", "nope"), InvalidPassword);
  }
}

// ---------------------------------------------------------------------------
// Passwords

TEST(Passwords, ChangingAndRemovingThePassword) {
  // The random source is replaced by a fixed function of the bound, which makes the generated
  // phrase the same on each run.
  const std::string seed_phrase = [] {
    Mnemonic m("en");
    m.set_randrange([](const BigInt& bound) { return bound / 5; });
    return m.make_seed("segwit");
  }();
  auto bip32 = std::dynamic_pointer_cast<BIP32_KeyStore>(from_seed(seed_phrase, "my passphrase"));
  auto old = std::dynamic_pointer_cast<Old_KeyStore>(from_seed(kOldSeed, ""));
  auto imported = from_private_key_list(serialize_privkey(Bytes(32, 7), true, "p2wpkh") + "\n" +
                                        serialize_privkey(Bytes(32, 8), false, "p2pkh"));
  // Taken before any password is set. These dumps are what each keystore must return to once its
  // password is removed.
  const json plain_bip32 = bip32->dump(), plain_old = old->dump(), plain_imported = imported->dump();

  struct Kind {
    const char* what;
    std::shared_ptr<Software_KeyStore> ks;
    json plain;
    std::vector<std::string> secret_fields;  // paths into the dump
  };
  // Imported keystores list no fields here because their secrets sit in the keypairs map, which
  // secrets_of gathers by itself.
  const std::vector<Kind> kinds = {
      {"bip32", bip32, plain_bip32, {"seed", "passphrase", "xprv"}},
      {"old", old, plain_old, {"seed"}},
      {"imported", imported, plain_imported, {}},
  };
  // The public keys that index the keypairs are not encrypted. The plain and the encrypted list
  // therefore line up entry by entry and can be compared by position.
  auto secrets_of = [](const json& d, const std::vector<std::string>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(d.at(f).get<std::string>());
    if (d.contains("keypairs"))
      for (const auto& [k, v] : d.at("keypairs").items()) out.push_back(v.get<std::string>());
    return out;
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(k.ks->may_have_password());
    k.ks->check_password(std::nullopt);
    // An unencrypted keystore does not wave through just any password: giving one where none is
    // set is an error.
    EXPECT_THROW(k.ks->check_password("pw1"), InvalidPassword);

    k.ks->update_password(std::nullopt, "pw1");
    const json encrypted = k.ks->dump();
    const auto plain_secrets = secrets_of(k.plain, k.secret_fields);
    const auto enc_secrets = secrets_of(encrypted, k.secret_fields);
    ASSERT_EQ(plain_secrets.size(), enc_secrets.size());
    for (std::size_t i = 0; i < plain_secrets.size(); ++i) {
      EXPECT_NE(enc_secrets[i], plain_secrets[i]);
      // Decoding each field separately shows that all of them were encrypted under the new
      // password, not just the one check_password looks at.
      EXPECT_EQ(pw_decode(enc_secrets[i], std::string("pw1")), plain_secrets[i]);
    }
    k.ks->check_password("pw1");
    EXPECT_THROW(k.ks->check_password("pw2"), InvalidPassword);
    EXPECT_THROW(k.ks->check_password(std::nullopt), InvalidPassword);
    // A wrong old password changes nothing.
    EXPECT_THROW(k.ks->update_password("pw2", "pw3"), InvalidPassword);
    // The old password has to be verified before the first secret is rewritten. Otherwise a
    // failure halfway would leave secrets under different passwords.
    EXPECT_EQ(k.ks->dump(), encrypted);

    k.ks->update_password("pw1", "pw2");
    k.ks->check_password("pw2");
    EXPECT_THROW(k.ks->check_password("pw1"), InvalidPassword);

    // An empty new password: every secret in plain text again, version 1.
    k.ks->update_password("pw2", "");
    EXPECT_EQ(k.ks->dump(), k.plain);
    EXPECT_EQ(k.ks->dump().at("pw_hash_version"), 1);
    // Each keystore ends the loop unencrypted again. The update of bip32 after the loop relies on
    // that, since it passes no old password.
    k.ks->check_password(std::nullopt);
  }
  // The texts come back through the password.
  bip32->update_password(std::nullopt, "pw");
  EXPECT_EQ(bip32->get_seed("pw"), seed_phrase);
  EXPECT_EQ(bip32->get_passphrase("pw"), "my passphrase");
  EXPECT_THROW(bip32->get_seed("other"), InvalidPassword);
  // The decrypted private key must still lead to the stored xpub, which ties the secret to the
  // public half kept in plain text.
  EXPECT_EQ(BIP32Node::from_xkey(bip32->get_master_private_key("pw")).to_xpub(), *bip32->xpub());
}

// For imported keys the password check means decoding a secret, computing its public key and
// comparing that with the map key it is stored under.
TEST(Passwords, ImportedKeysCheckTheirPublicKey) {
  const std::string wif = serialize_privkey(Bytes(32, 9), true, "p2wpkh");
  auto ks = from_private_key_list(wif);
  const std::string pubkey = ks->get_public_keys().at(0);
  // A stored key that is not the map key's counts as a wrong password.
  const std::string other = serialize_privkey(Bytes(32, 10), true, "p2wpkh", true);
  // The stored secret is a well-formed key, so decoding succeeds. Only the comparison with the
  // public key can reveal the mismatch.
  Imported_KeyStore tampered(json{{"type", "imported"}, {"keypairs", {{pubkey, other}}}});
  EXPECT_THROW(tampered.check_password(std::nullopt), InvalidPassword);
  Imported_KeyStore garbage(json{{"type", "imported"}, {"keypairs", {{pubkey, "not a key"}}}});
  // Text that does not decode to a key is reported as a wrong password too, since that is how a
  // badly decrypted secret would look.
  EXPECT_THROW(garbage.get_private_key(KeySequence(pubkey), std::nullopt), InvalidPassword);
  // A public key that was never imported gives an error whose text is just the quoted key.
  EXPECT_EQ(error_text([&] { ks->get_private_key(KeySequence("02abcd"), std::nullopt); }), "'02abcd'");

  // Importing returns the script type and the key in its compression.
  auto [txin_type, uncompressed] = ks->import_privkey(serialize_privkey(Bytes(32, 11), false, "p2pkh"), std::nullopt);
  EXPECT_EQ(txin_type, "p2pkh");
  // The imported secret is marked uncompressed, so the key is listed in its long form. The
  // compressed hex would not find it.
  EXPECT_EQ(uncompressed, ECPrivkey(Bytes(32, 11)).get_public_key_hex(false));
  EXPECT_EQ(ks->get_public_keys().size(), 2u);
  ks->delete_imported_key(pubkey);
  EXPECT_EQ(ks->get_public_keys(), std::vector<std::string>{uncompressed});
  // An empty keystore has nothing to check a password against.
  ks->delete_imported_key(uncompressed);
  // With no stored key to decode, any password passes, so success here says nothing about the
  // password being right.
  EXPECT_NO_THROW(ks->check_password("anything"));
  EXPECT_TRUE(ks->can_import());
  EXPECT_FALSE(ks->is_deterministic());
}

TEST(Passwords, SeedRules) {
  auto ks = account_keystore();
  // The keystore was made from a phrase but does not keep it; only the keys derived from it
  // remain.
  EXPECT_FALSE(ks->has_seed());
  EXPECT_EQ(error_text([&] { ks->get_seed(std::nullopt); }), "This wallet has no seed words");
  // A missing passphrase reads as empty text, whereas a missing seed is an error.
  EXPECT_EQ(ks->get_passphrase(std::nullopt), "");
  // Outer blanks are dropped and inner runs of spaces or tabs become one space, so the same words
  // are stored the same way however they were typed.
  ks->add_seed("  one   two\tthree ");
  EXPECT_EQ(ks->get_seed(std::nullopt), "one two three");
  // A stored seed cannot be replaced, since overwriting it would lose the only copy the keystore
  // has.
  EXPECT_EQ(error_text([&] { ks->add_seed("four"); }), "a seed exists");
  auto old = from_old_mpk(kOldMpk);
  EXPECT_EQ(error_text([&] { old->get_seed(std::nullopt); }), "This wallet has no seed words");
}

// ---------------------------------------------------------------------------
// The legacy scheme

TEST(LegacyScheme, KeysOfAHexSeed) {
  // Fixed values for every stage of the scheme: stretched seed, master public key, fingerprint,
  // and finally single address keys.
  const auto ks = std::dynamic_pointer_cast<Old_KeyStore>(from_seed(kOldSeed, ""));
  ASSERT_TRUE(ks);
  EXPECT_EQ(bh2u(number_to_bytes32(Old_KeyStore::stretch_key(kOldSeed))),
            "471258f3d2ad074694627b2e8079020fa118b77dea6cd9c743e856e0cd7ae156");
  EXPECT_EQ(ks->get_master_public_key(), kOldMpk);
  EXPECT_EQ(ks->get_root_fingerprint(), "3d68381c");
  EXPECT_EQ(ks->get_derivation_prefix(), "m");
  struct Key {
    std::uint32_t for_change, n;
    const char* pubkey;
    const char* secret;
  };
  // These public keys are uncompressed: 65 bytes beginning with 04. The two entries cover both
  // branches.
  const std::vector<Key> keys = {
      {0, 0,
       "044b0fc7cae0714579479ea9f2c940445a1a806f628807429d792f071d2d8dc81d"
       "690aae8b535cc54f4b9f973b571a9352bc48bd8c95fe6fa6bbb5c973d87a433b",
       "b8ca3dd4b52133ee47885c9cfa01b68b73fd442877ad15593fc6b0baeb957f38"},
      {1, 5,
       "04fb70ed0da0825bba9ecc8a8e458ec77f92ec6b89474b44eef26fa6a35cdf4ddf"
       "a56c2cf5dee4845fa629707d6047a7f6662697fd728ed76f8e62254f0f930014",
       "79abed3817d9bc9d8fd21ca64dc751e9e773a2f5e121bdcea4b7a3471eb93b70"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.pubkey);
    EXPECT_EQ(bh2u(ks->derive_pubkey(k.for_change, k.n)), k.pubkey);
    // The static function works from the master public key alone and must agree with the
    // keystore's own method and, through the table, with the private key.
    EXPECT_EQ(bh2u(Old_KeyStore::get_pubkey_from_mpk(kOldMpk, k.for_change, k.n)), k.pubkey);
    const auto [secret, compressed] = ks->get_private_key(KeySequence(k.for_change, k.n), std::nullopt);
    EXPECT_EQ(bh2u(secret), k.secret);
    EXPECT_FALSE(compressed);
  }
  // A watching keystore from the master public key alone derives the same.
  const auto watching = from_old_mpk(kOldMpk);
  EXPECT_EQ(watching->derive_pubkey(1, 5), ks->derive_pubkey(1, 5));
  EXPECT_TRUE(watching->is_watching_only());
  // Its PSBT origin is (root fingerprint, for_change/n) and is found again.
  const Bytes key = ks->derive_pubkey(0, 0);
  // The signing keystore writes the origin and the watching one reads it, so both must agree on
  // the fingerprint and the path format.
  const auto txin = input_with({key}, {{key, ks->get_fp_and_derivation_to_be_used_in_partial_tx({0, 0}, false)}});
  EXPECT_EQ(watching->get_pubkey_derivation(key, *txin), path_answer({0, 0}));
  // Asking for the full path changes nothing, because the legacy prefix "m" adds no steps in front
  // of branch and index.
  EXPECT_EQ(watching->get_pubkey_derivation(key, *txin, false), path_answer({0, 0}));
  EXPECT_TRUE(ks->can_sign(tx_of({txin})));
}

TEST(LegacyScheme, SeedFormsAndPasswords) {
  const auto ks = std::dynamic_pointer_cast<Old_KeyStore>(from_seed(kOldSeed, ""));
  // An upper-case hex seed is the same seed.
  EXPECT_EQ(ks->format_seed(" 0123456789ABCDEF0123456789ABCDEF "), kOldSeed);
  EXPECT_EQ(error_text([&] { ks->format_seed(""); }), "Invalid seed");
  ks->update_password(std::nullopt, "pw");
  // Returns the hex form in which the seed is stored, independent of whether a word list is
  // available to display it.
  EXPECT_EQ(ks->get_hex_seed("pw"), kOldSeed);
  EXPECT_THROW(ks->check_password("wrong"), InvalidPassword);
  EXPECT_THROW(ks->get_private_key(KeySequence(0, 0), "wrong"), InvalidPassword);
  // A seed that is not the one of the stored master public key.
  Old_KeyStore mismatched(json{{"type", "old"}, {"seed", "00112233445566778899aabbccddeeff"}, {"mpk", kOldMpk}});
  // The check recomputes the master public key from the seed and compares. A valid seed for a
  // different key is therefore reported as a wrong password.
  EXPECT_THROW(mismatched.check_password(std::nullopt), InvalidPassword);
  // Two characters are removed and two added, so the length stays right and the refusal must come
  // from zz not being hex.
  EXPECT_EQ(error_text<ValueError>([] { from_old_mpk(std::string(kOldMpk).substr(2) + "zz"); }),
            "Invalid master public key");
}

namespace {

// A stand-in for the legacy word list: 1626 distinct lower-case words.
// Installed for the scope of a test.
class LegacyWordsForTest {
 public:
  // Must run before any legacy words are encoded or parsed in the test. Whether the list was
  // accepted is kept for the test to assert on.
  LegacyWordsForTest() {
    std::vector<std::string> words;
    for (int i = 0; i < 1626; ++i) {
      std::string w = "w";
      // Writes the index in base 26 with three letters, lowest digit first: 0 gives waaa, 1 gives
      // wbaa and 27 gives wbba. Three letters allow 17576 combinations, so 1626 indexes cannot
      // collide.
      for (int v = i, k = 0; k < 3; ++k, v /= 26) w += static_cast<char>('a' + v % 26);
      words.push_back(w);
    }
    installed_ = set_legacy_wordlist_for_tests(std::move(words));
  }
  // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
  // Otherwise later tests would see these words.
  ~LegacyWordsForTest() { reset_legacy_wordlist_for_tests(); }
  bool installed() const { return installed_; }

 private:
  bool installed_ = false;
};

}  // namespace

TEST(LegacyScheme, WordsAndHexGiveTheSameKeystore) {
  // Declared first so that the list is in place for all the calls below and is withdrawn only when
  // the test ends.
  LegacyWordsForTest words;
  ASSERT_TRUE(words.installed());
  std::string phrase;
  for (const auto& w : mn_encode(kOldSeed)) phrase += (phrase.empty() ? "" : " ") + w;
  // Everything after this depends on the phrase being recognised as legacy, because from_seed
  // picks the keystore kind from it.
  ASSERT_EQ(seed_type(phrase), "old");
  const auto from_words = std::dynamic_pointer_cast<Old_KeyStore>(from_seed(phrase, ""));
  const auto from_hex = std::dynamic_pointer_cast<Old_KeyStore>(from_seed(kOldSeed, ""));
  ASSERT_TRUE(from_words && from_hex);
  // Equal dumps mean that the words are converted before storing, so the stored keystore does not
  // reveal which form was entered.
  EXPECT_EQ(from_words->dump(), from_hex->dump());
  EXPECT_EQ(from_words->get_hex_seed(std::nullopt), kOldSeed);
  // The seed is shown as words.
  EXPECT_EQ(from_hex->get_seed(std::nullopt), phrase);
  // The words on either side are in the list, as entries 0 and 676, so the error can only concern
  // the middle one.
  EXPECT_EQ(error_text([&] { from_hex->format_seed("waaa notaword waab"); }), "'notaword' is not in list");
}

TEST(LegacyScheme, WithoutTheWordListTheSeedShowsAsHex) {
  // With a list available the seed would be shown as words, as the test above expects, and the hex
  // comparison would fail.
  if (legacy_wordlist()) GTEST_SKIP() << "the legacy word list is installed here";
  const auto ks = from_seed(kOldSeed, "");
  EXPECT_EQ(std::dynamic_pointer_cast<Deterministic_KeyStore>(ks)->get_seed(std::nullopt), kOldSeed);
}

// ---------------------------------------------------------------------------
// Threads

TEST(Threads, DerivationFromSeveralThreads) {
  // The expected keys come from a separate keystore on one thread, so faults in the shared one
  // cannot leak into the reference.
  const auto reference = account_keystore();
  std::vector<Bytes> expected;
  // Index and branch are tied together by parity: even numbers are on branch 0, odd ones on branch
  // 1, so entry 7 is the key 1/7.
  for (std::uint32_t n = 0; n < 200; ++n) expected.push_back(reference->derive_pubkey(n % 2, n));

  // Deliberately left unused before the threads start, so that they compete to fill its remembered
  // keys instead of just reading them.
  const auto shared = account_keystore();
  const auto old = from_old_mpk(kOldMpk);
  // One slot per thread. Each thread writes to its own string, so no lock is needed, and the
  // results are checked on the main thread.
  std::vector<std::string> failures(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference and stays alive until the threads are joined.
    threads.emplace_back([&, t] {
      // The second round asks for the same keys again, which exercises reading remembered values
      // while other threads may still be adding some.
      for (std::uint32_t round = 0; round < 2; ++round) {
        for (std::uint32_t i = 0; i < 200; ++i) {
          // 7 and 200 share no factor, so each round visits all 200 keys exactly once. The offset
          // staggers the threads: thread 0 begins 0, 7, 14 and thread 1 begins 31, 38, 45.
          const std::uint32_t n = (i * 7 + static_cast<std::uint32_t>(t) * 31) % 200;
          if (shared->derive_pubkey(n % 2, n) != expected[n]) failures[t] = "wrong key " + std::to_string(n);
          const Bytes key = expected[n];
          // The fingerprint is foreign on purpose, so the lookup has to recognise the key by
          // deriving its last two steps.
          const auto txin = input_with({key}, {{key, {bfh("01020304"), {n % 2, n}}}});
          if (shared->get_pubkey_derivation(key, *txin) != path_answer({n % 2, n})) failures[t] = "wrong origin";
        }
        if (old->get_root_fingerprint() != "3d68381c") failures[t] = "wrong legacy fingerprint";
        if (!shared->get_bip32_node_for_xpub()) failures[t] = "no node";
      }
    });
  }
  // All threads must be finished before the messages are read and before the keystores they refer
  // to go out of scope.
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}
