// The network window and its view: status and chain-split texts, the
// server tree and its menu, the Tor probe against loopback responders, and
// the settings applied to a real network (two test wallet servers on one
// litecoind, a microsocks proxy) from a worker while the GUI thread goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include "app/daemon.h"
#include "core/simple_config.h"
#include "gui/interfaces/network_view.h"
#include "gui/interfaces/node.h"
#include "gui/interfaces/wallet.h"
#include "gui/qt/network_dialog.h"
#include "gui/qt/qt_gui.h"
#include "gui/qt/util.h"
#include "network/network.h"
#include "tests/qt/qt_fakes.h"
#include "tests/qt/qt_test_util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/network_env.h"
#include "tests/support/test_cert.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "wallet/wallet.h"

namespace vantorel::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using interfaces::ChainView;
using interfaces::NetworkView;
using interfaces::ServerView;
using test::process_until;
using test::StallWatchdog;

// ---------------------------------------------------------------------------
// Loopback listeners standing in for Tor's SOCKS port.

class LoopbackListener {
 public:
  enum class Mode {
    kTor,      // answers a request as Tor's SOCKS port answers HTTP
    kOther,    // answers something else
    kSilent,   // accepts and never answers
  };
  // On `port` when it is free (0: any free port).
  explicit LoopbackListener(Mode mode, std::uint16_t port = 0) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      if (mode_ == Mode::kSilent) {
        clients_.push_back(c);
        continue;
      }
      char buffer[256];
      pollfd pc{c, POLLIN, 0};
      if (::poll(&pc, 1, 1000) > 0) (void)::recv(c, buffer, sizeof buffer, 0);
      const std::string reply = mode_ == Mode::kTor ? "HTTP/1.0 501 Tor is not an HTTP Proxy\r\n"
                                                      "Content-Type: text/html; charset=iso-8859-1\r\n\r\n"
                                                    : "HTTP/1.0 400 Bad Request\r\n\r\n";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

// A click on a check box's indicator (a click far right of its label
// misses the box).
void click_box(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2)); }

// A loopback port nobody listens on right now.
std::uint16_t closed_port() {
  LoopbackListener probe(LoopbackListener::Mode::kOther);
  return probe.port();
}


// ---------------------------------------------------------------------------
// Texts on plain values.

TEST(QtNetworkTexts, StatusNamesTheNumberOfConnections) {
  struct Case {
    std::size_t connections;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, "Not connected"},
                                         {1, "Connected to 1 node."},
                                         {2, "Connected to 2 nodes."},
                                         {10, "Connected to 10 nodes."}}) {
    EXPECT_EQ(network_status_text(c.connections).toStdString(), c.text) << c.connections;
  }
}

// Two chains made by hand: a fork needs servers on different chains, which
// the tree test below has; the text itself is checked on plain values.
TEST(QtNetworkTexts, ChainSplitTextNamesTheForkPointAndTheBranch) {
  NetworkView view;
  ChainView main{"aa", "000000abc", 120, 0, 120, {}};
  ChainView fork{"bb", "00000fork", 123, 100, 23, {}};
  struct Case {
    std::vector<ChainView> chains;
    std::optional<ChainView> followed;
    bool auto_connect;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{main}, main, true, ""},
      {{}, std::nullopt, true, ""},
      {{main, fork}, fork, true, "Chain split detected at block 100\nYou are following branch 00000fork (23 blocks)"},
      {{main, fork}, fork, false, "Chain split detected at block 100\nYour server is on branch 00000fork (23 blocks)"},
      {{main, fork}, main, false, "Chain split detected at block 0\nYour server is on branch 000000abc (120 blocks)"},
  };
  for (const Case& c : cases) {
    view.chains = c.chains;
    view.followed = c.followed;
    view.auto_connect = c.auto_connect;
    EXPECT_EQ(chain_split_text(view).toStdString(), c.text);
  }
}

// ---------------------------------------------------------------------------
// The tree on plain values: chain items with two chains, the main server
// marked, other known servers sorted, without connected hosts, hosts
// without a TLS port, and onion hosts unless Tor is used; the menu of each
// kind of item.

