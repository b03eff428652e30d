// The literal notation of a dynamic language, used where the system writes
// or reads values in that form: the daemon lockfile, labels in address
// lists, "literal form" in error texts, setconfig and eval_bool inputs, and
// the earliest wallet files.
//
//   None True False, integers, floats (1.5, 1e-05, inf), 'text' / "text"
//   with backslash escapes, [lists], (tuples,), {'key': value} maps.
// Tuples read as JSON arrays.  Nothing else in the program formats or parses
// this notation by hand.
//
// Reading (literal_eval):
//   - integers (decimal, 0x, 0o, 0b, with _ separators) become JSON integers
//     when they fit 64 bits, else exact decimals (at most 4300 digits);
//   - floats (1.5, .5, 1e-3) become exact decimals of their text (1.10
//     stays 1.10); one leading sign is allowed on a number;
//   - texts with the prefixes u, r, b, br/rb (any case), single, double or
//     triple quotes and every escape of the notation (\xNN, \uXXXX,
//     \UXXXXXXXX, \N{NAME}, octal); bytes literals become JSON bytes; a
//     \uD8xx\uDCxx pair joins into one character, a lone \uDC80..\uDCFF
//     stands for the raw byte 80..FF (the writer's form of undecodable
//     bytes), any other lone surrogate is an error;
//   - map keys must be texts or scalars; scalar keys take the text that the
//     JSON writer gives them (2 -> "2", True -> "true", None -> "null");
//   - a trailing comma is allowed in lists, tuples and maps, (x) is x,
//     (x,) a one-element tuple; comments (#...) and line breaks are blanks;
//   - sets, complex numbers, names and expressions are errors.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vantorel {

// Raised for text that is not a literal (or exceeds the limits).
class LiteralError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LiteralLimits {
  std::size_t max_depth = 100;                  // nesting of containers
  std::size_t max_size = 64 * 1024 * 1024;      // input bytes
  // When set and the literal is a map: a top-level item whose key has no
  // JSON form (a tuple or bytes key) is dropped and reported here with the
  // key's literal text, instead of failing the whole literal.
  std::function<void(const std::string& key_literal)> on_dropped_top_level_item;
};

struct LiteralWriteOptions {
  bool arrays_as_tuples = false;  // (a, b) and (a,) instead of [a, b]
};

// The literal text of a value: maps {'k': v, ...} in their order, texts in
// quotes as the notation's repr writes them, decimals as Decimal('1.5'),
// bytes as b'..', binary floats in shortest round-trip form.  Never fails;
// text that is not valid UTF-8 shows its undecodable bytes as \udcNN and
// nesting deeper than 1000 levels is cut off as "...".
std::string to_literal(const json& value, const LiteralWriteOptions& options = {});
// The quoted literal form of one text ('abc', "it's").
std::string to_literal_string(std::string_view text);
// The literal form of bytes (b'\x00a').
std::string to_literal_bytes(std::string_view bytes);

// Shortest text that reads back as the same double, in the notation's repr
// form: "60.0", "0.1", "1e-05", "1e+16", "inf", "nan", "-0.0".
std::string float_repr(double value);

// Reads one literal (surrounding blanks allowed).  Throws LiteralError.
json literal_eval(std::string_view text, const LiteralLimits& limits = {});

}  // namespace vantorel
