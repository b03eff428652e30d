// The wallet database: loading, format versions, typed values and tables.
#include "wallet/wallet_db.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/psbt.h"
#include "core/threads.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet_db_upgrade.h"

namespace vantorel {

namespace {

// The eight transaction tables, bound by the after-upgrade tasks.
constexpr std::string_view kTxi = "txi";
constexpr std::string_view kTxo = "txo";
constexpr std::string_view kTransactions = "transactions";
constexpr std::string_view kSpentOutpoints = "spent_outpoints";
constexpr std::string_view kHistory = "addr_history";
constexpr std::string_view kVerified = "verified_tx3";
constexpr std::string_view kTxFees = "tx_fees";
constexpr std::string_view kPrevouts = "prevouts_by_scripthash";
// after_upgrade_tasks walks this array to check and create the tables, and clear_history walks it
// to empty them. A table left out of it would be missed by both, and table() would then have
// nothing to hand out for its name.
constexpr std::string_view kTables[] = {kTxi, kTxo, kTransactions, kSpentOutpoints,
                                        kHistory, kVerified, kTxFees, kPrevouts};

// Being noreturn, this lets callers test a value, call it, and go on to use the value without an
// else branch.
[[noreturn]] void malformed(std::string_view table, std::string_view key) {
  throw WalletFileException("Malformed wallet file (" + std::string(table) + " entry " + std::string(key) + ")");
}

[[noreturn]] void malformed(std::string_view what) {
  throw WalletFileException("Malformed wallet file (" + std::string(what) + ")");
}

// Refuses floats, so 1.0 gives no value, and refuses unsigned numbers above the signed range.
// Without the second test 9223372036854775808 would come back from the conversion as a negative
// amount.
std::optional<std::int64_t> json_int(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

// An integer or null; no value (outer) for anything else.
std::optional<std::optional<std::int64_t>> json_opt_int(const json& v) {
  // The two levels mean different things: a JSON null gives a filled outer value holding an empty
  // inner one, while a text or a float gives an empty outer one. Callers test the outer level for
  // a malformed entry and then store the inner level as it is.
  if (v.is_null()) return std::optional<std::int64_t>();
  auto n = json_int(v);
  if (!n) return std::nullopt;
  return n;
}

json json_of(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// The pointer leads into `v` itself, so it is good only while that StoredValue lives unchanged.
// Callers therefore keep the value in a named local, as load_plugins and get_spent_outpoint do.
const std::string* json_text(const StoredValue& v) {
  if (!v.is_json() || !v.as_json().is_string()) return nullptr;
  return &v.as_json().get_ref<const std::string&>();
}

// "x1/" .. "x15/".
bool is_multisig_keystore_key(std::string_view key) {
  // The length limits leave room for one or two digits between 'x' and '/'. "x10/" yields the
  // digits "10" and n = 10, which passes; "x01/" stops at the leading zero and "x16/" at the final
  // range test.
  if (key.size() < 3 || key.size() > 4 || key.front() != 'x' || key.back() != '/') return false;
  const std::string_view digits = key.substr(1, key.size() - 2);
  if (digits.front() == '0') return false;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 15;
}

// Keys whose maps have their values typed.
enum class MapKind { none, transactions, tx_fees, prevouts, pcp, registered };

// Switching on the length first leaves at most two comparisons per lookup. A new key has to go
// under the case of its exact length, since under another one it can't match and its values would
// stay untyped.
MapKind map_kind(std::string_view key) {
  switch (key.size()) {
    case 4:
      return key == "adds" ? MapKind::registered : MapKind::none;
    case 7:
      if (key == "tx_fees") return MapKind::tx_fees;
      return key == "buckets" ? MapKind::registered : MapKind::none;
    case 8:
      return key == "invoices" ? MapKind::registered : MapKind::none;
    case 11:
      return key == "fee_updates" ? MapKind::registered : MapKind::none;
    case 12:
      return key == "transactions" ? MapKind::transactions : MapKind::none;
    case 15:
      return key == "submarine_swaps" || key == "channel_backups" ? MapKind::registered : MapKind::none;
    case 16:
      return key == "payment_requests" ? MapKind::registered : MapKind::none;
    case 22:
      return key == "prevouts_by_scripthash" ? MapKind::prevouts : MapKind::none;
    case 28:
      return key == "data_loss_protect_remote_pcp" ? MapKind::pcp : MapKind::none;
    default:
      return MapKind::none;
  }
}

// Keys whose value itself becomes a record.
bool is_record_key(std::string_view key) {
  // Selected by length, as in map_kind. These keys differ from the map kinds in that the converter
  // receives the whole value at once, not one map item after another.
  switch (key.size()) {
    case 11:
      return key == "constraints";
    case 12:
      return key == "local_config";
    case 13:
      return key == "remote_config";
    case 16:
      return key == "funding_outpoint";
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// The converter table

using ConverterTable = std::unordered_map<std::string, StoredValueConverter>;

// A published table is not changed again: registering and unregistering build a copy and swap the
// pointer. The mutex therefore guards just the pointer, and a lookup can go on using the table it
// fetched while another thread registers a converter.
struct ConverterRegistry {
  std::mutex mutex;
  std::shared_ptr<const ConverterTable> table = std::make_shared<const ConverterTable>();
};

ConverterRegistry& converter_registry() {
  // Built on first use, so a converter may be registered from another translation unit's static
  // initialiser without depending on the order of initialisation.
  static ConverterRegistry registry;
  return registry;
}

std::shared_ptr<const StoredValueConverter> find_converter(const std::string& key) {
  auto& reg = converter_registry();
  std::shared_ptr<const ConverterTable> table;
  {
    std::lock_guard<std::mutex> guard(reg.mutex);
    table = reg.table;
  }
  auto it = table->find(key);
  if (it == table->end()) return nullptr;
  // The result points at one converter but shares ownership of the whole table. A converter taken
  // out of the registry meanwhile thus stays alive until its current user lets go of it.
  return std::shared_ptr<const StoredValueConverter>(table, &it->second);
}

// Moves the JSON out of `v` when it holds plain JSON and serialises it otherwise. `v` must be
// treated as spent afterwards; both conversion hooks replace or drop it straight away.
json take_json_of(StoredValue& v) { return v.is_json() ? std::move(v).take_json() : v.to_json(); }

// A stored text that is plain raw-transaction hex (not a PSBT, not the
// old partial format), which can wait until it is used.
bool is_plain_raw_hex(const std::string& text) {
  // Two digits make a byte, so an odd length can't be raw hex. Text refused here is not
  // necessarily wrong: from_text hands it to the general parser at once.
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  // Both magic prefixes consist of hex digits and would pass the test above, so they are looked
  // for separately. The text may be in upper case while the magic is in lower case, hence the
  // folding of A to F before each comparison.
  const auto starts = [&](std::string_view magic) {
    if (text.size() < magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (c != magic[i]) return false;
    }
    return true;
  };
  return !starts("70736274ff") && !starts("56505446ff");
}

// Gets the child map or creates an empty one. After the set it is fetched again, so that the
// caller writes to the map the parent holds and not to the JSON object that was passed in.
std::shared_ptr<StoredDict> child_dict(StoredDict& parent, std::string_view key) {
  auto d = parent.get_dict(key);
  if (d) return d;
  parent.set(key, StoredValue(json::object()));
  return parent.get_dict(key);
}

// Slices with Python's rules: a missing bound means that end of the list, a negative one counts
// from the end, and both are clamped to the list. With five entries, start -2 and no stop become 3
// and 5 and give the last two; stop -10 becomes -5, then 0, and gives nothing.
std::vector<std::string> sliced(const std::vector<std::string>& list, std::optional<std::int64_t> start,
                                std::optional<std::int64_t> stop) {
  const auto n = static_cast<std::int64_t>(list.size());
  const auto norm = [n](std::optional<std::int64_t> v, std::int64_t fallback) {
    if (!v) return fallback;
    std::int64_t x = *v;
    if (x < 0) x += n;
    return std::clamp<std::int64_t>(x, 0, n);
  };
  const std::int64_t s = norm(start, 0);
  const std::int64_t e = norm(stop, n);
  if (e <= s) return {};
  return std::vector<std::string>(list.begin() + s, list.begin() + e);
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed values

std::shared_ptr<StoredTransaction> StoredTransaction::from_text(std::string text) {
  std::shared_ptr<StoredTransaction> st(new StoredTransaction());
  // Plain hex is just kept, which spares loading a long history the cost of parsing it. The digits
  // are checked here but not the structure, so hex that is no transaction is accepted now and
  // fails at the first call of tx().
  if (is_plain_raw_hex(text)) {
    for (char& c : text)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    st->text_ = std::move(text);
    return st;
  }
  // The other formats are parsed right away, because add_transaction asks is_partial() before it
  // replaces an entry and that can't be told without decoding.
  auto tx = tx_from_any(std::string_view(text), false);
  st->partial_ = dynamic_cast<const PartialTransaction*>(tx.get()) != nullptr;
  st->tx_ = std::move(tx);
  return st;
}

std::shared_ptr<StoredTransaction> StoredTransaction::from_tx(const Transaction& tx) { return from_text(tx.serialize()); }

std::shared_ptr<Transaction> StoredTransaction::tx() const {
  // Parses on the first call and keeps the result, so later callers share one Transaction object.
  // The lock stops two threads from parsing or releasing the text at the same time.
  std::lock_guard<std::mutex> guard(mu_);
  if (!tx_) {
    tx_ = std::make_shared<Transaction>(std::string_view(text_));
    // The text goes only after the parse succeeded: if the constructor throws, text_ is intact and
    // the next call tries again. Swapping with an empty string also gives back the capacity, which
    // clear() need not do.
    std::string().swap(text_);
  }
  return tx_;
}

bool StoredTransaction::is_parsed() const {
  std::lock_guard<std::mutex> guard(mu_);
  return tx_ != nullptr;
}

json StoredTransaction::to_json() const {
  std::shared_ptr<Transaction> tx;
  {
    // An entry that was not parsed yet is written from its text without parsing it. For a parsed
    // one the shared pointer is copied under the lock and serialised after it, so other readers
    // don't wait for the serialisation.
    std::lock_guard<std::mutex> guard(mu_);
    if (!tx_) return text_;
    tx = tx_;
  }
  return tx->serialize();
}

std::shared_ptr<StoredValueBase> StoredTransaction::clone() const {
  // Going through the text gives the copy a Transaction of its own. Sharing tx_ would let a change
  // made through one copy show up in the other.
  return from_text(to_json().get<std::string>());
}

// Reads [fee, is_calculated_by_us, num_inputs] and accepts shorter arrays, whose missing fields
// keep their defaults. [null, false, 2] gives no fee and two inputs. A null result means a
// malformed entry; _convert_dict turns it into an error naming the txid.
std::shared_ptr<StoredTxFees> StoredTxFees::from_json(const json& array) {
  if (!array.is_array() || array.size() > 3) return nullptr;
  TxFeesValue v;
  if (array.size() > 0) {
    auto fee = json_opt_int(array[0]);
    if (!fee) return nullptr;
    v.fee = *fee;
  }
  if (array.size() > 1) {
    if (!array[1].is_boolean()) return nullptr;
    v.is_calculated_by_us = array[1].get<bool>();
  }
  if (array.size() > 2) {
    auto n = json_opt_int(array[2]);
    if (!n) return nullptr;
    v.num_inputs = *n;
  }
  return std::make_shared<StoredTxFees>(v);
}

// Writes the three fields even when a short array was read, with null for an unknown fee or input
// count. The order has to match from_json.
json StoredTxFees::to_json() const {
  return json::array({json_of(value_.fee), value_.is_calculated_by_us, json_of(value_.num_inputs)});
}

bool StoredTxFees::equals(const StoredValueBase& other) const {
  auto* o = dynamic_cast<const StoredTxFees*>(&other);
  return o && o->value_ == value_;
}

// Reads a list of [outpoint, value] pairs. A pair listed twice is kept once, because items_ is a
// set of pairs. One bad element makes the whole entry malformed.
std::shared_ptr<StoredPrevoutSet> StoredPrevoutSet::from_json(const json& array) {
  if (!array.is_array()) return nullptr;
  auto out = std::make_shared<StoredPrevoutSet>();
  for (const auto& item : array) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string()) return nullptr;
    auto value = json_int(item[1]);
    if (!value) return nullptr;
    out->items_.emplace(item[0].get<std::string>(), *value);
  }
  return out;
}

json StoredPrevoutSet::to_json() const {
  json out = json::array();
  for (const auto& [outpoint, value] : items_) out.push_back(json::array({outpoint, value}));
  return out;
}

bool StoredPrevoutSet::equals(const StoredValueBase& other) const {
  auto* o = dynamic_cast<const StoredPrevoutSet*>(&other);
  return o && o->items_ == items_;
}

// The items have to be copied, not shared: the table methods change a stored set in place through
// items(), and a shared one would change along with it.
std::shared_ptr<StoredValueBase> StoredPrevoutSet::clone() const { return std::make_shared<StoredPrevoutSet>(items_); }

json StoredAddressList::to_json() const {
  json out = json::array();
  for (const auto& a : addresses_) out.push_back(a);
  return out;
}

bool StoredAddressList::equals(const StoredValueBase& other) const {
  auto* o = dynamic_cast<const StoredAddressList*>(&other);
  return o && o->addresses_ == addresses_;
}

std::shared_ptr<StoredValueBase> StoredAddressList::clone() const {
  // Copies the addresses for the same reason as the prevout set: new ones are appended to the
  // stored list in place.
  return std::make_shared<StoredAddressList>(addresses_);
}

// ---------------------------------------------------------------------------
// Converter table

void register_stored_value_converter(const std::string& key, StoredValueConverter converter) {
  // Keys with a built-in type, such as "transactions", and keys unknown to both lookups are
  // refused, since the hooks would not ask the registry about them.
  if (map_kind(key) != MapKind::registered && !is_record_key(key))
    throw std::invalid_argument("no stored value converter can be registered for " + key);
  if (!converter) throw std::invalid_argument("empty stored value converter for " + key);
  auto& reg = converter_registry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // Copy, change, publish: lookups that already hold the old table are undisturbed. Registering
  // does not visit open databases, so a value converted or left plain earlier is not touched from
  // here.
  auto table = std::make_shared<ConverterTable>(*reg.table);
  (*table)[key] = std::move(converter);
  reg.table = std::move(table);
}

void unregister_stored_value_converter(const std::string& key) {
  auto& reg = converter_registry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // An unknown key is no error, and returning here saves copying the table for nothing.
  if (!reg.table->count(key)) return;
  auto table = std::make_shared<ConverterTable>(*reg.table);
  table->erase(key);
  reg.table = std::move(table);
}

bool has_stored_value_converter(const std::string& key) { return find_converter(key) != nullptr; }

// ---------------------------------------------------------------------------
// Construction and loading

WalletDB::WalletDB(std::string_view raw, bool manual_upgrades) : JsonDB(json::object(), "wallet_db.WalletDB"), manual_upgrades_(manual_upgrades) {
  // Empty text means a new wallet. With other text this constructor merely views the caller's
  // string, so nothing can be released while loading; the overloads that take the string by rvalue
  // can free it as they go.
  if (raw.empty()) {
    new_database();
    return;
  }
  load_data(raw);
  load_plugins();
}

// Without a way to read the text again it must stay whole until the one-pass load has succeeded,
// because the general way may still need it.
WalletDB::WalletDB(std::string&& raw, bool manual_upgrades) : WalletDB(std::move(raw), nullptr, manual_upgrades) {}

WalletDB::WalletDB(std::string&& raw, const std::function<std::string()>& reread, bool manual_upgrades)
    : JsonDB(json::object(), "wallet_db.WalletDB"), manual_upgrades_(manual_upgrades) {
  if (raw.empty()) {
    new_database();
    return;
  }
  bool released = false;
  // Tries the one-pass way first and lets it consume the text only if `reread` can bring it back.
  // On failure `released` tells whether `raw` is still complete; parsing a partly consumed text
  // would fail or give a wrong document.
  if (load_current_text(raw, static_cast<bool>(reread), &released)) {
    std::string().swap(raw);
  } else {
    if (released) {
      // The text read so far is gone: read it again for the general way.
      std::string().swap(raw);
      raw = reread();
    }
    json doc = db_upgrade::parse_wallet_text(raw, *this);
    // Frees the text before the typed tree is built from `doc`, so that a large wallet isn't held
    // in memory in three forms at once.
    std::string().swap(raw);
    load_parsed(std::move(doc));
  }
  // Comes last because it reads "wallet_type" from the loaded data.
  load_plugins();
}

WalletDB::WalletDB(std::string&& raw, std::vector<std::string> journal, bool manual_upgrades,
                   const std::function<std::string()>& reread)
    : JsonDB(json::object(), "wallet_db.WalletDB"), manual_upgrades_(manual_upgrades) {
  // Both must be empty for a new wallet. An empty text that comes with journal records goes on to
  // the parser, so the records are not silently dropped.
  if (raw.empty() && journal.empty()) {
    new_database();
    return;
  }
  // A cleanly closed file has no journal and takes the one-pass way; a
  // journal is replayed on the plain document, before anything is typed.
  if (journal.empty()) {
    bool released = false;
    if (load_current_text(raw, static_cast<bool>(reread), &released)) {
      std::string().swap(raw);
      load_plugins();
      return;
    }
    if (released) {
      // The text read so far is gone: read it again for the general way.
      std::string().swap(raw);
      raw = reread();
    }
  }
  json doc = db_upgrade::parse_wallet_text(raw, *this);
  std::string().swap(raw);
  if (!journal.empty()) {
    // Journal records are changes to a map, so the document has to be one before they are applied.
    // load_parsed makes the same test, but for the replay that would be too late.
    if (!doc.is_object()) throw WalletFileException("Malformed wallet file (not dict)");
    replay(doc, journal);
    // The records are part of `doc` now; their memory is released before the typed tree is built.
    std::vector<std::string>().swap(journal);
  }
  load_parsed(std::move(doc));
  load_plugins();
}

// Applies the records to the plain document in their order. A skipped record doesn't stop the load
// by itself but is counted in the log line.
void WalletDB::replay(json& doc, const std::vector<std::string>& journal) {
  ScopedProfiler timer("WalletDB.replay_journal");
  const JournalReplay done = replay_journal(doc, journal);
  logger().info(fmt::format("replayed {} journal records ({} changes, {} skipped)", done.records, done.changes,
                            done.skipped));
}

WalletDB::WalletDB(json document, bool manual_upgrades) : JsonDB(json::object(), "wallet_db.WalletDB"), manual_upgrades_(manual_upgrades) {
  // null and {} both stand for a wallet without content. Other documents take the general way,
  // upgrade included, which is how split_accounts turns its account documents into databases.
  if (document.is_null() || (document.is_object() && document.empty())) {
    new_database();
    return;
  }
  load_parsed(std::move(document));
  load_plugins();
}

WalletDB::~WalletDB() = default;

void WalletDB::new_database() {
  // The version is written first, so that requires_upgrade() says no from then on;
  // after_upgrade_tasks then wraps the root and creates the empty tables.
  put("seed_version", FINAL_SEED_VERSION);
  after_upgrade_tasks();
}

void WalletDB::load_data(std::string_view text) {
  if (load_current_text(text)) return;
  load_parsed(db_upgrade::parse_wallet_text(text, *this));
}

// Builds the typed tree straight from the text, without a plain document in between. Returning
// false means that the root was left alone and the general way must decide, be it an older
// version, a wallet to split or a malformed text. `released` may still be true then, and the
// caller must read the text again.
bool WalletDB::load_current_text(std::string_view text, bool release_consumed, bool* released) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  if (released) *released = false;
  // Works only on a database that has not been loaded; a wrapped root or finished tasks would
  // otherwise be replaced under their users.
  if (is_root_stored_dict() || after_upgrade_tasks_done_) return false;
  // Kept because building the tree may mark the database as modified, which must not remain when
  // the attempt is given up.
  const bool was_modified = modified();
  std::shared_ptr<StoredDict> built;
  try {
    built = build_root_from_text(text, release_consumed, released);
    if (built) {
      // The version rules over the keys they read, as for a decoded document.
      static const char* const keys[] = {"seed_version",       "master_public_key",   "seed_type",
                                         "master_public_keys", "master_private_keys", "imported_keys",
                                         "accounts",           "wallet_type"};
      json doc = json::object();
      for (const char* key : keys)
        if (built->contains(key)) doc[key] = built->get(key).to_json();
      // Only an unsplit document of the final version may be adopted as it is. The upgrade steps
      // work on plain JSON, so an older one is dropped here and decoded again by the caller.
      if (db_upgrade::requires_split(doc) || db_upgrade::get_seed_version(doc) != FINAL_SEED_VERSION) built.reset();
    }
  } catch (...) {
    // Whatever refuses the document is said by the general way.
    built.reset();
  }
  if (!built) {
    set_modified(was_modified);
    return false;
  }
  // These two steps stand outside the try on purpose: once the root is adopted there is no way
  // back to the general path, so a malformed table found by after_upgrade_tasks reaches the caller
  // as an error.
  adopt_root(std::move(built));
  after_upgrade_tasks();
  return true;
}

void WalletDB::load_parsed(json doc) {
  if (!doc.is_object()) throw WalletFileException("Malformed wallet file (not dict)");
  std::lock_guard<std::recursive_mutex> guard(lock());
  data() = std::move(doc);
  load_document();
}

// With manual upgrades, a document that is old or has to be split stays plain and unloaded. Table
// methods then throw through require_loaded until upgrade() has run, while the version and split
// queries already work.
void WalletDB::load_document() {
  if (!manual_upgrades_ && requires_split())
    throw WalletFileException("This wallet has multiple accounts and must be split");
  if (!requires_upgrade()) {
    after_upgrade_tasks();
  } else if (!manual_upgrades_) {
    run_upgrade(true);
  }
}

// Gathers just the eight keys that the version and split rules read, which avoids turning the
// whole typed tree back into JSON for one number. The list has to stay equal to the one in
// load_current_text, or the two ways of loading could judge the same wallet differently.
json WalletDB::version_document() const {
  static const char* const keys[] = {"seed_version",       "master_public_key",   "seed_type",
                                     "master_public_keys", "master_private_keys", "imported_keys",
                                     "accounts",           "wallet_type"};
  json doc = json::object();
  auto r = root();
  for (const char* key : keys)
    if (r->contains(key)) doc[key] = r->get(key).to_json();
  return doc;
}

int WalletDB::get_seed_version() const {
  return locked([&] {
    // Before loading is finished the root is the plain document in data(); afterwards it is a
    // StoredDict and the keys have to be collected from there. The two split queries make the same
    // distinction.
    if (is_root_stored_dict()) return db_upgrade::get_seed_version(version_document());
    return db_upgrade::get_seed_version(data());
  });
}

bool WalletDB::requires_upgrade() const { return get_seed_version() < FINAL_SEED_VERSION; }

bool WalletDB::requires_split() const {
  return locked([&] {
    if (is_root_stored_dict()) return db_upgrade::requires_split(version_document());
    return db_upgrade::requires_split(data());
  });
}

std::optional<std::vector<json>> WalletDB::get_split_accounts() const {
  return locked([&] {
    // Unlike the version rules, splitting needs the full content, so here the whole tree is
    // converted.
    if (is_root_stored_dict()) return db_upgrade::get_split_accounts(root()->to_json());
    return db_upgrade::get_split_accounts(data());
  });
}

// Writes one wallet file per account and returns the paths, or an empty list when there is nothing
// to split. The order matters: password, then target paths, then building the parts in memory,
// then writing, so the failures that can be foreseen occur while the disk is still untouched.
std::vector<std::string> WalletDB::split_accounts(const std::string& root_path, const WalletStorage& source,
                                                  std::string_view password) {
  auto documents = get_split_accounts();
  if (!documents) return {};

  // Every part is written the way the split file is: same kind, same key.
  std::optional<StorageEncryptionVersion> encryption;
  if (source.is_encrypted()) {
    // The key derived from `password` must match the public key of the source storage. Without
    // this check a mistyped password would lock the new files with a key the user doesn't know.
    const auto& pubkey = source.pubkey();
    if (!pubkey || WalletStorage::get_eckey_from_password(password).get_public_key_hex(true) != *pubkey)
      throw InvalidPassword();
    encryption = source.get_encryption_version();
  }

  std::vector<std::string> paths;
  for (const auto& doc : *documents) {
    // The suffix names the file, as in root_path "/w/main" and suffix "x" giving "/w/main.x". It
    // has to be read now, because the documents are moved away below.
    auto it = doc.find("suffix");
    if (it == doc.end() || !it->is_string()) malformed("account without suffix");
    paths.push_back(root_path + "." + it->get<std::string>());
  }
  // Never replace a file: check every target before anything is written.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as taken. A missing
    // file may be reported by the status or by the error code, and both mean free; another error,
    // such as a denied permission, counts as taken.
    const auto status = std::filesystem::symlink_status(paths[i], ec);
    const bool exists = !ec ? status.type() != std::filesystem::file_type::not_found
                            : ec != std::errc::no_such_file_or_directory;
    // The search covers the paths before index i, so two accounts with the same suffix are refused
    // too. Neither file exists yet at this point, and the second write would replace the first.
    if (exists || std::find(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(i), paths[i]) !=
                      paths.begin() + static_cast<std::ptrdiff_t>(i))
      throw WalletFileException("Cannot split the wallet: a file already exists at " + paths[i]);
  }

  std::vector<std::unique_ptr<WalletDB>> parts;
  // Each document is loaded and upgraded before the first write, so one bad account ends the split
  // with no file created.
  for (auto& doc : *documents) parts.push_back(std::make_unique<WalletDB>(std::move(doc), false));

  std::vector<std::string> written;
  try {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      WalletStorage storage(paths[i]);
      if (encryption) storage.set_password(password, *encryption);
      parts[i]->write(storage);
      // A part still marked as modified after write() was not saved, even though nothing was
      // thrown. That has to fail the split, since the caller would otherwise count on an
      // incomplete set of files.
      if (parts[i]->modified()) throw WalletFileException("Cannot split the wallet: " + paths[i] + " was not written");
      // Recorded after the write is confirmed, so the cleanup below deletes just the files this
      // call has created.
      written.push_back(storage.path());
    }
  } catch (...) {
    for (const auto& path : written) {
      // An error while removing is ignored, so that the exception which stopped the split is the
      // one the caller sees.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    throw;
  }
  return paths;
}

void WalletDB::upgrade() { run_upgrade(false); }

void WalletDB::run_upgrade(bool in_place) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  ScopedProfiler timer("WalletDB.upgrade");
  logger().info("upgrading wallet format");
  // Once those tasks have run the root is a typed tree, and the upgrade steps need the plain
  // document in data().
  if (after_upgrade_tasks_done_) throw std::logic_error("'after_upgrade_tasks' must NOT be called before 'upgrade'");
  if (in_place) {
    // Loading: a failure discards the whole database.
    db_upgrade::upgrade(data(), *this);
    data()["seed_version"] = FINAL_SEED_VERSION;
    after_upgrade_tasks();
    return;
  }
  // Upgrade a copy, so that a failure leaves this database as it was.
  json work = data();
  db_upgrade::upgrade(work, *this);
  work["seed_version"] = FINAL_SEED_VERSION;
  const bool was_modified = modified();
  // After the swap `work` holds the old document, which is what the handler below puts back. The
  // modified flag is saved beforehand for the same reason.
  std::swap(work, data());
  try {
    after_upgrade_tasks();
  } catch (...) {
    if (!is_root_stored_dict()) {
      data() = std::move(work);
      // after_upgrade_tasks sets this flag as its first act. Left set, it would make the next call
      // of upgrade() throw and would make the plain document look loaded.
      after_upgrade_tasks_done_ = false;
      set_modified(was_modified);
    }
    throw;
  }
}

void WalletDB::after_upgrade_tasks() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  ScopedProfiler timer("WalletDB._after_upgrade_tasks");
  // The flag and the wrapped root both have to be in place before the loop, because table() and
  // writable_table() go through require_loaded, which throws if either is missing.
  after_upgrade_tasks_done_ = true;
  wrap_root_as_stored_dict();
  auto r = root();
  for (auto name : kTables) {
    // An absent or null table is fine and gets created by the next call. Something of another type
    // is refused here, so the table methods can rely on finding maps.
    const StoredValue v = r->get(name);
    if (!v.is_null() && !v.is_dict()) malformed(name);
    writable_table(name);
  }
  // Transactions that no table entry refers to.
  auto transactions = table(kTransactions);
  const auto txi = table(kTxi);
  const auto txo = table(kTxo);
  // A transaction counts as referenced if txi or txo lists at least one address for it. An entry
  // with an empty map is treated like a missing one.
  const auto has_addresses = [](const StoredDict& t, const std::string& txid) {
    auto d = t.get_dict(txid);
    return d && !d->empty();
  };
  // keys() hands back a separate list, so erasing from the map inside the loop doesn't disturb the
  // iteration.
  for (const auto& txid : transactions->keys()) {
    if (!has_addresses(*txi, txid) && !has_addresses(*txo, txid)) {
      logger().info("removing unreferenced tx: " + txid);
      transactions->erase(txid);
    }
  }
  // Spent outpoints whose spending transaction is not stored.
  std::vector<std::string> unreferenced;
  // Runs after the transactions were pruned, so an outpoint whose spender was removed a moment ago
  // is dropped in the same pass.
  table(kSpentOutpoints)->for_each([&](const std::string&, const StoredValue& value) {
    auto d = value.as_dict();
    if (!d) return;
    unreferenced.clear();
    d->for_each([&](const std::string& prevout_n, const StoredValue& spender) {
      // A spender that is not a text can't name a stored transaction and is dropped as well. The
      // keys are collected first and erased after for_each, as the map must not change while it is
      // walked.
      const std::string* txid = json_text(spender);
      if (!(txid && transactions->contains(*txid))) unreferenced.push_back(prevout_n);
    });
    for (const auto& prevout_n : unreferenced) {
      logger().info("removing unreferenced spent outpoint");
      d->erase(prevout_n);
    }
  });
}

bool WalletDB::is_ready_to_be_used_by_wallet() const {
  // Both conditions are needed: a database waiting for a manual upgrade fails the first, and a
  // current document whose tasks have not finished fails the second.
  return locked([&] { return !requires_upgrade() && after_upgrade_tasks_done_; });
}

std::optional<std::string> WalletDB::get_action() { return run_hook<hooks::get_action>(*this); }

void WalletDB::load_plugins() {
  // Held in a local because `type` points into it. A wallet without a type, such as a newly
  // created database, or a type without a loader needs no plugin.
  const StoredValue wallet_type = get("wallet_type");
  const std::string* type = json_text(wallet_type);
  if (!type) return;
  if (auto loader = find_plugin_loader(*type)) (*loader)();
}

// Records the flag and nothing else; no key is encrypted or decrypted here.
void WalletDB::set_keystore_encryption(bool enable) { put("use_encryption", enable); }

// ---------------------------------------------------------------------------
// Conversion hooks

bool WalletDB::_should_convert_to_stored_dict(const std::string& key) const {
  // Keystores stay one plain JSON value instead of becoming a tree of stored maps.
  if (key == "keystore" || is_multisig_keystore_key(key)) return false;
  // A record converter reads the plain map.
  if (is_record_key(key) && find_converter(key)) return false;
  return true;
}

void WalletDB::_convert_dict(const StoredPath&, const std::string& key, StoredItems& items) {
  // The kind follows from the key alone and the path is ignored, so a map of that name is typed
  // wherever it sits. Items are replaced in place, and a bad one raises an error with the table
  // and entry name.
  switch (map_kind(key)) {
    case MapKind::none:
      return;
    case MapKind::transactions:
      for (auto& [txid, v] : items) {
        if (!v.is_json() || !v.as_json().is_string()) malformed(key, txid);
        v = StoredValue(StoredTransaction::from_text(std::move(v).take_json().get<std::string>()));
      }
      return;
    case MapKind::tx_fees:
      for (auto& [txid, v] : items) {
        auto fees = v.is_json() ? StoredTxFees::from_json(v.as_json()) : nullptr;
        if (!fees) malformed(key, txid);
        v = StoredValue(std::move(fees));
      }
      return;
    case MapKind::prevouts:
      for (auto& [scripthash, v] : items) {
        auto set = v.is_json() ? StoredPrevoutSet::from_json(v.as_json()) : nullptr;
        if (!set) malformed(key, scripthash);
        v = StoredValue(std::move(set));
      }
      return;
    case MapKind::pcp:
      for (auto& [k, v] : items) {
        const std::string* hex = json_text(v);
        if (!hex) malformed(key, k);
        Bytes bytes;
        // A decoding error is turned into the malformed-file error, which tells the user the entry
        // at fault instead of a bare complaint about hex.
        try {
          bytes = bfh(*hex);
        } catch (const ValueError&) {
          malformed(key, k);
        }
        v = StoredValue(json_bytes(bytes));
      }
      return;
    case MapKind::registered: {
      // Fetched once for the whole map: the shared pointer keeps this converter alive through the
      // loop, and all items are converted by the same one.
      auto converter = find_converter(key);
      if (!converter) return;  // kept as stored until its subsystem registers
      for (auto& [k, v] : items) v = (*converter)(take_json_of(v));
      return;
    }
  }
}

// Says yes for registered kinds even while no converter is present; _convert_dict then returns
// without changing the items.
bool WalletDB::_converts_dict_items(const std::string& key) const { return map_kind(key) != MapKind::none; }

// Counterpart of _should_convert_to_stored_dict, which keeps a record's map plain when a converter
// exists so that it arrives here whole. Without a converter the value passes through unchanged.
StoredValue WalletDB::_convert_value(const StoredPath&, const std::string& key, StoredValue value) {
  if (!is_record_key(key)) return value;
  auto converter = find_converter(key);
  if (!converter) return value;
  return (*converter)(take_json_of(value));
}

// ---------------------------------------------------------------------------
// Tables

void WalletDB::require_loaded() const {
  // Both tests count: the flag is set slightly before the root is wrapped, and a database awaiting
  // its upgrade has neither.
  if (!after_upgrade_tasks_done_ || !is_root_stored_dict())
    throw std::logic_error("the wallet database is not loaded (it needs an upgrade first)");
}

// The reading methods use the result without a null check. They can do so because
// after_upgrade_tasks creates the eight tables and clear_history puts empty maps in their place
// instead of erasing them.
std::shared_ptr<StoredDict> WalletDB::table(std::string_view name) const {
  require_loaded();
  return root()->get_dict(name);
}

// Unlike table(), this recreates a table that is absent or null. An entry of another type is an
// error and is not overwritten.
std::shared_ptr<StoredDict> WalletDB::writable_table(std::string_view name) {
  require_loaded();
  auto r = root();
  auto d = r->get_dict(name);
  if (d) return d;
  if (!r->get(name).is_null()) malformed(name);
  r->set(name, StoredValue(json::object()));
  return r->get_dict(name);
}

// Open to names outside the eight tables. Asking for an unknown name creates an empty map under
// it, so even a lookup can change the database.
std::shared_ptr<StoredDict> WalletDB::get_dict(std::string_view name) {
  return locked([&] {
    require_loaded();
    auto r = root();
    if (auto d = r->get_dict(name)) return d;
    if (r->contains(name) && !r->get(name).is_null())
      throw TypeError("the wallet database entry " + std::string(name) + " is not a map");
    r->set(name, StoredValue(json::object()));
    return r->get_dict(name);
  });
}

// txi ------------------------------------------------------------------------

std::vector<std::string> WalletDB::get_txi_addresses(std::string_view txid) const {
  // An unknown transaction gives an empty list, as in the other table lookups that return lists.
  // The keys are copied, so the caller may go on using them after the lock is released.
  return locked([&]() -> std::vector<std::string> {
    auto d = table(kTxi)->get_dict(txid);
    if (!d) return {};
    return d->keys();
  });
}

// The table nests txid, then address, then outpoint, with the value in satoshis at the bottom. An
// entry that isn't a whole number makes the file malformed instead of being skipped, as a skipped
// one would falsify the balance.
std::vector<std::pair<std::string, std::int64_t>> WalletDB::get_txi_addr(std::string_view txid,
                                                                          std::string_view address) const {
  return locked([&]() -> std::vector<std::pair<std::string, std::int64_t>> {
    auto d = table(kTxi)->get_dict(txid);
    if (!d) return {};
    auto a = d->get_dict(address);
    if (!a) return {};
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& [outpoint, v] : a->items()) {
      auto value = v.is_json() ? json_int(v.as_json()) : std::nullopt;
      if (!value) malformed(kTxi, txid);
      out.emplace_back(outpoint, *value);
    }
    return out;
  });
}

