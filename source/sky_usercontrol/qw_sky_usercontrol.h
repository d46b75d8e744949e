// The sky user control: the custom GUI the attribute view shows for the sky's link
// parameter. Its area shows the sky's preview with an icon per sun light, and a person
// adds, aims, selects, deletes and shadow-toggles sun lights on it.
#pragma once

#include "hostkit/container.h"
#include "hostkit/gui.h"
#include "hostkit/plugin.h"
#include "qw_guard.h"

namespace hk {
class Bitmap;
class Node;
}  // namespace hk

constexpr const char* QW_SKY_USERCONTROL_NAME = "QUARTZWICK SKY USER CONTROl";
constexpr const char* QW_SKY_USERCONTROL_SYMBOL = "QUARTZWICK_SKYUSERCONTROl";
constexpr const char* QW_SUN_ICON_FILE = "quartzwick_skyuc_sunicon.png";
constexpr const char* QW_SUN_SHADOW_ICON_FILE = "quartzwick_skyuc_sunshadowicon.png";

// The area's gadget in the control's dialog.
constexpr hk::Int32 QW_SKYUC_AREA_ID = 1000;
// A sun light's container keeps what the area last wrote into its colour and brightness.
constexpr hk::Int32 QW_LIGHT_SYNCED_COLOR = 1033833;
constexpr hk::Int32 QW_LIGHT_SYNCED_BRIGHTNESS = 1033834;
// Pop-up entries (and the plug-in strings that name them).
constexpr hk::Int32 QW_SKYUC_MENU_SELECT = 1000;
constexpr hk::Int32 QW_SKYUC_MENU_DELETE = 1002;
constexpr hk::Int32 QW_SKYUC_MENU_SHADOW = 1003;
constexpr hk::Int32 QW_STRING_SELECT = 10000;
constexpr hk::Int32 QW_STRING_DELETE = 10002;
constexpr hk::Int32 QW_STRING_SHADOW = 10003;

// The preview area inside the control.
class sky_usercontrol_UA : public hk::GeUserArea {
 public:
  sky_usercontrol_UA();
  ~sky_usercontrol_UA() override;

  bool GetMinimumSize(hk::Int32& w, hk::Int32& h) override;
  void DrawArea(hk::Int32 x1, hk::Int32 y1, hk::Int32 x2, hk::Int32 y2) override;
  bool OnInput(const hk::Container& message) override;
  bool OnCoreMessage(hk::Int32 id, const hk::Container& message) override;
  virtual void drawSun(hk::Node* light, hk::Bitmap* canvas, const hk::Bitmap* icon, double brightness);
  virtual void dragSun(hk::Node* light, bool isNew);

  // The shown sky, resolved in the active document (objects only).
  hk::Node* getLinkedSky() const;
  void setLinkedSky(hk::Node* sky) { sky_ = hk::Link(sky); }
  // The preview copy from the sky; asks the interface to lay out again when this area's
  // size changed.
  void updatePreview();
  // The first sun light whose icon centre lies within r of (x, y), or null.
  hk::Node* findSunAt(hk::Node* sky, hk::Int32 x, hk::Int32 y, hk::Int32 r) const;
  void notifyAreaAction();

  hk::Int32 width() const { return width_; }
  hk::Int32 height() const { return height_; }
  const hk::Bitmap* previewCopy() const { return preview_; }

 private:
  void addSun(hk::Node* sky, hk::Int32 x, hk::Int32 y);
  void runMenu(hk::Node* sky, hk::Int32 x, hk::Int32 y, hk::Int32 r);

  hk::Int32 width_ = 0;
  hk::Int32 height_ = 0;
  hk::Link sky_;
  hk::Bitmap* preview_ = nullptr;
  // The size this area last announced to the interface.
  hk::Int32 announcedWidth_ = 0;
  hk::Int32 announcedHeight_ = 0;
};

// The control's dialog.
class qw_sky_usercontrol_GUI : public hk::iCustomGui {
 public:
  qw_sky_usercontrol_GUI(const hk::Container& settings, const hk::PluginRecord* plugin);

  bool BuildLayout() override;
  bool InitDialogValues() override;
  bool OnCommand(hk::Int32 id, const hk::Container& message) override;
  hk::Int32 GetWidth() override;
  hk::Int32 GetHeight() override;
  void Redraw() override;
  bool SetData(const hk::TriState& value) override;
  hk::TriState GetData() override;

  sky_usercontrol_UA& area() { return area_; }

 private:
  bool sendValueChanged(const hk::Container& message);
  qwGuardedArea<sky_usercontrol_UA> area_;
};

class qw_sky_usercontrol_DATA : public hk::CustomGuiData {
 public:
  hk::Int32 GetId() const override;
  hk::iCustomGui* Alloc(const hk::Container& settings) override;
  void Free(hk::iCustomGui* gui) override;
  const char* GetResourceSymbol() override;
  hk::Int32 GetDataTypes(const hk::Int32*& types) override;
};

// m with its Z axis set to z, and its X and Y axes turned with it by the smallest turn that
// takes the old Z direction to z's (a half turn about an axis at right angles to Z when the
// two are opposite): axes at right angles stay so, with their lengths and handedness. A
// zero old Z or z gives no turn; only Z is set.
hk::Matrix turnZAxisTo(const hk::Matrix& m, const hk::Vector& z);

// A res/ image as a new bitmap, or null when it does not load (nothing is printed).
hk::Bitmap* loadPluginIcon(const char* file);
// Registration step 3 of the plug-in's start: the library, the two sun icons, the custom GUI.
bool registerSkyUserControl();
void freeSunIcons();
const hk::Bitmap* sunIcon();
const hk::Bitmap* sunShadowIcon();
