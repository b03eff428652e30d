// The in-memory JSON store of a wallet with change tracking.
#include "wallet/json_db.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>
#include <limits>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/literal.h"
#include "core/threads.h"
#include "core/util.h"
#include "wallet/storage.h"

namespace vantorel {

namespace {

// Holds a wallet document as a tree of maps, typed records and JSON values, and saves it whole or
// as a journal of changed entries. The maps of one database share a state object with its lock,
// modified flag and pending changes, so a change deep in the tree is recorded by its path. Values
// set into a map pass through prepare and finish, which convert them and bind them to their place.
// A document starts as plain JSON and becomes a tree through wrap_root_as_stored_dict, or through
// build_root_from_text followed by adopt_root. write() appends the pending entries if it can and
// otherwise dumps everything; replay_journal applies such entries to a decoded document.
const JsonWriteOptions& file_write_options() {
  static const JsonWriteOptions options = [] {
    JsonWriteOptions o;
    o.indent = 4;
    o.sort_keys = true;
    o.ensure_ascii = true;
    o.decimals_as_text = true;
    return o;
  }();
  return options;
}

// Journal records: one line, sorted keys, the file's forms of bytes and
// decimals.
const JsonWriteOptions& journal_write_options() {
  static const JsonWriteOptions options = [] {
    JsonWriteOptions o;
    o.indent = -1;
    o.sort_keys = true;
    o.ensure_ascii = true;
    o.compact = true;
    o.decimals_as_text = true;
    return o;
  }();
  return options;
}

// More pending entries than this are saved as a whole rewrite.
constexpr std::size_t kMaxPendingEntries = 50000;

// One key of a full path, in a form that keeps the path's keys apart.
void encode_key(std::string& out, std::string_view key) {
  out += std::to_string(key.size());
  out.push_back(':');
  out += key;
}

// Whether the text is written as it is between quotes: printable ASCII
// without quote or backslash.
bool is_plain_text(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// Most keys and values need no escaping and are copied straight between quotes; anything else goes
// through the JSON writer. Both ways must give the same text for plain input, so is_plain_text has
// to stay as strict as the writer's escaping.
void append_text(std::string& out, const std::string& text) {
  if (is_plain_text(text)) {
    out.push_back('"');
    out += text;
    out.push_back('"');
    return;
  }
  out += json_dumps(json(text), file_write_options());
}

// A JSON value in the file form, indented as if it stood `depth` levels
// deep.  The writer never emits a raw line break inside a text, so every
// line break in its output is a formatting one.
void append_json(std::string& out, const json& value, std::size_t depth) {
  // The common scalars are written directly to avoid a temporary string each. Unsigned numbers,
  // floats, lists, objects and binary values take the general writer below.
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer: {
      char buffer[24];
      auto res = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>());
      out.append(buffer, res.ptr);
      return;
    }
    case json::value_t::string:
      append_text(out, value.get_ref<const std::string&>());
      return;
    default:
      break;
  }
  const std::string text = json_dumps(value, file_write_options());
  if (depth == 0) {
    out += text;
    return;
  }
  // The writer indents from column 0, so each line after the first is shifted by four spaces per
  // level: at depth 2, a list's items move from 4 to 12 spaces. The first line gets no padding
  // because it follows the key on the same line.
  const std::size_t pad = depth * 4;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.append(text, start, std::string::npos);
      return;
    }
    out.append(text, start, nl + 1 - start);
    out.append(pad, ' ');
    start = nl + 1;
  }
}

void append_value(std::string& out, const StoredValue& value, std::size_t depth) {
  if (value.is_dict()) {
    value.as_dict()->write_json(out, depth);
  } else if (value.is_typed()) {
    append_json(out, value.as_typed()->to_json(), depth);
  } else {
    append_json(out, value.as_json(), depth);
  }
}

// An upper estimate of the size of a value's file form, used to reserve
// the output once (reserved pages that are never written cost nothing).
std::size_t estimate_json(const json& value, std::size_t depth) {
  switch (value.type()) {
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return (is_plain_text(text) ? text.size() : 12 * text.size()) + 2;
    }
    case json::value_t::binary:
      return 2 * value.get_binary().size() + 2;
    case json::value_t::array: {
      std::size_t n = 2 + depth * 4 + 1;
      for (const auto& item : value) n += (depth + 1) * 4 + 2 + estimate_json(item, depth + 1);
      return n;
    }
    case json::value_t::object: {
      std::size_t n = 2 + depth * 4 + 1;
      for (const auto& [key, item] : value.get_ref<const json::object_t&>())
        n += (depth + 1) * 4 + 4 + 12 * key.size() + 2 + estimate_json(item, depth + 1);
      return n;
    }
    default:
      return 24;
  }
}

void newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 4, ' ');
}

// Takes the object apart by moving its values, leaving the keys in their order. Null counts as an
// empty map, and any other type is a TypeError.
StoredItems items_of_object(json&& data) {
  StoredItems items;
  if (data.is_null()) return items;
  if (!data.is_object()) throw TypeError("a stored map needs a JSON object, not " + std::string(data.type_name()));
  auto& object = data.get_ref<json::object_t&>();
  items.reserve(object.size());
  for (auto& kv : object) items.emplace_back(kv.first, StoredValue(std::move(kv.second)));
  return items;
}

json object_of_items(StoredItems&& items) {
  json out = json::object();
  // take_json moves a JSON value out when nothing else shares it; maps and typed records are
  // converted to JSON instead.
  for (auto& [key, value] : items) out[key] = value.is_json() ? std::move(value).take_json() : value.to_json();
  return out;
}

// One null for every empty value, so that creating one allocates nothing. The static pointer keeps
// a reference of its own, so take_json sees a use count above 1 and copies the null instead of
// moving from it.
const std::shared_ptr<json>& shared_null() {
  static const std::shared_ptr<json> null = std::make_shared<json>(nullptr);
  return null;
}

}  // namespace

// ---------------------------------------------------------------------------
// StoredPath

