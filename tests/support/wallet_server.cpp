/*
 * Runs a Python wallet server as a child process next to a litecoind node and talks to it over a
 * loopback connection that carries one JSON line each way. start() prepares the directory and
 * certificate, launch() spawns the child, and start() then polls for the ports file that yields
 * the ports and the token control() sends. stop() ends the child and zeroes the ports, which makes
 * control() refuse until the next start(). The process id, ports and directory are shared by these
 * methods without a lock. The node is held by reference, so it must outlive this object.
 */
#include "tests/support/wallet_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_cert.h"
#include "tests/support/test_util.h"

namespace vantorel::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFallbackPython = "/usr/bin/python3";
constexpr const char* kLogFile = "wallet_server.log";
constexpr const char* kPortsFile = "ports.json";

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// The regular-file test matters because directories usually pass X_OK too.
bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A file that cannot be opened reads as empty text, the same as an empty file. start() counts on
// this while the ports file does not exist yet.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the test flushes the buffer, so a full disk is reported here; the stream's
  // destructor would swallow that failure.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// An absent or null key gives 0, the class's value for "no port": {"tcp_port": 50001, "ssl_port":
// null} yields 50001 and 0.
std::uint16_t port_of(const json& ports, const char* key) {
  const auto it = ports.find(key);
  if (it == ports.end() || it->is_null()) return 0;
  return it->get<std::uint16_t>();
}

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for `events` on the socket until the deadline; false on time-out.
bool wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Recomputed on every turn, so a poll interrupted by a signal does not extend the deadline.
    // Less than a whole millisecond left rounds down to 0 and counts as a time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // poll also returns above 0 for an error or a hang-up, so true does not promise the event
    // itself; the caller's next socket call reports what happened.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
  }
}

// One request line to the control port and its one reply line.
std::string control_round_trip(std::uint16_t port, const std::string& line, std::chrono::milliseconds limit) {
  // One deadline covers connecting, sending and receiving together. Each call opens its own
  // connection, and Fd closes it on every way out, including the throws.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Fd s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking, so connect usually returns EINPROGRESS. Writability then tells
  // only that the attempt is over; SO_ERROR tells whether it succeeded.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw std::runtime_error(std::string("control connect: ") + std::strerror(errno));
    if (!wait_socket(s.fd, POLLOUT, deadline)) throw std::runtime_error("control connect timed out");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw std::runtime_error(std::string("control connect: ") + std::strerror(err));
  }
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error; a SIGPIPE would by
    // default kill the test process. A short send advances `sent`, and the loop goes on with the
    // rest.
    const ssize_t n = ::send(s.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_socket(s.fd, POLLOUT, deadline)) throw std::runtime_error("control send timed out");
    } else {
      throw std::runtime_error(std::string("control send: ") + std::strerror(errno));
    }
  }
  std::string reply;
  char buf[65536];
  // A reply may arrive in pieces, such as `{"ok":tr` and then `ue}` with its line end, so chunks
  // are gathered until a line end shows up. Whatever follows that line end is dropped.
  while (reply.find('\n') == std::string::npos) {
    if (!wait_socket(s.fd, POLLIN, deadline)) throw std::runtime_error("no control reply in time");
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      throw std::runtime_error("control connection closed without a reply");
    } else if (errno != EAGAIN && errno != EINTR) {
      throw std::runtime_error(std::string("control recv: ") + std::strerror(errno));
    }
  }
  return reply.substr(0, reply.find('\n'));
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding the programs

std::string WalletServer::python_path() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      const auto colon = rest.find(':');
      // Without a further colon, substr takes the whole rest, which is the last entry.
      // "/opt/bin::/bin" is tried as "/opt/bin", then an empty entry that is skipped, then "/bin".
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        const auto candidate = std::filesystem::path(std::string(dir)) / "python3";
        if (is_executable_file(candidate)) return candidate.string();
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (is_executable_file(kFallbackPython)) return kFallbackPython;
  return {};
}

std::filesystem::path WalletServer::script_path() {
  // parent_path() strips one component, so the macro must have no trailing slash: "a/fixtures"
  // leads to "a/support", but "a/fixtures/" would lead to "a/fixtures/support".
  return std::filesystem::path(VANTOREL_FIXTURES).parent_path() / "support" / "wallet_server.py";
}