TEST(QtNodesList, TreeAndMenusFollowTheView) {
  std::vector<std::string> followed_servers, followed_chains;
  std::vector<QString> known;
  NodesListWidget::Actions actions;
  actions.follow_server = [&](const std::string& s) { followed_servers.push_back(s); };
  actions.follow_branch = [&](const std::string& id) { followed_chains.push_back(id); };
  actions.use_known_server = [&](const QString& a) { known.push_back(a); };
  NodesListWidget tree(actions);

  NetworkView view;
  view.chains = {ChainView{"aa", "000000abc", 120, 0, 120,
                           {ServerView{"127.0.0.1:50002:s", "127.0.0.1:50002", "127.0.0.1:50002", "127.0.0.1", 120, true}}},
                 ChainView{"bb", "00000fork", 123, 100, 23,
                           {ServerView{"10.0.0.1:50001:t", "10.0.0.1:50001:t", "10.0.0.1:50001", "10.0.0.1", 123, false}}}};
  view.servers = json{{"zeta.example", {{"s", "50002"}}},
                      {"127.0.0.1", {{"s", "50002"}}},
                      {"alpha.example", {{"s", "443"}, {"t", "50001"}}},
                      {"tcp-only.example", {{"t", "50001"}}},
                      {"hidden1234.onion", {{"s", "50002"}}},
                      {"::1", {{"s", 50002}}}};

  struct Case {
    bool use_tor;
    std::vector<std::string> other;
  };
  for (const Case& c : std::vector<Case>{
           {false, {"[::1]:50002", "alpha.example:443", "zeta.example:50002"}},
           {true, {"[::1]:50002", "alpha.example:443", "hidden1234.onion:50002", "zeta.example:50002"}}}) {
    SCOPED_TRACE(c.use_tor);
    tree.update(view, c.use_tor);
    QTreeWidgetItem* connected = tree.connected_item();
    ASSERT_EQ(tree.topLevelItemCount(), 2);
    EXPECT_EQ(connected->text(0), "Connected nodes");
    ASSERT_EQ(connected->childCount(), 2);
    QTreeWidgetItem* chain0 = connected->child(0);
    EXPECT_EQ(chain0->text(0), "000000abc@0");
    EXPECT_EQ(chain0->text(1), "120");
    EXPECT_EQ(chain0->data(0, NodesListWidget::ITEMTYPE_ROLE).toInt(), NodesListWidget::CHAIN);
    EXPECT_EQ(connected->child(1)->text(0), "00000fork@100");
    EXPECT_EQ(connected->child(1)->data(0, NodesListWidget::CHAIN_ID_ROLE).toString(), "bb");
    ASSERT_EQ(chain0->childCount(), 1);
    EXPECT_EQ(chain0->child(0)->text(0), "127.0.0.1:50002 *");
    EXPECT_EQ(chain0->child(0)->toolTip(0), "127.0.0.1:50002:s");
    EXPECT_EQ(connected->child(1)->child(0)->text(0), "10.0.0.1:50001");
    EXPECT_EQ(connected->child(1)->child(0)->text(1), "123");
    std::vector<std::string> other;
    for (int i = 0; i < tree.other_item()->childCount(); ++i)
      other.push_back(tree.other_item()->child(i)->text(0).toStdString());
    EXPECT_EQ(other, c.other);
    EXPECT_TRUE(connected->isExpanded());
  }

  // Menus: top-level items have none; the others one action each.
  EXPECT_EQ(tree.build_menu(tree.connected_item()), nullptr);
  EXPECT_EQ(tree.build_menu(tree.other_item()), nullptr);
  struct MenuCase {
    QTreeWidgetItem* item;
    const char* label;
  };
  QTreeWidgetItem* connected = tree.connected_item();
  for (const MenuCase& m : std::vector<MenuCase>{{connected->child(1), "Follow this branch"},
                                                 {connected->child(1)->child(0), "Use as server"},
                                                 {tree.other_item()->child(1), "Use as server"}}) {
    std::unique_ptr<QMenu> menu(tree.build_menu(m.item));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().at(0)->text(), m.label);
    menu->actions().at(0)->trigger();
  }
  EXPECT_EQ(followed_chains, std::vector<std::string>{"bb"});
  EXPECT_EQ(followed_servers, std::vector<std::string>{"10.0.0.1:50001:t"});
  EXPECT_EQ(known, std::vector<QString>{"alpha.example:443"});
}

// ---------------------------------------------------------------------------
// Tor detection against loopback listeners.

TEST(QtTorDetector, OnlyAPortThatAnswersAsTorCounts) {
  LoopbackListener tor(LoopbackListener::Mode::kTor);
  LoopbackListener other(LoopbackListener::Mode::kOther);
  LoopbackListener silent(LoopbackListener::Mode::kSilent);
  ASSERT_TRUE(tor.ok() && other.ok() && silent.ok());
  const std::uint16_t closed = closed_port();
  struct Case {
    const char* what;
    std::vector<std::uint16_t> ports;
    std::optional<std::uint16_t> found;
  };
  const std::vector<Case> cases = {
      {"tor", {tor.port()}, tor.port()},
      {"closed", {closed}, std::nullopt},
      {"other service", {other.port()}, std::nullopt},
      {"never answers", {silent.port()}, std::nullopt},
      {"second of two", {closed, tor.port()}, tor.port()},
      {"first answering wins", {tor.port(), closed}, tor.port()},
      {"silent then tor", {silent.port(), tor.port()}, tor.port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TorDetector::detect(c.ports, 100ms), c.found);
  }
  EXPECT_GE(silent.accepted(), 2);
}

