// Each pass family of the post effect on a tiny frame with a known answer.
#include <cmath>
#include <functional>

#include "post_fixture.h"

namespace {

using qwtest::Pixel;
using qwtest::PostTest;

// Relative tolerance, because expectNear scales it by max(1, |expected|): an expected 3.0 allows
// an error of 6e-3, while an expected 0.2 keeps the plain 2e-3.
constexpr float kTol = 2e-3f;

// Compares only the three colour channels; callers check alpha on its own with EXPECT_FLOAT_EQ.
void expectNear(const Pixel& p, const double expected[3], float tol, const char* what) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], expected[c], tol * std::max(1.0, std::fabs(expected[c]))) << what << " channel " << c;
}

// One grading case: set switches on its pass after allOff has cleared the others, in is the flat
// colour painted over the whole frame, and expect computes the reference answer from that same
// colour.
struct GradeCase {
  const char* name;
  std::function<void(hk::Container&)> set;
  hk::Vector in;
  std::function<void(const double in[3], double out[3])> expect;
};

TEST_F(PostTest, CompositionGradesAndToneMapsFlatColours) {
  const GradeCase cases[] = {
      {"filmic", [](hk::Container& bc) { bc.SetBool(QW_POST_TONEMAP, true); bc.SetInt32(QW_POST_TONEMAP_TYPE, 1); },
       {0.2, 0.6, 3.0},
       [](const double in[3], double out[3]) { for (int c = 0; c < 3; ++c) out[c] = qwtest::filmicReference(in[c]); }},
      {"Reinhard on the channel mean",
       [](hk::Container& bc) { bc.SetBool(QW_POST_TONEMAP, true); bc.SetInt32(QW_POST_TONEMAP_TYPE, 2); },
       {0.2, 0.6, 3.0},
       [](const double in[3], double out[3]) {
         // Reference Reinhard: each channel is first scaled by 1.8, l is the plain mean of the
         // scaled channels, and each is divided by 1 + l and clamped at 1. For {0.2, 0.6, 3.0}: x
         // is {0.36, 1.08, 5.4}, l is about 2.28, so out is about {0.110, 0.329, 1.0}, since 5.4 /
         // 3.28 is 1.65 and is clamped.
         double x[3], l = 0;
         for (int c = 0; c < 3; ++c) l += (x[c] = 1.8 * in[c]) * 0.3333;
         for (int c = 0; c < 3; ++c) out[c] = std::min(1.0, x[c] / (1.0 + l));
       }},
      {"tone map type 3 maps nothing",
       [](hk::Container& bc) { bc.SetBool(QW_POST_TONEMAP, true); bc.SetInt32(QW_POST_TONEMAP_TYPE, 3); },
       {0.2, 0.6, 3.0}, [](const double in[3], double out[3]) { for (int c = 0; c < 3; ++c) out[c] = in[c]; }},
      {"exposure per channel",
       [](hk::Container& bc) {
         // The expected answer {0.4, 0.6, 0.6} for {0.2, 0.6, 0.3} doubles red and blue and leaves
         // green at a factor of one (2 × 0.5).
         bc.SetBool(QW_POST_EXPOSURE, true);
         bc.SetFloat(QW_POST_EXPOSURE_AMOUNT, 2.0);
         bc.SetFloat(QW_POST_EXPOSURE_G, 0.5);
       },
       {0.2, 0.6, 0.3}, [](const double in[3], double out[3]) { out[0] = 0.4; out[1] = 0.6; out[2] = 0.6; (void)in; }},
      {"saturation 0 gives grey",
       [](hk::Container& bc) { bc.SetBool(QW_POST_SATURATION, true); bc.SetFloat(QW_POST_SATURATION_AMOUNT, 0.0); },
       {0.2, 0.6, 0.3},
       [](const double in[3], double out[3]) {
         // Weighted grey: for {0.2, 0.6, 0.3} this is 0.06 + 0.354 + 0.033 = 0.447 in every
         // channel.
         const double g = 0.3 * in[0] + 0.59 * in[1] + 0.11 * in[2];
         for (int c = 0; c < 3; ++c) out[c] = g;
       }},
      {"contrast about the pivot, never below 0",
       [](hk::Container& bc) { bc.SetBool(QW_POST_CONTRAST, true); bc.SetFloat(QW_POST_CONTRAST_AMOUNT, 2.0); },
       {0.2, 0.6, 0.3},
       [](const double in[3], double out[3]) { for (int c = 0; c < 3; ++c) out[c] = std::max(0.0, (in[c] - 0.5) * 2.0 + 0.5); }},
  };
  // The first rect of the probe covers the frame, and each case recolours it in place rather than
  // painting again.
  qwtest::PaintProbe& probe = paint({0, 0, 0});
  for (const GradeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs Init again and then allOff before each case, so no case inherits a switch or state from
    // the one before.
    ASSERT_TRUE(post_->GetNodeData()->Init(post_));
    allOff();
    c.set(settings());
    probe.rects[0].color = c.in;
    hk::Bitmap* b = frame();
    const double in[3] = {c.in.x, c.in.y, c.in.z};
    double out[3];
    c.expect(in, out);
    // The colour is flat, so the centre and the bottom-left pixel must both match, which rules out
    // any spatial effect.
    expectNear(at(b, kW / 2, kH / 2), out, kTol, "centre");
    expectNear(at(b, 0, kH - 1), out, kTol, "corner");
    EXPECT_FLOAT_EQ(at(b, 3, 3)[3], 1.0f);
    hk::Bitmap::Free(b);
  }
}

