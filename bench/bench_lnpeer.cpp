// The peer, end to end over loopback, against the bare library calls it
// cannot avoid, in one run:
//
//  - gossip from a remote node: signed channel announcements, channel
//    updates and node announcements sent over the encrypted transport until
//    our gossip store holds them all, against the bare signature checks
//    those messages need (four per channel announcement, one per update
//    and per node announcement);
//  - a connection set-up (handshake and init both ways) against the bare
//    ECDHs of a handshake (three per side);
//  - the decoding of query replies (zlib-compressed channel id lists) and
//    the merging of their block ranges.
//
// The gossip store here has a verifier that accepts every channel at once
// (no funding output lookup): what is measured is the peer and the store,
// not the chain.
#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "bench/scratch_dir.h"
#include "core/asyncio.h"
#include "core/bip32.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "lightning/channel_db.h"
#include "lightning/lnpeer.h"
#include "lightning/lntransport.h"
#include "lightning/lnutil.h"
#include "lightning/lnworker.h"
#include "tests/support/gossip_messages.h"
#include "tests/support/ln_scripted_peer.h"

using namespace vantorel;
using namespace vantorel::ln;
using test_support::LnScriptedPeer;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kNow = 1'700'000'000;

// ---------------------------------------------------------------------------
// Query replies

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

// ---------------------------------------------------------------------------
// A live peer on one event loop

LnFeatures remote_features() {
  return LnFeatures::OPTION_DATA_LOSS_PROTECT_OPT | LnFeatures::OPTION_STATIC_REMOTEKEY_OPT |
         LnFeatures::VAR_ONION_OPT | LnFeatures::PAYMENT_SECRET_OPT | LnFeatures::GOSSIP_QUERIES_OPT;
}

class BenchWorker : public LNWorker {
 public:
  BenchWorker()
      : LNWorker(BIP32Node::from_rootseed(Bytes(32, 3), "standard"),
                 remote_features() ^ LnFeatures::GOSSIP_QUERIES_OPT) {}
  void set_channel_db(std::shared_ptr<ChannelDB> db) { channel_db_ = std::move(db); }
};

// Accepts every channel at once, as if its funding output had been found.
class AcceptingVerifier : public UnverifiedChannelQueue {
 public:
  explicit AcceptingVerifier(ChannelDB& db) : db_(db) {}
  bool add_new_channel_info(const ShortChannelID&, const json& payload) override {
    db_.add_verified_channel_info(payload, std::int64_t{1'000'000});
    return false;
  }

 private:
  ChannelDB& db_;
};

EventLoop& bench_loop() {
  static std::shared_ptr<EventLoop> loop = [] {
    auto l = std::make_shared<EventLoop>();
    l->start();
    callback_mgr().set_loop(l);
    return l;
  }();
  return *loop;
}

PeerTimings bench_timings() {
  PeerTimings t;
  t.network_timeout = 10;
  t.gossip_interval = 0.001;
  t.message_yield = 0;
  t.htlc_switch_interval = 0.05;
  t.query_idle = 1;
  return t;
}

struct Session {
  std::shared_ptr<LnScriptedPeer> remote;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Event> done = std::make_shared<Event>();
  std::uint16_t port = 0;
};

Awaitable<void> run_peer(std::shared_ptr<Peer> peer, std::shared_ptr<Event> done) {
  co_await peer->main_loop();
  done->set();
}

// A fresh remote, listening on a loopback port.
Awaitable<Session> listening_remote() {
  Session s;
  s.remote = LnScriptedPeer::create();
  s.port = co_await s.remote->listen();
  co_return s;
}

// Our peer dials the remote; init goes both ways.
Awaitable<void> dial_and_init(LNWorker& worker, Session& s) {
  auto transport = std::make_shared<LNTransport>(worker.node_keypair().privkey,
                                                 LNPeerAddr("127.0.0.1", s.port, s.remote->node_id()));
  s.peer = std::make_shared<Peer>(worker, s.remote->node_id(), transport);
  s.peer->set_timings(bench_timings());
  spawn_detached(co_await asio::this_coro::executor, run_peer(s.peer, s.done));
  co_await s.remote->accept();
  s.remote->send_init(remote_features());
  co_await s.remote->expect("init");
  co_await wait_for(s.peer->wait_initialized(), std::chrono::seconds(10));
}

