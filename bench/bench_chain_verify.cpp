// Mainnet chunk verification against the bare scrypt library call.
//
// A chunk of 2016 headers that meet a mainnet-rule target is checked by
// Blockchain::verify_chunk on 1, 2, 4, ... threads (up to the hardware
// threads); in the same run the same 2016 headers are hashed by bare
// EVP_PBE_scrypt calls on one thread.  Counter "vs_ideal" is
// (bare time / threads) / chunk time: 1.0 is a perfect split of the
// proof-of-work hashing, and it includes everything else the check does
// (linking, bits, the lookups of stored hashes).  Counter "vs_bare_parallel"
// compares with the same bare calls split over as many plain threads: on a
// machine busy with other work the ideal is out of reach for both, and this
// ratio shows what the chunk check itself costs.
//
// One header's proof of work through our code (pow_hash_raw_header) is
// timed interleaved with the bare call on the same bytes; counter
// "vs_bare" is bare time / our time (1.0: no overhead).
//
// Headers that meet a real mainnet target cannot be made here, so the chunk
// sits on a checkpoint whose target is the loosest the compact form can
// express, 2^248 - 1 (bits 0x2000ffff): one nonce in 256 meets it.  The
// nonces are read from data/mined_chunk_nonces.txt (made by this program;
// when the file is missing or stale the chunk is mined at start, which takes
// a while).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/scratch_dir.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "network/blockchain.h"

using namespace vantorel;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLooseBits = 0x2000ffff;
constexpr std::uint32_t kStartTime = 1600000000;
const std::string kCheckpointHash(64, '1');

Target loose_target() { return (Target(1) << 248) - 1; }

Bytes raw_header(std::int64_t height, const std::string& prev, std::uint32_t nonce) {
  BlockHeader h;
  h.version = 0x20000000;
  h.prev_block_hash = prev;
  h.merkle_root = bh2u(sha256(fmt::format("bench/{}", height)));
  h.timestamp = kStartTime + static_cast<std::uint32_t>(height) * 150;
  h.bits = kLooseBits;
  h.nonce = nonce;
  return serialize_header(h);
}

bool meets(ByteSpan raw) { return !find_insufficient_pow(raw, loose_target()).has_value(); }

// The first nonce from `from` on that meets the target, searched on all threads.
std::uint32_t mine(std::int64_t height, const std::string& prev) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<std::uint32_t> found{UINT32_MAX};
  std::atomic<std::uint32_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (true) {
        const std::uint32_t n = next.fetch_add(1);
        if (n >= found.load()) return;
        if (meets(raw_header(height, prev, n))) {
          std::uint32_t best = found.load();
          while (n < best && !found.compare_exchange_weak(best, n)) {
          }
          return;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return found.load();
}

std::string data_file() { return std::string(VANTOREL_BENCH_DATA) + "/mined_chunk_nonces.txt"; }

// The 2016 headers of chunk 1, back to back.
const Bytes& mined_chunk() {
  static const Bytes chunk = [] {
    std::vector<std::uint32_t> nonces;
    {
      std::ifstream in(data_file());
      for (std::uint32_t n; in >> n;) nonces.push_back(n);
    }
    Bytes out;
    std::string prev = kCheckpointHash;
    bool mined_any = false;
    for (int i = 0; i < CHUNK_SIZE; ++i) {
      const std::int64_t height = CHUNK_SIZE + i;
      Bytes raw;
      if (static_cast<std::size_t>(i) < nonces.size()) raw = raw_header(height, prev, nonces[i]);
      if (raw.empty() || !meets(raw)) {
        if (!mined_any) std::fprintf(stderr, "mining the benchmark chunk from header %d on...\n", i);
        mined_any = true;
        nonces.resize(static_cast<std::size_t>(i));
        nonces.push_back(mine(height, prev));
        raw = raw_header(height, prev, nonces.back());
      }
      out.insert(out.end(), raw.begin(), raw.end());
      prev = hash_raw_header(raw);
    }
    if (mined_any) {
      std::ofstream file(data_file());
      for (auto n : nonces) file << n << "\n";
    }
    return out;
  }();
  return chunk;
}

Bytes bare_scrypt(ByteSpan raw) {
  Bytes out(32);
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(raw.data()), raw.size(), raw.data(), raw.size(), 1024, 1, 1,
                     0, out.data(), out.size()) != 1)
    throw std::runtime_error("EVP_PBE_scrypt failed");
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The 2016 bare calls on one thread, in seconds.
double bare_chunk_seconds(const Bytes& chunk) {
  const auto start = Clock::now();
  for (int i = 0; i < CHUNK_SIZE; ++i)
    benchmark::DoNotOptimize(bare_scrypt(ByteSpan(chunk).subspan(static_cast<std::size_t>(i) * HEADER_SIZE, HEADER_SIZE)));
  return seconds_since(start);
}

