// The in-memory JSON store of a wallet with change tracking.
//
// `JsonDB` holds the wallet document: first as a plain JSON object (while a
// loader reads and upgrades it), then, once wrapped, as a tree of
// `StoredDict`s whose values are JSON values, nested `StoredDict`s and
// typed values (records, transactions, sets) made by the database's
// conversion hooks.  Every change goes through the database, which keeps a
// modified flag; the wallet file is rewritten only when that flag is set.
//
// Besides the flag the database tracks WHAT changed since the last save:
// the map entries that were set or removed and the records that had a
// field assigned, each as the path of keys from the root plus its key.
// A save then appends only those entries to the wallet's journal
// (wallet/storage.h) instead of rewriting the whole file.  A change that
// cannot be named as entries (set_modified(true), changes before the root
// is wrapped, a record bound without a place) asks for a whole rewrite.
//
// Values (`StoredValue`) are one of three kinds:
//   - a JSON value (scalars, lists, and plain maps where the database asks
//     for them to stay plain).  Held immutable and shared: a value read
//     from a map is never changed in place; set a new one instead.  Bytes
//     and exact decimals are JSON binaries (core/json.h) and are written as
//     lower-case hex and as text;
//   - a nested `StoredDict`;
//   - a typed value: any class derived from `StoredValueBase`, written by
//     its to_json() (a set as a list, a fixed-field record as an array, a
//     `StoredObject` record as a map of its public fields).
//
// Locking: one re-entrant lock per database guards the root and every map
// bound to it; a map that belongs to no database has a lock of its own,
// which every map set into it (and their maps in turn) shares, so a record
// built outside a database and its child maps are guarded by one lock, as
// they are once stored.
// Every single-key operation takes the lock; listings are snapshots taken
// under it.  A map that is being bound into a database (set as a value of a
// bound map) must not be used by another thread at the same time.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/threads.h"

namespace vantorel {

class JsonDB;
class StoredDict;
class StoredObject;
class WalletStorage;

// A key that a map does not hold.  The text is the key in literal form
// ('abc').
VANTOREL_DEFINE_ERROR(KeyError, VantorelError)

namespace detail {
class StoreReader;
// What the maps and records bound to one database share.
struct StoreState {
  std::recursive_mutex lock;
  std::atomic<bool> modified{false};
  JsonDB* db = nullptr;  // null: the private state of an unbound map
  // What changed since the last save (under the lock): the full key paths
  // of changed entries in the order of their first change, or `whole`
  // when the next save must rewrite the whole document.
  bool whole = false;
  std::vector<std::vector<std::string>> changed;
  std::unordered_set<std::string> changed_keys;  // encoded `changed`
};
}  // namespace detail

// ---------------------------------------------------------------------------
// The keys leading from the root to a map.  Cheap to copy: paths share
// their common prefix.  Each key is held once, in the one allocation of its
// node (a large wallet has a path for every one of its tens of thousands
// of maps).

class StoredPath {
 public:
  StoredPath() = default;  // the root
  StoredPath(const StoredPath& other) noexcept;
  StoredPath(StoredPath&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  StoredPath& operator=(const StoredPath& other) noexcept;
  StoredPath& operator=(StoredPath&& other) noexcept;
  ~StoredPath();
  static StoredPath from(const std::vector<std::string>& keys);

  StoredPath child(std::string_view key) const;
  StoredPath parent() const;  // the root stays the root
  std::size_t size() const noexcept;
  bool empty() const noexcept { return !node_; }
  // The last key; std::out_of_range for the root.
  std::string_view back() const;
  // Key number `index` from the root; std::out_of_range beyond the end.
  std::string_view operator[](std::size_t index) const;
  std::vector<std::string> to_vector() const;

  friend bool operator==(const StoredPath& a, const StoredPath& b);

 private:
  struct Node;  // reference counted; its key follows it in memory
  static void release(const Node* node) noexcept;
  const Node* node_ = nullptr;
};

// ---------------------------------------------------------------------------
// Typed values.

class StoredValueBase {
 public:
  virtual ~StoredValueBase();
  // The value's JSON form, as it is written to the file.
  virtual json to_json() const = 0;
  // Equality used to skip sets that change nothing.  Default: the same
  // dynamic type and equal JSON forms.
  virtual bool equals(const StoredValueBase& other) const;
  // A copy for JsonDB::put; null (the default) means the value is shared
  // as it is (right for immutable values).
  virtual std::shared_ptr<StoredValueBase> clone() const { return nullptr; }
};

// Base of the records kept in the database.  A record bound to a database
// marks it modified whenever one of its fields is assigned: subclasses
// assign their fields through set_field() (or call touch() after changing
// one).  The JSON form is a map of every field that all_fields() lists,
// without those whose names begin with an underscore.
class StoredObject : public StoredValueBase {
 public:
  StoredObject() = default;
  // A copy is not bound.
  StoredObject(const StoredObject&) : StoredValueBase() {}
  StoredObject& operator=(const StoredObject&) { return *this; }
  ~StoredObject() override;

