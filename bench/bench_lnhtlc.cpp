// The HTLC log of one channel:
//
//  - BM_HtlcUpdateCycle/<settled>: one full update cycle as a channel runs
//    it: we add an HTLC and sign, the remote revokes and signs, we revoke;
//    then the remote fulfils it in a second round.  The channel's queries of
//    each new commitment (its HTLCs, both balances, the fee rate) are part
//    of the cycle.  Run on a fresh log (0) and on a log that already holds
//    100,000 settled HTLCs: the two should be within a factor of 2.
//  - BM_HtlcOpenLog/<settled>: opening (building the HTLC log over) a
//    channel's stored log with that many settled HTLCs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

#include "lightning/lnhtlc.h"
#include "lightning/lnutil.h"
#include "wallet/json_db.h"

namespace {

using namespace vantorel;
using namespace vantorel::ln;

constexpr std::int64_t kFeerate = 253;

UpdateAddHtlc make_htlc(std::int64_t id) {
  Bytes hash(32, static_cast<std::uint8_t>(id));
  hash[1] = static_cast<std::uint8_t>(id >> 8);
  hash[2] = static_cast<std::uint8_t>(id >> 16);
  return UpdateAddHtlc(UpdateAddHtlc::Fields{1000 + id % 1000, hash, 800000 + id % 144, 1700000000 + id, id});
}

void queries(const HTLCManager& hm, HTLCOwner subject) {
  benchmark::DoNotOptimize(hm.get_htlcs_in_next_ctx(subject));
  benchmark::DoNotOptimize(hm.get_htlcs_in_latest_ctx(subject));
  benchmark::DoNotOptimize(hm.get_balance_msat(LOCAL, subject, hm.ctn_latest(subject), 50000000));
  benchmark::DoNotOptimize(hm.get_balance_msat(REMOTE, subject, hm.ctn_latest(subject), 50000000));
  benchmark::DoNotOptimize(hm.get_feerate_in_latest_ctx(subject));
}

// We sign the remote commitment, the remote revokes; the remote signs ours,
// we revoke.
void we_sign(HTLCManager& hm) {
  hm.send_ctx();
  queries(hm, REMOTE);
  hm.recv_rev();
}
void they_sign(HTLCManager& hm) {
  hm.recv_ctx();
  queries(hm, LOCAL);
  hm.send_rev();
}

void update_cycle(HTLCManager& hm) {
  const std::int64_t id = hm.get_next_htlc_id(LOCAL);
  hm.send_htlc(make_htlc(id));
  we_sign(hm);
  they_sign(hm);
  hm.recv_settle(id);
  they_sign(hm);
  we_sign(hm);
}

// A log with `settled` HTLCs of both directions, all settled on both sides
// and revoked past.
std::shared_ptr<StoredDict> build_log(std::int64_t settled) {
  auto log = StoredDict::create();
  HTLCManager hm(log, kFeerate);
  hm.channel_open_finished();
  constexpr std::int64_t kBatch = 200;
  for (std::int64_t done = 0; done < settled; done += kBatch) {
    const std::int64_t n = std::min(kBatch, settled - done);
    for (std::int64_t i = 0; i < n; ++i) {
      if (i % 2 == 0) {
        hm.send_htlc(make_htlc(hm.get_next_htlc_id(LOCAL)));
      } else {
        hm.recv_htlc(make_htlc(hm.get_next_htlc_id(REMOTE)));
      }
    }
    we_sign(hm);
    they_sign(hm);
    we_sign(hm);
    for (const auto& [direction, htlc] : hm.get_htlcs_in_oldest_unrevoked_ctx(LOCAL)) {
      if (direction == SENT) {
        hm.recv_settle(*htlc.htlc_id());
      } else {
        hm.send_settle(*htlc.htlc_id());
      }
    }
    they_sign(hm);
    we_sign(hm);
    they_sign(hm);
  }
  for (int i = 0; i < 2; ++i) {
    we_sign(hm);
    they_sign(hm);
  }
  return log;
}

const std::shared_ptr<StoredDict>& cached_log(std::int64_t settled) {
  static std::map<std::int64_t, std::shared_ptr<StoredDict>> logs;
  auto& log = logs[settled];
  if (!log) log = build_log(settled);
  return log;
}

void BM_HtlcUpdateCycle(benchmark::State& state) {
  // A fixed number of cycles, so that the fresh log stays small.
  HTLCManager hm(build_log(state.range(0)));
  for (auto _ : state) update_cycle(hm);
  state.counters["htlcs"] = static_cast<double>(hm.get_next_htlc_id(LOCAL) + hm.get_next_htlc_id(REMOTE));
}
BENCHMARK(BM_HtlcUpdateCycle)->Arg(0)->Arg(100000)->Iterations(5000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_HtlcOpenLog(benchmark::State& state) {
  const auto& log = cached_log(state.range(0));
  for (auto _ : state) {
    HTLCManager hm(log);
    benchmark::DoNotOptimize(hm.get_next_htlc_id(LOCAL));
  }
}
BENCHMARK(BM_HtlcOpenLog)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
