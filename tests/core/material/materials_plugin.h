// The plug-in started in a test's own process as the host starts it, with the scene hook,
// the sky and both materials registered.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "hooks/qw_hook.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "material/qw_material.h"
#include "material/qw_skyplane_material.h"
#include "qw_main.h"
#include "sky/qw_sky.h"

namespace qwtest {

struct MaterialsPlugin {
  // Use with ASSERT_NO_FATAL_FAILURE.
  void start() {
    folder = hk::Filename(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string());
    ASSERT_EQ(pluginMain(1, &table, nullptr, &folder), 1);
    inited = true;
    res = hk::Resource::Init(folder + "res");
    ASSERT_NE(res, nullptr);
    ASSERT_TRUE(registerSceneHook());
    ASSERT_TRUE(registerSkyObject());
    ASSERT_TRUE(registerMaterial());
    ASSERT_TRUE(registerSkyplaneMaterial());
  }
  // After the documents are gone.
  void stop() {
    freeSkyGlobals();
    if (res) hk::Resource::Free(res);
    res = nullptr;
    if (inited) pluginMain(3, nullptr, nullptr, nullptr);
    inited = false;
  }

  hk::HostTable table;
  hk::Filename folder;
  bool inited = false;
  hk::Resource* res = nullptr;
};

}  // namespace qwtest
