/*
 * Exercises the daemon's JSON-RPC server, its client and the lockfile that links them, over real
 * loopback sockets. The fixture starts an event loop, takes the lockfile, runs a CommandsServer on
 * that loop and reads the chosen port back from the lockfile. Tests then reach that port directly
 * with http_exchange, post or raw_exchange, or go through request and forward_request, which find
 * the server by its lockfile. Tests outside the fixture check lockfile parsing, credentials and
 * the client with no daemon running. The test commands sit in a shared command table from SetUp to
 * TearDown, and the server has to end before the loop that runs it.
 */
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/daemon_rpc.h"
#include "core/asyncio.h"
#include "core/crypto.h"
#include "core/http_session.h"
#include "core/net_accept.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/util.h"
#include "tests/support/http_test_server.h"

using namespace vantorel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using vantorel::test_support::LogCapture;
using vantorel::test_support::TempDir;
using vantorel::test_support::wait_until;

namespace {

struct Reply {
  int status = 0;
  // Names are kept as the server spells them and looked up with case, so "WWW-Authenticate" must
  // match exactly. If a name comes twice, the later value replaces the earlier one.
  std::map<std::string, std::string> headers;
  std::string body;
  // Throws on a body that is not JSON, such as the plain texts sent with 401 or 503, so it is
  // meant for JSON-RPC replies.
  json body_json() const { return json::parse(body); }
};

// One HTTP exchange on a fresh connection, on a private io_context.
Reply http_exchange(std::uint16_t port, http::request<http::string_body> req) {
  // The context has no work but this exchange, so running it on the calling thread makes the
  // coroutine behave like a blocking call.
  asio::io_context io;
  Reply out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(io);
        co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
        // Fills in Content-Length from the body, which has to be set by now. kPing, for instance,
        // is announced as 27 bytes.
        req.prepare_payload();
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::response_parser<http::string_body> parser;
        // Beast stops a response body at 8 MiB by default; the higher limit keeps a large reply
        // from failing in the client.
        parser.body_limit(64 * 1024 * 1024);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        res = parser.release();
        out.status = static_cast<int>(res.result_int());
        for (const auto& field : res) out.headers[std::string(field.name_string())] = std::string(field.value());
        out.body = res.body();
      },
      [&](std::exception_ptr e) {
        // An exception in the coroutine ends up here and is rethrown on the calling thread, so a
        // failed connect surfaces in the test that made the call.
        error = e;
        done = true;
      });
  // Returns as soon as the exchange is over; the 20 s are used up just when the server does not
  // answer.
  io.run_for(20s);
  // Checked before the error, because an exchange that ran out of time has stored none and would
  // otherwise look like a reply with status 0.
  if (!done) throw std::runtime_error("HTTP exchange did not finish");
  if (error) std::rethrow_exception(error);
  return out;
}

// The authorization is the whole header value, scheme included, so tests can send malformed ones;
// nullopt leaves the header out altogether.
Reply post(std::uint16_t port, const std::string& body, std::optional<std::string> authorization,
           const std::string& target = "/", http::verb verb = http::verb::post) {
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  if (authorization) req.set(http::field::authorization, *authorization);
  req.body() = body;
  return http_exchange(port, std::move(req));
}

// Sends raw bytes and reads what comes back until the server closes; from
// a chosen loopback source address when one is given.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, const std::string& source = "") {
  asio::io_context io;
  std::string received;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        // The socket must be open before it can be bound. Port 0 leaves the choice of port to the
        // system, so just the source address is fixed.
        if (!source.empty()) {
          socket.open(tcp::v4());
          socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
        }
        co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
        char buf[4096];
        for (;;) {
          boost::system::error_code ec;
          // End of stream arrives as an error code instead of an exception. It ends the loop
          // normally, and what was received before it is kept.
          std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          received.append(buf, n);
          if (ec) break;
        }
      },
      [&](std::exception_ptr) { done = true; });
  // Returns once the server has closed the connection. The server must therefore have a reason to
  // close: a "Connection: close" header, a refusal or a timeout. Exceptions from connect or write
  // are dropped by the handler, so such a failure shows as an empty or short result.
  io.run_for(20s);
  if (!done) throw std::runtime_error("raw exchange did not finish");
  return received;
}

// Knows no wallet whatever the path, which leads commands that need one to the "wallet not loaded"
// error.
class FakeDaemon : public CommandDaemon {
 public:
  std::shared_ptr<Abstract_Wallet> get_wallet(const std::string&) override { return nullptr; }
};

// Returns its arguments as they were bound, so a test can see names, decoded values and filled-in
// defaults in the result.
asio::awaitable<json> echo_command(Commands&, CommandArgs& args) { co_return args.values; }
asio::awaitable<json> failing_command(Commands&, CommandArgs&) {
  throw VantorelError("boom");
  // Not reached, but it makes this function a coroutine. Without it the exception would leave the
  // plain call, before there is an awaitable to await.
  co_return nullptr;
}
// The tests expect "wallet not loaded" in place of this result; "ran" in a reply would mean that
// the command was started without its wallet.
asio::awaitable<json> wallet_command(Commands&, CommandArgs&) { co_return "ran"; }
// A successful result that reads like the client's own error text, to show that RpcReply::error
// does not depend on the wording.
asio::awaitable<json> text_command(Commands&, CommandArgs&) { co_return "Error: a text result"; }
asio::awaitable<json> silent_failure_command(Commands&, CommandArgs&) {
  throw TimeoutError();  // no text of its own
  co_return nullptr;
}

// TearDown removes commands by this list, so it has to name what SetUp registers; a name left out
// would stay in the table for later tests.
const std::vector<std::string> kTestCommands = {"zz_rpc_echo", "zz_rpc_fail", "zz_rpc_wallet", "zz_rpc_text",
                                                "zz_rpc_silent"};