void WalletDB::add_txi_addr(std::string_view txid, std::string_view address, std::string_view outpoint,
                            std::int64_t value) {
  // Missing levels are created on the way down. Adding the same outpoint again overwrites its
  // value, so repeating the call is harmless.
  modifying([&] {
    auto d = child_dict(*writable_table(kTxi), txid);
    child_dict(*d, address)->set(outpoint, value);
  });
}

std::vector<std::string> WalletDB::list_txi() const {
  return locked([&] { return table(kTxi)->keys(); });
}

void WalletDB::remove_txi(std::string_view txid) {
  // The null default makes removing an unknown transaction do nothing instead of raising an error;
  // the other remove methods that pop a table entry work the same way.
  modifying([&] { writable_table(kTxi)->pop(txid, StoredValue()); });
}

// txo ------------------------------------------------------------------------

std::vector<std::string> WalletDB::get_txo_addresses(std::string_view txid) const {
  return locked([&]() -> std::vector<std::string> {
    auto d = table(kTxo)->get_dict(txid);
    if (!d) return {};
    return d->keys();
  });
}

std::map<std::uint32_t, std::pair<std::int64_t, bool>> WalletDB::get_txo_addr(std::string_view txid,
                                                                               std::string_view address) const {
  // Layout: txid, then address, then output index, then [value, is_coinbase]. JSON map keys are
  // texts, so the index is parsed back, and the std::map orders the outputs by number: 2 comes
  // before 10, which text order would reverse.
  return locked([&]() -> std::map<std::uint32_t, std::pair<std::int64_t, bool>> {
    auto d = table(kTxo)->get_dict(txid);
    if (!d) return {};
    auto a = d->get_dict(address);
    if (!a) return {};
    std::map<std::uint32_t, std::pair<std::int64_t, bool>> out;
    for (const auto& [index_text, v] : a->items()) {
      std::uint32_t index = 0;
      const char* end = index_text.data() + index_text.size();
      auto [ptr, ec] = std::from_chars(index_text.data(), end, index);
      // The whole key has to be one number that fits 32 bits. "1a" leaves `ptr` short of the end
      // and "4294967296" sets an out-of-range error; both are refused.
      if (ec != std::errc() || ptr != end || index_text.empty()) malformed(kTxo, txid);
      if (!v.is_json() || !v.as_json().is_array() || v.as_json().size() != 2 || !v.as_json()[1].is_boolean())
        malformed(kTxo, txid);
      auto value = json_int(v.as_json()[0]);
      if (!value) malformed(kTxo, txid);
      out.emplace(index, std::make_pair(*value, v.as_json()[1].get<bool>()));
    }
    return out;
  });
}

