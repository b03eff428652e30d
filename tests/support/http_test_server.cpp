/*
 * Provides loopback servers and helper processes for network tests: an HTTP(S) server, a recording
 * SOCKS proxy, a microsocks child process, and a throwaway certificate authority driven through
 * the openssl program. Both in-process servers bind a port chosen by the kernel, queue their
 * accept loop, and then run one io_context on a thread of their own, where every connection is a
 * coroutine. The test thread reads requests, connection counts and SOCKS records as copies taken
 * under a mutex. Settings such as handlers, TLS files and ports are written before the thread
 * starts and are read without that lock.
 */
#include "tests/support/http_test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace vantorel::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------

ScopedTempDir::ScopedTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "vantorel-net-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so the string holds the real directory
  // name only after this call.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScopedTempDir::~ScopedTempDir() {
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool have_program(const std::string& name) {
  // A name with a slash is a path and is tested directly, without searching PATH.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The last entry has no colon after it, so the end of the string closes it. For "/usr/bin:/bin"
  // the starts are 0 and 9, and the next start, 14, exceeds the length 13 and ends the loop. Empty
  // entries are skipped.
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

namespace {

// Runs a program with arguments (no shell), output discarded; returns the
// exit status.
int run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the spawn; the cast only satisfies
  // the argument type of posix_spawnp.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated so that the child does not stay behind
  // as a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and is reported as -1, like a failed spawn, so
  // run_or_throw() rejects both.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_or_throw(const std::vector<std::string>& argv) {
  if (run_quiet(argv) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd);
  }
}

}  // namespace

