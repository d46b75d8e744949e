#include "hostkit/gui.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/jsontext.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "hostkit/undo.h"
#include "host_internal.h"

namespace hk {

namespace {
// A position moved by an offset, in 64 bits and held to the 32-bit range: a pointer far
// off every area stays far off instead of wrapping onto one.
Int32 shifted(Int32 position, std::int64_t offset) {
  // Example: 2147483600 moved by 100 gives 2147483700 in 64 bits, which is held to 2147483647.
  return static_cast<Int32>(std::clamp<std::int64_t>(std::int64_t(position) + offset,
                                                     std::numeric_limits<Int32>::min(),
                                                     std::numeric_limits<Int32>::max()));
}
}  // namespace

// What the interface keeps between calls: the open attribute views, a pending
// "show the parameters anew", and the input script being played.
class HostGui {
 public:
  // A function-local static, so the whole process shares one instance created on first use;
  // testing::ResetGui empties it again.
  static HostGui& get() {
    static HostGui g;
    return g;
  }
  // Views opened by AttributeView::Open and removed by Close; ProcessInterfaceEvents walks a copy,
  // so a view may close while being refreshed.
  std::vector<AttributeView*> views;
  // In opening order; dialogWith and PlayDialogScript search from the back, so the newest dialog
  // wins.
  std::vector<GeDialog*> dialogs;  // open as windows
  // Used by GeDialog::Open to centre dialogs; set through testing::SetScreenRect.
  ScreenRect screen;
  // Set by noteCoreMessage for an attributes refresh and cleared at the start of each round in
  // ProcessInterfaceEvents.
  bool refreshPending = false;
  // The redraw count from GetRecords() at the last check; any difference makes
  // ProcessInterfaceEvents send a document-changed message.
  int seenRedraws = 0;

  // Set only while PlayInputScript runs; outside it peek answers null, so GetInputState reports
  // just the last pointer and ShowPopupMenu chooses nothing.
  const InputScript* script = nullptr;
  // Index of the next unplayed event, advanced by PlayInputScript and also by GetInputState and
  // ShowPopupMenu when they take an event.
  size_t next = 0;
  // The area being played into; local scripts give positions relative to its screen position.
  GeUserArea* target = nullptr;
  // Channel held down by the DOWN whose OnInput is running; 0 means nothing is held.
  Int32 pressedChannel = 0;
  // Polls since the last DOWN, capped by kMaxInputPolls.
  Int32 polls = 0;
  Int32 x = 0, y = 0;  // the pointer, screen coordinates

