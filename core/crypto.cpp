/*
 * Wraps OpenSSL for the program's digests, MACs, key derivation, AES-CBC and ChaCha20, and adds
 * its own base64 and a fallback RIPEMD-160. Password encryption chains these: the password is
 * hashed to a 32-byte AES key, the data is padded and encrypted behind a random IV, and the
 * envelope becomes base64 text; decoding runs the steps backwards. A failed AES decryption
 * surfaces as InvalidPassword, while most malformed arguments give ValueError and library
 * breakdowns a plain std::runtime_error. The state kept between calls is one digest context per
 * thread and a few algorithm objects looked up on first use, so no set-up call is needed.
 */
#include "core/crypto.h"

// SHA-256 and RIPEMD-160 go through the library's own context functions:
// through EVP every digest of a few dozen bytes pays about three times its
// hashing in context set-up and provider dispatch.  Those functions belong
// to the 1.1.1 interface, which OpenSSL 3 still ships.
#define OPENSSL_API_COMPAT 10101
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/i18n.h"
#include "core/util.h"

namespace vantorel {

namespace {

// Lets a unique_ptr own the context, so the many throws between its creation and the return still
// free it, along with the key schedule inside.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The same for digest contexts; for the per-thread one in digest_with it runs when the thread
// ends.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Being [[noreturn]], it can end a failed check without a return after it.
[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("OpenSSL failure: ") + what);
}

// OpenSSL takes these lengths as int; a size above 2147483647 would otherwise turn into a negative
// or cut-off length.
int to_int_len(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) throw ValueError("input too long");
  return static_cast<int>(n);
}

// One digest context per thread, set up again for each digest (cheaper
// than a new context every time).
Bytes digest_with(const EVP_MD* md, ByteSpan data) {
  // If the allocation fails, the null pointer stays for the life of the thread, so later digests
  // on that thread throw as well.
  thread_local const MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_failure("digest context");
  // Sized from the algorithm, 64 bytes for SHA-512 and 20 for RIPEMD-160, because the final call
  // writes without knowing the buffer's size.
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
    openssl_failure("digest");
  out.resize(len);
  return out;
}

// Writes 32 bytes to `out`, which the caller must have room for. `out` may be the input buffer
// itself, since the input is fully absorbed before the result is written.
void sha256_to(ByteSpan data, std::uint8_t* out) {
  SHA256_CTX c;
  if (SHA256_Init(&c) != 1 || SHA256_Update(&c, data.data(), data.size()) != 1 || SHA256_Final(out, &c) != 1)
    openssl_failure("SHA-256");
}

// SHA-512 fetched once from the default provider: the legacy EVP_sha512()
// object makes OpenSSL 3 look the implementation up again on every call.
const EVP_MD* fetched_sha512() {
  static const EVP_MD* md = [] {
    // The fetched object is kept until the process ends and is deliberately not freed; if the
    // fetch fails, the legacy object still gives the same digest, only slower.
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return m ? m : EVP_sha512();
  }();
  return md;
}

// A view, not a copy: the text must outlive the span.
ByteSpan text_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RIPEMD-160 from the cipher library when it has one (OpenSSL 3.0.7+ in the
// default provider, older ones in the legacy provider); nullptr otherwise.
const EVP_MD* library_ripemd160() {
  // The search runs once, and a null outcome is remembered too, so the providers are not tried
  // again for each digest.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (m == nullptr) {
      if (OSSL_PROVIDER_load(nullptr, "legacy") != nullptr) {
        // Loading any provider explicitly switches off OpenSSL's automatic loading of the default
        // one. Without this line, later fetches of ordinary algorithms such as AES could fail.
        OSSL_PROVIDER_load(nullptr, "default");
        m = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
      }
    }
    return static_cast<const EVP_MD*>(m);
  }();
  return md;
}

// Compares the fallback code with known digests before its first use. If a check throws, call_once
// leaves the flag unset, so the next call tests again and throws again instead of returning a
// doubtful hash.
void builtin_ripemd_self_test() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Vector {
      const char* msg;
      const char* hex;
    };
    static const Vector vectors[] = {
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    };
    for (const auto& v : vectors) {
      if (bh2u(detail::ripemd160_builtin(text_span(v.msg))) != v.hex)
        throw std::runtime_error("built-in RIPEMD-160 failed its self-test");
    }
  });
}

