// Path finding: the sanity rules for fees, CLTV deltas and whole routes,
// the edge cost, the backward search on small fixture graphs (one table of
// edge cases), routes built from paths, the blacklist on an injected clock,
// the search against an exhaustive reference on seeded random graphs, and
// searches on worker threads while the graph source swaps snapshots.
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