// The detector reports after every round and stops from its sleep when
// asked: no thread is left behind.
TEST(QtTorDetector, ReportsEachRoundAndStopsFromItsSleep) {
  LoopbackListener tor(LoopbackListener::Mode::kTor);
  ASSERT_TRUE(tor.ok());
  TorDetector::Options options;
  options.ports = {closed_port(), tor.port()};
  options.interval = 20ms;
  TorDetector detector(options, nullptr);
  std::vector<int> found;
  QObject receiver;
  QObject::connect(&detector, &TorDetector::found_proxy, &receiver,
                   [&](const QString& host, int port) {
                     EXPECT_EQ(host, "127.0.0.1");
                     found.push_back(port);
                   },
                   Qt::QueuedConnection);
  detector.start();
  ASSERT_TRUE(process_until([&] { return found.size() >= 3; }));
  for (int port : found) EXPECT_EQ(port, tor.port());
  detector.stop();
  EXPECT_FALSE(detector.isRunning());

  // A long sleep is cut short too.
  options.interval = std::chrono::hours(1);
  TorDetector sleeper(options, nullptr);
  bool reported = false;
  QObject::connect(&sleeper, &TorDetector::found_proxy, &receiver, [&] { reported = true; }, Qt::QueuedConnection);
  sleeper.start();
  ASSERT_TRUE(process_until([&] { return reported; }));
  sleeper.stop();
  EXPECT_FALSE(sleeper.isRunning());
}

// ---------------------------------------------------------------------------
// The view over a node without the daemon's network: the proxy tab and Tor.

struct FakeNodeFixture {
  FakeNodeFixture() : dir(), config(json{{"vantorel_path", dir.path().string()}}), node(config) {}
  test_support::TempDir dir;
  SimpleConfig config;
  test::FakeNode node;
};

