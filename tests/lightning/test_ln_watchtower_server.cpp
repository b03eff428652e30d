// The watchtower server over real HTTP and HTTPS on loopback: its
// authentication, both methods reaching a real local watchtower's store,
// argument checks, the error while the local watchtower is off, the start
// conditions (credentials, addresses that need TLS) and start failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/http_session.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "lightning/ln_watchtower_server.h"
#include "lightning/lnwatcher.h"
#include "tests/lightning/ln_watch_harness.h"
#include "tests/support/ln_daemon_net.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_cert.h"
#include "tests/support/test_http_client.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"

namespace vantorel::ln {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ClientReply;
using test_support::ClientRequest;
using test_support::http_call;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::wait_until;
using watch_test::RecordingWatcherNetwork;
using watch_test::signed_p2wpkh_spend;
using watch_test::TestKey;

// Hashing the salt gives 64 hex digits shaped like a transaction id. The same salt and index give
// the same outpoint again, and two indexes under one salt name two outputs of one transaction. The
// index type is wider than the 32 bits an outpoint has, and nothing here checks its range.
std::string made_up_outpoint(int salt, std::uint64_t index = 0) {
  return bh2u(sha256("tower server " + std::to_string(salt))) + ":" + std::to_string(index);
}

// The parent directory is made first because an output stream does not create one; a directory
// that exists already is no error. The stream is a temporary, so the file is closed when the
// statement ends, before a server is told to read it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own event loop, recording network, tower store and configuration. A test
// changes the configuration first, then calls start_server, which fills server, task and port, and
// then talks through post or call. The server runs on the loop and the checks on the test thread,
// so the two meet through futures, polling and an atomic flag.
class WatchTowerServerTest : public ::testing::Test {
 protected:
  // The loop must run and be installed as the global and callback loop before the tower starts on
  // it. The loop set before is kept so that TearDown can put it back.
  void SetUp() override {
    loop = std::make_shared<EventLoop>();
    loop->start();
    previous_loop = get_event_loop();
    set_event_loop(loop);
    callback_mgr().set_loop(loop);
    network = std::make_shared<RecordingWatcherNetwork>(loop);
    tower = std::make_shared<WatchTower>(cfg.config(), network, (dir.path() / "watchtower_db").string());
    tower->start_network();
    // Port 0 lets the system pick a free port, so parallel runs do not collide; start_server reads
    // the number actually taken from bound_port.
    config().set_key("watchtower_address", "127.0.0.1:0");
    config().set_key("watchtower_user", "tower");
    config().set_key("watchtower_password", "s3cret");
  }

  // Takes things down against the order of SetUp. The server goes first, since its coroutine can
  // still ask for the tower and ending it needs a running loop. The tower follows, and the loop is
  // stopped and joined last.
  void TearDown() override {
    stop_server();
    tower->stop();
    tower.reset();
    set_event_loop(previous_loop);
    loop->stop();
    loop->join();
  }

  SimpleConfig& config() { return cfg.config(); }

  // The server gets a function, not the tower itself, so a test can switch the tower off by
  // clearing tower_on. The lambda holds this fixture's address, so a server made here must end
  // before the fixture does.
  std::shared_ptr<WatchTowerServer> make_server() {
    return std::make_shared<WatchTowerServer>(config(), [this]() -> std::shared_ptr<WatchTower> {
      return tower_on.load() ? tower : nullptr;
    });
  }

  // Runs the server's coroutine on the loop and polls until it listens or its task has ended.
  // Watching the task too makes a failed start show at once instead of after the full 5 seconds;
  // the second assertion then tells the two endings apart.
  void start_server() {
    server = make_server();
    task.emplace(start_coroutine_threadsafe(loop->get_executor(), server->run()));
    ASSERT_TRUE(wait_until([&] { return server->is_listening() || task->future.wait_for(0s) == std::future_status::ready; },
                           5000ms));
    ASSERT_TRUE(server->is_listening());
    port = server->bound_port();
  }

  // With no task, as in tests that never call start_server, only an empty pointer is reset.
  // Otherwise the wait after cancel matters: the coroutine runs on the server object, which is let
  // go after its future is ready.
  void stop_server() {
    if (task) {
      task->cancel();
      EXPECT_EQ(task->future.wait_for(10s), std::future_status::ready);
      task.reset();
    }
    server.reset();
  }

