// The server connection: pin-file names, buckets and the healthy-spread
// rule, exact fee conversion, the typed requests' reply checks against a
// small scripted line server, and whole connections against the test wallet
// server over a real regtest node (certificate pinning, handshake, header
// catch-up, following, forks and their swap).
#include "network/interface.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/constants.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "network/blockchain.h"
#include "network/network.h"
#include "tests/support/http_test_server.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/test_cert.h"
#include "tests/support/network_env.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "wallet/pem.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using test::LitecoindNode;
using test::WalletServer;
using test_support::error_text;
using test_support::LogCapture;
using test_support::make_test_certificate;
using test_support::NetScope;
using test_support::NetworkEnv;
using test_support::TempDir;
using test_support::TestCertificate;
using test_support::TestCertificateOptions;
using test_support::wait_until;
using namespace std::chrono_literals;

// Binary mode hands the bytes back unchanged, so a pin file can be compared exactly with what was
// written to it. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a connection started on the next line reads the whole content. Earlier content is
// replaced.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// ---------------------------------------------------------------------------
// Pure functions.

TEST(PinFileName, HostsAndRefusals) {
  struct Case {
    // An IPv6 host becomes its 16 bytes as 32 hex digits, so "::1" gives 30 zeros and "01". The
    // zone after "%" is dropped before the name is made, which is why "fe80::1%../../etc" yields
    // the same name as "fe80::1%eth0". The host with a NUL is built with its length 3, since a
    // plain literal would end at the NUL and test "a" instead.
    std::string host;
    std::string name;  // empty: refused
  } cases[] = {
      {"electrum.example.org", "electrum.example.org"},
      {"127.0.0.1", "127.0.0.1"},
      {"my_server-1.local.", "my_server-1.local."},
      {"::1", "ipv6_" + std::string(30, '0') + "01"},
      {"2001:db8::1", "ipv6_20010db8000000000000000000000001"},
      {"fe80::1%eth0", "ipv6_fe800000000000000000000000000001"},
      {"fe80::1%../../etc", "ipv6_fe800000000000000000000000000001"},
      {"../../etc/passwd", ""},
      {"a/b", ""},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"a..b", ""},
      {"host name", ""},
      {std::string("a\0b", 3), ""},
      {"c:\\x", ""},
  };
  for (const auto& c : cases) {
    if (c.name.empty()) {
      EXPECT_THROW(pin_file_name_for_host(c.host), ValueError) << c.host;
    } else {
      EXPECT_EQ(pin_file_name_for_host(c.host), c.name) << c.host;
    }
  }
}

TEST(AddressBucket, NetworksOfAddresses) {
  struct Case {
    std::string host, ip, bucket;
  } cases[] = {
      {"a.example", "203.0.113.7", "203.0.0.0/16"},
      {"a.example", "203.0.255.255", "203.0.0.0/16"},
      {"a.example", "2001:db8:abcd:12::1", "2001:db8:abcd::/48"},
      {"a.example", "127.0.0.1", ""},
      {"a.example", "::1", ""},
      {"a.example", "", ""},
      {"a.example", "not-an-ip", ""},
      {"abcdefgh.onion", "127.0.0.1", "onion"},
      {"ABC.ONION", "", "onion"},
  };
  for (const auto& c : cases) EXPECT_EQ(bucket_for_address(c.host, c.ip), c.bucket) << c.host << " " << c.ip;
}

TEST(HealthySpread, Rule) {
  // One other server in the same address bucket is enough for a refusal, while onion servers share
  // a single bucket and so have a larger allowance: five others still let a sixth in, six others
  // keep the seventh out.
  const std::vector<std::string> five_onion(5, "onion"), six_onion(6, "onion");
  struct Case {
    std::string bucket;
    bool main;
    std::vector<std::string> others;
    bool allowed;
  } cases[] = {
      {"1.2.0.0/16", false, {}, true},
      {"1.2.0.0/16", false, {"1.3.0.0/16", "2001:db8::/48"}, true},
      {"1.2.0.0/16", false, {"1.2.0.0/16"}, false},
      {"1.2.0.0/16", true, {"1.2.0.0/16", "1.2.0.0/16"}, true},  // the main server always passes
      {"", false, {"", ""}, true},                               // no bucket: always passes
      {"2001:db8::/48", false, {"2001:db8::/48"}, false},
      {"onion", false, five_onion, true},
      {"onion", false, six_onion, false},
  };
  for (const auto& c : cases) EXPECT_EQ(healthy_spread_allows(c.bucket, c.main, c.others), c.allowed) << c.bucket;
}

TEST(CoinsToBaseUnits, ExactConversion) {
  // The replies pass through json_decode as text, so the decimal digits reach the conversion. A
  // value such as 0.00000029, which a binary double cannot hold exactly, must still give 29.
  struct Case {
    const char* reply;
    std::int64_t units;
  } good[] = {
      {"0.00000029", 29}, {"0.0001", 10000}, {"1", 100000000}, {"0", 0},
      {"0.123456789", 12345678},  // truncated, never rounded
      {"1.1", 110000000},         // 1.1 * 1e8 in binary floating point is 110000000.00000001
      {"2E-8", 2},
  };
  for (const auto& c : good) EXPECT_EQ(coins_to_base_units(json_decode(c.reply)), c.units) << c.reply;
  // 1E+30 coins would be 1e38 units, far beyond a 64-bit integer, and 1E+400 does not even fit a
  // double. A quoted number and null are refused as well, with the same exception type, so callers
  // have one case to handle.
  for (const char* bad : {"1E+30", "1E+400", "\"0.1\"", "null"})
    EXPECT_THROW(coins_to_base_units(json_decode(bad)), RequestCorrupted) << bad;
}

TEST(ProxySetting, TextForms) {
  EXPECT_FALSE(deserialize_proxy("none"));
  EXPECT_FALSE(deserialize_proxy("NoNe"));
  // A setting that is not text counts as no proxy instead of raising an error.
  EXPECT_FALSE(deserialize_proxy(json(5)));
  EXPECT_EQ(json_dumps(*deserialize_proxy("socks4:h:9050")),
            R"({"mode": "socks4", "host": "h", "port": "9050"})");
  // A bare host gets the defaults: mode socks5 and port 1080. The port stays a string, and
  // comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(json_dumps(*deserialize_proxy("h")), R"({"mode": "socks5", "host": "h", "port": "1080"})");
  const auto full = deserialize_proxy("socks5:127.0.0.1:9050:u:p");
  EXPECT_EQ(json_dumps(*full), R"({"mode": "socks5", "host": "127.0.0.1", "port": "9050", "user": "u", "password": "p"})");
  EXPECT_EQ(serialize_proxy(full), "socks5:127.0.0.1:9050:u:p");
  // Missing user and password are written as empty fields, so the text form has five parts: "h"
  // comes back as "socks5:h:1080::" and not as the text it was read from.
  EXPECT_EQ(serialize_proxy(deserialize_proxy("h")), "socks5:h:1080::");
  EXPECT_EQ(serialize_proxy(std::nullopt), "none");
}

// ---------------------------------------------------------------------------
// An event loop, a data directory and a network for one test.


// ---------------------------------------------------------------------------
// A scripted newline JSON-RPC server on loopback (plain TCP) for checking
// how replies are validated.  Each method answers with a raw JSON text set
// by the test; the handshake, the header subscription (the regtest genesis
// header) and fee estimates (-1) have defaults.

