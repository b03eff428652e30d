/*
 * Sends single HTTP/1.1 requests over TCP or TLS, directly or through a SOCKS proxy, as
 * coroutines. make_http_session fills a shared Impl; request, get and post hand it to run_request,
 * which copies the settings, checks the input, connects, does the TLS handshake for https and lets
 * exchange write the request and read the answer. Each request has its own connection, closed at
 * its end. One deadline covers the steps from resolving to the last body byte: a timer closes the
 * socket and sets fired, which the waiting step turns into HttpTimeoutError. Setters affect
 * requests that have not yet copied the settings.
 */
#include "core/http_session.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/socks.h"
#include "core/util.h"

namespace vantorel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Errors and responses

bool HttpConnectionError::connection_refused() const noexcept { return error_code_ == ECONNREFUSED; }

HttpStatusError::HttpStatusError(int status, const std::string& reason)
    : HttpClientError(fmt::format("{}, message='{}'", status, reason)), status_(status) {}

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


// Setting bit 0x20 folds 'A'..'Z' onto 'a'..'z' (0x41 becomes 0x61), so one range test covers both
// cases without the C locale.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A CR or LF in a value would end the line and start another header, so it has to be refused
// before anything is sent. The error names the header but leaves its value out.
void check_header(const std::string& name, const std::string& value) {
  if (name.empty()) throw ValueError("empty HTTP header name");
  for (unsigned char c : name)
    if (!is_token_char(c)) throw ValueError("invalid HTTP header name: " + name);
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') throw ValueError("invalid character in HTTP header " + name);
}

void check_method(const std::string& method) {
  if (method.empty()) throw ValueError("empty HTTP method");
  for (unsigned char c : method)
    if (!is_token_char(c)) throw ValueError("invalid HTTP method: " + method);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

void HttpResponse::raise_for_status() const {
  if (status >= 400) throw HttpStatusError(status, reason);
}

// ---------------------------------------------------------------------------
// URLs

std::string ParsedUrl::host_header() const {
  // The port appears only when it differs from the scheme's default: with http, 8080 gives
  // "host:8080" and 80 gives "host". IPv6 hosts are stored without brackets, which are put back
  // here.
  std::string h = host_is_ipv6 ? "[" + host + "]" : host;
  const std::uint16_t default_port = scheme == "https" ? 443 : 80;
  if (port != default_port) h += ":" + std::to_string(port);
  return h;
}

ParsedUrl parse_http_url(std::string_view url) {
  // Host and target go into the request as written, so blanks, control characters and non-ASCII
  // bytes are refused here and not escaped.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F) throw ValueError("invalid character in URL");
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) throw ValueError("invalid URL: no scheme");
  ParsedUrl out;
  for (char c : url.substr(0, sep)) out.scheme += lower_ascii(c);
  if (out.scheme != "http" && out.scheme != "https") throw ValueError("unsupported URL scheme: " + out.scheme);
  std::string_view rest = url.substr(sep + 3);
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // Looked for in the authority only, so an '@' in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) throw ValueError("user information in URLs is not supported");

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw ValueError("invalid URL host");
    out.host = std::string(authority.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, out.host.c_str(), &a6) != 1) throw ValueError("invalid IPv6 address in URL");
    out.host_is_ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw ValueError("invalid URL host");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // An IPv6 address without brackets fails either way: "::1" leaves an empty host, "1::2" leaves
    // the port text ":2".
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
      authority = authority.substr(0, colon);
    }
    out.host = std::string(authority);
    for (char c : out.host)
      if (c == '[' || c == ']' || c == ':' || c == '\\') throw ValueError("invalid URL host");
  }
  if (out.host.empty()) throw ValueError("invalid URL: no host");
  out.port = out.scheme == "https" ? 443 : 80;
  // A colon with nothing behind it keeps the default port. At most five digits reach stol, so it
  // cannot overflow, and the range check then refuses 0 and anything above 65535.
  if (has_port && !port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
      throw ValueError("invalid URL port");
    const long p = std::stol(std::string(port_text));
    if (p < 1 || p > 65535) throw ValueError("invalid URL port");
    out.port = static_cast<std::uint16_t>(p);
  }
  // The fragment is not sent. The target always starts with '/': "?a=1" becomes "/?a=1", and "#x"
  // alone becomes "/".
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty())
    out.target = "/";
  else if (tail.front() == '?')
    out.target = "/" + std::string(tail);
  else
    out.target = std::string(tail);
  return out;
}

std::string ca_path() {
  static const char* const kCandidates[] = {
      "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine
      "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
      "/etc/ssl/cert.pem",                   // macOS, BSD
  };
  // The first file that exists wins. If none does, the first path is returned all the same, and
  // tls_context then fails with an HttpTlsError that names it.
  for (const char* p : kCandidates) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return p;
  }
  return kCandidates[0];
}

