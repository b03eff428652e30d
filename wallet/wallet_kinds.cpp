// The wallet kinds: how addresses come to exist (derived from extended keys
// with a gap of unused addresses, or imported one by one), how keys are held
// and exported, the two password layers, the corruption checks on derived
// addresses, and the registry and factory that pick the kind from the
// stored "wallet_type".
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>

#include <secp256k1.h>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/tx_sign.h"
#include "wallet/plugin_hooks.h"
#include "wallet/wallet.h"

namespace vantorel {

namespace {

// Single-key script types, the ones for which one public key is enough to make an address.
// Imported_Wallet uses this to refuse keys of other types and to decide whether an input gets a
// public key.
bool is_key_bearing_type(std::string_view txin_type) {
  return txin_type == "p2pkh" || txin_type == "p2wpkh" || txin_type == "p2wpkh-p2sh";
}

// The script type an extended key announces; "standard" for keystores
// without one (the oldest seeds).
std::string keystore_xtype(const KeyStore& keystore) {
  // The cast doubles as the test: a keystore that is not an Xpub, or whose extended key is unset
  // or empty, falls through to "standard". Callers turn that word into a script type of their own,
  // p2pkh for single-key wallets and p2sh for multisig.
  if (const auto* xpub = dynamic_cast<const Xpub*>(&keystore); xpub && xpub->xpub() && !xpub->xpub()->empty()) {
    return xpub_type(*xpub->xpub());
  }
  return "standard";
}

// Also covers a null keystore, since dynamic_cast of a null pointer gives null and the throw
// follows. The returned reference borrows from the shared pointer and must not outlive the
// keystore.
const MasterPublicKeyMixin& mpk_keystore(const std::shared_ptr<KeyStore>& keystore) {
  const auto* mpk = dynamic_cast<const MasterPublicKeyMixin*>(keystore.get());
  if (!mpk) throw VantorelError("keystore has no master public key");
  return *mpk;
}

// Gate for operations that need private keys or a keystore password. Hardware and other
// non-software keystores, and a null one, end in an exception here, so callers can use the
// reference without a further check.
Software_KeyStore& software_keystore(const std::shared_ptr<KeyStore>& keystore) {
  auto* software = dynamic_cast<Software_KeyStore*>(keystore.get());
  if (!software) throw VantorelError("this keystore holds no keys in software");
  return *software;
}

// Python-style slice of a list: negative bounds count from the end, bounds
// beyond the ends are clamped.
std::vector<std::string> slice_list(const std::vector<std::string>& items, std::optional<std::int64_t> start,
                                    std::optional<std::int64_t> stop) {
  const auto size = static_cast<std::int64_t>(items.size());
  auto norm = [size](std::optional<std::int64_t> v, std::int64_t dflt) {
    if (!v) return dflt;
    // With five items, -2 becomes 3 and selects the last two. A bound of -7 becomes -2 and is
    // clamped to 0, so it selects from the beginning.
    std::int64_t x = *v < 0 ? *v + size : *v;
    return std::clamp<std::int64_t>(x, 0, size);
  };
  const std::int64_t b = norm(start, 0);
  const std::int64_t e = norm(stop, size);
  // Covers crossed bounds and an empty list. Without it, the iterator pair below could run
  // backwards, which is undefined.
  if (b >= e) return {};
  return {items.begin() + b, items.begin() + e};
}

// The key sequence of a wallet address: the index pair, or the public key
// of an imported address.
KeySequence address_sequence(const Abstract_Wallet& wallet, const std::string& address) {
  // Imported wallets need their own branch because their get_address_index returns nothing for any
  // address. For them a missing public key, as on a watched address, gives the same error as an
  // unknown address.
  if (const auto* imported = dynamic_cast<const Imported_Wallet*>(&wallet)) {
    auto pubkey = imported->get_address_pubkey(address);
    if (!pubkey) throw UserFacingException(_("Address not in wallet.") + " " + address);
    return KeySequence(*pubkey);
  }
  // This lookup is also the ownership check for callers such as decrypt_message, which may arrive
  // with an address that was merely computed from a public key.
  auto index = wallet.get_address_index(address);
  if (!index) throw UserFacingException(_("Address not in wallet.") + " " + address);
  return KeySequence(static_cast<std::uint32_t>(index->first), static_cast<std::uint32_t>(index->second));
}

// Reads a text field without throwing: missing details, a value that is not an object, an absent
// key and a value that is not a string all give nullopt. Callers then choose their own default.
std::optional<std::string> json_string_field(const std::optional<json>& details, const char* key) {
  if (!details || !details->is_object()) return std::nullopt;
  auto it = details->find(key);
  if (it == details->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---------------------------------------------------------------------------
// Fast public derivation of address keys.
//
// Address creation derives one child of a branch node (m/0 or m/1 below the
// keystore's extended key) per address.  The branch node's key is kept in
// the library's own form with its chain code, so that a child costs one
// HMAC and one point tweak; nothing is parsed or re-encoded on the way.
// Entries are keyed by the extended key text, so a cached branch is always
// the branch of the key it is found under.

struct BranchNode {
  // The same point is held twice on purpose: the parsed form is the start of the tweak, the
  // serialized form is the HMAC input. Neither has to be recomputed per address.
  secp256k1_pubkey pubkey;
  Bytes serialized;  // compressed, 33 bytes
  Bytes chaincode;
};

// One context for the whole process, made on the first call under the language's thread-safe
// static initialisation and kept until exit. It is handed out as const, so concurrent callers can
// share it.
const secp256k1_context* verify_context() {
  static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// Returns the cached branch node or derives and stores it; null when the keystore yields no BIP32
// node, which sends derive_address_pubkey to its slower path. The shared pointer keeps a node
// valid for its user even if the cache is cleared meanwhile.
std::shared_ptr<const BranchNode> branch_node(const Xpub& keystore, const std::string& xpub, std::uint32_t branch) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<const BranchNode>> cache;
  {
    std::lock_guard guard(mutex);
    auto it = cache.find({xpub, branch});
    if (it != cache.end()) return it->second;
  }
  // The derivation runs without the mutex, so a slow point operation does not hold up other
  // threads. Two threads may derive the same branch at once; both get equal nodes and the emplace
  // below settles which one stays.
  auto account = keystore.get_bip32_node_for_xpub();
  if (!account) return nullptr;
  const BIP32Node node = account->subkey_at_public_derivation(std::vector<std::uint32_t>{branch});
  auto made = std::make_shared<BranchNode>();
  const auto& lib = node.eckey().library_pubkey();
  // Pins the destination of the raw copy to 64 bytes, so a library whose key struct has another
  // size stops the build here.
  static_assert(sizeof(made->pubkey.data) == 64);
  std::memcpy(made->pubkey.data, lib.data(), lib.size());
  made->serialized = node.eckey().get_public_key_bytes(true);
  made->chaincode = node.chaincode();
  std::lock_guard guard(mutex);
  // Bounds the memory with a plain reset at 256 entries. Dropped branches are derived again on
  // their next use, so clearing costs time but does not change a result.
  if (cache.size() >= 256) cache.clear();
  // If another thread stored this branch first, emplace leaves that entry in place, and the return
  // below hands out the stored node rather than the one made here.
  auto [it, inserted] = cache.emplace(std::pair{xpub, branch}, std::move(made));
  (void)inserted;
  return it->second;
}

// The compressed public key of (branch, n) below the keystore's key.
Bytes derive_address_pubkey(const MasterPublicKeyMixin& keystore, std::uint32_t branch, std::uint32_t n) {
  const auto* xpub_keystore = dynamic_cast<const Xpub*>(&keystore);
  // Indexes from 0x80000000 upward are hardened and cannot be derived from a public key, and
  // branches above 1 are not cached. Such requests go to the keystore, which applies its own rules
  // to them.
  if (xpub_keystore && branch <= 1 && n < 0x80000000u && xpub_keystore->xpub() && !xpub_keystore->xpub()->empty()) {
    if (auto node = branch_node(*xpub_keystore, *xpub_keystore->xpub(), branch)) {
      // BIP32 hashes the 33-byte compressed parent key followed by the child index as four
      // big-endian bytes, 37 in total. For n = 258 the last four bytes are 00 00 01 02.
      std::uint8_t data[37];
      std::memcpy(data, node->serialized.data(), 33);
      data[33] = static_cast<std::uint8_t>(n >> 24);
      data[34] = static_cast<std::uint8_t>(n >> 16);
      data[35] = static_cast<std::uint8_t>(n >> 8);
      data[36] = static_cast<std::uint8_t>(n);
      Bytes digest = hmac_oneshot(node->chaincode, ByteSpan(data, sizeof data), "sha512");
      // A copy, because the tweak changes the key in place and the cached node is shared between
      // calls and threads.
      secp256k1_pubkey child = node->pubkey;
      // Reads the first 32 bytes of the 64-byte digest as the tweak. The other half would be the
      // child's chain code, which an address key does not need since nothing is derived below it.
      const bool ok = secp256k1_ec_pubkey_tweak_add(verify_context(), &child, digest.data()) == 1;
      std::fill(digest.begin(), digest.end(), 0);
      if (ok) {
        Bytes out(33);
        std::size_t size = out.size();
        secp256k1_ec_pubkey_serialize(verify_context(), out.data(), &size, &child, SECP256K1_EC_COMPRESSED);
        return out;
      }
      // An invalid child (about one in 2^127): the keystore's own rules.
    }
  }
  return keystore.derive_pubkey(branch, n);
}

// For an own address of a wallet with extended keys: its public keys,
// sorted, and each key's origin.  Nothing for other wallets and addresses.
void fill_derivation_info(const Abstract_Wallet& wallet, std::vector<Bytes>& pubkeys,
                          std::map<Bytes, KeyOrigin>& bip32_paths, const std::string& address, bool only_der_suffix) {
  if (!wallet.is_mine(address)) return;
  const auto info = wallet.get_public_keys_with_deriv_info(address);
  if (info.empty()) return;
  std::vector<Bytes> sorted;
  sorted.reserve(info.size());
  for (const auto& [pubkey_hex, keystore_and_index] : info) {
    Bytes pubkey = bfh(pubkey_hex);
    const auto& [keystore, index] = keystore_and_index;
    const std::vector<std::uint32_t> der_suffix{static_cast<std::uint32_t>(index.first),
                                                static_cast<std::uint32_t>(index.second)};
    // The map entry copies the key before the push_back below moves it away; swapping the two
    // steps would store the origin under an empty key.
    bip32_paths[pubkey] =
        mpk_keystore(keystore).get_fp_and_derivation_to_be_used_in_partial_tx(der_suffix, only_der_suffix);
    sorted.push_back(std::move(pubkey));
  }
  // Byte order of equally long keys matches the order of their hex text, so this agrees with the
  // sorting in multisig_script_for. A signer can then line up the keys with those in the script.
  std::sort(sorted.begin(), sorted.end());
  pubkeys = std::move(sorted);
}

}  // namespace

// ===========================================================================
// Abstract_Wallet: the base behaviours of the kinds

bool Abstract_Wallet::is_deterministic() const { return keystore_ && keystore_->is_deterministic(); }

// Ownership here means having an index pair. Imported_Wallet overrides this with a database
// lookup, because its addresses have no index.
bool Abstract_Wallet::is_mine(const std::optional<std::string>& address) const {
  if (!address) return false;
  return get_address_index(*address).has_value();
}

// Branch 1 is the change chain and branch 0 the receiving chain. An unknown address has no index
// and counts as not change.
bool Abstract_Wallet::is_change(const std::string& address) const {
  auto index = get_address_index(address);
  return index && index->first == 1;
}

// Default for wallets whose keys have no derivation path; Deterministic_Wallet replaces it. The
// same pattern of a throwing default is used by the following methods for creating, importing and
// deleting addresses.
std::string Abstract_Wallet::export_private_key_for_path(const std::string& path,
                                                         const std::optional<std::string>& password) const {
  (void)path;
  (void)password;
  throw VantorelError("this wallet is not deterministic");
}

std::string Abstract_Wallet::create_new_address(bool for_change) {
  (void)for_change;
  throw VantorelError("this wallet cannot generate new addresses");
}

std::string Abstract_Wallet::import_address(const std::string& address) {
  (void)address;
  throw VantorelError("this wallet cannot import addresses");
}

std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> Abstract_Wallet::import_addresses(
    const std::vector<std::string>& addresses, bool write_to_disk) {
  (void)addresses;
  (void)write_to_disk;
  throw VantorelError("this wallet cannot import addresses");
}

void Abstract_Wallet::delete_address(const std::string& address) {
  (void)address;
  throw VantorelError("this wallet cannot delete addresses");
}

bool Abstract_Wallet::can_have_keystore_encryption() const { return keystore_ && keystore_->may_have_password(); }

// A hardware keystore has no user password to offer, so its file is encrypted under XPUB_PASSWORD.
// Other keystores, and wallets with none, use the password the user types.
StorageEncryptionVersion Abstract_Wallet::get_available_storage_encryption_version() const {
  if (dynamic_cast<const Hardware_KeyStore*>(keystore_.get())) return StorageEncryptionVersion::XPUB_PASSWORD;
  return StorageEncryptionVersion::USER_PASSWORD;
}

// Checks the two layers independently: the keystore first, then the storage file. With neither
// layer on it returns without looking at the password. A missing password is passed to the storage
// as empty text.
void Abstract_Wallet::check_password(const std::optional<std::string>& password) const {
  if (has_keystore_encryption()) software_keystore(keystore_).check_password(password);
  if (has_storage_encryption()) storage_->check_password(password.value_or(""));
}

// Goes from public key to address to key sequence. The address may be computed without proof that
// it belongs to the wallet, so a foreign key is caught by address_sequence, which throws for an
// address without an index.
std::string Abstract_Wallet::decrypt_message(const std::string& pubkey, std::string_view message,
                                             const std::optional<std::string>& password) const {
  auto address = pubkeys_to_address({pubkey});
  if (!address) throw UserFacingException(_("Address not in wallet."));
  const KeySequence sequence = address_sequence(*this, *address);
  Bytes plain = keystore_->decrypt_message(sequence, message, password);
  return std::string(plain.begin(), plain.end());
}

std::vector<std::shared_ptr<KeyStore>> Abstract_Wallet::get_keystores() const {
  if (keystore_) return {keystore_};
  return {};
}

// The checks run from general to specific, so the user gets the most useful message: no keys at
// all, then a malformed address, then one that is not the wallet's. Only afterwards is the
// keystore asked to decrypt with the password.
std::string Abstract_Wallet::export_private_key(const std::string& address,
                                                const std::optional<std::string>& password) const {
  if (is_watching_only()) throw UserFacingException(_("This is a watching-only wallet"));
  if (!is_address(address)) throw UserFacingException(_("Invalid Litecoin address: ") + address);
  if (!is_mine(address)) throw UserFacingException(_("Address not in wallet.") + " " + address);
  const KeySequence sequence = address_sequence(*this, address);
  auto [secret, compressed] = software_keystore(keystore_).get_private_key(sequence, password);
  std::string text = serialize_privkey(secret, compressed, get_txin_type(address));
  // Overwrites the raw secret once its text form exists. The returned text still holds the key, so
  // the caller has to treat it as a secret.
  std::fill(secret.begin(), secret.end(), 0);
  return text;
}

std::string Abstract_Wallet::get_seed(const std::optional<std::string>& password) const {
  const auto* deterministic = dynamic_cast<const Deterministic_KeyStore*>(keystore_.get());
  if (!deterministic) throw VantorelError("This wallet has no seed words");
  return deterministic->get_seed(password);
}

// Needs a keystore but not a software one: the call goes through the general keystore interface,
// so a hardware keystore can answer it in its own way.
Bytes Abstract_Wallet::sign_message(const std::string& address, std::string_view message,
                                    const std::optional<std::string>& password) const {
  if (!keystore_) throw UserFacingException(_("This is a watching-only wallet"));
  const KeySequence sequence = address_sequence(*this, address);
  return keystore_->sign_message(sequence, message, password);
}

// Old means that the best-confirmed transaction of the address has at least req_conf
// confirmations. One deep transaction is enough, whatever newer ones exist.
// Deterministic_Wallet::synchronize uses this to decide when a chain must grow.
bool Abstract_Wallet::address_is_old(const std::string& address, int req_conf) const {
  const auto history = db_->get_addr_history(address);
  // An address without history counts as having -1 confirmations, below an unconfirmed one at 0.
  // It is therefore old only when req_conf is -1 or lower.
  if (history.empty()) return -1 >= req_conf;
  const bool skip_merkle = trusts_unproved_heights();
  int max_conf = -1;
  const int local_height = skip_merkle ? get_local_height() : 0;
  for (const auto& [txid, height] : history) {
    int conf = 0;
    if (skip_merkle) {
      // The block that holds the transaction counts as the first confirmation: height 100 at local
      // height 105 gives 6. Heights of zero or less mark transactions not in a block and give 0.
      conf = height <= 0 ? 0 : local_height - height + 1;
    } else {
      conf = get_tx_height(txid).conf.value_or(0);
    }
    max_conf = std::max(max_conf, conf);
  }
  return max_conf >= req_conf;
}

bool Abstract_Wallet::has_password() const { return has_keystore_encryption() || has_storage_encryption(); }

// Requires both a keystore that can have a password and a stored boolean true. A missing entry or
// one of another type reads as not encrypted.
bool Abstract_Wallet::has_keystore_encryption() const {
  if (!can_have_keystore_encryption()) return false;
  const StoredValue v = db_->get("use_encryption", false);
  return v.is_json() && v.as_json().is_boolean() && v.as_json().get<bool>();
}

bool Abstract_Wallet::has_storage_encryption() const { return storage_ && storage_->is_encrypted(); }

// Changes both password layers in one go. The old password is verified before the first change, so
// a wrong one leaves storage and keystore as they were.
void Abstract_Wallet::update_password(const std::optional<std::string>& old_pw,
                                      const std::optional<std::string>& new_pw, bool encrypt_storage) {
  // A missing password is reported as invalid right away when some layer is on, before the layers
  // are asked themselves.
  if (!old_pw && has_password()) throw InvalidPassword();
  check_password(old_pw);
  if (storage_) {
    const StorageEncryptionVersion version =
        encrypt_storage ? get_available_storage_encryption_version() : StorageEncryptionVersion::PLAINTEXT;
    storage_->set_password(new_pw.value_or(""), version);
  }
  // Marks the database as changed explicitly, since a wallet without a keystore writes no new key
  // dump in the steps below.
  db_->set_modified(true);
  _update_password_for_keystore(old_pw, new_pw);
  // An empty new password counts as none, so the flag is cleared for it. The flag has to follow
  // the re-encryption of the keys, because has_keystore_encryption decides from it whether later
  // password checks apply.
  db_->set_keystore_encryption(new_pw && !new_pw->empty() && can_have_keystore_encryption());
  // Saving comes last, so that the new key dumps and the encryption flag reach the file together.
  save_db();
}

std::optional<std::string> Abstract_Wallet::get_unused_address() const {
  const std::vector<std::string> unused = get_unused_addresses();
  if (unused.empty()) return std::nullopt;
  // The address is derived again before it is handed out. Money sent to a corrupted entry could
  // not be spent with the wallet's keys, so an exception is preferred to showing it.
  check_address_for_corruption(unused.front());
  return unused.front();
}

// Unlike get_unused_address, this returns an address even when none is free, and may thus hand out
// one that was used before. It throws only if the wallet has no receiving address or the chosen
// one fails the corruption check.
std::string Abstract_Wallet::get_receiving_address() const {
  const std::vector<std::string> domain = get_receiving_addresses();
  if (domain.empty()) throw VantorelError("no receiving addresses in wallet?!");
  std::string choice;
  if (const std::vector<std::string> unused = get_unused_addresses(); !unused.empty()) {
    choice = unused.front();
  } else {
    // Every address without history is held by a request that has not
    // expired: the first one no request holds at all, else the last held
    // one, else (everything used) the first address.
    const auto requests = db_->get_dict("payment_requests");
    choice = domain.front();
    for (const std::string& address : domain) {
      // Skips addresses with a past, so that choice keeps the last unused one seen. If the loop
      // skips them all, choice is still the first address, set before the loop.
      if (!db_->get_addr_history(address).empty() || is_used(address)) continue;
      if (!requests->contains(address)) {
        choice = address;
        break;
      }
      choice = address;
    }
  }
  check_address_for_corruption(choice);
  return choice;
}

// Fills the public keys as well as the key origins of a concrete input. The output overload below
// does the same, and both do nothing for an address that is not the wallet's.
void Abstract_Wallet::_add_txinout_derivation_info(PartialTxInput& txin, const std::string& address,
                                                   bool only_der_suffix) {
  fill_derivation_info(*this, txin.pubkeys, txin.bip32_paths, address, only_der_suffix);
}

void Abstract_Wallet::_add_txinout_derivation_info(PartialTxOutput& txout, const std::string& address,
                                                   bool only_der_suffix) {
  fill_derivation_info(*this, txout.pubkeys, txout.bip32_paths, address, only_der_suffix);
}

// ===========================================================================
// Simple_Wallet

std::optional<std::string> Simple_Wallet::get_redeem_script(const std::string& address) const {
  const std::string txin_type = get_txin_type(address);
  // These types are spent without a redeem script. "address" is the type of an imported address
  // whose key the wallet does not know.
  if (txin_type == "p2pkh" || txin_type == "p2wpkh" || txin_type == "p2pk" || txin_type == "address") {
    return std::nullopt;
  }
  if (txin_type == "p2wpkh-p2sh") {
    auto pubkey = get_public_key(address);
    if (!pubkey) return std::nullopt;
    return p2wpkh_nested_script(*pubkey);
  }
  throw UnknownTxinType("unexpected txin_type " + txin_type);
}

// Single-key scripts need no witness script: a p2wpkh input is spent with a signature and a public
// key alone. Multisig_Wallet has its own version.
std::optional<std::string> Simple_Wallet::get_witness_script(const std::string& address) const {
  (void)address;
  return std::nullopt;
}

std::vector<std::string> Simple_Wallet::get_public_keys(const std::string& address) const {
  auto pubkey = get_public_key(address);
  if (!pubkey) return {};
  return {*pubkey};
}

// A wallet without a keystore is watching-only, and so is one whose keystore holds public data
// alone.
bool Simple_Wallet::is_watching_only() const { return !keystore_ || keystore_->is_watching_only(); }

void Simple_Wallet::save_keystore() {
  if (keystore_) db_->put("keystore", keystore_->dump());
}

void Simple_Wallet::_update_password_for_keystore(const std::optional<std::string>& old_pw,
                                                  const std::optional<std::string>& new_pw) {
  if (keystore_ && keystore_->may_have_password()) {
    software_keystore(keystore_).update_password(old_pw, new_pw);
    // The dump has to follow update_password; otherwise the database would keep the keys encrypted
    // under the old password.
    save_keystore();
  }
}

// ===========================================================================
// Imported_Wallet

Imported_Wallet::Imported_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                 SimpleConfig& config)
    : Abstract_Wallet(db, storage, config) {
  // A placeholder for the wallet as a whole. Imported addresses may differ in type, so
  // get_txin_type looks the type up per address.
  txin_type_ = "address";
}

void Imported_Wallet::load_keystore() {
  const StoredValue stored = db_->get("keystore");
  if (stored.is_null()) {
    // No stored keystore is a valid state here: it is a wallet of bare addresses, which
    // is_watching_only and can_import_address recognise by the null pointer.
    keystore_.reset();
  } else {
    // The namespace is spelled out because the member function of the same name hides the free
    // one.
    keystore_ = vantorel::load_keystore(*db_, "keystore");
  }
  txin_type_ = "address";
}

bool Imported_Wallet::is_mine(const std::optional<std::string>& address) const {
  return address && db_->has_imported_address(*address);
}

bool Imported_Wallet::is_change(const std::string& address) const {
  (void)address;
  return false;
}

std::vector<std::string> Imported_Wallet::get_addresses() const { return db_->get_imported_addresses(); }

std::optional<std::pair<int, int>> Imported_Wallet::get_address_index(const std::string& address) const {
  // An imported address has no index pair; its key is get_address_pubkey.
  (void)address;
  return std::nullopt;
}

// Gives nullopt for an unknown address and also for one imported without a key, whose stored
// details are an empty object.
std::optional<std::string> Imported_Wallet::get_address_pubkey(const std::string& address) const {
  return json_string_field(db_->get_imported_address(address), "pubkey");
}

std::optional<std::string> Imported_Wallet::get_address_path_str(const std::string& address) const {
  (void)address;
  return std::nullopt;
}

// Falls back to "address" for entries that carry no type, which are the ones made by
// import_addresses.
std::string Imported_Wallet::get_txin_type(const std::string& address) const {
  return json_string_field(db_->get_imported_address(address), "type").value_or("address");
}

std::optional<std::string> Imported_Wallet::get_public_key(const std::string& address) const {
  return get_address_pubkey(address);
}

// Imported addresses are not split into chains, so the whole list counts as receiving and the
// change list is empty.
std::vector<std::string> Imported_Wallet::get_receiving_addresses(std::optional<std::int64_t> slice_start,
                                                                  std::optional<std::int64_t> slice_stop) const {
  return slice_list(db_->get_imported_addresses(), slice_start, slice_stop);
}

std::vector<std::string> Imported_Wallet::get_change_addresses(std::optional<std::int64_t> slice_start,
                                                               std::optional<std::int64_t> slice_stop) const {
  (void)slice_start;
  (void)slice_stop;
  return {};
}

// Runs a batch of one and turns its result lists into a return value or an exception. The second
// member of a bad entry is the reason, already worded for the user.
std::string Imported_Wallet::import_address(const std::string& address) {
  auto [good, bad] = import_addresses({address}, true);
  if (good.empty()) throw BitcoinException(bad.empty() ? std::string("address not imported") : bad.front().second);
  return good.front();
}

// A bad address does not stop the batch: it is listed with a reason and the rest go on. An address
// given twice in one call is accepted the first time and reported as already present the second
// time.
std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> Imported_Wallet::import_addresses(
    const std::vector<std::string>& addresses, bool write_to_disk) {
  std::vector<std::string> good;
  std::vector<std::pair<std::string, std::string>> bad;
  {
    std::lock_guard guard(lock);
    for (const std::string& address : addresses) {
      if (!is_address(address)) {
        bad.emplace_back(address, _("invalid address"));
        continue;
      }
      if (db_->has_imported_address(address)) {
        bad.emplace_back(address, _("address already in wallet"));
        continue;
      }
      // The empty details mark an address without a key: with no "type" or "pubkey" stored,
      // get_txin_type reports "address" and get_address_pubkey finds nothing.
      db_->add_imported_address(address, json::object());
      add_address(address);
      good.push_back(address);
    }
  }
  // Saving once after the batch avoids a write per address. With write_to_disk false the new
  // addresses stay in memory until a later save.
  if (write_to_disk) save_db();
  return {good, bad};
}

// Each key first goes into the keystore, which parses it and tells its script type, and then its
// address goes into the database. An address that is already present is written again and counted
// as good, unlike in import_addresses.
std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>>
Imported_Wallet::import_private_keys(const std::vector<std::string>& keys, const std::optional<std::string>& password,
                                     bool write_to_disk) {
  auto* imported = dynamic_cast<Imported_KeyStore*>(keystore_.get());
  if (!imported) throw VantorelError("this wallet cannot import private keys");
  std::vector<std::string> good;
  std::vector<std::pair<std::string, std::string>> bad;
  {
    std::lock_guard guard(lock);
    for (const std::string& key : keys) {
      std::string txin_type;
      std::string pubkey;
      try {
        // A key that fails below must not stay behind in the keystore
        // unless it was there already.
        std::tie(txin_type, pubkey) = imported->import_privkey(key, password);
      } catch (const std::exception& e) {
        bad.emplace_back(key, _("invalid private key") + ": " + e.what());
        continue;
      }
      if (!is_key_bearing_type(txin_type)) {
        // The keystore already holds the key at this point, although its script type is refused.
        // It may be removed again only if no existing address relies on it, so the three addresses
        // the key could have are looked up first.
        bool used = false;
        for (std::string_view t : {"p2pkh", "p2wpkh", "p2wpkh-p2sh"}) {
          if (db_->has_imported_address(pubkey_to_address(t, pubkey))) used = true;
        }
        if (!used) imported->delete_imported_key(pubkey);
        bad.emplace_back(key, _("not implemented type") + ": " + txin_type);
        continue;
      }
      const std::string address = pubkey_to_address(txin_type, pubkey);
      db_->add_imported_address(address, json{{"type", txin_type}, {"pubkey", pubkey}});
      add_address(address);
      good.push_back(address);
    }
    // Runs once after the loop and under the same lock, so the stored keystore matches the
    // addresses just added and the rejected keys just removed.
    save_keystore();
  }
  if (write_to_disk) save_db();
  return {good, bad};
}

std::string Imported_Wallet::import_private_key(const std::string& key, const std::optional<std::string>& password) {
  auto [good, bad] = import_private_keys({key}, password, true);
  if (good.empty()) throw BitcoinException(bad.empty() ? std::string("key not imported") : bad.front().second);
  return good.front();
}

// Removes an address with its history, label, request and frozen state, and its key if nothing
// else needs it. An unknown address is ignored, while the last remaining one is refused.
void Imported_Wallet::delete_address(const std::string& address) {
  if (!db_->has_imported_address(address)) return;
  if (db_->get_imported_addresses().size() <= 1) {
    throw UserFacingException(_("cannot delete last remaining address from wallet"));
  }
  {
    std::lock_guard guard(lock);
    // A transaction can touch several wallet addresses. If the deleted address took part in A and
    // B and another address also in B, only A is removed; dropping B would damage the other
    // address's history.
    std::set<std::string> other_txids;
    for (const std::string& other : db_->get_history()) {
      if (other == address) continue;
      for (const auto& item : db_->get_addr_history(other)) other_txids.insert(item.first);
    }
    std::vector<std::string> to_remove;
    for (const auto& [txid, height] : db_->get_addr_history(address)) {
      (void)height;
      if (!other_txids.contains(txid)) to_remove.push_back(txid);
    }
    {
      // Taken while the wallet lock is held. Code that needs both must keep this order, or two
      // threads could wait for each other.
      std::lock_guard tx_guard(transaction_lock);
      for (const std::string& txid : to_remove) remove_transaction(txid);
      db_->remove_addr_history(address);
    }
    invalidate_balance_cache(address);

    set_label(address, std::nullopt);
    if (auto requests = db_->get_dict("payment_requests")) requests->pop(address, StoredValue());
    set_frozen_state_of_addresses({address}, false);

    // Read before the entry is removed, since the public key is stored in that very entry.
    const std::optional<std::string> pubkey = get_address_pubkey(address);
    db_->remove_imported_address(address);
    if (pubkey) {
      // One key can back three addresses, one per script type. It leaves the keystore when the
      // last of them is gone, because removing it earlier would make the others unspendable.
      bool still_used = false;
      for (std::string_view t : {"p2pkh", "p2wpkh", "p2wpkh-p2sh"}) {
        if (db_->has_imported_address(pubkey_to_address(t, *pubkey))) still_used = true;
      }
      if (!still_used) {
        if (auto* imported = dynamic_cast<Imported_KeyStore*>(keystore_.get())) {
          imported->delete_imported_key(*pubkey);
          save_keystore();
        }
      }
    }
  }
  save_db();
}

// Keys and bare addresses do not mix: a wallet with a keystore takes private keys, one without
// takes addresses. This and can_import_address are therefore exact opposites.
bool Imported_Wallet::can_import_privkey() const { return static_cast<bool>(keystore_); }

bool Imported_Wallet::can_import_address() const { return is_watching_only(); }

// Asks the keystore by public key directly, without the detour through an address that the base
// version takes, because imported keys are identified by their public key.
std::string Imported_Wallet::decrypt_message(const std::string& pubkey, std::string_view message,
                                             const std::optional<std::string>& password) const {
  if (!keystore_) throw UserFacingException(_("This is a watching-only wallet"));
  Bytes plain = keystore_->decrypt_message(KeySequence(pubkey), message, password);
  return std::string(plain.begin(), plain.end());
}

// Searches the stored details instead of computing an address, as the type is not known from the
// key alone. If a key backs several addresses the first in the list is returned. Further public
// keys in the argument are ignored.
std::optional<std::string> Imported_Wallet::pubkeys_to_address(const std::vector<std::string>& pubkeys) const {
  if (pubkeys.empty()) return std::nullopt;
  for (const std::string& address : db_->get_imported_addresses()) {
    if (get_address_pubkey(address) == pubkeys.front()) return address;
  }
  return std::nullopt;
}

bool Imported_Wallet::is_watching_only() const { return !keystore_; }

void Imported_Wallet::save_keystore() {
  if (keystore_) db_->put("keystore", keystore_->dump());
}

// Sets just the public key; imported keys have no derivation path to add. An address without a
// known key leaves the input unchanged.
void Imported_Wallet::_add_input_sig_info(PartialTxInput& txin, const std::string& address, bool only_der_suffix) {
  (void)only_der_suffix;
  if (!is_mine(address)) return;
  const std::string txin_type = get_txin_type(address);
  if (is_key_bearing_type(txin_type)) {
    if (auto pubkey = get_address_pubkey(address)) txin.pubkeys = {bfh(*pubkey)};
    return;
  }
  if (txin_type == "unknown" || txin_type == "address") return;
  throw NotImplementedError("Unexpected script type: " + txin_type +
                            ". Imported wallets are not implemented to handle this.");
}

// ===========================================================================
// Deterministic_Wallet

Deterministic_Wallet::Deterministic_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                           SimpleConfig& config)
    : Abstract_Wallet(db, storage, config) {}

// The order matters: the gap limit must be set before synchronize, which reads it to decide how
// many addresses to create. A stored limit that is missing or not an integer gives 20.
void Deterministic_Wallet::finish_construction() {
  Abstract_Wallet::finish_construction();
  {
    const StoredValue stored = db_->get("gap_limit", 20);
    int value = 20;
    if (stored.is_json() && stored.as_json().is_number_integer()) value = stored.as_json().get<int>();
    std::lock_guard guard(lock);
    gap_limit_ = value;
  }
  synchronize();
  if (can_have_lightning()) init_lightning();
  const StoredValue key = db_->get("lightning_privkey2");
  if (key.is_json() && key.as_json().is_string()) {
    if (auto factory = lightning_worker_factory()) {
      // The worker is built before the mutex is taken, so the mutex covers nothing but the pointer
      // swap.
      auto worker = factory(*this, key.as_json().get<std::string>());
      std::lock_guard guard(workers_mutex_);
      lnworker_ = std::move(worker);
    }
  }
}

std::vector<std::string> Deterministic_Wallet::get_master_public_keys() const {
  if (auto mpk = get_master_public_key()) return {*mpk};
  return {};
}

// Receiving addresses come first, then change. try_detecting_internal_addresses_corruption relies
// on this to begin with the first receiving addresses.
std::vector<std::string> Deterministic_Wallet::get_addresses() const {
  std::vector<std::string> out = db_->get_receiving_addresses();
  std::vector<std::string> change = db_->get_change_addresses();
  out.insert(out.end(), std::make_move_iterator(change.begin()), std::make_move_iterator(change.end()));
  return out;
}

// Grows both chains until each ends in a full gap of addresses that are not old. The lock is held
// throughout while create_new_address takes it again, so it has to be recursive.
void Deterministic_Wallet::synchronize() {
  LocalHeightScope height_scope(*this);
  std::lock_guard guard(lock);
  auto sync_chain = [this](bool for_change, int limit) {
    auto count = [&] {
      return static_cast<int>(for_change ? db_->num_change_addresses() : db_->num_receiving_addresses());
    };
    while (count() < limit) create_new_address(for_change);
    // With a limit of 20 and 20 addresses, an old address at index 5 stays in the last 20 until 26
    // exist. The loop therefore creates indexes 20 to 25 and stops when the tail is 6 to 25.
    for (;;) {
      const auto tail = for_change ? db_->get_change_addresses(-limit) : db_->get_receiving_addresses(-limit);
      bool any_old = false;
      for (const std::string& address : tail) {
        if (address_is_old(address)) {
          any_old = true;
          break;
        }
      }
      if (!any_old) break;
      create_new_address(for_change);
    }
  };
  sync_chain(false, gap_limit_);
  sync_chain(true, gap_limit_for_change);
}

std::optional<std::pair<int, int>> Deterministic_Wallet::get_address_index(const std::string& address) const {
  return db_->get_address_index(address);
}

std::optional<std::string> Deterministic_Wallet::get_address_path_str(const std::string& address) const {
  auto index = get_address_index(address);
  if (!index) return std::nullopt;
  return "m/" + std::to_string(index->first) + "/" + std::to_string(index->second);
}

std::string Deterministic_Wallet::get_txin_type(const std::string& address) const {
  (void)address;
  return txin_type_;
}

// Works from the path alone, so it can export keys for which the wallet has created no address.
// The text carries the wallet's own script type.
std::string Deterministic_Wallet::export_private_key_for_path(const std::string& path,
                                                              const std::optional<std::string>& password) const {
  std::vector<std::uint32_t> der_suffix = convert_bip32_path_to_list_of_uint32(path);
  const KeySequence sequence = sequence_from_derivation(PubkeyDerivation(std::move(der_suffix)));
  auto [secret, compressed] = software_keystore(keystore_).get_private_key(sequence, password);
  std::string text = serialize_privkey(secret, compressed, txin_type_);
  std::fill(secret.begin(), secret.end(), 0);
  return text;
}

// One entry per keystore, keyed by public key in hex, all sharing the address's index pair. Empty
// for a foreign address, which fill_derivation_info takes as nothing to add.
std::map<std::string, std::pair<std::shared_ptr<KeyStore>, std::pair<int, int>>>
Deterministic_Wallet::get_public_keys_with_deriv_info(const std::string& address) const {
  std::map<std::string, std::pair<std::shared_ptr<KeyStore>, std::pair<int, int>>> out;
  auto index = get_address_index(address);
  if (!index) return out;
  for (const auto& keystore : get_keystores()) {
    const Bytes pubkey = derive_address_pubkey(mpk_keystore(keystore), static_cast<std::uint32_t>(index->first),
                                               static_cast<std::uint32_t>(index->second));
    out.emplace(bh2u(pubkey), std::pair{keystore, *index});
  }
  return out;
}

std::vector<std::string> Deterministic_Wallet::get_receiving_addresses(std::optional<std::int64_t> slice_start,
                                                                       std::optional<std::int64_t> slice_stop) const {
  return db_->get_receiving_addresses(slice_start, slice_stop);
}

std::vector<std::string> Deterministic_Wallet::get_change_addresses(std::optional<std::int64_t> slice_start,
                                                                    std::optional<std::int64_t> slice_stop) const {
  return db_->get_change_addresses(slice_start, slice_stop);
}

// A spot check, since deriving a long list again would be slow. With 26 addresses it takes the
// first 10 and a random 10 of the other 16; with 10 or fewer it covers them all. The first
// mismatch throws and ends the check.
void Deterministic_Wallet::try_detecting_internal_addresses_corruption() const {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> addresses = get_addresses();
  const std::size_t head = std::min<std::size_t>(10, addresses.size());
  for (std::size_t i = 0; i < head; ++i) check_address_for_corruption(addresses[i]);
  std::vector<std::string> rest(addresses.begin() + static_cast<std::ptrdiff_t>(head), addresses.end());
  std::vector<std::string> sample;
  std::sample(rest.begin(), rest.end(), std::back_inserter(sample), 10, std::mt19937_64(std::random_device{}()));
  for (const std::string& address : sample) check_address_for_corruption(address);
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger().debugf("try_detecting_internal_addresses_corruption. took {:.2f} sec", elapsed);
}

// Derives the address again from its stored index and compares. Empty text and addresses without
// an index are passed over, since there is nothing to compare them with.
void Deterministic_Wallet::check_address_for_corruption(const std::string& address) const {
  if (address.empty()) return;
  auto index = get_address_index(address);
  if (!index) return;
  std::optional<std::string> derived;
  try {
    derived = derive_address(index->first == 1, index->second);
  } catch (const CannotDerivePubkey&) {
    throw InternalAddressCorruption();
  }
  // Comparing the optional with the string also treats a derivation without a result as a
  // mismatch.
  if (derived != address) throw InternalAddressCorruption();
}

std::string Deterministic_Wallet::create_new_address(bool for_change) {
  std::lock_guard guard(lock);
  // The number of addresses in the chain is the next free index, which keeps the chain without
  // holes. Counting and adding happen under one lock; otherwise two threads could derive the same
  // index.
  const int n = static_cast<int>(for_change ? db_->num_change_addresses() : db_->num_receiving_addresses());
  const std::optional<std::string> address = derive_address(for_change, n);
  if (!address) throw VantorelError("cannot derive address");
  if (for_change) {
    db_->add_change_address(*address);
  } else {
    db_->add_receiving_address(*address);
  }
  add_address(*address);
  if (for_change) not_old_change_addresses_.push_back(*address);
  return *address;
}

std::string Deterministic_Wallet::get_fingerprint() const { return get_master_public_key().value_or(""); }

bool Deterministic_Wallet::has_seed() const { return keystore_ && keystore_->has_seed(); }

// Lists unused addresses that a restored wallet might not reach. With a limit of 20, the first 20
// of an unused run are within the gap and the 21st is reported. An address with history ends the
// run and the count starts anew.
std::vector<std::string> Deterministic_Wallet::get_all_known_addresses_beyond_gap_limit() const {
  std::vector<std::string> found;
  auto walk = [&](const std::vector<std::string>& chain, int limit) {
    int unused_run = 0;
    for (const std::string& address : chain) {
      if (!db_->get_addr_history(address).empty()) {
        unused_run = 0;
        continue;
      }
      if (unused_run >= limit) found.push_back(address);
      ++unused_run;
    }
  };
  walk(db_->get_receiving_addresses(), gap_limit());
  walk(db_->get_change_addresses(), gap_limit_for_change);
  return found;
}

// Joins two virtual steps: the wallet kind derives the public keys for the index and then encodes
// them as an address. n is not checked against the existing chain, so addresses not yet created
// can be derived too.
std::optional<std::string> Deterministic_Wallet::derive_address(bool for_change, int n) const {
  return pubkeys_to_address(derive_pubkeys(for_change ? 1 : 0, n));
}

int Deterministic_Wallet::gap_limit() const {
  std::lock_guard guard(lock);
  return gap_limit_;
}

// Returns false with nothing changed when the value is too small or does not fit an int. A smaller
// limit leaves existing addresses in place, and a larger one creates none until the next
// synchronize.
bool Deterministic_Wallet::change_gap_limit(std::int64_t value) {
  {
    std::lock_guard guard(lock);
    if (value < min_acceptable_gap() || value > std::numeric_limits<int>::max()) return false;
    gap_limit_ = static_cast<int>(value);
    db_->put("gap_limit", value);
  }
  save_db();
  return true;
}

// The smallest limit that would still find every used receiving address. The unused tail does not
// count, as nothing lies behind it. For old, unused, unused, old, unused the longest inner run is
// 2, so the result is 3.
int Deterministic_Wallet::min_acceptable_gap() const {
  std::vector<std::string> addresses = db_->get_receiving_addresses();
  const int trailing = num_unused_trailing_addresses(addresses);
  if (trailing > 0) addresses.resize(addresses.size() - static_cast<std::size_t>(trailing));
  int run = 0;
  int longest = 0;
  for (const std::string& address : addresses) {
    // The tail was cut by missing history, but runs are measured by age. An address with history
    // that is not yet old therefore still lengthens a run, which makes the result more cautious.
    if (address_is_old(address)) {
      run = 0;
    } else {
      ++run;
      longest = std::max(longest, run);
    }
  }
  return longest + 1;
}

int Deterministic_Wallet::num_unused_trailing_addresses(const std::vector<std::string>& addresses) const {
  int count = 0;
  for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
    if (!db_->get_addr_history(*it).empty()) break;
    ++count;
  }
  return count;
}

