// The sky box in the host's viewport: colour and cube-map modes, behind every object,
// rotated with the sky, its GL loading and compile failures, and the GL state it leaves.
#include "sky/qw_skybox.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gl/qw_gl.h"
#include "hostkit/bitmap.h"
#include "hostkit/glfactory.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/viewport.h"
#include "sky/qw_sky_params.h"
#include "test_support.h"

namespace {

using hk::Int32;
using hk::Node;
using hk::Vector;

// Plug-in id used both to register SkyProbe in SetUp and to allocate sky nodes in AddSky, so the
// two must stay the same value.
constexpr Int32 kSkyProbe = 1999620;
// One 8-bit colour step, so Near by default accepts a channel off by at most one step.
constexpr float kTol = 1.0f / 255.0f;
constexpr double kPi = 3.14159265358979323846;
// Viewport size in pixels; (kW / 2, kH / 2) is the centre pixel most checks sample, and the
// full-frame loop visits kW * kH = 3072 pixels.
constexpr Int32 kW = 64, kH = 48;
using Pixel = std::array<float, 4>;

// A plug-in object that draws the sky box as a sky does: pass 0, blur and mode from its
// container; remembers its answers.
class SkyProbe : public hk::ObjectData {
 public:
  // Factory the host calls for each node of kSkyProbe's type, as registered in SetUp.
  static hk::NodeData* Alloc() { return hk::NewObj<SkyProbe>(HK_HERE); }
  // Draws only in the object pass; any other pass is skipped without an answer, so answers gets
  // one entry per object-pass draw. Blur and mode are read from the node's container on every draw
  // (defaults 0 and 1), so a test can change them between frames.
  Int32 Draw(Node* node, Int32 pass, hk::View* view) override {
    if (pass != hk::DRAWPASS_OBJECT) return hk::DRAWRESULT_SKIP;
    // The hooks run directly around drawSkyBox, so GL-state snapshots taken in them bracket the
    // sky's own draw and nothing else the host does.
    if (before) before();
    const hk::Container& bc = node->GetDataInstance();
    const bool drawn = drawSkyBox(box, node, view, bc.GetFloat(QW_SKY_BLUR, 0.0), bc.GetInt32(QW_SKY_MODE, 1));
    answers.push_back(drawn);
    if (after) after();
    // A false answer becomes a skip, so the host counts a failed sky as not drawn.
    return drawn ? hk::DRAWRESULT_OK : hk::DRAWRESULT_SKIP;
  }
  // Frees every GL program and the vertex buffers the node holds, so that TearDown's counts of
  // programs and vertex buffers can reach zero once the document is gone.
  void Free(Node* node) override {
    hk::FreeNodeVertexBuffers(node, 0);
    hk::FreeNodeGLPrograms(node, hk::GLPROGRAMS_ALL);
  }
  // State drawSkyBox keeps for this sky between draws; tests pass it directly and compare its
  // segment across skies.
  qwSkyBoxState box;
  // Filled only from Draw: direct calls to drawSkyBox from a test add nothing here.
  std::vector<bool> answers;
  std::function<void()> before, after;
};

// Reads one pixel as RGBA floats; it starts at -1, so a failed read also gives a colour that no
// Near check accepts.
Pixel At(const hk::Bitmap& b, Int32 x, Int32 y) {
  Pixel p{-1, -1, -1, -1};
  EXPECT_TRUE(b.GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32));
  return p;
}

// Compares RGB only; alpha is ignored, and each channel must lie within tol.
bool Near(const Pixel& p, const Vector& c, float tol = kTol) {
  return std::abs(p[0] - c.x) <= tol && std::abs(p[1] - c.y) <= tol && std::abs(p[2] - c.z) <= tol;
}

// RGB as text for failure messages.
std::string Str(const Pixel& p) {
  std::string s = "(";
  s += std::to_string(p[0]);
  s += ", ";
  s += std::to_string(p[1]);
  s += ", ";
  s += std::to_string(p[2]);
  s += ")";
  return s;
}

