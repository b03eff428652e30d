// The hand-written JSON reader and the nlohmann-based one must agree on every
// input: the same decision, and the same value with the same types.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vantorel::json fresh = vantorel::json_decode(text);
  const bool fresh_ok = !(fresh.is_string() && fresh.get_ref<const std::string&>() == text);
  const auto old = vantorel::detail::json_decode_reference(text);
  if (fresh_ok != old.has_value()) {
    std::fprintf(stderr, "decision differs: new %d, old %d\n", fresh_ok, old.has_value());
    __builtin_trap();
  }
  if (fresh_ok && !vantorel::detail::json_identical(fresh, *old)) {
    std::fprintf(stderr, "value differs:\nnew %s\nold %s\n", vantorel::json_encode(fresh).c_str(),
                 vantorel::json_encode(*old).c_str());
    __builtin_trap();
  }
  return 0;
}
