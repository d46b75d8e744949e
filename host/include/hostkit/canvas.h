// The 2D canvas a user area draws into: an 8-bit RGB display picture (stored sRGB, as a
// person sees it), filled rectangles in a pen colour and bitmap blits.
#pragma once

#include "hostkit/base.h"

namespace hk {

class Bitmap;

// Blit modes of Canvas::Blit (GeUserArea::DrawBitmap).
enum : Int32 {
  BLIT_COPY = 0,          // the source's pixels as they are
  BLIT_ALPHA = 0x200,     // blended by the source's alpha where it has one (else as BLIT_COPY)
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
  // The source rectangle (sx, sy, sw, sh) of bmp stretched (nearest pixel) onto the
  // destination (x, y, w, h), clipped to the picture; a float source is written as it
  // is (values are display values, clamped to 0..1). False when nothing could be drawn.
  bool Blit(const Bitmap* bmp, Int32 x, Int32 y, Int32 w, Int32 h, Int32 sx, Int32 sy, Int32 sw, Int32 sh,
            Int32 mode);

 private:
  Bitmap* picture_ = nullptr;
  Vector pen_;
};

}  // namespace hk
