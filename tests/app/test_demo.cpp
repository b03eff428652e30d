// `make demo` run the way CI runs it: its script with standard input on the
// null device, no terminal and loopback only; a whole run passes and shows
// each step, and a run that fails or is interrupted still stops every
// process it started and removes its directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/litecoind_node.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_util.h"
#include "tests/support/wallet_server.h"

namespace fs = std::filesystem;

namespace vantorel {
namespace {

using test::WalletServer;
using test_support::TempDir;
using namespace std::chrono_literals;

fs::path demo_script() { return WalletServer::script_path().parent_path() / "demo.py"; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of the demo script as a child process, its output in a file.
class DemoRun {
 public:
  // `binary` is the program the demo drives; the demo's temporary
  // directories go under `tmp` (its TMPDIR).
  DemoRun(const std::string& binary, const fs::path& tmp) : out_path_(out_dir_.path() / "demo.out") {
    std::vector<std::string> argv_text{WalletServer::python_path(), "-u", demo_script().string(), "--binary",
                                       binary};
    std::vector<std::string> env_text{"TMPDIR=" + tmp.string(), "LANG=C"};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "LANG=", 5) != 0 &&
          std::strncmp(*e, "VANTORELDIR=", 12) != 0)
        env_text.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = static_cast<pid_t>(test_support::spawn_test_program(argv, envp, out_path_.string(), false, "demo"));
  }

  ~DemoRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string output() const { return read_text(out_path_); }

  // Until the output holds `text`; false when the run ended or the limit passed first.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit) {
    return test_support::wait_until(
        [&] { return output().find(text) != std::string::npos || !running(); }, limit, 100ms) &&
           output().find(text) != std::string::npos;
  }

  void signal(int signum) { ::kill(pid_, signum); }

  // The exit status once the run ends within the limit (then killed: no value).
  std::optional<int> wait(std::chrono::seconds limit) {
    if (!test_support::wait_until([&] { return !running(); }, limit, 100ms)) return std::nullopt;
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

 private:
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  TempDir out_dir_;
  fs::path out_path_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The process ids the demo printed for what it started.
std::vector<pid_t> started_pids(const std::string& output) {
  std::vector<pid_t> pids;
  static const std::regex started(R"((?:litecoind|wallet server|daemon) started \(PID (\d+)\))");
  for (std::sregex_iterator it(output.begin(), output.end(), started), end; it != end; ++it)
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1])));
  return pids;
}

// The run started at least `min_started` processes, none of them still
// runs, and it left nothing in its TMPDIR.
void expect_all_cleaned_up(const std::string& output, const fs::path& tmp, std::size_t min_started) {
  const auto pids = started_pids(output);
  EXPECT_GE(pids.size(), min_started) << output;
  for (pid_t pid : pids) EXPECT_FALSE(test_support::process_alive(pid)) << "process " << pid << " left running";
  EXPECT_TRUE(fs::is_empty(tmp)) << "left behind in " << tmp << ": " << fs::directory_iterator(tmp)->path();
}

// The command names of the program (the demo pays back only where payto and
// broadcast exist).
std::set<std::string> program_commands() {
  TempDir home;
  const auto r = test_support::run_program(
      VANTOREL_BINARY, {"--regtest", "--offline", "commands"},
      {"HOME=" + home.str(), "VANTORELDIR=" + (home.path() / "data").string(), "PATH=/usr/bin:/bin", "LANG=C"}, "",
      test_support::Stdin::Null);
  std::set<std::string> names;
  std::istringstream words(r.out);
  for (std::string w; words >> w;) names.insert(w);
  return names;
}

// What the demo's Lightning part runs.
constexpr const char* kLightningCommands[] = {"open_channel", "list_channels", "add_lightning_request", "lnpay",
                                             "close_channel", "lightning_history", "nodeid"};

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WalletServer::available()) GTEST_SKIP() << WalletServer::kMissingMessage;
  }
};

