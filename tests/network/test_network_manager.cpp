// The network manager's connection management against real test wallet
// servers over one litecoind: start-up on the chosen server, `oneserver`,
// taking over from a lost or lagging main server, applying new settings,
// the recent-servers file, connecting through a real SOCKS5 proxy and
// running without any server.
#include "network/network.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asyncio.h"
#include "core/callback_mgr.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "network/blockchain.h"
#include "network/interface.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/network_env.h"
#include "tests/support/test_cert.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::NetworkEnv;
using test_support::TempDir;
using test_support::wait_until;
using namespace std::chrono_literals;

// Bounds of the waits below; connections on loopback take well under them.
constexpr auto kConnect = 30000ms;
constexpr auto kSwitch = 10000ms;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The last lines of a captured log, for failure messages.
std::string tail_of(const LogCapture& log, std::size_t count = 60) {
  const auto lines = log.lines();
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// A loopback port nobody listens on at the moment.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A real microsocks SOCKS5 proxy on a free loopback port; its log names
// every destination it connected to.
class SocksProxy {
 public:
  explicit SocksProxy(const fs::path& dir) : log_(dir / "microsocks.log") {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = free_loopback_port();
      std::string program = "/usr/bin/microsocks", i = "-i", host = "127.0.0.1", p = "-p",
                  port = std::to_string(port_);
      std::vector<char*> argv = {program.data(), i.data(), host.data(), p.data(), port.data(), nullptr};
      std::vector<char*> envp = {nullptr};
      pid_ = static_cast<pid_t>(test_support::spawn_test_program(argv, envp, log_.string(), false, "microsocks"));
      if (!listening()) test_support::reap_or_kill_child(pid_, 1000ms);
    }
    if (pid_ < 0) throw std::runtime_error("microsocks did not start");
  }
  ~SocksProxy() { test_support::reap_or_kill_child(pid_, 0ms); }
  static bool available() { return fs::exists("/usr/bin/microsocks"); }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_text(log_); }

 private:
  bool listening() {
    return wait_until(
        [&] {
          if (!test_support::child_running(pid_)) return true;
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          addr.sin_port = htons(port_);
          const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
          ::close(fd);
          return ok;
        },
        5000ms) &&
           pid_ > 0;
  }

  fs::path log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class NetworkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::WalletServer::available()) GTEST_SKIP() << test::WalletServer::kMissingMessage;
    log_ = std::make_unique<LogCapture>(true);
    node_ = &test::LitecoindNode::shared();
    node_->create_wallet("w");
    address_ = node_->get_new_address("bech32", "w");
    if (node_->rpc("getblockcount").get<int>() < 1) node_->generate_to_address(1, address_);
    // Every server serves the same certificate: they all listen on
    // 127.0.0.1, whose pinned certificate is one file.
    const auto cert = test_support::make_test_certificate("localhost");
    cert_file_ = certs_dir_ / "server.crt";
    key_file_ = certs_dir_ / "server.key";
    cert_pem_ = cert.cert_pem;
    std::ofstream(cert_file_) << cert.cert_pem;
    std::ofstream(key_file_) << cert.key_pem;
    fs::permissions(key_file_, fs::perms::owner_read | fs::perms::owner_write);
  }

  void TearDown() override {
    env_.reset();  // stops the network before its servers
    servers_.clear();
    log_.reset();
  }

  void start_servers(int count) {
    for (int i = 0; i < count; ++i) {
      test::WalletServer::Options options;
      options.cert_file = cert_file_;
      options.key_file = key_file_;
      servers_.push_back(std::make_unique<test::WalletServer>(*node_, options));
      servers_.back()->start();
      addrs_.push_back(ServerAddr::from_str(servers_.back()->server_string('s')));
    }
  }
  test::WalletServer& server(int i) { return *servers_.at(static_cast<std::size_t>(i)); }
  // Kept from the start: a stopped server no longer knows its port.
  const ServerAddr& addr(int i) const { return addrs_.at(static_cast<std::size_t>(i)); }

  // `options` are command-line options; `settings` go to the configuration
  // file (they may be changed later); the recent servers are written to the
  // data directory before the network is made.
  NetworkEnv& make_env(json options = json::object(), json settings = json::object(),
                       std::vector<ServerAddr> recent = {}) {
    env_ = std::make_unique<NetworkEnv>(std::move(options));
    // Pinned already, as after an earlier session: connections to several
    // servers of one host would otherwise all pin its certificate at once.
    fs::create_directories(env_->certs());
    std::ofstream(env_->certs() / "127.0.0.1") << cert_pem_;
    for (const auto& [key, value] : settings.items()) env_->config->set_key(key, value, false);
    if (!recent.empty()) {
      json list = json::array();
      for (const auto& s : recent) list.push_back(s.to_str());
      write_json_file(env_->dir.path() / "recent_servers", list);
    }
    return *env_;
  }
  Network& net() { return *env_->network; }

  std::optional<ServerAddr> main_server() {
    const auto main = net().interface();
    if (!main || !main->is_ready()) return std::nullopt;
    return main->server();
  }
  ::testing::AssertionResult wait_main(const ServerAddr& expected, std::chrono::milliseconds limit = kConnect) {
    if (wait_until([&] { return main_server() == expected && net().connection_status() == "connected"; }, limit))
      return ::testing::AssertionSuccess();
    const auto main = main_server();
    return ::testing::AssertionFailure() << "main server " << (main ? main->to_str() : "none") << ", status "
                                         << net().connection_status() << ", wanted " << expected.to_str() << "\n"
                                         << tail_of(log());
  }
  LogCapture& log() { return *log_; }
  int index_of(const ServerAddr& a) const {
    for (std::size_t i = 0; i < addrs_.size(); ++i)
      if (addrs_[i] == a) return static_cast<int>(i);
    throw std::runtime_error("not a test server: " + a.to_str());
  }
  std::size_t session_count(int i) { return server(i).control("sessions").size(); }
  void set_parameters(NetworkParameters p) { env_->run(net().set_parameters(std::move(p))); }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) env_->run(net()._maintain_sessions_round());
  }

  test::LitecoindNode* node_ = nullptr;
  std::string address_;
  TempDir certs_dir_;
  fs::path cert_file_, key_file_;
  std::string cert_pem_;
  std::vector<std::unique_ptr<test::WalletServer>> servers_;
  std::vector<ServerAddr> addrs_;
  std::unique_ptr<NetworkEnv> env_;
  std::unique_ptr<LogCapture> log_;
};

