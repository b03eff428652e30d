// Shared helpers of the test programs.
#include "tests/support/test_util.h"

#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vantorel::test_support {

SilentListener::SilentListener() {
  // Non-blocking, so that connections() can drain the queue and stop when it is empty instead of
  // waiting for another client.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port was left at zero, so bind picks a free one and getsockname reads it back into `addr`.
  // Clients can connect from listen on, as the kernel completes connections up to the backlog
  // without an accept.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

std::vector<std::string> SilentListener::connections() {
  std::vector<std::string> seen;
  for (;;) {
    // The accepted socket does not inherit the non-blocking mode on Linux, so the receive timeout
    // below takes effect.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    // 200000 microseconds, so a silent client costs 0.2 seconds.
    timeval limit{0, 200000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
    // A client that sent nothing still adds an empty string, so the size of the result counts the
    // connections.
    seen.emplace_back(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(c);
  }
  return seen;
}

long long ended_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing that the child copied from the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

long long spawn_test_program(const std::vector<char*>& argv, const std::vector<char*>& envp,
                             const std::string& out_path, bool append, const std::string& what) {
  // Close-on-exec drops this descriptor in the new program, while the copies made by dup2 stay
  // open as its output.
  const int out_fd =
      ::open(out_path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || null_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (null_fd >= 0) ::close(null_fd);
    throw std::runtime_error("cannot open the " + what + "'s output file " + out_path);
  }
  // The parent-death signal follows the thread that forks; only the main
  // thread lives as long as the process.
  const bool watch_parent = static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask and ignored signals survive execve; without the reset the program
    // could miss the SIGTERM meant to stop it.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (watch_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died between fork and prctl, in which case no signal would ever come;
      // a changed parent id shows this.
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Saved at once, because the closes below may overwrite errno.
  const int fork_errno = errno;
  ::close(out_fd);
  ::close(null_fd);
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(fork_errno));
  return pid;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
  // last one counts. In "12 (a) b) S 1" the state is the S two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool child_running(pid_t& pid) {
  if (pid <= 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    // The id may be reused once reaped; -1 keeps later calls from touching a stranger.
    pid = -1;
    return false;
  }
  return true;
}

void reap_or_kill_child(pid_t& pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // Checked before the deadline, so even a zero limit reaps a child that has already ended.
    // ECHILD means there is nothing left to wait for.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      pid = -1;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace vantorel::test_support
