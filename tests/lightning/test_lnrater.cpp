// Node rating: each exclusion rule at its boundary, the statistics of a
// kept node, the rating formula, when an analysis is due, and suggestions
// on a seeded random source (never an existing channel peer, none when
// every rated node is one), all through a real event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/asyncio.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnrater.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {
namespace {

using namespace std::chrono_literals;

Bytes node(int i) {
  Bytes b(33, 0);
  b[0] = 0x03;
  b[31] = static_cast<std::uint8_t>((i >> 8) & 0xff);
  b[32] = static_cast<std::uint8_t>(i & 0xff);
  return b;
}

constexpr std::int64_t HEIGHT = 100000;

// One node's channel policies: `n` channels at the given heights (cycled),
// each with the given maximum HTLC and fees.
struct NodeShape {
  int n = 20;
  std::vector<std::int64_t> heights{HEIGHT - 10000};
  std::optional<std::int64_t> htlc_max = 2000000000;
  std::int64_t base = 0;
  std::int64_t prop = 100;  // 0.0001
};

std::vector<std::pair<ShortChannelID, Policy>> policies_of(const Bytes& id, const NodeShape& s, int first_txpos = 0) {
  std::vector<std::pair<ShortChannelID, Policy>> out;
  for (int i = 0; i < s.n; ++i) {
    const ShortChannelID scid =
        ShortChannelID::from_components(s.heights[static_cast<std::size_t>(i) % s.heights.size()], first_txpos + i, 0);
    Policy p;
    p.key = policy_key(scid, id);
    p.cltv_expiry_delta = 40;
    p.htlc_maximum_msat = s.htlc_max;
    p.fee_base_msat = s.base;
    p.fee_proportional_millionths = s.prop;
    out.emplace_back(scid, p);
  }
  return out;
}

TEST(LnRaterStats, ExclusionsAtTheirBoundaries) {
  struct Row {
    std::string name;
    NodeShape shape;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"typical", {}, true},
      {"15 channels", {.n = 15}, true},
      {"14 channels", {.n = 14}, false},
      {"node age 8640", {.heights = {HEIGHT - 8640}}, true},
      {"node age 8639", {.heights = {HEIGHT - 8639}}, false},
      // Oldest channel old enough, the mean just at and just below 8640.
      {"mean channel age 8640", {.n = 20, .heights = {HEIGHT - 9640, HEIGHT - 7640}}, true},
      {"mean channel age 8639.5", {.n = 20, .heights = {HEIGHT - 9640, HEIGHT - 7639}}, false},
      {"last channel 12960 blocks ago", {.heights = {HEIGHT - 12960}}, true},
      {"last channel 12961 blocks ago", {.heights = {HEIGHT - 12961}}, false},
      {"a policy without maximum", {.htlc_max = std::nullopt}, false},
      {"mean capacity 1e9", {.htlc_max = 1000000000}, true},
      {"mean capacity below 1e9", {.htlc_max = 999999999}, false},
      // fee_for_edge(1e8) / 1e8: 1500 ppm is 0.0015 exactly.
      {"fee rate 0.0015", {.prop = 1500}, true},
      {"fee rate above 0.0015", {.base = 1, .prop = 1500}, false},
      {"fee rate from the base fee", {.base = 150000, .prop = 0}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(LNRater::compute_node_stats(policies_of(node(1), r.shape), HEIGHT).has_value(), r.kept);
  }
  // Data that cannot be used raise (the analysis logs and skips the node).
  EXPECT_THROW(LNRater::compute_node_stats(policies_of(node(1), {.htlc_max = 1LL << 62}), HEIGHT), ValueError);
  EXPECT_THROW(LNRater::compute_node_stats(policies_of(node(1), {.prop = -1}), HEIGHT), ValueError);
}

TEST(LnRaterStats, StatisticsOfAKeptNode) {
  auto policies = policies_of(node(1), {.n = 16, .heights = {HEIGHT - 9000, HEIGHT - 10000}});
  // Capacities 1e9 .. 16e9: median between the 8th and 9th.
  for (std::size_t i = 0; i < policies.size(); ++i)
    policies[i].second.htlc_maximum_msat = static_cast<std::int64_t>(i + 1) * 1000000000;
  const auto s = LNRater::compute_node_stats(policies, HEIGHT);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->number_channels, 16);
  EXPECT_EQ(s->total_capacity_msat, 136000000000);
  EXPECT_EQ(s->median_capacity_msat, 8500000000.0);
  EXPECT_EQ(s->mean_capacity_msat, 8500000000.0);
  EXPECT_EQ(s->node_age_block_height, 10000);
  EXPECT_EQ(s->mean_channel_age_block_height, 9500.0);
  EXPECT_EQ(s->blocks_since_last_channel, 9000);
  EXPECT_DOUBLE_EQ(s->mean_fee_rate, 0.0001);
}