void Deterministic_Wallet::_add_input_sig_info(PartialTxInput& txin, const std::string& address,
                                               bool only_der_suffix) {
  // The base class is named because the overload taking TxInOrOut, declared in this class, hides
  // the base overloads. The one for inputs is wanted here, as it sets the public keys too.
  Abstract_Wallet::_add_txinout_derivation_info(txin, address, only_der_suffix);
}

void Deterministic_Wallet::_add_txinout_derivation_info(TxInOrOut txinout, const std::string& address,
                                                        bool only_der_suffix) {
  // The view reaches only the key origins (of an input or output that the
  // caller may change); the concrete overloads also set the public keys.
  std::vector<Bytes> ignored;
  auto& paths = const_cast<std::map<Bytes, KeyOrigin>&>(txinout.bip32_paths());
  fill_derivation_info(*this, ignored, paths, address, only_der_suffix);
}

// Tries to recognise an address from the key origins inside a partial transaction. Each keystore
// proposes an index pair, the address is derived from it, and a match is passed to
// adopt_address_within_gap, whose answer is returned.
bool Deterministic_Wallet::_learn_derivation_path_for_address_from_txinout(TxInOrOut txinout,
                                                                           const std::string& address) {
  for (const auto& keystore : get_keystores()) {
    auto [pubkey, der_suffix] = keystore->find_my_pubkey_in_txinout(txinout, /*only_der_suffix=*/true);
    if (!der_suffix || der_suffix->size() != 2) continue;
    const std::uint32_t c = (*der_suffix)[0];
    const std::uint32_t i = (*der_suffix)[1];
    // The pair comes from the transaction and is untrusted input: only the two chains exist, and
    // the index is an int from here on, so a larger value would turn negative in the cast.
    if (c > 1 || i > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) continue;
    std::optional<std::string> derived;
    try {
      derived = derive_address(c == 1, static_cast<int>(i));
    } catch (const CannotDerivePubkey&) {
      continue;
    }
    // The derived address decides, not the origin data, which could name a path that does not lead
    // to this address.
    if (derived == address) return adopt_address_within_gap(c == 1, static_cast<int>(i));
  }
  return false;
}

