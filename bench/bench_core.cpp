// JSON reader and writer on a wallet-sized document (about 10 MB).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/json.h"
#include "core/literal.h"

using namespace vantorel;

namespace {

// Draws one 64-bit number per byte and keeps its low 8 bits, so the result has twice `bytes`
// characters. Each call moves `rng` on, so adding or reordering calls changes all data generated
// after it.
std::string random_hex(std::mt19937_64& rng, std::size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xFF);
    // High half first: b = 0x3c gives '3', then 'c'.
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
  return s;
}

// Appends a fresh key without the linear search of ordered_json's operator[].
void append(json& obj, std::string key, json value) {
  // The ordered object type derives from a std::vector of key and value pairs. Casting to that
  // base reaches the plain emplace_back, which does not look for an existing key, so the caller
  // must pass a key not yet present or the object ends up holding it twice. get_ref throws if
  // `obj` is not an object.
  auto& vec = static_cast<std::vector<json::object_t::value_type>&>(obj.get_ref<json::object_t&>());
  vec.emplace_back(std::move(key), std::move(value));
}

// A wallet-like map: raw transactions by id, per-transaction inputs and
// outputs, address histories, labels, fiat values as exact decimals.
json make_wallet(std::size_t target_bytes) {
  // The fixed seed gives every run of the same build the same document, so timings can be
  // compared.
  std::mt19937_64 rng(42);
  json w = json::object();
  w["seed_version"] = 44;
  w["wallet_type"] = "standard";
  json txs = json::object(), txi = json::object(), txo = json::object(), hist = json::object();
  json labels = json::object(), fiat = json::object(), verified = json::object();
  std::size_t approx = 0;
  for (int n = 0; approx < target_bytes; ++n) {
    const std::string txid = random_hex(rng, 32);
    // 200 to 399 bytes, hence 400 to 798 hex characters.
    const std::string raw = random_hex(rng, 200 + rng() % 200);
    const std::string addr = "ltc1q" + random_hex(rng, 19);
    append(txs, txid, raw);
    json ins = json::object();
    ins[addr] = json::array({json::array({random_hex(rng, 32) + ":" + std::to_string(rng() % 4),
                                          static_cast<int64_t>(rng() % 2100000000000000)})});
    append(txi, txid, std::move(ins));
    json outs = json::object();
    outs[addr] = json::object({{std::to_string(rng() % 4), json::array({static_cast<int64_t>(rng() % 100000000), false})}});
    append(txo, txid, std::move(outs));
    append(hist, addr, json::array({json::array({txid, static_cast<int64_t>(2000000 + n)})}));
    append(labels, txid, "payment \xc3\xa9 #" + std::to_string(n));
    append(fiat, txid, json::object({{"EUR", json_decimal(Decimal::from_parts(false, rng() % 10000000, -2))},
                               {"rate", json_decimal(Decimal::from_string("97.1234"))}}));
    append(verified, txid, json::array({2000000 + n, 1600000000 + n, n % 50, random_hex(rng, 32)}));
    // An estimate, so that nothing has to be encoded to decide when to stop. The constants add 712
    // and `raw` 400 to 798, so a transaction counts for 1,112 to 1,510, and a target of 6,500,000
    // is reached after roughly 5,000 transactions.
    approx += 64 * 6 + raw.size() + 2 * 64 + 200;
  }
  // Moved, since copying would briefly hold each large map twice.
  w["transactions"] = std::move(txs);
  w["txi"] = std::move(txi);
  w["txo"] = std::move(txo);
  w["addr_history"] = std::move(hist);
  w["labels"] = std::move(labels);
  w["fiat_value"] = std::move(fiat);
  w["verified_tx3"] = std::move(verified);
  return w;
}

const json& wallet() {
  static const json w = make_wallet(6'500'000);  // about 10 MB of JSON text
  return w;
}

// Encoded on the first call and then shared. Callers fetch it before their timing loop, which
// keeps generation and encoding out of the figures.
const std::string& wallet_text() {
  static const std::string t = json_encode(wallet());
  return t;
}

void BM_JsonEncode(benchmark::State& state) {
  const json& w = wallet();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = json_encode(w);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond);

void BM_JsonDecode(benchmark::State& state) {
  const std::string& text = wallet_text();
  for (auto _ : state) {
    // `v` is destroyed at the end of each pass, so freeing the tree is part of the measured time.
    json v = json_decode(text);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMillisecond);

// Reference points: nlohmann's own DOM parser and writer on the same text
// (the parser reads decimals as doubles, the writer keeps insertion order).
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = wallet_text();
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  // Parsed by nlohmann and not taken from wallet(), so the writer handles plain doubles here.
  const auto v = nlohmann::ordered_json::parse(wallet_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Indentation of four spaces counts towards `bytes`, so the throughput refers to this writer's
    // own output size.
    std::string s = v.dump(4);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_LiteralEvalLabels(benchmark::State& state) {
  // A legacy-style map literal of about 1 MB.
  static const std::string text = [] {
    json m = json::object();
    // wallet() is const, so this operator[] cannot insert: the "labels" key must exist.
    const json& labels = wallet()["labels"];
    std::size_t n = 0;
    for (const auto& [k, v] : labels.items()) {
      // Each entry pairs the label with its running index, the first being ["payment é #0", 0].
      append(m, k, json::array({v, static_cast<int64_t>(n)}));
      if (++n >= 10000) break;
    }
    return to_literal(m, {true});
  }();
  for (auto _ : state) {
    json v = literal_eval(text);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_LiteralEvalLabels)->Unit(benchmark::kMillisecond);

void BM_DecimalDivide(benchmark::State& state) {
  // Both operands are parsed before the loop, so only the division is timed; the quotient is about
  // 1,271,133.3.
  const Decimal a = Decimal::from_string("123456789.12345678");
  const Decimal b = Decimal::from_string("97.1234");
  for (auto _ : state) benchmark::DoNotOptimize(a / b);
}
BENCHMARK(BM_DecimalDivide);

}  // namespace
