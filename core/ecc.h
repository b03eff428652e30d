// secp256k1 public and private keys, ECDSA signing and verification, the
// recoverable "signed message" signatures, the DER / compact / 65-byte
// signature conversions and the ECIES message envelope ("BIE1"/"BIE2").
//
// All curve arithmetic goes through libsecp256k1.  One library context is
// created on first use (or by ecc_startup_check() at program start), is
// randomised once and is read-only afterwards, so every function here may be
// called from any thread.  Keys are immutable values.
//
// Errors:
//   InvalidECPointException - a public key that does not parse or is not on
//     the curve, a secret outside 1..n-1, and a failed key recovery.  BIP32
//     derivation catches this one alone to skip an index.
//   ValueError - every other refusal: wrong sizes, bad encodings, signatures
//     that do not parse or do not verify ("Bad signature"), signing failures,
//     ECIES envelopes that are malformed.
//   InvalidPassword - ECIES MAC mismatch or bad padding after decryption.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/crypto.h"
#include "core/exceptions.h"

// The library's context type, without pulling <secp256k1.h> into every user.
struct secp256k1_context_struct;

namespace vantorel {

using BigInt = boost::multiprecision::cpp_int;

// The group order n.
const BigInt& CURVE_ORDER();

class InvalidECPointException : public VantorelError {
 public:
  using VantorelError::VantorelError;
  const char* kind() const noexcept override { return "InvalidECPointException"; }
};

// Maps a message to the 32-byte hash that is signed.  An empty function
// means the default: sha256d(msg_magic(message)).
using MessageHashFn = std::function<Bytes(ByteSpan message)>;

class ECPrivkey;

class ECPubkey {
 public:
  // The point at infinity.
  ECPubkey();
  // 33-byte compressed (02/03) or 65-byte uncompressed (04) encoding;
  // anything else is an InvalidECPointException.
  explicit ECPubkey(ByteSpan pubkey_bytes);

  static ECPubkey from_x_and_y(const BigInt& x, const BigInt& y);
  // Recovers the signer's key from a 64-byte compact signature.
  static ECPubkey from_sig_string(ByteSpan sig64, int recid, ByteSpan msg_hash);
  // Recovers the signer's key and its compression flag from a 65-byte
  // recoverable signature.
  static std::pair<ECPubkey, bool> from_signature65(ByteSpan sig65, ByteSpan msg_hash);

  // ValueError "point is at infinity" for the point at infinity.
  Bytes get_public_key_bytes(bool compressed = true) const;
  std::string get_public_key_hex(bool compressed = true) const;

  std::optional<std::pair<BigInt, BigInt>> point() const;  // nullopt at infinity
  BigInt x() const;  // 0 at infinity
  BigInt y() const;  // 0 at infinity
  bool is_at_infinity() const { return infinity_; }

  // Whether the bytes parse as a valid point.
  static bool is_pubkey_bytes(ByteSpan b);
  static const BigInt& order();

  // Throws ValueError on a malformed or invalid signature; a high-s
  // signature verifies as well as its low-s twin.
  void verify_message_hash(ByteSpan sig64, ByteSpan msg_hash) const;
  // Recovers the key from sig65 over algo(message), requires it to be this
  // key, then verifies.  Throws on any failure.
  void verify_message_for_address(ByteSpan sig65, ByteSpan message, const MessageHashFn& algo = {}) const;

  // ECIES envelope for this key as base64 text, with a fresh ephemeral key.
  std::string encrypt_message(ByteSpan message, std::string_view magic = "BIE1") const;
  // The same with a given ephemeral key (deterministic output, for tests).
  std::string encrypt_message(ByteSpan message, std::string_view magic, const ECPrivkey& ephemeral) const;

  // Scalar multiplication (k reduced mod n; k = 0 or infinity gives
  // infinity) and point addition (P + (-P) gives infinity).
  ECPubkey operator*(const BigInt& k) const;
  ECPubkey operator+(const ECPubkey& other) const;
  // The negated point (infinity stays infinity).
  ECPubkey operator-() const;

  // Equality by (x, y); ordering by x only, infinity as x = 0.
  friend bool operator==(const ECPubkey& a, const ECPubkey& b);
  friend bool operator!=(const ECPubkey& a, const ECPubkey& b) { return !(a == b); }
  friend bool operator<(const ECPubkey& a, const ECPubkey& b);
  friend bool operator<=(const ECPubkey& a, const ECPubkey& b) { return a < b || a == b; }
  friend bool operator>(const ECPubkey& a, const ECPubkey& b) { return !(a <= b); }
  friend bool operator>=(const ECPubkey& a, const ECPubkey& b) { return !(a < b); }

  std::size_t hash_value() const;

  // x || y, 32 bytes each big-endian (all zero at infinity).
  const std::array<std::uint8_t, 64>& xy_bytes() const { return xy_; }
  // The library's parsed key (a secp256k1_pubkey's opaque data), for code
  // that calls libsecp256k1 directly.  Meaningless at infinity.
  const std::array<std::uint8_t, 64>& library_pubkey() const { return lib_; }
  // Builds a key from a secp256k1_pubkey's opaque data.
  static ECPubkey from_library_pubkey(const std::array<std::uint8_t, 64>& lib);

