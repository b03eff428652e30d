/*
 * Checks that wallet documents of older formats are parsed, split by account where needed and
 * upgraded step by step to version 34, and that bad ones are refused with exact messages. Test
 * documents are JSON templates: doc() fills the $NAME placeholders and parses the result,
 * upgraded() runs the chain on a copy, and sorted() turns both sides into text for comparison. The
 * chain starts at the document's own version and goes on to 34, so a test of one step begins at
 * that step's version and its expected document also shows what the later steps do. The active
 * network and the BIP70 converter are shared process state, which tests change through scope
 * objects.
 */
#include "wallet/wallet_db_upgrade.h"

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/util.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_db_check.h"

namespace vantorel {
namespace {

using db_upgrade::get_seed_version;
using db_upgrade::get_split_accounts;
using db_upgrade::parse_wallet_text;
using db_upgrade::requires_split;
using test_support::error_text;
using test_support::LogCapture;
using test_support::NetScope;

// Gives the parser and the upgrade chain a logger with a fixed name to write to. It adds no state
// to Logger, so a test can build one wherever a call wants one.
class UpgradeLog : public Logger {
 public:
  UpgradeLog() : Logger("wallet.wallet_db.WalletDB") {}
};

// ---------------------------------------------------------------------------
// Test data.  Documents are written as JSON with $NAME placeholders for the
// long values below.  Keys and hashes come from public test vectors: the
// BIP32 vectors 1 and 2 (master fingerprints 3442193e and bd16bee5), the
// hash160 of the generator point's key from BIP173 and the key and
// transaction of BIP143's native P2WPKH example.

constexpr const char* kPubG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// Hash of kPubG. ADDR_G is built from this hash while the imported-key cases store the key, and
// the upgrade derives the address from the key, so the two constants must stay a matching pair.
constexpr const char* kHashG = "751e76e8199196d454941c45d1b3a323f1433bd6";
constexpr const char* kPubB = "025476c2e83188368da1ff3e292e7acafcdb3566bb0ad253f62fc70f07aeee6357";
// Pairs with kPubB in the same way. It gives a second key and address, so cases with two entries
// can show a mix-up between them.
constexpr const char* kHashB = "1d0f172a0ecb48aee1be1f2687d2963ae33f71a1";

// BIP32 vector 1: m, m/0H, m/0H/1; vector 2: m, m/0.
constexpr const char* kXpubM =
    "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8";
// Private half of kXpubM. Cases that store both expect them side by side in one keystore.
constexpr const char* kXprvM =
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
// A key at depth 1. A serialized BIP32 key carries its parent's fingerprint and its own child
// number, and here the parent is the master, so the upgrade can fill in derivation m/0' and root
// fingerprint 3442193e from this text alone.
constexpr const char* kXpubM0H =
    "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw";
// A key at depth 2. The fingerprint it carries is that of m/0H, not of the master, so the root
// cannot be read from it. Cases that have no other source for the origin therefore expect null.
constexpr const char* kXpubM0H1 =
    "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2AxYysAA7xmALppuCkwQ";
constexpr const char* kXprvM0H1 =
    "xprv9wTYmMFdV23N2TdNG573QoEsfRrWKQgWeibmLntzniatZvR9BmLnvSxqu53Kw1UmYPxLgboyZQaXwTCg8MSY3H2EU4pWcQDnRnrVA1xe8fs";
// Comes from another master than kXpubM, so its fingerprint bd16bee5 shows whether a multisig case
// gave each cosigner its own origin.
constexpr const char* kXpubV2M =
    "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB";
constexpr const char* kXprvV2M =
    "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U";
// Depth 1 again, but with an unhardened child number, so the derived path is m/0 without the
// hardening mark.
constexpr const char* kXpubV2M0 =
    "xpub69H7F5d8KSRgmmdJg2KhpAK8SR3DjMwAdkxj3ZuxV27CprR9LgpeyGmXUbC6wb7ERfvrnKZjXoUmmDznezpbZb7ap6r1D3tgFxHmwMkQTPH";

// BIP143: two inputs (prevouts ...969f:0 and ...c68a:1, shown reversed
// below), outputs of 112340000 and 223450000.
constexpr const char* kTxA =
    "0100000002fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000000eeffffffef51e1b804cc89d182d2"
    "79655c3aa89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb206000000001976a9148280b37df378db99f66f85c9"
    "5a783a76ac7a6d5988ac9093510d000000001976a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa815988ac11000000";
// Script of output 0 of kTxA, which appears there after its length byte 19. SH_A0 is computed from
// it and is the key under which the upgrade must list that output. It has to change together with
// kTxA.
constexpr const char* kScriptA0 = "76a9148280b37df378db99f66f85c95a783a76ac7a6d5988ac";
constexpr const char* kScriptA1 = "76a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa815988ac";
// Transactions store a previous hash in the opposite byte order from its displayed form: the bytes
// fff7f788 that begin the first input of kTxA are the end of this text, 88f7f7ff. Upgraded
// documents use the displayed form as a key.
constexpr const char* kPrevA0 = "9f96ade4b41d5433f4eda31e1738ec2b36f6e7d1420d94a6af99801a88f7f7ff";
constexpr const char* kPrevA1 = "8ac60eb9575db5b2d987e29f301b5b819ea83a5c6579d282d189cc04b8e151ef";

// A coinbase transaction paying 50 coins to the generator key's hash.
const std::string& coinbase_tx() {
  // One input with an all-zero previous hash and index ffffffff, then one output. The amount
  // 00f2052a01000000 is little-endian for 0x012a05f200, which is 5000000000, and the length 19 is
  // 25 bytes: 3 of opcodes, the 20-byte hash and 2 more opcodes. Such an input spends nothing, so
  // expected documents have no spent outpoint for this transaction.
  static const std::string tx = std::string("01000000") + "01" + std::string(64, '0') + "ffffffff" + "02" + "5151" +
                                "ffffffff" + "01" + "00f2052a01000000" + "19" + "76a914" + kHashG + "88ac" +
                                "00000000";
  return tx;
}

// Joins n copies of s, and gives an empty string for n of zero or less. Two hex digits repeated 32
// times make the 64 digits of a 32-byte value.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 49 shachain buckets with entries at 0 and 5, as the old list and as the
// map that replaces it.
std::string buckets_list(int size = 49) {
  // Builds the list as JSON text, with null in the slots that hold no entry. The number at slot 0
  // is 2^48 - 1 and the one at slot 5 is 5 less. In the map form the nulls vanish and the
  // positions become the text keys "0" and "5".
  std::string out = "[";
  for (int i = 0; i < size; ++i) {
    // The separator goes before each element but the first, since JSON allows no trailing comma.
    if (i) out += ",";
    if (i == 0)
      out += "[\"" + repeat("aa", 32) + "\",281474976710655]";
    else if (i == 5)
      out += "[\"" + repeat("bb", 32) + "\",281474976710650]";
    else
      out += "null";
  }
  return out + "]";
}

// Table behind fill() and value(). It is built on the first call and then kept for the whole run,
// so its values must not depend on whichever network happens to be active at that moment.
const std::map<std::string, std::string>& placeholders() {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> v;
    // The address version 48 is passed outright instead of being taken from the active network.
    // That keeps ADDR_G a mainnet address even inside a testnet scope, which the test for
    // addresses of another network relies on.
    v["ADDR_G"] = hash160_to_b58_address(bfh(kHashG), 48);
    v["ADDR_B"] = hash160_to_b58_address(bfh(kHashB), 48);
    v["PUB_G"] = kPubG;
    v["PUB_B"] = kPubB;
    v["XPUB_M"] = kXpubM;
    v["XPRV_M"] = kXprvM;
    v["XPUB_M0H"] = kXpubM0H;
    v["XPUB_M0H1"] = kXpubM0H1;
    v["XPRV_M0H1"] = kXprvM0H1;
    v["XPUB_V2M"] = kXpubV2M;
    v["XPRV_V2M"] = kXprvV2M;
    v["XPUB_V2M0"] = kXpubV2M0;
    // 64 times two digits gives 128 characters. The length matters: a document without a version
    // counts as version 4 when its old master key has exactly this length.
    v["MPK"] = repeat("5a", 64);
    v["TX_A"] = kTxA;
    v["TX_CB"] = coinbase_tx();
    v["TXID_A"] = repeat("aa", 32);
    v["TXID_CB"] = repeat("cc", 32);
    v["PREV_A0"] = kPrevA0;
    v["PREV_A1"] = kPrevA1;
    // The prevouts_by_scripthash field is keyed by the hash of the output script, so these entries
    // are derived from the same scripts that stand in kTxA and in the coinbase transaction.
    v["SH_A0"] = script_to_scripthash(std::string_view(kScriptA0));
    v["SH_A1"] = script_to_scripthash(std::string_view(kScriptA1));
    // The joined string is a temporary that lives until the end of this statement, long enough for
    // the view passed to the call.
    v["SH_G"] = script_to_scripthash(std::string_view(std::string("76a914") + kHashG + "88ac"));
    v["CID"] = repeat("11", 32);
    v["CID2"] = repeat("22", 32);
    v["CID3"] = repeat("33", 32);
    v["LNH"] = repeat("ab", 32);
    v["LNH2"] = repeat("cd", 32);
    v["BUCKETS"] = buckets_list();
    // Must hold the same two entries as buckets_list(), keyed by their slots, because cases use
    // BUCKETS in the input and this in the expected result.
    v["BUCKETS_MAP"] = "{\"0\":[\"" + repeat("aa", 32) + "\",281474976710655],\"5\":[\"" + repeat("bb", 32) +
                       "\",281474976710650]}";
    // 49 times "null," and a last "null" make 50 elements, one more than the 49 slots of a valid
    // list, so the refusal rests on the length and not on the contents.
    v["NULLS50"] = "[" + repeat("null,", 49) + "null]";
    // Fee updates in the older layout: a list for each side, with a pair of counters keyed "1" and
    // "-1". The last update has the unequal counters 5 and 4, so swapping the two sides would
    // show.
    v["LOG20"] =
        R"({"1":{"adds":{},"fee_updates":[{"rate":253,"ctns":{"1":0,"-1":0}}]},)"
        R"("-1":{"adds":{},"fee_updates":[{"rate":253,"ctns":{"1":0,"-1":0}},{"rate":300,"ctns":{"1":5,"-1":4}}]}})";
    // LOG20 after conversion. Each list becomes a map keyed by position, counter "1" becomes
    // ctn_local and "-1" becomes ctn_remote, so the update at index 1 ends with ctn_local 5 and
    // ctn_remote 4.
    v["LOG23"] =
        R"({"1":{"adds":{},"fee_updates":{"0":{"rate":253,"ctn_local":0,"ctn_remote":0}}},)"
        R"("-1":{"adds":{},"fee_updates":{"0":{"rate":253,"ctn_local":0,"ctn_remote":0},)"
        R"("1":{"rate":300,"ctn_local":5,"ctn_remote":4}}}})";
    return v;
  }();
  return values;
}

// Copies text as it stands and swaps each $NAME for its value in one pass. Inserted values are not
// scanned again, so a placeholder inside a value would stay as it is.
std::string fill(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    std::size_t j = i + 1;
    // Takes the longest run of capitals, digits and underscores. So $LNH2 is one name and not $LNH
    // followed by a 2, while $PREV_A0:0 ends at the colon. A template must not put such a
    // character straight after a placeholder. The casts are needed because the character tests are
    // undefined for negative char values.
    while (j < text.size() && (std::isupper(static_cast<unsigned char>(text[j])) ||
                               std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '_'))
      ++j;
    const std::string name(text.substr(i + 1, j - i - 1));
    auto it = placeholders().find(name);
    // A misspelt name stops the test here instead of reaching the upgrade as odd data. A lone $
    // has an empty name, which is not in the table, and ends here too.
    if (it == placeholders().end()) throw std::runtime_error("unknown placeholder $" + name);
    out += it->second;
    // Continues after the name. The index is moved here and in the copying branch, which is why
    // the loop header has no increment.
    i = j;
  }
  return out;
}

