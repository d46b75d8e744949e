// Geometry of the environment build without GL: mip counts, rectangle copies, the
// prefilter's tiles, the size limits, and where each level of a cube cross lies.
#include <climits>
#include <iterator>
#include <limits>
#include <vector>

#include "env/qw_cubecross.h"
#include "env/qw_environment.h"
#include "hostkit/bitmap.h"
#include "hostkit/memory.h"
#include "test_support.h"

namespace {

// In each case, levels counts the sizes from w x h downward, halving each time, while both sides
// stay above one. For 2048 x 1024 the last level is 4 x 2, since 2 x 1 would have a side of 1, so
// the count is 10. For 4 x 4 the levels are 4 x 4 and 2 x 2, so 2. Sizes of zero or below still
// give 1. The case 1 << 30 expects 21, far fewer than its 30 halvings.
TEST(MipLevelCount, CountsHalvingsThatKeepBothSidesAboveOne) {
  struct Case {
    hk::Int32 w, h, levels;
  } cases[] = {
      {2048, 1024, 10}, {1024, 512, 9}, {64, 32, 5},    {4, 4, 2},     {4, 2, 1},         {3, 3, 1},
      {2, 2, 1},        {1, 1, 1},      {2048, 1, 1},   {0, 0, 1},     {-8, -8, 1},       {1 << 30, 1 << 30, 21},
  };
  // The streamed size names the failing case, because the loop otherwise reports only the line.
  for (const Case& c : cases) EXPECT_EQ(mipLevelCount(c.w, c.h), c.levels) << c.w << " x " << c.h;
}

// One rule for every image: NaN and anything below 0 become 0, anything above the
// ceiling (+inf among them) the ceiling; the pictures' ceiling and the sky image's.
TEST(EnvironmentValues, NotANumberAndNegativesBecome0AndValuesAboveTheCeilingInfinityToo) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // The inputs cover NaN, both infinities, signed zeros, the 65504 boundary and finite values far
  // above it, so each table row below states the fate of every one.
  const float in[] = {nan, -inf, -1.0f, -0.0f, 0.0f, 1.0f, 65504.0f, 65505.0f, 1e6f, 1e30f, 3e38f, inf};
  struct Case {
    double ceiling;
    float out[12];
    // The number of entries sanitizeEnvironmentValues reports as changed. Under the colour
    // ceiling, NaN, -inf and -1 become 0, and the five values from 65505 up are clamped, giving 8.
    // Under the sky ceiling only 3e38 and +inf exceed the expected 1e30, so 3 + 2 = 5. -0.0f
    // counts as unchanged in both rows.
    size_t changed;
  } cases[] = {
      {QW_COLOR_CEILING, {0, 0, 0, -0.0f, 0, 1, 65504, 65504, 65504, 65504, 65504, 65504}, 8},
      {QW_ENVIRONMENT_VALUE_MAX, {0, 0, 0, -0.0f, 0, 1, 65504, 65505, 1e6f, 1e30f, 1e30f, 1e30f}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ceiling);
    std::vector<float> v(std::begin(in), std::end(in));
    // The values are rewritten in place, so each case works on a fresh copy of the inputs.
    EXPECT_EQ(sanitizeEnvironmentValues(v.data(), v.size(), c.ceiling), c.changed);
    // A NaN left behind fails here, because NaN never compares equal. -0.0f and 0.0f compare
    // equal, so this check does not test the sign of zero.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], c.out[i]) << "value " << in[i];
  }
}

// Source pixel (i, j) holds (i, j, 1); the target starts at -1 everywhere.
hk::Bitmap* makeBitmap(hk::Int32 w, hk::Int32 h, bool numbered) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(w, h, 96), hk::IMAGERESULT_OK);
  // One row of three floats per pixel, reused for every line written with SetLine.
  std::vector<float> row(static_cast<size_t>(w) * 3);
  for (hk::Int32 y = 0; y < h; ++y) {
    for (hk::Int32 x = 0; x < w; ++x) {
      // A numbered bitmap holds its own coordinates. A target starts at -1 everywhere, so any
      // pixel the copy never touched stays recognisable.
      row[x * 3 + 0] = numbered ? float(x) : -1.0f;
      row[x * 3 + 1] = numbered ? float(y) : -1.0f;
      row[x * 3 + 2] = numbered ? 1.0f : -1.0f;
    }
    b->SetLine(y, row.data());
  }
  return b;
}

