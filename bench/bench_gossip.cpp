// The gossip store under the load of a public graph, each figure beside
// the bare library call it is bound by, in the same run:
//  - 50,000 channel_updates through add_channel_updates in batches of 1000
//    (signatures checked), per message, against one bare libsecp256k1
//    verification (goal: at most 1.5x);
//  - the four signature checks of a channel_announcement against four bare
//    verifications;
//  - load_data of a file with 10,000 nodes and 50,000 channels (with
//    policies in both directions);
//  - publishing the immutable snapshot of that graph after a change.
#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/scratch_dir.h"
#include "core/asyncio.h"
#include "core/ecc.h"
#include "lightning/channel_db.h"
#include "lightning/sqldb.h"
#include "tests/support/gossip_messages.h"

using namespace vantorel;
using namespace vantorel::ln;
using namespace vantorel::test_support;

namespace {

// Builds one synthetic channel graph and times how the store verifies, loads and publishes it.
// nodes() feeds channels(), from which come both the database files of graph_file() and the signed
// messages given to the store. These inputs, the event loop and the scratch directory are created
// on first use and shared by the benchmarks, so a benchmark that changes a database works on its
// own copy. Bare verifications run on messages from the same graph, which makes the per-item rates
// comparable.
constexpr int kNodes = 10000;
constexpr int kChannels = 50000;
constexpr int kBatch = 1000;
// Serves as the store's clock and as the base for message timestamps, so ages do not depend on the
// day of the run.
constexpr std::int64_t kNow = 1'700'000'000;

// The loop is never deleted, so it stays usable for as long as static objects might need it.
EventLoop& loop() {
  static EventLoop* l = [] {
    auto* made = new EventLoop();
    made->start();
    return made;
  }();
  return *l;
}

bench::ScratchDir& scratch() {
  static bench::ScratchDir dir;
  return dir;
}

const std::vector<GossipNode>& nodes() {
  static const std::vector<GossipNode> n = [] {
    std::vector<GossipNode> v;
    v.reserve(kNodes);
    for (int i = 0; i < kNodes; ++i) v.push_back(gossip_node(1000 + i));
    return v;
  }();
  return n;
}

struct Chan {
  ShortChannelID scid;
  int a, b;  // node indexes, a's id < b's id
};

const std::vector<Chan>& channels() {
  static const std::vector<Chan> c = [] {
    std::vector<Chan> v;
    v.reserve(kChannels);
    for (int i = 0; i < kChannels; ++i) {
      // Each pass over the nodes shifts the partner by one: channel 0 joins nodes 0 and 1, channel
      // 10000 joins nodes 0 and 2.
      int a = i % kNodes, b = (i * 7 + 1 + i / kNodes) % kNodes;
      // The formula can hit the node itself: channel 13333 gives 3333 for both ends, and b then
      // becomes 3334.
      if (a == b) b = (b + 1) % kNodes;
      // The protocol orders the two ends by node id, and direction 0 means the lower one, so the
      // later code may take a as the start node of direction 0.
      if (!(nodes()[a].id() < nodes()[b].id())) std::swap(a, b);
      // A hundred channels share a block, which keeps the ids unique: channel 12345 becomes block
      // 500123, transaction 45, output 0.
      v.push_back(Chan{ShortChannelID::from_components(500000 + i / 100, i % 100, 0), a, b});
    }
    return v;
  }();
  return c;
}

// Writes the graph's raw messages straight into a file (signatures are not
// read back by loading).  With `policies`, one update per direction.
std::string graph_file(bool policies) {
  const std::string path = (scratch().path() / (policies ? "full_db" : "channels_db")).string();
  // The graph is written once per variant, and later calls reuse the file.
  if (std::filesystem::exists(path)) return path;
  {
    ChannelDB schema(loop(), path);  // creates the tables
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // One transaction spans up to 160,000 inserts; without it SQLite would commit each row
  // separately.
  sql_exec(db, "BEGIN");
  {
    // The statements live in this inner block so that they are gone before the connection closes,
    // as sqlite3_close refuses one with unfinalised statements.
    SqlStatement chan(db, "INSERT INTO channel_info (short_channel_id, msg) VALUES (?, ?)");
    SqlStatement pol(db, "INSERT INTO policy (key, msg) VALUES (?, ?)");
    for (const Chan& c : channels()) {
      // A statement that has run must be reset before new values can be bound to it.
      chan.reset();
      chan.bind(1, c.scid.to_bytes())
          .bind(2, channel_announcement_raw(nodes()[c.a], nodes()[c.b], c.scid, {}, {}, true, false))
          .run();
      if (!policies) continue;
      for (int dir = 0; dir < 2; ++dir) {
        UpdateFields u;
        u.timestamp = kNow - 100;
        u.channel_flags = dir;
        Bytes raw = channel_update_raw(nodes()[0].node_key, c.scid, u, {}, /*sign=*/false);  // not checked on load
        pol.reset();
        // The key pairs the channel with the node the policy starts from, a for direction 0 and b
        // for direction 1.
        pol.bind(1, policy_key(c.scid, nodes()[dir == 0 ? c.a : c.b].id())).bind(2, raw).run();
      }
    }
    SqlStatement node(db, "INSERT INTO node_info (node_id, msg) VALUES (?, ?)");
    for (int i = 0; i < kNodes; ++i) {
      node.reset();
      node.bind(1, nodes()[i].id()).bind(2, node_announcement_raw(nodes()[i].node_key, kNow, "n" + std::to_string(i))).run();
    }
  }
  sql_exec(db, "COMMIT");
  sqlite3_close(db);
  return path;
}

// 50,000 updates of the graph's channels, direction 0, each signed by its
// start node: the payloads a peer hands over.
const std::vector<json>& signed_updates() {
  static const std::vector<json> v = [] {
    std::vector<json> out;
    out.reserve(kChannels);
    for (const Chan& c : channels()) {
      UpdateFields u;
      u.timestamp = kNow;
      u.fee_base_msat = 2000;
      // Decoded here, ahead of the benchmark, so parsing the messages is not part of the measured
      // time.
      out.push_back(decoded_gossip(channel_update_raw(nodes()[c.a].node_key, c.scid, u)));
    }
    return out;
  }();
  return v;
}

// Holds the inputs in the library's own form, so a loop over it costs nothing but the
// verification.
struct BareSig {
  secp256k1_pubkey pubkey;
  secp256k1_ecdsa_signature sig;
  Bytes digest;
};

// The digest covers the message from offset to its end, while sig_at is where the 64-byte
// signature starts. The two are separate because several signatures can share one digest.
BareSig bare_of(const Bytes& raw, std::size_t offset, std::size_t sig_at, const Bytes& pubkey) {
  BareSig b;
  b.digest = sha256d(ByteSpan(raw).subspan(offset));
  if (secp256k1_ec_pubkey_parse(ecc_context(), &b.pubkey, pubkey.data(), pubkey.size()) != 1) std::abort();
  if (secp256k1_ecdsa_signature_parse_compact(ecc_context(), &b.sig, raw.data() + sig_at) != 1) std::abort();
  return b;
}

void BM_BareVerify(benchmark::State& state) {
  const json& p = signed_updates()[0];
  const Chan& c = channels()[0];
  const Bytes raw = raw_of(p);
  // A channel_update starts with a 2-byte type and a 64-byte signature, so the signature is at 2
  // and the signed part begins at 66.
  const BareSig b = bare_of(raw, 66, 2, nodes()[c.a].id());
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ecc_context(), &b.sig, b.digest.data(), &b.pubkey));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareVerify);