bool contains(std::span<const int> values, int v) { return std::find(values.begin(), values.end(), v) != values.end(); }

// Copies the bytes without checking them; pw_decode validates the result as UTF-8 afterwards.
std::string utf8_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// ---------------------------------------------------------------------------
// Versions and errors

bool is_known_pw_hash_version(int version) { return contains(KNOWN_PW_HASH_VERSIONS, version); }
// Known and supported are separate lists: a known number can still be refused by _hash_password,
// which derives a key for version 1 alone.
bool is_supported_pw_hash_version(int version) { return contains(SUPPORTED_PW_HASH_VERSIONS, version); }

// VantorelError is a virtual base, so this most derived class must construct it and supplies the
// message; the ViaVirtualBase tags select base constructors that take no text. Handlers for
// InvalidPassword and for WalletFileException both catch it.
UnexpectedPasswordHashVersion::UnexpectedPasswordHashVersion(int version)
    : VantorelError(_("Unexpected password hash version") + ": " + std::to_string(version) + "\n" +
                      _("You are most likely using an outdated version of Vantorel. Please update.")),
      InvalidPassword(InvalidPassword::ViaVirtualBase{}),
      WalletFileException(WalletFileException::ViaVirtualBase{}),
      version_(version) {}

// Built like the class above, but for a number that is recognised and has no key derivation here.
// Version 2, for instance, gives the hint "password_v2".
UnsupportedPasswordHashVersion::UnsupportedPasswordHashVersion(int version)
    : VantorelError(_("Unsupported password hash version") + ": " + std::to_string(version) + "\n" +
                      "To open this wallet, try 'git checkout password_v" + std::to_string(version) + "'.\n" +
                      "Alternatively, restore from seed."),
      InvalidPassword(InvalidPassword::ViaVirtualBase{}),
      WalletFileException(WalletFileException::ViaVirtualBase{}),
      version_(version) {}

// ---------------------------------------------------------------------------
// Digests

Bytes sha256(ByteSpan data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  sha256_to(data, out.data());
  return out;
}
Bytes sha256(std::string_view text) { return sha256(text_span(text)); }
Bytes sha256d(ByteSpan data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  sha256_to(data, out.data());
  // The second round hashes the first digest in place; see sha256_to on why input and output may
  // be the same buffer.
  sha256_to(out, out.data());
  return out;
}
Bytes sha256d(std::string_view text) { return sha256d(text_span(text)); }
Bytes sha512(ByteSpan data) { return digest_with(fetched_sha512(), data); }

// Tries three sources in turn: the library's direct functions, then a provider's digest, then the
// built-in code after its self-test. Each gives the same 20 bytes, so callers can't tell which one
// ran.
Bytes ripemd(ByteSpan data) {
#ifndef OPENSSL_NO_RMD160
  // The library's own functions, which need no provider.
  {
    Bytes out(RIPEMD160_DIGEST_LENGTH);
    RIPEMD160_CTX c;
    if (RIPEMD160_Init(&c) == 1 && RIPEMD160_Update(&c, data.data(), data.size()) == 1 &&
        RIPEMD160_Final(out.data(), &c) == 1)
      return out;
  }
#endif
  if (const EVP_MD* md = library_ripemd160()) return digest_with(md, data);
  builtin_ripemd_self_test();
  return detail::ripemd160_builtin(data);
}

// The inner digest is the 32 raw SHA-256 bytes, not their hex text; the result has 20 bytes.
Bytes hash_160(ByteSpan data) { return ripemd(sha256(data)); }

Bytes hmac_oneshot(ByteSpan key, ByteSpan msg, std::string_view digest) {
  std::string name(digest);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) openssl_failure("HMAC unavailable");
  std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)> mac_guard(mac, EVP_MAC_free);
  // Fetched only to reject an unknown name with ValueError and to learn the output size; the MAC
  // looks the digest up again by name.
  EVP_MD* md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
  if (md == nullptr) throw ValueError("unsupported hash type " + name);
  std::size_t out_len = static_cast<std::size_t>(EVP_MD_get_size(md));
  EVP_MD_free(md);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) openssl_failure("HMAC context");
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx_guard(ctx, EVP_MAC_CTX_free);
  // The parameter points into `name` rather than copying it, so the local string must live until
  // EVP_MAC_init has run. Size 0 tells OpenSSL to measure the text itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", name.data(), 0), OSSL_PARAM_construct_end()};
  static const std::uint8_t empty_key = 0;
  // A null key pointer means "no key supplied" to EVP_MAC_init, and an empty span may hold one.
  // Pointing at a real byte with length 0 makes it a genuine empty key.
  const std::uint8_t* key_ptr = key.empty() ? &empty_key : key.data();
  if (EVP_MAC_init(ctx, key_ptr, key.size(), params) != 1) openssl_failure("HMAC init");
  if (EVP_MAC_update(ctx, msg.data(), msg.size()) != 1) openssl_failure("HMAC update");
  Bytes out(out_len);
  std::size_t written = 0;
  if (EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1) openssl_failure("HMAC final");
  out.resize(written);
  return out;
}

