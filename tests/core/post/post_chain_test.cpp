// The pass list of the post effect for its settings, read from the programs a real
// viewport frame asked the host's factory for, and the buffers the post asks for.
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

TEST_F(PostTest, EditorSuperSamplingHalvesThenPicksBackAtTheViewsSize) {
  settings().SetBool(QW_POST_SUPERSAMPLE_EDITOR, true);
  EXPECT_EQ(view_->GetParameter(hk::VIEWPARAM_SUPERSAMPLE).GetInt32(), 0) << "this host never enlarges a view";
  paint({0.25, 0.25, 0.25});
  hk::Bitmap* b = frame();
  const POST_FX_CHAIN& chain = post().passChain();
  EXPECT_DOUBLE_EQ(chain.downscale.factor(), 2.0);
  EXPECT_DOUBLE_EQ(chain.udfilter.factor(), 2.0);
  EXPECT_EQ(chain.downscale.width(), kW / 2);
  EXPECT_EQ(chain.udfilter.width(), kW);
  EXPECT_EQ(b->GetBw(), kW);
  // A flat frame stays flat through the half-size round trip (whatever the grading did).
  const qwtest::Pixel centre = at(b, kW / 2, kH / 2), corner = at(b, 1, 1);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], corner[c], 1.0 / 255.0);
  hk::Bitmap::Free(b);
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
