/*
 * Serves commands as JSON-RPC over HTTP, with optional TLS, and holds the client side that calls
 * them. get_file_descriptor claims the lockfile, CommandsServer takes over that descriptor, and
 * run() writes address, time and pid into the file once the listener is bound, where
 * forward_request reads them. On the server a connection passes from listen_and_serve to
 * serve_stream, which has the credentials checked by authorize before it accepts the body and then
 * hands that body to dispatch. Both ends take user and password from a config through
 * get_rpc_credentials. The method table, the credentials and the TLS context are shared under
 * mutex_, which is released before a handler runs.
 */
#include "app/daemon_rpc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/asyncio.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/http_session.h"
#include "core/literal.h"
#include "core/net_accept.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/util.h"

namespace vantorel {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

NamedLogger& daemon_logger() { return get_logger("daemon"); }

// Wall clock time, because the value goes into the lockfile and is compared by another process; a
// steady clock has no meaning outside its own machine run.
double unix_time_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The literal notation's repr of a truth value, for credential texts.
bool is_plain_number(const json& value) {
  // Decimals have their own JSON form that is_number() does not cover, so they need the second
  // test.
  return value.is_number() || is_json_decimal(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

std::optional<std::string> rpc_credential_text(const json& value) {
  // Null means the key is not set and is kept apart from an empty text; get_rpc_credentials is
  // what treats both as missing.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  // A number in the config has to equal what a client sends as text: 1234 becomes "1234", and a
  // decimal is written as bare digits without quotes around it.
  if (is_plain_number(value)) {
    JsonWriteOptions options;
    options.decimals_as_text = false;
    return json_dumps(value, options);
  }
  // Truth values end up here as well, since nlohmann's is_number() is false for them.
  return to_literal(value);
}

// Returns the configured pair, or makes a new one and stores it in the config. Callers can
// therefore rely on both texts being non-empty, but must expect the config to be changed by the
// call.
std::pair<std::string, std::string> get_rpc_credentials(SimpleConfig& config) {
  std::optional<std::string> user = rpc_credential_text(config.get("rpcuser"));
  std::optional<std::string> password = rpc_credential_text(config.get("rpcpassword"));
  if (user && user->empty()) user.reset();
  if (password && password->empty()) password.reset();
  // One missing half replaces both: a configured user without a password is overwritten by "user"
  // as well, so the pair in the config always belongs together.
  if (!user || !password) {
    user = "user";
    const Decimal::Int bound = Decimal::Int(1) << 128;
    Decimal::Int k = randrange(bound);
    // The number is laid out big-endian with leading zeros kept, so the encoded length does not
    // vary. For k = 0x0102 the loop puts 0x02 in raw[15], 0x01 in raw[14] and zero in the rest.
    Bytes raw(16);
    for (int i = 15; i >= 0; --i) {
      raw[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<unsigned>(k & 0xff));
      k >>= 8;
    }
    std::string encoded = base64_encode(raw);
    // Turns the standard base64 alphabet into the URL-safe one. The padding stays, so 16 bytes
    // give 24 characters of which the last two are '='.
    for (char& c : encoded) {
      if (c == '+') c = '-';
      else if (c == '/') c = '_';
    }
    password = encoded;
    // The first call only changes the value in memory; the save is asked for once, with the
    // second, when both halves are in place.
    config.set_key("rpcuser", *user, /*save=*/false);
    config.set_key("rpcpassword", *password, /*save=*/true);
  }
  return {*user, *password};
}

// ---------------------------------------------------------------------------
// Lockfile

std::string get_lockfile(const SimpleConfig& config) {
  // Server and client both take the path from here, so they find each other only if their configs
  // have the same path().
  return (std::filesystem::path(config.path()) / "daemon").string();
}

std::string lockfile_text(const std::string& host, std::uint16_t port, double time,
                          std::optional<long long> pid) {
  LiteralWriteOptions options;
  options.arrays_as_tuples = true;
  json value = json::array({json::array({host, port}), time});
  if (pid) value.push_back(*pid);
  return to_literal(value, options);
}

// Returns the contents only if the whole text has the expected shape. A file that is absent,
// empty, half written or malformed gives nullopt, so callers cannot tell these cases apart and
// treat them alike.
std::optional<LockfileContents> read_lockfile(const std::string& path) {
  constexpr std::size_t kMaxLockfileSize = 4096;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than allowed is asked for, so that an oversized file shows itself: 4096 bytes
    // read is accepted, 4097 is refused, and no more than that is ever loaded.
    std::string text(kMaxLockfileSize + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxLockfileSize) return std::nullopt;
    LiteralLimits limits;
    // The expected value is a tuple inside a tuple, so this depth leaves room for it while
    // stopping deeply nested text early.
    limits.max_depth = 4;
    const json value = literal_eval(text, limits);
    // Two elements mean that no pid was recorded. That still parses, but lockfile_is_live then
    // answers false.
    if (!value.is_array() || (value.size() != 2 && value.size() != 3)) return std::nullopt;
    const json& address = value[0];
    const json& time = value[1];
    std::optional<long long> pid;
    if (value.size() == 3) {
      const json& given = value[2];
      if (!given.is_number_integer()) return std::nullopt;
      const auto number = given.get<long long>();
      // Checked before the value is used as a pid_t: a larger number would change when narrowed
      // and name some other process.
      if (number <= 0 || number > std::numeric_limits<pid_t>::max()) return std::nullopt;
      pid = number;
    }
    if (!address.is_array() || address.size() != 2) return std::nullopt;
    if (!address[0].is_string() || !address[1].is_number_integer()) return std::nullopt;
    const auto port = address[1].get<long long>();
    // The range test has to come before the cast below, which would turn 65536 into port 0.
    if (port < 0 || port > 65535) return std::nullopt;
    LockfileContents out;
    out.host = address[0].get<std::string>();
    out.port = static_cast<std::uint16_t>(port);
    out.pid = pid;
    // A null time is valid and means unknown; forward_request then gives up at the first failed
    // connection instead of trying again.
    if (time.is_null()) {
      out.time = std::nullopt;
    } else if (time.is_number()) {
      out.time = time.get<double>();
    } else if (is_json_decimal(time)) {
      out.time = std::stod(json_to_decimal(time).to_sci_string());
    } else {
      return std::nullopt;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Whether some descriptor holds a lock on the file: a shared lock can be
// taken only when nobody holds the exclusive one.  Any failure to look
// counts as not held.
bool lock_is_held(const std::string& path) {
  // flock needs no write access, so opening for reading is enough. O_NOFOLLOW makes the open fail
  // on a symbolic link, which counts as not held.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    held = errno == EWOULDBLOCK;
    break;
  }
  ::close(fd);  // also gives up the shared lock
  return held;
}

// Whether a process runs under that id and this user may signal it.
bool process_runs(long long pid) {
  // kill() takes zero and negative ids as process groups, so those must not reach it. Signal 0
  // sends nothing and only runs the existence and permission checks.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Whether the descriptor and the path are still the same file.
bool same_file(int fd, const std::string& path) {
  struct stat by_fd {};
  struct stat by_path {};
  // lstat does not follow links, so a link put at the path is compared as itself. A path that has
  // vanished makes the call fail and counts as a different file.
  if (::fstat(fd, &by_fd) != 0 || ::lstat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// The error number is an argument because callers close the descriptor first, and that call may
// overwrite errno.
[[noreturn]] void lockfile_failure(const std::string& what, const std::string& path, int error) {
  throw FileSystemError(error, fmt::format("cannot {} lockfile {}: {}", what, path, std::strerror(error)));
}

}  // namespace

// All three conditions must hold. A pid alone proves little, as the system may have given it to
// another process since, and a lock alone does not say whether the recorded address belongs to its
// holder.
bool lockfile_is_live(const std::string& path, const LockfileContents& contents) {
  return contents.pid && process_runs(*contents.pid) && lock_is_held(path);
}

// Returns an open descriptor with the exclusive lock on an emptied lockfile, or nullopt if another
// instance counts as running. Errors other than a lock held elsewhere throw FileSystemError. The
// caller owns the descriptor.
std::optional<int> get_file_descriptor(SimpleConfig& config) {
  const std::string path = get_lockfile(config);
  // How long an instance that holds the lock may take to write its address
  // before it counts as running anyway.
  constexpr auto kStartingInstanceWait = std::chrono::seconds(3);
  // A steady clock keeps the wait at three seconds even if the system time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kStartingInstanceWait;
  for (;;) {
    // O_TRUNC is left out on purpose: the lock is not held yet, and truncating here would wipe the
    // address another instance has written. The file is emptied further down, after the lock is
    // won.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EINTR) continue;
      lockfile_failure("create", path, errno);
    }
    int lock_error = 0;
    // Non-blocking, so that a held lock leads to the checks below and not to an endless wait. An
    // interrupted call is simply repeated.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      lock_error = errno;
      break;
    }
    if (lock_error == 0) {
      // Between open and flock the path may have come to name another file. Without this test two
      // processes could each hold a lock, on two different files, and both believe they had won.
      if (!same_file(fd, path)) {
        // Removed or replaced by its owner meanwhile: the lock is on a file
        // that nobody looks at any more.
        ::close(fd);
        continue;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno != 0 ? errno : EINVAL;
        ::close(fd);
        lockfile_failure("use", path, error);
      }
      // Whatever an earlier instance left is stale now.  The mode must not
      // depend on the process's umask.
      if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        lockfile_failure("empty", path, error);
      }
      ::fchmod(fd, 0644);
      return fd;
    }
    ::close(fd);
    if (lock_error != EWOULDBLOCK) lockfile_failure("lock", path, lock_error);
    // Another descriptor holds the lock: a running instance, one that is
    // starting and has not written its address yet, or a client that
    // looks at the lock for a moment.
    const std::optional<LockfileContents> contents = read_lockfile(path);
    // A complete and live entry settles the matter at once; the remaining cases are polled until
    // the deadline.
    if (contents && lockfile_is_live(path, *contents)) return std::nullopt;
    // Once the time is up a lock still held counts as a running instance, even if no usable
    // address was ever read.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // With 50 ms between attempts, three seconds allow for roughly 60 tries, enough to outlast a
    // client that holds its shared lock for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---------------------------------------------------------------------------
// Client

namespace {

// The call JsonRPCClient makes, and its reading of the reply, keeping
// apart what it folds into one text: an error answer and a result.
boost::asio::awaitable<RpcReply> forward_call(std::string url, std::string user, std::string password,
                                              std::string endpoint, json args, double timeout_seconds) {
  HttpSession session =
      make_http_session(nullptr, std::nullopt, HttpSession::Duration(timeout_seconds));
  session.set_basic_auth(user, password);
  json body = json::object();
  body["jsonrpc"] = "2.0";
  // Each HTTP request carries a single call, so a constant id is enough.
  body["id"] = "1";
  body["method"] = std::move(endpoint);
  body["params"] = std::move(args);
  JsonWriteOptions options;
  options.decimals_as_text = false;  // decimals travel as JSON numbers
  HttpHeaders headers;
  headers.emplace_back("Content-Type", "application/json");
  const HttpResponse resp = co_await session.post(std::move(url), json_dumps(body, options), std::move(headers));
  RpcReply out;
  // Refusals by the server, such as 401, 403 or 500, carry plain text and not JSON, so they must
  // be handled before the body is decoded.
  if (resp.status != 200) {
    out.value = std::string("Error: ") + resp.body;
    out.error = true;
    co_return out;
  }
  const json reply = json_decode(std::string_view(resp.body));
  if (!reply.is_object()) throw HttpClientError("invalid JSON-RPC reply");
  // A reply may carry an "error" key that is null; only a truthy value counts as an error. If
  // there is neither an error nor a result, out.value keeps its default.
  if (auto err = reply.find("error"); err != reply.end() && json_truth(*err)) {
    out.value = std::string("Error: ") + to_literal(*err);
    out.error = true;
  } else if (auto res = reply.find("result"); res != reply.end()) {
    out.value = *res;
  }
  co_return out;
}

std::string url_for(const std::string& host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}/", ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
}

}  // namespace

// Drops the error flag: a failed call comes back as an ordinary string starting with "Error: ".
// Callers that must tell it from a result use forward_request.
json request(SimpleConfig& config, const std::string& endpoint, const json& args, double timeout_seconds) {
  return forward_request(config, endpoint, args, timeout_seconds).value;
}

// Reads the lockfile, calls the address in it and blocks until the reply is there. The lockfile is
// read anew on every pass, so a daemon that has restarted on another port meanwhile is found.
RpcReply forward_request(SimpleConfig& config, const std::string& endpoint, const json& args,
                         double timeout_seconds) {
  const std::string lockfile = get_lockfile(config);
  for (;;) {
    const std::optional<LockfileContents> contents = read_lockfile(lockfile);
    if (!contents) throw DaemonNotRunning("");
    // Whoever answers on the address of a stale lockfile may be anybody:
    // it gets neither a request nor the credentials.
    if (!lockfile_is_live(lockfile, *contents)) throw DaemonNotRunning("");
    const auto [user, password] = get_rpc_credentials(config);
    std::shared_ptr<EventLoop> loop = get_event_loop();
    if (!loop) throw std::logic_error("request: no event loop");
    // The wait below blocks this thread. On the loop's own thread the coroutine could then never
    // run, and the call would sit there until the timeout.
    assert_not_on_loop_thread(*loop, "request");
    // The coroutine takes all arguments by value. If the wait below times out this function is
    // left while the coroutine may still be running on the loop thread, so it must not refer to
    // anything here. Null args are sent as an empty list.
    std::future<RpcReply> reply = run_coroutine_threadsafe(
        *loop, forward_call(url_for(contents->host, contents->port), user, password, endpoint,
                            args.is_null() ? json::array() : args, timeout_seconds));
    // A second limit beside the session's own timeout; it also covers a loop that does not get
    // round to running the coroutine.
    if (reply.wait_for(std::chrono::duration<double>(timeout_seconds)) != std::future_status::ready) {
      throw TimeoutError();
    }
    try {
      // Rethrows whatever the coroutine threw. Only a failed connection is handled here; other
      // errors go to the caller.
      return reply.get();
    } catch (const HttpConnectionError& e) {
      daemon_logger().info(std::string("failed to connect to JSON-RPC server ") + e.what());
      // A failed connection is forgiven only while the entry is at most a second old. With an
      // entry 0.4 s old the loop sleeps one second, reads the file again, and a second failure on
      // the same entry, now 1.4 s old, ends in DaemonNotRunning.
      if (!contents->time || unix_time_now() - *contents->time > 1.0) throw DaemonNotRunning("");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// ---------------------------------------------------------------------------
// AuthenticatedServer

struct AuthenticatedServer::AuthLock {
  EventLoopLock lock;
};

namespace {

// "daemon.CommandsServer" -> "the commands server".
std::string listener_words(std::string_view logger_name) {
  const std::size_t dot = logger_name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? logger_name : logger_name.substr(dot + 1);
  std::string words = "the";
  for (std::size_t i = 0; i < last.size(); ++i) {
    const char c = last[i];
    const bool upper = c >= 'A' && c <= 'Z';
    // The first letter and every capital start a new word; a single test covers both, so a leading
    // capital gets one blank and not two.
    if (i == 0 || upper) words.push_back(' ');
    words.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return words;
}

}  // namespace

// The logger name does three jobs: it names the logger, claims the start report that belongs to
// this server, and is turned into the words used for the listener in messages.
AuthenticatedServer::AuthenticatedServer(std::string rpc_user, std::string rpc_password,
                                         std::string logger_name)
    : Logger(logger_name),
      auth_lock_(std::make_unique<AuthLock>()),
      rpc_user_(std::move(rpc_user)),
      rpc_password_(std::move(rpc_password)),
      limiter_(std::make_unique<ConnectionLimiter>(
          ConnectionLimits{kDefaultMaxConnections, kDefaultMaxConnectionsPerAddress})),
      start_report_(ListenerStarts::claim_report(logger_name)),
      listener_name_(listener_words(logger_name)) {}

AuthenticatedServer::~AuthenticatedServer() {
  // A server that never ran tells the daemon waiting for it.
  if (start_report_) start_report_->ended();
}

// The limits are set as a whole, so the current ones are read first and one field is changed;
// otherwise the limit per address would be lost. The setter for that one works the same way.
void AuthenticatedServer::set_max_connections(std::size_t count) {
  ConnectionLimits limits = limiter_->limits();
  limits.max_total = count;
  limiter_->set_limits(limits);
}

std::size_t AuthenticatedServer::max_connections() const { return limiter_->limits().max_total; }

void AuthenticatedServer::set_max_connections_per_address(std::size_t count) {
  ConnectionLimits limits = limiter_->limits();
  limits.max_per_address = count;
  limiter_->set_limits(limits);
}

std::size_t AuthenticatedServer::max_connections_per_address() const { return limiter_->limits().max_per_address; }

std::size_t AuthenticatedServer::active_connections() const { return limiter_->active(); }

// Can be called while the server runs: authenticate copies the pair under the same mutex for every
// request, so it sees either the old pair or the new one, never a mixture.
void AuthenticatedServer::set_credentials(std::string user, std::string password) {
  std::lock_guard lock(mutex_);
  rpc_user_ = std::move(user);
  rpc_password_ = std::move(password);
}

void AuthenticatedServer::set_ssl_context(std::shared_ptr<boost::asio::ssl::context> context) {
  std::lock_guard lock(mutex_);
  ssl_context_ = std::move(context);
}

std::shared_ptr<boost::asio::ssl::context> AuthenticatedServer::ssl_context() const {
  std::lock_guard lock(mutex_);
  return ssl_context_;
}

std::pair<std::string, std::string> AuthenticatedServer::credentials() const {
  std::lock_guard lock(mutex_);
  return {rpc_user_, rpc_password_};
}

// A name registered twice keeps the later handler.
void AuthenticatedServer::register_method(const std::string& name, Method handler) {
  std::lock_guard lock(mutex_);
  methods_[name] = std::move(handler);
}

bool AuthenticatedServer::has_method(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return methods_.count(name) > 0;
}

// Returns normally only for the right credentials. The kind of exception matters, because
// authorize maps each to a status: missing or unsupported gives 401, wrong gives 403, anything
// else 500.
void AuthenticatedServer::authenticate(const std::optional<std::string>& authorization) const {
  if (!authorization) throw AuthenticationInvalidOrMissing("CredentialsMissing");
  const std::string& header = *authorization;
  const auto blank = header.find(' ');
  // The scheme is compared with its exact case, and a header without a blank has no credentials
  // part at all.
  if (blank == std::string::npos || header.compare(0, blank, "Basic") != 0) {
    throw AuthenticationInvalidOrMissing("UnsupportedType");
  }
  const Bytes decoded = base64_decode(std::string_view(header).substr(blank + 1));
  const std::string credentials(decoded.begin(), decoded.end());
  if (!is_valid_utf8(credentials)) throw ValueError("credentials are not UTF-8");
  const auto colon = credentials.find(':');
  // Split at the first colon, so a password may contain more of them: "user:a:b" gives "user" and
  // "a:b". Without a colon the whole text is the user and the password is empty.
  const std::string user = credentials.substr(0, colon);
  const std::string password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
  std::string expected_user, expected_password;
  {
    // Copied out so that the comparisons run without holding the mutex.
    std::lock_guard lock(mutex_);
    expected_user = rpc_user_;
    expected_password = rpc_password_;
  }
  // Both comparisons always run.  Empty configured credentials would let
  // anybody in: they match nothing.
  const bool user_ok = constant_time_compare(user, expected_user);
  const bool password_ok = constant_time_compare(password, expected_password);
  const bool configured = !expected_user.empty() && !expected_password.empty();
  // The single & is deliberate: && would stop at the first false operand, while here all three
  // values are already computed and are simply combined.
  if (!(user_ok & password_ok & configured)) throw AuthenticationCredentialsInvalid("Invalid Credentials");
}

namespace {

AuthenticatedServer::HttpReply text_reply(int status, std::string body) {
  AuthenticatedServer::HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return reply;
}

std::string encode_reply(const json& value) {
  JsonWriteOptions options;
  options.decimals_as_text = false;
  return json_dumps(value, options);
}

}  // namespace

// Gives nullopt when the request may go on, otherwise the reply to send. It needs only the header
// value, so serve_stream can call it before any of the body has been accepted.
boost::asio::awaitable<std::optional<AuthenticatedServer::HttpReply>> AuthenticatedServer::authorize(
    std::optional<std::string> authorization) {
  // Held until this coroutine ends, the delay for wrong credentials included. Checks therefore run
  // one after another over all connections, and wrong guesses are answered at no more than about
  // 20 a second.
  EventLoopLock::Guard guard = co_await auth_lock_->lock.lock();
  bool forbidden = false;
  try {
    authenticate(authorization);
  } catch (const AuthenticationInvalidOrMissing&) {
    HttpReply reply = text_reply(401, "Unauthorized");
    reply.headers.emplace_back("WWW-Authenticate", "Basic realm=Vantorel");
    co_return reply;
  } catch (const AuthenticationCredentialsInvalid&) {
    // Only noted here, because co_await is not allowed inside a catch handler.
    forbidden = true;
  } catch (const std::exception&) {
    co_return text_reply(500, "Internal Server Error");
  }
  if (forbidden) {
    co_await sleep(std::chrono::milliseconds(50));
    co_return text_reply(403, "Forbidden");
  }
  co_return std::nullopt;
}

// Does both steps for a caller that already has the whole body. serve_stream calls authorize and
// dispatch separately, since it has to set the body limit between them.
boost::asio::awaitable<AuthenticatedServer::HttpReply> AuthenticatedServer::handle(
    std::optional<std::string> authorization, std::string body) {
  if (std::optional<HttpReply> refusal = co_await authorize(std::move(authorization))) co_return *refusal;
  co_return co_await dispatch(std::move(body));
}

// Runs one JSON-RPC call for a caller that has already been authorized; credentials are not looked
// at here. A malformed request or an unknown method gets a plain 500, while a failing handler gets
// status 200 with an "error" member.
boost::asio::awaitable<AuthenticatedServer::HttpReply> AuthenticatedServer::dispatch(std::string body) {
  const json request = json_decode(std::string_view(body));
  body.clear();
  // A copy, because the mutex is released before the call. It also has to live until the co_await
  // below is over: a lambda coroutine keeps its captures in the closure, not in its own frame.
  Method handler;
  bool valid = request.is_object() && request.contains("method") && request.contains("id") &&
               request["method"].is_string();
  // A request without "params" counts as one with an empty list; a scalar or null there makes the
  // request invalid.
  json params = json::array();
  if (valid && request.contains("params")) {
    params = request["params"];
    valid = params.is_array() || params.is_object();
  }
  if (valid) {
    std::lock_guard lock(mutex_);
    auto it = methods_.find(request["method"].get<std::string>());
    if (it == methods_.end()) valid = false;
    else handler = it->second;
  }
  if (!valid) {
    logger().info("invalid request");
    co_return text_reply(500, "Invalid Request");
  }

  json reply = json::object();
  reply["id"] = request["id"];
  reply["jsonrpc"] = "2.0";
  std::optional<std::string> failure;
  try {
    // The handler receives params by reference, which holds because params stays in this
    // coroutine's frame until the handler has finished.
    json result = co_await handler(params);
    reply["result"] = std::move(result);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    // Cancellation is not a failure of the command. Turning it into a reply would keep a
    // connection going that is meant to stop.
    if (is_cancellation(error)) throw;
    logger().exception("internal error while executing RPC", error);
    failure = exception_text(error);
  }
  std::string text;
  if (!failure) {
    // Encoding can fail after the handler has succeeded, for instance on text that is not UTF-8.
    // That is then reported like a failed call.
    try {
      text = encode_reply(reply);
    } catch (const std::exception& e) {
      logger().error(std::string("internal error while executing RPC: ") + e.what());
      failure = e.what();
      // The result has to go, as it is what could not be encoded; left in, it would make the next
      // attempt fail too.
      reply.erase("result");
    }
  }
  if (failure) {
    reply["error"] = json{{"code", 1}, {"message", *failure}};
    try {
      text = encode_reply(reply);
    } catch (const std::exception&) {
      // The message itself may be what cannot be encoded, so a fixed text takes its place and the
      // client still gets a well-formed reply.
      reply["error"]["message"] = "internal error";
      text = encode_reply(reply);
    }
  }
  HttpReply out;
  out.status = 200;
  out.body = std::move(text);
  out.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  co_return out;
}

namespace {

constexpr std::size_t kMaxRequestHeaderSize = 64 * 1024;
// What a connection that ends in the middle of a request still reads and
// drops, at most, before it closes.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::chrono::seconds kBusyReplyTime{5};

// Errors that mean the peer has gone, fallen silent or been cut off. No reply is attempted for
// them, in contrast to a malformed request, which gets a 400.
bool is_quiet_close(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == boost::asio::error::eof ||
         ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted ||
         ec == boost::asio::error::broken_pipe || ec == boost::asio::error::not_connected;
}

template <typename Stream>
boost::asio::awaitable<void> write_reply(Stream& stream, const AuthenticatedServer::HttpReply& reply,
                                         unsigned version, bool keep_alive, std::chrono::milliseconds idle) {
  // A version of 0 stands for not known and is answered as HTTP/1.1, which Beast writes as 11.
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version == 0 ? 11u : version};
  res.set(http::field::server, "Vantorel");
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = reply.body;
  res.keep_alive(keep_alive);
  // Works out Content-Length from the body and so must come after the body is set.
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(idle);
  boost::system::error_code ec;
  // A failed write is not reported to the caller. On a connection that is kept open it shows up as
  // an error when the next header is read.
  co_await http::async_write(stream, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Ends a connection whose request was not read to its end: sending is shut
// down and what the peer still sends is dropped for a short, bounded while,
// so that the close does not reset the connection before the peer has read
// the reply.
template <typename Stream>
boost::asio::awaitable<void> lingering_close(Stream& stream) {
  boost::system::error_code ec;
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    std::array<char, 4096> scratch;
    std::size_t dropped = 0;
    // Set once, before the loop, so that one second covers all the reads together. Renewed inside,
    // it would let a peer that trickles bytes hold the connection much longer.
    lowest.expires_after(kLingerTime);
    while (dropped < kLingerBytes) {
      const std::size_t n = co_await lowest.async_read_some(
          boost::asio::buffer(scratch), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }
  lowest.socket().close(ec);
}

// A connection beyond the limit: a 503 and the end.
boost::asio::awaitable<void> refuse_busy(tcp::socket socket) {
  // The socket is used without TLS here, which is why listen_and_serve allows this reply only when
  // no TLS context is set.
  beast::tcp_stream stream(std::move(socket));
  co_await write_reply(stream, text_reply(503, "Service Unavailable"), 11, false, kBusyReplyTime);
  co_await lingering_close(stream);
}

// Serves the requests of one connection in turn: read the header, decide on a refusal, read the
// body, dispatch, reply. Leaving the loop ends the connection, and linger is set where a reply
// went out although the request may not have been read to its end.
template <typename Stream>
boost::asio::awaitable<void> serve_stream(AuthenticatedServer& server, Stream& stream) {
  using HttpReply = AuthenticatedServer::HttpReply;
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  // Lives outside the loop because a read may already bring in the start of the next request; a
  // new buffer each time would lose those bytes.
  beast::flat_buffer buffer;
  const auto idle = server.idle_timeout();
  // Also bounds the pause between two requests on a connection that is kept open, since the wait
  // for the next header runs under it.
  const auto header_time = std::min(server.request_header_timeout(), idle);
  bool linger = false;
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeaderSize);
    // How much body may come depends on who asks: the limit is set once
    // the header has been read and the credentials checked.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    lowest.expires_after(header_time);
    co_await http::async_read_header(stream, buffer, parser, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      // A header cut off by the peer counts as a quiet end as well. The 400 uses a fixed version
      // because the header could not be parsed.
      if (!is_quiet_close(ec) && ec != http::error::partial_message) {
        co_await write_reply(stream, text_reply(400, "Bad Request"), 11, false, idle);
        linger = true;
      }
      break;
    }

    // Refers into the parser, whose message is moved out by release() further down. Everything
    // needed after that point is copied first.
    const auto& head = parser.get();
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive();
    const boost::optional<std::uint64_t> length = parser.content_length();
    const auto expect = head.find(http::field::expect);
    const bool expects_continue = expect != head.end() && beast::iequals(expect->value(), "100-continue");
    std::string target(head.target());
    // The query is cut off, so "/?x=1" is served like "/". Without a question mark find gives npos
    // and the whole target stays.
    target = target.substr(0, target.find('?'));
    const bool is_post = head.method() == http::verb::post;
    std::optional<std::string> authorization;
    if (auto it = head.find(http::field::authorization); it != head.end()) authorization = std::string(it->value());

    std::optional<HttpReply> refusal;
    // Catches only an announced size. A chunked request has no length here and is held to the same
    // maximum by the body limit set further down.
    if (length && *length > server.max_body_size()) {
      refusal = text_reply(413, "Request Entity Too Large");
    } else if (target != "/") {
      refusal = text_reply(404, "Not Found");
    } else if (!is_post) {
      refusal = text_reply(405, "Method Not Allowed");
      refusal->headers.emplace_back("Allow", "POST");
    } else {
      refusal = co_await server.authorize(std::move(authorization));
    }

    if (refusal) {
      // Nothing of a refused request is kept.  A small announced body is
      // read and dropped so that the connection can carry on; with any
      // other the connection ends after the reply.
      const bool small_body =
          parser.is_done() ||
          (length && *length <= AuthenticatedServer::kUnauthenticatedBodyLimit && !expects_continue);
      // A client that waits for "100 Continue" may not send its body at all, so reading on would
      // only stall; such a connection ends. A 413 ends it too, even if max_body_size() is set
      // below the limit for refused bodies.
      bool carry_on = keep_alive && small_body && refusal->status != 413;
      if (carry_on && !parser.is_done()) {
        parser.body_limit(AuthenticatedServer::kUnauthenticatedBodyLimit);
        lowest.expires_after(idle);
        // The body has to be read off the stream, otherwise its bytes would be taken for the
        // header of the next request. It goes away with the parser at the end of this pass.
        co_await http::async_read(stream, buffer, parser, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await write_reply(stream, *refusal, version, carry_on, idle);
      if (!carry_on) {
        linger = true;
        break;
      }
      continue;
    }

    parser.body_limit(server.max_body_size());
    // The interim reply goes out only after the credentials were accepted, so a refused client
    // never gets the signal to send its body.
    if (expects_continue && !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      lowest.expires_after(idle);
      co_await http::async_write(stream, cont, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    if (!parser.is_done()) {
      lowest.expires_after(idle);
      co_await http::async_read(stream, buffer, parser, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    // Reached by a body that passes the maximum while it is being read, as a chunked one can. The
    // rest stays unread, so the connection cannot be used for another request.
    if (ec == http::error::body_limit) {
      co_await write_reply(stream, text_reply(413, "Request Entity Too Large"), version, false, idle);
      linger = true;
      break;
    }
    if (ec) {
      if (!is_quiet_close(ec) && ec != http::error::partial_message) {
        co_await write_reply(stream, text_reply(400, "Bad Request"), 11, false, idle);
        linger = true;
      }
      break;
    }
    http::request<http::string_body> req = parser.release();
    HttpReply reply = co_await server.dispatch(std::move(req.body()));
    co_await write_reply(stream, reply, version, keep_alive, idle);
    if (!keep_alive) break;
  }
  // Closing while data is still unread can make the system send a reset, and the peer may then
  // lose the reply just written.
  if (linger) co_await lingering_close(stream);
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.socket().close(ignored);
}

constexpr std::chrono::seconds kTlsHandshakeTime{10};

// The server is taken by reference, so it has to outlive the connection; listen_and_serve sees to
// that. The context is held by shared_ptr for as long as the TLS stream uses it.
boost::asio::awaitable<void> serve_connection(AuthenticatedServer& server, tcp::socket socket,
                                              std::shared_ptr<boost::asio::ssl::context> tls) {
  if (!tls) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve_stream(server, stream);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  // The handshake has a time limit of its own, or less if the idle timeout is shorter, so that a
  // silent peer does not keep its place.
  beast::get_lowest_layer(stream).expires_after(std::min<std::chrono::milliseconds>(kTlsHandshakeTime, server.idle_timeout()));
  boost::system::error_code ec;
  co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
    co_return;
  }
  co_await serve_stream(server, stream);
}

}  // namespace

// Opens the listener, reports the start, accepts until that ends with an exception, then waits for
// all connections and passes the exception on. on_listening runs before the first connection is
// accepted, and what it throws counts as a failed start.
boost::asio::awaitable<void> AuthenticatedServer::listen_and_serve(
    std::string host, std::uint16_t port,
    std::function<void(const std::string& host, std::uint16_t port)> on_listening) {
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  std::string address;
  try {
    co_await open_listener(acceptor, listener_name_, host, port);
    // The address is taken from the socket and not from the arguments, because with port 0 the
    // system chooses the port.
    const tcp::endpoint bound = acceptor.local_endpoint();
    address = address_text(bound.address().to_string(), bound.port());
    if (on_listening) on_listening(bound.address().to_string(), bound.port());
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    // A cancelled start is not reported as a failure; the destructor then reports that the server
    // has ended.
    if (!is_cancellation(error) && start_report_) start_report_->failed(exception_text(error));
    throw;
  }
  // Comes after on_listening has returned, so a lockfile that could not be written is never
  // reported as a successful start.
  if (start_report_) start_report_->listening(address);

  // Read once for the lifetime of this listener: a context set later has no effect on it, whereas
  // changed credentials apply from the next request on.
  const std::shared_ptr<boost::asio::ssl::context> tls = ssl_context();
  TaskGroup connections(executor, TaskGroup::FailurePolicy::keep_going);
  // Connections being turned away with a 503; beyond kMaxRefusing they are
  // closed at once.
  auto refusing = std::make_shared<std::size_t>(0);
  // Named before the co_await below (g++ 12 destroys a temporary closure
  // of an awaited expression twice).
  std::function<void(tcp::socket)> on_accept = [&](tcp::socket socket) {
    boost::system::error_code ec;
    // Fails if the peer has already gone again. Without an address there is nothing to count the
    // connection under, so it is dropped.
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) {
      socket.close(ec);
      return;
    }
    ConnectionLimiter::Slot slot = limiter_->admit(connection_address_key(peer.address()));
    if (!slot) {
      // A TLS client cannot read a plain reply: it is closed at once.
      turn_away(connections, refusing, std::move(socket), !tls, &refuse_busy);
      return;
    }
    // The lambda captures nothing on purpose. Its closure is a temporary that is gone after this
    // statement, while parameters are moved into the coroutine's frame and last as long as the
    // connection.
    connections.spawn([](AuthenticatedServer& self, tcp::socket s, ConnectionLimiter::Slot held,
                         std::shared_ptr<boost::asio::ssl::context> context) -> boost::asio::awaitable<void> {
      // Held as a local for the whole connection, so the place is given back however the
      // connection ends, by an exception too.
      const ConnectionLimiter::Slot place = std::move(held);
      try {
        co_await serve_connection(self, std::move(s), std::move(context));
      } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        // A broken connection ends only itself.
      }
    }(*this, std::move(socket), std::move(slot), tls));
  };
  std::exception_ptr ended;
  try {
    std::string label = listener_name_ + " on " + address;
    co_await accept_connections(acceptor, logger(), std::move(label), std::move(on_accept));
  } catch (...) {
    // Kept and rethrown at the end, because the waiting for the connections needs co_await, which
    // a catch handler cannot contain.
    ended = std::current_exception();
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // Every connection refers to this server: wait until all have ended.
  co_await boost::asio::this_coro::reset_cancellation_state();
  // If this coroutine was itself cancelled, the wait would break off at once without the reset
  // above, and connections could go on using a destroyed server.
  co_await connections.cancel_remaining();
  std::rethrow_exception(ended);
}

// ---------------------------------------------------------------------------
// CommandsServer

namespace {

// Positional values fill the parameters, then the options, in order.
CommandArgs command_args(const Command& command, const json& params) {
  CommandArgs args;
  if (params.is_object()) {
    // Names are passed on unchecked; only the number of positional values is tested here.
    for (const auto& [key, value] : params.items()) args.values[key] = value;
  } else if (params.is_array()) {
    const std::size_t limit = command.params.size() + command.options.size();
    if (params.size() > limit) {
      throw TypeError(fmt::format("{}() takes {} positional arguments but {} were given", command.name, limit,
                                  params.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      // For a command with params [a] and options [b, c] the limit is 3, and the values [1, 2]
      // give a = 1 and b = 2, while c is left out of args.
      const std::string& name =
          i < command.params.size() ? command.params[i] : command.options[i - command.params.size()];
      args.values[name] = params[i];
    }
  }
  return args;
}

// The one argument of `gui` and `run_cmdline`: positional or named
// "config_options".
json single_argument(const json& params, const char* method) {
  if (params.is_array() && params.size() == 1) return params[0];
  if (params.is_object() && params.size() == 1 && params.contains("config_options")) {
    return params["config_options"];
  }
  throw TypeError(fmt::format("{}() takes exactly one argument (config_options)", method));
}

}  // namespace

// Reads host, port and credentials from the config, which get_rpc_credentials may change. It takes
// ownership of lockfile_fd, where a negative value means that no lockfile is to be written. The
// config, daemon and network must outlive the server, as only references or pointers to them are
// kept.
CommandsServer::CommandsServer(SimpleConfig& config, int lockfile_fd, CommandDaemon* daemon, Network* network,
                               GuiRequest gui)
    : AuthenticatedServer("", "", "daemon.CommandsServer"),
      config_(config),
      daemon_(daemon),
      lockfile_fd_(lockfile_fd),
      host_(config.get_string("rpchost", "127.0.0.1")),
      gui_(std::move(gui)) {
  const long long port = config.get_int("rpcport", 0);
  // A value outside the port range is replaced by 0, which lets the system choose a free port, and
  // is not cut down to some other valid number.
  port_ = (port >= 0 && port <= 65535) ? static_cast<std::uint16_t>(port) : 0;
  if (host_.empty()) host_ = "127.0.0.1";
  auto [user, password] = get_rpc_credentials(config);
  set_credentials(std::move(user), std::move(password));
  set_listener_name("the JSON-RPC server");
  set_max_connections(kRpcMaxConnections);
  set_max_connections_per_address(kRpcMaxConnectionsPerAddress);
  cmd_runner_ = std::make_unique<Commands>(Commands::Options{.config = &config, .network = network, .daemon = daemon});
  if (!gui_) gui_ = [](const json&) -> json { return kDaemonModeText; };
  register_commands();
}

CommandsServer::~CommandsServer() {
  if (lockfile_fd_ >= 0) ::close(lockfile_fd_);
}

// Gives every known command an RPC method of the same name. The handlers capture this, which holds
// because they are stored in the server's own table.
void CommandsServer::register_commands() {
  init_command_table();
  for (const auto& [name, command] : known_commands()) {
    const std::string command_name = name;
    register_method(name, [this, command_name](const json& params) -> boost::asio::awaitable<json> {
      // Looked up by name for each call, so the handler keeps only a string and no pointer into
      // the command table.
      const Command* command = find_command(command_name);
      if (command == nullptr) throw ValueError("unknown command: " + command_name);
      CommandArgs args = command_args(*command, params);
      co_return co_await cmd_runner_->call(*command, std::move(args));
    });
  }
  // These three are registered after the commands and would replace a command of the same name.
  register_method("ping", [](const json&) -> boost::asio::awaitable<json> { co_return true; });
  register_method("gui", [this](const json& params) -> boost::asio::awaitable<json> {
    json options = single_argument(params, "gui");
    co_return gui_(options);
  });
  register_method("run_cmdline", [this](const json& params) -> boost::asio::awaitable<json> {
    json options = single_argument(params, "run_cmdline");
    co_return co_await run_cmdline(std::move(options));
  });
}

// Runs a command described by a map of command line options with the name under "cmd". A bad map
// or an unknown command throws and becomes a JSON-RPC error in dispatch; a failure of the command
// itself is returned as a normal result with an "error" key.
boost::asio::awaitable<json> CommandsServer::run_cmdline(json config_options) {
  if (!config_options.is_object()) throw TypeError("config_options must be a map");
  const json& cmd = config_options.contains("cmd") ? config_options["cmd"] : json();
  const Command* command = cmd.is_string() ? find_command(cmd.get<std::string>()) : nullptr;
  if (command == nullptr) throw ValueError("unknown command: " + (cmd.is_string() ? cmd.get<std::string>() : to_literal(cmd)));
  // An absent entry reads as null, so every parameter and option of the command gets a value.
  auto entry = [&](const std::string& name) -> json {
    return config_options.contains(name) ? config_options[name] : json();
  };
  CommandArgs args;
  // Parameters go through json_decode, so typed text can stand for a number or a list; options are
  // passed on as they came.
  for (const auto& param : command->params) args.values[param] = json_decode(entry(param));
  for (const auto& option : command->options) args.values[option] = entry(option);
  if (command->has_option("wallet_path")) {
    args.values["wallet_path"] = entry("wallet_path");
  } else if (command->has_option("wallet")) {
    // The path arrives under "wallet_path" in either case. A command whose option is called
    // "wallet" gets it under that name, in place of what the loop above stored there.
    args.values["wallet"] = entry("wallet_path");
  }
  std::optional<std::string> failure;
  try {
    co_return co_await cmd_runner_->call(*command, std::move(args));
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (is_cancellation(error)) throw;
    failure = exception_text(error);
    // An error without a text is named by its kind: an empty "error" would
    // read as a result.
    if (failure->empty()) {
      try {
        // Rethrows the exception being handled, so that its type can be caught and named.
        throw;
      } catch (const std::exception& e) {
        failure = exception_kind(e);
      } catch (...) {
      }
    }
  }
  co_return json{{"error", *failure}};
}

// Listens on the configured address and publishes the one really bound. A failure inside the
// callback leaves through listen_and_serve and stops the server before it accepts anything.
boost::asio::awaitable<void> CommandsServer::run() {
  auto on_listening = [this](const std::string& host, std::uint16_t port) {
    bound_port_.store(port);
    logger().info(fmt::format("now running and listening. addr={}:{}", host, port));
    if (lockfile_fd_ < 0) {
      listening_.store(true);
      return;
    }
    const std::string text = lockfile_text(host, port, unix_time_now(), static_cast<long long>(::getpid()));
    const int fd = std::exchange(lockfile_fd_, -1);
    std::size_t written = 0;
    int error = 0;
    if (::ftruncate(fd, 0) != 0) error = errno;
    while (error == 0 && written < text.size()) {
      // pwrite may write less than asked, so the loop goes on at the offset reached; if 30 of 50
      // bytes went out, the next call writes 20 at offset 30.
      const ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Thrown before listening_ is set, so the flag is never true for a server whose address could
    // not be written.
    if (error != 0) throw FileSystemError(error, std::string("cannot write lockfile: ") + std::strerror(error));
    listening_.store(true);
  };
  co_await listen_and_serve(host_, port_, on_listening);
}

}  // namespace vantorel
