// The About box: its place on the screen, the splash drawing with its pills, version and
// close box, hovering and clicking the pills, closing at the next tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "commands/qw_about.h"
#include "commands/qw_commands.h"
#include "hostkit/bitmap.h"
#include "hostkit/canvas.h"
#include "hostkit/command.h"
#include "hostkit/gui.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "qw_main.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

TEST(AboutPosition, CentredAndInsideTheScreen) {
  struct Case {
    hk::ScreenRect screen;
    hk::Int32 x, y;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 710, 390},
      {{1920, 0, 3840, 1080}, 2630, 390},   // a second screen to the right
      {{100, 200, 1380, 1000}, 490, 450},   // not at the origin
      {{0, 0, 400, 200}, 0, 0},             // smaller than the box: its corner
      {{-800, -300, 0, 300}, -650, -150},
  };
  for (const Case& c : cases) {
    hk::Int32 x = 0, y = 0;
    aboutPosition(c.screen, x, y);
    EXPECT_EQ(x, c.x) << c.screen.left << "," << c.screen.top;
    EXPECT_EQ(y, c.y) << c.screen.left << "," << c.screen.top;
  }
}

class AboutTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    start(std::filesystem::path(QW_PLUGIN_PATH).parent_path());
  }
  void TearDown() override {
    end();
    HostTest::TearDown();
  }
  // The plug-in as loaded from `folder` (its res/ holds the splash).
  void start(const std::filesystem::path& folder) {
    folder_ = hk::Filename(folder.string());
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);
    started_ = true;
    ASSERT_TRUE(registerCommands());
  }
  void end() {
    hk::testing::ResetGui();
    hk::testing::ResetHost();
    if (started_) pluginMain(3, nullptr, nullptr, nullptr);
    started_ = false;
  }
  hk::HostTable table_;
  hk::Filename folder_;
  bool started_ = false;
  qwaboutDialog* open() {
    EXPECT_TRUE(hk::RunCommand(ID_QW_ABOUT));
    const auto d = hk::OpenDialogs();
    return d.empty() ? nullptr : static_cast<qwaboutDialog*>(d.back());
  }
  // A script of pointer moves (screen coordinates) each followed by a tick, then optionally a click.
  static hk::InputScript script(std::initializer_list<std::pair<hk::Int32, hk::Int32>> moves) {
    hk::InputScript s;
    s.local = false;
    for (const auto& [x, y] : moves) {
      hk::InputEvent move;
      move.type = hk::InputEvent::MOVE;
      move.x = x;
      move.y = y;
      s.events.push_back(move);
      s.events.push_back(hk::InputEvent{});
    }
    return s;
  }
};

TEST_F(AboutTest, TheSplashShowsThePillsTheVersionAndTheCloseBox) {
  qwaboutDialog* d = open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Title().str(), "QuartzWick About");
  EXPECT_EQ(d->ScreenX(), 710);
  EXPECT_EQ(d->ScreenY(), 390);
  const auto& calls = d->Area().LastDrawing();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "Init 500 300");
  const hk::Int32 th = hk::Canvas::TextHeight("GET THE LATEST NEWS");
  const hk::Int32 tw = hk::Canvas::TextWidth("GET THE LATEST NEWS");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], "Blit 0 0 500 300 0 0 500 300 0");
  EXPECT_EQ(calls[2], "FillRect 10 10 " + std::to_string(18 + tw) + " " + std::to_string(18 + th));
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Text 82 230 \"VERSION: 1.9 b\""), calls.end());
  const hk::Int32 w = hk::Canvas::TextWidth(" X CLICK TO CLOSE");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Text " + std::to_string(495 - w) + " 5 \" X CLICK TO CLOSE\""),
            calls.end());
  // The second pill starts below the first.
  EXPECT_EQ(d->Area().Buttons()[1].top, 28 + th);
  // The picture: the close box red, the first pill black, the splash elsewhere.
  const hk::Bitmap* picture = d->Area().Picture();
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(picture->GetBw(), 500);
  unsigned char c[3];
  picture->GetPixelCnt(494, 6, 1, c, hk::PIXELFORMAT_RGB_U8);
  EXPECT_EQ(std::vector<int>(c, c + 3), (std::vector<int>{155, 0, 0}));
  picture->GetPixelCnt(12, 12, 1, c, hk::PIXELFORMAT_RGB_U8);
  EXPECT_EQ(std::vector<int>(c, c + 3), (std::vector<int>{0, 0, 0}));
  // Nothing was read outside a canvas.
  for (const std::string& line : hk::GetRecords().console) EXPECT_EQ(line.find("Canvas:"), std::string::npos) << line;
}

