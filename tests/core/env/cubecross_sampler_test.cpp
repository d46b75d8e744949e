// CPU lookups in cube crosses: direction convention, face choice, edges and corners,
// mip blending, the copy it keeps, and what it answers for input it cannot place.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "env/qw_cubecross_sampler.h"
#include "hostkit/bitmap.h"
#include "hostkit/memory.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

hk::Vector normalized(const hk::Vector& v) { return v * (1.0 / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z)); }

// The environment direction that a texel at (s, t) of a cell holds, s and t running from
// -1 to 1 across the cell (left to right, top to bottom); the cell index is cx + 4 cy.
// Values beyond -1..1 extrapolate over the cell's edge.
hk::Vector cellDirection(int cell, double s, double t) {
  switch (cell) {
    case 0: return {1, -t, -s};
    case 1: return {-s, -t, -1};
    case 2: return {-1, -t, s};
    case 3: return {s, -t, 1};
    case 4: return {-s, 1, -t};
    default: return {-s, -1, t};
  }
}

struct Texel {
  int cell, x, y;
};

// The texel of a level whose cell holds environment direction e: the inverse of
// cellDirection, taken from the content of the cells.
Texel texelOf(const hk::Vector& e, int f) {
  const double ax = std::fabs(e.x), ay = std::fabs(e.y), az = std::fabs(e.z);
  int cell;
  double s, t;
  if (ax >= ay && ax >= az) {
    cell = e.x > 0 ? 0 : 2;
    s = (e.x > 0 ? -e.z : e.z) / ax, t = -e.y / ax;
  } else if (az >= ay) {
    cell = e.z > 0 ? 3 : 1;
    s = (e.z > 0 ? e.x : -e.x) / az, t = -e.y / az;
  } else {
    cell = e.y > 0 ? 4 : 5;
    s = -e.x / ay, t = (e.y > 0 ? -e.z : e.z) / ay;
  }
  auto index = [f](double c) { return std::min(f - 1, static_cast<int>(std::floor((c + 1) * 0.5 * f))); };
  return {cell, index(s), index(t)};
}

double centreOf(int i, int f) { return 2.0 * (i + 0.5) / f - 1.0; }

using TexelColour = std::function<qwColor(int level, const Texel&, const hk::Vector& env)>;

// A float cross with faces of `face` pixels at level 0 and every level down to faces of
// one pixel, each texel coloured by `colour`; the spare cells of the last level stay 0.
hk::Bitmap* makeCross(int face, const TexelColour& colour) {
  hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
  const int w = 4 * face, h = 2 * face;
  bmp->Init(w, h, 96);
  for (int k = 0; (face >> k) >= 1; ++k) {
    const int f = face >> k;
    const int x0 = static_cast<int>(w * (1.0 - std::ldexp(1.0, -k)));
    const int y0 = static_cast<int>(h * (1.0 - std::ldexp(1.0, -k)));
    for (int cell = 0; cell < 6; ++cell)
      for (int y = 0; y < f; ++y)
        for (int x = 0; x < f; ++x) {
          const qwColor c = colour(k, {cell, x, y}, cellDirection(cell, centreOf(x, f), centreOf(y, f)));
          writePixelRGB(bmp, x0 + (cell % 4) * f + x, y0 + (cell / 4) * f + y, static_cast<float>(c.r),
                        static_cast<float>(c.g), static_cast<float>(c.b));
        }
  }
  return bmp;
}

// Every pixel of a w x h bitmap set to 1, spare cells included: any read outside the
// bitmap (which the host answers with nothing, leaving 0) lowers a lookup below 1.
hk::Bitmap* makeOnes(int w, int h) {
  hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
  bmp->Init(w, h, 96);
  const std::vector<float> line(static_cast<size_t>(w) * 3, 1.0f);
  for (int y = 0; y < h; ++y) bmp->SetLine(y, line.data());
  return bmp;
}

