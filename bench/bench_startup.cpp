// Wall time of one whole process run: `vantorel-ltc --offline version`,
// from spawn to exit, with its output sent to the null device and a fresh
// temporary data directory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs a program to completion as a child process and times it by wall clock. The helper puts the
// child's three standard streams on the null device, waits for it and returns its exit code, and
// both benchmarks stop with an error on any nonzero result.
int spawn_and_wait(const std::string& program, std::vector<std::string> args,
                   std::vector<std::string> env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // These pointers refer to the strings in program, args and env, so those must stay unchanged
  // until the spawn returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives -1, like a failed spawn; real exit codes run from 0 to 255 and
  // cannot collide with it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_StartupOfflineVersion(benchmark::State& state) {
  std::random_device rd;
  // One directory serves every iteration of this call, so whatever one run leaves there the next
  // one finds.
  const fs::path dir = fs::temp_directory_path() / ("vantorel-bench-" + std::to_string(rd()));
  fs::create_directories(dir);
  const std::vector<std::string> env = {"HOME=" + dir.string(), "VANTORELDIR=" + (dir / "data").string(),
                                        "PATH=/usr/bin:/bin", "LANG=C"};
  for (auto _ : state) {
    if (spawn_and_wait(VANTOREL_BINARY, {"--offline", "version"}, env) != 0) {
      state.SkipWithError("vantorel-ltc --offline version failed");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// The work happens in the child, which this process's own CPU time would leave out.
BENCHMARK(BM_StartupOfflineVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same spawn of a program that does nothing, for comparison.
void BM_StartupBinTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (spawn_and_wait("/bin/true", {}, {"PATH=/usr/bin:/bin"}) != 0) {
      state.SkipWithError("/bin/true failed");
      break;
    }
  }
}
BENCHMARK(BM_StartupBinTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