bool WalletServer::available() {
  std::error_code ec;
  return !python_path().empty() && LitecoindNode::available() && std::filesystem::is_regular_file(script_path(), ec);
}

// ---------------------------------------------------------------------------
// Life cycle

WalletServer::WalletServer(LitecoindNode& node) : WalletServer(node, Options{}) {}

// Nothing is launched or created here; the temporary directory appears at the first start().
WalletServer::WalletServer(LitecoindNode& node, Options options) : node_(node), options_(std::move(options)) {}

WalletServer::~WalletServer() {
  try {
    stop();
  } catch (...) {
    // A destructor must not throw; the process was killed in stop().
  }
}

std::string WalletServer::server_string(char protocol) const {
  // Meaningful only while the server runs, since the ports are 0 before start() and after stop().
  if (protocol != 't' && protocol != 's') throw std::invalid_argument("protocol must be 't' or 's'");
  return fmt::format("127.0.0.1:{}:{}", protocol == 's' ? ssl_port_ : tcp_port_, protocol);
}

std::filesystem::path WalletServer::log_file() const {
  return dir_ ? dir_->path() / kLogFile : std::filesystem::path();
}

std::string WalletServer::log_tail(std::size_t max_bytes) const {
  if (!dir_) return {};
  std::string all = read_file(log_file());
  // Keeps the end, where the reason for a failure usually stands. The mark comes on top of the
  // limit: 5000 bytes with a limit of 4000 give 4003.
  if (all.size() > max_bytes) all = "..." + all.substr(all.size() - max_bytes);
  return all;
}

// Relies on start() having set dir_ and, with TLS, the certificate and key paths.
void WalletServer::launch() {
  const std::string python = python_path();
  if (python.empty() || !std::filesystem::is_regular_file(script_path())) throw std::runtime_error(kMissingMessage);
  const auto ports_file = dir_->path() / kPortsFile;
  std::error_code ec;
  // A ports file left by an earlier run must go before the spawn, or start() would at once read
  // the old ports and token.
  std::filesystem::remove(ports_file, ec);

  std::vector<std::string> argv_text{python,
                                     "-u",
                                     script_path().string(),
                                     "--rpc-url",
                                     node_.rpc_url(),
                                     "--rpc-user",
                                     node_.rpc_user(),
                                     "--ports-file",
                                     ports_file.string(),
                                     "--start-timeout",
                                     std::to_string(options_.start_timeout.count())};
  if (options_.tls) {
    argv_text.insert(argv_text.end(), {"--cert-file", cert_file_.string(), "--key-file", key_file_.string()});
  }
  if (fixed_tcp_port_ != 0) argv_text.insert(argv_text.end(), {"--tcp-port", std::to_string(fixed_tcp_port_)});
  if (fixed_ssl_port_ != 0) argv_text.insert(argv_text.end(), {"--ssl-port", std::to_string(fixed_ssl_port_)});
  argv_text.insert(argv_text.end(), options_.extra_args.begin(), options_.extra_args.end());
  // These pointers aim into the strings of argv_text, so that vector must stay alive and unchanged
  // until the spawn call has returned. The same holds for envp and env_text.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The node's password goes by the environment, not the process list.
  std::vector<std::string> env_text{"WALLET_SERVER_RPC_PASSWORD=" + node_.rpc_password()};
  // An inherited variable of the same name is left out, so the child sees one value; 27 is the
  // length of the name with its equals sign.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "WALLET_SERVER_RPC_PASSWORD=", 27) != 0) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out_path = log_file().string();
  pid_ = static_cast<pid_t>(test_support::spawn_test_program(argv, envp, out_path, /*append=*/true, "server"));
}

