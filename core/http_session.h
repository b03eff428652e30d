// The program's HTTP(S) client session (HTTP/1.1): default headers, a total
// time limit per request, TLS verified against the CA bundle with host-name
// checks and SNI, and, with a proxy map, every connection through the SOCKS
// proxy with host names resolved by the proxy (never locally).
//
// Each request opens its own connection and closes it afterwards.
// Redirects are not followed: a 3xx reply is returned like any other.
// Sessions are cheap handles: copies share one session.  A session's
// requests run on the executor of the coroutine that awaits them, which
// must be single-threaded (the event loop) or a strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"

#include "core/exceptions.h"
#include "core/json.h"

namespace vantorel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Failures below the HTTP status: connection, TLS, time-out, a malformed
// or oversized reply.
VANTOREL_DEFINE_ERROR(HttpClientError, VantorelError)
// The connection could not be made (refused, unreachable, no such host,
// the proxy failed).  error_code() is the operating system's error when
// there is one (0 otherwise).
class HttpConnectionError : public HttpClientError {
 public:
  explicit HttpConnectionError(const std::string& message, int error_code = 0)
      : HttpClientError(message), error_code_(error_code) {}
  int error_code() const noexcept { return error_code_; }
  bool connection_refused() const noexcept;
  const char* kind() const noexcept override { return "HttpConnectionError"; }

 private:
  int error_code_;
};
// TLS handshake or certificate verification failed.
VANTOREL_DEFINE_ERROR(HttpTlsError, HttpClientError)
// The request did not finish within the session's time limit.
VANTOREL_DEFINE_FIXED_ERROR(HttpTimeoutError, HttpClientError, "HTTP request timed out")
// An HTTP error status, raised by HttpResponse::raise_for_status().
class HttpStatusError : public HttpClientError {
 public:
  HttpStatusError(int status, const std::string& reason);
  int status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "HttpStatusError"; }

 private:
  int status_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;  // in the order received
  std::string body;

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Throws HttpStatusError for a status of 400 or more.
  void raise_for_status() const;
};

// An http or https URL split into its parts.
struct ParsedUrl {
  std::string scheme;  // "http" or "https" (lower case)
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"; no fragment
  bool host_is_ipv6 = false;
  // The Host header value: host (bracketed for IPv6) and ":port" when not
  // the scheme's default.
  std::string host_header() const;
};
// Throws ValueError for anything else (other schemes, user info, bad port,
// control characters or blanks).
ParsedUrl parse_http_url(std::string_view url);

// The platform's CA bundle (PEM).
std::string ca_path();

// Bounds that keep a hostile server from exhausting memory.
inline constexpr std::size_t kHttpMaxBodySize = 64 * 1024 * 1024;
inline constexpr std::size_t kHttpMaxHeaderSize = 64 * 1024;
inline constexpr std::chrono::seconds kHttpDefaultTimeout{45};

class HttpSession {
 public:
  using Duration = std::chrono::duration<double>;

  // The request: method ("GET", "POST", ...), absolute URL, body (sent with
  // a Content-Length when not empty or when the method is POST or PUT) and
  // headers that replace session headers of the same name.
  Awaitable<HttpResponse> request(std::string method, std::string url, std::string body = {},
                                               HttpHeaders extra_headers = {}) const;
  Awaitable<HttpResponse> get(std::string url, HttpHeaders extra_headers = {}) const;
  Awaitable<HttpResponse> post(std::string url, std::string body,
                                            HttpHeaders extra_headers = {}) const;

  // "Authorization: Basic base64(user:password)" on every request.
  void set_basic_auth(const std::string& user, const std::string& password);
  // Tests: another CA bundle.
  void set_ca_file(std::string path);
  void set_timeout(Duration timeout);
  void set_max_body_size(std::size_t bytes);

  const HttpHeaders& headers() const;
  Duration timeout() const;
  bool has_proxy() const;

  struct Impl;

 private:
  friend HttpSession make_http_session(const json&, std::optional<HttpHeaders>, std::optional<Duration>);
  explicit HttpSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A session.  `proxy`: a proxy settings map or null (direct connections);
// SOCKS5 for mode "socks5", SOCKS4a for any other mode, with its user and
// password.  `headers`: by default only "User-Agent: Vantorel".  `timeout`:
// total time of a request, 45 s by default.
HttpSession make_http_session(const json& proxy, std::optional<HttpHeaders> headers = std::nullopt,
                              std::optional<HttpSession::Duration> timeout = std::nullopt);
HttpSession make_http_session();

// "Basic " + base64(user ":" password).
std::string basic_auth_header_value(const std::string& user, const std::string& password);

}  // namespace vantorel
