// SOCKS proxy client (SOCKS5 of RFC 1928 with RFC 1929 user name and
// password, and SOCKS4a) on Boost.Asio coroutines.
//
// Destination host names are always handed to the proxy (SOCKS5 address
// type "domain name", SOCKS4a's host field): nothing is resolved locally
// while a proxy is in use.  Only the proxy's own host is resolved here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/exceptions.h"
#include "core/json.h"

namespace vantorel {

// The proxy refused or broke the exchange: a refusal reply, failed
// authentication, a protocol violation, an unsupported destination.
VANTOREL_DEFINE_ERROR(ProxyError, VantorelError)
// The proxy itself could not be reached.
VANTOREL_DEFINE_ERROR(ProxyConnectionError, ProxyError)
// Connecting to the proxy and the handshake did not finish in time.
VANTOREL_DEFINE_ERROR(ProxyTimeoutError, ProxyError)

enum class SocksVersion {
  SOCKS4A,  // SOCKS4 with the 4a extension: the proxy resolves names
  SOCKS5,
};

class MySocksProxy {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{30};

  // User name and password are used only when both are non-empty (for
  // SOCKS4a the user name goes into the user-id field).
  MySocksProxy(SocksVersion version, std::string host, std::uint16_t port, std::string user = "",
               std::string password = "");

  // From a proxy settings map {"mode", "host", "port" (text or number),
  // optional "user", "password"}: null gives no value; "socks4" a SOCKS4a
  // proxy, "socks5" a SOCKS5 proxy.  Other modes: ProxyError "Proxy mode
  // not supported: <mode>"; a map without a valid host or port: ValueError.
  static std::optional<MySocksProxy> from_proxy_dict(const json& proxy);

  // Connects to host:port through the proxy and returns the connected
  // stream (it is both the reader and the writer).  `host` may be a name,
  // an IPv4 literal or an IPv6 literal (brackets allowed).  Connecting to
  // the proxy and the handshake together take at most `timeout`.
  // Throws ProxyConnectionError, ProxyTimeoutError or ProxyError.
  boost::asio::awaitable<boost::asio::ip::tcp::socket> open_connection(
      std::string host, std::uint16_t port,
      std::chrono::steady_clock::duration timeout = kDefaultTimeout) const;

  SocksVersion version() const { return version_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  bool uses_auth() const { return !user_.empty() && !password_.empty(); }

 private:
  SocksVersion version_;
  std::string host_;
  std::uint16_t port_;
  std::string user_;
  std::string password_;
};

// The text of a SOCKS5 reply code (0x01 "General SOCKS server failure" ...)
// and of a SOCKS4 reply code (0x5B "Request rejected or failed" ...).
std::string socks5_reply_message(std::uint8_t code);
std::string socks4_reply_message(std::uint8_t code);

}  // namespace vantorel