Bytes pbkdf2_hmac(std::string_view digest, ByteSpan password, ByteSpan salt, std::uint32_t iterations,
                  std::size_t dklen) {
  std::string name(digest);
  // The digest is looked up by name, so an unknown name is reported before the numeric arguments
  // are looked at.
  EVP_MD* md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
  if (md == nullptr) throw ValueError("unsupported hash type " + name);
  std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> md_guard(md, EVP_MD_free);
  if (iterations < 1) throw ValueError("iteration value must be greater than 0.");
  // The length need not match the digest's size: PBKDF2 joins as many digest blocks as it takes
  // and cuts the last one.
  if (dklen < 1) throw ValueError("key length must be greater than 0.");
  Bytes out(dklen);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), to_int_len(password.size()), salt.data(),
                        to_int_len(salt.size()), static_cast<int>(std::min<std::uint32_t>(iterations, INT32_MAX)),
                        md, to_int_len(dklen), out.data()) != 1)
    openssl_failure("PBKDF2");
  return out;
}

Bytes scrypt(ByteSpan password, ByteSpan salt, std::uint64_t n, std::uint64_t r, std::uint64_t p,
             std::size_t dklen, std::uint64_t maxmem) {
  // A power of two has a single bit set, so n & (n - 1) clears it to zero: 16384 & 16383 is 0,
  // whereas 16385 & 16384 leaves 16384 and is refused.
  if (n < 2 || (n & (n - 1)) != 0) throw ValueError("n must be a power of 2 greater than 1");
  if (r == 0 || p == 0) throw ValueError("Invalid parameter combination for n, r, p, maxmem.");
  if (dklen < 1) throw ValueError("dklen must be greater than 0.");
  // Memory needed is about 128 * r * (n + p) bytes; give the library room.
  std::uint64_t need = 128 * r * (n + p + 2);
  // With maxmem 0 the limit is the estimate plus 1 MiB, but at least 32 MiB. For n=16384, r=8, p=1
  // the estimate is 16780288 bytes, so 32 MiB applies; for n=32768 it is 33557504, and the limit
  // rises to 34606080.
  std::uint64_t limit = maxmem != 0 ? maxmem : std::max<std::uint64_t>(need + (1u << 20), 32ull << 20);
  Bytes out(dklen);
  static const char empty = 0;
  // An empty span may carry a null pointer; this hands the library a real address with length 0,
  // as is done for the salt below.
  const char* pw = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
  static const unsigned char empty_salt = 0;
  const unsigned char* s = salt.empty() ? &empty_salt : salt.data();
  // A refusal counts as a bad argument, since it typically means the parameters break scrypt's
  // limits or need more memory than `limit` allows.
  if (EVP_PBE_scrypt(pw, password.size(), s, salt.size(), n, r, p, limit, out.data(), out.size()) != 1)
    throw ValueError("Invalid parameter combination for n, r, p, maxmem.");
  return out;
}

// ---------------------------------------------------------------------------
// AES

Bytes append_PKCS7_padding(ByteSpan data) {
  // Gives 1 to 16, never 0: 20 bytes get 12 bytes of value 12, and 16 bytes get a whole extra
  // block of value 16. The last byte is therefore a count in every case, which strip_PKCS7_padding
  // depends on.
  std::size_t padlen = 16 - (data.size() % 16);
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), padlen, static_cast<std::uint8_t>(padlen));
  return out;
}

