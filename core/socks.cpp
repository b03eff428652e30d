/*
 * Opens a TCP connection to a destination through a SOCKS5 or SOCKS4a proxy. Settings from a JSON
 * map or direct arguments become a MySocksProxy, whose open_connection starts one coroutine that
 * resolves and connects to the proxy, runs the handshake for the chosen version and returns the
 * socket. An Attempt holds the socket, resolver and timer for that call, and one timer covers all
 * the steps. When it fires it closes the socket, so the pending operation ends with an error; the
 * code therefore looks at the fired flag before the error code, to tell a timeout from a network
 * failure.
 */
#include "core/socks.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/network_util.h"

namespace vantorel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The connection under construction and the timer that closes it when the
// time is up.  The timer's handler shares ownership, so it may run after
// the coroutine has moved on; `armed` tells it whether to act.  Runs on one
// executor (the event loop, or a strand).
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : socket(ex), resolver(ex), timer(ex) {}
  tcp::socket socket;
  tcp::resolver resolver;
  asio::steady_timer timer;
  // Cleared by disarm. Cancelling a timer cannot call back a handler that is already queued with
  // success, so the handler reads this flag before it touches the socket.
  bool armed = true;
  bool fired = false;
};

void arm(const std::shared_ptr<Attempt>& at, std::chrono::steady_clock::duration timeout) {
  at->timer.expires_after(timeout);
  at->timer.async_wait([at](error_code ec) {
    if (ec || !at->armed) return;
    at->fired = true;
    // The attempt may be waiting in the name lookup or on the socket, so both are ended; whichever
    // is pending then completes and the coroutine resumes.
    at->resolver.cancel();
    error_code ignored;
    at->socket.close(ignored);
  });
}

void disarm(const std::shared_ptr<Attempt>& at) {
  at->armed = false;
  at->timer.cancel();
}

const char* version_name(SocksVersion v) { return v == SocksVersion::SOCKS5 ? "SOCKS5" : "SOCKS4"; }

// Takes a port as a JSON integer or as a string of digits and accepts 1 to 65535. So 1080 and
// "1080" both give 1080, while 0, 70000, "+80" and a floating-point 80.0 end in the ValueError
// below.
std::uint16_t parse_port(const json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto p = value.get<long long>();
    if (p > 0 && p <= 65535) return static_cast<std::uint16_t>(p);
  } else if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // At most five digits keeps std::stol from overflowing, and the digits-only test rules out the
    // signs, leading blanks and trailing text that stol would accept.
    if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos) {
      const long p = std::stol(s);
      if (p > 0 && p <= 65535) return static_cast<std::uint16_t>(p);
    }
  }
  throw ValueError("invalid proxy port: " + (value.is_string() ? value.get<std::string>() : value.dump()));
}

std::string optional_text(const json& proxy, const char* key) {
  auto it = proxy.find(key);
  if (it == proxy.end() || it->is_null()) return "";
  if (!it->is_string()) throw ValueError(std::string("invalid proxy ") + key);
  return it->get<std::string>();
}