// ---------------------------------------------------------------------------
// Start-up.

TEST_F(NetworkManagerTest, StartConnectsToTheChosenServerAndRemembersIt) {
  start_servers(1);
  make_env(json::object(), json{{"server", addr(0).to_str()}});
  LogCapture& log = this->log();
  std::atomic<int> updates{0};
  auto handle = register_callback({"network_updated"}, [&](const std::string&, const EventArgs&) { ++updates; });
  Network& n = env_->start_network();
  ASSERT_TRUE(wait_main(addr(0))) << n.connection_status();
  EXPECT_TRUE(n.has_internet_connection());
  EXPECT_TRUE(n.is_connected());
  EXPECT_TRUE(wait_until([&] { return updates.load() > 0; }));
  EXPECT_TRUE(log.contains("starting taskgroup."));
  EXPECT_TRUE(log.contains("connecting to " + addr(0).to_str() + " as new interface"));
  EXPECT_TRUE(log.contains("switching to " + addr(0).to_str()));

  // Heights: the server's tip, and the local chain brought up to it.
  const int height = node_->rpc("getblockcount").get<int>();
  EXPECT_TRUE(wait_until([&] { return n.get_local_height() == height; }, kSwitch));
  EXPECT_EQ(n.get_server_height(), height);
  ASSERT_TRUE(n.blockchain());
  EXPECT_EQ(n.blockchain(), n.interface()->blockchain());
  const json tip = node_->rpc("getblockheader", json::array({node_->rpc("getbestblockhash")}));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(n.is_tip_stale(), tip["time"].get<std::int64_t>() + 28800 < now);

  // The server is first in the saved recent servers.
  EXPECT_TRUE(wait_until([&] { return fs::exists(n.recent_servers_path()); }));
  const json saved = read_json_file(n.recent_servers_path());
  ASSERT_TRUE(saved.is_array());
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved[0], addr(0).to_str());
  EXPECT_EQ(n.recent_servers().at(0), addr(0));

  // The main server's information arrived.
  EXPECT_TRUE(wait_until([&] { return *n.banner() == "Vantorel test server"; }, kSwitch));

  // Without a main connection the last chain is still known.
  const auto chain = n.blockchain();
  env_->run(n._stop(false));
  EXPECT_FALSE(n.interface());
  EXPECT_EQ(n.blockchain(), chain);
  EXPECT_EQ(n.get_local_height(), height);
  EXPECT_TRUE(log.contains("taskgroup stopped."));
}

