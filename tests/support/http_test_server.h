// Loopback peers for the network tests: an HTTP(S) server, test
// certificates made with the openssl tool, a microsocks SOCKS5 proxy
// process, and a small recording SOCKS4a/SOCKS5 proxy.  Every server binds
// a free port on 127.0.0.1 chosen by the system and runs on its own thread
// until destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantorel::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether a program is on PATH (or an absolute path that is executable).
bool have_program(const std::string& name);

// A test CA and server certificates signed by it, made with the openssl
// command-line tool in a temporary directory.
class TestPki {
 public:
  TestPki();  // makes the CA ("Vantorel Test CA")
  // A server certificate and key for the subjectAltName entries, e.g.
  // "DNS:localhost,IP:127.0.0.1".  Returns (certificate, key) paths.
  std::pair<std::filesystem::path, std::filesystem::path> make_server_cert(const std::string& name,
                                                                           const std::string& subject_alt_names);
  const std::filesystem::path& ca_cert() const { return ca_cert_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  ScopedTempDir dir_;
  std::filesystem::path ca_cert_, ca_key_;
};

struct TestHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

struct TestHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using TestHttpHandler = std::function<TestHttpResponse(const TestHttpRequest&)>;
// Raw mode: the coroutine gets the accepted connection and does as it likes
// (hostile and slow servers).
using RawConnectionHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

struct TlsFiles {
  std::filesystem::path cert_chain;
  std::filesystem::path private_key;
};

class HttpTestServer {
 public:
  explicit HttpTestServer(TestHttpHandler handler, std::optional<TlsFiles> tls = std::nullopt);
  explicit HttpTestServer(RawConnectionHandler raw);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  // "http(s)://<host>:<port><path>"
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  std::vector<TestHttpRequest> requests() const;
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// microsocks (Debian's SOCKS5 server) on a free loopback port.
class MicrosocksProcess {
 public:
  static constexpr const char* kProgram = "/usr/bin/microsocks";
  static bool available();
  // With user and password, microsocks requires RFC 1929 authentication.
  explicit MicrosocksProcess(const std::string& user = "", const std::string& password = "");
  ~MicrosocksProcess();
  MicrosocksProcess(const MicrosocksProcess&) = delete;
  MicrosocksProcess& operator=(const MicrosocksProcess&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

// What a client asked the recording proxy for.
struct SocksRequestRecord {
  int version = 0;          // 4 or 5
  std::string host;         // the name or the address as text
  bool host_was_name = false;
  std::uint16_t port = 0;
  std::string user_id;      // SOCKS4 user id
};

// A small SOCKS4/4a and SOCKS5 (no authentication) proxy that records each
// request and connects every request to 127.0.0.1:<target_port>, whatever
// the destination (so names that do not resolve anywhere still work), then
// relays bytes both ways.  `reply_code`, when set, refuses with that code.
class FakeSocksProxy {
 public:
  explicit FakeSocksProxy(std::uint16_t target_port, std::optional<std::uint8_t> reply_code = std::nullopt);
  ~FakeSocksProxy();
  FakeSocksProxy(const FakeSocksProxy&) = delete;
  FakeSocksProxy& operator=(const FakeSocksProxy&) = delete;
  std::uint16_t port() const;
  std::vector<SocksRequestRecord> records() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port that nothing listens on (bound, then released).
std::uint16_t unused_loopback_port();

}  // namespace vantorel::test

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vantorel::test {

// Runs a coroutine on a fresh io_context on this thread and returns its
// result (or rethrows its exception).  Fails after `limit`.
template <typename T>
T run_async(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
  ioc.run_for(limit);
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("test coroutine did not finish in time");
  return fut.get();
}

}  // namespace vantorel::test
