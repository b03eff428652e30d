// Path finding: the sanity rules for fees, CLTV deltas and whole routes,
// the edge cost, the backward search on small fixture graphs (one table of
// edge cases), routes built from paths, the blacklist on an injected clock,
// the search against an exhaustive reference on seeded random graphs, the
// route limits (a table of paths the search must pass over, and every
// simple path of seeded random graphs against the finder), and searches on
// worker threads while the graph source swaps snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnmsg.h"
#include "lightning/lnrouter.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

Bytes node(int i) {
  Bytes b(33, 0);
  b[0] = 0x02;
  b[31] = static_cast<std::uint8_t>((i >> 8) & 0xff);
  b[32] = static_cast<std::uint8_t>(i & 0xff);
  return b;
}
ShortChannelID scid(int i) { return ShortChannelID::from_components(100, i, 0); }

struct Pol {
  std::int64_t cltv = 40;
  std::int64_t htlc_min = 0;
  std::optional<std::int64_t> htlc_max = std::nullopt;
  std::int64_t base = 0;
  std::int64_t prop = 0;
  bool disabled = false;
};

Policy make_policy(const ShortChannelID& s, const Bytes& start, const Pol& p) {
  Policy policy;
  policy.key = policy_key(s, start);
  policy.cltv_expiry_delta = p.cltv;
  policy.htlc_minimum_msat = p.htlc_min;
  policy.htlc_maximum_msat = p.htlc_max;
  policy.fee_base_msat = p.base;
  policy.fee_proportional_millionths = p.prop;
  policy.channel_flags = p.disabled ? FLAG_DISABLE : 0;
  policy.timestamp = 1600000000;
  return policy;
}

// A snapshot built by hand.
struct GraphBuilder {
  GossipGraph g;
  GraphBuilder() { g.data_loaded = true; }

  void channel(const ShortChannelID& s, const Bytes& a, const Bytes& b,
               std::optional<std::int64_t> capacity_sat = std::nullopt) {
    ChannelInfo info;
    info.short_channel_id = s;
    info.node1_id = std::min(a, b);
    info.node2_id = std::max(a, b);
    info.capacity_sat = capacity_sat;
    g.channels[s] = info;
    g.channels_for_node[a].insert(s);
    g.channels_for_node[b].insert(s);
  }
  void policy(const ShortChannelID& s, const Bytes& start, const Pol& p) {
    g.policies[{start, s}] = make_policy(s, start, p);
  }
  // A channel with both policies.
  void both(const ShortChannelID& s, const Bytes& a, const Bytes& b, const Pol& pa = {}, const Pol& pb = {},
            std::optional<std::int64_t> capacity_sat = std::nullopt) {
    channel(s, a, b, capacity_sat);
    policy(s, a, pa);
    policy(s, b, pb);
  }
  void features(const Bytes& id, const LnFeatures& f) {
    NodeInfo info;
    info.node_id = id;
    info.features = f;
    g.nodes[id] = info;
  }
  std::shared_ptr<const GossipGraph> snapshot() const { return std::make_shared<const GossipGraph>(g); }
};

class TestSource : public GossipGraphSource {
 public:
  explicit TestSource(std::shared_ptr<const GossipGraph> g = std::make_shared<const GossipGraph>()) : g_(std::move(g)) {}
  std::shared_ptr<const GossipGraph> graph() const override {
    std::lock_guard lock(mutex_);
    return g_;
  }
  void publish(std::shared_ptr<const GossipGraph> g) {
    std::lock_guard lock(mutex_);
    g_ = std::move(g);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const GossipGraph> g_;
};

// The raw channel_update of one direction.
Bytes raw_update(const ShortChannelID& s, const Pol& p, bool from_node2) {
  json fields = json::object();
  fields["signature"] = json_bytes(Bytes(64, 0));
  fields["chain_hash"] = json_bytes(net().rev_genesis_bytes());
  fields["short_channel_id"] = json_bytes(s.to_bytes());
  fields["timestamp"] = 1600000000;
  fields["message_flags"] = json_bytes(Bytes{static_cast<std::uint8_t>(p.htlc_max ? 1 : 0)});
  fields["channel_flags"] =
      json_bytes(Bytes{static_cast<std::uint8_t>((from_node2 ? FLAG_DIRECTION : 0) | (p.disabled ? FLAG_DISABLE : 0))});
  fields["cltv_expiry_delta"] = p.cltv;
  fields["htlc_minimum_msat"] = p.htlc_min;
  fields["fee_base_msat"] = p.base;
  fields["fee_proportional_millionths"] = p.prop;
  if (p.htlc_max) fields["htlc_maximum_msat"] = *p.htlc_max;
  return encode_msg("channel_update", fields);
}

// Our channel to `peer`, with limits on what it can send and receive.
class FakeOwnChannel : public OwnChannelView {
 public:
  FakeOwnChannel(ShortChannelID s, Bytes local, Bytes peer, std::int64_t capacity_sat = 1000000)
      : scid_(s), local_(std::move(local)), peer_(std::move(peer)), capacity_(capacity_sat) {
    outgoing_ = raw_update(scid_, Pol{}, local_ > peer_);
  }
  std::optional<ShortChannelID> short_channel_id() const override { return scid_; }
  Bytes node_id() const override { return peer_; }
  Bytes get_local_pubkey() const override { return local_; }
  std::int64_t capacity_sat() const override { return capacity_; }
  Bytes construct_channel_announcement_without_sigs() const override {
    return ln::construct_channel_announcement_without_sigs(local_, local_, peer_, peer_, scid_);
  }
  std::optional<Bytes> get_remote_update() const override { return remote_; }
  std::optional<Bytes> get_outgoing_gossip_channel_update() const override { return outgoing_; }
  bool can_pay(std::int64_t amount_msat, bool check_frozen) const override {
    return !(check_frozen && frozen) && amount_msat <= can_send_msat;
  }
  bool can_receive(std::int64_t amount_msat, bool check_frozen) const override {
    return !(check_frozen && frozen) && amount_msat <= can_receive_msat;
  }

  std::int64_t can_send_msat = std::numeric_limits<std::int64_t>::max();
  std::int64_t can_receive_msat = std::numeric_limits<std::int64_t>::max();
  bool frozen = false;
  std::optional<Bytes> remote_;
  std::optional<Bytes> outgoing_;