  // Binds the record (null: unbinds).  A record bound this way has no place
  // in the tree, so assigning its fields asks for a whole rewrite; records
  // stored in a map are bound with their place.
  void set_db(JsonDB* db);
  JsonDB* db() const;
  json to_json() const override;

 protected:
  // Every field by name, in order, private ones (names beginning with "_")
  // included.
  virtual json all_fields() const = 0;
  // Marks the bound database modified (nothing when unbound).
  void touch();
  template <typename T, typename U>
  void set_field(T& field, U&& value) {
    field = std::forward<U>(value);
    touch();
  }

 private:
  friend class StoredDict;
  void bind_state(std::shared_ptr<detail::StoreState> state);
  // Bound with its place: the map at `path` holds it under `key`.
  void bind_state(std::shared_ptr<detail::StoreState> state, StoredPath path, std::string key);
  std::atomic<std::shared_ptr<detail::StoreState>> state_;
  // The record's place (under the state's lock); no value when unknown.
  std::optional<std::pair<StoredPath, std::string>> place_;
};

// ---------------------------------------------------------------------------
// One value of a map.

class StoredValue {
 public:
  StoredValue();  // JSON null
  StoredValue(json value);  // NOLINT: implicit on purpose
  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, json> &&
             !std::same_as<std::remove_cvref_t<T>, StoredValue> &&
             std::constructible_from<json, T>)
  StoredValue(T&& value)  // NOLINT: texts, numbers, booleans...
      : StoredValue(json(std::forward<T>(value))) {}
  StoredValue(std::shared_ptr<StoredDict> dict);  // NOLINT
  template <std::derived_from<StoredValueBase> T>
  StoredValue(std::shared_ptr<T> typed)  // NOLINT
      : StoredValue(std::static_pointer_cast<StoredValueBase>(std::move(typed)), TypedTag{}) {}

  bool is_json() const noexcept { return value_.index() == 0; }
  bool is_dict() const noexcept { return value_.index() == 1; }
  bool is_typed() const noexcept { return value_.index() == 2; }
  bool is_null() const;  // a JSON null

  // TypeError "not a JSON value" for a map or a typed value.
  const json& as_json() const;
  std::shared_ptr<StoredDict> as_dict() const;             // null unless a map
  std::shared_ptr<StoredValueBase> as_typed() const;       // null unless typed
  // The typed value (or the map, for T = StoredDict) as T; null when it is
  // something else.
  template <typename T>
  std::shared_ptr<T> as() const {
    if constexpr (std::is_same_v<T, StoredDict>) {
      return as_dict();
    } else {
      return std::dynamic_pointer_cast<T>(as_typed());
    }
  }

  // The plain JSON form (maps and typed values converted, deeply).
  json to_json() const;
  // The JSON value itself, moved out when nobody else shares it (else a
  // copy); TypeError for a map or a typed value.
  json take_json() &&;

  // Deep equality.  A map equals a map or a plain JSON object with equal
  // items; a typed value equals only a typed value (StoredValueBase::equals).
  friend bool operator==(const StoredValue& a, const StoredValue& b);

