// Signing a 500-input p2wpkh transaction against the bare library work it
// cannot avoid, in one run: 500 libsecp256k1 signatures with the same
// low-r grind (a counter as extra entropy until r is below 2^255) and a
// verification of each result against its (already parsed) public key.
//
//  - BM_SignTx500VsBareLowR: each iteration signs the transaction once and
//    does the 500 bare grinds once, so both see the same machine load; the
//    counters give the medians ("tx_ms", "bare_ms") and their ratio
//    ("ratio", target at most 1.15); "make_key_ratio" is the same
//    signatures through keys made from their secrets alone (each public key
//    computed again), the cost the signing pass had before.
#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/previous_tx.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/logging.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/tx_sign.h"
#include "core/util.h"

using namespace vantorel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kInputs = 500;

Bytes secret_of(int i) { return sha256(std::string_view("bench sign key " + std::to_string(i))); }

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Setup {
  PartialTransaction tx;
  KeyPairs keypairs;
  // The bare side, in input order: the secrets, their parsed public keys
  // and the signature hash of each input.
  std::vector<std::array<std::uint8_t, 32>> secrets;
  std::vector<secp256k1_pubkey> pubkeys;
  std::vector<Bytes> hashes;
};

Setup make_setup() {
  Setup out;
  std::vector<std::shared_ptr<PartialTxInput>> ins;
  for (int i = 0; i < kInputs; ++i) {
    const ECPrivkey k(secret_of(i));
    const Bytes pk = k.get_public_key_bytes();
    auto txin = bench::input_spending_new_output(address_to_script_bytes(public_key_to_p2wpkh(pk)), 100000 + i,
                                                 "sign in " + std::to_string(i));
    txin->script_type = "p2wpkh";
    txin->num_sig = 1;
    txin->pubkeys = {pk};
    out.keypairs[bh2u(pk)] = {k.get_secret_bytes(), true};
    ins.push_back(std::move(txin));
  }
  auto o = PartialTxOutput::from_address_and_value(
      public_key_to_p2wpkh(ECPrivkey(secret_of(-1)).get_public_key_bytes()), 1000);
  out.tx = PartialTransaction::from_io(ins, {o});
  // The bare side signs the very digests the transaction signs, so both
  // grind for the same r values.  Inputs may have been sorted: each
  // input's digest goes with its own key.
  const BIP143SharedTxDigestFields shared = out.tx.get_bip143_shared_txdigest_fields();
  std::vector<std::array<std::uint8_t, 32>> secrets;
  std::vector<secp256k1_pubkey> pubkeys;
  for (std::size_t i = 0; i < out.tx.inputs().size(); ++i) {
    const Bytes& pk = out.tx.inputs()[i].pubkeys.at(0);
    const ECPrivkey k(out.keypairs.at(bh2u(pk)).first);
    secrets.push_back(k.secret_array());
    secp256k1_pubkey parsed;
    if (secp256k1_ec_pubkey_parse(ecc_context(), &parsed, pk.data(), pk.size()) != 1) std::abort();
    pubkeys.push_back(parsed);
    out.hashes.push_back(sha256d(out.tx.serialize_preimage_bytes(i, &shared)));
  }
  out.secrets = std::move(secrets);
  out.pubkeys = std::move(pubkeys);
  return out;
}

void bare_low_r_sign_and_verify(const Setup& s) {
  const secp256k1_context* c = ecc_context();
  for (int i = 0; i < kInputs; ++i) {
    const std::uint8_t* h = s.hashes[i].data();
    const std::uint8_t* secret = s.secrets[i].data();
    secp256k1_ecdsa_signature sig;
    std::uint8_t compact[64];
    std::uint8_t counter[32] = {};
    if (secp256k1_ecdsa_sign(c, &sig, h, secret, nullptr, nullptr) != 1) std::abort();
    secp256k1_ecdsa_signature_serialize_compact(c, compact, &sig);
    for (std::uint64_t n = 1; compact[0] & 0x80; ++n) {
      for (int b = 0; b < 8; ++b) counter[b] = static_cast<std::uint8_t>(n >> (8 * b));
      if (secp256k1_ecdsa_sign(c, &sig, h, secret, nullptr, counter) != 1) std::abort();
      secp256k1_ecdsa_signature_serialize_compact(c, compact, &sig);
    }
    if (secp256k1_ecdsa_verify(c, &sig, h, &s.pubkeys[i]) != 1) std::abort();
    benchmark::DoNotOptimize(compact);
  }
}

void BM_SignTx500VsBareLowR(benchmark::State& state) {
  get_logger("transaction").set_level(LogLevel::WARNING);
  static const Setup setup = make_setup();
  PartialTransaction tx = setup.tx;
  std::vector<double> tx_ms, bare_ms, make_key_ms;
  for (auto _ : state) {
    tx.remove_signatures();
    auto t0 = Clock::now();
    tx.sign(setup.keypairs);
    auto t1 = Clock::now();
    bare_low_r_sign_and_verify(setup);
    auto t2 = Clock::now();
    // What the signing pass paid before it was given the public keys: each
    // key made from its secret alone (its public key computed), then the
    // same signatures through the key class.
    for (std::size_t i = 0; i < setup.secrets.size(); ++i)
      benchmark::DoNotOptimize(ECPrivkey(setup.secrets[i]).sign_transaction(setup.hashes[i]));
    auto t3 = Clock::now();
    tx_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    make_key_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  if (!tx.is_complete()) state.SkipWithError("not complete");
  const double a = median_of(std::move(tx_ms));
  const double b = median_of(std::move(bare_ms));
  state.counters["tx_ms"] = a;
  state.counters["bare_ms"] = b;
  const double c = median_of(std::move(make_key_ms));
  state.counters["ratio"] = b > 0 ? a / b : 0;
  state.counters["make_key_ratio"] = b > 0 ? c / b : 0;
  state.counters["target_ratio"] = 1.15;
}
BENCHMARK(BM_SignTx500VsBareLowR)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
