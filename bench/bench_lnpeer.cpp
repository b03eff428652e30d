// The peer's handling of gossip query replies: a whole network's channel
// ids arrive zlib-compressed in reply_channel_range and are decoded, and
// the replies' block ranges are merged.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <zlib.h>

#include "core/crypto.h"
#include "lightning/lnpeer.h"
#include "lightning/lnutil.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

Bytes encoded_ids(std::size_t n) {
  Bytes list;
  for (std::size_t i = 0; i < n; ++i) {
    const auto id = ShortChannelID::from_components(500000 + static_cast<std::int64_t>(i / 8),
                                                    static_cast<std::int64_t>(i % 2000), 0);
    list.insert(list.end(), id.bytes().begin(), id.bytes().end());
  }
  uLongf size = compressBound(static_cast<uLong>(list.size()));
  Bytes out(size + 1);
  out[0] = 1;
  compress(out.data() + 1, &size, list.data(), static_cast<uLong>(list.size()));
  out.resize(size + 1);
  return out;
}

void BM_DecodeShortIdsZlib(benchmark::State& state) {
  const Bytes encoded = encoded_ids(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Peer::decode_short_ids(encoded));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeShortIdsZlib)->Arg(8000)->Arg(80000);

void BM_MergeChannelRanges(benchmark::State& state) {
  // Replies of 100 blocks each, in reverse order.
  std::vector<std::pair<std::int64_t, std::int64_t>> replies;
  for (std::int64_t i = state.range(0) - 1; i >= 0; --i) replies.emplace_back(i * 100, i * 100 + 100);
  for (auto _ : state) {
    std::vector<std::pair<std::int64_t, std::int64_t>> intervals;
    for (const auto& r : replies) {
      intervals.push_back(r);
      merge_channel_range_intervals(intervals);
    }
    benchmark::DoNotOptimize(intervals);
  }
}
BENCHMARK(BM_MergeChannelRanges)->Arg(100);

}  // namespace
