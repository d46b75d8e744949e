// The pass list of the post effect for its settings, read from the programs a real
// viewport frame asked the host's factory for, and the buffers the post asks for.
#include <cmath>
#include <cstdio>
#include <utility>

#include "post/qw_post_chain.h"
#include "post_fixture.h"

namespace {

using qwtest::PostTest;
using Entry = std::pair<hk::Int32, hk::Int32>;  // pass id, chain argument

// The document's camera and its depth-of-field switches, when the case has one.
struct CameraCase {
  bool present = false;
  hk::Int32 nearBlur = 0, farBlur = 0;
};

struct ChainCase {
  const char* name;
  std::vector<std::pair<hk::Int32, bool>> switches;  // set over the defaults
  std::vector<Entry> expected;
  CameraCase camera;
};

// The default list: depth of field adds nothing to it.
const std::vector<Entry> kDefaultList = {{QW_PASS_SSAO, 0},           {QW_PASS_BLOOM, 0}, {QW_PASS_BLUR, 3},
                                         {QW_PASS_BLUR, 4},           {QW_PASS_COMPOSITION, 2016},
                                         {QW_PASS_LUMA, 0},           {QW_PASS_FXAA, 0}};
// Depth of field with the default bloom and anti-aliasing around it: `gathers` with the
// depth-of-field argument `f`.
std::vector<Entry> dofList(hk::Int32 f, const std::vector<hk::Int32>& gathers) {
  std::vector<Entry> list = {{QW_PASS_SSAO, 0}, {QW_PASS_COMPOSITION, 960}, {QW_PASS_DOFBLURCOCENCODE, f},
                             {QW_PASS_DOFDOWNSAMPLE, f}};
  for (hk::Int32 g : gathers) list.emplace_back(g, f);
  for (const Entry& e : std::vector<Entry>{{QW_PASS_DOFDOWNSAMPLE1, f}, {QW_PASS_DOFCOMP, 0}, {QW_PASS_BLOOM, 0},
                                           {QW_PASS_BLUR, 3}, {QW_PASS_BLUR, 4}, {QW_PASS_COMPOSITION, 1056},
                                           {QW_PASS_LUMA, 0}, {QW_PASS_FXAA, 0}})
    list.push_back(e);
  return list;
}

const ChainCase kCases[] = {
    {"defaults", {}, kDefaultList},
    {"everything off",
     {{QW_POST_ANTIALIAS, false}, {QW_POST_TONEMAP, false}, {QW_POST_BLOOM, false}, {QW_POST_SATURATION, false},
      {QW_POST_CONTRAST, false}, {QW_POST_EXPOSURE, false}, {QW_POST_SSAO, false}},
     {}},
    {"occlusion only", {{QW_POST_SSAO_ONLY, true}, {QW_POST_VIGNETTE, true}}, {{QW_PASS_SSAO, 0}, {QW_PASS_SSAORAW, 0}}},
    {"occlusion-only switch without occlusion",
     {{QW_POST_SSAO, false}, {QW_POST_SSAO_ONLY, true}, {QW_POST_BLOOM, false}, {QW_POST_ANTIALIAS, false}},
     {{QW_PASS_COMPOSITION, 2016}}},
    {"tone mapping alone",
     {{QW_POST_ANTIALIAS, false}, {QW_POST_BLOOM, false}, {QW_POST_SATURATION, false}, {QW_POST_CONTRAST, false},
      {QW_POST_EXPOSURE, false}, {QW_POST_SSAO, false}},
     {{QW_PASS_COMPOSITION, 2016}}},
    {"editor super-sampling",
     {{QW_POST_SUPERSAMPLE_EDITOR, true}},
     {{QW_PASS_SSAO, 0}, {QW_PASS_BLOOM, 0}, {QW_PASS_BLUR, 3}, {QW_PASS_BLUR, 4}, {QW_PASS_COMPOSITION, 2016},
      {QW_PASS_LUMA, 0}, {QW_PASS_FXAA, 0}, {QW_PASS_DOWNSCALE, 0}, {QW_PASS_UDFILTER, 0}}},
    {"depth of field, near only",
     {{QW_POST_DOF, true}, {QW_POST_DOF_NEAR, true}, {QW_POST_DOF_FAR, false}},
     {{QW_PASS_SSAO, 0}, {QW_PASS_COMPOSITION, 960}, {QW_PASS_DOFBLURCOCENCODE, 6}, {QW_PASS_DOFDOWNSAMPLE, 6},
      {QW_PASS_DOFBLURMNEAR, 6}, {QW_PASS_DOFDOWNSAMPLE1, 6}, {QW_PASS_DOFCOMP, 0}, {QW_PASS_BLOOM, 0},
      {QW_PASS_BLUR, 3}, {QW_PASS_BLUR, 4}, {QW_PASS_COMPOSITION, 1056}, {QW_PASS_LUMA, 0}, {QW_PASS_FXAA, 0}}},
    {"depth of field, far only",
     {{QW_POST_DOF, true}, {QW_POST_DOF_NEAR, false}, {QW_POST_DOF_FAR, true}},
     dofList(QW_DOF_ACTIVE | QW_DOF_FAR, {QW_PASS_DOFBLURMFAR})},
    {"depth of field, near and far",
     {{QW_POST_DOF, true}, {QW_POST_DOF_NEAR, true}, {QW_POST_DOF_FAR, true}},
     dofList(QW_DOF_ACTIVE | QW_DOF_NEAR | QW_DOF_FAR, {QW_PASS_DOFBLURMFAR, QW_PASS_DOFBLURMNEAR})},
    // The camera's switches stand in for the post's own.
    {"depth of field from a camera that blurs the far field",
     {{QW_POST_DOF, true}, {QW_POST_DOF_USE_CAMERA, true}, {QW_POST_DOF_NEAR, true}, {QW_POST_DOF_FAR, false}},
     dofList(QW_DOF_ACTIVE | QW_DOF_FAR, {QW_PASS_DOFBLURMFAR}),
     {true, 0, 1}},
    {"depth of field from a camera that blurs both fields",
     {{QW_POST_DOF, true}, {QW_POST_DOF_USE_CAMERA, true}, {QW_POST_DOF_NEAR, false}, {QW_POST_DOF_FAR, false}},
     dofList(QW_DOF_ACTIVE | QW_DOF_NEAR | QW_DOF_FAR, {QW_PASS_DOFBLURMFAR, QW_PASS_DOFBLURMNEAR}),
     {true, 1, 1}},
    {"depth of field from a camera as the host makes it (sharp)",
     {{QW_POST_DOF, true}, {QW_POST_DOF_USE_CAMERA, true}, {QW_POST_DOF_NEAR, true}, {QW_POST_DOF_FAR, true}},
     kDefaultList,
     {true, 0, 0}},
    {"depth of field from the camera without a camera",
     {{QW_POST_DOF, true}, {QW_POST_DOF_USE_CAMERA, true}, {QW_POST_DOF_NEAR, true}, {QW_POST_DOF_FAR, true}},
     kDefaultList},
    {"depth of field with neither field",
     {{QW_POST_DOF, true}, {QW_POST_DOF_NEAR, false}, {QW_POST_DOF_FAR, false}, {QW_POST_ANTIALIAS, false}},
     {{QW_PASS_SSAO, 0}, {QW_PASS_BLOOM, 0}, {QW_PASS_BLUR, 3}, {QW_PASS_BLUR, 4}, {QW_PASS_COMPOSITION, 2016}}},
    {"finishing passes",
     {{QW_POST_ANTIALIAS, false}, {QW_POST_TONEMAP, false}, {QW_POST_BLOOM, false}, {QW_POST_SATURATION, false},
      {QW_POST_CONTRAST, false}, {QW_POST_EXPOSURE, false}, {QW_POST_SSAO, false}, {QW_POST_VIGNETTE, true},
      {QW_POST_LENS_DISTORT, true}, {QW_POST_SHARPEN, true}},
     {{QW_PASS_VIGNETTE, 0}, {QW_PASS_LENS_DISTORT, 0}, {QW_PASS_SHARPEN, 0}}},
};

TEST_F(PostTest, EachSettingDrawsItsPassListWithItsArguments) {
  paint({0.3, 0.4, 0.5});
  for (const ChainCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(post_->GetNodeData()->Init(post_));
    for (const auto& [id, on] : c.switches) settings().SetBool(id, on);
    hk::Node* camera = nullptr;
    if (c.camera.present) {
      camera = hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
      camera->SetParameter(hk::CAMERA_NEAR_BLUR, c.camera.nearBlur);
      camera->SetParameter(hk::CAMERA_FAR_BLUR, c.camera.farBlur);
      doc_->InsertObject(camera);
    }
    hk::testing::ClearVideoPostProgramRequests();
    hk::Bitmap* b = frame();
    if (camera) {
      camera->Remove();
      hk::Node::Free(camera);
    }
    std::vector<Entry> drawn;
    const std::vector<hk::Int32> ids = requestedPasses();
    const POST_FX_CHAIN& chain = post().passChain();
    ASSERT_EQ(chain.count(), hk::Int32(ids.size())) << "every listed pass asked for its program";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(chain.pass(hk::Int32(i)).getPassId(), ids[i]);
      drawn.emplace_back(ids[i], chain.argument(hk::Int32(i)));
    }
    EXPECT_EQ(drawn, c.expected);
    for (const auto& r : hk::testing::VideoPostProgramRequests()) EXPECT_EQ(r.nodeType, ID_QW_POST);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_TRUE(hk::GetRecords().console.empty()) << hk::GetRecords().console.front();
    hk::Bitmap::Free(b);
  }
}

