// A forwarded command as a whole process against the node's own client, in
// one run:
//
//  - BM_ForwardedVersionVsCli: each iteration runs `vantorel-ltc --regtest
//    -D <dir> version` (forwarded to a daemon started with `daemon -d`) and
//    `litecoin-cli -regtest getblockcount` (against a `litecoind -regtest`
//    on loopback), one after the other, so both see the same machine load.
//    Counters: the medians of each ("vantorel_ms", "cli_ms") and their
//    ratio ("ratio", target at most 1.0).
//
// Skipped when litecoind or litecoin-cli is missing, or when either server
// does not answer within its time limit.
#include <benchmark/benchmark.h>

#include "bench/scratch_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/version.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using vantorel::bench::ScratchDir;

// Brings up a regtest node and a detached daemon, then times one client process against each in
// turn and reports both medians and their ratio. The two server classes share a pattern: a scratch
// directory, a start() that polls by running the real client and returns an empty string or a
// reason, and a stop() that the destructor calls. Processes are launched through spawn();
// run_program() adds the wait and the optional capture, and run_timed() puts a clock around that.
// A reason returned by start() ends the benchmark through SkipWithError before anything is timed.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An odd count takes the middle value; an even one averages the middle two, so 1, 2, 3, 10 gives
  // 2.5.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A file that cannot be opened reads as an empty string, which process_gone() and the error
// messages tolerate.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The value -1 also covers a program that could not be started. Both texts stay empty unless
// run_program() was given a capture directory.
struct Spawned {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Starts the program; its output goes to files in `capture_in`, or to the
// null device.  nullopt when it could not be started.
std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const fs::path* capture_in) {
  const std::string out_path = capture_in ? (*capture_in / "stdout.txt").string() : "/dev/null";
  const std::string err_path = capture_in ? (*capture_in / "stderr.txt").string() : "/dev/null";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is the null device, so a child that reads it sees end of file instead of
  // waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncation matters because the polling loops reuse one directory: the files then hold the
  // latest run's output only.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // These strings own the bytes that argv points into. The vector must be complete before the
  // pointers are taken, since growing it could move the strings. The first entry is the program
  // itself, as argv[0].
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Copied because posix_spawn takes pointers to non-const characters while the caller's list is
  // const.
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The program must be a path, as PATH is not searched, and the child gets exactly the given
  // environment. Errors come back as the return value, not through errno.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

Spawned run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const fs::path* capture_in = nullptr) {
  Spawned result;
  const std::optional<pid_t> pid = spawn(program, args, env, capture_in);
  if (!pid) return result;
  int status = 0;
  // A child killed by a signal fails WIFEXITED and leaves the status at -1.
  if (waitpid(*pid, &status, 0) == *pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  // Read only after the wait, when the child has finished writing.
  if (capture_in) {
    result.out = read_text(*capture_in / "stdout.txt");
    result.err = read_text(*capture_in / "stderr.txt");
  }
  return result;
}

// A process that is gone or only a zombie.
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command name stands in parentheses and may itself contain one, so the last ')' is
  // searched. In "12 (a) b) Z 1" the state letter Z is two characters after it.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Serves both children and unrelated processes. For a process that is not our child waitpid fails,
// and process_gone() alone decides.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!process_gone(pid)) {
    int status = 0;
    // Reaps a child that has exited, so it does not stay behind as a zombie.
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::waitpid(pid, nullptr, WNOHANG);
  return true;
}

// The first directory with an executable file of that name wins; the PATH variable is not
// consulted, and an empty string means not found.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A loopback port the system has just handed out and released.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Zero-initialised, so the port is 0 and the system picks one at bind; getsockname then writes
  // the chosen port back into the same structure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// `litecoind -regtest` in its own data directory on free loopback ports;
