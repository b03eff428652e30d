// The pay server over real HTTP, HTTPS and WebSocket connections on
// loopback: the request API, the live status socket (unknown, paid,
// expired, waiting then paid, expiring while watched), invoice creation
// through the wallet's Lightning worker with its rate and its cap on open
// requests, the connection caps, the static pages that stay inside their
// directory, body limits, and the parsing of forms and paths; and in the
// real program, floods of status sockets and invoice requests, and ports
// that are in use.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/daemon_rpc.h"
#include "app/payserver.h"
#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/crypto.h"
#include "core/net_accept.h"
#include "core/simple_config.h"
#include "core/transaction.h"
#include "core/util.h"
#include "tests/support/http_test_server.h"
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

// The invoice clock starts at a fixed time and moves only through advance(), so expiry does not
// depend on how fast a test runs.
constexpr std::int64_t kNow = 1'700'000'000;
// The key RecordingWorker returns when it stores nothing. The tests look for it in the Location
// header of the redirect.
const std::string kCreatedHash = std::string(64, 'c');

// The invoice clock, readable from the loop thread while a test moves it.
class AtomicClockScope {
 public:
  AtomicClockScope() : now_(std::make_shared<std::atomic<std::int64_t>>(kNow)) {
    // The lambda owns a share of the counter, so a copy of the clock still held on the loop thread
    // never reads freed memory.
    auto shared = now_;
    set_invoice_clock([shared] { return shared->load(); });
  }
  ~AtomicClockScope() { set_invoice_clock(nullptr); }
  // Time moves without any event being sent; code that waits for an expiry has to look at the
  // clock again by itself.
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
  // The members from here to create_channel_backups answer as a wallet without channels or history
  // would, since the pay server tests only need the request call.
  void start_network(WalletNetwork&) override {}
  void stop() override {}
  bool has_channels() const override { return false; }
  std::vector<std::string> channel_funding_txids() const override { return {}; }
  json get_onchain_history() const override { return json::object(); }
  json get_lightning_history() const override { return json::object(); }
  std::map<std::string, json> create_channel_backups() const override { return {}; }
  Awaitable<std::string> _add_request_coro(std::int64_t amount_sat, std::string message,
                                           std::int64_t expiry) override {
    // Calls arrive on the server's side while the test thread reads them through recorded(), hence
    // the lock. It stays held to the co_return, which is fine because the coroutine never suspends
    // in between.
    std::lock_guard guard(mutex);
    calls.push_back({amount_sat, message, expiry});
    if (store_in == nullptr) co_return kCreatedHash;
    // A real request in the wallet, on a fresh receiving address.
    const std::string address = store_in->get_receiving_addresses().at(next_address++);
    co_return store_in->add_payment_request(store_in->make_payment_request(address, amount_sat, message, expiry));
  }
  std::vector<Call> recorded() {
    // Returns a copy made under the lock, so the test can index it while further calls come in.
    std::lock_guard guard(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<Call> calls;
  // Set: the requests are stored in this wallet (from its receiving address
  // 10 on) and their keys returned.
  Abstract_Wallet* store_in = nullptr;
  // Starting at 10 keeps these requests apart from those the tests add themselves on addresses 0,
  // 1 and 9.
  std::size_t next_address = 10;
};

// Stands for the daemon with a plain map from path to wallet. An empty map is the state of a
// daemon with no wallet open, which start_server(false) relies on.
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
  // An ofstream does not create directories, so the parents have to exist first. The temporary
  // stream on the next line closes, and so flushes, at the end of its statement.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A blocking TCP connection to the loopback port from a chosen loopback
// source address (127.0.0.0/8 is all local); -1 on failure.
int connect_from(const std::string& source, std::uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of programs the tests start; an inherited copy would hold
  // the connection open after the test closed its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A recv on this socket gives up after 10 seconds, so a server that stays silent cannot hang the
  // test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The port stays 0, which lets the kernel pick one, while the address is fixed to the requested
  // source.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding has to come before connecting, since the connection takes its source address from it.
  // On failure of either call the descriptor is closed before -1 is returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was accepted and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the whole
    // test program.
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
  // A failed connection yields an empty reply, which status_of turns into 0, so callers need no
  // separate check.
  if (fd < 0) return "";
  std::string reply;
  if (send_all(fd, request)) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means the server closed, a negative value means a timeout or reset; in both cases
      // what was read so far is kept. The requests ask for "Connection: close", so the loop ends
      // without waiting for the timeout.
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

const std::string kGetIndex = "GET /r/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// The length is taken from the body itself; a smaller number would cut the form short and a larger
// one would leave the server waiting for bytes.
std::string create_invoice_request(const std::string& body) {
  return "POST /api/create_invoice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The status code of a raw reply; 0 for none.
int status_of(const std::string& reply) {
  // "HTTP/1.1 " is 9 characters and the code 3 more, so a usable reply has at least 12. For
  // "HTTP/1.1 302 ..." the substring at 9 is "302".
  if (reply.size() < 12 || reply.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::stoi(reply.substr(9, 3));
}

// The salt goes into the hash that names the spent output, so payments with different salts spend
// different coins and do not conflict in the wallet.
Transaction payment_to(const std::string& address, std::int64_t value, int salt) {
  return test_support::make_test_tx({bh2u(sha256("payserver funding " + std::to_string(salt))) + ":0"},
                                    {{address, value}});
}

// Mined at `height` and proved by its Merkle branch.
TxMinedInfo proved_at(int height) {
  TxMinedInfo info;
  info.height = height;
  info.timestamp = 1600000000;
  info.txpos = 1;
  info.header_hash = std::string(64, 'a');
  return info;
}

class PayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_invoice_converters();
    // The factory is replaced only while the wallet is being made, which is when it gets its
    // worker. Restoring it right after keeps other wallets from getting this one, and keeps no
    // lambda around that points to a finished fixture.
    previous_factory = lightning_worker_factory();
    set_lightning_worker_factory([this](Abstract_Wallet&, const std::string&) { return worker; });
    wallet = test_support::make_standard_wallet(Bytes(32, 31), "p2wpkh", env.config());
    set_lightning_worker_factory(previous_factory);
    // The starting chain height. The tests raise it to 112 before they deliver a payment mined at
    // 111.
    test_support::set_local_height(*wallet, 110);

    loop = std::make_shared<EventLoop>();
    loop->start();
    // The event loop and the callback manager's loop are process-wide, so the old ones are kept
    // for TearDown. The wallet's events have to run on the same loop as the server, or its sockets
    // would not be woken there.
    previous_loop = get_event_loop();
    set_event_loop(loop);
    previous_bus_loop = callback_mgr().loop();
    callback_mgr().set_loop(loop);

    www = dir.path() / "www";
    write_file(www / "index.html", "<p>index</p>");
    write_file(www / "pay.html", "<p>pay page</p>");
    write_file(www / "style.css", "p {}");
    write_file(www / "sub" / "index.html", "<p>sub</p>");
    // Lies beside www, not in it. Every way of reaching it through the server, by dots, by
    // encoding or by link, must end in 404.
    write_file(dir.path() / "outside" / "secret.txt", "secret");
    // The path of this link is inside www while its target is not, so checking the spelling of the
    // request alone would let it through.
    fs::create_symlink(dir.path() / "outside" / "secret.txt", www / "leak.txt");
    fs::create_directory_symlink(dir.path() / "outside", www / "leakdir");
    fs::create_symlink(www / "style.css", www / "alias.css");  // stays inside

    // Port 0 lets the kernel choose a free port; start_server then asks the server which one it
    // got.
    config().set_key("payserver_address", "127.0.0.1:0");
  }

  void TearDown() override {
    // The server goes first, because cancelling its coroutine needs a loop that still runs. The
    // global loops are put back next, and only then is this fixture's loop stopped.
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
    // Limits are set between construction and run(), before the loop thread starts to use the
    // server.
    if (prepare) prepare(*server);
    task.emplace(start_coroutine_threadsafe(loop->get_executor(), server->run()));
    // run() starts on the loop thread, so the test has to wait: before the server listens there is
    // no bound port to read.
    ASSERT_TRUE(wait_until([&] { return server->is_listening(); }, 5000ms));
    port = server->bound_port();
  }

  void stop_server() {
    if (task) {
      // Cancelling only asks; the wait lets the coroutine finish its cleanup before the server
      // object is released. With no task and no server the whole function does nothing, so
      // TearDown may call it after a test already did.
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

  // The form's content type is set here because the body is sent as url-encoded fields.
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
    // For such a request the returned key is the receiving address itself, which is why the tests
    // pass the key to payment_to as the address to pay.
    const std::string address = wallet->get_receiving_addresses().at(static_cast<std::size_t>(n));
    return wallet->add_payment_request(wallet->make_payment_request(address, amount_sat, "coffee", expiration));
  }

  // Declared first and so destroyed last: the wallet and the server never outlive the clock that
  // was set for them.
  AtomicClockScope clock;
  WalletTestConfig env;
  TempDir dir;
  fs::path www;
  // Shared with the wallet through the factory, so the test can read the calls that the wallet's
  // worker received.
  std::shared_ptr<RecordingWorker> worker = std::make_shared<RecordingWorker>();
  LightningWorkerFactory previous_factory;
  std::shared_ptr<Abstract_Wallet> wallet;
  std::shared_ptr<EventLoop> loop, previous_loop, previous_bus_loop;
  FakeDaemon daemon;
  std::shared_ptr<PayServer> server;
  // Holds a value only while a server is running; stop_server uses that to know whether there is
  // anything to cancel.
  std::optional<ThreadsafeTask<void>> task;
  std::uint16_t port = 0;
};

TEST_F(PayServerTest, StatusSocketOfAnUnknownPaidOrExpiredRequestSaysSoAndCloses) {
  const std::string paid = add_request(0, 5000, 3600);
  test_support::set_local_height(*wallet, 112);
  test_support::deliver_mined_tx(*wallet, payment_to(paid, 5000, 1), proved_at(111));
  const std::string expired = add_request(1, 5000, 60);
  // 120 seconds go past the 60 of the second request but stay within the 3600 of the first.
  clock.advance(120);
  // The wallet's own view is checked first, so a wrong message on the socket afterwards points to
  // the server and not to the setup.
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
    // Even an unknown key gets the upgrade, status 101; the answer comes as a message on the
    // socket and not as an HTTP error.
    EXPECT_EQ(transcript.status, 101);
    EXPECT_EQ(transcript.messages, std::vector<std::string>{c.text});
    EXPECT_TRUE(transcript.closed);
  }
}

TEST_F(PayServerTest, StatusSocketWaitsUntilThePaymentArrives) {
  const std::string key = add_request(0, 7000, 3600);
  start_server();
  // Atomic because the callback counts on the reader's thread while the test thread polls the
  // value.
  std::atomic<int> waiting{0};
  // websocket_messages returns when the socket ends, so it needs a thread of its own while the
  // test changes the wallet.
  auto reader = std::async(std::launch::async, [&] {
    return websocket_messages(port, "/api/get_status?" + key, std::nullopt, [&](const std::string& message) {
      if (message == "waiting") ++waiting;
    });
  });
  // The first "waiting" proves that the server is watching this request; only then does the
  // payment arrive, which makes the test about a change and not about the first check.
  ASSERT_TRUE(wait_until([&] { return waiting.load() >= 1; }, 5000ms));
  // A payment in the mempool can still be double-spent: the socket keeps
  // waiting.
  const Transaction payment = payment_to(key, 7000, 2);
  test_support::deliver_tx(*wallet, payment, 0);
  ASSERT_EQ(wallet->get_request_status(key), PR_UNCONFIRMED);
  // One "waiting" may have been on its way when the payment came in, so the test asks for two
  // more: the second was sent with the mempool payment already known.
  const int before = waiting.load();
  ASSERT_TRUE(wait_until([&] { return waiting.load() >= before + 2; }, 10000ms));
  // A timeout at zero seconds means the reader has not returned, so the socket is still open.
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
  // Proved: the wallet's "request_status" event wakes the socket.
  test_support::set_local_height(*wallet, 112);
  // The same transaction is delivered again, now with proof of its block, which takes the request
  // from unconfirmed to paid.
  test_support::deliver_mined_tx(*wallet, payment, proved_at(111));
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  const auto transcript = reader.get();
  ASSERT_GE(transcript.messages.size(), 2u);
  // Writing i + 1 < size() rather than i < size() - 1 avoids the wrap to a huge number that an
  // empty list would cause with an unsigned size.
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
  // One second beyond the 600 of the request. No wallet event goes with it, so the socket ends
  // only because the server checks the status again while it waits.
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

  // The whole query string is the key; there is no name in front of it.
  ClientReply reply = get("/api/get_invoice?" + key);
  EXPECT_EQ(reply.status, 200);
  const json request = json::parse(reply.body);
  EXPECT_EQ(request.at("amount_sat"), 5000);
  EXPECT_EQ(request.at("message"), "coffee");
  EXPECT_EQ(request.at("view_url"), "http://127.0.0.1:0/r/pay?id=" + key);
  // An unknown key is no error on this route: the status is 200 with a JSON null. The BIP70 route
  // below answers 404 instead.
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
  // The failure comes before the upgrade, so the client sees status 500 and no 101.
  EXPECT_EQ(websocket_messages(port, "/api/get_status?x").status, 500);
  EXPECT_EQ(get("/r/").status, 200);  // static pages need no wallet
}

TEST_F(PayServerTest, CreateInvoiceChecksTheAmountAndRedirectsToThePage) {
  // Has to be set before the server starts; without it the creation route does not exist and
  // answers 404.
  config().set_key("payserver_allow_create_invoice", true);
  start_server();
  // Beside missing and malformed amounts, the list has the first value above the maximum,
  // 8400000000000001, and one of 20 digits that fits no 64-bit integer.
  for (const char* body : {"amount_sat=12a", "", "message=hi", "amount_sat=", "amount_sat=0", "amount_sat=-5",
                           "amount_sat=1e3", "amount_sat=8400000000000001", "amount_sat=99999999999999999999"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post_form(body).status, 415);
  }
  // The check comes before the wallet is asked, so none of the refused amounts left a call behind.
  EXPECT_TRUE(worker->recorded().empty());

  ClientReply reply = post_form("amount_sat=1000");
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("Location"), "/r/pay?id=" + kCreatedHash);
  // Exactly the largest amount allowed, so the limit itself is included. The message arrives
  // decoded: "+" is a space and "%21" an exclamation mark.
  reply = post_form("amount_sat=8400000000000000&message=two+coffees%21");
  EXPECT_EQ(reply.status, 302);
  const auto calls = worker->recorded();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].amount_sat, 1000);
  EXPECT_EQ(calls[0].message, "donation");
  EXPECT_EQ(calls[0].expiry, 3600);
  EXPECT_EQ(calls[1].amount_sat, 8400000000000000);
  EXPECT_EQ(calls[1].message, "two coffees!");

