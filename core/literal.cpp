// Writer and reader of the literal notation.
#include "core/literal.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/decimal.h"

namespace vantorel {

namespace {

// The outermost value has depth 0, so values at depth 1000 are still written and whatever lies
// below them, scalars included, becomes "...". This also bounds the recursion of write.
constexpr std::size_t kWriteMaxDepth = 1000;
// Longest integer text converted to a decimal value.
constexpr std::size_t kMaxIntegerDigits = 4300;

const char kHex[] = "0123456789abcdef";

// Writes exactly the given number of hex digits, highest first, padded with zeros: 0xA with two
// digits gives "0a". Bits above that width are dropped, so callers pick a width that holds the
// value.
void append_hex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Printable in the notation's sense: everything except the "other" and
// "separator" categories, but the ASCII blank is printable.
bool is_printable(char32_t cp) {
  // The blank belongs to the space separator category, so it has to be let through before the
  // switch. A no-break space has the same category and is escaped.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Double quotes are used only when they save escaping: it's becomes "it's". A text with both
// kinds, or with neither, gets single quotes, and the callers escape each inner quote equal to the
// chosen one.
char choose_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  return (has_single && !has_double) ? '"' : '\'';
}

// Walks a value recursively and appends to one shared string, so nested containers need no
// temporary texts. The options are held by reference and must outlive the writer.
class LiteralWriter {
 public:
  explicit LiteralWriter(const LiteralWriteOptions& options) : options_(options) {}

  void write(const json& v, std::size_t depth) {
    if (depth > kWriteMaxDepth) {
      out += "...";
      return;
    }
    switch (v.type()) {
      case json::value_t::null:
      case json::value_t::discarded:
        out += "None";
        break;
      case json::value_t::boolean:
        out += v.get<bool>() ? "True" : "False";
        break;
      case json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
      case json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
      case json::value_t::number_float:
        out += float_repr(v.get<double>());
        break;
      case json::value_t::string:
        out += to_literal_string(v.get_ref<const std::string&>());
        break;
      case json::value_t::binary: {
        const auto& b = v.get_binary();
        std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
        // The bytes of a decimal are its text, so they are quoted as a string and not as a bytes
        // literal.
        if (is_json_decimal(v)) {
          out += "Decimal(";
          out += to_literal_string(raw);
          out += ")";
        } else {
          out += to_literal_bytes(raw);
        }
        break;
      }
      case json::value_t::array: {
        const bool tuple = options_.arrays_as_tuples;
        out.push_back(tuple ? '(' : '[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += ", ";
          first = false;
          write(item, depth + 1);
        }
        // Without the comma a one-element tuple would read back as its bare element, because the
        // reader takes (x) as x. An empty tuple needs none and stays ().
        if (tuple && v.size() == 1) out.push_back(',');
        out.push_back(tuple ? ')' : ']');
        break;
      }
      case json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.items()) {
          if (!first) out += ", ";
          first = false;
          out += to_literal_string(key);
          out += ": ";
          write(item, depth + 1);
        }
        out.push_back('}');
        break;
      }
    }
  }

  std::string out;

 private:
  const LiteralWriteOptions& options_;
};

// ---------------------------------------------------------------------------
// Reader

enum class Kind { None, Bool, Int, Float, Str, Bytes, List, Tuple, Dict };

// A parsed value with the kind it had in the notation. JSON alone loses this: lists and tuples
// both become arrays, and an integer beyond 64 bits is stored as a decimal just like a float. Map
// keys and dropped-key reports depend on the difference.
struct Value {
  json v;
  Kind kind;
};

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 99 is above each base in use, so callers can reject a non-digit with the same "not below base"
// test that rejects a digit too large for the base. The '\0' that peek gives at the end also
// yields 99.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Recursive-descent parser with one cursor, pos_. Each parsing method starts with the cursor on
// its first character and leaves it just behind its last. Errors report pos_, which is why some
// branches move it back before failing. Text and limits are only referenced and must outlive the
// reader.
class Reader {
 public:
  Reader(std::string_view text, const LiteralLimits& limits) : s_(text), limits_(limits) {}

