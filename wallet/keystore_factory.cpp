// Keystore factories, the hardware registry, the recognisers of user text,
// standard derivation paths and BIP39.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/literal.h"
#include "wallet/json_db.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"

namespace vantorel {

namespace {

// How a stored value reads in an error text: a text as it is, anything
// else in literal form (None for a missing value).
std::string value_text(const json* value) {
  if (value == nullptr || value->is_null()) return "None";
  if (value->is_string()) return value->get<std::string>();
  return to_literal(*value);
}

// The result points into `d`, so it is good only while `d` lives and isn't changed. A `d` that is
// no JSON object gives null, just as a missing key does, so callers need a single null check.
const json* find_key(const json& d, const char* key) {
  if (!d.is_object()) return nullptr;
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The hardware registry

struct HardwareRegistry {
  std::mutex mutex;
  // Guarded by `mutex`: the functions below that touch `ctors` take the lock first.
  OrderedDictWithIndex<std::string, HardwareKeystoreCtor> ctors;
};

// A function-local static is built on the first call, so a keystore can register itself from
// another file's static initialiser without depending on the order in which files are initialised.
HardwareRegistry& hardware_registry() {
  static HardwareRegistry registry;
  return registry;
}

}  // namespace

void register_keystore(const std::string& hw_type, HardwareKeystoreCtor ctor) {
  // An empty constructor must stay out of the registry, because hardware_keystore reads an empty
  // `ctor` as "type not found".
  if (!ctor) throw ValueError("empty keystore constructor for " + hw_type);
  auto& registry = hardware_registry();
  std::lock_guard lock(registry.mutex);
  registry.ctors.set(hw_type, std::move(ctor));
}

// A hardware_keystore call that has already copied the constructor is not affected and still runs
// its copy.
void unregister_keystore(const std::string& hw_type) {
  auto& registry = hardware_registry();
  std::lock_guard lock(registry.mutex);
  registry.ctors.erase(hw_type);
}

// The names are a snapshot. Another thread may register or remove a type as soon as the lock is
// released.
std::vector<std::string> hw_keystores() {
  auto& registry = hardware_registry();
  std::lock_guard lock(registry.mutex);
  return registry.ctors.keys();
}

// Picks the constructor by the "hw_type" entry of `d` and runs it on the whole of `d`. A missing
// entry, one that is not a string and an unregistered name leave `ctor` empty and end in the same
// exception, which quotes the value and the registered names.
std::shared_ptr<Hardware_KeyStore> hardware_keystore(const json& d) {
  const json* hw_type = find_key(d, "hw_type");
  HardwareKeystoreCtor ctor;
  std::vector<std::string> known;
  {
    auto& registry = hardware_registry();
    std::lock_guard lock(registry.mutex);
    if (hw_type != nullptr && hw_type->is_string()) {
      // Copied, not kept as a pointer: once the lock is gone another thread could replace or erase
      // the entry.
      if (const HardwareKeystoreCtor* found = registry.ctors.find(hw_type->get<std::string>())) ctor = *found;
    }
    // Read under the same lock as the failed lookup, so the names in the error text are those the
    // lookup saw.
    if (!ctor) known = registry.ctors.keys();
  }
  if (!ctor) {
    json names = json::array();
    for (const auto& name : known) names.push_back(name);
    throw WalletFileException(
        fmt::format("unknown hardware type: {}. hw_keystores: {}", value_text(hw_type), to_literal(names)));
  }
  // The constructor runs without the registry's lock: it may load a plugin.
  std::shared_ptr<Hardware_KeyStore> keystore = ctor(d);
  if (!keystore) throw WalletFileException("hardware keystore constructor gave nothing for " + value_text(hw_type));
  run_init_keystore_hook(*keystore);
  return keystore;
}

// ---------------------------------------------------------------------------
// Loading and creating

std::shared_ptr<KeyStore> load_keystore(const JsonDB& db, std::string_view name) {
  // Passing an empty object as the default lets an absent entry reach the "requires update" error
  // below. `type` points into this local copy, so `d` has to stay alive as long as `type` is used.
  const json d = db.get(name, json::object()).to_json();
  const json* type = find_key(d, "type");
  if (type == nullptr)
    throw WalletFileException(
        fmt::format("Wallet format requires update.\nCannot find keystore for name {}", name));
  // A type that isn't a string becomes an empty text, matches no branch and reaches the last
  // exception, which still prints the stored value through value_text.
  const std::string t = type->is_string() ? type->get<std::string>() : std::string();
  if (t == "old") return std::make_shared<Old_KeyStore>(d);
  if (t == "imported") return std::make_shared<Imported_KeyStore>(d);
  if (t == "bip32") return std::make_shared<BIP32_KeyStore>(d);
  if (t == "hardware") return hardware_keystore(d);
  throw WalletFileException(fmt::format("Unknown type {} for keystore named {}", value_text(type), name));
}

// seed_type decides the kind of keystore. Only "old", "standard" and "segwit" can be built here;
// the two 2fa kinds and unrecognised text throw. `is_p2sh` matters for segwit only: true gives
// m/1' with p2wsh, false gives m/0' with p2wpkh. The passphrase has no effect on an old seed.
std::shared_ptr<KeyStore> from_seed(std::string_view seed, std::string_view passphrase, bool is_p2sh) {
  const std::string t = seed_type(seed);
  if (t == "old") {
    auto keystore = std::make_shared<Old_KeyStore>(json::object());
    keystore->add_seed(seed);
    return keystore;
  }
  if (t == "standard" || t == "segwit") {
    auto keystore = std::make_shared<BIP32_KeyStore>(json::object());
    keystore->add_seed(seed);
    keystore->add_passphrase(passphrase);
    // This is the wallet's own derivation, salted differently from bip39_to_seed, so the same
    // words give different keys through from_bip39_seed.
    const Bytes bip32_seed = Mnemonic::mnemonic_to_seed(seed, passphrase);
    std::string derivation;
    std::string xtype;
    if (t == "standard") {
      derivation = "m/";
      xtype = "standard";
    } else {
      derivation = is_p2sh ? "m/1'" : "m/0'";
      xtype = is_p2sh ? "p2wsh" : "p2wpkh";
    }
    keystore->add_xprv_from_seed(bip32_seed, xtype, derivation);
    return keystore;
  }
  throw BitcoinException("Unexpected seed type " + to_literal_string(t));
}

std::shared_ptr<BIP32_KeyStore> from_bip39_seed(std::string_view seed, std::string_view passphrase,
                                                std::string_view derivation, std::optional<std::string> xtype) {
  auto keystore = std::make_shared<BIP32_KeyStore>(json::object());
  const Bytes bip32_seed = bip39_to_seed(seed, passphrase);
  // Without an explicit type the path decides: m/84'/0'/0' gives p2wpkh, and a path that
  // xtype_from_derivation doesn't recognise gives "standard".
  if (!xtype) xtype = xtype_from_derivation(derivation);
  keystore->add_xprv_from_seed(bip32_seed, *xtype, derivation);
  return keystore;
}

// Takes one key per line and lets a key contain blanks. get_private_keys checks the whole list
// before the first import, so a bad key is found before any key is added.
std::shared_ptr<Imported_KeyStore> from_private_key_list(std::string_view text) {
  auto keys = get_private_keys(text, /*allow_spaces_inside_key=*/true, /*raise_on_error=*/true);
  if (!keys) throw BitcoinException("no private keys found");
  auto keystore = std::make_shared<Imported_KeyStore>(json::object());
  for (const auto& key : *keys) keystore->import_privkey(key, std::nullopt);
  return keystore;
}

std::shared_ptr<Old_KeyStore> from_old_mpk(std::string_view mpk) {
  auto keystore = std::make_shared<Old_KeyStore>(json::object());
  keystore->add_master_public_key(mpk);
  return keystore;
}

std::shared_ptr<BIP32_KeyStore> from_xpub(std::string_view xpub) {
  auto keystore = std::make_shared<BIP32_KeyStore>(json::object());
  keystore->add_xpub(xpub);
  return keystore;
}

std::shared_ptr<BIP32_KeyStore> from_xprv(std::string_view xprv) {
  auto keystore = std::make_shared<BIP32_KeyStore>(json::object());
  keystore->add_xprv(xprv);
  return keystore;
}

// The first matching test decides, and text that matches none throws. The order agrees with
// is_master_key only in what is accepted, so a new key form has to be added to both.
std::shared_ptr<KeyStore> from_master_key(std::string_view text) {
  if (is_xprv(text)) return from_xprv(text);
  if (is_old_mpk(text)) return from_old_mpk(text);
  if (is_xpub(text)) return from_xpub(text);
  throw BitcoinException("Invalid master key");
}

// ---------------------------------------------------------------------------
// Recognising text

bool is_old_mpk(std::string_view text) {
  // 128 hex digits are 64 bytes: the X and Y coordinates of a curve point, 32 bytes each, without
  // a format byte.
  if (text.size() != 128) return false;
  const auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (!std::all_of(text.begin(), text.end(), hex_digit)) return false;
  Bytes point = bfh(text);
  // 0x04 marks an uncompressed point in the SEC encoding. With it the 65 bytes can be tested as an
  // ordinary public key.
  point.insert(point.begin(), 0x04);
  return ECPubkey::is_pubkey_bytes(point);
}

bool is_bip32_key(std::string_view text) { return is_xprv(text) || is_xpub(text); }

bool is_master_key(std::string_view text) { return is_old_mpk(text) || is_bip32_key(text); }

bool is_address_list(std::string_view text) {
  const auto parts = split_words(text);
  // all_of is true for an empty range, so the emptiness test is what keeps blank text from
  // counting as an address list.
  return !parts.empty() && std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return is_address(p); });
}