  // The method is left at its default, as in get(); the route exists, so the reply is 405 and not
  // 404.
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
  // One token an hour: nothing is refilled while the test runs, so the counts depend on the bursts
  // alone.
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
    // The worker is the fixture's and keeps its calls across cases, so each case compares the
    // growth and not the total.
    const std::size_t calls_before = worker->recorded().size();
    start_server(true, [&](PayServer& s) { s.set_invoice_limits(c.limits); });
    std::size_t created = 0;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      // The plain sockets are used here because the limits go by source address, which
      // exchange_from can choose.
      const std::string reply = exchange_from(c.sources[i], port, create_invoice_request("amount_sat=1000"));
      EXPECT_EQ(status_of(reply), c.statuses[i]) << i << ": " << reply;
      if (c.statuses[i] == 302) ++created;
      if (c.statuses[i] == 429) {
        EXPECT_NE(reply.find("Too many invoices requested; try again later"), std::string::npos) << reply;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(reply, m, std::regex("\r\nRetry-After: (\\d+)\r\n"))) << reply;
        // A wait of 0 would tell the client to come back at once and be refused again, so the
        // least is 1 second.
        EXPECT_GE(std::stol(m[1]), 1);
      }
    }
    // A refused request never reaches the Lightning worker.
    EXPECT_EQ(worker->recorded().size() - calls_before, created);
    // Each case needs a new server, since the budgets spent so far belong to the old one.
    stop_server();
  }
}

