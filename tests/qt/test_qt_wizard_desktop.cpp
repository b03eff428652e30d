// The install wizard of the real program on a private X display, answered
// with keys alone and read back through the accessibility bus.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QString>

#include "core/json.h"
#include "tests/support/qt_desktop.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace vantorel {
namespace {

using test_support::QtDesktop;
using test_support::RegtestHome;
using namespace std::chrono_literals;

json read_config(const RegtestHome& home) {
  std::ifstream in(home.net_dir() / "config", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) return json::object();
  return json_decode(text.str());
}

TEST(QtWizardDesktop, TheFirstStartAsksHowToConnectThenTheFilePageByKeysAlone) {
  if (const std::string missing = QtDesktop::missing_tool(); !missing.empty()) GTEST_SKIP() << missing;
  RegtestHome home;
  const std::string path = home.wallet_path("wallet_new");
  ASSERT_EQ(home.run_ok({"--offline", "setconfig", "check_updates", "false"}), "true");
  ASSERT_FALSE(read_config(home).contains("auto_connect"));
  QtDesktop desktop({.width = 1024, .height = 768, .artifacts = VANTOREL_ARTIFACTS_DIR});
  // With a network and no server named (a server on the command line
  // answers the question already).
  const pid_t pid = desktop.start(VANTOREL_BINARY, {"--regtest", "-D", home.data().string(), "gui", "-w", path},
                                  {"HOME=" + home.home().string()});
  std::string app;
  test_support::wait_until(
      [&] {
        for (const std::string& a : desktop.applications())
          if (desktop.wait_for(a, {.role = "label", .name = "How do you want to connect"}, 0ms)) {
            app = a;
            return true;
          }
        return !desktop.running(pid);
      },
      60s, 250ms);
  if (app.empty()) {
    std::string trees;
    for (const std::string& a : desktop.applications()) trees += a + ": " + desktop.tree(a).dump() + "\n";
    FAIL() << "no question on the desktop\n" << desktop.log_text(pid) << "\n" << trees;
  }
  desktop.screenshot("QtWizardDesktop", "1-how-to-connect");
  const auto windows = desktop.windows("Install Wizard");
  ASSERT_FALSE(windows.empty());
  desktop.focus(windows.front());
  // "Auto connect" is checked; Enter presses Next.
  desktop.key({"Return"});
  EXPECT_TRUE(desktop.wait_for(app, {.role = "label", .name = "This file does not exist"}, 30s));
  desktop.screenshot("QtWizardDesktop", "2-file-page");
  EXPECT_EQ(read_config(home).value("auto_connect", json(nullptr)), json(true));
  // The file page names the new file; Escape cancels the wizard and the
  // program ends without a window.
  const auto again = desktop.windows("Install Wizard");
  ASSERT_FALSE(again.empty());
  desktop.focus(again.front());
  desktop.key({"Escape"});
  const auto status = desktop.wait_exit(pid, 60s);
  ASSERT_TRUE(status.has_value()) << "still running: " << desktop.log_text(pid);
  EXPECT_EQ(*status, 0) << desktop.log_text(pid);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(home.lockfile()));
}

