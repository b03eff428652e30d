/*
 * Exercises the wallet database from loading to splitting: hand-built transactions and JSON
 * documents go in as text or decoded values, and the outcome is read back through the typed
 * accessors and through dump(). Because dump() is deterministic, many checks compare whole texts,
 * with canonical() producing the expected one. A database opened with manual upgrades stays closed
 * to the table accessors until upgrade() has run, and the address lists need load_addresses()
 * first. Value converters, plugin loaders and plugin hooks live outside the database objects, so a
 * test that registers one must also take it away, or later tests would load their documents
 * differently.
 */
#include "wallet/wallet_db.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/ecc.h"
#include "core/json.h"
#include "core/psbt.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_db_check.h"
#include "wallet/plugin_hooks.h"
#include "wallet/storage.h"
#include "wallet/wallet_db_upgrade.h"

namespace vantorel {
namespace {

using test_support::error_text;
using test_support::LogCapture;
using test_support::TempDir;

// ---------------------------------------------------------------------------
// Hand-made transactions and addresses.

void put_le(Bytes& out, std::uint64_t v, int n) {
  // The lowest byte goes first, so v = 2 with n = 4 appends 02 00 00 00. Bits above 8 * n are
  // dropped without notice.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The txid is in the usual display form, 64 hex digits; raw_tx turns its bytes round for the wire.
// n is the index of the output being spent.
struct TxIn {
  std::string txid;
  std::uint32_t n;
};
// The script is given as hex without a length, which raw_tx adds. It must stay below 253 bytes,
// because that length is written as a single byte.
struct TxOut {
  std::string script_hex;
  std::int64_t value;
};

// A raw transaction: version 2, every input with a dummy signature script
// (legacy) or an empty one and a two-item witness (segwit), locktime 0.
std::string raw_tx(const std::vector<TxIn>& ins, const std::vector<TxOut>& outs, bool segwit = false) {
  // Nothing is validated here: the result parses as a transaction, but its signatures and keys are
  // filler and would not verify.
  Bytes b;
  put_le(b, 2, 4);
  // In the segwit form a zero stands where the input count would be, followed by the flag 1. A
  // parser takes this pair as the sign that witness data follows the outputs.
  if (segwit) {
    b.push_back(0x00);
    b.push_back(0x01);
  }
  // A count is a single byte only up to 252; from 253 on the format needs a longer prefix, so the
  // lists passed in must be shorter than that.
  b.push_back(static_cast<std::uint8_t>(ins.size()));
  for (const auto& in : ins) {
    // Transaction ids are displayed in the reverse of their wire order, hence the reverse
    // iterators. Without them the parsed input would name another transaction than the one given.
    Bytes txid = bfh(in.txid);
    b.insert(b.end(), txid.rbegin(), txid.rend());
    put_le(b, in.n, 4);
    if (segwit) {
      // A zero length for the signature script. The signature and key of this input come later, in
      // the witness section.
      b.push_back(0x00);
    } else {
      // The script length covers two pushes: 1 + 71 bytes for the signature and 1 + 33 bytes for
      // the public key, 106 in all. The repeated bytes below only imitate the first byte of a DER
      // signature and of a compressed key.
      b.push_back(72 + 34);
      b.push_back(71);
      b.insert(b.end(), 71, 0x30);
      b.push_back(33);
      b.insert(b.end(), 33, 0x02);
    }
    put_le(b, 0xFFFFFFFF, 4);
  }
  b.push_back(static_cast<std::uint8_t>(outs.size()));
  for (const auto& out : outs) {
    // The cast keeps the bit pattern, so the amount is written as the eight-byte integer the
    // format wants.
    put_le(b, static_cast<std::uint64_t>(out.value), 8);
    Bytes script = bfh(out.script_hex);
    b.push_back(static_cast<std::uint8_t>(script.size()));
    b.insert(b.end(), script.begin(), script.end());
  }
  // There is one witness stack per input, in input order and without a count of stacks, since the
  // input count already fixes it. Here 71 and 33 are item lengths, not push opcodes as in the
  // legacy script.
  if (segwit) {
    for (std::size_t i = 0; i < ins.size(); ++i) {
      b.push_back(2);
      b.push_back(71);
      b.insert(b.end(), 71, 0x30);
      b.push_back(33);
      b.insert(b.end(), 33, 0x02);
    }
  }
  put_le(b, 0, 4);
  return bh2u(b);
}

// The optional is dereferenced without a check, so the text must be a transaction whose id is
// known. The witness does not enter the id, so a segwit transaction has the same id with or
// without its signatures.
std::string txid_of(const std::string& raw) { return *Transaction(raw).txid(); }

// One byte repeated twenty times stands in for a public key hash. The same fill gives the same
// address, so a test can rebuild an address instead of passing it around.
std::string address(std::uint8_t fill) { return hash160_to_p2pkh(Bytes(20, fill)); }

// Goes through the address decoder, so the script surely belongs to the text that address()
// returns for the same fill.
std::string p2pkh_script(std::uint8_t fill) { return address_to_script(address(fill)); }

// 00 is witness version zero and 14 the push of the 20 bytes that follow, which makes a script of
// 22 bytes.
std::string p2wpkh_script(std::uint8_t fill) { return "0014" + bh2u(Bytes(20, fill)); }

// Has the length of a transaction id or hash. The character must be a hex digit wherever the
// result goes into raw_tx, since that decodes it.
std::string hex_id(char c) { return std::string(64, c); }

// The file form of a document, as the store writes it.
std::string canonical(const json& doc) { return JsonDB(doc).dump(); }

// A new database's dump holds these eight tables even when they are empty. Tests that expect
// dump() to equal their input start from here, because a document without them would come back
// with tables added.
json empty_tables() {
  json doc = json::object();
  for (const char* t : {"addr_history", "prevouts_by_scripthash", "spent_outpoints", "transactions", "tx_fees",
                        "txi", "txo", "verified_tx3"})
    doc[t] = json::object();
  return doc;
}

// A current document with one stored transaction that pays address(1).
struct SmallWallet {
  // Must be declared before txid, because members are initialized in declaration order and txid is
  // computed from this text.
  std::string raw = raw_tx({{hex_id('a'), 0}}, {{p2pkh_script(1), 5000}, {p2pkh_script(2), 700}});
  std::string txid = txid_of(raw);
  // Left open to the tests, which change it before they call text() to build the variant they
  // need.
  json doc;

  SmallWallet() {
    doc = empty_tables();
    doc["seed_version"] = 34;
    doc["wallet_type"] = "standard";
    doc["transactions"][txid] = raw;
    // The nesting is txid, address, output index as text, then value and flag. This entry is also
    // what keeps the transaction at load, where one that is not referenced is dropped. The second
    // output, 700 to address(2), has no entry, as if it belonged to somebody else.
    doc["txo"][txid] = {{address(1), {{"0", {5000, false}}}}};
    // Leads from the spent output to its spender and agrees with the only input of raw, which
    // spends output 0 of the transaction aaaa....
    doc["spent_outpoints"][hex_id('a')] = {{"0", txid}};
  }
  // Serialized anew on each call, so changes made to doc since the last one are included.
  std::string text() const { return canonical(doc); }
};

// ---------------------------------------------------------------------------
// New databases and refused documents

TEST(WalletDB, NewDatabaseFromEmptyTextOrEmptyMapIsReadyAtCurrentVersion) {
  // Empty text, an empty map and a null value all mean a new wallet. The flag for manual upgrades
  // alternates because it must make no difference: a new database has nothing to upgrade and is
  // ready at once.
  std::vector<std::function<std::unique_ptr<WalletDB>()>> makers = {
      [] { return std::make_unique<WalletDB>("", false); },
      [] { return std::make_unique<WalletDB>(std::string(), true); },
      [] { return std::make_unique<WalletDB>(json::object(), false); },
      [] { return std::make_unique<WalletDB>(json(), true); },
  };
  for (std::size_t i = 0; i < makers.size(); ++i) {
    SCOPED_TRACE(i);
    auto db = makers[i]();
    EXPECT_TRUE(db->is_ready_to_be_used_by_wallet());
    EXPECT_FALSE(db->requires_upgrade());
    EXPECT_EQ(db->get_seed_version(), 34);
    // A new database counts as modified from the start, before anything is put into it.
    EXPECT_TRUE(db->modified());
    // The dump holds the tables and the version and nothing else; in particular no wallet type is
    // filled in.
    json expected = empty_tables();
    expected["seed_version"] = 34;
    EXPECT_EQ(db->dump(), canonical(expected));
    // upgrade() after the after-upgrade tasks is the internal error.
    EXPECT_EQ(error_text<std::logic_error>([&] { db->upgrade(); }),
              "'after_upgrade_tasks' must NOT be called before 'upgrade'");
  }
}

// Each broken table document starts from a valid one at version 34 and has a single fault, so no
// upgrade step runs and the message must come from the check of that table. The full text is
// compared, including the name of the offending entry.
TEST(WalletDB, RefusedDocumentsRaiseWalletFileExceptionWithTheirText) {
  json two_accounts = {{"seed_version", 11}, {"wallet_type", "standard"}, {"accounts", {{"0", json::object()}, {"1", json::object()}}}};
  json bad_fees = empty_tables();
  bad_fees["seed_version"] = 34;
  // Four fields where a fee record has at most three.
  bad_fees["tx_fees"]["t1"] = {1, true, 2, 3};
  json bad_fee_flag = bad_fees;
  // The second field has to be a real boolean; the number 1 is not accepted for true.
  bad_fee_flag["tx_fees"]["t1"] = {1, 1, 2};
  json bad_table = empty_tables();
  bad_table["seed_version"] = 34;
  bad_table["txi"] = json::array();
  json bad_tx = empty_tables();
  bad_tx["seed_version"] = 34;
  bad_tx["transactions"]["t2"] = 17;
  json bad_prevouts = empty_tables();
  bad_prevouts["seed_version"] = 34;
  // json::array is spelled out because a braced list of pairs that begin with text would turn into
  // an object, and the test would then spoil the shape instead of the amount.
  bad_prevouts["prevouts_by_scripthash"]["sh"] = json::array({json::array({"x:0", "five"})});
  json bad_pcp = empty_tables();
  bad_pcp["seed_version"] = 34;
  // The value of this table must be hex. The error names the inner key 3, not the channel it was
  // found in.
  bad_pcp["channels"] = {{"c", {{"data_loss_protect_remote_pcp", {{"3", "zz"}}}}}};

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"this is not a wallet", "Cannot read wallet file. (parsing failed)"},
      {"[1, 2, 3]", "Malformed wallet file (not dict)"},
      {"\"text\"", "Malformed wallet file (not dict)"},
      {"7", "Malformed wallet file (not dict)"},
      {R"({"seed_version": 35})",
       "This version of Vantorel is too old to open this wallet.\n(highest supported storage version: 34, version "
       "of this file: 35)"},
      {R"({"seed_version": 14, "seed_type": "segwit"})",
       "Your wallet has an unsupported seed version: 14.\n\nTo open this wallet, try 'git checkout seed_v14'"},
      {two_accounts.dump(), "This wallet has multiple accounts and must be split"},
      {canonical(bad_fees), "Malformed wallet file (tx_fees entry t1)"},
      {canonical(bad_fee_flag), "Malformed wallet file (tx_fees entry t1)"},
      {canonical(bad_table), "Malformed wallet file (txi)"},
      {canonical(bad_tx), "Malformed wallet file (transactions entry t2)"},
      {canonical(bad_prevouts), "Malformed wallet file (prevouts_by_scripthash entry sh)"},
      {canonical(bad_pcp), "Malformed wallet file (data_loss_protect_remote_pcp entry 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The exception comes out of the constructor, so no half-loaded object remains. The
    // two-account document is refused only because upgrades are automatic here; with manual ones
    // it opens.
    EXPECT_EQ(error_text<WalletFileException>([&] { WalletDB db(c.text, false); }), c.error);
  }
}

// The text uses Python's notation: single quotes, True with a capital and a u before a string. It
// is no JSON, so it can only load through a second way of reading. At version 33 it also has an
// upgrade step to pass.
TEST(WalletDB, AFileInTheEarliestLiteralNotationLoads) {
  WalletDB db("{'seed_version': 33, 'wallet_type': 'standard', 'use_change': True, 'labels': {'a': u'b'}}", false);
  EXPECT_TRUE(db.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(db.get("use_change").to_json(), true);
  EXPECT_EQ(db.get_dict("labels")->get("a").to_json(), "b");
}

// The table check passes, since the value is a string; the refusal comes from recognizing the
// encoding and is a ValueError, not a WalletFileException. The three dots are part of the message
// even though the quoted text is short.
TEST(WalletDB, ATransactionTextThatIsNoEncodingIsRefusedAtLoad) {
  SmallWallet w;
  w.doc["transactions"][w.txid] = "not a transaction";
  EXPECT_EQ(error_text<ValueError>([&] { WalletDB db(w.text(), false); }),
            "failed to recognize transaction encoding for txt: not a transaction...");
}

// The same document is refused when upgrades are automatic. With manual ones the constructor
// leaves it at version 11, so that the caller can ask requires_split() and split it first.
TEST(WalletDB, MultiAccountFileLoadsWithManualUpgradesButIsNeverReady) {
  json doc = {{"seed_version", 11}, {"wallet_type", "standard"}, {"accounts", {{"0", json::object()}, {"1", json::object()}}}};
  WalletDB db(doc.dump(), true);
  EXPECT_TRUE(db.requires_split());
  EXPECT_TRUE(db.requires_upgrade());
  EXPECT_FALSE(db.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(db.get_seed_version(), 11);
}

// ---------------------------------------------------------------------------
// Upgrades

json version_30_document() {
  // Old enough to need several steps but with no transactions, so an upgrade has little to convert
  // and the label shows whether user data comes through.
  return {{"seed_version", 30},
          {"wallet_type", "standard"},
          {"keystore", {{"type", "imported"}, {"keypairs", json::object()}}},
          {"labels", {{"k", "v"}}}};
}

// Until upgrade() runs, the root is still plain JSON and not a stored map. The table accessors
// work on the stored map, so they throw logic_error instead of reading the old layout.
TEST(WalletDB, ManualUpgradesLeaveTheDatabaseNotReadyUntilUpgrade) {
  WalletDB db(version_30_document().dump(), true);
  EXPECT_TRUE(db.requires_upgrade());
  EXPECT_FALSE(db.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(db.get_seed_version(), 30);
  EXPECT_FALSE(db.is_root_stored_dict());
  EXPECT_THROW(db.list_transactions(), std::logic_error);

  // Created before upgrade(), since it has to be listening when the message is logged.
  LogCapture log(true);
  db.upgrade();
  EXPECT_TRUE(log.contains("upgrading wallet format"));
  EXPECT_TRUE(db.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(db.get_seed_version(), 34);
  EXPECT_TRUE(db.list_transactions().empty());
  EXPECT_EQ(db.get("labels").to_json(), json({{"k", "v"}}));
  EXPECT_EQ(error_text<std::logic_error>([&] { db.upgrade(); }),
            "'after_upgrade_tasks' must NOT be called before 'upgrade'");
}

// The version is checked twice, through the accessor and as the stored value, because the new
// number must also get into the document that is written.
TEST(WalletDB, AutomaticUpgradesRunInTheConstructor) {
  WalletDB db(version_30_document().dump(), false);
  EXPECT_TRUE(db.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(db.get_seed_version(), 34);
  EXPECT_EQ(db.get("seed_version").to_json(), 34);
}

TEST(WalletDB, AFailedUpgradeLeavesTheDatabaseAsItWas) {
  // Version 16 rebuilds the spent outpoints from the stored transactions;
  // one that does not parse stops the upgrade.
  json doc = {{"seed_version", 16},
              {"wallet_type", "standard"},
              {"keystore", {{"type", "imported"}, {"keypairs", json::object()}}},
              {"transactions", {{hex_id('b'), "00ff"}}}};
  WalletDB db(doc.dump(), true);
  // Cleared after loading, so that a flag set by the constructor cannot be mistaken for one set by
  // the failed upgrade.
  db.set_modified(false);
  // Comparing this with the dump after the failure shows that no finished step of the upgrade
  // leaks into the document: it is changed as a whole or not at all.
  const std::string before = db.dump();
  EXPECT_THROW(db.upgrade(), WalletFileException);
  EXPECT_EQ(db.dump(), before);
  EXPECT_EQ(db.get_seed_version(), 16);
  EXPECT_FALSE(db.modified());
  EXPECT_FALSE(db.is_ready_to_be_used_by_wallet());
}

// Takes a file through the whole chain of upgrades, from 12 to 34, with one transaction and one
// master key, and then checks what was moved, rebuilt or dropped on the way.
TEST(WalletDB, SyntheticVersion12WalletUpgradesToCurrentAndIsReady) {
  // A fixed seed gives the same keys on each run, so the converted keystore can be compared
  // exactly.
  const BIP32Node root = BIP32Node::from_rootseed(Bytes(32, 0x07), "standard");
  const std::string addr = address(1);
  const std::string funding = hex_id('c');
  // Output 0 pays the wallet's own address and output 1 a foreign one. The input spends output 1
  // of the funding transaction, which has to reappear in the rebuilt table of spent outpoints.
  const std::string raw = raw_tx({{funding, 1}}, {{p2pkh_script(1), 12345}, {p2pkh_script(9), 1000}});
  const std::string txid = txid_of(raw);

  // Braced pairs that begin with text are taken for object members: {{txid, 100}} would become a
  // map from the id to 100. The history therefore uses json::array, while the lists that begin
  // with a number need no such help.
  json doc = {
      {"seed_version", 12},
      {"wallet_type", "standard"},
      {"use_encryption", false},
      {"master_public_keys", {{"x/", root.to_xpub()}}},
      {"master_private_keys", {{"x/", root.to_xprv()}}},
      {"accounts", {{"0", {{"receiving", {addr}}, {"change", json::array()}}}}},
      {"addr_history", {{addr, json::array({json::array({txid, 100})})}}},
      {"transactions", {{txid, raw}}},
      {"txi", json::object()},
      {"txo", {{txid, {{addr, {{0, 12345, false}}}}}}},
      {"pruned_txo", json::object()},
      {"verified_tx3", {{txid, {100, 1500000000, 1}}}},
      {"tx_fees", {{txid, {226, true, 1}}}},
      {"labels", {{addr, "first"}}},
      {"stored_height", 120},
  };
  WalletDB db(doc.dump(), false);
  ASSERT_TRUE(db.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(db.get_seed_version(), 34);
  EXPECT_EQ(db.get("wallet_type").to_json(), "standard");

  // Read as plain JSON, because a keystore is not turned into a nested stored map.
  const json keystore = db.get("keystore").as_json();
  EXPECT_EQ(keystore.at("type"), "bip32");
  EXPECT_EQ(keystore.at("xpub"), root.to_xpub());
  // The stored key is the root itself, so its path is just m and the root fingerprint is its own.
  EXPECT_EQ(keystore.at("derivation"), "m");
  EXPECT_EQ(keystore.at("root_fingerprint"), bh2u(root.calc_fingerprint_of_this_node()));
  for (const char* gone : {"master_public_keys", "master_private_keys", "accounts", "pruned_txo"})
    EXPECT_TRUE(db.get(gone).is_null()) << gone;

  EXPECT_EQ(db.list_transactions(), std::vector<std::string>{txid});
  // The old list entry [0, 12345, false] is now a map from output index to value and flag, and the
  // accessor returns the index as an integer.
  const auto txo = db.get_txo_addr(txid, addr);
  ASSERT_EQ(txo.size(), 1u);
  EXPECT_EQ(txo.at(0), std::make_pair(std::int64_t{12345}, false));
  // The old document had no such table. The entry is derived from the stored transaction's input,
  // which spends funding:1.
  EXPECT_EQ(db.get_spent_outpoint(funding, 1u), txid);
  // Also derived from the raw transaction: output 0 with its 12345 is filed under the hash of the
  // script it pays.
  const auto prevouts = db.get_prevouts_by_scripthash(script_to_scripthash(p2pkh_script(1)));
  ASSERT_EQ(prevouts.size(), 1u);
  EXPECT_EQ(prevouts.begin()->first.to_str(), txid + ":0");
  EXPECT_EQ(prevouts.begin()->second, 12345);
  EXPECT_TRUE(db.list_verified_tx().empty());  // verified again
  // The stored fee of 226 does not survive the upgrade; even when a fee reported by a server would
  // be accepted, there is none.
  EXPECT_EQ(db.get_tx_fee(txid, true), std::nullopt);
  EXPECT_EQ(db.get_addr_history(addr), (std::vector<std::pair<std::string, int>>{{txid, 100}}));
  EXPECT_EQ(db.get("labels").to_json(), json({{addr, "first"}}));

  // What it writes loads again as it is.
  const std::string text = db.dump();
  // Manual upgrades are chosen on purpose: the text is ready only if it really is at the current
  // version, since nothing would be upgraded on the way in.
  WalletDB again(text, true);
  EXPECT_TRUE(again.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(again.dump(), text);
}

// ---------------------------------------------------------------------------
// Loading: typed values, plain values, unreferenced entries

TEST(WalletDB, UnreferencedTransactionsAndSpentOutpointsAreRemovedAtLoad) {
  SmallWallet w;
  // Neither txi nor txo names this transaction, which is what makes it unreferenced; its spent
  // outpoint then falls with it.
  const std::string orphan = raw_tx({{hex_id('d'), 3}}, {{p2pkh_script(5), 10}});
  const std::string orphan_id = txid_of(orphan);
  w.doc["transactions"][orphan_id] = orphan;
  w.doc["spent_outpoints"][hex_id('d')] = {{"3", orphan_id}};
  // One outer entry with two fates: index 0 names a spender that is not stored and is removed,
  // while index 1 names the wallet's transaction and stays.
  w.doc["spent_outpoints"][hex_id('e')] = {{"0", hex_id('f')}, {"1", w.txid}};

  LogCapture log(true);
  WalletDB db(w.text(), false);
  EXPECT_EQ(db.list_transactions(), std::vector<std::string>{w.txid});
  EXPECT_TRUE(log.contains("removing unreferenced tx: " + orphan_id));
  EXPECT_TRUE(log.contains("removing unreferenced spent outpoint"));
  EXPECT_EQ(db.get_spent_outpoint(hex_id('a'), 0u), w.txid);
  EXPECT_EQ(db.get_spent_outpoint(hex_id('e'), 0u), std::nullopt);
  EXPECT_EQ(db.get_spent_outpoint(hex_id('e'), 1u), w.txid);
  // An outer entry left empty stays.
  EXPECT_EQ(db.get_spent_outpoints(hex_id('d')), std::vector<std::string>{});
  // The two left are a:0 and e:1. The emptied entry of d adds nothing to the list, although its
  // key is still in the table.
  const auto listed = db.list_spent_outpoints();
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_TRUE(db.get_dict("spent_outpoints")->contains(hex_id('d')));
}

TEST(WalletDB, TransactionsStayUnparsedUntilUsedAndAreWrittenBackIdentically) {
  SmallWallet w;
  const std::string text = w.text();
  WalletDB db(text, false);
  // This handle shares the object with the database, so it shows whether a later call has parsed
  // the transaction, without parsing it itself.
  auto stored = db.get_dict("transactions")->get_as<StoredTransaction>(w.txid);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->is_partial());
  EXPECT_FALSE(stored->is_parsed());
  EXPECT_EQ(db.dump(), text);
  EXPECT_FALSE(stored->is_parsed());  // writing does not parse

  auto tx = db.get_transaction(w.txid);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(stored->is_parsed());
  EXPECT_EQ(tx->txid(), w.txid);
  EXPECT_EQ(tx->outputs().size(), 2u);
  // The same pointer twice: the parsed transaction is kept with its record and not built again for
  // each caller.
  EXPECT_EQ(tx.get(), db.get_transaction(w.txid).get());
  EXPECT_EQ(db.dump(), text);
  // An empty or unknown id gives a null pointer instead of an exception, so callers have to test
  // the result.
  EXPECT_EQ(db.get_transaction(""), nullptr);
  EXPECT_EQ(db.get_transaction(hex_id('9')), nullptr);
}

// The text is normalized at load, not when it is saved: the stored value already reads back in
// lower case before any dump.
TEST(WalletDB, UpperCaseTransactionHexIsWrittenInLowerCase) {
  SmallWallet w;
  std::string upper = w.raw;
  // The character passes through unsigned char because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  w.doc["transactions"][w.txid] = upper;
  WalletDB db(w.text(), false);
  EXPECT_EQ(db.get_dict("transactions")->get(w.txid).to_json(), w.raw);
  EXPECT_EQ(db.get_transaction(w.txid)->txid(), w.txid);
}

TEST(WalletDB, StoredFeeRecordLoadsTypedAndIsWrittenBackAsTheSameArray) {
  SmallWallet w;
  // The fields are the fee, whether the wallet calculated it itself, and the number of inputs. As
  // the flag is true here, get_tx_fee returns 1500 without being told to accept a server's figure.
  w.doc["tx_fees"][w.txid] = {1500, true, 2};
  w.doc["tx_fees"]["short"] = {7};
  const std::string text = w.text();
  WalletDB db(text, false);
  auto fees = db.get_dict("tx_fees")->get_as<StoredTxFees>(w.txid);
  ASSERT_TRUE(fees);
  EXPECT_EQ(fees->value(), (TxFeesValue{1500, true, 2}));
  EXPECT_EQ(db.get_tx_fee(w.txid), 1500);
  EXPECT_EQ(db.get_num_all_inputs_of_tx(w.txid), 2);
  // A shorter array takes the defaults and is written with three fields.
  EXPECT_EQ(db.get_dict("tx_fees")->get_as<StoredTxFees>("short")->value(), (TxFeesValue{7, false, std::nullopt}));
  // The only difference from the input is the short record: [7] is written as [7, false, null].
  json expected = w.doc;
  expected["tx_fees"]["short"] = {7, false, nullptr};
  EXPECT_EQ(db.dump(), canonical(expected));
}

// The record forms of later subsystems, and keys nobody knows.
json lightning_document() {
  // Built on the full set of tables at the current version, so loading has nothing to add or
  // upgrade and any change in the dump must come from the handling of the records.
  json doc = empty_tables();
  doc["seed_version"] = 34;
  doc["wallet_type"] = "standard";
  // The nested extra map is no known keystore field. It must survive, including its inner list.
  doc["keystore"] = {{"type", "bip32"}, {"xpub", "xpub-text"}, {"xprv", nullptr}, {"extra", {{"nested", {1, 2}}}}};
  doc["x1/"] = {{"type", "bip32"}, {"xpub", "a"}};
  doc["plugin_state"] = {{"list", {1, "two", nullptr, true}}, {"deep", {{"deeper", json::object()}}}};
  doc["winpos-qt"] = {10, 20, 800, 600};
  // The nesting goes several levels down, with text keys such as -1 that look like numbers and
  // integers that need more than 32 bits; both have to come back exactly as they were.
  doc["channels"] = {
      {"ab01",
       {{"local_config", {{"htlc_minimum_msat", 1}, {"channel_seed", nullptr}, {"per_commitment_secret_seed", "00ff"}}},
        {"remote_config", {{"htlc_minimum_msat", 2}}},
        {"constraints", {{"capacity", 100000}, {"is_initiator", true}}},
        {"funding_outpoint", {{"txid", hex_id('1')}, {"output_index", 0}}},
        {"data_loss_protect_remote_pcp", {{"5", "02aabb"}}},
        {"revocation_store", {{"buckets", {{"0", {"ff00", 281474976710655}}}}, {"index", 281474976710654}}},
        {"log",
         {{"1", {{"adds", {{"0", {1000, "00" + hex_id('2').substr(2), 500, 0, 1600000000}}}},
                 {"fee_updates", {{"0", {{"rate", 253}, {"ctn_local", 0}, {"ctn_remote", 0}}}}}}},
          {"-1", {{"adds", json::object()}, {"fee_updates", json::object()}}}}}}}};
  doc["channel_backups"] = {{"cb", {{"funding_txid", hex_id('3')}, {"is_initiator", false}}}};
  doc["submarine_swaps"] = {{"ph", {{"lightning_amount", 10}, {"is_reverse", true}}}};
  doc["invoices"] = {{"inv", {{"type", 0}, {"amount_sat", 5}, {"outputs", {{0, "addr", 5}}}, {"height", 0}}}};
  doc["payment_requests"] = {{"req", {{"type", 2}, {"amount_msat", nullptr}, {"invoice", "lnltc1"}}}};
  return doc;
}

TEST(WalletDB, UnknownKeysAndUnconvertedRecordsSurviveLoadAndSaveByteForByte) {
  // Building a wallet registers the invoice converters; this document is
  // read without them.
  unregister_stored_value_converter("invoices");
  // Removing a converter that may not be registered is fine here; which tests ran before in this
  // process decides whether it is.
  unregister_stored_value_converter("payment_requests");
  const std::string text = canonical(lightning_document());
  WalletDB db(text, false);
  EXPECT_EQ(db.dump(), text);

  // Records without a converter stay as stored: plain maps become nested
  // maps, keystores stay plain, pcp values become bytes.
  auto channel = db.get_dict("channels")->get_dict("ab01");
  // Stops the test here if the channel is missing, since the lines below go through the pointer.
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->get("local_config").is_dict());
  EXPECT_TRUE(db.get_dict("invoices")->get("inv").is_dict());
  // The file holds the hex text 02aabb, but in memory the value is the three bytes 02, aa, bb. The
  // equal dumps above show that they are turned back into hex on writing.
  const StoredValue pcp = channel->get_dict("data_loss_protect_remote_pcp")->get("5");
  ASSERT_TRUE(pcp.is_json());
  EXPECT_TRUE(is_json_bytes(pcp.as_json()));
  EXPECT_EQ(pcp.as_json().get_binary(), (std::vector<std::uint8_t>{0x02, 0xaa, 0xbb}));

  WalletDB again(db.dump(), false);
  EXPECT_EQ(again.dump(), text);
}

// Whether a map stays plain depends on its key alone: keystore, or x with a number from 1 to 15
// and a slash. The cases stand at the edges, so 0, 16, a leading zero and a missing slash each
// give an ordinary stored map.
TEST(WalletDB, KeystoreValuesStayPlainMapsWhileOtherMapsBecomeStoredDicts) {
  json doc = empty_tables();
  doc["seed_version"] = 34;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"keystore", false}, {"x1/", false}, {"x9/", false}, {"x15/", false}, {"x16/", true},
      {"x0/", true},       {"x01/", true}, {"x1", true},   {"labels", true}, {"fiat_value", true},
  };
  // Each key gets the same value, so a difference in the result can only come from the key.
  for (const auto& [key, _] : cases) doc[key] = {{"inner", {{"a", 1}}}};
  WalletDB db(canonical(doc), false);
  for (const auto& [key, becomes_dict] : cases) {
    SCOPED_TRACE(key);
    const StoredValue v = db.get(key);
    EXPECT_EQ(v.is_dict(), becomes_dict);
    if (!becomes_dict) {
      ASSERT_TRUE(v.is_json());
      EXPECT_TRUE(v.as_json().at("inner").is_object());
    }
  }
  // Changes to a nested map mark the database modified.
  db.set_modified(false);
  // The change goes through the nested map and not through the database object, yet it has to
  // reach the database's flag, or the label would not be saved.
  db.get_dict("labels")->set("addr", StoredValue("label"));
  EXPECT_TRUE(db.modified());
}

TEST(WalletDB, GetDictCreatesAMissingMapAndMarksTheDatabaseModified) {
  SmallWallet w;
  WalletDB db(w.text(), false);
  db.set_modified(false);
  // A read with a side effect: the missing map is created, stored and marks the database modified.
  // The second call below returns this same object, not a copy.
  auto labels = db.get_dict("labels");
  ASSERT_TRUE(labels);
  EXPECT_TRUE(db.modified());
  EXPECT_TRUE(labels->empty());
  EXPECT_EQ(db.get_dict("labels").get(), labels.get());
  EXPECT_NE(db.dump().find("\"labels\": {}"), std::string::npos);
  db.put("use_change", true);
  // Only a missing key is filled in. A value that is there but is no map is left alone and
  // reported as TypeError.
  EXPECT_THROW(db.get_dict("use_change"), TypeError);
}

// ---------------------------------------------------------------------------
// Converters of later subsystems

struct RecordForTest : StoredValueBase {
  // Kept exactly as it was passed in and returned by to_json(), so a converted record adds no
  // difference of its own to the dump.
  json form;
  // The key whose converter made this record, by which a test tells that the right converter was
  // called.
  std::string kind;
  RecordForTest(json f, std::string k) : form(std::move(f)), kind(std::move(k)) {}
  json to_json() const override { return form; }
};

// Registers a test converter for each key for as long as the object lives. Conversion happens
// while a document is loaded, so the scope has to be created before the WalletDB it is meant for.
class ConverterScope {
 public:
  explicit ConverterScope(std::vector<std::string> keys) : keys_(std::move(keys)) {
    for (const auto& key : keys_)
      register_stored_value_converter(key, [key](json v) {
        // The key is captured by value, so the converter holds its own copy and does not point
        // into this object.
        return StoredValue(std::make_shared<RecordForTest>(std::move(v), key));
      });
  }
  ~ConverterScope() {
    // Leaves the keys without a converter, whatever was registered before the scope began; an
    // earlier registration does not come back.
    for (const auto& key : keys_) unregister_stored_value_converter(key);
  }

 private:
  // Remembered so that the destructor takes away exactly the keys the constructor registered.
  std::vector<std::string> keys_;
};

// For keys such as local_config the value itself is the record, while for adds, buckets or
// invoices the value is a map and the converter is applied to each of its entries.
TEST(WalletDB, RegisteredConvertersTypeTheirRecordsAndTheFileStaysTheSame) {
  const std::string text = canonical(lightning_document());
  ConverterScope scope({"local_config", "funding_outpoint", "adds", "fee_updates", "buckets", "invoices",
                        "payment_requests", "channel_backups", "submarine_swaps"});
  WalletDB db(text, false);
  auto channel = db.get_dict("channels")->get_dict("ab01");
  ASSERT_TRUE(channel);

  auto local = channel->get_as<RecordForTest>("local_config");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->kind, "local_config");
  EXPECT_EQ(local->form.at("htlc_minimum_msat"), 1);
  EXPECT_TRUE(channel->get_as<RecordForTest>("funding_outpoint"));
  EXPECT_TRUE(channel->get("remote_config").is_dict());  // no converter registered

  // The map of adds remains a stored map; only its entry 0 is typed, and that entry is an array,
  // so a converter has to accept more than objects.
  auto adds = channel->get_dict("log")->get_dict("1")->get_dict("adds");
  ASSERT_TRUE(adds);
  auto htlc = adds->get_as<RecordForTest>("0");
  ASSERT_TRUE(htlc);
  EXPECT_EQ(htlc->kind, "adds");
  EXPECT_TRUE(htlc->form.is_array());
  EXPECT_TRUE(channel->get_dict("revocation_store")->get_dict("buckets")->get_as<RecordForTest>("0"));
  EXPECT_EQ(db.get_dict("invoices")->get_as<RecordForTest>("inv")->kind, "invoices");
  EXPECT_EQ(db.get_dict("payment_requests")->get_as<RecordForTest>("req")->kind, "payment_requests");
  EXPECT_EQ(db.get_dict("channel_backups")->get_as<RecordForTest>("cb")->kind, "channel_backups");
  EXPECT_EQ(db.get_dict("submarine_swaps")->get_as<RecordForTest>("ph")->kind, "submarine_swaps");

  EXPECT_EQ(db.dump(), text);
}

// ---------------------------------------------------------------------------
// Reading a file text straight into the stored maps gives what decoding it
// first and loading the decoded document gives.

void expect_loads_as_decoded(const std::string& text, bool manual_upgrades) {
  // The helper returns the outcome of each way of opening as something that can be compared. The
  // callers also pass texts that are refused, so a refusal has to agree between the ways just as a
  // loaded document does.
  const auto ways = test_support::open_wallet_text_both_ways(text, manual_upgrades);
  EXPECT_EQ(ways.from_text, ways.from_decoded);
  EXPECT_EQ(ways.from_moved_text, ways.from_decoded);
  // Released while it is read (the text is long enough, through leading
  // white space, for its pages to be given back before the first member
  // ends), and read again when the general way needs it.
  const std::string padded = std::string(3u << 20, ' ') + text;
  // Counts how often the helper had to supply the text again after parts of it had been released.
  int rereads = 0;
  const std::string released = test_support::open_wallet_text_released(padded, manual_upgrades, &rereads);
  EXPECT_EQ(released, test_support::opened_wallet_db([&] { return std::make_unique<WalletDB>(padded, manual_upgrades); }));
  // Zero or one are both right, because it depends on whether the one-pass load can finish with
  // this text. The exact count is tested separately with large documents.
  EXPECT_LE(rereads, 1);
  // A text held in full (short) is never read again.
  int short_rereads = 0;
  EXPECT_EQ(test_support::open_wallet_text_released(text, manual_upgrades, &short_rereads), ways.from_text);
  EXPECT_EQ(short_rereads, 0);
}

TEST(WalletDB, FileTextLoadsAsItsDecodedDocumentDoes) {
  SmallWallet w;
  json with_orphan = w.doc;
  // Neither txi nor txo knows this transaction, so both ways of loading have to carry out the same
  // removal.
  const std::string orphan = raw_tx({{hex_id('d'), 3}}, {{p2pkh_script(5), 10}});
  with_orphan["transactions"][txid_of(orphan)] = orphan;
  with_orphan["spent_outpoints"][hex_id('e')] = {{"0", hex_id('f')}};
  with_orphan["tx_fees"][w.txid] = {1500, true, 2};
  with_orphan["prevouts_by_scripthash"][hex_id('5')] = {{w.txid + ":0", 5000}};
  with_orphan["verified_tx3"][w.txid] = {100, 1600000000, 1, hex_id('7')};
  with_orphan["addr_history"][address(1)] = {{w.txid, 100}};
  with_orphan["labels"] = {{w.txid, "caf\u00e9 \u20ac"}, {"n", "\"quoted\" \\ text"}};
  with_orphan["fiat_value"] = {{"EUR", {{w.txid, "1.10"}}}};
  // Numbers that an ordinary conversion would lose: the final zero of 1.10, a value beyond the
  // range of double, and one more than the largest unsigned 64-bit integer. The smallest signed
  // value is written as a subtraction because its magnitude has no long long literal.
  with_orphan["amounts"] = {{"exact", json_decode("1.10")}, {"huge", json_decode("1e400")},
                            {"big", json_decode("18446744073709551616")}, {"neg", -9223372036854775807LL - 1}};
  json keystores = empty_tables();
  keystores["seed_version"] = 33;
  // The same inner map under keystore and ordinary keys, so that the direct reader has to make the
  // same choice by key as the decoding one; x15/ and x16/ stand on either side of the limit.
  for (const char* key : {"keystore", "x1/", "x15/", "x16/", "labels"}) keystores[key] = {{"inner", {{"a", 1}}}};

  const std::string small = w.text();
  // Valid, outdated and broken texts together, since the direct reader has to match the general
  // one in its refusals too. Repeated keys matter because a one-pass reader has already stored the
  // first value when the second arrives. The text with the embedded NUL is built with its length,
  // 11, as it would otherwise end after the line break.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"small wallet", small},
      {"tables of every kind, orphans", canonical(with_orphan)},
      {"keystores stay plain", canonical(keystores)},
      {"lightning records", canonical(lightning_document())},
      {"one line, other spacing", with_orphan.dump()},
      {"repeated keys at every level",
       R"({"seed_version": 30, "labels": {"a": "1", "b": {"x": 1}, "a": {"y": [1, {"z": 2}]}},
           "txo": {"t": {"addr": {"0": [1, false]}}, "t": {"addr2": {"1": [2, true], "1": [3, false]}}},
           "transactions": {}, "keystore": {"k": 1, "k": {"deep": {}}}, "seed_version": 33})"},
      {"trailing NUL and white space", small + std::string("\n\0 anything", 11)},
      {"older version: upgraded", version_30_document().dump()},
      {"too new", R"({"seed_version": 34})"},
      {"split needed", R"({"seed_version": 33, "wallet_type": "standard", "accounts": {"0": {}, "1": {}}})"},
      {"a transaction text that is no encoding", R"({"seed_version": 33, "transactions": {"ab": "zz"}})"},
      {"a table that is not a map", R"({"seed_version": 33, "txi": [1]})"},
      {"not a map", "[1, 2]"},
      {"literal notation", "{'seed_version': 33, 'use_encryption': False, 'labels': {}}"},
      {"not JSON", "{\"seed_version\": 33,"},
      {"byte-order mark", "\xef\xbb\xbf" + small},
      {"invalid UTF-8 in a key", "{\"seed_version\": 33, \"\xff\": 1}"},
      {"NaN word", R"({"seed_version": 33, "x": NaN})"},
      {"trailing garbage", small + " x"},
      {"nested too deeply", "{\"seed_version\": 33, \"d\": " + std::string(1000, '[') + std::string(1000, ']') + "}"},
  };
  // Each text is opened with automatic and with manual upgrades, because the outcome can differ: a
  // file that needs a split is refused in the first case and loads in the second.
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    expect_loads_as_decoded(text, false);
    expect_loads_as_decoded(text, true);
  }

