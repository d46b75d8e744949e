// People's side of the host: dialogs and sub-dialogs with user areas, custom GUIs that
// the attribute view opens for a parameter, input events replayed from a script, pop-up
// menus answered from the script. Every drawing of a user area is kept as a picture and
// every redraw and pop-up is recorded, so a test or the runner can look at them.
#pragma once

#include <string>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/canvas.h"
#include "hostkit/container.h"

namespace hk {

class Bitmap;
class Document;
class GeDialog;
class Node;
struct PluginRecord;

// ---- Input messages and input states (containers with four-character keys) ----
enum : Int32 {
  INPUT_MESSAGE = 0x696E7074,  // "inpt": id of the container OnInput receives
  INPUT_DEVICE = 0x69706476,   // "ipdv": which device (INPUT_DEVICE_*)
  INPUT_CHANNEL = 0x69706361,  // "ipca": which button or key
  INPUT_X = 0x69707678,        // "ipvx": pointer x, screen coordinates
  INPUT_Y = 0x69707679,        // "ipvy": pointer y, screen coordinates
  INPUT_VALUE = 0x69707661,    // "ipva": non-zero while the button or key is down
  INPUT_DEVICE_MOUSE = 0x6D6F7573,     // "mous"
  INPUT_DEVICE_KEYBOARD = 0x6B626F61,  // "kboa"; the channel is the key's character code
  INPUT_CHANNEL_LEFT = 1,
  INPUT_CHANNEL_RIGHT = 2,
};

// ---- Messages between areas, dialogs and their parents ----
enum : Int32 {
  MSG_GADGET_ACTION = 0x62414354,  // "bACT": a gadget acted; the dialog's default Message calls OnCommand
  ACTION_GADGET_ID = 0x6D656964,   // "meid": the gadget that acted
  ACTION_VALUE = 0x6D657661,       // "meva": the value a custom GUI reports
  COREMSG_DOCUMENT_CHANGED = 604,  // core message to open areas after a step that changed the document
  MSG_TIMER = 0x54494D45,          // "TIME": id of the container OnTimer receives
};

// ---- Layout ----
enum : Int32 {
  LAYOUT_FILL = 63,            // a gadget fills its cell in both directions
  LAYOUT_FILL_X_TOP = 56,      // a gadget fills its cell's width, at the top
  USERAREA_CORE_MESSAGES = 4,  // AttachUserArea flag: the area receives core messages
  GROUP_EQUAL_ROWS = 2,        // GroupBegin flag: rows of one height (kept, drawn by nobody)
  DIALOG_ASYNC = 10,           // Open type: a window of its own that stays open beside the document
  DIALOG_CENTRED = -1,         // Open x and y: the middle of the screen rectangle
};
// Pictures a user area keeps, one per redraw: a longer drag keeps its last ones.
inline constexpr size_t USERAREA_MAX_PICTURES = 256;
// Border styles of GroupBorder: the low byte is the kind, 0x80000000 adds the title.
enum : UInt32 {
  BORDER_GROUP_IN = 0x0C,
  BORDER_WITH_TITLE = 0x80000000u,
};
// The screen a dialog is placed on: left, top, right, bottom (default 0, 0, 1920, 1080).
struct ScreenRect {
  Int32 left = 0, top = 0, right = 1920, bottom = 1080;
};
HK_API ScreenRect GetScreenRect();

// ---- Pop-up menus ----
enum : Int32 {
  POPUP_AT_POINTER = 0x7FFFFFFF,  // x and y of ShowPopupMenu: where the pointer is
  POPUP_BELOW_RIGHT = 0x48,       // flags: opened below and right of the point (the only placement here)
  POPUP_NOTHING_CHOSEN = 0,       // answer when the person dismissed the menu
};

// ---- Cursors (GeUserArea::SetCursor) ----
enum : Int32 {
  CURSOR_ARROW = 2,        // the plain pointer
  CURSOR_POINT_HAND = 19,  // a hand: a link under the pointer
};

// A value as the attribute view hands it to a custom GUI: one value, or several
// different ones (a multiple selection) when `mixed`.
struct TriState {
  Data value;
  bool mixed = false;
};

// The area of a dialog a plug-in draws and takes input in. Its picture is an 8-bit
// display picture (a Canvas); Redraw draws it at once and keeps the picture.
class HK_API GeUserArea {
 public:
  GeUserArea();
  virtual ~GeUserArea();
  GeUserArea(const GeUserArea&) = delete;
  GeUserArea& operator=(const GeUserArea&) = delete;

