/*
 * Talks JSON-RPC over newline-ended lines on a plain or TLS socket, and supplies the address
 * parsing, time-out choice and reply checks that go with it. A connection is opened first and only
 * then gets a reader and a writer coroutine; requests put lines in an outbox and wait on an entry
 * keyed by message id, which the reader completes. Notifications are matched to subscriptions by a
 * key made of method and parameters, update a cached result and go to the subscribers' queues. The
 * coroutines share one state object through shared ownership, and a single abort step ends them
 * and fails whatever still waits.
 */
#include "network/interface_base.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <list>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/asyncio.h"
#include "core/decimal.h"
#include "core/http_session.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/network_util.h"
#include "core/simple_config.h"
#include "core/socks.h"
#include "core/util.h"

namespace vantorel {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Constants.

bool is_known_network_protocol(std::string_view protocol) { return protocol == "t" || protocol == "s"; }

// A missing config or a null setting gives the built-in default. Otherwise the setting may be an
// integer, a float, a decimal or numeric text; the last three all go through Decimal, so they
// share one set of checks. A value that cannot be used throws ValueError rather than falling back
// to the default.
std::size_t max_incoming_msg_size(const SimpleConfig* config) {
  if (!config) return MAX_INCOMING_MSG_SIZE;
  const json v = config->get("network_max_incoming_msg_size");
  if (v.is_null()) return MAX_INCOMING_MSG_SIZE;
  auto refuse = [&]() -> std::size_t {
    throw ValueError("network_max_incoming_msg_size must be a positive integer, not " + debug_repr(v));
  };
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto n = v.get<long long>();
    return n > 0 ? static_cast<std::size_t>(n) : refuse();
  }
  if (v.is_number_unsigned()) return static_cast<std::size_t>(v.get<unsigned long long>());
  std::optional<Decimal> d;
  if (v.is_number_float()) {
    const double f = v.get<double>();
    // Infinity and NaN have no number text to parse, so they are refused before formatting.
    if (!std::isfinite(f)) return refuse();
    d = Decimal::parse(fmt::format("{}", f));
  } else if (is_json_decimal(v)) {
    d = json_to_decimal(v);
  } else if (v.is_string()) {
    d = Decimal::parse(v.get_ref<const std::string&>());
  }
  // The bound on the exponent keeps the conversion below within 64 bits: 10^18 has an adjusted
  // exponent of 18 and is refused, while the largest values let through stay under 10^18, well
  // inside the int64 maximum of about 9.2 * 10^18.
  if (!d || !d->is_finite() || d->adjusted() > 17) return refuse();
  const int64_t n = d->to_int64();
  return n > 0 ? static_cast<std::size_t>(n) : refuse();
}

// ---------------------------------------------------------------------------
// Exceptions.

RequestTimedOut::RequestTimedOut(std::string detail)
    : GracefulDisconnect(_("Network request timed out.")), detail_(std::move(detail)) {}

namespace {
// Rethrowing is the way to learn the type held by an exception_ptr. Gives null for an empty cause
// and for a cause of another type, so both queries on ConnectError can stay noexcept.
const TlsHandshakeError* tls_cause(const std::exception_ptr& cause) {
  if (!cause) return nullptr;
  try {
    std::rethrow_exception(cause);
  } catch (const TlsHandshakeError& e) {
    // The exception object lives as long as the exception_ptr that holds it.
    return &e;
  } catch (...) {
  }
  return nullptr;
}
}  // namespace

bool ConnectError::is_tls_error() const noexcept { return tls_cause(cause_) != nullptr; }
bool ConnectError::is_certificate_verification_failure() const noexcept {
  const TlsHandshakeError* e = tls_cause(cause_);
  return e && e->is_certificate_verification_failure();
}

// ---------------------------------------------------------------------------
// Server addresses.

namespace {

// Checks the form only and looks nothing up. The whole name may have 253 characters and a label
// 63; labels hold letters, digits, hyphens and underscores, and may not begin or end with a
// hyphen. One final dot, as in a fully qualified name, is allowed.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t start = 0;
  // The comparison includes equality so that a dot at the end still yields a last, empty label.
  // "a.." loses one dot above and becomes "a."; after the label "a", start is 2, equal to the
  // size, and the extra round finds an empty label and refuses the name. For "ab", start becomes 3
  // and the loop ends.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    start = end + 1;
  }
  return true;
}

// The canonical text of an IP literal ("0:0::1" -> "::1"); other hosts as given.
std::string canonical_host(const std::string& host) {
  if (host.find('%') != std::string::npos) return host;  // keep zone ids as written
  error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return host;
  return addr.to_string();
}