  // With the converters of later subsystems registered, their records are
  // typed the same way.
  ConverterScope scope({"local_config", "funding_outpoint", "adds", "fee_updates", "buckets", "invoices",
                        "payment_requests", "channel_backups", "submarine_swaps"});
  // Runs while the scope above is alive, so the records pass through the converters in each way of
  // opening.
  expect_loads_as_decoded(canonical(lightning_document()), false);
}

// A large text handed over with a way to read it again is released while
// it is read; it is read again exactly when the one-pass load refuses it
// after pages are gone, and opens as the text held whole opens.
TEST(WalletDB, ReleasedTextIsReadAgainOnlyWhenTheGeneralWayNeedsIt) {
  SmallWallet w;
  json labels = json::object();
  // The running number makes the keys unique, the repeated letter makes them long: 7 gives 64
  // times b followed by 7. Forty thousand of them push the text past the size asserted below.
  for (int i = 0; i < 40000; ++i) labels[hex_id(static_cast<char>('a' + i % 6)) + std::to_string(i)] = "label " + std::to_string(i);
  json current = w.doc;
  current["labels"] = labels;
  json older = version_30_document();
  older["labels"] = labels;
  const std::string current_text = canonical(current);
  // With a shorter text the counts below would prove nothing, because a text held in full is not
  // read again.
  ASSERT_GT(current_text.size(), 3u << 20);
  // The expected count is exact: 0 if the one-pass load succeeds, 1 if it gives up after releasing
  // pages and the general way has to start from the beginning.
  struct Case {
    const char* name;
    std::string text;
    int rereads;
  };
  // In the three damaged texts the fault stands at the very end, so it is found only after earlier
  // pages are gone. The last one cuts off the closing brace and appends a second transactions
  // member whose text is no encoding.
  const std::vector<Case> cases = {
      {"current", current_text, 0},
      {"older version: upgraded", canonical(older), 1},
      {"cut short", current_text.substr(0, current_text.size() - 1), 1},
      {"trailing garbage", current_text + " x", 1},
      {"a transaction text that is no encoding, last",
       current_text.substr(0, current_text.rfind('}')) + ", \"transactions\": {\"ab\": \"zz\"}}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool manual : {false, true}) {
      // The journal flag must change neither the outcome nor the number of rereads, so the
      // expected values do not depend on it.
      for (bool with_journal_records : {false, true}) {
        int rereads = 0;
        EXPECT_EQ(test_support::open_wallet_text_released(c.text, manual, &rereads, with_journal_records),
                  test_support::opened_wallet_db([&] { return std::make_unique<WalletDB>(c.text, manual); }));
        EXPECT_EQ(rereads, c.rereads);
      }
    }
  }
}

// The refused keys include tables with a type of their own, plain maps and the empty key;
// accepting one of them would let a caller replace how the database reads its own data.
TEST(WalletDB, ConvertersCanOnlyBeRegisteredForRecordKeys) {
  auto noop = [](json v) { return StoredValue(std::move(v)); };
  for (const char* key : {"transactions", "tx_fees", "labels", "keystore", ""}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(register_stored_value_converter(key, noop), std::invalid_argument);
  }
  // adds is a permitted key, so it is the empty function that is refused here. The next check
  // shows that the failed call left nothing registered.
  EXPECT_THROW(register_stored_value_converter("adds", StoredValueConverter()), std::invalid_argument);
  EXPECT_FALSE(has_stored_value_converter("adds"));
  {
    ConverterScope scope({"adds"});
    EXPECT_TRUE(has_stored_value_converter("adds"));
  }
  EXPECT_FALSE(has_stored_value_converter("adds"));
}

// ---------------------------------------------------------------------------
// Tables

class Tables : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so each one starts with empty tables,
  // and an empty database can be used without an upgrade.
  Tables() : db("", false) {}
  WalletDB db;
};

