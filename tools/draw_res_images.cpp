// Draws the plug-in's images into a res folder: draw_res_images <res folder>.
// Every image the plug-in ships is made here, so nothing in res/ comes from elsewhere.
#include <cmath>
#include <cstdio>
#include <filesystem>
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

// The sky object's list icon: a sky dome over a horizon with a sun. The default sky's
// icon adds a gold ring, so the document's default sky stands out in lists.
Image skyIcon(bool isDefault) {
  Image img(64, 64);
  const float cx = 31.5f, cy = 40.0f, radius = 28.0f;
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float dx = x - cx, dy = y - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      if (y <= cy && d <= radius) {
        const float t = (cy - y) / radius;  // 0 at the horizon, 1 at the zenith
        float r = 0.85f - 0.6f * t, g = 0.85f - 0.4f * t, b = 0.95f - 0.1f * t;
        const float sx = x - 42.0f, sy = y - 24.0f;
        if (sx * sx + sy * sy < 36.0f) r = g = 1.0f, b = 0.7f;  // the sun
        img.set(x, y, r, g, b);
      } else if (y > cy && y < cy + 4 && std::fabs(dx) <= radius) {
        img.set(x, y, 0.35f, 0.3f, 0.25f);  // the ground line
      }
      if (isDefault && d > radius + 1.0f && d < radius + 3.5f && y <= cy + 3) img.set(x, y, 0.95f, 0.75f, 0.2f);
    }
  }
  return img;
}

// The material preview's background: a checkerboard floor under a soft studio gradient,
// so transparent and reflective previews show what lies behind them.
Image materialPreviewBackground() {
  Image img(128, 128);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float t = static_cast<float>(y) / (img.h - 1);
      float v = 0.55f - 0.25f * t;
      if (y >= img.h / 2 && ((x / 16) + (y / 16)) % 2 == 0) v -= 0.12f;
      img.set(x, y, v, v, v + 0.03f);
    }
  }
  return img;
}

// The sky-plane material's icon: a ground plane under the sky, a ball's shadow on it.
Image shadowPlaneIcon() {
  Image img(64, 64);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      if (y < 34) {
        const float t = y / 33.0f;
        img.set(x, y, 0.35f + 0.4f * t, 0.55f + 0.3f * t, 0.95f);
      } else {
        const float dx = (x - 30.0f) / 18.0f, dy = (y - 46.0f) / 6.0f;
        const float shade = dx * dx + dy * dy < 1.0f ? 0.45f : 1.0f;
        img.set(x, y, 0.6f * shade, 0.58f * shade, 0.52f * shade);
      }
    }
  }
  return img;
}

// Command icons, 64 x 64 on a transparent ground. A shaded ball: the material commands.
Image materialIcon() {
  Image img(64, 64);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float dx = (x - 32.0f) / 26.0f, dy = (y - 32.0f) / 26.0f;
      const float d2 = dx * dx + dy * dy;
      if (d2 >= 1.0f) continue;
      const float nz = std::sqrt(1.0f - d2);
      const float lit = std::fmax(0.0f, (-dx - dy + nz) / 1.732f);
      img.set(x, y, 0.15f + 0.7f * lit, 0.3f + 0.6f * lit, 0.55f + 0.45f * lit);
    }
  }
  return img;
}

// Two arrows in opposite directions over two swatches: converting between materials.
Image convertIcon() {
  Image img(64, 64);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      if (y >= 8 && y < 24 && x >= 6 && x < 22) img.set(x, y, 0.8f, 0.8f, 0.8f);
      if (y >= 40 && y < 56 && x >= 42 && x < 58) img.set(x, y, 0.3f, 0.55f, 0.95f);
      const bool upper = (y >= 14 && y < 18 && x >= 26 && x < 50) || (x >= 50 && x < 58 && std::abs(y - 16) < 58 - x);
      const bool lower = (y >= 46 && y < 50 && x >= 14 && x < 38) || (x >= 6 && x < 14 && std::abs(y - 48) < x - 6);
      if (upper || lower) img.set(x, y, 0.95f, 0.75f, 0.2f);
    }
  }
  return img;
}

// A beetle: an oval body with a head, a centre line and legs.
Image bugIcon() {
  Image img(64, 64);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float bx = (x - 32.0f) / 14.0f, by = (y - 38.0f) / 18.0f;
      const float hx = (x - 32.0f) / 8.0f, hy = (y - 16.0f) / 6.0f;
      const bool leg = (y == 28 || y == 38 || y == 48) && std::abs(x - 32) >= 14 && std::abs(x - 32) < 24;
      if (bx * bx + by * by < 1.0f) img.set(x, y, x == 32 ? 0.1f : 0.8f, 0.15f, 0.1f);
      else if (hx * hx + hy * hy < 1.0f || leg) img.set(x, y, 0.15f, 0.12f, 0.1f);
    }
  }
  return img;
}

// The default watermark: a white crystal beside three bars on a see-through ground, its
// top left corner marked red so a flipped picture shows.
Image watermark() {
  Image img(96, 32);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float dx = (x - 16.0f) / 10.0f, dy = (y - 16.0f) / 14.0f;
      const bool crystal = std::fabs(dx) + std::fabs(dy) < 1.0f;
      const bool bar = x >= 34 && x < 90 && (y % 10) >= 6 && (y % 10) < 10 && y < 30;
      if (x < 4 && y < 4) img.set(x, y, 1.0f, 0.0f, 0.0f);
      else if (crystal || bar) img.set(x, y, 1.0f, 1.0f, 1.0f, 0.85f);
    }
  }
  return img;
}

