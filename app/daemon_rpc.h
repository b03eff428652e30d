// The daemon's JSON-RPC command server, the lockfile that advertises it, the
// RPC credentials, and the client side that forwards one call to a running
// instance.
//
// The lockfile "daemon" in the data directory belongs to the instance that
// holds an exclusive flock on it; the instance keeps the descriptor (and so
// the lock) open for its whole life.  Once its command server listens the
// file holds one line, the literal tuple ((host, port), time, pid), for
// example
//   (('127.0.0.1', 37021), 1607961234.25, 4242)
// The earlier pair form ((host, port), time) is still read.  A file that is
// missing, does not parse, is not locked, or names a process that is gone
// means that no daemon runs: nothing is sent to its address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/json.h"
#include "core/logging.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vantorel {

class SimpleConfig;
class CommandDaemon;
class ConnectionLimiter;
class ListenerStartReport;
class Commands;
class Network;

// No instance answers on the address of the lockfile.
VANTOREL_DEFINE_ERROR(DaemonNotRunning, VantorelError)
// Refused credentials of a JSON-RPC request.
VANTOREL_DEFINE_ERROR(AuthenticationError, VantorelError)
// No "Authorization" header, or a scheme other than "Basic".
VANTOREL_DEFINE_ERROR(AuthenticationInvalidOrMissing, AuthenticationError)
// User or password do not match.
VANTOREL_DEFINE_ERROR(AuthenticationCredentialsInvalid, AuthenticationError)

// ---------------------------------------------------------------------------
// Credentials

// The text form of a stored credential: a text as it stands, a number as
// its JSON text (123 -> "123"), anything else in the literal notation; null
// gives no value.  Server and client both compare these texts.
std::optional<std::string> rpc_credential_text(const json& value);

// (user, password) from `rpcuser` and `rpcpassword` (an empty text counts
// as missing).  When either is missing, the user becomes "user" and the
// password 128 random bits (1 <= k < 2^128, 16 bytes big-endian, URL-safe
// Base64 with padding: 24 characters ending in "=="); both are stored and
// the configuration is saved.
std::pair<std::string, std::string> get_rpc_credentials(SimpleConfig& config);

// ---------------------------------------------------------------------------
// Lockfile

// The data directory joined with "daemon".
std::string get_lockfile(const SimpleConfig& config);

struct LockfileContents {
  std::string host;
  std::uint16_t port = 0;
  std::optional<double> time;  // seconds since the epoch; none when None
  std::optional<long long> pid;  // none in the earlier pair form
};

// "((<host literal>, <port>), <time>)" without a line break, and with a
// pid "((<host literal>, <port>), <time>, <pid>)".
std::string lockfile_text(const std::string& host, std::uint16_t port, double time,
                          std::optional<long long> pid = std::nullopt);
// The contents of a lockfile; none when it is missing, unreadable, larger
// than a few kilobytes or not exactly of one of the shapes above (a pid is
// a positive integer).
std::optional<LockfileContents> read_lockfile(const std::string& path);

// Whether the lockfile at `path` belongs to a live instance: somebody holds
// a lock on it and the process it names runs (and may be signalled by this
// user).  A file without a pid is never live.
bool lockfile_is_live(const std::string& path, const LockfileContents& contents);

// Takes the lockfile: opens or creates it (write-only, mode 0644, never
// through a symbolic link) and takes an exclusive flock without waiting;
// with the lock, whatever the file says is stale: it is emptied and its
// descriptor, which holds the lock until it is closed, is returned.  When
// another descriptor holds the lock, another instance runs, or is starting
// or stopping (its file names no instance then): the lock is tried again
// until it is free, and once the file names a live instance, or after a
// few seconds in any case, none is returned.  A file that was removed or
// replaced while the lock was taken is opened again.  Other failures raise
// FileSystemError.
std::optional<int> get_file_descriptor(SimpleConfig& config);

// Sends one JSON-RPC call with positional `args` to the instance of the
// lockfile, over HTTP Basic with get_rpc_credentials(), on the process's
// event loop; the calling thread (never the loop's) waits at most
// `timeout_seconds` (TimeoutError; the exchange is then abandoned).  The
// reply is read as JsonRPCClient reads one (JSON-RPC and HTTP errors as
// texts beginning "Error: ").  A connection that cannot be made is retried
// once a second while the lockfile's time is at most 1 s old; then, as for a
// missing, unparsable or stale lockfile (see lockfile_is_live),
// DaemonNotRunning is raised; a stale lockfile is never sent anything, nor
// are the credentials read for it.
json request(SimpleConfig& config, const std::string& endpoint, const json& args = json::array(),
             double timeout_seconds = 60);