TEST_F(Tables, TxiAndTxoEntries) {
  const std::string t = hex_id('4');
  // Two inputs for A and one for B. The count of the wallet's own inputs below is 3, because it
  // adds up the entries of all addresses and not the addresses.
  db.add_txi_addr(t, "A", hex_id('5') + ":1", 700);
  db.add_txi_addr(t, "A", hex_id('6') + ":0", 300);
  db.add_txi_addr(t, "B", hex_id('7') + ":2", 50);
  db.add_txo_addr(t, "A", 3, 1000, false);
  db.add_txo_addr(t, "C", 0, 20, true);

  EXPECT_EQ(db.get_txi_addresses(t), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(db.get_txi_addr(t, "A"),
            (std::vector<std::pair<std::string, std::int64_t>>{{hex_id('5') + ":1", 700}, {hex_id('6') + ":0", 300}}));
  // An unknown address in a known transaction and an unknown transaction both give an empty
  // result, so a caller cannot tell the two apart.
  EXPECT_TRUE(db.get_txi_addr(t, "Z").empty());
  EXPECT_TRUE(db.get_txi_addr(hex_id('0'), "A").empty());
  EXPECT_EQ(db.get_num_ismine_inputs_of_tx(t), 3);
  EXPECT_EQ(db.get_num_ismine_inputs_of_tx(hex_id('0')), 0);

  EXPECT_EQ(db.get_txo_addresses(t), (std::vector<std::string>{"A", "C"}));
  // Stored as text, returned as integers.
  EXPECT_TRUE(db.get_dict("txo")->get_dict(t)->get_dict("A")->contains("3"));
  const auto txo = db.get_txo_addr(t, "A");
  ASSERT_EQ(txo.size(), 1u);
  EXPECT_EQ(txo.at(3), std::make_pair(std::int64_t{1000}, false));
  EXPECT_EQ(db.get_txo_addr(t, "C").at(0), std::make_pair(std::int64_t{20}, true));

  EXPECT_EQ(db.list_txi(), std::vector<std::string>{t});
  EXPECT_EQ(db.list_txo(), std::vector<std::string>{t});
  db.remove_txi(t);
  db.remove_txo(t);
  db.remove_txo(t);  // nothing left: no error
  EXPECT_TRUE(db.list_txi().empty());
  EXPECT_TRUE(db.list_txo().empty());
}

TEST_F(Tables, MalformedTxoEntriesAreReportedNotMisread) {
  db.add_txo_addr("t", "A", 0, 1, false);
  // Plants a key that is no number directly in the stored map, past add_txo_addr and after the
  // checks made at load. The accessor has to turn the key into an integer and must report it
  // instead of returning a wrong index.
  db.get_dict("txo")->get_dict("t")->get_dict("A")->set("x", StoredValue(json::array({1, false})));
  EXPECT_EQ(error_text<WalletFileException>([&] { db.get_txo_addr("t", "A"); }), "Malformed wallet file (txo entry t)");
}

TEST_F(Tables, SpentOutpoints) {
  const std::string prev = hex_id('8');
  // The index may be passed as a number or as text and ends up as the same text key, which is why
  // the entry set with "1" can be removed with 1u further down.
  db.set_spent_outpoint(prev, 0u, "s0");
  db.set_spent_outpoint(prev, "1", "s1");
  EXPECT_EQ(db.get_spent_outpoint(prev, 0u), "s0");
  EXPECT_EQ(db.get_spent_outpoint(prev, "1"), "s1");
  EXPECT_EQ(db.get_spent_outpoint(prev, 2u), std::nullopt);
  EXPECT_EQ(db.get_spent_outpoint(hex_id('0'), 0u), std::nullopt);
  EXPECT_EQ(db.get_spent_outpoints(prev), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(db.list_spent_outpoints(),
            (std::vector<std::pair<std::string, std::string>>{{prev, "0"}, {prev, "1"}}));

  db.remove_spent_outpoint(prev, 0u);
  EXPECT_TRUE(db.get_dict("spent_outpoints")->contains(prev));
  // Removal is lenient about an unknown index but not about an unknown transaction: once the outer
  // entry is gone, the same call throws KeyError.
  db.remove_spent_outpoint(prev, "7");  // an index that is not there
  db.remove_spent_outpoint(prev, 1u);   // the last one takes the entry along
  EXPECT_FALSE(db.get_dict("spent_outpoints")->contains(prev));
  EXPECT_THROW(db.remove_spent_outpoint(prev, 0u), KeyError);
}

TEST_F(Tables, PrevoutsByScripthashAreSets) {
  const TxOutpoint a = TxOutpoint::from_str(hex_id('1') + ":0");
  const TxOutpoint b = TxOutpoint::from_str(hex_id('2') + ":5");
  db.add_prevout_by_scripthash("sh", a, 10);
  db.add_prevout_by_scripthash("sh", b, 20);
  // The pair of outpoint and value is the element of the set, so adding the same pair again leaves
  // one entry.
  db.add_prevout_by_scripthash("sh", a, 10);  // already there
  EXPECT_EQ(db.get_prevouts_by_scripthash("sh"),
            (std::set<std::pair<TxOutpoint, std::int64_t>>{{a, 10}, {b, 20}}));
  EXPECT_TRUE(db.get_prevouts_by_scripthash("other").empty());
  // In the file the set is a list of pairs, each with the outpoint as text and the value. The
  // search text includes the indentation, so it depends on the layout that the store writes.
  EXPECT_NE(db.dump().find("\"sh\": [\n            [\n                \"" + a.to_str() + "\",\n                10\n"),
            std::string::npos);

  // The value is part of the identity: with 11 instead of 10 nothing matches and nothing is
  // removed. Once both real pairs are gone, the entry for the script hash goes as well.
  db.remove_prevout_by_scripthash("sh", a, 11);  // a different value: nothing
  EXPECT_EQ(db.get_prevouts_by_scripthash("sh").size(), 2u);
  db.remove_prevout_by_scripthash("sh", a, 10);
  db.remove_prevout_by_scripthash("sh", b, 20);
  EXPECT_FALSE(db.get_dict("prevouts_by_scripthash")->contains("sh"));
  db.remove_prevout_by_scripthash("sh", b, 20);  // no entry: nothing
}

TEST_F(Tables, AddTransactionChecksItsTxid) {
  const std::string raw = raw_tx({{hex_id('a'), 0}}, {{p2pkh_script(1), 5}});
  const Transaction tx(raw);
  const std::string txid = *tx.txid();
  EXPECT_EQ(error_text<VantorelError>([&] { db.add_transaction("", tx); }), "trying to add tx to db without txid");
  // The given id is compared with the one computed from the transaction, so an entry can't be
  // filed under a foreign id. Both refusals happen before anything is stored, as the empty list
  // below shows.
  EXPECT_EQ(error_text<VantorelError>([&] { db.add_transaction(hex_id('0'), tx); }),
            "trying to add tx to db with inconsistent txid: " + hex_id('0') + " != " + txid);
  EXPECT_TRUE(db.list_transactions().empty());
  db.add_transaction(txid, tx);
  EXPECT_EQ(db.list_transactions(), std::vector<std::string>{txid});
  EXPECT_EQ(db.get_transaction(txid)->serialize(), raw);
}

TEST_F(Tables, CompleteTransactionsReplacePartialOnesButNotTheOtherWayRound) {
  // A segwit input is needed here: its signatures lie outside the id, so the complete and the
  // partial form share one id and compete for the same entry.
  const std::string complete_raw = raw_tx({{hex_id('a'), 0}}, {{p2wpkh_script(3), 9000}}, true);
  const Transaction complete(complete_raw);
  const std::string txid = *complete.txid();
  PartialTransaction partial = PartialTransaction::from_tx(complete);
  // Tells the input which output it spends, 10000 against the 9000 paid out. It is still unsigned,
  // and the assertions below make sure of the starting point: partial, with the same id.
  partial.inputs()[0].set_witness_utxo(TxOutput(bfh(p2wpkh_script(4)), 10000));
  ASSERT_FALSE(partial.is_complete());
  ASSERT_EQ(partial.txid(), txid);

  db.add_transaction(txid, partial);
  auto stored = db.get_dict("transactions")->get_as<StoredTransaction>(txid);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->is_partial());
  EXPECT_TRUE(std::dynamic_pointer_cast<PartialTransaction>(db.get_transaction(txid)));
  EXPECT_EQ(db.get_dict("transactions")->get(txid).to_json(), partial.serialize());  // PSBT base64
  // The first characters come from the PSBT magic bytes in base64, which is how the stored text
  // can be told from raw hex.
  EXPECT_EQ(partial.serialize().substr(0, 6), "cHNidP");

  db.add_transaction(txid, complete);
  EXPECT_EQ(db.get_dict("transactions")->get(txid).to_json(), complete_raw);
  EXPECT_FALSE(std::dynamic_pointer_cast<PartialTransaction>(db.get_transaction(txid)));

  // Not an error, just without effect: a signed transaction is not given up for an unsigned
  // version of itself.
  db.add_transaction(txid, partial);
  EXPECT_EQ(db.get_dict("transactions")->get(txid).to_json(), complete_raw);

  // Removal returns the transaction that was stored; a second removal finds nothing and returns
  // null instead of throwing.
  auto removed = db.remove_transaction(txid);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->serialize(), complete_raw);
  EXPECT_EQ(db.remove_transaction(txid), nullptr);
}

