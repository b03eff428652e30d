// libFuzzer target: the DNS SRV answer parser (DNS replies are outside
// input).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/network_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto records = vantorel::parse_srv_answer(std::span<const std::uint8_t>(data, size));
    for (const auto& r : records)
      if (r.host.empty() || r.host.back() != '.') __builtin_trap();
  } catch (const vantorel::DnsError&) {
  }
  return 0;
}