TestPki::TestPki() {
  // The paths are stored first because openssl writes to them and make_server_cert() signs with
  // them later. The key is left unencrypted, since stdin is /dev/null and no passphrase could be
  // entered.
  ca_cert_ = dir_.path() / "ca.crt";
  ca_key_ = dir_.path() / "ca.key";
  run_or_throw({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", ca_key_.string(), "-out", ca_cert_.string(), "-days", "2", "-subj", "/CN=Vantorel Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

std::pair<std::filesystem::path, std::filesystem::path> TestPki::make_server_cert(
    const std::string& name, const std::string& subject_alt_names) {
  const auto key = dir_.path() / (name + ".key");
  const auto csr = dir_.path() / (name + ".csr");
  const auto crt = dir_.path() / (name + ".crt");
  const auto ext = dir_.path() / (name + ".ext");
  run_or_throw({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  {
    // The inner scope closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream f(ext);
    f << "subjectAltName=" << subject_alt_names << "\n"
      << "basicConstraints=CA:FALSE\n"
      << "keyUsage=critical,digitalSignature\n"
      << "extendedKeyUsage=serverAuth\n";
  }
  run_or_throw({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert_.string(), "-CAkey", ca_key_.string(),
                "-CAcreateserial", "-out", crt.string(), "-days", "2", "-extfile", ext.string()});
  return {crt, key};
}

// ---------------------------------------------------------------------------
// HTTP(S) server

std::optional<std::string> TestHttpRequest::header(const std::string& name) const {
  // Names are compared without regard to case, and the first match wins when a header is repeated.
  for (const auto& [k, v] : headers)
    if (boost::beast::iequals(k, name)) return v;
  return std::nullopt;
}

struct HttpTestServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  TestHttpHandler handler;
  RawConnectionHandler raw;
  // Guards the request list and the connection count, which the server thread writes while the
  // test reads them.
  mutable std::mutex mutex;
  std::vector<TestHttpRequest> requests;
  std::size_t connections = 0;
  std::uint16_t port = 0;
  std::thread thread;

  void start() {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    // Port 0 in the bind lets the kernel choose, so the real number is known only now; it must be
    // stored before the thread starts.
    port = acceptor.local_endpoint().port();
    // Queued before the thread runs, because run() returns at once when the context has no work.
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // The thread uses the members of this object, so it is stopped and joined before they are
    // destroyed. A handler that is still running delays the join until it returns.
    ioc.stop();
    if (thread.joinable()) thread.join();
    error_code ec;
    acceptor.close(ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        // Counted at accept, so connections that fail the TLS handshake or send no request are
        // included.
        ++connections;
      }
      // A raw handler takes over the whole socket, and no request is parsed or recorded for it.
      if (raw)
        asio::co_spawn(ioc, raw(std::move(sock)), asio::detached);
      else
        asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
    }
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Kept across requests, since a read may take in bytes of the next message, which would be
    // lost with a fresh buffer.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      error_code ec;
      co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      TestHttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      {
        std::lock_guard lock(mutex);
        // Stored before the handler runs, so a client that has its response will find its request
        // in requests().
        requests.push_back(r);
      }
      // Runs on the server's only thread without the mutex: it may call requests(), but while it
      // blocks, every other connection waits.
      const TestHttpResponse out = handler(r);
      http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
      // set() replaces an earlier value, so of several headers with the same name the last one
      // remains.
      for (const auto& [k, v] : out.headers) res.set(k, v);
      res.body() = out.body;
      res.keep_alive(req.keep_alive());
      // Derives the length header from the body, so it must follow the body assignment.
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket sock) {
    if (!tls) {
      co_await serve(sock);
      error_code ec;
      // Closing the sending side tells the client that the response is complete.
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(sock), *tls);
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(stream);
  }
};

HttpTestServer::HttpTestServer(TestHttpHandler handler, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  // Handler and TLS context must be in place before start(), as the server thread reads them
  // without a lock. An unreadable certificate or key throws here, before any thread exists.
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert_chain.string());
    impl_->tls->use_private_key_file(tls->private_key.string(), ssl::context::pem);
  }
  impl_->start();
}

HttpTestServer::HttpTestServer(RawConnectionHandler raw) : impl_(std::make_unique<Impl>()) {
  impl_->raw = std::move(raw);
  impl_->start();
}

// Defined here, where Impl is a complete type, as the deletion by unique_ptr requires.
HttpTestServer::~HttpTestServer() = default;

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(const std::string& path, const std::string& host) const {
  // The path is appended unchanged, so it has to bring its own leading slash.
  return std::string(impl_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(port()) + path;
}

std::vector<TestHttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpTestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// ---------------------------------------------------------------------------

// Picked below the kernel's range of ephemeral ports, so that no outgoing
// connection (of this test or any other running beside it) takes the port
// between the pick and the bind of the program that is to listen on it; a
// random start keeps tests that pick at once apart.
std::uint16_t unused_loopback_port() {
  // Used as the lower end of the ephemeral range when /proc cannot be read.
  int low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    if (range >> first && first > 0) low = first;
  }
  asio::io_context ioc;
  if (low >= 4096) {
    // The upper half of the ports below the range is used: with low at 32768, from and count are
    // both 16384, which gives ports 16384 to 32767.
    const int from = low / 2, count = low - from;
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(from + static_cast<int>(pick() % static_cast<unsigned>(count)));
      tcp::acceptor a(ioc);
      boost::system::error_code ec;
      a.open(tcp::v4(), ec);
      // No address reuse: a port with connections still in TIME_WAIT is
      // not free for every program.
      if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      // The acceptor closes on return, so the port is free but not reserved; callers must cope
      // with another program taking it first.
      if (!ec) return port;
    }
  }
  // When no attempt succeeded or the range starts too low, the kernel picks an ephemeral port.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

namespace {

bool can_connect(std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

}  // namespace

bool MicrosocksProcess::available() { return access(kProgram, X_OK) == 0; }

MicrosocksProcess::MicrosocksProcess(const std::string& user, const std::string& password) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt picks a new port, since another program may have taken the previous one before
    // microsocks could bind it.
    port_ = unused_loopback_port();
    std::vector<std::string> argv{kProgram, "-i", "127.0.0.1", "-p", std::to_string(port_)};
    // Without a user name the proxy runs without authentication and the password is ignored.
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    std::vector<char*> args;
    // Pointers are collected only once argv is complete, because a later insertion could move the
    // strings.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kProgram, &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A failed spawn does not depend on the port, so it is not retried.
    if (rc != 0) throw std::runtime_error("cannot start microsocks");
    pid_ = pid;
    // Wait (at most 5 s) until it accepts connections.
    for (int i = 0; i < 250; ++i) {
      if (can_connect(port_)) return;
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs and its pid once it has exited and
      // been reaped. The stored pid is then cleared so that no later signal reaches an unrelated
      // process that reuses the number.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // it exited (port taken?): try another port
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running but not accepting after the wait: it is killed and reaped here, because the
    // destructor does not run when a constructor throws.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("microsocks did not start");
}

MicrosocksProcess::~MicrosocksProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits for the exit, so the port is released and no zombie remains.
    waitpid(pid_, nullptr, 0);
  }
}