// All or nothing: one part that fails is_private_key discards the whole list, and text without
// parts gives nullopt, not an empty vector. With `allow_spaces_inside_key` each line is one key
// and its pieces are joined, so "ab cd" on a line reads as "abcd"; otherwise each
// whitespace-separated word is a key.
std::optional<std::vector<std::string>> get_private_keys(std::string_view text, bool allow_spaces_inside_key,
                                                         bool raise_on_error) {
  std::vector<std::string> parts;
  if (allow_spaces_inside_key) {
    std::size_t start = 0;
    // `start` may equal the size after a final newline; substr accepts that position and yields an
    // empty line, which is dropped. After a last line without a newline `start` is size + 1, which
    // ends the loop before substr could throw.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string key;
      // split_words also treats a carriage return as whitespace, so Windows line ends don't become
      // part of a key.
      for (const auto& piece : split_words(text.substr(start, end - start))) key += piece;
      if (!key.empty()) parts.push_back(std::move(key));
      start = end + 1;
    }
  } else {
    parts = split_words(text);
  }
  if (parts.empty()) return std::nullopt;
  for (const auto& part : parts)
    if (!is_private_key(part, raise_on_error)) return std::nullopt;
  return parts;
}

bool is_private_key_list(std::string_view text, bool allow_spaces_inside_key, bool raise_on_error) {
  return get_private_keys(text, allow_spaces_inside_key, raise_on_error).has_value();
}