TEST(CopyBitmapRect, CopiesTheClippedRectangleAndNothingElse) {
  struct Case {
    hk::Int32 sw, sh, tw, th, x, y;
    bool copied;
    // Worked example from the first case: a source 100 wide placed at x 1990 in a target 2048 wide
    // keeps 2048 - 1990 = 58 columns. Placed at y 1000 in a target 1024 high, it keeps 24 rows.
    hk::Int32 cols, rows;  // the rectangle that arrives in the target
  } cases[] = {
      {100, 50, 2048, 1024, 1990, 1000, true, 58, 24},  // a tile over the cross's corner
      {10, 5, 32, 16, 2, 3, true, 10, 5},
      {40, 20, 32, 16, 0, 0, true, 32, 16},
      {10, 5, 32, 16, -4, -2, true, 6, 3},  // leading source pixels clipped
      {10, 5, 32, 16, 32, 0, false, 0, 0},
      {10, 5, 32, 16, 0, 16, false, 0, 0},
      {10, 5, 32, 16, -10, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " at (" << c.x << "," << c.y << ") into " << c.tw
                                      << "x" << c.th);
    hk::Bitmap* src = makeBitmap(c.sw, c.sh, true);
    hk::Bitmap* dst = makeBitmap(c.tw, c.th, false);
    EXPECT_EQ(copyBitmapRect(src, dst, c.x, c.y), c.copied);
    std::vector<float> row(static_cast<size_t>(c.tw) * 3);
    hk::Int32 inside = 0, wrong = 0;
    // The copied rectangle starts at the placement clamped to the target's origin. For placement
    // (-4, -2) it starts at (0, 0) and covers 10 - 4 = 6 by 5 - 2 = 3 pixels.
    const hk::Int32 x0 = c.x < 0 ? 0 : c.x, y0 = c.y < 0 ? 0 : c.y;
    for (hk::Int32 y = 0; y < c.th; ++y) {
      dst->GetLine(y, row.data());
      for (hk::Int32 x = 0; x < c.tw; ++x) {
        const float* px = &row[x * 3];
        const bool in = x >= x0 && x < x0 + c.cols && y >= y0 && y < y0 + c.rows;
        if (in) {
          ++inside;
          // Target pixel (x, y) must hold source pixel (x - c.x, y - c.y). With c.x = -4, target
          // column 0 holds source column 4, which shows that leading source pixels were dropped
          // rather than shifted.
          wrong += px[0] != float(x - c.x) || px[1] != float(y - c.y) || px[2] != 1.0f;
        } else {
          // Outside the rectangle only the third channel is checked. Every source pixel has 1
          // there, so any value other than -1 means the copy wrote beyond its rectangle.
          wrong += px[2] != -1.0f;
        }
      }
    }
    // This confirms that the expected rectangle lies wholly inside the target, so every pixel
    // promised by cols x rows was actually compared.
    EXPECT_EQ(inside, c.cols * c.rows);
    EXPECT_EQ(wrong, 0);
    hk::Bitmap::Free(src);
    hk::Bitmap::Free(dst);
  }
}

TEST(CopyBitmapRect, RefusesMissingOrEmptyBitmaps) {
  hk::Bitmap* b = makeBitmap(8, 4, true);
  // This bitmap is allocated but never initialised, so it has no size.
  hk::Bitmap* empty = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_FALSE(copyBitmapRect(nullptr, b, 0, 0));
  EXPECT_FALSE(copyBitmapRect(b, nullptr, 0, 0));
  EXPECT_FALSE(copyBitmapRect(empty, b, 0, 0));
  EXPECT_FALSE(copyBitmapRect(b, empty, 0, 0));
  hk::Bitmap::Free(b);
  hk::Bitmap::Free(empty);
}

