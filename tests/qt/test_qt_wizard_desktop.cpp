// The install wizard of the real program on a private X display, answered
// with keys alone and read back through the accessibility bus.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QString>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/util.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "tests/support/qt_desktop.h"
#include "tests/support/regtest_home.h"
#include "tests/support/scripted_wizard.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"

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

// ---------------------------------------------------------------------------
// Every kind of wallet, by keys alone

// The accessible element that has the keyboard focus in a tree the helper
// read (a node or a list of trees), or null.
const json* focused_node(const json& node) {
  if (node.is_array()) {
    for (const json& n : node)
      if (const json* f = focused_node(n)) return f;
    return nullptr;
  }
  if (!node.is_object()) return nullptr;
  const json& states = node.value("states", json::array());
  // The frame itself reports no focus: a widget inside it does.
  if (node.value("role", std::string()) != "frame" && node.value("role", std::string()) != "dialog" &&
      std::find(states.begin(), states.end(), json("focused")) != states.end())
    return &node;
  // By reference: the pointer returned points into the tree.
  if (const auto children = node.find("children"); children != node.end())
    for (const json& child : *children)
      if (const json* f = focused_node(child)) return f;
  return nullptr;
}

// Drives the wizard of one running program with keys: each step waits for
// its page and leaves a screenshot.
class WizardKeys {
 public:
  WizardKeys(QtDesktop& desktop, pid_t pid, std::string test) : desktop_(desktop), pid_(pid), test_(std::move(test)) {}

  // Waits for the wizard on the bus (any window of the program showing
  // `first`) and gives it the keyboard.
  ::testing::AssertionResult start(const QtDesktop::Match& first, const std::string& step) {
    app_ = wait_for_application(desktop_, pid_, first);
    if (app_.empty()) return ::testing::AssertionFailure() << "no wizard on the desktop\n" << desktop_.log_text(pid_);
    desktop_.screenshot(test_, step);
    return focus_window("Install Wizard");
  }
  ::testing::AssertionResult focus_window(const std::string& title) {
    std::vector<std::string> windows;
    test_support::wait_until([&] { return !(windows = desktop_.windows(title)).empty(); }, 10s, 100ms);
    if (windows.empty()) return ::testing::AssertionFailure() << "no window " << title;
    desktop_.focus(windows.front());
    return ::testing::AssertionSuccess();
  }
  // Waits for a page element, then takes the step's screenshot.
  ::testing::AssertionResult page(const QtDesktop::Match& match, const std::string& step,
                                  std::chrono::milliseconds timeout = 30s) {
    auto shown = desktop_.wait_for(app_, match, timeout);
    desktop_.screenshot(test_, step);
    if (!shown) shown << "\n" << desktop_.log_text(pid_);
    return shown;
  }
  // The focused element's (role, name).
  std::pair<std::string, std::string> focused() {
    const json tree = desktop_.tree(app_);
    const json* f = focused_node(tree);
    if (!f) return {};
    return {f->value("role", std::string()), f->value("name", std::string())};
  }
  // Tab until the focus is on an element whose role is `role_regex` (the
  // whole role) and whose name matches `name_regex` (searched).
  ::testing::AssertionResult tab_to(const std::string& role_regex, const std::string& name_regex, int limit = 16) {
    const std::regex role(role_regex);
    const std::regex name(name_regex);
    std::pair<std::string, std::string> at;
    for (int i = 0; i <= limit; ++i) {
      at = focused();
      if (std::regex_match(at.first, role) && std::regex_search(at.second, name))
        return ::testing::AssertionSuccess();
      desktop_.key({"Tab"});
    }
    return ::testing::AssertionFailure() << "Tab never reached " << role_regex << " " << name_regex << " (last " << at.first
                                         << " '" << at.second << "')";
  }
  // Checks the radio button of that label with the arrow keys and goes on
  // (Return presses the default Next).
  ::testing::AssertionResult choose(const std::string& label) {
    if (auto at = tab_to("radio button", ""); !at) return at;
    for (const char* direction : {"Down", "Up"}) {
      for (int i = 0; i < 6; ++i) {
        if (focused().second == label) {
          desktop_.key({"Return"});
          return ::testing::AssertionSuccess();
        }
        desktop_.key({direction});
      }
    }
    return ::testing::AssertionFailure() << "no choice " << label;
  }
  // Types into the focused box, then moves to Next and presses it.
  ::testing::AssertionResult type_and_next(const std::string& text) {
    desktop_.type(text);
    return next();
  }
  ::testing::AssertionResult next() {
    if (auto at = tab_to("push button", "^Next$"); !at) return at;
    desktop_.key({"Return"});
    return ::testing::AssertionSuccess();
  }
  // The new password twice (Tab between the fields), then Return.
  void new_password(const std::string& password) {
    desktop_.type(password);
    desktop_.key({"Tab"});
    desktop_.type(password);
    desktop_.key({"Return"});
  }
  const std::string& app() const { return app_; }
  QtDesktop& desktop() { return desktop_; }

