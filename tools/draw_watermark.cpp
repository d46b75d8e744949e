// Draws the watermark example's own image: draw_watermark <file.png>. A 64 x 32 RGBA
// badge: a dark blue rounded plate, see-through outside it, with a pale stripe through the
// middle and a green square at its top left corner, so that a picture that shows the
// badge flipped or turned gives itself away.
#include <cmath>
#include <cstdio>
#include <vector>

#include "stb_image_write.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
    return 2;
  }
  constexpr int w = 64, h = 32, radius = 6;
  std::vector<unsigned char> px(std::size_t(w) * h * 4, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Distance outside the rounded corners: the plate ends there.
      const int cx = x < radius ? radius - x : x >= w - radius ? x - (w - 1 - radius) : 0;
      const int cy = y < radius ? radius - y : y >= h - radius ? y - (h - 1 - radius) : 0;
      if (cx * cx + cy * cy > radius * radius) continue;
      unsigned char* p = &px[(std::size_t(y) * w + x) * 4];
      unsigned char r = 20, g = 40, b = 120;
      if (y >= 13 && y <= 18) r = g = b = 230;          // the stripe
      if (x >= 3 && x <= 10 && y >= 3 && y <= 10) {     // the corner mark
        r = 0;
        g = 220;
        b = 0;
      }
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
  if (!stbi_write_png(argv[1], w, h, 4, px.data(), w * 4)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