TEST_F(NetworkManagerTest, OneserverConnectsOnlyTheChosenServer) {
  start_servers(3);
  make_env(json::object(), json{{"server", addr(0).to_str()}, {"oneserver", true}}, {addr(1), addr(2)});
  Network& n = env_->start_network();
  ASSERT_TRUE(wait_main(addr(0)));
  EXPECT_EQ(n.num_server(), 0);
  rounds(5);
  EXPECT_EQ(n.get_interfaces(), std::vector<ServerAddr>{addr(0)});
  EXPECT_TRUE(n.connecting().empty());
  EXPECT_EQ(session_count(0), 1u);
  EXPECT_EQ(session_count(1), 0u);
  EXPECT_EQ(session_count(2), 0u);
}

TEST_F(NetworkManagerTest, NoServerConfiguredRunsDisconnectedUntilOneIsGiven) {
  start_servers(1);
  make_env();
  Network& n = env_->start_network();
  EXPECT_FALSE(n.default_server());
  EXPECT_TRUE(n.taskgroup());
  rounds(5);
  EXPECT_EQ(n.connection_status(), "disconnected");
  EXPECT_FALSE(n.is_connected());
  EXPECT_TRUE(n.get_interfaces().empty());
  EXPECT_FALSE(n.has_internet_connection());
  EXPECT_TRUE(n.is_tip_stale());  // no header, or the genesis of 2011

  NetworkParameters p = n.get_parameters();
  p.server = addr(0);
  set_parameters(p);
  EXPECT_TRUE(wait_main(addr(0)));
  EXPECT_EQ(n.default_server(), addr(0));
  EXPECT_EQ(env_->config->get("server"), addr(0).to_str());
}

TEST_F(NetworkManagerTest, JobsRunInTheTaskGroupAndAFailureIsLogged) {
  make_env();
  LogCapture& log = this->log();
  std::atomic<int> runs{0};
  NetworkJob waiting = [&]() -> boost::asio::awaitable<void> {
    ++runs;
    co_await sleep(std::chrono::hours(1));
  };
  env_->network = std::make_unique<Network>(*env_->config);
  env_->network->start({waiting});
  EXPECT_TRUE(wait_until([&] { return runs.load() == 1; }));

  // A restart (a new proxy) starts the jobs again.
  NetworkParameters p = net().get_parameters();
  p.proxy = json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", "1"}, {"user", "u"}, {"password", "s3cret"}};
  set_parameters(p);
  EXPECT_TRUE(wait_until([&] { return runs.load() == 2; }));
  EXPECT_TRUE(log.contains("****"));
  EXPECT_FALSE(log.contains("s3cret"));
  env_->stop_network();

  // A failing job ends the group, logged with its failure.
  NetworkJob failing = []() -> boost::asio::awaitable<void> {
    throw ValueError("job broke");
    co_return;
  };
  env_->network = std::make_unique<Network>(*env_->config);
  env_->network->start({failing});
  EXPECT_TRUE(wait_until([&] { return log.contains("taskgroup died."); }));
  EXPECT_TRUE(log.contains("job broke"));
  EXPECT_TRUE(wait_until([&] { return log.contains("taskgroup stopped."); }));
}