// Inverse of append_PKCS7_padding. The range check on the count comes before the loop, so
// data.size() - padlen can't wrap below zero.
Bytes strip_PKCS7_padding(ByteSpan data) {
  if (data.empty() || data.size() % 16 != 0) throw InvalidPadding("invalid length");
  std::size_t padlen = data.back();
  if (padlen == 0 || padlen > 16) throw InvalidPadding("invalid padding byte (out of range)");
  // Each counted byte must repeat the count: an ending of 07 02 03 claims three padding bytes and
  // fails at the 07.
  for (std::size_t i = data.size() - padlen; i < data.size(); ++i) {
    if (data[i] != padlen) throw InvalidPadding("invalid padding byte (inconsistent)");
  }
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(padlen));
}

namespace {

// The key's length picks the AES variant, so the 32-byte password hash means AES-256. OpenSSL is
// never told how long the key buffer is, so other lengths must be stopped here before it reads
// past the end.
const EVP_CIPHER* aes_cbc_for_key(ByteSpan key) {
  if (key.size() == 16) return EVP_aes_128_cbc();
  if (key.size() == 32) return EVP_aes_256_cbc();
  if (key.size() == 24) return EVP_aes_192_cbc();
  throw ValueError("Invalid key size (" + std::to_string(key.size() * 8) + ") for AES.");
}

// Raw CBC over whole blocks (no library padding).
Bytes aes_cbc(ByteSpan key, ByteSpan iv, ByteSpan data, bool encrypt) {
  const EVP_CIPHER* cipher = aes_cbc_for_key(key);
  // The library reads 16 IV bytes without being given a length.
  if (iv.size() != 16) throw ValueError("Invalid IV size (" + std::to_string(iv.size()) + ") for CBC.");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failure("cipher context");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    openssl_failure("AES init");
  // The callers add and strip the padding themselves. With the library's padding left on,
  // encryption would pad twice and decryption would remove the bytes that strip_PKCS7_padding
  // expects to see.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(data.size() + 16);
  int len = 0, total = 0;
  if (!data.empty()) {
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), to_int_len(data.size())) != 1)
      openssl_failure("AES update");
    total = len;
  }
  // With padding off this fails if a partial block is left over. Encryption avoids that by padding
  // first, decryption by checking the length before the call.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &len) != 1) openssl_failure("AES final");
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace

// The result holds the ciphertext only, 1 to 16 bytes longer than the data; keeping the IV is up
// to the caller.
Bytes aes_encrypt_with_iv(ByteSpan key, ByteSpan iv, ByteSpan data) {
  return aes_cbc(key, iv, append_PKCS7_padding(data), true);
}

Bytes aes_decrypt_with_iv(ByteSpan key, ByteSpan iv, ByteSpan data) {
  // Padded ciphertext has at least one block and only whole ones, so any other length is treated
  // like a failed decryption.
  if (data.empty() || data.size() % 16 != 0) throw InvalidPassword();
  Bytes plain = aes_cbc(key, iv, data, false);
  try {
    return strip_PKCS7_padding(plain);
  } catch (const InvalidPadding&) {
    // A wrong key shows up as garbage padding, hence the translation. The reverse doesn't hold:
    // garbage ending in byte 01 passes, roughly once in 256 tries, which is why pw_decode also
    // checks UTF-8 and pw_decode_with_version_and_mac a hash.
    throw InvalidPassword();
  }
}

// The envelope is the 16-byte IV followed by the ciphertext, so 20 bytes of message become 16 + 32
// = 48. A fresh random IV makes equal messages encrypt differently.
Bytes EncodeAES_bytes(ByteSpan secret, ByteSpan msg) {
  Bytes iv(16);
  random_bytes(iv);
  Bytes ct = aes_encrypt_with_iv(secret, iv, msg);
  iv.insert(iv.end(), ct.begin(), ct.end());
  return iv;
}

// An envelope of exactly 16 bytes passes this check but leaves no ciphertext, and
// aes_decrypt_with_iv refuses it; the shortest usable one has 32 bytes.
Bytes DecodeAES_bytes(ByteSpan secret, ByteSpan envelope) {
  if (envelope.size() < 16) throw InvalidPassword();
  return aes_decrypt_with_iv(secret, envelope.first(16), envelope.subspan(16));
}

std::string EncodeAES_base64(ByteSpan secret, ByteSpan msg) { return base64_encode(EncodeAES_bytes(secret, msg)); }

