// The live channel: signing and checking a commitment against the bare
// signature operations it needs (1 + one per HTLC), an update cycle on a
// channel with a long history against one on a fresh channel, and opening
// a channel over a record with that history.
#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/ecc.h"
#include "lightning/lnchannel.h"
#include "tests/lightning/ln_channel_fixture.h"

namespace {

using namespace vantorel;
using namespace vantorel::ln;
namespace lt = vantorel::ln::testing;

// A pair with `n` HTLCs from alice to bob in both commitments.
lt::ChannelPair pair_with_htlcs(int n) {
  lt::ChannelPair p = lt::make_channel_pair();
  // Both the amount and the second argument differ per HTLC: for n = 10 the amounts run from
  // 10,000,000 to 10,000,009 and the second argument from 0 to 9.
  for (int i = 0; i < n; ++i)
    lt::send_htlc(*p.alice, *p.bob, lt::make_htlc(10'000'000 + i, static_cast<std::uint64_t>(i), 500 + i));
  // Without HTLCs there is no update to commit, so for n = 0 the pair stays as it was made.
  if (n > 0) lt::commit_both_ways(*p.alice, *p.bob);
  return p;
}

// Times alice's signing alone. Each round is still carried through to bob's revocation, because
// she signs a further commitment on the next iteration and the channel has to have moved on by
// then.
void BM_SignNextCommitment(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  lt::ChannelPair p = pair_with_htlcs(n);
  for (auto _ : state) {
    auto sigs = p.alice->sign_next_commitment();
    benchmark::DoNotOptimize(sigs);
    state.PauseTiming();
    p.bob->receive_new_commitment(sigs.first, sigs.second);
    lt::send_revocation(*p.bob, *p.alice);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SignNextCommitment)->Arg(0)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);

// (1 + n) signatures by the core key class.
void BM_SignReference(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const ECPrivkey key(sha256(std::string("bench key")));
  std::vector<Bytes> hashes;
  // The bound is inclusive, one hash for the commitment and one per HTLC: n = 10 gives 11
  // signatures per iteration, n = 0 gives one.
  for (int i = 0; i <= n; ++i) hashes.push_back(sha256(std::to_string(i)));
  for (auto _ : state) {
    for (const Bytes& h : hashes) benchmark::DoNotOptimize(key.sign(h));
  }
}
BENCHMARK(BM_SignReference)->Arg(0)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);

// Times bob's check alone. The signatures for the first iteration are made before the loop, and
// those for each later one while the clock is paused.
void BM_ReceiveNewCommitment(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  lt::ChannelPair p = pair_with_htlcs(n);
  auto sigs = p.alice->sign_next_commitment();
  for (auto _ : state) {
    p.bob->receive_new_commitment(sigs.first, sigs.second);
    state.PauseTiming();
    // The revocation has to reach alice before she signs again; `sigs` then holds the commitment
    // that bob checks next.
    lt::send_revocation(*p.bob, *p.alice);
    sigs = p.alice->sign_next_commitment();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReceiveNewCommitment)->Arg(0)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);

// (1 + n) bare libsecp256k1 verifications.
void BM_VerifyReference(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY | SECP256K1_CONTEXT_SIGN);
  const ECPrivkey key(sha256(std::string("bench key")));
  const Bytes pub_bytes = key.get_public_key_bytes(true);
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_parse(ctx, &pub, pub_bytes.data(), pub_bytes.size())) state.SkipWithError("bad key");
  std::vector<Bytes> hashes;
  std::vector<secp256k1_ecdsa_signature> sigs;
  for (int i = 0; i <= n; ++i) {
    hashes.push_back(sha256(std::to_string(i)));
    // Signed and parsed ahead of the loop, so that only verification is timed. sigs[i] belongs to
    // hashes[i], which the loop below relies on.
    const Bytes der = key.sign_transaction(hashes.back());
    secp256k1_ecdsa_signature sig;
    secp256k1_ecdsa_signature_parse_der(ctx, &sig, der.data(), der.size());
    sigs.push_back(sig);
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < hashes.size(); ++i)
      benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sigs[i], hashes[i].data(), &pub));
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_VerifyReference)->Arg(0)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);

// add, both commitments signed and revoked, settle, both again.
void update_cycle(lt::ChannelPair& p, std::uint64_t& n) {
  const UpdateAddHtlc h = lt::send_htlc(*p.alice, *p.bob, lt::make_htlc(1'000'000, n));
  lt::commit_both_ways(*p.alice, *p.bob);
  // The HTLC is named by the id in the returned message, while `n` repeats the value it was made
  // with.
  lt::settle(*p.bob, *p.alice, *h.htlc_id(), n);
  // Bob goes first this time, since the settlement is his update.
  lt::commit_both_ways(*p.bob, *p.alice);
  ++n;
}

void BM_UpdateCycle(benchmark::State& state) {
  lt::ChannelPairOptions o;
  o.settled_history = state.range(0);
  lt::ChannelPair p = lt::make_channel_pair(o);
  // Kept across iterations and raised by each cycle, so no two HTLCs added here share a value.
  std::uint64_t n = 1;
  for (auto _ : state) update_cycle(p, n);
}
BENCHMARK(BM_UpdateCycle)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_OpenChannel(benchmark::State& state) {
  lt::ChannelPairOptions o;
  o.settled_history = state.range(0);
  lt::ChannelPair p = lt::make_channel_pair(o);
  for (auto _ : state) {
    // The pair and its record are built once, outside the loop; each iteration times constructing
    // a channel over that record, one balance query and the channel's destruction.
    auto chan = std::make_unique<Channel>(p.alice_record, std::string(), std::string("bench"));
    benchmark::DoNotOptimize(chan->available_to_spend(LOCAL));
  }
}
BENCHMARK(BM_OpenChannel)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