std::string basic_auth_header_value(const std::string& user, const std::string& password) {
  const std::string raw = user + ":" + password;
  // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL: 5
  // bytes need 8 + 1 = 9. The count it returns leaves the NUL out, so the resize drops it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// ---------------------------------------------------------------------------
// The session

struct HttpSession::Impl {
  // Guards the settings that the setters change. It is not recursive, and snapshot and tls_context
  // lock it themselves, so neither may be called with it held.
  mutable std::mutex mutex;
  HttpHeaders headers;
  Duration timeout{kHttpDefaultTimeout};
  std::optional<MySocksProxy> proxy;
  std::string ca_file = ca_path();
  std::size_t max_body = kHttpMaxBodySize;
  std::optional<std::string> authorization;
  std::shared_ptr<ssl::context> tls;  // made on first use for ca_file

  struct Settings {
    HttpHeaders headers;
    Duration timeout;
    std::optional<MySocksProxy> proxy;
    std::size_t max_body;
    std::optional<std::string> authorization;
  };
  // Copies the settings in one step, so a setter cannot change a request halfway. The CA file is
  // not among them: tls_context reads it when the TLS step begins.
  Settings snapshot() const {
    std::lock_guard lock(mutex);
    return {headers, timeout, proxy, max_body, authorization};
  }

  std::shared_ptr<ssl::context> tls_context() {
    // Held while the context is built, so simultaneous first requests share one. tls is set only
    // after the CA file has loaded, so the next request tries a failed load again.
    std::lock_guard lock(mutex);
    if (tls) return tls;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    ctx->set_verify_mode(ssl::verify_peer);
    error_code ec;
    ctx->load_verify_file(ca_file, ec);
    if (ec) throw HttpTlsError("cannot load the CA bundle " + ca_file + ": " + ec.message());
    tls = ctx;
    return tls;
  }
};

namespace {

// The connection of one request and the timer that closes it at the
// deadline (shared with the timer's handler, which checks `armed`).
struct Connection {
  // All three objects use the coroutine's executor. armed and fired are plain bools, so that
  // executor must not run the timer's handler at the same time as the coroutine.
  explicit Connection(const asio::any_io_executor& ex) : socket(ex), resolver(ex), timer(ex) {}
  tcp::socket socket;
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool armed = true;
  bool fired = false;
};

struct Request {
  std::string method;
  ParsedUrl url;
  std::string body;
  HttpHeaders headers;
  std::size_t max_body;
};

// The order matters: the two limits and end_of_stream belong to the same error category as the
// malformed-message errors, so they must be picked out before the category test.
[[noreturn]] void throw_read_error(const error_code& ec) {
  if (ec == http::error::body_limit) throw HttpClientError("HTTP response body too large");
  if (ec == http::error::header_limit) throw HttpClientError("HTTP response header too large");
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == ssl::error::stream_truncated)
    throw HttpClientError("Server disconnected");
  if (ec.category() == http::make_error_code(http::error::bad_target).category() || ec == http::error::buffer_overflow)
    throw HttpClientError("Malformed HTTP response: " + ec.message());
  throw HttpClientError("HTTP request failed: " + ec.message());
}

// Stream is the plain socket or the TLS stream over it. The references point into run_request's
// frame, which waits for this coroutine and so outlives it.
template <typename Stream>
asio::awaitable<HttpResponse> exchange(Stream& stream, const std::shared_ptr<Connection>& conn, const Request& r) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(r.method);
  req.target(r.url.target);
  req.set(http::field::host, r.url.host_header());
  // insert keeps repeated names as separate lines, where set would replace them. run_request has
  // already taken Host out, so the one set above stays the only one.
  for (const auto& [name, value] : r.headers) req.insert(name, value);
  // prepare_payload derives Content-Length from the body, and an empty POST or PUT still announces
  // a length of 0. Running after the loop above, it replaces a length given by the caller.
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    req.body() = r.body;
    req.prepare_payload();
  }

  error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  // Closing the socket makes the pending write fail, so fired is tested first; otherwise a timeout
  // would be reported as a failed request.
  if (conn->fired) throw HttpTimeoutError();
  if (ec) throw HttpClientError("HTTP request failed: " + ec.message());

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHttpMaxHeaderSize));
  parser.body_limit(r.max_body);
  // An answer to HEAD may announce a length but carries no body; without skip the parser would
  // wait for bytes that never come.
  if (r.method == "HEAD") parser.skip(true);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (conn->fired) throw HttpTimeoutError();
  if (ec == ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done() && parser.need_eof()) {
    // A body delimited by the end of the connection, closed without TLS
    // close_notify (common practice).
    ec = {};
    parser.put_eof(ec);
  }
  if (ec) throw_read_error(ec);

  auto& msg = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(msg.result_int());
  out.reason = std::string(msg.reason());
  for (const auto& field : msg) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(msg.body());
  co_return out;
}

