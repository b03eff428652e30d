// Exact decimal arithmetic over cpp_int coefficients.
#include "core/decimal.h"
#include "core/bytes.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>

namespace vantorel {

namespace {

using Int = Decimal::Int;

constexpr int64_t kEmin = -999'999;  // only used for the exponent of x / Infinity

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}


// The noreturn mark lets callers use this as the last statement of a failing branch without a
// dummy return value.
[[noreturn]] void out_of_range() { throw DecimalError("decimal value out of range"); }
[[noreturn]] void invalid_operation(const char* what) {
  throw DecimalError(std::string("invalid decimal operation: ") + what);
}

// Both limits are inclusive. Stored exponents pass through this bound, so adding or subtracting
// two of them stays far inside int64_t.
void check_exponent(int64_t e) {
  if (e > kDecimalMaxExponent || e < -kDecimalMaxExponent) out_of_range();
}

// 10^n for 0 <= n <= kDecimalMaxDigits (small powers cached).
const Int& pow10_small(int64_t n) {
  // Built once on first use. The index is not checked here and must lie in 0 to 39; pow10 tests
  // this before it calls, and the direct callers pass 19 at most.
  static const std::array<Int, 40> table = [] {
    std::array<Int, 40> t;
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return table[static_cast<std::size_t>(n)];
}

// Powers are needed up to the size of products of two bounded coefficients.
constexpr int64_t kMaxPower = 4 * kDecimalMaxDigits;

Int pow10(int64_t n) {
  // A negative n fails here too, which also makes the cast to unsigned below lossless.
  if (n < 0 || n > kMaxPower) out_of_range();
  if (n < 40) return pow10_small(n);
  return boost::multiprecision::pow(Int(10), static_cast<unsigned>(n));
}

// Number of decimal digits of c (1 for zero).
int64_t num_digits(const Int& c) {
  // Values below 10^19 fit in a uint64_t, so the common amounts are counted with machine division
  // instead of big-integer work.
  if (c < pow10_small(19)) {
    uint64_t v = static_cast<uint64_t>(c);
    int64_t d = 1;
    while (v >= 10) {
      v /= 10;
      ++d;
    }
    return d;
  }
  // Estimate from the bit length, then correct by one comparison.
  auto bits = static_cast<int64_t>(boost::multiprecision::msb(c)) + 1;
  // Multiplies the index of the top bit by log10(2), which gives the digit count of the largest
  // power of two not above c. That can be one short: 10^19 has top bit 63, 63 * 0.30103 is 18.96,
  // so d starts at 19 and the second loop raises it to 20. The first loop covers a floating-point
  // product that came out too high.
  int64_t d = static_cast<int64_t>(static_cast<double>(bits - 1) * 0.30102999566398120) + 1;
  if (d > kMaxPower - 2) {
    // Far too big for the power table path; fall back to the text length.
    return static_cast<int64_t>(c.str().size());
  }
  while (d > 1 && c < pow10(d - 1)) --d;
  while (c >= pow10(d)) ++d;
  return d;
}

// Digits (no sign) to integer, nineteen at a time.
Int int_from_digits(std::string_view digits) {
  Int r = 0;
  std::size_t i = 0;
  // The odd-sized chunk goes first so that each later chunk is a full 19 digits and the multiplier
  // stays 10^19. For 40 digits the chunks are 2, 19 and 19.
  std::size_t first = digits.size() % 19;
  if (first == 0) first = 19;
  while (i < digits.size()) {
    std::size_t n = (i == 0) ? std::min(first, digits.size()) : 19;
    // Nineteen nines are below 2^64, so the chunk cannot overflow.
    uint64_t chunk = 0;
    for (std::size_t k = 0; k < n; ++k) chunk = chunk * 10 + static_cast<uint64_t>(digits[i + k] - '0');
    if (i == 0) {
      r = chunk;
    } else {
      r *= pow10_small(static_cast<int64_t>(n));
      r += chunk;
    }
    i += n;
  }
  return r;
}

enum class ParsedKind { Finite, NaN, Inf };
// The value is digits * 10^exponent, with the fraction length already taken off the exponent. For
// NaN and Inf the digits stay empty and must not be read.
struct Parsed {
  ParsedKind kind = ParsedKind::Finite;
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int64_t exponent = 0;
};

// Returns nullopt for text that is not a number or whose exponent is out of range. Traced for
// "-012.50e3": the leading zero is dropped, digits become "1250", frac is 2, and the exponent is 3
// - 2 = 1, so the value is -1250 * 10^1.
std::optional<Parsed> parse_number(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  Parsed p;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    p.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  if (iequals_ascii(text, "inf") || iequals_ascii(text, "infinity")) {
    p.kind = ParsedKind::Inf;
    return p;
  }
  if (text.size() >= 3 && iequals_ascii(text.substr(0, 3), "nan")) {
    // A diagnostic payload of digits may follow; it is not kept.
    for (char c : text.substr(3))
      if (c < '0' || c > '9') return std::nullopt;
    p.kind = ParsedKind::NaN;
    return p;
  }
  std::size_t i = 0;
  std::string digits;
  int64_t frac = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (!(digits.empty() && text[i] == '0')) digits.push_back(text[i]);
    any = true;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (!(digits.empty() && text[i] == '0')) digits.push_back(text[i]);
      // Counts dropped zeros as well, because they still fix the scale: "0.05" leaves the digits
      // "5" with frac 2, hence 5 * 10^-2.
      ++frac;
      any = true;
      ++i;
    }
  }
  // At least one digit is needed on either side of the point, so "5." and ".5" pass while "." and
  // "e5" do not.
  if (!any) return std::nullopt;
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      eneg = text[i] == '-';
      ++i;
    }
    if (i >= text.size()) return std::nullopt;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before the multiplication, so exp reaches 999'999'999'999'999'999 at most and
      // cannot overflow int64_t.
      if (exp > kDecimalMaxExponent / 10) return std::nullopt;  // beyond range already
      exp = exp * 10 + (text[i] - '0');
      ++i;
    }
    if (i < text.size()) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != text.size()) return std::nullopt;
  if (exp > kDecimalMaxExponent || exp < -kDecimalMaxExponent) return std::nullopt;
  exp -= frac;
  // Subtracting frac can only lower the exponent, so the upper limit needs no second test.
  if (exp < -kDecimalMaxExponent) return std::nullopt;
  // A zero keeps its exponent, so "0.00" becomes digits "0" with exponent -2 and prints with both
  // decimals again.
  if (digits.empty()) digits = "0";
  p.digits = std::move(digits);
  p.exponent = exp;
  return p;
}

