// The viewport: the EGL context, views drawing real documents through real GL, and
// what they leave behind for a plug-in.
#include "hostkit/viewport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"
#include "test_support.h"

namespace {

using hk::Int32;
using hk::Matrix;
using hk::Node;
using hk::Vector;

constexpr double kPi = 3.14159265358979323846;
// One step of an 8-bit channel, so a pixel counts as matching when each channel is within one
// 8-bit step.
constexpr float kTol = 1.0f / 255.0f;
using Pixel = std::array<float, 4>;

Pixel At(const hk::Bitmap& b, Int32 x, Int32 y) {
  // A pixel that could not be read stays at -1 in every channel, a value no colour channel takes,
  // so a failed read shows up in the assertions that follow as well as here.
  Pixel p{-1, -1, -1, -1};
  EXPECT_TRUE(b.GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32));
  return p;
}

bool IsBackground(const Pixel& p) {
  // Only red, green and blue are compared; alpha is ignored, so a pixel's coverage never changes
  // whether it counts as background.
  for (int c = 0; c < 3; ++c)
    if (std::abs(p[c] - hk::VIEWPORT_BACKGROUND[c]) > kTol) return false;
  return true;
}

float Luminance(const Pixel& p) { return (p[0] + p[1] + p[2]) / 3.0f; }

// Columns and rows of every pixel that is not background; empty when none.
struct Extent {
  // The large minima and the -1 maxima mean the first drawn pixel sets all four bounds at once;
  // maxX stays -1 only if no pixel was drawn, which is what Empty tests.
  Int32 minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
  bool Empty() const { return maxX < 0; }
  Int32 Width() const { return Empty() ? 0 : maxX - minX + 1; }
  Int32 Height() const { return Empty() ? 0 : maxY - minY + 1; }
};
Extent Drawn(const hk::Bitmap& b) {
  Extent e;
  // Reads every pixel one at a time; the cost is fine for the 64 x 64 to 128 x 64 frames these
  // tests draw.
  for (Int32 y = 0; y < b.GetBh(); ++y)
    for (Int32 x = 0; x < b.GetBw(); ++x)
      if (!IsBackground(At(b, x, y))) {
        e.minX = std::min(e.minX, x);
        e.maxX = std::max(e.maxX, x);
        e.minY = std::min(e.minY, y);
        e.maxY = std::max(e.maxY, y);
      }
  return e;
}

// Heading (about Y, +Z towards +X) and pitch (about X, +Z towards +Y), as scene files
// place objects.
Matrix Placed(const Vector& pos, double headingDeg = 0, double pitchDeg = 0) {
  const double h = headingDeg * kPi / 180.0, p = pitchDeg * kPi / 180.0;
  Matrix m;
  // The three rows are where local X, Y and Z end up. With heading and pitch both 0 they reduce to
  // the unit axes, so Placed(pos) is a pure move.
  m.v1 = {std::cos(h), 0, -std::sin(h)};
  m.v2 = {-std::sin(h) * std::sin(p), std::cos(p), -std::cos(h) * std::sin(p)};
  m.v3 = {std::sin(h) * std::cos(p), std::sin(p), std::cos(h) * std::cos(p)};
  m.off = pos;
  return m;
}

class ViewportTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    doc_ = hk::Document::Alloc(HK_HERE);
    ASSERT_NE(doc_, nullptr);
  }
  void TearDown() override {
    // The frame and the view are freed before the document they were drawn from.
    hk::Bitmap::Free(frame_);
    hk::View::Free(view_);
    hk::Document::Free(doc_);
    HostTest::TearDown();
  }

  // The object is placed with its local matrix and inserted at the top of the document, so with no
  // parent its local matrix is also its global one.
  Node* Add(Int32 type, const Matrix& mg) {
    Node* n = Node::Alloc(type, HK_HERE);
    EXPECT_NE(n, nullptr);
    n->SetMl(mg);
    doc_->InsertObject(n);
    return n;
  }
  Node* AddSphere(const Vector& pos, double radius) {
    Node* n = Add(hk::TYPE_SPHERE, Placed(pos));
    n->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, radius);
    return n;
  }
  Node* AddLight(Int32 type, const Matrix& mg, double brightness = 1.0) {
    Node* n = Add(hk::TYPE_LIGHT, mg);
    n->GetDataInstance().SetInt32(hk::LIGHT_TYPE, type);
    n->GetDataInstance().SetVector(hk::LIGHT_COLOR, Vector(1.0));
    n->GetDataInstance().SetFloat(hk::LIGHT_BRIGHTNESS, brightness);
    return n;
  }
  void Paint(Node* object, const Vector& color) {
    // Each call adds a new material, so a painted object's tag links to a material that no other
    // object uses.
    Node* mat = Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
    mat->GetDataInstance().SetVector(hk::STANDARD_COLOR, color);
    doc_->InsertMaterial(mat);
    Node* tag = Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
    tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, mat);
    object->InsertTag(tag);
  }

  // Draws from a camera at the origin looking along +Z unless told otherwise; answers
  // the colour frame (owned by the fixture).
  const hk::Bitmap& Draw(Int32 w = 64, Int32 h = 64, const Matrix& camera = Matrix(), double fovDeg = 60.0) {
    // Each call throws away the previous view and frame, so a test can change the scene and draw
    // again; the previous frame reference must not be used after that.
    hk::View::Free(view_);
    hk::Bitmap::Free(frame_);
    view_ = hk::View::Alloc(w, h, HK_HERE);
    EXPECT_NE(view_, nullptr);
    // A shared empty bitmap gives the caller a reference to hold even when allocation or read-back
    // failed; the EXPECT that has already failed reports the cause.
    static hk::Bitmap empty;
    if (!view_) return empty;
    view_->SetCamera(camera, fovDeg * kPi / 180.0);
    EXPECT_TRUE(view_->Draw(doc_));
    frame_ = view_->ReadBack(HK_HERE);
    EXPECT_NE(frame_, nullptr);
    if (!frame_) return empty;
    EXPECT_EQ(frame_->GetBw(), w);
    EXPECT_EQ(frame_->GetBh(), h);
    // 128 bits per pixel is four 32-bit float channels, RGBA, just as 96 bits below is three.
    EXPECT_EQ(frame_->GetBt(), 128);
    return *frame_;
  }

  hk::Document* doc_ = nullptr;
  hk::View* view_ = nullptr;
  hk::Bitmap* frame_ = nullptr;
};

TEST_F(ViewportTest, ContextIsCoreAndReportsItsVersion) {
  ASSERT_TRUE(hk::MakeViewportContextCurrent());
  const Int32 version = hk::ViewportGLVersion();
  EXPECT_GE(version, hk::VIEWPORT_MIN_GL_VERSION);
  EXPECT_EQ(version % 10, 0) << version;
  EXPECT_TRUE(hk::ViewportGLCoreProfile());

  // The host-info message must report the same GL version as the direct query, stored as a 32-bit
  // integer.
  hk::Container* info = hk::SendCoreMessageForContainer(hk::COREMSG_HOST_INFO, hk::HOSTINFO_REQUEST_OPENGL);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetType(hk::OPENGLINFO_VERSION), hk::DTYPE_INT32);
  EXPECT_EQ(info->GetInt32(hk::OPENGLINFO_VERSION), version);
  hk::DeleteObj(info);

  // Each pair gets exactly one id wrong, or both zero, and every one must answer null rather than
  // a container.
  const Int32 unknown[][2] = {{hk::COREMSG_HOST_INFO, 1}, {1, hk::HOSTINFO_REQUEST_OPENGL}, {0, 0}};
  for (const auto& ids : unknown) EXPECT_EQ(hk::SendCoreMessageForContainer(ids[0], ids[1]), nullptr) << ids[0];
}

