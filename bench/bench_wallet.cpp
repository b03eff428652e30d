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

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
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
#include "core/simple_config.h"
#include "core/util.h"
#include "wallet/keystore.h"
#include "wallet/wallet.h"
#include "wallet/wallet_db.h"
#include "wallet/wallet_db_upgrade.h"

using namespace vantorel;

namespace {

constexpr int kTransactions = 20000;
constexpr int kReceiving = 4000;
constexpr int kChange = 1000;
// The last addresses of each chain stay unused, so that loading does not
// extend the chains.
constexpr int kUsedReceiving = kReceiving - 20;
constexpr int kUsedChange = kChange - 10;
constexpr int kFirstHeight = 100000;
constexpr int kDerivations = 20000;

void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct RawTx {
  Bytes full;    // as stored (with the witness for a segwit spend)
  Bytes legacy;  // what the txid hashes
};

// One input, two outputs, version 2.  An incoming payment spends a coin from
// outside with a 106-byte signature script; a spend of one of the wallet's
// p2wpkh coins has an empty script and a two-item witness.
RawTx one_in_two_out(const Bytes& prev_txid, std::uint32_t n, bool segwit_spend, const Bytes& script0,
                     std::int64_t value0, const Bytes& script1, std::int64_t value1, std::uint32_t salt) {
  auto body = [&](Bytes& b, bool with_witness) {
    put_le(b, 2, 4);
    if (with_witness) {
      b.push_back(0);
      b.push_back(1);
    }
    b.push_back(1);
    b.insert(b.end(), prev_txid.rbegin(), prev_txid.rend());
    put_le(b, n, 4);
    if (segwit_spend) {
      b.push_back(0);
    } else {
      b.push_back(106);
      b.push_back(71);
      b.push_back(0x30);
      for (int i = 0; i < 66; ++i) b.push_back(static_cast<std::uint8_t>((salt >> (8 * (i % 4))) ^ i));
      put_le(b, salt, 4);
      b.push_back(33);
      b.push_back(0x02);
      for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(salt * 31 + i));
    }
    put_le(b, 0xFFFFFFFD, 4);
    b.push_back(2);
    put_le(b, static_cast<std::uint64_t>(value0), 8);
    b.push_back(static_cast<std::uint8_t>(script0.size()));
    b.insert(b.end(), script0.begin(), script0.end());
    put_le(b, static_cast<std::uint64_t>(value1), 8);
    b.push_back(static_cast<std::uint8_t>(script1.size()));
    b.insert(b.end(), script1.begin(), script1.end());
    if (with_witness) {
      b.push_back(2);
      b.push_back(72);
      b.push_back(0x30);
      for (int i = 0; i < 70; ++i) b.push_back(static_cast<std::uint8_t>((salt >> (8 * (i % 4))) + i));
      b.push_back(0x01);
      b.push_back(33);
      b.push_back(0x03);
      for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(salt * 17 + i));
    }
    put_le(b, 0, 4);
  };
  RawTx tx;
  body(tx.legacy, false);
  if (segwit_spend)
    body(tx.full, true);
  else
    tx.full = tx.legacy;
  return tx;
}

using bench::add;
using bench::txid_bytes;

struct Chains {
  std::vector<std::string> receiving, change;
};

Chains derive_chains(const std::string& xpub) {
  const BIP32Node account = BIP32Node::from_xkey(xpub);
  Chains c;
  for (int chain = 0; chain < 2; ++chain) {
    const BIP32Node branch = account.subkey_at_public_derivation(std::vector<std::uint32_t>{std::uint32_t(chain)});
    auto& list = chain == 0 ? c.receiving : c.change;
    const int count = chain == 0 ? kReceiving : kChange;
    for (int i = 0; i < count; ++i) {
      const BIP32Node child = branch.subkey_at_public_derivation(std::vector<std::uint32_t>{std::uint32_t(i)});
      list.push_back(pubkey_to_address("p2wpkh", child.eckey().get_public_key_hex(true)));
    }
  }
  return c;
}

