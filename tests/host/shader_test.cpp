// Host shaders: the colour, bitmap and checkerboard kinds through InitRender, Sample and
// FreeRender, image files found through the document's folder, and dirty counts.
#include "hostkit/shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "test_support.h"

namespace {

using hk::Int32;
using hk::Node;
using hk::Vector;

constexpr double kTol = 1e-6;

void ExpectNear(const Vector& got, const Vector& want, double tol = kTol) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

class ShaderTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    doc_ = hk::Document::Alloc(HK_HERE);
    doc_->SetDocumentPath(dir_.str());
    material_ = Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
    doc_->InsertMaterial(material_);
  }
  void TearDown() override {
    hk::Document::Free(doc_);
    HostTest::TearDown();
  }
  Node* AddShader(Int32 type) {
    Node* s = Node::Alloc(type, HK_HERE);
    EXPECT_NE(s, nullptr);
    if (s) material_->InsertUnder(s);
    return s;
  }
  Vector SampleAt(Node* shader, double u, double v) {
    hk::ChannelData cd;
    cd.p = {u, v, 0.0};
    return hk::ShaderSample(shader, &cd);
  }
  // A 2 x 2 float image: red, green / blue, white (row 0 at the top).
  void WriteImage(const char* name) {
    hk::Bitmap bmp;
    ASSERT_EQ(bmp.Init(2, 2, 96), hk::IMAGERESULT_OK);
    const float row0[6] = {1, 0, 0, 0, 1, 0}, row1[6] = {0, 0, 1, 1, 1, 1};
    bmp.SetLine(0, row0);
    bmp.SetLine(1, row1);
    ASSERT_TRUE(bmp.Save((dir_.path() / name).string(), hk::FILEFORMAT_EXR));
  }
  qwtest::TempDir dir_;
  hk::Document* doc_ = nullptr;
  Node* material_ = nullptr;
};

TEST_F(ShaderTest, ColourShaderGivesColourTimesBrightnessMadeLinearEverywhere) {
  Node* s = AddShader(hk::TYPE_COLOR_SHADER);
  s->SetParameter(hk::COLORSHADER_COLOR, Vector(0.2, 0.4, 0.8));
  s->SetParameter(hk::COLORSHADER_BRIGHTNESS, 0.5);
  hk::RenderStart start;
  start.doc = doc_;
  ASSERT_EQ(hk::ShaderInitRender(s, start), hk::SHADERINIT_OK);
  for (const auto& uv : {Vector(0, 0, 0), Vector(0.7, 0.3, 0), Vector(-3.2, 9.5, 0)})
    ExpectNear(SampleAt(s, uv.x, uv.y), hk::SrgbToLinear(Vector(0.1, 0.2, 0.4)));
  hk::ShaderFreeRender(s);
}

