// Shared value types and small helpers: amount wrappers, the mined-info
// record, an ordered map with positions, checks over dynamic values,
// secure random numbers and console output.  The byte and text helpers
// below the JSON layer are in core/bytes.h, included here.
//
// The JSON encoder's model types: every type below that JSON has no native
// form for converts through an ADL to_json (json j = Satoshis{5}) into the
// value the program's JSON writer expects (texts for amounts, an array for
// TxMinedInfo).  Raw bytes must go through json_bytes(): nlohmann turns a
// plain std::vector<uint8_t> into an array of numbers.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/json.h"

namespace vantorel {

// ---------------------------------------------------------------------------
// Amount wrappers

// An amount in base units.  Text form: format_satoshis(value) in the default
// unit ("1.5" for 150000000); debug form "Satoshis(150000000)".
struct Satoshis {
  int64_t value = 0;

  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const Satoshis& a, const Satoshis& b) { return a.value == b.value; }
  friend Satoshis operator+(const Satoshis& a, const Satoshis& b) { return Satoshis{a.value + b.value}; }
};
// The JSON form is the text form (never a JSON number).
void to_json(json& j, const Satoshis& s);

// A fiat amount: an exact decimal (absent when unknown) and a currency code.
class Fiat {
 public:
  Fiat(std::optional<Decimal> value, std::string ccy);

  const std::optional<Decimal>& value() const { return value_; }
  const std::string& ccy() const { return ccy_; }

  // "No Data" (translated) when absent or NaN, else two decimals ("1.50").
  std::string to_string() const;
  // The text form, a blank and the currency code.
  std::string to_ui_string() const;
  std::string debug_string() const;

  // Same currency and equal values; two NaN values of one currency are
  // equal; absent equals only absent.
  friend bool operator==(const Fiat& a, const Fiat& b);
  // Same currency required (ValueError otherwise); both values must be
  // present (TypeError otherwise).
  friend Fiat operator+(const Fiat& a, const Fiat& b);

 private:
  std::optional<Decimal> value_;
  std::string ccy_;
};
void to_json(json& j, const Fiat& f);

// Where and when a transaction was mined.
struct TxMinedInfo {
  int height = 0;  // a block height or one of the height markers
  std::optional<int> conf;
  std::optional<int64_t> timestamp;
  std::optional<int> txpos;
  std::optional<std::string> header_hash;

  friend bool operator==(const TxMinedInfo&, const TxMinedInfo&) = default;
};
// [height, conf, timestamp, txpos, header_hash] with null for absent fields.
void to_json(json& j, const TxMinedInfo& info);

// ---------------------------------------------------------------------------
// Date-time text of the JSON encoder

// A calendar date-time as the encoder sees it: microseconds (0 means none)
// and an optional UTC offset (an aware time).
struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_minutes;  // nullopt: a naive (local or UTC) time

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

using TimePoint = std::chrono::system_clock::time_point;
// Local time of a time point (naive).
DateTime local_datetime(TimePoint tp);
// UTC time of a time point; with `aware` it carries the offset +00:00.
DateTime utc_datetime(TimePoint tp, bool aware = false);

// ISO 8601 with a blank between date and time ("2020-01-02 03:04:05",
// ".123456" when there are microseconds, "+00:00" when aware), with the last
// three characters removed: "2020-01-02 03:04" without microseconds,
// "2020-01-02 03:04:05.123" with them.
std::string datetime_isoformat(const DateTime& dt);
std::string datetime_to_json_text(const DateTime& dt);
void to_json(json& j, const DateTime& dt);

// ---------------------------------------------------------------------------
// An insertion-ordered map that also answers positions.

