// Amount texts.
#include "core/format.h"

#include <clocale>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/util.h"

namespace vantorel {

namespace {

std::mutex g_separator_mutex;
std::optional<std::string> g_separator;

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

}  // namespace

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
  Decimal value = *x.decimal();
  if (!x.is_decimal()) value = value.quantize_exponent(-8);
  const Decimal quotient = value / pow10_decimal(decimal_point);
  std::string result = prec > 0 ? quotient.to_fixed(prec) : quotient.to_plain_string();
  if (is_diff && (result.empty() || result[0] != '-')) result.insert(result.begin(), '+');
  if (result.find('.') == std::string::npos) result.push_back('.');
  rstrip(result, '0');
  const auto dot = result.find('.');
  std::string integer_part = result.substr(0, dot);
  std::string fract_part = result.substr(dot + 1);
  if (num_zeros > 0 && fract_part.size() < static_cast<std::size_t>(num_zeros))
    fract_part.append(static_cast<std::size_t>(num_zeros) - fract_part.size(), '0');
  result = integer_part + locale_decimal_point() + fract_part;
  if (whitespaces) {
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
  std::string result = quotient.to_fixed(8);
  rstrip(result, '0');
  rstrip(result, '.');
  return result;
}

}  // namespace vantorel
