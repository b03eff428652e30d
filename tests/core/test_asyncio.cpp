/*
 * Tests an asio-based event loop and what runs on it: the bridges from ordinary threads,
 * cancellation, sleeps and time-outs, task groups, Event, Queue and EventLoopLock, and the
 * coroutine wrappers. Fixture tests get a fresh loop on its own thread; the test body stays on the
 * gtest thread and blocks in run() while a coroutine does its work on the loop. Results come back
 * as return values, exceptions or shared counters, which are atomic where both threads may touch
 * them. Short sleeps fix the order of events, and wait_until covers effects that may land after a
 * call has returned.
 */
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/asyncio.h"
#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/logging.h"

using namespace vantorel;
using namespace std::chrono_literals;

namespace {

using AsyncLogCapture = vantorel::test_support::LogCapture;

using vantorel::test_support::wait_until;

// A started loop of its own for each test.
class AsyncTest : public ::testing::Test {
 protected:
  // The round trip through noop() keeps thread start-up out of the few-millisecond time-outs that
  // the tests use.
  void SetUp() override {
    loop = std::make_shared<EventLoop>();
    loop->start();
    run_sync(*loop, noop(), 2s);  // the loop thread is up
  }
  // gtest calls this after the test body has ended, so a TaskGroup local to the body is destroyed
  // while the loop still runs. stop() must precede join(), which waits for the loop thread to end.
  void TearDown() override {
    loop->stop();
    loop->join();
    loop.reset();
  }
  static asio::awaitable<void> noop() { co_return; }
  // Runs `task` on the loop and waits for it (bounded).
  template <typename T>
  T run(asio::awaitable<T> task) {
    // An awaitable can only be moved, and it does nothing until it is run. The 5s limit turns a
    // hung coroutine into a TimeoutError instead of a stuck test run.
    return run_sync(*loop, std::move(task), 5s);
  }

