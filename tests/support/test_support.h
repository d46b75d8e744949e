// Shared test helpers: temporary folders and a clean host for each test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hk {
class Bitmap;
}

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

// Runs `QWHOST ARGS...` with the world settings in `settings` and its output in `log`;
// answers the exit status (-1 when it did not exit).
int runQwhostCommand(const std::string& qwhost, const std::vector<std::string>& args,
                     const std::filesystem::path& settings, const std::filesystem::path& log);
// Runs `QWHOST render SCENE --out OUT` with the world settings in `settings` and its
// output in `log`; answers the exit status (-1 when it did not exit).
int runQwhostRender(const std::string& qwhost, const std::filesystem::path& scene, const std::filesystem::path& out,
                    const std::filesystem::path& settings, const std::filesystem::path& log);

// One pixel of a float image the runner wrote, as linear RGB and alpha.
struct FramePixel {
  double r = 0, g = 0, b = 0, a = 0;
};
// OUT/IMAGE ("viewport.exr", "final.exr").
FramePixel readFramePixel(const std::filesystem::path& out, const char* image, int x, int y);
FramePixel readViewportPixel(const std::filesystem::path& out, int x, int y);

// Mean over the pixels and the three colour channels of |a - b|; 1e9 when the sizes differ.
double meanDifference(const hk::Bitmap* a, const hk::Bitmap* b);

// Mean luminance (Rec. 709 weights) of the pixels x0 <= x < x1, y0 <= y < y1.
double meanLuminance(const hk::Bitmap* b, int x0, int y0, int x1, int y1);

// Writes text into a file, creating folders on the way.
void writeFile(const std::filesystem::path& file, const std::string& text);

// Caps this process's address space at what it holds now and `headroom` bytes more, for
// a child process that must run out of memory (a death test's).
void capAddressSpace(std::uint64_t headroom);

// Writes a 16-bit PNG (the project's writers make 8-bit ones): width x height pixels of
// `channels` samples (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA), row 0 first.
void writePng16(const std::filesystem::path& file, int width, int height, int channels,
                const std::vector<std::uint16_t>& samples);

}  // namespace qwtest