// to-scientific-string of sign, coefficient digits and exponent.
std::string sci_string(bool negative, const std::string& digits, int64_t exp) {
  std::string out;
  if (negative) out.push_back('-');
  const auto len = static_cast<int64_t>(digits.size());
  const int64_t adjusted = exp + len - 1;
  // Plain notation is used when there is no positive exponent and at most five zeros follow the
  // point before the first digit: 1 with exponent -6 gives 0.000001, with exponent -7 it gives
  // 1E-7.
  if (exp <= 0 && adjusted >= -6) {
    if (exp == 0) {
      out += digits;
    } else if (len > -exp) {
      // The point goes len + exp digits from the left: "150" with exponent -2 splits into "1" and
      // "50".
      out.append(digits, 0, static_cast<std::size_t>(len + exp));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(len + exp), std::string::npos);
    } else {
      out += "0.";
      // Pads between the point and the first digit: "5" with exponent -3 needs 3 - 1 = 2 zeros,
      // giving 0.005.
      out.append(static_cast<std::size_t>(-exp - len), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (len > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('E');
  if (adjusted >= 0) out.push_back('+');
  out += std::to_string(adjusted);
  return out;
}

// Rounds c / 10^d (d >= 1) to an integer with the given rounding.
Int round_drop(const Int& c, int64_t d, bool negative, Rounding mode) {
  if (c == 0) return 0;
  Int q, r;
  int cmp_half;  // sign of r - 10^d / 2
  const int64_t nd = num_digits(c);
  // Dropping more digits than exist leaves quotient 0 without building 10^d. This matters because
  // d can be as large as an exponent difference, where pow10 would throw.
  if (d > nd) {
    q = 0;
    r = c;
    cmp_half = -1;  // c < 10^nd <= 10^(d-1) < 10^d / 2
  } else {
    Int p = pow10(d);
    boost::multiprecision::divide_qr(c, p, q, r);
    // Doubling the remainder compares it with one half exactly, in integers.
    Int twice = r * 2;
    cmp_half = twice < p ? -1 : (twice == p ? 0 : 1);
  }
  const bool rnz = r != 0;
  bool inc = false;
  switch (mode) {
    case Rounding::ROUND_DOWN: break;
    case Rounding::ROUND_UP: inc = rnz; break;
    case Rounding::ROUND_CEILING: inc = rnz && !negative; break;
    case Rounding::ROUND_FLOOR: inc = rnz && negative; break;
    case Rounding::ROUND_HALF_UP: inc = cmp_half >= 0; break;
    case Rounding::ROUND_HALF_DOWN: inc = cmp_half > 0; break;
    // On a tie the quotient goes to its even neighbour: 25 with one digit dropped has q = 2 and
    // stays 2, while 35 has q = 3 and becomes 4.
    case Rounding::ROUND_HALF_EVEN: inc = cmp_half > 0 || (cmp_half == 0 && (q & 1) != 0); break;
    case Rounding::ROUND_05UP: {
      if (rnz) {
        // Looks at the last kept digit: dropping one digit turns 101 into 11 (kept 10) and 151
        // into 16 (kept 15), but 111 stays at 11.
        auto last = static_cast<int>(q % 10);
        inc = last == 0 || last == 5;
      }
      break;
    }
  }
  // The carry can add a digit, as when 99 becomes 100; round_to_precision has to correct for that.
  if (inc) ++q;
  return q;
}

// c * 10^n, n >= 0, bounded.
Int scale_up(const Int& c, int64_t n) {
  // Zero returns before the limit test, so a zero with a very distant exponent can still be
  // aligned with another number.
  if (c == 0 || n == 0) return c;
  // Bounds the zeros appended, not the length of the result, which can be longer by the digits of
  // c.
  if (n > kDecimalMaxDigits) out_of_range();
  return c * pow10(n);
}

}  // namespace

Decimal::Decimal() = default;

Decimal::Decimal(int64_t value) {
  negative_ = value < 0;
  // The smallest int64_t has no positive counterpart, so negating it would overflow; its magnitude
  // is formed in unsigned arithmetic as max + 1.
  if (value == std::numeric_limits<int64_t>::min()) {
    coefficient_ = Int(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1u);
  } else {
    coefficient_ = value < 0 ? -value : value;
  }
}

Decimal Decimal::from_int(const Int& value) {
  Decimal d;
  d.negative_ = value < 0;
  // The explicit Int gives both branches one type, since negating a cpp_int yields an expression
  // object rather than a number.
  d.coefficient_ = d.negative_ ? Int(-value) : value;
  return d;
}

// The sign travels separately, so a negative coefficient is rejected, and a negative zero can be
// built.
Decimal Decimal::from_parts(bool negative, Int coefficient, int64_t exponent) {
  if (coefficient < 0) throw DecimalError("negative decimal coefficient");
  check_exponent(exponent);
  Decimal d;
  d.negative_ = negative;
  d.coefficient_ = std::move(coefficient);
  d.exponent_ = exponent;
  return d;
}

Decimal Decimal::nan() {
  Decimal d;
  d.kind_ = Kind::NaN;
  return d;
}

Decimal Decimal::infinity(bool negative) {
  Decimal d;
  d.kind_ = Kind::Inf;
  d.negative_ = negative;
  return d;
}

// Being noexcept, it turns every exception, a failed allocation included, into nullopt.
std::optional<Decimal> Decimal::parse(std::string_view text) noexcept {
  try {
    auto p = parse_number(text);
    if (!p) return std::nullopt;
    if (p->kind == ParsedKind::NaN) {
      Decimal d = nan();
      d.negative_ = p->negative;
      return d;
    }
    if (p->kind == ParsedKind::Inf) return infinity(p->negative);
    // Counts significant digits, since parse_number has already removed leading zeros.
    if (static_cast<int64_t>(p->digits.size()) > kDecimalMaxDigits) return std::nullopt;
    Decimal d;
    d.negative_ = p->negative;
    d.coefficient_ = int_from_digits(p->digits);
    d.exponent_ = p->exponent;
    return d;
  } catch (...) {
    return std::nullopt;
  }
}

Decimal Decimal::from_string(std::string_view text) {
  auto d = parse(text);
  if (!d) {
    // Only the first 60 bytes are quoted, which keeps the message short for very long input.
    std::string shown(text.substr(0, 60));
    if (text.size() > 60) shown += "...";
    throw DecimalError("invalid decimal text: '" + shown + "'");
  }
  return *d;
}

// Does not apply the digit limit of parse, so a longer number can have a canonical text and still
// be refused by parse.
std::optional<std::string> Decimal::canonical_text(std::string_view text) {
  auto p = parse_number(text);
  if (!p) return std::nullopt;
  switch (p->kind) {
    case ParsedKind::NaN: return std::string(p->negative ? "-NaN" : "NaN");
    case ParsedKind::Inf: return std::string(p->negative ? "-Infinity" : "Infinity");
    case ParsedKind::Finite: break;
  }
  return sci_string(p->negative, p->digits, p->exponent);
}

bool Decimal::is_zero() const { return kind_ == Kind::Finite && coefficient_ == 0; }

bool Decimal::is_integer() const {
  if (kind_ != Kind::Finite) return false;
  if (exponent_ >= 0 || coefficient_ == 0) return true;
  // With at least as many decimals as digits, a non-zero value is below 1 in magnitude. Deciding
  // that here also keeps huge negative exponents away from pow10. 1.0 goes on to the remainder
  // test: 10 % 10 is 0, so it is an integer.
  if (-exponent_ >= num_digits(coefficient_)) return false;
  return coefficient_ % pow10(-exponent_) == 0;
}

int64_t Decimal::adjusted() const {
  // The 0 for NaN and infinities is a filler, so callers have to separate those kinds first, as
  // the comparison does.
  if (kind_ != Kind::Finite) return 0;
  return exponent_ + num_digits(coefficient_) - 1;
}

std::string Decimal::to_sci_string() const {
  if (kind_ == Kind::NaN) return negative_ ? "-NaN" : "NaN";
  if (kind_ == Kind::Inf) return negative_ ? "-Infinity" : "Infinity";
  return sci_string(negative_, coefficient_.str(), exponent_);
}

std::string Decimal::to_plain_string() const {
  if (kind_ != Kind::Finite) return to_sci_string();
  std::string digits = coefficient_.str();
  const auto len = static_cast<int64_t>(digits.size());
  std::string out;
  if (negative_) out.push_back('-');
  if (exponent_ >= 0) {
    // Limits the zeros written out to a million; the scientific form has no such limit because it
    // keeps the exponent as a number.
    if (exponent_ > 10 * kDecimalMaxDigits) out_of_range();
    out += digits;
    out.append(static_cast<std::size_t>(exponent_), '0');
  } else if (len > -exponent_) {
    out.append(digits, 0, static_cast<std::size_t>(len + exponent_));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len + exponent_), std::string::npos);
  } else {
    if (-exponent_ > 10 * kDecimalMaxDigits) out_of_range();
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent_ - len), '0');
    out += digits;
  }
  return out;
}