// A colour unique to each texel of each level.
qwColor hashColour(int level, const Texel& t) {
  std::uint64_t z = (static_cast<std::uint64_t>(level) << 48) ^ (static_cast<std::uint64_t>(t.cell) << 40) ^
                    (static_cast<std::uint64_t>(t.x) << 20) ^ static_cast<std::uint64_t>(t.y);
  auto next = [&z] {
    z += 0x9E3779B97F4A7C15ull;
    std::uint64_t r = z;
    r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9ull;
    r = (r ^ (r >> 27)) * 0x94D049BB133111EBull;
    return static_cast<float>((r ^ (r >> 31)) >> 40) / static_cast<float>(1 << 24);
  };
  const double r = next(), g = next(), b = next();
  return {r, g, b};
}

void expectColour(const qwColor& got, const qwColor& want, double tol, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, tol) << what;
  EXPECT_NEAR(got.g, want.g, tol) << what;
  EXPECT_NEAR(got.b, want.b, tol) << what;
}

std::string str(const hk::Vector& d) {
  return "(" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + ")";
}

// Owns a cross and a sampler holding a copy of it.
struct SampledCross {
  explicit SampledCross(hk::Bitmap* bmp) : cross(bmp) { EXPECT_TRUE(sampler.assignBitmap(cross)); }
  ~SampledCross() { hk::Bitmap::Free(cross); }
  hk::Bitmap* cross;
  cubeCrossSampler sampler;
};

std::vector<hk::Vector> randomDirections(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::vector<hk::Vector> out;
  for (int i = 0; i < n; ++i) out.push_back({g(rng), g(rng), g(rng)});
  return out;
}

TEST(CubeCrossSampler, DirectionConventionOverTheSixAxes) {
  // Each cell coloured after the axis of the environment it holds.
  auto axisColour = [](const hk::Vector& e) -> qwColor {
    if (std::fabs(e.x) >= std::fabs(e.y) && std::fabs(e.x) >= std::fabs(e.z)) return e.x > 0 ? qwColor{1, 0, 0} : qwColor{0, 1, 0};
    if (std::fabs(e.y) >= std::fabs(e.z)) return e.y > 0 ? qwColor{0, 0, 1} : qwColor{1, 1, 0};
    return e.z > 0 ? qwColor{1, 0, 1} : qwColor{0, 1, 1};
  };
  SampledCross c(makeCross(128, [&](int, const Texel&, const hk::Vector& e) { return axisColour(e); }));
  struct Case {
    hk::Vector direction, environment;
  };
  const Case cases[] = {
      {{1, 0, 0}, {1, 0, 0}},  {{-1, 0, 0}, {-1, 0, 0}}, {{0, 1, 0}, {0, -1, 0}},
      {{0, -1, 0}, {0, 1, 0}}, {{0, 0, 1}, {0, 0, 1}},   {{0, 0, -1}, {0, 0, -1}},
  };
  for (const Case& k : cases)
    for (double mip : {0.0, 3.5, 7.0})
      expectColour(c.sampler.sampleDirection(k.direction * 3.0, mip), axisColour(k.environment), 1e-6,
                   str(k.direction) + " mip " + std::to_string(mip));
}

TEST(CubeCrossSampler, SmoothEnvironmentFollowsTheDirectionEverywhere) {
  // The environment's colour is its own direction, so a lookup must give back
  // (d.x, -d.y, d.z) inside faces, across edges and at corners alike.
  SampledCross c(makeCross(64, [](int, const Texel&, const hk::Vector& e) {
    const hk::Vector n = normalized(e);
    return qwColor{n.x, n.y, n.z};
  }));
  std::vector<hk::Vector> dirs = randomDirections(2000, 7);
  const hk::Vector picked[] = {{1, 0.3, -0.5}, {-0.2, 0.9, 0.4}, {0.5, -0.5, -0.7}, {1, 1, 1},
                               {-1, 1, -1},    {1, -1, 0},       {0, 1e-9, -1},     {-0.7, -0.1, 0.7}};
  dirs.insert(dirs.end(), std::begin(picked), std::end(picked));
  for (const hk::Vector& d : dirs) {
    const hk::Vector n = normalized({d.x, -d.y, d.z});
    expectColour(c.sampler.sampleDirection(d, 0.0), {n.x, n.y, n.z}, 0.006, str(d));
    expectColour(c.sampler.sampleDirection(d, 3.0), {n.x, n.y, n.z}, 0.04, str(d) + " mip 3");
  }
}

