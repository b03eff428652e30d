// The wallet: what every wallet kind shares (lifecycle, labels, history
// views, fiat values, transaction status), the building, bumping and signing
// of transactions, the wallet kinds with their addresses, keys and
// passwords, and the factory that picks the kind from the stored type.
//
// Where the code lives:
//   wallet_core.cpp    construction, network attachment, saving, backups,
//                      labels, history views, fiat values, status, details
//   wallet_tx.cpp      coins, freezing, change, lock time, building,
//                      bumping, cpfp, dscancel, PSBT filling, signing
//   wallet_kinds.cpp   the kinds, derivation, gap limit, imports,
//                      corruption checks, keys, passwords, factory
//   wallet_create.cpp  creating and restoring wallet files, sweeping keys
//
// Construction: C++ constructors cannot reach overrides, so a wallet is
// built by a constructor that only sets fields, then finish_construction()
// (virtual, each kind extending it) does the loading.  Use Wallet() or
// make_wallet<T>(), never a bare constructor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/decimal.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/psbt.h"
#include "core/util.h"
#include "wallet/address_synchronizer.h"
#include "wallet/coinchooser.h"
#include "wallet/keystore.h"
#include "wallet/storage.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_services.h"

namespace vantorel {

class SimpleConfig;
class Contacts;           // wallet/contacts.h
class Invoice;            // wallet/invoices.h
class OnchainInvoice;
class PaymentRequest;     // wallet/bip70.h

VANTOREL_DEFINE_ERROR(CannotBumpFee, VantorelError)
VANTOREL_DEFINE_ERROR(CannotDoubleSpendTx, VantorelError)
VANTOREL_DEFINE_FIXED_ERROR(InternalAddressCorruption, VantorelError,
                            "Wallet file corruption detected. Please restore your wallet from seed, and compare the "
                            "addresses in both files")

// Status texts by index (translated); indexes 4 to 9 are shown as the block
// time.
std::string tx_status_text(int index);

struct TxWalletDetails {
  std::optional<std::string> txid;
  std::string status;
  std::string label;
  bool can_broadcast = false;
  bool can_bump = false;
  bool can_dscancel = false;
  bool can_save_as_local = false;
  std::optional<std::int64_t> amount;
  std::optional<std::int64_t> fee;
  TxMinedInfo tx_mined_status;
  std::optional<std::int64_t> mempool_depth_bytes;
  bool can_remove = false;
  bool is_lightning_funding_tx = false;
};

// A fee argument: absent (the configuration's estimate), a fixed fee in base
// units, or a function of the virtual size.
using FeeArg = std::variant<std::monostate, std::int64_t, FeeEstimatorVb>;

// An output of a payment: address or script with a value or "!" (spend max).
using TxOutputs = std::vector<std::shared_ptr<PartialTxOutput>>;

// ---------------------------------------------------------------------------

class Abstract_Wallet : public AddressSynchronizer,
                        public PsbtWalletInfo,
                        public std::enable_shared_from_this<Abstract_Wallet> {
 public:
  static constexpr int max_change_outputs = 3;
  static constexpr int gap_limit_for_change = 10;

  // Only sets fields; finish_construction() loads.  A null storage is a
  // wallet that lives in memory only.
  Abstract_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage, SimpleConfig& config);
  ~Abstract_Wallet() override;

  // The loading steps of construction (each kind extends them).
  virtual void finish_construction();

  virtual std::string wallet_type() const = 0;
  std::string txin_type() const;

  SimpleConfig& config() const noexcept { return *config_; }
  const std::shared_ptr<WalletStorage>& storage() const noexcept { return storage_; }
  // Path of the wallet file; empty without storage.
  virtual std::string storage_path() const;

