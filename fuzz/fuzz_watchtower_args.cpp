// libFuzzer target: the argument checks of the watchtower server's two
// methods, over JSON-RPC parameters from other wallets.  The first byte
// picks the method, the rest is the parameters' JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/constants.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "lightning/ln_watchtower_server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantorel::set_regtest();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  vantorel::json params;
  try {
    params = vantorel::json_decode(text);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    if (data[0] & 1) {
      const auto args = vantorel::ln::parse_add_sweep_tx_args(params);
      if (args.ctn < 0 || args.raw_tx.empty() || args.funding_outpoint.size() < 66 || args.prevout.size() < 66)
        std::abort();
    } else {
      const auto args = vantorel::ln::parse_get_ctn_args(params);
      if (args.outpoint.size() < 66 || args.address.empty()) std::abort();
    }
  } catch (const vantorel::ValueError&) {
  }
  return 0;
}
