// The daemon's JSON-RPC path.
//
//  - BM_RpcRequestPing: one `request(config, "ping")` against a CommandsServer
//    on the process event loop (127.0.0.1, port chosen by the system): lockfile,
//    credentials, a new connection with HTTP Basic, JsonRPCClient, reply.
//  - BM_RpcRawKeepAlivePost: the same call as a bare POST on one kept-alive
//    connection, written and read synchronously by the benchmark thread: the
//    floor under the first figure.
//  - BM_ForwardedVersionProcess: whole runs of `vantorel-ltc --regtest -D <dir>
//    version` forwarded to a daemon started with `daemon -d` in the same
//    directory.  Skipped when the daemon does not come up within 10 s.
//
// Every benchmark reports the median of its single calls ("median_us" or
// "median_ms") besides the mean of its run.
#include <benchmark/benchmark.h>

#include "bench/scratch_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/daemon_rpc.h"
#include "core/asyncio.h"
#include "core/http_session.h"
#include "core/logging.h"
#include "core/simple_config.h"
#include "core/version.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using vantorel::bench::ScratchDir;

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The process's event loop, started once and kept for the whole run (its
// thread would have to be joined before exit otherwise).
vantorel::EventLoop& process_loop() {
  static vantorel::EventLoop* loop = [] {
    vantorel::set_console_logging_enabled(false);
    return vantorel::create_and_start_event_loop().loop.get();
  }();
  // create_and_start_event_loop made it the process's loop, which keeps it alive.
  return *loop;
}

// A CommandsServer serving from a temporary data directory, with the
// lockfile that request() reads.
class RunningServer {
 public:
  RunningServer() {
    vantorel::EventLoop& loop = process_loop();
    vantorel::init_command_table();
    config_ = std::make_unique<vantorel::SimpleConfig>(vantorel::json{{"vantorel_path", dir_.path().string()}});
    const std::optional<int> fd = vantorel::get_file_descriptor(*config_);
    if (!fd) throw std::runtime_error("lockfile is held");
    // As a daemon does: this keeps the locked descriptor (request() trusts
    // only a held lockfile), the server writes through a duplicate.
    lock_fd_ = *fd;
    const int server_fd = ::fcntl(lock_fd_, F_DUPFD_CLOEXEC, 0);
    if (server_fd < 0) throw std::runtime_error("cannot duplicate the lockfile descriptor");
    server_ = std::make_unique<vantorel::CommandsServer>(*config_, server_fd);
    task_.emplace(vantorel::start_coroutine_threadsafe(loop.get_executor(), server_->run()));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!vantorel::read_lockfile(vantorel::get_lockfile(*config_))) {
      if (task_->future.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
        task_->future.get();  // the server failed: pass its error on
        throw std::runtime_error("command server ended");
      }
      if (Clock::now() > deadline) throw std::runtime_error("command server did not listen within 10 s");
    }
  }
  ~RunningServer() {
    if (task_) {
      task_->cancel();
      task_->future.wait_for(std::chrono::seconds(10));
    }
    server_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  vantorel::SimpleConfig& config() { return *config_; }
  std::uint16_t port() const { return server_->bound_port(); }
  std::string authorization() const {
    const auto [user, password] = server_->credentials();
    return vantorel::basic_auth_header_value(user, password);
  }

 private:
  ScratchDir dir_;
  std::unique_ptr<vantorel::SimpleConfig> config_;
  std::unique_ptr<vantorel::CommandsServer> server_;
  int lock_fd_ = -1;
  std::optional<vantorel::ThreadsafeTask<void>> task_;
};

// Starts the server, or skips the benchmark with the reason.
bool start_server(std::optional<RunningServer>& server, benchmark::State& state) {
  try {
    server.emplace();
    return true;
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("cannot start the command server: ") + e.what()).c_str());
    return false;
  }
}

