// The daemon as a user runs it: the real binary started with `daemon -d`,
// commands forwarded to it, and its stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/daemon_rpc.h"
#include "core/crypto.h"
#include "core/util.h"
#include "core/version.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace vantorel {
namespace {

using test_support::Outcome;
using test_support::run_program;
using test_support::Stdin;
using test_support::TempDir;
using namespace std::chrono_literals;

using test_support::process_alive;

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  return test_support::wait_until(pred, limit, 20ms);
}

// One raw HTTP exchange: sends the bytes, reads until the server closes
// or the reply is complete enough to hold its status line and body.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view data = request;
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

std::string post(const std::string& authorization, const std::string& body) {
  std::string text = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n";
  if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

class DaemonProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : started_) {
      if (!process_alive(pid)) continue;
      run({"stop"}, "", Stdin::Null);
      if (!wait_until([&] { return !process_alive(pid); }, 5s)) ::kill(pid, SIGKILL);
    }
  }

  fs::path data() const { return home_.path() / "data"; }
  fs::path lockfile() const { return data() / "daemon"; }
  std::vector<std::string> env() const {
    return {"HOME=" + home_.path().string(), "VANTORELDIR=" + data().string(), "PATH=/usr/bin:/bin", "LANG=C"};
  }
  Outcome run(const std::vector<std::string>& args, const std::string& input = "", Stdin kind = Stdin::Pipe) {
    return run_program(VANTOREL_BINARY, args, env(), input, kind);
  }
  std::string lockfile_contents() const {
    std::ifstream f(lockfile());
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
  }

  // Starts a detached daemon and waits until its lockfile names the server.
  pid_t start_daemon() {
    const std::string before = lockfile_contents();
    Outcome r = run({"daemon", "-d"}, "", Stdin::Null);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::smatch m;
    if (!std::regex_match(r.err, m, std::regex(R"(starting daemon \(PID (\d+)\)\n)"))) {
      ADD_FAILURE() << "unexpected start text: " << r.err;
      return -1;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    started_.push_back(pid);
    EXPECT_TRUE(wait_until(
        [&] { return read_lockfile(lockfile().string()).has_value() && lockfile_contents() != before; }, 10s))
        << "the daemon did not write its lockfile";
    return pid;
  }

  void stop_daemon(pid_t pid) {
    Outcome r = run({"stop"}, "", Stdin::Null);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Daemon stopped\n");
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 10s)) << "the daemon did not end";
  }

  TempDir home_;
  std::vector<pid_t> started_;
};

TEST_F(DaemonProcess, StartForwardRefuseSecondAndStop) {
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);

  // The lockfile: mode 0644, one line naming the bound loopback port, the
  // time it was written and the daemon's process id.
  struct stat st {};
  ASSERT_EQ(::stat(lockfile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = lockfile_contents();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\(\('127\.0\.0\.1', [1-9]\d*\), \d+\.\d+, )" + std::to_string(pid) + R"(\))")))
      << text;

  Outcome version = run({"version"}, "", Stdin::Null);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string(VANTOREL_VERSION) + "\n");

  // A second daemon, in the foreground, is refused and leaves the first
  // one's lockfile alone.
  Outcome second = run({"daemon"}, "", Stdin::Null);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "Daemon already running\n");
  EXPECT_EQ(lockfile_contents(), text);

  // A GUI start while a daemon without front end runs is refused, whichever
  // front end it asks for.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"gui"}, std::vector<std::string>{"gui", "-g", "text"}}) {
    Outcome gui = run(args, "", Stdin::Null);
    EXPECT_EQ(gui.status, 1) << ::testing::PrintToString(args) << gui.err;
    EXPECT_EQ(gui.out, "Error: Vantorel is running in daemon mode. Please stop the daemon first.\n");
  }

  // Wrong credentials come back as an "Error: " text, and fail.
  Outcome config = run({"--offline", "getconfig", "rpcpassword"}, "", Stdin::Null);
  ASSERT_EQ(config.status, 0);
  const std::string password = config.out;
  ASSERT_EQ(run({"--offline", "setconfig", "rpcpassword", "not-the-one"}, "", Stdin::Null).status, 0);
  Outcome refused = run({"version"}, "", Stdin::Null);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Error: Forbidden\n");
  ASSERT_EQ(run({"--offline", "setconfig", "rpcpassword", password.substr(0, password.size() - 1)}, "", Stdin::Null)
                .status,
            0);

  stop_daemon(pid);
  EXPECT_FALSE(fs::exists(lockfile()));
  Outcome after = run({"version"}, "", Stdin::Null);
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.out.rfind("Daemon not running; try 'vantorel-ltc daemon -d'\n", 0), 0u) << after.out;
}

