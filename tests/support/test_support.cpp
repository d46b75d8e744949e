#include "test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "hostkit/host.h"

namespace qwtest {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("qwtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void HostTest::SetUp() {
  setenv("QWHOST_SETTINGS_DIR", settingsDir_.str().c_str(), 1);
  hk::testing::ResetHost();
}

void HostTest::TearDown() { hk::testing::ResetHost(); }

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace qwtest
