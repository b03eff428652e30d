// Byte and text helpers: UTF-8, text encodings, hex, and comparisons.
//
// The bottom of the core library: these include nothing above the
// exceptions, so that the JSON writer and reader (core/json), the literal
// notation (core/literal) and the decimals build on them.  Their overloads
// over dynamic values and the value types live in core/util.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

using Bytes = std::vector<std::uint8_t>;

// UTF-8 helpers.  utf8_decode reads one code point at `pos` (advancing it)
// and returns nullopt for an invalid sequence (overlong forms, surrogates
// and values above U+10FFFF are invalid) without advancing.
std::optional<char32_t> utf8_decode(std::string_view text, std::size_t& pos);
void utf8_append(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view text);
// Code points of valid UTF-8 (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// Text is encoded ("utf8"/"utf-8"/"ascii"); bytes stay.  An unknown encoding
// fails with ValueError "unknown encoding: <name>"; text that the encoding
// cannot hold with ValueError.
Bytes to_bytes(std::string_view text, std::string_view encoding = "utf8");
Bytes to_bytes(std::span<const std::uint8_t> bytes);
// Bytes are decoded (ValueError for invalid input); text stays.
std::string to_string(std::span<const std::uint8_t> bytes, std::string_view encoding = "utf8");
std::string to_string(std::string_view text, std::string_view encoding = "utf8");

// Bytes of hex text; ASCII blanks are allowed before each pair.  ValueError
// "non-hexadecimal number found in fromhex() arg at position <n>".
Bytes bfh(std::string_view hex);
// Lower-case hex of bytes.
std::string bh2u(std::span<const std::uint8_t> bytes);
// Bytewise XOR of the first min(len a, len b) bytes.
Bytes xor_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Compares the UTF-8 forms in time independent of where they differ (the
// time depends only on the lengths).
bool constant_time_compare(std::string_view a, std::string_view b);
// Equality ignoring the case of ASCII letters only (never the locale).
bool iequals_ascii(std::string_view a, std::string_view b);

// A text that bfh accepts (the empty text counts).
bool is_hex_str(std::string_view text);
// A text of exactly 64 characters that is hex.
bool is_hash256_str(std::string_view text);

}  // namespace vantorel
