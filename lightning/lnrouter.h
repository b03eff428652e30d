// Payment paths and routes: the edges a path finder produces and the onion
// builder consumes, and the forwarding fee of one edge.
//
// A path (`LNPaymentPath`) is a list of `PathEdge`: the node reached by
// travelling through a channel, and that channel.  A route
// (`LNPaymentRoute`) is a list of `RouteEdge`: a path edge with the policy
// of the channel's start node in the travel direction and the features the
// reached node announces.  The first edge of a route is our own channel.
//
// Fees.  An edge's fee for a forwarded amount is
//   fee_base_msat + amount x fee_proportional_millionths div 1000000,
// with the product taken in 128 bits: a gossiped proportional fee may be as
// large as 2^32 - 1, so the product of a large amount with it does not fit
// 64 bits.  A fee that does not fit a signed 64-bit number makes the edge
// unusable: fee_for_edge_msat gives no value then, and every caller (the
// path finder's edge cost and sanity checks, the onion's hop amounts) must
// treat an edge without a fee as one it cannot use.
//
// Path finding (`LNPathFinder`).  A search runs backwards from the payee
// towards the payer over one immutable snapshot of the gossip graph and
// costs each channel by a base cost, its fee and its time lock.  It only
// returns paths whose route we would pay over: at most MAX_ROUTE_EDGES
// edges, CLTV deltas plus the final expiry within MAX_ROUTE_CLTV_EXPIRY and
// a total fee that is_fee_sane accepts; the cheapest such path when one
// exists.  The cheapest path overall may break a limit while a dearer one
// keeps it, so a node is not settled by one amount: the search keeps, per
// node, every label (cost, amount to deliver, CLTV so far, edge count) that
// no other label of that node dominates, and stops at the payer's first
// label.  Our own channels join through `MyChannels`.  The finder keeps a
// temporary blacklist of failing channels, written by the payment code and
// read by searches on worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "lightning/gossip_graph.h"
#include "lightning/lnfeatures.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {

// base + amount x proportional div 1000000, computed in 128 bits; no value
// when the result does not fit a signed 64-bit number (the edge cannot be
// used).  ValueError for a negative argument.
std::optional<std::int64_t> fee_for_edge_msat(std::int64_t forwarded_amount_msat, std::int64_t fee_base_msat,
                                              std::int64_t fee_proportional_millionths);

struct PathEdge {
  Bytes node_id;  // 33 bytes: the node reached through the channel
  ShortChannelID short_channel_id;

  friend bool operator==(const PathEdge&, const PathEdge&) = default;
};

struct RouteEdge : PathEdge {
  std::int64_t fee_base_msat = 0;
  std::int64_t fee_proportional_millionths = 0;
  std::int64_t cltv_expiry_delta = 0;
  LnFeatures node_features;  // announced by node_id; none when unknown

  // The edge through `short_channel_id` to `end_node` with the policy of the
  // channel's start node; `node_info` is the end node's announcement (null:
  // features unknown).
  static RouteEdge from_channel_policy(const Policy& policy, const ShortChannelID& short_channel_id,
                                       ByteSpan end_node, const NodeInfo* node_info);
  // A CLTV delta of at most MAX_EDGE_CLTV_DELTA, and a fee for the amount
  // that exists and is sane.
  bool is_sane_to_use(std::int64_t amount_msat) const;

  // fee_for_edge_msat with this edge's policy: no value when the fee does
  // not fit 64 bits (the edge is unusable).
  std::optional<std::int64_t> fee_for_edge(std::int64_t amount_msat) const;
  // Whether node_id announces either var-onion bit.
  bool has_feature_varonion() const;

  friend bool operator==(const RouteEdge&, const RouteEdge&) = default;
};

using LNPaymentPath = std::vector<PathEdge>;
using LNPaymentRoute = std::vector<RouteEdge>;

// Limits of a route we are willing to pay over.
inline constexpr std::int64_t MAX_EDGE_CLTV_DELTA = 8064;     // one edge's CLTV delta
inline constexpr std::int64_t MAX_ROUTE_CLTV_EXPIRY = 16128;  // all deltas plus the final expiry
inline constexpr std::size_t MAX_ROUTE_EDGES = 20;
inline constexpr std::int64_t ALWAYS_SANE_FEE_MSAT = 5000;

// A fee of at most 5000 msat, or at most 1 % of the payment.
bool is_fee_sane(std::int64_t fee_msat, std::int64_t payment_amount_msat);

// At most 20 edges; walking back from the payee (our own first channel is
// free), every edge sane for the amount it carries, the CLTV deltas plus the
// final expiry at most 16128 and the total fee sane for the invoice amount.
bool is_route_sane_to_use(const LNPaymentRoute& route, std::int64_t invoice_amount_msat,
                          std::int64_t min_final_cltv_expiry);

// What the route of a path needs beyond the path itself: the payee's final
// CLTV delta and, when the path ends where a route hint starts, the hint's
// edges after it (their number, CLTV deltas and fees together).  The
// search keeps the whole route within the limits of is_route_sane_to_use.
struct PaymentPathTail {
  std::int64_t min_final_cltv_expiry = 0;
  std::size_t edges = 0;
  std::int64_t cltv_expiry_delta = 0;
  std::int64_t fee_msat = 0;
};