// Truncates and rewrites the existing file instead of replacing it, so a descriptor or lock that
// is held on the file still refers to it afterwards.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A missing file reads as an empty string, just like an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Wall-clock time in seconds since the epoch, the unit the tests write into lockfiles. Elapsed
// times are measured with steady_clock instead.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives a test its own directory, and so its own lockfile, plus a running event loop. The server
// is not started here, because several tests first change the configuration or prepare a lockfile
// by hand.
class DaemonRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    config = std::make_unique<SimpleConfig>(json{{"vantorel_path", dir.str()}});
    config->set_key("rpcuser", "alice");
    config->set_key("rpcpassword", "s3cret");
    init_command_table();
    // Two required parameters and one option with a default: calling it with 1 and 2 yields a = 1,
    // b = 2, c = 5.
    register_command({"zz_rpc_echo", "", {"a", "b"}, {{"c", 5}}, "Echo.", echo_command});
    register_command({"zz_rpc_fail", "", {}, {}, "Fail.", failing_command});
    register_command({"zz_rpc_wallet", "w", {}, {{"wallet", nullptr}}, "Wallet.", wallet_command});
    register_command({"zz_rpc_text", "", {}, {}, "Text.", text_command});
    register_command({"zz_rpc_silent", "", {}, {}, "Silent failure.", silent_failure_command});
    loop = std::make_shared<EventLoop>();
    loop->start();
    // The loop set before is remembered so that TearDown can put it back; the client functions are
    // called with the fixture's loop as the current one.
    previous = get_event_loop();
    set_event_loop(loop);
  }

  void TearDown() override {
    // Has to come first: stop_server waits for the server's task to finish, and that task needs
    // the loop to be still running.
    stop_server();
    set_event_loop(previous);
    loop->stop();
    loop.reset();
    for (const auto& name : kTestCommands) known_commands().erase(name);
  }

  std::string lockfile() const { return get_lockfile(*config); }

  // Takes the lockfile as a daemon does: this fixture keeps the locked
  // descriptor, the server writes through a duplicate.
  void start_server(CommandsServer::GuiRequest gui = {}) {
    // A second start within one test needs the old file removed first, since stop_server leaves it
    // in place; GuiRequest does so.
    ASSERT_FALSE(fs::exists(lockfile()));
    std::optional<int> fd = get_file_descriptor(*config);
    ASSERT_TRUE(fd.has_value());
    lock_fd = *fd;
    // The duplicate gets its own number but refers to the same open file, and it is closed on
    // exec. The fixture's lock_fd stays valid whatever happens to the server's copy.
    const int server_fd = ::fcntl(lock_fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(server_fd, 0);
    server = std::make_unique<CommandsServer>(*config, server_fd, &daemon, nullptr, std::move(gui));
    // Runs on the loop's thread while the test goes on; the handle kept in task is what
    // stop_server cancels and waits for.
    task.emplace(start_coroutine_threadsafe(loop->get_executor(), server->run()));
    // The file taken above holds no address until the server has written one, so a lockfile that
    // parses is the sign that the server listens.
    ASSERT_TRUE(wait_until([&] { return read_lockfile(lockfile()).has_value(); }, 5000ms));
    port = read_lockfile(lockfile())->port;
  }

  // Can be called when nothing runs and more than once, as a test may stop the server before
  // TearDown does. The order matters: the coroutine of run() works on the server object, so it
  // must have ended before server.reset(), and the lock is given up last.
  void stop_server() {
    if (task) {
      task->cancel();
      // EXPECT rather than ASSERT, so that the server and the descriptor are still released when
      // the task does not end in time.
      EXPECT_EQ(task->future.wait_for(10s), std::future_status::ready);
      task.reset();
    }
    server.reset();
    // Sets the field back to -1 in the same step, so a later call cannot close a descriptor number
    // that has been given to something else.
    if (lock_fd >= 0) ::close(std::exchange(lock_fd, -1));
  }

  // The defaults are the credentials SetUp stores, so auth() without arguments is the valid
  // header.
  std::string auth(const std::string& user = "alice", const std::string& password = "s3cret") const {
    return basic_auth_header_value(user, password);
  }

  Reply call(const json& body) { return post(port, body.dump(), auth()); }

  // Members are destroyed in reverse order, so the directory outlives the configuration, and the
  // configuration and daemon outlive the server built from them.
  TempDir dir;
  std::unique_ptr<SimpleConfig> config;
  std::shared_ptr<EventLoop> loop, previous;
  FakeDaemon daemon;
  std::unique_ptr<CommandsServer> server;
  std::optional<ThreadsafeTask<void>> task;
  std::uint16_t port = 0;
  // Holds the lock on the lockfile while it is 0 or above; -1 means that the fixture has none.
  int lock_fd = -1;
};

// Carries neither "jsonrpc" nor "params", and the tests get status 200 for it, so both may be left
// out.
const std::string kPing = R"({"id": 1, "method": "ping"})";

}  // namespace

// ---------------------------------------------------------------------------
// Lockfile text and credentials (no server)

TEST(DaemonLockfile, TextAndReading) {
  EXPECT_EQ(lockfile_text("127.0.0.1", 37021, 1607961234.25), "(('127.0.0.1', 37021), 1607961234.25)");
  // A whole number keeps its decimal point: the time 5.0 is written as "5.0", not "5".
  EXPECT_EQ(lockfile_text("::1", 1, 5.0), "(('::1', 1), 5.0)");
  EXPECT_EQ(lockfile_text("127.0.0.1", 37021, 1607961234.25, 4242), "(('127.0.0.1', 37021), 1607961234.25, 4242)");

  TempDir dir;
  const fs::path path = dir / "daemon";
  EXPECT_FALSE(read_lockfile(path.string()).has_value());  // missing

  // An empty time stands for None in the file. An empty pid stands for the shorter form that has
  // no third element.
  struct Case {
    const char* text;
    bool parses;
    const char* host;
    int port;
    std::optional<double> time;
    std::optional<long long> pid = std::nullopt;
  };
  // The accepted forms fix the limits: a port from 0 to 65535, a time that is a number or None (7
  // reads as 7.0), and an optional pid that is a positive whole number. The pid 99999999999 needs
  // more than 32 bits and is refused, and a tuple with too few or too many elements is refused as
  // a whole.
  const std::vector<Case> cases = {
      {"(('127.0.0.1', 37021), 1607961234.25)", true, "127.0.0.1", 37021, 1607961234.25},
      {"(('127.0.0.1', 37021), 1607961234.25, 4242)", true, "127.0.0.1", 37021, 1607961234.25, 4242},
      {"(('h', 1), None, 7)", true, "h", 1, std::nullopt, 7},
      {"(('h', 1), 1.0, 0)", false, "", 0, std::nullopt},
      {"(('h', 1), 1.0, -5)", false, "", 0, std::nullopt},
      {"(('h', 1), 1.0, '42')", false, "", 0, std::nullopt},
      {"(('h', 1), 1.0, 4.5)", false, "", 0, std::nullopt},
      {"(('h', 1), 1.0, 99999999999)", false, "", 0, std::nullopt},
      {"(('h', 1), 1.0, 42, 1)", false, "", 0, std::nullopt},
      {"(('localhost', 0), 7)", true, "localhost", 0, 7.0},
      {"(('h', 1), None)", true, "h", 1, std::nullopt},
      {"", false, "", 0, std::nullopt},
      {"garbage", false, "", 0, std::nullopt},
      {"(('h', 1),)", false, "", 0, std::nullopt},
      {"(('h', 70000), 1.0)", false, "", 0, std::nullopt},
      {"(('h', -1), 1.0)", false, "", 0, std::nullopt},
      {"((1, 2), 1.0)", false, "", 0, std::nullopt},
      {"(('h', '1'), 1.0)", false, "", 0, std::nullopt},
      {"(('h', 1), 'now')", false, "", 0, std::nullopt},
      {"(('h', 1, 2), 1.0)", false, "", 0, std::nullopt},
      {"{'h': 1}", false, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto got = read_lockfile(path.string());
    // ASSERT, because the checks below dereference the result.
    ASSERT_EQ(got.has_value(), c.parses) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->time, c.time) << c.text;
    EXPECT_EQ(got->pid, c.pid) << c.text;
  }
  // Oversized files are not read.
  write_file(path, "(('h', 1), 1.0)" + std::string(10000, ' '));
  // The 15 characters in front are a well-formed entry; the blanks bring the file to 10015 bytes.
  EXPECT_FALSE(read_lockfile(path.string()).has_value());
}