  // ---- Lifecycle (wallet_core.cpp)
  void load_and_cleanup() override;
  void start_network(std::shared_ptr<WalletNetwork> network) override;
  void stop() override;
  void save_db();
  std::optional<std::string> save_backup();
  bool has_lightning() const;
  bool can_have_lightning() const;
  void init_lightning();
  void set_up_to_date(bool up_to_date) override;
  void clear_history() override;
  std::string basename() const;
  std::string diagnostic_name() const override;
  std::shared_ptr<LightningWorkerBase> lnworker() const;
  std::shared_ptr<ChannelBackupsBase> lnbackups() const;
  // Adds the transaction; a new one that pays the wallet's on-chain
  // invoices gets their messages as its label.
  bool add_transaction(const Transaction& tx, bool allow_unrelated = false) override;
  void receive_tx_callback(const std::string& txid, const Transaction& tx, int height) override;
  void add_verified_tx(const std::string& txid, const TxMinedInfo& info) override;
  // With the setting "skipmerklecheck", claimed heights count unproved.
  bool trusts_unproved_heights() const override;

  // ---- Labels (wallet_core.cpp)
  bool set_label(const std::string& name, const std::optional<std::string>& text);
  std::string get_label(const std::string& key) const;
  std::string get_label_for_txid(const std::string& txid) const;
  std::map<std::string, std::string> get_all_labels() const;
  void import_labels(const std::string& path);
  void export_labels(const std::string& path) const;

  // ---- Contacts (contacts.cpp): the wallet's contact book.
  Contacts& contacts() const { return *contacts_; }

  // ---- Invoices and payment requests (wallet_invoices.cpp)
  std::shared_ptr<OnchainInvoice> create_invoice(const TxOutputs& outputs, const std::string& message,
                                                 const PaymentRequest* pr, const json& uri);
  void save_invoice(const std::shared_ptr<Invoice>& invoice);
  std::vector<std::shared_ptr<Invoice>> get_invoices() const;  // sorted by time
  std::shared_ptr<Invoice> get_invoice(const std::string& key) const;
  void delete_invoice(const std::string& key);
  void clear_invoices();
  void import_invoices(const std::string& path);
  void export_invoices(const std::string& path) const;
  int get_invoice_status(const Invoice& invoice) const;
  json export_invoice(const Invoice& invoice) const;
  // (paid, the txids of the counted outputs)
  std::pair<bool, std::vector<std::string>> is_onchain_invoice_paid(const OnchainInvoice& invoice) const;
  std::vector<std::shared_ptr<OnchainInvoice>> get_relevant_invoices_for_tx(const Transaction& tx) const;

  std::shared_ptr<OnchainInvoice> make_payment_request(const std::string& address,
                                                       std::optional<std::int64_t> amount_sat,
                                                       const std::string& message,
                                                       std::optional<std::int64_t> expiration);
  // Returns the key the request is stored under.  The caller saves.
  std::string add_payment_request(const std::shared_ptr<Invoice>& request);
  std::shared_ptr<Invoice> get_request(const std::string& key) const;
  std::vector<std::shared_ptr<Invoice>> get_sorted_requests() const;
  int get_request_status(const std::string& key) const;
  // The status of a request already read from the table under `key`.
  int get_request_status(const std::string& key, const Invoice& request) const;
  // (paid, confirmations when paid)
  std::pair<bool, std::optional<int>> get_onchain_request_status(const OnchainInvoice& request) const;
  std::optional<json> get_formatted_request(const std::string& key) const;
  json export_request(const Invoice& request) const;
  std::string get_request_URI(const OnchainInvoice& request) const;
  void sign_payment_request(const std::string& key, const std::string& alias, const std::string& alias_addr,
                            const std::optional<std::string>& password);
  void delete_request(const std::string& key);
  bool remove_payment_request(const std::string& key);
  void clear_requests();
  void import_requests(const std::string& path);
  void export_requests(const std::string& path) const;
  std::vector<std::string> get_unused_addresses() const;

