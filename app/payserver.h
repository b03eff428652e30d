// The pay server: an HTTP(S) server that lets a web page show the payment
// requests of the daemon's first open wallet, follow their status live over
// a WebSocket and, when allowed, create Lightning invoices.
//
// Routes:
//   GET  /api/get_invoice?<key>    the formatted request as JSON (null: none)
//   GET  /api/get_status?<key>     WebSocket: "unknown invoice", "paid",
//                                  "expired", or "waiting" once a second
//                                  until one of the last two
//   GET  /bip70/<key>.bip70        the on-chain request as a BIP70 message
//   GET  <payserver_root>/...      static files of the "www" directory
//   POST /api/create_invoice       only with payserver_allow_create_invoice
//
// Files are served only from inside the "www" directory: a path with a
// "." or ".." segment is refused, and so is one whose real path (symbolic
// links resolved) lies outside it.  Request bodies are limited to
// kMaxBodySize bytes (413).
//
// Connections are capped in total and per remote address (see
// core/net_accept.h); those beyond get a short 503 or are closed.  Invoice
// creation is limited twice: by rate (a token bucket for the server and one
// per address; beyond it 429 "Too Many Requests" with Retry-After) and by
// the number of the server's own requests that are stored and unpaid: at
// that cap its expired requests are deleted, oldest first, and when none has
// expired the request is refused with 503 and a short text.  The server
// remembers the requests it created while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asyncio_fwd.h"
#include "core/logging.h"

namespace vantorel {

class SimpleConfig;
class CommandDaemon;
class ConnectionLimiter;
class ListenerStartReport;
class Event;
class CallbackHandle;

// ---------------------------------------------------------------------------
// Parsing of outside input (pure functions)

// The fields of an "application/x-www-form-urlencoded" text: pairs split at
// "&", names and values at the first "=", both unquoted as form components
// (see form_unquote).  Empty pairs are skipped; of a repeated name the first
// counts.
std::map<std::string, std::string> parse_form(std::string_view text);

// The "amount_sat" field: decimal digits only, at least 1 and at most the
// coin's supply in base units.  None otherwise.
std::optional<std::int64_t> parse_amount_sat(std::string_view text);

// The request key of a target: the whole query string, unquoted as a form
// component; empty when there is none.
std::string query_key(std::string_view target);

// The path of a file inside "www" for a request path under `root` (for
// example "/r/pay" -> "pay", "/r/" -> "index.html"), with its %XX escapes
// decoded.  None when the path is not under the root, or a segment is "."
// or "..", holds a NUL or backslash, or an escape is malformed.  A path
// ending in "/" names that directory's "index.html".
std::optional<std::string> static_relative_path(std::string_view path, std::string_view root);

// ---------------------------------------------------------------------------

class PayServer : public Logger {
 public:
  static constexpr std::size_t kMaxBodySize = 64 * 1024;
  static constexpr std::size_t kMaxHeaderSize = 16 * 1024;
  static constexpr std::int64_t kInvoiceExpiry = 3600;
  // Stored, unpaid requests created through the server (about 3 kB of
  // wallet file each).
  static constexpr std::size_t kMaxCreatedRequests = 100;

  // The limits of invoice creation; the defaults allow a burst of 20 and
  // then one every 3 s for the server, a burst of 5 and then one every 12 s
  // for one address.
  struct InvoiceLimits {
    std::size_t max_open = kMaxCreatedRequests;
    double server_burst = 20;
    std::chrono::milliseconds server_refill{3000};
    double address_burst = 5;
    std::chrono::milliseconds address_refill{12000};
  };

  // Address from `payserver_address`, root from `payserver_root` (default
  // "/r"), TLS from `ssl_keyfile` and `ssl_certfile`.  `www_dir` empty: the
  // "www" directory among the program's resources.  Registers for the
  // bus's "request_status" events.
  PayServer(SimpleConfig& config, CommandDaemon& daemon, std::string www_dir = "");
  ~PayServer() override;
  PayServer(const PayServer&) = delete;
  PayServer& operator=(const PayServer&) = delete;

  // Binds and serves until cancelled.  A failure to start (no address, a
  // bad TLS setting, a bind error) is logged and the job ends quietly.
  Awaitable<void> run();

  std::uint16_t bound_port() const { return bound_port_.load(); }
  bool is_listening() const { return listening_.load(); }

  // Set before run() (event loop afterwards).
  void set_invoice_limits(const InvoiceLimits& limits);
  const InvoiceLimits& invoice_limits() const { return invoice_limits_; }
  // Connections served at once, in total and from one address.
  void set_max_connections(std::size_t total, std::size_t per_address);
  std::size_t active_connections() const;
  const std::string& root() const { return root_; }
  const std::string& www_dir() const { return www_dir_; }

  // The bus reported a request's status (event loop): a paid one wakes its
  // status sockets.
  void on_payment(const std::string& key, std::int64_t status);

  struct Impl;

 private:
  friend struct Impl;
  SimpleConfig& config_;
  CommandDaemon& daemon_;
  std::string www_dir_;
  std::string root_;
  bool allow_create_invoice_ = false;
  std::map<std::string, std::shared_ptr<Event>> pending_;  // event loop only
  std::unique_ptr<CallbackHandle> callback_;
  std::atomic<std::uint16_t> bound_port_{0};
  std::atomic<bool> listening_{false};
  std::unique_ptr<ConnectionLimiter> limiter_;
  std::shared_ptr<ListenerStartReport> start_report_;
  InvoiceLimits invoice_limits_;
  struct InvoiceGate;  // event loop only
  std::unique_ptr<InvoiceGate> invoice_gate_;
};

}  // namespace vantorel