std::string Decimal::to_fixed(int places, Rounding rounding) const {
  if (kind_ != Kind::Finite) return to_sci_string();
  if (places < 0) places = 0;
  // Rounds on decimal digits: 2.675 to two places is a true tie, 267 with remainder 5, and
  // half-even gives 2.68. The sign survives rounding to zero, so -0.004 gives "-0.00".
  return quantize_exponent(-static_cast<int64_t>(places), rounding).to_plain_string();
}

Decimal Decimal::operator-() const {
  Decimal d = *this;
  if (d.is_zero()) {
    d.negative_ = false;
  } else {
    d.negative_ = !negative_;
  }
  return d;
}

Decimal Decimal::abs() const {
  Decimal d = *this;
  d.negative_ = false;
  return d;
}

Decimal Decimal::copy_negate() const {
  Decimal d = *this;
  d.negative_ = !negative_;
  return d;
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  using Kind = Decimal::Kind;
  if (a.kind_ == Kind::NaN) return a;
  if (b.kind_ == Kind::NaN) return b;
  if (a.kind_ == Kind::Inf) {
    if (b.kind_ == Kind::Inf && b.negative_ != a.negative_) invalid_operation("Infinity - Infinity");
    return a;
  }
  if (b.kind_ == Kind::Inf) return b;
  // Taking the smaller exponent means both sides are only scaled up, which loses nothing: 1.10 + 2
  // becomes 110 + 200 = 310 with exponent -2, that is 3.10.
  const int64_t e = std::min(a.exponent_, b.exponent_);
  Int ca = scale_up(a.coefficient_, a.exponent_ - e);
  Int cb = scale_up(b.coefficient_, b.exponent_ - e);
  Decimal r;
  r.exponent_ = e;
  if (a.negative_ == b.negative_) {
    r.coefficient_ = ca + cb;
    r.negative_ = a.negative_;
    if (r.coefficient_ == 0) r.negative_ = a.negative_ && b.negative_;
  } else if (ca >= cb) {
    r.coefficient_ = ca - cb;
    r.negative_ = a.negative_;
  } else {
    r.coefficient_ = cb - ca;
    r.negative_ = b.negative_;
  }
  // Overrides the sign set above when the operands cancel: -5 + 5 takes the minus of a first and
  // ends as +0. A zero sum is negative only if both operands were.
  if (r.coefficient_ == 0) r.negative_ = a.negative_ && b.negative_;
  return r;
}

