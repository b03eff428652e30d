// The text front end as a user meets it: the real program on a terminal of
// its own (tmux), typed at key by key and read back from the screen, over a
// wallet served by the test wallet server from a regtest node.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/decimal.h"
#include "core/json.h"
#include "tests/support/litecoind_node.h"
#include "tests/support/regtest_home.h"
#include "tests/support/test_util.h"
#include "tests/support/tmux_terminal.h"
#include "tests/support/wallet_server.h"

namespace fs = std::filesystem;

namespace vantorel {
namespace {

using test::LitecoindNode;
using test::WalletServer;
using test_support::RegtestHome;
using test_support::TempDir;
using test_support::TmuxTerminal;
using namespace std::chrono_literals;

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  return s.substr(start);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The row of the screen that shows `text`, or -1.
int row_of(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (contains(lines[i], text)) return static_cast<int>(i);
  return -1;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------
// The harness itself, on small programs

std::vector<std::string> plain_env() { return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=screen-256color"}; }

TEST(TmuxTerminal, RunsAProgramInItsEnvironmentAndReadsWhatItTypes) {
  if (!TmuxTerminal::available()) GTEST_SKIP() << TmuxTerminal::kMissingMessage;
  TempDir dir;
  std::vector<std::string> env = plain_env();
  env.push_back("GREETING=hello there");
  // The program's words reach it as they stand: no shell splits or expands them.
  TmuxTerminal term({"/bin/sh", "-c",
                     "echo \"[$GREETING] [$TERM] [$1]\"; pwd; stty size; read line; echo \"got <$line>\"; exit 3",
                     "sh", "two words $HOME"},
                    {.columns = 80, .rows = 24, .cwd = dir.path(), .env = env});
  EXPECT_FALSE(term.wait_for("got", 100ms));
  ASSERT_TRUE(term.wait_for("24 80"));
  const std::vector<std::string> lines = term.capture();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "[hello there] [screen-256color] [two words $HOME]");
  EXPECT_EQ(fs::path(lines[1]), dir.path());
  EXPECT_EQ(lines[2], "24 80");
  EXPECT_FALSE(term.exited());
  // Literal text, even when it looks like an option or a key name.
  term.send_text("-l Enter;x");
  term.send_keys({"Enter"});
  ASSERT_TRUE(term.wait_for("got <-l Enter;x>"));
  EXPECT_EQ(term.wait_exit(5s), std::optional<int>(3));
  // The last screen stays readable after the end, where it was.
  EXPECT_EQ(term.capture()[0], "[hello there] [screen-256color] [two words $HOME]");
}

TEST(TmuxTerminal, KeyNamesReachTheProgramAsTheirBytes) {
  if (!TmuxTerminal::available()) GTEST_SKIP() << TmuxTerminal::kMissingMessage;
  TmuxTerminal term({"/bin/sh", "-c", "stty raw -echo; echo ready; dd bs=1 count=7 2>/dev/null | od -An -tx1; sleep 30"},
                    {.columns = 80, .rows = 10, .cwd = {}, .env = plain_env()});
  ASSERT_TRUE(term.wait_for("ready"));
  term.send_keys({"Escape", "BSpace", "C-n", "C-s", "C-w", "Enter", "y"});
  ASSERT_TRUE(term.wait_for("1b 7f 0e 13 17 0d 79"));
  EXPECT_FALSE(term.exited());
}

TEST(TmuxTerminal, ReportsTheScreenWhenWaitingFailsAndReadsAttributes) {
  if (!TmuxTerminal::available()) GTEST_SKIP() << TmuxTerminal::kMissingMessage;
  TmuxTerminal term({"/bin/sh", "-c", "printf 'plain \\033[7mchosen\\033[0m rest\\n\\033[1;31mred\\033[0m\\n'; sleep 30"},
                    {.columns = 40, .rows = 5, .cwd = {}, .env = plain_env()});
  ASSERT_TRUE(term.wait_for("rest"));
  const ::testing::AssertionResult missing = term.wait_for("never shown", 200ms);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(contains(missing.message(), "never shown")) << missing.message();
  EXPECT_TRUE(contains(missing.message(), "plain chosen rest")) << missing.message();
  EXPECT_TRUE(contains(missing.message(), "40x5")) << missing.message();

  const auto styled = term.capture_styled();
  ASSERT_EQ(styled.size(), 5u);
  EXPECT_EQ(styled[0].text, "plain chosen rest");
  EXPECT_EQ(TmuxTerminal::reverse_text(styled[0]), "      chosen");
  EXPECT_EQ(styled[1].text, "red");
  ASSERT_FALSE(styled[1].styles.empty());
  EXPECT_TRUE(contains(styled[1].styles[0], "31")) << styled[1].styles[0];
  EXPECT_EQ(term.wait_exit(200ms), std::nullopt);
}

TEST(TmuxTerminal, EndingTheTerminalEndsTheProgram) {
  if (!TmuxTerminal::available()) GTEST_SKIP() << TmuxTerminal::kMissingMessage;
  pid_t pid = -1;
  {
    TmuxTerminal term({"/bin/sh", "-c", "echo pid=$$; exec sleep 300"},
                      {.columns = 80, .rows = 24, .cwd = {}, .env = plain_env()});
    ASSERT_TRUE(term.wait_for("pid="));
    pid = static_cast<pid_t>(std::stol(term.capture()[0].substr(4)));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test_support::process_alive(pid));
    EXPECT_FALSE(term.exited());
  }
  EXPECT_TRUE(test_support::wait_until([&] { return !test_support::process_alive(pid); }, 5s, 50ms));

  // A program given alone is run as that program, not as a shell command.
  TempDir dir;
  const fs::path odd = dir.path() / "a b;c";
  fs::create_directory(odd);
  TmuxTerminal alone({"/bin/pwd"}, {.columns = 80, .rows = 24, .cwd = odd, .env = plain_env()});
  EXPECT_EQ(alone.wait_exit(5s), std::optional<int>(0));
  // The pane may show the output a moment after the program has ended.
  EXPECT_TRUE(alone.wait_for([](const std::vector<std::string>& lines) { return !lines.empty() && !lines[0].empty(); },
                             "the working directory"));
  EXPECT_EQ(fs::path(alone.capture()[0]), odd) << alone.screen();
}

// ---------------------------------------------------------------------------
// The front end

constexpr const char* kTabs[] = {"History", "Send", "Receive", "Addresses", "Contacts", "Banner"};
// What the server announces, with control characters and escape sequences
// the front end must not pass to the terminal.
const std::string kBanner =
    "Welcome to\x1b[31m the red\x07 server\x1b]2;hijacked\x07\r\nsecond line\x1b[0m here";

// Base units of an exact node amount.
std::int64_t to_sats(const json& amount) {
  const Decimal d = amount.is_string() ? Decimal::from_string(amount.get<std::string>()) : json_to_decimal(amount);
  return (d * Decimal::from_int(100000000)).to_integral().to_int64();
}

// A coin amount as the screen shows it ("1.5", "-1.501", "+2.") in base units.
std::optional<std::int64_t> screen_sats(std::string text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  std::int64_t whole = 0, frac = 0;
  int frac_digits = 0;
  bool point = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      if (point) {
        if (++frac_digits > 8) return std::nullopt;
        frac = frac * 10 + (c - '0');
      } else {
        whole = whole * 10 + (c - '0');
      }
    } else {
      return std::nullopt;
    }
  }
  for (int i = frac_digits; i < 8; ++i) frac *= 10;
  const std::int64_t sats = whole * 100000000 + frac;
  return negative ? -sats : sats;
}