  std::shared_ptr<EventLoop> loop;
};

// Starts its delay when the loop first runs it, not when it is called, because asio awaitables are
// lazy.
asio::awaitable<int> answer_after(std::chrono::milliseconds delay, int value) {
  co_await sleep(delay);
  co_return value;
}

// Takes the text by value so that it lives in the coroutine frame. A reference to the caller's
// temporary would dangle when the task is spawned and runs after that statement has ended.
asio::awaitable<void> fail_after(std::chrono::milliseconds delay, std::string text) {
  co_await sleep(delay);
  throw ValueError(text);
}

// Raises the cancellation from its own body, with nobody cancelling it from outside.
asio::awaitable<void> cancelled_after(std::chrono::milliseconds delay) {
  co_await sleep(delay);
  throw CancelledError();
}

// Sleeps for a long time; records whether it ended by cancellation.
asio::awaitable<void> long_sleeper(std::shared_ptr<std::atomic<int>> cancelled) {
  // Catches everything because a cancellation may arrive as CancelledError or as asio's
  // operation_aborted; is_cancellation recognises both. The rethrow matters: without it the
  // coroutine would end normally and its waiter would see success. The count rises before the
  // coroutine ends, so whoever has waited for that end can read it at once.
  try {
    co_await sleep(60s);
  } catch (...) {
    if (is_cancellation(std::current_exception())) ++*cancelled;
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Loop and bridges.

TEST(EventLoopStart, CreatesNamedThreadAndStopsThroughItsFuture) {
  StartedEventLoop started = create_and_start_event_loop();
  ASSERT_TRUE(started.loop);
  // Creating the loop also publishes it as the current one, which is why the test resets it to
  // nullptr at the end.
  EXPECT_EQ(get_event_loop(), started.loop);
  EXPECT_TRUE(started.loop->is_running());
  EXPECT_EQ(started.loop->thread_id(), started.thread_id);
  EXPECT_NE(started.thread_id, std::this_thread::get_id());
  EXPECT_FALSE(is_loop_thread());

  // Both names belong to the calling thread, so they have to be read from a coroutine on the loop.
  // One comes from the library's own record and the other from the system.
  auto names = run_sync(*started.loop, []() -> asio::awaitable<std::pair<std::string, std::string>> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::make_pair(current_thread_name(), std::string(buf));
  }());
  EXPECT_EQ(names.first, "EventLoop");
  EXPECT_EQ(names.second, "EventLoop");
  EXPECT_TRUE(run_sync(*started.loop, []() -> asio::awaitable<bool> { co_return is_loop_thread(); }()));

  // A zero wait only polls: timeout here means that the loop has not ended yet.
  EXPECT_EQ(started.stop_future.wait_for(0ms), std::future_status::timeout);
  // The entry point's exit completes the future from the loop's own thread.
  call_soon_threadsafe(*started.loop, [loop = started.loop.get()] { loop->stop(); });
  EXPECT_EQ(started.stop_future.wait_for(2s), std::future_status::ready);
  started.loop->join();
  EXPECT_FALSE(started.loop->is_running());
  // With the loop stopped nothing could run the coroutine, so run_sync has to raise at once
  // instead of waiting.
  EXPECT_THROW(run_sync(*started.loop, []() -> asio::awaitable<void> { co_return; }()), std::logic_error);
  // Clears the process-wide current loop so that later tests do not find this stopped one.
  set_event_loop(nullptr);
}

TEST_F(AsyncTest, RunSyncReturnsValuesAndRaisesErrors) {
  EXPECT_EQ(run(answer_after(1ms, 42)), 42);
  EXPECT_THROW(run(fail_after(1ms, "bad")), ValueError);
  // The bounded wait comes before get(), which would block without limit if the result were lost.
  auto future = run_coroutine_threadsafe(*loop, answer_after(1ms, 7));
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(future.get(), 7);
  // A result type without a default constructor passes through.
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  auto nd = run([]() -> asio::awaitable<NoDefault> { co_return NoDefault(5); }());
  EXPECT_EQ(nd.v, 5);
}

TEST_F(AsyncTest, RunSyncOnTheLoopThreadIsRefused) {
  std::promise<std::string> result;
  call_soon_threadsafe(*loop, [&] {
    // The error has to be caught inside the callback and carried over by the promise, since the
    // assertions run on the test thread. Blocking here could never succeed: the loop thread would
    // be waiting for a coroutine that only it can run.
    try {
      run_sync(*loop, noop());
      result.set_value("no error");
    } catch (const std::logic_error& e) {
      result.set_value(e.what());
    }
  });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_NE(f.get().find("blocking call on the event loop thread"), std::string::npos);
}

TEST_F(AsyncTest, RunSyncTimeOutCancelsTheCoroutine) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  // The caller gets its TimeoutError after 20ms, but the sleeper unwinds on the loop thread,
  // possibly later; hence the wait for the count below.
  EXPECT_THROW(run_sync(*loop, long_sleeper(cancelled), 20ms), TimeoutError);
  EXPECT_TRUE(wait_until([&] { return cancelled->load() == 1; }));

  // Cancelling a coroutine that has already finished changes nothing.
  ThreadsafeTask<int> finished = start_coroutine_threadsafe(loop->get_executor(), answer_after(0ms, 1));
  // get() makes sure the coroutine has ended before cancel() is called on it.
  EXPECT_EQ(finished.future.get(), 1);
  finished.cancel();
  // Gives the loop another turn after the late cancel and shows that it still runs coroutines.
  run(noop());
  // Cancelling one that runs ends it with the cancellation.
  ThreadsafeTask<void> running = start_coroutine_threadsafe(loop->get_executor(), long_sleeper(cancelled));
  running.cancel();
  ASSERT_EQ(running.future.wait_for(2s), std::future_status::ready);
  // A try block instead of EXPECT_THROW, because any exception that counts as a cancellation is
  // accepted, whatever its type.
  try {
    running.future.get();
    ADD_FAILURE() << "no cancellation";
  } catch (...) {
    EXPECT_TRUE(is_cancellation(std::current_exception()));
  }
  // One from the timed-out sleeper and one from this task. The count rises only in long_sleeper's
  // handler, so reaching 2 needs the coroutine to have entered its try block before the
  // cancellation hits it.
  EXPECT_EQ(cancelled->load(), 2);
}

TEST_F(AsyncTest, CallSoonThreadsafeSurvivesAThrowingCallback) {
  AsyncLogCapture log;
  std::promise<void> ran;
  // The failing callback is posted first, so the second one running shows that the loop thread
  // survived. The log is then read without waiting, which relies on callbacks running in the order
  // they were posted.
  call_soon_threadsafe(*loop, [] { throw ValueError("callback broke"); });
  call_soon_threadsafe(*loop, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(log.contains("Exception in callback")) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("ValueError: callback broke"));
}

TEST(Cancellation, WhatCountsAsCancellation) {
  // Pairs an error with the expected verdict. Time-outs and UserCancelled are ordinary errors
  // here, a null pointer is no cancellation, and of the two asio codes only operation_aborted
  // counts.
  struct Case {
    std::exception_ptr error;
    bool cancellation;
  };
  const Case cases[] = {
      {std::make_exception_ptr(CancelledError()), true},
      {make_cancellation(), true},
      {std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), true},
      {std::make_exception_ptr(boost::system::system_error(asio::error::connection_refused)), false},
      {std::make_exception_ptr(ValueError("x")), false},
      {std::make_exception_ptr(UserCancelled()), false},
      {std::make_exception_ptr(TimeoutError()), false},
      {nullptr, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(is_cancellation(cases[i].error), cases[i].cancellation) << "case " << i;
}

// ---------------------------------------------------------------------------
// Loop exception reports.

TEST(LoopExceptionReports, NoisyTlsReportsAreDropped) {
  struct Case {
    const char* message;
    bool dropped;
  };
  // The match is case-sensitive and tied to the start of the message: a longer text with a known
  // beginning is dropped, while a lower-case version or one with a leading space is reported.
  const Case cases[] = {
      {"SSL handshake failed", true},
      {"SSL handshake failed on verifying the certificate", true},
      {"Fatal read error on socket transport", true},
      {"SSL error in data received", true},
      {"ssl handshake failed", false},
      {"Task exception was never retrieved", false},
      {" SSL handshake failed", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dropped_loop_exception_report(c.message), c.dropped) << c.message;
    // A new capture for each row, so that lines logged for one message cannot count for the next.
    AsyncLogCapture log;
    report_loop_exception(c.message, std::make_exception_ptr(ValueError("inner")));
    EXPECT_EQ(log.lines().empty(), c.dropped) << c.message;
    if (!c.dropped) {
      EXPECT_TRUE(log.contains(c.message));
    }
  }
}

TEST_F(AsyncTest, DetachedTaskFailuresAreReportedExceptTlsNoiseAndCancellation) {
  AsyncLogCapture log;
  // Here the TLS text is the error's own message rather than the title of a report, and it must be
  // dropped all the same.
  spawn_detached(*loop, fail_after(0ms, "SSL handshake failed (peer went away)"));
  spawn_detached(*loop, cancelled_after(0ms));
  run(noop());
  // Nothing can signal that a line was not logged, so the test leaves both tasks time to end
  // before it checks for silence.
  run(sleep(5ms));
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());

  spawn_detached(*loop, fail_after(0ms, "real trouble"));
  EXPECT_TRUE(wait_until([&] { return log.contains("ValueError: real trouble"); }));
  EXPECT_TRUE(log.contains("Task exception was never retrieved"));
}

// ---------------------------------------------------------------------------
// Sleeping and time-outs.

TEST_F(AsyncTest, SleepWaitsAtLeastItsDuration) {
  // The steady clock is immune to changes of the system time. Only the lower bound is checked,
  // since a busy machine may wake the sleeper late.
  auto start = std::chrono::steady_clock::now();
  run(sleep(15ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  // Fractional seconds are accepted as well; 0.001 is one millisecond.
  run(sleep(std::chrono::duration<double>(0.001)));
}

TEST_F(AsyncTest, WaitForReturnsInTimeOrRaisesTimeoutAndCancels) {
  EXPECT_EQ(run(wait_for(answer_after(1ms, 3), 2s)), 3);
  EXPECT_THROW(run(wait_for(answer_after(10s, 3), 10ms)), TimeoutError);

  // The count is read without wait_until, unlike after a run_sync time-out: wait_for must not
  // return before the cancelled task has unwound.
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  EXPECT_THROW(run(wait_for(long_sleeper(cancelled), 10ms)), TimeoutError);
  EXPECT_EQ(cancelled->load(), 1);  // cancelled before wait_for returned

  // Errors of the awaited task pass through; void tasks work too.
  EXPECT_THROW(run(wait_for(fail_after(1ms, "inner"), 2s)), ValueError);
  run(wait_for(sleep(1ms), 2s));
  EXPECT_THROW(run(wait_for(sleep(10s), 5ms)), TimeoutError);
}

// ---------------------------------------------------------------------------
// Task groups.

TEST_F(AsyncTest, JoinWaitsForAllTasksThenClosesTheGroup) {
  // A plain vector is enough: it is written only on the loop thread and read here after run() has
  // returned.
  auto order = std::make_shared<std::vector<int>>();
  run([](std::shared_ptr<std::vector<int>> order) -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i : {3, 1, 2}) {
      // The values go in as parameters, not captures. The lambda object dies at the end of this
      // statement, while parameters are kept in the coroutine frame until the task ends.
      group.spawn([](int i, std::shared_ptr<std::vector<int>> order) -> asio::awaitable<void> {
        // The sleeps are 9, 3 and 6ms for 3, 1 and 2, so the tasks finish as 1, 2, 3, which
        // differs from the order of spawning.
        co_await sleep(std::chrono::milliseconds(i * 3));
        order->push_back(i);
      }(i, order));
    }
    // Tasks never run inside spawn.
    EXPECT_TRUE(order->empty());
    EXPECT_EQ(group.pending(), 3u);
    co_await group.join();
    EXPECT_EQ(group.pending(), 0u);
    EXPECT_TRUE(group.closed());
    EXPECT_THROW(group.spawn(sleep(1ms)), TaskGroupTerminated);
  }(order));
  EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
}

TEST_F(AsyncTest, FirstFailureCancelsTheRestAndJoinRaisesIt) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  std::string error = run([](std::shared_ptr<std::atomic<int>> cancelled) -> asio::awaitable<std::string> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(long_sleeper(cancelled));
    group.spawn(long_sleeper(cancelled));
    // Fails at 2ms, while the sleepers and the 30ms task are still waiting; that failure is the
    // one join() must raise.
    group.spawn(fail_after(2ms, "first"));
    group.spawn(fail_after(30ms, "second"));  // cancelled before it fails
    try {
      co_await group.join();
    } catch (const ValueError& e) {
      EXPECT_TRUE(group.closed());
      co_return e.what();
    }
    co_return "no error";
  }(cancelled));
  EXPECT_EQ(error, "first");
  // Read right after join() has thrown, so join() must hold the error back until the cancelled
  // sleepers have unwound.
  EXPECT_EQ(cancelled->load(), 2);
}

