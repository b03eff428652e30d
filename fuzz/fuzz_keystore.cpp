// Keystore maps as a wallet file stores them, on arbitrary JSON: loading
// either refuses with one of the program's errors or gives a keystore whose
// stored form loads again to the same form.  Public keys of the first
// addresses are derived as the wallet would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/json.h"
#include "wallet/json_db.h"
#include "wallet/keystore.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json stored = json_decode(text);
  if (!stored.is_object()) return 0;
  JsonDB db(json{{"keystore", stored}});
  std::shared_ptr<KeyStore> ks;
  try {
    ks = load_keystore(db, "keystore");
  } catch (const VantorelError&) {
    return 0;
  }
  if (!ks) __builtin_trap();
  const json dumped = ks->dump();
  JsonDB again(json{{"keystore", dumped}});
  try {
    if (load_keystore(again, "keystore")->dump() != dumped) __builtin_trap();
  } catch (const VantorelError&) {
    __builtin_trap();  // what we write must load
  }
  if (auto* mpk = dynamic_cast<MasterPublicKeyMixin*>(ks.get())) {
    try {
      (void)mpk->derive_pubkey(0, 0);
      (void)mpk->derive_pubkey(1, 3);
    } catch (const VantorelError&) {
    }
  }
  try {
    (void)ks->is_watching_only();
    if (auto* sw = dynamic_cast<Software_KeyStore*>(ks.get())) sw->check_password(std::nullopt);
  } catch (const VantorelError&) {
  }
  return 0;
}
