/*
 * Reads, writes and derives BIP32 extended keys, and converts the index paths that steer the
 * derivation. Text or raw bytes pass a length check and then parse_node, which picks a private or
 * public node from the version bytes of the chosen network. The node constructors check the fields
 * again, so later code can rely on their sizes and ranges. Derivation walks a path one HMAC-SHA512
 * step at a time, each step taking the key and chain code the previous one produced, and builds a
 * node only for the last. Path helpers turn text, 64-bit integers and JSON into checked 32-bit
 * indices and back into one text form.
 */
#include "core/bip32.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <secp256k1.h>

#include "core/crypto.h"
#include "core/logging.h"
#include "core/util.h"

namespace vantorel {

namespace {

// 4 version + 1 depth + 4 fingerprint + 4 child number + 32 chain code + 33 key data = 78 bytes.
constexpr std::size_t kXkeyLen = 78;
constexpr std::uint32_t kMaxIndex = 0xFFFFFFFFu;
// The raw form stores the depth in a single byte.
constexpr int kMaxDepth = 255;

// The script types a node may carry. The constructors refuse any other name, so a new type needs
// an entry here as well as in the header tables of the networks.
constexpr std::array<std::string_view, 5> kXtypes = {"standard", "p2wpkh-p2sh", "p2wsh-p2sh", "p2wpkh",
                                                     "p2wsh"};

// A null network means the process's current one, looked up at each call. The result refers to an
// existing object and is not a copy.
const AbstractNet& pick_net(const AbstractNet* n) { return n != nullptr ? *n : vantorel::net(); }

const secp256k1_context* lib_ctx() { return reinterpret_cast<const secp256k1_context*>(ecc_context()); }

// Wipes a buffer that held secret material.
void cleanse(Bytes& b) {
  // OPENSSL_cleanse is used because a plain memset on a buffer that is about to die may be
  // optimised away.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Each byte is widened to 32 bits before the shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int. Bytes 80 00 00 54 give 0x80000054, which is hardened index 84. The
// caller guarantees four readable bytes.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Inverse of read_be32: each cast keeps the low eight bits, so 0x80000054 is appended as 80 00 00
// 54.
void append_be32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes be32_bytes(std::uint32_t v) {
  Bytes out;
  out.reserve(4);
  append_be32(out, v);
  return out;
}

bool all_zero(ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool known_xtype(std::string_view xtype) {
  return std::find(kXtypes.begin(), kXtypes.end(), xtype) != kXtypes.end();
}

// Takes 64 bits so that bad values are seen before narrowing: cast directly, 4294967296 would
// become index 0 and -1 would become 4294967295.
std::uint32_t checked_index(std::int64_t i) {
  if (i < 0) throw ValueError("the bip32 index needs to be non-negative");
  if (i > static_cast<std::int64_t>(kMaxIndex))
    throw ValueError("bip32 path child index out of range: " + std::to_string(i));
  return static_cast<std::uint32_t>(i);
}

// Converts the whole path before any derivation starts; one bad index throws and nothing is
// derived.
std::vector<std::uint32_t> checked_indices(std::span<const std::int64_t> path) {
  std::vector<std::uint32_t> out;
  out.reserve(path.size());
  for (std::int64_t i : path) out.push_back(checked_index(i));
  return out;
}

// Throws ValueError when the network has no version for the type. The map is keyed by std::string,
// hence the temporary built from the view.
std::uint32_t header_of(const std::map<std::string, std::uint32_t>& headers, std::string_view xtype) {
  const auto it = headers.find(std::string(xtype));
  if (it == headers.end()) throw ValueError("unknown xtype: " + std::string(xtype));
  return it->second;
}

// The first 4 bytes of hash_160 over the compressed public key, so a private key and its public
// key give the same fingerprint.
Bytes fingerprint_of(const ECPubkey& key) {
  Bytes h = hash_160(key.get_public_key_bytes(true));
  h.resize(4);
  return h;
}

Bytes hmac_sha512(ByteSpan key, ByteSpan data) { return hmac_oneshot(key, data, "sha512"); }

// The 78-byte raw form.
Bytes serialize_node(std::uint32_t version, int depth, const Bytes& fingerprint, const Bytes& child_number,
                     const Bytes& chaincode, ByteSpan key_data) {
  // The fields are appended without a length check. The result has 78 bytes only because the node
  // constructors fixed the field sizes and both callers pass 33 bytes of key data.
  Bytes out;
  out.reserve(kXkeyLen);
  append_be32(out, version);
  out.push_back(static_cast<std::uint8_t>(depth));
  out.insert(out.end(), fingerprint.begin(), fingerprint.end());
  out.insert(out.end(), child_number.begin(), child_number.end());
  out.insert(out.end(), chaincode.begin(), chaincode.end());
  out.insert(out.end(), key_data.begin(), key_data.end());
  return out;
}

// Reads a 78-byte raw form (the length is the caller's check).
BIP32Node parse_node(ByteSpan b, const AbstractNet& n) {
  // Offsets in the raw form: version 0-3, depth 4, fingerprint 5-8, child number 9-12, chain code
  // 13-44, key data 45-77.
  const std::uint32_t version = read_be32(b.data());
  bool is_private = false;
  std::string xtype;
  if (const auto it = n.XPRV_HEADERS_INV.find(version); it != n.XPRV_HEADERS_INV.end()) {
    is_private = true;
    xtype = it->second;
  } else if (const auto jt = n.XPUB_HEADERS_INV.find(version); jt != n.XPUB_HEADERS_INV.end()) {
    xtype = jt->second;
  } else {
    // A version of another network ends here too, because only the tables of the given network are
    // searched.
    throw InvalidMasterKeyVersionBytes(fmt::format("Invalid extended key format: {:#x}", version));
  }
  const int depth = b[4];
  Bytes fingerprint(b.begin() + 5, b.begin() + 9);
  Bytes child_number(b.begin() + 9, b.begin() + 13);
  Bytes chaincode(b.begin() + 13, b.begin() + 45);
  // A master key has no parent and no index.
  if (depth == 0 && !all_zero(fingerprint))
    throw BitcoinException("Invalid extended key: depth 0 with non-zero parent fingerprint");
  // The child number of a master key must read as index 0.
  if (depth == 0 && !all_zero(child_number))
    throw BitcoinException("Invalid extended key: depth 0 with non-zero child number");
  const std::uint8_t prefix = b[45];
  if (is_private) {
    // Tested before the general prefix check so that a public key under a private version gets its
    // own message.
    if (prefix == 0x02 || prefix == 0x03)
      throw BitcoinException("Invalid extended key: private key version with public key data");
    if (prefix != 0x00) throw BitcoinException("Invalid extended key: private key data must begin with 0x00");
    const ByteSpan secret = b.subspan(46, 32);
    // The secret starts at offset 46, after the 0x00 pad. Zero and values of n or more are refused
    // before a key object is made.
    if (!is_secret_within_curve_range(secret))
      throw BitcoinException("Invalid extended key: private key not in 1..n-1");
    return BIP32Node(std::move(xtype), ECPrivkey(secret), std::move(chaincode), depth, std::move(fingerprint),
                     std::move(child_number));
  }
  if (prefix == 0x00) throw BitcoinException("Invalid extended key: public key version with private key data");
  if (prefix != 0x02 && prefix != 0x03)
    throw BitcoinException(fmt::format("Invalid extended key: invalid public key prefix {:#04x}", prefix));
  // Optional, because the key can only be built inside the try block, while the node is built
  // after it.
  std::optional<ECPubkey> key;
  try {
    key.emplace(b.subspan(45, 33));
  } catch (const InvalidECPointException&) {
    // Translated so that callers see a malformed key as BitcoinException, like the other format
    // errors here. InvalidECPointException is what the derivation code uses to mean that an index
    // must be skipped.
    throw BitcoinException("Invalid extended key: public key is not on the curve");
  }
  return BIP32Node(std::move(xtype), *key, std::move(chaincode), depth, std::move(fingerprint),
                   std::move(child_number));
}

// Run by both constructors, so it covers parsed, derived and hand-built nodes alike.
// serialize_node, child_index and check_depth depend on these limits.
void check_node_fields(const std::string& xtype, const Bytes& chaincode, int depth, const Bytes& fingerprint,
                       const Bytes& child_number) {
  if (!known_xtype(xtype)) throw ValueError("unknown xtype: " + xtype);
  if (chaincode.size() != 32)
    throw ValueError("bip32 chain code must be 32 bytes, not " + std::to_string(chaincode.size()));
  if (depth < 0 || depth > kMaxDepth) throw ValueError("bip32 depth out of range: " + std::to_string(depth));
  if (fingerprint.size() != 4)
    throw ValueError("bip32 fingerprint must be 4 bytes, not " + std::to_string(fingerprint.size()));
  if (child_number.size() != 4)
    throw ValueError("bip32 child number must be 4 bytes, not " + std::to_string(child_number.size()));
}

// Compares with the room left rather than adding, so a huge step count cannot overflow. At depth
// 250 there is room for 5: five steps reach 255, six throw. The depth must already lie in 0..255,
// or the subtraction would turn negative before the cast.
void check_depth(int depth, std::size_t steps) {
  if (steps > static_cast<std::size_t>(kMaxDepth - depth))
    throw OverflowError("bip32 depth overflow: " + std::to_string(depth) + " + " + std::to_string(steps) +
                        " > 255");
}

void check_chaincode(ByteSpan chaincode) {
  if (chaincode.size() != 32)
    throw ValueError("bip32 chain code must be 32 bytes, not " + std::to_string(chaincode.size()));
}

// One private step from a valid parent key, with the skip rule.
std::pair<Bytes, Bytes> ckd_priv_step(const ECPrivkey& parent, ByteSpan chaincode, std::uint32_t child_index) {
  // A reference into the parent key, which must outlive every retry of the step below.
  const auto& secret = parent.secret_array();
  return protect_against_invalid_ecpoint(
      [&](std::uint32_t index) {
        // HMAC input of 37 bytes: 33 of key material and 4 of index. A hardened child uses 0x00
        // and the parent secret, so it cannot be derived from the public key; a normal child uses
        // the compressed public key, which is what lets ckd_pub_step reach the same child.
        Bytes data;
        data.reserve(37);
        if ((index & BIP32_PRIME) != 0) {
          data.push_back(0x00);
          data.insert(data.end(), secret.begin(), secret.end());
        } else {
          const Bytes pub = parent.get_public_key_bytes(true);
          data.insert(data.end(), pub.begin(), pub.end());
        }
        append_be32(data, index);
        Bytes i = hmac_sha512(chaincode, data);
        // In the hardened case this buffer holds the parent secret, so it is wiped as soon as the
        // HMAC is done.
        cleanse(data);
        std::pair<Bytes, Bytes> out;
        // The left 32 bytes tweak the parent secret and the right 32 become the child's chain
        // code. On failure the HMAC output is wiped before the exception goes on to
        // protect_against_invalid_ecpoint, which tries the next index.
        try {
          out.first = bip32_child_secret(secret, ByteSpan(i.data(), 32));
        } catch (...) {
          cleanse(i);
          throw;
        }
        out.second.assign(i.begin() + 32, i.end());
        cleanse(i);
        return out;
      },
      child_index);
}

// One public step from a valid parent point, with the skip rule.
std::pair<Bytes, Bytes> ckd_pub_step(const ECPubkey& parent, ByteSpan chaincode, std::uint32_t child_index) {
  // Checked on the starting index only; the skip rule never carries a normal index into the
  // hardened half, so retries stay derivable.
  if ((child_index & BIP32_PRIME) != 0)
    throw BitcoinException("not possible to derive hardened child from parent pubkey");
  const Bytes pub = parent.get_public_key_bytes(true);
  return protect_against_invalid_ecpoint(
      [&](std::uint32_t index) {
        // A fresh copy of the parent key for each attempt, so a retry does not append a second
        // index to the first.
        Bytes data = pub;
        append_be32(data, index);
        const Bytes i = hmac_sha512(chaincode, data);
        const ECPubkey child = bip32_child_pubkey(parent, ByteSpan(i.data(), 32));
        return std::pair<Bytes, Bytes>(child.get_public_key_bytes(true), Bytes(i.begin() + 32, i.end()));
      },
      child_index);
}

// Python-style decimal digits with an optional sign; nullopt if the text is
// not one.
std::optional<BigInt> parse_decimal(std::string_view s, bool allow_sign) {
  // With allow_sign false a leading sign counts as a non-digit and the text is refused. A sign
  // with no digits after it is refused as well.
  bool negative = false;
  if (allow_sign && !s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Arbitrary precision, so a very long digit string reaches the caller's range check with its
  // real value instead of wrapping.
  BigInt v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? BigInt(-v) : v;
}

// Keeps empty pieces: "m//1" gives "m", "" and "1", and an empty text gives one empty piece. The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_path(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Clears the top bit to print the number and marks hardened indices with an apostrophe:
// {2147483732, 5} becomes "m/84'/5", and an empty path becomes "m".
std::string strpath(std::span<const std::uint32_t> path) {
  std::string out = "m";
  for (std::uint32_t i : path) {
    out += '/';
    out += std::to_string(i & ~BIP32_PRIME);
    if ((i & BIP32_PRIME) != 0) out += '\'';
  }
  return out;
}

bool none_hardened(std::span<const std::uint32_t> path) {
  return std::none_of(path.begin(), path.end(), [](std::uint32_t i) { return (i & BIP32_PRIME) != 0; });
}

const NamedLogger& bip32_logger() { return get_logger("bip32"); }

}  // namespace

// ---------------------------------------------------------------------------
// BIP32Node

BIP32Node::BIP32Node(std::string xtype, const ECPubkey& eckey, Bytes chaincode, int depth, Bytes fingerprint,
                     Bytes child_number)
    : xtype_(std::move(xtype)),
      eckey_(std::in_place_type<ECPubkey>, eckey),
      chaincode_(std::move(chaincode)),
      depth_(depth),
      fingerprint_(std::move(fingerprint)),
      child_number_(std::move(child_number)) {
  // The checks read the members, because the parameters have already been moved from.
  check_node_fields(xtype_, chaincode_, depth_, fingerprint_, child_number_);
  if (eckey.is_at_infinity()) throw ValueError("point is at infinity");
}

BIP32Node::BIP32Node(std::string xtype, const ECPrivkey& eckey, Bytes chaincode, int depth, Bytes fingerprint,
                     Bytes child_number)
    : xtype_(std::move(xtype)),
      eckey_(std::in_place_type<ECPrivkey>, eckey),
      chaincode_(std::move(chaincode)),
      depth_(depth),
      fingerprint_(std::move(fingerprint)),
      child_number_(std::move(child_number)) {
  check_node_fields(xtype_, chaincode_, depth_, fingerprint_, child_number_);
}

BIP32Node BIP32Node::from_xkey(std::string_view xkey, const AbstractNet* net) {
  // Decoding verifies and strips the Base58Check checksum, so what remains must be exactly the raw
  // form.
  const Bytes b = DecodeBase58Check(xkey);
  if (b.size() != kXkeyLen) throw BitcoinException("Invalid length for extended key: " + std::to_string(b.size()));
  return parse_node(b, pick_net(net));
}

// The seed is the HMAC message and the fixed text is the key. The left half of the output becomes
// the master secret, the right half the chain code.
BIP32Node BIP32Node::from_rootseed(ByteSpan seed, std::string_view xtype) {
  static constexpr std::string_view kKey = "Bitcoin seed";
  const ByteSpan key(reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size());
  Bytes i = hmac_sha512(key, seed);
  const ByteSpan secret(i.data(), 32);
  // No skip rule applies here: there is no index to advance, so a seed whose left half is zero or
  // not below n is simply refused.
  if (!is_secret_within_curve_range(secret)) {
    cleanse(i);
    throw BitcoinException("Impossible xprv (not within curve order)");
  }
  ECPrivkey k(secret);
  Bytes chaincode(i.begin() + 32, i.end());
  cleanse(i);
  return BIP32Node(std::string(xtype), k, std::move(chaincode));
}

BIP32Node BIP32Node::from_bytes(ByteSpan b, const AbstractNet* net) {
  if (b.size() != kXkeyLen)
    throw BitcoinException("unexpected xkey raw bytes len " + std::to_string(b.size()) + " != 78");
  return parse_node(b, pick_net(net));
}

// A private key also serves as its own public key, so callers can use the public side without
// asking which kind the node holds. The reference lives only as long as the node.
const ECPubkey& BIP32Node::eckey() const {
  if (const auto* p = std::get_if<ECPrivkey>(&eckey_)) return *p;
  return std::get<ECPubkey>(eckey_);
}

const ECPrivkey& BIP32Node::privkey() const {
  if (const auto* p = std::get_if<ECPrivkey>(&eckey_)) return *p;
  throw ValueError("BIP32Node has no private key");
}

std::uint32_t BIP32Node::child_index() const { return read_be32(child_number_.data()); }

bool BIP32Node::is_private() const { return std::holds_alternative<ECPrivkey>(eckey_); }

// Keeps type, chain code, depth, fingerprint and child number, so the result serialises to the
// same xpub as the private node. A public node is returned as a copy.
BIP32Node BIP32Node::convert_to_public() const {
  if (!is_private()) return *this;
  return BIP32Node(xtype_, ECPubkey(eckey()), chaincode_, depth_, fingerprint_, child_number_);
}

Bytes BIP32Node::calc_fingerprint_of_this_node() const { return fingerprint_of(eckey()); }

Bytes BIP32Node::to_xprv_bytes(const AbstractNet* net) const {
  if (!is_private()) throw BitcoinException("cannot serialize as xprv; private key missing");
  const auto& secret = privkey().secret_array();
  // Zero-filled, so the byte before the copied secret is the 0x00 pad parse_node expects at offset
  // 45.
  std::array<std::uint8_t, 33> key_data{};
  std::copy(secret.begin(), secret.end(), key_data.begin() + 1);
  Bytes out = serialize_node(header_of(pick_net(net).XPRV_HEADERS, xtype_), depth_, fingerprint_, child_number_,
                             chaincode_, key_data);
  // Wipes only the local copy; the returned bytes still contain the secret and are the caller's to
  // wipe, as to_xprv does.
  OPENSSL_cleanse(key_data.data(), key_data.size());
  return out;
}

std::string BIP32Node::to_xprv(const AbstractNet* net) const {
  Bytes raw = to_xprv_bytes(net);
  std::string out = EncodeBase58Check(raw);
  // The raw bytes are wiped once encoded, but the returned text still reveals the key.
  cleanse(raw);
  return out;
}

Bytes BIP32Node::to_xpub_bytes(const AbstractNet* net) const {
  return serialize_node(header_of(pick_net(net).XPUB_HEADERS, xtype_), depth_, fingerprint_, child_number_,
                        chaincode_, eckey().get_public_key_bytes(true));
}

std::string BIP32Node::to_xpub(const AbstractNet* net) const { return EncodeBase58Check(to_xpub_bytes(net)); }

Bytes BIP32Node::to_bytes(const AbstractNet* net) const {
  return is_private() ? to_xprv_bytes(net) : to_xpub_bytes(net);
}

std::string BIP32Node::to_xkey(const AbstractNet* net) const { return is_private() ? to_xprv(net) : to_xpub(net); }

BIP32Node BIP32Node::derive_private(std::span<const std::uint32_t> path) const {
  if (!is_private()) throw BitcoinException("cannot do bip32 private derivation; private key missing");
  // An empty path returns the node itself, still private and with its own fingerprint and child
  // number; the code below needs at least one index for path.back().
  if (path.empty()) return *this;
  check_depth(depth_, path.size());
  ECPrivkey key = privkey();
  Bytes chaincode = chaincode_;
  Bytes parent_fingerprint;
  for (std::size_t n = 0; n < path.size(); ++n) {
    // A node records only its direct parent, so the fingerprint is needed just once, from the key
    // as it stands before the last step. For "m/1/2" it is taken from the key at m/1.
    if (n + 1 == path.size()) parent_fingerprint = fingerprint_of(key);
    auto [secret, next_chaincode] = ckd_priv_step(key, chaincode, path[n]);
    // The next step works on this new key; the raw secret is wiped as soon as the key object has
    // been made.
    key = ECPrivkey(secret);
    cleanse(secret);
    chaincode = std::move(next_chaincode);
  }
  return BIP32Node(xtype_, key, std::move(chaincode), depth_ + static_cast<int>(path.size()),
                   std::move(parent_fingerprint), be32_bytes(path.back()));
}

BIP32Node BIP32Node::derive_public(std::span<const std::uint32_t> path) const {
  // The result is public even when this node holds a private key, and the empty path follows the
  // same rule.
  if (path.empty()) return convert_to_public();
  // The whole path is checked first, so a hardened index at the end fails before any step is
  // computed.
  if (!none_hardened(path)) throw BitcoinException("not possible to derive hardened child from parent pubkey");
  check_depth(depth_, path.size());
  ECPubkey key = eckey();
  Bytes chaincode = chaincode_;
  Bytes parent_fingerprint;
  for (std::size_t n = 0; n < path.size(); ++n) {
    if (n + 1 == path.size()) parent_fingerprint = fingerprint_of(key);
    auto [pub, next_chaincode] = ckd_pub_step(key, chaincode, path[n]);
    key = ECPubkey(pub);
    chaincode = std::move(next_chaincode);
  }
  return BIP32Node(xtype_, key, std::move(chaincode), depth_ + static_cast<int>(path.size()),
                   std::move(parent_fingerprint), be32_bytes(path.back()));
}

BIP32Node BIP32Node::subkey_at_private_derivation_text(std::string_view path) const {
  return derive_private(convert_bip32_path_to_list_of_uint32(path));
}

BIP32Node BIP32Node::subkey_at_private_derivation(const std::vector<std::uint32_t>& path) const {
  return derive_private(path);
}

BIP32Node BIP32Node::subkey_at_private_derivation(std::span<const std::int64_t> path) const {
  return derive_private(checked_indices(path));
}

BIP32Node BIP32Node::subkey_at_public_derivation_text(std::string_view path) const {
  return derive_public(convert_bip32_path_to_list_of_uint32(path));
}

BIP32Node BIP32Node::subkey_at_public_derivation(const std::vector<std::uint32_t>& path) const {
  return derive_public(path);
}

BIP32Node BIP32Node::subkey_at_public_derivation(std::span<const std::int64_t> path) const {
  return derive_public(checked_indices(path));
}

// Keys are compared through their public side, so whether a node holds a private key does not
// enter the comparison.
bool operator==(const BIP32Node& a, const BIP32Node& b) {
  return a.xtype_ == b.xtype_ && a.eckey() == b.eckey() && a.chaincode_ == b.chaincode_ && a.depth_ == b.depth_ &&
         a.fingerprint_ == b.fingerprint_ && a.child_number_ == b.child_number_;
}

bool operator<(const BIP32Node& a, const BIP32Node& b) {
  // The first field that differs decides.
  if (a.xtype_ != b.xtype_) return a.xtype_ < b.xtype_;
  // Uses eckey() like operator==, so equality and ordering judge keys by the same side.
  if (a.eckey() != b.eckey()) return a.eckey() < b.eckey();
  if (a.chaincode_ != b.chaincode_) return a.chaincode_ < b.chaincode_;
  if (a.depth_ != b.depth_) return a.depth_ < b.depth_;
  if (a.fingerprint_ != b.fingerprint_) return a.fingerprint_ < b.fingerprint_;
  if (a.child_number_ != b.child_number_) return a.child_number_ < b.child_number_;
  return false;
}

bool operator<=(const BIP32Node& a, const BIP32Node& b) { return a == b || a < b; }

// Mixes the same six fields that operator== compares, taking the key through eckey() as well. A
// field added to the comparison may be added here, but one hashed here and not compared would give
// equal nodes different hashes.
std::size_t BIP32Node::hash_value() const {
  auto mix = [](std::size_t seed, std::size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); };
  auto bytes_hash = [](const Bytes& b) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  std::size_t h = std::hash<std::string>{}(xtype_);
  h = mix(h, eckey().hash_value());
  h = mix(h, bytes_hash(chaincode_));
  h = mix(h, static_cast<std::size_t>(depth_));
  h = mix(h, bytes_hash(fingerprint_));
  h = mix(h, bytes_hash(child_number_));
  return h;
}

// ---------------------------------------------------------------------------
// Child derivation steps

Bytes bip32_child_secret(ByteSpan parent_secret, ByteSpan il) {
  if (parent_secret.size() != 32 || il.size() != 32) throw ValueError("bip32 tweak operands must be 32 bytes");
  // The library adds the tweak in place, so it works on a copy and the parent secret stays
  // unchanged.
  std::array<std::uint8_t, 32> out;
  std::copy(parent_secret.begin(), parent_secret.end(), out.begin());
  // Fails when il is not below n, the parent secret is invalid, or the sum
  // is zero.
  if (secp256k1_ec_seckey_tweak_add(lib_ctx(), out.data(), il.data()) != 1) {
    // The buffer held the parent secret, so it is wiped on the failure path too.
    OPENSSL_cleanse(out.data(), out.size());
    throw InvalidECPointException("Invalid child secret (not within curve order)");
  }
  Bytes result(out.begin(), out.end());
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

ECPubkey bip32_child_pubkey(const ECPubkey& parent, ByteSpan il) {
  if (il.size() != 32) throw ValueError("bip32 tweak operands must be 32 bytes");
  if (parent.is_at_infinity()) throw ValueError("point is at infinity");
  secp256k1_pubkey pk;
  // These 64 bytes are the library's internal form of a point, not a serialised key. They may only
  // be passed between library structures, which is why from_library_pubkey takes them back below.
  std::memcpy(pk.data, parent.library_pubkey().data(), sizeof pk.data);
  // Fails when il is not below n or the sum is the point at infinity.
  if (secp256k1_ec_pubkey_tweak_add(lib_ctx(), &pk, il.data()) != 1)
    throw InvalidECPointException("Invalid child public key (point at infinity or tweak not within curve order)");
  std::array<std::uint8_t, 64> lib;
  std::memcpy(lib.data(), pk.data, lib.size());
  return ECPubkey::from_library_pubkey(lib);
}

// Calls the step until it yields a valid child, moving to the next index whenever the step throws
// InvalidECPointException. Other exceptions pass straight through. The step must therefore depend
// only on the index it is given and leave its captured state unchanged.
std::pair<Bytes, Bytes> protect_against_invalid_ecpoint(const CKDStep& step, std::uint32_t child_index) {
  // Taken from the requested index and kept for the whole loop. A normal search stops with
  // OverflowError after 0x7fffffff instead of entering the hardened range, and a hardened one
  // after 0xffffffff instead of wrapping to 0.
  const bool hardened = (child_index & BIP32_PRIME) != 0;
  while (true) {
    try {
      return step(child_index);
    } catch (const InvalidECPointException&) {
      bip32_logger().warning("bip32 protect_against_invalid_ecpoint: skipping index");
    }
    // The next index must stay in the same half of the index range.
    if (child_index == kMaxIndex || (!hardened && child_index + 1 == BIP32_PRIME))
      throw OverflowError("bip32 child index overflow after skipping index " + std::to_string(child_index));
    ++child_index;
  }
}

std::pair<Bytes, Bytes> CKD_priv(ByteSpan parent_privkey, ByteSpan parent_chaincode, std::int64_t child_index) {
  const std::uint32_t index = checked_index(child_index);
  check_chaincode(parent_chaincode);
  // The size is tested first, so the range check only sees 32-byte input.
  if (parent_privkey.size() != 32 || !is_secret_within_curve_range(parent_privkey))
    throw BitcoinException("Impossible xprv (not within curve order)");
  const ECPrivkey parent(parent_privkey);
  return ckd_priv_step(parent, parent_chaincode, index);
}

std::pair<Bytes, Bytes> CKD_pub(ByteSpan parent_pubkey, ByteSpan parent_chaincode, std::int64_t child_index) {
  const std::uint32_t index = checked_index(child_index);
  check_chaincode(parent_chaincode);
  std::optional<ECPubkey> parent;
  // Caught here, outside the skip loop: an invalid parent is the caller's error, and no other
  // index could help.
  try {
    parent.emplace(parent_pubkey);
  } catch (const InvalidECPointException&) {
    throw BitcoinException("Invalid parent public key");
  }
  return ckd_pub_step(*parent, parent_chaincode, index);
}

// ---------------------------------------------------------------------------
// Version bytes and key texts

Bytes xprv_header(std::string_view xtype, const AbstractNet* net) {
  return be32_bytes(header_of(pick_net(net).XPRV_HEADERS, xtype));
}

Bytes xpub_header(std::string_view xtype, const AbstractNet* net) {
  return be32_bytes(header_of(pick_net(net).XPUB_HEADERS, xtype));
}

std::string xpub_type(std::string_view x, const AbstractNet* net) { return BIP32Node::from_xkey(x, net).xtype(); }

// Any parse failure, such as a bad checksum, wrong length or a version of another network, counts
// as false rather than as an error.
bool is_xpub(std::string_view text, const AbstractNet* net) {
  try {
    return !BIP32Node::from_xkey(text, net).is_private();
  } catch (const std::exception&) {
    return false;
  }
}

bool is_xprv(std::string_view text, const AbstractNet* net) {
  try {
    return BIP32Node::from_xkey(text, net).is_private();
  } catch (const std::exception&) {
    return false;
  }
}

// Parsing does not insist on a private key, so an xpub passed in comes back as an xpub.
std::string xpub_from_xprv(std::string_view xprv, const AbstractNet* net) {
  return BIP32Node::from_xkey(xprv, net).to_xpub(net);
}

// ---------------------------------------------------------------------------
// Derivation paths

std::vector<std::uint32_t> convert_bip32_path_to_list_of_uint32(std::string_view n) {
  std::vector<std::uint32_t> path;
  // An empty text is the empty path, the same result as "m".
  if (n.empty()) return path;
  if (n.back() == '/') n.remove_suffix(1);
  std::vector<std::string_view> elements = split_path(n);
  // The leading "m" is optional here, so "m/1" and "1" give the same path. An "m" further along is
  // not a number and is refused.
  if (!elements.empty() && elements.front() == "m") elements.erase(elements.begin());
  for (std::string_view x : elements) {
    // Empty pieces are ignored, so "m//1" reads as "m/1".
    if (x.empty()) continue;
    const std::string_view original = x;
    bool prime = false;
    // Hardened levels may be written 5', 5h or -5, and each gives 2147483653. Combining the marks,
    // as in -5', is refused.
    if (x.back() == '\'' || x.back() == 'h') {
      x.remove_suffix(1);
      prime = true;
    }
    bool allow_sign = true;
    if (!x.empty() && x.front() == '-') {
      if (prime) throw ValueError("bip32 path child index is signalling hardened level in multiple ways");
      x.remove_prefix(1);
      prime = true;
      // After the minus has been taken as the hardened mark no further sign may follow, so "--5"
      // and "-+5" fail, while "+5" is still read as 5.
      allow_sign = false;
    }
    const std::optional<BigInt> value = parse_decimal(x, allow_sign);
    if (!value) throw ValueError("invalid bip32 path child index: '" + std::string(original) + "'");
    BigInt index = abs(*value);
    if (prime) index |= BIP32_PRIME;
    // Checked on the big integer before narrowing, so 4294967296 is refused instead of becoming 0.
    if (index > kMaxIndex) throw ValueError("bip32 path child index too large: " + index.str() + " > 4294967295");
    path.push_back(static_cast<std::uint32_t>(index));
  }
  return path;
}

std::string convert_bip32_intpath_to_strpath(const std::vector<std::uint32_t>& path) { return strpath(path); }

std::string convert_bip32_intpath_to_strpath(std::span<const std::int64_t> path) {
  std::vector<std::uint32_t> checked;
  checked.reserve(path.size());
  for (std::int64_t i : path) {
    // Negative and oversized indices share one message here, unlike in checked_index.
    if (i < 0 || i > static_cast<std::int64_t>(kMaxIndex))
      throw ValueError("bip32 path child index out of range: " + std::to_string(i));
    checked.push_back(static_cast<std::uint32_t>(i));
  }
  return strpath(checked);
}

std::string convert_bip32_json_intpath_to_strpath(const nlohmann::ordered_json& path) {
  if (!path.is_array()) throw TypeError("bip32 path must be a list");
  std::vector<std::uint32_t> checked;
  checked.reserve(path.size());
  for (const auto& item : path) {
    if (!is_integer(item)) throw TypeError("bip32 path child index must be int: " + text_form(item));
    // Booleans pass the integer test above and count as 1 and 0, so they are handled before the
    // numeric branches.
    if (item.is_boolean()) {
      checked.push_back(item.get<bool>() ? 1 : 0);
    } else if (item.is_number_unsigned()) {
      const std::uint64_t v = item.get<std::uint64_t>();
      if (v > kMaxIndex) throw ValueError("bip32 path child index out of range: " + std::to_string(v));
      checked.push_back(static_cast<std::uint32_t>(v));
    } else {
      const std::int64_t v = item.get<std::int64_t>();
      if (v < 0 || v > static_cast<std::int64_t>(kMaxIndex))
        throw ValueError("bip32 path child index out of range: " + std::to_string(v));
      checked.push_back(static_cast<std::uint32_t>(v));
    }
  }
  return strpath(checked);
}

bool is_bip32_derivation(std::string_view s) {
  // Stricter than the parser, which also accepts relative paths: "1/2" parses but is not a
  // derivation.
  if (s != "m" && !s.starts_with("m/")) return false;
  try {
    convert_bip32_path_to_list_of_uint32(s);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Brings equivalent spellings to one text: "m/84h/-0/5/" becomes "m/84'/0'/5". An absent value
// stays absent, while an invalid one throws.
std::optional<std::string> normalize_bip32_derivation(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  if (!is_bip32_derivation(*s)) throw ValueError("invalid bip32 derivation: " + std::string(*s));
  return strpath(convert_bip32_path_to_list_of_uint32(*s));
}

bool is_all_public_derivation_text(std::string_view path) {
  return none_hardened(convert_bip32_path_to_list_of_uint32(path));
}

bool is_all_public_derivation(const std::vector<std::uint32_t>& path) { return none_hardened(path); }

bool is_all_public_derivation(std::span<const std::int64_t> path) { return none_hardened(checked_indices(path)); }

// ---------------------------------------------------------------------------
// Key origin

std::pair<std::optional<std::string>, std::optional<std::string>> root_fp_and_der_prefix_from_xkey(
    std::string_view xkey) {
  const BIP32Node node = BIP32Node::from_xkey(xkey);
  // At depth 0 the key is the root itself. At depth 1 its stored parent fingerprint is the root's,
  // and its child number is the whole path.
  if (node.depth() == 0) return {bh2u(node.calc_fingerprint_of_this_node()), std::string("m")};
  if (node.depth() == 1) return {bh2u(node.fingerprint()), strpath(std::vector<std::uint32_t>{node.child_index()})};
  // Deeper keys name only their direct parent, so neither the root nor the full path can be
  // recovered.
  return {std::nullopt, std::nullopt};
}

bool is_xkey_consistent_with_key_origin_info(std::string_view xkey, std::optional<std::string_view> derivation_prefix,
                                             std::optional<std::string_view> root_fingerprint) {
  const BIP32Node node = BIP32Node::from_xkey(xkey);
  std::vector<std::uint32_t> prefix;
  if (derivation_prefix) {
    prefix = convert_bip32_path_to_list_of_uint32(*derivation_prefix);
    // One index per level. From here on a given prefix is known to be non-empty whenever the depth
    // is above 0, which prefix.back() below relies on.
    if (prefix.size() != static_cast<std::size_t>(node.depth())) return false;
  }
  // Needed only at depths 0 and 1, where the key reveals its root; a missing fingerprint throws
  // there instead of counting as a mismatch. The comparison ignores letter case.
  auto root_is = [&](const Bytes& fingerprint) {
    if (!root_fingerprint) throw ValueError("root fingerprint required for an extended key at depth 0 or 1");
    return iequals_ascii(*root_fingerprint, bh2u(fingerprint));
  };
  if (node.depth() == 0) {
    if (!root_is(node.calc_fingerprint_of_this_node())) return false;
    if (node.child_index() != 0) return false;
  } else if (derivation_prefix) {
    // Only the last index can be compared, since the key stores no earlier ones: a depth 3 key
    // with prefix m/84'/0'/2' must have child number 2147483650.
    if (node.child_index() != prefix.back()) return false;
  }
  // Beyond depth 1 the root fingerprint is not looked at, so true means that nothing in the key
  // contradicts the origin, not that the origin is proven.
  if (node.depth() == 1 && !root_is(node.fingerprint())) return false;
  return true;
}

}  // namespace vantorel
