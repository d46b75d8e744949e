// Shared colour, bitmap and string helpers.
#include <cmath>
#include <limits>

#include "hostkit/bitmap.h"
#include "hostkit/memory.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

TEST(ColourHelpers, SrgbCurveBothWays) {
  struct Case {
    double in, toLinear, toSrgb;
  };
  // Expected values use the same formulas as the curve: 0.04 takes the linear branch of
  // srgbToLinear (0.04 / 12.92) but the power branch of linearToSrgb, whose own threshold is
  // 0.0031308, and 2.0 takes the power branch both ways with no clamping.
  const Case cases[] = {
      {0.0, 0.0, 0.0},
      {1.0, 1.0, 1.0},
      {0.5, 0.214041140, 0.735356983},
      {0.04045, std::pow((0.04045 + 0.055) / 1.055, 2.4), 1.055 * std::pow(0.04045, 1 / 2.4) - 0.055},
      {0.04, 0.04 / 12.92, 1.055 * std::pow(0.04, 1 / 2.4) - 0.055},
      {0.0031308, 0.0031308 / 12.92, 12.92 * 0.0031308},
      {-0.2, -0.2 / 12.92, -0.2},
      {2.0, std::pow(2.055 / 1.055, 2.4), 1.055 * std::pow(2.0, 1 / 2.4) - 0.055},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(srgbToLinear(c.in), c.toLinear, 1e-9) << c.in;
    EXPECT_NEAR(linearToSrgb(c.in), c.toSrgb, 1e-9) << c.in;
  }
  // The colour overload converts each channel on its own: 0.5 becomes about 0.21404, while 1 and 0
  // pass through exactly.
  const qwColor lin = srgbToLinear(qwColor{0.5, 1.0, 0.0});
  EXPECT_NEAR(lin.r, 0.21404, 1e-5);
  EXPECT_EQ(lin.g, 1.0);
  EXPECT_EQ(lin.b, 0.0);
  // The 0.04045 threshold takes the power branch, which is continuous with the linear one.
  EXPECT_NEAR(srgbToLinear(0.04045), 0.04045 / 12.92, 1e-6);
}

TEST(ColourHelpers, MixClampsItsFactor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double t, expected;
  };
  // The factor is clamped to [0, 1] before mixing 2 toward 4: 0.25 gives 2 + 0.25 * 2 = 2.5, 1.5
  // and -1 pin to the ends, and NaN comes out as the far end, 4.
  const Case cases[] = {{1.5, 4}, {1.0, 4}, {-1, 2}, {0.0, 2}, {0.25, 2.5}, {nan, 4}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(mixClamped(2, 4, c.t), c.expected) << c.t;
}

TEST(CodeMappings, BakeStateAndPolygonFlags) {
  // Codes 2 and 3 map to themselves; every other code shown, including 0, 4 and negatives, falls
  // back to 1.
  const std::pair<hk::Int32, hk::Int32> states[] = {{2, 2}, {3, 3}, {1, 1}, {0, 1}, {4, 1}, {-2, 1}};
  for (auto [in, out] : states) EXPECT_EQ(bakeStateFromCode(in), out) << in;

  // Polygon index n reads flags[n], whose bits 1, 2 and 4 select outputs 0, 1 and 2, so index 4
  // with flag 7 sets all three.
  const unsigned char flags[] = {0, 1, 2, 4, 7};
  struct Case {
    bool hasPolygon;
    hk::Int32 index;
    hk::Int32 expected[3];
  };
  const Case cases[] = {
      {true, 1, {1, 9, 9}}, {true, 2, {9, 1, 9}}, {true, 3, {9, 9, 1}}, {true, 4, {1, 1, 1}},
      {true, 0, {9, 9, 9}}, {true, 5, {9, 9, 9}}, {true, -1, {9, 9, 9}}, {false, 4, {9, 9, 9}},
  };
  for (const Case& c : cases) {
    // The 9s act as a sentinel: outputs whose bit is clear, out-of-range indices (5, -1) and the
    // no-polygon case must leave them unwritten.
    hk::Int32 out[3] = {9, 9, 9};
    polygonFlagBits(5, flags, c.hasPolygon, c.index, out);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], c.expected[i]) << "polygon " << c.index << " output " << i;
  }
}

TEST(StringHelpers, RoundTrip) {
  // Empty and non-ASCII text must come back unchanged from the round trip through the host string
  // type.
  for (const char* s : {"", "QuartzWick", "ünïcödé text"}) {
    EXPECT_EQ(toStdString(toHostString(s)), s);
  }
}

// ---- bitmaps ----

