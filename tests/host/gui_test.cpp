// People's side of the host: input scripts and the drag loop they drive, pop-up answers,
// the canvas, custom-GUI libraries, resource strings, undo groups and the preview request.
#include <fstream>
#include <limits>
#include <thread>

#include "hostkit/bitmap.h"
#include "hostkit/canvas.h"
#include "hostkit/description.h"
#include "hostkit/gui.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/undo.h"
#include "test_support.h"

namespace {

using hk::Int32;

class GuiTest : public qwtest::HostTest {};

// Polls like a plug-in's drag loop and keeps every position it was given.
class DragArea : public hk::GeUserArea {
 public:
  // Keeps the down position as the message gives it, in screen space, then polls the mouse on the
  // same channel until GetInputState fails or reports the button up. The drag test below shows the
  // poll also stops when the script runs out. Only the polled positions are turned local before
  // they are kept.
  bool OnInput(const hk::Container& m) override {
    downs.emplace_back(m.GetInt32(hk::INPUT_X), m.GetInt32(hk::INPUT_Y));
    hk::Container state;
    // Both ends matter: a release ends the drag with INPUT_VALUE 0, and the end of a script makes
    // GetInputState return false, so a script that never releases still returns here.
    while (GetInputState(hk::INPUT_DEVICE_MOUSE, m.GetInt32(hk::INPUT_CHANNEL), state) &&
           state.GetInt32(hk::INPUT_VALUE) != 0) {
      Int32 x = state.GetInt32(hk::INPUT_X), y = state.GetInt32(hk::INPUT_Y);
      // Saturates rather than wraps. With the area's origin at (100, 200), a screen y of the
      // lowest Int32 stays the lowest value instead of wrapping to a large positive number.
      Global2Local(x, y);
      moves.emplace_back(x, y);
    }
    ++loopsEnded;
    // Shows the menu once per input, whatever the button, whenever the area sits in a dialog. With
    // an empty menu the answer is still pushed, so chosen grows by one for each down.
    if (GetDialog()) chosen.push_back(GetDialog()->ShowPopupMenu(menu, hk::POPUP_AT_POINTER, hk::POPUP_AT_POINTER,
                                                                 hk::POPUP_BELOW_RIGHT));
    return true;
  }
  std::vector<std::pair<Int32, Int32>> downs, moves;
  std::vector<Int32> chosen;
  int loopsEnded = 0;
  hk::Container menu;
};

class AreaDialog : public hk::GeDialog {
 public:
  bool BuildLayout() override {
    // Id 1 is 50 by 40, which the drag test checks through GetWidth. Core messages are asked for
    // so the area receives the input calls; both steps must succeed or the dialog fails to open.
    return AddUserArea(1, hk::LAYOUT_FILL, 50, 40) && AttachUserArea(area, 1, hk::USERAREA_CORE_MESSAGES);
  }
  DragArea area;
};

// On a parse failure this only marks the test failed and prints the reason. It still returns
// whatever s holds, and the caller goes on with it.
hk::InputScript parse(const std::string& text) {
  hk::InputScript s;
  std::string why;
  EXPECT_TRUE(hk::ParseInputScript(text, s, &why)) << why;
  return s;
}

// A malformed script is refused with one line that names the place; coordinates take the
// whole 32-bit range and nothing beyond it, never converted or wrapped.
TEST_F(GuiTest, ScriptsParseOrSayWhereTheyAreWrong) {
  // where is a fragment that must appear somewhere in the reason, not the whole text. Most entries
  // give only the path prefix before the colon.
  const struct {
    std::string text;
    const char* where;  // nullptr: the script is good
  } cases[] = {
      {R"({"events": []})", nullptr},
      {R"({"space": "screen", "events": [{"type": "down", "button": "right", "x": 1, "y": 2}, {"type": "popup", "choice": 3}]})", nullptr},
      {R"({"events": [{"type": "key", "key": "z"}, {"type": "undo"}, {"type": "redo"}, {"type": "tick"}]})", nullptr},
      {R"({"events": [{"type": "move", "x": -2147483648, "y": 2147483647}]})", nullptr},
      {R"([1, 2])", "expected {\"events\""},
      {R"(not json)", "line 1, column 2"},
      {R"({"events": [{"type": "tick"},)", "line 1, column 30"},
      {R"({"space": 1, "events": []})", "space: "},
      {R"({"space": "world", "events": []})", "space: "},
      {R"({"events": [7]})", "events[0]: "},
      {R"({"events": [{"x": 1}]})", "events[0].type: "},
      {R"({"events": [{"type": 3}]})", "events[0].type: "},
      {R"({"events": [{"type": "wiggle"}]})", "events[0].type: "},
      {R"({"events": [{"type": "tick"}, {"type": "down", "x": 1}]})", "events[1].y: "},
      {R"({"events": [{"type": "down", "x": 1e308, "y": 0}]})", "events[0].x: "},
      {R"({"events": [{"type": "down", "x": 2147483648, "y": 0}]})", "events[0].x: "},
      {R"({"events": [{"type": "up", "x": 0, "y": -2147483649}]})", "events[0].y: "},
      {R"({"events": [{"type": "move", "x": 2.5, "y": 0}]})", "events[0].x: "},
      {R"({"events": [{"type": "move", "x": "3", "y": 0}]})", "events[0].x: "},
      {R"({"events": [{"type": "down", "button": "middle", "x": 1, "y": 1}]})", "events[0].button: "},
      {R"({"events": [{"type": "down", "button": 2, "x": 1, "y": 1}]})", "events[0].button: "},
      {R"({"events": [{"type": "popup", "choice": 1e10}]})", "events[0].choice: "},
      {R"({"events": [{"type": "press", "id": null}]})", "events[0].id: "},
      {R"({"events": [{"type": "check", "id": 5, "value": "yes"}]})", "events[0].value: "},
      {R"({"events": [{"type": "key", "key": "ab"}]})", "events[0].key: "},
      {R"({"events": [{"type": "key", "key": 5}]})", "events[0].key: "},
      // As strict as a scene file: nothing a person wrote is ignored in silence.
      {R"({"events": [], "speed": 2})", "speed: unknown key; a script holds space and events"},
      {R"({"events": [{"type": "down", "x": 1, "y": 1, "buton": "right"}]})",
       "events[0].buton: unknown key; a down event holds type, button, x and y"},
      {R"({"events": [{"type": "undo", "x": 1}]})", "events[0].x: unknown key; an undo event holds type"},
      {R"({"events": [{"type": "tick", "type": "undo"}]})",
       "line 1, column 30: the key 'type' appears twice in one object (first at line 1, column 14)"},
      {R"({"events": []} {"events": []})", "line 1, column 16: syntax error"},
      {std::string(R"({"events": []})") + '\0' + R"({"events": [{"type": "undo"}]})", "line 1, column 15: a NUL byte"},
      {std::string(20, '[') + std::string(20, ']'), "line 1, column 17: nested deeper than 16 levels"},
  };
  // For each case, the result must match whether a reason was expected. A refused script must name
  // its place in exactly one line, with no exception text from the JSON parsing showing through.
  for (const auto& c : cases) {
    hk::InputScript s;
    std::string why;
    EXPECT_EQ(hk::ParseInputScript(c.text, s, &why), c.where == nullptr) << c.text;
    // A good script is not checked for an empty reason; only refusals are looked into.
    if (!c.where) continue;
    EXPECT_NE(why.find(c.where), std::string::npos) << c.text << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_EQ(why.find("json.exception"), std::string::npos) << why;
  }
  // The extremes parse to the exact Int32 ends. They are not rejected, and they are not held to a
  // smaller range.
  const hk::InputScript extremes = parse(R"({"events": [{"type": "move", "x": -2147483648, "y": 2147483647}]})");
  ASSERT_EQ(extremes.events.size(), 1u);
  EXPECT_EQ(extremes.events[0].x, std::numeric_limits<Int32>::min());
  EXPECT_EQ(extremes.events[0].y, std::numeric_limits<Int32>::max());
}

// Coordinates at the ends of the range, in the area's space and the screen's, reach the
// area held to the range: far off stays far off, never wrapping onto the area.
TEST_F(GuiTest, PointersAtTheEndsOfTheRangeStayFarOff) {
  // The dialog opens at (100, 200). A local point is moved by that offset to reach the screen and
  // moved back when read, with every step held to the Int32 range. Example: local x = 2147483647
  // plus 100 stays at 2147483647, and minus 100 comes back as 2147483547. That is the hi - 100 in
  // the first case.
  constexpr Int32 lo = std::numeric_limits<Int32>::min(), hi = std::numeric_limits<Int32>::max();
  const struct {
    const char* space;
    Int32 x, y;
    std::pair<Int32, Int32> local;  // where the drag loop finds the pointer
  } cases[] = {
      {"local", hi, lo, {hi - 100, lo}},
      {"local", lo, hi, {lo, hi - 200}},
      {"screen", lo, lo, {lo, lo}},
      {"screen", hi, hi, {hi - 100, hi - 200}},
  };
  for (const auto& c : cases) {
    AreaDialog dialog;
    ASSERT_TRUE(dialog.Open(100, 200));
    // The same point is used for the down and the move, so the single move the loop keeps is the
    // one to check.
    const std::string xy = "\"x\": " + std::to_string(c.x) + ", \"y\": " + std::to_string(c.y);
    const hk::InputScript script = parse(std::string(R"({"space": ")") + c.space + R"(", "events": [{"type": "down", )" +
                                         xy + R"(}, {"type": "move", )" + xy + R"(}, {"type": "tick"}]})");
    // PlayInputScript returns how many events it played. All three are expected to play, including
    // the tick that ends the script.
    EXPECT_EQ(hk::PlayInputScript(script, dialog.area), 3) << c.space;
    ASSERT_EQ(dialog.area.moves.size(), 1u) << c.space;
    EXPECT_EQ(dialog.area.moves[0], c.local) << c.space << " " << c.x << ", " << c.y;
  }
}

// Step by step: the down at (5, 6) starts a drag, the move to (7, 8) is kept, and the up ends it.
// The move to (30, 30) comes with no button held, so no OnInput runs and nothing is kept. The
// second down starts a new drag that only the end of the script closes.
TEST_F(GuiTest, ADragTakesEachMoveAndEndsAtTheReleaseOrTheEndOfTheScript) {
  AreaDialog dialog;
  ASSERT_TRUE(dialog.Open(100, 200));
  ASSERT_EQ(dialog.area.GetWidth(), 50);
  const hk::InputScript released = parse(R"({"events": [
      {"type": "down", "x": 5, "y": 6}, {"type": "move", "x": 7, "y": 8}, {"type": "up", "x": 9, "y": 9},
      {"type": "move", "x": 30, "y": 30}, {"type": "down", "x": 1, "y": 1}, {"type": "move", "x": 2, "y": 3}]})");
  EXPECT_EQ(hk::PlayInputScript(released, dialog.area), 6);
  // Local script coordinates reach the area as screen coordinates and come back local.
  ASSERT_EQ(dialog.area.downs.size(), 2u);
  // Local (5, 6) plus the dialog's (100, 200) gives (105, 206). This shows the down reaches
  // OnInput in screen space.
  EXPECT_EQ(dialog.area.downs[0], std::make_pair(105, 206));
  EXPECT_EQ(dialog.area.moves, (std::vector<std::pair<Int32, Int32>>{{7, 8}, {2, 3}}))
      << "the release ends the first drag; the second ends with the script";
  EXPECT_EQ(dialog.area.loopsEnded, 2);
}