  // An absent authorization sends no header at all, which the server answers differently from a
  // wrong one (401 against 403). With trusted_cert set the call is HTTPS and accepts that
  // certificate; unset, it is plain HTTP.
  ClientReply post(const json& body, std::optional<std::string> authorization) {
    ClientRequest request;
    request.method = "POST";
    request.target = "/";
    request.body = body.dump();
    request.headers.emplace_back("Content-Type", "application/json");
    if (authorization) request.headers.emplace_back("Authorization", *authorization);
    request.trusted_cert_pem = trusted_cert;
    return http_call(port, request);
  }

  // The JSON-RPC reply to an authenticated call.
  json call(const std::string& method, const json& params) {
    // Status 200 is wanted for JSON-RPC errors too, since the error tests come through here: the
    // outcome is told in the body. EXPECT is used because ASSERT cannot leave a function that
    // returns a value.
    const ClientReply reply =
        post(json{{"id", 7}, {"method", method}, {"params", params}}, basic_auth_header_value("tower", "s3cret"));
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body);
  }

  // Declared first, so the regtest parameters are in force before the other members are built and
  // until they are gone.
  test_support::NetScope net{set_regtest};
  test_support::WalletTestConfig cfg;
  TempDir dir;
  std::shared_ptr<EventLoop> loop, previous_loop;
  std::shared_ptr<RecordingWatcherNetwork> network;
  std::shared_ptr<WatchTower> tower;
  // Written by the test thread while the server on the loop may read it, hence atomic.
  std::atomic<bool> tower_on{true};
  std::shared_ptr<WatchTowerServer> server;
  std::optional<ThreadsafeTask<void>> task;
  std::uint16_t port = 0;
  std::optional<std::string> trusted_cert;
};

TEST_F(WatchTowerServerTest, RequestsAreAuthenticated) {
  start_server();
  // The call has no parameters, so past authentication it would fail on its argument count with
  // status 200. Getting 401 or 403 shows that credentials are checked before the request is looked
  // into.
  const json ping = {{"id", 1}, {"method", "get_ctn"}, {"params", json::array()}};
  ClientReply reply = post(ping, std::nullopt);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=Vantorel");
  // A scheme other than Basic counts as no credentials, hence 401 and not the 403 for a wrong name
  // or password.
  EXPECT_EQ(post(ping, "Bearer abc").status, 401);

  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"tower", "wrong"}, {"other", "s3cret"}, {"tower", ""}}) {
    SCOPED_TRACE(user + ":" + password);
    const auto started = std::chrono::steady_clock::now();
    reply = post(ping, basic_auth_header_value(user, password));
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Forbidden");
    // Refusing wrong credentials takes the server at least 50 ms, which slows down guessing. Only
    // a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  }
}

TEST_F(WatchTowerServerTest, MethodsReachTheLocalWatchtowersStore) {
  start_server();
  const TestKey funding_key = TestKey::from_seed(40);
  const TestKey sweeper = TestKey::from_seed(41);
  const TestKey dest = TestKey::from_seed(42);
  const std::string funding = made_up_outpoint(1);
  const std::string prevout = made_up_outpoint(2, 1);
  const Transaction sweep = signed_p2wpkh_spend(sweeper, prevout, 50000, dest.address, 500);

  // A question about a channel the tower does not hold stores and watches
  // nothing; its first sweep enters it.
  json reply = call("get_ctn", json::array({funding, funding_key.address}));
  EXPECT_EQ(reply.at("id"), 7);
  EXPECT_EQ(reply.at("result"), 0);
  EXPECT_TRUE(tower->list_channels().empty());
  EXPECT_FALSE(tower->is_watching(funding_key.address));

  // This call carries no funding address, yet the channel is listed below with one: it comes from
  // the get_ctn question before, which is why a client has to ask first.
  reply = call("add_sweep_tx", json::array({funding, 5, prevout, sweep.serialize()}));
  EXPECT_TRUE(reply.contains("result"));
  EXPECT_TRUE(reply.at("result").is_null());
  EXPECT_EQ(tower->list_channels(),
            (std::vector<std::pair<std::string, std::string>>{{funding, funding_key.address}}));
  EXPECT_TRUE(tower->is_watching(funding_key.address));
  // The named form, with commitment 3 after 5 and the same transaction again. The next checks show
  // that get_ctn still answers the highest number, 5, and that the second entry is stored beside
  // the first, which makes 2.
  reply = call("add_sweep_tx", json{{"funding_outpoint", funding}, {"ctn", 3}, {"prevout", prevout},
                                    {"raw_tx", sweep.serialize()}});
  EXPECT_TRUE(reply.at("result").is_null());
  EXPECT_EQ(call("get_ctn", json{{"outpoint", funding}, {"address", funding_key.address}}).at("result"), 5);
  EXPECT_EQ(tower->get_num_tx(funding), 2);
  const std::vector<Transaction> stored = tower->sweepstore().get_sweep_tx(funding, prevout).get();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].txid(), sweep.txid());
}

