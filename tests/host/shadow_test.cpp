// Shadows in the viewport: a box between a light and a plane, drawn for real in GL and
// read back at world points whose fate (lit or shaded) follows from the geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/matshader.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/viewport.h"
#include "test_support.h"

namespace {

using hk::Int32;
using hk::Node;
using hk::Vector;

constexpr Int32 kProbeMaterial = 1999640;
// The plugin id under which SetUp registers ShadowProbe and by which Probe allocates the material.
constexpr Int32 kSize = 96;

// Shows lightshadow of the first light in red, green 1 as a mark that it drew.
class ShadowProbe : public hk::MaterialData {
 public:
  // The factory that SetUp hands to RegisterMaterialPlugin, so the host makes one ShadowProbe per
  // material node.
  static hk::NodeData* Alloc() { return hk::NewObj<ShadowProbe>(HK_HERE); }
  // Returns false for any phase it does not know. It returns true for the handled phases even when
  // it adds nothing to them.
  bool ViewportShaderMessage(Node*, Int32 id, void* data) override {
    auto* rec = static_cast<hk::ViewportShaderRecord*>(data);
    switch (id) {
      case hk::HOST_SHADER_PHASE_KEY: {
        // A one-byte key block. If it cannot be had, the key phase fails. The needs flags ask for
        // the light and shadow inputs that the light-stage line below reads.
        unsigned char* block = hk::AllocShaderKeyBlock(rec, 1);
        if (!block) return false;
        block[0] = 1;
        rec->needs |= hk::SHADER_NEEDS_LIGHTS | hk::SHADER_NEEDS_SHADOWS;
        return true;
      }
      case hk::HOST_SHADER_PHASE_CODE:
        // Only the light stage writes. The LIGHT_INDEX guard keeps the write to the first light,
        // so red carries lightshadow, green a fixed 1 that proves the probe drew, and blue
        // shadowcolor.r, as MaterialLightBlockSeesLightshadow reads them back.
        if (rec->stage == hk::MATSTAGE_LIGHT) {
          rec->factory->AddLine(hk::GLSTAGE_FRAGMENT, "#if LIGHT_INDEX == 0");
          rec->factory->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor = vec4(lightshadow, 1.0, shadowcolor.r, 1.0);");
          rec->factory->AddLine(hk::GLSTAGE_FRAGMENT, "#endif");
        }
        return true;
      case hk::HOST_SHADER_PHASE_UNIFORMS:
      case hk::HOST_SHADER_PHASE_LOOKUP:
      // These phases add nothing but must still answer true, since the default case answers false.
      case hk::HOST_SHADER_PHASE_VALUES: return true;
      default: return false;
    }
  }
};

// Light placements that throw the shadow of a 100-unit box standing 50 units above the
// plane (centre (0, 100, 0)) onto x 0 ... 200 of the plane, |z| under 50 (more for the spot).
struct LightSetup {
  // Shown by SCOPED_TRACE so a failure names its setup.
  const char* name;
  Int32 type;
  // Handed to Light, which aims the light from here at the origin.
  Vector position;
};
// Worked example for the distant light, whose direction is (1, -1, 0): a box point (x, y, z) lands
// on the plane at (x + y, 0, z). So the box's x -50 ... 50 and y 50 ... 150 give x 0 ... 200, with
// z unchanged.
const LightSetup kSetups[] = {
    {"distant", hk::LIGHT_TYPE_DISTANT, Vector(-500, 500, 0)},
    {"spot", hk::LIGHT_TYPE_SPOT, Vector(-500, 500, 0)},
};
// On the plane (y 0): behind the box as seen from the light, and well clear of it.
const Vector kShaded[] = {Vector(100, 0, 0), Vector(150, 0, 30), Vector(180, 0, -30)};
// Traced back toward the light, (100, 0, 0) passes (0, 100, 0), the box centre. For the spot at
// (-500, 500, 0), the ray to (100, 0, 120) is inside the box's x and y only for z about 90 ...
// 108, beyond the box's 50, so that point stays lit.
const Vector kLit[] = {Vector(-150, 0, 0), Vector(100, 0, 120), Vector(-100, 0, -150), Vector(120, 0, -120)};

using Pixel = std::array<float, 4>;

// Each test gets a fresh document holding a plane and a 100-unit box, plus a kSize by kSize view.
// Lights and the probe are added by the tests themselves.
class ShadowTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The GL context must be current before anything draws. A failed ASSERT here ends the test
    // before its body runs.
    ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
    ASSERT_TRUE(hk::RegisterMaterialPlugin(kProbeMaterial, "shadow probe", 0, ShadowProbe::Alloc, ""));
    doc_ = hk::Document::Alloc(HK_HERE);
    ASSERT_NE(doc_, nullptr);
    hk::SetDocumentDefaults(doc_);
    view_ = hk::View::Alloc(kSize, kSize, HK_HERE);
    ASSERT_NE(view_, nullptr);
    // High above the origin, looking straight down.
    hk::Matrix cam;
    // The camera's third axis points down -y at the plane from height 1000. Its first and second
    // axes are world x and z.
    cam.off = {0, 1000, 0};
    cam.v3 = {0, -1, 0};
    cam.v1 = {1, 0, 0};
    cam.v2 = {0, 0, 1};
    view_->SetCamera(cam, 1.0471975511965976);
    // Kept in plane_ so Probe can tag it with the probe material.
    plane_ = Node::Alloc(hk::TYPE_PLANE, HK_HERE);
    doc_->InsertObject(plane_);
    Node* box = Node::Alloc(hk::TYPE_BOX, HK_HERE);
    hk::Matrix m;
    m.off = {0, 100, 0};
    box->SetMl(m);
    // A single value sets all three sides to 100, so the box spans y 50 ... 150 above the plane.
    box->GetDataInstance().SetVector(hk::BOX_SIZE, Vector(100.0));
    doc_->InsertObject(box);
  }
  void TearDown() override {
    hk::Document::Free(doc_);
    hk::View::Free(view_);
    // The viewport's GL objects are freed after the view, before the host's own teardown.
    hk::testing::FreeViewportGLObjects();
    HostTest::TearDown();
  }
  // A light at `position` aimed at the origin.
  Node* Light(Int32 type, const Vector& position, bool shadow) {
    Node* l = Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
    hk::Matrix m;
    m.off = position;
    // Length of the position vector, used to make the aim a unit vector.
    const double len = std::sqrt(position.x * position.x + position.y * position.y + position.z * position.z);
    // Points from the light to the origin. For (-500, 500, 0), len is about 707.1 and v3 is
    // (0.7071, -0.7071, 0).
    m.v3 = position * (-1.0 / len);
    // Perpendicular to v3 only while the position's z is 0, which holds for every position used
    // here.
    m.v1 = {0, 0, 1};
    // (v3.y, -v3.x, 0) has a zero dot product with v3 and with v1. For the example above it is
    // (-0.7071, -0.7071, 0).
    m.v2 = {m.v3.y, -m.v3.x, 0};
    l->SetMl(m);
    l->GetDataInstance().SetInt32(hk::LIGHT_TYPE, type);
    l->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, shadow ? 1 : 0);
    doc_->InsertObject(l);
    return l;
  }
  // Inserts the probe material into the document and links it to the plane through a texture tag,
  // so the plane is drawn by ShadowProbe from then on.
  void Probe() {
    Node* mat = Node::Alloc(kProbeMaterial, HK_HERE);
    ASSERT_NE(mat, nullptr);
    doc_->InsertMaterial(mat);
    Node* tag = Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
    tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, mat);
    plane_->InsertTag(tag);
  }
  // The frame as RGBA floats, row by row from the top.
  std::vector<float> Frame() {
    EXPECT_TRUE(view_->Draw(doc_));
    // Filled with -1 so that any value not read back fails the brightness checks instead of
    // passing.
    std::vector<float> px(std::size_t(kSize) * kSize * 4, -1.0f);
    hk::Bitmap* b = view_->ReadBack(HK_HERE);
    EXPECT_NE(b, nullptr);
    // The loop does not run at all when ReadBack gave no bitmap. Each row goes to its own kSize *
    // 4 slice.
    for (Int32 y = 0; b && y < kSize; ++y)
      b->GetPixelCnt(0, y, kSize, px.data() + std::size_t(y) * kSize * 4, hk::PIXELFORMAT_RGBA_F32);
    hk::Bitmap::Free(b);
    return px;
  }
  // The pixel a world point lands on, through the view's own matrices.
  Pixel At(const std::vector<float>& frame, const Vector& p) const {
    float v[16], pr[16];
    view_->GetViewMatrix(v);
    view_->GetProjectionMatrix(pr);
    const float w[4] = {float(p.x), float(p.y), float(p.z), 1.0f};
    float cam[4] = {}, clip[4] = {};
    // The matrices are column-major: v[k * 4 + r] is row r, column k. So these loops compute view
    // times point, then projection times that.
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) cam[r] += v[k * 4 + r] * w[k];
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) clip[r] += pr[k * 4 + r] * cam[k];
    // Maps normalized device x from -1 ... 1 onto 0 ... kSize. For example, 0 lands on pixel 48.
    const int x = int((clip[0] / clip[3] * 0.5f + 0.5f) * kSize);
    const int y = int((clip[1] / clip[3] * 0.5f + 0.5f) * kSize);
    EXPECT_TRUE(x >= 0 && x < kSize && y >= 0 && y < kSize);
    Pixel out{-1, -1, -1, -1};
    // An off-frame point yields -1 in every channel, so the caller's checks fail along with the
    // EXPECT above.
    if (x < 0 || x >= kSize || y < 0 || y >= kSize) return out;
    std::copy_n(frame.data() + (std::size_t(y) * kSize + std::size_t(x)) * 4, 4, out.data());
    return out;
  }
  hk::Document* doc_ = nullptr;
  hk::View* view_ = nullptr;
  Node* plane_ = nullptr;
};