// Only the first answer, 1002, is an entry the menu holds. The answer 77 is not in the menu, and
// the third click has no answer at all. Both of those come back as POPUP_NOTHING_CHOSEN.
TEST_F(GuiTest, PopupsTakeTheScriptsAnswerOnlyForAnEntryTheyShow) {
  AreaDialog dialog;
  ASSERT_TRUE(dialog.Open(0, 0));
  dialog.area.menu.Insert(1000, hk::Data(hk::String("Select")));
  dialog.area.menu.Insert(1002, hk::Data(hk::String("Delete")));
  const hk::InputScript script = parse(R"({"events": [
      {"type": "down", "button": "right", "x": 1, "y": 1}, {"type": "popup", "choice": 1002},
      {"type": "down", "button": "right", "x": 1, "y": 1}, {"type": "popup", "choice": 77},
      {"type": "down", "button": "right", "x": 1, "y": 1}]})");
  hk::PlayInputScript(script, dialog.area);
  EXPECT_EQ(dialog.area.chosen, (std::vector<Int32>{1002, hk::POPUP_NOTHING_CHOSEN, hk::POPUP_NOTHING_CHOSEN}));
  // The host logs each popup as its entries, id:text joined by '|', followed by the answer it
  // returned.
  const auto& calls = hk::GetRecords().calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Popup 1000:Select|1002:Delete -> 1002"), calls.end());
}