// What a person picks or paints is sRGB and every host shader answers linear light: a
// colour or checker shader's colours and an 8-bit image's texels are decoded (texel by
// texel, before the blend between them), a float image's values are taken as they are.
TEST_F(ShaderTest, ShadersAnswerLinearLightForPickedColoursAndEightBitImages) {
  {
    hk::Bitmap png;  // 4 x 1: codes 128, 0, 255, 64 in every channel
    ASSERT_EQ(png.Init(4, 1, 24), hk::IMAGERESULT_OK);
    const Int32 codes[4] = {128, 0, 255, 64};
    for (Int32 x = 0; x < 4; ++x) png.SetPixel(x, 0, codes[x], codes[x], codes[x]);
    ASSERT_TRUE(png.Save((dir_.path() / "codes.png").string(), hk::FILEFORMAT_PNG));
    hk::Bitmap exr;
    ASSERT_EQ(exr.Init(1, 1, 96), hk::IMAGERESULT_OK);
    const float half[3] = {0.5f, 0.5f, 0.5f};
    exr.SetLine(0, half);
    ASSERT_TRUE(exr.Save((dir_.path() / "half.exr").string(), hk::FILEFORMAT_EXR));
  }
  Node* color = AddShader(hk::TYPE_COLOR_SHADER);
  color->SetParameter(hk::COLORSHADER_COLOR, Vector(0.5, 0.5, 1.0));
  Node* checker = AddShader(hk::TYPE_CHECKER_SHADER);
  checker->SetParameter(hk::CHECKERSHADER_COLOR1, Vector(0.5, 0.25, 0.0));
  checker->SetParameter(hk::CHECKERSHADER_COLOR2, Vector(0.75, 1.0, 0.04));
  Node* png = AddShader(hk::TYPE_BITMAP_SHADER);
  png->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Filename("codes.png"));
  Node* exr = AddShader(hk::TYPE_BITMAP_SHADER);
  exr->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Filename("half.exr"));
  hk::RenderStart start;
  start.doc = doc_;
  for (Node* s : {color, checker, png, exr}) ASSERT_EQ(hk::ShaderInitRender(s, start), hk::SHADERINIT_OK);
  const double code128 = hk::SrgbToLinear(128.0 / 255.0), code64 = hk::SrgbToLinear(64.0 / 255.0);
  struct Case {
    const char* what;
    Node* shader;
    double u;
    Vector want;
  };
  const Case cases[] = {
      {"colour [0.5, 0.5, 1]", color, 0.3, {0.214041140, 0.214041140, 1.0}},
      {"checker colour 1", checker, 0.01, hk::SrgbToLinear(Vector(0.5, 0.25, 0.0))},
      {"checker colour 2", checker, 0.2, hk::SrgbToLinear(Vector(0.75, 1.0, 0.04))},
      {"PNG 128", png, 0.125, Vector(code128)},
      {"PNG 255", png, 0.625, Vector(1.0)},
      {"PNG half way from 0 to 255: the blend of the linear texels", png, 0.5, Vector(0.5)},
      {"PNG 64, the left edge blending with 128 (repeat)", png, 0.0, Vector((code128 + code64) / 2)},
      {"EXR 0.5, taken as it is", exr, 0.5, Vector(0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectNear(SampleAt(c.shader, c.u, 0.5), c.want, 1e-6);
  }
  for (Node* s : {color, checker, png, exr}) hk::ShaderFreeRender(s);
}

// Height, bump and normal maps are made in 16 bits so that slopes do not terrace: a 16-bit
// image answers each code decoded on its own, so neighbouring codes (1/65535 apart) stay
// apart in the dark, in the middle and at the top; an 8-bit image answers exactly the
// decoded value of its code.
TEST_F(ShaderTest, SixteenBitImagesKeepNeighbouringCodesApartEightBitOnesReadAsTheirCodes) {
  constexpr int kW = 256;
  const std::uint16_t starts[] = {0, 32640, 65280};  // one row each
  const int rows = int(std::size(starts));
  std::vector<std::uint16_t> ramp;
  for (std::uint16_t first : starts)
    for (int x = 0; x < kW; ++x) ramp.insert(ramp.end(), 3, std::uint16_t(first + x));
  qwtest::writePng16(dir_.path() / "ramp.png", kW, rows, 3, ramp);
  {
    hk::Bitmap codes;  // 8-bit: every code once
    ASSERT_EQ(codes.Init(kW, 1, 24), hk::IMAGERESULT_OK);
    for (Int32 x = 0; x < kW; ++x) codes.SetPixel(x, 0, x, x, x);
    ASSERT_TRUE(codes.Save((dir_.path() / "codes.png").string(), hk::FILEFORMAT_PNG));
  }
  Node* sixteen = AddShader(hk::TYPE_BITMAP_SHADER);
  sixteen->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Filename("ramp.png"));
  Node* eight = AddShader(hk::TYPE_BITMAP_SHADER);
  eight->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Filename("codes.png"));
  hk::RenderStart start;
  start.doc = doc_;
  for (Node* s : {sixteen, eight}) ASSERT_EQ(hk::ShaderInitRender(s, start), hk::SHADERINIT_OK);

  for (int r = 0; r < rows; ++r) {
    SCOPED_TRACE(testing::Message() << "codes from " << starts[r]);
    const double v = (r + 0.5) / rows;
    double before = 0.0, wantBefore = 0.0;
    for (int x = 0; x < kW; ++x) {
      const double want = hk::SrgbToLinear((starts[r] + x) / 65535.0);
      const Vector got = SampleAt(sixteen, (x + 0.5) / kW, v);
      // The float that holds code / 65535 is within 2^-24 of it.
      ExpectNear(got, Vector(want), 1e-12 + 2e-7 * want);
      if (x > 0) {
        ASSERT_GT(got.x - before, 0.5 * (want - wantBefore)) << "code " << starts[r] + x;
      }
      before = got.x;
      wantBefore = want;
    }
  }
  ExpectNear(SampleAt(sixteen, 128.5 / kW, 1.5 / rows), Vector(0.2140482), 1e-7);  // 32768: not 128 / 255 (0.2158605)

  for (int x = 0; x < kW; ++x) {
    const Vector got = SampleAt(eight, (x + 0.5) / kW, 0.5);
    ASSERT_EQ(got.x, hk::SrgbToLinear(x / 255.0)) << "code " << x;
    ASSERT_EQ(got.z, got.x);
  }
  for (Node* s : {sixteen, eight}) hk::ShaderFreeRender(s);
}

