// Description resources, world settings, icons and host records.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/plugin.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

class HostServices : public qwtest::HostTest {};

constexpr const char* kGoodDescription = R"(# a comment
NAME test_res
GROUP MAIN 1000 "Main"
BOOL ON 1001 "On" parent=MAIN default=1
INT COUNT 1002 "Count" parent=MAIN default=10 min=0 max=100
FLOAT AMOUNT 1003 "Amount" default=0.5
COLOR TINT 1004 "Tint" default="1 0.5 0.25"
FILENAME IMAGE 1005 "Image" default=sky.hdr
CYCLE MODE 1006 "Mode" default=2 cycle="0:None|1:Colour|2:Image with \"quotes\""
LINK SKY 1007 "Sky" linktype=5102 hide=1
)";

TEST_F(HostServices, DescriptionResourceParses) {
  qwtest::TempDir dir;
  qwtest::writeFile(dir.path() / "description" / "test_res.res", kGoodDescription);
  hk::Resource* res = hk::Resource::Init(dir.str());
  ASSERT_NE(res, nullptr) << (hk::GetRecords().console.empty() ? "" : hk::GetRecords().console.back());
  hk::Description d;
  ASSERT_TRUE(d.LoadDescription("test_res"));
  EXPECT_EQ(d.Params().size(), 8u);
  EXPECT_EQ(d.FindSymbol("COUNT"), 1002);
  EXPECT_EQ(d.FindSymbol("NOPE"), -1);
  const hk::Container* count = d.GetParameterI(1002);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->GetInt32(hk::DESC_KIND), hk::DESCKIND_INT);
  EXPECT_EQ(count->GetType(hk::DESC_DEFAULT), hk::DTYPE_INT32);
  EXPECT_EQ(count->GetInt32(hk::DESC_PARENTGROUP), 1000);
  EXPECT_EQ(count->GetFloat(hk::DESC_MAX), 100.0);
  EXPECT_EQ(d.GetParameterI(1001)->GetType(hk::DESC_DEFAULT), hk::DTYPE_BOOL);
  EXPECT_EQ(d.GetParameterI(1004)->GetVector(hk::DESC_DEFAULT), hk::Vector(1, 0.5, 0.25));
  EXPECT_EQ(d.GetParameterI(1005)->GetType(hk::DESC_DEFAULT), hk::DTYPE_FILENAME);
  const hk::Container cycle = d.GetParameterI(1006)->GetContainer(hk::DESC_CYCLE);
  ASSERT_EQ(cycle.Count(), 3);
  EXPECT_EQ(cycle.GetString(2).str(), "Image with \"quotes\"");
  EXPECT_TRUE(d.GetParameterI(1007)->GetBool(hk::DESC_HIDE));
  EXPECT_EQ(d.GetParameterI(1007)->GetInt32(hk::DESC_LINK_TYPE), 5102);
  // The calls plug-ins make on a loaded description.
  EXPECT_TRUE(d.Hide(1003));
  EXPECT_TRUE(d.SetName(1003, "Renamed"));
  EXPECT_TRUE(d.SetCycleLabels(1006, {{0, "A"}, {1, "B"}}));
  EXPECT_TRUE(d.SetDefault(1002, hk::Data(hk::Int32(3))));
  EXPECT_FALSE(d.Hide(4242));
  EXPECT_TRUE(d.GetParameterI(1003)->GetBool(hk::DESC_HIDE));
  EXPECT_EQ(d.GetParameterI(1006)->GetContainer(hk::DESC_CYCLE).Count(), 2);
  EXPECT_EQ(d.GetParameterI(1002)->GetInt32(hk::DESC_DEFAULT), 3);
  // Freeing the resource withdraws its descriptions.
  hk::Resource::Free(res);
  EXPECT_FALSE(d.LoadDescription("test_res"));
}