// Uses copy_negate because unary minus would lose the sign of zero: -0 - (+0) has to become -0 +
// -0, which stays -0. A NaN on the right comes back with its sign flipped.
Decimal operator-(const Decimal& a, const Decimal& b) { return a + b.copy_negate(); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  using Kind = Decimal::Kind;
  if (a.kind_ == Kind::NaN) return a;
  if (b.kind_ == Kind::NaN) return b;
  const bool neg = a.negative_ != b.negative_;
  if (a.kind_ == Kind::Inf || b.kind_ == Kind::Inf) {
    if (a.is_zero() || b.is_zero()) invalid_operation("0 * Infinity");
    return Decimal::infinity(neg);
  }
  const int64_t e = a.exponent_ + b.exponent_;
  check_exponent(e);
  Decimal r;
  r.negative_ = neg;
  r.exponent_ = e;
  // A product with zero leaves the coefficient at 0 but keeps the summed exponent, so 0.00 * 1.5
  // prints as 0.000.
  if (a.coefficient_ != 0 && b.coefficient_ != 0) {
    if (num_digits(a.coefficient_) + num_digits(b.coefficient_) > 2 * kDecimalMaxDigits) out_of_range();
    r.coefficient_ = a.coefficient_ * b.coefficient_;
  }
  return r;
}