// The status line's balance as the getbalance command prints the figure.
std::string balance_text(std::int64_t sats) { return "Balance: " + commands::format_satoshis(sats) + " LTC"; }

// Coins with their point and no trailing zeros ("3.75", "2."), the way the
// aligned columns write them.
std::string point_text(std::int64_t sats) {
  std::string frac = std::to_string(100000000 + sats % 100000000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(sats / 100000000) + "." + frac;
}

std::string local_minute(std::int64_t unix_time) {
  const std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
  return buffer;
}

// A screen test: `text` shown somewhere but on the status line (whose words
// name the dialogs too).
std::function<bool(const std::vector<std::string>&)> above_status(const std::string& text) {
  return [text](const std::vector<std::string>& lines) {
    for (std::size_t r = 0; r + 1 < lines.size(); ++r)
      if (contains(lines[r], text)) return true;
    return false;
  };
}

// A screen row as one character per column: the frame's box-drawing
// characters read as blanks, other characters beyond ASCII as '#'.
std::string cells(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      out += line[i++];
      continue;
    }
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    // U+2500..U+257F: E2 94 80 .. E2 95 BF
    const bool box = len == 3 && c == 0xe2 && i + 1 < line.size() &&
                     (static_cast<unsigned char>(line[i + 1]) == 0x94 || static_cast<unsigned char>(line[i + 1]) == 0x95);
    out += box ? ' ' : '#';
    i += len;
  }
  return out;
}

std::vector<std::string> cells(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(cells(l));
  return out;
}

// Whether the cells of `name` in the tab bar are bold.
bool tab_is_bold(const TmuxTerminal::StyledLine& bar, const std::string& name) {
  const std::size_t at = bar.text.find(" " + name + " ");
  if (at == std::string::npos || at + 1 >= bar.styles.size()) return false;
  std::string codes = ";" + bar.styles[at + 1] + ";";
  return contains(codes, ";1;");
}

class TextFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxTerminal::available()) GTEST_SKIP() << TmuxTerminal::kMissingMessage;
    if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
    node_ = &LitecoindNode::shared();
    node_->create_wallet("payer");
    if (to_sats(node_->rpc("getbalance", json::array(), "payer")) < 50 * 100000000LL)
      node_->generate_to_address(101, miner());
    if (!node_->rpc("getrawmempool").empty()) node_->generate_to_address(1, miner());
    WalletServer::Options options;
    options.extra_args = {"--banner", kBanner};
    server_ = std::make_unique<WalletServer>(*node_, options);
    server_->start();
  }

  void TearDown() override {
    term_.reset();
    if (node_ && !node_->rpc("getrawmempool").empty()) node_->generate_to_address(1, miner());
  }

  const std::string& miner() {
    if (miner_.empty()) miner_ = node_->get_new_address("bech32", "payer");
    return miner_;
  }
  std::string pay(const std::string& address, const std::string& coins) {
    return node_->rpc("sendtoaddress", json::array({address, coins}), "payer").get<std::string>();
  }
  void mine(int n = 1) {
    node_->generate_to_address(n, miner());
    server_->wait_synced();
  }
  std::int64_t block_time(const std::string& txid) {
    return node_->rpc("getrawtransaction", json::array({txid, true})).at("blocktime").get<std::int64_t>();
  }

  // A fresh wallet file made offline; its receiving addresses.  With a
  // password the file is encrypted, and the addresses are read through a
  // daemon that loads it.
  std::vector<std::string> make_wallet(const std::string& path, const std::string& password = "") {
    std::vector<std::string> args{"--offline", "create", "-w", path};
    if (!password.empty()) args.insert(args.end(), {"--password", password});
    const json created = home_.run_decoded(args);
    EXPECT_EQ(created.value("path", std::string()), path) << created.dump();
    if (password.empty()) return addresses(path, true);
    EXPECT_FALSE(json::accept(read_text(path))) << "the wallet file is not encrypted";
    const pid_t daemon = home_.start_daemon({"--server", server_->server_string('t'), "--oneserver"});
    EXPECT_EQ(home_.run_ok({"load_wallet", "-w", path, "-W", password}), "true");
    const json listed = home_.run_decoded({"listaddresses", "--receiving", "-w", path});
    home_.stop_daemon(daemon);
    std::vector<std::string> out;
    for (const auto& a : listed) out.push_back(a.get<std::string>());
    return out;
  }
  std::vector<std::string> addresses(const std::string& path, bool receiving) {
    std::vector<std::string> args{"--offline", "listaddresses", "-w", path};
    if (receiving) args.push_back("--receiving");
    const json listed = home_.run_decoded(args);
    std::vector<std::string> out;
    for (const auto& a : listed) out.push_back(a.get<std::string>());
    return out;
  }

  std::vector<std::string> gui_env() const {
    std::vector<std::string> env{"HOME=" + home_.home().string(), "VANTORELDIR=" + home_.data().string(),
                                 "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=screen-256color", "ESCDELAY=25"};
    if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    return env;
  }
  // The front end over `path` on a terminal of this size.
  // The server comes from the command line, or from the configuration
  // when `server_from_config` (so that the network dialog may change it).
  TmuxTerminal& start_gui(const std::string& path, int columns, int rows, bool server_from_config = false) {
    term_.reset();
    std::vector<std::string> command{VANTOREL_BINARY, "--regtest", "-D", home_.data().string(), "gui", "-g", "text",
                                     "-w", path};
    if (!server_from_config) command.insert(command.end(), {"--server", server_->server_string('t'), "--oneserver"});
    term_ = std::make_unique<TmuxTerminal>(command, TmuxTerminal::Options{.columns = columns, .rows = rows,
                                                                          .cwd = home_.home(), .env = gui_env()});
    return *term_;
  }
  // Types the password at the prompt before the full screen; it is not echoed.
  void enter_start_password(const std::string& password) {
    ASSERT_TRUE(term_->wait_for("Password:", 20s));
    term_->send_text(password);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(contains(term_->screen(), password)) << term_->screen();
    term_->send_keys({"Enter"});
  }
  // Until the status line shows the synchronised balance.
  ::testing::AssertionResult wait_synced(const std::string& balance_text,
                                         std::chrono::milliseconds timeout = 60s) {
    return term_->wait_for(
        [&](const std::vector<std::string>& lines) { return contains(lines.back(), balance_text); },
        "the balance \"" + balance_text + "\" on the bottom row", timeout);
  }
  // Quits with `key`: status 0 and no lockfile left.
  void quit(const std::string& key) {
    term_->send_keys({key});
    const std::optional<int> status = term_->wait_exit(30s);
    EXPECT_EQ(status, std::optional<int>(0)) << key << " did not end the front end cleanly:\n" << term_->screen();
    EXPECT_FALSE(fs::exists(home_.lockfile())) << "lockfile left after " << key;
  }

  // The current tab by the bold name in the tab bar ("" when none is).
  std::string bold_tab() {
    const auto styled = term_->capture_styled();
    std::string found;
    for (const char* name : kTabs)
      if (tab_is_bold(styled[0], name)) found += found.empty() ? name : std::string("+") + name;
    return found;
  }
  ::testing::AssertionResult wait_tab(const std::string& name) {
    std::string last;
    const bool ok = test_support::wait_until([&] { return (last = bold_tab()) == name; }, 5s, 50ms);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "tab " << name << " not current (bold: \"" << last << "\")\n"
                                         << term_->screen();
  }
  // Moves to the tab with Right presses.
  ::testing::AssertionResult go_to_tab(const std::string& name) {
    for (int i = 0; i < 6; ++i) {
      if (bold_tab() == name) return ::testing::AssertionSuccess();
      term_->send_keys({"Right"});
      std::this_thread::sleep_for(100ms);
    }
    return wait_tab(name);
  }
  // The list row in reverse video (rows 2 and on), or "".
  std::string highlighted_item() {
    const auto lines = term_->capture_styled();
    for (std::size_t r = 2; r + 1 < lines.size(); ++r)
      if (TmuxTerminal::first_reverse(lines[r]) >= 0) return trim(cells(lines[r].text));
    return "";
  }

  // ---- The Send form: Pay to, Description, Amount, Fee, [Send], [Clear].
  static constexpr int kFieldRows[4] = {3, 5, 7, 9};
  // The focused element by its reverse video, or -1.
  int send_focus() {
    const auto lines = term_->capture_styled();
    for (int i = 0; i < 4; ++i)
      if (TmuxTerminal::first_reverse(lines[kFieldRows[i]], 15) == 15) return i;
    const int button = TmuxTerminal::first_reverse(lines[12], 15);
    if (button == 15) return 4;
    if (button == 25) return 5;
    return -1;
  }
  ::testing::AssertionResult wait_focus(int element) {
    int last = -2;
    if (test_support::wait_until([&] { return (last = send_focus()) == element; }, 5s, 50ms))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "focus on " << last << " instead of " << element << "\n"
                                         << term_->screen();
  }
  void focus(int element) {
    const int now = send_focus();
    ASSERT_GE(now, 0) << term_->screen();
    if (element > now) term_->press("Down", element - now);
    if (element < now) term_->press("Up", now - element);
    ASSERT_TRUE(wait_focus(element));
  }
  // The text of a field (its value at column 15).
  std::string field(int element) {
    const std::string line = cells(term_->capture())[kFieldRows[element]];
    return line.size() > 15 ? trim(line.substr(15)) : "";
  }
  void clear_field(int element) {
    focus(element);
    const std::size_t n = field(element).size();
    term_->press("BSpace", static_cast<int>(n) + 2);
    ASSERT_TRUE(term_->wait_for([&](const std::vector<std::string>&) { return field(element).empty(); },
                                "an empty field", 5s));
  }
  void type_field(int element, const std::string& text) {
    clear_field(element);
    term_->send_text(text);
  }
  // Enter on [Send]; the message box text must appear, then one key closes it.
  void send_expecting(const std::string& message) {
    focus(4);
    term_->send_keys({"Enter"});
    EXPECT_TRUE(term_->wait_for(message));
    term_->send_keys({"space"});
    EXPECT_TRUE(term_->wait_gone(message));
  }

  LitecoindNode* node_ = nullptr;
  std::unique_ptr<WalletServer> server_;
  RegtestHome home_;
  std::unique_ptr<TmuxTerminal> term_;
  std::string miner_;
};

TEST(TextFrontEndStart, StatusLineWithoutAServer) {
  if (!TmuxTerminal::available()) GTEST_SKIP() << TmuxTerminal::kMissingMessage;
  RegtestHome home;
  const std::string path = home.wallet_path("lonely_wallet");
  ASSERT_EQ(home.run({"--offline", "create", "-w", path}).status, 0);
  const std::vector<std::string> env{"HOME=" + home.home().string(), "VANTORELDIR=" + home.data().string(),
                                     "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=screen-256color", "ESCDELAY=25"};
  // A loopback port where nobody listens.
  std::uint16_t closed_port = 0;
  {
    test_support::SilentListener listener;
    closed_port = listener.port();
  }
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"offline", {"--offline"}, "Offline"},
      {"no server", {"--server", "127.0.0.1:" + std::to_string(closed_port) + ":t", "--oneserver"}, "Not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> command{VANTOREL_BINARY, "--regtest", "-D", home.data().string()};
    command.insert(command.end(), {"gui", "-g", "text", "-w", path});
    command.insert(command.end(), c.options.begin(), c.options.end());
    TmuxTerminal term(command, {.columns = 80, .rows = 24, .cwd = home.home(), .env = env});
    EXPECT_TRUE(term.wait_for(
        [&](const std::vector<std::string>& lines) { return contains(lines.back(), c.status); },
        std::string("the status ") + c.status, 20s));
    EXPECT_FALSE(contains(term.capture().back(), "Balance")) << term.screen();
    term.send_keys({"C-q"});
    EXPECT_EQ(term.wait_exit(30s), std::optional<int>(0)) << term.screen();
    EXPECT_FALSE(fs::exists(home.lockfile()));
  }

  // The terminal closing (SIGHUP) ends it through the same orderly stop.
  std::vector<std::string> command{VANTOREL_BINARY, "--regtest", "-D", home.data().string(), "--offline"};
  command.insert(command.end(), {"gui", "-g", "text", "-w", path});
  TmuxTerminal term(command, {.columns = 80, .rows = 24, .cwd = home.home(), .env = env});
  ASSERT_TRUE(term.wait_for("Offline", 20s));
  // The lockfile ends with the process id: "((host, port), time, pid)".  The
  // command server writes it once it listens, which may be a moment after
  // the screen is drawn.
  std::string text;
  const auto read_lockfile = [&] {
    std::ifstream lockfile(home.lockfile());
    text.assign(std::istreambuf_iterator<char>(lockfile), std::istreambuf_iterator<char>());
    return !text.empty() && text.back() == ')';
  };
  EXPECT_TRUE(test_support::wait_until(read_lockfile, 10s, 50ms)) << text;
  const std::size_t comma = text.rfind(',');
  ASSERT_NE(comma, std::string::npos) << text;
  const pid_t pid = static_cast<pid_t>(std::stol(text.substr(comma + 1)));
  ASSERT_GT(pid, 1) << text;
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_EQ(term.wait_exit(30s), std::optional<int>(0)) << term.screen();
  EXPECT_FALSE(fs::exists(home.lockfile()));
}

