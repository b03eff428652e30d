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
#pragma once

#include <atomic>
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
};

}  // namespace vantorel
