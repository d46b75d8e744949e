// Host bitmap: storage rules, pixel runs, copies, scaling and image files.
#include "hostkit/bitmap.h"
// For a JPEG to cut short: the writer's own copy, kept to this file.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using hk::Bitmap;
using hk::Filename;
using hk::Int32;

// Owns a tracked bitmap for one test.
struct Bmp {
  // Each Bmp allocates its bitmap through the host allocator, which the allocation-count test
  // below counts. A default-constructed Bmp therefore holds an empty bitmap rather than a null
  // pointer, and tests use it as the "empty" case.
  Bitmap* p = Bitmap::Alloc(HK_HERE);
  Bmp() = default;
  // EXPECT rather than ASSERT, because a constructor cannot return early. A refused Init records a
  // failure while the object stays usable and is still freed.
  Bmp(Int32 w, Int32 h, Int32 bits) { EXPECT_EQ(p->Init(w, h, bits), hk::IMAGERESULT_OK); }
  // Free is given the member itself, so it can null the pointer as the allocation test shows.
  ~Bmp() { Bitmap::Free(p); }
  // Lets tests call members as b->Init(...). Where a Bitmap reference is needed, tests spell it
  // *b.p.
  Bitmap* operator->() const { return p; }
};

// Reads one pixel as four floats whatever the bitmap's own format. The buffer starts at -99 so a
// channel the read skipped would show. For a 3-channel bitmap the fourth entry is dropped, so
// results compare directly with RGB vectors.
std::vector<float> Pixel(const Bitmap& b, Int32 x, Int32 y) {
  std::vector<float> v(4, -99.0f);
  EXPECT_TRUE(b.GetPixelCnt(x, y, 1, v.data(), hk::PIXELFORMAT_RGBA_F32));
  if (b.GetChannelCount() == 3) v.pop_back();
  return v;
}

// GetLine writes width times channel count floats, so the line buffer is sized to exactly that,
// and rows are appended top to bottom. A 5x3 RGB bitmap gives 45 floats. An empty bitmap has
// height 0 and gives an empty vector.
std::vector<float> AllPixels(const Bitmap& b) {
  std::vector<float> all;
  std::vector<float> line(std::size_t(b.GetBw()) * b.GetChannelCount());
  for (Int32 y = 0; y < b.GetBh(); ++y) {
    EXPECT_TRUE(b.GetLine(y, line.data()));
    all.insert(all.end(), line.begin(), line.end());
  }
  return all;
}

// Fills every channel with a value that tells pixel and channel apart.
void FillDistinct(Bitmap& b, float scale, float offset) {
  // Each value is offset + scale times the entry's row-major channel index, so every pixel and
  // channel differs. For example, on a 3x2 RGBA bitmap with scale 0.5 and offset -3, pixel (1,1)
  // channel 2 has index (1*3+1)*4+2 = 18 and holds 6.
  const Int32 ch = b.GetChannelCount();
  std::vector<float> line(std::size_t(b.GetBw()) * ch);
  for (Int32 y = 0; y < b.GetBh(); ++y) {
    for (Int32 x = 0; x < b.GetBw(); ++x)
      for (Int32 c = 0; c < ch; ++c) line[std::size_t(x) * ch + c] = offset + scale * float((y * b.GetBw() + x) * ch + c);
    // ASSERT inside a void helper returns only from the helper, and the calling test keeps running
    // with the failure recorded.
    ASSERT_TRUE(b.SetLine(y, line.data()));
  }
}

// Gives each test its own temporary folder, named by process id, suite and test name, so tests run
// side by side never share files.
class BitmapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("hk_bitmap_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // Clears anything left under the same name by an earlier run before the folder is made again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void WriteBytes(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any Load reads it.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  static std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes. A missing file yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST(BitmapAlloc, TrackedByHostAllocatorAndFreedOnce) {
  // Counting relative to the starting figure keeps this test independent of bitmaps still alive
  // elsewhere.
  const std::size_t before = hk::LiveAllocationCount();
  Bitmap* b = Bitmap::Alloc(HK_HERE);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hk::LiveAllocationCount(), before + 1);
  ASSERT_EQ(b->Init(3, 2, 32), hk::IMAGERESULT_OK);

  // A clone is a second tracked allocation, so the count rises by two in all.
  Bitmap* clone = b->GetClone(HK_HERE);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(hk::LiveAllocationCount(), before + 2);

  Bitmap::Free(clone);
  Bitmap::Free(b);
  // Free nulls the caller's pointer, which is why the second Free below is a no-op.
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(hk::LiveAllocationCount(), before);
  Bitmap::Free(b);  // null is fine
  EXPECT_EQ(hk::LiveAllocationCount(), before);
}

TEST(BitmapAlloc, AnswersNullWhenMemoryIsRefused) {
  // Allocation refusal is switched on only around the single Alloc and off again at once, so
  // nothing else in the test is refused.
  hk::testing::FailAllocations(0, 1);
  Bitmap* b = Bitmap::Alloc(HK_HERE);
  hk::testing::FailAllocations(0, 0);
  EXPECT_EQ(b, nullptr);

  // The source is made outside the refusal window, so only the clone's own allocation is refused
  // and GetClone must answer null.
  Bmp src(2, 2, 24);
  hk::testing::FailAllocations(0, 1);
  Bitmap* clone = src->GetClone(HK_HERE);
  hk::testing::FailAllocations(0, 0);
  EXPECT_EQ(clone, nullptr);
}

TEST(BitmapInit, FormatsAnswerTheirChannelsAndStartAtZero) {
  struct Case {
    Int32 bits, channels;
  };
  // Bits per pixel fix the layout: 24, 48 and 96 are three channels of 8, 16 and 32 bits, and 32,
  // 64 and 128 are four. For example, 48 = 3 * 16.
  for (const Case& c : {Case{24, 3}, Case{32, 4}, Case{48, 3}, Case{64, 4}, Case{96, 3}, Case{128, 4}}) {
    SCOPED_TRACE(c.bits);
    Bmp b(5, 3, c.bits);
    EXPECT_FALSE(b->IsEmpty());
    EXPECT_EQ(b->GetBw(), 5);
    EXPECT_EQ(b->GetBh(), 3);
    EXPECT_EQ(b->GetBt(), c.bits);
    EXPECT_EQ(b->GetChannelCount(), c.channels);
    EXPECT_EQ(b->GetInfo(hk::BITMAP_INFO_CHANNELS), c.channels);
    // A freshly initialised bitmap reads back as all zeros: 5 * 3 * channels floats.
    EXPECT_EQ(AllPixels(*b.p), std::vector<float>(std::size_t(5 * 3 * c.channels), 0.0f));
  }
}