TEST(LnRaterStats, RatingFormula) {
  std::map<Bytes, NodeStats> stats;
  stats[node(1)] = NodeStats{.number_channels = 100, .total_capacity_msat = 400, .mean_fee_rate = 0.0001};
  stats[node(2)] = NodeStats{.number_channels = 50, .total_capacity_msat = 100, .mean_fee_rate = 0.0000005};
  stats[node(3)] = NodeStats{.number_channels = 25, .total_capacity_msat = 200, .mean_fee_rate = 0};
  const auto ratings = LNRater::compute_ratings(stats);
  ASSERT_EQ(ratings.size(), 3u);
  // Smallest fee rate 0 caps the fee term's numerator at 0.
  EXPECT_DOUBLE_EQ(ratings.at(node(1)), (0.2 * 1.0 + 0.8 * 1.0 + 0.0) / 2.0);
  EXPECT_DOUBLE_EQ(ratings.at(node(2)), (0.2 * 0.5 + 0.8 * 0.25 + 0.0) / 2.0);
  EXPECT_DOUBLE_EQ(ratings.at(node(3)), (0.2 * 0.25 + 0.8 * 0.5 + 0.0) / 2.0);

  stats.erase(node(3));
  const auto two = LNRater::compute_ratings(stats);
  // min(1e-6, 5e-7) / max(1e-10, own rate).
  EXPECT_DOUBLE_EQ(two.at(node(1)), (0.2 + 0.8 + 0.0000005 / 0.0001) / 2.0);
  EXPECT_DOUBLE_EQ(two.at(node(2)), (0.1 + 0.2 + 1.0) / 2.0);
  EXPECT_TRUE(LNRater::compute_ratings({}).empty());
}

// ---------------------------------------------------------------------------
// Through the loop

class FixedSource : public GossipGraphSource {
 public:
  std::shared_ptr<const GossipGraph> graph() const override {
    std::lock_guard lock(mutex_);
    return g_;
  }
  void publish(GossipGraph g) {
    std::lock_guard lock(mutex_);
    g_ = std::make_shared<const GossipGraph>(std::move(g));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const GossipGraph> g_ = std::make_shared<const GossipGraph>();
};

class FakeHost : public LNRaterHost {
 public:
  explicit FakeHost(EventLoop& loop) : loop_(loop) {}
  std::vector<Bytes> channel_peers() const override { return peers; }
  std::optional<int> get_sync_progress_estimate() const override { return progress; }
  std::int64_t local_height() const override { return HEIGHT; }
  GossipGraphSource& graph_source() override { return source; }
  EventLoop& event_loop() override { return loop_; }
  Awaitable<void> wait_gossip_loaded() override { co_return; }

  std::vector<Bytes> peers;
  std::optional<int> progress = 100;
  FixedSource source;

 private:
  EventLoop& loop_;
};

// A graph in which nodes 1..count are rated (node i with 15 + i channels)
// and node 100 is left out.
GossipGraph rated_graph(int count) {
  GossipGraph g;
  g.data_loaded = true;
  int txpos = 0;
  auto add = [&](const Bytes& id, const NodeShape& shape) {
    for (auto& [scid, policy] : policies_of(id, shape, txpos)) g.policies[{id, scid}] = policy;
    txpos += shape.n;
  };
  for (int i = 1; i <= count; ++i) add(node(i), {.n = 15 + i});
  add(node(100), {.n = 3});
  NodeInfo info;
  info.node_id = node(1);
  info.alias = "first";
  g.nodes[node(1)] = info;
  return g;
}

class LnRaterLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = std::make_shared<EventLoop>();
    loop->start();
    host = std::make_unique<FakeHost>(*loop);
  }
  void TearDown() override {
    host.reset();
    loop->stop();
    loop->join();
  }
  std::shared_ptr<EventLoop> loop;
  std::unique_ptr<FakeHost> host;
};