  // Looks at the next event without taking it; null with no script or at the end.
  const InputEvent* peek() const {
    return script && next < script->events.size() ? &script->events[next] : nullptr;
  }
  // Example: a local script with the target at screen (100, 50) and an event at (10, 20) puts the
  // pointer at (110, 70); a screen script uses (10, 20) as it stands.
  void pointerTo(const InputEvent& e) {
    const bool local = script && script->local && target;
    x = shifted(e.x, local ? target->ScreenX() : 0);
    y = shifted(e.y, local ? target->ScreenY() : 0);
  }
};

namespace {

// The message OnInput and GetInputState carry; value 1 means pressed or held, 0 released.
Container inputMessage(Int32 device, Int32 channel, Int32 x, Int32 y, Int32 value) {
  Container c(INPUT_MESSAGE);
  c.SetInt32(INPUT_DEVICE, device);
  c.SetInt32(INPUT_CHANNEL, channel);
  c.SetInt32(INPUT_X, x);
  c.SetInt32(INPUT_Y, y);
  c.SetInt32(INPUT_VALUE, value);
  return c;
}

}  // namespace

// ---- user areas ----

GeUserArea::GeUserArea() = default;
// Frees every clone Redraw kept.
GeUserArea::~GeUserArea() {
  for (Bitmap*& b : pictures_) Bitmap::Free(b);
}
bool GeUserArea::GetMinimumSize(Int32&, Int32&) { return false; }
void GeUserArea::DrawArea(Int32, Int32, Int32, Int32) {}
bool GeUserArea::OnInput(const Container&) { return false; }
bool GeUserArea::OnCoreMessage(Int32, const Container&) { return true; }

// Renders DrawArea into back_, starting from the last finished canvas when the size is unchanged
// so an area that repaints only part keeps the rest, then publishes the frame and keeps a clone
// tagged with its redraw number.
void GeUserArea::Redraw(Int32 reason) {
  RecordCall("Redraw " + std::to_string(reason) + " " + std::to_string(w_) + "x" + std::to_string(h_));
  // A zero-sized area, as before Layout, draws nothing and is not counted.
  if (w_ < 1 || h_ < 1) return;
  const size_t number = ++redraws_;  // a redraw asked for while drawing counts, and draws nothing
  // A nested call only raised the count above; the running DrawArea finishes the one frame.
  if (drawing_) return;
  // A size change starts from a fresh buffer, since the old canvas no longer fits.
  if (canvas_.GetWidth() == w_ && canvas_.GetHeight() == h_) back_.CopyFrom(canvas_);
  else back_.Init(w_, h_);
  // drawing_ gates DrawRectangle, DrawBitmap and OffScreenOn, so drawing calls outside DrawArea do
  // nothing.
  drawing_ = true;
  DrawArea(0, 0, w_ - 1, h_ - 1);
  drawing_ = false;
  // canvas_ changes only after DrawArea returns, so Picture() shows whole frames only.
  canvas_.CopyFrom(back_);
  if (Bitmap* copy = canvas_.Picture() ? canvas_.Picture()->GetClone(HK_HERE) : nullptr) {
    // When the history is full the oldest picture and its number go together, keeping the two
    // lists paired index by index.
    if (pictures_.size() >= USERAREA_MAX_PICTURES) {
      Bitmap::Free(pictures_.front());
      pictures_.erase(pictures_.begin());
      pictureRedraws_.erase(pictureRedraws_.begin());
    }
    // The two lists stay the same length, also when the memory runs out between them.
    pictureRedraws_.push_back(number);
    try {
      pictures_.push_back(copy);
    } catch (...) {
      pictureRedraws_.pop_back();
      Bitmap::Free(copy);
      throw;
    }
  }
}

// Only inside DrawArea; re-initialises back_ at the area's size, so the frame starts anew rather
// than from the previous canvas.
bool GeUserArea::OffScreenOn() { return drawing_ && back_.Init(w_, h_); }
// GetInterfaceColor gives dark grey for the background id and mid grey for any other id.
void GeUserArea::DrawSetPen(Int32 interfaceColor) { back_.SetPen(GetInterfaceColor(interfaceColor)); }
void GeUserArea::DrawRectangle(Int32 x1, Int32 y1, Int32 x2, Int32 y2) {
  if (drawing_) back_.FillRect(x1, y1, x2, y2);
}
void GeUserArea::DrawBitmap(const Bitmap* bmp, Int32 x, Int32 y, Int32 w, Int32 h, Int32 sx, Int32 sy, Int32 sw,
                            Int32 sh, Int32 mode) {
  if (drawing_) back_.Blit(bmp, x, y, w, h, sx, sy, sw, sh, mode);
}

// Answers only the mouse. With no press of this channel the value is 0 at the last pointer and no
// event is taken.
bool GeUserArea::GetInputState(Int32 device, Int32 channel, Container& state) {
  if (device != INPUT_DEVICE_MOUSE) return false;
  HostGui& g = HostGui::get();
  Int32 value = 0;
  // The press goes on while the script moves the pointer; a release, the end of the
  // script or too many polls let go of it, so a drag loop always ends.
  if (g.pressedChannel == channel && g.polls < kMaxInputPolls) {
    ++g.polls;
    const InputEvent* e = g.peek();
    if (e && (e->type == InputEvent::MOVE || e->type == InputEvent::UP)) {
      ++g.next;
      g.pointerTo(*e);
      value = e->type == InputEvent::MOVE ? 1 : 0;
    }
    // A next event that is neither MOVE nor UP, or no event at all, releases the press but stays
    // in the script for PlayInputScript.
    if (value == 0) g.pressedChannel = 0;
  }
  // True for every mouse query, even when no script is playing.
  state = inputMessage(device, channel, g.x, g.y, value);
  return true;
}

// Only changes are recorded, so setting the same cursor twice leaves one record.
void GeUserArea::SetCursor(Int32 cursor) {
  if (cursor == cursor_) return;
  cursor_ = cursor;
  RecordCall("Cursor " + std::to_string(cursor));
}

// Subtracts the screen position Layout gave the area: at (100, 50), a global (130, 60) becomes
// (30, 10).
void GeUserArea::Global2Local(Int32& x, Int32& y) const {
  x = shifted(x, -std::int64_t(screenX_));
  y = shifted(y, -std::int64_t(screenY_));
}

// The last finished frame, never one in progress.
const Bitmap* GeUserArea::Picture() const { return canvas_.Picture(); }

// ---- dialogs ----

GeDialog::GeDialog() = default;
// Leaves the open list so OpenDialogs never hands out a destroyed dialog; unlike Close it records
// nothing.
GeDialog::~GeDialog() {
  auto& d = HostGui::get().dialogs;
  d.erase(std::remove(d.begin(), d.end(), this), d.end());
}
void GeDialog::OnTimer(const Container&) {}

// Only gadgets with a layout line match, so user-area slots, whose line is empty, are never found
// here.
GeDialog::Gadget* GeDialog::find(Int32 id) {
  for (Gadget& g : gadgets_)
    if (g.id == id && !g.line.empty()) return &g;
  return nullptr;
}
// Reuses the non-const search, which changes nothing.
const GeDialog::Gadget* GeDialog::find(Int32 id) const { return const_cast<GeDialog*>(this)->find(id); }

// Answers the new line's 1-based position, never 0, so AddCheckbox and AddButton can use 0 for a
// refused duplicate.
Int32 GeDialog::addLine(Int32 id, const std::string& line, bool checkbox) {
  // Flags and size stay 0 because the line text already holds them; depth_ sets the indentation
  // LayoutText gives.
  gadgets_.push_back(Gadget{id, 0, 0, 0, nullptr, line, depth_, checkbox, false});
  return static_cast<Int32>(gadgets_.size());
}

namespace {
std::string quote(const String& s) { return "\"" + s.str() + "\""; }
std::string sizeText(Int32 flags, Int32 w, Int32 h) {
  return " flags " + std::to_string(flags) + " size " + std::to_string(w) + " x " + std::to_string(h);
}
}  // namespace

// Shown in LayoutText and in the DialogOpen and DialogClose records.
bool GeDialog::SetTitle(const String& title) {
  title_ = title;
  return true;
}
// The depth rises after the line, so the Group line sits at the outer depth and its contents one
// level in.
bool GeDialog::GroupBegin(Int32 id, Int32 flags, Int32 columns, Int32 rows, const String& title, Int32 groupFlags,
                          Int32 w, Int32 h) {
  addLine(id, "Group " + std::to_string(id) + " " + quote(title) + sizeText(flags, w, h) + " columns " +
                  std::to_string(columns) + " rows " + std::to_string(rows) + " group flags " +
                  std::to_string(groupFlags));
  ++depth_;
  return true;
}
bool GeDialog::GroupBorder(UInt32 style) {
  char hex[16];
  // Example: style 16 is written as "Border 0x10".
  std::snprintf(hex, sizeof(hex), "0x%x", style);
  addLine(-1, std::string("Border ") + hex);
  return true;
}
bool GeDialog::GroupBorderSpace(Int32 left, Int32 top, Int32 right, Int32 bottom) {
  addLine(-1, "BorderSpace " + std::to_string(left) + " " + std::to_string(top) + " " + std::to_string(right) + " " +
                  std::to_string(bottom));
  return true;
}
bool GeDialog::GroupSpace(Int32 x, Int32 y) {
  addLine(-1, "Space " + std::to_string(x) + " " + std::to_string(y));
  return true;
}
// An unmatched GroupEnd is refused; the GroupEnd line goes at the outer depth, level with its
// Group line.
bool GeDialog::GroupEnd() {
  if (depth_ == 0) return false;
  --depth_;
  addLine(-1, "GroupEnd");
  return true;
}
Int32 GeDialog::AddCheckbox(Int32 id, Int32 flags, Int32 w, Int32 h, const String& text) {
  // A second gadget with an id already in the layout is refused and adds no line.
  if (find(id)) return 0;
  return addLine(id, "Checkbox " + std::to_string(id) + " " + quote(text) + sizeText(flags, w, h), true);
}
Int32 GeDialog::AddButton(Int32 id, Int32 flags, Int32 w, Int32 h, const String& text) {
  if (find(id)) return 0;
  return addLine(id, "Button " + std::to_string(id) + " " + quote(text) + sizeText(flags, w, h));
}
// A separator has no height, so its line reads "size w x 0".
bool GeDialog::AddSeparatorH(Int32 w, Int32 flags) {
  addLine(-1, "Separator" + sizeText(flags, w, 0));
  return true;
}
bool GeDialog::SetBool(Int32 id, bool value) {
  Gadget* g = find(id);
  // Only check boxes hold a value; a button with the same id is refused.
  if (!g || !g->checkbox) return false;
  g->value = value;
  return true;
}
bool GeDialog::GetBool(Int32 id, bool& value) const {
  const Gadget* g = find(id);
  if (!g || !g->checkbox) return false;
  value = g->value;
  return true;
}
// A negative interval becomes 0, which TickDialogs treats as no timer.
void GeDialog::SetTimer(Int32 ms) { timerMs_ = std::max(ms, 0); }

// Only asynchronous dialogs open; an open one answers true without rebuilding. Each opening clears
// the gadgets, areas, title and timer that Close left in place, so BuildLayout must add and attach
// everything again.
bool GeDialog::Open(Int32 type, Int32 pluginId, Int32 x, Int32 y, Int32 w, Int32 h) {
  if (type != DIALOG_ASYNC) return false;
  if (open_) return true;
  gadgets_.clear();
  areas_.clear();
  title_ = String();
  depth_ = 0;
  timerMs_ = 0;
  // A failed BuildLayout leaves the dialog closed and out of the open list.
  if (!BuildLayout()) return false;
  const ScreenRect r = GetScreenRect();
  pluginId_ = pluginId;
  width_ = w;
  height_ = h;
  // Example: a screen from 0 to 1920 and w 400 centre the dialog at 0 + (1920 - 400) / 2 = 760.
  screenX_ = x == DIALOG_CENTRED ? r.left + (r.right - r.left - w) / 2 : x;
  screenY_ = y == DIALOG_CENTRED ? r.top + (r.bottom - r.top - h) / 2 : y;
  // open_ is set and the dialog listed before InitDialogValues, so Close on its failure has an
  // open dialog to take out of the list.
  open_ = true;
  HostGui::get().dialogs.push_back(this);
  if (!InitDialogValues()) {
    Close();
    return false;
  }
  // Areas get their size and position before the first redraw, since Redraw draws nothing at zero
  // size.
  Layout();
  RecordCall("DialogOpen " + std::to_string(pluginId) + " " + std::to_string(screenX_) + " " +
             std::to_string(screenY_) + " " + std::to_string(w) + " " + std::to_string(h) + " " + title_.str());
  // The window shows: every area draws once.
  for (GeUserArea* a : areas_) a->Redraw(0);
  return true;
}

// Keeps the gadgets and position so LayoutText still describes the dialog, marked closed; the zero
// timer keeps TickDialogs away. A second call returns at once and records nothing.
void GeDialog::Close() {
  if (!open_) return;
  open_ = false;
  timerMs_ = 0;
  auto& d = HostGui::get().dialogs;
  d.erase(std::remove(d.begin(), d.end(), this), d.end());
  RecordCall("DialogClose " + title_.str());
}

// One header line, then one line per gadget, indented two spaces per level plus two: depth 0 gets
// 2 spaces, depth 1 gets 4. User-area lines are made here: an attached area shows its laid-out
// size, an empty slot the size asked for.
std::string GeDialog::LayoutText() const {
  std::string out = "Dialog " + quote(title_) + " plug-in " + std::to_string(pluginId_) + " at " +
                    std::to_string(screenX_) + ", " + std::to_string(screenY_) + " size " + std::to_string(width_) +
                    " x " + std::to_string(height_) + (open_ ? "" : " (closed)") + "\n";
  for (const Gadget& g : gadgets_) {
    std::string line = g.line;
    if (g.area) line = "UserArea " + std::to_string(g.id) + sizeText(g.flags, g.area->GetWidth(), g.area->GetHeight());
    else if (line.empty()) line = "UserArea " + std::to_string(g.id) + sizeText(g.flags, g.w, g.h);
    if (g.checkbox) line += g.value ? ": on" : ": off";
    out += std::string(static_cast<size_t>(g.depth + 1) * 2, ' ') + line + "\n";
  }
  return out;
}

ScreenRect GetScreenRect() { return HostGui::get().screen; }
// A copy, so callers may open or close dialogs while walking it.
std::vector<GeDialog*> OpenDialogs() { return HostGui::get().dialogs; }

// The value is stored before the message is sent, so OnCommand reading GetBool sees the new state;
// an id that is not a check box sends nothing.
bool ClickCheckbox(GeDialog& dialog, Int32 id, bool value) {
  if (!dialog.SetBool(id, value)) return false;
  Container action(MSG_GADGET_ACTION), result;
  action.SetInt32(ACTION_GADGET_ID, id);
  action.SetBool(ACTION_VALUE, value);
  RecordCall("Check " + std::to_string(id) + (value ? " on" : " off"));
  dialog.Message(action, result);
  return true;
}

bool PressButton(GeDialog& dialog, Int32 id) {
  const std::string layout = dialog.LayoutText();
  // The trailing space keeps id 5 from matching "Button 50 ".
  if (layout.find("Button " + std::to_string(id) + " ") == std::string::npos) return false;
  Container action(MSG_GADGET_ACTION), result;
  action.SetInt32(ACTION_GADGET_ID, id);
  RecordCall("Press " + std::to_string(id));
  dialog.Message(action, result);
  return true;
}

// Every dialog with a positive interval gets one OnTimer per call; elapsed time is never measured.
// The copy lets OnTimer close dialogs.
void TickDialogs() {
  for (GeDialog* d : OpenDialogs()) {
    // A dialog an earlier tick closed gets no tick.
    const auto& open = HostGui::get().dialogs;
    if (std::find(open.begin(), open.end(), d) == open.end() || d->TimerInterval() <= 0) continue;
    d->OnTimer(Container(MSG_TIMER));
  }
}
bool GeDialog::BuildLayout() { return true; }
bool GeDialog::InitDialogValues() { return true; }
bool GeDialog::OnCommand(Int32, const Container&) { return false; }
bool GeDialog::Message(const Container& message, Container&) {
  // Gadget actions go to OnCommand with the gadget id; every other message is refused.
  if (message.GetId() == MSG_GADGET_ACTION) return OnCommand(message.GetInt32(ACTION_GADGET_ID), message);
  return false;
}
bool GeDialog::OnCoreMessage(Int32, const Container&) { return true; }

// Any gadget with the id, line or slot, blocks a new slot; negative sizes become 0.
bool GeDialog::AddUserArea(Int32 id, Int32 flags, Int32 w, Int32 h) {
  for (const Gadget& g : gadgets_)
    if (g.id == id) return false;
  gadgets_.push_back(Gadget{id, flags, std::max(w, 0), std::max(h, 0), nullptr, std::string(), depth_});
  return true;
}

// Binds the area to the first slot with this id that has none. Since Open clears areas_, this must
// run inside BuildLayout for the area to be laid out and drawn.
bool GeDialog::AttachUserArea(GeUserArea& area, Int32 id, Int32 flags) {
  for (Gadget& g : gadgets_) {
    if (g.id != id || g.area) continue;
    g.area = &area;
    area.dialog_ = this;
    area.coreMessages_ = (flags & USERAREA_CORE_MESSAGES) != 0;
    areas_.push_back(&area);
    return true;
  }
  return false;
}

// Records the menu as "id:text" entries joined by "|". A POPUP event next in the script is taken
// and answers; a choice the menu lacks gives POPUP_NOTHING_CHOSEN yet is still used up, e.g.
// entries 1 and 2 with choice 3.
Int32 GeDialog::ShowPopupMenu(const Container& menu, Int32, Int32, Int32) {
  HostGui& g = HostGui::get();
  std::string entries;
  for (Int32 i = 0; i < menu.Count(); ++i)
    entries += std::string(i ? "|" : "") + std::to_string(menu.IdAt(i)) + ":" + menu.DataAt(i)->GetString().str();
  Int32 answer = POPUP_NOTHING_CHOSEN;
  if (const InputEvent* e = g.peek(); e && e->type == InputEvent::POPUP) {
    ++g.next;
    // Only an entry the menu shows can be chosen.
    for (Int32 i = 0; i < menu.Count(); ++i)
      if (menu.IdAt(i) == e->choice) answer = e->choice;
  }
  RecordCall("Popup " + entries + " -> " + std::to_string(answer));
  return answer;
}

// The parent is set through SetParent, as AttributeView::Open does, so a custom GUI's message
// reaches AttributeView::Message.
bool GeDialog::SendParentMessage(const Container& message) {
  if (!parent_) return false;
  Container result;
  return parent_->Message(message, result);
}

// Opening for an embedded dialog: it is not listed, not marked open and not redrawn, and its
// gadgets are not cleared.
bool GeDialog::Open(Int32 screenX, Int32 screenY) {
  if (!BuildLayout() || !InitDialogValues()) return false;
  screenX_ = screenX;
  screenY_ = screenY;
  Layout();
  return true;
}

// Stacks the attached areas downward from the dialog's top, all at its left edge; other gadgets
// take no room. Example: a dialog at y 100 with areas 30 and 40 high places them at 100 and 130; a
// minimum size only ever enlarges an area.
void GeDialog::Layout() {
  Int32 y = screenY_;
  for (Gadget& g : gadgets_) {
    if (!g.area) continue;
    Int32 w = g.w, h = g.h, mw = 0, mh = 0;
    if (g.area->GetMinimumSize(mw, mh)) {
      w = std::max(w, mw);
      h = std::max(h, mh);
    }
    g.area->w_ = w;
    g.area->h_ = h;
    g.area->screenX_ = screenX_;
    g.area->screenY_ = y;
    y += h;
  }
}

// Moves only the origin; areas keep their old positions until Layout runs.
void GeDialog::Place(Int32 screenX, Int32 screenY) {
  screenX_ = screenX;
  screenY_ = screenY;
}

// ---- custom GUIs ----

iCustomGui::iCustomGui(const Container& settings, const PluginRecord* plugin) : settings_(settings), plugin_(plugin) {}
// The defaults accept any data, answer an empty value and zero size, and draw nothing.
bool iCustomGui::SetData(const TriState&) { return true; }
TriState iCustomGui::GetData() { return TriState(); }
Int32 iCustomGui::GetWidth() { return 0; }
Int32 iCustomGui::GetHeight() { return 0; }
void iCustomGui::Redraw() {}

// Fills the table with plain functions, each calling the matching virtual member of the iCustomGui
// it is given.
void FillCustomGuiLibrary(CustomGuiLibrary& t) {
  t.SetData = [](iCustomGui* g, const TriState& v) { return g->SetData(v); };
  t.GetData = [](iCustomGui* g) { return g->GetData(); };
  t.GetWidth = [](iCustomGui* g) { return g->GetWidth(); };
  t.GetHeight = [](iCustomGui* g) { return g->GetHeight(); };
  t.Redraw = [](iCustomGui* g) { g->Redraw(); };
  t.BuildLayout = [](iCustomGui* g) { return g->BuildLayout(); };
  t.InitDialogValues = [](iCustomGui* g) { return g->InitDialogValues(); };
  t.OnCommand = [](iCustomGui* g, Int32 id, const Container& m) { return g->OnCommand(id, m); };
  t.Message = [](iCustomGui* g, const Container& m, Container& r) { return g->Message(m, r); };
  t.OnCoreMessage = [](iCustomGui* g, Int32 id, const Container& m) { return g->OnCoreMessage(id, m); };
  t.SetId = [](iCustomGui* g, Int32 id) { g->SetId(id); };
  t.GetId = [](iCustomGui* g) { return g->GetId(); };
}

// ---- the attribute view ----

namespace {

// Only link parameters map to a resource data type; every other kind gives 0.
Int32 resourceDataType(Int32 descKind) { return descKind == DESCKIND_LINK ? RESOURCE_DATATYPE_LINK : 0; }

// The first registered custom-GUI plug-in, in RegisteredPlugins order, whose resource symbol
// matches and whose data types include dataType; one with no type list is skipped.
const PluginRecord* findCustomGui(const std::string& symbol, Int32 dataType) {
  for (const PluginRecord* rec : RegisteredPlugins()) {
    if (rec->kind != PLUGIN_CUSTOMGUI || !rec->customGui) continue;
    const char* own = rec->customGui->GetResourceSymbol();
    if (!own || symbol != own) continue;
    const Int32* types = nullptr;
    const Int32 n = rec->customGui->GetDataTypes(types);
    for (Int32 i = 0; i < n && types; ++i)
      if (types[i] == dataType) return rec;
  }
  return nullptr;
}

// Looks the table up by the plug-in's id and the table size; null for no GUI or no plug-in.
const CustomGuiLibrary* libraryOf(const iCustomGui* gui) {
  if (!gui || !gui->Plugin()) return nullptr;
  return static_cast<const CustomGuiLibrary*>(GetLibrary(gui->Plugin()->id, sizeof(CustomGuiLibrary)));
}

}  // namespace

AttributeView::AttributeView() = default;
// Closing leaves HostGui::views before the view's memory goes.
AttributeView::~AttributeView() { Close(); }

// Any earlier view is closed first, and every failure leaves the view closed. The parameter needs
// a custom-GUI symbol whose plug-in provides a table with at least SetData and BuildLayout.
bool AttributeView::Open(Node* node, Int32 parameterId, Int32 screenX, Int32 screenY) {
  Close();
  if (!node || !node->GetNodeData()) return false;
  Description description;
  UInt32 flags = 0;
  if (!node->GetNodeData()->GetDescription(node, &description, flags)) return false;
  const Container* entry = description.GetParameterI(parameterId);
  if (!entry) return false;
  const std::string symbol = entry->GetString(DESC_CUSTOMGUI).str();
  const PluginRecord* rec = symbol.empty() ? nullptr : findCustomGui(symbol, resourceDataType(entry->GetInt32(DESC_KIND)));
  const auto* lib = rec ? static_cast<const CustomGuiLibrary*>(GetLibrary(rec->id, sizeof(CustomGuiLibrary))) : nullptr;
  if (!lib || !lib->SetData || !lib->BuildLayout) return false;
  iCustomGui* gui = rec->customGui->Alloc(*entry);
  if (!gui) return false;
  // The view's state is set before BuildLayout so that Close can free the GUI if it fails.
  gui_ = gui;
  data_ = rec->customGui;
  node_ = node;
  parameter_ = parameterId;
  gui->SetParent(this);
  // The GUI's id becomes the parameter id, which Message compares against gadget actions.
  lib->SetId(gui, parameterId);
  Place(screenX, screenY);
  // View and GUI start at the same point; the GUI's Layout later places its areas from there.
  gui->Place(screenX, screenY);
  if (!lib->BuildLayout(gui) || !lib->InitDialogValues(gui)) {
    Close();
    return false;
  }
  HostGui::get().views.push_back(this);
  // Redraws before the view opened send no document-changed message.
  HostGui::get().seenRedraws = GetRecords().redraws;
  Refresh();
  return true;
}

// The first parameter with any custom-GUI symbol, or -1; it does not check that a plug-in serves
// it.
Int32 AttributeView::FindCustomGuiParameter(Node* node) {
  if (!node || !node->GetNodeData()) return -1;
  Description description;
  UInt32 flags = 0;
  if (!node->GetNodeData()->GetDescription(node, &description, flags)) return -1;
  for (const DescParam& p : description.Params())
    if (!p.bc.GetString(DESC_CUSTOMGUI).IsEmpty()) return p.id;
  return -1;
}

// A second call finds nothing to remove or free and does nothing.
void AttributeView::Close() {
  auto& views = HostGui::get().views;
  views.erase(std::remove(views.begin(), views.end(), this), views.end());
  if (gui_) {
    const PluginRecord* rec = gui_->Plugin();
    // The custom GUI goes back to the plug-in that made it, while it is registered.
    if (rec && rec->customGui == data_) rec->customGui->Free(gui_);
  }
  gui_ = nullptr;
  data_ = nullptr;
  node_ = nullptr;
}

// Reads the parameter, hands it to the GUI through the plug-in's table, records the GUI's reported
// size, then lays out and redraws every area; with no table or node it does nothing.
void AttributeView::Refresh() {
  const CustomGuiLibrary* lib = libraryOf(gui_);
  if (!lib || !node_) return;
  TriState value;
  node_->GetParameter(parameter_, value.value);
  lib->SetData(gui_, value);
  RecordCall("CustomGuiSize " + std::to_string(lib->GetWidth(gui_)) + "x" + std::to_string(lib->GetHeight(gui_)));
  gui_->Layout();
  for (GeUserArea* area : gui_->Areas()) area->Redraw(0);
}

// The first area, or null when there is no GUI or it has none.
GeUserArea* AttributeView::Area() const { return gui_ && !gui_->Areas().empty() ? gui_->Areas().front() : nullptr; }

// An action from the GUI's own gadget writes its value to the node through UserSetParameter; one
// without a value is still taken. Anything else goes to the default routing.
bool AttributeView::Message(const Container& message, Container& result) {
  if (message.GetId() == MSG_GADGET_ACTION && gui_ && node_ && message.GetInt32(ACTION_GADGET_ID) == gui_->GetId()) {
    RecordCall("ValueChanged " + std::to_string(parameter_));
    if (const Data* value = message.Find(ACTION_VALUE)) UserSetParameter(node_, parameter_, *value);
    return true;
  }
  return GeDialog::Message(message, result);
}

// Only an attributes refresh marks work; other core messages are ignored.
void HostInternals::noteCoreMessage(Int32 id, const Container& message) {
  if (id == COREMSG_ATTRIBUTES && message.GetId() == ATTRIBUTES_REFRESH) HostGui::get().refreshPending = true;
}

// A refresh may raise another, so rounds repeat until none is pending or maxRounds is reached.
// Example: with maxRounds 2 and each refresh asking again, two rounds run and the flag stays set
// for the next call. Then a change in the redraw count sends one document-changed message to each
// GUI and to its areas that asked for core messages.
Int32 ProcessInterfaceEvents(Int32 maxRounds) {
  HostGui& g = HostGui::get();
  Int32 rounds = 0;
  while (g.refreshPending && rounds < maxRounds) {
    g.refreshPending = false;
    ++rounds;
    RecordCall("AttributesRefresh");
    for (AttributeView* v : std::vector<AttributeView*>(g.views)) v->Refresh();
  }
  const int redraws = GetRecords().redraws;
  if (redraws != g.seenRedraws) {
    g.seenRedraws = redraws;
    const Container changed(COREMSG_DOCUMENT_CHANGED);
    for (AttributeView* v : std::vector<AttributeView*>(g.views)) {
      if (!v->Gui()) continue;
      v->Gui()->OnCoreMessage(COREMSG_DOCUMENT_CHANGED, changed);
      for (GeUserArea* area : v->Gui()->Areas())
        if (area->TakesCoreMessages()) area->OnCoreMessage(COREMSG_DOCUMENT_CHANGED, changed);
    }
  }
  return rounds;
}

// ---- input scripts ----

namespace {
using nlohmann::json;

// A member that holds a 32-bit integer: fractions, numbers beyond the range and other
// kinds are refused, never converted.
bool int32Member(const json& e, const char* key, Int32& v) {
  // Examples: 3.0 is refused as a fraction, 4294967296 as too large, and -5 is stored as -5.
  const auto it = e.find(key);
  if (it == e.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<Int32>::max())) return false;
    v = Int32(u);
    return true;
  }
  const auto i = it->get<std::int64_t>();
  if (i < std::numeric_limits<Int32>::min() || i > std::numeric_limits<Int32>::max()) return false;
  v = Int32(i);
  return true;
}

