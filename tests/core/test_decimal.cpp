/*
 * Pins down the exact behaviour of Decimal: parsing and text forms, rounding, arithmetic,
 * comparison and conversion. Values are built from strings through a short helper and results are
 * mostly compared as scientific text. The equality operator would not do for this, because it is
 * numeric and treats 1.10 and 1.1 as equal, hiding a wrong exponent. Larger groups are tables
 * walked by one loop, with SCOPED_TRACE naming the failing row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/decimal.h"

using namespace vantorel;

namespace {

// Throws DecimalError on malformed text, so a typo in a table fails the test that reads the row.
Decimal D(const char* s) { return Decimal::from_string(s); }

// One input with its expected scientific form and its form without an exponent.
struct SciCase {
  const char* input;
  const char* sci;
  const char* plain;
};

// Scientific form uses an exponent when the stored exponent is positive or the leading digit lies
// below 1E-6. So 0.000001 stays plain and 0.0000001 becomes 1E-7, while 1e5 keeps its exponent and
// 123.456e3, stored as 123456 with exponent 0, needs none. Trailing zeros and the sign of zero
// survive, and digits after NaN are dropped.
const SciCase kSciCases[] = {
    {"0", "0", "0"},
    {"-0", "-0", "-0"},
    {"1.10", "1.10", "1.10"},
    {"1e5", "1E+5", "100000"},
    {"1E-8", "1E-8", "0.00000001"},
    {"0.000001", "0.000001", "0.000001"},
    {"0.0000001", "1E-7", "0.0000001"},
    {"123.456e3", "123456", "123456"},
    {"-0.0", "-0.0", "-0.0"},
    {"1.5", "1.5", "1.5"},
    {"100", "100", "100"},
    {"1E+3", "1E+3", "1000"},
    {"0E-8", "0E-8", "0.00000000"},
    {"-1E-7", "-1E-7", "-0.0000001"},
    {"12345678901234567890123456789012345", "12345678901234567890123456789012345",
     "12345678901234567890123456789012345"},
    {"  7  ", "7", "7"},
    {"+.5", "0.5", "0.5"},
    {"5.", "5", "5"},
    {"1e0", "1", "1"},
    {"0.00", "0.00", "0.00"},
    {"1e-6", "0.000001", "0.000001"},
    {"12e-7", "0.0000012", "0.0000012"},
    {"007.50", "7.50", "7.50"},
    {"NaN", "NaN", "NaN"},
    {"-nan", "-NaN", "-NaN"},
    {"nan123", "NaN", "NaN"},
    {"Infinity", "Infinity", "Infinity"},
    {"-inf", "-Infinity", "-Infinity"},
};

}  // namespace

TEST(Decimal, ParseAndTextForms) {
  for (const auto& c : kSciCases) {
    SCOPED_TRACE(c.input);
    Decimal d = D(c.input);
    EXPECT_EQ(d.to_sci_string(), c.sci);
    EXPECT_EQ(d.to_plain_string(), c.plain);
    // The digit-only path gives the same text without big-integer work.
    EXPECT_EQ(Decimal::canonical_text(c.input).value(), c.sci);
    // The text reads back to the same representation.
    EXPECT_TRUE(D(c.sci).same_representation(d));
  }
  // Kept out of the table because the loop also asks for plain text, which would need a trillion
  // digits here.
  EXPECT_EQ(Decimal::canonical_text("1E+999999999999").value(), "1E+999999999999");
  EXPECT_EQ(D("1E+999999999999").to_sci_string(), "1E+999999999999");
}

TEST(Decimal, RejectsMalformedText) {
  // The last exponent, 10 to the 18th, still fits a 64-bit integer and is refused all the same, so
  // the accepted range is narrower than the integer type. Note that "inf1" is refused although
  // "nan123" is accepted.
  for (const char* bad : {"", " ", ".", "e5", "1e", "1e+", "1.2.3", "--1", "+-1", "1 2", "0x10", "1_000", "abc",
                          "sNaN", "inf1", "1e99999999999999999999", "1e-9999999999999999999",
                          "1e1000000000000000000"}) {
    SCOPED_TRACE(bad);
    // The three entry points must agree on what is malformed: two report it with an empty
    // optional, the third throws.
    EXPECT_FALSE(Decimal::parse(bad).has_value());
    EXPECT_FALSE(Decimal::canonical_text(bad).has_value());
    EXPECT_THROW(Decimal::from_string(bad), DecimalError);
  }
}

TEST(Decimal, Constructors) {
  EXPECT_EQ(Decimal().to_sci_string(), "0");
  EXPECT_EQ(Decimal(int64_t{-42}).to_sci_string(), "-42");
  // The magnitude of this value does not fit in int64_t, so negating it in that type would
  // overflow.
  EXPECT_EQ(Decimal(std::numeric_limits<int64_t>::min()).to_sci_string(), "-9223372036854775808");
  EXPECT_EQ(Decimal::from_int(Decimal::Int("-123456789012345678901234567890")).to_sci_string(),
            "-123456789012345678901234567890");
  // The value is the coefficient times a power of ten, 15 * 10^-1, with the sign passed
  // separately. That is why a negative coefficient is refused below.
  EXPECT_EQ(Decimal::from_parts(true, 15, -1).to_sci_string(), "-1.5");
  EXPECT_THROW(Decimal::from_parts(false, -1, 0), DecimalError);
  EXPECT_TRUE(Decimal::nan().is_nan());
  EXPECT_EQ(Decimal::infinity(true).to_sci_string(), "-Infinity");
}

namespace {
// Only the exponent of exp matters for the result, not its digits.
struct QuantizeCase {
  const char* value;
  const char* exp;
  const char* results[8];  // in the order of the Rounding enum
};
// The first two rows are ties, where the half modes part: 2.5 gives 3, 2 and 2 for half-up,
// half-down and half-even, while 3.5 gives 4, 3 and 4. The last column moves away from zero only
// when the last kept digit is 0 or 5, so 2.51 becomes 2 at exponent 0 but 2.6 at exponent -1.
const QuantizeCase kQuantizeCases[] = {
    {"2.5", "1", {"2", "3", "3", "2", "3", "2", "2", "2"}},
    {"-2.5", "1", {"-2", "-3", "-2", "-3", "-3", "-2", "-2", "-2"}},
    {"3.5", "1", {"3", "4", "4", "3", "4", "3", "4", "3"}},
    {"2.51", "1", {"2", "3", "3", "2", "3", "3", "3", "2"}},
    {"2.51", "0.1", {"2.5", "2.6", "2.6", "2.5", "2.5", "2.5", "2.5", "2.6"}},
    {"-2.49", "1", {"-2", "-3", "-2", "-3", "-2", "-2", "-2", "-2"}},
    {"-2.49", "0.1", {"-2.4", "-2.5", "-2.4", "-2.5", "-2.5", "-2.5", "-2.5", "-2.4"}},
    {"0.05", "1", {"0", "1", "1", "0", "0", "0", "0", "1"}},
    {"0.05", "0.1", {"0.0", "0.1", "0.1", "0.0", "0.1", "0.0", "0.0", "0.1"}},
    {"1.05", "0.1", {"1.0", "1.1", "1.1", "1.0", "1.1", "1.0", "1.0", "1.1"}},
    {"-1.06", "1", {"-1", "-2", "-1", "-2", "-1", "-1", "-1", "-1"}},
    {"-1.06", "0.1", {"-1.0", "-1.1", "-1.0", "-1.1", "-1.1", "-1.1", "-1.1", "-1.1"}},
    {"0.001", "0.1", {"0.0", "0.1", "0.1", "0.0", "0.0", "0.0", "0.0", "0.1"}},
    {"-0.001", "1", {"-0", "-1", "-0", "-1", "-0", "-0", "-0", "-1"}},
    {"7", "0.1", {"7.0", "7.0", "7.0", "7.0", "7.0", "7.0", "7.0", "7.0"}},
    {"9.99", "1", {"9", "10", "10", "9", "10", "10", "10", "9"}},
    {"9.99", "0.1", {"9.9", "10.0", "10.0", "9.9", "10.0", "10.0", "10.0", "9.9"}},
    {"123.4550", "0.1", {"123.4", "123.5", "123.5", "123.4", "123.5", "123.5", "123.5", "123.4"}},
    // Far more digits dropped than the value has.
    {"1E-30", "1", {"0", "1", "1", "0", "0", "0", "0", "1"}},
    {"1E-1000000", "1", {"0", "1", "1", "0", "0", "0", "0", "1"}},
};
// Indexed in step with the results columns above. Reordering one without the other would compare
// results with the wrong mode.
const Rounding kModes[] = {Rounding::ROUND_DOWN,      Rounding::ROUND_UP,        Rounding::ROUND_CEILING,
                           Rounding::ROUND_FLOOR,     Rounding::ROUND_HALF_UP,   Rounding::ROUND_HALF_DOWN,
                           Rounding::ROUND_HALF_EVEN, Rounding::ROUND_05UP};
}  // namespace

TEST(Decimal, QuantizeWithEveryRoundingMode) {
  for (const auto& c : kQuantizeCases) {
    for (int m = 0; m < 8; ++m) {
      SCOPED_TRACE(std::string(c.value) + " to " + c.exp + " mode " + std::to_string(m));
      EXPECT_EQ(D(c.value).quantize(D(c.exp), kModes[m]).to_sci_string(), c.results[m]);
    }
  }
  // Quantizing to a smaller exponent pads with zeros; the default is half-even.
  EXPECT_EQ(D("1.5").quantize(D("0.001")).to_sci_string(), "1.500");
  EXPECT_EQ(D("150000000").quantize(D("1E-8")).to_sci_string(), "150000000.00000000");
  // Takes the exponent as a number. 0.125 is a tie, and half-even keeps the even digit 2.
  EXPECT_EQ(D("0.125").quantize_exponent(-2).to_sci_string(), "0.12");
  EXPECT_TRUE(D("NaN").quantize(D("1")).is_nan());
  // An infinity cannot take a finite exponent, but quantizing one infinity to another returns it
  // unchanged, sign included.
  EXPECT_THROW(D("Infinity").quantize(D("1")), DecimalError);
  EXPECT_EQ(D("-Infinity").quantize(D("Infinity")).to_sci_string(), "-Infinity");
  // Scaling a non-zero coefficient beyond the digit bound is refused.
  EXPECT_THROW(D("1E+1000000").quantize_exponent(0), DecimalError);
  // A zero coefficient stays zero at whatever scale, so the same exponent that is refused for 1 is
  // fine here.
  EXPECT_EQ(D("0E+1000000").quantize_exponent(0).to_sci_string(), "0");
}

namespace {
struct DivCase {
  const char* a;
  const char* b;
  const char* q;
};
// Exact quotients aim for the exponent of a minus the exponent of b and use more digits only if
// needed. So 1.00 / 2 gives 0.50, and 5 / 0.5 gives 1E+1 because 0 - (-1) = 1. Inexact ones fill
// 28 significant digits, not counting leading zeros.
const DivCase kDivCases[] = {
    {"1", "3", "0.3333333333333333333333333333"},
    {"2", "3", "0.6666666666666666666666666667"},
    {"10", "4", "2.5"},
    {"1.00", "2", "0.50"},
    {"1", "8", "0.125"},
    {"100", "1E2", "1.00"},
    {"-7", "3", "-2.333333333333333333333333333"},
    {"1E-8", "100000000", "1E-16"},
    {"0", "5", "0"},
    {"0.00", "1E2", "0.0000"},
    {"123456789.00000000", "100000", "1234.56789000"},
    {"1", "7", "0.1428571428571428571428571429"},
    {"22", "7", "3.142857142857142857142857143"},
    {"150000000", "100000000", "1.5"},
    {"-1", "-3", "0.3333333333333333333333333333"},
    {"1E+30", "3", "3.333333333333333333333333333E+29"},
    {"5", "0.5", "1E+1"},
    {"0.5", "5", "0.1"},
    {"1", "Infinity", "0E-1000026"},
};
}  // namespace

TEST(Decimal, DivisionRoundsToTwentyEightDigits) {
  for (const auto& c : kDivCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ((D(c.a) / D(c.b)).to_sci_string(), c.q);
  }
  // The precision counts significant digits, and the rounding mode decides the last one: 0.66667
  // by default, 0.66666 when rounding down.
  EXPECT_EQ(Decimal::divide(D("2"), D("3"), 5).to_sci_string(), "0.66667");
  EXPECT_EQ(Decimal::divide(D("2"), D("3"), 5, Rounding::ROUND_DOWN).to_sci_string(), "0.66666");
  // 9.99995 rounds up to a carry into a new digit.
  EXPECT_EQ(Decimal::divide(D("19.9999"), D("2"), 4).to_sci_string(), "10.00");
  EXPECT_THROW(D("1") / D("0"), DecimalError);
  // Zero divided by zero throws as well; it does not produce NaN.
  EXPECT_THROW(D("0") / D("0.0"), DecimalError);
  EXPECT_THROW(D("Infinity") / D("-Infinity"), DecimalError);
  EXPECT_EQ((D("-Infinity") / D("2")).to_sci_string(), "-Infinity");
  // A NaN operand is handled before the check for a zero divisor, so this returns NaN instead of
  // throwing.
  EXPECT_TRUE((D("NaN") / D("0")).is_nan());
}

namespace {
struct ArithCase {
  const char* a;
  const char* b;
  const char* sum;
  const char* diff;
  const char* product;
};
// Sums take the smaller exponent and products add the exponents: 1.10 * 2.205 has -2 + -3 = -5,
// hence 2.42550 with its trailing zero. Results are exact and not cut to 28 digits, as the
// 39-digit sum shows. Adding zeros gives -0 only when both are negative, and a zero with a huge
// exponent does not force a huge alignment.
const ArithCase kArithCases[] = {
    {"1.10", "2.205", "3.305", "-1.105", "2.42550"},
    {"1", "-1", "0", "2", "-1"},
    {"-0", "-0", "-0", "0", "0"},
    {"-0", "0", "0", "-0", "-0"},
    {"0.00", "1", "1.00", "-1.00", "0.00"},
    {"1E+2", "1", "101", "99", "1E+2"},
    {"-5.5", "2.25", "-3.25", "-7.75", "-12.375"},
    {"123456789012345678901234567890", "0.000000001", "123456789012345678901234567890.000000001",
     "123456789012345678901234567889.999999999", "123456789012345678901.234567890"},
    {"1E-8", "-1E-8", "0E-8", "2E-8", "-1E-16"},
    {"0E+1000000", "1", "1", "-1", "0E+1000000"},
};
}  // namespace

TEST(Decimal, ExactAddSubtractMultiply) {
  for (const auto& c : kArithCases) {
    SCOPED_TRACE(std::string(c.a) + " op " + c.b);
    EXPECT_EQ((D(c.a) + D(c.b)).to_sci_string(), c.sum);
    EXPECT_EQ((D(c.a) - D(c.b)).to_sci_string(), c.diff);
    EXPECT_EQ((D(c.a) * D(c.b)).to_sci_string(), c.product);
  }
  Decimal acc = D("0.1");
  acc += D("0.2");
  EXPECT_EQ(acc, D("0.3"));
  // The integer converts to a Decimal with exponent 0, so the result keeps one decimal place and
  // reads 3.0.
  acc *= 10;
  EXPECT_EQ(acc.to_sci_string(), "3.0");
  acc -= D("3");
  EXPECT_TRUE(acc.is_zero());
}

TEST(Decimal, SpecialValuesInArithmetic) {
  EXPECT_TRUE((D("NaN") + D("1")).is_nan());
  EXPECT_TRUE((D("1") * D("NaN")).is_nan());
  EXPECT_EQ((D("Infinity") + D("1E+100")).to_sci_string(), "Infinity");
  EXPECT_EQ((D("-Infinity") * D("-2")).to_sci_string(), "Infinity");
  // Undefined operations on infinities throw instead of returning NaN, so NaN in a result comes
  // from a NaN operand in these cases.
  EXPECT_THROW(D("Infinity") - D("Infinity"), DecimalError);
  EXPECT_THROW(D("Infinity") * D("0"), DecimalError);
  // Aligning exponents a million digits apart would need a huge coefficient.
  EXPECT_THROW(D("1E+1000000") + D("1"), DecimalError);
}

TEST(Decimal, SignsOfZeroAndNegation) {
  EXPECT_EQ((-D("0")).to_sci_string(), "0");
  // Unary minus turns either zero into a positive zero. copy_negate below flips the sign and
  // nothing else, which is how 0 becomes -0.
  EXPECT_EQ((-D("-0")).to_sci_string(), "0");
  EXPECT_EQ((-D("1.5")).to_sci_string(), "-1.5");
  EXPECT_EQ(D("0").copy_negate().to_sci_string(), "-0");
  EXPECT_EQ(D("-2.50").abs().to_sci_string(), "2.50");
  EXPECT_EQ(D("-0"), D("0"));
  EXPECT_TRUE(D("-0").is_signed());
}

TEST(Decimal, ComparisonIsNumeric) {
  EXPECT_EQ(D("1.10"), D("1.1"));
  EXPECT_FALSE(D("1.10").same_representation(D("1.1")));
  // Unlike ==, this compares the stored form, so NaN matches itself.
  EXPECT_TRUE(D("NaN").same_representation(D("NaN")));
  EXPECT_LT(D("-1"), D("-0.5"));
  EXPECT_LT(D("0.999"), D("1"));
  EXPECT_GT(D("1E+3"), D("999.9999"));
  EXPECT_LT(D("-1E+3"), D("-999.9999"));
  EXPECT_LT(D("-Infinity"), D("-1E+999999"));
  // Expanding such an exponent into digits would not be practical, so magnitudes have to be
  // compared without aligning the operands.
  EXPECT_GT(D("Infinity"), D("1E+999999999"));
  EXPECT_LT(D("1E-999999999"), D("1E+999999999"));  // decided by the exponents alone
  EXPECT_EQ(D("Infinity"), D("Infinity"));
  EXPECT_NE(D("NaN"), D("NaN"));
  // NaN has no place in the order, which is why the result is a partial ordering and why < is
  // false as well.
  EXPECT_EQ(D("NaN") <=> D("1"), std::partial_ordering::unordered);
  EXPECT_FALSE(D("NaN") < D("1"));
  EXPECT_EQ(D("100"), Decimal(100));
}

TEST(Decimal, FixedPointText) {
  // 1.005 and 1.015 are exact ties in decimal, and half-even sends them to 1.00 and 1.02. The sign
  // stays even when the rounded digits are all zero, and special values ignore the number of
  // places.
  struct {
    const char* value;
    int places;
    const char* text;
  } cases[] = {
      {"1.005", 2, "1.00"},  {"1.015", 2, "1.02"}, {"-0.001", 2, "-0.00"},        {"2.5", 0, "2"},
      {"3.5", 0, "4"},       {"1E+3", 2, "1000.00"}, {"0.125", 2, "0.12"},         {"1234.56789", 2, "1234.57"},
      {"-1.5", 0, "-2"},     {"NaN", 2, "NaN"},      {"-Infinity", 2, "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(D(c.value).to_fixed(c.places), c.text);
  }
  EXPECT_EQ(D("1.005").to_fixed(2, Rounding::ROUND_UP), "1.01");
}

TEST(Decimal, NormalizeRoundAndIntegers) {
  EXPECT_EQ(D("1.200").normalize().to_sci_string(), "1.2");
  EXPECT_EQ(D("-0.00").normalize().to_sci_string(), "-0");
  // Zeros before the decimal point are stripped too and move into the exponent: 120 becomes 12 *
  // 10^1.
  EXPECT_EQ(D("120").normalize().to_sci_string(), "1.2E+2");
  EXPECT_EQ(D("1000000000000000000000000000000").normalize().to_sci_string(), "1E+30");
  EXPECT_EQ(D("1.234567890123456789012345678901").round_to_precision(28).to_sci_string(),
            "1.234567890123456789012345679");
  // Rounding carries 9.99 up to 10.0, which has three digits, so one more zero must go to keep the
  // precision of two.
  EXPECT_EQ(D("9.99").round_to_precision(2).to_sci_string(), "10");
  EXPECT_EQ(D("1.5").to_integral().to_sci_string(), "2");
  EXPECT_EQ(D("2.5").to_integral().to_sci_string(), "2");
  // A positive exponent already means an integer, so the value comes back without being expanded.
  EXPECT_EQ(D("1E+3").to_integral().to_sci_string(), "1E+3");

  // Integer conversion drops the fraction and moves toward zero; rounding would have given -3.
  EXPECT_EQ(D("-2.7").to_integer(), -2);
  EXPECT_EQ(D("1E+3").to_int64(), 1000);
  EXPECT_EQ(D("1E-40").to_int64(), 0);
  EXPECT_EQ(D("9223372036854775807").to_int64(), std::numeric_limits<int64_t>::max());
  // One above the largest int64_t value must throw, not wrap around.
  EXPECT_THROW(D("9223372036854775808").to_int64(), DecimalError);
  EXPECT_THROW(D("1E+999999999").to_int64(), DecimalError);
  EXPECT_THROW(D("NaN").to_integer(), DecimalError);
  EXPECT_TRUE(D("1.000").is_integer());
  EXPECT_TRUE(D("1E+5").is_integer());
  EXPECT_FALSE(D("1.001").is_integer());
  EXPECT_FALSE(D("1E-999999999").is_integer());
  EXPECT_FALSE(D("Infinity").is_integer());
  // The power of ten of the leading digit: 2 for the hundreds in 123.45, -3 for the first non-zero
  // digit of 0.00123.
  EXPECT_EQ(D("123.45").adjusted(), 2);
  EXPECT_EQ(D("0.00123").adjusted(), -3);
  // Shifts only the exponent, from -1 to -9, so the digits stay exact.
  EXPECT_EQ(D("1.5").scaleb(-8).to_sci_string(), "1.5E-8");
}

TEST(Decimal, ToDouble) {
  EXPECT_DOUBLE_EQ(D("1.5").to_double(), 1.5);
  EXPECT_DOUBLE_EQ(D("-0.1").to_double(), -0.1);
  // Values beyond the range of double become infinity, and those too small become zero; neither
  // throws.
  EXPECT_TRUE(std::isinf(D("1E+400").to_double()));
  EXPECT_EQ(D("1E-400").to_double(), 0.0);
  // Needs isnan, because NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(D("NaN").to_double()));
  EXPECT_EQ(D("-Infinity").to_double(), -std::numeric_limits<double>::infinity());
}
