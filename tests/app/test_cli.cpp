// The program as a user meets it: the real binary in a temporary home and
// data directory.
#include <gtest/gtest.h>

#include "tests/support/program_runner.h"
#include "tests/support/test_util.h"
#include "tests/support/tmux_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/run_vantorel.h"
#include "core/asyncio.h"
#include "core/simple_config.h"
#include "core/version.h"

// Checks the command-line program at two levels. The first group of tests starts the built binary
// with a chosen environment and checks its exit status, its two output streams and the files it
// leaves on disk. The second group calls handle_cmd, init_cmdline and print_result inside the test
// process, where ending the run shows up as a SystemExit exception. There the command table and
// the password reader are shared by the whole process, so the fixture has to put them back. Runs
// inside one test often build on each other, since a later run reads the config or wallet an
// earlier one wrote, so their order matters.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using vantorel::test_support::Outcome;
using vantorel::test_support::run_program;
using vantorel::test_support::Stdin;
using vantorel::test_support::TempDir;

// GoogleTest builds a new fixture object for each test, so settings written in one test are not
// seen by another, while the runs inside one test share the same home.
class Cli : public ::testing::Test {
 protected:
  // Only names the path and does not create it; the program learns of it through VANTORELDIR
  // below.
  fs::path data() const { return home_.path() / "data"; }
  // The list holds no DISPLAY, which the GUI tests count on when they expect "cannot open a
  // display", and no TERM, which the tmux test adds for itself.
  std::vector<std::string> env() const {
    return {"HOME=" + home_.path().string(), "VANTORELDIR=" + data().string(),
            "PATH=/usr/bin:/bin", "LANG=C"};
  }
  // Asserts nothing itself: a failing run comes back as an Outcome like a good one, so checking
  // the status is left to the caller.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "",
          Stdin kind = Stdin::Pipe) {
    return run_program(VANTOREL_BINARY, args, env(), input, kind);
  }
  // A config that cannot be opened gives JSON null, which tests use to show that nothing was
  // written; malformed content throws from parse and fails the test. Indexing the returned null
  // with a key yields null again, so a comparison such as ["rpcport"] == 7777 fails cleanly when
  // the file is missing.
  nlohmann::json config_file(const fs::path& dir) const {
    std::ifstream f(dir / "config");
    if (!f) return nullptr;
    return nlohmann::json::parse(f);
  }

  TempDir home_;
};

}  // namespace

