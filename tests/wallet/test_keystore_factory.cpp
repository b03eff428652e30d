// Keystore factories, the text recognisers, standard paths and BIP39:
// published BIP39/BIP49/BIP84 vectors, seed kinds, stored maps that cannot
// be loaded, and dump -> load round trips of every kind.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/segwit_addr.h"
#include "core/util.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_util.h"
#include "wallet/json_db.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"

using namespace vantorel;
using test_support::error_text;
using test_support::NetScope;

namespace {

// This is sixteen zero bytes of entropy. Twelve words carry 132 bits: 128 of entropy and 4 of
// checksum. Each "abandon" is index 0; "about" is index 3, the checksum bits 0011 after seven zero
// bits.
constexpr const char* kAbandonAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// The secret of a WIF text of another coin (version byte | secret | 01).
Bytes secret_of_foreign_wif(const std::string& wif) {
  // The WIF is decoded and cut by hand because its version byte belongs to another network. The
  // expected 34 bytes are 1 version byte, 32 secret bytes and the trailing compression flag.
  const Bytes payload = DecodeBase58Check(wif);
  EXPECT_EQ(payload.size(), 34u);
  // Bytes 1 to 32 are the secret; byte 0 and the flag at byte 33 are dropped.
  return Bytes(payload.begin() + 1, payload.begin() + 33);
}

// A phrase of one of our own seed kinds, the same on every run.
std::string make_phrase(const std::string& seed_type) {
  // The random source is replaced before make_seed runs, so the phrase depends on nothing but the
  // seed type. bound / 3 stays below a positive bound: 300 gives 100.
  Mnemonic m("en");
  m.set_randrange([](const BigInt& bound) { return bound / 3; });
  return m.make_seed(seed_type);
}

}  // namespace

// ---------------------------------------------------------------------------
// BIP39

TEST(Bip39, SeedOfThePublishedPhrase) {
  // BIP39's reference phrase; the "TREZOR" passphrase is the one its test
  // vectors use.
  EXPECT_EQ(bh2u(bip39_to_seed(kAbandonAbout, "")),
            "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1"
            "9a5ac40b389cd370d086206dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4");
  // The passphrase goes into the salt of the key stretching, so the same words with another
  // passphrase give an unrelated 64-byte seed, not an error.
  EXPECT_EQ(bh2u(bip39_to_seed(kAbandonAbout, "TREZOR")),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e5349553"
            "1f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04");
  // An absent passphrase is the empty one; extra blanks between words do
  // not count.
  EXPECT_EQ(bip39_to_seed(kAbandonAbout, std::nullopt), bip39_to_seed(kAbandonAbout, ""));
  // Two leading blanks and a trailing newline stand for a pasted phrase. They must go before
  // hashing, since one extra byte would change the whole seed.
  EXPECT_EQ(bip39_to_seed(std::string("  ") + kAbandonAbout + "\n", ""), bip39_to_seed(kAbandonAbout, ""));
}

// The seed is a hash of the text's bytes, so two spellings that look alike must first be brought
// to one form. The normal form here is the decomposed one: the single character C3 A9 becomes "e"
// followed by CC 81.
TEST(Bip39, TextIsNormalisedButNotLowerCased) {
  // "é" composed (U+00E9) and decomposed (e + U+0301) give one seed.
  EXPECT_EQ(bip39_normalize_passphrase("caf\xc3\xa9"), "cafe\xcc\x81");
  // With no passphrase given, normalising yields empty text, which is why the absent and the empty
  // passphrase lead to the same seed.
  EXPECT_EQ(bip39_normalize_passphrase(std::nullopt), "");
  EXPECT_EQ(bip39_to_seed(kAbandonAbout, "caf\xc3\xa9"), bip39_to_seed(kAbandonAbout, "cafe\xcc\x81"));
  // Case is kept (our own phrases are lower-cased, BIP39's are not).
  EXPECT_NE(bip39_to_seed(kAbandonAbout, "TREZOR"), bip39_to_seed(kAbandonAbout, "trezor"));
  // Neither text is a valid phrase, having just two words. The seed derivation takes them all the
  // same; judging words and checksum is left to bip39_is_checksum_valid.
  EXPECT_NE(bip39_to_seed("ABANDON abandon", ""), bip39_to_seed("abandon abandon", ""));
  // An ideographic space (U+3000) separates words like a blank.
  EXPECT_EQ(bip39_to_seed("abandon\xe3\x80\x80" "about", ""), bip39_to_seed("abandon about", ""));
}