TEST(BitmapInit, RefusedSizesAndBitsLeaveTheBitmapAsItWas) {
  struct Case {
    Int32 w, h, bits, result;
  };
  // Zero or negative sizes and depths of 0, 8 or 16 bits are refused as the wrong type. Sizes
  // memory cannot hold give OUTOFMEMORY. INT_MAX squared times 16 bytes exceeds 2^64, so this case
  // also requires that the byte count not wrap into a small allocation.
  const Case cases[] = {
      {0, 4, 24, hk::IMAGERESULT_WRONGTYPE},         {4, 0, 24, hk::IMAGERESULT_WRONGTYPE},
      {-3, 4, 24, hk::IMAGERESULT_WRONGTYPE},        {4, 4, 0, hk::IMAGERESULT_WRONGTYPE},
      {4, 4, 8, hk::IMAGERESULT_WRONGTYPE},          {4, 4, 16, hk::IMAGERESULT_WRONGTYPE},
      {65536, 65536, 24, hk::IMAGERESULT_OUTOFMEMORY}, {INT_MAX, INT_MAX, 128, hk::IMAGERESULT_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " bits " << c.bits);
    // A fresh 2x1 float bitmap per case, so a refused Init can be checked against known size,
    // format, pixels and version.
    Bmp b(2, 1, 96);
    // 2.0, -1.0 and values above 1 are kept exactly by a 32-bit float bitmap, so any reset or
    // conversion by the refused Init would show.
    const float px[6] = {0.25f, 2.0f, -1.0f, 3.0f, 4.0f, 5.0f};
    ASSERT_TRUE(b->SetLine(0, px));
    const auto version = b->Version();
    EXPECT_EQ(b->Init(c.w, c.h, c.bits), c.result);
    EXPECT_EQ(b->GetBw(), 2);
    EXPECT_EQ(b->GetBh(), 1);
    EXPECT_EQ(b->GetBt(), 96);
    EXPECT_EQ(AllPixels(*b.p), std::vector<float>(px, px + 6));
    EXPECT_EQ(b->Version(), version);
  }
}