// A value as the script has it, cut short so that a message stays one short line.
std::string shown(const json& value) {
  // Example: a 50-character dump becomes its first 37 characters plus "...", 40 in all.
  std::string text = value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}
// A missing key is named "nothing".
std::string shown(const json& e, const char* key) { return e.contains(key) ? shown(e[key]) : "nothing"; }

// Brackets a script may open at once: it needs three; what lies deeper is refused as
// nesting before any value is judged.
constexpr std::size_t kMaxScriptDepth = 16;
// A JSON syntax error's reason is cut to this many characters.
constexpr std::size_t kShownReasonChars = 180;

// Each event's type word and the keys it holds.
struct EventKind {
  const char* name;
  InputEvent::Type type;
  std::vector<const char*> keys;
};
// Each key list includes "type", so unknownKey accepts it; the table also gives InputEventName its
// words.
const EventKind kEventKinds[] = {
    {"down", InputEvent::DOWN, {"type", "button", "x", "y"}},
    {"move", InputEvent::MOVE, {"type", "button", "x", "y"}},
    {"up", InputEvent::UP, {"type", "button", "x", "y"}},
    {"popup", InputEvent::POPUP, {"type", "choice"}},
    {"key", InputEvent::KEY, {"type", "key"}},
    {"undo", InputEvent::UNDO, {"type"}},
    {"redo", InputEvent::REDO, {"type"}},
    {"tick", InputEvent::TICK, {"type"}},
    {"check", InputEvent::CHECK, {"type", "id", "value"}},
    {"press", InputEvent::PRESS, {"type", "id"}},
};

