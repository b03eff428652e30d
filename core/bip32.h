// Hierarchical deterministic keys (BIP32): extended key nodes, their
// base58check "xprv"/"xpub" texts and 78-byte raw forms, child derivation,
// derivation-path texts and the key-origin checks used by keystores and
// PSBTs.
//
// The version bytes of an extended key name both the network and the script
// type the key is meant for ("standard", "p2wpkh-p2sh", "p2wsh-p2sh",
// "p2wpkh", "p2wsh"); they come from the network's XPRV_HEADERS /
// XPUB_HEADERS maps.  Every function that depends on the network takes an
// optional `const AbstractNet* net`; null means the active set, net().
//
// Errors:
//   BitcoinException - bad key data.  Parsing an extended key refuses, in
//     this order of checks:
//       base58 text that does not decode      BaseDecodeError (a BitcoinException)
//       bad checksum                          InvalidChecksum "calculated <hex>, found <hex>"
//       payload not 78 bytes                  "Invalid length for extended key: <n>"
//                                             (from_bytes: "unexpected xkey raw bytes len <n> != 78")
//       version of neither map                InvalidMasterKeyVersionBytes
//                                             "Invalid extended key format: 0x<hex>"
//       depth 0, fingerprint not zero         "Invalid extended key: depth 0 with non-zero parent fingerprint"
//       depth 0, child number not zero        "Invalid extended key: depth 0 with non-zero child number"
//       private version, key data 02/03..     "Invalid extended key: private key version with public key data"
//       private version, other first byte     "Invalid extended key: private key data must begin with 0x00"
//       private key 0 or >= n                 "Invalid extended key: private key not in 1..n-1"
//       public version, key data 00..         "Invalid extended key: public key version with private key data"
//       public version, prefix not 02/03      "Invalid extended key: invalid public key prefix 0x<hh>"
//       public key not on the curve           "Invalid extended key: public key is not on the curve"
//     Other refusals: "cannot serialize as xprv; private key missing",
//     "cannot do bip32 private derivation; private key missing",
//     "not possible to derive hardened child from parent pubkey",
//     "Impossible xprv (not within curve order)".
//   ValueError / TypeError - bad paths and indices ("the bip32 index needs to
//     be non-negative", "bip32 path child index too large: ...", ...), bad
//     field sizes given to the BIP32Node constructor, unknown script types.
//   OverflowError (a ValueError) - a derivation that runs out of indices
//     while skipping an invalid child, or beyond depth 255.
//   InvalidECPointException only inside one derivation step, where the skip
//     rule consumes it (an invalid child key is skipped, with the warning
//     "bip32 protect_against_invalid_ecpoint: skipping index", and the next
//     index is used).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/ecc.h"
#include "core/exceptions.h"

namespace vantorel {

// The hardened flag of a child index.  (The largest index is the standard
// UINT32_MAX, 0xFFFFFFFF.)
inline constexpr std::uint32_t BIP32_PRIME = 0x80000000u;

// An extended-key version that the network does not know.
VANTOREL_DEFINE_ERROR(InvalidMasterKeyVersionBytes, BitcoinException)

// A text that converts to std::string_view (paths given as text).  Braced
// lists of numbers never match it, so `node.subkey_at_private_derivation({0, 1})`
// picks the list form.
template <typename S>
concept Bip32PathText = std::convertible_to<const S&, std::string_view>;

// An immutable extended key node.  Fields, in this order: xtype, eckey,
// chaincode (32 bytes), depth (0..255), fingerprint (4 bytes, the parent's
// fingerprint), child_number (4 bytes, big-endian).
//
// Equality and ordering go field by field in that order, the first field
// that differs deciding; keys compare by point and order by x coordinate.
// So a private node equals its public form: compare is_private() as well
// where that matters.
class BIP32Node {
 public:
  // ValueError for an unknown xtype, a chain code that is not 32 bytes, a
  // depth outside 0..255, a fingerprint or child number that is not 4 bytes,
  // and a public key at infinity.
  BIP32Node(std::string xtype, const ECPubkey& eckey, Bytes chaincode, int depth = 0,
            Bytes fingerprint = Bytes(4, 0), Bytes child_number = Bytes(4, 0));
  BIP32Node(std::string xtype, const ECPrivkey& eckey, Bytes chaincode, int depth = 0,
            Bytes fingerprint = Bytes(4, 0), Bytes child_number = Bytes(4, 0));

  // Parses an extended key text; the version decides private or public and
  // the script type.  Refusals: see the table at the top of this file.
  static BIP32Node from_xkey(std::string_view xkey, const AbstractNet* net = nullptr);
  // The master node of a seed: HMAC-SHA512 with key "Bitcoin seed"; the
  // secret is the first half, the chain code the second.  A first half that
  // is zero or not below n is a BitcoinException "Impossible xprv (not
  // within curve order)".
  static BIP32Node from_rootseed(ByteSpan seed, std::string_view xtype);
  // The 78-byte raw form, read like from_xkey.
  static BIP32Node from_bytes(ByteSpan b, const AbstractNet* net = nullptr);

