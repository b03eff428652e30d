/*
 * Runs a real regtest node as a child process and drives it over JSON-RPC. Starting writes a fresh
 * configuration with new ports and credentials, spawns the program, then polls it with a cheap
 * query until it answers, exits or runs out of time. Every RPC helper funnels into one private
 * call function, which builds the request, posts it with Basic authentication and turns error
 * replies into LitecoindRpcError. The port and credentials are members set during start, so calls
 * fail until a start has written them. A mutex-guarded global holds the node shared by a test
 * program, and NodePayer layers a funded-wallet workflow on any node.
 */
#include "tests/support/litecoind_node.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http_session.h"
#include "core/json.h"
#include "core/util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_util.h"

namespace vantorel::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFallbackProgram = "/usr/bin/litecoind";
constexpr const char* kOutputFile = "litecoind.out";

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
// The regular-file test matters because directories usually pass X_OK too, where it means search
// permission.
bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Gives two digits per byte, high half first: byte 0xAF becomes "af", so 8 bytes make 16
// characters.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  random_bytes(buf);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : buf) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

// Percent-encodes everything but unreserved URL characters.
std::string url_quote(const std::string& text) {
  std::string out;
  // The unsigned type keeps bytes above 0x7F non-negative, which isalnum requires and the
  // two-digit hex format relies on. "my wallet" becomes "my%20wallet", and a "/" becomes "%2F", so
  // a wallet name stays one path segment.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Returns an empty string when the file cannot be opened, so callers can use it before the node
// has written anything. With a limit of 2000, a 2500-byte file loses its first 500 bytes and gains
// a leading "...".
std::string read_tail(const std::filesystem::path& p, std::size_t max_bytes) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  if (all.size() > max_bytes) all = "..." + all.substr(all.size() - max_bytes);
  return all;
}

// Atomic because several threads may make calls at once; the pre-increment in call() makes the
// first id 1.
std::atomic<std::uint64_t> g_request_id{0};

}  // namespace

// The base class is initialised before the members, so the text is formatted while method and
// message still hold their values; only then are they moved.
LitecoindRpcError::LitecoindRpcError(std::string method, int code, std::string message)
    : std::runtime_error(fmt::format("{}: {} (code {})", method, message, code)),
      method_(std::move(method)),
      code_(code),
      message_(std::move(message)) {}

// ---------------------------------------------------------------------------
// Finding the program

std::string LitecoindNode::program_path() {
  // Walks PATH in order and the first match wins. Empty entries are skipped: "/a::/b" tries /a and
  // then /b, not the current directory. The last entry has no colon after it, which ends the loop.
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        const auto candidate = std::filesystem::path(std::string(dir)) / "litecoind";
        if (is_executable_file(candidate)) return candidate.string();
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (is_executable_file(kFallbackProgram)) return kFallbackProgram;
  return {};
}

bool LitecoindNode::available() { return !program_path().empty(); }

// ---------------------------------------------------------------------------
// Life cycle

LitecoindNode::LitecoindNode() : LitecoindNode(Options{}) {}

LitecoindNode::LitecoindNode(Options options) : options_(std::move(options)) {}

// The body runs before the members are destroyed, so the node is stopped while dir_ still exists.
LitecoindNode::~LitecoindNode() {
  try {
    stop();
  } catch (...) {
    // A destructor must not throw; the process is killed in stop() anyway.
  }
}

// Empty until the first start() has made the directory.
std::filesystem::path LitecoindNode::datadir() const { return dir_ ? dir_->path() : std::filesystem::path(); }

std::string LitecoindNode::rpc_url() const { return fmt::format("http://127.0.0.1:{}/", rpc_port_); }

