// The passes through the plug-in's own program builder (the road final renders take):
// every pass's GLSL builds there too, and a pass gives the same values on both roads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/viewport.h"
#include "post/qw_gl.h"
#include "post/qw_post_chain.h"
#include "post/qw_post.h"
#include "post/qw_post_gpurender.h"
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