TEST_F(AsyncTest, KeepGoingGroupLetsOthersFinish) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  EXPECT_THROW(run([](std::shared_ptr<std::atomic<int>> finished) -> asio::awaitable<void> {
                 // With keep_going the failure at 1ms does not cancel the task that needs 10ms.
                 // join() still raises the ValueError, but only after that task has finished,
                 // which the count of 1 shows.
                 TaskGroup group(co_await asio::this_coro::executor, TaskGroup::FailurePolicy::keep_going);
                 group.spawn(fail_after(1ms, "early"));
                 group.spawn([](std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<void> {
                   co_await sleep(10ms);
                   ++*f;
                 }(finished));
                 co_await group.join();
               }(finished)),
               ValueError);
  EXPECT_EQ(finished->load(), 1);
}

TEST_F(AsyncTest, CancelRemainingWaitsAndClosesTheGroup) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  run([](std::shared_ptr<std::atomic<int>> cancelled) -> asio::awaitable<void> {
    SilentTaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) group.spawn(long_sleeper(cancelled));
    // Lets the sleepers reach their try blocks. A task cancelled before it starts never runs its
    // body and would not be counted.
    co_await sleep(2ms);
    co_await group.cancel_remaining();
    EXPECT_EQ(cancelled->load(), 3);
    EXPECT_EQ(group.pending(), 0u);
    EXPECT_TRUE(group.closed());
    co_await group.join();  // nothing failed: no error
  }(cancelled));
}

