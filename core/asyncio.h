// The event loop and the asynchronous building blocks every subsystem uses.
//
// One boost::asio::io_context runs on the thread named "EventLoop"; all
// asynchronous work (server connections, Lightning peers, HTTP servers,
// wallet jobs) runs there as C++20 coroutines (boost::asio::awaitable).
//
// Rules:
//  - Event, Queue, EventLoopLock and TaskGroup::join/cancel_remaining are
//    used from coroutines on the loop thread.  TaskGroup::spawn,
//    TaskGroup::request_cancel and TaskHandle::cancel may be called from
//    any thread.
//  - A blocking bridge (run_sync) must never run on the loop thread: it
//    throws std::logic_error there.
//  - Cancellation is per-operation cancellation of Asio: an operation that
//    is cancelled fails with boost::asio::error::operation_aborted.  That
//    error and CancelledError both count as cancellation
//    (is_cancellation); task groups and the wrappers below let it pass.
//  - Coroutines started here must own what they use (take parameters by
//    value): a blocking bridge that times out returns while its coroutine
//    is still being cancelled.
//
// Heavy header: only asynchronous code includes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "core/asyncio_fwd.h"
#include "core/callback_mgr.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "core/threads.h"

namespace vantorel {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Cancellation.

// True for CancelledError and for a system_error carrying
// asio::error::operation_aborted.
bool is_cancellation(std::exception_ptr error);
// The exception_ptr of the canonical cancellation (operation_aborted).
std::exception_ptr make_cancellation();

// ---------------------------------------------------------------------------
// Loop exception reports.
//
// Exceptions that nobody will see otherwise (a detached task that failed, a
// posted callback that threw, a task-group error that was never retrieved)
// are reported to the loop's handler with a message.  Reports whose message
// (or whose exception text) begins with "SSL handshake", "Fatal read error
// on" or "SSL error in data received" are dropped: they are the ordinary
// noise of peers that go away.  Every other report is logged at error
// level on the logger "asyncio" as the message followed by the exception.

bool is_dropped_loop_exception_report(std::string_view message);
void report_loop_exception(std::string_view message, std::exception_ptr error);

// ---------------------------------------------------------------------------
// The event loop.

class EventLoop {
 public:
  EventLoop();
  // Stops the loop and joins its thread.  Must not run on the loop thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() noexcept { return io_; }
  asio::any_io_executor get_executor() noexcept { return io_.get_executor(); }

  // Starts the thread "EventLoop" that runs the loop until the stop future
  // completes.  Once only.
  void start();
  // Completes the stop future; the loop stops running handlers and its
  // thread ends.  Idempotent, callable from any thread (also the loop's).
  void stop();
  // Waits for the loop thread to end.  Not on the loop thread.
  void join();

  std::shared_future<void> stop_future() const { return stop_future_; }
  // Started and not yet stopped.
  bool is_running() const noexcept;
  bool is_loop_thread() const noexcept;
  std::thread::id thread_id() const noexcept;

  // The loop's exception handler (see report_loop_exception).
  void call_exception_handler(std::string_view message, std::exception_ptr error) const {
    report_loop_exception(message, error);
  }

 private:
  void run_thread();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> stop_promise_;
  std::shared_future<void> stop_future_;
  std::once_flag stop_once_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::thread::id> thread_id_{};
  Thread thread_;
};

struct StartedEventLoop {
  std::shared_ptr<EventLoop> loop;
  std::shared_future<void> stop_future;
  std::thread::id thread_id;  // of the thread "EventLoop"
};

// Creates the loop, starts its thread and makes it the process's loop
// (get_event_loop).
StartedEventLoop create_and_start_event_loop();

// The process's loop (null before one is created).  create_and_start_event_loop
// sets it; set_event_loop replaces it (null clears it).
std::shared_ptr<EventLoop> get_event_loop();
void set_event_loop(std::shared_ptr<EventLoop> loop);
// Whether the calling thread runs the process's loop.
bool is_loop_thread();
// Throws std::logic_error naming `what` when called on the loop's thread.
void assert_not_on_loop_thread(const EventLoop& loop, std::string_view what);

// Runs `fn` on the loop.  An exception it throws is reported to the loop's
// handler ("Exception in callback") and does not stop the loop.
void call_soon_threadsafe(EventLoop& loop, std::function<void()> fn);
void call_soon_threadsafe(const asio::any_io_executor& executor, std::function<void()> fn);

// Starts a coroutine that nobody awaits.  A failure other than cancellation
// is reported to the loop's handler ("Task exception was never retrieved").
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task);
void spawn_detached(EventLoop& loop, asio::awaitable<void> task);

