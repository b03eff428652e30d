// The test wallet server (tests/support/wallet_server.py) against a real
// regtest node, through a raw newline-JSON client written here on plain
// sockets and OpenSSL: the protocol replies, the index of chain and mempool,
// notifications, reorganisations and every misbehaviour mode.
#include "tests/support/wallet_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/decimal.h"
#include "core/json.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/program_runner.h"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Hashing helpers, written here from the published definitions

std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // A pair of digits makes one byte, so "0aff" gives 0a and ff. The bound i + 1 < size drops a
  // lone last digit, and an empty string gives an empty vector. A pair that does not start with a
  // number makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string hex(const std::vector<std::uint8_t>& v) { return hex(v.data(), v.size()); }

std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(32);
  // SHA256 writes its 32 bytes straight through the pointer, so the vector must already have that
  // size here, not just the capacity.
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::vector<std::uint8_t> sha256d(const std::vector<std::uint8_t>& data) { return sha256(sha256(data)); }

// The argument is taken by value, so the caller's bytes keep their order and only the copy is
// turned round.
std::vector<std::uint8_t> reversed(std::vector<std::uint8_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Display-order hash of an 80-byte header given in hex.
std::string header_hash(const std::string& header_hex) { return hex(reversed(sha256d(unhex(header_hex)))); }

// The previous-block hash field of a header, in display order.
std::string header_prev(const std::string& header_hex) {
  auto raw = unhex(header_hex);
  // The header starts with a 4-byte version, so the previous hash fills bytes 4 to 35. It is
  // stored in hashing order and turned round to compare with the hashes the node prints. The
  // header must be at least 36 bytes long, as the range is not checked here.
  return hex(reversed(std::vector<std::uint8_t>(raw.begin() + 4, raw.begin() + 36)));
}

// A script hash takes a single SHA-256, unlike the double one of headers and Merkle nodes, and is
// then reversed like a block hash.
std::string script_hash_of(const std::string& script_hex) { return hex(reversed(sha256(unhex(script_hex)))); }

// The status of a history: SHA-256 of "txid:height:" repeated; null when empty.
json status_of(const json& history) {
  // A script without history has a JSON null as its status, not the hash of an empty text. The
  // subscription tests compare against this same null.
  if (history.empty()) return nullptr;
  std::string text;
  for (const auto& item : history)
    text += item["tx_hash"].get<std::string>() + ":" + std::to_string(item["height"].get<long long>()) + ":";
  // The digest is printed in its own byte order, without the reversal used for transaction and
  // block hashes. A fee in the history item does not enter the text: a payment at height 0 adds
  // "txid:0:", its unconfirmed child "txid:-1:".
  return hex(sha256(std::vector<std::uint8_t>(text.begin(), text.end())));
}

// The Merkle root (display order) implied by a branch and a position.
std::string root_from_branch(const std::string& txid, const json& branch, long long pos) {
  // Hashes arrive in display order but are combined in hashing order, so the txid and each sibling
  // are reversed on the way in and the root once on the way out.
  auto h = reversed(unhex(txid));
  for (const auto& item : branch) {
    auto sibling = reversed(unhex(item.get<std::string>()));
    std::vector<std::uint8_t> node;
    // The lowest bit of the position tells on which side this node stands: odd means it is the
    // right one and the sibling goes first. For position 5 (binary 101) the sibling is on the
    // left, then on the right, then on the left again.
    if (pos & 1) {
      node = sibling;
      node.insert(node.end(), h.begin(), h.end());
    } else {
      node = h;
      node.insert(node.end(), sibling.begin(), sibling.end());
    }
    h = sha256d(node);
    // Halving the position gives the parent's place on the next level up, for example 5, 2, 1. An
    // empty branch never gets here, and the txid itself comes back as the root.
    pos >>= 1;
  }
  return hex(reversed(h));
}

// An exact amount of coins (a decoded decimal of the node) in base units.
long long coins_to_sats(const json& coins) {
  // The product is formed in Decimal, not in floating point, so a fee of 0.001 becomes exactly
  // 100000.
  return (json_to_decimal(coins) * Decimal(100000000)).to_int64();
}

// ---------------------------------------------------------------------------
// A raw wallet-protocol client: one socket, optionally TLS pinned to the
// server's certificate, lines in and out, notifications kept aside.

class RawClient {
 public:
  RawClient(std::uint16_t port, bool tls, const std::filesystem::path& cert = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(fmt::format("connect to port {} failed", port));
    timeval tv{10, 0};  // a safety bound on every blocking read and write
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      // The given certificate file is the one source of trust loaded into this context. With
      // SSL_VERIFY_PEER the handshake fails for a server that shows a certificate not verified by
      // it.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      if (SSL_CTX_load_verify_locations(ctx_, cert.c_str(), nullptr) != 1) throw std::runtime_error("bad certificate file");
      ssl_ = SSL_new(ctx_);
      // Besides the chain, the certificate must be issued for this IP address. The check has to be
      // set before SSL_connect, as verification happens during the handshake.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
    }
  }
  ~RawClient() {
    // The TLS objects go before the socket they use. SSL_set_fd does not hand over ownership of
    // the descriptor, so it still needs its own close. No TLS shutdown message is sent, and the
    // server just sees the connection end.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns a raw descriptor and two OpenSSL pointers. A copy would release them a second
  // time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Control commands pick out one session by this number: the client's local port is the peer port
  // that the server sees. The kernel chose it at connect, so it has to be asked for, and it comes
  // in network byte order.
  std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  void send_line(const std::string& line) {
    const std::string data = line + "\n";
    std::size_t sent = 0;
    // A write may take only part of the data, so the loop goes on from the first unsent byte. On
    // the plain socket MSG_NOSIGNAL turns a write to a closed connection into an error return,
    // where SIGPIPE would otherwise end the test process.
    while (sent < data.size()) {
      const int n = ssl_ ? SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent))
                         : static_cast<int>(::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL));
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Sends a request; returns its id.
  long long send_request(const std::string& method, const json& params = json::array()) {
    // Ids count up from 1 on each connection, so a reply can be matched to its request even when
    // answers come out of order.
    const long long id = ++next_id_;
    send_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    return id;
  }

  // The next line (without its newline) within the limit; no value when the
  // server closed the connection or nothing came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      // Buffered text is looked at before the closed flag and the deadline. Lines that came in
      // together with others are therefore still returned after the server has closed, and also
      // with a limit of zero.
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (closed_) return std::nullopt;
      // One TLS record can carry more than the last read took out. Those bytes are already inside
      // OpenSSL and no longer in the socket, so poll would wait for data that is in fact there.
      // With bytes pending the wait is skipped.
      if (!(ssl_ && SSL_pending(ssl_) > 0)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the time left is worked
        // out anew. The deadline check there ends the loop, so the limit covers the whole call and
        // not each wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      }
      char buf[65536];
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      // An orderly close, an error and the socket's own receive time-out all end up here and count
      // as closed for good. The loop then runs once more and returns no value. An unfinished last
      // line stays in the buffer and is not handed out.
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The reply object to request `id` (notifications met on the way are kept).
  json reply_to(long long id, std::chrono::milliseconds limit = 10s) {
    // One deadline covers all lines read on the way, so a stream of notifications cannot stretch
    // the wait.
    const auto deadline = Clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The time left may be negative by now. Clamped to zero, it still lets read_line hand out a
      // line that is already buffered.
      auto line = read_line(std::max(left, 0ms));
      if (!line) throw std::runtime_error(fmt::format("no reply to request {} ({})", id, closed_ ? "closed" : "time-out"));
      json message = json::parse(*line);
      // The raw text is kept before the id is looked at. As the function returns on the matching
      // line, last_line() afterwards holds exactly the reply that was returned.
      last_line_ = std::move(*line);
      if (message.contains("id") && message["id"] == id) return message;
      // A reply to some other request has no method and is dropped here. A test that awaits
      // several answers at once must therefore read them with read_line, not with this function.
      if (message.contains("method")) notifications_.push_back(std::move(message));
    }
  }

  // The result of a request; a test failure for an error reply.
  json call(const std::string& method, const json& params = json::array()) {
    json reply = reply_to(send_request(method, params));
    if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
    return reply["result"];
  }

  // The error object of a request that must fail.
  json call_error(const std::string& method, const json& params = json::array()) {
    json reply = reply_to(send_request(method, params));
    if (!reply.contains("error")) throw std::runtime_error(method + " did not fail: " + reply.dump());
    return reply["error"];
  }

  // The params of the next notification of the method within the limit.
  std::optional<json> notification(const std::string& method, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      // Notifications set aside by earlier reads are searched first, oldest first, so they come
      // out in the order of arrival within one method. Those of other methods stay in the queue
      // for a later call.
      for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
        if ((*it)["method"] == method) {
          // The params are copied out first, because the erase destroys the element and makes the
          // iterator invalid.
          json params = (*it)["params"];
          notifications_.erase(it);
          return params;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = read_line(std::max(left, 0ms));
      if (!line) return std::nullopt;
      json message = json::parse(*line);
      // Replies met while waiting are lost here, so no request should still be open when this is
      // called.
      if (message.contains("method")) notifications_.push_back(std::move(message));
    }
  }

  // Notifications queued or arriving within the limit, all of them.
  std::vector<json> drain_notifications(std::chrono::milliseconds limit) {
    // The limit starts again for every line, so this ends after a quiet gap of that length (or a
    // close), not after that time in total. With 300 ms, lines coming every 100 ms would keep it
    // reading.
    while (auto line = read_line(limit)) {
      json message = json::parse(*line);
      if (message.contains("method")) notifications_.push_back(std::move(message));
    }
    std::vector<json> out(notifications_.begin(), notifications_.end());
    notifications_.clear();
    return out;
  }

  // Whether the server closes the connection within the limit (lines still
  // arriving are skipped).
  bool closed_by_server(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // read_line gives no value both for a time-out and for a close, and only closed_ tells them
      // apart. Because buffered lines come out first, a line that the server sent before closing
      // does not hide the close.
      if (!read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) && closed_)
        return true;
    }
    return closed_;
  }

  // The text is needed where the digits matter: json_decode can read it with exact decimals, and a
  // test can search it for the way a number was written.
  const std::string& last_line() const { return last_line_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Bytes received but not yet returned: possibly several full lines, and at the end the start of
  // one that is still coming.
  std::string buffer_;
  bool closed_ = false;
  long long next_id_ = 0;
  // Filled by each reader that parses a notification it was not asked for, emptied by
  // notification() and drain_notifications(). Direct use of read_line bypasses it.
  std::deque<json> notifications_;
  std::string last_line_;
};