TEST_F(Tables, ACompletePartialTransactionIsStoredAsAPlainOne) {
  const std::string raw = raw_tx({{hex_id('a'), 0}}, {{p2pkh_script(1), 5}});
  // A complete partial transaction: its input carries its final script.
  const Transaction signed_tx(raw);
  PartialTransaction partial = PartialTransaction::from_tx(signed_tx);
  // Copied by hand because the conversion from a plain transaction does not bring the signature
  // script along; without this the input would count as unsigned.
  partial.inputs()[0].script_sig = signed_tx.inputs()[0].script_sig;
  // The field was assigned directly, so a serialization cached earlier would still describe the
  // input without its script.
  partial.invalidate_ser_cache();
  ASSERT_TRUE(partial.is_complete());
  db.add_transaction(*signed_tx.txid(), partial);
  auto stored = db.get_dict("transactions")->get_as<StoredTransaction>(*signed_tx.txid());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->is_partial());
  // Completeness decides the stored form, not the class of the object passed in: the file gets the
  // raw hex and no PSBT.
  EXPECT_EQ(stored->to_json(), raw);
}

TEST_F(Tables, AddressHistory) {
  EXPECT_TRUE(db.get_addr_history("A").empty());
  EXPECT_FALSE(db.is_addr_in_history("A"));
  // Heights are kept as they are, including 0 and -1, and the order of the list is kept as well.
  db.set_addr_history("A", {{"t1", 100}, {"t2", 0}, {"t3", -1}});
  // An empty history is still an entry, so B counts as known, while an address that was never set
  // does not, although both read back as an empty list.
  db.set_addr_history("B", {});
  EXPECT_TRUE(db.is_addr_in_history("A"));
  EXPECT_TRUE(db.is_addr_in_history("B"));
  EXPECT_EQ(db.get_addr_history("A"), (std::vector<std::pair<std::string, int>>{{"t1", 100}, {"t2", 0}, {"t3", -1}}));
  EXPECT_EQ(db.get_history(), (std::vector<std::string>{"A", "B"}));
  db.remove_addr_history("A");
  // Removing an address that is no longer there does nothing.
  db.remove_addr_history("A");
  EXPECT_EQ(db.get_history(), std::vector<std::string>{"B"});
}

