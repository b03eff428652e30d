// The SQL worker: requests answered in order through futures, grouped
// commits, commit at loop stop and at close, failures nobody awaits logged.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/asyncio.h"
#include "lightning/sqldb.h"
#include "tests/support/test_util.h"

namespace vantorel::ln {
namespace {

using test_support::LogCapture;
using test_support::TempDir;

class KvDB : public SqlDB {
 public:
  KvDB(EventLoop& loop, std::string path, std::optional<int> commit_interval)
      : SqlDB(loop, std::move(path), commit_interval, "test.KvDB") {
    start_worker();
  }
  ~KvDB() override { close(); }

  SqlFuture<void> put(std::string k, std::int64_t v) {
    return sql<void>([k = std::move(k), v](sqlite3* db) {
      SqlStatement(db, "REPLACE INTO kv (k, v) VALUES (?, ?)").bind(1, std::string_view(k)).bind(2, v).run();
    });
  }
  SqlFuture<std::int64_t> get(std::string k) {
    return sql<std::int64_t>([k = std::move(k)](sqlite3* db) {
      SqlStatement stmt(db, "SELECT v FROM kv WHERE k = ?");
      stmt.bind(1, std::string_view(k));
      if (!stmt.step()) throw ValueError(k);
      return stmt.column_int(0);
    });
  }
  void flush() { sql<void>([](sqlite3*) {}).get(); }

 protected:
  void create_database(sqlite3* db) override {
    sql_exec(db, "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v INTEGER)");
  }
};

// Rows another connection sees (committed rows only).
std::int64_t committed_rows(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 2000);
  std::int64_t n = -1;
  try {
    SqlStatement stmt(db, "SELECT count(*) FROM kv");
    if (stmt.step()) n = stmt.column_int(0);
  } catch (const SqlError&) {
  }
  sqlite3_close(db);
  return n;
}

class SqlDBTest : public ::testing::Test {
 protected:
  SqlDBTest() { loop_->start(); }
  ~SqlDBTest() override {
    db_.reset();
    loop_->stop();
    loop_->join();
  }
  void open(std::optional<int> commit_interval) {
    db_ = std::make_unique<KvDB>(*loop_, (dir_ / "kv.db").string(), commit_interval);
  }
  std::string path() const { return (dir_ / "kv.db").string(); }

  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>();
  TempDir dir_;
  std::unique_ptr<KvDB> db_;
};

TEST_F(SqlDBTest, CommitsEveryNRequestsAndWhenTheLoopStops) {
  open(3);
  // Rows another connection sees once the n-th request is answered: a
  // commit after every third successful request.
  const std::int64_t committed_after[] = {0, 0, 3, 3, 3, 6};
  int n = 0;
  for (const std::int64_t expected : committed_after) {
    ++n;
    db_->put("k" + std::to_string(n), n).get();
    EXPECT_EQ(committed_rows(path()), expected) << "after request " << n;
  }
  // A failed request does not count towards the next commit.
  EXPECT_ANY_THROW(db_->get("missing").get());
  db_->put("k7", 7).get();
  EXPECT_EQ(committed_rows(path()), 6);
  // The loop stops: the worker commits and ends by itself.
  loop_->stop();
  EXPECT_TRUE(test_support::wait_until([&] { return committed_rows(path()) == 7; }, std::chrono::seconds(5)));
  // Requests after the end fail at once.
  EXPECT_TRUE(test_support::wait_until([&] {
    return test_support::error_text([&] { db_->put("after", 1).get(); }) == "database is closed";
  }));
}

TEST_F(SqlDBTest, CloseRunsWhatIsQueuedAndCommits) {
  open(std::nullopt);  // never commit on a count
  for (int i = 0; i < 50; ++i) db_->put("k" + std::to_string(i), i);
  db_->flush();
  EXPECT_EQ(committed_rows(path()), 0);
  for (int i = 50; i < 60; ++i) db_->put("k" + std::to_string(i), i);
  db_->close();
  EXPECT_EQ(committed_rows(path()), 60);
}

TEST_F(SqlDBTest, ResultsAndFailuresReachTheirFutures) {
  open(100);
  db_->put("a", 7);
  EXPECT_EQ(db_->get("a").get(), 7);
  EXPECT_EQ(test_support::error_text<ValueError>([&] { db_->get("missing").get(); }), "missing");
  // Awaited on the loop.
  auto fut = db_->get("a");
  const std::int64_t v = run_sync(*loop_, [](SqlFuture<std::int64_t> f) -> asio::awaitable<std::int64_t> {
    co_await f.wait();
    co_return f.get();
  }(fut));
  EXPECT_EQ(v, 7);
  // A request made on the worker thread itself is refused.
  const bool refused = db_->sql<bool>([this](sqlite3*) {
                             try {
                               db_->put("inner", 1);
                               return false;
                             } catch (const std::logic_error&) {
                               return true;
                             }
                           }).get();
  EXPECT_TRUE(refused);
}

TEST_F(SqlDBTest, AFailureNobodyAwaitsIsLogged) {
  LogCapture log(true);
  open(100);
  db_->sql<void>([](sqlite3* db) { SqlStatement(db, "INSERT INTO no_such_table VALUES (1)").run(); });
  db_->flush();
  EXPECT_TRUE(test_support::wait_until([&] { return log.contains("SQL request failed and nobody awaited it"); }));
  EXPECT_TRUE(log.contains("no_such_table"));
  // An awaited failure is not reported a second time.
  LogCapture quiet(true);
  EXPECT_NE(test_support::error_text([&] { db_->get("x").get(); }), "<no exception>");
  db_->flush();
  EXPECT_FALSE(quiet.contains("nobody awaited"));
}

}  // namespace
}  // namespace vantorel::ln