TEST_F(LnRaterLoop, SuggestionsFollowTheRatingsAndSkipPeers) {
  host->source.publish(rated_graph(4));
  std::mt19937_64 rng(5);
  LNRater rater(*host, [] { return std::int64_t{1000000}; },
                [&rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); });
  rater.analyze_graph();
  const auto ratings = rater.node_ratings();
  ASSERT_EQ(ratings.size(), 4u);
  EXPECT_FALSE(ratings.contains(node(100)));
  EXPECT_EQ(rater.node_stats().at(node(3)).number_channels, 18);

  // Node 4 (the most channels) is a peer: never suggested; the others come
  // about in proportion to their ratings.
  host->peers = {node(4)};
  std::map<Bytes, int> seen;
  const int draws = 3000;
  for (int i = 0; i < draws; ++i) {
    const auto s = run_sync(*loop, [](LNRater* r) -> Awaitable<std::optional<Bytes>> {
      const auto pick = r->suggest_node_channel_open();
      co_return pick ? std::optional<Bytes>(pick->first) : std::nullopt;
    }(&rater));
    ASSERT_TRUE(s);
    ++seen[*s];
  }
  EXPECT_FALSE(seen.contains(node(4)));
  const double total = ratings.at(node(1)) + ratings.at(node(2)) + ratings.at(node(3));
  for (int i = 1; i <= 3; ++i) {
    const double expected = draws * ratings.at(node(i)) / total;
    EXPECT_NEAR(seen[node(i)], expected, 5 * std::sqrt(expected)) << i;
  }

  // Every rated node a peer: no suggestion at all.
  host->peers = {node(1), node(2), node(3), node(4)};
  EXPECT_FALSE(rater.suggest_peer().has_value());
  host->peers = {node(1), node(3), node(4)};
  EXPECT_EQ(rater.suggest_peer(), node(2));
}

TEST_F(LnRaterLoop, NothingRatedNoSuggestion) {
  host->source.publish(rated_graph(0));
  LNRater rater(*host, [] { return std::int64_t{1000000}; }, [] { return 0.5; });
  EXPECT_FALSE(rater.suggest_peer().has_value());
  EXPECT_TRUE(rater.node_ratings().empty());
}

// Results of an earlier analysis stay for nodes that a later one leaves out.
TEST_F(LnRaterLoop, LaterAnalysesOverwritePerNode) {
  host->source.publish(rated_graph(3));
  LNRater rater(*host, [] { return std::int64_t{1000000}; }, [] { return 0.0; });
  rater.analyze_graph();
  host->source.publish(rated_graph(1));
  rater.analyze_graph();
  EXPECT_EQ(rater.node_ratings().size(), 3u);
}

TEST_F(LnRaterLoop, WhenAnAnalysisIsDue) {
  std::int64_t clock = 1000000;
  LNRater rater(*host, [&clock] { return clock; }, [] { return 0.0; });
  auto analysed_after = [&](std::optional<int> progress, std::int64_t advance, int nodes_rated) {
    GossipGraph g = rated_graph(nodes_rated);
    host->source.publish(g);
    host->progress = progress;
    clock += advance;
    rater.maybe_analyze_graph();
    return rater.node_ratings().size() == static_cast<std::size_t>(nodes_rated);
  };
  struct Step {
    std::string name;
    std::optional<int> progress;
    std::int64_t advance;
    bool analysed;
  };
  // Each step publishes a graph with one more rated node than the last; an
  // analysis shows by picking it up.
  const std::vector<Step> steps = {
      {"first time, long since time 0", 0, 0, true},
      {"no estimate and few nodes", std::nullopt, 0, false},
      {"29 %", 29, 0, false},
      {"30 %, 10 points up", 30, 0, true},
      {"39 %", 39, 0, false},
      {"40 %", 40, 0, true},
      {"600 s later", 40, 600, false},
      {"601 s later", 40, 1, true},
  };
  int rated = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(analysed_after(s.progress, s.advance, rated), s.analysed);
    if (s.analysed) ++rated;
  }
}

}  // namespace
}  // namespace vantorel::ln