TEST_F(WatchTowerServerTest, BadArgumentsAreJsonRpcErrorsAndStoreNothing) {
  start_server();
  const TestKey key = TestKey::from_seed(43);
  const std::string funding = made_up_outpoint(3);
  const std::string prevout = made_up_outpoint(4);
  const std::string good_tx = signed_p2wpkh_spend(key, prevout, 50000, key.address, 500).serialize();
  // The test transaction's placeholder scriptSig (OP_TRUE) taken out: an
  // input with neither scriptSig nor witness.
  std::string unsigned_tx = test_support::make_test_tx({prevout}, {{key.address, 1000}}).serialize();
  // In hex, 01 is the script length, 51 is OP_TRUE and fdffffff the sequence number in
  // little-endian order; including the sequence pins the match to the input. Replacing the four
  // digits 0151 by 00 leaves a script of length zero, so the transaction still parses and fails
  // only for being unsigned.
  const std::size_t script_sig = unsigned_tx.find("0151fdffffff");
  ASSERT_NE(script_sig, std::string::npos);
  unsigned_tx.replace(script_sig, 4, "00");
  struct Case {
    std::string method;
    json params;
    std::string message;
  };
  // The long text has 800002 valid hex digits, which is 400001 bytes, one more than 400000, so
  // only its size is wrong. The last row is sound in form, but no question about this funding
  // outpoint was accepted before it, as the earlier rows that ask one are refused for their
  // arguments.
  const std::vector<Case> cases = {
      {"get_ctn", json::array({funding}), "expected 2 arguments, got 1"},
      {"get_ctn", json::array({"nope:0", key.address}), "not an outpoint: outpoint"},
      {"get_ctn", json::array({funding.substr(0, 64) + ":01", key.address}), "not an outpoint: outpoint"},
      {"get_ctn", json::array({funding, "not an address"}), "not an address: address"},
      {"get_ctn", json::array({funding, 5}), "not a text: address"},
      {"get_ctn", json{{"outpoint", funding}}, "missing argument: address"},
      {"get_ctn", json{{"outpoint", funding}, {"address", key.address}, {"x", 1}}, "unexpected argument: x"},
      {"add_sweep_tx", json::array({funding, -1, prevout, good_tx}), "not a commitment number: ctn"},
      {"add_sweep_tx", json::array({funding, 1.5, prevout, good_tx}), "not a commitment number: ctn"},
      {"add_sweep_tx", json::array({funding, "1", prevout, good_tx}), "not a commitment number: ctn"},
      {"add_sweep_tx", json::array({funding, 1, "x", good_tx}), "not an outpoint: prevout"},
      {"add_sweep_tx", json::array({funding, 1, prevout, "zz"}), "not a raw transaction: raw_tx"},
      {"add_sweep_tx", json::array({funding, 1, prevout, ""}), "not a raw transaction: raw_tx"},
      {"add_sweep_tx", json::array({funding, 1, prevout, unsigned_tx}),
       "sweep transaction is not complete"},
      {"add_sweep_tx", json::array({funding, 1, prevout, "00"}), "sweep transaction does not parse"},
      {"add_sweep_tx", json::array({funding, 1, prevout, good_tx.substr(0, 40)}),
       "sweep transaction does not parse"},
      {"add_sweep_tx", json::array({funding, 1, prevout, std::string(2 * 400'000 + 2, 'a')}),
       "not a raw transaction: raw_tx"},
      {"add_sweep_tx", json::array({funding, 1, prevout, good_tx}), "unknown channel " + funding + ": ask get_ctn first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    const json reply = call(c.method, c.params);
    EXPECT_FALSE(reply.contains("result"));
    ASSERT_TRUE(reply.contains("error"));
    EXPECT_EQ(reply.at("error").at("code"), 1);
    EXPECT_EQ(reply.at("error").at("message"), c.message);
  }
  EXPECT_TRUE(tower->list_channels().empty());
  EXPECT_EQ(tower->get_num_tx(funding), 0);
}

TEST_F(WatchTowerServerTest, WithTheLocalWatchtowerOffEveryCallIsAnError) {
  // The arguments below are well formed, so the error comes from the lambda returning null. The
  // server itself still starts and answers with status 200, which call checks.
  tower_on.store(false);
  start_server();
  const TestKey key = TestKey::from_seed(44);
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"get_ctn", json::array({made_up_outpoint(5), key.address})},
           {"add_sweep_tx", json::array({made_up_outpoint(5), 1, made_up_outpoint(6),
                                         signed_p2wpkh_spend(key, made_up_outpoint(6), 9000, key.address, 500)
                                             .serialize()})}}) {
    SCOPED_TRACE(method);
    const json reply = call(method, params);
    EXPECT_EQ(reply.at("error").at("message"), "the local watchtower is not running");
  }
}

TEST_F(WatchTowerServerTest, SpeaksHttpsWithTheConfiguredCertificate) {
  const auto cert = test_support::make_test_certificate("localhost");
  write_file(dir.path() / "tls" / "cert.pem", cert.cert_pem);
  write_file(dir.path() / "tls" / "key.pem", cert.key_pem);
  config().set_key("ssl_certfile", (dir.path() / "tls" / "cert.pem").string());
  config().set_key("ssl_keyfile", (dir.path() / "tls" / "key.pem").string());
  start_server();
  trusted_cert = cert.cert_pem;
  const TestKey key = TestKey::from_seed(45);
  EXPECT_EQ(call("get_ctn", json::array({made_up_outpoint(7), key.address})).at("result"), 0);
  // HTTPS does not replace the credentials: without them the answer is 401, even to an empty
  // object that names no method.
  EXPECT_EQ(post(json::object(), std::nullopt).status, 401);
  // Plain HTTP gets no answer.
  trusted_cert.reset();
  EXPECT_ANY_THROW(http_call(port, ClientRequest{}, 5000ms));
}

// Without TLS the server listens only where nobody else can reach it: the
// any-address in every notation, public addresses and host names are
// refused, logged as errors, and the job ends without failing.
TEST_F(WatchTowerServerTest, WithoutTlsOnlyLoopbackOrPrivateAddressesAreServed) {
  enum Outcome { refused, listens, tries };  // tries: may fail to bind, is not refused
  struct Case {
    std::string address;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:0", refused},
      {"[::]:0", refused},
      {"[::0]:0", refused},
      {"[0:0:0:0:0:0:0:0]:0", refused},
      {"[0000::0000]:0", refused},
      {"[::ffff:0.0.0.0]:0", refused},
      {"[::ffff:0:0]:0", refused},
      {"8.8.8.8:0", refused},
      {"[2606:4700::1111]:0", refused},
      {"[::ffff:8.8.8.8]:0", refused},
      {"example.com:0", refused},
      {"localhost:0", listens},
      {"127.0.0.1:0", listens},
      {"127.0.0.2:0", listens},
      {"[::1]:0", listens},
      {"10.255.255.254:0", tries},
      {"[fd00::7]:0", tries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    config().set_key("watchtower_address", c.address);
    LogCapture log;
    // A server apart from the fixture's own, so TearDown does not end it: each branch has to see
    // the task finished before candidate goes out of scope.
    auto candidate = make_server();
    auto done = start_coroutine_threadsafe(loop->get_executor(), candidate->run());
    switch (c.outcome) {
      case refused: {
        ASSERT_EQ(done.future.wait_for(10s), std::future_status::ready);
        // A refusal is no failure: the coroutine returns normally, while a port in use makes the
        // future throw.
        EXPECT_NO_THROW(done.future.get());
        EXPECT_FALSE(candidate->is_listening());
        const auto lines = log.lines();
        // A single line must carry all the marks: a leading E for the error level, the refusal and
        // its reason.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
          return line.rfind("E", 0) == 0 && line.find("refusing to listen on ") != std::string::npos &&
                 line.find(" without TLS") != std::string::npos;
        })) << ::testing::PrintToString(log.lines());
        break;
      }
      case listens:
        EXPECT_TRUE(wait_until([&] { return candidate->is_listening(); }, 5000ms));
        done.cancel();
        EXPECT_EQ(done.future.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(log.contains("refusing"));
        break;
      case tries:
        // Not an address of this machine: the bind fails, which is not the
        // guard's refusal.
        EXPECT_TRUE(wait_until([&] {
          return candidate->is_listening() || done.future.wait_for(0s) == std::future_status::ready;
        }, 5000ms));
        done.cancel();
        // Only the end is awaited. The result is not fetched, because it may hold the bind's error
        // or the cancellation.
        EXPECT_EQ(done.future.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(log.contains("refusing"));
        break;
    }
  }
}

// With TLS any address may be served; the guard lets it through.
TEST_F(WatchTowerServerTest, WithTlsTheAnyAddressIsServed) {
  const auto cert = test_support::make_test_certificate("localhost");
  write_file(dir.path() / "tls" / "cert.pem", cert.cert_pem);
  write_file(dir.path() / "tls" / "key.pem", cert.key_pem);
  config().set_key("ssl_certfile", (dir.path() / "tls" / "cert.pem").string());
  config().set_key("ssl_keyfile", (dir.path() / "tls" / "key.pem").string());
  config().set_key("watchtower_address", "0.0.0.0:0");
  LogCapture log;
  start_server();
  EXPECT_FALSE(log.contains("refusing"));
  trusted_cert = cert.cert_pem;
  const TestKey key = TestKey::from_seed(47);
  EXPECT_EQ(call("get_ctn", json::array({made_up_outpoint(9), key.address})).at("result"), 0);
}

TEST_F(WatchTowerServerTest, AnAddressInUseFailsTheJob) {
  start_server();
  // The first server still listens on this port, so the second bind must fail, and the error
  // leaves through the task's future.
  config().set_key("watchtower_address", "127.0.0.1:" + std::to_string(port));
  auto second = make_server();
  auto done = start_coroutine_threadsafe(loop->get_executor(), second->run());
  ASSERT_EQ(done.future.wait_for(10s), std::future_status::ready);
  EXPECT_ANY_THROW(done.future.get());
}

TEST_F(WatchTowerServerTest, NoServerWithoutBothCredentialsOrAnAddress) {
  // Offline (no network) there is none either, without a warning.
  {
    LogCapture log;
    EXPECT_EQ(make_watchtower_server(config(), nullptr), nullptr);
    EXPECT_FALSE(log.contains("no watchtower server"));
  }
  struct Case {
    // JSON values, so that a row can hold null as well as an empty text; as a password both count
    // as none and bring the warning.
    json user, password, address;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{"tower", "", "127.0.0.1:0", true},
                                         {"", "s3cret", "127.0.0.1:0", true},
                                         {"tower", nullptr, "127.0.0.1:0", true},
                                         {"tower", "s3cret", nullptr, false},
                                         {"tower", "s3cret", "not an address", false}}) {
    SCOPED_TRACE(c.user.dump() + " " + c.password.dump() + " " + c.address.dump());
    config().set_key("watchtower_user", c.user);
    config().set_key("watchtower_password", c.password);
    config().set_key("watchtower_address", c.address);
    LogCapture log;
    EXPECT_EQ(make_watchtower_server(config(), nullptr), nullptr);
    EXPECT_EQ(log.contains("no watchtower server"), c.warned);
  }
}