// What the edge of a light area over a dark frame looks like across the edge's rows:
// pixels between the two (neither within 5% of dark nor of light), and the share of
// horizontal neighbours that are equal (blocky pictures have more).
struct EdgeMeasure {
  int intermediate = 0;
  double equalNeighbours = 0.0;
};
EdgeMeasure measureEdge(const hk::Bitmap* b, float dark, float light) {
  EdgeMeasure m;
  int pairs = 0, equal = 0;
  for (hk::Int32 y = 0; y < b->GetBh(); ++y) {
    float previous = 0.0f;
    for (hk::Int32 x = 0; x < b->GetBw(); ++x) {
      float p[3];
      b->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGB_F32);
      const float k = (p[0] - dark) / (light - dark);
      if (k > 0.05f && k < 0.95f) ++m.intermediate;
      if (x > 0) {
        ++pairs;
        if (std::fabs(p[0] - previous) < 1.0f / 255.0f) ++equal;
      }
      previous = p[0];
    }
  }
  m.equalNeighbours = double(equal) / double(pairs);
  return m;
}

// Editor super-sampling draws the frame at twice the view's size, the chain's last two
// passes take it back down (their sizes are the enlarged frame's), and the view shows
// its own size: a thin diagonal edge gets intermediate values it lacks without it. A view
// that may not be enlarged keeps its size, and the chain halves the picture instead.
TEST_F(PostTest, EditorSuperSamplingDrawsTheFrameEnlargedAndSmoothsEdges) {
  allOff();
  settings().SetBool(QW_POST_ANTIALIAS, true);
  const float dark = 0.02f, light = 0.9f;
  qwtest::PaintProbe& probe = paint({dark, dark, dark});
  // A light wedge whose upper edge climbs 10 pixels across the frame: a thin, shallow diagonal.
  probe.quads.push_back({{{{0, 20, 0}, {double(kW), 10, 0}, {double(kW), double(kH), 0}, {0, double(kH), 0}}},
                         {light, light, light}});
  hk::Bitmap* plain = frame();
  const EdgeMeasure without = measureEdge(plain, dark, light);
  hk::Bitmap::Free(plain);

  struct Case {
    const char* name;
    hk::Int32 mayEnlarge;  // VIEWPARAM_SUPERSAMPLE
    hk::Int32 downscaleWidth, udfilterWidth;
  };
  const Case cases[] = {{"the view enlarges", 1, kW, 2 * kW}, {"the view keeps its size", 0, kW / 2, kW}};
  settings().SetBool(QW_POST_SUPERSAMPLE_EDITOR, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_->SetParameter(hk::VIEWPARAM_SUPERSAMPLE, hk::Data(c.mayEnlarge));
    hk::Bitmap* b = frame();
    const POST_FX_CHAIN& chain = post().passChain();
    EXPECT_DOUBLE_EQ(chain.downscale.factor(), 2.0);
    EXPECT_DOUBLE_EQ(chain.udfilter.factor(), 2.0);
    EXPECT_EQ(chain.downscale.width(), c.downscaleWidth);
    EXPECT_EQ(chain.downscale.height(), c.downscaleWidth * kH / kW);
    EXPECT_EQ(chain.udfilter.width(), c.udfilterWidth);
    EXPECT_EQ(b->GetBw(), kW);
    EXPECT_EQ(b->GetBh(), kH);
    hk::Int32 l = 0, t = 0, r = 0, bottom = 0;
    view_->GetFrame(l, t, r, bottom);
    EXPECT_EQ(r, kW) << "after the frame the view is its own size again";
    const EdgeMeasure with = measureEdge(b, dark, light);
    std::printf("%s: intermediate values %d (without super-sampling %d), equal neighbours %.3f (%.3f)\n", c.name,
                with.intermediate, without.intermediate, with.equalNeighbours, without.equalNeighbours);
    if (c.mayEnlarge) {
      EXPECT_GT(with.intermediate, without.intermediate + kW / 2) << "smoother along the edge";
    }
    // Away from the edge the picture keeps its values.
    const qwtest::Pixel top = at(b, kW / 2, 2), bottomLeft = at(b, 2, kH - 2);
    EXPECT_NEAR(top[0], dark, 1.0 / 255.0);
    EXPECT_NEAR(bottomLeft[0], light, 1.0 / 255.0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    hk::Bitmap::Free(b);
  }
}

TEST_F(PostTest, PrepareAsksForDepthOnlyWhenAPassReadsIt) {
  EXPECT_EQ(post().PrepareViewport(post_, doc_, view_), 0x2100010u) << "occlusion reads depth";
  EXPECT_EQ(settings().GetInt32(QW_POST_MODE), QW_POST_MODE_EDITOR);
  settings().SetBool(QW_POST_SSAO, false);
  EXPECT_EQ(post().PrepareViewport(post_, doc_, view_), 0x2000000u);
  allOff();
  EXPECT_EQ(post().PrepareViewport(post_, doc_, view_), 0x2000000u);
  EXPECT_EQ(post().passChain().count(), 0);
}

TEST_F(PostTest, ViewsOfAnotherDocumentSuperSampleByTheQualityFactor) {
  hk::Document* other = hk::Document::Alloc(HK_HERE);
  hk::InsertDocument(other, false);
  hk::Node* p = hk::Node::Alloc(ID_QW_POST, HK_HERE);
  other->GetActiveRenderSettings()->InsertUnder(p);
  hk::Container& bc = p->GetDataInstance();
  bc.SetBool(QW_POST_SUPERSAMPLE_VIEW, true);
  auto& data = *p->GetNodeDataAs<qw_Post>();
  for (const auto& [quality, factor] : {std::pair{0, 1.5}, std::pair{1, 2.0}, std::pair{2, 1.0}}) {
    bc.SetInt32(QW_POST_SUPERSAMPLE_QUALITY, quality);
    data.PrepareViewport(p, other, view_);
    EXPECT_EQ(bc.GetInt32(QW_POST_MODE), QW_POST_MODE_VIEW);
    const POST_FX_CHAIN& chain = data.passChain();
    ASSERT_GT(chain.count(), 0);
    EXPECT_EQ(chain.pass(chain.count() - 1).getPassId(), QW_PASS_DOWNSCALE);
    EXPECT_DOUBLE_EQ(chain.downscale.factor(), factor);
  }
  hk::Document::Free(other);
}

}  // namespace
