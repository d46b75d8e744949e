/*
 * Keeps the preferences page's integer settings in a container stored in the host's world plugin
 * settings. getPrefsContainer creates that container when it is missing, while the readers at the
 * end only look it up and fall back to defaults without it. Only bake priority and prefilter tiles
 * are stored and read by the page's own parameter methods; every other id passes to
 * PrefsDialogObject. Init seeds those two keys in the container, and GetDescription hands their
 * defaults to the host's description.
 */
#include "quartzwick_prefs.h"

#include "hostkit/container.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "qw_guard.h"

namespace {

constexpr hk::Int32 kDefaultBakePriority = 10;
constexpr hk::Int32 kDefaultPrefilterTiles = 1;

// Read-only lookup: never creates the container, unlike getPrefsContainer.
const hk::Container* findPrefsContainer() {
  const hk::Container* world = hk::GetWorldPluginSettings();
  return world ? world->GetContainerInstance(ID_QW_PREFS_CONTAINER) : nullptr;
}

// Default of each key; false for an id that is not a setting.
bool defaultOf(hk::Int32 id, hk::Int32& value) {
  switch (id) {
    case QW_PREFS_BAKE_PRIORITY: value = kDefaultBakePriority; return true;
    case QW_PREFS_USE_METALNESS: value = 1; return true;
    case QW_PREFS_FAVOUR_SPECULAR: value = 0; return true;
    case QW_PREFS_DELETE_CONVERTED: value = 1; return true;
    case QW_PREFS_CONVERT_QW_TO_C4D: value = 1; return true;
    case QW_PREFS_CONVERT_C4D_TO_QW: value = 1; return true;
    case QW_PREFS_PREFILTER_TILES: value = kDefaultPrefilterTiles; return true;
    default: return false;
  }
}

}  // namespace

hk::Container* getPrefsContainer() {
  hk::Container* world = hk::GetWorldPluginSettings();
  if (!world) return nullptr;
  if (hk::Container* c = world->GetContainerInstance(ID_QW_PREFS_CONTAINER)) return c;
  // The container is stored by value and looked up again, so the returned pointer is the world
  // settings' own instance.
  world->SetContainer(ID_QW_PREFS_CONTAINER, hk::Container(ID_QW_PREFS_CONTAINER));
  return world->GetContainerInstance(ID_QW_PREFS_CONTAINER);
}

// Returns the page wrapped in qwGuardedPrefs, or null when memory or construction fails.
hk::NodeData* QuartzWickPrefs::Alloc() { return qwNewGuarded<qwGuardedPrefs<QuartzWickPrefs>>(HK_HERE); }

bool QuartzWickPrefs::Init(hk::Node*) {
  SetDefaultValue(QW_PREFS_BAKE_PRIORITY, nullptr);
  SetDefaultValue(QW_PREFS_PREFILTER_TILES, nullptr);
  return true;
}

bool QuartzWickPrefs::SetDefaultValue(hk::Int32 id, hk::Description* description) {
  hk::Container* c = getPrefsContainer();
  if (!c) return false;
  hk::Int32 value = 0;
  // An id without a default is not an error: nothing is written and true is returned; only a
  // missing container gives false.
  if (!defaultOf(id, value)) return true;
  if (description) {
    description->SetDefault(id, hk::Data(value));
  } else if (c->GetType(id) != hk::DTYPE_INT32) {
    // A stored integer is the user's choice; anything else is replaced by the default.
    c->SetInt32(id, value);
  }
  return true;
}

bool QuartzWickPrefs::GetDescription(hk::Node* node, hk::Description* description, hk::UInt32& flags) {
  if (!description || !description->LoadDescription("qw_prefs_res")) return false;
  if (flags & hk::DESCFLAGS_DESC_NEEDDEFAULTVALUE) {
    SetDefaultValue(QW_PREFS_BAKE_PRIORITY, description);
    SetDefaultValue(QW_PREFS_PREFILTER_TILES, description);
  }
  flags |= hk::DESCFLAGS_DESC_LOADED;
  return PrefsDialogObject::GetDescription(node, description, flags);
}

bool QuartzWickPrefs::GetParameter(hk::Node* node, hk::Int32 id, hk::Data& value, hk::UInt32& flags) {
  hk::Container* c = getPrefsContainer();
  if (!c) return PrefsDialogObject::GetParameter(node, id, value, flags);
  switch (id) {
    case QW_PREFS_BAKE_PRIORITY: value = hk::Data(c->GetInt32(id, kDefaultBakePriority)); break;
    case QW_PREFS_PREFILTER_TILES: value = hk::Data(c->GetInt32(id, kDefaultPrefilterTiles)); break;
    default: return PrefsDialogObject::GetParameter(node, id, value, flags);
  }
  flags |= hk::DESCFLAGS_PARAM_SET;
  return true;
}

bool QuartzWickPrefs::SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) {
  hk::Container* c = getPrefsContainer();
  if (!c || (id != QW_PREFS_BAKE_PRIORITY && id != QW_PREFS_PREFILTER_TILES))
    return PrefsDialogObject::SetParameter(node, id, value, flags);
  // Only the two stored keys reach here; after the write the world settings are flagged as
  // changed.
  c->SetInt32(id, value.GetInt32());
  flags |= hk::DESCFLAGS_PARAM_SET;
  hk::WorldSettingsChanged();
  return true;
}

bool QuartzWickPrefs::GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                                  const hk::Container* itemDescription) {
  // Called only for its side effect: the container exists before the base class decides enabling.
  getPrefsContainer();
  return PrefsDialogObject::GetEnabling(node, id, value, flags, itemDescription);
}

bool registerPrefs() {
  if (hk::RegisterPrefsPlugin(ID_QW_PREFS, "QuartzWick Preferences", "qw_prefs_res", QuartzWickPrefs::Alloc)) {
    // The record keys are set only when registration succeeded and the plugin record is found.
    if (hk::PluginRecord* rec = hk::FindPlugin(ID_QW_PREFS)) {
      rec->record.SetInt32(QW_PREFS_RECORD_KEY_700, 10000070);
      rec->record.SetInt32(QW_PREFS_RECORD_KEY_701, 0);
    }
  }
  return true;  // the page is optional: the plug-in starts without it
}

hk::Int32 prefsBakePriority() {
  const hk::Container* c = findPrefsContainer();
  // A container without the key gives 0, not the default 10.
  return c ? c->GetInt32(QW_PREFS_BAKE_PRIORITY, 0) : kDefaultBakePriority;
}

hk::Int32 prefsPrefilterTilesPerAxis() {
  const hk::Container* c = findPrefsContainer();
  // Example: stored 2 gives 4 tiles per axis; with no container the default 1 gives 2, and a
  // missing key reads 0 and so gives 1.
  switch (c ? c->GetInt32(QW_PREFS_PREFILTER_TILES, 0) : kDefaultPrefilterTiles) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 6;
    default: return 2;
  }
}

bool prefsConversionOption(hk::Int32 key) {
  const hk::Container* c = findPrefsContainer();
  return c ? c->GetBool(key, false) : false;
}
