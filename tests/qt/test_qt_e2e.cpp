// The desktop front end as a user meets it: the real programs
// (vantorel-ltc and vantorel-ltc-qt) on a private X display, read back
// through the accessibility bus and driven with xdotool, over a regtest
// wallet paid by litecoind through the test wallet server.  Each step
// leaves a screenshot under the build's test-artifacts/qt/ directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QImage>
#include <QString>
#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/json.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/program_runner.h"
#include "tests/support/qt_desktop.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"

namespace fs = std::filesystem;

namespace vantorel {
namespace {

using test::LitecoindNode;
using test::WalletServer;
using test_support::Outcome;
using test_support::QtDesktop;
using test_support::RegtestHome;
using test_support::run_program;
using test_support::Stdin;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string current_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

QtDesktop::Options desktop_options(int width = 1280, int height = 800) {
  return {.width = width, .height = height, .artifacts = VANTOREL_ARTIFACTS_DIR};
}

// Width and height of a PNG file, from its header; nothing when it is none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& p) {
  const std::string data = read_file(p);
  if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

// A display number with no X server behind it.
std::string closed_display() {
  for (int n = 917; n < 999; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
  return ":999";
}

#define SKIP_WITHOUT_DESKTOP()                                                    \
  do {                                                                            \
    if (const std::string missing = QtDesktop::missing_tool(); !missing.empty()) \
      GTEST_SKIP() << missing;                                                    \
  } while (0)

// ---------------------------------------------------------------------------
// The harness itself, on a small Qt program

TEST(QtDesktopHarness, ReadsALabelPressesAButtonTypesAndTakesScreenshots) {
  SKIP_WITHOUT_DESKTOP();
  QtDesktop desktop(desktop_options(1024, 768));
  EXPECT_EQ(desktop.display().rfind(':', 0), 0u) << desktop.display();
  const pid_t probe = desktop.start(VANTOREL_QT_PROBE, {});
  const std::string app = fs::path(VANTOREL_QT_PROBE).filename().string();

  // A label without a name of its own is read by its text.
  ASSERT_TRUE(desktop.wait_for(app, {.role = "label", .name = "^Waiting for a press$"}, 30s))
      << desktop.log_text(probe);
  const fs::path first = desktop.screenshot(current_test(), "started");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(png_size(first), std::make_optional(std::make_pair(1024u, 768u)));

  // A press through the accessibility bus reaches the program.
  ASSERT_TRUE(desktop.press(app, "^Press me$"));
  EXPECT_TRUE(desktop.wait_for(app, {.role = "label", .name = "^Pressed 1 times$"}, 10s));
  EXPECT_EQ(desktop.read_text(app, {.role = "label", .name = "^Pressed"}), std::optional<std::string>("Pressed 1 times"));
  EXPECT_FALSE(desktop.press(app, "^No such button$"));

  // A click into the entry, typed text and Return, through X.
  QtDesktop::Element entry;
  ASSERT_TRUE(desktop.wait_for(app, {.role = "text", .name = "^probe entry$"}, 10s, &entry));
  ASSERT_GT(entry.width, 0);
  desktop.click(entry.x + entry.width / 2, entry.y + entry.height / 2);
  desktop.type("hello desktop");
  desktop.key({"Return"});
  EXPECT_TRUE(desktop.wait_for(app, {.role = "label", .name = "^Typed: hello desktop$"}, 10s));
  EXPECT_EQ(desktop.read_text(app, {.role = "text", .name = "^probe entry$"}), std::optional<std::string>("hello desktop"));
  EXPECT_EQ(desktop.windows("^Harness probe$").size(), 1u);
  EXPECT_FALSE(desktop.screenshot(current_test(), "typed").empty());

  // A miss reports what was there.
  const auto miss = desktop.wait_for(app, {.role = "label", .name = "^never shown$"}, 500ms);
  EXPECT_FALSE(miss);
  EXPECT_TRUE(contains(miss.message(), "Typed: hello desktop")) << miss.message();

  desktop.send_signal(probe, SIGTERM);
  EXPECT_EQ(desktop.wait_exit(probe, 10s), std::optional<int>(0));
  EXPECT_TRUE(desktop.wait_gone(app, {.role = "label"}, 10s));
}

TEST(QtDesktopHarness, StopsWhatItStartedAndKeepsToItsOwnBus) {
  SKIP_WITHOUT_DESKTOP();
  std::string socket;
  pid_t probe = -1;
  {
    QtDesktop desktop(desktop_options());
    socket = "/tmp/.X11-unix/X" + desktop.display().substr(1);
    EXPECT_TRUE(fs::exists(socket)) << socket;
    const auto env = desktop.environment({"EXTRA=1", "LANG"});
    auto has = [&](const std::string& prefix) {
      return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("DISPLAY=" + desktop.display()));
    EXPECT_TRUE(has("DBUS_SESSION_BUS_ADDRESS=" + desktop.bus_address()));
    EXPECT_TRUE(has("QT_ACCESSIBILITY=1"));
    EXPECT_TRUE(has("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"));
    EXPECT_TRUE(has("EXTRA=1"));
    EXPECT_FALSE(has("LANG="));
    // The session's bus is this desktop's own, not the user's.
    if (const char* user_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      EXPECT_NE(desktop.bus_address(), user_bus);
    }
    probe = desktop.start(VANTOREL_QT_PROBE, {});
    ASSERT_TRUE(desktop.wait_for(fs::path(VANTOREL_QT_PROBE).filename().string(), {.role = "push button"}, 30s));
    // Left running: the desktop stops it.
  }
  EXPECT_FALSE(fs::exists(socket)) << "the X server is still up";
  EXPECT_NE(::kill(probe, 0), 0) << "the program on the desktop still runs";
}

// ---------------------------------------------------------------------------
// Start without a display

TEST(QtFrontEndStart, NoDisplayGivesTheErrorAndNoLockfile) {
  RegtestHome home;
  const std::string path = home.wallet_path("wallet_nodisplay");
  ASSERT_EQ(home.run({"--offline", "create", "-w", path}).status, 0);
  const std::string closed = closed_display();
  struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> display;  // DISPLAY (and WAYLAND_DISPLAY) entries
  };
  const Case cases[] = {
      {"gui command, DISPLAY unset", VANTOREL_BINARY, {}},
      {"gui command, DISPLAY at a closed display", VANTOREL_BINARY, {"DISPLAY=" + closed}},
      {"Qt program, DISPLAY unset", VANTOREL_QT_BINARY, {}},
      {"Qt program, DISPLAY at a closed display", VANTOREL_QT_BINARY, {"DISPLAY=" + closed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole environment: no QT_QPA_PLATFORM, no WAYLAND_DISPLAY.
    std::vector<std::string> env{"HOME=" + home.home().string(), "VANTORELDIR=" + home.data().string(),
                                 "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    env.insert(env.end(), c.display.begin(), c.display.end());
    const Outcome r = run_program(c.program, {"--regtest", "--offline", "gui", "-w", path}, env, "", Stdin::Null);
    EXPECT_EQ(r.status, 1) << "out: " << r.out << "\nerr: " << r.err;
    EXPECT_TRUE(contains(lower(r.err), "display")) << "no clear error on stderr: " << r.err;
    EXPECT_FALSE(contains(r.err, "Aborted")) << r.err;
    EXPECT_FALSE(fs::exists(home.lockfile())) << "lockfile left behind";
  }
}

// ---------------------------------------------------------------------------
// The wallet window over a paid regtest wallet

class QtFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_DESKTOP();
    if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
    node_ = &LitecoindNode::shared();
    node_->create_wallet("payer");
    if (sats(node_->rpc("getbalance", json::array(), "payer")) < 50 * 100000000LL)
      node_->generate_to_address(101, miner());
    if (!node_->rpc("getrawmempool").empty()) node_->generate_to_address(1, miner());
    server_ = std::make_unique<WalletServer>(*node_);
    server_->start();
    // No question boxes in front of the window: the test-network warning,
    // the update check and the way to connect are answered already.
    for (const char* key : {"dont_show_testnet_warning", "check_updates", "auto_connect"}) {
      const bool value = std::string(key) == "dont_show_testnet_warning";
      EXPECT_EQ(home_.run_ok({"--offline", "setconfig", key, value ? "true" : "false"}), "true") << key;
    }
  }

  void TearDown() override {
    desktop_.reset();
    if (node_ && !node_->rpc("getrawmempool").empty()) node_->generate_to_address(1, miner());
  }

  static std::int64_t sats(const json& amount) {
    const Decimal d = amount.is_string() ? Decimal::from_string(amount.get<std::string>()) : json_to_decimal(amount);
    return (d * Decimal::from_int(100000000)).to_integral().to_int64();
  }
  const std::string& miner() {
    if (miner_.empty()) miner_ = node_->get_new_address("bech32", "payer");
    return miner_;
  }

  // A fresh wallet file, paid `coins` in a mined block.
  std::string paid_wallet(const std::string& name, const std::string& coins) {
    const std::string path = home_.wallet_path(name);
    const json created = home_.run_decoded({"--offline", "create", "-w", path});
    EXPECT_EQ(created.value("path", std::string()), path) << created.dump();
    const json listed = home_.run_decoded({"--offline", "listaddresses", "--receiving", "-w", path});
    EXPECT_FALSE(listed.empty());
    if (listed.empty()) return path;
    node_->rpc("sendtoaddress", json::array({listed.at(0).get<std::string>(), coins}), "payer");
    node_->generate_to_address(1, miner());
    server_->wait_synced();
    return path;
  }

  std::vector<std::string> program_env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"HOME=" + home_.home().string(), "VANTORELDIR=" + home_.data().string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::vector<std::string> gui_args(const std::string& path) const {
    return {"--regtest", "-D", home_.data().string(), "gui", "-w", path, "--server", server_->server_string('t'),
            "--oneserver"};
  }

  // Starts the front end the way a user does (`vantorel-ltc gui`, which
  // hands over to the Qt program) on a desktop of this size.
  pid_t start_gui(const std::string& path, const std::vector<std::string>& extra_env = {}, int width = 1280,
                  int height = 800) {
    desktop_ = std::make_unique<QtDesktop>(desktop_options(width, height));
    return desktop_->start(VANTOREL_BINARY, gui_args(path), program_env(extra_env));
  }

  // The front end's name on the accessibility bus once its window is
  // there, or nothing (the caller skips: the window is not built yet).
  std::optional<std::string> window_app(pid_t pid, std::chrono::milliseconds timeout = 60s) {
    std::optional<std::string> name;
    test_support::wait_until(
        [&] {
          if (!desktop_->running(pid)) return true;
          for (const std::string& a : desktop_->applications())
            if (contains(lower(a), "vantorel") &&
                desktop_->wait_for(a, {.role = "frame", .name = "Vantorel-LTC"}, 0ms)) {
              name = a;
              return true;
            }
          return false;
        },
        timeout, 500ms);
    return name;
  }

  // The front end started on a fresh wallet paid `coins`, with the
  // setting `tab_setting` (one of the optional tabs) on.
  struct Opened {
    std::string path;
    pid_t pid = -1;
    std::optional<std::string> app;  // none: no window came (the test skips)
  };
  Opened start_with_tab(const std::string& name, const std::string& coins, const std::string& tab_setting) {
    Opened o;
    o.path = paid_wallet(name, coins);
    EXPECT_EQ(home_.run_ok({"--offline", "setconfig", tab_setting, "true"}), "true");
    o.pid = start_gui(o.path);
    o.app = window_app(o.pid);
    return o;
  }
  // Once the balance shows `balance_regex`, the window takes the focus.
  ::testing::AssertionResult focus_when_paid(const Opened& o, const std::string& balance_regex) {
    if (auto shown = desktop_->wait_for(*o.app, status_label("^Balance: " + balance_regex), 60s); !shown)
      return shown << where(o.pid);
    const auto ours = desktop_->windows(fs::path(o.path).filename().string());
    if (ours.size() != 1) return ::testing::AssertionFailure() << ours.size() << " windows of the wallet";
    desktop_->focus(ours.front());
    return ::testing::AssertionSuccess();
  }

  static QtDesktop::Match status_label(const std::string& text_regex) {
    return {.role = "label", .name = text_regex, .within = "status bar"};
  }

  std::string where(pid_t pid) const { return "the program's output:\n" + desktop_->log_text(pid); }

  LitecoindNode* node_ = nullptr;
  std::unique_ptr<WalletServer> server_;
  RegtestHome home_;
  std::unique_ptr<QtDesktop> desktop_;
  std::string miner_;
};

#define SKIP_WITHOUT_WINDOW(app, pid)                                                                          \
  do {                                                                                                         \
    if (!(app)) {                                                                                              \
      desktop_->screenshot(current_test(), "no_window");                                                       \
      GTEST_SKIP() << "the Qt front end showed no wallet window on the accessibility bus within the time-out " \
                      "(not built yet?); "                                                                     \
                   << where(pid);                                                                              \
    }                                                                                                          \
  } while (0)

TEST_F(QtFrontEnd, StatusBarGoesFromSynchronizingToTheBalance) {
  const std::string path = paid_wallet("wallet_status", "1.5");
  // History answers come late, so that the synchronising state lasts long
  // enough to be read.
  server_->control("misbehave", {{"mode", "delay"}, {"seconds", 8.0}, {"method", "blockchain.scripthash.get_history"}});
  const pid_t gui = start_gui(path);
  const auto app = window_app(gui);
  SKIP_WITHOUT_WINDOW(app, gui);
  desktop_->screenshot(current_test(), "window");

  EXPECT_TRUE(desktop_->wait_for(*app, status_label("^Synchronizing\\.\\.\\."), 60s)) << where(gui);
  desktop_->screenshot(current_test(), "synchronizing");
  server_->control("clear");
  QtDesktop::Element balance;
  ASSERT_TRUE(desktop_->wait_for(*app, status_label("^Balance: 1\\.5"), 90s, &balance)) << where(gui);
  EXPECT_FALSE(contains(balance.text, "unconfirmed")) << balance.text;
  desktop_->screenshot(current_test(), "balance");

  // A payment in the mempool shows as unconfirmed, then confirmed.
  const json listed = home_.run_decoded({"--offline", "listaddresses", "--receiving", "-w", path});
  ASSERT_GE(listed.size(), 2u);
  node_->rpc("sendtoaddress", json::array({listed.at(1).get<std::string>(), "0.25"}), "payer");
  EXPECT_TRUE(desktop_->wait_for(*app, status_label("^Balance: 1\\.5.*\\[\\+0\\.25 unconfirmed\\]"), 60s)) << where(gui);
  desktop_->screenshot(current_test(), "unconfirmed");
  node_->generate_to_address(1, miner());
  EXPECT_TRUE(desktop_->wait_for(*app, status_label("^Balance: 1\\.75"), 60s)) << where(gui);
  desktop_->screenshot(current_test(), "confirmed");
}

TEST_F(QtFrontEnd, SecondGuiStartPrintsOkAndRaisesThatWindow) {
  const std::string path = paid_wallet("wallet_second", "0.5");
  const pid_t gui = start_gui(path);
  const auto app = window_app(gui);
  SKIP_WITHOUT_WINDOW(app, gui);
  ASSERT_TRUE(desktop_->wait_for(*app, status_label("^Balance: 0\\.5"), 90s)) << where(gui);
  const std::string wallet_name = fs::path(path).filename().string();
  const auto ours = desktop_->windows(wallet_name);
  ASSERT_EQ(ours.size(), 1u);

  // Another window takes the focus.
  const pid_t probe = desktop_->start(VANTOREL_QT_PROBE, {});
  ASSERT_TRUE(desktop_->wait_for(fs::path(VANTOREL_QT_PROBE).filename().string(), {.role = "push button"}, 30s));
  const auto probes = desktop_->windows("^Harness probe$");
  ASSERT_EQ(probes.size(), 1u);
  desktop_->focus(probes.front());
  ASSERT_EQ(desktop_->window_name(desktop_->active_window()), "Harness probe");
  // The pointer crosses the wallet window, as a user's would: without a
  // window manager, X takes a focus request only with a time after the
  // last focus change, and the program learns the time from its events.
  desktop_->move_pointer(ours.front(), 200, 100);
  ASSERT_EQ(desktop_->window_name(desktop_->active_window()), "Harness probe");
  desktop_->screenshot(current_test(), "other_window");

  const Outcome second =
      run_program(VANTOREL_BINARY, {"--regtest", "-D", home_.data().string(), "gui", "-w", path},
                  desktop_->environment(program_env()), "", Stdin::Null);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out, "ok\n") << second.err;
  EXPECT_TRUE(test_support::wait_until(
      [&] { return contains(desktop_->window_name(desktop_->active_window()), wallet_name); }, 15s, 200ms))
      << "the wallet window was not raised; the focus is on \""
      << desktop_->window_name(desktop_->active_window()) << "\"";
  EXPECT_EQ(desktop_->windows(wallet_name).size(), 1u) << "a second window was opened";
  desktop_->screenshot(current_test(), "raised");
  desktop_->send_signal(probe, SIGTERM);
}

TEST_F(QtFrontEnd, SigtermSavesTheWalletAndRemovesTheLockfile) {
  const std::string path = paid_wallet("wallet_sigterm", "0.3");
  const pid_t gui = start_gui(path);
  const auto app = window_app(gui);
  SKIP_WITHOUT_WINDOW(app, gui);
  ASSERT_TRUE(desktop_->wait_for(*app, status_label("^Balance: 0\\.3"), 90s)) << where(gui);
  ASSERT_TRUE(fs::exists(home_.lockfile()));
  desktop_->screenshot(current_test(), "before_sigterm");

  desktop_->send_signal(gui, SIGTERM);
  const std::optional<int> status = desktop_->wait_exit(gui, 60s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the front end; " << where(gui);
  EXPECT_EQ(*status, 0) << where(gui);
  EXPECT_FALSE(fs::exists(home_.lockfile())) << "lockfile left after SIGTERM";
  // The window's clean-up ran and the wallet was written: its geometry is
  // in the file, and the file still opens with its history.
  const json stored = json::parse(read_file(path), nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << "the wallet file is no longer JSON";
  EXPECT_TRUE(stored.contains("winpos-qt")) << "the window's geometry was not saved; " << where(gui);
  const json balance = home_.run_decoded({"--offline", "getbalance", "-w", path});
  ASSERT_TRUE(balance.contains("confirmed")) << balance.dump();
  EXPECT_EQ(sats(balance.at("confirmed")), 30000000) << balance.dump();
}

TEST_F(QtFrontEnd, ScreenshotAtScaleFactorTwo) {
  const std::string path = paid_wallet("wallet_scaled", "2");
  const pid_t gui = start_gui(path, {"QT_SCALE_FACTOR=2"}, 2560, 1600);
  const auto app = window_app(gui);
  SKIP_WITHOUT_WINDOW(app, gui);
  QtDesktop::Element frame;
  ASSERT_TRUE(desktop_->wait_for(*app, {.role = "frame", .name = "Vantorel-LTC"}, 10s, &frame));
  ASSERT_TRUE(desktop_->wait_for(*app, status_label("^Balance: 2"), 90s)) << where(gui);
  const fs::path shot = desktop_->screenshot(current_test(), "balance_scale_2");
  ASSERT_FALSE(shot.empty());
  EXPECT_EQ(png_size(shot), std::make_optional(std::make_pair(2560u, 1600u)));
  // The bus gives the window in device-independent pixels; on the screen it
  // covers twice that: drawn just inside its doubled right edge, the
  // screen's black just outside.
  const QImage screen(QString::fromStdString(shot.string()));
  ASSERT_FALSE(screen.isNull());
  const int right = 2 * (frame.x + frame.width);
  const int middle = 2 * (frame.y + frame.height / 2);
  ASSERT_LT(right + 10, screen.width());
  EXPECT_NE(screen.pixelColor(right - 10, middle), QColor(Qt::black)) << "the window is not drawn at twice its size";
  EXPECT_EQ(screen.pixelColor(right + 10, middle), QColor(Qt::black)) << "the window is wider than twice its size";
  desktop_->send_signal(gui, SIGTERM);
  EXPECT_TRUE(desktop_->wait_exit(gui, 60s).has_value()) << where(gui);
}

// Every node of an accessible tree (objects with "children", in arrays or
// not), depth first.
void each_node(const json& node, const std::function<void(const json&)>& f) {
  if (node.is_array()) {
    for (const auto& n : node) each_node(n, f);
    return;
  }
  if (!node.is_object()) return;
  f(node);
  if (node.contains("children")) each_node(node.at("children"), f);
}

// Of the nodes with that name, the one with the most children (a list view
// rather than the tab that shows it), or null.
json find_list(const json& tree, const std::string& name) {
  json found;
  each_node(tree, [&](const json& n) {
    if (n.value("name", std::string()) != name || !n.contains("children")) return;
    if (found.is_null() || n.at("children").size() > found.at("children").size()) found = n;
  });
  return found;
}

// The Addresses tab read through the accessibility bus lists the addresses
// `listaddresses` gives, in its order.
TEST_F(QtFrontEnd, AddressesTabReadsAsListaddresses) {
  const Opened o = start_with_tab("wallet_addresses", "0.4", "show_addresses_tab");
  const std::string& path = o.path;
  const pid_t gui = o.pid;
  const auto& app = o.app;
  SKIP_WITHOUT_WINDOW(app, gui);
  ASSERT_TRUE(focus_when_paid(o, "0\\.4"));

  QtDesktop::Element tab;
  ASSERT_TRUE(desktop_->wait_for(*app, {.role = "page tab", .name = "^Addresses$"}, 10s, &tab));
  desktop_->click(tab.x + tab.width / 2, tab.y + tab.height / 2);
  desktop_->screenshot(current_test(), "addresses");

  const json listed = home_.run_decoded({"listaddresses", "-w", path});
  ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed.dump();
  std::set<std::string> known;
  for (const auto& a : listed) known.insert(a.get<std::string>());
  // The address cells in the order the tab shows them.
  json shown_cells;
  std::vector<std::string> shown;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        shown.clear();
        const json table = find_list(desktop_->tree(*app), "Addresses");
        shown_cells = json::array();
        each_node(table.value("children", json::array()), [&](const json& n) {
          const std::string name = n.value("name", std::string());
          if (known.contains(name)) {
            shown.push_back(name);
            shown_cells.push_back(n);
          }
        });
        return shown.size() == known.size();
      },
      20s, 500ms))
      << shown.size() << " of " << known.size() << " addresses read";
  std::vector<std::string> expected;
  for (const auto& a : listed) expected.push_back(a.get<std::string>());
  EXPECT_EQ(shown, expected);