  // The smallest size the area wants; false: no wish (the gadget's own size stays).
  virtual bool GetMinimumSize(Int32& w, Int32& h);
  // Draws the part (x1, y1) .. (x2, y2), inclusive, into the area's canvas.
  virtual void DrawArea(Int32 x1, Int32 y1, Int32 x2, Int32 y2);
  // An input event (INPUT_MESSAGE container); true when handled.
  virtual bool OnInput(const Container& message);
  // A core message, when attached with USERAREA_CORE_MESSAGES.
  virtual bool OnCoreMessage(Int32 id, const Container& message);

  // Draws the whole area now (DrawArea over its size) and keeps the picture. `reason`
  // is recorded (0: the area asked itself, 1: a core message asked).
  void Redraw(Int32 reason = 0);
  Int32 GetWidth() const { return w_; }
  Int32 GetHeight() const { return h_; }
  GeDialog* GetDialog() const { return dialog_; }
  bool TakesCoreMessages() const { return coreMessages_; }

  // Drawing, valid inside DrawArea. OffScreenOn starts the picture afresh (drawing goes
  // to a hidden copy that replaces the shown one at the end of the redraw).
  bool OffScreenOn();
  void DrawSetPen(Int32 interfaceColor);
  void DrawRectangle(Int32 x1, Int32 y1, Int32 x2, Int32 y2);
  // Destination (x, y, w, h), source rectangle (sx, sy, sw, sh) of the bitmap, a BLIT_* mode.
  void DrawBitmap(const Bitmap* bmp, Int32 x, Int32 y, Int32 w, Int32 h, Int32 sx, Int32 sy, Int32 sw, Int32 sh,
                  Int32 mode);

  // The pointer's look while over the area; recorded "Cursor <n>" when it changes.
  void SetCursor(Int32 cursor);
  Int32 Cursor() const { return cursor_; }

  // The pointer's state now: the next scripted move or release (see PlayInputScript).
  // False for a device this host has no state of.
  bool GetInputState(Int32 device, Int32 channel, Container& state);
  // Screen coordinates to the area's own (its top-left corner is 0, 0).
  void Global2Local(Int32& x, Int32& y) const;
  Int32 ScreenX() const { return screenX_; }
  Int32 ScreenY() const { return screenY_; }

  // The shown picture (null before the first redraw) and a copy per redraw, in order (the
  // last USERAREA_MAX_PICTURES), with the number of the redraw each copy shows: the
  // redraws that had a size (the recorded ones whose size is not 0), counted from 1.
  const Bitmap* Picture() const;
  const std::vector<Bitmap*>& Pictures() const { return pictures_; }
  const std::vector<size_t>& PictureRedraws() const { return pictureRedraws_; }

 private:
  friend class GeDialog;
  friend class HostGui;
  GeDialog* dialog_ = nullptr;
  Int32 w_ = 0, h_ = 0;
  Int32 screenX_ = 0, screenY_ = 0;
  bool coreMessages_ = false;
  bool drawing_ = false;
  Int32 cursor_ = CURSOR_ARROW;
  Canvas canvas_;
  Canvas back_;
  Vector pen_;
  std::vector<Bitmap*> pictures_;
  std::vector<size_t> pictureRedraws_;
  size_t redraws_ = 0;
};

// A dialog: gadgets laid out by BuildLayout, user areas attached to user-area gadgets,
// a parent it reports to (the attribute view for a custom GUI, another dialog for a
// sub-dialog).
class HK_API GeDialog {
 public:
  GeDialog();
  virtual ~GeDialog();
  GeDialog(const GeDialog&) = delete;
  GeDialog& operator=(const GeDialog&) = delete;