// Filling comes before parsing, so a placeholder can stand for part of a string, as $ADDR_G does
// inside quotes, or for a whole JSON value, as $BUCKETS and $LOG20 do without quotes.
json doc(std::string_view text) { return json::parse(fill(text)); }
// Gives one placeholder's value to code that builds text or documents without a template. An
// unknown name throws from at().
std::string value(const std::string& name) { return placeholders().at(name); }

// Sorted, indented text: documents compare whole, whatever their key order.
std::string sorted(const json& d) { return json_encode(d); }

// The chain changes its document in place, so this works on its own copy and returns it. Callers
// can upgrade the same document again, for example on another network.
json upgraded(json d) {
  UpgradeLog log;
  db_upgrade::upgrade(d, log);
  return d;
}

// Gives the text of the error with which the chain refuses a document. E is the expected exception
// type: by default the one for unusable wallet files, while the consistency tests name the
// internal error instead.
template <typename E = WalletFileException>
std::string upgrade_error(json d) {
  return error_text<E>([&] { upgraded(std::move(d)); });
}

// ---------------------------------------------------------------------------
// Format versions

TEST(WalletDbUpgradeVersion, RulesAndRefusals) {
  const std::string mpk128 = value("MPK");
  struct Case {
    const char* name;
    json document;
    // A number when the document is accepted. When empty, the document must be refused and error
    // holds the full message.
    std::optional<int> version;
    std::string error;
  };
  // A missing, null or zero version falls back on the old master key: exactly 128 characters of
  // text mean 4, anything else 11. A 127-character key or an array therefore gives 11. Versions
  // such as 4, 11, 12 and 34 are accepted, while 3, 5, 6, 9 and 35 are not, and 14 depends on the
  // seed type. The value 18446744073709551615 is 2^64 - 1, which no signed 64-bit integer holds,
  // yet it must still be reported in full as too new.
  const std::vector<Case> cases = {
      {"no version, no old key", json::object(), 11, ""},
      {"no version, 128-char old key", json{{"master_public_key", mpk128}}, 4, ""},
      {"null version, 127-char old key", json{{"seed_version", nullptr}, {"master_public_key", mpk128.substr(1)}}, 11,
       ""},
      {"version 0 counts as none", json{{"seed_version", 0}, {"master_public_key", mpk128}}, 4, ""},
      {"old key that is not text", json{{"master_public_key", json::array()}}, 11, ""},
      {"4", json{{"seed_version", 4}}, 4, ""},
      {"11", json{{"seed_version", 11}}, 11, ""},
      {"12", json{{"seed_version", 12}}, 12, ""},
      {"14 standard seed", json{{"seed_version", 14}, {"seed_type", "standard"}}, 14, ""},
      {"33", json{{"seed_version", 33}}, 33, ""},
      {"34", json{{"seed_version", 34}}, 34, ""},
      {"35",
       json{{"seed_version", 35}},
       std::nullopt,
       "This version of Vantorel is too old to open this wallet.\n"
       "(highest supported storage version: 34, version of this file: 35)"},
      {"beyond 64 bits",
       json::parse("{\"seed_version\": 18446744073709551615}"),
       std::nullopt,
       "This version of Vantorel is too old to open this wallet.\n"
       "(highest supported storage version: 34, version of this file: 18446744073709551615)"},
      {"3", json{{"seed_version", 3}}, std::nullopt, "Your wallet has an unsupported seed version: 3."},
      {"-1", json{{"seed_version", -1}}, std::nullopt, "Your wallet has an unsupported seed version: -1."},
      {"9",
       json{{"seed_version", 9}},
       std::nullopt,
       "Your wallet has an unsupported seed version: 9.\n\nTo open this wallet, try 'git checkout seed_v9'"},
      {"5",
       json{{"seed_version", 5}},
       std::nullopt,
       "Your wallet has an unsupported seed version: 5.\n\nTo open this wallet, try 'git checkout seed_v5'"},
      {"14 segwit",
       json{{"seed_version", 14}, {"seed_type", "segwit"}},
       std::nullopt,
       "Your wallet has an unsupported seed version: 14.\n\nTo open this wallet, try 'git checkout seed_v14'"},
      {"6 without keys",
       json{{"seed_version", 6}, {"master_public_keys", nullptr}},
       std::nullopt,
       "Your wallet has an unsupported seed version: 6.\n\nThis file was created because of a bug in version "
       "1.9.8.\nIt does not contain any keys, and can safely be removed."},
      {"6 with keys",
       json{{"seed_version", 6}, {"imported_keys", json::object()}},
       std::nullopt,
       "Your wallet has an unsupported seed version: 6.\n\nThis file was created because of a bug in version "
       "1.9.8.\nPlease open this file with Vantorel 1.9.8, and move your coins to a new wallet."},
      {"text version", json{{"seed_version", "12"}}, std::nullopt, "storage upgrade: malformed seed_version"},
      {"truth value", json{{"seed_version", true}}, std::nullopt, "storage upgrade: malformed seed_version"},
      {"decimal version", json_decode(std::string_view("{\"seed_version\": 12.0}")), std::nullopt,
       "storage upgrade: malformed seed_version"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the checks below share the same source lines for
    // the whole table.
    SCOPED_TRACE(c.name);
    if (c.version) {
      EXPECT_EQ(get_seed_version(c.document), *c.version);
    } else {
      EXPECT_EQ(error_text<WalletFileException>([&] { get_seed_version(c.document); }), c.error);
      // The chain refuses the same documents before it changes anything.
      EXPECT_EQ(upgrade_error(c.document), c.error);
    }
  }
}

// A step names the range of versions it takes, both ends included. Inside the range it is needed,
// and above it the work is already done, so the answer is false. Below the range an earlier step
// has been left out, and that is an error.
TEST(WalletDbUpgradeVersion, StepRangeCheck) {
  const json v12 = {{"seed_version", 12}};
  EXPECT_TRUE(db_upgrade::is_upgrade_method_needed(v12, 0, 13));
  // A range of one version holds that version: 12 lies in 12-12.
  EXPECT_TRUE(db_upgrade::is_upgrade_method_needed(v12, 12, 12));
  EXPECT_FALSE(db_upgrade::is_upgrade_method_needed(v12, 4, 11));
  // Version 12 is below the minimum 13, so this throws instead of returning false.
  EXPECT_EQ(error_text<WalletFileException>([&] { db_upgrade::is_upgrade_method_needed(v12, 13, 13); }),
            "storage upgrade: unexpected version 12 (should be 13-13)");
  // An empty document has no version and counts as 11, which is the number the message shows.
  EXPECT_EQ(error_text<WalletFileException>([&] { db_upgrade::is_upgrade_method_needed(json::object(), 20, 25); }),
            "storage upgrade: unexpected version 11 (should be 20-25)");
}

// ---------------------------------------------------------------------------
// Parsing

TEST(WalletDbUpgradeParse, JsonDocumentsAsTheyAre) {
  // Valid JSON passes through with its types and values unchanged, whatever its top-level shape.
  // The refusal of a top-level array is left to the upgrade, which NamedTexts checks.
  UpgradeLog log;
  EXPECT_EQ(sorted(parse_wallet_text(R"({"seed_version": 33, "labels": {"a": "b"}})", log)),
            sorted(json{{"seed_version", 33}, {"labels", {{"a", "b"}}}}));
  // Not a map: returned for the caller to refuse.
  EXPECT_EQ(parse_wallet_text("[1, 2]", log), json::array({1, 2}));
  EXPECT_EQ(parse_wallet_text("\"text\"", log), json("text"));
}

// Text that is not JSON is read as a Python literal. True, False and None become their JSON
// counterparts, tuples become arrays, the u prefix is ignored and both kinds of quotes work.
TEST(WalletDbUpgradeParse, LegacyLiteralFiles) {
  UpgradeLog log;
  // JSON keys must be text, so the integer key 0 turns into "0". The tuple ('tx', 5) turns into
  // ["tx", 5], and the escaped quote in the last value becomes a plain one.
  const json d = parse_wallet_text(
      "{'seed_version': 4, 'use_encryption': False, 'seed': None, 'flag': True,\n"
      " 'accounts': {0: {'0': ['A'], '1': []}},\n"
      " 'addr_history': {'A': [('tx', 5)]}, u'labels': {}, \"dq\": 'it\\'s'}",
      log);
  EXPECT_EQ(sorted(d), sorted(json::parse(R"({"seed_version": 4, "use_encryption": false, "seed": null,
      "flag": true, "accounts": {"0": {"0": ["A"], "1": []}}, "addr_history": {"A": [["tx", 5]]},
      "labels": {}, "dq": "it's"})")));
}

// Conversion is decided for each top-level item. A tuple cannot become a text key and bytes have
// no JSON form, so those items are left out and named in the log, while the rest of the file is
// still read.
TEST(WalletDbUpgradeParse, LegacyItemsWithoutJsonFormAreDroppedAndLogged) {
  // Set up before the parsing, so that the messages written during it are caught.
  LogCapture capture(true);
  UpgradeLog log;
  // In 'deep' the bytes sit inside a map inside a list, yet the whole item is dropped and not just
  // the inner value. Of the four items only 'keep' is left.
  const json d = parse_wallet_text("{('a', 1): 2, 'keep': 3, 'raw': b'\\x00\\x01', 'deep': [{'k': b''}]}", log);
  EXPECT_EQ(sorted(d), sorted(json{{"keep", 3}}));
  // A key that is not text is logged in its literal form, with parentheses and quotes.
  EXPECT_TRUE(capture.contains("Failed to convert label to json format: ('a', 1)"));
  EXPECT_TRUE(capture.contains("Failed to convert label to json format: raw"));
  EXPECT_TRUE(capture.contains("Failed to convert label to json format: deep"));
  EXPECT_FALSE(capture.contains("Failed to convert label to json format: keep"));
}

TEST(WalletDbUpgradeParse, UnreadableTextIsRefused) {
  UpgradeLog log;
  // The brackets are balanced, so nesting 100000 deep is the unusual thing about this text. It
  // must end in the normal refusal and not in an exhausted stack.
  const std::string deep_literal = "{'a': " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The double quotes make this well-formed JSON, so it reaches the JSON reader's handling of
  // depth, where the single-quoted text above reaches that of the literal reader.
  const std::string deep_json = "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
  // The short texts cover other ways to fail: no literal at all, empty input, a tuple where a map
  // is needed, a missing closing brace and a set, which has no JSON form. The same message is
  // expected for each.
  for (const std::string& text : {std::string("not a wallet"), std::string(""), std::string("(1, 2)"),
                                  std::string("{'a': 1"), std::string("{'a': {1, 2}}"), deep_literal, deep_json}) {
    // Cut to 40 characters, because the longest text runs to more than 200000.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(error_text<WalletFileException>([&] { parse_wallet_text(text, log); }),
              "Cannot read wallet file. (parsing failed)");
  }
}

// ---------------------------------------------------------------------------
// Splitting old multi-account files

const char* const kOldTwoAccounts = R"({
  "seed_version": 4, "wallet_type": "old", "use_encryption": false,
  "seed": "0123456789abcdef0123456789abcdef", "master_public_key": "$MPK",
  "accounts": {"0": {"0": ["$ADDR_B"], "1": [], "mpk": "$MPK"},
               "/x": {"imported": {"$ADDR_G": ["$PUB_G", "KPRIVG"]}}},
  "labels": {"$ADDR_G": "imported one"}})";