 private:
  ShortChannelID scid_;
  Bytes local_;
  Bytes peer_;
  std::int64_t capacity_;
};

std::vector<ShortChannelID> scids_of(const LNPaymentPath& path) {
  std::vector<ShortChannelID> out;
  for (const PathEdge& e : path) out.push_back(e.short_channel_id);
  return out;
}

// ---------------------------------------------------------------------------
// Sanity rules

TEST(LnRouterSanity, FeeSanity) {
  struct Row {
    std::int64_t fee, amount;
    bool sane;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Row rows[] = {
      {0, 0, true},           {5000, 1, true},       {5001, 500099, false},   {5001, 500100, true},
      {10000, 999999, false}, {10000, 1000000, true}, {max, max, false},       {max / 100, max, true},
      {max / 50, max, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.fee) + " on " + std::to_string(r.amount));
    EXPECT_EQ(is_fee_sane(r.fee, r.amount), r.sane);
  }
}

TEST(LnRouterSanity, EdgeSanity) {
  struct Row {
    std::int64_t cltv, base, prop, amount;
    bool sane;
  };
  const Row rows[] = {
      {8064, 0, 0, 1, true},
      {8065, 0, 0, 1, false},
      {144, 5000, 0, 1, true},
      {144, 5001, 0, 500099, false},
      {144, 5001, 0, 500100, true},
      {144, 0, 10000, 1000000000, true},   // exactly 1 %
      {144, 1, 10000, 1000000000, false},  // just above
      // The fee does not fit 64 bits: the edge is unusable, not an error.
      {144, 0, 4294967295LL, std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.cltv) + " " + std::to_string(r.base) + " " + std::to_string(r.prop));
    const RouteEdge e{{node(1), scid(1)}, r.base, r.prop, r.cltv, {}};
    EXPECT_EQ(e.is_sane_to_use(r.amount), r.sane);
  }
}

RouteEdge route_edge(int i, std::int64_t cltv, std::int64_t base = 0, std::int64_t prop = 0) {
  return RouteEdge{{node(i), scid(i)}, base, prop, cltv, {}};
}

TEST(LnRouterSanity, RouteSanity) {
  struct Row {
    std::string name;
    LNPaymentRoute route;
    std::int64_t amount, final_cltv;
    bool sane;
  };
  auto many = [](std::size_t n, std::int64_t cltv) {
    LNPaymentRoute r;
    for (std::size_t i = 0; i < n; ++i) r.push_back(route_edge(static_cast<int>(i + 1), cltv));
    return r;
  };
  const std::vector<Row> rows = {
      {"20 edges", many(20, 10), 1000, 9, true},
      {"21 edges", many(21, 10), 1000, 9, false},
      // Edges 2 and 3 count: 8000 + 8000 + 128 = 16128.
      {"expiry 16128", {route_edge(1, 9999), route_edge(2, 8000), route_edge(3, 8000)}, 1000, 128, true},
      {"expiry 16129", {route_edge(1, 0), route_edge(2, 8000), route_edge(3, 8000)}, 1000, 129, false},
      // Our own first channel is neither checked nor charged.
      {"first edge free", {route_edge(1, 9000, 1000000)}, 1000, 9, true},
      {"one insane edge", {route_edge(1, 0), route_edge(2, 8065)}, 1000, 9, false},
      // Each hop 5000 msat (sane alone), 10000 in all: above 1 % of 500000.
      {"total fee insane", {route_edge(1, 0), route_edge(2, 0, 5000), route_edge(3, 0, 5000)}, 500000, 9, false},
      {"total fee sane", {route_edge(1, 0), route_edge(2, 0, 5000), route_edge(3, 0, 5000)}, 1000000, 9, true},
      {"empty", {}, 1000, 16128, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(is_route_sane_to_use(r.route, r.amount, r.final_cltv), r.sane);
  }
}

// ---------------------------------------------------------------------------
// Edge cost

TEST(LnRouterEdgeCost, CostFeeAndRefusals) {
  GraphBuilder b;
  b.both(scid(1), node(1), node(2), Pol{.cltv = 144, .base = 1000, .prop = 100}, Pol{});
  b.channel(scid(2), node(1), node(3));
  b.policy(scid(2), node(1), Pol{});
  TestSource source(b.snapshot());
  LNPathFinder finder(source);
  const GossipGraph& g = *source.graph();

  // 500 + 1000 + 1e6 x 100 / 1e6, plus 144 x 1e6 x 15 / 1e9.
  auto [cost, fee] = finder._edge_cost(g, scid(1), node(1), node(2), 1000000, false, false);
  EXPECT_EQ(fee, 1100);
  EXPECT_NEAR(cost, 500.0 + 1100.0 + 2.16, 1e-9);
  EXPECT_EQ(finder._edge_cost(g, scid(1), node(1), node(2), 1000000, true, false),
            std::make_pair(500.0, std::int64_t{0}));
  // No policy of the end node, no policy of the start node, no channel.
  EXPECT_EQ(finder._edge_cost(g, scid(2), node(1), node(3), 1000, false, false).first, INF);
  EXPECT_EQ(finder._edge_cost(g, scid(2), node(3), node(1), 1000, false, false).first, INF);
  EXPECT_EQ(finder._edge_cost(g, scid(9), node(1), node(2), 1000, false, false).first, INF);
  // Ours, the missing end policy does not matter.
  EXPECT_NEAR(finder._edge_cost(g, scid(2), node(1), node(3), 1000, false, true).first, 500.0 + 40 * 1000 * 15 / 1e9,
              1e-12);
}

// ---------------------------------------------------------------------------
// Search: edge cases on small graphs

const Bytes US = node(0);
const Bytes PAYEE = node(9);

struct Fixture {
  GraphBuilder b;
  MyChannels mine;
  bool give_mine = false;
  std::int64_t now = 100000;
  std::vector<std::pair<ShortChannelID, std::int64_t>> blacklisted;  // (channel, when)
  std::int64_t amount = 1000000;
  Bytes payer = US;
  Bytes payee = PAYEE;
};

std::shared_ptr<FakeOwnChannel> own(Fixture& f, int id, const Bytes& peer) {
  auto chan = std::make_shared<FakeOwnChannel>(scid(id), US, peer);
  f.mine[scid(id)] = chan;
  f.give_mine = true;
  return chan;
}

// us -1- n1 -2- payee, and a dearer way us -3- n2 -4- payee (n2 charges 100).
void two_ways(Fixture& f) {
  f.b.both(scid(1), US, node(1));
  f.b.both(scid(2), node(1), PAYEE);
  f.b.both(scid(3), US, node(2));
  f.b.both(scid(4), node(2), PAYEE, Pol{.base = 100});
}

TEST(LnRouterSearch, EdgeCases) {
  using Setup = std::function<void(Fixture&)>;
  struct Row {
    std::string name;
    Setup setup;
    std::optional<std::vector<int>> path;  // channel numbers, or no path
  };
  const std::vector<Row> rows = {
      {"cheaper of two ways", two_ways, std::vector{1, 2}},
      {"payer is payee", [](Fixture& f) { two_ways(f); f.payee = US; }, std::nullopt},
      {"unknown payee", [](Fixture& f) { two_ways(f); f.payee = node(77); }, std::nullopt},
      {"CLTV delta 8064 used",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.cltv = 8064}); f.amount = 10000; }, std::vector{1, 2}},
      {"CLTV delta 8065 never used",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.cltv = 8065}); f.amount = 10000; }, std::vector{3, 4}},
      {"fee 5000 on 1 msat",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.base = 5000}); f.b.policy(scid(4), node(2), Pol{.base = 6000}); f.amount = 1; },
       std::vector{1, 2}},
      {"fee 5001 on 500099 msat",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(4), node(2), Pol{.base = 5001}); f.b.policy(scid(2), node(1), Pol{.disabled = true}); f.amount = 500099; },
       std::nullopt},
      {"fee 5001 on 500100 msat",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(4), node(2), Pol{.base = 5001}); f.b.policy(scid(2), node(1), Pol{.disabled = true}); f.amount = 500100; },
       std::vector{3, 4}},
      {"fee beyond 64 bits",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.prop = 4294967295LL}); f.amount = 3000000000000000LL; },
       std::vector{3, 4}},
      {"blacklisted 3599 s ago",
       [](Fixture& f) { two_ways(f); f.blacklisted.push_back({scid(2), f.now - 3599}); }, std::vector{3, 4}},
      {"blacklisted 3600 s ago",
       [](Fixture& f) { two_ways(f); f.blacklisted.push_back({scid(2), f.now - 3600}); }, std::vector{1, 2}},
      {"disabled policy",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.disabled = true}); }, std::vector{3, 4}},
      {"disabled policy of the other direction does not matter",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), PAYEE, Pol{.disabled = true}); }, std::vector{1, 2}},
      {"public channel with one policy",
       [](Fixture& f) { two_ways(f); f.b.g.policies.erase({PAYEE, scid(2)}); }, std::vector{3, 4}},
      {"htlc minimum above the amount",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.htlc_min = 1000001}); }, std::vector{3, 4}},
      {"htlc minimum equal to the amount",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.htlc_min = 1000000}); }, std::vector{1, 2}},
      {"htlc maximum below the amount",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.htlc_max = 999999}); }, std::vector{3, 4}},
      {"htlc maximum equal to the amount",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.htlc_max = 1000000}); }, std::vector{1, 2}},
      {"capacity too small",
       [](Fixture& f) { two_ways(f); f.b.g.channels[scid(2)].capacity_sat = 999; }, std::vector{3, 4}},
      {"capacity just enough",
       [](Fixture& f) { two_ways(f); f.b.g.channels[scid(2)].capacity_sat = 1000; f.amount = 1000999; }, std::vector{1, 2}},
      {"listed channel without a record",
       [](Fixture& f) { two_ways(f); f.b.g.channels.erase(scid(2)); }, std::vector{3, 4}},
      // The edge leaving us is free: a dear first hop does not matter.
      {"first hop costs nothing",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(1), US, Pol{.base = 4000}); }, std::vector{1, 2}},
      // Our own channels: only in my_channels, never in the graph.
      {"own channel with our policy only",
       [](Fixture& f) { f.b.both(scid(2), node(1), PAYEE); own(f, 1, node(1)); }, std::vector{1, 2}},
      {"own channel to the payee",
       [](Fixture& f) { f.b.both(scid(2), node(1), PAYEE); own(f, 5, PAYEE); }, std::vector{5}},
      {"own channel that cannot pay",
       [](Fixture& f) { f.b.both(scid(2), node(1), PAYEE); own(f, 1, node(1))->can_send_msat = 999999; }, std::nullopt},
      {"own channel that is frozen",
       [](Fixture& f) { f.b.both(scid(2), node(1), PAYEE); own(f, 1, node(1))->frozen = true; }, std::nullopt},
      {"own channel that cannot pay is never the first hop",
       [](Fixture& f) {
         f.b.both(scid(2), node(1), PAYEE);
         f.b.both(scid(4), node(2), PAYEE, Pol{.base = 100});
         own(f, 1, node(1))->can_send_msat = 0;
         own(f, 3, node(2));
       },
       std::vector{3, 4}},
      {"own channel without our policy",
       [](Fixture& f) { f.b.both(scid(2), node(1), PAYEE); own(f, 1, node(1))->outgoing_.reset(); }, std::nullopt},
      {"own channel blacklisted",
       [](Fixture& f) { f.b.both(scid(2), node(1), PAYEE); own(f, 1, node(1)); f.blacklisted.push_back({scid(1), f.now}); },
       std::nullopt},
      {"own channel with the peer's policy too",
       [](Fixture& f) { f.b.both(scid(2), node(1), PAYEE); own(f, 1, node(1))->remote_ = raw_update(scid(1), Pol{}, US < node(1)); },
       std::vector{1, 2}},
      {"own channels given but none usable",
       [](Fixture& f) { f.b.both(scid(2), node(1), PAYEE); own(f, 1, node(1))->can_send_msat = 0; own(f, 3, node(1))->frozen = true; },
       std::nullopt},
      // The hop from the payee's neighbour charges by the amount it forwards.
      {"three hops",
       [](Fixture& f) {
         f.b.both(scid(1), US, node(1));
         f.b.both(scid(2), node(1), node(2), Pol{.base = 10});
         f.b.both(scid(3), node(2), PAYEE, Pol{.base = 10});
       },
       std::vector{1, 2, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.setup(f);
    TestSource source(f.b.snapshot());
    std::int64_t clock = 0;
    LNPathFinder finder(source, [&clock] { return clock; });
    for (const auto& [s, when] : f.blacklisted) {
      clock = when;
      finder.add_to_blacklist(s);
    }
    clock = f.now;
    const auto path = finder.find_path_for_payment(f.payer, f.payee, f.amount, f.give_mine ? &f.mine : nullptr);
    ASSERT_EQ(path.has_value(), row.path.has_value());
    if (!path) continue;
    for (const auto& e : *path) std::printf("DEBUG %s %s\n", row.name.c_str(), e.short_channel_id.to_string().c_str());
    std::vector<ShortChannelID> want;
    for (int i : *row.path) want.push_back(scid(i));
    EXPECT_EQ(scids_of(*path), want);
    EXPECT_EQ(path->back().node_id, f.payee);
    // A found path always makes a route.
    const LNPaymentRoute route = finder.create_route_from_path(path, f.payer, f.give_mine ? &f.mine : nullptr);
    EXPECT_EQ(route.size(), path->size());
  }
}

