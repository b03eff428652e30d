// Amount, unit, fee-rate, date and age texts.
#include "core/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/i18n.h"
#include "core/util.h"

namespace vantorel {

namespace {

// Guards g_separator. Both must stand above g_separator_read_at_start, because its initializer
// already uses them.
std::mutex g_separator_mutex;
std::optional<std::string> g_separator;

// 10^n as an exact decimal, coefficient 1 with exponent n, so dividing an amount by it brings in
// no binary rounding. Zero gives 1.
Decimal pow10_decimal(int n) {
  if (n < 0) throw ValueError("decimal_point must not be negative, not " + std::to_string(n));
  return Decimal::from_parts(false, 1, n);
}

// Reads the separator while the program loads, i.e. in the locale the
// program starts in, before anything (a GUI toolkit, say) changes it.
[[maybe_unused]] const bool g_separator_read_at_start = (locale_decimal_point(), true);

void rstrip(std::string& s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
}

// kBaseUnitNames repeats these names by hand, so a new unit must go into both arrays at the same
// position.
constexpr std::array<BaseUnit, 4> kBaseUnits = {{{"LTC", 8}, {"mLTC", 5}, {"uLTC", 2}, {"sat", 0}}};
constexpr std::array<std::string_view, 4> kBaseUnitNames = {"LTC", "mLTC", "uLTC", "sat"};

// n / d rounded to the nearest integer, halves to even (n >= 0, d > 0).
int64_t div_round_half_even(int64_t n, int64_t d) {
  // Comparing r with d - r instead of 2 * r with d avoids an overflow. With d = 60, n = 90 gives q
  // = 1 and r = 30, a tie with odd q, so 2; n = 150 gives q = 2, a tie with even q, so it stays 2.
  int64_t q = n / d;
  const int64_t r = n % d;
  if (r > d - r || (r == d - r && (q % 2) != 0)) ++q;
  return q;
}

// Local broken-down time of a timestamp with a year in 1..9999.
std::optional<std::tm> local_tm(int64_t timestamp) {
  // Years 1..9999 lie well inside this range; it keeps time_t conversions
  // and the arithmetic below free of overflow.
  constexpr int64_t kLimit = 400'000'000'000;
  if (timestamp < -kLimit || timestamp > kLimit) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  return tm;
}

// Wall-clock seconds of a timestamp in the target zone (as if that wall
// time were UTC), or no value out of range.
std::optional<int64_t> wall_clock_seconds(int64_t timestamp, std::optional<int64_t> tz_offset) {
  const auto tm = local_tm(timestamp);  // the range check, also for a fixed zone
  if (!tm) return std::nullopt;
  // The clamp bounds the offset, so adding it to a timestamp already inside local_tm's range
  // cannot overflow. Without an offset the local zone's offset at this very timestamp counts, so
  // two instants on either side of a clock change get different offsets.
  if (tz_offset) {
    constexpr int64_t kMaxOffset = 7 * 24 * 3600;  // far beyond any real zone
    return timestamp + std::clamp(*tz_offset, -kMaxOffset, kMaxOffset);
  }
  return timestamp + static_cast<int64_t>(tm->tm_gmtoff);
}

}  // namespace

std::span<const BaseUnit> base_units() { return kBaseUnits; }

std::span<const std::string_view> base_units_list() { return kBaseUnitNames; }

std::string decimal_point_to_base_unit_name(int decimal_point) {
  for (const auto& u : kBaseUnits)
    if (u.decimal_point == decimal_point) return std::string(u.name);
  throw UnknownBaseUnit(std::to_string(decimal_point));
}

int base_unit_name_to_decimal_point(std::string_view unit_name) {
  for (const auto& u : kBaseUnits)
    if (u.name == unit_name) return u.decimal_point;
  throw UnknownBaseUnit(std::string(unit_name));
}

bool is_base_unit_decimal_point(int decimal_point) {
  return std::any_of(kBaseUnits.begin(), kBaseUnits.end(),
                     [&](const BaseUnit& u) { return u.decimal_point == decimal_point; });
}

Amount::Amount(std::string_view text) {
  if (text == "!") {
    v_ = SpendMax{};
  } else {
    v_ = Decimal::from_string(text);
  }
}

Amount Amount::from_json(const json& value) {
  if (value.is_null()) return Amount();
  if (value.is_string()) return Amount(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_number_integer() || is_json_decimal(value)) {
    // nlohmann counts unsigned numbers as integers too. They go through json_to_decimal because a
    // value above INT64_MAX does not fit int64_t, so an unsigned 5 becomes a Decimal and integer()
    // returns null for it.
    if (value.is_number_integer() && !value.is_number_unsigned()) return Amount(value.get<int64_t>());
    return Amount(json_to_decimal(value));
  }
  throw TypeError("not an amount: " + text_form(value));
}

std::optional<Decimal> Amount::decimal() const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return Decimal(*i);
  if (const auto* d = std::get_if<Decimal>(&v_)) return *d;
  return std::nullopt;
}

