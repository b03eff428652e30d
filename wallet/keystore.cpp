// The keystore classes.  Factories, the hardware registry, the text
// recognisers, standard paths and BIP39 are in keystore_factory.cpp.
#include "wallet/keystore.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/literal.h"
#include "core/tx_sign.h"
#include "wallet/json_db.h"
#include "wallet/mnemonic.h"
#include "wallet/plugin_hooks.h"
#include "wallet/storage.h"

namespace vantorel {

namespace {

// ---------------------------------------------------------------------------
// Reading stored maps

// A text field: absent or null gives no value; another kind of value is a
// damaged file.
std::optional<std::string> opt_text(const json& d, const char* key) {
  // A value that is no object, such as null, reads as a map without fields, so a keystore built
  // from it starts with every optional field unset.
  if (!d.is_object()) return std::nullopt;
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw WalletFileException(fmt::format("keystore field '{}' must be a text", key));
  return it->get<std::string>();
}

// Absent and null fields both give the default, so the caller cannot tell them apart. A field of
// another kind still throws through opt_text.
std::string text_or(const json& d, const char* key, std::string default_value) {
  return opt_text(d, key).value_or(std::move(default_value));
}

json opt_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// A missing or null version counts as 1. The support check at the end covers that default too, so
// a keystore with an unknown version is refused on construction, before any secret is decoded with
// it.
int read_pw_hash_version(const json& d) {
  int version = 1;
  if (d.is_object()) {
    auto it = d.find("pw_hash_version");
    if (it != d.end() && !it->is_null()) {
      if (!it->is_number_integer()) throw WalletFileException("keystore field 'pw_hash_version' must be an integer");
      const auto v = it->get<std::int64_t>();
      // The range is tested before the cast, since narrowing could turn a bad number into a
      // supported one: 4294967297 (2^32 + 1) would be cut to 1. The error carries -1 for a value
      // below the range and INT32_MAX for one above it.
      if (v < INT32_MIN || v > INT32_MAX) throw UnsupportedPasswordHashVersion(v < 0 ? -1 : INT32_MAX);
      version = static_cast<int>(v);
    }
  }
  if (!is_supported_pw_hash_version(version)) throw UnsupportedPasswordHashVersion(version);
  return version;
}

// A stored secret under the password.  A text that is no encrypted form
// at all (a plain secret read with a password) counts as a wrong password.
std::string decode_secret(std::string_view text, const std::optional<std::string>& password, int version) {
  try {
    return pw_decode(text, password, version);
  } catch (const InvalidPassword&) {
    // Caught ahead of ValueError and passed on unchanged. Other kinds of failure are not turned
    // into a wrong password.
    throw;
  } catch (const ValueError&) {
    throw InvalidPassword();
  }
}

// An empty new password means no password.
std::optional<std::string> effective_new_password(const std::optional<std::string>& password) {
  // Applied to new passwords only. An old password goes to the decoder as it was given.
  if (password && password->empty()) return std::nullopt;
  return password;
}

// A derivation suffix is the pair (for_change, n), relative to the keystore's own node.
constexpr std::size_t kDerSuffixLength = 2;

// Packs the pair into one number, the branch in the upper 32 bits and the index in the lower, so
// no two pairs share a key: (1, 5) gives 2^32 + 5 = 4294967301. The widening must come before the
// shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t memo_key(std::uint32_t for_change, std::uint32_t n) {
  return (static_cast<std::uint64_t>(for_change) << 32) | n;
}

// Besides refusing foreign branches, this keeps for_change a valid index into the two-element
// branch_ of Xpub, so it has to run before branch_ is read.
void check_branch(std::uint32_t for_change) {
  if (for_change != 0 && for_change != 1) throw CannotDerivePubkey("forbidden path");
}

// Big-endian, the byte order of the child number in a serialized extended key: 0x80000001 becomes
// 80 00 00 01.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// The size test comes first because std::equal reads as many elements of path as prefix has. An
// empty prefix (the path "m") matches every path.
bool starts_with(const std::vector<std::uint32_t>& path, const std::vector<std::uint32_t>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The first list is taken by value and extended, so the caller's prefix stays as it was.
std::vector<std::uint32_t> concat(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four bytes written as hex, in either letter case. Callers bring it to lower case before they
// store it.
bool is_fingerprint_text(const std::string& fp) { return fp.size() == 8 && is_hex_str(fp); }

// Meant for hex text: only A to F are changed, and other capital letters stay as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sequences

std::uint32_t KeySequence::for_change() const {
  // A sequence holds either a (for_change, n) pair or a public key text. Asking for the wrong kind
  // throws, so an imported key can never be taken for a derivation.
  if (is_pubkey()) throw ValueError("this sequence is a public key, not a derivation");
  return std::get<0>(value_).first;
}

std::uint32_t KeySequence::n() const {
  if (is_pubkey()) throw ValueError("this sequence is a public key, not a derivation");
  return std::get<0>(value_).second;
}

const std::string& KeySequence::pubkey_hex() const {
  if (!is_pubkey()) throw ValueError("this sequence is a derivation, not a public key");
  return std::get<1>(value_);
}

std::vector<std::uint32_t> KeySequence::suffix() const { return {for_change(), n()}; }

// A text is the public key of an imported key. A list must be exactly the suffix, so {0, 7} gives
// branch 0, index 7, while a full path with its prefix throws. Derivations passed in here must
// therefore have been asked for with only_der_suffix set.
KeySequence sequence_from_derivation(const PubkeyDerivation& derivation) {
  if (const auto* text = std::get_if<std::string>(&derivation)) return KeySequence(*text);
  const auto& path = std::get<std::vector<std::uint32_t>>(derivation);
  if (path.size() != kDerSuffixLength)
    throw ValueError(fmt::format("unexpected derivation suffix length: {}", path.size()));
  return KeySequence(path[0], path[1]);
}

// ---------------------------------------------------------------------------
// KeyStore

KeyStore::KeyStore(std::string logger_name) : Logger(std::move(logger_name)) {}
KeyStore::~KeyStore() = default;

// Gives the keys of this input that the keystore can still sign for, by public key in hex. A
// complete input gives none, and a key whose signature is already there is left out, so an empty
// result means "nothing left to do here" as well as "not ours".
std::map<std::string, PubkeyDerivation> KeyStore::get_txin_derivations(const PartialTxInput& txin) const {
  std::map<std::string, PubkeyDerivation> out;
  if (txin.is_complete()) return out;
  for (const Bytes& pubkey : txin.pubkeys) {
    if (txin.part_sigs.count(pubkey)) continue;
    auto derivation = get_pubkey_derivation(pubkey, txin, /*only_der_suffix=*/true);
    if (!derivation) continue;
    out.emplace(bh2u(pubkey), std::move(*derivation));
  }
  return out;
}

std::map<std::string, PubkeyDerivation> KeyStore::get_tx_derivations(const PartialTransaction& tx) const {
  std::map<std::string, PubkeyDerivation> out;
  for (const PartialTxInput& txin : tx.inputs()) {
    // A public key used by several inputs appears once, with the derivation found last. One entry
    // is enough, because signing looks keys up by public key and not by input.
    for (auto& [k, v] : get_txin_derivations(txin)) out.insert_or_assign(k, std::move(v));
  }
  return out;
}

bool KeyStore::can_sign(const Transaction& tx, bool ignore_watching_only) const {
  if (!ignore_watching_only && is_watching_only()) return false;
  // Only the partial form carries the public keys and key origins needed to recognise our keys.
  // Any other transaction gives false.
  const auto* ptx = dynamic_cast<const PartialTransaction*>(&tx);
  if (ptx == nullptr) return false;
  return !get_tx_derivations(*ptx).empty();
}

bool KeyStore::can_sign_txin(const TxInput& txin, bool ignore_watching_only) const {
  if (!ignore_watching_only && is_watching_only()) return false;
  const auto* ptxin = dynamic_cast<const PartialTxInput*>(&txin);
  if (ptxin == nullptr) return false;
  return !get_txin_derivations(*ptxin).empty();
}

// Returns the first key of the map that this keystore recognises and that has a path; the two
// results are both set or both empty. A derivation that is a public key text, as imported keys
// give, is passed over because it has no path.
std::pair<std::optional<Bytes>, std::optional<std::vector<std::uint32_t>>> KeyStore::find_my_pubkey_in_txinout(
    TxInOrOut txinout, bool only_der_suffix) const {
  for (const auto& entry : txinout.bip32_paths()) {
    auto derivation = get_pubkey_derivation(entry.first, txinout, only_der_suffix);
    if (!derivation) continue;
    const auto* path = std::get_if<std::vector<std::uint32_t>>(&*derivation);
    if (path == nullptr || path->empty()) continue;
    return {entry.first, *path};
  }
  return {std::nullopt, std::nullopt};
}

// ---------------------------------------------------------------------------
// Software_KeyStore

Software_KeyStore::Software_KeyStore(const json& d) : pw_hash_version_(read_pw_hash_version(d)) {}

Bytes Software_KeyStore::sign_message(const KeySequence& sequence, std::string_view message,
                                      const std::optional<std::string>& password) {
  // The compressed flag says which form of the public key belongs to this sequence. It goes into
  // the signature call together with the message, so it must come from the same lookup as the
  // secret.
  const auto [secret, compressed] = get_private_key(sequence, password);
  return ECPrivkey(secret).sign_message(message, compressed);
}

Bytes Software_KeyStore::decrypt_message(const KeySequence& sequence, std::string_view message,
                                         const std::optional<std::string>& password) {
  const auto [secret, compressed] = get_private_key(sequence, password);
  (void)compressed;
  return ECPrivkey(secret).decrypt_message(message);
}

void Software_KeyStore::sign_transaction(PartialTransaction& tx, const std::optional<std::string>& password) {
  if (is_watching_only()) return;
  // Checked up front, so a wrong password is reported even when no input of the transaction is
  // ours.
  check_password(password);
  // Every private key is fetched before the transaction is touched. If one lookup throws, no
  // signature has been added yet.
  KeyPairs keypairs;
  for (const auto& [pubkey_hex, derivation] : get_tx_derivations(tx))
    keypairs.emplace(pubkey_hex, get_private_key(sequence_from_derivation(derivation), password));
  if (!keypairs.empty()) tx.sign(keypairs);
}

// ---------------------------------------------------------------------------
// Imported_KeyStore

Imported_KeyStore::Imported_KeyStore(const json& d)
    : KeyStore("keystore.Imported_KeyStore"), Software_KeyStore(d) {
  // No object, no field or a null field all mean a keystore without keys. The stored texts are
  // taken as they are; whether one decodes and fits its public key is found out in
  // get_private_key.
  if (!d.is_object()) return;
  auto it = d.find("keypairs");
  if (it == d.end() || it->is_null()) return;
  if (!it->is_object()) throw WalletFileException("keystore field 'keypairs' must be a map");
  for (const auto& [pubkey, value] : it->items()) {
    if (!value.is_string()) throw WalletFileException("keystore field 'keypairs' must map keys to texts");
    keypairs_.set(pubkey, value.get<std::string>());
  }
}

json Imported_KeyStore::dump() const {
  json pairs = json::object();
  {
    std::lock_guard lock(mutex_);
    // The secrets are written in their stored form, without decoding, so no password is needed to
    // save. The map is written even when it holds no keys.
    for (const auto& [pubkey, value] : keypairs_) pairs[pubkey] = value;
  }
  return json{{"type", type()}, {"keypairs", std::move(pairs)}, {"pw_hash_version", pw_hash_version_}};
}

std::vector<std::string> Imported_KeyStore::get_public_keys() const {
  std::lock_guard lock(mutex_);
  return keypairs_.keys();
}

std::vector<std::pair<std::string, std::string>> Imported_KeyStore::keypairs() const {
  std::lock_guard lock(mutex_);
  return {keypairs_.begin(), keypairs_.end()};
}

bool Imported_KeyStore::has_pubkey(const std::string& pubkey_hex) const {
  std::lock_guard lock(mutex_);
  return keypairs_.contains(pubkey_hex);
}

// Tests the password on the first stored key only, through the full checks of get_private_key. A
// keystore without keys accepts any password.
void Imported_KeyStore::check_password(const std::optional<std::string>& password) const {
  std::optional<std::string> first;
  {
    std::lock_guard lock(mutex_);
    if (keypairs_.empty()) return;
    // Copied out so that the lock is released before get_private_key takes it.
    first = keypairs_.key_from_pos(0);
  }
  get_private_key(KeySequence(*first), password);
}

// The password is not checked here. The caller must pass the one that protects the other keys,
// since update_password decodes all of them with a single password. Importing the same key again
// replaces its entry.
std::pair<std::string, std::string> Imported_KeyStore::import_privkey(std::string_view text,
                                                                      const std::optional<std::string>& password) {
  const DeserializedPrivkey key = deserialize_privkey(text);
  // The entry is named by the public key in the form the text asks for, so one secret imported as
  // compressed and as uncompressed makes two entries.
  const std::string pubkey = ECPrivkey(key.secret_bytes).get_public_key_hex(key.compressed);
  const std::string serialized = serialize_privkey(key.secret_bytes, key.compressed, key.txin_type, /*internal_use=*/true);
  std::string stored = pw_encode(serialized, password, pw_hash_version_);
  {
    std::lock_guard lock(mutex_);
    keypairs_.set(pubkey, std::move(stored));
  }
  return {key.txin_type, pubkey};
}

void Imported_KeyStore::delete_imported_key(const std::string& pubkey_hex) {
  std::lock_guard lock(mutex_);
  keypairs_.erase(pubkey_hex);
}

// Returns the secret and whether its public key is compressed. A sequence that is a derivation
// throws ValueError, an unknown public key throws KeyError, and everything that fails after the
// lookup of the stored text is reported as a wrong password where it comes from decoding.
std::pair<Bytes, bool> Imported_KeyStore::get_private_key(const KeySequence& sequence,
                                                          const std::optional<std::string>& password) const {
  const std::string& pubkey = sequence.pubkey_hex();
  std::string stored;
  {
    std::lock_guard lock(mutex_);
    const std::string* found = keypairs_.find(pubkey);
    if (found == nullptr) throw KeyError(to_literal_string(pubkey));
    // Taken as a copy, because the pointer refers into the map and must not be used once the lock
    // is released.
    stored = *found;
  }
  const std::string sec = decode_secret(stored, password, pw_hash_version_);
  DeserializedPrivkey key;
  try {
    key = deserialize_privkey(sec);
  } catch (const VantorelError&) {
    // A wrong password may still decode to some text. When that text is no private key, the
    // password is what is blamed.
    throw InvalidPassword();
  }
  // The last proof of the password: the decoded key must give the very public key it is stored
  // under. The stored compressed flag takes part, since the two forms of a public key differ as
  // text.
  if (ECPrivkey(key.secret_bytes).get_public_key_hex(key.compressed) != pubkey) throw InvalidPassword();
  return {key.secret_bytes, key.compressed};
}

std::optional<PubkeyDerivation> Imported_KeyStore::get_pubkey_derivation(const Bytes& pubkey, TxInOrOut,
                                                                         bool) const {
  // There is no path for an imported key, so the public key's hex is itself the derivation.
  // sequence_from_derivation turns it back into a sequence that get_private_key can look up. The
  // ignored arguments matter only to keystores with paths.
  std::string hex = bh2u(pubkey);
  if (!has_pubkey(hex)) return std::nullopt;
  return PubkeyDerivation(std::move(hex));
}

void Imported_KeyStore::update_password(const std::optional<std::string>& old_password,
                                        const std::optional<std::string>& new_password) {
  check_password(old_password);
  const auto password = effective_new_password(new_password);
  std::lock_guard lock(mutex_);
  // The re-encoded keys are collected in a second map. If one of them cannot be decoded, the
  // exception leaves the old map and the old version in place, and they still belong together.
  OrderedDictWithIndex<std::string, std::string> updated;
  for (const auto& [pubkey, value] : keypairs_) {
    // Decoding uses the version the keys are stored with and encoding the latest one, so a
    // password change also moves old entries to the new version. pw_hash_version_ may therefore
    // change only after the loop.
    const std::string plain = decode_secret(value, old_password, pw_hash_version_);
    updated.set(pubkey, pw_encode(plain, password, PW_HASH_VERSION_LATEST));
  }
  keypairs_ = std::move(updated);
  pw_hash_version_ = PW_HASH_VERSION_LATEST;
}

// ---------------------------------------------------------------------------
// Deterministic_KeyStore

Deterministic_KeyStore::Deterministic_KeyStore(const json& d)
    : Software_KeyStore(d), seed_(text_or(d, "seed", "")), passphrase_(text_or(d, "passphrase", "")) {}

json Deterministic_KeyStore::dump() const {
  // An empty seed or passphrase is left out of the map. The constructor reads the missing field
  // back as an empty text, so both directions agree.
  json d{{"type", type()}, {"pw_hash_version", pw_hash_version_}};
  if (!seed_.empty()) d["seed"] = seed_;
  if (!passphrase_.empty()) d["passphrase"] = passphrase_;
  return d;
}

// A seed can be set once and is never overwritten. It is kept as formatted, without encoding,
// until update_password encodes it. If format_seed throws, the keystore still has no seed.
void Deterministic_KeyStore::add_seed(std::string_view seed) {
  if (!seed_.empty()) throw VantorelError("a seed exists");
  seed_ = format_seed(seed);
}

std::string Deterministic_KeyStore::get_seed(const std::optional<std::string>& password) const {
  if (!has_seed()) throw VantorelError("This wallet has no seed words");
  return decode_secret(seed_, password, pw_hash_version_);
}

std::string Deterministic_KeyStore::get_passphrase(const std::optional<std::string>& password) const {
  // Without a passphrase the result is empty whatever the password, so this call is no test of the
  // password.
  if (passphrase_.empty()) return "";
  return decode_secret(passphrase_, password, pw_hash_version_);
}

// ---------------------------------------------------------------------------
// MasterPublicKeyMixin

std::optional<PubkeyDerivation> MasterPublicKeyMixin::get_pubkey_derivation(const Bytes& pubkey, TxInOrOut txinout,
                                                                             bool only_der_suffix) const {
  // Looks the key up in the origins that the input or output carries, then tries three readings of
  // its path, from the most to the least specific. Each candidate is accepted only when deriving
  // it gives this very key: fingerprints are four bytes long and can collide, so a match of theirs
  // is only a hint.
  const auto& paths = txinout.bip32_paths();
  auto found = paths.find(pubkey);
  if (found == paths.end()) return std::nullopt;
  const auto& [fp_found, path_found] = found->second;

  // A suffix counts when it is (for_change, n) and gives this very key.
  auto matches = [&](const std::vector<std::uint32_t>& suffix) {
    // Also protects the two element reads below. A path that goes deeper or stops short of
    // (for_change, n) is never a match.
    if (suffix.size() != kDerSuffixLength) return false;
    try {
      return derive_pubkey(suffix[0], suffix[1]) == pubkey;
    } catch (const VantorelError&) {
      // CannotDerivePubkey, and a hardened index that an xpub cannot
      // derive: not this key.
      return false;
    }
  };

  const std::optional<std::string> root_fp = get_root_fingerprint();
  const std::optional<std::string> prefix_text = get_derivation_prefix();
  std::optional<std::vector<std::uint32_t>> prefix;
  if (prefix_text) prefix = convert_bip32_path_to_list_of_uint32(*prefix_text);

  std::optional<std::vector<std::uint32_t>> suffix;
  // 1. The root fingerprint, and a path below our prefix.
  if (root_fp && prefix && bh2u(fp_found) == *root_fp && starts_with(path_found, *prefix)) {
    // Drops the prefix from the path. With the prefix m/84'/0'/0' and the path m/84'/0'/0'/1/5 the
    // first three elements go and {1, 5} is left.
    std::vector<std::uint32_t> candidate(path_found.begin() + static_cast<std::ptrdiff_t>(prefix->size()),
                                         path_found.end());
    if (matches(candidate)) suffix = std::move(candidate);
  }
  // 2. Our own node's fingerprint: the path is the suffix.
  if (!suffix) {
    const std::optional<Bytes> own_fp = own_node_fingerprint();
    if (own_fp && *own_fp == fp_found && matches(path_found)) suffix = path_found;
  }
  // 3. Whatever the fingerprint: the last two elements.
  if (!suffix && path_found.size() >= kDerSuffixLength) {
    // Helps when the origin names another root or ours is unknown: from m/48'/0'/0/9 it tries {0,
    // 9}. The derivation test in matches is the only evidence here.
    std::vector<std::uint32_t> candidate(path_found.end() - kDerSuffixLength, path_found.end());
    if (matches(candidate)) suffix = std::move(candidate);
  }
  if (!suffix) return std::nullopt;
  if (only_der_suffix) return PubkeyDerivation(std::move(*suffix));
  // The full path needs the prefix. Without one the key is ours, yet a caller asking for the full
  // path gets no value, while the same call with only_der_suffix succeeds.
  if (!prefix) return std::nullopt;
  return PubkeyDerivation(concat(*prefix, *suffix));
}

// ---------------------------------------------------------------------------
// Xpub

Xpub::Xpub(std::optional<std::string> derivation_prefix, std::optional<std::string> root_fingerprint)
    : derivation_prefix_(std::move(derivation_prefix)), root_fingerprint_(std::move(root_fingerprint)) {}

void Xpub::set_xpub(std::optional<std::string> xpub) {
  // The parsed node, both branch nodes and the derived keys all come from the old xpub. They are
  // dropped together with it, or derive_pubkey would go on returning keys of the former one. The
  // key origin is not touched.
  std::lock_guard lock(mutex_);
  xpub_ = std::move(xpub);
  node_.reset();
  branch_[0].reset();
  branch_[1].reset();
  derived_.clear();
}

// Test and assignment share one lock, so a fingerprint set meanwhile by another thread is kept.
// The result tells the caller whether the keystore changed. The text is stored unchecked: the
// caller must have validated it and put it in lower case.
bool Xpub::set_root_fingerprint_if_missing(std::string root_fingerprint) {
  std::lock_guard lock(mutex_);
  if (root_fingerprint_) return false;
  root_fingerprint_ = std::move(root_fingerprint);
  return true;
}

std::string Xpub::get_master_public_key() const { return xpub_.value_or(""); }

// Parses the xpub on first use and shares the node afterwards. The result is null when the
// keystore has no xpub, so callers have to test it.
std::shared_ptr<const BIP32Node> Xpub::get_bip32_node_for_xpub() const {
  {
    std::lock_guard lock(mutex_);
    if (node_ || !xpub_) return node_;
  }
  // Parsing runs without the lock. Two threads may both do it, but the node stored first is kept
  // and returned to both.
  auto node = std::make_shared<const BIP32Node>(BIP32Node::from_xkey(*xpub_));
  std::lock_guard lock(mutex_);
  if (!node_) node_ = std::move(node);
  return node_;
}

std::optional<std::string> Xpub::get_derivation_prefix() const {
  std::lock_guard lock(mutex_);
  return derivation_prefix_;
}

std::optional<std::string> Xpub::get_root_fingerprint() const {
  std::lock_guard lock(mutex_);
  return root_fingerprint_;
}

std::optional<Bytes> Xpub::own_node_fingerprint() const {
  auto node = get_bip32_node_for_xpub();
  if (!node) return std::nullopt;
  return node->calc_fingerprint_of_this_node();
}

// Gives the origin in one of two forms. With root fingerprint and prefix known, it is the root's
// fingerprint and the full path: prefix m/84'/0'/0' and suffix {0, 3} give five elements.
// Otherwise this node stands in as the root, with its own fingerprint and the bare suffix.
// get_pubkey_derivation recognises these in its first and second attempt.
KeyOrigin Xpub::get_fp_and_derivation_to_be_used_in_partial_tx(const std::vector<std::uint32_t>& der_suffix,
                                                               bool only_der_suffix) const {
  const std::optional<std::string> fp = get_root_fingerprint();
  const std::optional<std::string> prefix = get_derivation_prefix();
  if (!only_der_suffix && fp && prefix)
    return {bfh(*fp), concat(convert_bip32_path_to_list_of_uint32(*prefix), der_suffix)};
  auto node = get_bip32_node_for_xpub();
  if (!node) throw ValueError("keystore has no xpub");
  return {node->calc_fingerprint_of_this_node(), der_suffix};
}

std::string Xpub::get_xpub_to_be_used_in_partial_tx(bool only_der_suffix) const {
  auto node = get_bip32_node_for_xpub();
  if (!node) throw ValueError("keystore has no xpub");
  // The empty suffix yields the path of this node itself, which is all that the depth and the
  // child number depend on.
  const auto [fp, der_full] = get_fp_and_derivation_to_be_used_in_partial_tx({}, only_der_suffix);
  (void)fp;
  // Depth and child number are rebuilt to agree with the origin that is sent along. The prefix
  // m/84'/0'/0' gives depth 3 and child 0x80000000. When this node stands in as the root the path
  // is empty, giving depth 0 and child 0.
  const int depth = static_cast<int>(der_full.size());
  const std::uint32_t child = der_full.empty() ? 0 : der_full.back();
  // A key of depth 0 has no parent, and BIP32 requires a zero parent fingerprint for it.
  const Bytes parent_fp = depth == 0 ? Bytes(4, 0) : node->fingerprint();
  return BIP32Node(node->xtype(), node->eckey(), node->chaincode(), depth, parent_fp, be32(child)).to_xpub();
}

void Xpub::add_key_origin_from_root_node(std::string_view derivation_prefix, const BIP32Node& root_node) {
  auto node = get_bip32_node_for_xpub();
  if (!node) throw ValueError("keystore has no xpub");
  // Proves the claimed origin by deriving from the root: the result must have the public key of
  // the stored xpub. Only then are the prefix and the root's fingerprint recorded, so an xpub has
  // to be set beforehand.
  const BIP32Node derived = root_node.subkey_at_private_derivation(derivation_prefix);
  if (derived.eckey().get_public_key_bytes(true) != node->eckey().get_public_key_bytes(true))
    throw ValueError("(xpub, derivation_prefix, root_node) inconsistency");
  add_key_origin(std::string(derivation_prefix), bh2u(root_node.calc_fingerprint_of_this_node()));
}

// Either argument may be null, which leaves the value known so far. All checks run before the
// first assignment, so a refused origin changes nothing.
void Xpub::add_key_origin(std::optional<std::string> derivation_prefix, std::optional<std::string> root_fingerprint) {
  if (!xpub_) throw ValueError("keystore has no xpub");
  if (root_fingerprint && !is_fingerprint_text(*root_fingerprint))
    throw ValueError("root fp must be 8 hex characters");
  // Fingerprints are compared as text with the output of bh2u when a key is looked up, so the
  // letter case must be uniform.
  if (root_fingerprint) root_fingerprint = lower_ascii(*root_fingerprint);
  derivation_prefix = normalize_bip32_derivation(derivation_prefix);
  if (!is_xkey_consistent_with_key_origin_info(*xpub_, derivation_prefix, root_fingerprint))
    throw ValueError("xpub inconsistent with provided key origin info");
  {
    std::lock_guard lock(mutex_);
    if (root_fingerprint) root_fingerprint_ = std::move(root_fingerprint);
    if (derivation_prefix) derivation_prefix_ = std::move(derivation_prefix);
  }
  // Set after each successful call, also when the values were the same as before.
  is_requesting_to_be_rewritten_to_wallet_file = true;
}

// Remembers two levels: the node of each branch and each finished public key. The derivations run
// without the lock, so threads may compute the same key at once; for one xpub the results are
// equal and the first one stored stays.
Bytes Xpub::derive_pubkey(std::uint32_t for_change, std::uint32_t n) const {
  check_branch(for_change);
  const std::uint64_t key = memo_key(for_change, n);
  std::shared_ptr<const BIP32Node> branch;
  {
    std::lock_guard lock(mutex_);
    if (auto it = derived_.find(key); it != derived_.end()) return it->second;
    branch = branch_[for_change];
  }
  if (!branch) {
    auto node = get_bip32_node_for_xpub();
    if (!node) throw ValueError("keystore has no xpub");
    auto made = std::make_shared<const BIP32Node>(node->subkey_at_public_derivation(std::vector<std::uint32_t>{for_change}));
    std::lock_guard lock(mutex_);
    // Another thread may have stored the branch in the meantime. Its node is then used and the one
    // made here is dropped.
    if (!branch_[for_change]) branch_[for_change] = std::move(made);
    branch = branch_[for_change];
  }
  Bytes pubkey = branch->subkey_at_public_derivation(std::vector<std::uint32_t>{n}).eckey().get_public_key_bytes(true);
  std::lock_guard lock(mutex_);
  derived_.emplace(key, pubkey);
  return pubkey;
}

// Works from the text alone, with any path, and remembers nothing. The xpub is parsed anew on each
// call, which makes derive_pubkey the cheaper choice for many keys.
Bytes Xpub::get_pubkey_from_xpub(std::string_view xpub, const std::vector<std::uint32_t>& sequence) {
  return BIP32Node::from_xkey(xpub).subkey_at_public_derivation(sequence).eckey().get_public_key_bytes(true);
}

// ---------------------------------------------------------------------------
// BIP32_KeyStore

BIP32_KeyStore::BIP32_KeyStore(const json& d)
    : KeyStore("keystore.BIP32_KeyStore"),
      Xpub(opt_text(d, "derivation"), opt_text(d, "root_fingerprint")),
      Deterministic_KeyStore(d),
      xprv_(opt_text(d, "xprv")) {
  // Loading goes through set_xpub and not add_xpub, so the stored origin is taken as read and no
  // rewrite of the file is requested.
  set_xpub(opt_text(d, "xpub"));
}

// Joins the words with one space between them and none at the ends, so the spacing that was typed
// has no influence on the stored seed. The words are not looked up in a word list here.
std::string BIP32_KeyStore::format_seed(std::string_view seed) const {
  std::string out;
  for (const std::string& word : split_words(seed)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

json BIP32_KeyStore::dump() const {
  json d = Deterministic_KeyStore::dump();
  // Unlike the seed, these fields are written as null when they have no value. opt_text reads a
  // null and a missing field alike.
  d["xpub"] = opt_json(xpub());
  d["xprv"] = opt_json(xprv_);
  d["derivation"] = opt_json(get_derivation_prefix());
  d["root_fingerprint"] = opt_json(get_root_fingerprint());
  return d;
}

std::string BIP32_KeyStore::get_master_private_key(const std::optional<std::string>& password) const {
  if (!xprv_) throw ValueError("watching-only keystore has no xprv");
  return decode_secret(*xprv_, password, pw_hash_version_);
}

// Decodes the xprv and proves the password on it: the text must parse as a key, be private, and
// carry the chain code of the stored xpub, which a private key shares with its public counterpart.
// Any mismatch, and also a missing xpub, is reported as InvalidPassword.
BIP32Node BIP32_KeyStore::decrypted_node(const std::optional<std::string>& password) const {
  const std::string xprv = get_master_private_key(password);
  // An optional lets the node be built inside the try block and used after it.
  std::optional<BIP32Node> node;
  try {
    node.emplace(BIP32Node::from_xkey(xprv));
  } catch (const VantorelError&) {
    throw InvalidPassword();
  }
  auto xpub_node = get_bip32_node_for_xpub();
  if (!node->is_private() || !xpub_node || node->chaincode() != xpub_node->chaincode()) throw InvalidPassword();
  return std::move(*node);
}

void BIP32_KeyStore::check_password(const std::optional<std::string>& password) const {
  if (!xprv_) return;  // nothing secret to check against
  decrypted_node(password);
}

void BIP32_KeyStore::update_password(const std::optional<std::string>& old_password,
                                     const std::optional<std::string>& new_password) {
  check_password(old_password);
  const auto password = effective_new_password(new_password);
  // The new texts are prepared in local copies while the fields keep the old ones. The getters
  // decode with pw_hash_version_, so it must not change before the last of them has run, and a
  // failure on the way leaves the keystore as it was.
  std::string seed = seed_;
  std::string passphrase = passphrase_;
  std::optional<std::string> xprv = xprv_;
  if (has_seed()) seed = pw_encode(get_seed(old_password), password, PW_HASH_VERSION_LATEST);
  if (!passphrase_.empty()) passphrase = pw_encode(get_passphrase(old_password), password, PW_HASH_VERSION_LATEST);
  if (xprv_) xprv = pw_encode(get_master_private_key(old_password), password, PW_HASH_VERSION_LATEST);
  seed_ = std::move(seed);
  passphrase_ = std::move(passphrase);
  xprv_ = std::move(xprv);
  pw_hash_version_ = PW_HASH_VERSION_LATEST;
}

void BIP32_KeyStore::add_xpub(std::string_view xpub) {
  if (!is_xpub(xpub)) {
    BIP32Node::from_xkey(xpub);  // raises the reason the text is no key
    throw BitcoinException("not an extended public key");
  }
  // The xpub has to be in place first, because add_key_origin checks the origin against it. An
  // origin part that comes back null leaves the known value alone.
  set_xpub(std::string(xpub));
  auto [root_fp, prefix] = root_fp_and_der_prefix_from_xkey(xpub);
  add_key_origin(std::move(prefix), std::move(root_fp));
}

void BIP32_KeyStore::add_xprv(std::string_view xprv) {
  if (!is_xprv(xprv)) {
    BIP32Node::from_xkey(xprv);
    throw BitcoinException("not an extended private key");
  }
  // Kept without encoding until update_password runs. The public half is derived from the same
  // key, which gives decrypted_node the matching chain code it insists on.
  xprv_ = std::string(xprv);
  add_xpub(xpub_from_xprv(xprv));
}

void BIP32_KeyStore::add_xprv_from_seed(ByteSpan seed, std::string_view xtype, std::string_view derivation) {
  const BIP32Node root = BIP32Node::from_rootseed(seed, xtype);
  const BIP32Node node = root.subkey_at_private_derivation(derivation);
  // Sets both xprv and xpub, which the next call needs: it derives the path from the root once
  // more and compares the result with the stored xpub before recording the origin.
  add_xprv(node.to_xprv());
  add_key_origin_from_root_node(derivation, root);
}

std::pair<Bytes, bool> BIP32_KeyStore::get_private_key(const KeySequence& sequence,
                                                       const std::optional<std::string>& password) const {
  // The stored xprv is already the node below the prefix, so only the suffix {for_change, n} is
  // derived. The xprv is decoded again on each call and not kept. Keys of this keystore are always
  // compressed.
  const BIP32Node node = decrypted_node(password).subkey_at_private_derivation(sequence.suffix());
  return {node.privkey().get_secret_bytes(), true};
}

std::pair<Bytes, Bytes> BIP32_KeyStore::get_keypair(const KeySequence& sequence,
                                                    const std::optional<std::string>& password) const {
  // The public key comes first in the result and the secret second, the reverse of the order in
  // which they are computed.
  Bytes secret = get_private_key(sequence, password).first;
  Bytes pubkey = ECPrivkey(secret).get_public_key_bytes(true);
  return {std::move(pubkey), std::move(secret)};
}

// ---------------------------------------------------------------------------
// Old_KeyStore

Old_KeyStore::Old_KeyStore(const json& d)
    : KeyStore("keystore.Old_KeyStore"), Deterministic_KeyStore(d), mpk_(opt_text(d, "mpk")) {}

// The seed as stored, in hex. get_seed turns the same value into words where it can.
std::string Old_KeyStore::get_hex_seed(const std::optional<std::string>& password) const {
  return decode_secret(seed_, password, pw_hash_version_);
}

json Old_KeyStore::dump() const {
  json d = Deterministic_KeyStore::dump();
  d["mpk"] = opt_json(mpk_);
  return d;
}

void Old_KeyStore::add_seed(std::string_view seed) {
  Deterministic_KeyStore::add_seed(seed);
  // The base class has just stored the seed without encoding, so it is read back without a
  // password. The master public key follows from it, and the remembered fingerprint belonged to
  // the former one.
  const std::string hex = get_hex_seed(std::nullopt);
  mpk_ = mpk_from_seed(hex);
  std::lock_guard lock(mutex_);
  root_fingerprint_.reset();
}

void Old_KeyStore::add_master_public_key(std::string_view mpk) {
  if (!is_old_mpk(mpk)) throw ValueError("Invalid master public key");
  mpk_ = lower_ascii(std::string(mpk));
  std::lock_guard lock(mutex_);
  // The fingerprint is computed from the master public key and would be stale after this
  // assignment. get_root_fingerprint makes it again when asked.
  root_fingerprint_.reset();
}

// Accepts a seed as hex or as words and always returns hex. Hex is tried first, so a text made of
// hex digits only is never looked up as a word. An empty text ends in "Invalid seed", without
// mn_decode being called on an empty list.
std::string Old_KeyStore::format_seed(std::string_view seed) const {
  const std::string normalized = normalize_text(seed);
  if (!normalized.empty() && is_hex_str(normalized)) return normalized;
  const std::vector<std::string> words = split_words(normalized);
  const std::string hex = words.empty() ? std::string() : mn_decode(words);
  if (hex.empty()) throw VantorelError("Invalid seed");
  return hex;
}

std::string Old_KeyStore::get_seed(const std::optional<std::string>& password) const {
  if (!has_seed()) throw VantorelError("This wallet has no seed words");
  const std::string hex = get_hex_seed(password);
  // Without the word list the seed cannot be put into words, so its hex form is returned instead.
  if (!legacy_wordlist()) return hex;
  std::string out;
  for (const std::string& word : mn_encode(hex)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Turns the seed into the master secret by 100000 rounds of SHA-256, each over the previous digest
// followed by the seed, which makes every guess at a seed costly. The callers pass the hex text,
// and its characters are hashed as they stand, not the bytes they denote.
BigInt Old_KeyStore::stretch_key(std::string_view seed) {
  // One digest context for all rounds; no allocation per round.
  struct Ctx {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
  } c;
  // Leaving by this exception runs the destructor of Ctx too. Both OpenSSL free functions accept
  // null, so a half-made pair is released properly.
  if (c.md == nullptr || c.ctx == nullptr) throw VantorelError("SHA-256 not available");
  std::array<std::uint8_t, 32> x{};
  unsigned int len = 0;
  // Round 1 hashes the seed text twice (x starts as the seed).
  bool ok = EVP_DigestInit_ex2(c.ctx, c.md, nullptr) == 1 &&
            EVP_DigestUpdate(c.ctx, seed.data(), seed.size()) == 1 &&
            EVP_DigestUpdate(c.ctx, seed.data(), seed.size()) == 1 && EVP_DigestFinal_ex(c.ctx, x.data(), &len) == 1;
  // Starts at 1 because the first round is done above; 99999 rounds remain. The first failing call
  // ends the loop. Writing the digest over x is fine, since x has been fed to the context by then.
  for (int i = 1; ok && i < 100000; ++i) {
    ok = EVP_DigestInit_ex2(c.ctx, c.md, nullptr) == 1 && EVP_DigestUpdate(c.ctx, x.data(), x.size()) == 1 &&
         EVP_DigestUpdate(c.ctx, seed.data(), seed.size()) == 1 && EVP_DigestFinal_ex(c.ctx, x.data(), &len) == 1;
  }
  if (!ok) throw VantorelError("SHA-256 failed");
  return string_to_number(x);
}

std::string Old_KeyStore::mpk_from_seed(std::string_view seed) {
  const ECPrivkey key = ECPrivkey::from_secret_scalar(stretch_key(seed));
  // The uncompressed key is 65 bytes, or 130 hex characters. The leading "04" is cut off, so the
  // master public key is stored as 128 characters and the code that needs a point puts the byte
  // back.
  return key.get_public_key_hex(false).substr(2);
}

BigInt Old_KeyStore::get_sequence(std::string_view mpk, std::uint32_t for_change, std::uint32_t n) {
  // The index comes before the branch: branch 1, index 5 gives the text "5:1:", followed by the
  // raw bytes of the master public key. The order is part of the derivation, and changing it would
  // give other keys. The number is not reduced here; the callers take it modulo the curve order.
  Bytes data = to_bytes(fmt::format("{}:{}:", n, for_change));
  const Bytes mpk_bytes = bfh(mpk);
  data.insert(data.end(), mpk_bytes.begin(), mpk_bytes.end());
  return string_to_number(sha256d(data));
}

Bytes Old_KeyStore::get_pubkey_from_mpk(std::string_view mpk, std::uint32_t for_change, std::uint32_t n) {
  // The child key is the master point plus z times the generator. get_private_key adds the same
  // number to the master secret, so both sides arrive at one key pair.
  const BigInt z = get_sequence(mpk, for_change, n) % CURVE_ORDER();
  Bytes master = bfh(mpk);
  master.insert(master.begin(), 0x04);
  const ECPubkey master_key(master);
  // Zero is no valid private key, and adding zero times the generator changes nothing, so the
  // master key is the answer in that case.
  const ECPubkey key = z == 0 ? master_key : master_key + ECPubkey(ECPrivkey::from_secret_scalar(z));
  return key.get_public_key_bytes(false);
}

Bytes Old_KeyStore::derive_pubkey(std::uint32_t for_change, std::uint32_t n) const {
  check_branch(for_change);
  if (!mpk_) throw ValueError("keystore has no master public key");
  return get_pubkey_from_mpk(*mpk_, for_change, n);
}

void Old_KeyStore::check_seed(const BigInt& secexp) const {
  const ECPrivkey master = ECPrivkey::from_secret_scalar(secexp);
  // The password is right when the stretched seed gives the stored master public key. A keystore
  // without that key cannot confirm anything and reports InvalidPassword.
  if (!mpk_ || master.get_public_key_hex(false).substr(2) != lower_ascii(*mpk_)) throw InvalidPassword();
}

std::pair<Bytes, bool> Old_KeyStore::get_private_key(const KeySequence& sequence,
                                                     const std::optional<std::string>& password) const {
  const std::string seed = get_hex_seed(password);
  const BigInt secexp = stretch_key(seed);
  // Has to come before the next line: besides proving the password it guarantees that mpk_ has a
  // value to dereference.
  check_seed(secexp);
  const BigInt k = (secexp + get_sequence(*mpk_, sequence.for_change(), sequence.n())) % CURVE_ORDER();
  // The false marks an uncompressed public key, the form that get_pubkey_from_mpk returns.
  return {number_to_bytes32(k), false};
}

void Old_KeyStore::check_password(const std::optional<std::string>& password) const {
  const std::string seed = get_hex_seed(password);
  // Runs the whole key stretching, so each check costs 100000 rounds of hashing.
  check_seed(stretch_key(seed));
}

std::optional<std::string> Old_KeyStore::get_root_fingerprint() const {
  std::lock_guard lock(mutex_);
  // Computed on first use and remembered: the first 4 bytes of the hash160 of the compressed
  // master key, although the keys derived from it are used uncompressed. Without a master public
  // key the result stays empty.
  if (!root_fingerprint_ && mpk_) {
    Bytes master = bfh(*mpk_);
    master.insert(master.begin(), 0x04);
    const Bytes fp = hash_160(ECPubkey(master).get_public_key_bytes(true));
    root_fingerprint_ = bh2u(ByteSpan(fp).first(4));
  }
  return root_fingerprint_;
}

KeyOrigin Old_KeyStore::get_fp_and_derivation_to_be_used_in_partial_tx(const std::vector<std::uint32_t>& der_suffix,
                                                                       bool) const {
  const std::optional<std::string> fp = get_root_fingerprint();
  if (!fp) throw ValueError("keystore has no master public key");
  return {bfh(*fp), der_suffix};  // the prefix is "m"
}

void Old_KeyStore::update_password(const std::optional<std::string>& old_password,
                                   const std::optional<std::string>& new_password) {
  // Throws before anything is changed. Only secrets are encoded anew; the master public key is
  // public and stays as it is.
  check_password(old_password);
  const auto password = effective_new_password(new_password);
  if (has_seed()) seed_ = pw_encode(get_hex_seed(old_password), password, PW_HASH_VERSION_LATEST);
  pw_hash_version_ = PW_HASH_VERSION_LATEST;
}

// ---------------------------------------------------------------------------
// HardwareClientBase

HardwareClientBase::HardwareClientBase(HardwareKeystorePlugin* plugin) : plugin_(plugin) {
  // With a plugin, a client has to be constructed in the device thread. A client without a plugin
  // skips the check, and its later requests run directly in the calling thread.
  if (plugin_ != nullptr) plugin_->assert_runs_in_device_thread();
}

std::shared_ptr<HardwareHandlerBase> HardwareClientBase::handler() const {
  std::lock_guard lock(handler_mutex_);
  return handler_;
}

void HardwareClientBase::set_handler(std::shared_ptr<HardwareHandlerBase> handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

std::string HardwareClientBase::request_root_fingerprint_from_device() {
  std::string xpub;
  // An extended key carries the fingerprint of its parent, so one request for the first hardened
  // child is enough to learn that of the master key.
  auto ask = [&] { xpub = get_xpub("m/0'", "standard"); };
  if (plugin_ != nullptr) {
    // The lambda refers to local variables and xpub is read right afterwards, so the plugin must
    // have finished running it when this call returns.
    plugin_->run_in_device_thread(ask);
  } else {
    ask();
  }
  // The parent of m/0' is the master key.
  return bh2u(BIP32Node::from_xkey(xpub).fingerprint());
}

std::string HardwareClientBase::get_password_for_storage_encryption() {
  std::string xpub;
  auto ask = [&] { xpub = get_xpub(get_derivation_used_for_hw_device_encryption(), "standard"); };
  if (plugin_ != nullptr) {
    plugin_->run_in_device_thread(ask);
  } else {
    ask();
  }
  // The password is the compressed public key at a fixed path, 66 hex characters. The same device
  // seed gives the same text each time, so nothing has to be stored for it.
  return BIP32Node::from_xkey(xpub).eckey().get_public_key_hex(true);
}

// ---------------------------------------------------------------------------
// Hardware_KeyStore

void HardwareKeystoreClass::set_thread(std::shared_ptr<HardwareTaskThread> thread) {
  std::lock_guard lock(mutex_);
  thread_ = std::move(thread);
}

std::shared_ptr<HardwareTaskThread> HardwareKeystoreClass::thread() const {
  // The caller gets a share of its own, so the thread object stays alive for it even if set_thread
  // replaces it meanwhile.
  std::lock_guard lock(mutex_);
  return thread_;
}

Hardware_KeyStore::Hardware_KeyStore(const json& d)
    : Xpub(opt_text(d, "derivation"), opt_text(d, "root_fingerprint")),
      label_(opt_text(d, "label")),
      soft_device_id_(opt_text(d, "soft_device_id")) {
  set_xpub(opt_text(d, "xpub"));
}

std::optional<std::string> Hardware_KeyStore::label() const {
  std::lock_guard lock(hw_mutex_);
  return label_;
}

void Hardware_KeyStore::set_label(std::optional<std::string> label) {
  std::lock_guard lock(hw_mutex_);
  label_ = std::move(label);
}

std::optional<std::string> Hardware_KeyStore::soft_device_id() const {
  std::lock_guard lock(hw_mutex_);
  return soft_device_id_;
}

std::shared_ptr<HardwareHandlerBase> Hardware_KeyStore::handler() const {
  std::lock_guard lock(hw_mutex_);
  return handler_;
}

void Hardware_KeyStore::set_handler(std::shared_ptr<HardwareHandlerBase> handler) {
  std::lock_guard lock(hw_mutex_);
  handler_ = std::move(handler);
}

std::string Hardware_KeyStore::get_type_text() const { return "hw[" + hw_type() + "]"; }

json Hardware_KeyStore::dump() const {
  // No secret and no password version are written, since the private keys stay on the device. The
  // getters take their locks one after another, each for its own field.
  return json{{"type", type()},
              {"hw_type", hw_type()},
              {"xpub", opt_json(xpub())},
              {"derivation", opt_json(get_derivation_prefix())},
              {"root_fingerprint", opt_json(get_root_fingerprint())},
              {"label", opt_json(label())},
              {"soft_device_id", opt_json(soft_device_id())}};
}

void Hardware_KeyStore::unpaired() { logger().info("unpaired"); }
void Hardware_KeyStore::paired() { logger().info("paired"); }

std::string Hardware_KeyStore::get_password_for_storage_encryption() {
  HardwareKeystorePlugin* p = plugin();
  if (p == nullptr) throw VantorelError(device() + ": device plugin not available");
  auto client = p->get_client(*this);
  if (!client) throw VantorelError(device() + ": device not connected");
  return client->get_password_for_storage_encryption();
}

bool Hardware_KeyStore::has_usable_connection_with_device() {
  HardwareKeystorePlugin* p = plugin();
  if (p == nullptr) return false;
  // A mere query about the connection does not force pairing. A missing plugin or client is an
  // ordinary "no" here, whereas get_password_for_storage_encryption throws for both.
  auto client = p->get_client(*this, /*force_pair=*/false);
  if (!client) return false;
  return client->has_usable_connection_with_device();
}

// The device is asked only when the base class already agrees.
bool Hardware_KeyStore::ready_to_sign() { return KeyStore::ready_to_sign() && has_usable_connection_with_device(); }

// The root fingerprint is requested only while it is unknown, and a known one is never replaced.
// The label and the device id follow the device whenever they differ. A rewrite of the wallet file
// is requested only if something changed.
void Hardware_KeyStore::opportunistically_fill_in_missing_info_from_device(HardwareClientBase& client) {
  if (!get_root_fingerprint()) {
    std::string fp = lower_ascii(client.request_root_fingerprint_from_device());
    if (!is_fingerprint_text(fp)) throw ValueError("root fp must be 8 hex characters");
    // The field is tested again under the lock, because another thread may have filled it during
    // the request to the device. Only the call that stored the value asks for the rewrite.
    if (set_root_fingerprint_if_missing(std::move(fp))) is_requesting_to_be_rewritten_to_wallet_file = true;
  }
  // Both values are read before the lock is taken, so other threads can use the label and the
  // handler while the client answers.
  const std::string client_label = client.label();
  const std::optional<std::string> client_id = client.get_soft_device_id();
  bool changed = false;
  {
    std::lock_guard lock(hw_mutex_);
    // An unset label differs from every text, even an empty one, so the first label a device
    // reports always counts as a change.
    if (label_ != client_label) {
      label_ = client_label;
      changed = true;
    }
    if (soft_device_id_ != client_id) {
      soft_device_id_ = client_id;
      changed = true;
    }
  }
  if (changed) is_requesting_to_be_rewritten_to_wallet_file = true;
}

void run_init_keystore_hook(Hardware_KeyStore& keystore) { run_hook<hooks::init_keystore>(keystore); }

}  // namespace vantorel