TEST_F(ShaderTest, LayerAndFilterShadersCombineTheirInputs) {
  Node* base = AddShader(hk::TYPE_COLOR_SHADER);
  base->SetParameter(hk::COLORSHADER_COLOR, Vector(0.5, 1.0, 0.25));
  Node* top = AddShader(hk::TYPE_CHECKER_SHADER);  // white at (0, 0), black beside it
  Node* layer = AddShader(hk::TYPE_LAYER_SHADER);
  layer->SetParameter(hk::LAYERSHADER_BASE, hk::Data(hk::Link(base)));
  layer->SetParameter(hk::LAYERSHADER_TOP, hk::Data(hk::Link(top)));
  Node* filter = AddShader(hk::TYPE_FILTER_SHADER);
  filter->SetParameter(hk::FILTERSHADER_INPUT, hk::Data(hk::Link(layer)));
  filter->SetParameter(hk::FILTERSHADER_INVERT, true);
  filter->SetParameter(hk::FILTERSHADER_SCALE, 2.0);
  hk::RenderStart start;
  start.doc = doc_;
  ASSERT_EQ(hk::ShaderInitRender(filter, start), hk::SHADERINIT_OK);
  const Vector b = hk::SrgbToLinear(Vector(0.5, 1.0, 0.25));  // the base's answer, linear
  ExpectNear(SampleAt(layer, 0.01, 0.01), b);
  ExpectNear(SampleAt(layer, 0.13, 0.01), {0.0, 0.0, 0.0});
  ExpectNear(SampleAt(filter, 0.01, 0.01), {2.0 * (1.0 - b.x), 0.0, 2.0 * (1.0 - b.z)});
  // Any other mode shows the top alone.
  layer->SetParameter(hk::LAYERSHADER_MODE, Int32(0));
  ExpectNear(SampleAt(layer, 0.01, 0.01), {1.0, 1.0, 1.0});
  // Inverting what is brighter than white leaves no light, never less.
  base->SetParameter(hk::COLORSHADER_BRIGHTNESS, 2.0);
  filter->SetParameter(hk::FILTERSHADER_INPUT, hk::Data(hk::Link(base)));
  const Vector bright = hk::SrgbToLinear(Vector(1.0, 2.0, 0.5));
  ExpectNear(SampleAt(filter, 0.01, 0.01), {2.0 * (1.0 - bright.x), 0.0, 2.0 * (1.0 - bright.z)});
  filter->SetParameter(hk::FILTERSHADER_INPUT, hk::Data(hk::Link(layer)));
  hk::ShaderFreeRender(filter);
  // Inputs that link each other in a ring end in black instead of recursing for ever.
  layer->SetParameter(hk::LAYERSHADER_TOP, hk::Data(hk::Link(filter)));
  ASSERT_EQ(hk::ShaderInitRender(filter, start), hk::SHADERINIT_OK);
  const Vector v = SampleAt(filter, 0.01, 0.01);
  EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
  hk::ShaderFreeRender(filter);
}