TEST_F(Tables, VerifiedTransactionsComeBackWithoutConfirmations) {
  TxMinedInfo info;
  info.height = 1000;
  info.conf = 7;  // not stored
  info.timestamp = 1600000000;
  info.txpos = 3;
  info.header_hash = hex_id('e');
  db.add_verified_tx("t", info);
  EXPECT_TRUE(db.is_in_verified_tx("t"));
  // The stored array holds height, timestamp, position and header hash, in this order. The number
  // of confirmations changes with each new block, so a stored one would soon be stale.
  EXPECT_EQ(db.get_dict("verified_tx3")->get("t").to_json(), json({1000, 1600000000, 3, hex_id('e')}));
  TxMinedInfo expected = info;
  expected.conf = std::nullopt;
  EXPECT_EQ(db.get_verified_tx("t"), expected);
  EXPECT_EQ(db.get_verified_tx("u"), std::nullopt);
  EXPECT_EQ(db.list_verified_tx(), std::vector<std::string>{"t"});
  db.remove_verified_tx("t");
  EXPECT_FALSE(db.is_in_verified_tx("t"));
}

TEST_F(Tables, FeeRules) {
  using Step = std::function<void(WalletDB&)>;
  // Steps run in order on a new database. The two fees are what get_tx_fee returns by default and
  // when a server's figure is accepted; has_entry tells a record without a fee from no record at
  // all.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::int64_t> fee_untrusted, fee_trusted;
    bool has_entry;
  };
  // Returns a step with the fee captured by value, so that the table below can list calls as data
  // and run them later.
  const auto server = [](std::optional<std::int64_t> f) { return [f](WalletDB& d) { d.add_tx_fee_from_server("t", f); }; };
  const auto ours = [](std::optional<std::int64_t> f) { return [f](WalletDB& d) { d.add_tx_fee_we_calculated("t", f); }; };
  // A fee the wallet calculated wins whichever comes first. With server(300) and then ours(200)
  // both queries give 200, and in the other order the 300 is ignored. A server's fee is visible
  // only to a caller that accepts it, and a later server answer replaces it, even with nothing.
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, std::nullopt, false},
      {"server only", {server(300)}, std::nullopt, 300, true},
      {"server none creates the entry", {server(std::nullopt)}, std::nullopt, std::nullopt, true},
      {"ours", {ours(200)}, 200, 200, true},
      {"ours without a fee does nothing", {ours(std::nullopt)}, std::nullopt, std::nullopt, false},
      {"server does not replace ours", {ours(200), server(300)}, 200, 200, true},
      {"ours replaces the server's", {server(300), ours(200)}, 200, 200, true},
      {"server replaces the server's", {server(300), server(400)}, std::nullopt, 400, true},
      {"server none clears the server's", {server(300), server(std::nullopt)}, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate database for each case; the fixture's would carry the entry for t from one case
    // into the next.
    WalletDB d("", false);
    for (const auto& step : c.steps) step(d);
    EXPECT_EQ(d.get_tx_fee("t"), c.fee_untrusted);
    EXPECT_EQ(d.get_tx_fee("t", true), c.fee_trusted);
    EXPECT_EQ(d.get_dict("tx_fees")->contains("t"), c.has_entry);
  }
}