// An address a partially signed transaction names by its key origin
// becomes the wallet's only when it lies within the gap limit past the last
// address of its chain: then that chain grows up to it and is saved, as any
// new address would be.  One further away is not the wallet's: it would
// not be watched (nor found again after a restart), so money sent to it
// must count as sent away.
bool Deterministic_Wallet::adopt_address_within_gap(bool for_change, int index) {
  bool created = false;
  {
    std::lock_guard guard(lock);
    const auto count = [&] {
      return static_cast<std::int64_t>(for_change ? db_->num_change_addresses() : db_->num_receiving_addresses());
    };
    // Read under the lock, because change_gap_limit may write the member at the same time.
    const std::int64_t limit = for_change ? gap_limit_for_change : gap_limit_;
    // With 20 addresses and a limit of 20, index 39 is still adopted and index 40 is refused.
    // Nothing has been created when it refuses.
    if (index >= count() + limit) {
      logger().infof("not adopting address {}/{}: beyond the gap limit ({} addresses, limit {})", for_change ? 1 : 0,
                     index, count(), limit);
      return false;
    }
    // Fills the indexes in between as well, since a chain may have no holes: with 20 addresses,
    // adopting index 22 creates 20, 21 and 22. For an index that exists already the loop does not
    // run.
    while (count() <= index) {
      create_new_address(for_change);
      created = true;
    }
  }
  if (created) save_db();
  return true;
}

