/*
 * Exercises a daemon at three depths: its table of open wallets, the credentials of its command
 * server, and whole runs with a live JSON-RPC server. The first two build the daemon with
 * listening turned off and call it directly. The whole runs install a started event loop as the
 * current one before a daemon is built, then send it requests the way a client would. Because
 * run_daemon and run_gui block, either they or the client requests go to a second thread, and
 * state is checked once that thread is joined or the reply is in. Log lines and the lockfile serve
 * as evidence of how far a stop has come.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "app/daemon.h"
#include "app/daemon_rpc.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "core/asyncio.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/wallet.h"

namespace vantorel {
namespace {

using test_support::WalletTestConfig;
using test_support::LogCapture;
using namespace std::chrono_literals;

// env_ must stay declared before daemon_: the daemon's initializer reads env_.config(), and
// reverse destruction ends the daemon while the configuration and its directory still exist.
class DaemonWallets : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (env_.dir().path() / name).string(); }
  // A wallet file on disk, closed again.
  std::string make_wallet_file(const std::string& name, const std::optional<std::string>& password) {
    // Returns the path as composed here, not the standardized one. encrypt_file is true even
    // without a password; a file made that way is still loaded with std::nullopt below.
    const std::string p = path(name);
    auto created = create_new_wallet(p, env_.config(), std::nullopt, password, /*encrypt_file=*/true);
    // The test's own instance is stopped so that a later load_wallet has to open the file itself.
    created.wallet->stop();
    return p;
  }

  WalletTestConfig env_;
  Daemon daemon_{env_.config(), std::nullopt, /*listen_jsonrpc=*/false};
};

TEST_F(DaemonWallets, MissingFileAndEncryptedWithoutPasswordGiveNone) {
  EXPECT_EQ(daemon_.load_wallet(path("absent"), std::nullopt), nullptr);
  const std::string p = make_wallet_file("locked", std::string("secret"));
  EXPECT_EQ(daemon_.load_wallet(p, std::nullopt), nullptr);
  // A missing password gives a null result, but a wrong one throws. None of the three failed
  // attempts may leave an entry behind, which is why the map is checked before the right password
  // is tried.
  EXPECT_THROW(daemon_.load_wallet(p, std::string("wrong")), InvalidPassword);
  EXPECT_TRUE(daemon_.get_wallets().empty());
  EXPECT_NE(daemon_.load_wallet(p, std::string("secret")), nullptr);
}

TEST_F(DaemonWallets, AnOpenWalletIsReturnedWithoutCheckingThePasswordAgain) {
  const std::string p = make_wallet_file("w1", std::string("secret"));
  auto first = daemon_.load_wallet(p, std::string("secret"));
  ASSERT_NE(first, nullptr);
  // The same file through another spelling of its path.
  const std::string other = (env_.dir().path() / "." / "w1").string();
  // Opening the file again with this password would throw InvalidPassword, so getting the same
  // pointer back shows that the lookup by path comes before any password check.
  EXPECT_EQ(daemon_.load_wallet(other, std::string("not checked")), first);
  EXPECT_EQ(daemon_.get_wallet(other), first);
  ASSERT_EQ(daemon_.get_wallets().size(), 1u);
  // The map is keyed by the standardized path, so "dir/./w1" and "dir/w1" share one entry instead
  // of opening the same file twice.
  EXPECT_EQ(daemon_.get_wallets().begin()->first, standardize_path(p));
}

TEST_F(DaemonWallets, StopAndDeleteWallets) {
  const std::string p = make_wallet_file("w2", std::nullopt);
  ASSERT_NE(daemon_.load_wallet(p, std::nullopt), nullptr);
  EXPECT_TRUE(daemon_.stop_wallet(p));
  // The result tells whether a wallet was open under the path, so a second stop gives false.
  // Stopping leaves the file in place, and the load below depends on that.
  EXPECT_FALSE(daemon_.stop_wallet(p));
  EXPECT_EQ(daemon_.get_wallet(p), nullptr);

  ASSERT_NE(daemon_.load_wallet(p, std::nullopt), nullptr);
  EXPECT_TRUE(daemon_.delete_wallet(p));
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_TRUE(daemon_.get_wallets().empty());
  // With the file gone and nothing open, deleting again reports false rather than throwing.
  EXPECT_FALSE(daemon_.delete_wallet(p));
}

