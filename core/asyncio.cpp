/*
 * Runs an asio event loop on a thread of its own and builds coroutine tools on it: waiting lists,
 * an event, a lock, task groups and event-bus callbacks. Other threads reach the loop by posting
 * or dispatching to its executor. Waiting lists have no lock and belong to the loop thread, while
 * the task group's table is guarded by a mutex so that spawning and cancelling work from other
 * threads. Cancellation travels as an exception that is_cancellation recognizes, and errors nobody
 * collects end in report_loop_exception.
 */
#include "core/asyncio.h"

#include <algorithm>
#include <array>

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

namespace vantorel {

// ---------------------------------------------------------------------------
// Cancellation.

bool is_cancellation(std::exception_ptr error) {
  // Null means the task ended normally, which is not a cancellation.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (const boost::system::system_error& e) {
    // Asio reports a cancelled operation as an error code, so the type alone does not tell it from
    // a network failure.
    return e.code() == asio::error::operation_aborted ||
           e.code() == asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

// The result carries operation_aborted, so is_cancellation accepts it just like a cancelled asio
// operation.
std::exception_ptr make_cancellation() {
  return std::make_exception_ptr(
      boost::system::system_error(asio::error::operation_aborted, "cancelled"));
}

// ---------------------------------------------------------------------------
// Loop exception reports.

namespace {

constexpr std::array<std::string_view, 3> kDroppedReportPrefixes{
    "SSL handshake",
    "Fatal read error on",
    "SSL error in data received",
};

bool starts_with_dropped_prefix(std::string_view text) {
  // substr clamps to the text's length, so a text shorter than a prefix simply does not match.
  return std::any_of(kDroppedReportPrefixes.begin(), kDroppedReportPrefixes.end(),
                     [text](std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; });
}

NamedLogger& loop_logger() { return get_logger("asyncio"); }

}  // namespace

bool is_dropped_loop_exception_report(std::string_view message) {
  return starts_with_dropped_prefix(message);
}

// Both the message and the exception's own text are tested, since a dropped prefix may stand in
// either. The error may be null; then only the message is logged.
void report_loop_exception(std::string_view message, std::exception_ptr error) {
  if (is_dropped_loop_exception_report(message)) return;
  if (error && starts_with_dropped_prefix(exception_text(error))) return;
  if (error) loop_logger().exception(message, error);
  else loop_logger().error(message);
}

// ---------------------------------------------------------------------------
// The event loop.

namespace {

std::mutex g_loop_mutex;
std::shared_ptr<EventLoop> g_loop;

}  // namespace

// The work guard keeps run() from returning while no handler is queued.
EventLoop::EventLoop() : work_(asio::make_work_guard(io_)), stop_future_(stop_promise_.get_future().share()) {}

EventLoop::~EventLoop() {
  stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Destroyed from one of its own handlers: the thread cannot join itself.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void EventLoop::start() {
  // The exchange lets one caller through even when two threads race. A stopped loop cannot be
  // started again either.
  if (started_.exchange(true)) throw std::logic_error("EventLoop started twice");
  thread_ = Thread("EventLoop", Thread::Body([this] { run_thread(); }));
}

void EventLoop::run_thread() {
  thread_id_.store(std::this_thread::get_id());
  // A handler that throws leaves run(); report it and go on until stopped.
  while (!stopped_.load()) {
    try {
      io_.run();
      // run() returned normally, which means stop() was called; after an exception it may be
      // called again without a restart.
      break;
    } catch (...) {
      report_loop_exception("Exception in callback", std::current_exception());
    }
  }
}

// May be called repeatedly and from any thread. The once flag matters because a second set_value
// would throw. stopped_ is set before io_.stop(), so a handler that throws at that moment does not
// send run_thread round again.
void EventLoop::stop() {
  std::call_once(stop_once_, [this] {
    stopped_.store(true);
    work_.reset();
    io_.stop();
    stop_promise_.set_value();
  });
}

// Waits for the thread but does not stop it, so it blocks until someone calls stop().
void EventLoop::join() {
  assert_not_on_loop_thread(*this, "EventLoop::join");
  if (thread_.joinable()) thread_.join();
}

// True as soon as start() was called, possibly before the thread has entered run().
bool EventLoop::is_running() const noexcept { return started_.load() && !stopped_.load(); }

bool EventLoop::is_loop_thread() const noexcept {
  return thread_id_.load() == std::this_thread::get_id();
}

std::thread::id EventLoop::thread_id() const noexcept { return thread_id_.load(); }

// Blocks the caller until the new thread has run its first handler, and only then makes the loop
// the process-wide one.
StartedEventLoop create_and_start_event_loop() {
  auto loop = std::make_shared<EventLoop>();
  loop->start();
  // Wait until the thread has recorded itself, so that is_loop_thread and
  // thread_id answer correctly from the start.
  std::promise<std::thread::id> ready;
  auto ready_future = ready.get_future();
  asio::post(loop->get_executor(), [&ready] { ready.set_value(std::this_thread::get_id()); });
  std::thread::id id = ready_future.get();
  set_event_loop(loop);
  return StartedEventLoop{loop, loop->stop_future(), id};
}

// Returns a shared copy, which keeps the loop alive for the caller even if another one is set
// meanwhile. It is null while none is set.
std::shared_ptr<EventLoop> get_event_loop() {
  std::lock_guard lock(g_loop_mutex);
  return g_loop;
}

void set_event_loop(std::shared_ptr<EventLoop> loop) {
  std::lock_guard lock(g_loop_mutex);
  g_loop = std::move(loop);
}

bool is_loop_thread() {
  auto loop = get_event_loop();
  return loop && loop->is_loop_thread();
}

void assert_not_on_loop_thread(const EventLoop& loop, std::string_view what) {
  if (loop.is_loop_thread())
    throw std::logic_error(std::string(what) + ": blocking call on the event loop thread");
}

void call_soon_threadsafe(const asio::any_io_executor& executor, std::function<void()> fn) {
  // post never runs fn inside this call, even on the loop thread. Catching here also covers an
  // empty fn, whose call throws.
  asio::post(executor, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      report_loop_exception("Exception in callback", std::current_exception());
    }
  });
}

void call_soon_threadsafe(EventLoop& loop, std::function<void()> fn) {
  call_soon_threadsafe(loop.get_executor(), std::move(fn));
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    // No one awaits the task, so a failure can only be logged; a cancellation is an expected end
    // and stays silent.
    if (e && !is_cancellation(e)) report_loop_exception("Task exception was never retrieved", e);
  });
}

