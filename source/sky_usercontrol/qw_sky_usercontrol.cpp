/*
 * A custom control for a sky link parameter: an area that shows the linked sky's preview picture
 * with an icon at each sun light under the sky, where the user adds, aims, selects, deletes and
 * shadows suns with the mouse. The dialog resolves the link into the area through SetData and
 * reports it back through GetData. Each click in the area sends a gadget action to the dialog, and
 * its OnCommand forwards the link to the parent. Drawing a sun also writes the preview's colour
 * under it and the sky's sun brightness into the light, so the lights follow the picture.
 * Registration loads the two sun icons and registers the library and the plug-in.
 */
#include "sky_usercontrol/qw_sky_usercontrol.h"

#include <algorithm>
#include <cmath>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/undo.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"

namespace {

// Loaded by registerSkyUserControl and freed by freeSunIcons; OnInput ignores the mouse while the
// plain icon has no size.
hk::Bitmap* g_sunIcon = nullptr;
hk::Bitmap* g_sunShadowIcon = nullptr;

// The one data type the control shows: the sky's link.
constexpr hk::Int32 kDataTypes[] = {hk::RESOURCE_DATATYPE_LINK};

// The area's gadget fills the control; its size comes from the area's minimum size.
constexpr hk::Int32 kAreaGadgetWidth = 0;
constexpr hk::Int32 kAreaGadgetHeight = 0;

// Icons: red is coverage, blue darkens the sun's colour, green is a highlight added to
// red and green.
constexpr float kIconScale = 1.0f / 255.0f;

// True only for a bitmap with a positive width and height; null gives false.
bool hasSize(const hk::Bitmap* bmp) { return bmp && bmp->GetBw() > 0 && bmp->GetBh() > 0; }

double dot(const hk::Vector& a, const hk::Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
hk::Vector cross(const hk::Vector& a, const hk::Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// A zero, infinite or NaN length gives the zero vector instead of a division by it.
hk::Vector unit(const hk::Vector& v) {
  const double len = std::sqrt(dot(v, v));
  return len > 0.0 && std::isfinite(len) ? v * (1.0 / len) : hk::Vector();
}

}  // namespace

// Returns m with its Z axis set to z exactly as given, not normalized, and its X and Y axes turned
// by the rotation that takes m's Z direction onto z's. The offset is kept. When m's Z or z is zero
// or not finite, only Z changes.
hk::Matrix turnZAxisTo(const hk::Matrix& m, const hk::Vector& z) {
  hk::Matrix turned = m;
  turned.v3 = z;
  const hk::Vector a = unit(m.v3), b = unit(z);
  if (a == hk::Vector() || b == hk::Vector()) return turned;  // no turn to be had: only Z is set
  // Rodrigues' formula for the turn that takes a to b about a x b; for b nearly opposite
  // to a it would divide by nearly 0, so a half turn about an axis at right angles to a
  // comes first and the rest is a short turn from -a.
  const auto turn = [](const hk::Vector& from, const hk::Vector& to, const hk::Vector& v) {
    const hk::Vector k = cross(from, to);
    const double c = dot(from, to);
    // With k = a × b left unnormalized, this is Rodrigues' rotation. Example: from (0,0,1) to
    // (1,0,0) gives k = (0,1,0) and c = 0, so v = (1,0,0) becomes k × v = (0,0,-1), a quarter turn
    // about Y.
    return v * c + cross(k, v) + k * (dot(k, v) / (1.0 + c));
  };
  // A value of 1 + cos below 1e-9 means b is almost exactly -a, and 1 + c would be near zero in
  // the divisor.
  constexpr double kNearlyOpposite = 1e-9;
  hk::Vector from = a;
  if (1.0 + dot(a, b) < kNearlyOpposite) {
    // The world axis least along a gives a well-defined perpendicular.
    hk::Vector e(1.0, 0.0, 0.0);
    // Picks the world axis with the smallest component along a. For a = (0.9, 0.1, 0.4), Y
    // replaces X in the first test and survives the second because 0.4 is not below 0.1.
    if (std::fabs(a.y) < std::fabs(dot(a, e))) e = hk::Vector(0.0, 1.0, 0.0);
    if (std::fabs(a.z) < std::fabs(dot(a, e))) e = hk::Vector(0.0, 0.0, 1.0);
    const hk::Vector k = unit(cross(a, e));
    // Reflecting through k, which is at right angles to a, is a half turn that maps a to -a, so
    // the remaining turn starts from -a, which lies close to b.
    const auto halfTurn = [&k](const hk::Vector& v) { return k * (2.0 * dot(k, v)) - v; };
    turned.v1 = halfTurn(turned.v1);
    turned.v2 = halfTurn(turned.v2);
    from = a * -1.0;
  }
  turned.v1 = turn(from, b, turned.v1);
  turned.v2 = turn(from, b, turned.v2);
  return turned;
}

// ---- the area ----

sky_usercontrol_UA::sky_usercontrol_UA() : preview_(hk::Bitmap::Alloc(HK_HERE)) {}

sky_usercontrol_UA::~sky_usercontrol_UA() { hk::Bitmap::Free(preview_); }

// The link is resolved in the active document on every call, so a deleted sky or a sky in another
// document gives null.
hk::Node* sky_usercontrol_UA::getLinkedSky() const { return sky_.Resolve(hk::GetActiveDocument(), hk::TYPE_BASE_OBJECT); }

// Clears the preview and, when a sky is linked, copies in the bitmap the sky answers for
// QW_SKY_LINK, then frees the sky's bitmap here. With no sky or no answer, the preview stays as
// FlushAll left it.
void sky_usercontrol_UA::updatePreview() {
  if (!preview_) return;
  preview_->FlushAll();
  if (hk::Node* sky = getLinkedSky()) {
    hk::DescriptionGetBitmap request;
    request.id = QW_SKY_LINK;
    if (sky->Message(hk::MSG_DESCRIPTION_GETBITMAP, &request) && request.bitmap) {
      request.bitmap->CopyTo(preview_);
      hk::Bitmap::Free(request.bitmap);
    }
  }
  // Only this area's own change of size asks for a new layout: a size shared by all
  // areas would make two controls of different sizes ask each other without end.
  const hk::Int32 w = preview_->GetBw(), h = preview_->GetBh();
  if (w != announcedWidth_ || h != announcedHeight_) {
    announcedWidth_ = w;
    announcedHeight_ = h;
    hk::SendCoreMessage(hk::COREMSG_ATTRIBUTES, hk::Container(hk::ATTRIBUTES_REFRESH));
  }
}

// The area's minimum size is the preview's size. width_ and height_ are also the bounds that
// OnInput and dragSun test positions against.
bool sky_usercontrol_UA::GetMinimumSize(hk::Int32& w, hk::Int32& h) {
  updatePreview();
  width_ = preview_ ? preview_->GetBw() : 0;
  height_ = preview_ ? preview_->GetBh() : 0;
  w = width_;
  h = height_;
  return true;
}

// Draws into the off-screen buffer: the background, then a copy of the preview with each sun's
// icon blended in, encoded to sRGB. The icons go onto the copy, so drawSun always reads the sun's
// colour from the unmarked preview. A preview with no size leaves only the background.
void sky_usercontrol_UA::DrawArea(hk::Int32 x1, hk::Int32 y1, hk::Int32 x2, hk::Int32 y2) {
  OffScreenOn();
  DrawSetPen(hk::COLOR_BACKGROUND);
  DrawRectangle(x1, y1, x2, y2);
  updatePreview();
  width_ = preview_ ? preview_->GetBw() : 0;
  height_ = preview_ ? preview_->GetBh() : 0;
  if (width_ == 0 || height_ == 0) return;
  hk::Bitmap* canvas = preview_->GetClone(HK_HERE);
  if (!canvas) return;
  hk::Node* sky = getLinkedSky();
  if (sky) {
    const double brightness = sky->GetDataInstance().GetFloat(QW_SKY_SUN_BRIGHTNESS, 0.0);
    // Only the sky's direct children are checked. Each one that isSunLight accepts gets the shadow
    // icon when its shadow parameter is nonzero.
    for (hk::Node* light = sky->GetDown(); light; light = light->GetNext()) {
      if (!isSunLight(light)) continue;
      const bool shadow = light->GetDataInstance().GetInt32(hk::LIGHT_SHADOW) != 0;
      drawSun(light, canvas, shadow ? g_sunShadowIcon : g_sunIcon, brightness);
    }
    // The preview holds the environment's linear light; a person looks at its sRGB encoding.
    hk::Bitmap* shown = hk::EncodeSrgbPicture(*canvas, HK_HERE);
    DrawBitmap(shown, 0, 0, width_, height_, 0, 0, width_, height_, hk::BLIT_ALPHA);
    hk::Bitmap::Free(shown);
  }
  hk::Bitmap::Free(canvas);
}

// Finds the sun's pixel in the preview and reads the environment colour there. When any channel is
// above 1, the colour is scaled so the largest channel is 1: (2, 1, 0.5) becomes (1, 0.5, 0.25).
// That colour and the sky's brightness go into the light, and the icon is blended onto the canvas,
// centred on the pixel.
void sky_usercontrol_UA::drawSun(hk::Node* light, hk::Bitmap* canvas, const hk::Bitmap* icon, double brightness) {
  if (!light || !canvas || !hasSize(icon) || !hasSize(preview_)) return;
  const hk::Int32 iw = icon->GetBw(), ih = icon->GetBh();
  hk::Int32 cx = 0, cy = 0;
  sunPreviewPixel(light->GetMl(), preview_->GetBw(), preview_->GetBh(), cx, cy);
  float rgb[3];
  readPixelRGBf(preview_, static_cast<hk::UInt32>(cx), static_cast<hk::UInt32>(cy), rgb);
  const float m = std::max({rgb[0], rgb[1], rgb[2]});
  if (m > 1.0f)
    for (float& c : rgb) c /= m;
  // The centre minus half the icon size, truncated: a 15-pixel icon at x 40 starts at 32.
  const auto left = static_cast<hk::Int32>(static_cast<float>(cx) - static_cast<float>(iw) * 0.5f);
  const auto top = static_cast<hk::Int32>(static_cast<float>(cy) - static_cast<float>(ih) * 0.5f);

  // The light follows the preview; written only when it differs from this area's last
  // write (a NaN stored value always differs).
  hk::Container& bc = light->GetDataInstance();
  const double syncedBrightness = bc.GetFloat(QW_LIGHT_SYNCED_BRIGHTNESS, 0.0);
  const hk::Vector syncedColor = bc.GetVector(QW_LIGHT_SYNCED_COLOR, hk::Vector());
  const bool brightnessChanged = !(syncedBrightness == brightness);
  if (brightnessChanged) {
    light->SetParameter(hk::LIGHT_BRIGHTNESS, brightness);
    bc.SetFloat(QW_LIGHT_SYNCED_BRIGHTNESS, brightness);
  }
  const hk::Vector color(rgb[0], rgb[1], rgb[2]);
  if (!(syncedColor.x == color.x && syncedColor.y == color.y && syncedColor.z == color.z)) {
    light->SetParameter(hk::LIGHT_COLOR, color);
    bc.SetVector(QW_LIGHT_SYNCED_COLOR, color);
    hk::RequestRedraw(hk::EVENT_NONE);
  } else if (brightnessChanged) {
    hk::RequestRedraw(hk::EVENT_NONE);
  }

  const hk::Int32 cw = canvas->GetBw(), ch = canvas->GetBh();
  for (hk::Int32 i = 0; i < iw; ++i) {
    for (hk::Int32 j = 0; j < ih; ++j) {
      const hk::Int32 px = left + i, py = top + j;
      // A sun near the edge: the part of its icon beyond the canvas is left out.
      if (px < 0 || py < 0 || px >= cw || py >= ch) continue;
      float ic[3];
      readPixelRGBf(icon, static_cast<hk::UInt32>(i), static_cast<hk::UInt32>(j), ic);
      // Icon channels are rounded to 1/255 steps, and a pixel whose red channel is 0 is left out.
      const float a = std::round(ic[0] * 255.0f) * kIconScale;
      if (a == 0.0f) continue;
      const float k = 1.0f - std::round(ic[2] * 255.0f) * kIconScale;
      const float hl = std::round(ic[1] * 255.0f) * kIconScale;
      float bg[3];
      readPixelRGBf(canvas, static_cast<hk::UInt32>(px), static_cast<hk::UInt32>(py), bg);
      // The sun colour times the blue channel's darkening, weighted by coverage, over the canvas,
      // with both capped at 1. For example, a = 1 with blue 0 gives exactly the sun colour, and a
      // = 0.5 gives the mean of sun and canvas. Green is then added to red and green only.
      auto mixed = [&](int c) {
        return static_cast<float>(static_cast<double>(k) * std::min(rgb[c], 1.0f) * a +
                                  (1.0 - a) * std::min(bg[c], 1.0f));
      };
      writePixelRGB(canvas, static_cast<hk::UInt32>(px), static_cast<hk::UInt32>(py), mixed(0) + hl, mixed(1) + hl,
                    mixed(2));
    }
  }
}

// Returns the first sun light child, in child order, whose preview pixel lies within r pixels of
// (x, y) in both directions, which makes the hit box a square.
hk::Node* sky_usercontrol_UA::findSunAt(hk::Node* sky, hk::Int32 x, hk::Int32 y, hk::Int32 r) const {
  if (!sky || !hasSize(preview_)) return nullptr;
  for (hk::Node* light = sky->GetDown(); light; light = light->GetNext()) {
    if (!isSunLight(light)) continue;
    hk::Int32 cx = 0, cy = 0;
    sunPreviewPixel(light->GetMl(), preview_->GetBw(), preview_->GetBh(), cx, cy);
    if (cx - r <= x && x <= cx + r && cy - r <= y && y <= cy + r) return light;
  }
  return nullptr;
}

// Polls the left button and aims the light's Z axis at the preview direction under each position,
// until the button is released or polling fails. Positions outside the area are skipped, so the
// sun keeps its last aim. An existing light gets its own undo step; for a new light, the caller
// holds its step open.
void sky_usercontrol_UA::dragSun(hk::Node* light, bool isNew) {
  if (!light) return;
  hk::Document* doc = hk::GetActiveDocument();
  // A new light's drag belongs to the step that added it.
  if (!isNew) {
    hk::StartUndo(doc);
    hk::AddUndo(doc, hk::UNDO_CHANGE, light);
  }
  hk::Container state;
  while (GetInputState(hk::INPUT_DEVICE_MOUSE, hk::INPUT_CHANNEL_LEFT, state) &&
         state.GetInt32(hk::INPUT_VALUE) != 0) {
    hk::Int32 x = state.GetInt32(hk::INPUT_X), y = state.GetInt32(hk::INPUT_Y);
    Global2Local(x, y);
    if (x < 0 || x >= width_ || y < 0 || y >= height_) continue;
    light->SetMl(turnZAxisTo(light->GetMl(), sunDirectionAtPixel(x, y, width_, height_)));
    Redraw(0);
  }
  if (!isNew) hk::EndUndo(doc);
}

// Makes a light under the sky as a distant light at the origin, aimed at the click. It is created
// inside one undo step that also covers the drag that follows. A light that cannot be inserted
// under the sky in the active document is freed here, since nothing else owns it.
void sky_usercontrol_UA::addSun(hk::Node* sky, hk::Int32 x, hk::Int32 y) {
  hk::Document* doc = hk::GetActiveDocument();
  hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  if (!light) return;  // nothing to add, nothing to drag
  if (!doc || sky->GetDocument() != doc || !sky->InsertUnderAfter(light, nullptr)) {
    hk::Node::Free(light);
    return;
  }
  hk::StartUndo(doc);
  hk::AddUndo(doc, hk::UNDO_NEW, light);
  // Aimed at the click, so a click without a drag leaves the sun where it was clicked.
  hk::Matrix ml = turnZAxisTo(light->GetMl(), sunDirectionAtPixel(x, y, width_, height_));
  ml.off = hk::Vector();
  light->SetMl(ml);
  light->Message(hk::MSG_UPDATE);
  light->SetParameter(hk::LIGHT_TYPE, hk::Int32(hk::LIGHT_TYPE_DISTANT));
  sky->Message(hk::MSG_UPDATE);
  hk::RequestRedraw(hk::EVENT_NONE);
  dragSun(light, true);
  hk::EndUndo(doc);
}

// Shows a popup with select, delete and shadow entries for the sun under the pointer, using r as
// the hit size as in findSunAt. A chosen action that changes the scene runs as one undo step, and
// a redraw is then requested. Any other answer, including no choice, returns without a redraw.
void sky_usercontrol_UA::runMenu(hk::Node* sky, hk::Int32 x, hk::Int32 y, hk::Int32 r) {
  hk::Node* hit = findSunAt(sky, x, y, r);
  hk::Container menu;
  if (hit) {
    menu.Insert(QW_SKYUC_MENU_SELECT, hk::Data(loadPluginString(QW_STRING_SELECT)));
    menu.Insert(QW_SKYUC_MENU_DELETE, hk::Data(loadPluginString(QW_STRING_DELETE)));
    menu.Insert(QW_SKYUC_MENU_SHADOW, hk::Data(loadPluginString(QW_STRING_SHADOW)));
  }
  // Shown also with nothing hit, with no entries.
  const hk::Int32 chosen = GetDialog() ? GetDialog()->ShowPopupMenu(menu, hk::POPUP_AT_POINTER, hk::POPUP_AT_POINTER,
                                                                    hk::POPUP_BELOW_RIGHT)
                                       : hk::POPUP_NOTHING_CHOSEN;
  hk::Document* doc = hk::GetActiveDocument();
  if (!hit || !doc) return;
  switch (chosen) {
    case QW_SKYUC_MENU_DELETE:
      hk::StartUndo(doc);
      // The undo record is added before Remove, while the light is still in the scene.
      hk::AddUndo(doc, hk::UNDO_DELETE, hit);
      hit->Remove();  // the undo owns it now
      hk::EndUndo(doc);
      break;
    case QW_SKYUC_MENU_SELECT: doc->SetActiveObject(hit, hk::Document::SELECTION_NEW); break;
    case QW_SKYUC_MENU_SHADOW: {
      const hk::Int32 shadow = hit->GetDataInstance().GetInt32(hk::LIGHT_SHADOW);
      hk::StartUndo(doc);
      hk::AddUndo(doc, hk::UNDO_CHANGE_SMALL, hit);
      // Toggles the shadow: any nonzero value becomes 0, and 0 becomes 1.
      hit->SetParameter(hk::LIGHT_SHADOW, hk::Int32(shadow == 0 ? 1 : 0));
      hk::EndUndo(doc);
      break;
    }
    default: return;
  }
  hk::RequestRedraw(hk::EVENT_NONE);
}

// Handles only mouse input, and only once the plain sun icon is loaded, since its half width is
// the hit radius r. A left click inside the area drags the sun it hits or adds a new one; a right
// click anywhere runs the menu. Both send a gadget action, so the dialog passes the link on.
bool sky_usercontrol_UA::OnInput(const hk::Container& message) {
  if (message.GetInt32(hk::INPUT_DEVICE) != hk::INPUT_DEVICE_MOUSE) return false;
  if (!hasSize(g_sunIcon)) return false;
  const hk::Int32 channel = message.GetInt32(hk::INPUT_CHANNEL);
  hk::Int32 x = message.GetInt32(hk::INPUT_X), y = message.GetInt32(hk::INPUT_Y);
  const auto r = static_cast<hk::Int32>(static_cast<float>(g_sunIcon->GetBw()) * 0.5f);
  Global2Local(x, y);
  if (channel == hk::INPUT_CHANNEL_LEFT) {
    // Only a click on the preview adds or aims a sun.
    const bool handled = 0 <= x && x < width_ && 0 <= y && y < height_;
    if (!handled) return false;
    Redraw(0);
    hk::Node* sky = getLinkedSky();
    if (hasSize(preview_) && sky) {
      if (hk::Node* hit = findSunAt(sky, x, y, r)) dragSun(hit, false);
      else addSun(sky, x, y);
    }
    notifyAreaAction();
    return true;
  }
  if (channel == hk::INPUT_CHANNEL_RIGHT) {
    hk::Node* sky = getLinkedSky();
    if (hasSize(preview_) && sky) runMenu(sky, x, y, r);
    notifyAreaAction();
    return true;
  }
  return false;
}

// Any document change may change the sky or its lights, so the area redraws; every message is
// answered true.
bool sky_usercontrol_UA::OnCoreMessage(hk::Int32 id, const hk::Container&) {
  if (id == hk::COREMSG_DOCUMENT_CHANGED) Redraw(1);
  return true;
}

// Sends a gadget action with the area's id to the dialog, whose OnCommand turns it into a value
// change for the parent.
void sky_usercontrol_UA::notifyAreaAction() {
  if (!GetDialog()) return;
  hk::Container action(hk::MSG_GADGET_ACTION);
  action.SetInt32(hk::ACTION_GADGET_ID, QW_SKYUC_AREA_ID);
  hk::Container result;
  GetDialog()->Message(action, result);
}

// ---- the dialog ----

qw_sky_usercontrol_GUI::qw_sky_usercontrol_GUI(const hk::Container& settings, const hk::PluginRecord* plugin)
    : hk::iCustomGui(settings, plugin) {}

bool qw_sky_usercontrol_GUI::BuildLayout() {
  AddUserArea(QW_SKYUC_AREA_ID, hk::LAYOUT_FILL, kAreaGadgetWidth, kAreaGadgetHeight);
  AttachUserArea(area_, QW_SKYUC_AREA_ID, hk::USERAREA_CORE_MESSAGES);
  return true;
}

bool qw_sky_usercontrol_GUI::InitDialogValues() { return true; }

bool qw_sky_usercontrol_GUI::OnCommand(hk::Int32 id, const hk::Container& message) {
  if (id == QW_SKYUC_AREA_ID) sendValueChanged(message);
  return true;
}

// Reuses the area's action message, relabelled with this control's id and carrying the current
// link as its value.
bool qw_sky_usercontrol_GUI::sendValueChanged(const hk::Container& message) {
  hk::Container changed = message;
  changed.SetInt32(hk::ACTION_GADGET_ID, GetId());
  changed.Remove(hk::ACTION_VALUE);
  changed.SetData(hk::ACTION_VALUE, GetData().value);
  return SendParentMessage(changed);
}

hk::Int32 qw_sky_usercontrol_GUI::GetWidth() { return area_.width(); }
hk::Int32 qw_sky_usercontrol_GUI::GetHeight() { return area_.height(); }
void qw_sky_usercontrol_GUI::Redraw() { area_.Redraw(0); }

// Resolves the link in the active document and keeps the node only when its type is ID_QW_SKY;
// anything else unlinks the area.
bool qw_sky_usercontrol_GUI::SetData(const hk::TriState& value) {
  hk::Node* node = value.value.GetLink().Resolve(hk::GetActiveDocument(), hk::TYPE_BASE_OBJECT);
  area_.setLinkedSky(node && node->GetType() == ID_QW_SKY ? node : nullptr);
  area_.Redraw(0);
  return true;
}

hk::TriState qw_sky_usercontrol_GUI::GetData() {
  hk::TriState t;
  t.value = hk::Data(hk::Link(area_.getLinkedSky()));
  return t;
}

// ---- the custom GUI plug-in ----

hk::Int32 qw_sky_usercontrol_DATA::GetId() const { return ID_QW_SKY_USERCONTROL; }

hk::iCustomGui* qw_sky_usercontrol_DATA::Alloc(const hk::Container& settings) {
  return qwNewGuarded<qwGuardedGuiDialog<qw_sky_usercontrol_GUI>>(HK_HERE, settings, hk::FindPlugin(GetId(), hk::PLUGIN_CUSTOMGUI));
}

void qw_sky_usercontrol_DATA::Free(hk::iCustomGui* gui) {
  auto* dialog = static_cast<qw_sky_usercontrol_GUI*>(gui);
  hk::DeleteObj(dialog);
}

const char* qw_sky_usercontrol_DATA::GetResourceSymbol() { return QW_SKY_USERCONTROL_SYMBOL; }

// There is one data type, so the count is 1.
hk::Int32 qw_sky_usercontrol_DATA::GetDataTypes(const hk::Int32*& types) {
  types = kDataTypes;
  return static_cast<hk::Int32>(sizeof(kDataTypes) / sizeof(kDataTypes[0]));
}

// ---- registration ----

hk::Bitmap* loadPluginIcon(const char* file) {
  // Loads file from the "res" folder of the plug-in folder and returns a clone of it, or null when
  // the folder is unknown or the load fails. The loaded bitmap is always freed here.
  const hk::Filename* folder = pluginPath();
  hk::Bitmap* loaded = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* icon = nullptr;
  if (loaded && folder && loaded->Load(*folder + "res" + file, -1, 0) == hk::IMAGERESULT_OK)
    icon = loaded->GetClone(HK_HERE);
  hk::Bitmap::Free(loaded);
  return icon;
}

bool registerSkyUserControl() {
  // Static, so the address handed to RegisterLibrary stays valid after this returns; it is reset
  // and refilled on every call.
  static hk::CustomGuiLibrary table;
  table = hk::CustomGuiLibrary{};
  hk::FillCustomGuiLibrary(table);
  table.header.version = hk::LIBRARY_VERSION;
  table.header.size = static_cast<hk::Int32>(sizeof(table));
  if (!hk::RegisterLibrary(ID_QW_SKY_USERCONTROL, &table, static_cast<hk::Int32>(sizeof(table)))) return false;
  freeSunIcons();  // a second start replaces them
  g_sunIcon = loadPluginIcon(QW_SUN_ICON_FILE);
  g_sunShadowIcon = loadPluginIcon(QW_SUN_SHADOW_ICON_FILE);
  // When the plug-in object cannot be made, the control is not registered, and the icons stay
  // loaded.
  auto* data = qwNewGuarded<qwGuardedCustomGui<qw_sky_usercontrol_DATA>>(HK_HERE);
  if (!data) return false;
  return hk::RegisterCustomGuiPlugin(data->GetId(), QW_SKY_USERCONTROL_NAME, hk::CUSTOMGUI_INFO_PARAMETER, data);
}

void freeSunIcons() {
  hk::Bitmap::Free(g_sunIcon);
  hk::Bitmap::Free(g_sunShadowIcon);
}

const hk::Bitmap* sunIcon() { return g_sunIcon; }
const hk::Bitmap* sunShadowIcon() { return g_sunShadowIcon; }