// Tor only on the second port: the box appears with that port, checking it
// fills in SOCKS5 on the loopback address and that port; typing into the
// host unchecks it.  A Tor port that never answers shows no box.
TEST(QtNetworkLayout, TorFoundOnlyOnTheSecondPortFillsInTheProxy) {
  FakeNodeFixture f;
  // The real ports when this machine leaves them so; else two stand-ins.
  std::uint16_t first = 9050, second = 9150;
  std::unique_ptr<LoopbackListener> tor;
  if (!TorDetector::is_tor_port(first, 100ms)) tor = std::make_unique<LoopbackListener>(LoopbackListener::Mode::kTor, second);
  if (!tor || !tor->ok() || TorDetector::is_tor_port(first, 100ms)) {
    first = closed_port();
    tor = std::make_unique<LoopbackListener>(LoopbackListener::Mode::kTor);
    second = tor->port();
  }
  ASSERT_TRUE(tor->ok());
  QWidget page;
  TorDetector::Options options;
  options.ports = {first, second};
  options.interval = 50ms;
  auto* nlayout = new NetworkChoiceLayout(f.node, f.config, /*wizard=*/true, &page, options);
  page.setLayout(nlayout->layout());
  nlayout->tabs()->setCurrentIndex(1);
  page.show();
  ASSERT_TRUE(process_until([&] { return nlayout->tor_proxy().has_value(); }));
  EXPECT_EQ(nlayout->tor_proxy()->second, second);
  EXPECT_TRUE(!nlayout->tor_cb()->isHidden());
  EXPECT_TRUE(nlayout->tor_cb()->text().endsWith(QString::number(second)));
  EXPECT_FALSE(nlayout->tor_cb()->isChecked());
  // No proxy yet: the defaults are shown, disabled.
  EXPECT_FALSE(nlayout->proxy_cb()->isChecked());
  EXPECT_EQ(nlayout->proxy_port()->text().toStdString(), "9050");
  EXPECT_FALSE(nlayout->proxy_host()->isEnabled());

  click_box(nlayout->tor_cb());
  EXPECT_TRUE(nlayout->tor_cb()->isChecked());
  EXPECT_TRUE(nlayout->proxy_cb()->isChecked());
  EXPECT_EQ(nlayout->proxy_mode()->currentText().toStdString(), "SOCKS5");
  EXPECT_EQ(nlayout->proxy_host()->text().toStdString(), "127.0.0.1");
  EXPECT_EQ(nlayout->proxy_port()->text().toStdString(), std::to_string(second));
  EXPECT_TRUE(nlayout->proxy_host()->isEnabled());
  ASSERT_TRUE(process_until([&] { return nlayout->pending() == 0; }));
  const auto proxy = f.node.get_network_parameters().proxy;
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(*proxy, (json{{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", std::to_string(second)},
                          {"user", ""}, {"password", ""}}));

  // Typing into the host unchecks the Tor box.
  nlayout->proxy_host()->setFocus();
  QTest::keyClicks(nlayout->proxy_host(), "x");
  EXPECT_FALSE(nlayout->tor_cb()->isChecked());
  EXPECT_TRUE(nlayout->proxy_cb()->isChecked());

  // Gone: the Tor port answers no more, the box hides at the next round.
  tor.reset();
  ASSERT_TRUE(process_until([&] { return !!nlayout->tor_cb()->isHidden(); }));
}

TEST(QtNetworkLayout, ATorPortThatNeverAnswersShowsNoBoxAndTheViewStopsItsProbe) {
  FakeNodeFixture f;
  LoopbackListener silent(LoopbackListener::Mode::kSilent);
  ASSERT_TRUE(silent.ok());
  TorDetector::Options options;
  options.ports = {silent.port(), closed_port()};
  options.interval = 20ms;
  auto page = std::make_unique<QWidget>();
  auto* nlayout = new NetworkChoiceLayout(f.node, f.config, true, page.get(), options);
  page->setLayout(nlayout->layout());
  page->show();
  ASSERT_TRUE(process_until([&] { return silent.accepted() >= 3; }));
  QApplication::processEvents();
  EXPECT_FALSE(!nlayout->tor_cb()->isHidden());
  EXPECT_FALSE(nlayout->tor_proxy().has_value());
  TorDetector* detector = nlayout->tor_detector();
  EXPECT_TRUE(detector->isRunning());
  // The page goes with its view: the probing thread has ended by then.
  page.reset();
  const int accepted = silent.accepted();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(silent.accepted(), accepted);
}

// Bad input in the proxy fields: a port out of range is not applied; a
// 10 kB host neither hangs nor crashes the view.
TEST(QtNetworkLayout, ProxyFieldsRefuseAPortOutOfRange) {
  FakeNodeFixture f;
  TorDetector::Options options;
  options.ports = {closed_port()};
  QWidget page;
  auto* nlayout = new NetworkChoiceLayout(f.node, f.config, false, &page, options);
  page.setLayout(nlayout->layout());
  nlayout->tabs()->setCurrentIndex(1);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  click_box(nlayout->proxy_cb());
  EXPECT_TRUE(nlayout->proxy_cb()->isChecked());
  ASSERT_TRUE(process_until([&] { return nlayout->pending() == 0; }));
  ASSERT_TRUE(f.node.get_network_parameters().proxy.has_value());
  const json good = *f.node.get_network_parameters().proxy;
  EXPECT_EQ(good.at("port"), "9050");
  struct Case {
    QString port;
    bool applied;
  };
  for (const Case& c : std::vector<Case>{{"99999", false}, {"0", false}, {"-1", false}, {"abc", false},
                                         {QString(10000, '9'), false}, {"1080", true}}) {
    SCOPED_TRACE(c.port.left(20).toStdString());
    nlayout->proxy_port()->setText(c.port);
    nlayout->set_proxy();
    ASSERT_TRUE(process_until([&] { return nlayout->pending() == 0; }));
    const json now = *f.node.get_network_parameters().proxy;
    EXPECT_EQ(now.at("port") == c.port.toStdString(), c.applied);
    if (!c.applied) {
      EXPECT_EQ(now, good);
    }
  }
  nlayout->proxy_host()->setText(QString(10240, 'h'));
  nlayout->set_proxy();
  ASSERT_TRUE(process_until([&] { return nlayout->pending() == 0; }));
  EXPECT_EQ(f.node.get_network_parameters().proxy->at("host").get<std::string>().size(), 10240u);
}

// A first start: automatic selection on and no server known.  Turning it
// off sticks and opens the field; a typed server is taken once it parses,
// and a wrong one says why.  The value labels are read by their values.
TEST(QtNetworkLayout, AutomaticSelectionCanBeTurnedOffWithNoServerKnown) {
  FakeNodeFixture f;
  f.node.parameters.auto_connect = true;
  f.node.parameters.server.clear();
  TorDetector::Options options;
  options.ports = {closed_port()};
  QWidget page;
  auto* nlayout = new NetworkChoiceLayout(f.node, f.config, /*wizard=*/true, &page, options);
  page.setLayout(nlayout->layout());
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  EXPECT_TRUE(nlayout->autoconnect_cb()->isChecked());
  EXPECT_FALSE(nlayout->server_e()->isEnabled());

  click_box(nlayout->autoconnect_cb());
  ASSERT_TRUE(process_until([&] { return nlayout->pending() == 0; }));
  nlayout->update();
  EXPECT_FALSE(nlayout->autoconnect_cb()->isChecked()) << "the box snapped back on";
  EXPECT_TRUE(nlayout->server_e()->isEnabled());
  EXPECT_TRUE(nlayout->server_error_label()->isHidden()) << "nothing typed, nothing to say";

  struct Case {
    const char* text;
    QString error_start;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "Invalid server: Enter the server as host:port"},
      {"127.0.0.1:99999", "Invalid server: The host must be a name or an IP address, and the port a number"},
      {"127.0.0.1:50002:x", "Invalid server: The last part must be s (TLS) or t"},
      {"bad host!:50002", "Invalid server: The host must be"},
      {"127.0.0.1:50001:t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    nlayout->server_e()->setFocus();
    nlayout->server_e()->selectAll();
    QTest::keyClicks(nlayout->server_e(), c.text);
    QTest::keyClick(nlayout->server_e(), Qt::Key_Return);
    ASSERT_TRUE(process_until([&] { return nlayout->pending() == 0; }));
    if (c.error_start.isEmpty()) {
      EXPECT_TRUE(nlayout->server_error_label()->isHidden());
      EXPECT_EQ(f.node.get_network_parameters().server, c.text);
      EXPECT_FALSE(f.node.get_network_parameters().auto_connect);
    } else {
      EXPECT_FALSE(nlayout->server_error_label()->isHidden());
      EXPECT_TRUE(nlayout->server_error_label()->text().startsWith(c.error_start))
          << nlayout->server_error_label()->text().toStdString();
      EXPECT_EQ(f.node.get_network_parameters().server, "") << "a wrong server changes nothing";
      EXPECT_FALSE(nlayout->autoconnect_cb()->isChecked());
      EXPECT_TRUE(nlayout->server_e()->isEnabled());
    }
  }

  // Read by what they show, not by the label beside them.
  for (QLabel* value : {nlayout->status_label(), nlayout->height_label()}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(value);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), value->text());
  }
}

