// Keystores: the part of a wallet that owns key material, and the factories
// that make them from stored maps and from user input.
//
// A keystore derives or looks up the public keys of the wallet's addresses,
// holds the private material (encrypted under the wallet password, or on a
// signing device), signs transactions and messages, decrypts messages and
// tells the key origins (root fingerprint and path) that partially signed
// transactions carry.  Four kinds exist:
//
//   Imported_KeyStore  "imported"  a map public key hex -> private key text
//   BIP32_KeyStore     "bip32"     one extended key (and perhaps its seed)
//   Old_KeyStore       "old"       the pre-BIP32 scheme (hex seed, 64-byte
//                                  master public key)
//   Hardware_KeyStore  "hardware"  an extended public key whose private
//                                  half sits on a device; device plugins
//                                  subclass it
//
// Class tree (virtual inheritance where it has diamonds):
//
//   KeyStore ─┬─ Software_KeyStore ─┬─ Imported_KeyStore
//             │                     └─ Deterministic_KeyStore ─┐
//             └─ MasterPublicKeyMixin ─┬─ Xpub ─┬──────────────┴─ BIP32_KeyStore
//                                      │        └─ Hardware_KeyStore
//                                      └────────────────────────── Old_KeyStore
//                                        (with Deterministic_KeyStore)
//
// Every concrete class is built from its stored map (the form dump()
// writes); {} makes an empty one that the factories below then fill.
//
// Passwords: std::nullopt means "no password" (stored secrets are plain
// text); a given password decrypts and encrypts with the stored hash
// version (core/crypto.h pw_encode / pw_decode).
//
// Threads: keystores are shared between the GUI, command and device
// threads.  The wallet serialises password changes and signing; the caches
// (parsed node, branch nodes, derived public keys, key origin, the legacy
// root fingerprint) and the hardware keystore's label, device id and
// handler are guarded by the keystore's own locks, and the rewrite flag is
// atomic, so lookups may run on several threads at once.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/bip32.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/psbt.h"
#include "core/util.h"

namespace vantorel {

class JsonDB;

// A public key that a keystore cannot derive ("forbidden path": a branch
// other than 0 (receiving) or 1 (change)).
VANTOREL_DEFINE_ERROR(CannotDerivePubkey, VantorelError)

// ---------------------------------------------------------------------------
// Sequences and key origins

// The address index of a key: (for_change, n) for the deterministic
// keystores, the public key hex for the imported one.
class KeySequence {
 public:
  KeySequence(std::uint32_t for_change, std::uint32_t n) : value_(std::pair{for_change, n}) {}
  explicit KeySequence(std::string pubkey_hex) : value_(std::move(pubkey_hex)) {}

  bool is_pubkey() const noexcept { return value_.index() == 1; }
  // ValueError for the other kind.
  std::uint32_t for_change() const;
  std::uint32_t n() const;
  const std::string& pubkey_hex() const;
  // {for_change, n}.
  std::vector<std::uint32_t> suffix() const;

  friend bool operator==(const KeySequence&, const KeySequence&) = default;

 private:
  std::variant<std::pair<std::uint32_t, std::uint32_t>, std::string> value_;
};

// What get_pubkey_derivation answers: a derivation path (the suffix, or the
// full path) for deterministic keystores, a public key hex for the imported
// one.
using PubkeyDerivation = std::variant<std::vector<std::uint32_t>, std::string>;

// The sequence of a derivation: a list of exactly two indices, or a key
// text.  ValueError "unexpected derivation suffix length: <n>" otherwise.
KeySequence sequence_from_derivation(const PubkeyDerivation& derivation);

// The key origins of a partial input or output (both carry bip32_paths).
class TxInOrOut {
 public:
  TxInOrOut(const PartialTxInput& txin) : paths_(&txin.bip32_paths) {}    // NOLINT: implicit on purpose
  TxInOrOut(const PartialTxOutput& txout) : paths_(&txout.bip32_paths) {}  // NOLINT
  explicit TxInOrOut(const std::map<Bytes, KeyOrigin>& bip32_paths) : paths_(&bip32_paths) {}
  const std::map<Bytes, KeyOrigin>& bip32_paths() const noexcept { return *paths_; }

 private:
  const std::map<Bytes, KeyOrigin>* paths_;
};

// ---------------------------------------------------------------------------
// The base

class KeyStore : public Logger {
 public:
  // `logger_name`: "keystore.<Class>".
  explicit KeyStore(std::string logger_name = "keystore.KeyStore");
  ~KeyStore() override;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // The kind written as "type": "imported", "bip32", "old", "hardware".
  virtual std::string type() const = 0;