BlockHeader regtest_genesis() {
  // These values have to be the true regtest genesis. The client compares the announced tip with
  // its own chain, and finding its genesis there is what lets it become ready without fetching a
  // header.
  BlockHeader h;
  h.version = 1;
  h.merkle_root = "97ddfbbae6be97fd6cdf3e7ca13232a3afff2353e29badfab7f73011edd4ced9";
  h.timestamp = 1296688602;
  h.bits = 0x207fffff;
  h.nonce = 0;
  h.block_height = 0;
  return h;
}

// One thread accepts and each connection gets a thread of its own, all with blocking calls. mutex_
// guards the reply table, the request log and the socket and thread lists, because the test's
// thread changes and reads them while connections are being served.
class ScriptedServer {
 public:
  ScriptedServer() {
    const Bytes g = serialize_header(regtest_genesis());
    // The defaults are filled in before the accepting thread exists, so no lock is needed here.
    replies_["server.version"] = R"(["ScriptedServer", "1.4"])";
    replies_["blockchain.headers.subscribe"] = R"({"height": 0, "hex": ")" + bh2u(g) + R"("})";
    replies_["blockchain.estimatefee"] = "-1";
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The chosen
    // number can be read back only after the bind.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The socket is already listening at this point, so a client may connect as soon as the
    // constructor returns, even if the thread has not reached its first accept.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedServer() {
    // Set before the acceptor is shut down, so that the accepting thread, however it wakes, sees
    // the flag and returns.
    stopping_ = true;
    boost::system::error_code ec;
    // The shutdown wakes the accepting thread; the acceptor is closed only
    // once that thread is done with it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // After this join nothing adds to sockets_ or threads_ any more, so the steps below see the
    // final lists and threads_ can be walked without the lock.
    thread_.join();
    acceptor_.close(ec);
    {
      // Shutting a socket down makes the read blocked on it return with an error. The lock must
      // end with this block: each serving thread takes it on its way out, and joining those
      // threads while holding it would deadlock.
      std::lock_guard lock(mutex_);
      for (auto* s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : threads_) t.join();
  }
  std::string server_string() const { return "127.0.0.1:" + std::to_string(port_) + ":t"; }
  void set_reply(const std::string& method, const std::string& raw_result) {
    // The text is pasted into the response as it is, so it must be valid JSON unless a broken line
    // is wanted. It applies from the next request on and stays until replaced. A method without an
    // entry is answered with error -32601.
    std::lock_guard lock(mutex_);
    replies_[method] = raw_result;
  }
  std::vector<nlohmann::json> requests(const std::string& method) const {
    // Copies are returned, in order of arrival, so the caller can inspect them without the lock
    // while the server goes on recording. Calling value() needs a JSON object, which serve() has
    // checked before storing the request.
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& r : requests_)
      if (r.value("method", "") == method) out.push_back(r);
    return out;
  }

 private:
  void accept_loop() {
    for (;;) {
      auto sock = std::make_unique<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      // The flag is tested as well as the error because a client can slip in while the destructor
      // runs. Its socket is then dropped here instead of starting a thread.
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      // The list keeps a plain pointer, taken before ownership moves into the thread, so that the
      // destructor can wake the connection. Both lists change under one lock, and the new thread
      // cannot remove its entry before that lock is released.
      sockets_.push_back(sock.get());
      threads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(std::unique_ptr<tcp::socket> sock) {
    std::string buffer;
    boost::system::error_code ec;
    for (;;) {
      // n counts the bytes up to and including the newline, but the buffer may already hold part
      // of the next request. Therefore n - 1 bytes are parsed and n are erased, and the rest waits
      // for the next round.
      const std::size_t n = boost::asio::read_until(*sock, boost::asio::dynamic_buffer(buffer), '\n', ec);
      if (ec) break;
      // With exceptions turned off, bad JSON yields a discarded value, which is not an object and
      // so ends the connection below. An exception would leave the thread function and end the
      // whole test program.
      const auto req = nlohmann::json::parse(buffer.substr(0, n - 1), nullptr, false);
      buffer.erase(0, n);
      if (!req.is_object()) break;
      std::string line;
      {
        // The request is logged and its reply chosen under the same lock, before anything is sent.
        // A test that has received its reply can therefore rely on finding the request in
        // requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        auto it = replies_.find(req.value("method", ""));
        if (it != replies_.end())
          line = R"({"jsonrpc": "2.0", "id": )" + req["id"].dump() + R"(, "result": )" + it->second + "}\n";
        else
          line = R"({"jsonrpc": "2.0", "id": )" + req["id"].dump() +
                 R"(, "error": {"code": -32601, "message": "unknown method"}})" + "\n";
      }
      boost::asio::write(*sock, boost::asio::buffer(line), ec);
      if (ec) break;
    }
    std::lock_guard lock(mutex_);
    // The pointer leaves the list before the socket is closed, under the lock the destructor also
    // takes, so the destructor does not shut down a socket that is already finished.
    std::erase(sockets_, sock.get());
    sock->close(ec);
    owned_.push_back(std::move(sock));
  }

  // No thread runs this context, as the calls on it are all synchronous. It is declared before the
  // acceptor and the socket lists so that it is destroyed after them, since they refer to it.
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::vector<nlohmann::json> requests_;
  // Not owned: these point at sockets held by the serving threads, from being accepted until
  // serve() is done with them.
  std::vector<tcp::socket*> sockets_;
  // Finished sockets, kept until the server object itself goes away.
  std::vector<std::unique_ptr<tcp::socket>> owned_;
  std::vector<std::thread> threads_;
};

// Each test gets its own scripted server, network and one ready connection. The tests then swap
// single replies and look at what the typed request returns or raises.
class ReplyChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    env.start_network();
    iface = env.connect(server.server_string());
    // Ready means that the handshake and the header subscription went through with the server's
    // default replies. ASSERT stops here otherwise, so that no test body runs on a dead
    // connection.
    ASSERT_TRUE(env.wait_ready(iface, 20s));
  }
  void TearDown() override { env.stop_network(); }

  // The text of what the request raised ("<no exception>" when it passed).
  template <typename T>
  std::string failure(boost::asio::awaitable<T> request) {
    // An awaitable can be run once and cannot be copied, so it is moved in, and each check has to
    // build a new one.
    return error_text([&] { env.run(std::move(request)); });
  }

  // Declared first and so destroyed last: the connection and the network go away while the server
  // they talk to still exists.
  ScriptedServer server;
  NetworkEnv env;
  std::shared_ptr<Interface> iface;
};

// Both constants have the 64 hex digits that the argument checks demand, so a failure in the tests
// below comes from the reply and not from the argument.
const std::string kTxid(64, 'a');
const std::string kHash(64, 'b');