TEST_F(DaemonWallets, AWalletOpenedElsewhereIsRecordedUnderItsPath) {
  const std::string p = make_wallet_file("w3", std::nullopt);
  WalletStorage probe(p);
  ASSERT_TRUE(probe.file_exists());
  // The probe only supplies the file's text; the wallet gets a storage object of its own for the
  // same path.
  auto db = std::make_shared<WalletDB>(probe.take_text(), false);
  auto wallet = Wallet(db, std::make_shared<WalletStorage>(p), env_.config());
  // No path is passed here, yet the lookup by p succeeds, so the key is taken from the wallet
  // itself.
  daemon_.add_wallet(wallet);
  EXPECT_EQ(daemon_.get_wallet(p), wallet);
  daemon_.stop_all_wallets();
  EXPECT_TRUE(daemon_.get_wallets().empty());
}

// setconfig of a credential through the daemon changes what the running
// server accepts, as text even when the value was decoded as a number.
TEST(DaemonCredentials, ChangesReachTheLiveServer) {
  WalletTestConfig env;
  Daemon daemon(env.config(), std::nullopt, /*listen_jsonrpc=*/false);
  daemon.on_rpc_credential_changed("rpcpassword", json(123));  // no server yet: nothing happens
  auto server = std::make_shared<CommandsServer>(env.config(), -1, &daemon);
  daemon.set_commands_server(server);
  // The user name is kept to show that a password change leaves the other half of the pair alone.
  const std::string user = server->credentials().first;
  daemon.on_rpc_credential_changed("rpcpassword", json(123));
  EXPECT_EQ(server->credentials(), std::make_pair(user, std::string("123")));
  daemon.on_rpc_credential_changed("rpcuser", json("alice"));
  EXPECT_EQ(server->credentials(), std::make_pair(std::string("alice"), std::string("123")));
  // A key that is neither the user nor the password leaves the pair as it was.
  daemon.on_rpc_credential_changed("rpcport", json(1));
  EXPECT_EQ(server->credentials(), std::make_pair(std::string("alice"), std::string("123")));

  // Clearing either one (as setconfig stores it first) makes new ones at
  // once, stored where the client reads them; empty ones are never served.
  struct Case {
    const char* key;
    json value;
  };
  // A credential counts as cleared both as an empty string and as a JSON null, so each key is
  // tried with both.
  const std::vector<Case> cases = {{"rpcpassword", ""}, {"rpcpassword", nullptr}, {"rpcuser", ""}, {"rpcuser", nullptr}};
  std::string previous = server->credentials().second;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    env.config().set_key(c.key, c.value);
    daemon.on_rpc_credential_changed(c.key, c.value);
    const auto [new_user, new_password] = server->credentials();
    // In the first case the server's user is still "alice" and only the password is cleared, yet
    // "user" is expected: clearing one half replaces the whole pair.
    EXPECT_EQ(new_user, "user");
    EXPECT_EQ(new_password.size(), 24u);
    EXPECT_NE(new_password, previous);
    previous = new_password;
    EXPECT_EQ(env.config().get("rpcuser"), new_user);
    EXPECT_EQ(env.config().get("rpcpassword"), new_password);
  }
}

TEST(DaemonRunning, StopClearsTheFlag) {
  WalletTestConfig env;
  Daemon daemon(env.config(), std::nullopt, /*listen_jsonrpc=*/false);
  EXPECT_FALSE(daemon.is_running());
  daemon.set_running(true);
  EXPECT_TRUE(daemon.is_running());
  // run_daemon was never entered, so stop has to work and lower the flag without a thread waiting
  // in it.
  daemon.stop();
  EXPECT_FALSE(daemon.is_running());
}


// ---------------------------------------------------------------------------
// A daemon with its command server, on an event loop of its own.