// Accepts digits only, so signs and spaces give nullopt. Five characters at most means v cannot
// overflow, but 99999 still passes here: the range check belongs to ServerAddr::init.
std::optional<long long> parse_port_text(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  long long v = 0;
  for (unsigned char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool is_ipv6_literal(const std::string& host) {
  return host.find(':') != std::string::npos && is_ip_address(host);
}

// Splits "host:port:protocol" at its last two colons, or "[v6]:port[:protocol]"
// after its bracket.  Returns the parts (1 to 3).
std::vector<std::string> split_server_str(std::string_view s) {
  // For "[::1]:50002:s" the bracket branch yields "[::1]", "50002" and "s"; the brackets stay on
  // and are stripped later by ServerAddr::init. Text without brackets is cut from the right, so
  // the colons of a bare IPv6 host stay in the first part: "::1:50002:s" gives "::1", "50002" and
  // "s".
  std::vector<std::string> parts;
  if (!s.empty() && s.front() == '[') {
    const std::size_t close = s.find(']');
    if (close != std::string_view::npos && (close + 1 == s.size() || s[close + 1] == ':')) {
      parts.emplace_back(s.substr(0, close + 1));
      std::string_view rest = s.substr(close + 1);
      while (!rest.empty()) {
        rest.remove_prefix(1);  // the colon
        const std::size_t colon = rest.find(':');
        // With host and port already taken, whatever is left becomes the third part, colons
        // included. "[::1]:1:s:x" therefore ends in "s:x", which is later refused as an unknown
        // protocol instead of being dropped silently.
        if (colon == std::string_view::npos || parts.size() == 2) {
          parts.emplace_back(rest);
          break;
        }
        parts.emplace_back(rest.substr(0, colon));
        rest = rest.substr(colon);
      }
      return parts;
    }
  }
  // At most two splits, from the right.
  std::vector<std::string> rev;
  std::string_view rest = s;
  while (rev.size() < 2) {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) break;
    rev.emplace_back(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  // The parts were collected from right to left, so they are appended in reverse after the host.
  parts.emplace_back(rest);
  parts.insert(parts.end(), rev.rbegin(), rev.rend());
  return parts;
}

}  // namespace

ServerAddr::ServerAddr(std::string host, long long port, std::optional<std::string> protocol) {
  init(std::move(host), port, std::to_string(port), std::move(protocol));
}

ServerAddr::ServerAddr(std::string host, std::string_view port, std::optional<std::string> protocol) {
  init(std::move(host), parse_port_text(port), std::string(port), std::move(protocol));
}

// Both constructors end here, and the fields are set only after every check has passed. The port
// arrives as nullopt when its text was not a number; port_text is carried along just so that the
// error can show what was given. Port 0 is refused, and a missing protocol becomes the preferred
// one.
void ServerAddr::init(std::string host, std::optional<long long> port, const std::string& port_text,
                      std::optional<std::string> protocol) {
  if (!protocol) protocol = PREFERRED_NETWORK_PROTOCOL;
  if (host.empty()) throw ValueError("host must not be empty");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool host_ok = is_ip_address(host) || is_host_name(host);
  const bool port_ok = port && *port > 0 && *port <= 65535;
  if (!host_ok || !port_ok)
    throw ValueError(
        fmt::format("cannot construct ServerAddr: invalid host or port (host={}, port={})", host, port_text));
  if (!is_known_network_protocol(*protocol)) throw ValueError("invalid network protocol: " + *protocol);
  // Storing the canonical form makes different spellings of one IP address give equal host text,
  // which the hash at the end depends on.
  host_ = canonical_host(host);
  port_ = static_cast<int>(*port);
  protocol_ = std::move(*protocol);
}

// Strict form: all three parts must be there, otherwise ValueError is thrown. The parts are then
// checked by the constructor.
ServerAddr ServerAddr::from_str(std::string_view s) {
  const std::vector<std::string> parts = split_server_str(s);
  if (parts.size() != 3)
    throw ValueError(fmt::format("cannot construct ServerAddr: expected host:port:protocol, got {}",
                                 to_literal_string(s)));
  return ServerAddr(parts[0], std::string_view(parts[1]), parts[2]);
}

// Lenient form for text that may lack a protocol: "example.com:50001" takes the preferred one.
// Empty text or text without a port gives nullopt, but enough parts with bad content still throw
// ValueError, so callers have to handle both outcomes.
std::optional<ServerAddr> ServerAddr::from_str_with_inference(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::vector<std::string> parts = split_server_str(s);
  if (parts.size() < 2) return std::nullopt;
  if (parts.size() == 2) return ServerAddr(parts[0], std::string_view(parts[1]), std::string(PREFERRED_NETWORK_PROTOCOL));
  return from_str(s);
}

// The brackets keep the colons of an IPv6 host apart from the one before the port, and
// split_server_str can read the result back.
std::string ServerAddr::net_addr_str() const {
  if (is_ipv6_literal(host_)) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}

std::string ServerAddr::to_str() const { return net_addr_str() + ":" + protocol_; }

// Leaves out the protocol for "s" only: "example.com:50002" for that, but "example.com:50001:t"
// for the other one.
std::string ServerAddr::to_friendly_name() const { return protocol_ == "s" ? net_addr_str() : to_str(); }

void to_json(json& j, const ServerAddr& addr) { j = addr.to_json(); }

// ---------------------------------------------------------------------------
// Time-outs.

int NetworkTimeout::seconds(Class cls, Column column) {
  const bool urgent = cls == Class::Urgent;
  switch (column) {
    case Column::NORMAL: return urgent ? Urgent::NORMAL : Generic::NORMAL;
    case Column::RELAXED: return urgent ? Urgent::RELAXED : Generic::RELAXED;
    case Column::MOST_RELAXED: return urgent ? Urgent::MOST_RELAXED : Generic::MOST_RELAXED;
  }
  return Generic::NORMAL;
}

// The order of the tests matters: being tied to one server without auto-connect wins over a proxy,
// so with both set the result is MOST_RELAXED.
NetworkTimeout::Column NetworkTimeout::column_for(bool oneserver, bool auto_connect, bool proxy_set) {
  if (oneserver && !auto_connect) return Column::MOST_RELAXED;
  if (proxy_set) return Column::RELAXED;
  return Column::NORMAL;
}

// ---------------------------------------------------------------------------
// Validators.

namespace {

// Decimals read back as the floats a JSON reader of the dynamic language
// would have produced, so that the representation looks like the reply.
json floats_for_repr(const json& v) {
  if (is_json_decimal(v)) {
    const std::string text = json_to_decimal(v).to_sci_string();
    return json(std::strtod(text.c_str(), nullptr));
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& item : v) out.push_back(floats_for_repr(item));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = floats_for_repr(it.value());
    return out;
  }
  return v;
}

bool is_integer_value(const json& v) { return v.is_number_integer(); }  // bools are not numbers here

bool is_float_value(const json& v) { return v.is_number_float() || is_json_decimal(v); }

// The unsigned test has to come first, since is_number_integer is also true for unsigned values,
// and reading one above the int64 maximum as long long could make it look negative. Negative zero
// does not count as negative, either as a float or as a decimal. A value that is no number gives
// false, so callers test the type themselves.
bool is_negative(const json& v) {
  if (v.is_number_unsigned()) return false;
  if (v.is_number_integer()) return v.get<long long>() < 0;
  if (v.is_number_float()) return v.get<double>() < 0;  // NaN is not negative, but see below
  if (is_json_decimal(v)) {
    const Decimal d = json_to_decimal(v);
    return d.is_signed() && !d.is_zero();
  }
  return false;
}

// Shared exit of the validators below: the exception text is the offending value followed by the
// reason. Being noreturn, it lets callers go on as if the check had passed.
[[noreturn]] void corrupted(const json& v, std::string_view reason) {
  throw RequestCorrupted(debug_repr(v) + " " + std::string(reason));
}

// Exactly 64 hex digits of either case, with no prefix or blanks.
bool is_strict_hash256(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::string debug_repr(const json& val) { return to_literal(floats_for_repr(val)); }

void assert_non_negative_integer(const json& val) {
  if (!is_integer_value(val) || is_negative(val)) corrupted(val, "should be a non-negative integer");
}

void assert_integer(const json& val) {
  if (!is_integer_value(val)) corrupted(val, "should be an integer");
}

void assert_int_or_float(const json& val) {
  if (!is_integer_value(val) && !is_float_value(val)) corrupted(val, "should be int or float");
}

void assert_non_negative_int_or_float(const json& val) {
  const bool number = is_integer_value(val) || is_float_value(val);
  // NaN compares false with everything, so is_negative cannot catch it and it needs a test of its
  // own.
  const bool nan = val.is_number_float() && std::isnan(val.get<double>());
  if (!number || nan || is_negative(val)) corrupted(val, "should be a non-negative int or float");
}

void assert_hash256_str(const json& val) {
  if (!is_strict_hash256(val)) corrupted(val, "should be a hash256 str");
}

void assert_hex_str(const json& val) {
  if (!is_hex_str(val)) corrupted(val, "should be a hex str");
}

// The result refers into d, so it is valid only while d lives and its field is not removed; do not
// pass a temporary and keep the reference.
const json& assert_dict_contains_field(const json& d, std::string_view field_name) {
  if (!d.is_object()) corrupted(d, "should be a dict");
  auto it = d.find(std::string(field_name));
  if (it == d.end())
    corrupted(d, fmt::format("required field {} missing from dict", to_literal_string(field_name)));
  return *it;
}

void assert_list_or_tuple(const json& val) {
  if (!val.is_array()) corrupted(val, "should be a list or tuple");
}

namespace {
// An integer reply value from `lo` to `hi` (bools are no numbers here).
bool integer_within(const json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    // Compared as unsigned so that values above the int64 maximum are refused rather than wrapped.
    // The test lo <= 0 comes first because casting a negative bound would give a huge number: -1
    // would become 2^64 - 1 and refuse nearly everything. For the same reason hi must not be
    // negative.
    return u <= static_cast<std::uint64_t>(hi) && (lo <= 0 || u >= static_cast<std::uint64_t>(lo));
  }
  if (!v.is_number_integer()) return false;
  const long long n = v.get<long long>();
  return n >= lo && n <= hi;
}
}  // namespace

// The caller chooses the lower bound, so a negative minimum can admit a negative height where a
// reply uses one; the upper bound is fixed.
void assert_height(const json& val, std::int64_t minimum) {
  if (!integer_within(val, minimum, MAX_REPLY_HEIGHT))
    corrupted(val, fmt::format("should be a height from {} to {}", minimum, MAX_REPLY_HEIGHT));
}

void assert_amount(const json& val) {
  if (!integer_within(val, 0, MAX_REPLY_AMOUNT))
    corrupted(val, fmt::format("should be an amount from 0 to {}", MAX_REPLY_AMOUNT));
}

// ---------------------------------------------------------------------------
// Framing and parsing.

std::vector<std::string> LineFramer::feed(std::string_view bytes) {
  // Bytes may arrive cut at any point: feeding "ab\ncd" returns "ab" and keeps "cd", and feeding
  // "ef\n" next returns "cdef". A failure is final, because the rest of the oversized line could
  // not be told from a new message; each later call throws too.
  if (failed_) throw FrameTooLarge("incoming message framer already failed");
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view chunk = bytes.substr(0, nl);
    // Checked before appending, so the buffer never grows past max_. The newline is not counted:
    // with a limit of 10, a line of exactly 10 bytes passes, while 6 buffered bytes and 5 new ones
    // throw. Lines already completed in this same call are lost with the exception.
    if (buffer_.size() + chunk.size() > max_) {
      failed_ = true;
      buffer_.clear();
      throw FrameTooLarge(fmt::format("incoming message larger than {} bytes", max_));
    }
    buffer_.append(chunk);
    if (nl == std::string_view::npos) break;
    lines.push_back(std::move(buffer_));
    // A moved-from string has unspecified content, so it is cleared before the next line is
    // gathered.
    buffer_.clear();
    bytes.remove_prefix(nl + 1);
  }
  return lines;
}

// Sorts a decoded message into request, notification or response. A method member decides first,
// whatever else is present; without one it must be a response and needs an id. Paths that refuse a
// message fill in problem and return without setting kind.
IncomingMessage parse_incoming_message(std::string_view line) {
  IncomingMessage m;
  const json msg = json_decode(line);
  if (!msg.is_object()) {
    m.problem = msg.is_array() ? "batch messages are not supported" : "message is not a JSON object";
    return m;
  }
  const auto id_it = msg.find("id");
  const auto method_it = msg.find("method");
  // A null id counts as no id, so a method with "id": null is taken as a notification rather than
  // a request.
  const bool has_id = id_it != msg.end() && !id_it->is_null();
  auto take_params = [&]() -> bool {
    const auto p = msg.find("params");
    if (p == msg.end() || p->is_null()) {
      // Missing or null parameters become an empty list, so that users of m.params can dereference
      // it without a test once a method message has been accepted.
      m.params = std::make_shared<const json>(json::array());
      return true;
    }
    if (!p->is_array()) {
      m.problem = "params must be a list";  // named parameters are never used here
      return false;
    }
    m.params = std::make_shared<const json>(*p);
    return true;
  };
  if (method_it != msg.end()) {
    if (!method_it->is_string()) {
      m.problem = "method must be a string";
      return m;
    }
    m.method = method_it->get<std::string>();
    if (!take_params()) return m;
    if (has_id) {
      if (id_it->is_number_integer()) m.id = id_it->get<long long>();
      m.kind = IncomingMessage::Kind::request;
    } else {
      m.kind = IncomingMessage::Kind::notification;
    }
    return m;
  }
  if (id_it == msg.end()) {
    m.problem = "message has neither method nor id";
    return m;
  }
  if (!id_it->is_number_integer() || id_it->is_number_unsigned()) {
    m.problem = "response id is not one of ours";
    return m;
  }
  m.id = id_it->get<long long>();
  const auto err_it = msg.find("error");
  const auto res_it = msg.find("result");
  // A null error member is treated as absent, so a reply carrying both "error": null and a result
  // is a success. A real error wins over any result.
  if (err_it != msg.end() && !err_it->is_null()) {
    // Used when the error is not an object or its code is not a usable integer. The message falls
    // back in the same way to the representation of the whole error, so nothing the server sent is
    // lost.
    long long code = JSONRPC_INTERNAL_ERROR;
    std::string message;
    if (err_it->is_object()) {
      const auto c = err_it->find("code");
      if (c != err_it->end() && c->is_number_integer() && !c->is_number_unsigned()) code = c->get<long long>();
      const auto t = err_it->find("message");
      if (t != err_it->end() && t->is_string()) message = t->get<std::string>();
      else message = debug_repr(*err_it);
    } else {
      message = debug_repr(*err_it);
    }
    m.error.emplace(code, message);
    m.kind = IncomingMessage::Kind::response;
    return m;
  }
  // Only a missing result is refused; a result that is present but null is a valid answer.
  if (res_it == msg.end()) {
    m.problem = "response has neither result nor error";
    return m;
  }
  m.result = std::make_shared<const json>(*res_it);
  m.kind = IncomingMessage::Kind::response;
  return m;
}

// Subscribing and receiving both build their key here, and the texts must match exactly for a
// notification to find its queues. Parameters ["ab"] give the method name followed directly by
// ["ab"]. Sorted keys and one fixed writing style keep equal parameters from giving different
// keys.
std::string subscription_key(std::string_view method, const json& params) {
  JsonWriteOptions options;
  options.sort_keys = true;
  options.compact = true;
  options.decimals_as_text = false;
  return std::string(method) + json_dumps(params, options);
}

// ---------------------------------------------------------------------------
// TLS contexts.

namespace {
// Common ground of the three contexts below, which differ only in whom they trust. Nothing older
// than TLS 1.2 is negotiated.
std::shared_ptr<ssl::context> base_client_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  return ctx;
}
}  // namespace

