// The built qwhost binary, run as a person runs it.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostkit/bitmap.h"
#include "hostkit/viewport.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int status = -1;
  std::vector<std::string> out, err;
};

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::ostringstream s;
  for (const auto& l : v) s << l << "\n";
  return s.str();
}

class e2eQwhost : public ::testing::Test {
 protected:
  // Runs qwhost with its world settings in a temporary folder, never the home folder.
  // `prefix` goes before the program: environment changes or a wrapper such as xvfb-run.
  ProcessResult qwhost(const std::vector<std::string>& args, const std::string& prefix = "") {
    std::string cmd = "QWHOST_SETTINGS_DIR=" + quoted(settings_.str()) + " " + prefix + " " + quoted(QWHOST_PATH);
    for (const auto& a : args) cmd += " " + quoted(a);
    const fs::path out = work_.path() / "stdout.txt", err = work_.path() / "stderr.txt";
    cmd += " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    ProcessResult r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = lines(out);
    r.err = lines(err);
    return r;
  }

  qwtest::TempDir settings_;
  qwtest::TempDir work_;
};

TEST_F(e2eQwhost, InfoListsTheRegistrationsAndTheConsole) {
  const ProcessResult r = qwhost({"info"});
  EXPECT_EQ(r.status, 0) << joined(r.err);
  EXPECT_TRUE(r.err.empty()) << joined(r.err);
  EXPECT_NE(std::find(r.out.begin(), r.out.end(), "prefs 1036171 QuartzWick Preferences"), r.out.end())
      << joined(r.out);
  EXPECT_NE(std::find(r.out.begin(), r.out.end(), "console:"), r.out.end()) << joined(r.out);
}

TEST_F(e2eQwhost, InfoWithAMissingPluginFailsWithOneLine) {
  const ProcessResult r = qwhost({"info", "--plugin", (work_.path() / "none.so").string()});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.err.size(), 1u) << joined(r.err);
  EXPECT_NE(r.err[0].find("none.so"), std::string::npos) << r.err[0];
}

TEST_F(e2eQwhost, BadCommandLinesPrintUsageAndExit2) {
  const std::string out = (work_.path() / "out").string();
  const std::string scene = std::string(QW_SOURCE_DIR) + "/examples/basic.json";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"paint"},
      {"info", "--frobnicate"},
      {"render", scene},                                  // no --out
      {"render", "--out", out},                           // no scene
      {"render", scene, "--out", out, "--width", "0"},
      {"render", scene, "--out", out, "--height", "12x"},
      {"render", scene, "--out", out, "--width"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = qwhost(args);
    EXPECT_EQ(r.status, 2) << joined(args);
    EXPECT_NE(joined(r.err).find("usage: qwhost"), std::string::npos) << joined(args);
    EXPECT_FALSE(fs::exists(out)) << joined(args);
  }
}

TEST_F(e2eQwhost, RenderOfAMalformedSceneExits2AndWritesNothing) {
  const fs::path scene = work_.path() / "broken.json";
  qwtest::writeFile(scene, "{\"objects\": [\n  {\"type\": \"sphere\" \"name\": \"x\"}\n]}\n");
  const fs::path out = work_.path() / "out";
  const ProcessResult r = qwhost({"render", scene.string(), "--out", out.string()});
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.err.size(), 1u) << joined(r.err);
  EXPECT_EQ(r.err[0].rfind(scene.string() + ": line 2, column ", 0), 0u) << r.err[0];
  EXPECT_FALSE(fs::exists(out));
}

