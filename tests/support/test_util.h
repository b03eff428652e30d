// Shared helpers of the test programs.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/logging.h"

namespace vantorel::test_support {

// The text of the E that `f` raises; "<other exception: text>" for any
// other exception, "<no exception>" when `f` returns.
template <typename E = std::exception, typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    try {
      throw;
    } catch (const std::exception& e) {
      return std::string("<other exception: ") + e.what() + ">";
    }
  }
  return "<no exception>";
}

// Selects a network for the scope of a test and restores mainnet after.
class NetScope {
 public:
  explicit NetScope(void (*select)()) { select(); }
  ~NetScope() { set_mainnet(); }
  NetScope(const NetScope&) = delete;
  NetScope& operator=(const NetScope&) = delete;
};

// Collects the console log lines written while it lives (thread-safe); with
// `debug`, every level of every logger reaches the console.
class LogCapture {
 public:
  explicit LogCapture(bool debug = false) {
    reset_logging_for_tests();
    if (debug) apply_log_filters(nlohmann::ordered_json("*"), nlohmann::ordered_json(""));
    set_console_writer_for_tests([this](std::string_view line) {
      std::lock_guard lock(*mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { reset_logging_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(*mutex_);
    return lines_;
  }
  bool contains(const std::string& text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  // On the heap: captures live on test stacks, and a mutex there is never
  // destroyed as far as ThreadSanitizer knows, so a later object's mutex at
  // the same stack address (in another test) would count as the same lock.
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<std::string> lines_;
};

// A fresh directory under the system temporary directory, removed (with
// whatever permissions a test took away restored) when it goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // Give back permissions taken away by a test before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
      if (!it->is_symlink()) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& p) const { return path_ / p; }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

 private:
  std::filesystem::path path_;
};

// Polls `pred` every `poll` until it holds or `limit` has passed.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(2000),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Whether the process runs (any process, not only a child; a zombie, which
// nobody may reap in a container, counts as gone).
bool process_alive(pid_t pid);

// A loopback listening socket that never accepts by itself: afterwards it
// tells whether anybody connected and what each connection sent.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Takes every connection made so far and returns what arrived on each
  // within a short wait.
  std::vector<std::string> connections();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The id of a process that has just ended (forked, exited and reaped).
long long ended_pid();

// Starts a test peer program (argv[0] is its path; both lists end with a
// null pointer) with standard input on the null device and its output
// (standard output and error) in `out_path`, emptied first unless `append`.
// When called from the main thread, the child is also sent SIGTERM if the
// test process dies without stopping it.  Returns the child's id; throws
// std::runtime_error ("cannot open the <what>'s output file ...", "fork
// failed: ...").
long long spawn_test_program(const std::vector<char*>& argv, const std::vector<char*>& envp,
                             const std::string& out_path, bool append, const std::string& what);

// Whether the child `pid` still runs; an ended child is reaped and `pid`
// set to -1.
bool child_running(pid_t& pid);
// Waits up to `limit` for the child to end, then kills it; reaps it and
// sets `pid` to -1.  Does nothing when `pid` is not positive.
void reap_or_kill_child(pid_t& pid, std::chrono::milliseconds limit);

}  // namespace vantorel::test_support