TEST(DaemonCredentials, GeneratedSavedAndReused) {
  TempDir dir;
  std::pair<std::string, std::string> first;
  {
    SimpleConfig config(json{{"vantorel_path", dir.str()}});
    first = get_rpc_credentials(config);
  }
  EXPECT_EQ(first.first, "user");
  // Sixteen bytes make six base64 groups of four characters, hence 24. The last group holds a
  // single byte, which is why the text ends in "==".
  ASSERT_EQ(first.second.size(), 24u);
  EXPECT_EQ(first.second.substr(22), "==");
  EXPECT_EQ(first.second.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  std::string standard = first.second;
  // The password uses the URL alphabet with '-' and '_', while base64_decode is given the standard
  // one with '+' and '/'.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  EXPECT_EQ(base64_decode(standard).size(), 16u);

  // Saved: a fresh configuration of the same directory reads them back.
  SimpleConfig again(json{{"vantorel_path", dir.str()}});
  EXPECT_EQ(again.get("rpcuser"), "user");
  EXPECT_EQ(again.get("rpcpassword"), first.second);
  // Stored credentials are returned unchanged; a second generation would have given another
  // password.
  EXPECT_EQ(get_rpc_credentials(again), first);

  // Two generations differ.
  TempDir other;
  SimpleConfig fresh(json{{"vantorel_path", other.str()}});
  EXPECT_NE(get_rpc_credentials(fresh).second, first.second);
}

// A user or password that is missing or empty makes both be generated anew, so a stored "alice"
// without a password becomes "user". A null want_password marks the rows whose password cannot be
// known beforehand.
TEST(DaemonCredentials, MissingOrEmptyPartsAndTextForms) {
  struct Case {
    json user;
    json password;
    bool generated;
    const char* want_user;
    const char* want_password;
  };
  const std::vector<Case> cases = {
      {"alice", "pw", false, "alice", "pw"},
      {"alice", 123, false, "alice", "123"},
      {"alice", nullptr, true, "user", nullptr},
      {"alice", "", true, "user", nullptr},
      {"", "pw", true, "user", nullptr},
      {nullptr, "pw", true, "user", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    SimpleConfig config(json{{"vantorel_path", dir.str()}});
    config.set_key("rpcuser", c.user);
    config.set_key("rpcpassword", c.password);
    auto [user, password] = get_rpc_credentials(config);
    EXPECT_EQ(user, c.want_user) << c.user << " " << c.password;
    if (c.generated) {
      EXPECT_EQ(password.size(), 24u);
      // A generated password is also stored in the configuration, where the server and the client
      // both find it.
      EXPECT_EQ(config.get("rpcpassword"), password);
    } else {
      EXPECT_EQ(password, c.want_password);
    }
  }
  EXPECT_EQ(rpc_credential_text(json(123)), "123");
  EXPECT_EQ(rpc_credential_text(json("x")), "x");
  // Non-string values take their Python spelling, "True" with a capital, and null has no text at
  // all.
  EXPECT_EQ(rpc_credential_text(json(true)), "True");
  EXPECT_FALSE(rpc_credential_text(json()).has_value());
}

TEST(DaemonClient, NoLockfileMeansNotRunning) {
  TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.str()}});
  // There is no fixture here, so the test sets up a loop for the client itself and puts the
  // previous one back at the end.
  auto loop = std::make_shared<EventLoop>();
  loop->start();
  auto previous = get_event_loop();
  set_event_loop(loop);
  EXPECT_THROW(request(config, "ping"), DaemonNotRunning);
  // A file that does not parse is treated like a missing one: the caller gets DaemonNotRunning,
  // not a parse error.
  write_file(dir / "daemon", "not a lockfile");
  EXPECT_THROW(request(config, "ping"), DaemonNotRunning);
  set_event_loop(previous);
  loop->stop();
}

// ---------------------------------------------------------------------------
// The server over HTTP