TEST_F(Tables, NumberOfInputsIsKeptBesideTheFee) {
  EXPECT_EQ(db.get_num_all_inputs_of_tx("t"), std::nullopt);
  // Creates the fee record although no fee is known yet. Adding the fee later must fill in its own
  // fields and leave this count alone.
  db.add_num_inputs_to_tx("t", 3);
  EXPECT_EQ(db.get_num_all_inputs_of_tx("t"), 3);
  db.add_tx_fee_we_calculated("t", 150);
  EXPECT_EQ(db.get_num_all_inputs_of_tx("t"), 3);
  EXPECT_EQ(db.get_dict("tx_fees")->get("t").to_json(), json({150, true, 3}));
  // Count and fee share one record, so removing the fee loses the count too.
  db.remove_tx_fee("t");
  EXPECT_EQ(db.get_num_all_inputs_of_tx("t"), std::nullopt);
  EXPECT_EQ(db.get_tx_fee("t", true), std::nullopt);
}

TEST_F(Tables, ClearHistoryEmptiesTheEightTables) {
  db.add_txi_addr("t", "A", "o:0", 1);
  db.add_txo_addr("t", "A", 0, 1, false);
  db.set_spent_outpoint("p", 0u, "t");
  // The transaction is built twice from the same arguments, which gives the same bytes, so the id
  // matches and add_transaction accepts it.
  db.add_transaction(txid_of(raw_tx({{hex_id('a'), 0}}, {{p2pkh_script(1), 5}})),
                     Transaction(raw_tx({{hex_id('a'), 0}}, {{p2pkh_script(1), 5}})));
  db.set_addr_history("A", {{"t", 1}});
  db.add_verified_tx("t", TxMinedInfo{1, std::nullopt, 2, 3, "h"});
  db.add_tx_fee_we_calculated("t", 5);
  db.add_prevout_by_scripthash("sh", TxOutpoint::from_str(hex_id('1') + ":0"), 1);
  // Labels are the user's data and not part of the history, so this entry has to outlive the call
  // below.
  db.get_dict("labels")->set("A", StoredValue("kept"));
  db.clear_history();
  // The tables are emptied but not removed: the dump still has all eight, next to the version and
  // the label.
  json expected = empty_tables();
  expected["seed_version"] = 34;
  expected["labels"] = {{"A", "kept"}};
  EXPECT_EQ(db.dump(), canonical(expected));
  // The tables work on afterwards.
  db.add_txo_addr("t", "A", 0, 1, false);
  EXPECT_EQ(db.list_txo(), std::vector<std::string>{"t"});
}