// A window with one check box and one button.
class GadgetDialog : public hk::GeDialog {
 public:
  bool BuildLayout() override {
    // Both adders return nonzero on success. The layout fails if either gadget cannot be added.
    return AddCheckbox(1, 0, 0, 0, hk::String("On")) != 0 && AddButton(2, 0, 0, 0, hk::String("OK")) != 0;
  }
};

// An event that finds nothing to act on ends the play there and names its place: the
// events after it were written for what it should have done.
TEST_F(GuiTest, AnEventWithNothingToActOnEndsThePlayAndNamesItsPlace) {
  GadgetDialog window;
  // Opened as an asynchronous dialog, so it is still open while the scripts below look for the
  // gadgets they name.
  ASSERT_TRUE(window.Open(hk::DIALOG_ASYNC, 1000001, 0, 0, 100, 50));
  const struct {
    const char* events;
    Int32 played;
    const char* unplayed;
  } cases[] = {
      {R"({"type": "check", "id": 1, "value": true}, {"type": "press", "id": 2}, {"type": "tick"})", 3, ""},
      {R"({"type": "check", "id": 1, "value": true}, {"type": "check", "id": 9, "value": true}, {"type": "tick"})", 1,
       "events[1].id: no open dialog has the check box 9"},
      {R"({"type": "press", "id": 1})", 0, "events[0].id: no open dialog has the button 1"},
      {R"({"type": "tick"}, {"type": "move", "x": 1, "y": 1})", 1,
       "events[1]: no open dialog has a user area to take a move event"},
  };
  for (const auto& c : cases) {
    // Seeded with other text so each case shows the reason is always written. A script that plays
    // to its end leaves the reason empty.
    std::string unplayed = "not asked";
    // The count stops at the event that failed. For example, the second case plays 1 event, and
    // its closing tick never runs.
    EXPECT_EQ(hk::PlayDialogScript(parse(std::string(R"({"events": [)") + c.events + "]}"), &unplayed), c.played)
        << c.events;
    EXPECT_EQ(unplayed, c.unplayed) << c.events;
  }
  // The first case turned box 1 on, and the later cases' failures did not undo that.
  bool on = false;
  EXPECT_TRUE(window.GetBool(1, on) && on);
  // Into a user area as well: the window has no check box 9.
  AreaDialog dialog;
  ASSERT_TRUE(dialog.Open(0, 0));
  std::string unplayed;
  // PlayInputScript reports a missing gadget the same way as PlayDialogScript. Neither the area's
  // dialog nor the gadget window has a box 9, so nothing plays.
  EXPECT_EQ(hk::PlayInputScript(parse(R"({"events": [{"type": "check", "id": 9, "value": true}]})"), dialog.area,
                                &unplayed),
            0);
  EXPECT_EQ(unplayed, "events[0].id: no open dialog has the check box 9");
}

