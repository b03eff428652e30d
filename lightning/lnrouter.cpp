#include "lightning/lnrouter.h"

#include <limits>
#include <string>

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

std::optional<ShortChannelID> LNPaymentRouteView::edge_short_channel_id(std::size_t index) const {
  if (index >= route_.size()) return std::nullopt;
  return route_[index].short_channel_id;
}

}  // namespace vantorel::ln
