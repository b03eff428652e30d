// json_decode on a 40 MB wallet-like document: the hand-written reader
// against the earlier nlohmann-based one, in the same run (MB/s of each);
// and the same document read straight into stored maps (the wallet
// database's one-pass load, no conversions) against decoding it and then
// wrapping the decoded document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_reference.h"
#include "wallet/json_db.h"

using namespace vantorel;

namespace {

// Generates a reproducible wallet-like document and times four ways of turning its text into
// memory: two decoders, a one-pass build of a store, and decoding followed by wrapping. The text
// is made once and shared, and report() converts its size into throughput so the results compare.
// The random helpers draw from one seeded generator passed by reference, so adding or reordering a
// draw changes the rest of the document.
std::string hex(std::mt19937_64& rng, std::size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xFF);
    // The high half comes first, so the byte 0xa3 becomes "a3".
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
  return s;
}

// Appends directly to the vector underneath the object, skipping the search for an existing key
// that would make building large maps quadratic. Duplicates are not detected, so callers must pass
// a key the object does not hold yet.
void put(json& obj, std::string key, json value) {
  auto& vec = static_cast<std::vector<json::object_t::value_type>&>(obj.get_ref<json::object_t&>());
  vec.emplace_back(std::move(key), std::move(value));
}

// Maps keyed by 64-hex-char ids holding raw hex, integers, small arrays,
// nested maps, labels with non-ASCII text and a few exact decimals.
std::string make_document(std::size_t target_bytes) {
  // The fixed seed gives the same document in every run, so results can be compared between runs.
  std::mt19937_64 rng(7);
  json doc = json::object();
  put(doc, "seed_version", 52);
  put(doc, "wallet_type", "standard");
  json txs = json::object(), txi = json::object(), txo = json::object(), hist = json::object();
  json verified = json::object(), labels = json::object(), fiat = json::object();
  std::size_t approx = 0;
  for (int n = 0; approx < target_bytes; ++n) {
    const std::string txid = hex(rng, 32);
    // Yields 150 to 449 bytes, which is 300 to 898 hex characters.
    const std::string raw = hex(rng, 150 + rng() % 300);
    const std::string addr = "ltc1q" + hex(rng, 19);
    put(txs, txid, raw);
    json ins = json::object();
    // The amounts run up to about 2.1e15, too large for 32 bits, so the decoders must handle
    // 64-bit integers.
    put(ins, addr, json::array({json::array({hex(rng, 32) + ":" + std::to_string(rng() % 4),
                                             static_cast<std::int64_t>(rng() % 2100000000000000)})}));
    put(txi, txid, std::move(ins));
    json outs = json::object();
    json spent = json::object();
    put(spent, std::to_string(rng() % 4), json::array({static_cast<std::int64_t>(rng() % 100000000), n % 3 == 0}));
    put(outs, addr, std::move(spent));
    put(txo, txid, std::move(outs));
    put(hist, addr, json::array({json::array({txid, 2000000 + n})}));
    put(verified, txid, json::array({2000000 + n, 1600000000 + n, n % 50, hex(rng, 32)}));
    // Puts a two-byte UTF-8 character and a backslash, which JSON must escape, into every fourth
    // entry, so the decoders cannot stay on a path for plain ASCII.
    if (n % 4 == 0) put(labels, txid, "payment \xc3\xa9 \\ #" + std::to_string(n));
    if (n % 8 == 0) {
      json f = json::object();
      // Built by decoding text, so the value takes the same form a decimal gets when a real
      // document is read.
      put(f, "EUR", json_decode(std::to_string(rng() % 100000) + ".25"));
      put(f, "rate", json_decode("97.1234"));
      put(fiat, txid, std::move(f));
    }
    // An estimate, not the encoded length: an entry adds 668 plus its raw hex, so between 968 and
    // 1566. The final text may therefore differ from the target.
    approx += 64 * 5 + raw.size() + 2 * 64 + 220;
  }
  put(doc, "transactions", std::move(txs));
  put(doc, "txi", std::move(txi));
  put(doc, "txo", std::move(txo));
  put(doc, "addr_history", std::move(hist));
  put(doc, "verified_tx3", std::move(verified));
  put(doc, "labels", std::move(labels));
  put(doc, "fiat_value", std::move(fiat));
  return json_encode(doc);
}

const std::string& document() {
  // The benchmarks fetch this before their loops, so generating the document is not timed.
  static const std::string text = make_document(29'000'000);
  return text;
}

void report(benchmark::State& state, std::size_t bytes) {
  // The total over all iterations; the library divides it by the elapsed time.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_JsonDecodeFast(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The value is destroyed at the end of the iteration, so freeing it counts here, unlike in the
    // two store benchmarks.
    json v = json_decode(text);
    benchmark::DoNotOptimize(&v);
  }
  report(state, text.size());
}
BENCHMARK(BM_JsonDecodeFast)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JsonDecodeReference(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = detail::json_decode_reference(text);
    benchmark::DoNotOptimize(&v);
  }
  report(state, text.size());
}
BENCHMARK(BM_JsonDecodeReference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A store without conversions, read from the text in one pass or wrapped
// from the decoded document.
class PlainStore : public JsonDB {
 public:
  using JsonDB::JsonDB;
  using JsonDB::adopt_root;
  using JsonDB::build_root_from_text;
  // Refuses conversion for every key, so both ways of filling the store do plain reading and
  // wrapping only.
  bool _converts_dict_items(const std::string&) const override { return false; }
};

void BM_JsonReadIntoStore(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto db = std::make_unique<PlainStore>();
    // Two steps: the root is first built from the text without an intermediate document, then
    // handed to the store.
    db->adopt_root(db->build_root_from_text(text));
    benchmark::DoNotOptimize(db.get());
    // Tearing down a store of this size is kept out of the measured time.
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  report(state, text.size());
}
BENCHMARK(BM_JsonReadIntoStore)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_JsonDecodeThenWrap(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The decode happens in the constructor argument, and the wrapping below is the second pass
    // that the one-pass load avoids.
    auto db = std::make_unique<PlainStore>(json_decode(text));
    db->wrap_root_as_stored_dict();
    benchmark::DoNotOptimize(db.get());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  report(state, text.size());
}
BENCHMARK(BM_JsonDecodeThenWrap)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