// ---------------------------------------------------------------------------
// Fixture: the process's node with a paying wallet holding mature coins and
// a receiving wallet, and a fresh server on it.

class TestWalletServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and leaves node_ and server_ null. That is why TearDown
    // tests server_ before using it.
    if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
    // The node is shared, so its chain keeps growing from test to test. The tests take heights
    // from the node and count from there instead of expecting fixed ones.
    node_ = &LitecoindNode::shared();
    // "w" pays, "r" receives: the payer's coin selection never touches the
    // receiving addresses under test.
    node_->create_wallet("w");
    node_->create_wallet("r");
    // A block reward can be spent only after 100 further blocks. With 101 blocks the first reward
    // paid to "w" is ripe. The mining goes to the node directly, because mine() needs server_,
    // which does not exist yet.
    if (node_->rpc("getblockcount").get<int>() < 101) node_->generate_to_address(101, mine_address());
    // Start from an empty mempool, so that every payment spends confirmed coins.
    if (!node_->rpc("getrawmempool").empty()) node_->generate_to_address(1, mine_address());
    server_ = std::make_unique<WalletServer>(*node_);
    server_->start();
  }

  void TearDown() override {
    if (server_ && HasFailure()) std::cerr << "--- wallet server output ---\n" << server_->log_tail() << "\n";
  }

  LitecoindNode& node() { return *node_; }
  WalletServer& server() { return *server_; }

  const std::string& mine_address() {
    // The address is made on first use and kept for the test, so ordinary blocks all pay the same
    // one. The reorganisation test has to step aside from it for its second branch.
    if (mine_address_.empty()) mine_address_ = node_->get_new_address("legacy", "w");
    return mine_address_;
  }

  // A new address for each call means that its script hash starts without history, whatever
  // earlier tests did on the shared node.
  std::string new_address() { return node_->get_new_address("legacy", "r"); }

  std::string script_hash_of_address(const std::string& address) {
    // The wallet "r" is asked because it made the address. The script from the node, not the
    // address text, is what gets hashed.
    const json info = node_->rpc("getaddressinfo", json::array({address}), "r");
    return script_hash_of(info["scriptPubKey"].get<std::string>());
  }

  std::string send(const std::string& address, const std::string& coins) {
    // The amount travels as a string, so no floating-point rounding can touch it. The call does
    // not wait for the server: before looking at the server's index, a test must call mine() or
    // wait_synced().
    return node_->rpc("sendtoaddress", json::array({address, coins}), "w").get<std::string>();
  }

  std::vector<std::string> mine(int n = 1) {
    // The hashes come in the order of mining, so back() is the new tip. The wait afterwards lets a
    // test query the new block straight away.
    auto hashes = node_->generate_to_address(n, mine_address());
    server_->wait_synced();
    return hashes;
  }

  // What blockchain.estimatefee must answer for a target: the node's
  // estimate as an exact decimal, or -1 when it has none.
  json node_estimate(int blocks) {
    const json r = node_->rpc("estimatesmartfee", json::array({blocks}));
    return r.contains("feerate") ? r["feerate"] : json(-1);
  }

  // The result of a request decoded with exact decimals.
  static json exact_result(RawClient& c, const std::string& method, const json& params) {
    // call() is used for its check that the reply is no error. Its result is ignored, and the same
    // reply is decoded again from the raw line, so nothing else may be read in between.
    c.call(method, params);
    return json_decode(c.last_line())["result"];
  }

  std::unique_ptr<RawClient> connect(bool tls = false) {
    auto c = tls ? std::make_unique<RawClient>(server_->ssl_port(), true, server_->cert_file())
                 : std::make_unique<RawClient>(server_->tcp_port(), false);
    return c;
  }

  LitecoindNode* node_ = nullptr;
  std::unique_ptr<WalletServer> server_;
  std::string mine_address_;
};

