// Loading and saving a large wallet document, plain and encrypted: 20,000
// raw transactions (250 bytes each), 5,000 addresses with their histories,
// the input/output tables, verification records, fees and labels.
//
// Loading is: open the file, decrypt when encrypted, decode the JSON, build
// the database and type its values (transactions kept as unparsed text,
// fee entries as fixed-field records, script-hash sets as sets).  Saving is
// the database's write: dump, encrypt when encrypted, atomic write.
//
// Besides the time, each benchmark reports the peak resident memory that
// one operation added over what the process held before it ("peak_MB",
// from VmHWM after resetting it through /proc/self/clear_refs; from
// ru_maxrss when that is not possible) and that peak as a multiple of the
// plaintext size ("peak_x_plain").
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <zlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/ecc.h"
#include "core/json.h"
#include "bench/scratch_dir.h"
#include "bench/peak_memory.h"
#include "core/util.h"
#include "wallet/json_db.h"
#include "wallet/storage.h"

using namespace vantorel;

namespace {

constexpr int kTransactions = 20000;
constexpr int kAddresses = 5000;
constexpr const char* kPassword = "bench password";

// ---------------------------------------------------------------------------
// Typed values like those of the wallet database.

struct RawTx : StoredValueBase {
  std::string raw;
  explicit RawTx(std::string r) : raw(std::move(r)) {}
  json to_json() const override { return raw; }
};

struct Fees : StoredValueBase {
  json fee;
  bool calculated;
  json inputs;
  explicit Fees(const json& a) : fee(a[0]), calculated(a[1].get<bool>()), inputs(a[2]) {}
  json to_json() const override { return json::array({fee, calculated, inputs}); }
};

struct PrevoutSet : StoredValueBase {
  std::set<std::pair<std::string, int64_t>> items;
  explicit PrevoutSet(const json& list) {
    for (const auto& p : list) items.emplace(p[0].get<std::string>(), p[1].get<int64_t>());
  }
  json to_json() const override {
    json out = json::array();
    for (const auto& [o, v] : items) out.push_back(json::array({o, v}));
    return out;
  }
};

class BenchDB : public JsonDB {
 public:
  using JsonDB::JsonDB;
  bool _should_convert_to_stored_dict(const std::string& key) const override { return key != "keystore"; }
  void _convert_dict(const StoredPath&, const std::string& key, StoredItems& items) override {
    if (key == "transactions") {
      for (auto& [k, v] : items) v = StoredValue(std::make_shared<RawTx>(std::move(v).take_json().get<std::string>()));
    } else if (key == "tx_fees") {
      for (auto& [k, v] : items) v = StoredValue(std::make_shared<Fees>(v.as_json()));
    } else if (key == "prevouts_by_scripthash") {
      for (auto& [k, v] : items) v = StoredValue(std::make_shared<PrevoutSet>(v.as_json()));
    }
  }
};

// ---------------------------------------------------------------------------
// The synthetic document.

std::string hex_of(std::mt19937_64& rng, std::size_t bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xFF);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Appends a key known to be new (the map's own insertion searches).
void add(json& object, const std::string& key, json value) {
  if (!object.is_object()) object = json::object();
  auto& items = static_cast<std::vector<json::object_t::value_type>&>(object.get_ref<json::object_t&>());
  items.emplace_back(key, std::move(value));
}

std::string address_of(std::mt19937_64& rng) { return "ltc1q" + hex_of(rng, 19).substr(0, 38); }

json make_document() {
  std::mt19937_64 rng(42);
  std::vector<std::string> addresses;
  for (int i = 0; i < kAddresses; ++i) addresses.push_back(address_of(rng));
  std::vector<std::string> txids;
  for (int i = 0; i < kTransactions; ++i) txids.push_back(hex_of(rng, 32));

  json doc = json::object();
  doc["seed_version"] = 33;
  doc["wallet_type"] = "standard";
  doc["use_encryption"] = false;
  doc["keystore"] = {{"type", "bip32"}, {"xpub", "zpub" + hex_of(rng, 50)}, {"xprv", nullptr}};
  json receiving = json::array(), change = json::array();
  for (int i = 0; i < kAddresses; ++i) (i % 5 == 4 ? change : receiving).push_back(addresses[i]);
  doc["addresses"] = {{"receiving", receiving}, {"change", change}};

  json transactions = json::object(), txi = json::object(), txo = json::object(), verified = json::object(),
       fees = json::object(), spent = json::object(), labels = json::object();
  for (int i = 0; i < kTransactions; ++i) {
    const std::string& txid = txids[i];
    const std::string& addr = addresses[i % kAddresses];
    add(transactions, txid, hex_of(rng, 250));
    add(txo, txid, {{addr, {{"0", {100000 + i, false}}}}});
    if (i > 0) {
      add(txi, txid, {{addresses[(i - 1) % kAddresses], {{txids[i - 1] + ":0", 100000 + i - 1}}}});
      add(spent, txids[i - 1], {{"0", txid}});
    }
    add(verified, txid, {2000000 + i, 1600000000 + i * 600, i % 3000, hex_of(rng, 32)});
    add(fees, txid, {226, true, 1});
    if (i % 10 == 0) add(labels, txid, "payment \u20ac" + std::to_string(i));
  }
  json history = json::object(), prevouts = json::object();
  for (int a = 0; a < kAddresses; ++a) {
    json h = json::array(), p = json::array();
    for (int i = a; i < kTransactions; i += kAddresses) {
      h.push_back({txids[i], 2000000 + i});
      p.push_back({txids[i] + ":0", 100000 + i});
    }
    add(history, addresses[a], h);
    add(prevouts, hex_of(rng, 32), p);
    if (a % 4 == 0) add(labels, addresses[a], "address " + std::to_string(a));
  }
  doc["transactions"] = std::move(transactions);
  doc["txi"] = std::move(txi);
  doc["txo"] = std::move(txo);
  doc["spent_outpoints"] = std::move(spent);
  doc["verified_tx3"] = std::move(verified);
  doc["tx_fees"] = std::move(fees);
  doc["addr_history"] = std::move(history);
  doc["prevouts_by_scripthash"] = std::move(prevouts);
  doc["labels"] = std::move(labels);
  doc["stored_height"] = 2020000;
  return doc;
}

struct Fixture {
  vantorel::bench::ScratchDir scratch;
  std::filesystem::path dir = scratch.path();
  std::string plain_path, encrypted_path;
  std::string plain_text;

  Fixture() {
    plain_path = (dir / "plain").string();
    encrypted_path = (dir / "encrypted").string();
    JsonDB db(make_document());
    plain_text = db.dump();
    {
      WalletStorage s(plain_path);
      s.write(plain_text);
    }
    {
      WalletStorage s(encrypted_path);
      s.set_password(kPassword, StorageEncryptionVersion::USER_PASSWORD);
      s.write(plain_text);
    }
    std::fprintf(stderr, "plaintext %.1f MB, encrypted file %.1f MB\n", plain_text.size() / 1e6,
                 static_cast<double>(std::filesystem::file_size(encrypted_path)) / 1e6);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---------------------------------------------------------------------------
// Peak memory of one operation.

using bench::measure_peak;
using bench::status_kb;

void report(benchmark::State& state, double peak_bytes) {
  const double plain = static_cast<double>(fixture().plain_text.size());
  state.counters["plain_MB"] = plain / 1e6;
  state.counters["peak_MB"] = peak_bytes / 1e6;
  state.counters["peak_x_plain"] = peak_bytes / plain;
}

std::unique_ptr<BenchDB> load(const std::string& path, bool encrypted) {
  WalletStorage storage(path);
  if (encrypted) storage.decrypt(kPassword);
  auto db = std::make_unique<BenchDB>(json_decode(storage.take_text()));
  db->wrap_root_as_stored_dict();
  return db;
}

// Resident memory that a loaded database keeps.
double resident_db_bytes(const std::string& path, bool encrypted) {
  ::malloc_trim(0);
  const long before = status_kb("VmRSS");
  auto db = load(path, encrypted);
  ::malloc_trim(0);
  const long after = status_kb("VmRSS");
  return static_cast<double>(after - before) * 1024.0;
}

void BM_LoadPlain(benchmark::State& state) {
  const auto& f = fixture();
  std::unique_ptr<BenchDB> kept;
  report(state, measure_peak([&] { kept = load(f.plain_path, false); }));
  kept.reset();
  state.counters["db_MB"] = resident_db_bytes(f.plain_path, false) / 1e6;
  for (auto _ : state) {
    auto db = load(f.plain_path, false);
    benchmark::DoNotOptimize(db.get());
    state.PauseTiming();  // closing is not loading
    db.reset();
    state.ResumeTiming();
  }
}

void BM_LoadEncrypted(benchmark::State& state) {
  const auto& f = fixture();
  std::unique_ptr<BenchDB> kept;
  report(state, measure_peak([&] { kept = load(f.encrypted_path, true); }));
  kept.reset();
  for (auto _ : state) {
    auto db = load(f.encrypted_path, true);
    benchmark::DoNotOptimize(db.get());
    state.PauseTiming();  // closing is not loading
    db.reset();
    state.ResumeTiming();
  }
}

void save_benchmark(benchmark::State& state, bool encrypted) {
  const auto& f = fixture();
  const std::string path = (f.dir / (encrypted ? "save-encrypted" : "save-plain")).string();
  // Every repetition saves into a new file: an encrypted file left by the
  // one before would have to be decrypted before it takes a password.
  std::filesystem::remove(path);
  auto db = load(f.plain_path, false);
  WalletStorage storage(path);
  if (encrypted) storage.set_password(kPassword, StorageEncryptionVersion::USER_PASSWORD);
  report(state, measure_peak([&] { db->write(storage); }));
  for (auto _ : state) {
    db->set_modified(true);
    db->write(storage);
  }
  WalletStorage check(path);
  if (encrypted) check.decrypt(kPassword);
  if (check.read() != db->dump()) state.SkipWithError("the saved file differs");
}

void BM_SavePlain(benchmark::State& state) { save_benchmark(state, false); }
void BM_SaveEncrypted(benchmark::State& state) { save_benchmark(state, true); }

}  // namespace

namespace {
// Measure with the allocator set up as the program sets it up.
const bool kAllocatorTuned = (vantorel::tune_process_allocator(), true);
}  // namespace

BENCHMARK(BM_LoadPlain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadEncrypted)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SavePlain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveEncrypted)->Unit(benchmark::kMillisecond)->Iterations(5);

namespace {
// Stages of loading and saving a plain file: reading it, decoding the JSON
// (core's reader), building and typing the database, and dumping it.
void BM_StageReadFile(benchmark::State& state) {
  fixture();  // built before the clock runs
  for (auto _ : state) {
    WalletStorage storage(fixture().plain_path);
    benchmark::DoNotOptimize(storage.read().data());
  }
}
void BM_StageDecode(benchmark::State& state) {
  for (auto _ : state) {
    json j = json_decode(fixture().plain_text);
    benchmark::DoNotOptimize(&j);
  }
}
void BM_StageWrap(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<BenchDB>(json_decode(fixture().plain_text));
    state.ResumeTiming();
    db->wrap_root_as_stored_dict();
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}
void BM_StageDump(benchmark::State& state) {
  auto db = load(fixture().plain_path, false);
  for (auto _ : state) benchmark::DoNotOptimize(db->dump());
}
}  // namespace
BENCHMARK(BM_StageReadFile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StageDecode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StageWrap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StageDump)->Unit(benchmark::kMillisecond)->Iterations(5);

namespace {
// Where the time of the encrypted forms goes: compression at the level the
// file uses (Z_DEFAULT_COMPRESSION) and at the fastest level, inflation,
// and the base64 decoding of the file text by the envelope's decoder.
void BM_StageDeflate(benchmark::State& state) {
  const std::string& text = fixture().plain_text;
  const int level = static_cast<int>(state.range(0));
  uLongf size = 0;
  Bytes out(compressBound(text.size()));
  for (auto _ : state) {
    size = out.size();
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), level);
  }
  state.counters["out_MB"] = static_cast<double>(size) / 1e6;
}
void BM_StageInflate(benchmark::State& state) {
  const std::string& text = fixture().plain_text;
  Bytes packed(compressBound(text.size()));
  uLongf size = packed.size();
  compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_DEFAULT_COMPRESSION);
  packed.resize(size);
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    uLongf n = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &n, packed.data(), packed.size());
  }
}
void BM_StageBase64Decode(benchmark::State& state) {
  std::ifstream in(fixture().encrypted_path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) benchmark::DoNotOptimize(base64_decode(raw));
  state.counters["in_MB"] = static_cast<double>(raw.size()) / 1e6;
}
}  // namespace
BENCHMARK(BM_StageDeflate)->Arg(Z_DEFAULT_COMPRESSION)->Arg(Z_BEST_SPEED)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StageInflate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StageBase64Decode)->Unit(benchmark::kMillisecond)->Iterations(3);