TEST_F(DaemonProcess, StopSignalsEndTheDaemonInOrder) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const pid_t pid = start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, signal), 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 10s)) << "the daemon did not end";
    EXPECT_FALSE(fs::exists(lockfile()));
    Outcome after = run({"version"}, "", Stdin::Null);
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.out.rfind("Daemon not running; try 'vantorel-ltc daemon -d'\n", 0), 0u) << after.out;
  }
}

// A lockfile that no live daemon holds, naming a port where somebody else
// listens: the client sends nothing there (neither the RPC credentials nor
// a wallet password given with -W), and a daemon starts in its place.
TEST_F(DaemonProcess, StaleLockfileGetsNoCredentialsAndIsTakenOver) {
  ASSERT_EQ(run({"--offline", "create", "-W", "pw"}, "", Stdin::Null).status, 0);
  test_support::SilentListener listener;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* what;
    std::optional<long long> pid;
  };
  const std::vector<Case> cases = {
      {"earlier pair form", std::nullopt},
      {"daemon gone", test_support::ended_pid()},
      {"id now used by another process", static_cast<long long>(::getpid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(data());
    {
      std::ofstream out(lockfile(), std::ios::trunc);
      out << lockfile_text("127.0.0.1", listener.port(), now - 30, c.pid);
    }
    Outcome r = run({"getseed", "-W", "wallet-secret"}, "", Stdin::Null);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Daemon not running; try 'vantorel-ltc daemon -d'\n", 0), 0u) << r.out;
    const auto seen = listener.connections();
    EXPECT_TRUE(seen.empty()) << (seen.empty() ? "" : seen[0]);
  }
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  const auto contents = read_lockfile(lockfile().string());
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->pid, pid);
  EXPECT_NE(contents->port, listener.port());
  EXPECT_EQ(run({"version"}, "", Stdin::Null).out, std::string(VANTOREL_VERSION) + "\n");
  EXPECT_TRUE(listener.connections().empty());
  stop_daemon(pid);
}

TEST_F(DaemonProcess, SimultaneousStartsRunExactlyOne) {
  // Settled credentials, so that the starts do not race to write them.
  ASSERT_EQ(run({"--offline", "setconfig", "rpcuser", "alice"}, "", Stdin::Null).status, 0);
  ASSERT_EQ(run({"--offline", "setconfig", "rpcpassword", "pw-for-the-test"}, "", Stdin::Null).status, 0);
  constexpr int kStarts = 4;
  std::vector<std::future<Outcome>> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.push_back(std::async(std::launch::async, [this] { return run({"daemon", "-d"}, "", Stdin::Null); }));
  // One start reports its daemon; the others say that one runs already.
  std::vector<pid_t> pids;
  for (auto& start : starts) {
    Outcome r = start.get();
    std::smatch m;
    if (std::regex_match(r.err, m, std::regex(R"(starting daemon \(PID (\d+)\)\n)"))) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      pids.push_back(static_cast<pid_t>(std::stol(m[1])));
      started_.push_back(pids.back());
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "Daemon already running\n") << r.err;
    }
  }
  ASSERT_EQ(pids.size(), 1u);
  auto alive = [&] {
    return static_cast<int>(std::count_if(pids.begin(), pids.end(), [](pid_t p) { return process_alive(p); }));
  };
  // The reported one listens already.
  EXPECT_TRUE(read_lockfile(lockfile().string()).has_value());
  ASSERT_EQ(alive(), 1);
  const auto survivor = pids.begin();
  const auto contents = read_lockfile(lockfile().string());
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->pid, *survivor);
  EXPECT_EQ(run({"version"}, "", Stdin::Null).out, std::string(VANTOREL_VERSION) + "\n");
  // Still exactly one a moment later.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(alive(), 1);
  stop_daemon(*survivor);
  EXPECT_FALSE(fs::exists(lockfile()));
}