Decimal Decimal::divide(const Decimal& a, const Decimal& b, int precision, Rounding rounding) {
  if (precision < 1) throw DecimalError("decimal precision must be positive");
  if (a.kind_ == Kind::NaN) return a;
  if (b.kind_ == Kind::NaN) return b;
  const bool neg = a.negative_ != b.negative_;
  if (a.kind_ == Kind::Inf) {
    if (b.kind_ == Kind::Inf) invalid_operation("Infinity / Infinity");
    return infinity(neg);
  }
  if (b.kind_ == Kind::Inf) {
    Decimal r;
    r.negative_ = neg;
    // Dividing by infinity gives a zero with a very small exponent: at the default precision it is
    // -999999 - 27 = -1000026.
    r.exponent_ = kEmin - (precision - 1);
    return r;
  }
  if (b.coefficient_ == 0) {
    if (a.coefficient_ == 0) invalid_operation("0 / 0");
    throw DecimalError("decimal division by zero");
  }
  Decimal r;
  r.negative_ = neg;
  if (a.coefficient_ == 0) {
    r.exponent_ = a.exponent_ - b.exponent_;
    check_exponent(r.exponent_);
    return r;
  }
  // Chosen so that the integer quotient has precision + 1 or precision + 2 digits, which leaves at
  // least one digit for rounding. For 1 / 3 at 28 digits the shift is 29, and 10^29 / 3 has 29
  // digits.
  const int64_t shift = num_digits(b.coefficient_) - num_digits(a.coefficient_) + precision + 1;
  int64_t exp = a.exponent_ - b.exponent_ - shift;
  Int q, rem;
  if (shift >= 0) {
    boost::multiprecision::divide_qr(scale_up(a.coefficient_, shift), b.coefficient_, q, rem);
  } else {
    boost::multiprecision::divide_qr(a.coefficient_, scale_up(b.coefficient_, -shift), q, rem);
  }
  // Without the adjustment a cut-off quotient could look like an exact tie. For 1001 / 400 at
  // precision 1, 10010 / 400 is 25 with remainder 10; 25 would round half-even to 2, but 26 rounds
  // to 3, which is right for 2.5025.
  if (rem != 0) {
    // Inexact: make the last digit sticky so that rounding sees the rest.
    if (q % 5 == 0) ++q;
  } else {
    const int64_t ideal = a.exponent_ - b.exponent_;
    // An exact quotient sheds the zeros the shift added, but not past the difference of the
    // operand exponents: 6 / 2 goes from 3 * 10^29 with exponent -29 back to 3 with exponent 0.
    while (exp < ideal && q % 10 == 0) {
      q /= 10;
      ++exp;
    }
  }
  check_exponent(exp);
  r.coefficient_ = std::move(q);
  r.exponent_ = exp;
  return r.round_to_precision(precision, rounding);
}

