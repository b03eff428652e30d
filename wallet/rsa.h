// RSA keys and PKCS#1 v1.5 signatures (RFC 8017), with the DigestInfo
// prefixes of the digests that certificates and payment requests use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/decimal.h"
#include "core/exceptions.h"

namespace vantorel {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// DER DigestInfo prefixes (the digest follows).
inline constexpr std::array<std::uint8_t, 19> PREFIX_RSA_SHA256 = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
inline constexpr std::array<std::uint8_t, 19> PREFIX_RSA_SHA384 = {
    0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
inline constexpr std::array<std::uint8_t, 19> PREFIX_RSA_SHA512 = {
    0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
// SHA-1 with the NULL algorithm parameter, and without it.
inline constexpr std::array<std::uint8_t, 15> PREFIX_RSA_SHA1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                                                 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
inline constexpr std::array<std::uint8_t, 13> PREFIX_RSA_SHA1_NO_NULL = {0x30, 0x1f, 0x30, 0x07, 0x06, 0x05, 0x2b,
                                                                         0x0e, 0x03, 0x02, 0x1a, 0x04, 0x14};

class RSAKey {
 public:
  using Int = Decimal::Int;

  // A public key (n, e), a private key (all eight numbers), or an empty key
  // (everything 0).  ValueError when only one of n and e is given.
  explicit RSAKey(Int n = 0, Int e = 0, Int d = 0, Int p = 0, Int q = 0, Int dP = 0, Int dQ = 0, Int qInv = 0);

  Int n, e, d, p, q, dP, dQ, qInv;

  bool hasPrivateKey() const { return d != 0; }
  // Bit length of n.
  std::size_t key_length() const;
  // Byte length of n: the length of every signature.
  std::size_t signature_length() const;

  // PKCS#1 v1.5: true when `signature` (exactly the byte length of n, below
  // n) raised to e is 00 01 FF.. 00 `message`.  Callers pass the DigestInfo
  // prefix followed by the digest.
  bool verify(ByteSpan signature, ByteSpan message) const;
  // SHA-1 of the message, accepted in either DigestInfo form.
  bool hashAndVerify(ByteSpan signature, ByteSpan message) const;
  // The private operation on the padded message, by OpenSSL (constant time,
  // blinded).  ValueError without a private key or when the message does
  // not fit the padding.
  Bytes sign(ByteSpan message) const;
  // sign() over the SHA-1 DigestInfo (with NULL) of the message.
  Bytes hashAndSign(ByteSpan message) const;
};

// Checks that the operating system's random source is not obviously broken:
// 1000 random bytes must not compress below 901 bytes.  Throws VantorelError
// otherwise.  Called once at start.
void check_random_source();

}  // namespace vantorel