void BM_AddChannelUpdates(benchmark::State& state) {
  const std::string source = graph_file(false);
  const auto& updates = signed_updates();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = (scratch().path() / ("updates_" + std::to_string(run++))).string();
    // Every iteration starts from a fresh copy, because adding the updates changes the database.
    std::filesystem::copy_file(source, path);
    auto db = std::make_unique<ChannelDB>(loop(), path, [] { return kNow; });
    // Loading finishes before the timer resumes; get() blocks until it is done.
    db->load_data().get();
    // The batches as a peer hands them over (built outside the timing).
    std::vector<std::vector<json>> batches;
    // Gives 50 batches here; the min keeps the last one inside the vector if the total is not a
    // multiple of 1000.
    for (std::size_t i = 0; i < updates.size(); i += kBatch)
      batches.emplace_back(updates.begin() + static_cast<std::ptrdiff_t>(i),
                           updates.begin() + static_cast<std::ptrdiff_t>(std::min(i + kBatch, updates.size())));
    state.ResumeTiming();
    std::size_t good = 0;
    // The batches are moved from, which is why they are rebuilt for each iteration.
    for (auto& batch : batches) good += db->add_channel_updates(std::move(batch), GOSSIP_MAX_AGE).good.size();
    state.PauseTiming();
    // A refused update would count as processed without having been stored, so the run is marked
    // as failed.
    if (good != updates.size()) state.SkipWithError("updates were refused");
    // The store is closed before its file is removed.
    db.reset();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  // Counts messages, not batches, so the rate compares directly with BM_BareVerify.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(updates.size()));
}
BENCHMARK(BM_AddChannelUpdates)->Unit(benchmark::kMillisecond)->Iterations(2);