// The verify result tells which certificate check failed, an expired date for instance, while the
// handshake error is general, so it is preferred when set.
std::string tls_failure_text(SSL* ssl, const error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return ec.message();
}

// Takes the session by shared pointer: the request keeps it alive and stays
// valid when the handle that started it is gone.
asio::awaitable<HttpResponse> run_request(std::shared_ptr<HttpSession::Impl> impl, std::string method,
                                          std::string url, std::string body, HttpHeaders extra_headers) {
  // The coroutine starts when it is awaited, so the settings are those of that moment, and the
  // ValueErrors of the checks below come out of the co_await, not out of the call to request.
  const auto settings = impl->snapshot();
  check_method(method);
  Request r;
  r.method = std::move(method);
  r.url = parse_http_url(url);
  r.body = std::move(body);
  r.max_body = settings.max_body;
  // Session headers, each replaced by an extra header of the same name.
  HttpHeaders merged = settings.headers;
  if (settings.authorization) merged.emplace_back("Authorization", *settings.authorization);
  for (auto& extra : extra_headers) {
    const std::string& name = extra.first;
    // Erasing has to come before the move because name refers into extra. Earlier extras are
    // already in merged, so of two with the same name, in any case, the last one wins.
    std::erase_if(merged, [&name](const auto& h) { return iequals_ascii(h.first, name); });
    merged.push_back(std::move(extra));
  }
  for (const auto& [name, value] : merged) check_header(name, value);
  // exchange takes Host from the URL, so one given by the caller is dropped, though it had to pass
  // check_header.
  std::erase_if(merged, [](const auto& h) { return iequals_ascii(h.first, "Host"); });
  r.headers = std::move(merged);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.timeout);
  auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor);
  conn->timer.expires_at(deadline);
  conn->timer.async_wait([conn](error_code ec) {
    // A handler already queued when the timer is cancelled still runs without an error; armed
    // keeps it from acting on a finished request.
    if (ec || !conn->armed) return;
    conn->fired = true;
    conn->resolver.cancel();
    error_code ignored;
    conn->socket.close(ignored);
  });
  struct Disarm {
    std::shared_ptr<Connection> conn;
    // Runs on every exit, exceptions included. The guard is declared before the TLS stream, so the
    // stream, which refers to the socket, is destroyed first.
    ~Disarm() {
      conn->armed = false;
      conn->timer.cancel();
      error_code ignored;
      conn->socket.close(ignored);
    }
  } guard{conn};

  const std::string where = (r.url.host_is_ipv6 ? "[" + r.url.host + "]" : r.url.host) + ":" +
                            std::to_string(r.url.port);
  if (settings.proxy) {
    // The proxy gets the name; nothing is resolved here.
    const auto remaining = deadline - std::chrono::steady_clock::now();
    // The timer can only close conn's own socket, not the one the proxy code is opening, so that
    // code gets the time left as its own limit.
    if (remaining <= std::chrono::steady_clock::duration::zero()) throw HttpTimeoutError();
    try {
      conn->socket = co_await settings.proxy->open_connection(r.url.host, r.url.port, remaining);
    } catch (const ProxyTimeoutError&) {
      throw HttpTimeoutError();
    } catch (const ProxyError& e) {
      throw HttpConnectionError("Cannot connect to host " + where + " through the proxy: " + e.what());
    }
    // If the timer fired while the proxy was connecting, it closed the old socket and not the one
    // just assigned.
    if (conn->fired) throw HttpTimeoutError();
  } else {
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto literal = asio::ip::make_address(r.url.host, ec);
    if (!ec) {
      endpoints.emplace_back(literal, r.url.port);
    } else {
      auto results = co_await conn->resolver.async_resolve(r.url.host, std::to_string(r.url.port),
                                                           tcp::resolver::numeric_service,
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (conn->fired) throw HttpTimeoutError();
      if (ec) throw HttpConnectionError("Cannot connect to host " + where + " [" + ec.message() + "]", ec.value());
      for (const auto& e : results) endpoints.push_back(e.endpoint());
    }
    // Tries the endpoints in turn, and ec stays set only if none accepts. Its number goes into the
    // exception so that connection_refused can recognize ECONNREFUSED.
    co_await asio::async_connect(conn->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (conn->fired) throw HttpTimeoutError();
    if (ec) throw HttpConnectionError("Cannot connect to host " + where + " [" + ec.message() + "]", ec.value());
  }
  error_code ignored;
  conn->socket.set_option(tcp::no_delay(true), ignored);

  if (r.url.scheme == "http") co_return co_await exchange(conn->socket, conn, r);

  auto ctx = impl->tls_context();
  // The stream refers to conn's socket without owning it. ctx keeps the context for this request
  // even if set_ca_file drops the shared one meanwhile.
  ssl::stream<tcp::socket&> stream(conn->socket, *ctx);
  SSL* native = stream.native_handle();
  // The name check must be in place before the handshake: verify_peer alone covers the chain to a
  // known CA, not whether the certificate belongs to this host. The flag accepts a wildcard only
  // as a whole label, so "f*" does not match "foo".
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code ec;
  asio::ip::make_address(r.url.host, ec);
  const bool is_ip = !ec;
  // An address is matched against the certificate's IP entries and sent without a server name,
  // which TLS defines for host names only.
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, r.url.host.c_str()) != 1) throw HttpTlsError("invalid IP address");
  } else {
    if (X509_VERIFY_PARAM_set1_host(param, r.url.host.c_str(), r.url.host.size()) != 1)
      throw HttpTlsError("invalid host name for TLS");
    if (SSL_set_tlsext_host_name(native, r.url.host.c_str()) != 1) throw HttpTlsError("cannot set the TLS server name");
  }
  // For a host name ec still holds the parse error of make_address.
  ec = {};
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (conn->fired) throw HttpTimeoutError();
  if (ec) throw HttpTlsError("TLS handshake with " + where + " failed: " + tls_failure_text(native, ec));
  co_return co_await exchange(stream, conn, r);
}

}  // namespace

