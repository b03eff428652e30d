// A pay-to list of 1,000 "address, amount" lines read by the Send tab's
// parser, against the core address decoder over the same addresses in the
// same run (the list should stay within 1.5x of the decoder).
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/bitcoin.h"
#include "gui/interfaces/payto.h"

using namespace vantorel;

namespace {

constexpr int LINES = 1000;

// Half bech32, a quarter each base58 p2pkh and p2sh.
const std::vector<std::string>& addresses() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (int i = 0; i < LINES; ++i) {
      Bytes h(20);
      for (int j = 0; j < 20; ++j) h[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(i * 31 + j * 7);
      if (i % 2 == 0)
        out.push_back(hash_to_segwit_addr(h, 0));
      else if (i % 4 == 1)
        out.push_back(hash160_to_p2pkh(h));
      else
        out.push_back(hash160_to_p2sh(h));
    }
    return out;
  }();
  return list;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    int i = 0;
    for (const std::string& address : addresses()) {
      out.push_back(address + ", " + std::to_string(i % 50) + "." + std::to_string(1000 + (i * 37) % 9000));
      ++i;
    }
    return out;
  }();
  return list;
}

void BM_PayToList1000(benchmark::State& state) {
  const std::vector<std::string>& text = lines();
  for (auto _ : state) {
    interfaces::PayToList list = interfaces::parse_payto_lines(text, false, 8);
    if (!list.errors.empty()) state.SkipWithError("a line did not parse");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * LINES);
}
BENCHMARK(BM_PayToList1000);

void BM_CoreAddressDecoder1000(benchmark::State& state) {
  const std::vector<std::string>& list = addresses();
  for (auto _ : state) {
    for (const std::string& address : list) benchmark::DoNotOptimize(address_to_script_bytes(address));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * LINES);
}
BENCHMARK(BM_CoreAddressDecoder1000);

}  // namespace