template <typename K, typename V>
class OrderedDictWithIndex {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedDictWithIndex() = default;
  OrderedDictWithIndex(std::initializer_list<value_type> items) { update(items); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(const K& key) const { return pos_.find(key) != pos_.end(); }

  // Adds a key at the end, or replaces the value of an existing one in place.
  void set(const K& key, V value) {
    auto it = pos_.find(key);
    if (it != pos_.end()) {
      items_[it->second].second = std::move(value);
      return;
    }
    pos_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
  }
  // Default-constructs a missing value at the end.
  V& operator[](const K& key) {
    auto it = pos_.find(key);
    if (it != pos_.end()) return items_[it->second].second;
    pos_.emplace(key, items_.size());
    items_.emplace_back(key, V{});
    return items_.back().second;
  }
  // Throws std::out_of_range for a missing key.
  V& at(const K& key) { return items_[pos_from_key(key)].second; }
  const V& at(const K& key) const { return items_[pos_from_key(key)].second; }
  const V* find(const K& key) const {
    auto it = pos_.find(key);
    return it == pos_.end() ? nullptr : &items_[it->second].second;
  }

  std::size_t pos_from_key(const K& key) const {
    auto it = pos_.find(key);
    if (it == pos_.end()) throw std::out_of_range("key not in OrderedDictWithIndex");
    return it->second;
  }
  const V& value_from_pos(std::size_t pos) const {
    if (pos >= items_.size()) throw std::out_of_range("position not in OrderedDictWithIndex");
    return items_[pos].second;
  }
  const K& key_from_pos(std::size_t pos) const {
    if (pos >= items_.size()) throw std::out_of_range("position not in OrderedDictWithIndex");
    return items_[pos].first;
  }

  // Removals, reorders, bulk updates and clear recompute every position.
  bool erase(const K& key) {
    auto it = pos_.find(key);
    if (it == pos_.end()) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(it->second));
    recalc_index();
    return true;
  }
  V pop(const K& key) {
    std::size_t p = pos_from_key(key);
    V v = std::move(items_[p].second);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(p));
    recalc_index();
    return v;
  }
  // The last (or first) item, removed.  Throws std::out_of_range when empty.
  value_type popitem(bool last = true) {
    if (items_.empty()) throw std::out_of_range("OrderedDictWithIndex is empty");
    auto idx = last ? items_.size() - 1 : 0;
    value_type v = std::move(items_[idx]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(idx));
    recalc_index();
    return v;
  }
  void move_to_end(const K& key, bool last = true) {
    std::size_t p = pos_from_key(key);
    value_type v = std::move(items_[p]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(p));
    if (last) {
      items_.push_back(std::move(v));
    } else {
      items_.insert(items_.begin(), std::move(v));
    }
    recalc_index();
  }
  template <typename Range>
  void update(const Range& items) {
    for (const auto& [k, v] : items) {
      auto it = pos_.find(k);
      if (it != pos_.end()) {
        items_[it->second].second = v;
      } else {
        pos_.emplace(k, items_.size());
        items_.emplace_back(k, v);
      }
    }
    recalc_index();
  }
  void update(std::initializer_list<value_type> items) { update<std::initializer_list<value_type>>(items); }
  void clear() {
    items_.clear();
    recalc_index();
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& kv : items_) out.push_back(kv.first);
    return out;
  }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  void recalc_index() {
    pos_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) pos_.emplace(items_[i].first, i);
  }

  std::vector<value_type> items_;
  std::map<K, std::size_t> pos_;
};

// ---------------------------------------------------------------------------
// Text and bytes

// Large buffers (a wallet file's text and its decrypted and inflated
// copies) are given back to the system as soon as they are freed, instead
// of staying in the heap after the first large file: keeps the peak memory
// of loading a big wallet near its working set.  Called once at start.
void tune_process_allocator();

// The byte and text helpers of core/bytes.h over a dynamic value.  A JSON
// value that is neither text nor bytes fails with TypeError "Not a string
// or bytes like object".
template <std::same_as<json> J>
Bytes to_bytes(const J& value, std::string_view encoding = "utf8");
// (Not an overload of to_string: nlohmann's own to_string(json), found by
// argument-dependent lookup, would win.)
template <std::same_as<json> J>
std::string json_to_string(const J& value, std::string_view encoding = "utf8");

// A JSON value that is no text is not hex.
template <std::same_as<json> J>
bool is_hex_str(const J& value) {
  return value.is_string() && is_hex_str(std::string_view(value.template get_ref<const std::string&>()));
}
template <std::same_as<json> J>
bool is_hash256_str(const J& value) {
  return value.is_string() && is_hash256_str(std::string_view(value.template get_ref<const std::string&>()));
}

// Over dynamic values: an integer (truth values count as integers; exact
// decimals do not); an integer or a binary float.
bool is_integer(const json& value);
bool is_non_negative_integer(const json& value);
bool is_int_or_float(const json& value);
bool is_non_negative_int_or_float(const json& value);

