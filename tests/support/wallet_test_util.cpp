/*
 * Builds the transactions, keystores and wallets that tests need, and plays the network towards a
 * wallet. The wallet makers turn their input into named JSON records, which wallet_from_records()
 * puts into a new database and hands to the wallet factory. Each maker then casts the result to
 * the class it promises and throws when the factory built another. Secrets are encrypted in the
 * keystore before it is dumped to a record; the database only gets a flag saying so, and the two
 * must agree.
 */
#include "tests/support/wallet_test_util.h"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/simple_config.h"
#include "tests/support/sim_device.h"
#include "wallet/keystore.h"

namespace vantorel::test_support {

namespace {
// Appends the n lowest bytes of v, lowest first: put_le(raw, 2, 4) adds 02 00 00 00. n must not
// exceed 8, since shifting a 64-bit value by 64 or more is undefined.
void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

Transaction make_test_tx(const std::vector<std::string>& outpoints,
                         const std::vector<std::pair<std::string, std::int64_t>>& outs, bool rbf) {
  // The bytes follow the network format without witness data: version 2, inputs, outputs, lock
  // time 0. The order of these steps is the format itself, and the parser at the end reads it
  // back.
  Bytes raw;
  put_le(raw, 2, 4);
  append_var_int(raw, outpoints.size());
  for (const auto& text : outpoints) {
    TxOutpoint::from_str(text).serialize_to_network(raw);
    // The input script is its length, 1, and then that one byte; no signature is made, so no key
    // is needed for the outpoints.
    raw.push_back(1);
    raw.push_back(0x51);
    // A sequence number below 0xfffffffe signals that the transaction may be replaced by fee (BIP
    // 125); 0xffffffff does not.
    put_le(raw, rbf ? 0xfffffffd : 0xffffffff, 4);
  }
  append_var_int(raw, outs.size());
  for (const auto& [address, value] : outs) {
    // An amount takes eight bytes: 100000 (0x186a0) becomes a0 86 01 00 00 00 00 00.
    put_le(raw, static_cast<std::uint64_t>(value), 8);
    const Bytes script = address_to_script_bytes(address);
    append_var_int(raw, script.size());
    raw.insert(raw.end(), script.begin(), script.end());
  }
  put_le(raw, 0, 4);
  return Transaction(ByteSpan(raw));
}


WalletTestConfig::WalletTestConfig(const json& options) {
  // The caller's options are laid over these defaults key by key, so {"fee_per_kb": 5000} changes
  // the fee and leaves the wallet offline. Options that are not an object are ignored.
  json all = json{{"vantorel_path", dir_.str()}, {"offline", true}, {"dynamic_fees", false}, {"fee_per_kb", 10000}};
  if (options.is_object())
    for (auto it = options.begin(); it != options.end(); ++it) all[it.key()] = it.value();
  config_ = std::make_unique<SimpleConfig>(all, SimpleConfig::ReadUserConfig{}, SimpleConfig::UserDirFunc{});
}

WalletTestConfig::~WalletTestConfig() = default;

std::shared_ptr<WalletDB> new_wallet_db() { return std::make_shared<WalletDB>("", /*manual_upgrades=*/false); }

std::shared_ptr<Abstract_Wallet> wallet_from_records(const std::vector<std::pair<std::string, json>>& records,
                                                     const std::string& wallet_type, SimpleConfig& config,
                                                     bool use_encryption) {
  auto db = new_wallet_db();
  for (const auto& [name, record] : records) db->put(name, StoredValue(record));
  // Written after the records, so the parameter and not a record of the same name decides the
  // type.
  db->put("wallet_type", StoredValue(json(wallet_type)));
  // This takes no password and encrypts nothing, so the secrets in the records must already be
  // encrypted when use_encryption is set.
  if (use_encryption) db->set_keystore_encryption(true);
  return Wallet(db, nullptr, config);
}

// Gives account 0 under the purpose number of the script type. Multisig types such as "p2wsh" are
// refused; make_2of3_cosigners() takes its path from purpose48_derivation() instead.
std::string account_derivation(std::string_view script_type) {
  if (script_type == "p2pkh") return bip44_derivation(0, 44);
  if (script_type == "p2wpkh-p2sh") return bip44_derivation(0, 49);
  if (script_type == "p2wpkh") return bip44_derivation(0, 84);
  throw std::invalid_argument("no single-key account path for " + std::string(script_type));
}

std::shared_ptr<BIP32_KeyStore> software_keystore(ByteSpan seed, std::string_view xtype,
                                                  std::optional<std::string> derivation,
                                                  const std::optional<std::string>& password) {
  auto keystore = std::make_shared<BIP32_KeyStore>(json::object());
  // Extended keys call the p2pkh type "standard", so the name is translated back for the path
  // lookup. An xtype that account_derivation() refuses works only with an explicit derivation.
  const std::string path = derivation ? *derivation : account_derivation(xtype == "standard" ? "p2pkh" : xtype);
  keystore->add_xprv_from_seed(seed, xtype, path);
  // The old password is nullopt because the fresh keystore has none. Without a password the
  // secrets stay in plain form.
  if (password) keystore->update_password(std::nullopt, *password);
  return keystore;
}

std::shared_ptr<Standard_Wallet> make_standard_wallet(ByteSpan seed, std::string_view script_type,
                                                      SimpleConfig& config,
                                                      const std::optional<std::string>& password) {
  const std::string xtype = script_type == "p2pkh" ? "standard" : std::string(script_type);
  auto keystore = software_keystore(seed, xtype, account_derivation(script_type), password);
  // The dump is taken after the password was applied, and the encryption flag follows the same
  // optional, so record and flag agree.
  auto wallet = wallet_from_records({{"keystore", keystore->dump()}}, "standard", config, password.has_value());
  auto standard = std::dynamic_pointer_cast<Standard_Wallet>(wallet);
  if (!standard) throw std::logic_error("the factory did not build a standard wallet");
  return standard;
}

// No script type or path is passed, so the key text alone has to settle them, and the wallet is
// built without encryption.
std::shared_ptr<Standard_Wallet> make_standard_wallet_from_xprv(std::string_view xprv, SimpleConfig& config) {
  auto wallet = wallet_from_records({{"keystore", from_xprv(xprv)->dump()}}, "standard", config);
  auto standard = std::dynamic_pointer_cast<Standard_Wallet>(wallet);
  if (!standard) throw std::logic_error("the factory did not build a standard wallet");
  return standard;
}

// All three cosigners use one derivation path but different fixed seeds, so the keys are the same
// on every run. The records with "watching" in their names describe the same cosigners without
// private keys.
MultisigCosigners make_2of3_cosigners(std::string password) {
  MultisigCosigners c;
  c.derivation = purpose48_derivation(0, "p2wsh");
  c.password = std::move(password);
  auto soft = software_keystore(Bytes(32, 0x5a), "p2wsh", c.derivation, c.password);
  c.software = soft->dump();
  c.software_watching = c.software;
  // Only the private key is nulled and the other fields stay, so a wallet of this record has the
  // same addresses, and make_multisig_wallet() does not count it as a secret.
  c.software_watching["xprv"] = nullptr;
  register_sim_device_keystore();
  // Only the address of the returned reference is kept, so the result does not own the device and
  // must not be used after it is gone.
  c.device = &add_sim_device(Bytes(32, 0x5d), "cosigner device", "sim-wallet-1");
  c.device_record = sim_device_keystore_map(*c.device, c.derivation, "p2wsh");
  c.device_watching = json{{"type", "bip32"},
                           {"xpub", c.device_record.at("xpub")},
                           {"xprv", nullptr},
                           {"derivation", c.device_record.at("derivation")},
                           {"root_fingerprint", c.device_record.at("root_fingerprint")}};
  // The private root exists only within this function. The record is made from the public account
  // key, so no wallet built from it can sign for this cosigner.
  const BIP32Node third_root = BIP32Node::from_rootseed(Bytes(32, 0x3c), "p2wsh");
  c.third = from_xpub(third_root.subkey_at_private_derivation(c.derivation).to_xpub())->dump();
  return c;
}

std::shared_ptr<Multisig_Wallet> make_multisig_wallet(const std::vector<json>& records, int m, SimpleConfig& config) {
  std::vector<std::pair<std::string, json>> named;
  bool has_secret = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Records are numbered from 1: three records with m = 2 are stored as "x1/", "x2/" and "x3/",
    // and the wallet type becomes "2of3".
    named.emplace_back("x" + std::to_string(i + 1) + "/", records[i]);
    const auto it = records[i].find("xprv");
    // A null xprv is not a secret. One string is enough to mark the whole wallet as encrypted, so
    // any xprv given here must already be encrypted.
    if (it != records[i].end() && it->is_string()) has_secret = true;
  }
  auto wallet = wallet_from_records(named, std::to_string(m) + "of" + std::to_string(records.size()), config,
                                    has_secret);
  auto multisig = std::dynamic_pointer_cast<Multisig_Wallet>(wallet);
  if (!multisig) throw std::logic_error("the factory did not build a multisig wallet");
  return multisig;
}

std::shared_ptr<Imported_Wallet> make_imported_wallet(const std::vector<std::string>& keys, SimpleConfig& config,
                                                      const std::vector<std::string>& watch_addresses) {
  std::vector<std::pair<std::string, json>> records;
  // The keystore record starts without keys and is added only when there are some to import;
  // otherwise the wallet is created without a keystore.
  if (!keys.empty()) records.emplace_back("keystore", json{{"type", "imported"}, {"keypairs", json::object()}});
  auto wallet = std::dynamic_pointer_cast<Imported_Wallet>(wallet_from_records(records, "imported", config));
  if (!wallet) throw std::logic_error("the factory did not build an imported wallet");
  if (!keys.empty()) {
    auto [good, bad] = wallet->import_private_keys(keys, std::nullopt, /*write_to_disk=*/false);
    // The first refused key aborts with its reason. Keys accepted before it are lost with the
    // local wallet, so a caller never gets a partly filled one.
    if (!bad.empty()) throw std::runtime_error("key not imported: " + bad.front().second);
  }
  if (!watch_addresses.empty()) {
    auto [good, bad] = wallet->import_addresses(watch_addresses, /*write_to_disk=*/false);
    if (!bad.empty()) throw std::runtime_error("address not imported: " + bad.front().second);
  }
  return wallet;
}

// Writes the height straight into the database; no wallet method is told of the change.
void set_local_height(Abstract_Wallet& wallet, int height) { wallet.db()->put("stored_height", StoredValue(json(height))); }

void deliver_tx(Abstract_Wallet& wallet, const Transaction& tx, int height) {
  const auto txid = tx.txid();
  if (!txid) throw std::invalid_argument("a transaction without txid cannot come from the network");
  wallet.receive_tx_callback(*txid, tx, height);
}

void deliver_mined_tx(Abstract_Wallet& wallet, const Transaction& tx, const TxMinedInfo& info) {
  // Delivery comes first, so that the wallet has been given the transaction before it is told that
  // it is verified. It also throws when there is no txid, which makes the dereference below valid.
  deliver_tx(wallet, tx, info.height);
  TxMinedInfo verified = info;
  // The confirmation count is cleared in a copy, so the caller's info stays as it was and the
  // height remains.
  verified.conf.reset();
  wallet.add_verified_tx(*tx.txid(), verified);
}

}  // namespace vantorel::test_support
