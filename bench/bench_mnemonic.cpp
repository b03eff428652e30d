// Seed phrases: the key stretching of a 12-word phrase, and making a new
// segwit phrase (about 4096 candidates, one MAC each, on average).
#include <benchmark/benchmark.h>

#include "core/logging.h"
#include "wallet/mnemonic.h"

using namespace vantorel;

namespace {

void BM_mnemonic_to_seed_12_words(benchmark::State& state) {
  const std::string phrase = "wild father tree among universe such mobile favorite target dynamic credit identify";
  for (auto _ : state) {
    auto seed = Mnemonic::mnemonic_to_seed(phrase, "passphrase");
    benchmark::DoNotOptimize(seed);
  }
}
BENCHMARK(BM_mnemonic_to_seed_12_words)->Unit(benchmark::kMillisecond);

void BM_normalize_text_12_words(benchmark::State& state) {
  const std::string phrase = "Wild  father tree among universe such mobile favorite target dynamic credit identify";
  for (auto _ : state) {
    auto text = normalize_text(phrase);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_normalize_text_12_words);

void BM_make_seed_segwit(benchmark::State& state) {
  Mnemonic m("en");
  for (auto _ : state) {
    auto phrase = m.make_seed("segwit");
    benchmark::DoNotOptimize(phrase);
  }
}
BENCHMARK(BM_make_seed_segwit)->Unit(benchmark::kMillisecond);

}  // namespace