void LitecoindNode::write_config() {
  // Two distinct free ports (each bound and released by the system).
  rpc_port_ = unused_loopback_port();
  // The first port is already released again, so the system may hand out the same number twice;
  // repeat until the two differ.
  do {
    p2p_port_ = unused_loopback_port();
  } while (p2p_port_ == rpc_port_);
  // Credentials are renewed on every start, so values read from the accessors before a restart no
  // longer apply after it.
  rpc_user_ = "test" + random_hex(8);
  rpc_password_ = random_hex(16);

  std::ofstream conf(datadir() / "litecoin.conf", std::ios::trunc);
  conf << "regtest=1\n"
          "server=1\n"
          "txindex=1\n"
          "fallbackfee=0.0001\n"
          "dnsseed=0\n"
          "upnp=0\n"
          "natpmp=0\n"
          "discover=0\n"
          "listenonion=0\n"
          "printtoconsole=0\n"
          // A small key pool makes a new wallet in a fraction of a second; it
          // is topped up as addresses are handed out.
          "keypool=10\n"
          "[regtest]\n"
       << "port=" << p2p_port_ << "\n"
       << "rpcport=" << rpc_port_ << "\n"
       << "listen=1\n"
          "bind=127.0.0.1\n"
          "connect=0\n"
          "rpcbind=127.0.0.1\n"
          "rpcallowip=127.0.0.1\n"
       << "rpcuser=" << rpc_user_ << "\n"
       << "rpcpassword=" << rpc_password_ << "\n"
       // The MWEB soft fork would activate at height 432 on regtest, after
       // which plain block generation fails; keep it off for the tests.
       << "vbparams=mweb:-2:0\n";
  // These lines come last and so fall under the [regtest] header written above.
  for (const auto& line : options_.extra_config) conf << line << "\n";
  // Closing flushes the buffer, so the check that follows also catches errors that appear only
  // when the data is written out.
  conf.close();
  if (!conf) throw std::runtime_error("cannot write " + (datadir() / "litecoin.conf").string());
}

void LitecoindNode::launch() {
  const std::string program = program_path();
  if (program.empty()) throw std::runtime_error(kMissingMessage);

  // Everything the child needs is made before fork(): between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> argv_text{program, "-datadir=" + datadir().string()};
  std::vector<char*> argv;
  // Pointers are taken only once the string vector is complete; adding to it later could move the
  // strings and leave these pointers dangling. The same order is kept for the environment below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Debian's litecoind is a wrapper script that makes ~/.litecoin: give it a
  // home inside the data directory.
  const auto home = datadir() / "home";
  std::filesystem::create_directories(home);
  std::vector<std::string> env_text{"HOME=" + home.string()};
  // The inherited HOME is dropped so that the child sees exactly one, the directory made above.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_path = (datadir() / kOutputFile).string();
  pid_ = static_cast<pid_t>(test_support::spawn_test_program(argv, envp, out_path, /*append=*/false, "node"));
}

std::string LitecoindNode::output_tail() const {
  std::string text = read_tail(datadir() / kOutputFile, 2000);
  const std::string log = read_tail(chain_dir() / "debug.log", 2000);
  if (!log.empty()) text += "\n--- debug.log ---\n" + log;
  return text;
}

void LitecoindNode::start() {
  if (pid_ > 0 && running()) return;
  // The directory is made once and kept, which is how a restarted node finds its earlier chain and
  // wallets.
  if (!dir_) dir_ = std::make_unique<test_support::TempDir>();

  std::string last_problem;
  // Only a port conflict leads to another round, with new ports and credentials; any other early
  // exit or a timeout throws at once. Each attempt gets the full start_timeout.
  for (int attempt = 0; attempt < 3; ++attempt) {
    write_config();
    launch();
    const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
    bool exited = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG the result is 0 while the child still runs. A match means it has been reaped,
      // so pid_ is cleared: the system may give that number to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        pid_ = -1;
        break;
      }
      try {
        // The short limit keeps a stalled request from holding up the exit and deadline checks for
        // long.
        call("getblockchaininfo", json::array(), "", 2s);
        return;
      } catch (const LitecoindRpcError& e) {
        last_problem = e.what();  // warming up (loading the block index, ...)
      } catch (const std::exception& e) {
        last_problem = e.what();  // not listening yet
      }
      std::this_thread::sleep_for(50ms);
    }
    // The deadline passed with the process still alive, so it is ended without a grace period
    // before the failure is reported.
    if (!exited) {
      reap_or_kill(0ms);
      throw std::runtime_error(fmt::format("litecoind did not answer within {} s ({})\n{}",
                                           options_.start_timeout.count(), last_problem, output_tail()));
    }
    const std::string output = output_tail();
    // Another process may have taken a port between choosing and binding it.
    const std::string tail = read_tail(datadir() / kOutputFile, 2000);
    if (tail.find("Unable to bind") != std::string::npos ||
        tail.find("Unable to start HTTP server") != std::string::npos) {
      last_problem = output;
      continue;
    }
    // The status is the raw waitpid value, not the exit code: on Linux an exit code of 1 shows as
    // 256.
    throw std::runtime_error(fmt::format("litecoind exited at start (status {})\n{}", status, output));
  }
  throw std::runtime_error("litecoind could not bind its ports\n" + last_problem);
}