// Malformed base64 gives ValueError, not InvalidPassword, because it is decoded before any
// decryption.
Bytes DecodeAES_base64(ByteSpan secret, std::string_view b64) { return DecodeAES_bytes(secret, base64_decode(b64)); }

// ---------------------------------------------------------------------------
// Base64

namespace {
// The decoding table below is derived from this string, so the two directions can't drift apart.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(ByteSpan data) {
  // Four characters per started group of three bytes, prefilled with '=' so that the padding is
  // already in place. Four bytes give (4 + 2) / 3 * 4 = 8 characters, of which six are
  // overwritten.
  std::string out((data.size() + 2) / 3 * 4, '=');
  char* dst = out.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *dst++ = kB64[(v >> 18) & 63];
    *dst++ = kB64[(v >> 12) & 63];
    *dst++ = kB64[(v >> 6) & 63];
    *dst++ = kB64[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte makes two digits and two leftover bytes make three, with zero bits filling
    // the gap: the single byte "M" (0x4D) gives the values 19 and 16, hence "TQ==".
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
    *dst++ = kB64[(v >> 18) & 63];
    *dst++ = kB64[(v >> 12) & 63];
    if (rest == 2) *dst++ = kB64[(v >> 6) & 63];
  }
  return out;
}

namespace {
// Decoding classes of each byte: 0..63 a digit, then padding, blank, other.
constexpr std::int8_t kB64Pad = -1, kB64Blank = -2, kB64Bad = -3;
// Filled at compile time in a fixed order: every entry starts as bad, then digits, '=' and blanks
// overwrite theirs. The other classes are negative, so one test against 0 tells a digit from the
// rest.
struct B64Table {
  std::int8_t v[256];
  constexpr B64Table() : v{} {
    for (int i = 0; i < 256; ++i) v[i] = kB64Bad;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
    v[static_cast<unsigned char>('=')] = kB64Pad;
    for (char c : {' ', '\n', '\r', '\t', '\v', '\f'}) v[static_cast<unsigned char>(c)] = kB64Blank;
  }
};
constexpr B64Table kB64Decode;
}  // namespace