// A blue disc with a white "i": about the plug-in.
Image aboutIcon() {
  Image img(64, 64);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float dx = (x - 32.0f) / 28.0f, dy = (y - 32.0f) / 28.0f;
      if (dx * dx + dy * dy >= 1.0f) continue;
      const bool dot = (x - 32) * (x - 32) + (y - 17) * (y - 17) < 20;
      const bool stem = x >= 28 && x < 36 && y >= 26 && y < 50;
      if (dot || stem) img.set(x, y, 1.0f, 1.0f, 1.0f);
      else img.set(x, y, 0.2f, 0.4f, 0.85f);
    }
  }
  return img;
}

// The About box's splash, 500 x 300: the banner's crystal large over a dusk sky, with a
// pale band low down where the version text goes.
Image splash() {
  Image img(500, 300);
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float t = static_cast<float>(y) / (img.h - 1);
      float r = 0.35f + 0.45f * t, g = 0.45f + 0.3f * t, b = 0.75f - 0.1f * t;
      const float dx = (x - 360.0f) / 70.0f, dy = (y - 140.0f) / 100.0f;
      if (std::fabs(dx) + std::fabs(dy) < 1.0f) {
        const float facet = (dx < 0 ? 0.2f : 0.0f) + (dy < 0 ? 0.25f : 0.0f);
        r = 0.55f + facet;
        g = 0.75f + facet * 0.6f;
        b = 0.95f;
      }
      if (y >= 222 && y < 244 && x >= 70 && x < 260) r = g = b = 0.92f;
      img.set(x, y, r, g, b);
    }
  }
  return img;
}

// A bokeh lens: a bright aperture of `sides` straight edges (0: a circle) on black, its
// rim a little brighter than its middle, as out-of-focus highlights look. White: the
// depth of field weights its taps by the lens's colour, so a tinted lens tints every blur.
Image lens(int sides, float rotation) {
  Image img(64, 64);
  const float pi = 3.14159265f;
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float dx = (x + 0.5f - 32.0f) / 28.0f, dy = (y + 0.5f - 32.0f) / 28.0f;
      float r = std::sqrt(dx * dx + dy * dy);
      if (sides > 0) {
        // Distance to the polygon's edge along this direction, as a radius 0..1.
        const float sector = 2.0f * pi / sides;
        const float a = std::fmod(std::atan2(dy, dx) - rotation + 4.0f * pi, sector) - sector / 2.0f;
        r *= std::cos(a) / std::cos(sector / 2.0f);
      }
      const float inside = std::fmin(std::fmax((1.0f - r) * 20.0f, 0.0f), 1.0f);
      const float v = inside * (0.75f + 0.25f * r * r);
      img.set(x, y, v, v, v);
    }
  }
  return img;
}

// The sky control's sun icons, in the channels the control reads: red is how much of the
// icon covers the sky, blue how much it darkens the sun's colour there, green a highlight.
// A bright disc with a darker rim and eight rays; the shadow icon's lower-right half of
// the disc is dark, so lights with shadows stand out.
Image sunIcon(bool shadow) {
  Image img(17, 17);
  const float c = 8.0f;
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      const float dx = x - c, dy = y - c;
      const float d = std::sqrt(dx * dx + dy * dy);
      const bool ray = d > 5.5f && d <= 8.0f && (std::fabs(dx) < 0.5f || std::fabs(dy) < 0.5f ||
                                                  std::fabs(std::fabs(dx) - std::fabs(dy)) < 0.5f);
      if (d <= 4.0f) {
        const bool dark = shadow && dx + dy > 0.5f;
        img.set(x, y, 1.0f, dark ? 0.0f : 0.3f, dark ? 0.7f : 0.0f);
      } else if (d <= 5.5f) {
        img.set(x, y, 1.0f, 0.0f, 0.5f);
      } else if (ray) {
        img.set(x, y, 0.8f, 0.0f, 0.25f);
      }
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
  const struct {
    const char* name;
    Image image;
  } images[] = {
      {"quartzwick_banner.png", banner()},
      {"quartzwick_watermark.png", watermark()},
      {"quartzwick_skyicon.png", skyIcon(false)},
      {"quartzwick_skydeficon.png", skyIcon(true)},
      {"quartzwick_materialpreviewbkgrd.png", materialPreviewBackground()},
      {"quartzwick_material_shadow_plane.png", shadowPlaneIcon()},
      {"quartzwick_material.png", materialIcon()},
      {"quartzwick_material_convert.png", convertIcon()},
      {"quartzwick_bug.png", bugIcon()},
      {"quartzwick_about.png", aboutIcon()},
      {"splash.png", splash()},
      {"lenses/default_hexagon.png", lens(6, 0.0f)},
      {"lenses/circle.png", lens(0, 0.0f)},
      {"lenses/pentagon.png", lens(5, 0.3f)},
      {"quartzwick_skyuc_sunicon.png", sunIcon(false)},
      {"quartzwick_skyuc_sunshadowicon.png", sunIcon(true)},
  };
  std::error_code ec;
  std::filesystem::create_directories(dir + "/lenses", ec);
  for (const auto& i : images) {
    if (!i.image.save(dir + "/" + i.name)) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), i.name);
      return 1;
    }
  }
  return 0;
}