  // Set when the keystore learnt something (a key origin, a device label)
  // that the wallet should write back to its file when it stops.
  std::atomic<bool> is_requesting_to_be_rewritten_to_wallet_file{false};

  virtual bool has_seed() const { return false; }
  virtual bool is_watching_only() const { return false; }
  virtual bool can_import() const { return false; }
  virtual std::string get_type_text() const { return type(); }
  virtual bool may_have_password() const = 0;

  // Whether this keystore has a key for some input of the partial
  // transaction that still lacks its signature (never for a complete or a
  // non-partial transaction).  A watch-only keystore cannot sign unless
  // `ignore_watching_only`.  No password needed.
  bool can_sign(const Transaction& tx, bool ignore_watching_only = false) const;
  bool can_sign_txin(const TxInput& txin, bool ignore_watching_only = false) const;
  virtual bool ready_to_sign() { return !is_watching_only(); }

  // The stored map.
  virtual json dump() const = 0;
  virtual bool is_deterministic() const = 0;

  // A 65-byte recoverable message signature by the key of the sequence.
  virtual Bytes sign_message(const KeySequence& sequence, std::string_view message,
                             const std::optional<std::string>& password) = 0;
  // Opens a "BIE1" envelope (base64 text) made for the key of the sequence.
  virtual Bytes decrypt_message(const KeySequence& sequence, std::string_view message,
                                const std::optional<std::string>& password) = 0;
  // Adds this keystore's signatures to every input it can sign.
  virtual void sign_transaction(PartialTransaction& tx, const std::optional<std::string>& password) = 0;

  // The origin of one public key of a partial input or output: no value
  // when the key is not this keystore's.  With only_der_suffix, the path
  // below the keystore's own key (for_change, n); otherwise the full path
  // from the root (no value when the keystore does not know its prefix).
  virtual std::optional<PubkeyDerivation> get_pubkey_derivation(const Bytes& pubkey, TxInOrOut txinout,
                                                                bool only_der_suffix = true) const = 0;
  // The first key of the input's or output's bip32_paths whose origin is a
  // path of this keystore, with that path; (none, none) otherwise.
  std::pair<std::optional<Bytes>, std::optional<std::vector<std::uint32_t>>> find_my_pubkey_in_txinout(
      TxInOrOut txinout, bool only_der_suffix = false) const;

 protected:
  // Public key hex -> derivation of every key of the input (not complete)
  // that has no signature yet and belongs to this keystore.
  std::map<std::string, PubkeyDerivation> get_txin_derivations(const PartialTxInput& txin) const;
  std::map<std::string, PubkeyDerivation> get_tx_derivations(const PartialTransaction& tx) const;
};

// ---------------------------------------------------------------------------
// Keystores holding their private material in software

class Software_KeyStore : public virtual KeyStore {
 public:
  // Reads "pw_hash_version" (default 1); UnsupportedPasswordHashVersion for
  // a version that cannot be used.
  explicit Software_KeyStore(const json& d);

  int pw_hash_version() const noexcept { return pw_hash_version_; }

  bool may_have_password() const override { return !is_watching_only(); }
  Bytes sign_message(const KeySequence& sequence, std::string_view message,
                     const std::optional<std::string>& password) override;
  Bytes decrypt_message(const KeySequence& sequence, std::string_view message,
                        const std::optional<std::string>& password) override;
  // Watch-only: nothing.  Otherwise check_password first (a wrong password
  // fails before anything is signed), then signs with every key found.
  void sign_transaction(PartialTransaction& tx, const std::optional<std::string>& password) override;

  // Re-encrypts every secret under `new_password` (empty or none: no
  // password) at the latest hash version.  InvalidPassword for a wrong old
  // password; the keystore is unchanged when anything fails.
  virtual void update_password(const std::optional<std::string>& old_password,
                               const std::optional<std::string>& new_password) = 0;
  // InvalidPassword for a wrong password.
  virtual void check_password(const std::optional<std::string>& password) const = 0;
  // (32-byte secret, compressed flag).
  virtual std::pair<Bytes, bool> get_private_key(const KeySequence& sequence,
                                                 const std::optional<std::string>& password) const = 0;

