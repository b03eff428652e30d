// The program's JSON writer and reader.
#include "core/json.h"
#include "core/json_reference.h"
#include "core/json_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/i18n.h"
#include "core/literal.h"
#include "core/logging.h"

namespace vantorel {

namespace {

// Nesting limits: deeper documents are not decoded (the text comes back
// unchanged) and deeper values are not written as JSON.
constexpr std::size_t kDecodeMaxDepth = detail::kJsonDecodeMaxDepth;
// Writer::write calls itself once per level, so this bounds its use of the call stack. The root
// value is at depth 0.
constexpr std::size_t kWriteMaxDepth = 2000;

using ObjectVector = std::vector<json::object_t::value_type>;

// Appending through this view makes no check for an existing key, so both readers look for
// repeated keys themselves when an object closes.
ObjectVector& object_vector(json& obj) { return static_cast<ObjectVector&>(obj.get_ref<json::object_t&>()); }

// The view points into the buffer of `v` and is valid only while `v` lives unchanged.
std::string_view binary_text(const json& v) {
  const auto& b = v.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

const char kHex[] = "0123456789abcdef";

// Appends the text of one value to `out`, recursing through arrays and objects. After an exception
// `out` holds a partial text that must not be used.
class Writer {
 public:
  explicit Writer(const JsonWriteOptions& o) : o_(o) {
    if (o_.compact) {
      item_sep_ = ",";
      key_sep_ = ":";
    } else {
      // With indentation a line break follows each comma, so a space there would be left trailing
      // at the end of the line.
      item_sep_ = o_.indent >= 0 ? "," : ", ";
      key_sep_ = ": ";
    }
  }

  void write(const json& v, std::size_t depth) {
    if (depth > kWriteMaxDepth) throw TypeError("value nested too deeply for JSON");
    switch (v.type()) {
      case json::value_t::null:
        out += "null";
        break;
      case json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
      case json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
      case json::value_t::number_float: {
        const double d = v.get<double>();
        // These three words are not JSON. json_decode refuses a document that contains one of them
        // as a value.
        if (std::isnan(d)) {
          out += "NaN";
        } else if (std::isinf(d)) {
          out += d > 0 ? "Infinity" : "-Infinity";
        } else {
          out += float_repr(d);
        }
        break;
      }
      case json::value_t::string:
        write_string(v.get_ref<const std::string&>());
        break;
      case json::value_t::binary:
        if (is_json_decimal(v)) {
          // The stored text is written as it is, so no digit is lost: 0.10 stays 0.10, or becomes
          // "0.10" with decimals_as_text.
          if (o_.decimals_as_text) {
            write_string(binary_text(v));
          } else {
            out += binary_text(v);
          }
        } else {
          // Plain bytes become a string of lower-case hex digits, two per byte: 0x0f 0xa0 gives
          // "0fa0". Read back, that is a string and no longer bytes.
          const auto& b = v.get_binary();
          out.push_back('"');
          for (std::uint8_t byte : b) {
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
          }
          out.push_back('"');
        }
        break;
      case json::value_t::array: {
        // Handled apart so that an indented empty array stays "[]" and is not spread over two
        // lines.
        if (v.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep_;
          first = false;
          newline(depth + 1);
          write(item, depth + 1);
        }
        newline(depth);
        out.push_back(']');
        break;
      }
      case json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        const auto& obj = v.get_ref<const json::object_t&>();
        // Sorting pointers leaves the value itself untouched and copies no members. Without
        // sort_keys they keep the object's own order.
        std::vector<const json::object_t::value_type*> items;
        items.reserve(obj.size());
        for (const auto& kv : obj) items.push_back(&kv);
        if (o_.sort_keys) {
          // Strings compare by unsigned byte, which for UTF-8 is the order of the code points.
          std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto* kv : items) {
          if (!first) out += item_sep_;
          first = false;
          newline(depth + 1);
          write_string(kv->first);
          out += key_sep_;
          write(kv->second, depth + 1);
        }
        newline(depth);
        out.push_back('}');
        break;
      }
      case json::value_t::discarded:
        throw TypeError("a discarded value cannot be written as JSON");
    }
  }

  std::string out;

 private:
  void newline(std::size_t depth) {
    // A negative indent means one line. An indent of 0 still breaks lines, only without leading
    // spaces.
    if (o_.indent < 0) return;
    out.push_back('\n');
    out.append(depth * static_cast<std::size_t>(o_.indent), ' ');
  }

  void escape_u(uint32_t unit) {
    // Writes exactly four hex digits, so a unit above 0xFFFF must be split into surrogates by the
    // caller.
    out += "\\u";
    out.push_back(kHex[(unit >> 12) & 0xF]);
    out.push_back(kHex[(unit >> 8) & 0xF]);
    out.push_back(kHex[(unit >> 4) & 0xF]);
    out.push_back(kHex[unit & 0xF]);
  }

  void write_string(std::string_view s) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < s.size()) {
      // Copy a run of characters that need no escape in one go.
      std::size_t run = pos;
      while (run < s.size()) {
        const auto c = static_cast<unsigned char>(s[run]);
        // 0x7F is legal unescaped in JSON but is escaped when ensure_ascii is set. Bytes from 0x80
        // up stop the run so that they are checked as UTF-8 below.
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (c == 0x7F && o_.ensure_ascii)) break;
        ++run;
      }
      out.append(s.substr(pos, run - pos));
      pos = run;
      if (pos >= s.size()) break;
      const auto c = static_cast<unsigned char>(s[pos]);
      if (c < 0x80) {
        ++pos;
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default: escape_u(c); break;
        }
        continue;
      }
      std::size_t start = pos;
      // Moves `pos` past the character, so the bytes from `start` to `pos` are the whole sequence.
      auto cp = utf8_decode(s, pos);
      if (!cp) throw TypeError("text is not valid UTF-8");
      if (!o_.ensure_ascii) {
        out.append(s.substr(start, pos - start));
      } else if (*cp >= 0x10000) {
        // Code points above 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600: the upper ten
        // bits give 0xD83D, the lower ten 0xDE00.
        const uint32_t v = *cp - 0x10000;
        escape_u(0xD800 + (v >> 10));
        escape_u(0xDC00 + (v & 0x3FF));
      } else {
        escape_u(*cp);
      }
    }
    out.push_back('"');
  }

  // A reference, not a copy: the options must outlive the writer, as they do in json_dumps.
  const JsonWriteOptions& o_;
  const char* item_sep_;
  const char* key_sep_;
};