 private:
  QtDesktop& desktop_;
  pid_t pid_;
  std::string test_;
  std::string app_;
};

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// A home whose program asks nothing before the wizard's file page.
void quiet_home(const RegtestHome& home, bool auto_connect) {
  ASSERT_EQ(home.run_ok({"--offline", "setconfig", "check_updates", "false"}), "true");
  ASSERT_EQ(home.run_ok({"--offline", "setconfig", "dont_show_testnet_warning", "true"}), "true");
  ASSERT_EQ(home.run_ok({"--offline", "setconfig", "auto_connect", auto_connect ? "true" : "false"}), "true");
}

// Waits until the wizard has written the file and gone and the wallet's
// window shows with a title matching `window_title`, then ends the program
// (status 0).
void expect_created_and_stop(QtDesktop& desktop, pid_t pid, const std::string& app, const std::string& path,
                             const std::string& test, const std::string& window_title) {
  const bool created = test_support::wait_until(
      [&] { return (fs::exists(path) && desktop.windows("Install Wizard").empty()) || !desktop.running(pid); }, 60s,
      250ms);
  ASSERT_TRUE(created && desktop.running(pid)) << desktop.log_text(pid);
  (void)app;
  const bool window = test_support::wait_until([&] { return !desktop.windows(window_title).empty(); }, 60s, 250ms);
  desktop.screenshot(test, "z-wallet");
  EXPECT_TRUE(window) << "no window titled " << window_title;
  desktop.send_signal(pid, SIGTERM);
  const auto status = desktop.wait_exit(pid, 60s);
  ASSERT_TRUE(status.has_value()) << "still running: " << desktop.log_text(pid);
  EXPECT_EQ(*status, 0) << desktop.log_text(pid);
}

// What the command line reads of a wallet file: its type and receiving
// addresses.
// An encrypted file is read by a daemon that loads it with the password.
std::pair<std::string, json> wallet_through_cli(RegtestHome& home, const std::string& path,
                                                const std::optional<std::string>& password) {
  if (!password)
    return {home.run_ok({"--offline", "-w", path, "get", "wallet_type"}),
            home.run_json({"--offline", "-w", path, "listaddresses", "--receiving"})};
  const pid_t daemon = home.start_daemon({"--offline"});
  EXPECT_GT(daemon, 0);
  std::pair<std::string, json> got;
  if (daemon > 0) {
    EXPECT_EQ(home.run_ok({"load_wallet", "-w", path, "-W", *password}), "true");
    got = {home.run_ok({"get", "wallet_type", "-w", path}), home.run_json({"listaddresses", "--receiving", "-w", path})};
    home.stop_daemon(daemon);
  }
  return got;
}

// The same answers given to the scripted front end, its file written at
// `path` (regtest keys and addresses).
void oracle_file(std::vector<test_support::Answer> answers, const std::string& path) {
  test_support::NetScope regtest(set_regtest);
  test_support::TempDir dir;
  SimpleConfig config(json{{"vantorel_path", dir.str()}});
  test_support::ScriptedWizard oracle(config, std::move(answers));
  oracle.run("new");
  ASSERT_TRUE(oracle.terminated) << (oracle.errors.empty() ? std::string() : oracle.errors.front());
  oracle.create_storage(path);
}

// A Vantorel seed's master public key, for a cosigner or a watching-only
// wallet.
std::string seed_xpub(const std::string& seed, bool multisig) {
  test_support::NetScope regtest(set_regtest);
  const auto keystore = std::dynamic_pointer_cast<MasterPublicKeyMixin>(from_seed(seed, "", multisig));
  return keystore ? keystore->get_master_public_key() : std::string();
}

