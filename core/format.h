// Amount texts: format_satoshis for people, format_satoshis_plain for URIs
// and edit fields.  Exact decimals throughout; the only locale-dependent
// piece is the decimal separator of format_satoshis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/decimal.h"
#include "core/json.h"

namespace vantorel {

inline constexpr int DECIMAL_POINT_DEFAULT = 8;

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

}  // namespace vantorel