  json read() {
    skip_blanks();
    if (at_end()) fail("empty literal");
    // Only the outermost value may be a map that drops items; the containers pass false for what
    // they hold.
    Value v = value(true);
    skip_blanks();
    if (!at_end()) fail("unexpected text after the literal");
    return std::move(v.v);
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw LiteralError(fmt::format("malformed literal at position {}: {}", pos_, what));
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // Returning '\0' past the end spares callers a bounds check. It cannot be mistaken for input,
  // since literal_eval refuses text that contains a null byte.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  void skip_blanks() {
    while (!at_end()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        // For a backslash before \r\n this skips the backslash and the \r; the \n then goes as an
        // ordinary blank in the next round.
        pos_ += 2;  // line continuation
      } else {
        break;
      }
    }
  }

  void enter() {
    // Counts open brackets of every type, including parentheses around a single value. With the
    // default limit of 100, the 101st nested bracket fails, which keeps the recursion bounded.
    if (++depth_ > limits_.max_depth) fail("nesting too deep");
  }
  void leave() { --depth_; }

  Value value(bool top_level_map_allowed) {
    skip_blanks();
    if (at_end()) fail("value expected");
    const char c = peek();
    if (c == '[') return list();
    if (c == '(') return paren();
    if (c == '{') return map(top_level_map_allowed && depth_ == 0);
    if (c == '\'' || c == '"') return string_literal(false, false);
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number(false);
    if (c == '-' || c == '+') {
      // Blanks may stand between sign and number, so "- 5" reads as -5, but a second sign fails
      // the check below.
      ++pos_;
      skip_blanks();
      if (!(is_digit(peek()) || (peek() == '.' && is_digit(peek(1))))) fail("number expected after sign");
      return number(c == '-');
    }
    if (is_ident_start(c)) {
      std::size_t start = pos_;
      while (!at_end() && is_ident_char(s_[pos_])) ++pos_;
      std::string_view word = s_.substr(start, pos_ - start);
      if (peek() == '\'' || peek() == '"') {
        // Accepts r and b at most once each, in either order and case, and u only alone: "br" and
        // "Rb" pass, "rr" and "ur" do not.
        bool raw = false, bytes = false, ok = word.size() <= 2;
        for (char w : word) {
          if (w == 'r' || w == 'R') {
            ok = ok && !raw;
            raw = true;
          } else if (w == 'b' || w == 'B') {
            ok = ok && !bytes;
            bytes = true;
          } else if ((w == 'u' || w == 'U') && word.size() == 1) {
          } else {
            ok = false;
          }
        }
        if (!ok) {
          // The cursor goes back to the prefix so that the error names its position and not that
          // of the quote.
          pos_ = start;
          fail("unsupported string prefix");
        }
        return string_literal(raw, bytes);
      }
      if (word == "None") return {json(nullptr), Kind::None};
      if (word == "True") return {json(true), Kind::Bool};
      if (word == "False") return {json(false), Kind::Bool};
      pos_ = start;
      fail("unknown name");
    }
    fail("unexpected character");
  }

  // Digits of the given base with single underscores between them.
  std::string digits(int base) {
    std::string out;
    while (!at_end()) {
      char c = s_[pos_];
      // An underscore is skipped only between two digits. In "1__0" the first one is followed by
      // another, so reading stops there and check_number_end rejects the number.
      if (c == '_' && !out.empty() && digit_value(peek(1)) < base) {
        ++pos_;
        continue;
      }
      if (digit_value(c) >= base || !(is_digit(c) || base == 16)) break;
      out.push_back(c);
      ++pos_;
    }
    return out;
  }

  void check_number_end() {
    if (peek() == 'j' || peek() == 'J') fail("complex numbers are not supported");
    // Catches what digits left behind: "0b12" stops at the 2 and fails here, as does "12abc".
    if (is_ident_char(peek())) fail("invalid number");
  }

  Value integer_value(bool negative, const std::string& text, int base) {
    if (text.size() > kMaxIntegerDigits) fail("integer too long");
    // Magnitude in 64 bits when it fits.
    uint64_t mag = 0;
    bool overflow = false;
    for (char c : text) {
      auto d = static_cast<uint64_t>(digit_value(c));
      // Tests before multiplying whether mag * base + d would pass the 64-bit limit. In base 10,
      // 18446744073709551615 just fits: before its last digit mag is 1844674407370955161, equal to
      // the bound. A last digit of 6 lowers the bound by one and counts as overflow.
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / static_cast<uint64_t>(base)) {
        overflow = true;
        break;
      }
      mag = mag * static_cast<uint64_t>(base) + d;
    }
    constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!overflow) {
      if (!negative) {
        if (mag <= kInt64Max) return {json(static_cast<int64_t>(mag)), Kind::Int};
        return {json(mag), Kind::Int};
      }
      if (mag <= kInt64Max) return {json(-static_cast<int64_t>(mag)), Kind::Int};
      // The magnitude 2^63 has no positive int64_t form, so it cannot be cast and negated like the
      // smaller ones. Negative numbers beyond it go on to the decimal branch, even if their
      // magnitude fits uint64_t.
      if (mag == kInt64Max + 1) return {json(std::numeric_limits<int64_t>::min()), Kind::Int};
    }
    std::string dec;
    if (base == 10) {
      dec = text;
    } else {
      // Decimal text is built in base 10, so digits of other bases are first summed into a big
      // integer: 0x10000000000000000 becomes 18446744073709551616.
      Decimal::Int v = 0;
      for (char c : text) v = v * base + digit_value(c);
      dec = v.str();
    }
    if (negative) dec.insert(dec.begin(), '-');
    return {json_decimal(Decimal::from_string(dec)), Kind::Int};
  }

  // The sign has already been consumed by value, so the cursor is on a digit or a dot and the sign
  // only arrives as a flag.
  Value number(bool negative) {
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                          peek(1) == 'b' || peek(1) == 'B')) {
      const char p = peek(1);
      const int base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : 2;
      pos_ += 2;
      // digits refuses a leading underscore, so the one allowed after the prefix, as in 0x_ff, is
      // skipped here.
      if (peek() == '_') ++pos_;
      std::string d = digits(base);
      if (d.empty()) fail("invalid number");
      check_number_end();
      return integer_value(negative, d, base);
    }
    std::string int_part = digits(10);
    bool is_float = false;
    std::string text = int_part;
    if (peek() == '.') {
      ++pos_;
      // The dot alone makes a float, so "1." and ".5" are both accepted, with an empty fraction or
      // integer part.
      is_float = true;
      std::string frac = is_digit(peek()) ? digits(10) : std::string();
      text += '.';
      text += frac;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t save = pos_;
      ++pos_;
      std::string exp;
      if (peek() == '+' || peek() == '-') exp.push_back(s_[pos_++]);
      std::string ed = is_digit(peek()) ? digits(10) : std::string();
      if (ed.empty()) {
        pos_ = save;
        fail("invalid exponent");
      }
      text += 'e';
      text += exp;
      text += ed;
      is_float = true;
    }
    check_number_end();
    if (!is_float) {
      // Zeros alone are a valid zero, so "000" passes and "007" fails. Floats do not come here,
      // which lets "007.5" through.
      if (int_part.size() > 1 && int_part[0] == '0' && int_part.find_first_not_of('0') != std::string::npos)
        fail("leading zeros in a decimal integer");
      return integer_value(negative, int_part, 10);
    }
    auto canonical = Decimal::canonical_text((negative ? "-" : "") + text);
    if (!canonical) fail("number out of range");
    // Stores the canonical text under the decimal subtype without passing through a double, so no
    // digits are lost to binary rounding.
    json v = json::binary(std::vector<std::uint8_t>(canonical->begin(), canonical->end()), kJsonDecimalSubtype);
    return {std::move(v), Kind::Float};
  }

  // Requires exactly count digits and fails on fewer. The largest count used is 8, which just
  // fills the 32-bit result.
  uint32_t hex_digits(int count) {
    uint32_t v = 0;
    for (int k = 0; k < count; ++k) {
      int d = digit_value(peek());
      if (at_end() || d >= 16) fail("truncated escape");
      v = v * 16 + static_cast<uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  // A code point from \u, \U or \N; joins surrogate pairs.
  void append_code_point(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF) fail("illegal Unicode character");
    if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      std::size_t save = pos_;
      pos_ += 2;
      uint32_t low = hex_digits(4);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf8_append(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      // The second escape is not a low half, so it is put back. The high half is then rejected
      // below as a lone surrogate.
      pos_ = save;
    }
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));  // an undecodable byte
      return;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) fail("lone surrogate in text");
    utf8_append(out, cp);
  }

  Value string_literal(bool raw, bool bytes) {
    const char q = s_[pos_];
    // Two quotes followed by anything else are an empty text: only the opening one is consumed
    // here, and the loop meets the closing one at once.
    const bool triple = peek(1) == q && peek(2) == q;
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated text");
      const char c = s_[pos_];
      if (c == q) {
        if (!triple) {
          ++pos_;
          break;
        }
        // Inside triple quotes, a quote not followed by two more is ordinary text and falls
        // through to the copying below.
        if (peek(1) == q && peek(2) == q) {
          pos_ += 3;
          break;
        }
      }
      if (!triple && (c == '\n' || c == '\r')) fail("line break in text");
      if (c == '\\') {
        if (raw) {
          out.push_back('\\');
          ++pos_;
          if (at_end()) fail("unterminated text");
          // The next character is kept as it stands (a quote does not end the text).
          char n = s_[pos_];
          // A byte of 0x80 or above is left in place, so that the next round checks it as UTF-8 or
          // rejects it in a bytes literal.
          if (static_cast<unsigned char>(n) < 0x80) {
            out.push_back(n);
            ++pos_;
          }
          continue;
        }
        ++pos_;
        escape(out, bytes);
        continue;
      }
      const auto uc = static_cast<unsigned char>(c);
      if (uc >= 0x80) {
        if (bytes) fail("bytes can only contain ASCII characters");
        std::size_t p = pos_;
        if (!utf8_decode(s_, p)) fail("invalid UTF-8");
        out.append(s_.substr(pos_, p - pos_));
        pos_ = p;
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
    if (bytes) {
      std::vector<std::uint8_t> b(out.begin(), out.end());
      return {json_bytes(b), Kind::Bytes};
    }
    return {json(std::move(out)), Kind::Str};
  }

  // Starts just behind the backslash and appends what the escape stands for. A backslash before a
  // line break appends nothing, so the text continues on the next line; \r\n counts as one break.
  void escape(std::string& out, bool bytes) {
    if (at_end()) fail("unterminated text");
    const char e = s_[pos_++];
    switch (e) {
      case '\n': return;
      case '\r':
        if (peek() == '\n') ++pos_;
        return;
      case '\\': out.push_back('\\'); return;
      case '\'': out.push_back('\''); return;
      case '"': out.push_back('"'); return;
      case 'a': out.push_back('\a'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'v': out.push_back('\v'); return;
      case 'x': {
        uint32_t v = hex_digits(2);
        // In bytes, \xe9 is the single byte E9. In text it names the code point U+00E9, stored in
        // UTF-8 as C3 A9.
        if (bytes) {
          out.push_back(static_cast<char>(v));
        } else {
          utf8_append(out, v);
        }
        return;
      }
      default: break;
    }
    if (e >= '0' && e <= '7') {
      uint32_t v = static_cast<uint32_t>(e - '0');
      // Takes at most two more digits: \101 gives 1, then 8, then 65, the letter A. Three digits
      // reach 511, which is a code point in text but too large for a byte.
      for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) v = v * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
      if (bytes) {
        if (v > 0xFF) fail("octal escape out of range");
        out.push_back(static_cast<char>(v));
      } else {
        utf8_append(out, v);
      }
      return;
    }
    if (!bytes && e == 'u') {
      append_code_point(out, hex_digits(4));
      return;
    }
    if (!bytes && e == 'U') {
      append_code_point(out, hex_digits(8));
      return;
    }
    if (!bytes && e == 'N') {
      if (peek() != '{') fail("malformed \\N escape");
      std::size_t close = s_.find('}', pos_);
      if (close == std::string_view::npos || close - pos_ > 200) fail("malformed \\N escape");
      std::string name(s_.substr(pos_ + 1, close - pos_ - 1));
      UErrorCode status = U_ZERO_ERROR;
      UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
      if (U_FAILURE(status)) {
        // ICU functions return at once when the status already holds an error, so it must be reset
        // before the alias lookup.
        status = U_ZERO_ERROR;
        cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
      }
      if (U_FAILURE(status) || name.empty()) fail("unknown Unicode character name");
      pos_ = close + 1;
      append_code_point(out, static_cast<uint32_t>(cp));
      return;
    }
    // Unknown escapes keep their backslash; the character is read normally.
    out.push_back('\\');
    --pos_;
  }

  Value list() {
    enter();
    ++pos_;
    json arr = json::array();
    skip_blanks();
    while (true) {
      skip_blanks();
      // Looking for the bracket before each value admits both [] and a trailing comma, while [,]
      // goes on to value, which rejects the comma.
      if (peek() == ']') {
        ++pos_;
        break;
      }
      arr.push_back(value(false).v);
      skip_blanks();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        fail("',' or ']' expected");
      }
    }
    leave();
    return {std::move(arr), Kind::List};
  }

  Value paren() {
    enter();
    ++pos_;
    skip_blanks();
    if (peek() == ')') {
      ++pos_;
      leave();
      return {json::array(), Kind::Tuple};
    }
    Value first = value(false);
    skip_blanks();
    if (peek() == ')') {  // (x) is x
      ++pos_;
      leave();
      // The inner value keeps its own kind, so ('a') still works as a text key in a map.
      return first;
    }
    if (peek() != ',') fail("',' or ')' expected");
    ++pos_;
    json arr = json::array();
    arr.push_back(std::move(first.v));
    while (true) {
      skip_blanks();
      if (peek() == ')') {
        ++pos_;
        break;
      }
      arr.push_back(value(false).v);
      skip_blanks();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ')') {
        fail("',' or ')' expected");
      }
    }
    leave();
    return {std::move(arr), Kind::Tuple};
  }

  // The JSON key of a map key, or nullopt when it has none.
  std::optional<std::string> key_text(const Value& k) {
    // Decides by kind, since the JSON type cannot tell a tuple from a list. Lists and maps fail at
    // once; tuples and bytes return nullopt, which leaves it to map to drop the item or fail.
    switch (k.kind) {
      case Kind::Str: return k.v.get<std::string>();
      case Kind::None: return std::string("null");
      case Kind::Bool: return std::string(k.v.get<bool>() ? "true" : "false");
      case Kind::Int:
        if (is_json_decimal(k.v)) return json_to_decimal(k.v).to_sci_string();
        return k.v.is_number_unsigned() ? std::to_string(k.v.get<uint64_t>())
                                        : std::to_string(k.v.get<int64_t>());
      case Kind::Float: {
        // A float key passes through a double and so takes its shortest form: the key 1.10 becomes
        // "1.1", although a value 1.10 keeps its text.
        double d = json_to_decimal(k.v).to_double();
        if (std::isnan(d)) return std::string("NaN");
        if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
        return float_repr(d);
      }
      case Kind::List:
      case Kind::Dict:
        fail("unhashable map key");
      case Kind::Tuple:
      case Kind::Bytes:
        return std::nullopt;
    }
    return std::nullopt;
  }

  Value map(bool top_level) {
    enter();
    ++pos_;
    json obj = json::object();
    // Works on the vector that the ordered object derives from, so that appending skips the
    // object's own key search. Uniqueness of keys then rests on index alone, and each new item
    // must be entered there.
    auto& items = static_cast<std::vector<json::object_t::value_type>&>(obj.get_ref<json::object_t&>());
    // Positions of the keys: a repeated key keeps its first place and takes
    // the last value, without a linear search per item.
    std::unordered_map<std::string, std::size_t> index;
    while (true) {
      skip_blanks();
      if (peek() == '}') {
        ++pos_;
        break;
      }
      std::size_t key_pos = pos_;
      Value k = value(false);
      skip_blanks();
      if (peek() != ':') {
        if (peek() == ',' || peek() == '}') fail("sets are not supported");
        fail("':' expected");
      }
      ++pos_;
      Value v = value(false);
      auto key = key_text(k);
      if (key) {
        // items.size() is the place the new item is about to take. Keys are compared as JSON
        // texts, so {1: 'a', 'x': 'b', '1': 'c'} gives "1" with 'c' first and then "x" with 'b'.
        auto [it, inserted] = index.emplace(*key, items.size());
        if (inserted) {
          items.emplace_back(std::move(*key), std::move(v.v));
        } else {
          items[it->second].second = std::move(v.v);
        }
      } else if (top_level && limits_.on_dropped_top_level_item) {
        LiteralWriteOptions opts;
        // Lets a tuple key be reported as ('a', 1) and not as ['a', 1]. Its value has been parsed
        // by now, so an error inside a dropped item still fails the whole literal.
        opts.arrays_as_tuples = k.kind == Kind::Tuple;
        limits_.on_dropped_top_level_item(to_literal(k.v, opts));
      } else {
        pos_ = key_pos;
        fail("map key has no JSON form");
      }
      skip_blanks();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != '}') {
        fail("',' or '}' expected");
      }
    }
    leave();
    return {std::move(obj), Kind::Dict};
  }

  std::string_view s_;
  const LiteralLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::string float_repr(double value) {
  // NaN and the infinities must leave before the split below, because to_chars writes them as
  // words without digits and exponent.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // scientific form makes them easy to separate from the exponent, so the rest only has to place
  // the point: 1234.5 arrives as 1.2345e+03.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view etext = sci.substr(epos + 1);
  // from_chars does not accept a leading plus and would leave exp at 0.
  if (!etext.empty() && etext.front() == '+') etext.remove_prefix(1);
  std::from_chars(etext.data(), etext.data() + etext.size(), exp);
  const int decpt = exp + 1;  // value = 0.digits * 10^decpt
  const int n = static_cast<int>(digits.size());
  // Values from 0.0001 up to below 1e16 are written without an exponent. 0.0001 has decpt -3 and
  // gets three zeros after "0."; 60 has the digit 6 and decpt 2 and becomes "60.0"; 1234.5 has
  // decpt 4 and is split after four digits. 1e-05, with decpt -4, and 1e+16, with 17, take the
  // form below.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  const int aexp = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in 1e-05; longer ones such as 1e+100 stay as they
  // are.
  if (aexp < 10) out.push_back('0');
  out += std::to_string(aexp);
  return out;
}