TEST(TextFrontEndStart, MissingWalletIsReportedAndEnds) {
  if (!TmuxTerminal::available()) GTEST_SKIP() << TmuxTerminal::kMissingMessage;
  RegtestHome home;
  const std::string path = home.wallet_path("nothing_here");
  TmuxTerminal term({VANTOREL_BINARY, "--regtest", "-D", home.data().string(), "--offline", "gui", "-g", "text", "-w",
                     path},
                    {.columns = 80, .rows = 24, .cwd = home.home(),
                     .env = {"HOME=" + home.home().string(), "VANTORELDIR=" + home.data().string(),
                             "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=screen-256color"}});
  EXPECT_TRUE(term.wait_for("Wallet not found. try 'vantorel-ltc create'", 20s));
  EXPECT_NE(term.wait_exit(20s), std::nullopt) << term.screen();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(home.lockfile()));
}

TEST_F(TextFrontEnd, StatusLineTabsAndHistoryOnEightyColumns) {
  const std::string path = home_.wallet_path("history_wallet");
  const std::vector<std::string> receiving = make_wallet(path);
  ASSERT_GE(receiving.size(), 3u);
  const std::string first = pay(receiving[0], "2");
  mine();
  const std::string second = pay(receiving[1], "1.5");
  mine();
  const std::string pending = pay(receiving[2], "0.25");
  server_->wait_synced();
  // Labels may name transactions the offline wallet has not seen yet.
  home_.run_ok({"--offline", "setlabel", first, "salary", "-w", path});
  home_.run_ok({"--offline", "setlabel", second, "gift", "-w", path});
  home_.run_ok({"--offline", "setlabel", pending, "pending", "-w", path});

  TmuxTerminal& term = start_gui(path, 80, 24);
  ASSERT_TRUE(wait_synced("Balance: 3.5 LTC"));
  ASSERT_TRUE(term.wait_for("pending"));
  std::vector<std::string> lines = cells(term.capture());

  // Tab bar: the names in order, the first at column 2, History current.
  {
    const std::string& bar = lines[0];
    EXPECT_EQ(bar.find(" History "), 2u) << bar;
    std::size_t last = 0;
    for (const char* name : kTabs) {
      const std::size_t at = bar.find(std::string(" ") + name + " ");
      ASSERT_NE(at, std::string::npos) << name << " in " << bar;
      EXPECT_GE(at, last) << name;
      last = at;
    }
    EXPECT_EQ(bold_tab(), "History");
  }
  // Status line: confirmed and unconfirmed figures as getbalance prints
  // them, and the key words near the right end.
  {
    const std::string& status = lines.back();
    EXPECT_TRUE(contains(status, "Balance: 3.5 LTC  [0.25 unconfirmed]")) << status;
    EXPECT_FALSE(contains(status, "unmatured")) << status;
    const std::size_t words = status.find("Settings Network Quit");
    ASSERT_NE(words, std::string::npos) << status;
    EXPECT_GE(words, 80u - 35u) << status;
  }
  // History: right-aligned columns of 20, 36, 10 and 10 on 80 columns,
  // newest first.
  {
    const std::string& header = lines[1];
    const std::size_t date_end = header.find("Date") + 4;
    ASSERT_NE(header.find("Date"), std::string::npos) << header;
    ASSERT_GE(date_end, 20u) << header;
    const std::size_t c0 = date_end - 20;  // where the list starts
    EXPECT_LE(c0, 1u) << header;
    EXPECT_EQ(header.find("Description") + 11, c0 + 56) << header;
    EXPECT_EQ(header.find("Amount") + 6, c0 + 66) << header;
    EXPECT_EQ(header.find("Balance") + 7, c0 + 76) << header;

    struct Row {
      std::string date, label;
      std::int64_t amount, balance;
    };
    const std::vector<Row> expected = {
        {"unconfirmed", "pending", 25000000, 375000000},
        {local_minute(block_time(second)), "gift", 150000000, 350000000},
        {local_minute(block_time(first)), "salary", 200000000, 200000000},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].label);
      const std::string& line = lines[2 + i];
      ASSERT_GE(line.size(), c0 + 56) << line;
      EXPECT_EQ(trim(line.substr(c0, 20)), expected[i].date) << line;
      EXPECT_EQ(line.substr(c0 + 20 - expected[i].date.size(), expected[i].date.size()), expected[i].date) << line;
      EXPECT_EQ(trim(line.substr(c0 + 20, 36)), expected[i].label) << line;
      EXPECT_EQ(line.substr(c0 + 56 - expected[i].label.size(), expected[i].label.size()), expected[i].label)
          << line;
      // The figures follow, 15 characters each: on 80 columns the balance
      // runs into the frame and only its start shows.
      std::istringstream words(line.substr(c0 + 56));
      std::string amount, balance, extra;
      words >> amount >> balance;
      EXPECT_FALSE(words >> extra) << line;
      EXPECT_EQ(screen_sats(amount), expected[i].amount) << line;
      ASSERT_FALSE(balance.empty()) << line;
      EXPECT_EQ(point_text(expected[i].balance).rfind(balance, 0), 0u) << line;
    }
    EXPECT_EQ(trim(lines[5]), "") << "only three transactions";
  }

  // Right walks the tabs in order and wraps around; Left goes back.
  const std::vector<std::string> order{"Send", "Receive", "Addresses", "Contacts", "Banner", "History"};
  for (const std::string& name : order) {
    term.send_keys({"Right"});
    EXPECT_TRUE(wait_tab(name));
  }
  term.send_keys({"Left"});
  EXPECT_TRUE(wait_tab("Banner"));
  term.send_keys({"Left"});
  EXPECT_TRUE(wait_tab("Contacts"));
  term.send_keys({"Right", "Right"});
  EXPECT_TRUE(wait_tab("History"));

  // The new transaction confirms: its row gets a date, the balance moves up.
  mine();
  EXPECT_TRUE(wait_synced("Balance: 3.75 LTC"));
  EXPECT_TRUE(term.wait_gone("unconfirmed", 30s));
  EXPECT_FALSE(contains(cells(term.capture()).back(), "[")) << cells(term.capture()).back();

  // The server was given on the command line, which the network dialog
  // cannot override: the user is told so.
  term.send_keys({"C-n"});
  ASSERT_TRUE(term.wait_for("[cancel]"));
  term.press("BSpace", static_cast<int>(server_->server_string('t').size()) + 2);
  term.send_text("auto-connect");
  term.send_keys({"Down", "Down", "Enter"});
  EXPECT_TRUE(term.wait_for("stay in force"));
  term.send_keys({"space"});
  EXPECT_TRUE(term.wait_gone("stay in force"));
  quit("C-x");

  // The figures are those of the getbalance command.
  const json balance = home_.run_decoded({"--offline", "getbalance", "-w", path});
  EXPECT_EQ(balance.value("confirmed", std::string()), "3.75") << balance.dump();
}