  // ---- Fiat (wallet_core.cpp)
  std::optional<bool> set_fiat_value(const std::string& txid, const std::string& ccy, const std::string& text,
                                     const FxRates& fx, std::optional<std::int64_t> value_sat);
  std::optional<Decimal> get_fiat_value(const std::string& txid, const std::string& ccy) const;
  Decimal default_fiat_value(const std::string& txid, const FxRates& fx, std::int64_t value_sat) const;
  json get_tx_item_fiat(const std::string& txid, std::int64_t value, const FxRates& fx,
                        std::optional<std::int64_t> fee) const;
  Decimal price_at_timestamp(const std::string& txid, const PriceFunction& price_func) const;
  Decimal coin_price(const std::string& txid, const PriceFunction& price_func, const std::string& ccy,
                     std::optional<std::int64_t> txin_value) const;
  Decimal average_price(const std::string& txid, const PriceFunction& price_func, const std::string& ccy) const;
  Decimal unrealized_gains(const AddressDomain& domain, const PriceFunction& price_func,
                           const std::string& ccy) const;
  void clear_coin_price_cache();

  // ---- History (wallet_core.cpp)
  std::vector<json> get_onchain_history(const AddressDomain& domain = std::nullopt) const;
  json get_full_history(const FxRates* fx = nullptr, const AddressDomain& onchain_domain = std::nullopt,
                        bool include_lightning = true) const;
  json get_detailed_history(std::optional<std::int64_t> from_timestamp, std::optional<std::int64_t> to_timestamp,
                            const FxRates* fx, bool show_addresses) const;
  std::int64_t balance_at_timestamp(const AddressDomain& domain, std::int64_t timestamp) const;
  std::pair<int, std::string> get_tx_status(const std::string& txid, const TxMinedInfo& info) const;
  TxWalletDetails get_tx_info(const Transaction& tx) const;
  Balance get_frozen_balance() const;

  // ---- Coins, freezing, change (wallet_tx.cpp)
  std::vector<Coin> get_spendable_coins(const AddressDomain& domain = std::nullopt, bool nonlocal_only = false) const;
  bool is_frozen_address(const std::string& address) const;
  bool is_frozen_coin(const std::string& outpoint) const;
  bool set_frozen_state_of_addresses(const std::vector<std::string>& addresses, bool freeze);
  void set_frozen_state_of_coins(const std::vector<std::string>& outpoints, bool freeze);
  bool is_address_reserved(const std::string& address) const;
  void set_reserved_state_of_address(const std::string& address, bool reserved);
  bool can_export() const;
  std::vector<std::string> calc_unused_change_addresses();
  std::vector<std::string> get_change_addresses_for_new_transaction(
      const std::optional<std::vector<std::string>>& preferred = std::nullopt, bool allow_reuse = true);
  std::optional<std::string> get_single_change_address_for_new_transaction(
      const std::optional<std::vector<std::string>>& preferred = std::nullopt, bool allow_reuse = true);
  std::string get_new_sweep_address_for_channel();
  std::int64_t relayfee() const;
  std::int64_t dust_threshold() const;

  // ---- Building (wallet_tx.cpp)
  std::shared_ptr<PartialTransaction> get_unconfirmed_base_tx_for_batching() const;
  PartialTransaction make_unsigned_transaction(const std::vector<Coin>& coins, const TxOutputs& outputs,
                                               const FeeArg& fee = {},
                                               const std::optional<std::string>& change_addr = std::nullopt);
  PartialTransaction mktx(const TxOutputs& outputs, const std::optional<std::string>& password = std::nullopt,
                          const FeeArg& fee = {}, const std::optional<std::string>& change_addr = std::nullopt,
                          const AddressDomain& domain = std::nullopt, bool rbf = false, bool nonlocal_only = false,
                          std::optional<std::int32_t> tx_version = std::nullopt, bool sign = true);
  PartialTransaction create_transaction(const TxOutputs& outputs, std::optional<std::int64_t> fee = std::nullopt,
                                        std::optional<Decimal> feerate = std::nullopt,
                                        const std::optional<std::string>& change_addr = std::nullopt,
                                        const AddressDomain& domain_addr = std::nullopt,
                                        const std::optional<std::vector<std::string>>& domain_coins = std::nullopt,
                                        bool unsigned_ = false, std::optional<bool> rbf = std::nullopt,
                                        const std::optional<std::string>& password = std::nullopt,
                                        std::optional<std::uint32_t> locktime = std::nullopt);