 protected:
  int pw_hash_version_ = 1;
};

// Private keys imported one by one.
class Imported_KeyStore : public Software_KeyStore {
 public:
  // "keypairs": {public key hex: encrypted internal WIF}.
  explicit Imported_KeyStore(const json& d);

  std::string type() const override { return "imported"; }
  bool is_deterministic() const override { return false; }
  json dump() const override;
  bool can_import() const override { return true; }

  // Checks against the first stored key; an empty keystore accepts any
  // password (it has nothing to check against).
  void check_password(const std::optional<std::string>& password) const override;
  // Any private key text (WIF with or without a script-type prefix,
  // minikey); stores the internal WIF under the password and returns
  // (script type, public key hex in the key's compression).
  std::pair<std::string, std::string> import_privkey(std::string_view text, const std::optional<std::string>& password);
  void delete_imported_key(const std::string& pubkey_hex);
  // The sequence is the public key hex.  KeyError for a key not held;
  // InvalidPassword when the stored text does not decrypt to that key.
  std::pair<Bytes, bool> get_private_key(const KeySequence& sequence,
                                         const std::optional<std::string>& password) const override;
  // The key's hex when it is held.
  std::optional<PubkeyDerivation> get_pubkey_derivation(const Bytes& pubkey, TxInOrOut txinout,
                                                        bool only_der_suffix = true) const override;
  void update_password(const std::optional<std::string>& old_password,
                       const std::optional<std::string>& new_password) override;

  // Snapshots, in insertion order.
  std::vector<std::string> get_public_keys() const;
  std::vector<std::pair<std::string, std::string>> keypairs() const;
  bool has_pubkey(const std::string& pubkey_hex) const;

 private:
  mutable std::mutex mutex_;
  OrderedDictWithIndex<std::string, std::string> keypairs_;
};

// A keystore whose keys all come from one secret (and perhaps a seed).
class Deterministic_KeyStore : public Software_KeyStore {
 public:
  // "seed" and "passphrase" (default empty).
  explicit Deterministic_KeyStore(const json& d);

  bool is_deterministic() const override { return true; }
  // type, pw_hash_version, and seed / passphrase when not empty.
  json dump() const override;
  bool has_seed() const override { return !seed_.empty(); }
  bool is_watching_only() const override { return !has_seed(); }

  // The stored form of a seed text of this kind.
  virtual std::string format_seed(std::string_view seed) const = 0;
  // VantorelError "a seed exists" when there is one already.
  virtual void add_seed(std::string_view seed);
  // The passphrase (the "seed extension") of a new keystore, stored as
  // given: before any password is set.
  void add_passphrase(std::string_view passphrase) { passphrase_ = std::string(passphrase); }
  // VantorelError "This wallet has no seed words" without a seed.
  virtual std::string get_seed(const std::optional<std::string>& password) const;
  // "" when there is none.
  std::string get_passphrase(const std::optional<std::string>& password) const;

  // The stored (possibly encrypted) texts.
  const std::string& seed() const noexcept { return seed_; }
  const std::string& passphrase() const noexcept { return passphrase_; }

 protected:
  std::string seed_;
  std::string passphrase_;
};

// ---------------------------------------------------------------------------
// Keystores with a master public key

class MasterPublicKeyMixin : public virtual KeyStore {
 public:
  virtual std::string get_master_public_key() const = 0;
  virtual std::optional<std::string> get_derivation_prefix() const = 0;
  // 8 lower-case hex digits.
  virtual std::optional<std::string> get_root_fingerprint() const = 0;
  // The (fingerprint, path) to write into a partial transaction for a key
  // at `der_suffix` below this keystore's key.
  virtual KeyOrigin get_fp_and_derivation_to_be_used_in_partial_tx(const std::vector<std::uint32_t>& der_suffix,
                                                                    bool only_der_suffix) const = 0;
  // The public key of (for_change, n); CannotDerivePubkey "forbidden path"
  // unless for_change is 0 or 1.
  virtual Bytes derive_pubkey(std::uint32_t for_change, std::uint32_t n) const = 0;

  // By the root fingerprint and prefix, then by this keystore's own
  // fingerprint, then by the last two path elements; a suffix counts only
  // when it has two elements and derives to the same key.
  std::optional<PubkeyDerivation> get_pubkey_derivation(const Bytes& pubkey, TxInOrOut txinout,
                                                        bool only_der_suffix = true) const override;

