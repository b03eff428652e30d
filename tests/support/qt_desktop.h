// A private desktop for end-to-end tests of the Qt front end: a virtual X
// server (Xvfb, which picks a free display itself), a private D-Bus session
// bus, the accessibility bus and its registry on it, and the programs under
// test run with that display, that bus and Qt's accessibility bridge on.
// The accessible tree is read, and buttons are pressed, by a Python helper
// over pyatspi (tests/support/qt_atspi.py); keys and clicks go through
// xdotool; screenshots are taken with xwd and turned into PNG by netpbm.
//
//   if (auto missing = QtDesktop::missing_tool(); !missing.empty()) GTEST_SKIP() << missing;
//   QtDesktop desktop;
//   const pid_t pid = desktop.start(VANTOREL_QT_BINARY, {...}, {"HOME=/tmp/h"});
//   ASSERT_TRUE(desktop.wait_for("vantorel-ltc-qt", {.role = "label", .name = "^Balance"}, 60s));
//   desktop.screenshot("MyTest", "balance");
//
// Every process is started from an argument vector (never through a
// shell), in a process group of its own, with a complete environment; the
// destructor stops what is still running (SIGTERM, a bounded wait, then
// SIGKILL), the programs under test first and Xvfb last.  The desktop's
// HOME and XDG_RUNTIME_DIR are temporary directories, so nothing of the
// user's session (bus sockets, settings) is touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json_fwd.hpp>

namespace vantorel::test_support {

class TempDir;

class QtDesktop {
 public:
  using json = nlohmann::ordered_json;

  struct Options {
    int width = 1280;
    int height = 800;
    // Where screenshots go: <artifacts>/<test>/<step>.png (a directory
    // under the system's temporary directory when empty).
    std::filesystem::path artifacts{};
  };

  // What identifies an accessible element; empty members match anything.
  // `name`, `text` and `description` are regular expressions (Python's,
  // searched, not anchored); `role` is the role's name as AT-SPI spells it
  // ("label", "push button", "status bar", "frame", "text") and must be
  // equal.  `within` is a role that one of the element's ancestors must
  // have ("status bar").
  struct Match {
    std::string role{};
    std::string name{};
    std::string text{};
    std::string description{};
    std::string within{};
  };

  // One element as the helper reports it.
  struct Element {
    std::string role;
    std::string name;
    std::string text;  // the Text interface's text, else the name
    std::string description;
    std::vector<std::string> states;
    int x = 0, y = 0, width = 0, height = 0;  // on the screen
  };

  // "" when everything needed is installed, else a message naming the
  // first missing tool, for GTEST_SKIP.
  static std::string missing_tool();

  // Starts the X server, the session bus, the accessibility bus and the
  // registry, and waits until the registry answers.  Throws
  // std::runtime_error (with the tools' output) when one does not come up.
  QtDesktop();
  explicit QtDesktop(Options options);
  ~QtDesktop();
  QtDesktop(const QtDesktop&) = delete;
  QtDesktop& operator=(const QtDesktop&) = delete;

  // ":<number>"
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // The environment every program on this desktop gets: PATH, LANG, HOME
  // (the desktop's), XDG_RUNTIME_DIR, DISPLAY, DBUS_SESSION_BUS_ADDRESS,
  // the xcb platform and Qt's accessibility switches, followed by `extra`
  // (NAME=value; a later entry replaces an earlier one of the same name,
  // and "NAME" alone removes it).
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  // Starts a program on the desktop; its standard input is the null device,
  // its output and errors go to `log` (a file in the desktop's directory
  // when empty).  The process is stopped with the desktop unless it has
  // been waited for.
  pid_t start(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env = {}, std::filesystem::path log = {});
  // The log file of a started program.
  std::filesystem::path log_of(pid_t pid) const;
  std::string log_text(pid_t pid) const;
  // Its exit status (128 + signal when killed), or nothing while it still
  // runs after `timeout`.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);
  bool running(pid_t pid);
  void send_signal(pid_t pid, int sig);

  // ---- Accessibility (through the Python helper)

  // The accessible tree of the application (JSON: role, name, text,
  // description, states, extents, children), or null when it is not on the
  // bus.
  json tree(const std::string& application);
  // Until an element matching `match` shows in the application, or the
  // time-out; on success the element is returned through `found`.  A
  // failure carries the last tree.
  ::testing::AssertionResult wait_for(const std::string& application, const Match& match,
                                      std::chrono::milliseconds timeout, Element* found = nullptr);
  // Until no element matches.
  ::testing::AssertionResult wait_gone(const std::string& application, const Match& match,
                                       std::chrono::milliseconds timeout);
  // Runs the first action ("Press") of the first push button whose name
  // matches; false when there is none.
  bool press(const std::string& application, const std::string& name_regex);
  // The text of the first element matching, or nothing.
  std::optional<std::string> read_text(const std::string& application, const Match& match);
  // Every application on the bus, by name.
  std::vector<std::string> applications();

  // ---- Keyboard and mouse (xdotool), windows

  // Types the text into the focused window.
  void type(const std::string& text);
  // xdotool key names ("Return", "ctrl+q", "Tab").
  void key(const std::vector<std::string>& keys);
  void click(int x, int y, int button = 1);
  // Moves the pointer to (x, y) within the window.
  void move_pointer(const std::string& window, int x, int y);
  // The X windows whose title matches the regular expression (POSIX
  // extended, as xdotool takes it), visible ones only.
  std::vector<std::string> windows(const std::string& title_regex);
  // Gives the window the input focus (there is no window manager to do it).
  void focus(const std::string& window);
  // The window that has the input focus ("" when none).
  std::string active_window();
  std::string window_name(const std::string& window);

  // ---- Screenshots

  // The whole screen as PNG at <artifacts>/<test>/<step>.png; the path, or
  // an empty path when taking it failed (reported as a failure).
  std::filesystem::path screenshot(const std::string& test, const std::string& step);

  // The helper program's output for these arguments (its status through
  // `status`); for tests of the harness itself.
  std::string atspi(const std::vector<std::string>& args, int* status = nullptr);

 private:
  struct Child {
    pid_t pid;
    std::string name;
    std::filesystem::path log;
    bool reaped = false;
    int status = -1;
  };
  Child* child(pid_t pid);
  const Child* child(pid_t pid) const;
  pid_t spawn(const std::string& name, const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::filesystem::path& log, int pass_fd = -1);
  // A tool run to its end (bounded); its standard output.
  std::string run_tool(const std::string& program, const std::vector<std::string>& args, int* status = nullptr,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       const std::filesystem::path& stdout_file = {}, const std::filesystem::path& stdin_file = {});
  void stop_child(Child& c, std::chrono::milliseconds grace);
  void start_services();

  Options options_;
  std::unique_ptr<TempDir> dir_;
  std::string display_;
  std::string bus_address_;
  std::vector<Child> services_;  // Xvfb, bus, accessibility bus, registry: stopped last, in reverse
  std::vector<Child> programs_;
};

}  // namespace vantorel::test_support