// At the cap the server deletes its own expired requests, oldest first; the
// user's own requests stay, and with nothing expired it refuses.
TEST_F(PayServerTest, InvoiceCreationAtTheCapMakesRoomFromItsOwnExpiredRequests) {
  config().set_key("payserver_allow_create_invoice", true);
  // From here on created requests are really stored, so that the wallet has something to count,
  // expire and delete.
  worker->store_in = wallet.get();
  // The user's own request. It expires after 60 seconds, so later it is as expired as the server's
  // and only its origin protects it.
  const std::string own = add_request(9, 5000, 60);
  const auto slow = std::chrono::milliseconds(std::chrono::hours(1));
  // At most 3 open requests, with bursts of 100, so the cap is what refuses and the rate limits
  // stay out of the way.
  start_server(true, [&](PayServer& s) { s.set_invoice_limits({3, 100, slow, 100, slow}); });
  // Returns the status with the new key on a redirect, or with the reply's text otherwise, so
  // refusals can be checked through the same call.
  auto create = [&]() -> std::pair<int, std::string> {
    ClientReply reply = post_form("amount_sat=1000");
    std::string key;
    const std::string location = reply.header("Location").value_or("");
    // A refusal has no Location header and leaves the key empty. Otherwise the key is what follows
    // the 3 characters of "id=".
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
  // Three are open and none has expired, so there is nothing to delete and the fourth is refused.
  auto refused = create();
  EXPECT_EQ(refused.first, 503);
  EXPECT_EQ(refused.second, "Too many open invoices; try again later");
  EXPECT_EQ(wallet->get_sorted_requests().size(), 4u);  // three and the user's

  clock.advance(PayServer::kInvoiceExpiry + 1);
  ASSERT_EQ(wallet->get_request_status(keys[0]), PR_EXPIRED);
  ASSERT_EQ(wallet->get_request_status(own), PR_EXPIRED);
  // Each round adds one and drops the oldest expired one. In round 0 keys has four entries: the
  // first is gone and the other three are stored. In round 2 the three first ones are gone and the
  // three new ones are left.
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
  // The cap is now filled by fresh requests. The user's expired one is still there, and the server
  // refuses rather than delete it.
  refused = create();
  EXPECT_EQ(refused.first, 503);
  EXPECT_TRUE(stored(own));
}

TEST_F(PayServerTest, ConnectionsAreCappedInTotalAndPerAddress) {
  // Two connections in total and one for each address.
  start_server(true, [](PayServer& s) { s.set_max_connections(2, 1); });
  // Sends nothing: an idle connection takes up a place just as a busy one does.
  const int held_a = connect_from("127.0.0.1", port);
  ASSERT_GE(held_a, 0);
  // connect() returns once the kernel has queued the connection; the server counts it only after
  // accepting it on its own thread, hence the wait.
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 1; }, 5000ms));
  // The second from the same address is turned away, another address is
  // served.
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", port, kGetIndex)), 503);
  EXPECT_EQ(status_of(exchange_from("127.0.0.2", port, kGetIndex)), 200);
  const int held_b = connect_from("127.0.0.2", port);
  ASSERT_GE(held_b, 0);
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 2; }, 5000ms));
  // This address holds no connection of its own, so the refusal comes from the total of 2.
  EXPECT_EQ(status_of(exchange_from("127.0.0.3", port, kGetIndex)), 503);
  // A place given back is taken again.
  ::close(held_a);
  // The server learns of the close on its loop thread, so the place is not free at the moment
  // close() returns.
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 1; }, 5000ms));
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", port, kGetIndex)), 200);
  ::close(held_b);
  EXPECT_TRUE(wait_until([&] { return server->active_connections() == 0; }, 5000ms));
}