// An old file with a seeded account "0" and an imported account "/x" becomes two documents. Each
// takes one account and gets a suffix that tells the two apart.
TEST(WalletDbUpgradeSplit, OldFileSplitsIntoDeterministicAndImported) {
  // Kept as a separate document because both calls below must see the same unsplit input.
  const json original = doc(kOldTwoAccounts);
  EXPECT_TRUE(requires_split(original));
  const auto parts = get_split_accounts(original);
  // ASSERT stops the test here if there are no parts. The lines below read parts by index, so they
  // must not run without them.
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  // The seeded part keeps the version, seed and master key. Its labels are copied whole, including
  // the one for the imported address that went to the other part.
  EXPECT_EQ(sorted((*parts)[0]), sorted(doc(R"({
    "seed_version": 4, "wallet_type": "old", "use_encryption": false,
    "seed": "0123456789abcdef0123456789abcdef", "master_public_key": "$MPK",
    "accounts": {"0": {"0": ["$ADDR_B"], "1": [], "mpk": "$MPK"}},
    "labels": {"$ADDR_G": "imported one"}, "suffix": "deterministic"})")));
  // Seed, master key and version are null here. With a null version and no 128-character master
  // key this part counts as version 11, so it enters the chain at the step that converts imported
  // accounts, and not as version 4.
  EXPECT_EQ(sorted((*parts)[1]), sorted(doc(R"({
    "seed_version": null, "wallet_type": "imported", "use_encryption": false,
    "seed": null, "master_public_key": null,
    "accounts": {"/x": {"imported": {"$ADDR_G": ["$PUB_G", "KPRIVG"]}}},
    "labels": {"$ADDR_G": "imported one"}, "suffix": "imported"})")));

  // Each part upgrades on its own to a current document.
  EXPECT_FALSE(requires_split((*parts)[0]));
  // The seed and master key move from the top level into a keystore of type "old", the wallet type
  // becomes "standard" and the accounts field is gone. The suffix and the labels pass through
  // unchanged.
  EXPECT_EQ(sorted(upgraded((*parts)[0])), sorted(doc(R"({
    "seed_version": 34, "wallet_type": "standard", "use_encryption": false,
    "keystore": {"type": "old", "seed": "0123456789abcdef0123456789abcdef", "mpk": "$MPK"},
    "labels": {"$ADDR_G": "imported one"}, "suffix": "deterministic",
    "spent_outpoints": {}, "prevouts_by_scripthash": {}})")));
  // The single private key puts this part on the key-pair path: the key pair goes into a keystore,
  // and the address entry points back to its public key.
  EXPECT_EQ(sorted(upgraded((*parts)[1])), sorted(doc(R"({
    "seed_version": 34, "wallet_type": "imported", "use_encryption": false,
    "keystore": {"type": "imported", "keypairs": {"$PUB_G": "KPRIVG"}},
    "addresses": {"$ADDR_G": {"pubkey": "$PUB_G", "redeem_script": null, "type": "p2pkh"}},
    "labels": {"$ADDR_G": "imported one"}, "suffix": "imported",
    "spent_outpoints": {}, "prevouts_by_scripthash": {}})")));
}

// Three accounts, of which "1" is pending. The refusal tests also pass this document to the chain
// without splitting it, so it must keep more than one account.
const char* const kHardwareThreeAccounts = R"({
  "seed_version": 11, "wallet_type": "trezor",
  "master_public_keys": {"x/0'": "$XPUB_M0H", "x/1'": "$XPUB_V2M0", "x/2'": "$XPUB_M0H1"},
  "accounts": {"0": {"receiving": []}, "1": {"pending": true}, "2": {"receiving": ["$ADDR_G"]}},
  "labels": {}})";

// Three accounts give two parts, since the pending account "1" yields none. The parts are still
// told apart by the original account numbers, so the second one has suffix "2" and not "1".
TEST(WalletDbUpgradeSplit, PerAccountTypesSkipPendingAccounts) {
  const auto parts = get_split_accounts(doc(kHardwareThreeAccounts));
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ(sorted((*parts)[0]), sorted(doc(R"({
    "seed_version": 11, "wallet_type": "trezor", "master_public_keys": {"x/0'": "$XPUB_M0H"},
    "accounts": {"0": {"receiving": []}}, "labels": {},
    "derivation": "m/44'/2'/0'", "suffix": "0"})")));
  // In its own document the account becomes number 0: key x/2' is renamed to x/0' and account "2"
  // to "0". The old number lives on in the suffix and in the last element of the derivation, which
  // later steps could not recover from the renamed keys.
  EXPECT_EQ(sorted((*parts)[1]), sorted(doc(R"({
    "seed_version": 11, "wallet_type": "trezor", "master_public_keys": {"x/0'": "$XPUB_M0H1"},
    "accounts": {"0": {"receiving": ["$ADDR_G"]}}, "labels": {},
    "derivation": "m/44'/2'/2'", "suffix": "2"})")));
  // The path written by the split reaches the keystore unchanged. The root fingerprint stays null
  // because this xpub is at depth 2 and does not carry the master's fingerprint.
  EXPECT_EQ(sorted(upgraded((*parts)[1])), sorted(doc(R"({
    "seed_version": 34, "wallet_type": "standard", "labels": {}, "suffix": "2",
    "keystore": {"type": "hardware", "hw_type": "trezor", "xpub": "$XPUB_M0H1",
                 "derivation": "m/44'/2'/2'", "root_fingerprint": null},
    "spent_outpoints": {}, "prevouts_by_scripthash": {}})")));

  // The coin type of the path is the active network's.
  NetScope testnet(set_testnet);
  // Splits the same input with testnet active. The second path element changes from 2' to 1',
  // while the account number 2' at the end stays.
  const auto on_testnet = get_split_accounts(doc(kHardwareThreeAccounts));
  ASSERT_TRUE(on_testnet.has_value());
  EXPECT_EQ((*on_testnet)[1]["derivation"], "m/44'/1'/2'");
}

TEST(WalletDbUpgradeSplit, FewAccountsAndUnsplittableTypes) {
  // With one account there is nothing to split: the check says false and the split returns no
  // value instead of a list with one part.
  const json one = doc(R"({"wallet_type": "bip44", "accounts": {"0": {}}})");
  EXPECT_FALSE(requires_split(one));
  EXPECT_FALSE(get_split_accounts(one).has_value());
  // Accounts stored as an array do not count as several accounts, even with two elements. Only a
  // map is examined.
  EXPECT_FALSE(requires_split(doc(R"({"accounts": ["0", "1"]})")));

  // Type "standard" has no rule for dividing its accounts, so two of them are an error and not a
  // reason to return no value.
  EXPECT_EQ(error_text<WalletFileException>(
                [] { get_split_accounts(doc(R"({"wallet_type": "standard", "accounts": {"0": {}, "1": {}}})")); }),
            "This wallet has multiple accounts and must be split");
  // Three accounts under type "old" are refused as malformed, where the two of kOldTwoAccounts can
  // be told apart.
  EXPECT_EQ(error_text<WalletFileException>(
                [] { get_split_accounts(doc(R"({"wallet_type": "old", "accounts": {"0": {}, "1": {}, "2": {}}})")); }),
            "storage upgrade: malformed accounts");
  // The key "x" is not an account number, so no derivation path or master key name could be formed
  // from it.
  EXPECT_EQ(error_text<WalletFileException>([] {
              get_split_accounts(doc(R"({"wallet_type": "bip44", "master_public_keys": {"x/0'": "a"},
                                          "accounts": {"0": {}, "x": {}}})"));
            }),
            "storage upgrade: malformed accounts");
  // Account 1 needs the master key x/1', and only x/0' is present. The split fails as a whole and
  // does not return a part without a key.
  EXPECT_EQ(error_text<WalletFileException>([] {
              get_split_accounts(doc(R"({"wallet_type": "bip44", "master_public_keys": {"x/0'": "a"},
                                          "accounts": {"0": {}, "1": {}}})"));
            }),
            "storage upgrade: malformed master_public_keys");
}

// ---------------------------------------------------------------------------
// The whole chain, one document per format

struct ChainCase {
  // Shown when a case fails. The number in front is the version at which the input enters the
  // chain.
  const char* name;
  const char* input;
  // Also a template. It must be a complete document of version 34, since run_chain_cases opens it
  // as a wallet as well as comparing it.
  const char* expected;
};

// Runs each case through the chain and compares whole documents, so a leftover field fails a case
// just as a missing one does. It then opens the input and the expected text as wallets.
void run_chain_cases(const std::vector<ChainCase>& cases) {
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted(upgraded(doc(c.input))), sorted(doc(c.expected)));
    // Both documents open from their file text as from their decoded form.
    for (const char* text : {c.input, c.expected}) {
      // Takes the filled text and not the parsed document, because reading from text is one of the
      // routes compared. The three results must be equal.
      const auto ways = test_support::open_wallet_text_both_ways(fill(text), false);
      EXPECT_EQ(ways.from_text, ways.from_decoded);
      EXPECT_EQ(ways.from_moved_text, ways.from_decoded);
      // Searching backwards from position 0 can match only at the very start, so this means that
      // the result does not begin with "refused". Without it, three equal refusals would pass the
      // checks above.
      EXPECT_EQ(ways.from_text.rfind("refused", 0), std::string::npos) << ways.from_text;
    }
  }
}

// Covers inputs of versions 4 to 13, where the old accounts and master key fields are turned into
// keystores. The first input has no version and is taken as 4 because of its 128-character master
// key.
TEST(WalletDbUpgradeChain, EarlyFormats) {
  // Key origins follow the depth of the xpub: depth 0 gives "m", depth 1 gives its child number,
  // such as m/0', and depth 2 gives null. A stored or default path wins over a derived one, so the
  // device with path m/44'/2'/0' still gets fingerprint 3442193e from its depth 1 key. Imported
  // entries with a null or empty private key become watched addresses without a keystore. In the
  // multisig case the seed goes to x1/, the cosigner whose private key is present.
  run_chain_cases({
      {"4: old seed and master key, version told by the key",
       R"({"accounts": {"0": {"0": ["$ADDR_G"], "1": [], "mpk": "$MPK"}},
           "master_public_key": "$MPK", "seed": "0123456789abcdef0123456789abcdef",
           "use_encryption": false, "labels": {"$ADDR_G": "first"}, "addr_history": {"$ADDR_G": []}})",
       R"({"seed_version": 34, "wallet_type": "standard", "use_encryption": false,
           "keystore": {"type": "old", "seed": "0123456789abcdef0123456789abcdef", "mpk": "$MPK"},
           "labels": {"$ADDR_G": "first"}, "addr_history": {"$ADDR_G": []},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"4: watching-only old wallet",
       R"({"seed_version": 4, "wallet_type": "old", "master_public_key": "$MPK",
           "accounts": {"0": {"mpk": "$MPK"}}})",
       R"({"seed_version": 34, "wallet_type": "standard", "keystore": {"type": "old", "mpk": "$MPK"},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"11: imported key pairs",
       R"({"seed_version": 11, "wallet_type": "imported", "use_encryption": false,
           "accounts": {"/x": {"imported": {"$ADDR_G": ["$PUB_G", "KPRIVG"], "$ADDR_B": ["$PUB_B", "KPRIVB"]}}},
           "labels": {"$ADDR_B": "savings"}})",
       R"({"seed_version": 34, "wallet_type": "imported", "use_encryption": false,
           "keystore": {"type": "imported", "keypairs": {"$PUB_G": "KPRIVG", "$PUB_B": "KPRIVB"}},
           "addresses": {"$ADDR_G": {"pubkey": "$PUB_G", "redeem_script": null, "type": "p2pkh"},
                         "$ADDR_B": {"pubkey": "$PUB_B", "redeem_script": null, "type": "p2pkh"}},
           "labels": {"$ADDR_B": "savings"}, "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"11: imported addresses",
       R"({"seed_version": 11, "wallet_type": "imported",
           "accounts": {"/x": {"imported": {"$ADDR_G": ["$PUB_G", null], "$ADDR_B": [null, ""]}}},
           "labels": {"$ADDR_G": "shop"}})",
       R"({"seed_version": 34, "wallet_type": "imported", "addresses": {"$ADDR_G": {}, "$ADDR_B": {}},
           "labels": {"$ADDR_G": "shop"}, "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"12: bip44",
       R"({"seed_version": 12, "wallet_type": "bip44", "use_encryption": false,
           "master_public_keys": {"x/0'": "$XPUB_M0H1"}, "master_private_keys": {"x/0'": "$XPRV_M0H1"},
           "accounts": {"0": {"receiving": [], "change": []}}})",
       R"({"seed_version": 34, "wallet_type": "standard", "use_encryption": false,
           "keystore": {"type": "bip32", "xpub": "$XPUB_M0H1", "xprv": "$XPRV_M0H1",
                        "derivation": null, "root_fingerprint": null},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"12: hardware device with its stored path",
       R"({"seed_version": 12, "wallet_type": "trezor", "master_public_keys": {"x/0'": "$XPUB_M0H"},
           "derivation": "m/44'/2'/0'", "accounts": {"0": {}}})",
       R"({"seed_version": 34, "wallet_type": "standard",
           "keystore": {"type": "hardware", "hw_type": "trezor", "xpub": "$XPUB_M0H",
                        "derivation": "m/44'/2'/0'", "root_fingerprint": "3442193e"},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"11: old device name, default path",
       R"({"seed_version": 11, "wallet_type": "btchip", "master_public_keys": {"x/0'": "$XPUB_M0H1"}})",
       R"({"seed_version": 34, "wallet_type": "standard",
           "keystore": {"type": "hardware", "hw_type": "ledger", "xpub": "$XPUB_M0H1",
                        "derivation": "m/44'/2'/0'", "root_fingerprint": null},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"12: 2of3 multisig",
       R"({"seed_version": 12, "wallet_type": "2of3", "seed": "multi seed words",
           "master_public_keys": {"x1/": "$XPUB_M", "x2/": "$XPUB_V2M", "x3/": "$XPUB_M0H"},
           "master_private_keys": {"x1/": "$XPRV_M"}, "accounts": {"0": {}}})",
       R"({"seed_version": 34, "wallet_type": "2of3",
           "x1/": {"type": "bip32", "xpub": "$XPUB_M", "xprv": "$XPRV_M", "seed": "multi seed words",
                   "derivation": "m", "root_fingerprint": "3442193e"},
           "x2/": {"type": "bip32", "xpub": "$XPUB_V2M", "xprv": null,
                   "derivation": "m", "root_fingerprint": "bd16bee5"},
           "x3/": {"type": "bip32", "xpub": "$XPUB_M0H", "xprv": null,
                   "derivation": "m/0'", "root_fingerprint": "3442193e"},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"13: two-factor wallet",
       R"({"seed_version": 13, "wallet_type": "2fa", "use_encryption": true, "user_id": "u-1",
           "master_public_keys": {"x1/": "$XPUB_M", "x2/": "$XPUB_V2M", "x3/": "$XPUB_V2M0"},
           "master_private_keys": {"x1/": "$XPRV_M", "x2/": "$XPRV_V2M"}})",
       R"({"seed_version": 34, "wallet_type": "2fa", "use_encryption": true, "user_id": "u-1",
           "x1/": {"type": "bip32", "xpub": "$XPUB_M", "xprv": "$XPRV_M",
                   "derivation": "m", "root_fingerprint": "3442193e"},
           "x2/": {"type": "bip32", "xpub": "$XPUB_V2M", "xprv": "$XPRV_V2M",
                   "derivation": "m", "root_fingerprint": "bd16bee5"},
           "x3/": {"type": "bip32", "xpub": "$XPUB_V2M0", "xprv": null,
                   "derivation": "m/0", "root_fingerprint": "bd16bee5"},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
  });
}