void WalletDB::add_txo_addr(std::string_view txid, std::string_view address, std::uint32_t index,
                            std::int64_t value, bool is_coinbase) {
  modifying([&] {
    auto d = child_dict(*writable_table(kTxo), txid);
    // The index is stored in decimal without padding, the form get_txo_addr parses. A second call
    // for the same output replaces its pair.
    child_dict(*d, address)->set(std::to_string(index), json::array({value, is_coinbase}));
  });
}

std::vector<std::string> WalletDB::list_txo() const {
  return locked([&] { return table(kTxo)->keys(); });
}

void WalletDB::remove_txo(std::string_view txid) {
  modifying([&] { writable_table(kTxo)->pop(txid, StoredValue()); });
}

// spent_outpoints ------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> WalletDB::list_spent_outpoints() const {
  // Flattens the nested map into (prevout hash, output index) pairs, both still as texts. The
  // spending txid is left out; get_spent_outpoint gives it.
  return locked([&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [prevout_hash, v] : table(kSpentOutpoints)->items()) {
      auto d = v.as_dict();
      if (!d) continue;
      for (const auto& n : d->keys()) out.emplace_back(prevout_hash, n);
    }
    return out;
  });
}

std::vector<std::string> WalletDB::get_spent_outpoints(std::string_view prevout_hash) const {
  return locked([&]() -> std::vector<std::string> {
    auto d = table(kSpentOutpoints)->get_dict(prevout_hash);
    if (!d) return {};
    return d->keys();
  });
}