// ---------------------------------------------------------------------------
// Recording SOCKS proxy

struct FakeSocksProxy::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Every accepted request is connected to this loopback port; the host and port the client asked
  // for are only recorded.
  std::uint16_t target_port = 0;
  std::uint16_t port = 0;
  // When set, the proxy answers with this code and makes no upstream connection.
  std::optional<std::uint8_t> reply_code;
  mutable std::mutex mutex;
  std::vector<SocksRequestRecord> records;
  std::thread thread;

  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
    error_code ec;
    acceptor.close(ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The socket is shared because two pumps use it, and it must live until the later one ends.
      asio::co_spawn(ioc, session(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
    }
  }

  // Copies one direction until end of stream or an error. Two of these, with the sockets swapped,
  // form the tunnel.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 8192> buf;
    for (;;) {
      error_code ec;
      const std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    error_code ignored;
    // Passes the end of stream on while the opposite direction can still carry data.
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<std::string> read_cstring(tcp::socket& s) {
    std::string out;
    for (;;) {
      char c;
      // Reading single bytes leaves whatever follows the terminator in the socket for the next
      // read.
      co_await asio::async_read(s, asio::buffer(&c, 1), asio::use_awaitable);
      if (c == '\0') co_return out;
      out += c;
      // Bounds the string: the 1025th character throws, which ends the session.
      if (out.size() > 1024) throw std::runtime_error("too long");
    }
  }

  // Reads a SOCKS 4, 4a or 5 request, records it, replies, and then tunnels. A failed read or
  // write throws, which ends this session alone, as the detached spawn discards the exception.
  asio::awaitable<void> session(std::shared_ptr<tcp::socket> client) {
    std::uint8_t ver = 0;
    co_await asio::async_read(*client, asio::buffer(&ver, 1), asio::use_awaitable);
    SocksRequestRecord rec;
    rec.version = ver;
    if (ver == 4) {
      std::array<std::uint8_t, 7> head{};
      co_await asio::async_read(*client, asio::buffer(head), asio::use_awaitable);
      // The port is in network byte order after the command byte: 0x1F and 0x90 give 31 * 256 +
      // 144 = 8080.
      rec.port = static_cast<std::uint16_t>((head[1] << 8) | head[2]);
      rec.user_id = co_await read_cstring(*client);
      // An address of the form 0.0.0.x with x not zero marks SOCKS 4a, where the host name follows
      // the user id; the user id must therefore be read first.
      if (head[3] == 0 && head[4] == 0 && head[5] == 0 && head[6] != 0) {
        rec.host = co_await read_cstring(*client);
        rec.host_was_name = true;
      } else {
        rec.host = asio::ip::address_v4({head[3], head[4], head[5], head[6]}).to_string();
      }
    } else if (ver == 5) {
      std::uint8_t n = 0;
      co_await asio::async_read(*client, asio::buffer(&n, 1), asio::use_awaitable);
      std::vector<std::uint8_t> methods(n);
      co_await asio::async_read(*client, asio::buffer(methods), asio::use_awaitable);
      // Selects "no authentication" whatever methods the client offered.
      const std::array<std::uint8_t, 2> choice{0x05, 0x00};
      co_await asio::async_write(*client, asio::buffer(choice), asio::use_awaitable);
      std::array<std::uint8_t, 4> head{};
      co_await asio::async_read(*client, asio::buffer(head), asio::use_awaitable);
      if (head[3] == 0x01) {
        asio::ip::address_v4::bytes_type b;
        co_await asio::async_read(*client, asio::buffer(b), asio::use_awaitable);
        rec.host = asio::ip::address_v4(b).to_string();
      } else if (head[3] == 0x04) {
        asio::ip::address_v6::bytes_type b;
        co_await asio::async_read(*client, asio::buffer(b), asio::use_awaitable);
        rec.host = asio::ip::address_v6(b).to_string();
      } else {
        std::uint8_t len = 0;
        co_await asio::async_read(*client, asio::buffer(&len, 1), asio::use_awaitable);
        // The name is preceded by its length and has no terminator, so the string is sized before
        // it is filled.
        rec.host.resize(len);
        co_await asio::async_read(*client, asio::buffer(rec.host), asio::use_awaitable);
        rec.host_was_name = true;
      }
      std::array<std::uint8_t, 2> port{};
      co_await asio::async_read(*client, asio::buffer(port), asio::use_awaitable);
      rec.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
    } else {
      // Any other version byte closes the connection without a record or a reply.
      co_return;
    }
    {
      std::lock_guard lock(mutex);
      // Recorded before connecting and replying, so refused requests appear too, and a client that
      // has its reply can rely on the record.
      records.push_back(rec);
    }
    auto upstream = std::make_shared<tcp::socket>(ioc);
    error_code ec;
    if (!reply_code)
      co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port),
                                       asio::redirect_error(asio::use_awaitable, ec));
    // Any scripted code counts as a refusal: even a success code would be sent and the connection
    // then closed.
    const bool ok = !reply_code && !ec;
    if (ver == 4) {
      // Version 4 reports success as 0x5A; without a scripted code, a failed connection is
      // reported as 0x5B.
      const std::array<std::uint8_t, 8> reply{0x00, static_cast<std::uint8_t>(ok ? 0x5A : reply_code.value_or(0x5B)),
                                              0, 0, 0, 0, 0, 0};
      co_await asio::async_write(*client, asio::buffer(reply), asio::use_awaitable);
    } else {
      // Version 5 uses 0 for success and 0x05 for a refused connection. The rest is an all-zero
      // IPv4 address and port, needed to give the reply its full length.
      const std::array<std::uint8_t, 10> reply{0x05, static_cast<std::uint8_t>(ok ? 0x00 : reply_code.value_or(0x05)),
                                               0x00, 0x01, 0, 0, 0, 0, 0, 0};
      co_await asio::async_write(*client, asio::buffer(reply), asio::use_awaitable);
    }
    if (!ok) co_return;
    // One direction runs on its own while this coroutine carries the other, so neither waits for
    // the other to send.
    asio::co_spawn(ioc, pump(client, upstream), asio::detached);
    co_await pump(upstream, client);
  }
};

FakeSocksProxy::FakeSocksProxy(std::uint16_t target_port, std::optional<std::uint8_t> reply_code)
    : impl_(std::make_unique<Impl>()) {
  // Both settings are read by sessions without a lock, so they are written before the thread
  // starts.
  impl_->target_port = target_port;
  impl_->reply_code = reply_code;
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The accept loop is queued first, so that run() on the new thread finds work and does not
  // return immediately.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeSocksProxy::~FakeSocksProxy() = default;

std::uint16_t FakeSocksProxy::port() const { return impl_->port; }

std::vector<SocksRequestRecord> FakeSocksProxy::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

}  // namespace vantorel::test