// One document that has something for many steps to do, starting at version 12. It shows that the
// steps work on each other's results, which the cases for single steps cannot.
TEST(WalletDbUpgradeChain, Version12RunsEveryStep) {
  // Both inputs of TX_A show up as spent outpoints, and the coinbase adds none. Output 0 of TX_A
  // stores 202cb206, which read as little-endian is 112340000. The txo entry [0, 5000000000, true]
  // becomes key "0" with [5000000000, true]. The request's memo becomes its message, and the
  // amount 5000 appears in the output and in amount_sat. The fields pruned_txo, verified_tx3 and
  // tx_fees are gone.
  run_chain_cases({
      {"12: standard wallet with history and a request",
       R"({"seed_version": 12, "wallet_type": "standard", "seed": "abandon ability able", "use_encryption": false,
           "master_public_keys": {"x/": "$XPUB_M"}, "master_private_keys": {"x/": "$XPRV_M"},
           "accounts": {"0": {"receiving": ["$ADDR_G"], "change": []}},
           "addresses": {"receiving": ["$ADDR_G"], "change": ["$ADDR_B"]},
           "pruned_txo": {}, "verified_tx3": {"$TXID_A": [100, 1500000000, 1, "00"]},
           "tx_fees": {"$TXID_A": [226, true, 2]},
           "transactions": {"$TXID_A": "$TX_A", "$TXID_CB": "$TX_CB"},
           "txi": {"$TXID_A": {"$ADDR_G": [["$PREV_A0:0", 625000000]]}},
           "txo": {"$TXID_CB": {"$ADDR_G": [[0, 5000000000, true]]}},
           "payment_requests": {"$ADDR_G": {"address": "$ADDR_G", "amount": 5000, "exp": 3600, "memo": "coffee",
                                            "time": 1500000000, "id": "abc123", "status": 0}}})",
       R"({"seed_version": 34, "wallet_type": "standard", "use_encryption": false,
           "keystore": {"type": "bip32", "xpub": "$XPUB_M", "xprv": "$XPRV_M", "seed": "abandon ability able",
                        "derivation": "m", "root_fingerprint": "3442193e"},
           "addresses": {"receiving": ["$ADDR_G"], "change": ["$ADDR_B"]},
           "transactions": {"$TXID_A": "$TX_A", "$TXID_CB": "$TX_CB"},
           "spent_outpoints": {"$PREV_A0": {"0": "$TXID_A"}, "$PREV_A1": {"1": "$TXID_A"}},
           "prevouts_by_scripthash": {"$SH_A0": [["$TXID_A:0", 112340000]], "$SH_A1": [["$TXID_A:1", 223450000]],
                                      "$SH_G": [["$TXID_CB:0", 5000000000]]},
           "txi": {"$TXID_A": {"$ADDR_G": {"$PREV_A0:0": 625000000}}},
           "txo": {"$TXID_CB": {"$ADDR_G": {"0": [5000000000, true]}}},
           "payment_requests": {"$ADDR_G": {"type": 0, "message": "coffee", "exp": 3600, "time": 1500000000,
                                            "outputs": [[0, "$ADDR_G", 5000]], "id": "abc123", "bip70": null,
                                            "requestor": null, "amount_sat": 5000, "height": 0}}})"},
  });
}