// The first member of the object that is not one of `keys` (cut short), or "".
std::string unknownKey(const json& object, const std::vector<const char*>& keys) {
  // Members come in the object's iteration order, which nlohmann::json keeps sorted by key.
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) return TextExcerpt(key, 40);
  }
  return {};
}

// "a down event", "an up event"
std::string anEvent(const char* type) {
  // Example: "up" gives "an up event", "down" gives "a down event".
  return std::string(std::strchr("aeiou", type[0]) ? "an " : "a ") + type + " event";
}

// "type, button, x and y"
std::string keyList(const std::vector<const char*>& keys) {
  // Example: {"type", "choice"} gives "type and choice"; one key stands alone.
  std::string text;
  std::size_t i = 0;
  for (const char* k : keys) {
    text += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ");
    text += k;
    ++i;
  }
  return text;
}

// A member that holds text, or its default when it is missing; false for another kind.
bool textMember(const json& e, const char* key, std::string& v) {
  // A missing key leaves the caller's default in place.
  const auto it = e.find(key);
  if (it == e.end()) return true;
  if (!it->is_string()) return false;
  v = it->get<std::string>();
  return true;
}
}  // namespace

// Checks the text, parses it, then validates the top level and every event in turn; out changes
// only when the whole script passes, and error gets the first fault.
bool ParseInputScript(const std::string& text, InputScript& out, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  // Held as strictly as a scene file: a key twice, a NUL byte and what follows it, bytes
  // after the JSON and unknown keys are refused, never ignored.
  const std::optional<JsonTextProblem> problem = CheckJsonText(text, kMaxScriptDepth);
  json j;
  try {
    // A syntax error before the problem is what a person meets first.
    j = json::parse(problem ? std::string_view(text).substr(0, problem->byte) : std::string_view(text));
  } catch (const json::parse_error& e) {
    // A parse error past the problem is taken as caused by the cut, so the problem is reported
    // instead.
    if (!problem || e.byte <= problem->byte)
      return fail(JsonTextPlace(text, e.byte) + ": " + TextExcerpt(JsonErrorReason(e.what()), kShownReasonChars));
  } catch (const json::exception& e) {
    return fail("not JSON: " + JsonErrorReason(e.what()));
  }
  // One is added to the problem's offset to match the counting of the parse error's byte.
  if (problem) return fail(JsonTextPlace(text, problem->byte + 1) + ": " + problem->what);
  if (!j.is_object() || !j.contains("events") || !j["events"].is_array()) return fail("expected {\"events\": [...]}");
  if (const std::string key = unknownKey(j, {"space", "events"}); !key.empty())
    return fail(key + ": unknown key; a script holds space and events");
  InputScript script;
  // A script without space counts positions relative to the target area.
  std::string space = "local";
  if (!textMember(j, "space", space) || (space != "local" && space != "screen"))
    return fail("space: \"local\" or \"screen\", got " + shown(j, "space"));
  script.local = space == "local";
  const json& events = j["events"];
  for (size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    const std::string where = "events[" + std::to_string(i) + "]";
    if (!e.is_object()) return fail(where + ": needs an object, got " + shown(e));
    InputEvent ev;
    const EventKind* kind = nullptr;
    // The type must equal one of the table's names; a non-string type matches none.
    if (const auto type = e.find("type"); type != e.end())
      for (const EventKind& k : kEventKinds)
        if (*type == k.name) kind = &k;
    if (!kind) return fail(where + ".type: unknown, got " + shown(e, "type"));
    ev.type = kind->type;
    if (const std::string key = unknownKey(e, kind->keys); !key.empty())
      return fail(where + "." + key + ": unknown key; " + anEvent(kind->name) + " holds " + keyList(kind->keys));
    auto notInt32 = [&](const char* key) {
      return fail(where + "." + key + ": needs an integer from -2147483648 to 2147483647, got " + shown(e, key));
    };
    // Pointer events need both coordinates; the button defaults to left.
    if (ev.type == InputEvent::DOWN || ev.type == InputEvent::MOVE || ev.type == InputEvent::UP) {
      if (!int32Member(e, "x", ev.x)) return notInt32("x");
      if (!int32Member(e, "y", ev.y)) return notInt32("y");
      std::string button = "left";
      if (!textMember(e, "button", button) || (button != "left" && button != "right"))
        return fail(where + ".button: \"left\" or \"right\", got " + shown(e, "button"));
      ev.channel = button == "left" ? INPUT_CHANNEL_LEFT : INPUT_CHANNEL_RIGHT;
    } else if (ev.type == InputEvent::POPUP) {
      if (!int32Member(e, "choice", ev.choice)) return notInt32("choice");
    } else if (ev.type == InputEvent::CHECK || ev.type == InputEvent::PRESS) {
      if (!int32Member(e, "id", ev.gadget)) return notInt32("id");
      if (ev.type == InputEvent::CHECK) {
        // Only a JSON boolean is accepted; 0 or 1 is refused.
        if (!e.contains("value") || !e["value"].is_boolean())
          return fail(where + ".value: needs true or false, got " + shown(e, "value"));
        ev.value = e["value"].get<bool>();
      }
    } else if (ev.type == InputEvent::KEY) {
      std::string key;
      // Exactly one byte: a character that takes several UTF-8 bytes is refused.
      if (!textMember(e, "key", key) || key.size() != 1)
        return fail(where + ".key: needs one character, got " + shown(e, "key"));
      // Through unsigned char, so the channel is 0 to 255, never negative.
      ev.channel = static_cast<unsigned char>(key[0]);
    }
    script.events.push_back(ev);
  }
  out = std::move(script);
  return true;
}