bool LitecoindNode::running() { return test_support::child_running(pid_); }

void LitecoindNode::reap_or_kill(std::chrono::milliseconds limit) { test_support::reap_or_kill_child(pid_, limit); }

void LitecoindNode::stop() {
  if (!running()) return;
  try {
    call("stop", json::array(), "", 10s);
  } catch (const std::exception&) {
    // Not answering: it is killed below once the wait runs out.
  }
  // This wait starts after the "stop" call has returned or failed, so stop() can take up to the
  // call's time plus stop_timeout. The data directory stays for a later start().
  reap_or_kill(options_.stop_timeout);
}

// ---------------------------------------------------------------------------
// RPC

json LitecoindNode::call(const std::string& method, const json& params, const std::string& wallet,
                         std::chrono::seconds timeout) const {
  // The port is 0 until write_config() has chosen one.
  if (rpc_port_ == 0) throw std::runtime_error("litecoind has not been started");
  json request = json::object();
  request["jsonrpc"] = "1.0";
  request["id"] = ++g_request_id;
  request["method"] = method;
  request["params"] = params;
  JsonWriteOptions write_options;
  write_options.ensure_ascii = false;
  write_options.decimals_as_text = false;
  const std::string body = json_dumps(request, write_options);

  // A new session for each call means concurrent callers share no connection state.
  HttpSession session = make_http_session(json(), HttpHeaders{{"User-Agent", "Vantorel-tests"}},
                                          std::chrono::duration<double>(timeout.count()));
  session.set_basic_auth(rpc_user_, rpc_password_);
  const std::string url = wallet.empty() ? rpc_url() : rpc_url() + "wallet/" + url_quote(wallet);
  // The outer limit is 5 s longer than the session's own, e.g. 65 s against 60 s, so the session's
  // timeout normally fires first and gives the more specific error.
  const HttpResponse response = run_async(
      session.post(url, body, HttpHeaders{{"Content-Type", "application/json"}}), timeout + 5s);

  const json reply = json_decode(response.body);
  // The body decides, not the HTTP status: a reply carrying an "error" member is handled below
  // whatever its status. The check also guarantees that the key exists for the const lookup that
  // follows.
  if (!reply.is_object() || !reply.contains("error"))
    throw std::runtime_error(fmt::format("litecoind {}: HTTP {} {}: {}", method, response.status, response.reason,
                                         response.body.substr(0, 500)));
  const json& error = reply["error"];
  if (!error.is_null()) {
    // An error object without a usable code or message keeps code 0 and an empty text, but still
    // raises.
    int code = 0;
    std::string message;
    if (error.is_object()) {
      if (error.contains("code") && error["code"].is_number_integer()) code = error["code"].get<int>();
      if (error.contains("message") && error["message"].is_string()) message = error["message"].get<std::string>();
    } else {
      message = json_dumps(error);
    }
    throw LitecoindRpcError(method, code, message);
  }
  return reply.contains("result") ? reply["result"] : json();
}

