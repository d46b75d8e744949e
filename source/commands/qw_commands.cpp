/*
 * Defines the plug-in's five menu commands and registers them with the host in the order of the
 * kQwCommands table, each with its icon from the "res" folder. Each command object is made through
 * makeCommand with a guard wrapper. The About and convert-options commands keep their dialogs as
 * members.
 */
#include "commands/qw_commands.h"

#include "commands/qw_about.h"
#include "commands/qw_convert.h"
#include "commands/qw_convert_dialog.h"
#include "hostkit/bitmap.h"
#include "hostkit/command.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/plugin.h"
#include "qw_guard.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"

// Does nothing for a command the host reports as disabled. Otherwise it posts the request as a
// core message instead of running the command directly.
void requestCommand(hk::Int32 id, hk::Int32 subId) {
  if (!hk::IsCommandEnabled(id, subId)) return;
  hk::Container run;
  run.SetInt32(hk::RUNCOMMAND_ID, id);
  run.SetInt32(hk::RUNCOMMAND_SUBID, subId);
  hk::SendCoreMessage(hk::COREMSG_ATTRIBUTES, run);
}

namespace {

class QW_NEWMAT : public hk::CommandData {
 public:
  bool Execute(hk::Document*) override {
    // Runs the host's new-material command with the plug-in material's id as sub-id.
    requestCommand(hk::COMMAND_NEW_MATERIAL, ID_QW_MATERIAL);
    return true;
  }
};

class QW_NEWMATSKY : public hk::CommandData {
 public:
  bool Execute(hk::Document*) override {
    requestCommand(hk::COMMAND_NEW_MATERIAL, ID_QW_SKYPLANE_MATERIAL);
    return true;
  }
};

class QW_CONVERTMAT : public hk::CommandData {
 public:
  bool Execute(hk::Document* doc) override {
    // Converts the document's active materials in both directions at once; see convertMaterials.
    convertMaterials(doc);
    return true;
  }
  bool ExecuteOptions(hk::Document*) override {
    // Opens the options dialog asynchronously, centred, at 200 by 150. The dialog is a member, so
    // it lives as long as the command object.
    dialog_.Open(hk::DIALOG_ASYNC, ID_QW_CONVERTMAT, hk::DIALOG_CENTRED, hk::DIALOG_CENTRED, kOptionsWidth, kOptionsHeight);
    return true;
  }

 private:
  static constexpr hk::Int32 kOptionsWidth = 200, kOptionsHeight = 150;
  qwGuardedDialog<qwcmdDialog> dialog_;
};

class QW_BUGREPORT : public hk::CommandData {
 public:
  bool Execute(hk::Document*) override {
    // Opens the form only when the answer is yes.
    if (hk::MessageBox(QW_BUG_REPORT_QUESTION, hk::MESSAGEBOX_YESNO | hk::MESSAGEBOX_ICON_QUESTION) ==
        hk::MESSAGEBOX_ANSWER_YES)
      hk::OpenWebAddress(QW_BUG_REPORT_ADDRESS);
    return true;
  }
};

class QW_ABOUT : public hk::CommandData {
 public:
  bool Execute(hk::Document*) override {
    hk::Int32 x = 0, y = 0;
    // Places the box with aboutPosition, so that it is centred on the screen rectangle and starts
    // inside it.
    aboutPosition(hk::GetScreenRect(), x, y);
    dialog_.Open(hk::DIALOG_ASYNC, ID_QW_ABOUT, x, y, QW_ABOUT_WIDTH, QW_ABOUT_HEIGHT);
    return true;
  }

 private:
  qwGuardedDialog<qwaboutDialog> dialog_;
};

hk::CommandData* makeCommand(hk::Int32 id) {
  switch (id) {
    case ID_QW_NEWMAT: return qwNewGuarded<qwGuardedCommand<QW_NEWMAT>>(HK_HERE);
    case ID_QW_NEWMATSKY: return qwNewGuarded<qwGuardedCommand<QW_NEWMATSKY>>(HK_HERE);
    case ID_QW_CONVERTMAT: return qwNewGuarded<qwGuardedCommand<QW_CONVERTMAT>>(HK_HERE);
    case ID_QW_BUGREPORT: return qwNewGuarded<qwGuardedCommand<QW_BUGREPORT>>(HK_HERE);
    // Any id not listed here, ID_QW_ABOUT included, gets the About command.
    default: return qwNewGuarded<qwGuardedCommand<QW_ABOUT>>(HK_HERE);
  }
}

}  // namespace

// Every row is hidden from the menu. Only the convert command also offers options, which reach
// QW_CONVERTMAT::ExecuteOptions.
const qwCommandInfo kQwCommands[5] = {
    {ID_QW_NEWMAT, "QUARTZWICK MATERIAL", "ADD QUARTZWICK MATERIAL", "quartzwick_material.png",
     hk::COMMANDINFO_HIDE_FROM_MENU},
    {ID_QW_NEWMATSKY, "QUARTZWICK SKY MATERIAL", "ADD QUARTZWICK SKY MATERIAL", "quartzwick_material_shadow_plane.png",
     hk::COMMANDINFO_HIDE_FROM_MENU},
    {ID_QW_CONVERTMAT, "CONVERT QUARTZWICK<>C4D MATERIALS", "CONVERT QUARTZWICK<>C4D MATERIALS",
     "quartzwick_material_convert.png", hk::COMMANDINFO_HIDE_FROM_MENU | hk::COMMANDINFO_OPTIONS},
    {ID_QW_BUGREPORT, "REPORT A BUG", "PLEASE REPORT ANY BUGS", "quartzwick_bug.png", hk::COMMANDINFO_HIDE_FROM_MENU},
    {ID_QW_ABOUT, "ABOUT", "About", "quartzwick_about.png", hk::COMMANDINFO_HIDE_FROM_MENU},
};

// Stops at the first row whose command cannot be made or whose registration fails and returns
// false. Rows registered before that point stay registered.
bool registerCommands() {
  for (const qwCommandInfo& c : kQwCommands) {
    hk::CommandData* command = makeCommand(c.id);
    if (!command) return false;
    hk::Bitmap* icon = nullptr;
    if (const hk::Filename* folder = pluginPath()) {
      icon = hk::Bitmap::Alloc(HK_HERE);
      if (icon && icon->Load(*folder + "res" + c.icon, -1, 0) != hk::IMAGERESULT_OK) hk::Bitmap::Free(icon);
      if (icon) icon->SetProperty(hk::BITMAP_PROPERTY_ICON_SCALE, 1.0);
    }
    // Registration is asked whether or not an icon loaded; icon may be null here.
    const bool ok = hk::RegisterCommandPlugin(c.id, c.name, c.info, icon, c.help, command);
    // The local icon is released right after registration, whatever its result.
    hk::Bitmap::Free(icon);
    if (!ok) return false;
  }
  return true;
}
