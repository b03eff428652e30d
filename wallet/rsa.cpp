/*
 * Checks and creates PKCS#1 v1.5 RSA signatures through OpenSSL, and tests the system's random
 * source with zlib. The key's numbers are turned into OpenSSL big numbers for each operation, by
 * way of big-endian bytes. Verification builds the complete padded block it expects and compares
 * it with the signature raised to e, so nothing is parsed out of the recovered block. Signing
 * builds the same block only to reject messages that do not fit, then passes the unpadded message
 * to OpenSSL, which pads it itself. The hashing variants put a DigestInfo prefix before a SHA-1
 * digest and go through the same two operations.
 */
#include "wallet/rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include "core/util.h"

namespace vantorel {

namespace {

// BN_clear_free wipes the number before releasing it, which matters because sign() holds d and the
// primes in these.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

[[noreturn]] void bn_failure() { throw std::runtime_error("big-number arithmetic failed"); }

Bn new_bn() {
  Bn b(BN_new());
  if (!b) bn_failure();
  return b;
}

// Big-endian bytes of v, filled with zeros on the left up to `size`, never shortened. Zero gives
// an empty result when no size is asked for; 258 with size 4 gives 00 00 01 02.
Bytes int_to_bytes(const Decimal::Int& v, std::size_t size = 0) {
  Bytes out;
  if (v != 0) boost::multiprecision::export_bits(v, std::back_inserter(out), 8, true);
  if (size > out.size()) out.insert(out.begin(), size - out.size(), 0);
  return out;
}

Bn to_bn(const Decimal::Int& v) {
  const Bytes b = int_to_bytes(v);
  Bn out(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (!out) bn_failure();
  return out;
}

Bn to_bn(ByteSpan b) {
  Bn out(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (!out) bn_failure();
  return out;
}

// Keeps leading zeros, so the result always has `size` bytes; a number too large for that is an
// error, not a truncation.
Bytes bn_to_bytes(const BIGNUM* v, std::size_t size) {
  Bytes out(size);
  if (BN_bn2binpad(v, out.data(), static_cast<int>(size)) < 0) bn_failure();
  return out;
}

Bytes digest(const EVP_MD* md, ByteSpan data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr)) bn_failure();
  return out;
}

template <std::size_t N>
Bytes concat(const std::array<std::uint8_t, N>& prefix, const Bytes& tail) {
  Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// 00 01 FF.. 00 message, in `k` bytes; empty when the message does not fit
// (at least eight FF bytes are required).
Bytes pkcs1_pad(ByteSpan message, std::size_t k) {
  // The 11 bytes are 00 01, eight FF and the closing 00. With k = 256 and a 35-byte SHA-1
  // DigestInfo, the separator lands at index 220 and 218 bytes of FF remain.
  if (k < message.size() + 11) return {};
  Bytes out(k, 0xff);
  out[0] = 0x00;
  out[1] = 0x01;
  out[k - message.size() - 1] = 0x00;
  std::copy(message.begin(), message.end(), out.end() - static_cast<std::ptrdiff_t>(message.size()));
  return out;
}

}  // namespace

RSAKey::RSAKey(Int n_, Int e_, Int d_, Int p_, Int q_, Int dP_, Int dQ_, Int qInv_)
    : n(std::move(n_)),
      e(std::move(e_)),
      d(std::move(d_)),
      p(std::move(p_)),
      q(std::move(q_)),
      dP(std::move(dP_)),
      dQ(std::move(dQ_)),
      qInv(std::move(qInv_)) {
  if ((n != 0) != (e != 0)) throw ValueError("RSA key needs both n and e");
}

std::size_t RSAKey::key_length() const {
  // msb counts bits from 0 and has no answer for 0, hence the separate case and the + 1.
  return n == 0 ? 0 : static_cast<std::size_t>(boost::multiprecision::msb(n)) + 1;
}

// Rounds up to whole bytes: 1024 bits give 128, 1025 bits give 129.
std::size_t RSAKey::signature_length() const { return (key_length() + 7) / 8; }

bool RSAKey::verify(ByteSpan signature, ByteSpan message) const {
  const std::size_t k = signature_length();
  if (k == 0 || signature.size() != k) return false;
  const Bn s = to_bn(signature), bn_n = to_bn(n), bn_e = to_bn(e);
  // s and s + n give the same power modulo n, so only the representative below n is accepted.
  if (BN_cmp(s.get(), bn_n.get()) >= 0) return false;
  const Bytes padded = pkcs1_pad(message, k);
  if (padded.empty()) return false;
  BnCtx ctx(BN_CTX_new());
  Bn m = new_bn();
  if (!ctx || !BN_mod_exp(m.get(), s.get(), bn_e.get(), bn_n.get(), ctx.get())) bn_failure();
  const Bytes got = bn_to_bytes(m.get(), k);
  return constant_time_compare(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()),
                               std::string_view(reinterpret_cast<const char*>(padded.data()), padded.size()));
}

bool RSAKey::hashAndVerify(ByteSpan signature, ByteSpan message) const {
  const Bytes h = digest(EVP_sha1(), message);
  // Signers differ on whether the SHA-1 identifier carries a NULL parameter, and verify() compares
  // whole blocks, so each form needs its own attempt.
  return verify(signature, concat(PREFIX_RSA_SHA1, h)) || verify(signature, concat(PREFIX_RSA_SHA1_NO_NULL, h));
}

Bytes RSAKey::sign(ByteSpan message) const {
  if (!hasPrivateKey()) throw ValueError("RSA key has no private part");
  const std::size_t k = signature_length();
  const Bytes padded = pkcs1_pad(message, k);
  if (padded.empty()) throw ValueError("Message too long for the RSA key");
  if (BN_cmp(to_bn(padded).get(), to_bn(n).get()) >= 0)
    throw ValueError("Padded message not below the RSA modulus");

  // The private operation is OpenSSL's (constant time, blinded): the key
  // is handed over as its numbers, and the message is padded there (PKCS#1
  // v1.5 type 1, no digest added).
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) bn_failure();
  // The builder keeps only pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so
  // they must stay alive here. Growth of the vector moves the owners, not the BIGNUMs.
  std::vector<Bn> keep;
  auto push = [&](const char* name, const Int& v) {
    keep.push_back(to_bn(v));
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get())) bn_failure();
  };
  push(OSSL_PKEY_PARAM_RSA_N, n);
  push(OSSL_PKEY_PARAM_RSA_E, e);
  push(OSSL_PKEY_PARAM_RSA_D, d);
  // Without both primes the key is passed as n, e and d alone.
  if (p != 0 && q != 0) {
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, dP);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv);
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw_key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    throw ValueError("Invalid RSA private key");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw_key);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::size_t len = k;
  Bytes out(k);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1)
    throw ValueError("RSA signing failed");
  // A shorter result is moved right: with len = k - 1, one zero goes in front and the resize cuts
  // the unused last byte.
  if (len != k) out.insert(out.begin(), k - len, 0);
  out.resize(k);
  return out;
}

Bytes RSAKey::hashAndSign(ByteSpan message) const { return sign(concat(PREFIX_RSA_SHA1, digest(EVP_sha1(), message))); }

void check_random_source() {
  Bytes sample(1000);
  random_bytes(sample);
  uLongf size = compressBound(static_cast<uLong>(sample.size()));
  Bytes packed(size);
  // compress takes the buffer's capacity in `size` and leaves the packed length there. Random
  // bytes hardly shrink, while repeating output packs far below 901.
  if (compress(packed.data(), &size, sample.data(), static_cast<uLong>(sample.size())) != Z_OK || size < 901)
    throw VantorelError("The operating system's random source failed its check");
}

}  // namespace vantorel
