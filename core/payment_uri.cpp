/*
 * Turns payment links into JSON maps and back, and picks Lightning invoices out of free text.
 * parse_URI cuts a link into scheme, path and query, unquotes the pairs, then replaces the text of
 * known fields with checked values. If the link refers to a payment request, a coroutine is put on
 * an event loop and hands its result to on_pr, so parse_URI does not wait for it. The handler it
 * runs sits in one process-wide slot behind a mutex and must be registered before such a link is
 * parsed. create_bip21_uri builds links with uri_quote, which form_unquote reverses.
 */
#include "core/payment_uri.h"

#include <cctype>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "core/asyncio.h"
#include "core/bitcoin.h"
#include "core/decimal.h"
#include "core/format.h"
#include "core/literal.h"
#include "core/logging.h"
#include "core/util.h"

namespace vantorel {

static_assert(std::is_same_v<PaymentRequestObtainer, std::function<asio::awaitable<std::any>(json)>>,
              "the forward-declared Asio names must match the real ones");

namespace {

const NamedLogger& uri_logger() { return get_logger("payment_uri"); }

// Hold this mutex for every access to obtainer_slot. Both statics are built on first use, so a
// registration made during static initialisation finds them ready.
std::mutex& obtainer_mutex() {
  static std::mutex m;
  return m;
}
PaymentRequestObtainer& obtainer_slot() {
  static PaymentRequestObtainer obtainer;
  return obtainer;
}
// Returns a copy made under the lock, so the handler later runs without the mutex and a
// replacement cannot disturb a call in progress.
PaymentRequestObtainer current_obtainer() {
  std::lock_guard lock(obtainer_mutex());
  return obtainer_slot();
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes read as UTF-8; each maximal ill-formed subpart becomes one
// U+FFFD (the usual replacement rule of decoders).
std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char b0 = byte_at(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Number of continuation bytes and the range of the first one.
    int need = 0;
    // Narrowed bounds after E0 and F0 shut out overlong forms, after ED the surrogates, and after
    // F4 anything above U+10FFFF. Lead bytes that match no branch (80 to C1, F5 to FF) leave need
    // at 0 and are replaced one by one.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      need = 2;
    } else if (b0 == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      need = 3;
    } else if (b0 == 0xF4) {
      need = 3, hi = 0x8F;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < bytes.size()) {
      unsigned char b = byte_at(j);
      unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      // The byte that does not fit is not consumed but starts the next round: E2 82 41 gives one
      // U+FFFD and then "A".
      if (b < l || b > h) break;
      ++j, ++got;
    }
    if (need > 0 && got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i = j;
  }
  return out;
}

// An integer the way a user may write one: blanks around it, one sign,
// digits with single "_" between them.
std::int64_t parse_int_text(const std::string& text) {
  auto bad = [&]() { return ValueError("invalid literal for int() with base 10: " + to_literal_string(text)); };
  std::size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  std::string_view body(text.data() + b, e - b);
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // With a digit required at both ends, a "_" met in the loop has a neighbour on each side, so
  // body[k + 1] stays in range.
  if (body.empty() || !is_ascii_digit(body.front()) || !is_ascii_digit(body.back())) throw bad();
  // Accumulated as a negative number so that the smallest value fits.
  std::int64_t value = 0;
  // Scanning goes on after an overflow, so a bad character further on is still reported as an
  // invalid literal.
  bool overflow = false;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (std::size_t k = 0; k < body.size(); ++k) {
    char c = body[k];
    // "1_000" is read as 1000; in "1__0" the first "_" has no digit after it and falls through to
    // the throw.
    if (c == '_' && is_ascii_digit(body[k + 1]) && k > 0 && body[k - 1] != '_') continue;
    if (!is_ascii_digit(c)) throw bad();
    int digit = c - '0';
    // This is value * 10 - digit >= kMin solved for value; truncation toward zero rounds the
    // negative quotient up, as needed. For digit 8 the bound is -922337203685477580 and for digit
    // 9 it is -922337203685477579, so -9223372036854775808 fits and -9223372036854775809 does not.
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  // 9223372036854775808 without a minus sign also accumulates to kMin, which has no positive
  // counterpart, so it must be refused before the negation below.
  if (overflow || (!negative && value == kMin)) throw ValueError("integer out of range: " + to_literal_string(text));
  return negative ? value : -value;
}

// "amount": "<digits and full stops>X<digit>..." is that number times
// 10^(digit - 8) base units, anything else a number of coins.
std::int64_t parse_amount(const std::string& am) {
  std::size_t i = 0;
  while (i < am.size() && (is_ascii_digit(am[i]) || am[i] == '.')) ++i;
  Decimal value;
  // "1.5X9" stops at i = 3 with exponent 1 and gives 15 base units; "20X8" gives 20.
  if (i > 0 && i + 1 < am.size() && am[i] == 'X' && is_ascii_digit(am[i + 1])) {
    int exponent = am[i + 1] - '0' - 8;
    value = Decimal::from_string(std::string_view(am).substr(0, i)).scaleb(exponent);
  } else {
    value = Decimal::from_string(am) * Decimal(COIN);
  }
  // Tested first, so that the comparisons and the integer conversion below only meet finite
  // values. A negative zero passes the sign test and counts as 0.
  if (!value.is_finite()) throw ValueError("amount is not a number: " + to_literal_string(am));
  if (value.is_signed() && !value.is_zero()) throw ValueError("amount must not be negative: " + to_literal_string(am));
  if (value > Decimal(TOTAL_COIN_SUPPLY_LIMIT_IN_BTC * COIN))
    throw ValueError("amount exceeds the coin supply: " + to_literal_string(am));
  return value.to_int64();  // truncated toward zero
}

// The (name, value) pairs of a query by the HTML form rules, in order.
void split_query(std::string_view query, std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t start = 0;
  // The last item sets start to size + 1, which ends the loop; an empty query runs one round and
  // adds nothing.
  while (start <= query.size()) {
    std::size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;  // no value at all
    // Dropped items never reach the duplicate count in parse_URI, so "amount=&amount=1" holds a
    // single amount.
    if (eq + 1 == item.size()) continue;        // empty value
    // Unquoting comes after the split, so an escaped "&" or "=" stays inside its value. Only the
    // first "=" separates: "a=b=c" gives "a" and "b=c".
    pairs.emplace_back(form_unquote(item.substr(0, eq)), form_unquote(item.substr(eq + 1)));
  }
}

const std::string& field_text(const json& out, const char* key) { return out.at(key).get_ref<const std::string&>(); }

// The parameters are taken by value because the coroutine can outlive the call that scheduled it.
asio::awaitable<void> obtain_and_deliver(PaymentRequestObtainer obtainer, json uri_map, OnPaymentRequest on_pr) {
  try {
    if (!obtainer) throw VantorelError("no payment request handler is registered");
    std::any request = co_await obtainer(std::move(uri_map));
    on_pr(std::move(request));
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    // Cancellation has to travel on to the event loop. Any other error, including one thrown by
    // on_pr, ends in the log.
    if (is_cancellation(error)) throw;
    uri_logger().exception("failed to obtain the payment request: " + describe_exception(error), error);
  }
}

void schedule_payment_request(json uri_map, OnPaymentRequest on_pr, EventLoop* loop) {
  // Keeps the default loop alive while the raw pointer taken from it is in use.
  std::shared_ptr<EventLoop> process_loop;
  if (loop == nullptr) {
    process_loop = get_event_loop();
    loop = process_loop.get();
  }
  if (loop == nullptr) {
    // The caller of parse_URI still gets its map, but on_pr is not called.
    uri_logger().error("no event loop to obtain the payment request on");
    return;
  }
  spawn_detached(*loop, obtain_and_deliver(current_obtainer(), std::move(uri_map), std::move(on_pr)));
}

}  // namespace

// An empty function unregisters the handler. Requests already scheduled keep the copy they were
// given.
void set_payment_request_obtainer(PaymentRequestObtainer obtainer) {
  std::lock_guard lock(obtainer_mutex());
  obtainer_slot() = std::move(obtainer);
}

bool has_payment_request_obtainer() {
  std::lock_guard lock(obtainer_mutex());
  return static_cast<bool>(obtainer_slot());
}

// A space becomes %20 and "+" becomes %2B, so form_unquote, which reads a bare "+" as a space,
// restores both.
std::string uri_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_ascii_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      // A negative char would give a negative index into kHex, hence the unsigned byte.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

// Escapes are first gathered as raw bytes and checked as UTF-8 only at the end, since one
// character may span several: %C3%A9 is a single letter. A "%" without two hex digits after it is
// kept as it stands.
std::string form_unquote(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_replace_invalid(bytes);
}

json parse_URI(const json& uri, OnPaymentRequest on_pr, EventLoop* loop) {
  if (!uri.is_string()) throw InvalidBitcoinURI("expected string, not " + to_literal(uri));
  const std::string& text = uri.get_ref<const std::string&>();

  std::size_t colon = text.find(':');
  // Text without a colon must be an address itself; this path returns early and never schedules a
  // request.
  if (colon == std::string::npos) {
    if (!is_address(text)) throw InvalidBitcoinURI(_("Not a litecoin address"));
    json out = json::object();
    out["address"] = text;
    return out;
  }

  if (!iequals_ascii(std::string_view(text).substr(0, colon), BITCOIN_BIP21_URI_SCHEME))
    throw InvalidBitcoinURI(_("Not a litecoin URI"));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  std::size_t question = rest.find('?');
  std::string address(rest.substr(0, question));
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  std::vector<std::pair<std::string, std::string>> pairs;
  split_query(query, pairs);
  json out = json::object();
  std::vector<std::string> order;
  std::map<std::string, int> counts;
  for (auto& [name, value] : pairs) {
    // Only the first value is stored, and repeats just raise the count. The order list makes the
    // error below name the repeated key that appeared first, even if both values were equal.
    if (counts[name]++ == 0) {
      order.push_back(name);
      out[name] = value;
    }
  }
  for (const std::string& name : order)
    if (counts[name] != 1) throw InvalidBitcoinURI("Duplicate Key: " + to_literal_string(name));

  // The address is the path's; without one, a query parameter "address"
  // is what the caller pays to, and must be an address just the same.
  if (address.empty() && out.contains("address")) address = field_text(out, "address");
  if (!address.empty()) {
    if (!is_address(address)) throw InvalidBitcoinURI("Invalid litecoin address: " + address);
    // An address in the path overwrites a query parameter of that name. With neither, the key
    // stays absent and the link is still accepted.
    out["address"] = address;
  }

  if (out.contains("amount")) {
    try {
      out["amount"] = parse_amount(field_text(out, "amount"));
    } catch (const std::exception& e) {
      throw InvalidBitcoinURI(std::string("failed to parse 'amount' field: ") + e.what());
    }
  }
  // Replaces a "memo" given in the query itself.
  if (out.contains("message")) out["memo"] = out["message"];
  for (const char* key : {"time", "exp"}) {
    if (!out.contains(key)) continue;
    try {
      out[key] = parse_int_text(field_text(out, key));
    } catch (const std::exception& e) {
      throw InvalidBitcoinURI(std::string("failed to parse '") + key + "' field: " + e.what());
    }
  }
  if (out.contains("sig")) {
    try {
      // The base58 text is replaced by the hex form of its bytes.
      out["sig"] = bh2u(base_decode(field_text(out, "sig"), 58));
    } catch (const std::exception& e) {
      throw InvalidBitcoinURI(std::string("failed to parse 'sig' field: ") + e.what());
    }
  }

  // Comes last so that the copied map holds the converted fields.
  if (on_pr && (out.contains("r") || (out.contains("name") && out.contains("sig"))))
    schedule_payment_request(out, std::move(on_pr), loop);
  return out;
}

std::string create_bip21_uri(std::string_view addr, std::optional<std::int64_t> amount_sat,
                             std::string_view message, const json& extra_query_params) {
  // A bad address gives an empty text, while bad extra parameters below throw.
  if (!is_address(addr)) return "";
  std::vector<std::string> parts;
  // An amount of zero is left out, just like no amount.
  if (amount_sat && *amount_sat != 0) parts.push_back("amount=" + format_satoshis_plain(Amount(*amount_sat)));
  if (!message.empty()) parts.push_back("message=" + uri_quote(message));

  auto add_param = [&](const json& key, const json& value) {
    // A key that quoting would change, such as "my key", is refused rather than escaped. Keys are
    // not compared with each other, and parse_URI rejects repeats, so do not pass "amount" here
    // along with amount_sat.
    if (!key.is_string() || uri_quote(key.get_ref<const std::string&>()) != key.get_ref<const std::string&>())
      throw VantorelError("illegal key for URI: " + to_literal(key));
    std::string value_text = value.is_string() ? value.get<std::string>() : text_form(value);
    parts.push_back(key.get<std::string>() + "=" + uri_quote(value_text));
  };
  if (extra_query_params.is_object()) {
    for (const auto& [key, value] : extra_query_params.items()) add_param(json(key), value);
  } else if (extra_query_params.is_array()) {
    for (const json& pair : extra_query_params) {
      if (!pair.is_array() || pair.size() != 2)
        throw TypeError("extra query parameters must be [key, value] pairs, not " + to_literal(pair));
      add_param(pair[0], pair[1]);
    }
  } else if (!extra_query_params.is_null()) {
    throw TypeError("extra query parameters must be a map or a list of pairs, not " + to_literal(extra_query_params));
  }

  std::string uri = std::string(BITCOIN_BIP21_URI_SCHEME) + ":" + std::string(addr);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    uri += i == 0 ? "?" : "&";
    uri += parts[i];
  }
  return uri;
}

std::optional<std::string> maybe_extract_bolt11_invoice(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  icu::UnicodeString data = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + b, static_cast<int32_t>(e - b)));
  // Counted in code points after trimming, with a leading scheme still included.
  if (data.countChar32() < 40) return std::nullopt;
  // The root locale keeps the result independent of the user's language; Turkish rules would lower
  // "I" to a dotless letter.
  data.toLower(icu::Locale::getRoot());
  std::string lower;
  data.toUTF8String(lower);
  std::string prefix = std::string(LIGHTNING_URI_SCHEME) + ":ln";
  // Cuts the scheme and its colon but leaves the "ln" that the next test needs.
  if (lower.starts_with(prefix)) lower.erase(0, LIGHTNING_URI_SCHEME.size() + 1);
  // Only length and prefix have been tested, so the caller must still decode the text to learn
  // whether it is a valid invoice.
  if (lower.starts_with("ln")) return lower;
  return std::nullopt;
}

}  // namespace vantorel