TEST(WatchTowerArguments, PositionalAndNamedFormsAgree) {
  test_support::NetScope net{set_regtest};
  const TestKey key = TestKey::from_seed(46);
  // 4294967295 is 2^32 - 1, the highest output index. Further down, the first 65 characters of an
  // outpoint, its 64 digits and the colon, are joined to 4294967296, one more, which is refused.
  const std::string outpoint = made_up_outpoint(8, 4294967295);
  const GetCtnArgs positional = parse_get_ctn_args(json::array({outpoint, key.address}));
  const GetCtnArgs named = parse_get_ctn_args(json{{"address", key.address}, {"outpoint", outpoint}});
  EXPECT_EQ(positional.outpoint, named.outpoint);
  EXPECT_EQ(positional.address, key.address);
  EXPECT_THROW(parse_get_ctn_args(json::array({made_up_outpoint(8).substr(0, 65) + "4294967296", key.address})),
               ValueError);
  EXPECT_THROW(parse_get_ctn_args(json("text")), ValueError);
  // 281474976710656 is 2^48, the highest commitment number taken; one more is refused. The raw
  // transaction 00 passes here because this step looks only at the form of the text; whether it
  // parses as a transaction is judged later.
  const AddSweepTxArgs sweep = parse_add_sweep_tx_args(json::array({outpoint, 281474976710656LL, outpoint, "00"}));
  EXPECT_EQ(sweep.ctn, 281474976710656LL);
  EXPECT_THROW(parse_add_sweep_tx_args(json::array({outpoint, 281474976710657LL, outpoint, "00"})), ValueError);
}