  const std::string& xtype() const { return xtype_; }
  // The public key (for a private node, the ECPrivkey itself).
  const ECPubkey& eckey() const;
  // The private key; ValueError "BIP32Node has no private key" for a public
  // node.
  const ECPrivkey& privkey() const;
  const Bytes& chaincode() const { return chaincode_; }
  int depth() const { return depth_; }
  const Bytes& fingerprint() const { return fingerprint_; }
  const Bytes& child_number() const { return child_number_; }
  // child_number as a number.
  std::uint32_t child_index() const;

  bool is_private() const;
  // The same node without its private key (itself when already public).
  BIP32Node convert_to_public() const;
  // First 4 bytes of hash160 of the compressed public key.
  Bytes calc_fingerprint_of_this_node() const;

  // 78-byte raw forms and their base58check texts.  The xprv forms need a
  // private node.  to_xkey / to_bytes: the private form for a private node,
  // the public form otherwise.
  Bytes to_xprv_bytes(const AbstractNet* net = nullptr) const;
  std::string to_xprv(const AbstractNet* net = nullptr) const;
  Bytes to_xpub_bytes(const AbstractNet* net = nullptr) const;
  std::string to_xpub(const AbstractNet* net = nullptr) const;
  Bytes to_bytes(const AbstractNet* net = nullptr) const;
  std::string to_xkey(const AbstractNet* net = nullptr) const;

  // Private derivation along a path (text such as "m/0'/1" or a list of
  // indices; the int64 list may carry negative numbers, which are refused).
  // Needs a private node.  An empty path returns the node itself.  The
  // result has depth + steps, the last parent's fingerprint, the last index
  // requested as child number, and the same xtype.
  template <Bip32PathText S>
  BIP32Node subkey_at_private_derivation(const S& path) const {
    return subkey_at_private_derivation_text(std::string_view(path));
  }
  BIP32Node subkey_at_private_derivation(const std::vector<std::uint32_t>& path) const;
  BIP32Node subkey_at_private_derivation(std::span<const std::int64_t> path) const;

  // Public derivation (no hardened index).  An empty path returns the
  // public form of the node.
  template <Bip32PathText S>
  BIP32Node subkey_at_public_derivation(const S& path) const {
    return subkey_at_public_derivation_text(std::string_view(path));
  }
  BIP32Node subkey_at_public_derivation(const std::vector<std::uint32_t>& path) const;
  BIP32Node subkey_at_public_derivation(std::span<const std::int64_t> path) const;

  friend bool operator==(const BIP32Node& a, const BIP32Node& b);
  friend bool operator!=(const BIP32Node& a, const BIP32Node& b) { return !(a == b); }
  friend bool operator<(const BIP32Node& a, const BIP32Node& b);
  friend bool operator<=(const BIP32Node& a, const BIP32Node& b);
  friend bool operator>(const BIP32Node& a, const BIP32Node& b) { return b < a; }
  friend bool operator>=(const BIP32Node& a, const BIP32Node& b) { return b <= a; }

  // Consistent with ==: the same for a private node and its public form.
  std::size_t hash_value() const;

 private:
  BIP32Node subkey_at_private_derivation_text(std::string_view path) const;
  BIP32Node subkey_at_public_derivation_text(std::string_view path) const;
  BIP32Node derive_private(std::span<const std::uint32_t> path) const;
  BIP32Node derive_public(std::span<const std::uint32_t> path) const;