// Clearing the credentials through the daemon makes new ones at once: an
// empty user or password is never accepted, and the ordinary client keeps
// working with the new ones.
TEST_F(DaemonProcess, ClearedCredentialsAreRenewedNeverEmpty) {
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  const auto lock = read_lockfile(lockfile().string());
  ASSERT_TRUE(lock.has_value());
  auto setting = [&](const char* key) {
    std::string out = run({"--offline", "getconfig", key}, "", Stdin::Null).out;
    return out.empty() ? out : out.substr(0, out.size() - 1);
  };
  struct Case {
    const char* key;
    const char* value;
  };
  const std::vector<Case> cases = {{"rpcpassword", ""}, {"rpcpassword", "null"}, {"rpcuser", ""}};
  std::string previous = setting("rpcpassword");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " '" + c.value + "'");
    Outcome set = run({"setconfig", c.key, c.value}, "", Stdin::Null);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "true\n");
    const std::string user = setting("rpcuser");
    const std::string password = setting("rpcpassword");
    EXPECT_EQ(user, "user");
    EXPECT_EQ(password.size(), 24u) << password;
    EXPECT_NE(password, previous);
    previous = password;
    for (const std::string& credentials : std::vector<std::string>{user + ":", ":", ":" + password, ""}) {
      const std::string reply =
          raw_exchange(lock->port, post("Basic " + base64_encode(to_bytes(credentials)), R"({"id": 1, "method": "ping"})"));
      // Refused: 403, or 401 for "Basic " alone (the blank is trimmed away).
      const std::string status = reply.substr(0, 12);
      EXPECT_TRUE(status == "HTTP/1.1 403" || (credentials.empty() && status == "HTTP/1.1 401"))
          << credentials << ": " << reply.substr(0, 200);
    }
    const std::string good = raw_exchange(
        lock->port, post("Basic " + base64_encode(to_bytes(user + ":" + password)), R"({"id": 1, "method": "ping"})"));
    EXPECT_EQ(good.substr(0, 12), "HTTP/1.1 200") << good.substr(0, 200);
    Outcome version = run({"version"}, "", Stdin::Null);
    EXPECT_EQ(version.out, std::string(VANTOREL_VERSION) + "\n");
    EXPECT_EQ(setting("rpcpassword"), password);  // the client did not have to make its own
  }
  stop_daemon(pid);
}

std::optional<long> status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// Connections that announce large bodies without valid credentials: none
// of their bodies is taken in, and a proper request is still served.
TEST_F(DaemonProcess, UnauthenticatedLargeBodiesKeepMemoryFlat) {
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  const auto lock = read_lockfile(lockfile().string());
  ASSERT_TRUE(lock.has_value());
  ASSERT_EQ(run({"version"}, "", Stdin::Null).status, 0);  // warmed up
  const auto peak_before = status_kib(pid, "VmHWM");
  ASSERT_TRUE(peak_before.has_value());

  constexpr int kConnections = 40;
  constexpr std::size_t kBody = 16 * 1024 * 1024;
  auto flood = [port = lock->port](int i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::size_t{0};
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t sent = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n";
      if (i % 2 == 1) head += "Authorization: Basic " + base64_encode(to_bytes("user:wrong")) + "\r\n";
      head += "\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string chunk(64 * 1024, '7');
      while (sent < kBody) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    return sent;
  };
  std::vector<std::future<std::size_t>> senders;
  for (int i = 0; i < kConnections; ++i) senders.push_back(std::async(std::launch::async, flood, i));
  for (auto& sender : senders) sender.get();

  const auto peak_after = status_kib(pid, "VmHWM");
  ASSERT_TRUE(peak_after.has_value());
  // 40 bodies of 16 MiB taken in would be 640 MiB.
  EXPECT_LT(*peak_after - *peak_before, 48 * 1024) << "peak grew from " << *peak_before << " kB to " << *peak_after
                                                   << " kB";
  Outcome version = run({"version"}, "", Stdin::Null);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string(VANTOREL_VERSION) + "\n");
  stop_daemon(pid);
}