Bytes base64_decode(std::string_view text) {
  // First pass: validate and measure without copying.  Errors keep their
  // precedence: a bad character anywhere, then the padding rules.
  std::size_t digits = 0, pad = 0, trailing = 0;
  // `trailing` counts the '=' signs since the last digit, while `pad` counts them all; blanks
  // change neither.
  for (char c : text) {
    const std::int8_t k = kB64Decode.v[static_cast<unsigned char>(c)];
    if (k >= 0) {
      ++digits;
      trailing = 0;
    } else if (k == kB64Pad) {
      ++pad;
      ++trailing;
    } else if (k == kB64Bad) {
      throw ValueError("Invalid base64-encoded string");
    }
  }
  // Blanks don't count towards the groups of four. "TQ=" has 2 + 1 = 3 characters and is refused.
  if ((digits + pad) % 4 != 0 || trailing > 2) throw ValueError("Incorrect padding");
  // More padding than trailing padding means a '=' stands before a digit: "TQ==TWFu" has pad 2 but
  // trailing 0.
  if (pad > trailing) throw ValueError("Invalid base64-encoded string");
  if (pad > 0 && digits % 4 < 2) throw ValueError("Invalid base64-encoded string");
  // After the checks the remainder is 0, 2 or 3 digits, worth 0, 1 or 2 bytes, so the size is
  // exact and the second pass needs no bounds checks. "TWFuTWE=" has 7 digits: 3 + 2 = 5 bytes.
  Bytes out(digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1));
  std::uint8_t* dst = out.data();
  std::uint32_t v = 0;
  int n = 0;
  for (char c : text) {
    const std::int8_t k = kB64Decode.v[static_cast<unsigned char>(c)];
    if (k < 0) continue;
    v = (v << 6) | static_cast<std::uint32_t>(k);
    if (++n == 4) {
      *dst++ = static_cast<std::uint8_t>(v >> 16);
      *dst++ = static_cast<std::uint8_t>(v >> 8);
      *dst++ = static_cast<std::uint8_t>(v);
      v = 0;
      n = 0;
    }
  }
  if (n == 3) {
    // Three digits hold 18 bits; shifting by the absent digit's 6 lines them up as in a full
    // group, and the 2 surplus low bits are dropped.
    v <<= 6;
    *dst++ = static_cast<std::uint8_t>(v >> 16);
    *dst++ = static_cast<std::uint8_t>(v >> 8);
  } else if (n == 2) {
    // Two digits hold 12 bits, of which the top 8 form the byte; the other 4 are dropped.
    v <<= 12;
    *dst++ = static_cast<std::uint8_t>(v >> 16);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Password encryption

Bytes _hash_password(std::string_view password, int version) {
  // An unrecognised number and a recognised one without a derivation raise different errors,
  // because the advice to the user differs.
  if (!is_known_pw_hash_version(version)) throw UnexpectedPasswordHashVersion(version);
  if (version == 1) return sha256d(password);
  throw UnsupportedPasswordHashVersion(version);
}

// The text carries neither the version nor a checksum, so the caller must remember which version
// to pass to pw_decode_bytes.
std::string pw_encode_bytes(ByteSpan data, std::string_view password, int version) {
  if (!is_known_pw_hash_version(version)) throw UnexpectedPasswordHashVersion(version);
  Bytes key = _hash_password(password, version);
  return base64_encode(EncodeAES_bytes(key, data));
}

// Only the padding is checked here, so a wrong password can now and then return garbage instead of
// throwing; callers need a check of their own.
Bytes pw_decode_bytes(std::string_view text, std::string_view password, int version) {
  if (!is_known_pw_hash_version(version)) throw UnexpectedPasswordHashVersion(version);
  Bytes envelope = base64_decode(text);
  Bytes key = _hash_password(password, version);
  return DecodeAES_bytes(key, envelope);
}

std::string pw_encode(std::string_view text, const std::optional<std::string>& password, int version) {
  // Without a password, or with an empty one, the text comes back unencrypted.
  if (!password || password->empty()) return std::string(text);
  return pw_encode_bytes(text_span(text), *password, version);
}

std::string pw_decode(std::string_view text, const std::optional<std::string>& password, int version) {
  if (!password) return std::string(text);
  std::string plain = utf8_text(pw_decode_bytes(text, *password, version));
  // Catches a wrong key whose garbage happened to end in valid padding.
  if (!is_valid_utf8(plain)) throw InvalidPassword();
  return plain;
}

// The blob is one version byte, the IV and ciphertext, then the first 4 bytes of the plaintext's
// SHA-256. For 20 bytes of data that is 1 + 48 + 4 = 53 bytes, or 72 base64 characters.
std::string pw_encode_with_version_and_mac(ByteSpan data, std::string_view password) {
  const int version = PW_HASH_VERSION_LATEST;
  Bytes key = _hash_password(password, version);
  Bytes blob{static_cast<std::uint8_t>(version)};
  Bytes env = EncodeAES_bytes(key, data);
  blob.insert(blob.end(), env.begin(), env.end());
  Bytes mac = sha256(data);
  blob.insert(blob.end(), mac.begin(), mac.begin() + 4);
  return base64_encode(blob);
}

Bytes pw_decode_with_version_and_mac(std::string_view text, std::string_view password) {
  Bytes blob = base64_decode(text);
  if (blob.empty()) throw InvalidPassword();
  // The version is judged before the length, so a blob in an unknown format reports its version
  // rather than a wrong password.
  int version = blob[0];
  if (!is_known_pw_hash_version(version)) throw UnexpectedPasswordHashVersion(version);
  // The minimum is the version byte, a 16-byte IV, one 16-byte cipher block and the 4 check bytes:
  // 37.
  if (blob.size() < 1 + 32 + 4) throw InvalidPassword();
  ByteSpan all(blob);
  // Takes off the version byte in front and the 4 check bytes behind: 53 bytes leave the 48 of the
  // envelope.
  ByteSpan encrypted = all.subspan(1, blob.size() - 5);
  ByteSpan mac = all.last(4);
  Bytes key = _hash_password(password, version);
  Bytes plain = DecodeAES_bytes(key, encrypted);
  Bytes check = sha256(plain);
  // The check bytes cover the plaintext, so they can only be compared after decryption.
  if (!std::equal(mac.begin(), mac.end(), check.begin())) throw InvalidPassword();
  return plain;
}

// ---------------------------------------------------------------------------
// ChaCha20

namespace {
// `iv16` must have 16 bytes; the length isn't checked here, and chacha20_encrypt supplies an array
// of that size. A stream cipher holds back no partial block, so there is no final call and the
// output is as long as the input.
Bytes chacha_raw(ByteSpan key, ByteSpan iv16, ByteSpan data) {
  if (key.size() != 32) throw ValueError("ChaCha20 key must be 32 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failure("cipher context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv16.data()) != 1)
    openssl_failure("ChaCha20 init");
  Bytes out(data.size());
  int len = 0;
  if (!data.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), to_int_len(data.size())) != 1)
    openssl_failure("ChaCha20 update");
  return out;
}