TEST_F(PayServerTest, CreateRouteIsAbsentWithoutTheSetting) {
  start_server();
  // The answer is 404, as for a path that does not exist, and not a refusal of the method or the
  // amount.
  EXPECT_EQ(post_form("amount_sat=1000").status, 404);
  EXPECT_TRUE(worker->recorded().empty());
}

TEST_F(PayServerTest, RootSettingMovesPagesAndRedirect) {
  // The slash at the end must not be doubled in the redirect, which is checked as "/shop/pay?id=".
  config().set_key("payserver_root", "/shop/");
  config().set_key("payserver_allow_create_invoice", true);
  start_server();
  // "pay" has no extension and is served from pay.html; the query plays no part in finding the
  // file.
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
  // A directory gives its index.html with or without the slash, and a link that stays inside,
  // alias.css, is served. Dots are refused in plain and in encoded form, and so are links that
  // lead out. "/rx" only begins like the root "/r" and is not under it.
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
    // The word is in the file's content and in several of the requested paths, so a 404 may
    // neither leak the file nor repeat the path.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(get("/r/style.css").header("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(PayServerTest, TooLargeBodyIsRefused) {
  config().set_key("payserver_allow_create_invoice", true);
  start_server();
  // The message alone has the largest size allowed, and "amount_sat=1&message=" adds 21 bytes, so
  // the body is just over the limit.
  const ClientReply reply = post_form("amount_sat=1&message=" + std::string(PayServer::kMaxBodySize, 'x'));
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(worker->recorded().empty());
  EXPECT_EQ(get("/r/").status, 200);  // the server serves on
}