 private:
  friend class StoredDict;
  friend class JsonDB;
  struct TypedTag {};
  StoredValue(std::shared_ptr<StoredValueBase> typed, TypedTag);

  std::variant<std::shared_ptr<json>, std::shared_ptr<StoredDict>, std::shared_ptr<StoredValueBase>>
      value_;
};

using StoredItems = std::vector<std::pair<std::string, StoredValue>>;

// ---------------------------------------------------------------------------
// A map from text keys to values, bound to a database and a place in it.
// Integer keys are turned into their decimal text on every access.

class StoredDict {
  struct Private {};

 public:
  // An unbound map with the items of a JSON object (null: empty; anything
  // else: TypeError).
  static std::shared_ptr<StoredDict> create();
  static std::shared_ptr<StoredDict> create(json data);
  // A map bound to `db` (null: unbound) at `path`; its items are set one
  // by one, so they go through the database's conversions and a bound
  // database becomes modified.
  static std::shared_ptr<StoredDict> create(json data, JsonDB* db, StoredPath path);
  static std::shared_ptr<StoredDict> create(StoredItems items, JsonDB* db, StoredPath path);

  StoredDict(Private, StoredItems items, std::shared_ptr<detail::StoreState> state, StoredPath path);
  StoredDict(const StoredDict&) = delete;
  StoredDict& operator=(const StoredDict&) = delete;
  ~StoredDict();

  // Stores the value (converted for its place); nothing happens when the
  // key holds an equal value already.
  void set(std::string_view key, StoredValue value);
  void set(std::int64_t key, StoredValue value) { set(std::to_string(key), std::move(value)); }
  // KeyError for a missing key.
  StoredValue at(std::string_view key) const;
  StoredValue at(std::int64_t key) const { return at(std::to_string(key)); }
  // A stored null is returned as it is.
  StoredValue get(std::string_view key, StoredValue default_value = {}) const;
  StoredValue get(std::int64_t key, StoredValue default_value = {}) const {
    return get(std::to_string(key), std::move(default_value));
  }
  bool contains(std::string_view key) const;
  bool contains(std::int64_t key) const { return contains(std::to_string(key)); }
  // KeyError for a missing key.
  void erase(std::string_view key);
  void erase(std::int64_t key) { erase(std::to_string(key)); }
  // KeyError for a missing key.
  StoredValue pop(std::string_view key);
  StoredValue pop(std::int64_t key) { return pop(std::to_string(key)); }
  // Marks the database modified even when the key was missing.
  StoredValue pop(std::string_view key, StoredValue default_value);
  StoredValue pop(std::int64_t key, StoredValue default_value) {
    return pop(std::to_string(key), std::move(default_value));
  }

  // The typed value (or nested map) under the key as T; null when missing
  // or of another kind.
  template <typename T>
  std::shared_ptr<T> get_as(std::string_view key) const {
    return get(key).template as<T>();
  }
  template <typename T>
  std::shared_ptr<T> get_as(std::int64_t key) const {
    return get_as<T>(std::to_string(key));
  }
  std::shared_ptr<StoredDict> get_dict(std::string_view key) const { return get_as<StoredDict>(key); }

  // Listings in insertion order, as snapshots.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::vector<std::string> keys() const;
  std::vector<StoredValue> values() const;
  StoredItems items() const;
  // Calls fn for every item in order while holding the lock.  fn must not
  // change this map.
  void for_each(const std::function<void(const std::string&, const StoredValue&)>& fn) const;

  // The plain JSON form of the whole map.
  json to_json() const;
  // Appends the map's file form (sorted keys, indentation 4 from `depth`
  // levels, non-ASCII escaped).  TypeError for a value that cannot be
  // written.
  void write_json(std::string& out, std::size_t depth = 0) const;
  // An upper estimate of the size of that form.
  std::size_t estimate_size(std::size_t depth = 0) const;

  StoredPath path() const;
  JsonDB* db() const;
  std::recursive_mutex& lock() const { return state_->lock; }
  std::shared_ptr<std::recursive_mutex> lock_ptr() const;