TEST(LnRouterSearch, NotLoadedAndBadArguments) {
  GossipGraph g;
  TestSource source(std::make_shared<const GossipGraph>(g));
  LNPathFinder finder(source);
  try {
    finder.find_path_for_payment(US, PAYEE, 1000);
    FAIL() << "no error";
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "channelDB data not loaded yet!");
  }
  g.data_loaded = true;
  source.publish(std::make_shared<const GossipGraph>(g));
  EXPECT_THROW(finder.find_path_for_payment(US, PAYEE, -1), ValueError);
  EXPECT_THROW(finder.find_path_for_payment(Bytes(32, 2), PAYEE, 1), ValueError);
  EXPECT_FALSE(finder.find_path_for_payment(US, PAYEE, 1000).has_value());
}

TEST(LnRouterSearch, DistancesLeadTowardsThePayee) {
  Fixture f;
  two_ways(f);
  TestSource source(f.b.snapshot());
  LNPathFinder finder(source);
  const std::map<Bytes, PathEdge> next = finder.get_distances(US, PAYEE, 1000);
  EXPECT_EQ(next.at(US), (PathEdge{node(1), scid(1)}));
  EXPECT_EQ(next.at(node(1)), (PathEdge{PAYEE, scid(2)}));
  EXPECT_EQ(next.at(node(2)), (PathEdge{PAYEE, scid(4)}));
  EXPECT_FALSE(next.contains(PAYEE));
}