  virtual bool BuildLayout();
  virtual bool InitDialogValues();
  virtual bool OnCommand(Int32 id, const Container& message);
  // Base: MSG_GADGET_ACTION calls OnCommand with its ACTION_GADGET_ID; answers true when handled.
  virtual bool Message(const Container& message, Container& result);
  virtual bool OnCoreMessage(Int32 id, const Container& message);
  // A tick of the timer SetTimer started (only while the dialog is open).
  virtual void OnTimer(const Container& message);

  // Layout services for BuildLayout. Gadgets are recorded in order with their
  // arguments (LayoutText); ids of value gadgets are unique within the dialog.
  bool SetTitle(const String& title);
  bool GroupBegin(Int32 id, Int32 flags, Int32 columns, Int32 rows, const String& title, Int32 groupFlags,
                  Int32 w = 0, Int32 h = 0);
  bool GroupBorder(UInt32 style);
  bool GroupBorderSpace(Int32 left, Int32 top, Int32 right, Int32 bottom);
  bool GroupSpace(Int32 x, Int32 y);
  bool GroupEnd();
  // A handle (non-zero) for the new gadget; 0 when the id is taken.
  Int32 AddCheckbox(Int32 id, Int32 flags, Int32 w, Int32 h, const String& text);
  Int32 AddButton(Int32 id, Int32 flags, Int32 w, Int32 h, const String& text);
  bool AddSeparatorH(Int32 w, Int32 flags);
  bool AddUserArea(Int32 id, Int32 flags, Int32 w, Int32 h);
  // A check box's value; false for an id that is no check box.
  bool SetBool(Int32 id, bool value);
  bool GetBool(Int32 id, bool& value) const;
  // Starts (ms > 0) or stops the dialog's timer.
  void SetTimer(Int32 ms);
  Int32 TimerInterval() const { return timerMs_; }
  bool AttachUserArea(GeUserArea& area, Int32 id, Int32 flags);
  // The menu's entries (id -> text, in order) as a pop-up at (x, y) (POPUP_AT_POINTER:
  // where the pointer is); answers the id the script chose, POPUP_NOTHING_CHOSEN without
  // an answer. Recorded as "Popup <id>:<text>|... -> <answer>".
  Int32 ShowPopupMenu(const Container& menu, Int32 x, Int32 y, Int32 flags);
  // Sends the message to the parent's Message; false without a parent.
  bool SendParentMessage(const Container& message);

  void SetParent(GeDialog* parent) { parent_ = parent; }
  GeDialog* GetParent() const { return parent_; }
  // Runs BuildLayout and InitDialogValues, then lays the areas out at the screen point.
  bool Open(Int32 screenX, Int32 screenY);
  // Opens the dialog as a window (DIALOG_ASYNC) of w x h under a plug-in id at (x, y) on
  // the screen (DIALOG_CENTRED: in the middle of the screen rectangle); a dialog open
  // already stays as it is. Recorded "DialogOpen <plug-in id> <x> <y> <w> <h> <title>".
  bool Open(Int32 type, Int32 pluginId, Int32 x, Int32 y, Int32 w, Int32 h);
  // Closes the window (recorded "DialogClose <title>"); the object stays for a later Open.
  void Close();
  bool IsOpen() const { return open_; }
  const String& Title() const { return title_; }
  Int32 PluginId() const { return pluginId_; }
  Int32 ScreenX() const { return screenX_; }
  Int32 ScreenY() const { return screenY_; }
  Int32 Width() const { return width_; }
  Int32 Height() const { return height_; }
  // The layout as text, one gadget a line, groups indented, check boxes with their values.
  std::string LayoutText() const;
  // Asks every attached area for its minimum size and places them one under another
  // from the dialog's screen point (Place).
  void Layout();
  void Place(Int32 screenX, Int32 screenY);
  const std::vector<GeUserArea*>& Areas() const { return areas_; }

