// The wallet database: the parsed wallet document with its typed tables.
//
// A WalletDB is made from the text of a wallet file (or from an empty text
// for a new wallet).  Loading parses the text, checks the format version,
// refuses old multi-account files that must be split first, and brings an
// older document to the current format (automatically, or later through
// upgrade() when the caller asked for manual upgrades).  The document's
// format functions themselves are in wallet/wallet_db_upgrade.h; this
// class calls them on its plain root before the root is wrapped.
//
// Once loaded and current, the root is wrapped as a StoredDict and every
// value is typed for its place:
//   - "transactions": StoredTransaction (a raw transaction is kept as its
//     text until first used, so loading many thousands stays cheap);
//   - "tx_fees": StoredTxFees, written as [fee, calculated_by_us, inputs];
//   - "prevouts_by_scripthash": StoredPrevoutSet, written as a list of
//     [outpoint text, value];
//   - "data_loss_protect_remote_pcp": bytes from hex;
//   - the Lightning, invoice and swap records, through converters that
//     the subsystems owning those records register at start
//     (register_stored_value_converter).  Without a converter such values
//     stay as they are stored and are written back unchanged;
//   - "keystore" and "x1/" .. "x15/" stay plain JSON maps (keystores are
//     rewritten whole with put()).
//
// Table operations read under the database lock and write as modifying
// operations (JsonDB::modifying).  The tables are looked up on every call,
// so a table replaced through put() is seen at once.  Malformed entries met
// while reading raise WalletFileException "Malformed wallet file (<table>
// entry <key>)".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/transaction.h"
#include "core/util.h"
#include "wallet/json_db.h"
#include "wallet/storage.h"

namespace vantorel {

// ---------------------------------------------------------------------------
// Typed values

// A stored transaction.  A raw transaction in plain hex is kept as its text
// (lower-case) until tx() is first called; other forms (a PSBT, base43) are
// parsed when the value is made.  Written back as the raw hex, or as the
// PSBT base64 text for a transaction that is not complete.
class StoredTransaction final : public StoredValueBase {
 public:
  // The text of the file.  Errors of tx_from_any (ValueError,
  // SerializationError) for a text that is no transaction encoding.
  static std::shared_ptr<StoredTransaction> from_text(std::string text);
  // The stored form of a transaction: serialized and read again, so a
  // complete partial transaction is stored as a plain one.
  static std::shared_ptr<StoredTransaction> from_tx(const Transaction& tx);

  // The transaction (built on the first call; later calls return the same
  // object).  Thread-safe.
  std::shared_ptr<Transaction> tx() const;
  // A partial (PSBT) transaction.
  bool is_partial() const noexcept { return partial_; }
  // Whether tx() has built the object yet.
  bool is_parsed() const;

  json to_json() const override;
  std::shared_ptr<StoredValueBase> clone() const override;

 private:
  StoredTransaction() = default;
  mutable std::mutex mu_;
  mutable std::string text_;  // until the object is built
  mutable std::shared_ptr<Transaction> tx_;
  bool partial_ = false;
};

// The fee record of one transaction.
struct TxFeesValue {
  std::optional<std::int64_t> fee;
  bool is_calculated_by_us = false;
  std::optional<std::int64_t> num_inputs;

  friend bool operator==(const TxFeesValue&, const TxFeesValue&) = default;
};

// A "tx_fees" entry; immutable (a change stores a new one).
class StoredTxFees final : public StoredValueBase {
 public:
  explicit StoredTxFees(TxFeesValue value) : value_(value) {}
  // From [fee or null, calculated_by_us, inputs or null]; shorter arrays
  // take the defaults of the missing fields.  No value for anything else.
  static std::shared_ptr<StoredTxFees> from_json(const json& array);
  const TxFeesValue& value() const noexcept { return value_; }
  json to_json() const override;
  bool equals(const StoredValueBase& other) const override;

 private:
  TxFeesValue value_;
};

// A "prevouts_by_scripthash" entry: a set of (outpoint text, value).
// Changed in place by the database under its lock.
class StoredPrevoutSet final : public StoredValueBase {
 public:
  using Items = std::set<std::pair<std::string, std::int64_t>>;
  StoredPrevoutSet() = default;
  explicit StoredPrevoutSet(Items items) : items_(std::move(items)) {}
  // From [[outpoint text, value], ...]; no value for anything else.
  static std::shared_ptr<StoredPrevoutSet> from_json(const json& array);
  const Items& items() const noexcept { return items_; }
  Items& items() noexcept { return items_; }
  // A list of [outpoint text, value] in sorted order.
  json to_json() const override;
  bool equals(const StoredValueBase& other) const override;
  std::shared_ptr<StoredValueBase> clone() const override;