// ===========================================================================
// Simple_Deterministic_Wallet and Standard_Wallet

Simple_Deterministic_Wallet::Simple_Deterministic_Wallet(std::shared_ptr<WalletDB> db,
                                                         std::shared_ptr<WalletStorage> storage, SimpleConfig& config)
    : Abstract_Wallet(db, storage, config), Deterministic_Wallet(db, storage, config) {}

void Simple_Deterministic_Wallet::load_keystore() {
  keystore_ = vantorel::load_keystore(*db_, "keystore");
  const std::string xtype = keystore_xtype(*keystore_);
  // An extended key without a script type of its own means the legacy type p2pkh. Otherwise the
  // announced type, such as p2wpkh, is used unchanged.
  txin_type_ = xtype == "standard" ? "p2pkh" : xtype;
}

std::optional<std::string> Simple_Deterministic_Wallet::get_master_public_key() const {
  if (!keystore_) return std::nullopt;
  return mpk_keystore(keystore_).get_master_public_key();
}

std::optional<std::string> Simple_Deterministic_Wallet::get_public_key(const std::string& address) const {
  auto index = get_address_index(address);
  if (!index) return std::nullopt;
  // Taking the front is valid because derive_pubkeys of this class returns a list of exactly one
  // key.
  return derive_pubkeys(index->first, index->second).front();
}

