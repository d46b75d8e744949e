/*
 * Routes each call of the host's entry through qwGuard to one dispatcher, with failedAction
 * supplying the value handed to the guard for that action. The dispatcher counts inits, keeps the
 * host table and plug-in folder only on the first, and runs the fixed registration list at start.
 * It answers plug-in messages and releases process-wide state only when the last end balances the
 * inits.
 */
#include "qw_main.h"

#include <cstdint>

#include "bake/qw_texture_manager.h"
#include "commands/qw_commands.h"
#include "commands/qw_menus.h"
#include "hooks/qw_hook.h"
#include "hostkit/host.h"
#include "hostkit/plugin.h"
#include "material/qw_material.h"
#include "material/qw_skyplane_material.h"
#include "post/qw_post.h"
#include "post/qw_post_env.h"
#include "post/qw_post_watermark.h"
#include "quartzwick_prefs.h"
#include "qw_guard.h"
#include "qw_plugin_folder.h"
#include "sky/qw_sky.h"
#include "sky_usercontrol/qw_sky_usercontrol.h"

namespace {

// Process-wide state of the entry, for the life of the loaded library.
const hk::HostTable* g_hostTable = nullptr;
// Counts inits not yet balanced by an end; only the init that makes it 1 takes the host table and
// folder.
hk::Int32 g_initCount = 0;

// Any other action, such as 5, falls to runAction's default answer of -1.
enum : hk::Int32 { ACTION_INIT = 1, ACTION_START = 2, ACTION_END = 3, ACTION_QUERY = 4, ACTION_MESSAGE = 6 };

// Each later subsystem joins this list in its fixed place.
constexpr qwRegistration kRegistrations[] = {
    {"registerPrefs", registerPrefs},
    {"registerSceneHook", registerSceneHook},
    {"registerSkyUserControl", registerSkyUserControl},
    {"registerSkyObject", registerSkyObject},
    {"registerMaterial", registerMaterial},
    {"registerSkyplaneMaterial", registerSkyplaneMaterial},
    {"registerWatermark", registerWatermark},
    {"registerPost", registerPost},
    {"registerEnvRenderer", registerEnvRenderer},
    {"registerCommands", registerCommands},
};

}  // namespace

// Stops at the first step whose run returns false, leaving the registrations of earlier steps in
// place; a count of 0 returns true.
bool runRegistrations(const qwRegistration* steps, int count) {
  for (int i = 0; i < count; ++i) {
    if (!steps[i].run()) return false;
  }
  return true;
}

bool startPlugin() {
  // The count is derived from the array's size, so adding an entry to kRegistrations needs no
  // change here.
  return runRegistrations(kRegistrations, static_cast<int>(sizeof(kRegistrations) / sizeof(kRegistrations[0])));
}

// Building menus answers false like an unknown id, which runAction turns into -1.
bool onPluginMessage(hk::Int32 id, void* /*data*/) {
  switch (id) {
    case 0: return true;
    case HOST_PLUGINMSG_INIT_RESOURCES: return loadPluginResources();
    case HOST_PLUGINMSG_BUILD_MENU:
      buildMenus();
      return false;
    default: return false;
  }
}

void endPlugin() {
  freeTextureManager();
  freeSkyGlobals();
  freePostGlobals();
  freeSunIcons();
}

namespace {

hk::Int32 runAction(hk::Int32 action, void* p1, void* p2, void* p3) {
  switch (action) {
    case ACTION_INIT: {
      // A nested init (count 2) answers 1 without touching what the first init took; each init
      // needs its own end.
      ++g_initCount;
      if (g_initCount != 1) return 1;
      g_hostTable = static_cast<const hk::HostTable*>(p1);
      const auto* path = static_cast<const hk::Filename*>(p3);
      if (!g_hostTable || g_hostTable->apiVersion < QW_MIN_HOST_API_VERSION || !path) {
        // Refused: leave no trace, so a later init starts from scratch.
        g_hostTable = nullptr;
        g_initCount = 0;
        return -3;
      }
      keepPluginFolder(*path);  // false: go on without a path
      return 1;
    }
    case ACTION_START: return startPlugin() ? 1 : 0;
    case ACTION_END:
      // An end with no init outstanding is ignored, so the count never goes below 0.
      if (g_initCount <= 0) return 1;
      // Example: after two inits, the first end drops the count to 1 and returns; the second
      // reaches 0 and releases.
      if (--g_initCount > 0) return 1;
      endPlugin();
      releasePluginFolder();
      return 1;
    case ACTION_QUERY: return 5;
    case ACTION_MESSAGE:
      // The message id travels in the pointer p1, so it is cast back through intptr_t.
      return onPluginMessage(static_cast<hk::Int32>(reinterpret_cast<intptr_t>(p1)), p2) ? 1 : -1;
    default: return -1;
  }
}

// What each action answers when it fails.
hk::Int32 failedAction(hk::Int32 action) {
  switch (action) {
    case ACTION_INIT: return -3;   // refused
    case ACTION_START: return 0;   // a registration failed
    case ACTION_END: return 1;     // nothing more to end
    case ACTION_QUERY: return 5;
    default: return -1;            // a message not handled
  }
}

}  // namespace

hk::Int32 pluginMain(hk::Int32 action, void* p1, void* p2, void* p3) {
  return qwGuard(failedAction(action), "c4d_main", nullptr, [&] { return runAction(action, p1, p2, p3); });
}