// A private key in the program's text form ("p2wpkh:...") on regtest.
std::string regtest_wif(std::uint8_t fill) {
  test_support::NetScope regtest(set_regtest);
  return serialize_privkey(Bytes(32, fill), true, "p2wpkh");
}

struct KindCase {
  std::string name;
  std::string kind_label;  // on the first page of the new wallet
  // The pages after it, by keys.
  std::function<void(WizardKeys&)> pages;
  std::optional<std::string> password;  // typed on the password page (none: left empty)
  std::vector<test_support::Answer> answers;  // the same for the scripted front end
  std::string wallet_type;
  std::size_t addresses;  // receiving addresses the file lists
  std::string window_title;  // of the wallet's window, once it opens
};

// The case of one kind, with fresh keys of its own.
KindCase kind_case(const std::string& name) {
  using namespace test_support;
  const std::string seed1 = Mnemonic("en").make_seed("segwit");
  const std::string xpub2 = seed_xpub(Mnemonic("en").make_seed("segwit"), true);
  const std::string xpub3 = seed_xpub(Mnemonic("en").make_seed("segwit"), true);
  const std::string watched = seed_xpub(Mnemonic("en").make_seed("segwit"), false);
  const std::string keys = regtest_wif(7) + "\n" + regtest_wif(8);
  const std::vector<KindCase> cases = {
      {"multisig-2-of-3", "Multi-signature wallet",
       [=](WizardKeys& k) {
         ASSERT_TRUE(k.page({.role = "label", .name = "^Multi-Signature Wallet$"}, "3-multisig"));
         // From 2 cosigners to 3; 2 signatures stay required.
         ASSERT_TRUE(k.tab_to("slider", "^Cosigners$"));
         k.desktop().key({"Right"});
         ASSERT_TRUE(k.page({.role = "label", .name = "^From 3 cosigners$"}, "4-three"));
         ASSERT_TRUE(k.page({.role = "label", .name = "^Require 2 signatures$"}, "4-three"));
         k.desktop().key({"Return"});
         ASSERT_TRUE(k.page({.role = "label", .name = "^Add cosigner \\(1 of 3\\)$"}, "5-first"));
         ASSERT_TRUE(k.choose("I already have a seed"));
         ASSERT_TRUE(k.page({.role = "label", .name = "^Enter Seed$"}, "6-seed"));
         k.desktop().type(seed1 + " ");
         k.desktop().key({"Return"});
         ASSERT_TRUE(k.page({.role = "label", .name = "^Master Public Key$"}, "7-xpub"));
         k.desktop().key({"Return"});
         for (const auto& [i, xpub] : std::vector<std::pair<int, std::string>>{{2, xpub2}, {3, xpub3}}) {
           const std::string n = std::to_string(i);
           ASSERT_TRUE(k.page({.role = "label", .name = "^Add cosigner \\(" + n + " of 3\\)$"}, "8-cosigner-" + n));
           ASSERT_TRUE(k.choose("Enter cosigner key"));
           ASSERT_TRUE(k.page({.role = "label", .name = "^Add Cosigner " + n + "$"}, "9-key-" + n));
           ASSERT_TRUE(k.type_and_next(xpub));
         }
       },
       "multi pass",
       {pick("multisig"), multisig(2, 3), pick("restore_from_seed"), restore(seed1, false, false), ok("show_xpub"),
        pick("restore_from_key"), text("add_cosigner", xpub2), pick("restore_from_key"), text("add_cosigner", xpub3),
        password("multi pass", true)},
       "2of3", 20, "wallet_multisig-2-of-3  \\[2of3\\]"},
      {"watching-only-xpub", "Standard wallet",
       [=](WizardKeys& k) {
         ASSERT_TRUE(k.page({.role = "label", .name = "^Keystore$"}, "3-keystore"));
         ASSERT_TRUE(k.choose("Use a master key"));
         ASSERT_TRUE(k.page({.role = "label", .name = "^Create keystore from a master key$"}, "4-key"));
         ASSERT_TRUE(k.type_and_next(watched));
       },
       std::nullopt,
       {pick("standard"), pick("restore_from_key"), text("add_xpub", watched), password(std::nullopt, true)},
       "standard", 20, "wallet_watching-only-xpub  \\[standard, watching only\\]"},
      {"imported-keys", "Import Litecoin addresses or private keys",
       [=](WizardKeys& k) {
         ASSERT_TRUE(k.page({.role = "label", .name = "^Import Litecoin Addresses$"}, "3-keys"));
         // One key a line: Return starts the second line.
         k.desktop().type(regtest_wif(7));
         k.desktop().key({"Return"});
         ASSERT_TRUE(k.type_and_next(regtest_wif(8)));
       },
       "import pass", {pick("imported"), text("add_xpub", keys), password("import pass", true)}, "imported", 2,
       "wallet_imported-keys  \\[imported\\]"},
  };
  for (const KindCase& c : cases)
    if (c.name == name) return c;
  throw std::invalid_argument("no wallet kind " + name);
}

