// Loading and saving a large wallet through the wallet database: 20,000
// valid raw transactions (one input, two outputs, 226 bytes each), 5,000
// addresses and every table filled as the history bookkeeping fills it
// ("txi", "txo", "spent_outpoints", "addr_history", "verified_tx3",
// "tx_fees", "prevouts_by_scripthash"), plus labels.  Plain and encrypted
// with a password.
//
// Loading is: open the wallet file, decrypt it when encrypted, build the
// WalletDB (parse, type the values, after-upgrade tasks).  Saving is
// JsonDB::write: dump, encrypt when encrypted, atomic write.
//
// Besides the time, each benchmark reports the peak resident memory that
// one operation adds ("peak_MB") and that peak as a multiple of the
// plaintext size ("peak_x_plain").  Each figure is measured in a fresh
// child process (fork), from the resident size before the operation to
// VmHWM after it (the peak is reset through /proc/self/clear_refs first;
// where that is refused, ru_maxrss of the child is used).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "bench/scratch_dir.h"
#include "bench/wallet_fixture_util.h"
#include "bench/peak_memory.h"
#include "core/util.h"
#include "wallet/storage.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_db_upgrade.h"

using namespace vantorel;

namespace {

constexpr int kTransactions = 20000;
constexpr int kAddresses = 5000;
constexpr int kExternal = 1000;
constexpr const char* kPassword = "bench password";

// ---------------------------------------------------------------------------
// The synthetic wallet

void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One input (spending prev:n with a 106-byte signature script), two
// outputs; version 2, locktime 0.
Bytes one_in_two_out(const Bytes& prev_txid, std::uint32_t n, const Bytes& script0, std::int64_t value0,
                     const Bytes& script1, std::int64_t value1, std::uint32_t salt) {
  Bytes b;
  b.reserve(230);
  put_le(b, 2, 4);
  b.push_back(1);
  b.insert(b.end(), prev_txid.rbegin(), prev_txid.rend());
  put_le(b, n, 4);
  b.push_back(106);
  b.push_back(71);
  b.push_back(0x30);
  for (int i = 0; i < 66; ++i) b.push_back(static_cast<std::uint8_t>(salt >> (8 * (i % 4))) ^ static_cast<std::uint8_t>(i));
  put_le(b, salt, 4);
  b.push_back(33);
  b.push_back(0x02);
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(salt * 31 + i));
  put_le(b, 0xFFFFFFFD, 4);
  b.push_back(2);
  for (const auto* out : {&script0, &script1}) {
    put_le(b, static_cast<std::uint64_t>(out == &script0 ? value0 : value1), 8);
    b.push_back(static_cast<std::uint8_t>(out->size()));
    b.insert(b.end(), out->begin(), out->end());
  }
  put_le(b, 0, 4);
  return b;
}

using bench::add;
using bench::txid_bytes;