// ---------------------------------------------------------------------------

// A person can run it by hand: --help explains the options and the control
// commands; a wrong option or a non-loopback address is refused.
TEST(TestWalletServerProgram, RunsByHand) {
  // Only Python is asked for here, not the whole of available(), as this test starts neither a
  // node nor a lasting server. That is also why it does not use the fixture.
  if (WalletServer::python_path().empty()) GTEST_SKIP() << WalletServer::kMissingMessage;
  const std::string python = WalletServer::python_path();
  const std::string script = WalletServer::script_path().string();
  const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  const auto help = test_support::run_program(python, {script, "--help"}, env);
  EXPECT_EQ(help.status, 0) << help.err;
  for (const char* text : {"--rpc-url", "--rpc-user", "--cert-file", "--ports-file", "misbehave", "fake_chain",
                           "wait_synced"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  const auto refused = test_support::run_program(
      python, {script, "--rpc-url", "http://127.0.0.1:1/", "--rpc-user", "u", "--rpc-password", "p", "--host", "0.0.0.0"},
      env);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("loopback"), std::string::npos) << refused.err;
}

TEST_F(TestWalletServer, HandshakeAndServerInformationOverTcpAndTls) {
  const json genesis = node().rpc("getblockhash", json::array({0}));
  const Decimal relay = json_to_decimal(node().rpc("getnetworkinfo")["relayfee"]);
  // The same conversation runs over both transports, so a difference between them shows up with
  // the trace naming the one that failed.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    auto c = connect(tls);
    const json version = c->call("server.version", json::array({"vantorel/4.0.9.3", "1.4"}));
    ASSERT_TRUE(version.is_array());
    ASSERT_EQ(version.size(), 2u);
    EXPECT_TRUE(version[0].is_string());
    EXPECT_EQ(version[1], "1.4");
    // Only one negotiation per session.
    EXPECT_EQ(c->call_error("server.version", json::array({"x", "1.4"}))["code"], 1);
    EXPECT_TRUE(c->call("server.ping").is_null());
    EXPECT_TRUE(c->call("server.banner").is_string());
    EXPECT_EQ(c->call("server.donation_address"), "");
    EXPECT_EQ(c->call("server.peers.subscribe"), json::array());
    EXPECT_EQ(c->call("server.add_peer", json::array({json::object()})), false);
    const json features = c->call("server.features");
    EXPECT_EQ(features["genesis_hash"], genesis);
    EXPECT_EQ(features["protocol_max"], "1.4");
    EXPECT_EQ(features["hash_function"], "sha256");
    // The relay fee is the node's, as an exact decimal number.
    c->call("blockchain.relayfee");
    // This must follow the relayfee call directly, because the next reply replaces last_line().
    // Decoding the text tests that the fee was sent as a decimal number and not as a string.
    const json relay_reply = json_decode(c->last_line());
    ASSERT_TRUE(is_json_decimal(relay_reply["result"])) << c->last_line();
    EXPECT_EQ(json_to_decimal(relay_reply["result"]), relay) << c->last_line();
    EXPECT_EQ(exact_result(*c, "blockchain.estimatefee", json::array({2})), node_estimate(2));
    EXPECT_TRUE(c->call("mempool.get_fee_histogram").is_array());
  }

  auto c = connect();
  // Versions it does not speak, bad parameters, unknown methods, not JSON.
  EXPECT_EQ(c->call_error("server.version", json::array({"x", "1.2"}))["code"], 1);
  // The pair gives the lowest and highest version the client accepts. The refused attempt just
  // before does not use up the session's single negotiation, so this one on the same connection
  // still succeeds.
  EXPECT_EQ(c->call("server.version", json::array({"x", json::array({"1.2", "1.4"})}))[1], "1.4");
  EXPECT_EQ(c->call_error("blockchain.scripthash.get_history", json::array({"abc"}))["code"], -32602);
  EXPECT_EQ(c->call_error("blockchain.block.header", json::array({-1}))["code"], -32602);
  // A height that is well formed but beyond the chain gives code 1, while the malformed values
  // above give -32602.
  EXPECT_EQ(c->call_error("blockchain.block.header", json::array({100000}))["code"], 1);
  EXPECT_EQ(c->call_error("no.such.method")["code"], -32601);
  // Control commands are not part of the wallet protocol.
  EXPECT_EQ(c->call_error("misbehave", json{{"mode", "no_reply"}})["code"], -32601);
  EXPECT_EQ(c->call_error("status")["code"], -32601);
  // Sent as a bare line, since there is no request to number. The answer carries a null id, so
  // reply_to would throw it away; read_line is used instead.
  c->send_line("this is not json");
  const json parse_error = json::parse(*c->read_line());
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_TRUE(parse_error["id"].is_null());
  // Named parameters work too.
  EXPECT_EQ(c->call("blockchain.block.header", json{{"height", 0}}).get<std::string>().size(), 160u);
}

TEST_F(TestWalletServer, FixedFeeAnswersAreExactDecimals) {
  // The amounts go in as strings and must come out as plain numbers with the same digits. Targets
  // 2 and 25 are fixed, and target 5, asked below, is left to the node.
  server().control("set_fees", json{{"estimatefee", json{{"2", "0.00000029"}, {"25", "0.0001"}}},
                                    {"relayfee", "0.00001"},
                                    {"histogram", json::array({json::array({"12.5", 1000}), json::array({"2", 25000})})}});
  auto c = connect();
  c->call("blockchain.estimatefee", json::array({2}));
  // The raw text is searched because parsing would hide the difference between 0.00000029 and
  // 2.9e-07. The comma in the pattern makes sure that the number ends there.
  EXPECT_NE(c->last_line().find("\"result\":0.00000029,"), std::string::npos) << c->last_line();
  c->call("blockchain.estimatefee", json::array({25}));
  EXPECT_NE(c->last_line().find("\"result\":0.0001,"), std::string::npos) << c->last_line();
  EXPECT_EQ(exact_result(*c, "blockchain.estimatefee", json::array({5})), node_estimate(5));  // not fixed
  c->call("blockchain.relayfee");
  EXPECT_NE(c->last_line().find("\"result\":0.00001,"), std::string::npos) << c->last_line();
  c->call("mempool.get_fee_histogram");
  EXPECT_NE(c->last_line().find("\"result\":[[12.5,1000],[2,25000]]"), std::string::npos) << c->last_line();
  // A refused command surfaces as an exception from control(), so a bad value cannot pass
  // unnoticed.
  EXPECT_THROW(server().control("set_fees", json{{"relayfee", "one"}}), std::runtime_error);
  // Null takes each fixed answer away again, and the next line checks that the estimate once more
  // comes from the node.
  server().control("set_fees", json{{"estimatefee", nullptr}, {"relayfee", nullptr}, {"histogram", nullptr}});
  EXPECT_EQ(exact_result(*c, "blockchain.estimatefee", json::array({2})), node_estimate(2));
}