// ---------------------------------------------------------------------------
// Standard derivation paths

const std::map<std::string, int>& PURPOSE48_SCRIPT_TYPES() {
  // The numbers are the hardened fourth level of a purpose-48 path. xtype_from_derivation spells
  // out the same pairs, so a new script type has to be added in both places.
  static const std::map<std::string, int> types{{"p2wsh-p2sh", 1}, {"p2wsh", 2}};
  return types;
}

const std::map<int, std::string>& PURPOSE48_SCRIPT_TYPES_INV() {
  static const std::map<int, std::string> types = [] {
    std::map<int, std::string> inv;
    // emplace keeps the first name for a number, so the numbers in the forward map must be
    // distinct for the inverse to hold all names.
    for (const auto& [name, n] : PURPOSE48_SCRIPT_TYPES()) inv.emplace(n, name);
    return inv;
  }();
  return types;
}

// The coin level comes from the active network. With coin 0, purpose 84 and account 0 the text
// handed to the normaliser is m/84'/0'/0'.
std::string bip44_derivation(int account, int purpose) {
  const int coin = net().BIP44_COIN_TYPE;
  return *normalize_bip32_derivation(fmt::format("m/{}'/{}'/{}'", purpose, coin, account));
}

// Adds the script level to the account path: coin 0, account 0 and "p2wsh" give m/48'/0'/0'/2'
// before normalising. An xtype outside PURPOSE48_SCRIPT_TYPES throws.
std::string purpose48_derivation(int account, std::string_view xtype) {
  auto it = PURPOSE48_SCRIPT_TYPES().find(std::string(xtype));
  if (it == PURPOSE48_SCRIPT_TYPES().end()) throw ValueError(fmt::format("unknown xtype: {}", xtype));
  const int coin = net().BIP44_COIN_TYPE;
  return *normalize_bip32_derivation(fmt::format("m/48'/{}'/{}'/{}'", coin, account, it->second));
}