TEST(CubeCrossSampler, FaceChoiceAndTies) {
  struct Case {
    hk::Vector direction;
    int face;
    double u, v;
  };
  const Case cases[] = {
      {{0, 1, 0}, 5, 0.5, 0.5},   {{0, -1, 0}, 4, 0.5, 0.5},  {{2, 0, 0}, 0, 0.5, 0.5},
      {{-2, 0, 0}, 2, 0.5, 0.5},  {{0, 0, 3}, 3, 0.5, 0.5},   {{0, 0, -3}, 1, 0.5, 0.5},
      // Ties go to y, then x, then z.
      {{1, 1, 0}, 5, 0.0, 0.5},   {{1, -1, 0}, 4, 0.0, 0.5},  {{0, 1, 1}, 5, 0.5, 1.0},
      {{-1, 1, -1}, 5, 1.0, 0.0}, {{1, 0, 1}, 0, 0.0, 0.5},   {{-1, 0, -1}, 2, 0.0, 0.5},
      {{1, 0, -1}, 0, 1.0, 0.5},  {{1, 1, 1}, 5, 0.0, 1.0},
      // Off-axis coordinates, one per face.
      {{1, 0.5, -0.25}, 0, 0.625, 0.75},  {{0.5, 0.25, -1}, 1, 0.25, 0.625},
      {{-1, -0.5, 0.5}, 2, 0.75, 0.25},   {{0.5, 0.25, 1}, 3, 0.75, 0.625},
      {{0.5, -1, 0.25}, 4, 0.25, 0.375},  {{0.5, 1, 0.25}, 5, 0.25, 0.625},
  };
  for (const Case& k : cases) {
    double u = -1, v = -1;
    EXPECT_EQ(cubeCrossSampler::faceOfDirection(k.direction, u, v), k.face) << str(k.direction);
    EXPECT_DOUBLE_EQ(u, k.u) << str(k.direction);
    EXPECT_DOUBLE_EQ(v, k.v) << str(k.direction);
  }
}

// What the texel at (x, y) of `face` at `level` holds when that position is one step
// beyond the face: the texel of the cross that holds the environment found by
// extending the face's own content over its edge.
qwColor expectedTexel(int level, int face, int x, int y, int f) {
  if (x >= 0 && x < f && y >= 0 && y < f) return hashColour(level, {face, x, y});
  return hashColour(level, texelOf(cellDirection(face, centreOf(x, f), centreOf(y, f)), f));
}

TEST(CubeCrossSampler, EdgeTexelsComeFromTheTouchingNeighbourTexel) {
  constexpr int kFace = 16;
  SampledCross c(makeCross(kFace, [](int level, const Texel& t, const hk::Vector&) { return hashColour(level, t); }));
  for (int level = 0; (kFace >> level) >= 1; ++level) {
    const int f = kFace >> level;
    // Face coordinate whose texel span starts exactly on texel i with full weight.
    auto at = [f](int i) { return (i + 0.5) / f; };
    for (int face = 0; face < 6; ++face)
      for (int i = 0; i < f; ++i) {
        const int beyond[4][2] = {{-1, i}, {f, i}, {i, -1}, {i, f}};  // left, right, top, bottom
        for (const auto& p : beyond) {
          const std::string what = "level " + std::to_string(level) + " face " + std::to_string(face) + " texel (" +
                                   std::to_string(p[0]) + ", " + std::to_string(p[1]) + ")";
          expectColour(c.sampler.sampleFaceBilinear(face, at(p[0]), at(p[1]), level),
                       expectedTexel(level, face, p[0], p[1], f), 1e-6, what);
        }
      }
  }
}

