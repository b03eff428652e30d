/*
 * Runs the thread wrapper, the exception hook, the daemon job loop and the profiler on real
 * threads. Results come back through captured references, read after join(), or polled with
 * wait_until while the thread still runs. The exception hook is shared by the whole process, so
 * tests that call set_thread_exception_hook hold a HookRestorer. Log checks need their capture
 * object to exist before the code that logs.
 */
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/threads.h"

using namespace vantorel;
using namespace std::chrono_literals;

namespace {

// Console lines written while it lives (thread-safe), with the levels the
// test asks for.
using ThreadsLogCapture = vantorel::test_support::LogCapture;

// Restores the default exception hook at the end of a test.
struct HookRestorer {
  // The hooks capture locals of the test by reference, so none may stay installed afterwards. A
  // destructor also covers an early return from a failed ASSERT.
  ~HookRestorer() { set_thread_exception_hook(nullptr); }
};

using vantorel::test_support::wait_until;

std::string os_thread_name() {
  // Linux limits thread names to 16 bytes with the terminator, so 32 bytes never shorten the name
  // here. Zero-filling gives an empty string if the call fails.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(ThreadWrapper, EscapingExceptionReachesHookOnTheFailingThread) {
  HookRestorer restore;
  std::mutex m;
  std::string seen, seen_thread;
  set_thread_exception_hook([&](std::exception_ptr e) {
    std::lock_guard lock(m);
    seen = describe_exception(e);
    // Asking for the name inside the hook shows which thread runs it; the joining thread would not
    // report "worker".
    seen_thread = current_thread_name();
  });
  // An exception that left a bare std::thread would end the whole process through std::terminate.
  Thread t("worker", [] { throw ValueError("boom"); });
  t.join();
  std::lock_guard lock(m);
  EXPECT_EQ(seen, "ValueError: boom");
  EXPECT_EQ(seen_thread, "worker");
}

TEST(ThreadWrapper, NonStdExceptionAndThrowingHookAreContained) {
  HookRestorer restore;
  std::atomic<int> calls{0};
  set_thread_exception_hook([&](std::exception_ptr e) {
    ++calls;
    EXPECT_EQ(describe_exception(e), "unknown exception");
    throw std::runtime_error("hook failed");
  });
  testing::internal::CaptureStderr();
  Thread t("odd", [] { throw 42; });
  t.join();
  std::string err = testing::internal::GetCapturedStderr();
  // One call means that the exception thrown by the hook is not handed to the hook again.
  EXPECT_EQ(calls.load(), 1);
  // The hook's own failure falls back to the default printer.
  EXPECT_NE(err.find("Exception in thread odd:"), std::string::npos) << err;
}

TEST(ThreadWrapper, DefaultHookPrintsKindAndText) {
  HookRestorer restore;
  set_thread_exception_hook(nullptr);
  testing::internal::CaptureStderr();
  Thread t("printer", [] { throw InvalidPassword(); });
  t.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Exception in thread printer:\nInvalidPassword: Incorrect password\n");
}

TEST(ThreadWrapper, SendExceptionToCrashReporterUsesHookWithoutRaising) {
  HookRestorer restore;
  std::string seen;
  // No lock or join is used, because the hook is expected to have run by the time
  // send_exception_to_crash_reporter returns.
  set_thread_exception_hook([&](std::exception_ptr e) { seen = describe_exception(e); });
  try {
    throw UserFacingException("shown text");
  } catch (...) {
    send_exception_to_crash_reporter(std::current_exception());
  }
  EXPECT_EQ(seen, "UserFacingException: shown text");
  send_exception_to_crash_reporter(nullptr);  // ignored
  EXPECT_EQ(seen, "UserFacingException: shown text");
}

TEST(ThreadWrapper, NamesThreadAndTruncatesOsNameTo15Bytes) {
  std::string full, os;
  Thread t("a-rather-long-thread-name", [&] {
    full = current_thread_name();
    os = os_thread_name();
  });
  t.join();
  EXPECT_EQ(full, "a-rather-long-thread-name");
  EXPECT_EQ(os, "a-rather-long-t");
  EXPECT_EQ(os.size(), 15u);
}

TEST(ThreadWrapper, CountsStartedThreadsAndTracksLiveness) {
  // The counter covers the whole process and earlier tests have raised it, so the difference is
  // checked, not the total.
  std::size_t before = threads_started();
  std::shared_ptr<const std::atomic<bool>> token;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  Thread t("alive", [&] {
    std::unique_lock lock(m);
    // The token is stored under m; cv.wait then releases m, which lets the polling test thread see
    // it.
    token = current_thread_liveness();
    cv.wait(lock, [&] { return release; });
  });
  EXPECT_EQ(threads_started(), before + 1);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return token != nullptr;
  }));
  // Reading token without the lock works here because the thread is parked in cv.wait and does not
  // write it again.
  EXPECT_TRUE(token->load());
  EXPECT_TRUE(t.is_alive());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  t.join();
  // The shared pointer keeps the flag readable after the thread has ended.
  EXPECT_FALSE(token->load());
  EXPECT_FALSE(t.is_alive());
  // Threads not started through the wrapper (here the test's main thread)
  // stay alive.
  EXPECT_TRUE(current_thread_liveness()->load());
}