 private:
  struct Gadget {
    Int32 id, flags, w, h;
    GeUserArea* area;
    std::string line;  // how LayoutText shows it (user areas: empty)
    Int32 depth = 0;
    bool checkbox = false;
    bool value = false;
  };
  Gadget* find(Int32 id);
  const Gadget* find(Int32 id) const;
  Int32 addLine(Int32 id, const std::string& line, bool checkbox = false);
  GeDialog* parent_ = nullptr;
  std::vector<Gadget> gadgets_;
  String title_;
  Int32 depth_ = 0;
  bool open_ = false;
  Int32 pluginId_ = 0, width_ = 0, height_ = 0, timerMs_ = 0;
  std::vector<GeUserArea*> areas_;
  Int32 screenX_ = 0, screenY_ = 0;
};

class HK_API SubDialog : public GeDialog {};

// A custom GUI: the sub-dialog the attribute view shows for a parameter instead of its
// standard gadget. The host reaches it through the custom GUI's library table.
class HK_API iCustomGui : public SubDialog {
 public:
  iCustomGui(const Container& settings, const PluginRecord* plugin);
  virtual bool SetData(const TriState& value);
  virtual TriState GetData();
  virtual Int32 GetWidth();
  virtual Int32 GetHeight();
  virtual void Redraw();
  // The gadget id the custom GUI has in its parent (what it reports value changes under).
  Int32 GetId() const { return id_; }
  void SetId(Int32 id) { id_ = id; }
  const Container& Settings() const { return settings_; }
  const PluginRecord* Plugin() const { return plugin_; }

 private:
  Container settings_;
  const PluginRecord* plugin_;
  Int32 id_ = 0;
};

// The function table of a custom GUI's library (registered with RegisterLibrary under
// the custom GUI's id): a header the host checks, then the forwarders through which the
// host reaches the custom GUI's operations. FillCustomGuiLibrary puts in the host's own.
struct LibraryHeader {
  Int32 version = 0;  // at least LIBRARY_VERSION
  Int32 size = 0;     // the table's size in bytes, as registered
};
enum : Int32 { LIBRARY_VERSION = 1000 };
struct CustomGuiLibrary {
  LibraryHeader header;
  bool (*SetData)(iCustomGui*, const TriState&);
  TriState (*GetData)(iCustomGui*);
  Int32 (*GetWidth)(iCustomGui*);
  Int32 (*GetHeight)(iCustomGui*);
  void (*Redraw)(iCustomGui*);
  bool (*BuildLayout)(iCustomGui*);
  bool (*InitDialogValues)(iCustomGui*);
  bool (*OnCommand)(iCustomGui*, Int32, const Container&);
  bool (*Message)(iCustomGui*, const Container&, Container&);
  bool (*OnCoreMessage)(iCustomGui*, Int32, const Container&);
  void (*SetId)(iCustomGui*, Int32);
  Int32 (*GetId)(iCustomGui*);
  void* reserved[20];  // room for later forwarders; zero
};
static_assert(sizeof(CustomGuiLibrary) == 264, "the custom GUI library table is 264 bytes");
HK_API void FillCustomGuiLibrary(CustomGuiLibrary& table);

// The resource data types custom GUIs name in GetDataTypes.
enum : Int32 { RESOURCE_DATATYPE_LINK = 133 };
// Registration info of a custom GUI.
enum : Int32 { CUSTOMGUI_INFO_PARAMETER = 2 };  // shows a parameter in the attribute view

// The attribute view: shows one parameter of a node with the custom GUI its description
// names (`customgui=SYMBOL`), found by resource symbol and data type among the
// registered custom GUIs and opened through its library. Value changes the GUI reports
// are recorded ("ValueChanged <parameter>").
class HK_API AttributeView : public GeDialog {
 public:
  AttributeView();
  ~AttributeView() override;
  // False when the node's description has no such parameter, no custom GUI is named,
  // none registered matches, its library is missing, or the GUI cannot be made.
  bool Open(Node* node, Int32 parameterId, Int32 screenX, Int32 screenY);
  void Close();
  // Hands the node's value to the GUI again and lays it out.
  void Refresh();
  iCustomGui* Gui() const { return gui_; }
  // The first parameter of the node's description that names a custom GUI; -1: none.
  static Int32 FindCustomGuiParameter(Node* node);
  GeUserArea* Area() const;  // the GUI's first user area
  bool Message(const Container& message, Container& result) override;

