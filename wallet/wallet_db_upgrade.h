// The wallet document's format versions and the conversions that bring an
// older document to the current version.  These work on the plain parsed
// document, before its values are typed (wallet/wallet_db.h does that).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/exceptions.h"
#include "core/json.h"

namespace vantorel {

class Logger;

// A document that contradicts itself in a way a conversion step cannot
// settle (imported keys that do not match the stored addresses, a
// multi-account file that reached the conversion unsplit).  Not a
// WalletFileException: it marks a state the loading code should never let
// through, but it is still one of the program's own errors.
VANTOREL_DEFINE_ERROR(WalletUpgradeInternalError, VantorelError)

constexpr int OLD_SEED_VERSION = 4;
constexpr int NEW_SEED_VERSION = 11;
constexpr int FINAL_SEED_VERSION = 34;

namespace db_upgrade {

// Parses a wallet file's text: JSON, or else the literal notation of the
// earliest files (top-level items that cannot be written as JSON are dropped
// and logged by key).  WalletFileException "Cannot read wallet file.
// (parsing failed)" when neither reads; the result may be any value (the
// caller refuses what is not a map).
json parse_wallet_text(std::string_view text, Logger& log);

// The document's format version, with the refusals for versions this
// program cannot open (WalletFileException).  A "seed_version" that is not
// an integer is refused too.  `doc` must be a map.
int get_seed_version(const json& doc);

// More than one entry under the old "accounts" map.
bool requires_split(const json& doc);
// The documents an old multi-account file splits into (each with its
// "suffix"), or no value when it has fewer than two accounts.  A wallet
// type that cannot be split: WalletFileException "This wallet has multiple
// accounts and must be split".
std::optional<std::vector<json>> get_split_accounts(const json& doc);

// The range check of one conversion step: false when the document's
// version is above `high` (the step is done), true within [low, high];
// below `low` the WalletFileException "storage upgrade: unexpected version
// <v> (should be <low>-<high>)".
bool is_upgrade_method_needed(const json& doc, int low, int high);

// What a later subsystem can tell about data the chain converts.  Each
// converter may be empty; the step then keeps the entry as it is.
struct Bip70RequestInfo {
  std::string id;
  std::optional<std::int64_t> amount;
  std::optional<std::int64_t> expiration;  // absolute time, or none
  std::int64_t time = 0;
  std::string memo;
  std::vector<std::pair<std::string, std::int64_t>> outputs;  // (address, value)
  std::optional<std::string> requestor;
};
struct UpgradeConverters {
  std::function<std::optional<Bip70RequestInfo>(const std::string& hex)> bip70_request;
};
// The process-wide converters; later subsystems fill them at start.
UpgradeConverters& upgrade_converters();

// Runs the conversion chain on the document and leaves it at
// FINAL_SEED_VERSION.  Logs "upgrading wallet format" (info) and the time
// the chain took (debug).  Fails with WalletFileException (a refused or
// malformed document: "storage upgrade: malformed <what>" for values of the
// wrong shape) or WalletUpgradeInternalError (an inconsistent document),
// leaving the caller's copy half converted: callers upgrade a document
// they can discard.
void upgrade(json& doc, Logger& log);

}  // namespace db_upgrade
}  // namespace vantorel