TEST(ThreadWrapper, StopTokenBodyAndSetupAreUsable) {
  setup_thread_excepthook();
  setup_thread_excepthook();  // a second call is harmless
  std::atomic<bool> stopped{false};
  {
    Thread t("stoppable", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      // Reached only once the loop has seen the stop request.
      stopped = true;
    });
  }  // the destructor requests stop and joins
  EXPECT_TRUE(stopped.load());
}

// ---------------------------------------------------------------------------

namespace {

// Counts a run before it may throw, so failed attempts show up in runs too.
class CountingJob : public ThreadJob {
 public:
  explicit CountingJob(bool fail = false) : ThreadJob("tests.CountingJob"), fail_(fail) {}
  void run() override {
    ++runs;
    if (fail_) throw ValueError("job broke");
  }
  std::atomic<int> runs{0};

 private:
  bool fail_;
};

}  // namespace

TEST(DaemonThreadTest, FailingJobIsLoggedAndOthersStillRun) {
  ThreadsLogCapture log;
  DaemonThread dt("jobs-test", "tests.DaemonThread", 1ms);
  auto bad = std::make_shared<CountingJob>(true);
  auto good = std::make_shared<CountingJob>();
  // The failing job is listed first: a round that broke off at its exception would leave good at
  // 0.
  dt.add_jobs({bad, good});
  dt.run_jobs();
  EXPECT_EQ(bad->runs.load(), 1);
  EXPECT_EQ(good->runs.load(), 1);
  EXPECT_TRUE(log.contains("ValueError: job broke")) << ::testing::PrintToString(log.lines());

  // The running thread repeats the round; the failure does not stop it.
  dt.start();
  // One of the five runs is the direct round above, so the thread has to add at least four.
  ASSERT_TRUE(wait_until([&] { return good->runs.load() >= 5 && bad->runs.load() >= 5; }));
  EXPECT_TRUE(dt.is_running());
  dt.stop_and_join();
  EXPECT_FALSE(dt.is_running());
}

TEST(DaemonThreadTest, RemovingAbsentJobRaisesValueErrorAndKeepsList) {
  DaemonThread dt;
  auto a = std::make_shared<CountingJob>();
  auto b = std::make_shared<CountingJob>();
  auto c = std::make_shared<CountingJob>();
  dt.add_jobs({a, b});
  // The job a is on the list and c is not. The count stays 2, so a refused call removes nothing,
  // not even a.
  EXPECT_THROW(dt.remove_jobs({a, c}), ValueError);
  EXPECT_EQ(dt.job_count(), 2u);
  dt.remove_jobs({a});
  EXPECT_EQ(dt.job_count(), 1u);
  EXPECT_THROW(dt.remove_jobs({a}), ValueError);
  dt.run_jobs();
  EXPECT_EQ(a->runs.load(), 0);
  EXPECT_EQ(b->runs.load(), 1);
}