TEST_F(AsyncTest, ClosedSilentTaskGroupRefusesWithCancellation) {
  run([]() -> asio::awaitable<void> {
    SilentTaskGroup silent(co_await asio::this_coro::executor);
    TaskGroup plain(co_await asio::this_coro::executor);
    // Joining an empty group returns without error and closes it, which is the state the two spawn
    // calls need.
    co_await silent.join();
    co_await plain.join();
    // The errors are kept as pointers so that each can be checked twice, by is_cancellation and by
    // exact type. A closed silent group raises CancelledError, which code that lets cancellations
    // through will pass on; a plain one raises an ordinary error.
    std::exception_ptr from_silent, from_plain;
    try {
      silent.spawn(sleep(1ms));
    } catch (...) {
      from_silent = std::current_exception();
    }
    try {
      plain.spawn(sleep(1ms));
    } catch (...) {
      from_plain = std::current_exception();
    }
    EXPECT_TRUE(is_cancellation(from_silent));
    EXPECT_THROW(std::rethrow_exception(from_silent), CancelledError);
    EXPECT_FALSE(is_cancellation(from_plain));
    EXPECT_THROW(std::rethrow_exception(from_plain), TaskGroupTerminated);
  }());
}

TEST_F(AsyncTest, SpawnFromAnotherThreadAndCancelOneTask) {
  // Built from the loop itself, because the test thread has no executor of a running coroutine to
  // offer.
  TaskGroup group(*loop);
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  TaskHandle victim = group.spawn(long_sleeper(cancelled));
  group.spawn([](std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
    co_await sleep(5ms);
    ++*done;
  }(done));
  EXPECT_FALSE(victim.done());
  run(noop());  // the tasks have started
  victim.cancel();
  // cancel() only asks; the task ends on the loop thread, so its handle may turn done a little
  // later.
  ASSERT_TRUE(wait_until([&] { return victim.done(); }));
  EXPECT_EQ(cancelled->load(), 1);
  run([](TaskGroup& g) -> asio::awaitable<void> { co_await g.join(); }(group));
  EXPECT_EQ(done->load(), 1);
  // Cancelling a single task is not a failure of the group: the other task finished and no error
  // is kept.
  EXPECT_FALSE(group.exception());

  // A task cancelled before it began never runs.
  auto ran = std::make_shared<std::atomic<int>>(0);
  run([](std::shared_ptr<std::atomic<int>> ran) -> asio::awaitable<void> {
    TaskGroup other(co_await asio::this_coro::executor);
    TaskHandle never = other.spawn([](std::shared_ptr<std::atomic<int>> ran) -> asio::awaitable<void> {
      ++*ran;
      co_return;
    }(ran));
    // There is no co_await between spawn and cancel, so the loop thread has had no chance to begin
    // the task. join() must still complete and the handle must still turn done.
    never.cancel();  // before the loop could start it
    co_await other.join();
    EXPECT_TRUE(never.done());
  }(ran));
  EXPECT_EQ(ran->load(), 0);
}

