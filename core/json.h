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
#pragma once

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
Decimal json_to_decimal(const json& value);  // throws TypeError when not a decimal
json json_bytes(std::span<const std::uint8_t> bytes);
bool is_json_bytes(const json& value);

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