 private:
  Items items_;
};

// The receiving or change address list of a deterministic wallet; appended
// to in place by the database under its lock.
class StoredAddressList final : public StoredValueBase {
 public:
  StoredAddressList() = default;
  explicit StoredAddressList(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
  const std::vector<std::string>& addresses() const noexcept { return addresses_; }
  std::vector<std::string>& addresses() noexcept { return addresses_; }
  json to_json() const override;
  bool equals(const StoredValueBase& other) const override;
  std::shared_ptr<StoredValueBase> clone() const override;

 private:
  std::vector<std::string> addresses_;
};

// ---------------------------------------------------------------------------
// Converters for records that later subsystems own.
//
// Keys whose maps have each value converted: "invoices",
// "payment_requests", "adds", "fee_updates", "submarine_swaps",
// "channel_backups", "buckets".  Keys whose value itself is converted:
// "local_config", "remote_config", "constraints", "funding_outpoint".  A
// converter receives the stored JSON form and returns the typed value
// (whose to_json must give that form back); its errors propagate out of the
// load.  The table is process-wide: fill it at start, before wallets load.

using StoredValueConverter = std::function<StoredValue(json value)>;

// std::invalid_argument for a key that is not one of those above, or an
// empty function.  Replaces an earlier converter of the key.
void register_stored_value_converter(const std::string& key, StoredValueConverter converter);
void unregister_stored_value_converter(const std::string& key);
bool has_stored_value_converter(const std::string& key);

// ---------------------------------------------------------------------------
// The database

class WalletDB : public JsonDB {
 public:
  // An empty text makes a new database (at the current version, ready at
  // once); any other text is loaded (load_data) and the plugin of its
  // wallet type is loaded (load_plugins).  WalletFileException for a
  // refused document.
  WalletDB(std::string_view raw, bool manual_upgrades);
  WalletDB(const std::string& raw, bool manual_upgrades) : WalletDB(std::string_view(raw), manual_upgrades) {}
  WalletDB(const char* raw, bool manual_upgrades) : WalletDB(std::string_view(raw), manual_upgrades) {}
  // The same; the text is released as soon as it is parsed, so that it is
  // not held beside the document while the database is built.
  WalletDB(std::string&& raw, bool manual_upgrades);
  // A file's text and the journal records saved after it
  // (WalletStorage::take_journal): the records are replayed onto the parsed
  // document (replay_journal) before it is loaded, so that upgrades and
  // typing run on the state that was saved.
  // Without records, `reread` (when given) works as in the next constructor.
  WalletDB(std::string&& raw, std::vector<std::string> journal, bool manual_upgrades,
           const std::function<std::string()>& reread = {});
  // The same, and the text is released piece by piece while the database
  // is built from it, so that the text and the database are never held
  // whole at once.  `reread` gives the same text again (read the file
  // again; an encrypted one: decrypt it again) for the rare text that the
  // one-pass load refuses late and the general way then reads.
  WalletDB(std::string&& raw, const std::function<std::string()>& reread, bool manual_upgrades);
  // A parsed document: null or an empty object makes a new database (the
  // in-memory database of a chain watcher); another object is loaded like
  // a text; anything else is "Malformed wallet file (not dict)".
  WalletDB(json document, bool manual_upgrades);
  ~WalletDB() override;

  // Parses the text (JSON, else the earliest files' literal notation) and
  // loads it: WalletFileException "Cannot read wallet file. (parsing
  // failed)", "Malformed wallet file (not dict)", "This wallet has multiple
  // accounts and must be split" (without manual upgrades), or a version
  // refusal.  A current document is made ready; an older one is upgraded
  // unless upgrades are manual.
  void load_data(std::string_view text);

  bool manual_upgrades() const noexcept { return manual_upgrades_; }
  // The format version (refusals: WalletFileException).  Before and after
  // the root is wrapped; under the lock.
  int get_seed_version() const;
  bool requires_upgrade() const;
  // More than one legacy account.
  bool requires_split() const;
  // The documents the file splits into, or no value for fewer than two
  // accounts.
  std::optional<std::vector<json>> get_split_accounts() const;
  // Writes each split document, upgraded, to "<root_path>.<suffix>" and
  // returns the paths in order; the split file is not touched.  Every part
  // is encrypted like `source` (the storage of the split file): with the
  // same kind and the key of `password`, which must be the source's
  // (InvalidPassword otherwise; a plaintext source ignores it).  Nothing is
  // written when a target path exists already (WalletFileException naming
  // it) or a part cannot be made; a failed write removes the parts this
  // call wrote.
  std::vector<std::string> split_accounts(const std::string& root_path, const WalletStorage& source,
                                          std::string_view password = {});
  // Runs the conversion chain and the after-upgrade tasks.  Logs "upgrading
  // wallet format"; after the after-upgrade tasks it is the internal error
  // (std::logic_error) "'after_upgrade_tasks' must NOT be called before
  // 'upgrade'".  A failed upgrade leaves the database as it was.
  void upgrade();
  // No upgrade required and the after-upgrade tasks have run.
  bool is_ready_to_be_used_by_wallet() const;
  // The wizard step a plugin still needs (hook "get_action"), or none.
  std::optional<std::string> get_action();
  // Calls the plugin loader registered for the stored "wallet_type".
  void load_plugins();
  // Puts "use_encryption".
  void set_keystore_encryption(bool enable);