TEST_F(DaemonRpc, LockfileShowsTheChosenPort) {
  start_server();
  auto contents = read_lockfile(lockfile());
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->host, "127.0.0.1");
  EXPECT_NE(contents->port, 0);
  EXPECT_EQ(contents->port, server->bound_port());
  ASSERT_TRUE(contents->time.has_value());
  // The tolerance of a minute leaves room for a slow machine and still shows that the time is the
  // start time in epoch seconds.
  EXPECT_NEAR(*contents->time, now_seconds(), 60.0);
  EXPECT_EQ(read_file(lockfile()).find('\n'), std::string::npos);
  // Mode 0644: the owner may write, the group and others may read.
  EXPECT_EQ(fs::status(lockfile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(post(port, kPing, auth()).status, 200);
}

TEST_F(DaemonRpc, AuthenticationTable) {
  start_server();
  struct Case {
    const char* what;
    std::optional<std::string> header;
    int status;
    const char* body;
  };
  // Three outcomes are told apart. A header that is missing or does not begin with "Basic " in
  // exactly that case gets 401; one that decodes but does not match the credentials gets 403; one
  // whose base64 or UTF-8 cannot be decoded gets 500. Credentials without a colon still decode, so
  // they count as wrong, not as malformed.
  const std::vector<Case> cases = {
      {"no header", std::nullopt, 401, "Unauthorized"},
      {"other scheme", "Bearer " + base64_encode(to_bytes("alice:s3cret")), 401, "Unauthorized"},
      {"scheme in lower case", "basic " + base64_encode(to_bytes("alice:s3cret")), 401, "Unauthorized"},
      {"no blank", std::string("Basic"), 401, "Unauthorized"},
      {"wrong password", auth("alice", "wrong"), 403, "Forbidden"},
      {"wrong user", auth("bob", "s3cret"), 403, "Forbidden"},
      {"password prefix", auth("alice", "s3cre"), 403, "Forbidden"},
      {"no colon", "Basic " + base64_encode(to_bytes("alices3cret")), 403, "Forbidden"},
      {"bad base64", std::string("Basic ***"), 500, nullptr},
      {"bad utf-8", "Basic " + base64_encode(Bytes{'a', ':', 0xff, 0xfe}), 500, nullptr},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    Reply r = post(port, kPing, c.header);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    if (c.status == 401) {
      // The 401 reply names the scheme the client is to use; the table asks for this header on
      // those rows alone.
      EXPECT_EQ(r.headers["WWW-Authenticate"], "Basic realm=Vantorel") << c.what;
    }
    if (c.status == 403) {
      // A reply to wrong credentials is held back for at least 50 ms.
      EXPECT_GE(elapsed, 50ms) << c.what;
    }
  }
  Reply ok = post(port, kPing, auth());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body_json(), json::parse(R"({"id": 1, "jsonrpc": "2.0", "result": true})"));
}

TEST_F(DaemonRpc, NumericStoredPasswordLogsIn) {
  // Set before the server starts, since a later change of the configuration reaches the client but
  // not a running server; RequestAgainstRunningServer depends on that.
  config->set_key("rpcpassword", 123);
  start_server();
  EXPECT_EQ(post(port, kPing, auth("alice", "123")).status, 200);
  EXPECT_EQ(post(port, kPing, auth("alice", "124")).status, 403);
  // The client side sends the same text.
  EXPECT_EQ(request(*config, "ping"), true);
}

// An empty user or password on the server's side turns the login off: even the exact same pair is
// refused. Without this rule an unset password would match a client that sends none.
TEST(DaemonCredentials, EmptyServerCredentialsAcceptNobody) {
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"user", ""}, {"", "pw"}}) {
    AuthenticatedServer server(user, password);
    EXPECT_THROW(server.authenticate(basic_auth_header_value(user, password)), AuthenticationCredentialsInvalid)
        << user << ":" << password;
    // The same pair in a header built by hand, so that the outcome does not hang on how the helper
    // treats empty parts.
    EXPECT_THROW(server.authenticate("Basic " + base64_encode(to_bytes(user + ":" + password))),
                 AuthenticationCredentialsInvalid);
  }
  AuthenticatedServer server("user", "pw");
  EXPECT_NO_THROW(server.authenticate(basic_auth_header_value("user", "pw")));
  // The rule is applied to the credentials in force, so emptying the password later shuts out a
  // user who was accepted before.
  server.set_credentials("user", "");
  EXPECT_THROW(server.authenticate(basic_auth_header_value("user", "")), AuthenticationCredentialsInvalid);
}

TEST_F(DaemonRpc, LiveCredentialChange) {
  start_server();
  EXPECT_EQ(server->credentials(), std::make_pair(std::string("alice"), std::string("s3cret")));
  // Takes effect on the running server with the next request, without a restart; the old password
  // is refused at once.
  server->set_credentials("alice", "changed");
  EXPECT_EQ(post(port, kPing, auth()).status, 403);
  EXPECT_EQ(post(port, kPing, auth("alice", "changed")).status, 200);
}

TEST_F(DaemonRpc, PingEchoesTheId) {
  start_server();
  // The id comes back with its JSON type intact. A null id still gets a reply, whereas a request
  // with no id member at all is invalid, as InvalidRequests shows.
  for (const json& id : {json("abc"), json(7), json(""), json(-1), json(nullptr), json::array({1})}) {
    Reply r = call(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}, {"params", json::array()}});
    ASSERT_EQ(r.status, 200) << id;
    json expected = json::object();
    expected["id"] = id;
    expected["jsonrpc"] = "2.0";
    expected["result"] = true;
    // Compares whole objects, so an extra member such as "error" would fail the test too.
    EXPECT_EQ(r.body_json(), expected) << id;
  }
}

// A method that fails is still a successful HTTP exchange: the status is 200 and the failure is in
// the "error" member. Just requests that are malformed or name an unknown method get status 500.
TEST_F(DaemonRpc, PositionalNamedAndFailingMethods) {
  start_server();
  struct Case {
    const char* what;
    json request;
    json result;             // null: an error is expected
    const char* error_part;  // text the error message contains
  };
  // nlohmann turns a braced list into an object when its elements are pairs that begin with a
  // string, and into an array otherwise. So {1, 2} gives positional parameters, and {{"a", 1}}
  // gives named ones.
  const std::vector<Case> cases = {
      {"positional", {{"id", 1}, {"method", "zz_rpc_echo"}, {"params", {1, 2}}}, {{"a", 1}, {"b", 2}, {"c", 5}}, nullptr},
      {"positional into options", {{"id", 1}, {"method", "zz_rpc_echo"}, {"params", {1, 2, 3}}}, {{"a", 1}, {"b", 2}, {"c", 3}}, nullptr},
      {"named", {{"id", 1}, {"method", "zz_rpc_echo"}, {"params", {{"b", "x"}, {"a", "y"}, {"c", 9}}}},
       {{"b", "x"}, {"a", "y"}, {"c", 9}}, nullptr},
      {"too many", {{"id", 1}, {"method", "zz_rpc_echo"}, {"params", {1, 2, 3, 4}}}, nullptr, "positional arguments"},
      {"missing", {{"id", 1}, {"method", "zz_rpc_echo"}, {"params", {{"a", 1}}}}, nullptr, "missing required argument"},
      {"raises", {{"id", 1}, {"method", "zz_rpc_fail"}}, nullptr, "boom"},
      {"wallet not open", {{"id", 1}, {"method", "zz_rpc_wallet"}, {"params", {{"wallet", "/nowhere"}}}}, nullptr,
       "wallet not loaded"},
      {"unknown cmdline command", {{"id", 1}, {"method", "run_cmdline"}, {"params", {{{"cmd", "zz_nope"}}}}}, nullptr,
       "zz_nope"},
  };
  // Starts before the calls so that the server's messages for the failing rows are captured.
  LogCapture log(true);
  for (const auto& c : cases) {
    Reply r = call(c.request);
    ASSERT_EQ(r.status, 200) << c.what;
    json body = r.body_json();
    EXPECT_EQ(body["id"], 1) << c.what;
    EXPECT_EQ(body["jsonrpc"], "2.0") << c.what;
    if (c.error_part == nullptr) {
      EXPECT_EQ(body["result"], c.result) << c.what;
      EXPECT_FALSE(body.contains("error")) << c.what;
    } else {
      // A reply has either "result" or "error", not both.
      EXPECT_FALSE(body.contains("result")) << c.what;
      EXPECT_EQ(body["error"]["code"], 1) << c.what;
      EXPECT_NE(body["error"]["message"].get<std::string>().find(c.error_part), std::string::npos)
          << c.what << ": " << body;
    }
  }
  EXPECT_TRUE(log.contains("internal error while executing RPC"));
  EXPECT_EQ(call({{"id", 1}, {"method", "zz_rpc_fail"}}).body_json()["error"]["message"], "boom");
}

