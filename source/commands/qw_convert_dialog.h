// The conversion options dialog: the five conversion options as check boxes, kept in the
// plug-in's preferences at every click; OK converts the selected materials.
#pragma once

#include "hostkit/gui.h"

// Gadget ids; a check box's id is the id of its option in the preferences container.
enum : hk::Int32 {
  QW_CONVDLG_GROUP_GENERAL = 1020,
  QW_CONVDLG_GROUP_C4D_TO_QW = 1011,
  QW_CONVDLG_GROUP_BUTTONS = 1015,
  QW_CONVDLG_OK = 1016,
  QW_CONVDLG_CANCEL = 1017,
};

class qwcmdDialog : public hk::GeDialog {
 public:
  bool BuildLayout() override;
  bool InitDialogValues() override;
  bool OnCommand(hk::Int32 id, const hk::Container& message) override;

 private:
  // The check boxes' handles, for the ids 1014, 1012, 1013, 1019 and 1018.
  hk::Int32 deleteBox_ = 0, metalnessBox_ = 0, specularBox_ = 0, c4dToQwBox_ = 0, qwToC4dBox_ = 0;
};