// Builds the value from the parser's events; numbers with a fraction or
// exponent (and integers too large for 64 bits) become exact decimals.
class DecodeHandler {
 public:
  // Original texts of numbers that were replaced before parsing, by the
  // ordinal of the number among the parser's float events.
  using Overrides = std::unordered_map<std::size_t, std::string>;
  explicit DecodeHandler(const Overrides* overrides = nullptr) : overrides_(overrides) {}

  json root;
  // Tells reference_decode that the failure was only a number too large for a double, so a second
  // pass with masked numbers may succeed.
  bool overflow_seen = false;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool b) { return put(json(b)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Numbers that fit are stored signed, so that 5 has the same type whether it was read or built
    // from an int64_t. Only 2^63 and above stay unsigned.
    if (v <= static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max()))
      return put(json(static_cast<int64_t>(v)));
    return put(json(v));
  }
  bool number_float(json::number_float_t, const json::string_t& token) {
    const std::string* text = &token;
    if (overrides_) {
      // In the second pass the token seen here may be a mask such as "0e000"; the override gives
      // back the text that really stood there.
      auto it = overrides_->find(float_ordinal_);
      if (it != overrides_->end()) text = &it->second;
    }
    ++float_ordinal_;
    auto canonical = Decimal::canonical_text(*text);
    if (!canonical) return false;  // exponent beyond range: not decodable
    return put(json::binary(std::vector<std::uint8_t>(canonical->begin(), canonical->end()),
                            kJsonDecimalSubtype));
  }
  bool string(json::string_t& s) { return put(json(std::move(s))); }
  // JSON text has no binary values; returning false stops the parser.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    // The stack holds the open containers, so its size is the nesting depth, the same count
    // JsonReader passes along as `depth`.
    if (stack_.size() >= kDecodeMaxDepth) return false;
    // The pointer stays valid while the container is open: its parent gets no further element
    // until it closes, so the parent's storage does not move.
    stack_.push_back(put_ref(json::object()));
    return true;
  }
  bool key(json::string_t& k) {
    auto& vec = object_vector(*stack_.back());
    // The member is added with null at once, and the next value event fills it through `pending_`.
    // A nested container takes the slot before its own keys change `pending_`.
    vec.emplace_back(std::move(k), nullptr);
    pending_ = &vec.back().second;
    return true;
  }
  bool end_object() {
    // Assigns in place, so the pointers held for outer containers stay good.
    dedupe(*stack_.back());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kDecodeMaxDepth) return false;
    stack_.push_back(put_ref(json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (e.id == 406) overflow_seen = true;  // a number beyond the range of double
    return false;
  }

 private:
  bool put(json&& v) {
    put_ref(std::move(v));
    return true;
  }
  json* put_ref(json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<json::array_t&>();
      // The array may reallocate here, which is harmless because its earlier elements are all
      // closed and no longer pointed to.
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  // A repeated key keeps its first position and takes the last value.
  static void dedupe(json& obj) {
    auto& vec = object_vector(obj);
    const std::size_t n = vec.size();
    if (n < 2) return;
    bool dup = false;
    // Up to 8 members are compared pair by pair, at most 28 comparisons, which saves building a
    // hash set.
    if (n <= 8) {
      for (std::size_t i = 0; i < n && !dup; ++i)
        for (std::size_t j = i + 1; j < n && !dup; ++j) dup = vec[i].first == vec[j].first;
    } else {
      std::unordered_set<std::string_view> seen;
      seen.reserve(n);
      for (const auto& kv : vec) {
        if (!seen.insert(kv.first).second) {
          dup = true;
          break;
        }
      }
    }
    if (!dup) return;
    json fresh = json::object();
    auto& out = object_vector(fresh);
    std::unordered_map<std::string, std::size_t> pos;
    for (auto& kv : vec) {
      // The emplace leaves an existing key alone and returns its slot. {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      auto [it, inserted] = pos.emplace(kv.first, out.size());
      if (inserted) {
        out.emplace_back(kv.first, std::move(kv.second));
      } else {
        out[it->second].second = std::move(kv.second);
      }
    }
    obj = std::move(fresh);
  }

  std::vector<json*> stack_;
  json* pending_ = nullptr;
  const Overrides* overrides_;
  // Counts float events in document order and must agree with the ordinals
  // mask_out_of_range_numbers gives out, or an override would land on another number.
  std::size_t float_ordinal_ = 0;
};

// Whether `token` is exactly one JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number_token(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  auto digit = [&](std::size_t k) { return k < n && token[k] >= '0' && token[k] <= '9'; };
  if (i < n && token[i] == '-') ++i;
  if (!digit(i)) return false;
  // After a leading zero no further digit is taken, so "01" stops at index 1 and fails the length
  // test at the end.
  if (token[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && token[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// The parser refuses numbers whose binary value would be infinite, although
// their exact text is all we keep.  This pass replaces every number token
// that does not fit a double by a finite token of the same length and
// records its text under its ordinal among the parser's float events
// (numbers with a fraction or exponent, and integers beyond 64 bits).
std::string mask_out_of_range_numbers(std::string_view text, DecodeHandler::Overrides& overrides) {
  // Works on a copy of the text. Masks have the length of what they replace, so the indices stay
  // right throughout.
  std::string out(text);
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      // Digits inside strings are text and must not be masked. A backslash takes the next
      // character with it, so \" does not end the string.
      ++i;
      while (i < out.size() && out[i] != '"') i += (out[i] == '\\') ? 2 : 1;
      ++i;
      continue;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) {
      ++i;
      continue;
    }
    // strchr also matches the terminating NUL of its list, hence the extra test for '\0' in the
    // loop below.
    std::size_t start = i;
    while (i < out.size() && std::strchr("+-0123456789.eE", out[i]) != nullptr && out[i] != '\0') ++i;
    const std::string_view token = std::string_view(out).substr(start, i - start);
    // A run that is not one JSON number leaves the document invalid: mask
    // nothing there, or "1.e999" would turn into a valid number.
    if (!is_json_number_token(token)) continue;
    bool is_float = token.find_first_of(".eE") != std::string_view::npos;
    if (!is_float) {
      // Integers are split as the parser does it: signed for a leading minus, else unsigned.
      // 18446744073709551615 fits and raises no float event; one more does not fit and raises one.
      int64_t si = 0;
      uint64_t ui = 0;
      const char* b = token.data();
      const char* e = b + token.size();
      const bool fits = token.front() == '-' ? std::from_chars(b, e, si).ec == std::errc()
                                             : std::from_chars(b, e, ui).ec == std::errc();
      is_float = !fits;
    }
    if (!is_float) continue;
    double d = 0;
    const bool negative = token.front() == '-';
    auto res = std::from_chars(token.data(), token.data() + token.size(), d);
    // The shortest masks are "0e0" and "-0e0", three and four characters.
    const std::size_t need = negative ? 4 : 3;
    if (res.ec == std::errc::result_out_of_range && token.size() >= need) {
      // Copied before the replacement, because `token` is a view into `out`. "1e999" becomes
      // "0e000" and "-1e999" becomes "-0e000".
      overrides.emplace(ordinal, std::string(token));
      std::string repl = negative ? "-0e" : "0e";
      repl.append(token.size() - repl.size(), '0');
      out.replace(start, token.size(), repl);
    }
    // Counted for numbers that were not masked too: in [1.5, 1e999] the override belongs to
    // ordinal 1.
    ++ordinal;
  }
  return out;
}

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// The earlier reader: nlohmann's SAX parser into DecodeHandler, with a second
// pass over masked numbers when one of them does not fit a double.
std::optional<json> reference_decode(std::string_view text) {
  // A byte-order mark is not JSON (the parser would skip it silently).
  if (starts_with_bom(text)) return std::nullopt;
  // Strict mode refuses text after the value, and the last argument refuses comments. Exceptions
  // count as a failed parse.
  auto parse = [](std::string_view input, DecodeHandler& handler) {
    const char* begin = input.data();
    const char* end = begin + input.size();
    try {
      return json::sax_parse(begin, end, &handler, json::input_format_t::json, true, false);
    } catch (const std::exception&) {
      return false;
    }
  };
  DecodeHandler handler;
  if (parse(text, handler)) return std::move(handler.root);
  // Any other failure is final; masking could not make such a text valid.
  if (!handler.overflow_seen) return std::nullopt;
  DecodeHandler::Overrides overrides;
  const std::string masked = mask_out_of_range_numbers(text, overrides);
  // A fresh handler is needed: the first one holds a half-built value and an advanced ordinal.
  DecodeHandler second(&overrides);
  if (parse(masked, second)) return std::move(second.root);
  return std::nullopt;
}

}  // namespace

namespace detail {

// The reader json_decode uses: one recursive-descent pass over the text that
// builds the values directly.  It accepts exactly what nlohmann's strict
// parser accepts (RFC 8259: no comments, no trailing commas, no NaN words,
// well-formed UTF-8 inside strings, paired surrogates in \u escapes) and
// keeps the number rules above.  Members and items wait on scratch stacks
// until their container closes, so that every container is allocated once
// at its final size (and keys are moved, never copied).

bool json_text_has_bom(std::string_view text) { return starts_with_bom(text); }

// Yields nothing unless one complete value, with optional white space around it, makes up the
// text. After a failure the scratch stacks may still hold members, so a reader is meant for one
// run.
std::optional<json> JsonReader::run() {
  json root;
  skip_ws();
  if (!parse_value(root, 0)) return std::nullopt;
  skip_ws();
  // nlohmann's lexer takes a NUL byte for the end of the input: whatever
  // follows one after the value is not looked at.
  if (p_ != end_ && *p_ != '\0') return std::nullopt;
  return root;
}

bool JsonReader::literal(const char* word, std::size_t n) {
  // What follows the word is not checked here. In "truex" the x is left over, and the caller
  // refuses it because it expects a separator, a closing bracket or the end.
  if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
  p_ += n;
  return true;
}

bool JsonReader::parse_value(json& out, std::size_t depth) {
  // Callers have already skipped white space, so `p_` is at the first character of the value.
  if (p_ == end_) return false;
  switch (*p_) {
    case '{':
      return parse_object(out, depth);
    case '[':
      return parse_array(out, depth);
    case '"': {
      ++p_;
      std::string s;
      if (!parse_string(s)) return false;
      out = json(std::move(s));
      return true;
    }
    case 't':
      if (!literal("true", 4)) return false;
      out = true;
      return true;
    case 'f':
      if (!literal("false", 5)) return false;
      out = false;
      return true;
    case 'n':
      if (!literal("null", 4)) return false;
      out = nullptr;
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
      return false;
  }
}

bool JsonReader::parse_object(json& out, std::size_t depth) {
  if (depth >= kJsonDecodeMaxDepth) return false;
  ++p_;  // '{'
  // Members of the enclosing objects lie below `base`; this object's own are pushed above it.
  // Nested objects remove theirs on closing, so they never mix.
  const std::size_t base = members_.size();
  skip_ws();
  if (p_ != end_ && *p_ == '}') {
    ++p_;
    out = json::object();
    return true;
  }
  while (true) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    std::string key;
    if (!parse_string(key)) return false;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    json value;
    if (!parse_value(value, depth + 1)) return false;
    members_.emplace_back(std::move(key), std::move(value));
    skip_ws();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      // The loop then demands a quote, which is what refuses a trailing comma as in {"a":1,}.
      skip_ws();
      continue;
    }
    if (*p_ != '}') return false;
    ++p_;
    break;
  }
  out = json::object();
  auto& vec = object_vector(out);
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
  const std::size_t n = members_.size() - base;
  // Looked for only once the object is complete, so the usual case without repeats needs no map.
  if (has_duplicates(members_, base)) {
    // A repeated key keeps its first position and takes the last value.
    std::unordered_map<std::string_view, std::size_t> pos;
    // For {"a":1,"b":2,"a":3} the slots are first members 0 and 1; the second "a" changes slot 0
    // to member 2, which gives {"a":3,"b":2}.
    std::vector<std::size_t> order;  // member index per output slot
    for (std::size_t i = base; i < members_.size(); ++i) {
      auto [it, inserted] = pos.emplace(members_[i].first, order.size());
      if (inserted) {
        order.push_back(i);
      } else {
        order[it->second] = i;
      }
    }
    vec.reserve(order.size());
    for (std::size_t slot = 0; slot < order.size(); ++slot) {
      // The key comes from the first occurrence (they are all equal).
      auto& value = members_[order[slot]].second;
      vec.emplace_back(std::string(members_[order[slot]].first), std::move(value));
    }
  } else {
    vec.reserve(n);
    for (auto it = first; it != members_.end(); ++it) vec.emplace_back(std::move(it->first), std::move(it->second));
  }
  // Brings the stack back to `base`, which the enclosing object relies on to find its own members.
  members_.erase(first, members_.end());
  return true;
}