// A front end that runs until the test lets it end and records what the
// daemon asked of it.
class FakeGui : public VantorelGui {
 public:
  // Shared by the test, the registered factory and the front end, so the test can still read it
  // after the daemon has dropped its front end. The mutex covers windows and stopped; quit does
  // its own synchronizing and may be fulfilled only once.
  struct Record {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<std::string>>> windows;
    bool stopped = false;
    std::promise<void> quit;
    // Initialized from quit, so it has to be declared after it.
    std::shared_future<void> quit_future{quit.get_future().share()};
  };
  FakeGui(std::shared_ptr<Record> record, bool windows, bool raise)
      : record_(std::move(record)), windows_(windows), raise_(raise) {}
  // With raise set it throws before waiting, so such a test need not fulfil quit.
  void main() override {
    if (raise_) throw VantorelError("display unavailable");
    record_->quit_future.wait();
  }
  // Only records the call and does not unblock main: a test that enters main must fulfil quit
  // itself, or run_gui never returns.
  void stop() override {
    std::lock_guard guard(record_->mutex);
    record_->stopped = true;
  }
  bool has_new_window() const override { return windows_; }
  void new_window(const std::string& path, const std::optional<std::string>& uri) override {
    std::lock_guard guard(record_->mutex);
    record_->windows.emplace_back(path, uri);
  }

 private:
  std::shared_ptr<Record> record_;
  bool windows_;
  bool raise_;
};

class DaemonLifecycle : public ::testing::Test {
 protected:
  // The loop is running and current before a test body builds its daemon. The daemons are locals
  // of the test bodies, so they are destroyed before TearDown stops the loop.
  void SetUp() override {
    loop_ = std::make_shared<EventLoop>();
    loop_->start();
    previous_ = get_event_loop();
    set_event_loop(loop_);
  }
  void TearDown() override {
    // Replaces the factory with an empty one, so that no later test gets the lambda holding this
    // test's record.
    register_gui("fake", {});
    // The earlier loop is put back first, so the current loop is never one that has been stopped.
    set_event_loop(previous_);
    loop_->stop();
    loop_.reset();
  }
  std::string lockfile() { return get_lockfile(env_.config()); }
  // Turns any failure of the request into false, so it can be polled while the server is still
  // coming up and also used to show that it is gone.
  bool serving() {
    try {
      return request(env_.config(), "ping", json::array(), 5) == json(true);
    } catch (const std::exception&) {
      return false;
    }
  }
  // Call it before run_gui: it registers the factory and selects it through the "gui" key. The
  // lambda holds the record by shared pointer, so whatever front end it makes reports to the
  // record returned here.
  std::shared_ptr<FakeGui::Record> use_fake_gui(bool windows, bool raise = false) {
    auto record = std::make_shared<FakeGui::Record>();
    register_gui("fake", [record, windows, raise](SimpleConfig&, Daemon&, Plugins*) {
      return std::make_unique<FakeGui>(record, windows, raise);
    });
    env_.config().set_key("gui", "fake");
    return record;
  }

  // First member, so capture begins before the other members exist and ends after they are
  // destroyed.
  LogCapture log_{/*debug=*/true};
  WalletTestConfig env_;
  std::shared_ptr<EventLoop> loop_, previous_;
};

TEST_F(DaemonLifecycle, ServesUntilStoppedThenStopsInOrder) {
  auto daemon = std::make_unique<Daemon>(env_.config());
  ASSERT_TRUE(test_support::wait_until([&] { return serving(); }, 5000ms));
  EXPECT_TRUE(read_lockfile(lockfile()).has_value());

  // While it runs, nobody else takes the lockfile.
  try {
    // The refusal comes from the constructor, before this second daemon could serve anything.
    Daemon second(env_.config());
    ADD_FAILURE() << "a second daemon started";
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "failed to lock daemon; already running?");
  }

  const std::string path = (env_.dir().path() / "w1").string();
  create_new_wallet(path, env_.config(), std::nullopt, std::nullopt, false).wallet->stop();
  ASSERT_NE(daemon->load_wallet(path, std::nullopt), nullptr);
  EXPECT_EQ(daemon->get_wallets().size(), 1u);

  std::thread poll([&] { daemon->run_daemon(); });
  // The stop request is sent only once the flag is up, so it meets a daemon that is really in its
  // run.
  ASSERT_TRUE(test_support::wait_until([&] { return daemon->is_running(); }, 5000ms));
  EXPECT_EQ(request(env_.config(), "stop", json::array(), 5), json("Daemon stopped"));
  poll.join();
  EXPECT_TRUE(daemon->get_wallets().empty());
  EXPECT_FALSE(std::filesystem::exists(lockfile()));
  EXPECT_FALSE(serving());
  // Destroyed before the log is read, so the lines include those written during destruction.
  daemon.reset();

  std::vector<std::string> order;
  for (const auto& line : log_.lines()) {
    for (const char* step : {"starting taskgroup.", "stopping taskgroup", "taskgroup stopped.", "removing lockfile",
                             "| stopped"}) {
      // Requiring "daemon.Daemon" keeps out similar lines of other components. The bar in "|
      // stopped" keeps that step from also matching "taskgroup stopped.". A repeated step is
      // appended again and fails the comparison.
      if (line.find(step) != std::string::npos && line.find("daemon.Daemon") != std::string::npos)
        order.push_back(step);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"starting taskgroup.", "stopping taskgroup", "taskgroup stopped.",
                                             "removing lockfile", "| stopped"}));
}

