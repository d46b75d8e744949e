// The plug-in's sub-menus in the host's menus.
#include <gtest/gtest.h>

#include "commands/qw_commands.h"
#include "commands/qw_menus.h"
#include "hostkit/command.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "test_support.h"

namespace {

using MenusTest = qwtest::HostTest;

// The sub-menu as MenuTreeText prints it, two more spaces of indent per level: the plug-ins
// sub-menu holds a command, a separator and the two material commands, then two nested sub-menus.
const char* const kPluginsMenu =
    "    QUARTZWICK (plug-in)\n"
    "      PLUGIN_CMD_1033832\n"
    "      ---\n"
    "      PLUGIN_CMD_1037720 (QUARTZWICK MATERIAL)\n"
    "      PLUGIN_CMD_1037721 (QUARTZWICK SKY MATERIAL)\n"
    "      UTILITIES (plug-in)\n"
    "        PLUGIN_CMD_1037722 (CONVERT QUARTZWICK<>C4D MATERIALS)\n"
    "      SUPPORT (plug-in)\n"
    "        PLUGIN_CMD_1037724 (REPORT A BUG)\n"
    "        PLUGIN_CMD_1037723 (ABOUT)\n";

// Builds a menu resource from (id, text) pairs in the given order; a separator entry is stored as
// Int32 1, so any text given with it is dropped.
hk::Container menu(std::initializer_list<std::pair<hk::Int32, const char*>> entries) {
  hk::Container c;
  for (const auto& [id, text] : entries) {
    if (id == hk::MENURESOURCE_SEPARATOR) c.Insert(id, hk::Data(hk::Int32(1)));
    else c.Insert(id, hk::Data(text));
  }
  return c;
}

// The editor menu's sub-menu must land between the plug-ins menu's first separator (after
// IDM_RELOAD_PLUGINS) and IDM_CONSOLE, as one contiguous block.
TEST_F(MenusTest, TheDefaultMenusGetBothSubMenusOnceAfterTheFirstSeparator) {
  ASSERT_TRUE(registerCommands());
  buildMenus();
  const std::string editor = hk::MenuTreeText("M_EDITOR");
  // Inside the plug-ins menu, after its first separator.
  EXPECT_NE(editor.find(std::string("    IDM_RELOAD_PLUGINS\n    ---\n") + kPluginsMenu + "    IDM_CONSOLE\n"),
            std::string::npos)
      << editor;
  // The material manager gets a shorter QUARTZWICK sub-menu holding only the two material
  // commands, placed in its first sub-menu after that sub-menu's separator; IDS_MATERIAL_EDIT
  // stays as it was.
  EXPECT_EQ(hk::MenuTreeText("M_MATERIAL_MANAGER"),
            "M_MATERIAL_MANAGER\n"
            "  IDS_MATERIAL_CREATE\n    PLUGIN_CMD_58000 (New Material)\n    ---\n"
            "    QUARTZWICK (plug-in)\n"
            "      PLUGIN_CMD_1037720 (QUARTZWICK MATERIAL)\n      PLUGIN_CMD_1037721 (QUARTZWICK SKY MATERIAL)\n"
            "    IDM_LOAD_MATERIALS\n"
            "  IDS_MATERIAL_EDIT\n    IDM_UNDO\n    IDM_REDO\n");
  // A second build finds the sky's command and adds nothing anywhere.
  const std::string manager = hk::MenuTreeText("M_MATERIAL_MANAGER");
  // Rebuilding over menus that already hold the sub-menus must leave both texts byte for byte
  // unchanged.
  buildMenus();
  EXPECT_EQ(hk::MenuTreeText("M_EDITOR"), editor);
  EXPECT_EQ(hk::MenuTreeText("M_MATERIAL_MANAGER"), manager);
}

// Each case swaps in its own editor menu and a one-command material manager, then checks where the
// build put the sub-menu, or that it put none.
TEST_F(MenusTest, OtherMenuShapesTakeTheSubMenuWhereTheyCan) {
  struct Case {
    const char* what;
    hk::Container editor;
    const char* before;  // the printed line the sub-menu follows; null: nothing inserted
  };
  // withSky holds PLUGIN_CMD_1033832 one sub-menu down under the IDS_EDITOR_PLUGINS subtitle;
  // nested wraps that once more, so the command sits two sub-menus deep.
  hk::Container withSky = menu({{hk::MENURESOURCE_SUBTITLE, "IDS_EDITOR_PLUGINS"}});
  withSky.Insert(hk::MENURESOURCE_SUBMENU, hk::Data(menu({{hk::MENURESOURCE_COMMAND, "PLUGIN_CMD_1033832"}})));
  hk::Container nested;
  nested.Insert(hk::MENURESOURCE_SUBMENU, hk::Data(withSky));
  // Top-level entries print with two spaces of indent, so each expected line starts with two
  // spaces; the empty case expects the sub-menu right after the menu's own name line.
  const Case cases[] = {
      {"no plug-ins menu: after the editor's first separator",
       menu({{hk::MENURESOURCE_COMMAND, "IDM_A"}, {hk::MENURESOURCE_SEPARATOR, ""}, {hk::MENURESOURCE_COMMAND, "IDM_B"}}),
       "  ---\n  QUARTZWICK (plug-in)\n"},
      {"no separator: at the end", menu({{hk::MENURESOURCE_COMMAND, "IDM_A"}, {hk::MENURESOURCE_COMMAND, "IDM_B"}}),
       "  IDM_B\n  QUARTZWICK (plug-in)\n"},
      {"empty: appended", hk::Container(), "M_EDITOR\n  QUARTZWICK (plug-in)\n"},
      {"the sky's command nested in the plug-ins menu: nothing", nested, nullptr},
  };
  // Registered once for all cases; each pass replaces both menu resources, so no case sees what
  // the previous one built.
  ASSERT_TRUE(registerCommands());
  for (const Case& c : cases) {
    hk::testing::SetMenuResource("M_EDITOR", &c.editor);
    hk::Container manager = menu({{hk::MENURESOURCE_COMMAND, "IDM_FIRST"}});
    hk::testing::SetMenuResource("M_MATERIAL_MANAGER", &manager);
    const std::string before = hk::MenuTreeText("M_EDITOR");
    buildMenus();
    const std::string after = hk::MenuTreeText("M_EDITOR");
    // A null `before` compares the whole text, so an insertion anywhere fails the case.
    if (c.before) EXPECT_NE(after.find(c.before), std::string::npos) << c.what << "\n" << after;
    else EXPECT_EQ(after, before) << c.what;
    // A material manager whose first entry is no sub-menu is left alone.
    EXPECT_EQ(hk::MenuTreeText("M_MATERIAL_MANAGER"), "M_MATERIAL_MANAGER\n  IDM_FIRST\n") << c.what;
  }
  // Without the editor's menu nothing is built, the material manager's included.
  hk::testing::ResetHost();
  // ResetHost dropped the registrations, so the commands are registered again before this last
  // build.
  ASSERT_TRUE(registerCommands());
  // With no editor menu set, MenuTreeText prints "M_EDITOR: none".
  hk::testing::SetMenuResource("M_EDITOR", nullptr);
  const std::string manager = hk::MenuTreeText("M_MATERIAL_MANAGER");
  buildMenus();
  // The material manager exists here, yet it still stays unchanged.
  EXPECT_EQ(hk::MenuTreeText("M_MATERIAL_MANAGER"), manager);
  EXPECT_EQ(hk::MenuTreeText("M_EDITOR"), "M_EDITOR: none\n");
}

}  // namespace