// Heading about Y (+Z towards +X), pitch about X (+Z towards +Y).
hk::Matrix Placed(double headingDeg, double pitchDeg = 0) {
  // The columns form an orthonormal basis; for example heading 90, pitch 0 gives v1 = (0, 0, -1)
  // and v3 = (1, 0, 0), so the placed +Z points along world +X, while pitch 90 at heading 0 gives
  // v3 = (0, 1, 0), looking straight up.
  const double h = headingDeg * kPi / 180.0, p = pitchDeg * kPi / 180.0;
  hk::Matrix m;
  m.v1 = {std::cos(h), 0, -std::sin(h)};
  m.v2 = {-std::sin(h) * std::sin(p), std::cos(p), -std::cos(h) * std::sin(p)};
  m.v3 = {std::sin(h) * std::cos(p), std::sin(p), std::cos(h) * std::cos(p)};
  return m;
}

// A cube map of `size` with `levels` mip levels; face f at level l has colour(f, l).
GLuint MakeCubeMap(Int32 size, Int32 levels, const std::function<Vector(int, int)>& colour) {
  // Saves the current cube-map binding and restores it afterwards, so making a map leaves the
  // host's binding as it was.
  GLuint name = 0;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP, &previous);
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_CUBE_MAP, name);
  for (int l = 0; l < levels; ++l) {
    // Each level halves the edge, clamped to 1: 128 with 8 levels gives 128, 64, 32, 16, 8, 4, 2,
    // 1.
    const Int32 s = std::max(size >> l, 1);
    for (int f = 0; f < 6; ++f) {
      const Vector c = colour(f, l);
      // Three floats per texel to match the GL_RGB float upload.
      std::vector<float> px(std::size_t(s) * std::size_t(s) * 3);
      for (std::size_t i = 0; i < px.size(); i += 3) {
        px[i] = float(c.x);
        px[i + 1] = float(c.y);
        px[i + 2] = float(c.z);
      }
      // GL's face targets are consecutive, so adding f walks +X, -X, +Y, -Y, +Z, -Z in the order
      // of kFaceColours.
      glTexImage2D(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f), l, GL_RGB32F, s, s, 0, GL_RGB, GL_FLOAT, px.data());
    }
  }
  // Limits sampling to the uploaded levels; nearest filtering, with nearest mip choice when there
  // are several levels, keeps every sample an exact face or level colour with no blending, which
  // the Near checks rely on.
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAX_LEVEL, levels - 1);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, levels > 1 ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_CUBE_MAP, GLuint(previous));
  return name;
}

// Face colours in GL's face order: +X, -X, +Y, -Y, +Z, -Z.
const Vector kFaceColours[6] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
// Indices into kFaceColours, in the same order.
enum Face { PX, NX, PY, NY, PZ, NZ };