  // ---- Replacing (wallet_tx.cpp)
  PartialTransaction bump_fee(const Transaction& tx, const Decimal& new_fee_rate,
                              const std::optional<std::vector<Coin>>& coins = std::nullopt);
  std::optional<PartialTransaction> cpfp(const Transaction& tx, std::int64_t fee);
  PartialTransaction dscancel(const Transaction& tx, const Decimal& new_fee_rate);

  // ---- PSBT support and signing (wallet_tx.cpp)
  void add_input_info(PartialTxInput& txin, bool only_der_suffix = false) override;
  void add_output_info(PartialTxOutput& txout, bool only_der_suffix = false) override;
  bool is_multisig() const override { return false; }
  std::vector<std::pair<BIP32Node, KeyOrigin>> xpubs_for_psbt() const override;
  // The stored transaction, else (online, connected, and not on the event
  // loop) the server's within 10 s; none otherwise.
  std::shared_ptr<Transaction> get_input_tx(const std::string& txid, bool ignore_network_issues = false) const;
  // The same on the event loop, never blocking it.
  Awaitable<std::shared_ptr<Transaction>> get_input_tx_async(std::string txid,
                                                                   bool ignore_network_issues = false) const;
  bool can_sign(const Transaction& tx) const;
  Transaction* sign_transaction(Transaction& tx, const std::optional<std::string>& password);
  std::optional<std::string> get_warning_for_risk_of_burning_coins_as_fees(const PartialTransaction& tx) const;

  // ---- Kinds, addresses, keys, passwords (wallet_kinds.cpp)
  virtual void load_keystore() = 0;
  virtual std::optional<std::string> get_master_public_key() const { return std::nullopt; }
  virtual std::vector<std::string> get_master_public_keys() const { return {}; }
  virtual bool is_deterministic() const;
  bool is_mine(const std::optional<std::string>& address) const override;
  virtual bool is_change(const std::string& address) const;
  // (0 receiving / 1 change, position); for imported wallets the public key
  // (as a one-element sequence is not possible there, see get_address_pubkey_index).
  virtual std::optional<std::pair<int, int>> get_address_index(const std::string& address) const = 0;
  virtual std::optional<std::string> get_address_path_str(const std::string& address) const = 0;
  virtual std::optional<std::string> get_redeem_script(const std::string& address) const = 0;
  virtual std::optional<std::string> get_witness_script(const std::string& address) const = 0;
  virtual std::string get_txin_type(const std::string& address) const = 0;
  virtual std::string export_private_key_for_path(const std::string& path,
                                                  const std::optional<std::string>& password) const;
  virtual std::vector<std::string> get_public_keys(const std::string& address) const = 0;
  // public key hex -> (keystore, index pair)
  virtual std::map<std::string, std::pair<std::shared_ptr<KeyStore>, std::pair<int, int>>>
  get_public_keys_with_deriv_info(const std::string& address) const {
    (void)address;
    return {};
  }
  virtual std::vector<std::string> get_receiving_addresses(std::optional<std::int64_t> slice_start = std::nullopt,
                                                           std::optional<std::int64_t> slice_stop = std::nullopt) const = 0;
  virtual std::vector<std::string> get_change_addresses(std::optional<std::int64_t> slice_start = std::nullopt,
                                                        std::optional<std::int64_t> slice_stop = std::nullopt) const = 0;
  virtual void try_detecting_internal_addresses_corruption() const {}
  virtual void check_address_for_corruption(const std::string& address) const { (void)address; }
  virtual std::string create_new_address(bool for_change = false);
  virtual std::string import_address(const std::string& address);
  virtual std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> import_addresses(
      const std::vector<std::string>& addresses, bool write_to_disk = true);
  virtual void delete_address(const std::string& address);
  virtual std::string get_fingerprint() const = 0;
  virtual bool can_import_privkey() const { return false; }
  virtual bool can_import_address() const { return false; }
  virtual bool can_delete_address() const { return false; }
  virtual bool can_have_keystore_encryption() const;
  virtual StorageEncryptionVersion get_available_storage_encryption_version() const;
  virtual bool may_have_password() const { return true; }
  virtual void check_password(const std::optional<std::string>& password) const;
  virtual std::string decrypt_message(const std::string& pubkey, std::string_view message,
                                      const std::optional<std::string>& password) const;
  virtual std::optional<std::string> pubkeys_to_address(const std::vector<std::string>& pubkeys) const = 0;
  virtual bool is_billing_address(const std::string& address) const {
    (void)address;
    return false;
  }
  virtual bool is_watching_only() const = 0;
  virtual std::shared_ptr<KeyStore> get_keystore() const { return keystore_; }
  virtual std::vector<std::shared_ptr<KeyStore>> get_keystores() const;
  virtual void save_keystore() = 0;
  virtual bool has_seed() const = 0;
  virtual std::vector<std::string> get_all_known_addresses_beyond_gap_limit() const = 0;