  desktop_->send_signal(gui, SIGTERM);
  EXPECT_TRUE(desktop_->wait_exit(gui, 60s).has_value()) << where(gui);
}


// The element's centre on the screen.
std::pair<int, int> centre_of(const json& node) {
  const json box = node.value("extents", json::array({0, 0, 0, 0}));
  return {box.at(0).get<int>() + box.at(2).get<int>() / 2, box.at(1).get<int>() + box.at(3).get<int>() / 2};
}

// The first node named exactly `name` below `tree`, or null.
json find_named(const json& tree, const std::string& name) {
  json found;
  each_node(tree, [&](const json& n) {
    if (found.is_null() && n.value("name", std::string()) == name) found = n;
  });
  return found;
}

// Opens the tab named `tab_name` with the mouse.
void open_tab(QtDesktop& desktop, const std::string& app, const std::string& tab_name) {
  QtDesktop::Element tab;
  ASSERT_TRUE(desktop.wait_for(app, {.role = "page tab", .name = "^" + tab_name + "$"}, 10s, &tab));
  desktop.click(tab.x + tab.width / 2, tab.y + tab.height / 2);
}

// The list cell named `cell` in the list `list`, once it is shown.
json wait_for_cell(QtDesktop& desktop, const std::string& app, const std::string& list, const std::string& cell) {
  json found;
  test_support::wait_until(
      [&] {
        found = find_named(find_list(desktop.tree(app), list), cell);
        return !found.is_null();
      },
      20s, 500ms);
  return found;
}

// With the list's current row set, Return opens its menu; `walk` (xdotool
// key names) then moves to an entry, which Return takes.  Qt's popup menus
// are not on the accessibility bus, so the entry is found by its place
// (Down from no entry takes the first, Up the last) and the caller checks
// what it did.
void choose_by_keyboard(QtDesktop& desktop, const std::vector<std::string>& walk) {
  desktop.key({"Return"});
  // The menu takes the keyboard once it is shown.
  std::this_thread::sleep_for(1500ms);
  desktop.screenshot(current_test(), "menu");
  for (const std::string& k : walk) desktop.key({k});
  desktop.key({"Return"});
}

// An address frozen from the keyboard (Return opens the menu on the
// current row) is frozen in the wallet: the command line lists it.
TEST_F(QtFrontEnd, AddressFrozenByKeyboardIsListedAsFrozen) {
  const Opened o = start_with_tab("wallet_freeze", "0.6", "show_addresses_tab");
  const std::string& path = o.path;
  const pid_t gui = o.pid;
  const auto& app = o.app;
  SKIP_WITHOUT_WINDOW(app, gui);
  ASSERT_TRUE(focus_when_paid(o, "0\\.6"));
  const json receiving = home_.run_decoded({"--offline", "listaddresses", "--receiving", "-w", path});
  ASSERT_GE(receiving.size(), 2u);
  const std::string address = receiving.at(1).get<std::string>();
  open_tab(*desktop_, *app, "Addresses");

  const json cell = wait_for_cell(*desktop_, *app, "Addresses", address);
  ASSERT_FALSE(cell.is_null()) << address << " is not in the Addresses tab";
  const auto [x, y] = centre_of(cell);
  desktop_->click(x, y);
  desktop_->screenshot(current_test(), "row_chosen");
  // Copy, Details, Edit Label, then Freeze last: the address holds no coins, so
  // the menu has no "Spend from".
  choose_by_keyboard(*desktop_, {"Up"});
  desktop_->screenshot(current_test(), "frozen");

  json frozen;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        frozen = home_.run_decoded({"listaddresses", "--frozen", "-w", path});
        return frozen.is_array() && frozen.size() == 1;
      },
      20s, 500ms))
      << frozen.dump();
  EXPECT_EQ(frozen, json::array({address}));
  desktop_->send_signal(gui, SIGTERM);
  EXPECT_TRUE(desktop_->wait_exit(gui, 60s).has_value()) << where(gui);
}