// ---------------------------------------------------------------------------
// Daemons of the real binary (no wallet server needed: the tower's store
// and its HTTP server are all these tests use).

constexpr const char* kUser = "tower";
constexpr const char* kPassword = "daemon-tower-secret";

// A home whose daemon runs a local watchtower with its server at
// `address`, and a wallet.
struct TowerDaemon {
  // The wallet and the settings are written with --offline before the daemon starts with them, and
  // the wallet is loaded once it runs. log_to_file is on because the tests search the log. A
  // constructor cannot use ASSERT, so a failed start shows as a pid of 0 or less, which the tests
  // must check.
  explicit TowerDaemon(const std::string& address) {
    wallet = home.wallet_path("tower_wallet");
    const test_support::Outcome created = home.run({"--offline", "create", "-w", wallet});
    EXPECT_EQ(created.status, 0) << created.out << created.err;
    for (const std::vector<std::string>& setting : std::vector<std::vector<std::string>>{
             {"log_to_file", "true"},
             {"run_local_watchtower", "true"},
             {"watchtower_address", address},
             {"watchtower_user", kUser},
             {"watchtower_password", kPassword}}) {
      const test_support::Outcome set = home.run({"--offline", "setconfig", setting[0], setting[1]});
      EXPECT_EQ(set.status, 0) << setting[0] << ": " << set.out << set.err;
    }
    pid = home.start_daemon({});
    if (pid > 0) {
      EXPECT_EQ(home.run_ok({"load_wallet", "-w", wallet}), "true");
    }
  }
  ~TowerDaemon() {
    // Runs before the members are destroyed, so home still exists while its daemon is stopped.
    if (pid > 0) home.stop_daemon(pid);
  }

