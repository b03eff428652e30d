// The pay server over real HTTP, HTTPS and WebSocket connections on
// loopback: the request API, the live status socket (unknown, paid,
// expired, waiting then paid, expiring while watched), invoice creation
// through the wallet's Lightning worker, the static pages that stay inside
// their directory, body limits, and the parsing of forms and paths.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <poll.h>
#include <signal.h>
#include <regex>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/payserver.h"
#include "core/net_accept.h"
#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_cert.h"
#include "tests/support/test_http_client.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_test_util.h"
#include "wallet/invoices.h"
#include "wallet/wallet.h"
#include "wallet/wallet_services.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ClientReply;
using test_support::ClientRequest;
using test_support::http_call;
using test_support::TempDir;
using test_support::wait_until;
using test_support::websocket_messages;
using test_support::WalletTestConfig;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kCreatedHash = std::string(64, 'c');

// The invoice clock, readable from the loop thread while a test moves it.
class AtomicClockScope {
 public:
  AtomicClockScope() : now_(std::make_shared<std::atomic<std::int64_t>>(kNow)) {
    auto shared = now_;
    set_invoice_clock([shared] { return shared->load(); });
  }
  ~AtomicClockScope() { set_invoice_clock(nullptr); }
  void advance(std::int64_t seconds) { now_->fetch_add(seconds); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

// Records the invoices the pay server asks for.
class RecordingWorker : public LightningWorkerBase {
 public:
  struct Call {
    std::int64_t amount_sat;
    std::string message;
    std::int64_t expiry;
  };
  void start_network(WalletNetwork&) override {}
  void stop() override {}
  bool has_channels() const override { return false; }
  std::vector<std::string> channel_funding_txids() const override { return {}; }
  json get_onchain_history() const override { return json::object(); }
  json get_lightning_history() const override { return json::object(); }
  std::map<std::string, json> create_channel_backups() const override { return {}; }
  Awaitable<std::string> _add_request_coro(std::int64_t amount_sat, std::string message,
                                           std::int64_t expiry) override {
    std::lock_guard guard(mutex);
    calls.push_back({amount_sat, message, expiry});
    if (store_in == nullptr) co_return kCreatedHash;
    // A real request in the wallet, on a fresh receiving address.
    const std::string address = store_in->get_receiving_addresses().at(next_address++);
    co_return store_in->add_payment_request(store_in->make_payment_request(address, amount_sat, message, expiry));
  }
  std::vector<Call> recorded() {
    std::lock_guard guard(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<Call> calls;
  // Set: the requests are stored in this wallet (from its receiving address
  // 10 on) and their keys returned.
  Abstract_Wallet* store_in = nullptr;
  std::size_t next_address = 10;
};

class FakeDaemon : public CommandDaemon {
 public:
  std::shared_ptr<Abstract_Wallet> get_wallet(const std::string& path) override {
    auto it = wallets.find(path);
    return it == wallets.end() ? nullptr : it->second;
  }
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> get_wallets() override { return wallets; }
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> wallets;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A blocking TCP connection to the loopback port from a chosen loopback
// source address (127.0.0.0/8 is all local); -1 on failure.
int connect_from(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request from `source` on a new connection; what came back until the
// server closed (or 10 s passed).
std::string exchange_from(const std::string& source, std::uint16_t port, const std::string& request) {
  const int fd = connect_from(source, port);
  if (fd < 0) return "";
  std::string reply;
  if (send_all(fd, request)) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

const std::string kGetIndex = "GET /r/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string create_invoice_request(const std::string& body) {
  return "POST /api/create_invoice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The status code of a raw reply; 0 for none.
int status_of(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::stoi(reply.substr(9, 3));
}

Transaction payment_to(const std::string& address, std::int64_t value, int salt) {
  return test_support::make_test_tx({bh2u(sha256("payserver funding " + std::to_string(salt))) + ":0"},
                                    {{address, value}});
}

class PayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_invoice_converters();
    previous_factory = lightning_worker_factory();
    set_lightning_worker_factory([this](Abstract_Wallet&, const std::string&) { return worker; });
    wallet = test_support::make_standard_wallet(Bytes(32, 31), "p2wpkh", env.config());
    set_lightning_worker_factory(previous_factory);
    test_support::set_local_height(*wallet, 110);

    loop = std::make_shared<EventLoop>();
    loop->start();
    previous_loop = get_event_loop();
    set_event_loop(loop);
    previous_bus_loop = callback_mgr().loop();
    callback_mgr().set_loop(loop);

    www = dir.path() / "www";
    write_file(www / "index.html", "<p>index</p>");
    write_file(www / "pay.html", "<p>pay page</p>");
    write_file(www / "style.css", "p {}");
    write_file(www / "sub" / "index.html", "<p>sub</p>");
    write_file(dir.path() / "outside" / "secret.txt", "secret");
    fs::create_symlink(dir.path() / "outside" / "secret.txt", www / "leak.txt");
    fs::create_directory_symlink(dir.path() / "outside", www / "leakdir");
    fs::create_symlink(www / "style.css", www / "alias.css");  // stays inside

    config().set_key("payserver_address", "127.0.0.1:0");
  }

  void TearDown() override {
    stop_server();
    callback_mgr().set_loop(previous_bus_loop);
    set_event_loop(previous_loop);
    loop->stop();
    loop.reset();
  }

  SimpleConfig& config() { return env.config(); }

  void start_server(bool with_wallet = true, const std::function<void(PayServer&)>& prepare = {}) {
    if (with_wallet) daemon.wallets["/wallets/a"] = wallet;
    server = std::make_shared<PayServer>(config(), daemon, www.string());
    if (prepare) prepare(*server);
    task.emplace(start_coroutine_threadsafe(loop->get_executor(), server->run()));
    ASSERT_TRUE(wait_until([&] { return server->is_listening(); }, 5000ms));
    port = server->bound_port();
  }

  void stop_server() {
    if (task) {
      task->cancel();
      EXPECT_EQ(task->future.wait_for(10s), std::future_status::ready);
      task.reset();
    }
    // The server goes on the loop thread's side of its bus registration.
    server.reset();
  }

  ClientReply get(const std::string& target) {
    ClientRequest request;
    request.target = target;
    return http_call(port, request);
  }

  ClientReply post_form(const std::string& body, const std::string& target = "/api/create_invoice") {
    ClientRequest request;
    request.method = "POST";
    request.target = target;
    request.body = body;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return http_call(port, request);
  }

  // An on-chain request on the wallet's n-th receiving address.
  std::string add_request(int n, std::int64_t amount_sat, std::int64_t expiration) {
    const std::string address = wallet->get_receiving_addresses().at(static_cast<std::size_t>(n));
    return wallet->add_payment_request(wallet->make_payment_request(address, amount_sat, "coffee", expiration));
  }

  AtomicClockScope clock;
  WalletTestConfig env;
  TempDir dir;
  fs::path www;
  std::shared_ptr<RecordingWorker> worker = std::make_shared<RecordingWorker>();
  LightningWorkerFactory previous_factory;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::shared_ptr<EventLoop> loop, previous_loop, previous_bus_loop;
  FakeDaemon daemon;
  std::shared_ptr<PayServer> server;
  std::optional<ThreadsafeTask<void>> task;
  std::uint16_t port = 0;
};

TEST_F(PayServerTest, StatusSocketOfAnUnknownPaidOrExpiredRequestSaysSoAndCloses) {
  const std::string paid = add_request(0, 5000, 3600);
  test_support::deliver_tx(*wallet, payment_to(paid, 5000, 1), 0);
  const std::string expired = add_request(1, 5000, 60);
  clock.advance(120);
  ASSERT_EQ(wallet->get_request_status(paid), PR_PAID);
  ASSERT_EQ(wallet->get_request_status(expired), PR_EXPIRED);
  start_server();

  struct Case {
    std::string key;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"no-such-key", "unknown invoice"}, {paid, "paid"}, {expired, "expired"}}) {
    SCOPED_TRACE(c.text);
    const auto transcript = websocket_messages(port, "/api/get_status?" + c.key);
    EXPECT_EQ(transcript.status, 101);
    EXPECT_EQ(transcript.messages, std::vector<std::string>{c.text});
    EXPECT_TRUE(transcript.closed);
  }
}

TEST_F(PayServerTest, StatusSocketWaitsUntilThePaymentArrives) {
  const std::string key = add_request(0, 7000, 3600);
  start_server();
  std::atomic<int> waiting{0};
  auto reader = std::async(std::launch::async, [&] {
    return websocket_messages(port, "/api/get_status?" + key, std::nullopt, [&](const std::string& message) {
      if (message == "waiting") ++waiting;
    });
  });
  ASSERT_TRUE(wait_until([&] { return waiting.load() >= 1; }, 5000ms));
  // The wallet's "request_status" event wakes the socket.
  test_support::deliver_tx(*wallet, payment_to(key, 7000, 2), 0);
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  const auto transcript = reader.get();
  ASSERT_GE(transcript.messages.size(), 2u);
  for (std::size_t i = 0; i + 1 < transcript.messages.size(); ++i) EXPECT_EQ(transcript.messages[i], "waiting");
  EXPECT_EQ(transcript.messages.back(), "paid");
  EXPECT_TRUE(transcript.closed);
}

TEST_F(PayServerTest, StatusSocketSaysExpiredAndEndsWhenItsRequestExpires) {
  const std::string key = add_request(0, 7000, 600);
  start_server();
  std::atomic<int> waiting{0};
  auto reader = std::async(std::launch::async, [&] {
    return websocket_messages(port, "/api/get_status?" + key, std::nullopt, [&](const std::string& message) {
      if (message == "waiting") ++waiting;
    });
  });
  ASSERT_TRUE(wait_until([&] { return waiting.load() >= 1; }, 5000ms));
  clock.advance(601);
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  const auto transcript = reader.get();
  ASSERT_FALSE(transcript.messages.empty());
  EXPECT_EQ(transcript.messages.back(), "expired");
  EXPECT_TRUE(transcript.closed);
}

TEST_F(PayServerTest, InvoiceAndBip70Routes) {
  const std::string key = add_request(0, 5000, 3600);
  start_server();

  ClientReply reply = get("/api/get_invoice?" + key);
  EXPECT_EQ(reply.status, 200);
  const json request = json::parse(reply.body);
  EXPECT_EQ(request.at("amount_sat"), 5000);
  EXPECT_EQ(request.at("message"), "coffee");
  EXPECT_EQ(request.at("view_url"), "http://127.0.0.1:0/r/pay?id=" + key);
  reply = get("/api/get_invoice?unknown");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "null");

  reply = get("/bip70/" + key + ".bip70");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/litecoin-paymentrequest");
  EXPECT_FALSE(reply.body.empty());
  EXPECT_EQ(get("/bip70/unknown.bip70").status, 404);

  // A status request that is no WebSocket upgrade.
  EXPECT_EQ(get("/api/get_status?" + key).status, 400);
}

TEST_F(PayServerTest, WithoutAnOpenWalletTheHandlersFail) {
  start_server(/*with_wallet=*/false);
  EXPECT_EQ(get("/api/get_invoice?x").status, 500);
  EXPECT_EQ(websocket_messages(port, "/api/get_status?x").status, 500);
  EXPECT_EQ(get("/r/").status, 200);  // static pages need no wallet
}

TEST_F(PayServerTest, CreateInvoiceChecksTheAmountAndRedirectsToThePage) {
  config().set_key("payserver_allow_create_invoice", true);
  start_server();
  for (const char* body : {"amount_sat=12a", "", "message=hi", "amount_sat=", "amount_sat=0", "amount_sat=-5",
                           "amount_sat=1e3", "amount_sat=8400000000000001", "amount_sat=99999999999999999999"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post_form(body).status, 415);
  }
  EXPECT_TRUE(worker->recorded().empty());

  ClientReply reply = post_form("amount_sat=1000");
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("Location"), "/r/pay?id=" + kCreatedHash);
  reply = post_form("amount_sat=8400000000000000&message=two+coffees%21");
  EXPECT_EQ(reply.status, 302);
  const auto calls = worker->recorded();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].amount_sat, 1000);
  EXPECT_EQ(calls[0].message, "donation");
  EXPECT_EQ(calls[0].expiry, 3600);
  EXPECT_EQ(calls[1].amount_sat, 8400000000000000);
  EXPECT_EQ(calls[1].message, "two coffees!");

  ClientRequest wrong_method;
  wrong_method.target = "/api/create_invoice";
  EXPECT_EQ(http_call(port, wrong_method).status, 405);
}