TEST(CubeCrossSampler, CornersTakeTheMeanOfTheThreeTexelsThatExist) {
  constexpr int kFace = 8;
  SampledCross c(makeCross(kFace, [](int level, const Texel& t, const hk::Vector&) { return hashColour(level, t); }));
  for (int level : {0, 2, 3}) {
    const int f = kFace >> level;
    for (int face = 0; face < 6; ++face)
      for (int cu : {0, 1})
        for (int cv : {0, 1}) {
          // At a face corner the four texels straddle both edges, each weighted 1/4,
          // and the one beyond both edges is replaced by the mean of the others.
          const int x0 = cu ? f - 1 : -1, y0 = cv ? f - 1 : -1;
          const int missingX = cu ? f : -1, missingY = cv ? f : -1;
          qwColor sum;
          for (int dy : {0, 1})
            for (int dx : {0, 1}) {
              if (x0 + dx == missingX && y0 + dy == missingY) continue;
              const qwColor t = expectedTexel(level, face, x0 + dx, y0 + dy, f);
              sum = {sum.r + t.r, sum.g + t.g, sum.b + t.b};
            }
          expectColour(c.sampler.sampleFaceBilinear(face, cu, cv, level), {sum.r / 3, sum.g / 3, sum.b / 3}, 1e-6,
                       "level " + std::to_string(level) + " face " + std::to_string(face) + " corner " +
                           std::to_string(cu) + std::to_string(cv));
        }
  }
}

TEST(CubeCrossSampler, BilinearWeightsInsideAFace) {
  constexpr int kFace = 8;
  SampledCross c(makeCross(kFace, [](int level, const Texel& t, const hk::Vector&) { return hashColour(level, t); }));
  // u, v a quarter and three fifths of the way between texel centres (2, 5) and (3, 6).
  const double fx = 0.25, fy = 0.6;
  const qwColor t00 = hashColour(0, {3, 2, 5}), t10 = hashColour(0, {3, 3, 5});
  const qwColor t01 = hashColour(0, {3, 2, 6}), t11 = hashColour(0, {3, 3, 6});
  auto mix = [&](double a00, double a10, double a01, double a11) {
    return (1 - fx) * (1 - fy) * a00 + fx * (1 - fy) * a10 + (1 - fx) * fy * a01 + fx * fy * a11;
  };
  expectColour(c.sampler.sampleFaceBilinear(3, (2.5 + fx) / kFace, (5.5 + fy) / kFace, 0),
               {mix(t00.r, t10.r, t01.r, t11.r), mix(t00.g, t10.g, t01.g, t11.g), mix(t00.b, t10.b, t01.b, t11.b)},
               1e-6, "face 3");
}

TEST(CubeCrossSampler, MipLevelsBlendAndClamp) {
  auto levelColour = [](int k) { return qwColor{k + 1.0, 10.0 * (k + 1), 0.5 * k}; };
  auto mixed = [&](int a, int b, double t) {
    const qwColor ca = levelColour(a), cb = levelColour(b);
    return qwColor{ca.r + (cb.r - ca.r) * t, ca.g + (cb.g - ca.g) * t, ca.b + (cb.b - ca.b) * t};
  };
  struct Case {
    int face;  // level-0 face size of the cross
    double mip;
    qwColor expected;
  };
  const Case cases[] = {
      {128, -3, levelColour(0)},     {128, 0, levelColour(0)},          {128, 2.25, mixed(2, 3, 0.25)},
      {128, 6.5, mixed(6, 7, 0.5)},  {128, 7, levelColour(7)},          {128, 9, levelColour(7)},
      {128, kNaN, levelColour(0)},   {128, kInf, levelColour(7)},       {128, -kInf, levelColour(0)},
      // Small crosses hold fewer levels: lookups below the last one read the last one.
      {4, 1.5, mixed(1, 2, 0.5)},    {4, 2.5, levelColour(2)},          {4, 7, levelColour(2)},
      {1, 0.5, levelColour(0)},      {1, 7, levelColour(0)},
  };
  for (const Case& k : cases) {
    SampledCross c(makeCross(k.face, [&](int level, const Texel&, const hk::Vector&) { return levelColour(level); }));
    for (const hk::Vector& d : {hk::Vector{0.2, -1, 0.1}, hk::Vector{1, 1, 1}, hk::Vector{-1, 0.999, 0}})
      expectColour(c.sampler.sampleDirection(d, k.mip), k.expected, 1e-5,
                   "face " + std::to_string(k.face) + " mip " + std::to_string(k.mip) + " " + str(d));
  }

  // A face lookup asked for a level the cross does not hold reads the nearest one it does.
  SampledCross c(makeCross(8, [](int level, const Texel& t, const hk::Vector&) { return hashColour(level, t); }));
  struct Clamp {
    int asked, read;
  };
  for (const Clamp& l : {Clamp{-2, 0}, Clamp{4, 3}, Clamp{12, 3}})
    for (double u : {0.0, 0.3, 0.9})
      expectColour(c.sampler.sampleFaceBilinear(2, u, 0.6, l.asked), c.sampler.sampleFaceBilinear(2, u, 0.6, l.read),
                   0, "level " + std::to_string(l.asked) + " u " + std::to_string(u));
}