json LitecoindNode::rpc(const std::string& method) const {
  return call(method, json::array(), "", options_.rpc_timeout);
}

json LitecoindNode::rpc(const std::string& method, const json& params, const std::string& wallet) const {
  return call(method, params, wallet, options_.rpc_timeout);
}

void LitecoindNode::create_wallet(const std::string& name) {
  auto already = [](const LitecoindRpcError& e) {
    return e.message().find("already loaded") != std::string::npos;
  };
  try {
    // Named parameters, so that the call also works where "descriptors" is
    // not known (older nodes create legacy wallets anyway).
    try {
      rpc("createwallet", json{{"wallet_name", name}, {"descriptors", false}});
    } catch (const LitecoindRpcError& e) {
      // Errors rethrown here, and those from the second attempt, reach the outer handler, so an
      // existing wallet is recognised on either path.
      if (e.message().find("Unknown named parameter") == std::string::npos) throw;
      rpc("createwallet", json{{"wallet_name", name}});
    }
  } catch (const LitecoindRpcError& e) {
    if (already(e)) return;
    if (e.message().find("already exists") == std::string::npos) throw;
    try {
      rpc("loadwallet", json::array({name}));
    } catch (const LitecoindRpcError& e2) {
      // Another caller may have loaded the wallet since the create attempt; that is the wanted end
      // state and counts as success.
      if (!already(e2)) throw;
    }
  }
}

std::string LitecoindNode::get_new_address(const std::string& type, const std::string& wallet) const {
  return rpc("getnewaddress", json::array({"", type}), wallet).get<std::string>();
}

std::vector<std::string> LitecoindNode::generate_to_address(int n, const std::string& address) const {
  const json hashes = rpc("generatetoaddress", json::array({n, address}));
  std::vector<std::string> out;
  for (const auto& h : hashes) out.push_back(h.get<std::string>());
  return out;
}

// ---------------------------------------------------------------------------
// One node per test program

namespace {

std::mutex g_shared_mutex;
LitecoindNode* g_shared_node = nullptr;
std::exception_ptr g_shared_failure;

void stop_shared_node() {
  // Takes the same lock as shared(), and clearing the pointer after the delete leaves nothing
  // dangling.
  std::lock_guard lock(g_shared_mutex);
  delete g_shared_node;
  g_shared_node = nullptr;
}

}  // namespace

LitecoindNode& LitecoindNode::shared() {
  // Held during the whole start, so threads arriving meanwhile wait and then get the same node or
  // the same failure.
  std::lock_guard lock(g_shared_mutex);
  if (g_shared_node) return *g_shared_node;
  if (g_shared_failure) std::rethrow_exception(g_shared_failure);
  auto node = std::make_unique<LitecoindNode>();
  try {
    node->start();
  } catch (...) {
    // Remembering the failure spares later tests another wait of up to start_timeout each.
    g_shared_failure = std::current_exception();
    throw;
  }
  // Ownership passes to the global pointer, and stop_shared_node() deletes it at exit.
  g_shared_node = node.release();
  // Registered after the first calls, so that it runs before the static
  // objects those calls created are destroyed.
  std::atexit(stop_shared_node);
  return *g_shared_node;
}

NodePayer::NodePayer(LitecoindNode& node) : node_(node) { node_.create_wallet("payer"); }

const std::string& NodePayer::miner() {
  if (miner_.empty()) miner_ = node_.get_new_address("bech32", "payer");
  return miner_;
}

// The amount travels as a JSON string, so "0.1" reaches the node without passing through a binary
// float.
std::string NodePayer::pay(const std::string& address, const std::string& coins) const {
  return node_.rpc("sendtoaddress", json::array({address, coins}), "payer").get<std::string>();
}

int NodePayer::height() const { return node_.rpc("getblockcount").get<int>(); }

void NodePayer::clear_mempool() {
  // An empty mempool mines nothing, so the height changes only when there was something to
  // confirm.
  if (!node_.rpc("getrawmempool").empty()) node_.generate_to_address(1, miner());
}

}  // namespace vantorel::test