 protected:
  // The fingerprint of the keystore's own node (an xpub's), if it has one.
  virtual std::optional<Bytes> own_node_fingerprint() const { return std::nullopt; }
};

// A keystore built on one extended public key.
class Xpub : public MasterPublicKeyMixin {
 public:
  Xpub(std::optional<std::string> derivation_prefix, std::optional<std::string> root_fingerprint);

  const std::optional<std::string>& xpub() const noexcept { return xpub_; }
  // The xpub ("" when there is none).
  std::string get_master_public_key() const override;
  // The parsed xpub (null when there is none); parsed once.
  std::shared_ptr<const BIP32Node> get_bip32_node_for_xpub() const;
  std::optional<std::string> get_derivation_prefix() const override;
  std::optional<std::string> get_root_fingerprint() const override;
  // With only_der_suffix false and both root fingerprint and prefix known:
  // (root fingerprint, prefix + suffix); else (this node's fingerprint,
  // suffix).
  KeyOrigin get_fp_and_derivation_to_be_used_in_partial_tx(const std::vector<std::uint32_t>& der_suffix,
                                                            bool only_der_suffix) const override;
  // The xpub rewritten to agree with the path of the previous operation
  // (empty suffix): depth = path length, child number = last index (0 for
  // an empty path), parent fingerprint zero at depth 0.
  std::string get_xpub_to_be_used_in_partial_tx(bool only_der_suffix) const;
  // ValueError "(xpub, derivation_prefix, root_node) inconsistency" unless
  // the root node derived along the prefix gives the xpub's key.
  void add_key_origin_from_root_node(std::string_view derivation_prefix, const BIP32Node& root_node);
  // ValueError "root fp must be 8 hex characters", "xpub inconsistent with
  // provided key origin info"; each given value replaces the stored one.
  void add_key_origin(std::optional<std::string> derivation_prefix, std::optional<std::string> root_fingerprint);
  // Compressed public key of child n of branch for_change; memoised.
  Bytes derive_pubkey(std::uint32_t for_change, std::uint32_t n) const override;
  // Public derivation of an xpub text along the sequence.
  static Bytes get_pubkey_from_xpub(std::string_view xpub, const std::vector<std::uint32_t>& sequence);

 protected:
  std::optional<Bytes> own_node_fingerprint() const override;
  // Replaces the xpub and forgets everything derived from it.
  void set_xpub(std::optional<std::string> xpub);
  // Stores the root fingerprint when none is known; whether it did.
  bool set_root_fingerprint_if_missing(std::string root_fingerprint);

 private:
  std::optional<std::string> xpub_;
  mutable std::mutex mutex_;
  // Under mutex_:
  std::optional<std::string> derivation_prefix_;
  std::optional<std::string> root_fingerprint_;
  mutable std::shared_ptr<const BIP32Node> node_;
  mutable std::shared_ptr<const BIP32Node> branch_[2];
  mutable std::unordered_map<std::uint64_t, Bytes> derived_;
};

class BIP32_KeyStore : public Xpub, public Deterministic_KeyStore {
 public:
  // "xpub", "xprv" (null for watch-only), "derivation", "root_fingerprint".
  explicit BIP32_KeyStore(const json& d);

  std::string type() const override { return "bip32"; }
  // Whitespace runs collapsed into single blanks.
  std::string format_seed(std::string_view seed) const override;
  json dump() const override;
  const std::optional<std::string>& xprv() const noexcept { return xprv_; }
  // The decrypted xprv; InvalidPassword for a wrong password.
  std::string get_master_private_key(const std::optional<std::string>& password) const;
  void check_password(const std::optional<std::string>& password) const override;
  void update_password(const std::optional<std::string>& old_password,
                       const std::optional<std::string>& new_password) override;
  bool is_watching_only() const override { return !xprv_.has_value(); }
  // Stores the key and the origin the key alone tells (depth 0 or 1).
  void add_xpub(std::string_view xpub);
  void add_xprv(std::string_view xprv);
  // Root node of the seed bytes, the account node along `derivation`; its
  // xprv and the origin from the root.
  void add_xprv_from_seed(ByteSpan seed, std::string_view xtype, std::string_view derivation);
  // (secret, compressed = true) of the sequence below the xprv.
  std::pair<Bytes, bool> get_private_key(const KeySequence& sequence,
                                         const std::optional<std::string>& password) const override;
  // (compressed public key, secret).
  std::pair<Bytes, Bytes> get_keypair(const KeySequence& sequence, const std::optional<std::string>& password) const;

 private:
  // The private node of the xprv, checked against the xpub.
  BIP32Node decrypted_node(const std::optional<std::string>& password) const;