// Each row sets one raw reply, runs the matching request and compares the text of the exception.
// The rows share one connection, so a refusal that closed it would also make the following rows
// fail.
TEST_F(ReplyChecks, BadRepliesAreRefusedWithTheirTexts) {
  using Request = std::function<boost::asio::awaitable<void>(Interface&)>;
  // These wrappers throw the result away, which gives requests with different result types the one
  // signature the table needs. They capture nothing, so the coroutine depends on no state of the
  // lambda, only on the connection passed by reference.
  auto merkle = [](Interface& i) -> boost::asio::awaitable<void> {
    co_await i.get_merkle_for_transaction(kTxid, 5);
  };
  auto history = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_history_for_scripthash(kHash); };
  auto unspent = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.listunspent_for_scripthash(kHash); };
  auto balance = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_balance_for_scripthash(kHash); };
  auto txpos_merkle = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_txid_from_txpos(5, 1, true); };
  auto txpos = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_txid_from_txpos(5, 1, false); };
  auto histogram = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_fee_histogram(); };
  auto banner = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_server_banner(); };
  auto relayfee = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_relay_fee(); };
  auto estimate = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_estimatefee(2); };
  auto header = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_block_header(0, "catchup"); };
  // Height 0 with a tip of 0 asks for exactly one header, which the chunk rows below rely on: a
  // reply with two headers is refused even though its count and hex agree.
  auto chunk = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.request_chunk(0, 0); };
  auto gettx = [](Interface& i) -> boost::asio::awaitable<void> { co_await i.get_transaction(kTxid); };

  const std::string h64 = "\"" + kHash + "\"";
  // One digit short of a hash. Error texts show a string in single quotes, hence the separate form
  // of the same value below.
  const std::string h63 = "\"" + kHash.substr(1) + "\"";
  const std::string h63_repr = "'" + kHash.substr(1) + "'";
  const std::string genesis_hex = bh2u(serialize_header(regtest_genesis()));
  // A real transaction whose id is not kTxid.
  const std::string other_tx =
      "\"0100000001" + std::string(64, '1') + "00000000" "00" "ffffffff" "01" "0100000000000000" "00" "00000000\"";

  // The limits used: amounts end at 84,000,000 coins times 100,000,000 units, which is
  // 8400000000000000, and heights at 2^31 - 1. In a history, heights 0 and -1 need a fee, while
  // from 1 on it may be missing but is still range checked when present. For fee estimates, -1 has
  // a meaning of its own, so the first refused negative is -2.
  struct Case {
    const char* name;
    std::string method;
    Request request;
    std::string reply;
    std::string text;  // expected failure text; "<no exception>" for a reply that passes
  } cases[] = {
      {"merkle: negative height", "blockchain.transaction.get_merkle", merkle,
       R"({"block_height": -1, "merkle": [], "pos": 0})", "-1 should be a non-negative integer"},
      {"merkle: missing pos", "blockchain.transaction.get_merkle", merkle, R"({"block_height": 5, "merkle": []})",
       "required field 'pos' missing from dict"},
      {"merkle: branch not a list", "blockchain.transaction.get_merkle", merkle,
       R"({"block_height": 5, "merkle": "ab", "pos": 0})", "'ab' should be a list or tuple"},
      {"merkle: short hash in branch", "blockchain.transaction.get_merkle", merkle,
       R"({"block_height": 5, "merkle": [)" + h63 + R"(], "pos": 0})", h63_repr + " should be a hash256 str"},
      {"merkle: good", "blockchain.transaction.get_merkle", merkle,
       R"({"block_height": 5, "merkle": [)" + h64 + R"(], "pos": 3})", "<no exception>"},
      {"history: mempool item without fee", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": 0}])", "required field 'fee' missing from dict"},
      {"history: height -1 negative fee", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": -1, "fee": -5}])", "-5 should be a non-negative integer"},
      {"history: float height", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": 1.5}])", "1.5 should be an integer"},
      // Heights below the unconfirmed markers 0 and -1 do not exist, nor
      // fees or amounts beyond every coin there will be.
      {"history: height -2", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": -2, "fee": 0}])", "-2 should be a height from -1 to 2147483647"},
      {"history: height -100", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": -100}])", "-100 should be a height from -1 to 2147483647"},
      {"history: height beyond 32 bits", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": 2147483648}])", "2147483648 should be a height from -1 to 2147483647"},
      {"history: fee of 1e18", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": 0, "fee": 1000000000000000000}])",
       "1000000000000000000 should be an amount from 0 to 8400000000000000"},
      {"history: confirmed item with a fee of 1e18", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": 9, "fee": 1000000000000000000}])",
       "1000000000000000000 should be an amount from 0 to 8400000000000000"},
      {"history: unconfirmed markers and the largest fee", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": -1, "fee": 8400000000000000}, {"tx_hash": )" + h64 +
           R"(, "height": 0, "fee": 0}])",
       "<no exception>"},
      {"merkle: height beyond 32 bits", "blockchain.transaction.get_merkle", merkle,
       R"({"block_height": 4294967296, "merkle": [], "pos": 0})", "4294967296 should be a height from 0 to 2147483647"},
      {"listunspent: value of 1e18", "blockchain.scripthash.listunspent", unspent,
       R"([{"tx_hash": )" + h64 + R"(, "tx_pos": 0, "value": 1000000000000000000, "height": 3}])",
       "1000000000000000000 should be an amount from 0 to 8400000000000000"},
      {"balance: 1e18 unconfirmed", "blockchain.scripthash.get_balance", balance,
       R"({"confirmed": 5, "unconfirmed": 1000000000000000000})",
       "1000000000000000000 should be an amount from 0 to 8400000000000000"},
      {"relayfee: more coins than there are", "blockchain.relayfee", relayfee, "84000001",
       "84000001 is out of range"},
      {"estimatefee: 1e9 coins", "blockchain.estimatefee", estimate, "1000000000", "1000000000 is out of range"},
      {"estimatefee: -2", "blockchain.estimatefee", estimate, "-2", "-2 should be a non-negative int or float"},
      {"histogram: rate of 1e18", "mempool.get_fee_histogram", histogram, "[[1000000000000000000, 10]]",
       "1000000000000000000 is out of range"},
      {"history: confirmed item without fee", "blockchain.scripthash.get_history", history,
       R"([{"tx_hash": )" + h64 + R"(, "height": 7}])", "<no exception>"},
      {"history: not a list", "blockchain.scripthash.get_history", history, R"({"a": 1})",
       "should be a list or tuple"},
      {"listunspent: negative value", "blockchain.scripthash.listunspent", unspent,
       R"([{"tx_hash": )" + h64 + R"(, "tx_pos": 0, "value": -1, "height": 3}])",
       "-1 should be a non-negative integer"},
      {"listunspent: bad hash", "blockchain.scripthash.listunspent", unspent,
       R"([{"tx_hash": "xyz", "tx_pos": 0, "value": 1, "height": 3}])", "'xyz' should be a hash256 str"},
      {"balance: missing confirmed", "blockchain.scripthash.get_balance", balance, R"({"unconfirmed": 0})",
       "required field 'confirmed' missing from dict"},
      {"balance: good", "blockchain.scripthash.get_balance", balance, R"({"confirmed": 5, "unconfirmed": 0})",
       "<no exception>"},
      {"id_from_pos: bad tx_hash", "blockchain.transaction.id_from_pos", txpos_merkle,
       R"({"tx_hash": )" + h63 + R"(, "merkle": []})", h63_repr + " should be a hash256 str"},
      {"id_from_pos: plain reply not a hash", "blockchain.transaction.id_from_pos", txpos, h63,
       h63_repr + " should be a hash256 str"},
      {"histogram: equal fee rates", "mempool.get_fee_histogram", histogram, "[[2, 10], [2, 5]]",
       "fees must be in decreasing order"},
      {"histogram: rising fee rates", "mempool.get_fee_histogram", histogram, "[[1.5, 10], [2.25, 5]]",
       "fees must be in decreasing order"},
      {"histogram: negative size", "mempool.get_fee_histogram", histogram, "[[2, -10]]",
       "-10 should be a non-negative integer"},
      {"histogram: good", "mempool.get_fee_histogram", histogram, "[[12.5, 1000], [2, 5000], [1, 9]]",
       "<no exception>"},
      {"banner: not text", "server.banner", banner, "5", "5 should be a str"},
      {"relayfee: negative", "blockchain.relayfee", relayfee, "-0.1", "-0.1 should be a non-negative int or float"},
      {"estimatefee: text", "blockchain.estimatefee", estimate, "\"0.1\"",
       "'0.1' should be a non-negative int or float"},
      {"header: not hex", "blockchain.block.header", header, "\"zz\"", "'zz' should be a hex str"},
      {"header: short", "blockchain.block.header", header, "\"00ff\"", "Invalid header length: 2"},
      {"chunk: count differs from the size asked", "blockchain.block.headers", chunk,
       R"({"count": 2, "max": 2016, "hex": ")" + genesis_hex + genesis_hex + R"("})",
       "expected 1 headers but only got 2"},
      {"chunk: hex and count disagree", "blockchain.block.headers", chunk,
       R"({"count": 1, "max": 2016, "hex": "00ff"})", "inconsistent chunk hex and count"},
      {"chunk: missing max", "blockchain.block.headers", chunk, R"({"count": 1, "hex": ")" + genesis_hex + R"("})",
       "required field 'max' missing from dict"},
      {"tx: undecodable", "blockchain.transaction.get", gettx, "\"zz\"",
       "cannot deserialize received transaction (txid " + kTxid + ")"},
      {"tx: another transaction", "blockchain.transaction.get", gettx, other_tx,
       "received tx does not match expected txid " + kTxid + " (got "},
  };
  for (const auto& c : cases) {
    // The reply has to be in place before the request runs, as the server looks it up when the
    // request arrives.
    server.set_reply(c.method, c.reply);
    const std::string got = failure(c.request(*iface));
    // A passing row must match exactly. A failing row needs its text only as a part of the
    // message, because some messages go on, such as the one that ends with the id of the
    // transaction received.
    if (c.text == "<no exception>")
      EXPECT_EQ(got, c.text) << c.name;
    else
      EXPECT_NE(got.find(c.text), std::string::npos) << c.name << ": " << got;
  }
  // Validation failures leave the connection up.
  EXPECT_FALSE(iface->got_disconnected());
}