TEST_F(ShadowTest, BoxShadesThePlaneBehindItAndNothingElse) {
  for (const LightSetup& s : kSetups) {
    SCOPED_TRACE(s.name);
    // The same light is first drawn without shadows as the reference, then switched on and drawn
    // again.
    Node* light = Light(s.type, s.position, false);
    const std::vector<float> open = Frame();
    light->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, 1);
    const std::vector<float> shaded = Frame();
    for (const Vector& p : kShaded) {
      SCOPED_TRACE("shaded point x " + std::to_string(p.x) + " z " + std::to_string(p.z));
      // Without shadows these points must be clearly lit, or the shaded check below would prove
      // nothing.
      EXPECT_GT(At(open, p)[0], 0.3f) << "lit without shadows";
      // Only the ambient 0.1 x 0.7 grey is left.
      EXPECT_NEAR(At(shaded, p)[0], 0.07f, 0.02f);
    }
    for (const Vector& p : kLit) {
      SCOPED_TRACE("lit point x " + std::to_string(p.x) + " z " + std::to_string(p.z));
      EXPECT_GT(At(shaded, p)[0], 0.3f);
      EXPECT_NEAR(At(shaded, p)[0], At(open, p)[0], 0.01f);
    }
    // Shadows only ever take light away.
    Int32 brighter = 0, darker = 0;
    // Every float of both frames is compared. Brightening beyond 0.01 counts as a fault, and only
    // a drop over 0.05 counts as shading.
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (shaded[i] > open[i] + 0.01f) ++brighter;
      if (shaded[i] < open[i] - 0.05f) ++darker;
    }
    EXPECT_EQ(brighter, 0);
    EXPECT_GT(darker, 0);
    // Removed and freed so the next setup draws with its own light alone.
    light->Remove();
    Node::Free(light);
  }
}