// At 8 and 16 bits values clamp to 0..1 and round to the nearest code: 0.2 * 255 = 51 and 0.2 *
// 65535 = 13107 exactly. Float bitmaps store -0.5 and 1.7 as given.
TEST(BitmapValues, EightAndSixteenBitClampAndQuantiseFloatKeepsEverything) {
  const float in[3] = {-0.5f, 0.2f, 1.7f};
  struct Case {
    Int32 bits;
    std::vector<float> expect;
  };
  const Case cases[] = {
      {24, {0.0f, 51.0f / 255.0f, 1.0f}},
      {32, {0.0f, 51.0f / 255.0f, 1.0f}},
      {48, {0.0f, 13107.0f / 65535.0f, 1.0f}},
      {64, {0.0f, 13107.0f / 65535.0f, 1.0f}},
      {96, {-0.5f, 0.2f, 1.7f}},
      {128, {-0.5f, 0.2f, 1.7f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    // Both ways of writing obey the same rule.
    Bmp b(2, 1, c.bits);
    // The line holds two pixels in the bitmap's own channel count. Only pixel 0 is filled here,
    // while pixel 1 is written by SetPixelCnt as an RGB run, and both must obey the same rule.
    std::vector<float> line(std::size_t(2 * b->GetChannelCount()), 0.0f);
    std::copy(in, in + 3, line.begin());
    ASSERT_TRUE(b->SetLine(0, line.data()));
    ASSERT_TRUE(b->SetPixelCnt(1, 0, 1, in, hk::PIXELFORMAT_RGB_F32));
    for (Int32 x = 0; x < 2; ++x) {
      const auto px = Pixel(*b.p, x, 0);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(px[i], c.expect[i]) << "x " << x << " channel " << i;
    }
  }
  // Rounding, not truncation: 26.52 -> 27, 127.5 -> 128, 0.49 -> 0.
  Bmp b(1, 1, 24);
  const float near[3] = {0.104f, 0.5f, 0.49f / 255.0f};
  ASSERT_TRUE(b->SetPixelCnt(0, 0, 1, near, hk::PIXELFORMAT_RGB_F32));
  EXPECT_EQ(Pixel(*b.p, 0, 0), (std::vector<float>{27.0f / 255.0f, 128.0f / 255.0f, 0.0f}));
  // 16 bits keep neighbouring codes apart, and a scaled copy into 16 bits stays on them.
  Bmp wide(2, 1, 48);
  // Codes 32767.4 and 32767.6 round to 32767 and 32768, and 0.5 * 65535 = 32767.5 rounds up to
  // 32768. A same-size scaled copy must land on these codes again, not drift by one.
  const float codes[6] = {32767.0f / 65535.0f, 32767.4f / 65535.0f, 32767.6f / 65535.0f, 1.0f, 0.0f, 0.5f};
  ASSERT_TRUE(wide->SetLine(0, codes));
  const std::vector<float> kept = {32767.0f / 65535.0f, 32767.0f / 65535.0f, 32768.0f / 65535.0f,
                                   1.0f, 0.0f, 32768.0f / 65535.0f};
  EXPECT_EQ(AllPixels(*wide.p), kept);
  Bmp copy(2, 1, 48);
  ASSERT_TRUE(wide->ScaleIt(copy.p));
  EXPECT_EQ(AllPixels(*copy.p), kept);
}

// The picture a person looks at is the sRGB encoding of the linear image: linear 0.21404
// (the linear value of sRGB 0.5) is 128, not 55; out-of-range values clamp, NaN is black.
TEST(BitmapValues, PicturesAreTheSrgbEncodingOfLinearImages) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  struct Case {
    float linear;
    int byte;
  };
  // The breakpoint 0.0031308 sits on the linear segment: 12.92 * 0.0031308 = 0.04045, and 0.04045
  // * 255 = 10.31 rounds to 10. Infinity clamps to 255 and NaN gives 0.
  const Case cases[] = {{0.0f, 0},  {0.21404114f, 128}, {0.0031308f, 10}, {1.0f, 255},
                        {2.5f, 255}, {-1.0f, 0},        {nan, 0},         {inf, 255}};
  const Int32 n = Int32(std::size(cases));
  // A Bitmap can live on the stack without the tracked Alloc.
  Bitmap image;
  ASSERT_EQ(image.Init(n, 1, 128), hk::IMAGERESULT_OK);
  std::vector<float> row;
  // Every pixel is grey with alpha 0.25. The picture is 24-bit, so that alpha cannot appear in it.
  for (const Case& c : cases) row.insert(row.end(), {c.linear, c.linear, c.linear, 0.25f});
  ASSERT_TRUE(image.SetLine(0, row.data()));
  Bitmap* picture = hk::EncodeSrgbPicture(image, HK_HERE);
  ASSERT_NE(picture, nullptr);
  // Whatever the source depth, the picture is 8-bit RGB.
  EXPECT_EQ(picture->GetBt(), 24);
  std::vector<unsigned char> bytes(std::size_t(n) * 3);
  ASSERT_TRUE(picture->GetPixelCnt(0, 0, n, bytes.data(), hk::PIXELFORMAT_RGB_U8));
  for (Int32 i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(bytes[std::size_t(i) * 3 + std::size_t(c)], cases[i].byte) << cases[i].linear;
  Bitmap::Free(picture);
  Bitmap empty;
  // An empty image has nothing to encode and yields null.
  EXPECT_EQ(hk::EncodeSrgbPicture(empty, HK_HERE), nullptr);
  // The curve both ways: stored colours made linear come back unchanged.
  for (double v : {0.0, 0.02, 0.04045, 0.5, 0.8, 1.0}) EXPECT_NEAR(hk::LinearToSrgb(hk::SrgbToLinear(v)), v, 1e-12);
}

// The picture's codes are exactly those of the curve itself (the float encoding clamped
// and rounded as an 8-bit bitmap stores it) for the floats around every code's first
// value, around the curve's breakpoint and spread over 0 to 1.
TEST(BitmapValues, PictureCodesEqualTheCurvesForTheFloatsWhereCodesChange) {
  // Reference encoder: NaN gives 0, and otherwise the curve's output is clamped to 0..1, scaled by
  // 255 and rounded half away from zero. For example, linear 1.0 encodes to 1.0 and gives 255.
  auto byCurve = [](float v) {
    if (std::isnan(v)) return 0;
    const float e = float(hk::LinearToSrgb(v));
    return int(std::lround((e > 0.0f ? std::min(e, 1.0f) : 0.0f) * 255.0f));
  };
  std::vector<float> values;
  for (int k = 1; k <= 255; ++k) {
    // The encoded value (k - 0.5) / 255 is where rounding switches from code k - 1 to k. Its
    // linear value is the first float that should reach code k.
    const float first = float(hk::SrgbToLinear((k - 0.5) / 255.0));
    float below = first, above = first;
    // Two hundred floats on each side of every switch point, stepped one representable float at a
    // time, plus the point itself: 401 values for each of the 255 codes.
    for (int i = 0; i < 200; ++i) {
      values.push_back(below = std::nextafter(below, 0.0f));
      values.push_back(above = std::nextafter(above, 2.0f));
    }
    values.push_back(first);
  }
  // Every float within 0.1% either side of the linear breakpoint, where the curve changes from
  // straight to power law.
  for (float v = 0.0031308f * 0.999f; v < 0.0031308f * 1.001f; v = std::nextafter(v, 1.0f)) values.push_back(v);
  // 100001 evenly spaced values, 0 to 1 inclusive.
  for (int i = 0; i <= 100000; ++i) values.push_back(float(i) / 100000.0f);
  // Edge values: negative zero, a tiny negative, the smallest denormal, 1 and the next float above
  // it, a huge finite value, both infinities and NaN.
  values.insert(values.end(), {-0.0f, -1e-30f, 1e-45f, 1.0f, std::nextafter(1.0f, 2.0f), 3e38f, INFINITY, -INFINITY,
                               std::nanf("")});
  // All values form a single row of one very wide image, so one encode call covers them.
  const Int32 n = Int32(values.size());
  Bitmap image;
  ASSERT_EQ(image.Init(n, 1, 96), hk::IMAGERESULT_OK);
  std::vector<float> row;
  for (float v : values) row.insert(row.end(), {v, v, v});
  ASSERT_TRUE(image.SetLine(0, row.data()));
  Bitmap* picture = hk::EncodeSrgbPicture(image, HK_HERE);
  ASSERT_NE(picture, nullptr);
  std::vector<unsigned char> bytes(std::size_t(n) * 3);
  ASSERT_TRUE(picture->GetPixelCnt(0, 0, n, bytes.data(), hk::PIXELFORMAT_RGB_U8));
  Bitmap::Free(picture);
  int wrong = 0;
  // Only the red byte is compared, since all three channels carry the same value. Reporting stops
  // after ten mismatches so a wrong curve does not flood the log.
  for (Int32 i = 0; i < n && wrong < 10; ++i)
    if (bytes[std::size_t(i) * 3] != byCurve(values[std::size_t(i)])) {
      ++wrong;
      ADD_FAILURE() << "linear " << values[std::size_t(i)] << ": code " << int(bytes[std::size_t(i) * 3])
                    << ", the curve's " << byCurve(values[std::size_t(i)]);
    }
}

TEST(BitmapValues, ByteFormatsConvertAndMissingAlphaIsOpaque) {
  // Float bitmap read as bytes: clamp, then round.
  Bmp f(3, 1, 96);
  // Expected bytes: 0.5 * 255 = 127.5 rounds to 128, 0.998 * 255 = 254.49 gives 254, 0.002 * 255 =
  // 0.51 gives 1, and 0.6 gives 153. -1 and 2 clamp to 0 and 255.
  const float vals[9] = {0.5f, -1.0f, 2.0f, 1.0f, 0.0f, 0.104f, 0.998f, 0.002f, 0.6f};
  ASSERT_TRUE(f->SetLine(0, vals));
  std::uint8_t rgba[12] = {};
  ASSERT_TRUE(f->GetPixelCnt(0, 0, 3, rgba, hk::PIXELFORMAT_RGBA_U8));
  // A three-channel source read as RGBA answers alpha 255 for each pixel.
  const std::uint8_t want[12] = {128, 0, 255, 255, 255, 0, 27, 255, 254, 1, 153, 255};
  EXPECT_EQ(std::vector<std::uint8_t>(rgba, rgba + 12), std::vector<std::uint8_t>(want, want + 12));

  // Bytes into a float RGBA bitmap: n / 255; an RGB run makes pixels opaque.
  Bmp g(2, 1, 128);
  // 51 and 102 become 51 / 255 = 0.2 and 102 / 255 = 0.4, which compare equal to the float
  // literals 0.2f and 0.4f.
  const std::uint8_t in4[4] = {0, 51, 255, 102};
  ASSERT_TRUE(g->SetPixelCnt(0, 0, 1, in4, hk::PIXELFORMAT_RGBA_U8));
  const std::uint8_t in3[3] = {255, 0, 51};
  // An RGB run written into a four-channel bitmap sets alpha to 1.0, as pixel 1 shows.
  ASSERT_TRUE(g->SetPixelCnt(1, 0, 1, in3, hk::PIXELFORMAT_RGB_U8));
  EXPECT_EQ(Pixel(*g.p, 0, 0), (std::vector<float>{0.0f, 0.2f, 1.0f, 0.4f}));
  EXPECT_EQ(Pixel(*g.p, 1, 0), (std::vector<float>{1.0f, 0.0f, 0.2f, 1.0f}));

  // Unknown formats are refused without touching anything.
  float buf[4] = {7, 7, 7, 7};
  // 12345 is no pixel format. Both calls answer false, the buffer keeps its 7s and the bitmap
  // keeps pixel 0.
  EXPECT_FALSE(g->GetPixelCnt(0, 0, 1, buf, 12345));
  EXPECT_FALSE(g->SetPixelCnt(0, 0, 1, buf, 12345));
  EXPECT_EQ(buf[0], 7.0f);
  EXPECT_EQ(Pixel(*g.p, 0, 0), (std::vector<float>{0.0f, 0.2f, 1.0f, 0.4f}));
}

// A 4x2 RGB float bitmap whose pixel (x, y) holds 10 * y + x in every channel.
TEST(BitmapRuns, OnlyPixelsInsideAreReadOrWritten) {
  // Marks buffer entries the call must not touch.
  constexpr float kSentinel = -7.0f;
  struct Case {
    const char* what;
    Int32 x, y, cnt;
    bool answer;
    std::vector<int> inside;  // buffer entries that map into the bitmap
  };
  // Each run answers true when any of its pixels is inside. "starts left": x = -2 with 4 entries,
  // so entries 2 and 3 land on columns 0 and 1. "count that would wrap": 1 + INT_MAX overflows
  // Int32, yet only columns 1 to 3 may be touched, since the buffer holds just 6 entries.
  const Case cases[] = {
      {"whole row", 0, 1, 4, true, {0, 1, 2, 3}},
      {"middle", 1, 0, 2, true, {0, 1}},
      {"starts left", -2, 0, 4, true, {2, 3}},
      {"runs off right", 3, 1, 3, true, {0}},
      {"both sides", -1, 0, 6, true, {1, 2, 3, 4}},
      {"ends at left edge", -5, 0, 5, false, {}},
      {"starts at right edge", 4, 0, 2, false, {}},
      {"row above", 0, -1, 4, false, {}},
      {"row below", 0, 2, 4, false, {}},
      {"empty run", 1, 0, 0, false, {}},
      {"negative count", 2, 0, -3, false, {}},
      {"count that would wrap", 1, 1, INT_MAX, true, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bmp b(4, 2, 96);
    // Each pixel is written one at a time, so its value 10y + x is known independently of the run
    // code under test.
    for (Int32 y = 0; y < 2; ++y)
      for (Int32 x = 0; x < 4; ++x) {
        const float v[3] = {float(10 * y + x), float(10 * y + x), float(10 * y + x)};
        ASSERT_TRUE(b->SetPixelCnt(x, y, 1, v, hk::PIXELFORMAT_RGB_F32));
      }
    // Six is the "both sides" run, the longest one fully inside the buffer.
    const std::size_t entries = 6;  // longest run the table reads or writes in full

    // Read: entries mapping outside keep the sentinel.
    std::vector<float> buf(entries * 3, kSentinel);
    EXPECT_EQ(b->GetPixelCnt(c.x, c.y, c.cnt, buf.data(), hk::PIXELFORMAT_RGB_F32), c.answer);
    std::vector<float> want(entries * 3, kSentinel);
    for (int i : c.inside)
      for (int k = 0; k < 3; ++k) want[std::size_t(i) * 3 + k] = float(10 * c.y + c.x + i);
    EXPECT_EQ(buf, want);

    // Write: exactly the inside pixels change, and the version moves only if some did.
    const auto before = AllPixels(*b.p);
    const auto version = b->Version();
    const std::vector<float> ones(entries * 3, 100.0f);
    EXPECT_EQ(b->SetPixelCnt(c.x, c.y, c.cnt, ones.data(), hk::PIXELFORMAT_RGB_F32), c.answer);
    auto expected = before;
    for (int i : c.inside)
      for (int k = 0; k < 3; ++k) expected[(std::size_t(c.y) * 4 + c.x + i) * 3 + k] = 100.0f;
    EXPECT_EQ(AllPixels(*b.p), expected);
    // The version moves exactly when the call answered true, that is when at least one pixel was
    // written.
    EXPECT_EQ(b->Version() != version, c.answer);
  }
}

TEST(BitmapRuns, LinesOutsideNullBuffersAndEmptyBitmapsAnswerFalse) {
  Bmp b(3, 2, 128);
  std::vector<float> line(12, 5.0f);
  // Row 2 equals the height, and INT_MIN and INT_MAX test the extremes. Each read and write is
  // refused, and the line buffer keeps its fives.
  for (Int32 y : {-1, 2, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(y);
    EXPECT_FALSE(b->GetLine(y, line.data()));
    EXPECT_FALSE(b->SetLine(y, line.data()));
    EXPECT_EQ(line, std::vector<float>(12, 5.0f));
  }
  EXPECT_FALSE(b->GetLine(0, nullptr));
  EXPECT_FALSE(b->SetLine(0, nullptr));
  EXPECT_FALSE(b->GetPixelCnt(0, 0, 1, nullptr, hk::PIXELFORMAT_RGB_F32));
  EXPECT_FALSE(b->SetPixelCnt(0, 0, 1, nullptr, hk::PIXELFORMAT_RGB_F32));
  // None of the null-buffer calls wrote anything, so all 3 * 2 * 4 = 24 floats stay zero.
  EXPECT_EQ(AllPixels(*b.p), std::vector<float>(24, 0.0f));

  Bmp empty;
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_FALSE(empty->GetLine(0, line.data()));
  EXPECT_FALSE(empty->SetPixelCnt(0, 0, 1, line.data(), hk::PIXELFORMAT_RGB_F32));
}

TEST(BitmapCopies, CloneAndCopyTakeEverythingAndStayIndependent) {
  Bmp src(3, 2, 128);
  // Scale 0.5 and offset -3 give negative and fractional values, which only a float copy keeps
  // exactly.
  FillDistinct(*src.p, 0.5f, -3.0f);
  const auto pixels = AllPixels(*src.p);

  Bitmap* clone = src->GetClone(HK_HERE);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetBw(), 3);
  EXPECT_EQ(clone->GetBh(), 2);
  EXPECT_EQ(clone->GetBt(), 128);
  EXPECT_EQ(AllPixels(*clone), pixels);
  // A clone is a separate object with its own Identity, so writing it below must leave the source
  // unchanged.
  EXPECT_NE(clone->Identity(), src->Identity());
  const float red[4] = {9, 9, 9, 9};
  ASSERT_TRUE(clone->SetPixelCnt(0, 0, 1, red, hk::PIXELFORMAT_RGBA_F32));
  EXPECT_EQ(AllPixels(*src.p), pixels);
  Bitmap::Free(clone);

  // A destination of another size and format takes the source's.
  Bmp dst(7, 7, 24);
  const auto version = dst->Version();
  ASSERT_TRUE(src->CopyTo(dst.p));
  EXPECT_EQ(dst->GetBw(), 3);
  EXPECT_EQ(dst->GetBh(), 2);
  EXPECT_EQ(dst->GetBt(), 128);
  EXPECT_EQ(dst->GetChannelCount(), 4);
  EXPECT_EQ(AllPixels(*dst.p), pixels);
  EXPECT_NE(dst->Version(), version);

  // CopyTo answers false when there is no destination.
  EXPECT_FALSE(src->CopyTo(nullptr));
}

TEST(BitmapScale, EnlargeKeepsCornersAndInterpolatesBetweenCentres) {
  Bmp src(2, 2, 96);
  const float top[6] = {0, 0, 0, 4, 8, 12};
  const float bottom[6] = {8, 8, 8, 16, 16, 16};
  ASSERT_TRUE(src->SetLine(0, top));
  ASSERT_TRUE(src->SetLine(1, bottom));

  Bmp dst(4, 4, 96);
  // With true the scale interpolates. Destination centre 0.5 maps to source coordinate 0.25,
  // before source centre 0.5, so edge pixels repeat the source corners exactly.
  ASSERT_TRUE(src->ScaleIt(dst.p, true));
  EXPECT_EQ(Pixel(*dst.p, 0, 0), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(Pixel(*dst.p, 3, 0), (std::vector<float>{4, 8, 12}));
  EXPECT_EQ(Pixel(*dst.p, 0, 3), (std::vector<float>{8, 8, 8}));
  EXPECT_EQ(Pixel(*dst.p, 3, 3), (std::vector<float>{16, 16, 16}));
  // Destination centre x = 1 sits a quarter of the way from source pixel 0 to 1.
  const auto p10 = Pixel(*dst.p, 1, 0);
  EXPECT_FLOAT_EQ(p10[0], 1.0f);
  EXPECT_FLOAT_EQ(p10[1], 2.0f);
  EXPECT_FLOAT_EQ(p10[2], 3.0f);
  const auto p11 = Pixel(*dst.p, 1, 1);  // 0.75 * (0.75*0 + 0.25*4) + 0.25 * (0.75*8 + 0.25*16)
  EXPECT_FLOAT_EQ(p11[0], 0.75f * 1.0f + 0.25f * 10.0f);

  // Nearest copies each source pixel into its quadrant.
  Bmp near(4, 4, 96);
  // With false each destination pixel takes one source pixel: x / 2 and y / 2 in integer division
  // map every 2x2 block to one source pixel.
  ASSERT_TRUE(src->ScaleIt(near.p, false));
  for (Int32 y = 0; y < 4; ++y)
    for (Int32 x = 0; x < 4; ++x) EXPECT_EQ(Pixel(*near.p, x, y), Pixel(*src.p, x / 2, y / 2)) << x << "," << y;
}

TEST(BitmapScale, ShrinkAveragesInsteadOfPickingPixels) {
  // A one-pixel checkerboard: point sampling would give pure black or white.
  Bmp src(8, 8, 96);
  for (Int32 y = 0; y < 8; ++y)
    for (Int32 x = 0; x < 8; ++x) {
      const float v = float((x + y) % 2);
      const float px[3] = {v, v, v};
      ASSERT_TRUE(src->SetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGB_F32));
    }
  // For size 3 each target pixel covers 8/3 source pixels, so the weights are uneven. The 0.07
  // tolerance allows for that while still excluding the pure 0 or 1 that point sampling would
  // give.
  for (Int32 size : {2, 3, 4}) {
    SCOPED_TRACE(size);
    Bmp dst(size, size, 96);
    ASSERT_TRUE(src->ScaleIt(dst.p));
    for (float v : AllPixels(*dst.p)) EXPECT_NEAR(v, 0.5f, 0.07f);
  }
}

TEST(BitmapScale, ConvertsChannelCountsAndRefusesEmptyBitmaps) {
  Bmp rgba(2, 1, 128);
  const float px[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.8f, 0.9f};
  ASSERT_TRUE(rgba->SetLine(0, px));

  Bmp rgb(2, 1, 96);
  ASSERT_TRUE(rgba->ScaleIt(rgb.p));
  // Four channels scaled into three drop alpha, leaving the colours unchanged.
  EXPECT_EQ(AllPixels(*rgb.p), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.5f, 0.6f, 0.8f}));

  // RGB into 8-bit RGBA: opaque, and quantised like any 8-bit write.
  Bmp rgba8(2, 1, 32);
  ASSERT_TRUE(rgb->ScaleIt(rgba8.p));
  // Pixel 1 of the RGB bitmap: 0.5 * 255 = 127.5 becomes 128, 0.6 becomes 153 and 0.8 becomes 204,
  // with alpha 1.
  EXPECT_EQ(Pixel(*rgba8.p, 1, 0),
            (std::vector<float>{128.0f / 255.0f, 153.0f / 255.0f, 204.0f / 255.0f, 1.0f}));

  Bmp empty;
  // Refused: an empty destination, an empty source, a bitmap scaled onto itself, and no
  // destination.
  EXPECT_FALSE(rgba->ScaleIt(empty.p));
  EXPECT_FALSE(empty->ScaleIt(rgb.p));
  EXPECT_FALSE(rgba->ScaleIt(rgba.p));
  EXPECT_FALSE(rgba->ScaleIt(nullptr));
}

TEST(BitmapVersion, EveryChangeMovesItReadsDoNot) {
  Bmp b(2, 2, 32);
  Bmp other(3, 3, 96);
  float buf[16] = {};
  // Every lambda changes b. ASSERT inside a lambda returns from that lambda only, so a failed
  // change is still reported under its trace name.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"Init", [&] { ASSERT_EQ(b->Init(2, 2, 32), hk::IMAGERESULT_OK); }},
      {"SetPixelCnt", [&] { ASSERT_TRUE(b->SetPixelCnt(0, 0, 1, buf, hk::PIXELFORMAT_RGBA_F32)); }},
      {"SetLine", [&] { ASSERT_TRUE(b->SetLine(1, buf)); }},
      {"CopyTo", [&] { ASSERT_TRUE(other->CopyTo(b.p)); }},
      {"ScaleIt", [&] { ASSERT_TRUE(other->ScaleIt(b.p)); }},
      {"FlushAll", [&] { b->FlushAll(); }},
  };
  const auto identity = b->Identity();
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    const auto v = b->Version();
    change();
    EXPECT_NE(b->Version(), v);
  }
  EXPECT_EQ(b->Identity(), identity);
  EXPECT_NE(other->Identity(), identity);

  const auto v = b->Version();
  // FlushAll was the last change in the loop, so b is empty here. Init gives the reads below a
  // non-empty source to succeed on.
  ASSERT_EQ(b->Init(2, 2, 96), hk::IMAGERESULT_OK);
  const auto afterInit = b->Version();
  EXPECT_NE(afterInit, v);
  // Two RGB pixels and one 2-wide RGB line are 6 floats each, well inside the 16-float buffer.
  EXPECT_TRUE(b->GetPixelCnt(0, 0, 2, buf, hk::PIXELFORMAT_RGB_F32));
  EXPECT_TRUE(b->GetLine(0, buf));
  Bmp sink(1, 1, 96);
  EXPECT_TRUE(b->ScaleIt(sink.p));
  // Reading b and scaling from b into another bitmap leave b's version where Init put it.
  EXPECT_EQ(b->Version(), afterInit);
}