TEST_F(ReplyChecks, ValuesOfGoodReplies) {
  server.set_reply("blockchain.relayfee", "0.0001");
  // 0.0001 coins times 100,000,000 gives 10000 units; the same conversion turns 0.00000029 into 29
  // below.
  EXPECT_EQ(env.run(iface->get_relay_fee()), 10000);
  server.set_reply("blockchain.estimatefee", "0.00000029");
  EXPECT_EQ(env.run(iface->get_estimatefee(5)), 29);
  server.set_reply("blockchain.estimatefee", "-1");
  // -1 says that the server has no estimate. It comes back as it is and is not converted like an
  // amount, which would have made it -100000000.
  EXPECT_EQ(env.run(iface->get_estimatefee(5)), -1);
  server.set_reply("server.donation_address", "\"not an address\"");
  // Text that is no valid address is turned into an empty string rather than an exception, so a
  // caller sees the same result as for a server that gives no address.
  EXPECT_EQ(env.run(iface->get_donation_address()), "");
  server.set_reply("server.donation_address", "\"\"");
  EXPECT_EQ(env.run(iface->get_donation_address()), "");
  server.set_reply("server.banner", "\"welcome\"");
  EXPECT_EQ(env.run(iface->get_server_banner()), "welcome");
  // A server error reply reaches the caller as the session's RPCError.
  EXPECT_THROW(env.run(iface->get_history_for_scripthash(kHash)), RPCError);
  // The header at the tip was the known genesis: nothing to fetch.
  EXPECT_TRUE(iface->is_ready());
  // The connection follows the shared best chain object itself, not a copy, and its tip is the
  // genesis at height 0.
  EXPECT_EQ(iface->blockchain(), get_best_chain());
  EXPECT_EQ(iface->tip(), 0);
}

// Bad arguments raise before anything is sent. Their texts differ from those for bad replies: "is
// not a txid" here, "should be a hash256 str" there.
TEST_F(ReplyChecks, ArgumentsAreCheckedBeforeSending) {
  EXPECT_EQ(failure(iface->get_transaction("zz")), "'zz' is not a txid");
  EXPECT_EQ(failure(iface->get_history_for_scripthash(kHash.substr(1))), "'" + kHash.substr(1) + "' is not a scripthash");
  EXPECT_EQ(failure(iface->get_merkle_for_transaction(kTxid, -3)), "-3 is not a block height");
  EXPECT_EQ(failure(iface->get_txid_from_txpos(1, -1, false)), "-1 should be non-negative integer");
  EXPECT_EQ(failure(iface->get_estimatefee(-1)), "-1 is not a num_blocks");
  EXPECT_EQ(failure(iface->request_chunk(-1)), "-1 is not a block height");
  // The server's log proves that the bad txid was stopped on the client's side and not refused by
  // the server.
  EXPECT_TRUE(server.requests("blockchain.transaction.get").empty());
}

TEST_F(ReplyChecks, ChunkNearTheTipAsksOnlyUpToTheTip) {
  // A count of 0 fits neither request below, so both may fail. Their outcome is thrown away, since
  // only the parameters that reached the server matter here.
  server.set_reply("blockchain.block.headers", R"({"count": 0, "max": 2016, "hex": ""})");
  (void)failure(iface->request_chunk(2016 * 3, 2016 * 3 + 9));
  (void)failure(iface->request_chunk(5, 2016 * 7));
  const auto reqs = server.requests("blockchain.block.headers");
  ASSERT_EQ(reqs.size(), 2u);
  // The chunk starts at 3 * 2016 = 6048 and the tip is 6057, so heights 6048 to 6057 are asked
  // for, which makes 10 headers.
  EXPECT_EQ(reqs[0]["params"].dump(), "[6048,10]");
  // Height 5 lies in the first chunk, so the request starts at 0, and with the tip far above it
  // asks for the full 2016.
  EXPECT_EQ(reqs[1]["params"].dump(), "[0,2016]");
}

TEST_F(ReplyChecks, FeePollingKeepsTheLastEstimateWhenTheServerHasNone) {
  // The round at connection saw -1 for every target: nothing stored.
  EXPECT_TRUE(iface->fee_estimates_eta().empty());
  // The connection only joins the table: while the status reads
  // "connecting" the manager does not adopt it as its main server (which
  // would ask this scripted server for its banner).
  env.network->_set_status("connecting");
  // The network's own estimates are checked below, so the connection must be in its table by then.
  env.network->add_interface(iface);
  server.set_reply("blockchain.estimatefee", "0.00000029");
  env.run(iface->poll_fee_estimates_once());
  // One entry for each of the four targets that are polled, in blocks.
  const std::map<std::int64_t, std::int64_t> all29 = {{2, 29}, {5, 29}, {10, 29}, {25, 29}};
  EXPECT_EQ(iface->fee_estimates_eta(), all29);
  EXPECT_EQ(env.network->get_fee_estimates(), all29);
  EXPECT_EQ(env.config->fee_estimates().size(), 4u);
  server.set_reply("blockchain.estimatefee", "-1");
  env.run(iface->poll_fee_estimates_once());
  // A round of -1 replies leaves the four stored values alone instead of erasing them or storing
  // -1.
  EXPECT_EQ(iface->fee_estimates_eta(), all29);
  // Three rounds of four targets: one at connection, one that saw 0.00000029 and one that saw -1
  // again. This proves that the last round did ask the server.
  EXPECT_EQ(server.requests("blockchain.estimatefee").size(), 12u);
}

