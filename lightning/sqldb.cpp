/*
 * Runs SQLite requests on one thread and carries their results back to the threads that asked. A
 * request passes from enqueue through a mutex-guarded queue to run_sql, which hands it to
 * run_request; that runs it on the worker's connection, commits if a commit is due, then completes
 * the shared future state. Completion wakes blocked threads through a condition variable and
 * coroutines through a cancelled timer. The connection is opened, used and closed on the worker
 * alone, so it needs no lock; the queue and the closing flag share one.
 */
#include "lightning/sqldb.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/asyncio.h"
#include "core/simple_config.h"

namespace vantorel::ln {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Statements

namespace {

// The text comes from the connection's latest error, so this has to be called before another
// SQLite call on the same connection replaces it.
[[noreturn]] void throw_sql(sqlite3* db, std::string_view what) {
  throw SqlError(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "no connection"));
}

}  // namespace

SqlStatement::SqlStatement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    // A constructor that throws gets no destructor call, so the statement is released here;
    // finalizing null does nothing.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_sql(db, "prepare");
  }
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

SqlStatement& SqlStatement::bind(int index, ByteSpan blob) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::uint8_t empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go as
  // soon as bind returns. Binding is accepted only before the first step or after reset(); in
  // between SQLite reports misuse and this throws.
  if (sqlite3_bind_blob(stmt_, index, data, static_cast<int>(blob.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    throw_sql(db_, "bind");
  return *this;
}

SqlStatement& SqlStatement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    throw_sql(db_, "bind");
  return *this;
}

SqlStatement& SqlStatement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw_sql(db_, "bind");
  return *this;
}

SqlStatement& SqlStatement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw_sql(db_, "bind");
  return *this;
}

bool SqlStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_sql(db_, "step");
}

void SqlStatement::run() {
  while (step()) {
  }
}

// sqlite3_reset alone keeps the old parameters, so they are cleared too; a parameter not bound
// again reads as NULL in the next run.
void SqlStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool SqlStatement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// The value is fetched before its size, because fetching may convert it and the size must be that
// of the converted form. NULL and a zero-length blob both come back empty; is_null() tells them
// apart.
Bytes SqlStatement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return Bytes(data, data + size);
}

std::string SqlStatement::column_text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

std::int64_t SqlStatement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

void sql_exec(sqlite3* db, std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is SQLite's own allocation, so it is copied before being freed.
    const std::string what = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw SqlError(fmt::format("{}: {}", text, what));
  }
}

// ---------------------------------------------------------------------------
// Futures

namespace detail {

SqlFutureState::~SqlFutureState() {
  if (error_ && !retrieved_ && !is_cancellation(error_)) {
    get_logger(logger_name_).error("SQL request failed and nobody awaited it: " + describe_exception(error_));
  }
}

bool SqlFutureState::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool SqlFutureState::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void SqlFutureState::cancel() {
  std::lock_guard lock(mutex_);
  if (!done_) cancelled_ = true;
}

void SqlFutureState::wait_blocking(const EventLoop& loop) const {
  std::unique_lock lock(mutex_);
  // Testing done_ before the thread lets the loop thread call get() once the request has been
  // answered; only a wait that would really block is refused.
  if (done_) return;
  if (loop.is_loop_thread()) throw std::logic_error("SqlFuture::get would block the event loop; await wait()");
  cv_.wait(lock, [&] { return done_; });
}

void SqlFutureState::rethrow_if_failed() {
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    retrieved_ = true;
    // The error is copied, not moved out, so each copy of a future can rethrow the same failure.
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

// Only the first call counts. The callbacks are taken out under the lock but run after it is
// released, so they may use this state without deadlocking.
void SqlFutureState::complete(std::exception_ptr error) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    callbacks.swap(on_done_);
  }
  cv_.notify_all();
  for (auto& callback : callbacks) callback();
}