hk::Bitmap* makeBitmap(hk::Int32 w, hk::Int32 h, hk::Int32 bits, float base) {
  // Each value is base + 0.001 per row + 0.01 per slot, so every row and channel differs; with
  // base 1, row 2, slot 3 holds 1.032.
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(w, h, bits), hk::IMAGERESULT_OK);
  const hk::Int32 ch = b->GetChannelCount();
  std::vector<float> line(static_cast<size_t>(w) * ch);
  for (hk::Int32 y = 0; y < h; ++y) {
    for (size_t i = 0; i < line.size(); ++i) line[i] = base + y * 0.001f + static_cast<float>(i) * 0.01f;
    b->SetLine(y, line.data());
  }
  return b;
}

TEST(CopyFloatBitmap, RefusesDifferentSizesAndWritesNothing) {
  hk::Bitmap* src = makeBitmap(640, 480, 128, 1.0f);
  hk::Bitmap* dst = makeBitmap(640, 481, 128, 5.0f);
  // An unchanged version after the refused copy is taken as proof that the target was not written.
  const hk::UInt32 version = dst->Version();
  EXPECT_FALSE(copyFloatBitmap(src, dst));
  EXPECT_EQ(dst->Version(), version);
  EXPECT_FALSE(copyFloatBitmap(nullptr, dst));
  EXPECT_FALSE(copyFloatBitmap(src, nullptr));
  // A bitmap that is allocated but never initialised is refused even when it is its own target.
  hk::Bitmap* empty = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_FALSE(copyFloatBitmap(empty, empty));
  hk::Bitmap::Free(empty);
  hk::Bitmap::Free(src);
  hk::Bitmap::Free(dst);
}

TEST(CopyFloatBitmap, CopiesEveryRowAcrossChannelCounts) {
  struct Case {
    hk::Int32 srcBits, dstBits;
  };
  // The cases cover all four pairings of 96 and 128 bits; only the three colour channels are
  // compared, and only the 96-to-128 case expects the added fourth channel to read 1.0.
  for (const Case c : {Case{128, 96}, Case{96, 128}, Case{128, 128}, Case{96, 96}}) {
    hk::Bitmap* src = makeBitmap(7, 5, c.srcBits, 1.0f);
    hk::Bitmap* dst = makeBitmap(7, 5, c.dstBits, 9.0f);
    ASSERT_TRUE(copyFloatBitmap(src, dst));
    for (hk::Int32 y = 0; y < 5; ++y) {  // the last row included
      for (hk::Int32 x = 0; x < 7; ++x) {
        float s[4], d[4];
        src->GetPixelCnt(x, y, 1, s, hk::PIXELFORMAT_RGBA_F32);
        dst->GetPixelCnt(x, y, 1, d, hk::PIXELFORMAT_RGBA_F32);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(d[k], s[k]) << x << "," << y << " channel " << k;
        if (c.srcBits == 96 && c.dstBits == 128) {
          EXPECT_FLOAT_EQ(d[3], 1.0f);
        }
      }
    }
    hk::Bitmap::Free(src);
    hk::Bitmap::Free(dst);
  }
}

TEST(CopyFloatBitmap, FailedAllocationWritesNothingAndLeaksNothing) {
  hk::Bitmap* src = makeBitmap(4, 4, 128, 1.0f);
  hk::Bitmap* dst = makeBitmap(4, 4, 96, 5.0f);
  // The count is taken after both bitmaps exist, so any buffer a failed copy leaves behind shows
  // up as a difference.
  const size_t live = hk::LiveAllocationCount();
  for (long skip : {0L, 1L}) {  // the line buffer, then the target line
    hk::testing::FailAllocations(skip, 1);
    EXPECT_FALSE(copyFloatBitmap(src, dst));
    hk::testing::FailAllocations(0, 0);
    EXPECT_EQ(hk::LiveAllocationCount(), live);
  }
  float d[3];
  dst->GetPixelCnt(0, 0, 1, d, hk::PIXELFORMAT_RGB_F32);
  // The target's first value is still its base of 5.0 (row 0, slot 0), so neither failed copy
  // wrote into it.
  EXPECT_FLOAT_EQ(d[0], 5.0f);
  hk::Bitmap::Free(src);
  hk::Bitmap::Free(dst);
}

TEST(PixelHelpers, ReadAndWriteOnePixel) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(b->Init(3, 2, 96), hk::IMAGERESULT_OK);
  // Values outside 0..1 are stored and read back unchanged, with no clamping.
  writePixelRGB(b, 2, 1, 0.25f, -1.0f, 3.5f);
  const qwColor c = readPixelRGB(b, 2, 1);
  EXPECT_DOUBLE_EQ(c.r, 0.25);
  EXPECT_DOUBLE_EQ(c.g, -1.0);
  EXPECT_DOUBLE_EQ(c.b, 3.5);
  float f[3];
  // Pixel 0,0 was never written, and after Init it is expected to read as 0.
  readPixelRGBf(b, 0, 0, f);
  EXPECT_EQ(f[0], 0.0f);
  hk::Bitmap::Free(b);
}

}  // namespace