  std::optional<std::string> xprv_;
};

// The pre-BIP32 scheme: a hex seed stretched into a secret exponent, and
// keys offset from the master public key by a hash of their index.
class Old_KeyStore : public MasterPublicKeyMixin, public Deterministic_KeyStore {
 public:
  // "mpk": 128 hex digits (x and y, no prefix byte).
  explicit Old_KeyStore(const json& d);

  std::string type() const override { return "old"; }
  // The decrypted seed hex text.
  std::string get_hex_seed(const std::optional<std::string>& password) const;
  json dump() const override;
  // Stores the formatted (hex) seed, which must not be encrypted yet, and
  // computes the master public key.
  void add_seed(std::string_view seed) override;
  // ValueError "Invalid master public key" unless is_old_mpk.
  void add_master_public_key(std::string_view mpk);
  // Hex text stays; legacy words become hex.  VantorelError "Invalid seed"
  // for an empty result.
  std::string format_seed(std::string_view seed) const override;
  // The seed as legacy words, or as its hex text when the legacy word list
  // is not available.
  std::string get_seed(const std::optional<std::string>& password) const override;

  // The master public key (128 hex) of a seed text.
  static std::string mpk_from_seed(std::string_view seed);
  // x = seed bytes; 100000 times x = SHA-256(x | seed); x as a number.
  static BigInt stretch_key(std::string_view seed);
  // The offset of (for_change, n): sha256d("<n>:<for_change>:" | mpk bytes).
  static BigInt get_sequence(std::string_view mpk, std::uint32_t for_change, std::uint32_t n);
  // Uncompressed (65-byte) public key of (for_change, n).
  static Bytes get_pubkey_from_mpk(std::string_view mpk, std::uint32_t for_change, std::uint32_t n);

  Bytes derive_pubkey(std::uint32_t for_change, std::uint32_t n) const override;
  // (secret, compressed = false).
  std::pair<Bytes, bool> get_private_key(const KeySequence& sequence,
                                         const std::optional<std::string>& password) const override;
  void check_password(const std::optional<std::string>& password) const override;
  std::string get_master_public_key() const override { return mpk_.value_or(""); }
  std::optional<std::string> get_derivation_prefix() const override { return "m"; }
  // First 4 bytes of hash160 of the compressed master public key.
  std::optional<std::string> get_root_fingerprint() const override;
  // Always (root fingerprint, suffix).
  KeyOrigin get_fp_and_derivation_to_be_used_in_partial_tx(const std::vector<std::uint32_t>& der_suffix,
                                                            bool only_der_suffix) const override;
  void update_password(const std::optional<std::string>& old_password,
                       const std::optional<std::string>& new_password) override;

 private:
  // InvalidPassword unless the seed's master public key is the stored one.
  void check_seed(const BigInt& secexp) const;

  std::optional<std::string> mpk_;
  mutable std::mutex mutex_;
  mutable std::optional<std::string> root_fingerprint_;  // under mutex_
};

// ---------------------------------------------------------------------------
// Hardware devices

class Hardware_KeyStore;
class Abstract_Wallet;
class HardwareKeystorePlugin;

// The bridge between a device and its user: prompts, PIN, passphrase and
// status.  A front end (or the terminal, CmdLineHandler in
// app/hw_plugin_base.h) implements it; a handler made for a wallet window or
// the wizard keeps that object itself and answers get_wallet and
// get_gui_thread for it.  Handlers are called from the hardware worker
// thread and must pass prompts on to their own user-interface thread.
class HardwareHandlerBase {
 public:
  virtual ~HardwareHandlerBase() = default;

  // The device's name ("Trezor", ...): set when the handler is made.
  std::string device;