// ---------------------------------------------------------------------------
// Keeping a main server.

TEST_F(NetworkManagerTest, LosingTheMainServerMakesAnotherConnectionTheMainOne) {
  start_servers(3);
  make_env(json::object(), json{{"server", addr(0).to_str()}}, {addr(1), addr(2)});
  LogCapture& log = this->log();
  Network& n = env_->start_network();
  // With auto_connect the first connection on the chain may become the main
  // one before the chosen server is ready.
  ASSERT_TRUE(wait_until([&] { return n.get_interfaces().size() == 3 && main_server(); }, kConnect))
      << tail_of(log);
  const ServerAddr lost = *main_server();
  EXPECT_EQ(n.default_server(), lost);
  std::atomic<int> changed{0};
  auto handle =
      register_callback({"default_server_changed"}, [&](const std::string&, const EventArgs&) { ++changed; });

  server(index_of(lost)).stop();  // the main server's process ends
  ASSERT_TRUE(wait_until(
      [&] {
        const auto main = main_server();
        return main && *main != lost && n.connection_status() == "connected";
      },
      kSwitch))
      << tail_of(log);
  EXPECT_TRUE(wait_until([&] { return changed.load() >= 1; }));
  EXPECT_EQ(n.default_server(), main_server());
  EXPECT_FALSE(n.get_interfaces().empty());
  for (const auto& s : n.get_interfaces()) EXPECT_NE(s, lost);
}

TEST_F(NetworkManagerTest, ALaggingMainServerIsLeftOnlyWithAutoConnect) {
  for (const bool auto_connect : {true, false}) {
    SCOPED_TRACE(auto_connect ? "auto_connect" : "no auto_connect");
    servers_.clear();
    addrs_.clear();
    start_servers(2);
    make_env(json::object(), json{{"server", addr(0).to_str()}, {"auto_connect", auto_connect}}, {addr(1)});
    LogCapture& log = this->log();
    Network& n = env_->start_network();
    ASSERT_TRUE(wait_until([&] { return n.get_interfaces().size() == 2 && main_server(); }, kConnect))
        << tail_of(log);
    // Without auto_connect only the chosen server can be the main one.
    const ServerAddr lagging = *main_server();
    if (!auto_connect) {
      EXPECT_EQ(lagging, addr(0));
    }
    const int other = 1 - index_of(lagging);

    server(index_of(lagging)).control("freeze", json{{"frozen", true}});
    const int height = node_->rpc("getblockcount").get<int>();
    node_->generate_to_address(2, address_);
    server(other).wait_synced();
    // The other connection follows the new tip, the frozen one cannot.
    ASSERT_TRUE(wait_until([&] { return n.interfaces().at(addr(other))->tip() == height + 2; }, kSwitch));
    if (auto_connect) {
      EXPECT_TRUE(wait_main(addr(other), kSwitch));
      EXPECT_TRUE(log.contains("is lagging (" + std::to_string(height) + " vs " + std::to_string(height + 2) + ")"));
    } else {
      ASSERT_TRUE(wait_until([&] { return n.get_local_height() == height + 2; }, kSwitch));
      rounds(3);
      EXPECT_EQ(main_server(), lagging);

      // The same settings again with auto_connect on: no restart, only the
      // check for a lagging main server, which now leaves it.
      const auto group = n.taskgroup();
      NetworkParameters p = n.get_parameters();
      p.auto_connect = true;
      set_parameters(p);
      EXPECT_TRUE(wait_main(addr(other), kSwitch));
      EXPECT_EQ(n.taskgroup(), group);
    }
    env_.reset();
  }
}

