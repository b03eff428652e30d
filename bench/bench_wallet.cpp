// A large standard p2wpkh wallet: 5,000 derived addresses (4,000 receiving,
// 1,000 change) and 20,000 confirmed transactions: 10,000 payments in
// from outside, each followed by a payment out that spends that coin and
// sends its change to a change address, so 10,000 coins stay unspent.
// The document is built in code with deterministic values (addresses
// derived once), written to a temporary file once per run, and loaded
// through the normal path (file text -> WalletDB -> Wallet()).
//
// Measured: loading (and the database's share of it); get_balance, get_full_history and get_utxos as the
// first query after loading (cold: nothing cached) and again (warm); and
// address derivation per second through create_new_address and
// derive_address over 20,000 addresses.  Targets: each query below 100 ms,
// at least 20,000 addresses per second; the counters "target_ms" and
// "target_per_s" show them beside the figures.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bip32.h"
#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/json.h"
#include "bench/peak_memory.h"
#include "bench/scratch_dir.h"
#include "bench/large_wallet_document.h"
#include "bench/wallet_fixture_util.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "wallet/keystore.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_db_upgrade.h"

using namespace vantorel;

namespace {

constexpr int kDerivations = 20000;
using namespace vantorel::bench::large_wallet;

struct Fixture {
  vantorel::bench::ScratchDir scratch;
  std::filesystem::path dir = scratch.path();
  std::string path;
  std::int64_t balance = 0;
  std::size_t utxos = 0;
  std::unique_ptr<SimpleConfig> config;

