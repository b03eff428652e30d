// Shared value types and small helpers.
#include "core/util.h"

#include <malloc.h>
#include <sys/random.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <variant>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/i18n.h"
#include "core/literal.h"

namespace vantorel {

// ---------------------------------------------------------------------------
// Amount wrappers

std::string Satoshis::to_string() const { return format_satoshis(value); }

std::string Satoshis::debug_string() const { return "Satoshis(" + std::to_string(value) + ")"; }

void to_json(json& j, const Satoshis& s) { j = s.to_string(); }

Fiat::Fiat(std::optional<Decimal> value, std::string ccy) : value_(std::move(value)), ccy_(std::move(ccy)) {}

std::string Fiat::to_string() const {
  if (!value_ || value_->is_nan()) return _("No Data");
  return value_->to_fixed(2);
}

std::string Fiat::to_ui_string() const { return to_string() + " " + ccy_; }

std::string Fiat::debug_string() const { return "Fiat(" + to_string() + ")"; }

bool operator==(const Fiat& a, const Fiat& b) {
  if (a.ccy_ != b.ccy_) return false;
  if (a.value_.has_value() != b.value_.has_value()) return false;
  if (!a.value_) return true;
  if (a.value_->is_nan() && b.value_->is_nan()) return true;
  return *a.value_ == *b.value_;
}

Fiat operator+(const Fiat& a, const Fiat& b) {
  if (a.ccy_ != b.ccy_) throw ValueError("Fiat: cannot add " + b.ccy_ + " to " + a.ccy_);
  if (!a.value_ || !b.value_) throw TypeError("Fiat: cannot add an unknown value");
  return Fiat(*a.value_ + *b.value_, a.ccy_);
}

void to_json(json& j, const Fiat& f) { j = f.to_string(); }

void to_json(json& j, const TxMinedInfo& info) {
  j = json::array();
  j.push_back(info.height);
  j.push_back(info.conf ? json(*info.conf) : json(nullptr));
  j.push_back(info.timestamp ? json(*info.timestamp) : json(nullptr));
  j.push_back(info.txpos ? json(*info.txpos) : json(nullptr));
  j.push_back(info.header_hash ? json(*info.header_hash) : json(nullptr));
}

// ---------------------------------------------------------------------------
// Date-time

namespace {

DateTime from_tm(const std::tm& tm, int micros) {
  DateTime dt;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  dt.second = tm.tm_sec;
  dt.microsecond = micros;
  return dt;
}

std::pair<std::time_t, int> split_time_point(TimePoint tp) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  auto secs = us / 1'000'000;
  auto rem = us % 1'000'000;
  if (rem < 0) {
    rem += 1'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), static_cast<int>(rem)};
}

}  // namespace

DateTime local_datetime(TimePoint tp) {
  auto [secs, micros] = split_time_point(tp);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) throw ValueError("time out of range");
  return from_tm(tm, micros);
}

DateTime utc_datetime(TimePoint tp, bool aware) {
  auto [secs, micros] = split_time_point(tp);
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) throw ValueError("time out of range");
  DateTime dt = from_tm(tm, micros);
  if (aware) dt.utc_offset_minutes = 0;
  return dt;
}

