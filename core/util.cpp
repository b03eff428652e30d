// Shared value types and small helpers.
#include "core/util.h"

#include <malloc.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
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

// Stored as text, so the amount reaches the JSON writer already in the default unit and never as a
// binary number.
void to_json(json& j, const Satoshis& s) { j = s.to_string(); }

Fiat::Fiat(std::optional<Decimal> value, std::string ccy) : value_(std::move(value)), ccy_(std::move(ccy)) {}

std::string Fiat::to_string() const {
  // An absent value and a NaN read the same here, though operator== keeps them apart. The optional
  // is tested first, so is_nan() is never called on an empty one.
  if (!value_ || value_->is_nan()) return _("No Data");
  return value_->to_fixed(2);
}

std::string Fiat::to_ui_string() const { return to_string() + " " + ccy_; }

std::string Fiat::debug_string() const { return "Fiat(" + to_string() + ")"; }

// The order of the checks matters: after the has_value() comparison both sides are present or both
// absent, so one test of a.value_ settles it for both before they are dereferenced. NaN is matched
// explicitly because it has no ordinary equality to rely on. The currency is compared first, so
// even two absent values differ when their codes differ.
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

// Absent fields are written as null rather than dropped, because a reader finds each field by its
// position: height 100 with conf 3 and nothing else gives [100, 3, null, null, null].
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

// std::tm counts years from 1900 and months from 0, so tm_year 120 with tm_mon 0 becomes 2020-01.
// The offset stays unset, which leaves the result naive until a caller sets it.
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
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder.
  // Borrowing one second keeps microseconds in 0..999999: -1 us becomes second -1 plus 999999 us.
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
  // The _r form fills the local tm instead of a shared static one, so concurrent calls don't
  // overwrite each other.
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