TEST(CubeCrossSampler, NeverReadsOutsideTheBitmap) {
  struct Size {
    int w, h;
  };
  // Power-of-two crosses from one-pixel faces up, and crosses whose levels do not halve evenly.
  const Size sizes[] = {{4, 2}, {8, 4}, {64, 32}, {12, 6}, {24, 12}, {40, 20}};
  const double coords[] = {-1e300, -3, -0.01, 0, 0.3, 0.5, 1, 1.02, 7, 1e300};
  const std::vector<hk::Vector> dirs = randomDirections(300, 11);
  for (const Size& s : sizes) {
    SampledCross c(makeOnes(s.w, s.h));
    const std::string size = std::to_string(s.w) + " x " + std::to_string(s.h);
    for (int face = 0; face < 6; ++face)
      for (int level : {-2, 0, 1, 3, 12})
        for (double u : coords)
          for (double v : coords)
            expectColour(c.sampler.sampleFaceBilinear(face, u, v, level), {1, 1, 1}, 1e-6,
                         size + " face " + std::to_string(face) + " level " + std::to_string(level) + " u " +
                             std::to_string(u) + " v " + std::to_string(v));
    for (size_t i = 0; i < dirs.size(); ++i)
      expectColour(c.sampler.sampleDirection(dirs[i], -2.0 + 0.04 * static_cast<double>(i)), {1, 1, 1}, 1e-6,
                   size + " " + str(dirs[i]));
  }
}

TEST(CubeCrossSampler, AnswersBlackForWhatItCannotPlace) {
  SampledCross c(makeOnes(32, 16));
  const hk::Vector directions[] = {
      {0, 0, 0}, {-0.0, 0, -0.0}, {kNaN, 0, 1}, {0, kNaN, 0}, {1, 1, kNaN},
      {kInf, 0, 0}, {0, -kInf, 0}, {1, 0, kInf}, {kInf, kInf, kInf}, {kNaN, kNaN, kNaN},
  };
  for (const hk::Vector& d : directions) {
    double u = 0, v = 0;
    EXPECT_EQ(cubeCrossSampler::faceOfDirection(d, u, v), -1) << str(d);
    for (double mip : {0.0, 2.5}) expectColour(c.sampler.sampleDirection(d, mip), {0, 0, 0}, 0, str(d));
  }
  struct Lookup {
    int face;
    double u, v;
  };
  const Lookup lookups[] = {{-1, 0.5, 0.5}, {6, 0.5, 0.5}, {0, kNaN, 0.5}, {2, 0.5, kNaN}, {5, kInf, 0.5}, {1, 0.5, -kInf}};
  for (const Lookup& l : lookups)
    expectColour(c.sampler.sampleFaceBilinear(l.face, l.u, l.v, 0), {0, 0, 0}, 0,
                 "face " + std::to_string(l.face) + " u " + std::to_string(l.u) + " v " + std::to_string(l.v));
}