TEST_F(HostServices, MalformedDescriptionsNameFileAndLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"NAME x\nWIDGET A 1000\n", ":2: unknown entry 'WIDGET'"},
      {"NAME x\nINT A 1000 \"a\"\nINT B 1000\n", ":3: id 1000 defined twice"},
      {"NAME x\nINT A 1000\nINT A 1001\n", ":3: symbol 'A' defined twice"},
      {"NAME x\nINT A 10x0\n", ":2: bad id '10x0'"},
      {"NAME x\nINT A 1000 default=abc\n", ":2: bad default 'abc' for INT"},
      {"NAME x\nBOOL A 1000 \"unclosed\n", ":2: unclosed quote"},
      {"NAME x\nINT A 1000 parent=NOWHERE\n", ":2: unknown parent 'NOWHERE'"},
      {"NAME x\nCYCLE A 1000 cycle=\"one|two\"\n", ":2: cycle items are value:label"},
      {"INT A 1000\n", ":0: missing NAME"},
  };
  for (const Case& c : cases) {
    hk::String name;
    std::vector<hk::DescParam> params;
    std::string error;
    EXPECT_FALSE(hk::ParseDescription(c.text, "bad.res", name, params, error)) << c.text;
    EXPECT_NE(error.find(std::string("bad.res") + c.error), std::string::npos) << error;
  }
  // A resource folder with a broken description is refused, with the reason on the console.
  qwtest::TempDir dir;
  qwtest::writeFile(dir.path() / "description" / "broken.res", cases[0].text);
  EXPECT_EQ(hk::Resource::Init(dir.str()), nullptr);
  ASSERT_FALSE(hk::GetRecords().console.empty());
  EXPECT_NE(hk::GetRecords().console.back().find("broken.res:2"), std::string::npos);
  EXPECT_EQ(hk::Resource::Init((dir.path() / "missing").string()), nullptr);
  // Nothing in a resource folder makes the host wait: a FIFO is named and refused.
  for (const char* file : {"description/pipe.res", "strings/pipe.str"}) {
    SCOPED_TRACE(file);
    qwtest::TempDir waiting;
    fs::create_directories((waiting.path() / file).parent_path());
    ASSERT_EQ(mkfifo((waiting.path() / file).c_str(), 0600), 0);
    EXPECT_EQ(hk::Resource::Init(waiting.str()), nullptr);
    ASSERT_FALSE(hk::GetRecords().console.empty());
    EXPECT_EQ(hk::GetRecords().console.back(),
              "Resource error: " + (waiting.path() / file).string() + ": is a FIFO, not a file");
  }
}

TEST_F(HostServices, WorldSettingsPersistEveryStoredType) {
  hk::Container* world = hk::GetWorldPluginSettings();
  ASSERT_NE(world, nullptr);
  hk::Container sub(77);
  sub.SetBool(1, true);
  sub.SetInt32(2, -5);
  sub.SetFloat(3, 0.125);
  sub.SetVector(4, hk::Vector(1, 2, 3));
  sub.SetString(5, "text \"quoted\"");
  sub.SetFilename(6, "/tmp/x.png");
  sub.Insert(7, hk::Data(hk::Int32(1)));
  sub.Insert(7, hk::Data(hk::Int32(2)));
  world->SetContainer(77, sub);
  hk::WorldSettingsChanged();
  hk::testing::ResetHost();  // a new run of the host
  const hk::Container* back = hk::GetWorldPluginSettings()->GetContainerInstance(77);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetId(), 77);
  EXPECT_EQ(back->GetType(1), hk::DTYPE_BOOL);
  EXPECT_EQ(back->GetType(2), hk::DTYPE_INT32);
  EXPECT_EQ(back->GetInt32(2), -5);
  EXPECT_EQ(back->GetFloat(3), 0.125);
  EXPECT_EQ(back->GetVector(4), hk::Vector(1, 2, 3));
  EXPECT_EQ(back->GetString(5).str(), "text \"quoted\"");
  EXPECT_EQ(back->GetType(6), hk::DTYPE_FILENAME);
  ASSERT_EQ(back->Count(), 8);
  EXPECT_EQ(back->DataAt(7)->GetInt32(), 2);
}

// A run that only prints keeps the settings in memory: they serve the run, and the
// file is written neither by a change nor by a save.
TEST_F(HostServices, SettingsKeptInMemoryAreNeverWritten) {
  hk::KeepWorldSettingsInMemory(true);
  hk::GetWorldPluginSettings()->SetInt32(1, 5);
  hk::WorldSettingsChanged();
  EXPECT_TRUE(hk::SaveWorldSettings());
  EXPECT_FALSE(std::filesystem::exists(hk::WorldSettingsFile()));
  EXPECT_EQ(hk::GetWorldPluginSettings()->GetInt32(1), 5);
  hk::KeepWorldSettingsInMemory(false);
  EXPECT_TRUE(hk::SaveWorldSettings());
  EXPECT_TRUE(std::filesystem::exists(hk::WorldSettingsFile()));
}

