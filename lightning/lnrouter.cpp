#include "lightning/lnrouter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <queue>
#include <string>

#include <fmt/format.h>

#include "core/exceptions.h"

namespace vantorel::ln {

std::optional<std::int64_t> fee_for_edge_msat(std::int64_t forwarded_amount_msat, std::int64_t fee_base_msat,
                                              std::int64_t fee_proportional_millionths) {
  if (forwarded_amount_msat < 0 || fee_base_msat < 0 || fee_proportional_millionths < 0)
    throw ValueError("negative amount or fee: amount " + std::to_string(forwarded_amount_msat) + ", base " +
                     std::to_string(fee_base_msat) + ", proportional " + std::to_string(fee_proportional_millionths));
  // Both factors are below 2^63, so the product is below 2^126 and the sum
  // below 2^127: no step overflows the signed 128-bit type.
  using i128 = __int128;
  const i128 fee = static_cast<i128>(fee_base_msat) +
                   static_cast<i128>(forwarded_amount_msat) * static_cast<i128>(fee_proportional_millionths) / 1000000;
  if (fee > static_cast<i128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(fee);
}

std::optional<std::int64_t> RouteEdge::fee_for_edge(std::int64_t amount_msat) const {
  return fee_for_edge_msat(amount_msat, fee_base_msat, fee_proportional_millionths);
}

bool RouteEdge::has_feature_varonion() const {
  return node_features.contains(LnFeatures::VAR_ONION_REQ) || node_features.contains(LnFeatures::VAR_ONION_OPT);
}

RouteEdge RouteEdge::from_channel_policy(const Policy& policy, const ShortChannelID& short_channel_id,
                                         ByteSpan end_node, const NodeInfo* node_info) {
  return RouteEdge{{Bytes(end_node.begin(), end_node.end()), short_channel_id},
                   policy.fee_base_msat,
                   policy.fee_proportional_millionths,
                   policy.cltv_expiry_delta,
                   node_info != nullptr ? node_info->features : LnFeatures()};
}

namespace {

// The sanity of one edge from its policy values, without building the edge.
bool edge_values_sane(std::int64_t cltv_expiry_delta, std::int64_t fee_base_msat,
                      std::int64_t fee_proportional_millionths, std::int64_t amount_msat) {
  if (cltv_expiry_delta > MAX_EDGE_CLTV_DELTA) return false;
  if (amount_msat < 0 || fee_base_msat < 0 || fee_proportional_millionths < 0) return false;
  const std::optional<std::int64_t> fee = fee_for_edge_msat(amount_msat, fee_base_msat, fee_proportional_millionths);
  return fee && is_fee_sane(*fee, amount_msat);
}

bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

bool RouteEdge::is_sane_to_use(std::int64_t amount_msat) const {
  return edge_values_sane(cltv_expiry_delta, fee_base_msat, fee_proportional_millionths, amount_msat);
}

bool is_fee_sane(std::int64_t fee_msat, std::int64_t payment_amount_msat) {
  if (fee_msat <= ALWAYS_SANE_FEE_MSAT) return true;
  // 100 x fee in 128 bits: a fee near the 64-bit limit must not wrap.
  return static_cast<__int128>(fee_msat) * 100 <= static_cast<__int128>(payment_amount_msat);
}

bool is_route_sane_to_use(const LNPaymentRoute& route, std::int64_t invoice_amount_msat,
                          std::int64_t min_final_cltv_expiry) {
  if (route.size() > MAX_ROUTE_EDGES) return false;
  std::int64_t amount = invoice_amount_msat;
  std::int64_t cltv = min_final_cltv_expiry;
  // Our own first channel charges nothing: walk back to the second edge.
  for (std::size_t i = route.size(); i-- > 1;) {
    const RouteEdge& edge = route[i];
    if (!edge.is_sane_to_use(amount)) return false;
    const std::optional<std::int64_t> fee = edge.fee_for_edge(amount);
    if (!fee || !checked_add(amount, *fee, amount)) return false;
    if (!checked_add(cltv, edge.cltv_expiry_delta, cltv)) return false;
  }
  if (cltv > MAX_ROUTE_CLTV_EXPIRY) return false;
  return is_fee_sane(amount - invoice_amount_msat, invoice_amount_msat);
}

NoChannelPolicy::NoChannelPolicy(const ShortChannelID& short_channel_id)
    : VantorelError("cannot find channel policy for short_channel_id: " + short_channel_id.to_string()) {}

// ---------------------------------------------------------------------------
// Routing index

namespace {

using NodeKey = std::array<std::uint8_t, 33>;

NodeKey node_key(ByteSpan id) {
  NodeKey key{};
  if (id.size() != key.size()) throw ValueError("node ids must be 33 bytes");
  std::memcpy(key.data(), id.data(), key.size());
  return key;
}

std::uint64_t scid_u64(const ShortChannelID& scid) {
  std::uint64_t v = 0;
  for (std::uint8_t b : scid.bytes()) v = (v << 8) | b;
  return v;
}

constexpr double INF = std::numeric_limits<double>::infinity();

// Steps 2 to 9 of an edge's cost, once the channel record is known to
// exist: the shared core of the by-id lookup and of the indexed search.
std::pair<double, std::int64_t> cost_from_policy(const Policy* start_policy, bool end_policy_known,
                                                 const std::optional<std::int64_t>& capacity_sat,
                                                 std::int64_t amount_msat, bool ignore_costs, bool is_mine) {
  const std::pair<double, std::int64_t> refused{INF, 0};
  if (start_policy == nullptr) return refused;
  if (!end_policy_known && !is_mine) return refused;
  const Policy& p = *start_policy;
  if (p.is_disabled()) return refused;
  if (amount_msat < p.htlc_minimum_msat) return refused;
  if (capacity_sat && amount_msat / 1000 > *capacity_sat) return refused;
  if (p.htlc_maximum_msat && amount_msat > *p.htlc_maximum_msat) return refused;
  if (!edge_values_sane(p.cltv_expiry_delta, p.fee_base_msat, p.fee_proportional_millionths, amount_msat))
    return refused;
  if (ignore_costs) return {LNPathFinder::BASE_EDGE_COST, 0};
  // Sane, so the fee exists.
  const std::int64_t fee = *fee_for_edge_msat(amount_msat, p.fee_base_msat, p.fee_proportional_millionths);
  const double timelock_cost = static_cast<double>(p.cltv_expiry_delta) * static_cast<double>(amount_msat) *
                               LNPathFinder::TIME_LOCK_COST_PER_MSAT_BLOCK;
  return {LNPathFinder::BASE_EDGE_COST + static_cast<double>(fee) + timelock_cost, fee};
}

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// Most refusals of an edge fall with the amount it carries (capacity, htlc
// maximum, what our channel can pay, the fee of a dearer amount), so a
// label with less to deliver is the better one.  Two refusals rise with the
// amount: the htlc minimum, and the sanity of the fee, which holds while
// the fee is at most ALWAYS_SANE_FEE_MSAT, may then fail, and holds for good
// once the fee is at most 1 % of the amount.  The amounts where a fee is
// refused and a larger amount's fee passes lie strictly between `low` (the
// last amount whose fee is at most ALWAYS_SANE_FEE_MSAT, -1 for none) and
// `high` (the first amount from which every fee is sane; I64_MAX: never).
// Such a fee is above what any route may pay in all unless the payer's own
// edge charges it, which is free: only the payer's edges matter.
struct FeeWindow {
  std::int64_t low;
  std::int64_t high;
};

std::optional<FeeWindow> fee_window(std::int64_t base, std::int64_t prop) {
  using i128 = __int128;
  if (base < 0 || prop < 0) return std::nullopt;  // never usable
  i128 low = -1;
  if (base <= ALWAYS_SANE_FEE_MSAT) {
    if (prop == 0) return std::nullopt;  // the fee never grows: always sane
    // floor(amount x prop / 10^6) <= 5000 - base  <=>  amount x prop < (5001 - base) x 10^6
    low = ((static_cast<i128>(ALWAYS_SANE_FEE_MSAT + 1 - base)) * 1000000 - 1) / prop;
  }
  i128 high = I64_MAX;
  if (prop < 10000) {
    // 100 x (base + amount x prop / 10^6) <= amount once
    // amount x (10^4 - prop) >= 10^6 x base, whatever the rounding.
    const i128 d = 10000 - prop;
    high = (static_cast<i128>(base) * 1000000 + d - 1) / d;
  } else if (base != 0) {
    return std::nullopt;  // past `low` the 1 % never holds: refused for good
  }
  if (high - low < 2) return std::nullopt;  // nothing in between
  const auto clamp = [](i128 v) { return static_cast<std::int64_t>(std::min<i128>(v, I64_MAX)); };
  return FeeWindow{clamp(low), clamp(high)};
}

}  // namespace

class RoutingIndex {
 public:
  struct Edge {
    std::uint32_t channel;         // index into channels
    std::uint32_t start;           // the node the channel is entered from
    const Policy* start_policy;    // the start node's policy, null when unknown
    bool end_policy_known;         // whether the listed node has a policy
  };
  struct Channel {
    ShortChannelID short_channel_id;
    std::uint64_t scid;
    std::optional<std::int64_t> capacity_sat;
  };

  std::shared_ptr<const GossipGraph> graph;
  std::vector<NodeKey> ids;            // sorted: index order is byte order
  std::vector<std::uint32_t> offsets;  // edges of node i: [offsets[i], offsets[i + 1])
  std::vector<Edge> edges;             // per node in short channel id order
  std::vector<Channel> channels;
  // Over the usable policies (enabled, CLTV delta at most
  // MAX_EDGE_CLTV_DELTA): their distinct htlc minimums in order and their
  // largest CLTV delta.
  std::vector<std::int64_t> htlc_minimums;
  std::int64_t max_cltv_delta = 0;

  std::optional<std::uint32_t> find(const NodeKey& key) const {
    const auto it = std::lower_bound(ids.begin(), ids.end(), key);
    if (it == ids.end() || *it != key) return std::nullopt;
    return static_cast<std::uint32_t>(it - ids.begin());
  }
};

std::shared_ptr<const RoutingIndex> build_routing_index(std::shared_ptr<const GossipGraph> graph) {
  auto index = std::make_shared<RoutingIndex>();
  const GossipGraph& g = *graph;
  // Nodes: every node listed with channels and every channel end.
  index->ids.reserve(g.channels_for_node.size() + 2 * g.channels.size());
  for (const auto& [id, scids] : g.channels_for_node)
    if (id.size() == 33) index->ids.push_back(node_key(id));
  for (const auto& [scid, info] : g.channels) {
    if (info.node1_id.size() == 33) index->ids.push_back(node_key(info.node1_id));
    if (info.node2_id.size() == 33) index->ids.push_back(node_key(info.node2_id));
  }
  std::sort(index->ids.begin(), index->ids.end());
  index->ids.erase(std::unique(index->ids.begin(), index->ids.end()), index->ids.end());

  std::vector<const ChannelInfo*> infos;
  index->channels.reserve(g.channels.size());
  infos.reserve(g.channels.size());
  for (const auto& [scid, info] : g.channels) {
    index->channels.push_back({scid, scid_u64(scid), info.capacity_sat});
    infos.push_back(&info);
  }
  auto channel_of = [&](const ShortChannelID& scid) -> std::optional<std::uint32_t> {
    const auto it = std::lower_bound(index->channels.begin(), index->channels.end(), scid,
                                     [](const RoutingIndex::Channel& c, const ShortChannelID& s) {
                                       return c.short_channel_id < s;
                                     });
    if (it == index->channels.end() || it->short_channel_id != scid) return std::nullopt;
    return static_cast<std::uint32_t>(it - index->channels.begin());
  };
  auto policy_of = [&](const Bytes& node, const ShortChannelID& scid) -> const Policy* {
    const auto it = g.policies.find(PolicyIndex{node, scid});
    return it == g.policies.end() ? nullptr : &it->second;
  };

  const std::size_t n = index->ids.size();
  index->offsets.assign(n + 1, 0);
  // Both the node list and channels_for_node are in byte order.
  auto listed = g.channels_for_node.begin();
  for (std::size_t i = 0; i < n; ++i) {
    index->offsets[i] = static_cast<std::uint32_t>(index->edges.size());
    while (listed != g.channels_for_node.end() &&
           (listed->first.size() != 33 || node_key(listed->first) < index->ids[i]))
      ++listed;
    if (listed == g.channels_for_node.end() || node_key(listed->first) != index->ids[i]) continue;
    const Bytes& id = listed->first;
    for (const ShortChannelID& scid : listed->second) {
      // A listed channel without a record can never be used.
      const std::optional<std::uint32_t> c = channel_of(scid);
      if (!c) continue;
      const ChannelInfo& info = *infos[*c];
      const Bytes& start_id = info.node1_id == id ? info.node2_id : info.node1_id;
      if (start_id.size() != 33) continue;
      const std::uint32_t start = *index->find(node_key(start_id));
      index->edges.push_back({*c, start, policy_of(start_id, scid), policy_of(id, scid) != nullptr});
    }
    ++listed;
  }
  index->offsets[n] = static_cast<std::uint32_t>(index->edges.size());
  for (const RoutingIndex::Edge& e : index->edges) {
    const Policy* p = e.start_policy;
    if (p == nullptr || p->is_disabled() || p->cltv_expiry_delta > MAX_EDGE_CLTV_DELTA) continue;
    index->max_cltv_delta = std::max(index->max_cltv_delta, p->cltv_expiry_delta);
    index->htlc_minimums.push_back(p->htlc_minimum_msat);
  }
  std::vector<std::int64_t>& minimums = index->htlc_minimums;
  std::sort(minimums.begin(), minimums.end());
  minimums.erase(std::unique(minimums.begin(), minimums.end()), minimums.end());
  index->graph = std::move(graph);
  return index;
}

// ---------------------------------------------------------------------------
// Path finder

LNPathFinder::LNPathFinder(GossipGraphSource& source, Clock clock)
    : Logger("lnrouter.LNPathFinder"), source_(source), clock_(std::move(clock)) {}

LNPathFinder::~LNPathFinder() = default;

std::int64_t LNPathFinder::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LNPathFinder::add_to_blacklist(const ShortChannelID& short_channel_id) {
  logger().info("blacklisting channel " + short_channel_id.to_string());
  const std::int64_t t = now();
  std::lock_guard lock(blacklist_mutex_);
  blacklist_[short_channel_id] = t;
}

bool LNPathFinder::is_blacklisted(const ShortChannelID& short_channel_id) const {
  const std::int64_t t = now();
  std::lock_guard lock(blacklist_mutex_);
  const auto it = blacklist_.find(short_channel_id);
  return it != blacklist_.end() && t - it->second < BLACKLIST_DURATION;
}

void LNPathFinder::clear_blacklist() {
  std::lock_guard lock(blacklist_mutex_);
  blacklist_.clear();
}

std::map<ShortChannelID, std::int64_t> LNPathFinder::blacklist() const {
  std::lock_guard lock(blacklist_mutex_);
  return blacklist_;
}

std::pair<double, std::int64_t> LNPathFinder::_edge_cost(const GossipGraph& graph,
                                                         const ShortChannelID& short_channel_id, ByteSpan start_node,
                                                         ByteSpan end_node, std::int64_t amount_msat,
                                                         bool ignore_costs, bool is_mine,
                                                         const MyChannels* my_channels) const {
  const std::optional<ChannelInfo> info = graph.get_channel_info(short_channel_id, my_channels);
  if (!info) return {INF, 0};
  const std::int64_t t = now();
  const std::optional<Policy> start_policy = graph.get_policy_for_node(short_channel_id, start_node, my_channels, t);
  const bool end_known = graph.get_policy_for_node(short_channel_id, end_node, my_channels, t).has_value();
  return cost_from_policy(start_policy ? &*start_policy : nullptr, end_known, info->capacity_sat, amount_msat,
                          ignore_costs, is_mine);
}

std::shared_ptr<const RoutingIndex> LNPathFinder::routing_index() const {
  std::shared_ptr<const GossipGraph> graph = source_.graph();
  {
    std::lock_guard lock(index_mutex_);
    if (index_ && index_->graph == graph) return index_;
  }
  std::shared_ptr<const RoutingIndex> built = build_routing_index(std::move(graph));
  std::lock_guard lock(index_mutex_);
  index_ = built;
  return built;
}

struct LNPathFinder::SearchResult {
  // One way from a node to the payee: what it costs, what must be delivered
  // at the node, the CLTV expiry counted so far (the final one and every
  // delta except that of the payer's edge) and the number of edges.
  struct Label {
    double cost;
    std::int64_t amount;
    std::int64_t cltv;
    std::uint32_t node;
    std::uint32_t edges;
    std::int32_t parent;   // the label of the next node towards the payee; -1 at the payee
    std::int32_t channel;  // to the parent: a channel of the index, or ~i for own channel i
    std::int32_t next_at_node = -1;  // the node's other labels
    bool dead = false;               // dominated by a later label of its node
  };

  std::shared_ptr<const RoutingIndex> index;
  std::vector<NodeKey> extra;  // nodes of our own channels that the graph lacks
  std::vector<ShortChannelID> own_channels;
  std::vector<Label> labels;
  std::vector<std::int32_t> first_label;  // per node, its labels as a list; -1 for none
  std::int32_t found = -1;                // the payer's label that ended the search
  std::uint32_t payer = 0;
  std::uint32_t payee = 0;

  const NodeKey& id(std::uint32_t i) const {
    const std::size_t n = index->ids.size();
    return i < n ? index->ids[i] : extra[i - n];
  }
  const ShortChannelID& channel(const Label& l) const {
    return l.channel >= 0 ? index->channels[static_cast<std::size_t>(l.channel)].short_channel_id
                          : own_channels[static_cast<std::size_t>(~l.channel)];
  }
  PathEdge edge(const Label& l) const {
    const NodeKey& to = id(labels[static_cast<std::size_t>(l.parent)].node);
    return PathEdge{Bytes(to.begin(), to.end()), channel(l)};
  }
};

LNPathFinder::SearchResult LNPathFinder::search(std::shared_ptr<const RoutingIndex> index_ptr, ByteSpan nodeA,
                                                ByteSpan nodeB, std::int64_t invoice_amount_msat,
                                                const MyChannels* my_channels, const PaymentPathTail& tail) const {
  const RoutingIndex& index = *index_ptr;
  const GossipGraph& graph = *index.graph;
  if (!graph.data_loaded) throw VantorelError("channelDB data not loaded yet!");
  if (invoice_amount_msat < 0) throw ValueError("negative invoice amount");
  if (tail.fee_msat < 0 || tail.cltv_expiry_delta < 0 || tail.min_final_cltv_expiry < 0)
    throw ValueError("negative fee or CLTV delta after the path");
  SearchResult r;
  r.index = std::move(index_ptr);
  const std::size_t n = index.ids.size();
  auto index_of = [&](ByteSpan id) -> std::uint32_t {
    const NodeKey key = node_key(id);
    if (const auto i = index.find(key)) return *i;
    for (std::size_t j = 0; j < r.extra.size(); ++j)
      if (r.extra[j] == key) return static_cast<std::uint32_t>(n + j);
    r.extra.push_back(key);
    return static_cast<std::uint32_t>(n + r.extra.size() - 1);
  };
  r.payer = index_of(nodeA);
  r.payee = index_of(nodeB);

  // Blacklisted channels as of the search's start.
  std::vector<std::uint64_t> blocked;
  {
    const std::int64_t t = now();
    std::lock_guard lock(blacklist_mutex_);
    for (const auto& [scid, since] : blacklist_)
      if (t - since < BLACKLIST_DURATION) blocked.push_back(scid_u64(scid));
  }
  std::sort(blocked.begin(), blocked.end());
  auto is_blocked = [&](std::uint64_t scid) {
    return !blocked.empty() && std::binary_search(blocked.begin(), blocked.end(), scid);
  };

  // Our own channels, resolved once: listed under each of their ends (and
  // under the graph's ends when the graph has them too).
  struct OwnEdge {
    std::uint32_t end;
    std::uint32_t start;
    ShortChannelID short_channel_id;
    std::uint64_t scid;
    const Policy* start_policy;  // into own_policies; null when unknown
    bool end_policy_known;
    std::optional<std::int64_t> capacity_sat;
    const OwnChannelView* view;
  };
  std::vector<OwnEdge> own;
  std::deque<Policy> own_policies;  // stable addresses
  std::vector<std::uint64_t> own_scids;
  if (my_channels != nullptr) {
    const std::int64_t t = now();
    for (const auto& [scid, view] : *my_channels) {
      if (!view) continue;
      const std::optional<ChannelInfo> info = graph.get_channel_info(scid, my_channels);
      if (!info) continue;
      own_scids.push_back(scid_u64(scid));
      std::vector<Bytes> listed{view->node_id(), view->get_local_pubkey()};
      if (graph.channels.contains(scid)) {
        for (const Bytes* end : {&info->node1_id, &info->node2_id}) {
          const auto it = graph.channels_for_node.find(*end);
          if (it != graph.channels_for_node.end() && it->second.contains(scid)) listed.push_back(*end);
        }
      }
      std::sort(listed.begin(), listed.end());
      listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
      for (const Bytes& end : listed) {
        const Bytes& start = info->node1_id == end ? info->node2_id : info->node1_id;
        const Policy* start_policy = nullptr;
        if (std::optional<Policy> p = graph.get_policy_for_node(scid, start, my_channels, t)) {
          own_policies.push_back(std::move(*p));
          start_policy = &own_policies.back();
        }
        own.push_back(OwnEdge{index_of(end), index_of(start), scid, scid_u64(scid), start_policy,
                              graph.get_policy_for_node(scid, end, my_channels, t).has_value(), info->capacity_sat,
                              view.get()});
      }
    }
    std::sort(own.begin(), own.end(),
              [](const OwnEdge& a, const OwnEdge& b) { return a.end != b.end ? a.end < b.end : a.scid < b.scid; });
    std::sort(own_scids.begin(), own_scids.end());
  }

  for (const OwnEdge& e : own) r.own_channels.push_back(e.short_channel_id);  // label channel ~i: own[i]

  // The route limits, for the labels: what may be delivered at a node (the
  // amount plus the most fee is_fee_sane accepts), the CLTV expiry and the
  // number of edges of the path.
  const std::int64_t fee_allowed = std::max<std::int64_t>(ALWAYS_SANE_FEE_MSAT, invoice_amount_msat / 100);
  std::int64_t max_amount = I64_MAX;
  if (!checked_add(invoice_amount_msat, fee_allowed, max_amount)) max_amount = I64_MAX;
  std::int64_t start_amount = 0;
  std::int64_t start_cltv = 0;
  const bool start_ok = checked_add(invoice_amount_msat, tail.fee_msat, start_amount) &&
                        checked_add(tail.min_final_cltv_expiry, tail.cltv_expiry_delta, start_cltv) &&
                        start_amount <= max_amount && start_cltv <= MAX_ROUTE_CLTV_EXPIRY &&
                        tail.edges < MAX_ROUTE_EDGES;
  const std::uint32_t max_edges = start_ok ? static_cast<std::uint32_t>(MAX_ROUTE_EDGES - tail.edges) : 0;

  // From `phi` on, a smaller amount is never worse: every htlc minimum and
  // every fee window of the payer's edges that could refuse a smaller
  // amount and pass a larger one within what a label may deliver lies
  // below it.
  std::int64_t phi = start_amount;
  std::int64_t max_delta = index.max_cltv_delta;
  {
    const auto& mins = index.htlc_minimums;
    const auto it = std::upper_bound(mins.begin(), mins.end(), max_amount);
    if (it != mins.begin()) phi = std::max(phi, *(it - 1));
    auto note_payer_policy = [&](const Policy* p) {
      if (p == nullptr || p->is_disabled() || p->cltv_expiry_delta > MAX_EDGE_CLTV_DELTA) return;
      const std::optional<FeeWindow> w = fee_window(p->fee_base_msat, p->fee_proportional_millionths);
      if (w && w->low < max_amount && w->high > start_amount)
        phi = std::max(phi, w->high > max_amount ? I64_MAX : w->high);
    };
    if (r.payer < n) {
      const Bytes payer_id(nodeA.begin(), nodeA.end());
      for (std::uint32_t k = index.offsets[r.payer]; k < index.offsets[r.payer + 1]; ++k) {
        const ShortChannelID& scid = index.channels[index.edges[k].channel].short_channel_id;
        const auto p = graph.policies.find(PolicyIndex{payer_id, scid});
        if (p != graph.policies.end()) note_payer_policy(&p->second);
      }
    }
    for (const OwnEdge& e : own) {
      const Policy* p = e.start_policy;
      if (p == nullptr || p->is_disabled() || p->cltv_expiry_delta > MAX_EDGE_CLTV_DELTA) continue;
      max_delta = std::max(max_delta, p->cltv_expiry_delta);
      if (p->htlc_minimum_msat <= max_amount) phi = std::max(phi, p->htlc_minimum_msat);
      if (e.start == r.payer) note_payer_policy(p);
    }
  }

  using Label = SearchResult::Label;
  std::vector<Label>& labels = r.labels;
  const std::size_t total = n + r.extra.size();
  r.first_label.assign(total, -1);
  labels.reserve(std::min<std::size_t>(total * 2 + 16, 1 << 20));

  // Two passes.  The first compares labels by cost and amount only, as if
  // there were no limit on edges and CLTV: then it is exact unless it had
  // to refuse a label for one of those limits, and only then does the
  // second pass compare edges and CLTV too.  (Labels that differ in edges
  // or CLTV alone are common; limits that bind are rare.)
  bool full = false;
  bool limited = false;  // a label was refused for its edges or its CLTV
  // `a` covers every way on from its node that `b` has, at no higher cost.
  // CLTV does not matter for a label that cannot reach the limit even with
  // the largest delta on every edge it may still add.
  const auto dominates = [&](const Label& a, const Label& b) {
    if (a.cost > b.cost || a.amount > b.amount) return false;
    if (a.amount != b.amount && a.amount < phi) return false;
    if (!full) return true;
    if (a.edges > b.edges) return false;
    if (a.cltv <= b.cltv) return true;
    const std::int64_t more = a.edges + 1 < max_edges ? max_edges - a.edges - 1 : 0;
    return a.cltv + more * max_delta <= MAX_ROUTE_CLTV_EXPIRY;
  };

  struct Entry {
    double cost;
    std::int64_t amount;
    std::uint32_t node;
    std::int32_t label;
  };
  // Smallest cost first, then smallest amount, then node id bytes, then
  // the older label.
  auto later = [&r, n](const Entry& a, const Entry& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    if (a.amount != b.amount) return a.amount > b.amount;
    if (a.node != b.node) return a.node < n && b.node < n ? a.node > b.node : r.id(a.node) > r.id(b.node);
    return a.label > b.label;
  };
  std::vector<Entry> storage;
  storage.reserve(std::min<std::size_t>(total * 2 + 16, 1 << 20));
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later, std::move(storage));

  if (!start_ok || r.payer == r.payee) return r;
  // Below `phi` only labels with equal amounts compare, and a hostile graph
  // could make those countless; past this many labels the pass starts over
  // treating a smaller amount as the better one throughout, which may miss
  // a route that only a dearer amount opens.
  const std::size_t label_budget = 32 * total + 1024;
  for (;;) {
    labels.clear();
    std::fill(r.first_label.begin(), r.first_label.end(), -1);
    while (!queue.empty()) queue.pop();
    r.found = -1;
    limited = false;
    labels.push_back(Label{0.0, start_amount, start_cltv, r.payee, 0, -1, 0});
    r.first_label[r.payee] = 0;
    queue.push({0.0, start_amount, r.payee, 0});

    bool over_budget = false;
    const bool may_loop = full || phi > start_amount;
    while (!queue.empty()) {
      if (labels.size() > label_budget && phi > start_amount) {
        over_budget = true;
        break;
      }
      const Entry entry = queue.top();
      queue.pop();
      const Label from = labels[static_cast<std::size_t>(entry.label)];
      if (from.dead) continue;
      if (from.node == r.payer) {
        r.found = entry.label;
        break;
      }
      const std::uint32_t u = from.node;

      auto relax = [&](std::uint32_t start, std::int32_t channel, const Policy* policy,
                       std::pair<double, std::int64_t> cost) {
        if (cost.first == INF) return;
        const bool first_hop = start == r.payer;
        Label l{from.cost + cost.first, from.amount, from.cltv, start, from.edges + 1, entry.label, channel};
        // A node other than the payer needs one more edge after this one.
        if (l.edges > max_edges || (!first_hop && l.edges == max_edges)) {
          limited = true;
          return;
        }
        if (!first_hop) {
          // The payer's own edge charges nothing and its delta is not counted.
          if (!checked_add(from.amount, cost.second, l.amount) || l.amount > max_amount) return;
          if (!checked_add(from.cltv, policy->cltv_expiry_delta, l.cltv) || l.cltv > MAX_ROUTE_CLTV_EXPIRY) {
            limited = true;
            return;
          }
        }
        for (std::int32_t k = r.first_label[start]; k >= 0; k = labels[static_cast<std::size_t>(k)].next_at_node)
          if (dominates(labels[static_cast<std::size_t>(k)], l)) return;
        // Simple paths only.  When every amount compares and edges and CLTV
        // do not, a label that comes back to a node is dominated by the one
        // it left, or by what dominates that one, and never gets here.
        if (may_loop)
          for (std::int32_t k = entry.label; k >= 0; k = labels[static_cast<std::size_t>(k)].parent)
            if (labels[static_cast<std::size_t>(k)].node == start) return;
        // Drop the labels the new one dominates from the node's list.
        for (std::int32_t* link = &r.first_label[start]; *link >= 0;) {
          Label& other = labels[static_cast<std::size_t>(*link)];
          if (dominates(l, other)) {
            other.dead = true;
            *link = other.next_at_node;
          } else {
            link = &other.next_at_node;
          }
        }
        const auto at = static_cast<std::int32_t>(labels.size());
        l.next_at_node = r.first_label[start];
        r.first_label[start] = at;
        labels.push_back(l);
        queue.push({l.cost, l.amount, start, at});
      };
      auto take_graph_edge = [&](const RoutingIndex::Edge& e) {
        const RoutingIndex::Channel& c = index.channels[e.channel];
        if (is_blocked(c.scid)) return;
        relax(e.start, static_cast<std::int32_t>(e.channel), e.start_policy,
              cost_from_policy(e.start_policy, e.end_policy_known, c.capacity_sat, from.amount, e.start == r.payer,
                               false));
      };
      auto take_own_edge = [&](const OwnEdge& e) {
        if (is_blocked(e.scid)) return;
        const bool usable = e.start == r.payer ? e.view->can_pay(from.amount, true)
                                               : e.view->can_receive(from.amount, true);
        if (!usable) return;
        relax(e.start, ~static_cast<std::int32_t>(&e - own.data()), e.start_policy,
              cost_from_policy(e.start_policy, e.end_policy_known, e.capacity_sat, from.amount, e.start == r.payer,
                               true));
      };

      const RoutingIndex::Edge* first = nullptr;
      const RoutingIndex::Edge* last = nullptr;
      if (u < n) {
        first = index.edges.data() + index.offsets[u];
        last = index.edges.data() + index.offsets[u + 1];
      }
      auto own_it =
          std::lower_bound(own.begin(), own.end(), u, [](const OwnEdge& e, std::uint32_t v) { return e.end < v; });
      if (own_it == own.end() || own_it->end != u) {
        for (const RoutingIndex::Edge* e = first; e != last; ++e) take_graph_edge(*e);
        continue;
      }
      // Merge the graph's channels with ours in short channel id order; a
      // channel of ours that the graph lists too is taken as ours.
      const RoutingIndex::Edge* e = first;
      while (e != last || (own_it != own.end() && own_it->end == u)) {
        const bool own_left = own_it != own.end() && own_it->end == u;
        if (e != last) {
          const std::uint64_t scid = index.channels[e->channel].scid;
          if (std::binary_search(own_scids.begin(), own_scids.end(), scid)) {
            ++e;
            continue;
          }
          if (!own_left || scid < own_it->scid) {
            take_graph_edge(*e++);
            continue;
          }
        }
        take_own_edge(*own_it++);
      }
    }
    if (over_budget) {
      phi = start_amount;
      continue;
    }
    if (full || !limited) break;
    full = true;
  }
  return r;
}

std::map<Bytes, PathEdge> LNPathFinder::get_distances(ByteSpan nodeA, ByteSpan nodeB,
                                                      std::int64_t invoice_amount_msat,
                                                      const MyChannels* my_channels,
                                                      const PaymentPathTail& tail) const {
  const SearchResult r = search(routing_index(), nodeA, nodeB, invoice_amount_msat, my_channels, tail);
  std::map<Bytes, PathEdge> result;
  for (std::size_t i = 0; i < r.first_label.size(); ++i) {
    // The node's cheapest live label (every node reached keeps one).
    const SearchResult::Label* best = nullptr;
    for (std::int32_t k = r.first_label[i]; k >= 0; k = r.labels[static_cast<std::size_t>(k)].next_at_node) {
      const SearchResult::Label& l = r.labels[static_cast<std::size_t>(k)];
      if (best == nullptr || l.cost < best->cost || (l.cost == best->cost && l.amount < best->amount) ||
          (l.cost == best->cost && l.amount == best->amount && &l < best))
        best = &l;
    }
    if (best == nullptr || best->parent < 0) continue;
    const NodeKey& from = r.id(static_cast<std::uint32_t>(i));
    result.emplace(Bytes(from.begin(), from.end()), r.edge(*best));
  }
  return result;
}

std::optional<LNPaymentPath> LNPathFinder::find_path_for_payment(ByteSpan nodeA, ByteSpan nodeB,
                                                                 std::int64_t invoice_amount_msat,
                                                                 const MyChannels* my_channels,
                                                                 const PaymentPathTail& tail) const {
  const SearchResult r = search(routing_index(), nodeA, nodeB, invoice_amount_msat, my_channels, tail);
  if (r.found < 0) return std::nullopt;
  LNPaymentPath path;
  for (std::int32_t k = r.found; r.labels[static_cast<std::size_t>(k)].parent >= 0;
       k = r.labels[static_cast<std::size_t>(k)].parent)
    path.push_back(r.edge(r.labels[static_cast<std::size_t>(k)]));
  if (path.empty()) return std::nullopt;
  return path;
}

LNPaymentRoute LNPathFinder::create_route_from_path(const std::optional<LNPaymentPath>& path, ByteSpan from_node_id,
                                                    const MyChannels* my_channels) const {
  if (!path) throw ValueError("cannot create a route without a path");
  const std::shared_ptr<const GossipGraph> graph = source_.graph();
  const std::int64_t t = now();
  LNPaymentRoute route;
  route.reserve(path->size());
  Bytes prev(from_node_id.begin(), from_node_id.end());
  for (const PathEdge& edge : *path) {
    if (const auto ends = graph->get_endnodes_for_chan(edge.short_channel_id, my_channels)) {
      const bool chained = (ends->first == prev && ends->second == edge.node_id) ||
                           (ends->second == prev && ends->first == edge.node_id);
      if (!chained) throw LNPathInconsistent("edges do not chain together");
    }
    const std::optional<Policy> policy = graph->get_policy_for_node(edge.short_channel_id, prev, my_channels, t);
    if (!policy) throw NoChannelPolicy(edge.short_channel_id);
    route.push_back(RouteEdge::from_channel_policy(*policy, edge.short_channel_id, edge.node_id,
                                                   graph->get_node_info_for_node_id(edge.node_id)));
    prev = edge.node_id;
  }
  return route;
}

std::optional<ShortChannelID> LNPaymentRouteView::edge_short_channel_id(std::size_t index) const {
  if (index >= route_.size()) return std::nullopt;
  return route_[index].short_channel_id;
}

}  // namespace vantorel::ln