// One reply as the command-line client needs it: the result, or, for an
// error answer, its "Error: " text and the mark.
struct RpcReply {
  json value;
  // An HTTP status other than 200 or a JSON-RPC error: `value` is the text
  // request() gives for it.
  bool error = false;
};
// request(), telling an error answer from a result (a result may itself be
// a text beginning "Error: ").
RpcReply forward_request(SimpleConfig& config, const std::string& endpoint, const json& args = json::array(),
                         double timeout_seconds = 60);

// ---------------------------------------------------------------------------
// Servers

// An HTTP/1.1 JSON-RPC server with HTTP Basic authentication.  Every POST on
// "/" is authenticated (one request at a time, under an event-loop lock),
// parsed as {"id", "method", "params"} and answered with {"id", "jsonrpc",
// "result"} or {"id", "jsonrpc", "error": {"code": 1, "message"}}.
// Replies at the HTTP level: 401 "Unauthorized" (with WWW-Authenticate), 403
// "Forbidden" after a 0.05 s pause, 500 for credentials that are not Base64
// or UTF-8, 500 "Invalid Request", 413 for a body above max_body_size(), 400
// for malformed HTTP, 404 for another path, 405 for another method, 503
// "Service Unavailable" for a connection beyond max_connections() or beyond
// max_connections_per_address() from one address (a few at a time get that
// reply, the others are closed at once).  Empty
// credentials are never accepted.  The credentials are checked once the
// request header has arrived, before any of the body is read: a refused
// request may bring at most kUnauthenticatedBodyLimit bytes of body (which
// are dropped); with a larger or unannounced one the connection ends after
// the reply.  Request bodies are never logged.  A connection whose next
// request header is not complete within request_header_timeout() (from its
// accept, or from the end of the previous reply) is closed without a reply,
// so that connections which send nothing do not hold the places of the
// served ones; other reads and writes end after idle_timeout().
class AuthenticatedServer : public Logger {
 public:
  // Called on the event loop; `params` is an array (positional) or an
  // object (named).  Whatever it throws becomes a JSON-RPC error.
  using Method = std::function<Awaitable<json>(const json& params)>;

  static constexpr std::size_t kDefaultMaxBodySize = 16 * 1024 * 1024;
  static constexpr std::size_t kUnauthenticatedBodyLimit = 64 * 1024;
  // The caps of a server open to other hosts (the watchtower server); the
  // command server sets its own.
  static constexpr std::size_t kDefaultMaxConnections = 64;
  static constexpr std::size_t kDefaultMaxConnectionsPerAddress = 8;
  static constexpr std::chrono::seconds kDefaultIdleTimeout{60};
  static constexpr std::chrono::seconds kRequestHeaderTimeout{5};

  struct HttpReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  AuthenticatedServer(std::string rpc_user, std::string rpc_password,
                      std::string logger_name = "daemon.AuthenticatedServer");
  ~AuthenticatedServer() override;

  // Replaces the live credentials (thread-safe).  A daemon's setconfig of
  // `rpcuser` or `rpcpassword` passes the new value through
  // rpc_credential_text() and keeps the other one from credentials().
  void set_credentials(std::string user, std::string password);
  std::pair<std::string, std::string> credentials() const;
  void register_method(const std::string& name, Method handler);
  bool has_method(const std::string& name) const;

  // With a server-side TLS context the server speaks HTTPS (to connections
  // accepted after listen_and_serve() started); null: plain HTTP.  Set it
  // before listen_and_serve().
  void set_ssl_context(std::shared_ptr<boost::asio::ssl::context> context);
  std::shared_ptr<boost::asio::ssl::context> ssl_context() const;

  // Apply to connections accepted afterwards (thread-safe).
  void set_max_body_size(std::size_t bytes) { max_body_size_.store(bytes); }
  std::size_t max_body_size() const { return max_body_size_.load(); }
  void set_idle_timeout(std::chrono::milliseconds timeout) { idle_timeout_.store(timeout); }
  std::chrono::milliseconds idle_timeout() const { return idle_timeout_.load(); }
  void set_request_header_timeout(std::chrono::milliseconds timeout) { header_timeout_.store(timeout); }
  std::chrono::milliseconds request_header_timeout() const { return header_timeout_.load(); }
  // Connections served at once, in total and from one address (see
  // connection_address_key); one beyond is answered 503 and closed.
  void set_max_connections(std::size_t count);
  std::size_t max_connections() const;
  void set_max_connections_per_address(std::size_t count);
  std::size_t max_connections_per_address() const;
  // Connections being served now.
  std::size_t active_connections() const;

