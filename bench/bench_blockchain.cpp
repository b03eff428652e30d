// The header chain: the scrypt proof-of-work hash per header, and checking
// one 2016-header chunk.  On mainnet a chunk costs its linking and hashing
// plus one proof-of-work hash per header; headers that meet a mainnet target
// cannot be made here, so the chunk is checked under regtest rules (linking
// and the stored-hash comparison) and the mainnet figure is that plus 2016
// proof-of-work hashes (BM_pow_hash_chunk).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "network/blockchain.h"

using namespace vantorel;
namespace fs = std::filesystem;

namespace {

Bytes regtest_chunk() {
  BlockHeader h;
  h.version = 1;
  h.prev_block_hash = std::string(64, '0');
  h.merkle_root = "97ddfbbae6be97fd6cdf3e7ca13232a3afff2353e29badfab7f73011edd4ced9";
  h.timestamp = 1296688602;
  h.bits = 0x207fffff;
  h.nonce = 0;
  Bytes out;
  for (int height = 0; height < CHUNK_SIZE; ++height) {
    h.block_height = height;
    Bytes raw = serialize_header(h);
    out.insert(out.end(), raw.begin(), raw.end());
    h.prev_block_hash = hash_raw_header(raw);
    h.merkle_root = bh2u(sha256(fmt::format("{}", height)));
    h.timestamp += 150;
    h.version = 0x20000000;
  }
  return out;
}

void BM_pow_hash_header(benchmark::State& state) {
  Bytes raw(80, 0);
  std::uint32_t nonce = 0;
  for (auto _ : state) {
    raw[76] = static_cast<std::uint8_t>(nonce++);
    benchmark::DoNotOptimize(pow_hash_raw_header(raw));
  }
  state.counters["headers/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_pow_hash_header);

void BM_pow_hash_chunk(benchmark::State& state) {
  const Bytes chunk = regtest_chunk();
  for (auto _ : state) {
    for (int i = 0; i < CHUNK_SIZE; ++i)
      benchmark::DoNotOptimize(pow_hash_as_num(ByteSpan(chunk).subspan(static_cast<std::size_t>(i) * 80, 80)));
  }
}
BENCHMARK(BM_pow_hash_chunk)->Unit(benchmark::kMillisecond);

void BM_verify_chunk_linking(benchmark::State& state) {
  set_regtest();
  std::string tmpl = (fs::temp_directory_path() / "vantorel-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    const std::string dir = tmpl;
    SimpleConfig config(json::object(), SimpleConfig::ReadUserConfig{}, [dir] { return std::optional<std::string>(dir); });
    read_blockchains(config, json::array());
    auto best = get_best_chain();
    const Bytes chunk = regtest_chunk();
    for (auto _ : state) best->verify_chunk(0, chunk);
    blockchains.clear();
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  set_mainnet();
}
BENCHMARK(BM_verify_chunk_linking)->Unit(benchmark::kMillisecond);

}  // namespace