// Equal costs and amounts: the node with the smaller id is settled first and
// keeps the edge it found.
TEST(LnRouterSearch, TiesAreBrokenByNodeId) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    GraphBuilder b;
    const Bytes low = node(1), high = node(2);
    b.both(scid(swap ? 4 : 1), US, low);
    b.both(scid(swap ? 3 : 2), low, PAYEE);
    b.both(scid(swap ? 2 : 3), US, high);
    b.both(scid(swap ? 1 : 4), high, PAYEE);
    TestSource source(b.snapshot());
    LNPathFinder finder(source);
    const auto path = finder.find_path_for_payment(US, PAYEE, 1000);
    ASSERT_TRUE(path);
    EXPECT_EQ((*path)[0].node_id, low);
  }
}

// ---------------------------------------------------------------------------
// Routes from paths

TEST(LnRouterRoute, FromPath) {
  GraphBuilder b;
  b.both(scid(1), US, node(1), Pol{.cltv = 11, .base = 1}, Pol{.cltv = 12, .base = 2});
  b.both(scid(2), node(1), PAYEE, Pol{.cltv = 21, .base = 3, .prop = 7}, Pol{.cltv = 22});
  b.channel(scid(3), node(1), node(3));  // no policies
  LnFeatures varonion = LnFeatures::VAR_ONION_OPT;
  b.features(PAYEE, varonion);
  TestSource source(b.snapshot());
  LNPathFinder finder(source);

  const LNPaymentRoute route =
      finder.create_route_from_path(LNPaymentPath{{node(1), scid(1)}, {PAYEE, scid(2)}}, US);
  ASSERT_EQ(route.size(), 2u);
  EXPECT_EQ(route[0].node_id, node(1));
  EXPECT_EQ(route[0].cltv_expiry_delta, 11);  // our policy
  EXPECT_EQ(route[0].fee_base_msat, 1);
  EXPECT_FALSE(route[0].has_feature_varonion());
  EXPECT_EQ(route[1].cltv_expiry_delta, 21);  // node 1's policy
  EXPECT_EQ(route[1].fee_proportional_millionths, 7);
  EXPECT_TRUE(route[1].has_feature_varonion());

  struct Bad {
    std::string name;
    std::optional<LNPaymentPath> path;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"second channel does not start at the first edge's node",
       LNPaymentPath{{node(1), scid(1)}, {PAYEE, scid(1)}}, "edges do not chain together"},
      {"first channel not ours", LNPaymentPath{{PAYEE, scid(2)}}, "edges do not chain together"},
      {"no policy", LNPaymentPath{{node(1), scid(1)}, {node(3), scid(3)}},
       "cannot find channel policy for short_channel_id: 100x3x0"},
      {"unknown channel", LNPaymentPath{{node(1), scid(8)}},
       "cannot find channel policy for short_channel_id: 100x8x0"},
  };
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.name);
    try {
      finder.create_route_from_path(row.path, US);
      ADD_FAILURE() << "no error";
    } catch (const LNPathInconsistent& e) {
      EXPECT_EQ(e.what(), row.error);
    } catch (const NoChannelPolicy& e) {
      EXPECT_EQ(e.what(), row.error);
    }
  }
  EXPECT_THROW(finder.create_route_from_path(std::nullopt, US), ValueError);
  EXPECT_TRUE(finder.create_route_from_path(LNPaymentPath{}, US).empty());
}

TEST(LnRouterRoute, OwnChannelFirst) {
  Fixture f;
  f.b.both(scid(2), node(1), PAYEE, Pol{.cltv = 30});
  auto chan = own(f, 1, node(1));
  chan->outgoing_ = raw_update(scid(1), Pol{.cltv = 77, .base = 5}, US > node(1));
  TestSource source(f.b.snapshot());
  LNPathFinder finder(source);
  const auto path = finder.find_path_for_payment(US, PAYEE, 5000, &f.mine);
  ASSERT_TRUE(path);
  const LNPaymentRoute route = finder.create_route_from_path(path, US, &f.mine);
  ASSERT_EQ(route.size(), 2u);
  EXPECT_EQ(route[0].short_channel_id, scid(1));
  EXPECT_EQ(route[0].cltv_expiry_delta, 77);
  EXPECT_EQ(route[0].fee_base_msat, 5);
  EXPECT_EQ(route[1].cltv_expiry_delta, 30);
  // Without our channels, that channel is unknown.
  EXPECT_THROW(finder.create_route_from_path(path, US), NoChannelPolicy);
}

// ---------------------------------------------------------------------------
// Blacklist

TEST(LnRouterBlacklist, DurationAndClearing) {
  TestSource source;
  std::int64_t clock = 5000;
  LNPathFinder finder(source, [&clock] { return clock; });
  EXPECT_FALSE(finder.is_blacklisted(scid(1)));
  finder.add_to_blacklist(scid(1));
  struct Row {
    std::int64_t later;
    bool blacklisted;
  };
  for (const Row r : {Row{0, true}, Row{3599, true}, Row{3600, false}, Row{100000, false}}) {
    clock = 5000 + r.later;
    EXPECT_EQ(finder.is_blacklisted(scid(1)), r.blacklisted) << r.later;
  }
  // Expired entries stay until cleared; blacklisting again restarts it.
  EXPECT_EQ(finder.blacklist().size(), 1u);
  finder.add_to_blacklist(scid(1));
  EXPECT_TRUE(finder.is_blacklisted(scid(1)));
  finder.add_to_blacklist(scid(2));
  finder.clear_blacklist();
  EXPECT_TRUE(finder.blacklist().empty());
  EXPECT_FALSE(finder.is_blacklisted(scid(1)));
  EXPECT_FALSE(finder.is_blacklisted(scid(2)));
}

// ---------------------------------------------------------------------------
// Random graphs against an exhaustive reference

struct RandomGraph {
  GraphBuilder b;
  std::vector<std::pair<int, int>> ends;  // per channel number
  std::vector<ShortChannelID> blacklisted;
};

RandomGraph random_graph(std::mt19937_64& rng, int nodes, bool with_fees, std::int64_t amount) {
  RandomGraph r;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const int channels = nodes + pick(nodes * 2);
  for (int c = 1; c <= channels; ++c) {
    int a = pick(nodes), b = pick(nodes);
    if (a == b) b = (a + 1) % nodes;
    r.ends.push_back({a, b});
    std::optional<std::int64_t> capacity;
    if (pick(4) == 0) capacity = amount / 1000 + pick(3) - 1;
    r.b.channel(scid(c), node(a), node(b), capacity);
    for (int end : {a, b}) {
      if (pick(10) == 0) continue;  // policy unknown
      Pol p;
      p.cltv = pick(20) == 0 ? 8064 + pick(3) : pick(300);
      if (pick(5) == 0) p.htlc_min = amount + pick(3) - 1;
      if (pick(5) == 0) p.htlc_max = amount * 2 + pick(3) - 1 - (pick(2) ? amount : 0);
      if (with_fees) {
        p.base = pick(3000);
        p.prop = pick(3) == 0 ? pick(20000) : pick(500);
      }
      p.disabled = pick(12) == 0;
      r.b.policy(scid(c), node(end), p);
    }
    if (pick(25) == 0) r.blacklisted.push_back(scid(c));
  }
  return r;
}