// ---------------------------------------------------------------------------
// On the real network: a daemon on regtest whose network knows two test
// wallet servers (both connected), an unreachable server, an onion server
// and a server without a TLS port.

class QtNetworkOnRegtest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::vantorel::test::WalletServer::available()) GTEST_SKIP() << ::vantorel::test::WalletServer::kMissingMessage;
    node_ = &::vantorel::test::LitecoindNode::shared();
    payer_.emplace(*node_);
    if (node_->rpc("getblockcount").get<int>() < 101) node_->generate_to_address(101, payer_->miner());
    payer_->clear_mempool();
    // One certificate for both: they share the host whose pin is one file.
    const auto cert = test_support::make_test_certificate("localhost");
    cert_file_ = certs_.path() / "server.crt";
    key_file_ = certs_.path() / "server.key";
    std::ofstream(cert_file_) << cert.cert_pem;
    std::ofstream(key_file_) << cert.key_pem;
    fs::permissions(key_file_, fs::perms::owner_read | fs::perms::owner_write);
    for (int i = 0; i < 2; ++i) {
      ::vantorel::test::WalletServer::Options options;
      options.cert_file = cert_file_;
      options.key_file = key_file_;
      servers_.push_back(std::make_unique<::vantorel::test::WalletServer>(*node_, options));
      servers_.back()->start();
    }
    env_ = std::make_unique<test_support::NetworkEnv>();
    fs::create_directories(env_->certs());
    std::ofstream(env_->certs() / "127.0.0.1") << cert.cert_pem;
    env_->config->set_key("server", server(0), false);
    env_->config->set_key("auto_connect", false, false);
    json recent = json::array({server(1), "127.0.0.3:1:s", std::string(kOnion) + ":50002:s", "tcp-only.invalid:50001:t"});
    std::ofstream(env_->dir.path() / "recent_servers") << recent.dump(4);
    wallet_path_ = (env_->dir.path() / "wallet_1").string();
    create_new_wallet(wallet_path_, *env_->config, std::nullopt, std::nullopt, false).wallet->stop();
    daemon_ = std::make_unique<Daemon>(*env_->config, std::nullopt, /*listen_jsonrpc=*/false);
    seam_ = interfaces::make_node(*daemon_, nullptr);
    // Blocking calls of the seam refuse this thread from now on.
    seam_->set_gui_thread(std::this_thread::get_id());
    network_ = daemon_->network().get();
    ASSERT_NE(network_, nullptr);
  }
  void TearDown() override {
    dialog_.reset();
    wallet_.reset();
    seam_.reset();
    if (daemon_) daemon_->on_stop();
    daemon_.reset();
    env_.reset();
    if (HasFailure())
      for (auto& s : servers_) std::cerr << "--- wallet server output ---\n" << s->log_tail() << "\n";
    servers_.clear();
  }

  std::string server(int i) const { return servers_.at(static_cast<std::size_t>(i))->server_string('s'); }
  std::string friendly(int i) const {
    const std::string s = server(i);
    return s.substr(0, s.size() - 2);
  }
  std::optional<std::string> main_server() const {
    const auto main = network_->interface();
    if (!main || !main->is_ready()) return std::nullopt;
    return main->server().to_str();
  }
  NetworkChoiceLayout& open_dialog() {
    TorDetector::Options tor;
    tor.ports = {closed_port()};
    dialog_ = std::make_unique<NetworkDialog>(*seam_, *env_->config, &signal_obj_, nullptr, tor);
    dialog_->show();
    return *dialog_->nlayout();
  }
  // Runs a blocking step of the test on another thread while the GUI
  // thread goes on with its events.
  void off_gui_thread(const std::function<void()>& step) {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::thread worker([&] {
      try {
        step();
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    });
    process_until([&] { return done.load(); }, 120s);
    worker.join();
    if (error) std::rethrow_exception(error);
  }
  bool wait_applied(NetworkChoiceLayout& l) {
    return process_until([&] { return l.pending() == 0; }, 30s);
  }
  std::vector<std::string> children(QTreeWidgetItem* item) const {
    std::vector<std::string> out;
    for (int i = 0; i < item->childCount(); ++i) out.push_back(item->child(i)->text(0).toStdString());
    return out;
  }

  static constexpr const char* kOnion = "vantoreltest2xyzabc.onion";
  ::vantorel::test::LitecoindNode* node_ = nullptr;
  std::optional<::vantorel::test::NodePayer> payer_;
  test_support::TempDir certs_;
  fs::path cert_file_, key_file_;
  std::vector<std::unique_ptr<::vantorel::test::WalletServer>> servers_;
  std::unique_ptr<test_support::NetworkEnv> env_;
  std::string wallet_path_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<interfaces::Node> seam_;
  std::unique_ptr<interfaces::Wallet> wallet_;
  Network* network_ = nullptr;
  QNetworkUpdatedSignalObject signal_obj_;
  std::unique_ptr<NetworkDialog> dialog_;
};