TEST_F(PostTest, VignetteTintsTheCornersAndLeavesTheCentre) {
  allOff();
  settings().SetBool(QW_POST_VIGNETTE, true);
  settings().SetFloat(QW_POST_VIGNETTE_INTENSITY, 1.0);
  settings().SetFloat(QW_POST_VIGNETTE_RADIUS, 0.6);
  settings().SetFloat(QW_POST_VIGNETTE_SOFTNESS, 0.1);
  // The tint is picked in sRGB, so with intensity 1 the corners are expected to hold the linear
  // value srgbToLinear(0.5), not 0.5.
  settings().SetVector(QW_POST_VIGNETTE_COLOR, hk::Vector(0.5, 0.5, 0.5));  // sRGB, as a person picks it
  paint({0.8, 0.4, 0.1});
  hk::Bitmap* b = frame();
  const double centre[3] = {0.8, 0.4, 0.1};
  const double tint = srgbToLinear(0.5);
  const double corner[3] = {tint, tint, tint};
  expectNear(at(b, kW / 2, kH / 2), centre, kTol, "centre");
  expectNear(at(b, 0, 0), corner, kTol, "top left");
  expectNear(at(b, kW - 1, kH - 1), corner, kTol, "bottom right");
  hk::Bitmap::Free(b);

  // Intensity 0 must turn the pass into a no-op, leaving even the corner at the painted colour.
  settings().SetFloat(QW_POST_VIGNETTE_INTENSITY, 0.0);
  b = frame();
  expectNear(at(b, 0, 0), centre, kTol, "intensity 0 leaves the corner");
  hk::Bitmap::Free(b);
}

TEST_F(PostTest, FxaaLeavesAFlatImageAlone) {
  allOff();
  settings().SetBool(QW_POST_ANTIALIAS, true);
  settings().SetBool(QW_POST_FXAA, true);
  paint({0.35, 0.5, 0.65});
  hk::Bitmap* b = frame();
  const double flat[3] = {0.35, 0.5, 0.65};
  // Samples a corner, the centre and a pixel on the right edge; a flat image has no edges, so FXAA
  // must leave every one of them unchanged.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{kW / 2, kH / 2}, std::pair{kW - 1, 7}}) {
    expectNear(at(b, x, y), flat, kTol, "flat");
    EXPECT_FLOAT_EQ(at(b, x, y)[3], 1.0f);
  }
  hk::Bitmap::Free(b);
}

TEST_F(PostTest, BloomSpreadsOnlyWhatIsAboveItsThreshold) {
  allOff();
  settings().SetBool(QW_POST_BLOOM, true);
  settings().SetFloat(QW_POST_BLOOM_BLUR_SIZE, 0.3);
  const double bg = 0.1;
  qwtest::PaintProbe& probe = paint({bg, bg, bg});
  // A square of value 4 spans x 28–36 and y 20–28; the probes at (24, 24) and (32, 16) lie four
  // pixels outside it.
  probe.rects.push_back({28, 20, 36, 28, {4.0, 4.0, 4.0}});
  hk::Bitmap* b = frame();
  EXPECT_GT(at(b, 24, 24)[1], bg + 0.02) << "four pixels left of a bright square";
  EXPECT_GT(at(b, 32, 16)[1], bg + 0.02) << "four pixels above it";
  EXPECT_NEAR(at(b, 2, 2)[1], bg, kTol) << "far away";
  EXPECT_GT(at(b, 32, 24)[1], 4.0f) << "the square itself gains its own bloom";
  hk::Bitmap::Free(b);

  // Below the threshold, no glow may reach the surroundings and the square keeps exactly 0.9.
  probe.rects[1].color = {0.9, 0.9, 0.9};  // weighted brightness 0.9: below the threshold 1
  b = frame();
  EXPECT_NEAR(at(b, 24, 24)[1], bg, kTol);
  EXPECT_NEAR(at(b, 32, 24)[1], 0.9, kTol);
  hk::Bitmap::Free(b);
}