// Whether an edge from `start` to `end` through the channel may carry
// `amount`, written out independently of the finder: both policies known,
// the start's policy enabled, within its htlc limits, within the capacity,
// CLTV delta at most 8064 and its fee existing and sane.
std::optional<std::int64_t> reference_fee(const GossipGraph& g, const ShortChannelID& s, const Bytes& start,
                                          const Bytes& end, std::int64_t amount) {
  const auto sp = g.policies.find({start, s});
  if (sp == g.policies.end() || !g.policies.contains({end, s})) return std::nullopt;
  const Policy& p = sp->second;
  const ChannelInfo& info = g.channels.at(s);
  if ((p.channel_flags & FLAG_DISABLE) != 0 || amount < p.htlc_minimum_msat) return std::nullopt;
  if (info.capacity_sat && amount > *info.capacity_sat * 1000 + 999) return std::nullopt;
  if (p.htlc_maximum_msat && amount > *p.htlc_maximum_msat) return std::nullopt;
  if (p.cltv_expiry_delta > 8064) return std::nullopt;
  const __int128 fee = static_cast<__int128>(p.fee_base_msat) +
                       static_cast<__int128>(amount) * p.fee_proportional_millionths / 1000000;
  if (fee > 5000 && fee * 100 > amount) return std::nullopt;
  return static_cast<std::int64_t>(fee);
}

TEST(LnRouterRandom, ZeroFeesGiveACheapestPath) {
  // "Cheapest": the least sum over the path's edges of the edge cost, where
  // the edge leaving the payer costs 500 and every other edge costs 500 plus
  // its CLTV delta x amount x 15 / 1e9 (with no fees the amount is the
  // invoice amount on every edge).  The reference relaxes every usable
  // directed edge until nothing changes (all walks, not a priority order).
  std::mt19937_64 rng(20240611);
  int found = 0;
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t amount = 1000 + static_cast<std::int64_t>(rng() % 50000000);
    RandomGraph rg = random_graph(rng, 30, false, amount);
    const GossipGraph& g = rg.b.g;
    const int payer = 0, payee = 1 + static_cast<int>(rng() % 29);
    auto usable_cost = [&](int c, int start, int end) -> double {
      const ShortChannelID s = scid(c);
      if (std::find(rg.blacklisted.begin(), rg.blacklisted.end(), s) != rg.blacklisted.end()) return INF;
      if (!reference_fee(g, s, node(start), node(end), amount)) return INF;
      if (start == payer) return 500.0;
      const double cltv = static_cast<double>(g.policies.at({node(start), s}).cltv_expiry_delta);
      return 500.0 + cltv * static_cast<double>(amount) * 15.0 / 1e9;
    };
    std::vector<double> best(30, INF);
    best[payee] = 0;
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t i = 0; i < rg.ends.size(); ++i) {
        const auto [a, b] = rg.ends[i];
        for (const auto& [start, end] : {std::pair{a, b}, std::pair{b, a}}) {
          if (end == payer || best[end] == INF) continue;  // the search never goes on from the payer
          const double c = best[end] + usable_cost(static_cast<int>(i + 1), start, end);
          if (c < best[start] - 1e-9) {
            best[start] = c;
            changed = true;
          }
        }
      }
    }
    TestSource source(rg.b.snapshot());
    LNPathFinder finder(source, [] { return std::int64_t{1000}; });
    for (const ShortChannelID& s : rg.blacklisted) finder.add_to_blacklist(s);
    const auto path = finder.find_path_for_payment(node(payer), node(payee), amount);
    ASSERT_EQ(path.has_value(), best[payer] != INF);
    if (!path) continue;
    ++found;
    double cost = 0;
    int at = payer;
    for (const PathEdge& e : *path) {
      const int c = static_cast<int>(e.short_channel_id.txpos());
      const auto [a, b] = rg.ends[c - 1];
      ASSERT_TRUE(node(a) == e.node_id || node(b) == e.node_id);
      const int next = node(a) == e.node_id ? a : b;
      ASSERT_EQ(at, next == a ? b : a) << "edges do not chain";
      cost += usable_cost(c, at, next);
      at = next;
    }
    EXPECT_EQ(at, payee);
    EXPECT_NEAR(cost, best[payer], 1e-6 * std::max(1.0, best[payer]));
  }
  // The generator must give both outcomes often.
  EXPECT_GT(found, 200);
  EXPECT_LT(found, 950);
}

TEST(LnRouterRandom, WithFeesEveryEdgeCarriesItsAmount) {
  std::mt19937_64 rng(77);
  int found = 0;
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t amount = 1000 + static_cast<std::int64_t>(rng() % 50000000);
    RandomGraph rg = random_graph(rng, 30, true, amount);
    const int payer = 0, payee = 1 + static_cast<int>(rng() % 29);
    TestSource source(rg.b.snapshot());
    LNPathFinder finder(source, [] { return std::int64_t{1000}; });
    for (const ShortChannelID& s : rg.blacklisted) finder.add_to_blacklist(s);
    const auto path = finder.find_path_for_payment(node(payer), node(payee), amount);
    if (!path) continue;
    ++found;
    ASSERT_FALSE(path->empty());
    // Amounts from the payee back: each edge carries what its end must get;
    // its start adds its fee, except the payer.
    std::vector<Bytes> starts{node(payer)};
    for (const PathEdge& e : *path) starts.push_back(e.node_id);
    EXPECT_EQ(starts.back(), node(payee));
    std::int64_t carried = amount;
    for (std::size_t i = path->size(); i-- > 0;) {
      const PathEdge& e = (*path)[i];
      EXPECT_FALSE(finder.is_blacklisted(e.short_channel_id));
      const auto fee = reference_fee(rg.b.g, e.short_channel_id, starts[i], e.node_id, carried);
      ASSERT_TRUE(fee) << "edge " << i << " cannot carry " << carried;
      if (i > 0) carried += *fee;
    }
    // The route agrees with the path and its hops are sane where they count.
    const LNPaymentRoute route = finder.create_route_from_path(path, node(payer));
    ASSERT_EQ(route.size(), path->size());
    std::int64_t running = amount;
    for (std::size_t i = route.size(); i-- > 1;) {
      EXPECT_TRUE(route[i].is_sane_to_use(running));
      running += *route[i].fee_for_edge(running);
    }
    EXPECT_EQ(running, carried);
  }
  EXPECT_GT(found, 200);
}

// ---------------------------------------------------------------------------
// Route limits: the search keeps looking when the cheapest path breaks one