// The same 2016 bare calls split over `threads` plain threads, in seconds:
// what the machine gives at best, whatever else runs on it.
double bare_chunk_seconds_parallel(const Bytes& chunk, unsigned threads) {
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < CHUNK_SIZE; i += threads)
        benchmark::DoNotOptimize(bare_scrypt(ByteSpan(chunk).subspan(i * HEADER_SIZE, HEADER_SIZE)));
    });
  }
  for (auto& w : workers) w.join();
  return seconds_since(start);
}

void BM_verify_chunk_mainnet(benchmark::State& state) {
  const Bytes& chunk = mined_chunk();
  set_mainnet();
  bench::ScratchDir dir;
  const std::string path = dir.path().string();
  SimpleConfig config(json::object(), SimpleConfig::ReadUserConfig{}, [path] { return std::optional<std::string>(path); });
  auto cps = std::make_shared<const Checkpoints>(Checkpoints{{kCheckpointHash, loose_target(), kStartTime}});
  Blockchain chain(config, 0, nullptr, BitcoinMainnet().GENESIS, std::nullopt, cps);
  set_max_pow_threads(static_cast<unsigned>(state.range(0)));
  const unsigned threads = max_pow_threads();
  if (threads != state.range(0)) {
    set_max_pow_threads(0);
    state.SkipWithError("fewer hardware threads than asked for");
    return;
  }
  double bare = 0, bare_parallel = 0, verify = 0;
  for (auto _ : state) {
    // The bare figures are taken in each round, next to the chunk, so that a
    // change in the machine's load affects all alike.
    bare += bare_chunk_seconds(chunk);
    bare_parallel += bare_chunk_seconds_parallel(chunk, threads);
    const auto start = Clock::now();
    chain.verify_chunk(1, chunk);
    const double took = seconds_since(start);
    verify += took;
    state.SetIterationTime(took);
  }
  set_max_pow_threads(0);
  const double rounds = static_cast<double>(state.iterations());
  state.counters["threads"] = threads;
  state.counters["bare_1_thread_ms"] = 1000 * bare / rounds;
  state.counters["chunk_ms"] = 1000 * verify / rounds;
  state.counters["bare_parallel_ms"] = 1000 * bare_parallel / rounds;
  state.counters["vs_ideal"] = (bare / threads) / verify;
  state.counters["vs_bare_parallel"] = bare_parallel / verify;
}

void thread_counts(benchmark::internal::Benchmark* b) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 1; t < hardware; t *= 2) b->Arg(t);
  b->Arg(hardware);
}
BENCHMARK(BM_verify_chunk_mainnet)->Apply(thread_counts)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_pow_header_vs_bare(benchmark::State& state) {
  Bytes raw = raw_header(CHUNK_SIZE, kCheckpointHash, 0);
  double ours = 0, bare = 0;
  std::uint32_t nonce = 0;
  for (auto _ : state) {
    raw[76] = static_cast<std::uint8_t>(nonce);
    raw[77] = static_cast<std::uint8_t>(nonce >> 8);
    ++nonce;
    // Alternate which goes first, so that neither always meets a warm cache.
    for (int k = 0; k < 2; ++k) {
      if ((nonce + k) % 2 == 0) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(pow_hash_raw_header(raw));
        const double took = seconds_since(start);
        ours += took;
        state.SetIterationTime(took);
      } else {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(bare_scrypt(raw));
        bare += seconds_since(start);
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = 1e6 * ours / n;
  state.counters["bare_us"] = 1e6 * bare / n;
  state.counters["vs_bare"] = bare / ours;
}
BENCHMARK(BM_pow_header_vs_bare)->UseManualTime()->Iterations(4000);

}  // namespace