Decimal Decimal::scaleb(int64_t n) const {
  if (kind_ != Kind::Finite) return *this;
  // Twice the limit still allows a move from one end of the exponent range to the other, and
  // bounding n first keeps the addition below from overflowing.
  if (n > 2 * kDecimalMaxExponent || n < -2 * kDecimalMaxExponent) out_of_range();
  Decimal d = *this;
  d.exponent_ = exponent_ + n;
  check_exponent(d.exponent_);
  return d;
}

Decimal Decimal::quantize(const Decimal& exp, Rounding rounding) const {
  if (kind_ == Kind::NaN) return *this;
  if (exp.kind_ == Kind::NaN) return exp;
  if (kind_ == Kind::Inf || exp.kind_ == Kind::Inf) {
    if (kind_ == Kind::Inf && exp.kind_ == Kind::Inf) return *this;
    invalid_operation("quantize with Infinity");
  }
  // Takes nothing but the exponent of the argument; its coefficient and sign play no part.
  return quantize_exponent(exp.exponent_, rounding);
}

Decimal Decimal::quantize_exponent(int64_t exponent, Rounding rounding) const {
  if (kind_ == Kind::NaN) return *this;
  if (kind_ == Kind::Inf) invalid_operation("quantize Infinity");
  check_exponent(exponent);
  Decimal d;
  d.negative_ = negative_;
  d.exponent_ = exponent;
  // Moving to a smaller exponent appends zeros and is exact; moving to a larger one drops digits
  // and rounds. -1.25 to exponent -1 with ROUND_FLOOR splits 125 into 12 and 5 and gives -1.3.
  if (exponent <= exponent_) {
    d.coefficient_ = scale_up(coefficient_, exponent_ - exponent);
  } else {
    d.coefficient_ = round_drop(coefficient_, exponent - exponent_, negative_, rounding);
  }
  return d;
}

Decimal Decimal::normalize() const {
  if (kind_ != Kind::Finite) return *this;
  Decimal d = *this;
  // Zero must leave here, because 0 % 10 is 0 and the loops below would not end. Its sign is kept.
  if (d.coefficient_ == 0) {
    d.exponent_ = 0;
    return d;
  }
  // Strip nineteen zeros at a time, then single ones.
  const Int& big = pow10_small(19);
  while (d.coefficient_ % big == 0) {
    d.coefficient_ /= big;
    d.exponent_ += 19;
  }
  while (d.coefficient_ % 10 == 0) {
    d.coefficient_ /= 10;
    ++d.exponent_;
  }
  check_exponent(d.exponent_);
  return d;
}

Decimal Decimal::round_to_precision(int precision, Rounding rounding) const {
  if (precision < 1) throw DecimalError("decimal precision must be positive");
  if (kind_ != Kind::Finite || coefficient_ == 0) return *this;
  const int64_t nd = num_digits(coefficient_);
  // Shorter values come back unchanged and are not padded with zeros.
  if (nd <= precision) return *this;
  const int64_t drop = nd - precision;
  Decimal d;
  d.negative_ = negative_;
  d.coefficient_ = round_drop(coefficient_, drop, negative_, rounding);
  d.exponent_ = exponent_ + drop;
  // Restores the digit count: 999 at precision 2 rounds from 99 to 100, which becomes 10 with
  // exponent 2 instead of three digits with exponent 1.
  if (d.coefficient_ == pow10(precision)) {  // 999.. rounded up to 1000..
    d.coefficient_ /= 10;
    ++d.exponent_;
  }
  check_exponent(d.exponent_);
  return d;
}

Decimal Decimal::to_integral(Rounding rounding) const {
  if (kind_ != Kind::Finite || exponent_ >= 0) return *this;
  return quantize_exponent(0, rounding);
}