CipherCtx aead_init(ByteSpan key, ByteSpan nonce, bool encrypt) {
  if (key.size() != 32) throw ValueError("ChaCha20-Poly1305 key must be 32 bytes");
  if (nonce.size() != 12) throw ValueError("ChaCha20-Poly1305 nonce must be 12 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failure("cipher context");
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since the nonce is read using the length set before.
  if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
    openssl_failure("ChaCha20-Poly1305 init");
  return ctx;
}

void aead_aad(EVP_CIPHER_CTX* ctx, ByteSpan ad) {
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are authenticated but not encrypted. They
  // must go in before any payload.
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), to_int_len(ad.size())) != 1)
    openssl_failure("ChaCha20-Poly1305 aad");
}
}  // namespace

Bytes chacha20_poly1305_encrypt(ByteSpan key, ByteSpan nonce, ByteSpan associated_data, ByteSpan data) {
  CipherCtx ctx = aead_init(key, nonce, true);
  aead_aad(ctx.get(), associated_data);
  Bytes out(data.size() + 16);
  int len = 0;
  if (!data.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), to_int_len(data.size())) != 1)
    openssl_failure("ChaCha20-Poly1305 update");
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + data.size(), &len) != 1) openssl_failure("ChaCha20-Poly1305 final");
  // The tag exists only after the final call. It goes right behind the ciphertext, where
  // chacha20_poly1305_decrypt looks for it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + data.size()) != 1)
    openssl_failure("ChaCha20-Poly1305 tag");
  return out;
}

Bytes chacha20_poly1305_decrypt(ByteSpan key, ByteSpan nonce, ByteSpan associated_data, ByteSpan data) {
  if (data.size() < 16) throw ValueError("invalid tag");
  CipherCtx ctx = aead_init(key, nonce, false);
  aead_aad(ctx.get(), associated_data);
  std::size_t ct_len = data.size() - 16;
  Bytes out(ct_len + 16);
  int len = 0;
  if (ct_len != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data(), to_int_len(ct_len)) != 1)
    openssl_failure("ChaCha20-Poly1305 update");
  // Copied because the control call takes a non-const pointer, while `data` is read-only.
  std::array<std::uint8_t, 16> tag{};
  std::copy(data.end() - 16, data.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1)
    openssl_failure("ChaCha20-Poly1305 tag");
  // This call compares the tags, so the expected one had to be set before it. Until it succeeds
  // the decrypted bytes are unverified; on a mismatch the throw discards them.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + ct_len, &len) != 1) throw ValueError("invalid tag");
  out.resize(ct_len);
  return out;
}

// Decrypts as well, because XOR with the same key stream undoes itself. The block counter restarts
// at zero in every call, so a key and nonce pair must not be used for two different messages.
Bytes chacha20_encrypt(ByteSpan key, ByteSpan nonce, ByteSpan data) {
  if (nonce.size() != 8)
    throw std::invalid_argument("unexpected nonce size: " + std::to_string(nonce.size()) + " (expected: 8)");
  // The library's 16-byte IV is the little-endian block counter followed by
  // the nonce; a zero 64-bit counter then the 64-bit nonce gives the
  // original (64-bit nonce) ChaCha20.
  std::array<std::uint8_t, 16> iv{};
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 8);
  return chacha_raw(key, iv, data);
}

void check_cipher_library() {
  if (EVP_aes_256_cbc() == nullptr || EVP_aes_128_cbc() == nullptr || EVP_chacha20() == nullptr ||
      EVP_chacha20_poly1305() == nullptr)
    throw std::runtime_error("The OpenSSL cipher library (libcrypto) with AES and ChaCha20 could not be loaded.");
  // The getters above can return objects even when no provider implements them; a fetch shows
  // whether an implementation is really there.
  EVP_CIPHER* probe = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  bool ok = probe != nullptr && aes != nullptr;
  // Both are released before the result is acted on, so the throw leaks nothing; freeing null does
  // nothing.
  EVP_CIPHER_free(probe);
  EVP_CIPHER_free(aes);
  if (!ok) throw std::runtime_error("The OpenSSL cipher library (libcrypto) with AES and ChaCha20 could not be loaded.");
}