TEST(LnRouterLimits, TheCheapestPathBreakingALimitIsPassedOver) {
  using Setup = std::function<void(Fixture&)>;
  struct Row {
    std::string name;
    Setup setup;
    PaymentPathTail tail;
    std::optional<std::vector<int>> path;  // channel numbers, or no path
  };
  // us -1- c1 -2- ... -n- payee with no fees, and a dearer two-edge way
  // us -30- m -31- payee where m charges 20000 msat (1 % of 2000000).
  auto chain_and_dear_way = [](int n) {
    return [n](Fixture& f) {
      f.amount = 2000000;
      for (int i = 1; i <= n; ++i) f.b.both(scid(i), i == 1 ? US : node(100 + i - 1), i == n ? PAYEE : node(100 + i));
      f.b.both(scid(30), US, node(50));
      f.b.both(scid(31), node(50), PAYEE, Pol{.base = 20000});
    };
  };
  auto numbers = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  const std::vector<Row> rows = {
      {"cheapest path has 21 edges", chain_and_dear_way(21), {}, std::vector{30, 31}},
      {"cheapest path has 20 edges", chain_and_dear_way(20), {}, numbers(1, 20)},
      {"21 edges and no other way",
       [&](Fixture& f) { chain_and_dear_way(21)(f); f.b.g.policies.erase({node(50), scid(31)}); }, {}, std::nullopt},
      // Two hops of 3000 msat each: 6000 in all, above what 500000 msat may
      // pay; five hops of 1000 msat cost more but stay within 5000.
      {"cheapest path breaks the fee limit",
       [](Fixture& f) {
         f.amount = 500000;
         f.b.both(scid(1), US, node(1));
         f.b.both(scid(2), node(1), node(2), Pol{.base = 3000});
         f.b.both(scid(3), node(2), PAYEE, Pol{.base = 3000});
         f.b.both(scid(4), US, node(11));
         for (int i = 0; i < 4; ++i) f.b.both(scid(5 + i), node(11 + i), node(12 + i), Pol{.base = 1000});
         f.b.both(scid(9), node(15), PAYEE, Pol{.base = 1000});
       },
       {}, std::vector{4, 5, 6, 7, 8, 9}},
      // Deltas of 8000 twice and the final 144: 16144 blocks.
      {"cheapest path breaks the CLTV limit",
       [](Fixture& f) {
         f.b.both(scid(1), US, node(1));
         f.b.both(scid(2), node(1), node(2), Pol{.cltv = 8000});
         f.b.both(scid(3), node(2), PAYEE, Pol{.cltv = 8000});
         f.b.both(scid(4), US, node(3));
         f.b.both(scid(5), node(3), PAYEE, Pol{.base = 2000});
       },
       PaymentPathTail{.min_final_cltv_expiry = 144}, std::vector{4, 5}},
      {"CLTV limit reached exactly",
       [](Fixture& f) {
         f.b.both(scid(1), US, node(1));
         f.b.both(scid(2), node(1), node(2), Pol{.cltv = 8000});
         f.b.both(scid(3), node(2), PAYEE, Pol{.cltv = 8000});
         f.b.both(scid(4), US, node(3));
         f.b.both(scid(5), node(3), PAYEE, Pol{.base = 2000});
       },
       PaymentPathTail{.min_final_cltv_expiry = 128}, std::vector{1, 2, 3}},
      // Node 2 must keep a dearer way on which it delivers less, takes
      // fewer edges or a smaller CLTV, when the cheaper way breaks a limit
      // further on.  Fee: 900 msat directly, or nothing over three edges;
      // node 1 then adds 4500, and 5400 is above what 100000 msat may pay.
      {"fee limit behind a shared node",
       [](Fixture& f) {
         f.amount = 100000;
         f.b.both(scid(1), US, node(1));
         f.b.both(scid(2), node(1), node(2), Pol{.base = 4500});
         f.b.both(scid(3), node(2), PAYEE, Pol{.base = 900});
         f.b.both(scid(4), node(2), node(3));
         f.b.both(scid(5), node(3), node(4));
         f.b.both(scid(6), node(4), PAYEE);
       },
       {}, std::vector{1, 2, 4, 5, 6}},
      // Edges: ten free ones from node 2, or one that costs 6000 msat, after
      // eleven from us to node 2.
      {"edge limit behind a shared node",
       [](Fixture& f) {
         for (int i = 1; i <= 11; ++i)
           f.b.both(scid(i), i == 1 ? US : node(100 + i - 1), i == 11 ? node(2) : node(100 + i));
         for (int i = 12; i <= 21; ++i)
           f.b.both(scid(i), i == 12 ? node(2) : node(200 + i - 1), i == 21 ? PAYEE : node(200 + i));
         f.b.both(scid(30), node(2), PAYEE, Pol{.base = 6000});
       },
       {}, [] { std::vector<int> v; for (int i = 1; i <= 11; ++i) v.push_back(i); v.push_back(30); return v; }()},
      // CLTV: 8000 directly, or 10 + 10 through node 3; node 1 adds 8000.
      {"CLTV limit behind a shared node",
       [](Fixture& f) {
         f.b.both(scid(1), US, node(1));
         f.b.both(scid(2), node(1), node(2), Pol{.cltv = 8000});
         f.b.both(scid(3), node(2), PAYEE, Pol{.cltv = 8000});
         f.b.both(scid(4), node(2), node(3), Pol{.cltv = 10});
         f.b.both(scid(5), node(3), PAYEE, Pol{.cltv = 10});
       },
       PaymentPathTail{.min_final_cltv_expiry = 144}, std::vector{1, 2, 4, 5}},
      // node 2 reaches the payee cheaply with the bare amount, or dearly
      // through node 3 with 1000 msat more, which node 1's htlc minimum
      // needs: node 2 must keep both amounts.
      {"a dearer amount passes an htlc minimum",
       [](Fixture& f) {
         f.amount = 100000;
         f.b.both(scid(1), US, node(1));
         f.b.both(scid(2), node(1), node(2), Pol{.htlc_min = 100500});
         f.b.both(scid(3), node(2), PAYEE);
         f.b.both(scid(4), node(2), node(3));
         f.b.both(scid(5), node(3), PAYEE, Pol{.base = 1000});
       },
       {}, std::vector{1, 2, 4, 5}},
      // Our own channel's fee of 10005 msat is not paid but must be sane:
      // from 1000500 msat on.  node 1 reaches the payee with the bare
      // 1000000 msat, or dearly through node 2 with 500 msat more.
      {"a dearer amount makes the first fee sane",
       [](Fixture& f) {
         f.b.both(scid(1), US, node(1), Pol{.base = 10005});
         f.b.both(scid(2), node(1), PAYEE);
         f.b.both(scid(3), node(1), node(2));
         f.b.both(scid(4), node(2), PAYEE, Pol{.base = 500});
       },
       {}, std::vector{1, 3, 4}},
      {"first fee sane from 1000501 msat",
       [](Fixture& f) {
         f.b.both(scid(1), US, node(1), Pol{.base = 10005});
         f.b.both(scid(2), node(1), PAYEE);
         f.b.both(scid(3), node(1), node(2));
         f.b.both(scid(4), node(2), PAYEE, Pol{.base = 499});
       },
       {}, std::nullopt},
      // A route hint after the path: its edges, deltas and fees count.
      {"hint edges leave room for 2", two_ways, PaymentPathTail{.edges = 18}, std::vector{1, 2}},
      {"hint edges leave room for 1", two_ways, PaymentPathTail{.edges = 19}, std::nullopt},
      {"hint of 20 edges", two_ways, PaymentPathTail{.edges = 20}, std::nullopt},
      {"hint CLTV counts",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.cltv = 200}); },
       PaymentPathTail{.cltv_expiry_delta = 16000}, std::vector{3, 4}},
      {"final CLTV counts",
       [](Fixture& f) { two_ways(f); f.b.policy(scid(2), node(1), Pol{.cltv = 200}); },
       PaymentPathTail{.min_final_cltv_expiry = 16000}, std::vector{3, 4}},
      {"hint fee counts",
       [](Fixture& f) {
         two_ways(f);
         f.b.policy(scid(4), node(2), Pol{.base = 6000});
         f.b.policy(scid(2), node(1), Pol{.base = 5000});
       },
       PaymentPathTail{.fee_msat = 5000}, std::vector{1, 2}},
      {"hint fee leaves too little",
       [](Fixture& f) {
         two_ways(f);
         f.b.policy(scid(4), node(2), Pol{.base = 6000});
         f.b.policy(scid(2), node(1), Pol{.base = 5001});
       },
       PaymentPathTail{.fee_msat = 5000}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.setup(f);
    TestSource source(f.b.snapshot());
    LNPathFinder finder(source);
    const auto path = finder.find_path_for_payment(f.payer, f.payee, f.amount, nullptr, row.tail);
    EXPECT_EQ(path.has_value(), row.path.has_value());
    if (!path || !row.path) continue;
    std::vector<ShortChannelID> want;
    for (int i : *row.path) want.push_back(scid(i));
    EXPECT_EQ(scids_of(*path), want);
    if (row.tail.edges == 0 && row.tail.fee_msat == 0 && row.tail.cltv_expiry_delta == 0) {
      EXPECT_TRUE(is_route_sane_to_use(finder.create_route_from_path(path, f.payer), f.amount,
                                       row.tail.min_final_cltv_expiry));
    }
  }
}