  std::string export_private_key(const std::string& address, const std::optional<std::string>& password) const;
  std::string get_seed(const std::optional<std::string>& password) const;
  Bytes sign_message(const std::string& address, std::string_view message,
                     const std::optional<std::string>& password) const;
  bool address_is_old(const std::string& address, int req_conf = 3) const;
  bool has_password() const;
  bool has_keystore_encryption() const;
  bool has_storage_encryption() const;
  void update_password(const std::optional<std::string>& old_pw, const std::optional<std::string>& new_pw,
                       bool encrypt_storage = true);
  // Which receiving address to show, unused first; passes the corruption
  // check.  (Invoices and requests build on these.)
  std::optional<std::string> get_unused_address() const;
  std::string get_receiving_address() const;

  // The number of signatures an input or output of this wallet needs.
  virtual int num_sig() const { return 1; }

 protected:
  // Fires "request_status" for each request whose address `tx` pays.
  void announce_request_statuses(const Transaction& tx);
  virtual void _add_input_sig_info(PartialTxInput& txin, const std::string& address, bool only_der_suffix) = 0;
  virtual void _add_txinout_derivation_info(TxInOrOut txinout, const std::string& address, bool only_der_suffix) {
    (void)txinout;
    (void)address;
    (void)only_der_suffix;
  }
  // The same for a concrete input or output (a call with one picks these):
  // also sets its public keys, sorted.
  void _add_txinout_derivation_info(PartialTxInput& txin, const std::string& address, bool only_der_suffix);
  void _add_txinout_derivation_info(PartialTxOutput& txout, const std::string& address, bool only_der_suffix);
  virtual bool _learn_derivation_path_for_address_from_txinout(TxInOrOut txinout, const std::string& address) {
    (void)txinout;
    (void)address;
    return false;
  }
  virtual void _update_password_for_keystore(const std::optional<std::string>& old_pw,
                                             const std::optional<std::string>& new_pw) = 0;

  std::shared_ptr<WalletStorage> storage_;
  SimpleConfig* config_;
  std::shared_ptr<KeyStore> keystore_;
  std::string txin_type_ = "unknown";

  // Fields read from the database at construction.  Guarded by `lock`.
  bool use_change_ = true;
  bool multiple_change_ = false;
  std::set<std::string> frozen_addresses_;
  std::set<std::string> frozen_coins_;
  std::set<std::string> reserved_addresses_;
  // Change addresses that are not old (guarded by `lock`).
  std::vector<std::string> not_old_change_addresses_;
  mutable std::mutex coin_price_cache_mutex_;
  mutable std::map<std::string, Decimal> coin_price_cache_;

