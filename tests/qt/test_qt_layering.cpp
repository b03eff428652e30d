// The Qt front end reaches the wallet, the network and the Lightning node
// only through the seam: its sources include none of their headers.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(QtLayering, FrontEndIncludesNothingBelowTheSeam) {
  const std::filesystem::path dir = std::filesystem::path(VANTOREL_SOURCE_DIR) / "gui" / "qt";
  const std::regex include_line(R"(^\s*#\s*include\s*[<"]([^">]+)[">])");
  const std::vector<std::string> banned_prefixes = {"wallet/", "network/", "lightning/", "app/daemon.h",
                                                    "core/asyncio.h"};
  std::vector<std::string> offenders;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      for (const std::string& prefix : banned_prefixes)
        if (m[1].str().rfind(prefix, 0) == 0) offenders.push_back(entry.path().filename().string() + ": " + m[1].str());
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(offenders.empty()) << ::testing::PrintToString(offenders);
}

}  // namespace