// Turns "[::1]" into "::1", the form that the address parsers accept. A host with only one of the
// brackets stays unchanged.
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Reads exactly n bytes; maps failures to proxy errors.
asio::awaitable<void> read_exact(const std::shared_ptr<Attempt>& at, std::uint8_t* data, std::size_t n,
                                 SocksVersion v) {
  error_code ec;
  co_await asio::async_read(at->socket, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  // The timer's close makes the read fail too, so the timeout has to be tested first or it would
  // be reported as an ordinary handshake failure.
  if (at->fired) throw ProxyTimeoutError(fmt::format("{} proxy handshake timed out", version_name(v)));
  if (ec == asio::error::eof)
    throw ProxyError(fmt::format("{} proxy closed the connection during the handshake", version_name(v)));
  if (ec) throw ProxyError(fmt::format("{} proxy handshake failed: {}", version_name(v), ec.message()));
}

asio::awaitable<void> write_all(const std::shared_ptr<Attempt>& at, const std::vector<std::uint8_t>& data,
                                SocksVersion v) {
  error_code ec;
  co_await asio::async_write(at->socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (at->fired) throw ProxyTimeoutError(fmt::format("{} proxy handshake timed out", version_name(v)));
  if (ec) throw ProxyError(fmt::format("{} proxy handshake failed: {}", version_name(v), ec.message()));
}

// Appends the port in network byte order, high byte first: 8080 is 0x1F90 and goes out as 0x1F,
// 0x90.
void append_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// Runs in up to three rounds: method choice, user and password if the proxy picks that method,
// then the CONNECT request. Each reply is read to its exact length, because bytes after the last
// one already belong to the destination's stream. Returning normally means the tunnel is open; a
// refusal or malformed reply throws.
asio::awaitable<void> socks5_handshake(const std::shared_ptr<Attempt>& at, const MySocksProxy& proxy,
                                       const std::string& host, std::uint16_t port) {
  constexpr auto V = SocksVersion::SOCKS5;
  // Greeting: offer "no authentication", and user/password when we have both.
  std::vector<std::uint8_t> greeting{0x05};
  if (proxy.uses_auth())
    greeting.insert(greeting.end(), {0x02, 0x00, 0x02});
  else
    greeting.insert(greeting.end(), {0x01, 0x00});
  co_await write_all(at, greeting, V);
  std::array<std::uint8_t, 2> choice{};
  co_await read_exact(at, choice.data(), 2, V);
  if (choice[0] != 0x05) throw ProxyError("SOCKS5 proxy sent an unexpected version number");
  if (choice[1] == 0x02) {
    if (!proxy.uses_auth()) throw ProxyError("SOCKS5 proxy requires authentication");
    const auto& user = proxy.user();
    const auto& password = proxy.password();
    // Each length travels in a single byte, so a longer value would be truncated by the cast and
    // the proxy would split the message in the wrong place.
    if (user.size() > 255 || password.size() > 255)
      throw ProxyError("SOCKS5 user name or password longer than 255 bytes");
    std::vector<std::uint8_t> auth{0x01, static_cast<std::uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<std::uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    co_await write_all(at, auth, V);
    std::array<std::uint8_t, 2> status{};
    co_await read_exact(at, status.data(), 2, V);
    if (status[0] != 0x01) throw ProxyError("SOCKS5 proxy sent an invalid authentication reply");
    if (status[1] != 0x00) throw ProxyError("SOCKS5 proxy authentication failed");
  } else if (choice[1] == 0xFF) {
    throw ProxyError(proxy.uses_auth() ? "SOCKS5 proxy accepted none of the offered authentication methods"
                                       : "SOCKS5 proxy requires authentication");
  } else if (choice[1] != 0x00) {
    throw ProxyError("SOCKS5 proxy chose an authentication method that was not offered");
  }

  // CONNECT request; names travel as names, literals as addresses.
  std::vector<std::uint8_t> req{0x05, 0x01, 0x00};
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(0x01);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a4);
    req.insert(req.end(), p, p + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req.push_back(0x04);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a6);
    req.insert(req.end(), p, p + 16);
  } else {
    if (host.size() > 255) throw ProxyError("host name too long for a SOCKS5 proxy");
    req.push_back(0x03);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  append_port(req, port);
  co_await write_all(at, req, V);

  std::array<std::uint8_t, 4> head{};
  // Version, reply code, a reserved byte and the address type. The code is checked before the rest
  // is read, so a refusal is reported even if the proxy sends nothing after it.
  co_await read_exact(at, head.data(), 4, V);
  if (head[0] != 0x05) throw ProxyError("SOCKS5 proxy sent an unexpected version number");
  if (head[1] != 0x00) throw ProxyError("SOCKS5 proxy error: " + socks5_reply_message(head[1]));
  std::size_t addr_len = 0;
  switch (head[3]) {
    case 0x01: addr_len = 4; break;
    case 0x04: addr_len = 16; break;
    case 0x03: {
      std::uint8_t len = 0;
      co_await read_exact(at, &len, 1, V);
      addr_len = len;
      break;
    }
    default:
      throw ProxyError("SOCKS5 proxy sent an invalid address type");
  }
  // The bound address and its two port bytes are not used, but they must be drained here. Left
  // unread, they would show up as the first bytes of the destination's data. An IPv4 reply leaves
  // 4 + 2 = 6 bytes.
  std::vector<std::uint8_t> bound(addr_len + 2);
  co_await read_exact(at, bound.data(), bound.size(), V);
}

// Sends one request and reads one fixed eight-byte reply; SOCKS4 has no method negotiation. An
// IPv4 literal fills the address field, and a name goes after the user id behind a placeholder
// address.
asio::awaitable<void> socks4a_handshake(const std::shared_ptr<Attempt>& at, const MySocksProxy& proxy,
                                        const std::string& host, std::uint16_t port) {
  constexpr auto V = SocksVersion::SOCKS4A;
  const std::string user_id = proxy.uses_auth() ? proxy.user() : std::string();
  // The user id is ended by a NUL in the request, so one inside it would cut it short and shift
  // the following fields.
  if (user_id.find('\0') != std::string::npos) throw ProxyError("SOCKS4 user id contains a NUL character");
  std::vector<std::uint8_t> req{0x04, 0x01};
  append_port(req, port);
  in_addr a4{};
  in6_addr a6{};
  const bool literal4 = inet_pton(AF_INET, host.c_str(), &a4) == 1;
  if (literal4) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a4);
    req.insert(req.end(), p, p + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    throw ProxyError("a SOCKS4 proxy cannot connect to an IPv6 address");
  } else {
    req.insert(req.end(), {0x00, 0x00, 0x00, 0x01});  // 0.0.0.1: the name follows (4a)
  }
  req.insert(req.end(), user_id.begin(), user_id.end());
  req.push_back(0x00);
  // The host needs its own NUL. open_through_proxy has already rejected hosts that contain one.
  if (!literal4) {
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(0x00);
  }
  co_await write_all(at, req, V);
  std::array<std::uint8_t, 8> reply{};
  co_await read_exact(at, reply.data(), reply.size(), V);
  if (reply[0] != 0x00) throw ProxyError("SOCKS4 proxy sent an invalid reply");
  if (reply[1] != 0x5A) throw ProxyError("SOCKS4 proxy error: " + socks4_reply_message(reply[1]));
}

asio::awaitable<tcp::socket> open_through_proxy(MySocksProxy self, std::string host, std::uint16_t port,
                                                std::chrono::steady_clock::duration timeout);

}  // namespace