struct StoredPath::Node {
  mutable std::atomic<std::uint32_t> refs;
  std::uint32_t depth;
  const Node* parent;  // holds one reference
  std::uint32_t length;
  std::string_view key() const noexcept { return {reinterpret_cast<const char*>(this + 1), length}; }
};

void StoredPath::release(const Node* node) noexcept {
  // Iteratively, so that a deep path does not recurse.
  while (node && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const Node* parent = node->parent;
    node->~Node();
    ::operator delete(const_cast<Node*>(node));
    node = parent;
  }
}

StoredPath::StoredPath(const StoredPath& other) noexcept : node_(other.node_) {
  if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
}

StoredPath& StoredPath::operator=(const StoredPath& other) noexcept {
  // The new node is referenced before the old one is released. In a self-assignment, releasing
  // first could free the very node that is about to be kept.
  if (other.node_) other.node_->refs.fetch_add(1, std::memory_order_relaxed);
  release(node_);
  node_ = other.node_;
  return *this;
}

StoredPath& StoredPath::operator=(StoredPath&& other) noexcept {
  if (this != &other) {
    release(node_);
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

StoredPath::~StoredPath() { release(node_); }

StoredPath StoredPath::from(const std::vector<std::string>& keys) {
  StoredPath p;
  for (const auto& k : keys) p = p.child(k);
  return p;
}

StoredPath StoredPath::child(std::string_view key) const {
  if (key.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a stored key is too long");
  // The allocation comes before the parent's count is raised, so a failed allocation leaves no
  // stray reference. The new node takes over that raised count and starts with one reference of
  // its own, which the returned path owns.
  void* memory = ::operator new(sizeof(Node) + key.size());
  if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  auto* node = new (memory) Node{{1}, static_cast<std::uint32_t>(size() + 1), node_,
                                 static_cast<std::uint32_t>(key.size())};
  if (!key.empty()) std::memcpy(reinterpret_cast<char*>(node + 1), key.data(), key.size());
  StoredPath p;
  p.node_ = node;
  return p;
}

StoredPath StoredPath::parent() const {
  StoredPath p;
  // The parent of a single-key path is the root, which is an empty path without a node; the root's
  // own parent is the root again.
  if (node_ && node_->parent) {
    node_->parent->refs.fetch_add(1, std::memory_order_relaxed);
    p.node_ = node_->parent;
  }
  return p;
}

std::size_t StoredPath::size() const noexcept { return node_ ? node_->depth : 0; }

std::string_view StoredPath::back() const {
  if (!node_) throw std::out_of_range("the root path has no last key");
  return node_->key();
}

std::string_view StoredPath::operator[](std::size_t index) const {
  if (index >= size()) throw std::out_of_range("path index out of range");
  // Nodes link only upwards, so the walk starts at the last key and climbs to depth index + 1. For
  // index 0 in a path of three keys it takes two steps, which makes access to early keys the
  // slowest.
  const Node* n = node_;
  while (n->depth > index + 1) n = n->parent;
  return n->key();
}

std::vector<std::string> StoredPath::to_vector() const {
  std::vector<std::string> out(size());
  // The depth of a node is its position plus one, so each key goes straight to its slot although
  // the walk runs from last to first.
  for (const Node* n = node_; n; n = n->parent) out[n->depth - 1] = std::string(n->key());
  return out;
}

bool operator==(const StoredPath& a, const StoredPath& b) {
  if (a.size() != b.size()) return false;
  const StoredPath::Node* x = a.node_;
  const StoredPath::Node* y = b.node_;
  while (x && y) {
    // Paths often share their beginnings, and once both walks reach the same node everything above
    // it is equal too.
    if (x == y) return true;
    if (x->key() != y->key()) return false;
    x = x->parent;
    y = y->parent;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Typed values

StoredValueBase::~StoredValueBase() = default;

// Two records are equal when they have the same dynamic type and the same JSON form. Names that
// to_json leaves out therefore do not count.
bool StoredValueBase::equals(const StoredValueBase& other) const {
  if (this == &other) return true;
  if (typeid(*this) != typeid(other)) return false;
  return to_json() == other.to_json();
}

StoredObject::~StoredObject() = default;

// Binds the record to a database without a place in the tree. A later touch() then cannot name an
// entry and asks for a whole rewrite instead.
void StoredObject::set_db(JsonDB* db) { bind_state(db ? db->state_ : nullptr); }

void StoredObject::bind_state(std::shared_ptr<detail::StoreState> state, StoredPath path, std::string key) {
  if (state) {
    // The place is set under the store's lock, the same lock touch() holds when reading it, and
    // before the state is published. A thread that finds the new state thus finds the place that
    // belongs to it.
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    place_.emplace(std::move(path), std::move(key));
    state_.store(std::move(state));
    return;
  }
  state_.store(nullptr);
}

JsonDB* StoredObject::db() const {
  auto state = state_.load();
  return state ? state->db : nullptr;
}

void StoredObject::bind_state(std::shared_ptr<detail::StoreState> state) {
  if (state) {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    place_.reset();
  }
  state_.store(std::move(state));
}

void StoredObject::touch() {
  auto state = state_.load();
  // The database is checked again after locking, since its destructor clears the pointer under the
  // same lock and may have run in between. An unbound record returns here, as it has nowhere to
  // report to.
  if (!state || !state->db) return;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  state->modified.store(true);
  if (!state->db) return;
  // With a known place only this record's entry joins the journal; without one the change cannot
  // be named and the next save must write the whole document.
  if (place_) {
    state->db->record_change(place_->first, place_->second);
  } else {
    state->whole = true;
  }
}

json StoredObject::to_json() const {
  json fields = all_fields();
  if (!fields.is_object()) throw TypeError("the fields of a stored record must form a map");
  json out = json::object();
  for (auto& [name, value] : fields.get_ref<json::object_t&>()) {
    // Names starting with an underscore are kept out of the stored form, so all_fields may carry
    // working values that never reach the file.
    if (!name.empty() && name.front() == '_') continue;
    out[name] = std::move(value);
  }
  return out;
}

// ---------------------------------------------------------------------------
// StoredValue

StoredValue::StoredValue() : value_(shared_null()) {}

// JSON values sit behind a shared pointer, so copying a StoredValue is cheap. That works only as
// long as a shared value is not changed in place.
StoredValue::StoredValue(json value) {
  if (value.is_null()) {
    value_ = shared_null();
  } else {
    value_ = std::make_shared<json>(std::move(value));
  }
}

StoredValue::StoredValue(std::shared_ptr<StoredDict> dict) {
  if (dict) {
    value_ = std::move(dict);
  } else {
    value_ = shared_null();
  }
}

StoredValue::StoredValue(std::shared_ptr<StoredValueBase> typed, TypedTag) {
  if (typed) {
    value_ = std::move(typed);
  } else {
    value_ = shared_null();
  }
}

bool StoredValue::is_null() const { return is_json() && std::get<0>(value_)->is_null(); }

const json& StoredValue::as_json() const {
  if (!is_json()) throw TypeError("not a JSON value");
  return *std::get<0>(value_);
}

std::shared_ptr<StoredDict> StoredValue::as_dict() const { return is_dict() ? std::get<1>(value_) : nullptr; }

std::shared_ptr<StoredValueBase> StoredValue::as_typed() const {
  return is_typed() ? std::get<2>(value_) : nullptr;
}

json StoredValue::to_json() const {
  if (is_dict()) return std::get<1>(value_)->to_json();
  if (is_typed()) return std::get<2>(value_)->to_json();
  return *std::get<0>(value_);
}

json StoredValue::take_json() && {
  if (!is_json()) throw TypeError("not a JSON value");
  auto& ptr = std::get<0>(value_);
  // Moving is allowed only for the sole owner; otherwise the other holders would find their value
  // emptied, so they keep it and the caller gets a copy.
  if (ptr.use_count() == 1) return std::move(*ptr);
  return *ptr;
}

namespace {

bool dict_equals_items(const StoredDict& dict, const StoredItems& items) {
  // With equal sizes and unique keys, finding every key of one side in the other is enough, and
  // the order of the entries plays no part.
  if (dict.size() != items.size()) return false;
  for (const auto& [key, value] : items) {
    if (!dict.contains(key)) return false;
    if (!(dict.at(key) == value)) return false;
  }
  return true;
}

bool dict_equals_object(const StoredDict& dict, const json& object) {
  if (dict.size() != object.size()) return false;
  for (const auto& [key, value] : object.get_ref<const json::object_t&>()) {
    if (!dict.contains(key)) return false;
    // A nested object is compared as a map against JSON again, so the comparison recurses through
    // the tree without converting the stored map to JSON.
    if (!(dict.at(key) == StoredValue(value))) return false;
  }
  return true;
}

}  // namespace

bool operator==(const StoredValue& a, const StoredValue& b) {
  // Comparison runs by kind. A typed record equals only another typed record, never its own JSON
  // form, while a map and a JSON object with the same content are equal whichever side each stands
  // on.
  if (a.is_json() && b.is_json()) {
    const auto& x = std::get<0>(a.value_);
    const auto& y = std::get<0>(b.value_);
    return x == y || *x == *y;
  }
  if (a.is_typed() || b.is_typed()) {
    if (!a.is_typed() || !b.is_typed()) return false;
    return a.as_typed()->equals(*b.as_typed());
  }
  if (a.is_dict() && b.is_dict()) {
    auto x = a.as_dict();
    auto y = b.as_dict();
    if (x == y) return true;
    return dict_equals_items(*y, x->items());
  }
  // A map and a JSON value.
  const StoredValue& d = a.is_dict() ? a : b;
  const StoredValue& j = a.is_dict() ? b : a;
  if (!j.as_json().is_object()) return false;
  return dict_equals_object(*d.as_dict(), j.as_json());
}

// ---------------------------------------------------------------------------
// StoredDict

std::shared_ptr<StoredDict> StoredDict::create() { return create(StoredItems{}, nullptr, StoredPath()); }

std::shared_ptr<StoredDict> StoredDict::create(json data) {
  return create(std::move(data), nullptr, StoredPath());
}

std::shared_ptr<StoredDict> StoredDict::create(json data, JsonDB* db, StoredPath path) {
  return create(items_of_object(std::move(data)), db, std::move(path));
}

std::shared_ptr<StoredDict> StoredDict::create(StoredItems items, JsonDB* db, StoredPath path) {
  // Without a database the map gets a fresh state of its own, so it has a lock but records no
  // changes. With one it shares the database's state.
  auto state = db ? db->state_ : std::make_shared<detail::StoreState>();
  return std::make_shared<StoredDict>(Private{}, std::move(items), std::move(state), std::move(path));
}

StoredDict::StoredDict(Private, StoredItems items, std::shared_ptr<detail::StoreState> state, StoredPath path)
    : state_(std::move(state)), path_(std::move(path)) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  entries_.reserve(items.size());
  // The items go through set(), so nested objects are converted and bound while the tree is being
  // built, and a repeated key keeps its last value.
  for (auto& [key, value] : items) set(key, std::move(value));
}

StoredDict::~StoredDict() = default;

// The flag alone says that something changed; note_change says what. Code that sets only the flag
// relies on an enclosing change being recorded.
void StoredDict::mark_modified() { state_->modified.store(true); }

void StoredDict::note_change(std::string_view key) {
  if (state_->db) state_->db->record_change(path_, key);
}

// Readies a value for its place under `key`. An existing map is moved here by rebind, and a JSON
// object is split into items, offered to _convert_dict, and then becomes a child map or JSON again
// as the database decides. What results goes through finish, so children are converted before
// their parent.
StoredValue StoredDict::prepare(const std::string& key, StoredValue value) {
  JsonDB* db = state_->db;
  if (value.is_dict()) {
    auto dict = value.as_dict();
    // Catches only a map put directly into itself, which would form a cycle of shared pointers and
    // make every walk of the tree endless.
    if (dict.get() == this) throw ValueError("a stored map cannot hold itself");
    dict->rebind(state_, path_.child(key));
  } else if (value.is_json() && value.as_json().is_object()) {
    StoredItems items = items_of_object(std::move(value).take_json());
    if (db) db->_convert_dict(path_, key, items);
    if (!db || db->_should_convert_to_stored_dict(key)) {
      // A child shares its parent's lock, in a database or not, so that the
      // locks of one record and its maps are one lock in either case.
      value = StoredValue(std::make_shared<StoredDict>(Private{}, std::move(items), state_, path_.child(key)));
    } else {
      // _convert_dict may have replaced items by typed values, so the object is put together again
      // from their JSON forms.
      value = StoredValue(object_of_items(std::move(items)));
    }
  }
  return finish(key, std::move(value));
}

StoredValue StoredDict::finish(const std::string& key, StoredValue value) {
  JsonDB* db = state_->db;
  // Only maps, JSON objects and texts are offered to _convert_value; numbers, lists, booleans and
  // null pass unchanged, as do values that are already typed.
  if (db && (value.is_dict() || (value.is_json() && (value.as_json().is_object() || value.as_json().is_string())))) {
    value = db->_convert_value(path_, key, std::move(value));
  }
  if (value.is_typed()) {
    if (auto* record = dynamic_cast<StoredObject*>(value.as_typed().get())) {
      if (db) {
        // Binding the record to its path and key is what lets its touch() produce a journal entry.
        // In a map outside a database the record is unbound, so changing it does not report to a
        // store it has left.
        record->bind_state(state_, path_, key);
      } else {
        record->bind_state(nullptr);
      }
    }
  }
  return value;
}

// Moves a map with everything below it to a new state and path, as needed when it is set into
// another map. Preparing each live item again passes the new place down to nested maps and typed
// records. Keys and positions stay the same, so the lookup index remains valid.
void StoredDict::rebind(std::shared_ptr<detail::StoreState> state, StoredPath path) {
  state_ = std::move(state);
  path_ = std::move(path);
  // Every item again, in place, for its new position.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].live) continue;
    const std::string key = entries_[i].key;
    StoredValue value = prepare(key, std::move(entries_[i].value));
    entries_[i].value = std::move(value);
    mark_modified();
  }
}

namespace {
// Up to this many entries a plain scan is used and no index is kept, which saves memory in the
// many small maps.
constexpr std::size_t kLinearSearchMax = 8;
}  // namespace

std::size_t StoredDict::find(std::string_view key) const {
  // An empty index means that the map is small and is scanned. Otherwise the table is probed from
  // the key's hash onwards until a match or an empty slot.
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].live && entries_[i].key == key) return i;
    return npos;
  }
  // The table size is a power of two, so the mask does the work of a modulo and the probe wraps
  // around at the end. The loop ends because the table is at most half full and so has empty
  // slots.
  const std::size_t mask = index_.size() - 1;
  for (std::size_t h = std::hash<std::string_view>{}(key) & mask;; h = (h + 1) & mask) {
    const std::uint32_t slot = index_[h];
    if (slot == 0) return npos;
    const Entry& e = entries_[slot - 1];
    // A removed entry keeps its slot, and the probe passes over it. Treating it as empty would
    // hide keys that were stored further along because of a collision.
    if (e.live && e.key == key) return slot - 1;
  }
}