// ---------------------------------------------------------------------------
// Sleeping and time-outs.

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

template <typename Rep, typename Period>
asio::awaitable<void> sleep(std::chrono::duration<Rep, Period> duration) {
  return sleep_for(std::chrono::ceil<std::chrono::steady_clock::duration>(duration));
}

namespace detail {
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
asio::awaitable<void> timer_wait(std::chrono::steady_clock::duration duration);
}  // namespace detail

// Awaits `task`, cancelling it and raising TimeoutError when it has not
// finished within `timeout`.  The task's own result or error comes back as
// soon as it ends; on a time-out wait_for returns once the task has
// finished its cancellation.
template <typename T, typename Rep, typename Period>
asio::awaitable<T> wait_for(asio::awaitable<T> task, std::chrono::duration<Rep, Period> timeout) {
  auto limit = std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, task_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(task), asio::deferred),
            asio::co_spawn(ex, detail::timer_wait(limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (task_error) std::rethrow_exception(task_error);
      co_return;
    }
    if (timer_error) std::rethrow_exception(timer_error);  // we were cancelled
    throw TimeoutError();
  } else {
    auto [order, task_error, result, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::as_optional(std::move(task)), asio::deferred),
            asio::co_spawn(ex, detail::timer_wait(limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (task_error) std::rethrow_exception(task_error);
      co_return std::move(*result);
    }
    if (timer_error) std::rethrow_exception(timer_error);  // we were cancelled
    throw TimeoutError();
  }
}

// ---------------------------------------------------------------------------
// Cross-thread bridges.

// A coroutine started from another thread: its future and a way to cancel
// it (the cancellation is delivered on the loop).
template <typename T>
struct ThreadsafeTask {
  std::future<T> future;
  std::function<void()> cancel;
};

template <typename T>
ThreadsafeTask<T> start_coroutine_threadsafe(const asio::any_io_executor& executor,
                                             asio::awaitable<T> task) {
  struct Shared {
    std::promise<T> promise;
    asio::cancellation_signal signal;
    bool done = false;  // loop thread only
  };
  auto shared = std::make_shared<Shared>();
  ThreadsafeTask<T> result;
  result.future = shared->promise.get_future();
  // Everything that touches the signal happens on the loop thread.  The
  // completion handler keeps the signal alive until the coroutine is done.
  asio::post(executor, [executor, shared, task = std::move(task)]() mutable {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(executor, std::move(task),
                     asio::bind_cancellation_slot(shared->signal.slot(), [shared](std::exception_ptr e) {
                       shared->done = true;
                       if (e) shared->promise.set_exception(e);
                       else shared->promise.set_value();
                     }));
    } else {
      asio::co_spawn(executor, detail::as_optional(std::move(task)),
                     asio::bind_cancellation_slot(
                         shared->signal.slot(), [shared](std::exception_ptr e, std::optional<T> value) {
                           shared->done = true;
                           if (e) shared->promise.set_exception(e);
                           else shared->promise.set_value(std::move(*value));
                         }));
    }
  });
  result.cancel = [executor, shared] {
    asio::post(executor, [shared] {
      if (!shared->done) shared->signal.emit(asio::cancellation_type::all);
    });
  };
  return result;
}

// Schedules the coroutine on the loop from any thread.
template <typename T>
std::future<T> run_coroutine_threadsafe(EventLoop& loop, asio::awaitable<T> task) {
  return start_coroutine_threadsafe(loop.get_executor(), std::move(task)).future;
}

// Runs the coroutine on the loop and blocks the calling thread until it
// ends, returning its result or raising its error.  With a time-out, the
// coroutine is cancelled when it runs out and TimeoutError is raised.
// Throws std::logic_error on the loop thread and when the loop is not
// running.
template <typename T>
T run_sync(EventLoop& loop, asio::awaitable<T> task,
           std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
  assert_not_on_loop_thread(loop, "run_sync");
  if (!loop.is_running()) throw std::logic_error("run_sync: the event loop is not running");
  ThreadsafeTask<T> started = start_coroutine_threadsafe(loop.get_executor(), std::move(task));
  if (timeout) {
    if (started.future.wait_for(*timeout) != std::future_status::ready) {
      started.cancel();
      throw TimeoutError();
    }
  }
  return started.future.get();
}

// ---------------------------------------------------------------------------
// Blocking work from a coroutine.