TEST(CubeCrossSampler, KeepsItsOwnCopyUntilCleared) {
  const size_t liveBefore = hk::LiveAllocationCount();
  {
    cubeCrossSampler sampler;
    ASSERT_NE(sampler.bitmap(), nullptr);
    EXPECT_FALSE(sampler.isValid());
    EXPECT_TRUE(sampler.bitmap()->IsEmpty());
    const hk::Vector d{0.3, -0.8, 0.5};
    expectColour(sampler.sampleDirection(d, 0), {0, 0, 0}, 0, "fresh");

    hk::Bitmap* cross = makeCross(8, [](int level, const Texel& t, const hk::Vector&) { return hashColour(level, t); });
    EXPECT_FALSE(sampler.assignBitmap(nullptr));
    EXPECT_FALSE(sampler.isValid());
    ASSERT_TRUE(sampler.assignBitmap(cross));
    EXPECT_TRUE(sampler.isValid());
    EXPECT_EQ(sampler.bitmap()->GetBw(), 32);
    EXPECT_EQ(sampler.bitmap()->GetBh(), 16);
    EXPECT_EQ(sampler.bitmap()->GetBt(), 96);
    const qwColor before = sampler.sampleDirection(d, 1.5);
    EXPECT_GT(before.r + before.g + before.b, 0.0);

    // The source may change or go while the sampler is in use.
    const std::vector<float> zeros(32 * 3, 0.0f);
    for (int y = 0; y < 16; ++y) cross->SetLine(y, zeros.data());
    expectColour(sampler.sampleDirection(d, 1.5), before, 0, "source zeroed");
    hk::Bitmap::Free(cross);
    expectColour(sampler.sampleDirection(d, 1.5), before, 0, "source freed");

    // Null changes nothing; handing back its own copy keeps it.
    EXPECT_FALSE(sampler.assignBitmap(nullptr));
    EXPECT_TRUE(sampler.isValid());
    EXPECT_TRUE(sampler.assignBitmap(sampler.bitmap()));
    expectColour(sampler.sampleDirection(d, 1.5), before, 0, "own copy");

    sampler.clear();
    EXPECT_FALSE(sampler.isValid());
    EXPECT_TRUE(sampler.bitmap()->IsEmpty());
    expectColour(sampler.sampleDirection(d, 1.5), {0, 0, 0}, 0, "cleared");

    hk::Bitmap* ones = makeOnes(16, 8);
    EXPECT_TRUE(sampler.assignBitmap(ones));
    expectColour(sampler.sampleDirection(d, 1.5), {1, 1, 1}, 1e-6, "assigned again");
    hk::Bitmap::Free(ones);
  }
  EXPECT_EQ(hk::LiveAllocationCount(), liveBefore);
}

TEST(CubeCrossSampler, TakesCrossesOfEveryDepthAndRefusesOtherShapes) {
  struct Case {
    int w, h, bits;
    bool accepted;
  };
  const Case cases[] = {
      {16, 8, 24, true},   {16, 8, 32, true},   {16, 8, 96, true},  {16, 8, 128, true}, {4, 2, 96, true},
      {0, 0, 96, false},   {2, 1, 96, false},   {16, 16, 96, false}, {32, 8, 96, false}, {15, 8, 96, false},
  };
  for (const Case& k : cases) {
    const std::string what = std::to_string(k.w) + " x " + std::to_string(k.h) + " bits " + std::to_string(k.bits);
    hk::Bitmap* ones = makeOnes(16, 8);
    cubeCrossSampler sampler;
    ASSERT_TRUE(sampler.assignBitmap(ones)) << what;
    hk::Bitmap::Free(ones);

    hk::Bitmap* source = hk::Bitmap::Alloc(HK_HERE);
    if (k.w > 0) {
      ASSERT_EQ(source->Init(k.w, k.h, k.bits), hk::IMAGERESULT_OK) << what;
      const std::vector<float> line(static_cast<size_t>(k.w) * source->GetChannelCount(), 0.5f);
      for (int y = 0; y < k.h; ++y) source->SetLine(y, line.data());
    }
    EXPECT_EQ(sampler.assignBitmap(source), k.accepted) << what;
    EXPECT_EQ(sampler.isValid(), k.accepted) << what;
    // 8-bit crosses hold 0.5 as 128/255.
    const double expected = !k.accepted ? 0.0 : (k.bits <= 32 ? 128.0 / 255.0 : 0.5);
    expectColour(sampler.sampleDirection({0.4, 0.5, -1}, 0.7), {expected, expected, expected}, 1e-6, what);
    if (!k.accepted) {
      EXPECT_TRUE(sampler.bitmap()->IsEmpty()) << what;
    }
    hk::Bitmap::Free(source);
  }
}