void StoredDict::index_entry(std::size_t pos) {
  const std::size_t mask = index_.size() - 1;
  std::size_t h = std::hash<std::string_view>{}(entries_[pos].key) & mask;
  while (index_[h] != 0) h = (h + 1) & mask;
  // Positions are stored plus one, since 0 marks an empty slot. The caller must have made room, as
  // nothing here enlarges the table.
  index_[h] = static_cast<std::uint32_t>(pos + 1);
}

void StoredDict::rebuild_index() {
  index_.clear();
  if (entries_.size() <= kLinearSearchMax) {
    index_.shrink_to_fit();
    return;
  }
  // Nine entries need at least 18 slots and get 32; the next growth comes with the 17th entry,
  // which needs 34 and gets 64.
  std::size_t cap = 16;
  while (cap < 2 * entries_.size()) cap <<= 1;
  index_.assign(cap, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].live) index_entry(i);
}

// Appends without looking for the key, so the caller must know that it is new. A second entry with
// the same key would be hidden from find() and yet still be written out.
void StoredDict::insert(std::string key, StoredValue value) {
  // The limit keeps position plus one within the 32 bits of an index slot.
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::length_error("stored map too large");
  entries_.push_back(Entry{std::move(key), std::move(value), true});
  ++live_;
  if (entries_.size() <= kLinearSearchMax) return;
  // At most half full.
  if (index_.size() < 2 * entries_.size()) {
    rebuild_index();
  } else {
    index_entry(entries_.size() - 1);
  }
}

