/*
 * Names threads, tracks whether they are alive or count as daemons, routes uncaught exceptions to
 * a replaceable hook, and provides a periodic job runner and a scope timer. Thread wraps a body so
 * that the new thread first records its name, liveness flag and daemon flag in thread-local
 * variables, and sends an escaping exception to the hook. DaemonThread runs on such a Thread: it
 * sleeps for its interval, runs the jobs and repeats until it is stopped or the thread that
 * constructed it has ended. ScopedProfiler logs the elapsed time when it is destroyed.
 */
#include "core/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

namespace vantorel {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
ExceptionHook& hook_slot() {
  static ExceptionHook hook;
  return hook;
}

std::atomic<std::size_t> g_threads_started{0};
std::atomic<bool> g_terminate_handler_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

thread_local std::string tl_thread_name;
thread_local bool tl_thread_named = false;
thread_local std::shared_ptr<std::atomic<bool>> tl_liveness;
thread_local bool tl_daemon_flag = false;  // started as a daemon thread
thread_local int tl_daemon_mark = -1;      // -1: not marked, else 0 / 1

// Static initialisation runs on the main thread, before main().
const std::thread::id g_main_thread_id = std::this_thread::get_id();

void print_to_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void terminate_with_hook() {
  // current_exception is empty when std::terminate was called without an active exception; then
  // nothing is reported. The process must still end, so control goes on to the earlier handler,
  // and to abort if that one is absent or returns.
  if (std::exception_ptr e = std::current_exception()) {
    try {
      report_thread_exception(e);
    } catch (...) {
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void set_os_thread_name(std::string_view name) {
  // The kernel keeps at most 15 bytes plus the terminator.
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------

std::string exception_text(std::exception_ptr error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string kind = exception_kind(e);
    std::string text = e.what();
    if (text.empty()) return kind;
    return kind + ": " + text;
  } catch (...) {
    return "unknown exception";
  }
}

void default_thread_exception_hook(std::exception_ptr error) {
  if (!error) return;
  print_to_stderr(fmt::format("Exception in thread {}:\n{}\n", current_thread_name(),
                              describe_exception(error)));
}

void set_thread_exception_hook(ExceptionHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

ExceptionHook thread_exception_hook() {
  std::lock_guard lock(hook_mutex());
  // The hook is returned as a copy, so report_thread_exception calls it without holding the mutex
  // and a hook may itself call set_thread_exception_hook.
  if (hook_slot()) return hook_slot();
  return &default_thread_exception_hook;
}

void report_thread_exception(std::exception_ptr error) {
  if (!error) return;
  ExceptionHook hook = thread_exception_hook();
  try {
    hook(error);
  } catch (...) {
    print_to_stderr("Exception in the exception hook:\n" +
                    describe_exception(std::current_exception()) + "\n");
    default_thread_exception_hook(error);
  }
}

void send_exception_to_crash_reporter(std::exception_ptr error) { report_thread_exception(error); }

void setup_thread_excepthook() {
  if (!tl_thread_named && std::this_thread::get_id() == g_main_thread_id) {
    tl_thread_name = "MainThread";
    tl_thread_named = true;
  }
  // exchange lets exactly one caller install the handler. A second installation would record
  // terminate_with_hook as its own predecessor, and it would then call itself without end.
  if (!g_terminate_handler_installed.exchange(true)) {
    g_previous_terminate = std::set_terminate(&terminate_with_hook);
  }
}

// ---------------------------------------------------------------------------

void set_current_thread_name(std::string_view name) {
  tl_thread_name = std::string(name);
  tl_thread_named = true;
  set_os_thread_name(name);
}

std::string current_thread_name() {
  if (tl_thread_named) return tl_thread_name;
  return std::this_thread::get_id() == g_main_thread_id ? "MainThread" : "Thread";
}

std::shared_ptr<const std::atomic<bool>> current_thread_liveness() {
  if (!tl_liveness) tl_liveness = std::make_shared<std::atomic<bool>>(true);
  return tl_liveness;
}

std::size_t threads_started() { return g_threads_started.load(); }

// ---------------------------------------------------------------------------

void set_current_thread_daemon(bool daemon) { tl_daemon_mark = daemon ? 1 : 0; }

void clear_current_thread_daemon_mark() { tl_daemon_mark = -1; }

bool is_daemon_thread() {
  // The tests go from the most specific to the fallback: an explicit mark wins over everything,
  // then the main thread and a thread named EventLoop are not daemons, and only then does the flag
  // given at start count.
  if (tl_daemon_mark >= 0) return tl_daemon_mark == 1;
  // The main thread's id is the process id (also in a forked child).
  if (::gettid() == ::getpid()) return false;
  if (tl_thread_named && tl_thread_name == "EventLoop") return false;
  if (tl_daemon_flag) return true;
  // A thread that our facility did not start was never named.
  return !tl_thread_named || tl_thread_name == "Thread";
}

// ---------------------------------------------------------------------------

Thread::Thread(std::string name, Body body, bool daemon)
    : Thread(std::move(name), StoppableBody([body = std::move(body)](std::stop_token) { body(); }), daemon) {}

Thread::Thread(std::string name, StoppableBody body, bool daemon)
    : name_(std::move(name)), daemon_(daemon), alive_(std::make_shared<std::atomic<bool>>(true)) {
  g_threads_started.fetch_add(1);
  // The lambda captures copies and not this, so the Thread object can be moved while the thread
  // runs, as DaemonThread::start does by assigning a temporary.
  thread_ = std::jthread([name = name_, daemon, alive = alive_, body = std::move(body)](std::stop_token st) {
    set_current_thread_name(name);
    tl_liveness = alive;
    tl_daemon_flag = daemon;
    try {
      body(st);
    } catch (...) {
      report_thread_exception(std::current_exception());
    }
    alive->store(false);
  });
}

// ---------------------------------------------------------------------------

DaemonThread::DaemonThread(std::string thread_name, std::string module_and_class,
                           std::chrono::milliseconds interval, char shortcut)
    : Logger(std::move(module_and_class), shortcut),
      thread_name_(std::move(thread_name)),
      interval_(interval),
      parent_alive_(current_thread_liveness()) {}

DaemonThread::~DaemonThread() { stop_and_join(); }

void DaemonThread::add_jobs(const std::vector<std::shared_ptr<ThreadJob>>& jobs) {
  std::lock_guard lock(job_lock_);
  for (const auto& job : jobs) {
    if (!job) throw ValueError("job must not be null");
    jobs_.push_back(job);
  }
}

void DaemonThread::remove_jobs(const std::vector<std::shared_ptr<ThreadJob>>& jobs) {
  std::lock_guard lock(job_lock_);
  // Check first, so that a missing job leaves the list as it was.
  std::vector<std::shared_ptr<ThreadJob>> remaining = jobs_;
  for (const auto& job : jobs) {
    auto it = std::find(remaining.begin(), remaining.end(), job);
    if (it == remaining.end()) throw ValueError("job is not in the list of this thread");
    remaining.erase(it);
  }
  jobs_ = std::move(remaining);
}

void DaemonThread::run_jobs() {
  // Held for the whole pass, so add_jobs and remove_jobs from other threads wait until the jobs
  // have run. A job that throws is logged and the next one still runs.
  std::lock_guard lock(job_lock_);
  for (const auto& job : jobs_) {
    try {
      job->run();
    } catch (...) {
      logger().exception(fmt::format("job {} raised", job->logger().name()));
    }
  }
}

void DaemonThread::start() {
  {
    std::lock_guard lock(running_lock_);
    if (started_) throw std::logic_error("DaemonThread started twice");
    started_ = true;
    // Set before the thread exists, because run() leaves its loop at once if it finds running_
    // false. started_ is not reset, so a stopped object cannot be started again.
    running_ = true;
  }
  thread_ = Thread(thread_name_, Thread::Body([this] { run(); }), /*daemon=*/true);
}

bool DaemonThread::is_running() const {
  std::lock_guard lock(running_lock_);
  return running_ && parent_alive_->load();
}

void DaemonThread::stop() {
  {
    std::lock_guard lock(running_lock_);
    // Changed under the lock so that a sleeper cannot miss the notification between testing
    // running_ and starting to wait.
    running_ = false;
  }
  running_cv_.notify_all();
}

void DaemonThread::on_stop() { logger().info("stopped"); }

void DaemonThread::stop_and_join() {
  stop();
  // A thread cannot join itself, so a call from run() or a job only requests the stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t DaemonThread::job_count() const {
  std::lock_guard lock(job_lock_);
  return jobs_.size();
}

bool DaemonThread::sleep_while_running(std::chrono::milliseconds duration) {
  std::unique_lock lock(running_lock_);
  // The predicate ignores spurious wake-ups and ends the wait early on stop(). The parent's end
  // sends no notification, so it is noticed only after the interval is over.
  running_cv_.wait_for(lock, duration, [this] { return !running_; });
  return running_ && parent_alive_->load();
}

void DaemonThread::run() {
  while (is_running()) {
    // Sleeping comes first, so the first jobs run one interval after the start and a stop during
    // the sleep skips the pass.
    if (!sleep_while_running(interval_)) break;
    run_jobs();
  }
  on_stop();
}

// ---------------------------------------------------------------------------

std::string format_profiler_seconds(double seconds) {
  std::string plain = fmt::format("{:.4f}", seconds);
  bool negative = !plain.empty() && plain[0] == '-';
  std::string digits = negative ? plain.substr(1) : plain;
  auto dot = digits.find('.');
  std::string int_part = digits.substr(0, dot);
  std::string frac_part = dot == std::string::npos ? "" : digits.substr(dot);
  std::string grouped;
  int count = 0;
  // Walks the integer digits from the right and puts a comma before each further group of three,
  // then reverses the result. 1234567.5 becomes "1234567.5000" and then "1,234,567.5000". The sign
  // was taken off so that -123 does not become "-,123".
  for (auto it = int_part.rbegin(); it != int_part.rend(); ++it) {
    if (count != 0 && count % 3 == 0) grouped.push_back(',');
    grouped.push_back(*it);
    ++count;
  }
  std::reverse(grouped.begin(), grouped.end());
  return (negative ? "-" : "") + grouped + frac_part;
}

std::string format_profiler_line(std::string_view qualified_name, double seconds) {
  return fmt::format("{} {}", qualified_name, format_profiler_seconds(seconds));
}

NamedLogger& profiler_logger() { return get_logger("util.profiler"); }

ScopedProfiler::ScopedProfiler(std::string qualified_name)
    : name_(std::move(qualified_name)), start_(std::chrono::steady_clock::now()) {}

ScopedProfiler::~ScopedProfiler() {
  NamedLogger& log = profiler_logger();
  if (!log.is_enabled_for(LogLevel::DEBUG)) return;
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  // An exception leaving a destructor would end the process, so a failure to format or log is
  // dropped.
  try {
    log.debug(format_profiler_line(name_, elapsed.count()));
  } catch (...) {
  }
}

}  // namespace vantorel
