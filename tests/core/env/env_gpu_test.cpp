// The environment build on real GL (the host's viewport context), at small sizes:
// prefiltered and irradiance crosses, their upload as cube maps, and what a GL lookup
// in those cube maps returns.
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "env/qw_cubecross.h"
#include "env/qw_environment.h"
#include "gl/qw_gl.h"
#include "gl/qw_gpurender.h"
#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/viewport.h"
#include "quartzwick_prefs.h"
#include "test_support.h"

namespace {

using Vec3 = std::array<double, 3>;
using Rgb = std::array<float, 3>;
using EnvFn = std::function<Vec3(const Vec3&)>;

constexpr double kPi = 3.14159265358979323846;
constexpr hk::Int32 kEnvW = 128, kEnvH = 64;     // source image
// Both crosses are 64 x 32, with a face of 64 / 4 = 16 and therefore levels of 16, 8, 4, 2 and 1
// pixels.
constexpr hk::Int32 kCrossW = 64, kCrossH = 32;  // crosses under test (face 16)

Vec3 normalized(const Vec3& v) {
  // Directions are divided by their length, so callers may pass unnormalised vectors such as (1,
  // 1, 1).
  const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / l, v[1] / l, v[2] / l};
}

// An environment that tells directions apart: colour 0.5 + 0.5 d.
Vec3 colourByDirection(const Vec3& d) { return {0.5 + 0.5 * d[0], 0.5 + 0.5 * d[1], 0.5 + 0.5 * d[2]}; }
// A constant environment, so any correct filtering at any level, tile split or lookup must return
// 0.5.
Vec3 uniformHalf(const Vec3&) { return {0.5, 0.5, 0.5}; }

// Equirectangular image: s = 1 - (pi + atan2(z, x)) / 2pi, t = acos(y) / pi, t = 0 on top.
std::vector<float> makeEquirect(const EnvFn& env) {
  std::vector<float> rgb(static_cast<size_t>(kEnvW) * kEnvH * 3);
  for (int j = 0; j < kEnvH; ++j) {
    for (int i = 0; i < kEnvW; ++i) {
      // Rows map to the polar angle from 0 at the top to pi at the bottom, at pixel centres, so
      // row 0 lies near +y.
      const double theta = (j + 0.5) / kEnvH * kPi;
      // Columns run phi from pi down to -pi. Column 0 lies near -x. Column 64 gives phi = pi - 2pi
      // * 64.5 / 128 ≈ -0.025, which is near +x.
      const double phi = kPi - 2.0 * kPi * (i + 0.5) / kEnvW;
      const Vec3 c = env({std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)});
      for (int k = 0; k < 3; ++k) rgb[(static_cast<size_t>(j) * kEnvW + i) * 3 + k] = static_cast<float>(c[k]);
    }
  }
  return rgb;
}

// The source image at the equirectangular position of d, filtered as the GPU filters the
// base texture at level 0 (bilinear, repeating in both directions).
Vec3 sampleEquirect(const std::vector<float>& rgb, const Vec3& d) {
  // This is the inverse of makeEquirect's column mapping. Both reduce to s = 1/2 - phi / 2pi, with
  // phi = atan2(z, x).
  const double s = 1.0 - (kPi + std::atan2(d[2], d[0])) / (2.0 * kPi);
  // The clamp keeps acos within its domain when rounding pushes a component of y slightly past ±1.
  const double t = std::acos(std::fmax(-1.0, std::fmin(1.0, d[1]))) / kPi;
  // Subtracting half a texel moves the coordinates onto texel centres, so floor picks the
  // lower-left of the four texels to blend.
  const double u = s * kEnvW - 0.5, v = t * kEnvH - 0.5;
  const int i0 = static_cast<int>(std::floor(u)), j0 = static_cast<int>(std::floor(v));
  const double fu = u - i0, fv = v - j0;
  auto at = [&](int i, int j, int k) {
    // Indices wrap in both directions, as the repeat filtering named above does at the seam and at
    // the poles.
    i = ((i % kEnvW) + kEnvW) % kEnvW;
    j = ((j % kEnvH) + kEnvH) % kEnvH;
    return double(rgb[(static_cast<size_t>(j) * kEnvW + i) * 3 + k]);
  };
  Vec3 out{};
  for (int k = 0; k < 3; ++k)
    out[k] = (1 - fv) * ((1 - fu) * at(i0, j0, k) + fu * at(i0 + 1, j0, k)) +
             fv * ((1 - fu) * at(i0, j0 + 1, k) + fu * at(i0 + 1, j0 + 1, k));
  return out;
}