void StoredDict::store(std::string_view key, StoredValue value) {
  const std::size_t pos = find(key);
  if (pos != npos) {
    // Replacing a value in place keeps the entry's position, so the insertion order that keys()
    // and items() show is stable.
    entries_[pos].value = std::move(value);
    return;
  }
  insert(std::string(key), std::move(value));
}

void StoredDict::remove(std::size_t pos) {
  Entry& e = entries_[pos];
  // The entry is only marked dead, because erasing it would shift the positions the index refers
  // to. Its key and value are released at once, so large values do not linger until the next
  // compaction.
  e.live = false;
  e.value = StoredValue();
  std::string().swap(e.key);
  --live_;
  ++removed_;
  // Compaction waits until more than 32 entries are dead and they outnumber the live ones, which
  // spreads its cost over many removals: 33 dead among 60 triggers it, 33 among 70 does not. The
  // positions shift, hence the new index.
  if (removed_ > 32 && removed_ * 2 > entries_.size()) {
    std::erase_if(entries_, [](const Entry& entry) { return !entry.live; });
    removed_ = 0;
    rebuild_index();
  }
}

void StoredDict::set(std::string_view key_view, StoredValue value) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  const std::size_t found = find(key_view);
  // Setting an equal value changes nothing: the modified flag stays as it is and no journal entry
  // arises. The check runs before prepare, so the new value is neither converted nor bound.
  if (found != npos && entries_[found].value == value) return;
  const std::string key(key_view);
  value = prepare(key, std::move(value));
  store(key, std::move(value));
  mark_modified();
  // Recorded last, when the value is in place. The note holds only the path and key, and the value
  // itself is read when the journal is written.
  note_change(key);
}

