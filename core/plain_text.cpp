#include "core/plain_text.h"

#include <cstdint>

namespace vantorel {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_removed(char32_t c) {
  if (c == '\n' || c == '\t') return false;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2066 && c <= 0x2069) return true;
  return c == 0x200E || c == 0x200F || c == 0x061C;
}

// Decodes one character at text[i]; on success advances i past it and
// returns true.  On failure advances i past the longest prefix that could
// have begun a valid character (at least one byte) and returns false.
bool decode(std::string_view text, std::size_t& i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  int length;
  std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return false;
  }
  char32_t c = b0 & (0xFF >> (length + 1));
  std::size_t k = i + 1;
  for (int n = 1; n < length; ++n, ++k) {
    const std::uint8_t min = n == 1 ? lo : 0x80;
    const std::uint8_t max = n == 1 ? hi : 0xBF;
    if (k >= text.size() || byte(k) < min || byte(k) > max) {
      i = k;
      return false;
    }
    c = (c << 6) | (byte(k) & 0x3F);
  }
  i = k;
  out = c;
  return true;
}

}  // namespace

std::string sanitize_untrusted_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    char32_t c = 0;
    if (!decode(utf8, i, c)) {
      out += REPLACEMENT;
      continue;
    }
    if (is_removed(c)) continue;
    out.append(utf8.substr(start, i - start));
  }
  return out;
}

}  // namespace vantorel
