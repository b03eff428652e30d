// libFuzzer target: what the daemon's JSON-RPC server does with the bytes of
// one HTTP request.  The bytes go through Beast's request parser with the
// server's limits; a request that parses has its "Authorization" header and
// body handed to AuthenticatedServer::handle, whose reply must keep the
// server's promises:
//   401 "Unauthorized" with "WWW-Authenticate: Basic realm=Vantorel",
//   403 "Forbidden", 500 for credentials that are not Base64 or UTF-8,
//   500 "Invalid Request", or 200 with a JSON object {"id", "jsonrpc": "2.0",
//   and exactly one of "result" / "error": {"code": 1, "message"}}.
//
// Input layout: byte 0 steers the harness, the rest is the request.
//   bits 0-1: 1: the Authorization header is replaced by the valid one (user
//                "u", password "p"), so that the methods are reached without
//                the fuzzer having to guess "Basic dTpw";
//             2: the header is dropped;
//             0, 3: the header is used as parsed.
//   bit 2:    framed: the rest is not a whole HTTP message but its content.
//             The harness writes "POST / HTTP/1.1" with Host and
//             Content-Length around it; with bits 0-1 at 0 or 3, the first
//             line of the rest becomes the Authorization header.  Without
//             this, the fuzzer would first have to find "Content-Length".
//   bit 3:    (framed only) the body becomes {"id": ID, "method": NAME,
//             "params": BODY}, NAME by bits 4-5 ("echo", "fail", "latin1",
//             an unregistered one), ID 7 or, with bit 6, "seven".
// Refused credentials make handle pause 0.05 s; to keep the run fast those
// inputs reach handle only when byte 0 is 0xFF (otherwise only the credential
// check itself runs and must agree with handle's classification).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/daemon_rpc.h"
#include "core/exceptions.h"
#include "core/decimal.h"
#include "core/http_session.h"
#include "core/json.h"
#include "core/logging.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using vantorel::AuthenticatedServer;
using vantorel::json;

// The command server reads request headers up to this size.
constexpr std::size_t kHeaderLimit = 64 * 1024;

enum class AuthClass { missing_or_other_scheme, bad_encoding, refused, accepted };

struct Harness {
  asio::io_context io;
  AuthenticatedServer server{"u", "p", "fuzz.AuthenticatedServer"};
  std::string valid_authorization = vantorel::basic_auth_header_value("u", "p");

  Harness() {
    vantorel::set_console_logging_enabled(false);
    server.register_method("echo", [](const json& params) -> asio::awaitable<json> { co_return params; });
    server.register_method("fail", [](const json& params) -> asio::awaitable<json> {
      std::string text = "failed";
      if (params.is_array() && !params.empty() && params[0].is_string()) text = params[0].get<std::string>();
      throw vantorel::VantorelError(text);
      co_return nullptr;
    });
    // A result that cannot be written as JSON (not UTF-8).
    server.register_method("latin1", [](const json&) -> asio::awaitable<json> { co_return json("caf\xe9"); });
  }

  AuthClass classify(const std::optional<std::string>& authorization) const {
    try {
      server.authenticate(authorization);
      return AuthClass::accepted;
    } catch (const vantorel::AuthenticationInvalidOrMissing&) {
      return AuthClass::missing_or_other_scheme;
    } catch (const vantorel::AuthenticationCredentialsInvalid&) {
      return AuthClass::refused;
    } catch (const vantorel::ValueError&) {
      return AuthClass::bad_encoding;
    }
  }

  AuthenticatedServer::HttpReply handle(std::optional<std::string> authorization, std::string body) {
    std::optional<AuthenticatedServer::HttpReply> reply;
    std::exception_ptr error;
    io.restart();
    asio::co_spawn(io, server.handle(std::move(authorization), std::move(body)),
                   [&](std::exception_ptr e, AuthenticatedServer::HttpReply r) {
                     error = e;
                     if (!e) reply = std::move(r);
                   });
    io.run();
    if (error || !reply) __builtin_trap();  // handle answers every request
    return std::move(*reply);
  }
};

Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

std::optional<std::string> header_value(const AuthenticatedServer::HttpReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers)
    if (beast::iequals(key, name)) return value;
  return std::nullopt;
}

// The request parsed as the server parses it from its socket, or none.
std::optional<http::request<http::string_body>> parse_request(std::string_view bytes, std::size_t body_limit) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(body_limit);
  parser.eager(true);
  asio::const_buffer buffer(bytes.data(), bytes.size());
  beast::error_code ec;
  while (!parser.is_done()) {
    const std::size_t used = parser.put(buffer, ec);
    buffer += used;
    if (ec && ec != http::error::need_more) break;
    if (parser.is_done()) break;
    // No progress: the parser wants more than there is (it says need_more
    // while in the header, and nothing at all, with nothing used, in a body
    // shorter than its Content-Length).  The connection ends here: the
    // server's read reports end of stream for nothing at all and lets the
    // parser judge anything else (a body cut short is a partial message;
    // on a live socket the server's time-out ends it instead).
    if (buffer.size() == 0 || used == 0) {
      if (!parser.got_some()) return std::nullopt;
      ec = {};
      parser.put_eof(ec);
      break;
    }
    ec = {};
  }
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