StoredValue StoredDict::at(std::string_view key) const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  const std::size_t pos = find(key);
  if (pos == npos) throw KeyError(to_literal_string(key));
  return entries_[pos].value;
}

// Returns the default only for a missing key; a stored null comes back as null. JsonDB::get
// differs in that it treats null as missing.
StoredValue StoredDict::get(std::string_view key, StoredValue default_value) const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  const std::size_t pos = find(key);
  if (pos == npos) return default_value;
  return entries_[pos].value;
}

bool StoredDict::contains(std::string_view key) const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  return find(key) != npos;
}

void StoredDict::erase(std::string_view key) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  const std::size_t pos = find(key);
  if (pos == npos) throw KeyError(to_literal_string(key));
  remove(pos);
  mark_modified();
  note_change(key);
}

StoredValue StoredDict::pop(std::string_view key) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  const std::size_t pos = find(key);
  if (pos == npos) throw KeyError(to_literal_string(key));
  // The value is taken out before remove(), which clears the entry and may move the others.
  StoredValue value = std::move(entries_[pos].value);
  remove(pos);
  mark_modified();
  note_change(key);
  return value;
}

StoredValue StoredDict::pop(std::string_view key, StoredValue default_value) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  const std::size_t pos = find(key);
  // The flag is set even when the key is missing, but no entry is recorded then. If nothing else
  // changed, write() finds an empty journal record and appends nothing.
  mark_modified();
  if (pos == npos) return default_value;
  StoredValue value = std::move(entries_[pos].value);
  remove(pos);
  note_change(key);
  return value;
}

std::size_t StoredDict::size() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  return live_;
}

std::vector<std::string> StoredDict::keys() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  std::vector<std::string> out;
  out.reserve(live_);
  for (const auto& entry : entries_)
    if (entry.live) out.push_back(entry.key);
  return out;
}

std::vector<StoredValue> StoredDict::values() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  std::vector<StoredValue> out;
  out.reserve(live_);
  for (const auto& entry : entries_)
    if (entry.live) out.push_back(entry.value);
  return out;
}

StoredItems StoredDict::items() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  StoredItems out;
  out.reserve(live_);
  for (const auto& entry : entries_)
    if (entry.live) out.emplace_back(entry.key, entry.value);
  return out;
}

// The lock is held for the whole walk, so other threads wait until the last call of `fn` returns.
// It is recursive, so `fn` may read this map.
void StoredDict::for_each(const std::function<void(const std::string&, const StoredValue&)>& fn) const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].live) fn(entries_[i].key, entries_[i].value);
}

json StoredDict::to_json() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  json out = json::object();
  // The keys are unique already: append without the ordered map's linear
  // search, which would make a large map quadratic.
  auto& entries = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
  entries.reserve(live_);
  for (const auto& entry : entries_)
    if (entry.live) entries.emplace_back(entry.key, entry.value.to_json());
  return out;
}

std::vector<const StoredDict::Entry*> StoredDict::live_entries() const {
  std::vector<const Entry*> out;
  out.reserve(live_);
  for (const auto& entry : entries_)
    if (entry.live) out.push_back(&entry);
  return out;
}

void StoredDict::write_json(std::string& out, std::size_t depth) const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  auto entries = live_entries();
  if (entries.empty()) {
    out += "{}";
    return;
  }
  // Sorting pointers leaves the entries in insertion order while the text comes out sorted by key,
  // matching the sort_keys option used for the JSON values inside.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key < b->key; });
  out.push_back('{');
  bool first = true;
  for (const auto* entry : entries) {
    if (!first) out.push_back(',');
    first = false;
    newline(out, depth + 1);
    append_text(out, entry->key);
    out += ": ";
    append_value(out, entry->value, depth + 1);
  }
  newline(out, depth);
  out.push_back('}');
}

// Follows write_json level by level to foresee its output size. Typed records are converted to
// JSON just to be measured, and dump() avoids that cost after its first run by using the previous
// size.
std::size_t StoredDict::estimate_size(std::size_t depth) const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  std::size_t n = 2 + depth * 4 + 1;
  for (const auto& entry : entries_) {
    if (!entry.live) continue;
    const StoredValue& v = entry.value;
    n += (depth + 1) * 4 + 4 + (is_plain_text(entry.key) ? entry.key.size() : 12 * entry.key.size());
    if (v.is_dict()) {
      n += v.as_dict()->estimate_size(depth + 1);
    } else if (v.is_typed()) {
      n += estimate_json(v.as_typed()->to_json(), depth + 1);
    } else {
      n += estimate_json(v.as_json(), depth + 1);
    }
  }
  return n;
}

StoredPath StoredDict::path() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  return path_;
}

JsonDB* StoredDict::db() const { return state_->db; }

std::shared_ptr<std::recursive_mutex> StoredDict::lock_ptr() const {
  // The returned pointer shares ownership of the whole state, so the mutex stays alive even if the
  // map or the database is destroyed while a caller holds it.
  return std::shared_ptr<std::recursive_mutex>(state_, &state_->lock);
}

// ---------------------------------------------------------------------------
// JsonDB

JsonDB::JsonDB() : JsonDB(json::object()) {}

JsonDB::JsonDB(json data) : JsonDB(std::move(data), "json_db.JsonDB") {}

JsonDB::JsonDB(json data, std::string logger_name)
    : Logger(std::move(logger_name)), state_(std::make_shared<detail::StoreState>()) {
  // A null document is taken as an empty one. The data stays plain JSON until
  // wrap_root_as_stored_dict or adopt_root replaces it with a tree.
  if (data.is_null()) data = json::object();
  if (!data.is_object()) throw TypeError("the wallet document must be a JSON object, not " + std::string(data.type_name()));
  plain_ = std::make_unique<json>(std::move(data));
  state_->db = this;
}

JsonDB::~JsonDB() {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  // Maps and records may outlive the database through shared pointers. With the pointer cleared
  // under the lock they go on working as detached data and no longer report changes to a destroyed
  // object.
  state_->db = nullptr;
}

