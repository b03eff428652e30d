/*
 * Runs the program under test against a temporary home on regtest and turns unexpected results
 * into test failures. The command helpers go through run(), which fixes the arguments and
 * environment, and differ in the exit status they expect and how they hand back the output. A
 * started daemon's pid is kept in started_, so the destructor can end it even when the test never
 * called stop_daemon(). Sanitizer reports land in the same home and are collected only after the
 * daemons have ended.
 */
#include "tests/support/regtest_home.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/daemon_rpc.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vantorel::test_support {

namespace {

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return wait_until(pred, limit, 100ms);
}

// The sanitizer settings of this run (a sanitized build's tests set them),
// passed on to the programs the home starts with their reports written to
// files in the home: a detached daemon's standard error is the null device.
std::vector<std::string> sanitizer_environment(const fs::path& home) {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    std::string options = value;
    // Options are separated by colons and log_path goes last, so it overrides one set earlier:
    // "halt_on_error=1" becomes "halt_on_error=1:log_path=<home>/sanitizer".
    if (!options.empty()) options += ':';
    options += "log_path=" + (home / "sanitizer").string();
    out.push_back(std::string(name) + "=" + options);
  }
  return out;
}

}  // namespace

// The daemons must end before the directory is searched, since a leak report is written only as a
// process exits. A daemon already stopped is skipped; one that outlives the stop command by 5
// seconds is killed.
RegtestHome::~RegtestHome() {
  for (pid_t pid : started_) {
    if (!process_alive(pid)) continue;
    run({"stop"});
    if (!eventually([&] { return !process_alive(pid); }, 5s)) ::kill(pid, SIGKILL);
  }
  // Whatever a sanitizer reported in the programs of this home fails the
  // test that ran them.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home_.path(), ec)) {
    const std::string name = entry.path().filename().string();
    // The sanitizer runtime appends a dot and the process id to log_path, so a report is named
    // like "sanitizer.4242".
    if (name.rfind("sanitizer.", 0) == 0) ADD_FAILURE() << "sanitizer report " << name << ":\n" << file_text(entry.path());
  }
}

Outcome RegtestHome::run(std::vector<std::string> args) const {
  args.insert(args.begin(), "--regtest");
  std::vector<std::string> env{"HOME=" + home_.path().string(), "VANTORELDIR=" + data().string(),
                               "PATH=/usr/bin:/bin", "LANG=C"};
  for (std::string& setting : sanitizer_environment(home_.path())) env.push_back(std::move(setting));
  return run_program(VANTOREL_BINARY, args, env, "", Stdin::Null);
}

// A wrong status is a non-fatal failure, so the output is still returned and the test goes on.
// Only trailing newlines are removed; inner ones stay.
std::string RegtestHome::run_ok(const std::vector<std::string>& args) const {
  const Outcome r = run(args);
  EXPECT_EQ(r.status, 0) << args.front() << ": " << r.out << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

json RegtestHome::run_json(const std::vector<std::string>& args) const {
  const Outcome r = run(args);
  EXPECT_EQ(r.status, 0) << args.front() << ": " << r.out << r.err;
  try {
    return json::parse(r.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON from " << args.front() << ": " << r.out << r.err;
    // A null value lets the caller carry on after the recorded failure.
    return json();
  }
}

json RegtestHome::run_decoded(const std::vector<std::string>& args) const {
  const Outcome r = run(args);
  EXPECT_EQ(r.status, 0) << args.front() << ": " << r.out << r.err;
  try {
    // The decoder takes a text that is no JSON as that text: check first.
    if (json::parse(r.out).is_discarded()) throw std::runtime_error("not JSON");
    std::string text = r.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return json_decode(text);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON from " << args.front() << ": " << r.out << r.err;
    return json();
  }
}

// Expects status exactly 1, so a command ended with another code fails here too. The error text
// keeps its final newline.
std::string RegtestHome::run_error(const std::vector<std::string>& args) const {
  const Outcome r = run(args);
  EXPECT_EQ(r.status, 1) << args.front() << ": " << r.out << r.err;
  return r.err;
}

pid_t RegtestHome::start_daemon(const std::vector<std::string>& options) {
  std::vector<std::string> args{"daemon", "-d"};
  args.insert(args.end(), options.begin(), options.end());
  const Outcome r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  // The child's warnings before it listens (a server that refuses it) reach
  // the starting terminal too; the start line comes last.
  std::smatch m;
  // The pattern is tied to the end of the text but may follow other lines: "some warning\nstarting
  // daemon (PID 4242)\n" yields 4242.
  if (!std::regex_search(r.err, m, std::regex(R"((?:^|\n)starting daemon \(PID (\d+)\)\n$)"))) {
    ADD_FAILURE() << "unexpected start text: " << r.err;
    return -1;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
  // Recorded before the wait, so that a daemon which never writes its lockfile is still stopped by
  // the destructor.
  started_.push_back(pid);
  if (!eventually([&] { return read_lockfile(lockfile().string()).has_value(); }, 20s)) {
    ADD_FAILURE() << "the daemon did not write its lockfile\n" << log_text();
    return -1;
  }
  return pid;
}

void RegtestHome::stop_daemon(pid_t pid) {
  const Outcome r = run({"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Daemon stopped\n");
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 15s)) << "the daemon did not end";
  EXPECT_FALSE(fs::exists(lockfile()));
}

std::string RegtestHome::log_text() const {
  std::string all;
  std::error_code ec;
  // The error_code forms keep a missing log directory from throwing; the result is then empty.
  // Files are joined in directory order, which is unspecified.
  for (fs::directory_iterator it(net_dir() / "logs", ec), end; !ec && it != end; it.increment(ec))
    all += file_text(it->path());
  return all;
}

}  // namespace vantorel::test_support
