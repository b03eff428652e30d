/*
 * Runs Qt programs on a private desktop, made of a virtual X display, a session bus, an
 * accessibility bus and its registry, and lets a test drive them. start_services brings these up
 * in that order, because environment() passes the display and bus address found so far to whatever
 * starts next. Programs are searched and read through a Python helper on the accessibility bus,
 * while keys, pointer and screenshots go through command-line tools; both kinds run to their end
 * in run_tool. Long-lived children come from spawn and are recorded as services or programs, so
 * that they can be waited for, signalled and stopped, programs before services.
 */
#include "tests/support/qt_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/test_util.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vantorel::test_support {

namespace {

// Full paths, because posix_spawn does not search PATH. missing_tool checks the same constants
// that the calls below use.
constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kDbusSend = "/usr/bin/dbus-send";
constexpr const char* kSessionConf = "/usr/share/dbus-1/session.conf";
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kRegistry = "/usr/libexec/at-spi2-registryd";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kXwd = "/usr/bin/xwd";
constexpr const char* kXwdToPnm = "/usr/bin/xwdtopnm";
constexpr const char* kPnmToPng = "/usr/bin/pnmtopng";

// Beside this file in the source tree (the fixtures' sibling).
std::string helper_script() { return (fs::path(VANTOREL_FIXTURES).parent_path() / "support" / "qt_atspi.py").string(); }

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A file that cannot be opened gives "", which lets failure messages quote a log that may not
// exist.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the end of a log, where the cause of a failure usually stands: tail("abcdef", 4) gives
// "...cdef".
std::string tail(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Reads one line from `fd` within `limit` (without its line end); "" on
// time-out or end of file.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // One deadline for the whole line, so a writer that trickles single bytes cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal only interrupts the wait; the next turn works out the time left again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char c;
    // One byte at a time, so nothing after the line end is taken from the descriptor.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Text cut off by end of file is dropped, so a half-written line is not taken for a whole one.
    if (n <= 0) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// "TZ=UTC" gives "TZ". Without a '=' find returns npos and the whole entry is the name, which is
// how merge_env reads a removal.
std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// `base` with `extra` applied: NAME=value sets, NAME alone removes.
std::vector<std::string> merge_env(std::vector<std::string> base, const std::vector<std::string>& extra) {
  // Applied in order, so the last entry for a name wins. "LANG=C" replaces the old value, "LANG="
  // leaves an empty one and "LANG" drops the variable.
  for (const std::string& e : extra) {
    const std::string name = env_name(e);
    std::erase_if(base, [&](const std::string& b) { return env_name(b) == name; });
    if (e.find('=') != std::string::npos) base.push_back(e);
  }
  return base;
}

// Keys absent from the helper's answer leave empty strings, and the position is taken only from an
// array of exactly four numbers: x, y, width, height.
QtDesktop::Element element_of(const nlohmann::ordered_json& j) {
  QtDesktop::Element e;
  e.role = j.value("role", std::string());
  e.name = j.value("name", std::string());
  e.text = j.value("text", std::string());
  e.description = j.value("description", std::string());
  if (j.contains("states"))
    for (const auto& s : j.at("states")) e.states.push_back(s.get<std::string>());
  if (j.contains("extents") && j.at("extents").is_array() && j.at("extents").size() == 4) {
    e.x = j.at("extents")[0].get<int>();
    e.y = j.at("extents")[1].get<int>();
    e.width = j.at("extents")[2].get<int>();
    e.height = j.at("extents")[3].get<int>();
  }
  return e;
}

// Empty fields add no condition, so a default Match puts no limit on the search. Each value is an
// argument of its own, so spaces and quotes need no escaping.
std::vector<std::string> match_args(const QtDesktop::Match& m) {
  std::vector<std::string> args;
  if (!m.role.empty()) args.insert(args.end(), {"--role", m.role});
  if (!m.name.empty()) args.insert(args.end(), {"--name", m.name});
  if (!m.text.empty()) args.insert(args.end(), {"--text", m.text});
  if (!m.description.empty()) args.insert(args.end(), {"--description", m.description});
  if (!m.within.empty()) args.insert(args.end(), {"--within", m.within});
  return args;
}

// Names the conditions for failure messages: role "button" and name "OK" become: role "button",
// name "OK".
std::string describe(const QtDesktop::Match& m) {
  std::string out;
  auto add = [&](const char* what, const std::string& v) {
    if (v.empty()) return;
    if (!out.empty()) out += ", ";
    out += std::string(what) + " \"" + v + "\"";
  };
  add("role", m.role);
  add("name", m.name);
  add("text", m.text);
  add("description", m.description);
  add("within", m.within);
  return out.empty() ? "any element" : out;
}

// The tree as indented lines "role 'name' [text]", for failure messages.
void outline(const nlohmann::ordered_json& node, int depth, std::string& out) {
  if (!node.is_object()) return;
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + node.value("role", std::string()) + " '" +
         node.value("name", std::string()) + "'";
  const std::string text = node.value("text", std::string());
  // The text is printed only where it differs from the name, which keeps labels from appearing
  // twice.
  if (text != node.value("name", std::string())) out += " [" + text + "]";
  out += "\n";
  if (node.contains("children"))
    for (const auto& c : node.at("children")) outline(c, depth + 1, out);
}

// Pointers to the strings for exec, ending in a null pointer.  The
// strings must outlive the result.
std::vector<char*> exec_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Default signal handling in the child, whatever the test program blocks;
// with `own_group` a process group of its own, so that stopping it
// reaches what it spawned.
void child_signal_attrs(posix_spawnattr_t& attr, bool own_group) {
  // Blocked and ignored signals are inherited across exec. An empty mask and a full default set
  // undo both, so that a child can be ended with SIGTERM whatever the test program had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    // Group 0 means a new group whose id is the child's own pid; stop_child relies on that when it
    // signals -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
}

}  // namespace

// Returns "" when all is there, otherwise a sentence naming the first thing missing and its
// package, which a test can show as its reason to skip.
std::string QtDesktop::missing_tool() {
  const std::pair<const char*, const char*> tools[] = {
      {kXvfb, "xvfb"},
      {kDbusDaemon, "dbus"},
      {kDbusSend, "dbus"},
      {kBusLauncher, "at-spi2-core"},
      {kRegistry, "at-spi2-core"},
      {kPython, "python3"},
      {kXdotool, "xdotool"},
      {kXwd, "x11-apps"},
      {kXwdToPnm, "netpbm"},
      {kPnmToPng, "netpbm"},
  };
  for (const auto& [path, package] : tools)
    if (!executable(path)) return std::string(path) + " not found (Debian package " + package + ")";
  if (!fs::exists(kSessionConf)) return std::string(kSessionConf) + " not found (Debian package dbus)";
  // pyatspi and its GObject bindings.
  const pid_t pid = [] {
    // Whether the module and its bindings load cannot be told from a file's presence, so Python is
    // asked to import it. Its output is discarded and only the exit status counts.
    std::vector<std::string> argv{kPython, "-c", "import pyatspi"};
    std::vector<char*> cargv = exec_strings(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    char* no_env[] = {nullptr};
    if (posix_spawn(&child, kPython, &actions, nullptr, cargv.data(), no_env) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }();
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "pyatspi not importable by /usr/bin/python3 (Debian package python3-pyatspi)";
  return "";
}

QtDesktop::QtDesktop() : QtDesktop(Options{}) {}

QtDesktop::QtDesktop(Options options) : options_(options), dir_(std::make_unique<TempDir>()) {
  // Both directories must exist before the first service starts, since environment() names them as
  // HOME and XDG_RUNTIME_DIR.
  fs::create_directories(dir_->path() / "home");
  fs::create_directories(dir_->path() / "run");
  // The runtime directory must be accessible to its owner alone, as the XDG rules ask.
  fs::permissions(dir_->path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  try {
    start_services();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the services already started are
    // stopped here, the newest first.
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) stop_child(*it, 2s);
    throw;
  }
}

QtDesktop::~QtDesktop() {
  // Programs go first, while the display and the buses they are connected to still exist. They get
  // a longer grace than the services to finish their own shutdown.
  for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) stop_child(*it, 10s);
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) stop_child(*it, 3s);
}

std::vector<std::string> QtDesktop::environment(const std::vector<std::string>& extra) const {
  // Built from nothing rather than copied from the test's environment, so the developer's own
  // display, session bus and home directory do not leak into the programs.
  std::vector<std::string> env{"PATH=/usr/bin:/bin",
                               "LANG=C.UTF-8",
                               "HOME=" + (dir_->path() / "home").string(),
                               "XDG_RUNTIME_DIR=" + (dir_->path() / "run").string(),
                               "QT_QPA_PLATFORM=xcb",
                               "QT_ACCESSIBILITY=1",
                               "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
  // Empty until start_services has learnt them, so each service sees just what was up before it.
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  // The time zone, and the settings of a sanitizer run (its sanitizer
  // options and its choice of no OpenGL integration), reach the programs too.
  for (const char* name :
       {"TZ", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "QT_XCB_GL_INTEGRATION"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  // Applied last, so a caller can override or remove any of the settings above.
  return merge_env(std::move(env), extra);
}

pid_t QtDesktop::spawn(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const fs::path& log, int pass_fd) {
  // Starts a child and returns without waiting. The caller has to record the pid in services_ or
  // programs_, otherwise the destructor does not stop it.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv = exec_strings(argv);
  std::vector<std::string> envs = env;
  std::vector<char*> cenv = exec_strings(envs);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps earlier text when a caller names the same log for two programs. Standard error
  // then joins the same descriptor.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child gets it as descriptor 3, the number that the -displayfd and --print-address
  // arguments name.
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  child_signal_attrs(attr, /*own_group=*/true);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) throw std::runtime_error("cannot start " + name + " (" + program + "): " + std::strerror(rc));
  return pid;
}

void QtDesktop::start_services() {
  // A function rather than a stored list: each call picks up the display and bus address set since
  // the last one.
  const auto base_env = [&] { return environment(); };

  // Xvfb writes the display number it chose to the descriptor it is given.
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const fs::path log = dir_->path() / "xvfb.log";
    // Width, height and colour depth: 1280 by 800 would give "1280x800x24".
    const std::string screen = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
    pid_t pid = -1;
    try {
      pid = spawn("Xvfb", kXvfb, {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                  base_env(), log, fds[1]);
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[1]);
    // Recorded before the answer is read, so that a failure below still has it stopped. With the
    // parent's write end closed, a server that dies early gives end of file at once instead of
    // using up the 20 s.
    services_.push_back({pid, "Xvfb", log});
    const std::string number = read_line(fds[0], 20s);
    ::close(fds[0]);
    // An error or a time-out arrives as "", and anything but digits cannot name a display.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
      throw std::runtime_error("Xvfb gave no display number: " + tail(file_text(log), 2000));
    display_ = ":" + number;
  }

  // The private session bus prints its address once it listens.
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const fs::path log = dir_->path() / "session-bus.log";
    pid_t pid = -1;
    try {
      // --nofork keeps the daemon in the process whose pid is held, so stopping that pid stops the
      // bus.
      pid = spawn("session bus", kDbusDaemon,
                  {"--nofork", "--print-address=3", std::string("--config-file=") + kSessionConf}, base_env(), log,
                  fds[1]);
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[1]);
    services_.push_back({pid, "session bus", log});
    bus_address_ = read_line(fds[0], 20s);
    ::close(fds[0]);
    if (bus_address_.empty())
      throw std::runtime_error("the session bus gave no address: " + tail(file_text(log), 2000));
  }

  // The accessibility bus: its launcher owns org.a11y.Bus on the session
  // bus and starts a bus of its own; then the registry on that bus.
  {
    const fs::path log = dir_->path() / "a11y-bus.log";
    const pid_t pid = spawn("accessibility bus", kBusLauncher, {"--launch-immediately", "--a11y=1"}, base_env(), log);
    services_.push_back({pid, "accessibility bus", log});
    std::string address;
    // No descriptor tells when the launcher is ready, so the session bus is asked until a reply
    // holds a "unix:" address. Early calls may fail while org.a11y.Bus has no owner yet; they
    // simply lead to another try.
    const bool up = wait_until(
        [&] {
          int status = -1;
          const std::string out = run_tool(kDbusSend,
                                           {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                            "org.a11y.Bus.GetAddress"},
                                           &status, 5s);
          if (status == 0 && out.find("unix:") != std::string::npos) address = out;
          return !address.empty();
        },
        20s, 100ms);
    if (!up) throw std::runtime_error("the accessibility bus did not come up: " + tail(file_text(log), 2000));
  }
  {
    const fs::path log = dir_->path() / "registry.log";
    const pid_t pid = spawn("accessibility registry", kRegistry, {}, base_env(), log);
    services_.push_back({pid, "accessibility registry", log});
    int status = -1;
    // The helper's 20 s lie well inside the 120 s that atspi allows, so it can report its own
    // failure before being killed.
    const std::string out = atspi({"ready", "--timeout", "20"}, &status);
    if (status != 0)
      throw std::runtime_error("the accessibility registry does not answer: " + out + "\n" +
                               tail(file_text(log), 2000));
  }
}

pid_t QtDesktop::start(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, fs::path log) {
  if (log.empty())
    log = dir_->path() / (fs::path(program).filename().string() + "-" + std::to_string(programs_.size()) + ".log");
  const pid_t pid = spawn(fs::path(program).filename().string(), program, args, environment(extra_env), log);
  programs_.push_back({pid, fs::path(program).filename().string(), log});
  return pid;
}

// Looks among programs and services alike; null for a pid that was not started here, which the
// callers test for.
QtDesktop::Child* QtDesktop::child(pid_t pid) {
  for (auto& c : programs_)
    if (c.pid == pid) return &c;
  for (auto& c : services_)
    if (c.pid == pid) return &c;
  return nullptr;
}

// The cast is sound because the other overload changes nothing; it only lacks the const.
const QtDesktop::Child* QtDesktop::child(pid_t pid) const { return const_cast<QtDesktop*>(this)->child(pid); }

fs::path QtDesktop::log_of(pid_t pid) const {
  const Child* c = child(pid);
  return c ? c->log : fs::path();
}

// For an unknown pid log_of gives an empty path, which cannot be opened, so the result is "".
std::string QtDesktop::log_text(pid_t pid) const { return file_text(log_of(pid)); }

std::optional<int> QtDesktop::wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  Child* c = child(pid);
  if (!c) return std::nullopt;
  // The system hands out an exit status once only. The stored one answers later calls, which would
  // otherwise find no such child.
  if (c->reaped) return c->status;
  const bool ended = wait_until(
      [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          c->reaped = true;
          // Same encoding as a shell: exit code 3 stays 3, death by SIGTERM (15) becomes 143.
          c->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        // The child was already collected elsewhere. It counts as ended, and c->status keeps the
        // value it had.
        if (r < 0 && errno == ECHILD) {
          c->reaped = true;
          return true;
        }
        return false;
      },
      timeout, 20ms);
  if (!ended) return std::nullopt;
  return c->status;
}

// Goes through wait_exit, so a child found to have ended is reaped here and its status kept for
// later calls.
bool QtDesktop::running(pid_t pid) { return !wait_exit(pid, 0ms).has_value(); }

void QtDesktop::send_signal(pid_t pid, int sig) {
  Child* c = child(pid);
  // Once reaped, the pid may be given to an unrelated process, so no signal is sent to it.
  if (c && !c->reaped) ::kill(pid, sig);
}

// Asks with SIGTERM first, so that the child can save and clean up, and kills it only when the
// grace runs out. Signals go to the group, by the negative pid, as well as to the child itself.
// The wait after the kill reaps it, so no zombie stays behind.
void QtDesktop::stop_child(Child& c, std::chrono::milliseconds grace) {
  if (c.reaped) return;
  ::kill(-c.pid, SIGTERM);
  ::kill(c.pid, SIGTERM);
  if (!wait_exit(c.pid, grace)) {
    ::kill(-c.pid, SIGKILL);
    ::kill(c.pid, SIGKILL);
    wait_exit(c.pid, 5s);
  }
  // Whatever it left in its group (the accessibility bus's own daemon).
  ::kill(-c.pid, SIGKILL);
}

std::string QtDesktop::run_tool(const std::string& program, const std::vector<std::string>& args, int* status,
                                std::chrono::milliseconds limit, const fs::path& stdout_file,
                                const fs::path& stdin_file) {
  // Runs a tool to its end and returns its standard output, or "" when that goes to stdout_file.
  // The status is -1 both for a tool that did not start and for one killed at the limit.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv = exec_strings(argv);
  // Taken at each call, so a tool reaches the display and the bus known at that moment;
  // start_services depends on this when it polls the accessibility bus.
  std::vector<std::string> envs = environment();
  std::vector<char*> cenv = exec_strings(envs);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Shared by the tools and appended to, so screenshot can quote the messages of whichever step
  // failed.
  const fs::path err_file = dir_->path() / "tool-errors.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_file.empty())
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
  if (stdout_file.empty())
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Tools stay in the test's process group, so an interrupt typed at the terminal reaches them
  // too.
  child_signal_attrs(attr, /*own_group=*/false);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (status) *status = -1;
    return "";
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // The poll timed out; the check at the top of the loop then does the killing.
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file: the tool, and whatever inherited its output, has closed it.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int st = 0;
  // Also reached after a kill, so that the tool is reaped in that case too.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // -1 sets a kill at the limit apart from a tool that died by SIGKILL for another reason, which
  // gives 137.
  if (status) *status = killed ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  return text;
}

std::string QtDesktop::atspi(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> all{helper_script()};
  all.insert(all.end(), args.begin(), args.end());
  // An outer bound of 120 s for a helper that hangs. Time-outs passed to wait_for and wait_gone
  // have to stay below it, or the helper is killed before it can answer.
  return run_tool(kPython, all, status, 120s);
}

QtDesktop::json QtDesktop::tree(const std::string& application) {
  int status = -1;
  const std::string out = atspi({"tree", application}, &status);
  // A failed helper and an unreadable answer both give a null value, so callers have one case to
  // test.
  if (status != 0) return json();
  const json parsed = json::parse(out, nullptr, false);
  return parsed.is_discarded() ? json() : parsed;
}

std::vector<std::string> QtDesktop::applications() {
  int status = -1;
  // With exceptions turned off, broken output parses to a discarded value, which is no array and
  // so leaves the list empty.
  const json parsed = json::parse(atspi({"apps"}, &status), nullptr, false);
  std::vector<std::string> names;
  if (parsed.is_array())
    for (const auto& n : parsed)
      if (n.is_string()) names.push_back(n.get<std::string>());
  return names;
}

::testing::AssertionResult QtDesktop::wait_for(const std::string& application, const Match& match,
                                               std::chrono::milliseconds timeout, Element* found) {
  std::vector<std::string> args{"find", application};
  const auto m = match_args(match);
  args.insert(args.end(), m.begin(), m.end());
  // The helper does the waiting within a single call and takes seconds: 1500 ms is passed as
  // "1.500000".
  args.insert(args.end(), {"--timeout", std::to_string(static_cast<double>(timeout.count()) / 1000.0)});
  int status = -1;
  const std::string out = atspi(args, &status);
  const json parsed = json::parse(out, nullptr, false);
  // The shape is checked before at() is used, so an unexpected answer ends in the failure message
  // below and not in an exception.
  if (status == 0 && parsed.is_object() && parsed.contains("found") && parsed.at("found").is_object()) {
    if (found) *found = element_of(parsed.at("found"));
    return ::testing::AssertionSuccess();
  }
  std::string shown;
  // The trees come with the same reply as the failed search, so the message shows what that search
  // saw rather than a later state.
  if (parsed.is_object() && parsed.contains("trees"))
    for (const auto& t : parsed.at("trees")) outline(t, 0, shown);
  // Without a tree the program probably is not on the bus at all. Listing those that are helps to
  // tell a wrong application name from a program that ended.
  if (shown.empty()) {
    const auto apps = applications();
    shown = "(application \"" + application + "\" not on the accessibility bus; there:";
    for (const auto& a : apps) shown += " \"" + a + "\"";
    shown += ")\n" + tail(out, 2000);
  }
  return ::testing::AssertionFailure() << "no element with " << describe(match) << " in " << application
                                       << " within " << timeout.count() << " ms; the tree:\n"
                                       << shown;
}

::testing::AssertionResult QtDesktop::wait_gone(const std::string& application, const Match& match,
                                                std::chrono::milliseconds timeout) {
  std::vector<std::string> args{"find", application};
  const auto m = match_args(match);
  args.insert(args.end(), m.begin(), m.end());
  // The same search as in wait_for, turned round by --gone: here exit status 0 means success
  // without an element to return.
  args.insert(args.end(), {"--gone", "--timeout", std::to_string(static_cast<double>(timeout.count()) / 1000.0)});
  int status = -1;
  const std::string out = atspi(args, &status);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "an element with " << describe(match) << " is still in " << application
                                       << " after " << timeout.count() << " ms: " << tail(out, 500);
}

bool QtDesktop::press(const std::string& application, const std::string& name_regex) {
  int status = -1;
  // The name is a pattern and not a Match, and the wait is fixed at 5 s. Failure is only returned,
  // so the test has to check the result.
  atspi({"press", application, name_regex, "--timeout", "5"}, &status);
  return status == 0;
}

std::optional<std::string> QtDesktop::read_text(const std::string& application, const Match& match) {
  std::vector<std::string> args{"text", application};
  const auto m = match_args(match);
  args.insert(args.end(), m.begin(), m.end());
  int status = -1;
  const json parsed = json::parse(atspi(args, &status), nullptr, false);
  // An element whose text is empty gives "", while no answer or no such element gives nullopt.
  if (status != 0 || !parsed.is_object() || !parsed.contains("text") || !parsed.at("text").is_string())
    return std::nullopt;
  return parsed.at("text").get<std::string>();
}

void QtDesktop::type(const std::string& text) {
  int status = -1;
  // The keys go to whichever window has the focus, so call focus first. "--" lets the text begin
  // with a dash. At 30 ms a key the 60 s limit is reached near 2000 characters.
  run_tool(kXdotool, {"type", "--delay", "30", "--", text}, &status, 60s);
  if (status != 0) ADD_FAILURE() << "xdotool type failed";
}

void QtDesktop::key(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"key", "--delay", "50"};
  // Keys are named as xdotool does, such as "Return" or "ctrl+a", and are pressed one after
  // another in the given order.
  args.insert(args.end(), keys.begin(), keys.end());
  int status = -1;
  run_tool(kXdotool, args, &status, 30s);
  if (status != 0) ADD_FAILURE() << "xdotool key failed";
}

