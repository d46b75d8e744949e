// The conversion options dialog: its layout, the options kept in the preferences at every
// click, OK converting and CANCEL only closing.
#include <gtest/gtest.h>

#include "commands/qw_commands.h"
#include "commands/qw_convert_dialog.h"
#include "hostkit/command.h"
#include "hostkit/gui.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "quartzwick.h"
#include "quartzwick_prefs.h"
#include "test_support.h"

namespace {

// SetUp registers the commands and inserts a document. TearDown resets the GUI first, so dialogs
// left open by a test are closed before the host is reset.
class ConvertDialogTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(registerCommands());
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
  }
  void TearDown() override {
    hk::testing::ResetGui();
    HostTest::TearDown();
  }
  // Runs the command's options entry and returns the newest open dialog, or null. A second call
  // while the dialog is open returns the same pointer.
  hk::GeDialog* openOptions() {
    EXPECT_TRUE(hk::RunCommandOptions(ID_QW_CONVERTMAT));
    const auto open = hk::OpenDialogs();
    return open.empty() ? nullptr : open.back();
  }
  // Replaces any stored preferences with an empty container. It returns the instance held by the
  // world settings, not the temporary, so edits made through it are what the dialog reads.
  hk::Container& makePrefs() {
    hk::GetWorldPluginSettings()->SetContainer(ID_QW_PREFS_CONTAINER, hk::Container());
    return *hk::GetWorldPluginSettings()->GetContainerInstance(ID_QW_PREFS_CONTAINER);
  }
  hk::Document* doc_ = nullptr;
};

TEST_F(ConvertDialogTest, OpensCentredWithItsLayoutAndOnlyOnce) {
  // With this screen, the centre is (740, 450). Subtracting half of the 200 x 150 dialog gives the
  // expected corner: 740 - 100 = 640 and 450 - 75 = 375.
  hk::testing::SetScreenRect({100, 50, 1380, 850});
  hk::GeDialog* d = openOptions();
  ASSERT_NE(d, nullptr);
  // No preferences container exists in this test, so every checkbox is expected to be off.
  EXPECT_EQ(d->LayoutText(),
            "Dialog \"QW Conversion Options\" plug-in 1037722 at 640, 375 size 200 x 150\n"
            "  Group 1020 \"General Options\" flags 63 size 0 x 0 columns 1 rows 0 group flags 2\n"
            "    Border 0x8000000c\n    BorderSpace 5 5 5 5\n    Space 3 3\n"
            "    Checkbox 1018 \"Convert Selected QW to C4D materials\" flags 56 size 200 x 0: off\n"
            "    Checkbox 1019 \"Convert Selected C4D to QW materials\" flags 56 size 200 x 0: off\n"
            "    Checkbox 1014 \"Delete Materials once Converted\" flags 56 size 200 x 0: off\n"
            "  GroupEnd\n"
            "  Group 1011 \"C4D to QW Specific Options\" flags 63 size 0 x 0 columns 1 rows 0 group flags 2\n"
            "    Border 0x8000000c\n    BorderSpace 5 5 5 5\n    Space 3 3\n"
            "    Checkbox 1012 \"Use Metalness\" flags 56 size 200 x 0: off\n"
            "    Checkbox 1013 \"Favour Specular\" flags 56 size 200 x 0: off\n"
            "  GroupEnd\n"
            "  Separator flags 56 size 200 x 0\n"
            "  Group 1015 \"okcanel\" flags 56 size 0 x 0 columns 2 rows 0 group flags 2\n"
            "    Button 1016 \"OK\" flags 56 size 200 x 0\n    Button 1017 \"CANCEL\" flags 56 size 200 x 0\n"
            "  GroupEnd\n");
  // Asked again while open: the same dialog, the same title, nothing opened twice.
  EXPECT_EQ(openOptions(), d);
  // Only one dialog may be open after the second request.
  EXPECT_EQ(hk::OpenDialogs().size(), 1u);
  EXPECT_EQ(d->Title().str(), "QW Conversion Options");
  // Only the conversion has an options entry.
  EXPECT_FALSE(hk::RunCommandOptions(ID_QW_BUGREPORT));
}