// An area that asks for one more redraw from inside its drawing when told to.
class NestingArea : public hk::GeUserArea {
 public:
  // The flag is cleared before Redraw so the nested call does not nest again. That inner redraw
  // gets a number but keeps no picture.
  void DrawArea(Int32, Int32, Int32, Int32) override {
    if (!nest) return;
    nest = false;
    Redraw();
  }
  bool nest = false;
};

class NestingDialog : public hk::GeDialog {
 public:
  bool BuildLayout() override { return AddUserArea(1, hk::LAYOUT_FILL, 50, 40) && AttachUserArea(area, 1, 0); }
  NestingArea area;
};

// Each picture an area keeps carries the number of the redraw it shows: a redraw asked for
// while drawing is counted and draws nothing, and past the limit the oldest pictures go
// while the numbers go on.
TEST_F(GuiTest, KeptPicturesAreNumberedByTheRedrawTheyShow) {
  NestingDialog dialog;
  ASSERT_TRUE(dialog.Open(100, 200));
  NestingArea& area = dialog.area;
  // Opening may already have drawn, so numbering starts from the newest kept picture, or from 0
  // when none is kept.
  const size_t before = area.PictureRedraws().empty() ? 0 : area.PictureRedraws().back();
  area.nest = true;
  area.Redraw();  // redraw before + 1, and before + 2 inside it
  area.Redraw();  // before + 3
  ASSERT_GE(area.PictureRedraws().size(), 2u);
  // before + 2 belongs to the redraw asked for from inside drawing. Its absence between the two
  // kept numbers shows it was counted but drew nothing.
  const std::vector<size_t> last(area.PictureRedraws().end() - 2, area.PictureRedraws().end());
  EXPECT_EQ(last, (std::vector<size_t>{before + 1, before + 3}));

  const size_t limit = hk::USERAREA_MAX_PICTURES;
  for (size_t i = 0; i < limit + 5; ++i) area.Redraw();
  // Example: with a limit of 10 and before at 0, total is 18 and the kept numbers run from 9 to
  // 18. That matches total - limit + 1 at the front.
  const size_t total = before + 3 + limit + 5;
  ASSERT_EQ(area.Pictures().size(), limit);
  ASSERT_EQ(area.PictureRedraws().size(), limit);
  EXPECT_EQ(area.PictureRedraws().front(), total - limit + 1);
  EXPECT_EQ(area.PictureRedraws().back(), total);
}