asio::awaitable<HttpResponse> HttpSession::request(std::string method, std::string url, std::string body,
                                                   HttpHeaders extra_headers) const {
  return run_request(impl_, std::move(method), std::move(url), std::move(body), std::move(extra_headers));
}

asio::awaitable<HttpResponse> HttpSession::get(std::string url, HttpHeaders extra_headers) const {
  return request("GET", std::move(url), {}, std::move(extra_headers));
}

// No Content-Type is added here; a caller whose server needs one passes it in extra_headers.
asio::awaitable<HttpResponse> HttpSession::post(std::string url, std::string body, HttpHeaders extra_headers) const {
  return request("POST", std::move(url), std::move(body), std::move(extra_headers));
}

void HttpSession::set_basic_auth(const std::string& user, const std::string& password) {
  std::lock_guard lock(impl_->mutex);
  impl_->authorization = basic_auth_header_value(user, password);
}

// Dropping tls makes the next https request build a context from the new file, so an unreadable
// path shows up there and not here.
void HttpSession::set_ca_file(std::string path) {
  std::lock_guard lock(impl_->mutex);
  impl_->ca_file = std::move(path);
  impl_->tls.reset();
}

void HttpSession::set_timeout(Duration timeout) {
  std::lock_guard lock(impl_->mutex);
  impl_->timeout = timeout;
}

void HttpSession::set_max_body_size(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->max_body = bytes;
}

// No lock is taken because headers and proxy are written only in make_http_session, before the
// HttpSession exists. A setter for either would need the mutex here, and a copy in place of this
// reference.
const HttpHeaders& HttpSession::headers() const { return impl_->headers; }

HttpSession::Duration HttpSession::timeout() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->timeout;
}

bool HttpSession::has_proxy() const { return impl_->proxy.has_value(); }

HttpSession make_http_session(const json& proxy, std::optional<HttpHeaders> headers,
                              std::optional<HttpSession::Duration> timeout) {
  auto impl = std::make_shared<HttpSession::Impl>();
  // Given headers replace the default list, so User-Agent is then sent only if it is among them.
  // The check below makes a bad header fail when the session is made, not at its first request.
  impl->headers = headers ? std::move(*headers) : HttpHeaders{{"User-Agent", "Vantorel"}};
  for (const auto& [name, value] : impl->headers) check_header(name, value);
  if (timeout) impl->timeout = *timeout;
  if (!proxy.is_null()) {
    // SOCKS5 for mode "socks5", SOCKS4a for any other mode.
    json map = proxy;
    if (!map.is_object()) throw ValueError("invalid proxy settings");
    // A missing mode counts as SOCKS4 too. Only the copy is rewritten; its other entries reach
    // from_proxy_dict unchanged.
    const bool socks5 = map.contains("mode") && map["mode"] == "socks5";
    map["mode"] = socks5 ? "socks5" : "socks4";
    impl->proxy = MySocksProxy::from_proxy_dict(map);
  }
  return HttpSession(std::move(impl));
}

HttpSession make_http_session() { return make_http_session(json()); }

}  // namespace vantorel