json make_document() {
  std::vector<std::string> addresses;
  std::vector<Bytes> scripts;
  for (int i = 0; i < kAddresses; ++i) {
    Bytes h(20);
    for (int k = 0; k < 20; ++k) h[k] = static_cast<std::uint8_t>((i * 7 + k * 13) ^ (i >> 8));
    h[0] = static_cast<std::uint8_t>(i);
    h[1] = static_cast<std::uint8_t>(i >> 8);
    addresses.push_back(hash160_to_p2pkh(h));
    scripts.push_back(address_to_script_bytes(addresses.back()));
  }
  std::vector<Bytes> external;
  for (int i = 0; i < kExternal; ++i) {
    Bytes h(20, 0xEE);
    h[0] = static_cast<std::uint8_t>(i);
    h[1] = static_cast<std::uint8_t>(i >> 8);
    external.push_back(address_to_script_bytes(hash160_to_p2pkh(h)));
  }

  json transactions, txi, txo, spent, history, verified, fees, prevouts, labels;
  std::vector<json> per_address_history(kAddresses, json::array());
  std::vector<std::string> scripthash_of_address;
  for (const auto& s : scripts) scripthash_of_address.push_back(script_to_scripthash(ByteSpan(s)));
  std::vector<json> prevouts_of_address(kAddresses, json::array());
  std::map<std::string, json> prevouts_external;

  Bytes prev_txid(32, 0x11);  // the coin that funds the first transaction
  std::int64_t value = 50 * 100000000LL;
  for (int i = 0; i < kTransactions; ++i) {
    const int ours = i % kAddresses;
    const int spent_from = (i + kAddresses - 1) % kAddresses;
    const std::int64_t paid = 10000 + i;
    const std::int64_t kept = value - paid - 226;
    const Bytes raw = one_in_two_out(prev_txid, 0, scripts[ours], kept, external[i % kExternal], paid,
                                     static_cast<std::uint32_t>(i));
    const Bytes id = txid_bytes(raw);
    const std::string txid = bh2u(id);
    const int height = 2000000 + i / 4;

    add(transactions, txid, bh2u(raw));
    add(txo, txid, {{addresses[ours], {{"0", {kept, false}}}}});
    if (i > 0) {
      const std::string prev = bh2u(prev_txid);
      add(txi, txid, {{addresses[spent_from], {{prev + ":0", value}}}});
      add(spent, prev, {{"0", txid}});
      per_address_history[spent_from].push_back({txid, height});
    }
    per_address_history[ours].push_back({txid, height});
    add(verified, txid, {height, 1600000000 + i * 150, i % 4, bh2u(sha256(ByteSpan(id)))});
    add(fees, txid, {226, true, 1});
    prevouts_of_address[ours].push_back({txid + ":0", kept});
    const std::string ext = script_to_scripthash(ByteSpan(external[i % kExternal]));
    auto& list = prevouts_external[ext];
    if (list.is_null()) list = json::array();
    list.push_back({txid + ":1", paid});
    if (i % 10 == 0) add(labels, txid, "payment \u20ac " + std::to_string(i));

    prev_txid = id;
    value = kept;
  }
  for (int a = 0; a < kAddresses; ++a) {
    add(history, addresses[a], std::move(per_address_history[a]));
    add(prevouts, scripthash_of_address[a], std::move(prevouts_of_address[a]));
    if (a % 4 == 0) add(labels, addresses[a], "address " + std::to_string(a));
  }
  for (auto& [sh, list] : prevouts_external) add(prevouts, sh, std::move(list));

  json receiving = json::array(), change = json::array();
  for (int i = 0; i < kAddresses; ++i) (i % 5 == 4 ? change : receiving).push_back(addresses[i]);

  json doc = json::object();
  doc["seed_version"] = FINAL_SEED_VERSION;
  doc["wallet_type"] = "standard";
  doc["use_encryption"] = false;
  doc["keystore"] = {{"type", "bip32"},
                     {"xpub", BIP32Node::from_rootseed(Bytes(32, 0x42), "p2wpkh").to_xpub()},
                     {"xprv", nullptr},
                     {"derivation", "m/84'/2'/0'"},
                     {"root_fingerprint", "0badf00d"}};
  doc["addresses"] = {{"receiving", receiving}, {"change", change}};
  doc["transactions"] = std::move(transactions);
  doc["txi"] = std::move(txi);
  doc["txo"] = std::move(txo);
  doc["spent_outpoints"] = std::move(spent);
  doc["addr_history"] = std::move(history);
  doc["verified_tx3"] = std::move(verified);
  doc["tx_fees"] = std::move(fees);
  doc["prevouts_by_scripthash"] = std::move(prevouts);
  doc["labels"] = std::move(labels);
  doc["stored_height"] = 2005000;
  return doc;
}

struct Fixture {
  vantorel::bench::ScratchDir scratch;
  std::filesystem::path dir = scratch.path();
  std::string plain_path, encrypted_path;
  std::size_t plain_size = 0;