TEST_F(AsyncTest, CancelledJoinCancelsRemainingTasks) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  TaskGroup group(*loop);
  group.spawn(long_sleeper(cancelled));
  // The time-out cancels the coroutine that sits inside join(), and that cancellation has to
  // spread to the group's tasks.
  EXPECT_THROW(run(wait_for([](TaskGroup& g) -> asio::awaitable<void> { co_await g.join(); }(group), 10ms)),
               TimeoutError);
  EXPECT_TRUE(wait_until([&] { return cancelled->load() == 1; }));
  EXPECT_TRUE(group.closed());
}

TEST_F(AsyncTest, DestroyedGroupCancelsItsTasksAndReportsUnretrievedFailure) {
  AsyncLogCapture log;
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup group(*loop);
    group.spawn(long_sleeper(cancelled));
    // Lets the sleeper start, so that its handler can count the cancellation when the group goes
    // out of scope unjoined.
    run(sleep(2ms));
  }
  EXPECT_TRUE(wait_until([&] { return cancelled->load() == 1; }));
  {
    TaskGroup group(*loop, TaskGroup::FailurePolicy::keep_going);
    group.spawn(fail_after(0ms, "nobody joined"));
    // The failure has to be in the group before the scope ends; otherwise the destructor would
    // meet a task still pending instead of an error nobody has fetched.
    ASSERT_TRUE(wait_until([&] { return group.pending() == 0; }));
  }
  EXPECT_TRUE(wait_until([&] { return log.contains("ValueError: nobody joined"); }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("Task exception was never retrieved"));
}

