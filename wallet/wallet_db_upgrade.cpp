/*
 * Brings a plain JSON wallet document up to the current format, and also parses wallet text, works
 * out its format version and splits documents with several accounts. upgrade() runs the conversion
 * steps in a fixed order on one document, which they edit in place. The stored seed_version is
 * what links them: a step runs only when the version lies in its range, and a step that moves the
 * version writes it last. Wrong shapes met on the way raise WalletFileException, and broken
 * internal assumptions raise WalletUpgradeInternalError. An exception can leave the document half
 * converted, so a caller that must keep the old state has to work on a copy.
 */
#include "wallet/wallet_db_upgrade.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/literal.h"
#include "core/logging.h"
#include "core/transaction.h"
#include "core/util.h"
#include "wallet/keystore.h"

namespace vantorel::db_upgrade {

namespace {

// These numbers are compared with and written into stored records, so they are part of the file
// format and cannot be renumbered.
constexpr int PR_TYPE_ONCHAIN = 0;
constexpr int PR_TYPE_LN = 2;
constexpr std::int64_t TYPE_ADDRESS_OUTPUT = 0;

// ---------------------------------------------------------------------------
// Typed access to a document that may have been edited by hand.  Every
// accessor refuses a value of the wrong shape with a WalletFileException
// naming what was being read, so no conversion meets an nlohmann type error.

[[noreturn]] void malformed(std::string_view what) {
  // Does not return, which lets callers dereference a pointer or use a value straight after the
  // check that calls this.
  throw WalletFileException(fmt::format("storage upgrade: malformed {}", what));
}

[[noreturn]] void internal_error(std::string_view what) {
  // For states that callers or earlier steps should have ruled out, as opposed to malformed(),
  // which blames the contents of the file.
  throw WalletUpgradeInternalError(fmt::format("storage upgrade: {}", what));
}

// The member under `key` of the object `obj`, or null when absent.
json* member(json& obj, const std::string& key) {
  // find() on a value that is not an object gives end(), so a wrong shape reads as "absent" here.
  // Callers that must tell the two apart check with need_object first.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
const json* member(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The member, or null when absent or JSON null.
json* given(json& obj, const std::string& key) {
  json* v = member(obj, key);
  return v && !v->is_null() ? v : nullptr;
}
const json* given(const json& obj, const std::string& key) {
  const json* v = member(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// Hands the same reference back, so that checks can be nested around lookups and the result
// assigned to or moved from.
json& need_object(json& v, std::string_view what) {
  if (!v.is_object()) malformed(what);
  return v;
}
json& need_array(json& v, std::string_view what) {
  if (!v.is_array()) malformed(what);
  return v;
}
const std::string& need_text(const json& v, std::string_view what) {
  if (!v.is_string()) malformed(what);
  return v.get_ref<const std::string&>();
}

// A map member that may be absent (or null): null pointer then.
json* object_at(json& obj, const std::string& key, std::string_view what) {
  json* v = given(obj, key);
  return v ? &need_object(*v, what) : nullptr;
}
json* array_at(json& obj, const std::string& key, std::string_view what) {
  json* v = given(obj, key);
  return v ? &need_array(*v, what) : nullptr;
}
std::optional<std::string> text_at(const json& obj, const std::string& key, std::string_view what) {
  const json* v = given(obj, key);
  if (!v) return std::nullopt;
  return need_text(*v, what);
}
// A member that must be there (null allowed).
json& required(json& obj, const std::string& key, std::string_view what) {
  // A null member passes this check. Where null is not acceptable, the caller wraps the result in
  // need_object, need_array or need_text.
  json* v = member(obj, key);
  if (!v) malformed(what);
  return *v;
}

// An integer that is no truth value and fits 64 bits.
std::optional<std::int64_t> as_int64(const json& v) {
  // is_number_integer() is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned. A 5 read from a file therefore takes the second branch, while -5 is
  // returned here. 2^63 does not fit and gives no value, as do floats and booleans.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The truth value the earliest files' language gives a value.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Covers unsigned values too: one above the signed range changes its number in this conversion,
  // but never to zero, so the answer stays right.
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

const std::vector<const AbstractNet*>& known_networks() {
  static const std::vector<const AbstractNet*> nets{&BitcoinMainnet(), &BitcoinTestnet(), &BitcoinRegtest(),
                                                    &BitcoinSimnet()};
  return nets;
}

// A network other than the active one on which `ok` holds.
template <typename Pred>
const AbstractNet* other_network_where(Pred ok) {
  for (const AbstractNet* n : known_networks()) {
    // The active network is skipped because callers ask only after a check against it has failed.
    // The answer serves to word the refusal.
    if (n->NET_NAME == net().NET_NAME) continue;
    if (ok(*n)) return n;
  }
  return nullptr;
}

// Step 13_b writes the receiving addresses with this function and step 14 derives them again to
// match keys to addresses. Both must get the same text for the same key, so a change here affects
// both steps.
std::string p2pkh_of_pubkey(const std::string& pubkey_hex) {
  if (pubkey_hex.empty() || !is_hex_str(pubkey_hex)) malformed("keypairs");
  try {
    return pubkey_to_address("p2pkh", pubkey_hex);
  } catch (const VantorelError&) {
    malformed("keypairs");
  }
}

// A stored transaction, parsed; refused with the txid when it does not
// parse.
std::shared_ptr<Transaction> parse_stored_tx(const std::string& txid, const json& raw) {
  const std::string& text = need_text(raw, "transactions");
  try {
    auto tx = tx_from_any(text);
    // Forces the full parse now, so that a broken transaction is reported here with its txid and
    // not later, while a step walks its inputs or outputs.
    tx->deserialize();
    return tx;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the file, so it must not be turned into a "cannot
    // parse" refusal by the handler below.
    throw;
  } catch (const std::exception&) {
    throw WalletFileException(fmt::format("storage upgrade: cannot parse stored transaction {}", txid));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The version check of every step

bool is_upgrade_method_needed(const json& doc, int low, int high) {
  // With a document at version 17, the step for 16-16 returns false and is skipped, and the step
  // for 17-17 runs. If the document were still at 15 there, the call would throw, since a step in
  // between did not do its work.
  const int version = get_seed_version(doc);
  if (version > high) return false;
  if (version < low)
    throw WalletFileException(
        fmt::format("storage upgrade: unexpected version {} (should be {}-{})", version, low, high));
  return true;
}

namespace {

bool is_upgrade_needed(const json& doc, int low, int high) { return is_upgrade_method_needed(doc, low, high); }

void put_version(json& doc, int version) { doc["seed_version"] = version; }

// ---------------------------------------------------------------------------
// Steps up to version 13: the single-account layouts

void convert_imported(json& doc) {
  // Reads accounts["/x"]["imported"], a map from address to a pair. When any level is missing or
  // the map is empty, nothing changes here and convert_account drops "accounts" later.
  if (!is_upgrade_needed(doc, 0, 13)) return;
  json* accounts = object_at(doc, "accounts", "accounts");
  if (!accounts) return;
  json* x = object_at(*accounts, "/x", "accounts");
  if (!x) return;
  json* imported = object_at(*x, "imported", "accounts");
  if (!imported || imported->empty()) return;

  json addresses = json::array();
  json keypairs = json::object();
  for (auto& item : imported->items()) {
    const json& pair = item.value();
    // The second element decides the kind of entry. {"A": ["02ab", ""]} or a null there gives the
    // watched address "A", while {"A": ["02ab", "K"]} gives keypairs {"02ab": "K"} and the address
    // itself is not kept.
    if (!pair.is_array() || pair.size() != 2) malformed("imported account");
    const json& privkey = pair[1];
    const bool no_privkey = privkey.is_null() || (privkey.is_string() && privkey.get_ref<const std::string&>().empty());
    if (no_privkey) {
      addresses.push_back(item.key());
    } else {
      keypairs[need_text(pair[0], "imported account")] = need_text(privkey, "imported account");
    }
  }
  // The map was not empty, so at least one of the two collections has entries. A file with both is
  // refused, because the result holds either an address list or a key map.
  if (!addresses.empty() && !keypairs.empty()) throw WalletFileException("mixed addresses and privkeys");
  if (!addresses.empty()) {
    doc["addresses"] = std::move(addresses);
  } else {
    // These two fields make convert_wallet_type, which runs next, take its "imported" key branch
    // and move the key map into a keystore.
    doc["wallet_type"] = "standard";
    doc["key_type"] = "imported";
    doc["keypairs"] = std::move(keypairs);
  }
  doc.erase("accounts");
}

// The length limit leaves one or two digits, which keeps std::stoi in range. "x1/" and "x12/"
// pass; "x0/", "x01/" and "x16/" do not.
bool is_multisig_key_name(const std::string& key) {
  // "x1/" .. "x15/"
  if (key.size() < 3 || key.size() > 4 || key.front() != 'x' || key.back() != '/') return false;
  const std::string digits = key.substr(1, key.size() - 2);
  if (digits.empty() || digits[0] == '0') return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  const int n = std::stoi(digits);
  return n >= 1 && n <= 15;
}

// Turns the scattered top-level key fields into keystore objects: one under "keystore" for
// single-key wallets, or one per cosigner under "x1/", "x2/" and so on. Documents that have
// keystores already, and imported address wallets, are left as they are.
void convert_wallet_type(json& doc) {
  if (!is_upgrade_needed(doc, 0, 13)) return;
  std::optional<std::string> wallet_type = text_at(doc, "wallet_type", "wallet_type");
  // Changes only the local copy. The new name reaches the document as "hw_type" in the hardware
  // branch below.
  if (wallet_type == "btchip") wallet_type = "ledger";
  if (given(doc, "keystore") || given(doc, "x1/") || wallet_type == "imported") return;
  // Each branch below builds keystores for one account, so converting an unsplit document would
  // lose the others. Callers have to check requires_split() first.
  if (requires_split(doc)) internal_error("a wallet with several accounts must be split before it is converted");

  const int seed_version = get_seed_version(doc);
  const std::optional<std::string> seed = text_at(doc, "seed", "seed");
  // Takes the place of a missing "master_private_keys", so that xprv_at() finds nothing and gives
  // null, and the keystore is written without a private key. It must outlive the lambdas, which
  // read it through xprvs.
  json empty_map = json::object();
  json* xprvs = object_at(doc, "master_private_keys", "master_private_keys");
  if (!xprvs) xprvs = &empty_map;
  const std::string wt = wallet_type.value_or("");

  // Looked up on demand, because the old and imported-key branches do without "master_public_keys"
  // and must not be refused for lacking it.
  auto xpubs = [&]() -> json& {
    json* m = object_at(doc, "master_public_keys", "master_public_keys");
    if (!m) malformed("master_public_keys");
    return *m;
  };
  auto xpub_at = [&](const std::string& key) -> std::string {
    const json* v = given(xpubs(), key);
    if (!v) malformed("master_public_keys");
    return need_text(*v, "master_public_keys");
  };
  auto xprv_at = [&](const std::string& key) -> json {
    const std::optional<std::string> v = text_at(*xprvs, key, "master_private_keys");
    return v ? json(*v) : json(nullptr);
  };

  auto standard = [&](json keystore) {
    doc["wallet_type"] = "standard";
    doc["keystore"] = std::move(keystore);
  };

  // Tested first, so the old seed version wins over whatever wallet type is stored. The order of
  // the branches matters: an imported-key wallet also has type "standard" and has to be caught
  // before the xpub branch.
  if (seed_version == OLD_SEED_VERSION || wt == "old") {
    json ks = {{"type", "old"}};
    if (seed) ks["seed"] = *seed;
    const std::optional<std::string> mpk = text_at(doc, "master_public_key", "master_public_key");
    if (!mpk) malformed("master_public_key");
    ks["mpk"] = *mpk;
    standard(std::move(ks));
  } else if (text_at(doc, "key_type", "key_type") == "imported") {
    json* keypairs = object_at(doc, "keypairs", "keypairs");
    if (!keypairs) malformed("keypairs");
    standard(json{{"type", "imported"}, {"keypairs", *keypairs}});
  } else if (wt == "xpub" || wt == "standard") {
    json ks = {{"type", "bip32"}, {"xpub", xpub_at("x/")}, {"xprv", xprv_at("x/")}};
    if (seed) ks["seed"] = *seed;
    standard(std::move(ks));
  } else if (wt == "bip44") {
    standard(json{{"type", "bip32"}, {"xpub", xpub_at("x/0'")}, {"xprv", xprv_at("x/0'")}});
  } else if (wt == "trezor" || wt == "keepkey" || wt == "ledger" || wt == "digitalbitbox" || wt == "safe_t") {
    // The fallback is the path of account 0. A part made by get_split_accounts carries its real
    // path in "derivation", although its public key has been filed under "x/0'".
    const std::string derivation = text_at(doc, "derivation", "derivation").value_or(bip44_derivation(0));
    standard(json{{"type", "hardware"}, {"hw_type", wt}, {"xpub", xpub_at("x/0'")}, {"derivation", derivation}});
  } else if (wt == "2fa" || multisig_type(wt)) {
    // Collected first: the keystores are top-level keys of the same map.
    std::vector<std::pair<std::string, json>> keystores;
    for (const auto& item : xpubs().items()) {
      if (!is_multisig_key_name(item.key())) malformed("master_public_keys");
      json ks = {{"type", "bip32"},
                 {"xpub", need_text(item.value(), "master_public_keys")},
                 {"xprv", xprv_at(item.key())}};
      // The seed goes to the first cosigner's keystore only; the others get their extended keys
      // without it.
      if (item.key() == "x1/" && seed && !seed->empty()) ks["seed"] = *seed;
      keystores.emplace_back(item.key(), std::move(ks));
    }
    for (auto& [key, ks] : keystores) doc[key] = std::move(ks);
  } else {
    throw WalletFileException("Unable to tell wallet type. Is this even a wallet file?");
  }

  // Erased only now, because the lambdas and pointers above read these members in place. An
  // unknown wallet type throws before this point, so it loses none of them.
  for (const char* junk : {"master_public_key", "master_public_keys", "master_private_keys", "derivation", "seed",
                           "keypairs", "key_type"})
    doc.erase(junk);
}

// Must follow the two steps before it: convert_imported reads "accounts", and convert_wallet_type
// counts them to detect a wallet that was not split.
void convert_account(json& doc) {
  if (!is_upgrade_needed(doc, 0, 13)) return;
  doc.erase("accounts");
}

bool is_standard_with_imported_keystore(json& doc) {
  if (text_at(doc, "wallet_type", "wallet_type") != "standard") return false;
  json* ks = object_at(doc, "keystore", "keystore");
  if (!ks) malformed("keystore");
  return text_at(*ks, "type", "keystore") == "imported";
}

// Call only after is_standard_with_imported_keystore() returned true. On a document without a
// keystore, the operator[] below would insert a null member.
json& keystore_keypairs(json& doc) {
  json* keypairs = object_at(doc["keystore"], "keypairs", "keypairs");
  if (!keypairs) malformed("keypairs");
  return *keypairs;
}

void convert_version_13_b(json& doc) {
  // Version 13 had an earlier and a later layout; this brings the earlier
  // one to the later.
  if (!is_upgrade_needed(doc, 0, 13)) return;
  if (is_standard_with_imported_keystore(doc)) {
    json receiving = json::array();
    for (const auto& item : keystore_keypairs(doc).items()) receiving.push_back(p2pkh_of_pubkey(item.key()));
    // The list is rebuilt from the keys and not taken from an older one, so running this on the
    // later layout of version 13 gives the same kind of result. Imported keys have no change
    // addresses, hence the empty list.
    doc["addresses"] = json{{"change", json::array()}, {"receiving", std::move(receiving)}};
    doc.erase("pubkeys");
  }
  // The first step to write the version. The ones before it all accept 0 to 13 and rely on the
  // version still being in that range.
  put_version(doc, 13);
}

// ---------------------------------------------------------------------------
// Versions 14 to 20: imported wallets, transaction tables, key origins

void convert_version_14(json& doc) {
  if (!is_upgrade_needed(doc, 13, 13)) return;
  const std::optional<std::string> wallet_type = text_at(doc, "wallet_type", "wallet_type");
  if (wallet_type == "imported") {
    json* addresses = given(doc, "addresses");
    if (addresses && addresses->is_array()) {
      json by_address = json::object();
      // The null only marks an address without details; step 16 replaces it with an empty map. A
      // document whose "addresses" is a map already keeps it.
      for (const json& a : *addresses) by_address[need_text(a, "addresses")] = nullptr;
      *addresses = std::move(by_address);
    }
  } else if (is_standard_with_imported_keystore(doc)) {
    json* addresses = object_at(doc, "addresses", "addresses");
    if (!addresses) malformed("addresses");
    json* receiving = array_at(*addresses, "receiving", "addresses");
    if (!receiving) malformed("addresses");
    std::set<std::string> known;
    for (const json& a : *receiving) known.insert(need_text(a, "addresses"));
    const json& keypairs = keystore_keypairs(doc);
    // Equal counts here, together with the lookup of each derived address below, show that keys
    // and addresses match one to one. Three keys with two addresses, for example, are refused and
    // no key is silently dropped.
    if (known.size() != keypairs.size())
      internal_error(fmt::format("{} imported keys for {} receiving addresses", keypairs.size(), known.size()));
    json by_address = json::object();
    for (const auto& item : keypairs.items()) {
      std::string address = p2pkh_of_pubkey(item.key());
      if (!known.contains(address))
        internal_error(fmt::format("imported key {} has no receiving address", item.key()));
      // From here on an imported key is found through its address. The private key stays in the
      // keystore, and "pubkey" is the link to it.
      by_address[address] = json{{"pubkey", item.key()}, {"redeem_script", nullptr}, {"type", "p2pkh"}};
    }
    doc["addresses"] = std::move(by_address);
    doc.erase("pubkeys");
    doc["wallet_type"] = "imported";
  }
  put_version(doc, 14);
}

// The document keeps its contents. Only the number moves, because step 16 accepts nothing but 15.
void convert_version_15(json& doc) {
  if (!is_upgrade_needed(doc, 14, 14)) return;
  put_version(doc, 15);
}

void convert_version_16(json& doc) {
  // Imported wallets could hold texts that are no address at all; they are
  // dropped with what refers to them.  An address of another network is
  // not garbage: such a file is refused, so that nothing of it is lost.
  if (!is_upgrade_needed(doc, 15, 15)) return;
  if (text_at(doc, "wallet_type", "wallet_type") == "imported") {
    json* addresses = object_at(doc, "addresses", "addresses");
    if (addresses) {
      // A pass of its own over all addresses, before anything is removed. The refusal for another
      // network therefore comes while the tables are still whole, even if the foreign address is
      // the last one.
      for (const auto& item : addresses->items()) {
        const std::string& address = item.key();
        if (is_address(address)) continue;
        const AbstractNet* other = other_network_where([&](const AbstractNet& n) { return is_address(address, &n); });
        if (other)
          throw WalletFileException(fmt::format(
              "This wallet file holds addresses of another network ({} is a {} address). "
              "Open it with the matching network option.",
              address, other->NET_NAME));
      }
      json* addr_history = object_at(doc, "addr_history", "addr_history");
      json* labels = object_at(doc, "labels", "labels");
      json* requests = object_at(doc, "payment_requests", "payment_requests");
      json* frozen = array_at(doc, "frozen_addresses", "frozen_addresses");
      json kept = json::object();
      for (auto& item : addresses->items()) {
        const std::string& address = item.key();
        if (!is_address(address)) {
          // A table that the file does not have is a null pointer here. The labels, history and
          // requests go with the dropped address, so that no entry refers to an address the wallet
          // no longer lists.
          for (json* table : {addr_history, labels, requests})
            if (table) table->erase(address);
          if (frozen) {
            json rest = json::array();
            for (json& f : *frozen)
              if (!(f.is_string() && f.get_ref<const std::string&>() == address)) rest.push_back(std::move(f));
            *frozen = std::move(rest);
          }
          continue;
        }
        json& details = item.value();
        if (details.is_null()) {
          // Turns the null written by step 14 into an empty map, so every kept address now has a
          // map as its value.
          kept[address] = json::object();
        } else {
          kept[address] = std::move(need_object(details, "addresses"));
        }
      }
      *addresses = std::move(kept);
    }
  }
  put_version(doc, 16);
}

// Builds the spending index from the stored transactions alone and overwrites any earlier one. If
// transaction T spends output 1 of P, the result is spent_outpoints["P"]["1"] = "T". A file
// without transactions gets an empty map.
void convert_version_17(json& doc) {
  if (!is_upgrade_needed(doc, 16, 16)) return;
  doc.erase("pruned_txo");
  json spent_outpoints = json::object();
  if (json* transactions = object_at(doc, "transactions", "transactions")) {
    for (const auto& item : transactions->items()) {
      const auto tx = parse_stored_tx(item.key(), item.value());
      for (const TxInput& txin : tx->inputs()) {
        // A coinbase input spends no earlier output, so it has nothing to index.
        if (txin.is_coinbase_input()) continue;
        // operator[] creates the inner map the first time a previous txid is seen. Should two
        // stored transactions spend the same output, the one visited later stays.
        spent_outpoints[txin.prevout.txid_hex()][std::to_string(txin.prevout.out_idx)] = item.key();
      }
    }
  }
  doc["spent_outpoints"] = std::move(spent_outpoints);
  put_version(doc, 17);
}

void convert_version_18(json& doc) {
  // Every transaction is verified again.
  if (!is_upgrade_needed(doc, 17, 17)) return;
  doc.erase("verified_tx3");
  put_version(doc, 18);
}

void convert_version_19(json& doc) {
  if (!is_upgrade_needed(doc, 18, 18)) return;
  doc.erase("tx_fees");
  put_version(doc, 19);
}

// Tries the key on the active network first. The empty handler lets a failure go on to the checks
// below, which only choose the better message: this function either returns a node from the first
// try or throws.
BIP32Node parse_keystore_xpub(const std::string& xpub, const std::string& keystore_name) {
  try {
    return BIP32Node::from_xkey(xpub);
  } catch (const VantorelError&) {
  }
  const AbstractNet* other = other_network_where([&](const AbstractNet& n) { return is_xpub(xpub, &n); });
  if (other)
    throw WalletFileException(fmt::format(
        "This wallet file holds keys of another network ({} is a {} key). Open it with the matching network option.",
        keystore_name, other->NET_NAME));
  malformed(keystore_name);
}

void convert_version_20(json& doc) {
  // Every keystore with an xpub records its derivation prefix and root
  // fingerprint, as far as the key itself tells them.
  if (!is_upgrade_needed(doc, 19, 19)) return;
  std::vector<std::string> names{"keystore"};
  for (int i = 1; i <= 15; ++i) names.push_back(fmt::format("x{}/", i));
  for (const std::string& name : names) {
    json* ks = object_at(doc, name, name);
    if (!ks) continue;
    const std::optional<std::string> xpub = text_at(*ks, "xpub", name);
    if (!xpub) continue;
    const BIP32Node node = parse_keystore_xpub(*xpub, name);

    // A stored path is kept. Otherwise an extended key tells its path only near the top: depth 0
    // is the root, and at depth 1 the child number is the whole path. Deeper keys do not carry the
    // numbers of their ancestors, so null is stored.
    if (!given(*ks, "derivation")) {
      json derivation = nullptr;
      if (node.depth() == 0)
        derivation = "m";
      else if (node.depth() == 1)
        derivation = convert_bip32_intpath_to_strpath(std::vector<std::uint32_t>{node.child_index()});
      (*ks)["derivation"] = std::move(derivation);
    }

    json root_fingerprint = nullptr;
    // An explicit fingerprint takes precedence over one derived from the key. It is a 32-bit
    // number, and anything outside 0 to 0xFFFFFFFF is refused.
    if (const json* xfp = given(*ks, "ckcc_xfp")) {
      const std::optional<std::int64_t> v = as_int64(*xfp);
      if (!v || *v < 0 || *v > 0xFFFFFFFFll) malformed(name);
      const auto u = static_cast<std::uint32_t>(*v);
      // Lowest byte first: the number 0x01020304 becomes the bytes 04 03 02 01 and is stored as
      // "04030201". Writing the number out as plain hex would give the fingerprint reversed.
      const Bytes le{static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                     static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
      root_fingerprint = bh2u(le);
    } else if (node.depth() == 0) {
      root_fingerprint = bh2u(node.calc_fingerprint_of_this_node());
    } else if (node.depth() == 1) {
      // The fingerprint inside an extended key is that of its parent, and at depth 1 the parent is
      // the root. For deeper keys it names some other node, so the value stays null.
      root_fingerprint = bh2u(node.fingerprint());
    }
    (*ks)["root_fingerprint"] = std::move(root_fingerprint);
    ks->erase("ckcc_xfp");
  }
  put_version(doc, 20);
}

// ---------------------------------------------------------------------------
// Versions 21 to 28: channels and the prevout index

// The channels while they are a list (up to version 23).
json* channel_list(json& doc) {
  // Checks each element once, so the steps that call this can index the channels by name without
  // meeting an nlohmann type error. channel_map does the same for the later layout.
  json* channels = array_at(doc, "channels", "channels");
  if (channels)
    for (json& c : *channels) need_object(c, "channels");
  return channels;
}

// The channels once they are a map keyed by channel id (from version 24).
json* channel_map(json& doc) {
  json* channels = object_at(doc, "channels", "channels");
  if (channels)
    for (auto& item : channels->items()) need_object(item.value(), "channels");
  return channels;
}

void convert_version_21(json& doc) {
  if (!is_upgrade_needed(doc, 20, 20)) return;
  if (json* channels = channel_list(doc))
    for (json& c : *channels) c["state"] = "OPENING";
  put_version(doc, 21);
}

// Indexes every output of every stored transaction by its script, not only those that belong to
// the wallet. If T pays one script S twice, 1000 and then 2000, S gets [["T:0", 1000], ["T:1",
// 2000]].
void convert_version_22(json& doc) {
  if (!is_upgrade_needed(doc, 21, 21)) return;
  json by_scripthash = json::object();
  if (json* transactions = object_at(doc, "transactions", "transactions")) {
    for (const auto& item : transactions->items()) {
      const auto tx = parse_stored_tx(item.key(), item.value());
      std::size_t idx = 0;
      for (const TxOutput& txout : tx->outputs()) {
        const std::string scripthash = script_to_scripthash(ByteSpan(txout.scriptpubkey));
        json& list = by_scripthash[scripthash];
        if (list.is_null()) list = json::array();
        list.push_back(json::array({fmt::format("{}:{}", item.key(), idx), txout.value.sats()}));
        // Has to advance for each output, since it is the output number in the "txid:index" text.
        ++idx;
      }
    }
  }
  doc["prevouts_by_scripthash"] = std::move(by_scripthash);
  put_version(doc, 22);
}

void convert_version_23(json& doc) {
  // The revocation store moves up to the channel; fee updates become maps
  // with one commitment number per side.
  if (!is_upgrade_needed(doc, 22, 22)) return;
  if (json* channels = channel_list(doc)) {
    for (json& c : *channels) {
      json& remote_config = need_object(required(c, "remote_config", "channels"), "channels");
      // Moved out before the erase below, which would otherwise destroy it. The store is then
      // attached to the channel itself, where step 24 looks for it.
      json revocation_store = std::move(required(remote_config, "revocation_store", "channels"));
      remote_config.erase("revocation_store");
      c["revocation_store"] = std::move(revocation_store);

      json& log = need_object(required(c, "log", "channels"), "channels");
      // The two sides are keyed "1" for local and "-1" for remote, as the "ctn_local" and
      // "ctn_remote" fields below show. Both must be present.
      for (const char* side : {"1", "-1"}) {
        json& sub = need_object(required(log, side, "channels"), "channels");
        json& fee_updates = need_array(required(sub, "fee_updates", "channels"), "channels");
        json by_position = json::object();
        std::size_t i = 0;
        for (json& fu : fee_updates) {
          need_object(fu, "channels");
          json& ctns = need_object(required(fu, "ctns", "channels"), "channels");
          // The position in the list becomes the key. [{"rate": 250, "ctns": {"1": 4, "-1": 5}}]
          // turns into {"0": {"rate": 250, "ctn_local": 4, "ctn_remote": 5}}.
          by_position[std::to_string(i++)] = json{{"rate", required(fu, "rate", "channels")},
                                                  {"ctn_local", required(ctns, "1", "channels")},
                                                  {"ctn_remote", required(ctns, "-1", "channels")}};
        }
        fee_updates = std::move(by_position);
      }
    }
  }
  put_version(doc, 23);
}

void convert_version_24(json& doc) {
  if (!is_upgrade_needed(doc, 23, 23)) return;
  if (json* channels = channel_list(doc)) {
    json by_id = json::object();
    for (json& c : *channels) {
      json& store = need_object(required(c, "revocation_store", "channels"), "channels");
      json& buckets = need_array(required(store, "buckets", "channels"), "channels");
      if (buckets.size() > 49) malformed("channels");
      json by_position = json::object();
      // Empty places are left out but positions are kept, so [null, b] becomes {"1": b} and not
      // {"0": b}.
      for (std::size_t i = 0; i < buckets.size(); ++i)
        if (!buckets[i].is_null()) by_position[std::to_string(i)] = std::move(buckets[i]);
      buckets = std::move(by_position);
      // A copy and not a reference, because the channel that holds this text is moved away in the
      // next statement. When two channels share an id, the later one replaces the earlier.
      const std::string channel_id = need_text(required(c, "channel_id", "channels"), "channels");
      by_id[channel_id] = std::move(c);
    }
    *channels = std::move(by_id);
  }

  if (json* txi = object_at(doc, "txi", "txi")) {
    for (auto& per_tx : txi->items()) {
      for (auto& per_addr : need_object(per_tx.value(), "txi").items()) {
        json by_outpoint = json::object();
        for (json& pair : need_array(per_addr.value(), "txi")) {
          if (!pair.is_array() || pair.size() != 2) malformed("txi");
          // [["P:0", 500]] becomes {"P:0": 500}. An outpoint listed twice collapses into one
          // entry, with the later value.
          by_outpoint[need_text(pair[0], "txi")] = std::move(pair[1]);
        }
        per_addr.value() = std::move(by_outpoint);
      }
    }
  }
  if (json* txo = object_at(doc, "txo", "txo")) {
    for (auto& per_tx : txo->items()) {
      for (auto& per_addr : need_object(per_tx.value(), "txo").items()) {
        json by_index = json::object();
        for (json& triple : need_array(per_addr.value(), "txo")) {
          if (!triple.is_array() || triple.size() != 3) malformed("txo");
          const std::optional<std::int64_t> n = as_int64(triple[0]);
          if (!n || *n < 0) malformed("txo");
          // The output index moves out of the triple and becomes the key: [[2, 700, false]] turns
          // into {"2": [700, false]}.
          by_index[std::to_string(*n)] = json::array({std::move(triple[1]), std::move(triple[2])});
        }
        per_addr.value() = std::move(by_index);
      }
    }
  }
  put_version(doc, 24);
}

// ---------------------------------------------------------------------------
// Invoices and requests

// The two record tables, invoices first (either may be absent), with their
// names; every record is a map.
struct RecordTable {
  // Points into the document. Steps may rewrite the records while they hold it, but must not erase
  // the table's own top-level key.
  json* records;
  const char* name;
};
std::vector<RecordTable> record_tables(json& doc) {
  std::vector<RecordTable> tables;
  for (const char* key : {"invoices", "payment_requests"}) {
    if (json* t = object_at(doc, key, key)) {
      for (auto& item : t->items()) need_object(item.value(), key);
      tables.push_back({t, key});
    }
  }
  return tables;
}

// Compares strictly through as_int64, so a stored false or 0.0 does not count as type 0.
bool is_integer_value(const json& v, std::int64_t n) {
  const std::optional<std::int64_t> i = as_int64(v);
  return i && *i == n;
}

// Whether the record (which must have a "type") is an on-chain one.
bool is_onchain_record(const json& record, std::string_view what) {
  const json* type = member(record, "type");
  if (!type) malformed(what);
  return is_integer_value(*type, PR_TYPE_ONCHAIN);
}

// Rebuilds an invoice from its raw payment request. Null means "leave the record as it is" and is
// returned when no converter is registered, the text is not hex, the request cannot be read, or
// its id differs from the key it is stored under.
json converted_bip70_invoice(const std::string& key, const std::string& hex, const NamedLogger& logger) {
  const auto& convert = upgrade_converters().bip70_request;
  if (!convert || hex.empty() || !is_hex_str(hex)) return nullptr;
  std::optional<Bip70RequestInfo> pr;
  try {
    pr = convert(hex);
  } catch (const VantorelError& e) {
    logger.warning(fmt::format("storage upgrade: cannot read the payment request of invoice {}: {}", key, e.what()));
    return nullptr;
  }
  if (!pr || pr->id != key) return nullptr;
  json outputs = json::array();
  for (const auto& [address, value] : pr->outputs) outputs.push_back(json::array({TYPE_ADDRESS_OUTPUT, address, value}));
  json exp = nullptr;
  // The request gives an absolute end time, while the record stores a duration from its creation.
  // A time of 1000 and an expiration of 4600 give 3600; without an expiration the field stays
  // null.
  if (pr->expiration) exp = *pr->expiration - pr->time;
  return json{{"type", PR_TYPE_ONCHAIN},
              {"amount", pr->amount ? json(*pr->amount) : json(nullptr)},
              {"bip70", hex},
              {"exp", std::move(exp)},
              {"id", pr->id},
              {"message", pr->memo},
              {"outputs", std::move(outputs)},
              {"time", pr->time},
              {"requestor", pr->requestor ? json(*pr->requestor) : json(nullptr)}};
}

json value_or_null(const json& obj, const std::string& key) {
  const json* v = member(obj, key);
  return v ? *v : json(nullptr);
}

void convert_version_25(json& doc, const NamedLogger& logger) {
  if (!is_upgrade_needed(doc, 24, 24)) return;
  if (json* requests = object_at(doc, "payment_requests", "payment_requests")) {
    for (auto& item : requests->items()) {
      json& r = need_object(item.value(), "payment_requests");
      const json* address = member(r, "address");
      // Only requests filed under their own address are rewritten. Others may be of a different
      // type and pass through unchanged.
      if (!address || !address->is_string() || address->get_ref<const std::string&>() != item.key()) continue;
      // The new object is complete before it is assigned, so the right side can still read the old
      // fields of r. Fields that are not listed here are dropped.
      r = json{{"address", item.key()},
               {"amount", value_or_null(r, "amount")},
               {"exp", value_or_null(r, "exp")},
               {"id", value_or_null(r, "id")},
               {"memo", value_or_null(r, "memo")},
               {"time", value_or_null(r, "time")},
               {"type", PR_TYPE_ONCHAIN}};
    }
  }
  if (json* invoices = object_at(doc, "invoices", "invoices")) {
    for (auto& item : invoices->items()) {
      json& r = need_object(item.value(), "invoices");
      const json* hex = member(r, "hex");
      if (!hex || !truthy(*hex)) continue;
      json converted = converted_bip70_invoice(item.key(), need_text(*hex, "invoices"), logger);
      if (!converted.is_null()) r = std::move(converted);
    }
  }
  put_version(doc, 25);
}

void convert_version_26(json& doc) {
  // Funding and closing heights move from a table of their own into the
  // channels.
  if (!is_upgrade_needed(doc, 25, 25)) return;
  json timestamps = json::object();
  if (json* t = object_at(doc, "lightning_channel_timestamps", "lightning_channel_timestamps"))
    timestamps = std::move(*t);
  // The data was moved out above, so the key can go even when no channel uses it. An entry for an
  // unknown channel is discarded with it.
  doc.erase("lightning_channel_timestamps");
  if (json* channels = channel_map(doc)) {
    for (auto& item : channels->items()) {
      const json* entry = member(timestamps, item.key());
      if (!entry || !truthy(*entry)) continue;
      if (!entry->is_array() || entry->size() != 6) malformed("lightning_channel_timestamps");
      const json& e = *entry;
      json& c = item.value();
      // The six values are two triples, funding first. ["aa", 100, 5, null, null, null] sets
      // "funding_height" to ["aa", 100, 5] and adds no "closing_height".
      if (truthy(e[0])) c["funding_height"] = json::array({e[0], e[1], e[2]});
      if (truthy(e[3])) c["closing_height"] = json::array({e[3], e[4], e[5]});
    }
  }
  put_version(doc, 26);
}

// Overwrites the field in each channel, whatever it held before. A channel without a
// "local_config" map makes the whole upgrade fail.
void set_in_local_configs(json& doc, const char* field, const json& value) {
  if (json* channels = channel_map(doc))
    for (auto& item : channels->items())
      need_object(required(item.value(), "local_config", "channels"), "channels")[field] = value;
}

void convert_version_27(json& doc) {
  if (!is_upgrade_needed(doc, 26, 26)) return;
  set_in_local_configs(doc, "htlc_minimum_msat", 1);
  put_version(doc, 27);
}

void convert_version_28(json& doc) {
  if (!is_upgrade_needed(doc, 27, 27)) return;
  set_in_local_configs(doc, "channel_seed", nullptr);
  put_version(doc, 28);
}

void convert_version_29(json& doc) {
  // Invoices and requests get one record layout per type.
  if (!is_upgrade_needed(doc, 28, 28)) return;
  for (const auto& [table, what] : record_tables(doc)) {
    for (auto& item : table->items()) {
      json& r = item.value();
      // Records that step 25 left alone may have no type; they count as on-chain. A type that is
      // present must be an integer, though null or a text is refused.
      json type = PR_TYPE_ONCHAIN;
      if (const json* t = member(r, "type")) {
        if (!as_int64(*t)) malformed(what);
        type = *t;
      }
      const std::optional<std::string> old_message = text_at(r, "message", what);
      const std::optional<std::string> memo = text_at(r, "memo", what);
      // A message that is missing, null or empty gives way to the memo, and with neither the text
      // is empty. After this step "memo" no longer exists as a field.
      json message = (old_message && !old_message->empty()) ? *old_message : memo.value_or("");
      // A fresh record, so whatever is not copied here or below disappears. {"address": "A",
      // "amount": 500, "memo": "tea"} ends up with type 0, message "tea", exp and time 0, and
      // outputs [[0, "A", 500]].
      json record = {{"type", type},
                     {"message", std::move(message)},
                     {"amount", value_or_null(r, "amount")},
                     {"exp", truthy(value_or_null(r, "exp")) ? r["exp"] : json(0)},
                     {"time", given(r, "time") ? r["time"] : json(0)}};
      if (is_integer_value(type, PR_TYPE_ONCHAIN)) {
        const std::optional<std::string> address = text_at(r, "address", what);
        if (address && !address->empty())
          record["outputs"] = json::array({json::array({TYPE_ADDRESS_OUTPUT, *address, record["amount"]})});
        else
          record["outputs"] = value_or_null(r, "outputs");
        record["id"] = value_or_null(r, "id");
        record["bip70"] = value_or_null(r, "bip70");
        record["requestor"] = value_or_null(r, "requestor");
      } else {
        // Any type other than on-chain must bring both fields. Whether the type itself is known is
        // only decided in step 30, which refuses the rest.
        record["rhash"] = required(r, "rhash", what);
        record["invoice"] = required(r, "invoice", what);
      }
      r = std::move(record);
    }
  }
  put_version(doc, 29);
}

// ---------------------------------------------------------------------------
// Versions 30 to 33: amounts in their units, record defaults

void convert_version_30(json& doc) {
  if (!is_upgrade_needed(doc, 29, 29)) return;
  for (const auto& [table, what] : record_tables(doc)) {
    for (auto& item : table->items()) {
      json& r = item.value();
      // Copied, since r is changed below while the type is still needed.
      const json type = required(r, "type", what);
      json amount = value_or_null(r, "amount");
      if (is_integer_value(type, PR_TYPE_ONCHAIN)) {
        // For on-chain records only the field name changes, because the amount is in satoshis
        // already. A null amount stays null until step 31 makes it 0.
        r.erase("amount");
        r["amount_sat"] = std::move(amount);
      } else if (is_integer_value(type, PR_TYPE_LN)) {
        json amount_msat = nullptr;
        if (!amount.is_null()) {
          const std::optional<std::int64_t> sat = as_int64(amount);
          // Checked before the multiplication, because signed overflow would be undefined. The
          // largest amount accepted is 9223372036854775; an amount of 21 becomes 21000
          // millisatoshis.
          constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
          if (!sat || *sat > limit || *sat < -limit) malformed(what);
          amount_msat = *sat * 1000;
        }
        r.erase("amount");
        r["amount_msat"] = std::move(amount_msat);
        // Of the layout written by step 29, a Lightning record keeps "type" and "invoice" and
        // gains "amount_msat".
        for (const char* gone : {"exp", "message", "rhash", "time"}) r.erase(gone);
      } else {
        throw WalletFileException("unknown invoice type: " + text_form(type));
      }
    }
  }
  put_version(doc, 30);
}

void convert_version_31(json& doc) {
  if (!is_upgrade_needed(doc, 30, 30)) return;
  for (const auto& [table, what] : record_tables(doc)) {
    for (auto& item : table->items()) {
      json& r = item.value();
      if (!is_onchain_record(r, what)) continue;
      // Null and absent are treated alike, so afterwards these three fields can be read as
      // numbers. Lightning records are skipped and may still hold a null amount.
      for (const char* field : {"amount_sat", "exp", "time"})
        if (!given(r, field)) r[field] = 0;
    }
  }
  put_version(doc, 31);
}

void convert_version_32(json& doc) {
  // On-chain invoices without outputs cannot be paid; they are dropped.
  if (!is_upgrade_needed(doc, 31, 31)) return;
  if (json* invoices = object_at(doc, "invoices", "invoices")) {
    json kept = json::object();
    for (auto& item : invoices->items()) {
      json& r = need_object(item.value(), "invoices");
      // Tests for null or absent only, so an empty output list is kept. Payment requests are not
      // looked at.
      if (is_onchain_record(r, "invoices") && !given(r, "outputs")) continue;
      kept[item.key()] = std::move(r);
    }
    *invoices = std::move(kept);
  }
  put_version(doc, 32);
}

void convert_version_33(json& doc) {
  if (!is_upgrade_needed(doc, 32, 32)) return;
  for (const auto& [table, what] : record_tables(doc)) {
    for (auto& item : table->items()) {
      json& r = item.value();
      if (is_onchain_record(r, what) && !given(r, "height")) r["height"] = 0;
    }
  }
  put_version(doc, 33);
}

void convert_version_34(json& doc) {
  // Nothing in the document changes: from this version on, a journal of
  // saves may sit beside the file, which older programs would not read.
  if (!is_upgrade_needed(doc, 33, 33)) return;
  put_version(doc, 34);
}

// ---------------------------------------------------------------------------
// Parsing

// Whether the writer can put the value into a JSON file that reads back:
// no raw bytes, only valid UTF-8 texts, finite numbers.
bool json_encodable(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return is_valid_utf8(v.get_ref<const std::string&>());
    // Binary values are acceptable only where they stand for a decimal number; other raw bytes
    // have no JSON form.
    case json::value_t::binary:
      return is_json_decimal(v);
    case json::value_t::number_float:
      // JSON has no notation for infinity or NaN.
      return std::isfinite(v.get<double>());
    case json::value_t::array:
      for (const json& e : v)
        if (!json_encodable(e)) return false;
      return true;
    case json::value_t::object:
      for (const auto& item : v.items())
        if (!is_valid_utf8(item.key()) || !json_encodable(item.value())) return false;
      return true;
    default:
      return true;
  }
}

constexpr std::size_t kLiteralMaxDepth = 64;

}  // namespace

// ---------------------------------------------------------------------------
// Public interface

UpgradeConverters& upgrade_converters() {
  // One instance for the whole process. Nothing here guards it with a lock, so set the converters
  // before upgrades can run on other threads.
  static UpgradeConverters converters;
  return converters;
}

// Accepts JSON first and falls back to the literal notation. In the fallback, single top-level
// entries that cannot be stored are logged and left out, while a text that does not parse or is no
// map is refused as a whole.
json parse_wallet_text(std::string_view text, Logger& log) {
  json decoded = json_decode(text);
  // json_decode gives back the text itself when it is not JSON; a JSON text
  // value can never equal its own quoted source.
  if (!(decoded.is_string() && decoded.get_ref<const std::string&>() == text)) return decoded;

  const NamedLogger& logger = log.logger();
  std::vector<std::string> dropped;
  LiteralLimits limits;
  limits.max_depth = kLiteralMaxDepth;
  limits.max_size = text.size();
  limits.on_dropped_top_level_item = [&](const std::string& key_literal) { dropped.push_back(key_literal); };
  json literal;
  try {
    literal = literal_eval(text, limits);
  } catch (const LiteralError&) {
    throw WalletFileException("Cannot read wallet file. (parsing failed)");
  }
  if (!literal.is_object()) throw WalletFileException("Cannot read wallet file. (parsing failed)");
  // Logged only after the text has proved to be a map, so a refused file leaves no messages about
  // its entries.
  for (const std::string& key : dropped) logger.info("Failed to convert label to json format: " + key);

  json doc = json::object();
  for (auto& item : literal.items()) {
    // literal_eval can produce values that the writer could not save. Dropping such an entry here
    // keeps the rest of the wallet loadable, where one bad label would otherwise block saving.
    if (!is_valid_utf8(item.key()) || !json_encodable(item.value())) {
      logger.info("Failed to convert label to json format: " + item.key());
      continue;
    }
    doc[item.key()] = std::move(item.value());
  }
  return doc;
}

// Gives the stored version or, when that is missing, null or 0, one deduced from the master public
// key. Steps call this through their range check, so a refusal here can also surface in the middle
// of an upgrade.
int get_seed_version(const json& doc) {
  std::int64_t version = 0;
  const json* stored = member(doc, "seed_version");
  if (stored && !stored->is_null()) {
    // A number too large for 64 signed bits would make as_int64 report nothing and look malformed.
    // It is really a version beyond the supported one, so it gets that message instead.
    if (stored->is_number_unsigned() && !as_int64(*stored)) {
      throw WalletFileException(fmt::format(
          "This version of Vantorel is too old to open this wallet.\n"
          "(highest supported storage version: {}, version of this file: {})",
          FINAL_SEED_VERSION, stored->get<std::uint64_t>()));
    }
    const std::optional<std::int64_t> v = as_int64(*stored);
    if (!v || stored->is_boolean()) throw WalletFileException("storage upgrade: malformed seed_version");
    version = *v;
  }
  if (version == 0) {
    const json* mpk = member(doc, "master_public_key");
    // The old kind of key is recognised by its length alone, 128 characters. A master public key
    // of another length, or none at all, selects NEW_SEED_VERSION.
    const bool old_mpk = mpk && mpk->is_string() && utf8_length(mpk->get_ref<const std::string&>()) == 128;
    version = old_mpk ? OLD_SEED_VERSION : NEW_SEED_VERSION;
  }
  if (version > FINAL_SEED_VERSION)
    throw WalletFileException(fmt::format(
        "This version of Vantorel is too old to open this wallet.\n"
        "(highest supported storage version: {}, version of this file: {})",
        FINAL_SEED_VERSION, version));

  // Always throws, so the calls below never come back to the code after them.
  auto unsupported = [&]() {
    std::string msg = fmt::format("Your wallet has an unsupported seed version: {}.", version);
    if (version == 5 || version == 7 || version == 8 || version == 9 || version == 10 || version == 14)
      msg += fmt::format("\n\nTo open this wallet, try 'git checkout seed_v{}'", version);
    if (version == 6) {
      msg += "\n\nThis file was created because of a bug in version 1.9.8.";
      const bool no_keys =
          !given(doc, "master_public_keys") && !given(doc, "master_private_keys") && !given(doc, "imported_keys");
      if (no_keys)
        msg += "\nIt does not contain any keys, and can safely be removed.";
      else
        msg += "\nPlease open this file with Vantorel 1.9.8, and move your coins to a new wallet.";
    }
    throw WalletFileException(msg);
  };
  // Version 14 is otherwise a regular step of the chain; only this combination with the seed type
  // is refused.
  if (version == 14) {
    const json* seed_type = member(doc, "seed_type");
    if (seed_type && seed_type->is_string() && seed_type->get_ref<const std::string&>() == "segwit") unsupported();
  }
  // Everything from 12 up to FINAL_SEED_VERSION can be converted. Below that only the two seed
  // versions are accepted, so a 6 or a negative number is refused.
  if (version >= 12) return static_cast<int>(version);
  if (version != OLD_SEED_VERSION && version != NEW_SEED_VERSION) unsupported();
  return static_cast<int>(version);
}

bool requires_split(const json& doc) {
  const json* accounts = given(doc, "accounts");
  return accounts && accounts->is_object() && accounts->size() > 1;
}

// Each part is a full copy of the document, narrowed to one account and marked with a "suffix" for
// its file name. Since "accounts" then holds one entry, requires_split() is false for the part and
// it can go through upgrade().
std::optional<std::vector<json>> get_split_accounts(const json& doc) {
  if (!requires_split(doc)) return std::nullopt;
  // operator[] on a const document needs the key to exist, which requires_split() has just
  // established.
  const json& accounts = doc["accounts"];
  const std::optional<std::string> wallet_type = text_at(doc, "wallet_type", "wallet_type");
  std::vector<json> result;

  if (wallet_type == "old") {
    const json* deterministic = member(accounts, "0");
    const json* imported = member(accounts, "/x");
    if (accounts.size() != 2 || !deterministic || !imported) malformed("accounts");
    json first = doc;
    first["accounts"] = json{{"0", *deterministic}};
    first["suffix"] = "deterministic";
    json second = doc;
    second["accounts"] = json{{"/x", *imported}};
    // Without these the imported part no longer looks like an old-seed wallet: get_seed_version
    // finds neither a version nor a key and gives NEW_SEED_VERSION. The deterministic part keeps
    // them.
    for (const char* cleared : {"seed", "seed_version", "master_public_key"}) second[cleared] = nullptr;
    second["wallet_type"] = "imported";
    second["suffix"] = "imported";
    result.push_back(std::move(first));
    result.push_back(std::move(second));
    return result;
  }

  static const std::set<std::string> per_account_types{"bip44", "trezor", "keepkey", "ledger", "btchip",
                                                       "digitalbitbox", "safe_t"};
  if (!wallet_type || !per_account_types.contains(*wallet_type))
    throw WalletFileException("This wallet has multiple accounts and must be split");

  const json* xpubs = given(doc, "master_public_keys");
  if (!xpubs || !xpubs->is_object()) malformed("master_public_keys");
  for (const auto& item : accounts.items()) {
    const std::string& k = item.key();
    // At most nine digits keeps std::stoi within int, the largest value being 999999999.
    if (k.empty() || k.size() > 9 || k.find_first_not_of("0123456789") != std::string::npos) malformed("accounts");
    const int account = std::stoi(k);
    const json& x = item.value();
    if (!x.is_object()) malformed("accounts");
    // Pending accounts get no part, so the result can be shorter than the account list, even
    // empty.
    if (const json* pending = member(x, "pending"); pending && truthy(*pending)) continue;
    const json* xpub = member(*xpubs, fmt::format("x/{}'", account));
    if (!xpub) malformed("master_public_keys");
    json split = doc;
    // Account "3" is renumbered to 0, because convert_wallet_type reads only "x/0'". Its key comes
    // from "x/3'", while "derivation" keeps the true path for account 3 and the suffix is "3".
    split["accounts"] = json{{"0", x}};
    split["master_public_keys"] = json{{"x/0'", *xpub}};
    split["derivation"] = bip44_derivation(account);
    split["suffix"] = k;
    result.push_back(std::move(split));
  }
  return result;
}

void upgrade(json& doc, Logger& log) {
  const NamedLogger& logger = log.logger();
  // The database logs "upgrading wallet format" before it calls this.
  if (!doc.is_object()) throw WalletFileException("Malformed wallet file (not dict)");
  const auto started = std::chrono::steady_clock::now();

  // The order is fixed. These first steps have no version of their own to separate them, so only
  // their sequence here makes sure that each finds what the one before it produced.
  convert_imported(doc);
  convert_wallet_type(doc);
  convert_account(doc);
  convert_version_13_b(doc);
  convert_version_14(doc);
  convert_version_15(doc);
  convert_version_16(doc);
  convert_version_17(doc);
  convert_version_18(doc);
  convert_version_19(doc);
  convert_version_20(doc);
  convert_version_21(doc);
  convert_version_22(doc);
  convert_version_23(doc);
  convert_version_24(doc);
  convert_version_25(doc, logger);
  convert_version_26(doc);
  convert_version_27(doc);
  convert_version_28(doc);
  convert_version_29(doc);
  convert_version_30(doc);
  convert_version_31(doc);
  convert_version_32(doc);
  convert_version_33(doc);
  convert_version_34(doc);
  // Stamps the final version whatever the last step wrote. When FINAL_SEED_VERSION is raised, the
  // matching step has to be added above this line, or documents would be marked current without
  // being converted.
  put_version(doc, FINAL_SEED_VERSION);

  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  logger.debugf("storage upgrade took {:.3f} s", took.count());
}

}  // namespace vantorel::db_upgrade
