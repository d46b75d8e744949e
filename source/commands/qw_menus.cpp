/*
 * Adds the plug-in's commands to the host's menus by editing their menu resource containers.
 * buildMenus picks the editor menu's plug-ins sub-menu, found by its IDS_EDITOR_PLUGINS title, or
 * else the editor menu itself. It inserts a QUARTZWICK sub-menu there that holds utilities and
 * support sub-menus. It then adds a shorter QUARTZWICK sub-menu inside the first entry of the
 * material manager's menu.
 */
#include "commands/qw_menus.h"

#include <string>

#include "hostkit/command.h"
#include "hostkit/container.h"
#include "quartzwick.h"

namespace {

// Menus name commands by text; for example, id 1000 gives PLUGIN_CMD_1000.
std::string commandText(hk::Int32 id) { return "PLUGIN_CMD_" + std::to_string(id); }

bool holdsCommand(const hk::Container& menu, const std::string& text) {
  // Searches depth-first into both sub-menu and asset entries, because the sub-menus this file
  // inserts are asset entries.
  for (hk::Int32 i = 0; i < menu.Count(); ++i) {
    const hk::Int32 id = menu.IdAt(i);
    const hk::Data* d = menu.DataAt(i);
    if (id == hk::MENURESOURCE_COMMAND && d->GetString().str() == text) return true;
    if (id == hk::MENURESOURCE_SUBMENU || id == hk::MENURESOURCE_ASSETS)
      if (const hk::Container* sub = d->GetContainer(); sub && holdsCommand(*sub, text)) return true;
  }
  return false;
}

// Where a sub-menu goes: after the first separator, else after the last entry; -1 for an empty menu.
hk::Int32 insertAfter(const hk::Container& menu) {
  for (hk::Int32 i = 0; i < menu.Count(); ++i)
    if (menu.IdAt(i) == hk::MENURESOURCE_SEPARATOR) return i;
  // Example: a separator at index 2 gives 2, so the insert lands at 3; five entries without a
  // separator give 4, which appends at the end.
  return menu.Count() - 1;
}

void insertSubmenu(hk::Container& menu, const hk::Container& sub) {
  const hk::Int32 at = insertAfter(menu);
  // An empty menu takes the sub-menu by plain append.
  if (at < 0) menu.Insert(hk::MENURESOURCE_ASSETS, hk::Data(sub));
  else menu.InsertAt(at + 1, hk::MENURESOURCE_ASSETS, hk::Data(sub));
}

hk::Container titled(const char* title) {
  hk::Container c;
  c.Insert(hk::MENURESOURCE_SUBTITLE, hk::Data(title));
  return c;
}

void addCommand(hk::Container& menu, hk::Int32 id) { menu.Insert(hk::MENURESOURCE_COMMAND, hk::Data(commandText(id).c_str())); }

hk::Container pluginsSubmenu() {
  hk::Container menu = titled("QUARTZWICK");
  addCommand(menu, ID_QW_SKY);
  menu.Insert(hk::MENURESOURCE_SEPARATOR, hk::Data(hk::Int32(1)));
  addCommand(menu, ID_QW_NEWMAT);
  addCommand(menu, ID_QW_NEWMATSKY);
  hk::Container utilities = titled("UTILITIES");
  addCommand(utilities, ID_QW_CONVERTMAT);
  hk::Container support = titled("SUPPORT");
  addCommand(support, ID_QW_BUGREPORT);
  addCommand(support, ID_QW_ABOUT);
  menu.Insert(hk::MENURESOURCE_ASSETS, hk::Data(utilities));
  menu.Insert(hk::MENURESOURCE_ASSETS, hk::Data(support));
  return menu;
}

}  // namespace

void buildMenus() {
  hk::Container* editor = hk::GetMenuResource("M_EDITOR");
  if (!editor) return;
  hk::Container* target = editor;
  for (hk::Int32 i = 0; i < editor->Count(); ++i) {
    hk::Container* sub = editor->IdAt(i) == hk::MENURESOURCE_SUBMENU ? editor->DataAt(i)->GetContainer() : nullptr;
    if (sub && sub->GetString(hk::MENURESOURCE_SUBTITLE).str() == "IDS_EDITOR_PLUGINS") {
      target = sub;
      break;
    }
  }
  // Only the sky command is looked for; finding it anywhere below the target returns before either
  // insertion, the material manager's included.
  if (holdsCommand(*target, commandText(ID_QW_SKY))) return;
  insertSubmenu(*target, pluginsSubmenu());

  hk::Container* manager = hk::GetMenuResource("M_MATERIAL_MANAGER");
  // Only a first entry that is a sub-menu takes the material manager's entries.
  if (!manager || manager->Count() == 0 || manager->IdAt(0) != hk::MENURESOURCE_SUBMENU) return;
  hk::Container* first = manager->DataAt(0)->GetContainer();
  if (!first) return;
  hk::Container materials = titled("QUARTZWICK");
  addCommand(materials, ID_QW_NEWMAT);
  addCommand(materials, ID_QW_NEWMATSKY);
  insertSubmenu(*first, materials);
}
