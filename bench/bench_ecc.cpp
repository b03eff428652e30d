// ECDSA through the key classes against bare libsecp256k1 calls on the same
// context, in one run, so the ratios can be read off directly; and the
// password decryption of a seed phrase.
//
// Our sign grinds for a low r (on average two library signatures per call)
// and verifies its result, so three bare baselines are given: a single
// library signature, a single signature plus a verification, and the same
// grind plus a verification.
#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/ecc.h"

using namespace vantorel;

namespace {

// Times signing, verification, message signing and seed decryption through the wrapper classes,
// with direct library calls as the yardstick for the ECDSA part. The inputs are static tables
// built on first use: signatures() signs the digests of hashes() with key(), and lib_pubkey()
// parses the public half of that same key, so both sides work on identical data. The loops walk
// the 1024 digests with i++ % kHashes, and the index that picks a digest also picks its signature.
// A library sign, verify or parse that fails aborts the process, so failed work never yields a
// figure.
constexpr std::size_t kHashes = 1024;

// Digest i is the hash of the text "bench i", so the inputs repeat from run to run.
const std::vector<Bytes>& hashes() {
  static const std::vector<Bytes> h = [] {
    std::vector<Bytes> v;
    for (std::size_t i = 0; i < kHashes; ++i) v.push_back(sha256(std::string_view("bench " + std::to_string(i))));
    return v;
  }();
  return h;
}

const ECPrivkey& key() {
  static const ECPrivkey k(sha256(std::string_view("bench key")));
  return k;
}

const secp256k1_context* lib() { return ecc_context(); }

// Callers do this parse before their timed loop, so the bare figures hold no key decoding.
secp256k1_pubkey lib_pubkey() {
  secp256k1_pubkey pk;
  const Bytes b = key().get_public_key_bytes();
  if (secp256k1_ec_pubkey_parse(lib(), &pk, b.data(), b.size()) != 1) std::abort();
  return pk;
}

// Keeps the order of hashes(): signatures()[j] belongs to hashes()[j], and the verify benchmarks
// depend on that pairing.
const std::vector<Bytes>& signatures() {
  static const std::vector<Bytes> s = [] {
    std::vector<Bytes> v;
    for (const auto& h : hashes()) v.push_back(key().sign(h));
    return v;
  }();
  return s;
}

void BM_OurSign(benchmark::State& state) {
  const ECPrivkey& k = key();
  std::size_t i = 0;
  for (auto _ : state) {
    Bytes sig = k.sign(hashes()[i++ % kHashes]);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_OurSign);

void BM_OurSignTransactionDer(benchmark::State& state) {
  const ECPrivkey& k = key();
  std::size_t i = 0;
  for (auto _ : state) {
    Bytes sig = k.sign_transaction(hashes()[i++ % kHashes]);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_OurSignTransactionDer);

void BM_BareSign(benchmark::State& state) {
  // Copied out before the loop so that only library work is timed.
  const auto secret = key().secret_array();
  const secp256k1_context* c = lib();
  std::size_t i = 0;
  for (auto _ : state) {
    secp256k1_ecdsa_signature sig;
    // The two null arguments select the library's default deterministic nonce without extra
    // entropy; a return of 1 means success.
    if (secp256k1_ecdsa_sign(c, &sig, hashes()[i++ % kHashes].data(), secret.data(), nullptr, nullptr) != 1)
      std::abort();
    benchmark::DoNotOptimize(sig.data);
  }
}
BENCHMARK(BM_BareSign);

void BM_BareSignPlusVerify(benchmark::State& state) {
  const auto secret = key().secret_array();
  const secp256k1_pubkey pk = lib_pubkey();
  const secp256k1_context* c = lib();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint8_t* h = hashes()[i++ % kHashes].data();
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_sign(c, &sig, h, secret.data(), nullptr, nullptr) != 1) std::abort();
    if (secp256k1_ecdsa_verify(c, &sig, h, &pk) != 1) std::abort();
    benchmark::DoNotOptimize(sig.data);
  }
}
BENCHMARK(BM_BareSignPlusVerify);

void BM_BareSignLowRPlusVerify(benchmark::State& state) {
  const auto secret = key().secret_array();
  const secp256k1_pubkey pk = lib_pubkey();
  const secp256k1_context* c = lib();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint8_t* h = hashes()[i++ % kHashes].data();
    secp256k1_ecdsa_signature sig;
    std::uint8_t compact[64];
    // The default nonce function reads 32 bytes of extra entropy, so the small counter sits in a
    // zeroed buffer of that size.
    std::uint8_t counter[32] = {};
    if (secp256k1_ecdsa_sign(c, &sig, h, secret.data(), nullptr, nullptr) != 1) std::abort();
    // The compact form is r followed by s, 32 big-endian bytes each, so compact[0] is the top byte
    // of r.
    secp256k1_ecdsa_signature_serialize_compact(c, compact, &sig);
    // A top byte of 0x9a has bit 0x80 set and causes another try; 0x4c ends the loop. Counting
    // starts at 1 because the first attempt passed no extra entropy at all.
    for (unsigned n = 1; compact[0] & 0x80; ++n) {
      std::memcpy(counter, &n, sizeof n);  // little-endian host
      if (secp256k1_ecdsa_sign(c, &sig, h, secret.data(), nullptr, counter) != 1) std::abort();
      secp256k1_ecdsa_signature_serialize_compact(c, compact, &sig);
    }
    // Only the signature that survived the grind is verified, once.
    if (secp256k1_ecdsa_verify(c, &sig, h, &pk) != 1) std::abort();
    benchmark::DoNotOptimize(compact);
  }
}
BENCHMARK(BM_BareSignLowRPlusVerify);