std::string socks5_reply_message(std::uint8_t code) {
  switch (code) {
    case 0x00: return "Succeeded";
    case 0x01: return "General SOCKS server failure";
    case 0x02: return "Connection not allowed by ruleset";
    case 0x03: return "Network unreachable";
    case 0x04: return "Host unreachable";
    case 0x05: return "Connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "Command not supported";
    case 0x08: return "Address type not supported";
    // The width of 4 includes the 0x prefix, so code 9 prints as 0x09.
    default: return fmt::format("Unknown error (reply code {:#04x})", code);
  }
}

std::string socks4_reply_message(std::uint8_t code) {
  switch (code) {
    case 0x5A: return "Request granted";
    case 0x5B: return "Request rejected or failed";
    case 0x5C: return "Request rejected because the SOCKS server cannot connect to identd on the client";
    case 0x5D: return "Request rejected because the client program and identd report different user-ids";
    default: return fmt::format("Unknown error (reply code {:#04x})", code);
  }
}

MySocksProxy::MySocksProxy(SocksVersion version, std::string host, std::uint16_t port, std::string user,
                           std::string password)
    : version_(version), host_(strip_brackets(std::move(host))), port_(port) {
  if (!user.empty() && !password.empty()) {
    user_ = std::move(user);
    password_ = std::move(password);
  }
}