Awaitable<Session> connect_initialized(LNWorker& worker) {
  Session s = co_await listening_remote();
  co_await dial_and_init(worker, s);
  co_return s;
}

Awaitable<void> disconnect(Session& s) {
  s.remote->close();
  co_await wait_for(s.done->wait(), std::chrono::seconds(10));
}

// Per-message times of the paired benchmarks, for the ratios printed at
// the end.
double g_gossip_ns_per_msg = 0, g_bare_verify_ns_per_msg = 0;
double g_connect_ns = 0, g_bare_ecdh_ns = 0, g_bare_tcp_ns = 0;

// ---------------------------------------------------------------------------
// Gossip

// Per channel: its announcement, an update in each direction and the
// announcements of both nodes (distinct nodes for every channel).
struct GossipSet {
  std::vector<Bytes> raw;  // in sending order
  std::size_t channels = 0;
  // The bare checks: (message hash, compact signature, public key).
  struct Check {
    std::array<std::uint8_t, 32> hash;
    secp256k1_ecdsa_signature sig;
    secp256k1_pubkey key;
  };
  std::vector<Check> checks;
};

void add_check(GossipSet& g, const Bytes& raw, std::size_t offset, std::size_t sig_at, const Bytes& pub) {
  const secp256k1_context* ctx = ecc_context();
  GossipSet::Check c;
  const Bytes h = sha256d(ByteSpan(raw).subspan(offset));
  std::copy(h.begin(), h.end(), c.hash.begin());
  if (secp256k1_ecdsa_signature_parse_compact(ctx, &c.sig, raw.data() + sig_at) != 1 ||
      secp256k1_ec_pubkey_parse(ctx, &c.key, pub.data(), pub.size()) != 1)
    throw std::runtime_error("bad test gossip");
  g.checks.push_back(c);
}

const GossipSet& gossip_set(std::size_t channels) {
  static std::map<std::size_t, GossipSet> sets;
  auto [it, fresh] = sets.try_emplace(channels);
  GossipSet& g = it->second;
  if (!fresh) return g;
  using namespace test_support;
  g.channels = channels;
  for (std::size_t i = 0; i < channels; ++i) {
    const GossipNode a = gossip_node(static_cast<std::uint32_t>(1000 + 2 * i));
    const GossipNode b = gossip_node(static_cast<std::uint32_t>(1001 + 2 * i));
    const GossipNode& n1 = a.id() < b.id() ? a : b;
    const GossipNode& n2 = a.id() < b.id() ? b : a;
    const auto scid = ShortChannelID::from_components(600000 + static_cast<std::int64_t>(i), 1, 0);
    const Bytes ann = channel_announcement_raw(n1, n2, scid);
    add_check(g, ann, 258, 2, n1.id());
    add_check(g, ann, 258, 66, n2.id());
    add_check(g, ann, 258, 130, n1.funding_key.get_public_key_bytes());
    add_check(g, ann, 258, 194, n2.funding_key.get_public_key_bytes());
    g.raw.push_back(ann);
    for (int dir = 0; dir < 2; ++dir) {
      UpdateFields u;
      u.timestamp = kNow - 10;
      u.channel_flags = dir;
      const GossipNode& start = dir == 0 ? n1 : n2;
      const Bytes upd = channel_update_raw(start.node_key, scid, u);
      add_check(g, upd, 66, 2, start.id());
      g.raw.push_back(upd);
    }
    for (const GossipNode* n : {&n1, &n2}) {
      const Bytes na = node_announcement_raw(n->node_key, kNow - 10, "bench");
      add_check(g, na, 66, 2, n->id());
      g.raw.push_back(na);
    }
  }
  return g;
}