  Fixture() {
    path = (dir / "wallet").string();
    config = std::make_unique<SimpleConfig>(json{{"vantorel_path", (dir / "data").string()}, {"offline", true}},
                                            SimpleConfig::ReadUserConfig{}, SimpleConfig::UserDirFunc{});
    const auto start = std::chrono::steady_clock::now();
    const json doc = make_document(&balance, &utxos);
    WalletDB db(doc, false);
    const std::string text = db.dump();
    std::ofstream(path, std::ios::binary) << text;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "wallet fixture: %d transactions, %d addresses, %.1f MB, built in %.2f s\n", kTransactions,
                 kReceiving + kChange, static_cast<double>(text.size()) / 1e6, seconds);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(std::filesystem::file_size(path), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The database as a program opens it: the text is released while the
// database is built, and read again only if the general way needs it.
std::shared_ptr<WalletDB> load_db() {
  const std::string& path = fixture().path;
  return std::make_shared<WalletDB>(read_file(path), [&path] { return read_file(path); }, false);
}

std::shared_ptr<Abstract_Wallet> load_wallet() {
  auto db = load_db();
  return Wallet(db, nullptr, *fixture().config);
}

void check(benchmark::State& state, bool ok, const char* what) {
  if (!ok) state.SkipWithError(what);
}

// Python's json.loads of the same file (reading it included), the best of
// three runs in one interpreter, in milliseconds; negative without python3.
double python_json_loads_ms(const std::string& path) {
  const std::string command =
      "python3 -c 'import json,sys,time\n"
      "best=None\n"
      "for _ in range(3):\n"
      "    t=time.perf_counter(); json.loads(open(sys.argv[1]).read()); d=time.perf_counter()-t\n"
      "    best=d if best is None or d<best else best\n"
      "print(best*1000)' '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[64] = {0};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int rc = ::pclose(pipe);
  if (!got || rc != 0) return -1;
  return std::strtod(line, nullptr);
}

// Peak resident memory that one load adds (the loaded wallet kept), measured
// in a fresh child process; negative when the child failed.
double load_peak_bytes() {
  std::shared_ptr<Abstract_Wallet> kept;
  return vantorel::bench::child_peak([] { return 0; }, [&](int) { kept = load_wallet(); });
}

// Loading, with the shares of the database ("db_ms": reading the file and
// building the database) and of the wallet's own loading steps
// ("wallet_ms") per load.  Beside it, in the same run: Python's json.loads
// of the same file ("python_json_loads_ms", "x_python": our load as a
// multiple of it; the goal is at most 0.5) and the peak memory of one load
// as a multiple of the file size ("peak_x_file"; the goal is at most 2.5).
void BM_WalletLoad(benchmark::State& state) {
  fixture();  // built before the clock runs
  const double file_bytes = static_cast<double>(std::filesystem::file_size(fixture().path));
  const double peak = load_peak_bytes();
  const double python_ms = python_json_loads_ms(fixture().path);
  double db_ms = 0, wallet_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto db = load_db();
    const auto t1 = std::chrono::steady_clock::now();
    auto w = Wallet(db, nullptr, *fixture().config);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(w.get());
    db_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    wallet_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.PauseTiming();
    w.reset();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["db_ms"] = benchmark::Counter(db_ms, benchmark::Counter::kAvgIterations);
  state.counters["wallet_ms"] = benchmark::Counter(wallet_ms, benchmark::Counter::kAvgIterations);
  const double load_ms = (db_ms + wallet_ms) / static_cast<double>(state.iterations());
  if (python_ms > 0) {
    state.counters["python_json_loads_ms"] = python_ms;
    state.counters["x_python"] = load_ms / python_ms;
  }
  if (peak >= 0) {
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_x_file"] = peak / file_bytes;
  }
}

// The database alone (parse, type the values), to tell how much of
// loading is the wallet's own work.
void BM_WalletLoadDatabaseOnly(benchmark::State& state) {
  fixture();
  const std::string text = read_file(fixture().path);
  for (auto _ : state) {
    auto db = std::make_shared<WalletDB>(text, false);
    benchmark::DoNotOptimize(db.get());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

// A query measured on a freshly loaded wallet (cold) or on one that has
// answered it before (warm).
template <typename Query>
void query_benchmark(benchmark::State& state, bool cold, Query&& query) {
  fixture();
  std::shared_ptr<Abstract_Wallet> w = cold ? nullptr : load_wallet();
  if (w) query(state, *w);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      w.reset();
      w = load_wallet();
      state.ResumeTiming();
    }
    query(state, *w);
  }
  state.counters["target_ms"] = 100;
}

void balance_query(benchmark::State& state, Abstract_Wallet& w) {
  const Balance b = w.get_balance();
  check(state, b.confirmed == fixture().balance && b.total() == fixture().balance, "unexpected balance");
}
void history_query(benchmark::State& state, Abstract_Wallet& w) {
  const json h = w.get_full_history();
  check(state, h.size() == static_cast<std::size_t>(kTransactions), "unexpected history length");
}
// The bookkeeping's history alone, beneath get_full_history.
void bookkeeping_history_query(benchmark::State& state, Abstract_Wallet& w) {
  check(state, w.get_history().size() == static_cast<std::size_t>(kTransactions), "unexpected history length");
}
void utxo_query(benchmark::State& state, Abstract_Wallet& w) {
  const auto coins = w.get_utxos();
  check(state, coins.size() == fixture().utxos, "unexpected number of coins");
}

void BM_WalletGetBalanceCold(benchmark::State& state) { query_benchmark(state, true, balance_query); }
void BM_WalletGetBalanceWarm(benchmark::State& state) { query_benchmark(state, false, balance_query); }
void BM_WalletGetFullHistoryCold(benchmark::State& state) { query_benchmark(state, true, history_query); }
void BM_WalletGetFullHistoryWarm(benchmark::State& state) { query_benchmark(state, false, history_query); }
void BM_WalletGetHistoryWarm(benchmark::State& state) { query_benchmark(state, false, bookkeeping_history_query); }
void BM_WalletGetUtxosCold(benchmark::State& state) { query_benchmark(state, true, utxo_query); }
void BM_WalletGetUtxosWarm(benchmark::State& state) { query_benchmark(state, false, utxo_query); }

// A new, empty standard wallet in memory.
std::shared_ptr<Abstract_Wallet> new_wallet() {
  auto keystore = std::make_shared<BIP32_KeyStore>(json::object());
  keystore->add_xprv_from_seed(Bytes(32, 0x43), "p2wpkh", "m/84'/2'/0'");
  auto db = std::make_shared<WalletDB>("", false);
  db->put("keystore", StoredValue(keystore->dump()));
  db->put("wallet_type", StoredValue(json("standard")));
  return Wallet(db, nullptr, *fixture().config);
}

void BM_WalletCreateNewAddress(benchmark::State& state) {
  fixture();
  std::int64_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = new_wallet();
    state.ResumeTiming();
    for (int i = 0; i < kDerivations; ++i) benchmark::DoNotOptimize(w->create_new_address(i % 5 == 4));
    made += kDerivations;
    state.PauseTiming();
    check(state, w->get_receiving_addresses().size() + w->get_change_addresses().size() >=
                     static_cast<std::size_t>(kDerivations),
          "addresses missing");
    w.reset();
    state.ResumeTiming();
  }
  state.counters["addresses_per_s"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
  state.counters["target_per_s"] = 20000;
}

void BM_WalletDeriveAddress(benchmark::State& state) {
  fixture();
  auto w = std::dynamic_pointer_cast<Deterministic_Wallet>(new_wallet());
  if (!w) {
    state.SkipWithError("not a deterministic wallet");
    return;
  }
  std::int64_t made = 0;
  for (auto _ : state) {
    for (int i = 0; i < kDerivations; ++i) benchmark::DoNotOptimize(w->derive_address(i % 5 == 4, i));
    made += kDerivations;
  }
  state.counters["addresses_per_s"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
  state.counters["target_per_s"] = 20000;
}

}  // namespace

BENCHMARK(BM_WalletLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalletLoadDatabaseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalletGetBalanceCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalletGetBalanceWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletGetFullHistoryCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalletGetFullHistoryWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletGetHistoryWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletGetUtxosCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalletGetUtxosWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletCreateNewAddress)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WalletDeriveAddress)->Unit(benchmark::kMillisecond)->Iterations(3);
