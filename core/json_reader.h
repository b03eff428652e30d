// The JSON reader beneath json_decode, for code that builds its own
// containers from a document in the same pass (the wallet database builds
// its stored maps straight from the file text this way).
//
// The reader holds the lexical rules of core/json.h: strict RFC 8259, exact
// decimals, 64-bit integers, repeated keys (first position, last value), a
// nesting limit of 1000 containers, and a NUL byte after the value ending
// the input.  A caller that builds objects of its own reads their members
// with the primitives below and resolves repeated keys with
// merge_repeated_keys(), so that both readers accept the same texts and give
// the same values.  Included only by the sources that read JSON this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace vantorel::detail {

// Containers nested deeper than this are not decoded.
inline constexpr std::size_t kJsonDecodeMaxDepth = 1000;

// Whether the text begins with a UTF-8 byte-order mark (not JSON).
bool json_text_has_bom(std::string_view text);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole document as one value; nothing for text that is not JSON.
  // (Callers check for a byte-order mark first.)
  std::optional<json> run();

  // Primitives for a caller's own containers.
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // The next byte to read: everything before it is consumed.
  const char* position() const noexcept { return p_; }
  // Whether the next byte is `c` (no white space is skipped).
  bool next_is(char c) const { return p_ != end_ && *p_ == c; }
  // Steps over the next byte when it is `c`.
  bool consume(char c) {
    if (!next_is(c)) return false;
    ++p_;
    return true;
  }
  // After the document's value: only white space up to the end (or a NUL).
  bool at_document_end() {
    skip_ws();
    return p_ == end_ || *p_ == '\0';
  }
  // A value of any kind, read as json_decode reads it; `depth` counts the
  // containers around it.
  bool parse_value(json& out, std::size_t depth);
  // A text after its opening quote, up to and past the closing one.
  bool parse_string(std::string& out);

  // Resolves repeated keys among items[base..]: the first position keeps
  // the last value.  Returns false when there were none (items unchanged).
  template <typename Value>
  bool merge_repeated_keys(std::vector<std::pair<std::string, Value>>& items, std::size_t base) {
    if (!has_duplicates(items, base)) return false;
    std::unordered_map<std::string_view, std::size_t> pos;
    std::vector<std::size_t> order;  // item index per output slot
    for (std::size_t i = base; i < items.size(); ++i) {
      auto [it, inserted] = pos.emplace(items[i].first, order.size());
      if (inserted) {
        order.push_back(i);
      } else {
        order[it->second] = i;
      }
    }
    std::vector<std::pair<std::string, Value>> merged;
    merged.reserve(order.size());
    for (std::size_t slot = 0; slot < order.size(); ++slot) {
      // The key of the first occurrence (they are all equal).
      std::string key = items[order[slot]].first;
      merged.emplace_back(std::move(key), std::move(items[order[slot]].second));
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(base), items.end());
    for (auto& item : merged) items.push_back(std::move(item));
    return true;
  }

 private:
  static constexpr uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr uint64_t kHighs = 0x8080808080808080ULL;

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool literal(const char* word, std::size_t n);
  bool parse_object(json& out, std::size_t depth);
  bool parse_array(json& out, std::size_t depth);
  bool parse_number(json& out);
  std::size_t plain_run() const;
  bool skip_utf8();
  int hex4();
  static void put_utf8(std::string& s, uint32_t cp);

  template <typename Value>
  bool has_duplicates(const std::vector<std::pair<std::string, Value>>& items, std::size_t base) {
    const std::size_t n = items.size() - base;
    if (n < 2) return false;
    if (n <= 8) {
      for (std::size_t i = base; i < items.size(); ++i)
        for (std::size_t j = i + 1; j < items.size(); ++j)
          if (items[i].first == items[j].first) return true;
      return false;
    }
    // Open addressing over item indices (+1; 0 is empty), reused between objects.
    std::size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, 0);
    const std::size_t mask = cap - 1;
    std::hash<std::string_view> hasher;
    for (std::size_t i = base; i < items.size(); ++i) {
      const std::string_view key = items[i].first;
      std::size_t h = hasher(key) & mask;
      while (slots_[h] != 0) {
        if (items[slots_[h] - 1].first == key) return true;
        h = (h + 1) & mask;
      }
      slots_[h] = i + 1;
    }
    return false;
  }

  const char* p_;
  const char* end_;
  // Members and items wait here until their container closes, so that every
  // container is allocated once at its final size.
  std::vector<std::pair<std::string, json>> members_;
  std::vector<json> items_;
  std::vector<std::size_t> slots_;
};

}  // namespace vantorel::detail
