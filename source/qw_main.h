// The plug-in's door to the host: the dispatcher behind c4d_main, the registration
// sequence, plug-in messages and the release of process-wide state.
#pragma once

#include "hostkit/base.h"

constexpr hk::Int32 QW_MIN_HOST_API_VERSION = 18013;
constexpr hk::Int32 HOST_PLUGINMSG_INIT_RESOURCES = 1;
constexpr hk::Int32 HOST_PLUGINMSG_BUILD_MENU = 1001188;

// c4d_main's behaviour: p1 is the host table at init and the message id for action 6,
// p2 the message data, p3 the plug-in folder (a hk::Filename) at init.
hk::Int32 pluginMain(hk::Int32 action, void* p1, void* p2, void* p3);

bool startPlugin();
bool onPluginMessage(hk::Int32 id, void* data);
void endPlugin();

// One step of the registration sequence.
struct qwRegistration {
  const char* name;
  bool (*run)();
};
// Runs the steps in order and stops at the first that answers false (nothing is undone).
bool runRegistrations(const qwRegistration* steps, int count);