  // A JSON-RPC call to the tower's server; no value while it does not
  // answer.
  std::optional<json> rpc(std::uint16_t port, const std::string& method, const json& params) const {
    ClientRequest request;
    request.method = "POST";
    request.body = json{{"id", 1}, {"method", method}, {"params", params}}.dump();
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", basic_auth_header_value(kUser, kPassword)}};
    // Connection errors, a status other than 200 and an unreadable body give no value, so a test
    // can poll this while the daemon starts. A JSON-RPC error is still a value, with an error
    // member.
    try {
      const ClientReply reply = http_call(port, request, 5000ms);
      if (reply.status != 200) return std::nullopt;
      return json::parse(reply.body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  test_support::RegtestHome home;
  std::string wallet;
  pid_t pid = -1;
};

// The any-address in the notations that slipped past a text comparison: the
// daemon logs the refusal as an error, serves nothing there, and goes on
// answering commands.
TEST(WatchTowerDaemon, ARefusedAddressIsLoggedAndTheDaemonKeepsRunning) {
  // "::" without brackets is no host:port address at all.
  for (const std::string host : {"[::0]", "[::ffff:0:0]", "[0:0:0:0:0:0:0:0]", "0.0.0.0", "::"}) {
    SCOPED_TRACE(host);
    // Picked beforehand, as the test must know the port where nothing may answer.
    const std::uint16_t port = test_support::free_loopback_port();
    const std::string address = host + ":" + std::to_string(port);
    TowerDaemon d(address);
    ASSERT_GT(d.pid, 0);
    // With the port appended, the last host becomes a text such as :::5000, which cannot be split
    // into host and port. That row therefore fails at the reading of the address and not at the
    // TLS rule.
    const std::string refusal = host == "::" ? "watchtower_address is not a host:port address"
                                             : "refusing to listen on " + address + " without TLS";
    ASSERT_TRUE(wait_until([&] { return d.home.log_text().find(refusal) != std::string::npos; }, 20000ms))
        << d.home.log_text().substr(0, 20000);
    const std::string log = d.home.log_text();
    const std::size_t at = log.find(refusal);
    // Cuts out the whole line around the match, from after the newline before it or from 0 on the
    // first line. If a newline stands at 2 and the match at 6, the line begins at 3. Without a
    // newline after the match the length becomes huge, and substr stops at the end of the text.
    const std::size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_NE(line.find(" ERROR | "), std::string::npos) << line;
    // Empty parameters are enough: a running server would answer them with a JSON-RPC error, which
    // rpc returns as a value, so no value means nothing serves the port.
    EXPECT_FALSE(d.rpc(port, "get_ctn", json::array()).has_value());
    for (int i = 0; i < 2; ++i) {
      const test_support::Outcome info = d.home.run({"getinfo"});
      EXPECT_EQ(info.status, 0) << info.out << info.err;
      EXPECT_NE(info.out.find("\"blockchain_height\""), std::string::npos) << info.out;
    }
    EXPECT_EQ(d.home.log_text().find("taskgroup died"), std::string::npos);
  }
}

// The tower's own daemon tells the highest commitment it holds sweeps for,
// also for a channel of another wallet that handed them over its server.
TEST(WatchTowerDaemon, GetWatchtowerCtnAnswersForAChannelTheTowerHolds) {
  test_support::NetScope net{set_regtest};
  const std::uint16_t port = test_support::free_loopback_port();
  TowerDaemon d("127.0.0.1:" + std::to_string(port));
  ASSERT_GT(d.pid, 0);
  const TestKey funding_key = TestKey::from_seed(50);
  const TestKey sweeper = TestKey::from_seed(51);
  const std::string point = made_up_outpoint(50);
  const std::string p1 = made_up_outpoint(51, 0), p2 = made_up_outpoint(51, 1);
  const std::string s1 = signed_p2wpkh_spend(sweeper, p1, 50000, sweeper.address, 500).serialize();
  const std::string s2 = signed_p2wpkh_spend(sweeper, p2, 60000, sweeper.address, 500).serialize();

  std::optional<json> answer;
  // Polls until the server answers. The successful question also makes the point and its address
  // known, without which the sweeps below would be refused as being for an unknown channel.
  ASSERT_TRUE(wait_until([&] { return (answer = d.rpc(port, "get_ctn", json::array({point, funding_key.address}))).has_value(); },
                         20000ms))
      << d.home.log_text().substr(0, 20000);
  EXPECT_EQ(answer->at("result"), 0);
  // Asked about, not held: still unknown to the command.
  EXPECT_NE(d.home.run_error({"get_watchtower_ctn", point, "-w", d.wallet}).find("Channel not found"),
            std::string::npos);

  // The highest number, 5, is handed over second and 4 last, so the answer 5 shows a maximum and
  // not the latest entry.
  for (const auto& [ctn, prevout, tx] : std::vector<std::tuple<int, std::string, std::string>>{
           {3, p1, s1}, {5, p2, s2}, {4, p1, s2}}) {
    answer = d.rpc(port, "add_sweep_tx", json::array({point, ctn, prevout, tx}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->contains("result")) << answer->dump();
  }
  EXPECT_EQ(d.home.run_ok({"get_watchtower_ctn", point, "-w", d.wallet}), "5");
  EXPECT_EQ(d.rpc(port, "get_ctn", json::array({point, funding_key.address}))->at("result"), 5);
  // Another point the tower never held.
  EXPECT_NE(d.home.run_error({"get_watchtower_ctn", made_up_outpoint(52), "-w", d.wallet}).find("Channel not found"),
            std::string::npos);
}

}  // namespace
}  // namespace vantorel::ln