TEST_F(TestWalletServer, HeadersSubscribeAndNotificationOfANewBlock) {
  auto c = connect(true);
  c->call("server.version", json::array({"t", "1.4"}));
  const json tip = c->call("blockchain.headers.subscribe");
  const int height = node().rpc("getblockcount").get<int>();
  const std::string best = node().rpc("getbestblockhash").get<std::string>();
  EXPECT_EQ(tip["height"], height);
  EXPECT_EQ(tip["hex"], node().rpc("getblockheader", json::array({best, false})));
  EXPECT_EQ(header_hash(tip["hex"]), best);

  // The node mines directly and not through mine(), so the notification has to arrive without the
  // test first asking the server to catch up.
  const auto hashes = node().generate_to_address(1, mine_address());
  const auto note = c->notification("blockchain.headers.subscribe", 5s);
  ASSERT_TRUE(note.has_value());
  ASSERT_EQ(note->size(), 1u);
  EXPECT_EQ((*note)[0]["height"], height + 1);
  EXPECT_EQ(header_hash((*note)[0]["hex"]), hashes[0]);
  EXPECT_EQ(header_prev((*note)[0]["hex"]), best);
  EXPECT_EQ(c->call("blockchain.block.header", json::array({height + 1})), (*note)[0]["hex"]);
}

TEST_F(TestWalletServer, BlockHeadersAreCappedAt2016AndLink) {
  const int have = node().rpc("getblockcount").get<int>();
  // The chain must be longer than 2016 headers, or the cap could not be told from the end of the
  // chain. A node with 101 blocks gets 1929 more, hence the longer wait on the next line.
  if (have < 2030) node().generate_to_address(2030 - have, mine_address());
  server().wait_synced(60s);
  const int tip = node().rpc("getblockcount").get<int>();
  auto c = connect();

  const json chunk = c->call("blockchain.block.headers", json::array({0, 3000}));
  EXPECT_EQ(chunk["count"], 2016);
  EXPECT_EQ(chunk["max"], 2016);
  const std::string all = chunk["hex"];
  // A header is 80 bytes or 160 hex digits, and the headers follow one another without a
  // separator. The one at height h starts at digit h * 160.
  ASSERT_EQ(all.size(), 2016u * 160);
  std::string prev = "";
  for (int h = 0; h < 2016; ++h) {
    const std::string header = all.substr(static_cast<std::size_t>(h) * 160, 160);
    if (h > 0) {
      ASSERT_EQ(header_prev(header), prev) << "height " << h;
    }
    prev = header_hash(header);
  }
  // Each header holds the hash of the one before, and the loop has checked every link. So it is
  // enough to compare the last hash with the node to confirm all 2016 headers.
  EXPECT_EQ(prev, node().rpc("getblockhash", json::array({2015})));

  struct Case {
    int start, count, expected;
  };
  // The expected count stops at the tip. With a tip at 2030, a start at 2016 gives 2030 - 2016 + 1
  // = 15 headers, and a start at 2026 gives 5 of the 100 asked for. A start just past the tip and
  // a count of zero are both valid requests that return nothing.
  for (const Case& k : {Case{2016, 2016, tip - 2016 + 1}, Case{tip - 4, 100, 5}, Case{tip, 1, 1}, Case{tip + 1, 10, 0},
                        Case{5, 0, 0}}) {
    SCOPED_TRACE(fmt::format("start {} count {}", k.start, k.count));
    const json r = c->call("blockchain.block.headers", json::array({k.start, k.count}));
    EXPECT_EQ(r["count"], k.expected);
    EXPECT_EQ(r["max"], 2016);
    ASSERT_EQ(r["hex"].get<std::string>().size(), static_cast<std::size_t>(k.expected) * 160);
    if (k.expected > 0) {
      const std::string first = r["hex"].get<std::string>().substr(0, 160);
      EXPECT_EQ(header_hash(first), node().rpc("getblockhash", json::array({k.start})));
    }
  }
}