// A bake samples a copy of the shader that a holder keeps out of the document's lists; the
// copy's links name the copy's own inputs, and it reads them, not the originals.
TEST_F(ShaderTest, ACopyUnderAHolderReadsItsOwnCopiedInputs) {
  Node* filter = AddShader(hk::TYPE_FILTER_SHADER);
  Node* input = Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
  ASSERT_TRUE(filter->InsertUnder(input));
  input->SetParameter(hk::COLORSHADER_COLOR, Vector(0.2, 0.4, 0.8));
  filter->SetParameter(hk::FILTERSHADER_INPUT, hk::Data(hk::Link(input)));
  hk::LinkTranslation translation;
  ASSERT_TRUE(translation.Init(doc_));
  Node* copy = translation.Clone(filter, HK_HERE);
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(translation.Translate());
  Node* holder = Node::AllocHolder(doc_, HK_HERE);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(holder->InsertUnder(copy));
  input->SetParameter(hk::COLORSHADER_COLOR, Vector(1.0, 0.0, 0.0));  // the original changes after the copy
  hk::RenderStart start;
  start.doc = doc_;
  ASSERT_EQ(hk::ShaderInitRender(copy, start), hk::SHADERINIT_OK);
  ExpectNear(SampleAt(copy, 0.5, 0.5), hk::SrgbToLinear(Vector(0.2, 0.4, 0.8)));
  hk::ShaderFreeRender(copy);
  Node::Free(holder);
}

TEST_F(ShaderTest, BitmapShaderSamplesPixelCentresExactlyAndRepeats) {
  WriteImage("tex.exr");
  Node* s = AddShader(hk::TYPE_BITMAP_SHADER);
  s->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Filename("tex.exr"));  // relative: the document's folder
  hk::RenderStart start;
  start.doc = doc_;
  ASSERT_EQ(hk::ShaderInitRender(s, start), hk::SHADERINIT_OK);
  struct Case {
    double u, v;
    Vector want;
  };
  const Case cases[] = {
      {0.25, 0.25, {1, 0, 0}},        // top-left pixel centre
      {0.75, 0.25, {0, 1, 0}},        // top-right
      {0.25, 0.75, {0, 0, 1}},        // bottom-left
      {1.75, -0.25, {1, 1, 1}},       // bottom-right, one tile over in u and up in v
      {0.5, 0.25, {0.5, 0.5, 0}},     // half way between red and green
      {0.0, 0.25, {0.5, 0.5, 0}},     // the left edge blends with the right column (repeat)
      {0.5, 0.5, {0.5, 0.5, 0.5}},    // the middle of all four
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "u " << c.u << " v " << c.v);
    ExpectNear(SampleAt(s, c.u, c.v), c.want, 1e-5);
  }
  hk::ShaderFreeRender(s);
  ExpectNear(SampleAt(s, 0.25, 0.25), {0, 0, 0});  // released: nothing to sample
}

TEST_F(ShaderTest, BitmapShaderWithoutItsFileFailsInitAndSamplesBlack) {
  Node* s = AddShader(hk::TYPE_BITMAP_SHADER);
  s->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Filename("missing.png"));
  hk::RenderStart start;
  start.doc = doc_;
  EXPECT_EQ(hk::ShaderInitRender(s, start), hk::SHADERINIT_FAILED);
  EXPECT_EQ(hk::GetShaderBitmap(s, doc_), nullptr);
  ExpectNear(SampleAt(s, 0.5, 0.5), {0, 0, 0});
}