std::string datetime_isoformat(const DateTime& dt) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", dt.year, dt.month, dt.day, dt.hour,
                                dt.minute, dt.second);
  if (dt.microsecond != 0) out += fmt::format(".{:06d}", dt.microsecond);
  if (dt.utc_offset_minutes) {
    int off = *dt.utc_offset_minutes;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

std::string datetime_to_json_text(const DateTime& dt) {
  std::string s = datetime_isoformat(dt);
  s.resize(s.size() - 3);
  return s;
}

void to_json(json& j, const DateTime& dt) { j = datetime_to_json_text(dt); }

// ---------------------------------------------------------------------------
// UTF-8

std::optional<char32_t> utf8_decode(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += static_cast<std::size_t>(len);
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void tune_process_allocator() {
  // A fixed threshold also stops the allocator from raising it after each
  // large free, which is what lets freed file buffers pile up in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII fast path.
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    if (pos >= text.size()) break;
    if (!utf8_decode(text, pos)) return false;
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t pos = 0, n = 0;
  while (pos < text.size()) {
    if (!utf8_decode(text, pos)) ++pos;
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Text and bytes

namespace {

enum class Encoding { Utf8, Ascii, Latin1 };

Encoding parse_encoding(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    n.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
  }
  if (n == "utf8") return Encoding::Utf8;
  if (n == "ascii" || n == "usascii") return Encoding::Ascii;
  if (n == "latin1" || n == "iso88591" || n == "l1") return Encoding::Latin1;
  throw ValueError("unknown encoding: " + std::string(name));
}

}  // namespace

Bytes to_bytes(std::string_view text, std::string_view encoding) {
  switch (parse_encoding(encoding)) {
    case Encoding::Utf8:
      if (!is_valid_utf8(text)) throw ValueError("'utf-8' codec can't encode text that is not valid UTF-8");
      return Bytes(text.begin(), text.end());
    case Encoding::Ascii:
      for (std::size_t i = 0; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
          throw ValueError("'ascii' codec can't encode character in position " + std::to_string(i));
      return Bytes(text.begin(), text.end());
    case Encoding::Latin1: {
      Bytes out;
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::size_t at = pos;
        auto cp = utf8_decode(text, pos);
        if (!cp || *cp > 0xFF)
          throw ValueError("'latin-1' codec can't encode character in position " + std::to_string(at));
        out.push_back(static_cast<std::uint8_t>(*cp));
      }
      return out;
    }
  }
  return {};
}

Bytes to_bytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

std::string to_string(std::span<const std::uint8_t> bytes, std::string_view encoding) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (parse_encoding(encoding)) {
    case Encoding::Utf8: {
      std::size_t pos = 0;
      while (pos < raw.size()) {
        std::size_t at = pos;
        if (!utf8_decode(raw, pos))
          throw ValueError("'utf-8' codec can't decode byte in position " + std::to_string(at));
      }
      return std::string(raw);
    }
    case Encoding::Ascii:
      for (std::size_t i = 0; i < raw.size(); ++i)
        if (static_cast<unsigned char>(raw[i]) >= 0x80)
          throw ValueError("'ascii' codec can't decode byte in position " + std::to_string(i));
      return std::string(raw);
    case Encoding::Latin1: {
      std::string out;
      for (std::uint8_t b : bytes) utf8_append(out, b);
      return out;
    }
  }
  return {};
}

std::string to_string(std::string_view text, std::string_view encoding) {
  parse_encoding(encoding);
  return std::string(text);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes of hex text, or the byte position of the first offending character.
std::variant<Bytes, std::size_t> decode_hex(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  std::size_t i = 0;
  while (true) {
    while (i < hex.size() && is_ascii_blank(hex[i])) ++i;
    if (i >= hex.size()) break;
    const int hi = hex_value(hex[i]);
    if (hi < 0) return i;
    const int lo = i + 1 < hex.size() ? hex_value(hex[i + 1]) : -1;
    if (lo < 0) return i + 1;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Bytes bfh(std::string_view hex) {
  auto r = decode_hex(hex);
  if (auto* pos = std::get_if<std::size_t>(&r)) {
    throw ValueError("non-hexadecimal number found in fromhex() arg at position " +
                     std::to_string(utf8_length(hex.substr(0, *pos))));
  }
  return std::get<Bytes>(std::move(r));
}

std::string bh2u(std::span<const std::uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

Bytes xor_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
  return out;
}

bool constant_time_compare(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_hex_str(std::string_view text) { return std::holds_alternative<Bytes>(decode_hex(text)); }

bool is_hash256_str(std::string_view text) { return utf8_length(text) == 64 && is_hex_str(text); }

bool is_integer(const json& value) { return value.is_boolean() || value.is_number_integer(); }

bool is_non_negative_integer(const json& value) {
  if (value.is_boolean() || value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<int64_t>() >= 0;
}

bool is_int_or_float(const json& value) { return is_integer(value) || value.is_number_float(); }

bool is_non_negative_int_or_float(const json& value) {
  if (value.is_number_float()) return value.get<double>() >= 0;
  return is_non_negative_integer(value);
}

std::vector<int64_t> versiontuple(std::string_view text) {
  std::vector<int64_t> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto bad = [&]() { return ValueError("invalid literal for int() with base 10: " + to_literal_string(part)); };
    std::string_view p = part;
    while (!p.empty() && is_ascii_blank(p.front())) p.remove_prefix(1);
    while (!p.empty() && is_ascii_blank(p.back())) p.remove_suffix(1);
    bool neg = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      neg = p[0] == '-';
      p.remove_prefix(1);
    }
    if (p.empty()) throw bad();
    int64_t v = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = p[i];
      if (c == '_' && i > 0 && i + 1 < p.size() && p[i - 1] != '_' && p[i + 1] >= '0' && p[i + 1] <= '9') continue;
      if (c < '0' || c > '9') throw bad();
      if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) throw bad();
      v = v * 10 + (c - '0');
    }
    out.push_back(neg ? -v : v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::optional<std::pair<int, int>> multisig_type(std::string_view wallet_type) {
  auto read_number = [&](std::size_t& i) -> std::optional<int> {
    std::size_t start = i;
    long long v = 0;
    while (i < wallet_type.size() && wallet_type[i] >= '0' && wallet_type[i] <= '9') {
      v = v * 10 + (wallet_type[i] - '0');
      if (v > std::numeric_limits<int>::max()) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    return static_cast<int>(v);
  };
  std::size_t i = 0;
  auto m = read_number(i);
  if (!m || wallet_type.substr(i, 2) != "of") return std::nullopt;
  i += 2;
  auto n = read_number(i);
  if (!n) return std::nullopt;
  return std::make_pair(*m, *n);
}

std::vector<int> list_enabled_bits(uint64_t x) {
  std::vector<int> out;
  for (int i = 0; i < 64; ++i)
    if ((x >> i) & 1u) out.push_back(i);
  return out;
}

std::vector<int> list_enabled_bits(const Decimal::Int& x) {
  if (x < 0) throw ValueError("list_enabled_bits: negative value");
  std::vector<int> out;
  if (x == 0) return out;
  const auto top = static_cast<int>(boost::multiprecision::msb(x));
  for (int i = 0; i <= top; ++i)
    if (boost::multiprecision::bit_test(x, static_cast<unsigned>(i))) out.push_back(i);
  return out;
}

// ---------------------------------------------------------------------------
// Randomness

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

uint64_t randrange(uint64_t bound) {
  if (bound < 2) throw ValueError("randrange: bound must be at least 2, not " + std::to_string(bound));
  const uint64_t range = bound - 1;  // results 1 .. bound-1
  if (range == 1) return 1;
  // Smallest all-ones mask covering range - 1; draws above the range are rejected.
  uint64_t mask = range - 1;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  while (true) {
    uint64_t r = 0;
    random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    r &= mask;
    if (r < range) return r + 1;
  }
}

Decimal::Int randrange(const Decimal::Int& bound) {
  if (bound < 2) throw ValueError("randrange: bound must be at least 2, not " + bound.str());
  const Decimal::Int range = bound - 1;
  if (range == 1) return 1;
  const Decimal::Int top = range - 1;
  const auto bits = static_cast<unsigned>(boost::multiprecision::msb(top)) + 1;
  const std::size_t nbytes = (bits + 7) / 8;
  std::vector<std::uint8_t> buf(nbytes);
  while (true) {
    random_bytes(buf);
    Decimal::Int r;
    boost::multiprecision::import_bits(r, buf.begin(), buf.end(), 8, true);
    // Keep only `bits` low bits.
    const unsigned extra = static_cast<unsigned>(nbytes * 8) - bits;
    if (extra) r &= (Decimal::Int(1) << bits) - 1;
    if (r < range) return r + 1;
  }
}

std::mt19937_64& shuffle_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::array<std::uint8_t, 8> seed{};
    random_bytes(seed);
    uint64_t s = 0;
    for (auto b : seed) s = (s << 8) | b;
    return std::mt19937_64(s);
  }();
  return rng;
}

// ---------------------------------------------------------------------------
// Console

std::string text_form(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (is_json_decimal(value)) return json_to_decimal(value).to_sci_string();
  return to_literal(value);
}

std::string text_form(double value) { return float_repr(value); }

namespace detail {
void write_line(std::FILE* stream, const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}
}  // namespace detail

std::optional<std::string> raw_input(std::string_view prompt) {
  if (!prompt.empty()) {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
  }
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n = ::getline(&buf, &cap, stdin);
  if (n < 0) {
    std::free(buf);
    return std::nullopt;
  }
  std::string line(buf, static_cast<std::size_t>(n));
  std::free(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

namespace {
std::mutex g_line_input_mutex;
LineInputFunc g_line_input;
}  // namespace

void set_line_input(LineInputFunc func) {
  std::lock_guard lock(g_line_input_mutex);
  g_line_input = std::move(func);
}

std::optional<std::string> line_input(std::string_view prompt) {
  LineInputFunc f;
  {
    std::lock_guard lock(g_line_input_mutex);
    f = g_line_input;
  }
  if (f) return f(prompt);
  return raw_input(prompt);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vantorel