TEST_F(ViewportTest, TinySceneShowsLitObjectsOverTheBackground) {
  // The floor lies 100 units below the camera's axis, so the bottom rows see it under the sphere,
  // while the corner sees past both.
  Node* floor = Add(hk::TYPE_PLANE, Placed({0, -100, 300}));
  floor->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 400.0);
  floor->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 400.0);
  AddSphere({0, 0, 300}, 60.0);
  AddLight(hk::LIGHT_TYPE_POINT, Placed({0, 100, 0}));
  const hk::Bitmap& img = Draw();

  const Pixel centre = At(img, 32, 32), corner = At(img, 0, 0), floorPixel = At(img, 32, 62);
  const float bg = hk::VIEWPORT_BACKGROUND[0];
  EXPECT_GT(Luminance(centre), bg + 0.2f);
  EXPECT_TRUE(IsBackground(corner)) << corner[0] << " " << corner[1] << " " << corner[2];
  EXPECT_NEAR(corner[3], 1.0f, kTol);
  EXPECT_FALSE(IsBackground(floorPixel));  // the floor, below the sphere

  hk::Bitmap* depth = view_->ReadBackLayer(hk::VIEWLAYER_DEPTH, HK_HERE);
  ASSERT_NE(depth, nullptr);
  // 1.0 is the cleared far depth, so any drawn pixel must be nearer than that.
  EXPECT_NEAR(At(*depth, 0, 0)[0], 1.0f, 1e-6f);
  EXPECT_LT(At(*depth, 32, 32)[0], 1.0f);
  EXPECT_LT(At(*depth, 32, 62)[0], 1.0f);
  hk::Bitmap::Free(depth);

  // World normals: the sphere's centre faces the camera (-Z), the floor faces up.
  hk::Bitmap* normals = view_->ReadBackLayer(hk::VIEWLAYER_NORMAL, HK_HERE);
  ASSERT_NE(normals, nullptr);
  const Pixel n = At(*normals, 32, 32), up = At(*normals, 32, 62), none = At(*normals, 0, 0);
  EXPECT_NEAR(n[2], -1.0f, 0.05f);
  EXPECT_NEAR(n[3], 1.0f, kTol);
  EXPECT_NEAR(up[1], 1.0f, 0.01f);
  // In the normal layer alpha marks coverage: 1 where a surface was drawn, 0 in the empty corner,
  // unlike the colour frame whose background alpha is 1.
  EXPECT_NEAR(none[3], 0.0f, kTol);
  hk::Bitmap::Free(normals);
  EXPECT_EQ(view_->ReadBackLayer(7, HK_HERE), nullptr);
}

