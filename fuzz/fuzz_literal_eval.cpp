// literal_eval either reads a value or throws LiteralError; nothing else.
// What it reads must be writable in both notations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/literal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vantorel::json v;
  try {
    v = vantorel::literal_eval(text);
  } catch (const vantorel::LiteralError&) {
    return 0;
  }
  (void)vantorel::to_literal(v);
  (void)vantorel::json_encode(v);
  return 0;
}
