// The plug-in's entry as the host drives it: the real library through c4d_main.
#include <filesystem>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/plugin.h"
#include "qw_main.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

// Loads the built plug-in library and drives its Main the way a host does: action 1 with the API
// table and folder starts it up, 2 registers, 3 ends, and 6 passes a message id in the first
// pointer.
class EntryTest : public qwtest::HostTest {
 protected:
  // The library's own folder is what init later hands over as the plug-in path.
  void SetUp() override {
    HostTest::SetUp();
    std::string error;
    lib_ = hk::PluginLibrary::Open(QW_PLUGIN_PATH, &error);
    ASSERT_NE(lib_, nullptr) << error;
    folder_ = lib_->Folder();
  }
  void TearDown() override {
    // Balance every init so the library's counter is back at zero for the next test.
    while (inits_ > 0) end();
    // Registrations hold the plug-in's objects (the custom GUI): dropped before its code goes.
    hk::testing::ResetHost();
    // Closed only after ResetHost, so no registration can outlive the library's code.
    hk::PluginLibrary::Close(lib_);
    HostTest::TearDown();
  }
  // Only an answer of 1 is counted, so TearDown ends exactly the inits that succeeded; refused
  // ones need no end.
  hk::Int32 init(hk::Int32 apiVersion = hk::HOST_API_VERSION, bool withPath = true) {
    table_.apiVersion = apiVersion;
    const hk::Int32 r = lib_->Main(1, &table_, nullptr, withPath ? &folder_ : nullptr);
    if (r == 1) ++inits_;
    return r;
  }
  // The count drops whatever end answers, keeping TearDown's loop finite.
  hk::Int32 end() {
    --inits_;
    return lib_->Main(3, nullptr, nullptr, nullptr);
  }
  // The id travels by value inside the pointer, widened through intptr_t.
  hk::Int32 message(hk::Int32 id) {
    return lib_->Main(6, reinterpret_cast<void*>(static_cast<intptr_t>(id)), nullptr, nullptr);
  }

  hk::PluginLibrary* lib_ = nullptr;
  hk::HostTable table_;
  hk::Filename folder_;
  // Successful inits not yet ended.
  int inits_ = 0;
};