TEST_F(PayServerTest, SpeaksHttpsWithTheConfiguredCertificate) {
  const auto cert = test_support::make_test_certificate("localhost");
  write_file(dir.path() / "tls" / "cert.pem", cert.cert_pem);
  write_file(dir.path() / "tls" / "key.pem", cert.key_pem);
  // The certificate settings have to be in place before start_server, since they decide whether
  // the listener speaks TLS.
  config().set_key("ssl_certfile", (dir.path() / "tls" / "cert.pem").string());
  config().set_key("ssl_keyfile", (dir.path() / "tls" / "key.pem").string());
  const std::string key = add_request(0, 5000, 3600);
  start_server();

  ClientRequest request;
  request.target = "/api/get_invoice?" + key;
  // The test certificate is signed by no known authority, so the client is given it explicitly to
  // verify against.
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
  // Built by hand, because start_server would wait for a listener that never comes up with these
  // missing files.
  server = std::make_shared<PayServer>(config(), daemon, www.string());
  auto done = run_coroutine_threadsafe(*loop, server->run());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // get() would rethrow an exception from the coroutine; the failure has to end up in the log and
  // the coroutine has to return normally.
  EXPECT_NO_THROW(done.get());
  EXPECT_FALSE(server->is_listening());
  EXPECT_TRUE(log.contains("failed to start the pay server"));
}

// ---------------------------------------------------------------------------
// In the daemon

// A loopback port that was free a moment ago.
std::uint16_t free_port() { return ::vantorel::test::unused_loopback_port(); }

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
    // Written with --offline, as no daemon runs yet that could take the setting.
    ASSERT_EQ(home.run({"--offline", "setconfig", setting[0], setting[1]}).status, 0) << setting[0];
  }
  ClientRequest page;
  page.target = "/r/pay?id=x";
  ClientRequest rpc;
  rpc.method = "POST";
  rpc.body = R"({"id": 1, "method": "get_ctn", "params": []})";
  // A refused connection becomes nullopt so that it can be polled during the start. Any HTTP reply
  // counts as an answer, even an error status.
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
  // The lambda stores each attempt in reply, so after the wait it holds the reply that ended it.
  ASSERT_TRUE(wait_until([&] { return (reply = answers(pay_port, page)).has_value(); }, 10000ms, 50ms));
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("/api/get_status"), std::string::npos);  // data/www/pay.html
  ASSERT_TRUE(wait_until([&] { return (reply = answers(tower_port, rpc)).has_value(); }, 10000ms, 50ms));
  // The request carries no user or password, so 401 shows that the watchtower server is up and
  // asks for them.
  EXPECT_EQ(reply->status, 401);
  home.stop_daemon(pid);

  ASSERT_EQ(home.run({"--offline", "setconfig", "watchtower_password", "\"\""}).status, 0);
  pid = home.start_daemon({});
  ASSERT_GT(pid, 0);
  // Waiting for the pay server first gives the daemon time to start its jobs; only then does
  // silence on the other port mean something.
  ASSERT_TRUE(wait_until([&] { return answers(pay_port, page).has_value(); }, 10000ms, 50ms));
  EXPECT_FALSE(answers(tower_port, rpc).has_value());
  home.stop_daemon(pid);
  EXPECT_NE(home.log_text().find("no watchtower server"), std::string::npos);
}

// A full environment of its own, so nothing from the tester's shell or home directory reaches the
// program.
std::vector<std::string> home_env(const test_support::RegtestHome& home) {
  return {"HOME=" + home.home().string(), "VANTORELDIR=" + home.data().string(), "PATH=/usr/bin:/bin", "LANG=C"};
}