TEST_F(TestWalletServer, HistoryHeightsFeesStatusesAndUnspent) {
  const std::string address = new_address();
  const std::string sh = script_hash_of_address(address);
  auto c = connect();
  c->call("server.version", json::array({"t", "1.4"}));
  EXPECT_TRUE(c->call("blockchain.scripthash.subscribe", json::array({sh})).is_null());
  EXPECT_EQ(c->call("blockchain.scripthash.get_history", json::array({sh})), json::array());

  // One confirmed payment.
  const std::string confirmed = send(address, "1.0");
  mine();
  const int h = node().rpc("getblockcount").get<int>();
  // This may be the notice of the payment entering the mempool or of its block, so only the script
  // hash is checked. Later notices stay queued for the drain below.
  auto note = c->notification("blockchain.scripthash.subscribe", 5s);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ((*note)[0], sh);

  // A mempool payment spending confirmed coins (height 0) and a child
  // spending its unconfirmed output (height -1).
  const std::string parent = send(address, "2.0");
  const json parent_tx = node().rpc("getrawtransaction", json::array({parent, true}));
  // The wallet also adds a change output, and the place of the payment among the outputs is not
  // known beforehand. Both shapes of the node's answer are handled, a list of addresses or a
  // single one; -1 stays if nothing matches.
  int vout = -1;
  for (const auto& o : parent_tx["vout"])
    if (o["scriptPubKey"].contains("addresses") ? o["scriptPubKey"]["addresses"][0] == address
                                                : o["scriptPubKey"].value("address", "") == address)
      vout = o["n"].get<int>();
  ASSERT_GE(vout, 0);
  // The child spends the 2.0 coins and pays 1.999 back to the same address, leaving a fee of
  // 0.001, which is 100000 base units. Paying itself keeps the child in the history under test.
  const json raw = node().rpc(
      "createrawtransaction",
      json::array({json::array({json{{"txid", parent}, {"vout", vout}}}), json{{address, "1.999"}}}));
  // The spent output belongs to an address of "r", so that wallet has to sign, not the payer "w".
  const json signed_tx = node().rpc("signrawtransactionwithwallet", json::array({raw}), "r");
  ASSERT_TRUE(signed_tx["complete"].get<bool>());
  // Broadcast through the server.
  const std::string child = c->call("blockchain.transaction.broadcast", json::array({signed_tx["hex"]}));
  EXPECT_EQ(child, node().rpc("decoderawtransaction", json::array({signed_tx["hex"]}))["txid"]);
  server().wait_synced();

  const json parent_entry = node().rpc("getmempoolentry", json::array({parent}));
  const long long parent_fee = coins_to_sats(parent_entry["fees"]["base"]);
  const json history = c->call("blockchain.scripthash.get_history", json::array({sh}));
  // The status hash depends on the order of items: the confirmed payment first, then the mempool
  // with the parent before its child. The parent's fee was chosen by the wallet and has to be read
  // from the node, while the child's is known.
  const json expected = json::array({json{{"tx_hash", confirmed}, {"height", h}},
                                     json{{"tx_hash", parent}, {"height", 0}, {"fee", parent_fee}},
                                     json{{"tx_hash", child}, {"height", -1}, {"fee", 100000}}});
  EXPECT_EQ(history, expected);
  // The last notification carries the status of that history.
  json last_status;
  // Several notices may have piled up since the subscription. Each one overwrites the last, so
  // what remains is the status after the server has settled.
  for (const auto& n : c->drain_notifications(300ms))
    if (n["method"] == "blockchain.scripthash.subscribe" && n["params"][0] == sh) last_status = n["params"][1];
  EXPECT_EQ(last_status, status_of(expected));
  EXPECT_EQ(server().control("history", json{{"scripthash", sh}})["status"], status_of(expected));

  // The parent's output to the address is spent in the mempool: not listed.
  const json unspent = c->call("blockchain.scripthash.listunspent", json::array({sh}));
  ASSERT_EQ(unspent.size(), 2u);
  EXPECT_EQ(unspent[0]["tx_hash"], confirmed);
  EXPECT_EQ(unspent[0]["height"], h);
  EXPECT_EQ(unspent[0]["value"], 100000000);
  EXPECT_EQ(unspent[1]["tx_hash"], child);
  EXPECT_EQ(unspent[1]["tx_pos"], 0);
  // The unspent list shows height 0 for this output, although the history gives the same
  // transaction -1.
  EXPECT_EQ(unspent[1]["height"], 0);
  EXPECT_EQ(unspent[1]["value"], 199900000);
  // The mempool part is a net sum: 200000000 received by the parent, the same amount spent by the
  // child, and 199900000 received back.
  EXPECT_EQ(c->call("blockchain.scripthash.get_balance", json::array({sh})),
            (json{{"confirmed", 100000000}, {"unconfirmed", 199900000}}));
  EXPECT_EQ(c->call("blockchain.transaction.get", json::array({child})), signed_tx["hex"]);
  EXPECT_EQ(c->call("blockchain.transaction.get", json::array({confirmed})),
            node().rpc("getrawtransaction", json::array({confirmed})));
  EXPECT_EQ(c->call_error("blockchain.transaction.get", json::array({std::string(64, '0')}))["code"], 2);

  // A block confirms both, in block order.
  mine();
  const json mined = c->call("blockchain.scripthash.get_history", json::array({sh}));
  ASSERT_EQ(mined.size(), 3u);
  EXPECT_EQ(mined[0], (json{{"tx_hash", confirmed}, {"height", h}}));
  // Once in a block the items lose their fee and take the block's height. The parent still
  // precedes the child, as a block must hold a transaction before the one that spends it.
  EXPECT_EQ(mined[1], (json{{"tx_hash", parent}, {"height", h + 1}}));
  EXPECT_EQ(mined[2], (json{{"tx_hash", child}, {"height", h + 1}}));
  note = c->notification("blockchain.scripthash.subscribe", 5s);
  // Reads on until 300 ms pass without another notice, keeping the latest. This also empties the
  // queue, which the check after unsubscribing relies on.
  for (auto later = c->notification("blockchain.scripthash.subscribe", 300ms); later; later = c->notification("blockchain.scripthash.subscribe", 300ms))
    note = later;
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ((*note)[1], status_of(mined));
  EXPECT_EQ(c->call("blockchain.scripthash.get_balance", json::array({sh})),
            (json{{"confirmed", 299900000}, {"unconfirmed", 0}}));

  // A rejected broadcast is an error reply carrying the node's reason.
  const json rejected = c->call_error("blockchain.transaction.broadcast", json::array({"00"}));
  EXPECT_EQ(rejected["code"], 1);
  EXPECT_NE(rejected["message"].get<std::string>().find("TX decode failed"), std::string::npos) << rejected.dump();
  // Unsubscribing stops the notifications.
  EXPECT_EQ(c->call("blockchain.scripthash.unsubscribe", json::array({sh})), true);
  // The second call finds no subscription left and says so with false; it is not an error.
  EXPECT_EQ(c->call("blockchain.scripthash.unsubscribe", json::array({sh})), false);
  send(address, "0.5");
  server().wait_synced();
  // The server has already indexed the payment, so this silence cannot be put down to a slow poll.
  for (const auto& n : c->drain_notifications(300ms)) EXPECT_NE(n["method"], "blockchain.scripthash.subscribe");
}

TEST_F(TestWalletServer, MerkleBranchesProveTheBlockRoot) {
  // A block of seven transactions (coinbase and six payments): odd levels
  // duplicate their last node.
  std::vector<std::string> sent;
  // The fixture emptied the mempool, so the next block holds exactly these six payments and its
  // coinbase.
  for (int i = 0; i < 6; ++i) sent.push_back(send(new_address(), "0.1"));
  const std::string block_hash = mine().back();
  const json block = node().rpc("getblock", json::array({block_hash, 1}));
  const int height = block["height"].get<int>();
  const std::string root = block["merkleroot"];
  ASSERT_EQ(block["tx"].size(), 7u);
  auto c = connect();
  for (std::size_t pos = 0; pos < block["tx"].size(); ++pos) {
    SCOPED_TRACE(pos);
    const std::string txid = block["tx"][pos];
    const json proof = c->call("blockchain.transaction.get_merkle", json::array({txid, height}));
    EXPECT_EQ(proof["block_height"], height);
    EXPECT_EQ(proof["pos"], pos);
    // The levels go from 7 transactions to 4 nodes, to 2, to the root, which makes three siblings
    // for each position. The last transaction, at position 6, has no partner on the lowest level
    // and is paired with itself.
    EXPECT_EQ(proof["merkle"].size(), 3u);
    EXPECT_EQ(root_from_branch(txid, proof["merkle"], static_cast<long long>(pos)), root);
    const json by_pos = c->call("blockchain.transaction.id_from_pos", json::array({height, pos, true}));
    EXPECT_EQ(by_pos["tx_hash"], txid);
    EXPECT_EQ(by_pos["merkle"], proof["merkle"]);
    // Without the third parameter the answer is the bare txid, not an object with a branch.
    EXPECT_EQ(c->call("blockchain.transaction.id_from_pos", json::array({height, pos})), txid);
  }
  // A transaction asked at the wrong height, a position past the block.
  EXPECT_EQ(c->call_error("blockchain.transaction.get_merkle", json::array({sent[0], height - 1}))["code"], 1);
  // Valid positions run from 0 to 6, so 7 is the first one outside the block.
  EXPECT_EQ(c->call_error("blockchain.transaction.id_from_pos", json::array({height, 7}))["code"], 1);
  // The coinbase of a block of one transaction has an empty branch.
  const std::string lone = mine().back();
  const json lone_block = node().rpc("getblock", json::array({lone, 1}));
  const json proof = c->call("blockchain.transaction.get_merkle", json::array({lone_block["tx"][0], height + 1}));
  EXPECT_EQ(proof["merkle"], json::array());
  // With a single transaction there is nothing to combine, so its txid is the root.
  EXPECT_EQ(lone_block["tx"][0], lone_block["merkleroot"]);
}

