// Threads of the program: the one thread wrapper every thread is started
// through, the process-wide hook for exceptions that escape a thread, the
// periodic-job thread (`DaemonThread` running `ThreadJob`s), and a few small
// helpers that non-asynchronous code shares (profiling, crash reporting).
//
// Light header: no Boost.Asio here.  Asynchronous code includes
// core/asyncio.h, which includes this one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/logging.h"

namespace vantorel {

// ---------------------------------------------------------------------------
// Errors shared by the blocking bridges and the asynchronous layer.

// A wait ran out of time (wait_for, run_sync with a time-out).  Its text is
// empty; callers turn it into their own error (RequestTimedOut, ...).
class TimeoutError : public VantorelError {
 public:
  TimeoutError() : VantorelError("") {}
  explicit TimeoutError(const std::string& message) : VantorelError(message) {}
  const char* kind() const noexcept override { return "TimeoutError"; }
};

// ---------------------------------------------------------------------------
// Process-wide exception hook.
//
// Every exception that escapes the body of a thread started through `Thread`,
// and every exception that code reports explicitly as unexpected
// (send_exception_to_crash_reporter), is handed to this hook.  The default
// prints "Exception in thread <name>:" and "<kind>: <text>" to standard
// error.  The Qt GUI installs its crash reporter here.  The hook may be
// called on any thread and must not throw (an exception it throws is
// printed and dropped).
using ExceptionHook = std::function<void(std::exception_ptr)>;

void set_thread_exception_hook(ExceptionHook hook);  // empty: back to default
ExceptionHook thread_exception_hook();               // the hook in force
void default_thread_exception_hook(std::exception_ptr error);

// Calls the hook in force with the error (a null error is ignored).
void report_thread_exception(std::exception_ptr error);

// Hands an exception to the process-wide hook without raising it.
void send_exception_to_crash_reporter(std::exception_ptr error);

// Call once from the main thread, before any other thread exists.  Names
// the main thread and installs a terminate handler, so that an exception
// escaping a thread that was not started through `Thread` (or the main
// thread itself) still reaches the hook before the process aborts.  Threads
// started through `Thread` route their exceptions to the hook whether or
// not this was called.  Calling it again is harmless.
void setup_thread_excepthook();

// "<kind>: <text>" of an exception ("<kind>" alone when the text is empty);
// "unknown exception" for something that is not a std::exception.
std::string describe_exception(std::exception_ptr error);
// The text of an exception (what()); "unknown error" for something that is
// not a std::exception, and an empty text for no exception.
std::string exception_text(std::exception_ptr error);

// ---------------------------------------------------------------------------
// Thread names and liveness.

// Sets the current thread's name: the full name for current_thread_name(),
// and the first 15 bytes as the operating system's thread name.
void set_current_thread_name(std::string_view name);
// The name given through set_current_thread_name or `Thread`; "MainThread"
// on the thread that first used this module before naming itself, else
// "Thread".
std::string current_thread_name();

// Liveness token of the current thread.  For a thread started through
// `Thread` it turns false when the thread's body has returned (or thrown).
// Threads not started through the wrapper (the main thread, threads of
// other libraries) get a token that stays true: the main thread is alive
// until the process exits.
std::shared_ptr<const std::atomic<bool>> current_thread_liveness();

// Number of threads started through `Thread` since the process began.  The
// entry point asserts it is 0 before it forks.
std::size_t threads_started();

// ---------------------------------------------------------------------------
// Daemon threads: background threads that must not write the wallet file.
//
// A thread is a daemon thread when
//   - it was started through `Thread` with the daemon flag (every
//     DaemonThread's thread is), or
//   - it was not started by the program's thread facility at all (threads
//     of the GUI toolkit, of native libraries, of a thread pool): such a
//     thread was never named and current_thread_name() answers "Thread".
// The main thread and the thread "EventLoop" are never daemon threads by
// this rule; other threads started through `Thread` are not either.
// An explicit mark (set_current_thread_daemon) overrides all of this for
// the calling thread until it is cleared.

bool is_daemon_thread();
// Marks the calling thread as a daemon thread (true) or as one that may
// save (false).
void set_current_thread_daemon(bool daemon);
// Drops the mark: the calling thread is classified by the rule above again.
void clear_current_thread_daemon_mark();

// ---------------------------------------------------------------------------
// The thread wrapper.  A std::jthread whose body runs with the thread named,
// a liveness token, and any escaping exception routed to the hook.  The
// destructor requests stop and joins (as std::jthread does).  With `daemon`
// the thread is a daemon thread (see is_daemon_thread).
class Thread {
 public:
  using Body = std::function<void()>;
  using StoppableBody = std::function<void(std::stop_token)>;