void spawn_detached(EventLoop& loop, asio::awaitable<void> task) {
  spawn_detached(loop.get_executor(), std::move(task));
}

// ---------------------------------------------------------------------------
// Sleeping.

namespace detail {
// Four threads serve all blocking calls, so a fifth waits until one of them is free.
asio::any_io_executor blocking_pool_executor() {
  // Never destroyed: a blocking call still running at exit must not hold
  // up the process's end.
  static asio::thread_pool* pool = new asio::thread_pool(4);
  return pool->get_executor();
}
}  // namespace detail

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // The timer runs on the coroutine's own executor. When the sleep is cancelled, the wait throws
  // operation_aborted.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> detail::timer_wait(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// Waiting primitives.

namespace detail {

WaiterList::~WaiterList() {
  // Waiters still here end as cancelled.
  for (auto& waiter : *list_) waiter->timer.cancel();
  list_->clear();
}

// Waits on a timer whose cancellation is the wake-up signal. A notification and a real
// cancellation thus end the timer alike, and only the woken flag tells them apart. The local copy
// of the list pointer keeps the list valid if the WaiterList is destroyed during the wait.
asio::awaitable<void> WaiterList::wait() {
  std::shared_ptr<List> list = list_;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  list->push_back(waiter);
  auto position = std::prev(list->end());
  boost::system::error_code ec;
  try {
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    // Cancelled before it could suspend.
    if (!waiter->woken) list->erase(position);
    throw;
  }
  // Checked before the error code: a waiter that was notified returns normally even if a
  // cancellation came too, so a lock handed to it is not lost.
  if (waiter->woken) co_return;
  // Cancelled (or the list was destroyed, which already removed it).
  if (!list->empty()) {
    auto it = std::find(list->begin(), list->end(), waiter);
    if (it != list->end()) list->erase(it);
  }
  throw boost::system::system_error(asio::error::operation_aborted, "wait");
}

bool WaiterList::notify_one() {
  if (list_->empty()) return false;
  std::shared_ptr<Waiter> waiter = list_->front();
  list_->pop_front();
  // Has to be set before the cancel, or wait() would take the wake-up for a cancellation.
  waiter->woken = true;
  waiter->timer.cancel();
  return true;
}

void WaiterList::notify_all() {
  List woken;
  // Takes the whole list first, so a waiter that waits again joins a new list and needs another
  // notification.
  woken.swap(*list_);
  for (auto& waiter : woken) {
    waiter->woken = true;
    waiter->timer.cancel();
  }
}

}  // namespace detail

void Event::set() {
  set_ = true;
  waiters_.notify_all();
}

asio::awaitable<void> Event::wait() {
  // An event already set does not suspend the caller.
  if (set_) co_return;
  co_await waiters_.wait();
}

