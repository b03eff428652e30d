// The program's dynamic values and its JSON writer and reader.
//
// Dynamic values are nlohmann::ordered_json (insertion order kept; null and
// absent are different things).  Two kinds of value that JSON has no type for
// are held as binary values:
//   - an exact decimal: binary subtype kJsonDecimalSubtype whose bytes are the
//     decimal's to-scientific-string text ("1.10", "1E-8");
//   - raw bytes: binary without that subtype.
// The writers below are the only ones that may serialise such values; never
// call nlohmann's dump() on them.
//
// Decoding: integers that fit 64 bits are JSON integers (signed whenever
// they fit int64); every number with a fraction or exponent becomes an exact
// decimal holding its own text (1.10 stays 1.10, 1e400 is 1E+400, never a
// binary float); integers beyond 64 bits also become exact decimals (their
// text is the digits), so they are written back as JSON texts.  A repeated
// key keeps its first position and takes the last value.  NaN/Infinity
// words, a byte-order mark, documents nested deeper than 1000 levels and
// exponents beyond the decimal range are not decoded (the text comes back).
//
// Writing: doubles in shortest round-trip form ("60.0", "1e-05", "1e+16";
// NaN, Infinity, -Infinity for the non-finite ones), decimals as JSON texts
// by default, bytes as lower-case hex texts, empty containers as [] and {}.
// With an indentation, items end in "," at line ends and keys are followed
// by ": ".
//
// A Decimal converts implicitly: json j = Decimal::from_string("1.5") holds
// the decimal; j.get<Decimal>() reads a decimal or an integer.  Raw bytes
// need json_bytes(): a std::vector<uint8_t> would become an array of numbers.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantorel {

using json = nlohmann::ordered_json;
class Decimal;

inline constexpr std::uint8_t kJsonDecimalSubtype = 0xDE;

json json_decimal(const Decimal& value);
bool is_json_decimal(const json& value);
// An exact decimal or a JSON integer as a Decimal; TypeError for anything
// else (binary floats included).
Decimal json_to_decimal(const json& value);
void json_to_decimal(const json& value, Decimal& out);  // the same, into `out`
json json_bytes(std::span<const std::uint8_t> bytes);
bool is_json_bytes(const json& value);

// ADL hooks of nlohmann for Decimal (templates, so that nothing converts to
// a Decimal on the way).
template <std::same_as<Decimal> D>
void to_json(json& j, const D& d) {
  j = json_decimal(d);
}
template <std::same_as<Decimal> D>
void from_json(const json& j, D& d) {
  json_to_decimal(j, d);
}

struct JsonWriteOptions {
  int indent = -1;             // < 0: one line
  bool sort_keys = false;
  bool ensure_ascii = true;    // non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  bool compact = false;        // one line with "," and ":" (else ", " and ": ")
  bool decimals_as_text = true;  // decimal as a JSON text "0.5"; else as a number
};

// Writes a value.  Decimals as their text (or number), bytes as lower-case
// hex text, doubles in shortest round-trip form ("60.0", "1e-05").  Throws
// TypeError for text that is not valid UTF-8.
std::string json_dumps(const json& value, const JsonWriteOptions& options = {});

// Sorted keys, indentation 4, decimals as text.  Never fails: a value that
// cannot be written gives its literal (debug) text form instead.
std::string json_encode(const json& value);

// Parses JSON text; every number with a fraction or exponent becomes an exact
// decimal.  Text that is not valid JSON is returned unchanged, as a text.
json json_decode(std::string_view text);
json json_decode(const std::string& text);
json json_decode(const char* text);
// Decodes a text value; any other value is returned unchanged.
json json_decode(const json& value);

// json_decode(json_encode(value)).
json json_normalize(const json& value);

// Reads a UTF-8 JSON file.  Syntax error: FileImportFailed("Invalid JSON
// code."); other failures: FileImportFailed(cause).
json read_json_file(const std::filesystem::path& path);
// Writes the file with indentation 4 and sorted keys; FileExportFailed(cause)
// on I/O errors.
void write_json_file(const std::filesystem::path& path, const json& data);

}  // namespace vantorel