namespace {

// `v` (0 <= v < 10^width) as exactly `width` digits.
char* put_digits(char* p, int v, int width) {
  // Filled from the right, so unused places on the left become zeros: 7 at width 2 gives "07". The
  // returned pointer is one past the last digit, where the caller writes the next separator.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

std::string datetime_isoformat(const DateTime& dt) {
  std::string out;
  const auto within = [](int v, int limit) { return v >= 0 && v < limit; };
  // put_digits has no room for a sign or an extra digit, so any field outside its width goes to
  // the fmt branch, where the widths are only minimums. Within these limits the longest text is 26
  // characters, which fits the buffer.
  if (within(dt.year, 10000) && within(dt.month, 100) && within(dt.day, 100) && within(dt.hour, 100) &&
      within(dt.minute, 100) && within(dt.second, 100) && within(dt.microsecond, 1000000)) {
    // The common case, written by hand: long lists of dates call this.
    char buffer[32];
    char* p = put_digits(buffer, dt.year, 4);
    *p++ = '-';
    p = put_digits(p, dt.month, 2);
    *p++ = '-';
    p = put_digits(p, dt.day, 2);
    *p++ = ' ';
    p = put_digits(p, dt.hour, 2);
    *p++ = ':';
    p = put_digits(p, dt.minute, 2);
    *p++ = ':';
    p = put_digits(p, dt.second, 2);
    if (dt.microsecond != 0) {
      *p++ = '.';
      p = put_digits(p, dt.microsecond, 6);
    }
    out.assign(buffer, p);
  } else {
    out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                      dt.second);
    if (dt.microsecond != 0) out += fmt::format(".{:06d}", dt.microsecond);
  }
  if (dt.utc_offset_minutes) {
    int off = *dt.utc_offset_minutes;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken out before the division so that hours and minutes both come out positive:
    // -330 gives "-05:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

std::string datetime_to_json_text(const DateTime& dt) {
  std::string s = datetime_isoformat(dt);
  // The text has at least 19 characters, so the subtraction can't wrap. With microseconds the cut
  // leaves milliseconds: ".123456" becomes ".123".
  s.resize(s.size() - 3);
  return s;
}

void to_json(json& j, const DateTime& dt) { j = datetime_to_json_text(dt); }

// ---------------------------------------------------------------------------
// Memory

void tune_process_allocator() {
  // A fixed threshold also stops the allocator from raising it after each
  // large free, which is what lets freed file buffers pile up in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// ---------------------------------------------------------------------------
// Values

namespace {

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool is_integer(const json& value) { return value.is_boolean() || value.is_number_integer(); }

bool is_non_negative_integer(const json& value) {
  // Unsigned values are accepted before the signed read below, because one above the int64_t
  // maximum would turn negative in get<int64_t>().
  if (value.is_boolean() || value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<int64_t>() >= 0;
}

bool is_int_or_float(const json& value) { return is_integer(value) || value.is_number_float(); }

bool is_non_negative_int_or_float(const json& value) {
  // A NaN compares false here and is therefore refused.
  if (value.is_number_float()) return value.get<double>() >= 0;
  return is_non_negative_integer(value);
}

// Splits at each dot and parses every part as a decimal integer, with optional surrounding blanks
// and one sign. An empty part throws, so "", "4." and "4..1" are all refused. The error quotes the
// part as it stood before trimming.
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
      // A single underscore between digits is skipped, so "1_000" reads as 1000; a leading,
      // trailing or doubled one falls through to the digit test and throws.
      if (c == '_' && i > 0 && i + 1 < p.size() && p[i - 1] != '_' && p[i + 1] >= '0' && p[i + 1] <= '9') continue;
      if (c < '0' || c > '9') throw bad();
      // Tested before the multiplication, since signed overflow would be undefined: v * 10 + digit
      // fits exactly when v is no larger than this quotient.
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
  // Reads digits from i and leaves i on the first non-digit, so the next step continues from
  // there. Stopping as soon as v passes the int maximum also keeps the long long from overflowing
  // on a long run of digits.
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
  // For "2of3", i is 1 here, "of" matches, and the second number is read from index 3. Text after
  // that number is ignored, and m is not compared with n.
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
  // Zero has no highest set bit and msb() rejects it, so it must return before the call below.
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
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until the buffer is full. Other errors throw, and the caller never goes on with a
  // partly filled buffer.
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
  // Each shift copies the top set bit further down until all lower bits are set. For bound 7,
  // range is 6 and range - 1 = 5 (101) becomes mask 7 (111).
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
    // Rejecting and redrawing keeps the result uniform, where a modulo would favour small values.
    // With bound 7, draws 0..5 give 1..6 while 6 and 7 are redrawn. The mask is the tightest
    // possible, so more than half of the draws succeed.
    if (r < range) return r + 1;
  }
}

Decimal::Int randrange(const Decimal::Int& bound) {
  if (bound < 2) throw ValueError("randrange: bound must be at least 2, not " + bound.str());
  const Decimal::Int range = bound - 1;
  // This return is required, not just a shortcut: top would be 0 below, and msb() rejects zero.
  if (range == 1) return 1;
  const Decimal::Int top = range - 1;
  // For bound 1000, top is 998, which needs 10 bits and so 2 bytes. The 6 surplus bits are masked
  // off after the import, leaving draws of 0..1023, of which those from 999 up are rejected.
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
  // Each thread has its own generator, seeded once on first use from the system source, so no lock
  // is needed. The returned reference should stay on the calling thread.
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
  // Exact decimals are carried inside a JSON binary value, so they must be recognised before the
  // general literal form is used.
  if (is_json_decimal(value)) return json_to_decimal(value).to_sci_string();
  return to_literal(value);
}

std::string text_form(double value) { return float_repr(value); }

namespace detail {
void write_line(std::FILE* stream, const std::string& line) {
  // The line break is joined on first so that the whole line goes out in one fwrite, which keeps
  // lines from different threads from mixing.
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
    // getline may have allocated the buffer even when it fails, so it is freed on this path too.
    std::free(buf);
    return std::nullopt;
  }
  std::string line(buf, static_cast<std::size_t>(n));
  std::free(buf);
  // Only one line feed is removed, and a last line without one is returned whole. A blank line
  // gives an empty string, distinct from the nullopt of end of input.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

namespace {
// Guards g_line_input, which any thread may replace or copy.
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
    // The function is copied under the lock and called after its release. Waiting for input
    // therefore doesn't block set_line_input, and the function may itself call set_line_input
    // without deadlock.
    f = g_line_input;
  }
  if (f) return f(prompt);
  return raw_input(prompt);
}


}  // namespace vantorel