Decimal::Int Decimal::to_integer() const {
  if (kind_ != Kind::Finite) invalid_operation("integer of NaN or Infinity");
  Int v;
  if (exponent_ >= 0) {
    // Throws if more than kDecimalMaxDigits zeros would have to be appended to a non-zero
    // coefficient.
    v = scale_up(coefficient_, exponent_);
  } else if (-exponent_ >= num_digits(coefficient_)) {
    v = 0;
  } else {
    // Dividing the unsigned magnitude and adding the sign afterwards truncates toward zero: -1.9
    // gives 19 / 10 = 1, then -1.
    v = coefficient_ / pow10(-exponent_);
  }
  return negative_ ? Int(-v) : v;
}

int64_t Decimal::to_int64() const {
  if (kind_ != Kind::Finite) invalid_operation("integer of NaN or Infinity");
  // Refuses values of 10^20 and above before a large integer is built. Zero is exempt because
  // 0E+50 has adjusted exponent 50 and still fits; 1E+19 passes here and fails the exact test
  // below.
  if (coefficient_ != 0 && exponent_ > 0 && adjusted() > 19) out_of_range();
  Int v = to_integer();
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) out_of_range();
  return static_cast<int64_t>(v);
}

double Decimal::to_double() const {
  if (kind_ == Kind::NaN) return negative_ ? -std::numeric_limits<double>::quiet_NaN()
                                           : std::numeric_limits<double>::quiet_NaN();
  if (kind_ == Kind::Inf) return negative_ ? -std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::infinity();
  std::string text = to_sci_string();
  // Skips the minus sign so that the magnitude is converted and the sign is applied once at the
  // end, which also gives -0.0 for a negative zero.
  const char* first = text.data() + (negative_ ? 1 : 0);
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code and leaves v untouched, so the
    // size decides: 1E+400 becomes infinity and 1E-400 becomes 0.
    v = adjusted() > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    throw DecimalError("decimal to double conversion failed");
  }
  return negative_ ? -v : v;
}

bool operator==(const Decimal& a, const Decimal& b) {
  // Built on the ordering, so +0 equals -0, and a NaN is not equal even to itself.
  return (a <=> b) == std::partial_ordering::equivalent;
}

std::partial_ordering operator<=>(const Decimal& a, const Decimal& b) {
  using Kind = Decimal::Kind;
  using PO = std::partial_ordering;
  if (a.kind_ == Kind::NaN || b.kind_ == Kind::NaN) return PO::unordered;
  auto sign_of = [](const Decimal& d) -> int {
    // Zeros of either sign map to 0 and therefore compare as equivalent.
    if (d.kind_ == Kind::Finite && d.coefficient_ == 0) return 0;
    return d.negative_ ? -1 : 1;
  };
  const int sa = sign_of(a), sb = sign_of(b);
  if (sa != sb) return sa < sb ? PO::less : PO::greater;
  if (sa == 0) return PO::equivalent;
  // Same non-zero sign: compare magnitudes, then flip for negatives.
  auto flip = [&](PO mag) {
    if (sa > 0 || mag == PO::equivalent) return mag;
    return mag == PO::less ? PO::greater : PO::less;
  };
  if (a.kind_ == Kind::Inf || b.kind_ == Kind::Inf) {
    if (a.kind_ == b.kind_) return PO::equivalent;
    return flip(a.kind_ == Kind::Inf ? PO::greater : PO::less);
  }
  const int64_t aa = a.adjusted(), ab = b.adjusted();
  // The position of the leading digit settles most unequal sizes without aligning, so 1E+1000000
  // can be compared with 1 although adding them would throw.
  if (aa != ab) return flip(aa < ab ? PO::less : PO::greater);
  // Equal adjusted exponents: the alignment shift is bounded by the digit counts.
  const int64_t e = std::min(a.exponent_, b.exponent_);
  Int ca = scale_up(a.coefficient_, a.exponent_ - e);
  Int cb = scale_up(b.coefficient_, b.exponent_ - e);
  if (ca == cb) return PO::equivalent;
  return flip(ca < cb ? PO::less : PO::greater);
}

bool Decimal::same_representation(const Decimal& other) const {
  if (kind_ != other.kind_) return false;
  // Tested before the sign, so NaN and -NaN count as the same here. For other kinds the sign
  // matters: 0 and -0 differ, although == treats them as equal.
  if (kind_ == Kind::NaN) return true;
  if (negative_ != other.negative_) return false;
  if (kind_ == Kind::Inf) return true;
  return exponent_ == other.exponent_ && coefficient_ == other.coefficient_;
}

std::ostream& operator<<(std::ostream& os, const Decimal& d) { return os << d.to_sci_string(); }

}  // namespace vantorel
