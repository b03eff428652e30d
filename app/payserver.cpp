/*
 * Serves payment pages, invoice creation, request lookups and payment status over HTTP or HTTPS
 * for the daemon's first open wallet. PayServer::run opens the listener and starts one coroutine
 * per admitted connection, which reads requests in turn and passes them through handle and route
 * to a handler. A WebSocket on /api/get_status takes over its connection and watches one request.
 * Such sockets and the request_status callback meet in pending_: on_payment sets the event that
 * the sockets wait on. invoice_gate_ holds the creation limits and must exist before the first
 * connection, so run builds it first.
 */
#include "app/payserver.h"

#include <algorithm>
#include <deque>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/commands.h"
#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/json.h"
#include "core/net_accept.h"
#include "core/payment_uri.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/transaction.h"
#include "wallet/bip70.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_services.h"

namespace vantorel {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// ---------------------------------------------------------------------------
// Parsing

std::map<std::string, std::string> parse_form(std::string_view text) {
  // Splits at "&" and the first "=" before unquoting, so an escaped separator stays part of its
  // name or value. emplace keeps the first of repeated names: "a=1&a=2&b" gives a = "1" and b =
  // "".
  std::map<std::string, std::string> fields;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name = form_unquote(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_unquote(pair.substr(eq + 1));
    fields.emplace(std::move(name), std::move(value));
  }
  return fields;
}

// Takes plain digits only: signs, spaces and decimal points fail, and so do 0 and anything above
// MAX_OUTPUT_VALUE. Leading zeros pass, so "007" is 7.
std::optional<std::int64_t> parse_amount_sat(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');  // 19 digits cannot overflow past the check below
    // Tested after each digit, so the value multiplied by ten in the next round is never above the
    // maximum.
    if (value > MAX_OUTPUT_VALUE) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

// The whole query is the key, not name=value pairs: "/api/get_status?abc" gives "abc". Without a
// "?" the key is empty.
std::string query_key(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  return form_unquote(target.substr(q + 1));
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes of a path segment; none for a malformed one.
std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Two characters must follow the "%": in "a%4" i is 1 and i + 2 equals the size 3, so the
    // segment is refused.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = hex_digit(segment[i + 1]);
    const int lo = hex_digit(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Brings the root to one form, with a leading "/" and no trailing one: "r/" becomes "/r", and "/"
// becomes "", which under_root takes as covering every path.
std::string normalized_root(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (!root.empty() && root.front() != '/') root.insert(root.begin(), '/');
  return root;
}

}  // namespace

// Checks the path as text, segment by segment. With root "/r", "/r" gives "index.html", "/r/a"
// gives "a" and "/r/a/" gives "a/index.html". Whether such a file exists and where links lead is
// left to resolve_static.
std::optional<std::string> static_relative_path(std::string_view path, std::string_view root_text) {
  const std::string root = normalized_root(std::string(root_text));
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (rest.empty()) return std::string("index.html");
  if (rest.front() != '/') return std::nullopt;  // "/rx" is not under "/r"
  rest.remove_prefix(1);
  std::string out;
  bool directory = true;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    directory = slash != std::string_view::npos;
    if (raw.empty()) {
      if (rest.empty() && directory) break;  // a trailing "/"
      return std::nullopt;                   // "a//b"
    }
    // Decoding comes after the split and before the checks, so "%2e%2e" is caught as ".." and
    // "%2F" is refused instead of acting as a separator. The explicit length 3 below keeps the NUL
    // in the set of refused characters.
    std::optional<std::string> segment = decode_segment(raw);
    if (!segment || segment->empty() || *segment == "." || *segment == ".." ||
        segment->find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
      return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += *segment;
  }
  if (directory) {
    if (!out.empty()) out.push_back('/');
    out += "index.html";
  }
  return out;
}

// ---------------------------------------------------------------------------
// The server

namespace {

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply text_reply(http::status status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

std::string content_type_of(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".png", "image/png"},
      {".svg", "image/svg+xml"},              {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},  {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
  };
  auto it = types.find(path.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Whether `inner` is `outer` or lies below it (both canonical).
bool is_inside(const fs::path& outer, const fs::path& inner) {
  // Compares whole components, not characters: "/srv/www2" is not inside "/srv/www", because
  // "www2" differs from "www" while outer still has that component left.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

constexpr std::uintmax_t kMaxStaticFileSize = 16 * 1024 * 1024;

// The real path of a static file inside `www`; none when it does not exist,
// is not a regular file or lies outside (through a symbolic link).
std::optional<fs::path> resolve_static(const std::string& www, const std::string& relative) {
  std::error_code ec;
  // Both sides are made canonical before they are compared; a base that contains a symbolic link
  // would otherwise not match the resolved file.
  const fs::path base = fs::canonical(www, ec);
  if (ec) return std::nullopt;
  fs::path candidate = base / relative;
  // A page's address may leave out ".html" (the redirect goes to "pay").
  if (!fs::exists(candidate, ec) && candidate.extension().empty()) candidate += ".html";
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !is_inside(base, real)) return std::nullopt;
  // A directory is served through its index.html, which is resolved and tested again because it
  // may itself be a link leading outside.
  if (fs::is_directory(real, ec)) {
    real = fs::canonical(real / "index.html", ec);
    if (ec || !is_inside(base, real)) return std::nullopt;
  }
  if (!fs::is_regular_file(real, ec) || fs::file_size(real, ec) > kMaxStaticFileSize || ec) return std::nullopt;
  return real;
}

// Read errors that mean the connection ended, timed out or was aborted, not that the request was
// malformed; serve_stream closes on these without a reply.
bool is_quiet_close(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == boost::asio::error::eof ||
         ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted ||
         ec == boost::asio::error::broken_pipe || ec == boost::asio::error::not_connected ||
         ec == http::error::partial_message || ec == ssl::error::stream_truncated;
}

constexpr std::chrono::seconds kIdleTimeout{30};
constexpr std::chrono::seconds kTlsHandshakeTime{10};

// The stream and the reply are references held across the await, so both must live until it
// completes. A failed write is not reported to the caller; on a kept-alive connection the next
// read is left to find out.
template <typename Stream>
Awaitable<void> write_reply(Stream& stream, const Reply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{reply.status, version == 0 ? 11u : version};
  res.set(http::field::server, "Vantorel");
  res.set(http::field::content_type, reply.content_type);
  for (const auto& header : reply.headers) res.set(header.first, header.second);
  res.body() = reply.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // The deadline is a fixed point in time that is not renewed by itself, so without this line the
  // reply would have only the time left over from the read.
  beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
  boost::system::error_code ec;
  co_await http::async_write(stream, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Ends a connection whose request was not read to its end: sending is shut
// down and what the peer still sends is dropped for a short, bounded while,
// so that the close does not reset the connection before the peer has read
// the reply.
template <typename Stream>
Awaitable<void> lingering_close(Stream& stream) {
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    std::array<char, 4096> scratch;
    std::size_t dropped = 0;
    // Set once before the loop, so one second bounds the whole drain and not each read; the 256
    // KiB count ends it earlier for a fast sender.
    lowest.expires_after(std::chrono::seconds(1));
    while (dropped < 256 * 1024) {
      const std::size_t n = co_await lowest.async_read_some(
          boost::asio::buffer(scratch), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }
  lowest.socket().close(ec);
}

template <typename WebSocket>
Awaitable<bool> send_text(WebSocket& ws, const std::string& text) {
  boost::system::error_code ec;
  ws.text(true);
  co_await ws.async_write(boost::asio::buffer(text), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

// Limits invoice creation in three ways: a token bucket per peer address, one bucket for the whole
// server, and a cap on the requests listed in created. take handles the buckets, make_room the
// list.
struct PayServer::InvoiceGate {
  using Clock = TokenBucket::Clock;
  // More addresses than this are not followed one by one: the full buckets
  // are forgotten first, then all of them (the server's bucket still holds).
  static constexpr std::size_t kMaxTrackedAddresses = 4096;

  explicit InvoiceGate(const InvoiceLimits& limits)
      : limits(limits), server_bucket({limits.server_burst, limits.server_refill}, Clock::now()) {}

  // None when one may be created now, else how long to wait.
  std::optional<Clock::duration> take(const std::string& address) {
    const Clock::time_point now = Clock::now();
    auto it = per_address.find(address);
    if (it == per_address.end()) {
      if (per_address.size() >= kMaxTrackedAddresses) {
        std::erase_if(per_address, [&](const auto& entry) { return entry.second.is_full(now); });
        if (per_address.size() >= kMaxTrackedAddresses) per_address.clear();
      }
      it = per_address.emplace(address, TokenBucket({limits.address_burst, limits.address_refill}, now)).first;
    }
    // The address is charged first, so a peer that is out of its own tokens does not draw on the
    // server's bucket. The wait returned is that of the bucket that refused.
    if (!it->second.try_take(now)) return it->second.wait_time(now);
    if (!server_bucket.try_take(now)) return server_bucket.wait_time(now);
    return std::nullopt;
  }

  InvoiceLimits limits;
  TokenBucket server_bucket;
  std::map<std::string, TokenBucket> per_address;
  // The keys of the requests this server created, oldest first.
  std::deque<std::string> created;
};

// Holds no state of its own: the functions are static, and what must outlast a request is kept in
// the PayServer they are given.
struct PayServer::Impl {
  using Request = http::request<http::string_body>;

  // Makes room for one more request of this server: forgets the requests
  // that are gone or paid, and at the cap deletes its expired ones, oldest
  // first.  False when every remaining one is still open.
  static bool make_room(PayServer& server, Abstract_Wallet& w) {
    InvoiceGate& gate = *server.invoice_gate_;
    std::erase_if(gate.created, [&](const std::string& key) {
      return !w.get_request(key) || w.get_request_status(key) == PR_PAID;
    });
    // Stops as soon as one place is free. With max_open 3 and created holding an open and two
    // expired requests, the first expired one is deleted, the size falls to 2 and the other stays.
    for (auto it = gate.created.begin(); gate.created.size() >= gate.limits.max_open && it != gate.created.end();) {
      if (w.get_request_status(*it) == PR_EXPIRED) {
        w.delete_request(*it);
        it = gate.created.erase(it);
      } else {
        ++it;
      }
    }
    // With max_open 0 this is false even for an empty list, so no invoice can be created.
    return gate.created.size() < gate.limits.max_open;
  }

  // With several wallets open, the first in the map's order is used. The returned shared_ptr keeps
  // the wallet object alive across the caller's awaits. When none is open, handle turns the
  // exception into a 500, while status_socket catches it itself.
  static std::shared_ptr<Abstract_Wallet> wallet(PayServer& server) {
    auto wallets = server.daemon_.get_wallets();
    if (wallets.empty()) throw VantorelError("no wallet is open");
    return wallets.begin()->second;
  }

  static std::string path_of(const Request& req) {
    std::string target(req.target());
    return target.substr(0, target.find('?'));
  }

  // Checks run in a fixed order: amount, wallet and Lightning, rate limits, open-request cap, then
  // creation. A malformed amount therefore costs the peer no token.
  static Awaitable<Reply> create_invoice(PayServer& server, const Request& req, const std::string& peer) {
    const auto fields = parse_form(req.body());
    std::optional<std::int64_t> amount_sat;
    if (auto it = fields.find("amount_sat"); it != fields.end()) amount_sat = parse_amount_sat(it->second);
    if (!amount_sat) co_return text_reply(http::status::unsupported_media_type, "Unsupported Media Type");
    std::string message = "donation";
    if (auto it = fields.find("message"); it != fields.end() && !it->second.empty()) message = it->second;
    std::shared_ptr<Abstract_Wallet> w = wallet(server);
    std::shared_ptr<LightningWorkerBase> worker = w->lnworker();
    if (!worker) throw VantorelError("Lightning is not enabled");
    if (const auto wait = server.invoice_gate_->take(peer)) {
      Reply reply = text_reply(http::status::too_many_requests, "Too many invoices requested; try again later");
      // Rounded up so that a client waiting exactly this long is not too early: 1.2 s gives 2. The
      // floor of 1 keeps a zero wait from inviting an immediate retry.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(*wait).count();
      reply.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, seconds)));
      co_return reply;
    }
    if (!make_room(server, *w)) {
      server.logger().warning("invoice creation refused: " + std::to_string(server.invoice_gate_->created.size()) +
                              " invoices of the pay server are open");
      Reply reply = text_reply(http::status::service_unavailable, "Too many open invoices; try again later");
      reply.headers.emplace_back("Retry-After", "60");
      co_return reply;
    }
    const std::string key = co_await worker->_add_request_coro(*amount_sat, message, kInvoiceExpiry);
    server.invoice_gate_->created.push_back(key);
    Reply reply = text_reply(http::status::found, "Found");
    // With root "/r" this leads to "/r/pay?id=<key>". On that request path_of drops the query,
    // static_relative_path gives "pay" and resolve_static can complete it to pay.html.
    reply.headers.emplace_back("Location", server.root_ + "/pay?id=" + key);
    co_return reply;
  }

  static Reply get_invoice(PayServer& server, const Request& req) {
    // An unknown key is not an HTTP error here: the reply is a 200 whose body is the JSON text
    // null.
    const std::optional<json> request = wallet(server)->get_formatted_request(query_key(req.target()));
    Reply reply;
    reply.content_type = "application/json; charset=utf-8";
    reply.body = request ? json_dumps(*request) : std::string("null");
    return reply;
  }

  static Reply get_bip70(PayServer& server, const std::string& path) {
    constexpr std::string_view prefix = "/bip70/", suffix = ".bip70";
    // route has checked both ends and that something stands between them. "/bip70/ab.bip70" has 15
    // characters, so 15 - 7 - 6 = 2 are taken from position 7, giving "ab".
    const std::string raw = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    const std::optional<std::string> key = decode_segment(raw);
    std::shared_ptr<Invoice> request = key ? wallet(server)->get_request(*key) : nullptr;
    // The cast also gives null for a null pointer, so the one test below covers a malformed
    // escape, an unknown key and a request that is not an OnchainInvoice.
    auto onchain = std::dynamic_pointer_cast<OnchainInvoice>(request);
    if (!onchain) return text_reply(http::status::not_found, "Not Found");
    const Bytes message = make_request(server.config_, *onchain);
    Reply reply;
    reply.content_type = "application/litecoin-paymentrequest";
    reply.body.assign(message.begin(), message.end());
    return reply;
  }

  // The path must pass static_relative_path as text and resolve_static on disk; each refusal gets
  // the same 404, so the reply does not tell which test failed.
  static Reply get_static(PayServer& server, const std::string& path) {
    const std::optional<std::string> relative = static_relative_path(path, server.root_);
    std::optional<fs::path> file = relative ? resolve_static(server.www_dir_, *relative) : std::nullopt;
    if (!file) return text_reply(http::status::not_found, "Not Found");
    std::ifstream in(*file, std::ios::binary);
    if (!in) return text_reply(http::status::not_found, "Not Found");
    Reply reply;
    reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    reply.content_type = content_type_of(*file);
    return reply;
  }

  static bool under_root(PayServer& server, const std::string& path) {
    const std::string& root = server.root_;
    return path == root || root.empty() || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                            path[root.size()] == '/');
  }

  // The first match wins. The API and BIP70 paths are tested before the static files, so they stay
  // reachable when the root is empty and every path counts as static. HEAD is accepted wherever
  // GET is.
  static Awaitable<Reply> route(PayServer& server, const Request& req, const std::string& peer) {
    const std::string path = path_of(req);
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    auto method_not_allowed = [](const char* allow) {
      Reply reply = text_reply(http::status::method_not_allowed, "Method Not Allowed");
      reply.headers.emplace_back("Allow", allow);
      return reply;
    };
    if (path == "/api/get_invoice") co_return get ? get_invoice(server, req) : method_not_allowed("GET");
    if (path == "/api/get_status") {
      if (!get) co_return method_not_allowed("GET");
      co_return text_reply(http::status::bad_request, "Bad Request");  // not a WebSocket upgrade
    }
    // With creation switched off, the path is not answered here and falls through to the tests
    // below like an ordinary path.
    if (path == "/api/create_invoice" && server.allow_create_invoice_) {
      if (req.method() != http::verb::post) co_return method_not_allowed("POST");
      co_return co_await create_invoice(server, req, peer);
    }
    // 13 is the length of "/bip70/" (7) plus ".bip70" (6), so a longer path has a key of at least
    // one character and the subtraction in get_bip70 cannot go below zero.
    if (path.size() > 13 && path.compare(0, 7, "/bip70/") == 0 && path.compare(path.size() - 6, 6, ".bip70") == 0)
      co_return get ? get_bip70(server, path) : method_not_allowed("GET");
    if (under_root(server, path)) co_return get ? get_static(server, path) : method_not_allowed("GET");
    co_return text_reply(http::status::not_found, "Not Found");
  }

  // Handler exceptions end here: they are logged and become a 500, so the connection can go on to
  // its next request. Cancellation is passed on, since swallowing it would keep the connection
  // running after it was told to stop.
  static Awaitable<Reply> handle(PayServer& server, const Request& req, const std::string& peer) {
    try {
      co_return co_await route(server, req, peer);
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      if (is_cancellation(error)) throw;
      server.logger().exception("error while handling " + path_of(req), error);
    }
    co_return text_reply(http::status::internal_server_error, "Internal Server Error");
  }

  // One status socket: the request's state now, then "waiting" once a
  // second until it is paid or expires.
  template <typename Stream>
  static Awaitable<void> status_socket(PayServer& server, Stream stream, Request req) {
    // The wallet is fetched before the upgrade, while a plain HTTP error can still be sent. That
    // reply stands after the catch block because co_await is not allowed inside one.
    std::shared_ptr<Abstract_Wallet> w;
    try {
      w = wallet(server);
    } catch (const std::exception& e) {
      server.logger().error(std::string("status socket: ") + e.what());
    }
    if (!w) {
      co_await write_reply(stream, text_reply(http::status::internal_server_error, "Internal Server Error"),
                           req.version(), false);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    // The WebSocket layer keeps its own timeouts; the deadline left over from reading the request
    // must be switched off, or it would cut a long-lived socket.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    boost::system::error_code ec;
    co_await ws.async_accept(req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    const std::string key = query_key(req.target());
    std::string final_text;
    // A request that is unknown, paid or already expired gets its final word at once and does not
    // enter pending_.
    if (!w->get_request(key)) {
      final_text = "unknown invoice";
    } else {
      const int status = w->get_request_status(key);
      if (status == PR_PAID) final_text = "paid";
      else if (status == PR_EXPIRED) final_text = "expired";
    }
    if (final_text.empty()) {
      // Sockets watching the same key share one Event. The reference into the map is used only
      // before the first await, because on_payment may erase the entry later; paid keeps the event
      // alive for this socket.
      std::shared_ptr<Event>& slot = server.pending_[key];
      if (!slot) slot = std::make_shared<Event>();
      const std::shared_ptr<Event> paid = slot;
      for (;;) {
        bool woken = false;
        try {
          // The one-second limit makes the loop poll as well: an expiry sets no event and is seen
          // only through the status below. Being woken counts as paid by itself, because
          // on_payment sets the event only for PR_PAID.
          co_await wait_for(paid->wait(), std::chrono::seconds(1));
          woken = true;
        } catch (const TimeoutError&) {
        }
        const int status = w->get_request_status(key);
        if (woken || status == PR_PAID) {
          final_text = "paid";
          break;
        }
        // A request that expires while watched ends its socket.
        if (status == PR_EXPIRED) {
          final_text = "expired";
          break;
        }
        // After a failed send final_text stays empty, so the code below still tidies pending_ and
        // then returns without a last message.
        if (!co_await send_text(ws, "waiting")) break;
      }
      // The last socket of a request that was not paid leaves no event.
      auto it = server.pending_.find(key);
      // A count of 2 means that the map and this socket are the only owners, so no other socket is
      // waiting. After a payment on_payment has already erased the entry; the pointer comparison
      // spares a newer event stored under the same key.
      if (it != server.pending_.end() && it->second == paid && paid.use_count() == 2) server.pending_.erase(it);
      if (final_text.empty()) co_return;
    }
    if (!co_await send_text(ws, final_text)) co_return;
    co_await ws.async_close(websocket::close_code::normal, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  template <typename Stream>
  static Awaitable<void> serve_stream(PayServer& server, Stream stream, std::string peer) {
    // Declared outside the loop because a read may take in the first bytes of the next request,
    // which must be there for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderSize);
      parser.body_limit(kMaxBodySize);
      boost::system::error_code ec;
      beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
      co_await http::async_read(stream, buffer, parser, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // The parser stops at the limit while body bytes may still be on their way, so the
      // connection cannot be reused and goes through lingering_close. No complete request is at
      // hand, so the reply uses HTTP/1.1.
      if (ec == http::error::body_limit) {
        co_await write_reply(stream, text_reply(http::status::payload_too_large, "Request Entity Too Large"), 11,
                             false);
        co_await lingering_close(stream);
        co_return;
      }
      if (ec) {
        if (is_quiet_close(ec)) break;
        co_await write_reply(stream, text_reply(http::status::bad_request, "Bad Request"), 11, false);
        co_await lingering_close(stream);
        co_return;
      }
      Request req = parser.release();
      // status_socket takes the stream over for good, so this function must return without
      // touching it again. The same path without an upgrade goes on to route and gets a 400.
      if (websocket::is_upgrade(req) && path_of(req) == "/api/get_status") {
        co_await status_socket(server, std::move(stream), std::move(req));
        co_return;
      }
      const bool keep_alive = req.keep_alive();
      Reply reply = co_await handle(server, req, peer);
      if (req.method() == http::verb::head) reply.body.clear();
      co_await write_reply(stream, reply, req.version(), keep_alive);
      if (!keep_alive) break;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  static Awaitable<void> serve(PayServer& server, tcp::socket socket, std::shared_ptr<ssl::context> tls,
                               std::string peer) {
    if (!tls) {
      co_await serve_stream(server, beast::tcp_stream(std::move(socket)), std::move(peer));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // The handshake has its own deadline, so a peer that connects and stays silent holds its place
    // for about 10 seconds at most; serve_stream then sets a new deadline for each read.
    beast::get_lowest_layer(stream).expires_after(kTlsHandshakeTime);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve_stream(server, std::move(stream), std::move(peer));
  }

  // A connection beyond the caps: a short busy reply, then the close.
  static Awaitable<void> refuse_busy(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    Reply reply = text_reply(http::status::service_unavailable, "Service Unavailable");
    // The request has not been read at all, so lingering_close must follow, or a reset could
    // overtake the reply.
    co_await write_reply(stream, reply, 11, false);
    co_await lingering_close(stream);
  }
};

PayServer::PayServer(SimpleConfig& config, CommandDaemon& daemon, std::string www_dir)
    : Logger("payserver.PayServer"),
      config_(config),
      daemon_(daemon),
      www_dir_(std::move(www_dir)),
      limiter_(std::make_unique<ConnectionLimiter>(
          ConnectionLimits{kPayServerMaxConnections, kPayServerMaxConnectionsPerAddress})),
      start_report_(ListenerStarts::claim_report("payserver.PayServer")) {
  if (www_dir_.empty()) www_dir_ = resource_path({"data", "www"});
  root_ = normalized_root(config.get_string("payserver_root", "/r"));
  allow_create_invoice_ = config.get_bool("payserver_allow_create_invoice", false);
  callback_ = std::make_unique<CallbackHandle>(
      register_callback({"request_status"}, [this](const std::string&, const EventArgs& args) {
        if (args.size() < 3) return;
        on_payment(event_arg<std::string>(args, 1), event_arg<std::int64_t>(args, 2));
      }));
}

// The callback captures this, so its handle is dropped before the members that on_payment uses are
// destroyed.
PayServer::~PayServer() {
  callback_.reset();
  if (start_report_) start_report_->ended();
}

// run copies these limits into the gate when it builds it, so a change after that has no effect on
// the running server.
void PayServer::set_invoice_limits(const InvoiceLimits& limits) { invoice_limits_ = limits; }

void PayServer::set_max_connections(std::size_t total, std::size_t per_address) {
  limiter_->set_limits({total, per_address});
}

std::size_t PayServer::active_connections() const { return limiter_->active(); }

// Wakes the sockets waiting on the key and removes the entry; they hold their own shared_ptr to
// the event. A socket that opens later learns of the payment from the request's status. Without an
// entry nobody is watching.
void PayServer::on_payment(const std::string& key, std::int64_t status) {
  if (status != PR_PAID) return;
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  it->second->set();
  pending_.erase(it);
}

// A failed start is logged and reported, and run then returns normally. Once listening, it ends by
// rethrowing what stopped the accept loop, after the acceptor is closed and the connections are
// cancelled.
Awaitable<void> PayServer::run() {
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  std::shared_ptr<ssl::context> tls;
  std::string address;
  try {
    const std::optional<SimpleConfig::NetAddress> wanted = config_.get_netaddress("payserver_address");
    if (!wanted) throw VantorelError("payserver_address is not a host:port address");
    // Tested before the cast to 16 bits, which would turn 65536 into 0. Port 0 itself passes and
    // lets the system choose, so the real number is read back from the acceptor after binding.
    if (wanted->port < 0 || wanted->port > 65535) throw VantorelError("bad port in payserver_address");
    tls = config_.get_ssl_context();
    co_await open_listener(acceptor, "the pay server", wanted->host, static_cast<std::uint16_t>(wanted->port));
    const tcp::endpoint bound = acceptor.local_endpoint();
    bound_port_.store(bound.port());
    address = address_text(bound.address().to_string(), bound.port());
    logger().info("now running and listening. addr=" + address + (tls ? " (https)" : ""));
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (is_cancellation(error)) throw;
    logger().exception("failed to start the pay server: " + exception_text(error), error);
    if (start_report_) start_report_->failed(exception_text(error));
    co_return;
  }
  invoice_gate_ = std::make_unique<InvoiceGate>(invoice_limits_);
  listening_.store(true);
  if (start_report_) start_report_->listening(address);

  TaskGroup connections(executor, TaskGroup::FailurePolicy::keep_going);
  // Connections being turned away with a 503; beyond kMaxRefusing they are
  // closed at once.
  auto refusing = std::make_shared<std::size_t>(0);
  // Named before the co_await below (g++ 12 destroys a temporary closure
  // of an awaited expression twice).
  std::function<void(tcp::socket)> on_accept = [&](tcp::socket socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) {
      socket.close(ec);
      return;
    }
    std::string key = connection_address_key(peer.address());
    // The same address key counts connections here and, handed on as peer, selects the token
    // bucket in InvoiceGate::take.
    ConnectionLimiter::Slot slot = limiter_->admit(key);
    if (!slot) {
      turn_away(connections, refusing, std::move(socket), !tls, &Impl::refuse_busy);
      return;
    }
    // The lambda captures nothing: captures would live in the closure, which may be gone while the
    // coroutine runs, whereas parameters are kept in its frame. place is not used by name but
    // holds the admitted slot until the connection ends.
    connections.spawn([](PayServer& self, tcp::socket s, [[maybe_unused]] ConnectionLimiter::Slot place,
                         std::shared_ptr<ssl::context> context, std::string from) -> Awaitable<void> {
      try {
        co_await Impl::serve(self, std::move(s), std::move(context), std::move(from));
      } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        // A broken connection ends only itself.
      }
    }(*this, std::move(socket), std::move(slot), tls, std::move(key)));
  };
  std::exception_ptr ended;
  try {
    std::string label = "the pay server on " + address;
    co_await accept_connections(acceptor, logger(), std::move(label), std::move(on_accept));
  } catch (...) {
    // Kept for later, because the clean-up below has to await and co_await is not allowed inside a
    // catch block.
    ended = std::current_exception();
  }
  listening_.store(false);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // After a cancellation the next co_await would throw at once; the reset lets the remaining
  // connections be waited for. They must end before run returns, because connections and tls live
  // in this frame.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await connections.cancel_remaining();
  std::rethrow_exception(ended);
}

}  // namespace vantorel