void BM_RpcRequestPing(benchmark::State& state) {
  std::optional<RunningServer> server;
  if (!start_server(server, state)) return;
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    vantorel::json reply;
    try {
      reply = vantorel::request(server->config(), "ping");
    } catch (const std::exception& e) {
      state.SkipWithError((std::string("ping failed: ") + e.what()).c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (reply != true) {
      state.SkipWithError(("ping answered " + reply.dump()).c_str());
      break;
    }
  }
  state.counters["median_us"] = median_of(std::move(micros));
}
BENCHMARK(BM_RpcRequestPing)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_RpcRawKeepAlivePost(benchmark::State& state) {
  std::optional<RunningServer> server;
  if (!start_server(server, state)) return;
  asio::io_context io;
  tcp::socket socket(io);
  beast::flat_buffer buffer;
  http::request<http::string_body> req{http::verb::post, "/", 11};
  try {
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
    socket.set_option(tcp::no_delay(true));
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("cannot connect: ") + e.what()).c_str());
    return;
  }
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, server->authorization());
  req.keep_alive(true);
  req.body() = R"({"id": 1, "method": "ping", "params": []})";
  req.prepare_payload();
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::write(socket, req, ec);
    if (!ec) http::read(socket, buffer, res, ec);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (ec || res.result_int() != 200 || !res.keep_alive()) {
      state.SkipWithError(("raw POST failed: " + (ec ? ec.message() : std::to_string(res.result_int()))).c_str());
      break;
    }
    benchmark::DoNotOptimize(res.body().data());
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  state.counters["median_us"] = median_of(std::move(micros));
}
BENCHMARK(BM_RpcRawKeepAlivePost)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(5000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// ---------------------------------------------------------------------------
// Whole processes.

struct Spawned {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program to its end.  With `capture_in` its standard output and
// error are kept (as files in that directory), else they go to the null
// device.
Spawned run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const fs::path* capture_in = nullptr) {
  const std::string program = VANTOREL_BINARY;
  const std::string out_path = capture_in ? (*capture_in / "stdout.txt").string() : "/dev/null";
  const std::string err_path = capture_in ? (*capture_in / "stderr.txt").string() : "/dev/null";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  Spawned result;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (capture_in) {
    result.out = read_text(out_path);
    result.err = read_text(err_path);
  }
  return result;
}

// A process that is gone or only a zombie.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!process_gone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A daemon started with `daemon -d` in its own data directory; stopped (and
// killed if it will not stop) at the end.
class DetachedDaemon {
 public:
  DetachedDaemon() : data_(scratch_.path() / "data"), logs_(scratch_.path() / "logs") {
    fs::create_directories(data_);
    fs::create_directories(logs_);
    env_ = {"HOME=" + scratch_.path().string(), "PATH=/usr/bin:/bin", "LANG=C"};
  }
  ~DetachedDaemon() { stop(); }
  DetachedDaemon(const DetachedDaemon&) = delete;
  DetachedDaemon& operator=(const DetachedDaemon&) = delete;

  std::vector<std::string> args(const std::string& command) const {
    return {"--regtest", "-D", data_.string(), command};
  }
  const std::vector<std::string>& env() const { return env_; }

  // Empty when the daemon answers a forwarded `version`, else why not.
  std::string start(std::chrono::seconds limit) {
    std::vector<std::string> daemon_args = args("daemon");
    daemon_args.push_back("-d");
    const Spawned started = run_program(daemon_args, env_, &logs_);
    std::smatch m;
    static const std::regex pid_line(R"(starting daemon \(PID (\d+)\))");
    if (std::regex_search(started.err, m, pid_line)) pid_ = static_cast<pid_t>(std::stol(m[1].str()));
    if (started.status != 0) {
      return "`daemon -d` exited with status " + std::to_string(started.status) + ": " + trimmed(started.err + started.out);
    }
    const auto deadline = Clock::now() + limit;
    std::string last;
    for (;;) {
      const Spawned version = run_program(args("version"), env_, &logs_);
      if (version.status == 0 && trimmed(version.out) == vantorel::VANTOREL_VERSION) return {};
      last = "status " + std::to_string(version.status) + ": " + trimmed(version.out + version.err);
      if (Clock::now() > deadline) break;
      if (pid_ && process_gone(*pid_)) return "the daemon exited; last `version`: " + last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "no forwarded `version` within " + std::to_string(limit.count()) + " s; last: " + last;
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    // A daemon that accepted `stop` gets time to save and remove its lockfile.
    const bool accepted = run_program(args("stop"), env_).status == 0;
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

void BM_ForwardedVersionProcess(benchmark::State& state) {
  DetachedDaemon daemon;
  const std::string failure = daemon.start(std::chrono::seconds(10));
  if (!failure.empty()) {
    state.SkipWithError(("daemon did not come up: " + failure).c_str());
    return;
  }
  const std::vector<std::string> args = daemon.args("version");
  std::vector<double> millis;
  millis.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    const Spawned run = run_program(args, daemon.env());
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (run.status != 0) {
      state.SkipWithError(("forwarded version exited with status " + std::to_string(run.status)).c_str());
      break;
    }
  }
  state.counters["median_ms"] = median_of(std::move(millis));
}
BENCHMARK(BM_ForwardedVersionProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
