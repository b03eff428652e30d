// Peak resident memory of one operation, for the benchmarks.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vantorel::bench {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
inline long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// Resets the kernel's peak (VmHWM) to the current resident size.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

inline long maxrss_kb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs fn once and returns the peak resident memory it added, in bytes.
// Without a resettable peak, the growth of the lifetime maximum is used.
template <typename F>
double measure_peak(F&& fn) {
  ::malloc_trim(0);
  const long before = status_kb("VmRSS");
  const bool reset = reset_peak();
  const long before_max = maxrss_kb();
  fn();
  const long peak = reset ? status_kb("VmHWM") : maxrss_kb();
  const long base = reset ? before : before_max;
  return static_cast<double>(std::max(0L, peak - base)) * 1024.0;
}

// Peak memory of one operation, in a fresh child process (fork), so that
// nothing the parent holds or freed before counts.
// `prepare` runs first (not measured), then `op`; returns the peak bytes
// that `op` added, or a negative number when the child failed.
template <typename Prepare, typename Op>
double child_peak(Prepare&& prepare, Op&& op) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    double result = -1;
    try {
      auto state = prepare();
      result = measure_peak([&] { op(state); });
    } catch (...) {
    }
    const ssize_t n = ::write(fds[1], &result, sizeof result);
    ::_exit(n == sizeof result ? 0 : 1);
  }
  ::close(fds[1]);
  double result = -1;
  if (::read(fds[0], &result, sizeof result) != sizeof result) result = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

}  // namespace vantorel::bench
