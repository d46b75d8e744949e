// The passes through the plug-in's own program builder (the road final renders take):
// every pass's GLSL builds there too, and a pass gives the same values on both roads.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "gl/qw_gl.h"
#include "gl/qw_gpurender.h"
#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/viewport.h"
#include "post/qw_post.h"
#include "post/qw_post_chain.h"
#include "post/qw_post_params.h"
#include "post_fixture.h"

namespace {

constexpr hk::Int32 kSize = 8;

class OwnRoadTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
    ASSERT_EQ(qwLoadGL(), 0);
  }
  // The frame the final-render road gives a pass, around the pass's own declarations.
  static bool build(qw_GPURender& gpu, POST_FX& pass) {
    return gpu.beginProgram(hk::UInt32(pass.getPassId())) && buildOwnRoadPass(gpu, pass, false);
  }
};

TEST_F(OwnRoadTest, EveryPassBuildsThroughTheOwnProgramBuilder) {
  POST_FX_CHAIN chain;
  POST_FX* passes[] = {&chain.udfilter,      &chain.downscale,  &chain.upscale,      &chain.dofblurcocencode,
                       &chain.dofdownsample, &chain.dofdownsample1, &chain.dofcomp,  &chain.dofblurmfar,
                       &chain.dofblurmnear,  &chain.ssaoraw,    &chain.ssao,         &chain.blur,
                       &chain.composition,   &chain.luma,       &chain.fxaa,         &chain.bloom,
                       &chain.vignette,      &chain.lensDistort, &chain.passth,      &chain.sharpen,
                       &chain.restorealpha};
  qw_GPURender gpu;
  ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
  for (POST_FX* p : passes) EXPECT_TRUE(build(gpu, *p)) << passName(*p);
  EXPECT_TRUE(hk::GetRecords().console.empty()) << hk::GetRecords().console.front();
}

TEST_F(OwnRoadTest, TheFilmicCompositionGivesTheViewportsValues) {
  hk::Bitmap* src = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(src->Init(kSize, kSize, 128), hk::IMAGERESULT_OK);
  const float c[4] = {0.2f, 0.6f, 3.0f, 1.0f};
  for (hk::Int32 y = 0; y < kSize; ++y)
    for (hk::Int32 x = 0; x < kSize; ++x) src->SetPixelCnt(x, y, 1, c, hk::PIXELFORMAT_RGBA_F32);
  hk::Container bc;
  bc.SetBool(QW_POST_TONEMAP, true);
  bc.SetInt32(QW_POST_TONEMAP_TYPE, 1);
  COMPOSITION composition;
  composition.setSize(kSize, kSize, 1.0f);
  qw_GPURender gpu;
  ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
  const hk::UInt32 tex = gpu.getBufferTexture("colour", src);
  ASSERT_TRUE(build(gpu, composition));
  gpu.useProgram();
  ASSERT_GE(gpu.createFBO(kSize, kSize, false), 0);
  ASSERT_TRUE(gpu.setTexture(gpu.uniformLocation("texture_0"), tex));
  ASSERT_TRUE(gpu.setVec2(gpu.uniformLocation("texsize"), 1.0, 1.0));
  ASSERT_TRUE(composition.setUniforms(gpu, bc, nullptr, QW_COMPOSE_ALL, postFxImages{}));
  ASSERT_TRUE(gpu.drawFullScreen(true));
  hk::Bitmap* out = gpu.fboToBitmap();
  ASSERT_NE(out, nullptr);
  const auto filmic = qwtest::filmicReference;
  float px[3];
  out->GetPixelCnt(3, 4, 1, px, hk::PIXELFORMAT_RGB_F32);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[i], filmic(c[i]), 2e-3 * std::max(1.0, filmic(c[i])));
  hk::Bitmap::Free(out);
  hk::Bitmap::Free(src);
}

}  // namespace