const std::vector<json>& signed_announcements() {
  static const std::vector<json> v = [] {
    std::vector<json> out;
    for (int i = 0; i < 200; ++i) {
      const Chan& c = channels()[i];
      out.push_back(decoded_gossip(channel_announcement_raw(nodes()[c.a], nodes()[c.b], c.scid)));
    }
    return out;
  }();
  return v;
}

void BM_VerifyChannelAnnouncement(benchmark::State& state) {
  const auto& anns = signed_announcements();
  std::size_t i = 0;
  for (auto _ : state) {
    if (!verify_sigs_for_channel_announcement(anns[i++ % anns.size()])) state.SkipWithError("bad signature");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyChannelAnnouncement);

void BM_BareVerifyFour(benchmark::State& state) {
  const Chan& c = channels()[0];
  const Bytes raw = raw_of(signed_announcements()[0]);
  // Four 64-byte signatures follow the 2-byte type, at 2, 66, 130 and 194, and the signed part
  // starts at 2 + 4 * 64 = 258. The first two belong to the node keys, the last two to the funding
  // keys, each pair in the order a, b.
  const BareSig sigs[4] = {bare_of(raw, 258, 2, nodes()[c.a].id()), bare_of(raw, 258, 66, nodes()[c.b].id()),
                           bare_of(raw, 258, 130, nodes()[c.a].funding_key.get_public_key_bytes()),
                           bare_of(raw, 258, 194, nodes()[c.b].funding_key.get_public_key_bytes())};
  for (auto _ : state) {
    for (const auto& b : sigs)
      benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ecc_context(), &b.sig, b.digest.data(), &b.pubkey));
  }
  // One item is a set of four verifications, matching one announcement in
  // BM_VerifyChannelAnnouncement.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareVerifyFour);

void BM_LoadData(benchmark::State& state) {
  const std::string path = graph_file(true);
  for (auto _ : state) {
    ChannelDB db(loop(), path, [] { return kNow; });
    db.load_data().get();
    // Guards against a fast but partial load; two directions per channel make 100,000 policies.
    // Opening and closing the store are timed as well.
    if (db.num_channels() != kChannels || db.num_nodes() != kNodes || db.num_policies() != 2 * kChannels)
      state.SkipWithError("graph did not load whole");
  }
  state.counters["channels"] = kChannels;
  state.counters["nodes"] = kNodes;
}
BENCHMARK(BM_LoadData)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PublishSnapshot(benchmark::State& state) {
  ChannelDB db(loop(), graph_file(true), [] { return kNow; });
  db.load_data().get();
  // A signed private-channel update marks the graph changed.
  UpdateFields u;
  u.timestamp = kNow;
  // This channel id lies outside the graph, whose blocks begin at 500000, so the update does not
  // touch a public channel.
  const json priv = decoded_gossip(channel_update_raw(nodes()[1].node_key, ShortChannelID::from_components(1, 1, 1), u));
  for (auto _ : state) {
    // Repeated in every iteration so that graph() has a change to publish; the cost of this call
    // is therefore part of the figure.
    db.add_channel_update_for_private_channel(priv, nodes()[1].id());
    benchmark::DoNotOptimize(db.graph());
  }
}
BENCHMARK(BM_PublishSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