// A server on a branch with less work than another connected server's is
// not left the main one: with auto_connect the server on the chain with
// the most work takes over.  Where headers carry no proof of work (regtest,
// as here) work is only height, and a server chosen without auto_connect
// stays.
TEST_F(NetworkManagerTest, AServerOnAChainWithLessWorkIsLeftForTheChainWithTheMost) {
  if (node_->rpc("getblockcount").get<int>() < 5) node_->generate_to_address(5, address_);
  start_servers(2);
  const int height = node_->rpc("getblockcount").get<int>();
  // Server 0 serves its own branch of the last two blocks and then stays
  // where it is; the node goes on by two.
  server(0).control("misbehave",
                    json{{"mode", "fake_chain"}, {"height", height - 1}, {"field", "nonce"}, {"relink", true}});
  server(0).control("freeze", json{{"frozen", true}});
  node_->generate_to_address(2, address_);
  server(1).wait_synced();
  for (const bool auto_connect : {true, false}) {
    SCOPED_TRACE(auto_connect ? "auto_connect" : "no auto_connect");
    make_env(json::object(), json{{"server", addr(0).to_str()}, {"auto_connect", auto_connect}}, {addr(1)});
    LogCapture& log = this->log();
    Network& n = env_->start_network();
    ASSERT_TRUE(wait_until(
        [&] {
          const auto open = n.interfaces();
          if (open.size() != 2) return false;
          const auto lying = open.at(addr(0)), honest = open.at(addr(1));
          return lying->is_ready() && honest->is_ready() && lying->blockchain() != honest->blockchain() &&
                 honest->blockchain()->height() == height + 2;
        },
        kConnect))
        << tail_of(log);
    if (auto_connect) {
      // Whichever became the main server first, the server on the chain
      // with the most work is it now, and stays it.
      EXPECT_TRUE(wait_main(addr(1), kSwitch));
      rounds(5);
      EXPECT_EQ(main_server(), addr(1));
      EXPECT_EQ(n.blockchain(), get_best_chain());
      EXPECT_EQ(n.get_local_height(), height + 2);
      // Asked for by name once its connection is open (again), the other
      // one is refused.
      ASSERT_TRUE(wait_until(
          [&] {
            const auto open = n.interfaces();
            const auto it = open.find(addr(0));
            return it != open.end() && it->second->is_ready() && it->second->blockchain() != get_best_chain();
          },
          kConnect));
      env_->run(n.switch_to_interface(addr(0)));
      EXPECT_EQ(main_server(), addr(1));
      EXPECT_TRUE(log.contains("not using " + addr(0).to_str() +
                               " as the main server: the chain it follows has less work than the chain"));
    } else {
      EXPECT_TRUE(wait_main(addr(0)));
      rounds(3);
      EXPECT_EQ(main_server(), addr(0));
      // Its chain's last headers may still be on their way.
      EXPECT_TRUE(wait_until([&] { return n.get_local_height() == height; }, kConnect)) << n.get_local_height();
      EXPECT_EQ(main_server(), addr(0));
    }
    env_.reset();
  }
}

// ---------------------------------------------------------------------------
// New settings.