std::optional<std::string> WalletDB::get_spent_outpoint(std::string_view prevout_hash,
                                                        std::string_view prevout_n) const {
  // No value means that no spender is recorded, whether the hash, the index or the value is
  // missing. A spender of another type than text is reported as a malformed file.
  return locked([&]() -> std::optional<std::string> {
    auto d = table(kSpentOutpoints)->get_dict(prevout_hash);
    if (!d) return std::nullopt;
    const StoredValue v = d->get(prevout_n);
    if (v.is_null()) return std::nullopt;
    const std::string* txid = json_text(v);
    if (!txid) malformed(kSpentOutpoints, prevout_hash);
    return *txid;
  });
}

void WalletDB::set_spent_outpoint(std::string_view prevout_hash, std::string_view prevout_n,
                                  std::string_view txid) {
  // An outpoint has one recorded spender; setting it again replaces the former txid.
  modifying([&] { child_dict(*writable_table(kSpentOutpoints), prevout_hash)->set(prevout_n, std::string(txid)); });
}

void WalletDB::remove_spent_outpoint(std::string_view prevout_hash, std::string_view prevout_n) {
  modifying([&] {
    auto t = writable_table(kSpentOutpoints);
    auto d = t->get_dict(prevout_hash);
    // Reached for an absent entry as well as for one that isn't a map. The first ends in the
    // lookup below, the second goes on to the malformed-file error. An unknown output index, by
    // contrast, is tolerated.
    if (!d) {
      t->at(prevout_hash);  // KeyError for a missing entry
      malformed(kSpentOutpoints, prevout_hash);
    }
    d->pop(prevout_n, StoredValue());
    // A hash without outputs left is removed, so that get_spent_outpoints and the stored file
    // don't collect empty maps.
    if (d->empty()) t->erase(prevout_hash);
  });
}

