// The plug-in's menu commands and their registration, the last step of the plug-in's start.
#pragma once

#include "hostkit/base.h"

// One row of the registration table, in the order of registration.
struct qwCommandInfo {
  hk::Int32 id;
  const char* name;
  const char* help;
  const char* icon;  // file in the plug-in's "res" folder
  hk::Int32 info;    // COMMANDINFO_* bits
};
extern const qwCommandInfo kQwCommands[5];

// The address the bug-report command opens (recorded by the host, never opened here).
inline constexpr const char* QW_BUG_REPORT_ADDRESS = "https://quartzwick.example/forms/bug-report?form=QW-BUG-7F3A";
inline constexpr const char* QW_BUG_REPORT_QUESTION = "Would you like to open the online bug reporting form?";

bool registerCommands();

// Asks the host to run a command as a menu pick would (a core message), only while the
// host reports it enabled.
void requestCommand(hk::Int32 id, hk::Int32 subId);