// `daemon -d` under a limit on open files (soft and hard, as prlimit sets
// them); the daemon's process id, -1 on failure (reported).  With
// `port_taken`, a port that another program took since it was picked is
// no failure: it is set and -1 returned, for the caller to pick another.
pid_t start_daemon_with_file_limit(test_support::RegtestHome& home, int files, bool* port_taken = nullptr) {
  // For 1024 this gives "--nofile=1024:1024". With the hard limit equal to the soft one, an
  // ordinary process cannot raise its own limit again.
  const std::string limit = "--nofile=" + std::to_string(files) + ":" + std::to_string(files);
  const test_support::Outcome r =
      test_support::run_program("/usr/bin/prlimit", {limit, VANTOREL_BINARY, "--regtest", "daemon", "-d"},
                                home_env(home), "", test_support::Stdin::Null);
  // Counted as taken only if the program failed and said so; any other failure goes on to the
  // checks below and is reported.
  if (port_taken) *port_taken = r.status != 0 && r.err.find("Address already in use") != std::string::npos;
  if (port_taken && *port_taken) return -1;
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // The pattern is anchored at the end, so text after the line with the process id counts as an
  // unexpected start.
  if (!std::regex_search(r.err, m, std::regex(R"((?:^|\n)starting daemon \(PID (\d+)\)\n$)"))) {
    ADD_FAILURE() << "unexpected start text: " << r.err;
    return -1;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
  // The detached process goes on starting after the command has returned, and the commands that
  // follow find the daemon through its lockfile.
  EXPECT_TRUE(wait_until([&] { return read_lockfile(home.lockfile().string()).has_value(); }, 20000ms, 50ms));
  return pid;
}

// Stops (or kills) a daemon the home did not start itself.
struct StopsDaemon {
  // A reference, so the home has to be declared before this object and is then destroyed after it.
  test_support::RegtestHome& home;
  pid_t pid;
  ~StopsDaemon() {
    // A pid of -1 stands for a daemon that did not start. It must not reach kill(), where -1
    // addresses every process the user may signal.
    if (pid <= 0 || !test_support::process_alive(pid)) return;
    // The daemon is asked to stop and gets 10 seconds for it; SIGKILL is the last resort, so that
    // no process is left behind when an assertion ends the test early.
    home.run({"stop"});
    if (!wait_until([&] { return !test_support::process_alive(pid); }, 10000ms, 50ms)) ::kill(pid, SIGKILL);
  }
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search goes on one character after each find, so overlapping matches count too: "aa" is in
  // "aaa" twice.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// 1,100 status sockets from ten loopback addresses: the pay server serves
// up to its caps and turns the rest away, the daemon never runs out of
// files for its own commands at the desktop limit, and below the caps a
// full file table only pauses the listener.  Afterwards a status socket
// works again.
TEST(DaemonServers, AFloodOfStatusSocketsLeavesTheDaemonServing) {
  // The limit of the test program itself: it holds 1,100 sockets at once, in addition to the files
  // it needs for running commands.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2500) GTEST_SKIP() << "this test needs 2,500 files";
  // Only the soft limit is raised, up to the hard one, which needs no privileges. With no hard
  // limit 4096 is enough.
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 4096 : files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  struct Case {
    const char* what;
    int file_limit;
    bool accept_errors;  // the limit is below the caps
  };
  const std::vector<Case> cases = {
      {"at the desktop limit", 1024, false},
      {"at a limit below the caps", 128, true},
  };
  constexpr int kFlood = 1100;
  constexpr int kSources = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::RegtestHome home;
    ASSERT_EQ(home.run({"--offline", "setconfig", "log_to_file", "true"}).status, 0);
    const std::string wallet = home.wallet_path("shop");
    ASSERT_EQ(home.run({"--offline", "create", "-w", wallet}).status, 0);
    // The port was free when picked; the other tests' connections may take
    // it before the daemon listens: then another one.
    std::uint16_t pay_port = 0;
    // Declared after home, so it stops the daemon while the home still exists. With -1 it does
    // nothing.
    StopsDaemon daemon{home, -1};
    bool port_taken = true;
    // Up to five ports are tried, and only a port that was taken leads to another round; any other
    // failure ends the loop with port_taken false.
    for (int attempt = 0; attempt < 5 && port_taken; ++attempt) {
      pay_port = free_port();
      ASSERT_EQ(
          home.run({"--offline", "setconfig", "payserver_address", "127.0.0.1:" + std::to_string(pay_port)}).status, 0);
      daemon.pid = start_daemon_with_file_limit(home, c.file_limit, &port_taken);
    }
    ASSERT_GT(daemon.pid, 0);
    ASSERT_EQ(home.run({"load_wallet", "-w", wallet}).out, "true\n");
    const std::string key = home.run_json({"add_request", "0.001", "-w", wallet}).at("address").get<std::string>();
    // Written out by hand so that one thread can hold all the sockets; websocket_messages would
    // block on each of them.
    const std::string upgrade = "GET /api/get_status?" + key +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

    std::vector<int> sockets;
    for (int i = 0; i < kFlood; ++i) {
      const int fd = connect_from("127.0.0." + std::to_string(1 + i % kSources), pay_port);
      ASSERT_GE(fd, 0) << i;
      send_all(fd, upgrade);  // a socket already turned away may be reset
      sockets.push_back(fd);
    }
    // What each got first: the WebSocket's acceptance, a busy reply or the
    // close; or nothing yet (waiting in the listen queue).
    enum class Got { nothing, accepted, turned_away };
    std::vector<Got> got(sockets.size(), Got::nothing);
    // The longest the answers may take. The case with the low limit stops 10 seconds before this,
    // after about 5, because part of its sockets stay in the queue.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      std::vector<pollfd> waiting;
      // poll() gets only the sockets still without an answer, so this list leads from an entry
      // there back to its socket.
      std::vector<std::size_t> index;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (got[i] != Got::nothing) continue;
        waiting.push_back({sockets[i], POLLIN, 0});
        index.push_back(i);
      }
      if (waiting.empty() || std::chrono::steady_clock::now() > deadline) break;
      // At the desktop limit every socket is answered; below it the queue
      // waits while the flood holds every file.
      if (c.accept_errors && std::chrono::steady_clock::now() > deadline - 10s) break;
      ::poll(waiting.data(), waiting.size(), 100);
      for (std::size_t j = 0; j < waiting.size(); ++j) {
        if (waiting[j].revents == 0) continue;
        char buffer[512];
        const ssize_t n = ::recv(waiting[j].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // A socket that turns out to have nothing to read keeps its place in the list. Any other
        // failure, and a close with n of 0, counts as turned away below.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        const bool accepted = n >= 12 && std::string_view(buffer, 12) == "HTTP/1.1 101";
        got[index[j]] = accepted ? Got::accepted : Got::turned_away;
      }
    }
    std::vector<std::size_t> accepted_from(kSources, 0);
    std::size_t accepted = 0, unanswered = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (got[i] == Got::accepted) {
        ++accepted;
        // The same remainder as when connecting, so it gives the source address of socket i.
        ++accepted_from[i % kSources];
      }
      if (got[i] == Got::nothing) ++unanswered;
    }
    SCOPED_TRACE(testing::Message() << accepted << " accepted, " << unanswered << " unanswered");
    // Without this the upper bounds below would also hold for a server that accepted nobody.
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(accepted, kPayServerMaxConnections);
    for (std::size_t n : accepted_from) EXPECT_LE(n, kPayServerMaxConnectionsPerAddress);
    EXPECT_TRUE(test_support::process_alive(daemon.pid));
    if (!c.accept_errors) {
      // Round robin over the addresses: the total cap is the one reached.
      EXPECT_EQ(accepted, kPayServerMaxConnections);
      EXPECT_EQ(unanswered, 0u);
      // The local user's command is answered during the flood.
      const test_support::Outcome during = home.run({"getconfig", "payserver_address"});
      EXPECT_EQ(during.status, 0) << during.out << during.err;
      EXPECT_EQ(during.out, "127.0.0.1:" + std::to_string(pay_port) + "\n");
    }
    // Gives all places back at once; the server notices the closes in its own time, so the check
    // that follows polls.
    for (int fd : sockets) ::close(fd);

    test_support::SocketTranscript status;
    EXPECT_TRUE(wait_until(
        [&] {
          try {
            // The request is unpaid, so its socket would go on waiting; one message is enough to
            // show that it is served again.
            status = websocket_messages(pay_port, "/api/get_status?" + key, std::nullopt, {}, 1, 5000ms);
          } catch (const std::exception&) {
            return false;  // still turned away
          }
          return status.status == 101 && status.messages == std::vector<std::string>{"waiting"};
        },
        30000ms, 200ms))
        << status.status;
    const test_support::Outcome after = home.run({"getconfig", "payserver_address"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_TRUE(test_support::process_alive(daemon.pid));
    // Stopped before the log is read, so everything the daemon wrote is in it. The guard then
    // finds the process gone and does nothing.
    home.stop_daemon(daemon.pid);
    const std::string log = home.log_text();
    EXPECT_EQ(log.find("taskgroup died"), std::string::npos);
    if (c.accept_errors) {
      EXPECT_NE(log.find("accept failed: Too many open files"), std::string::npos) << log;
      // Once per run of failures, not once per try.
      EXPECT_EQ(count_of(log, "accept failed"), 1u);
    } else {
      EXPECT_EQ(log.find("accept failed"), std::string::npos);
    }
  }
}

// A port in use fails the start of every listener: `daemon -d` says which
// address, in the foreground too, and leaves neither a daemon nor a
// lockfile behind.
TEST(DaemonServers, APortInUseFailsTheStartNamingTheAddress) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;  // "PORT" stands for the port in use
    const char* server;
  };
  const std::vector<Case> cases = {
      {"the command server", {{"rpcport", "PORT"}}, "the JSON-RPC server"},
      {"the pay server", {{"payserver_address", "127.0.0.1:PORT"}}, "the pay server"},
      {"the watchtower server",
       {{"watchtower_address", "127.0.0.1:PORT"}, {"watchtower_user", "tower"}, {"watchtower_password", "s3cret"}},
       "watch tower server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::RegtestHome home;
    // Holds the port for the whole case, so both ways of starting meet the same conflict.
    test_support::SilentListener taken;
    const std::string port = std::to_string(taken.port());
    ASSERT_EQ(home.run({"--offline", "setconfig", "log_to_file", "true"}).status, 0);
    for (auto [key, value] : c.settings) {
      if (const auto at = value.find("PORT"); at != std::string::npos) value.replace(at, 4, port);
      ASSERT_EQ(home.run({"--offline", "setconfig", key, value}).status, 0) << key;
    }
    // Both runs share one home, so anything the first failed start left behind would show in the
    // second.
    for (const bool detached : {true, false}) {
      SCOPED_TRACE(detached ? "daemon -d" : "daemon");
      std::vector<std::string> args{"daemon"};
      if (detached) args.push_back("-d");
      const test_support::Outcome r = home.run(args);
      EXPECT_EQ(r.status, 1) << r.err;
      // With -d too, the parent must wait for the outcome of the listening before it announces a
      // start, or the failure would come after a message of success.
      EXPECT_EQ(r.err.find("starting daemon"), std::string::npos) << r.err;
      const std::string expected = "cannot listen on 127.0.0.1:" + port + ": Address already in use";
      EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.server), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(home.lockfile()));
      // "stop" serves as a probe: its failure shows that no daemon is left that would answer.
      const test_support::Outcome ping = home.run({"stop"});
      EXPECT_EQ(ping.status, 1);
      EXPECT_NE(ping.out.find("Daemon not running"), std::string::npos) << ping.out;
    }
    // The log holds it at error level.
    EXPECT_TRUE(std::regex_search(home.log_text(), std::regex("ERROR \\| [^\n]*cannot listen on 127\\.0\\.0\\.1:" + port)))
        << home.log_text();
  }
}