void WalletServer::start() {
  if (pid_ > 0 && running()) return;
  // The directory is kept across stop() and start(), so the log goes on growing in one file and a
  // generated certificate stays the same for clients that pin it.
  if (!dir_) dir_ = std::make_unique<test_support::TempDir>();
  if (options_.tls) {
    if (options_.cert_file.empty() != options_.key_file.empty())
      throw std::invalid_argument("WalletServer: give both cert_file and key_file, or neither");
    if (options_.cert_file.empty()) {
      if (cert_file_.empty()) {
        const auto cert = test_support::make_test_certificate("localhost");
        cert_file_ = dir_->path() / "server.crt";
        key_file_ = dir_->path() / "server.key";
        write_file(cert_file_, cert.cert_pem);
        write_file(key_file_, cert.key_pem);
        std::filesystem::permissions(key_file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      }
    } else {
      cert_file_ = options_.cert_file;
      key_file_ = options_.key_file;
    }
  }
  launch();

  const auto ports_file = dir_->path() / kPortsFile;
  // The child gets start_timeout as its own limit and this loop waits 5 s more, 35 s by default,
  // so that the child can give up first and leave its reason in the log.
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout + 5s;
  while (true) {
    int status = 0;
    // Checked before the ports file, so an early exit is reported at once. waitpid has reaped the
    // child, hence pid_ is reset and no later signal can hit a reused id. The status shown is the
    // raw wait status: exit code 1 appears as 256.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(fmt::format("the wallet server exited at start (status {})\n{}", status, log_tail()));
    }
    // The server writes the file whole and renames it into place.
    const std::string text = read_file(ports_file);
    if (!text.empty()) {
      const json ports = json::parse(text);
      tcp_port_ = port_of(ports, "tcp_port");
      ssl_port_ = port_of(ports, "ssl_port");
      control_port_ = port_of(ports, "control_port");
      // Ports may be missing, but the token may not: at() throws without it, because every control
      // command carries it.
      token_ = ports.at("control_token").get<std::string>();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      reap_or_kill(0ms);
      throw std::runtime_error(
          fmt::format("the wallet server did not come up within {} s\n{}", options_.start_timeout.count(), log_tail()));
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool WalletServer::running() { return test_support::child_running(pid_); }

void WalletServer::reap_or_kill(std::chrono::milliseconds limit) { test_support::reap_or_kill_child(pid_, limit); }

void WalletServer::stop() {
  // A child that died by itself leaves the old port numbers in place, which is why control() tests
  // running() as well as the port.
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  reap_or_kill(options_.stop_timeout);
  tcp_port_ = ssl_port_ = control_port_ = 0;
}

void WalletServer::restart_on_same_ports() {
  if (!running()) throw std::runtime_error("the wallet server is not running");
  // Both ports are copied first because stop() sets them to 0.
  const std::uint16_t tcp = tcp_port_;
  const std::uint16_t ssl = ssl_port_;
  stop();
  fixed_tcp_port_ = tcp;
  fixed_ssl_port_ = options_.tls ? ssl : 0;
  // Clears the fixed ports on every way out, also when start() throws, so that a later plain
  // start() asks for free ports again.
  struct ClearFixed {
    WalletServer* self;
    ~ClearFixed() { self->fixed_tcp_port_ = self->fixed_ssl_port_ = 0; }
  } clear{this};
  start();
  if (tcp_port_ != tcp || (options_.tls && ssl_port_ != ssl))
    throw std::runtime_error(fmt::format("the wallet server came back on other ports ({}/{} instead of {}/{})",
                                         tcp_port_, ssl_port_, tcp, ssl));
}

// ---------------------------------------------------------------------------
// Control

json WalletServer::control(const std::string& command) { return control(command, json::object()); }

json WalletServer::control(const std::string& command, const json& args) {
  if (control_port_ == 0 || !running()) throw std::runtime_error("the wallet server is not running");
  json request = json::object();
  request["token"] = token_;
  request["command"] = command;
  request["args"] = args.is_null() ? json::object() : args;
  // wait_synced waits on the server's side; leave it its own time-out.
  std::chrono::milliseconds limit = 30s;
  // The client must outwait the server, so that the server's own error arrives instead of a socket
  // time-out: a timeout of 30 gives 30000 ms plus 10 s, 40 s in all.
  if (command == "wait_synced" && args.is_object() && args.contains("timeout") && args["timeout"].is_number())
    limit = std::chrono::milliseconds(static_cast<long long>(args["timeout"].get<double>() * 1000)) + 10s;
  const std::string line = control_round_trip(control_port_, request.dump() + "\n", limit);
  const json reply = json::parse(line);
  // A reply without "ok" counts as failed. A successful one without "result" returns JSON null.
  if (!reply.value("ok", false))
    throw std::runtime_error("wallet server control " + command + ": " + reply.value("error", std::string("failed")));
  return reply.contains("result") ? reply["result"] : json();
}

void WalletServer::wait_synced(std::chrono::seconds limit) {
  control("wait_synced", json{{"timeout", limit.count()}});
}

}  // namespace vantorel::test