std::vector<std::string> Simple_Deterministic_Wallet::derive_pubkeys(int c, int i) const {
  return {bh2u(derive_address_pubkey(mpk_keystore(keystore_), static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(i)))};
}

// Abstract_Wallet is a virtual base, so the most derived class has to construct it itself; the
// initialisers for it in the classes between are skipped.
Standard_Wallet::Standard_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                 SimpleConfig& config)
    : Abstract_Wallet(db, storage, config), Simple_Deterministic_Wallet(db, storage, config) {}

// A pure encoding step: it does not tell whether the key belongs to the wallet. Callers that need
// this look up the index of the result.
std::optional<std::string> Standard_Wallet::pubkeys_to_address(const std::vector<std::string>& pubkeys) const {
  if (pubkeys.empty()) return std::nullopt;
  return pubkey_to_address(txin_type_, pubkeys.front());
}

// ===========================================================================
// Multisig_Wallet

Multisig_Wallet::Multisig_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                 SimpleConfig& config)
    : Abstract_Wallet(db, storage, config), Deterministic_Wallet(db, storage, config) {
  // The type is read during construction because load_keystore needs the number of cosigners.
  // "2of3" gives m_ = 2 and n_ = 3.
  const StoredValue stored = db_->get("wallet_type");
  if (stored.is_json() && stored.as_json().is_string()) wallet_type_ = stored.as_json().get<std::string>();
  static const std::regex m_of_n("^([0-9]+)of([0-9]+)$");
  std::smatch match;
  if (!std::regex_match(wallet_type_, match, m_of_n)) {
    throw WalletFileException("Unknown wallet type: " + wallet_type_);
  }
  try {
    m_ = std::stoi(match[1].str());
    n_ = std::stoi(match[2].str());
  } catch (const std::exception&) {
    throw WalletFileException("Unknown wallet type: " + wallet_type_);
  }
}

