// The wallet-file reader and the format conversion chain on arbitrary text:
// parse (JSON, else the legacy literal notation), read the format version,
// split an old multi-account document, and upgrade.  A document that comes
// out of the chain must be at the current version.  Refusals are errors of
// the program's own kinds; anything else (a type error of the JSON library,
// a standard exception, a crash) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/json.h"
#include "core/logging.h"
#include "wallet/wallet_db_upgrade.h"

using namespace vantorel;

namespace {

class FuzzLog : public Logger {
 public:
  FuzzLog() : Logger("wallet.wallet_db.Fuzz") {}
};

void upgrade_and_check(json doc, Logger& log) {
  db_upgrade::upgrade(doc, log);
  if (!doc.is_object() || doc["seed_version"] != FINAL_SEED_VERSION) __builtin_trap();
  // A second run finds nothing to do.
  json again = doc;
  db_upgrade::upgrade(again, log);
  if (again != doc) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzLog log;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    json doc = db_upgrade::parse_wallet_text(text, log);
    if (!doc.is_object()) return 0;
    (void)db_upgrade::get_seed_version(doc);
    if (db_upgrade::requires_split(doc)) {
      if (auto parts = db_upgrade::get_split_accounts(doc)) {
        for (const json& part : *parts) {
          try {
            upgrade_and_check(part, log);
          } catch (const VantorelError&) {
          }
        }
      }
      return 0;
    }
    upgrade_and_check(std::move(doc), log);
  } catch (const VantorelError&) {
    // A refusal with its text (WalletFileException and its kin).
  }
  return 0;
}