TEST(CubeCrossSampler, FailedCopyLeavesItAnsweringBlack) {
  hk::Bitmap* ones = makeOnes(16, 8);
  hk::Bitmap* other = makeOnes(16, 8);
  cubeCrossSampler sampler;
  ASSERT_TRUE(sampler.assignBitmap(ones));
  hk::testing::FailAllocations(0, 1);
  const bool assigned = sampler.assignBitmap(other);
  hk::testing::FailAllocations(0, 0);
  EXPECT_FALSE(assigned);
  EXPECT_FALSE(sampler.isValid());
  expectColour(sampler.sampleDirection({0, 0, 1}, 0), {0, 0, 0}, 0, "after failed copy");
  EXPECT_TRUE(sampler.assignBitmap(other));
  hk::Bitmap::Free(ones);
  hk::Bitmap::Free(other);
}

// Every material of a render takes the same sky maps: samplers of one bitmap share one
// copy, a changed bitmap gets its own, and the copy goes with the last sampler.
TEST(CubeCrossSampler, SamplersOfOneBitmapShareOneCopy) {
  const std::size_t before = hk::LiveAllocationCount();
  hk::Bitmap* ones = makeOnes(16, 8);
  {
    cubeCrossSampler a, b, c;
    ASSERT_TRUE(a.assignBitmap(ones));
    ASSERT_TRUE(b.assignBitmap(ones));
    EXPECT_EQ(a.bitmap(), b.bitmap());
    EXPECT_NE(a.bitmap(), ones);
    const float twos[3] = {2, 2, 2};
    ASSERT_TRUE(ones->SetPixelCnt(0, 0, 1, twos, hk::PIXELFORMAT_RGB_F32));  // a new version
    ASSERT_TRUE(c.assignBitmap(ones));
    EXPECT_NE(c.bitmap(), a.bitmap());
    a.clear();
    expectColour(b.sampleDirection({0, 0, 1}, 0), {1, 1, 1}, 1e-6, "the other holder keeps the copy");
  }
  hk::Bitmap::Free(ones);
  EXPECT_EQ(hk::LiveAllocationCount(), before);
}

// A cross its owner shares is held as it is, no copy made, and outlives the owner's
// reference; a shared pointer to another bitmap than the one named is not trusted.
TEST(CubeCrossSampler, ASharedCrossIsHeldWithoutACopy) {
  const std::size_t before = hk::LiveAllocationCount();
  {
    std::shared_ptr<hk::Bitmap> owned(makeOnes(16, 8), [](hk::Bitmap* b) { hk::Bitmap::Free(b); });
    hk::Bitmap* other = makeOnes(16, 8);
    cubeCrossSampler held, copied, flat;
    ASSERT_TRUE(held.assignBitmap(owned.get(), owned));
    EXPECT_EQ(held.bitmap(), owned.get()) << "no copy";
    ASSERT_TRUE(copied.assignBitmap(other, owned));
    EXPECT_NE(copied.bitmap(), other) << "a copy of the bitmap named";
    EXPECT_NE(copied.bitmap(), owned.get());
    std::shared_ptr<hk::Bitmap> wide(makeOnes(16, 4), [](hk::Bitmap* b) { hk::Bitmap::Free(b); });
    EXPECT_FALSE(flat.assignBitmap(wide.get(), wide)) << "not a cross";
    EXPECT_FALSE(flat.isValid());
    const std::size_t live = hk::LiveAllocationCount();
    owned.reset();
    EXPECT_EQ(hk::LiveAllocationCount(), live) << "the sampler keeps it";
    expectColour(held.sampleDirection({0, 0, 1}, 0), {1, 1, 1}, 1e-6, "after the owner let go");
    held.clear();
    EXPECT_EQ(hk::LiveAllocationCount(), live - 1) << "the last holder frees it";
    hk::Bitmap::Free(other);
  }
  EXPECT_EQ(hk::LiveAllocationCount(), before);
}