  Thread() noexcept = default;
  Thread(std::string name, Body body, bool daemon = false);
  Thread(std::string name, StoppableBody body, bool daemon = false);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() = default;

  const std::string& name() const noexcept { return name_; }
  bool is_daemon() const noexcept { return daemon_; }
  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  bool request_stop() noexcept { return thread_.request_stop(); }
  std::jthread::id get_id() const noexcept { return thread_.get_id(); }
  // Whether the body is still running (false before start and after it ended).
  bool is_alive() const noexcept { return alive_ && alive_->load(); }

 private:
  std::string name_;
  bool daemon_ = false;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::jthread thread_;
};

// ---------------------------------------------------------------------------
// Periodic jobs.

// One job run periodically by a DaemonThread; the base does nothing.
class ThreadJob : public Logger {
 public:
  explicit ThreadJob(std::string module_and_class = "util.ThreadJob", char shortcut = 0)
      : Logger(std::move(module_and_class), shortcut) {}
  virtual void run() {}
};

// A thread that runs jobs while it is running and its parent thread is
// alive; its thread is a daemon thread.  The parent is the thread that constructed it; its liveness comes
// from current_thread_liveness() (a thread started through `Thread` dies
// when its body returns; the main thread lives until the process exits).
//
// The loop is the virtual run(); the default one sleeps `interval`, runs the
// jobs, repeats while is_running() and then calls on_stop().  A subclass
// that overrides run() must call stop_and_join() in its own destructor,
// because the thread must not run a subclass method while the subclass is
// being destroyed.
class DaemonThread : public Logger {
 public:
  // `shortcut`: the log tag of the object ('d' unless a subclass has its own).
  explicit DaemonThread(std::string thread_name = "DaemonThread",
                        std::string module_and_class = "util.DaemonThread",
                        std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                        char shortcut = 'd');
  ~DaemonThread() override;

  // Under job_lock: append / remove each job.  Removing a job that is not
  // there raises ValueError (and removes none of the given jobs).
  void add_jobs(const std::vector<std::shared_ptr<ThreadJob>>& jobs);
  void remove_jobs(const std::vector<std::shared_ptr<ThreadJob>>& jobs);
  // Under job_lock: run() of every job in list order.  A job that raises is
  // logged and the others still run.  A job must not add or remove jobs of
  // the same thread.
  void run_jobs();

  // Sets running, then starts the thread (at most once).
  void start();
  // running, and the parent thread still alive.
  bool is_running() const;
  // Clears running (and wakes the loop's sleep).
  void stop();
  // Logs "stopped".
  virtual void on_stop();

  // stop(), then wait for the thread to end (not when called on the thread
  // itself).
  void stop_and_join();
  const std::string& thread_name() const noexcept { return thread_name_; }
  std::size_t job_count() const;

 protected:
  // The thread's loop.
  virtual void run();
  // Sleeps for `duration` or until stop(); returns is_running().
  bool sleep_while_running(std::chrono::milliseconds duration);
  std::chrono::milliseconds interval() const noexcept { return interval_; }

 private:
  std::string thread_name_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<const std::atomic<bool>> parent_alive_;

  mutable std::mutex running_lock_;
  std::condition_variable running_cv_;
  bool running_ = false;
  bool started_ = false;

  mutable std::mutex job_lock_;
  std::vector<std::shared_ptr<ThreadJob>> jobs_;

  Thread thread_;
};

// ---------------------------------------------------------------------------
// Profiling.  After each timed call logs at debug level, on the logger
// "util.profiler", "<qualified name> <seconds>" with the seconds written
// with four decimals and thousands separators ("Wallet.load 1,234.5678").

// The seconds part of that line ("0.0012", "1,234.5678").
std::string format_profiler_seconds(double seconds);
// The whole line.
std::string format_profiler_line(std::string_view qualified_name, double seconds);
NamedLogger& profiler_logger();

// Times the scope it lives in.
class ScopedProfiler {
 public:
  explicit ScopedProfiler(std::string qualified_name);
  ~ScopedProfiler();
  ScopedProfiler(const ScopedProfiler&) = delete;
  ScopedProfiler& operator=(const ScopedProfiler&) = delete;

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// Calls fn() and logs its running time (also when it throws).
template <typename F>
decltype(auto) profiler(std::string qualified_name, F&& fn) {
  ScopedProfiler timer(std::move(qualified_name));
  return std::forward<F>(fn)();
}

}  // namespace vantorel