json make_document(std::int64_t* expected_balance, std::size_t* expected_utxos) {
  auto keystore = std::make_shared<BIP32_KeyStore>(json::object());
  keystore->add_xprv_from_seed(Bytes(32, 0x42), "p2wpkh", "m/84'/2'/0'");
  const Chains chains = derive_chains(keystore->get_master_public_key());

  std::vector<Bytes> external;
  for (int i = 0; i < 500; ++i) {
    Bytes h(20, 0xEE);
    h[0] = static_cast<std::uint8_t>(i);
    h[1] = static_cast<std::uint8_t>(i >> 8);
    external.push_back(address_to_script_bytes(hash160_to_p2pkh(h)));
  }

  json transactions, txi, txo, spent, verified, fees, prevouts;
  std::map<std::string, json> history;  // address -> [[txid, height]...]
  std::map<std::string, json> prevouts_by_sh;
  std::map<std::string, std::string> scripthash_of;  // address -> script hash
  auto scripthash = [&](const std::string& address) -> const std::string& {
    auto it = scripthash_of.find(address);
    if (it == scripthash_of.end()) it = scripthash_of.emplace(address, address_to_scripthash(address)).first;
    return it->second;
  };

  std::int64_t balance = 0;
  std::size_t utxos = 0;
  Bytes last_in_txid;
  std::int64_t last_in_value = 0;
  std::string last_in_address;
  for (int i = 0; i < kTransactions; ++i) {
    const int k = i / 2;
    const int height = kFirstHeight + i / 4;
    const bool incoming = i % 2 == 0;
    RawTx raw;
    std::string address;
    std::int64_t ours = 0;
    const Bytes& other = external[static_cast<std::size_t>(i) % external.size()];
    if (incoming) {
      address = chains.receiving[static_cast<std::size_t>(k % kUsedReceiving)];
      ours = 1'000'000 + 37LL * k;
      const Bytes outside = sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(&i), sizeof i));
      raw = one_in_two_out(outside, 1, false, address_to_script_bytes(address), ours, other, 5'000'000 + k,
                           static_cast<std::uint32_t>(i));
      const std::string txid = bh2u(txid_bytes(raw.legacy));
      add(spent, bh2u(outside), {{"1", txid}});
      add(fees, txid, {nullptr, false, 1});
    } else {
      address = chains.change[static_cast<std::size_t>(k % kUsedChange)];
      const std::int64_t paid = 400'000 + k;
      const std::int64_t fee = 141 + k % 50;
      ours = last_in_value - paid - fee;
      raw = one_in_two_out(last_in_txid, 0, true, address_to_script_bytes(address), ours, other, paid,
                           static_cast<std::uint32_t>(i));
      const std::string txid = bh2u(txid_bytes(raw.legacy));
      const std::string prev = bh2u(last_in_txid);
      add(txi, txid, {{last_in_address, {{prev + ":0", last_in_value}}}});
      add(spent, prev, {{"0", txid}});
      history[last_in_address].push_back({txid, height});
      add(fees, txid, {fee, true, 1});
      balance -= last_in_value;
      --utxos;
    }
    const Bytes id = txid_bytes(raw.legacy);
    const std::string txid = bh2u(id);
    add(transactions, txid, bh2u(raw.full));
    add(txo, txid, {{address, {{"0", {ours, false}}}}});
    history[address].push_back({txid, height});
    add(verified, txid, {height, 1'600'000'000 + 150LL * i, i % 4 + 1, bh2u(sha256(ByteSpan(id)))});
    prevouts_by_sh[scripthash(address)].push_back({txid + ":0", ours});
    prevouts_by_sh[script_to_scripthash(ByteSpan(other))].push_back({txid + ":1", incoming ? 5'000'000 + k : 400'000 + k});
    balance += ours;
    ++utxos;
    last_in_txid = id;
    last_in_value = ours;
    last_in_address = address;
  }
  json addr_history = json::object();
  for (const auto* list : {&chains.receiving, &chains.change})
    for (const auto& a : *list) {
      auto it = history.find(a);
      add(addr_history, a, it == history.end() ? json::array() : std::move(it->second));
    }
  for (auto& [sh, list] : prevouts_by_sh) add(prevouts, sh, std::move(list));

  json doc = json::object();
  doc["seed_version"] = FINAL_SEED_VERSION;
  doc["wallet_type"] = "standard";
  doc["use_encryption"] = false;
  doc["keystore"] = keystore->dump();
  doc["addresses"] = {{"receiving", chains.receiving}, {"change", chains.change}};
  doc["transactions"] = std::move(transactions);
  doc["txi"] = std::move(txi);
  doc["txo"] = std::move(txo);
  doc["spent_outpoints"] = std::move(spent);
  doc["addr_history"] = std::move(addr_history);
  doc["verified_tx3"] = std::move(verified);
  doc["tx_fees"] = std::move(fees);
  doc["prevouts_by_scripthash"] = std::move(prevouts);
  doc["stored_height"] = kFirstHeight + kTransactions / 4 + 10;
  *expected_balance = balance;
  *expected_utxos = utxos;
  return doc;
}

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

std::shared_ptr<Abstract_Wallet> load_wallet() {
  auto db = std::make_shared<WalletDB>(read_file(fixture().path), false);
  return Wallet(db, nullptr, *fixture().config);
}

void check(benchmark::State& state, bool ok, const char* what) {
  if (!ok) state.SkipWithError(what);
}

// Loading, with the shares of the database ("db_ms": reading the file and
// building the database) and of the wallet's own loading steps
// ("wallet_ms") per load.
void BM_WalletLoad(benchmark::State& state) {
  fixture();  // built before the clock runs
  double db_ms = 0, wallet_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto db = std::make_shared<WalletDB>(read_file(fixture().path), false);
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