struct KindParam {
  const char* test_name;  // of the test case
  const char* kind;       // KindCase::name
};

// Names the case in test listings (not its bytes).
void PrintTo(const KindParam& p, std::ostream* os) { *os << p.kind; }

class QtWizardDesktopKinds : public ::testing::TestWithParam<KindParam> {};

TEST_P(QtWizardDesktopKinds, EveryKindOfWalletByKeysAloneIsTheScriptedFrontEndsWallet) {
  if (const std::string missing = QtDesktop::missing_tool(); !missing.empty()) GTEST_SKIP() << missing;
  using namespace test_support;
  const KindCase c = kind_case(GetParam().kind);
  const std::string test = current_test_name();
  RegtestHome home;
  quiet_home(home, true);
  const std::string path = home.wallet_path("wallet_" + c.name);
  QtDesktop desktop({.width = 1024, .height = 768, .artifacts = VANTOREL_ARTIFACTS_DIR});
  const pid_t pid = desktop.start(VANTOREL_BINARY, {"--regtest", "--offline", "-D", home.data().string(), "gui", "-w", path},
                                  {"HOME=" + home.home().string()});
  WizardKeys k(desktop, pid, test);
  ASSERT_TRUE(k.start({.role = "label", .name = "This file does not exist"}, "1-file"));
  desktop.key({"Return"});
  ASSERT_TRUE(k.page({.role = "label", .name = "^Create new wallet$"}, "2-kind"));
  ASSERT_TRUE(k.choose(c.kind_label));
  c.pages(k);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(k.page({.name = "^Confirm Password$"}, "p-password"));
  if (c.password) {
    k.new_password(*c.password);
  } else {
    desktop.key({"Return"});
  }
  expect_created_and_stop(desktop, pid, k.app(), path, test, c.window_title);
  if (HasFatalFailure()) return;

  if (c.password) {
    // Encrypted: nothing is read without the password.
    EXPECT_EQ(file_text(path).substr(0, 5), "QklFM");
    EXPECT_NE(home.run({"--offline", "-w", path, "get", "wallet_type"}).status, 0);
  } else {
    EXPECT_EQ(file_text(path).substr(0, 1), "{");
  }
  const auto qt_wallet = wallet_through_cli(home, path, c.password);
  EXPECT_EQ(qt_wallet.first, c.wallet_type);
  EXPECT_EQ(qt_wallet.second.size(), c.addresses) << qt_wallet.second.dump();
  const std::string oracle_path = home.wallet_path("oracle_" + c.name);
  oracle_file(c.answers, oracle_path);
  if (HasFatalFailure()) return;
  EXPECT_EQ(wallet_through_cli(home, oracle_path, c.password), qt_wallet);
}

INSTANTIATE_TEST_SUITE_P(ByKeys, QtWizardDesktopKinds,
                         ::testing::Values(KindParam{"multisig", "multisig-2-of-3"},
                                           KindParam{"watch_only", "watching-only-xpub"},
                                           KindParam{"imported_keys", "imported-keys"}),
                         [](const ::testing::TestParamInfo<KindParam>& info) { return info.param.test_name; });

