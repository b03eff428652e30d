#include "gui/qt/task_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <typeinfo>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include "core/exceptions.h"
#include "core/logging.h"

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

// Held while a result is posted to the GUI thread and taken first on its
// delivery.  Qt orders the two with locks of its own that race checkers
// cannot see (the system's Qt is not built for them); this lock, known to
// the delivery without reading anything the posting thread wrote, makes
// that order visible.
namespace {
std::mutex result_handoff;
}  // namespace

struct Task {
  TaskFunc task;
  TaskSuccess on_success;
  TaskDone on_done;
  TaskError on_error;
};

// Shared by the owning object and the worker: the queue, and the receiver
// of results (cleared when the owner goes away).
struct TaskThread::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::optional<Task>> queue;  // nullopt: the end marker
  QObject* receiver = nullptr;

  void run() {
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
      auto deliver = [t = std::move(*item), result = std::move(result), error = std::move(error)]() {
        { const std::lock_guard posted(result_handoff); }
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
      };
      const std::lock_guard posting(result_handoff);
      QMetaObject::invokeMethod(receiver, std::move(deliver), Qt::QueuedConnection);
    }
  }
};

TaskThread::TaskThread(QObject* parent, TaskError on_error)
    : QObject(parent), state_(std::make_shared<State>()), on_error_(std::move(on_error)) {
  state_->receiver = this;
  thread_ = QThread::create([state = state_] { state->run(); });
  connect(thread_, &QThread::finished, this, &TaskThread::finished);
  thread_->start();
}

TaskThread::~TaskThread() {
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver = nullptr;
    state_->queue.clear();
    state_->queue.push_back(std::nullopt);
  }
  state_->wake.notify_all();
  disconnect(thread_, nullptr, this, nullptr);
  if (thread_->wait(QDeadlineTimer(stop_timeout_.count() < 0 ? 0 : stop_timeout_.count()))) {
    delete thread_;
    return;
  }
  // The running task has not returned: the thread deletes itself when it
  // does.  It has no parent, so nothing else destroys it meanwhile.
  logger().warning("a task is still running; its thread ends on its own");
  QThread* thread = thread_;
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  if (thread->isFinished()) thread->deleteLater();  // it ended just now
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

bool TaskThread::wait(std::chrono::milliseconds limit) {
  if (limit.count() < 0) return thread_->wait();
  return thread_->wait(QDeadlineTimer(limit.count()));
}

bool TaskThread::isRunning() const { return thread_->isRunning(); }
bool TaskThread::isFinished() const { return thread_->isFinished(); }

}  // namespace vantorel::qt