TEST(DaemonThreadTest, StopEndsLoopAndLogsStopped) {
  ThreadsLogCapture log(/*debug=*/true);
  DaemonThread dt("stop-test", "tests.StopDaemon", 10ms);
  EXPECT_FALSE(dt.is_running());  // not started
  dt.start();
  EXPECT_TRUE(dt.is_running());
  EXPECT_THROW(dt.start(), std::logic_error);
  dt.stop();
  // False as soon as stop() is called, though the loop may still be finishing; the log is
  // therefore read after the join.
  EXPECT_FALSE(dt.is_running());
  dt.stop_and_join();
  EXPECT_TRUE(log.contains("stopped")) << ::testing::PrintToString(log.lines());
}

TEST(DaemonThreadTest, EndsWhenItsParentThreadEnds) {
  ThreadsLogCapture log(/*debug=*/true);
  std::unique_ptr<DaemonThread> dt;
  auto job = std::make_shared<CountingJob>();
  std::atomic<bool> created{false};
  std::mutex m;
  std::condition_variable cv;
  bool parent_may_end = false;
  Thread parent("parent", [&] {
    // Built and started on the parent thread, since the daemon's life is tied to that thread.
    dt = std::make_unique<DaemonThread>("child", "tests.ChildDaemon", 1ms);
    dt->add_jobs({job});
    dt->start();
    // Stored last, so a test thread that reads true may use the dt assigned here.
    created = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return parent_may_end; });
  });
  ASSERT_TRUE(wait_until([&] { return created.load(); }));
  ASSERT_TRUE(wait_until([&] { return job->runs.load() >= 1; }));
  EXPECT_TRUE(dt->is_running());
  EXPECT_FALSE(log.contains("ChildDaemon | stopped"));
  {
    std::lock_guard lock(m);
    parent_may_end = true;
  }
  cv.notify_all();
  parent.join();
  // Already false when the parent has ended, while the loop itself may need another moment, hence
  // the polling below.
  EXPECT_FALSE(dt->is_running());
  // The loop notices by itself, without stop().
  EXPECT_TRUE(wait_until([&] { return log.contains("ChildDaemon | stopped"); }))
      << ::testing::PrintToString(log.lines());
  dt->stop_and_join();
}

// ---------------------------------------------------------------------------

TEST(Profiler, SecondsHaveFourDecimalsAndThousandsSeparators) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Rounding comes before grouping: 999.99996 rounds to 1000.0000 and so gains a separator, while
  // 999.99994 stays at 999.9999.
  const Case cases[] = {
      {0.0, "0.0000"},          {0.00012, "0.0001"},          {0.5, "0.5000"},
      {999.99994, "999.9999"},  {999.99996, "1,000.0000"},    {1234.56789, "1,234.5679"},
      {1234567.5, "1,234,567.5000"}, {12.0, "12.0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_profiler_seconds(c.seconds), c.text) << c.seconds;
  EXPECT_EQ(format_profiler_line("Wallet.load", 1234.5), "Wallet.load 1,234.5000");
}

TEST(Profiler, LogsAtDebugOnUtilProfiler) {
  ThreadsLogCapture log(/*debug=*/true);
  int result = profiler("Tests.compute", [] { return 7; });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(profiler_logger().name(), "vantorel_ltc.util.profiler");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("D | ", 0), 0u) << lines[0];
  // The measured time varies, so the text is compared up to "0.0", which holds for calls shorter
  // than about 0.1 seconds.
  EXPECT_NE(lines[0].find("profiler | Tests.compute 0.0"), std::string::npos) << lines[0];
}

TEST(Profiler, SilentUnlessDebugIsShown) {
  ThreadsLogCapture log;
  profiler("Tests.quiet", [] {});
  EXPECT_TRUE(log.lines().empty());
}