asio::awaitable<EventLoopLock::Guard> EventLoopLock::lock() {
  // A newcomer also queues when others are waiting, which keeps the lock first come, first served.
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return Guard(this);
  }
  // unlock() hands the lock over to the first waiter: locked_ stays true.
  co_await waiters_.wait();
  co_return Guard(this);
}

std::optional<EventLoopLock::Guard> EventLoopLock::try_lock() {
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void EventLoopLock::unlock() noexcept {
  // With no one waiting the lock becomes free; otherwise it passes on without ever being seen as
  // unlocked.
  if (!waiters_.notify_one()) locked_ = false;
}

// ---------------------------------------------------------------------------
// Task groups.

namespace detail {

// Shared by the group, its handles and its running tasks, so it outlives a group destroyed while
// tasks still run. The mutex guards the task table, the closed flag and the error.
struct TaskGroupState {
  // A cancellation is first requested under the mutex from any thread, then emitted on the loop
  // thread, at most once and only for a started task. A task not yet started sees the request when
  // its turn comes and never begins.
  struct Entry {
    std::shared_ptr<asio::cancellation_signal> signal;
    bool started = false;
    bool cancel_requested = false;
    bool cancel_emitted = false;
  };

  TaskGroupState(asio::any_io_executor ex, TaskGroup::FailurePolicy p)
      : executor(std::move(ex)), policy(p) {}

  ~TaskGroupState() {
    // Logs a stored failure that neither join() nor exception() has picked up.
    if (error && !error_retrieved) report_loop_exception("Task exception was never retrieved", error);
  }

  asio::any_io_executor executor;
  TaskGroup::FailurePolicy policy;

  mutable std::mutex mutex;
  bool closed = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> tasks;
  std::exception_ptr error;
  bool error_retrieved = false;

  // Loop thread only.
  WaiterList joiners;

  // Emits the requested cancellations of started tasks.  Loop thread only.
  void emit_requested() {
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, entry] : tasks) {
        if (entry.started && entry.cancel_requested && !entry.cancel_emitted) {
          entry.cancel_emitted = true;
          signals.push_back(entry.signal);
        }
      }
    }
    // Emitted after the mutex is released, because a handler run by emit may come back into this
    // state and lock it again. The copied pointers keep the signals alive meanwhile.
    for (auto& signal : signals) signal->emit(asio::cancellation_type::all);
  }

  // Marks every task for cancellation (and closes the group when asked).
  // Any thread.
  static void cancel_all(const std::shared_ptr<TaskGroupState>& self, bool close) {
    {
      std::lock_guard lock(self->mutex);
      if (close) self->closed = true;
      for (auto& [id, entry] : self->tasks) entry.cancel_requested = true;
    }
    asio::dispatch(self->executor, [self] { self->emit_requested(); });
  }

  // A task ended (loop thread).
  void finished(std::uint64_t id, std::exception_ptr e) {
    bool failed = e && !is_cancellation(e);
    bool unretrieved = false;
    bool cancel_others = false;
    bool now_empty = false;
    {
      std::lock_guard lock(mutex);
      tasks.erase(id);
      if (failed) {
        if (!error) {
          error = e;
          if (policy == TaskGroup::FailurePolicy::cancel_rest) {
            closed = true;
            cancel_others = true;
            for (auto& [other, entry] : tasks) entry.cancel_requested = true;
          }
        } else {
          unretrieved = true;
        }
      }
      now_empty = tasks.empty();
    }
    if (unretrieved) report_loop_exception("Task exception was never retrieved", e);
    if (cancel_others) emit_requested();
    // Comes last and outside the mutex, as a woken joiner locks it to look at the table.
    if (now_empty) joiners.notify_all();
  }

  bool empty() const {
    std::lock_guard lock(mutex);
    return tasks.empty();
  }
};

}  // namespace detail

// Does nothing when the group's state is gone or the task has ended. It only requests the end;
// done() turns true once the task has really finished.
void TaskHandle::cancel() const {
  auto state = group_.lock();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->tasks.find(id_);
    if (it == state->tasks.end()) return;
    it->second.cancel_requested = true;
  }
  asio::dispatch(state->executor, [state] { state->emit_requested(); });
}

bool TaskHandle::done() const {
  auto state = group_.lock();
  if (!state) return true;
  std::lock_guard lock(state->mutex);
  return state->tasks.find(id_) == state->tasks.end();
}

TaskGroup::TaskGroup(asio::any_io_executor executor, FailurePolicy policy)
    : state_(std::make_shared<detail::TaskGroupState>(std::move(executor), policy)) {}

TaskGroup::TaskGroup(EventLoop& loop, FailurePolicy policy) : TaskGroup(loop.get_executor(), policy) {}

