// What every piece of the wallet-server client shares: server addresses,
// request time-outs, reply validators, the client's exceptions, and the
// session that carries JSON-RPC 2.0 requests and subscription notifications
// over one TCP or TLS connection (optionally through a SOCKS proxy).
//
// Wire format: one JSON object per line ("\n"-terminated), requests
// {"jsonrpc": "2.0", "method": m, "params": [...], "id": n}; replies are
// matched to requests by id, so several tasks may send on one session at the
// same time.  Numbers with a fraction or exponent arrive as exact decimals
// (core/json.h); the validators below accept them wherever a float is
// accepted.
//
// A session and its queues belong to the event-loop thread: every member of
// NotificationSession is used from coroutines on that thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/asyncio_fwd.h"
#include <nlohmann/json_fwd.hpp>

#include "core/exceptions.h"
#include "core/logging.h"

namespace boost::asio::ssl {
class context;
}

namespace vantorel {

using json = nlohmann::ordered_json;
class SimpleConfig;
class MySocksProxy;

// ---------------------------------------------------------------------------
// Constants.

inline constexpr std::size_t MAX_INCOMING_MSG_SIZE = 1000000;
inline constexpr const char* PREFERRED_NETWORK_PROTOCOL = "s";
inline constexpr const char* BUCKET_NAME_OF_ONION_SERVERS = "onion";
// Whether `protocol` is one of the known protocol letters ("t", "s").
bool is_known_network_protocol(std::string_view protocol);

// The incoming message limit of a configuration: the setting
// `network_max_incoming_msg_size` converted to an integer (a number or a
// decimal text; fractions are truncated), MAX_INCOMING_MSG_SIZE when unset.
// ValueError when the setting cannot be read as a positive integer.
std::size_t max_incoming_msg_size(const SimpleConfig* config);

// ---------------------------------------------------------------------------
// Exceptions.

// Base of the server client's failures that callers treat as network trouble.
VANTOREL_DEFINE_ERROR(NetworkException, VantorelError)

// A connection is to be closed cleanly; logged at `log_level()`.
class GracefulDisconnect : public NetworkException {
 public:
  explicit GracefulDisconnect(const std::string& message = "", LogLevel log_level = LogLevel::INFO)
      : NetworkException(message), log_level_(log_level) {}
  LogLevel log_level() const noexcept { return log_level_; }
  const char* kind() const noexcept override { return "GracefulDisconnect"; }

 private:
  LogLevel log_level_;
};

// A request ran out of time.  what() is always the translated user text
// "Network request timed out."; detail() says which request.
class RequestTimedOut : public GracefulDisconnect {
 public:
  explicit RequestTimedOut(std::string detail = "");
  const std::string& detail() const noexcept { return detail_; }
  const char* kind() const noexcept override { return "RequestTimedOut"; }

 private:
  std::string detail_;
};

// A reply failed validation.  Deliberately not a NetworkException.
VANTOREL_DEFINE_ERROR(RequestCorrupted, VantorelError)
VANTOREL_DEFINE_ERROR(ErrorParsingSSLCert, VantorelError)
VANTOREL_DEFINE_ERROR(ErrorGettingSSLCertFromServer, VantorelError)
VANTOREL_DEFINE_ERROR(ErrorSSLCertFingerprintMismatch, VantorelError)
VANTOREL_DEFINE_ERROR(InvalidOptionCombination, VantorelError)

// The TLS handshake failed.  verify_result() is OpenSSL's certificate
// verification result (X509_V_OK = 0 when the failure was something else).
class TlsHandshakeError : public VantorelError {
 public:
  TlsHandshakeError(const std::string& message, long verify_result, std::error_code code)
      : VantorelError(message), verify_result_(verify_result), code_(code) {}
  long verify_result() const noexcept { return verify_result_; }
  bool is_certificate_verification_failure() const noexcept { return verify_result_ != 0; }
  std::error_code code() const noexcept { return code_; }
  const char* kind() const noexcept override { return "TlsHandshakeError"; }