void BM_PeerGossipLoopback(benchmark::State& state) {
  const GossipSet& g = gossip_set(static_cast<std::size_t>(state.range(0)));
  const auto n = static_cast<std::int64_t>(g.channels);
  EventLoop& loop = bench_loop();
  bench::ScratchDir dir;
  int dbs = 0;
  Clock::duration measured{};
  for (auto _ : state) {
    state.PauseTiming();
    BenchWorker worker;
    auto db = std::make_shared<ChannelDB>(loop, (dir.path() / ("gossip_db" + std::to_string(++dbs))).string(),
                                          [] { return kNow; });
    db->load_data().get();
    db->set_channel_verifier(std::make_shared<AcceptingVerifier>(*db));
    worker.set_channel_db(db);
    Session s = run_sync(loop, connect_initialized(worker), std::chrono::seconds(30));
    state.ResumeTiming();

    const auto start = Clock::now();
    run_sync(
        loop,
        [&]() -> Awaitable<void> {
          for (const Bytes& raw : g.raw) s.remote->send_raw(raw);
          const auto deadline = Clock::now() + std::chrono::seconds(60);
          while (db->num_channels() < n || db->num_policies() < 2 * n || db->num_nodes() < 2 * n) {
            if (Clock::now() > deadline) throw std::runtime_error("gossip never reached the store");
            co_await sleep(std::chrono::microseconds(200));
          }
        }(),
        std::chrono::seconds(90));
    measured += Clock::now() - start;

    state.PauseTiming();
    run_sync(loop, disconnect(s), std::chrono::seconds(30));
    db.reset();
    state.ResumeTiming();
  }
  const auto msgs = static_cast<double>(g.raw.size());
  g_gossip_ns_per_msg = std::chrono::duration<double, std::nano>(measured).count() /
                        (static_cast<double>(state.iterations()) * msgs);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g.raw.size()));
  state.counters["msgs"] = msgs;
}
BENCHMARK(BM_PeerGossipLoopback)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The signature checks of the same messages, on precomputed hashes.
void BM_GossipBareVerify(benchmark::State& state) {
  const GossipSet& g = gossip_set(static_cast<std::size_t>(state.range(0)));
  const secp256k1_context* ctx = ecc_context();
  const auto start = Clock::now();
  for (auto _ : state) {
    for (const auto& c : g.checks)
      if (secp256k1_ecdsa_verify(ctx, &c.sig, c.hash.data(), &c.key) != 1) throw std::runtime_error("verify");
  }
  const auto elapsed = Clock::now() - start;
  g_bare_verify_ns_per_msg = std::chrono::duration<double, std::nano>(elapsed).count() /
                             (static_cast<double>(state.iterations()) * static_cast<double>(g.raw.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g.raw.size()));
  state.counters["verifies"] = static_cast<double>(g.checks.size());
}
BENCHMARK(BM_GossipBareVerify)->Arg(200)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Connection set-up

