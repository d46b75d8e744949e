/*
 * Shows the five conversion options as check boxes and keeps them in the plug-in's container
 * within the host's world plug-in settings. BuildLayout places two titled option groups and an
 * OK/Cancel row. InitDialogValues fills each box from that container, and OnCommand writes every
 * click straight back and signals the host. OK closes the dialog and requests the conversion
 * command.
 */
#include "commands/qw_convert_dialog.h"

#include "commands/qw_commands.h"
#include "hostkit/host.h"
#include "quartzwick.h"
#include "quartzwick_prefs.h"

namespace {

constexpr hk::Int32 kBoxWidth = 200;
constexpr hk::UInt32 kOptionsBorder = hk::BORDER_WITH_TITLE | hk::BORDER_GROUP_IN;
// Each id is both a check box's gadget id and its key in the stored container, so one loop can
// load them all.
constexpr hk::Int32 kOptionIds[] = {QW_PREFS_USE_METALNESS, QW_PREFS_DELETE_CONVERTED, QW_PREFS_FAVOUR_SPECULAR,
                                    QW_PREFS_CONVERT_QW_TO_C4D, QW_PREFS_CONVERT_C4D_TO_QW};

// Looked up, never made here: the preferences page makes it.
hk::Container* storedOptions() {
  hk::Container* world = hk::GetWorldPluginSettings();
  return world ? world->GetContainerInstance(ID_QW_PREFS_CONTAINER) : nullptr;
}

}  // namespace

bool qwcmdDialog::BuildLayout() {
  SetTitle("QW Conversion Options");
  // Opens a one-column group with a titled border and equal row heights; each call needs a
  // matching GroupEnd.
  auto optionsGroup = [&](hk::Int32 id, const char* title) {
    GroupBegin(id, hk::LAYOUT_FILL, 1, 0, title, hk::GROUP_EQUAL_ROWS, 0, 0);
    GroupBorder(kOptionsBorder);
    GroupBorderSpace(5, 5, 5, 5);
    GroupSpace(3, 3);
  };
  auto box = [&](hk::Int32 id, const char* text) { return AddCheckbox(id, hk::LAYOUT_FILL_X_TOP, kBoxWidth, 0, text); };
  optionsGroup(QW_CONVDLG_GROUP_GENERAL, "General Options");
  qwToC4dBox_ = box(QW_PREFS_CONVERT_QW_TO_C4D, "Convert Selected QW to C4D materials");
  c4dToQwBox_ = box(QW_PREFS_CONVERT_C4D_TO_QW, "Convert Selected C4D to QW materials");
  deleteBox_ = box(QW_PREFS_DELETE_CONVERTED, "Delete Materials once Converted");
  GroupEnd();
  optionsGroup(QW_CONVDLG_GROUP_C4D_TO_QW, "C4D to QW Specific Options");
  metalnessBox_ = box(QW_PREFS_USE_METALNESS, "Use Metalness");
  specularBox_ = box(QW_PREFS_FAVOUR_SPECULAR, "Favour Specular");
  GroupEnd();
  AddSeparatorH(kBoxWidth, hk::LAYOUT_FILL_X_TOP);
  GroupBegin(QW_CONVDLG_GROUP_BUTTONS, hk::LAYOUT_FILL_X_TOP, 2, 0, "okcanel", hk::GROUP_EQUAL_ROWS, 0, 0);
  AddButton(QW_CONVDLG_OK, hk::LAYOUT_FILL_X_TOP, kBoxWidth, 0, "OK");
  AddButton(QW_CONVDLG_CANCEL, hk::LAYOUT_FILL_X_TOP, kBoxWidth, 0, "CANCEL");
  GroupEnd();
  return true;
}

bool qwcmdDialog::InitDialogValues() {
  if (!GeDialog::InitDialogValues()) return false;
  const hk::Container* options = storedOptions();
  // Without a stored container the boxes keep their defaults, clicks are not stored, and the
  // dialog still opens.
  if (!options) return true;
  // Keys never written read as unchecked.
  for (hk::Int32 id : kOptionIds) SetBool(id, options->GetBool(id, false));
  return true;
}

bool qwcmdDialog::OnCommand(hk::Int32 id, const hk::Container&) {
  switch (id) {
    case QW_PREFS_USE_METALNESS:
    case QW_PREFS_FAVOUR_SPECULAR:
    case QW_PREFS_DELETE_CONVERTED:
    case QW_PREFS_CONVERT_QW_TO_C4D:
    case QW_PREFS_CONVERT_C4D_TO_QW:
      if (hk::Container* options = storedOptions()) {
        bool on = false;
        GetBool(id, on);
        options->SetBool(id, on);
        hk::WorldSettingsChanged();
      }
      break;
    case QW_CONVDLG_OK:
      Close();
      // Every option was already stored at its own click, so OK only closes and requests the
      // command, with 0 as its argument.
      requestCommand(ID_QW_CONVERTMAT, 0);
      break;
    case QW_CONVDLG_CANCEL: Close(); break;
    default: break;
  }
  // Runs for every id, handled or not, and the method always reports the message as handled.
  hk::RequestRedraw(hk::EVENT_NONE);
  return true;
}