  std::shared_ptr<Contacts> contacts_;
  // Output script (hex) -> keys of the on-chain invoices paying it
  // (guarded by `transaction_lock`).
  std::map<std::string, std::set<std::string>> invoices_by_script_;
  // Construction step (wallet_invoices.cpp): types the records of the two
  // tables (also those loaded before the converters were registered) and
  // builds the script index.
  void load_invoices();

  std::shared_ptr<LightningWorkerBase> lnworker_;
  std::shared_ptr<ChannelBackupsBase> lnbackups_;
  mutable std::mutex workers_mutex_;  // guards lnworker_ and lnbackups_ swaps
};

// ---------------------------------------------------------------------------
// Kinds

class Simple_Wallet : public virtual Abstract_Wallet {
 public:
  using Abstract_Wallet::Abstract_Wallet;
  virtual std::optional<std::string> get_public_key(const std::string& address) const = 0;
  std::optional<std::string> get_redeem_script(const std::string& address) const override;
  std::optional<std::string> get_witness_script(const std::string& address) const override;
  std::vector<std::string> get_public_keys(const std::string& address) const override;
  bool is_watching_only() const override;
  void save_keystore() override;

 protected:
  void _update_password_for_keystore(const std::optional<std::string>& old_pw,
                                     const std::optional<std::string>& new_pw) override;
};

class Imported_Wallet : public Simple_Wallet {
 public:
  Imported_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage, SimpleConfig& config);
  std::string wallet_type() const override { return "imported"; }

  void load_keystore() override;
  bool is_deterministic() const override { return false; }
  bool is_mine(const std::optional<std::string>& address) const override;
  bool is_change(const std::string& address) const override;
  std::vector<std::string> get_addresses() const override;
  std::optional<std::pair<int, int>> get_address_index(const std::string& address) const override;
  // The stored public key of an imported address (its "index").
  std::optional<std::string> get_address_pubkey(const std::string& address) const;
  std::optional<std::string> get_address_path_str(const std::string& address) const override;
  std::string get_txin_type(const std::string& address) const override;
  std::optional<std::string> get_public_key(const std::string& address) const override;
  std::vector<std::string> get_receiving_addresses(std::optional<std::int64_t> slice_start = std::nullopt,
                                                   std::optional<std::int64_t> slice_stop = std::nullopt) const override;
  std::vector<std::string> get_change_addresses(std::optional<std::int64_t> slice_start = std::nullopt,
                                                std::optional<std::int64_t> slice_stop = std::nullopt) const override;
  std::string import_address(const std::string& address) override;
  std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> import_addresses(
      const std::vector<std::string>& addresses, bool write_to_disk = true) override;
  std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> import_private_keys(
      const std::vector<std::string>& keys, const std::optional<std::string>& password, bool write_to_disk = true);
  std::string import_private_key(const std::string& key, const std::optional<std::string>& password);
  void delete_address(const std::string& address) override;
  std::string get_fingerprint() const override { return ""; }
  bool can_import_privkey() const override;
  bool can_import_address() const override;
  bool can_delete_address() const override { return true; }
  std::string decrypt_message(const std::string& pubkey, std::string_view message,
                              const std::optional<std::string>& password) const override;
  std::optional<std::string> pubkeys_to_address(const std::vector<std::string>& pubkeys) const override;
  bool is_watching_only() const override;
  void save_keystore() override;
  bool has_seed() const override { return false; }
  std::vector<std::string> get_all_known_addresses_beyond_gap_limit() const override { return {}; }

 protected:
  void _add_input_sig_info(PartialTxInput& txin, const std::string& address, bool only_der_suffix) override;
};

