// Keystore speed: public keys of 20,000 receiving addresses (first time,
// and again from the memo), the bare BIP32 step for comparison, and the
// legacy scheme's key stretching.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "wallet/keystore.h"

namespace {

using namespace vantorel;

constexpr std::uint32_t kAddresses = 20000;

std::shared_ptr<BIP32_KeyStore> make_keystore() {
  const BIP32Node root = BIP32Node::from_rootseed(Bytes(32, 0x21), "p2wpkh");
  return from_xpub(root.subkey_at_private_derivation("m/84'/2'/0'").to_xpub());
}

// Every iteration builds a fresh keystore, so every key is derived.
void BM_DerivePubkey20000FirstTime(benchmark::State& state) {
  for (auto _ : state) {
    auto ks = make_keystore();
    for (std::uint32_t n = 0; n < kAddresses; ++n) benchmark::DoNotOptimize(ks->derive_pubkey(0, n));
  }
  state.SetItemsProcessed(state.iterations() * kAddresses);
}
BENCHMARK(BM_DerivePubkey20000FirstTime)->Unit(benchmark::kMillisecond);

// The same keys asked for again: answered from the memo.
void BM_DerivePubkey20000Cached(benchmark::State& state) {
  auto ks = make_keystore();
  for (std::uint32_t n = 0; n < kAddresses; ++n) ks->derive_pubkey(0, n);
  for (auto _ : state) {
    for (std::uint32_t n = 0; n < kAddresses; ++n) benchmark::DoNotOptimize(ks->derive_pubkey(0, n));
  }
  state.SetItemsProcessed(state.iterations() * kAddresses);
}
BENCHMARK(BM_DerivePubkey20000Cached)->Unit(benchmark::kMillisecond);

// One public BIP32 step on the raw key and chain code, for comparison.
void BM_CkdPubStep(benchmark::State& state) {
  const BIP32Node branch = BIP32Node::from_xkey(*make_keystore()->xpub()).subkey_at_public_derivation("m/0");
  const Bytes pubkey = branch.eckey().get_public_key_bytes(true);
  std::uint32_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(CKD_pub(pubkey, branch.chaincode(), n++ % kAddresses));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CkdPubStep);

// 100000 SHA-256 rounds of the legacy scheme.
void BM_OldKeystoreStretchKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Old_KeyStore::stretch_key("0123456789abcdef0123456789abcdef"));
}
BENCHMARK(BM_OldKeystoreStretchKey)->Unit(benchmark::kMillisecond);

// Legacy public keys of 1000 addresses (no memo).
void BM_OldKeystoreDerivePubkey(benchmark::State& state) {
  auto ks = from_old_mpk(Old_KeyStore::mpk_from_seed("0123456789abcdef0123456789abcdef"));
  for (auto _ : state) {
    for (std::uint32_t n = 0; n < 1000; ++n) benchmark::DoNotOptimize(ks->derive_pubkey(0, n));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_OldKeystoreDerivePubkey)->Unit(benchmark::kMillisecond);

}  // namespace
