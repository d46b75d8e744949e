/*
 * Shows the About box: a dialog that owns one user area, which loads a splash image from the
 * plug-in's "res" folder and draws it with two link pills, a version line and a close box onto a
 * fixed-size off-screen canvas. The dialog's timer drives hover tracking: each tick the area reads
 * the mouse position and tests it against the hit boxes the last drawing stored. A click either
 * opens a pill's address or sends the dialog a close message. The dialog closes on its next tick
 * rather than inside that message.
 */
#include "commands/qw_about.h"

#include <algorithm>
#include <cmath>

#include "commands/qw_commands.h"
#include "hostkit/bitmap.h"
#include "hostkit/canvas.h"
#include "hostkit/host.h"
#include "qw_plugin_folder.h"

namespace {

constexpr hk::Int32 kVersionMajor = 1, kVersionMinor = 9;
constexpr const char* kCloseText = " X CLICK TO CLOSE";

// Each channel is cut down to a multiple of 1/255, never rounded up: 0.5 gives trunc(127.5) = 127,
// so 127/255, about 0.498.
hk::Vector pen(const double c[3]) {
  auto q = [](double v) { return std::trunc(v * 255.0) / 255.0; };
  return hk::Vector(q(c[0]), q(c[1]), q(c[2]));
}

hk::Vector pen255(int r, int g, int b) { return hk::Vector(r / 255.0, g / 255.0, b / 255.0); }

}  // namespace

// Frees the splash bitmap that Init allocated.
qw_about_splash_UA::~qw_about_splash_UA() { hk::Bitmap::Free(splash_); }

bool qw_about_splash_UA::Init() {
  buttons_.clear();
  // Frees the splash of an earlier Init, so that calling Init again replaces the splash instead of
  // holding two.
  hk::Bitmap::Free(splash_);
  splash_ = hk::Bitmap::Alloc(HK_HERE);
  // Stays 0 by 0 when the folder is unknown or the image fails to load, and DrawArea then puts
  // nothing on screen.
  width_ = height_ = 0;
  if (splash_ && pluginPath() && splash_->Load(*pluginPath() + "res" + "splash.png", -1, 0) == hk::IMAGERESULT_OK) {
    width_ = splash_->GetBw();
    height_ = splash_->GetBh();
  }
  // Both pills start at (10, 10); DrawArea stacks them by adding each pill's height and y to the
  // next one's top.
  linkButton news;
  news.x = news.y = 10;
  news.label = "GET THE LATEST NEWS";
  news.address = QW_NEWS_ADDRESS;
  buttons_.push_back(news);
  linkButton bug;
  bug.x = bug.y = 10;
  bug.label = "REPORT A BUG";
  bug.address = QW_BUG_REPORT_ADDRESS;
  buttons_.push_back(bug);
  hovered_ = -1;
  drawn_ = false;
  return true;
}

// Re-reads the size from the bitmap on each call; with an empty bitmap it reports the last known
// size, 0 by 0 before any load.
bool qw_about_splash_UA::GetMinimumSize(hk::Int32& w, hk::Int32& h) {
  if (splash_ && !splash_->IsEmpty()) {
    width_ = splash_->GetBw();
    height_ = splash_->GetBh();
  }
  w = width_;
  h = height_;
  return true;
}

void qw_about_splash_UA::DrawArea(hk::Int32, hk::Int32, hk::Int32, hk::Int32) {
  hk::Canvas splash, frame;
  if (width_ > 0 && height_ > 0 && splash.Init(width_, height_))
    splash.Blit(splash_, 0, 0, width_, height_, 0, 0, width_, height_, hk::BLIT_COPY);
  if (!frame.Init(QW_ABOUT_WIDTH, QW_ABOUT_HEIGHT)) return;
  OffScreenOn();
  // Only what both canvases hold: a splash of another size is cut or leaves black.
  const hk::Int32 cw = std::min(QW_ABOUT_WIDTH, width_), ch = std::min(QW_ABOUT_HEIGHT, height_);
  if (cw > 0 && ch > 0) frame.Blit(splash.Picture(), 0, 0, cw, ch, 0, 0, cw, ch, hk::BLIT_COPY);

  hk::Int32 s = 0;
  for (linkButton& b : buttons_) {
    const hk::Int32 tw = hk::Canvas::TextWidth(b.label), th = hk::Canvas::TextHeight(b.label);
    // The hit box includes the two round caps, half the text height to either side. For example,
    // with margin 4 and text height 12, the first pill spans y 10 to 30, s becomes 30, and the
    // second spans 40 to 70.
    const hk::Int32 p = b.margin;
    const double d = th * 0.5;
    frame.SetPen(pen(b.hovered ? b.hoverColor : b.color));
    b.left = static_cast<hk::Int32>(b.x - d);
    b.top = b.y + s;
    b.right = static_cast<hk::Int32>(b.x + 2 * p + tw + d);
    b.bottom = b.y + 2 * p + th + s;
    frame.FillRect(b.x, b.y + s, b.x + 2 * p + tw, b.y + 2 * p + th + s);
    frame.FillEllipse(static_cast<hk::Int32>(b.x + 2 * p + tw - d), b.y + s, static_cast<hk::Int32>(b.x + 2 * p + tw + d),
                      b.y + 2 * p + th + s);
    frame.FillEllipse(static_cast<hk::Int32>(b.x - d), b.y + s, static_cast<hk::Int32>(b.x + d), b.y + 2 * p + th + s);
    frame.SetPen(pen(b.textColor));
    frame.DrawText(b.label, b.x + p, b.y + p + s);
    // s accumulates y plus height, so each following pill sits below the one before.
    s += b.y + 2 * p + th;
  }
  frame.SetPen(pen255(0, 0, 0));
  frame.DrawText("VERSION: " + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + " b", 82, 230);
  const hk::Int32 w = hk::Canvas::TextWidth(kCloseText), h = hk::Canvas::TextHeight(kCloseText);
  frame.SetPen(pen255(155, 0, 0));
  frame.FillRect(495 - w, 5, 495, h + 5);
  frame.SetPen(pen255(255, 255, 255));
  frame.DrawText(kCloseText, 495 - w, 5);
  const hk::Int32 dw = std::min(width_, QW_ABOUT_WIDTH), dh = std::min(height_, QW_ABOUT_HEIGHT);
  // Only the part covered by both the splash and the frame is shown, so without a loaded splash
  // the area stays undrawn.
  if (dw > 0 && dh > 0) DrawBitmap(frame.Picture(), 0, 0, dw, dh, 0, 0, dw, dh, hk::BLIT_OPAQUE);
  // Keeps the canvas calls in order for LastDrawing.
  lastDrawing_ = frame.Calls();
  drawn_ = true;
}