// Each input starts at the version named in its case, and the later steps run as well. That is why
// spent_outpoints is added to inputs up to version 16 and prevouts_by_scripthash to those up to
// 21, even where the case is about something else.
TEST(WalletDbUpgradeChain, SingleStepsFrom13To20) {
  // The number 1041842740 is 0x3e194234, whose bytes in little-endian order are 34 42 19 3e, so it
  // gives the root 3442193e for a depth 2 key that could not supply it. A derivation already
  // present is kept, as m/45' is, even though the key itself would give m/0. In the case for 16,
  // the stale spent_outpoints entry vanishes because the field is built anew. In the case for 18,
  // verified_tx3 stays because the step that drops it lies behind that version.
  run_chain_cases({
      {"13 -> 14: imported address list",
       R"({"seed_version": 13, "wallet_type": "imported", "addresses": ["$ADDR_G", "$ADDR_B"]})",
       R"({"seed_version": 34, "wallet_type": "imported", "addresses": {"$ADDR_G": {}, "$ADDR_B": {}},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"13 -> 14: standard wallet of imported keys",
       R"({"seed_version": 13, "wallet_type": "standard",
           "keystore": {"type": "imported", "keypairs": {"$PUB_G": "KPRIVG"}},
           "addresses": {"change": [], "receiving": ["$ADDR_G"]},
           "pubkeys": {"change": [], "receiving": ["$PUB_G"]}})",
       R"({"seed_version": 34, "wallet_type": "imported",
           "keystore": {"type": "imported", "keypairs": {"$PUB_G": "KPRIVG"}},
           "addresses": {"$ADDR_G": {"pubkey": "$PUB_G", "redeem_script": null, "type": "p2pkh"}},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"14 -> 15: version only",
       R"({"seed_version": 14, "seed_type": "standard", "wallet_type": "standard",
           "keystore": {"type": "bip32", "xpub": "$XPUB_M", "xprv": null}})",
       R"({"seed_version": 34, "seed_type": "standard", "wallet_type": "standard",
           "keystore": {"type": "bip32", "xpub": "$XPUB_M", "xprv": null,
                        "derivation": "m", "root_fingerprint": "3442193e"},
           "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"15 -> 16: texts that are no address go with what refers to them",
       R"({"seed_version": 15, "wallet_type": "imported",
           "addresses": {"$ADDR_G": null, "not-an-address": {}, "$ADDR_B": {"type": "p2pkh", "pubkey": "$PUB_B"}},
           "addr_history": {"$ADDR_G": [], "not-an-address": [["$TXID_A", 100]]},
           "labels": {"not-an-address": "junk", "$ADDR_B": "kept"},
           "payment_requests": {"not-an-address": {"address": "not-an-address", "amount": 1}},
           "frozen_addresses": ["not-an-address", "$ADDR_B"]})",
       R"({"seed_version": 34, "wallet_type": "imported",
           "addresses": {"$ADDR_G": {}, "$ADDR_B": {"type": "p2pkh", "pubkey": "$PUB_B"}},
           "addr_history": {"$ADDR_G": []}, "labels": {"$ADDR_B": "kept"}, "payment_requests": {},
           "frozen_addresses": ["$ADDR_B"], "spent_outpoints": {}, "prevouts_by_scripthash": {}})"},
      {"16 -> 17: spent outpoints rebuilt from the transactions",
       R"({"seed_version": 16, "pruned_txo": {"x": 1}, "spent_outpoints": {"stale": {"0": "x"}},
           "transactions": {"$TXID_A": "$TX_A", "$TXID_CB": "$TX_CB"}})",
       R"({"seed_version": 34, "transactions": {"$TXID_A": "$TX_A", "$TXID_CB": "$TX_CB"},
           "spent_outpoints": {"$PREV_A0": {"0": "$TXID_A"}, "$PREV_A1": {"1": "$TXID_A"}},
           "prevouts_by_scripthash": {"$SH_A0": [["$TXID_A:0", 112340000]], "$SH_A1": [["$TXID_A:1", 223450000]],
                                      "$SH_G": [["$TXID_CB:0", 5000000000]]}})"},
      {"17 -> 18: verifications dropped",
       R"({"seed_version": 17, "verified_tx3": {"$TXID_A": [100, 1500000000, 1, "00"]}})",
       R"({"seed_version": 34, "prevouts_by_scripthash": {}})"},
      {"18 -> 19: fees dropped, verifications of this version kept",
       R"({"seed_version": 18, "verified_tx3": {"$TXID_A": [100, 1500000000, 1, "00"]},
           "tx_fees": {"$TXID_A": [226, true, 2]}})",
       R"({"seed_version": 34, "verified_tx3": {"$TXID_A": [100, 1500000000, 1, "00"]},
           "prevouts_by_scripthash": {}})"},
      {"19 -> 20: key origins of multisig keystores",
       R"({"seed_version": 19, "wallet_type": "2of3",
           "x1/": {"type": "bip32", "xpub": "$XPUB_M", "xprv": null},
           "x2/": {"type": "hardware", "hw_type": "coldcard", "xpub": "$XPUB_M0H1", "derivation": "m/0'/1",
                   "ckcc_xfp": 1041842740, "label": "cc"},
           "x3/": {"type": "bip32", "xpub": "$XPUB_V2M0", "xprv": null, "derivation": "m/45'"}})",
       R"({"seed_version": 34, "wallet_type": "2of3",
           "x1/": {"type": "bip32", "xpub": "$XPUB_M", "xprv": null, "derivation": "m",
                   "root_fingerprint": "3442193e"},
           "x2/": {"type": "hardware", "hw_type": "coldcard", "xpub": "$XPUB_M0H1", "derivation": "m/0'/1",
                   "root_fingerprint": "3442193e", "label": "cc"},
           "x3/": {"type": "bip32", "xpub": "$XPUB_V2M0", "xprv": null, "derivation": "m/45'",
                   "root_fingerprint": "bd16bee5"},
           "prevouts_by_scripthash": {}})"},
      {"19 -> 20: hardened child at depth 1; keystores without xpub untouched",
       R"({"seed_version": 19, "wallet_type": "standard",
           "keystore": {"type": "bip32", "xpub": "$XPUB_M0H", "xprv": null, "derivation": null},
           "x1/": {"type": "imported", "keypairs": {}}})",
       R"({"seed_version": 34, "wallet_type": "standard",
           "keystore": {"type": "bip32", "xpub": "$XPUB_M0H", "xprv": null, "derivation": "m/0'",
                        "root_fingerprint": "3442193e"},
           "x1/": {"type": "imported", "keypairs": {}}, "prevouts_by_scripthash": {}})"},
  });
}

// The cases are mostly about channels. A start after version 21 no longer adds
// prevouts_by_scripthash, so the expected documents from 22 on do without it.
TEST(WalletDbUpgradeChain, SingleStepsFrom20To28) {
  // The revocation store moves out of remote_config, and the channel list becomes a map keyed by
  // channel_id. Six timestamp values split into two groups of three, for funding and closing, and
  // a group whose id is null or empty adds no field. The step from 26 sets the HTLC minimum to 1
  // over an existing 5. An input at 27 is past that step and keeps its 5, but its channel seed is
  // still reset to null.
  run_chain_cases({
      {"20 -> 21: channels are opening",
       R"({"seed_version": 20, "channels": [{"channel_id": "$CID", "local_config": {"dust_limit_sat": 546},
           "remote_config": {"htlc_minimum_msat": 1000,
                             "revocation_store": {"buckets": $BUCKETS, "index": 7}},
           "log": $LOG20}]})",
       R"({"seed_version": 34, "prevouts_by_scripthash": {}, "channels": {"$CID": {"channel_id": "$CID",
           "state": "OPENING",
           "local_config": {"dust_limit_sat": 546, "htlc_minimum_msat": 1, "channel_seed": null},
           "remote_config": {"htlc_minimum_msat": 1000},
           "revocation_store": {"buckets": $BUCKETS_MAP, "index": 7}, "log": $LOG23}}})"},
      {"21 -> 22: prevouts by script hash",
       R"({"seed_version": 21, "transactions": {"$TXID_CB": "$TX_CB", "$TXID_A": "$TX_A"}})",
       R"({"seed_version": 34, "transactions": {"$TXID_CB": "$TX_CB", "$TXID_A": "$TX_A"},
           "prevouts_by_scripthash": {"$SH_G": [["$TXID_CB:0", 5000000000]],
                                      "$SH_A0": [["$TXID_A:0", 112340000]],
                                      "$SH_A1": [["$TXID_A:1", 223450000]]}})"},
      {"22 -> 23: revocation store and fee updates",
       R"({"seed_version": 22, "channels": [{"channel_id": "$CID", "state": "OPEN", "local_config": {},
           "remote_config": {"revocation_store": {"buckets": $BUCKETS, "index": 7}}, "log": $LOG20}]})",
       R"({"seed_version": 34, "channels": {"$CID": {"channel_id": "$CID", "state": "OPEN",
           "local_config": {"htlc_minimum_msat": 1, "channel_seed": null}, "remote_config": {},
           "revocation_store": {"buckets": $BUCKETS_MAP, "index": 7}, "log": $LOG23}}})"},
      {"23 -> 24: channels by id, txi and txo maps",
       R"({"seed_version": 23,
           "channels": [{"channel_id": "$CID", "local_config": {}, "revocation_store": {"buckets": $BUCKETS}},
                        {"channel_id": "$CID2", "local_config": {}, "revocation_store": {"buckets": []}}],
           "txi": {"$TXID_A": {"$ADDR_G": [["$PREV_A0:0", 625000000], ["$PREV_A1:1", 600000000]]}},
           "txo": {"$TXID_CB": {"$ADDR_G": [[0, 5000000000, true]]},
                   "$TXID_A": {"$ADDR_B": [[1, 223450000, false]]}}})",
       R"({"seed_version": 34,
           "channels": {"$CID": {"channel_id": "$CID", "local_config": {"htlc_minimum_msat": 1, "channel_seed": null},
                                 "revocation_store": {"buckets": $BUCKETS_MAP}},
                        "$CID2": {"channel_id": "$CID2",
                                  "local_config": {"htlc_minimum_msat": 1, "channel_seed": null},
                                  "revocation_store": {"buckets": {}}}},
           "txi": {"$TXID_A": {"$ADDR_G": {"$PREV_A0:0": 625000000, "$PREV_A1:1": 600000000}}},
           "txo": {"$TXID_CB": {"$ADDR_G": {"0": [5000000000, true]}},
                   "$TXID_A": {"$ADDR_B": {"1": [223450000, false]}}}})"},
      {"24 -> 25: typed requests; invoices without a payment request stay",
       R"({"seed_version": 24,
           "payment_requests": {
             "$ADDR_G": {"address": "$ADDR_G", "amount": 1000, "exp": null, "id": "r1", "memo": "m",
                         "time": 1600000000, "status": 0},
             "$LNH": {"type": 2, "rhash": "$LNH", "invoice": "lnltc1x", "amount": null, "message": "ln",
                      "exp": 60, "time": 1600000000}},
           "invoices": {"i1": {"type": 0, "id": "i1", "outputs": [[0, "$ADDR_B", 700]], "message": "pay",
                               "amount": 700, "exp": 0, "time": 1600000000, "hex": ""}}})",
       R"({"seed_version": 34,
           "payment_requests": {
             "$ADDR_G": {"type": 0, "message": "m", "exp": 0, "time": 1600000000,
                         "outputs": [[0, "$ADDR_G", 1000]], "id": "r1", "bip70": null, "requestor": null,
                         "amount_sat": 1000, "height": 0},
             "$LNH": {"type": 2, "invoice": "lnltc1x", "amount_msat": null}},
           "invoices": {"i1": {"type": 0, "message": "pay", "exp": 0, "time": 1600000000,
                               "outputs": [[0, "$ADDR_B", 700]], "id": "i1", "bip70": null, "requestor": null,
                               "amount_sat": 700, "height": 0}}})"},
      {"25 -> 26: channel heights",
       R"({"seed_version": 25,
           "channels": {"$CID": {"local_config": {}}, "$CID2": {"local_config": {}}, "$CID3": {"local_config": {}}},
           "lightning_channel_timestamps": {
             "$CID": ["$TXID_A", 100, 1600000000, "$TXID_CB", 200, 1600001000],
             "$CID2": ["$TXID_A", 150, 1600000500, null, null, null],
             "$CID3": ["", 0, 0, "", 0, 0]}})",
       R"({"seed_version": 34,
           "channels": {
             "$CID": {"local_config": {"htlc_minimum_msat": 1, "channel_seed": null},
                      "funding_height": ["$TXID_A", 100, 1600000000],
                      "closing_height": ["$TXID_CB", 200, 1600001000]},
             "$CID2": {"local_config": {"htlc_minimum_msat": 1, "channel_seed": null},
                       "funding_height": ["$TXID_A", 150, 1600000500]},
             "$CID3": {"local_config": {"htlc_minimum_msat": 1, "channel_seed": null}}}})"},
      {"26 -> 27: smallest HTLC",
       R"({"seed_version": 26, "channels": {"$CID": {"local_config": {"htlc_minimum_msat": 5}}}})",
       R"({"seed_version": 34,
           "channels": {"$CID": {"local_config": {"htlc_minimum_msat": 1, "channel_seed": null}}}})"},
      {"27 -> 28: channel seed",
       R"({"seed_version": 27,
           "channels": {"$CID": {"local_config": {"htlc_minimum_msat": 5, "channel_seed": "abcd"}}}})",
       R"({"seed_version": 34,
           "channels": {"$CID": {"local_config": {"htlc_minimum_msat": 5, "channel_seed": null}}}})"},
  });
}

