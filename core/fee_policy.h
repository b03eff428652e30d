// Fee-rate constants.  Rates are integers in base units per 1000 virtual
// bytes unless a name says otherwise.  This header stays light on purpose:
// the SimpleConfig fee methods are declared in simple_config.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vantorel {

// Confirmation targets in blocks, one per ETA slider position 0..3;
// position 4 means the next block.
inline constexpr std::array<int64_t, 4> FEE_ETA_TARGETS = {25, 10, 5, 2};
// Mempool depth targets in virtual bytes, one per slider position 0..6.
inline constexpr std::array<int64_t, 7> FEE_DEPTH_TARGETS = {
    10'000'000, 5'000'000, 2'000'000, 1'000'000, 500'000, 200'000, 100'000};
// Confirmation target for Lightning transactions.
inline constexpr int64_t FEE_LN_ETA_TARGET = 2;

// Upper limit of every estimate-based rate.
inline constexpr int64_t FEERATE_MAX_DYNAMIC = 1'000'000;
// Rates above this draw a warning in the send dialogs.
inline constexpr int64_t FEERATE_WARNING_HIGH_FEE = 600'000;
// Static rate when none is set, and fallback when estimates are missing.
inline constexpr int64_t FEERATE_FALLBACK_STATIC_FEE = 100'000;
// Lower limit of every estimate-based rate (the minimum relay rate).
inline constexpr int64_t FEERATE_DEFAULT_RELAY = 1'000;
// Highest relay fee a server may announce and still be believed.
inline constexpr int64_t FEERATE_MAX_RELAY = 50'000;
// Static rates, one per slider position 0..9.
inline constexpr std::array<int64_t, 10> FEERATE_STATIC_VALUES = {
    10'000, 20'000, 30'000, 50'000, 70'000, 100'000, 150'000, 200'000, 300'000, 500'000};
// The only rate on regtest.
inline constexpr int64_t FEERATE_REGTEST_HARDCODED = 180'000;

// An exact ratio of two integers (no binary floating point for money).
struct FeeRatio {
  int64_t numerator;
  int64_t denominator;
  // True when fee / amount is above this ratio (amount > 0).
  constexpr bool exceeded_by(int64_t fee, int64_t amount) const {
    // fee / amount > n / d  <=>  fee * d > n * amount  (amount, d > 0)
    return static_cast<__int128>(fee) * denominator > static_cast<__int128>(numerator) * amount;
  }
};
// A fee above this share of the amount draws a warning: 0.05 = 5 / 100.
inline constexpr FeeRatio FEE_RATIO_HIGH_WARNING = {5, 100};
// The same ratio as decimal text, for parsing into a Decimal.
inline constexpr const char* FEE_RATIO_HIGH_WARNING_TEXT = "0.05";

// The warning a payment of `amount` with `fee` for `size` virtual bytes
// draws before it is sent: a fee of at least FEE_RATIO_HIGH_WARNING of the
// amount (all of it for an amount of 0), or a rate above
// FEERATE_WARNING_HIGH_FEE.  Two lines, "Warning: The fee for this
// transaction seems unusually high." and the reason in brackets; none for an
// ordinary fee.
std::optional<std::string> high_fee_warning(int64_t amount, int64_t fee, int64_t size);

}  // namespace vantorel