bool JsonReader::parse_array(json& out, std::size_t depth) {
  if (depth >= kJsonDecodeMaxDepth) return false;
  ++p_;  // '['
  // Works as in parse_object: items from `base` up belong to this array.
  const std::size_t base = items_.size();
  skip_ws();
  if (p_ != end_ && *p_ == ']') {
    ++p_;
    out = json::array();
    return true;
  }
  while (true) {
    json value;
    if (!parse_value(value, depth + 1)) return false;
    items_.push_back(std::move(value));
    skip_ws();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      // No check for "]" follows, so a trailing comma fails in parse_value.
      skip_ws();
      continue;
    }
    if (*p_ != ']') return false;
    ++p_;
    break;
  }
  out = json::array();
  auto& arr = out.get_ref<json::array_t&>();
  const auto first = items_.begin() + static_cast<std::ptrdiff_t>(base);
  arr.reserve(items_.size() - base);
  // The items are moved, not copied, so nested containers keep their storage.
  arr.insert(arr.end(), std::make_move_iterator(first), std::make_move_iterator(items_.end()));
  items_.erase(first, items_.end());
  return true;
}

// Length of the run from p_ that needs no attention: no quote, backslash,
// control character or non-ASCII byte.
std::size_t JsonReader::plain_run() const {
  const char* q = p_;
  while (end_ - q >= 8) {
    // memcpy reads the eight bytes without needing them aligned.
    uint64_t w;
    std::memcpy(&w, q, 8);
    // The xor turns a byte equal to the quote into zero, and the expression below raises the high
    // bit of zero bytes. Bytes under 0x20 raise it through the subtraction, bytes from 0x80 up
    // through `w` itself.
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    const uint64_t special = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                             ((w - kOnes * 0x20) & ~w) | w;
    // A borrow between bytes can also mark an ordinary one. That only ends the fast loop early,
    // since the byte loop below decides exactly where the run ends.
    if ((special & kHighs) != 0) break;
    q += 8;
  }
  while (q != end_) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++q;
  }
  return static_cast<std::size_t>(q - p_);
}