// prevouts_by_scripthash -----------------------------------------------------

void WalletDB::add_prevout_by_scripthash(std::string_view scripthash, const TxOutpoint& prevout,
                                         std::int64_t value) {
  modifying([&] {
    // The set is put into the table first and then filled through the same shared pointer, so the
    // pair lands in the stored object.
    auto t = writable_table(kPrevouts);
    auto set = t->get_as<StoredPrevoutSet>(scripthash);
    if (!set) {
      set = std::make_shared<StoredPrevoutSet>();
      t->set(scripthash, StoredValue(set));
    }
    // Inserting into the set goes past the map that holds it, so the change has to be reported by
    // hand or it might not be saved. A pair that was already there changes nothing and is not
    // reported.
    if (set->items().emplace(prevout.to_str(), value).second) note_changed(t->path(), scripthash);
  });
}

void WalletDB::remove_prevout_by_scripthash(std::string_view scripthash, const TxOutpoint& prevout,
                                            std::int64_t value) {
  modifying([&] {
    auto t = writable_table(kPrevouts);
    auto set = t->get_as<StoredPrevoutSet>(scripthash);
    if (!set) return;
    // The outpoint and the value must both match: with a different value nothing is removed. The
    // last pair takes the whole entry with it, and that erase goes through the map and needs no
    // separate note.
    if (set->items().erase({prevout.to_str(), value}) == 0) return;
    if (set->items().empty()) {
      t->erase(scripthash);
    } else {
      note_changed(t->path(), scripthash);
    }
  });
}