  // The wallet of the window it serves; none for the wizard and the terminal.
  virtual Abstract_Wallet* get_wallet() { return nullptr; }
  // The user-interface thread of the window it serves, when it has one.
  virtual std::optional<std::thread::id> get_gui_thread() { return std::nullopt; }
  // The device is (not) connected and paired; nothing in the base.
  virtual void update_status(bool paired) { (void)paired; }
  // The index of the chosen label, or none when the user chose nothing.
  virtual std::optional<int> query_choice(const std::string& msg, const std::vector<std::string>& labels) = 0;
  virtual bool yes_no_question(const std::string& msg) = 0;
  // Shows a message while the device waits for the user; `on_cancel` (may
  // be empty) is called when the user cancels it.
  virtual void show_message(const std::string& msg, std::function<void()> on_cancel = {}) = 0;
  virtual void show_error(const std::string& msg, bool blocking = false) = 0;
  // The device finished what it asked the user for; nothing in the base.
  virtual void finished() {}
  // One word of a seed being entered; none when cancelled.
  virtual std::optional<std::string> get_word(const std::string& msg) = 0;
  // None when cancelled.  With `confirm` the passphrase is asked twice.
  virtual std::optional<std::string> get_passphrase(const std::string& msg, bool confirm) = 0;
  // The PIN in the device's encoding; none when cancelled.
  virtual std::optional<std::string> get_pin(const std::string& msg, bool show_strength = true) = 0;
};

// One connection to one device.  A device plugin's client is made by its
// plugin (HW_PluginBase::create_client in app/hw_plugin_base.h) on the
// hardware worker thread; the plugin then routes the client's device
// exchanges to that thread.  A client made without a plugin talks to its
// device on the caller's thread.
class HardwareClientBase {
 public:
  // Checks, through the plugin, that it runs on the plugin's device thread.
  explicit HardwareClientBase(HardwareKeystorePlugin* plugin = nullptr);
  virtual ~HardwareClientBase() = default;
  HardwareClientBase(const HardwareClientBase&) = delete;
  HardwareClientBase& operator=(const HardwareClientBase&) = delete;

  HardwareKeystorePlugin* plugin() const noexcept { return plugin_; }
  // The handler the device talks to the user through (none by default).
  std::shared_ptr<HardwareHandlerBase> handler() const;
  void set_handler(std::shared_ptr<HardwareHandlerBase> handler);

  // Whether an xpub can be paired with this device now.
  virtual bool is_pairable() = 0;
  virtual void close() = 0;
  // Called periodically with cutoff = now - the session time-out (seconds
  // since the epoch): a client idle since before `cutoff` closes its
  // session.  Nothing in the base.
  virtual void timeout(double cutoff) { (void)cutoff; }
  // False: the device is wiped.
  virtual bool is_initialized() = 0;
  // A single blank by default.
  virtual std::string label() { return " "; }
  // A long-lived id obtained without user interaction (stored in the wallet
  // file); none by default.
  virtual std::optional<std::string> get_soft_device_id() { return std::nullopt; }
  virtual bool has_usable_connection_with_device() = 0;
  // The extended public key at `path`, written with the versions of `xtype`.
  virtual std::string get_xpub(std::string_view path, std::string_view xtype) = 0;
  // The master key's fingerprint, 8 lower-case hex digits: the parent
  // fingerprint of the "standard" xpub at m/0' (on the device thread).
  virtual std::string request_root_fingerprint_from_device();
  // The password of a wallet file encrypted with the device: the hex of
  // the compressed public key of the "standard" xpub at the
  // storage-encryption path (on the device thread).
  virtual std::string get_password_for_storage_encryption();
  // None by default.
  virtual std::optional<std::string> device_model_name() { return std::nullopt; }
  // Lets the client add entries to the keystore map the wizard is about to
  // build a keystore from; nothing in the base.
  virtual void manipulate_keystore_dict_during_wizard_setup(json& d) { (void)d; }
  // Forgets the device session (PIN and passphrase entered); nothing for a
  // client without sessions.
  virtual void clear_session() {}

 private:
  HardwareKeystorePlugin* plugin_;
  mutable std::mutex handler_mutex_;
  std::shared_ptr<HardwareHandlerBase> handler_;
};

// What a hardware keystore and its clients ask of their device plugin.
class HardwareKeystorePlugin {
 public:
  virtual ~HardwareKeystorePlugin() = default;
  // The client of the keystore's device; null when there is none (without
  // force_pair: none that is paired already).
  virtual std::shared_ptr<HardwareClientBase> get_client(Hardware_KeyStore& keystore, bool force_pair = true,
                                                         bool allow_user_interaction = true) = 0;
  // Runs `f` where the plugin talks to its devices (the hardware worker
  // thread for device plugins) and waits for it; exceptions propagate.  The
  // base runs it on the caller's thread.
  virtual void run_in_device_thread(const std::function<void()>& f) { f(); }
  // Fails unless the caller is on that thread; the base accepts any thread.
  virtual void assert_runs_in_device_thread() const {}
};

// A worker thread that a front end attaches to a kind of device keystore.
class HardwareTaskThread {
 public:
  virtual ~HardwareTaskThread() = default;
  virtual void stop() = 0;
};

// What all keystores of one device kind share: its plugin (set by the
// plugin when it loads, cleared when it goes; not owned) and its task
// thread.
class HardwareKeystoreClass {
 public:
  void set_plugin(HardwareKeystorePlugin* plugin) noexcept { plugin_.store(plugin); }
  HardwareKeystorePlugin* plugin() const noexcept { return plugin_.load(); }
  // Sets `replacement` only while `expected` is the plugin (a plugin that
  // goes away leaves a newer one in place).
  bool replace_plugin(HardwareKeystorePlugin* expected, HardwareKeystorePlugin* replacement) noexcept {
    return plugin_.compare_exchange_strong(expected, replacement);
  }
  void set_thread(std::shared_ptr<HardwareTaskThread> thread);
  std::shared_ptr<HardwareTaskThread> thread() const;