// Values that arrive as text are decoded as JSON where that works: "1" becomes 1, "true" becomes
// true, and "hello" stays text. An option that is absent arrives as null, not as the default 5
// that a direct call would fill in. Command errors are returned inside "result" under the key
// "error", not as JSON-RPC errors.
TEST_F(DaemonRpc, RunCmdline) {
  start_server();
  struct Case {
    const char* what;
    json options;
    json result;
  };
  const std::vector<Case> cases = {
      {"decoded arguments", {{"cmd", "zz_rpc_echo"}, {"a", "1"}, {"b", "[2, \"x\"]"}, {"c", 4}},
       {{"a", 1}, {"b", {2, "x"}}, {"c", 4}}},
      {"text stays text, absent option is no value", {{"cmd", "zz_rpc_echo"}, {"a", "hello"}, {"b", "true"}},
       {{"a", "hello"}, {"b", true}, {"c", nullptr}}},
      {"command error", {{"cmd", "zz_rpc_fail"}}, {{"error", "boom"}}},
      // An empty "error" would be printed as a result, with status 0.
      {"command error without a text", {{"cmd", "zz_rpc_silent"}}, {{"error", "TimeoutError"}}},
      {"wallet not open", {{"cmd", "zz_rpc_wallet"}, {"wallet_path", "/nowhere"}}, {{"error", "wallet not loaded"}}},
  };
  for (const auto& c : cases) {
    Reply positional = call({{"id", "p"}, {"method", "run_cmdline"}, {"params", json::array({c.options})}});
    ASSERT_EQ(positional.status, 200) << c.what;
    EXPECT_EQ(positional.body_json()["result"], c.result) << c.what;
    // The same options passed by parameter name have to give the same result as the single
    // positional argument above.
    Reply named = call({{"id", "n"}, {"method", "run_cmdline"}, {"params", {{"config_options", c.options}}}});
    EXPECT_EQ(named.body_json()["result"], c.result) << c.what;
  }
}

TEST_F(DaemonRpc, GuiRequest) {
  start_server();
  // Without a GuiRequest callback the answer is a refusal, and it comes as an ordinary result
  // text, not as a JSON-RPC error.
  EXPECT_EQ(call({{"id", 1}, {"method", "gui"}, {"params", {json::object()}}}).body_json()["result"],
            "Error: Vantorel is running in daemon mode. Please stop the daemon first.");
  stop_server();
  // stop_server does not remove the file, and start_server insists that there is none.
  fs::remove(lockfile());
  json seen;
  start_server([&](const json& options) -> json {
    // Written while the server handles the request, and read by the test after the reply has come
    // back, so the two do not overlap.
    seen = options;
    return "ok";
  });
  EXPECT_EQ(call({{"id", 1}, {"method", "gui"}, {"params", {{{"url", "litecoin:x"}}}}}).body_json()["result"], "ok");
  EXPECT_EQ(seen, json({{"url", "litecoin:x"}}));
}

TEST_F(DaemonRpc, InvalidRequests) {
  start_server();
  // These bodies get one and the same answer, whether the JSON is broken, the id or method is
  // missing or of the wrong type, the method is unknown, or params is neither array nor object.
  const std::vector<std::string> bodies = {
      "not json SECRET-MARKER",
      "[]",
      R"("text")",
      R"({"id": 1})",
      R"({"method": "ping"})",
      R"({"id": 1, "method": 7})",
      R"({"id": 1, "method": "no_such_method", "params": ["SECRET-MARKER"]})",
      R"({"id": 1, "method": "ping", "params": 5})",
      R"({"id": 1, "method": "ping", "params": "SECRET-MARKER"})",
  };
  LogCapture log(true);
  for (const auto& body : bodies) {
    Reply r = post(port, body, auth());
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(r.body, "Invalid Request") << body;
  }
  EXPECT_TRUE(log.contains("invalid request"));
  // The log says that a request was invalid but does not quote it, since parameters can hold
  // passwords or keys.
  EXPECT_FALSE(log.contains("SECRET-MARKER"));
}