std::set<std::pair<TxOutpoint, std::int64_t>> WalletDB::get_prevouts_by_scripthash(
    std::string_view scripthash) const {
  return locked([&] {
    std::set<std::pair<TxOutpoint, std::int64_t>> out;
    auto set = table(kPrevouts)->get_as<StoredPrevoutSet>(scripthash);
    if (!set) return out;
    // Outpoints are kept as texts in the table and turned into TxOutpoint here, so a text that
    // can't be read shows up at this call and not while loading.
    for (const auto& [outpoint, value] : set->items()) out.emplace(TxOutpoint::from_str(outpoint), value);
    return out;
  });
}

// transactions ---------------------------------------------------------------

void WalletDB::add_transaction(std::string_view txid, const Transaction& tx) {
  modifying([&] {
    if (txid.empty()) throw VantorelError("trying to add tx to db without txid");
    // Stored as the file would give it back (a complete partial
    // transaction becomes a plain one).
    auto stored = StoredTransaction::from_tx(tx);
    // The txid is computed from the form that will be stored, not from the caller's object, so a
    // transaction that changes on its way through the text can't end up under the wrong key. One
    // without a txid is refused and shown as "None".
    const std::optional<std::string> actual = stored->tx()->txid();
    if (!actual || *actual != txid)
      throw VantorelError("trying to add tx to db with inconsistent txid: " + std::string(txid) +
                          " != " + actual.value_or("None"));
    auto t = writable_table(kTransactions);
    auto existing = t->get_as<StoredTransaction>(txid);
    // A complete transaction is never replaced by a partial one.
    if (!existing || existing->is_partial()) t->set(txid, StoredValue(std::move(stored)));
  });
}

std::shared_ptr<Transaction> WalletDB::remove_transaction(std::string_view txid) {
  return modifying([&]() -> std::shared_ptr<Transaction> {
    // Gives back the transaction that was stored, parsed now if it was still text, or null when
    // the txid was unknown.
    auto removed = writable_table(kTransactions)->pop(txid, StoredValue());
    auto st = removed.as<StoredTransaction>();
    return st ? st->tx() : nullptr;
  });
}

std::shared_ptr<Transaction> WalletDB::get_transaction(std::string_view txid) const {
  // Answered before the lock and the load check, so an empty txid gives null even on a database
  // that isn't loaded.
  if (txid.empty()) return nullptr;
  return locked([&]() -> std::shared_ptr<Transaction> {
    auto st = table(kTransactions)->get_as<StoredTransaction>(txid);
    // This is the stored object itself, shared by its callers, not a copy.
    return st ? st->tx() : nullptr;
  });
}

std::vector<std::string> WalletDB::list_transactions() const {
  return locked([&] { return table(kTransactions)->keys(); });
}

// addr_history ---------------------------------------------------------------

std::vector<std::string> WalletDB::get_history() const {
  return locked([&] { return table(kHistory)->keys(); });
}

bool WalletDB::is_addr_in_history(std::string_view address) const {
  return locked([&] { return table(kHistory)->contains(address); });
}