 private:
  long verify_result_;
  std::error_code code_;
};

// Opening the TCP, TLS or proxy connection failed with an operating-system
// error.  cause() is the underlying error: a boost::system::system_error
// (name resolution, refused, reset, timed out) or a TlsHandshakeError.
class ConnectError : public NetworkException {
 public:
  ConnectError(const std::string& message, std::exception_ptr cause)
      : NetworkException(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const noexcept { return cause_; }
  // The cause is a TLS handshake failure / a certificate verification failure.
  bool is_tls_error() const noexcept;
  bool is_certificate_verification_failure() const noexcept;
  const char* kind() const noexcept override { return "ConnectError"; }

 private:
  std::exception_ptr cause_;
};

// An error reply of the server: {"code": c, "message": m}.  what() is the
// message.  The session layer's own codes are below.
class RPCError : public VantorelError {
 public:
  RPCError(long long code, const std::string& message) : VantorelError(message), code_(code), message_(message) {}
  long long code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const char* kind() const noexcept override { return "RPCError"; }

 private:
  long long code_;
  std::string message_;
};

inline constexpr long long JSONRPC_PARSE_ERROR = -32700;
inline constexpr long long JSONRPC_INVALID_REQUEST = -32600;
inline constexpr long long JSONRPC_METHOD_NOT_FOUND = -32601;
inline constexpr long long JSONRPC_INVALID_ARGS = -32602;
inline constexpr long long JSONRPC_INTERNAL_ERROR = -32603;
// Server-side refusals of a peer that costs too much, and of a busy server.
inline constexpr long long JSONRPC_EXCESSIVE_RESOURCE_USAGE = -102;
inline constexpr long long JSONRPC_SERVER_BUSY = -103;

// The session is closed (by either side, or after a protocol violation):
// every request still waiting fails with it, and so does every later one.
VANTOREL_DEFINE_ERROR(SessionClosed, NetworkException)

// ---------------------------------------------------------------------------
// Server addresses.

class ServerAddr {
 public:
  // Port as an integer or as decimal text; no protocol means "s".
  // ValueError "host must not be empty", "cannot construct ServerAddr:
  // invalid host or port (host=<host>, port=<port>)", "invalid network
  // protocol: <protocol>".  Brackets around an IPv6 host are removed.
  ServerAddr(std::string host, long long port, std::optional<std::string> protocol = std::nullopt);
  ServerAddr(std::string host, std::string_view port, std::optional<std::string> protocol = std::nullopt);

  // "host:port:protocol" (split at the last two colons; a bracketed IPv6 host
  // may contain colons).  ValueError when a part is missing.
  static ServerAddr from_str(std::string_view s);
  // Empty text or no colon: no value; "host:port": protocol "s"; otherwise
  // from_str (whose errors pass on).
  static std::optional<ServerAddr> from_str_with_inference(std::string_view s);

  const std::string& host() const noexcept { return host_; }
  int port() const noexcept { return port_; }
  const std::string& protocol() const noexcept { return protocol_; }

  // "host:port", IPv6 hosts in brackets.
  std::string net_addr_str() const;
  // "host:port:protocol".
  std::string to_str() const;
  std::string to_json() const { return to_str(); }
  // net_addr_str for protocol "s", else the full text form.
  std::string to_friendly_name() const;

  friend bool operator==(const ServerAddr&, const ServerAddr&) = default;
  friend std::strong_ordering operator<=>(const ServerAddr&, const ServerAddr&) = default;

