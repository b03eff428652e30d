// libFuzzer target: the short channel id lists and block ranges a remote
// node sends in answer to gossip queries.
//
// The first input byte picks what the rest is: 0, an encoded id list for
// `decode_short_ids` (a zlib stream among them: the decompressed size is
// bounded); 1, a run of (first block, number of blocks) pairs, each two
// 4-byte big-endian numbers, merged as the channel-range replies are.  The
// merge must keep every block of every reply covered by one interval and
// leave the intervals sorted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "lightning/lnpeer.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t u32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan rest(data + 1, size - 1);
  if (data[0] == 0) {
    try {
      const auto ids = Peer::decode_short_ids(rest);
      check(ids.size() * 8 <= LN_MAX_DECODED_SHORT_IDS_SIZE);
      if (!rest.empty() && rest[0] == 0) check(ids.size() * 8 == rest.size() - 1);
    } catch (const DecodeShortIdsError&) {
    }
    return 0;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> in;
  for (std::size_t i = 0; i + 8 <= rest.size(); i += 8) {
    const std::int64_t first = u32(rest.data() + i);
    in.emplace_back(first, first + u32(rest.data() + i + 4));
  }
  auto merged = in;
  try {
    merge_channel_range_intervals(merged);
  } catch (const ValueError&) {
    // Replies are never insane: each ends at or after its start.
    std::abort();
  }
  check(std::is_sorted(merged.begin(), merged.end()));
  check(merged.size() <= in.size());
  for (const auto& reply : in) {
    check(std::any_of(merged.begin(), merged.end(),
                      [&](const auto& m) { return m.first <= reply.first && reply.second <= m.second; }));
  }
  return 0;
}