Awaitable<void> SqlFutureState::wait(std::shared_ptr<SqlFutureState> self) {
  auto executor = co_await asio::this_coro::executor;
  // A timer that never expires serves as an event: cancelling it is the wake-up.
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  {
    // The done test and the registration share one lock, so a completion cannot fall between them
    // and leave the coroutine waiting forever.
    std::lock_guard lock(self->mutex_);
    if (self->done_) co_return;
    // The worker answers from its own thread: the wake-up is posted to the
    // executor that awaits.
    self->on_done_.push_back([executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // Waking without an answer means something other than the callback ended the wait, such as
  // cancellation of the awaiting coroutine, so it is reported as an abort.
  if (!self->done()) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

Awaitable<void> SqlFutureBase::wait() const { return detail::SqlFutureState::wait(base_); }

// ---------------------------------------------------------------------------
// The worker

SqlDB::SqlDB(EventLoop& loop, std::string path, std::optional<int> commit_interval, std::string module_and_class)
    : Logger(std::move(module_and_class)), loop_(&loop), path_(std::move(path)), commit_interval_(commit_interval) {
  test_read_write_permissions(path_);
}

SqlDB::~SqlDB() { close(); }

std::int64_t SqlDB::filesize() const {
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

void SqlDB::start_worker() {
  worker_ = Thread("SqlDB", Thread::StoppableBody([this](std::stop_token stop) { run_sql(stop); }));
}

bool SqlDB::on_worker_thread() const noexcept { return worker_id_.load() == std::this_thread::get_id(); }

bool SqlDB::loop_stopped() const {
  // A zero wait only polls the future; it never blocks the worker.
  return loop_->stop_future().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Requests made before start_worker() or after closing are not thrown back at the caller: their
// future is completed at once with an error, on the calling thread and outside the queue lock.
void SqlDB::enqueue(std::shared_ptr<detail::SqlFutureState> state, std::function<void(sqlite3*)> run) {
  if (on_worker_thread()) throw std::logic_error("SQL request made on the SQL worker thread");
  {
    std::lock_guard lock(queue_mutex_);
    if (!closing_ && worker_.joinable() && worker_.is_alive()) {
      const bool was_empty = queue_.empty();
      queue_.push_back(Request{std::move(state), std::move(run)});
      // The worker only sleeps on an empty queue.
      if (was_empty) queue_cv_.notify_one();
      return;
    }
  }
  state->complete(std::make_exception_ptr(SqlError("database is closed")));
}

void SqlDB::close() {
  // The worker would be joining itself.
  if (on_worker_thread()) throw std::logic_error("SqlDB::close on the SQL worker thread");
  // A second caller arriving during the close blocks in call_once until the first has joined the
  // worker, so close() returns to each of them only after the worker has ended.
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(queue_mutex_);
      closing_ = true;
    }
    queue_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  });
}

namespace {

bool unreadable_database(int rc) {
  // Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xff gives 11, SQLITE_CORRUPT.
  rc &= 0xff;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

}  // namespace

// Returns a connection with its tables created and a transaction already open for the first group
// of requests. An unreadable file is moved aside once and the loop tries again; any failure on the
// second attempt is thrown.
sqlite3* SqlDB::open_connection() {
  for (int attempt = 0;; ++attempt) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* probe = nullptr;
      // Opening does not yet read the file; this query makes SQLite read the header and schema, so
      // a file that is no database shows up here.
      rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(probe) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
      sqlite3_finalize(probe);
      if (rc == SQLITE_OK) {
        try {
          sql_exec(db, "BEGIN");
          create_database(db);
          sql_exec(db, "COMMIT");
          sql_exec(db, "BEGIN");
          return db;
        } catch (const SqlError&) {
          rc = sqlite3_errcode(db);
          if (!unreadable_database(rc) || attempt > 0) {
            sqlite3_close(db);
            throw;
          }
        }
      }
    }
    // Copied first, since the text belongs to the connection closed next. A failed open can still
    // leave a handle that must be closed.
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    if (!unreadable_database(rc) || attempt > 0) throw SqlError(fmt::format("cannot open {}: {}", path_, message));
    // Not a database, or damaged beyond reading: move it (and any journal
    // beside it, which must not be replayed onto a fresh file) aside.
    const std::string aside = fmt::format("{}.corrupt-{}", path_, std::time(nullptr));
    logger().errorf("database {} cannot be read ({}); moved to {}, starting afresh", path_, message, aside);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::error_code ec;
      const std::string from = path_ + suffix;
      if (fs::exists(from, ec)) fs::rename(from, aside + suffix, ec);
      if (ec) throw SqlError(fmt::format("cannot move {} aside: {}", from, ec.message()));
    }
  }
}

void SqlDB::commit(sqlite3* db) {
  try {
    // Autocommit is on when no transaction is open, and a COMMIT would then be an error.
    if (!sqlite3_get_autocommit(db)) sql_exec(db, "COMMIT");
  } catch (const SqlError& e) {
    logger().errorf("commit failed: {}", e.what());
  }
  since_commit_ = 0;
}

void SqlDB::run_request(sqlite3* db, Request& request) {
  std::exception_ptr error;
  bool ran = false;
  // Cancellation is looked at only here, so it has no effect on a request that has started. A
  // skipped request is still completed below, which wakes its waiters.
  if (!request.state->cancelled()) {
    try {
      if (db == nullptr) throw SqlError("database is not open");
      request.run(db);
      ran = true;
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Count and commit before answering: an answered request is committed
  // whenever its count made a commit due.
  if (ran) {
    requests_done_.fetch_add(1);
    // With an interval of 3, the first two successes raise the count to 1 and 2; the third reaches
    // 3, commits, and commit() sets it back to 0. Failed and skipped requests do not count.
    if (commit_interval_ && ++since_commit_ >= *commit_interval_) {
      commit(db);
      try {
        // After a failed COMMIT the old transaction may still be open, and a BEGIN inside it would
        // fail.
        if (sqlite3_get_autocommit(db)) sql_exec(db, "BEGIN");
      } catch (const SqlError& e) {
        logger().errorf("cannot begin a transaction: {}", e.what());
      }
    }
  }
  request.state->complete(error);
}

void SqlDB::run_sql(std::stop_token) {
  worker_id_.store(std::this_thread::get_id());
  sqlite3* db = nullptr;
  try {
    db = open_connection();
  } catch (const std::exception& e) {
    // Requests still get answered (with this failure) so nobody waits forever.
    logger().errorf("cannot open database: {}", e.what());
  }
  for (;;) {
    Request request;
    {
      std::unique_lock lock(queue_mutex_);
      // Nothing notifies this condition when the event loop stops, so the wait ends every 100 ms
      // to let the check below notice it.
      queue_cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !queue_.empty() || closing_; });
      // Closing is considered only once the queue is empty, so requests already queued still run.
      if (queue_.empty()) {
        if (closing_ || loop_stopped()) {
          // Set under the lock enqueue() takes, so no request can join the queue after the worker
          // has decided to leave.
          closing_ = true;
          break;
        }
        continue;
      }
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the queue lock, so other threads can keep queuing during a slow request.
    run_request(db, request);
  }
  if (db != nullptr) {
    // Commits the last group, which may be short of the interval; closing with the transaction
    // open would roll it back.
    commit(db);
    sqlite3_close(db);
  }
}

}  // namespace vantorel::ln