TEST_F(EntryTest, InitRefusesOldHostsAndMissingPath) {
  struct Case {
    hk::Int32 api;
    bool path;
    hk::Int32 answer;
  };
  // Version 18012 is refused and 18013 accepted, so 18013 is the lowest accepted here; a missing
  // path is refused with the same -3 even at an accepted version.
  const Case cases[] = {{18012, true, -3}, {18013, false, -3}, {0, true, -3}, {18013, true, 1}, {19000, true, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(init(c.api, c.path), c.answer) << "api " << c.api << " path " << c.path;
    while (inits_ > 0) end();
  }
}

// Init and registration run first, so actions and messages meet a fully started plug-in.
TEST_F(EntryTest, ActionAndMessageAnswers) {
  ASSERT_EQ(init(), 1);
  ASSERT_EQ(lib_->Main(2, nullptr, nullptr, nullptr), 1);
  struct Case {
    const char* what;
    hk::Int32 answer;
    hk::Int32 got;
  };
  // A braced list evaluates its elements in order, so the Main calls run top to bottom; repeating
  // message 1 checks that loading resources twice still answers 1.
  const Case cases[] = {
      {"action 4", 5, lib_->Main(4, nullptr, nullptr, nullptr)},
      {"action 5", -1, lib_->Main(5, nullptr, nullptr, nullptr)},
      {"action 99", -1, lib_->Main(99, nullptr, nullptr, nullptr)},
      {"message 0", 1, message(0)},
      {"message 1 (resources)", 1, message(1)},
      {"message 1 again", 1, message(1)},
      {"message 1001188 (menus)", -1, message(1001188)},
      {"message 1003", -1, message(1003)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.answer) << c.what;
}

TEST_F(EntryTest, MessageIdIsTheLow32BitsOfP1) {
  ASSERT_EQ(init(), 1);
  // The id is 1 with 7 set above bit 32; the answer 1 shows the high half is ignored.
  const auto p1 = reinterpret_cast<void*>(static_cast<intptr_t>((int64_t{7} << 32) | 1));
  EXPECT_EQ(lib_->Main(6, p1, nullptr, nullptr), 1);  // message 1 loads the resources
}

// Fifteen registrations in a fixed order: the preference page first, then the custom GUI's library
// and the GUI under the same id, and the commands last.
TEST_F(EntryTest, RegistersInOrderAndPreferencesAlwaysSucceed) {
  ASSERT_EQ(init(), 1);
  ASSERT_EQ(lib_->Main(2, nullptr, nullptr, nullptr), 1);
  struct Expected {
    hk::Int32 kind;
    hk::Int32 id;
    const char* name;
  };
  const Expected expected[] = {
      {hk::PLUGIN_PREFS, ID_QW_PREFS, "QuartzWick Preferences"},
      {hk::PLUGIN_SCENEHOOK, ID_QW_HOOK, "QUARTZWICK HOOK"},
      {hk::PLUGIN_LIBRARY, ID_QW_SKY_USERCONTROL, ""},
      {hk::PLUGIN_CUSTOMGUI, ID_QW_SKY_USERCONTROL, "QUARTZWICK SKY USER CONTROl"},
      {hk::PLUGIN_OBJECT, ID_QW_SKY, "QUARTZWICK SKY"},
      {hk::PLUGIN_MATERIAL, ID_QW_MATERIAL, "QUARTZWICK MATERIAL"},
      {hk::PLUGIN_MATERIAL, ID_QW_SKYPLANE_MATERIAL, "QUARTZWICK SKY MATERIAL"},
      {hk::PLUGIN_VIDEOPOST, ID_QW_POST_WATERMARK, "QUARTZWICK WATERMARK"},
      {hk::PLUGIN_VIDEOPOST, ID_QW_POST, "QUARTZWICK POST"},
      {hk::PLUGIN_VIDEOPOST, ID_QW_POST_ENVIRONMENT_RENDERER, "QUARTZWICK ENVIRONMENT RENDERER"},
      {hk::PLUGIN_COMMAND, ID_QW_NEWMAT, "QUARTZWICK MATERIAL"},
      {hk::PLUGIN_COMMAND, ID_QW_NEWMATSKY, "QUARTZWICK SKY MATERIAL"},
      {hk::PLUGIN_COMMAND, ID_QW_CONVERTMAT, "CONVERT QUARTZWICK<>C4D MATERIALS"},
      {hk::PLUGIN_COMMAND, ID_QW_BUGREPORT, "REPORT A BUG"},
      {hk::PLUGIN_COMMAND, ID_QW_ABOUT, "ABOUT"},
  };
  const auto regs = hk::RegisteredPlugins();
  // The sizes are checked first so the indexed loop cannot run past `expected`.
  ASSERT_EQ(regs.size(), std::size(expected));
  for (size_t i = 0; i < regs.size(); ++i) {
    EXPECT_EQ(regs[i]->kind, expected[i].kind) << i;
    EXPECT_EQ(regs[i]->id, expected[i].id) << i;
    EXPECT_EQ(regs[i]->name.str(), expected[i].name) << i;
  }
  EXPECT_EQ(hk::FindPlugin(ID_QW_HOOK)->extra, 3064) << "the hook's evaluation priority";
}

// Refusing the hook keeps the preferences; refusing ID_QW_SKY_USERCONTROL (first registered as the
// library) keeps the hook. In both cases the sky object, which comes later, is never registered.
TEST_F(EntryTest, ARefusedStepStopsTheStartAndKeepsWhatCameBefore) {
  const struct {
    hk::Int32 refused;
    hk::Int32 kept;
  } cases[] = {{ID_QW_HOOK, ID_QW_PREFS}, {ID_QW_SKY_USERCONTROL, ID_QW_HOOK}};
  for (const auto& c : cases) {
    hk::testing::RefuseRegistration(c.refused);
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(lib_->Main(2, nullptr, nullptr, nullptr), 0) << c.refused;
    EXPECT_NE(hk::FindPlugin(c.kept), nullptr) << c.refused;
    EXPECT_EQ(hk::FindPlugin(ID_QW_SKY), nullptr) << c.refused << ": nothing after the failed step";
    // Each case ends and resets the host, so the next refusal starts from a clean registry and a
    // balanced init count.
    end();
    hk::testing::ResetHost();
  }
}

// Unlike every later step, a refused preference page still lets registration answer 1.
TEST_F(EntryTest, RefusedPreferencesPageDoesNotStopTheStart) {
  hk::testing::RefuseRegistration(ID_QW_PREFS);
  ASSERT_EQ(init(), 1);
  EXPECT_EQ(lib_->Main(2, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(hk::FindPlugin(ID_QW_PREFS), nullptr);
}

// Only the outermost end releases state.
TEST_F(EntryTest, NestedInitAndEndOnlyTheLastEndReleases) {
  ASSERT_EQ(init(), 1);
  ASSERT_EQ(lib_->Main(2, nullptr, nullptr, nullptr), 1);
  hk::ClearRecords();  // the start's own calls (the bake handler's installation)
  // 18012 is refused on a first init (see above), so answering 1 shows nested inits skip the
  // version check.
  ASSERT_EQ(init(18012), 1);  // later inits are not checked again
  ASSERT_EQ(message(1), 1);
  EXPECT_EQ(end(), 1);
  EXPECT_TRUE(hk::GetRecords().calls.empty()) << "a nested end released state";
  EXPECT_EQ(message(1), 1) << "resources must still be loaded";
  EXPECT_EQ(end(), 1);
  // The last end stops the background jobs of 1035965 and then removes its handler, in that order.
  const std::vector<std::string> expected = {"StopBackgroundJobs 1035965 0", "RemoveBackgroundHandler 1035965"};
  EXPECT_EQ(hk::GetRecords().calls, expected);
  // Called directly so inits_ stays at zero.
  EXPECT_EQ(lib_->Main(3, nullptr, nullptr, nullptr), 1) << "an unmatched end is harmless";
}

// The failed allocation loses the path, yet init still answers 1; resource loading later answers
// -1 instead of using it.
TEST_F(EntryTest, PathThatCannotBeKeptIsNeverUsed) {
  hk::testing::FailAllocations(0, 1);  // the copy of the path
  ASSERT_EQ(init(), 1) << "loading goes on without a path";
  hk::testing::FailAllocations(0, 0);
  ASSERT_EQ(lib_->Main(2, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(message(1), -1) << "no folder to load resources from";
}

// ---- the same code linked in, for what the library does not expose ----

class EntryCoreTest : public qwtest::HostTest {
 protected:
  // Post-decrement runs end exactly inits_ times.
  void TearDown() override {
    while (inits_-- > 0) pluginMain(3, nullptr, nullptr, nullptr);
    HostTest::TearDown();
  }
  // The folder is copied into the fixture, so the address handed to Main stays valid for the whole
  // test.
  void initWith(const hk::Filename& folder) {
    folder_ = folder;
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);
    ++inits_;
  }
  hk::HostTable table_;
  hk::Filename folder_;
  int inits_ = 0;
};

// Step b fails, so c never runs and a is not undone; a count of 1 runs only a, which succeeds.
TEST_F(EntryCoreTest, RegistrationStopsAtTheFirstFailureWithoutUndoing) {
  static std::vector<std::string> ran;
  ran.clear();
  const qwRegistration steps[] = {
      {"a", [] { ran.push_back("a"); return true; }},
      {"b", [] { ran.push_back("b"); return false; }},
      {"c", [] { ran.push_back("c"); return true; }},
  };
  EXPECT_FALSE(runRegistrations(steps, 3));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(runRegistrations(steps, 1));
  EXPECT_TRUE(hk::GetRecords().console.empty()) << "a failed registration prints nothing";
}

// The banner image is copied from the built library's res folder into a temporary plug-in folder,
// so the icon is read from the folder given at init.
TEST_F(EntryCoreTest, BannerIconRegisteredOncePerApplicationWithoutLeaking) {
  qwtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "res");
  std::filesystem::copy_file(std::filesystem::path(QW_PLUGIN_PATH).parent_path() / "res" / "quartzwick_banner.png",
                             dir.path() / "res" / "quartzwick_banner.png");
  initWith(dir.str());
  applyBannerIcon();
  // Taken after the first icon exists, so an unchanged count after the second call means the first
  // icon and the second bitmap left nothing behind.
  const size_t live = hk::LiveAllocationCount();
  applyBannerIcon();
  EXPECT_EQ(hk::IconRegistrationCount(ID_QW_BANNER_ICON), 2);
  ASSERT_NE(hk::GetIcon(ID_QW_BANNER_ICON), nullptr);
  EXPECT_EQ(hk::GetIcon(ID_QW_BANNER_ICON)->GetBw(), 300);
  EXPECT_EQ(hk::LiveAllocationCount(), live) << "the second icon replaced the first, and the bitmap was freed";
}

// An empty folder has no banner: no icon is registered and no allocation is left.
TEST_F(EntryCoreTest, MissingBannerRegistersNoIcon) {
  qwtest::TempDir dir;
  initWith(dir.str());
  const size_t live = hk::LiveAllocationCount();
  applyBannerIcon();
  EXPECT_EQ(hk::IconRegistrationCount(ID_QW_BANNER_ICON), 0);
  EXPECT_EQ(hk::LiveAllocationCount(), live);
}

}  // namespace
