#include "gui/qt/task_thread.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <typeinfo>

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/threads.h"

namespace vantorel::qt {

namespace {

const NamedLogger& logger() { return get_logger("gui.qt.task_thread"); }

}  // namespace

ExcInfo make_exc_info(std::exception_ptr e) {
  ExcInfo info;
  info.exception = e;
  if (!e) return info;
  try {
    std::rethrow_exception(e);
  } catch (const VantorelError& err) {
    info.type = err.kind();
    info.text = err.what();
  } catch (const std::exception& err) {
    info.type = typeid(err).name();
    info.text = err.what();
  } catch (...) {
    info.type = "unknown";
    info.text = "Unknown error";
  }
  return info;
}

struct HandOver::Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool closed = false;
  int fd = -1;          // an eventfd counting posts
  int delivering = 0;   // nested deliveries running (the receiving thread's)

  ~Queue() {
    if (fd >= 0) ::close(fd);
  }

  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;  // f goes here, on the posting thread
      items.push_back(std::move(f));
    }
    wake();
  }

  void wake() const {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // On the receiving thread.  One at a time, and with the counter set again
  // while more wait, so that a closure that runs a nested event loop (a
  // modal box) leaves the later ones to that loop, in order.
  static void deliver(const std::shared_ptr<Queue>& queue) {
    std::uint64_t count = 0;
    while (::read(queue->fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    ++queue->delivering;
    for (;;) {
      std::function<void()> f;
      bool more = false;
      {
        std::lock_guard lock(queue->mutex);
        if (queue->closed || queue->items.empty()) break;
        f = std::move(queue->items.front());
        queue->items.pop_front();
        more = !queue->items.empty();
      }
      if (more) queue->wake();
      try {
        f();
      } catch (...) {
        logger().exception("a handed-over call failed");
      }
    }
    --queue->delivering;
  }
};

HandOver::HandOver() : queue_(std::make_shared<Queue>()) {
  queue_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (queue_->fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  auto* notifier = new QSocketNotifier(queue_->fd, QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [queue = queue_] { Queue::deliver(queue); });
  notifier_ = notifier;
}

HandOver::~HandOver() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->items);
  }
  auto* notifier = static_cast<QSocketNotifier*>(notifier_);
  notifier->setEnabled(false);
  // Destroyed by one of its own closures: the notifier is still delivering.
  if (queue_->delivering > 0)
    notifier->deleteLater();
  else
    delete notifier;
}

HandOver::Poster HandOver::poster() const {
  Poster p;
  p.queue_ = queue_;
  return p;
}

void HandOver::Poster::operator()(std::function<void()> f) const { queue_->post(std::move(f)); }

struct Task {
  TaskFunc task;
  TaskSuccess on_success;
  TaskDone on_done;
  TaskError on_error;
};

// Shared by the owning object and the worker: the queue, the receiver of
// results (cleared when the owner goes away) and whether the worker has
// ended.
struct TaskThread::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended_cv;
  std::deque<std::optional<Task>> queue;  // nullopt: the end marker
  TaskThread* receiver = nullptr;
  HandOver::Poster poster;  // to the receiver's thread
  bool ended = false;
  Thread thread;

  void run() {
    run_tasks();
    {
      std::lock_guard lock(mutex);
      ended = true;
      if (receiver != nullptr) {
        TaskThread* owner = receiver;
        poster([owner] { Q_EMIT owner->finished(); });
      }
    }
    ended_cv.notify_all();
  }

  void run_tasks() {
    for (;;) {
      std::optional<Task> item;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !queue.empty(); });
        item = std::move(queue.front());
        queue.pop_front();
      }
      if (!item) return;
      std::optional<std::any> result;
      std::optional<ExcInfo> error;
      try {
        if (item->task) result = item->task();
      } catch (...) {
        error = make_exc_info(std::current_exception());
      }
      std::lock_guard lock(mutex);
      if (receiver == nullptr) continue;  // the owner is gone: nobody to tell
      poster([t = std::move(*item), result = std::move(result), error = std::move(error)]() {
        try {
          if (t.on_done) t.on_done();
          if (error) {
            if (t.on_error) t.on_error(*error);
          } else if (t.on_success) {
            t.on_success(result ? *result : std::any());
          }
        } catch (...) {
          logger().exception("task callback failed");
        }
      });
    }
  }

  // Waits until the worker has ended (without a limit when `limit` is
  // negative) and then joins it; true when it has ended.
  bool wait_ended(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mutex);
      if (limit.count() < 0)
        ended_cv.wait(lock, [&] { return ended; });
      else if (!ended_cv.wait_for(lock, limit, [&] { return ended; }))
        return false;
    }
    // Only the owning thread joins (or detaches), so this test is not raced.
    if (thread.joinable()) thread.join();
    return true;
  }
};

TaskThread::TaskThread(QObject* parent, TaskError on_error)
    : QObject(parent), state_(std::make_shared<State>()), on_error_(std::move(on_error)) {
  state_->receiver = this;
  state_->poster = handover_.poster();
  state_->thread = Thread("TaskThread", [state = state_] { state->run(); });
}

TaskThread::~TaskThread() {
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver = nullptr;
    state_->queue.clear();
    state_->queue.push_back(std::nullopt);
  }
  state_->wake.notify_all();
  if (state_->wait_ended(stop_timeout_.count() < 0 ? std::chrono::milliseconds(0) : stop_timeout_)) return;
  // The running task has not returned: the thread ends on its own when it
  // does, holding the state it shares with this object.
  logger().warning("a task is still running; its thread ends on its own");
  state_->thread.detach();
}

void TaskThread::add(TaskFunc task, TaskSuccess on_success, TaskDone on_done, TaskError on_error) {
  if (!on_error) on_error = on_error_;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(Task{std::move(task), std::move(on_success), std::move(on_done), std::move(on_error)});
  }
  state_->wake.notify_one();
}

void TaskThread::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::nullopt);
  }
  state_->wake.notify_one();
}

bool TaskThread::wait(std::chrono::milliseconds limit) { return state_->wait_ended(limit); }

bool TaskThread::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return !state_->ended;
}

bool TaskThread::isFinished() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

}  // namespace vantorel::qt