  // How the server is named in its start failure ("the JSON-RPC server");
  // by default the words of its logger's last name part.
  void set_listener_name(std::string name) { listener_name_ = std::move(name); }
  const std::string& listener_name() const { return listener_name_; }

  // Throws AuthenticationInvalidOrMissing, AuthenticationCredentialsInvalid
  // (also whenever the configured user or password is empty), or
  // ValueError for credentials that are not Base64 or not UTF-8.
  void authenticate(const std::optional<std::string>& authorization) const;

  // The credential check of one request, under the authentication lock:
  // none when it passes, else the refusal to send (401, 403 after the
  // pause, 500).
  Awaitable<std::optional<HttpReply>> authorize(std::optional<std::string> authorization);
  // The JSON-RPC part of an authenticated request.
  Awaitable<HttpReply> dispatch(std::string body);
  // One POST on "/" with its "Authorization" header and body (event loop):
  // authorize(), then dispatch().
  Awaitable<HttpReply> handle(std::optional<std::string> authorization, std::string body);

  // Binds `host`:`port` (0: any free port), calls `on_listening` with the
  // bound address, then accepts connections until cancelled; every
  // connection ends with it.  A bind failure raises ListenError naming the
  // server and the address; accept errors never end it (they are logged
  // and waited out).  A server built while a daemon starts its listeners
  // (ListenerStarts::Scope) reports there that it listens or why it cannot.
  Awaitable<void> listen_and_serve(
      std::string host, std::uint16_t port,
      std::function<void(const std::string& host, std::uint16_t port)> on_listening);

 private:
  struct AuthLock;
  std::unique_ptr<AuthLock> auth_lock_;
  mutable std::mutex mutex_;  // credentials and methods
  std::string rpc_user_;
  std::string rpc_password_;
  std::map<std::string, Method> methods_;
  std::shared_ptr<boost::asio::ssl::context> ssl_context_;
  std::atomic<std::size_t> max_body_size_{kDefaultMaxBodySize};
  std::atomic<std::chrono::milliseconds> idle_timeout_{kDefaultIdleTimeout};
  std::atomic<std::chrono::milliseconds> header_timeout_{kRequestHeaderTimeout};
  std::unique_ptr<ConnectionLimiter> limiter_;
  std::shared_ptr<ListenerStartReport> start_report_;
  std::string listener_name_;
};

// The daemon's command server: `ping`, `gui`, `run_cmdline` and every command
// of the command table under its own name.
class CommandsServer : public AuthenticatedServer {
 public:
  // The `gui` request with the client's options map; the default answers in
  // daemon mode.
  using GuiRequest = std::function<json(const json& config_options)>;
  static constexpr const char* kDaemonModeText =
      "Error: Vantorel is running in daemon mode. Please stop the daemon first.";

  // `lockfile_fd` (-1: none) receives the lockfile text, with this
  // process's id, once the server listens, and is closed.  The lock on the
  // file stays with whoever holds another descriptor of it (the daemon
  // keeps the one it took and hands the server a duplicate).  Host from `rpchost`
  // (default 127.0.0.1), port from `rpcport` (default 0), credentials from
  // get_rpc_credentials().
  CommandsServer(SimpleConfig& config, int lockfile_fd, CommandDaemon* daemon = nullptr,
                 Network* network = nullptr, GuiRequest gui = {});
  ~CommandsServer() override;

  // Binds, listens, writes the lockfile and serves until cancelled.
  Awaitable<void> run();

  const std::string& host() const { return host_; }
  // The bound port once listening (0 before).
  std::uint16_t bound_port() const { return bound_port_.load(); }
  // Listening, with the lockfile written when there is one.
  bool is_listening() const { return listening_.load(); }

  // The command-line client's path: one command from the options map.
  Awaitable<json> run_cmdline(json config_options);

 private:
  void register_commands();

  SimpleConfig& config_;
  CommandDaemon* daemon_;
  int lockfile_fd_;
  std::string host_;
  std::uint16_t port_;
  std::atomic<std::uint16_t> bound_port_{0};
  std::atomic<bool> listening_{false};
  GuiRequest gui_;
  std::unique_ptr<Commands> cmd_runner_;
};

}  // namespace vantorel
