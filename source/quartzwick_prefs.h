// The preferences page and the settings container it keeps in the host's world settings.
#pragma once

#include "hostkit/plugin.h"
#include "quartzwick.h"

namespace hk {
class Container;
}

constexpr hk::Int32 ID_QW_PREFS_CONTAINER = 1036172;
constexpr hk::Int32 QW_PREFS_BAKE_PRIORITY = 1010;
constexpr hk::Int32 QW_PREFS_USE_METALNESS = 1012;
constexpr hk::Int32 QW_PREFS_FAVOUR_SPECULAR = 1013;
constexpr hk::Int32 QW_PREFS_DELETE_CONVERTED = 1014;
constexpr hk::Int32 QW_PREFS_CONVERT_QW_TO_C4D = 1018;
constexpr hk::Int32 QW_PREFS_CONVERT_C4D_TO_QW = 1019;
constexpr hk::Int32 QW_PREFS_PREFILTER_TILES = 1021;

// Host plug-in record keys the page sets after registering.
constexpr hk::Int32 QW_PREFS_RECORD_KEY_700 = 700;
constexpr hk::Int32 QW_PREFS_RECORD_KEY_701 = 701;

class QuartzWickPrefs : public hk::PrefsDialogObject {
 public:
  static hk::NodeData* Alloc();
  bool Init(hk::Node* node) override;
  bool GetDescription(hk::Node* node, hk::Description* description, hk::UInt32& flags) override;
  bool GetParameter(hk::Node* node, hk::Int32 id, hk::Data& value, hk::UInt32& flags) override;
  bool SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) override;
  bool GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                   const hk::Container* itemDescription) override;
  bool SetDefaultValue(hk::Int32 id, hk::Description* description) override;
};

// The settings container, created empty in the world settings when missing; null only
// when the host has no world settings.
hk::Container* getPrefsContainer();

bool registerPrefs();

// Readers for the other subsystems: they look the container up without creating it.
hk::Int32 prefsBakePriority();          // 10 without container, 0 without key
hk::Int32 prefsPrefilterTilesPerAxis(); // 0->1, 1->2, 2->4, 3->6, other->2; 1 without container, 0 without key
bool prefsConversionOption(hk::Int32 key);  // false when container or key is missing