// Covers the records of invoices and payment requests. Type 0 holds on-chain outputs and type 2
// holds a Lightning invoice, and the two end up with different fields.
TEST(WalletDbUpgradeChain, SingleStepsFrom28To32) {
  // A Lightning amount of 7 becomes 7000 millisatoshis, and null stays null. An on-chain null
  // becomes 0 in amount_sat, while "!" is kept as it is. A record without a type, like k1, is
  // treated as on-chain. Step 32 drops invoices whose outputs are null or absent but leaves such
  // requests alone. Heights are added where missing or null, so 12 stays 12 and type 2 gets none.
  // The input at version 30 keeps pruned_txo, because the step that removes it is already past.
  run_chain_cases({
      {"28 -> 29: records rebuilt per type",
       R"({"seed_version": 28,
           "invoices": {"k1": {"address": "$ADDR_G", "amount": 5, "memo": "M"},
                        "$LNH": {"type": 2, "rhash": "$LNH", "invoice": "lnltc1y", "amount": 7, "message": "ln",
                                 "exp": 3600, "time": 1600000000}},
           "payment_requests": {"$ADDR_B": {"type": 0, "address": "$ADDR_B", "amount": null, "message": "",
                                            "memo": "tip", "exp": null, "time": 1600000000, "id": "r1"}}})",
       R"({"seed_version": 34,
           "invoices": {"k1": {"type": 0, "message": "M", "exp": 0, "time": 0, "outputs": [[0, "$ADDR_G", 5]],
                               "id": null, "bip70": null, "requestor": null, "amount_sat": 5, "height": 0},
                        "$LNH": {"type": 2, "invoice": "lnltc1y", "amount_msat": 7000}},
           "payment_requests": {"$ADDR_B": {"type": 0, "message": "tip", "exp": 0, "time": 1600000000,
                                            "outputs": [[0, "$ADDR_B", null]], "id": "r1", "bip70": null,
                                            "requestor": null, "amount_sat": 0, "height": 0}}})"},
      {"29 -> 30: amounts in their units",
       R"({"seed_version": 29,
           "invoices": {"$LNH": {"type": 2, "message": "m", "amount": 7, "exp": 3600, "time": 1600000000,
                                 "rhash": "$LNH", "invoice": "lnltc1y"},
                        "$LNH2": {"type": 2, "message": "", "amount": null, "exp": 0, "time": 1,
                                  "rhash": "$LNH2", "invoice": "lnltc1z"},
                        "i1": {"type": 0, "message": "x", "amount": "!", "exp": 0, "time": 5,
                               "outputs": [[0, "$ADDR_G", "!"]], "id": "i1", "bip70": null, "requestor": null}}})",
       R"({"seed_version": 34,
           "invoices": {"$LNH": {"type": 2, "invoice": "lnltc1y", "amount_msat": 7000},
                        "$LNH2": {"type": 2, "invoice": "lnltc1z", "amount_msat": null},
                        "i1": {"type": 0, "message": "x", "amount_sat": "!", "exp": 0, "time": 5,
                               "outputs": [[0, "$ADDR_G", "!"]], "id": "i1", "bip70": null, "requestor": null,
                               "height": 0}}})"},
      {"30 -> 31 only: defaults; nothing of earlier steps runs",
       R"({"seed_version": 30, "verified_tx3": {"$TXID_A": [1, 2, 3, "00"]}, "pruned_txo": {},
           "lightning_channel_timestamps": {}, "channels": [{"channel_id": "$CID"}],
           "invoices": {"i1": {"type": 0, "message": "x", "amount_sat": null, "time": null,
                               "outputs": [[0, "$ADDR_G", 1]], "id": "i1", "bip70": null, "requestor": null}},
           "payment_requests": {"$ADDR_G": {"type": 0, "message": "", "amount_sat": 10, "exp": null, "time": 7,
                                            "outputs": [[0, "$ADDR_G", 10]], "id": "r", "bip70": null,
                                            "requestor": null, "address": "$ADDR_G"}}})",
       R"({"seed_version": 34, "verified_tx3": {"$TXID_A": [1, 2, 3, "00"]}, "pruned_txo": {},
           "lightning_channel_timestamps": {}, "channels": [{"channel_id": "$CID"}],
           "invoices": {"i1": {"type": 0, "message": "x", "amount_sat": 0, "time": 0, "exp": 0,
                               "outputs": [[0, "$ADDR_G", 1]], "id": "i1", "bip70": null, "requestor": null,
                               "height": 0}},
           "payment_requests": {"$ADDR_G": {"type": 0, "message": "", "amount_sat": 10, "exp": 0, "time": 7,
                                            "outputs": [[0, "$ADDR_G", 10]], "id": "r", "bip70": null,
                                            "requestor": null, "address": "$ADDR_G", "height": 0}}})"},
      {"31 -> 32: on-chain invoices without outputs dropped, requests kept",
       R"({"seed_version": 31,
           "invoices": {"keep": {"type": 0, "outputs": [[0, "$ADDR_G", 1]], "height": 5},
                        "drop": {"type": 0, "outputs": null}, "gone": {"type": 0},
                        "ln": {"type": 2, "invoice": "lnltc1y", "amount_msat": null}},
           "payment_requests": {"r": {"type": 0, "outputs": null}}})",
       R"({"seed_version": 34,
           "invoices": {"keep": {"type": 0, "outputs": [[0, "$ADDR_G", 1]], "height": 5},
                        "ln": {"type": 2, "invoice": "lnltc1y", "amount_msat": null}},
           "payment_requests": {"r": {"type": 0, "outputs": null, "height": 0}}})"},
      {"32 -> 33: heights",
       R"({"seed_version": 32,
           "invoices": {"a": {"type": 0, "height": null}, "b": {"type": 0, "height": 12}, "ln": {"type": 2}},
           "payment_requests": {"r": {"type": 0}}})",
       R"({"seed_version": 34,
           "invoices": {"a": {"type": 0, "height": 0}, "b": {"type": 0, "height": 12}, "ln": {"type": 2}},
           "payment_requests": {"r": {"type": 0, "height": 0}}})"},
      {"33 -> 34: nothing in the document changes",
       R"({"seed_version": 33, "channels": [], "pruned_txo": {}})",
       R"({"seed_version": 34, "channels": [], "pruned_txo": {}})"},
      {"34: nothing to do",
       R"({"seed_version": 34, "channels": [], "pruned_txo": {}})",
       R"({"seed_version": 34, "channels": [], "pruned_txo": {}})"},
  });
}

TEST(WalletDbUpgradeChain, LogsTheUpgrade) {
  // Must exist before upgraded() runs, since that function makes its own logger and the message is
  // written during the call.
  LogCapture capture(true);
  // Version 32 leaves two steps to run. The rest of the message is not compared, as the time taken
  // varies.
  upgraded(doc(R"({"seed_version": 32})"));
  EXPECT_TRUE(capture.contains("storage upgrade took"));
}

// ---------------------------------------------------------------------------
// Payment requests of the BIP70 kind (step 25)

class Bip70ConverterScope {
 public:
  // Installs f as the converter that the chain consults for raw payment requests. The hook is
  // shared by the whole process, so it has to be cleared again when the test ends. An empty
  // function is accepted and means that there is no converter.
  explicit Bip70ConverterScope(std::function<std::optional<db_upgrade::Bip70RequestInfo>(const std::string&)> f) {
    db_upgrade::upgrade_converters().bip70_request = std::move(f);
  }
  // Clears the hook and does not bring back an earlier converter, so these scopes are meant to be
  // used one after another and not nested.
  ~Bip70ConverterScope() { db_upgrade::upgrade_converters().bip70_request = nullptr; }
  // A copy's destructor would clear the hook while the first object still needs it.
  Bip70ConverterScope(const Bip70ConverterScope&) = delete;
  Bip70ConverterScope& operator=(const Bip70ConverterScope&) = delete;
};

// Starts at 24 so that step 25 sees the raw request in "hex". The entry's own values differ from
// those the converters return, so the result tells which source was used. An entry with an empty
// "hex", as in the case for step 24, does not need a converter.
const char* const kBip70Invoices = R"({"seed_version": 24, "invoices": {
    "inv1": {"hex": "0a0b", "outputs": [[0, "$ADDR_B", 9]], "message": "old form", "time": 5, "exp": 10,
             "id": "inv1", "amount": 9}}})";

TEST(WalletDbUpgradeBip70, RequestWithMatchingIdIsConverted) {
  // Answers for the stored request and for nothing else, so the test also checks that the hex text
  // arrives unchanged.
  Bip70ConverterScope scope([](const std::string& hex) -> std::optional<db_upgrade::Bip70RequestInfo> {
    if (hex != "0a0b") return std::nullopt;
    db_upgrade::Bip70RequestInfo info;
    // Has to equal the id of the stored entry. A converted request with another id is not used, as
    // the test further down shows.
    info.id = "inv1";
    info.amount = 150000;
    // The request gives a point in time, while the record stores a duration: 1600003600 -
    // 1600000000 = 3600, the expected "exp".
    info.expiration = 1600003600;
    info.time = 1600000000;
    info.memo = "order 7";
    info.outputs = {{value("ADDR_G"), 150000}};
    info.requestor = "shop.example";
    return info;
  });
  // Message, times, outputs and amount come from the request and not from the entry. The raw hex
  // is kept under "bip70", so nothing of the signed request is lost.
  EXPECT_EQ(sorted(upgraded(doc(kBip70Invoices))), sorted(doc(R"({"seed_version": 34, "invoices": {
      "inv1": {"type": 0, "message": "order 7", "exp": 3600, "time": 1600000000,
               "outputs": [[0, "$ADDR_G", 150000]], "id": "inv1", "bip70": "0a0b", "requestor": "shop.example",
               "amount_sat": 150000, "height": 0}}})")));
}