// The application on the bus that shows `match` (empty when the program
// ends or nothing shows in time).
std::string wait_for_application(QtDesktop& desktop, pid_t pid, const QtDesktop::Match& match) {
  std::string app;
  test_support::wait_until(
      [&] {
        for (const std::string& a : desktop.applications())
          if (desktop.wait_for(a, match, 0ms)) {
            app = a;
            return true;
          }
        return !desktop.running(pid);
      },
      60s, 250ms);
  return app;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(QtWizardDesktop, ANewStandardWalletIsCreatedEncryptedByKeysAlone) {
  if (const std::string missing = QtDesktop::missing_tool(); !missing.empty()) GTEST_SKIP() << missing;
  RegtestHome home;
  const std::string path = home.wallet_path("wallet_kbd");
  // A blank in the password: a key that reached a button would press it.
  const std::string password = "kbd pass 7";
  ASSERT_EQ(home.run_ok({"--offline", "setconfig", "check_updates", "false"}), "true");
  QtDesktop desktop({.width = 1024, .height = 768, .artifacts = VANTOREL_ARTIFACTS_DIR});
  const pid_t pid = desktop.start(VANTOREL_BINARY, {"--regtest", "-D", home.data().string(), "gui", "-w", path},
                                  {"HOME=" + home.home().string()});
  const std::string app = wait_for_application(desktop, pid, {.role = "label", .name = "How do you want to connect"});
  ASSERT_FALSE(app.empty()) << "no question on the desktop\n" << desktop.log_text(pid);
  const auto windows = desktop.windows("Install Wizard");
  ASSERT_FALSE(windows.empty());
  desktop.focus(windows.front());
  const auto step = [&](const QtDesktop::Match& match, const std::string& name) {
    const auto shown = desktop.wait_for(app, match, 30s);
    desktop.screenshot("QtWizardDesktopKeys", name);
    return shown;
  };
  // Each page's first choice is the one wanted; Return presses Next.
  desktop.key({"Return"});
  ASSERT_TRUE(step({.role = "label", .name = "This file does not exist"}, "1-file"));
  desktop.key({"Return"});
  ASSERT_TRUE(step({.role = "label", .name = "^Create new wallet$"}, "2-kind"));
  desktop.key({"Return"});
  ASSERT_TRUE(step({.role = "label", .name = "^Keystore$"}, "3-keystore"));
  desktop.key({"Return"});
  ASSERT_TRUE(step({.role = "label", .name = "^Choose Seed type$"}, "4-seed-type"));
  desktop.key({"Return"});
  ASSERT_TRUE(step({.role = "label", .name = "Your wallet generation seed is"}, "5-seed"));
  const auto shown = desktop.read_text(app, {.role = "text", .name = "^Seed$"});
  ASSERT_TRUE(shown.has_value());
  const std::string seed = QString::fromStdString(*shown).simplified().toStdString();
  ASSERT_GE(std::count(seed.begin(), seed.end(), ' '), 11) << seed;
  desktop.key({"Return"});
  ASSERT_TRUE(step({.role = "label", .name = "^Confirm Seed$"}, "6-confirm"));
  // Typing starts in the seed box; the closing blank ends the last word,
  // so no completion list is open and Return goes on.
  desktop.type(seed + " ");
  desktop.key({"Return"});
  ASSERT_TRUE(step({.name = "^Confirm Password$"}, "7-password")) << desktop.log_text(pid);
  desktop.type(password);
  desktop.key({"Tab"});
  desktop.type(password);
  desktop.key({"Return"});
  const bool created = test_support::wait_until(
      [&] { return (fs::exists(path) && desktop.windows("Install Wizard").empty()) || !desktop.running(pid); }, 60s,
      250ms);
  desktop.screenshot("QtWizardDesktopKeys", "8-wallet");
  ASSERT_TRUE(created && desktop.running(pid)) << desktop.log_text(pid);
  desktop.send_signal(pid, SIGTERM);
  const auto status = desktop.wait_exit(pid, 60s);
  // The signal comes while the new window's first box (the test-network
  // warning) asks something: the box ends, then the program, in order.
  ASSERT_TRUE(status.has_value()) << "still running: " << desktop.log_text(pid);
  EXPECT_EQ(*status, 0) << desktop.log_text(pid);

  // The file is the password envelope ("BIE1" at its head, Base64).
  EXPECT_EQ(file_text(path).substr(0, 5), "QklFM");
  // The command line cannot read it without the password ...
  EXPECT_NE(home.run({"--offline", "-w", path, "get", "wallet_type"}).status, 0);
  // ... and with it finds a standard wallet of the seed shown.
  EXPECT_EQ(home.run_ok({"--offline", "-w", path, "getseed", "-W", password}), seed);
  // A daemon opens it with the password and reads its type.
  const pid_t daemon = home.start_daemon({"--offline"});
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(home.run_ok({"load_wallet", "-w", path, "-W", password}), "true");
  EXPECT_EQ(home.run_ok({"get", "wallet_type", "-w", path}), "standard");
  home.stop_daemon(daemon);
}

}  // namespace
}  // namespace vantorel