// Each test runs with a current viewport context, loaded GL, the sky box's descriptors, the probe
// plug-in registered, and a fresh document and kW x kH view.
class SkyBoxTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Every later step issues GL calls, so the context must be current first.
    ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
    ASSERT_EQ(qwLoadGL(), 0);
    ASSERT_TRUE(makeSkyBoxDescriptors());
    ASSERT_TRUE(hk::RegisterObjectPlugin(kSkyProbe, "sky probe", 0, SkyProbe::Alloc, ""));
    doc_ = hk::Document::Alloc(HK_HERE);
    view_ = hk::View::Alloc(kW, kH, HK_HERE);
    ASSERT_TRUE(doc_ && view_);
    view_->SetCamera(hk::Matrix(), 1.2);
  }
  void TearDown() override {
    // The document goes first, so SkyProbe::Free releases each sky's GL objects, then the test's
    // textures and the sky box's globals; only after all of that can the checks expect no
    // qw_skybox allocation, no program factory and no vertex buffer to remain.
    hk::Document::Free(doc_);
    hk::View::Free(view_);
    for (GLuint t : textures_) glDeleteTextures(1, &t);
    freeSkyBoxGlobals();
    for (const hk::LiveAllocation& a : hk::LiveAllocations())
      EXPECT_EQ(a.file.find("qw_skybox"), std::string::npos) << "left allocated at " << a.file << ":" << a.line;
    EXPECT_EQ(hk::GLProgramFactoryCount(), 0);
    EXPECT_EQ(hk::VertexBufferCount(), 0);
    hk::testing::FreeViewportGLObjects();
    HostTest::TearDown();
  }
  // A sky whose flat colour shows as the linear `colour` at intensity 1 (it is stored in sRGB).
  Node* AddSky(Int32 mode, const Vector& colour, double intensity, const hk::Matrix& placement = hk::Matrix()) {
    // The node is inserted into doc_, which frees it in TearDown unless a test frees it first;
    // placement becomes its local matrix, which is how the cube-map test turns the sky.
    Node* sky = Node::Alloc(kSkyProbe, HK_HERE);
    EXPECT_NE(sky, nullptr);
    hk::Container& bc = sky->GetDataInstance();
    bc.SetInt32(QW_SKY_MODE, mode);
    bc.SetVector(QW_SKY_COLOR, Vector(hk::LinearToSrgb(colour.x), hk::LinearToSrgb(colour.y), hk::LinearToSrgb(colour.z)));
    bc.SetFloat(QW_SKY_BACKGROUND_INTENSITY, intensity);
    sky->SetMl(placement);
    doc_->InsertObject(sky);
    return sky;
  }
  // Valid only for nodes made by AddSky, whose data is a SkyProbe.
  static SkyProbe& Probe(Node* sky) { return *sky->GetNodeDataAs<SkyProbe>(); }
  // Draws the whole document and reads back the colour buffer; the caller frees the bitmap.
  hk::Bitmap* Frame() {
    EXPECT_TRUE(view_->Draw(doc_));
    return view_->ReadBack(HK_HERE);
  }
  // Records a texture for deletion in TearDown and hands it back, so it can wrap a creation
  // inline.
  GLuint Keep(GLuint texture) {
    textures_.push_back(texture);
    return texture;
  }
  // Counts exact matches among the console lines the host has recorded since the last
  // ClearRecords.
  Int32 ConsoleCount(const std::string& line) {
    Int32 n = 0;
    for (const auto& l : hk::GetRecords().console) n += l == line;
    return n;
  }
  hk::Document* doc_ = nullptr;
  hk::View* view_ = nullptr;
  std::vector<GLuint> textures_;
};

// The flat colour is stored in sRGB: made linear for the frame, scaled by the intensity
// there, and back in the 8-bit picture as the runner writes it.
TEST_F(SkyBoxTest, ColourModeFillsTheViewWithColourTimesIntensity) {
  struct Case {
    Vector stored;
    double intensity;
    std::array<int, 3> picture;
  };
  // Decodes the stored value, doubles the light, re-encodes and rounds to 8 bits; at intensity 1
  // no such step is needed, since 0.4, 0.8 and 0.2 times 255 give back 102, 204 and 51.
  auto twice = [](double c) { return int(std::lround(255.0 * hk::LinearToSrgb(2.0 * hk::SrgbToLinear(c)))); };
  const Case cases[] = {
      {{0.4, 0.8, 0.2}, 1.0, {102, 204, 51}},                          // the stored colour itself
      {{0.2, 0.4, 0.1}, 2.0, {twice(0.2), twice(0.4), twice(0.1)}},    // twice the light
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("intensity " + std::to_string(c.intensity));
    // The colour is then overwritten with the stored value itself, bypassing AddSky's conversion
    // to sRGB.
    Node* sky = AddSky(QW_SKY_MODE_COLOR, Vector(), c.intensity);
    sky->GetDataInstance().SetVector(QW_SKY_COLOR, c.stored);
    hk::Bitmap* frame = Frame();
    ASSERT_NE(frame, nullptr);
    // Exactly one object-pass draw in the frame, and it succeeded.
    EXPECT_EQ(Probe(sky).answers, std::vector<bool>{true});
    // The linear frame holds the intensity times the decoded stored value; green alone is checked
    // here.
    EXPECT_NEAR(At(*frame, kW / 2, kH / 2)[1], c.intensity * hk::SrgbToLinear(c.stored.y), 1e-3) << "linear frame";
    hk::Bitmap* picture = hk::EncodeSrgbPicture(*frame, HK_HERE);
    ASSERT_NE(picture, nullptr);
    // Corners and centre, so the fill reaches every edge of the view.
    for (const auto& [x, y] :
         std::vector<std::pair<Int32, Int32>>{{0, 0}, {kW - 1, 0}, {kW / 2, kH / 2}, {0, kH - 1}, {kW - 1, kH - 1}}) {
      unsigned char px[3] = {};
      ASSERT_TRUE(picture->GetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGB_U8));
      EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), c.picture) << x << ", " << y;
    }
    hk::Bitmap::Free(picture);
    hk::Bitmap::Free(frame);
    // Depth 1 at the centre shows the box is written at the far plane, which is what lets any
    // object stand in front of it.
    hk::Bitmap* depth = view_->ReadBackLayer(hk::VIEWLAYER_DEPTH, HK_HERE);
    EXPECT_NEAR(At(*depth, kW / 2, kH / 2)[0], 1.0f, 1e-6f) << "at the far plane";
    hk::Bitmap::Free(depth);
    // Freed so that the next case draws a single sky.
    Node::Free(sky);
  }
}