TEST_F(DaemonLifecycle, ServerThatCannotBindEndsTheDaemon) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor binds and listens in its constructor, so
  // the port stays taken for the whole test without running io.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  env_.config().set_key("rpcport", taken.local_endpoint().port());
  Daemon daemon(env_.config());
  std::thread poll([&] { daemon.run_daemon(); });
  poll.join();  // ends by itself: nobody could reach it
  const std::string refused = "the JSON-RPC server cannot listen on 127.0.0.1:" +
                              std::to_string(taken.local_endpoint().port()) + ": Address already in use";
  EXPECT_FALSE(daemon.wait_until_listening());
  // Exactly one failure is expected, with the same text that goes to the log.
  EXPECT_EQ(daemon.start_failures(), std::vector<std::string>{refused});
  EXPECT_TRUE(log_.contains(refused));
  // The failure ended the server, not the task group of the others.
  EXPECT_FALSE(log_.contains("taskgroup died."));
  EXPECT_FALSE(std::filesystem::exists(lockfile()));
}

TEST_F(DaemonLifecycle, GuiRequestsReachTheRunningFrontEnd) {
  auto record = use_fake_gui(/*windows=*/true);
  Daemon daemon(env_.config());
  ASSERT_TRUE(test_support::wait_until([&] { return serving(); }, 5000ms));

  std::promise<json> gui_reply, stop_reply;
  // run_gui blocks the test thread inside the front end's main, so the requests come from a second
  // thread and their replies return through promises.
  std::thread client([&] {
    test_support::wait_until([&] { return daemon.gui_object() != nullptr; }, 5000ms);
    gui_reply.set_value(request(env_.config(), "gui", json::array({json{{"url", "litecoin:abc"}}}), 5));
    // In a GUI process the stop command answers but changes nothing.
    stop_reply.set_value(request(env_.config(), "stop", json::array(), 5));
    // Fulfilled only after both replies, so the front end was still running when stop was
    // answered.
    record->quit.set_value();
  });
  daemon.run_gui(env_.config(), nullptr);
  client.join();

  EXPECT_EQ(gui_reply.get_future().get(), json("ok"));
  EXPECT_EQ(stop_reply.get_future().get(), json("Daemon stopped"));
  ASSERT_EQ(record->windows.size(), 1u);
  // The request carried only a url, so the window falls back to the configured wallet path.
  EXPECT_EQ(record->windows[0].first, env_.config().get_wallet_path(true));
  EXPECT_EQ(record->windows[0].second, std::optional<std::string>("litecoin:abc"));
  // main returned by itself here, and the daemon still calls stop on the front end as part of its
  // shutdown.
  EXPECT_TRUE(record->stopped);
  EXPECT_FALSE(std::filesystem::exists(lockfile()));
  EXPECT_TRUE(log_.contains("launching GUI: fake"));
}

TEST_F(DaemonLifecycle, GuiWithoutWindowsRefusesTheRequest) {
  auto record = use_fake_gui(/*windows=*/false);
  Daemon daemon(env_.config());
  ASSERT_TRUE(test_support::wait_until([&] { return serving(); }, 5000ms));
  std::promise<json> reply;
  std::thread client([&] {
    test_support::wait_until([&] { return daemon.gui_object() != nullptr; }, 5000ms);
    reply.set_value(request(env_.config(), "gui", json::array({json::object()}), 5));
    record->quit.set_value();
  });
  daemon.run_gui(env_.config(), nullptr);
  client.join();
  // The refusal arrives as an ordinary result string, not as an exception in the client.
  EXPECT_EQ(reply.get_future().get(), json("error: current GUI does not support multiple windows"));
}

