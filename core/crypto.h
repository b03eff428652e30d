// Digests, HMAC, key derivation, AES-CBC with PKCS#7 padding, the password
// encryption of keystore secrets (plain and versioned with a check value),
// and the ChaCha20 ciphers.  Stateless; every function takes and returns
// bytes, and text inputs are encoded as UTF-8 first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/exceptions.h"

namespace vantorel {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------
// Password-hash versions

inline constexpr int PW_HASH_VERSION_LATEST = 1;
inline constexpr int KNOWN_PW_HASH_VERSIONS[] = {1, 2};
inline constexpr int SUPPORTED_PW_HASH_VERSIONS[] = {1};

bool is_known_pw_hash_version(int version);
bool is_supported_pw_hash_version(int version);

// ---------------------------------------------------------------------------
// Errors

// Bad PKCS#7 padding.  The decrypting functions turn it into InvalidPassword.
VANTOREL_DEFINE_ERROR(InvalidPadding, VantorelError)

// "Unexpected password hash version: <v>\nYou are most likely using an
// outdated version of Vantorel. Please update."
//
// Both version errors are an InvalidPassword and a WalletFileException.
class UnexpectedPasswordHashVersion : public InvalidPassword, public WalletFileException {
 public:
  explicit UnexpectedPasswordHashVersion(int version);
  int version() const noexcept { return version_; }
  const char* kind() const noexcept override { return "UnexpectedPasswordHashVersion"; }

 private:
  int version_;
};

// "Unsupported password hash version: <v>\nTo open this wallet, try 'git
// checkout password_v<v>'.\nAlternatively, restore from seed."
class UnsupportedPasswordHashVersion : public InvalidPassword, public WalletFileException {
 public:
  explicit UnsupportedPasswordHashVersion(int version);
  int version() const noexcept { return version_; }
  const char* kind() const noexcept override { return "UnsupportedPasswordHashVersion"; }

 private:
  int version_;
};

// ---------------------------------------------------------------------------
// Digests and MAC

Bytes sha256(ByteSpan data);
Bytes sha256(std::string_view text);
Bytes sha256d(ByteSpan data);
Bytes sha256d(std::string_view text);
Bytes sha512(ByteSpan data);
Bytes ripemd(ByteSpan data);
// RIPEMD-160 of SHA-256.
Bytes hash_160(ByteSpan data);

// HMAC of `msg` under `key` with the named digest ("sha256", "sha512", any
// name the cipher library knows).  ValueError "unsupported hash type <name>"
// for an unknown name.
Bytes hmac_oneshot(ByteSpan key, ByteSpan msg, std::string_view digest);

// PBKDF2 with HMAC of the named digest.
Bytes pbkdf2_hmac(std::string_view digest, ByteSpan password, ByteSpan salt, std::uint32_t iterations,
                  std::size_t dklen);
// scrypt (RFC 7914).  ValueError for parameters the library rejects.
Bytes scrypt(ByteSpan password, ByteSpan salt, std::uint64_t n, std::uint64_t r, std::uint64_t p,
             std::size_t dklen, std::uint64_t maxmem = 0);

// ---------------------------------------------------------------------------
// AES-CBC

Bytes append_PKCS7_padding(ByteSpan data);
// InvalidPadding "invalid length", "invalid padding byte (out of range)" or
// "invalid padding byte (inconsistent)".
Bytes strip_PKCS7_padding(ByteSpan data);

// 16-byte key: AES-128, 32-byte key: AES-256 (ValueError otherwise); 16-byte IV.
Bytes aes_encrypt_with_iv(ByteSpan key, ByteSpan iv, ByteSpan data);
// InvalidPassword for a ciphertext of bad length or bad padding.
Bytes aes_decrypt_with_iv(ByteSpan key, ByteSpan iv, ByteSpan data);

// IV (16 random bytes) followed by the ciphertext.
Bytes EncodeAES_bytes(ByteSpan secret, ByteSpan msg);
Bytes DecodeAES_bytes(ByteSpan secret, ByteSpan envelope);
std::string EncodeAES_base64(ByteSpan secret, ByteSpan msg);
Bytes DecodeAES_base64(ByteSpan secret, std::string_view b64);

// ---------------------------------------------------------------------------
// Base64 (standard alphabet, with padding)

std::string base64_encode(ByteSpan data);
// ValueError "Incorrect padding" or "Invalid base64-encoded string" for text
// that is not base64.  ASCII whitespace is ignored.
Bytes base64_decode(std::string_view text);

// ---------------------------------------------------------------------------
// Password encryption

// The AES key of a version (double SHA-256 of the password for version 1).
// UnexpectedPasswordHashVersion for an unknown version,
// UnsupportedPasswordHashVersion for a known one without a derivation.
Bytes _hash_password(std::string_view password, int version);

// An empty or absent password returns the text unchanged.
std::string pw_encode(std::string_view text, const std::optional<std::string>& password,
                      int version = PW_HASH_VERSION_LATEST);
// Only an absent password returns the text unchanged.  InvalidPassword for a
// wrong password or a plaintext that is not UTF-8.
std::string pw_decode(std::string_view text, const std::optional<std::string>& password,
                      int version = PW_HASH_VERSION_LATEST);
std::string pw_encode_bytes(ByteSpan data, std::string_view password, int version = PW_HASH_VERSION_LATEST);
Bytes pw_decode_bytes(std::string_view text, std::string_view password, int version = PW_HASH_VERSION_LATEST);

// base64(version byte | AES envelope | first 4 bytes of SHA-256(plaintext)).
std::string pw_encode_with_version_and_mac(ByteSpan data, std::string_view password);
Bytes pw_decode_with_version_and_mac(std::string_view text, std::string_view password);

// ---------------------------------------------------------------------------
// ChaCha20

// RFC 8439 AEAD: 32-byte key, 12-byte nonce; returns ciphertext + 16-byte tag.
Bytes chacha20_poly1305_encrypt(ByteSpan key, ByteSpan nonce, ByteSpan associated_data, ByteSpan data);
// ValueError "invalid tag" when the tag does not verify.
Bytes chacha20_poly1305_decrypt(ByteSpan key, ByteSpan nonce, ByteSpan associated_data, ByteSpan data);
// ChaCha20 with a 64-bit nonce and a 64-bit block counter starting at 0.
// std::invalid_argument "unexpected nonce size: <n> (expected: 8)".
Bytes chacha20_encrypt(ByteSpan key, ByteSpan nonce, ByteSpan data);

// Checks that the cipher library offers AES-CBC and ChaCha20(-Poly1305);
// throws std::runtime_error naming the missing library otherwise.  Called
// once at start.
void check_cipher_library();

namespace detail {
// The built-in RIPEMD-160 (used when the cipher library has none).
Bytes ripemd160_builtin(ByteSpan data);
}  // namespace detail

}  // namespace vantorel
