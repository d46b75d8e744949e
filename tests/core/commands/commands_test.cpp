// The plug-in's commands: their registration, the add-material and bug-report commands.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/qw_commands.h"
#include "hostkit/command.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "hostkit/undo.h"
#include "material/qw_material.h"
#include "material/qw_skyplane_material.h"
#include "hostkit/bitmap.h"
#include "qw_main.h"
#include "quartzwick.h"
#include "test_support.h"

#include <filesystem>

namespace {

using CommandsTest = qwtest::HostTest;

// Looks for an exact match in the host's call log. The log keeps growing until ClearRecords, so a
// match can come from any earlier step of the same test.
bool called(const std::string& what) {
  const auto& calls = hk::GetRecords().calls;
  return std::find(calls.begin(), calls.end(), what) != calls.end();
}

// The expected rows put the bug report (1037724) before About (1037723), so the registration order
// is not ascending id order. The conversion command is the only row whose info value differs from
// the others.
TEST_F(CommandsTest, RegistersTheFiveCommandsInOrderWithTheirTexts) {
  ASSERT_TRUE(registerCommands());
  struct Row {
    hk::Int32 id;
    const char* name;
    const char* help;
    hk::Int32 info;
  };
  const Row rows[] = {
      {1037720, "QUARTZWICK MATERIAL", "ADD QUARTZWICK MATERIAL", 0x10000000},
      {1037721, "QUARTZWICK SKY MATERIAL", "ADD QUARTZWICK SKY MATERIAL", 0x10000000},
      {1037722, "CONVERT QUARTZWICK<>C4D MATERIALS", "CONVERT QUARTZWICK<>C4D MATERIALS", 0x14000000},
      {1037724, "REPORT A BUG", "PLEASE REPORT ANY BUGS", 0x10000000},
      {1037723, "ABOUT", "About", 0x10000000},
  };
  const auto regs = hk::RegisteredPlugins();
  // Exactly five plug-ins may be registered. An extra registration would fail here before the rows
  // are compared.
  ASSERT_EQ(regs.size(), std::size(rows));
  // Registered plug-in i is compared with row i, so a change in the order fails the test as surely
  // as a wrong text does.
  for (size_t i = 0; i < regs.size(); ++i) {
    EXPECT_EQ(regs[i]->kind, hk::PLUGIN_COMMAND) << i;
    EXPECT_EQ(regs[i]->id, rows[i].id) << i;
    EXPECT_EQ(regs[i]->name.str(), rows[i].name) << i;
    EXPECT_EQ(regs[i]->description.str(), rows[i].help) << i;
    EXPECT_EQ(regs[i]->info, rows[i].info) << i;
  }
}

// The loop refuses each command in turn. registerCommands must then return false, and only the
// commands before the refused one may stay registered. For example, with refused = 2 the first two
// ids are found, and the refused one and both after it are not.
TEST_F(CommandsTest, ARefusalStopsTheRegistrationAndKeepsTheRowsBefore) {
  for (size_t refused = 0; refused < std::size(kQwCommands); ++refused) {
    // Clears the registrations left by the previous round, so each round starts with no plug-ins.
    hk::testing::ResetHost();
    hk::testing::RefuseRegistration(kQwCommands[refused].id);
    EXPECT_FALSE(registerCommands()) << refused;
    for (size_t i = 0; i < std::size(kQwCommands); ++i)
      EXPECT_EQ(hk::FindPlugin(kQwCommands[i].id, hk::PLUGIN_COMMAND) != nullptr, i < refused) << refused << " " << i;
    // Lifts the refusal explicitly so it cannot carry over into the next round or into later
    // tests.
    hk::testing::RefuseRegistration(kQwCommands[refused].id, false);
  }
}

// The plug-in is started from a temporary copy of its res folder with the bug-report icon deleted.
// Every command must still register, and only that one command may lack an icon.
TEST_F(CommandsTest, IconsComeFromTheResourceFolderAndAMissingOneIsLeftOut) {
  qwtest::TempDir copy;
  std::filesystem::copy(std::filesystem::path(QW_PLUGIN_PATH).parent_path() / "res", copy.path() / "res",
                        std::filesystem::copy_options::recursive);
  std::filesystem::remove(copy.path() / "res" / "quartzwick_bug.png");
  hk::HostTable table;
  hk::Filename folder(copy.str());
  // Starts the plug-in with the copied folder, so it finds its icons under the copy's res/. The
  // call must return 1.
  ASSERT_EQ(pluginMain(1, &table, nullptr, &folder), 1);
  const bool registered = registerCommands();
  // The plug-in is shut down before the assertion. If registration had failed, an early return
  // from ASSERT_TRUE would otherwise skip the shutdown.
  pluginMain(3, nullptr, nullptr, nullptr);
  ASSERT_TRUE(registered);
  for (const qwCommandInfo& c : kQwCommands) {
    const hk::Bitmap* icon = hk::GetIcon(c.id);
    EXPECT_NE(hk::FindPlugin(c.id, hk::PLUGIN_COMMAND), nullptr) << c.id;
    if (c.id == ID_QW_BUGREPORT) {
      EXPECT_EQ(icon, nullptr);
      continue;
    }
    // Each icon that exists must be 64 pixels wide and carry an icon scale of exactly 1.0.
    ASSERT_NE(icon, nullptr) << c.id;
    EXPECT_EQ(icon->GetBw(), 64) << c.id;
    EXPECT_EQ(icon->GetProperty(hk::BITMAP_PROPERTY_ICON_SCALE), 1.0) << c.id;
  }
}

// Both material types are registered before the commands, so the host can create them when the
// commands ask.
TEST_F(CommandsTest, AddMaterialCommandsAskTheHostForANewMaterialOfTheirType) {
  ASSERT_TRUE(registerMaterial());
  ASSERT_TRUE(registerSkyplaneMaterial());
  ASSERT_TRUE(registerCommands());
  // Without a document the host's command is disabled: nothing is asked, and yet true.
  EXPECT_TRUE(hk::RunCommand(ID_QW_NEWMAT));
  EXPECT_FALSE(called("Command 58000 1033830"));

  // Once a document exists, the two commands go on to add one material each.
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::InsertDocument(doc);
  EXPECT_TRUE(hk::RunCommand(ID_QW_NEWMAT));
  EXPECT_TRUE(hk::RunCommand(ID_QW_NEWMATSKY));
  EXPECT_TRUE(called("CoreMessage 1129145193 0"));
  // The sky material is at index 0 although it was added second, so each new material lands at the
  // front of the list. Only the newest one is active.
  ASSERT_EQ(doc->Materials().size(), 2u);
  EXPECT_EQ(doc->Materials()[0]->GetType(), ID_QW_SKYPLANE_MATERIAL);
  EXPECT_EQ(doc->Materials()[1]->GetType(), ID_QW_MATERIAL);
  EXPECT_EQ(doc->GetActiveMaterials(), std::vector<hk::Node*>{doc->Materials()[0]});
  // One undo removes only the last material added, so each add command makes its own undo step.
  EXPECT_TRUE(hk::DoUndo(doc));
  EXPECT_EQ(doc->Materials().size(), 1u);
}

// The command returns true for both answers. The question is always recorded, and the bug-report
// address is opened only when the scripted answer is yes.
TEST_F(CommandsTest, TheBugReportOpensTheFormOnlyOnYes) {
  ASSERT_TRUE(registerCommands());
  struct Case {
    hk::Int32 answer;
    size_t addresses;
    const char* said;
  };
  for (const Case c : {Case{hk::MESSAGEBOX_ANSWER_YES, 1, "yes"}, Case{hk::MESSAGEBOX_ANSWER_NO, 0, "no"}}) {
    // Records are cleared each round, so the "no" round is not credited with the address opened in
    // the "yes" round.
    hk::ClearRecords();
    // Queues the answer the next message box will receive, so no real dialog waits for input.
    hk::ScriptMessageBoxAnswers({c.answer});
    EXPECT_TRUE(hk::RunCommand(ID_QW_BUGREPORT));
    const hk::Records& r = hk::GetRecords();
    EXPECT_EQ(r.messageBoxes, std::vector<std::string>{"Would you like to open the online bug reporting form?"});
    EXPECT_TRUE(called(std::string("MessageBox [yes/no question] Would you like to open the online bug reporting form? -> ") +
                       c.said));
    ASSERT_EQ(r.webAddresses.size(), c.addresses);
    if (c.addresses) {
      EXPECT_EQ(r.webAddresses[0], QW_BUG_REPORT_ADDRESS);
    }
  }
}

}  // namespace