TEST(WalletDbUpgradeBip70, RequestWithoutAmountOrExpiry) {
  // Amount, expiration and requestor are left unset on purpose. This converter ignores its
  // argument because the input holds a single request.
  Bip70ConverterScope scope([](const std::string&) -> std::optional<db_upgrade::Bip70RequestInfo> {
    db_upgrade::Bip70RequestInfo info;
    info.id = "inv1";
    info.time = 1600000000;
    info.memo = "";
    // The amount of 1 checks that a missing total is not filled in by adding up the outputs.
    info.outputs = {{value("ADDR_G"), 1}};
    return info;
  });
  // The unset expiration gives 0 and not a negative duration, the missing amount gives 0 and the
  // missing requestor gives null. The empty message still replaces "old form", so empty text
  // counts as a value.
  EXPECT_EQ(sorted(upgraded(doc(kBip70Invoices))), sorted(doc(R"({"seed_version": 34, "invoices": {
      "inv1": {"type": 0, "message": "", "exp": 0, "time": 1600000000,
               "outputs": [[0, "$ADDR_G", 1]], "id": "inv1", "bip70": "0a0b", "requestor": null,
               "amount_sat": 0, "height": 0}}})")));
}

// An unreadable request must not stop the wallet from opening. In each of the four cases the
// upgrade goes on to version 34 with the entry's own data.
TEST(WalletDbUpgradeBip70, EntryKeptWhenTheRequestCannotBeRead) {
  // The entry keeps its own fields (its raw request goes at step 29).
  const json kept = doc(R"({"seed_version": 34, "invoices": {
      "inv1": {"type": 0, "message": "old form", "exp": 10, "time": 5, "outputs": [[0, "$ADDR_B", 9]],
               "id": "inv1", "bip70": null, "requestor": null, "amount_sat": 9, "height": 0}}})");
  using Result = std::optional<db_upgrade::Bip70RequestInfo>;
  struct Case {
    const char* name;
    // May be empty, which stands for a program that has installed no converter.
    std::function<Result(const std::string&)> converter;
  };
  const std::vector<Case> cases = {
      {"no converter", nullptr},
      {"no value", [](const std::string&) -> Result { return std::nullopt; }},
      {"another id",
       [](const std::string&) -> Result {
         db_upgrade::Bip70RequestInfo info;
         // Differs from the stored "inv1", so the result is ignored although the conversion itself
         // succeeded.
         info.id = "other";
         return info;
       }},
      {"converter fails", [](const std::string&) -> Result { throw ValueError("bad request"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so the hook is cleared before the next case installs its
    // own.
    Bip70ConverterScope scope(c.converter);
    // Here "bip70" is null, unlike in the tests where the request was converted.
    EXPECT_EQ(sorted(upgraded(doc(kBip70Invoices))), sorted(kept));
  }
}

// ---------------------------------------------------------------------------
// Refusals and inconsistencies

TEST(WalletDbUpgradeRefusals, NamedTexts) {
  struct Case {
    const char* name;
    const char* input;
    std::string error;
  };
  // Mixed addresses and keys are refused because the imported path makes either a keystore or
  // watched addresses for the whole wallet, and here one private key is present and the other
  // null. The input at 13 with a segwit seed passes its own version check, is raised to 14 and is
  // refused there, so the message names 14 and not the 13 in the file.
  const std::vector<Case> cases = {
      {"mixed addresses and keys",
       R"({"seed_version": 11, "wallet_type": "imported",
           "accounts": {"/x": {"imported": {"$ADDR_G": ["$PUB_G", "KPRIVG"], "$ADDR_B": ["$PUB_B", null]}}}})",
       "mixed addresses and privkeys"},
      {"unknown wallet type", R"({"seed_version": 12, "wallet_type": "mystery"})",
       "Unable to tell wallet type. Is this even a wallet file?"},
      {"no wallet type at all", R"({"seed_version": 11})",
       "Unable to tell wallet type. Is this even a wallet file?"},
      {"14 with segwit seed", R"({"seed_version": 14, "seed_type": "segwit", "wallet_type": "standard"})",
       "Your wallet has an unsupported seed version: 14.\n\nTo open this wallet, try 'git checkout seed_v14'"},
      {"13 with segwit seed, refused once it reaches 14",
       R"({"seed_version": 13, "seed_type": "segwit", "wallet_type": "standard",
           "keystore": {"type": "bip32", "xpub": "$XPUB_M"}})",
       "Your wallet has an unsupported seed version: 14.\n\nTo open this wallet, try 'git checkout seed_v14'"},
      {"unknown invoice type", R"({"seed_version": 29, "invoices": {"i": {"type": 1}}})",
       "unknown invoice type: 1"},
      {"unknown request type as text", R"({"seed_version": 29, "payment_requests": {"r": {"type": "abc"}}})",
       "unknown invoice type: abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upgrade_error(doc(c.input)), c.error);
  }
  // The parser hands over valid JSON that is not a map, and this is where it is refused.
  EXPECT_EQ(upgrade_error(json::array()), "Malformed wallet file (not dict)");
}

TEST(WalletDbUpgradeRefusals, InconsistentDocumentsAreInternalErrors) {
  // Two spellings of one key give one address for two key pairs.
  std::string upper = kPubG;
  // Upper-case hex is a different JSON key for the same bytes. Both entries are therefore kept in
  // the map, but they lead to one address.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  json mismatched = doc(R"({"seed_version": 13, "wallet_type": "standard",
      "keystore": {"type": "imported", "keypairs": {"$PUB_G": "K1"}}})");
  // Added after doc() because the key is computed. The result is two key pairs for one derived
  // address, the 2 and 1 of the message.
  mismatched["keystore"]["keypairs"][upper] = "K2";
  // Names the internal error type, because this is a document that contradicts itself and not a
  // field of the wrong form.
  EXPECT_EQ(upgrade_error<WalletUpgradeInternalError>(mismatched),
            "storage upgrade: 2 imported keys for 1 receiving addresses");
  // The chain does not split documents by itself. A caller has to run get_split_accounts first and
  // upgrade the parts one by one.
  EXPECT_EQ(upgrade_error<WalletUpgradeInternalError>(doc(kHardwareThreeAccounts)),
            "storage upgrade: a wallet with several accounts must be split before it is converted");
}

// The step from 15 drops texts that are no address. An address that belongs to another network
// must stop the upgrade instead, because dropping it would lose it together with its label.
TEST(WalletDbUpgradeRefusals, AddressesOfAnotherNetworkAreNotDropped) {
  const Bytes h = bfh(kHashG);
  // Both testnet forms are made from one hash, so they differ in encoding alone.
  const std::string testnet_b58 = hash160_to_b58_address(h, BitcoinTestnet().ADDRTYPE_P2PKH);
  const std::string testnet_bech32 = hash_to_segwit_addr(h, 0, &BitcoinTestnet());
  const std::string mainnet_b58 = value("ADDR_G");
  // Builds an imported wallet at version 15 with one address, a label for it and a text that is no
  // address. The address is set outside the template because it varies from call to call.
  auto imported_v15 = [](const std::string& address) {
    json d = doc(R"({"seed_version": 15, "wallet_type": "imported", "addresses": {"not-an-address": null},
                     "labels": {}})");
    // Null is a valid entry for a watched address; the upgrade turns it into an empty object.
    d["addresses"][address] = nullptr;
    d["labels"][address] = "mine";
    return d;
  };
  for (const std::string& address : {testnet_b58, testnet_bech32}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(upgrade_error(imported_v15(address)),
              "This wallet file holds addresses of another network (" + address +
                  " is a testnet address). Open it with the matching network option.");
  }
  {
    // The inner block ends this scope before the regtest scope begins, so the two network changes
    // do not overlap.
    NetScope testnet(set_testnet);
    // The same check in the other direction: with testnet active, the mainnet address is the
    // foreign one.
    EXPECT_EQ(upgrade_error(imported_v15(mainnet_b58)),
              "This wallet file holds addresses of another network (" + mainnet_b58 +
                  " is a mainnet address). Open it with the matching network option.");
    // On its own network the address is kept with its label; garbage goes.
    const json d = upgraded(imported_v15(testnet_bech32));
    // The address made it through with null turned into an empty object, and "not-an-address" is
    // gone.
    EXPECT_EQ(sorted(d["addresses"]), sorted(json{{testnet_bech32, json::object()}}));
    EXPECT_EQ(sorted(d["labels"]), sorted(json{{testnet_bech32, "mine"}}));
  }
  {
    // Regtest shares testnet's base58 prefixes but not its segwit prefix.
    NetScope regtest(set_regtest);
    // One entry is left, the address itself. A base58 testnet address looks native on regtest, so
    // it cannot be refused there.
    EXPECT_EQ(upgraded(imported_v15(testnet_b58))["addresses"].size(), 1u);
    // The segwit prefix does differ, so this form is recognized and still reported as testnet.
    EXPECT_EQ(upgrade_error(imported_v15(testnet_bech32)),
              "This wallet file holds addresses of another network (" + testnet_bech32 +
                  " is a testnet address). Open it with the matching network option.");
  }
}

TEST(WalletDbUpgradeRefusals, KeysOfAnotherNetwork) {
  // The same key as kXpubM, written with testnet's prefix. Only the encoding changes, so its
  // fingerprint must come out the same.
  const std::string tpub = BIP32Node::from_xkey(kXpubM).to_xpub(&BitcoinTestnet());
  json d = doc(R"({"seed_version": 19, "wallet_type": "standard", "keystore": {"type": "bip32"}})");
  // Set after doc() because the text is computed and is not in the placeholder table.
  d["keystore"]["xpub"] = tpub;
  EXPECT_EQ(upgrade_error(d),
            "This wallet file holds keys of another network (keystore is a testnet key). "
            "Open it with the matching network option.");
  NetScope testnet(set_testnet);
  // The document refused above can be used again because the helpers take it by value. On the
  // matching network the depth 0 key gives its own fingerprint as the root.
  EXPECT_EQ(upgraded(d)["keystore"]["root_fingerprint"], "3442193e");
}