 private:
  void init(std::string host, std::optional<long long> port, const std::string& port_text,
            std::optional<std::string> protocol);
  std::string host_;
  int port_ = 0;
  std::string protocol_;
};

void to_json(json& j, const ServerAddr& addr);

// ---------------------------------------------------------------------------
// Request time-outs, in seconds.  The urgent class is a kind of the generic
// class.

struct NetworkTimeout {
  struct Generic {
    static constexpr int NORMAL = 30;
    static constexpr int RELAXED = 45;
    static constexpr int MOST_RELAXED = 600;
  };
  struct Urgent : Generic {
    static constexpr int NORMAL = 10;
    static constexpr int RELAXED = 20;
    static constexpr int MOST_RELAXED = 60;
  };
  enum class Class { Generic, Urgent };
  enum class Column { NORMAL, RELAXED, MOST_RELAXED };
  static int seconds(Class cls, Column column);
  // The column the network manager uses: MOST_RELAXED with `oneserver` on
  // and `auto_connect` off; else RELAXED with a proxy; else NORMAL.
  static Column column_for(bool oneserver, bool auto_connect, bool proxy_set);
};

// ---------------------------------------------------------------------------
// Reply validators.  Each raises RequestCorrupted "<value> <reason>", the
// value in its debugging representation (texts in quotes).

void assert_non_negative_integer(const json& val);
void assert_integer(const json& val);
void assert_int_or_float(const json& val);
void assert_non_negative_int_or_float(const json& val);
void assert_hash256_str(const json& val);
void assert_hex_str(const json& val);
// Returns the field's value.
const json& assert_dict_contains_field(const json& d, std::string_view field_name);
void assert_list_or_tuple(const json& val);

// Bounds of the numbers a reply may carry.  Heights are the 32-bit signed
// heights of the chain (a history also carries the unconfirmed markers 0 and
// -1); amounts and fees never exceed every coin there will ever be.
inline constexpr std::int64_t MAX_REPLY_HEIGHT = 2147483647;
inline constexpr std::int64_t MAX_REPLY_AMOUNT = 84'000'000LL * 100'000'000LL;
// An integer from `minimum` to MAX_REPLY_HEIGHT: "should be a height from
// <minimum> to 2147483647".
void assert_height(const json& val, std::int64_t minimum = 0);
// An integer from 0 to MAX_REPLY_AMOUNT (base units): "should be an amount
// from 0 to 8400000000000000".
void assert_amount(const json& val);

// The debugging representation used in the validators' texts.
std::string debug_repr(const json& val);

// ---------------------------------------------------------------------------
// Framing and message parsing (pure; exposed for tests and fuzzing).

// Splits a byte stream into "\n"-terminated lines.  A line (without its
// "\n") longer than the limit is refused with an error: FrameTooLarge.
VANTOREL_DEFINE_ERROR(FrameTooLarge, NetworkException)
class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line_size) : max_(max_line_size) {}
  // Appends bytes and returns the lines completed by them (without "\n"; a
  // trailing "\r" is kept, JSON treats it as a blank).  Throws FrameTooLarge
  // as soon as the pending line exceeds the limit; the framer is then unusable.
  std::vector<std::string> feed(std::string_view bytes);
  std::size_t pending() const noexcept { return buffer_.size(); }
  std::size_t max_line_size() const noexcept { return max_; }

 private:
  std::size_t max_;
  std::string buffer_;
  bool failed_ = false;
};

// One incoming message, classified.
struct IncomingMessage {
  enum class Kind {
    response,      // id with result or error
    notification,  // method without id
    request,       // method with id: a request from the server
    invalid,       // anything else (not JSON, not an object, bad members)
  };
  Kind kind = Kind::invalid;
  std::optional<long long> id;          // responses and requests (integer ids only)
  std::string method;                   // notifications and requests
  std::shared_ptr<const json> params;   // notifications and requests: always an array
  std::shared_ptr<const json> result;   // responses without error
  std::optional<RPCError> error;        // responses with an error object
  std::string problem;                  // why a message is invalid
};
IncomingMessage parse_incoming_message(std::string_view line);

// The subscription key of a call: method and a canonical text of params.
std::string subscription_key(std::string_view method, const json& params);

// ---------------------------------------------------------------------------
// The session.

