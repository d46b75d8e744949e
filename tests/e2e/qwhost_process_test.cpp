// The built qwhost binary, run as a person runs it.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  ProcessResult qwhost(const std::vector<std::string>& args) {
    std::string cmd = "QWHOST_SETTINGS_DIR=" + quoted(settings_.str()) + " " + quoted(QWHOST_PATH);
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

TEST_F(e2eQwhost, RenderOfTheBasicExampleSucceeds) {
  const fs::path out = work_.path() / "out" / "basic";
  const ProcessResult r = qwhost({"render", std::string(QW_SOURCE_DIR) + "/examples/basic.json", "--out", out.string(),
                        "--width", "64", "--height", "48"});
  EXPECT_EQ(r.status, 0) << joined(r.err);
  EXPECT_TRUE(r.err.empty()) << joined(r.err);
  EXPECT_TRUE(fs::is_directory(out));
}

}  // namespace