TEST_F(SkyBoxTest, TheBoxLiesBehindObjectsAndFillsEveryOtherPixel) {
  const Vector skyColour{0.1, 0.3, 0.9};
  AddSky(QW_SKY_MODE_COLOR, skyColour, 1.0);
  // The camera far from the world's origin: the box goes with it.
  const Vector eye{300, 50, -400};
  hk::Matrix camera;
  camera.off = eye;
  view_->SetCamera(camera, 1.2);
  // A small sphere nearer than the box's corners would be, and a far one beyond them.
  Node* nearSphere = Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  nearSphere->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 20.0);
  hk::Matrix m;
  // The near sphere sits 150 units ahead along the camera's +Z, on the centre pixel's line.
  m.off = eye + Vector(0, 0, 150);
  nearSphere->SetMl(m);
  doc_->InsertObject(nearSphere);
  Node* farSphere = Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  farSphere->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 2000.0);
  m.off = eye + Vector(-9000, 0, 20000);
  farSphere->SetMl(m);
  doc_->InsertObject(farSphere);

  hk::Bitmap* frame = Frame();
  ASSERT_NE(frame, nullptr);
  // The normal layer's alpha marks pixels an object covered; those must not show the sky colour,
  // and every other pixel must match it within one 8-bit step.
  hk::Bitmap* normals = view_->ReadBackLayer(hk::VIEWLAYER_NORMAL, HK_HERE);
  Int32 objectPixels = 0, skyPixels = 0;
  for (Int32 y = 0; y < kH; ++y)
    for (Int32 x = 0; x < kW; ++x) {
      const bool object = At(*normals, x, y)[3] > 0.5f;
      const Pixel p = At(*frame, x, y);
      if (object) {
        ++objectPixels;
        EXPECT_FALSE(Near(p, skyColour, 0.02f)) << "sky over an object at " << x << ", " << y;
      } else {
        ++skyPixels;
        EXPECT_TRUE(Near(p, skyColour)) << x << ", " << y << ": " << Str(p);
      }
    }
  // Lower bounds on both counts, so the loop cannot pass with one kind of pixel missing.
  EXPECT_GT(objectPixels, 20);
  EXPECT_GT(skyPixels, kW * kH / 2);
  EXPECT_FALSE(Near(At(*frame, kW / 2, kH / 2), skyColour, 0.02f)) << "the near sphere";
  hk::Bitmap::Free(normals);
  hk::Bitmap::Free(frame);
}