// ---------------------------------------------------------------------------
// Whole connections against the test wallet server.

bool have_server() { return WalletServer::available(); }

// The tests share one regtest node, while each starts its own wallet server in its body so that it
// can choose the options. Blocks mined by one test remain for the next, so tests ask for the
// height and do not assume one.
class WalletServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test gets as far as using the
    // null node or server.
    if (!have_server()) GTEST_SKIP() << WalletServer::kMissingMessage;
    node = &LitecoindNode::shared();
    node->create_wallet("w");
    address = node->get_new_address("bech32", "w");
  }
  void start_server(WalletServer::Options options = {}) {
    // Tests call this before anything that uses the server, mine() included. The server is held by
    // the fixture and so outlives the NetworkEnv objects local to the test bodies.
    server = std::make_unique<WalletServer>(*node, options);
    server->start();
  }
  int node_height() { return node->rpc("getblockcount").get<int>(); }
  void mine(int n, const std::string& to = "") {
    node->generate_to_address(n, to.empty() ? address : to);
    // Without this wait the server could still report the old tip, and a test would compare the
    // client with a node that is ahead of its server.
    server->wait_synced();
  }
  std::string pem_of_server() { return read_file(server->cert_file()); }

  // Not owned: it points to the node shared by the tests.
  LitecoindNode* node = nullptr;
  std::string address;
  std::unique_ptr<WalletServer> server;
};

TEST_F(WalletServerTest, SelfSignedCertificateIsPinnedOnFirstContactAndAChangedOneRefused) {
  start_server();
  if (node_height() < 1) mine(1);
  {
    NetworkEnv env;
    env.start_network();
    const std::string s = server->server_string('s');
    auto iface = env.connect(s);
    ASSERT_TRUE(env.wait_ready(iface));
    // Pinned: the server's own certificate, as PEM.
    const std::string pinned = read_file(env.certs() / "127.0.0.1");
    // The decoded certificates are compared, so differences in the PEM text, such as line breaks,
    // do not matter.
    EXPECT_EQ(dePem(pinned, "CERTIFICATE"), dePem(pem_of_server(), "CERTIFICATE"));
    EXPECT_TRUE(pinned.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ(iface->cert_path(), (env.certs() / "127.0.0.1").string());
    // The handshake announced our client name.
    const json sessions = server->control("sessions");
    // The server may list several sessions, so one with the client's name is enough.
    bool seen = false;
    for (const auto& sess : sessions)
      if (sess.value("client", json()) == json(Interface::client_name())) seen = true;
    EXPECT_TRUE(seen) << json_dumps(sessions);
    env.run(iface->close());
    ASSERT_TRUE(env.wait_disconnected(iface));
    EXPECT_TRUE(env.wait_ready(iface, 1s));  // `ready` stays resolved

    // A second connection uses the pin without fetching again.
    auto again = env.connect(s);
    ASSERT_TRUE(env.wait_ready(again));
    env.run(again->close());
    ASSERT_TRUE(env.wait_disconnected(again));

    // The server now presents another certificate: refused, and for the
    // main server without auto_connect the warning names the pin file.
    write_file(env.certs() / "127.0.0.1", make_test_certificate("localhost").cert_pem);
    env.network->set_default_server(ServerAddr::from_str(s));
    // Both settings have to be made before connecting, because the warning checked below is meant
    // for the main server with auto_connect off.
    env.network->set_auto_connect(false);
    // Created before the connection starts, so that its first messages are captured too.
    LogCapture log(/*debug=*/true);
    auto refused = env.connect(s);
    EXPECT_FALSE(env.wait_ready(refused));
    EXPECT_TRUE(refused->got_disconnected());
    EXPECT_TRUE(log.contains("Cannot connect to main server due to SSL error (maybe cert changed compared to \"" +
                             (env.certs() / "127.0.0.1").string()));
  }
}

// The fingerprint given for the main server decides over a pin of an older
// certificate: a pin that disagrees with it is replaced by the server's
// certificate if that one has the fingerprint, and stays otherwise.
TEST_F(WalletServerTest, TheGivenFingerprintDecidesOverAnOlderPin) {
  start_server();
  NetworkEnv env;
  env.start_network();
  const std::string s = server->server_string('s');
  const fs::path pin = env.certs() / "127.0.0.1";
  const std::string old_pin = make_test_certificate("localhost").cert_pem;
  const Bytes der = dePem(pem_of_server(), "CERTIFICATE");
  // The fingerprint is the SHA-256 of the certificate's binary DER form in hex. A hash of the PEM
  // text would not match.
  std::string fingerprint = bh2u(sha256(ByteSpan(der.data(), der.size())));
  env.network->set_default_server(ServerAddr::from_str(s));
  // The old pin is a well-formed certificate, just not the server's, so the outcome depends on the
  // fingerprint alone and not on an unreadable pin.
  write_file(pin, old_pin);
  {
    // Another fingerprint: refused, at warning level, and the pin stays.
    env.config->set_key("serverfingerprint", std::string(64, 'a'), false);
    LogCapture warnings;
    auto refused = env.connect(s);
    EXPECT_FALSE(env.wait_ready(refused));
    EXPECT_TRUE(warnings.contains("disconnecting due to: Refusing to connect to server due to cert fingerprint mismatch"));
    EXPECT_EQ(read_file(pin), old_pin);
  }
  {
    // The server's own fingerprint (letter case does not matter).
    for (char& ch : fingerprint) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    env.config->set_key("serverfingerprint", fingerprint, false);
    LogCapture warnings;
    auto iface = env.connect(s);
    ASSERT_TRUE(env.wait_ready(iface));
    // The file now holds the server's certificate. The refusal above left it untouched, so the pin
    // changes only after the fingerprint has matched.
    EXPECT_EQ(dePem(read_file(pin), "CERTIFICATE"), der);
    EXPECT_TRUE(warnings.contains("replaced the pinned certificate \"" + pin.string() + "\""));
    env.run(iface->close());
    ASSERT_TRUE(env.wait_disconnected(iface));
  }
  {
    // From now on the new pin passes as it stands.
    LogCapture log(/*debug=*/true);
    auto again = env.connect(s);
    ASSERT_TRUE(env.wait_ready(again));
    EXPECT_EQ(dePem(read_file(pin), "CERTIFICATE"), der);
    // The fingerprint is still set, so these two checks show that a pin agreeing with it is
    // neither rewritten nor refused.
    EXPECT_FALSE(log.contains("replaced the pinned certificate"));
    EXPECT_FALSE(log.contains("fingerprint mismatch"));
  }
}

// A detached daemon whose server refuses it: the reason is in its log file,
// as a warning, with and without auto_connect; the right fingerprint then
// replaces the old pin, and the daemon connects.
TEST_F(WalletServerTest, DaemonLogsWhyTheMainServerFailedAndTheFingerprintMends) {
  start_server();
  const std::string s = server->server_string('s');
  const Bytes der = dePem(pem_of_server(), "CERTIFICATE");
  const std::string fingerprint = bh2u(sha256(ByteSpan(der.data(), der.size())));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* logged;
  };
  // The two rows log different messages for the same cause: the first names the certificate
  // problem of the main server, the second gives the reason for the disconnection. Neither may
  // leave the user without a line at warning level.
  const Case cases[] = {
      {"--server (auto_connect off)", {"--server", s, "--oneserver"},
       "Cannot connect to main server due to SSL error (maybe cert changed compared to"},
      {"server setting with auto_connect", {"--oneserver"}, "disconnecting due to: TLS handshake with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each row. Otherwise the second row would start with the pin that the first
    // one has already replaced.
    test_support::RegtestHome home;
    // Set before the daemon starts, since the log file is the only place where a detached process
    // can be seen to give its reason.
    ASSERT_EQ(home.run({"--offline", "setconfig", "log_to_file", "true"}).status, 0);
    ASSERT_EQ(home.run({"--offline", "setconfig", "server", s}).status, 0);
    fs::create_directories(home.net_dir() / "certs");
    // A valid certificate that is not the server's, put in place before the daemon's first
    // connection so that it meets a pin that does not fit.
    write_file(home.net_dir() / "certs" / "127.0.0.1", make_test_certificate("localhost").cert_pem);
    const pid_t pid = home.start_daemon(c.options);
    ASSERT_GT(pid, 0);
    // Goes through the log line by line, so that WARNING and the expected text must stand in the
    // same line. A search over the whole file could combine two unrelated messages.
    auto warned = [&] {
      const std::string log = home.log_text();
      std::size_t start = 0;
      while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // The daemon may be in the middle of writing, so the last line can lack its newline; it
        // then ends where the text ends.
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        if (line.find("WARNING") != std::string_view::npos && line.find(c.logged) != std::string_view::npos)
          return true;
        start = end + 1;
      }
      return false;
    };
    EXPECT_TRUE(wait_until(warned, 30s)) << home.log_text();
    // The default is true, so a reply without the field fails the check instead of passing as "not
    // connected".
    EXPECT_EQ(home.run_json({"getinfo"}).value("connected", true), false);
    // The first daemon has to be gone before a second one is started on the same home directory.
    home.stop_daemon(pid);

    std::vector<std::string> with_fingerprint = c.options;
    with_fingerprint.insert(with_fingerprint.end(), {"--serverfingerprint", fingerprint});
    const pid_t again = home.start_daemon(with_fingerprint);
    ASSERT_GT(again, 0);
    // Here the default is false, so a reply without the field just means another round of polling
    // until the 30 seconds are over.
    EXPECT_TRUE(wait_until([&] { return home.run_json({"getinfo"}).value("connected", false); }, 30s))
        << home.log_text();
    // The log file may get the line a moment after the connection is up.
    EXPECT_TRUE(wait_until([&] { return home.log_text().find("replaced the pinned certificate") != std::string::npos; },
                           10s))
        << home.log_text();
    home.stop_daemon(again);
  }
}