// Unauthenticated invoice creation through the real program: one address
// gets its burst, the server its own, the rest a clean 429, and the wallet
// holds only what was allowed.
TEST(DaemonServers, AnInvoiceCreationFloodIsRefusedCleanly) {
  test_support::RegtestHome home;
  const std::uint16_t pay_port = free_port();
  for (const std::vector<std::string>& setting :
       std::vector<std::vector<std::string>>{{"log_to_file", "true"},
                                             {"payserver_address", "127.0.0.1:" + std::to_string(pay_port)},
                                             {"payserver_allow_create_invoice", "true"}}) {
    ASSERT_EQ(home.run({"--offline", "setconfig", setting[0], setting[1]}).status, 0) << setting[0];
  }
  const std::string wallet = home.wallet_path("shop");
  ASSERT_EQ(home.run({"--offline", "create", "-w", wallet}).status, 0);
  const pid_t pid = home.start_daemon({});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(home.run({"load_wallet", "-w", wallet}).out, "true\n");
  // The default limits, which are also the ones the program runs with here, so the expected counts
  // follow when the defaults are changed.
  const PayServer::InvoiceLimits limits;
  // Taken before the first flood, since the server's budget can refill from the first request on.
  const auto started = std::chrono::steady_clock::now();
  auto flood = [&](int count, bool one_address) {
    std::map<int, int> statuses;
    for (int i = 0; i < count; ++i) {
      const std::string source = one_address ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i);
      const std::string reply = exchange_from(source, pay_port, create_invoice_request("amount_sat=1000"));
      const int status = status_of(reply);
      ++statuses[status];
      if (status == 429) {
        EXPECT_NE(reply.find("Retry-After: "), std::string::npos) << reply;
        EXPECT_NE(reply.find("Too many invoices requested; try again later"), std::string::npos) << reply;
      }
    }
    return statuses;
  };
  std::map<int, int> one = flood(40, true);
  EXPECT_EQ(one[302], static_cast<int>(limits.address_burst));
  // The two counts have to add up to 40, so a single reply with another status, or 0 for none,
  // fails the test.
  EXPECT_EQ(one[429], 40 - one[302]);
  std::map<int, int> many = flood(40, false);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The first flood used up address_burst of the server's budget, and this is what remains for the
  // second.
  const int server_left = static_cast<int>(limits.server_burst - limits.address_burst);
  EXPECT_GE(many[302], server_left);
  // Requests refilled while the floods ran are allowed on top: with one every 500 ms and 2 seconds
  // gone that would be 4. The 1 covers the part lost in rounding down.
  EXPECT_LE(many[302], server_left + 1 + static_cast<int>(elapsed * 1000 / limits.server_refill.count()));
  EXPECT_EQ(many[429], 40 - many[302]);
  const json requests = home.run_json({"list_requests", "-w", wallet});
  ASSERT_TRUE(requests.is_array());
  // Refused requests must leave nothing in the wallet, and each redirect must stand for one that
  // was stored.
  EXPECT_EQ(static_cast<int>(requests.size()), one[302] + many[302]);
  EXPECT_LE(requests.size(), limits.max_open);
  EXPECT_TRUE(test_support::process_alive(pid));
  home.stop_daemon(pid);
}