std::string xtype_from_derivation(std::string_view derivation) {
  const auto path = convert_bip32_path_to_list_of_uint32(derivation);
  if (!path.empty()) {
    switch (path[0]) {
      // BIP32_PRIME is the hardened marker, so 84' matches here and a plain 84 does not.
      case 84 + BIP32_PRIME: return "p2wpkh";
      case 49 + BIP32_PRIME: return "p2wpkh-p2sh";
      case 44 + BIP32_PRIME:
      case 45 + BIP32_PRIME: return "standard";
      default: break;
    }
  }
  // Purpose 48 names its script type only at the fourth level. A shorter path, or another number
  // there, falls through to "standard".
  if (path.size() >= 4 && path[0] == 48 + BIP32_PRIME) {
    if (path[3] == 1 + BIP32_PRIME) return "p2wsh-p2sh";
    if (path[3] == 2 + BIP32_PRIME) return "p2wsh";
  }
  return "standard";
}

// ---------------------------------------------------------------------------
// BIP39

std::string bip39_normalize_passphrase(std::optional<std::string_view> passphrase) {
  // A missing passphrase and an empty one are the same. Unlike normalize_text, this keeps case,
  // accents and blanks, so they change the resulting seed.
  return unicode_nfkd(passphrase.value_or(""));
}

// Words are rejoined with single blanks, so extra whitespace doesn't change the seed. Neither the
// word list nor the checksum is consulted: any valid UTF-8 text gives a seed.
Bytes bip39_to_seed(std::string_view mnemonic, std::optional<std::string_view> passphrase) {
  const std::string phrase = unicode_nfkd(join_words(split_words(mnemonic)));
  return detail::derive_seed(phrase, bip39_normalize_passphrase(passphrase), "mnemonic");
}

// The first flag says that the checksum holds, the second that the words are all in the list. An
// unknown word gives {false, false}; known words with a bad count or checksum give {false, true},
// and so does empty text.
std::pair<bool, bool> bip39_is_checksum_valid(std::string_view mnemonic) {
  static constexpr std::size_t kValidLengths[] = {12, 15, 18, 21, 24};
  std::vector<std::string> words;
  try {
    for (const auto& w : split_words(mnemonic)) words.push_back(unicode_nfkd(w));
  } catch (const ValueError&) {
    return {false, false};  // not text
  }
  const auto wordlist = Wordlist::from_file("english.txt");
  // Each index must fit in 11 bits, and 2^11 is 2048.
  if (wordlist->size() != 2048) throw ValueError("the English word list must hold 2048 words");
  // The words as 11-bit digits, most significant first.
  std::vector<bool> bits;
  bits.reserve(words.size() * 11);
  for (const auto& w : words) {
    if (!wordlist->contains(w)) return {false, false};
    const std::size_t index = wordlist->index(w);
    for (int b = 10; b >= 0; --b) bits.push_back(((index >> b) & 1u) != 0);
  }
  if (std::find(std::begin(kValidLengths), std::end(kValidLengths), words.size()) == std::end(kValidLengths))
    return {false, true};
  // One checksum bit goes with 32 entropy bits. 12 words are 132 bits, 4 of checksum and 128 of
  // entropy (16 bytes); 24 words are 264 bits, 8 and 256. The length test above guarantees that
  // the entropy fills whole bytes.
  const std::size_t checksum_bits = 11 * words.size() / 33;
  const std::size_t entropy_bits = bits.size() - checksum_bits;  // 32 x checksum_bits
  Bytes entropy(entropy_bits / 8, 0);
  // Bits fill each byte from the top: bit 9 goes to byte 1 with mask 0x40.
  for (std::size_t i = 0; i < entropy_bits; ++i)
    if (bits[i]) entropy[i / 8] = static_cast<std::uint8_t>(entropy[i / 8] | (0x80u >> (i % 8)));
  const Bytes hash = sha256(entropy);
  for (std::size_t i = 0; i < checksum_bits; ++i) {
    // At most 8 checksum bits exist, so only the first byte of the hash is read, top bit first.
    const bool expected = ((hash[i / 8] >> (7 - i % 8)) & 1u) != 0;
    if (bits[entropy_bits + i] != expected) return {false, true};
  }
  return {true, true};
}

}  // namespace vantorel
