// What one save costs on the large wallet document (20,000 transactions,
// 5,000 addresses; bench/large_wallet_document.h) plus one open channel,
// plain and encrypted with a password.
//
//   Save/<change>/<form>: one small change (a label; a channel record
//     update: an HTLC added to the log and the state set), then
//     JsonDB::write, which appends the change to the journal beside the
//     file and syncs it.
//   WholeWrite/<form>: the same label change saved as a whole rewrite
//     (dump, encrypt when encrypted, atomic replacement of the file) — what
//     every save cost before the journal.
//   Dump, AtomicRewrite/<form>: the two halves of the whole rewrite.  The
//     second is the floor of any save that keeps the one-document format,
//     however cleverly the dump caches the text of unchanged subtrees: the
//     file's bytes are encrypted (when encrypted) and written whole again.
//
// The journal is folded whenever it grows past the file; at one small
// record per save that is tens of thousands of saves away, so the figures
// are of appends.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/large_wallet_document.h"
#include "bench/scratch_dir.h"
#include "core/json.h"
#include "core/util.h"
#include "wallet/storage.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_db_upgrade.h"

using namespace vantorel;

namespace {

constexpr const char* kPassword = "bench password";

const json& document() {
  static const json doc = [] {
    std::int64_t balance = 0;
    std::size_t utxos = 0;
    json d = bench::large_wallet::make_document(&balance, &utxos);
    // One open channel with a short log.
    json log = json::object();
    for (const char* side : {"1", "-1"}) {
      log[side] = {{"adds", json::object()},
                   {"locked_in", json::object()},
                   {"settles", json::object()},
                   {"fails", json::object()},
                   {"fee_updates", json::object()},
                   {"revack_pending", false},
                   {"next_htlc_id", 0},
                   {"ctn", 0}};
    }
    d["channels"] = {{std::string(64, 'c'),
                      {{"state", "OPEN"}, {"short_channel_id", "600x1x0"}, {"log", std::move(log)},
                       {"remote_update", nullptr}}}};
    return d;
  }();
  return doc;
}

struct Wallet {
  bench::ScratchDir dir;
  std::unique_ptr<WalletStorage> storage;
  std::unique_ptr<WalletDB> db;
  std::size_t file_size = 0;

  explicit Wallet(bool encrypted) {
    const std::string path = (dir.path() / "wallet").string();
    storage = std::make_unique<WalletStorage>(path);
    if (encrypted) storage->set_password(kPassword, StorageEncryptionVersion::USER_PASSWORD);
    db = std::make_unique<WalletDB>(document(), /*manual_upgrades=*/false);
    db->write(*storage);  // the first save is whole
    file_size = std::filesystem::file_size(path);
  }
};

void label_change(WalletDB& db, std::int64_t i) { db.get_dict("labels")->set("label-" + std::to_string(i % 64), std::to_string(i)); }

void channel_change(WalletDB& db, std::int64_t i) {
  auto chan = db.get_dict("channels")->get_dict(std::string(64, 'c'));
  auto log = chan->get_dict("log")->get_dict("1");
  log->get_dict("adds")->set(std::to_string(i), json::array({i, 1000, std::string(64, 'a'), 500000, 0}));
  log->set("next_htlc_id", i + 1);
  chan->set("state", i % 2 ? "OPEN" : "OPEN ");
}

void report(benchmark::State& state, const Wallet& w) {
  state.counters["file_MB"] = static_cast<double>(w.file_size) / 1e6;
  state.counters["journal_kB"] = static_cast<double>(w.storage->journal_size()) / 1e3;
}

void BM_Save(benchmark::State& state, bool channel, bool encrypted) {
  Wallet w(encrypted);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (channel) {
      channel_change(*w.db, i++);
    } else {
      label_change(*w.db, i++);
    }
    w.db->write(*w.storage);
  }
  if (!w.storage->has_journal()) state.SkipWithError("the saves were not appended to the journal");
  report(state, w);
}

void BM_WholeWrite(benchmark::State& state, bool encrypted) {
  Wallet w(encrypted);
  std::int64_t i = 0;
  for (auto _ : state) {
    label_change(*w.db, i++);
    w.db->set_modified(true);
    w.db->write(*w.storage);
  }
  report(state, w);
}

void BM_Dump(benchmark::State& state) {
  Wallet w(false);
  for (auto _ : state) benchmark::DoNotOptimize(w.db->dump());
  report(state, w);
}

void BM_AtomicRewrite(benchmark::State& state, bool encrypted) {
  Wallet w(encrypted);
  const std::string text = w.db->dump();
  for (auto _ : state) w.storage->write(text);
  report(state, w);
}

BENCHMARK_CAPTURE(BM_Save, label_plain, false, false)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Save, label_encrypted, false, true)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Save, channel_plain, true, false)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Save, channel_encrypted, true, true)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_WholeWrite, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeWrite, encrypted, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AtomicRewrite, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AtomicRewrite, encrypted, true)->Unit(benchmark::kMillisecond);

}  // namespace
