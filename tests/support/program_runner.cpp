/*
 * Starts a program with a pipe, /dev/null or a pseudo-terminal as its standard input, feeds the
 * pipe, then gathers both output streams with poll until each has ended or 60 seconds have passed,
 * and finally reaps the child. The parent closes its copies of the child's pipe ends right after
 * the spawn, because end of file arrives only when the last writer is gone.
 */
#include "tests/support/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace vantorel::test_support {

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& input, Stdin stdin_kind) {
  // -1 marks an input pipe that was not made; the later closes and the feeding step test for it.
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the spare pipe ends out of the child; the copies made by dup2 do not carry
  // the flag.
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int master = -1;
  std::string slave_name;
  if (stdin_kind == Stdin::Pipe) {
    EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else if (stdin_kind == Stdin::Null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    // O_NOCTTY keeps this terminal from becoming the test program's own controlling terminal.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
    slave_name = ptsname(master);
    posix_spawn_file_actions_addopen(&actions, 0, slave_name.c_str(), O_RDWR, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The strings are complete by now, so the pointers taken here stay valid until the spawn.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  Outcome run;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    return run;
  }
  if (in_pipe[1] >= 0) {
    // A child that exits without reading its input would otherwise end the test by SIGPIPE; now
    // write fails and the loop stops.
    signal(SIGPIPE, SIG_IGN);
    std::string_view data = input;
    while (!data.empty()) {
      ssize_t n = write(in_pipe[1], data.data(), data.size());
      if (n <= 0) break;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    close(in_pipe[1]);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "program did not end in time";
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream goes on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Kept open until the child has ended, since closing the master hangs up its terminal.
  if (master >= 0) close(master);
  // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace vantorel::test_support