std::shared_ptr<std::recursive_mutex> JsonDB::lock_ptr() const {
  return std::shared_ptr<std::recursive_mutex>(state_, &state_->lock);
}

void JsonDB::set_modified(bool flag) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  if (flag) {
    // A change announced from outside has no path, so the next save must be a whole rewrite, and
    // the entries gathered so far are no longer needed.
    state_->whole = true;
    state_->changed.clear();
    state_->changed_keys.clear();
    state_->modified.store(true);
  } else {
    clear_changes();
  }
}

void JsonDB::clear_changes() {
  state_->modified.store(false);
  state_->whole = false;
  state_->changed.clear();
  state_->changed_keys.clear();
}

// Adds one entry to the pending changes; the caller must hold the state's lock. Once the whole
// flag is set nothing more is collected, since a full rewrite covers everything.
void JsonDB::record_change(const StoredPath& path, std::string_view key) {
  auto& st = *state_;
  if (st.whole) return;
  if (!root_) {
    // Changes before the root is wrapped (or while it is) are not entries
    // of the tree.
    st.whole = true;
    return;
  }
  std::vector<std::string> keys = path.to_vector();
  keys.emplace_back(key);
  std::string encoded;
  for (const auto& k : keys) encode_key(encoded, k);
  // The encoded key lets each entry in only once, so a value set a thousand times costs one
  // journal entry. The order of the first changes is kept.
  if (st.changed_keys.insert(std::move(encoded)).second) st.changed.push_back(std::move(keys));
  if (st.changed.size() > kMaxPendingEntries) {
    st.whole = true;
    st.changed.clear();
    st.changed_keys.clear();
  }
}

void JsonDB::note_changed(const StoredPath& path, std::string_view key) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  state_->modified.store(true);
  record_change(path, key);
}

bool JsonDB::is_root_stored_dict() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  return root_ != nullptr;
}

std::shared_ptr<StoredDict> JsonDB::root() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  return root_;
}

json& JsonDB::data() {
  // Plain access ends once the root is a tree. Handing out the old document would let callers
  // change data that is no longer saved.
  if (!plain_) throw std::logic_error("the root of the database is a StoredDict");
  return *plain_;
}

const json& JsonDB::data() const {
  if (!plain_) throw std::logic_error("the root of the database is a StoredDict");
  return *plain_;
}

void JsonDB::wrap_root_as_stored_dict() {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  state_->modified.store(true);
  // The first save after loading rewrites the file: the document on disk
  // may be of an older format or have a journal beside it.
  state_->whole = true;
  if (root_) return;
  // The document is moved apart instead of copied, so it does not stand in memory twice beside the
  // new tree.
  StoredItems items = items_of_object(std::move(*plain_));
  plain_.reset();
  try {
    // root_ is still null while the constructor runs, so record_change takes the changes made
    // during building as a reason for a whole rewrite and not as journal entries.
    root_ = std::make_shared<StoredDict>(StoredDict::Private{}, std::move(items), state_, StoredPath());
  } catch (...) {
    // The items already moved are lost with the failed tree; keep an empty
    // plain root rather than none.
    plain_ = std::make_unique<json>(json::object());
    throw;
  }
}

// ---------------------------------------------------------------------------
// Building the root straight from the file text

namespace detail {

// Reads a document's objects into bound StoredDicts as it goes, with the
// conversions that setting the decoded document into the root would apply
// (StoredDict::prepare), so that the result equals that of
// wrap_root_as_stored_dict() over json_decode's value.  A member object
// becomes a StoredDict read here when prepare would make one of it and
// its own items would reach no _convert_dict as plain values; every other
// value is read as json_decode reads it and then prepared as usual.
class StoreReader {
 public:
  StoreReader(JsonDB& db, std::string_view text, bool release_consumed)
      : db_(db), text_(text), reader_(text), release_(release_consumed) {
    if (release_) {
      page_ = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      // The page arithmetic here uses bit masks, which need a power of two. With any other answer
      // from sysconf, giving pages back is switched off and reading goes on as normal.
      if (page_ == 0 || (page_ & (page_ - 1)) != 0) {
        release_ = false;
      } else {
        // The page holding the text's first byte may hold other data too.
        released_ = (reinterpret_cast<std::uintptr_t>(text.data()) + page_ - 1) & ~(page_ - 1);
      }
    }
  }

  // Once pages have been given back the text may no longer hold its content, so a caller that
  // wants to read it a second time must check this first.
  bool released_any() const { return released_any_; }

  // Null stands for a text this reader does not take: one with a byte order mark, one whose root
  // is not an object, malformed JSON, or anything left over after the closing brace.
  std::shared_ptr<StoredDict> run() {
    if (json_text_has_bom(text_)) return nullptr;
    reader_.skip_ws();
    if (!reader_.next_is('{')) return nullptr;
    auto root = read_dict(nullptr, StoredPath(), 0);
    if (!root || !reader_.at_document_end()) return nullptr;
    return root;
  }