namespace detail {
// The shared pool of worker threads for blocking work, made on first use.
asio::any_io_executor blocking_pool_executor();
template <typename T>
asio::awaitable<T> run_blocking_body(std::function<T()> fn) {
  if constexpr (std::is_void_v<T>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

// Runs `fn` (which may block: DNS lookups, file reads) on a worker thread
// and resumes the calling coroutine on its own executor with the result or
// the error.  The work itself cannot be cancelled; a cancelled caller still
// waits for it to end.
template <typename T>
asio::awaitable<T> run_blocking(std::function<T()> fn) {
  auto task = detail::run_blocking_body<T>(std::move(fn));
  // The caller's cancellation is not passed on: work that may hold the
  // caller's references must finish before the caller goes on.
  co_return co_await asio::co_spawn(detail::blocking_pool_executor(), std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// ---------------------------------------------------------------------------
// Waiting primitives (loop thread only).

namespace detail {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;
};

// FIFO list of suspended coroutines.  A waiter that was woken always
// returns normally, even when a cancellation arrives before it resumes, so
// that a wake-up (a lock hand-over, a queue item) is never lost.
class WaiterList {
 public:
  WaiterList() : list_(std::make_shared<List>()) {}
  ~WaiterList();
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  // Suspends until woken; raises the cancellation when cancelled first.
  asio::awaitable<void> wait();
  // Wakes the longest waiting coroutine; false when there is none.
  bool notify_one();
  void notify_all();
  bool empty() const noexcept { return list_->empty(); }
  std::size_t size() const noexcept { return list_->size(); }

 private:
  using List = std::list<std::shared_ptr<Waiter>>;
  std::shared_ptr<List> list_;
};

}  // namespace detail

// A flag coroutines can wait for.
class Event {
 public:
  void set();
  void clear() noexcept { set_ = false; }
  bool is_set() const noexcept { return set_; }
  // Returns at once when set, else when set() is called.
  asio::awaitable<void> wait();

 private:
  bool set_ = false;
  detail::WaiterList waiters_;
};

// An asynchronous mutex for coroutines on the loop.  Waiters get the lock in
// the order they asked for it.  Not re-entrant.
class EventLoopLock {
 public:
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const noexcept { return lock_ != nullptr; }
    void release() noexcept {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    friend class EventLoopLock;
    explicit Guard(EventLoopLock* lock) noexcept : lock_(lock) {}
    EventLoopLock* lock_ = nullptr;
  };

  EventLoopLock() = default;
  EventLoopLock(const EventLoopLock&) = delete;
  EventLoopLock& operator=(const EventLoopLock&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool locked() const noexcept { return locked_; }
  std::size_t waiting() const noexcept { return waiters_.size(); }

 private:
  void unlock() noexcept;
  bool locked_ = false;
  detail::WaiterList waiters_;
};

VANTOREL_DEFINE_ERROR(QueueEmpty, VantorelError)
VANTOREL_DEFINE_ERROR(QueueFull, VantorelError)

// A FIFO queue for coroutines on the loop; maxsize 0 means unbounded.
template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t maxsize = 0) : maxsize_(maxsize) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full.
  asio::awaitable<void> put(T item) {
    while (full()) co_await putters_.wait();
    items_.push_back(std::move(item));
    getters_.notify_one();
  }
  // Waits while the queue is empty.
  asio::awaitable<T> get() {
    while (items_.empty()) co_await getters_.wait();
    T item = std::move(items_.front());
    items_.pop_front();
    putters_.notify_one();
    co_return item;
  }
  // Raise QueueFull / QueueEmpty instead of waiting.
  void put_nowait(T item) {
    if (full()) throw QueueFull("");
    items_.push_back(std::move(item));
    getters_.notify_one();
  }
  T get_nowait() {
    if (items_.empty()) throw QueueEmpty("");
    T item = std::move(items_.front());
    items_.pop_front();
    putters_.notify_one();
    return item;
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  bool full() const noexcept { return maxsize_ > 0 && items_.size() >= maxsize_; }
  std::size_t maxsize() const noexcept { return maxsize_; }

 private:
  std::size_t maxsize_;
  std::deque<T> items_;
  detail::WaiterList getters_;
  detail::WaiterList putters_;
};

// ---------------------------------------------------------------------------
// Task groups.

// Raised by TaskGroup::spawn once the group is closed.
class TaskGroupTerminated : public VantorelError {
 public:
  TaskGroupTerminated() : VantorelError("task group terminated") {}
  const char* kind() const noexcept override { return "TaskGroupTerminated"; }
};

namespace detail {
struct TaskGroupState;
}

// Handle of one task of a group.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Requests cancellation of the task (from any thread).
  void cancel() const;
  // Whether the task has ended (or the group is gone).
  bool done() const;
  std::uint64_t id() const noexcept { return id_; }

 private:
  friend class TaskGroup;
  TaskHandle(std::weak_ptr<detail::TaskGroupState> group, std::uint64_t id)
      : group_(std::move(group)), id_(id) {}
  std::weak_ptr<detail::TaskGroupState> group_;
  std::uint64_t id_ = 0;
};

// Tasks that end together.  By default the first task that fails (with
// anything but cancellation) closes the group and cancels the others; join()
// waits for all tasks and then raises that failure.  A closed group (after
// join, cancel_remaining, request_cancel or a failure) refuses new tasks.
// Destroying the group requests cancellation of what remains.
class TaskGroup {
 public:
  enum class FailurePolicy {
    cancel_rest,  // the first failure cancels the other tasks
    keep_going,   // failures are kept (join raises the first) but others run on
  };

  explicit TaskGroup(asio::any_io_executor executor,
                     FailurePolicy policy = FailurePolicy::cancel_rest);
  explicit TaskGroup(EventLoop& loop, FailurePolicy policy = FailurePolicy::cancel_rest);
  virtual ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Schedules the task on the group's executor (it never runs inside
  // spawn).  Raises TaskGroupTerminated (SilentTaskGroup: CancelledError)
  // when the group is closed.  Callable from any thread.
  TaskHandle spawn(asio::awaitable<void> task);
  template <typename T>
    requires(!std::is_void_v<T>)
  TaskHandle spawn(asio::awaitable<T> task) {
    return spawn(discard_result(std::move(task)));
  }

  // Waits until every task has ended, closes the group and raises the first
  // failure, if any.  When join itself is cancelled, the remaining tasks are
  // cancelled and the cancellation passes on.
  asio::awaitable<void> join();
  // Closes the group, cancels every task and waits until all have ended.  A
  // failure of a task stays with the group (join, exception()).
  asio::awaitable<void> cancel_remaining();
  // Closes the group and requests cancellation of every task, without
  // waiting.  Callable from any thread.
  void request_cancel();

  bool closed() const;
  std::size_t pending() const;
  // The first failure (null when none).
  std::exception_ptr exception() const;
  const asio::any_io_executor& get_executor() const noexcept;

 protected:
  // Raises the refusal of a spawn into a closed group.
  [[noreturn]] virtual void refuse_spawn() const;

 private:
  template <typename T>
  static asio::awaitable<void> discard_result(asio::awaitable<T> task) {
    (void)co_await std::move(task);
  }
  std::shared_ptr<detail::TaskGroupState> state_;
};

// A task group whose spawn raises CancelledError once it is closed, so that
// a task that races with the group's end ends as cancelled, not as failed.
class SilentTaskGroup : public TaskGroup {
 public:
  using TaskGroup::TaskGroup;

 protected:
  [[noreturn]] void refuse_spawn() const override;
};

// ---------------------------------------------------------------------------
// Wrappers for background coroutines.

// Cancellation passes through unchanged; any other exception is logged
// with its stack as "Exception in <name>: <kind>: <text>" and raised again.
template <typename T>
asio::awaitable<T> log_exceptions(const NamedLogger& logger, std::string name,
                                  asio::awaitable<T> task) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (!is_cancellation(error))
      logger.exception("Exception in " + name + ": " + describe_exception(error), error);
    throw;
  }
}
// The same through the util module's logger.
template <typename T>
asio::awaitable<T> log_exceptions(std::string name, asio::awaitable<T> task) {
  return log_exceptions(get_logger("util"), std::move(name), std::move(task));
}

// Cancellation passes through; every other exception is swallowed and the
// result is empty.  Stack it outside log_exceptions for background tasks
// whose failure must be logged but must not end their task group.
inline asio::awaitable<void> ignore_exceptions(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
  }
}
template <typename T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> ignore_exceptions(asio::awaitable<T> task) {
  try {
    co_return std::optional<T>(co_await std::move(task));
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
  }
  co_return std::nullopt;
}

// Logs the running time of a coroutine like `profiler` (core/threads.h).
template <typename T>
asio::awaitable<T> profile_async(std::string qualified_name, asio::awaitable<T> task) {
  ScopedProfiler timer(std::move(qualified_name));
  co_return co_await std::move(task);
}

// ---------------------------------------------------------------------------
// Asynchronous event-bus callbacks.  The callback is called on the loop
// with (event, args) and its coroutine runs as a task there; a failure is
// reported to the loop's handler.  Not called once its handle is gone.
using AsyncCallback = std::function<asio::awaitable<void>(std::string event, EventArgs args)>;
CallbackHandle register_async_callback(CallbackManager& manager, std::vector<std::string> events,
                                       AsyncCallback callback);
CallbackHandle register_async_callback(std::vector<std::string> events, AsyncCallback callback);

}  // namespace vantorel