bool is_exact_number(const json& v) { return v.is_number_integer() || vantorel::is_json_decimal(v); }

// Equal as values: the writer puts an exact decimal on the wire as a JSON
// number, so a decimal without fraction or exponent in its text (0.4E1 is
// "4") comes back as an integer of the same value.
bool same_value(const json& a, const json& b) {
  if (is_exact_number(a) && is_exact_number(b)) return vantorel::json_to_decimal(a) == vantorel::json_to_decimal(b);
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

// `request` is the body as the server decodes it.
void check_json_reply(const AuthenticatedServer::HttpReply& reply, const json& request) {
  // json_decode gives text back for anything that is not JSON.
  const json out = vantorel::json_decode(std::string_view(reply.body));
  if (!out.is_object()) __builtin_trap();
  if (!out.contains("jsonrpc") || out["jsonrpc"] != "2.0") __builtin_trap();
  if (!out.contains("id") || !request.is_object() || !request.contains("id") || !same_value(out["id"], request["id"]))
    __builtin_trap();
  const bool has_result = out.contains("result");
  const bool has_error = out.contains("error");
  if (has_result == has_error) __builtin_trap();
  if (has_error) {
    const json& e = out["error"];
    if (!e.is_object() || !e.contains("code") || e["code"] != 1 || !e.contains("message") ||
        !e["message"].is_string())
      __builtin_trap();
  }
  const json& method = request["method"];
  if (!method.is_string()) __builtin_trap();  // only a registered name gets a 200
  const std::string& name = method.get_ref<const std::string&>();
  if ((name == "fail" || name == "latin1") && !has_error) __builtin_trap();
  if (name == "echo") {
    const json params = request.contains("params") ? request["params"] : json::array();
    if (!has_result || !same_value(out["result"], params)) __builtin_trap();
  }
  if (name == "fail" && request.contains("params")) {
    const json& params = request["params"];
    if (params.is_array() && !params.empty() && params[0].is_string()) {
      // The message is the exception's what(), which ends at a NUL.
      const std::string& text = params[0].get_ref<const std::string&>();
      if (out["error"]["message"] != text.substr(0, text.find('\0'))) __builtin_trap();
    }
  }
}

// The HTTP message of a framed input (see the top of the file).
std::string frame_request(std::uint8_t control, std::string_view rest) {
  std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if ((control & 3) == 0 || (control & 3) == 3) {
    const std::size_t line_end = rest.find('\n');
    head += "Authorization: ";
    head += rest.substr(0, line_end);
    head += "\r\n";
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
  }
  std::string body(rest);
  if (control & 8) {
    static constexpr const char* kNames[] = {"echo", "fail", "latin1", "nosuch"};
    body = std::string("{\"id\": ") + ((control & 64) ? "\"seven\"" : "7") + ", \"method\": \"" +
           kNames[(control >> 4) & 3] + "\", \"params\": " + body + "}";
  }
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return head + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Harness& h = harness();
  const std::uint8_t control = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string framed;
  if (control & 4) bytes = framed = frame_request(control, bytes);

  auto parsed = parse_request(bytes, h.server.max_body_size());
  if (!parsed) return 0;

  std::optional<std::string> authorization;
  if (auto it = parsed->find(http::field::authorization); it != parsed->end())
    authorization = std::string(it->value());
  switch (control & 3) {
    case 1: authorization = h.valid_authorization; break;
    case 2: authorization.reset(); break;
    default: break;
  }

  const AuthClass expected = h.classify(authorization);
  if (expected == AuthClass::refused && control != 0xFF) return 0;

  std::string body = std::move(parsed->body());
  const json request = vantorel::json_decode(std::string_view(body));
  const AuthenticatedServer::HttpReply reply = h.handle(authorization, std::move(body));

  switch (expected) {
    case AuthClass::missing_or_other_scheme:
      if (reply.status != 401 || reply.body != "Unauthorized" ||
          header_value(reply, "WWW-Authenticate") != std::optional<std::string>("Basic realm=Vantorel"))
        __builtin_trap();
      break;
    case AuthClass::bad_encoding:
      if (reply.status != 500) __builtin_trap();
      break;
    case AuthClass::refused:
      if (reply.status != 403 || reply.body != "Forbidden") __builtin_trap();
      break;
    case AuthClass::accepted:
      if (reply.status == 500) {
        if (reply.body != "Invalid Request") __builtin_trap();
      } else if (reply.status == 200) {
        check_json_reply(reply, request);
      } else {
        __builtin_trap();
      }
      break;
  }
  return 0;
}