// Direction held by a level-0 pixel of a cross, per cell (st from -1 to 1 across it).
Vec3 crossPixelDirection(int x, int y, int w, int h) {
  // f is the face size and (cx, cy) the cell. sx and sy run from -1 to 1 across the cell at pixel
  // centres. For f = 16 and x = 0, sx = 0.5 / 16 * 2 - 1 = -0.9375.
  const int f = w / 4;
  const int cx = x / f, cy = y / f;
  const double sx = ((x % f) + 0.5) / f * 2.0 - 1.0, sy = ((y % f) + 0.5) / f * 2.0 - 1.0;
  (void)h;
  // Row 0 holds the cells for +x, -z, -x and +z, and row 1 holds +y and -y. The last two cells of
  // row 1 are empty, so callers must stay within the six face cells.
  static const std::function<Vec3(double, double)> cells[2][4] = {
      {[](double a, double b) { return Vec3{1, -b, -a}; }, [](double a, double b) { return Vec3{-a, -b, -1}; },
       [](double a, double b) { return Vec3{-1, -b, a}; }, [](double a, double b) { return Vec3{a, -b, 1}; }},
      {[](double a, double b) { return Vec3{-a, 1, -b}; }, [](double a, double b) { return Vec3{-a, -1, b}; },
       nullptr, nullptr}};
  return normalized(cells[cy][cx](sx, sy));
}

Rgb pixelAt(const hk::Bitmap* b, int x, int y) {
  Rgb px{};
  // Reads one pixel as three floats, whatever the bitmap's own layout.
  b->GetPixelCnt(x, y, 1, px.data(), hk::PIXELFORMAT_RGB_F32);
  return px;
}

class EnvGpuTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // GL entry points are loaded only after the viewport context is current. A failed ASSERT ends
    // SetUp, so no test body runs without GL.
    ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
    ASSERT_EQ(qwLoadGL(), 0);
  }
  void TearDown() override {
    // Deletes every cube map that upload() recorded during the test.
    for (GLuint& cube : cubes_) glDeleteTextures(1, &cube);
    HostTest::TearDown();
  }

  void setTilePreference(hk::Int32 value) {
    // The preference is written into a container that replaces the plugin's settings. The tile
    // test below uses 0 for one tile and 3 for 6 x 6 tiles.
    hk::Container prefs(ID_QW_PREFS_CONTAINER);
    prefs.SetInt32(QW_PREFS_PREFILTER_TILES, value);
    hk::GetWorldPluginSettings()->SetContainer(ID_QW_PREFS_CONTAINER, prefs);
  }

  // Both crosses of an environment, built as the scene hook builds them (own context,
  // released before the upload).
  struct Maps {
    hk::Bitmap* prefiltered = nullptr;
    hk::Bitmap* irradiance = nullptr;
  };
  Maps build(const std::vector<float>& equirect, bool withIrradiance = true) {
    // irradiance stays null unless it is requested.
    Maps maps;
    qw_GPURender gpu;
    EXPECT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
    // The source goes up as a mipmapped texture in the build's own context. Both crosses are
    // computed from that texture before the context is released.
    const hk::UInt32 base = gpu.getMipmappedTexture("Base", equirect.data(), kEnvW, kEnvH);
    EXPECT_NE(base, 0u);
    if (withIrradiance) maps.irradiance = computeIrradiance(gpu, base, kCrossW, kCrossH);
    maps.prefiltered = prefilterEnvironment(gpu, base, kEnvW, kEnvH, 10, kCrossW, kCrossH);
    // The context is released before returning, so the crosses' upload and lookups happen in the
    // test's viewport context.
    gpu.releaseGL();
    return maps;
  }
  void release(Maps& maps) {
    hk::Bitmap::Free(maps.prefiltered);
    hk::Bitmap::Free(maps.irradiance);
  }

  GLuint upload(hk::Bitmap* cross) {
    // A zero result means refusal. Only real textures are recorded, so TearDown deletes nothing it
    // did not get.
    const GLuint cube = createCubeMapFromCross(cross);
    if (cube) cubes_.push_back(cube);
    return cube;
  }

  // GL lookups of a cube map through a 1 x 1 pass of our own.
  std::vector<Rgb> lookup(GLuint cube, const std::vector<Vec3>& directions, double lod) {
    // A small program samples the cube map along uDir at an explicit level of detail. It draws
    // once into a 1 x 1 framebuffer for each direction and reads that pixel back.
    std::vector<Rgb> out;
    qw_GPURender gpu;
    EXPECT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
    EXPECT_TRUE(gpu.beginProgram(900));
    gpu.addInOut(QW_STAGE_VERTEX, "iposition", GLSL_TYPE_VEC3, QW_DECL_IN);
    gpu.addMainLine(QW_STAGE_VERTEX, "gl_Position = vec4(iposition, 1.0);");
    gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor", GLSL_TYPE_VEC4, QW_DECL_OUT);
    gpu.addUniform("uDir", GLSL_TYPE_VEC3, 1);
    gpu.addUniform("uLod", GLSL_TYPE_FLOAT, 1);
    // The sampler is declared as a raw line through addFunction.
    gpu.addFunction(QW_STAGE_FRAGMENT, "uniform samplerCube cube;");  // the builder has no cube type
    gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor = vec4(textureLod(cube, uDir, uLod).rgb, 1.0);");
    EXPECT_TRUE(gpu.buildProgram());
    gpu.useProgram();
    // The result is the colour texture's name, or negative on failure. It is deleted after the
    // loop.
    const hk::Int32 color = gpu.createFBO(1, 1, false);
    EXPECT_GE(color, 0);
    for (const Vec3& d : directions) {
      // Each direction is a separate draw and readback. The program, the uniforms and unit 7's
      // binding are set anew before every draw.
      gpu.useProgram();
      gpu.setVec3(gpu.uniformLocation("uDir"), d[0], d[1], d[2]);
      gpu.setFloat(gpu.uniformLocation("uLod"), lod);
      gpu.setInt(gpu.uniformLocation("cube"), 7);
      glActiveTexture(GL_TEXTURE7);
      glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
      EXPECT_TRUE(gpu.drawFullScreen(true));
      hk::Bitmap* read = gpu.fboToBitmap();
      // A failed readback yields -1 in each channel, which fails every closeness check that
      // follows.
      out.push_back(read ? pixelAt(read, 0, 0) : Rgb{-1, -1, -1});
      hk::Bitmap::Free(read);
    }
    GLuint tex = static_cast<GLuint>(color);
    glDeleteTextures(1, &tex);
    // The cube binding and the active unit 0 are restored after the lookups.
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
    glActiveTexture(GL_TEXTURE0);
    return out;
  }

  // Largest distance of any pixel of the cross from `value`.
  static double maxDeviation(const hk::Bitmap* b, float value) {
    double worst = 0.0;
    std::vector<float> row(static_cast<size_t>(b->GetBw()) * 3);
    for (int y = 0; y < b->GetBh(); ++y) {
      b->GetLine(y, row.data());
      // A non-finite value counts as 1e9, so a single NaN or infinity fails any threshold.
      for (float v : row) worst = std::fmax(worst, std::isfinite(v) ? std::fabs(v - value) : 1e9);
    }
    return worst;
  }

  std::vector<GLuint> cubes_;
};

// The six axes in the order +x, -x, +y, -y, +z, -z. The results of lookup follow the same order.
const std::vector<Vec3> kAxes = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};

TEST_F(EnvGpuTest, UniformEnvironmentGivesUniformCrossesForEveryTileChoice) {
  const std::vector<float> half = makeEquirect(uniformHalf);
  // Every preference from 0 to 3 must give the same uniform result. Irradiance is built only for
  // preference 1.
  for (hk::Int32 preference : {0, 1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "tile preference " << preference);
    setTilePreference(preference);
    // The live allocation count must return to this value once both crosses are freed, so that the
    // build itself leaves nothing allocated.
    const size_t liveBefore = hk::LiveAllocationCount();
    Maps maps = build(half, preference == 1);
    ASSERT_NE(maps.prefiltered, nullptr);
    // The cross must have the same bitmap type 96 that the tests use with Init.
    EXPECT_EQ(maps.prefiltered->GetBt(), 96);
    EXPECT_EQ(maps.prefiltered->GetBw(), kCrossW);
    EXPECT_EQ(maps.prefiltered->GetBh(), kCrossH);
    // Every pixel, the last columns and rows of the cross included.
    EXPECT_LT(maxDeviation(maps.prefiltered, 0.5f), 0.005);
    if (maps.irradiance) {
      EXPECT_LT(maxDeviation(maps.irradiance, 0.5f), 0.005);
    }
    release(maps);
    EXPECT_EQ(hk::LiveAllocationCount(), liveBefore) << "the build leaves nothing allocated";
  }
}

