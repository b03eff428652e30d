// Which threads count as daemon threads (the ones that may not write the
// wallet file).
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/asyncio.h"
#include "core/threads.h"
#include "tests/support/test_util.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

// A job that records the classification of the thread it runs on.
class ProbeJob : public ThreadJob {
 public:
  ProbeJob() : ThreadJob("tests.ProbeJob") {}
  void run() override {
    // The daemon repeats its jobs. Returning early after the first answer keeps later rounds from
    // writing the plain fields while the test reads them.
    if (answered_.load()) return;
    daemon_ = is_daemon_thread();
    thread_name_ = current_thread_name();
    // Stored last: a thread that sees true may read daemon_ and thread_name_ without a lock.
    answered_.store(true);
  }
  std::atomic<bool> answered_{false};
  bool daemon_ = false;
  std::string thread_name_;
};

// Runs `probe` on the kind of thread a case names and returns its result.
using Runner = std::function<bool(const std::function<bool()>& probe)>;

// Runs the probe on a wrapper thread with the given name and flag. The join comes before the
// return, so the captured references stay valid and the result is already set when get() is
// called.
bool on_our_thread(const std::string& name, bool daemon, const std::function<bool()>& probe) {
  std::promise<bool> result;
  Thread t(name, Thread::Body([&] { result.set_value(probe()); }), daemon);
  t.join();
  return result.get_future().get();
}

TEST(DaemonThreads, ClassificationByKindOfThread) {
  struct Case {
    const char* what;
    Runner run;
    bool daemon;
  };
  // The expected values show that the name plays no part: a Thread called EventLoop is no daemon,
  // nor is the real event-loop thread. Threads that the wrapper did not start, such as a bare
  // std::thread or a pool thread, count as daemons.
  const std::vector<Case> cases = {
      {"main thread", [](const auto& probe) { return probe(); }, false},
      {"plain Thread", [](const auto& probe) { return on_our_thread("worker", false, probe); }, false},
      {"daemon-flagged Thread", [](const auto& probe) { return on_our_thread("worker", true, probe); }, true},
      {"Thread named EventLoop", [](const auto& probe) { return on_our_thread("EventLoop", false, probe); },
       false},
      {"thread of another library",
       [](const auto& probe) {
         // A plain bool is enough, because join() orders the write before the read.
         bool r = false;
         std::thread([&] { r = probe(); }).join();
         return r;
       },
       true},
      {"executor pool thread",
       [](const auto& probe) {
         boost::asio::thread_pool pool(2);
         std::promise<bool> result;
         boost::asio::post(pool, [&] { result.set_value(probe()); });
         bool r = result.get_future().get();
         pool.join();
         return r;
       },
       true},
      {"event-loop thread",
       [](const auto& probe) {
         EventLoop loop;
         loop.start();
         std::promise<bool> result;
         call_soon_threadsafe(loop, [&] { result.set_value(probe()); });
         // Waiting for the result before stop() makes sure that the probe has run before the loop
         // is told to end.
         bool r = result.get_future().get();
         loop.stop();
         loop.join();
         return r;
       },
       false},
  };
  // Each probe clears its own mark. The main-thread case runs all four probes on the same thread,
  // where a leftover mark would spoil the next check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run([] { return is_daemon_thread(); }), c.daemon);
    // A mark overrides the classification for that thread until cleared.
    EXPECT_EQ(c.run([] {
      set_current_thread_daemon(true);
      bool marked = is_daemon_thread();
      clear_current_thread_daemon_mark();
      return marked;
    }),
              true);
    EXPECT_EQ(c.run([] {
      set_current_thread_daemon(false);
      bool marked = is_daemon_thread();
      clear_current_thread_daemon_mark();
      return marked;
    }),
              false);
    EXPECT_EQ(c.run([] {
      // Marks the opposite of the real classification, so a mark that survived clearing would give
      // the wrong answer in each case.
      set_current_thread_daemon(!is_daemon_thread());
      clear_current_thread_daemon_mark();
      return is_daemon_thread();
    }),
              c.daemon);
  }
}

TEST(DaemonThreads, DaemonThreadRunsItsJobsOnADaemonThread) {
  DaemonThread dt("probe-daemon", "tests.ProbeDaemon", 1ms);
  auto job = std::make_shared<ProbeJob>();
  dt.add_jobs({job});
  dt.start();
  ASSERT_TRUE(wait_until([&] { return job->answered_.load(); }));
  dt.stop_and_join();
  EXPECT_EQ(job->thread_name_, "probe-daemon");
  EXPECT_TRUE(job->daemon_);
  // The same job run directly from the main thread is not on a daemon thread.
  ProbeJob direct;
  // A new job is needed, since the first one has answered and would return at once.
  direct.run();
  EXPECT_FALSE(direct.daemon_);
}

TEST(DaemonThreads, FlagIsRecordedOnTheWrapper) {
  Thread plain("plain", Thread::Body([] {}));
  Thread daemon("daemon", Thread::Body([] {}), /*daemon=*/true);
  // The flag is read from the wrapper object, whether or not the empty body has finished.
  EXPECT_FALSE(plain.is_daemon());
  EXPECT_TRUE(daemon.is_daemon());
  plain.join();
  daemon.join();
}

// Threads started by a daemon thread are classified on their own: the flag
// is not inherited.
TEST(DaemonThreads, FlagIsNotInherited) {
  std::promise<bool> child_daemon;
  std::promise<bool> parent_daemon;
  Thread parent(
      "parent",
      Thread::Body([&] {
        // Both promises are filled before parent.join() returns, because the child is joined
        // inside the parent's body.
        parent_daemon.set_value(is_daemon_thread());
        Thread child("child", Thread::Body([&] { child_daemon.set_value(is_daemon_thread()); }));
        child.join();
      }),
      /*daemon=*/true);
  parent.join();
  EXPECT_TRUE(parent_daemon.get_future().get());
  EXPECT_FALSE(child_daemon.get_future().get());
}

}  // namespace
}  // namespace vantorel