TEST_F(ShaderTest, BitmapAccessorFollowsAFileChange) {
  WriteImage("a.exr");
  {
    hk::Bitmap big;
    ASSERT_EQ(big.Init(4, 3, 24), hk::IMAGERESULT_OK);
    ASSERT_TRUE(big.Save((dir_.path() / "b.png").string(), hk::FILEFORMAT_PNG));
  }
  Node* s = AddShader(hk::TYPE_BITMAP_SHADER);
  s->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Filename("a.exr"));
  hk::Bitmap* a = hk::GetShaderBitmap(s, doc_);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetBw(), 2);
  s->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Filename("b.png"));
  hk::Bitmap* b = hk::GetShaderBitmap(s, doc_);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetBw(), 4);
  EXPECT_EQ(b->GetBh(), 3);
  EXPECT_EQ(hk::GetShaderBitmap(AddShader(hk::TYPE_COLOR_SHADER), doc_), nullptr);
  hk::ShaderFreeRender(s);
}

TEST_F(ShaderTest, CheckerAlternatesSquaresOfOneOverScale) {
  Node* s = AddShader(hk::TYPE_CHECKER_SHADER);
  ASSERT_NE(s, nullptr) << "the host makes no checker shader node";
  s->SetParameter(hk::CHECKERSHADER_COLOR1, Vector(1, 0, 0));
  s->SetParameter(hk::CHECKERSHADER_COLOR2, Vector(0, 0, 1));
  s->SetParameter(hk::CHECKERSHADER_SCALE, 4.0);
  hk::RenderStart start;
  ASSERT_EQ(hk::ShaderInitRender(s, start), hk::SHADERINIT_OK);
  struct Case {
    double u, v;
    bool first;
  };
  const Case cases[] = {{0.1, 0.1, true}, {0.3, 0.1, false}, {0.3, 0.3, true}, {0.1, 0.3, false},
                        {-0.1, 0.1, false}, {-0.1, -0.1, true}, {0.99, 0.01, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "u " << c.u << " v " << c.v);
    ExpectNear(SampleAt(s, c.u, c.v), c.first ? Vector(1, 0, 0) : Vector(0, 0, 1));
  }
}

TEST_F(ShaderTest, DirtyCountGrowsWithAChangeOfTheShaderOrAShaderUnderIt) {
  Node* s = AddShader(hk::TYPE_COLOR_SHADER);
  Node* inner = Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
  ASSERT_TRUE(s->InsertUnder(inner));
  hk::UInt32 before = hk::ShaderDirtyCount(s);
  s->SetParameter(hk::COLORSHADER_COLOR, Vector(1, 0, 0));
  EXPECT_NE(hk::ShaderDirtyCount(s), before);
  before = hk::ShaderDirtyCount(s);
  inner->SetParameter(hk::COLORSHADER_COLOR, Vector(0, 1, 0));
  EXPECT_NE(hk::ShaderDirtyCount(s), before);
  EXPECT_EQ(hk::ShaderDirtyCount(nullptr), 0u);
}

// A plug-in shader is sampled through its own operations.
class HalfShader : public hk::SamplingShaderData {
 public:
  Int32 InitRender(Node*, const hk::RenderStart& start) override {
    inits = start.threads;
    return hk::SHADERINIT_OK;
  }
  Vector Sample(Node*, hk::ChannelData* cd) override { return cd->p * 0.5; }
  void FreeRender(Node*) override { ++frees; }
  Int32 inits = 0, frees = 0;
};

TEST_F(ShaderTest, PluginShadersAreSampledThroughTheirOwnOperations) {
  ASSERT_TRUE(hk::RegisterShaderPlugin(1099001, "Half", 0, []() -> hk::NodeData* { return hk::NewObj<HalfShader>(HK_HERE); },
                                       hk::String()));
  Node* s = AddShader(1099001);
  ASSERT_NE(s, nullptr);
  auto* data = s->GetNodeDataAs<HalfShader>();
  hk::RenderStart start;
  start.threads = 3;
  EXPECT_EQ(hk::ShaderInitRender(s, start), hk::SHADERINIT_OK);
  EXPECT_EQ(data->inits, 3);
  ExpectNear(SampleAt(s, 0.5, 1.0), {0.25, 0.5, 0});
  hk::ShaderFreeRender(s);
  EXPECT_EQ(data->frees, 1);
}

}  // namespace