// ---------------------------------------------------------------------------
// Event, queue and lock.

TEST_F(AsyncTest, EventWakesEveryWaiterAndCancelledWaitersLeave) {
  run([]() -> asio::awaitable<void> {
    Event event;
    EXPECT_FALSE(event.is_set());
    // A plain int will do, as all the waiters run on the one loop thread. They refer to the event
    // in this coroutine's frame, so the group is joined before the frame goes away.
    auto woken = std::make_shared<int>(0);
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i)
      group.spawn([](Event& e, std::shared_ptr<int> w) -> asio::awaitable<void> {
        co_await e.wait();
        ++*w;
      }(event, woken));
    // A waiter that gives up does not disturb the others.
    EXPECT_THROW(co_await wait_for(event.wait(), 2ms), TimeoutError);
    EXPECT_EQ(*woken, 0);
    // The 2ms time-out above also gave the three tasks time to start waiting, so this wakes real
    // waiters and does not merely let latecomers through.
    event.set();
    co_await group.join();
    EXPECT_EQ(*woken, 3);
    co_await event.wait();  // set: returns at once
    event.clear();
    EXPECT_FALSE(event.is_set());
    EXPECT_THROW(co_await wait_for(event.wait(), 2ms), TimeoutError);
  }());
}

TEST_F(AsyncTest, QueueIsFifoForItemsAndForWaitingGetters) {
  run([]() -> asio::awaitable<void> {
    Queue<int> queue;
    auto got = std::make_shared<std::vector<std::pair<int, int>>>();
    TaskGroup group(co_await asio::this_coro::executor);
    for (int getter = 0; getter < 3; ++getter) {
      group.spawn([](Queue<int>& q, int getter, std::shared_ptr<std::vector<std::pair<int, int>>> got)
                      -> asio::awaitable<void> { got->emplace_back(getter, co_await q.get()); }(queue, getter,
                                                                                                 got));
      co_await sleep(1ms);  // the getters queue up in this order
    }
    // Items go to the getters in the order they began waiting, whichever put is used: 10 to getter
    // 0, 20 to getter 1, 30 to getter 2.
    co_await queue.put(10);
    queue.put_nowait(20);
    co_await queue.put(30);
    co_await group.join();
    EXPECT_EQ(*got, (std::vector<std::pair<int, int>>{{0, 10}, {1, 20}, {2, 30}}));

    EXPECT_THROW(queue.get_nowait(), QueueEmpty);
    // Nobody is waiting now, so the items pile up in the queue and come out in the order they went
    // in.
    for (int i = 1; i <= 4; ++i) queue.put_nowait(i);
    EXPECT_EQ(queue.size(), 4u);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(co_await queue.get(), i);
  }());
}

TEST_F(AsyncTest, BoundedQueueMakesPutWait) {
  run([]() -> asio::awaitable<void> {
    Queue<std::string> queue(1);
    queue.put_nowait("a");
    EXPECT_TRUE(queue.full());
    EXPECT_THROW(queue.put_nowait("b"), QueueFull);
    EXPECT_THROW(co_await wait_for(queue.put("late"), 2ms), TimeoutError);
    EXPECT_EQ(queue.size(), 1u);  // the timed-out put added nothing
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn([](Queue<std::string>& q) -> asio::awaitable<void> { co_await q.put("b"); }(queue));
    co_await sleep(2ms);
    EXPECT_EQ(queue.size(), 1u);  // still waiting
    // Taking "a" frees the only slot, which lets the waiting put store "b" and end; after the
    // join, get_nowait finds it there.
    EXPECT_EQ(co_await queue.get(), "a");
    co_await group.join();
    EXPECT_EQ(queue.get_nowait(), "b");
  }());
}

TEST_F(AsyncTest, CancelledGetterDoesNotSwallowAnItem) {
  run([]() -> asio::awaitable<void> {
    Queue<int> queue;
    // The timed-out getter must leave the line of waiters. If its place remained, the 5 put next
    // could be handed to it and lost, and the second get would time out.
    EXPECT_THROW(co_await wait_for(queue.get(), 2ms), TimeoutError);
    queue.put_nowait(5);
    EXPECT_EQ(co_await wait_for(queue.get(), 1s), 5);
  }());
}

