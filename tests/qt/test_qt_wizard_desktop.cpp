// The install wizard of the real program on a private X display, answered
// with keys alone and read back through the accessibility bus.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace vantorel