// Where an object lands in the picture: bitmap row 0 is the top, the camera's +X is the
// right, whatever way the camera turns.
TEST_F(ViewportTest, ObjectsLandWhereTheCameraSeesThem) {
  struct Case {
    const char* name;
    Matrix camera;
    Vector at;
    char side;  // 't'op, 'b'ottom, 'l'eft, 'r'ight half
  };
  // The turned cases follow Placed: heading 90 maps camera +Z to world +X and camera +X to world
  // -Z, so a ball at z = -120 lies right; pitch 90 maps camera +Y to world -Z, so it lies at the
  // top.
  const Case cases[] = {
      {"above", Matrix(), {0, 120, 400}, 't'},
      {"below", Matrix(), {0, -120, 400}, 'b'},
      {"right", Matrix(), {120, 0, 400}, 'r'},
      {"left", Matrix(), {-120, 0, 400}, 'l'},
      // Heading 90 looks along +X; its right is -Z.
      {"turned right", Placed({0, 0, 0}, 90), {400, 0, -120}, 'r'},
      // Pitch 90 looks up along +Y; its top is -Z.
      {"looking up", Placed({0, 0, 0}, 0, 90), {0, 400, -120}, 't'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh document so only its own sphere is in view.
    hk::Document::Free(doc_);
    doc_ = hk::Document::Alloc(HK_HERE);
    AddSphere(c.at, 40.0);
    const Extent e = Drawn(Draw(64, 64, c.camera));
    ASSERT_FALSE(e.Empty());
    switch (c.side) {
      case 't': EXPECT_LT(e.maxY, 32); break;
      case 'b': EXPECT_GE(e.minY, 32); break;
      case 'l': EXPECT_LT(e.maxX, 32); break;
      case 'r': EXPECT_GE(e.minX, 32); break;
    }
  }
}

// The field of view is horizontal and pixels are square: a ball spans as many rows as
// columns in a wide view, as many as the angle it subtends says.
TEST_F(ViewportTest, FieldOfViewIsHorizontalAndPixelsAreSquare) {
  AddSphere({0, 0, 400}, 100.0);
  const Int32 w = 128, h = 64;
  const Extent e = Drawn(Draw(w, h, Matrix(), 90.0));
  // Silhouette half-width in the image plane: tan(asin(r / d)), with fx = 1 at 90 degrees.
  const double expected = std::tan(std::asin(100.0 / 400.0)) * w;
  EXPECT_NEAR(e.Width(), expected, 2.0);
  EXPECT_NEAR(e.Height(), expected, 2.0);
}

TEST_F(ViewportTest, ColourComesFromTheFirstTextureTagsStandardMaterial) {
  struct Case {
    const char* name;
    bool paint;
    Vector color;
    int dominant;  // channel that must dominate, -1: neutral grey
  };
  const Case cases[] = {
      {"red", true, {1, 0, 0}, 0},
      {"blue", true, {0.1, 0.1, 0.9}, 2},
      {"no material", false, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hk::Document::Free(doc_);
    doc_ = hk::Document::Alloc(HK_HERE);
    Node* ball = AddSphere({0, 0, 300}, 80.0);
    if (c.paint) Paint(ball, c.color);
    const Pixel p = At(Draw(), 32, 32);
    if (c.dominant < 0) {
      EXPECT_NEAR(p[0], p[1], kTol);
      EXPECT_NEAR(p[1], p[2], kTol);
      EXPECT_GT(p[0], hk::VIEWPORT_BACKGROUND[0] + 0.2f);
    } else {
      for (int k = 0; k < 3; ++k) {
        if (k == c.dominant) continue;
        // Requiring twice every other channel keeps the check loose enough for lighting but fails
        // if the material's hue is lost.
        EXPECT_GT(p[c.dominant], 2.0f * p[k]) << "channel " << k;
      }
    }
  }
}

// A standard material's colour shader shows in the view as the renderer samples it: a
// floor seen from above, drawn and rendered from one camera, agrees pixel by pixel in
// linear colour, apart from the filtered rims of a checker's squares (a pixel whose
// rendered 5 x 5 neighbourhood is not one colour: the texture's filter reaches that far). A shader that cannot be sampled leaves
// the material's colour in both.
TEST_F(ViewportTest, AStandardMaterialsColourShaderShowsAsTheRendererSamplesIt) {
  qwtest::TempDir dir;
  const std::string image = (dir.path() / "tiles.exr").string();
  {
    hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
    ASSERT_EQ(b->Init(4, 2, 96), hk::IMAGERESULT_OK);
    // Each row holds four RGB float triples for a 4 x 2 image; some channels are above 1.0, so the
    // image is only matched if both paths keep linear values.
    const float rows[2][12] = {{0.9f, 0.1f, 0.1f, 0.1f, 0.8f, 0.1f, 0.1f, 0.1f, 0.9f, 1.5f, 1.2f, 0.2f},
                               {0.05f, 0.05f, 0.05f, 0.6f, 0.6f, 0.6f, 0.3f, 0.0f, 0.5f, 0.0f, 0.4f, 0.4f}};
    b->SetLine(0, rows[0]);
    b->SetLine(1, rows[1]);
    ASSERT_TRUE(b->Save(hk::Filename(image), hk::FILEFORMAT_EXR));
    hk::Bitmap::Free(b);
  }
  struct Case {
    const char* name;
    Int32 type;  // 0: no shader
    std::function<void(hk::Container&)> set;
    bool varies;  // the shader shows more than one colour on the floor
  };
  const Case cases[] = {
      {"checker", hk::TYPE_CHECKER_SHADER,
       [](hk::Container& bc) {
         bc.SetVector(hk::CHECKERSHADER_COLOR1, {0.9, 0.1, 0.1});
         bc.SetVector(hk::CHECKERSHADER_COLOR2, {0.1, 0.2, 0.9});
         bc.SetFloat(hk::CHECKERSHADER_SCALE, 3.0);
       },
       true},
      {"image", hk::TYPE_BITMAP_SHADER,
       [&](hk::Container& bc) { bc.SetFilename(hk::BITMAPSHADER_FILENAME, hk::Filename(image)); }, true},
      {"flat colour", hk::TYPE_COLOR_SHADER,
       [](hk::Container& bc) {
         bc.SetVector(hk::COLORSHADER_COLOR, {0.2, 0.6, 0.3});
         bc.SetFloat(hk::COLORSHADER_BRIGHTNESS, 1.5);
       },
       false},
      {"an image that does not load", hk::TYPE_BITMAP_SHADER,
       [&](hk::Container& bc) { bc.SetFilename(hk::BITMAPSHADER_FILENAME, hk::Filename(image + ".missing")); },
       false},
  };
  constexpr Int32 kSize = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hk::Document::Free(doc_);
    doc_ = hk::Document::Alloc(HK_HERE);
    Node* floor = Add(hk::TYPE_PLANE, Placed({0, 0, 0}));
    floor->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 400.0);
    floor->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 400.0);
    Paint(floor, {0.5, 0.5, 0.5});
    // The document is new and Paint inserted the floor's material just above, so that material is
    // the first one.
    Node* mat = doc_->Materials().front();
    Node* shader = Node::Alloc(c.type, HK_HERE);
    c.set(shader->GetDataInstance());
    mat->InsertUnder(shader);
    mat->GetDataInstance().SetLink(hk::STANDARD_COLOR_SHADER, shader);
    const Matrix eye = Placed({0, 300, 0}, 0, -90);  // looking straight down
    Node* camera = Add(hk::TYPE_CAMERA, eye);
    // The renderer takes its view from this camera node, while the viewport gets the same matrix
    // and 60-degree angle directly, so both picture the floor from one place at the same 64 x 64
    // size.
    camera->GetDataInstance().SetFloat(hk::CAMERA_FOV, 60.0 * kPi / 180.0);
    doc_->GetActiveRenderSettings()->GetDataInstance().SetInt32(hk::RENDER_WIDTH, kSize);
    doc_->GetActiveRenderSettings()->GetDataInstance().SetInt32(hk::RENDER_HEIGHT, kSize);
    const hk::Bitmap& viewport = Draw(kSize, kSize, eye, 60.0);
    hk::RenderOutput out;
    ASSERT_EQ(hk::RenderDocument(doc_, hk::RenderOptions{}, out), hk::RENDERRESULT_OK);
    const hk::Bitmap& final = *out.color;
    int compared = 0;
    float lo = 1e9f, hi = -1e9f;
    // Starting two pixels in and stopping two short keeps the 5 x 5 neighbourhood inside the
    // image.
    for (Int32 y = 2; y < kSize - 2; ++y)
      for (Int32 x = 2; x < kSize - 2; ++x) {
        const Pixel f = At(final, x, y);
        bool even = true;
        // k % 5 and k / 5 walk offsets -2 to 2 across and down; the loop stops at the first
        // neighbour more than 0.1 off in any channel.
        for (Int32 k = 0; k < 25 && even; ++k) {
          const Pixel n = At(final, x - 2 + k % 5, y - 2 + k / 5);
          for (int ch = 0; ch < 3; ++ch) even = even && std::abs(n[ch] - f[ch]) < 0.1f;
        }
        if (!even) continue;
        ++compared;
        const Pixel v = At(viewport, x, y);
        for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(v[ch], f[ch], 3.0f / 255.0f) << x << ", " << y << " channel " << ch;
        // Red minus blue tells the checker's red squares (0.9 - 0.1) from its blue ones (0.1 -
        // 0.9), so its spread is large, while one flat colour keeps it nearly constant.
        lo = std::min(lo, v[0] - v[2]);
        hi = std::max(hi, v[0] - v[2]);
      }
    // More than half of the 4096 pixels, 2048, must pass the neighbourhood test, so a frame that
    // is mostly rims cannot pass by comparing almost nothing.
    EXPECT_GT(compared, kSize * kSize / 2);
    if (c.varies) {
      EXPECT_GT(hi - lo, 0.3f) << "the shader's colours, not one";
    } else {
      EXPECT_LT(hi - lo, 0.02f);
    }
  }
}

