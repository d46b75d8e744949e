#include "qw_plugin_folder.h"

#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/memory.h"
#include "hostkit/plugin.h"
#include "quartzwick.h"
#include "qw_guard.h"

namespace {

// For the life of the loaded library, between init and the last end.
hk::Filename* g_pluginPath = nullptr;
hk::Resource* g_resource = nullptr;
bool g_resourceTried = false;

}  // namespace

const hk::Filename* pluginPath() { return g_pluginPath; }

hk::String loadPluginString(hk::Int32 id) { return g_resource ? g_resource->GetString(id) : hk::String(); }

void applyBannerIcon() {
  if (!g_pluginPath) return;
  const hk::Filename file = *g_pluginPath + "res" + "quartzwick_banner.png";
  hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
  if (!bmp) return;
  if (bmp->Load(file, -1, 0) == hk::IMAGERESULT_OK)
    hk::RegisterIcon(ID_QW_BANNER_ICON, bmp, 0, 0, -1, -1, 1);
  hk::Bitmap::Free(bmp);
}

bool keepPluginFolder(const hk::Filename& folder) {
  // A copy of the path that cannot be had is no path: loading goes on without one.
  g_pluginPath = qwNewGuarded<hk::Filename>(HK_HERE, folder);
  return g_pluginPath != nullptr;
}

bool loadPluginResources() {
  // Without a plug-in folder there is nothing to load from.
  if (!g_pluginPath) return false;
  if (!g_resourceTried) {
    g_resourceTried = true;
    g_resource = hk::Resource::Init(*g_pluginPath + "res");
  }
  return g_resource != nullptr;
}

void releasePluginFolder() {
  hk::Resource::Free(g_resource);
  g_resourceTried = false;
  hk::DeleteObj(g_pluginPath);
}
