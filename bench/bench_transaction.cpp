// Raw transactions and signing.
//
//   - parse and serialise a 1,000-input segwit transaction;
//   - sign a 500-input p2wpkh transaction, and in the same run 500 bare
//     libsecp256k1 signatures on 32-byte hashes and 500 signatures through
//     the key class (which grinds for a low r, on average two library
//     signatures, and verifies its result), with and without making each
//     key, so that the ratios can be read off: the transaction layer's own
//     cost is the difference between the signing pass and the key-class
//     baseline that makes its keys.
#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <map>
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

namespace {

constexpr int kParseInputs = 1000;
constexpr int kSignInputs = 500;

Bytes secret_of(int i) { return sha256(std::string_view("bench tx key " + std::to_string(i))); }

const std::string& big_raw_tx() {
  static const std::string raw = [] {
    Bytes out = bfh("02000000" "0001");
    append_var_int(out, kParseInputs);
    for (int i = 0; i < kParseInputs; ++i) {
      const Bytes h = sha256(std::string_view("prev " + std::to_string(i)));
      out.insert(out.end(), h.begin(), h.end());
      out.insert(out.end(), {static_cast<std::uint8_t>(i & 0xff), 0, 0, 0, 0x00, 0xfd, 0xff, 0xff, 0xff});
    }
    append_var_int(out, 2);
    for (int i = 0; i < 2; ++i) {
      const Bytes o = TxOutput(bfh("0014" + std::string(40, static_cast<char>('1' + i))), 1000 + i).serialize_to_network();
      out.insert(out.end(), o.begin(), o.end());
    }
    for (int i = 0; i < kParseInputs; ++i) {
      const Bytes w = construct_witness_bytes({Bytes(71, 0x30), Bytes(33, 0x02)});
      out.insert(out.end(), w.begin(), w.end());
    }
    out.insert(out.end(), {0, 0, 0, 0});
    return bh2u(out);
  }();
  return raw;
}

void BM_ParseTransaction1000Inputs(benchmark::State& state) {
  const std::string& raw = big_raw_tx();
  for (auto _ : state) {
    Transaction tx(raw);
    tx.deserialize();
    benchmark::DoNotOptimize(tx.inputs().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(raw.size() / 2));
}
BENCHMARK(BM_ParseTransaction1000Inputs)->Unit(benchmark::kMicrosecond);

void BM_SerializeTransaction1000Inputs(benchmark::State& state) {
  const Transaction tx(big_raw_tx());
  tx.deserialize();
  for (auto _ : state) {
    std::string hex = tx.serialize_to_network();
    benchmark::DoNotOptimize(hex.data());
  }
  if (tx.serialize_to_network() != big_raw_tx()) state.SkipWithError("round trip differs");
}
BENCHMARK(BM_SerializeTransaction1000Inputs)->Unit(benchmark::kMicrosecond);

void BM_TxidTransaction1000Inputs(benchmark::State& state) {
  for (auto _ : state) {
    Transaction tx(big_raw_tx());
    benchmark::DoNotOptimize(tx.txid());
  }
}
BENCHMARK(BM_TxidTransaction1000Inputs)->Unit(benchmark::kMicrosecond);

struct SignSetup {
  PartialTransaction tx;
  KeyPairs keypairs;
};

SignSetup make_sign_setup(int n) {
    SignSetup out;
    std::vector<std::shared_ptr<PartialTxInput>> ins;
    for (int i = 0; i < n; ++i) {
      const ECPrivkey k(secret_of(i));
      const Bytes pk = k.get_public_key_bytes();
      auto txin = bench::input_spending_new_output(address_to_script_bytes(public_key_to_p2wpkh(pk)), 100000 + i,
                                                   "in " + std::to_string(i));
      txin->script_type = "p2wpkh";
      txin->num_sig = 1;
      txin->pubkeys = {pk};
      out.keypairs[bh2u(pk)] = {k.get_secret_bytes(), true};
      ins.push_back(std::move(txin));
    }
    auto o = PartialTxOutput::from_address_and_value(public_key_to_p2wpkh(ECPrivkey(secret_of(-1)).get_public_key_bytes()),
                                                     1000);
    out.tx = PartialTransaction::from_io(ins, {o});
    return out;
}

const SignSetup& sign_setup(int n = kSignInputs) {
  static std::map<int, SignSetup> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_sign_setup(n)).first;
  return it->second;
}

void sign_inputs(benchmark::State& state, int n) {
  // The signing pass logs one line per signature at info level; keep the
  // console quiet so that the figure is the signing itself.
  get_logger("transaction").set_level(LogLevel::WARNING);
  const SignSetup& setup = sign_setup(n);
  PartialTransaction tx = setup.tx;
  for (auto _ : state) {
    tx.remove_signatures();
    tx.sign(setup.keypairs);
  }
  if (!tx.is_complete()) state.SkipWithError("not complete");
  state.counters["per_input_us"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Sign500InputP2wpkh(benchmark::State& state) { sign_inputs(state, kSignInputs); }
BENCHMARK(BM_Sign500InputP2wpkh)->Unit(benchmark::kMillisecond);

// The same per input at other sizes: the cost per input stays flat (no
// per-input work grows with the transaction).
void BM_SignP2wpkhScaling(benchmark::State& state) { sign_inputs(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_SignP2wpkhScaling)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);

std::vector<Bytes> hashes_500() {
  std::vector<Bytes> h;
  for (int i = 0; i < kSignInputs; ++i) h.push_back(sha256d(std::string_view("msg " + std::to_string(i))));
  return h;
}

void BM_BareSecp256k1Sign500(benchmark::State& state) {
  const secp256k1_context* ctx = ecc_context();
  const auto hashes = hashes_500();
  std::vector<Bytes> secrets;
  for (int i = 0; i < kSignInputs; ++i) secrets.push_back(secret_of(i));
  secp256k1_ecdsa_signature sig;
  for (auto _ : state) {
    for (int i = 0; i < kSignInputs; ++i) {
      if (secp256k1_ecdsa_sign(ctx, &sig, hashes[i].data(), secrets[i].data(), nullptr, nullptr) != 1) std::abort();
      benchmark::DoNotOptimize(sig);
    }
  }
  state.counters["signatures"] = kSignInputs;
}
BENCHMARK(BM_BareSecp256k1Sign500)->Unit(benchmark::kMillisecond);

void BM_KeyClassSign500(benchmark::State& state) {
  const auto hashes = hashes_500();
  std::vector<ECPrivkey> keys;
  for (int i = 0; i < kSignInputs; ++i) keys.emplace_back(secret_of(i));
  for (auto _ : state) {
    for (int i = 0; i < kSignInputs; ++i) benchmark::DoNotOptimize(keys[i].sign_transaction(hashes[i]));
  }
  state.counters["signatures"] = kSignInputs;
}
BENCHMARK(BM_KeyClassSign500)->Unit(benchmark::kMillisecond);

// The key class including the making of each key (its public key), which a
// signing pass over distinct keys pays once per key: the floor under
// BM_Sign500InputP2wpkh.
void BM_KeyClassMakeKeyAndSign500(benchmark::State& state) {
  const auto hashes = hashes_500();
  std::vector<Bytes> secrets;
  for (int i = 0; i < kSignInputs; ++i) secrets.push_back(secret_of(i));
  for (auto _ : state) {
    for (int i = 0; i < kSignInputs; ++i) benchmark::DoNotOptimize(ECPrivkey(secrets[i]).sign_transaction(hashes[i]));
  }
  state.counters["signatures"] = kSignInputs;
}
BENCHMARK(BM_KeyClassMakeKeyAndSign500)->Unit(benchmark::kMillisecond);

void BM_EstimateSize500InputP2wpkh(benchmark::State& state) {
  const PartialTransaction tx = sign_setup().tx;
  for (auto _ : state) benchmark::DoNotOptimize(tx.estimated_size());
}
BENCHMARK(BM_EstimateSize500InputP2wpkh)->Unit(benchmark::kMicrosecond);

}  // namespace
