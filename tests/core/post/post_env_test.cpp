// The environment renderer in final renders: the panorama's direction per pixel for each
// choice of axes, where its rays start, and a render that follows them.
#include <gtest/gtest.h>

#include <cmath>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "post/qw_post_env.h"
#include "post_fixture.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

constexpr double kHalfPi = 1.5707963267948966;

using qwtest::kVeilMaterial;
using qwtest::VeilMaterial;

// An 8 x 4 panorama: a column is 45 degrees, a row 45 degrees.
constexpr hk::Int32 kW = 8, kH = 4;

class EnvRendererTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(registerEnvRenderer());
    doc_ = hk::Document::Alloc(HK_HERE);
    ASSERT_NE(doc_, nullptr);
    hk::InsertDocument(doc_);
    hk::Container& rs = doc_->GetActiveRenderSettings()->GetDataInstance();
    rs.SetInt32(hk::RENDER_WIDTH, kW);
    rs.SetInt32(hk::RENDER_HEIGHT, kH);
    // A camera turned a quarter about the vertical: its axes are not the world's.
    camera_ = hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
    hk::Matrix m;
    m.off = hk::Vector(10, 20, 30);
    m.v1 = hk::Vector(0, 0, -1);
    m.v2 = hk::Vector(0, 1, 0);
    m.v3 = hk::Vector(1, 0, 0);
    camera_->SetMl(m);
    doc_->InsertObject(camera_);
    post_ = hk::Node::Alloc(ID_QW_POST_ENVIRONMENT_RENDERER, HK_HERE);
    ASSERT_NE(post_, nullptr);
    doc_->GetActiveRenderSettings()->InsertUnder(post_);
  }
  void TearDown() override {
    if (doc_) hk::Document::Free(doc_);
    HostTest::TearDown();
  }
  hk::Container& settings() { return post_->GetDataInstance(); }
  qw_Post_enviroment_renderer& env() { return *post_->GetNodeDataAs<qw_Post_enviroment_renderer>(); }
  void render(hk::RenderOutput& out) {
    hk::RenderOptions o;
    o.threads = 1;
    ASSERT_EQ(hk::RenderDocument(doc_, o, out), hk::RENDERRESULT_OK);
  }
  hk::Document* doc_ = nullptr;
  hk::Node* camera_ = nullptr;
  hk::Node* post_ = nullptr;
};

void expectNear(const hk::Vector& got, const hk::Vector& want, const char* what) {
  EXPECT_NEAR(got.x, want.x, 1e-9) << what;
  EXPECT_NEAR(got.y, want.y, 1e-9) << what;
  EXPECT_NEAR(got.z, want.z, 1e-9) << what;
}

TEST_F(EnvRendererTest, BeforeTheBuffersArePreparedThereIsNoRay) {
  hk::CameraRay ray;
  ray.direction = hk::Vector(0, 0, 1);
  EXPECT_FALSE(env().ComputeCameraRay(post_, &ray, 0.0, 0.0));
  expectNear(ray.direction, hk::Vector(0, 0, 1), "the camera's own ray is kept");
}