// Ground and a box on it, seen from above the front: the crease where they meet.
class OcclusionTest : public PostTest {
 protected:
  // The ground is 2000 × 2000, and the 100-unit box is raised by 50. The camera sits at (0, 200,
  // -400) and is pitched down by t = atan2(200, 400), about 26.6°, so v3 points along (0, -sin t,
  // cos t) toward the origin.
  void SetUp() override {
    PostTest::SetUp();
    hk::Node* ground = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
    ground->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 2000.0);
    ground->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 2000.0);
    doc_->InsertObject(ground);
    hk::Node* box = hk::Node::Alloc(hk::TYPE_BOX, HK_HERE);
    box->GetDataInstance().SetVector(hk::BOX_SIZE, hk::Vector(100.0));
    hk::Matrix m;
    m.off = hk::Vector(0, 50, 0);
    box->SetMl(m);
    doc_->InsertObject(box);
    const double t = std::atan2(200.0, 400.0);
    hk::Matrix cam;
    cam.off = hk::Vector(0, 200, -400);
    cam.v1 = hk::Vector(1, 0, 0);
    cam.v2 = hk::Vector(0, std::cos(t), std::sin(t));
    cam.v3 = hk::Vector(0, -std::sin(t), std::cos(t));
    view_->SetCamera(cam, 0.8);
  }
  // The pixel a world point lands on.
  void pixelOf(const hk::Vector& p, hk::Int32& x, hk::Int32& y) {
    // Row-vector convention: the point is multiplied as in[k] * m[k][j] through view, then
    // projection. After the divide by w, NDC −1..1 maps to 0..kW, so x/w = 0 lands on kW/2. y is
    // not flipped, and results can fall outside the frame, which the test asserts against.
    double v[4][4], pr[4][4];
    view_->GetMatrix(hk::VIEWMATRIX_VIEW, v);
    view_->GetMatrix(hk::VIEWMATRIX_PROJECTION, pr);
    const double in[4] = {p.x, p.y, p.z, 1.0};
    double c[4] = {}, clip[4] = {};
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) c[j] += in[k] * v[k][j];
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) clip[j] += c[k] * pr[k][j];
    x = hk::Int32((clip[0] / clip[3] * 0.5 + 0.5) * kW);
    y = hk::Int32((clip[1] / clip[3] * 0.5 + 0.5) * kH);
  }
};

TEST_F(OcclusionTest, OcclusionDarkensTheCreaseAndNotTheOpenGround) {
  allOff();
  settings().SetBool(QW_POST_SSAO, true);
  // With the SSAO-only switch, the image is the occlusion factor itself, so 1 means unoccluded.
  settings().SetBool(QW_POST_SSAO_ONLY, true);
  hk::Bitmap* b = frame();
  hk::Int32 cx = 0, cy = 0, ox = 0, oy = 0;
  // The point z = -56 lies 6 units in front of the box's near face at -50, inside the crease.
  pixelOf(hk::Vector(0, 0, -56), cx, cy);   // the ground just in front of the box
  pixelOf(hk::Vector(-120, 0, -40), ox, oy);  // open ground to the side
  ASSERT_TRUE(cx >= 0 && cx < kW && cy >= 0 && cy < kH && ox >= 0 && ox < kW && oy >= 0 && oy < kH)
      << cx << "," << cy << " " << ox << "," << oy;
  const float crease = at(b, cx, cy)[0], open = at(b, ox, oy)[0];
  EXPECT_GT(open, 0.95f) << "open ground is not occluded";
  EXPECT_LT(crease, open - 0.05f) << "the ground where the box stands is";
  const Pixel raw = at(b, cx, cy);
  // The alpha channel carries the same factor as red.
  EXPECT_FLOAT_EQ(raw[0], raw[3]) << "the factor in all four channels";
  hk::Bitmap::Free(b);
}

}  // namespace