std::shared_ptr<ssl::context> make_ca_ssl_context(const std::string& ca_file) {
  auto ctx = base_client_context();
  // An empty name selects the bundle from ca_path(). Loading throws if the file cannot be used, so
  // no context without trust anchors is returned. The host name is not checked here but set per
  // connection in open_transport.
  ctx->load_verify_file(ca_file.empty() ? ca_path() : ca_file);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

std::shared_ptr<ssl::context> make_pinned_ssl_context(const std::string& pem_file) {
  auto ctx = base_client_context();
  ctx->load_verify_file(pem_file);  // the only trust anchor
  // The pinned certificate itself is trusted, whether or not it is a CA.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->native_handle());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The handshake does not fail over the server's certificate with this context, whatever the name
// or chain. The certificate can still be read afterwards through peer_certificate_der.
std::shared_ptr<ssl::context> make_unverified_ssl_context() {
  auto ctx = base_client_context();
  ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

// ---------------------------------------------------------------------------
// The session.

namespace {

// One request waiting for its reply. Whoever completes it fills in either result or error and only
// then sets done, as the waiter reads them as soon as it wakes.
struct Pending {
  Event done;
  std::optional<json> result;
  std::exception_ptr error;
};

// Takes the shared_ptr by value so that the event outlives the wait even when the entry has
// meanwhile been removed from the pending map.
asio::awaitable<void> wait_pending(std::shared_ptr<Pending> p) { co_await p->done.wait(); }

// The limit counts bytes, not characters, and the dots come on top of it: a text of 1001 bytes
// gives 1003.
std::string shorten(std::string_view text, std::size_t limit = 1000) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}


}  // namespace

// ---------------------------------------------------------------------------
// The notification queue.

struct NotificationQueue::Impl {
  using Items = std::list<std::pair<std::string, json>>;
  // A list, because by_key holds iterators into it, and those stay valid while other items are
  // added or removed. Each key appears at most once in both containers.
  Items items;
  std::unordered_map<std::string, Items::iterator> by_key;
  detail::WaiterList getters;
  std::uint64_t coalesced = 0;

  // Needs a non-empty list. The index entry is erased before the node, since the key is read from
  // that node.
  json pop() {
    json item = std::move(items.front().second);
    by_key.erase(items.front().first);
    items.pop_front();
    return item;
  }
};

NotificationQueue::NotificationQueue() : impl_(std::make_unique<Impl>()) {}
NotificationQueue::~NotificationQueue() = default;

// An item with the same key that has not been fetched yet is replaced in place, so a slow consumer
// sees only the newest state of a subscription, at the old position in the queue. With A1 and B1
// waiting, putting A2 leaves A2, B1. No getter is woken then, as the number of items has not
// changed.
void NotificationQueue::put(const std::string& key, json item) {
  if (auto it = impl_->by_key.find(key); it != impl_->by_key.end()) {
    it->second->second = std::move(item);
    ++impl_->coalesced;
    return;
  }
  impl_->items.emplace_back(key, std::move(item));
  impl_->by_key.emplace(key, std::prev(impl_->items.end()));
  impl_->getters.notify_one();
}

asio::awaitable<json> NotificationQueue::get() {
  while (impl_->items.empty()) co_await impl_->getters.wait();
  // The loop above tests again after each wake-up, because another consumer may have taken the
  // item between the notice and this coroutine running.
  co_return impl_->pop();
}

json NotificationQueue::get_nowait() {
  if (impl_->items.empty()) throw QueueEmpty("");
  return impl_->pop();
}

std::size_t NotificationQueue::size() const noexcept { return impl_->items.size(); }
std::uint64_t NotificationQueue::coalesced() const noexcept { return impl_->coalesced; }

// ---------------------------------------------------------------------------

struct NotificationSession::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, const SessionInterface* iface)
      : ex(executor), plain(executor), interface(iface) {}

  asio::any_io_executor ex;
  tcp::socket plain;  // the connection, or the layer under TLS when tls is set
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  // Not owned and possibly null, which log() and debug() allow for. It has to outlive this object,
  // which the reader and writer may keep alive for a while after the session itself is gone.
  const SessionInterface* interface;
  std::size_t max_msg = MAX_INCOMING_MSG_SIZE;
  double default_timeout = NetworkTimeout::Generic::NORMAL;
  double max_send_delay = NetworkTimeout::Generic::NORMAL;
  // Each request uses up one id and none is used twice, so a late reply cannot be taken for the
  // answer to a newer request.
  std::uint64_t next_id = 1;
  std::map<long long, std::shared_ptr<Pending>> pending;
  // A key with an empty list means that all subscribers left while the server goes on sending. It
  // is kept on purpose: handle_line tells it apart from a key that was never subscribed, which
  // ends the session.
  std::map<std::string, std::vector<std::shared_ptr<NotificationQueue>>, std::less<>> subscriptions;
  // Latest known result per subscription key, from the first reply or a later notification. Later
  // subscribers are answered from it without a request.
  std::map<std::string, json, std::less<>> cache;
  std::deque<std::string> outbox;
  Event outbox_ready;
  // Set while no line is queued or being written; close() waits for it before dropping the socket.
  Event flushed;
  Event closed_event;
  // closing refuses new requests, while closed means that the socket is gone. close() sets the
  // first and lets the outbox drain; abort() sets both.
  bool closing = false;
  bool closed = false;
  std::string close_reason;
  // Unasked messages not yet forgiven, and since when the oldest counts.
  int unasked = 0;
  std::chrono::steady_clock::time_point unasked_since;

  // Once TLS is set up the socket has moved into the stream and plain no longer holds the
  // connection, so closing and address queries must go through here.
  tcp::socket& lowest() { return tls ? tls->next_layer() : plain; }

  const NamedLogger& log() const {
    return interface ? interface->session_logger() : get_logger("network.NotificationSession");
  }
  bool debug() const { return interface && interface->session_debug_enabled(); }

  // To be called once, after the transport is open. Each coroutine holds a shared_ptr to this
  // object, so it lives until both have ended.
  void start() {
    flushed.set();
    asio::co_spawn(ex, reader(shared_from_this()), asio::detached);
    asio::co_spawn(ex, writer(shared_from_this()), asio::detached);
  }

  // Ends the session now: the socket is closed and everything waiting fails.
  void abort(const std::string& reason) {
    // Makes repeated calls harmless and keeps the first reason, as closing the socket makes the
    // reader and writer fail as well.
    if (closed) return;
    closed = true;
    closing = true;
    close_reason = reason;
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
    // The entries are moved out first, so requests that wake up and touch pending cannot disturb
    // the loop over them.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, p] : waiting) {
      p->error = std::make_exception_ptr(SessionClosed(reason));
      p->done.set();
    }
    outbox.clear();
    // These events wake the writer, a close() waiting for the flush and wait_closed(). Without the
    // first, an idle writer would sleep on and keep this object alive.
    outbox_ready.set();
    flushed.set();
    closed_event.set();
  }

  // The data is taken by value because the asynchronous write only refers to it; the coroutine
  // frame keeps it alive until the write ends.
  static asio::awaitable<void> write_all(std::shared_ptr<Impl> self, std::string data) {
    if (self->tls)
      co_await asio::async_write(*self->tls, asio::buffer(data), asio::use_awaitable);
    else
      co_await asio::async_write(self->plain, asio::buffer(data), asio::use_awaitable);
  }

  static asio::awaitable<void> writer(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      // Reached only when earlier data has been written out, so flushed is true here. There is no
      // co_await between finding the outbox empty and clearing the event, so a line queued later
      // sets it again and is not missed.
      if (self->outbox.empty()) {
        self->flushed.set();
        self->outbox_ready.clear();
        co_await self->outbox_ready.wait();
        continue;
      }
      std::string data;
      // Everything waiting goes out in one write, and the send delay covers that whole batch.
      // Lines queued during the write are picked up in the next round.
      while (!self->outbox.empty()) {
        data += self->outbox.front();
        self->outbox.pop_front();
      }
      try {
        co_await wait_for(write_all(self, std::move(data)), std::chrono::duration<double>(self->max_send_delay));
      } catch (const TimeoutError&) {
        self->log().info("closing session: sending took longer than the maximum send delay");
        self->abort("send timed out");
      } catch (const std::exception& e) {
        if (!self->closed) self->abort(std::string("connection lost: ") + e.what());
      }
    }
    self->flushed.set();
  }

  static asio::awaitable<void> reader(std::shared_ptr<Impl> self) {
    std::array<char, 16384> buf;
    LineFramer framer(self->max_msg);
    while (!self->closed) {
      error_code ec;
      std::size_t n = 0;
      if (self->tls)
        n = co_await self->tls->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      else
        n = co_await self->plain.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // abort() closes the socket, which also ends this read. Leaving here keeps that from being
      // handled as a lost connection.
      if (self->closed) break;
      if (ec) {
        // A peer that drops the connection without a TLS close message gives stream_truncated,
        // which is treated like a normal end of file.
        self->abort(ec == asio::error::eof || ec == ssl::error::stream_truncated
                        ? std::string("connection closed by the server")
                        : "connection lost: " + ec.message());
        break;
      }
      std::vector<std::string> lines;
      try {
        lines = framer.feed(std::string_view(buf.data(), n));
      } catch (const FrameTooLarge& e) {
        self->log().info(std::string("closing session: ") + e.what());
        self->abort(e.what());
        break;
      }
      for (const std::string& line : lines) {
        // Handling one line can abort the session, and the lines after it must then not be
        // processed.
        if (self->closed) break;
        self->handle_line(line);
      }
    }
  }

  // Counts messages nobody asked for and ends the session when they exceed the allowance, while
  // forgiving one per interval. Some are normal, such as replies that come after a time-out.
  // Returns true if the session may go on.
  bool note_unasked(std::string_view what) {
    if (closed) return false;
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::seconds(UNASKED_FORGIVE_SECONDS);
    if (unasked == 0) {
      unasked_since = now;
    } else {
      // The division gives whole intervals only. With 3 counted and 2.5 intervals gone, 2 are
      // forgiven, 1 remains, and the start moves on by 2 intervals, so the remaining half still
      // counts towards the next one. The minimum keeps the count from going below zero after a
      // long quiet time.
      const auto forgiven = std::min<std::int64_t>(unasked, (now - unasked_since) / interval);
      unasked -= static_cast<int>(forgiven);
      unasked_since += forgiven * interval;
      if (unasked == 0) unasked_since = now;
    }
    if (++unasked <= UNASKED_ALLOWANCE) return true;
    log().warning(fmt::format("closing session: the server sent more than {} messages that were not asked for "
                              "(the last: {})",
                              UNASKED_ALLOWANCE, what));
    abort("the server sent too much that was not asked for");
    return false;
  }

  void error_handling_request(std::string_view line, std::string_view error) {
    log().error(fmt::format("error handling request {} {}", shorten(line), error));
    abort(std::string(error));
  }

  // Protocol errors are final here: an invalid message, a request from the server or a
  // notification for an unknown key aborts the session. Messages that can arise from normal timing
  // go to note_unasked instead. Blank lines are skipped.
  void handle_line(const std::string& line) {
    if (std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c) != 0; })) return;
    IncomingMessage m = parse_incoming_message(line);
    switch (m.kind) {
      case IncomingMessage::Kind::invalid:
        error_handling_request(line, "invalid message: " + m.problem);
        return;
      case IncomingMessage::Kind::request:
        error_handling_request(line, "unexpected request. not a notification");
        return;
      case IncomingMessage::Kind::notification: {
        const json& args = *m.params;
        if (args.empty()) {
          error_handling_request(line, "unexpected notification");
          return;
        }
        json params = json::array();
        // The last argument is the new result and those before it are the subscription's
        // parameters. Arguments ["ab", "x"] give parameters ["ab"] for the key and "x" for the
        // cache.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) params.push_back(args[i]);
        const std::string key = subscription_key(m.method, params);
        auto it = subscriptions.find(key);
        if (it == subscriptions.end()) {
          error_handling_request(line, "unexpected notification");
          return;
        }
        if (it->second.empty()) {
          // Every subscriber has left (the server is never told): drop it,
          // and forget the result, which nobody keeps up to date any more.
          cache.erase(key);
          note_unasked("a notification of a subscription that was left");
          return;
        }
        if (debug()) log().debug(fmt::format("--> {} {}", m.method, shorten(debug_repr(args))));
        cache[key] = args.back();
        // Queues get the full argument list, the same shape that subscribe() puts in for the first
        // result, so consumers need not tell the two apart.
        for (const auto& q : it->second) q->put(key, args);
        return;
      }
      case IncomingMessage::Kind::response: {
        auto it = pending.find(*m.id);
        if (it == pending.end()) {
          // A reply that arrives after its request timed out.
          if (note_unasked("a reply to no waiting request"))
            log().info(fmt::format("ignoring reply to no waiting request (id: {})", *m.id));
          return;
        }
        // The pointer is copied before the entry is erased, because the map may hold the last
        // other reference.
        std::shared_ptr<Pending> p = it->second;
        pending.erase(it);
        if (m.error) {
          log().info(fmt::format("--> error reply (id: {}): code {}: {}", *m.id, m.error->code(),
                                 shorten(m.error->message())));
          p->error = std::make_exception_ptr(*m.error);
        } else {
          if (debug()) log().debug(fmt::format("--> {} (id: {})", shorten(debug_repr(*m.result)), *m.id));
          p->result = *m.result;
        }
        p->done.set();
        return;
      }
    }
  }
};

