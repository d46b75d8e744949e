// The plug-in's folder as the host gave it, and what every subsystem loads from it: the
// banner icon and the string resources. The entry keeps it; subsystems only read it.
#pragma once

#include "hostkit/base.h"

// The plug-in's folder as the host gave it at init (null before, or when it could not be kept).
const hk::Filename* pluginPath();
// Registers the banner image of res/ as the banner icon when it loads; silent otherwise.
void applyBannerIcon();
// A text of the plug-in's string resources (empty before the resources are loaded).
hk::String loadPluginString(hk::Int32 id);

// The entry's side: keep a copy of the folder (false when it could not be kept), load the
// resources of its res/ once (false without a folder or when they do not load), and
// release both at the end.
bool keepPluginFolder(const hk::Filename& folder);
bool loadPluginResources();
void releasePluginFolder();