TEST_F(GuiTest, CanvasFillsAndBlitsClippedToThePicture) {
  hk::Canvas canvas;
  // The canvas starts black, which is why the untouched pixel (2, 2) reads 0, 0, 0.
  ASSERT_TRUE(canvas.Init(4, 3));
  canvas.SetPen(hk::Vector(1.0, 0.0, 0.0));
  // The corners (3, 2) and (10, -5) span x 3 to 10 and y -5 to 2. Clipped to the 4 by 3 picture,
  // only the last column is left, and (3, 0) turns red.
  canvas.FillRect(3, 2, 10, -5);  // corners in any order, clipped
  hk::Bitmap* src = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(src->Init(2, 2, 32), hk::IMAGERESULT_OK);
  // Full blue at alpha 128.
  const unsigned char half[4] = {0, 0, 255, 128};
  for (Int32 y = 0; y < 2; ++y)
    for (Int32 x = 0; x < 2; ++x) src->SetPixelCnt(x, y, 1, half, hk::PIXELFORMAT_RGBA_U8);
  // The destination spans x -1 to 0, so only its right column lands, at x 0. Over black, 255 blue
  // at alpha 128 gives 128.
  EXPECT_TRUE(canvas.Blit(src, -1, 0, 2, 2, 0, 0, 2, 2, hk::BLIT_ALPHA));
  // Nothing of the destination overlaps the picture, so the blit reports false rather than doing
  // nothing quietly.
  EXPECT_FALSE(canvas.Blit(src, 10, 10, 2, 2, 0, 0, 2, 2, hk::BLIT_COPY)) << "wholly outside";
  hk::Bitmap::Free(src);
  auto px = [&](Int32 x, Int32 y) {
    unsigned char c[3];
    canvas.Picture()->GetPixelCnt(x, y, 1, c, hk::PIXELFORMAT_RGB_U8);
    return std::vector<int>{c[0], c[1], c[2]};
  };
  EXPECT_EQ(px(3, 0), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(px(2, 2), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(px(0, 1), (std::vector<int>{0, 0, 128})) << "half the blue over black";
}

TEST_F(GuiTest, LibrariesAreCheckedByTheirHeaderAndKeepIdsOfTheirOwn) {
  // Static, so the address handed to RegisterLibrary stays valid for the later GetLibrary lookup.
  // It is reset on each run so every field starts from the filler.
  static hk::CustomGuiLibrary table;
  table = hk::CustomGuiLibrary{};
  hk::FillCustomGuiLibrary(table);
  table.header = {hk::LIBRARY_VERSION, 100};
  // Registration is checked against the header's own size and version as well as the size passed
  // in. Only the third header matches both.
  EXPECT_FALSE(hk::RegisterLibrary(7, &table, sizeof(table))) << "size in the header differs";
  table.header = {999, sizeof(table)};
  EXPECT_FALSE(hk::RegisterLibrary(7, &table, sizeof(table))) << "too old";
  table.header = {hk::LIBRARY_VERSION, sizeof(table)};
  EXPECT_TRUE(hk::RegisterLibrary(7, &table, sizeof(table)));
  // A second registration under the same id is refused, and the first table stays registered.
  EXPECT_FALSE(hk::RegisterLibrary(7, &table, sizeof(table)));
  EXPECT_EQ(hk::GetLibrary(7, sizeof(table)), &table);
  EXPECT_EQ(hk::FindPlugin(7), nullptr) << "a library is no plug-in";
}

TEST_F(GuiTest, ResourceStringsComeFromTheStringsFolder) {
  qwtest::TempDir dir;
  // The file has a '#' line, blank lines, and an id with quoted text that may hold escaped quotes.
  // Id 10001 is left out on purpose.
  qwtest::writeFile(dir.path() / "strings" / "a.str", "# texts\n10000 \"Select\"\n\n10002 \"Delete \\\"it\\\"\"\n");
  hk::Resource* res = hk::Resource::Init(hk::Filename(dir.str()));
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->GetString(10000).str(), "Select");
  EXPECT_EQ(res->GetString(10002).str(), "Delete \"it\"");
  // An id the file lacks reads as an empty string, not a failure.
  EXPECT_TRUE(res->GetString(10001).IsEmpty());
  hk::Resource::Free(res);
  // Text without quotes makes the whole folder fail to load. The console's last line names the
  // file and line where it went wrong.
  qwtest::writeFile(dir.path() / "strings" / "a.str", "10000 Select me\n");
  EXPECT_EQ(hk::Resource::Init(hk::Filename(dir.str())), nullptr);
  ASSERT_FALSE(hk::GetRecords().console.empty());
  EXPECT_NE(hk::GetRecords().console.back().find("a.str:1"), std::string::npos);
}

// A document with a sky-like parent and two lights under it.
struct UndoScene {
  // The document is handed to the host with InsertDocument, so FreeAllDocuments later frees it
  // along with its nodes and undo steps.
  UndoScene() {
    doc = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc);
    parent = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
    parent->SetName("Parent");
    doc->InsertObject(parent);
    for (const char* name : {"A", "B"}) {
      hk::Node* l = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
      l->SetName(name);
      parent->InsertUnder(l);
    }
  }
  std::vector<std::string> children() const {
    std::vector<std::string> out;
    for (hk::Node* c : parent->Children()) out.push_back(c->GetName().str());
    return out;
  }
  hk::Document* doc;
  hk::Node* parent;
};