 private:
  // The object at the reader (its key is `key`, null for the root) as a
  // map at `path`; null when the text is not JSON there.
  std::shared_ptr<StoredDict> read_dict(const std::string* key, StoredPath path, std::size_t depth) {
    // Each nested object is a recursive call, so the limit bounds the stack as well as matching
    // the depth allowed for plain values.
    if (depth >= kJsonDecodeMaxDepth) return nullptr;
    reader_.consume('{');
    // The values of a map whose items the database converts reach
    // _convert_dict as they were decoded.
    const bool plain_values = key && db_._converts_dict_items(*key);
    // All open objects share one stack of members. This object's members begin at `base`; a nested
    // object cuts the stack back to its own base before returning, so they lie together at the top
    // when the closing brace comes.
    const std::size_t base = items_.size();
    reader_.skip_ws();
    if (!reader_.consume('}')) {
      while (true) {
        if (!reader_.consume('"')) return nullptr;
        std::string member;
        if (!reader_.parse_string(member)) return nullptr;
        reader_.skip_ws();
        if (!reader_.consume(':')) return nullptr;
        reader_.skip_ws();
        // The object is read straight into a map only if this map's items need not reach
        // _convert_dict as plain JSON and the database wants a map under this key. Otherwise it is
        // decoded as a value and converted by prepare further down.
        if (!plain_values && reader_.next_is('{') && db_._should_convert_to_stored_dict(member)) {
          StoredPath child_path = path.child(member);
          auto child = read_dict(&member, std::move(child_path), depth + 1);
          if (!child) return nullptr;
          items_.emplace_back(std::move(member), StoredValue(std::move(child)));
        } else {
          json value;
          if (!reader_.parse_value(value, depth + 1)) return nullptr;
          items_.emplace_back(std::move(member), StoredValue(std::move(value)));
        }
        if (release_) release_consumed();
        reader_.skip_ws();
        if (reader_.consume(',')) {
          reader_.skip_ws();
          continue;
        }
        if (!reader_.consume('}')) return nullptr;
        break;
      }
    }
    // insert() does not look for existing keys, so repeated members have to be merged before the
    // map is filled.
    reader_.merge_repeated_keys(items_, base);
    StoredItems items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                      std::make_move_iterator(items_.end()));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end());
    // What prepare does for a plain map set under `key` in its parent
    // (the root is wrapped as it is).
    if (plain_values) db_._convert_dict(path.parent(), *key, items);
    auto dict = std::make_shared<StoredDict>(StoredDict::Private{}, StoredItems{}, db_.state_, std::move(path));
    dict->entries_.reserve(items.size());
    for (auto& [k, v] : items) {
      // A map read here is converted for its place already; the rest goes
      // through the whole of prepare.  The keys are unique.
      StoredValue value = !plain_values && v.is_dict() ? dict->finish(k, std::move(v)) : dict->prepare(k, std::move(v));
      dict->insert(std::move(k), std::move(value));
    }
    dict->mark_modified();
    return dict;
  }

  // Gives the whole pages behind the reader back to the system once there
  // are enough of them (the text is read forward only; nothing points
  // into the consumed part).
  void release_consumed() {
    static constexpr std::uintptr_t kStep = std::uintptr_t{1} << 20;
    // Rounded down to a page boundary, so the page the reader stands on is kept. Pages go back in
    // steps of at least 1 MiB, which keeps the number of system calls low.
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(reader_.position()) & ~(page_ - 1);
    if (end <= released_ || end - released_ < kStep) return;
    // Even a refused call may have dropped part of the range.
    released_any_ = true;
    (void)::madvise(reinterpret_cast<void*>(released_), end - released_, MADV_DONTNEED);
    released_ = end;
  }

  JsonDB& db_;
  std::string_view text_;
  JsonReader reader_;
  StoredItems items_;  // members of the open objects, innermost last
  bool release_ = false;
  bool released_any_ = false;
  std::uintptr_t page_ = 0;
  std::uintptr_t released_ = 0;  // the text's pages below are given back
};

}  // namespace detail

std::shared_ptr<StoredDict> JsonDB::build_root_from_text(std::string_view text, bool release_consumed,
                                                         bool* released) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  detail::StoreReader reader(*this, text, release_consumed);
  if (released) *released = false;
  // Reports from its destructor so that the flag is right on every way out, an exception included.
  // It is declared after the reader and thus destroyed before it, while the reader can still be
  // asked.
  struct Report {
    const detail::StoreReader& reader;
    bool* released;
    ~Report() {
      if (released) *released = reader.released_any();
    }
  } report{reader, released};
  return reader.run();
}

void JsonDB::adopt_root(std::shared_ptr<StoredDict> root) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  // The root must share this database's state; a tree with another one would use a different lock
  // and record its changes elsewhere.
  if (!root || root->state_ != state_) throw std::logic_error("the root must be built for this database");
  state_->modified.store(true);
  root_ = std::move(root);
  plain_.reset();
}

StoredValue JsonDB::get(std::string_view key, StoredValue default_value) const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  if (root_) {
    StoredValue v = root_->get(key);
    // A stored null counts as missing, which matches put(), where setting null removes the key.
    if (v.is_null()) return default_value;
    return v;
  }
  const auto& object = plain_->get_ref<const json::object_t&>();
  auto it = object.find(std::string(key));
  if (it == object.end() || it->second.is_null()) return default_value;
  return StoredValue(it->second);
}

// Returns whether the document changed. Null removes the key, and an equal value is no change.
bool JsonDB::put(std::string_view key, StoredValue value) {
  return modifying([&]() -> bool {
    try {
      // The key and the value are written to a scratch text first, so anything that cannot be
      // saved is refused now and the document stays as it was, instead of failing at every later
      // save.
      std::string scratch = json_dumps(json(std::string(key)), file_write_options());
      scratch.clear();
      append_value(scratch, value, 0);
    } catch (const std::exception&) {
      // Never the value: it may be a seed or a key.
      std::string shown;
      try {
        shown = to_literal_string(key);
      } catch (const std::exception&) {
        shown = "<key that is not text>";
      }
      logger().info("json error: cannot save " + shown);
      return false;
    }
    const std::string k(key);
    if (root_) {
      const bool present = root_->contains(k);
      if (!value.is_null()) {
        if (present && root_->at(k) == value) return false;
        StoredValue copy;
        if (value.is_dict()) {
          // The caller keeps its own map: a copy goes into the tree, since setting the original
          // would rebind it to this database and let later edits by the caller reach the document.
          copy = StoredValue(value.to_json());
        } else if (value.is_typed()) {
          auto cloned = value.as_typed()->clone();
          // Typed records are cloned for the same reason; one whose clone() gives nothing is
          // stored as it is and stays shared with the caller.
          copy = cloned ? StoredValue(std::move(cloned)) : value;
        } else {
          copy = value;  // JSON values are immutable and may be shared
        }
        root_->set(k, std::move(copy));
        return true;
      }
      if (present) {
        root_->erase(k);
        return true;
      }
      return false;
    }
    // A plain root has no tree whose entries could be named, so a change to it can only be saved
    // by rewriting the document.
    state_->whole = true;
    auto& object = plain_->get_ref<json::object_t&>();
    auto it = object.find(k);
    if (!value.is_null()) {
      if (it != object.end() && StoredValue(it->second) == value) return false;
      (*plain_)[k] = value.to_json();
      return true;
    }
    if (it != object.end()) {
      plain_->erase(k);
      return true;
    }
    return false;
  });
}

