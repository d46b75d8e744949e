/*
 * Dispatches command ids: the built-in new-material command is handled here, every other id goes
 * to a registered command plug-in, and each run or options request is logged through RecordCall
 * first. Also keeps a process-wide, mutex-guarded table of named menu containers seeded with
 * default menus; tests may replace entries, resetMenus restores the defaults, and MenuTreeText
 * prints a menu as an indented tree.
 */
#include "hostkit/command.h"

#include <map>
#include <mutex>
#include <string>

#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "hostkit/undo.h"
#include "host_internal.h"

namespace hk {
namespace {

bool isMaterialType(Int32 type) {
  // Type 0 stands for the standard material; any registered material plug-in type also counts.
  if (type == 0 || type == TYPE_STANDARD_MATERIAL) return true;
  const PluginRecord* rec = FindPlugin(type, PLUGIN_MATERIAL);
  return rec != nullptr;
}

// COMMAND_NEW_MATERIAL: what the material manager's "new material" does.
bool newMaterial(Document* doc, Int32 type) {
  Node* mat = Node::Alloc(type == 0 ? TYPE_STANDARD_MATERIAL : type, HK_HERE);
  if (!mat) return false;
  // Only a standard material gets the default name.
  if (mat->GetType() == TYPE_STANDARD_MATERIAL) mat->SetName("Material");
  // If the insert fails the node was never placed in the document, so it is freed here.
  if (!doc->InsertMaterialAfter(mat, nullptr)) {
    Node::Free(mat);
    return false;
  }
  // Clearing every material first leaves the new one as the only active material.
  for (Node* m : doc->Materials()) m->DelBit(NBIT_ACTIVE);
  mat->SetBit(NBIT_ACTIVE);
  // Its own step, or a part of the step a caller has open.
  const bool own = StartUndo(doc);
  AddUndo(doc, UNDO_NEW, mat);
  if (own) EndUndo(doc);
  RequestRedraw(EVENT_NONE);
  return true;
}

Container submenu(const char* title, std::initializer_list<const char*> commands) {
  Container c;
  c.Insert(MENURESOURCE_SUBTITLE, Data(title));
  for (const char* cmd : commands) {
    // The text "---" marks a separator; any other string is a command.
    if (std::string(cmd) == "---") c.Insert(MENURESOURCE_SEPARATOR, Data(Int32(1)));
    else c.Insert(MENURESOURCE_COMMAND, Data(cmd));
  }
  return c;
}

std::map<std::string, Container> defaultMenus() {
  std::map<std::string, Container> m;
  Container editor;
  editor.Insert(MENURESOURCE_SUBMENU, Data(submenu("IDS_EDITOR_FILE", {"IDM_NEW", "IDM_OPEN", "---", "IDM_SAVE"})));
  editor.Insert(MENURESOURCE_SUBMENU, Data(submenu("IDS_EDITOR_EDIT", {"IDM_UNDO", "IDM_REDO"})));
  editor.Insert(MENURESOURCE_SUBMENU,
                Data(submenu("IDS_EDITOR_PLUGINS", {"IDM_PLUGIN_MANAGER", "IDM_RELOAD_PLUGINS", "---", "IDM_CONSOLE"})));
  m["M_EDITOR"] = editor;
  Container manager;
  manager.Insert(MENURESOURCE_SUBMENU,
                 Data(submenu("IDS_MATERIAL_CREATE", {"PLUGIN_CMD_58000", "---", "IDM_LOAD_MATERIALS"})));
  manager.Insert(MENURESOURCE_SUBMENU, Data(submenu("IDS_MATERIAL_EDIT", {"IDM_UNDO", "IDM_REDO"})));
  m["M_MATERIAL_MANAGER"] = manager;
  return m;
}

struct Menus {
  std::mutex lock;
  // Seeded with the default menus on the first call to menus().
  std::map<std::string, Container> menus = defaultMenus();
};
Menus& menus() {
  static Menus m;
  return m;
}

void printMenu(const Container& menu, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (Int32 i = 0; i < menu.Count(); ++i) {
    const Int32 id = menu.IdAt(i);
    const Data* d = menu.DataAt(i);
    if (id == MENURESOURCE_SUBMENU || id == MENURESOURCE_ASSETS) {
      if (const Container* sub = d->GetContainer()) {
        // Submenus and plug-in asset menus both recurse, and asset menus are marked as coming from
        // a plug-in.
        out += indent + sub->GetString(MENURESOURCE_SUBTITLE).str() + (id == MENURESOURCE_ASSETS ? " (plug-in)" : "") + "\n";
        printMenu(*sub, depth + 1, out);
      }
    } else if (id == MENURESOURCE_SEPARATOR) {
      out += indent + "---\n";
    } else if (id == MENURESOURCE_COMMAND) {
      const std::string text = d->GetString().str();
      std::string shown = text;
      const std::string prefix = "PLUGIN_CMD_";
      if (text.rfind(prefix, 0) == 0) {
        const std::string number = text.substr(prefix.size());
        const PluginRecord* rec =
            number.find_first_not_of("0123456789") == std::string::npos && !number.empty() && number.size() < 10
                ? FindPlugin(std::stoi(number))
                : nullptr;
        if (rec) shown += " (" + rec->name.str() + ")";
        else if (number == std::to_string(COMMAND_NEW_MATERIAL)) shown += " (New Material)";
      }
      out += indent + shown + "\n";
    }
  }
}

}  // namespace

bool IsCommandEnabled(Int32 id, Int32 subId) {
  Document* doc = GetActiveDocument();
  // New material needs an active document and a valid material type.
  if (id == COMMAND_NEW_MATERIAL) return doc && isMaterialType(subId);
  const PluginRecord* rec = FindPlugin(id, PLUGIN_COMMAND);
  return rec && rec->command && (rec->command->GetState(doc) & COMMANDSTATE_ENABLED) != 0;
}

bool RunCommand(Int32 id, Int32 subId) {
  RecordCall("Command " + std::to_string(id) + " " + std::to_string(subId));
  if (!IsCommandEnabled(id, subId)) return false;
  Document* doc = GetActiveDocument();
  if (id == COMMAND_NEW_MATERIAL) return newMaterial(doc, subId);
  // IsCommandEnabled has just confirmed that the record and its command exist.
  return FindPlugin(id, PLUGIN_COMMAND)->command->Execute(doc);
}

bool RunCommandOptions(Int32 id) {
  RecordCall("CommandOptions " + std::to_string(id));
  const PluginRecord* rec = FindPlugin(id, PLUGIN_COMMAND);
  // Fails unless the plug-in declares options and the command is currently enabled.
  if (!rec || !rec->command || !(rec->info & COMMANDINFO_OPTIONS) || !IsCommandEnabled(id)) return false;
  return rec->command->ExecuteOptions(GetActiveDocument());
}

Container* GetMenuResource(const String& name) {
  std::lock_guard<std::mutex> g(menus().lock);
  auto it = menus().menus.find(name.str());
  // The returned pointer refers into the shared map; the lock guards only the lookup.
  return it == menus().menus.end() ? nullptr : &it->second;
}

std::string MenuTreeText(const String& name) {
  const Container* menu = GetMenuResource(name);
  if (!menu) return name.str() + ": none\n";
  std::string out = name.str() + "\n";
  printMenu(*menu, 1, out);
  return out;
}

void HostInternals::resetMenus() {
  std::lock_guard<std::mutex> g(menus().lock);
  // Drops any replaced or added menus and restores the defaults.
  menus().menus = defaultMenus();
}

namespace testing {
void SetMenuResource(const String& name, const Container* menu) {
  std::lock_guard<std::mutex> g(menus().lock);
  // A null menu removes the name; otherwise a copy is stored under it.
  if (menu) menus().menus[name.str()] = *menu;
  else menus().menus.erase(name.str());
}
}  // namespace testing

}  // namespace hk