TEST_F(GuiTest, UndoAndRedoOfEachKindRestoreTheDocumentExactly) {
  // The count taken before is compared at the end. This shows that dropped redo steps, deleted
  // nodes and the document itself were all freed.
  const size_t live = hk::LiveAllocationCount();
  {
    UndoScene s;
    hk::Node* a = s.parent->Children()[0];
    hk::Node* b = s.parent->Children()[1];
    // Change: the placement and data of the node and its children.
    hk::Matrix moved;
    moved.off = hk::Vector(1, 2, 3);
    ASSERT_TRUE(hk::StartUndo(s.doc));
    ASSERT_TRUE(hk::AddUndo(s.doc, hk::UNDO_CHANGE, s.parent));
    // Within one group, a node takes each kind of step only once.
    EXPECT_FALSE(hk::AddUndo(s.doc, hk::UNDO_CHANGE, s.parent)) << "once per node and kind in a group";
    s.parent->SetMl(moved);
    b->SetParameter(hk::LIGHT_SHADOW, Int32(1));
    ASSERT_TRUE(hk::EndUndo(s.doc));
    // Small change.
    hk::StartUndo(s.doc);
    hk::AddUndo(s.doc, hk::UNDO_CHANGE_SMALL, a);
    a->SetParameter(hk::LIGHT_BRIGHTNESS, 3.0);
    hk::EndUndo(s.doc);
    // Delete: the undo owns the removed node.
    hk::StartUndo(s.doc);
    hk::AddUndo(s.doc, hk::UNDO_DELETE, a);
    a->Remove();
    hk::EndUndo(s.doc);
    // New: first under the parent.
    hk::Node* c = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
    c->SetName("C");
    // C is inserted before its step is recorded. UNDO_NEW refuses a node that is not in the
    // document, as the next test shows.
    s.parent->InsertUnderAfter(c, nullptr);
    hk::StartUndo(s.doc);
    hk::AddUndo(s.doc, hk::UNDO_NEW, c);
    hk::EndUndo(s.doc);
    EXPECT_EQ(s.children(), (std::vector<std::string>{"C", "B"}));
    // Each step is named by its kind and the name of the node it was recorded for, in the order
    // the groups ended.
    EXPECT_EQ(hk::UndoSteps(s.doc),
              (std::vector<std::string>{"change Parent", "change small A", "delete A", "new C"}));

    EXPECT_TRUE(hk::DoUndo(s.doc));
    EXPECT_EQ(s.children(), (std::vector<std::string>{"B"}));
    EXPECT_TRUE(hk::DoUndo(s.doc));
    // Undoing the delete puts A back in its old place, ahead of B.
    EXPECT_EQ(s.children(), (std::vector<std::string>{"A", "B"})) << "back where it was";
    EXPECT_TRUE(hk::DoUndo(s.doc));
    // The brightness was never set before the small change, so after undo it reads as unset and
    // the default comes back.
    EXPECT_EQ(a->GetDataInstance().GetFloat(hk::LIGHT_BRIGHTNESS, -1.0), -1.0);
    EXPECT_TRUE(hk::DoUndo(s.doc));
    EXPECT_EQ(s.parent->GetMl().off.x, 0.0);
    EXPECT_EQ(b->GetDataInstance().GetInt32(hk::LIGHT_SHADOW, -1), -1);
    // Once all four steps are undone, a further undo reports false.
    EXPECT_FALSE(hk::DoUndo(s.doc));

    for (int i = 0; i < 4; ++i) EXPECT_TRUE(hk::DoRedo(s.doc));
    EXPECT_FALSE(hk::DoRedo(s.doc));
    EXPECT_EQ(s.children(), (std::vector<std::string>{"C", "B"}));
    EXPECT_EQ(s.parent->GetMl().off.z, 3.0);
    EXPECT_EQ(b->GetDataInstance().GetInt32(hk::LIGHT_SHADOW), 1);

    // A new step after undoing drops what could be redone, freeing the new node it owned.
    hk::DoUndo(s.doc);
    // Only the redo of "new C" is waiting, so this group drops it and frees C. The step is kept
    // even though B never changes, because an entry was accepted.
    hk::StartUndo(s.doc);
    hk::AddUndo(s.doc, hk::UNDO_CHANGE_SMALL, b);
    hk::EndUndo(s.doc);
    EXPECT_EQ(hk::UndoSteps(s.doc).back(), "change small B");
    EXPECT_FALSE(hk::DoRedo(s.doc));
    hk::FreeAllDocuments();  // the deleted A goes with the document's steps
  }
  EXPECT_EQ(hk::LiveAllocationCount(), live);
}