TEST_F(ShadowTest, LightsWithShadowsOffOrPointLightsCastNone) {
  // Each light alone: its frame with the switch on equals the frame with it off.
  const struct {
    const char* name;
    Int32 type;
    bool shadow;
  } rows[] = {
      {"distant, off", hk::LIGHT_TYPE_DISTANT, false},
      {"spot, off", hk::LIGHT_TYPE_SPOT, false},
      {"point, on (point lights cast none)", hk::LIGHT_TYPE_POINT, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Always made with shadows off for the reference. The row's switch is set only after that
    // frame is drawn.
    Node* light = Light(r.type, Vector(-500, 500, 0), false);
    const std::vector<float> reference = Frame();
    light->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, r.shadow ? 1 : 0);
    const std::vector<float> frame = Frame();
    // With no shadow cast, even the points behind the box stay lit.
    for (const Vector& p : kShaded) EXPECT_GT(At(frame, p)[0], 0.3f);
    float worst = 0.0f;
    for (std::size_t i = 0; i < frame.size(); ++i) worst = std::max(worst, std::abs(frame[i] - reference[i]));
    EXPECT_LT(worst, 1e-4f);
    // No row leaves a shadow matrix for light index 0.
    EXPECT_EQ(view_->GetShadowMatrix(0, std::array<float, 16>{}.data()), false);
    light->Remove();
    Node::Free(light);
  }
}