const char* InputEventName(InputEvent::Type type) {
  for (const EventKind& k : kEventKinds)
    if (k.type == type) return k.name;
  return "?";
}

namespace {
// The last open dialog that has the check box or button.
GeDialog* dialogWith(Int32 id, bool checkbox) {
  // Newest first, so the most recently opened dialog with the gadget is used.
  const std::vector<GeDialog*> open = OpenDialogs();
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    bool v = false;
    if (checkbox ? (*it)->GetBool(id, v)
                 : (*it)->LayoutText().find("Button " + std::to_string(id) + " ") != std::string::npos)
      return *it;
  }
  return nullptr;
}

// The events every script may hold whatever it plays into. Answers why the event found
// nothing to act on (a check box or button no open dialog has), or "".
std::string playCommon(const InputEvent& e) {
  // Check boxes and buttons need an open dialog to act on; tick, undo and redo always act.
  switch (e.type) {
    case InputEvent::CHECK:
      if (GeDialog* d = dialogWith(e.gadget, true)) ClickCheckbox(*d, e.gadget, e.value);
      else return "no open dialog has the check box " + std::to_string(e.gadget);
      break;
    case InputEvent::PRESS:
      if (GeDialog* d = dialogWith(e.gadget, false)) PressButton(*d, e.gadget);
      else return "no open dialog has the button " + std::to_string(e.gadget);
      break;
    case InputEvent::TICK: TickDialogs(); break;
    // Undo and redo act on the active document.
    case InputEvent::UNDO: DoUndo(GetActiveDocument()); break;
    case InputEvent::REDO: DoRedo(GetActiveDocument()); break;
    default: break;
  }
  return {};
}