std::vector<std::pair<std::string, int>> WalletDB::get_addr_history(std::string_view address) const {
  // An unknown address and one without transactions both give an empty list; is_addr_in_history
  // tells them apart.
  return locked([&] {
    std::vector<std::pair<std::string, int>> out;
    const StoredValue v = table(kHistory)->get(address);
    if (v.is_null()) return out;
    if (!v.is_json() || !v.as_json().is_array()) malformed(kHistory, address);
    // Old files mark a history still to be fetched as ["*"]: no known
    // transactions yet (the synchroniser fetches the real history).
    if (v.as_json() == json::array({"*"})) return out;
    for (const auto& item : v.as_json()) {
      if (!item.is_array() || item.size() != 2 || !item[0].is_string()) malformed(kHistory, address);
      auto height = json_int(item[1]);
      // The height is checked against the range of int before it is narrowed. Otherwise 4294967297
      // would quietly turn into 1 on common platforms.
      if (!height || *height < std::numeric_limits<int>::min() || *height > std::numeric_limits<int>::max())
        malformed(kHistory, address);
      out.emplace_back(item[0].get<std::string>(), static_cast<int>(*height));
    }
    return out;
  });
}

void WalletDB::set_addr_history(std::string_view address, const std::vector<std::pair<std::string, int>>& history) {
  // Replaces the whole history of the address; nothing is merged with the former list. An empty
  // list still leaves the address in the table.
  modifying([&] {
    json list = json::array();
    for (const auto& [txid, height] : history) list.push_back(json::array({txid, height}));
    writable_table(kHistory)->set(address, StoredValue(std::move(list)));
  });
}

void WalletDB::remove_addr_history(std::string_view address) {
  modifying([&] { writable_table(kHistory)->pop(address, StoredValue()); });
}

// verified_tx3 ---------------------------------------------------------------

std::vector<std::string> WalletDB::list_verified_tx() const {
  return locked([&] { return table(kVerified)->keys(); });
}

std::optional<TxMinedInfo> WalletDB::get_verified_tx(std::string_view txid) const {
  // A record is [height, timestamp, txpos, header_hash]. Only the height is required, the other
  // three may be null. An unknown txid gives no value, while a record of the wrong shape is an
  // error.
  return locked([&]() -> std::optional<TxMinedInfo> {
    const StoredValue v = table(kVerified)->get(txid);
    if (v.is_null()) return std::nullopt;
    if (!v.is_json() || !v.as_json().is_array() || v.as_json().size() != 4) malformed(kVerified, txid);
    const json& a = v.as_json();
    auto height = json_int(a[0]);
    auto timestamp = json_opt_int(a[1]);
    auto txpos = json_opt_int(a[2]);
    const bool hash_ok = a[3].is_null() || a[3].is_string();
    const auto fits_int = [](std::int64_t x) {
      return x >= std::numeric_limits<int>::min() && x <= std::numeric_limits<int>::max();
    };
    // The position has two optional levels: !txpos means a wrong type, *txpos tells whether a
    // number is given, and **txpos is that number. Height and position have to fit an int because
    // they are narrowed below.
    if (!height || !fits_int(*height) || !timestamp || !txpos || (*txpos && !fits_int(**txpos)) || !hash_ok)
      malformed(kVerified, txid);
    TxMinedInfo info;
    info.height = static_cast<int>(*height);
    info.timestamp = *timestamp;
    if (*txpos) info.txpos = static_cast<int>(**txpos);
    if (a[3].is_string()) info.header_hash = a[3].get<std::string>();
    return info;
  });
}

void WalletDB::add_verified_tx(std::string_view txid, const TxMinedInfo& info) {
  modifying([&] {
    // The order is the one get_verified_tx reads by position, so both have to change together.
    // Missing parts are written as null to keep the four places.
    json record = json::array({info.height, json_of(info.timestamp),
                               info.txpos ? json(*info.txpos) : json(nullptr),
                               info.header_hash ? json(*info.header_hash) : json(nullptr)});
    writable_table(kVerified)->set(txid, StoredValue(std::move(record)));
  });
}

void WalletDB::remove_verified_tx(std::string_view txid) {
  modifying([&] { writable_table(kVerified)->pop(txid, StoredValue()); });
}

bool WalletDB::is_in_verified_tx(std::string_view txid) const {
  return locked([&] { return table(kVerified)->contains(txid); });
}

// tx_fees --------------------------------------------------------------------

namespace {
// An absent entry gives the default value, which looks like a stored entry with nothing known;
// `present` is there for a caller that has to tell them apart.
TxFeesValue fees_of(const StoredDict& fees, std::string_view txid, bool* present = nullptr) {
  auto v = fees.get_as<StoredTxFees>(txid);
  if (present) *present = v != nullptr;
  return v ? v->value() : TxFeesValue{};
}
// Stores a new object through the map instead of editing the old one in place, so no note_changed
// call is needed here, unlike for prevouts and address lists.
void store_fees(StoredDict& fees, std::string_view txid, const TxFeesValue& value) {
  fees.set(txid, StoredValue(std::make_shared<StoredTxFees>(value)));
}
}  // namespace

void WalletDB::add_tx_fee_from_server(std::string_view txid, std::optional<std::int64_t> fee) {
  modifying([&] {
    auto t = writable_table(kTxFees);
    bool present = false;
    TxFeesValue v = fees_of(*t, txid, &present);
    if (!present) store_fees(*t, txid, v);
    // A fee the wallet worked out itself wins over the server's, whichever arrives first.
    // Otherwise the server's value replaces an earlier one from the server, even by "unknown".
    if (v.is_calculated_by_us) return;
    v.fee = fee;
    v.is_calculated_by_us = false;
    store_fees(*t, txid, v);
  });
}

void WalletDB::add_tx_fee_we_calculated(std::string_view txid, std::optional<std::int64_t> fee) {
  modifying([&] {
    // An unknown fee is ignored, so it can't wipe a known one or mark an entry as calculated. With
    // a fee, the stored input count is carried over.
    if (!fee) return;
    auto t = writable_table(kTxFees);
    TxFeesValue v = fees_of(*t, txid);
    v.fee = fee;
    v.is_calculated_by_us = true;
    store_fees(*t, txid, v);
  });
}

std::optional<std::int64_t> WalletDB::get_tx_fee(std::string_view txid, bool trust_server) const {
  return locked([&]() -> std::optional<std::int64_t> {
    auto v = table(kTxFees)->get_as<StoredTxFees>(txid);
    if (!v) return std::nullopt;
    // Without trust in the server, a fee that came from there is reported as unknown, just like a
    // missing entry.
    if (!trust_server && !v->value().is_calculated_by_us) return std::nullopt;
    return v->value().fee;
  });
}

void WalletDB::add_num_inputs_to_tx(std::string_view txid, std::int64_t num_inputs) {
  modifying([&] {
    auto t = writable_table(kTxFees);
    // Reads the present entry first, so that the fee and its origin survive; for a new transaction
    // the entry is created with the fee unknown.
    TxFeesValue v = fees_of(*t, txid);
    v.num_inputs = num_inputs;
    store_fees(*t, txid, v);
  });
}

std::optional<std::int64_t> WalletDB::get_num_all_inputs_of_tx(std::string_view txid) const {
  return locked([&]() -> std::optional<std::int64_t> {
    auto v = table(kTxFees)->get_as<StoredTxFees>(txid);
    if (!v) return std::nullopt;
    return v->value().num_inputs;
  });
}

std::int64_t WalletDB::get_num_ismine_inputs_of_tx(std::string_view txid) const {
  // Adds up the outpoints under each address of the transaction: two of one address and one of
  // another make 3. Only inputs recorded in txi are counted, so this can be lower than
  // get_num_all_inputs_of_tx.
  return locked([&]() -> std::int64_t {
    auto d = table(kTxi)->get_dict(txid);
    if (!d) return 0;
    std::int64_t n = 0;
    for (const auto& v : d->values())
      if (auto a = v.as_dict()) n += static_cast<std::int64_t>(a->size());
    return n;
  });
}

