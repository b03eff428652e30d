/*
 * Checks the logging tree, its console filters, line formats, log file and start-up from a
 * configuration. Loggers, levels and the log file are state of the whole process, so LoggingTest
 * resets them around every test and collects console output in lines_ through its own writer. A
 * typical test applies filters, logs through named or tagged loggers and compares what take()
 * returns. The tests outside the fixture call functions that parse, format or describe and need no
 * captured output.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/simple_config.h"
#include "core/version.h"

using namespace vantorel;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Captures the console lines; every test starts and ends with the initial
// logging state.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the writer is installed, the order that later resets in these tests
    // also follow. The writer receives a view, so each line is copied into lines_.
    reset_logging_for_tests();
    set_console_writer_for_tests([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The writer captured this fixture, so logging must be back in its initial state before the
  // fixture is destroyed.
  void TearDown() override { reset_logging_for_tests(); }

  // Hands over the captured lines and leaves lines_ empty, so the next check sees just what was
  // logged since.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  // Looks for a whole line without removing it. The writer gets lines with their line break, which
  // is added here for the comparison.
  bool shown(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line + "\n") != lines_.end();
  }

  // No lock guards this vector. The concurrent test therefore relies on the logging code calling
  // the writer from one thread at a time.
  std::vector<std::string> lines_;
};

class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::random_device rd;
    // The process id and a random number keep test processes that run at the same time out of each
    // other's directories.
    path_ = fs::temp_directory_path() /
            ("vantorel-logging-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScopedTempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal in ec, so the destructor does not throw.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A logger owner with a free choice of name and one-letter shortcut, for the shortcut filter
// tests.
struct Tagged : Logger {
  Tagged(std::string name, char tag) : Logger(std::move(name), tag) {}
};

// Logs one debug, info, warning and error line through a few loggers.
void log_everything() {
  // Three loggers times four levels give 12 lines when nothing is filtered. network.sub lies below
  // network, so a filter on the parent shows its effect on the child.
  for (const char* module : {"network", "wallet", "network.sub"}) {
    NamedLogger& l = get_logger(module);
    l.debug("debug");
    l.info("info");
    l.warning("warning");
    l.error("error");
  }
}

}  // namespace

TEST(LoggingLevels, ParseAndNames) {
  struct Case {
    const char* text;
    std::optional<LogLevel> level;
  };
  // Level names match in any case but must match whole: the trailing space in "warn " is not
  // trimmed, and unknown or empty text gives no level.
  for (const Case& c : std::vector<Case>{{"debug", LogLevel::DEBUG},
                                         {"INFO", LogLevel::INFO},
                                         {"Warning", LogLevel::WARNING},
                                         {"error", LogLevel::ERROR},
                                         {"CRITICAL", LogLevel::CRITICAL},
                                         {"warn ", std::nullopt},
                                         {"", std::nullopt},
                                         {"verbose", std::nullopt}}) {
    EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
  }
  EXPECT_STREQ(log_level_name(LogLevel::WARNING), "WARNING");
  EXPECT_STREQ(log_level_name(LogLevel::CRITICAL), "CRITICAL");
}

TEST_F(LoggingTest, TreeAndInheritedLevels) {
  // Three loggers begin with a level of their own: the root, the program logger and "logging".
  // Others take theirs from the nearest ancestor that has one.
  EXPECT_EQ(root_logger().effective_level(), LogLevel::WARNING);
  EXPECT_EQ(program_logger().name(), "vantorel_ltc");
  EXPECT_EQ(program_logger().effective_level(), LogLevel::DEBUG);
  EXPECT_EQ(get_logger("logging").effective_level(), LogLevel::INFO);
  // Addresses are compared because a name must lead to one logger object: the empty name means the
  // program logger, and a name that already has the prefix does not get it twice.
  EXPECT_EQ(&get_logger(""), &program_logger());
  EXPECT_EQ(&get_logger("vantorel_ltc.network"), &get_logger("network"));
  EXPECT_EQ(get_logger("gui.qt").name(), "vantorel_ltc.gui.qt");

  // A level set on a parent reaches the loggers below it, until one of them
  // has its own.
  NamedLogger& child = get_logger("gui.qt.main_window");
  // The reference was taken before the levels change, and it has to follow each change made above
  // it.
  EXPECT_EQ(child.effective_level(), LogLevel::DEBUG);
  get_logger("gui").set_level(LogLevel::ERROR);
  EXPECT_EQ(child.effective_level(), LogLevel::ERROR);
  EXPECT_FALSE(child.is_enabled_for(LogLevel::WARNING));
  get_logger("gui.qt").set_level(LogLevel::INFO);
  EXPECT_EQ(child.effective_level(), LogLevel::INFO);
  // NOTSET removes the program logger's own level, so the lookup goes on up to the root.
  program_logger().set_level(LogLevel::NOTSET);
  EXPECT_EQ(get_logger("wallet").effective_level(), LogLevel::WARNING);  // the root's

  reset_logging_for_tests();
  // A reset restores levels but keeps the logger objects, so the reference taken earlier is still
  // usable.
  EXPECT_EQ(child.effective_level(), LogLevel::DEBUG);
  EXPECT_EQ(get_logger("logging").effective_level(), LogLevel::INFO);
}

TEST_F(LoggingTest, DefaultConsoleShowsWarningsAndErrors) {
  log_everything();
  // The program logger lets debug through, yet only warnings and errors appear: the console has a
  // threshold of its own. Names are shown without the program prefix.
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "W | network | warning\n", "E | network | error\n",
                        "W | wallet | warning\n", "E | wallet | error\n",
                        "W | network.sub | warning\n", "E | network.sub | error\n"}));
  // Empty filters change nothing.
  apply_log_filters("", "");
  // Null and false count as no filter, as empty text does, so the same six lines appear.
  apply_log_filters(nullptr, false);
  log_everything();
  EXPECT_EQ(take().size(), 6u);
}

TEST_F(LoggingTest, VerbosityStarShowsDebugOfEveryLogger) {
  apply_log_filters("*", "");
  log_everything();
  Tagged daemon("daemon.Daemon", 'd');
  daemon.logger().debug("tick");
  // The 12 lines of log_everything and the one tick.
  EXPECT_EQ(lines_.size(), 13u);
  EXPECT_TRUE(shown("D | network | debug"));
  EXPECT_TRUE(shown("D | wallet | debug"));
  EXPECT_TRUE(shown("D | network.sub | debug"));
  EXPECT_TRUE(shown("D/d | daemon.Daemon | tick"));
}

TEST_F(LoggingTest, VerbosityThatIsNotTextCountsAsStar) {
  // A verbosity of true, as from an option given without a value, acts like "*".
  apply_log_filters(true, nullptr);
  get_logger("wallet").debug("hello");
  EXPECT_EQ(take(), std::vector<std::string>{"D | wallet | hello\n"});
}

TEST_F(LoggingTest, VerbosityLevelFilters) {
  struct Case {
    const char* verbosity;
    std::vector<std::string> expected;
  };
  // Once a verbosity is given, the console stops holding lines back at warning and the logger
  // levels decide. That is why "network=error" alone makes wallet show its debug line. In the
  // third case ERROR applies to everything, wallet is raised to info detail, and
  // network.sub=critical hides all four of its lines.
  const std::vector<Case> cases{
      {"info",
       {"I | network | info", "W | network | warning", "E | network | error", "I | wallet | info",
        "W | wallet | warning", "E | wallet | error", "I | network.sub | info",
        "W | network.sub | warning", "E | network.sub | error"}},
      // Only the named logger (and those below it) gets more detail.
      {"warning,network=debug",
       {"D | network | debug", "I | network | info", "W | network | warning", "E | network | error",
        "W | wallet | warning", "E | wallet | error", "D | network.sub | debug",
        "I | network.sub | info", "W | network.sub | warning", "E | network.sub | error"}},
      // Case-insensitive levels, empty filters skipped, names as get_logger's,
      // later filters win.
      {",ERROR,,vantorel_ltc.wallet=Info,network.sub=critical,wallet=INFO,",
       {"E | network | error", "I | wallet | info", "W | wallet | warning", "E | wallet | error"}},
      {"network=error",
       {"E | network | error", "D | wallet | debug", "I | wallet | info", "W | wallet | warning",
        "E | wallet | error", "E | network.sub | error"}},
  };
  for (const Case& c : cases) {
    // Filters set levels on shared loggers, so without a reset one case would carry over into the
    // next.
    reset_logging_for_tests();
    std::vector<std::string> got;
    set_console_writer_for_tests([&](std::string_view line) {
      // Drops the closing line break, so that the expected lists can be written without it.
      got.emplace_back(line.substr(0, line.size() - 1));
    });
    apply_log_filters(c.verbosity, "");
    log_everything();
    EXPECT_EQ(got, c.expected) << c.verbosity;
  }
}

TEST_F(LoggingTest, InvalidVerbosityFilterChangesNothing) {
  struct Case {
    const char* verbosity;
    const char* message;
  };
  // The filters are checked before the first one is applied: in the first case "info" is valid,
  // but the program logger must still be at DEBUG afterwards. The message quotes the faulty
  // filter, not the whole list.
  for (const Case& c : std::vector<Case>{
           {"info,network=debug=x", "invalid log filter: network=debug=x"},
           {"a==debug", "invalid log filter: a==debug"},
           {"loud", "invalid log filter: loud"},
           {"debug,network=", "invalid log filter: network="},
       }) {
    reset_logging_for_tests();
    try {
      apply_log_filters(c.verbosity, "");
      // Unlike FAIL, this records the failure and carries on with the remaining cases.
      ADD_FAILURE() << c.verbosity;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(program_logger().effective_level(), LogLevel::DEBUG);
    get_logger("network").info("still quiet");
  }
  EXPECT_TRUE(take().empty());
}

TEST_F(LoggingTest, ShortcutAllowList) {
  Tagged net("network.Network", 'n');
  Tagged daemon("daemon.Daemon", 'd');
  apply_log_filters("", "n");  // -V alone turns on debug too
  net.logger().debug("n debug");
  daemon.logger().debug("d debug");
  daemon.logger().warning("d warning");
  daemon.logger().error("d error");
  get_logger("wallet").info("untagged info");
  get_logger("wallet").error("untagged error");
  get_logger("logging").info("own line");
  // With an allow list, lines tagged n pass at debug level. Of the others, errors still pass, and
  // so does the info line of the "logging" logger, while the warning tagged d and the untagged
  // info line are dropped.
  EXPECT_EQ(take(), (std::vector<std::string>{"D/n | network | n debug\n",
                                              "E/d | daemon.Daemon | d error\n",
                                              "E | wallet | untagged error\n",
                                              "I | logging | own line\n"}));
}

TEST_F(LoggingTest, ShortcutDenyList) {
  Tagged net("network.Network", 'n');
  Tagged plugins("plugin.Plugins", 'p');
  // A leading ^ turns the list round: lines tagged n or p are held back and the rest pass,
  // untagged ones included.
  apply_log_filters("*", "^np");
  net.logger().info("n info");
  net.logger().error("n error");
  plugins.logger().warning("p warning");
  get_logger("wallet").debug("untagged debug");
  // The error tagged n gets through the deny list, as errors do with an allow list; the warning
  // tagged p does not.
  EXPECT_EQ(take(), (std::vector<std::string>{"E/n | network | n error\n",
                                              "D | wallet | untagged debug\n"}));
}

TEST_F(LoggingTest, ShortcutFilterOnlyOnConsole) {
  ScopedTempDir dir;
  configure_file_logging(dir.path().string());
  Tagged daemon("daemon.Daemon", 'd');
  apply_log_filters("", "n");
  // The tag d is not on the allow list, so the console drops this line while the file takes it.
  daemon.logger().info("to the file only");
  EXPECT_TRUE(take().empty());
  // The file is read while logging still has it in use, so this depends on each line being flushed
  // when it is written.
  std::ifstream in(*get_logfile_path());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The level is right-aligned to eight characters: INFO gets four spaces, after the one that
  // follows the bar.
  EXPECT_NE(content.find("|     INFO | daemon.Daemon | to the file only\n"), std::string::npos);
}

TEST_F(LoggingTest, ConsoleCanBeSilenced) {
  set_console_logging_enabled(false);
  get_logger("wallet").error("hidden");
  set_console_logging_enabled(true);
  get_logger("wallet").error("shown");
  // The line logged while the console was off is lost, not kept back for later.
  EXPECT_EQ(take(), std::vector<std::string>{"E | wallet | shown\n"});
}

TEST(LoggingFormat, RecordNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Shortening removes the program prefix and, for certain modules, the class name, so
  // verifier.SPV becomes verifier. Names without such a rule, such as lnpeer.Peer, keep their
  // class.
  for (const Case& c : std::vector<Case>{
           {"vantorel_ltc.interface.Interface.[a.example:50002]", "interface.[a.example:50002]"},
           {"vantorel_ltc.network.Network", "network"},
           {"vantorel_ltc.synchronizer.Synchronizer.[w1]", "synchronizer.[w1]"},
           {"vantorel_ltc.verifier.SPV.[w1]", "verifier.[w1]"},
           {"vantorel_ltc.gui.qt.main_window.VantorelWindow", "gui.qt.main_window"},
           // Only the first occurrence; only a leading prefix.
           {"vantorel_ltc.network.Network.[network.Network]", "network.[network.Network]"},
           {"x.vantorel_ltc.wallet", "x.vantorel_ltc.wallet"},
           {"vantorel_ltc.lnpeer.Peer", "lnpeer.Peer"},
           {"root", "root"},
       }) {
    EXPECT_EQ(shorten_record_name(c.in), c.out) << c.in;
  }
}

TEST(LoggingFormat, ConsoleAndFileLines) {
  EXPECT_EQ(format_console_line(LogLevel::INFO, "vantorel_ltc.daemon.Daemon", 'd', "started"),
            "I/d | daemon.Daemon | started");
  // A shortcut of 0 means none, so the slash and letter are left out. A bar inside the message is
  // not escaped.
  EXPECT_EQ(format_console_line(LogLevel::WARNING, "vantorel_ltc.network.Network", 0, "a | b"),
            "W | network | a | b");
  // 2024-01-02 03:04:05.000007 UTC
  const long long micros = 1704164645LL * 1000000 + 7;
  // The stamp counts microseconds since 1970 in UTC. The 7 left over after whole seconds is padded
  // to six digits, .000007.
  EXPECT_EQ(format_file_line(micros, LogLevel::DEBUG, "vantorel_ltc.interface.Interface.[s:1]", "hi"),
            "20240102T030405.000007Z |    DEBUG | interface.[s:1] | hi");
  EXPECT_EQ(format_file_line(0, LogLevel::CRITICAL, "vantorel_ltc.logging", "x"),
            "19700101T000000.000000Z | CRITICAL | logging | x");
  // 999999 microseconds still belong to second 0, so the seconds are cut off, not rounded. An
  // empty message leaves the last separator in place.
  EXPECT_EQ(format_file_line(999999, LogLevel::INFO, "root", ""),
            "19700101T000000.999999Z |     INFO | root | ");
}

namespace {
// Its diagnostic name can fail or change on demand, to show when the logger's name becomes fixed.
struct Server : Logger {
  Server() : Logger("interface.Interface", 'i') {}
  std::string diagnostic_name() const override {
    if (fail) throw std::runtime_error("no address yet");
    return address;
  }
  bool fail = false;
  std::string address = "a.example:50002";
};
// Without a diagnostic name or a shortcut, the logger keeps the plain name it was given.
struct Plain : Logger {
  Plain() : Logger("wallet.Standard_Wallet") {}
};
// Logs from inside diagnostic_name, the call that logger() makes while it is still working out the
// name.
struct Chatty : Logger {
  Chatty() : Logger("lnpeer.Peer", 'P') {}
  std::string diagnostic_name() const override {
    logger().warning("naming");  // must not recurse
    return "02ab";
  }
};
}  // namespace

TEST_F(LoggingTest, LoggerMixinNames) {
  Plain plain;
  EXPECT_EQ(plain.logger().name(), "vantorel_ltc.wallet.Standard_Wallet");

  Server server;
  server.fail = true;
  // A diagnostic name that throws does not reach the caller; a placeholder fills the brackets. The
  // placeholder is not kept, so the next call tries again.
  EXPECT_EQ(server.logger().name(),
            "vantorel_ltc.interface.Interface.[diagnostic name not yet available?]");
  server.fail = false;
  EXPECT_EQ(server.logger().name(), "vantorel_ltc.interface.Interface.[a.example:50002]");
  // Fixed on first successful use.
  server.address = "b.example:50002";
  EXPECT_EQ(server.logger().name(), "vantorel_ltc.interface.Interface.[a.example:50002]");

  server.logger().warning("lost");
  EXPECT_EQ(take(), std::vector<std::string>{"W/i | interface.[a.example:50002] | lost\n"});
  // The tag belongs to the logger, whoever logs through it.
  get_logger("interface.Interface.[a.example:50002]").error("x");
  // This line was logged through get_logger, not through server, and it still carries /i.
  EXPECT_EQ(take(), std::vector<std::string>{"E/i | interface.[a.example:50002] | x\n"});

  Chatty chatty;
  chatty.logger().warning("hello");
  EXPECT_EQ(chatty.logger().name(), "vantorel_ltc.lnpeer.Peer.[02ab]");
  // The first logger() call runs diagnostic_name, whose own warning goes out under the placeholder
  // name. That is why "naming" comes before "hello", which is logged once 02ab is known.
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "W/P | lnpeer.Peer.[diagnostic name not yet available?] | naming\n",
                        "W/P | lnpeer.Peer.[02ab] | hello\n"}));
}

TEST_F(LoggingTest, ExceptionKindAndText) {
  NamedLogger& l = get_logger("wallet");
  try {
    throw ValueError("bad value");
  } catch (...) {
    // Without a second argument, exception() describes the exception being handled, so it has to
    // be called inside the catch block.
    l.exception("while loading");
  }
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    l.exception("failed");
  }
  try {
    try {
      throw NotEnoughFunds();
    } catch (...) {
      // Throws the logic_error with NotEnoughFunds attached, which gives a chain of two for the
      // log line.
      std::throw_with_nested(std::logic_error("outer"));
    }
  } catch (...) {
    l.exception("nested");
  }
  try {
    throw 42;
  } catch (...) {
    l.exception("odd");
  }
  // An explicit null says there is no exception, and the message stands alone.
  l.exception("no exception", nullptr);
  // Each record arrives as one piece even when it spans several lines. The outer exception comes
  // first and its cause after "Caused by". A thrown int has no text, so its type name is all that
  // is shown.
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "E | wallet | while loading\nValueError: bad value\n",
                        "E | wallet | failed\nstd::runtime_error: boom\n",
                        "E | wallet | nested\nstd::logic_error: outer\n"
                        "Caused by NotEnoughFunds: Insufficient funds\n",
                        "E | wallet | odd\nint\n",
                        "E | wallet | no exception\n"}));
}

TEST_F(LoggingTest, ConcurrentLoggingKeepsLinesWhole) {
  apply_log_filters("*", "");
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      NamedLogger& l = get_logger("thread" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 2) get_logger("shared").set_level(LogLevel::DEBUG);
        l.debugf("line {}", i);
      }
    });
  }
  // lines_ may be read only after all writers have finished.
  for (auto& th : threads) th.join();
  // Six threads with 300 lines each make 1800; a lower count means lost lines.
  ASSERT_EQ(lines_.size(), static_cast<size_t>(kThreads * kLines));
  // \d allows one digit for the thread number, enough for up to ten threads.
  const std::regex line_re(R"(D \| thread\d \| line \d+\n)");
  for (const std::string& line : lines_) EXPECT_TRUE(std::regex_match(line, line_re)) << line;
}

TEST_F(LoggingTest, LogFileKeepsTenNewestPlusNewOne) {
  ScopedTempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  std::vector<std::string> old;
  // Eleven old files, one per day and each with its own number from 101 to 111: one more than the
  // ten that are kept.
  for (int day = 1; day <= 11; ++day)
    old.push_back(fmt::format("vantorel_ltc_log_202001{:02d}T120000Z_{}.log", day, 100 + day));
  // Shuffled creation order: the names decide, not the file times.
  std::vector<std::string> shuffled = old;
  // The fixed seed gives the same order on each run, so a failure can be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const auto& name : shuffled) std::ofstream(logs / name) << "old\n";
  // Neither of these two files has the form of a log file name, though the second shares the
  // prefix. The clean-up must leave both alone.
  std::ofstream(logs / "other.log") << "kept\n";
  std::ofstream(logs / "vantorel_ltc_log_notes.txt") << "kept\n";

  configure_file_logging(logs.string());
  ASSERT_TRUE(get_logfile_path().has_value());
  const fs::path created = *get_logfile_path();
  EXPECT_EQ(created.parent_path(), logs);
  // The name holds a UTC time stamp and the process id, so the pattern is built with the id of
  // this process.
  const std::string expected_name_re =
      R"(vantorel_ltc_log_\d{8}T\d{6}Z_)" + std::to_string(::getpid()) + R"(\.log)";
  EXPECT_TRUE(std::regex_match(created.filename().string(), std::regex(expected_name_re)))
      << created;
  // The log file may be read and written by its owner and by nobody else.
  EXPECT_EQ(fs::status(created).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(logs)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // Expected are the files of days 2 to 11, the new log file and the two unrelated ones, 13 in
  // all. Both lists are sorted because a directory is listed in no set order.
  std::vector<std::string> expected(old.begin() + 1, old.end());  // the oldest is gone
  expected.push_back(created.filename().string());
  expected.push_back("other.log");
  expected.push_back("vantorel_ltc_log_notes.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  // The file takes debug lines of every logger in the file format; the
  // console still shows warnings only.
  get_logger("network").debug("to file");
  get_logger("wallet").warning("to both");
  EXPECT_EQ(take(), std::vector<std::string>{"W | wallet | to both\n"});

  // Once per process.
  configure_file_logging(logs.string());
  // A second call keeps the path and makes no further file: the count stays at 13.
  EXPECT_EQ(get_logfile_path(), created.string());
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 13);

  std::ifstream in(created);
  std::vector<std::string> file_lines;
  for (std::string line; std::getline(in, line);) file_lines.push_back(line);
  // Exactly two lines: the debug line that the console hid and the warning that went to both.
  ASSERT_EQ(file_lines.size(), 2u);
  const std::regex file_re(R"(\d{8}T\d{6}\.\d{6}Z \|    DEBUG \| network \| to file)");
  EXPECT_TRUE(std::regex_match(file_lines[0], file_re)) << file_lines[0];
  EXPECT_NE(file_lines[1].find(" |  WARNING | wallet | to both"), std::string::npos);

  // A reset also forgets the log file. Since it is set up once per process, this is what lets
  // another test have its own.
  reset_logging_for_tests();
  EXPECT_FALSE(get_logfile_path().has_value());
}

TEST_F(LoggingTest, LogFileInMissingDirectoryIsCreated) {
  ScopedTempDir dir;
  // Neither data nor logs exists yet, so both levels have to be created.
  configure_file_logging((dir.path() / "data" / "logs").string());
  ASSERT_TRUE(get_logfile_path().has_value());
  EXPECT_TRUE(fs::exists(*get_logfile_path()));
}

TEST_F(LoggingTest, StartBanner) {
  // These filters would hide untagged info lines, but the banner still appears because it goes
  // through the "logging" logger.
  apply_log_filters("warning", "d");
  log_start_banner("warning", "d");
  const auto got = take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], fmt::format("I | logging | Vantorel-LTC version: 4.0.9.3 - {} - {}\n",
                                VANTOREL_WEBSITE, VANTOREL_SOURCE_REPOSITORY));
  // Only the end of this line is compared, using the same function that describes the platform, so
  // the test does not depend on the machine.
  EXPECT_NE(got[1].find(". On platform: " + describe_os_version() + "\n"), std::string::npos);
  EXPECT_EQ(got[2], "I | logging | Logging to file: (none)\n");
  EXPECT_EQ(got[3], "I | logging | Log filters: verbosity 'warning', verbosity_shortcuts 'd'\n");

  // Filter values print by kind: text in quotes, a boolean bare. This shows whether an option was
  // given a value.
  log_start_banner(true, "");
  EXPECT_EQ(take().back(), "I | logging | Log filters: verbosity true, verbosity_shortcuts ''\n");
}

TEST(LoggingOs, DescribeOsVersion) {
  const std::string text = describe_os_version();
  EXPECT_EQ(text.find('\n'), std::string::npos);
#ifdef __linux__
  // rfind from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(text.rfind("Linux-", 0), 0u) << text;
#endif
}

TEST_F(LoggingTest, ConfigureLoggingFromConfiguration) {
  ScopedTempDir dir;
  const fs::path datadir = dir.path() / "data";
  // Stands for reading the user's configuration file and returns an empty object, so settings on
  // the machine cannot change the test.
  const auto no_file = [](const std::optional<std::string>&) { return ojson::object(); };
  {
    // -V d -v info, with a log file in the data directory.
    SimpleConfig config(ojson{{"vantorel_path", datadir.string()},
                              {"verbosity", "info"},
                              {"verbosity_shortcuts", "d"},
                              {"log_to_file", true}},
                        no_file);
    // Discards lines logged while the configuration was built, so that the banner is exactly the
    // four lines counted below.
    take();
    configure_logging(config);
  }
  // The configuration object is gone by now; logging has to go on without it.
  ASSERT_TRUE(get_logfile_path().has_value());
  EXPECT_EQ(fs::path(*get_logfile_path()).parent_path(), datadir / "logs");
  const auto banner = take();
  ASSERT_EQ(banner.size(), 4u);
  EXPECT_EQ(banner[2], "I | logging | Logging to file: " + *get_logfile_path() + "\n");
  EXPECT_EQ(banner[3], "I | logging | Log filters: verbosity 'info', verbosity_shortcuts 'd'\n");
  Tagged daemon("daemon.Daemon", 'd');
  daemon.logger().info("shown");
  daemon.logger().debug("below info");
  get_logger("wallet").warning("untagged");
  // One line of three passes: the debug line is below info, and the untagged warning is not on the
  // allow list "d".
  EXPECT_EQ(take(), std::vector<std::string>{"I/d | daemon.Daemon | shown\n"});

  // Defaults: the console stays at warnings, no file.
  reset_logging_for_tests();
  // Installed again after the reset, so that lines_ goes on receiving the console lines.
  set_console_writer_for_tests([this](std::string_view line) { lines_.emplace_back(line); });
  SimpleConfig plain(ojson{{"vantorel_path", datadir.string()}}, no_file);
  configure_logging(plain);
  EXPECT_FALSE(get_logfile_path().has_value());
  get_logger("wallet").info("hidden");
  get_logger("wallet").warning("shown");
  EXPECT_EQ(take(), std::vector<std::string>{"W | wallet | shown\n"});

  // A bad filter stops the set-up.
  SimpleConfig bad(ojson{{"vantorel_path", datadir.string()}, {"verbosity", "a=b=c"}}, no_file);
  // The text a=b=c has two equals signs. The ValueError must come out of configure_logging instead
  // of being swallowed there.
  try {
    configure_logging(bad);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid log filter: a=b=c");
  }
}