TEST_F(DaemonProcess, KilledDaemonLeavesAStaleLockfileTheNextStartTakesOver) {
  const pid_t first = start_daemon();
  ASSERT_GT(first, 0);
  const std::string old_text = lockfile_contents();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !process_alive(first); }, 5s));
  EXPECT_TRUE(fs::exists(lockfile()));

  Outcome nobody = run({"version"}, "", Stdin::Null);
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.out,
            "Daemon not running; try 'vantorel-ltc daemon -d'\n"
            "To run this command without a daemon, use --offline\n");

  const pid_t second = start_daemon();
  ASSERT_GT(second, 0);
  EXPECT_NE(lockfile_contents(), old_text);
  EXPECT_EQ(run({"version"}, "", Stdin::Null).status, 0);
  stop_daemon(second);
  EXPECT_FALSE(fs::exists(lockfile()));
}

TEST_F(DaemonProcess, WalletsOpenAndCloseThroughTheDaemon) {
  Outcome created = run({"--offline", "create", "-W", "pw"}, "", Stdin::Null);
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string wallet = (data() / "wallets" / "default_wallet").string();
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);

  // An encrypted file needs its password to load: an empty answer, a wrong
  // one, then the right one typed at the prompt.
  Outcome empty = run({"load_wallet"}, "", Stdin::Null);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "Error: Password required\n");
  Outcome wrong = run({"load_wallet"}, "nope\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Password:Incorrect password\n");
  Outcome loaded = run({"load_wallet"}, "pw\n");
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "true\n");

  Outcome listed = run({"list_wallets"}, "", Stdin::Null);
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("\"path\": \"" + wallet + "\""), std::string::npos) << listed.out;

  // A command without the password asks for none; one that needs it asks.
  Outcome addresses = run({"listaddresses"}, "", Stdin::Null);
  EXPECT_EQ(addresses.status, 0) << addresses.err;
  EXPECT_NE(addresses.out.find("\"ltc1"), std::string::npos) << addresses.out;
  Outcome seed = run({"getseed"}, "pw\n");
  EXPECT_EQ(seed.status, 0) << seed.err;
  EXPECT_EQ(std::count(seed.out.begin(), seed.out.end(), ' '), 11) << seed.out;
  Outcome no_seed = run({"getseed"}, "wrong\n");
  EXPECT_EQ(no_seed.status, 1);
  EXPECT_NE(no_seed.err.find("Incorrect password"), std::string::npos) << no_seed.err;

  Outcome closed = run({"close_wallet"}, "", Stdin::Null);
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.out, "true\n");
  Outcome gone = run({"listaddresses"}, "", Stdin::Null);
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "wallet not loaded\n");

  stop_daemon(pid);
  EXPECT_TRUE(fs::exists(wallet));
}