TEST_F(HostServices, DamagedSettingsFileStartsEmptyAndSaysSo) {
  qwtest::writeFile(hk::WorldSettingsFile(), "{ not json");
  hk::testing::ResetHost();
  ASSERT_NE(hk::GetWorldPluginSettings(), nullptr);
  EXPECT_EQ(hk::GetWorldPluginSettings()->Count(), 0);
  ASSERT_EQ(hk::GetRecords().console.size(), 1u);
  EXPECT_NE(hk::GetRecords().console[0].find("world settings"), std::string::npos);
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A settings file that could not be read is a person's: the first save keeps it aside,
// byte for byte, under the first free name that says so, and says where; a run that saves
// nothing, or a file that another save replaced since it was read, keeps nothing.
TEST_F(HostServices, ASettingsFileThatCouldNotBeReadIsKeptAsideBeforeASave) {
  const fs::path file = hk::WorldSettingsFile(), kept = file.string() + ".unreadable";
  const std::string bad = "{\"id\": 0, \"entries\": [{\"id\": 1, \"int\": 5,}]}\n";
  qwtest::writeFile(file, bad);
  hk::testing::ResetHost();
  hk::KeepWorldSettingsInMemory(true);
  hk::GetWorldPluginSettings()->SetInt32(1, 5);
  hk::WorldSettingsChanged();
  hk::KeepWorldSettingsInMemory(false);
  EXPECT_EQ(contents(file), bad);
  EXPECT_FALSE(fs::exists(kept));

  for (const std::string& keep : {kept.string(), kept.string() + "-2"}) {
    SCOPED_TRACE(keep);
    qwtest::writeFile(file, bad + keep);
    hk::testing::ResetHost();
    hk::GetWorldPluginSettings()->SetInt32(1, 5);
    EXPECT_TRUE(hk::SaveWorldSettings());
    EXPECT_EQ(contents(keep), bad + keep);
    EXPECT_EQ(hk::GetRecords().console.back(), "Kept the world settings that could not be read as " + keep + ".");
    hk::testing::ResetHost();
    EXPECT_EQ(hk::GetWorldPluginSettings()->GetInt32(1), 5);  // the new file reads back
  }
  EXPECT_EQ(contents(kept), bad + kept.string());  // an earlier keep stays as it is

  qwtest::writeFile(file, bad);
  hk::testing::ResetHost();
  hk::GetWorldPluginSettings()->SetInt32(1, 6);
  qwtest::writeFile(file.string() + ".new", R"({"id": 0, "entries": []})");
  fs::rename(file.string() + ".new", file);  // another run saved meanwhile
  EXPECT_TRUE(hk::SaveWorldSettings());
  EXPECT_FALSE(fs::exists(kept.string() + "-3"));
  hk::testing::ResetHost();
  EXPECT_EQ(hk::GetWorldPluginSettings()->GetInt32(1), 6);
}

// Bytes this process has read from files so far, or -1 where the system does not say.
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long n = 0;
    io >> n;
    if (key == "rchar:") return n;
  }
  return -1;
}

