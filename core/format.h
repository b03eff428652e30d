// Texts for people: amounts (format_satoshis; format_satoshis_plain for
// URIs and edit fields), display units, fee rates, dates and ages.  Exact
// decimals throughout; the only locale-dependent piece is the decimal
// separator of format_satoshis.
#pragma once

#include <ctime>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/decimal.h"
#include "core/json.h"

namespace vantorel {

inline constexpr int DECIMAL_POINT_DEFAULT = 8;

// A display unit: its name and the number of decimals of a coin it shows.
struct BaseUnit {
  std::string_view name;
  int decimal_point;
};
// The display units in menu order: "LTC" 8, "mLTC" 5, "uLTC" 2, "sat" 0.
std::span<const BaseUnit> base_units();
// Their names in menu order.
std::span<const std::string_view> base_units_list();
// The unit name of a decimal point; UnknownBaseUnit (text: the number) for
// any other value.
std::string decimal_point_to_base_unit_name(int decimal_point);
// The decimal point of a unit name (exact, case-sensitive); UnknownBaseUnit
// (text: the name) for any other name.
int base_unit_name_to_decimal_point(std::string_view unit_name);
// True for a decimal point that names a unit.
bool is_base_unit_decimal_point(int decimal_point);

// The spend-all marker "!".
struct SpendMax {
  friend bool operator==(SpendMax, SpendMax) { return true; }
};
inline constexpr SpendMax SPEND_MAX{};

// An amount argument in base units: none ("unknown"), the spend-all marker
// ("max"), an integer or an exact decimal.
class Amount {
 public:
  Amount() = default;  // no amount
  Amount(std::nullopt_t) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Amount(T value) : v_(static_cast<int64_t>(value)) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Amount(const std::optional<T>& value) {  // NOLINT
    if (value) v_ = static_cast<int64_t>(*value);
  }
  Amount(const Decimal& value) : v_(value) {}  // NOLINT
  Amount(SpendMax) : v_(SpendMax{}) {}         // NOLINT
  // "!" is the spend-all marker; any other text must be a decimal number
  // (DecimalError otherwise).
  Amount(std::string_view text);  // NOLINT
  Amount(const char* text) : Amount(std::string_view(text)) {}  // NOLINT
  Amount(const std::string& text) : Amount(std::string_view(text)) {}  // NOLINT
  // null: none; "!": max; integers; exact decimals; decimal texts.
  // TypeError for anything else (binary floats included).
  static Amount from_json(const json& value);

  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_max() const { return std::holds_alternative<SpendMax>(v_); }
  // The exact value (nullopt for none and max).
  std::optional<Decimal> decimal() const;
  bool is_decimal() const { return std::holds_alternative<Decimal>(v_); }
  // The value when it is a whole number of base units, else null.
  const int64_t* integer() const { return std::get_if<int64_t>(&v_); }

 private:
  std::variant<std::monostate, int64_t, Decimal, SpendMax> v_;
};

// The decimal separator of the C library's numeric locale as it stands when
// the program starts (read once, while the program loads); "." in the
// default locale.
std::string locale_decimal_point();
// Test hook: replaces the separator (an empty text re-reads the locale).
void set_locale_decimal_point_for_tests(const std::string& separator);

// "unknown" for none, "max" for the marker; otherwise the amount divided by
// 10^decimal_point, written with `precision` decimals (default:
// decimal_point; half to even), trailing zeros removed but the separator
// kept ("1."), at least num_zeros decimals, "+" in front with is_diff; with
// whitespaces padded for right-aligned columns (15 characters).
std::string format_satoshis(const Amount& x, int num_zeros = 0, int decimal_point = DECIMAL_POINT_DEFAULT,
                            std::optional<int> precision = std::nullopt, bool is_diff = false,
                            bool whitespaces = false);

// "max" for the marker; otherwise 8 decimals and a full stop whatever the
// locale, then trailing zeros and a trailing full stop removed ("1", "1.5",
// "0.00000001").  TypeError for no amount.
std::string format_satoshis_plain(const Amount& x, int decimal_point = DECIMAL_POINT_DEFAULT);

// Fee rates in base units per byte are shown and kept with this many
// decimals.
inline constexpr int FEERATE_PRECISION = 1;

// A fee rate in base units per byte: format_satoshis with decimal point 0,
// `precision` decimals (half to even) and at most one forced zero ("2.",
// "2.0" with num_zeros >= 1, "1.2" for 1.25).  "unknown" for no rate.
std::string format_fee_satoshis(const Amount& fee, int num_zeros = 0, int precision = FEERATE_PRECISION);

// A rate in base units per byte rounded to FEERATE_PRECISION decimals,
// halves toward the smaller magnitude (1.25 -> 1.2, -1.25 -> -1.2); no rate
// stays no rate.
Decimal quantize_feerate(const Decimal& fee);
Decimal quantize_feerate(int64_t fee);
std::optional<Decimal> quantize_feerate(const std::optional<Decimal>& fee);

// Timestamps are whole seconds since the epoch.  The local date-time of a
// timestamp (localtime_r); no value without a timestamp or for one whose
// local year lies outside 1..9999.
std::optional<std::tm> timestamp_to_datetime(std::optional<int64_t> timestamp);
// "YYYY-MM-DD HH:MM" in local time; "Unknown" (translated) without a
// timestamp or for one out of range.
std::string format_time(std::optional<int64_t> timestamp);

// How long ago (or ahead) `from_ts` lies from `since` (default: now), as
// "<difference> ago" or "in <difference>" ("2 minutes ago", "in about 1
// hour"; untranslated).  Both instants are taken as wall-clock times of the
// target zone: `target_tz_offset` seconds east of UTC, or the process's
// local zone (TZ) when absent, so a daylight-saving change between them
// counts.  "Unknown" without a timestamp or for one out of range.
std::string age(std::optional<int64_t> from_ts, std::optional<int64_t> since = std::nullopt,
                std::optional<int64_t> target_tz_offset = std::nullopt, bool include_seconds = false);
// The difference text of age() for a number of seconds (sign ignored):
// "less than a minute" (or "%d seconds" with include_seconds), "%d
// minutes", "about 1 hour", "about %d hours", "1 day", "%d days", "about 1
// month", "%d months", "about 1 year", "over %d years".
std::string time_difference(int64_t seconds, bool include_seconds = false);

}  // namespace vantorel