// The place and reason of the event at `index` that could not be played: a check box
// or button is named by the event's id.
void noteUnplayed(std::string* unplayed, size_t index, const InputEvent& e, const std::string& why) {
  if (!unplayed) return;
  // Check box and button events point at their id; any other event at the event itself.
  const bool byId = e.type == InputEvent::CHECK || e.type == InputEvent::PRESS;
  *unplayed = "events[" + std::to_string(index) + "]" + (byId ? ".id" : "") + ": " + why;
}
}  // namespace

// Plays events in order into area and answers how many were played. Example: with 5 events where
// index 2 presses a button no dialog has, it stops there, answers 2 and sets unplayed to
// "events[2].id: no open dialog has the button 7".
Int32 PlayInputScript(const InputScript& script, GeUserArea& area, std::string* unplayed) {
  HostGui& g = HostGui::get();
  g.script = &script;
  g.next = 0;
  g.target = &area;
  if (unplayed) unplayed->clear();
  std::string missed;
  // OnInput may advance g.next through GetInputState during a drag; those MOVE and UP events are
  // used up there and count as played.
  while (const InputEvent* e = g.peek()) {
    const size_t index = g.next++;
    switch (e->type) {
      case InputEvent::DOWN:
        g.pointerTo(*e);
        g.pressedChannel = e->channel;
        g.polls = 0;
        area.OnInput(inputMessage(INPUT_DEVICE_MOUSE, e->channel, g.x, g.y, 1));
        // Cleared after OnInput, so polls outside a drag find no press.
        g.pressedChannel = 0;
        break;
      case InputEvent::MOVE:
      case InputEvent::UP: g.pointerTo(*e); break;  // nobody was polling: the pointer only moves
      case InputEvent::KEY: area.OnInput(inputMessage(INPUT_DEVICE_KEYBOARD, e->channel, g.x, g.y, 1)); break;
      case InputEvent::POPUP: break;  // an answer no menu asked for
      default: missed = playCommon(*e); break;
    }
    if (!missed.empty()) {
      // The rest of the script was written for what this event should have done.
      noteUnplayed(unplayed, index, *e, missed);
      // Rewinding to the failed event keeps it out of the played count.
      g.next = index;
      break;
    }
    // Each event's effects are handled before the next event plays.
    ProcessInterfaceEvents();
  }
  const auto played = static_cast<Int32>(g.next);
  // Cleared so later polls and popups outside playback see no script.
  g.script = nullptr;
  g.target = nullptr;
  g.next = 0;
  return played;
}