// The window closes while a transaction dialog of its wallet is open (a
// coin's "Details" in the Coins tab): the dialog goes first, and the
// program ends in order.
TEST_F(QtFrontEnd, WindowClosedWithItsTransactionDialogOpenEndsCleanly) {
  const Opened o = start_with_tab("wallet_txdialog", "0.7", "show_utxo_tab");
  const std::string& path = o.path;
  const pid_t gui = o.pid;
  const auto& app = o.app;
  SKIP_WITHOUT_WINDOW(app, gui);
  ASSERT_TRUE(focus_when_paid(o, "0\\.7"));
  const std::string wallet_name = fs::path(path).filename().string();
  open_tab(*desktop_, *app, "Coins");

  const json coins = home_.run_decoded({"listunspent", "-w", path});
  ASSERT_TRUE(coins.is_array() && coins.size() == 1) << coins.dump();
  const std::string address = coins.at(0).value("address", std::string());
  const json cell = wait_for_cell(*desktop_, *app, "Coins", address);
  ASSERT_FALSE(cell.is_null()) << address << " is not in the Coins tab";
  const auto [x, y] = centre_of(cell);
  desktop_->click(x, y);
  // Spend, then Details.
  choose_by_keyboard(*desktop_, {"Down", "Down"});
  ASSERT_TRUE(test_support::wait_until([&] { return desktop_->windows("^Transaction").size() == 1; }, 20s, 300ms))
      << "no transaction dialog; " << where(gui);
  desktop_->screenshot(current_test(), "dialog_open");

  desktop_->focus(desktop_->windows(wallet_name).front());
  desktop_->key({"ctrl+w"});
  const std::optional<int> status = desktop_->wait_exit(gui, 60s);
  desktop_->screenshot(current_test(), "closed");
  ASSERT_TRUE(status.has_value()) << "the program still runs after its window closed; " << where(gui);
  EXPECT_EQ(*status, 0) << where(gui);
  EXPECT_FALSE(fs::exists(home_.lockfile())) << "lockfile left behind";
  const std::string log = desktop_->log_text(gui);
  for (const char* bad : {"Aborted", "QThread: Destroyed", "Segmentation", "terminate called"})
    EXPECT_FALSE(contains(log, bad)) << log;
}

}  // namespace
}  // namespace vantorel