TEST_F(ViewportTest, LightsShineFromWhereAndWhichWayTheyPoint) {
  struct Case {
    const char* name;
    Int32 type;  // -1: no light at all
    Matrix place;
    double brightness;
    bool lit;  // the ball's centre, facing the camera
  };
  const Case cases[] = {
      {"no light: one from the camera", -1, Matrix(), 1.0, true},
      {"distant along +Z", hk::LIGHT_TYPE_DISTANT, Placed({0, 0, -5000}), 1.0, true},
      {"distant towards the camera", hk::LIGHT_TYPE_DISTANT, Placed({0, 0, 0}, 180), 1.0, false},
      {"point in front", hk::LIGHT_TYPE_POINT, Placed({0, 0, 50}), 1.0, true},
      {"point behind the ball", hk::LIGHT_TYPE_POINT, Placed({0, 0, 600}), 1.0, false},
      {"spot aimed at the ball", hk::LIGHT_TYPE_SPOT, Placed({0, 0, 50}), 1.0, true},
      {"spot aimed away", hk::LIGHT_TYPE_SPOT, Placed({0, 0, 50}, 180), 1.0, false},
      {"spot aimed past", hk::LIGHT_TYPE_SPOT, Placed({0, 0, 50}, 60), 1.0, false},
      {"zero brightness", hk::LIGHT_TYPE_DISTANT, Placed({0, 0, 0}), 0.0, false},
  };
  const Vector gray(0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hk::Document::Free(doc_);
    doc_ = hk::Document::Alloc(HK_HERE);
    Paint(AddSphere({0, 0, 300}, 80.0), gray);
    if (c.type >= 0) AddLight(c.type, c.place, c.brightness);
    const float l = Luminance(At(Draw(), 32, 32));
    if (c.lit) {
      // With grey 0.5 a lit centre facing the light must reach nearly the full material colour.
      EXPECT_GT(l, 0.45f);
    } else {
      EXPECT_LT(l, 0.1f);  // ambient light only
    }
  }
}