TEST(QtWizardDesktop, AWrongThenTheRightPasswordOpensTheEncryptedFile) {
  if (const std::string missing = QtDesktop::missing_tool(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string test = current_test_name();
  RegtestHome home;
  quiet_home(home, true);
  const std::string path = home.wallet_path("wallet_locked");
  const std::string password = "right pass";
  ASSERT_EQ(home.run({"--offline", "create", "-w", path, "-W", password}).status, 0);
  const auto before = wallet_through_cli(home, path, password);
  QtDesktop desktop({.width = 1024, .height = 768, .artifacts = VANTOREL_ARTIFACTS_DIR});
  const pid_t pid = desktop.start(VANTOREL_BINARY, {"--regtest", "--offline", "-D", home.data().string(), "gui", "-w", path},
                                  {"HOME=" + home.home().string()});
  WizardKeys k(desktop, pid, test);
  ASSERT_TRUE(k.start({.role = "label", .name = "This file is encrypted with a password"}, "1-file"));
  // Typing starts in the password field.
  ASSERT_TRUE(k.tab_to("password text", "^Password$", 0));
  desktop.type("wrong pass");
  desktop.key({"Return"});
  ASSERT_TRUE(k.page({.role = "label", .name = "^Incorrect password$"}, "2-wrong"));
  ASSERT_TRUE(k.focus_window("Error"));
  desktop.key({"Return"});
  // The page again, its field emptied.
  ASSERT_TRUE(desktop.wait_gone(k.app(), {.role = "label", .name = "^Incorrect password$"}, 30s));
  ASSERT_TRUE(k.page({.role = "label", .name = "This file is encrypted with a password"}, "3-again"));
  ASSERT_TRUE(k.focus_window("Install Wizard"));
  ASSERT_TRUE(k.tab_to("password text", "^Password$"));
  desktop.key({"ctrl+a"});
  desktop.type(password);
  desktop.key({"Return"});
  // The wallet's window opens on the file.
  ASSERT_TRUE(test_support::wait_until([&] { return !desktop.windows("wallet_locked  \\[standard\\]").empty(); }, 60s,
                                       250ms));
  desktop.screenshot(test, "4-window");
  EXPECT_TRUE(desktop.windows("Install Wizard").empty());
  desktop.send_signal(pid, SIGTERM);
  const auto status = desktop.wait_exit(pid, 60s);
  ASSERT_TRUE(status.has_value()) << "still running: " << desktop.log_text(pid);
  EXPECT_EQ(*status, 0) << desktop.log_text(pid);
  // Still encrypted with the same password, the same wallet.
  EXPECT_EQ(file_text(path).substr(0, 5), "QklFM");
  EXPECT_EQ(wallet_through_cli(home, path, password), before);
}

// ---------------------------------------------------------------------------
// A BIP39 seed restored with its account found on the test wallet server

// A fresh 12-word English BIP39 phrase (128 bits of entropy, 4 bits of
// checksum).
std::string random_bip39_phrase() {
  Bytes entropy(16);
  random_bytes(entropy);
  const Bytes digest = sha256(ByteSpan(entropy));
  std::vector<bool> bits;
  for (std::uint8_t b : entropy)
    for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
  for (int i = 7; i >= 4; --i) bits.push_back((digest[0] >> i) & 1);
  const auto words = Wordlist::from_file("english.txt");
  std::string phrase;
  for (std::size_t w = 0; w < 12; ++w) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < 11; ++i) index = index * 2 + bits[w * 11 + i];
    if (!phrase.empty()) phrase += ' ';
    phrase += words->at(index);
  }
  return phrase;
}

