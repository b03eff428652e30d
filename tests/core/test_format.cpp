#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/format.h"

using namespace vantorel;

namespace {
Decimal D(const char* s) { return Decimal::from_string(s); }

struct FormatCase {
  Amount x;
  int num_zeros;
  int decimal_point;
  std::optional<int> precision;
  bool is_diff;
  bool whitespaces;
  const char* text;
};
}  // namespace

TEST(FormatSatoshis, Table) {
  const FormatCase cases[] = {
      {Amount(), 0, 8, {}, false, false, "unknown"},
      {std::optional<int64_t>{}, 0, 8, {}, false, false, "unknown"},
      {"!", 0, 8, {}, false, false, "max"},
      {SPEND_MAX, 0, 8, {}, false, false, "max"},
      {0, 0, 8, {}, false, false, "0."},
      {100000000, 0, 8, {}, false, false, "1."},
      {100000000, 2, 8, {}, false, false, "1.00"},
      {150000000, 0, 8, {}, false, false, "1.5"},
      {std::optional<int64_t>{150000000}, 0, 8, {}, false, false, "1.5"},
      {100000000, 0, 8, {}, true, false, "+1."},
      {-50000000, 0, 8, {}, false, false, "-0.5"},
      {-50000000, 0, 8, {}, true, false, "-0.5"},
      {0, 0, 8, {}, true, false, "+0."},
      {123456789, 0, 5, {}, false, false, "1234.56789"},
      {123456789, 0, 5, 2, false, false, "1234.57"},
      {1, 0, 8, {}, false, false, "0.00000001"},
      {1, 0, 8, 2, false, false, "0."},
      {-1, 0, 8, 2, false, false, "-0."},
      {150000000, 0, 8, {}, false, true, "     1.5       "},
      {123456789, 0, 5, {}, false, true, "     1234.56789"},
      {1234, 0, 0, {}, false, true, "          1234."},
      {2100000000000000, 2, 8, {}, false, true, "21000000.00      "},
      // Fee rates: decimal point 0, one decimal, half to even.
      {2, 0, 0, 1, false, false, "2."},
      {2, 1, 0, 1, false, false, "2.0"},
      {D("1.25"), 0, 0, 1, false, false, "1.2"},
      {D("1.35"), 0, 0, 1, false, false, "1.4"},
      // Precision 0 asks for no decimals: the quotient is written as it is.
      {D("1.5"), 0, 0, 0, false, false, "1.5"},
      {D("0.123456789"), 0, 0, {}, false, false, "0.123456789"},
      {5, 0, 2, {}, false, false, "0.05"},
      {"150000000", 0, 8, {}, false, false, "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_satoshis(c.x, c.num_zeros, c.decimal_point, c.precision, c.is_diff, c.whitespaces), c.text);
  }
}

TEST(FormatSatoshis, LocaleSeparator) {
  EXPECT_EQ(locale_decimal_point(), ".");
  set_locale_decimal_point_for_tests(",");
  EXPECT_EQ(format_satoshis(150000000), "1,5");
  EXPECT_EQ(format_satoshis(100000000, 0, 8, {}, true), "+1,");
  // The plain form always uses a full stop.
  EXPECT_EQ(format_satoshis_plain(150000000), "1.5");
  set_locale_decimal_point_for_tests("");
  EXPECT_EQ(format_satoshis(150000000), "1.5");
}

TEST(FormatSatoshis, PlainForm) {
  struct {
    Amount x;
    int dp;
    const char* text;
  } cases[] = {
      {1, 8, "0.00000001"},
      {100000000, 8, "1"},
      {150000000, 8, "1.5"},
      {0, 8, "0"},
      {-1, 8, "-0.00000001"},
      {-100000000, 8, "-1"},
      {123456789, 5, "1234.56789"},
      {1, 20, "0"},
      {D("0.5"), 0, "0.5"},
      {10, 1, "1"},
      {"!", 8, "max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_satoshis_plain(c.x, c.dp), c.text);
  }
  EXPECT_THROW(format_satoshis_plain(Amount()), TypeError);
  EXPECT_THROW(format_satoshis(1, 0, -1), ValueError);
}

TEST(FormatSatoshis, AmountArguments) {
  EXPECT_TRUE(Amount::from_json(json(nullptr)).is_none());
  EXPECT_TRUE(Amount::from_json(json("!")).is_max());
  EXPECT_EQ(Amount::from_json(json(5)).decimal(), Decimal(5));
  EXPECT_EQ(Amount::from_json(json_decimal(D("1.5"))).decimal(), D("1.5"));
  EXPECT_EQ(Amount::from_json(json("2.5")).decimal(), D("2.5"));
  EXPECT_THROW(Amount::from_json(json(1.5)), TypeError);
  EXPECT_THROW(Amount("abc"), DecimalError);
  EXPECT_FALSE(Amount(SPEND_MAX).decimal().has_value());
}