TEST_F(DaemonLifecycle, FrontEndFailuresStopTheDaemon) {
  // One that raises, and one that does not exist.
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "raises" : "missing");
    if (exists)
      use_fake_gui(/*windows=*/true, /*raise=*/true);
    else
      env_.config().set_key("gui", "text");
    // Built anew in each round; the second one can start because the first has given up the
    // lockfile.
    Daemon daemon(env_.config());
    // The error reaches the caller only after the cleanup: the lockfile is already gone when the
    // next line looks.
    EXPECT_THROW(daemon.run_gui(env_.config(), nullptr), VantorelError);
    EXPECT_FALSE(std::filesystem::exists(lockfile()));
    EXPECT_TRUE(log_.contains(exists ? "GUI raised exception: " : "is not part of this build"));
    EXPECT_TRUE(log_.contains(". shutting down."));
  }
}

TEST_F(DaemonLifecycle, WalletPathFromTheCommandLineIsIgnored) {
  WalletTestConfig env(json{{"wallet_path", "/nonexistent/w"}});
  Daemon daemon(env.config(), std::nullopt, /*listen_jsonrpc=*/false);
  EXPECT_TRUE(log_.contains("Ignoring parameter 'wallet_path' for daemon. Use the load_wallet command instead."));
}

// A GUI run opens the wallet of the path: nothing is ignored there.
TEST_F(DaemonLifecycle, WalletPathOfAGuiRunIsNotIgnored) {
  struct Case {
    json options;
    bool warned;
  };
  const std::vector<Case> cases = {
      {json{{"cmd", "gui"}, {"wallet_path", "/nonexistent/w"}}, false},
      {json{{"cmd", "daemon"}, {"wallet_path", "/nonexistent/w"}}, true},
      {json{{"cmd", "gui"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    // A capture for each case, because log_ gathers lines over the whole test and the warning of
    // the "daemon" case would still be there for the last one.
    LogCapture log(/*debug=*/true);
    WalletTestConfig env(c.options);
    Daemon daemon(env.config(), std::nullopt, /*listen_jsonrpc=*/false);
    EXPECT_EQ(log.contains("Ignoring parameter 'wallet_path'"), c.warned);
  }
}

// From the stop command on, the lockfile of a daemon names no instance, so
// a start right after the stop waits for the lock instead of giving up; it
// gets the lock once the orderly stop has ended.
TEST_F(DaemonLifecycle, StopWithdrawsTheAddressAtOnce) {
  auto daemon = std::make_unique<Daemon>(env_.config());
  ASSERT_TRUE(test_support::wait_until([&] { return serving(); }, 5000ms));
  const std::string path = (env_.dir().path() / "w1").string();
  create_new_wallet(path, env_.config(), std::nullopt, std::nullopt, false).wallet->stop();
  // An open wallet gives the stop something to close, which is checked after the lock is obtained.
  ASSERT_NE(daemon->load_wallet(path, std::nullopt), nullptr);
  std::thread poll([&] { daemon->run_daemon(); });
  ASSERT_TRUE(test_support::wait_until([&] { return daemon->is_running(); }, 5000ms));
  ASSERT_EQ(request(env_.config(), "stop", json::array(), 5), json("Daemon stopped"));
  EXPECT_FALSE(read_lockfile(lockfile()).has_value());
  // With no instance named in the lockfile, the client reports that no daemon runs, even though
  // the old one may still be shutting down.
  EXPECT_THROW(request(env_.config(), "ping", json::array(), 5), DaemonNotRunning);
  // Waits until the old daemon lets go of the lock. The descriptor then belongs to the test, which
  // closes it and removes the lockfile at the end.
  const std::optional<int> next = get_file_descriptor(env_.config());
  ASSERT_TRUE(next.has_value());
  // The old daemon had finished its stop by then.
  EXPECT_TRUE(log_.contains("removing lockfile"));
  EXPECT_TRUE(daemon->get_wallets().empty());
  // Joined only after the checks above, so they show that it was the wait for the lock, not this
  // join, that outlasted the stop.
  poll.join();
  ::close(*next);
  std::filesystem::remove(lockfile());
}

}  // namespace
}  // namespace vantorel