TEST_F(SkyBoxTest, CubeMapModesSampleTheBoundMapInTheSkysRotatedDirection) {
  // A one-texel, one-level map: each face is one flat colour, so only the sampled direction
  // decides the result.
  const GLuint map = Keep(MakeCubeMap(1, 1, [](int f, int) { return kFaceColours[f]; }));
  struct Case {
    Int32 mode;
    double skyHeading;
    double cameraHeading, cameraPitch;
    Face face;
  };
  const Case cases[] = {
      {QW_SKY_MODE_PREFILTERED, 0, 0, 0, PZ},    // looking along +Z
      {QW_SKY_MODE_PREFILTERED, 90, 0, 0, NX},   // +Z in the turned sky's axes is its -X
      {QW_SKY_MODE_IRRADIANCE, 90, 90, 0, PZ},   // camera and sky turned together
      {QW_SKY_MODE_IRRADIANCE, 0, 180, 0, NZ},
      {QW_SKY_MODE_PREFILTERED, 0, 0, 90, PY},   // looking up
      {QW_SKY_MODE_PREFILTERED, 30, 0, -90, NY},  // down, whatever the heading
  };
  for (const Case& c : cases) {
    // The flat colour is black, and intensity 0.5 halves each face colour, which the check below
    // expects; the mode decides which cube-map parameter receives the map's name.
    Node* sky = AddSky(c.mode, {0, 0, 0}, 0.5, Placed(c.skyHeading));
    sky->GetDataInstance().SetInt32(c.mode == QW_SKY_MODE_IRRADIANCE ? QW_SKY_AMBIENT_CUBEMAP : QW_SKY_SPECULAR_CUBEMAP,
                                    Int32(map));
    view_->SetCamera(Placed(c.cameraHeading, c.cameraPitch), 1.2);
    hk::Bitmap* frame = Frame();
    ASSERT_NE(frame, nullptr);
    const Pixel p = At(*frame, kW / 2, kH / 2);
    EXPECT_TRUE(Near(p, kFaceColours[c.face] * 0.5)) << "mode " << c.mode << ", sky " << c.skyHeading << ", camera "
                                                      << c.cameraHeading << "/" << c.cameraPitch << ": " << Str(p);
    // The map stays bound on the mode's unit.
    GLint active = 0, bound = 0;
    // The active unit is saved and restored around the query, so the check itself leaves the state
    // as found; the test expects unit 15 for irradiance and 16 for prefiltered.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glActiveTexture(GLenum(GL_TEXTURE0 + (c.mode == QW_SKY_MODE_IRRADIANCE ? 15 : 16)));
    glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP, &bound);
    glActiveTexture(GLenum(active));
    EXPECT_EQ(bound, GLint(map));
    Node::Free(sky);
    hk::Bitmap::Free(frame);
  }
}

TEST_F(SkyBoxTest, BlurChoosesTheLevelOfDetail) {
  // Eight levels (128 down to 1), each its own colour on every face.
  const GLuint map = Keep(MakeCubeMap(128, 8, [](int, int l) { return Vector(l / 7.0, 1.0 - l / 7.0, 0.25); }));
  // Samples off centre at (10, 30); every face has the same colour per level, so only the level
  // matters.
  Node* sky = AddSky(QW_SKY_MODE_PREFILTERED, {0, 0, 0}, 1.0);
  sky->GetDataInstance().SetInt32(QW_SKY_SPECULAR_CUBEMAP, Int32(map));
  // The expected level is blur times 7: 0 gives level 0, 1 gives the last level 7, and 3/7 gives
  // 3.
  for (const auto& [blur, level] : std::vector<std::pair<double, int>>{{0.0, 0}, {1.0, 7}, {3.0 / 7.0, 3}}) {
    sky->GetDataInstance().SetFloat(QW_SKY_BLUR, blur);
    hk::Bitmap* frame = Frame();
    ASSERT_NE(frame, nullptr);
    const Pixel p = At(*frame, 10, 30);
    EXPECT_TRUE(Near(p, Vector(level / 7.0, 1.0 - level / 7.0, 0.25))) << "blur " << blur << ": " << Str(p);
    hk::Bitmap::Free(frame);
  }
}