// "cannot find channel policy for short_channel_id: <scid>".
class NoChannelPolicy : public VantorelError {
 public:
  explicit NoChannelPolicy(const ShortChannelID& short_channel_id);
  const char* kind() const noexcept override { return "NoChannelPolicy"; }
};

VANTOREL_DEFINE_ERROR(LNPathInconsistent, VantorelError)

// The routing view of one snapshot: node ids as dense indexes in byte
// order, each node's channels as a flat list with the policies resolved.
// Built once per snapshot and shared by every search on it.
class RoutingIndex;

class LNPathFinder : public Logger {
 public:
  static constexpr std::int64_t BLACKLIST_DURATION = 3600;  // seconds
  // Cost of every edge, and the weight of a time lock per msat and block.
  static constexpr double BASE_EDGE_COST = 500.0;
  static constexpr double TIME_LOCK_COST_PER_MSAT_BLOCK = 15.0 / 1000000000.0;

  // Unix time in seconds; injectable for tests.
  using Clock = std::function<std::int64_t()>;

  explicit LNPathFinder(GossipGraphSource& source, Clock clock = {});
  ~LNPathFinder() override;

  // Thread-safe.  Logs "blacklisting channel <scid>".
  void add_to_blacklist(const ShortChannelID& short_channel_id);
  // Fewer than BLACKLIST_DURATION seconds since it was blacklisted.
  bool is_blacklisted(const ShortChannelID& short_channel_id) const;
  void clear_blacklist();
  // short channel id -> time it was blacklisted (a copy).
  std::map<ShortChannelID, std::int64_t> blacklist() const;

  // (cost, fee msat) of paying `amount_msat` from `start_node` to `end_node`
  // through the channel; (infinity, 0) when the channel cannot carry it.
  // With `ignore_costs` (the edge leaves the payer) the cost is the base
  // cost alone and the fee 0.
  std::pair<double, std::int64_t> _edge_cost(const GossipGraph& graph, const ShortChannelID& short_channel_id,
                                             ByteSpan start_node, ByteSpan end_node, std::int64_t amount_msat,
                                             bool ignore_costs, bool is_mine,
                                             const MyChannels* my_channels = nullptr) const;

  // The search from `nodeB` (payee) towards `nodeA` (payer) on one
  // snapshot: for each node reached, the edge to take from it towards the
  // payee on its cheapest label.  VantorelError "channelDB data not loaded
  // yet!" before loading.
  std::map<Bytes, PathEdge> get_distances(ByteSpan nodeA, ByteSpan nodeB, std::int64_t invoice_amount_msat,
                                          const MyChannels* my_channels = nullptr,
                                          const PaymentPathTail& tail = {}) const;

  // The cheapest path from `nodeA` (us) to `nodeB` whose route, with
  // `tail` after it, keeps the route limits; no value when there is none.
  std::optional<LNPaymentPath> find_path_for_payment(ByteSpan nodeA, ByteSpan nodeB,
                                                     std::int64_t invoice_amount_msat,
                                                     const MyChannels* my_channels = nullptr,
                                                     const PaymentPathTail& tail = {}) const;

  // The route for a path starting at `from_node_id`.  ValueError for no
  // path, LNPathInconsistent "edges do not chain together", NoChannelPolicy.
  LNPaymentRoute create_route_from_path(const std::optional<LNPaymentPath>& path, ByteSpan from_node_id,
                                        const MyChannels* my_channels = nullptr) const;

  // The index of the current snapshot (built on first use per snapshot).
  std::shared_ptr<const RoutingIndex> routing_index() const;

 private:
  struct SearchResult;
  SearchResult search(std::shared_ptr<const RoutingIndex> index, ByteSpan nodeA, ByteSpan nodeB,
                      std::int64_t invoice_amount_msat, const MyChannels* my_channels,
                      const PaymentPathTail& tail) const;
  std::int64_t now() const;

  GossipGraphSource& source_;
  Clock clock_;
  mutable std::mutex blacklist_mutex_;
  std::map<ShortChannelID, std::int64_t> blacklist_;
  mutable std::mutex index_mutex_;
  mutable std::shared_ptr<const RoutingIndex> index_;
};

// Builds the routing index of a snapshot (the finder caches one per
// snapshot; the benchmark measures the build).
std::shared_ptr<const RoutingIndex> build_routing_index(std::shared_ptr<const GossipGraph> graph);

// A route as the payment logs see it (an immutable copy).
class LNPaymentRouteView final : public PaymentRouteView {
 public:
  explicit LNPaymentRouteView(LNPaymentRoute route) : route_(std::move(route)) {}
  const LNPaymentRoute& route() const noexcept { return route_; }
  std::size_t edge_count() const override { return route_.size(); }
  // No value for an index past the end.
  std::optional<ShortChannelID> edge_short_channel_id(std::size_t index) const override;

 private:
  LNPaymentRoute route_;
};

}  // namespace vantorel::ln
