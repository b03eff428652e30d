#include "tests/support/test_http_client.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vantorel::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Scans instead of using map lookup because the keys keep the server's spelling: asking for
// "content-type" must also find "Content-Type".
std::optional<std::string> ClientReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, name)) return value;
  return std::nullopt;
}

namespace {

// The given certificate becomes the sole trust anchor, since the system's roots are not loaded.
// With verify_peer, a server that presents a certificate not anchored there fails the handshake.
std::shared_ptr<ssl::context> client_context(const std::string& cert_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->add_certificate_authority(asio::buffer(cert_pem));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

template <typename Stream>
asio::awaitable<ClientReply> exchange(Stream& stream, const ClientRequest& request) {
  http::request<http::string_body> req{http::string_to_verb(request.method), request.target, 11};
  req.set(http::field::host, "localhost");
  // Replaces a field of the same name, so a caller's Host overrides "localhost", and of two equal
  // names the last one wins.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  // Must follow the body assignment, because it derives Content-Length from the body's size.
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast stops response bodies at 8 MB by default; this raises the bound to 64 MiB.
  parser.body_limit(64 * 1024 * 1024);
  // A reply to HEAD may announce a Content-Length but carries no body; without the skip the read
  // would wait for bytes that never come.
  if (request.method == "HEAD") parser.skip(true);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  http::response<http::string_body> res = parser.release();
  ClientReply out;
  out.status = static_cast<int>(res.result_int());
  // Assignment into the map keeps just the last value of a field repeated with the same spelling.
  for (const auto& field : res) out.headers[std::string(field.name_string())] = std::string(field.value());
  out.body = res.body();
  co_return out;
}

// On a timeout the task is not cancelled: it stays suspended in `io` and is destroyed with it. The
// completion handler refers to locals here, so the caller must not run `io` again after this
// throws.
template <typename T>
T run_bounded(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
    done = true;
  });
  // Returns before the limit once no work is left, so a quick exchange costs no extra time.
  io.run_for(limit);
  if (!done) throw std::runtime_error("the exchange did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

const tcp::endpoint loopback(std::uint16_t port) { return tcp::endpoint(asio::ip::address_v4::loopback(), port); }

template <typename WebSocket>
asio::awaitable<SocketTranscript> read_socket(WebSocket& ws, const std::string& target, std::size_t max_messages,
                                              const MessageObserver& on_message) {
  SocketTranscript out;
  websocket::response_type res;
  boost::system::error_code ec;
  co_await ws.async_handshake(res, "localhost", target, asio::redirect_error(asio::use_awaitable, ec));
  out.status = static_cast<int>(res.result_int());
  // A refused upgrade, say with status 403, is a result and no exception: the transcript carries
  // the status and no messages.
  if (ec) co_return out;
  while (out.messages.size() < max_messages) {
    // A new buffer for each message, as async_read appends to what the buffer already holds.
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      out.closed = true;
      break;
    }
    // Other errors, such as a dropped connection, also end the reading but leave `closed` false;
    // the messages so far are kept.
    if (ec) break;
    out.messages.push_back(beast::buffers_to_string(buffer.data()));
    if (on_message) on_message(out.messages.back());
  }
  co_return out;
}

}  // namespace

ClientReply http_call(std::uint16_t port, const ClientRequest& request, std::chrono::milliseconds limit) {
  asio::io_context io;
  if (!request.trusted_cert_pem) {
    return run_bounded(
        io,
        [](asio::io_context& io, std::uint16_t port, ClientRequest request) -> asio::awaitable<ClientReply> {
          beast::tcp_stream stream(io);
          co_await stream.async_connect(loopback(port), asio::use_awaitable);
          co_return co_await exchange(stream, request);
        }(io, port, request),
        limit);
  }
  // Shared with the coroutine because `ctx` is destroyed before `io`: after a timeout, the
  // suspended stream still needs the context until `io` goes.
  auto ctx = client_context(*request.trusted_cert_pem);
  return run_bounded(
      io,
      [](asio::io_context& io, std::shared_ptr<ssl::context> ctx, std::uint16_t port,
         ClientRequest request) -> asio::awaitable<ClientReply> {
        beast::ssl_stream<beast::tcp_stream> stream(io, *ctx);
        // The connection goes to an address, so the name to check against the certificate is given
        // here, before the handshake that uses it.
        stream.set_verify_callback(ssl::host_name_verification("localhost"));
        co_await beast::get_lowest_layer(stream).async_connect(loopback(port), asio::use_awaitable);
        co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
        co_return co_await exchange(stream, request);
      }(io, ctx, port, request),
      limit);
}

// If `limit` passes first, run_bounded throws and no transcript is returned; `on_message` has then
// already seen the messages read. It runs inside the read loop, so a slow observer delays the next
// read.
SocketTranscript websocket_messages(std::uint16_t port, const std::string& target,
                                    std::optional<std::string> trusted_cert_pem, MessageObserver on_message,
                                    std::size_t max_messages, std::chrono::milliseconds limit) {
  asio::io_context io;
  if (!trusted_cert_pem) {
    return run_bounded(
        io,
        [](asio::io_context& io, std::uint16_t port, std::string target, std::size_t max_messages,
           MessageObserver on_message) -> asio::awaitable<SocketTranscript> {
          websocket::stream<beast::tcp_stream> ws(io);
          co_await beast::get_lowest_layer(ws).async_connect(loopback(port), asio::use_awaitable);
          co_return co_await read_socket(ws, target, max_messages, on_message);
        }(io, port, target, max_messages, on_message),
        limit);
  }
  auto ctx = client_context(*trusted_cert_pem);
  return run_bounded(
      io,
      [](asio::io_context& io, std::shared_ptr<ssl::context> ctx, std::uint16_t port, std::string target,
         std::size_t max_messages, MessageObserver on_message) -> asio::awaitable<SocketTranscript> {
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, *ctx);
        ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
        // The layers open from the inside out: TCP, then TLS, then the WebSocket upgrade in
        // read_socket.
        co_await beast::get_lowest_layer(ws).async_connect(loopback(port), asio::use_awaitable);
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
        co_return co_await read_socket(ws, target, max_messages, on_message);
      }(io, ctx, port, target, max_messages, on_message),
      limit);
}

}  // namespace vantorel::test_support