TEST_F(SkyBoxTest, TheHostsGLStateIsAsBeforeAfterTheDraw) {
  Node* sky = AddSky(QW_SKY_MODE_COLOR, {0.5, 0.5, 0.5}, 1.0);
  // Something of the host's bound on the active unit, which the sky must not disturb.
  GLuint hostTexture = 0;
  glGenTextures(1, &hostTexture);
  Keep(hostTexture);
  // Integers hold bindings, modes, the four viewport values and the enable flags; floats hold the
  // depth range.
  struct State {
    std::vector<GLint> ints;
    std::vector<GLfloat> floats;
    bool operator==(const State&) const = default;
  };
  auto snapshot = [] {
    State s;
    for (GLenum e : {GL_DRAW_FRAMEBUFFER_BINDING, GL_READ_FRAMEBUFFER_BINDING, GL_CURRENT_PROGRAM, GL_VERTEX_ARRAY_BINDING,
                     GL_ARRAY_BUFFER_BINDING, GL_ACTIVE_TEXTURE, GL_TEXTURE_BINDING_2D, GL_TEXTURE_BINDING_CUBE_MAP,
                     GL_DEPTH_FUNC, GL_DEPTH_WRITEMASK, GL_DRAW_BUFFER0, GL_DRAW_BUFFER1, GL_READ_BUFFER}) {
      GLint v = -1;
      glGetIntegerv(e, &v);
      s.ints.push_back(v);
    }
    GLint vp[4] = {};
    glGetIntegerv(GL_VIEWPORT, vp);
    s.ints.insert(s.ints.end(), vp, vp + 4);
    for (GLenum e : {GL_DEPTH_TEST, GL_DEPTH_CLAMP, GL_BLEND, GL_CULL_FACE, GL_SCISSOR_TEST})
      s.ints.push_back(glIsEnabled(e));
    GLfloat range[2] = {-1, -1};
    glGetFloatv(GL_DEPTH_RANGE, range);
    s.floats.assign(range, range + 2);
    return s;
  };
  State before, after;
  // The host texture is bound on the active unit inside Draw just before the snapshot, so the sky
  // must leave that binding as well as everything else.
  Probe(sky).before = [&] {
    glBindTexture(GL_TEXTURE_2D, hostTexture);
    before = snapshot();
  };
  Probe(sky).after = [&] { after = snapshot(); };
  hk::Bitmap* frame = Frame();
  EXPECT_EQ(Probe(sky).answers, std::vector<bool>{true});
  // Entry 5 is GL_ACTIVE_TEXTURE, the sixth enum queried: unit 0 was active before the sky drew.
  EXPECT_EQ(before.ints[5], GL_TEXTURE0);
  EXPECT_TRUE(before == after);
  // Entry-by-entry comparison names the first index that differs, bounded by both sizes in case
  // the snapshots differ in length.
  for (std::size_t i = 0; i < before.ints.size() && i < after.ints.size(); ++i)
    EXPECT_EQ(before.ints[i], after.ints[i]) << "integer state " << i;
  EXPECT_EQ(before.floats, after.floats) << "depth range";
  hk::Bitmap::Free(frame);
}

TEST_F(SkyBoxTest, ViewsThatAreNotLitOrArePreviewsDrawNoSky) {
  struct Case {
    const char* what;
    Int32 shading;
    bool preview;
    bool drawn;
  };
  // Draw is still called in every case, so answers always has one entry; only lit, non-preview
  // views answer true, and the others leave the viewport background at (3, 3).
  for (const Case& c : {Case{"lit", hk::VIEWSHADING_LIT, false, true}, Case{"flat", hk::VIEWSHADING_FLAT, false, false},
                        Case{"unknown shading", 0, false, false}, Case{"preview", hk::VIEWSHADING_LIT, true, false}}) {
    Node* sky = AddSky(QW_SKY_MODE_COLOR, {0.9, 0.1, 0.1}, 1.0);
    view_->SetParameter(hk::VIEWPARAM_SHADING, c.shading);
    view_->SetPreview(c.preview);
    hk::Bitmap* frame = Frame();
    EXPECT_EQ(Probe(sky).answers, std::vector<bool>{c.drawn}) << c.what;
    const Vector bg{hk::VIEWPORT_BACKGROUND[0], hk::VIEWPORT_BACKGROUND[1], hk::VIEWPORT_BACKGROUND[2]};
    EXPECT_TRUE(Near(At(*frame, 3, 3), c.drawn ? Vector(0.9, 0.1, 0.1) : bg)) << c.what;
    hk::Bitmap::Free(frame);
    Node::Free(sky);
  }
}

