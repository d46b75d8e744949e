// The preferences page and the readers of its settings container.
#include <filesystem>

#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "quartzwick_prefs.h"
#include "test_support.h"

namespace {

// Each test starts with the preferences plug-in registered. openPage and loadResources keep what
// they allocate in page_ and res_, and TearDown frees both, so tests that skip either one leave
// its member null.
class PrefsTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // A refused registration also answers true (see the first test), so this assertion only
    // catches a false answer.
    ASSERT_TRUE(registerPrefs());
  }
  void TearDown() override {
    hk::Node::Free(page_);
    hk::Resource::Free(res_);
    HostTest::TearDown();
  }
  // What the host does when the user opens the page.
  hk::Node* openPage() {
    // Allocating the node runs the page's init. The tests below show that this init is what
    // creates the stored container when the world settings lack it.
    page_ = hk::Node::Alloc(ID_QW_PREFS, HK_HERE);
    return page_;
  }
  hk::Container& world() { return *hk::GetWorldPluginSettings(); }
  // Answers null until something creates the prefs container. The reader test uses this to check
  // that reading alone creates nothing.
  hk::Container* stored() { return world().GetContainerInstance(ID_QW_PREFS_CONTAINER); }
  void loadResources() {
    // The description resource is looked up in "res" beside the plug-in binary. Only the
    // default-value test loads it; the failure test relies on its absence.
    res_ = hk::Resource::Init(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string() + "/res");
    ASSERT_NE(res_, nullptr);
  }

  hk::Node* page_ = nullptr;
  hk::Resource* res_ = nullptr;
};

TEST_F(PrefsTest, RegistrationSetsTheRecordAndAnswersTrueEvenWhenRefused) {
  const hk::PluginRecord* rec = hk::FindPlugin(ID_QW_PREFS, hk::PLUGIN_PREFS);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->name.str(), "QuartzWick Preferences");
  EXPECT_EQ(rec->description.str(), "qw_prefs_res");
  EXPECT_EQ(rec->record.GetInt32(700, -1), 10000070);
  EXPECT_EQ(rec->record.GetInt32(701, -1), 0);
  // ResetHost drops what SetUp registered, so the next registerPrefs runs into the refusal set on
  // the following line.
  hk::testing::ResetHost();
  hk::testing::RefuseRegistration(ID_QW_PREFS);
  EXPECT_TRUE(registerPrefs());
}

TEST_F(PrefsTest, OpeningThePageOnAFreshHostCreatesTheDefaults) {
  ASSERT_EQ(stored(), nullptr);
  ASSERT_NE(openPage(), nullptr);
  ASSERT_NE(stored(), nullptr);
  // The bake priority is stored as an int32, not as the float a slider might give.
  EXPECT_EQ(stored()->GetType(QW_PREFS_BAKE_PRIORITY), hk::DTYPE_INT32);
  hk::Data v;
  ASSERT_TRUE(page_->GetParameter(QW_PREFS_BAKE_PRIORITY, v));
  EXPECT_EQ(v.GetInt32(), 10);
  ASSERT_TRUE(page_->GetParameter(QW_PREFS_PREFILTER_TILES, v));
  EXPECT_EQ(v.GetInt32(), 1);
  EXPECT_FALSE(stored()->Has(QW_PREFS_USE_METALNESS)) << "conversion options get values only from their dialog";
}

// Init is type-driven. A float 3.5 under the priority key is replaced by the default 10, while an
// int32 3 under the tiles key survives unchanged.
TEST_F(PrefsTest, InitReplacesOtherTypesButKeepsStoredIntegers) {
  hk::Container c(ID_QW_PREFS_CONTAINER);
  c.SetFloat(QW_PREFS_BAKE_PRIORITY, 3.5);
  c.SetInt32(QW_PREFS_PREFILTER_TILES, 3);
  world().SetContainer(ID_QW_PREFS_CONTAINER, c);
  ASSERT_NE(openPage(), nullptr);
  EXPECT_EQ(stored()->GetType(QW_PREFS_BAKE_PRIORITY), hk::DTYPE_INT32);
  EXPECT_EQ(stored()->GetInt32(QW_PREFS_BAKE_PRIORITY), 10);
  EXPECT_EQ(stored()->GetInt32(QW_PREFS_PREFILTER_TILES), 3);
}

// Priority 25 is accepted. The metalness id and the unknown id 4242 must leave the key count as it
// was.
TEST_F(PrefsTest, SetParameterWritesOnlyItsTwoKeysAndSavesThem) {
  ASSERT_NE(openPage(), nullptr);
  ASSERT_TRUE(page_->SetParameter(QW_PREFS_BAKE_PRIORITY, hk::Data(hk::Int32(25))));
  const hk::Int32 before = stored()->Count();
  page_->SetParameter(QW_PREFS_USE_METALNESS, hk::Data(hk::Int32(0)));
  page_->SetParameter(4242, hk::Data(hk::Int32(7)));
  EXPECT_EQ(stored()->Count(), before) << "other ids must not reach the settings";
  // The settings survive the host: a fresh host reads them back from the file.
  hk::Node::Free(page_);
  // ResetHost acts as a restart. The container must come back from the saved settings with 25 in
  // it.
  hk::testing::ResetHost();
  ASSERT_NE(stored(), nullptr);
  EXPECT_EQ(stored()->GetInt32(QW_PREFS_BAKE_PRIORITY), 25);
}