TEST(CubeCrossSampler, RenderThreadsShareOneSampler) {
  SampledCross c(makeCross(32, [](int level, const Texel& t, const hk::Vector&) { return hashColour(level, t); }));
  const std::vector<hk::Vector> dirs = randomDirections(4000, 3);
  auto mipOf = [](size_t i) { return 0.37 * static_cast<double>(i % 23); };
  std::vector<qwColor> serial;
  for (size_t i = 0; i < dirs.size(); ++i) serial.push_back(c.sampler.sampleDirection(dirs[i], mipOf(i)));

  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int pass = 0; pass < 5; ++pass)
        for (size_t i = t; i < dirs.size() + t; ++i) {
          const size_t j = i % dirs.size();
          const qwColor got = c.sampler.sampleDirection(dirs[j], mipOf(j));
          if (got.r != serial[j].r || got.g != serial[j].g || got.b != serial[j].b) ++mismatches[t];
        }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace

// The lookups' exact answers, folded into one hash of their bits, on crosses whose levels
// halve evenly and unevenly, RGB and RGBA: how the sampler reads its texels must not move
// a single bit of what it answers.
TEST(CubeCrossSampler, AnswersArePinnedBitForBit) {
  struct Case {
    int w, h, bits;
    std::uint64_t want;
  };
  const Case cases[] = {
      {64, 32, 96, 0x16ed7076100081efull},
      {64, 32, 128, 0xb834d8fcf74ef998ull},
      {40, 20, 96, 0xebdd8f033fafb716ull},
  };
  std::vector<hk::Vector> dirs = randomDirections(2000, 29);
  // Axes, ties and face edges, where the edge rule and the corner means decide.
  for (double a : {-1.0, 0.0, 1.0})
    for (double b : {-1.0, -0.999, 0.0, 0.999, 1.0})
      for (double c : {-1.0, 1.0}) dirs.insert(dirs.end(), {{a, b, c}, {c, a, b}, {b, c, a}});
  const double mips[] = {0.0, 0.25, 1.0, 1.5, 2.75, 4.0, 5.5, 7.0, 9.0};
  for (const Case& k : cases) {
    hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
    ASSERT_EQ(bmp->Init(k.w, k.h, k.bits), hk::IMAGERESULT_OK);
    std::vector<float> line(static_cast<size_t>(k.w) * static_cast<size_t>(bmp->GetChannelCount()));
    for (int y = 0; y < k.h; ++y) {
      for (size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<float>((i * 2654435761u + static_cast<size_t>(y) * 40503u) % 1000u) / 997.0f;
      bmp->SetLine(y, line.data());
    }
    SampledCross c(bmp);
    std::uint64_t hash = 1469598103934665603ull;
    auto fold = [&hash](const qwColor& col) {
      for (double v : {col.r, col.g, col.b}) {
        std::uint64_t bitsOf;
        std::memcpy(&bitsOf, &v, sizeof bitsOf);
        hash = (hash ^ bitsOf) * 1099511628211ull;
      }
    };
    for (size_t i = 0; i < dirs.size(); ++i) fold(c.sampler.sampleDirection(dirs[i], mips[i % std::size(mips)]));
    for (int face = 0; face < 6; ++face)
      for (int level : {0, 1, 2, 5})
        for (double u : {-0.1, 0.0, 0.02, 0.5, 0.97, 1.0, 1.1})
          for (double v : {-0.1, 0.01, 0.6, 1.0}) fold(c.sampler.sampleFaceBilinear(face, u, v, level));
    EXPECT_EQ(hash, k.want) << k.w << " x " << k.h << ", " << k.bits << " bits";
  }
}