TEST_F(EnvGpuTest, UniformEnvironmentLooksUpAsUniformCubeMaps) {
  Maps maps = build(makeEquirect(uniformHalf));
  ASSERT_NE(maps.prefiltered, nullptr);
  ASSERT_NE(maps.irradiance, nullptr);
  std::vector<Vec3> directions = kAxes;
  directions.push_back(normalized({1, 1, 1}));
  directions.push_back(normalized({-0.3, 0.8, -0.5}));
  for (hk::Bitmap* cross : {maps.prefiltered, maps.irradiance}) {
    const GLuint cube = upload(cross);
    ASSERT_NE(cube, 0u);
    // LOD 0 reads the 16-pixel faces. LOD 2.5 blends the 4- and 2-pixel levels, so the mip chain
    // is checked as well.
    for (double lod : {0.0, 2.5}) {
      const std::vector<Rgb> got = lookup(cube, directions, lod);
      for (size_t i = 0; i < got.size(); ++i)
        for (float c : got[i]) EXPECT_NEAR(c, 0.5f, 0.005f) << "direction " << i << " lod " << lod;
    }
  }
  release(maps);
}

TEST_F(EnvGpuTest, LevelZeroOfThePrefilteredCrossReproducesTheSourceImage) {
  const std::vector<float> equirect = makeEquirect(colourByDirection);
  Maps maps = build(equirect, false);
  ASSERT_NE(maps.prefiltered, nullptr);
  // Cell centres point along the axes of the cell table.
  struct Cell {
    int cx, cy;
    Vec3 axis;
  } cells[] = {{0, 0, {1, 0, 0}},  {1, 0, {0, 0, -1}}, {2, 0, {-1, 0, 0}},
               {3, 0, {0, 0, 1}},  {0, 1, {0, 1, 0}},  {1, 1, {0, -1, 0}}};
  const int f = kCrossW / 4;
  for (const Cell& c : cells) {
    // The pixel at f / 2 = 8 sits at st = 8.5 / 16 * 2 - 1 = 0.0625, slightly off the exact axis,
    // hence the wider tolerance of 0.05.
    const Rgb got = pixelAt(maps.prefiltered, c.cx * f + f / 2, c.cy * f + f / 2);
    const Vec3 want = colourByDirection(c.axis);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 0.05) << "cell " << c.cx << "," << c.cy;
  }
  // Every level-0 face pixel holds the source image at its direction's position.
  int wrong = 0;
  // The first f rows hold four cells and the next f rows hold two. This stays inside the six face
  // cells that crossPixelDirection can resolve.
  for (int y = 0; y < 2 * f; ++y) {
    for (int x = 0; x < (y < f ? 4 : 2) * f; ++x) {
      const Rgb got = pixelAt(maps.prefiltered, x, y);
      const Vec3 want = sampleEquirect(equirect, crossPixelDirection(x, y, kCrossW, kCrossH));
      // Every channel beyond 0.01 from the filtered source counts as one mismatch.
      for (int k = 0; k < 3; ++k) wrong += std::fabs(got[k] - want[k]) > 0.01;
    }
  }
  EXPECT_EQ(wrong, 0);
  release(maps);
}