// The two fallbacks differ. With no container, priority is 10 and tiles 2. With an empty
// container, priority is 0 and tiles 1, because a missing key reads as 0 and choice 0 maps to 1
// tile.
TEST_F(PrefsTest, ReadersFallBackAsEachOneSays) {
  // No container at all.
  EXPECT_EQ(prefsBakePriority(), 10);
  EXPECT_EQ(prefsPrefilterTilesPerAxis(), 2);
  EXPECT_FALSE(prefsConversionOption(QW_PREFS_DELETE_CONVERTED));
  EXPECT_EQ(stored(), nullptr) << "readers must not create the container";
  // Container without the keys.
  world().SetContainer(ID_QW_PREFS_CONTAINER, hk::Container(ID_QW_PREFS_CONTAINER));
  EXPECT_EQ(prefsBakePriority(), 0);
  EXPECT_EQ(prefsPrefilterTilesPerAxis(), 1);
  EXPECT_FALSE(prefsConversionOption(QW_PREFS_USE_METALNESS));
  stored()->SetBool(QW_PREFS_USE_METALNESS, true);
  EXPECT_TRUE(prefsConversionOption(QW_PREFS_USE_METALNESS));
}

TEST_F(PrefsTest, PrefilterTileChoice) {
  world().SetContainer(ID_QW_PREFS_CONTAINER, hk::Container(ID_QW_PREFS_CONTAINER));
  // Stored choices 0, 1, 2, 3 give 1, 2, 4, 6 tiles per axis. Any other value, such as 4, 5 or -1,
  // falls back to 2.
  const std::pair<hk::Int32, hk::Int32> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 6}, {4, 2}, {5, 2}, {-1, 2}};
  for (auto [value, tiles] : cases) {
    stored()->SetInt32(QW_PREFS_PREFILTER_TILES, value);
    EXPECT_EQ(prefsPrefilterTilesPerAxis(), tiles) << "value " << value;
  }
}

// When defaults are asked for, the loaded description carries 10 and 1. The tiles cycle lists four
// entries, matching choices 0 to 3.
TEST_F(PrefsTest, DescriptionCarriesDefaultsWhenAsked) {
  loadResources();
  ASSERT_NE(openPage(), nullptr);
  hk::Description desc;
  hk::UInt32 flags = hk::DESCFLAGS_DESC_NEEDDEFAULTVALUE;
  ASSERT_TRUE(page_->GetNodeData()->GetDescription(page_, &desc, flags));
  EXPECT_TRUE(flags & hk::DESCFLAGS_DESC_LOADED);
  ASSERT_NE(desc.GetParameterI(QW_PREFS_BAKE_PRIORITY), nullptr);
  EXPECT_EQ(desc.GetParameterI(QW_PREFS_BAKE_PRIORITY)->GetInt32(hk::DESC_DEFAULT), 10);
  EXPECT_EQ(desc.GetParameterI(QW_PREFS_PREFILTER_TILES)->GetInt32(hk::DESC_DEFAULT), 1);
  EXPECT_EQ(desc.GetParameterI(QW_PREFS_PREFILTER_TILES)->GetContainer(hk::DESC_CYCLE).Count(), 4);
}

// Without loadResources, the page cannot build its description and answers false.
TEST_F(PrefsTest, DescriptionFailsWithoutItsResource) {
  ASSERT_NE(openPage(), nullptr);
  hk::Description desc;
  hk::UInt32 flags = 0;
  EXPECT_FALSE(page_->GetNodeData()->GetDescription(page_, &desc, flags));
}

// With the world settings withheld, every member answers false and leaves flags at 0. The reader
// falls back to 10 and getPrefsContainer answers null.
TEST_F(PrefsTest, WithoutWorldSettingsThePageDefersToTheHost) {
  ASSERT_NE(openPage(), nullptr);
  hk::testing::WithholdWorldSettings(true);
  auto* prefs = page_->GetNodeDataAs<QuartzWickPrefs>();
  EXPECT_FALSE(prefs->SetDefaultValue(QW_PREFS_BAKE_PRIORITY, nullptr));
  hk::Data v;
  hk::UInt32 flags = 0;
  EXPECT_FALSE(prefs->GetParameter(page_, QW_PREFS_BAKE_PRIORITY, v, flags));
  EXPECT_FALSE(prefs->SetParameter(page_, QW_PREFS_BAKE_PRIORITY, hk::Data(hk::Int32(3)), flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(prefsBakePriority(), 10);
  EXPECT_EQ(getPrefsContainer(), nullptr);
}

}  // namespace