// Puts values of the wrong type, length or range in front of the step that reads them. Each must
// end in a named refusal and not in an exception from the JSON library.
TEST(WalletDbUpgradeRefusals, MalformedValuesAtEveryStep) {
  struct Case {
    const char* input;
    // Names the top-level field that holds the bad value, even when the problem lies deeper: a
    // wrong fee update inside a channel's log is reported as malformed channels.
    const char* error;
  };
  // The starting version is the one whose step first reads the bad field. Some values sit just
  // past a limit: 4294967296 is 2^32, one more than a 32-bit fingerprint can hold, and
  // 9223372036854775807 is 2^63 - 1, which no longer fits in 64 bits once multiplied by 1000.
  // $NULLS50 has one slot too many. A multisig key named "wallet_type" is refused because cosigner
  // keystores are stored at the top level under their names, where it would collide with the
  // document's own field.
  const std::vector<Case> cases = {
      {R"({"seed_version": 11, "wallet_type": "imported", "accounts": []})", "storage upgrade: malformed accounts"},
      {R"({"seed_version": 11, "wallet_type": "imported", "accounts": {"/x": []}})",
       "storage upgrade: malformed accounts"},
      {R"({"seed_version": 11, "wallet_type": "imported", "accounts": {"/x": {"imported": 3}}})",
       "storage upgrade: malformed accounts"},
      {R"({"seed_version": 11, "wallet_type": "imported", "accounts": {"/x": {"imported": {"$ADDR_G": "$PUB_G"}}}})",
       "storage upgrade: malformed imported account"},
      {R"({"seed_version": 11, "wallet_type": "imported", "accounts": {"/x": {"imported": {"$ADDR_G": [5, "K"]}}}})",
       "storage upgrade: malformed imported account"},
      {R"({"seed_version": 12, "wallet_type": 5})", "storage upgrade: malformed wallet_type"},
      {R"({"seed_version": 12, "wallet_type": "standard"})", "storage upgrade: malformed master_public_keys"},
      {R"({"seed_version": 12, "wallet_type": "standard", "master_public_keys": []})",
       "storage upgrade: malformed master_public_keys"},
      {R"({"seed_version": 12, "wallet_type": "standard", "master_public_keys": {"x/": 7}})",
       "storage upgrade: malformed master_public_keys"},
      {R"({"seed_version": 12, "wallet_type": "standard", "master_public_keys": {"x/": "$XPUB_M"},
           "master_private_keys": "x"})",
       "storage upgrade: malformed master_private_keys"},
      {R"({"seed_version": 12, "wallet_type": "standard", "master_public_keys": {"x/": "$XPUB_M"},
           "master_private_keys": {"x/": 1}})",
       "storage upgrade: malformed master_private_keys"},
      {R"({"seed_version": 12, "wallet_type": "standard", "master_public_keys": {"x/": "$XPUB_M"}, "seed": 5})",
       "storage upgrade: malformed seed"},
      {R"({"seed_version": 4, "master_public_key": 5})", "storage upgrade: malformed master_public_key"},
      {R"({"seed_version": 12, "wallet_type": "standard", "key_type": "imported", "keypairs": []})",
       "storage upgrade: malformed keypairs"},
      {R"({"seed_version": 12, "wallet_type": "standard", "key_type": 1})", "storage upgrade: malformed key_type"},
      {R"({"seed_version": 12, "wallet_type": "2of2", "master_public_keys": {"wallet_type": "$XPUB_M"}})",
       "storage upgrade: malformed master_public_keys"},
      {R"({"seed_version": 12, "wallet_type": "2of2", "master_public_keys": {"x16/": "$XPUB_M"}})",
       "storage upgrade: malformed master_public_keys"},
      {R"({"seed_version": 12, "wallet_type": "trezor", "master_public_keys": {"x/0'": "$XPUB_M"}, "derivation": 5})",
       "storage upgrade: malformed derivation"},
      {R"({"seed_version": 13, "wallet_type": "standard", "keystore": "x"})", "storage upgrade: malformed keystore"},
      {R"({"seed_version": 13, "wallet_type": "standard", "keystore": {"type": 3}})",
       "storage upgrade: malformed keystore"},
      {R"({"seed_version": 13, "wallet_type": "standard", "keystore": {"type": "imported", "keypairs": []}})",
       "storage upgrade: malformed keypairs"},
      {R"({"seed_version": 13, "wallet_type": "standard", "keystore": {"type": "imported", "keypairs": {"zz": "K"}}})",
       "storage upgrade: malformed keypairs"},
      {R"({"seed_version": 13, "wallet_type": "imported", "addresses": ["$ADDR_G", 5]})",
       "storage upgrade: malformed addresses"},
      {R"({"seed_version": 15, "wallet_type": "imported", "addresses": ["$ADDR_G"]})",
       "storage upgrade: malformed addresses"},
      {R"({"seed_version": 15, "wallet_type": "imported", "addresses": {"$ADDR_G": 5}})",
       "storage upgrade: malformed addresses"},
      {R"({"seed_version": 15, "wallet_type": "imported", "addresses": {"x": {}}, "labels": []})",
       "storage upgrade: malformed labels"},
      {R"({"seed_version": 15, "wallet_type": "imported", "addresses": {}, "addr_history": 1})",
       "storage upgrade: malformed addr_history"},
      {R"({"seed_version": 15, "wallet_type": "imported", "addresses": {}, "frozen_addresses": {}})",
       "storage upgrade: malformed frozen_addresses"},
      {R"({"seed_version": 16, "transactions": []})", "storage upgrade: malformed transactions"},
      {R"({"seed_version": 16, "transactions": {"t": 5}})", "storage upgrade: malformed transactions"},
      {R"({"seed_version": 16, "transactions": {"t": "zz"}})", "storage upgrade: cannot parse stored transaction t"},
      {R"({"seed_version": 16, "transactions": {"t": "0100000000"}})",
       "storage upgrade: cannot parse stored transaction t"},
      {R"({"seed_version": 19, "keystore": []})", "storage upgrade: malformed keystore"},
      {R"({"seed_version": 19, "keystore": {"xpub": 5}})", "storage upgrade: malformed keystore"},
      {R"({"seed_version": 19, "keystore": {"xpub": "junk"}})", "storage upgrade: malformed keystore"},
      {R"({"seed_version": 19, "x2/": {"xpub": "$XPUB_M", "ckcc_xfp": "abc"}})", "storage upgrade: malformed x2/"},
      {R"({"seed_version": 19, "x2/": {"xpub": "$XPUB_M", "ckcc_xfp": 4294967296}})",
       "storage upgrade: malformed x2/"},
      {R"({"seed_version": 19, "x2/": {"xpub": "$XPUB_M", "ckcc_xfp": -1}})", "storage upgrade: malformed x2/"},
      {R"({"seed_version": 19, "x3/": []})", "storage upgrade: malformed x3/"},
      {R"({"seed_version": 20, "channels": {}})", "storage upgrade: malformed channels"},
      {R"({"seed_version": 20, "channels": [5]})", "storage upgrade: malformed channels"},
      {R"({"seed_version": 21, "transactions": {"t": "00"}})", "storage upgrade: cannot parse stored transaction t"},
      {R"({"seed_version": 22, "channels": [{"log": {}}]})", "storage upgrade: malformed channels"},
      {R"({"seed_version": 22, "channels": [{"remote_config": {}, "log": {}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 22, "channels": [{"remote_config": {"revocation_store": {}}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 22, "channels": [{"remote_config": {"revocation_store": {}},
                                              "log": {"1": {"fee_updates": {}}, "-1": {"fee_updates": []}}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 22, "channels": [{"remote_config": {"revocation_store": {}},
                                              "log": {"1": {"fee_updates": [{"rate": 1}]}, "-1": {"fee_updates": []}}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 22, "channels": [{"remote_config": {"revocation_store": {}},
                                              "log": {"1": {"fee_updates": [5]}, "-1": {"fee_updates": []}}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 22, "channels": [{"remote_config": {"revocation_store": {}},
                                              "log": {"1": {"fee_updates": []}}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 23, "channels": [{"revocation_store": {"buckets": []}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 23, "channels": [{"channel_id": 5, "revocation_store": {"buckets": []}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 23, "channels": [{"channel_id": "c", "revocation_store": {"buckets": $NULLS50}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 23, "channels": [{"channel_id": "c", "revocation_store": {"buckets": {}}}]})",
       "storage upgrade: malformed channels"},
      {R"({"seed_version": 23, "channels": [{"channel_id": "c"}]})", "storage upgrade: malformed channels"},
      {R"({"seed_version": 23, "txi": []})", "storage upgrade: malformed txi"},
      {R"({"seed_version": 23, "txi": {"t": []}})", "storage upgrade: malformed txi"},
      {R"({"seed_version": 23, "txi": {"t": {"a": {}}}})", "storage upgrade: malformed txi"},
      {R"({"seed_version": 23, "txi": {"t": {"a": [["o", 1, 2]]}}})", "storage upgrade: malformed txi"},
      {R"({"seed_version": 23, "txi": {"t": {"a": [[1, 2]]}}})", "storage upgrade: malformed txi"},
      {R"({"seed_version": 23, "txo": {"t": {"a": [["x", 1, true]]}}})", "storage upgrade: malformed txo"},
      {R"({"seed_version": 23, "txo": {"t": {"a": [[-1, 1, true]]}}})", "storage upgrade: malformed txo"},
      {R"({"seed_version": 23, "txo": {"t": {"a": [[0, 1]]}}})", "storage upgrade: malformed txo"},
      {R"({"seed_version": 24, "payment_requests": []})", "storage upgrade: malformed payment_requests"},
      {R"({"seed_version": 24, "payment_requests": {"r": "x"}})", "storage upgrade: malformed payment_requests"},
      {R"({"seed_version": 24, "invoices": {"i": 5}})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 24, "invoices": {"i": {"hex": 5}}})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 25, "channels": {"c": {}}, "lightning_channel_timestamps": {"c": [1, 2]}})",
       "storage upgrade: malformed lightning_channel_timestamps"},
      {R"({"seed_version": 25, "lightning_channel_timestamps": []})",
       "storage upgrade: malformed lightning_channel_timestamps"},
      {R"({"seed_version": 25, "channels": []})", "storage upgrade: malformed channels"},
      {R"({"seed_version": 25, "channels": {"c": 1}})", "storage upgrade: malformed channels"},
      {R"({"seed_version": 26, "channels": {"c": {}}})", "storage upgrade: malformed channels"},
      {R"({"seed_version": 27, "channels": {"c": {"local_config": []}}})", "storage upgrade: malformed channels"},
      {R"({"seed_version": 28, "invoices": {"i": {"type": "x"}}})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 28, "invoices": {"i": {"type": null}}})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 28, "payment_requests": {"r": {"message": 5}}})",
       "storage upgrade: malformed payment_requests"},
      {R"({"seed_version": 28, "payment_requests": {"r": {"memo": []}}})",
       "storage upgrade: malformed payment_requests"},
      {R"({"seed_version": 28, "invoices": {"i": {"address": 5}}})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 28, "invoices": {"i": {"type": 2, "invoice": "ln"}}})",
       "storage upgrade: malformed invoices"},
      {R"({"seed_version": 28, "invoices": {"i": {"type": 2, "rhash": "h"}}})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 28, "invoices": []})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 29, "invoices": {"i": {"type": 2, "amount": "7"}}})",
       "storage upgrade: malformed invoices"},
      {R"({"seed_version": 29, "invoices": {"i": {"type": 2, "amount": 9223372036854775807}}})",
       "storage upgrade: malformed invoices"},
      {R"({"seed_version": 29, "invoices": {"i": {}}})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 29, "payment_requests": {"r": []}})", "storage upgrade: malformed payment_requests"},
      {R"({"seed_version": 30, "payment_requests": {"r": 5}})", "storage upgrade: malformed payment_requests"},
      {R"({"seed_version": 30, "payment_requests": {"r": {}}})", "storage upgrade: malformed payment_requests"},
      {R"({"seed_version": 31, "invoices": {"i": {"outputs": null}}})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 31, "invoices": 5})", "storage upgrade: malformed invoices"},
      {R"({"seed_version": 32, "payment_requests": {"r": {}}})", "storage upgrade: malformed payment_requests"},
  };
  for (const Case& c : cases) {
    // The template itself serves as the name of the case, with its placeholders still unfilled and
    // therefore short.
    SCOPED_TRACE(c.input);
    // Compares the whole message, so a refusal by the wrong step or for another field fails the
    // case as well.
    EXPECT_EQ(upgrade_error(doc(c.input)), c.error);
  }
}

}  // namespace
}  // namespace vantorel
