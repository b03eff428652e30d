// The literal notation of a dynamic language, used where the system writes
// or reads values in that form: the daemon lockfile, labels in address
// lists, "literal form" in error texts, setconfig and eval_bool inputs, and
// the earliest wallet files.
//
//   None True False, integers, floats (1.5, 1e-05, inf), 'text' / "text"
//   with backslash escapes, [lists], (tuples,), {'key': value} maps.
// Tuples read as JSON arrays.  Nothing else in the program formats or parses
// this notation by hand.
#pragma once

#include <cstddef>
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
};

struct LiteralWriteOptions {
  bool arrays_as_tuples = false;  // (a, b) and (a,) instead of [a, b]
};

// The literal text of a value: maps {'k': v, ...} in their order, texts in
// quotes as the notation's repr writes them, decimals as Decimal('1.5'),
// bytes as b'..'.
std::string to_literal(const json& value, const LiteralWriteOptions& options = {});
// The quoted literal form of one text ('abc', "it's").
std::string to_literal_string(std::string_view text);

// Reads one literal (surrounding blanks allowed).  Throws LiteralError.
json literal_eval(std::string_view text, const LiteralLimits& limits = {});

}  // namespace vantorel