TEST_F(AsyncTest, LockIsExclusiveAndFair) {
  run([]() -> asio::awaitable<void> {
    EventLoopLock lock;
    auto order = std::make_shared<std::vector<int>>();
    auto inside = std::make_shared<int>(0);
    TaskGroup group(co_await asio::this_coro::executor);
    // Holding the lock first makes the four tasks queue behind it; the 1ms pause after each spawn
    // fixes their order.
    EventLoopLock::Guard first = co_await lock.lock();
    EXPECT_TRUE(lock.locked());
    EXPECT_FALSE(lock.try_lock());
    for (int i = 1; i <= 4; ++i) {
      group.spawn([](EventLoopLock& l, int i, std::shared_ptr<std::vector<int>> order,
                     std::shared_ptr<int> inside) -> asio::awaitable<void> {
        auto guard = co_await l.lock();
        // Counts the tasks inside the lock. The sleep below keeps the lock across a suspension, so
        // if exclusion broke, a second task would get in and see 2.
        EXPECT_EQ(++*inside, 1);
        order->push_back(i);
        co_await sleep(1ms);
        --*inside;
      }(lock, i, order, inside));
      co_await sleep(1ms);
    }
    // A waiter that gives up leaves its place without taking the lock.
    EXPECT_THROW(co_await wait_for(lock.lock(), 1ms), TimeoutError);
    // Only the four tasks remain in line; the waiter that timed out is no longer counted.
    EXPECT_EQ(lock.waiting(), 4u);
    first.release();
    co_await group.join();
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(lock.locked());
    auto again = lock.try_lock();
    EXPECT_TRUE(again && again->owns_lock());
  }());
}

// ---------------------------------------------------------------------------
// Wrappers.

TEST_F(AsyncTest, LogExceptionsLogsAndRaisesButLetsCancellationPass) {
  AsyncLogCapture log;
  const NamedLogger& logger = get_logger("tests.wrappers");
  EXPECT_THROW(run(log_exceptions(logger, "fetch_things", fail_after(0ms, "no things"))), ValueError);
  EXPECT_TRUE(log.contains("E | tests.wrappers | Exception in fetch_things: ValueError: no things"))
      << ::testing::PrintToString(log.lines());

  // Starts empty, so the error logged above does not count in the final check, which covers a
  // cancelled and a successful coroutine.
  AsyncLogCapture quiet;
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  EXPECT_THROW(run(wait_for(log_exceptions(logger, "sleeper", long_sleeper(cancelled)), 2ms)), TimeoutError);
  EXPECT_EQ(cancelled->load(), 1);
  EXPECT_EQ(run(log_exceptions(logger, "fine", answer_after(0ms, 9))), 9);
  EXPECT_TRUE(quiet.lines().empty()) << ::testing::PrintToString(quiet.lines());
}

TEST_F(AsyncTest, IgnoreExceptionsSwallowsErrorsButNotCancellation) {
  AsyncLogCapture log;
  EXPECT_EQ(run(ignore_exceptions(answer_after(0ms, 4))), std::optional<int>(4));
  EXPECT_EQ(run(ignore_exceptions(
                []() -> asio::awaitable<int> {
                  throw ValueError("ignored");
                  // Never reached, but it makes the lambda a coroutine. Without it the throw would
                  // happen as the lambda is called, before ignore_exceptions had anything to
                  // guard.
                  co_return 1;
                }())),
            std::nullopt);
  run(ignore_exceptions(fail_after(0ms, "ignored too")));
  // Stacked: logged inside, swallowed outside; the group goes on.
  run([]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    // The order of the wrappers matters: the inner one logs and rethrows, the outer one swallows.
    // The other way round there would be no error left to log. If the error got out, join() would
    // raise it.
    group.spawn(ignore_exceptions(log_exceptions("background", fail_after(0ms, "logged once"))));
    co_await group.join();
  }());
  EXPECT_TRUE(log.contains("Exception in background: ValueError: logged once"));
  EXPECT_FALSE(log.contains("ignored"));

  auto cancelled = std::make_shared<std::atomic<int>>(0);
  EXPECT_THROW(run(wait_for(ignore_exceptions(long_sleeper(cancelled)), 2ms)), TimeoutError);
  EXPECT_EQ(cancelled->load(), 1);
  EXPECT_THROW(run(ignore_exceptions(cancelled_after(0ms))),
               CancelledError);
}