TEST_F(EnvGpuTest, RougherLevelsAverageWiderLobes) {
  // With colour 0.5 + 0.5 d, a lobe around direction n averages red to 0.5 + 0.5 n.x c,
  // where c, the lobe's mean cosine, is 1 for a mirror and falls as the lobe widens.
  Maps maps = build(makeEquirect(colourByDirection), false);
  ASSERT_NE(maps.prefiltered, nullptr);
  std::vector<double> c;
  for (int k = 0; k <= 4; ++k) {
    // Level k has a face of 16 >> k (16, 8, 4, 2, 1). It starts at (64 - (64 >> k), 32 - (32 >>
    // k)), the same nesting as the geometry test.
    const int f = (kCrossW / 4) >> k;
    const int x0 = kCrossW - (kCrossW >> k), y0 = kCrossH - (kCrossH >> k);
    // For f = 16, st = 8.5 / 16 * 2 - 1 = 0.0625. For f = 1, f / 2 is 0 and st = 0, so n is
    // exactly +x.
    const double st = (f / 2 + 0.5) / f * 2.0 - 1.0;  // cell (0,0) holds (1, -st.y, -st.x)
    const Vec3 n = normalized({1.0, -st, -st});
    // This solves red = 0.5 + 0.5 n.x c for c, the lobe's mean cosine at level k.
    c.push_back((pixelAt(maps.prefiltered, x0 + f / 2, y0 + f / 2)[0] - 0.5) / (0.5 * n[0]));
  }
  // Level 0 is the mirror level, so its lobe reproduces the direction and c is close to 1.
  EXPECT_NEAR(c[0], 1.0, 0.01);
  // From level 2 on, each level's c must drop by more than 0.005 below the previous one. Level 1
  // is not compared with level 0.
  for (int k = 2; k <= 4; ++k) EXPECT_LT(c[k], c[k - 1] - 0.005) << "level " << k;
  EXPECT_GT(c[4], 0.5);
  release(maps);
}

TEST_F(EnvGpuTest, UnevenTilesComputeEachPixelAtItsTruePosition) {
  const std::vector<float> equirect = makeEquirect(colourByDirection);
  setTilePreference(0);  // one tile
  Maps whole = build(equirect, false);
  setTilePreference(3);  // 6 x 6 tiles of 10 or 11 by 5 or 6 pixels
  Maps tiled = build(equirect, false);
  ASSERT_NE(whole.prefiltered, nullptr);
  ASSERT_NE(tiled.prefiltered, nullptr);
  // Beyond level 4 the faces are below one pixel and pixel centres fall on cell edges,
  // where either side is right; that corner is left out.
  const int cornerX = kCrossW - kCrossW / 32, cornerY = kCrossH - kCrossH / 32;
  int wrong = 0;
  for (int y = 0; y < kCrossH; ++y)
    for (int x = 0; x < kCrossW; ++x) {
      if (x >= cornerX && y >= cornerY) continue;
      const Rgb a = pixelAt(whole.prefiltered, x, y), b = pixelAt(tiled.prefiltered, x, y);
      // The negated comparison also counts NaN as a mismatch.
      for (int k = 0; k < 3; ++k) wrong += !(std::fabs(a[k] - b[k]) < 0.01);
    }
  EXPECT_EQ(wrong, 0);
  release(whole);
  release(tiled);
}

TEST_F(EnvGpuTest, CubeLookupReturnsTheEnvironmentTurnedHalfAboutY) {
  Maps maps = build(makeEquirect(colourByDirection), false);
  ASSERT_NE(maps.prefiltered, nullptr);
  const GLuint cube = upload(maps.prefiltered);
  ASSERT_NE(cube, 0u);
  const std::vector<Rgb> got = lookup(cube, kAxes, 0.0);
  for (size_t i = 0; i < kAxes.size(); ++i) {
    const Vec3& d = kAxes[i];
    // Each axis must return the colour of the direction with x and z negated, that is, the
    // environment turned half a turn about y.
    const Vec3 want = colourByDirection({-d[0], d[1], -d[2]});
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(got[i][k], want[k], 0.02) << "lookup (" << d[0] << "," << d[1] << "," << d[2] << ")";
  }
  release(maps);
}

// Cross pixel (x, y) holds (x, y, 7), so each face image tells where it was read from.
hk::Bitmap* numberedCross(int w, int h) {
  // The third channel of 7 tells copied texels apart from texels that hold zeros.
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(w, h, 96), hk::IMAGERESULT_OK);
  std::vector<float> row(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      row[x * 3] = float(x);
      row[x * 3 + 1] = float(y);
      row[x * 3 + 2] = 7.0f;
    }
    b->SetLine(y, row.data());
  }
  return b;
}