TEST_F(PayServerTest, InvoiceCreationIsLimitedByRate) {
  config().set_key("payserver_allow_create_invoice", true);
  using Limits = PayServer::InvoiceLimits;
  struct Case {
    const char* what;
    Limits limits;
    std::vector<std::string> sources;  // one POST from each, in order
    std::vector<int> statuses;
  };
  const auto slow = std::chrono::milliseconds(std::chrono::hours(1));
  const std::vector<Case> cases = {
      {"one address beyond its burst",
       Limits{100, 100, slow, 2, slow},
       {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
       {302, 302, 429, 302, 429}},
      {"the server beyond its burst, whatever the address",
       Limits{100, 3, slow, 100, slow},
       {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1"},
       {302, 302, 302, 429, 429}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t calls_before = worker->recorded().size();
    start_server(true, [&](PayServer& s) { s.set_invoice_limits(c.limits); });
    std::size_t created = 0;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      const std::string reply = exchange_from(c.sources[i], port, create_invoice_request("amount_sat=1000"));
      EXPECT_EQ(status_of(reply), c.statuses[i]) << i << ": " << reply;
      if (c.statuses[i] == 302) ++created;
      if (c.statuses[i] == 429) {
        EXPECT_NE(reply.find("Too many invoices requested; try again later"), std::string::npos) << reply;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(reply, m, std::regex("\r\nRetry-After: (\\d+)\r\n"))) << reply;
        EXPECT_GE(std::stol(m[1]), 1);
      }
    }
    // A refused request never reaches the Lightning worker.
    EXPECT_EQ(worker->recorded().size() - calls_before, created);
    stop_server();
  }
}

// At the cap the server deletes its own expired requests, oldest first; the
// user's own requests stay, and with nothing expired it refuses.
TEST_F(PayServerTest, InvoiceCreationAtTheCapMakesRoomFromItsOwnExpiredRequests) {
  config().set_key("payserver_allow_create_invoice", true);
  worker->store_in = wallet.get();
  const std::string own = add_request(9, 5000, 60);
  const auto slow = std::chrono::milliseconds(std::chrono::hours(1));
  start_server(true, [&](PayServer& s) { s.set_invoice_limits({3, 100, slow, 100, slow}); });
  auto create = [&]() -> std::pair<int, std::string> {
    ClientReply reply = post_form("amount_sat=1000");
    std::string key;
    const std::string location = reply.header("Location").value_or("");
    if (const auto at = location.find("id="); at != std::string::npos) key = location.substr(at + 3);
    return {reply.status, reply.status == 302 ? key : reply.body};
  };
  auto stored = [&](const std::string& key) { return wallet->get_request(key) != nullptr; };
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    auto [status, key] = create();
    ASSERT_EQ(status, 302);
    keys.push_back(key);
  }
  auto refused = create();
  EXPECT_EQ(refused.first, 503);
  EXPECT_EQ(refused.second, "Too many open invoices; try again later");
  EXPECT_EQ(wallet->get_sorted_requests().size(), 4u);  // three and the user's

  clock.advance(PayServer::kInvoiceExpiry + 1);
  ASSERT_EQ(wallet->get_request_status(keys[0]), PR_EXPIRED);
  ASSERT_EQ(wallet->get_request_status(own), PR_EXPIRED);
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto [status, key] = create();
    ASSERT_EQ(status, 302);
    keys.push_back(key);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The oldest go first: after round r the first r + 1 are gone.
      EXPECT_EQ(stored(keys[i]), i > round) << i;
    }
    EXPECT_TRUE(stored(own));
    EXPECT_EQ(wallet->get_sorted_requests().size(), 4u);
  }
  refused = create();
  EXPECT_EQ(refused.first, 503);
  EXPECT_TRUE(stored(own));
}