void WalletDB::remove_tx_fee(std::string_view txid) {
  modifying([&] { writable_table(kTxFees)->pop(txid, StoredValue()); });
}

// addresses ------------------------------------------------------------------

void WalletDB::load_addresses(std::string_view wallet_type) {
  // Has to run before the address methods, which throw through require_addresses otherwise. The
  // wallet type decides which members are set: either the imported map or the two lists, and the
  // methods below tell the kinds apart by which pointer is null.
  locked([&] {
    require_loaded();
    auto addresses = get_dict("addresses");
    if (wallet_type == "imported") {
      imported_addresses_ = addresses;
      receiving_addresses_.reset();
      change_addresses_.reset();
      // Imported addresses have no position in a chain, so the index stays empty and
      // get_address_index finds nothing.
      addr_to_addr_index_.clear();
      addresses_loaded_ = true;
      return;
    }
    std::shared_ptr<StoredAddressList> lists[2];
    const char* names[2] = {"receiving", "change"};
    for (int i = 0; i < 2; ++i) {
      const StoredValue v = addresses->get(names[i]);
      // On a repeated call the lists are typed already. The same objects are used again, so
      // pointers and stored values keep referring to one list.
      if (auto typed = v.as<StoredAddressList>()) {
        lists[i] = typed;
        continue;
      }
      std::vector<std::string> list;
      if (!v.is_null()) {
        if (!v.is_json() || !v.as_json().is_array()) malformed(std::string("addresses ") + names[i]);
        for (const auto& a : v.as_json()) {
          if (!a.is_string()) malformed(std::string("addresses ") + names[i]);
          list.push_back(a.get<std::string>());
        }
      }
      lists[i] = std::make_shared<StoredAddressList>(std::move(list));
      // The typed list takes the place of the plain array in the database, and the member shares
      // it. An address appended later thus appears in the saved file without copying the list
      // back. A missing list becomes an empty one.
      addresses->set(names[i], StoredValue(lists[i]));
    }
    receiving_addresses_ = lists[0];
    change_addresses_ = lists[1];
    imported_addresses_.reset();
    addr_to_addr_index_.clear();
    addr_to_addr_index_.reserve(receiving_addresses_->addresses().size() + change_addresses_->addresses().size());
    for (int kind = 0; kind < 2; ++kind) {
      const auto& list = lists[kind]->addresses();
      // Maps each address to its kind and position: the third change address gets {1, 2}.
      for (std::size_t i = 0; i < list.size(); ++i) addr_to_addr_index_[list[i]] = {kind, static_cast<int>(i)};
    }
    addresses_loaded_ = true;
  });
}

void WalletDB::require_addresses() const {
  if (!addresses_loaded_) throw std::logic_error("load_addresses has not been called");
}

std::size_t WalletDB::num_receiving_addresses() const {
  return locked([&]() -> std::size_t {
    require_addresses();
    return receiving_addresses_ ? receiving_addresses_->addresses().size() : 0;
  });
}

std::size_t WalletDB::num_change_addresses() const {
  return locked([&]() -> std::size_t {
    require_addresses();
    return change_addresses_ ? change_addresses_->addresses().size() : 0;
  });
}

// Expects the caller to hold the lock, as it reads the list directly. A null list means an
// imported wallet and gives an empty result, not an error.
std::vector<std::string> WalletDB::slice_addresses(const StoredAddressList* list, std::optional<std::int64_t> start,
                                                   std::optional<std::int64_t> stop) const {
  require_addresses();
  if (!list) return {};
  return sliced(list->addresses(), start, stop);
}

std::vector<std::string> WalletDB::get_receiving_addresses(std::optional<std::int64_t> slice_start,
                                                           std::optional<std::int64_t> slice_stop) const {
  return locked([&] { return slice_addresses(receiving_addresses_.get(), slice_start, slice_stop); });
}

std::vector<std::string> WalletDB::get_change_addresses(std::optional<std::int64_t> slice_start,
                                                        std::optional<std::int64_t> slice_stop) const {
  return locked([&] { return slice_addresses(change_addresses_.get(), slice_start, slice_stop); });
}

void WalletDB::add_receiving_address(std::string_view address) {
  modifying([&] {
    require_addresses();
    if (!receiving_addresses_) throw std::logic_error("an imported wallet has no receiving list");
    auto& list = receiving_addresses_->addresses();
    // The size before appending is the position of the new address: with five in the list it gets
    // {0, 5}. Swapping this with the line below would put every new index one too high.
    addr_to_addr_index_[std::string(address)] = {0, static_cast<int>(list.size())};
    list.emplace_back(address);
    // The list was changed in place, behind the back of the "addresses" map, so the change has to
    // be reported here to be saved.
    note_changed(StoredPath().child("addresses"), "receiving");
  });
}

void WalletDB::add_change_address(std::string_view address) {
  modifying([&] {
    require_addresses();
    if (!change_addresses_) throw std::logic_error("an imported wallet has no change list");
    auto& list = change_addresses_->addresses();
    // Same steps as for receiving addresses, with kind 1. The index and the list have to change
    // together, since get_address_index is answered from the index alone.
    addr_to_addr_index_[std::string(address)] = {1, static_cast<int>(list.size())};
    list.emplace_back(address);
    note_changed(StoredPath().child("addresses"), "change");
  });
}

std::optional<std::pair<int, int>> WalletDB::get_address_index(std::string_view address) const {
  // Returns {kind, position}, with 0 for receiving and 1 for change. In an imported wallet each
  // lookup ends without a value.
  return locked([&]() -> std::optional<std::pair<int, int>> {
    require_addresses();
    auto it = addr_to_addr_index_.find(std::string(address));
    if (it == addr_to_addr_index_.end()) return std::nullopt;
    return it->second;
  });
}

void WalletDB::add_imported_address(std::string_view address, const json& details) {
  modifying([&] {
    require_addresses();
    if (!imported_addresses_) throw std::logic_error("not an imported wallet");
    // imported_addresses_ is the map inside the database, so setting the entry is enough. The
    // details of an address that is already there are replaced.
    imported_addresses_->set(address, StoredValue(details));
  });
}

void WalletDB::remove_imported_address(std::string_view address) {
  modifying([&] {
    require_addresses();
    if (!imported_addresses_) throw std::logic_error("not an imported wallet");
    imported_addresses_->erase(address);
  });
}

bool WalletDB::has_imported_address(std::string_view address) const {
  return locked([&] {
    require_addresses();
    // In a wallet with receiving and change lists the pointer is null and the answer is false,
    // while adding or removing throws.
    return imported_addresses_ && imported_addresses_->contains(address);
  });
}

std::vector<std::string> WalletDB::get_imported_addresses() const {
  return locked([&]() -> std::vector<std::string> {
    require_addresses();
    if (!imported_addresses_) return {};
    auto keys = imported_addresses_->keys();
    // Sorted so that the caller gets the same order whatever order the addresses were added in.
    std::sort(keys.begin(), keys.end());
    return keys;
  });
}

std::optional<json> WalletDB::get_imported_address(std::string_view address) const {
  return locked([&]() -> std::optional<json> {
    require_addresses();
    // No value can mean three things: not an imported wallet, an unknown address, or a null entry.
    // Details that exist are returned as a separate JSON copy.
    if (!imported_addresses_) return std::nullopt;
    const StoredValue v = imported_addresses_->get(address);
    if (v.is_null()) return std::nullopt;
    return v.to_json();
  });
}

// clear_history --------------------------------------------------------------

void WalletDB::clear_history() {
  modifying([&] {
    require_loaded();
    auto r = root();
    // Puts a fresh empty map in place of each of the eight tables, transactions and fees included.
    // The tables must stay present, since table() is used without a null check. Addresses,
    // keystores and other entries are not touched.
    for (auto name : kTables) r->set(name, StoredValue(json::object()));
  });
}

}  // namespace vantorel