// The same commands give the same output offline and through the daemon:
// both JSON-decode the arguments.
TEST_F(DaemonProcess, OfflineAndDaemonGiveTheSameResults) {
  ASSERT_EQ(run({"--offline", "create", "-W", "pw"}, "", Stdin::Null).status, 0);
  Outcome first = run({"--offline", "listaddresses", "--receiving"}, "pw\n");
  ASSERT_EQ(first.status, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex(R"re("(ltc1[0-9a-z]+)")re")));
  const std::string address = m[1];
  Outcome pubkeys = run({"--offline", "getpubkeys", address}, "pw\n");
  ASSERT_TRUE(std::regex_search(pubkeys.out, m, std::regex(R"re("([0-9a-f]{66})")re"))) << pubkeys.out;
  const std::string pubkey = m[1];

  const std::vector<std::vector<std::string>> commands = {
      {"listaddresses"},
      {"listaddresses", "--change"},
      {"getunusedaddress"},
      {"ismine", address},
      {"validateaddress", address},
      {"validateaddress", "ltc1notanaddress"},
      {"getpubkeys", address},
      {"getmpk"},
      {"getseed"},
      {"getprivatekeys", address},
      {"getprivatekeyforpath", "m/0/1"},
      {"signmessage", address, "hello"},
      {"createmultisig", "1", "[\"" + pubkey + "\"]"},
      {"getconfig", "rpcport"},
      {"make_seed", "--nbits", "abc"},
  };
  // Offline an encrypted file always needs its password; through the
  // daemon only the commands that use keys ask.  The prompt aside, the
  // outputs agree.
  auto without_prompt = [](std::string text) {
    if (text.rfind("Password:", 0) == 0) text.erase(0, 9);
    return text;
  };
  std::vector<Outcome> offline;
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    args.insert(args.begin(), "--offline");
    offline.push_back(run(args, "pw\n"));
  }

  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(run({"load_wallet", "-W", "pw"}, "", Stdin::Null).out, "true\n");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Outcome through = run(commands[i], "pw\n");
    const std::string what = commands[i][0] + (commands[i].size() > 1 ? " " + commands[i][1] : "");
    EXPECT_EQ(through.status, offline[i].status) << what;
    EXPECT_EQ(through.out, offline[i].out) << what;
    EXPECT_EQ(without_prompt(through.err), without_prompt(offline[i].err)) << what;
  }

  // setconfig is the exception: offline the argument stays text, through
  // the daemon it is decoded first, and a password stored as a number
  // still logs in.
  EXPECT_EQ(run({"setconfig", "rpcpassword", "123"}, "", Stdin::Null).out, "true\n");
  EXPECT_EQ(run({"--offline", "getconfig", "rpcpassword"}, "", Stdin::Null).out, "123\n");
  std::ifstream config_file(data() / "config");
  std::stringstream config_text;
  config_text << config_file.rdbuf();
  EXPECT_NE(config_text.str().find("\"rpcpassword\": 123"), std::string::npos) << config_text.str();
  Outcome version = run({"version"}, "", Stdin::Null);
  EXPECT_EQ(version.out, std::string(VANTOREL_VERSION) + "\n");
  stop_daemon(pid);
}

// Bad input over HTTP: each gets its documented answer, the daemon keeps
// serving and the open wallet's file is not touched.
TEST_F(DaemonProcess, BadRequestsLeaveTheDaemonServingAndTheWalletUntouched) {
  ASSERT_EQ(run({"--offline", "create"}, "", Stdin::Null).status, 0);
  const fs::path wallet = data() / "wallets" / "default_wallet";
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(run({"load_wallet"}, "", Stdin::Null).out, "true\n");
  std::ifstream before_file(wallet, std::ios::binary);
  const std::string before{std::istreambuf_iterator<char>(before_file), {}};
  const auto before_time = fs::last_write_time(wallet);

  const auto lock = read_lockfile(lockfile().string());
  ASSERT_TRUE(lock.has_value());
  auto setting = [&](const char* key) {
    std::string out = run({"--offline", "getconfig", key}, "", Stdin::Null).out;
    return out.substr(0, out.size() - 1);
  };
  const std::string credentials = setting("rpcuser") + ":" + setting("rpcpassword");
  const std::string good = "Basic " + base64_encode(to_bytes(credentials));
  // The announced length alone is refused; nothing of the body is sent.
  const std::string huge = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + good +
                           "\r\nContent-Length: " + std::to_string(17 * 1024 * 1024) + "\r\n\r\n{";
  struct Case {
    std::string name, request, status, body;
  };
  const std::vector<Case> cases = {
      {"malformed HTTP", "NOT HTTP AT ALL\r\n\r\n", "400", ""},
      {"no credentials", post("", R"({"id": 1, "method": "ping"})"), "401", "Unauthorized"},
      {"bad Base64", post("Basic %%%not-base64%%%", R"({"id": 1, "method": "ping"})"), "500", ""},
      {"wrong password", post("Basic " + base64_encode(to_bytes("user:wrong")), R"({"id": 1, "method": "ping"})"),
       "403", "Forbidden"},
      {"oversized body", huge, "413", ""},
      {"not JSON", post(good, "{"), "500", "Invalid Request"},
      {"unknown method", post(good, R"({"id": 1, "method": "nosuch"})"), "500", "Invalid Request"},
      {"wrong parameter type", post(good, R"({"id": 1, "method": "listaddresses", "params": {"wallet": 5}})"),
       "200", "\"error\""},
      {"missing wallet", post(good, R"({"id": 1, "method": "listaddresses", "params": {"wallet": "/nope"}})"),
       "200", "wallet not loaded"},
  };
  for (const auto& c : cases) {
    const std::string reply = raw_exchange(lock->port, c.request);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << ": " << reply.substr(0, 200);
    EXPECT_NE(reply.find(c.body), std::string::npos) << c.name << ": " << reply.substr(0, 400);
  }

  Outcome still = run({"listaddresses"}, "", Stdin::Null);
  EXPECT_EQ(still.status, 0) << still.err;
  std::ifstream after_file(wallet, std::ios::binary);
  const std::string after{std::istreambuf_iterator<char>(after_file), {}};
  EXPECT_EQ(after, before);
  EXPECT_EQ(fs::last_write_time(wallet), before_time);
  stop_daemon(pid);
}

