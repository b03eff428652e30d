// A worker thread that runs queued tasks one after another and reports each
// result back on the thread that owns it (the GUI thread).
#pragma once

#include <any>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <QObject>

namespace vantorel::qt {

// What a failed task raised: the exception's kind, the exception itself and
// its text.
struct ExcInfo {
  std::string type;
  std::exception_ptr exception;
  std::string text;
};

// The ExcInfo of an exception (the current one by default).
ExcInfo make_exc_info(std::exception_ptr e = std::current_exception());

// Closures handed from other threads to the thread that creates this object
// (the GUI thread) and run there, in order.  The posting threads touch only
// a queue of ours, under a lock of ours, and an event counter they write to;
// nothing of Qt's, whose own locks race checkers cannot see (the system's
// Qt is not built for them), so every hand-over is visible to them.
// Closures still queued when it is destroyed are dropped there, and a
// closure posted after that is dropped on the posting thread.
class HandOver {
 public:
  struct Queue;

  // A handle for posting, to be copied to and used on any thread.
  class Poster {
   public:
    void operator()(std::function<void()> f) const;

   private:
    friend class HandOver;
    std::shared_ptr<Queue> queue_;
  };

  HandOver();
  ~HandOver();
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  Poster poster() const;
  void post(std::function<void()> f) const { poster()(std::move(f)); }

 private:
  std::shared_ptr<Queue> queue_;
  QObject* notifier_ = nullptr;
};

using TaskFunc = std::function<std::any()>;
using TaskSuccess = std::function<void(const std::any&)>;
using TaskDone = std::function<void()>;
using TaskError = std::function<void(const ExcInfo&)>;

// Runs tasks in order on its own thread, started at construction.  The
// callbacks run on the thread that owns this object: first on_done, then
// on_success(result) or on_error(exc_info).  A failed task without an error
// callback is dropped.
//
// Destroying it (directly or with its parent) while a task runs never
// aborts and never hangs: the queued tasks are dropped, the running one is
// given stop_timeout() to end, and otherwise the thread is left to delete
// itself when that task returns; its callbacks are then not run.
class TaskThread : public QObject {
  Q_OBJECT

 public:
  explicit TaskThread(QObject* parent, TaskError on_error = {});
  ~TaskThread() override;

  void add(TaskFunc task, TaskSuccess on_success = {}, TaskDone on_done = {}, TaskError on_error = {});
  // Queues the end marker: the thread finishes after the tasks queued so far.
  void stop();
  // Blocks until the thread has finished (all of it when no limit is given);
  // true when it has.
  bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds(-1));
  bool isRunning() const;
  bool isFinished() const;

  // How long destruction waits for a running task (2 s by default).
  std::chrono::milliseconds stop_timeout() const { return stop_timeout_; }
  void set_stop_timeout(std::chrono::milliseconds t) { stop_timeout_ = t; }

 Q_SIGNALS:
  // The worker thread has ended (emitted on the owning thread).
  void finished();

 private:
  struct State;
  HandOver handover_;
  std::shared_ptr<State> state_;
  TaskError on_error_;
  std::chrono::milliseconds stop_timeout_{2000};
};

}  // namespace vantorel::qt