TEST_F(NetworkManagerTest, SetParametersSwitchesRestartsOrKeepsAsTheChangeRequires) {
  start_servers(2);
  // Without auto_connect only the chosen server becomes the main one.
  make_env(json::object(), json{{"server", addr(0).to_str()}, {"auto_connect", false}}, {addr(1)});
  Network& n = env_->start_network();
  ASSERT_TRUE(wait_main(addr(0)));
  ASSERT_TRUE(wait_until([&] { return n.get_interfaces().size() == 2; }, kConnect));

  // The same values: nothing restarts, the main server stays.
  auto group = n.taskgroup();
  set_parameters(n.get_parameters());
  EXPECT_EQ(n.taskgroup(), group);
  EXPECT_EQ(main_server(), addr(0));

  // Invalid proxies change nothing, not even the server given with them.
  const json proxy_setting = env_->config->get("proxy");
  const std::vector<json> invalid = {
      json{{"mode", "http"}, {"host", "127.0.0.1"}, {"port", "8080"}},
      json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", "x1"}},
      json{{"host", "127.0.0.1"}, {"port", "1080"}},
      json("socks5:127.0.0.1:1080"),
  };
  for (const json& proxy : invalid) {
    NetworkParameters p = n.get_parameters();
    p.server = addr(1);
    p.proxy = proxy;
    set_parameters(p);
    EXPECT_EQ(n.default_server(), addr(0)) << proxy.dump();
    EXPECT_EQ(env_->config->get("server"), addr(0).to_str()) << proxy.dump();
    EXPECT_EQ(env_->config->get("proxy"), proxy_setting) << proxy.dump();
    EXPECT_EQ(n.taskgroup(), group) << proxy.dump();
  }

  // A new server: a switch without a restart.
  {
    NetworkParameters p = n.get_parameters();
    p.server = addr(1);
    set_parameters(p);
    EXPECT_TRUE(wait_main(addr(1), kSwitch));
    EXPECT_EQ(n.taskgroup(), group);
    EXPECT_EQ(env_->config->get("server"), addr(1).to_str());
  }

  // `oneserver`: a restart on the given server, which alone is connected.
  {
    NetworkParameters p = n.get_parameters();
    p.server = addr(0);
    p.oneserver = true;
    set_parameters(p);
    EXPECT_NE(n.taskgroup(), group);
    EXPECT_TRUE(n.taskgroup());
    EXPECT_TRUE(n.oneserver());
    EXPECT_TRUE(wait_main(addr(0)));
    rounds(3);
    EXPECT_EQ(n.get_interfaces(), std::vector<ServerAddr>{addr(0)});
    group = n.taskgroup();
  }

  // A new proxy: a restart, with the proxy applied to new connections.
  {
    NetworkParameters p = n.get_parameters();
    p.proxy = json{{"mode", "socks4"}, {"host", "127.0.0.1"}, {"port", 1}};
    set_parameters(p);
    EXPECT_NE(n.taskgroup(), group);
    ASSERT_TRUE(n.proxy());
    EXPECT_EQ((*n.proxy())["mode"], "socks4");
    EXPECT_EQ(env_->config->get("proxy"), "socks4:127.0.0.1:1::");
    EXPECT_TRUE(n.socks_proxy());
  }
}

TEST_F(NetworkManagerTest, KeysGivenOnTheCommandLineAreNotChanged) {
  start_servers(2);
  make_env(json{{"server", addr(0).to_str()}}, json{{"auto_connect", false}}, {addr(1)});
  Network& n = env_->start_network();
  ASSERT_TRUE(wait_main(addr(0)));
  const auto group = n.taskgroup();
  NetworkParameters p = n.get_parameters();
  p.server = addr(1);
  set_parameters(p);
  rounds(3);
  EXPECT_EQ(n.default_server(), addr(0));
  EXPECT_EQ(main_server(), addr(0));
  EXPECT_EQ(n.taskgroup(), group);
  EXPECT_EQ(env_->config->get("server"), addr(0).to_str());
}

// ---------------------------------------------------------------------------
// Through a SOCKS5 proxy.

TEST_F(NetworkManagerTest, ConnectsThroughARealSocksProxyWhichResolvesTheName) {
  if (!SocksProxy::available()) GTEST_SKIP() << "microsocks not found (/usr/bin/microsocks); `make test` installs it";
  start_servers(1);
  SocksProxy proxy(certs_dir_.path());
  // A host name, not an address: only the proxy may resolve it.
  const ServerAddr named = ServerAddr::from_str("localhost:" + std::to_string(server(0).ssl_port()) + ":s");
  make_env(json::object(),
           json{{"server", named.to_str()}, {"proxy", "socks5:127.0.0.1:" + std::to_string(proxy.port()) + "::"},
                {"oneserver", true}});
  Network& n = env_->start_network();
  ASSERT_TRUE(n.socks_proxy());
  ASSERT_TRUE(wait_main(named)) << proxy.log();
  // The proxy connected to the name as given, and the server saw the
  // connection come from the proxy (the only client of the server).
  EXPECT_NE(proxy.log().find("connected to localhost:" + std::to_string(server(0).ssl_port())), std::string::npos)
      << proxy.log();
  EXPECT_GE(session_count(0), 1u);
  EXPECT_EQ(n.interface()->bucket_based_on_ipaddress(), "");
}

