/*
 * Draws with the pen colour into an owned 24-bit bitmap and logs each drawing call as a line of
 * text in calls_, even when there is no picture. Init replaces the picture and restarts the log.
 * Text is drawn as stb_easy_font quads filled through FillRect, and every pixel is written as
 * float RGB through Bitmap::SetPixelCnt, so the bitmap quantises it.
 */
#include "hostkit/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"

#include <stb_easy_font.h>

namespace hk {

Canvas::Canvas() = default;
Canvas::~Canvas() { Bitmap::Free(picture_); }

bool Canvas::Init(Int32 w, Int32 h) {
  if (w < 1 || h < 1) return false;
  Bitmap* next = Bitmap::Alloc(HK_HERE);
  // The new bitmap is built first, so a failure keeps the old picture and its log.
  if (!next || next->Init(w, h, 24) != IMAGERESULT_OK) {
    Bitmap::Free(next);
    return false;
  }
  Bitmap::Free(picture_);
  picture_ = next;
  calls_.clear();
  calls_.push_back("Init " + std::to_string(w) + " " + std::to_string(h));
  return true;
}

namespace {
std::string numbers(std::initializer_list<Int32> values) {
  std::string out;
  for (Int32 v : values) out += " " + std::to_string(v);
  return out;
}
}  // namespace

void Canvas::FillEllipse(Int32 x1, Int32 y1, Int32 x2, Int32 y2) {
  calls_.push_back("FillEllipse" + numbers({x1, y1, x2, y2}));
  if (!picture_) return;
  // Centre and radii of the pixel box: corners 0 and 3 give centre 2 and radius 2, spanning pixels
  // 0 to 3.
  const double cx = (std::min(x1, x2) + std::max(x1, x2) + 1) * 0.5, cy = (std::min(y1, y2) + std::max(y1, y2) + 1) * 0.5;
  const double rx = (std::abs(x2 - x1) + 1) * 0.5, ry = (std::abs(y2 - y1) + 1) * 0.5;
  const float c[3] = {static_cast<float>(pen_.x), static_cast<float>(pen_.y), static_cast<float>(pen_.z)};
  for (Int32 y = std::max(std::min(y1, y2), 0); y <= std::min(std::max(y1, y2), GetHeight() - 1); ++y)
    for (Int32 x = std::max(std::min(x1, x2), 0); x <= std::min(std::max(x1, x2), GetWidth() - 1); ++x) {
      // A pixel is filled when its centre lies inside the normalised ellipse; the loops have
      // already clipped the box to the picture.
      const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
      if (dx * dx + dy * dy <= 1.0) picture_->SetPixelCnt(x, y, 1, c, PIXELFORMAT_RGB_F32);
    }
}

Int32 Canvas::TextWidth(const String& text) {
  // A copy, because stb_easy_font takes a non-const char pointer.
  std::string t = text.str();
  return stb_easy_font_width(t.data());
}

Int32 Canvas::TextHeight(const String& text) {
  std::string t = text.str();
  return stb_easy_font_height(t.data());
}

void Canvas::DrawText(const String& text, Int32 x, Int32 y) {
  calls_.push_back("Text" + numbers({x, y}) + " \"" + text.str() + "\"");
  if (!picture_) return;
  std::string t = text.str();
  // The font is axis-aligned quads of whole pixels: each quad is a filled rectangle.
  std::vector<char> buffer(t.size() * 300 + 64);
  const int quads = stb_easy_font_print(static_cast<float>(x), static_cast<float>(y), t.data(), nullptr,
                                        buffer.data(), static_cast<int>(buffer.size()));
  const size_t vertex = 16;  // x, y, z floats and four colour bytes
  // The log is set aside while FillRect draws the quads, so only the Text entry is recorded.
  std::vector<std::string> kept;
  kept.swap(calls_);
  for (int q = 0; q < quads; ++q) {
    float a[2], b[2];
    // The first vertex is the quad's top-left and the third its bottom-right; FillRect takes
    // inclusive corners, hence the -1.
    std::memcpy(a, buffer.data() + static_cast<size_t>(q) * 4 * vertex, sizeof(a));
    std::memcpy(b, buffer.data() + (static_cast<size_t>(q) * 4 + 2) * vertex, sizeof(b));
    FillRect(static_cast<Int32>(std::lround(a[0])), static_cast<Int32>(std::lround(a[1])),
             static_cast<Int32>(std::lround(b[0])) - 1, static_cast<Int32>(std::lround(b[1])) - 1);
  }
  calls_.swap(kept);
}

// Copies only the picture, not the call log; a source without a picture clears this one.
bool Canvas::CopyFrom(const Canvas& other) {
  if (!other.picture_) {
    Clear();
    return true;
  }
  Bitmap* copy = other.picture_->GetClone(HK_HERE);
  if (!copy) return false;
  Bitmap::Free(picture_);
  picture_ = copy;
  return true;
}

void Canvas::Clear() { Bitmap::Free(picture_); }
Int32 Canvas::GetWidth() const { return picture_ ? picture_->GetBw() : 0; }
Int32 Canvas::GetHeight() const { return picture_ ? picture_->GetBh() : 0; }

void Canvas::FillRect(Int32 x1, Int32 y1, Int32 x2, Int32 y2) {
  calls_.push_back("FillRect" + numbers({x1, y1, x2, y2}));
  if (!picture_) return;
  const Int32 left = std::max(std::min(x1, x2), 0), right = std::min(std::max(x1, x2), GetWidth() - 1);
  const Int32 top = std::max(std::min(y1, y2), 0), bottom = std::min(std::max(y1, y2), GetHeight() - 1);
  // A rectangle lying wholly off the picture draws nothing but stays in the log.
  if (left > right || top > bottom) return;
  std::vector<float> run(static_cast<size_t>(right - left + 1) * 3);
  for (size_t i = 0; i < run.size(); i += 3) {
    run[i] = static_cast<float>(pen_.x);
    run[i + 1] = static_cast<float>(pen_.y);
    run[i + 2] = static_cast<float>(pen_.z);
  }
  for (Int32 y = top; y <= bottom; ++y) picture_->SetPixelCnt(left, y, right - left + 1, run.data(), PIXELFORMAT_RGB_F32);
}

bool Canvas::Blit(const Bitmap* bmp, Int32 x, Int32 y, Int32 w, Int32 h, Int32 sx, Int32 sy, Int32 sw, Int32 sh,
                  Int32 mode) {
  calls_.push_back("Blit" + numbers({x, y, w, h, sx, sy, sw, sh, mode}));
  if (!picture_ || !bmp || bmp->IsEmpty() || w < 1 || h < 1 || sw < 1 || sh < 1) return false;
  // An out-of-range source rectangle is only reported; pixels that GetPixelCnt cannot read are
  // skipped below.
  if (sx < 0 || sy < 0 || sx + sw > bmp->GetBw() || sy + sh > bmp->GetBh())
    ConsolePrint("Canvas: a blit reads outside its " + std::to_string(bmp->GetBw()) + "x" +
                 std::to_string(bmp->GetBh()) + " source:" + numbers({sx, sy, sw, sh}));
  const bool blend = (mode & BLIT_ALPHA) && bmp->GetChannelCount() == 4;
  bool drawn = false;
  for (Int32 j = 0; j < h; ++j) {
    const Int32 ty = y + j;
    if (ty < 0 || ty >= GetHeight()) continue;
    // Nearest sampling by integer ratio, multiplied in 64 bits: h = 4 from sh = 2 reads rows sy,
    // sy, sy + 1, sy + 1.
    const Int32 srcY = sy + static_cast<Int32>(static_cast<long long>(j) * sh / h);
    for (Int32 i = 0; i < w; ++i) {
      const Int32 tx = x + i;
      if (tx < 0 || tx >= GetWidth()) continue;
      const Int32 srcX = sx + static_cast<Int32>(static_cast<long long>(i) * sw / w);
      float src[4] = {0, 0, 0, 1};
      if (!bmp->GetPixelCnt(srcX, srcY, 1, src, PIXELFORMAT_RGBA_F32)) continue;
      if (blend) {
        float dst[3] = {0, 0, 0};
        picture_->GetPixelCnt(tx, ty, 1, dst, PIXELFORMAT_RGB_F32);
        // Source-over blend by the source alpha; without BLIT_ALPHA or a fourth channel the source
        // replaces the target.
        for (int c = 0; c < 3; ++c) src[c] = src[c] * src[3] + dst[c] * (1.0f - src[3]);
      }
      picture_->SetPixelCnt(tx, ty, 1, src, PIXELFORMAT_RGB_F32);
      drawn = true;
    }
  }
  // True when at least one pixel landed on the picture.
  return drawn;
}

}  // namespace hk