TEST_F(WalletServerTest, ExpiredPinIsDeletedAndFetchedAgain) {
  start_server();
  NetworkEnv env;
  env.start_network();
  TestCertificateOptions expired;
  // Both offsets are negative, so the certificate's whole period of validity lies in the past.
  expired.not_before_offset = -7200;
  expired.not_after_offset = -3600;
  write_file(env.certs() / "127.0.0.1", make_test_certificate(expired).cert_pem);
  LogCapture log(/*debug=*/true);
  auto iface = env.connect(server->server_string('s'));
  ASSERT_TRUE(env.wait_ready(iface));
  EXPECT_TRUE(log.contains("certificate has expired: "));
  // The pin was not just removed: the same connection attempt fetched the server's certificate,
  // saved it and became ready.
  EXPECT_EQ(dePem(read_file(env.certs() / "127.0.0.1"), "CERTIFICATE"), dePem(pem_of_server(), "CERTIFICATE"));
}

// Unlike an expired pin, one that cannot be parsed is neither deleted nor replaced. The connection
// fails and the file is left as it was found.
TEST_F(WalletServerTest, UnreadablePinEndsTheConnectionAndStays) {
  start_server();
  NetworkEnv env;
  env.start_network();
  write_file(env.certs() / "127.0.0.1", "garbage");
  LogCapture log(/*debug=*/true);
  auto iface = env.connect(server->server_string('s'));
  EXPECT_FALSE(env.wait_ready(iface));
  EXPECT_TRUE(log.contains("error parsing already saved cert: "));
  EXPECT_EQ(read_file(env.certs() / "127.0.0.1"), "garbage");
}

TEST_F(WalletServerTest, CaSignedServerLeavesAnEmptyPinAndRefusesAFingerprint) {
  TestCertificateOptions ca_options;
  ca_options.common_name = "Vantorel Test CA";
  ca_options.subject_alt_names = "";
  ca_options.is_ca = true;
  const TestCertificate ca = make_test_certificate(ca_options);
  TestCertificateOptions leaf_options;
  // The options hold only a pointer to the issuer, so ca must still exist when the leaf is made on
  // the next line.
  leaf_options.issuer = &ca;
  const TestCertificate leaf = make_test_certificate(leaf_options);
  TempDir files;
  // The files are written before start_server, which is given their paths, and the temporary
  // directory lives to the end of the test.
  write_file(files / "ca.pem", ca.cert_pem);
  write_file(files / "leaf.pem", leaf.cert_pem);
  write_file(files / "leaf.key", leaf.key_pem);
  WalletServer::Options options;
  options.cert_file = files / "leaf.pem";
  options.key_file = files / "leaf.key";
  start_server(options);

  NetworkEnv env;
  env.start_network();
  // The test CA is known to nobody else, so the client has to be given it before it connects.
  // Without this the server would count as self-signed and its certificate would be pinned.
  env.network->set_ca_bundle_path((files / "ca.pem").string());
  const std::string s = server->server_string('s');
  auto iface = env.connect(s);
  ASSERT_TRUE(env.wait_ready(iface));
  ASSERT_TRUE(fs::exists(env.certs() / "127.0.0.1"));
  // An existing file of size 0 stands for a CA-signed server, which is a different state from
  // having no file, so both the existence and the size are checked.
  EXPECT_EQ(fs::file_size(env.certs() / "127.0.0.1"), 0u);
  env.run(iface->close());
  ASSERT_TRUE(env.wait_disconnected(iface));

  // A fingerprint set for a CA-signed main server is refused.
  env.config->set_key("serverfingerprint", std::string(64, 'a'), false);
  // The first connection passed without a fingerprint. Now the server is made the main one, as the
  // fingerprint setting belongs to the main server.
  env.network->set_default_server(ServerAddr::from_str(s));
  LogCapture log(/*debug=*/true);
  auto refused = env.connect(s);
  EXPECT_FALSE(env.wait_ready(refused));
  EXPECT_TRUE(log.contains("cannot use --serverfingerprint with CA signed servers"));
}