// From the dial to both sides initialised: TCP connect, the three acts of
// the handshake and init both ways.  The remote's listening socket is made
// before the clock starts.
void BM_PeerConnectAndInit(benchmark::State& state) {
  EventLoop& loop = bench_loop();
  BenchWorker worker;
  Clock::duration measured{};
  for (auto _ : state) {
    state.PauseTiming();
    Session s = run_sync(loop, listening_remote(), std::chrono::seconds(30));
    state.ResumeTiming();
    const auto start = Clock::now();
    run_sync(loop, dial_and_init(worker, s), std::chrono::seconds(30));
    measured += Clock::now() - start;
    state.PauseTiming();
    run_sync(loop, disconnect(s), std::chrono::seconds(30));
    state.ResumeTiming();
  }
  g_connect_ns = std::chrono::duration<double, std::nano>(measured).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PeerConnectAndInit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What any protocol of that shape pays on the same loop without our code:
// a loopback TCP connect and four one-way messages of the handshake's and
// init's sizes (act one, act two, act three with our init, their init).
void BM_BareLoopbackExchange(benchmark::State& state) {
  EventLoop& loop = bench_loop();
  Clock::duration measured{};
  for (auto _ : state) {
    const auto start = Clock::now();
    run_sync(
        loop,
        []() -> Awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
          asio::ip::tcp::socket client(ex), server(ex);
          auto accepted = std::make_shared<Event>();
          spawn_detached(ex, [](asio::ip::tcp::acceptor& a, asio::ip::tcp::socket& sock,
                                std::shared_ptr<Event> done) -> Awaitable<void> {
            co_await a.async_accept(sock, asio::use_awaitable);
            done->set();
          }(acceptor, server, accepted));
          co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          co_await accepted->wait();
          std::array<std::uint8_t, 128> buf{};
          // (writer, size): client 50, server 50, client 66 + init, server init.
          const std::pair<int, std::size_t> msgs[] = {{0, 50}, {1, 50}, {0, 66 + 40}, {1, 40}};
          for (const auto& [who, size] : msgs) {
            asio::ip::tcp::socket& from = who == 0 ? client : server;
            asio::ip::tcp::socket& to = who == 0 ? server : client;
            co_await asio::async_write(from, asio::buffer(buf.data(), size), asio::use_awaitable);
            co_await asio::async_read(to, asio::buffer(buf.data(), size), asio::use_awaitable);
          }
        }(),
        std::chrono::seconds(30));
    measured += Clock::now() - start;
  }
  g_bare_tcp_ns = std::chrono::duration<double, std::nano>(measured).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareLoopbackExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the handshake cannot avoid in the library: an ephemeral key pair
// per side and three ECDHs per side (es, ee, se).
void BM_HandshakeBareEcdh(benchmark::State& state) {
  const secp256k1_context* ctx = ecc_context();
  std::vector<Bytes> keys;
  for (std::uint32_t i = 1; i <= 4; ++i) keys.push_back(test_support::test_key(i).get_secret_bytes());
  secp256k1_pubkey pubs[4];
  for (int i = 0; i < 4; ++i)
    if (secp256k1_ec_pubkey_create(ctx, &pubs[i], keys[static_cast<std::size_t>(i)].data()) != 1)
      throw std::runtime_error("keygen");
  // 0 initiator static, 1 initiator ephemeral, 2 responder static, 3 responder ephemeral.
  const int pairs[6][2] = {{1, 2}, {2, 1}, {1, 3}, {3, 1}, {0, 3}, {3, 0}};
  std::array<std::uint8_t, 32> out{};
  const auto start = Clock::now();
  for (auto _ : state) {
    for (const int eph : {1, 3}) {
      secp256k1_pubkey pub;
      if (secp256k1_ec_pubkey_create(ctx, &pub, keys[static_cast<std::size_t>(eph)].data()) != 1)
        throw std::runtime_error("keygen");
      benchmark::DoNotOptimize(&pub);
    }
    for (const auto& p : pairs) {
      if (secp256k1_ecdh(ctx, out.data(), &pubs[p[1]], keys[static_cast<std::size_t>(p[0])].data(), nullptr,
                         nullptr) != 1)
        throw std::runtime_error("ecdh");
      benchmark::DoNotOptimize(out.data());
    }
  }
  g_bare_ecdh_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                   static_cast<double>(state.iterations());
}
BENCHMARK(BM_HandshakeBareEcdh)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_gossip_ns_per_msg > 0 && g_bare_verify_ns_per_msg > 0)
    std::printf("gossip over loopback: %.0f msgs/s, %.1f us/msg; bare verifies %.1f us/msg; ratio %.2fx\n",
                1e9 / g_gossip_ns_per_msg, g_gossip_ns_per_msg / 1e3, g_bare_verify_ns_per_msg / 1e3,
                g_gossip_ns_per_msg / g_bare_verify_ns_per_msg);
  if (g_connect_ns > 0 && g_bare_ecdh_ns > 0) {
    std::printf("connection set-up: %.1f us; bare key pairs and ECDHs %.1f us; ratio %.2fx\n", g_connect_ns / 1e3,
                g_bare_ecdh_ns / 1e3, g_connect_ns / g_bare_ecdh_ns);
    if (g_bare_tcp_ns > 0)
      std::printf("  with a bare loopback connect and the same four messages (%.1f us): ratio %.2fx\n",
                  g_bare_tcp_ns / 1e3, g_connect_ns / (g_bare_ecdh_ns + g_bare_tcp_ns));
  }
  return 0;
}
