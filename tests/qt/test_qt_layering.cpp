// The Qt front end reaches the wallet, the network and the Lightning node
// only through the seam: its sources include none of their headers.  The
// one exception is the install wizard, which holds the wallet file's
// storage and database objects that the wizard's base hands it: its own
// two files may include those two headers, and nothing else below the seam.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The wizard's files and the two headers of the file objects.
bool allowed(const std::string& file, const std::string& header) {
  static const std::vector<std::string> wizard_files = {"installwizard.h", "installwizard.cpp"};
  static const std::vector<std::string> wizard_headers = {"wallet/storage.h", "wallet/wallet_db.h"};
  return std::find(wizard_files.begin(), wizard_files.end(), file) != wizard_files.end() &&
         std::find(wizard_headers.begin(), wizard_headers.end(), header) != wizard_headers.end();
}

TEST(QtLayering, OnlyTheWizardMayHoldTheWalletFileObjects) {
  struct Case {
    const char* file;
    const char* header;
    bool allowed;
  };
  const Case cases[] = {
      {"installwizard.cpp", "wallet/storage.h", true},  {"installwizard.h", "wallet/wallet_db.h", true},
      {"installwizard.cpp", "wallet/wallet.h", false},  {"installwizard.cpp", "app/daemon.h", false},
      {"installwizard.cpp", "network/network.h", false}, {"main_window.cpp", "wallet/storage.h", false},
      {"qt_gui.cpp", "wallet/wallet_db.h", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.file, c.header), c.allowed) << c.file << " " << c.header;
}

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
      const std::string file = entry.path().filename().string();
      if (allowed(file, m[1].str())) continue;
      for (const std::string& prefix : banned_prefixes)
        if (m[1].str().rfind(prefix, 0) == 0) offenders.push_back(file + ": " + m[1].str());
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(offenders.empty()) << ::testing::PrintToString(offenders);
}

}  // namespace