void QtDesktop::click(int x, int y, int button) {
  int status = -1;
  // Coordinates count from the corner of the screen. --sync holds the click back until the pointer
  // has moved, otherwise the button could go down at the old place.
  run_tool(kXdotool, {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", std::to_string(button)},
           &status, 30s);
  if (status != 0) ADD_FAILURE() << "xdotool click failed";
}

void QtDesktop::move_pointer(const std::string& window, int x, int y) {
  int status = -1;
  // With --window the coordinates count from that window's corner, unlike those of click.
  run_tool(kXdotool, {"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)}, &status, 30s);
  if (status != 0) ADD_FAILURE() << "xdotool mousemove failed";
}

std::vector<std::string> QtDesktop::windows(const std::string& title_regex) {
  int status = -1;
  // xdotool search also exits with an error when nothing matches, so the status is not treated as
  // a failure and the result is just an empty list.
  const std::string out = run_tool(kXdotool, {"search", "--onlyvisible", "--name", title_regex}, &status, 30s);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

void QtDesktop::focus(const std::string& window) {
  int status = -1;
  // Sets the X input focus directly. No window manager is started on this display, and activating
  // a window would need one.
  run_tool(kXdotool, {"windowfocus", "--sync", window}, &status, 30s);
  if (status != 0) ADD_FAILURE() << "xdotool windowfocus " << window << " failed";
}

std::string QtDesktop::active_window() {
  int status = -1;
  // -f reports the very window that holds the focus, even when it is not a top-level one.
  std::string out = run_tool(kXdotool, {"getwindowfocus", "-f"}, &status, 30s);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return status == 0 ? out : "";
}

std::string QtDesktop::window_name(const std::string& window) {
  int status = -1;
  // Only line ends are cut, so spaces at the end of a title survive.
  std::string out = run_tool(kXdotool, {"getwindowname", window}, &status, 30s);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return status == 0 ? out : "";
}

fs::path QtDesktop::screenshot(const std::string& test, const std::string& step) {
  // Pictures go outside dir_, the desktop's own temporary directory, so they can still be looked
  // at after the test. Test "Send" and step "open" give "Send/open.png" under the artifacts
  // directory.
  const fs::path dir =
      (options_.artifacts.empty() ? fs::temp_directory_path() / "vantorel-test-artifacts" : options_.artifacts) / test;
  std::error_code ec;
  // An error here is not reported by itself; the last conversion then cannot write its file and
  // the check below catches it.
  fs::create_directories(dir, ec);
  const fs::path xwd = dir_->path() / "screen.xwd";
  const fs::path pnm = dir_->path() / "screen.pnm";
  const fs::path png = dir / (step + ".png");
  int status = -1;
  run_tool(kXwd, {"-root", "-silent", "-display", display_, "-out", xwd.string()}, &status, 30s);
  // The converters read standard input and write standard output, hence the two files. Each step
  // runs only if the one before succeeded, so `status` keeps the first failure.
  if (status == 0) run_tool(kXwdToPnm, {}, &status, 30s, pnm, xwd);
  if (status == 0) run_tool(kPnmToPng, {}, &status, 30s, png, pnm);
  fs::remove(xwd, ec);
  fs::remove(pnm, ec);
  // An empty picture counts as a failure too. The test is marked failed but goes on, with an empty
  // path as the result.
  if (status != 0 || !fs::exists(png) || fs::file_size(png) == 0) {
    ADD_FAILURE() << "screenshot " << png << " failed: " << tail(file_text(dir_->path() / "tool-errors.log"), 1000);
    return {};
  }
  return png;
}

}  // namespace vantorel::test_support