// Closes the group and cancels its tasks without waiting for them. Exceptions are swallowed
// because a destructor must not throw.
TaskGroup::~TaskGroup() {
  try {
    detail::TaskGroupState::cancel_all(state_, true);
  } catch (...) {
  }
}

// Registers the task before it starts, so that pending() and join() count it at once. The task
// itself begins in a posted handler, never inside this call.
TaskHandle TaskGroup::spawn(asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      id = state_->next_id++;
      state_->tasks.emplace(id, detail::TaskGroupState::Entry{signal});
    }
  }
  // Ids start at 1, so 0 means the group was closed. refuse_spawn throws, and outside the mutex.
  if (id == 0) refuse_spawn();

  auto state = state_;
  asio::post(state->executor, [state, id, signal, task = std::move(task)]() mutable {
    bool start = false;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->tasks.find(id);
      if (it != state->tasks.end() && !it->second.cancel_requested) {
        it->second.started = true;
        start = true;
      }
    }
    if (!start) {
      // Cancelled before it began.
      state->finished(id, nullptr);
      return;
    }
    // The completion handler keeps the signal alive until the task is done.
    asio::co_spawn(state->executor, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [state, id, signal](std::exception_ptr e) {
                     state->finished(id, e);
                   }));
  });
  return TaskHandle(state_, id);
}

// Returns once no task is left, then closes the group and rethrows the first failure. If the join
// itself is cancelled, the remaining tasks are cancelled too, but not waited for. The emptiness
// test repeats after each wake-up, since new tasks may have been spawned by then.
asio::awaitable<void> TaskGroup::join() {
  std::shared_ptr<detail::TaskGroupState> state = state_;
  try {
    while (!state->empty()) co_await state->joiners.wait();
  } catch (...) {
    detail::TaskGroupState::cancel_all(state, true);
    throw;
  }
  std::exception_ptr error;
  {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->error_retrieved = true;
    error = state->error;
  }
  if (error) std::rethrow_exception(error);
}

// Unlike join(), it waits for the cancelled tasks without rethrowing a stored failure, which
// remains for exception() to fetch.
asio::awaitable<void> TaskGroup::cancel_remaining() {
  std::shared_ptr<detail::TaskGroupState> state = state_;
  detail::TaskGroupState::cancel_all(state, true);
  while (!state->empty()) co_await state->joiners.wait();
}

void TaskGroup::request_cancel() { detail::TaskGroupState::cancel_all(state_, true); }

bool TaskGroup::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// Includes tasks that are registered but have not started.
std::size_t TaskGroup::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

std::exception_ptr TaskGroup::exception() const {
  std::lock_guard lock(state_->mutex);
  // Reading the error counts as retrieving it, so the state's destructor does not log it.
  state_->error_retrieved = true;
  return state_->error;
}

const asio::any_io_executor& TaskGroup::get_executor() const noexcept { return state_->executor; }

void TaskGroup::refuse_spawn() const { throw TaskGroupTerminated(); }

// is_cancellation accepts this type, so a task ended by a late spawn counts as cancelled, not
// failed.
void SilentTaskGroup::refuse_spawn() const { throw CancelledError(); }

// ---------------------------------------------------------------------------
// Asynchronous event-bus callbacks.

namespace {

// The arguments are taken by value because the coroutine runs after the dispatcher has returned.
// The shared callback keeps its captures alive while it is suspended.
asio::awaitable<void> run_async_callback(std::shared_ptr<AsyncCallback> callback,
                                         std::shared_ptr<const std::atomic<bool>> alive,
                                         std::string event, EventArgs args) {
  // Tested when the task starts, not when the event was raised: a callback switched off in between
  // is skipped, one already running is not stopped.
  if (!alive->load()) co_return;
  co_await (*callback)(std::move(event), std::move(args));
}

}  // namespace

CallbackHandle register_async_callback(CallbackManager& manager, std::vector<std::string> events,
                                       AsyncCallback callback) {
  // Refused here, where the caller sees it, and not later inside a detached task.
  if (!callback) throw std::logic_error("register_callback: empty callback");
  auto shared = std::make_shared<AsyncCallback>(std::move(callback));
  return manager.register_dispatcher(
      std::move(events),
      [shared](EventLoop& loop, const std::string& event, const EventArgs& args,
               const std::shared_ptr<const std::atomic<bool>>& alive) {
        // Each event gets its own detached task, so calls may overlap while one is suspended, and
        // a failure is only logged.
        spawn_detached(loop, run_async_callback(shared, alive, event, args));
      });
}

CallbackHandle register_async_callback(std::vector<std::string> events, AsyncCallback callback) {
  return register_async_callback(callback_mgr(), std::move(events), std::move(callback));
}

}  // namespace vantorel