std::string locale_decimal_point() {
  std::lock_guard lock(g_separator_mutex);
  // Once filled, the separator no longer follows setlocale. The text is copied into a string at
  // once because localeconv's result may be overwritten by later calls.
  if (!g_separator) {
    const std::lconv* conv = std::localeconv();
    std::string sep = (conv && conv->decimal_point) ? conv->decimal_point : "";
    g_separator = sep.empty() ? std::string(".") : sep;
  }
  return *g_separator;
}

void set_locale_decimal_point_for_tests(const std::string& separator) {
  std::lock_guard lock(g_separator_mutex);
  if (separator.empty()) {
    g_separator.reset();
  } else {
    g_separator = separator;
  }
}

std::string format_satoshis(const Amount& x, int num_zeros, int decimal_point, std::optional<int> precision,
                            bool is_diff, bool whitespaces) {
  if (x.is_none()) return "unknown";
  if (x.is_max()) return "max";
  const int prec = precision.value_or(decimal_point);
  std::string result;
  // Both integer branches need prec == decimal_point, since then nothing is rounded. The limit of
  // 18 keeps scale within uint64_t. With decimal point 8, 150000000 gives head "1" and digits
  // "50000000", cut to "5", so "1.5"; num_zeros = 2 makes it "1.50".
  if (const int64_t* whole = x.integer();
      whole && prec == decimal_point && decimal_point > 0 && decimal_point <= 18 && !whitespaces) {
    // Whole base units at full precision, the common case of every list of
    // amounts: the text put together with one allocation at most.
    const bool negative = *whole < 0;
    // Negating in unsigned arithmetic gives the right magnitude for INT64_MIN too, where -*whole
    // would overflow.
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(*whole) : static_cast<uint64_t>(*whole);
    uint64_t scale = 1;
    for (int i = 0; i < decimal_point; ++i) scale *= 10;
    char head[24];
    char* end = head;
    if (negative) *end++ = '-';
    else if (is_diff) *end++ = '+';
    end = std::to_chars(end, head + sizeof head, magnitude / scale).ptr;
    // The fraction's digits with trailing zeros dropped, then at least
    // num_zeros of them.
    char digits[20];
    uint64_t fraction = magnitude % scale;
    // Filling from the last digit backwards keeps the fraction's leading zeros: 5 with decimal
    // point 8 gives "00000005".
    for (int i = decimal_point - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    std::size_t length = static_cast<std::size_t>(decimal_point);
    while (length > 0 && digits[length - 1] == '0') --length;
    // num_zeros may be larger than decimal_point, so the missing zeros are appended separately and
    // not read from digits.
    const std::size_t padded = std::max(length, static_cast<std::size_t>(std::max(num_zeros, 0)));
    const std::string separator = locale_decimal_point();
    result.reserve(static_cast<std::size_t>(end - head) + separator.size() + padded);
    result.append(head, end);
    result += separator;
    result.append(digits, length);
    result.append(padded - length, '0');
    return result;
  }
  if (const int64_t* whole = x.integer(); whole && prec == decimal_point && decimal_point > 0 && decimal_point <= 18) {
    // Whole base units at full precision: the fixed-point text straight from
    // the integer (the same text the decimal division gives, much faster).
    const bool negative = *whole < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(*whole) : static_cast<uint64_t>(*whole);
    uint64_t scale = 1;
    for (int i = 0; i < decimal_point; ++i) scale *= 10;
    // Reached only with whitespaces set. Padding the fraction to decimal_point digits makes 5 read
    // "0.00000005"; without it the text would be "0.5".
    result = fmt::format("{}{}.{:0{}d}", negative ? "-" : "", magnitude / scale, magnitude % scale, decimal_point);
  } else {
    Decimal value = *x.decimal();
    if (!x.is_decimal()) value = value.quantize_exponent(-8);
    const Decimal quotient = value / pow10_decimal(decimal_point);
    // Amounts with decimal point 0, fee rates among them, come here with 1 as the divisor. Only a
    // positive prec fixes the number of decimals.
    result = prec > 0 ? quotient.to_fixed(prec) : quotient.to_plain_string();
  }
  if (is_diff && (result.empty() || result[0] != '-')) result.insert(result.begin(), '+');
  // The dot has to be there before zeros are stripped, or "100" would shrink to "1"; with it the
  // text becomes "100.".
  if (result.find('.') == std::string::npos) result.push_back('.');
  rstrip(result, '0');
  const auto dot = result.find('.');
  std::string integer_part = result.substr(0, dot);
  std::string fract_part = result.substr(dot + 1);
  if (num_zeros > 0 && fract_part.size() < static_cast<std::size_t>(num_zeros))
    fract_part.append(static_cast<std::size_t>(num_zeros) - fract_part.size(), '0');
  // The locale's separator goes in only now because the steps above search for '.'.
  result = integer_part + locale_decimal_point() + fract_part;
  if (whitespaces) {
    // Blanks stand in for the missing decimals so that separators line up. The length is counted
    // in characters, as a separator may take several bytes. With decimal point 8, "1.5" gets 7
    // blanks behind and 5 in front, 15 in all; a longer text is not cut.
    const auto fract_len = static_cast<int>(fract_part.size());
    if (decimal_point > fract_len) result.append(static_cast<std::size_t>(decimal_point - fract_len), ' ');
    const std::size_t len = utf8_length(result);
    if (len < 15) result.insert(0, 15 - len, ' ');
  }
  return result;
}

std::string format_satoshis_plain(const Amount& x, int decimal_point) {
  if (x.is_max()) return "max";
  if (x.is_none()) throw TypeError("format_satoshis_plain: no amount");
  const Decimal quotient = *x.decimal() / pow10_decimal(decimal_point);
  // Eight decimals whatever decimal_point is. The dot stops the stripping of zeros, so they must
  // go before it: 10 runs through "10.00000000" and "10." to "10".
  std::string result = quotient.to_fixed(8);
  rstrip(result, '0');
  rstrip(result, '.');
  return result;
}

std::string format_fee_satoshis(const Amount& fee, int num_zeros, int precision) {
  return format_satoshis(fee, std::min(num_zeros, 1), 0, precision);
}

Decimal quantize_feerate(const Decimal& fee) {
  return fee.quantize_exponent(-FEERATE_PRECISION, Rounding::ROUND_HALF_DOWN);
}

Decimal quantize_feerate(int64_t fee) { return quantize_feerate(Decimal(fee)); }

std::optional<Decimal> quantize_feerate(const std::optional<Decimal>& fee) {
  if (!fee) return std::nullopt;
  return quantize_feerate(*fee);
}

std::optional<std::tm> timestamp_to_datetime(std::optional<int64_t> timestamp) {
  if (!timestamp) return std::nullopt;
  return local_tm(*timestamp);
}

std::string format_time(std::optional<int64_t> timestamp) {
  const auto tm = timestamp_to_datetime(timestamp);
  if (!tm) return _("Unknown");
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                     tm->tm_hour, tm->tm_min);
}

