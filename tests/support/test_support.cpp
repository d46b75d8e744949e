#include "test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "hostkit/bitmap.h"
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

namespace {
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

int runQwhostCommand(const std::string& qwhost, const std::vector<std::string>& args,
                     const std::filesystem::path& settings, const std::filesystem::path& log) {
  std::string cmd = "QWHOST_SETTINGS_DIR=" + quoted(settings.string()) + " " + quoted(qwhost);
  for (const auto& a : args) cmd += " " + quoted(a);
  cmd += " >" + quoted(log.string()) + " 2>&1";
  const int raw = std::system(cmd.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

int runQwhostRender(const std::string& qwhost, const std::filesystem::path& scene, const std::filesystem::path& out,
                    const std::filesystem::path& settings, const std::filesystem::path& log) {
  return runQwhostCommand(qwhost, {"render", scene.string(), "--out", out.string()}, settings, log);
}

FramePixel readFramePixel(const std::filesystem::path& out, const char* image, int x, int y) {
  hk::Bitmap* frame = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(frame->Load(hk::Filename((out / image).string())), hk::IMAGERESULT_OK) << image;
  float px[4] = {0, 0, 0, 0};
  frame->GetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGBA_F32);
  hk::Bitmap::Free(frame);
  return {px[0], px[1], px[2], px[3]};
}

FramePixel readViewportPixel(const std::filesystem::path& out, int x, int y) {
  return readFramePixel(out, "viewport.exr", x, y);
}

double meanLuminance(const hk::Bitmap* b, int x0, int y0, int x1, int y1) {
  double sum = 0.0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      float p[4] = {};
      b->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
      sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
  return sum / double((x1 - x0) * (y1 - y0));
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace qwtest
