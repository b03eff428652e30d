/*
 * Runs a program in a detached tmux session of fixed size, types keys into it and reads back what
 * its screen shows. Each terminal has its own tmux server, reached through a socket in a temporary
 * directory, which the destructor shuts down. Every action is a separate tmux command sent through
 * tmux(), and the waiting methods poll by repeating such commands until a deadline. The exit
 * status comes first from a file written by a wrapper shell, with tmux's own pane state as the
 * second source.
 */
#include "tests/support/tmux_terminal.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/program_runner.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vantorel::test_support {

namespace {

// A final newline adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives
// three lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Matches the name with its "=", so TERM does not match TERMINFO. An unset and an empty variable
// both give "".
std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "";
}

std::string join_screen(const std::vector<std::string>& lines) {
  std::string all;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    all += lines[i];
    all += '\n';
  }
  return all;
}

// Folds one SGR parameter list into the reverse flag and the style text.
void apply_sgr(const std::string& params, bool& reverse, std::string& style) {
  std::vector<std::string> codes;
  std::string code;
  for (char c : params) {
    if (c == ';') {
      codes.push_back(code);
      code.clear();
    } else {
      code += c;
    }
  }
  codes.push_back(code);
  // An empty code counts as 0, so the bare sequence ESC[m resets too. Other codes are appended in
  // order: "1" followed by "31" leaves the style "1;31".
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string& c = codes[i];
    if (c.empty() || c == "0") {
      reverse = false;
      style.clear();
      continue;
    }
    if (c == "7") reverse = true;
    if (c == "27") reverse = false;
    if (!style.empty()) style += ';';
    style += c;
  }
}

}  // namespace

std::string TmuxTerminal::program_path() {
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    std::size_t start = 0;
    // An empty PATH entry is skipped, not taken as the current directory. For "/a:/b" the starts
    // are 0 and 3, and the next one, 6, lies past the size 5 and ends the loop.
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "tmux";
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  if (::access("/usr/bin/tmux", X_OK) == 0) return "/usr/bin/tmux";
  return "";
}

bool TmuxTerminal::available() { return !program_path().empty(); }

TmuxTerminal::TmuxTerminal(const std::vector<std::string>& command, Options options)
    : options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
  if (command.empty()) throw std::invalid_argument("TmuxTerminal: no command");
  if (program_path().empty()) throw std::runtime_error(kMissingMessage);
  // The private socket keeps the session name from clashing with other tmux servers and limits
  // kill-server to this one.
  socket_ = (dir_->path() / "sock").string();
  target_ = "vt";
  std::string term = env_value(options_.env, "TERM");
  if (term.empty()) term = "screen-256color";
  const fs::path conf = dir_->path() / "tmux.conf";
  {
    // The inner block closes the stream, so the file is complete before tmux reads it.
    std::ofstream out(conf);
    // Without remain-on-exit the pane would close with the program, and its last screen could no
    // longer be captured.
    out << "set-option -g remain-on-exit on\n"
        << "set-option -g remain-on-exit-format \"\"\n"  // keeps the last screen as it was
        << "set-option -g status off\n"
        << "set-option -g default-terminal \"" << term << "\"\n"
        << "set-option -g history-limit 200\n"
        << "set-option -sg escape-time 0\n";
  }
  // The configuration is read when the server starts, that is by this
  // first command, before the program can end.
  std::vector<std::string> args{"-f", conf.string(), "new-session", "-d", "-s", target_,
                                "-x", std::to_string(options_.columns), "-y", std::to_string(options_.rows)};
  const fs::path cwd = options_.cwd.empty() ? fs::current_path() : options_.cwd;
  args.insert(args.end(), {"-c", cwd.string()});
  // A fixed shell script runs the program from its argument vector and
  // keeps its exit status in a file: tmux itself sometimes misses the end
  // of a pane's process and never learns the status.
  status_file_ = (dir_->path() / "status").string();
  // The "sh" after the script becomes $0 and the status file $1; after the shift, "$@" is exactly
  // the command, so its arguments need no quoting.
  args.insert(args.end(), {"--", "/bin/sh", "-c", "f=$1; shift; \"$@\"; s=$?; echo $s > \"$f\"; exit $s", "sh",
                           status_file_});
  args.insert(args.end(), command.begin(), command.end());
  tmux(args);
  started_ = true;
}

TmuxTerminal::~TmuxTerminal() {
  if (started_) tmux({"kill-server"}, false);
}

// With `check`, a non-zero status throws with the command and its output; the destructor passes
// false, as the server may already be gone.
std::string TmuxTerminal::tmux(const std::vector<std::string>& args, bool check) {
  std::vector<std::string> full{"-S", socket_};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<std::string> env = options_.env;
  // tmux sets TMUX inside its panes; it is removed so that tests started from within tmux do not
  // pass the outer session on.
  env.erase(std::remove_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("TMUX=", 0) == 0; }),
            env.end());
  const Outcome r = run_program(program_path(), full, env, "", Stdin::Null);
  if (check && r.status != 0) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    throw std::runtime_error("tmux" + joined + " failed (" + std::to_string(r.status) + "): " + r.err + r.out);
  }
  return r.out;
}

void TmuxTerminal::send_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"send-keys", "-t", target_};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

// Sends all repeats in one tmux command, which avoids starting a process for each key.
void TmuxTerminal::press(const std::string& key, int times) {
  if (times <= 0) return;
  send_keys(std::vector<std::string>(static_cast<std::size_t>(times), key));
}

void TmuxTerminal::send_text(const std::string& text) {
  if (text.empty()) return;
  // With -l the text is typed literally, so "Enter" arrives as five letters and not as the key;
  // "--" lets the text begin with a dash.
  tmux({"send-keys", "-t", target_, "-l", "--", text});
}