std::string time_difference(int64_t seconds, bool include_seconds) {
  // |INT64_MIN| does not fit: saturate.
  const int64_t s = seconds == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                                   : (seconds < 0 ? -seconds : seconds);
  // The rounded minutes pick the wording: 30 seconds is a tie that goes to 0, 31 seconds give 1.
  // The seconds text therefore appears only up to 30 seconds.
  const int64_t minutes = div_round_half_even(s, 60);
  if (minutes == 0) return include_seconds ? fmt::format("{} seconds", s) : "less than a minute";
  if (minutes < 45) return fmt::format("{} minutes", minutes);
  if (minutes < 90) return "about 1 hour";
  // The limits are minutes: 1440 make a day, 43200 make 30 days, 525600 make 365 days. Each count
  // is rounded again, so 90 minutes, a tie over an odd 1, read "about 2 hours" and 1439 read
  // "about 24 hours".
  if (minutes < 1440) return fmt::format("about {} hours", div_round_half_even(minutes, 60));
  if (minutes < 2880) return "1 day";
  if (minutes < 43220) return fmt::format("{} days", div_round_half_even(minutes, 1440));
  if (minutes < 86400) return "about 1 month";
  if (minutes < 525600) return fmt::format("{} months", div_round_half_even(minutes, 43200));
  if (minutes < 1051200) return "about 1 year";
  return fmt::format("over {} years", div_round_half_even(minutes, 525600));
}

std::string age(std::optional<int64_t> from_ts, std::optional<int64_t> since, std::optional<int64_t> target_tz_offset,
                bool include_seconds) {
  if (!from_ts) return "Unknown";
  if (!since) since = static_cast<int64_t>(std::time(nullptr));
  const auto from_wall = wall_clock_seconds(*from_ts, target_tz_offset);
  const auto since_wall = wall_clock_seconds(*since, target_tz_offset);
  if (!from_wall || !since_wall) return "Unknown";
  const std::string text = time_difference(*since_wall - *from_wall, include_seconds);
  // The comparison is strict, so equal instants read "in less than a minute" when include_seconds
  // is off. Both values were bounded by wall_clock_seconds, so their difference cannot overflow.
  return *from_wall < *since_wall ? text + " ago" : "in " + text;
}

}  // namespace vantorel