// The failures are produced one after another on the same server, and the closing ping shows that
// none of them has stopped it.
TEST_F(DaemonRpc, HttpLevelFailuresKeepTheServerServing) {
  start_server();
  EXPECT_EQ(post(port, kPing, auth(), "/other").status, 404);
  Reply get = post(port, "", auth(), "/", http::verb::get);
  EXPECT_EQ(get.status, 405);

  // The first 12 characters are "HTTP/1.1 " and the three-digit status. These raw requests carry
  // no credentials, so 400 and 413 are decided before the login is checked. The announced 16777217
  // bytes are 16 * 1024 * 1024 plus one.
  EXPECT_EQ(raw_exchange(port, "NOT HTTP AT ALL\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  // Announced body above 16 MiB: refused before it is read.
  EXPECT_EQ(raw_exchange(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n{").substr(0, 12),
            "HTTP/1.1 413");
  // A body just at the limit is read (and is no valid request).
  EXPECT_EQ(post(port, std::string(16 * 1024 * 1024, ' '), auth()).status, 500);
  EXPECT_EQ(post(port, kPing, auth()).status, 200);
}

// A refused request is answered as soon as its header is in: nothing of a
// large body is waited for or kept, and a small one is dropped so that the
// connection carries on.
TEST_F(DaemonRpc, CredentialsAreCheckedBeforeTheBodyIsRead) {
  start_server();
  // Eight million bytes are below the 16 MiB limit, so a refusal of these requests comes from the
  // credentials and not from the size.
  const std::string big_header = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n";
  struct Case {
    const char* what;
    std::string bytes;  // sent, then the client waits for the server to close
    std::vector<std::string> statuses;
    bool continued;     // a "100 Continue" was sent
  };
  // The rows with a large body send one byte of it or none, so an answer proves that the server
  // did not wait for the rest. In the row with two requests, the five bytes "hello" must be
  // skipped, or they would be read as the start of the second request.
  const std::vector<Case> cases = {
      {"no credentials, large body not sent", big_header + "\r\n{", {"401"}, false},
      {"wrong password, large body not sent",
       big_header + "Authorization: " + auth("alice", "nope") + "\r\n\r\n{", {"403"}, false},
      {"no credentials, waits for 100-continue", big_header + "Expect: 100-continue\r\n\r\n", {"401"}, false},
      {"two small refused requests on one connection",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloPOST / HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\nContent-Length: 5\r\n\r\nhello",
       {"401", "401"}, false},
      {"valid credentials, 100-continue, then the body",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\nAuthorization: " + auth() +
           "\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing,
       {"100", "200"}, true},
  };
  // As long as raw_exchange's own limit, so that an idle close cannot stand in for the prompt
  // close the test looks for.
  server->set_idle_timeout(20s);
  for (const auto& c : cases) {
    // raw_exchange gives up after 20 s; a server that waited for the body
    // would time out here rather than answer.
    const std::string got = raw_exchange(port, c.bytes);
    std::vector<std::string> statuses;
    // Collects the status of each reply on the connection: "HTTP/1.1 " has 9 characters, so at + 9
    // is where the three digits start. "HTTP/1.1 100 Continue" gives "100".
    for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
      statuses.push_back(got.substr(at + 9, 3));
    EXPECT_EQ(statuses, c.statuses) << c.what << ": " << got;
    EXPECT_EQ(got.find("100 Continue") != std::string::npos, c.continued) << c.what;
  }
  EXPECT_EQ(post(port, kPing, auth()).status, 200);
}

TEST_F(DaemonRpc, ConnectionsFromOneAddressBeyondItsShareGet503) {
  start_server();
  EXPECT_EQ(server->max_connections(), kRpcMaxConnections);
  EXPECT_EQ(server->max_connections_per_address(), kRpcMaxConnectionsPerAddress);
  // With a share of one, the single idle connection below is enough to fill the address.
  server->set_max_connections_per_address(1);
  asio::io_context io;
  tcp::socket idle(io);
  idle.open(tcp::v4());
  idle.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // connect() can return before the server has accepted, so the test waits until the connection is
  // counted; otherwise the next one could take the place.
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 1; }, 5000ms));
  // Asks the server to close after the reply, because raw_exchange reads until the connection
  // ends.
  const std::string ping = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + auth() +
                           "\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing;
  struct Case {
    const char* source;
    const char* status;
  };
  // The held connection's address is full; any other has its own share.
  for (const Case& c : {Case{"127.0.0.1", "503"}, Case{"127.0.0.2", "200"}, Case{"127.0.0.3", "200"}}) {
    EXPECT_EQ(raw_exchange(port, ping, c.source).substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.source;
  }
  idle.close();
  // The server notices the close some time later, and the place is free again just after that.
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 0; }, 5000ms));
  EXPECT_EQ(raw_exchange(port, ping, "127.0.0.1").substr(0, 12), "HTTP/1.1 200");
}

// A server that cannot bind says which one and where, and a server built
// while a daemon starts its listeners reports it there too.
TEST_F(DaemonRpc, APortInUseIsAListenErrorNamingTheAddress) {
  // Holds the port, so binding to it again must fail.
  test_support::SilentListener taken;
  // Declared before the server, so that it is still there when the server is destroyed.
  ListenerStarts starts;
  std::unique_ptr<AuthenticatedServer> tower;
  {
    // The scope is over before the server listens. Being constructed inside it is what ties the
    // server to starts, so the later failure is still recorded there.
    ListenerStarts::Scope scope(starts);
    tower = std::make_unique<AuthenticatedServer>("u", "p", "lnwatcher.WatchTowerServer");
  }
  ASSERT_EQ(starts.size(), 1u);
  std::function<void(const std::string&, std::uint16_t)> on_listening;
  auto done = run_coroutine_threadsafe(*loop, tower->listen_and_serve("127.0.0.1", taken.port(), on_listening));
  // Makes sure that get() below returns or throws at once instead of blocking the test.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const std::string expected =
      "the watch tower server cannot listen on 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use";
  try {
    done.get();
    ADD_FAILURE() << "no error";
  } catch (const ListenError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  // A failed start counts as settled too, so nobody is left waiting for a listener that will not
  // come.
  EXPECT_TRUE(starts.settled());
  EXPECT_EQ(starts.failures(), std::vector<std::string>{expected});
}

TEST_F(DaemonRpc, ConnectionsBeyondTheCapGet503) {
  start_server();
  server->set_max_connections(2);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // Both connections must be counted before the third is made, or it could be let in.
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 2; }, 5000ms));
  Reply busy = post(port, kPing, auth());
  // The cap applies to the connection itself: valid credentials do not help, and the server closes
  // after the reply.
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "Service Unavailable");
  EXPECT_EQ(busy.headers["Connection"], "close");
  // Closing one of the two frees one place, which the next request uses.
  idle[0]->close();
  ASSERT_TRUE(wait_until([&] { return server->active_connections() == 1; }, 5000ms));
  EXPECT_EQ(post(port, kPing, auth()).status, 200);
  idle.clear();
  EXPECT_TRUE(wait_until([&] { return server->active_connections() == 0; }, 5000ms));
}