class Deterministic_Wallet : public virtual Abstract_Wallet {
 public:
  Deterministic_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage, SimpleConfig& config);
  void finish_construction() override;

  std::vector<std::string> get_master_public_keys() const override;
  std::vector<std::string> get_addresses() const override;
  void synchronize() override;
  std::optional<std::pair<int, int>> get_address_index(const std::string& address) const override;
  std::optional<std::string> get_address_path_str(const std::string& address) const override;
  std::string get_txin_type(const std::string& address) const override;
  std::string export_private_key_for_path(const std::string& path,
                                          const std::optional<std::string>& password) const override;
  std::map<std::string, std::pair<std::shared_ptr<KeyStore>, std::pair<int, int>>> get_public_keys_with_deriv_info(
      const std::string& address) const override;
  std::vector<std::string> get_receiving_addresses(std::optional<std::int64_t> slice_start = std::nullopt,
                                                   std::optional<std::int64_t> slice_stop = std::nullopt) const override;
  std::vector<std::string> get_change_addresses(std::optional<std::int64_t> slice_start = std::nullopt,
                                                std::optional<std::int64_t> slice_stop = std::nullopt) const override;
  void try_detecting_internal_addresses_corruption() const override;
  void check_address_for_corruption(const std::string& address) const override;
  std::string create_new_address(bool for_change = false) override;
  std::string get_fingerprint() const override;
  bool has_seed() const override;
  std::vector<std::string> get_all_known_addresses_beyond_gap_limit() const override;

  virtual std::vector<std::string> derive_pubkeys(int c, int i) const = 0;
  std::optional<std::string> derive_address(bool for_change, int n) const;

  int gap_limit() const;
  bool change_gap_limit(std::int64_t value);
  int min_acceptable_gap() const;
  int num_unused_trailing_addresses(const std::vector<std::string>& addresses) const;

 protected:
  void _add_input_sig_info(PartialTxInput& txin, const std::string& address, bool only_der_suffix) override;
  void _add_txinout_derivation_info(TxInOrOut txinout, const std::string& address, bool only_der_suffix) override;
  // An address found by its key origin in a partially signed transaction
  // is adopted only within the gap limit past the last address of its chain
  // (the chain is extended up to it and saved); otherwise false.
  bool _learn_derivation_path_for_address_from_txinout(TxInOrOut txinout, const std::string& address) override;
  bool adopt_address_within_gap(bool for_change, int index);

  int gap_limit_ = 20;  // guarded by `lock`
};

class Simple_Deterministic_Wallet : public Simple_Wallet, public Deterministic_Wallet {
 public:
  Simple_Deterministic_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                              SimpleConfig& config);
  void load_keystore() override;
  std::optional<std::string> get_master_public_key() const override;
  std::optional<std::string> get_public_key(const std::string& address) const override;
  std::vector<std::string> derive_pubkeys(int c, int i) const override;
};

class Standard_Wallet : public Simple_Deterministic_Wallet {
 public:
  Standard_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage, SimpleConfig& config);
  std::string wallet_type() const override { return "standard"; }
  std::optional<std::string> pubkeys_to_address(const std::vector<std::string>& pubkeys) const override;
};