// The result is a pair: first tells whether the checksum holds, second whether the words are all
// in the list. Callers can thus tell a mistyped word {false, false} from known words that don't
// form a phrase {false, true}.
TEST(Bip39, Checksum) {
  struct Case {
    std::string phrase;
    std::pair<bool, bool> expected;
  };
  // Eleven words are used both alone, as a wrong length, and as the start of longer rows, so that
  // those rows differ just in their ending.
  const std::string eleven = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";
  // Wrong lengths (0, 11 and 13 words) still report known words; the empty phrase does so because
  // it has no word to reject. For entropy ff..ff the 12-word checksum is 0101, so the last word is
  // 1111111 0101 = 2037, "wrong". Ending in "zoo" (2047) would claim the checksum 1111 and fails.
  const std::vector<Case> cases = {
      {kAbandonAbout, {true, true}},
      {eleven + " abandon", {false, true}},  // known words, wrong checksum
      {eleven + " abandonx", {false, false}},
      {eleven + " About", {false, false}},   // the list is lower case
      {eleven, {false, true}},               // 11 words
      {eleven + " about about", {false, true}},
      {"", {false, true}},
      // 24 words of the published vectors (entropy 00..00 and ff..ff).
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
       {true, true}},
      {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote",
       {true, true}},
      {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong", {true, true}},
      {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", {false, true}},
      {"legal winner thank year wave sausage worth useful legal winner thank yellow", {true, true}},
      {"letter advice cage absurd amount doctor acoustic avoid letter advice cage above", {true, true}},
      {"\xff\xfe", {false, false}},  // not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    // Both halves of the pair are compared at once, so a row also fails if the checksum verdict is
    // right but the word verdict is not.
    EXPECT_EQ(bip39_is_checksum_valid(c.phrase), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Published account keys

TEST(Bip39Keystore, Bip84AccountFromThePublishedPhrase) {
  // BIP84's vector, on our mainnet (which uses the same extended-key
  // versions); the explicit path uses coin type 0 as the vector does.
  const auto ks = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'");
  // The call names no script type, so it follows from the purpose 84' in the path. It shows in the
  // version bytes, which make the text start with zprv and zpub.
  EXPECT_EQ(ks->xprv(),
            "zprvAdG4iTXWBoARxkkzNpNh8r6Qag3irQB8PzEMkAFeTRXxHpbF9z4QgEvBRmfvqWvGp42t42nvgGpNgYSJA9iefm1yYNZKEm7z6qUWCroSQnE");
  EXPECT_EQ(ks->xpub(),
            "zpub6rFR7y4Q2AijBEqTUquhVz398htDFrtymD9xYYfG1m4wAcvPhXNfE3EfH1r1ADqtfSdVCToUG868RvUUkgDKf31mGDtKsAYz2oz2AGutZYs");
  EXPECT_EQ(ks->get_derivation_prefix(), "m/84'/0'/0'");
  // The account is at depth 3, and an extended key carries just its parent's fingerprint, here
  // that of m/84'/0'. The root's fingerprint can't be read back from the account key, so the
  // keystore must record it while it still has the seed.
  const BIP32Node root = BIP32Node::from_xkey(
      "zprvAWgYBBk7JR8Gjrh4UJQ2uJdG1r3WNRRfURiABBE3RvMXYSrRJL62XuezvGdPvG6GFBZduosCc1YP5wixPox7zhZLfiUm8aunE96BBa4Kei5");
  EXPECT_EQ(ks->get_root_fingerprint(), bh2u(root.calc_fingerprint_of_this_node()));
  EXPECT_FALSE(ks->has_seed());  // the phrase is not kept
  // The dump is checked too: leaving the phrase out of memory is of little use if a "seed" or
  // "passphrase" entry still reaches the stored map.
  EXPECT_FALSE(ks->dump().contains("passphrase"));
  EXPECT_FALSE(ks->dump().contains("seed"));

  // One row per derived key: for_change is 0 for the receiving branch and 1 for change, and n is
  // the index within that branch. The remaining fields are the texts the vector gives for that
  // key.
  struct Key {
    std::uint32_t for_change, n;
    const char* wif;
    const char* pubkey;
    const char* address;
  };
  const std::vector<Key> keys = {
      {0, 0, "KyZpNDKnfs94vbrwhJneDi77V6jF64PWPF8x5cdJb8ifgg2DUc9d",
       "0330d54fd0dd420a6e5f8d3624f5f3482cae350f79d5f0753bf5beef9c2d91af3c", "bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu"},
      {0, 1, "Kxpf5b8p3qX56DKEe5NqWbNUP9MnqoRFzZwHRtsFqhzuvUJsYZCy",
       "03e775fd51f0dfb8cd865d9ff1cca2a158cf651fe997fdc9fee9c1d3b5e995ea77", "bc1qnjg0jd8228aq7egyzacy8cys3knf9xvrerkf9g"},
      {1, 0, "KxuoxufJL5csa1Wieb2kp29VNdn92Us8CoaUG3aGtPtcF3AzeXvF",
       "03025324888e429ab8e3dbaf1f7802648b9cd01e9b418485c5fa4c1b9b5700e1a6", "bc1q8c6fshw2dlwun7ekn9qwf37cu2rn755upcp6el"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.pubkey);
    // The public key and the secret are obtained by separate calls and compared with separate
    // vector values, so a fault in one derivation can't be hidden by the other.
    const Bytes pubkey = ks->derive_pubkey(k.for_change, k.n);
    EXPECT_EQ(bh2u(pubkey), k.pubkey);
    // The password is nullopt because the keystore was never given one; its xprv is still in plain
    // text.
    const auto [secret, compressed] = ks->get_private_key(KeySequence(k.for_change, k.n), std::nullopt);
    EXPECT_EQ(secret, secret_of_foreign_wif(k.wif));
    EXPECT_TRUE(compressed);
    // The vector's addresses have the prefix "bc", which also enters the Bech32 checksum. They
    // can't be compared as text with our addresses, so the witness program is taken out and
    // compared instead.
    const auto [witver, program] = segwit_addr::decode("bc", k.address);
    // An ASSERT, not an EXPECT: the lines below dereference both results, and an address that
    // failed to decode has no program.
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(*witver, 0);
    // A version 0 program of this kind is the HASH160 of the compressed public key, 20 bytes.
    EXPECT_EQ(*program, hash_160(pubkey));
    // The same key as one of our addresses.
    EXPECT_EQ(public_key_to_p2wpkh(pubkey), segwit_addr::encode("ltc", 0, *program));
  }
}

TEST(Bip39Keystore, Bip49AccountFromThePublishedPhrase) {
  // Extended-key versions and address prefixes depend on the selected network. The switch has to
  // come before the keystore is made and stay in force while the uprv and upub texts are read.
  NetScope testnet(set_testnet);
  const auto ks = from_bip39_seed(kAbandonAbout, "", "m/49'/1'/0'");
  // Purpose 49' selects segwit nested in P2SH, again without an explicit script type.
  EXPECT_EQ(BIP32Node::from_xkey(*ks->xpub()).xtype(), "p2wpkh-p2sh");
  EXPECT_EQ(ks->xprv(),
            "uprv91G7gZkzehuMVxDJTYE6tLivdF8e4rvzSu1LFfKw3b2Qx1Aj8vpoFnHdfUZ3hmi9jsvPifmZ24RTN2KhwB8BfMLTVqaBReibyaFFcTP1s9n");
  EXPECT_EQ(ks->xpub(),
            "upub5EFU65HtV5TeiSHmZZm7FUffBGy8UKeqp7vw43jYbvZPpoVsgU93oac7Wk3u6moKegAEWtGNF8DehrnHtv21XXEMYRUocHqguyjknFHYfgY");
  // This is the depth 0 key of the same phrase, needed only for its fingerprint, as in the BIP84
  // test.
  const BIP32Node root = BIP32Node::from_xkey(
      "uprv8tXDerPXZ1QsVNjUJWTurs9kA1KGfKUAts74GCkcXtU8GwnH33GDRbNJpEqTvipfCyycARtQJhmdfWf8oKt41X9LL1zeD2pLsWmxEk3VAwd");
  EXPECT_EQ(ks->get_root_fingerprint(), bh2u(root.calc_fingerprint_of_this_node()));

  const Bytes pubkey = ks->derive_pubkey(0, 0);
  EXPECT_EQ(bh2u(pubkey), "03a1af804ac108a8a51782198c2d034b28bf90c8803f5a53f76276fa69a4eae77f");
  EXPECT_EQ(bh2u(ks->get_private_key(KeySequence(0, 0), std::nullopt).first),
            "c9bdb49cfbaedca21c4b1f3a7803c34636b1d7dc55a717132443fc3f4c5867e8");
  // The redeem script is 22 bytes: 00 is the witness version, 14 (hex for 20) pushes the next 20
  // bytes, and those are the HASH160 of the public key.
  const std::string redeem = p2wpkh_nested_script(bh2u(pubkey));
  EXPECT_EQ(redeem, "001438971f73930f6c141d977ac4fd4a727c854935b3");
  // P2SH hashes the script once more. The address therefore commits to the hash of the redeem
  // script, not directly to the public key hash inside it.
  EXPECT_EQ(bh2u(hash_160(bfh(redeem))), "336caa13e08b96080a32b5d818d59b4ab3b36742");
  EXPECT_EQ(pubkey_to_address("p2wpkh-p2sh", bh2u(pubkey)), hash160_to_p2sh(bfh("336caa13e08b96080a32b5d818d59b4ab3b36742")));
}

TEST(Bip39Keystore, ScriptTypeOverridesThePath) {
  // The path alone would give p2wpkh; the fourth argument wins over it. It changes the script type
  // written into the extended key, not the derivation.
  const auto ks = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'", "standard");
  EXPECT_EQ(BIP32Node::from_xkey(*ks->xpub()).xtype(), "standard");
  // Same key and chain code as the p2wpkh account.
  const auto p2wpkh = from_bip39_seed(kAbandonAbout, "", "m/84'/0'/0'");
  EXPECT_EQ(ks->derive_pubkey(0, 0), p2wpkh->derive_pubkey(0, 0));
  // A passphrase makes another account.
  EXPECT_NE(from_bip39_seed(kAbandonAbout, "TREZOR", "m/84'/0'/0'")->xpub(), p2wpkh->xpub());
}

// ---------------------------------------------------------------------------
// Our own seed phrases

TEST(FromSeed, KindsAndPaths) {
  // is_p2sh is the third argument of from_seed; the last two fields are what the keystore must
  // then report.
  struct Case {
    std::string seed_type;
    bool is_p2sh;
    std::string xtype;
    std::string derivation;
  };
  // The flag matters only for segwit seeds, where it moves the account from m/0' to m/1' and the
  // type from p2wpkh to p2wsh. Standard seeds use the root itself either way. A change to these
  // paths would make existing phrases open other, empty accounts.
  const std::vector<Case> cases = {
      {"standard", false, "standard", "m"},
      {"standard", true, "standard", "m"},
      {"segwit", false, "p2wpkh", "m/0'"},
      {"segwit", true, "p2wsh", "m/1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed_type + (c.is_p2sh ? " p2sh" : ""));
    const std::string phrase = make_phrase(c.seed_type);
    // The kind is recognised from the phrase itself. If the generated phrase were of another kind,
    // the checks below would test the wrong branch, so the test stops here.
    ASSERT_EQ(seed_type(phrase), c.seed_type);
    // from_seed returns the base type, because a phrase may also lead to an Old_KeyStore. The cast
    // checks which kind was made and gives access to the BIP32 members.
    auto ks = std::dynamic_pointer_cast<BIP32_KeyStore>(from_seed("  " + phrase + " ", "ext", c.is_p2sh));
    ASSERT_TRUE(ks);
    EXPECT_EQ(BIP32Node::from_xkey(*ks->xpub()).xtype(), c.xtype);
    EXPECT_EQ(ks->get_derivation_prefix(), c.derivation);
    EXPECT_EQ(ks->get_seed(std::nullopt), phrase);  // whitespace collapsed
    EXPECT_EQ(ks->get_passphrase(std::nullopt), "ext");
    // The key is the one at the path of our own seed of the phrase.
    const BIP32Node root = BIP32Node::from_rootseed(Mnemonic::mnemonic_to_seed(phrase, "ext"), c.xtype);
    // For the standard rows the path is "m", so the expected key is the root itself; for segwit it
    // is one hardened step below.
    EXPECT_EQ(ks->xprv(), root.subkey_at_private_derivation(c.derivation).to_xprv());
    // The fingerprint is that of the root in both situations, not of the derived account key.
    EXPECT_EQ(ks->get_root_fingerprint(), bh2u(root.calc_fingerprint_of_this_node()));
    // A keystore made from a phrase has the private key and can sign.
    EXPECT_FALSE(ks->is_watching_only());
  }
}

// 32 hex digits, 16 bytes, are taken as a seed of the old kind instead of a word phrase, and
// from_seed answers with an Old_KeyStore.
TEST(FromSeed, LegacyHexSeed) {
  auto ks = std::dynamic_pointer_cast<Old_KeyStore>(from_seed("0123456789ABCDEF0123456789abcdef", ""));
  ASSERT_TRUE(ks);
  // The input mixes upper and lower case on purpose; the stored seed is lower case throughout.
  EXPECT_EQ(ks->get_hex_seed(std::nullopt), "0123456789abcdef0123456789abcdef");
  // The key is 128 hex digits: 32 bytes of x and 32 bytes of y, without the 04 that usually marks
  // an uncompressed point.
  EXPECT_EQ(ks->get_master_public_key(),
            "7a4a6acb200cb895e5c518fe1d5c094de578cf4e86daf61e4e283a22456551cf"
            "3a25f28e9ed6316de40e5cb6e33313e80898e1f3e0011e84dcaeb6c6e260328a");
}

// The 2fa kinds are recognised and named in the error, yet from_seed builds no keystore for them.
// A text of no known kind gets the same message with an empty kind.
TEST(FromSeed, OtherKindsAreRefused) {
  EXPECT_EQ(error_text<BitcoinException>([] { from_seed(make_phrase("2fa"), ""); }), "Unexpected seed type '2fa'");
  EXPECT_EQ(error_text<BitcoinException>([] { from_seed(make_phrase("2fa_segwit"), ""); }),
            "Unexpected seed type '2fa_segwit'");
  EXPECT_EQ(error_text<BitcoinException>([] { from_seed("not a seed at all", ""); }), "Unexpected seed type ''");
}

// ---------------------------------------------------------------------------
// Master keys and key lists

TEST(FromMasterKey, PicksTheKind) {
  // A constant 32-byte seed gives the same keys on every run. Type p2wpkh also lets the
  // comparisons below notice a lost script type, since it is part of the text.
  const BIP32Node root = BIP32Node::from_rootseed(Bytes(32, 7), "p2wpkh");
  const std::string xprv = root.to_xprv();
  const std::string xpub = root.to_xpub();
  const std::string mpk = Old_KeyStore::mpk_from_seed("00112233445566778899aabbccddeeff");

  // A private master key gives both halves: the xprv is kept and the xpub is worked out from it.
  auto a = std::dynamic_pointer_cast<BIP32_KeyStore>(from_master_key(xprv));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->xprv(), xprv);
  EXPECT_EQ(a->xpub(), xpub);
  EXPECT_FALSE(a->is_watching_only());
  // Depth 0: the key is its own origin.
  EXPECT_EQ(a->get_derivation_prefix(), "m");
  EXPECT_EQ(a->get_root_fingerprint(), bh2u(root.calc_fingerprint_of_this_node()));

  auto b = std::dynamic_pointer_cast<BIP32_KeyStore>(from_master_key(xpub));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is_watching_only());
  // Both steps of (1, 3) are unhardened, so the watching-only keystore reaches the same public key
  // as the one that has the private key.
  EXPECT_EQ(b->derive_pubkey(1, 3), a->derive_pubkey(1, 3));

  auto c = std::dynamic_pointer_cast<Old_KeyStore>(from_master_key(mpk));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_watching_only());
  EXPECT_EQ(c->get_master_public_key(), mpk);

  // At depth 1 the parent's fingerprint is the root's.
  const BIP32Node child = root.subkey_at_private_derivation("m/5'");
  // An extended key holds its depth, its parent's fingerprint and its own child number. At depth 1
  // that is the full origin: child number 0x80000005 reads as "m/5'", and the parent is the root.
  auto d = from_xpub(child.to_xpub());
  EXPECT_EQ(d->get_derivation_prefix(), "m/5'");
  EXPECT_EQ(d->get_root_fingerprint(), bh2u(root.calc_fingerprint_of_this_node()));
  // Deeper keys tell nothing of their origin.
  auto e = from_xpub(root.subkey_at_private_derivation("m/5'/6").to_xpub());
  // At depth 2 only the last step, 6, and the parent's fingerprint are in the key. The hardened
  // step above is lost, so both values stay unset instead of being guessed.
  EXPECT_EQ(e->get_derivation_prefix(), std::nullopt);
  EXPECT_EQ(e->get_root_fingerprint(), std::nullopt);

  // Near misses: a prefix with no data, an old key cut to 127 hex digits, and an xprv with one
  // character too many, which breaks its Base58Check text. They end in the same error whichever
  // kind they resemble.
  for (const std::string& bad : std::vector<std::string>{"", "xpub", mpk.substr(1), xprv + "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_text<BitcoinException>([&] { from_master_key(bad); }), "Invalid master key");
  }
}

TEST(Recognisers, MasterKeysAndAddressLists) {
  const BIP32Node root = BIP32Node::from_rootseed(Bytes(32, 7), "standard");
  const std::string mpk = Old_KeyStore::mpk_from_seed("00112233445566778899aabbccddeeff");
  // Length and digits are still right, so just a check that the point lies on the curve can refuse
  // this text.
  std::string off_curve = mpk;
  off_curve.back() = off_curve.back() == '0' ? '1' : '0';  // y no longer matches x
  // A digit is replaced, not added, so the length stays 128 and the length test alone would let
  // the text pass.
  std::string with_blank = mpk;
  with_blank[2] = ' ';
  const std::string addr1 = public_key_to_p2wpkh(root.eckey().get_public_key_bytes(true));
  const std::string addr2 = public_key_to_p2pkh(root.eckey().get_public_key_bytes(true));
  // Declared outside the block so the text outlives the network switch. The block ends before the
  // recognisers run, which puts them on the main network with a testnet key in hand.
  std::string testnet_xpub;
  {
    NetScope testnet(set_testnet);
    testnet_xpub = root.to_xpub();
  }

  struct Case {
    std::string text;
    bool old_mpk, bip32, master;
  };
  // A text is a master key if it is either an old key or a BIP32 key, so the last column is true
  // exactly where one of the first two is. Adding "00" makes 65 bytes, one more than an old key
  // has.
  const std::vector<Case> cases = {
      {mpk, true, false, true},
      {off_curve, false, false, false},
      {with_blank, false, false, false},
      {mpk + "00", false, false, false},
      {root.to_xprv(), false, true, true},
      {root.to_xpub(), false, true, true},
      {testnet_xpub, false, false, false},  // another network
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_old_mpk(c.text), c.old_mpk);
    EXPECT_EQ(is_bip32_key(c.text), c.bip32);
    EXPECT_EQ(is_master_key(c.text), c.master);
  }

  EXPECT_TRUE(is_address_list(addr1));
  // Blanks, newlines and tabs all separate addresses, and segwit and legacy addresses may be mixed
  // in one list.
  EXPECT_TRUE(is_address_list(" " + addr1 + "\n" + addr2 + "\t"));
  // One bad entry is enough to refuse the whole list.
  EXPECT_FALSE(is_address_list(addr1 + " " + addr2 + "x"));
  // Text without a single address is not a list, although no entry in it is invalid.
  EXPECT_FALSE(is_address_list(" \n "));
  EXPECT_FALSE(is_address_list(""));
}

TEST(Recognisers, PrivateKeyLists) {
  const Bytes secret1(32, 1), secret2(32, 2);
  // The three keys differ in form: compressed, uncompressed, and with the script type in front of
  // the key.
  const std::string k1 = serialize_privkey(secret1, true, "p2pkh");
  const std::string k2 = serialize_privkey(secret2, false, "p2pkh");
  const std::string k3 = serialize_privkey(secret2, true, "p2wpkh");  // "p2wpkh:..."
  // The key as it may come from a printout, with a blank after 10 characters and a tab after 20.
  const std::string k1_split = k1.substr(0, 10) + " " + k1.substr(10, 10) + "\t" + k1.substr(20);

  // spaces_inside is passed on as the second argument. An expected nullopt means the text as a
  // whole is refused, with no partial result for the lines that were valid.
  struct Case {
    std::string text;
    bool spaces_inside;
    std::optional<std::vector<std::string>> expected;
  };
  // With spaces allowed, lines separate the keys and blanks within a line are removed, so k1_split
  // becomes k1 again. Without, blanks separate too, and k1_split falls into three pieces, none of
  // which is a key. Empty lines are skipped, and text with no key at all gives nullopt.
  const std::vector<Case> cases = {
      {k1, true, std::vector<std::string>{k1}},
      {k1 + "\n\n" + k2 + "\n", true, std::vector<std::string>{k1, k2}},
      {k1_split + "\n" + k3, true, std::vector<std::string>{k1, k3}},
      {k1_split, false, std::nullopt},
      // Two keys on one line: one invalid text with spaces allowed, two keys
      // without.
      {k1 + " " + k2, true, std::nullopt},
      {k1 + " " + k2, false, std::vector<std::string>{k1, k2}},
      {k1 + "\n" + "notakey", true, std::nullopt},
      {"\n \n", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.spaces_inside ? " (spaces inside)" : ""));
    EXPECT_EQ(get_private_keys(c.text, c.spaces_inside), c.expected);
    // is_private_key_list must agree with get_private_keys on each row, or a text could be
    // accepted as input and then yield no keys.
    EXPECT_EQ(is_private_key_list(c.text, c.spaces_inside), c.expected.has_value());
  }
  // Asked to, the first invalid key's error comes through.
  EXPECT_NE(error_text<BitcoinException>([&] { get_private_keys(k1 + "\nnotakey", true, true); }), "<no exception>");
}

TEST(FromPrivateKeyList, ImportsEveryKeyUnencrypted) {
  // One nested segwit key with a compressed public key and one legacy key with an uncompressed
  // one, so that both properties must survive the import.
  const std::string k1 = serialize_privkey(Bytes(32, 1), true, "p2wpkh-p2sh");
  const std::string k2 = serialize_privkey(Bytes(32, 2), false, "p2pkh");
  const auto ks = from_private_key_list(k1 + "\n" + k2);
  // The compression flag comes from the WIF. It decides the public key's form, 33 or 65 bytes, and
  // so which address the key belongs to.
  const std::vector<std::string> expected = {ECPrivkey(Bytes(32, 1)).get_public_key_hex(true),
                                             ECPrivkey(Bytes(32, 2)).get_public_key_hex(false)};
  EXPECT_EQ(ks->get_public_keys(), expected);
  // Stored as the internal WIF, which keeps the script type, in plain text.
  EXPECT_EQ(ks->keypairs().at(0).second, serialize_privkey(Bytes(32, 1), true, "p2wpkh-p2sh", /*internal_use=*/true));
  // Imported keys have no path, so the KeySequence holds the public key itself. The false in the
  // result says the key is uncompressed.
  EXPECT_EQ(ks->get_private_key(KeySequence(expected[1]), std::nullopt), std::make_pair(Bytes(32, 2), false));
  // One invalid line stops the import; the valid key before it is not imported alone.
  EXPECT_NE(error_text([&] { from_private_key_list(k1 + "\nnotakey"); }), "<no exception>");
  EXPECT_EQ(error_text<BitcoinException>([] { from_private_key_list(" "); }), "no private keys found");
}

// ---------------------------------------------------------------------------
// Paths

TEST(DerivationPaths, Bip44AndPurpose48) {
  // The second step is the coin type: 2' on the main network and 1' on testnet. The arguments give
  // the account and, optionally, the purpose, which is 44 by default.
  EXPECT_EQ(bip44_derivation(0), "m/44'/2'/0'");
  EXPECT_EQ(bip44_derivation(3, 84), "m/84'/2'/3'");
  // Purpose 48 adds a fourth step for the script type: 2' for p2wsh and 1' for its P2SH-nested
  // form. Other types have no number there and raise an error.
  EXPECT_EQ(purpose48_derivation(1, "p2wsh"), "m/48'/2'/1'/2'");
  EXPECT_EQ(purpose48_derivation(0, "p2wsh-p2sh"), "m/48'/2'/0'/1'");
  EXPECT_EQ(error_text<ValueError>([] { purpose48_derivation(0, "p2wpkh"); }), "unknown xtype: p2wpkh");
  // From here to the end of the test the paths are built for testnet; only the coin type changes.
  NetScope testnet(set_testnet);
  EXPECT_EQ(bip44_derivation(0), "m/44'/1'/0'");
  EXPECT_EQ(purpose48_derivation(0, "p2wsh"), "m/48'/1'/0'/2'");
}

TEST(DerivationPaths, ScriptTypeOfAPath) {
  // For 84 and 49 the hardened purpose decides alone, so "m/84h/2h" is enough, and h counts like
  // the apostrophe. Purpose 48 needs its fourth step, hardened and equal to 1 or 2. An unhardened
  // 84, a missing fourth step, or 2 without the apostrophe falls back to "standard" instead of
  // raising an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m/84'/2'/0'", "p2wpkh"},       {"m/84h/2h", "p2wpkh"},        {"m/49'/2'/0'", "p2wpkh-p2sh"},
      {"m/44'/2'/0'", "standard"},     {"m/45'", "standard"},         {"m/48'/2'/0'/2'", "p2wsh"},
      {"m/48'/2'/0'/1'", "p2wsh-p2sh"}, {"m/48'/2'/0'/2", "standard"}, {"m/48'/2'/0'", "standard"},
      {"m/48'/2'/0'/3'", "standard"},  {"m/84/2'/0'", "standard"},    {"m/0", "standard"},
      {"m", "standard"},               {"", "standard"},
  };
  for (const auto& [path, xtype] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(xtype_from_derivation(path), xtype);
  }
  // The two tables are inverses of each other and hold the step number without its hardening mark.
  EXPECT_EQ(PURPOSE48_SCRIPT_TYPES().at("p2wsh"), 2);
  EXPECT_EQ(PURPOSE48_SCRIPT_TYPES_INV().at(1), "p2wsh-p2sh");
}