TEST_F(ViewportTest, BrightnessScalesTheDiffuseLight) {
  Paint(AddSphere({0, 0, 300}, 80.0), Vector(0.2));
  Node* light = AddLight(hk::LIGHT_TYPE_DISTANT, Matrix(), 1.0);
  // Column 20 is left of the ball's centre.
  const float one = Luminance(At(Draw(), 20, 32));  // off the highlight
  light->GetDataInstance().SetFloat(hk::LIGHT_BRIGHTNESS, 2.0);
  const float two = Luminance(At(Draw(), 20, 32));
  // Ambient is taken as 0.1 of the material's 0.2 grey. Subtracting it leaves the diffuse part
  // alone: if one were 0.12, the diffuse would be 0.10, and two should be 0.02 + 0.20 = 0.22.
  const float ambient = 0.1f * 0.2f;
  EXPECT_NEAR(two - ambient, 2.0f * (one - ambient), 0.02f);
}

TEST_F(ViewportTest, EveryShapeKindIsDrawnWhereItStands) {
  struct Case {
    const char* name;
    Int32 type;
    Matrix place;
    std::vector<Vector> points;
    std::vector<std::array<Int32, 4>> polys;
  };
  const Case cases[] = {
      {"box", hk::TYPE_BOX, Placed({0, 0, 400}, 30), {}, {}},
      {"plane facing the camera", hk::TYPE_PLANE, Placed({0, 0, 400}, 0, 90), {}, {}},
      {"quad", hk::TYPE_POLYGON, Placed({0, 0, 400}), {{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}}, {{0, 1, 2, 3}}},
      {"triangle", hk::TYPE_POLYGON, Placed({0, 0, 400}), {{-60, -60, 0}, {60, -60, 0}, {0, 60, 0}}, {{0, 1, 2, 2}}},
      {"child of a moved parent", hk::TYPE_SPHERE, Placed({0, 0, 100}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hk::Document::Free(doc_);
    doc_ = hk::Document::Alloc(HK_HERE);
    Node* n = nullptr;
    if (std::string(c.name) == "child of a moved parent") {
      Node* parent = Add(hk::TYPE_NULL, Placed({0, 0, 300}));
      n = Node::Alloc(c.type, HK_HERE);
      n->SetMl(c.place);
      parent->InsertUnder(n);
      // The radius is set only after the node is under its parent; the case relies on the draw
      // reading it then.
      n->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 50.0);
    } else {
      n = Add(c.type, c.place);
    }
    if (!c.points.empty()) {
      hk::Container points, polys;
      for (size_t i = 0; i < c.points.size(); ++i) points.SetVector(Int32(i), c.points[i]);
      for (size_t i = 0; i < c.polys.size(); ++i) {
        hk::Container corners;
        for (Int32 k = 0; k < 4; ++k) corners.SetInt32(k, c.polys[i][size_t(k)]);
        polys.SetContainer(Int32(i), corners);
      }
      n->GetDataInstance().SetContainer(hk::POLYGON_POINTS, points);
      n->GetDataInstance().SetContainer(hk::POLYGON_POLYS, polys);
    }
    const hk::Bitmap& img = Draw();
    // Row 34 is just below the centre, inside every shape here, including the triangle, which is
    // wider below its middle.
    EXPECT_GT(Luminance(At(img, 32, 34)), hk::VIEWPORT_BACKGROUND[0] + 0.2f);
    EXPECT_TRUE(IsBackground(At(img, 1, 1)));
    hk::Bitmap* depth = view_->ReadBackLayer(hk::VIEWLAYER_DEPTH, HK_HERE);
    ASSERT_NE(depth, nullptr);
    EXPECT_LT(At(*depth, 32, 34)[0], 1.0f);
    hk::Bitmap::Free(depth);
  }
}

TEST_F(ViewportTest, BadPolygonDataDrawsNothingAndDoesNotFail) {
  Node* mesh = Add(hk::TYPE_POLYGON, Placed({0, 0, 400}));
  hk::Container points, polys, corners;
  points.SetVector(0, {-50, -50, 0});
  points.SetVector(1, {50, -50, 0});
  // Only points 0 and 1 exist, so the polygon's corners 2 and 3 point past the end of the point
  // list.
  for (Int32 k = 0; k < 4; ++k) corners.SetInt32(k, k);  // points 2 and 3 do not exist
  polys.SetContainer(0, corners);
  mesh->GetDataInstance().SetContainer(hk::POLYGON_POINTS, points);
  mesh->GetDataInstance().SetContainer(hk::POLYGON_POLYS, polys);
  // Draw itself still expects the view's Draw to succeed, so bad data must be skipped rather than
  // fail the frame.
  EXPECT_TRUE(Drawn(Draw()).Empty());
}

TEST_F(ViewportTest, FrameDocumentUsesTheFirstCameraElseFramesTheScene) {
  // The ball is far off the default camera's axis, so it only appears centred if the view frames
  // the scene itself.
  AddSphere({3000, 500, 8000}, 50.0);
  ASSERT_NE(view_ = hk::View::Alloc(64, 48, HK_HERE), nullptr);
  // With no camera node FrameDocument answers false, yet the drawing that follows shows it has
  // still aimed the view at the scene.
  EXPECT_FALSE(view_->FrameDocument(doc_));
  ASSERT_TRUE(view_->Draw(doc_));
  frame_ = view_->ReadBack(HK_HERE);
  ASSERT_NE(frame_, nullptr);
  const Extent e = Drawn(*frame_);
  ASSERT_FALSE(e.Empty());
  // The box around the drawn pixels must sit within three pixels of the 64 x 48 frame's centre,
  // (32, 24).
  EXPECT_NEAR((e.minX + e.maxX) / 2.0, 32.0, 3.0);
  EXPECT_NEAR((e.minY + e.maxY) / 2.0, 24.0, 3.0);

  Node* camera = Add(hk::TYPE_CAMERA, Placed({1, 2, 3}, 45));
  camera->GetDataInstance().SetFloat(hk::CAMERA_FOV, 0.5);
  Add(hk::TYPE_CAMERA, Placed({9, 9, 9}));  // the second camera does not count
  EXPECT_EQ(hk::View::FindCamera(doc_), camera);
  EXPECT_TRUE(view_->FrameDocument(doc_));
  // The view takes the camera node's global matrix and its angle unchanged; 0.5 is in radians like
  // the other angles handed to cameras here.
  EXPECT_EQ(view_->GetCameraMatrix(), camera->GetMg());
  EXPECT_DOUBLE_EQ(view_->GetFov(), 0.5);
}

// A plug-in draws over the view after the host: Draw leaves the state viewport.h lists.
TEST_F(ViewportTest, DrawLeavesTheDocumentedGLState) {
  using GetIntegerv = void (*)(GLenum, GLint*);
  using IsEnabled = GLboolean (*)(GLenum);
  // The functions are looked up at run time from whatever GL library the host has already loaded,
  // so the test needs no GL link of its own.
  auto getIntegerv = reinterpret_cast<GetIntegerv>(dlsym(RTLD_DEFAULT, "glGetIntegerv"));
  auto isEnabled = reinterpret_cast<IsEnabled>(dlsym(RTLD_DEFAULT, "glIsEnabled"));
  ASSERT_TRUE(getIntegerv && isEnabled) << "the host's GL library is not loaded";
  AddSphere({0, 0, 300}, 80.0);
  // A frame of 96 x 80 makes the viewport width and height differ, so a swapped pair would not
  // pass.
  Draw(96, 80);
  auto get = [&](GLenum what) {
    // Only the first value is returned; the -1 fill shows up if the query writes nothing.
    GLint v[4] = {-1, -1, -1, -1};
    getIntegerv(what, v);
    return v[0];
  };
  EXPECT_EQ(get(GL_DRAW_FRAMEBUFFER_BINDING), GLint(view_->FrameBuffer()));
  EXPECT_EQ(get(GL_READ_FRAMEBUFFER_BINDING), GLint(view_->FrameBuffer()));
  GLint vp[4] = {};
  getIntegerv(GL_VIEWPORT, vp);
  EXPECT_EQ(vp[0], 0);
  EXPECT_EQ(vp[1], 0);
  EXPECT_EQ(vp[2], 96);
  EXPECT_EQ(vp[3], 80);
  EXPECT_EQ(isEnabled(GL_DEPTH_TEST), GL_TRUE);
  EXPECT_EQ(get(GL_DEPTH_FUNC), GLint(GL_LEQUAL));
  EXPECT_EQ(get(GL_DEPTH_WRITEMASK), GL_TRUE);
  EXPECT_EQ(isEnabled(GL_BLEND), GL_FALSE);
  EXPECT_EQ(isEnabled(GL_CULL_FACE), GL_FALSE);
  EXPECT_EQ(isEnabled(GL_SCISSOR_TEST), GL_FALSE);
  EXPECT_EQ(get(GL_CURRENT_PROGRAM), 0);
  EXPECT_EQ(get(GL_VERTEX_ARRAY_BINDING), 0);
  EXPECT_EQ(get(GL_ARRAY_BUFFER_BINDING), 0);
  EXPECT_EQ(get(GL_DRAW_BUFFER0), GLint(GL_COLOR_ATTACHMENT0));
  EXPECT_EQ(get(GL_DRAW_BUFFER1), GLint(GL_NONE));
  // Read-back puts its own changes back.
  hk::Bitmap* again = view_->ReadBackLayer(hk::VIEWLAYER_NORMAL, HK_HERE);
  hk::Bitmap::Free(again);
  EXPECT_EQ(get(GL_READ_FRAMEBUFFER_BINDING), GLint(view_->FrameBuffer()));
  EXPECT_EQ(get(GL_READ_BUFFER), GLint(GL_COLOR_ATTACHMENT0));
  // A pack alignment of 4 is GL's default, so a read-back that changed it must have put it back.
  EXPECT_EQ(get(GL_PACK_ALIGNMENT), 4);
}

TEST_F(ViewportTest, AShaderThatDoesNotCompileFailsTheDrawWithOneConsoleLine) {
  struct Unbreak {
    // The destructor turns the broken shaders back off even when an ASSERT ends the test early, so
    // later tests get working shaders.
    ~Unbreak() { hk::testing::BreakViewportShaders(false); }
  } unbreak;
  AddSphere({0, 0, 300}, 80.0);
  view_ = hk::View::Alloc(64, 64, HK_HERE);
  ASSERT_NE(view_, nullptr);
  hk::testing::BreakViewportShaders(true);
  const size_t before = hk::GetRecords().console.size();
  EXPECT_FALSE(view_->Draw(doc_));
  // Two failing draws must still add only one console line, so the compile error is reported once,
  // not on every draw.
  EXPECT_FALSE(view_->Draw(doc_));
  const auto& console = hk::GetRecords().console;
  ASSERT_EQ(console.size(), before + 1);
  EXPECT_EQ(console.back().rfind("Viewport: ", 0), 0u) << console.back();
  EXPECT_NE(console.back().find("shader"), std::string::npos) << console.back();

  hk::testing::BreakViewportShaders(false);
  EXPECT_TRUE(view_->Draw(doc_));
  // A successful draw after the shaders are repaired adds no further line.
  EXPECT_EQ(hk::GetRecords().console.size(), before + 1);
}

TEST_F(ViewportTest, ViewsOfImpossibleSizesAreRefused) {
  // Zero or negative sides are refused outright; 1 << 20 columns is more than the driver allows.
  const Int32 sizes[][2] = {{0, 64}, {64, 0}, {-5, -5}, {1 << 20, 1}};
  for (const auto& s : sizes) {
    hk::View* v = hk::View::Alloc(s[0], s[1], HK_HERE);
    EXPECT_EQ(v, nullptr) << s[0] << " x " << s[1];
    // Free is given the null that a refused Alloc returns.
    hk::View::Free(v);
  }
  // At least one of these refusals writes a console line.
  EXPECT_FALSE(hk::GetRecords().console.empty());  // the driver's limit is worth a line
  EXPECT_EQ(hk::View::FindCamera(nullptr), nullptr);
}

TEST_F(ViewportTest, AViewIsAHostAllocationUntilFreed) {
  const size_t before = hk::LiveAllocationCount();
  hk::View* v = hk::View::Alloc(16, 16, HK_HERE);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(hk::LiveAllocationCount(), before + 1);
  hk::View::Free(v);
  // Free clears the caller's pointer as well as releasing the view.
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(hk::LiveAllocationCount(), before);
}

}  // namespace