TEST_F(EnvRendererTest, DirectionsPerPixelForEachChoiceOfAxes) {
  const struct {
    const char* name;
    hk::Int32 mode;
    bool keepRotation;
    double rotation;
    double x, y;
    hk::Vector want;
  } cases[] = {
      {"world: image centre", QW_ER_ORIGIN_CAMERA, false, 0.0, kW / 2.0, kH / 2.0, {1, 0, 0}},
      {"world: a quarter across", QW_ER_ORIGIN_CAMERA, false, 0.0, kW / 4.0, kH / 2.0, {0, 0, 1}},
      {"world: three quarters across", QW_ER_ORIGIN_CAMERA, false, 0.0, 3.0 * kW / 4.0, kH / 2.0, {0, 0, -1}},
      {"world: left edge", QW_ER_ORIGIN_CAMERA, false, 0.0, 0.0, kH / 2.0, {-1, 0, 0}},
      {"world: right edge", QW_ER_ORIGIN_CAMERA, false, 0.0, kW, kH / 2.0, {-1, 0, 0}},
      {"world: top row", QW_ER_ORIGIN_CAMERA, false, 0.0, kW / 2.0, 0.0, {0, 1, 0}},
      {"world: bottom edge", QW_ER_ORIGIN_CAMERA, false, 0.0, kW / 2.0, kH, {0, -1, 0}},
      {"camera: image centre", QW_ER_ORIGIN_CAMERA, true, 0.0, kW / 2.0, kH / 2.0, {0, 0, -1}},
      {"camera: a quarter across", QW_ER_ORIGIN_CAMERA, true, 0.0, kW / 4.0, kH / 2.0, {1, 0, 0}},
      {"camera: top row", QW_ER_ORIGIN_CAMERA, true, 0.0, kW / 2.0, 0.0, {0, 1, 0}},
      {"quarter turn: image centre", QW_ER_ORIGIN_FIXED, false, kHalfPi, kW / 2.0, kH / 2.0, {0, 0, 1}},
      {"quarter turn: a quarter across", QW_ER_ORIGIN_FIXED, false, kHalfPi, kW / 4.0, kH / 2.0, {-1, 0, 0}},
      {"quarter turn: top row", QW_ER_ORIGIN_FIXED, false, kHalfPi, kW / 2.0, 0.0, {0, 1, 0}},
      {"camera and quarter turn: centre", QW_ER_ORIGIN_CAMERA, true, kHalfPi, kW / 2.0, kH / 2.0, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    settings().SetInt32(QW_ER_ORIGIN_MODE, c.mode);
    settings().SetBool(QW_ER_KEEP_ROTATION, c.keepRotation);
    settings().SetFloat(QW_ER_ROTATION, c.rotation);
    hk::RenderOutput out;
    render(out);
    hk::CameraRay ray;
    ASSERT_TRUE(env().ComputeCameraRay(post_, &ray, c.x, c.y)) << c.name;
    expectNear(ray.direction, c.want, c.name);
    for (const hk::Vector& d : {ray.directionX, ray.directionY, ray.directionXY}) expectNear(d, c.want, c.name);
  }
}

TEST_F(EnvRendererTest, RaysStartAtThePositionTheCameraOrTheLinkedObject) {
  hk::Node* target = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
  hk::Matrix m;
  m.off = hk::Vector(-5, 6, 7);
  target->SetMl(m);
  doc_->InsertObject(target);
  const struct {
    const char* name;
    hk::Int32 mode;
    bool linked;
    hk::Vector want;
  } cases[] = {
      {"fixed position", QW_ER_ORIGIN_FIXED, false, {0, 100, 0}},
      {"render camera", QW_ER_ORIGIN_CAMERA, false, {10, 20, 30}},
      {"linked object", QW_ER_ORIGIN_OBJECT, true, {-5, 6, 7}},
      {"empty link", QW_ER_ORIGIN_OBJECT, false, {0, 0, 0}},
      {"unknown mode", 7, false, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    settings().SetInt32(QW_ER_ORIGIN_MODE, c.mode);
    settings().SetVector(QW_ER_POSITION, hk::Vector(0, 100, 0));
    settings().SetLink(QW_ER_OBJECT, c.linked ? target : nullptr);
    hk::RenderOutput out;
    render(out);
    hk::CameraRay ray;
    ASSERT_TRUE(env().ComputeCameraRay(post_, &ray, 1.0, 1.0)) << c.name;
    expectNear(ray.origin, c.want, c.name);
    for (const hk::Vector& o : {ray.originX, ray.originY, ray.originXY}) expectNear(o, c.want, c.name);
  }
}

TEST_F(EnvRendererTest, PositionAndObjectAreEnabledOnlyInTheirModes) {
  const hk::Data none;
  for (hk::Int32 mode : {QW_ER_ORIGIN_FIXED, QW_ER_ORIGIN_CAMERA, QW_ER_ORIGIN_OBJECT}) {
    settings().SetInt32(QW_ER_ORIGIN_MODE, mode);
    EXPECT_EQ(env().GetEnabling(post_, QW_ER_POSITION, none, 0, nullptr), mode == QW_ER_ORIGIN_FIXED) << mode;
    EXPECT_EQ(env().GetEnabling(post_, QW_ER_OBJECT, none, 0, nullptr), mode == QW_ER_ORIGIN_OBJECT) << mode;
  }
}

// A sphere on the +X side of the origin: the two columns about the middle see it (their
// centres 22.5 degrees either side), and a quarter turn moves it a quarter of the width on.
TEST_F(EnvRendererTest, TheRenderFollowsThePanoramaAndItsTurn) {
  hk::Node* sphere = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  sphere->SetParameter(hk::SPHERE_RADIUS, hk::Data(350.0));
  hk::Matrix m;
  m.off = hk::Vector(500, 0, 0);
  sphere->SetMl(m);
  doc_->InsertObject(sphere);
  settings().SetInt32(QW_ER_ORIGIN_MODE, QW_ER_ORIGIN_FIXED);
  const struct {
    double rotation;
    hk::Int32 column;  // the first of the two
  } cases[] = {{0.0, kW / 2 - 1}, {kHalfPi, kW * 3 / 4 - 1}};
  for (const auto& c : cases) {
    settings().SetFloat(QW_ER_ROTATION, c.rotation);
    hk::RenderOutput out;
    render(out);
    ASSERT_NE(out.color, nullptr);
    for (hk::Int32 x = 0; x < kW; ++x) {
      float p[4] = {};
      out.color->GetPixelCnt(x, kH / 2, 1, p, hk::PIXELFORMAT_RGBA_F32);
      EXPECT_EQ(p[3] > 0.5f, x == c.column || x == c.column + 1) << "rotation " << c.rotation << ", column " << x;
    }
  }
}

// A panorama ray through a see-through surface goes on behind it like the camera's own
// ray: looking along +X through a veil at a wall, the panorama's pixel and the plain
// camera's centre pixel (the camera looks along +X too) get the same colour.
TEST_F(EnvRendererTest, ASeeThroughPixelBehavesLikeAnyCameraRay) {
  ASSERT_TRUE(hk::RegisterMaterialPlugin(kVeilMaterial, "veil", 0, VeilMaterial::Alloc, ""));
  hk::Node* veilMaterial = hk::Node::Alloc(kVeilMaterial, HK_HERE);
  ASSERT_NE(veilMaterial, nullptr);
  doc_->InsertMaterial(veilMaterial);
  auto sphere = [&](const hk::Vector& at, double radius, hk::Node* material) {
    hk::Node* s = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
    s->SetParameter(hk::SPHERE_RADIUS, hk::Data(radius));
    hk::Matrix m;
    m.off = at;
    s->SetMl(m);
    if (material) {
      hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
      tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, material);
      s->InsertTag(tag);
    }
    doc_->InsertObject(s);
  };
  const hk::Vector eye = camera_->GetMl().off;  // the camera looks along +X
  // The veil wide enough that the rays of either pixel (within about 35 degrees of +X)
  // pass through it, in and out; behind it a wall facing back along -X, lit alike
  // wherever a ray meets it.
  sphere(eye + hk::Vector(300, 0, 0), 250.0, veilMaterial);
  hk::Node* wall = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
  wall->SetParameter(hk::PLANE_WIDTH, hk::Data(20000.0));
  wall->SetParameter(hk::PLANE_HEIGHT, hk::Data(20000.0));
  hk::Matrix m;
  m.off = eye + hk::Vector(1500, 0, 0);
  m.v1 = hk::Vector(0, 1, 0);
  m.v2 = hk::Vector(-1, 0, 0);
  m.v3 = hk::Vector(0, 0, 1);
  wall->SetMl(m);
  doc_->InsertObject(wall);
  hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  light->GetDataInstance().SetInt32(hk::LIGHT_TYPE, hk::LIGHT_TYPE_DISTANT);
  doc_->InsertObject(light);

  // The panorama from the camera in world axes: the middle column looks along +X.
  settings().SetInt32(QW_ER_ORIGIN_MODE, QW_ER_ORIGIN_CAMERA);
  hk::RenderOutput panorama;
  render(panorama);
  ASSERT_NE(panorama.color, nullptr);
  float p[4] = {}, q[4] = {};
  panorama.color->GetPixelCnt(kW / 2, kH / 2, 1, p, hk::PIXELFORMAT_RGBA_F32);
  post_->SetBit(hk::NBIT_DISABLED);
  hk::RenderOutput plain;
  render(plain);
  ASSERT_NE(plain.color, nullptr);
  plain.color->GetPixelCnt(kW / 2, kH / 2, 1, q, hk::PIXELFORMAT_RGBA_F32);
  EXPECT_GT(p[0], p[1] + 0.3f) << "the veil's red";
  EXPECT_GT(p[1], 0.01f) << "and the wall behind it";
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(p[c], q[c], 0.02f) << "channel " << c;
  hk::Bitmap::Free(panorama.color);
  hk::Bitmap::Free(plain.color);
}

}  // namespace
