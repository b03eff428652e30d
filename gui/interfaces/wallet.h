// One open wallet as the front ends see it.  Reads give snapshots (plain
// values, copied under the wallet's own locks); nothing here hands out the
// wallet object.  Calls that wait on the network or a device raise
// std::logic_error on the GUI thread and on the event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

class QStatusBar;

namespace vantorel {
namespace qt {
class VantorelWindow;
}
namespace interfaces {

struct WalletBalance {
  std::int64_t confirmed = 0;
  std::int64_t unconfirmed = 0;
  std::int64_t unmatured = 0;
  friend bool operator==(const WalletBalance&, const WalletBalance&) = default;
};

// What an OpenAlias lookup found.
struct AliasInfo {
  std::string address;
  std::string name;
  bool validated = false;
};

// The wallet's value change in one transaction.
struct WalletDelta {
  bool is_relevant = false;
  std::int64_t delta = 0;
};

class Wallet {
 public:
  virtual ~Wallet() = default;

  // ---- identity
  // The standardised path of the wallet file: the key events carry.
  virtual std::string key() const = 0;
  virtual std::string storage_path() const = 0;
  virtual std::string basename() const = 0;
  // The stored `wallet_type`, none when the file has none.
  virtual std::optional<std::string> stored_wallet_type() const = 0;

  // ---- kind and capabilities
  virtual bool is_watching_only() const = 0;
  virtual bool has_seed() const = 0;
  virtual bool may_have_password() const = 0;
  virtual bool has_password() const = 0;
  virtual bool has_keystore_encryption() const = 0;
  virtual bool can_import_privkey() const = 0;
  virtual bool can_import_address() const = 0;
  virtual bool can_export() const = 0;
  virtual bool has_lightning() const = 0;
  // Raises the wallet's error (InvalidPassword) when the password is wrong.
  virtual void check_password(const std::optional<std::string>& password) const = 0;

  // ---- state
  virtual bool is_up_to_date() const = 0;
  // History requests (sent, answered) of the wallet's synchroniser.
  virtual std::pair<std::int64_t, std::int64_t> num_requests_sent_and_answered() const = 0;
  virtual WalletBalance get_balance() const = 0;
  // The Lightning balance in base units (0 without Lightning).
  virtual std::int64_t lightning_balance_sat() const = 0;
  // Value change of a transaction the wallet knows (not relevant when it
  // does not know it).
  virtual WalletDelta get_wallet_delta(const std::string& txid) const = 0;
  virtual std::vector<std::string> get_receiving_addresses() const = 0;
  virtual std::vector<std::string> get_change_addresses() const = 0;

  // ---- labels, invoices and requests
  virtual std::string get_label(const std::string& key) const = 0;
  virtual bool set_label(const std::string& key, const std::optional<std::string>& text) = 0;
  virtual bool has_invoice(const std::string& key) const = 0;
  virtual bool has_request(const std::string& key) const = 0;
  // The status code (PR_*) of a receive request, none when unknown.
  virtual std::optional<int> get_request_status(const std::string& key) const = 0;
  // Reads a wallet file of labels (FileImportFailed) / writes one (FileExportFailed).
  virtual void import_labels(const std::string& path) = 0;
  virtual void export_labels(const std::string& path) const = 0;

  // Blocking (a DNSSEC lookup): the OpenAlias record of `alias` for this
  // coin; none when there is none or the lookup failed.
  virtual std::optional<AliasInfo> resolve_openalias(const std::string& alias) const = 0;

  // ---- stored values of the front end ("winpos-qt", "qt-console-history")
  virtual json db_get(const std::string& key) const = 0;
  virtual void db_put(const std::string& key, const json& value) = 0;
  virtual void save_db() = 0;

  // ---- checks and hooks
  // Raises InternalAddressCorruption (its text is for the user).
  virtual void try_detecting_internal_addresses_corruption() const = 0;
  // The plugins' hooks that carry this wallet.
  virtual void hook_load_wallet(qt::VantorelWindow* window) = 0;
  virtual void hook_close_wallet() = 0;
  // Triggers "channels_updated" for this wallet on the bus.
  virtual void trigger_channels_updated() = 0;
};

}  // namespace interfaces
}  // namespace vantorel