  std::string xtype_;
  std::variant<ECPubkey, ECPrivkey> eckey_;
  Bytes chaincode_;
  int depth_ = 0;
  Bytes fingerprint_;
  Bytes child_number_;
};

// ---------------------------------------------------------------------------
// One step of child derivation

// (child secret, 32 bytes; child chain code).  The parent secret must be
// 32 bytes within 1..n-1 ("Impossible xprv (not within curve order)"), the
// chain code 32 bytes; the index within 0..0xFFFFFFFF.
std::pair<Bytes, Bytes> CKD_priv(ByteSpan parent_privkey, ByteSpan parent_chaincode, std::int64_t child_index);
// (child public key, 33 bytes compressed; child chain code).  The parent
// key in either encoding (BitcoinException "Invalid parent public key" if
// it does not parse); a hardened index is refused.
std::pair<Bytes, Bytes> CKD_pub(ByteSpan parent_pubkey, ByteSpan parent_chaincode, std::int64_t child_index);

// The building blocks of a step, exposed so that the rare invalid results
// can be tested.  (il + parent secret) mod n, and il x G + parent point;
// both throw InvalidECPointException when il is not below n or the result
// is zero / the point at infinity.  il is 32 bytes; il = 0 is valid.
Bytes bip32_child_secret(ByteSpan parent_secret, ByteSpan il);
ECPubkey bip32_child_pubkey(const ECPubkey& parent, ByteSpan il);

// The skip rule: calls step(index); while it throws InvalidECPointException,
// logs the warning and tries the next index.  Crossing from the normal into
// the hardened range, or beyond 0xFFFFFFFF, is an OverflowError.
using CKDStep = std::function<std::pair<Bytes, Bytes>(std::uint32_t child_index)>;
std::pair<Bytes, Bytes> protect_against_invalid_ecpoint(const CKDStep& step, std::uint32_t child_index);

// ---------------------------------------------------------------------------
// Version bytes and key texts

// The 4 version bytes (big-endian); ValueError "unknown xtype: <xtype>".
Bytes xprv_header(std::string_view xtype, const AbstractNet* net = nullptr);
Bytes xpub_header(std::string_view xtype, const AbstractNet* net = nullptr);

// The script type of an extended key text (private or public); throws like
// from_xkey.
std::string xpub_type(std::string_view x, const AbstractNet* net = nullptr);
// Whether the text is a valid public / private extended key; never throw.
bool is_xpub(std::string_view text, const AbstractNet* net = nullptr);
bool is_xprv(std::string_view text, const AbstractNet* net = nullptr);
// The public form of an extended key text.
std::string xpub_from_xprv(std::string_view xprv, const AbstractNet* net = nullptr);

// ---------------------------------------------------------------------------
// Derivation paths

// "m/0'/1h/-2" -> {0x80000000, 0x80000001, 0x80000002}.  Empty text gives
// an empty list; one trailing "/" and a first "m" are dropped, empty
// elements skipped; "'" or "h" at the end, or "-" at the start, marks a
// hardened index.  ValueError: "bip32 path child index is signalling
// hardened level in multiple ways", "bip32 path child index too large:
// <index> > 4294967295", "invalid bip32 path child index: '<element>'".
std::vector<std::uint32_t> convert_bip32_path_to_list_of_uint32(std::string_view n);

// "m", then "/<index>" with "'" for a hardened one.  The int64 form refuses
// an index outside 0..0xFFFFFFFF ("bip32 path child index out of range:
// <index>"); the JSON form also refuses a non-integer ("bip32 path child
// index must be int: <value>", TypeError) and a value that is not a list
// (TypeError "bip32 path must be a list").  Truth values count as 0 and 1.
std::string convert_bip32_intpath_to_strpath(const std::vector<std::uint32_t>& path);
std::string convert_bip32_intpath_to_strpath(std::span<const std::int64_t> path);
std::string convert_bip32_json_intpath_to_strpath(const nlohmann::ordered_json& path);
template <typename J>
  requires std::same_as<J, nlohmann::ordered_json>
std::string convert_bip32_intpath_to_strpath(const J& path) {
  return convert_bip32_json_intpath_to_strpath(path);
}

// "m" or "m/..." that converts without error.
bool is_bip32_derivation(std::string_view s);
// No value stays no value; invalid text is a ValueError "invalid bip32
// derivation: <text>"; otherwise the canonical text ("m/44h/2h" ->
// "m/44'/2'").
std::optional<std::string> normalize_bip32_derivation(std::optional<std::string_view> s);

// No hardened index.  A negative index is a ValueError "the bip32 index
// needs to be non-negative".
bool is_all_public_derivation_text(std::string_view path);
template <Bip32PathText S>
bool is_all_public_derivation(const S& path) {
  return is_all_public_derivation_text(std::string_view(path));
}
bool is_all_public_derivation(const std::vector<std::uint32_t>& path);
bool is_all_public_derivation(std::span<const std::int64_t> path);

// ---------------------------------------------------------------------------
// Key origin

// What the key alone tells of its origin, parsed on the active network:
// depth 0 -> (own fingerprint hex, "m"); depth 1 -> (parent fingerprint hex,
// "m/<child index>"); deeper -> (no value, no value).
std::pair<std::optional<std::string>, std::optional<std::string>> root_fp_and_der_prefix_from_xkey(
    std::string_view xkey);

// Whether a derivation prefix and a root fingerprint (hex, any case) can be
// the origin of the key.  At depths 0 and 1 a root fingerprint must be given
// (ValueError "root fingerprint required for an extended key at depth 0 or 1").
bool is_xkey_consistent_with_key_origin_info(std::string_view xkey,
                                             std::optional<std::string_view> derivation_prefix = std::nullopt,
                                             std::optional<std::string_view> root_fingerprint = std::nullopt);

}  // namespace vantorel

template <>
struct std::hash<vantorel::BIP32Node> {
  std::size_t operator()(const vantorel::BIP32Node& n) const noexcept { return n.hash_value(); }
};