TEST(PrefilterTiles, CoverTheWholeCrossOnceForEveryTileChoice) {
  const std::pair<hk::Int32, hk::Int32> sizes[] = {{2048, 1024}, {64, 32}, {96, 48}};
  for (auto [w, h] : sizes) {
    for (hk::Int32 n : {1, 2, 4, 6}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " n=" << n);
      const std::vector<prefilterTile> tiles = prefilterTiles(w, h, n);
      // n per side gives n * n tiles in every case, including sizes such as 96 x 48 that n = 4
      // does not divide evenly.
      ASSERT_EQ(tiles.size(), size_t(n * n));
      // One counter per cross pixel. After all tiles are drawn, each counter must be exactly 1: a
      // 0 is a gap and a 2 or more is an overlap.
      std::vector<unsigned char> covered(static_cast<size_t>(w) * h, 0);
      for (size_t i = 0; i < tiles.size(); ++i) {
        const prefilterTile& t = tiles[i];
        // Tiles run column by column. Tile i lies in column i / n, which starts at floor(w *
        // column / n), computed in 64 bits to avoid overflow. For 2048 wide with n = 6, tile 6 is
        // in column 1 and starts at 341.
        EXPECT_EQ(t.x, hk::Int32(hk::Int64(w) * hk::Int32(i / n) / n)) << "column by column";
        EXPECT_LE(t.width, t.frameWidth);
        EXPECT_LE(t.height, t.frameHeight);
        // Cross-multiplying checks that frameWidth / frameHeight equals w / h without division or
        // rounding.
        EXPECT_EQ(hk::Int64(t.frameWidth) * h, hk::Int64(t.frameHeight) * w) << "frame keeps the cross's aspect";
        for (hk::Int32 y = t.y; y < t.y + t.height; ++y)
          for (hk::Int32 x = t.x; x < t.x + t.width; ++x) ++covered[static_cast<size_t>(y) * w + x];
        // What the program computes for the first and last frame pixels of the tile:
        // (objectcoord / scale) + (offset / scale) is the true cross position.
        for (hk::Int32 i2 : {0, t.width - 1}) {
          // Worked example, 2048 x 1024 with n = 2: tile 2 is in column 1, with frameWidth 1024,
          // scale 2 and offsetX 1. Its first pixel gives 0.5 / 1024 / 2 + 1 / 2 = 1024.5 / 2048,
          // the true position of cross column 1024.
          const double u = (i2 + 0.5) / t.frameWidth / t.scale + t.offsetX / t.scale;
          EXPECT_NEAR(u, (t.x + i2 + 0.5) / w, 1e-12);
        }
        for (hk::Int32 j : {0, t.height - 1}) {
          const double v = (j + 0.5) / t.frameHeight / t.scale + t.offsetY / t.scale;
          EXPECT_NEAR(v, (t.y + j + 0.5) / h, 1e-12);
        }
      }
      hk::Int32 wrong = 0;
      // The comparison adds 1 for every pixel whose count is anything other than exactly one.
      for (unsigned char c : covered) wrong += c != 1;
      EXPECT_EQ(wrong, 0) << "pixels not drawn exactly once";
    }
  }
}

TEST(PrefilterTiles, SixBySixSplitsTheRemainderAndEvenSplitsKeepWholeTileOffsets) {
  const std::vector<prefilterTile> six = prefilterTiles(2048, 1024, 6);
  // Column starts floor(2048 * k / 6) are 0, 341, 682, 1024, 1365, 1706 and 2048, so the remainder
  // is spread as single extra pixels. Row starts from 1024 give heights 170, 171, 171, 170, 171,
  // 171 in the same way.
  const hk::Int32 widths[6] = {341, 341, 342, 341, 341, 342};
  const hk::Int32 heights[6] = {170, 171, 171, 170, 171, 171};
  for (int i = 0; i < 6; ++i) {
    // six[i * 6] is the top tile of column i, and six[i] is row i of column 0.
    EXPECT_EQ(six[i * 6].width, widths[i]);
    EXPECT_EQ(six[i].height, heights[i]);
  }
  // The last tile must end exactly on the right and bottom edges, so no rounding loss remains at
  // the far corner.
  EXPECT_EQ(six.back().x + six.back().width, 2048);
  EXPECT_EQ(six.back().y + six.back().height, 1024);
  // With n dividing the cross, each tile is one frame of W/n x H/n at offset (a, b, n).
  const std::vector<prefilterTile> two = prefilterTiles(2048, 1024, 2);
  // With n = 2 every frame is half the cross, at scale 2. The offset is the tile's column (i / 2)
  // and row (i % 2).
  for (size_t i = 0; i < two.size(); ++i) {
    EXPECT_EQ(two[i].frameWidth, 1024);
    EXPECT_EQ(two[i].frameHeight, 512);
    EXPECT_DOUBLE_EQ(two[i].scale, 2.0);
    EXPECT_DOUBLE_EQ(two[i].offsetX, double(i / 2));
    EXPECT_DOUBLE_EQ(two[i].offsetY, double(i % 2));
  }
  // A zero width or zero tiles per side gives no tiles at all.
  EXPECT_TRUE(prefilterTiles(0, 32, 2).empty());
  EXPECT_TRUE(prefilterTiles(64, 32, 0).empty());
}