// ---------------------------------------------------------------------------
// Built-in RIPEMD-160 (Dobbertin, Bosselaers, Preneel)

namespace detail {
namespace {

// `n` must lie between 1 and 31, as a shift by 32 is undefined; the callers use 10 and table
// values from 5 to 15.
constexpr std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Entry j names the message word that step j of the left line adds. Each run of 16 entries uses
// every word once; step 16, for example, takes word 7.
constexpr std::uint8_t RL[80] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                                 10, 6, 15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                                 2,  7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                                 14, 5, 6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
// The same for the right line, which reads the words in another order.
constexpr std::uint8_t RR[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,
                                 0,  13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,
                                 11, 8,  12, 2,  10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13,
                                 9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
// Left-rotation count for each step of the left line; SR holds those of the right line.
constexpr std::uint8_t SL[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                                 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                                 14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                                 8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr std::uint8_t SR[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                                 12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                                 12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                                 12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// One constant per round of 16 steps, picked by j / 16; KR serves the right line.
constexpr std::uint32_t KL[5] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xA953FD4Eu};
constexpr std::uint32_t KR[5] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x7A6D76E9u, 0x00000000u};

// `j` runs from 0 to 79 and selects one function per 16 steps. The right line passes 79 - j and so
// goes through the functions in reverse, starting with the default case.
constexpr std::uint32_t f(int j, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  switch (j / 16) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

// Mixes one 64-byte block into the state `h`. Two lines of 80 steps start from the same state, run
// independently, and are added together at the end.
void compress(std::uint32_t h[5], const std::uint8_t* block) {
  std::uint32_t X[16];
  for (int i = 0; i < 16; ++i) {
    // Assembled byte by byte as little-endian, so the result doesn't depend on the machine's byte
    // order.
    X[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
           (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
  }
  std::uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
  std::uint32_t ar = h[0], br = h[1], cr = h[2], dr = h[3], er = h[4];
  for (int j = 0; j < 80; ++j) {
    // The new value is computed from all five registers before they shift along by one place, so
    // it has to wait in `t` until bl has been copied.
    std::uint32_t t = rol(al + f(j, bl, cl, dl) + X[RL[j]] + KL[j / 16], SL[j]) + el;
    al = el;
    el = dl;
    dl = rol(cl, 10);
    cl = bl;
    bl = t;
    t = rol(ar + f(79 - j, br, cr, dr) + X[RR[j]] + KR[j / 16], SR[j]) + er;
    ar = er;
    er = dr;
    dr = rol(cr, 10);
    cr = br;
    br = t;
  }
  // Kept aside until the end, because the old h[0] is still needed for h[4].
  std::uint32_t t = h[1] + cl + dr;
  h[1] = h[2] + dl + er;
  h[2] = h[3] + el + ar;
  h[3] = h[4] + al + br;
  h[4] = h[0] + bl + cr;
  h[0] = t;
}

}  // namespace

Bytes ripemd160_builtin(ByteSpan data) {
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::size_t full = data.size() / 64;
  for (std::size_t i = 0; i < full; ++i) compress(h, data.data() + 64 * i);
  std::uint8_t tail[128] = {};
  std::size_t rest = data.size() - full * 64;
  // With no bytes left over the data pointer may be null, which memcpy must not be given even for
  // length 0.
  if (rest != 0) std::memcpy(tail, data.data() + full * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and the 8 length bytes must fit behind the remainder: 55 bytes make 55 + 9 =
  // 64 and fit one block, 56 need a second.
  std::size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The message length in bits goes in the last 8 bytes, lowest byte first: "abc" stores 24 in
  // tail[56]. The space between the marker and the length stays zero from the initialisation.
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress(h, tail);
  if (tail_len == 128) compress(h, tail + 64);
  Bytes out(20);
  // The state words are written lowest byte first, matching how compress reads its input.
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 4; ++b) out[static_cast<std::size_t>(4 * i + b)] = static_cast<std::uint8_t>(h[i] >> (8 * b));
  return out;
}

}  // namespace detail

}  // namespace vantorel