TEST_F(TestWalletServer, ReorganisationIsFollowedAndReindexed) {
  const std::string address = new_address();
  const std::string sh = script_hash_of_address(address);
  const std::string txid = send(address, "1.5");
  const std::string old_tip = mine().back();
  const int h = node().rpc("getblockcount").get<int>();
  auto c = connect();
  c->call("server.version", json::array({"t", "1.4"}));
  c->call("blockchain.headers.subscribe");
  const json confirmed_status = c->call("blockchain.scripthash.subscribe", json::array({sh}));
  const json confirmed = json::array({json{{"tx_hash", txid}, {"height", h}}});
  EXPECT_EQ(confirmed_status, status_of(confirmed));

  // Takes one notice of each kind from the queue, oldest first, so each step of the test has to
  // use up its own. Which kind arrives first does not matter, because notification() sets the
  // other aside. A failed ASSERT leaves only this lambda; the test itself runs on.
  auto expect_state = [&](int tip_height, const std::string& tip_hash, const json& history) {
    const auto header = c->notification("blockchain.headers.subscribe", 5s);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ((*header)[0]["height"], tip_height);
    EXPECT_EQ(header_hash((*header)[0]["hex"]), tip_hash);
    const auto status = c->notification("blockchain.scripthash.subscribe", 5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)[0], sh);
    EXPECT_EQ((*status)[1], status_of(history));
    EXPECT_EQ(c->call("blockchain.scripthash.get_history", json::array({sh})), history);
  };

  // The tip block goes: its transaction is back in the mempool.
  node().rpc("invalidateblock", json::array({old_tip}));
  server().wait_synced();
  // The fee is part of an unconfirmed history item. Asking for the mempool entry also needs the
  // transaction to be back there, or the call finds nothing.
  const long long fee = coins_to_sats(node().rpc("getmempoolentry", json::array({txid}))["fees"]["base"]);
  const std::string below = node().rpc("getblockhash", json::array({h - 1}));
  const json unconfirmed = json::array({json{{"tx_hash", txid}, {"height", 0}, {"fee", fee}}});
  expect_state(h - 1, below, unconfirmed);

  // It comes back.
  node().rpc("reconsiderblock", json::array({old_tip}));
  server().wait_synced();
  expect_state(h, old_tip, confirmed);

  // A longer branch from below: the transaction is mined again in another
  // block at the same height, and its proof fits the new header.
  // (Mined to another address: the same coinbase at the same height and
  // second would remake the invalidated block itself.)
  node().rpc("invalidateblock", json::array({old_tip}));
  server().wait_synced();
  expect_state(h - 1, below, unconfirmed);
  // Two blocks give heights h and h + 1, so this branch stays ahead when the old block at h is
  // valid again at the end. The first of them picks the payment up from the mempool.
  const auto branch = node().generate_to_address(2, node().get_new_address("legacy", "w"));
  server().wait_synced();
  ASSERT_NE(branch[0], old_tip);
  // The last notifications tell of the new tip and the history's status.
  json last_tip, last_status;
  // The server may notice the two blocks in one step or in two, so the number of notices is open.
  // Only the latest of each kind is compared, not a fixed sequence.
  for (const auto& n : c->drain_notifications(300ms)) {
    if (n["method"] == "blockchain.headers.subscribe") last_tip = n["params"][0];
    if (n["method"] == "blockchain.scripthash.subscribe") last_status = n["params"][1];
  }
  ASSERT_FALSE(last_tip.is_null());
  EXPECT_EQ(header_hash(last_tip["hex"]), branch[1]);
  // The status covers txid and height but no block hash. Mined at h again, the payment has the
  // same status as before the reorganisation, although it is in another block.
  EXPECT_EQ(last_status, status_of(confirmed));
  const json history = c->call("blockchain.scripthash.get_history", json::array({sh}));
  EXPECT_EQ(history, confirmed);
  EXPECT_EQ(c->call("blockchain.headers.subscribe")["height"], h + 1);
  EXPECT_EQ(header_hash(c->call("blockchain.block.header", json::array({h}))), branch[0]);
  const json proof = c->call("blockchain.transaction.get_merkle", json::array({txid, h}));
  EXPECT_EQ(root_from_branch(txid, proof["merkle"], proof["pos"].get<long long>()),
            node().rpc("getblock", json::array({branch[0], 1}))["merkleroot"]);
  const json status = server().control("status");
  EXPECT_EQ(status["height"], h + 1);
  EXPECT_EQ(status["tip"], branch[1]);
  node().rpc("reconsiderblock", json::array({old_tip}));  // the shorter branch stays behind
  server().wait_synced();
  EXPECT_EQ(server().control("status")["tip"], branch[1]);
}