// Loads the cosigners' keystores from the entries "x1/" up to the number in the wallet type. The
// first also becomes keystore_, the one the base class methods work with, and its extended key
// sets the script type for the whole wallet.
void Multisig_Wallet::load_keystore() {
  keystores_.clear();
  for (int i = 1; i <= n_; ++i) {
    const std::string name = "x" + std::to_string(i) + "/";
    keystores_[name] = vantorel::load_keystore(*db_, name);
  }
  keystore_ = keystores_.at("x1/");
  const std::string xtype = keystore_xtype(*keystore_);
  txin_type_ = xtype == "standard" ? "p2sh" : (xtype == "p2wsh" || xtype == "p2wsh-p2sh" ? xtype : xtype);
}

std::optional<std::string> Multisig_Wallet::get_master_public_key() const {
  if (!keystore_) return std::nullopt;
  return mpk_keystore(keystore_).get_master_public_key();
}

std::vector<std::string> Multisig_Wallet::get_master_public_keys() const {
  std::vector<std::string> out;
  for (const auto& [name, keystore] : keystores_) {
    (void)name;
    out.push_back(mpk_keystore(keystore).get_master_public_key());
  }
  return out;
}

// The result depends on how the script is wrapped: p2sh reveals the multisig script itself,
// p2wsh-p2sh the short script that points to the witness script, and native p2wsh has no redeem
// script.
std::optional<std::string> Multisig_Wallet::get_redeem_script(const std::string& address) const {
  const std::string txin_type = get_txin_type(address);
  if (txin_type != "p2sh" && txin_type != "p2wsh-p2sh" && txin_type != "p2wsh") {
    throw UnknownTxinType("unexpected txin_type " + txin_type);
  }
  const auto pubkeys = get_public_keys(address);
  if (pubkeys.empty()) return std::nullopt;
  const std::string script = multisig_script_for(pubkeys);
  if (txin_type == "p2sh") return script;
  if (txin_type == "p2wsh-p2sh") return p2wsh_nested_script(script);
  return std::nullopt;
}