// ---------------------------------------------------------------------------
// Parsing

TEST(PayServerParsing, AmountSat) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // 18446744073709551617 is 2 to the power of 64 plus 1, which would wrap to 1 in 64 bits and pass
  // as a valid amount. 9223372036854775807 fits the type but is over the maximum. Only digits are
  // accepted: no sign, space or point, though leading zeros are.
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
  // Fields are split before they are decoded, so "%26" becomes an ampersand inside the message and
  // splits nothing. The gap in "&&" adds no field; otherwise the empty name would already have an
  // empty value and not keep the "x" of "=x".
  const auto fields = parse_form("amount_sat=5&message=a+b%26c&&flag&message=second&=x");
  EXPECT_EQ(fields.at("amount_sat"), "5");
  EXPECT_EQ(fields.at("message"), "a b&c");  // the first of a repeated name
  EXPECT_EQ(fields.at("flag"), "");
  EXPECT_EQ(fields.at(""), "x");
  EXPECT_EQ(query_key("/api/get_status?abc%20d"), "abc d");
  EXPECT_EQ(query_key("/api/get_status"), "");
  // Only the first question mark separates the path from the key; a second one belongs to the key.
  EXPECT_EQ(query_key("/a?b?c"), "b?c");
}

TEST(PayServerParsing, StaticRelativePath) {
  struct Case {
    std::string path, root;
    std::optional<std::string> relative;
  };
  // The root may be written with or without slashes, so "shop" and "/r/" both work, and "/" takes
  // in every path. Parts are decoded one at a time: "%20" is a space, but an encoded slash,
  // backslash or zero byte is refused since it would change what the path means. Escapes that are
  // broken, "%zz", or cut off, "%2", are refused too.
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
