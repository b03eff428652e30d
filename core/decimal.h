// Exact decimal numbers for amounts typed by users, fiat values, rates and
// JSON numbers with a fraction or exponent.  Never binary floating point.
//
// The arithmetic follows the General Decimal Arithmetic model: a value is
// sign * coefficient * 10^exponent (the coefficient keeps trailing zeros, so
// 1.10 and 1.1 are different texts of equal values), plus NaN and infinities.
// Addition, subtraction and multiplication are exact; division rounds to a
// number of significant digits (28 by default, half to even).
//
// Operations without a defined result (Infinity - Infinity, 0 * Infinity,
// x / 0, Infinity quantized to a finite exponent, NaN to an integer) throw
// DecimalError.  A quiet NaN operand gives NaN.  Exponents are bounded by
// kDecimalMaxExponent and any operation that would have to materialise more
// than kDecimalMaxDigits digits (aligning 1E+1000000 with 1, say) throws
// DecimalError instead of exhausting memory; amounts stay far below both.
// Unlike a fixed-precision context, quantize() never refuses a result for
// having too many digits: the result is exact.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantorel {

enum class Rounding {
  ROUND_DOWN,       // toward zero
  ROUND_UP,         // away from zero
  ROUND_CEILING,    // toward +infinity
  ROUND_FLOOR,      // toward -infinity
  ROUND_HALF_UP,    // nearest, ties away from zero
  ROUND_HALF_DOWN,  // nearest, ties toward zero
  ROUND_HALF_EVEN,  // nearest, ties to even
  ROUND_05UP,       // toward zero unless the last digit is 0 or 5
};

// Raised for a text that is no decimal number and for operations without a
// defined result (NaN to integer, division by zero, ...).
class DecimalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int64_t kDecimalMaxExponent = 999'999'999'999'999'999;
inline constexpr int64_t kDecimalMaxDigits = 100'000;

class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;

  Decimal();                     // 0
  Decimal(int64_t value);        // NOLINT: exact, implicit on purpose
  Decimal(int value) : Decimal(static_cast<int64_t>(value)) {}
  static Decimal from_int(const Int& value);
  // Parses decimal text: optional sign, digits with optional fraction,
  // optional exponent; "NaN", "Infinity"/"Inf" (any case).  Leading and
  // trailing blanks are allowed.  Throws DecimalError on anything else.
  static Decimal from_string(std::string_view text);
  static std::optional<Decimal> parse(std::string_view text) noexcept;
  // sign * coefficient * 10^exponent.
  static Decimal from_parts(bool negative, Int coefficient, int64_t exponent);
  static Decimal nan();
  static Decimal infinity(bool negative = false);
  // The to-scientific-string text of a decimal text ("1.10" -> "1.10",
  // "1e5" -> "1E+5", "-0.0" -> "-0.0"), computed on the digits alone (no
  // big-integer conversion), or nullopt when the text is no decimal number.
  static std::optional<std::string> canonical_text(std::string_view text);

  bool is_nan() const { return kind_ == Kind::NaN; }
  bool is_infinite() const { return kind_ == Kind::Inf; }
  bool is_finite() const { return kind_ == Kind::Finite; }
  bool is_zero() const;
  bool is_signed() const { return negative_; }
  bool is_integer() const;       // finite with no fractional part
  const Int& coefficient() const { return coefficient_; }
  int64_t exponent() const { return exponent_; }
  // Exponent of the most significant digit (exponent + digits - 1).
  int64_t adjusted() const;

  // to-scientific-string: 1E-8, 0.000001, 1.5, 1.10, 1E+3, NaN, -Infinity.
  std::string to_sci_string() const;
  // Fixed-point text with no exponent (the 'f' format without a precision).
  std::string to_plain_string() const;
  // Fixed-point text with exactly `places` decimals, rounded as given.
  std::string to_fixed(int places, Rounding rounding = Rounding::ROUND_HALF_EVEN) const;
  std::string to_string() const { return to_sci_string(); }

  Decimal operator-() const;
  Decimal abs() const;
  // Flips the sign, also of zero and NaN (unary minus gives +0 for zeros).
  Decimal copy_negate() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  // Division rounded to `precision` significant digits.
  static Decimal divide(const Decimal& a, const Decimal& b, int precision = 28,
                        Rounding rounding = Rounding::ROUND_HALF_EVEN);
  friend Decimal operator/(const Decimal& a, const Decimal& b) { return divide(a, b); }
  Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
  Decimal& operator-=(const Decimal& o) { return *this = *this - o; }
  Decimal& operator*=(const Decimal& o) { return *this = *this * o; }

  // Multiplies by 10^n exactly (n may be negative).
  Decimal scaleb(int64_t n) const;
  // Rounds to the exponent of `exp` (quantize(Decimal("0.01")) keeps cents).
  Decimal quantize(const Decimal& exp, Rounding rounding = Rounding::ROUND_HALF_EVEN) const;
  Decimal quantize_exponent(int64_t exponent, Rounding rounding = Rounding::ROUND_HALF_EVEN) const;
  // Removes trailing zeros of the coefficient (0 becomes 0).
  Decimal normalize() const;
  // Rounds to at most `precision` significant digits.
  Decimal round_to_precision(int precision, Rounding rounding = Rounding::ROUND_HALF_EVEN) const;
  // Rounds to an integral value (exponent 0 unless it is already >= 0).
  Decimal to_integral(Rounding rounding = Rounding::ROUND_HALF_EVEN) const;

  // Integer part, truncated toward zero.  Throws DecimalError for NaN and
  // infinities; to_int64 also when the value does not fit.
  Int to_integer() const;
  int64_t to_int64() const;
  // Nearest binary double (for display code only; never for amounts).
  double to_double() const;

  // Numeric comparison (1.10 == 1.1).  NaN is unordered and unequal.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::partial_ordering operator<=>(const Decimal& a, const Decimal& b);
  // Same text form (coefficient and exponent); NaN equals NaN.
  bool same_representation(const Decimal& other) const;

  friend std::ostream& operator<<(std::ostream& os, const Decimal& d);

 private:
  enum class Kind : uint8_t { Finite, NaN, Inf };
  Kind kind_ = Kind::Finite;
  bool negative_ = false;
  Int coefficient_;       // >= 0
  int64_t exponent_ = 0;
};

}  // namespace vantorel
