// Path finding on a synthetic public graph of 10,000 nodes and 50,000
// channels, both policies known:
//   - 1000 searches between random nodes on one snapshot (its routing index
//     built beforehand, as the finder caches it per snapshot), each bound by
//     the route limits (20 edges, CLTV, fee): counters "median_ms" and
//     "p99_ms" per search, "found" the share with a path and "sane" the
//     share whose route passes is_route_sane_to_use (every found one);
//   - the same searches through a bare Dijkstra on the same index with a
//     fixed cost per edge ("bare_median_ms"): the floor of any search;
//   - the graph's peak resident memory while it is built ("graph_MB") and
//     the routing index's ("index_MB");
//   - copying a snapshot of the graph, as a store publishing by copy would,
//     and building the routing index of a new snapshot (timed per iteration).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "bench/peak_memory.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnrouter.h"
#include "lightning/lnutil.h"

using namespace vantorel;
using namespace vantorel::ln;

namespace {

constexpr int kNodes = 10000;
constexpr int kChannels = 50000;
constexpr int kSearches = 1000;

Bytes random_node_id(std::mt19937_64& rng) {
  Bytes id(33);
  id[0] = 0x02 | (rng() & 1);
  for (std::size_t i = 1; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(rng());
  return id;
}

// Channels prefer a few hundred well-connected nodes, as the real graph does.
GossipGraph make_graph() {
  std::mt19937_64 rng(424242);
  std::vector<Bytes> ids;
  for (int i = 0; i < kNodes; ++i) ids.push_back(random_node_id(rng));
  GossipGraph g;
  g.data_loaded = true;
  auto pick = [&](bool hub) {
    const std::uint64_t range = hub ? 300 : kNodes;
    return static_cast<std::size_t>(rng() % range);
  };
  int made = 0;
  for (int c = 0; made < kChannels; ++c) {
    const Bytes& a = ids[pick(rng() % 3 == 0)];
    const Bytes& b = ids[pick(rng() % 2 == 0)];
    if (a == b) continue;
    const ShortChannelID scid = ShortChannelID::from_components(500000 + c / 1000, c % 1000, 0);
    ChannelInfo info;
    info.short_channel_id = scid;
    info.node1_id = std::min(a, b);
    info.node2_id = std::max(a, b);
    if (rng() % 2) info.capacity_sat = 1000000 + static_cast<std::int64_t>(rng() % 50000000);
    g.channels.emplace(scid, info);
    g.channels_for_node[a].insert(scid);
    g.channels_for_node[b].insert(scid);
    for (const Bytes* start : {&a, &b}) {
      Policy p;
      p.key = policy_key(scid, *start);
      p.cltv_expiry_delta = 18 + static_cast<std::int64_t>(rng() % 200);
      p.htlc_minimum_msat = rng() % 10 == 0 ? 1000000 : 1;
      if (rng() % 4) p.htlc_maximum_msat = 1000000 + static_cast<std::int64_t>(rng() % 10000000000ULL);
      p.fee_base_msat = static_cast<std::int64_t>(rng() % 2000);
      p.fee_proportional_millionths = static_cast<std::int64_t>(rng() % 1000);
      p.channel_flags = rng() % 20 == 0 ? FLAG_DISABLE : 0;
      p.timestamp = 1600000000;
      g.policies.emplace(PolicyIndex{*start, scid}, std::move(p));
    }
    ++made;
  }
  for (const Bytes& id : ids) {
    NodeInfo info;
    info.node_id = id;
    info.alias = "node";
    g.nodes.emplace(id, info);
  }
  return g;
}

class FixedSource : public GossipGraphSource {
 public:
  explicit FixedSource(std::shared_ptr<const GossipGraph> g) : g_(std::move(g)) {}
  std::shared_ptr<const GossipGraph> graph() const override { return g_; }

 private:
  std::shared_ptr<const GossipGraph> g_;
};

const std::shared_ptr<const GossipGraph>& shared_graph() {
  static const std::shared_ptr<const GossipGraph> g = std::make_shared<const GossipGraph>(make_graph());
  return g;
}

struct Query {
  Bytes from, to;
  std::int64_t amount;
};

std::vector<Query> queries() {
  std::mt19937_64 rng(99);
  std::vector<Bytes> ids;
  for (const auto& [id, scids] : shared_graph()->channels_for_node) ids.push_back(id);
  std::vector<Query> out;
  for (int i = 0; i < kSearches; ++i)
    out.push_back({ids[rng() % ids.size()], ids[rng() % ids.size()], 10000 + static_cast<std::int64_t>(rng() % 100000000)});
  return out;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_FindPath(benchmark::State& state) {
  FixedSource source(shared_graph());
  LNPathFinder finder(source);
  (void)finder.routing_index();  // cached for the snapshot, as in use
  const std::vector<Query> qs = queries();
  std::vector<double> ms;
  int found = 0, sane = 0;
  for (auto _ : state) {
    ms.clear();
    found = 0;
    sane = 0;
    for (const Query& q : qs) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto path = finder.find_path_for_payment(q.from, q.to, q.amount);
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(path);
      found += path ? 1 : 0;
      if (path && is_route_sane_to_use(finder.create_route_from_path(path, q.from), q.amount, 0)) ++sane;
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["found"] = static_cast<double>(found) / kSearches;
  state.counters["sane"] = static_cast<double>(sane) / kSearches;
}
BENCHMARK(BM_FindPath)->Iterations(1)->Unit(benchmark::kMillisecond);

// A plain Dijkstra from the payee with cost 1 per edge, on node indexes of
// a flat adjacency list: the floor of any search over this graph.
void BM_BareDijkstra(benchmark::State& state) {
  const GossipGraph& g = *shared_graph();
  std::map<Bytes, std::uint32_t> index;
  for (const auto& [id, scids] : g.channels_for_node) index.emplace(id, static_cast<std::uint32_t>(index.size()));
  std::vector<std::vector<std::uint32_t>> adj(index.size());
  for (const auto& [scid, info] : g.channels) {
    const auto a = index.at(info.node1_id), b = index.at(info.node2_id);
    adj[a].push_back(b);
    adj[b].push_back(a);
  }
  const std::vector<Query> qs = queries();
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (const Query& q : qs) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::uint32_t from = index.at(q.from), to = index.at(q.to);
      std::vector<double> dist(adj.size(), 1e300);
      using E = std::pair<double, std::uint32_t>;
      std::priority_queue<E, std::vector<E>, std::greater<>> pq;
      dist[to] = 0;
      pq.push({0, to});
      while (!pq.empty()) {
        const auto [d, u] = pq.top();
        pq.pop();
        if (u == from) break;
        if (d != dist[u]) continue;
        for (std::uint32_t v : adj[u])
          if (d + 1 < dist[v]) {
            dist[v] = d + 1;
            pq.push({d + 1, v});
          }
      }
      benchmark::DoNotOptimize(dist[from]);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["bare_median_ms"] = percentile(ms, 0.5);
  state.counters["bare_p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_BareDijkstra)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GraphMemory(benchmark::State& state) {
  double graph_bytes = 0, index_bytes = 0;
  for (auto _ : state) {
    std::shared_ptr<const GossipGraph> g;
    graph_bytes = bench::measure_peak([&] { g = std::make_shared<const GossipGraph>(make_graph()); });
    std::shared_ptr<const RoutingIndex> index;
    index_bytes = bench::measure_peak([&] { index = build_routing_index(g); });
    benchmark::DoNotOptimize(index);
  }
  state.counters["graph_MB"] = graph_bytes / 1e6;
  state.counters["index_MB"] = index_bytes / 1e6;
}
BENCHMARK(BM_GraphMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CopySnapshot(benchmark::State& state) {
  const GossipGraph& g = *shared_graph();
  for (auto _ : state) {
    auto copy = std::make_shared<const GossipGraph>(g);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopySnapshot)->Unit(benchmark::kMillisecond);

void BM_BuildRoutingIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto index = build_routing_index(shared_graph());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_BuildRoutingIndex)->Unit(benchmark::kMillisecond);

}  // namespace