// Consecutive slices of `size` items (the last may be shorter); ValueError
// "size must be positive, not <size>" for a size below 1.
template <typename T>
std::vector<std::vector<T>> chunks(const std::vector<T>& items, long long size) {
  if (size < 1) throw ValueError("size must be positive, not " + std::to_string(size));
  std::vector<std::vector<T>> out;
  const auto n = static_cast<std::size_t>(size);
  for (std::size_t i = 0; i < items.size(); i += n) {
    auto end = std::min(items.size(), i + n);
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                     items.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// "4.0.9" -> {4, 0, 9}; compare versions as these vectors.  ValueError
// "invalid literal for int() with base 10: '<part>'" for a bad part.
std::vector<int64_t> versiontuple(std::string_view text);

// "2of3..." -> {2, 3}; anything not starting with <m>of<n> -> nullopt.
std::optional<std::pair<int, int>> multisig_type(std::string_view wallet_type);

// Indices of the set bits, lowest first (77 -> 0, 2, 3, 6).  The big-integer
// form raises ValueError for a negative value.
std::vector<int> list_enabled_bits(uint64_t x);
std::vector<int> list_enabled_bits(const Decimal::Int& x);

// ---------------------------------------------------------------------------
// Randomness

// Fills the buffer from the operating system's cryptographic source.
void random_bytes(std::span<std::uint8_t> out);
// Uniform 1 <= k < bound from the cryptographic source (rejection sampling);
// ValueError for a bound below 2.
uint64_t randrange(uint64_t bound);
Decimal::Int randrange(const Decimal::Int& bound);

// A copy in random order (a non-cryptographic source is enough).
std::mt19937_64& shuffle_rng();
template <typename T>
std::vector<T> random_shuffled_copy(std::vector<T> items) {
  std::shuffle(items.begin(), items.end(), shuffle_rng());
  return items;
}
// A uniformly chosen item of a non-empty list (the same source).
template <typename T>
const T& random_element(const std::vector<T>& items) {
  std::uniform_int_distribution<std::size_t> pick(0, items.size() - 1);
  return items[pick(shuffle_rng())];
}

// ---------------------------------------------------------------------------
// Console

// The text form of one value for print_msg: texts as they are, numbers and
// amounts in their text forms, other dynamic values in literal form.
std::string text_form(const json& value);
std::string text_form(double value);
inline std::string text_form(std::string_view value) { return std::string(value); }
inline std::string text_form(const std::string& value) { return value; }
inline std::string text_form(const char* value) { return value; }
inline std::string text_form(bool value) { return value ? "True" : "False"; }
inline std::string text_form(const Decimal& value) { return value.to_sci_string(); }
inline std::string text_form(const Satoshis& value) { return value.to_string(); }
inline std::string text_form(const Fiat& value) { return value.to_string(); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string text_form(T value) {
  return std::to_string(value);
}

namespace detail {
void write_line(std::FILE* stream, const std::string& line);
template <typename... Args>
std::string join_text_forms(const Args&... args) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), line += text_form(args), first = false), ...);
  return line;
}
}  // namespace detail

// The text forms joined by single blanks, a line break, flushed.
template <typename... Args>
void print_msg(const Args&... args) {
  detail::write_line(stdout, detail::join_text_forms(args...));
}
template <typename... Args>
void print_stderr(const Args&... args) {
  detail::write_line(stderr, detail::join_text_forms(args...));
}

// Writes the prompt (if not empty) to standard output and reads one line
// from standard input, without its line break; nullopt at end of input.
std::optional<std::string> raw_input(std::string_view prompt = "");
// The process-wide line-input function (raw_input unless replaced, e.g. by
// a front end or a test).  An empty function restores raw_input.
using LineInputFunc = std::function<std::optional<std::string>(std::string_view prompt)>;
void set_line_input(LineInputFunc func);
std::optional<std::string> line_input(std::string_view prompt = "");

// ---------------------------------------------------------------------------
// Template definitions

template <std::same_as<json> J>
Bytes to_bytes(const J& value, std::string_view encoding) {
  if (value.is_binary() && !is_json_decimal(value))
    return Bytes(value.get_binary().begin(), value.get_binary().end());
  if (value.is_string()) return to_bytes(std::string_view(value.template get_ref<const std::string&>()), encoding);
  throw TypeError("Not a string or bytes like object");
}

template <std::same_as<json> J>
std::string json_to_string(const J& value, std::string_view encoding) {
  if (value.is_binary() && !is_json_decimal(value)) {
    const auto& b = value.get_binary();
    return to_string(std::span<const std::uint8_t>(b.data(), b.size()), encoding);
  }
  if (value.is_string()) return value.template get_ref<const std::string&>();
  throw TypeError("Not a string or bytes like object");
}

}  // namespace vantorel