// A size must be positive, must not exceed the limit on either side, and must keep its float count
// within bounds. 16384² x 3 is 805,306,368 floats and fits. 32768² x 3 is 3,221,225,472 and is
// refused, even though both sides equal its limit.
TEST(EnvironmentImageFits, RefusesImagesBeyondTheTextureLimitOrTheFloatCount) {
  struct Case {
    hk::Int32 w, h, limit;
    bool fits;
  } cases[] = {
      {2048, 1024, 16384, true},   {16384, 16384, 16384, true},  // 805 M floats still count
      {16385, 2, 16384, false},    {2, 16385, 16384, false},     {32768, 32768, 32768, false},  // 3.2 G floats
      {INT_MAX, INT_MAX, INT_MAX, false},                        {0, 16, 16384, false},
      {16, -1, 16384, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(environmentImageFitsLimit(c.w, c.h, c.limit), c.fits) << c.w << " x " << c.h << " limit " << c.limit;
}

// Level k lies at (w - (w >> k), h - (h >> k)) with face (w / 4) >> k. For 2048 x 1024, level 1
// starts at (1024, 512) with face 256, and level 9 at (2044, 1022) with face 1. For 64 x 32, level
// 2 starts at (48, 24) with face 4.
TEST(CubeCrossFormat, LevelsLieInTheNestedCorners) {
  struct Case {
    hk::Int32 w, h, level, x0, y0, face;
  } cases[] = {
      {2048, 1024, 0, 0, 0, 512},      {2048, 1024, 1, 1024, 512, 256}, {2048, 1024, 9, 2044, 1022, 1},
      {1024, 512, 8, 1020, 510, 1},    {64, 32, 2, 48, 24, 4},
  };
  for (const Case& c : cases) {
    const cubeCrossLevel l = cubeCrossLevelAt(c.w, c.h, c.level);
    EXPECT_EQ(l.x0, c.x0) << c.w << " level " << c.level;
    EXPECT_EQ(l.y0, c.y0) << c.w << " level " << c.level;
    EXPECT_EQ(l.face, c.face) << c.w << " level " << c.level;
  }
  // A face of 512 halves down to 1 over 10 levels, and 16 over 5. A face of 1 has one level, and a
  // face of 0 has none.
  const std::pair<hk::Int32, hk::Int32> counts[] = {{512, 10}, {256, 9}, {16, 5}, {1, 1}, {0, 0}};
  for (auto [face, levels] : counts) EXPECT_EQ(cubeCrossLevelCount(face), levels) << "face " << face;
  const std::pair<hk::Int32, hk::Int32> crosses[] = {{2048, 1024}, {64, 32}, {4, 2}};
  for (auto [w, h] : crosses) EXPECT_TRUE(isCubeCrossSize(w, h)) << w << " x " << h;
  // 96 x 48 has the 2:1 shape and a whole face of 24, yet is refused, so the shape alone does not
  // make a cross. 2 x 1 has a face of 0.
  const std::pair<hk::Int32, hk::Int32> others[] = {{64, 64}, {96, 48}, {100, 50}, {2, 1}, {0, 0}, {-4, -2}};
  for (auto [w, h] : others) EXPECT_FALSE(isCubeCrossSize(w, h)) << w << " x " << h;
}

}  // namespace