// A detached start reports success only once its daemon listens: whatever
// stops the daemon before that is shown, fails the start, and leaves no
// lockfile of its own.
TEST_F(DaemonProcess, DetachedStartFailsWhenItsDaemonDoesNotListen) {
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  const std::string text = lockfile_contents();
  Outcome second = run({"daemon", "-d"}, "", Stdin::Null);
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_EQ(second.out, "Daemon already running\n");
  EXPECT_EQ(second.err.find("starting daemon"), std::string::npos) << second.err;
  EXPECT_EQ(lockfile_contents(), text);
  EXPECT_EQ(run({"version"}, "", Stdin::Null).out, std::string(VANTOREL_VERSION) + "\n");
  stop_daemon(pid);

  // The command server's port is taken by somebody else.
  test_support::SilentListener taken;
  ASSERT_EQ(run({"--offline", "setconfig", "rpcport", std::to_string(taken.port())}, "", Stdin::Null).status, 0);
  Outcome unbound = run({"daemon", "-d"}, "", Stdin::Null);
  EXPECT_EQ(unbound.status, 1) << unbound.err;
  EXPECT_EQ(unbound.err.find("starting daemon"), std::string::npos) << unbound.err;
  // The error names the address that could not be taken.
  const std::string refused = "Error: the JSON-RPC server cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                              ": Address already in use";
  EXPECT_NE(unbound.err.find(refused), std::string::npos) << unbound.err;
  EXPECT_FALSE(fs::exists(lockfile()));
  // In the foreground the same failure is a failure too.
  Outcome foreground = run({"daemon"}, "", Stdin::Null);
  EXPECT_EQ(foreground.status, 1) << foreground.err;
  EXPECT_NE(foreground.err.find(refused), std::string::npos) << foreground.err;
  EXPECT_FALSE(fs::exists(lockfile()));
}

// A script that stops the daemon and starts it again at once gets a new
// daemon, and the old one has ended in order (its wallet saved).
TEST_F(DaemonProcess, StartRightAfterStopGetsANewDaemon) {
  ASSERT_EQ(run({"--offline", "create"}, "", Stdin::Null).status, 0);
  const fs::path wallet = data() / "wallets" / "default_wallet";
  Outcome addresses = run({"--offline", "listaddresses"}, "", Stdin::Null);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(addresses.out, m, std::regex(R"re("(ltc1[0-9a-z]+)")re"))) << addresses.out;
  const std::string address = m[1];
  pid_t previous = start_daemon();
  ASSERT_GT(previous, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(run({"load_wallet"}, "", Stdin::Null).out, "true\n");
    Outcome labelled = run({"setlabel", address, "round " + std::to_string(round)}, "", Stdin::Null);
    ASSERT_EQ(labelled.status, 0) << labelled.out << labelled.err;
    Outcome stopped = run({"stop"}, "", Stdin::Null);
    ASSERT_EQ(stopped.out, "Daemon stopped\n");
    const pid_t next = start_daemon();
    ASSERT_GT(next, 0);
    EXPECT_NE(next, previous);
    EXPECT_TRUE(wait_until([&] { return !process_alive(previous); }, 10s)) << "the old daemon did not end";
    const auto contents = read_lockfile(lockfile().string());
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(contents->pid, next);
    std::ifstream file(wallet);
    const std::string saved{std::istreambuf_iterator<char>(file), {}};
    EXPECT_NE(saved.find("round " + std::to_string(round)), std::string::npos);
    previous = next;
  }
  stop_daemon(previous);
  EXPECT_FALSE(fs::exists(lockfile()));
}