TEST_F(Tables, NeedTheLoadedDatabase) {
  // A version 30 document opened with manual upgrades, which is never upgraded here. Reading,
  // writing, fetching a map and loading addresses must all refuse to work on the old layout.
  WalletDB outdated(version_30_document().dump(), true);
  EXPECT_THROW(outdated.get_txi_addresses("t"), std::logic_error);
  EXPECT_THROW(outdated.add_verified_tx("t", TxMinedInfo{}), std::logic_error);
  EXPECT_THROW(outdated.get_dict("labels"), std::logic_error);
  EXPECT_THROW(outdated.load_addresses("standard"), std::logic_error);
}

// ---------------------------------------------------------------------------
// Addresses

TEST(WalletDBAddresses, DeterministicListsWithReverseIndexAndSlices) {
  json doc = empty_tables();
  doc["seed_version"] = 34;
  doc["addresses"] = {{"receiving", {"r0", "r1", "r2", "r3", "r4"}}, {"change", {"c0"}}};
  WalletDB db(canonical(doc), false);
  // The lists are in the document already, but how they are to be read depends on the wallet type,
  // which only load_addresses() is given.
  EXPECT_THROW(db.num_receiving_addresses(), std::logic_error);
  db.load_addresses("standard");
  EXPECT_EQ(db.num_receiving_addresses(), 5u);
  EXPECT_EQ(db.num_change_addresses(), 1u);
  // The pair is the branch, 0 for receiving and 1 for change, and the position within that list.
  EXPECT_EQ(db.get_address_index("r3"), std::make_pair(0, 3));
  EXPECT_EQ(db.get_address_index("c0"), std::make_pair(1, 0));
  EXPECT_EQ(db.get_address_index("zz"), std::nullopt);

  using Slice = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
  // These are the rules of Python slices: a negative bound counts from the end, so -2 in a list of
  // five starts at 3 and gives r3 and r4. Bounds outside the list are cut to it, as with -10, and
  // a start at or after the end gives an empty list instead of an error.
  const std::vector<std::pair<Slice, std::vector<std::string>>> slices = {
      {{std::nullopt, std::nullopt}, {"r0", "r1", "r2", "r3", "r4"}},
      {{1, 3}, {"r1", "r2"}},
      {{-2, std::nullopt}, {"r3", "r4"}},
      {{std::nullopt, -1}, {"r0", "r1", "r2", "r3"}},
      {{-10, 2}, {"r0", "r1"}},
      {{3, 1}, {}},
      {{10, 20}, {}},
      {{-1, -1}, {}},
  };
  for (const auto& [slice, expected] : slices) {
    // The 999 only marks an absent bound in the failure message; no case uses it as a value.
    SCOPED_TRACE(::testing::Message() << slice.first.value_or(999) << ":" << slice.second.value_or(999));
    EXPECT_EQ(db.get_receiving_addresses(slice.first, slice.second), expected);
  }
  EXPECT_EQ(db.get_change_addresses(-1), std::vector<std::string>{"c0"});

  db.set_modified(false);
  // Appending updates the stored list and the reverse index together, so r5 is found at position 5
  // without loading again.
  db.add_receiving_address("r5");
  db.add_change_address("c1");
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(db.get_address_index("r5"), std::make_pair(0, 5));
  EXPECT_EQ(db.get_address_index("c1"), std::make_pair(1, 1));
  EXPECT_EQ(db.get("addresses").to_json(),
            json({{"change", {"c0", "c1"}}, {"receiving", {"r0", "r1", "r2", "r3", "r4", "r5"}}}));

  // Loading again rebuilds the same index from the stored lists.
  WalletDB again(db.dump(), false);
  // The reverse index is not part of the file; a reopened database builds it from the lists in
  // this call.
  again.load_addresses("standard");
  EXPECT_EQ(again.get_address_index("r5"), std::make_pair(0, 5));
  EXPECT_EQ(again.get_change_addresses(), (std::vector<std::string>{"c0", "c1"}));
}

TEST(WalletDBAddresses, MissingListsAreCreatedEmpty) {
  WalletDB db("", false);
  // Both lists are created in the document if they are missing, so the accessors below find empty
  // lists and not a missing key.
  db.load_addresses("standard");
  EXPECT_EQ(db.num_receiving_addresses(), 0u);
  EXPECT_EQ(db.get("addresses").to_json(), json({{"receiving", json::array()}, {"change", json::array()}}));
  EXPECT_TRUE(db.get_receiving_addresses().empty());
}

