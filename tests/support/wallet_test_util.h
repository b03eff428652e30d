// Wallets in memory for tests: a configuration in a temporary directory,
// standard wallets of each single-key script type, a 2-of-3 p2wsh multisig
// wallet (a software cosigner with a password, the simulated device and a
// watch-only xpub), an imported-keys wallet, and the calls through which
// the network would hand transactions to a wallet.
//
//   WalletTestConfig env;                       // offline, static fees
//   auto w = make_standard_wallet(Bytes(32, 1), "p2wpkh", env.config());
//   deliver_tx(*w, funding_tx, 0);              // seen in the mempool
//   deliver_mined_tx(*w, funding_tx, {.height = 105, .timestamp = t, .txpos = 1, .header_hash = h});
//
// The wallets have no storage (nothing is written) and no network: their
// local height is the database's "stored_height" (set_local_height).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/transaction.h"
#include "core/util.h"
#include "tests/support/test_util.h"
#include "wallet/wallet.h"

namespace vantorel {
class SimpleConfig;
class SimDevice;
class BIP32_KeyStore;
}  // namespace vantorel

namespace vantorel::test_support {

// A configuration whose data directory is a fresh temporary directory.
// By default offline, without dynamic fees ("dynamic_fees" false) and
// with "fee_per_kb" 10,000; `options` add to or replace these.
class WalletTestConfig {
 public:
  explicit WalletTestConfig(const json& options = json::object());
  ~WalletTestConfig();
  WalletTestConfig(const WalletTestConfig&) = delete;
  WalletTestConfig& operator=(const WalletTestConfig&) = delete;

  SimpleConfig& config() { return *config_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<SimpleConfig> config_;
};

// A complete transaction over the given outpoints ("<txid>:<n>") paying the
// given (address, value) outputs, version 2.  The scriptSigs are
// placeholders: the wallet does not check signatures of what it stores.
Transaction make_test_tx(const std::vector<std::string>& outpoints,
                         const std::vector<std::pair<std::string, std::int64_t>>& outs, bool rbf = true);

// A new, ready database in memory.
std::shared_ptr<WalletDB> new_wallet_db();

// The wallet over a database: each record put under its name ("keystore",
// "x1/", ...), "wallet_type", "use_encryption" when asked, then the
// factory.
std::shared_ptr<Abstract_Wallet> wallet_from_records(const std::vector<std::pair<std::string, json>>& records,
                                                     const std::string& wallet_type, SimpleConfig& config,
                                                     bool use_encryption = false);

// The account derivation a new wallet of this single-key script type uses
// ("p2pkh": m/44'/c'/0', "p2wpkh-p2sh": m/49'/c'/0', "p2wpkh": m/84'/c'/0').
std::string account_derivation(std::string_view script_type);

// A software keystore: the account node of the BIP32 root of `seed` for the
// script type; its secrets encrypted under `password` when given.
std::shared_ptr<BIP32_KeyStore> software_keystore(ByteSpan seed, std::string_view xtype,
                                                  std::optional<std::string> derivation = std::nullopt,
                                                  const std::optional<std::string>& password = std::nullopt);

// Standard wallets.  With a password the keystore's secrets are encrypted
// and the wallet has keystore encryption.
std::shared_ptr<Standard_Wallet> make_standard_wallet(ByteSpan seed, std::string_view script_type,
                                                      SimpleConfig& config,
                                                      const std::optional<std::string>& password = std::nullopt);
std::shared_ptr<Standard_Wallet> make_standard_wallet_from_xprv(std::string_view xprv, SimpleConfig& config);

// The three cosigners of a 2-of-3 p2wsh multisig wallet at the BIP48
// account path: a software keystore whose secrets need `password`, the
// simulated device (added to the device table; register_sim_device_keystore
// has run) and a watch-only xpub.
struct MultisigCosigners {
  std::string derivation;
  std::string password;
  json software;           // record with the encrypted xprv
  json software_watching;  // the same account without secrets
  SimDevice* device = nullptr;
  json device_record;      // the hardware keystore record
  json device_watching;    // the device's account as a plain watch-only xpub
  json third;              // watch-only xpub of the third cosigner
};
MultisigCosigners make_2of3_cosigners(std::string password = "cosigner secret");

// A multisig wallet "<m>of<n>" over the records, named "x1/", "x2/", ...
// in order.  With keystore encryption when some record holds a secret.
std::shared_ptr<Multisig_Wallet> make_multisig_wallet(const std::vector<json>& records, int m, SimpleConfig& config);

// An imported wallet: the private keys (WIF with a script-type prefix, as
// "p2wpkh:<wif>") imported into an empty keystore, and the watch-only
// addresses when no keys are given.
std::shared_ptr<Imported_Wallet> make_imported_wallet(const std::vector<std::string>& keys, SimpleConfig& config,
                                                      const std::vector<std::string>& watch_addresses = {});

// The local height an offline wallet sees ("stored_height").
void set_local_height(Abstract_Wallet& wallet, int height);

// A transaction as the history synchroniser hands it over: the server
// reports it at `height` (0 in the mempool, -1 with an unconfirmed parent,
// a block height), then the raw transaction arrives.
void deliver_tx(Abstract_Wallet& wallet, const Transaction& tx, int height);
// A transaction in a block: delivered at its height, then verified as the
// SPV verifier does (height, time stamp, position in the block and header
// hash of `info`).
void deliver_mined_tx(Abstract_Wallet& wallet, const Transaction& tx, const TxMinedInfo& info);

}  // namespace vantorel::test_support