// ---------------------------------------------------------------------------
// Loading stored maps

TEST(LoadKeystore, RefusesMapsItCannotRead) {
  struct Case {
    json stored;
    std::string name;
    std::string error;
  };
  // A missing entry and an entry without "type" give the same error. A type that is not text, such
  // as 5, is printed in the message instead of failing while the message is built. Fields of the
  // wrong JSON type are refused by name, so a damaged file doesn't surface as a bare JSON
  // exception.
  const std::vector<Case> cases = {
      {json::object(), "keystore", "Wallet format requires update.\nCannot find keystore for name keystore"},
      {json{{"x1/", {{"xpub", "x"}}}}, "x1/", "Wallet format requires update.\nCannot find keystore for name x1/"},
      {json{{"keystore", {{"type", "mystery"}}}}, "keystore", "Unknown type mystery for keystore named keystore"},
      {json{{"x2/", {{"type", 5}}}}, "x2/", "Unknown type 5 for keystore named x2/"},
      {json{{"keystore", {{"type", "bip32"}, {"xpub", 17}}}}, "keystore", "keystore field 'xpub' must be a text"},
      {json{{"keystore", {{"type", "bip32"}, {"pw_hash_version", "1"}}}}, "keystore",
       "keystore field 'pw_hash_version' must be an integer"},
      {json{{"keystore", {{"type", "imported"}, {"keypairs", json::array()}}}}, "keystore",
       "keystore field 'keypairs' must be a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    JsonDB db(c.stored);
    EXPECT_EQ(error_text<WalletFileException>([&] { load_keystore(db, c.name); }), c.error);
  }
}

TEST(LoadKeystore, UnsupportedPasswordHashVersion) {
  // One minimal map for each kind that stores a password hash version, otherwise loadable, so that
  // the version is the one reason for refusal.
  const std::vector<json> maps = {
      {{"type", "bip32"}, {"xpub", BIP32Node::from_rootseed(Bytes(32, 1), "standard").to_xpub()}},
      {{"type", "old"}, {"mpk", Old_KeyStore::mpk_from_seed("00112233445566778899aabbccddeeff")}},
      {{"type", "imported"}, {"keypairs", json::object()}},
  };
  for (const json& base : maps) {
    // Version 1 is left out because it is the one dump() writes. Both the older number and the
    // newer ones must be refused: reading secrets under the wrong scheme would look like a wrong
    // password.
    for (const int version : {0, 2, 3}) {
      SCOPED_TRACE(base.at("type").get<std::string>() + " " + std::to_string(version));
      json stored = base;
      stored["pw_hash_version"] = version;
      JsonDB db(json{{"keystore", stored}});
      // The number appears twice, in the complaint and in the branch name. The user sees this
      // text, so it is compared in full.
      const std::string expected = "Unsupported password hash version: " + std::to_string(version) +
                                   "\nTo open this wallet, try 'git checkout password_v" + std::to_string(version) +
                                   "'.\nAlternatively, restore from seed.";
      EXPECT_EQ(error_text<UnsupportedPasswordHashVersion>([&] { load_keystore(db, "keystore"); }), expected);
    }
  }
}

TEST(LoadKeystore, UnregisteredHardwareType) {
  // The registry is shared by the whole process, and earlier tests may have filled it. It is
  // emptied first because the error message lists its contents.
  for (const auto& name : hw_keystores()) unregister_keystore(name);
  const json stored = {{"type", "hardware"}, {"hw_type", "nosuch"}, {"xpub", nullptr}};
  JsonDB db(json{{"keystore", stored}});
  EXPECT_EQ(error_text<WalletFileException>([&] { load_keystore(db, "keystore"); }),
            "unknown hardware type: nosuch. hw_keystores: []");
  // The names are registered but neither is "nosuch", so the load still fails; the message now
  // lists them quoted and separated by commas.
  register_keystore("alpha", make_sim_device_keystore);
  register_keystore("beta", make_sim_device_keystore);
  EXPECT_EQ(hw_keystores(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(error_text<WalletFileException>([&] { load_keystore(db, "keystore"); }),
            "unknown hardware type: nosuch. hw_keystores: ['alpha', 'beta']");
  // Without "hw_type" the message says None, and the load ends in the same exception instead of a
  // JSON error about a missing key.
  JsonDB no_type(json{{"keystore", {{"type", "hardware"}}}});
  EXPECT_EQ(error_text<WalletFileException>([&] { load_keystore(no_type, "keystore"); }),
            "unknown hardware type: None. hw_keystores: ['alpha', 'beta']");
  // The names are taken out again so that later tests don't find them in the shared registry.
  unregister_keystore("alpha");
  unregister_keystore("beta");
  EXPECT_TRUE(hw_keystores().empty());
}

// Every kind written with dump() and read back with load_keystore is the
// same keystore: same dump, same keys, same secrets.
TEST(LoadKeystore, DumpLoadRoundTrips) {
  // load_keystore finds a hardware kind through the registry, so it must be registered before the
  // "hardware" entry is read back.
  register_sim_device_keystore();
  const SimDevice& device = add_sim_device(Bytes(32, 9), "dev", "soft-9");

  // The keystores are kept under the base type with a label, so a single loop can check the
  // different kinds and name the one that failed.
  std::vector<std::pair<std::string, std::shared_ptr<KeyStore>>> made;
  {
    auto ks = from_bip39_seed(kAbandonAbout, "", "m/84'/2'/0'");
    // The old password is nullopt, as the keystore is still unencrypted. From here the dump holds
    // the secrets encrypted under "pw".
    ks->update_password(std::nullopt, "pw");
    made.emplace_back("bip32 with password", ks);
  }
  {
    // This kind also has a seed and a passphrase to encrypt, which the keystore from the BIP39
    // phrase doesn't store.
    auto ks = std::dynamic_pointer_cast<BIP32_KeyStore>(from_seed(make_phrase("segwit"), "ext"));
    ks->update_password(std::nullopt, "pw");
    made.emplace_back("bip32 with seed", ks);
  }
  // At depth 3 the key's origin is unknown, so this entry also checks that an unset path and
  // fingerprint come back unset.
  made.emplace_back("bip32 watching", from_xpub(BIP32Node::from_rootseed(Bytes(32, 3), "p2wpkh")
                                                    .subkey_at_private_derivation("m/1'/2'/3'")
                                                    .to_xpub()));
  {
    auto ks = from_seed("00112233445566778899aabbccddeeff", "");
    // The cast serves just this call; ks and the cast pointer share one object, so the keystore
    // stored below is the encrypted one.
    std::dynamic_pointer_cast<Old_KeyStore>(ks)->update_password(std::nullopt, "pw");
    made.emplace_back("old", ks);
  }
  made.emplace_back("old watching", from_old_mpk(Old_KeyStore::mpk_from_seed("ffeeddccbbaa99887766554433221100")));
  {
    // Two keys are needed, since the loop asks for the second public key.
    auto ks = from_private_key_list(serialize_privkey(Bytes(32, 4), true, "p2wpkh") + "\n" +
                                    serialize_privkey(Bytes(32, 5), false, "p2pkh"));
    ks->update_password(std::nullopt, "pw");
    made.emplace_back("imported", ks);
  }
  made.emplace_back("hardware", make_hardware_keystore<SimDevice_KeyStore>(
                                    sim_device_keystore_map(device, "m/84'/2'/0'", "p2wpkh")));

  for (const auto& [label, ks] : made) {
    SCOPED_TRACE(label);
    const json dumped = ks->dump();
    // The entry name "x1/" differs from the usual "keystore" to show that the loader uses the name
    // it is given.
    JsonDB db(json{{"x1/", dumped}});
    const auto loaded = load_keystore(db, "x1/");
    ASSERT_TRUE(loaded);
    // The dump is compared as a whole, encrypted fields included, so loading must carry the
    // ciphertext over unchanged instead of encrypting it again.
    EXPECT_EQ(loaded->dump(), dumped);
    EXPECT_EQ(loaded->type(), ks->type());
    EXPECT_EQ(loaded->get_type_text(), ks->get_type_text());
    EXPECT_EQ(loaded->is_watching_only(), ks->is_watching_only());
    EXPECT_EQ(loaded->may_have_password(), ks->may_have_password());
    EXPECT_EQ(loaded->has_seed(), ks->has_seed());
    // This part applies to kinds with a master key; others skip it. Equal dumps alone don't prove
    // that the loaded object derives the same keys.
    if (auto mpk = std::dynamic_pointer_cast<MasterPublicKeyMixin>(ks)) {
      auto loaded_mpk = std::dynamic_pointer_cast<MasterPublicKeyMixin>(loaded);
      ASSERT_TRUE(loaded_mpk);
      EXPECT_EQ(loaded_mpk->derive_pubkey(1, 4), mpk->derive_pubkey(1, 4));
      EXPECT_EQ(loaded_mpk->get_root_fingerprint(), mpk->get_root_fingerprint());
      EXPECT_EQ(loaded_mpk->get_derivation_prefix(), mpk->get_derivation_prefix());
    }
    // Only software keystores with private keys can hand out a secret, so watching-only and
    // hardware entries are left out.
    if (auto sw = std::dynamic_pointer_cast<Software_KeyStore>(ks); sw && !sw->is_watching_only()) {
      auto loaded_sw = std::dynamic_pointer_cast<Software_KeyStore>(loaded);
      // Deterministic kinds take a path, here receiving key 2. Imported keys are looked up by
      // public key; [1] is the uncompressed one of the two.
      const KeySequence seq = sw->is_deterministic()
                                  ? KeySequence(0, 2)
                                  : KeySequence(std::dynamic_pointer_cast<Imported_KeyStore>(sw)->get_public_keys()[1]);
      EXPECT_EQ(loaded_sw->get_private_key(seq, "pw"), sw->get_private_key(seq, "pw"));
      // The wrong password must be noticed on the loaded copy too, and not lead to a wrong key.
      EXPECT_THROW(loaded_sw->check_password("wrong"), InvalidPassword);
    }
  }
  // The simulated devices are shared between tests. They are removed after the last use of the
  // hardware keystore.
  clear_sim_devices();
}

TEST(LoadKeystore, DumpFormsHaveExactlyTheirKeys) {
  // Collects the names in the order in which the map lists them. Comparing vectors makes the order
  // part of the check, so a dump with the right keys in another order fails as well.
  auto keys_of = [](const json& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d.items()) out.push_back(k);
    return out;
  };
  using Keys = std::vector<std::string>;
  auto watching = from_xpub(BIP32Node::from_rootseed(Bytes(32, 3), "standard").subkey_at_private_derivation("m/1/2/3").to_xpub());
  EXPECT_EQ(keys_of(watching->dump()), (Keys{"type", "pw_hash_version", "xpub", "xprv", "derivation", "root_fingerprint"}));
  // Unknown values are written as null instead of being left out, so a watching-only map has the
  // same keys as one with an xprv.
  EXPECT_EQ(watching->dump().at("xprv"), json());
  EXPECT_EQ(watching->dump().at("derivation"), json());
  EXPECT_EQ(watching->dump().at("root_fingerprint"), json());

  // "seed" and "passphrase" are optional: they appear here because the keystore keeps its phrase,
  // and are absent from the watching-only dump above.
  auto seeded = std::dynamic_pointer_cast<BIP32_KeyStore>(from_seed(make_phrase("segwit"), "ext"));
  EXPECT_EQ(keys_of(seeded->dump()),
            (Keys{"type", "pw_hash_version", "seed", "passphrase", "xpub", "xprv", "derivation", "root_fingerprint"}));
  auto old = from_seed("00112233445566778899aabbccddeeff", "");
  // The old kind stores no path and no fingerprint, just the seed and the master public key.
  EXPECT_EQ(keys_of(old->dump()), (Keys{"type", "pw_hash_version", "seed", "mpk"}));
  EXPECT_EQ(old->dump().at("type"), "old");
  auto imported = from_private_key_list(serialize_privkey(Bytes(32, 4), true, "p2wpkh"));
  EXPECT_EQ(keys_of(imported->dump()), (Keys{"type", "keypairs", "pw_hash_version"}));
  // The map carries version 1 even though these keys have no password yet; the version describes
  // the format, not whether a password is set.
  EXPECT_EQ(imported->dump().at("pw_hash_version"), 1);

  // Unlike in the round trip test, no soft device id is given, which is why the dump shows null
  // for it below.
  const SimDevice& device = add_sim_device(Bytes(32, 9), "dev");
  auto hw = make_sim_device_keystore(sim_device_keystore_map(device, "m/84'/2'/0'", "p2wpkh"));
  // A hardware map has neither "xprv" nor "seed", and so no password hash version: the secrets
  // stay on the device, and the map holds what is needed to find it again.
  EXPECT_EQ(keys_of(hw->dump()),
            (Keys{"type", "hw_type", "xpub", "derivation", "root_fingerprint", "label", "soft_device_id"}));
  EXPECT_EQ(hw->dump().at("type"), "hardware");
  EXPECT_EQ(hw->dump().at("hw_type"), "simdevice");
  EXPECT_EQ(hw->dump().at("soft_device_id"), json());
  clear_sim_devices();
}
