// Draws the plug-in's images into a res folder: draw_res_images <res folder>.
// Every image the plug-in ships is made here, so nothing in res/ comes from elsewhere.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stb_image_write.h"

namespace {

struct Image {
  int w, h;
  std::vector<unsigned char> px;  // RGBA
  Image(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_ * 4, 0) {}
  void set(int x, int y, float r, float g, float b, float a = 1.0f) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
    auto q = [](float v) { return static_cast<unsigned char>(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255)); };
    p[0] = q(r);
    p[1] = q(g);
    p[2] = q(b);
    p[3] = q(a);
  }
  bool save(const std::string& path) const { return stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4) != 0; }
};

// A faceted crystal over a dusk gradient: the banner the plug-in objects show.
Image banner() {
  Image img(300, 60);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float t = static_cast<float>(y) / (img.h - 1);
      float r = 0.10f + 0.15f * t, g = 0.12f + 0.10f * t, b = 0.22f + 0.20f * t;
      // Crystal: a diamond whose facets brighten towards the top-left light.
      const float cx = 36.0f, cy = 30.0f;
      const float dx = (x - cx) / 18.0f, dy = (y - cy) / 26.0f;
      if (std::fabs(dx) + std::fabs(dy) < 1.0f) {
        const float facet = (dx < 0 ? 0.25f : 0.0f) + (dy < 0 ? 0.35f : 0.0f);
        r = 0.55f + facet;
        g = 0.75f + facet * 0.6f;
        b = 0.95f;
      }
      // Three horizontal bars stand for the wordmark.
      for (int i = 0; i < 3; ++i) {
        const int top = 16 + i * 11;
        if (y >= top && y < top + 6 && x >= 70 && x < 70 + 200 - i * 50) {
          r = g = b = 0.92f - 0.1f * i;
        }
      }
      img.set(x, y, r, g, b);
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <res folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (!banner().save(dir + "/quartzwick_banner.png")) {
    std::fprintf(stderr, "cannot write %s/quartzwick_banner.png\n", dir.c_str());
    return 1;
  }
  return 0;
}