// A settings file larger than any the host writes (here a sparse one of 4 GB) is one that
// could not be read: it is not read whole, and the first save keeps it aside as it is.
TEST_F(HostServices, AnOversizeSettingsFileIsNotReadWholeAndIsKeptAside) {
  const fs::path file = hk::WorldSettingsFile(), kept = file.string() + ".unreadable";
  qwtest::writeFile(file, R"({"id": 0, "entries": [{"id": 1, "int": 7}]})");
  fs::resize_file(file, std::uintmax_t(4) << 30);
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  hk::testing::ResetHost();
  const long long readBefore = bytesRead();
  ASSERT_NE(hk::GetWorldPluginSettings(), nullptr);
  if (readBefore >= 0) {
    EXPECT_LT(bytesRead() - readBefore, 64ll << 20);
  }
  EXPECT_EQ(hk::GetWorldPluginSettings()->Count(), 0);
  ASSERT_EQ(hk::GetRecords().console.size(), 1u);
  EXPECT_EQ(hk::GetRecords().console[0], "Could not read the world settings from " + file.string() +
                                             ": the file is over 4 MB, larger than any settings file; using defaults.");

  hk::GetWorldPluginSettings()->SetInt32(1, 5);
  EXPECT_TRUE(hk::SaveWorldSettings());
  EXPECT_EQ(hk::GetRecords().console.back(), "Kept the world settings that could not be read as " + kept.string() + ".");
  struct stat after {};
  ASSERT_EQ(stat(kept.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  hk::testing::ResetHost();
  EXPECT_EQ(hk::GetWorldPluginSettings()->GetInt32(1), 5);
}

// A settings file that is a link (a settings folder kept elsewhere) is saved through: the
// file it leads to gets the new settings, written in its own folder, and every link on
// the way stays as it was. One that could not be read is kept aside in its own folder.
TEST_F(HostServices, ASettingsFileThatIsALinkIsSavedThroughIt) {
  const fs::path file = hk::WorldSettingsFile();
  const std::string good = R"({"id": 0, "entries": [{"id": 1, "int": 3}]})", typo = "{\"id\": 0,, }";
  const struct {
    const char* name;
    std::string text;  // what the file the links lead to holds
    int links;         // links from the settings file to it
    bool kept;         // kept aside as "<it>.unreadable"
  } cases[] = {
      {"a link to a file elsewhere", good, 1, false},
      {"a link to a link to it", good, 2, false},
      {"a link to a file that could not be read", typo, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qwtest::TempDir elsewhere;
    const fs::path mine = elsewhere.path() / "mine.json";
    qwtest::writeFile(mine, c.text);
    // Each link's text as a person writes it: relative to the folder it is in.
    fs::path next = mine;
    std::vector<std::pair<fs::path, fs::path>> links;  // each link and its text
    for (int k = c.links; k > 0; --k) {
      const fs::path link = k == 1 ? file : elsewhere.path() / ("link" + std::to_string(k));
      const fs::path text = fs::relative(next, link.parent_path());
      fs::remove(link);
      fs::create_symlink(text, link);
      links.emplace_back(link, text);
      next = link;
    }
    hk::testing::ResetHost();
    EXPECT_EQ(hk::GetWorldPluginSettings()->GetInt32(1), c.kept ? 0 : 3);
    hk::GetWorldPluginSettings()->SetInt32(1, 5);
    std::string why;
    EXPECT_TRUE(hk::SaveWorldSettings(&why)) << why;

    for (const auto& [link, text] : links) {
      EXPECT_TRUE(fs::is_symlink(link)) << link;
      if (fs::is_symlink(link)) {
        EXPECT_EQ(fs::read_symlink(link), text);
      }
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mine)));
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(elsewhere.path())) there.insert(e.path().filename().string());
    std::set<std::string> expected = {"mine.json"};
    for (int k = 2; k <= c.links; ++k) expected.insert("link" + std::to_string(k));
    if (c.kept) expected.insert("mine.json.unreadable");
    EXPECT_EQ(there, expected);
    if (c.kept) {
      EXPECT_EQ(contents(elsewhere.path() / "mine.json.unreadable"), typo);
      EXPECT_EQ(hk::GetRecords().console.back(),
                "Kept the world settings that could not be read as " + mine.string() + ".unreadable.");
    }
    hk::testing::ResetHost();
    EXPECT_EQ(hk::GetWorldPluginSettings()->GetInt32(1), 5);  // read back through the links
    fs::remove(file);
  }
}