// Status, height and tree follow the network through "network_updated":
// two connections, then one when a server goes, then none.  The other known
// servers leave out the connected host, the server without a TLS port and,
// without Tor, the onion one.
TEST_F(QtNetworkOnRegtest, StatusAndTreeFollowTheNetwork) {
  NetworkChoiceLayout& l = open_dialog();
  EXPECT_EQ(dialog_->windowTitle(), "Network");
  EXPECT_GE(dialog_->minimumWidth(), 500);
  EXPECT_GE(dialog_->minimumHeight(), 500);
  ASSERT_TRUE(process_until([&] { return l.status_label()->text() == "Connected to 2 nodes."; }, 30s))
      << l.status_label()->text().toStdString();
  const int height = node_->rpc("getblockcount").get<int>();
  ASSERT_TRUE(process_until([&] { return l.height_label()->text() == QString::number(height) + " blocks"; }, 30s))
      << l.height_label()->text().toStdString();
  EXPECT_EQ(l.server_e()->text().toStdString(), friendly(0));
  EXPECT_FALSE(l.autoconnect_cb()->isChecked());
  EXPECT_TRUE(l.server_e()->isEnabled());
  EXPECT_EQ(l.split_label()->text(), "");
  NodesListWidget* tree = l.nodes_list_widget();
  ASSERT_TRUE(process_until([&] { return tree->connected_item()->childCount() == 2; }, 10s));
  std::vector<std::string> connected = children(tree->connected_item());
  std::sort(connected.begin(), connected.end());
  std::vector<std::string> expected = {friendly(0) + " *", friendly(1)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(connected, expected);
  EXPECT_EQ(children(tree->other_item()), std::vector<std::string>{"127.0.0.3:1"});

  // One server goes: the singular text with the number 1.
  servers_[1]->stop();
  ASSERT_TRUE(process_until([&] { return l.status_label()->text() == "Connected to 1 node."; }, 30s))
      << l.status_label()->text().toStdString();
  servers_[0]->stop();
  ASSERT_TRUE(process_until([&] { return l.status_label()->text() == "Not connected"; }, 30s))
      << l.status_label()->text().toStdString();
}

// The server line: text without a port, a bad protocol letter and 10 kB of
// text change nothing; "host:port" is taken as a TLS server.  "Use as
// server" on a connected server follows it; on another known server it
// writes the server line and applies it.  The GUI thread is never held up
// meanwhile.
TEST_F(QtNetworkOnRegtest, ServerLineAndUseAsServer) {
  NetworkChoiceLayout& l = open_dialog();
  ASSERT_TRUE(process_until([&] { return main_server() == server(0) && network_->get_interfaces().size() == 2; }, 30s));
  StallWatchdog watchdog;
  struct Case {
    std::string text;
    std::string server_after;
  };
  const std::string port0 = std::to_string(servers_[0]->ssl_port());
  const std::vector<Case> cases = {
      {"127.0.0.1", server(0)},
      {"127.0.0.1:" + port0 + ":x", server(0)},
      {std::string(10240, 'a'), server(0)},
      {std::string(10240, 'a') + ":50002", server(0)},
      {"127.0.0.1:99999", server(0)},
      {friendly(1), server(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    l.server_e()->setText(QString::fromStdString(c.text));
    l.set_server();
    ASSERT_TRUE(wait_applied(l));
    EXPECT_EQ(seam_->get_network_parameters().server, c.server_after);
  }
  ASSERT_TRUE(process_until([&] { return main_server() == server(1); }, 30s));

  // "Use as server" on the connected server 0.
  NodesListWidget* tree = l.nodes_list_widget();
  ASSERT_TRUE(process_until(
      [&] {
        l.update();
        return tree->connected_item()->childCount() == 2;
      },
      30s));
  QTreeWidgetItem* item0 = nullptr;
  for (int i = 0; i < tree->connected_item()->childCount(); ++i)
    if (tree->connected_item()->child(i)->data(0, NodesListWidget::SERVER_ADDR_ROLE).toString().toStdString() == server(0))
      item0 = tree->connected_item()->child(i);
  ASSERT_NE(item0, nullptr);
  EXPECT_EQ(item0->data(0, NodesListWidget::ITEMTYPE_ROLE).toInt(), NodesListWidget::CONNECTED_SERVER);
  {
    std::unique_ptr<QMenu> menu(tree->build_menu(item0));
    ASSERT_NE(menu, nullptr);
    menu->actions().at(0)->trigger();
  }
  ASSERT_TRUE(wait_applied(l));
  ASSERT_TRUE(process_until([&] { return main_server() == server(0); }, 30s));
  ASSERT_TRUE(process_until(
      [&] {
        const auto c = children(tree->connected_item());
        return std::find(c.begin(), c.end(), friendly(0) + " *") != c.end();
      },
      30s));

  // "Use as server" on the unreachable known server.
  ASSERT_EQ(tree->other_item()->childCount(), 1);
  {
    std::unique_ptr<QMenu> menu(tree->build_menu(tree->other_item()->child(0)));
    ASSERT_NE(menu, nullptr);
    menu->actions().at(0)->trigger();
  }
  EXPECT_EQ(l.server_e()->text().toStdString(), "127.0.0.3:1");
  ASSERT_TRUE(wait_applied(l));
  EXPECT_EQ(seam_->get_network_parameters().server, "127.0.0.3:1:s");
  EXPECT_LT(watchdog.longest_ms(), test::kGuiStallLimitMs);
}

// Tor found: the onion server is offered only while "Use Tor Proxy" is
// checked.  Then a real SOCKS5 proxy (microsocks) through the proxy tab:
// the network restarts through it and the wallet goes on synchronising; a
// 99999 port is refused; the proxy's end ends the connections, and "Use
// proxy" off connects directly again.  The GUI thread is never held up by
// these restarts.
TEST_F(QtNetworkOnRegtest, TorOnionAndARealProxyWithTheWalletSynchronising) {
  if (!::vantorel::test::MicrosocksProcess::available()) GTEST_SKIP() << "microsocks not found; `make test` installs it";
  LoopbackListener tor(LoopbackListener::Mode::kTor);
  ASSERT_TRUE(tor.ok());
  TorDetector::Options tor_options;
  tor_options.ports = {closed_port(), tor.port()};
  tor_options.interval = 50ms;
  dialog_ = std::make_unique<NetworkDialog>(*seam_, *env_->config, &signal_obj_, nullptr, tor_options);
  dialog_->show();
  NetworkChoiceLayout& l = *dialog_->nlayout();
  l.tabs()->setCurrentIndex(1);
  ASSERT_TRUE(process_until([&] { return main_server() == server(0); }, 30s));
  ASSERT_TRUE(process_until([&] { return !l.tor_cb()->isHidden(); }));
  l.update();
  NodesListWidget* tree = l.nodes_list_widget();
  auto other_has_onion = [&] {
    const auto other = children(tree->other_item());
    return std::find(other.begin(), other.end(), std::string(kOnion) + ":50002") != other.end();
  };
  EXPECT_FALSE(other_has_onion());
  click_box(l.tor_cb());
  ASSERT_TRUE(wait_applied(l));
  EXPECT_TRUE(l.tor_cb()->isChecked());
  EXPECT_TRUE(other_has_onion());
  ASSERT_TRUE(seam_->get_network_parameters().proxy.has_value());
  EXPECT_EQ(seam_->get_network_parameters().proxy->at("port"), std::to_string(tor.port()));

  // A real SOCKS5 proxy, typed in.
  wallet_ = seam_->load_wallet(wallet_path_, std::nullopt);
  ASSERT_NE(wallet_, nullptr);
  auto microsocks = std::make_unique<::vantorel::test::MicrosocksProcess>();
  StallWatchdog watchdog;
  l.proxy_port()->setFocus();
  l.proxy_port()->selectAll();
  QTest::keyClicks(l.proxy_port(), QString::number(microsocks->port()));
  EXPECT_FALSE(l.tor_cb()->isChecked());
  QTest::keyClick(l.proxy_port(), Qt::Key_Return);
  ASSERT_TRUE(wait_applied(l));
  EXPECT_FALSE(other_has_onion());
  const json expected_proxy = {{"mode", "socks5"}, {"host", "127.0.0.1"}, {"port", std::to_string(microsocks->port())},
                               {"user", ""}, {"password", ""}};
  ASSERT_TRUE(seam_->get_network_parameters().proxy.has_value());
  EXPECT_EQ(*seam_->get_network_parameters().proxy, expected_proxy);
  ASSERT_TRUE(process_until([&] { return main_server() == server(0); }, 30s));

  // The wallet is paid and sees it through the proxy.
  const std::string address = wallet_->get_receiving_addresses().at(0);
  // The test's own waits on litecoind go off the GUI thread, which the
  // watchdog measures.
  off_gui_thread([&] {
    payer_->pay(address, "0.3");
    node_->generate_to_address(1, payer_->miner());
    servers_[0]->wait_synced();
  });
  ASSERT_TRUE(process_until(
      [&] { return wallet_->is_up_to_date() && wallet_->get_balance().confirmed == 30000000; }, 60s));
  EXPECT_LT(watchdog.longest_ms(), test::kGuiStallLimitMs);

  // Port 99999 is refused: the proxy stays.
  l.proxy_port()->setText("99999");
  l.set_proxy();
  ASSERT_TRUE(wait_applied(l));
  EXPECT_EQ(*seam_->get_network_parameters().proxy, expected_proxy);

  // The traffic went through the proxy: without it nothing is connected.
  off_gui_thread([&] { microsocks.reset(); });
  ASSERT_TRUE(process_until([&] { return network_->get_interfaces().empty(); }, 30s));
  ASSERT_TRUE(process_until([&] { return l.status_label()->text() == "Not connected"; }, 30s));

  click_box(l.proxy_cb());
  ASSERT_TRUE(wait_applied(l));
  EXPECT_FALSE(seam_->get_network_parameters().proxy.has_value());
  EXPECT_FALSE(l.proxy_host()->isEnabled());
  ASSERT_TRUE(process_until([&] { return main_server() == server(0); }, 30s));
  EXPECT_LT(watchdog.longest_ms(), test::kGuiStallLimitMs);
}

// The application's single network window: opened once, raised again.
TEST_F(QtNetworkOnRegtest, TheGuiOpensOneNetworkWindow) {
  SimpleConfig& config = *env_->config;
  auto gui = std::make_unique<VantorelGui>(config, std::move(seam_));
  gui->set_quit_function([] {});
  gui->show_network_dialog();
  QDialog* first = gui->network_dialog();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  first->close();
  gui->show_network_dialog();
  EXPECT_EQ(gui->network_dialog(), first);
  EXPECT_TRUE(first->isVisible());
  gui.reset();
}

}  // namespace
}  // namespace vantorel::qt

namespace vantorel::qt {
namespace {

// Two chains: the second server serves another branch from two blocks
// below the tip.  The split text names the fork point and the branch, the
// tree holds one item per chain, and "Follow this branch" on the other
// chain moves the main server onto it.
TEST_F(QtNetworkOnRegtest, ASplitShowsBothChainsAndTheOtherBranchCanBeFollowed) {
  const int tip = node_->rpc("getblockcount").get<int>();
  servers_[1]->control("misbehave", json{{"mode", "fake_chain"},
                                         {"height", tip - 1},
                                         {"field", "nonce"},
                                         {"relink", true},
                                         {"extend", 2}});
  servers_[1]->control("disconnect");
  NetworkChoiceLayout& l = open_dialog();
  ASSERT_TRUE(process_until(
      [&] {
        l.update();
        if (l.view().chains.size() != 2) return false;
        // Both servers' headers are in: the branch has its two extra blocks.
        for (const auto& c : l.view().chains)
          if (c.height == tip + 2 && !c.servers.empty() && c.servers[0].tip == tip + 2) return true;
        return false;
      },
      30s))
      << "chains " << l.view().chains.size() << ", connections " << l.view().num_connections;
  ASSERT_TRUE(l.view().followed.has_value());
  const interfaces::ChainView followed = *l.view().followed;
  const QString split = l.split_label()->text();
  EXPECT_TRUE(split.startsWith("Chain split detected at block " + QString::number(followed.max_forkpoint) + "\n"))
      << split.toStdString();
  EXPECT_TRUE(split.contains("Your server is on branch " + QString::fromStdString(followed.name) + " (" +
                             QString::number(followed.branch_size) + " blocks)"))
      << split.toStdString();

  NodesListWidget* tree = l.nodes_list_widget();
  ASSERT_EQ(tree->connected_item()->childCount(), 2);
  QTreeWidgetItem* other_chain = nullptr;
  for (int i = 0; i < 2; ++i) {
    QTreeWidgetItem* chain = tree->connected_item()->child(i);
    EXPECT_EQ(chain->data(0, NodesListWidget::ITEMTYPE_ROLE).toInt(), NodesListWidget::CHAIN);
    ASSERT_EQ(chain->childCount(), 1);
    if (chain->child(0)->data(0, NodesListWidget::SERVER_ADDR_ROLE).toString().toStdString() == server(1))
      other_chain = chain;
  }
  ASSERT_NE(other_chain, nullptr);
  EXPECT_EQ(other_chain->text(1).toInt(), tip + 2);
  std::unique_ptr<QMenu> menu(tree->build_menu(other_chain));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->actions().at(0)->text().toStdString(), "Follow this branch");
  std::string followed_id = other_chain->data(0, NodesListWidget::CHAIN_ID_ROLE).toString().toStdString();
  menu->actions().at(0)->trigger();
  ASSERT_TRUE(wait_applied(l));
  // A chain is named by its fork point's hash, and a branch that overtakes
  // its parent swaps names with it: a tree drawn just before that names a
  // chain that is gone, and following it does nothing.  Follow it again
  // from the tree as it is now.
  ASSERT_TRUE(process_until(
      [&] {
        if (main_server() == server(1)) return true;
        l.update();
        NodesListWidget* now = l.nodes_list_widget();
        for (int i = 0; i < now->connected_item()->childCount(); ++i) {
          QTreeWidgetItem* chain = now->connected_item()->child(i);
          const std::string id = chain->data(0, NodesListWidget::CHAIN_ID_ROLE).toString().toStdString();
          if (id == followed_id || chain->childCount() != 1 ||
              chain->child(0)->data(0, NodesListWidget::SERVER_ADDR_ROLE).toString().toStdString() != server(1))
            continue;
          followed_id = id;
          std::unique_ptr<QMenu> again(now->build_menu(chain));
          if (again && !again->actions().isEmpty() && again->actions().at(0)->text() == "Follow this branch") {
            again->actions().at(0)->trigger();
            wait_applied(l);
          }
        }
        return main_server() == server(1);
      },
      30s));
  EXPECT_EQ(seam_->get_network_parameters().server, server(1));
}

}  // namespace
}  // namespace vantorel::qt