// The viewport's frame as written: the right size, the scene drawn over the background,
// the top of the picture in the first row, and the PNG the clamped EXR.
void ExpectViewportImages(const fs::path& out, hk::Int32 w, hk::Int32 h) {
  hk::Bitmap* png = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* exr = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(png->Load(hk::Filename((out / "viewport.png").string())), hk::IMAGERESULT_OK);
  ASSERT_EQ(exr->Load(hk::Filename((out / "viewport.exr").string())), hk::IMAGERESULT_OK);
  EXPECT_EQ(png->GetBw(), w);
  EXPECT_EQ(png->GetBh(), h);
  EXPECT_EQ(exr->GetBw(), w);
  EXPECT_EQ(exr->GetBh(), h);
  EXPECT_GE(exr->GetBt(), 96);
  auto isBackground = [](const float* p) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(p[c] - hk::VIEWPORT_BACKGROUND[c]) > 1.0f / 255.0f) return false;
    return true;
  };
  int drawn = 0, topDrawn = 0, bottomDrawn = 0;
  float worst = 0.0f;
  std::vector<float> a(std::size_t(w) * 4), b(std::size_t(w) * 4);
  for (hk::Int32 y = 0; y < h; ++y) {
    ASSERT_TRUE(exr->GetPixelCnt(0, y, w, a.data(), hk::PIXELFORMAT_RGBA_F32));
    ASSERT_TRUE(png->GetPixelCnt(0, y, w, b.data(), hk::PIXELFORMAT_RGBA_F32));
    for (hk::Int32 x = 0; x < w; ++x) {
      const bool bg = isBackground(&a[std::size_t(x) * 4]);
      drawn += !bg;
      if (y == 0) topDrawn += !bg;
      if (y == h - 1) bottomDrawn += !bg;
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(std::clamp(a[std::size_t(x) * 4 + c], 0.0f, 1.0f) - b[std::size_t(x) * 4 + c]));
    }
  }
  EXPECT_GT(drawn, w * h / 4);
  EXPECT_EQ(topDrawn, 0);      // the sky above the floor's far edge
  EXPECT_EQ(bottomDrawn, w);   // the floor in front of the camera
  EXPECT_LE(worst, 0.5f / 255.0f + 1e-3f);
  hk::Bitmap::Free(png);
  hk::Bitmap::Free(exr);
}

// With no X display, and under xvfb-run as the CI runs it: the viewport needs neither.
TEST_F(e2eQwhost, RenderWritesTheViewportFromTheScenesCamera) {
  struct Case {
    const char* name;
    std::string prefix;
  };
  std::vector<Case> cases = {{"no X display", "env -u DISPLAY"}};
  if (std::system("command -v xvfb-run >/dev/null 2>&1") == 0) cases.push_back({"xvfb-run", "xvfb-run -a"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = work_.path() / c.name;
    const ProcessResult r = qwhost({"render", std::string(QW_SOURCE_DIR) + "/examples/basic.json", "--out",
                                    out.string(), "--width", "96", "--height", "64"},
                                   c.prefix);
    ASSERT_EQ(r.status, 0) << joined(r.err) << joined(r.out);
    EXPECT_TRUE(r.err.empty()) << joined(r.err);
    ExpectViewportImages(out, 96, 64);
  }
}

// Mesa can be told to offer an older OpenGL: 3.3 still draws, 2.1 (no core profile) is
// refused with one line that names both versions, and nothing is written.
TEST_F(e2eQwhost, RenderWithAnOldOpenGLFailsWithOneLine) {
  const std::string scene = std::string(QW_SOURCE_DIR) + "/examples/basic.json";
  const fs::path newer = work_.path() / "gl33", older = work_.path() / "gl21";
  const ProcessResult ok = qwhost({"render", scene, "--out", newer.string(), "--width", "64", "--height", "48"},
                                  "MESA_GL_VERSION_OVERRIDE=3.3");
  EXPECT_EQ(ok.status, 0) << joined(ok.err);
  EXPECT_TRUE(fs::exists(newer / "viewport.png"));

  const ProcessResult old = qwhost({"render", scene, "--out", older.string(), "--width", "64", "--height", "48"},
                                   "MESA_GL_VERSION_OVERRIDE=2.1");
  EXPECT_EQ(old.status, 1);
  ASSERT_EQ(old.err.size(), 1u) << joined(old.err);
  EXPECT_NE(old.err[0].find("3.2"), std::string::npos) << old.err[0];
  EXPECT_NE(old.err[0].find("2.1"), std::string::npos) << old.err[0];
  EXPECT_FALSE(fs::exists(older));
}

}  // namespace
