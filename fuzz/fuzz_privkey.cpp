// libFuzzer target: private-key text decoding (WIF with and without a
// script-type prefix, minikeys).  Keys come from users and imported files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/exceptions.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)is_minikey(text);
  const AbstractNet* nets[] = {&BitcoinMainnet(), &BitcoinTestnet(), &BitcoinRegtest(), &BitcoinSimnet()};
  for (const AbstractNet* n : nets) {
    const bool ok = is_private_key(text, false, n);
    try {
      const auto key = deserialize_privkey(text, n);
      if (!ok) std::abort();
      if (key.secret_bytes.size() != 32) std::abort();
      if (is_segwit_script_type(key.txin_type) && !key.compressed) std::abort();
      // What was read writes back and reads again as the same key.
      for (bool internal : {false, true}) {
        const std::string wif = serialize_privkey(key.secret_bytes, key.compressed, key.txin_type, internal, n);
        const auto again = deserialize_privkey(wif, n);
        if (again.txin_type != key.txin_type || again.secret_bytes != key.secret_bytes ||
            again.compressed != key.compressed)
          std::abort();
      }
    } catch (const VantorelError& e) {
      if (ok) std::abort();
      // Error texts never carry the key itself (the part after a script
      // type prefix): a text that cannot be read shows at most its first
      // three and last two characters, the other texts none of it.
      std::string what = e.what();
      const auto colon = text.find(':');
      const std::string_view key = colon == std::string_view::npos ? text : text.substr(colon + 1);
      const std::string prefix = "cannot deserialize privkey ";
      if (what.rfind(prefix, 0) == 0) {
        if (what.size() - prefix.size() > 3 * 4 + 2 + 2 * 4) std::abort();
      } else if (what.rfind("unknown script type: ", 0) != 0) {
        if (key.size() >= 12 && what.find(key.substr(3, key.size() - 5)) != std::string::npos) std::abort();
      }
    }
  }
  return 0;
}
