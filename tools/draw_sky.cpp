// Draws the example environment: draw_sky <file.hdr> [width]. An equirectangular
// Radiance HDR image (width x width/2) of a clear sky: a blue gradient that pales towards
// the horizon, a warm haze band, brown-green ground below, and a small sun far brighter
// than 1 so that the prefiltered reflections show a highlight. The sun is a round disc
// with a soft edge a few texels wide, so that the sky box shows it round rather than as
// a block of clipped texels; the default width (2048) gives the disc some 20 texels
// across, about the texel size of the sky's 2048 x 1024 prefiltered map.
//
// Row 0 is straight up, the middle row the horizon; column u looks along the direction
// whose angle about +Y is 2 pi u (the sun sits at u = 0.3, 35 degrees above the horizon).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stb_image_write.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// The sun disc's angular radius and the half-width of its soft rim, in radians.
constexpr double kSunRadius = 0.03;
constexpr double kSunEdge = 0.004;

struct Rgb {
  double r, g, b;
};

Rgb mix(const Rgb& a, const Rgb& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb skyColor(double u, double v) {
  const double elevation = (0.5 - v) * kPi;  // +pi/2 up, -pi/2 down
  const double azimuth = 2.0 * kPi * u;
  const double x = std::cos(elevation) * std::cos(azimuth), y = std::sin(elevation),
               z = std::cos(elevation) * std::sin(azimuth);
  Rgb c;
  if (y >= 0.0) {
    const Rgb zenith{0.10, 0.25, 0.70}, horizon{0.65, 0.75, 0.90};
    c = mix(horizon, zenith, std::pow(y, 0.5));
    c = mix(c, Rgb{1.0, 0.85, 0.65}, std::exp(-y * 25.0) * 0.6);  // warm haze at the horizon
  } else {
    const Rgb near{0.30, 0.27, 0.20}, far{0.12, 0.16, 0.08};
    c = mix(near, far, std::pow(-y, 0.4));
  }
  // The sun: a small disc of high intensity with a soft glow around it.
  const double sunElevation = 35.0 * kPi / 180.0, sunAzimuth = 2.0 * kPi * 0.3;
  const double sx = std::cos(sunElevation) * std::cos(sunAzimuth), sy = std::sin(sunElevation),
               sz = std::cos(sunElevation) * std::sin(sunAzimuth);
  const double cosAngle = x * sx + y * sy + z * sz;
  const double angle = std::acos(std::fmax(-1.0, std::fmin(1.0, cosAngle)));
  // Coverage of the disc: 1 inside, 0 outside, a smooth step across its rim.
  const double rim = std::fmin(1.0, std::fmax(0.0, (kSunRadius + kSunEdge - angle) / (2.0 * kSunEdge)));
  const double disc = rim * rim * (3.0 - 2.0 * rim);
  c = mix(c, Rgb{60.0, 55.0, 45.0}, disc);
  c.r += 0.8 * std::exp(-angle * 12.0);
  c.g += 0.7 * std::exp(-angle * 12.0);
  c.b += 0.5 * std::exp(-angle * 12.0);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <file.hdr> [width]\n", argv[0]);
    return 2;
  }
  const int width = argc == 3 ? std::atoi(argv[2]) : 2048;
  if (width < 4 || width % 2 != 0) {
    std::fprintf(stderr, "width must be an even number of at least 4\n");
    return 2;
  }
  const int height = width / 2;
  std::vector<float> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = skyColor((x + 0.5) / width, (y + 0.5) / height);
      float* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<float>(c.r);
      p[1] = static_cast<float>(c.g);
      p[2] = static_cast<float>(c.b);
    }
  }
  if (!stbi_write_hdr(argv[1], width, height, 3, pixels.data())) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
