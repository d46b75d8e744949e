// The About box: a dialog holding one user area that shows the splash image with two
// link pills, the version text and a close box.
#pragma once

#include <vector>

#include "hostkit/gui.h"
#include "qw_guard.h"

namespace hk {
class Bitmap;
}

// The area's message asking its dialog to close ("askc"); acted on at the next tick.
inline constexpr hk::Int32 MSG_QW_ABOUT_CLOSE = 0x61736b63;
inline constexpr const char* QW_NEWS_ADDRESS = "https://quartzwick.example/news";
inline constexpr hk::Int32 QW_ABOUT_WIDTH = 500, QW_ABOUT_HEIGHT = 300;
inline constexpr hk::Int32 QW_ABOUT_TIMER_MS = 80;

// A pill-shaped link drawn over the splash.
struct linkButton {
  double color[3] = {0.0, 0.0, 0.0};
  double textColor[3] = {1.0, 1.0, 1.0};
  double hoverColor[3] = {1.0, 0.6, 0.0};
  hk::Int32 x = 0, y = 0;
  hk::Int32 left = 0, top = 0, right = 0, bottom = 0;  // hit box of the last drawing
  hk::Int32 margin = 4;
  hk::String label = "button";
  hk::String address = QW_NEWS_ADDRESS;
  bool hovered = false;
};

class qw_about_splash_UA : public hk::GeUserArea {
 public:
  ~qw_about_splash_UA() override;
  bool Init();
  bool GetMinimumSize(hk::Int32& w, hk::Int32& h) override;
  void DrawArea(hk::Int32 x1, hk::Int32 y1, hk::Int32 x2, hk::Int32 y2) override;
  bool OnInput(const hk::Container& message) override;
  bool OnCoreMessage(hk::Int32 id, const hk::Container& message) override;
  void OnTimer();

  hk::Int32 Hovered() const { return hovered_; }
  const std::vector<linkButton>& Buttons() const { return buttons_; }
  // The canvas calls of the last drawing, in order.
  const std::vector<std::string>& LastDrawing() const { return lastDrawing_; }

 private:
  void requestClose();
  hk::Int32 width_ = 0, height_ = 0;
  hk::Int32 hovered_ = -1;
  bool drawn_ = false;  // hit boxes exist only after a drawing
  std::vector<linkButton> buttons_;
  hk::Bitmap* splash_ = nullptr;
  std::vector<std::string> lastDrawing_;
};

class qwaboutDialog : public hk::GeDialog {
 public:
  bool BuildLayout() override;
  bool OnCommand(hk::Int32 id, const hk::Container& message) override;
  void OnTimer(const hk::Container& message) override;
  bool Message(const hk::Container& message, hk::Container& result) override;
  qw_about_splash_UA& Area() { return area_; }

 private:
  qwGuardedArea<qw_about_splash_UA> area_;
  bool closeRequested_ = false;
};

// Where the About box goes on the screen: centred, and inside the screen rectangle.
void aboutPosition(const hk::ScreenRect& screen, hk::Int32& x, hk::Int32& y);
