// The fee methods of SimpleConfig: static rates, rates from the servers'
// confirmation-target estimates ("ETA") and from the mempool histogram.
//
// The estimates and the histogram are one immutable FeeState behind a
// shared pointer that is replaced whole on every change.  Every public
// method takes it once and hands that snapshot to the helpers below, so one
// answer never mixes two updates.
//
// The pointer is guarded by a mutex of its own rather than held in a
// std::atomic<std::shared_ptr>: libstdc++ 12's load() releases its internal
// lock bit with relaxed ordering, which leaves its read of the pointer
// unordered against the next writer (ThreadSanitizer reports it).
#include "core/fee_policy.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/decimal.h"
#include "core/format.h"
#include "core/i18n.h"
#include "core/simple_config.h"

namespace vantorel {

namespace {

// The ETA slider runs from 0 to 4 inclusive: 0..3 index FEE_ETA_TARGETS, and 4 lies one past the
// table and stands for the next block. So this is both the table size and the last slider
// position, while the two constants below are last indexes of their tables.
constexpr int64_t kEtaPositions = static_cast<int64_t>(FEE_ETA_TARGETS.size());            // 4
constexpr int64_t kDepthMaxPos = static_cast<int64_t>(FEE_DEPTH_TARGETS.size()) - 1;       // 6
constexpr int64_t kStaticMaxPos = static_cast<int64_t>(FEERATE_STATIC_VALUES.size()) - 1;  // 9
constexpr double kFeeEstimatesInterval = 60.0;  // seconds between requests

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_regtest() { return net().NET_NAME == "regtest"; }

// Truthiness of a setting: null, false, 0 and "" are false.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // This branch also takes unsigned integers. One above INT64_MAX turns negative in the conversion
  // but cannot become 0, so the answer holds.
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (is_json_decimal(v)) return !json_to_decimal(v).is_zero();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The hard limits of every estimate-based rate.
int64_t clamp_dynamic(int64_t fee) { return std::max(FEERATE_DEFAULT_RELAY, std::min(FEERATE_MAX_DYNAMIC, fee)); }

// The limits are compared as Decimal before narrowing, so a rate too large for int64_t returns the
// upper limit and never reaches to_int64().
int64_t clamp_dynamic(const Decimal& fee_truncated) {
  if (fee_truncated > Decimal(FEERATE_MAX_DYNAMIC)) return FEERATE_MAX_DYNAMIC;
  if (fee_truncated < Decimal(FEERATE_DEFAULT_RELAY)) return FEERATE_DEFAULT_RELAY;
  return fee_truncated.to_int64();
}

// Moves a position outside the slider to the nearest end, so the result can index a table: with
// max_pos 6, -3 gives 0 and 9 gives 6.
int64_t clamp_pos(int64_t pos, int64_t max_pos) { return std::clamp<int64_t>(pos, 0, max_pos); }

// a + b without overflow (histogram sizes come from a server).
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  // An addition can overflow only when both operands have the same sign, so the sign of b alone
  // tells which limit to return.
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// The position nearest to `level` x `max_pos` (level clamped to 0..1),
// halves to even.
int64_t level_to_pos(const Decimal& level, int64_t max_pos) {
  // NaN must be stopped here, because the two range checks below cannot bring it into 0..1.
  if (level.is_nan()) throw ValueError("fee_level is not a number");
  Decimal l = level;
  if (l < Decimal(0)) l = Decimal(0);
  if (l > Decimal(1)) l = Decimal(1);
  // With the level inside 0..1 the product stays inside 0..max_pos. Level 0.5 gives 2 of 4 and 3
  // of 6, but 4.5 of 9, which rounds to the even 4.
  return (l * Decimal(max_pos)).to_integral(Rounding::ROUND_HALF_EVEN).to_int64();
}

// Looks up the rate for a confirmation target and limits it. Target 1 is derived from the 2-block
// estimate, even if the state holds an entry for 1. No value comes back when the estimate needed
// is absent.
std::optional<int64_t> eta_target_to_fee_in(const FeeState& st, int64_t num_blocks) {
  if (num_blocks != 1) {
    const auto fee = st.estimate(num_blocks);
    if (!fee) return std::nullopt;
    return clamp_dynamic(*fee);
  }
  const auto two = st.estimate(2);
  if (!two) return std::nullopt;
  // The 2-block estimate plus half of it, integer part (toward zero); wide
  // enough not to overflow, and capped before narrowing.
  const __int128 raised = static_cast<__int128>(*two) + *two / 2;
  // An estimate of 10001 is raised to 10001 + 5000 = 15001 before the limits apply. Clamping in
  // 128 bits comes first, so the cast cannot lose digits.
  return static_cast<int64_t>(std::clamp<__int128>(raised, FEERATE_DEFAULT_RELAY, FEERATE_MAX_DYNAMIC));
}

std::optional<int64_t> eta_to_fee_in(const FeeState& st, int64_t slider_pos) {
  slider_pos = clamp_pos(slider_pos, kEtaPositions);
  if (slider_pos < kEtaPositions) return eta_target_to_fee_in(st, FEE_ETA_TARGETS[static_cast<size_t>(slider_pos)]);
  return eta_target_to_fee_in(st, 1);
}

// Finds the rate that places a transaction within `target` bytes of the mempool's top. It adds up
// entry sizes, which presumes entries sorted from highest to lowest fee, and goes one sat/byte
// above the entry that crosses the target. For entries (20, 400000) and (10, 700000) and target
// 1000000, the sum reaches 1100000 at the second, giving (10 + 1) x 1000 = 11000 before the
// limits.
std::optional<int64_t> depth_target_to_fee_in(const FeeState& st, int64_t target) {
  // No histogram means the rate is unknown. An empty histogram is a different case: the loop adds
  // nothing and the rate comes out as the lower limit.
  if (!st.mempool_fees) return std::nullopt;
  int64_t depth = 0;
  for (const auto& entry : *st.mempool_fees) {
    depth = saturating_add(depth, entry.vsize);
    if (depth > target) {
      // (rate + 1) x 1000, integer part, then the hard limits.
      return clamp_dynamic(((entry.fee + Decimal(1)) * Decimal(1000)).to_integral(Rounding::ROUND_DOWN));
    }
  }
  // The whole mempool is shallower than the target.
  return clamp_dynamic(int64_t{0});
}

std::optional<int64_t> depth_to_fee_in(const FeeState& st, int64_t slider_pos) {
  return depth_target_to_fee_in(st, SimpleConfig::depth_target(slider_pos));
}

// The reverse of depth_target_to_fee_in: how many bytes lie at or above a rate. target_fee is in
// sat/byte, like the histogram entries, whereas fee_to_eta_in takes a rate per kB.
std::optional<int64_t> fee_to_depth_in(const FeeState& st, const Decimal& target_fee) {
  if (!st.mempool_fees) return std::nullopt;
  int64_t depth = 0;
  for (const auto& entry : *st.mempool_fees) {
    depth = saturating_add(depth, entry.vsize);
    // The test follows the addition, so the first entry at or below the target fee is counted in
    // full. With entries (20, 400000) and (10, 700000), a fee of 15 gives 1100000, not 400000.
    if (entry.fee <= target_fee) break;
  }
  return depth;
}

// Returns the target whose estimate is closest to the given rate, or -1 when there are no
// estimates or the rate is too low to place. eta_tooltip turns -1 into the low fee text.
int64_t fee_to_eta_in(const FeeState& st, const Decimal& fee_per_kb) {
  struct Item {
    int64_t target;
    int64_t fee;
  };
  std::vector<Item> items;
  for (const auto& [target, fee] : st.fee_estimates) items.push_back({target, fee});
  // A missing next-block rate is left out rather than compared.
  if (const auto next = eta_to_fee_in(st, kEtaPositions)) items.push_back({1, *next});
  // Of equal neighbours keep the later one (the faster target).
  for (size_t i = items.size(); i-- > 1;) {
    // Walking backwards keeps the indexes valid: erasing i - 1 moves the kept entry into that
    // slot, where the next round compares it. Equal fees for targets 25, 10 and 5 first lose 10,
    // then 25, and leave 5.
    if (items[i].fee == items[i - 1].fee) items.erase(items.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
  // Past this point there is at least one item, so the loop below sets `best` and the final
  // dereference has a target.
  if (items.empty()) return -1;
  const Item* best = nullptr;
  Decimal best_distance;
  for (const auto& item : items) {
    const Decimal distance = (Decimal(item.fee) - fee_per_kb).abs();
    // The strict comparison keeps the earlier item when two are equally near: a rate of 1500
    // between estimates of 1000 and 2000 takes whichever comes first in the list.
    if (!best || distance < best_distance) {
      best = &item;
      best_distance = distance;
    }
  }
  // Below half the 25-block estimate: low fee.  (Without that estimate
  // there is nothing to compare with.)
  if (const auto slowest = st.estimate(25); slowest && fee_per_kb * Decimal(2) < Decimal(*slowest)) return -1;
  return best->target;
}

// A partial set counts as absent for tooltips and readiness, though eta_target_to_fee_in still
// answers for the targets it finds. The next-block rate is derived, not stored, and so is not
// counted.
bool has_fee_etas_in(const FeeState& st) { return st.fee_estimates.size() == 4; }
// An empty histogram counts as present; only an unset one does not.
bool has_fee_mempool_in(const FeeState& st) { return st.mempool_fees.has_value(); }

// The setting `fee_per_kb` as an integer: an exact decimal counts by its
// integer part; anything that is no number counts as the default.
int64_t static_fee_setting(const SimpleConfig& config) {
  const json v = config.get("fee_per_kb", FEERATE_FALLBACK_STATIC_FEE);
  if (v.is_number_integer()) {
    // The unsigned check must precede the signed read, which would turn a value above INT64_MAX
    // into a negative rate.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return v.get<int64_t>();
  }
  if (is_json_decimal(v)) {
    const Decimal d = json_to_decimal(v);
    // NaN and infinities fall through to the default. Finite values are checked against the
    // int64_t range before conversion, so oversized ones end at the nearest limit.
    if (d.is_finite()) {
      if (d > Decimal(INT64_MAX)) return INT64_MAX;
      if (d < Decimal(INT64_MIN)) return INT64_MIN;
      return d.to_int64();
    }
  }
  return FEERATE_FALLBACK_STATIC_FEE;
}

// Chooses the source of the rate. Explicit arguments win over the settings, and a fee_level
// replaces the stored slider position or static rate. Level 0.5 means depth position 3, ETA
// position 2 or static index 4. The mempool choice matters only when dynamic fees are on. Only the
// dynamic branches can return no value.
std::optional<int64_t> fee_per_kb_in(const SimpleConfig& config, const FeeState& st, std::optional<bool> dyn,
                                     std::optional<bool> mempool, const std::optional<Decimal>& fee_level) {
  // Checked before everything else, so on regtest neither settings, arguments nor estimates affect
  // the rate.
  if (is_regtest()) return FEERATE_REGTEST_HARDCODED;
  const bool d = dyn.value_or(config.is_dynfee());
  const bool m = mempool.value_or(config.use_mempool_fees());
  if (fee_level) {
    if (d && m) return depth_to_fee_in(st, level_to_pos(*fee_level, kDepthMaxPos));
    if (d) return eta_to_fee_in(st, level_to_pos(*fee_level, kEtaPositions));
    return FEERATE_STATIC_VALUES[static_cast<size_t>(level_to_pos(*fee_level, kStaticMaxPos))];
  }
  if (d && m) return depth_to_fee_in(st, config.get_depth_level());
  if (d) return eta_to_fee_in(st, config.get_fee_level());
  return static_fee_setting(config);
}

// Replaces the first "{}" only. Since this is a plain search and not a format call, a translation
// without the placeholder comes back unchanged instead of raising an error.
std::string replace_placeholder(std::string text, const std::string& value) {
  const auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// The order of the pair depends on the mode: dynamic gives (target, rate), static gives (rate,
// place in mempool or blocks). In static mode the second text stays empty when the rate or the
// needed server data is missing.
std::pair<std::string, std::string> get_fee_text_in(const FeeState& st, int64_t pos, bool dyn, bool mempool,
                                                    std::optional<int64_t> fee_rate) {
  std::optional<Decimal> rate_per_byte;
  std::string rate_str = "unknown";
  if (fee_rate) {
    // Shifts the decimal point from sat/kB to sat/byte without loss: 1500 becomes 1.5.
    rate_per_byte = Decimal(*fee_rate).scaleb(-3);
    rate_str = format_fee_satoshis(*rate_per_byte) + " sat/byte";
  }
  if (dyn) {
    std::string text = mempool ? SimpleConfig::depth_tooltip(SimpleConfig::depth_target(pos))
                               : SimpleConfig::eta_tooltip(SimpleConfig::eta_target(pos));
    return {text, rate_str};
  }
  std::string tooltip;
  // Without a rate there is nothing to place in the mempool or in blocks.
  if (rate_per_byte) {
    if (mempool && has_fee_mempool_in(st)) {
      tooltip = SimpleConfig::depth_tooltip(fee_to_depth_in(st, *rate_per_byte));
    } else if (!mempool && has_fee_etas_in(st)) {
      // fee_to_eta_in compares with per-kB estimates, so it gets the unscaled rate, unlike
      // fee_to_depth_in above.
      tooltip = SimpleConfig::eta_tooltip(fee_to_eta_in(st, Decimal(*fee_rate)));
    }
  }
  return {rate_str, tooltip};
}

}  // namespace

std::optional<int64_t> FeeState::estimate(int64_t target) const {
  for (const auto& [t, fee] : fee_estimates)
    if (t == target) return fee;
  return std::nullopt;
}

// ---- State

std::shared_ptr<const FeeState> SimpleConfig::fee_state() const {
  // The lock covers only the copy of the pointer. The caller then reads the state without a lock,
  // and its copy keeps that state alive even if a writer replaces it meanwhile.
  std::lock_guard lock(fee_state_mutex_);
  return fee_state_;
}

// Returned by value, because the snapshot taken here may be destroyed once the statement ends.
FeeEstimates SimpleConfig::fee_estimates() const { return fee_state()->fee_estimates; }

std::optional<FeeHistogram> SimpleConfig::mempool_fees() const { return fee_state()->mempool_fees; }

void SimpleConfig::modify_fee_state(const std::function<void(FeeState&)>& change) {
  // Writers are rare (one poll a minute); building the next state under the
  // pointer's mutex keeps concurrent writers from losing each other's change.
  std::lock_guard lock(fee_state_mutex_);
  // The change is applied to a copy, so readers holding the old state see nothing of it, and if
  // `change` throws the old state stays in place. `change` runs with the mutex held and must not
  // call fee_state() or another method that locks it.
  auto next = std::make_shared<FeeState>(*fee_state_);
  change(*next);
  fee_state_ = std::move(next);
}

void SimpleConfig::update_fee_estimates(int64_t target, int64_t fee_per_kb, std::optional<double> now) {
  const double t = now.value_or(system_now());
  modify_fee_state([&](FeeState& st) {
    // One helper serves both lists: it overwrites the entry for the target or appends a new one.
    // The rate and its time are stored in the same swap, so no reader sees one without the other.
    auto put = [target](auto& list, auto value) {
      for (auto& entry : list) {
        if (entry.first == target) {
          entry.second = value;
          return;
        }
      }
      list.emplace_back(target, value);
    };
    put(st.fee_estimates, fee_per_kb);
    put(st.last_time_fee_estimates, t);
  });
}

void SimpleConfig::set_fee_estimates(FeeEstimates estimates) {
  // Replaces the whole list but leaves the recorded update times as they were.
  modify_fee_state([&](FeeState& st) { st.fee_estimates = estimates; });
}

void SimpleConfig::set_mempool_fees(std::optional<FeeHistogram> histogram) {
  modify_fee_state([&](FeeState& st) { st.mempool_fees = histogram; });
}

bool SimpleConfig::is_fee_estimates_update_required(std::optional<double> now) const {
  // Measured from the last request, not the last answer, so a request still unanswered is not
  // repeated within the minute. At exactly 60 seconds the result is still false.
  return now.value_or(system_now()) - fee_state()->last_time_fee_estimates_requested > kFeeEstimatesInterval;
}

void SimpleConfig::requested_fee_estimates(std::optional<double> now) {
  const double t = now.value_or(system_now());
  modify_fee_state([t](FeeState& st) { st.last_time_fee_estimates_requested = t; });
}

// ---- Rates

std::optional<int64_t> SimpleConfig::fee_per_kb(std::optional<bool> dyn, std::optional<bool> mempool,
                                                const std::optional<Decimal>& fee_level) const {
  // The temporary pointer lives until the full expression ends, so the reference passed to the
  // helper stays valid for the whole call.
  return fee_per_kb_in(*this, *fee_state(), dyn, mempool, fee_level);
}

std::optional<Decimal> SimpleConfig::fee_per_byte() const {
  const auto rate = fee_per_kb();
  if (!rate) return std::nullopt;
  return Decimal(*rate).scaleb(-3);
}

int64_t SimpleConfig::estimate_fee(int64_t size, bool allow_fallback_to_static_rates) const {
  auto rate = fee_per_kb();
  if (!rate) {
    // Reached only in dynamic mode without the needed server data. The caller decides whether that
    // is an error or whether the fixed fallback rate will do.
    if (!allow_fallback_to_static_rates) throw NoDynamicFeeEstimates();
    rate = FEERATE_FALLBACK_STATIC_FEE;
  }
  return estimate_fee_for_feerate(*rate, size);
}

int64_t SimpleConfig::estimate_fee_for_feerate(const Decimal& fee_per_kb, int64_t size) {
  // The rate is rounded by quantize_feerate before it is multiplied by the size, so the fee
  // matches the rounded rate. If 1.5 sat/byte passes unchanged, 225 bytes cost 337.5, which rounds
  // to the even 338, while 3 bytes cost 4.5, which rounds to 4.
  const Decimal per_byte = quantize_feerate(fee_per_kb.scaleb(-3));
  return (per_byte * Decimal(size)).to_integral(Rounding::ROUND_HALF_EVEN).to_int64();
}

std::optional<int64_t> SimpleConfig::eta_to_fee(int64_t slider_pos) const {
  return eta_to_fee_in(*fee_state(), slider_pos);
}

std::optional<int64_t> SimpleConfig::eta_target_to_fee(int64_t num_blocks) const {
  return eta_target_to_fee_in(*fee_state(), num_blocks);
}

std::optional<int64_t> SimpleConfig::depth_to_fee(int64_t slider_pos) const {
  return depth_to_fee_in(*fee_state(), slider_pos);
}

std::optional<int64_t> SimpleConfig::depth_target_to_fee(int64_t target) const {
  return depth_target_to_fee_in(*fee_state(), target);
}

std::optional<int64_t> SimpleConfig::fee_to_depth(const Decimal& target_fee) const {
  return fee_to_depth_in(*fee_state(), target_fee);
}

int64_t SimpleConfig::fee_to_eta(const Decimal& fee_per_kb) const { return fee_to_eta_in(*fee_state(), fee_per_kb); }

// Must map positions as eta_to_fee_in does, or the text shown for a slider position would not
// match its rate.
int64_t SimpleConfig::eta_target(int64_t slider_pos) {
  slider_pos = clamp_pos(slider_pos, kEtaPositions);
  if (slider_pos == kEtaPositions) return 1;
  return FEE_ETA_TARGETS[static_cast<size_t>(slider_pos)];
}

int64_t SimpleConfig::depth_target(int64_t slider_pos) {
  return FEE_DEPTH_TARGETS[static_cast<size_t>(clamp_pos(slider_pos, kDepthMaxPos))];
}

// Only the upper end is capped here; eta_to_fee_in and eta_target bring a negative setting up to
// 0. The explicit type lets std::min take both arguments as one type.
int64_t SimpleConfig::get_fee_level() const { return std::min<long long>(kEtaPositions, get_int("fee_level", 2)); }

int64_t SimpleConfig::get_depth_level() const { return std::min<long long>(kDepthMaxPos, get_int("depth_level", 2)); }

FeeSlider SimpleConfig::get_fee_slider(bool dyn, bool mempool) const {
  // Taken once for the whole call, so the rate comes from a single state. The result holds the
  // last position, the current position and the rate.
  const auto st = fee_state();
  if (dyn && mempool) {
    const int64_t pos = get_depth_level();
    return {kDepthMaxPos, pos, depth_to_fee_in(*st, pos)};
  }
  if (dyn) {
    const int64_t pos = get_fee_level();
    return {kEtaPositions, pos, eta_to_fee_in(*st, pos)};
  }
  // Always a value in static mode (the setting, or the regtest rate).
  const auto rate = fee_per_kb_in(*this, *st, false, std::nullopt, std::nullopt);
  // The position is that of the nearest table entry, while the rate remains the exact setting, so
  // the two need not agree.
  return {kStaticMaxPos, static_fee_index(*rate), rate};
}

int64_t SimpleConfig::static_fee(int64_t i) {
  // Unlike the slider lookups, which clamp, a bad index raises an error here.
  if (i < 0 || i > kStaticMaxPos) throw ValueError(fmt::format("static fee index out of range: {}", i));
  return FEERATE_STATIC_VALUES[static_cast<size_t>(i)];
}

int64_t SimpleConfig::static_fee_index(const Decimal& fee_per_kb) {
  int64_t best = 0;
  Decimal best_distance;
  for (int64_t i = 0; i <= kStaticMaxPos; ++i) {
    const Decimal distance = (Decimal(FEERATE_STATIC_VALUES[static_cast<size_t>(i)]) - fee_per_kb).abs();
    // The first entry seeds the distance. After that only a strictly smaller one replaces it, so a
    // tie stays with the lower index.
    if (i == 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

// ---- Texts

std::pair<std::string, std::string> SimpleConfig::get_fee_text(int64_t pos, bool dyn, bool mempool,
                                                               std::optional<int64_t> fee_rate) const {
  return get_fee_text_in(*fee_state(), pos, dyn, mempool, fee_rate);
}

std::string SimpleConfig::get_fee_status() const {
  const auto st = fee_state();
  const bool dyn = is_dynfee();
  const bool mempool = use_mempool_fees();
  // In static mode the position has no effect, since get_fee_text_in reads it only for dynamic
  // fees.
  const int64_t pos = mempool ? get_depth_level() : get_fee_level();
  const auto rate = fee_per_kb_in(*this, *st, dyn, mempool, std::nullopt);
  const auto [text, tooltip] = get_fee_text_in(*st, pos, dyn, mempool, rate);
  // The dynamic pair is (target, rate), so the parts are swapped to put the rate first in both
  // modes: "<rate>  [Within 5 blocks]" or "<rate>  [Static]".
  return dyn ? tooltip + "  [" + text + "]" : text + "  [Static]";
}

std::string SimpleConfig::eta_tooltip(int64_t blocks) {
  if (blocks < 0) return _("Low fee");
  if (blocks == 1) return _("In the next block");
  return replace_placeholder(_("Within {} blocks"), std::to_string(blocks));
}

std::string SimpleConfig::depth_tooltip(std::optional<int64_t> depth) {
  if (!depth) return "unknown from tip";
  // Bytes to megabytes with one decimal: 1500000 gives "1.5 MB from tip".
  return Decimal(*depth).scaleb(-6).to_fixed(1) + " MB from tip";
}

bool SimpleConfig::has_fee_etas() const { return has_fee_etas_in(*fee_state()); }

bool SimpleConfig::has_fee_mempool() const { return has_fee_mempool_in(*fee_state()); }

bool SimpleConfig::has_dynamic_fees_ready() const {
  const auto st = fee_state();
  // Tests only the source that the mempool setting selects; whether dynamic fees are switched on
  // is not considered.
  return use_mempool_fees() ? has_fee_mempool_in(*st) : has_fee_etas_in(*st);
}

bool SimpleConfig::is_dynfee() const { return truthy(get("dynamic_fees", false)); }

bool SimpleConfig::use_mempool_fees() const { return truthy(get("mempool_fees", false)); }

// Tests the fee against the amount first and against the size second, and returns only the first
// warning that applies.
std::optional<std::string> high_fee_warning(int64_t amount, int64_t fee, int64_t size) {
  const std::string warning = _("Warning") + ": " + _("The fee for this transaction seems unusually high.");
  // fee / amount >= n / d, with a ratio of 1 for an amount of 0.
  const bool ratio_high =
      amount == 0 || static_cast<__int128>(fee) * FEE_RATIO_HIGH_WARNING.denominator >=
                         static_cast<__int128>(FEE_RATIO_HIGH_WARNING.numerator) * amount;
  // The ratio was tested by cross-multiplying in 128 bits, which avoids both overflow and rounding
  // at the limit. The division below serves the text only: a fee of 500 on an amount of 2000 shows
  // 25.00.
  if (ratio_high) {
    const Decimal percent =
        amount == 0 ? Decimal(100) : Decimal::divide(Decimal(fee) * Decimal(100), Decimal(amount));
    return warning + "\n(" + percent.to_fixed(2) + _("% of amount") + ")";
  }
  // Compares fee / size with a per-kB limit without dividing. The size check skips the test when
  // no size is known and keeps zero out of the division below. A rate exactly at the limit gives
  // no warning, whereas a ratio exactly at its limit does.
  if (size > 0 && static_cast<__int128>(fee) * 1000 > static_cast<__int128>(FEERATE_WARNING_HIGH_FEE) * size) {
    const Decimal rate = Decimal::divide(Decimal(fee), Decimal(size));
    return warning + "\n(" + _("feerate: ") + rate.to_fixed(2) + " " + _("sat/byte") + ")";
  }
  return std::nullopt;
}

}  // namespace vantorel