// Each misbehaviour, seen by a fresh client.
TEST_F(TestWalletServer, MisbehaviourModes) {
  // A wrong protocol version, for the next connection only.
  server().control("misbehave", json{{"mode", "wrong_version"}, {"scope", "next"}});
  {
    // A rule with the scope "next" goes to whichever connection comes first, so the bad client has
    // to connect before the good one.
    auto bad = connect(true);
    EXPECT_EQ(bad->call("server.version", json::array({"t", "1.4"}))[1], "1.3");
    auto good = connect(true);
    EXPECT_EQ(good->call("server.version", json::array({"t", "1.4"}))[1], "1.4");
  }
  // A line of garbage in place of one method's reply.
  {
    // No scope is given, so the rule also covers the connection opened after it. Its number is
    // kept in order to clear this rule alone further down.
    const json rule = server().control("misbehave", json{{"mode", "garbage"}, {"method", "server.banner"}});
    auto c = connect();
    c->send_request("server.banner");
    // Read as a raw line, because reply_to would throw on parsing the garbage.
    const auto line = c->read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_FALSE(json::accept(*line)) << *line;
    EXPECT_TRUE(c->call("server.ping").is_null());  // other methods answer
    server().control("clear", json{{"rule", rule["rule"]}});
    EXPECT_TRUE(c->call("server.banner").is_string());
  }
  // A reply that never comes, and one that comes late: later requests are
  // answered first.
  {
    server().control("misbehave", json{{"mode", "no_reply"}, {"method", "server.ping"}});
    server().control("misbehave", json{{"mode", "delay"}, {"method", "server.banner"}, {"seconds", 0.5}});
    auto c = connect();
    // The requests go out as ping, banner, donation address. The answers are the donation address
    // at once, the banner after half a second, and none for the ping. They are read as raw lines,
    // since reply_to would drop those that came before the one it wanted.
    const long long ping = c->send_request("server.ping");
    const long long banner = c->send_request("server.banner");
    const long long donation = c->send_request("server.donation_address");
    EXPECT_EQ(json::parse(*c->read_line())["id"], donation);
    EXPECT_EQ(json::parse(*c->read_line(5s))["id"], banner);
    EXPECT_FALSE(c->read_line(300ms).has_value());
    (void)ping;
    server().control("clear");
    EXPECT_TRUE(c->call("server.ping").is_null());
  }
  // Closing after N requests.
  {
    server().control("misbehave", json{{"mode", "close_after"}, {"requests", 2}, {"scope", "next"}});
    auto c = connect();
    EXPECT_TRUE(c->call("server.ping").is_null());
    EXPECT_TRUE(c->call("server.banner").is_string());
    EXPECT_TRUE(c->closed_by_server(5s));
  }
  // An oversized reply line.
  {
    server().control("misbehave", json{{"mode", "oversized"}, {"method", "server.banner"}, {"scope", "next"}});
    auto c = connect(true);
    c->send_request("server.banner");
    const auto line = c->read_line();
    ASSERT_TRUE(line.has_value());
    // The line is far larger than one read, so this also exercises the client's gathering of a
    // line from many pieces.
    EXPECT_GT(line->size(), 1000000u);
  }
  // A chosen error reply, a given number of times.
  {
    server().control("misbehave", json{{"mode", "error"},
                                       {"method", "blockchain.scripthash.subscribe"},
                                       {"message", "history too large"},
                                       {"times", 1}});
    auto c = connect();
    // Any 64 hex digits form a valid script hash. This one has no history, so once the single
    // error is used up the subscription answers null.
    const json sh = std::string(64, 'a');
    EXPECT_EQ(c->call_error("blockchain.scripthash.subscribe", json::array({sh})),
              (json{{"code", 1}, {"message", "history too large"}}));
    EXPECT_TRUE(c->call("blockchain.scripthash.subscribe", json::array({sh})).is_null());
  }
  // A wrong Merkle branch.
  {
    // The payment makes sure that the block has a second transaction. A block with only a coinbase
    // has an empty branch, with nothing in it to falsify.
    const std::string txid = send(new_address(), "0.2");
    const std::string block_hash = mine().back();
    const json block = node().rpc("getblock", json::array({block_hash, 1}));
    const int height = block["height"].get<int>();
    server().control("misbehave", json{{"mode", "bad_merkle"}, {"scope", "next"}});
    auto bad = connect();
    auto good = connect();
    for (const auto& [c, fits] : {std::pair{bad.get(), false}, std::pair{good.get(), true}}) {
      const json proof = c->call("blockchain.transaction.get_merkle", json::array({txid, height}));
      // The comparison is itself compared with the expected outcome: the branch must miss the root
      // for the bad session and meet it for the good one.
      EXPECT_EQ(root_from_branch(txid, proof["merkle"], proof["pos"].get<long long>()) == block["merkleroot"], fits);
    }
  }
  server().control("clear");
}

TEST_F(TestWalletServer, FakeChainsForOneSession) {
  const int tip = node().rpc("getblockcount").get<int>();
  // The changed range covers the heights from tip - 10 to the tip, eleven headers in all.
  const int from = tip - 10;
  auto victim = connect();
  auto bystander = connect();
  victim->call("server.version", json::array({"t", "1.4"}));
  bystander->call("server.version", json::array({"t", "1.4"}));
  const json real_tip = victim->call("blockchain.headers.subscribe");
  bystander->call("blockchain.headers.subscribe");
  // Headers from just below the fork on, at most 2016 at a time.
  const int base = from - 1;
  // The strings start at the height base, not at 0. With a tip at 200, from is 190 and base 189,
  // so the header at 190 begins at digit 160.
  auto at = [base](const std::string& hexes, int height) {
    return hexes.substr(static_cast<std::size_t>(height - base) * 160, 160);
  };
  const std::string real_all = bystander->call("blockchain.block.headers", json::array({base, tip - base + 1}))["hex"];

  struct Case {
    bool relink;
    int extend;
  };
  // With relink each changed header points to its changed parent, and without it the original
  // links stay. Extend adds that many made-up headers above the real tip.
  for (const Case& k : {Case{true, 0}, Case{true, 3}, Case{false, 0}}) {
    SCOPED_TRACE(fmt::format("relink {} extend {}", k.relink, k.extend));
    const json rule = server().control("misbehave", json{{"mode", "fake_chain"},
                                                         {"scope", "session"},
                                                         {"peer_port", victim->local_port()},
                                                         {"height", from},
                                                         {"relink", k.relink},
                                                         {"extend", k.extend}});
    // The subscribed victim hears of its new tip at once.
    const auto note = victim->notification("blockchain.headers.subscribe", 5s);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ((*note)[0]["height"], tip + k.extend);
    const json served = victim->call("blockchain.block.headers", json::array({base, tip + k.extend - base + 1}));
    ASSERT_EQ(served["count"], tip + k.extend - base + 1);
    const std::string all = served["hex"];
    EXPECT_EQ(at(all, base), at(real_all, base));
    EXPECT_EQ(victim->call("blockchain.block.header", json::array({0})),
              bystander->call("blockchain.block.header", json::array({0})));
    for (int h = from; h <= tip + k.extend; ++h) {
      const std::string header = at(all, h);
      const std::string prev = at(all, h - 1);
      if (h <= tip) {
        const std::string real = at(real_all, h);
        EXPECT_NE(header, real) << h;
        // Only the nonce differs (besides the link to the changed parent).
        EXPECT_EQ(header.substr(0, 8), real.substr(0, 8));
        // Digits 72 to 151 hold the Merkle root, the time and the difficulty bits, which must
        // match the real header. The first 8 are the version, digits 8 to 71 the link to the
        // parent, and the nonce takes the 8 from 152 on.
        EXPECT_EQ(header.substr(72, 80), real.substr(72, 80));
        EXPECT_NE(header.substr(152), real.substr(152));
      }
      const bool links = header_prev(header) == header_hash(prev);
      // Without relink only the first changed header still links, since its parent at base is
      // untouched. The following ones point to real parents that are no longer in the served
      // chain. With a tip at 200, height 190 links and 191 to 200 do not.
      EXPECT_EQ(links, k.relink || h == from || h > tip) << h;
    }
    EXPECT_EQ(victim->call("blockchain.block.header", json::array({tip + k.extend})), (*note)[0]["hex"]);
    // The other session still gets the node's chain.
    EXPECT_EQ(bystander->call("blockchain.block.headers", json::array({base, tip - base + 1}))["hex"], real_all);
    EXPECT_FALSE(bystander->notification("blockchain.headers.subscribe", 200ms).has_value());
    server().control("clear", json{{"rule", rule["rule"]}});
    // Clearing the rule sends the real tip again. Taking that notice here keeps it from being
    // mistaken for the first one of the next round.
    const auto back = victim->notification("blockchain.headers.subscribe", 5s);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)[0], real_tip);
  }
  EXPECT_THROW(server().control("misbehave", json{{"mode", "fake_chain"}, {"field", "colour"}}), std::runtime_error);
  EXPECT_THROW(server().control("misbehave", json{{"mode", "sulk"}}), std::runtime_error);
}

