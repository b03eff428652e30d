// libFuzzer target: the HTTP URL parser (URLs come from payment requests,
// invoices and user input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/exceptions.h"
#include "core/http_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const vantorel::ParsedUrl url = vantorel::parse_http_url(text);
    // What comes out is always usable as it stands.
    if (url.host.empty() || url.port == 0 || url.target.empty() || url.target.front() != '/') std::abort();
    if (url.scheme != "http" && url.scheme != "https") std::abort();
    for (char c : url.target)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '#') std::abort();
    (void)url.host_header();
  } catch (const vantorel::ValueError&) {
  }
  return 0;
}
