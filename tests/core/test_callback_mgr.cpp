/*
 * Drives the callback bus and the network jobs that depend on it against a real event loop running
 * in its own thread. Tests register and trigger from the test thread, the bus posts each delivery
 * to the loop, and the callbacks run there, so results are read only after a barrier or a polling
 * wait. Because the loop handles posts in order, running an empty coroutine to its end proves that
 * everything posted earlier has been delivered. The job tests put a fake network and fake
 * connections around the same bus, so a change of main server is a stored pointer followed by a
 * "default_server_changed" trigger.
 */
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "core/network_job.h"

using namespace vantorel;
using namespace std::chrono_literals;

namespace {

// A pointer to a class of a later subsystem (only declared here); it is
// compared, never dereferenced.
template <typename T>
std::shared_ptr<T> opaque_ptr() {
  // The aliasing constructor shares ownership of the int while pointing at it as a T, so T can
  // stay incomplete and the int is what gets freed. The pointer is non-null and differs between
  // live calls, which is all that null checks and equality tests need.
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

using BusLogCapture = vantorel::test_support::LogCapture;

using vantorel::test_support::wait_until;

asio::awaitable<void> noop() { co_return; }

class BusTest : public ::testing::Test {
 protected:
  // Running the empty coroutine to its end shows that the loop thread is processing work before
  // the bus is given the loop. A trigger on a loop that is not running throws.
  void SetUp() override {
    loop = std::make_shared<EventLoop>();
    loop->start();
    run_sync(*loop, noop(), 2s);
    bus.set_loop(loop);
  }
  // Joining here ends the loop thread while bus and gate_ still exist, since the fixture's members
  // are destroyed only after TearDown().
  void TearDown() override {
    loop->stop();
    loop->join();
  }
  // Every handler posted so far has run (posts are handled in order).
  void flush() { run_sync(*loop, noop(), 2s); }

  // Holds the loop inside one handler until release() is called.
  void block_loop() {
    // The promise is shared because the test thread can wake and leave this function while
    // set_value() is still finishing on the loop thread. A promise gives out its future only once,
    // so a test can block the loop a single time.
    auto entered = std::make_shared<std::promise<void>>();
    auto gate = gate_.get_future().share();
    call_soon_threadsafe(*loop, [entered, gate] {
      entered->set_value();
      gate.wait();
    });
    // On return the loop thread is held in gate.wait(), so whatever is posted from here on stays
    // queued until release(). Without this wait the test could not tell whether the loop was
    // already held.
    entered->get_future().wait();
  }
  // Must follow each block_loop(): a loop still held at the gate would keep the join in TearDown()
  // from returning. A second call would throw, as a promise takes one value.
  void release() { gate_.set_value(); }

  std::shared_ptr<EventLoop> loop;
  CallbackManager bus;

 private:
  std::promise<void> gate_;
};

// Collects calls as tag, event and argument count: tag "first" on "banner" with one argument
// becomes "first:banner/1". The callbacks hold a plain pointer to the recorder, so tests declare
// it before the handles; the handles are then destroyed first and end the registrations while the
// recorder is alive.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::set<std::thread::id> threads;
  CallbackManager::Callback make(std::string tag) {
    return [this, tag](const std::string& event, const EventArgs& args) {
      std::lock_guard lock(mutex);
      calls.push_back(tag + ":" + event + "/" + std::to_string(args.size()));
      threads.insert(std::this_thread::get_id());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  // Returns a copy, so the comparison in the test runs without the lock.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The event table.

TEST(EventTable, ListsEveryEventOnceWithItsArguments) {
  auto table = event_table();
  // The total is fixed here, so adding or removing an event means changing this number too.
  EXPECT_EQ(table.size(), 29u);
  std::set<std::string_view> names;
  // insert() reports false in second for a name already seen, so a duplicate fails and prints its
  // name.
  for (const EventSpec& decl : table) EXPECT_TRUE(names.insert(decl.name).second) << decl.name;

  struct Case {
    const char* name;
    std::vector<EventArgKind> args;
  };
  using K = EventArgKind;
  const Case cases[] = {
      {"network_updated", {}},
      {"default_server_changed", {}},
      {"proxy_set", {K::JsonOrNone}},
      {"servers", {K::Json}},
      {"verified", {K::Wallet, K::Text, K::TxMinedInfo}},
      {"request_status", {K::Wallet, K::Text, K::Int}},
      {"payment_failed", {K::Wallet, K::Text, K::Text}},
      {"ln_payment_completed", {K::Bytes, K::Bytes}},
      {"htlc_added", {K::Channel, K::Htlc, K::Int}},
      {"channel_db", {K::Int, K::Int, K::Int}},
      {"on_history", {}},
  };
  for (const Case& c : cases) {
    const EventSpec* decl = find_event_spec(c.name);
    ASSERT_NE(decl, nullptr) << c.name;
    EXPECT_EQ(std::vector<EventArgKind>(decl->args.begin(), decl->args.end()), c.args) << c.name;
  }
  // One letter short of "network_updated": the lookup has to match whole names, not prefixes.
  EXPECT_EQ(find_event_spec("network_update"), nullptr);
  EXPECT_EQ(find_event_spec(""), nullptr);
}

// ---------------------------------------------------------------------------
// Delivery.

TEST_F(BusTest, CallbacksRunOnTheLoopInRegistrationOrderWithTheirArguments) {
  Recorder rec;
  std::vector<std::string> payload;
  std::mutex m;
  // The returned handle has to be kept in a variable, because the callback is dropped when its
  // handle is destroyed.
  auto h1 = bus.register_callback({"banner"}, rec.make("first"));
  auto h2 = bus.register_callback({"banner"}, [&](const std::string&, const EventArgs& args) {
    std::lock_guard lock(m);
    payload.push_back(event_arg<std::string>(args, 0));
  });
  auto h3 = bus.register_callback({"banner"}, rec.make("third"));
  bus.trigger_callback("banner", "hello server");
  flush();
  EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"first:banner/1", "third:banner/1"}));
  EXPECT_EQ(payload, std::vector<std::string>{"hello server"});
  // The set is read without the mutex because flush() has returned and nothing triggers
  // afterwards. One id means that no callback ran on the triggering thread.
  ASSERT_EQ(rec.threads.size(), 1u);
  EXPECT_EQ(*rec.threads.begin(), loop->thread_id());
}

TEST_F(BusTest, TriggerWithoutListenersDoesNothing) {
  Recorder rec;
  // A listener on an unrelated event shows that a trigger reaches only the callbacks of its own
  // event.
  auto h = bus.register_callback({"fee"}, rec.make("fee"));
  bus.trigger_callback("servers", json_arg(nlohmann::ordered_json::object()));
  bus.trigger_callback("network_updated");
  flush();
  EXPECT_EQ(rec.count(), 0u);
  EXPECT_EQ(bus.callback_count("servers"), 0u);
}

TEST_F(BusTest, UnknownEventsAndWrongArgumentsAreProgrammingErrors) {
  Recorder rec;
  EXPECT_THROW(bus.register_callback({"netwrok_updated"}, rec.make("x")), std::logic_error);
  // One good name next to a bad one: the call must fail as a whole, which the zero count for "fee"
  // below confirms.
  EXPECT_THROW(bus.register_callback({"fee", "bogus"}, rec.make("x")), std::logic_error);
  EXPECT_EQ(bus.callback_count("fee"), 0u);  // nothing registered
  EXPECT_THROW(bus.trigger_callback("netwrok_updated"), std::logic_error);
  EXPECT_THROW(bus.trigger_callback("banner"), std::logic_error);             // missing text
  EXPECT_THROW(bus.trigger_callback("banner", std::int64_t{5}), std::logic_error);  // wrong kind
  EXPECT_THROW(bus.trigger_callback("network_updated", true), std::logic_error);    // extra
  EXPECT_THROW(bus.trigger_callback("fee", std::shared_ptr<const nlohmann::ordered_json>()),
               std::logic_error);  // null map
  // The pointer has the right type for the event, so it is the null value alone that is rejected.
  EXPECT_THROW(bus.trigger_callback("wallet_updated", std::shared_ptr<AddressSynchronizer>()),
               std::logic_error);  // null wallet
  // The proxy event also carries "no proxy".
  bus.trigger_callback("proxy_set", std::monostate{});
  // These calls have no listeners and no assertions. They pass by not throwing, as an escaping
  // exception would fail the test.
  bus.trigger_callback("proxy_set", json_arg(nlohmann::ordered_json{{"mode", "socks5"}}));
  bus.trigger_callback("channel_db", 1, 2, 3);
  bus.trigger_callback("ln_payment_failed", EventBytes{1, 2}, EventBytes{3});
}

TEST_F(BusTest, CallbackForTwoEventsUnregisteredOnceLeavesBoth) {
  Recorder rec;
  // One registration covers both events under a single handle, so a single unregistration has to
  // clear both.
  CallbackHandle handle = bus.register_callback({"status", "banner"}, rec.make("both"));
  EXPECT_EQ(bus.callback_count("status"), 1u);
  EXPECT_EQ(bus.callback_count("banner"), 1u);
  bus.trigger_callback("status");
  flush();
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_TRUE(handle.active());
  bus.unregister_callback(handle);
  EXPECT_FALSE(handle.active());
  EXPECT_EQ(bus.callback_count("status"), 0u);
  EXPECT_EQ(bus.callback_count("banner"), 0u);
  bus.trigger_callback("status");
  bus.trigger_callback("banner", "x");
  flush();
  // Still 1 from the first "status" trigger; the two triggers after unregistering added nothing.
  EXPECT_EQ(rec.count(), 1u);
  handle.reset();  // a second unregistration is harmless
}

TEST_F(BusTest, SameCallbackRegisteredTwiceIsCalledTwice) {
  Recorder rec;
  auto cb = rec.make("dup");
  // Registrations are not merged even for the same callable. The first trigger gives 2 calls, and
  // after h1 is reset only h2 is left, so the second trigger brings the total to 3.
  auto h1 = bus.register_callback({"on_quotes"}, cb);
  auto h2 = bus.register_callback({"on_quotes"}, cb);
  bus.trigger_callback("on_quotes");
  flush();
  EXPECT_EQ(rec.count(), 2u);
  h1.reset();
  bus.trigger_callback("on_quotes");
  flush();
  EXPECT_EQ(rec.count(), 3u);
}

TEST_F(BusTest, TriggersFromTwoThreadsEachReachEveryCallback) {
  std::atomic<int> a{0}, b{0};
  auto ha = bus.register_callback({"gossip_peers"}, [&](const std::string&, const EventArgs&) { ++a; });
  auto hb = bus.register_callback({"gossip_peers"}, [&](const std::string&, const EventArgs&) { ++b; });
  constexpr int kPerThread = 200;
  auto fire = [&] {
    for (int i = 0; i < kPerThread; ++i) bus.trigger_callback("gossip_peers", std::int64_t{i});
  };
  std::thread t1(fire), t2(fire);
  t1.join();
  t2.join();
  // Both joins come first, so all 400 triggers are posted ahead of the flush coroutine and each
  // counter must read 2 * 200 = 400 afterwards.
  flush();
  EXPECT_EQ(a.load(), 2 * kPerThread);
  EXPECT_EQ(b.load(), 2 * kPerThread);
}

TEST_F(BusTest, FailingCallbackIsLoggedAndOthersStillRun) {
  BusLogCapture log;
  Recorder rec;
  // The throwing callback is registered first and callbacks run in registration order, so the
  // recorder can only be reached if the exception is caught for each callback separately.
  auto h1 = bus.register_callback({"wallet_updated"}, [](const std::string&, const EventArgs&) {
    throw ValueError("listener broke");
  });
  auto h2 = bus.register_callback({"wallet_updated"}, rec.make("after"));
  auto wallet = opaque_ptr<AddressSynchronizer>();
  EXPECT_NO_THROW(bus.trigger_callback("wallet_updated", wallet));
  flush();
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_TRUE(log.contains("ValueError: listener broke")) << ::testing::PrintToString(log.lines());
}

TEST_F(BusTest, HandleDestroyedBeforeDeliveryIsNotCalled) {
  Recorder rec;
  auto handle = std::make_unique<CallbackHandle>(bus.register_callback({"blockchain_updated"}, rec.make("gone")));
  block_loop();
  bus.trigger_callback("blockchain_updated");  // posted, not yet run
  // This resets the unique_ptr and so destroys the handle itself. It exercises the destructor,
  // where the other tests call reset() on the handle.
  handle.reset();
  release();
  flush();
  EXPECT_EQ(rec.count(), 0u);
}

TEST_F(BusTest, UnregisteringWaitsForARunningCallback) {
  std::atomic<bool> entered{false}, finished{false};
  // finished is set 30 ms after entered, so a reset() that returned without waiting would let the
  // test read it while still false. Waiting also matters because the callback refers to locals of
  // this test.
  CallbackHandle handle = bus.register_callback({"on_history"}, [&](const std::string&, const EventArgs&) {
    entered = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  bus.trigger_callback("on_history");
  // Without this wait reset() could come before delivery, and the callback would then not run at
  // all.
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  handle.reset();
  EXPECT_TRUE(finished.load());
}

TEST_F(BusTest, CallbackMayUnregisterItself) {
  std::atomic<int> calls{0};
  // The handle is created empty and shared because the callback has to name it before
  // register_callback() has returned its value.
  auto handle = std::make_shared<CallbackHandle>();
  *handle = bus.register_callback({"cert_mismatch"}, [&calls, handle](const std::string&, const EventArgs&) {
    ++calls;
    // This runs inside the callback being removed. Unregistering normally waits for a running
    // callback, but waiting here would block the loop thread on itself, so it has to return at
    // once.
    handle->reset();
  });
  bus.trigger_callback("cert_mismatch");
  bus.trigger_callback("cert_mismatch");
  flush();
  // The second trigger must find the registration gone even if it was posted before the first
  // delivery ran.
  EXPECT_EQ(calls.load(), 1);
  handle.reset();
}

TEST_F(BusTest, AsyncCallbacksRunAsTasksOnTheLoop) {
  BusLogCapture log;
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto wallet = opaque_ptr<AddressSynchronizer>();
  auto h1 = register_async_callback(
      bus, {"channels_updated"}, [seen, wallet](std::string event, EventArgs args) -> asio::awaitable<void> {
        // The inner lambda is the coroutine and takes everything as parameters, because parameters
        // are copied into the coroutine frame. Captures live in the closure object, which may be
        // gone when the body resumes after the sleep. The outer lambda is a plain function that
        // notes the loop's thread id when it is called.
        return [](std::shared_ptr<std::atomic<int>> seen, std::shared_ptr<AddressSynchronizer> wallet,
                  std::thread::id loop_thread, std::string event, EventArgs args) -> asio::awaitable<void> {
          co_await sleep(1ms);
          EXPECT_EQ(event, "channels_updated");
          EXPECT_EQ(event_arg<std::shared_ptr<AddressSynchronizer>>(args, 0), wallet);
          EXPECT_EQ(std::this_thread::get_id(), loop_thread);
          ++*seen;
        }(seen, wallet, std::this_thread::get_id(), std::move(event), std::move(args));
      });
  // The error is thrown after a suspension, so it comes out of the spawned task and not out of the
  // callback call, and must still reach the log.
  auto h2 = register_async_callback(bus, {"channels_updated"}, [](std::string, EventArgs) -> asio::awaitable<void> {
    return []() -> asio::awaitable<void> {
      co_await sleep(1ms);
      throw ValueError("async listener broke");
    }();
  });
  bus.trigger_callback("channels_updated", wallet);
  // Polling is needed because flush() only covers the handlers posted so far, while these tasks
  // sleep and finish later.
  EXPECT_TRUE(wait_until([&] { return seen->load() == 1; }));
  EXPECT_TRUE(wait_until([&] { return log.contains("ValueError: async listener broke"); }));

  // Not called once its handle is gone.
  block_loop();
  bus.trigger_callback("channels_updated", wallet);
  h1.reset();
  release();
  flush();
  // Allows 5 ms, more than the 1 ms the listener sleeps, so that a task started by mistake would
  // have time to raise the count.
  run_sync(*loop, sleep(5ms), 2s);
  EXPECT_EQ(seen->load(), 1);
}

TEST(BusLoopCapture, TriggerNeedsARunningLoopAndCapturesTheFirst) {
  CallbackManager bus;
  set_event_loop(nullptr);
  EXPECT_THROW(bus.trigger_callback("status"), std::logic_error);

  // A loop that exists but is not running is refused just like a missing one.
  auto stopped = std::make_shared<EventLoop>();  // never started
  set_event_loop(stopped);
  EXPECT_THROW(bus.trigger_callback("status"), std::logic_error);

  StartedEventLoop started = create_and_start_event_loop();
  std::atomic<int> calls{0};
  auto h = bus.register_callback({"status"}, [&](const std::string&, const EventArgs&) { ++calls; });
  // The failed triggers above captured nothing, so this one takes the current loop, which by now
  // is the one just created and started.
  bus.trigger_callback("status");
  EXPECT_EQ(bus.loop(), started.loop);
  EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
  set_event_loop(nullptr);
  // Captured once: later triggers use the same loop.
  bus.trigger_callback("status");
  EXPECT_TRUE(wait_until([&] { return calls.load() == 2; }));
  // Ends the registration before the loop stops and before calls, which the callback refers to,
  // goes out of scope.
  h.reset();
  started.loop->stop();
  started.loop->join();
}

TEST(BusLoopCapture, ProcessManagerHasModuleLevelOperations) {
  // Two calls must give the same object, since the free functions below all act on that one
  // manager.
  EXPECT_EQ(&callback_mgr(), &callback_mgr());
  CallbackHandle h = register_callback({"unknown_channels"}, [](const std::string&, const EventArgs&) {});
  EXPECT_EQ(callback_mgr().callback_count("unknown_channels"), 1u);
  // The manager outlives this test, so a registration left behind would stay visible to other
  // tests in the process.
  unregister_callback(h);
  EXPECT_EQ(callback_mgr().callback_count("unknown_channels"), 0u);
  EXPECT_THROW(trigger_callback("no_such_event"), std::logic_error);
}

// ---------------------------------------------------------------------------
// Jobs that follow the main server.

namespace {

// Stands in for a server connection: a name for the tests to recognise, a real task group on the
// loop, and a session pointer that is only compared. Cancelling group plays the part of the
// connection going down.
class FakeConnection : public ServerConnectionBase {
 public:
  FakeConnection(EventLoop& loop, std::string name)
      : name(std::move(name)), group(loop), session_(opaque_ptr<NotificationSession>()) {}
  TaskGroup& taskgroup() override { return group; }
  std::shared_ptr<NotificationSession> session() const override { return session_; }
  std::string name;
  TaskGroup group;
  std::shared_ptr<NotificationSession> session_;
};

class FakeNetwork : public NetworkInterfaceBase {
 public:
  // Uses loop_ in the body because the parameter has already been moved from.
  explicit FakeNetwork(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) { bus.set_loop(loop_); }
  EventLoop& event_loop() override { return *loop_; }
  // Locked because the test thread replaces the connection while a job may be asking for it on the
  // loop thread.
  std::shared_ptr<ServerConnectionBase> main_interface() const override {
    std::lock_guard lock(mutex);
    return main;
  }
  CallbackManager& callbacks() override { return bus; }
  // Only stores the pointer. Jobs notice the change when the test triggers
  // "default_server_changed" afterwards, so the pointer has to be set first.
  void set_main(std::shared_ptr<ServerConnectionBase> conn) {
    std::lock_guard lock(mutex);
    main = std::move(conn);
  }

  CallbackManager bus;

 private:
  std::shared_ptr<EventLoop> loop_;
  mutable std::mutex mutex;
  std::shared_ptr<ServerConnectionBase> main;
};

// Runs one task per start that waits until cancelled, recording where.
class RecordingJob : public NetworkJobOnDefaultServer {
 public:
  explicit RecordingJob(NetworkInterfaceBase& network)
      : NetworkJobOnDefaultServer(network, "tests.RecordingJob") {}

  std::atomic<int> resets{0};
  std::atomic<int> running{0};  // tasks that began
  std::atomic<int> cancelled{0};
  std::mutex mutex;
  std::vector<std::string> started_on;
  std::atomic<bool> fail_start{false};

  std::vector<std::string> starts() {
    std::lock_guard lock(mutex);
    return started_on;
  }

 protected:
  void _reset() override {
    // The base class resets first, so the count rises only for resets that completed there.
    NetworkJobOnDefaultServer::_reset();
    ++resets;
  }
  asio::awaitable<void> _start_tasks() override {
    if (fail_start) throw ValueError("cannot start");
    // The cast relies on the tests installing nothing but FakeConnection as the main interface.
    auto* conn = static_cast<FakeConnection*>(interface().get());
    {
      // The name is recorded before the task is spawned. Tests that wait for running to reach n
      // can therefore read entry n - 1 of starts().
      std::lock_guard lock(mutex);
      started_on.push_back(conn->name);
    }
    (void)session();  // exists while running
    taskgroup().spawn(wait_forever(this));
    co_return;
  }

 private:
  // The task holds a plain pointer to the job, so the job must outlive it. The sleep is far longer
  // than the tests wait, which leaves cancellation as the expected way out.
  static asio::awaitable<void> wait_forever(RecordingJob* self) {
    ++self->running;
    try {
      co_await sleep(60s);
    } catch (...) {
      // Only cancellation is counted, and the exception is rethrown so that the task group still
      // sees how the task ended.
      if (is_cancellation(std::current_exception())) ++self->cancelled;
      throw;
    }
  }
};

// Starts the loop as BusTest does, but the bus belongs to the fake network, and there is no main
// server until a test calls set_main().
class NetworkJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = std::make_shared<EventLoop>();
    loop->start();
    run_sync(*loop, noop(), 2s);
    network = std::make_unique<FakeNetwork>(loop);
  }
  void TearDown() override {
    loop->stop();
    loop->join();
  }
  std::shared_ptr<EventLoop> loop;
  std::unique_ptr<FakeNetwork> network;
};

}  // namespace

TEST_F(NetworkJobTest, RestartsOnDefaultServerChangedAndStopsListening) {
  auto conn1 = std::make_shared<FakeConnection>(*loop, "server-1");
  auto conn2 = std::make_shared<FakeConnection>(*loop, "server-2");
  network->set_main(conn1);
  auto job = std::make_shared<RecordingJob>(*network);
  job->start();
  ASSERT_TRUE(wait_until([&] { return job->running.load() == 1; }));
  EXPECT_EQ(job->starts()[0], "server-1");
  EXPECT_EQ(network->bus.callback_count("default_server_changed"), 1u);
  EXPECT_EQ(job->session(), conn1->session());

  network->set_main(conn2);
  network->bus.trigger_callback("default_server_changed");
  ASSERT_TRUE(wait_until([&] { return job->running.load() == 2; }));
  EXPECT_EQ(job->starts()[1], "server-2");
  EXPECT_EQ(job->interface(), conn2);
  // Two tasks have begun and one has ended: the restart cancels the task on server-1 and leaves
  // the one on server-2 waiting.
  EXPECT_TRUE(wait_until([&] { return job->cancelled.load() == 1; }));  // the old run ended
  EXPECT_GE(job->resets.load(), 3);  // start, and one per restart

  run_sync(*loop, job->stop(), 2s);
  EXPECT_TRUE(wait_until([&] { return job->cancelled.load() == 2; }));
  EXPECT_EQ(network->bus.callback_count("default_server_changed"), 0u);
  // Nobody listens any more, so this must not start a third run. The short sleep gives a wrong
  // restart time to show up.
  network->bus.trigger_callback("default_server_changed");
  run_sync(*loop, sleep(5ms), 2s);
  EXPECT_EQ(job->starts().size(), 2u);
}

TEST_F(NetworkJobTest, JobTasksEndWithTheirConnection) {
  auto conn = std::make_shared<FakeConnection>(*loop, "server-1");
  network->set_main(conn);
  auto job = std::make_shared<RecordingJob>(*network);
  job->start();
  ASSERT_TRUE(wait_until([&] { return job->running.load() == 1; }));
  // Only the connection's group is cancelled and the job is not stopped, so the cancellation has
  // to pass from the connection down to the job's task.
  conn->group.request_cancel();  // the connection goes down
  EXPECT_TRUE(wait_until([&] { return job->cancelled.load() == 1; }));
  run_sync(*loop, job->stop(), 2s);
}

TEST_F(NetworkJobTest, WithoutMainServerNothingStartsUntilOneIsChosen) {
  auto job = std::make_shared<RecordingJob>(*network);
  job->start();
  run_sync(*loop, sleep(5ms), 2s);
  EXPECT_TRUE(job->starts().empty());
  // Starting resets the job once even without a server, and no restart follows. The job still
  // listens, which lets the later trigger start it.
  EXPECT_EQ(job->resets.load(), 1);
  EXPECT_THROW(job->session(), std::logic_error);

  auto conn = std::make_shared<FakeConnection>(*loop, "late");
  network->set_main(conn);
  network->bus.trigger_callback("default_server_changed");
  ASSERT_TRUE(wait_until([&] { return job->starts().size() == 1; }));
  run_sync(*loop, job->stop(), 2s);
}

TEST_F(NetworkJobTest, FailedRestartIsLoggedAndWaitsForTheNextChange) {
  BusLogCapture log;
  auto closed = std::make_shared<FakeConnection>(*loop, "closing");
  // Cancelled before the job starts, so joining this group fails with TaskGroupTerminated, which
  // must end up in the log.
  closed->group.request_cancel();  // its task group no longer takes tasks
  network->set_main(closed);
  auto job = std::make_shared<RecordingJob>(*network);
  job->start();
  EXPECT_TRUE(wait_until([&] { return log.contains("Exception in _restart"); }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("TaskGroupTerminated"));

  auto good = std::make_shared<FakeConnection>(*loop, "good");
  network->set_main(good);
  network->bus.trigger_callback("default_server_changed");
  // The failed attempt never reached the point where names are recorded, so "good" is the first
  // entry. It also shows that the job kept listening after the error.
  ASSERT_TRUE(wait_until([&] { return job->starts().size() == 1; }));
  EXPECT_EQ(job->starts()[0], "good");
  run_sync(*loop, job->stop(), 2s);
}

TEST_F(NetworkJobTest, StartNeedsSharedOwnership) {
  // A job on the stack has no shared_ptr owner, and start() refuses to run without one.
  RecordingJob job(*network);
  EXPECT_THROW(job.start(), std::logic_error);
}