// Floods: many messages of one kind nobody asked for, sent to one session.
TEST_F(TestWalletServer, FloodsOfOneKindReachTheSession) {
  auto c = connect();
  c->call("server.version", json::array({"flood/1", "1.4"}));
  const json tip = c->call("blockchain.headers.subscribe");
  // The server was started for this test and has a single client, so the first entry is this
  // session.
  const json session = server().control("sessions").at(0);
  const std::string sh(64, 'c');
  constexpr int kCount = 1200;
  // The arguments are taken by value, as the session and the count are added to the copy.
  auto flood = [&](json args) {
    args["session"] = session["id"];
    args["count"] = kCount;
    return server().control("flood", args);
  };
  auto lines = [&]() {
    std::vector<json> out;
    // Lines are read raw and in order. Stale replies have no method, so the notification readers
    // would throw them away. A gap of 5 s ends the loop early, and the callers find out from the
    // size.
    for (int i = 0; i < kCount; ++i) {
      const auto line = c->read_line(5s);
      if (!line) break;
      out.push_back(json::parse(*line));
    }
    return out;
  };

  EXPECT_EQ(flood(json{{"kind", "status"}, {"scripthash", sh}}), (json{{"sent", kCount}}));
  std::set<std::string> statuses;
  for (const json& m : lines()) {
    EXPECT_EQ(m["method"], "blockchain.scripthash.subscribe");
    EXPECT_EQ(m["params"][0], sh);
    statuses.insert(m["params"][1].get<std::string>());
  }
  EXPECT_EQ(statuses.size(), static_cast<std::size_t>(kCount));  // a new status each

  flood(json{{"kind", "same_tip"}});
  const auto same = lines();
  ASSERT_EQ(same.size(), static_cast<std::size_t>(kCount));
  for (const json& m : same) EXPECT_EQ(m["params"], json::array({tip}));

  flood(json{{"kind", "junk_headers"}});
  const auto junk = lines();
  ASSERT_EQ(junk.size(), static_cast<std::size_t>(kCount));
  std::set<std::string> hashes;
  for (std::size_t i = 0; i < junk.size(); ++i) {
    const json& header = junk[i]["params"][0];
    EXPECT_EQ(header["height"], tip["height"].get<long long>() + 1 + static_cast<long long>(i));
    const std::string hex = header["hex"];
    ASSERT_EQ(hex.size(), 160u);
    hashes.insert(header_hash(hex));
  }
  // None links to another, nor to the tip.
  for (const json& m : junk) EXPECT_FALSE(hashes.count(header_prev(m["params"][0]["hex"])));
  for (const json& m : junk) EXPECT_NE(header_prev(m["params"][0]["hex"]), header_hash(tip["hex"]));

  flood(json{{"kind", "stale_replies"}});
  const auto stale = lines();
  ASSERT_EQ(stale.size(), static_cast<std::size_t>(kCount));
  for (std::size_t i = 0; i < stale.size(); ++i) {
    // This client numbers its requests from 1, so ids from 1000000000 upwards belong to no request
    // it has made.
    EXPECT_EQ(stale[i]["id"], 1000000000LL + static_cast<long long>(i));
    EXPECT_TRUE(stale[i].contains("result"));
  }

  EXPECT_THROW(flood(json{{"kind", "status"}}), std::runtime_error);  // no scripthash
  EXPECT_THROW(flood(json{{"kind", "sulk"}}), std::runtime_error);
  EXPECT_TRUE(c->call("server.ping").is_null());  // the session goes on
}

// Once "freeze" has answered, no block the node makes afterwards is served,
// also not by a poll that was under way.
TEST_F(TestWalletServer, AFreezeHoldsForEveryLaterBlock) {
  // A poll already running when the freeze arrives is a matter of timing, so several rounds give
  // it more chances to show up.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const json before = server().control("freeze", json{{"frozen", true}});
    // The node mines directly here, because mine() would wait for a frozen server to catch up.
    node().generate_to_address(1, mine_address());
    std::this_thread::sleep_for(300ms);  // a few polling rounds of the server
    // The server is told to poll outright, so an unchanged height cannot be mere slowness.
    EXPECT_EQ(server().control("poll")["height"], before["height"]);
    server().control("freeze", json{{"frozen", false}});
    // The next round takes its starting height from the freeze reply, so the server has to catch
    // up first.
    server().wait_synced();
  }
}

TEST_F(TestWalletServer, SessionsAndDisconnect) {
  auto c = connect(true);
  c->call("server.version", json::array({"probe/1", "1.4"}));
  const json sessions = server().control("sessions");
  ASSERT_EQ(sessions.size(), 1u);
  // The protocol letter "s" stands for the TLS connection opened above.
  EXPECT_EQ(sessions[0]["protocol"], "s");
  EXPECT_EQ(sessions[0]["peer_port"], c->local_port());
  EXPECT_EQ(sessions[0]["client"], "probe/1");
  // Unexpected traffic sent to the client on request.
  server().control("send", json{{"peer_port", c->local_port()},
                                {"message", json{{"jsonrpc", "2.0"},
                                                 {"method", "blockchain.scripthash.subscribe"},
                                                 {"params", json::array({std::string(64, 'b'), nullptr})}}}});
  EXPECT_EQ(c->notification("blockchain.scripthash.subscribe", 5s), json::array({std::string(64, 'b'), nullptr}));
  // No session is named this time, and the only open one receives the line. It goes out exactly as
  // given, so it is read without parsing.
  server().control("send", json{{"line", "<not json>"}});
  EXPECT_EQ(c->read_line(), "<not json>");
  server().control("disconnect", json{{"session", sessions[0]["id"]}});
  EXPECT_TRUE(c->closed_by_server(5s));
  // A request line over 1,000,000 bytes ends the session.
  auto big = connect();
  try {
    // The padding alone is 1000001 bytes, so the line is over the limit whatever the rest adds.
    big->send_line("{\"id\":1,\"method\":\"server.ping\",\"params\":[\"" + std::string(1000001, 'a') + "\"]}");
  } catch (const std::runtime_error&) {
    // The server may close before the whole line is out.
  }
  EXPECT_TRUE(big->closed_by_server(5s));
  EXPECT_TRUE(connect()->call("server.ping").is_null());  // the server itself goes on
}

}  // namespace
}  // namespace vantorel::test
