// Coin selection: make_tx over 5,000 p2wpkh coins on 2,500 addresses, one
// output, a fee of 1 per virtual byte.  Reports milliseconds per call
// (aim: below 200 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/util.h"
#include "wallet/coinchooser.h"

using namespace vantorel;

namespace {

constexpr int kCoins = 5000;
constexpr int kAddresses = 2500;

std::string address_of(int i) {
  const Bytes h = sha256(std::string_view("bench address " + std::to_string(i)));
  return hash_to_segwit_addr(ByteSpan(h.data(), 20), 0);
}

CoinList make_coins() {
  std::vector<Bytes> scripts;
  scripts.reserve(kAddresses);
  for (int a = 0; a < kAddresses; ++a) scripts.push_back(address_to_script_bytes(address_of(a)));
  CoinList coins;
  coins.reserve(kCoins);
  for (int i = 0; i < kCoins; ++i) {
    auto c = std::make_shared<PartialTxInput>(
        TxOutpoint(sha256(std::string_view("bench coin " + std::to_string(i))), static_cast<std::uint32_t>(i % 3)));
    c->script_type = "p2wpkh";
    c->num_sig = 1;
    // Values from 0.0001 to about 0.5 coin; a tenth unconfirmed.
    const std::int64_t value = 10'000 + (static_cast<std::int64_t>(i) * 7'919 % 5'000) * 10'000;
    c->set_witness_utxo(TxOutput(scripts[static_cast<std::size_t>(i % kAddresses)], value));
    c->block_height = i % 10 == 0 ? 0 : 100'000 + i;
    coins.push_back(std::move(c));
  }
  return coins;
}

void BM_MakeTx5000Coins(benchmark::State& state) {
  const CoinList coins = make_coins();
  const TxOutputList outputs = {PartialTxOutput::from_address_and_value(address_of(kAddresses + 1), state.range(0))};
  const std::vector<std::string> change = {address_of(kAddresses + 2), address_of(kAddresses + 3)};
  const FeeEstimatorVb fee = [](std::int64_t vsize) { return vsize; };
  std::size_t inputs = 0;
  for (auto _ : state) {
    CoinChooserPrivacy cc(true);
    PartialTransaction tx = cc.make_tx(coins, {}, outputs, change, fee, 546);
    inputs = tx.inputs().size();
    benchmark::DoNotOptimize(tx);
  }
  state.counters["inputs"] = static_cast<double>(inputs);
}
// A payment that one address pays, and one that needs many.
BENCHMARK(BM_MakeTx5000Coins)->Arg(1'000'000)->Arg(20 * 100'000'000LL)->Unit(benchmark::kMillisecond);

}  // namespace