// Plays into the first area of the newest dialog that has one. Without such an area only check,
// press, tick, undo and redo can play; the first pointer, key or popup event stops the script.
Int32 PlayDialogScript(const InputScript& script, std::string* unplayed) {
  const std::vector<GeDialog*> open = OpenDialogs();
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if (!(*it)->Areas().empty()) return PlayInputScript(script, *(*it)->Areas().front(), unplayed);
  if (unplayed) unplayed->clear();
  Int32 played = 0;
  for (const InputEvent& e : script.events) {
    std::string missed;
    switch (e.type) {
      case InputEvent::DOWN:
      case InputEvent::MOVE:
      case InputEvent::UP:
      case InputEvent::KEY:
      case InputEvent::POPUP:
        missed = "no open dialog has a user area to take " + anEvent(InputEventName(e.type));
        break;
      default: missed = playCommon(e); break;
    }
    if (!missed.empty()) {
      // Here played equals the failing event's index, since it counts only events already done.
      noteUnplayed(unplayed, size_t(played), e, missed);
      break;
    }
    ++played;
    ProcessInterfaceEvents();
  }
  return played;
}

// COLOR_BACKGROUND is dark grey; every other id is mid grey.
Vector GetInterfaceColor(Int32 id) {
  if (id == COLOR_BACKGROUND) return Vector(0.25, 0.25, 0.25);
  return Vector(0.5, 0.5, 0.5);
}

namespace testing {
// Empties the shared lists without closing anything and takes the current redraw count as the
// baseline, so earlier redraws send no document-changed message.
void ResetGui() {
  HostGui& g = HostGui::get();
  g.views.clear();
  g.refreshPending = false;
  g.seenRedraws = GetRecords().redraws;
  g.script = nullptr;
  g.target = nullptr;
  g.next = 0;
  g.pressedChannel = 0;
  g.dialogs.clear();
  g.screen = ScreenRect();
}
void SetScreenRect(const ScreenRect& rect) { HostGui::get().screen = rect; }
}  // namespace testing

}  // namespace hk