TEST_F(ShadowTest, FarPointLightsLightAsTheirDirectionSays) {
  // Straight above at a billion units and ever farther: the same light, finite everywhere.
  Node* light = Light(hk::LIGHT_TYPE_POINT, Vector(0, 1e9, 0), false);
  const std::vector<float> reference = Frame();
  // 1e38 lies near the largest float and 1e308 near the largest double. Each frame must stay
  // finite and within 1e-3 of the reference.
  for (const double far : {1e20, 1e38, 1e308}) {
    SCOPED_TRACE(testing::Message() << "at " << far);
    hk::Matrix m = light->GetMl();
    m.off = {0, far, 0};
    light->SetMl(m);
    const std::vector<float> frame = Frame();
    float worst = 0.0f;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // ASSERT stops at the first non-finite value instead of logging the whole frame.
      ASSERT_TRUE(std::isfinite(frame[i])) << "value " << i;
      worst = std::max(worst, std::abs(frame[i] - reference[i]));
    }
    EXPECT_LT(worst, 1e-3f);
    // kLit[0], (-150, 0, 0), is unshaded by the box, so light from straight above must reach it.
    EXPECT_GT(At(frame, kLit[0])[0], 0.3f) << "lit from above";
  }
}

TEST_F(ShadowTest, MaterialLightBlockSeesLightshadow) {
  // Tagged once, so the plane is drawn by the probe in both passes.
  Probe();
  for (const bool shadow : {true, false}) {
    SCOPED_TRACE(shadow ? "shadow on" : "shadow off");
    Node* light = Light(hk::LIGHT_TYPE_DISTANT, Vector(-500, 500, 0), shadow);
    const std::vector<float> frame = Frame();
    for (const Vector& p : kShaded) {
      const Pixel px = At(frame, p);
      EXPECT_NEAR(px[1], 1.0f, 1e-3f) << "the probe drew the plane";
      // Under the box, lightshadow is 0 with shadows on and 1 with them off.
      EXPECT_NEAR(px[0], shadow ? 0.0f : 1.0f, 0.02f) << "lightshadow";
      EXPECT_NEAR(px[2], 0.0f, 1e-3f) << "shadowcolor is black";
    }
    // Points clear of the shadow read 1 in both passes.
    for (const Vector& p : kLit) EXPECT_NEAR(At(frame, p)[0], 1.0f, 0.02f) << "lightshadow";
    light->Remove();
    Node::Free(light);
  }
}

}  // namespace