void BM_OurVerify(benchmark::State& state) {
  // Constructed once outside the loop, so its cost stays out of the figure.
  const ECPubkey pub(key().get_public_key_bytes());
  const auto& sigs = signatures();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t j = i++ % kHashes;
    pub.verify_message_hash(sigs[j], hashes()[j]);
  }
}
BENCHMARK(BM_OurVerify);

void BM_BareVerify(benchmark::State& state) {
  const secp256k1_pubkey pk = lib_pubkey();
  const secp256k1_context* c = lib();
  // Signatures are parsed ahead of time, leaving the elliptic-curve check alone in the loop. The
  // parse reads 64 bytes of r and s, which is the form sign() must return here.
  std::vector<secp256k1_ecdsa_signature> parsed(kHashes);
  for (std::size_t j = 0; j < kHashes; ++j)
    if (secp256k1_ecdsa_signature_parse_compact(c, &parsed[j], signatures()[j].data()) != 1) std::abort();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t j = i++ % kHashes;
    if (secp256k1_ecdsa_verify(c, &parsed[j], hashes()[j].data(), &pk) != 1) std::abort();
  }
}
BENCHMARK(BM_BareVerify);

void BM_VerifySignatureFromBytes(benchmark::State& state) {
  const Bytes pub = key().get_public_key_bytes();
  const auto& sigs = signatures();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t j = i++ % kHashes;
    // Hands over the public key as bytes on every call, where BM_OurVerify reuses one key object.
    benchmark::DoNotOptimize(verify_signature(pub, sigs[j], hashes()[j]));
  }
}
BENCHMARK(BM_VerifySignatureFromBytes);

void BM_SignMessage(benchmark::State& state) {
  const ECPrivkey& k = key();
  for (auto _ : state) {
    Bytes sig = k.sign_message(std::string_view("a message to sign"), true);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_SignMessage);

void BM_PwDecodeSeed(benchmark::State& state) {
  const std::string seed = "abandon ability able about above absent absorb abstract absurd abuse access accident";
  // Encrypted once up front; the loop times decryption only.
  const std::string encoded = pw_encode(seed, std::string("correct horse battery staple"));
  const std::optional<std::string> password = std::string("correct horse battery staple");
  for (auto _ : state) {
    std::string plain = pw_decode(encoded, password);
    benchmark::DoNotOptimize(plain.data());
  }
}
BENCHMARK(BM_PwDecodeSeed);

}  // namespace
