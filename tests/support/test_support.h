// Shared test helpers: temporary folders and a clean host for each test.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qwtest {

// A fresh folder under the system temp folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Gives each test an empty host whose world settings live in a temporary folder.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempDir settingsDir_;
};

// Writes text into a file, creating folders on the way.
void writeFile(const std::filesystem::path& file, const std::string& text);

}  // namespace qwtest