 private:
  Node* node_ = nullptr;
  Int32 parameter_ = 0;
  iCustomGui* gui_ = nullptr;
  const void* data_ = nullptr;  // the CustomGuiData that made gui_
};

// The dialogs open as windows (Open with a type), in the order they were opened.
HK_API std::vector<GeDialog*> OpenDialogs();
// A person ticks or clears a check box, or presses a button: the value is set, then the
// dialog gets MSG_GADGET_ACTION with the gadget's id. False for an id it does not have.
HK_API bool ClickCheckbox(GeDialog& dialog, Int32 id, bool value);
HK_API bool PressButton(GeDialog& dialog, Int32 id);
// One timer tick for every open dialog with a timer (OnTimer).
HK_API void TickDialogs();

// Lays out every open attribute view again while "the attribute manager shows the
// parameters anew" core messages arrive, at most `maxRounds` rounds; answers the rounds
// run (0: nothing was asked). Also sends COREMSG_DOCUMENT_CHANGED to open areas when
// the document changed since the last call.
HK_API Int32 ProcessInterfaceEvents(Int32 maxRounds = 16);

// ---- Input scripts ----
// A person's input as a JSON text (documented in host/README.md):
// {"space": "local" | "screen", "events": [{"type": "down", "button": "left", "x": .., "y": ..},
//  {"type": "move", "x": .., "y": ..}, {"type": "up", ...}, {"type": "popup", "choice": 1002},
//  {"type": "key", "key": "a"}, {"type": "undo"}, {"type": "redo"}, {"type": "tick"},
//  {"type": "check", "id": 1014, "value": true}, {"type": "press", "id": 1016}]}
struct InputEvent {
  enum Type { DOWN, MOVE, UP, POPUP, KEY, UNDO, REDO, TICK, CHECK, PRESS } type = TICK;
  Int32 channel = INPUT_CHANNEL_LEFT;  // button, or key code
  Int32 x = 0, y = 0;
  Int32 choice = 0;
  Int32 gadget = 0;    // check and press: the gadget's id
  bool value = false;  // check: the new value
};
struct InputScript {
  bool local = true;
  std::vector<InputEvent> events;
};
// False with one line in *error for text that is not a script, naming the place
// ("events[2].x: ...", or the line and column of the text): JSON syntax, a key twice in
// one object, anything after the JSON, a key the script or its event does not hold, a
// value of the wrong kind or range.
HK_API bool ParseInputScript(const std::string& text, InputScript& out, std::string* error);
// The event's type as scripts write it ("down", "check").
HK_API const char* InputEventName(InputEvent::Type type);
// Plays the script into the area: a down event goes to OnInput; while it runs, each
// GetInputState takes the next move or release (a release ends the press); with none
// left, or after kMaxInputPolls polls in one event, the button answers released. Pop-up
// answers are taken by ShowPopupMenu; undo and redo act on the active document. After
// each event ProcessInterfaceEvents runs. A check or press whose gadget no open dialog
// has ends the play there: *unplayed (when given) gets its place and why
// ("events[3].id: no open dialog has the check box 1099"), else is emptied. Answers how
// many events were played.
HK_API Int32 PlayInputScript(const InputScript& script, GeUserArea& area, std::string* unplayed = nullptr);
constexpr Int32 kMaxInputPolls = 10000;
// Plays the script into the open dialogs: check and press act on the last dialog opened
// that has the gadget, tick runs TickDialogs (in PlayInputScript too); pointer events go
// to the first user area of the last dialog opened that has one (as PlayInputScript);
// undo and redo as above. An event that finds nothing to act on (a gadget no open dialog
// has; a pointer, key or pop-up event while no open dialog has a user area) ends the play
// there, as in PlayInputScript. Answers the events played.
HK_API Int32 PlayDialogScript(const InputScript& script, std::string* unplayed = nullptr);

// ---- Strings and the interface ----
// Interface colours for DrawSetPen.
enum : Int32 { COLOR_BACKGROUND = 1000 };
// The colour of an interface colour id, sRGB (grey 0.25 for the background).
HK_API Vector GetInterfaceColor(Int32 id);

namespace testing {
// Frees the input script left over and every record of open views (between tests).
HK_API void ResetGui();
// The screen rectangle GetScreenRect answers (ResetGui restores the default).
HK_API void SetScreenRect(const ScreenRect& rect);
}  // namespace testing

}  // namespace hk