TEST(QtWizardDesktop, ABip39SeedIsRestoredWithTheAccountDiscoveryFindsOnTheServer) {
  if (const std::string missing = QtDesktop::missing_tool(); !missing.empty()) GTEST_SKIP() << missing;
  if (!test::WalletServer::available()) GTEST_SKIP() << test::WalletServer::kMissingMessage;
  using namespace test_support;
  const std::string test = current_test_name();
  test::LitecoindNode& node = test::LitecoindNode::shared();
  node.create_wallet("payer");
  const std::string miner = node.get_new_address("bech32", "payer");
  if (json_to_decimal(node.rpc("getbalance", json::array(), "payer")) < Decimal::from_int(1))
    node.generate_to_address(101, miner);
  // Account 1 of the native segwit layout is paid (and account 0, which
  // discovery must pass before it): the user picks account 1.
  const std::string phrase = random_bip39_phrase();
  const std::string account = "m/84'/1'/1'";
  std::string paid;
  {
    NetScope regtest(set_regtest);
    for (const std::string& a : {std::string("m/84'/1'/0'"), account}) {
      auto ks = from_bip39_seed(phrase, "", a, "p2wpkh");
      paid = pubkey_to_address("p2wpkh", bh2u(ks->derive_pubkey(0, 0)));
      node.rpc("sendtoaddress", json::array({paid, "0.1"}), "payer");
    }
  }
  node.generate_to_address(1, miner);
  test::WalletServer server(node);
  server.start();
  server.wait_synced();

  RegtestHome home;
  quiet_home(home, true);
  const std::string path = home.wallet_path("wallet_bip39");
  const std::string password = "bip pass";
  QtDesktop desktop({.width = 1024, .height = 768, .artifacts = VANTOREL_ARTIFACTS_DIR});
  const pid_t pid = desktop.start(VANTOREL_BINARY,
                                  {"--regtest", "-D", home.data().string(), "gui", "-w", path, "--server",
                                   server.server_string('t'), "--oneserver"},
                                  {"HOME=" + home.home().string()});
  WizardKeys k(desktop, pid, test);
  ASSERT_TRUE(k.start({.role = "label", .name = "This file does not exist"}, "1-file"));
  desktop.key({"Return"});
  ASSERT_TRUE(k.page({.role = "label", .name = "^Create new wallet$"}, "2-kind"));
  ASSERT_TRUE(k.choose("Standard wallet"));
  ASSERT_TRUE(k.page({.role = "label", .name = "^Keystore$"}, "3-keystore"));
  ASSERT_TRUE(k.choose("I already have a seed"));
  ASSERT_TRUE(k.page({.role = "label", .name = "^Enter Seed$"}, "4-seed"));
  desktop.type(phrase + " ");
  // Not a seed of this program: the options make it a BIP39 seed.
  ASSERT_TRUE(k.tab_to("push button", "^Options$"));
  desktop.key({"Return"});
  // The options box takes the keyboard as it opens.
  ASSERT_TRUE(k.page({.role = "check box", .name = "^BIP39 seed$"}, "5-options"));
  ASSERT_TRUE(k.tab_to("check box", "^BIP39 seed$"));
  desktop.key({"space"});
  desktop.key({"Return"});
  ASSERT_TRUE(desktop.wait_gone(k.app(), {.role = "check box", .name = "^BIP39 seed$"}, 30s));
  ASSERT_TRUE(k.page({.role = "label", .name = "^BIP39 \\(checksum: ok\\)$"}, "6-bip39"));
  ASSERT_TRUE(k.focus_window("Install Wizard"));
  ASSERT_TRUE(k.next());
  ASSERT_TRUE(k.page({.role = "label", .name = "^Script type and Derivation path$"}, "7-derivation"));
  ASSERT_TRUE(k.tab_to("push button", "^Detect Existing Accounts$"));
  desktop.key({"space"});
  // The accounts with history, found through the server.
  ASSERT_TRUE(k.page({.role = "list item", .name = "Account 1"}, "8-accounts", 60s));
  ASSERT_TRUE(k.focus_window("BIP39 Recovery"));
  ASSERT_TRUE(k.tab_to("list|list item", ""));
  // Found in the table's order: account 0, then account 1, the second row.
  desktop.key({"Home"});
  desktop.key({"Down"});
  desktop.key({"Return"});
  ASSERT_TRUE(desktop.wait_gone(k.app(), {.role = "list item", .name = "Account 1"}, 30s));
  desktop.screenshot(test, "9-chosen");
  EXPECT_EQ(desktop.read_text(k.app(), {.role = "text", .name = "^Derivation path$"}), std::optional(account));
  ASSERT_TRUE(k.focus_window("Install Wizard"));
  ASSERT_TRUE(k.next());
  ASSERT_TRUE(k.page({.name = "^Confirm Password$"}, "10-password"));
  k.new_password(password);
  expect_created_and_stop(desktop, pid, k.app(), path, test, "wallet_bip39  \\[standard\\]");
  if (::testing::Test::HasFatalFailure()) return;

  const auto qt_wallet = wallet_through_cli(home, path, password);
  EXPECT_EQ(qt_wallet.first, "standard");
  ASSERT_FALSE(qt_wallet.second.empty());
  EXPECT_EQ(qt_wallet.second.at(0), paid);
  const std::string oracle_path = home.wallet_path("oracle_bip39");
  oracle_file({pick("standard"), pick("restore_from_seed"), restore(phrase, true, false),
               derivation(account, "p2wpkh"), test_support::password(password, true)},
              oracle_path);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(wallet_through_cli(home, oracle_path, password), qt_wallet);
}

}  // namespace
}  // namespace vantorel
