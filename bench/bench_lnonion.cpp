// Onion peeling and building against the bare libsecp256k1 calls at their
// heart, in one run, so the ratios can be read off directly:
//   - peeling one layer (ECDH with our node key, HMAC check, decryption,
//     entry parse, blinding of the next key) against one bare ECDH plus one
//     public-key tweak-multiply;
//   - building a 20-hop onion, per hop (the "hop" counter is the time per
//     hop), against one bare ECDH plus one public-key creation.
#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/ecc.h"
#include "lightning/lnonion.h"
#include "lightning/lnrouter.h"
#include "lightning/lnutil.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

constexpr std::size_t kHops = 20;

struct Route {
  std::vector<Bytes> privkeys;
  std::vector<Bytes> pubkeys;
  std::vector<OnionHopsDataSingle> hops_data;
  Bytes session_key = sha256(std::string_view("bench session key"));
  Bytes associated_data = sha256(std::string_view("bench payment hash"));
  OnionPacket packet{Bytes(33, 2), Bytes(HOPS_DATA_SIZE, 0), Bytes(32, 0)};
};

// A 20-edge route of var-onion nodes, its hop entries and its onion.
const Route& route() {
  static const Route r = [] {
    Route r;
    LNPaymentRoute edges;
    for (std::size_t i = 0; i < kHops; ++i) {
      r.privkeys.push_back(sha256(std::string_view("bench node " + std::to_string(i))));
      r.pubkeys.push_back(ECPrivkey(r.privkeys.back()).get_public_key_bytes(true));
      RouteEdge e{PathEdge{r.pubkeys.back(), ShortChannelID::from_components(600000 + i, i, 1)}, 1000, 100, 40,
                  LnFeatures::VAR_ONION_OPT};
      edges.push_back(e);
    }
    auto [hops, amount, cltv] = calc_hops_data_for_payment(edges, 250000000, 700000, Bytes(32, 0xab));
    r.hops_data = std::move(hops);
    r.packet = new_onion_packet(r.pubkeys, r.session_key, r.hops_data, r.associated_data);
    return r;
  }();
  return r;
}

const secp256k1_context* lib() { return ecc_context(); }

secp256k1_pubkey parsed(const Bytes& key) {
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_parse(lib(), &pk, key.data(), key.size()) != 1) std::abort();
  return pk;
}

void BM_ProcessOnionPacket(benchmark::State& state) {
  const Route& r = route();
  for (auto _ : state) {
    ProcessedOnionPacket p = process_onion_packet(r.packet, r.associated_data, r.privkeys[0]);
    benchmark::DoNotOptimize(p.next_packet.hmac().data());
  }
}
BENCHMARK(BM_ProcessOnionPacket);

void BM_BareEcdhPlusTweakMul(benchmark::State& state) {
  const Route& r = route();
  const Bytes packet_key(r.packet.public_key().begin(), r.packet.public_key().end());
  const secp256k1_pubkey pk = parsed(packet_key);
  const Bytes tweak = sha256(std::string_view("bench blinding"));
  std::array<std::uint8_t, 32> secret;
  for (auto _ : state) {
    if (secp256k1_ecdh(lib(), secret.data(), &pk, r.privkeys[0].data(), nullptr, nullptr) != 1) std::abort();
    secp256k1_pubkey next = pk;
    if (secp256k1_ec_pubkey_tweak_mul(lib(), &next, tweak.data()) != 1) std::abort();
    benchmark::DoNotOptimize(secret.data());
    benchmark::DoNotOptimize(next.data);
  }
}
BENCHMARK(BM_BareEcdhPlusTweakMul);

void BM_NewOnionPacket20Hops(benchmark::State& state) {
  const Route& r = route();
  for (auto _ : state) {
    OnionPacket p = new_onion_packet(r.pubkeys, r.session_key, r.hops_data, r.associated_data);
    benchmark::DoNotOptimize(p.hmac().data());
  }
  state.counters["hop"] =
      benchmark::Counter(kHops, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NewOnionPacket20Hops);

void BM_BareEcdhPlusKeyCreate(benchmark::State& state) {
  const Route& r = route();
  const secp256k1_pubkey node = parsed(r.pubkeys[7]);
  std::array<std::uint8_t, 32> secret;
  for (auto _ : state) {
    if (secp256k1_ecdh(lib(), secret.data(), &node, r.session_key.data(), nullptr, nullptr) != 1) std::abort();
    secp256k1_pubkey epk;
    if (secp256k1_ec_pubkey_create(lib(), &epk, r.session_key.data()) != 1) std::abort();
    benchmark::DoNotOptimize(secret.data());
    benchmark::DoNotOptimize(epk.data);
  }
  state.counters["hop"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareEcdhPlusKeyCreate);

}  // namespace