std::optional<MySocksProxy> MySocksProxy::from_proxy_dict(const json& proxy) {
  if (proxy.is_null()) return std::nullopt;
  if (!proxy.is_object()) throw ValueError("invalid proxy settings");
  const std::string mode = optional_text(proxy, "mode");
  SocksVersion version;
  if (mode == "socks4")
    version = SocksVersion::SOCKS4A;
  else if (mode == "socks5")
    version = SocksVersion::SOCKS5;
  else
    throw ProxyError("Proxy mode not supported: " + mode);
  const std::string host = optional_text(proxy, "host");
  if (host.empty()) throw ValueError("invalid proxy host");
  auto port_it = proxy.find("port");
  if (port_it == proxy.end()) throw ValueError("invalid proxy port");
  return MySocksProxy(version, host, parse_port(*port_it), optional_text(proxy, "user"),
                      optional_text(proxy, "password"));
}

asio::awaitable<tcp::socket> MySocksProxy::open_connection(std::string host, std::uint16_t port,
                                                           std::chrono::steady_clock::duration timeout) const {
  // A copy of the proxy goes into the coroutine: it may run after this
  // object is gone.
  return open_through_proxy(*this, std::move(host), port, timeout);
}

namespace {

asio::awaitable<tcp::socket> open_through_proxy(MySocksProxy self, std::string host, std::uint16_t port,
                                                std::chrono::steady_clock::duration timeout) {
  host = strip_brackets(std::move(host));
  // inet_pton and the SOCKS4a host field both end at a NUL, so a host containing one could be read
  // as a different, shorter destination.
  if (host.empty() || host.find('\0') != std::string::npos) throw ProxyError("invalid destination host");

  auto at = std::make_shared<Attempt>(co_await asio::this_coro::executor);
  arm(at, timeout);
  // Disarms the timer on every way out, exceptions included; otherwise the pending wait would keep
  // the Attempt alive until the timeout ran out. A second disarm changes nothing.
  struct Disarm {
    std::shared_ptr<Attempt> at;
    ~Disarm() { disarm(at); }
  } guard{at};

  const std::string where = fmt::format("{}:{}", self.host(), self.port());
  auto timed_out = [&] { return ProxyTimeoutError("Connection to proxy " + where + " timed out"); };

  // The proxy's own address: a literal, or a name resolved by the system.
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // Parsing the proxy host as an address first avoids a lookup for literals; an error in ec here
  // only means that it is a name.
  auto literal = asio::ip::make_address(self.host(), ec);
  if (!ec) {
    endpoints.emplace_back(literal, self.port());
  } else {
    auto results = co_await at->resolver.async_resolve(self.host(), std::to_string(self.port()),
                                                       tcp::resolver::numeric_service,
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (at->fired) throw timed_out();
    if (ec) throw ProxyConnectionError("Could not connect to proxy " + where + " [" + ec.message() + "]");
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  co_await asio::async_connect(at->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (at->fired) throw timed_out();
  if (ec) throw ProxyConnectionError("Could not connect to proxy " + where + " [" + ec.message() + "]");
  error_code ignored;
  at->socket.set_option(tcp::no_delay(true), ignored);

  try {
    if (self.version() == SocksVersion::SOCKS5)
      co_await socks5_handshake(at, self, host, port);
    else
      co_await socks4a_handshake(at, self, host, port);
  } catch (const ProxyTimeoutError&) {
    // The handshake helpers know only the version, so their timeout is replaced by one that names
    // the proxy's host and port. Other errors pass through as they are.
    throw timed_out();
  }
  // Disarming comes before the last check and before the move: from here on a queued handler can
  // no longer close the socket that the caller is about to receive.
  disarm(at);
  if (at->fired || !at->socket.is_open()) throw timed_out();
  co_return std::move(at->socket);
}

}  // namespace

}  // namespace vantorel