  // The map under a top-level key, created empty when missing (which
  // marks the database modified).  TypeError when the key holds something
  // else.  Needs the loaded database.
  std::shared_ptr<StoredDict> get_dict(std::string_view name);

  // "txi": txid -> address -> spent outpoint text -> value.
  std::vector<std::string> get_txi_addresses(std::string_view txid) const;
  std::vector<std::pair<std::string, std::int64_t>> get_txi_addr(std::string_view txid,
                                                                  std::string_view address) const;
  void add_txi_addr(std::string_view txid, std::string_view address, std::string_view outpoint, std::int64_t value);
  std::vector<std::string> list_txi() const;
  void remove_txi(std::string_view txid);
  // "txo": txid -> address -> output index (as text) -> [value, is_coinbase].
  std::vector<std::string> get_txo_addresses(std::string_view txid) const;
  std::map<std::uint32_t, std::pair<std::int64_t, bool>> get_txo_addr(std::string_view txid,
                                                                       std::string_view address) const;
  void add_txo_addr(std::string_view txid, std::string_view address, std::uint32_t index, std::int64_t value,
                    bool is_coinbase);
  std::vector<std::string> list_txo() const;
  void remove_txo(std::string_view txid);

  // "spent_outpoints": previous txid -> output index (as text) -> spending
  // txid.
  std::vector<std::pair<std::string, std::string>> list_spent_outpoints() const;
  std::vector<std::string> get_spent_outpoints(std::string_view prevout_hash) const;
  std::optional<std::string> get_spent_outpoint(std::string_view prevout_hash, std::string_view prevout_n) const;
  std::optional<std::string> get_spent_outpoint(std::string_view prevout_hash, std::uint32_t prevout_n) const {
    return get_spent_outpoint(prevout_hash, std::to_string(prevout_n));
  }
  void set_spent_outpoint(std::string_view prevout_hash, std::string_view prevout_n, std::string_view txid);
  void set_spent_outpoint(std::string_view prevout_hash, std::uint32_t prevout_n, std::string_view txid) {
    set_spent_outpoint(prevout_hash, std::to_string(prevout_n), txid);
  }
  // KeyError when the previous txid has no entry; the entry goes when it
  // becomes empty.
  void remove_spent_outpoint(std::string_view prevout_hash, std::string_view prevout_n);
  void remove_spent_outpoint(std::string_view prevout_hash, std::uint32_t prevout_n) {
    remove_spent_outpoint(prevout_hash, std::to_string(prevout_n));
  }

  // "prevouts_by_scripthash": script hash -> set of (outpoint, value).
  void add_prevout_by_scripthash(std::string_view scripthash, const TxOutpoint& prevout, std::int64_t value);
  // The script hash's entry goes when it becomes empty.
  void remove_prevout_by_scripthash(std::string_view scripthash, const TxOutpoint& prevout, std::int64_t value);
  // ValueError for a stored outpoint text that does not parse.
  std::set<std::pair<TxOutpoint, std::int64_t>> get_prevouts_by_scripthash(std::string_view scripthash) const;

  // "transactions".  add_transaction: VantorelError "trying to add tx to
  // db without txid" for an empty txid, "trying to add tx to db with
  // inconsistent txid: <txid> != <tx's txid>" (None when it has none).
  // Stored when nothing is stored under the txid or the stored one is
  // partial.
  void add_transaction(std::string_view txid, const Transaction& tx);
  // The removed transaction, or null.
  std::shared_ptr<Transaction> remove_transaction(std::string_view txid);
  // Null for an empty or unknown txid.
  std::shared_ptr<Transaction> get_transaction(std::string_view txid) const;
  std::vector<std::string> list_transactions() const;

  // "addr_history": address -> [[txid, height], ...] as the server reported.
  std::vector<std::string> get_history() const;
  bool is_addr_in_history(std::string_view address) const;
  std::vector<std::pair<std::string, int>> get_addr_history(std::string_view address) const;
  void set_addr_history(std::string_view address, const std::vector<std::pair<std::string, int>>& history);
  void remove_addr_history(std::string_view address);