 private:
  std::atomic<HardwareKeystorePlugin*> plugin_{nullptr};
  mutable std::mutex mutex_;
  std::shared_ptr<HardwareTaskThread> thread_;
};

// A keystore whose private keys live on a signing device.  A device plugin
// subclasses it, names its hw_type and device, gives its class state and
// implements sign_message, decrypt_message and sign_transaction.
//
// Build one through hardware_keystore() (stored maps) or
// make_hardware_keystore() (new ones): both run the "init_keystore" hook on
// the finished object.
class Hardware_KeyStore : public Xpub {
 public:
  // "xpub", "derivation", "root_fingerprint", "label", "soft_device_id".
  explicit Hardware_KeyStore(const json& d);

  std::string type() const override { return "hardware"; }
  // The text stored as "hw_type", and the device's name.
  virtual std::string hw_type() const = 0;
  virtual std::string device() const = 0;
  virtual HardwareKeystoreClass& keystore_class() const = 0;
  HardwareKeystorePlugin* plugin() const { return keystore_class().plugin(); }
  std::shared_ptr<HardwareTaskThread> thread() const { return keystore_class().thread(); }

  std::optional<std::string> label() const;
  void set_label(std::optional<std::string> label);
  std::optional<std::string> soft_device_id() const;
  std::shared_ptr<HardwareHandlerBase> handler() const;
  void set_handler(std::shared_ptr<HardwareHandlerBase> handler);

  bool may_have_password() const override { return false; }
  bool is_deterministic() const override { return true; }
  // "hw[<hw_type>]".
  std::string get_type_text() const override;
  json dump() const override;
  // Log "unpaired" / "paired"; any thread.
  void unpaired();
  void paired();
  bool is_watching_only() const override { return false; }
  // VantorelError "<device>: device plugin not available" without a
  // plugin, "<device>: device not connected" without a client.
  std::string get_password_for_storage_encryption();
  // False without a plugin or a paired client; else the client's answer.
  bool has_usable_connection_with_device();
  bool ready_to_sign() override;
  // Fills in a missing root fingerprint, and replaces a label or soft
  // device id that differs from the client's; each change asks for a
  // rewrite to the wallet file.
  void opportunistically_fill_in_missing_info_from_device(HardwareClientBase& client);