TEST_F(WalletServerTest, MisbehavingServersAreDropped) {
  start_server();
  NetworkEnv env;
  env.start_network();
  const std::string s = server->server_string('t');
  {
    // The wrong version covers a single connection: the next connect succeeds without the mode
    // having been cleared.
    server->control("misbehave", {{"mode", "wrong_version"}, {"version", "1.3"}, {"scope", "next"}});
    LogCapture log(/*debug=*/true);
    auto iface = env.connect(s);
    EXPECT_FALSE(env.wait_ready(iface));
    EXPECT_TRUE(log.contains("server violated protocol-version-negotiation. we asked for '1.4', they sent '1.3'"));
  }
  auto iface = env.connect(s);
  ASSERT_TRUE(env.wait_ready(iface));
  // A block hash has the 64 hex digits of a txid, so it passes the argument check and the request
  // really reaches the server.
  const std::string txid = server->control("status")["tip"].get<std::string>();  // not a transaction: unanswered
  {
    // A reply that never comes: the request times out; the connection lives.
    server->control("misbehave", {{"mode", "no_reply"}, {"method", "blockchain.transaction.get"}, {"times", 1}});
    try {
      // The short limit of 0.3 seconds keeps the test quick. The next line is reached only when no
      // exception came, and then records the failure.
      env.run(iface->get_transaction(txid, 0.3));
      ADD_FAILURE() << "no time-out";
    } catch (const RequestTimedOut& e) {
      EXPECT_STREQ(e.what(), "Network request timed out.");
      // The message for the user stays general, while the detail names the method that went
      // unanswered.
      EXPECT_NE(e.detail().find("blockchain.transaction.get"), std::string::npos);
    }
    EXPECT_FALSE(iface->got_disconnected());
  }
  {
    // A garbage line ends the session and then the connection.
    server->control("misbehave", {{"mode", "garbage"}, {"text", "}{ not json"}, {"method", "server.banner"}});
    EXPECT_THROW(env.run(iface->get_server_banner()), SessionClosed);
    // The waiting request fails as soon as the session ends, but the connection itself may take a
    // moment longer to finish, hence a wait and not a direct check.
    EXPECT_TRUE(env.wait_disconnected(iface, 5s));
  }
  // The garbage mode was set without a number of times, so it must be cleared before the next
  // connection asks for the banner.
  server->control("clear");
  {
    // An oversized message ends the connection too.
    auto big = env.connect(s);
    ASSERT_TRUE(env.wait_ready(big));
    server->control("misbehave", {{"mode", "oversized"}, {"bytes", 1000100}, {"method", "server.banner"}});
    EXPECT_THROW(env.run(big->get_server_banner()), SessionClosed);
    EXPECT_TRUE(env.wait_disconnected(big, 5s));
  }
}

TEST_F(WalletServerTest, ThroughTheProxyTheNameGoesToTheProxy) {
  start_server();
  test::FakeSocksProxy proxy(server->ssl_port());
  NetworkEnv env;
  // Set before the network is started, so that the proxy is in force from the first connection on.
  env.config->set_key("proxy", "socks5:127.0.0.1:" + std::to_string(proxy.port()), false);
  env.start_network();
  // With a proxy in use, the default time limit is 45 seconds and the urgent one 20.
  EXPECT_EQ(env.network->get_network_timeout_seconds(), 45);
  EXPECT_EQ(env.network->get_network_timeout_seconds(NetworkTimeout::Class::Urgent), 20);
  // "localhost" is never resolved here: the proxy gets the name.
  auto iface = env.connect("localhost:" + std::to_string(server->ssl_port()) + ":s");
  ASSERT_TRUE(env.wait_ready(iface));
  EXPECT_TRUE(fs::exists(env.certs() / "localhost"));
  const auto records = proxy.records();
  ASSERT_FALSE(records.empty());
  // There can be several records, as a first contact may open one connection to fetch the
  // certificate and another for the session. None of them may give away an address in place of the
  // name.
  for (const auto& r : records) {
    EXPECT_EQ(r.version, 5);
    EXPECT_EQ(r.host, "localhost");
    EXPECT_TRUE(r.host_was_name);
    EXPECT_EQ(r.port, server->ssl_port());
  }
}

TEST_F(WalletServerTest, FeeEstimatesAreConvertedExactly) {
  start_server();
  // Set before connecting, because the first polling round starts with the connection.
  server->control("set_fees", {{"estimatefee", "0.00000029"}, {"relayfee", "0.00001"}});
  NetworkEnv env;
  env.start_network();
  auto iface = env.connect(server->server_string('t'));
  ASSERT_TRUE(env.wait_ready(iface));
  // Being ready does not wait for the fee polling, so the test waits until all four targets are
  // stored.
  ASSERT_TRUE(wait_until([&] { return iface->fee_estimates_eta().size() == 4; }, 10s));
  for (const auto& [target, fee] : iface->fee_estimates_eta()) EXPECT_EQ(fee, 29) << target;
  env.network->add_interface(iface);
  EXPECT_EQ(env.network->get_fee_estimates().at(25), 29);
  // 0.00001 coins times 100,000,000 gives 1000 units.
  EXPECT_EQ(env.run(iface->get_relay_fee()), 1000);
}