TEST_F(DaemonRpc, KeepAliveAndIdleClose) {
  start_server();
  server->set_idle_timeout(200ms);
  // Two requests on one connection, then the server closes it when idle.
  const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth() +
                          "\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing;
  // Both requests go out in a single write and neither asks for a close. The call therefore
  // returns when the server has answered both and then closed the idle connection.
  const std::string got = raw_exchange(port, req + req);
  std::size_t count = 0;
  for (std::size_t at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

// A connection must bring its whole request header within the limit, from
// its accept or from the end of the previous reply; one that does not is
// closed without a reply, and a prompt client is still served.
TEST_F(DaemonRpc, RequestHeaderMustArriveInTime) {
  start_server();
  // Set on the running server, ahead of the connections it is meant for.
  server->set_request_header_timeout(200ms);
  const std::string ping = "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth() +
                           "\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing;
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t replies;
  };
  // In the last row the first header comes in time and is answered. The limit then starts anew,
  // and the silence that follows ends the connection after one reply.
  const std::vector<Case> cases = {
      {"nothing sent", "", 0},
      {"half a header", "POST / HTTP/1.1\r\nHost: x\r\nContent-Len", 0},
      {"one request, then silence on the kept connection", ping, 1},
  };
  for (const auto& c : cases) {
    // raw_exchange waits until the server closes (giving up after 20 s).
    const auto started = std::chrono::steady_clock::now();
    const std::string got = raw_exchange(port, c.bytes);
    std::size_t replies = 0;
    for (std::size_t at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1))
      ++replies;
    EXPECT_EQ(replies, c.replies) << c.what << ": " << got;
    // Far above the 200 ms limit but below the 20 s at which raw_exchange gives up, so the close
    // must have come from the server in good time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
  }
  EXPECT_TRUE(wait_until([&] { return server->active_connections() == 0; }, 5000ms));
  EXPECT_EQ(post(port, kPing, auth()).status, 200);
}

// The requests come from a single address and may be open together, so a default per-address share
// below fifty could turn some replies into 503. Distinct ids and parameters show that no reply
// reaches the wrong caller: request 3 must get a = 3 and b = -3.
TEST_F(DaemonRpc, FiftyConcurrentRequests) {
  start_server();
  constexpr int kCount = 50;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kCount; ++i) {
    // i is captured by value, as the loop moves on while the tasks run. The requests share no
    // client state, since http_exchange uses a context of its own.
    replies.push_back(std::async(std::launch::async, [this, i] {
      return post(port, json{{"id", i}, {"method", "zz_rpc_echo"}, {"params", {i, -i}}}.dump(), auth());
    }));
  }
  for (int i = 0; i < kCount; ++i) {
    Reply r = replies[static_cast<std::size_t>(i)].get();
    ASSERT_EQ(r.status, 200);
    json body = r.body_json();
    EXPECT_EQ(body["id"], i);
    EXPECT_EQ(body["result"]["a"], i);
    EXPECT_EQ(body["result"]["b"], -i);
  }
}

// ---------------------------------------------------------------------------
// The client and the lockfile against a running server

TEST_F(DaemonRpc, RequestAgainstRunningServer) {
  start_server();
  EXPECT_EQ(request(*config, "ping"), true);
  EXPECT_EQ(request(*config, "zz_rpc_echo", json::array({1, 2})), json({{"a", 1}, {"b", 2}, {"c", 5}}));
  EXPECT_EQ(request(*config, "run_cmdline", json::array({json{{"cmd", "zz_rpc_fail"}}})), json({{"error", "boom"}}));
  // A JSON-RPC error and an HTTP error come back as texts; the client's
  // form marks them as errors, and only them.
  EXPECT_EQ(request(*config, "zz_rpc_fail"), "Error: {'code': 1, 'message': 'boom'}");
  struct Case {
    const char* method;
    json params;
    json value;
    bool error;
  };
  // The flag marks a JSON-RPC or HTTP error. A command's own text that begins with "Error: " is a
  // plain result, and so is the {"error": ...} object from run_cmdline.
  const std::vector<Case> cases = {
      {"ping", json::array(), true, false},
      {"zz_rpc_text", json::array(), "Error: a text result", false},
      {"zz_rpc_fail", json::array(), "Error: {'code': 1, 'message': 'boom'}", true},
      {"run_cmdline", json::array({json{{"cmd", "zz_rpc_fail"}}}), json{{"error", "boom"}}, false},
  };
  for (const auto& c : cases) {
    const RpcReply reply = forward_request(*config, c.method, c.params);
    EXPECT_EQ(reply.value, c.value) << c.method;
    EXPECT_EQ(reply.error, c.error) << c.method;
  }
  // Changes what the client sends; the running server keeps the credentials it started with, hence
  // the refusal.
  config->set_key("rpcpassword", "not-the-servers");
  EXPECT_EQ(request(*config, "ping"), "Error: Forbidden");
  const RpcReply refused = forward_request(*config, "ping");
  EXPECT_EQ(refused.value, "Error: Forbidden");
  EXPECT_TRUE(refused.error);
}