// stopped (killed if it will not stop) at the end.
class Node {
 public:
  Node() : data_(scratch_.path() / "node"), logs_(scratch_.path() / "logs"), cli_logs_(scratch_.path() / "cli") {
    fs::create_directories(data_);
    fs::create_directories(logs_);
    fs::create_directories(cli_logs_);
  }
  // Runs before the members are destroyed, so the node is stopped while its directories still
  // exist.
  ~Node() { stop(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& cli() const { return cli_; }
  // Must agree with the arguments start() gives the node, and is only useful after start() has
  // chosen rpc_port_.
  std::vector<std::string> cli_args(const std::string& method) const {
    return {"-regtest", "-datadir=" + data_.string(), "-rpcconnect=127.0.0.1", "-rpcport=" + std::to_string(rpc_port_),
            "-rpcuser=bench", "-rpcpassword=bench", method};
  }

  // Empty when the node answers getblockcount, else why not.
  std::string start(std::chrono::seconds limit) {
    const std::string daemon = find_program("litecoind");
    cli_ = find_program("litecoin-cli");
    if (daemon.empty() || cli_.empty()) return "litecoind or litecoin-cli not found";
    rpc_port_ = free_port();
    const int p2p_port = free_port();
    if (rpc_port_ <= 0 || p2p_port <= 0) return "no free loopback port";
    // The node accepts no peers and asks no DNS seeds, and its RPC server listens on loopback
    // only, so the benchmark needs no network.
    const std::vector<std::string> args = {"-regtest", "-datadir=" + data_.string(), "-server=1", "-listen=0",
                                           "-port=" + std::to_string(p2p_port), "-rpcbind=127.0.0.1",
                                           "-rpcallowip=127.0.0.1", "-rpcport=" + std::to_string(rpc_port_),
                                           "-rpcuser=bench", "-rpcpassword=bench", "-printtoconsole=0",
                                           "-disablewallet=1", "-dnsseed=0"};
    // Uses spawn() rather than run_program(), because the node keeps running and waiting for it
    // would block forever.
    const std::optional<pid_t> pid = spawn(daemon, args, {"PATH=/usr/bin:/bin", "HOME=" + scratch_.path().string()}, &logs_);
    if (!pid) return "litecoind could not be started";
    // Stored before the polling starts, so the destructor also stops a node that never answered.
    pid_ = *pid;
    const auto deadline = Clock::now() + limit;
    std::string last;
    for (;;) {
      // The probe comes before the deadline check, so at least one is made however short the
      // limit.
      const Spawned r = run_program(cli_, cli_args("getblockcount"), {"PATH=/usr/bin:/bin"}, &cli_logs_);
      if (r.status == 0) return {};
      last = trimmed(r.out + r.err);
      if (Clock::now() > deadline) break;
      // Ends the wait early with the node's own error text. The node is an unreaped child, so
      // after an exit it shows up here as a zombie.
      if (process_gone(*pid_)) return "litecoind exited: " + trimmed(read_text(logs_ / "stderr.txt"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "litecoind did not answer within " + std::to_string(limit.count()) + " s; last: " + last;
  }

  // Does nothing before a successful spawn or on a second call, as pid_ is then empty. It asks
  // over RPC first, allows 20 seconds for shutdown, then kills and waits again to reap the child.
  void stop() {
    if (!pid_) return;
    run_program(cli_, cli_args("stop"), {"PATH=/usr/bin:/bin"});
    if (!wait_gone(*pid_, std::chrono::seconds(20))) {
      ::kill(*pid_, SIGKILL);
      wait_gone(*pid_, std::chrono::seconds(2));
    }
    pid_.reset();
  }

 private:
  // Declared first because members are initialised in declaration order and the paths below are
  // built from it; for the same reason it is destroyed after them.
  ScratchDir scratch_;
  fs::path data_;
  fs::path logs_;      // the node's own output
  fs::path cli_logs_;  // the output of the readiness probes
  std::string cli_;
  int rpc_port_ = -1;
  std::optional<pid_t> pid_;
};

// A daemon started with `daemon -d` in its own data directory; stopped (and
// killed if it will not stop) at the end.
class DetachedDaemon {
 public:
  DetachedDaemon() : data_(scratch_.path() / "data"), logs_(scratch_.path() / "logs") {
    fs::create_directories(data_);
    fs::create_directories(logs_);
    // HOME points into the scratch directory, so the user's own files are not used. The timed
    // client runs get this same environment.
    env_ = {"HOME=" + scratch_.path().string(), "PATH=/usr/bin:/bin", "LANG=C"};
  }
  ~DetachedDaemon() { stop(); }
  DetachedDaemon(const DetachedDaemon&) = delete;
  DetachedDaemon& operator=(const DetachedDaemon&) = delete;

  // Start, probes, timed runs and stop all name the same data directory through this helper.
  std::vector<std::string> args(const std::string& command) const {
    return {"--regtest", "-D", data_.string(), command};
  }
  const std::vector<std::string>& env() const { return env_; }

  // Empty when the daemon answers a forwarded `version`, else why not.
  std::string start(std::chrono::seconds limit) {
    std::vector<std::string> daemon_args = args("daemon");
    daemon_args.push_back("-d");
    // Waiting is right here, unlike for the node: with -d the started command returns and leaves
    // the daemon behind.
    const Spawned started = run_program(VANTOREL_BINARY, daemon_args, env_, &logs_);
    std::smatch m;
    // The text "starting daemon (PID 4321)" on standard error yields 4321. Without such a line
    // pid_ stays empty, and only the stop command can end the daemon.
    static const std::regex pid_line(R"(starting daemon \(PID (\d+)\))");
    // Taken before the status check, so stop() can still end a daemon whose start reported
    // failure.
    if (std::regex_search(started.err, m, pid_line)) pid_ = static_cast<pid_t>(std::stol(m[1].str()));
    if (started.status != 0)
      return "`daemon -d` exited with status " + std::to_string(started.status) + ": " +
             trimmed(started.err + started.out);
    const auto deadline = Clock::now() + limit;
    std::string last;
    for (;;) {
      const Spawned version = run_program(VANTOREL_BINARY, args("version"), env_, &logs_);
      // Exit status 0 is not enough; the printed version must also equal the one this benchmark
      // was built with.
      if (version.status == 0 && trimmed(version.out) == vantorel::VANTOREL_VERSION) return {};
      last = "status " + std::to_string(version.status) + ": " + trimmed(version.out + version.err);
      if (Clock::now() > deadline) break;
      if (pid_ && process_gone(*pid_)) return "the daemon exited; last `version`: " + last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "no forwarded `version` within " + std::to_string(limit.count()) + " s; last: " + last;
  }

  void stop() {
    // Guarded by a flag instead of pid_, since the stop command must be sent even when the process
    // id is unknown.
    if (stopped_) return;
    stopped_ = true;
    const bool accepted = run_program(VANTOREL_BINARY, args("stop"), env_).status == 0;
    // A daemon that accepted the command gets 10 seconds to finish, one that did not gets 2. After
    // that comes SIGTERM, and SIGKILL if another 2 seconds pass.
    if (pid_ && !wait_gone(*pid_, accepted ? std::chrono::seconds(10) : std::chrono::seconds(2))) {
      ::kill(*pid_, SIGTERM);
      if (!wait_gone(*pid_, std::chrono::seconds(2))) ::kill(*pid_, SIGKILL);
      wait_gone(*pid_, std::chrono::seconds(2));
    }
  }

 private:
  ScratchDir scratch_;
  fs::path data_;
  fs::path logs_;
  std::vector<std::string> env_;
  std::optional<pid_t> pid_;
  bool stopped_ = false;
};

// Measures the whole life of the process, from spawn to reaping. Output goes to the null device,
// so no file reading is included.
double run_timed(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, int* status) {
  const auto start = Clock::now();
  *status = run_program(program, args, env).status;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ForwardedVersionVsCli(benchmark::State& state) {
  Node node;
  if (const std::string failure = node.start(std::chrono::seconds(60)); !failure.empty()) {
    state.SkipWithError(("node did not come up: " + failure).c_str());
    return;
  }
  DetachedDaemon daemon;
  if (const std::string failure = daemon.start(std::chrono::seconds(10)); !failure.empty()) {
    state.SkipWithError(("daemon did not come up: " + failure).c_str());
    return;
  }
  // Argument lists are built once, so the loop contains little besides the two processes.
  const std::vector<std::string> ours = daemon.args("version");
  const std::vector<std::string> theirs = node.cli_args("getblockcount");
  const std::vector<std::string> cli_env = {"PATH=/usr/bin:/bin", "LANG=C"};
  std::vector<double> ours_ms, cli_ms;
  for (auto _ : state) {
    int status = 0;
    ours_ms.push_back(run_timed(VANTOREL_BINARY, ours, daemon.env(), &status));
    if (status != 0) {
      state.SkipWithError(("forwarded version exited with status " + std::to_string(status)).c_str());
      // SkipWithError does not leave the loop by itself, hence the break.
      break;
    }
    cli_ms.push_back(run_timed(node.cli(), theirs, cli_env, &status));
    if (status != 0) {
      state.SkipWithError(("litecoin-cli exited with status " + std::to_string(status)).c_str());
      break;
    }
  }
  const double a = median_of(std::move(ours_ms));
  const double b = median_of(std::move(cli_ms));
  state.counters["vantorel_ms"] = a;
  state.counters["cli_ms"] = b;
  // The guard covers a run that broke off before the first client sample, where the median is 0.
  // Otherwise 3 ms against 4 ms gives 0.75.
  state.counters["ratio"] = b > 0 ? a / b : 0;
  state.counters["target_ratio"] = 1.0;
}
// Real time is needed because the work happens in child processes, which this process's CPU time
// would miss. With 60 samples the median is the mean of the 30th and 31st.
BENCHMARK(BM_ForwardedVersionVsCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

}  // namespace