TEST_F(AboutTest, SplashImagesOfOtherSizesAreCutToWhatExists) {
  struct Case {
    hk::Int32 w, h;  // 0: no splash file
  };
  for (const Case c : {Case{200, 100}, Case{640, 400}, Case{0, 0}}) {
    end();
    qwtest::TempDir copy;
    std::filesystem::copy(std::filesystem::path(QW_PLUGIN_PATH).parent_path() / "res", copy.path() / "res",
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove(copy.path() / "res" / "splash.png");
    if (c.w > 0) {
      hk::Bitmap splash;
      ASSERT_EQ(splash.Init(c.w, c.h, 24), hk::IMAGERESULT_OK);
      ASSERT_TRUE(splash.Save((copy.path() / "res" / "splash.png").string(), hk::FILEFORMAT_PNG));
    }
    start(copy.path());
    hk::ClearRecords();
    qwaboutDialog* d = open();
    ASSERT_NE(d, nullptr);
    const hk::Bitmap* picture = d->Area().Picture();
    EXPECT_EQ(picture ? picture->GetBw() : 0, c.w) << c.w;
    EXPECT_EQ(picture ? picture->GetBh() : 0, c.h) << c.w;
    for (const std::string& line : hk::GetRecords().console) EXPECT_EQ(line.find("Canvas:"), std::string::npos) << line;
  }
}

TEST_F(AboutTest, NothingHoversBeforeTheFirstDrawingAndAwayFromThePills) {
  qwaboutDialog* d = open();
  ASSERT_NE(d, nullptr);
  const linkButton& news = d->Area().Buttons()[0];
  const linkButton& bug = d->Area().Buttons()[1];
  const hk::Int32 bx = d->ScreenX() + (bug.left + bug.right) / 2, by = d->ScreenY() + (bug.top + bug.bottom) / 2;
  const hk::Int32 nx = d->ScreenX() + (news.left + news.right) / 2, ny = d->ScreenY() + (news.top + news.bottom) / 2;
  hk::ClearRecords();
  // From one pill onto the other: the hand stays, one redraw per change.
  hk::PlayDialogScript(script({{nx, ny}, {nx + 1, ny}, {bx, by}}));
  EXPECT_EQ(d->Area().Hovered(), 1);
  EXPECT_EQ(d->Area().Cursor(), hk::CURSOR_POINT_HAND);
  int cursors = 0;
  for (const std::string& c : hk::GetRecords().calls) cursors += c.rfind("Cursor ", 0) == 0;
  EXPECT_EQ(cursors, 1);
  // Away from every pill the hover is cleared and the cursor is the arrow again.
  hk::PlayDialogScript(script({{d->ScreenX() + 400, d->ScreenY() + 200}}));
  EXPECT_EQ(d->Area().Hovered(), -1);
  EXPECT_EQ(d->Area().Cursor(), hk::CURSOR_ARROW);
  int redraws = 0;
  for (const std::string& c : hk::GetRecords().calls) redraws += c.rfind("Redraw 0", 0) == 0;
  EXPECT_EQ(redraws, 3);  // one per change of the hover: news, bug, none
}

TEST_F(AboutTest, ClickingAPillOpensItsAddressAndClickingElsewhereClosesAtTheNextTick) {
  qwaboutDialog* d = open();
  ASSERT_NE(d, nullptr);
  const linkButton& bug = d->Area().Buttons()[1];
  hk::InputScript s = script({{d->ScreenX() + bug.left + 2, d->ScreenY() + bug.top + 2}});
  hk::InputEvent click;
  click.type = hk::InputEvent::DOWN;
  click.x = d->ScreenX() + bug.left + 2;
  click.y = d->ScreenY() + bug.top + 2;
  s.events.push_back(click);
  hk::PlayDialogScript(s);
  EXPECT_EQ(hk::GetRecords().webAddresses, std::vector<std::string>{QW_BUG_REPORT_ADDRESS});
  EXPECT_TRUE(d->IsOpen());
  // A right click on a pill does nothing; elsewhere it closes, at the next tick.
  hk::InputEvent right = click;
  right.channel = hk::INPUT_CHANNEL_RIGHT;
  hk::PlayDialogScript(hk::InputScript{false, {right}});
  EXPECT_TRUE(d->IsOpen());
  hk::InputScript away = script({{d->ScreenX() + 300, d->ScreenY() + 280}});
  right.x = d->ScreenX() + 300;
  right.y = d->ScreenY() + 280;
  away.events.push_back(right);
  hk::PlayDialogScript(away);
  EXPECT_TRUE(d->IsOpen());
  const size_t pictures = d->Area().Pictures().size();
  hk::TickDialogs();
  EXPECT_FALSE(d->IsOpen());
  // Closed, it takes no more ticks: nothing is drawn or hovered any more.
  hk::TickDialogs();
  EXPECT_EQ(d->Area().Pictures().size(), pictures);
  EXPECT_EQ(hk::GetRecords().webAddresses.size(), 1u);
}

}  // namespace
