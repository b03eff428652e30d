// Byte and text helpers: UTF-8, encodings, hex.
#include "core/bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <variant>

#include "core/exceptions.h"

namespace vantorel {

// ---------------------------------------------------------------------------
// UTF-8

std::optional<char32_t> utf8_decode(std::string_view s, std::size_t& pos) {
  // The position moves only on success. On a malformed or truncated sequence, or at the end of the
  // text, it stays put, and callers rely on that to report or skip the offending byte.
  if (pos >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII; F5
  // and above would exceed 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 has a valid shape but decodes to 0, below 0x800.
  // Surrogates are refused as well, since UTF-8 does not allow them.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += static_cast<std::size_t>(len);
  return cp;
}

// Does not check its argument, so the caller must pass a valid code point, neither a surrogate nor
// above 0x10FFFF. For example, 0xE9 takes the two-byte branch and becomes C3 A9.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII fast path.
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    if (pos >= text.size()) break;
    if (!utf8_decode(text, pos)) return false;
  }
  return true;
}

// Counts code points and accepts malformed text: each byte that starts no valid sequence counts as
// one. The bytes 61 FF C3 A9 give 3.
std::size_t utf8_length(std::string_view text) {
  std::size_t pos = 0, n = 0;
  while (pos < text.size()) {
    // A failed decode leaves the position unchanged, so it must be advanced here or the loop would
    // never end.
    if (!utf8_decode(text, pos)) ++pos;
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Text and bytes

namespace {

enum class Encoding { Utf8, Ascii, Latin1 };

// Case, hyphens, underscores and spaces are ignored, so "ISO-8859-1" is compared as "iso88591". An
// unknown name throws, which lets the callers switch over the enum without a default case.
Encoding parse_encoding(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    n.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
  }
  if (n == "utf8") return Encoding::Utf8;
  if (n == "ascii" || n == "usascii") return Encoding::Ascii;
  if (n == "latin1" || n == "iso88591" || n == "l1") return Encoding::Latin1;
  throw ValueError("unknown encoding: " + std::string(name));
}

}  // namespace

// The input is taken as UTF-8 whatever the encoding; the encoding selects the form of the output.
// Text that cannot be represented throws rather than being replaced or dropped.
Bytes to_bytes(std::string_view text, std::string_view encoding) {
  switch (parse_encoding(encoding)) {
    case Encoding::Utf8:
      if (!is_valid_utf8(text)) throw ValueError("'utf-8' codec can't encode text that is not valid UTF-8");
      return Bytes(text.begin(), text.end());
    case Encoding::Ascii:
      for (std::size_t i = 0; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
          throw ValueError("'ascii' codec can't encode character in position " + std::to_string(i));
      return Bytes(text.begin(), text.end());
    case Encoding::Latin1: {
      Bytes out;
      std::size_t pos = 0;
      while (pos < text.size()) {
        // The start is saved because a successful decode of a code point above 0xFF has already
        // moved the position when the error is built.
        std::size_t at = pos;
        auto cp = utf8_decode(text, pos);
        if (!cp || *cp > 0xFF)
          throw ValueError("'latin-1' codec can't encode character in position " + std::to_string(at));
        // Each code point up to 0xFF becomes a single byte, so C3 A9 is written as E9.
        out.push_back(static_cast<std::uint8_t>(*cp));
      }
      return out;
    }
  }
  return {};
}

Bytes to_bytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The result is UTF-8 for each encoding. UTF-8 and ASCII input is checked and copied unchanged,
// while Latin-1 input cannot fail but grows, as each byte from 0x80 up becomes two.
std::string to_string(std::span<const std::uint8_t> bytes, std::string_view encoding) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (parse_encoding(encoding)) {
    case Encoding::Utf8: {
      std::size_t pos = 0;
      while (pos < raw.size()) {
        std::size_t at = pos;
        if (!utf8_decode(raw, pos))
          throw ValueError("'utf-8' codec can't decode byte in position " + std::to_string(at));
      }
      return std::string(raw);
    }
    case Encoding::Ascii:
      for (std::size_t i = 0; i < raw.size(); ++i)
        if (static_cast<unsigned char>(raw[i]) >= 0x80)
          throw ValueError("'ascii' codec can't decode byte in position " + std::to_string(i));
      return std::string(raw);
    case Encoding::Latin1: {
      std::string out;
      for (std::uint8_t b : bytes) utf8_append(out, b);
      return out;
    }
  }
  return {};
}

std::string to_string(std::string_view text, std::string_view encoding) {
  // Called only for its exception on an unknown name; the text itself is neither checked nor
  // converted.
  parse_encoding(encoding);
  return std::string(text);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes of hex text, or the byte position of the first offending character.
std::variant<Bytes, std::size_t> decode_hex(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  std::size_t i = 0;
  // Blanks may stand between digit pairs but not inside one: "ab cd" decodes, while "a b" fails at
  // position 1.
  while (true) {
    while (i < hex.size() && is_ascii_blank(hex[i])) ++i;
    if (i >= hex.size()) break;
    const int hi = hex_value(hex[i]);
    if (hi < 0) return i;
    // A missing second digit is treated like a bad one, so "abc" reports position 3, one past its
    // end.
    const int lo = i + 1 < hex.size() ? hex_value(hex[i + 1]) : -1;
    if (lo < 0) return i + 1;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Bytes bfh(std::string_view hex) {
  auto r = decode_hex(hex);
  if (auto* pos = std::get_if<std::size_t>(&r)) {
    throw ValueError("non-hexadecimal number found in fromhex() arg at position " +
                     std::to_string(utf8_length(hex.substr(0, *pos))));
  }
  return std::get<Bytes>(std::move(r));
}

// Writes two lower-case digits per byte and keeps leading zeros, so bfh turns the result back into
// the same bytes.
std::string bh2u(std::span<const std::uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

// The result has the length of the shorter input; the surplus bytes of the longer one are ignored.
Bytes xor_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
  return out;
}

// For comparing secrets: the time taken does not depend on where the contents differ. A length
// mismatch returns early, so the lengths themselves are not hidden.
bool constant_time_compare(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Accepts exactly what bfh accepts, including empty text, either letter case and blanks between
// pairs.
bool is_hex_str(std::string_view text) { return std::holds_alternative<Bytes>(decode_hex(text)); }

bool is_hash256_str(std::string_view text) { return utf8_length(text) == 64 && is_hex_str(text); }

// Folds only A to Z, independent of the locale. Other bytes must be identical, so accented letters
// that differ in case do not match.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vantorel
