// Payments over one channel between two nodes of this program over
// loopback, against the bare library calls a payment cannot avoid, in one
// run.
//
// The two nodes are FixtureWorker nodes on one event loop, each holding its
// side of a channel from make_channel_pair; A pays B over a one-hop route
// with a real onion.  One payment is everything from `pay` until both
// sides are quiet again:
//
//   A: update_add_htlc, commitment_signed        B: revoke_and_ack, commitment_signed
//   A: revoke_and_ack                            B's switch, woken by it: peels the
//                                                onion, decides
//   B: update_fulfill_htlc, commitment_signed    A: commitment_signed (on the fulfil)
//   both: revoke_and_ack; the one whose commitment crossed signs no more
//
// What a payment needs of libsecp256k1 at the very least (BM_PayBareSignatures):
// four commitment_signed messages, each one commitment signature plus one
// per HTLC in that commitment, checked by the receiver.  The two after the
// add hold the HTLC (2 signatures each), the two after the fulfil do not
// (1 each): 6 ECDSA signatures and 6 verifications.  Not counted there: the
// per-commitment points (one point multiplication per revocation received,
// per commitment signed and per key derived), the onion's ECDHs, the
// transport's ChaCha20-Poly1305, and whatever the channel's bookkeeping
// costs; those are what the ratio shows.
//
// Every variant runs with the product's own peer timings (no pause after a
// message, the switch's 100 ms step as its upper bound), so that the figure
// is the latency of a payment in a running node:
//  - records in memory (saves counted only);
//  - records bound to a wallet database whose file is written on every
//    save, as a wallet's node saves it (the writes of each exchange:
//    twice per revoke_and_ack, once sent and once received);
//  - records in memory with a switch step of 30 s: the same figure as the
//    first shows that no payment waits for the step.
#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/scratch_dir.h"
#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "lightning/lnchannel.h"
#include "lightning/lnhtlc.h"
#include "lightning/lnpeer.h"
#include "lightning/lnrouter.h"
#include "lightning/lnworker.h"
#include "tests/lightning/ln_channel_fixture.h"
#include "tests/support/ln_fixture_worker.h"
#include "tests/support/ln_node_harness.h"
#include "wallet/invoices.h"
#include "wallet/storage.h"
#include "wallet/wallet_db.h"

using namespace vantorel;
using namespace vantorel::ln;
using test_support::FixtureWorker;
using test_support::LnNodeHarness;
using test_support::LnNodeOptions;
using test_support::LnTestNode;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kAmountMsat = 10'000'000;  // above the dust limit: the HTLC has its output
constexpr std::int64_t kMinFinalCltv = 600;

double g_pay_ns = 0, g_pay_db_ns = 0, g_pay_long_step_ns = 0, g_bare_ns = 0, g_bare_all_ns = 0;
double g_db_file_kb = 0;

std::string address_of(const std::string& tag) {
  return public_key_to_p2wpkh(privkey_to_pubkey(sha256(to_bytes("bench sweep " + tag))));
}

// The product's timings with a switch step no payment can wait for.
PeerTimings long_step_timings() {
  PeerTimings t;
  t.htlc_switch_interval = 30;
  return t;
}

// Two nodes with one channel, A the funder with nearly all of it.
struct PayNet {
  enum class Records { InMemory, WalletFile };