 private:
  mutable std::mutex hw_mutex_;
  std::optional<std::string> label_;
  std::optional<std::string> soft_device_id_;
  std::shared_ptr<HardwareHandlerBase> handler_;
};

// Runs the "init_keystore" hook with the keystore.
void run_init_keystore_hook(Hardware_KeyStore& keystore);

// Builds a device keystore and runs the "init_keystore" hook on it.
template <std::derived_from<Hardware_KeyStore> T, typename... Args>
std::shared_ptr<T> make_hardware_keystore(Args&&... args) {
  auto keystore = std::make_shared<T>(std::forward<Args>(args)...);
  run_init_keystore_hook(*keystore);
  return keystore;
}

// ---------------------------------------------------------------------------
// The hardware registry (process-wide)

// Builds the keystore of one device kind from its stored map.  A registered
// constructor only builds; hardware_keystore() runs the hook.
using HardwareKeystoreCtor = std::function<std::shared_ptr<Hardware_KeyStore>(const json&)>;

// A second registration of a type replaces the first (keeping its place).
void register_keystore(const std::string& hw_type, HardwareKeystoreCtor ctor);
void unregister_keystore(const std::string& hw_type);
// The registered types, in order of registration.
std::vector<std::string> hw_keystores();

// The registered constructor for the map's "hw_type", applied to the map,
// then the "init_keystore" hook.  WalletFileException "unknown hardware
// type: <type>. hw_keystores: ['<type>', ...]" for a type not registered.
std::shared_ptr<Hardware_KeyStore> hardware_keystore(const json& d);

// ---------------------------------------------------------------------------
// Factories

// The keystore stored under `name` ("keystore", "x1/", ...).
// WalletFileException "Wallet format requires update.\nCannot find keystore
// for name <name>" without a "type", "Unknown type <type> for keystore named
// <name>", and hardware_keystore's refusal.
std::shared_ptr<KeyStore> load_keystore(const JsonDB& db, std::string_view name);

// By seed_type: "old" -> Old_KeyStore; "standard" -> BIP32 at m with
// "standard"; "segwit" -> BIP32 at m/0' with "p2wpkh", or m/1' with "p2wsh"
// when is_p2sh.  BitcoinException "Unexpected seed type '<type>'" else.
std::shared_ptr<KeyStore> from_seed(std::string_view seed, std::string_view passphrase, bool is_p2sh = false);
// The node at `derivation` of the BIP39 seed; xtype defaults to
// xtype_from_derivation(derivation).  Neither phrase nor passphrase is kept.
std::shared_ptr<BIP32_KeyStore> from_bip39_seed(std::string_view seed, std::string_view passphrase,
                                                std::string_view derivation,
                                                std::optional<std::string> xtype = std::nullopt);
// Every key of get_private_keys(text), unencrypted.  The first invalid
// key's error propagates; BitcoinException "no private keys found" for a
// text without any.
std::shared_ptr<Imported_KeyStore> from_private_key_list(std::string_view text);
std::shared_ptr<Old_KeyStore> from_old_mpk(std::string_view mpk);
std::shared_ptr<BIP32_KeyStore> from_xpub(std::string_view xpub);
std::shared_ptr<BIP32_KeyStore> from_xprv(std::string_view xprv);
// xprv, legacy master public key, xpub, in this order; BitcoinException
// "Invalid master key" otherwise.
std::shared_ptr<KeyStore> from_master_key(std::string_view text);

// ---------------------------------------------------------------------------
// Recognising text (these never throw, except get_private_keys when asked)

// 128 hex digits that form a valid point after a 04 byte.
bool is_old_mpk(std::string_view text);
// An xprv or xpub of the active network.
bool is_bip32_key(std::string_view text);
bool is_master_key(std::string_view text);
// At least one whitespace-separated part, every part an address.
bool is_address_list(std::string_view text);
// With spaces allowed inside keys: one key per line, all whitespace inside
// a line removed, empty lines skipped; otherwise keys separated by any
// whitespace.  The list when it is not empty and every element is a
// private key.
std::optional<std::vector<std::string>> get_private_keys(std::string_view text, bool allow_spaces_inside_key = true,
                                                         bool raise_on_error = false);
bool is_private_key_list(std::string_view text, bool allow_spaces_inside_key = true, bool raise_on_error = false);

// ---------------------------------------------------------------------------
// Standard derivation paths.
// "m/<purpose>'/<coin type>'/<account>'" with the active network's coin type.
std::string bip44_derivation(int account, int purpose = 44);
// "m/48'/<coin type>'/<account>'/<script type>'"; ValueError
// "unknown xtype: <xtype>" for a script type without a BIP48 number.
std::string purpose48_derivation(int account, std::string_view xtype);
// The script type a derivation path implies ("standard" when it implies none).
std::string xtype_from_derivation(std::string_view derivation);

// BIP48 script types: "p2wsh-p2sh" -> 1, "p2wsh" -> 2, and the inverse.
const std::map<std::string, int>& PURPOSE48_SCRIPT_TYPES();
const std::map<int, std::string>& PURPOSE48_SCRIPT_TYPES_INV();

// ---------------------------------------------------------------------------
// BIP39

// NFKD of the passphrase (none counts as empty).
std::string bip39_normalize_passphrase(std::optional<std::string_view> passphrase);
// PBKDF2-HMAC-SHA512, 2048 rounds, over the NFKD of the words joined by
// single blanks, salt "mnemonic" + the normalised passphrase; 64 bytes.
Bytes bip39_to_seed(std::string_view mnemonic, std::optional<std::string_view> passphrase);
// (checksum valid, every word in the English list).
std::pair<bool, bool> bip39_is_checksum_valid(std::string_view mnemonic);

}  // namespace vantorel