// Catch-up over chunks, following one block at a time, and a reorganisation
// that creates a fork and swaps it in.  One long test: the chain of more
// than one chunk is made once.
TEST_F(WalletServerTest, HeaderCatchUpFollowingForksAndRestart) {
  start_server();
  // More than the 2016 headers of one chunk, so that the catch-up needs a second one starting at
  // height 2016. Just the missing blocks are mined, as the shared node may already have some, or
  // even more than 2100.
  const int target = 2100;
  if (node_height() < target) mine(target - node_height());
  NetworkEnv env;
  env.start_network();
  LogCapture log(/*debug=*/true);
  auto iface = env.connect(server->server_string('t'));
  ASSERT_TRUE(env.wait_ready(iface, 60s));
  int h = node_height();
  ASSERT_TRUE(wait_until([&] { return get_best_chain()->height() == h; }, 60s)) << get_best_chain()->height();
  EXPECT_TRUE(log.contains("requesting chunk from height "));
  EXPECT_TRUE(log.contains("requesting chunk from height 2016"));
  // The heights 2015 and 2016 lie on both sides of the chunk border, where a wrong offset would
  // show.
  for (int height : {1, 2015, 2016, h})
    EXPECT_EQ(get_best_chain()->get_hash(height), node->rpc("getblockhash", json::array({height})).get<std::string>())
        << height;

  // New blocks one at a time.
  mine(1);
  ++h;
  ASSERT_TRUE(wait_until([&] { return get_best_chain()->height() == h; }, 20s));
  EXPECT_TRUE(log.contains(fmt::format("could connect {}", h)));
  mine(3);
  h += 3;
  // Three blocks may come in faster than the client follows, so the test waits for the last height
  // and not for each block.
  ASSERT_TRUE(wait_until([&] { return get_best_chain()->height() == h; }, 20s));
  EXPECT_EQ(iface->blockchain(), get_best_chain());

  // The node leaves its tip for a branch from h-1 on: the client forks.
  const std::string old_tip = node->rpc("getblockhash", json::array({h})).get<std::string>();
  const std::string old_parent = node->rpc("getblockhash", json::array({h - 1})).get<std::string>();
  // This invalidates the tip as well, since it builds on old_parent. If h is 2104, the node falls
  // back to 2102, the next block mined is a new 2103, and the client still holds the old 2103 and
  // 2104.
  node->rpc("invalidateblock", json::array({old_parent}));
  // Another address, so that the new blocks differ from the invalidated ones.
  const std::string branch_address = node->get_new_address("bech32", "w");
  mine(1, branch_address);  // the new branch is at h-1, below the client's chain
  ASSERT_TRUE(wait_until([&] { return blockchains.size() == 2; }, 20s));
  EXPECT_TRUE(log.contains(fmt::format("new fork at bad height {}", h - 1)));
  // The branch ends at h - 1, so the old chain still has one block more and stays the best one.
  EXPECT_EQ(get_best_chain()->get_hash(h), old_tip);  // not swapped: less work
  std::vector<fs::path> forks;
  for (const auto& e : fs::directory_iterator(env.dir.path() / "forks")) forks.push_back(e.path());
  ASSERT_EQ(forks.size(), 1u);
  // The file name carries the height of the first block that differs, which is h - 1.
  EXPECT_TRUE(forks[0].filename().string().starts_with(fmt::format("fork2_{}_", h - 1)));

  // The branch grows past the old tip: swapped into the main file.
  mine(2, branch_address);
  // The branch had reached h - 1, so two more blocks take it to h + 1, one above the old tip. With
  // 2104 as h that is 2105.
  const int new_h = h + 1;
  const std::string new_tip = node->rpc("getblockhash", json::array({new_h})).get<std::string>();
  ASSERT_TRUE(wait_until([&] { return get_best_chain()->height() == new_h; }, 20s));
  EXPECT_EQ(get_best_chain()->get_hash(new_h), new_tip);
  EXPECT_EQ(iface->blockchain(), get_best_chain());
  std::shared_ptr<Blockchain> old_branch;
  for (const auto& c : blockchains.values())
    if (c != get_best_chain()) old_branch = c;
  ASSERT_TRUE(old_branch);
  // After the swap the roles are reversed: the old blocks now form the side branch, which starts
  // at the same height h - 1 and still knows the old tip.
  EXPECT_EQ(old_branch->forkpoint(), h - 1);
  EXPECT_EQ(old_branch->get_hash(h), old_tip);
  // Lifts the mark from the shared node, so that later tests do not inherit an invalidated block.
  node->rpc("reconsiderblock", json::array({old_parent}));  // the node keeps the branch with more work
  server->wait_synced();

  // A restart reloads both chains.
  env.stop_network();
  // Stopping empties the global list of chains, so whatever appears after the next start was read
  // from the data directory.
  EXPECT_TRUE(blockchains.size() == 0);
  env.start_network();
  ASSERT_EQ(blockchains.size(), 2u);
  EXPECT_EQ(get_best_chain()->get_hash(new_h), new_tip);
  bool found = false;
  for (const auto& c : blockchains.values())
    if (c->forkpoint() == h - 1) found = c->get_hash(h) == old_tip;
  // The side branch is identified by its fork height and its block at h, as the order of the
  // chains after loading is not relied upon.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// ---------------------------------------------------------------------------
// Checkpoint hashes: a server that has another block at a listed height is
// dropped wherever the block comes (its announced tip, a single header, a
// chunk), and nothing from that height on is stored.

// A regtest chain of `count` headers, genesis first, as hex.
std::vector<std::string> regtest_chain_hex(int count, std::vector<std::string>* hashes) {
  // The index in both lists equals the height, provided that hashes comes in empty. Each header
  // needs the hash of the one before it, which is why the hashes are collected during the loop.
  std::vector<std::string> out;
  BlockHeader h;
  h.version = 1;
  h.prev_block_hash = NULL_HASH_HEX;
  h.merkle_root = "97ddfbbae6be97fd6cdf3e7ca13232a3afff2353e29badfab7f73011edd4ced9";
  h.timestamp = 1296688602;
  h.bits = 0x207fffff;
  for (int height = 0; height < count; ++height) {
    if (height > 0) {
      h.version = 0x20000000;
      h.prev_block_hash = hashes->back();
      // Hashing the height gives each block a different merkle root. Together with the timestamps,
      // 150 seconds apart, this makes the chain the same on every run: height 5 has 1600000750. No
      // nonce is searched for; it is simply the height.
      h.merkle_root = bh2u(sha256(std::to_string(height)));
      h.timestamp = 1600000000 + static_cast<std::uint32_t>(height) * 150;
      h.nonce = static_cast<std::uint32_t>(height);
    }
    h.block_height = height;
    out.push_back(bh2u(serialize_header(h)));
    hashes->push_back(hash_header(h));
  }
  return out;
}

TEST(CheckpointHashesOfServers, AnotherBlockAtAListedHeightDropsTheServer) {
  // A count of 6 gives heights 0 to 5, with the tip at 5. With height 3 listed, the headers up to
  // 2 are kept. With the tip itself listed, the server is dropped before even the genesis is
  // stored, hence -1. In the chunk row the whole chunk is refused, so heights 1 to 11 are missing
  // too and 0 remains.
  struct Case {
    const char* what;
    int count;
    int listed;
    bool listed_is_the_servers;
    std::int64_t stored_height;  // the local chain's height afterwards
  } cases[] = {
      {"a single header below the tip", 6, 3, false, 2},
      {"the announced tip", 6, 5, false, -1},
      // The genesis header is found by the backward search first.
      {"a header inside a chunk", 20, 12, false, 0},
      {"the server's own block, in a chunk", 20, 12, true, 19},
      {"the server's own block, header by header", 6, 3, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> hashes;
    test_support::HeaderChainServer server(regtest_chain_hex(c.count, &hashes));
    // Either the hash the server really has at that height or one that none of its blocks has.
    const std::string listed = c.listed_is_the_servers ? hashes[static_cast<std::size_t>(c.listed)] : std::string(64, 'c');
    // The listed hash is part of the configuration from the start, so it is in force before the
    // first header arrives. A new environment for each row also means that no headers are left
    // over from the row before.
    NetworkEnv env(json{{"regtest_checkpoint_hashes", {{std::to_string(c.listed), listed}}}});
    env.start_network();
    LogCapture log(/*debug=*/true);
    auto iface = env.connect(server.server_string());
    if (c.listed_is_the_servers) {
      ASSERT_TRUE(env.wait_ready(iface));
      // The connection may not have a chain yet, so the pointer is tested before the height is
      // read.
      EXPECT_TRUE(wait_until([&] { return iface->blockchain() && iface->blockchain()->height() == c.stored_height; },
                             20s));
      EXPECT_FALSE(iface->got_disconnected());
    } else {
      ASSERT_TRUE(env.wait_disconnected(iface));
      EXPECT_TRUE(log.contains(fmt::format("server chain conflicts with checkpoints: block {} is {}, not {}", c.listed,
                                           hashes[static_cast<std::size_t>(c.listed)], listed)));
      // Read only after the connection has ended, when nothing more can be added to the chain.
      EXPECT_EQ(get_best_chain()->height(), c.stored_height);
    }
    // Runs for both outcomes, so closing a connection that was already dropped has to work as
    // well.
    env.run(iface->close());
  }
}

}  // namespace
}  // namespace vantorel