 private:
  friend class JsonDB;
  friend class StoredValue;
  friend class detail::StoreReader;

  // The items in insertion order.  A removed item stays in place, dead,
  // until enough of them are gone to compact the list.
  struct Entry {
    std::string key;
    StoredValue value;
    bool live = true;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Position of the live item with that key, or npos.
  std::size_t find(std::string_view key) const;
  void insert(std::string key, StoredValue value);
  void index_entry(std::size_t pos);
  void rebuild_index();

  // Both under the lock.
  StoredValue prepare(const std::string& key, StoredValue value);
  // The last steps of prepare, for a value already converted for its
  // place: the database's _convert_value, and binding of records.
  StoredValue finish(const std::string& key, StoredValue value);
  void store(std::string_view key, StoredValue value);
  void remove(std::size_t pos);
  void rebind(std::shared_ptr<detail::StoreState> state, StoredPath path);
  void mark_modified();
  // Records the entry under `key` as changed in the bound database.
  void note_change(std::string_view key);
  std::vector<const Entry*> live_entries() const;

  // A small map is searched from end to end; a larger one has an index:
  // open addressing over positions in entries_ (plus one; 0 is empty),
  // hashed by key.  Dead entries keep their slots and never match.
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> index_;
  std::size_t live_ = 0;
  std::size_t removed_ = 0;
  std::shared_ptr<detail::StoreState> state_;
  StoredPath path_;
};

// ---------------------------------------------------------------------------
// The database.

class JsonDB : public Logger {
 public:
  // An empty root.
  JsonDB();
  // `data`: the root map, a JSON object (null is taken as empty; anything
  // else: TypeError).
  explicit JsonDB(json data);
  ~JsonDB() override;

 protected:
  // A database that logs under its own name ("module.Class").
  JsonDB(json data, std::string logger_name);

 public:

  // Under the lock; a stored null counts as absent and yields the default.
  StoredValue get(std::string_view key, StoredValue default_value = {}) const;
  // A modifying operation.  A key or value that cannot be written as JSON
  // is refused (logged by its key only) and gives false.  A null value
  // removes the key.  Otherwise a deep copy is stored when it differs from
  // the stored value.  True when something changed.
  bool put(std::string_view key, StoredValue value);
  // The file form of the root: sorted keys at every level, indentation 4,
  // non-ASCII characters escaped.  TypeError for a value that cannot be
  // written.
  std::string dump() const;

  // True: something changed that cannot be named as entries, so the next
  // save rewrites the whole file.  False: forgets every pending change.
  void set_modified(bool flag);
  bool modified() const noexcept { return state_->modified.load(); }

  // Saving: under the lock.  From a daemon thread (see
  // current_thread_may_save) logs "daemon thread cannot write db" and does
  // nothing; when not modified does nothing.  Otherwise, when the storage
  // can take a journal record (WalletStorage::can_append_journal) and the
  // changes are known entries, appends them as one record; else writes the
  // text of dump() (which folds the journal into the file).  Then clears
  // the flag.  A failed write leaves the flag and the changes pending.
  void write(WalletStorage& storage);
  // A save that leaves the document alone on disk: writes the whole file
  // when anything is pending or a journal is beside it (a clean close).
  void write_folded(WalletStorage& storage);
  // The pending changes as one journal record (the JSON text of a list of
  // [path, key, value] for a set and [path, key] for a removal), an empty
  // text when nothing is pending, or no value when a whole rewrite is
  // needed.  Under the lock.
  std::optional<std::string> journal_record() const;

  std::recursive_mutex& lock() const { return state_->lock; }
  std::shared_ptr<std::recursive_mutex> lock_ptr() const;

  // The root.  Until wrap_root_as_stored_dict() it is a plain JSON object,
  // reached (under the lock) through data(); afterwards root() is the
  // StoredDict and data() throws std::logic_error.
  bool is_root_stored_dict() const;
  std::shared_ptr<StoredDict> root() const;
  json& data();
  const json& data() const;
  // Wraps the plain root as a StoredDict with an empty path: every value is
  // typed by the conversions and the database becomes modified.  Once
  // wrapped, calling it again only marks the database modified.
  void wrap_root_as_stored_dict();