  PayNet(Records records, bool long_step) {
    a = &h.add_node(LnNodeOptions().listening().with_worker(FixtureWorker::factory()));
    b = &h.add_node(LnNodeOptions().listening().with_worker(FixtureWorker::factory()));
    testing::ChannelPairOptions o;
    o.seed = 41;
    o.funding_sat = 20'000'000;
    o.alice_msat = 19'000'000'000;
    o.alice_node_id = a->node_id();
    o.bob_node_id = b->node_id();
    o.short_channel_id = scid;
    o.alice_sweep_address = address_of("a");
    o.bob_sweep_address = address_of("b");
    if (records == Records::WalletFile) {
      a_db = std::make_unique<WalletDB>("", false);
      b_db = std::make_unique<WalletDB>("", false);
      a_storage = std::make_unique<WalletStorage>((dir.path() / "wallet_a").string());
      b_storage = std::make_unique<WalletStorage>((dir.path() / "wallet_b").string());
    }
    auto pair = testing::make_channel_pair(o, a_db.get(), b_db.get());
    x = std::shared_ptr<Channel>(std::move(pair.alice));
    y = std::shared_ptr<Channel>(std::move(pair.bob));
    h.on_loop([&] {
      wa().add_channel(x);
      wb().add_channel(y);
      if (a_db) {
        wa().on_save = [this] { a_db->write(*a_storage); };
        wb().on_save = [this] { b_db->write(*b_storage); };
      }
    });
    a->worker->add_peer(b->connect_string());
    if (!LnNodeHarness::wait_until([&] {
          return h.on_loop([&] {
            auto p = wa().peer(b->node_id());
            auto q = wb().peer(a->node_id());
            return p && q && p->is_initialized() && q->is_initialized() &&
                   x->peer_state() == PeerState::GOOD && y->peer_state() == PeerState::GOOD;
          });
        }))
      throw std::runtime_error("the nodes did not connect");
    h.on_loop([&] {
      pa = wa().peer(b->node_id());
      if (long_step) {
        pa->set_timings(long_step_timings());
        wb().peer(a->node_id())->set_timings(long_step_timings());
      }
    });
    route = {RouteEdge{PathEdge{b->node_id(), scid}, 0, 0, 0, LNWorker::default_features()}};
  }

  FixtureWorker& wa() { return FixtureWorker::of(*a); }
  FixtureWorker& wb() { return FixtureWorker::of(*b); }

  // B expects payment `n` (outside the measured time).
  Bytes prepare(std::uint64_t n) {
    const Bytes preimage = testing::preimage_of(n);
    const Bytes hash = sha256(preimage);
    h.on_loop([&] {
      wb().add_payment(hash, kAmountMsat / 1000, Direction::RECEIVED, PR_UNPAID);
      wb().add_preimage(preimage);
      wa().add_payment(hash, kAmountMsat / 1000, Direction::SENT, PR_INFLIGHT);
    });
    return hash;
  }

  // Both sides quiet: nothing pending, no revocation owed, no HTLC left in
  // either side's commitments.
  static bool quiet(const Channel& c) {
    return !c.hm().is_revack_pending(LOCAL) && !c.hm().is_revack_pending(REMOTE) && !c.has_pending_changes(LOCAL) &&
           !c.has_pending_changes(REMOTE) && c.hm().get_htlcs_in_oldest_unrevoked_ctx(LOCAL).empty() &&
           c.hm().get_htlcs_in_oldest_unrevoked_ctx(REMOTE).empty();
  }

  // One whole payment; the loop spins (yielding to every other handler)
  // until it is done.
  void pay(const Bytes& hash) {
    h.run([](PayNet& net, Bytes payment_hash) -> Awaitable<void> {
      const std::size_t sent_before = net.wa().sent_payments.size();
      net.pa->pay(net.route, *net.x, kAmountMsat, payment_hash, kMinFinalCltv);
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      auto ex = co_await asio::this_coro::executor;
      while (net.wa().sent_payments.size() == sent_before || !quiet(*net.x) || !quiet(*net.y)) {
        if (Clock::now() > deadline) throw std::runtime_error("the payment did not complete");
        co_await asio::post(ex, asio::use_awaitable);
      }
    }(*this, hash));
  }

  bench::ScratchDir dir;
  LnNodeHarness h;
  LnTestNode* a = nullptr;
  LnTestNode* b = nullptr;
  std::unique_ptr<WalletDB> a_db, b_db;
  std::unique_ptr<WalletStorage> a_storage, b_storage;
  std::shared_ptr<Channel> x, y;
  std::shared_ptr<Peer> pa;
  std::vector<RouteEdge> route;
  const ShortChannelID scid = ShortChannelID::from_components(100, 1, 0);
};