TEST(WalletDBAddresses, ImportedAddresses) {
  WalletDB db("", false);
  // For this type the addresses are a map from address to details instead of two ordered lists, so
  // there are no positions.
  db.load_addresses("imported");
  db.add_imported_address("b", {{"type", "p2pkh"}, {"pubkey", "02ab"}});
  db.add_imported_address("a", json::object());
  db.add_imported_address("c", json::object());
  // The addresses come back sorted and not in the order they were added, which was b, a, c.
  EXPECT_EQ(db.get_imported_addresses(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(db.has_imported_address("b"));
  EXPECT_EQ(db.get_imported_address("b"), json({{"type", "p2pkh"}, {"pubkey", "02ab"}}));
  EXPECT_EQ(db.get_imported_address("zz"), std::nullopt);
  db.remove_imported_address("b");
  EXPECT_FALSE(db.has_imported_address("b"));
  // Looking up an unknown address gives no value, but removing one is an error, so a caller should
  // ask has_imported_address() first.
  EXPECT_THROW(db.remove_imported_address("b"), KeyError);
  EXPECT_EQ(db.get("addresses").to_json(), json({{"a", json::object()}, {"c", json::object()}}));
}

// ---------------------------------------------------------------------------
// Plugins

class ActionPlugin : public BasePlugin {
 public:
  // The hook is added in the constructor and gone once the plugin object is destroyed, which the
  // test shows by asking again after the inner block.
  explicit ActionPlugin(SimpleConfig* config) : BasePlugin(nullptr, config, "test_action") {
    add_hook<hooks::get_action>([](WalletDB& db) -> std::optional<std::string> {
      if (db.get("wallet_type").to_json() == "test_kind") return "accept_terms_of_use";
      // No value means that this plugin has nothing to ask for, so get_action() stays empty for
      // other wallet types.
      return std::nullopt;
    });
  }
};

TEST(WalletDBPlugins, GetActionAsksThePluginHook) {
  TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.str()}, {"use_test_action", true}});
  json doc = empty_tables();
  doc["seed_version"] = 34;
  doc["wallet_type"] = "test_kind";
  WalletDB pending(canonical(doc), false);
  // The first database was built from a text, so changing the document now does not affect it, and
  // the two differ only in their wallet type.
  doc["wallet_type"] = "standard";
  WalletDB plain(canonical(doc), false);
  EXPECT_EQ(pending.get_action(), std::nullopt);  // no plugin yet
  {
    ActionPlugin plugin(&config);
    EXPECT_EQ(pending.get_action(), "accept_terms_of_use");
    EXPECT_EQ(plain.get_action(), std::nullopt);
  }
  EXPECT_EQ(pending.get_action(), std::nullopt);
}

TEST(WalletDBPlugins, LoadingCallsTheLoaderOfThePluginWalletType) {
  int calls = 0;
  // The loader refers to a local variable, so it must be unregistered before the test returns;
  // otherwise a later load would write to a counter that no longer exists.
  register_plugin_loader("test_loader_kind", [&] { ++calls; });
  json doc = empty_tables();
  doc["seed_version"] = 34;
  doc["wallet_type"] = "test_loader_kind";
  WalletDB db(canonical(doc), false);
  EXPECT_EQ(calls, 1);
  // Calling it again runs the loader again: the database does not remember that the constructor
  // has already done so.
  db.load_plugins();
  EXPECT_EQ(calls, 2);
  WalletDB other("", false);  // no wallet type: no loader
  doc["wallet_type"] = "standard";
  WalletDB standard(canonical(doc), false);
  EXPECT_EQ(calls, 2);
  unregister_plugin_loader("test_loader_kind");
}

// Switching encryption off stores false and does not remove the key, so an explicit no can be told
// from a missing setting.
TEST(WalletDB, SetKeystoreEncryptionPutsTheFlag) {
  WalletDB db("", false);
  db.set_keystore_encryption(true);
  EXPECT_EQ(db.get("use_encryption").to_json(), true);
  db.set_keystore_encryption(false);
  EXPECT_EQ(db.get("use_encryption").to_json(), false);
}

// ---------------------------------------------------------------------------
// Splitting old multi-account files

// An "old" wallet with its deterministic account and an imported account
// of one watched address.
std::string old_two_account_text() {
  // The uncompressed key is written as 04 and two coordinates, 130 hex digits. Cutting the first
  // two leaves the 128 digits that serve as the master public key here; the small fixed scalar
  // keeps it the same on each run.
  const std::string mpk = ECPrivkey::from_secret_scalar(BigInt(7)).get_public_key_hex(false).substr(2);
  // The two accounts are what makes a split necessary. The imported one has a public key and null
  // in the place of a private key, so it can only be watched.
  json doc = {
      {"seed_version", 4},
      {"wallet_type", "old"},
      {"use_encryption", false},
      {"seed", "0123456789abcdef0123456789abcdef"},
      {"master_public_key", mpk},
      {"accounts",
       {{"0", {{"receiving", json::array()}, {"change", json::array()}}},
        {"/x", {{"imported", {{address(3), {"02" + std::string(64, '3'), nullptr}}}}}}}},
      {"labels", {{address(3), "watched"}}},
  };
  return doc.dump();
}

// Binary mode keeps the bytes as they are, which matters when a file is compared with a text. A
// file that can't be opened reads as an empty string and not as an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WalletDBSplit, OldTwoAccountFileSplitsIntoDeterministicAndImported) {
  TempDir dir;
  const std::string path = (dir / "old_wallet").string();
  {
    // The writing object is gone before the file is opened again, so the split works on what is on
    // disk and not on state left in memory.
    WalletStorage s(path);
    s.write(old_two_account_text());
  }
  WalletStorage source(path);
  // Manual upgrades are required here, since automatic ones refuse a file with several accounts.
  WalletDB db(source.read(), true);
  ASSERT_TRUE(db.requires_split());
  const auto written = db.split_accounts(path, source);
  ASSERT_EQ(written, (std::vector<std::string>{path + ".deterministic", path + ".imported"}));
  EXPECT_EQ(read_file(path), old_two_account_text());  // the split file is not touched

  WalletStorage first(written[0]);
  // The parts take over the protection of the source, which has none here.
  EXPECT_FALSE(first.is_encrypted());
  // Opened with manual upgrades so that being ready proves the part was written at the current
  // version, not upgraded just now.
  WalletDB deterministic(first.read(), true);
  EXPECT_TRUE(deterministic.is_ready_to_be_used_by_wallet());
  // The old type disappears from the wallet and lives on in the keystore: the wallet becomes
  // standard, with a keystore of type old.
  EXPECT_EQ(deterministic.get("wallet_type").to_json(), "standard");
  EXPECT_EQ(deterministic.get("keystore").to_json().at("type"), "old");

  WalletStorage second(written[1]);
  WalletDB imported(second.read(), true);
  EXPECT_TRUE(imported.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(imported.get("wallet_type").to_json(), "imported");
  imported.load_addresses("imported");
  EXPECT_EQ(imported.get_imported_addresses(), std::vector<std::string>{address(3)});
}

TEST(WalletDBSplit, AnEncryptedFileSplitsIntoEncryptedParts) {
  TempDir dir;
  const std::string path = (dir / "old_wallet").string();
  {
    WalletStorage s(path);
    // Set before writing, because the password decides whether the file is written encrypted.
    s.set_password("secret", StorageEncryptionVersion::USER_PASSWORD);
    s.write(old_two_account_text());
  }
  WalletStorage source(path);
  ASSERT_TRUE(source.is_encrypted_with_user_pw());
  // The content has to be decrypted before read() can hand it to the database. That does not
  // replace the password for the split, which is asked for again and checked.
  source.decrypt("secret");
  WalletDB db(source.read(), true);

  // The wrong password writes nothing.
  EXPECT_THROW(db.split_accounts(path, source, "wrong"), InvalidPassword);
  // The password is checked before the first part is written, so a mistake leaves no half-finished
  // split behind.
  EXPECT_FALSE(std::filesystem::exists(path + ".deterministic"));
  EXPECT_FALSE(std::filesystem::exists(path + ".imported"));

  const auto written = db.split_accounts(path, source, "secret");
  ASSERT_EQ(written.size(), 2u);
  for (const auto& part : written) {
    SCOPED_TRACE(part);
    // Reads the bytes on disk, past the storage class: a part written in plain text would show the
    // key name seed.
    EXPECT_EQ(read_file(part).find("seed"), std::string::npos);
    WalletStorage storage(part);
    EXPECT_TRUE(storage.is_encrypted_with_user_pw());
    // A failed attempt leaves the storage usable, so the right password still works on the same
    // object right after it.
    EXPECT_THROW(storage.decrypt("wrong"), InvalidPassword);
    storage.decrypt("secret");
    // Automatic upgrades are possible here, since a part has nothing left to split.
    WalletDB loaded(storage.read(), false);
    EXPECT_TRUE(loaded.is_ready_to_be_used_by_wallet());
  }
}

TEST(WalletDBSplit, AnExistingTargetIsRefusedAndNothingIsWritten) {
  TempDir dir;
  const std::string path = (dir / "old_wallet").string();
  {
    // Only the second of the two targets is taken. All names must therefore be checked before the
    // first part is written; otherwise the deterministic part would already exist when the
    // conflict is found. The temporary stream closes the file at the end of the statement.
    std::ofstream(path + ".imported") << "someone else's file";
  }
  WalletDB db(old_two_account_text(), true);
  {
    WalletStorage s(path);
    s.write(old_two_account_text());
  }
  WalletStorage source(path);
  EXPECT_EQ(error_text<WalletFileException>([&] { db.split_accounts(path, source); }),
            "Cannot split the wallet: a file already exists at " + path + ".imported");
  EXPECT_FALSE(std::filesystem::exists(path + ".deterministic"));
  EXPECT_EQ(read_file(path + ".imported"), "someone else's file");
}

TEST(WalletDBSplit, NothingToSplitWritesNothing) {
  TempDir dir;
  const std::string path = (dir / "w").string();
  // There is no file at this path. The empty directory at the end also shows that opening a
  // storage does not create one.
  WalletStorage source(path);
  WalletDB db("", false);
  // No value means that there is nothing to split, and split_accounts turns that into an empty
  // list of written files instead of an error.
  EXPECT_EQ(db.get_split_accounts(), std::nullopt);
  EXPECT_TRUE(db.split_accounts(path, source).empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace vantorel