// The counterpart of get_redeem_script: for both witness types the multisig script goes here,
// while plain p2sh has no witness.
std::optional<std::string> Multisig_Wallet::get_witness_script(const std::string& address) const {
  const std::string txin_type = get_txin_type(address);
  if (txin_type != "p2sh" && txin_type != "p2wsh-p2sh" && txin_type != "p2wsh") {
    throw UnknownTxinType("unexpected txin_type " + txin_type);
  }
  if (txin_type == "p2sh") return std::nullopt;
  const auto pubkeys = get_public_keys(address);
  if (pubkeys.empty()) return std::nullopt;
  return multisig_script_for(pubkeys);
}

std::vector<std::string> Multisig_Wallet::get_public_keys(const std::string& address) const {
  auto index = get_address_index(address);
  if (!index) return {};
  return derive_pubkeys(index->first, index->second);
}

// One key per cosigner, in the order of the keystore map and not in script order. Code that builds
// a script from them must go through multisig_script_for, which sorts.
std::vector<std::string> Multisig_Wallet::derive_pubkeys(int c, int i) const {
  std::vector<std::string> out;
  out.reserve(keystores_.size());
  for (const auto& [name, keystore] : keystores_) {
    (void)name;
    out.push_back(bh2u(
        derive_address_pubkey(mpk_keystore(keystore), static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(i))));
  }
  return out;
}