namespace {

// The circle of confusion the encode pass writes for points at known view depths, with
// the ranges of each case (defaults: focus 1000, near and far ranges 0 to 500).
struct encodeCase {
  const char* name;
  double farStart, farEnd, nearStart, nearEnd;
  float expected[5];  // at view depths 400, 1000, 1250, 1500, 3000; below 0: a step lies there
};

class EncodeTest : public OwnRoadTest, public ::testing::WithParamInterface<encodeCase> {};

TEST_P(EncodeTest, WritesTheSignedCircleOfConfusionIntoAlpha) {
  const encodeCase& k = GetParam();
  constexpr double n = 1.0, f = 100000.0;
  const double depths[5] = {400, 1000, 1250, 1500, 3000};
  hk::Bitmap* colour = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* depth = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(colour->Init(5, 1, 128), hk::IMAGERESULT_OK);
  ASSERT_EQ(depth->Init(5, 1, 96), hk::IMAGERESULT_OK);
  for (int i = 0; i < 5; ++i) {
    const float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const float e = float((1.0 / depths[i] - 1.0 / n) / (1.0 / f - 1.0 / n));
    const float d[3] = {e, e, e};
    colour->SetPixelCnt(i, 0, 1, c, hk::PIXELFORMAT_RGBA_F32);
    depth->SetPixelCnt(i, 0, 1, d, hk::PIXELFORMAT_RGB_F32);
  }
  // The final road's projection (row-major, uploaded as it is).
  float proj[16] = {};
  proj[0] = 1.0f, proj[5] = -1.0f, proj[10] = float((n + f) / (f - n)), proj[11] = float(-2.0 * f * n / (f - n));
  proj[14] = 1.0f;
  hk::Container bc;
  bc.SetFloat(QW_POST_DOF_FOCAL_PLANE, 1000.0);
  bc.SetFloat(QW_POST_DOF_FAR_START, k.farStart);
  bc.SetFloat(QW_POST_DOF_FAR_END, k.farEnd);
  bc.SetFloat(QW_POST_DOF_NEAR_START, k.nearStart);
  bc.SetFloat(QW_POST_DOF_NEAR_END, k.nearEnd);
  POST_FX_CHAIN chain;
  DOFBLURCOCENCODE& pass = chain.dofblurcocencode;
  pass.setSize(5, 1, 1.0f);
  qw_GPURender gpu;
  ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
  const hk::UInt32 ct = gpu.getBufferTexture("colour", colour), dt = gpu.getBufferTexture("depth", depth);
  ASSERT_TRUE(build(gpu, pass));
  gpu.useProgram();
  ASSERT_GE(gpu.createFBO(5, 1, false), 0);
  ASSERT_TRUE(gpu.setVec2(gpu.uniformLocation("texsize"), 1.0, 1.0));
  ASSERT_TRUE(gpu.setTexture(gpu.uniformLocation("texture_0"), ct));
  ASSERT_TRUE(gpu.setTexture(gpu.uniformLocation("texture_1"), dt));
  ASSERT_TRUE(gpu.setMat4(gpu.uniformLocation("view_proj_matrix"), proj));
  ASSERT_TRUE(pass.setUniforms(gpu, bc, nullptr, QW_DOF_ACTIVE | QW_DOF_FAR | QW_DOF_NEAR, postFxImages{}));
  ASSERT_TRUE(gpu.drawFullScreen(true));
  hk::Bitmap* out = gpu.readBack(0);
  ASSERT_NE(out, nullptr);
  for (int i = 0; i < 5; ++i) {
    float p[4] = {};
    out->GetPixelCnt(i, 0, 1, p, hk::PIXELFORMAT_RGBA_F32);
    if (k.expected[i] >= 0.0f) {
      EXPECT_NEAR(p[3], k.expected[i], 2e-3) << "depth " << depths[i];
    }
    EXPECT_TRUE(std::isfinite(p[3]));
    EXPECT_NEAR(p[1], 0.5f, 1e-3) << "colour unchanged";
  }
  hk::Bitmap::Free(out);
  hk::Bitmap::Free(colour);
  hk::Bitmap::Free(depth);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTest,
    ::testing::Values(encodeCase{"Defaults", 0, 500, 0, 500, {0.0f, 0.5f, 0.75f, 1.0f, 1.0f}},
                      // Ranges of no width: a step at the focus, never a division by zero.
                      encodeCase{"EmptyRanges", 0, 0, 0, 0, {0.0f, -1.0f, 1.0f, 1.0f, 1.0f}},
                      encodeCase{"FarRangeFurtherOut", 500, 1500, 0, 500, {0.0f, 0.5f, 0.5f, 0.5f, 1.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The focus and ranges the encode pass takes: the post's own, or with "use the camera's
// settings" the camera's, its focus following a linked object in the document.
using DofRangesTest = qwtest::HostTest;

TEST_F(DofRangesTest, TheEncodeTakesItsRangesFromTheCameraWhenAsked) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::InsertDocument(doc);
  // The camera looks along +X from (100, 0, 0); the pillar stands 800 ahead of it.
  hk::Node* camera = hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
  hk::Matrix m;
  m.off = hk::Vector(100, 0, 0);
  m.v1 = hk::Vector(0, 0, -1);
  m.v2 = hk::Vector(0, 1, 0);
  m.v3 = hk::Vector(1, 0, 0);
  camera->SetMl(m);
  doc->InsertObject(camera);
  auto placed = [&](const hk::Vector& at, bool inDocument) {
    hk::Node* n = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
    hk::Matrix p;
    p.off = at;
    n->SetMl(p);
    if (inDocument) doc->InsertObject(n);
    return n;
  };
  hk::Node* pillar = placed(hk::Vector(900, 50, 30), true);
  hk::Node* elsewhere = placed(hk::Vector(5000, 0, 0), false);
  hk::Container post;
  post.SetFloat(QW_POST_DOF_FOCAL_PLANE, 700.0);
  post.SetFloat(QW_POST_DOF_NEAR_START, 10.0);
  post.SetFloat(QW_POST_DOF_NEAR_END, 20.0);
  post.SetFloat(QW_POST_DOF_FAR_START, 30.0);
  post.SetFloat(QW_POST_DOF_FAR_END, 40.0);
  const struct {
    const char* name;
    bool useCamera, withCamera;
    hk::Int32 nearBlur, farBlur;
    hk::Node* focusObject;
    dofRanges want;  // focal, near end, near start, far end, far start
  } cases[] = {
      {"the post's own", false, true, 1, 1, nullptr, {700, 20, 10, 40, 30}},
      {"asked, but no camera", true, false, 1, 1, nullptr, {700, 20, 10, 40, 30}},
      {"the camera's focus, neither field", true, true, 0, 0, nullptr, {1500, 0, 0, 40, 30}},
      {"the camera's focus and fields", true, true, 1, 1, nullptr, {1500, 200, 100, 400, 300}},
      {"a linked object sets the focus", true, true, 0, 1, pillar, {800, 0, 0, 400, 300}},
      {"a link to no object of the document", true, true, 0, 1, elsewhere, {1500, 0, 0, 400, 300}},
  };
  hk::Container& cc = camera->GetDataInstance();
  cc.SetFloat(hk::CAMERA_FOCUS_DISTANCE, 1500.0);
  cc.SetFloat(hk::CAMERA_NEAR_START, 100.0);
  cc.SetFloat(hk::CAMERA_NEAR_END, 200.0);
  cc.SetFloat(hk::CAMERA_FAR_START, 300.0);
  cc.SetFloat(hk::CAMERA_FAR_END, 400.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    post.SetBool(QW_POST_DOF_USE_CAMERA, c.useCamera);
    cc.SetInt32(hk::CAMERA_NEAR_BLUR, c.nearBlur);
    cc.SetInt32(hk::CAMERA_FAR_BLUR, c.farBlur);
    cc.SetLink(hk::CAMERA_FOCUS_OBJECT, c.focusObject);
    const dofRanges r = dofRangesFor(post, c.withCamera ? camera : nullptr);
    EXPECT_NEAR(r.focal, c.want.focal, 1e-9);
    EXPECT_DOUBLE_EQ(r.nearEnd, c.want.nearEnd);
    EXPECT_DOUBLE_EQ(r.nearStart, c.want.nearStart);
    EXPECT_DOUBLE_EQ(r.farEnd, c.want.farEnd);
    EXPECT_DOUBLE_EQ(r.farStart, c.want.farStart);
  }
  hk::Node::Free(elsewhere);
  hk::Document::Free(doc);
}

// GLSL leaves clamp of a NaN undefined: this driver answers a bound, another may pass the
// NaN on. The passes are checked as such a driver runs them, their clamps made to keep a
// NaN, so that a division by zero shows wherever it happens.
constexpr const char* kKeepNanClamp = R"(float keepNanClamp(float x, float lo, float hi) {
  return isnan(x) ? x : clamp(x, lo, hi);
}
vec2 keepNanClamp(vec2 x, float lo, float hi) {
  return mix(clamp(x, lo, hi), x, isnan(x));
}
vec2 keepNanClamp(vec2 x, vec2 lo, vec2 hi) {
  return mix(clamp(x, lo, hi), x, isnan(x));
})";

template <class Pass>
class keepNanPass final : public Pass {
 public:
  void getMainCode(std::string& out) override {
    Pass::getMainCode(out);
    const std::string from = "clamp(", to = "keepNanClamp(";
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      if (at == 0 || !(std::isalnum(static_cast<unsigned char>(out[at - 1])) || out[at - 1] == '_')) out.replace(at, from.size(), to);
  }
  void getFunctions(std::vector<postFxFunction>& out) override {
    Pass::getFunctions(out);
    out.push_back({kKeepNanClamp, QW_STAGE_FRAGMENT});
  }
};

// A bokeh gather whose amount is 0 spreads nothing: every tap is the centre texel, and the
// gathered colour is the image's own, finite wherever the encoded image puts the pixel.
struct gatherCase {
  const char* name;
  hk::Int32 field;   // the chain argument's field bit
  hk::Int32 amount;  // the amount set to 0
};

class ZeroAmountGatherTest : public OwnRoadTest, public ::testing::WithParamInterface<gatherCase> {};

TEST_P(ZeroAmountGatherTest, GathersTheImageUnchangedAndFinite) {
  const gatherCase& k = GetParam();
  constexpr hk::Int32 kW = 4;
  // Encoded circles of confusion across the row: all near, half near, in focus, all far.
  const float alphas[kW] = {0.0f, 0.25f, 0.5f, 1.0f};
  hk::Bitmap* encoded = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* lens = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(encoded->Init(kW, 1, 128), hk::IMAGERESULT_OK);
  ASSERT_EQ(lens->Init(kSize, kSize, 96), hk::IMAGERESULT_OK);
  const float white[3] = {1.0f, 1.0f, 1.0f};
  for (hk::Int32 y = 0; y < kSize; ++y)
    for (hk::Int32 x = 0; x < kSize; ++x) lens->SetPixelCnt(x, y, 1, white, hk::PIXELFORMAT_RGB_F32);
  for (hk::Int32 x = 0; x < kW; ++x) {
    const float c[4] = {0.2f + 0.1f * float(x), 0.5f, 0.75f, alphas[x]};
    encoded->SetPixelCnt(x, 0, 1, c, hk::PIXELFORMAT_RGBA_F32);
  }
  hk::Container bc;
  bc.SetFloat(QW_POST_DOF_NEAR_AMOUNT, 1.0);
  bc.SetFloat(QW_POST_DOF_FAR_AMOUNT, 1.0);
  bc.SetFloat(k.amount, 0.0);
  keepNanPass<DOFBLURMNEAR> nearGather;
  keepNanPass<DOFBLURMFAR> farGather;
  POST_FX& pass = k.field == QW_DOF_NEAR ? static_cast<POST_FX&>(nearGather) : farGather;
  pass.setSize(kW, 1, 0.5f);
  postFxImages images;
  images.lens = lens;
  qw_GPURender gpu;
  ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
  const hk::UInt32 tex = gpu.getBufferTexture("encoded", encoded);
  // Uploaded ahead of the passes, as the road does, so binding it later takes no unit.
  ASSERT_NE(gpu.getBitmapTexture("lenstex", lens), 0u);
  ASSERT_TRUE(build(gpu, pass));
  gpu.useProgram();
  ASSERT_GE(gpu.createFBO(kW, 1, false), 0);
  ASSERT_TRUE(gpu.setVec2(gpu.uniformLocation("texsize"), 1.0, 1.0));
  ASSERT_TRUE(gpu.setTexture(gpu.uniformLocation("texture_1"), tex));
  ASSERT_TRUE(pass.setUniforms(gpu, bc, nullptr, QW_DOF_ACTIVE | k.field, images));
  ASSERT_TRUE(gpu.drawFullScreen(true));
  hk::Bitmap* out = gpu.readBack(0);
  ASSERT_NE(out, nullptr);
  for (hk::Int32 x = 0; x < kW; ++x) {
    float in[4] = {}, p[4] = {};
    encoded->GetPixelCnt(x, 0, 1, in, hk::PIXELFORMAT_RGBA_F32);
    out->GetPixelCnt(x, 0, 1, p, hk::PIXELFORMAT_RGBA_F32);
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isfinite(p[c])) << "encoded " << alphas[x] << ", channel " << c;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], in[c], 1e-3) << "encoded " << alphas[x] << ", channel " << c;
  }
  hk::Bitmap::Free(out);
  hk::Bitmap::Free(lens);
  hk::Bitmap::Free(encoded);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZeroAmountGatherTest,
                         ::testing::Values(gatherCase{"Near", QW_DOF_NEAR, QW_POST_DOF_NEAR_AMOUNT},
                                           gatherCase{"Far", QW_DOF_FAR, QW_POST_DOF_FAR_AMOUNT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
