// An SQLite database served by one worker thread.
//
// Every SQL statement of a store runs on the store's own worker thread.  A
// caller on any other thread hands a request (a function of the open
// connection) to `sql()`, which queues it and returns an `SqlFuture` at
// once; the worker runs requests in queue order and answers each future by
// posting to the event loop.  Callers may await the future on the loop,
// block on it from another thread, or ignore it: a failure nobody looked at
// is logged when the future goes.
//
// Commits are grouped: the worker keeps a transaction open and commits it
// after every `commit_interval` successful requests (never on a count when
// there is no interval), when the event loop stops, and when the store is
// closed.  A process that is killed loses at most the requests since the
// last commit; SQLite's journal keeps the file itself whole.
//
// A file that SQLite cannot read as a database (not a database, or corrupt
// beyond opening) is moved aside as "<path>.corrupt-<unix time>" and a
// fresh database is created in its place: stores built on this are caches.
//
// Statements are always prepared with bound parameters (`SqlStatement`);
// SQL text is never built from input.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/asyncio_fwd.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "core/threads.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantorel {
class EventLoop;
}

namespace vantorel::ln {

// An SQLite call that failed; the text is SQLite's message.
VANTOREL_DEFINE_ERROR(SqlError, VantorelError)

// A prepared statement over one connection.  Parameters are numbered from
// 1, columns from 0.
class SqlStatement {
 public:
  SqlStatement(sqlite3* db, std::string_view sql);
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  SqlStatement& bind(int index, ByteSpan blob);
  SqlStatement& bind(int index, std::string_view text);
  SqlStatement& bind(int index, std::int64_t value);
  SqlStatement& bind_null(int index);
  // Next row: true while there is one.  SqlError on failure.
  bool step();
  // Runs to completion.
  void run();
  void reset();

  bool is_null(int column) const;
  Bytes column_blob(int column) const;
  std::string column_text(int column) const;
  std::int64_t column_int(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs statements without parameters (schema, transactions).
void sql_exec(sqlite3* db, std::string_view sql);

namespace detail {

// The state of one request, shared by the caller's future and the worker.
class SqlFutureState {
 public:
  explicit SqlFutureState(std::string logger_name) : logger_name_(std::move(logger_name)) {}
  virtual ~SqlFutureState();
  SqlFutureState(const SqlFutureState&) = delete;
  SqlFutureState& operator=(const SqlFutureState&) = delete;

  bool done() const;
  bool cancelled() const;
  // Marks the request cancelled: the worker skips it if it has not started.
  void cancel();
  // Blocks until done.  std::logic_error on the loop thread of `loop` while
  // not done (it would wait for itself).
  void wait_blocking(const EventLoop& loop) const;
  // Awaits completion on the event loop.
  static Awaitable<void> wait(std::shared_ptr<SqlFutureState> self);
  // Rethrows the request's failure (marking it retrieved).
  void rethrow_if_failed();

  // Worker side.
  void complete(std::exception_ptr error);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  bool cancelled_ = false;
  bool retrieved_ = false;
  std::exception_ptr error_;
  std::string logger_name_;
  std::vector<std::function<void()>> on_done_;
};

template <typename T>
class SqlFutureValue : public SqlFutureState {
 public:
  using SqlFutureState::SqlFutureState;
  std::optional<T> value;
};

template <>
class SqlFutureValue<void> : public SqlFutureState {
 public:
  using SqlFutureState::SqlFutureState;
};

}  // namespace detail

// What every SQL future shares, whatever its result type.
class SqlFutureBase {
 public:
  bool valid() const noexcept { return base_ != nullptr; }
  bool done() const { return base_->done(); }
  void cancel() { base_->cancel(); }
  // On the event loop: completes when the request has been answered; then
  // get() returns without blocking.
  Awaitable<void> wait() const;

 protected:
  SqlFutureBase() = default;
  SqlFutureBase(std::shared_ptr<detail::SqlFutureState> base, const EventLoop* loop)
      : base_(std::move(base)), loop_(loop) {}
  std::shared_ptr<detail::SqlFutureState> base_;
  const EventLoop* loop_ = nullptr;
};

// The answer to one SQL request.  Copies share the request.
template <typename T>
class SqlFuture : public SqlFutureBase {
 public:
  SqlFuture() = default;
  SqlFuture(std::shared_ptr<detail::SqlFutureValue<T>> state, const EventLoop* loop)
      : SqlFutureBase(state, loop), state_(std::move(state)) {}

  // The result, or the request's exception.  Blocks until answered (not on
  // the loop thread).
  T get() const {
    state_->wait_blocking(*loop_);
    state_->rethrow_if_failed();
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

 private:
  std::shared_ptr<detail::SqlFutureValue<T>> state_;
};

class SqlDB : public Logger {
 public:
  // Checks that `path` can be read and written.  The worker thread starts
  // with start_worker(), which a subclass calls at the end of its own
  // constructor (the worker calls the virtual create_database()).
  // `commit_interval`: commit after that many successful requests; none:
  // only at close.
  SqlDB(EventLoop& loop, std::string path, std::optional<int> commit_interval,
        std::string module_and_class = "lnworker.SqlDB");
  // Closes (see close()).
  ~SqlDB() override;
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  const std::string& path() const noexcept { return path_; }
  EventLoop& loop() const noexcept { return *loop_; }
  // Size of the database file in bytes (0 when it does not exist).
  std::int64_t filesize() const;

  // Queues a request and returns its future at once.  std::logic_error when
  // called on the worker thread (a request there would wait for itself).
  template <typename T>
  SqlFuture<T> sql(std::function<T(sqlite3*)> fn) {
    auto state = std::make_shared<detail::SqlFutureValue<T>>(logger().name());
    std::function<void(sqlite3*)> run;
    if constexpr (std::is_void_v<T>) {
      run = [fn = std::move(fn)](sqlite3* db) { fn(db); };
    } else {
      run = [fn = std::move(fn), state](sqlite3* db) { state->value.emplace(fn(db)); };
    }
    enqueue(state, std::move(run));
    return SqlFuture<T>(std::move(state), loop_);
  }

  // Runs the remaining queued requests, commits, closes the connection and
  // ends the worker.  Idempotent; not on the worker thread.  A subclass
  // whose requests use its own members calls this in its destructor.
  void close();
  // Whether the calling thread is the worker.
  bool on_worker_thread() const noexcept;
  // Successful requests since the store opened (for tests and figures).
  std::int64_t requests_done() const noexcept { return requests_done_.load(); }

 protected:
  // Creates the tables when absent.  Runs on the worker thread.
  virtual void create_database(sqlite3* db) = 0;
  void start_worker();

 private:
  struct Request {
    std::shared_ptr<detail::SqlFutureState> state;
    std::function<void(sqlite3*)> run;
  };

  void enqueue(std::shared_ptr<detail::SqlFutureState> state, std::function<void(sqlite3*)> run);
  void run_sql(std::stop_token stop);
  sqlite3* open_connection();
  void run_request(sqlite3* db, Request& request);
  void commit(sqlite3* db);
  bool loop_stopped() const;

  EventLoop* loop_;
  std::string path_;
  std::optional<int> commit_interval_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Request> queue_;
  bool closing_ = false;

  std::atomic<std::thread::id> worker_id_{};
  std::atomic<std::int64_t> requests_done_{0};
  int since_commit_ = 0;
  Thread worker_;
  std::once_flag close_once_;
};

}  // namespace vantorel::ln