TEST(BitmapFlush, EmptiesButKeepsTheObjectUsable) {
  Bmp b(4, 3, 128);
  b->FlushAll();
  EXPECT_TRUE(b->IsEmpty());
  EXPECT_EQ(b->GetBw(), 0);
  EXPECT_EQ(b->GetBh(), 0);
  EXPECT_EQ(b->GetBt(), 0);
  EXPECT_EQ(b->GetChannelCount(), 0);
  float px[4] = {};
  // After FlushAll b has no pixels, so any pixel read is refused.
  EXPECT_FALSE(b->GetPixelCnt(0, 0, 1, px, hk::PIXELFORMAT_RGBA_F32));

  // Copying an empty bitmap empties the destination.
  Bmp dst(2, 2, 24);
  // Copying an empty bitmap succeeds and makes the destination empty as well.
  EXPECT_TRUE(b->CopyTo(dst.p));
  EXPECT_TRUE(dst->IsEmpty());

  ASSERT_EQ(b->Init(1, 1, 24), hk::IMAGERESULT_OK);
  EXPECT_FALSE(b->IsEmpty());
}

TEST_F(BitmapFiles, RoundTripsKeepFormatOrientationAndValues) {
  struct Case {
    Int32 bits, fileFormat;
    const char* name;
    // PNG cases use scale 1/255 so each value is an exact 8-bit code: index 23 is code 23. EXR
    // cases span -2.5 up to -2.5 + 0.37 * 23 = 6.01, and comparing exactly requires the file to
    // keep every float's bits.
    float scale, offset;  // distinct per channel; float cases go below 0 and above 1
  };
  const Case cases[] = {
      {24, hk::FILEFORMAT_PNG, "rgb.png", 1.0f / 255.0f, 0.0f},
      {32, hk::FILEFORMAT_PNG, "rgba.png", 1.0f / 255.0f, 0.0f},
      {96, hk::FILEFORMAT_EXR, "rgb.exr", 0.37f, -2.5f},
      {128, hk::FILEFORMAT_EXR, "rgba.exr", 0.37f, -2.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bmp out(3, 2, c.bits);  // not square, so a swapped width and height shows
    FillDistinct(*out.p, c.scale, c.offset);
    ASSERT_TRUE(out->Save(Filename(Path(c.name)), c.fileFormat));

    Bmp in;
    // Save answers a bool, while Load answers an IMAGERESULT code.
    ASSERT_EQ(in->Load(Filename(Path(c.name))), hk::IMAGERESULT_OK);
    EXPECT_EQ(in->GetBw(), 3);
    EXPECT_EQ(in->GetBh(), 2);
    EXPECT_EQ(in->GetBt(), c.bits);
    EXPECT_EQ(AllPixels(*in.p), AllPixels(*out.p));
  }
}

// A 16-bit PNG loads at 16 bits (values n / 65535, the stored codes, not linearised):
// neighbouring codes stay apart, and grey files widen to RGB as 8-bit ones do.
TEST_F(BitmapFiles, SixteenBitPngsKeepEveryCode) {
  struct Case {
    const char* name;
    int channels;
    std::vector<std::uint16_t> samples;  // two pixels
    Int32 bits;
    std::vector<float> want;
  };
  // a, b and c are the float values of codes 32767, 32768 and 1.
  const float a = 32767.0f / 65535.0f, b = 32768.0f / 65535.0f, c = 1.0f / 65535.0f;
  const Case cases[] = {
      {"RGB", 3, {32767, 32768, 1, 65535, 0, 65534}, 48, {a, b, c, 1.0f, 0.0f, 65534.0f / 65535.0f}},
      {"RGBA", 4, {32768, 0, 0, 65535, 1, 2, 3, 0}, 64,
       {b, 0, 0, 1, c, 2.0f / 65535.0f, 3.0f / 65535.0f, 0}},
      {"grey", 1, {32767, 32768}, 48, {a, a, a, b, b, b}},
      {"grey and alpha", 2, {32768, 65535, 1, 32767}, 64, {b, b, b, 1, c, c, c, a}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = Path(std::string(k.name) + ".png");
    // Writes a 2x1 16-bit PNG from raw samples with the given channel count. One-channel grey is
    // expected back as 48-bit RGB, and grey with alpha as 64-bit RGBA.
    qwtest::writePng16(file, 2, 1, k.channels, k.samples);
    Bmp in;
    ASSERT_EQ(in->Load(Filename(file)), hk::IMAGERESULT_OK);
    EXPECT_EQ(in->GetBw(), 2);
    EXPECT_EQ(in->GetBh(), 1);
    EXPECT_EQ(in->GetBt(), k.bits);
    EXPECT_EQ(AllPixels(*in.p), k.want);
  }
  // Rows stay in order and a cut-off file is refused as an 8-bit one is.
  std::vector<std::uint16_t> rows;
  // Red holds 0, 1000 and 2000 for rows 0, 1 and 2, so reading 2000 at row 2 shows the rows kept
  // their order.
  for (std::uint16_t y = 0; y < 3; ++y) rows.insert(rows.end(), {std::uint16_t(1000 * y), 0, 0});
  qwtest::writePng16(Path("rows.png"), 1, 3, 3, rows);
  Bmp in;
  ASSERT_EQ(in->Load(Filename(Path("rows.png"))), hk::IMAGERESULT_OK);
  EXPECT_EQ(Pixel(*in.p, 0, 2)[0], 2000.0f / 65535.0f);
  const std::string whole = ReadBytes(Path("rows.png"));
  // Dropping the last 20 bytes cuts the file's end. The refused load must leave the 16-bit bitmap
  // from rows.png in place.
  WriteBytes("cut.png", whole.substr(0, whole.size() - 20));
  EXPECT_EQ(in->Load(Filename(Path("cut.png"))), hk::IMAGERESULT_WRONGTYPE);
  EXPECT_EQ(in->GetBt(), 48) << "a failed load leaves the bitmap as it was";
}

TEST_F(BitmapFiles, TextsTravelInAnExrsHeaderOnly) {
  // The empty value checks that a text with nothing in it still travels.
  const std::vector<std::pair<std::string, std::string>> texts = {{"qwhost.layerMode", "add"}, {"note", ""}};
  Bmp out(3, 2, 96);
  ASSERT_TRUE(out->Save(Filename(Path("t.exr")), hk::FILEFORMAT_EXR, texts));
  ASSERT_TRUE(out->Save(Filename(Path("t.png")), hk::FILEFORMAT_PNG, texts));
  auto back = hk::ReadImageTexts(Filename(Path("t.exr")));
  // Both lists are sorted first, so the comparison ignores the order texts come back in.
  std::sort(back.begin(), back.end());
  auto sorted = texts;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(back, sorted);
  // A PNG carries none of the texts, and a missing file answers an empty list rather than failing.
  EXPECT_TRUE(hk::ReadImageTexts(Filename(Path("t.png"))).empty());
  EXPECT_TRUE(hk::ReadImageTexts(Filename(Path("missing.exr"))).empty());
  Bmp in;
  ASSERT_EQ(in->Load(Filename(Path("t.exr"))), hk::IMAGERESULT_OK);
  EXPECT_EQ(AllPixels(*in.p), AllPixels(*out.p));
}

TEST_F(BitmapFiles, PngOfFloatsIsClampedAndRounded) {
  Bmp out(2, 1, 96);
  // Saved to PNG, floats clamp and round to 8 bits and come back at 24 bits: 0.5 becomes 128, 0.8
  // becomes 204, -1 becomes 0 and 3 becomes 255.
  const float px[6] = {-1.0f, 0.5f, 3.0f, 0.8f, 1.0f, 0.0f};
  ASSERT_TRUE(out->SetLine(0, px));
  ASSERT_TRUE(out->Save(Filename(Path("f.png")), hk::FILEFORMAT_PNG));
  Bmp in;
  ASSERT_EQ(in->Load(Filename(Path("f.png"))), hk::IMAGERESULT_OK);
  EXPECT_EQ(in->GetBt(), 24);
  EXPECT_EQ(AllPixels(*in.p), (std::vector<float>{0.0f, 128.0f / 255.0f, 1.0f, 204.0f / 255.0f, 1.0f, 0.0f}));
}

// Radiance files written by hand: RGBE pixels, value = mantissa * 2^(exponent - 136).
std::string RadianceHeader(int w, int h) {
  // The resolution line "-Y h +X w" lists rows top to bottom, each read left to right.
  return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
}

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// 2x2, one RGBE quadruple per pixel.
std::string RadianceFlat() {
  // With exponent 129 the factor is 2^-7: 128, 64 and 32 give 1, 0.5 and 0.25. Exponent 131 gives
  // 2^-5, so 64 and 128 give 2 and 4. An exponent of 0 is black.
  return RadianceHeader(2, 2) + Bytes({128, 64, 32, 129,  // 1, 0.5, 0.25
                                       64, 128, 0, 131,   // 2, 4, 0
                                       0, 0, 0, 0,        // black
                                       96, 96, 96, 136}); // 96
}

// 8x2, run-length lines: per line 2 2 and the width, then each channel as one run of 8.
std::string RadianceRle() {
  // 0x88 is 128 + 8: a run flag with count 8, followed by the byte repeated. The two lines are the
  // first two pixels of RadianceFlat, spread over eight columns.
  return RadianceHeader(8, 2) + Bytes({2, 2, 0, 8, 0x88, 128, 0x88, 64, 0x88, 32, 0x88, 129}) +
         Bytes({2, 2, 0, 8, 0x88, 64, 0x88, 128, 0x88, 0, 0x88, 131});
}

// The PNG written straight from a linear image is the very file of its picture's PNG,
// RGB and RGBA images alike (the alpha dropped).
TEST_F(BitmapFiles, SrgbPngIsThePicturesPngByteForByte) {
  // Both a three-channel and a four-channel image must produce the same bytes as their picture.
  for (Int32 bits : {96, 128}) {
    Bitmap image;
    ASSERT_EQ(image.Init(37, 11, bits), hk::IMAGERESULT_OK);
    std::vector<float> row(std::size_t(37) * std::size_t(image.GetChannelCount()));
    for (Int32 y = 0; y < 11; ++y) {
      for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = float((i * 7919 + std::size_t(y) * 104729) % 1201) / 1000.0f - 0.1f;
      ASSERT_TRUE(image.SetLine(y, row.data()));
    }
    Bitmap* picture = hk::EncodeSrgbPicture(image, HK_HERE);
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(picture->Save(Filename(Path("picture.png")), hk::FILEFORMAT_PNG));
    Bitmap::Free(picture);
    ASSERT_TRUE(hk::SaveSrgbPng(image, Filename(Path("direct.png"))));
    EXPECT_EQ(ReadBytes(Path("direct.png")), ReadBytes(Path("picture.png"))) << bits << " bits";
  }
  Bitmap empty;
  EXPECT_FALSE(hk::SaveSrgbPng(empty, Filename(Path("empty.png"))));
  Bitmap one;
  ASSERT_EQ(one.Init(1, 1, 96), hk::IMAGERESULT_OK);
  // A missing folder and an empty name are both refused.
  EXPECT_FALSE(hk::SaveSrgbPng(one, Filename(Path("missing/folder.png"))));
  EXPECT_FALSE(hk::SaveSrgbPng(one, Filename()));
}

TEST_F(BitmapFiles, RadianceFilesLoadAsFloatTopRowFirst) {
  std::vector<float> rle;
  for (int i = 0; i < 8; ++i) rle.insert(rle.end(), {1, 0.5f, 0.25f});
  for (int i = 0; i < 8; ++i) rle.insert(rle.end(), {2, 4, 0});
  struct Case {
    const char* name;
    std::string bytes;
    Int32 w, h;
    std::vector<float> pixels;
  };
  const Case cases[] = {
      {"flat.dat", RadianceFlat(), 2, 2, {1, 0.5f, 0.25f, 2, 4, 0, 0, 0, 0, 96, 96, 96}},  // told by content
      {"rle.hdr", RadianceRle(), 8, 2, rle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(c.name, c.bytes);
    Bmp b;
    ASSERT_EQ(b->Load(Filename(Path(c.name))), hk::IMAGERESULT_OK);
    // Radiance files always load as 96-bit float RGB, rows in file order.
    EXPECT_EQ(b->GetBt(), 96);
    EXPECT_EQ(b->GetBw(), c.w);
    EXPECT_EQ(b->GetBh(), c.h);
    EXPECT_EQ(AllPixels(*b.p), c.pixels);
  }
}

// The Radiance reader pads a short file with zeros, and its run-length reader then
// spins for ever; every cut must be refused, wherever it falls.
TEST_F(BitmapFiles, EveryCutOffRadianceFileIsRefused) {
  std::string tall = RadianceHeader(4, 40);  // flat, and longer than any read-ahead
  // 160 flat pixels, all (1, 0.5, 0.25).
  for (int i = 0; i < 4 * 40; ++i) tall += Bytes({128, 64, 32, 129});
  for (const std::string& whole : {tall, RadianceRle()}) {
    WriteBytes("whole.hdr", whole);
    Bmp ok;
    // The whole file must load, so each refusal below comes from the cut alone.
    ASSERT_EQ(ok->Load(Filename(Path("whole.hdr"))), hk::IMAGERESULT_OK);
    // Every length from 0, an empty file, up to one byte short, covering cuts in the header, the
    // resolution line and the pixels.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << "first " << cut << " of " << whole.size() << " bytes");
      WriteBytes("cut.hdr", whole.substr(0, cut));
      Bmp b;
      ASSERT_EQ(b->Load(Filename(Path("cut.hdr"))), hk::IMAGERESULT_WRONGTYPE);
      // A default Bmp starts empty, so a refused load must leave nothing behind.
      EXPECT_TRUE(b->IsEmpty());
    }
  }
}

// Memory that runs out while an image decodes is said as such, apart from an image larger
// than a bitmap holds; and a cut-off file read after the shortage (a JPEG the decoder
// finishes with zeros) is damaged, whatever the decoder's last failure on the thread said.
// In a child process whose address space is capped a little above what it holds, the
// decoder's 8192 x 8192 floats (768 MB) cannot be had.
TEST_F(BitmapFiles, AShortageIsToldApartFromTooLargeAndFromDamage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need the address space the cap takes away";
#else
  std::vector<unsigned char> grey(64 * 64);
  // A 64x64 grey pattern encoded at quality 90 through a callback that appends each chunk to the
  // string.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 7);
  std::string jpeg;
  ASSERT_TRUE(stbi_write_jpg_to_func(
      [](void* to, void* data, int size) { static_cast<std::string*>(to)->append(static_cast<char*>(data), size_t(size)); },
      &jpeg, 64, 64, 1, grey.data(), 90));
  const struct {
    const char* name;
    std::string bytes;
    Int32 result;
    const char* why;
  } cases[] = {
      {"short.hdr", RadianceHeader(8192, 8192), hk::IMAGERESULT_OUTOFMEMORY, "out of memory"},
      {"cut.jpg", jpeg.substr(0, jpeg.size() * 2 / 3), hk::IMAGERESULT_WRONGTYPE,
       "the image is damaged or cut short, or of a kind not read here"},
      {"huge.hdr", RadianceHeader(32768, 16384), hk::IMAGERESULT_OUTOFMEMORY, "the image is too large to hold"},
  };
  for (const auto& c : cases) WriteBytes(c.name, c.bytes);
  // EXPECT_EXIT runs this in a child process, so the address-space cap never reaches the parent.
  // Cases run in order: the cut JPEG after the shortage must not inherit the shortage's reason.
  auto capped = [&] {
    // 256 << 20 bytes is 256 MiB.
    qwtest::capAddressSpace(std::uint64_t(256) << 20);
    bool all = true;
    for (const auto& c : cases) {
      hk::ClearRecords();
      const unsigned long failures = hk::AllocationFailuresOnThisThread();
      Bmp b;
      const Int32 result = b->Load(Filename(Path(c.name)));
      // Only the last console line is compared, with an empty string when none was said.
      const std::string said = hk::GetRecords().console.empty() ? "" : hk::GetRecords().console.back();
      // The per-thread failure count must move for the out-of-memory message and for no other.
      const bool counted = hk::AllocationFailuresOnThisThread() != failures;
      std::fprintf(stderr, "%s: %d, %s%s\n", c.name, result, said.c_str(), counted ? " (counted)" : "");
      all = all && result == c.result && said == "Image: cannot load " + Path(c.name) + ": " + c.why &&
            counted == (std::string(c.why) == "out of memory");
    }
    // _Exit skips destructors and exit handlers, so the exit code alone carries the verdict to the
    // parent.
    std::_Exit(all ? 0 : 1);
  };
  // The parent needs exit code 0 and the child's stderr line for short.hdr, so the summary is both
  // checked and visible.
  EXPECT_EXIT(capped(), testing::ExitedWithCode(0), "short.hdr: -3, .*: out of memory \\(counted\\)");
#endif
}

TEST_F(BitmapFiles, FailedLoadsAnswerWhyAndChangeNothing) {
  Bmp good(4, 4, 32);
  FillDistinct(*good.p, 1.0f / 255.0f, 0.0f);
  ASSERT_TRUE(good->Save(Filename(Path("good.png")), hk::FILEFORMAT_PNG));
  ASSERT_TRUE(good->Save(Filename(Path("good.exr")), hk::FILEFORMAT_EXR));
  const std::string png = ReadBytes(Path("good.png"));
  const std::string exr = ReadBytes(Path("good.exr"));
  WriteBytes("text.png", "this is not an image\n");
  WriteBytes("empty.png", "");
  WriteBytes("cut.png", png.substr(0, png.size() / 2));
  WriteBytes("cut.exr", exr.substr(0, exr.size() / 2));
  WriteBytes("head.exr", exr.substr(0, 4));
  // A JPEG start followed by garbage: the type is recognised but the data is damaged.
  WriteBytes("jpegmagic.jpg", std::string("\xFF\xD8\xFF\xE0garbage", 10));
  fs::create_directories(Path("folder.png"));
  // The loader must settle this from the file's kind, since opening the FIFO would wait for a
  // writer.
  ASSERT_EQ(mkfifo(Path("pipe.hdr").c_str(), 0600), 0);  // opening it would wait for a writer

  // Each failure is said once on the console, with the file and why.
  struct Case {
    const char* name;
    Int32 result;
    const char* why;
  };
  const char* const damaged = "the image is damaged or cut short, or of a kind not read here";
  const Case cases[] = {
      {"missing.png", hk::IMAGERESULT_NOTEXISTING, "no such file"},
      {"text.png", hk::IMAGERESULT_WRONGTYPE, "not a PNG, JPEG, Radiance HDR or OpenEXR image"},
      {"empty.png", hk::IMAGERESULT_WRONGTYPE, "the file is empty"},
      {"cut.png", hk::IMAGERESULT_WRONGTYPE, damaged},
      {"cut.exr", hk::IMAGERESULT_WRONGTYPE, damaged},
      {"head.exr", hk::IMAGERESULT_WRONGTYPE, damaged},
      {"jpegmagic.jpg", hk::IMAGERESULT_WRONGTYPE, damaged},
      {"folder.png", hk::IMAGERESULT_FILEERROR, "it is a folder"},
      {"pipe.hdr", hk::IMAGERESULT_FILEERROR, "it is a FIFO, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records are cleared per case, so the console check below sees only this file's lines.
    hk::ClearRecords();
    Bmp b(3, 2, 128);
    FillDistinct(*b.p, 0.25f, -1.0f);
    const auto pixels = AllPixels(*b.p);
    const auto version = b->Version();
    EXPECT_EQ(b->Load(Filename(Path(c.name))), c.result);
    EXPECT_EQ(b->GetBw(), 3);
    EXPECT_EQ(b->GetBh(), 2);
    EXPECT_EQ(b->GetBt(), 128);
    EXPECT_EQ(AllPixels(*b.p), pixels);
    EXPECT_EQ(b->Version(), version);
    // Loading the same failing file again answers the same code, but the console must still hold
    // one line: a repeated failure is said only once.
    EXPECT_EQ(b->Load(Filename(Path(c.name))), c.result) << "asked again";
    EXPECT_EQ(hk::GetRecords().console,
              std::vector<std::string>{"Image: cannot load " + Path(c.name) + ": " + c.why});
  }
  // A file that loads again is forgotten: its next failure is said again.
  hk::ClearRecords();
  // The good image is saved under the name that failed before, so the next load succeeds.
  ASSERT_TRUE(good->Save(Filename(Path("missing.png")), hk::FILEFORMAT_PNG));
  Bmp loaded;
  EXPECT_EQ(loaded->Load(Filename(Path("missing.png"))), hk::IMAGERESULT_OK);
  // A successful load says nothing on the console.
  EXPECT_TRUE(hk::GetRecords().console.empty());
  fs::remove(Path("missing.png"));
  // After that success, the same file missing again is said anew: exactly one line.
  EXPECT_EQ(loaded->Load(Filename(Path("missing.png"))), hk::IMAGERESULT_NOTEXISTING);
  EXPECT_EQ(hk::GetRecords().console.size(), 1u);
  Bmp b;
  // An empty name counts as no such file, and the bitmap stays empty.
  EXPECT_EQ(b->Load(Filename("")), hk::IMAGERESULT_NOTEXISTING);
  EXPECT_TRUE(b->IsEmpty());
}

TEST_F(BitmapFiles, SaveRefusesWhatItCannotWrite) {
  Bmp b(2, 2, 24);
  // 99 is no file format.
  EXPECT_FALSE(b->Save(Filename(Path("x.png")), 99));
  EXPECT_FALSE(b->Save(Filename(Path("no/such/folder/x.png")), hk::FILEFORMAT_PNG));
  EXPECT_FALSE(b->Save(Filename(Path("no/such/folder/x.exr")), hk::FILEFORMAT_EXR));
  Bmp empty;
  EXPECT_FALSE(empty->Save(Filename(Path("e.png")), hk::FILEFORMAT_PNG));
  EXPECT_FALSE(empty->Save(Filename(Path("e.exr")), hk::FILEFORMAT_EXR));
  // A refused empty save leaves no file behind.
  EXPECT_FALSE(fs::exists(Path("e.png")));
}

// Rectangles by their first and last pixel: the whole bitmap scales as ScaleIt does; a
// part lands in its place and leaves the rest of the target alone.
TEST(BitmapScaleRect, RectanglesByTheirCornersAndTheirRefusals) {
  // ScaleRect takes source and target corners as first and last pixel, inclusive: 0, 0, 7, 3 is
  // all of the 8x4 source.
  hk::Bitmap src, whole, byRect, part;
  ASSERT_EQ(src.Init(8, 4, 96), hk::IMAGERESULT_OK);
  for (hk::Int32 y = 0; y < 4; ++y)
    for (hk::Int32 x = 0; x < 8; ++x) {
      // Red grows along x and green along y, so a misplaced pixel shows in its value.
      const float v[3] = {x / 8.0f, y / 4.0f, 0.5f};
      src.SetPixelCnt(x, y, 1, v, hk::PIXELFORMAT_RGB_F32);
    }
  ASSERT_EQ(whole.Init(4, 2, 24), hk::IMAGERESULT_OK);
  ASSERT_EQ(byRect.Init(4, 2, 24), hk::IMAGERESULT_OK);
  ASSERT_TRUE(src.ScaleIt(&whole));
  ASSERT_TRUE(src.ScaleRect(&byRect, 0, 0, 7, 3, 0, 0, 3, 1));
  std::vector<float> a(12), b(12);
  for (hk::Int32 y = 0; y < 2; ++y) {
    whole.GetPixelCnt(0, y, 4, a.data(), hk::PIXELFORMAT_RGB_F32);
    byRect.GetPixelCnt(0, y, 4, b.data(), hk::PIXELFORMAT_RGB_F32);
    EXPECT_EQ(a, b) << y;
  }

  ASSERT_EQ(part.Init(6, 6, 96), hk::IMAGERESULT_OK);
  // Source pixels (2..3, 1..2) go onto target (3..4, 3..4). The same size gives a plain copy, so
  // target (3,3) equals source (2,1) = (0.25, 0.25, 0.5).
  ASSERT_TRUE(src.ScaleRect(&part, 2, 1, 3, 2, 3, 3, 4, 4)) << "2 x 2 onto 2 x 2: a copy";
  float p[3], q[3];
  part.GetPixelCnt(3, 3, 1, p, hk::PIXELFORMAT_RGB_F32);
  src.GetPixelCnt(2, 1, 1, q, hk::PIXELFORMAT_RGB_F32);
  EXPECT_FLOAT_EQ(p[0], q[0]);
  EXPECT_FLOAT_EQ(p[1], q[1]);
  part.GetPixelCnt(2, 2, 1, p, hk::PIXELFORMAT_RGB_F32);
  EXPECT_EQ(p[0], 0.0f) << "outside the rectangle nothing changed";

  struct Bad {
    const char* what;
    hk::Int32 c[8];
  };
  // Refusals: x = 8 is one past the 8-wide source, the first corner after the last, x = 4 past the
  // 4-wide target, and a negative target corner.
  const Bad bad[] = {{"source past its edge", {0, 0, 8, 3, 0, 0, 3, 1}},
                     {"corners the wrong way", {3, 0, 2, 3, 0, 0, 3, 1}},
                     {"target past its edge", {0, 0, 7, 3, 0, 0, 4, 1}},
                     {"negative corner", {0, 0, 7, 3, -1, 0, 3, 1}}};
  for (const Bad& b2 : bad)
    EXPECT_FALSE(src.ScaleRect(&byRect, b2.c[0], b2.c[1], b2.c[2], b2.c[3], b2.c[4], b2.c[5], b2.c[6], b2.c[7]))
        << b2.what;
  EXPECT_FALSE(src.ScaleRect(&src, 0, 0, 1, 1, 2, 2, 3, 3)) << "onto itself";

  // On a 24-bit bitmap 300 stores 255 and -5 stores 0, as the byte read shows. Column 4 of the
  // 4-wide bitmap is outside, so that write answers false.
  EXPECT_TRUE(whole.SetPixel(1, 1, 300, 128, -5));
  hk::UInt8 px[3];
  whole.GetPixelCnt(1, 1, 1, px, hk::PIXELFORMAT_RGB_U8);
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 128);
  EXPECT_EQ(px[2], 0);
  EXPECT_FALSE(whole.SetPixel(4, 0, 1, 1, 1));
}

}  // namespace
