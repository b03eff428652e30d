// libFuzzer target: what the pay server reads from a browser: the form of
// an invoice creation, the query key and the path of a static file.  The
// first line of the input is the request path, the rest the form body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/payserver.h"
#include "core/transaction.h"

namespace {

// A path inside "www" never climbs out of it.
void check_relative(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') std::abort();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view segment = std::string_view(relative).substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") std::abort();
    if (segment.find('\0') != std::string_view::npos || segment.find('\\') != std::string_view::npos) std::abort();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  const std::string_view path = text.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

  for (const char* root : {"/r", "/", "/shop/"}) {
    if (auto relative = vantorel::static_relative_path(path, root)) check_relative(*relative);
  }
  (void)vantorel::query_key(path);
  const auto fields = vantorel::parse_form(body);
  if (auto it = fields.find("amount_sat"); it != fields.end()) {
    if (auto amount = vantorel::parse_amount_sat(it->second)) {
      if (*amount < 1 || *amount > vantorel::MAX_OUTPUT_VALUE) std::abort();
      if (it->second.find_first_not_of("0123456789") != std::string::npos) std::abort();
    }
  }
  (void)vantorel::parse_amount_sat(body);
  return 0;
}