TEST_F(AsyncTest, ProfileAsyncLogsTheCoroutinesTime) {
  AsyncLogCapture log(/*debug=*/true);
  EXPECT_EQ(run(profile_async("Tests.slow_answer", answer_after(1ms, 1))), 1);
  // Only the leading 0.0 is matched because the later digits vary with each run; a printed time of
  // 0.1 or more would fail.
  EXPECT_TRUE(log.contains("util.profiler | Tests.slow_answer 0.0")) << ::testing::PrintToString(log.lines());
}

TEST_F(AsyncTest, RunBlockingWorksOffTheLoopAndResumesOnIt) {
  // The loop stays free while the work blocks: a timer fires meanwhile.
  auto result = run([]() -> asio::awaitable<std::pair<int, bool>> {
    std::promise<void> release;
    // std::function needs a callable that can be copied. A plain future cannot be, so the work
    // captures a shared one.
    auto released = release.get_future().share();
    const auto loop_thread = std::this_thread::get_id();
    // Starts as true so that work which never ran cannot pass for work done off the loop.
    std::atomic<bool> work_on_loop{true};
    std::function<int()> work = [released, &work_on_loop, loop_thread] {
      work_on_loop = std::this_thread::get_id() == loop_thread;
      released.wait();
      return 42;
    };
    TaskGroup group(co_await asio::this_coro::executor);
    std::optional<int> value;
    // This lambda captures by reference and its coroutine reads those captures through the lambda
    // object, so it has a name and lives until after the join.
    auto blocking = [&]() -> asio::awaitable<void> { value = co_await run_blocking(std::move(work)); };
    group.spawn(blocking());
    co_await sleep(5ms);  // runs only if the loop is not blocked
    // The work waits for this. If run_blocking held up the loop, this line would not be reached
    // and the outer 5s limit would end the test.
    release.set_value();
    co_await group.join();
    const bool resumed_on_loop = std::this_thread::get_id() == loop_thread;
    co_return std::make_pair(*value, !work_on_loop.load() && resumed_on_loop);
  }());
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);

  // Errors come back to the caller; void work works.
  EXPECT_THROW(run(run_blocking(std::function<int()>([]() -> int { throw ValueError("from the worker"); }))),
               ValueError);
  std::atomic<int> calls{0};
  run(run_blocking(std::function<void()>([&calls] { ++calls; })));
  EXPECT_EQ(calls.load(), 1);
}

// A caller cancelled while its work waits for, or runs on, a worker: the
// work still runs to its end, the caller waits for it, and nothing breaks.
TEST_F(AsyncTest, RunBlockingOutlivesACancelledCaller) {
  // Whether a worker has already started the work when the cancellation arrives depends on timing,
  // so repeated rounds give both cases a chance.
  for (int round = 0; round < 20; ++round) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const bool ended = run([finished]() -> asio::awaitable<bool> {
      TaskGroup group(co_await asio::this_coro::executor);
      std::function<int()> work = [finished] {
        std::this_thread::sleep_for(2ms);
        *finished = true;
        return 1;
      };
      // Set just before run_blocking is entered, with no suspension in between. As both coroutines
      // share the loop thread, seeing it true means the task has run on to its first suspension
      // inside run_blocking. The loop below yields through post so that the task gets its turn.
      auto asked = std::make_shared<std::atomic<bool>>(false);
      auto blocking = [work, asked]() -> asio::awaitable<void> {
        *asked = true;
        (void)co_await run_blocking(work);
      };
      group.spawn(blocking());
      // Cancelled once the work is handed over, whether or not a worker
      // has started it yet.
      while (!asked->load()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await group.cancel_remaining();
      // Read as soon as cancel_remaining() returns; true shows that the cancelled caller stayed
      // until its 2ms of work had ended.
      co_return finished->load();
    }());
    EXPECT_TRUE(ended) << "round " << round;
  }
}