// A live instance (this process holds the lock and is the pid named) whose
// server refuses connections.
TEST_F(DaemonRpc, RefusedConnectionWithOldOrYoungLockfile) {
  const std::uint16_t unused = test::unused_loopback_port();
  std::optional<int> fd = get_file_descriptor(*config);
  ASSERT_TRUE(fd.has_value());
  // Kept in the fixture so that the lock lasts for the whole test and is released by TearDown.
  lock_fd = *fd;
  const long long self = ::getpid();
  LogCapture log(true);
  // Ten seconds old and held by this very process: the instance counts as live, but a refused
  // connection is final for a file of that age.
  write_file(lockfile(), lockfile_text("127.0.0.1", unused, now_seconds() - 10, self));
  EXPECT_THROW(request(*config, "ping"), DaemonNotRunning);
  EXPECT_TRUE(log.contains("failed to connect to JSON-RPC server "));

  write_file(lockfile(), "(('127.0.0.1', " + std::to_string(unused) + "), None, " + std::to_string(self) + ")");
  EXPECT_THROW(request(*config, "ping"), DaemonNotRunning);

  // A young lockfile is retried once a second until it is old.
  write_file(lockfile(), lockfile_text("127.0.0.1", unused, now_seconds(), self));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(request(*config, "ping"), DaemonNotRunning);
  // At least one pause of a second has to pass before the client gives up, which shows that it
  // tried again.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

using vantorel::test_support::ended_pid;
using vantorel::test_support::SilentListener;

// Whoever answers on the address of a lockfile that no live instance holds
// gets nothing: no connection, no credentials.
TEST_F(DaemonRpc, StaleLockfileGetsNoRequest) {
  SilentListener listener;
  const long long self = ::getpid();
  struct Case {
    const char* what;
    std::optional<long long> pid;
    bool locked;
    bool live;
  };
  // An instance is live when the file names a running process and is also locked. Each of the two
  // without the other is not enough, since a pid can be in use by another process and a lock can
  // belong to someone who has not named itself.
  const std::vector<Case> cases = {
      {"earlier pair form, not locked", std::nullopt, false, false},
      {"earlier pair form, locked", std::nullopt, true, false},
      {"ended process, not locked", ended_pid(), false, false},
      {"ended process, locked by another", ended_pid(), true, false},
      {"running process, not locked", self, false, false},
      {"running process, locked", self, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = -1;
    if (c.locked) {
      // Must come before the file is written, because taking the descriptor creates or empties the
      // lockfile.
      std::optional<int> taken = get_file_descriptor(*config);
      ASSERT_TRUE(taken.has_value());
      fd = *taken;
    }
    // Dated ten seconds back so that the waiting granted to a young lockfile plays no part.
    write_file(lockfile(), lockfile_text("127.0.0.1", listener.port(), now_seconds() - 10, c.pid));
    const auto contents = read_lockfile(lockfile());
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(lockfile_is_live(lockfile(), *contents), c.live);
    if (c.live) {
      // Trusted: the call goes out (and nobody answers it).
      bool not_running = false;
      // The listener does not answer, so the call runs into its 0.5 s limit. Any error is fine
      // here except DaemonNotRunning, which would mean that the instance was not taken for live.
      try {
        request(*config, "ping", json::array(), 0.5);
      } catch (const DaemonNotRunning&) {
        not_running = true;
      } catch (const std::exception&) {
      }
      EXPECT_FALSE(not_running);
      const auto seen = listener.connections();
      // The live row is the last, so a single connection also confirms that the rows before it
      // made none.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_NE(seen[0].find("Authorization: Basic"), std::string::npos) << seen[0];
    } else {
      EXPECT_THROW(request(*config, "ping", json::array(), 0.5), DaemonNotRunning);
      EXPECT_TRUE(listener.connections().empty());
    }
    // The lock and the file are both cleared so that the next row starts from nothing.
    if (fd >= 0) ::close(fd);
    fs::remove(lockfile());
  }
}

TEST_F(DaemonRpc, ConcurrentTakersGetOneDescriptor) {
  constexpr int kTakers = 6;
  std::promise<void> go;
  // One gate for all takers, so that they start as close together as possible and really compete
  // for the file.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::optional<int>>> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.push_back(std::async(std::launch::async, [this, start] {
      start.wait();
      return get_file_descriptor(*config);
    }));
  }
  go.set_value();
  // The one that takes the lock returns at once; the others wait for it to
  // name itself, as a starting daemon does once it listens.
  std::size_t first = 0;
  // Polls the futures without blocking until one is ready, and notes which one it was for the
  // steps below.
  ASSERT_TRUE(wait_until([&] {
    for (std::size_t i = 0; i < takers.size(); ++i) {
      if (takers[i].wait_for(0s) == std::future_status::ready) {
        first = i;
        return true;
      }
    }
    return false;
  }, 10000ms));
  const std::optional<int> winner = takers[first].get();
  ASSERT_TRUE(winner && *winner >= 0);
  // Names this running process, and the winner still holds the lock, so the waiting takers see a
  // live instance and give up.
  const std::string text = lockfile_text("127.0.0.1", 1, now_seconds(), ::getpid());
  // Writes through the descriptor that holds the lock, from offset 0, as a daemon does that has
  // started to listen.
  ASSERT_EQ(::pwrite(*winner, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  for (std::size_t i = 0; i < takers.size(); ++i) {
    // The winner's future has been consumed by get() above and may not be used again.
    if (i == first) continue;
    ASSERT_EQ(takers[i].wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(takers[i].get().has_value());
  }
  EXPECT_EQ(read_file(lockfile()), text);
  ::close(*winner);
  // Given up, the file is stale: the next taker empties it.
  auto next = get_file_descriptor(*config);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(read_file(lockfile()), "");
  ::close(*next);
}

TEST_F(DaemonRpc, FileDescriptorCreatesTheLockfile) {
  auto fd = get_file_descriptor(*config);
  ASSERT_TRUE(fd.has_value());
  EXPECT_GE(*fd, 0);
  ::close(*fd);
  // The descriptor is already closed: the file stays behind with mode 0644 and is not removed with
  // it.
  EXPECT_EQ(fs::status(lockfile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(DaemonRpc, StaleLockfilesAreTakenOver) {
  const std::uint16_t unused = test::unused_loopback_port();
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"address of a gone instance", lockfile_text("127.0.0.1", unused, now_seconds() - 10)},
      {"old unparsable file", "garbage"},
      {"old empty file", ""},
  };
  for (const auto& c : cases) {
    write_file(lockfile(), c.text);
    // Two of these texts contain no time, so the age has to come from the file itself. Freshly
    // written, they would pass for an instance that is still starting.
    fs::last_write_time(lockfile(), fs::file_time_type::clock::now() - 10s);
    auto fd = get_file_descriptor(*config);
    ASSERT_TRUE(fd.has_value()) << c.what;
    ::close(*fd);
    // The old content is cleared when the file is taken, so a reader cannot mistake it for the
    // address of the new owner.
    EXPECT_EQ(read_file(lockfile()), "") << c.what;
  }
}

TEST_F(DaemonRpc, RunningInstanceKeepsItsLockfile) {
  start_server();
  const std::string text = read_file(lockfile());
  // No descriptor means that another instance is running. The refusal must leave the file
  // untouched, or clients would lose the address of that instance.
  EXPECT_FALSE(get_file_descriptor(*config).has_value());
  EXPECT_EQ(read_file(lockfile()), text);
}

TEST_F(DaemonRpc, YoungUnparsableLockfileIsNotDeleted) {
  start_server();
  const std::string text = read_file(lockfile());
  // An instance that is starting: the file exists but holds no address yet.
  write_file(lockfile(), "");
  // Runs on another thread because the call waits while the file is young and empty.
  auto taker = std::async(std::launch::async, [this] { return get_file_descriptor(*config); });
  // Gives the taker time to come upon the empty file before the address is put back.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fs::exists(lockfile()));
  write_file(lockfile(), text);
  ASSERT_EQ(taker.wait_for(20s), std::future_status::ready);
  // With the address back in place the taker recognises the running server and gives up, leaving
  // the text as it was.
  EXPECT_FALSE(taker.get().has_value());
  EXPECT_EQ(read_file(lockfile()), text);
}