class Multisig_Wallet : public Deterministic_Wallet {
 public:
  Multisig_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage, SimpleConfig& config);
  std::string wallet_type() const override { return wallet_type_; }
  int m() const noexcept { return m_; }
  int n() const noexcept { return n_; }

  void load_keystore() override;
  std::optional<std::string> get_master_public_key() const override;
  std::vector<std::string> get_master_public_keys() const override;
  std::optional<std::string> get_redeem_script(const std::string& address) const override;
  std::optional<std::string> get_witness_script(const std::string& address) const override;
  std::vector<std::string> get_public_keys(const std::string& address) const override;
  std::vector<std::string> derive_pubkeys(int c, int i) const override;
  std::optional<std::string> pubkeys_to_address(const std::vector<std::string>& pubkeys) const override;
  std::string get_fingerprint() const override;
  bool has_seed() const override;
  bool can_have_keystore_encryption() const override;
  StorageEncryptionVersion get_available_storage_encryption_version() const override;
  void check_password(const std::optional<std::string>& password) const override;
  bool is_watching_only() const override;
  std::vector<std::shared_ptr<KeyStore>> get_keystores() const override;
  void save_keystore() override;
  bool is_multisig() const override { return true; }
  int num_sig() const override { return m_; }
  // The multisig script of the sorted keys (hex).
  std::string multisig_script_for(const std::vector<std::string>& pubkeys) const;

 protected:
  void _update_password_for_keystore(const std::optional<std::string>& old_pw,
                                     const std::optional<std::string>& new_pw) override;

 private:
  std::string wallet_type_;
  int m_ = 0;
  int n_ = 0;
  std::map<std::string, std::shared_ptr<KeyStore>> keystores_;  // "x1/" ... by name
};

// ---------------------------------------------------------------------------
// Registry and factory

using WalletConstructor = std::function<std::shared_ptr<Abstract_Wallet>(
    std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage, SimpleConfig& config)>;

// The categories the wizard offers: "standard", "multisig", "imported" and
// those registered.
std::vector<std::string> wallet_types();
void register_wallet_type(const std::string& category);
void register_constructor(const std::string& wallet_type, WalletConstructor constructor);

// Builds a wallet of the given kind and runs its loading steps.
template <typename T>
std::shared_ptr<T> make_wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                               SimpleConfig& config) {
  auto wallet = std::make_shared<T>(std::move(db), std::move(storage), config);
  wallet->finish_construction();
  return wallet;
}

// The factory: the kind from the stored "wallet_type" (m-of-n for
// multisig); WalletFileException "Unknown wallet type: <type>" otherwise.
std::shared_ptr<Abstract_Wallet> Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                        SimpleConfig& config);

// A free helper of transaction building.
std::uint32_t get_locktime_for_new_transaction(const WalletNetwork* network);
// The random source of transaction building (lock times, reused change
// addresses): a uniform draw in [0, n) for n > 0.  Tests install a fixed
// one; an empty function restores the default generator.
using WalletRandomBelow = std::function<std::uint32_t(std::uint32_t n)>;
void set_wallet_tx_random_source(WalletRandomBelow source);

// ---------------------------------------------------------------------------
// Creation, restore and sweeping (wallet_create.cpp)

struct NewWalletResult {
  std::string seed;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::string msg;
};
struct RestoredWalletResult {
  std::shared_ptr<Abstract_Wallet> wallet;
  std::string msg;
};

NewWalletResult create_new_wallet(const std::string& path, SimpleConfig& config,
                                  const std::optional<std::string>& passphrase = std::nullopt,
                                  const std::optional<std::string>& password = std::nullopt, bool encrypt_file = true,
                                  const std::optional<std::string>& seed_type = std::nullopt,
                                  std::optional<int> gap_limit = std::nullopt);
RestoredWalletResult restore_wallet_from_text(const std::string& text, const std::string& path, SimpleConfig& config,
                                              const std::optional<std::string>& passphrase = std::nullopt,
                                              const std::optional<std::string>& password = std::nullopt,
                                              bool encrypt_file = true, std::optional<int> gap_limit = std::nullopt);
Awaitable<std::pair<std::vector<std::shared_ptr<PartialTxInput>>, KeyPairs>> sweep_preparations(
    std::vector<std::string> privkeys, std::shared_ptr<WalletNetwork> network, int imax = 100);
Awaitable<PartialTransaction> sweep(std::vector<std::string> privkeys, std::shared_ptr<WalletNetwork> network,
                                          SimpleConfig& config, std::string to_address,
                                          std::optional<std::int64_t> fee = std::nullopt, int imax = 100,
                                          std::optional<std::uint32_t> locktime = std::nullopt,
                                          std::optional<std::int32_t> tx_version = std::nullopt);

}  // namespace vantorel