std::vector<std::string> TmuxTerminal::capture() {
  std::vector<std::string> lines = split_lines(tmux({"capture-pane", "-p", "-t", target_}));
  // Pads or cuts to the configured height, so callers may index any row from 0 to rows - 1.
  lines.resize(static_cast<std::size_t>(options_.rows));
  return lines;
}

std::string TmuxTerminal::screen() { return join_screen(capture()); }

// Turns tmux's escape sequences into attributes for each character. `reverse` and `styles` get one
// entry per UTF-8 character, while `text` grows by the character's bytes: "é" adds two bytes and
// one entry.
std::vector<TmuxTerminal::StyledLine> TmuxTerminal::capture_styled() {
  const std::vector<std::string> raw = split_lines(tmux({"capture-pane", "-p", "-e", "-t", target_}));
  std::vector<StyledLine> lines;
  bool reverse = false;  // attributes carry over line ends in tmux's output
  std::string style;
  for (const std::string& r : raw) {
    StyledLine line;
    for (std::size_t i = 0; i < r.size();) {
      const unsigned char c = static_cast<unsigned char>(r[i]);
      // Parameters run up to a final byte from 0x40 to 0x7e. For ESC[1;7m at i = 0, j stops at 5,
      // the parameters are "1;7" and reading goes on at 6. Sequences that do not end in "m" are
      // dropped.
      if (c == 0x1b && i + 1 < r.size() && r[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < r.size() && !(r[j] >= 0x40 && r[j] <= 0x7e)) ++j;
        if (j < r.size() && r[j] == 'm') apply_sgr(r.substr(i + 2, j - i - 2), reverse, style);
        i = j + 1;
        continue;
      }
      if (c == 0x1b) {  // another sequence: skip its introducer
        i += 2;
        continue;
      }
      // The lead byte gives the length of the UTF-8 sequence, so a character is never split.
      std::size_t len = 1;
      if (c >= 0xf0) len = 4;
      else if (c >= 0xe0) len = 3;
      else if (c >= 0xc0) len = 2;
      line.text += r.substr(i, len);
      line.reverse.push_back(reverse);
      line.styles.push_back(style);
      i += len;
    }
    lines.push_back(std::move(line));
  }
  lines.resize(static_cast<std::size_t>(options_.rows));
  return lines;
}

// Characters that are not reversed become spaces, which keeps the position of the rest: "ab cd"
// with only "cd" reversed gives three spaces and "cd". Trailing spaces are cut, even reversed
// ones.
std::string TmuxTerminal::reverse_text(const StyledLine& line) {
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.text.size();) {
    const unsigned char c = static_cast<unsigned char>(line.text[i]);
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (column < line.reverse.size() && line.reverse[column]) out += line.text.substr(i, len);
    else out += ' ';
    i += len;
    ++column;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The result indexes `reverse`, so it counts characters and not bytes of the text. A negative
// `from` starts at 0; -1 means none was found.
int TmuxTerminal::first_reverse(const StyledLine& line, int from) {
  for (std::size_t c = static_cast<std::size_t>(std::max(from, 0)); c < line.reverse.size(); ++c)
    if (line.reverse[c]) return static_cast<int>(c);
  return -1;
}

::testing::AssertionResult TmuxTerminal::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  // Rows are joined with newlines, so a text that wraps onto the next row is not found.
  return wait_for([&](const std::vector<std::string>& lines) { return join_screen(lines).find(text) != std::string::npos; },
                  "\"" + text + "\"", timeout);
}

::testing::AssertionResult TmuxTerminal::wait_gone(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::vector<std::string>& lines) { return join_screen(lines).find(text) == std::string::npos; },
                  "no \"" + text + "\"", timeout);
}

::testing::AssertionResult TmuxTerminal::wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                                                  const std::string& what, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    // Captures before looking at the clock, so the predicate runs at least once even with a zero
    // timeout, and the failure message shows the very screen that was last tested.
    lines = capture();
    if (pred(lines)) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "the screen did not show " << what << " within " << timeout.count()
                                       << " ms; last screen (" << options_.columns << "x" << options_.rows
                                       << "):\n" << join_screen(lines);
}

// Trailing newlines are removed because tmux ends its output with one, and callers compare the
// value exactly.
std::string TmuxTerminal::pane_format(const std::string& format) {
  std::string out = tmux({"display-message", "-p", "-t", target_, format});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool TmuxTerminal::exited() { return fs::exists(status_file_) || pane_format("#{pane_dead}") == "1"; }

std::optional<int> TmuxTerminal::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::ifstream in(status_file_);
      int status = -1;
      // The shell creates the file before writing the number, so a failed read means not yet and
      // the loop goes on.
      if (in >> status) return status;
    }
    const std::string state = pane_format("#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}");
    if (state.rfind("1:", 0) == 0) {
      // "1:3:" gives status 3. "1::9" has no status but signal 9 and gives 137, the 128 + signal
      // form that shells use as well.
      const std::string rest = state.substr(2);
      const std::size_t colon = rest.find(':');
      const std::string status = rest.substr(0, colon);
      const std::string signal = colon == std::string::npos ? "" : rest.substr(colon + 1);
      if (!status.empty()) return std::stoi(status);
      if (!signal.empty()) return 128 + std::stoi(signal);
      // The terminal closed before the process was reaped: the status
      // follows shortly.
      if (std::chrono::steady_clock::now() >= deadline) return -1;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      // No value means the program still runs at the deadline, whereas the -1 above means it ended
      // without a known status.
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace vantorel::test_support