// Sixteen layers of four nodes, each node joined to all four of the next
// layer by channels of different fees: every way gives the payee's
// neighbours another amount.  An htlc minimum at the top of the amounts a
// label may carry makes only equal amounts comparable, so the labels would
// grow as 4^16 (a search of many minutes); the search bounds them and still
// finds a sane route.
TEST(LnRouterLimits, CountlessAmountsStayBounded) {
  constexpr int kLayers = 16;
  GraphBuilder b;
  const std::int64_t amount = 100000000;
  auto at = [](int layer, int i) { return node(1000 + layer * 4 + i); };
  int c = 1;
  for (int i = 0; i < 4; ++i) b.both(scid(c++), US, at(0, i));
  for (int layer = 0; layer + 1 < kLayers; ++layer)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        b.both(scid(c++), at(layer, i), at(layer + 1, j), Pol{.base = 1 + (layer * 16 + i * 4 + j) * 7919 % 55001});
  for (int i = 0; i < 4; ++i) b.both(scid(c++), at(kLayers - 1, i), PAYEE, Pol{.base = 1 + i});
  b.both(scid(c++), node(1), node(2), Pol{.htlc_min = amount + amount / 100});
  TestSource source(b.snapshot());
  LNPathFinder finder(source);
  const auto path = finder.find_path_for_payment(US, PAYEE, amount);
  ASSERT_TRUE(path);
  EXPECT_GE(path->size(), static_cast<std::size_t>(kLayers + 1));
  EXPECT_TRUE(is_route_sane_to_use(finder.create_route_from_path(path, US), amount, 0));
}

// Seeded random graphs of 8 to 12 nodes against a search of every simple
// path: whenever one keeps the route limits, the finder finds the cheapest
// such path, and never one that breaks them.
struct LimitGraph {
  GraphBuilder b;
  int nodes = 0;
  std::vector<std::pair<int, int>> ends;  // per channel number - 1
  std::vector<ShortChannelID> blacklisted;
};

LimitGraph limit_graph(std::mt19937_64& rng, std::int64_t amount) {
  LimitGraph r;
  auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)); };
  r.nodes = 8 + static_cast<int>(pick(5));
  const int channels = r.nodes + static_cast<int>(pick(r.nodes + 4));
  // Amounts a path may carry: the invoice amount and up to its fee budget.
  const std::int64_t budget = std::max<std::int64_t>(5000, amount / 100);
  for (int c = 1; c <= channels; ++c) {
    const int a = static_cast<int>(pick(r.nodes));
    int b = static_cast<int>(pick(r.nodes));
    if (a == b) b = (a + 1) % r.nodes;
    r.ends.push_back({a, b});
    std::optional<std::int64_t> capacity;
    if (pick(6) == 0) capacity = (amount + pick(budget)) / 1000;
    r.b.channel(scid(c), node(a), node(b), capacity);
    for (int end : {a, b}) {
      if (pick(12) == 0) continue;  // policy unknown
      Pol p;
      switch (pick(4)) {
        case 0: p.cltv = 8000 + pick(70); break;  // 8065 and above are refused
        case 1: p.cltv = 1000 + pick(3000); break;
        default: p.cltv = pick(300); break;
      }
      if (pick(5) == 0) p.htlc_min = amount + pick(budget);
      if (pick(6) == 0) p.htlc_max = amount + pick(budget);
      switch (pick(5)) {
        case 0: break;  // free
        case 1: p.base = 4000 + pick(4000); p.prop = pick(3) == 0 ? pick(3000) : 0; break;  // a fee near the limits
        case 2: p.base = pick(3); p.prop = 9000 + pick(2000); break;  // about 1 %
        default: p.base = pick(3000); p.prop = pick(2000); break;
      }
      p.disabled = pick(15) == 0;
      r.b.policy(scid(c), node(end), p);
    }
    if (pick(30) == 0) r.blacklisted.push_back(scid(c));
  }
  return r;
}

// The cheapest route within the limits over every simple path, walked
// from the payee: (cost, channel numbers from the payer), or none.
struct ReferenceRoute {
  double cost = INF;
  std::vector<int> channels;
};

ReferenceRoute exhaustive_search(const LimitGraph& lg, int payer, int payee, std::int64_t amount,
                                 const PaymentPathTail& tail) {
  const GossipGraph& g = lg.b.g;
  const std::int64_t budget = std::max<std::int64_t>(5000, amount / 100);
  const std::size_t max_edges = 20 - tail.edges;
  ReferenceRoute best;
  std::vector<int> channels;  // from the payee back
  std::vector<bool> visited(static_cast<std::size_t>(lg.nodes), false);
  std::function<void(int, std::int64_t, std::int64_t, double)> walk = [&](int at, std::int64_t carried,
                                                                         std::int64_t cltv, double cost) {
    visited[static_cast<std::size_t>(at)] = true;
    for (std::size_t i = 0; i < lg.ends.size(); ++i) {
      const auto [a, b] = lg.ends[i];
      if (a != at && b != at) continue;
      const int start = a == at ? b : a;
      const ShortChannelID s = scid(static_cast<int>(i + 1));
      if (visited[static_cast<std::size_t>(start)] || channels.size() + 1 > max_edges) continue;
      if (std::find(lg.blacklisted.begin(), lg.blacklisted.end(), s) != lg.blacklisted.end()) continue;
      const auto fee = reference_fee(g, s, node(start), node(at), carried);
      if (!fee) continue;
      channels.push_back(static_cast<int>(i + 1));
      if (start == payer) {
        // The payer's own channel is free and its delta is not counted.
        const std::int64_t total_fee = carried - amount;
        const bool fee_ok = total_fee <= 5000 || total_fee * 100 <= amount;
        if (fee_ok && cltv <= 16128 && cost + 500 < best.cost) {
          best.cost = cost + 500;
          best.channels.assign(channels.rbegin(), channels.rend());
        }
      } else {
        const std::int64_t delta = g.policies.at({node(start), s}).cltv_expiry_delta;
        const double edge_cost = 500.0 + static_cast<double>(*fee) +
                                 static_cast<double>(delta) * static_cast<double>(carried) * 15.0 / 1e9;
        // Fees and deltas only grow towards the payer.
        if (carried + *fee - amount <= budget && cltv + delta <= 16128)
          walk(start, carried + *fee, cltv + delta, cost + edge_cost);
      }
      channels.pop_back();
    }
    visited[static_cast<std::size_t>(at)] = false;
  };
  walk(payee, amount + tail.fee_msat, tail.min_final_cltv_expiry + tail.cltv_expiry_delta, 0.0);
  return best;
}