TEST_F(GuiTest, UndoRefusesStepsOutsideAGroupAndKeepsNoEmptyStep) {
  UndoScene s;
  // An entry outside a group is refused, and so is ending a group that was never started.
  EXPECT_FALSE(hk::AddUndo(s.doc, hk::UNDO_CHANGE, s.parent)) << "no group";
  EXPECT_FALSE(hk::EndUndo(s.doc));
  ASSERT_TRUE(hk::StartUndo(s.doc));
  EXPECT_FALSE(hk::StartUndo(s.doc)) << "groups do not nest";
  hk::Node* loose = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  EXPECT_FALSE(hk::AddUndo(s.doc, hk::UNDO_NEW, loose)) << "not in the document";
  // 41 is not one of the kinds, so it is refused.
  EXPECT_FALSE(hk::AddUndo(s.doc, 41, s.parent)) << "unknown kind";
  EXPECT_TRUE(hk::EndUndo(s.doc));
  // The group accepted no entries, so ending it leaves no step to undo.
  EXPECT_TRUE(hk::UndoSteps(s.doc).empty());
  EXPECT_FALSE(hk::DoUndo(s.doc));
  // The loose node never joined the document, so the test must free it itself.
  hk::Node::Free(loose);
}

TEST_F(GuiTest, APreviewIsAskedForOnTheMainThreadOnly) {
  class Painter : public hk::MaterialData {
   public:
    // This factory is handed to RegisterMaterialPlugin, and Node::Alloc with id 4242 builds its
    // data through it.
    static hk::NodeData* Alloc() { return hk::NewObj<Painter>(HK_HERE); }
    bool Init(hk::Node* node) override {
      hk::Data preview;
      hk::MakeMaterialPreview(preview);
      node->GetDataInstance().SetData(1001, preview);
      return true;
    }
    bool Message(hk::Node*, Int32 type, void* data) override {
      // The preview parameter is 1001, the id where Init stored the preview data.
      if (type == hk::MSG_MATERIAL_PREVIEW_PARAMETER) static_cast<hk::MaterialPreviewParameter*>(data)->id = 1001;
      if (type == hk::MSG_MATERIAL_PREVIEW_RENDER) {
        auto* r = static_cast<hk::MaterialPreviewRender*>(data);
        const float white[3] = {1, 1, 1};
        // Only pixel (0, 0) is painted, and it is the only one the test reads back. A result of 0
        // reports that the render succeeded.
        r->target->SetPixelCnt(0, 0, 1, white, hk::PIXELFORMAT_RGB_F32);
        r->result = 0;
      }
      return true;
    }
  };
  ASSERT_TRUE(hk::RegisterMaterialPlugin(4242, "painter", 0, Painter::Alloc, ""));
  hk::Node* mat = hk::Node::Alloc(4242, HK_HERE);
  ASSERT_NE(mat, nullptr);
  hk::Bitmap* picture = hk::RenderMaterialPreview(mat, 3);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->GetBw(), 3);
  // The preview is 3 pixels wide with 24 bits per pixel, whatever format the painter wrote in.
  EXPECT_EQ(picture->GetBt(), 24);
  float px[3];
  picture->GetPixelCnt(0, 0, 1, px, hk::PIXELFORMAT_RGB_F32);
  EXPECT_EQ(px[0], 1.0f);
  hk::Bitmap::Free(picture);
  // The value is seeded as non-null, so a null afterwards shows the worker's call ran and refused.
  // It is never dereferenced.
  hk::Bitmap* fromWorker = reinterpret_cast<hk::Bitmap*>(1);
  std::thread([&] { fromWorker = hk::RenderMaterialPreview(mat, 3); }).join();
  EXPECT_EQ(fromWorker, nullptr);
  // A size of 0 is refused, and so is a node whose data is not a material.
  EXPECT_EQ(hk::RenderMaterialPreview(mat, 0), nullptr);
  hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  EXPECT_EQ(hk::RenderMaterialPreview(light, 3), nullptr) << "not a material";
  hk::Node::Free(light);
  hk::Node::Free(mat);
}

}  // namespace