std::string to_literal_string(std::string_view text) {
  const char quote = choose_quote(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto uc = static_cast<unsigned char>(text[pos]);
    if (uc < 0x80) {
      const char c = text[pos++];
      if (c == quote || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (uc < 0x20 || uc == 0x7F) {
        out += "\\x";
        append_hex(out, uc, 2);
      } else {
        out.push_back(c);
      }
      continue;
    }
    std::size_t start = pos;
    auto cp = utf8_decode(text, pos);
    if (!cp) {
      out += "\\udc";
      append_hex(out, uc, 2);
      ++pos;
      continue;
    }
    if (is_printable(*cp)) {
      out.append(text.substr(start, pos - start));
    } else if (*cp <= 0xFF) {
      out += "\\x";
      append_hex(out, *cp, 2);
    } else if (*cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, *cp, 4);
    } else {
      out += "\\U";
      append_hex(out, *cp, 8);
    }
  }
  out.push_back(quote);
  return out;
}

// Goes byte by byte without decoding, so the result is pure ASCII: the two UTF-8 bytes of U+00E9
// appear as b'\xc3\xa9'.
std::string to_literal_bytes(std::string_view bytes) {
  const char quote = choose_quote(bytes);
  std::string out = "b";
  out.push_back(quote);
  for (char c : bytes) {
    const auto uc = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (uc < 0x20 || uc >= 0x7F) {
      out += "\\x";
      append_hex(out, uc, 2);
    } else {
      out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}

std::string to_literal(const json& value, const LiteralWriteOptions& options) {
  LiteralWriter w(options);
  w.write(value, 0);
  // A member is not moved implicitly on return, so std::move avoids copying the whole text.
  return std::move(w.out);
}

json literal_eval(std::string_view text, const LiteralLimits& limits) {
  // Both checks run before any parsing. The null byte check is also what lets the reader use '\0'
  // as its end mark.
  if (text.size() > limits.max_size) throw LiteralError("literal too long");
  if (text.find('\0') != std::string_view::npos) throw LiteralError("literal contains a null byte");
  Reader reader(text, limits);
  return reader.read();
}

}  // namespace vantorel