// A wallet path given to a daemon is ignored, with a warning the user sees
// before the daemon detaches.
TEST_F(DaemonProcess, WalletPathGivenToADaemonIsIgnoredWithAWarning) {
  Outcome r = run({"-w", (home_.path() / "some_wallet").string(), "daemon", "-d"}, "", Stdin::Null);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Ignoring parameter 'wallet_path' for daemon. Use the load_wallet command instead."),
            std::string::npos)
      << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(starting daemon \(PID (\d+)\)\n$)"))) << r.err;
  const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
  started_.push_back(pid);
  stop_daemon(pid);
}

// Something other than a regular file where a wallet is expected: refused
// at once, by the daemon and without one; the daemon keeps serving and
// still stops on a signal.
TEST_F(DaemonProcess, AFifoIsNeverOpenedAsAWallet) {
  fs::create_directories(data());
  const fs::path fifo = home_.path() / "wallet_fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refusal = "Cannot read file: not a regular file: " + fifo.string() + "\n";

  struct Case {
    std::vector<std::string> args;
    bool through_daemon;
  };
  const std::vector<Case> cases = {
      {{"--offline", "listaddresses", "-w", fifo.string()}, false},
      {{"--offline", "gui", "-g", "text", "-w", fifo.string()}, false},
      {{"load_wallet", "-w", fifo.string()}, true},
  };
  for (const auto& c : cases) {
    if (!c.through_daemon) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      Outcome r = run(c.args, "", Stdin::Null);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(refusal), std::string::npos) << r.out << r.err;
      EXPECT_FALSE(fs::exists(lockfile()));
    }
  }

  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  for (const auto& c : cases) {
    if (c.through_daemon) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      Outcome r = run(c.args, "", Stdin::Null);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, refusal);
    }
  }
  // The same request sent by another program.
  const auto lock = read_lockfile(lockfile().string());
  ASSERT_TRUE(lock.has_value());
  auto setting = [&](const char* key) {
    std::string out = run({"--offline", "getconfig", key}, "", Stdin::Null).out;
    return out.substr(0, out.size() - 1);
  };
  const std::string good = "Basic " + base64_encode(to_bytes(setting("rpcuser") + ":" + setting("rpcpassword")));
  const std::string reply = raw_exchange(
      lock->port, post(good, json{{"id", 1}, {"method", "load_wallet"}, {"params", {{"wallet_path", fifo.string()}}}}
                                 .dump()));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  EXPECT_NE(reply.find("not a regular file"), std::string::npos) << reply;

  Outcome version = run({"version"}, "", Stdin::Null);
  EXPECT_EQ(version.out, std::string(VANTOREL_VERSION) + "\n");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 10s)) << "the daemon did not end";
  EXPECT_FALSE(fs::exists(lockfile()));
}

// Many connections that never send a request: while they fill the server
// the client fails (and says so), and once the server has closed them for
// not sending their request in time, it works again.
TEST_F(DaemonProcess, IdleConnectionsDoNotLockTheClientOut) {
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  const auto lock = read_lockfile(lockfile().string());
  ASSERT_TRUE(lock.has_value());
  constexpr int kIdle = 300;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(lock->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  // Refused (a busy reply, or the connection closed at once) is a failure.
  Outcome busy = run({"version"}, "", Stdin::Null);
  if (busy.status != 0) {
    EXPECT_EQ(busy.status, 1) << busy.out << busy.err;
    EXPECT_NE(busy.out + busy.err, "") << "a refusal without a word";
  } else {
    EXPECT_EQ(busy.out, std::string(VANTOREL_VERSION) + "\n");
  }
  // The server ends every one of them within its limit for a request header
  // (some got a busy reply first, which is read past here).
  auto closed_by_server = [](int fd) {
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
  };
  EXPECT_TRUE(wait_until(
      [&] { return std::all_of(idle.begin(), idle.end(), closed_by_server); },
      std::chrono::duration_cast<std::chrono::milliseconds>(AuthenticatedServer::kRequestHeaderTimeout) + 5s));
  Outcome version = run({"version"}, "", Stdin::Null);
  EXPECT_EQ(version.status, 0) << version.out << version.err;
  EXPECT_EQ(version.out, std::string(VANTOREL_VERSION) + "\n");
  for (int fd : idle) ::close(fd);
  stop_daemon(pid);
}

}  // namespace
}  // namespace vantorel
