// Commands and menus: running registered commands as a person picking them would, the
// host's own commands they may call, and the menu resources plug-ins add entries to.
#pragma once

#include <string>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {

class Document;

// Info flags a command passes at registration (kept in PluginRecord::info).
enum : Int32 {
  COMMANDINFO_HIDE_FROM_MENU = 0x10000000,  // listed only where a plug-in's own menus put it
  COMMANDINFO_OPTIONS = 0x04000000,         // has an options entry (CommandData::ExecuteOptions)
};

// The host's own commands.
enum : Int32 {
  COMMAND_NEW_MATERIAL = 58000,  // a new material of the sub-id's type (0: the standard material)
                                 // goes first into the active document's material list, alone
                                 // selected, as one undo step
};

// Running a command through a core message: "CMci" (COREMSG_ATTRIBUTES) with a container
// that names the command under RUNCOMMAND_ID (and RUNCOMMAND_SUBID); SendCoreMessage
// answers whether it ran.
enum : Int32 {
  RUNCOMMAND_ID = 200000023,
  RUNCOMMAND_SUBID = 300001036,
};

// True when the command can run now: the host's own commands with an active document
// (COMMAND_NEW_MATERIAL only for the standard material or a registered material plug-in);
// a plug-in command while its GetState has COMMANDSTATE_ENABLED.
enum : Int32 { COMMANDSTATE_ENABLED = 1 };
HK_API bool IsCommandEnabled(Int32 id, Int32 subId = 0);
// Runs the command on the active document (a plug-in command: Execute) when enabled;
// answers what it answered, false when it did not run. Recorded "Command <id> <sub-id>".
HK_API bool RunCommand(Int32 id, Int32 subId = 0);
// A person asks for the command's options (COMMANDINFO_OPTIONS): ExecuteOptions.
HK_API bool RunCommandOptions(Int32 id);

// ---- Menus ----

// A menu resource is a container whose entries keep their order (ids repeat).
enum : Int32 {
  MENURESOURCE_SUBMENU = 1,    // container: one of the host's sub-menus
  MENURESOURCE_SEPARATOR = 2,  // integer
  MENURESOURCE_COMMAND = 3,    // text: "PLUGIN_CMD_<id>" or a host command name
  MENURESOURCE_SUBTITLE = 4,   // text: the title of the sub-menu that holds it
  MENURESOURCE_ASSETS = 5,     // container: a sub-menu a plug-in inserted
};
// The host's menus: "M_EDITOR" (its "IDS_EDITOR_PLUGINS" sub-menu holds the plug-ins,
// a separator after the host's own entries) and "M_MATERIAL_MANAGER" (first entry the
// "IDS_MATERIAL_CREATE" sub-menu). Null when the host has no menu of that name.
HK_API Container* GetMenuResource(const String& name);
// The menu as an indented tree, one entry a line: sub-menus by title, separators as
// "---", commands by text with the registered name of a "PLUGIN_CMD_<id>" in brackets.
HK_API std::string MenuTreeText(const String& name);

namespace testing {
// Replaces the named menu (null: the host has no such menu). ResetHost restores the defaults.
HK_API void SetMenuResource(const String& name, const Container* menu);
}  // namespace testing

}  // namespace hk