void run_payments(benchmark::State& state, PayNet::Records records, bool long_step, double& out_ns) {
  PayNet net(records, long_step);
  std::uint64_t n = 0;
  // One payment before the clock starts (first use of everything).
  net.pay(net.prepare(++n));
  Clock::duration measured{};
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes hash = net.prepare(++n);
    state.ResumeTiming();
    const auto start = Clock::now();
    net.pay(hash);
    measured += Clock::now() - start;
  }
  out_ns = std::chrono::duration<double, std::nano>(measured).count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["saves_per_payment"] =
      static_cast<double>(net.h.on_loop([&] { return net.wa().saves + net.wb().saves; })) / static_cast<double>(n);
  if (net.a_storage) {
    g_db_file_kb = static_cast<double>(std::filesystem::file_size(net.a_storage->path())) / 1024.0;
    state.counters["wallet_file_kb"] = g_db_file_kb;
  }
}

void BM_PayLoopback(benchmark::State& state) {
  run_payments(state, PayNet::Records::InMemory, false, g_pay_ns);
}
BENCHMARK(BM_PayLoopback)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PayLoopbackWalletFile(benchmark::State& state) {
  run_payments(state, PayNet::Records::WalletFile, false, g_pay_db_ns);
}
BENCHMARK(BM_PayLoopbackWalletFile)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PayLoopbackLongSwitchStep(benchmark::State& state) {
  run_payments(state, PayNet::Records::InMemory, true, g_pay_long_step_ns);
}
BENCHMARK(BM_PayLoopbackLongSwitchStep)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The 6 signatures and 6 verifications of one payment, bare, over
// precomputed hashes and parsed keys.
void BM_PayBareSignatures(benchmark::State& state) {
  const secp256k1_context* ctx = ecc_context();
  struct Sig {
    std::array<std::uint8_t, 32> hash;
    std::array<std::uint8_t, 32> key;
    secp256k1_pubkey pub;
    secp256k1_ecdsa_signature sig;
  };
  std::vector<Sig> sigs(6);
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    const Bytes h = sha256(to_bytes("bench hash " + std::to_string(i)));
    const Bytes k = sha256(to_bytes("bench key " + std::to_string(i)));
    std::copy(h.begin(), h.end(), sigs[i].hash.begin());
    std::copy(k.begin(), k.end(), sigs[i].key.begin());
    if (secp256k1_ec_pubkey_create(ctx, &sigs[i].pub, sigs[i].key.data()) != 1) throw std::runtime_error("key");
  }
  const auto start = Clock::now();
  for (auto _ : state) {
    for (Sig& s : sigs) {
      if (secp256k1_ecdsa_sign(ctx, &s.sig, s.hash.data(), s.key.data(), nullptr, nullptr) != 1)
        throw std::runtime_error("sign");
    }
    for (const Sig& s : sigs) {
      if (secp256k1_ecdsa_verify(ctx, &s.sig, s.hash.data(), &s.pub) != 1) throw std::runtime_error("verify");
    }
  }
  g_bare_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
              static_cast<double>(state.iterations());
}
BENCHMARK(BM_PayBareSignatures)->Unit(benchmark::kMicrosecond);