TEST_F(PayServerTest, ConnectionsAreCappedInTotalAndPerAddress) {
  start_server(true, [](PayServer& s) { s.set_max_connections(2, 1); });
  const int held_a = connect_from("127.0.0.1", port);
  ASSERT_GE(held_a, 0);
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 1; }, 5000ms));
  // The second from the same address is turned away, another address is
  // served.
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", port, kGetIndex)), 503);
  EXPECT_EQ(status_of(exchange_from("127.0.0.2", port, kGetIndex)), 200);
  const int held_b = connect_from("127.0.0.2", port);
  ASSERT_GE(held_b, 0);
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 2; }, 5000ms));
  EXPECT_EQ(status_of(exchange_from("127.0.0.3", port, kGetIndex)), 503);
  // A place given back is taken again.
  ::close(held_a);
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 1; }, 5000ms));
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", port, kGetIndex)), 200);
  ::close(held_b);
  EXPECT_TRUE(wait_until([&] { return server->active_connections() == 0; }, 5000ms));
}

TEST_F(PayServerTest, CreateRouteIsAbsentWithoutTheSetting) {
  start_server();
  EXPECT_EQ(post_form("amount_sat=1000").status, 404);
  EXPECT_TRUE(worker->recorded().empty());
}

TEST_F(PayServerTest, RootSettingMovesPagesAndRedirect) {
  config().set_key("payserver_root", "/shop/");
  config().set_key("payserver_allow_create_invoice", true);
  start_server();
  EXPECT_EQ(get("/shop/pay?id=x").body, "<p>pay page</p>");
  EXPECT_EQ(get("/r/").status, 404);
  EXPECT_EQ(post_form("amount_sat=1").header("Location"), "/shop/pay?id=" + kCreatedHash);
}

