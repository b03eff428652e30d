// Lightning wire messages: decoding and encoding a channel_update, the
// message the gossip of a whole network brings in by the hundred thousand,
// with and without an extension after its last field.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/util.h"
#include "lightning/lnmsg.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

json channel_update_fields() {
  return {{"signature", json_bytes(Bytes(64, 0x5a))},
          {"chain_hash", json_bytes(bfh("6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000"))},
          {"short_channel_id", json_bytes(bfh("0007d00000010000"))},
          {"timestamp", 1600000000},
          {"message_flags", json_bytes(bfh("01"))},
          {"channel_flags", json_bytes(bfh("01"))},
          {"cltv_expiry_delta", 576},
          {"htlc_minimum_msat", 1000},
          {"fee_base_msat", 1000},
          {"fee_proportional_millionths", 1},
          {"htlc_maximum_msat", 16777215000ULL}};
}

void BM_DecodeChannelUpdate(benchmark::State& state) {
  const Bytes raw = encode_msg("channel_update", channel_update_fields());
  for (auto _ : state) benchmark::DoNotOptimize(decode_msg(raw));
}
BENCHMARK(BM_DecodeChannelUpdate);

// The same update with bytes after its last field, as a newer sender's
// extension: decoding must not cost more than without them.
void BM_DecodeChannelUpdateWithExtension(benchmark::State& state) {
  Bytes raw = encode_msg("channel_update", channel_update_fields());
  const Bytes ext = bfh("0104deadbeef0301aa");  // 9 bytes
  raw.insert(raw.end(), ext.begin(), ext.end());
  for (auto _ : state) benchmark::DoNotOptimize(decode_msg(raw));
}
BENCHMARK(BM_DecodeChannelUpdateWithExtension);

// Without htlc_maximum_msat (bit 0 of message_flags clear), with and
// without 8 bytes after the fee fields.
void BM_DecodeChannelUpdateWithoutMaximum(benchmark::State& state) {
  json fields = channel_update_fields();
  fields.erase("htlc_maximum_msat");
  fields["message_flags"] = json_bytes(bfh("00"));
  Bytes raw = encode_msg("channel_update", fields);
  if (state.range(0) != 0) {
    const Bytes ext(static_cast<std::size_t>(state.range(0)), 0x51);
    raw.insert(raw.end(), ext.begin(), ext.end());
  }
  for (auto _ : state) benchmark::DoNotOptimize(decode_msg(raw));
}
BENCHMARK(BM_DecodeChannelUpdateWithoutMaximum)->Arg(0)->Arg(8);

void BM_EncodeChannelUpdate(benchmark::State& state) {
  const json fields = channel_update_fields();
  for (auto _ : state) benchmark::DoNotOptimize(encode_msg("channel_update", fields));
}
BENCHMARK(BM_EncodeChannelUpdate);

}  // namespace