TEST_F(NetworkManagerTest, AnUnusableProxyOpensNoConnectionUntilItIsReplaced) {
  start_servers(1);
  // No host; a port out of range; a port that is no number.
  for (const std::string proxy : {"socks5::1080::", "socks5:127.0.0.1:99999::", "socks4:127.0.0.1:x::"}) {
    SCOPED_TRACE(proxy);
    make_env(json::object(), json{{"server", addr(0).to_str()}, {"proxy", proxy}});
    Network& n = env_->start_network();
    ASSERT_TRUE(n.taskgroup());
    EXPECT_TRUE(n.proxy());
    EXPECT_FALSE(n.socks_proxy());
    rounds(5);
    EXPECT_NE(n.connection_status(), "connected");
    EXPECT_TRUE(n.get_interfaces().empty());
    EXPECT_TRUE(n.connecting().empty());
    EXPECT_EQ(session_count(0), 0u);
    env_.reset();
  }
  // Replacing it restarts the network, which connects again.
  make_env(json::object(), json{{"server", addr(0).to_str()}, {"proxy", "socks5::1080::"}});
  Network& n = env_->start_network();
  NetworkParameters p = n.get_parameters();
  p.proxy = std::nullopt;
  set_parameters(p);
  EXPECT_FALSE(n.proxy());
  EXPECT_TRUE(wait_main(addr(0)));
}

// ---------------------------------------------------------------------------
// Low-work chains on mainnet, where no checkpoints are shipped.

// Litecoin's mainnet genesis header, and headers mined on it for this test
// at the genesis difficulty (each took about a million scrypt hashes): an
// honest branch of two and a made-up branch of one.
const char* const kMainnetGenesis =
    "010000000000000000000000000000000000000000000000000000000000000000000000d9ced4ed1130f7b7faad9be25323ffafa33232a17c3e"
    "df6cfd97bee6bafbdd97b9aa8e4ef0ff0f1ecd513f7c";
const char* const kHonest1 =
    "01000000e2bf047e7e5a191aa4ef34d314979dc9986e0f19251edaba5940fd1fe365a7124fe6d84a716d006ecd6e221b61e717bba45e2a904a"
    "aa72d86da22298111e86904fab8e4ef0ff0f1e037c0200";
const char* const kHonest2 =
    "01000000013f62c9fb03c45d17f5a5b04b73031eb0ee4d05f5248ba7a5d49b45399c61e7cb069795801272b8ff2f1745753f5ae19835f20b"
    "6dc6dc851e52c41a21a97445e5ab8e4ef0ff0f1e33211100";
const char* const kMadeUp1 =
    "01000000e2bf047e7e5a191aa4ef34d314979dc9986e0f19251edaba5940fd1fe365a7120bacf4e3162c23c683a8f1a3a1e6a707793f5fc1b9"
    "ab61f490e673153c623eeb4fab8e4ef0ff0f1ebff60100";

class LowWorkChains : public ::testing::Test {
 protected:
  LowWorkChains() : honest_({kMainnetGenesis, kHonest1, kHonest2}), liar_({kMainnetGenesis, kMadeUp1}) {}

  // The network on mainnet with the liar as its chosen server; with
  // `with_honest` the honest server is connected too, as the maintenance
  // loop connects the servers it picks.
  Network& start(json settings, bool with_honest) {
    settings["server"] = liar_.server_string();
    env_ = std::make_unique<NetworkEnv>(settings, set_mainnet);
    Network& n = env_->start_network();
    EXPECT_TRUE(wait_until([&] { return n.get_interfaces().size() == 1; }, kConnect));
    if (with_honest) env_->run(n._run_new_interface(ServerAddr::from_str(honest_.server_string())));
    return n;
  }
  void rounds(int count) {
    for (int i = 0; i < count; ++i) env_->run(env_->network->_maintain_sessions_round());
  }