 protected:
  void set_from_library(const std::array<std::uint8_t, 64>& lib);

 private:
  std::array<std::uint8_t, 64> lib_{};  // secp256k1_pubkey
  std::array<std::uint8_t, 64> xy_{};   // big-endian x || y
  bool infinity_ = true;
};

ECPubkey operator*(const BigInt& k, const ECPubkey& p);

class ECPrivkey : public ECPubkey {
 public:
  // Exactly 32 bytes ("unexpected size for secret. should be 32 bytes, not
  // N"); the value must be within 1..n-1 (InvalidECPointException).
  explicit ECPrivkey(ByteSpan secret32);
  static ECPrivkey from_secret_scalar(const BigInt& secret);
  // Any length, reduced mod n; zero is refused.
  static ECPrivkey from_arbitrary_size_secret(ByteSpan secret);
  // 32 bytes of (value mod n); zero refused ("invalid EC private key
  // scalar: zero").
  static Bytes normalize_secret_bytes(ByteSpan secret);
  // Uniform in 1..n-1 from the OS secure random source.
  static ECPrivkey generate_random_key();
  // A key whose public key is already known (33 or 65 bytes), so that it is
  // parsed instead of computed again.  The pair is not checked here: a
  // signature is verified against this public key before it is returned,
  // so a secret that does not belong to it signs nothing ("Bad signature").
  // Meant for signing; other uses take the public key as given.
  static ECPrivkey from_secret_and_public_key(ByteSpan secret32, ByteSpan pubkey_bytes);

  Bytes get_secret_bytes() const;
  const BigInt& secret_scalar() const { return secret_; }
  const std::array<std::uint8_t, 32>& secret_array() const { return secret_bytes_; }

  // Receives (r, s) with s low; returns the output form.
  using SigEncode = std::function<Bytes(const BigInt& r, const BigInt& s)>;
  // ECDSA over a 32-byte hash with the deterministic nonce and low-R grind;
  // default output is the 64-byte compact form.
  Bytes sign(ByteSpan msg_hash, const SigEncode& sigencode = {}) const;
  // DER signature (no sighash byte).
  Bytes sign_transaction(ByteSpan hash) const;
  // 65-byte recoverable signature over algo(message).
  Bytes sign_message(ByteSpan message, bool is_compressed, const MessageHashFn& algo = {}) const;
  Bytes sign_message(std::string_view message, bool is_compressed, const MessageHashFn& algo = {}) const;

  // Opens an envelope made by encrypt_message for this key.
  Bytes decrypt_message(std::string_view encrypted_base64, std::string_view magic = "BIE1") const;
  Bytes decrypt_message(ByteSpan encrypted_base64, std::string_view magic = "BIE1") const;

 private:
  ECPrivkey() = default;
  explicit ECPrivkey(const std::array<std::uint8_t, 32>& secret, int);
  // 64-byte compact signature, low s and low r, self-verified.
  std::array<std::uint8_t, 64> sign_compact(ByteSpan msg_hash) const;

  BigInt secret_;
  std::array<std::uint8_t, 32> secret_bytes_{};
};

// ---------------------------------------------------------------------------
// Module functions

// False on any failure (bad key, bad sizes, bad signature).
bool verify_signature(ByteSpan pubkey, ByteSpan sig64, ByteSpan msg_hash);

Bytes sig_string_from_der_sig(ByteSpan der);
Bytes der_sig_from_sig_string(ByteSpan sig64);
Bytes der_sig_from_r_and_s(const BigInt& r, const BigInt& s);
std::pair<BigInt, BigInt> get_r_and_s_from_der_sig(ByteSpan der);
std::pair<BigInt, BigInt> get_r_and_s_from_sig_string(ByteSpan sig64);
Bytes sig_string_from_r_and_s(const BigInt& r, const BigInt& s);

// Header byte 27 + recid + (4 if compressed), then the 64 bytes.
Bytes construct_sig65(ByteSpan sig64, int recid, bool is_compressed);
// 0x19 "Litecoin Signed Message:\n" compact-size(len) message.
Bytes msg_magic(ByteSpan message);
Bytes msg_magic(std::string_view message);

bool is_secret_within_curve_range(const BigInt& secret);
bool is_secret_within_curve_range(ByteSpan secret);
// Big-endian unsigned.
BigInt string_to_number(ByteSpan b);
// 32 bytes big-endian; ValueError if the value does not fit or is negative.
Bytes number_to_bytes32(const BigInt& v);

const ECPubkey& GENERATOR();
const ECPubkey& POINT_AT_INFINITY();

// The shared library context (created on first use).
const secp256k1_context_struct* ecc_context();
// Creates the context now; on failure logs the cause and throws
// VantorelError("Error: Failed to load libsecp256k1.").
void ecc_startup_check();

}  // namespace vantorel

template <>
struct std::hash<vantorel::ECPubkey> {
  std::size_t operator()(const vantorel::ECPubkey& k) const noexcept { return k.hash_value(); }
};
