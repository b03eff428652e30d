#include "wallet/rsa.h"

#include <mutex>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "core/util.h"

namespace vantorel {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

[[noreturn]] void bn_failure() { throw std::runtime_error("big-number arithmetic failed"); }

Bn new_bn() {
  Bn b(BN_new());
  if (!b) bn_failure();
  return b;
}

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
  if (k < message.size() + 11) return {};
  Bytes out(k, 0xff);
  out[0] = 0x00;
  out[1] = 0x01;
  out[k - message.size() - 1] = 0x00;
  std::copy(message.begin(), message.end(), out.end() - static_cast<std::ptrdiff_t>(message.size()));
  return out;
}

}  // namespace

struct RSAKey::Blinding {
  std::mutex mutex;
  Bn blinder, unblinder;
};

RSAKey::RSAKey(Int n_, Int e_, Int d_, Int p_, Int q_, Int dP_, Int dQ_, Int qInv_)
    : n(std::move(n_)),
      e(std::move(e_)),
      d(std::move(d_)),
      p(std::move(p_)),
      q(std::move(q_)),
      dP(std::move(dP_)),
      dQ(std::move(dQ_)),
      qInv(std::move(qInv_)),
      blinding_(std::make_shared<Blinding>()) {
  if ((n != 0) != (e != 0)) throw ValueError("RSA key needs both n and e");
}

std::size_t RSAKey::key_length() const {
  return n == 0 ? 0 : static_cast<std::size_t>(boost::multiprecision::msb(n)) + 1;
}

std::size_t RSAKey::signature_length() const { return (key_length() + 7) / 8; }

bool RSAKey::verify(ByteSpan signature, ByteSpan message) const {
  const std::size_t k = signature_length();
  if (k == 0 || signature.size() != k) return false;
  const Bn s = to_bn(signature), bn_n = to_bn(n), bn_e = to_bn(e);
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
  return verify(signature, concat(PREFIX_RSA_SHA1, h)) || verify(signature, concat(PREFIX_RSA_SHA1_NO_NULL, h));
}

Bytes RSAKey::sign(ByteSpan message) const {
  if (!hasPrivateKey()) throw ValueError("RSA key has no private part");
  const std::size_t k = signature_length();
  const Bytes padded = pkcs1_pad(message, k);
  if (padded.empty()) throw ValueError("Message too long for the RSA key");
  const Bn bn_n = to_bn(n);
  Bn m = to_bn(padded);
  if (BN_cmp(m.get(), bn_n.get()) >= 0) throw ValueError("Padded message not below the RSA modulus");

  BnCtx ctx(BN_CTX_new());
  if (!ctx) bn_failure();
  std::lock_guard lock(blinding_->mutex);
  Blinding& b = *blinding_;
  if (!b.unblinder) {
    // A random unblinder in [2, n) that is invertible mod n, and its blinder
    // (r^-1)^e mod n.
    const Bn bn_e = to_bn(e);
    while (true) {
      Bn r = to_bn(randrange(Int(n - 1)) + 1);
      Bn inv(BN_mod_inverse(nullptr, r.get(), bn_n.get(), ctx.get()));
      if (!inv) continue;
      Bn blinder = new_bn();
      if (!BN_mod_exp(blinder.get(), inv.get(), bn_e.get(), bn_n.get(), ctx.get())) bn_failure();
      b.unblinder = std::move(r);
      b.blinder = std::move(blinder);
      break;
    }
  }
  Bn x = new_bn();
  if (!BN_mod_mul(x.get(), m.get(), b.blinder.get(), bn_n.get(), ctx.get())) bn_failure();

  Bn c = new_bn();
  if (p != 0 && q != 0) {
    const Bn bn_p = to_bn(p), bn_q = to_bn(q), bn_dp = to_bn(dP), bn_dq = to_bn(dQ), bn_qinv = to_bn(qInv);
    BN_set_flags(bn_dp.get(), BN_FLG_CONSTTIME);
    BN_set_flags(bn_dq.get(), BN_FLG_CONSTTIME);
    Bn s1 = new_bn(), s2 = new_bn(), h = new_bn(), t = new_bn();
    if (!BN_mod_exp(s1.get(), x.get(), bn_dp.get(), bn_p.get(), ctx.get()) ||
        !BN_mod_exp(s2.get(), x.get(), bn_dq.get(), bn_q.get(), ctx.get()) ||
        !BN_mod_sub(t.get(), s1.get(), s2.get(), bn_p.get(), ctx.get()) ||
        !BN_mod_mul(h.get(), t.get(), bn_qinv.get(), bn_p.get(), ctx.get()) ||
        !BN_mul(t.get(), h.get(), bn_q.get(), ctx.get()) || !BN_add(c.get(), t.get(), s2.get()))
      bn_failure();
  } else {
    const Bn bn_d = to_bn(d);
    BN_set_flags(bn_d.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp(c.get(), x.get(), bn_d.get(), bn_n.get(), ctx.get())) bn_failure();
  }
  Bn out = new_bn();
  if (!BN_mod_mul(out.get(), c.get(), b.unblinder.get(), bn_n.get(), ctx.get()) ||
      !BN_mod_sqr(b.blinder.get(), b.blinder.get(), bn_n.get(), ctx.get()) ||
      !BN_mod_sqr(b.unblinder.get(), b.unblinder.get(), bn_n.get(), ctx.get()))
    bn_failure();
  return bn_to_bytes(out.get(), k);
}

Bytes RSAKey::hashAndSign(ByteSpan message) const { return sign(concat(PREFIX_RSA_SHA1, digest(EVP_sha1(), message))); }

void check_random_source() {
  Bytes sample(1000);
  random_bytes(sample);
  uLongf size = compressBound(static_cast<uLong>(sample.size()));
  Bytes packed(size);
  if (compress(packed.data(), &size, sample.data(), static_cast<uLong>(sample.size())) != Z_OK || size < 901)
    throw VantorelError("The operating system's random source failed its check");
}

}  // namespace vantorel