  test_support::HeaderChainServer honest_;
  test_support::HeaderChainServer liar_;
  LogCapture log_{/*debug=*/true};
  std::unique_ptr<NetworkEnv> env_;
};

TEST_F(LowWorkChains, WithAutoConnectTheServerOnTheChainWithTheMostWorkTakesOver) {
  Network& n = start(json{{"auto_connect", true}}, true);
  const ServerAddr honest = ServerAddr::from_str(honest_.server_string());
  EXPECT_TRUE(wait_until([&] { return n.is_connected() && n.interface()->server() == honest; }, kSwitch))
      << tail_of(log_);
  EXPECT_EQ(n.get_local_height(), 2);
  EXPECT_EQ(n.blockchain(), get_best_chain());
  const Bytes top = bfh(kHonest2);
  EXPECT_EQ(hash_header(n.blockchain()->read_header(2)), hash_header(deserialize_header(ByteSpan(top.data(), top.size()), 2)));
  EXPECT_TRUE(log_.contains("not using " + liar_.server_string() + " as the main server"));
  rounds(5);
  EXPECT_EQ(n.interface()->server(), honest);
}

TEST_F(LowWorkChains, AChosenServerWithLessWorkIsNotTheWalletsChain) {
  Network& n = start(json{{"auto_connect", false}}, true);
  // The chain with the most work is known; the chosen server's is not it,
  // and the network rather has no main server.
  EXPECT_TRUE(wait_until([&] { return !n.is_connected() && n.get_local_height() == 2; }, kSwitch)) << tail_of(log_);
  rounds(20);
  EXPECT_FALSE(n.is_connected());
  EXPECT_EQ(n.blockchain(), get_best_chain());
  EXPECT_EQ(n.get_local_height(), 2);
  EXPECT_EQ(n.default_server(), ServerAddr::from_str(liar_.server_string()));
  // Said once, as a warning.
  const auto lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("as the main server: the chain it follows has less work") !=
                                   std::string::npos;
                          }),
            1);
}

// With one server nothing is there to compare its chain with: the minimum
// work is.  Three mainnet headers are far below it, so the chain is still
// syncing; with a minimum they reach, it is the wallet's chain.
TEST_F(LowWorkChains, AOneServerChainBelowTheMinimumWorkIsStillSyncing) {
  Network& n = start(json{{"auto_connect", false}, {"oneserver", true}}, false);
  ASSERT_TRUE(wait_until([&] { return n.is_connected() && n.get_local_height() == 1; }, kSwitch)) << tail_of(log_);
  EXPECT_TRUE(n.is_syncing_headers());
  const auto chain = n.blockchain();
  // Each of the two headers carries the first period's bits 0x1e0ffff0.
  EXPECT_EQ(chain->get_real_chainwork(), 2 * Target(0x100010));
  ChainRules rules = *chain_rules();
  EXPECT_EQ(rules.minimum_work, Target("0x" + BitcoinMainnet().MINIMUM_CHAIN_WORK));
  EXPECT_EQ(rules.checkpoint_hashes.size(), 16u);
  rules.minimum_work = 2 * Target(0x100010);
  set_chain_rules(rules);
  EXPECT_FALSE(n.is_syncing_headers());
  rules.minimum_work = 2 * Target(0x100010) + 1;
  set_chain_rules(rules);
  EXPECT_TRUE(n.is_syncing_headers());
  set_chain_rules(chain_rules_for(*env_->config));  // the network's own again
}

TEST_F(LowWorkChains, OneServerIsTrustedForItsChainAndTheStartSaysSo) {
  Network& n = start(json{{"auto_connect", false}, {"oneserver", true}}, false);
  EXPECT_TRUE(wait_until([&] { return n.is_connected() && n.get_local_height() == 1; }, kSwitch)) << tail_of(log_);
  EXPECT_TRUE(log_.contains("oneserver: the header chain is the word of " + liar_.server_string() + " alone"));
  EXPECT_EQ(liar_.count("server.version"), 1);
  EXPECT_EQ(honest_.count("server.version"), 0);
}

}  // namespace
}  // namespace vantorel