TEST_F(PayServerTest, StaticFilesStayInsideTheirDirectory) {
  start_server();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/r", 200, "<p>index</p>"},
      {"/r/", 200, "<p>index</p>"},
      {"/r/pay?id=abc", 200, "<p>pay page</p>"},
      {"/r/style.css", 200, "p {}"},
      {"/r/alias.css", 200, "p {}"},
      {"/r/sub/", 200, "<p>sub</p>"},
      {"/r/sub", 200, "<p>sub</p>"},
      {"/r/missing.html", 404, ""},
      {"/r/../outside/secret.txt", 404, ""},
      {"/r/sub/../../outside/secret.txt", 404, ""},
      {"/r/%2e%2e/outside/secret.txt", 404, ""},
      {"/r/..%2foutside%2fsecret.txt", 404, ""},
      {"/r/leak.txt", 404, ""},
      {"/r/leakdir/secret.txt", 404, ""},
      {"/r//etc/passwd", 404, ""},
      {"/rx/index.html", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ClientReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(get("/r/style.css").header("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(PayServerTest, TooLargeBodyIsRefused) {
  config().set_key("payserver_allow_create_invoice", true);
  start_server();
  const ClientReply reply = post_form("amount_sat=1&message=" + std::string(PayServer::kMaxBodySize, 'x'));
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(worker->recorded().empty());
  EXPECT_EQ(get("/r/").status, 200);  // the server serves on
}

TEST_F(PayServerTest, SpeaksHttpsWithTheConfiguredCertificate) {
  const auto cert = test_support::make_test_certificate("localhost");
  write_file(dir.path() / "tls" / "cert.pem", cert.cert_pem);
  write_file(dir.path() / "tls" / "key.pem", cert.key_pem);
  config().set_key("ssl_certfile", (dir.path() / "tls" / "cert.pem").string());
  config().set_key("ssl_keyfile", (dir.path() / "tls" / "key.pem").string());
  const std::string key = add_request(0, 5000, 3600);
  start_server();

  ClientRequest request;
  request.target = "/api/get_invoice?" + key;
  request.trusted_cert_pem = cert.cert_pem;
  const ClientReply reply = http_call(port, request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body).at("amount_sat"), 5000);
  EXPECT_EQ(websocket_messages(port, "/api/get_status?unknown", cert.cert_pem).messages,
            std::vector<std::string>{"unknown invoice"});
  // Plain HTTP gets no answer from a TLS server.
  EXPECT_ANY_THROW(http_call(port, ClientRequest{}, 5000ms));
}

TEST_F(PayServerTest, AStartFailureIsLoggedAndTheJobEnds) {
  config().set_key("ssl_certfile", (dir.path() / "missing.pem").string());
  config().set_key("ssl_keyfile", (dir.path() / "missing.key").string());
  test_support::LogCapture log;
  server = std::make_shared<PayServer>(config(), daemon, www.string());
  auto done = run_coroutine_threadsafe(*loop, server->run());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
  EXPECT_FALSE(server->is_listening());
  EXPECT_TRUE(log.contains("failed to start the pay server"));
}

// ---------------------------------------------------------------------------
// In the daemon

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The real binary: with a network both servers run as jobs of the daemon
// (the pay server serving the program's own pages); without a watchtower
// password only the pay server does, and the daemon says why.
TEST(DaemonServers, PayAndWatchtowerServersRunAsJobsOfTheDaemon) {
  test_support::RegtestHome home;
  const std::uint16_t pay_port = free_port(), tower_port = free_port();
  for (const std::vector<std::string>& setting :
       std::vector<std::vector<std::string>>{{"log_to_file", "true"},
                                             {"payserver_address", "127.0.0.1:" + std::to_string(pay_port)},
                                             {"watchtower_address", "127.0.0.1:" + std::to_string(tower_port)},
                                             {"watchtower_user", "tower"},
                                             {"watchtower_password", "s3cret"}}) {
    ASSERT_EQ(home.run({"--offline", "setconfig", setting[0], setting[1]}).status, 0) << setting[0];
  }
  ClientRequest page;
  page.target = "/r/pay?id=x";
  ClientRequest rpc;
  rpc.method = "POST";
  rpc.body = R"({"id": 1, "method": "get_ctn", "params": []})";
  auto answers = [](std::uint16_t port, const ClientRequest& request) -> std::optional<ClientReply> {
    try {
      return http_call(port, request, 5000ms);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };

  pid_t pid = home.start_daemon({});
  ASSERT_GT(pid, 0);
  std::optional<ClientReply> reply;
  ASSERT_TRUE(wait_until([&] { return (reply = answers(pay_port, page)).has_value(); }, 10000ms, 50ms));
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("/api/get_status"), std::string::npos);  // data/www/pay.html
  ASSERT_TRUE(wait_until([&] { return (reply = answers(tower_port, rpc)).has_value(); }, 10000ms, 50ms));
  EXPECT_EQ(reply->status, 401);
  home.stop_daemon(pid);

  ASSERT_EQ(home.run({"--offline", "setconfig", "watchtower_password", "\"\""}).status, 0);
  pid = home.start_daemon({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until([&] { return answers(pay_port, page).has_value(); }, 10000ms, 50ms));
  EXPECT_FALSE(answers(tower_port, rpc).has_value());
  home.stop_daemon(pid);
  EXPECT_NE(home.log_text().find("no watchtower server"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Parsing

TEST(PayServerParsing, AmountSat) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  for (const Case& c : std::vector<Case>{{"1", 1},
                                         {"1000", 1000},
                                         {"0001", 1},
                                         {"8400000000000000", MAX_OUTPUT_VALUE},
                                         {"8400000000000001", std::nullopt},
                                         {"9223372036854775807", std::nullopt},
                                         {"18446744073709551617", std::nullopt},
                                         {"0", std::nullopt},
                                         {"", std::nullopt},
                                         {"12a", std::nullopt},
                                         {"+5", std::nullopt},
                                         {" 5", std::nullopt},
                                         {"1.5", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_amount_sat(c.text), c.value);
  }
}

TEST(PayServerParsing, FormAndQuery) {
  const auto fields = parse_form("amount_sat=5&message=a+b%26c&&flag&message=second&=x");
  EXPECT_EQ(fields.at("amount_sat"), "5");
  EXPECT_EQ(fields.at("message"), "a b&c");  // the first of a repeated name
  EXPECT_EQ(fields.at("flag"), "");
  EXPECT_EQ(fields.at(""), "x");
  EXPECT_EQ(query_key("/api/get_status?abc%20d"), "abc d");
  EXPECT_EQ(query_key("/api/get_status"), "");
  EXPECT_EQ(query_key("/a?b?c"), "b?c");
}

TEST(PayServerParsing, StaticRelativePath) {
  struct Case {
    std::string path, root;
    std::optional<std::string> relative;
  };
  const std::vector<Case> cases = {
      {"/r", "/r", "index.html"},
      {"/r/", "/r", "index.html"},
      {"/r/a/b.css", "/r", "a/b.css"},
      {"/r/a/", "/r/", "a/index.html"},
      {"/r/a%20b.html", "/r", "a b.html"},
      {"/shop/x", "shop", "x"},
      {"/x", "/", "x"},
      {"/rx", "/r", std::nullopt},
      {"/q/x", "/r", std::nullopt},
      {"/r/../x", "/r", std::nullopt},
      {"/r/./x", "/r", std::nullopt},
      {"/r/%2E%2E/x", "/r", std::nullopt},
      {"/r/a%2Fb", "/r", std::nullopt},
      {"/r/a%5Cb", "/r", std::nullopt},
      {"/r/a%00b", "/r", std::nullopt},
      {"/r/a%zz", "/r", std::nullopt},
      {"/r/a%2", "/r", std::nullopt},
      {"/r//x", "/r", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " under " + c.root);
    EXPECT_EQ(static_relative_path(c.path, c.root), c.relative);
  }
}

}  // namespace
}  // namespace vantorel