namespace {

// Opens the TCP connection, directly or through the proxy, and adds TLS if a context is given. It
// sets no overall time limit itself; connect() wraps it in one.
asio::awaitable<void> open_transport(std::shared_ptr<NotificationSession::Impl> impl,
                                     SessionConnectOptions options) {
  const std::string where = fmt::format("{}:{}", options.host, options.port);
  if (options.proxy) {
    // Proxy errors pass as they are; the name goes to the proxy.
    impl->plain = co_await options.proxy->open_connection(options.host, options.port, options.connect_timeout);
  } else {
    tcp::resolver resolver(impl->ex);
    error_code ec;
    auto endpoints = co_await resolver.async_resolve(options.host, std::to_string(options.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      throw ConnectError("cannot resolve " + options.host + ": " + ec.message(),
                         std::make_exception_ptr(boost::system::system_error(ec)));
    co_await asio::async_connect(impl->plain, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      throw ConnectError("cannot connect to " + where + ": " + ec.message(),
                         std::make_exception_ptr(boost::system::system_error(ec)));
  }
  error_code ignored;
  impl->plain.set_option(tcp::no_delay(true), ignored);
  if (!options.ssl_context) co_return;

  // The socket moves into the TLS stream, so from here on lowest() reaches it through tls.
  impl->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(impl->plain), *options.ssl_context);
  SSL* native = impl->tls->native_handle();
  // The expected name must be set before the handshake, as that is when the certificate is
  // compared with it. An empty name leaves this check out, which suits contexts that do not verify
  // names.
  if (!options.tls_hostname.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (is_ip_address(options.tls_hostname)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, options.tls_hostname.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, options.tls_hostname.c_str(), 0);
      // Sent for names only, since the server name extension does not allow IP literals.
      SSL_set_tlsext_host_name(native, options.tls_hostname.c_str());
    }
  }
  error_code ec;
  co_await impl->tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A verify result other than X509_V_OK explains the failure better than the general handshake
    // error. If it is X509_V_OK, the handshake failed for another reason and the stream's own
    // message is used.
    const long verify = SSL_get_verify_result(native);
    std::string text = verify != X509_V_OK
                           ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                           : ec.message();
    throw ConnectError("TLS handshake with " + where + " failed: " + text,
                       std::make_exception_ptr(TlsHandshakeError(text, verify, ec)));
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<NotificationSession>> NotificationSession::connect(
    SessionConnectOptions options, const SessionInterface* interface) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, interface);
  impl->max_msg = vantorel::max_incoming_msg_size(interface ? interface->session_config() : nullptr);
  // The limit and the address text are copied out first because options is moved into the
  // coroutine below, while the error path still needs the address.
  const auto limit = options.connect_timeout;
  const std::string where = fmt::format("{}:{}", options.host, options.port);
  try {
    co_await wait_for(open_transport(impl, std::move(options)), limit);
  } catch (const TimeoutError&) {
    error_code ec;
    impl->lowest().close(ec);
    throw ConnectError("connecting to " + where + " timed out",
                       std::make_exception_ptr(boost::system::system_error(asio::error::timed_out)));
  }
  // Started only now, so the reader and writer never see a socket that is still being moved into
  // TLS.
  impl->start();
  co_return std::make_shared<NotificationSession>(impl);
}

NotificationSession::NotificationSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The reader and writer own the shared state too, so releasing the pointer alone would leave them
// running; aborting makes them finish and fails open requests with SessionClosed.
NotificationSession::~NotificationSession() {
  if (impl_) impl_->abort("session dropped");
}

asio::awaitable<json> NotificationSession::send_request(std::string method) {
  return send_request(std::move(method), json::array());
}

asio::awaitable<json> NotificationSession::send_request(std::string method, json params,
                                                        std::optional<double> timeout) {
  // Keeps the state alive across the wait even if the session object is destroyed meanwhile; the
  // request then fails through the error set by abort().
  std::shared_ptr<Impl> impl = impl_;
  if (impl->closing) throw SessionClosed(impl->close_reason.empty() ? "session is closing" : impl->close_reason);
  if (params.is_null()) params = json::array();
  const long long id = static_cast<long long>(impl->next_id++);
  json msg = json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  msg["params"] = params;
  msg["id"] = id;
  JsonWriteOptions options;
  options.decimals_as_text = false;
  std::string line = json_dumps(msg, options);
  line.push_back('\n');
  if (impl->debug()) impl->log().debug(fmt::format("<-- {} {} (id: {})", method, shorten(debug_repr(params)), id));

  auto p = std::make_shared<Pending>();
  // The entry is registered before the line is queued, so a reply always finds it. Clearing
  // flushed and then setting outbox_ready makes a concurrent close() wait for this line and wakes
  // the writer.
  impl->pending[id] = p;
  impl->outbox.push_back(std::move(line));
  impl->flushed.clear();
  impl->outbox_ready.set();

  double limit = impl->default_timeout;
  // A caller's time-out can only shorten the wait: with a default of 30, asking for 60 still gives
  // 30. Below, negative values become 0.
  if (timeout) limit = std::min(limit, *timeout);
  bool timed_out = false;
  try {
    co_await wait_for(wait_pending(p), std::chrono::duration<double>(std::max(0.0, limit)));
  } catch (const TimeoutError&) {
    timed_out = true;
  } catch (...) {
    // Any other way out of the wait, such as cancellation, must remove the entry as well, or it
    // would stay in the map until the session ends.
    impl->pending.erase(id);
    throw;
  }
  // If the reply came in just as the time ran out, it is used rather than thrown away. Otherwise
  // the entry is removed, and a reply that comes later counts as unasked.
  if (timed_out && !p->done.is_set()) {
    impl->pending.erase(id);
    throw RequestTimedOut(fmt::format("request timed out: {} {} (id: {})", method, debug_repr(params), id));
  }
  if (p->error) std::rethrow_exception(p->error);
  co_return std::move(*p->result);
}

// Sets the limit for writes as well as for replies. Requests already waiting keep the limit they
// started with.
void NotificationSession::set_default_timeout(double seconds) {
  impl_->default_timeout = seconds;
  impl_->max_send_delay = seconds;
}
double NotificationSession::default_timeout() const { return impl_->default_timeout; }
double NotificationSession::max_send_delay() const { return impl_->max_send_delay; }

asio::awaitable<void> NotificationSession::subscribe(std::string method, json params,
                                                     std::shared_ptr<NotificationQueue> queue) {
  std::shared_ptr<Impl> impl = impl_;
  if (params.is_null()) params = json::array();
  const std::string key = subscription_key(method, params);
  // Registered before the request is sent, because a notification may arrive before this coroutine
  // resumes, and one for an unknown key would abort the session.
  impl->subscriptions[key].push_back(queue);
  json result;
  if (auto it = impl->cache.find(key); it != impl->cache.end()) {
    result = it->second;
  } else {
    result = co_await send_request(method, params);
    impl->cache[key] = result;
  }
  // The first item has the parameters followed by the result, just like the arguments of a
  // notification. It is queued under the same key, so a newer state can replace it.
  json item = params;
  item.push_back(std::move(result));
  queue->put(key, std::move(item));
}

void NotificationSession::unsubscribe(const std::shared_ptr<NotificationQueue>& queue) {
  // A key left without subscribers forgets its cached result, so that a
  // later subscribe asks the server again instead of answering stale data.
  for (auto& [key, queues] : impl_->subscriptions)
    if (std::erase(queues, queue) > 0 && queues.empty()) impl_->cache.erase(key);
}

// Orderly end: new requests are refused at once, queued lines get up to the maximum send delay to
// go out, and then the session is aborted whether or not they did. Requests still waiting for a
// reply fail.
asio::awaitable<void> NotificationSession::close() {
  std::shared_ptr<Impl> impl = impl_;
  if (impl->closed) co_return;
  impl->closing = true;
  if (!impl->flushed.is_set()) {
    try {
      co_await wait_for(impl->flushed.wait(), std::chrono::duration<double>(impl->max_send_delay));
    } catch (const TimeoutError&) {
    }
  }
  impl->abort("session closed");
}

bool NotificationSession::is_closing() const { return impl_->closing; }

asio::awaitable<void> NotificationSession::wait_closed() {
  std::shared_ptr<Impl> impl = impl_;
  co_await impl->closed_event.wait();
}

// The address of the socket's other end, or an empty string when the socket is closed or not
// connected.
std::string NotificationSession::remote_address() const {
  error_code ec;
  const auto ep = impl_->lowest().remote_endpoint(ec);
  if (ec) return "";
  return ep.address().to_string();
}

// The certificate exactly as encoded by OpenSSL in DER, or an empty vector without TLS or without
// a certificate.
std::vector<std::uint8_t> NotificationSession::peer_certificate_der() const {
  if (!impl_->tls) return {};
  X509* cert = SSL_get1_peer_certificate(impl_->tls->native_handle());
  if (!cert) return {};
  std::vector<std::uint8_t> out;
  const int len = i2d_X509(cert, nullptr);
  if (len > 0) {
    out.resize(static_cast<std::size_t>(len));
    // The first i2d_X509 call only measures. The second writes and moves the pointer it is given
    // past the data, hence the separate p.
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
  }
  // SSL_get1_peer_certificate hands over a reference of its own, which has to be released here.
  X509_free(cert);
  return out;
}

std::size_t NotificationSession::max_incoming_msg_size() const { return impl_->max_msg; }

// Gives 0 both for a key never subscribed and for one whose subscribers have all left.
std::size_t NotificationSession::subscriber_count(std::string_view method, const json& params) const {
  auto it = impl_->subscriptions.find(subscription_key(method, params));
  return it == impl_->subscriptions.end() ? 0 : it->second.size();
}

// nullopt means that nothing is cached, which differs from a cached result that is itself null.
std::optional<json> NotificationSession::cached_result(std::string_view method, const json& params) const {
  auto it = impl_->cache.find(subscription_key(method, params));
  if (it == impl_->cache.end()) return std::nullopt;
  return it->second;
}

std::uint64_t NotificationSession::next_message_id() const { return impl_->next_id; }

bool NotificationSession::note_unasked(std::string_view what) { return impl_->note_unasked(what); }

int NotificationSession::unasked_count() const { return impl_->unasked; }

}  // namespace vantorel

// Mixes host, port and protocol in turn, each step depending on the hash so far. Because the host
// is stored in canonical form, "[0:0::1]" and "::1" with the same port and protocol hash alike.
std::size_t std::hash<vantorel::ServerAddr>::operator()(const vantorel::ServerAddr& a) const noexcept {
  std::size_t h = std::hash<std::string>()(a.host());
  h ^= std::hash<int>()(a.port()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>()(a.protocol()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