TEST_F(Demo, WholeRunShowsEachStepAndLeavesNothing) {
  TempDir tmp;
  DemoRun run(VANTOREL_BINARY, tmp.path());
  const auto status = run.wait(280s);
  const std::string out = run.output();
  ASSERT_EQ(status, std::optional<int>(0)) << out;

  // The steps a user reads, in order.
  const std::set<std::string> commands = program_commands();
  const bool pays_back = commands.count("payto") && commands.count("broadcast");
  const bool lightning = pays_back && std::all_of(std::begin(kLightningCommands), std::end(kLightningCommands),
                                                  [&](const char* c) { return commands.count(c) > 0; });
  const std::string of = "/" + std::to_string(lightning ? 12 : 8) + "] ";
  auto numbered = [&](int n, const std::string& text) { return "[" + std::to_string(n) + of + text; };
  std::vector<std::string> lines = {
      numbered(1, "Starting a private Litecoin node"),
      "litecoind started (PID ",
      numbered(2, "Starting the wallet server"),
      "wallet server started (PID ",
      numbered(3, "Starting the Vantorel daemon"),
      "daemon started (PID ",
      numbered(4, "Creating a wallet"),
      "receiving address: ",
      numbered(5, "The node pays 1.5 LTC to the wallet"),
      numbered(6, "Waiting until the wallet shows the payment confirmed and SPV-verified"),
      "balance: {\"confirmed\": \"1.5\"}",
      "SPV check passed: the wallet fetched the Merkle branch",
  };
  if (pays_back) {
    lines.insert(lines.end(), {numbered(7, "Paying 0.5 LTC back to the node"), "the node's testmempoolaccept allows it",
                               "broadcast: txid ", numbered(8, "The wallet's history and the node's view"),
                               "node: 0.5 LTC received at "});
  } else {
    lines.push_back("This build has no payto/broadcast commands yet");
  }
  if (lightning) {
    // Two daemons: a channel opened, an invoice paid over it, the channel
    // closed with the coins back on chain.
    lines.insert(lines.end(),
                 {numbered(9, "Starting a second wallet daemon, Bob, who listens for Lightning peers"),
                  "Bob's daemon started (PID ", "Bob's Lightning node: ",
                  numbered(10, "The first wallet (Alice) opens a channel of 0.1 LTC to Bob"), "channel point ",
                  "Alice: state OPEN, short channel id ", "Bob:   state OPEN",
                  numbered(11, "Bob asks for 0.01 LTC over Lightning and Alice pays his invoice"), "paid: payment hash ",
                  "Alice's lightning_history: sent ", "Bob's lightning_history: received 1000000000 msat",
                  numbered(12, "Alice closes the channel; the coins go back on chain"), "closing transaction ",
                  "Bob's on-chain balance: 0.01 LTC", "Alice's on-chain balance: "});
  } else if (pays_back) {
    lines.push_back("This build has no Lightning commands yet");
  }
  lines.insert(lines.end(), {"Stopping everything", "daemon stopped", "wallet server stopped", "litecoind stopped",
                             "Demo finished: every step passed and nothing is left running."});
  std::size_t at = 0;
  for (const auto& line : lines) {
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << line << "\"\n" << out;
    at = found + line.size();
  }
  // The wallet never shows its seed in the demo.
  EXPECT_EQ(out.find("\"seed\""), std::string::npos) << out;
  expect_all_cleaned_up(out, tmp.path(), lightning ? 4 : 3);
}

// Ctrl-C (or a termination) at any point stops what was started, newest
// first, removes the directory and ends with the signal's status.
TEST_F(Demo, InterruptedRunStopsEverything) {
  struct Case {
    const char* what;
    int signum;
    const char* name;
    const char* after;  // the output line after which the signal comes
    std::size_t started;
    int status;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C once the daemon runs", SIGINT, "SIGINT", "daemon started (PID ", 3, 130},
      {"SIGTERM once the node runs", SIGTERM, "SIGTERM", "litecoind started (PID ", 1, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    DemoRun run(VANTOREL_BINARY, tmp.path());
    ASSERT_TRUE(run.wait_for_output(c.after, 120s)) << run.output();
    run.signal(c.signum);
    const auto status = run.wait(90s);
    const std::string out = run.output();
    EXPECT_EQ(status, std::optional<int>(c.status)) << out;
    EXPECT_NE(out.find("Interrupted (" + std::string(c.name) + ")"), std::string::npos) << out;
    EXPECT_EQ(out.find("Demo finished"), std::string::npos) << out;
    expect_all_cleaned_up(out, tmp.path(), c.started);
  }
}

// A step that fails (here: a wallet program that cannot start its daemon)
// ends the demo with status 1 and the reason, and still stops the node and
// the server it had started.
TEST_F(Demo, FailedStepStopsEverything) {
  TempDir bin;
  const fs::path fake = bin.path() / "vantorel-ltc";
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\necho 'Error: cannot start here' >&2\nexit 3\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  TempDir tmp;
  DemoRun run(fake.string(), tmp.path());
  const auto status = run.wait(150s);
  const std::string out = run.output();
  EXPECT_EQ(status, std::optional<int>(1)) << out;
  EXPECT_NE(out.find("FAILED: vantorel-ltc "), std::string::npos) << out;
  EXPECT_NE(out.find("cannot start here"), std::string::npos) << out;
  EXPECT_NE(out.find("wallet server stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("litecoind stopped"), std::string::npos) << out;
  expect_all_cleaned_up(out, tmp.path(), 2);
}

}  // namespace
}  // namespace vantorel