TEST_F(Cli, OfflineVersion) {
  Outcome r = run({"--offline", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(vantorel::VANTOREL_VERSION) + "\n");
  EXPECT_EQ(r.err, "");
  // The option after the sub-command name has the same effect.
  Outcome after = run({"version", "-o"});
  EXPECT_EQ(after.status, 0);
  // Comparing with the first run's output shows that both placements of the option reach the same
  // offline path.
  EXPECT_EQ(after.out, r.out);
}

TEST_F(Cli, WithoutDaemonCommandsPointToIt) {
  Outcome r = run({"version"});
  EXPECT_EQ(r.status, 1);
  // Both lines go to standard output, not standard error. The second one appears because version
  // can run offline; a command that needs the network gets the first line alone, as the
  // NetworkCommands test shows.
  EXPECT_EQ(r.out,
            "Daemon not running; try 'vantorel-ltc daemon -d'\n"
            "To run this command without a daemon, use --offline\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, ConfigRoundTripOnDisk) {
  Outcome set = run({"--offline", "setconfig", "rpcport", "7777"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "true\n");
  // The typed text 7777 must be stored as a JSON number; a stored string "7777" would not compare
  // equal.
  EXPECT_EQ(config_file(data())["rpcport"], 7777);

  Outcome get = run({"getconfig", "rpcport", "--offline"});
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, "7777\n");

  // Credentials are stored as typed.
  EXPECT_EQ(run({"-o", "setconfig", "rpcpassword", "123"}).status, 0);
  // The digits stay a string here, unlike rpcport above, so a password made of digits keeps its
  // exact text.
  EXPECT_EQ(config_file(data())["rpcpassword"], "123");
  EXPECT_EQ(run({"-o", "setconfig", "label", "'quoted'"}).status, 0);
  // The single quotes are read as quoting and dropped before the value is stored.
  EXPECT_EQ(config_file(data())["label"], "quoted");
  EXPECT_EQ(run({"-o", "setconfig", "flag", "True"}).status, 0);
  // The capitalised True becomes the JSON boolean, not the string "True".
  EXPECT_EQ(config_file(data())["flag"], true);
  Outcome list = run({"-o", "setconfig", "peers", "[\"a\", 0.5]"});
  EXPECT_EQ(list.status, 0);
  // The fraction 0.5 comes back as the string "0.5", while the list itself stays a list and is
  // printed with an indent of four spaces.
  EXPECT_EQ(run({"-o", "getconfig", "peers"}).out, "[\n    \"a\",\n    \"0.5\"\n]\n");

  // An unset key prints nothing.
  Outcome missing = run({"-o", "getconfig", "nosuchkey"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "");

  // Another network has its own directory.
  EXPECT_EQ(run({"--testnet", "-o", "setconfig", "rpcport", "1"}).status, 0);
  EXPECT_EQ(config_file(data() / "testnet")["rpcport"], 1);
  // Checks that the testnet write of 1 left the main network's 7777 alone.
  EXPECT_EQ(config_file(data())["rpcport"], 7777);

  // -D names another data directory.
  TempDir other;
  EXPECT_EQ(run({"-o", "setconfig", "x", "1", "-D", other.path().string()}).status, 0);
  EXPECT_EQ(config_file(other.path())["x"], 1);
}

// The refusal is not an error status: the program exits with 0, prints false as the command's
// result and explains itself on standard error.
TEST_F(Cli, SetconfigOfAKeyGivenOnTheCommandLineIsRefused) {
  Outcome r = run({"--offline", "setconfig", "offline", "false"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "false\n");
  EXPECT_NE(r.err.find("not changing config key 'offline' set on the command line"), std::string::npos) << r.err;
  nlohmann::json cfg = config_file(data());
  // Two outcomes are accepted: no config file was written at all, or one was written without this
  // key.
  EXPECT_TRUE(cfg.is_null() || !cfg.contains("offline"));
}

TEST_F(Cli, Help) {
  Outcome general = run({"help"});
  EXPECT_EQ(general.status, 0);
  EXPECT_NE(general.out.find("Run 'vantorel-ltc help <command>' to see the help for a command"), std::string::npos);
  EXPECT_NE(general.out.find("getconfig"), std::string::npos);
  EXPECT_EQ(general.err, "");

  Outcome one = run({"help", "getconfig"});
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.out.find("Return a configuration variable."), std::string::npos);
  EXPECT_NE(one.out.find("Variable name"), std::string::npos);

  Outcome h = run({"setconfig", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("setconfig"), std::string::npos);

  // "help <command>" is the command's own help wherever "help" stands.
  struct Case {
    // Each case pairs a "help" spelling with the "-h" spelling that must print the same text. The
    // first element of h_args must be the command name, because the loop builds the expected usage
    // line from it: {"create", "-h"} leads to "Usage: vantorel-ltc create".
    std::vector<std::string> help_args;
    std::vector<std::string> h_args;
  };
  const std::vector<Case> cases = {
      {{"help", "create"}, {"create", "-h"}},
      {{"--offline", "help", "create"}, {"create", "-h"}},
      {{"--regtest", "help", "payto"}, {"payto", "-h"}},
      {{"-D", data().string(), "help", "getconfig"}, {"getconfig", "-h"}},
      {{"help", "create", "--offline"}, {"create", "-h"}},
      {{"-o", "help", "daemon"}, {"daemon", "-h"}},
      {{"help", "gui"}, {"gui", "-h"}},
  };
  for (const auto& c : cases) {
    // Adds the argument list to any failure message from this turn of the loop.
    SCOPED_TRACE(::testing::PrintToString(c.help_args));
    Outcome via_help = run(c.help_args);
    Outcome via_h = run(c.h_args);
    EXPECT_EQ(via_help.status, 0) << via_help.err;
    EXPECT_EQ(via_help.err, "");
    EXPECT_EQ(via_help.out, via_h.out);
    // Equal outputs alone would also pass if both were empty or both showed the general help, so
    // the usage line of this very command is required as well.
    EXPECT_NE(via_help.out.find("Usage: vantorel-ltc " + c.h_args[0]), std::string::npos) << via_help.out;
    EXPECT_NE(via_help.out.find("Run 'vantorel-ltc help <command>' to see the help for a command"),
              std::string::npos);
  }
  // Options of one name keep their own meaning in each command.
  Outcome close = run({"close_channel", "-h"});
  EXPECT_EQ(close.status, 0) << close.err;
  EXPECT_NE(close.out.find("Close unilaterally"), std::string::npos) << close.out;
  // The phrase that must be missing here is required in the add_request help just below, so the
  // two checks together show that the option texts are not mixed up.
  EXPECT_EQ(close.out.find("gap limit"), std::string::npos) << close.out;
  Outcome request = run({"add_request", "-h"});
  EXPECT_NE(request.out.find("Create new address beyond gap limit"), std::string::npos) << request.out;

  // A name that is no command is refused as one.
  Outcome unknown = run({"--offline", "help", "nosuch"});
  // Status 2 is the one used for argument errors, as for an unknown command name without help.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("error: unknown parser 'nosuch'"), std::string::npos) << unknown.err;

  // The help command itself, run offline, lists the names.
  Outcome names = run({"--offline", "help"});
  EXPECT_EQ(names.status, 0);
  // With --offline the bare help command yields a JSON array, where the run without it at the top
  // of this test gave readable text.
  auto list = nlohmann::json::parse(names.out);
  ASSERT_TRUE(list.is_array());
  EXPECT_NE(std::find(list.begin(), list.end(), "setconfig"), list.end());
  Outcome commands = run({"--offline", "commands"});
  EXPECT_EQ(commands.status, 0);
  std::istringstream names_text(commands.out);
  // Splits the output at whitespace; the empty braces stand for the default iterator, which marks
  // the end of the stream.
  std::vector<std::string> all{std::istream_iterator<std::string>(names_text), {}};
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (const char* n : {"getconfig", "help", "setconfig", "version"})
    EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n;
}

// Offline commands open the wallet file themselves: a wallet created by one
// run is read by the next, and a wrong password is the storage's refusal.
TEST_F(Cli, OfflineCommandsOpenTheWalletFile) {
  // This local directory hides the fixture's data() in this test. Every run repeats -D and
  // --regtest so that it finds the same wallet file.
  TempDir data;
  const std::string d = data.str();
  Outcome created = run({"--offline", "-D", d, "--regtest", "create", "--password", "pw"});
  // Stops the test on failure, because the seed is parsed from this output and the later runs need
  // the wallet.
  ASSERT_EQ(created.status, 0) << created.err;
  const auto seed = nlohmann::json::parse(created.out).at("seed").get<std::string>();
  Outcome shown = run({"--offline", "-D", d, "--regtest", "getseed", "-W", "pw"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, seed + "\n");
  // Differs from the run before only in the password, so the refusal can be put down to that
  // alone.
  Outcome wrong = run({"--offline", "-D", d, "--regtest", "getseed", "-W", "nope"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("Incorrect password"), std::string::npos) << wrong.err;
  // No -W for a command that needs no password: the file password is asked.
  Outcome addresses = run({"--offline", "-D", d, "--regtest", "listaddresses", "--receiving"}, "pw\n");
  EXPECT_EQ(addresses.status, 0) << addresses.err;
  // Parsing the whole output also shows that the password prompt did not end up on standard
  // output, where it would spoil the JSON. A new wallet lists 20 receiving addresses.
  EXPECT_EQ(nlohmann::json::parse(addresses.out).size(), 20u);
}

TEST_F(Cli, ArgumentErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    // Looked for as a part of standard error, so a message may stop early, as the list of choices
    // does after "daemon, ".
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"--offline", "getconfig"}, "error: the following arguments are required: key"},
      {{"nosuch", "version"}, "error: unknown parser 'nosuch' (choices: gui, daemon, "},
      {{"--offline", "getconfig", "a", "b"}, "error: unrecognized arguments: b"},
      {{"version", "--bogus"}, "error: unrecognized arguments: --bogus"},
      {{"-g", "nosuchgui"}, "error: argument -g/--gui: invalid choice: 'nosuchgui'"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    // The usage text and the message belong on standard error; standard output must stay empty.
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_NE(r.err.find("usage: vantorel-ltc"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(Cli, ArgumentsFromStandardInput) {
  // "-" takes all of standard input, unchanged.
  Outcome piped = run({"--offline", "setconfig", "pipedkey", "-"}, "piped value");
  EXPECT_EQ(piped.status, 0) << piped.err;
  // The input had no newline at its end, so the one seen here is added by printing the result.
  EXPECT_EQ(run({"-o", "getconfig", "pipedkey"}).out, "piped value\n");

  // ":" reads a line without echo; the prompt does not go to standard output.
  Outcome hidden = run({"--offline", "setconfig", "hiddenkey", ":"}, "hidden text\n");
  EXPECT_EQ(hidden.status, 0);
  EXPECT_EQ(hidden.out, "true\n");
  EXPECT_NE(hidden.err.find("Enter argument (will not echo):"), std::string::npos);
  // The newline that ended the typed line is not part of the stored value; otherwise two would be
  // printed.
  EXPECT_EQ(run({"-o", "getconfig", "hiddenkey"}).out, "hidden text\n");

  // "?" prompts on standard output.
  Outcome asked = run({"--offline", "setconfig", "askedkey", "?"}, "typed\n");
  EXPECT_EQ(asked.status, 0);
  // The prompt ends without a newline, so the result true follows directly after it. With ":"
  // above, standard output held the result alone.
  EXPECT_EQ(asked.out, "Enter argument:true\n");
  EXPECT_EQ(run({"-o", "getconfig", "askedkey"}).out, "typed\n");
}

TEST_F(Cli, DashWithATerminalIsRefused) {
  // Only tests whether this system can supply a pseudo-terminal, so that its absence skips the
  // test instead of failing it. O_NOCTTY keeps the probe from becoming the test process's
  // controlling terminal.
  int probe = posix_openpt(O_RDWR | O_NOCTTY);
  if (probe < 0) GTEST_SKIP() << "no pseudo-terminal available";
  close(probe);
  Outcome r = run({"--offline", "getconfig", "-"}, "", Stdin::Terminal);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Cannot get argument from stdin"), std::string::npos) << r.err;
}

TEST_F(Cli, UrlMustBeALitecoinUri) {
  // The vector type is spelled out for each element because nested braces alone would give the
  // loop no type to deduce. The bare URL and the one after gui must be turned down with the same
  // message.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"gui", "http://example.invalid/x"},
        std::vector<std::string>{"http://example.invalid/x"}}) {
    Outcome r = run(args, "", Stdin::Null);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("unknown command: http://example.invalid/x"), std::string::npos) << r.err;
  }
}

// A GUI run that cannot show its front end says why, fails, and leaves no
// lockfile behind: the Qt front end (the default, handed over to
// vantorel-ltc-qt) without a display, and a front end that is not built.
TEST_F(Cli, GuiRunWithoutAFrontEnd) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Empty arguments exercise the default command. The mixed-case "LiteCoin:abc" must get past the
  // URI check and reach the display error, so the scheme is matched without regard to case.
  for (const Case& c : {Case{{}, "cannot open a display"}, Case{{"gui", "LiteCoin:abc"}, "cannot open a display"},
                        Case{{"-g", "stdio"}, "is not part of this build"}}) {
    Outcome r = run(c.args, "", Stdin::Null);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // Checked after each case, since a leftover lockfile from one run would still be there for the
    // next.
    EXPECT_FALSE(fs::exists(data() / "daemon"));
  }
  // The text front end is built; without a wallet file it says how to make
  // one, and the daemon it ran in leaves no lockfile.
  Outcome text = run({"gui", "-g", "text"}, "", Stdin::Null);
  EXPECT_EQ(text.status, 1);
  // This message is expected on standard output, while the cases above report on standard error.
  EXPECT_NE(text.out.find("Wallet not found. try 'vantorel-ltc create'"), std::string::npos) << text.out << text.err;
  EXPECT_FALSE(fs::exists(data() / "daemon"));
}

// The text front end opens the wallet given with -w: no word about a daemon
// ignoring that path, on the terminal or after it has ended.
TEST_F(Cli, TextGuiWithAWalletPathSaysNothingAboutIgnoringIt) {
  if (!vantorel::test_support::TmuxTerminal::available())
    GTEST_SKIP() << vantorel::test_support::TmuxTerminal::kMissingMessage;
  const std::string wallet = (home_.path() / "text_wallet").string();
  // The wallet is made without a password and with no input to read, so the front end can later
  // open it without asking. The rest of the test needs the file, hence the assertion.
  ASSERT_EQ(run({"--offline", "create", "-w", wallet}, "", Stdin::Null).status, 0);
  // The local variable hides the method of the same name, even in its own initialiser, so this->
  // is required.
  std::vector<std::string> env = this->env();
  env.push_back("TERM=screen-256color");
  vantorel::test_support::TmuxTerminal term({VANTOREL_BINARY, "--offline", "gui", "-g", "text", "-w", wallet},
                                            {.columns = 80, .rows = 24, .cwd = home_.path(), .env = env});
  // Waits for the front end to draw its status before sending keys; Ctrl-Q sent earlier might not
  // reach it.
  ASSERT_TRUE(term.wait_for("Offline", std::chrono::seconds(20)));
  term.send_keys({"C-q"});
  // An empty result also fails this comparison, so a front end that gives no exit status within
  // the 30 seconds is not taken for a clean end.
  EXPECT_EQ(term.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << term.screen();
  // Read after the exit, so that text printed while shutting down is covered too.
  EXPECT_EQ(term.screen().find("Ignoring parameter"), std::string::npos) << term.screen();
  EXPECT_FALSE(fs::exists(data() / "daemon"));
}

TEST_F(Cli, PortableModeUsesTheDirectoryBesideTheProgram) {
  TempDir bundle;
  const fs::path program = bundle.path() / "vantorel-ltc";
  // The program is copied so that the directory beside it is a temporary one. These runs call
  // run_program directly, because run() is tied to the built binary's own path.
  fs::copy_file(VANTOREL_BINARY, program);
  fs::permissions(program, fs::perms::owner_all);

  // -P replaces a directory given with -D.
  TempDir elsewhere;
  Outcome r = run_program(program.string(), {"-P", "-D", elsewhere.path().string(), "-o", "setconfig", "a", "1"},
                      env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config_file(bundle.path() / "vantorel-ltc_data")["a"], 1);
  // The directory named with -D must stay without a config, which proves it was replaced and not
  // merely used in addition.
  EXPECT_TRUE(config_file(elsewhere.path()).is_null());

  // The marker file turns portable mode on by itself.
  fs::remove_all(bundle.path() / "vantorel-ltc_data");
  // The temporary stream is closed at the end of this statement, so the marker is on disk before
  // the program starts.
  std::ofstream(bundle.path() / "is_portable").put('\n');
  Outcome marked = run_program(program.string(), {"-o", "setconfig", "b", "2"}, env());
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(config_file(bundle.path() / "vantorel-ltc_data")["b"], 2);
  // The environment still names this directory through VANTORELDIR; portable mode has to win over
  // that as well.
  EXPECT_TRUE(config_file(data()).is_null());
}

// ---------------------------------------------------------------------------
// The entry point's steps, in this process.

namespace {

using vantorel::json;

// Body for the registered test commands. It yields JSON null and touches nothing, so what a test
// observes comes from the entry point's own steps.
boost::asio::awaitable<json> no_op(vantorel::Commands&, vantorel::CommandArgs&) { co_return nullptr; }

// Registers commands for one test and puts back what they replaced.
class EntryPoint : public ::testing::Test {
 protected:
  void SetUp() override { vantorel::init_command_table(); }
  // The reader is reset first because test lambdas may capture local variables by reference, and
  // those are gone by now. A name with a saved command gets it back; one that was new to the table
  // is erased. Entries are restored in the order they were saved, so a name is expected once per
  // test.
  void TearDown() override {
    vantorel::set_password_reader({});
    for (auto& [name, previous] : saved_) {
      if (previous) {
        vantorel::known_commands()[name] = *previous;
      } else {
        vantorel::known_commands().erase(name);
      }
    }
  }
  void add(const std::string& name, const std::string& flags, std::vector<vantorel::CommandOption> options) {
    // The old entry has to be copied before register_command puts the new one in its place. A name
    // not found, such as "zz_net", is saved as nullopt, which tells TearDown to erase it.
    auto it = vantorel::known_commands().find(name);
    saved_.emplace_back(name, it == vantorel::known_commands().end()
                                  ? std::nullopt
                                  : std::optional<vantorel::Command>(it->second));
    vantorel::register_command({name, flags, {}, std::move(options), "Test command.", no_op});
  }
  // Runs f, expecting it to end the run; returns (status, stdout, stderr).
  template <typename F>
  std::tuple<int, std::string, std::string> expect_exit(F f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Stays at -1 when f returns without throwing SystemExit, so a test expecting status 1 fails
    // in that case.
    int status = -1;
    try {
      f();
    } catch (const vantorel::SystemExit& e) {
      status = e.code();
    }
    // Capturing ends before the caller makes any check, so failure messages reach the real output.
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, out, err};
  }

  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<vantorel::Command>>> saved_;
};

}  // namespace

TEST_F(EntryPoint, NetworkCommands) {
  // The flag letters decide which checks apply: in these tests "n" marks a command that needs the
  // network, "w" one that needs a wallet and "p" one that needs a password.
  add("zz_net", "n", {});
  json options = {{"cmd", "zz_net"}, {"offline", false}, {"vantorel_path", dir_.path().string()}};
  vantorel::SimpleConfig online(options);
  auto [status, out, err] = expect_exit([&] { vantorel::handle_cmd("zz_net", online, options); });
  EXPECT_EQ(status, 1);
  // No hint about --offline for a command that needs the network.
  EXPECT_EQ(out, "Daemon not running; try 'vantorel-ltc daemon -d'\n");

  json offline_options = options;
  // Only this value differs from the first half, so the other message comes from the offline
  // setting.
  offline_options["offline"] = true;
  vantorel::SimpleConfig offline(offline_options);
  auto [status2, out2, err2] = expect_exit([&] { vantorel::handle_cmd("zz_net", offline, offline_options); });
  EXPECT_EQ(status2, 1);
  EXPECT_EQ(out2, "This command cannot be run offline\n");
}

TEST_F(EntryPoint, WalletFileAndPasswordChecks) {
  add("zz_wallet", "w", {{"wallet", nullptr}});
  add("zz_secret", "wp", {{"wallet", nullptr}, {"password", nullptr}});
  vantorel::SimpleConfig config(json{{"vantorel_path", dir_.path().string()}});
  const std::string missing = (dir_.path() / "nosuchwallet").string();

  json options = {{"cmd", "zz_wallet"}};
  // The third argument is true for a command served by a daemon and false for an offline run, as
  // the encrypted cases further down show. A missing file ends the run even with a daemon.
  auto [status, out, err] = expect_exit([&] { vantorel::init_cmdline(options, missing, true, config); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out,
            "Error: Wallet file not found.\n"
            "Type 'vantorel-ltc create' to create a new wallet, or provide a path to a wallet with the -w "
            "option\n");

  // A plain file whose keys are protected: a password command asks for it.
  const std::string plain = (dir_.path() / "plain").string();
  // The file itself is readable JSON; only its use_encryption entry says that the keys are
  // protected.
  std::ofstream(plain) << R"({"use_encryption": true, "seed_version": 18})";
  std::vector<std::string> prompts;
  vantorel::set_password_reader([&](std::string_view prompt) -> std::optional<std::string> {
    prompts.emplace_back(prompt);
    // An empty string is still an answer, unlike an empty optional, yet it must count as no
    // password and end the run.
    return std::string();
  });
  json secret = {{"cmd", "zz_secret"}};
  auto [status2, out2, err2] = expect_exit([&] { vantorel::init_cmdline(secret, plain, true, config); });
  EXPECT_EQ(status2, 1);
  EXPECT_EQ(out2, "Error: Password required\n");
  EXPECT_EQ(prompts, std::vector<std::string>{"Password:"});

  // -W answers it without a prompt.
  prompts.clear();
  json given = {{"cmd", "zz_secret"}, {"password", "pw"}};
  // Called without expect_exit: the run must go on, and a SystemExit thrown here would fail the
  // test.
  vantorel::init_cmdline(given, plain, true, config);
  EXPECT_EQ(given["password"], "pw");
  EXPECT_TRUE(prompts.empty());

  // A typed answer is stored.
  vantorel::set_password_reader([](std::string_view) -> std::optional<std::string> { return "typed"; });
  json typed = {{"cmd", "zz_secret"}};
  vantorel::init_cmdline(typed, plain, true, config);
  EXPECT_EQ(typed["password"], "typed");

  // An encrypted file needs the password offline even for a command that
  // needs no password; a daemon holds it open already.
  const std::string encrypted = (dir_.path() / "encrypted").string();
  std::ofstream(encrypted) << "QklFMQOsw6Fhbm90aGVyIGJ5dGVz";
  json offline = {{"cmd", "zz_wallet"}};
  vantorel::init_cmdline(offline, encrypted, false, config);
  // The command has the "w" flag alone, so the question comes from the state of the file and not
  // from the command.
  EXPECT_EQ(offline["password"], "typed");
  json served = {{"cmd", "zz_wallet"}};
  vantorel::init_cmdline(served, encrypted, true, config);
  // With a daemon the key must be absent altogether, which differs from the null expected for the
  // device file.
  EXPECT_FALSE(served.contains("password"));
  // A file encrypted by a device needs no typed password.
  const std::string device = (dir_.path() / "device").string();
  std::ofstream(device) << "QklFMgOsw6Fhbm90aGVyIGJ5dGVz";
  json hw = {{"cmd", "zz_wallet"}};
  vantorel::init_cmdline(hw, device, false, config);
  // The contains check must come first: indexing a missing key would insert null and make the
  // second half true by itself.
  EXPECT_TRUE(hw.contains("password") && hw["password"].is_null());
}

TEST_F(EntryPoint, NewPasswordNeedsConfirmation) {
  add("password", "wp", {{"password", nullptr}, {"new_password", nullptr}, {"wallet", nullptr}});
  vantorel::SimpleConfig config(json{{"vantorel_path", dir_.path().string()}});
  const std::string plain = (dir_.path() / "w").string();
  // An unprotected wallet has no current password to ask for, so the first prompt is already the
  // one for the new password.
  std::ofstream(plain) << R"({"use_encryption": false})";
  std::vector<std::string> answers = {"new1", "new2"};
  std::vector<std::string> prompts;
  // Hands out the prepared answers in order and records each prompt. The list must hold at least
  // as many answers as there are prompts, because front() on an empty vector is undefined.
  vantorel::set_password_reader([&](std::string_view prompt) -> std::optional<std::string> {
    prompts.emplace_back(prompt);
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  });
  json options = {{"cmd", "password"}};
  auto [status, out, err] = expect_exit([&] { vantorel::init_cmdline(options, plain, true, config); });
  EXPECT_EQ(status, 1);
  // This refusal goes to standard error, whereas "Error: Password required" above was printed on
  // standard output.
  EXPECT_EQ(err, "Error: Passwords do not match.\n");
  EXPECT_EQ(prompts, (std::vector<std::string>{"New password:", "Confirm: "}));

  answers = {"same", "same"};
  json ok = {{"cmd", "password"}};
  vantorel::init_cmdline(ok, plain, true, config);
  EXPECT_EQ(ok["new_password"], "same");
  // One answer is enough: an empty new password means none is wanted, so no confirmation is asked
  // and the value ends up null.
  answers = {""};
  json none = {{"cmd", "password"}};
  vantorel::init_cmdline(none, plain, true, config);
  EXPECT_TRUE(none["new_password"].is_null());
}

TEST_F(EntryPoint, ResultPrinting) {
  struct Case {
    json result;
    int status;
    const char* out;
    const char* err;
  };
  // Text is printed without quotes, and starting with "Error:" does not make it a failure. Null
  // prints nothing. An object whose error entry has text goes to standard error with status 1, but
  // with an empty error it is an ordinary result and is printed whole, its keys in sorted order.
  const std::vector<Case> cases = {
      {"plain text", 0, "plain text\n", ""},
      {"Error: from the client", 0, "Error: from the client\n", ""},
      {nullptr, 0, "", ""},
      {json{{"error", "wallet not loaded"}}, 1, "", "wallet not loaded\n"},
      {json{{"error", ""}, {"b", 1}}, 0, "{\n    \"b\": 1,\n    \"error\": \"\"\n}\n", ""},
      {json{{"z", 1}, {"a", true}}, 0, "{\n    \"a\": true,\n    \"z\": 1\n}\n", ""},
      {json::array({1, "x"}), 0, "[\n    1,\n    \"x\"\n]\n", ""},
      {false, 0, "false\n", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = vantorel::print_result(c.result);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The checks wait until both captures have ended, and each names the result that was printed.
    EXPECT_EQ(status, c.status) << c.result.dump();
    EXPECT_EQ(out, c.out) << c.result.dump();
    EXPECT_EQ(err, c.err) << c.result.dump();
  }
}
