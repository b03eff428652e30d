// HTTP(S) and WebSocket clients for the tests of the daemon's servers: one
// exchange on a fresh loopback connection, on a private io_context, with a
// bound time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::test_support {

struct ClientReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as the server sent them
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // With a PEM certificate: HTTPS, trusting only that certificate (for
  // the name "localhost").
  std::optional<std::string> trusted_cert_pem;
};

// One request to 127.0.0.1:`port`; throws when the exchange fails or takes
// longer than `limit`.
ClientReply http_call(std::uint16_t port, const ClientRequest& request,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

struct SocketTranscript {
  // The handshake's HTTP status (101 when accepted).
  int status = 0;
  std::vector<std::string> messages;
  // The server closed the WebSocket (a close frame) before the limit.
  bool closed = false;
};

// Called with every message as it comes (on the client's thread).
using MessageObserver = std::function<void(const std::string& message)>;

// Opens a WebSocket on `target` and reads text messages until the server
// closes it, `max_messages` have come or `limit` has passed.
SocketTranscript websocket_messages(std::uint16_t port, const std::string& target,
                                    std::optional<std::string> trusted_cert_pem = std::nullopt,
                                    MessageObserver on_message = {}, std::size_t max_messages = 100,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vantorel::test_support