// The preferences start with delete and QW-to-C4D on. Three boxes are clicked on and delete is
// clicked off. CANCEL must close the dialog without undoing any click, because each click is
// written at once.
TEST_F(ConvertDialogTest, EveryClickIsKeptAndCancelKeepsWhatWasClicked) {
  hk::Container& prefs = makePrefs();
  prefs.SetBool(QW_PREFS_DELETE_CONVERTED, true);
  prefs.SetBool(QW_PREFS_CONVERT_QW_TO_C4D, true);
  hk::GeDialog* d = openOptions();
  ASSERT_NE(d, nullptr);
  bool on = false;
  // The dialog shows the stored value when it opens, so delete appears ticked.
  ASSERT_TRUE(d->GetBool(QW_PREFS_DELETE_CONVERTED, on));
  EXPECT_TRUE(on);
  for (hk::Int32 id : {QW_PREFS_USE_METALNESS, QW_PREFS_FAVOUR_SPECULAR, QW_PREFS_CONVERT_C4D_TO_QW})
    ASSERT_TRUE(hk::ClickCheckbox(*d, id, true));
  ASSERT_TRUE(hk::ClickCheckbox(*d, QW_PREFS_DELETE_CONVERTED, false));
  ASSERT_TRUE(hk::PressButton(*d, QW_CONVDLG_CANCEL));
  EXPECT_FALSE(d->IsOpen());
  // The last click turned delete off. QW-to-C4D was never clicked and keeps its stored true.
  EXPECT_FALSE(prefsConversionOption(QW_PREFS_DELETE_CONVERTED));
  for (hk::Int32 id : {QW_PREFS_USE_METALNESS, QW_PREFS_FAVOUR_SPECULAR, QW_PREFS_CONVERT_C4D_TO_QW,
                       QW_PREFS_CONVERT_QW_TO_C4D})
    EXPECT_TRUE(prefsConversionOption(id)) << id;
  // Opened again, it shows what is stored.
  d = openOptions();
  // The reopened dialog reads every box from the preferences: all are on except delete.
  for (hk::Int32 id : {QW_PREFS_USE_METALNESS, QW_PREFS_FAVOUR_SPECULAR, QW_PREFS_CONVERT_C4D_TO_QW,
                       QW_PREFS_CONVERT_QW_TO_C4D, QW_PREFS_DELETE_CONVERTED}) {
    ASSERT_TRUE(d->GetBool(id, on));
    EXPECT_EQ(on, id != QW_PREFS_DELETE_CONVERTED) << id;
  }
}

// Without a preferences container the click still succeeds, but it must not create the container.
TEST_F(ConvertDialogTest, WithoutThePreferencesNothingIsStored) {
  hk::GeDialog* d = openOptions();
  ASSERT_TRUE(hk::ClickCheckbox(*d, QW_PREFS_USE_METALNESS, true));
  EXPECT_EQ(hk::GetWorldPluginSettings()->GetContainerInstance(ID_QW_PREFS_CONTAINER), nullptr);
}

// Preferences exist but no materials are selected. OK closes the dialog, then runs the conversion,
// which reports "No Materials Selected".
TEST_F(ConvertDialogTest, OkClosesAndConvertsTheSelection) {
  makePrefs();
  hk::GeDialog* d = openOptions();
  ASSERT_TRUE(hk::PressButton(*d, QW_CONVDLG_OK));
  EXPECT_FALSE(d->IsOpen());
  EXPECT_TRUE(hk::OpenDialogs().empty());
  EXPECT_EQ(hk::GetRecords().messageBoxes, std::vector<std::string>{"No Materials Selected"});
  const auto& calls = hk::GetRecords().calls;
  const auto closed = std::find(calls.begin(), calls.end(), "DialogClose QW Conversion Options");
  const auto ran = std::find(calls.begin(), calls.end(), "Command 1037722 0");
  // Compares positions in the call log: the dialog must close before the conversion command runs.
  EXPECT_LT(closed, ran);
  // If the command was never recorded, ran equals end and the LT above would pass on its own; this
  // catches that case.
  EXPECT_NE(ran, calls.end());
}

}  // namespace