// An environment variable set (or unset, for null) for one case, and put back after it.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvSetting() { was_ ? setenv(name_, was_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// Settings that cannot be saved say so on the console, naming the file and the cause; the
// run goes on with them in memory and nothing is left beside the file.
TEST_F(HostServices, SettingsThatCannotBeSavedSayWhyAndLeaveNoTemporary) {
  qwtest::TempDir dir;
  const fs::path plainFile = dir.path() / "plain";
  qwtest::writeFile(plainFile, "x");
  const std::string noHome = (dir.path() / "nohome").string();
  struct Case {
    const char* name;
    const char* settingsDir;  // QWHOST_SETTINGS_DIR (null: unset)
    const char* home;         // HOME (null: unset)
    std::function<void(const fs::path& file)> make;  // what stands at the file's place
    std::string cause;        // after "Could not save the world settings to <file>: "
  };
  const Case cases[] = {
      {"QWHOST_SETTINGS_DIR names a file", plainFile.c_str(), "/", nullptr, plainFile.string() + " is not a folder"},
      {"the home folder is not there", nullptr, noHome.c_str(), nullptr, "the home folder " + noHome + " is not there"},
      {"the file is a folder", dir.path().c_str(), "/", [](const fs::path& f) { fs::create_directories(f / "inside"); },
       "it is a folder"},
      {"the file is a FIFO", dir.path().c_str(), "/", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); },
       "it is a FIFO, not a file"},
      {"the file is a link to itself", dir.path().c_str(), "/",
       [](const fs::path& f) { fs::create_symlink(f.filename(), f); }, "Too many levels of symbolic links"},
      {"the file is a link to nothing", dir.path().c_str(), "/",
       [](const fs::path& f) { fs::create_symlink("mine.json", f); },
       "it is a link to mine.json, which leads to no file, so it stays as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvSetting settingsDir("QWHOST_SETTINGS_DIR", c.settingsDir), home("HOME", c.home);
    hk::testing::ResetHost();
    const fs::path file = hk::WorldSettingsFile();
    std::error_code ec;
    fs::remove_all(file, ec);
    if (c.make) c.make(file);
    const fs::file_type standing = fs::symlink_status(file, ec).type();
    hk::GetWorldPluginSettings()->SetInt32(1, 5);
    std::string why;
    EXPECT_FALSE(hk::SaveWorldSettings(&why));
    EXPECT_EQ(why, "Could not save the world settings to " + file.string() + ": " + c.cause);
    EXPECT_EQ(fs::symlink_status(file, ec).type(), standing);  // what stands there stays
    EXPECT_FALSE(fs::exists(file.parent_path() / "mine.json"));  // and nothing is made where a link leads
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec))
      EXPECT_EQ(e.path().filename().string().rfind(".world_settings.json.", 0), std::string::npos) << e.path();
    hk::WorldSettingsChanged();
    ASSERT_FALSE(hk::GetRecords().console.empty());
    EXPECT_EQ(hk::GetRecords().console.back(), why);
    EXPECT_EQ(hk::GetWorldPluginSettings()->GetInt32(1), 5);  // the run goes on with them
    EXPECT_FALSE(fs::exists(dir.path() / "nohome"));  // a person's home folder is never made
    fs::remove_all(file, ec);
  }
  // With neither variable there is no file to read or write.
  EnvSetting settingsDir("QWHOST_SETTINGS_DIR", nullptr), home("HOME", nullptr);
  hk::testing::ResetHost();
  EXPECT_EQ(hk::WorldSettingsFile(), "");
  hk::GetWorldPluginSettings()->SetInt32(1, 5);
  std::string why;
  EXPECT_FALSE(hk::SaveWorldSettings(&why));
  EXPECT_EQ(why, "Could not save the world settings: neither QWHOST_SETTINGS_DIR nor HOME names a folder for them");
}