TEST_F(TextFrontEnd, SynchronizingUntilTheServerAnswers) {
  const std::string path = home_.wallet_path("waiting_wallet");
  const std::vector<std::string> receiving = make_wallet(path);
  pay(receiving[0], "1");
  mine();
  // The server takes the subscriptions of the wallet's addresses and never
  // answers them: connected, but never up to date.
  server_->control("misbehave", {{"mode", "no_reply"}, {"method", "blockchain.scripthash.subscribe"}});
  TmuxTerminal& term = start_gui(path, 80, 24);
  EXPECT_TRUE(term.wait_for(
      [](const std::vector<std::string>& lines) { return contains(lines.back(), "Synchronizing..."); },
      "Synchronizing... on the bottom row", 30s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(contains(term.capture().back(), "Balance")) << term.screen();
  // Quitting does not wait for the answers.
  quit("C-x");
}

TEST_F(TextFrontEnd, LongListsScrollAndLongLabelsAreCut) {
  const std::string path = home_.wallet_path("lists_wallet");
  const std::vector<std::string> receiving = make_wallet(path);
  const std::vector<std::string> all = addresses(path, false);
  ASSERT_GE(receiving.size(), 2u);
  ASSERT_GT(all.size(), 30u - 4u) << "the address list must not fit on the screen";
  const std::string forty(40, 'f');
  const std::string forty_one = "abcdefghijklmnopqrstuvwxyz0123456789ABCDE";
  ASSERT_EQ(forty_one.size(), 41u);
  const std::string first = pay(receiving[0], "1");
  const std::string second = pay(receiving[1], "0.5");
  mine();
  home_.run_ok({"--offline", "setlabel", first, forty, "-w", path});
  home_.run_ok({"--offline", "setlabel", second, forty_one, "-w", path});
  home_.run_ok({"--offline", "setlabel", receiving[1], "savings", "-w", path});
  // A right-to-left override in a label would turn the rest of its row
  // around on the screen: it is dropped like the banner's.
  home_.run_ok({"--offline", "setlabel", receiving[2], "rtl \xe2\x80\xae" "sgnivas", "-w", path});
  // A block mined to the wallet: its reward is not mature yet.
  const std::string block = node_->generate_to_address(1, receiving[4]).at(0);
  server_->wait_synced();
  const json coinbase_txid = node_->rpc("getblock", json::array({block})).at("tx").at(0);
  const json coinbase = node_->rpc("getrawtransaction", json::array({coinbase_txid, true}));
  const std::int64_t reward = to_sats(coinbase.at("vout").at(0).at("value"));

  TmuxTerminal& term = start_gui(path, 100, 30);
  ASSERT_TRUE(wait_synced("Balance: 1.5 LTC"));
  EXPECT_TRUE(wait_synced("Balance: 1.5 LTC  [" + commands::format_satoshis(reward) + " unmatured]", 5s));
  // A label of 40 characters is shown whole, one of 41 as its first 37 and "...".
  ASSERT_TRUE(term.wait_for(forty));
  const std::string cut = forty_one.substr(0, 37) + "...";
  EXPECT_TRUE(term.wait_for(cut));
  EXPECT_FALSE(contains(term.screen(), forty_one.substr(0, 38))) << term.screen();
  // On 100 columns the columns are 20, 42, 16 and 16 wide and both figures show.
  {
    const std::vector<std::string> lines = cells(term.capture());
    const std::string& header = lines[1];
    ASSERT_NE(header.find("Date"), std::string::npos) << header;
    const std::size_t c0 = header.find("Date") + 4 - 20;
    EXPECT_EQ(header.find("Description") + 11, c0 + 62) << header;
    EXPECT_EQ(header.find("Amount") + 6, c0 + 78) << header;
    EXPECT_EQ(header.find("Balance") + 7, c0 + 94) << header;
    struct Row {
      std::string label;
      std::int64_t amount, balance;
    };
    // Both in one block: the order between them is the wallet's; the
    // running balance follows it.
    const int row_cut = row_of(lines, cut);
    const int row_whole = row_of(lines, forty);
    ASSERT_GE(row_cut, 2);
    ASSERT_GE(row_whole, 2);
    const bool cut_newer = row_cut < row_whole;
    const std::vector<std::pair<int, Row>> rows = {
        {row_cut, {cut, 50000000, cut_newer ? 150000000 : 50000000}},
        {row_whole, {forty, 100000000, cut_newer ? 100000000 : 150000000}},
    };
    for (const auto& [row, expected] : rows) {
      const std::string& line = lines[row];
      SCOPED_TRACE(line);
      EXPECT_EQ(line.substr(c0 + 62 - expected.label.size(), expected.label.size()), expected.label);
      std::istringstream words(line.substr(c0 + 62));
      std::string amount, balance, extra;
      words >> amount >> balance;
      EXPECT_FALSE(words >> extra);
      EXPECT_EQ(screen_sats(amount), expected.amount);
      EXPECT_EQ(screen_sats(balance), expected.balance);
    }
  }

  // Addresses: the address in 35 columns, two blanks, its label.
  ASSERT_TRUE(go_to_tab("Addresses"));
  ASSERT_TRUE(term.wait_for("Label"));
  std::vector<std::string> lines = cells(term.capture());
  EXPECT_TRUE(contains(lines[1], "Address")) << lines[1];
  const int labelled = row_of(lines, receiving[1]);
  ASSERT_GE(labelled, 2) << term.screen();
  {
    const std::string& line = lines[labelled];
    const std::size_t at = line.find(receiving[1]);
    std::string padded = receiving[1];
    if (padded.size() < 35) padded.resize(35, ' ');
    EXPECT_EQ(line.substr(at, padded.size() + 9), padded + "  savings") << line;
  }
  {
    const int row = row_of(lines, receiving[2]);
    ASSERT_GE(row, 2) << term.screen();
    EXPECT_TRUE(contains(lines[row], "  rtl sgnivas")) << lines[row];
    EXPECT_FALSE(contains(term.screen(), "\xe2\x80\xae")) << term.screen();
  }
  // Only part of the list fits; Down moves the highlight one address at a
  // time and reaches the last one, which is then on the screen.
  EXPECT_EQ(row_of(lines, all.back()), -1) << "the list is longer than the screen";
  auto index_of = [&](const std::string& item) -> int {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (contains(item, all[i])) return static_cast<int>(i);
    return -1;
  };
  const int start = index_of(highlighted_item());
  ASSERT_GE(start, 0) << "no highlighted address\n" << term.screen();
  term.send_keys({"Down"});
  ASSERT_TRUE(test_support::wait_until([&] { return index_of(highlighted_item()) == start + 1; }, 5s, 50ms))
      << term.screen();
  for (int i = start + 1; i + 1 < static_cast<int>(all.size()); ++i) term.send_keys({"Down"});
  EXPECT_TRUE(test_support::wait_until([&] { return index_of(highlighted_item()) == static_cast<int>(all.size()) - 1; },
                                       5s, 50ms))
      << "highlight on " << highlighted_item() << "\n" << term.screen();
  EXPECT_GE(row_of(cells(term.capture()), all.back()), 2) << term.screen();
  // Up comes back.
  term.send_keys({"Up"});
  EXPECT_TRUE(test_support::wait_until(
      [&] { return index_of(highlighted_item()) == static_cast<int>(all.size()) - 2; }, 5s, 50ms))
      << term.screen();
  quit("C-q");
}

TEST_F(TextFrontEnd, ReceiveBannerAndTheNetworkAndSettingsDialogs) {
  const std::string path = home_.wallet_path("dialog_wallet");
  const std::vector<std::string> receiving = make_wallet(path);
  const std::vector<std::string> all = addresses(path, false);
  pay(receiving[0], "1");
  mine();
  const std::string server = server_->server_string('t');
  home_.run_ok({"--offline", "setconfig", "auto_connect", "false"});
  home_.run_ok({"--offline", "setconfig", "oneserver", "true"});
  home_.run_ok({"--offline", "setconfig", "server", server});

  TmuxTerminal& term = start_gui(path, 100, 40, /*server_from_config=*/true);
  ASSERT_TRUE(wait_synced("Balance: "));
  EXPECT_TRUE(wait_synced(balance_text(100000000), 5s));

  // Receive: a wallet address on row 2 and the QR code under it.
  ASSERT_TRUE(go_to_tab("Receive"));
  ASSERT_TRUE(term.wait_for("Address: "));
  {
    const std::vector<std::string> lines = cells(term.capture());
    const std::string& row = lines[2];
    const std::size_t at = row.find("Address: ");
    ASSERT_NE(at, std::string::npos) << term.screen();
    const std::string shown = trim(row.substr(at + 9));
    EXPECT_NE(std::find(all.begin(), all.end(), shown), all.end()) << shown;
    int code_rows = 0;
    for (std::size_t r = 5; r < lines.size() - 1; ++r)
      if (trim(lines[r]).size() > 10) ++code_rows;
    EXPECT_GE(code_rows, 10) << term.screen();
    EXPECT_FALSE(contains(term.screen(), "screen too small")) << term.screen();
  }

  // Banner: the text without its control characters and escape sequences.
  ASSERT_TRUE(go_to_tab("Banner"));
  ASSERT_TRUE(term.wait_for("second line"));
  {
    const auto styled = term.capture_styled();
    const std::vector<std::string> lines = cells(term.capture());
    const int first = row_of(lines, "Welcome to");
    const int second = row_of(lines, "second line");
    ASSERT_GE(first, 2) << term.screen();
    EXPECT_EQ(second, first + 1) << term.screen();
    EXPECT_EQ(trim(lines[first]), "Welcome to the red server") << lines[first];
    EXPECT_EQ(trim(lines[second]), "second line here") << lines[second];
    for (int r : {first, second})
      for (const std::string& style : styled[r].styles)
        EXPECT_FALSE(contains(";" + style + ";", ";31;")) << "the banner coloured the terminal";
    EXPECT_NE(term.pane_format("#{pane_title}"), "hijacked") << "the banner set the terminal's title";
    EXPECT_FALSE(contains(term.screen(), "hijacked")) << term.screen();
  }

  // Network dialog: the current server; a server without a port is refused
  // and changes nothing.
  term.send_keys({"C-n"});
  ASSERT_TRUE(term.wait_for(server));
  EXPECT_TRUE(term.wait_for(above_status("Network"), "the title Network"));
  EXPECT_TRUE(term.wait_for("server"));
  EXPECT_TRUE(term.wait_for("proxy"));
  EXPECT_TRUE(term.wait_for("[  ok  ]"));
  EXPECT_TRUE(term.wait_for("[cancel]"));
  term.press("BSpace", static_cast<int>(server.size()) + 2);
  ASSERT_TRUE(term.wait_gone(server));
  term.send_text("127.0.0.1");
  term.send_keys({"Down", "Down", "Enter"});
  EXPECT_TRUE(term.wait_for("Error:"));
  EXPECT_TRUE(term.wait_for("In doubt, type \"auto-connect\""));
  term.send_keys({"space"});
  EXPECT_TRUE(term.wait_gone("In doubt"));
  term.send_keys({"C-n"});
  EXPECT_TRUE(term.wait_for(server)) << "the refused server text changed the server";
  term.send_keys({"Escape"});
  EXPECT_TRUE(term.wait_gone(server));

  // Settings dialog: Escape after typing saves the fee rate, [cancel] does not.
  term.send_keys({"C-s"});
  ASSERT_TRUE(term.wait_for("Default fee"));
  EXPECT_TRUE(term.wait_for(above_status("Settings"), "the title Settings"));
  term.press("BSpace", 20);
  term.send_text("0.001");
  ASSERT_TRUE(term.wait_for("0.001"));
  term.send_keys({"Escape"});
  EXPECT_TRUE(term.wait_gone("Default fee"));
  term.send_keys({"C-s"});
  ASSERT_TRUE(term.wait_for("Default fee"));
  EXPECT_TRUE(term.wait_for("0.001")) << "the saved fee rate is shown";
  term.press("BSpace", 20);
  term.send_text("0.5");
  term.send_keys({"Down", "Down", "Enter"});  // [  ok  ], [cancel]
  EXPECT_TRUE(term.wait_gone("Default fee"));

  // Network dialog again: "auto-connect" turns automatic server choice on.
  term.send_keys({"C-n"});
  ASSERT_TRUE(term.wait_for(server));
  term.press("BSpace", static_cast<int>(server.size()) + 2);
  ASSERT_TRUE(term.wait_gone(server));
  term.send_text("auto-connect");
  term.send_keys({"Down", "Down", "Enter"});
  EXPECT_TRUE(term.wait_gone("[cancel]"));
  EXPECT_FALSE(contains(term.screen(), "Error:")) << term.screen();
  term.send_keys({"C-n"});
  EXPECT_TRUE(term.wait_for("auto-connect"));
  term.send_keys({"Escape"});
  EXPECT_TRUE(term.wait_gone("[cancel]"));
  quit("C-c");

  EXPECT_EQ(home_.run_ok({"--offline", "getconfig", "fee_per_kb"}), "100000");
  EXPECT_EQ(home_.run_ok({"--offline", "getconfig", "auto_connect"}), "true");
}

TEST_F(TextFrontEnd, PaymentsFromAnEncryptedWallet) {
  const std::string password = "s3cret-pw";
  const std::string path = home_.wallet_path("paying_wallet");
  const std::vector<std::string> receiving = make_wallet(path, password);
  ASSERT_FALSE(receiving.empty());
  pay(receiving[0], "3");
  mine();
  const std::string to = node_->get_new_address("legacy", "payer");
  const std::string label = "rent for the flat in the old town, march";  // 40 characters
  const std::string long_label = label + "!";

  start_gui(path, 100, 30);
  enter_start_password(password);
  TmuxTerminal& term = *term_;
  ASSERT_TRUE(wait_synced("Balance: "));
  EXPECT_TRUE(wait_synced(balance_text(300000000), 5s));
  ASSERT_TRUE(go_to_tab("Send"));

  // The form: labels and buttons where they belong.
  {
    const std::vector<std::string> lines = cells(term.capture());
    const std::vector<std::pair<int, std::string>> labels = {
        {3, "Pay to"}, {5, "Description"}, {7, "Amount"}, {9, "Fee"}};
    for (const auto& [row, text] : labels) EXPECT_EQ(lines[row].find(text), 2u) << row << ": " << lines[row];
    EXPECT_EQ(lines[12].find("[Send]"), 15u) << lines[12];
    EXPECT_EQ(lines[12].find("[Clear]"), 25u) << lines[12];
  }
  // Down and Tab move the focus through the six elements, Up back.
  focus(0);
  term.send_keys({"Down"});
  EXPECT_TRUE(wait_focus(1));
  term.send_keys({"Tab"});
  EXPECT_TRUE(wait_focus(2));
  term.send_keys({"Down", "Down", "Down"});
  EXPECT_TRUE(wait_focus(5));
  term.send_keys({"Up"});
  EXPECT_TRUE(wait_focus(4));

  // Amount and Fee take digits and "." only; BSpace removes the last one.
  focus(2);
  term.send_text("1x.5a");
  EXPECT_TRUE(term.wait_for([&](const std::vector<std::string>&) { return field(2) == "1.5"; }, "Amount 1.5", 5s));
  term.send_keys({"BSpace"});
  EXPECT_TRUE(term.wait_for([&](const std::vector<std::string>&) { return field(2) == "1."; }, "Amount 1.", 5s));
  focus(0);
  term.send_text("abc");
  EXPECT_TRUE(term.wait_for([&](const std::vector<std::string>&) { return field(0) == "abc"; }, "Pay to abc", 5s));

  // Each wrong field is named, one at a time.
  type_field(0, "notanaddress");
  type_field(2, "1.5");
  send_expecting("Invalid Litecoin address");
  type_field(0, to);
  send_expecting("Invalid Fee");
  type_field(2, "1.2.3");
  type_field(3, "0.001");
  send_expecting("Invalid Amount");
  type_field(2, "1.5");
  type_field(1, long_label);
  ASSERT_EQ(field(0), to);
  ASSERT_EQ(field(3), "0.001");

  // Password, then the confirmation; "n" sends nothing.
  auto through_password = [&] {
    focus(4);
    term.send_keys({"Enter"});
    ASSERT_TRUE(term.wait_for("Password"));
    ASSERT_TRUE(term.wait_for("[  ok  ]"));
    term.send_text(password);
    ASSERT_TRUE(term.wait_for(std::string(password.size(), '*')));
    EXPECT_FALSE(contains(term.screen(), password));
    term.send_keys({"Down", "Enter"});
    ASSERT_TRUE(term.wait_for("Send? (y/n)", 20s));
    const std::vector<std::string> lines = cells(term.capture());
    const int pay_row = row_of(lines, "Pay to: " + to);
    ASSERT_GE(pay_row, 0) << term.screen();
    EXPECT_TRUE(contains(lines[pay_row + 1], "Amount: 1.5 LTC")) << term.screen();
    EXPECT_TRUE(contains(lines[pay_row + 2], "Fee: 0.001 LTC")) << term.screen();
    int last = pay_row + 2;
    while (last + 1 < static_cast<int>(lines.size()) && !contains(lines[last], "Send? (y/n)")) ++last;
    for (int r = pay_row + 3; r < last; ++r) EXPECT_FALSE(contains(lines[r], "Send?")) << term.screen();
  };
  through_password();
  if (HasFatalFailure()) return;
  term.send_keys({"n"});
  EXPECT_TRUE(term.wait_gone("Send? (y/n)"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(node_->rpc("getrawmempool").empty()) << "a refused payment was broadcast";
  EXPECT_EQ(field(0), to) << "the form stays after a refusal";

  // A fee far above what the wallet would pay (6.7 % of the amount) is
  // pointed out before anything is sent.
  clear_field(3);
  term.send_text("0.1");
  focus(4);
  term.send_keys({"Enter"});
  ASSERT_TRUE(term.wait_for("Password"));
  term.send_text(password);
  term.send_keys({"Down", "Enter"});
  ASSERT_TRUE(term.wait_for("Send? (y/n)", 20s));
  EXPECT_TRUE(term.wait_for("Warning: The fee for this transaction seems"));
  EXPECT_TRUE(term.wait_for("unusually high."));
  EXPECT_TRUE(term.wait_for("(6.67% of amount)"));
  term.send_keys({"n"});
  EXPECT_TRUE(term.wait_gone("Send? (y/n)"));
  clear_field(3);
  term.send_text("0.001");

  through_password();
  if (HasFatalFailure()) return;
  term.send_keys({"y"});
  ASSERT_TRUE(term.wait_for("Payment sent.", 30s));
  // The node has it: one output of 1.5 to the address and the fee typed.
  const json mempool = node_->rpc("getrawmempool");
  ASSERT_EQ(mempool.size(), 1u) << mempool.dump();
  const std::string txid = mempool[0].get<std::string>();
  const json entry = node_->rpc("getmempoolentry", json::array({txid}));
  EXPECT_EQ(to_sats(entry.at("fees").at("base")), 100000) << entry.dump();
  const json tx = node_->rpc("getrawtransaction", json::array({txid, true}));
  std::int64_t paid = 0;
  for (const auto& vout : tx.at("vout")) {
    const json& spk = vout.at("scriptPubKey");
    const bool to_address = spk.value("address", "") == to ||
                            (spk.contains("addresses") && spk["addresses"].at(0).get<std::string>() == to);
    if (to_address) paid += to_sats(vout.at("value"));
  }
  EXPECT_EQ(paid, 150000000) << tx.dump();
  term.send_keys({"space"});
  EXPECT_TRUE(term.wait_gone("Payment sent."));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(field(i), "") << "field " << i << " after sending";

  // History: the description is the label of the new transaction.
  const std::string cut = long_label.substr(0, 37) + "...";
  term.send_keys({"Left"});
  ASSERT_TRUE(wait_tab("History"));
  EXPECT_TRUE(term.wait_for(cut, 20s));
  {
    const std::vector<std::string> lines = cells(term.capture());
    const int row = row_of(lines, cut);
    ASSERT_EQ(row, 2) << "the newest first\n" << term.screen();
    EXPECT_TRUE(contains(lines[row], "unconfirmed")) << lines[row];
  }
  server_->wait_synced();
  mine();
  const std::string date = local_minute(block_time(txid));
  EXPECT_TRUE(term.wait_for(
      [&](const std::vector<std::string>& lines) {
        return contains(lines[2], cut) && contains(lines[2], date) && !contains(lines[2], "unconfirmed");
      },
      "the payment confirmed on " + date, 30s));
  quit("C-w");

  // The label is kept in the wallet file.
  start_gui(path, 100, 30);
  enter_start_password(password);
  EXPECT_TRUE(term_->wait_for(cut, 60s));
  EXPECT_TRUE(term_->wait_for("Balance: ", 60s));
  quit("C-w");

  // A wrong password ends the start.
  start_gui(path, 100, 30);
  ASSERT_TRUE(term_->wait_for("Password:", 20s));
  term_->send_text("wrong-" + password);
  term_->send_keys({"Enter"});
  const std::optional<int> status = term_->wait_exit(30s);
  ASSERT_NE(status, std::nullopt) << term_->screen();
  EXPECT_NE(*status, 0) << term_->screen();
  EXPECT_FALSE(contains(term_->screen(), "Balance")) << term_->screen();
  EXPECT_FALSE(fs::exists(home_.lockfile()));
}

TEST_F(TextFrontEnd, ContactsPayToAndEditLabel) {
  const std::string path = home_.wallet_path("contacts_wallet");
  const std::vector<std::string> receiving = make_wallet(path);
  ASSERT_GE(receiving.size(), 3u);
  pay(receiving[0], "1");
  mine();
  const std::string shop = node_->get_new_address("legacy", "payer");
  const std::string mine_key = receiving[2];
  {
    json file = json::parse(read_text(path));
    file["contacts"] = json{{shop, json::array({"address", "shop"})}, {mine_key, json::array({"address", "self"})}};
    std::ofstream(path) << file.dump(4);
  }

  TmuxTerminal& term = start_gui(path, 100, 30);
  ASSERT_TRUE(wait_synced("Balance: "));
  ASSERT_TRUE(go_to_tab("Contacts"));
  ASSERT_TRUE(term.wait_for(shop));
  std::vector<std::string> lines = cells(term.capture());
  EXPECT_TRUE(contains(lines[1], "Key") && contains(lines[1], "Value")) << lines[1];
  const int shop_row = row_of(lines, shop);
  const int self_row = row_of(lines, mine_key);
  ASSERT_GE(shop_row, 2);
  ASSERT_GE(self_row, 2);
  // The key, three blanks, the name right-aligned in 45 columns.
  {
    const std::string& line = lines[shop_row];
    const std::size_t end = line.find(shop) + shop.size();
    ASSERT_GE(line.size(), end + 3 + 45) << line;
    EXPECT_EQ(line.substr(end, 3 + 45), std::string(3 + 45 - 4, ' ') + "shop") << line;
  }

  // Highlights the contact, then opens its pop-up.
  auto open_popup = [&](const std::string& key) {
    for (int i = 0; i < 4 && !contains(highlighted_item(), key); ++i) {
      term.send_keys({i < 2 ? "Down" : "Up"});
      std::this_thread::sleep_for(150ms);
    }
    ASSERT_TRUE(contains(highlighted_item(), key)) << term.screen();
    term.send_keys({"Enter"});
    ASSERT_TRUE(term.wait_for("Edit label"));
    for (const char* item : {"Copy", "Pay to", "Delete"}) EXPECT_TRUE(term.wait_for(item)) << item;
  };

  // "Edit label" names the wallet's own address.
  open_popup(mine_key);
  if (HasFatalFailure()) return;
  term.send_keys({"Down", "Down", "Enter"});
  std::this_thread::sleep_for(300ms);
  term.send_text("landlord");
  term.send_keys({"Enter"});
  ASSERT_TRUE(go_to_tab("Addresses"));
  ASSERT_TRUE(term.wait_for("landlord"));
  {
    lines = cells(term.capture());
    const int row = row_of(lines, mine_key);
    ASSERT_GE(row, 2) << term.screen();
    std::string padded = mine_key;
    if (padded.size() < 35) padded.resize(35, ' ');
    EXPECT_TRUE(contains(lines[row], padded + "  landlord")) << lines[row];
  }

  // "Pay to" fills the recipient of the Send form.
  ASSERT_TRUE(go_to_tab("Contacts"));
  open_popup(shop);
  if (HasFatalFailure()) return;
  term.send_keys({"Down", "Enter"});
  EXPECT_TRUE(wait_tab("Send"));
  EXPECT_TRUE(term.wait_for([&](const std::vector<std::string>&) { return field(0) == shop; }, "Pay to " + shop, 5s));
  EXPECT_TRUE(wait_focus(2)) << "the amount is next";
  // [Clear] empties the form.
  term.send_text("0.5");
  type_field(1, "groceries");
  type_field(3, "0.0001");
  focus(5);
  term.send_keys({"Enter"});
  EXPECT_TRUE(term.wait_for(
      [&](const std::vector<std::string>&) { return field(0).empty() && field(1).empty() && field(2).empty() && field(3).empty(); },
      "an empty form", 5s));
  quit("C-w");

  // The label is the wallet's, kept across a restart.
  const json file = json::parse(read_text(path));
  EXPECT_EQ(file.value("labels", json::object()).value(mine_key, ""), "landlord") << file.value("labels", json());
  start_gui(path, 100, 30);
  ASSERT_TRUE(wait_synced("Balance: "));
  ASSERT_TRUE(go_to_tab("Addresses"));
  EXPECT_TRUE(term_->wait_for("landlord"));
  quit("C-x");
}

}  // namespace
}  // namespace vantorel