std::optional<std::string> Multisig_Wallet::pubkeys_to_address(const std::vector<std::string>& pubkeys) const {
  if (pubkeys.empty()) return std::nullopt;
  return redeem_script_to_address(txin_type_, multisig_script_for(pubkeys));
}

// Sorting makes the result the same for cosigners who entered the master keys in a different
// order.
std::string Multisig_Wallet::get_fingerprint() const {
  std::vector<std::string> keys = get_master_public_keys();
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const std::string& key : keys) out += key;
  return out;
}

bool Multisig_Wallet::has_seed() const { return keystore_ && keystore_->has_seed(); }

// One keystore that can have a password is enough, since update_password and check_password skip
// those that cannot.
bool Multisig_Wallet::can_have_keystore_encryption() const {
  return std::any_of(keystores_.begin(), keystores_.end(),
                     [](const auto& item) { return item.second->may_have_password(); });
}

StorageEncryptionVersion Multisig_Wallet::get_available_storage_encryption_version() const {
  return StorageEncryptionVersion::USER_PASSWORD;
}

// Tests the password against every keystore that may have one, not just the first, so keystores
// with differing passwords do not pass. The storage layer comes after them.
void Multisig_Wallet::check_password(const std::optional<std::string>& password) const {
  for (const auto& [name, keystore] : keystores_) {
    (void)name;
    if (keystore->may_have_password()) software_keystore(keystore).check_password(password);
  }
  if (has_storage_encryption()) storage_->check_password(password.value_or(""));
}

// One cosigner with private keys makes the wallet able to sign its part, even if more signatures
// are needed to spend.
bool Multisig_Wallet::is_watching_only() const {
  return std::all_of(keystores_.begin(), keystores_.end(),
                     [](const auto& item) { return item.second->is_watching_only(); });
}

std::vector<std::shared_ptr<KeyStore>> Multisig_Wallet::get_keystores() const {
  std::vector<std::shared_ptr<KeyStore>> out;
  out.reserve(keystores_.size());
  for (const auto& [name, keystore] : keystores_) {
    (void)name;
    out.push_back(keystore);
  }
  return out;
}

void Multisig_Wallet::save_keystore() {
  for (const auto& [name, keystore] : keystores_) db_->put(name, keystore->dump());
}

std::string Multisig_Wallet::multisig_script_for(const std::vector<std::string>& pubkeys) const {
  std::vector<std::string> sorted = pubkeys;
  // The order of keys is part of the script and so of the address. Sorting lets all cosigners
  // arrive at the same address whatever order their wallets hold the keystores in. It works on a
  // copy, leaving the caller's list alone.
  std::sort(sorted.begin(), sorted.end());
  return multisig_script(sorted, m_);
}

void Multisig_Wallet::_update_password_for_keystore(const std::optional<std::string>& old_pw,
                                                    const std::optional<std::string>& new_pw) {
  for (const auto& [name, keystore] : keystores_) {
    if (!keystore->may_have_password()) continue;
    software_keystore(keystore).update_password(old_pw, new_pw);
    // Stored straight after its password change and under its own name, so the database entry is
    // encrypted with the new password. Keystores without a password are left as stored.
    db_->put(name, keystore->dump());
  }
}

// ===========================================================================
// Registry and factory

namespace {

// Holds two separate things under one mutex: the names offered by wallet_types, and the
// constructors by stored type. A name can be listed before its constructor exists, as with plugin
// types, and "old" and "xpub" have a constructor without being listed.
struct WalletRegistry {
  std::mutex mutex;
  std::vector<std::string> types{"standard", "multisig", "imported"};
  std::map<std::string, WalletConstructor> constructors;

  WalletRegistry() {
    auto standard = [](std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage, SimpleConfig& config) {
      return std::static_pointer_cast<Abstract_Wallet>(
          std::make_shared<Standard_Wallet>(std::move(db), std::move(storage), config));
    };
    constructors["standard"] = standard;
    constructors["old"] = standard;
    constructors["xpub"] = standard;
    constructors["imported"] = [](std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                  SimpleConfig& config) {
      return std::static_pointer_cast<Abstract_Wallet>(
          std::make_shared<Imported_Wallet>(std::move(db), std::move(storage), config));
    };
  }
};

// A static inside the function is built on first use. This lets register_wallet_type work during
// static initialisation of other sources, before globals of this one are ready.
WalletRegistry& wallet_registry() {
  static WalletRegistry registry;
  return registry;
}

// The plugin loader announces plugin-provided wallet types through this
// registrar; the plugin registers its constructor itself once loaded.
const bool registrar_installed = [] {
  WalletTypeRegistrar registrar;
  registrar.register_wallet_type = [](const std::string& wallet_type) { register_wallet_type(wallet_type); };
  set_wallet_type_registrar(std::move(registrar));
  return true;
}();

}  // namespace

std::vector<std::string> wallet_types() {
  (void)registrar_installed;
  WalletRegistry& registry = wallet_registry();
  std::lock_guard guard(registry.mutex);
  return registry.types;
}

void register_wallet_type(const std::string& category) {
  WalletRegistry& registry = wallet_registry();
  std::lock_guard guard(registry.mutex);
  // Announcing a type twice leaves the list unchanged, so the order of first registration is kept.
  if (std::find(registry.types.begin(), registry.types.end(), category) == registry.types.end()) {
    registry.types.push_back(category);
  }
}

void register_constructor(const std::string& wallet_type, WalletConstructor constructor) {
  WalletRegistry& registry = wallet_registry();
  std::lock_guard guard(registry.mutex);
  // Assignment replaces an earlier constructor for the same type, built-in ones included; the last
  // registration wins.
  registry.constructors[wallet_type] = std::move(constructor);
}

std::shared_ptr<Abstract_Wallet> Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                        SimpleConfig& config) {
  // Stands for a missing or non-text entry, so that the error message below has something to show.
  std::string wallet_type = "None";
  const StoredValue stored = db->get("wallet_type");
  if (stored.is_json() && stored.as_json().is_string()) wallet_type = stored.as_json().get<std::string>();
  static const std::regex m_of_n("^[0-9]+of[0-9]+$");
  // Multisig types are matched by pattern before the registry is asked, because "2of3" and its
  // like are too many to register one by one.
  if (std::regex_match(wallet_type, m_of_n)) return make_wallet<Multisig_Wallet>(std::move(db), std::move(storage), config);
  WalletConstructor constructor;
  {
    WalletRegistry& registry = wallet_registry();
    std::lock_guard guard(registry.mutex);
    auto it = registry.constructors.find(wallet_type);
    // Copied under the lock and called after it is released. Building a wallet may take long, and
    // a constructor that registers something itself would otherwise block on the mutex.
    if (it != registry.constructors.end()) constructor = it->second;
  }
  if (!constructor) throw WalletFileException("Unknown wallet type: " + wallet_type);
  // A registered constructor only builds; the loading steps run here.
  std::shared_ptr<Abstract_Wallet> wallet = constructor(std::move(db), std::move(storage), config);
  // Must wait until the object is complete: it calls virtual methods such as load_keystore, which
  // inside a base constructor would not reach the derived class.
  wallet->finish_construction();
  return wallet;
}

}  // namespace vantorel