std::string JsonDB::dump() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  if (!root_) return json_dumps(*plain_, file_write_options());
  // Reserve once: the text of a large wallet is tens of megabytes, and
  // growing it step by step would hold it twice at the end.
  std::size_t reserve = dump_size_hint_ ? dump_size_hint_ + dump_size_hint_ / 4 : root_->estimate_size(0);
  std::string out;
  out.reserve(reserve);
  root_->write_json(out, 0);
  dump_size_hint_ = out.size();
  return out;
}

// Saves pending changes, by journal where the storage allows it and the changes can be named, else
// as a whole document. The lock is held throughout, so no change can slip in between making the
// text and clearing the list.
void JsonDB::write(WalletStorage& storage) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  if (!current_thread_may_save()) {
    logger().warning("daemon thread cannot write db");
    return;
  }
  if (!modified()) return;
  ScopedProfiler timer("JsonDB._write");
  if (storage.can_append_journal()) {
    if (std::optional<std::string> record = journal_record()) {
      // An empty record means that the flag was set without any entry changing, so there is
      // nothing to append, but the flag is still cleared.
      if (!record->empty()) storage.append_journal(*record);
      clear_changes();
      return;
    }
  }
  storage.write(dump());
  // Reached only when the write did not throw. After a failure the changes stay pending and the
  // next save tries again.
  clear_changes();
}

void JsonDB::write_folded(WalletStorage& storage) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  if (!current_thread_may_save()) {
    logger().warning("daemon thread cannot write db");
    return;
  }
  // Also writes when nothing is pending but a journal exists, because the aim is a single document
  // that already contains the journal's changes.
  if (!modified() && !storage.has_journal()) return;
  ScopedProfiler timer("JsonDB._write");
  storage.write(dump());
  clear_changes();
}

// Builds the journal text from the current values of the changed entries. No value means that only
// a whole rewrite will do; an empty text means that nothing needs saving.
std::optional<std::string> JsonDB::journal_record() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  const auto& st = *state_;
  if (st.whole || !root_) return std::nullopt;
  if (st.changed.empty()) return std::string();
  json entries = json::array();
  for (const auto& keys : st.changed) {
    // An entry under another changed entry travels with that one's value.
    bool covered = false;
    std::string encoded;
    // Tests each proper ancestor of the entry. If both "a" and "a", "b" changed, the second is
    // skipped, because the value written for "a" already contains it.
    for (std::size_t i = 0; i + 1 < keys.size() && !covered; ++i) {
      encode_key(encoded, keys[i]);
      covered = st.changed_keys.count(encoded) > 0;
    }
    if (covered) continue;
    std::shared_ptr<StoredDict> node = root_;
    json path = json::array();
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      node = node->get(keys[i]).as_dict();
      // The map is gone without its removal being an entry: the change
      // cannot be named, so the whole document is written.
      if (!node) return std::nullopt;
      path.push_back(keys[i]);
    }
    const std::string& key = keys.back();
    json entry = json::array();
    entry.push_back(std::move(path));
    entry.push_back(key);
    std::lock_guard<std::recursive_mutex> node_guard(node->lock());
    const std::size_t pos = node->find(key);
    // A key that still exists adds its value as a third element; a missing key leaves two, which
    // replay_journal reads as a removal. A key removed and set again therefore appears with its
    // latest value.
    if (pos != StoredDict::npos) entry.push_back(node->entries_[pos].value.to_json());
    entries.push_back(std::move(entry));
  }
  return json_dumps(entries, journal_write_options());
}

// These defaults turn every object into a map and convert nothing. An override of _convert_dict
// depends on _converts_dict_items answering true for its keys, or the text reader may hand it maps
// where it expects plain values.
bool JsonDB::_should_convert_to_stored_dict(const std::string&) const { return true; }

bool JsonDB::_converts_dict_items(const std::string&) const { return true; }

void JsonDB::_convert_dict(const StoredPath&, const std::string&, StoredItems&) {}

StoredValue JsonDB::_convert_value(const StoredPath&, const std::string&, StoredValue value) { return value; }

// ---------------------------------------------------------------------------
// Replaying the journal

JournalReplay replay_journal(json& document, const std::vector<std::string>& records) {
  if (!document.is_object()) throw TypeError("the wallet document must be a JSON object");
  JournalReplay out;
  for (std::size_t n = 0; n < records.size(); ++n) {
    const auto malformed = [n] {
      return WalletFileException(fmt::format("Malformed wallet file (journal record {})", n));
    };
    json entries = json_decode(records[n]);
    if (!entries.is_array()) throw malformed();
    for (auto& entry : entries) {
      if (!entry.is_array() || (entry.size() != 2 && entry.size() != 3) || !entry[0].is_array() ||
          !entry[1].is_string())
        throw malformed();
      // Walks down to the map that holds the key. A step that is missing or not an object skips
      // and counts the entry instead of creating maps the document does not have.
      json* node = &document;
      for (const auto& key : entry[0]) {
        if (!key.is_string()) throw malformed();
        auto it = node->find(key.get_ref<const std::string&>());
        if (it == node->end() || !it->is_object()) {
          node = nullptr;
          break;
        }
        node = &*it;
      }
      if (!node) {
        ++out.skipped;
        continue;
      }
      const std::string& key = entry[1].get_ref<const std::string&>();
      auto it = node->find(key);
      // Three elements set the value, replacing an old one in its position or adding a new key.
      // Two remove the key, and removing one that is already gone is accepted and still counted as
      // a change.
      if (entry.size() == 3) {
        if (it != node->end()) {
          *it = std::move(entry[2]);
        } else {
          (*node)[key] = std::move(entry[2]);
        }
      } else if (it != node->end()) {
        node->erase(it);
      }
      ++out.changes;
    }
    ++out.records;
  }
  return out;
}

}  // namespace vantorel