// Where the notifications of subscriptions arrive (loop thread only).  Each
// item is filed under its subscription key; an item whose key is still
// waiting in the queue replaces the waiting one where it stands, since only
// the newest tip or the newest status of a script hash matters.  So the
// queue never holds more items than it has keys, however fast a server
// sends.
class NotificationQueue {
 public:
  NotificationQueue();
  ~NotificationQueue();
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  void put(const std::string& key, json item);
  // Waits while the queue is empty.
  Awaitable<json> get();
  // QueueEmpty when empty.
  json get_nowait();
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // How many items replaced a waiting one.
  std::uint64_t coalesced() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server may send a few messages nobody asked for (a reply to a request
// that timed out, a notification of a subscription every job has left, a
// tip that is no news) without harm; one more of them is forgiven every
// UNASKED_FORGIVE_SECONDS.  Beyond the allowance the session is closed.
inline constexpr int UNASKED_ALLOWANCE = 20;
inline constexpr int UNASKED_FORGIVE_SECONDS = 30;

// What a session needs of the connection that owns it (implemented by the
// server connection; tests supply their own).
class SessionInterface {
 public:
  virtual ~SessionInterface() = default;
  // The logger of the connection ("error handling request" lines, debug lines).
  virtual const NamedLogger& session_logger() const = 0;
  // The connection's or the network manager's debug flag.
  virtual bool session_debug_enabled() const { return false; }
  // The configuration, for `network_max_incoming_msg_size`; may be null.
  virtual const SimpleConfig* session_config() const { return nullptr; }
};

// How to reach a server.
struct SessionConnectOptions {
  std::string host;  // name or IP literal (IPv6 without brackets)
  std::uint16_t port = 0;
  // TLS when set (protocol "s"); null: plain TCP (protocol "t").
  std::shared_ptr<boost::asio::ssl::context> ssl_context;
  // Host name checked against the certificate and sent as SNI; empty: no
  // host-name check (pinned certificates).  IP literals are checked as IPs
  // and sent without SNI.
  std::string tls_hostname;
  // Through this SOCKS proxy when set (the host name goes to the proxy).
  std::shared_ptr<const MySocksProxy> proxy;
  // Connection set-up (resolution, TCP, proxy, TLS handshake) in total.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(NetworkTimeout::Generic::NORMAL);
};

// TLS client contexts (TLS 1.2 or later):
//   - verified against a CA bundle (empty path: the platform bundle);
//   - trusting exactly one pinned certificate (a PEM file) and nothing else;
//   - without any verification (for fetching a server's certificate).
std::shared_ptr<boost::asio::ssl::context> make_ca_ssl_context(const std::string& ca_file = "");
std::shared_ptr<boost::asio::ssl::context> make_pinned_ssl_context(const std::string& pem_file);
std::shared_ptr<boost::asio::ssl::context> make_unverified_ssl_context();

class NotificationSession {
 public:
  using NotificationQueue = vantorel::NotificationQueue;
  struct Impl;

  // Connects and starts reading.  Failures of the operating system (name
  // resolution, refused, reset, time-out) and of the TLS handshake raise
  // ConnectError; proxy failures raise the proxy's own errors (ProxyError).
  // `interface` may be null; it must outlive the session.
  static Awaitable<std::shared_ptr<NotificationSession>> connect(SessionConnectOptions options,
                                                                              const SessionInterface* interface);
  ~NotificationSession();  // closes the connection
  NotificationSession(const NotificationSession&) = delete;
  NotificationSession& operator=(const NotificationSession&) = delete;

  // One request; returns the reply's result.  `timeout` (seconds) bounds it
  // in addition to the default time-out: RequestTimedOut.  An error reply
  // raises RPCError; a closed session raises SessionClosed.
  Awaitable<json> send_request(std::string method, json params,
                                            std::optional<double> timeout = std::nullopt);
  Awaitable<json> send_request(std::string method);

  // The default request time-out and the longest a send may take.
  void set_default_timeout(double seconds);
  double default_timeout() const;
  double max_send_delay() const;

  // Registers the queue under the call's key and puts [params..., result]
  // into it: the cached result when there is one, else the first reply's.
  Awaitable<void> subscribe(std::string method, json params, std::shared_ptr<NotificationQueue> queue);
  // Removes the queue from every key (keys and cached results stay).
  void unsubscribe(const std::shared_ptr<NotificationQueue>& queue);

  // Counts one message the server sent unasked (`what` names it for the
  // log).  Within the allowance: true.  Beyond it the session is closed
  // (logged once, at warning level) and the result is false.
  bool note_unasked(std::string_view what);
  // Unasked messages not yet forgiven.
  int unasked_count() const;

  // Closes the connection (idempotent).  Waiting requests fail with
  // SessionClosed.  The returned coroutine waits until pending output has
  // been flushed (bounded by the maximum send delay).
  Awaitable<void> close();
  bool is_closing() const;
  // Ends when the session has closed.
  Awaitable<void> wait_closed();

  // The remote address of the connection as text ("" when unknown); through
  // a proxy it is the proxy's address.
  std::string remote_address() const;
  // The server's certificate in DER form (TLS only; empty otherwise).
  std::vector<std::uint8_t> peer_certificate_der() const;

  std::size_t max_incoming_msg_size() const;
  // Cost limiting of the peer is always off.
  static constexpr double cost_hard_limit = 0;
  // Subscriptions and cache, for inspection.
  std::size_t subscriber_count(std::string_view method, const json& params) const;
  std::optional<json> cached_result(std::string_view method, const json& params) const;
  // The number the next request gets (starts at 1).
  std::uint64_t next_message_id() const;

  // Internal: built by connect().
  explicit NotificationSession(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel

template <>
struct std::hash<vantorel::ServerAddr> {
  std::size_t operator()(const vantorel::ServerAddr& a) const noexcept;
};