// A settings file that is not one is said in the host's words with its place, never the
// JSON library's, and the run starts from empty settings.
TEST_F(HostServices, MalformedSettingsFilesSayTheirPlace) {
  struct Case {
    const char* text;
    std::string said;  // after "Could not read the world settings from <file>: "
  };
  const Case cases[] = {
      {"{ not json", "line 1, column 4: syntax error while parsing object key - invalid literal; last read: '{ no'; "
                     "expected string literal"},
      {"{\"id\": 0,\n \"entries\": [], \"entries\": []}",
       "line 2, column 17: the key 'entries' appears twice in one object (first at line 2, column 2)"},
      {R"({"id": 0, "entries": [{"id": 1, "int": "x"}]})",
       "entries[0].int: needs an integer from -2147483648 to 2147483647, got \"x\""},
      {R"({"id": 0, "entries": [{"id": 1, "int": 2147483648}]})",
       "entries[0].int: needs an integer from -2147483648 to 2147483647, got 2147483648"},
      {R"({"entries": [{"id": 7, "container": {"entries": [{"id": 1, "vector": [1, 2]}]}}]})",
       "entries[0].container.entries[0].vector: needs a list of three numbers, got [1,2]"},
      {R"({"entries": [{"id": 1, "bool": true, "int": 1}]})", "entries[0].int: a second value; an entry holds one"},
      {R"({"entries": [{"id": 1}]})",
       "entries[0]: holds no value (bool, int, int64, float, vector, string, filename or container)"},
      {"[1, 2]", "the file: needs an object with id and entries, got [1,2]"},
      {"{\"entries\": [{\"id\": 1, \"string\": \"a\\nb\"}], \"x\\u001b\": 1}",
       "x\\x1b: unknown key; a container holds id and entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    hk::testing::ResetHost();
    qwtest::writeFile(hk::WorldSettingsFile(), c.text);
    ASSERT_NE(hk::GetWorldPluginSettings(), nullptr);
    EXPECT_EQ(hk::GetWorldPluginSettings()->Count(), 0);
    ASSERT_EQ(hk::GetRecords().console.size(), 1u);
    EXPECT_EQ(hk::GetRecords().console[0],
              "Could not read the world settings from " + hk::WorldSettingsFile() + ": " + c.said + "; using defaults.");
  }
}

// Every control character and every byte outside UTF-8 becomes an escape; the rest of the
// text, a backslash among it, stays as it is.
TEST_F(HostServices, PrintableTextKeepsALineOneLine) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"Line1\nLine2", "Line1\\nLine2"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7f"},
      {"bad \xff byte", "bad \\xff byte"},
      {"cut \xe6\x97", "cut \\xe6\\x97"},
      {"overlong \xc0\x80 and \xe0\x80\x80", "overlong \\xc0\\x80 and \\xe0\\x80\\x80"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
      {"C1 \xc2\x9b" "31m", "C1 \\u009b31m"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0"},
      {"C:\\path\\n", "C:\\path\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hk::PrintableText(c.text), c.shown) << c.shown;
  // Every console line is kept so; text of several lines (a shader's compile log) as its
  // lines, each escaped, a last line break ending the last line.
  const struct {
    std::string text;
    std::vector<std::string> kept;
  } printed[] = {
      {"one line \x1b[2J", {"one line \\x1b[2J"}},
      {"0:12(3): error: \x1b[31mundeclared\n0:14(1): warning\r\n", {"0:12(3): error: \\x1b[31mundeclared", "0:14(1): warning"}},
      {"a\n\nb", {"a", "", "b"}},
      {"", {""}},
  };
  for (const auto& p : printed) {
    hk::ClearRecords();
    hk::ConsolePrint(p.text);
    EXPECT_EQ(hk::GetRecords().console, p.kept) << hk::PrintableText(p.text);
  }
}

TEST_F(HostServices, IconRegistryCopiesAndReplaces) {
  hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(bmp->Init(8, 4, 32), hk::IMAGERESULT_OK);
  const float red[4] = {1, 0, 0, 1};
  bmp->SetPixelCnt(2, 1, 1, red, hk::PIXELFORMAT_RGBA_F32);
  ASSERT_TRUE(hk::RegisterIcon(5, bmp, 0, 0, -1, -1, 1));
  const size_t live = hk::LiveAllocationCount();
  ASSERT_TRUE(hk::RegisterIcon(5, bmp, 2, 1, 3, -1, 1));  // a part of it, replacing the first
  EXPECT_EQ(hk::LiveAllocationCount(), live);
  hk::Bitmap::Free(bmp);  // the registry holds its own copy
  const hk::Bitmap* icon = hk::GetIcon(5);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->GetBw(), 3);
  EXPECT_EQ(icon->GetBh(), 3);
  float px[4];
  icon->GetPixelCnt(0, 0, 1, px, hk::PIXELFORMAT_RGBA_F32);
  EXPECT_EQ(px[0], 1.0f);
  EXPECT_EQ(hk::IconRegistrationCount(5), 2);
  EXPECT_FALSE(hk::RegisterIcon(6, nullptr, 0, 0, -1, -1, 1));
}

TEST_F(HostServices, RecordsWhatAPersonWouldSee) {
  hk::ConsolePrint("line");
  hk::StatusSetText("working");
  hk::StatusSetSpin();
  EXPECT_TRUE(hk::GetRecords().statusSpinning);
  hk::StatusClear();
  hk::OpenWebAddress("https://example.invalid/form");
  hk::ScriptMessageBoxAnswers({hk::MESSAGEBOX_ANSWER_NO});
  EXPECT_EQ(hk::MessageBox("Sure?", hk::MESSAGEBOX_YESNO), hk::MESSAGEBOX_ANSWER_NO);
  EXPECT_EQ(hk::MessageBox("Again?", hk::MESSAGEBOX_YESNO), hk::MESSAGEBOX_ANSWER_YES);
  hk::RequestRedraw();
  const hk::Records& r = hk::GetRecords();
  EXPECT_EQ(r.console, std::vector<std::string>{"line"});
  EXPECT_EQ(r.status, (std::vector<std::string>{"working", ""}));
  EXPECT_FALSE(r.statusSpinning);
  EXPECT_EQ(r.webAddresses.size(), 1u);
  EXPECT_EQ(r.messageBoxes, (std::vector<std::string>{"Sure?", "Again?"}));
  EXPECT_EQ(r.redraws, 1);
}

}  // namespace