TEST_F(EnvGpuTest, CubeMapLevelsAndFacesComeFromTheirCells) {
  struct Case {
    int w, h, levels;
  } cases[] = {{64, 32, 5}, {128, 64, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    hk::Bitmap* cross = numberedCross(c.w, c.h);
    // Seamless filtering is switched off first, so the check after the upload shows that the
    // upload switches it on.
    glDisable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
    const GLuint cube = upload(cross);
    ASSERT_NE(cube, 0u);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP, &bound);
    EXPECT_EQ(GLuint(bound), cube) << "the new cube map stays bound";
    EXPECT_EQ(glIsEnabled(GL_TEXTURE_CUBE_MAP_SEAMLESS), GL_TRUE);
    for (int k = 0; k <= c.levels; ++k) {
      GLint width = -1;
      // At k == levels the width must be 0, which shows no level beyond the chain was defined.
      glGetTexLevelParameteriv(GL_TEXTURE_CUBE_MAP_POSITIVE_X, k, GL_TEXTURE_WIDTH, &width);
      EXPECT_EQ(width, k < c.levels ? (c.w / 4) >> k : 0) << "level " << k;
      if (k == c.levels) break;
      const int f = (c.w / 4) >> k;
      const int x0 = c.w - (c.w >> k), y0 = c.h - (c.h >> k);
      std::vector<float> face(static_cast<size_t>(f) * f * 3);
      for (const cubeCrossCell& cell : kCubeCrossCells) {
        // Each cell's face is read back at level k through that cell's GL target.
        glGetTexImage(cell.glTarget, k, GL_RGB, GL_FLOAT, face.data());
        int wrong = 0;
        for (int i = 0; i < f; ++i)
          for (int j = 0; j < f; ++j) {
            const float* px = &face[(static_cast<size_t>(i) * f + j) * 3];
            // Texel row i, column j must come from cross pixel (x0 + cx * f + j, y0 + cy * f + i),
            // copied without flip or rotation. For 64 x 32 at level 1, cell (1, 0) has f = 8 and
            // origin (32, 16), so its first texel holds (40, 16).
            wrong += px[0] != float(x0 + cell.cx * f + j) || px[1] != float(y0 + cell.cy * f + i) || px[2] != 7.0f;
          }
        EXPECT_EQ(wrong, 0) << "level " << k << " cell " << cell.cx << "," << cell.cy;
      }
    }
    hk::Bitmap::Free(cross);
  }
}

TEST_F(EnvGpuTest, CrossesOfOtherShapesAreRefusedWithoutATexture) {
  struct Case {
    int w, h;
    bool line;  // small ones are refused silently
  } cases[] = {{64, 64, true}, {96, 48, true}, {100, 50, true}, {48, 32, true}, {10, 5, false}, {12, 10, false},
               {16, 8, false}};
  // Unbinding first lets the check after each refusal show that nothing was left bound.
  glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
  for (const Case& c : cases) {
    // Only the console lines added by this one call are counted.
    const size_t linesBefore = hk::GetRecords().console.size();
    hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
    ASSERT_EQ(b->Init(c.w, c.h, 96), hk::IMAGERESULT_OK);
    EXPECT_EQ(createCubeMapFromCross(b), 0u) << c.w << " x " << c.h;
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(hk::GetRecords().console.size() - linesBefore, c.line ? 1u : 0u) << c.w << " x " << c.h;
    hk::Bitmap::Free(b);
  }
  // A null bitmap is refused as well.
  EXPECT_EQ(createCubeMapFromCross(nullptr), 0u);
}

TEST_F(EnvGpuTest, ImagesBeyondTheGLTextureLimitAreRefusedWithOneLine) {
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  ASSERT_GT(maxSize, 0);
  // A size exactly at the GL limit is accepted without writing any console line.
  EXPECT_TRUE(environmentImageFits(maxSize, 1));
  EXPECT_TRUE(hk::GetRecords().console.empty());
  EXPECT_FALSE(environmentImageFits(maxSize + 1, 8));
  EXPECT_FALSE(environmentImageFits(8, maxSize + 1));
  EXPECT_FALSE(environmentImageFits(0, 8));
  // Each of the three refusals writes exactly one line.
  ASSERT_EQ(hk::GetRecords().console.size(), 3u);
  // The first line names the refused size as width x height.
  EXPECT_NE(hk::GetRecords().console[0].find(std::to_string(maxSize + 1) + " x 8"), std::string::npos);
}

}  // namespace