  Fixture() {
    plain_path = (dir / "plain").string();
    encrypted_path = (dir / "encrypted").string();
    WalletDB db(make_document(), false);
    const std::string text = db.dump();
    plain_size = text.size();
    {
      WalletStorage s(plain_path);
      s.write(text);
    }
    {
      WalletStorage s(encrypted_path);
      s.set_password(kPassword, StorageEncryptionVersion::USER_PASSWORD);
      s.write(text);
    }
    std::fprintf(stderr, "plaintext %.1f MB, encrypted file %.1f MB\n", static_cast<double>(plain_size) / 1e6,
                 static_cast<double>(std::filesystem::file_size(encrypted_path)) / 1e6);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The text of the file, decrypted when encrypted.
std::string open_text(const std::string& path, bool encrypted) {
  WalletStorage storage(path);
  if (encrypted) storage.decrypt(kPassword);
  return storage.take_text();
}

// As a program opens a wallet: the text is released while the database is
// built, and read (and decrypted) again only if the general way needs it.
std::unique_ptr<WalletDB> load(const std::string& path, bool encrypted) {
  auto db = std::make_unique<WalletDB>(open_text(path, encrypted), [&] { return open_text(path, encrypted); }, false);
  if (!db->is_ready_to_be_used_by_wallet()) std::abort();
  return db;
}

// ---------------------------------------------------------------------------
// Peak memory of one operation, in a fresh child process

void report(benchmark::State& state, double peak_bytes) {
  if (peak_bytes < 0) {
    state.SkipWithError("the measuring child failed");
    return;
  }
  const double plain = static_cast<double>(fixture().plain_size);
  state.counters["plain_MB"] = plain / 1e6;
  state.counters["peak_MB"] = peak_bytes / 1e6;
  state.counters["peak_x_plain"] = peak_bytes / plain;
}

void load_benchmark(benchmark::State& state, bool encrypted) {
  const auto& f = fixture();
  const std::string& path = encrypted ? f.encrypted_path : f.plain_path;
  report(state, bench::child_peak([] { return 0; }, [&](int) {
           auto db = load(path, encrypted);
           benchmark::DoNotOptimize(db.get());
           // The database stays: the peak of loading includes what it keeps.
           static std::unique_ptr<WalletDB> kept;
           kept = std::move(db);
         }));
  for (auto _ : state) {
    auto db = load(path, encrypted);
    benchmark::DoNotOptimize(db.get());
    state.PauseTiming();  // closing is not loading
    db.reset();
    state.ResumeTiming();
  }
}

void save_benchmark(benchmark::State& state, bool encrypted) {
  const auto& f = fixture();
  const std::string path = (f.dir / (encrypted ? "save-encrypted" : "save-plain")).string();
  struct Saving {
    std::unique_ptr<WalletDB> db;
    std::unique_ptr<WalletStorage> storage;
  };
  auto prepare = [&] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    auto s = std::make_shared<Saving>();
    s->db = load(f.plain_path, false);
    s->storage = std::make_unique<WalletStorage>(path);
    if (encrypted) s->storage->set_password(kPassword, StorageEncryptionVersion::USER_PASSWORD);
    s->db->set_modified(true);
    return s;
  };
  report(state, bench::child_peak(prepare, [](const std::shared_ptr<Saving>& s) { s->db->write(*s->storage); }));
  auto s = prepare();
  for (auto _ : state) {
    s->db->set_modified(true);
    s->db->write(*s->storage);
  }
  WalletStorage check(path);
  if (encrypted) check.decrypt(kPassword);
  if (check.read() != s->db->dump()) state.SkipWithError("the saved file differs");
}

void BM_WalletDBLoadPlain(benchmark::State& state) { load_benchmark(state, false); }
void BM_WalletDBLoadEncrypted(benchmark::State& state) { load_benchmark(state, true); }
void BM_WalletDBSavePlain(benchmark::State& state) { save_benchmark(state, false); }
void BM_WalletDBSaveEncrypted(benchmark::State& state) { save_benchmark(state, true); }

// The first use of every stored transaction after loading (each one is
// parsed once).
void BM_WalletDBParseAllTransactions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = load(fixture().plain_path, false);
    const auto txids = db->list_transactions();
    state.ResumeTiming();
    for (const auto& txid : txids) benchmark::DoNotOptimize(db->get_transaction(txid)->outputs().size());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["transactions"] = kTransactions;
}

// Stages of loading a plain file: reading it, parsing the text into a
// document, and building the database from the parsed document (typing
// and after-upgrade tasks).
void BM_WalletDBStageRead(benchmark::State& state) {
  fixture();  // built before the clock runs
  for (auto _ : state) {
    WalletStorage storage(fixture().plain_path);
    benchmark::DoNotOptimize(storage.read().data());
  }
}
// Opening and decrypting the encrypted file, with its own peak.
void BM_WalletDBStageDecrypt(benchmark::State& state) {
  const auto& f = fixture();
  report(state, bench::child_peak([] { return 0; }, [&](int) {
           static std::unique_ptr<WalletStorage> kept;
           kept = std::make_unique<WalletStorage>(f.encrypted_path);
           kept->decrypt(kPassword);
         }));
  for (auto _ : state) {
    WalletStorage storage(f.encrypted_path);
    storage.decrypt(kPassword);
    benchmark::DoNotOptimize(storage.read().data());
  }
}
void BM_WalletDBStageParse(benchmark::State& state) {
  WalletStorage storage(fixture().plain_path);
  const std::string text = storage.take_text();
  for (auto _ : state) {
    json doc = db_upgrade::parse_wallet_text(text, storage);
    benchmark::DoNotOptimize(&doc);
    state.PauseTiming();
    doc = json();
    state.ResumeTiming();
  }
}
void BM_WalletDBStageBuild(benchmark::State& state) {
  WalletStorage storage(fixture().plain_path);
  const std::string text = storage.take_text();
  for (auto _ : state) {
    state.PauseTiming();
    json doc = db_upgrade::parse_wallet_text(text, storage);
    state.ResumeTiming();
    auto db = std::make_unique<WalletDB>(std::move(doc), false);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_WalletDBStageRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalletDBStageDecrypt)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalletDBStageParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalletDBStageBuild)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalletDBLoadPlain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalletDBLoadEncrypted)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalletDBSavePlain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalletDBSaveEncrypted)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalletDBParseAllTransactions)->Unit(benchmark::kMillisecond)->Iterations(3);
namespace {
// Measure with the allocator set up as the program sets it up.
const bool kAllocatorTuned = (vantorel::tune_process_allocator(), true);
}  // namespace
