// Runs one of the fuzz targets built in, named by the first argument,
// without libFuzzer: the empty input first (as libFuzzer does), then every
// regular file of each directory named on the rest of the command line (in
// name order) and every file named directly.  A target that
// crashes or aborts on an input fails the run; the input being run is
// printed first, so that the failing one is the last line shown.  No input
// files at all is a failure too: a corpus that went missing must not pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "replay_targets.h"

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  const ReplayTarget* target = nullptr;
  if (argc > 1)
    for (const ReplayTarget& t : kReplayTargets)
      if (std::strcmp(t.name, argv[1]) == 0) target = &t;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s <target> <corpus directory or file>...\ntargets:", argv[0]);
    for (const ReplayTarget& t : kReplayTargets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The target sees its inputs as its own command line, without its name.
  argv[1] = argv[0];
  ++argv;
  --argc;
  if (target->init) target->init(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(arg, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
        return 2;
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "no such file or directory: %s\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  static const std::uint8_t empty = 0;
  target->run(&empty, 0);
  std::vector<std::uint8_t> data;
  for (const auto& path : inputs) {
    if (!read_file(path, data)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    std::printf("replaying %s (%zu bytes)\n", path.c_str(), data.size());
    std::fflush(stdout);
    // A copy of exactly the input's size, so that a read past its end is
    // seen by the address sanitizer where one is built in.
    std::vector<std::uint8_t> exact(data.begin(), data.end());
    target->run(exact.empty() ? &empty : exact.data(), exact.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
