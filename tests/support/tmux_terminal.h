// A program on a terminal of its own: a detached tmux session on a private
// tmux server (its socket in a temporary directory, never the user's
// server), typed at with tmux key names and read back screen by screen.
//
//   TmuxTerminal term({"/bin/cat"}, {.columns = 80, .rows = 24, .env = {"HOME=/tmp/h"}});
//   term.send_text("hello");
//   term.send_keys({"Enter"});
//   ASSERT_TRUE(term.wait_for("hello", 5s));
//   term.send_keys({"C-d"});
//   EXPECT_EQ(term.wait_exit(5s), 0);
//
// The pane stays after its program ends (remain-on-exit), so the exit
// status and the last screen can still be read.  tmux is always run with
// argument vectors; the program is started by a fixed shell script that
// takes it as arguments ("$@") and records its exit status, so no input is
// ever parsed by a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::test_support {

class TempDir;

class TmuxTerminal {
 public:
  static constexpr const char* kMissingMessage = "tmux not found (looked on PATH and at /usr/bin/tmux)";

  struct Options {
    int columns = 100;
    int rows = 30;
    // The working directory of the program (the test's own when empty).
    std::filesystem::path cwd;
    // The whole environment of the program, "NAME=value" each.  TERM, when
    // given, becomes the terminal type tmux announces (screen-256color
    // otherwise).
    std::vector<std::string> env;
  };

  // One cell row of the screen read with its attributes.
  struct StyledLine {
    std::string text;           // UTF-8, one code point per column
    std::vector<bool> reverse;  // per column: drawn in reverse video
    std::vector<std::string> styles;  // per column: the SGR parameters in force ("" plain)
  };

  static bool available();
  static std::string program_path();

  // Starts the program (argv[0] is its path or a name found on PATH by
  // tmux) in a new session.  Throws std::runtime_error when tmux fails.
  TmuxTerminal(const std::vector<std::string>& command, Options options);
  // Kills the session and the server, and with them the program.
  ~TmuxTerminal();
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // tmux key names ("Down", "Enter", "Escape", "BSpace", "C-n", "y").
  void send_keys(const std::vector<std::string>& keys);
  // The same key `times` times.
  void press(const std::string& key, int times = 1);
  // Literal text, each character typed as it stands.
  void send_text(const std::string& text);

  // The screen, one string per row (always `rows` of them, trailing blanks
  // cut by tmux).
  std::vector<std::string> capture();
  // The rows joined with line ends.
  std::string screen();
  // The screen with its attributes (capture-pane -e), decoded.
  std::vector<StyledLine> capture_styled();
  // The text of one row with its reverse-video cells only, blanks for the
  // others; for finding the highlighted item.
  static std::string reverse_text(const StyledLine& line);
  // The first column in reverse video at or after `from`, or -1 (a
  // highlighted empty field is reverse video on blanks).
  static int first_reverse(const StyledLine& line, int from = 0);

  // Polls the screen until it shows `text` (or `pred` holds) or `timeout`
  // passes; a failure carries the last screen.
  ::testing::AssertionResult wait_for(const std::string& text,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ::testing::AssertionResult wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                                      const std::string& what,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Polls until the screen no longer shows `text`.
  ::testing::AssertionResult wait_gone(const std::string& text,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Whether the program has ended.
  bool exited();
  // Its exit status once it has ended (128 + signal for a signal; -1 when
  // tmux never learnt it), or
  // nothing when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A tmux format evaluated for the pane ("#{pane_title}").
  std::string pane_format(const std::string& format);

  int columns() const { return options_.columns; }
  int rows() const { return options_.rows; }

 private:
  // Runs tmux on this terminal's server; its standard output.  Throws when
  // tmux fails, unless `check` is off.
  std::string tmux(const std::vector<std::string>& args, bool check = true);

  Options options_;
  std::unique_ptr<TempDir> dir_;
  std::string socket_;
  std::string target_;
  std::string status_file_;
  bool started_ = false;
};

}  // namespace vantorel::test_support