  // "verified_tx3": txid -> [height, timestamp, position, header hash].
  std::vector<std::string> list_verified_tx() const;
  // No confirmation count in the result.
  std::optional<TxMinedInfo> get_verified_tx(std::string_view txid) const;
  void add_verified_tx(std::string_view txid, const TxMinedInfo& info);
  void remove_verified_tx(std::string_view txid);
  bool is_in_verified_tx(std::string_view txid) const;

  // "tx_fees".
  // Creates the entry; keeps a fee the wallet calculated; else sets the
  // fee (possibly none) as the server's.
  void add_tx_fee_from_server(std::string_view txid, std::optional<std::int64_t> fee);
  // Nothing without a fee; else sets it as calculated by the wallet.
  void add_tx_fee_we_calculated(std::string_view txid, std::optional<std::int64_t> fee);
  // None without an entry, and for a server fee unless trusted.
  std::optional<std::int64_t> get_tx_fee(std::string_view txid, bool trust_server = false) const;
  void add_num_inputs_to_tx(std::string_view txid, std::int64_t num_inputs);
  std::optional<std::int64_t> get_num_all_inputs_of_tx(std::string_view txid) const;
  // The number of "txi" entries of the transaction over all addresses.
  std::int64_t get_num_ismine_inputs_of_tx(std::string_view txid) const;
  void remove_tx_fee(std::string_view txid);

  // Addresses.  load_addresses binds the receiving and change lists of a
  // deterministic wallet (created empty when missing) and rebuilds the
  // index address -> (0 receiving / 1 change, position), or, for
  // "imported", the map "addresses".  The other calls need it first
  // (std::logic_error otherwise).
  void load_addresses(std::string_view wallet_type);
  std::size_t num_receiving_addresses() const;
  std::size_t num_change_addresses() const;
  // A slice [start, stop) of the list; negative bounds count from the end,
  // bounds beyond the ends are clamped.
  std::vector<std::string> get_receiving_addresses(std::optional<std::int64_t> slice_start = std::nullopt,
                                                   std::optional<std::int64_t> slice_stop = std::nullopt) const;
  std::vector<std::string> get_change_addresses(std::optional<std::int64_t> slice_start = std::nullopt,
                                                std::optional<std::int64_t> slice_stop = std::nullopt) const;
  void add_receiving_address(std::string_view address);
  void add_change_address(std::string_view address);
  std::optional<std::pair<int, int>> get_address_index(std::string_view address) const;
  void add_imported_address(std::string_view address, const json& details);
  // KeyError when absent.
  void remove_imported_address(std::string_view address);
  bool has_imported_address(std::string_view address) const;
  // Sorted as text.
  std::vector<std::string> get_imported_addresses() const;
  std::optional<json> get_imported_address(std::string_view address) const;

  // Empties the eight transaction tables.
  void clear_history();

  // Conversion hooks of the bound maps.
  bool _should_convert_to_stored_dict(const std::string& key) const override;
  void _convert_dict(const StoredPath& path, const std::string& key, StoredItems& items) override;
  StoredValue _convert_value(const StoredPath& path, const std::string& key, StoredValue value) override;
  bool _converts_dict_items(const std::string& key) const override;

 private:
  void new_database();
  // Loads a text that holds a current document straight into the stored
  // maps (one pass, no plain document in between); false, with nothing
  // changed, for any other text, which then takes the general way.
  // With `release_consumed` the text's consumed pages are given back as
  // it is read (see JsonDB::build_root_from_text); `released` says whether
  // the text was spoiled that way.
  bool load_current_text(std::string_view text, bool release_consumed = false, bool* released = nullptr);
  void replay(json& doc, const std::vector<std::string>& journal);
  void load_parsed(json doc);
  void load_document();
  void run_upgrade(bool in_place);
  void after_upgrade_tasks();
  // The keys the version rules look at, as a plain document.
  json version_document() const;
  // The table under `name` (null when missing or not a map); the writable
  // form creates it.
  std::shared_ptr<StoredDict> table(std::string_view name) const;
  std::shared_ptr<StoredDict> writable_table(std::string_view name);
  void require_loaded() const;
  void require_addresses() const;
  std::vector<std::string> slice_addresses(const StoredAddressList* list, std::optional<std::int64_t> start,
                                           std::optional<std::int64_t> stop) const;

  bool manual_upgrades_ = false;
  bool after_upgrade_tasks_done_ = false;

  // Bound by load_addresses.
  bool addresses_loaded_ = false;
  std::shared_ptr<StoredAddressList> receiving_addresses_;
  std::shared_ptr<StoredAddressList> change_addresses_;
  std::unordered_map<std::string, std::pair<int, int>> addr_to_addr_index_;
  std::shared_ptr<StoredDict> imported_addresses_;
};

}  // namespace vantorel