  // Conversion hooks of the bound maps (the wallet database overrides
  // them).  `path` is the path of the map that receives `key`.
  // Whether a plain map set under `key` becomes a StoredDict (true here).
  virtual bool _should_convert_to_stored_dict(const std::string& key) const;
  // Called with the items of a plain map before it is wrapped; may replace
  // them by typed values.  Nothing here.
  virtual void _convert_dict(const StoredPath& path, const std::string& key, StoredItems& items);
  // Called with a map or a text about to be stored; may return a typed
  // record instead.  Returns the value here.
  virtual StoredValue _convert_value(const StoredPath& path, const std::string& key, StoredValue value);
  // Whether _convert_dict may change the items of a map under `key`.  The
  // values of such a map reach _convert_dict as plain JSON values, so a
  // map built straight from the file text reads them as such.  True here
  // (any key), so that a database that converts items and does not say
  // where stays correct; override it together with _convert_dict.
  virtual bool _converts_dict_items(const std::string& key) const;

 protected:
  // The root map built straight from the file text in one pass: every
  // value typed by the conversions, as wrap_root_as_stored_dict() would
  // type the decoded document, without the plain document in between.
  // The map is bound to this database but not installed; null when the
  // text is not a JSON object as json_decode reads it.  A conversion may
  // throw.  Marks the database modified.
  // With `release_consumed`, the whole memory pages of the text behind the
  // reader are given back to the system as reading goes on, so that the
  // text and the maps are not held whole at once: the text must then be
  // a buffer of the caller's own that nothing reads again, whatever the
  // outcome (released pages read as zeros).  `released`, when given, says
  // whether any page was given back.
  std::shared_ptr<StoredDict> build_root_from_text(std::string_view text, bool release_consumed = false,
                                                   bool* released = nullptr);
  // Installs such a map as the root (in place of the plain root) and marks
  // the database modified.
  void adopt_root(std::shared_ptr<StoredDict> root);
  // Notes that the value under `key` of the bound map at `path` changed in
  // place (a typed value that its owner changes without setting it anew).
  void note_changed(const StoredPath& path, std::string_view key);

  // Runs fn under the lock.
  template <typename F>
  decltype(auto) locked(F&& fn) const {
    std::lock_guard<std::recursive_mutex> guard(lock());
    return std::forward<F>(fn)();
  }
  // Runs fn under the lock after setting the modified flag (set also when
  // fn changes nothing or throws).
  template <typename F>
  decltype(auto) modifying(F&& fn) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    state_->modified.store(true);
    return std::forward<F>(fn)();
  }

 private:
  friend class StoredDict;
  friend class StoredObject;
  friend class detail::StoreReader;

  // Both under the lock.
  void record_change(const StoredPath& path, std::string_view key);
  void clear_changes();

  std::shared_ptr<detail::StoreState> state_;
  std::unique_ptr<json> plain_;  // the root before wrapping
  std::shared_ptr<StoredDict> root_;
  mutable std::size_t dump_size_hint_ = 0;  // size of the last dump
};

// ---------------------------------------------------------------------------
// The journal's records, applied to a plain document.

// What replaying gave.
struct JournalReplay {
  std::size_t records = 0;  // records applied
  std::size_t changes = 0;  // entries set or removed
  std::size_t skipped = 0;  // entries whose map is not in the document
};

// Applies journal records (texts made by JsonDB::journal_record) in order
// to a plain wallet document, before it is typed.  An entry whose map is
// missing is skipped and counted; a record that is not a list of entries
// is WalletFileException "Malformed wallet file (journal record <n>)".
JournalReplay replay_journal(json& document, const std::vector<std::string>& records);

// ---------------------------------------------------------------------------
// Which threads may write the wallet file: all but daemon threads
// (is_daemon_thread in core/threads.h).

inline bool current_thread_may_save() { return !is_daemon_thread(); }

}  // namespace vantorel