// Every curve operation of one payment (both nodes), as counted by
// interposing libsecp256k1 under BM_PayLoopback: the 6 signatures and 6
// verifications above, and
//  - 33 multiplications of the generator (secp256k1_ec_pubkey_create):
//    the delayed, revocation and (with the HTLC) both HTLC keys of each of
//    the 4 new commitments, derived by signer and receiver (24); the next
//    per-commitment point of each of the 4 revocations (4); the check of
//    each revealed secret against its point (4); the onion's ephemeral
//    key (1);
//  - 9 multiplications of another point (secp256k1_ec_pubkey_tweak_mul):
//    the revocation key's term whose secret we lack, 8 times, and the
//    next ephemeral key when the onion is peeled;
//  - 2 ECDHs (the onion, built and peeled);
//  - 8 scalar products and 24 point additions of the key derivations.
void BM_PayBareCurveOps(benchmark::State& state) {
  const secp256k1_context* ctx = ecc_context();
  std::array<std::uint8_t, 32> key{}, hash{}, tweak{};
  const Bytes k = sha256(to_bytes("bench key")), h = sha256(to_bytes("bench hash")), t = sha256(to_bytes("tweak"));
  std::copy(k.begin(), k.end(), key.begin());
  std::copy(h.begin(), h.end(), hash.begin());
  std::copy(t.begin(), t.end(), tweak.begin());
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx, &pub, key.data()) != 1) throw std::runtime_error("key");
  secp256k1_ecdsa_signature sig;
  std::array<std::uint8_t, 32> out{};
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) {
      if (secp256k1_ecdsa_sign(ctx, &sig, hash.data(), key.data(), nullptr, nullptr) != 1) throw std::runtime_error("sign");
    }
    for (int i = 0; i < 6; ++i) {
      if (secp256k1_ecdsa_verify(ctx, &sig, hash.data(), &pub) != 1) throw std::runtime_error("verify");
    }
    secp256k1_pubkey p;
    for (int i = 0; i < 33; ++i) {
      if (secp256k1_ec_pubkey_create(ctx, &p, key.data()) != 1) throw std::runtime_error("create");
      benchmark::DoNotOptimize(&p);
    }
    for (int i = 0; i < 9; ++i) {
      p = pub;
      if (secp256k1_ec_pubkey_tweak_mul(ctx, &p, tweak.data()) != 1) throw std::runtime_error("tweak");
      benchmark::DoNotOptimize(&p);
    }
    for (int i = 0; i < 2; ++i) {
      if (secp256k1_ecdh(ctx, out.data(), &pub, key.data(), nullptr, nullptr) != 1) throw std::runtime_error("ecdh");
      benchmark::DoNotOptimize(out.data());
    }
    for (int i = 0; i < 8; ++i) {
      std::array<std::uint8_t, 32> s = key;
      if (secp256k1_ec_seckey_tweak_mul(ctx, s.data(), tweak.data()) != 1) throw std::runtime_error("scalar");
      benchmark::DoNotOptimize(s.data());
    }
    for (int i = 0; i < 24; ++i) {
      const secp256k1_pubkey* both[] = {&pub, &p};
      secp256k1_pubkey sum;
      if (secp256k1_ec_pubkey_combine(ctx, &sum, both, 2) != 1) throw std::runtime_error("combine");
      benchmark::DoNotOptimize(&sum);
    }
  }
  g_bare_all_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                  static_cast<double>(state.iterations());
}
BENCHMARK(BM_PayBareCurveOps)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bare_ns > 0) {
    std::printf("bare signatures of one payment (6 signs + 6 verifies): %.1f us\n", g_bare_ns / 1e3);
    if (g_pay_ns > 0)
      std::printf("payments over loopback, records in memory: %.0f/s, %.1f us each; ratio %.2fx\n", 1e9 / g_pay_ns,
                  g_pay_ns / 1e3, g_pay_ns / g_bare_ns);
    if (g_pay_ns > 0 && g_bare_all_ns > 0)
      std::printf("  against every curve operation of a payment, bare (%.1f us): ratio %.2fx\n", g_bare_all_ns / 1e3,
                  g_pay_ns / g_bare_all_ns);
    if (g_pay_db_ns > 0)
      std::printf("payments over loopback, wallet file written on every save: %.0f/s, %.1f us each; ratio %.2fx "
                  "(file %.0f KiB at the end)\n",
                  1e9 / g_pay_db_ns, g_pay_db_ns / 1e3, g_pay_db_ns / g_bare_ns, g_db_file_kb);
    if (g_pay_long_step_ns > 0)
      std::printf("payments with a switch step of 30 s, records in memory: %.0f/s, %.1f us each\n",
                  1e9 / g_pay_long_step_ns, g_pay_long_step_ns / 1e3);
  }
  return 0;
}