// Called by the dialog on each timer tick. It polls the left-button input state only to learn the
// pointer position.
void qw_about_splash_UA::OnTimer() {
  hk::Container state;
  if (!GetInputState(hk::INPUT_DEVICE_MOUSE, hk::INPUT_CHANNEL_LEFT, state)) return;
  hk::Int32 x = state.GetInt32(hk::INPUT_X), y = state.GetInt32(hk::INPUT_Y);
  Global2Local(x, y);
  // Nothing hovers before the first drawing, and away from every pill nothing does.
  hk::Int32 hovered = -1;
  for (size_t i = 0; i < buttons_.size(); ++i) {
    linkButton& b = buttons_[i];
    b.hovered = drawn_ && x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
    if (b.hovered) hovered = static_cast<hk::Int32>(i);
  }
  // Redraws only when the hovered index changes, so a still pointer costs no drawing.
  SetCursor(hovered >= 0 ? hk::CURSOR_POINT_HAND : hk::CURSOR_ARROW);
  if (hovered != hovered_) {
    hovered_ = hovered;
    Redraw(0);
  }
}

// Any mouse message is reported as handled; other devices are left to the host.
bool qw_about_splash_UA::OnInput(const hk::Container& message) {
  if (message.GetInt32(hk::INPUT_DEVICE) != hk::INPUT_DEVICE_MOUSE) return false;
  switch (message.GetInt32(hk::INPUT_CHANNEL)) {
    case hk::INPUT_CHANNEL_LEFT:
      // A left click on a pill opens that pill's address, and a left click anywhere else asks for
      // closing.
      if (hovered_ >= 0) hk::OpenWebAddress(buttons_[static_cast<size_t>(hovered_)].address);
      else requestClose();
      break;
    case hk::INPUT_CHANNEL_RIGHT:
      // A right click closes the box only when it lands away from the pills.
      if (hovered_ < 0) requestClose();
      break;
    default: break;
  }
  return true;
}

// Returns true for every core message, but redraws only when the document changes.
bool qw_about_splash_UA::OnCoreMessage(hk::Int32 id, const hk::Container&) {
  if (id == hk::COREMSG_DOCUMENT_CHANGED) Redraw(1);
  return true;
}

// Sets the dialog's close flag through its Message; the actual Close happens on the dialog's next
// timer tick.
void qw_about_splash_UA::requestClose() {
  if (!GetDialog()) return;
  hk::Container close(MSG_QW_ABOUT_CLOSE), result;
  GetDialog()->Message(close, result);
}

bool qwaboutDialog::BuildLayout() {
  closeRequested_ = false;
  SetTitle("QuartzWick About");
  // Init must run before the area is attached, so that the splash size is known when the host asks
  // for the minimum size.
  area_.Init();
  AddUserArea(1, 0, 0, 0);
  AttachUserArea(area_, 1, hk::USERAREA_CORE_MESSAGES);
  // Starts the tick that both polls the hover and carries out a requested close.
  SetTimer(QW_ABOUT_TIMER_MS);
  return true;
}

// The dialog has no gadgets of its own; every command is accepted and ignored.
bool qwaboutDialog::OnCommand(hk::Int32, const hk::Container&) { return true; }

void qwaboutDialog::OnTimer(const hk::Container&) {
  if (closeRequested_) {
    closeRequested_ = false;
    Close();
    return;  // a closed box takes no more ticks
  }
  area_.OnTimer();
}

bool qwaboutDialog::Message(const hk::Container& message, hk::Container& result) {
  if (message.GetId() == MSG_QW_ABOUT_CLOSE) closeRequested_ = true;
  // The close request only sets the flag; the message still goes on to the base dialog.
  return GeDialog::Message(message, result);
}

void aboutPosition(const hk::ScreenRect& screen, hk::Int32& x, hk::Int32& y) {
  // Centres the box on the screen rectangle, clamped so that it never starts left of or above that
  // rectangle. For example, on a 0 to 1920 wide screen, 960 − 250 gives x = 710.
  x = screen.left + std::max(0, static_cast<hk::Int32>((screen.right - screen.left) * 0.5 - QW_ABOUT_WIDTH / 2));
  y = screen.top + std::max(0, static_cast<hk::Int32>((screen.bottom - screen.top) * 0.5 - QW_ABOUT_HEIGHT / 2));
}