TEST_F(SkyBoxTest, GLIsLoadedOncePerSkyAndAFailureIsToldOnce) {
  const std::string failLine = "QuartzWick Error: QuartzWick Sky Failed to initialize.";
  Node* first = AddSky(QW_SKY_MODE_COLOR, {0.9, 0.1, 0.1}, 1.0);
  // Without a current context the first sky's loading fails.
  hk::ReleaseViewportContext();
  // Two direct calls without a context both fail; they add nothing to answers, and the failure
  // line must appear only once.
  EXPECT_FALSE(drawSkyBox(Probe(first).box, first, view_, 0.0, QW_SKY_MODE_COLOR));
  EXPECT_FALSE(drawSkyBox(Probe(first).box, first, view_, 0.0, QW_SKY_MODE_COLOR));
  ASSERT_TRUE(hk::MakeViewportContextCurrent());
  EXPECT_EQ(ConsoleCount(failLine), 1);
  // It never tries again; a second sky loads for itself and draws.
  Node* second = AddSky(QW_SKY_MODE_COLOR, {0.1, 0.9, 0.1}, 1.0);
  hk::Bitmap* frame = Frame();
  // The first sky's only frame answers false: its failed loading is kept and not retried, while
  // the second sky's own state loads and draws.
  EXPECT_EQ(Probe(first).answers, std::vector<bool>{false});
  EXPECT_EQ(Probe(second).answers, std::vector<bool>{true});
  EXPECT_TRUE(Near(At(*frame, 3, 3), {0.1, 0.9, 0.1}));
  EXPECT_EQ(ConsoleCount(failLine), 1);
  hk::Bitmap::Free(frame);
}

TEST_F(SkyBoxTest, ACompileErrorIsReportedOnEveryAttemptUntilTheProgramCompiles) {
  Node* sky = AddSky(QW_SKY_MODE_COLOR, {0.9, 0.1, 0.1}, 1.0);
  // While set, programs from the GL factory fail to compile, so each frame prints a header, a
  // fragment-stage line and the failure line.
  hk::testing::BreakGLFactoryPrograms(true);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Records are cleared on each attempt, so every frame must report the error on its own.
    hk::ClearRecords();
    hk::Bitmap* frame = Frame();
    hk::Bitmap::Free(frame);
    const std::vector<std::string>& console = hk::GetRecords().console;
    ASSERT_EQ(console.size(), 3u) << "attempt " << attempt;
    EXPECT_EQ(console[0], "QUARTZWICK SKY :  Generated Errors");
    EXPECT_EQ(console[1].rfind("fragment stage: ", 0), 0u) << console[1];
    EXPECT_EQ(console[2], "QUARTZWICK : QW Sky failed to compile shader");
  }
  hk::testing::BreakGLFactoryPrograms(false);
  hk::ClearRecords();
  hk::Bitmap* frame = Frame();
  // Two failed frames and then a success: the compile is retried on every draw until it works, and
  // after it works nothing is printed.
  EXPECT_EQ(Probe(sky).answers, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(hk::GetRecords().console.empty());
  EXPECT_TRUE(Near(At(*frame, 3, 3), {0.9, 0.1, 0.1}));
  hk::Bitmap::Free(frame);
}

TEST_F(SkyBoxTest, SkiesShareTheVertexArraysAndProgramButEachHasItsSegment) {
  Node* a = AddSky(QW_SKY_MODE_COLOR, {0.9, 0.1, 0.1}, 1.0);
  Node* b = AddSky(QW_SKY_MODE_COLOR, {0.1, 0.9, 0.1}, 1.0);
  hk::Bitmap* frame = Frame();
  hk::Bitmap::Free(frame);
  frame = Frame();  // the second frame makes nothing new
  EXPECT_EQ(Probe(a).answers, (std::vector<bool>{true, true}));
  EXPECT_EQ(Probe(b).answers, (std::vector<bool>{true, true}));
  Int32 arrays = 0;
  // Live qw_skybox allocations of this one size are counted after two frames; a second frame must
  // add none.
  for (const hk::LiveAllocation& l : hk::LiveAllocations())
    if (l.file.find("qw_skybox") != std::string::npos && l.size == 432) ++arrays;
  EXPECT_EQ(arrays, 3);
  EXPECT_EQ(hk::VertexBufferCount(), 2);
  EXPECT_EQ(hk::GLProgramFactoryCount(), 1);
  // The program and vertex buffers are shared, but each sky's state has a segment of its own.
  EXPECT_NE(Probe(a).box.segment, Probe(b).box.segment);
  // b was inserted after a, so its green covers a's red.
  EXPECT_TRUE(Near(At(*frame, 3, 3), {0.1, 0.9, 0.1})) << "the later sky draws over the earlier one";
  hk::Bitmap::Free(frame);
}

}  // namespace
