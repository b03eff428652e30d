/*
 * Pins down the exact text that amounts, display units, fee rates, dates and ages are turned into.
 * The tests run rows of arguments through the formatter and compare the result with a literal,
 * except the integer path test, which checks one route against the other. Two pieces of
 * process-wide state are changed on the way: the decimal separator, which each test that sets it
 * puts back with a last call, and the time zone, which a scope object restores. A test that left
 * either of them changed would alter the results of the tests that run after it in the same
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/format.h"

using namespace vantorel;

namespace {
// Decimals are built from text so that the value is exact. A double such as 1.35 has no exact
// binary form, and the rounding rows depend on true halves.
Decimal D(const char* s) { return Decimal::from_string(s); }

// One row for format_satoshis: its six arguments in call order, then the expected text. Two tables
// share it, so a new argument has to be added here and in both loops.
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
  // With whitespaces set, the decimals are first filled with blanks to decimal_point places, then
  // the left side is filled to 15 characters. So 1.5 with 8 places gets 7 blanks after it, making
  // 10 characters, and 5 before it. The row for 21000000.00 is already 17 characters long after
  // the first step and gets none on the left. The separator stays even when no decimals follow,
  // and the minus sign survives rounding to zero, as "-0." shows.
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
    // All rows share one assertion, so the trace text is what tells which row failed. Rows with
    // the same expected text can't be told apart by it.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_satoshis(c.x, c.num_zeros, c.decimal_point, c.precision, c.is_diff, c.whitespaces), c.text);
  }
}

// Whole base units take an integer path; it must give the text of the exact
// decimal path for every sign, size and unit.
TEST(FormatSatoshis, IntegerPathMatchesDecimalPath) {
  // The two int64 limits are here because the smallest value has no positive counterpart: code
  // that simply negates it to get the magnitude would overflow. 99 is one short of a whole unit at
  // two decimals.
  const int64_t values[] = {0,       1,          -1,         99,         -100000000, 100000000,
                            123456789, -987654321012, 2100000000000000, std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min(), 50, -5};
  // Also with more zeros asked for than there are decimals, and with a
  // separator of more than one byte.
  for (const char* separator : {"", ",", "\u066b"}) {
    // The separator is set before the inner loops, so both sides of every comparison below are
    // formatted with the same one. U+066B takes two bytes in UTF-8, which would show up a route
    // that counts it as one.
    set_locale_decimal_point_for_tests(separator);
    for (int64_t v : values) {
      for (int dp : {1, 2, 5, 8}) {
        for (int zeros : {0, 2, 10}) {
          for (bool diff : {false, true}) {
            for (bool ws : {false, true}) {
              SCOPED_TRACE(testing::Message() << v << " dp=" << dp << " zeros=" << zeros << " diff=" << diff
                                              << " ws=" << ws << " separator=" << separator);
              // The argument type selects the route: a plain int64_t goes in as whole base units,
              // the same number wrapped in Decimal as an exact decimal. Neither side is a literal,
              // so this proves only that the routes agree; the tables hold the texts themselves.
              EXPECT_EQ(format_satoshis(v, zeros, dp, std::nullopt, diff, ws),
                        format_satoshis(Decimal(v), zeros, dp, std::nullopt, diff, ws));
            }
          }
        }
      }
    }
  }
  // Needed by LocaleSeparator, which begins by expecting a full stop.
  set_locale_decimal_point_for_tests("");
}

TEST(FormatSatoshis, LocaleSeparator) {
  // Also a check that earlier tests have cleaned up. The checks in this test are EXPECT and not
  // ASSERT, so a failure doesn't leave the function before the separator is reset.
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
  // The plain form drops a separator with nothing after it: 10 with one decimal place is "1", not
  // "1.". A value too small for the digits that are written, here 1 at 20 places, comes out as
  // "0".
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
  // An empty amount is an error in the plain form, while format_satoshis writes "unknown" for it.
  // The maximum marker is accepted by both.
  EXPECT_THROW(format_satoshis_plain(Amount()), TypeError);
  EXPECT_THROW(format_satoshis(1, 0, -1), ValueError);
}

TEST(FormatSatoshis, AmountArguments) {
  EXPECT_TRUE(Amount::from_json(json(nullptr)).is_none());
  EXPECT_TRUE(Amount::from_json(json("!")).is_max());
  EXPECT_EQ(Amount::from_json(json(5)).decimal(), Decimal(5));
  EXPECT_EQ(Amount::from_json(json_decimal(D("1.5"))).decimal(), D("1.5"));
  EXPECT_EQ(Amount::from_json(json("2.5")).decimal(), D("2.5"));
  // A JSON floating-point number is refused because it may already have lost the exact value. The
  // same kind of amount is accepted as a decimal or as a string, as the two lines above show.
  EXPECT_THROW(Amount::from_json(json(1.5)), TypeError);
  EXPECT_THROW(Amount("abc"), DecimalError);
  // The maximum has no numeric value, so decimal() is empty for it and callers must check before
  // they use the result.
  EXPECT_FALSE(Amount(SPEND_MAX).decimal().has_value());
}

// ---- Options of format_satoshis not covered above.

TEST(FormatSatoshis, OptionCombinations) {
  // The first row traced: 150000000 is 1.50 at precision 2, stripping leaves 1.5, the three forced
  // zeros make 1.500, and the sign goes in front. In the half-to-even rows 125 is 1.25 and goes
  // down to 1.2, while 135 is 1.35 and goes up to 1.4.
  const FormatCase cases[] = {
      // num_zeros pads after rounding and stripping.
      {150000000, 3, 8, 2, true, false, "+1.500"},
      {0, 2, 8, {}, false, false, "0.00"},
      {123456789, 2, 8, {}, false, false, "1.23456789"},
      // Negative amounts with the column padding.
      {-150000000, 0, 8, {}, false, true, "    -1.5       "},
      {150000000, 0, 8, {}, true, true, "    +1.5       "},
      // Precision beyond the decimal point adds nothing but the separator.
      {5, 0, 0, 3, false, false, "5."},
      // An exact decimal is not rounded to 8 places first.
      {D("1.000000005"), 0, 0, 9, false, false, "1.000000005"},
      // Rounding at the requested precision is half to even.
      {125, 0, 2, 1, false, false, "1.2"},
      {135, 0, 2, 1, false, false, "1.4"},
      // uLTC and sat.
      {123456789, 0, 2, {}, false, false, "1234567.89"},
      {123456789, 0, 0, {}, false, false, "123456789."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_satoshis(c.x, c.num_zeros, c.decimal_point, c.precision, c.is_diff, c.whitespaces), c.text);
  }
}

// ---- Display units.

TEST(BaseUnits, TableAndMenuOrder) {
  const auto units = base_units();
  // ASSERT stops the test here if the size differs, since the loop below indexes four entries.
  ASSERT_EQ(units.size(), 4u);
  // Order matters: the rows are compared by index, from the largest unit to the smallest, with
  // both the table and the name list.
  const std::pair<const char*, int> expected[] = {{"LTC", 8}, {"mLTC", 5}, {"uLTC", 2}, {"sat", 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(units[i].name, expected[i].first);
    EXPECT_EQ(units[i].decimal_point, expected[i].second);
    EXPECT_EQ(base_units_list()[i], expected[i].first);
    // The two lookups have to be inverses of each other, so each row is checked in both
    // directions.
    EXPECT_EQ(decimal_point_to_base_unit_name(expected[i].second), expected[i].first);
    EXPECT_EQ(base_unit_name_to_decimal_point(expected[i].first), expected[i].second);
    EXPECT_TRUE(is_base_unit_decimal_point(expected[i].second));
  }
  EXPECT_EQ(DECIMAL_POINT_DEFAULT, 8);
}

TEST(BaseUnits, UnknownValuesCarryTheValue) {
  // These are the gaps between the valid values 0, 2, 5 and 8, plus one value beyond each end.
  for (int dp : {1, 3, 4, 6, 7, 9, -1}) {
    SCOPED_TRACE(dp);
    EXPECT_FALSE(is_base_unit_decimal_point(dp));
    try {
      decimal_point_to_base_unit_name(dp);
      // Reached only when the call returned normally. ADD_FAILURE doesn't end the test, so the
      // remaining values are still tried.
      ADD_FAILURE() << "no exception";
    } catch (const UnknownBaseUnit& e) {
      // The message is the bare value with no words around it, so -1 gives "-1". Code that shows
      // it to a user has to add its own wording.
      EXPECT_EQ(std::string(e.what()), std::to_string(dp));
    }
  }
  // Names are exact: no other case, no old names, no blanks.
  for (const char* name : {"ltc", "MLTC", "bits", "BTC", "", " LTC", "sats"}) {
    SCOPED_TRACE(name);
    try {
      base_unit_name_to_decimal_point(name);
      ADD_FAILURE() << "no exception";
    } catch (const UnknownBaseUnit& e) {
      EXPECT_EQ(std::string(e.what()), name);
    }
  }
}

// ---- Fee rates.

TEST(FormatFeeSatoshis, Table) {
  // Rounding is half to even at the given precision: 1.255 at two places lies midway between 1.25
  // and 1.26 and takes the even 1.26, and 0.05 at one place goes to zero, leaving "0.". Precision
  // 0 doesn't round at all, so 1.234 stays whole.
  struct {
    Amount fee;
    int num_zeros;
    int precision;
    const char* text;
  } cases[] = {
      {2, 0, 1, "2."},
      {2, 1, 1, "2.0"},
      // At most one forced zero.
      {2, 3, 1, "2.0"},
      {D("1.25"), 0, 1, "1.2"},
      {D("1.35"), 0, 1, "1.4"},
      {D("1.25"), 3, 1, "1.2"},
      {D("0.05"), 0, 1, "0."},
      {D("100"), 0, 1, "100."},
      {D("1.234"), 0, 1, "1.2"},
      {D("1.255"), 0, 2, "1.26"},
      {D("1.234"), 0, 0, "1.234"},
      {Amount(), 0, 1, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_fee_satoshis(c.fee, c.num_zeros, c.precision), c.text);
  }
  EXPECT_EQ(format_fee_satoshis(D("1.5")), "1.5");  // defaults: no zeros, FEERATE_PRECISION
  EXPECT_EQ(FEERATE_PRECISION, 1);
}

TEST(FormatFeeSatoshis, UsesTheLocaleSeparator) {
  // Fee rates go through the same process-wide separator as amounts, so it is reset at the end
  // here too.
  set_locale_decimal_point_for_tests(",");
  EXPECT_EQ(format_fee_satoshis(2), "2,");
  EXPECT_EQ(format_fee_satoshis(D("1.5")), "1,5");
  set_locale_decimal_point_for_tests("");
}

TEST(QuantizeFeerate, HalvesGoTowardTheSmallerMagnitude) {
  // This differs from the display rounding above: 1.35 becomes 1.3 here but is shown as 1.4 by
  // format_fee_satoshis. Only an exact half goes toward zero; 1.251 is past the half and becomes
  // 1.3.
  struct {
    Decimal in;
    const char* out;
  } cases[] = {
      {D("1.25"), "1.2"}, {D("1.35"), "1.3"},   {D("1.251"), "1.3"}, {D("1.26"), "1.3"},
      {D("1.24"), "1.2"}, {D("-1.25"), "-1.2"}, {D("-1.26"), "-1.3"}, {D("1.234"), "1.2"},
      {D("0.05"), "0.0"}, {D("0.06"), "0.1"},   {Decimal(2), "2.0"},  {D("1000.05"), "1000.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // Comparing text instead of values also checks the number of decimals: 2 and 2.0 are equal as
    // numbers, but the result must carry one decimal place.
    EXPECT_EQ(quantize_feerate(c.in).to_sci_string(), c.out);
    EXPECT_EQ(quantize_feerate(std::optional<Decimal>(c.in))->to_sci_string(), c.out);
  }
  EXPECT_EQ(quantize_feerate(int64_t{7}).to_sci_string(), "7.0");
  // The optional overload passes an empty value through instead of throwing or returning zero.
  EXPECT_FALSE(quantize_feerate(std::optional<Decimal>()).has_value());
}

// ---- Dates and ages.

namespace {

// Sets the process time zone for the life of the object and restores it.
class TimeZoneScope {
 public:
  // The old value is copied into a string because the pointer from getenv may become invalid once
  // setenv runs. tzset makes the C library read the new zone.
  explicit TimeZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again, not left as an empty one, since the two
  // can mean different zones. Scopes must end in the reverse order of their creation.
  ~TimeZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the environment a second time, possibly in the middle of another scope.
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

constexpr int64_t kSince = 1'600'000'000;  // 2020-09-13 12:26:40 UTC

}  // namespace

TEST(FormatTime, LocalDateHoursAndMinutes) {
  TimeZoneScope tz("UTC");
  // Seconds are dropped toward the past, not toward zero: 59 is still 00:00, and -1 belongs to
  // 23:59 of the day before. The range ends are tested on both sides, because one second further
  // gives "Unknown" and not a five-digit year or a year 0.
  struct {
    std::optional<int64_t> ts;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00"},
      {59, "1970-01-01 00:00"},
      {1234567890, "2009-02-13 23:31"},
      {-1, "1969-12-31 23:59"},
      {-62135596800, "0001-01-01 00:00"},  // the first representable second
      {253402300799, "9999-12-31 23:59"},  // the last
      {253402300800, "Unknown"},
      {-62135596801, "Unknown"},
      {std::nullopt, "Unknown"},
      {std::numeric_limits<int64_t>::max(), "Unknown"},
      {std::numeric_limits<int64_t>::min(), "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_time(c.ts), c.text);
  }
}

TEST(FormatTime, FollowsTheLocalZone) {
  {
    TimeZoneScope tz("XYZ-02");  // POSIX form: two hours east of UTC
    EXPECT_EQ(format_time(0), "1970-01-01 02:00");
    // This moment is 23:31:30 UTC on 13 February, so two hours further east it is already 01:31:30
    // on the 14th. The date has to move along with the hour.
    const auto tm = timestamp_to_datetime(1234567890);
    ASSERT_TRUE(tm.has_value());
    EXPECT_EQ(tm->tm_year + 1900, 2009);
    EXPECT_EQ(tm->tm_mon + 1, 2);
    EXPECT_EQ(tm->tm_mday, 14);
    EXPECT_EQ(tm->tm_hour, 1);
    EXPECT_EQ(tm->tm_min, 31);
    EXPECT_EQ(tm->tm_sec, 30);
  }
  // The inner block has ended by now, so its zone was restored before this one is set.
  TimeZoneScope tz("UTC");
  EXPECT_EQ(format_time(0), "1970-01-01 00:00");
  EXPECT_FALSE(timestamp_to_datetime(std::nullopt).has_value());
}

TEST(Age, DifferenceTexts) {
  TimeZoneScope tz("UTC");
  // Seconds are first rounded to whole minutes, half to even, and the wording is picked from those
  // minutes. So 44 minutes 30 seconds counts as 44, and one second more counts as 45, which is
  // where "about 1 hour" begins. The rows come in pairs around such limits, for example 89 and 90
  // minutes or 1439 and 1440.
  struct {
    int64_t seconds_ago;  // negative: ahead
    bool include_seconds;
    const char* text;
  } cases[] = {
      {30, false, "less than a minute ago"},
      {30, true, "30 seconds ago"},  // 0.5 minutes rounds to 0
      {0, true, "in 0 seconds"},     // not before `since`: "in ..."
      {0, false, "in less than a minute"},
      {31, false, "1 minutes ago"},
      {-90, false, "in 2 minutes"},  // 1.5 rounds to 2
      {150, false, "2 minutes ago"},  // 2.5 rounds to 2
      {210, false, "4 minutes ago"},  // 3.5 rounds to 4
      {44 * 60, false, "44 minutes ago"},
      {44 * 60 + 30, false, "44 minutes ago"},
      {44 * 60 + 31, false, "about 1 hour ago"},
      {45 * 60, false, "about 1 hour ago"},
      {45 * 60, true, "about 1 hour ago"},
      {89 * 60, false, "about 1 hour ago"},
      {90 * 60, false, "about 2 hours ago"},
      {150 * 60, false, "about 2 hours ago"},  // 2.5 hours
      {210 * 60, false, "about 4 hours ago"},  // 3.5 hours
      {1439 * 60, false, "about 24 hours ago"},
      {1440 * 60, false, "1 day ago"},
      {2879 * 60, false, "1 day ago"},
      {2880 * 60, false, "2 days ago"},
      {3600 * 60, false, "2 days ago"},  // 2.5 days
      {5040 * 60, false, "4 days ago"},  // 3.5 days
      {43219 * 60, false, "30 days ago"},
      {43220 * 60, false, "about 1 month ago"},
      {86399 * 60, false, "about 1 month ago"},
      {86400 * 60, false, "2 months ago"},
      {525599 * 60, false, "12 months ago"},
      {525600 * 60, false, "about 1 year ago"},
      {1051199 * 60, false, "about 1 year ago"},
      {1051200 * 60, false, "over 2 years ago"},
      {int64_t{5256000} * 60, false, "over 10 years ago"},
      {-45 * 60, false, "in about 1 hour"},
      {-2880 * 60, false, "in 2 days"},
      {-1051200 * 60, false, "in over 2 years"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Subtracting makes a positive seconds_ago lie in the past and a negative one in the future.
    EXPECT_EQ(age(kSince - c.seconds_ago, kSince, std::nullopt, c.include_seconds), c.text);
    // A fixed zone gives the same difference.
    EXPECT_EQ(age(kSince - c.seconds_ago, kSince, 3600, c.include_seconds), c.text);
  }
}

TEST(Age, UnknownAndDefaults) {
  TimeZoneScope tz("UTC");
  EXPECT_EQ(age(std::nullopt), "Unknown");
  EXPECT_EQ(age(std::nullopt, kSince, 0, true), "Unknown");
  // Either end being out of range is enough for "Unknown".
  EXPECT_EQ(age(253402300800, kSince), "Unknown");
  EXPECT_EQ(age(kSince, 253402300800), "Unknown");
  // `since` defaults to now.
  const auto now = static_cast<int64_t>(std::time(nullptr));
  // age reads the clock itself, a little later than `now`. That does no harm: a few seconds more
  // still round to 10 minutes, and a few less still round to 3 days below.
  EXPECT_EQ(age(now - 600), "10 minutes ago");
  EXPECT_EQ(age(now + 3 * 86400), "in 3 days");
}

TEST(Age, WallClockDifferenceInTheTargetZone) {
  // US Eastern rules written out, so no zone database is needed: clocks go
  // from 02:00 to 03:00 on 2021-03-14 (07:00 UTC).
  TimeZoneScope tz("EST5EDT,M3.2.0,M11.1.0");
  // 06:00 UTC, one hour before the clocks change.
  const int64_t before = 1615701600;  // 2021-03-14 01:00 EST
  const int64_t after = before + 3600;  // 03:00 EDT, one real hour later
  EXPECT_EQ(format_time(before), "2021-03-14 01:00");
  EXPECT_EQ(format_time(after), "2021-03-14 03:00");
  // The age comes from the local clock readings, 01:00 and 03:00, not from the 3600 seconds that
  // passed.
  EXPECT_EQ(age(before, after), "about 2 hours ago");
  // In a fixed zone the wall clocks are one hour apart.
  EXPECT_EQ(age(before, after, -5 * 3600), "about 1 hour ago");
  EXPECT_EQ(age(before, after, 0), "about 1 hour ago");
}

TEST(TimeDifference, SignIsIgnored) {
  EXPECT_EQ(time_difference(-150), "2 minutes");
  EXPECT_EQ(time_difference(150), "2 minutes");
  EXPECT_EQ(time_difference(-5, true), "5 seconds");
  // The smallest int64 has a magnitude that doesn't fit the type, so a plain negation would
  // overflow. The two limits differ by one second in magnitude, which vanishes in a text that
  // counts years.
  EXPECT_EQ(time_difference(std::numeric_limits<int64_t>::min()), time_difference(std::numeric_limits<int64_t>::max()));
}
