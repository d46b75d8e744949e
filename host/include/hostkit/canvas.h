// The 2D canvas a user area draws into: an 8-bit RGB display picture (stored sRGB, as a
// person sees it), filled rectangles and ellipses in a pen colour, text in the host's
// small built-in font (stb_easy_font, the same pixels on every machine) and bitmap
// blits. Every drawing call is clipped to the picture and recorded (Calls).
#pragma once

#include <string>
#include <vector>

#include "hostkit/base.h"

namespace hk {

class Bitmap;

// Blit modes of Canvas::Blit (GeUserArea::DrawBitmap).
enum : Int32 {
  BLIT_COPY = 0,          // the source's pixels as they are
  BLIT_ALPHA = 0x200,     // blended by the source's alpha where it has one (else as BLIT_COPY)
  BLIT_OPAQUE = 0x100,    // the source's colours, its alpha left out (as BLIT_COPY on this host)
};

class HK_API Canvas {
 public:
  Canvas();
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // A w x h picture filled black; false (picture kept) for a size below 1 or no memory.
  bool Init(Int32 w, Int32 h);
  // Another canvas's picture, size included.
  bool CopyFrom(const Canvas& other);
  void Clear();  // no picture
  Int32 GetWidth() const;
  Int32 GetHeight() const;
  const Bitmap* Picture() const { return picture_; }

  // The pen colour, sRGB 0..1.
  void SetPen(const Vector& color) { pen_ = color; }
  // Fills x1..x2, y1..y2 (inclusive, in either order), clipped to the picture.
  void FillRect(Int32 x1, Int32 y1, Int32 x2, Int32 y2);
  // Fills the ellipse inscribed in x1..x2, y1..y2 (pixels whose centre lies inside).
  void FillEllipse(Int32 x1, Int32 y1, Int32 x2, Int32 y2);
  // Text in the pen colour, its top-left corner at (x, y); ASCII, one line.
  void DrawText(const String& text, Int32 x, Int32 y);
  // The size of a text in pixels.
  static Int32 TextWidth(const String& text);
  static Int32 TextHeight(const String& text);
  // The source rectangle (sx, sy, sw, sh) of bmp stretched (nearest pixel) onto the
  // destination (x, y, w, h), clipped to the picture; a float source is written as it
  // is (values are display values, clamped to 0..1). False when nothing could be drawn.
  // A source rectangle reaching outside the bitmap draws only what exists and says so
  // on the console once per call ("Canvas: a blit reads outside its WxH source: ...").
  bool Blit(const Bitmap* bmp, Int32 x, Int32 y, Int32 w, Int32 h, Int32 sx, Int32 sy, Int32 sw, Int32 sh,
            Int32 mode);

  // The drawing calls since Init, in order ("FillRect 1 2 3 4", "Text 5 6 \"...\"", ...).
  const std::vector<std::string>& Calls() const { return calls_; }

 private:
  Bitmap* picture_ = nullptr;
  Vector pen_;
  std::vector<std::string> calls_;
};

}  // namespace hk