// One well-formed UTF-8 sequence at p_ (lead byte >= 0x80); false if the
// bytes are ill-formed.
bool JsonReader::skip_utf8() {
  const auto b0 = static_cast<unsigned char>(*p_);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The narrowed second byte refuses overlong forms after 0xE0 and 0xF0, surrogates after 0xED
    // and code points above U+10FFFF after 0xF4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  // Comes before any look at the later bytes, so a sequence cut off by the end is not read past
  // it.
  if (static_cast<std::size_t>(end_ - p_) < len) return false;
  const auto b1 = static_cast<unsigned char>(p_[1]);
  if (b1 < lo || b1 > hi) return false;
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(p_[k]);
    if (b < 0x80 || b > 0xBF) return false;
  }
  p_ += len;
  return true;
}

int JsonReader::hex4() {
  // Returns -1 for too few characters or a non-hex one and leaves `p_` where it was; otherwise
  // moves past the four digits.
  if (end_ - p_ < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = p_[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  p_ += 4;
  return v;
}

void JsonReader::put_utf8(std::string& s, uint32_t cp) {
  // The length follows from the size of the code point. U+20AC takes three bytes: E2 82 AC.
  // Surrogates must not get here; parse_string has combined or refused them.
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text after an opening quote, up to and past the closing one.
bool JsonReader::parse_string(std::string& out) {
  const char* start = p_;
  // Fast path: no escapes, the text is the bytes themselves.
  while (true) {
    p_ += plain_run();
    // The text ended before the closing quote.
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.assign(start, p_);
      ++p_;
      return true;
    }
    if (c == '\\') break;
    // Control characters, line breaks included, are allowed in a string only as escapes.
    if (c < 0x20) return false;
    if (!skip_utf8()) return false;
  }
  // The first backslash has been reached: keep what was read so far and go on piece by piece,
  // since the result now differs from the source bytes.
  out.assign(start, p_);
  while (true) {
    const char* run = p_;
    p_ += plain_run();
    out.append(run, p_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const char* seq = p_;
      if (!skip_utf8()) return false;
      out.append(seq, p_);
      continue;
    }
    // A backslash.
    ++p_;
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const int u1 = hex4();
        if (u1 < 0) return false;
        uint32_t cp = static_cast<uint32_t>(u1);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          const int u2 = hex4();
          if (u2 < 0xDC00 || u2 > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(u2) - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A low surrogate with no high one before it.
          return false;
        }
        put_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
}

bool JsonReader::parse_number(json& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !is_digit(*p_)) return false;
  const char* digits = p_;
  // A leading zero stands alone: in "01" the 1 is left over and makes the caller fail.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  const char* digits_end = p_;
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    // At least one digit must follow the point, so "1." is refused.
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (!is_float) {
    const std::size_t nd = static_cast<std::size_t>(digits_end - digits);
    uint64_t v = 0;
    bool fits = true;
    if (nd <= 19) {  // below 10^19 < 2^64: no overflow
      for (const char* q = digits; q != digits_end; ++q) v = v * 10 + static_cast<uint64_t>(*q - '0');
    } else {
      // Twenty digits or more may or may not fit, as 2^64 - 1 has twenty; from_chars reports the
      // overflow.
      fits = std::from_chars(digits, digits_end, v).ec == std::errc();
    }
    constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (fits && !negative) {
      if (v <= kMaxSigned) {
        out = static_cast<int64_t>(v);
      } else {
        out = v;
      }
      return true;
    }
    // The magnitude of the smallest int64_t is one above the largest, so -9223372036854775808 is
    // still an integer.
    if (fits && v <= kMaxSigned + 1) {
      // The smallest value is named directly, because its magnitude has no positive int64_t that
      // could be negated.
      out = v == kMaxSigned + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
      return true;
    }
    // Beyond 64 bits: an exact decimal like any other number.
  }
  // The text goes in with its sign and never passes through a double, so 0.1 stays exactly 0.1.
  auto canonical = Decimal::canonical_text(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  if (!canonical) return false;  // exponent beyond the decimal range
  out = json::binary(std::vector<std::uint8_t>(canonical->begin(), canonical->end()), kJsonDecimalSubtype);
  return true;
}

}  // namespace detail

namespace {


std::optional<json> try_decode(std::string_view text) {
  // A byte-order mark is not JSON.
  if (starts_with_bom(text)) return std::nullopt;
  // Every failure ends as an empty result, so callers need to handle only one kind.
  try {
    return detail::JsonReader(text).run();
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: not decodable, like any failure
  }
}

// "[Errno 2] No such file or directory: '/x'".
std::string os_error_text(int err, const std::filesystem::path& path) {
  // Takes the error number as an argument, so callers must save errno before any call that could
  // change it.
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + to_literal_string(path.string());
}

}  // namespace

json json_decimal(const Decimal& value) {
  // The subtype is what tells a decimal from plain bytes, as both are stored as binary values.
  std::string text = value.to_sci_string();
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonDecimalSubtype);
}

bool is_json_decimal(const json& value) {
  if (!value.is_binary()) return false;
  const auto& b = value.get_binary();
  return b.has_subtype() && b.subtype() == kJsonDecimalSubtype;
}

Decimal json_to_decimal(const json& value) {
  if (is_json_decimal(value)) return Decimal::from_string(binary_text(value));
  // Has to come before the integer test, which is also true for unsigned values: 2^63 read as
  // int64_t would turn negative.
  if (value.is_number_unsigned()) return Decimal::from_int(Decimal::Int(value.get<uint64_t>()));
  if (value.is_number_integer()) return Decimal(value.get<int64_t>());
  // Doubles are refused as well, since they do not hold an exact decimal.
  throw TypeError("not an exact decimal: " + to_literal(value));
}

void json_to_decimal(const json& value, Decimal& out) { out = json_to_decimal(value); }

json json_bytes(std::span<const std::uint8_t> bytes) {
  // Stored without a subtype, so is_json_decimal is false for it.
  return json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

bool is_json_bytes(const json& value) { return value.is_binary() && !is_json_decimal(value); }

std::string json_dumps(const json& value, const JsonWriteOptions& options) {
  // Throws TypeError for text that is not UTF-8, nesting beyond the limit and discarded values.
  Writer w(options);
  w.write(value, 0);
  return std::move(w.out);
}

std::string json_encode(const json& value) {
  JsonWriteOptions o;
  o.indent = 4;
  o.sort_keys = true;
  try {
    return json_dumps(value, o);
  } catch (const std::exception&) {
    // What the writer refuses is returned as literal text, which need not be JSON.
    return to_literal(value);
  }
}

json json_decode(std::string_view text) {
  auto v = try_decode(text);
  // Text that is not JSON comes back as a string value: abc and "abc" in quotes give the same
  // result, so callers cannot tell a failure from a JSON string.
  if (!v) return json(std::string(text));
  return std::move(*v);
}

json json_decode(const std::string& text) { return json_decode(std::string_view(text)); }
json json_decode(const char* text) { return json_decode(std::string_view(text)); }

json json_decode(const json& value) {
  // Only strings are decoded: the string "[1]" becomes an array and "5" a number, while a string
  // that is not JSON is returned as it is.
  if (!value.is_string()) return value;
  auto v = try_decode(value.get_ref<const std::string&>());
  if (!v) return value;
  return std::move(*v);
}

// The trip through text changes types: bytes become hex strings, doubles become exact decimals,
// and keys come out sorted.
json json_normalize(const json& value) { return json_decode(json_encode(value)); }

json read_json_file(const std::filesystem::path& path) {
  const auto& log = get_logger("util");
  std::string data;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::string cause = os_error_text(errno, path);
      log.warning("Cannot read JSON file: " + cause);
      throw FileImportFailed(cause);
    }
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is tried again; any other error closes the descriptor and
      // throws. The message is built before the close, which could change errno.
      if (n < 0) {
        if (errno == EINTR) continue;
        std::string cause = os_error_text(errno, path);
        ::close(fd);
        log.warning("Cannot read JSON file: " + cause);
        throw FileImportFailed(cause);
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // Covers the whole file. The reader itself checks UTF-8 only inside strings and would report
  // just invalid JSON.
  if (!is_valid_utf8(data)) {
    std::size_t pos = 0;
    // Steps through the characters up to the first that does not decode, to find the offset for
    // the message.
    while (pos < data.size() && utf8_decode(data, pos)) {
    }
    std::string cause = "'utf-8' codec can't decode byte 0x" +
                        std::string{kHex[static_cast<unsigned char>(data[pos]) >> 4],
                                    kHex[static_cast<unsigned char>(data[pos]) & 0xF]} +
                        " in position " + std::to_string(pos) + ": invalid utf-8 data";
    log.warning("Cannot read JSON file: " + cause);
    throw FileImportFailed(cause);
  }
  // Uses try_decode and not json_decode, so that bad text raises an error and does not pass as a
  // string value.
  auto v = try_decode(data);
  if (!v) {
    log.warning("Cannot read JSON file " + path.string() + ": invalid JSON");
    throw FileImportFailed(_("Invalid JSON code."));
  }
  return std::move(*v);
}

void write_json_file(const std::filesystem::path& path, const json& data) {
  JsonWriteOptions o;
  o.indent = 4;
  o.sort_keys = true;
  // Encode first: a value that cannot be written must not truncate the file.
  const std::string text = json_dumps(data, o);
  const auto& log = get_logger("util");
  // Always throws, so the code after a call to it runs only on success.
  auto fail = [&](int err) {
    std::string cause = os_error_text(err, path);
    log.warning("Cannot write JSON file: " + cause);
    throw FileExportFailed(cause);
  };
  // 0666 is reduced by the process umask. An existing file is emptied at this point.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // One write may take only part of the text, so the loop goes on from `done`.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as written only
  // after this succeeds.
  if (::close(fd) != 0) fail(errno);
}

namespace detail {

std::optional<json> json_decode_reference(std::string_view text) { return reference_decode(text); }

bool json_identical(const json& a, const json& b) {
  // Stricter than ==, which calls the integer 1 and the double 1.0 equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      // The loop tests only the end of `a`, so equal sizes are what keeps `ib` in range. Members
      // are compared in order: the same keys in another order are not identical.
      if (a.size() != b.size()) return false;
      auto ia = a.items().begin();
      auto ib = b.items().begin();
      for (; ia != a.items().end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !json_identical(ia.value(), ib.value())) return false;
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_identical(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::binary:
      // Compares the subtype along with the bytes, so a decimal never equals plain bytes.
      return a.get_binary() == b.get_binary();
    default:
      return a == b;
  }
}

}  // namespace detail

}  // namespace vantorel
