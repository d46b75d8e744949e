// Files written aside and renamed, the check of an opened file, and plug-in libraries
// loaded by their path.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "hostkit/files.h"
#include "hostkit/host.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

class HostFiles : public qwtest::HostTest {};

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A process id that no process has: a child's, once it is gone.
pid_t goneProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(HostFiles, AsideNamesAreHiddenUniqueAndTellTheirProcess) {
  const std::string first = hk::AsideName("/some/folder/world.json"), second = hk::AsideName("/some/folder/world.json");
  EXPECT_NE(first, second);
  const std::string start = "/some/folder/.world.json.qwhost-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(first.rfind(start, 0), 0u) << first;
  EXPECT_EQ(hk::AsideOwner(fs::path(first).filename().string()), getpid());
  const struct {
    const char* name;
    pid_t owner;
  } cases[] = {
      {".a.png.qwhost-12-3", 12},
      {".a.qwhost-1.png.qwhost-12-3", 12},  // the last mark counts
      {"a.png.qwhost-12-3", 0},             // not hidden
      {".qwhost-12-3", 0},                  // no file's name before the mark
      {".a.png.qwhost--3", 0},
      {".a.png.qwhost-12-", 0},
      {".a.png.qwhost-12", 0},
      {".a.png.qwhost-12-3x", 0},
      {".a.png.qwhost-1a-3", 0},
      {".a.png.qwhost-0-3", 0},
      {".a.png.qwhost-99999999999-3", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(hk::AsideOwner(c.name), c.owner) << c.name;
}

// Written whole over what was there, or not at all: on every failure the aside file goes
// and what stood at the name stays.
TEST_F(HostFiles, WriteAsideReplacesWholeOrLeavesAllAsItWas) {
  qwtest::TempDir dir;
  const fs::path file = dir.path() / "a.json";
  qwtest::writeFile(file, "old");
  EXPECT_EQ(hk::WriteAside(file.string(), "new text"), "");
  EXPECT_EQ(contents(file), "new text");
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"a.json"});

  fs::create_directories(dir.path() / "taken" / "inside");
  EXPECT_EQ(hk::WriteAside((dir.path() / "taken").string(), "x"), "Is a directory");
  EXPECT_EQ(hk::WriteAside((dir.path() / "none" / "a.json").string(), "x"),
            "cannot write into " + (dir.path() / "none").string() + ": No such file or directory");
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"a.json", "taken"}));
  EXPECT_EQ(names(dir.path() / "taken"), std::set<std::string>{"inside"});

  // A write the file-size limit cuts short, in a child so that the limit stays there.
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool said = hk::WriteAside(file.string(), "longer than four bytes") == "File too large";
    _exit(said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut-short write was not said as such";
  EXPECT_EQ(contents(file), "new text");
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"a.json", "taken"}));
}

TEST_F(HostFiles, OnlyTheFilesOwnAsidesOfGoneProcessesAreRemoved) {
  qwtest::TempDir dir;
  const std::string gone = std::to_string(goneProcess()), live = std::to_string(getpid());
  std::set<std::string> kept = {"a.json",
                                ".a.json.qwhost-" + live + "-0",
                                ".b.json.qwhost-" + gone + "-0",
                                ".a.json.qwhost-1.png.qwhost-" + gone + "-0",
                                ".a.json.qwhost-" + gone + "-x"};
  for (const std::string& name : kept) qwtest::writeFile(dir.path() / name, "x");
  qwtest::writeFile(dir.path() / (".a.json.qwhost-" + gone + "-7"), "x");
  // Named as a gone process's, but no file of this user's: a folder, and (where the test
  // can give one away) another user's file.
  const std::string folder = ".a.json.qwhost-" + gone + "-8", others = ".a.json.qwhost-" + gone + "-9";
  fs::create_directory(dir.path() / folder);
  kept.insert(folder);
  if (geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    qwtest::writeFile(dir.path() / others, "x");
    ASSERT_EQ(lchown((dir.path() / others).c_str(), kNobody, kNobody), 0);
    kept.insert(others);
  }
  hk::RemoveAbandonedAsides(dir.path().string(), "a.json");
  EXPECT_EQ(names(dir.path()), kept);
}

// What a path names is asked before it is opened; a swap between the two is caught on
// the opened descriptor, and nothing that is not a regular file is answered.
TEST_F(HostFiles, APathSwappedBetweenItsCheckAndItsOpenIsRefused) {
  qwtest::TempDir dir;
  const fs::path plain = dir.path() / "plain", fifo = dir.path() / "fifo", folder = dir.path() / "folder";
  qwtest::writeFile(plain, "text");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  const struct {
    fs::path swappedFor;
    std::string why;
  } cases[] = {
      {"/dev/zero", "is not a regular file"},
      {fifo, "is a FIFO, not a file"},
      {folder, "is a folder, not a settings file"},
  };
  const fs::path link = dir.path() / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swappedFor.string());
    fs::remove(link);
    fs::create_symlink(plain, link);
    hk::testing::HookOpenToRead([&](const std::string& path, hk::testing::OpenToReadStage stage) {
      if (stage != hk::testing::OpenToReadStage::Checked || path != link.string()) return;
      fs::remove(link);
      fs::create_symlink(c.swappedFor, link);
    });
    std::string why;
    int error = -1;
    const int fd = hk::OpenToRead(link.string(), "a settings file", &why, &error);
    if (fd >= 0) close(fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(error, 0);
  }
  hk::testing::HookOpenToRead(nullptr);
}

// A plug-in is loaded by the path it is given: its folder is that path's folder (a link's,
// not its target's), and a refusal names the path once, with the loader's reason.
TEST_F(HostFiles, APluginLibraryIsLoadedByItsPath) {
  qwtest::TempDir dir;
  const fs::path junk = dir.path() / "junk.so", link = dir.path() / "plugin.so";
  qwtest::writeFile(junk, std::string(4096, 'x'));  // long enough for the loader to read its header
  fs::create_symlink(QW_PLUGIN_PATH, link);
  std::string error;
  hk::PluginLibrary* lib = hk::PluginLibrary::Open(link.string(), &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_EQ(lib->Folder().str(), dir.str());
  hk::PluginLibrary::Close(lib);

  EXPECT_EQ(hk::PluginLibrary::Open(junk.string(), &error), nullptr);
  EXPECT_EQ(error, junk.string() + ": invalid ELF header");
}

}  // namespace
