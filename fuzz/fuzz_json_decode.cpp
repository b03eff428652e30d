// json_decode never fails: any input either decodes or comes back as text.
// What decodes must be writable again and decode to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vantorel::json v = vantorel::json_decode(text);
  if (v.is_string() && v.get_ref<const std::string&>() == text) return 0;
  const std::string once = vantorel::json_encode(v);
  const std::string twice = vantorel::json_encode(vantorel::json_decode(once));
  if (once != twice) __builtin_trap();
  return 0;
}
