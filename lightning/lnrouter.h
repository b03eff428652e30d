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
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/crypto.h"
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

  // fee_for_edge_msat with this edge's policy: no value when the fee does
  // not fit 64 bits (the edge is unusable).
  std::optional<std::int64_t> fee_for_edge(std::int64_t amount_msat) const;
  // Whether node_id announces either var-onion bit.
  bool has_feature_varonion() const;

  friend bool operator==(const RouteEdge&, const RouteEdge&) = default;
};

using LNPaymentPath = std::vector<PathEdge>;
using LNPaymentRoute = std::vector<RouteEdge>;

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