// The same cost, walked along a path the finder gave; none when the path
// does not chain, uses a channel that cannot carry its amount or breaks a
// limit.
std::optional<double> checked_cost(const LimitGraph& lg, const LNPaymentPath& path, int payer, std::int64_t amount,
                                   const PaymentPathTail& tail) {
  const GossipGraph& g = lg.b.g;
  if (path.empty() || path.size() + tail.edges > 20) return std::nullopt;
  std::vector<int> at{payer};
  for (const PathEdge& e : path) {
    const auto [a, b] = lg.ends[static_cast<std::size_t>(e.short_channel_id.txpos() - 1)];
    if (node(a) != e.node_id && node(b) != e.node_id) return std::nullopt;
    const int next = node(a) == e.node_id ? a : b;
    if (at.back() != (next == a ? b : a)) return std::nullopt;
    at.push_back(next);
  }
  std::int64_t carried = amount + tail.fee_msat;
  std::int64_t cltv = tail.min_final_cltv_expiry + tail.cltv_expiry_delta;
  double cost = 0;
  for (std::size_t i = path.size(); i-- > 0;) {
    const ShortChannelID& s = path[i].short_channel_id;
    if (std::find(lg.blacklisted.begin(), lg.blacklisted.end(), s) != lg.blacklisted.end()) return std::nullopt;
    const auto fee = reference_fee(g, s, node(at[i]), node(at[i + 1]), carried);
    if (!fee) return std::nullopt;
    cost += 500;
    if (i == 0) break;
    const std::int64_t delta = g.policies.at({node(at[i]), s}).cltv_expiry_delta;
    cost += static_cast<double>(*fee) + static_cast<double>(delta) * static_cast<double>(carried) * 15.0 / 1e9;
    carried += *fee;
    cltv += delta;
  }
  const std::int64_t total_fee = carried - amount;
  if (cltv > 16128 || !(total_fee <= 5000 || total_fee * 100 <= amount)) return std::nullopt;
  return cost;
}

TEST(LnRouterLimits, NoRouteWithinTheLimitsIsMissed) {
  std::mt19937_64 rng(5109);
  int queries = 0, routes = 0, sane_checked = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("graph " + std::to_string(round));
    const std::int64_t amount = rng() % 2 ? 1000 + static_cast<std::int64_t>(rng() % 600000)
                                          : 1000000 + static_cast<std::int64_t>(rng() % 1000000000);
    LimitGraph lg = limit_graph(rng, amount);
    TestSource source(lg.b.snapshot());
    LNPathFinder finder(source, [] { return std::int64_t{1000}; });
    for (const ShortChannelID& s : lg.blacklisted) finder.add_to_blacklist(s);
    for (int pair = 0; pair < lg.nodes * lg.nodes; ++pair) {
      const int payer = pair / lg.nodes, payee = pair % lg.nodes;
      if (payer == payee) continue;
      // Without a hint, and after one that takes most of the edges, part of
      // the CLTV budget and some of the fee budget.
      const PaymentPathTail tails[] = {
          PaymentPathTail{.min_final_cltv_expiry = static_cast<std::int64_t>(rng() % 10000)},
          PaymentPathTail{.min_final_cltv_expiry = 40,
                          .edges = 15 + static_cast<std::size_t>(rng() % 3),
                          .cltv_expiry_delta = static_cast<std::int64_t>(rng() % 6000),
                          .fee_msat = static_cast<std::int64_t>(rng() % 3000)},
      };
      for (const PaymentPathTail& tail : tails) {
        SCOPED_TRACE("payer " + std::to_string(payer) + " payee " + std::to_string(payee) + " amount " +
                     std::to_string(amount) + " tail edges " + std::to_string(tail.edges));
        ++queries;
        const ReferenceRoute want = exhaustive_search(lg, payer, payee, amount, tail);
        const auto path = finder.find_path_for_payment(node(payer), node(payee), amount, nullptr, tail);
        ASSERT_EQ(path.has_value(), want.cost != INF) << "reference route " << ::testing::PrintToString(want.channels);
        if (!path) continue;
        ++routes;
        const std::optional<double> cost = checked_cost(lg, *path, payer, amount, tail);
        ASSERT_TRUE(cost) << "the path breaks a limit or cannot carry the payment";
        EXPECT_NEAR(*cost, want.cost, 1e-9 * want.cost)
            << "reference route " << ::testing::PrintToString(want.channels);
        if (tail.edges == 0) {
          ++sane_checked;
          EXPECT_TRUE(is_route_sane_to_use(finder.create_route_from_path(path, node(payer)), amount,
                                           tail.min_final_cltv_expiry));
        }
      }
    }
  }
  // The generator must give both outcomes often.
  EXPECT_GT(routes, queries / 5);
  EXPECT_LT(routes, queries * 4 / 5);
  EXPECT_GT(sane_checked, 50);
}

// ---------------------------------------------------------------------------
// Concurrency: searches on worker threads while the source swaps snapshots.

TEST(LnRouterThreads, SearchesWhileSnapshotsSwap) {
  GraphBuilder a;
  a.both(scid(1), US, node(1));
  a.both(scid(2), node(1), PAYEE);
  GraphBuilder b;
  b.both(scid(3), US, node(2));
  b.both(scid(4), node(2), PAYEE);
  b.both(scid(5), node(2), node(3));
  const auto snap_a = a.snapshot();
  const auto snap_b = b.snapshot();
  TestSource source(snap_a);
  LNPathFinder finder(source);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread publisher([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      // A fresh copy each time, so that every swap is a new snapshot.
      source.publish(std::make_shared<const GossipGraph>(i % 2 ? *snap_a : *snap_b));
      std::this_thread::yield();
    }
  });
  std::thread blacklister([&] {
    for (int i = 0; i < 500 && !done; ++i) {
      finder.add_to_blacklist(scid(99));
      (void)finder.is_blacklisted(scid(99));
      if (i % 50 == 0) finder.clear_blacklist();
    }
  });
  const std::vector<ShortChannelID> way_a{scid(1), scid(2)}, way_b{scid(3), scid(4)};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const auto path = finder.find_path_for_payment(US, PAYEE, 1000);
        if (!path || (scids_of(*path) != way_a && scids_of(*path) != way_b)) ++bad;
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  publisher.join();
  blacklister.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vantorel::ln
