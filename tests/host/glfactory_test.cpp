// The frame a view runs for plug-ins (scene-hook and object passes), the view services
// they draw with, and the GL program factory with its vertex buffers, on real GL.
#include "hostkit/glfactory.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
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

// One step in 255 is the tolerance allowed on each channel when a read-back pixel is compared with
// a wanted colour.
constexpr float kTol = 1.0f / 255.0f;
// Plug-in ids that SetUp registers: two object types that share one probe class, so tests can tell
// programs shared by node type from programs kept apart, and the probe scene hook.
constexpr Int32 kProbeObject = 1999610;
constexpr Int32 kOtherProbeObject = 1999611;
constexpr Int32 kProbeHook = 1999612;
using Pixel = std::array<float, 4>;

// Reads one pixel as four floats; if the read fails the test records it and the pixel keeps -1 in
// every channel, which no expected colour matches.
Pixel At(const hk::Bitmap& b, Int32 x, Int32 y) {
  Pixel p{-1, -1, -1, -1};
  EXPECT_TRUE(b.GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32));
  return p;
}

// Compares red, green and blue only, so alpha never affects a check; where labels the failure.
void ExpectRGB(const Pixel& p, const Vector& c, const std::string& where) {
  EXPECT_NEAR(p[0], c.x, kTol) << where;
  EXPECT_NEAR(p[1], c.y, kTol) << where;
  EXPECT_NEAR(p[2], c.z, kTol) << where;
}

// Looks glGetIntegerv up once by name among the process's loaded symbols, so the test needs no GL
// loader. The first slot is returned, and it stays -1 when the function is not found, so a GL
// state check then fails rather than crashes.
GLint GetInt(GLenum what) {
  using GetIntegerv = void (*)(GLenum, GLint*);
  static auto fn = reinterpret_cast<GetIntegerv>(dlsym(RTLD_DEFAULT, "glGetIntegerv"));
  GLint v[4] = {-1, -1, -1, -1};
  if (fn) fn(what, v);
  return v[0];
}

// What the probes do when the view calls them; set by each test.
std::function<void(Node*, hk::View*, Int32 pass)> g_onObjectDraw;
// TearDown sets both back to null, so a lambda that captured one test's locals is never called by
// a later frame.
std::function<void(Node*, hk::View*, Int32 pass)> g_onHookDraw;

// Every Draw goes to g_onObjectDraw and reports DRAWRESULT_OK. Free releases all vertex buffers
// and GL programs held for its node, which is what lets TearDown expect both counts to be zero.
class ProbeObject : public hk::ObjectData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<ProbeObject>(HK_HERE); }
  Int32 Draw(Node* node, Int32 pass, hk::View* view) override {
    if (g_onObjectDraw) g_onObjectDraw(node, view, pass);
    return hk::DRAWRESULT_OK;
  }
  void Free(Node* node) override {
    hk::FreeNodeVertexBuffers(node, hk::VERTEXBUFFERS_ALL);
    hk::FreeNodeGLPrograms(node, hk::GLPROGRAMS_ALL);
  }
};

// Passes each scene-hook draw, with its pass, to g_onHookDraw and always reports success.
class ProbeHook : public hk::SceneHookData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<ProbeHook>(HK_HERE); }
  bool Draw(Node* node, hk::Document*, hk::View* view, Int32 pass, Int32) override {
    if (g_onHookDraw) g_onHookDraw(node, view, pass);
    return true;
  }
};

class GlFactoryTest : public qwtest::HostTest {
 protected:
  // The viewport GL context is made current before anything else touches GL. CreateSceneHooks is
  // what brings the registered probe hook into the document, and the view is 64 by 48 pixels with
  // an identity camera.
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
    ASSERT_TRUE(hk::RegisterObjectPlugin(kProbeObject, "probe", 0, ProbeObject::Alloc, ""));
    ASSERT_TRUE(hk::RegisterObjectPlugin(kOtherProbeObject, "other probe", 0, ProbeObject::Alloc, ""));
    ASSERT_TRUE(hk::RegisterSceneHookPlugin(kProbeHook, "probe hook", 0, ProbeHook::Alloc, 0));
    doc_ = hk::Document::Alloc(HK_HERE);
    ASSERT_NE(doc_, nullptr);
    doc_->CreateSceneHooks();
    view_ = hk::View::Alloc(64, 48, HK_HERE);
    ASSERT_NE(view_, nullptr);
    view_->SetCamera(hk::Matrix(), 1.0);
  }
  // Callbacks are cleared and broken compiling is switched off first; freeing the document frees
  // its nodes, so the probe objects release their programs and buffers before the counts are
  // checked. The viewport's own GL objects go last.
  void TearDown() override {
    g_onObjectDraw = nullptr;
    g_onHookDraw = nullptr;
    hk::testing::BreakGLFactoryPrograms(false);
    hk::Document::Free(doc_);
    hk::View::Free(view_);
    EXPECT_EQ(hk::GLProgramFactoryCount(), 0) << "freed nodes leave no programs";
    EXPECT_EQ(hk::VertexBufferCount(), 0) << "freed nodes leave no vertex buffers";
    hk::testing::FreeViewportGLObjects();
    HostTest::TearDown();
  }
  // Places the new object at pos through its local matrix offset and hands it to the document,
  // which frees it.
  Node* Add(Int32 type, const Vector& pos = Vector()) {
    Node* n = Node::Alloc(type, HK_HERE);
    EXPECT_NE(n, nullptr);
    hk::Matrix m;
    m.off = pos;
    n->SetMl(m);
    doc_->InsertObject(n);
    return n;
  }
  // A failed draw is recorded but the read-back still runs; the caller frees the returned bitmap.
  hk::Bitmap* Frame() {
    EXPECT_TRUE(view_->Draw(doc_));
    return view_->ReadBack(HK_HERE);
  }
  hk::Document* doc_ = nullptr;
  hk::View* view_ = nullptr;
};

// Two triangles over the whole picture: clip-space x, y per vertex.
constexpr float kFullScreen[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};

// Two floats per vertex at attribute location 1, matching the x, y pairs of kFullScreen with a
// stride of 8 bytes.
hk::GLVertexAttribute ClipAttribute() {
  hk::GLVertexAttribute a;
  a.name = "aclip";
  a.glslType = "vec2";
  a.components = 2;
  a.stride = 2 * sizeof(float);
  a.index = 1;
  return a;
}
// Declares iclip from aclip, the value the fragment line in the program test reads.
hk::GLVertexInput ClipInput() {
  hk::GLVertexInput in;
  in.declaration = "vec2 iclip = aclip.xy";
  in.name = "iclip";
  return in;
}

// Fills the node's buffer with the full-screen triangles once; the segment stays valid.
hk::VertexSegment* FullScreenSegment(hk::View* view, Node* node) {
  hk::VertexBuffer* buffer = hk::GetVertexBuffer(view, node, 0);
  if (!buffer) return nullptr;
  // Static so that later calls, when the buffer no longer needs data, still return the segment
  // filled the first time.
  static hk::VertexSegment* segment = nullptr;
  if (buffer->NeedsData()) {
    segment = buffer->AllocSegment(sizeof kFullScreen);
    void* out = segment ? buffer->Map(segment, hk::VERTEXMAP_WRITE) : nullptr;
    if (!out) return nullptr;
    std::memcpy(out, kFullScreen, sizeof kFullScreen);
    buffer->Unmap(segment);
    // Marks the buffer as filled, so the next frame reuses the segment instead of allocating
    // again.
    buffer->SetNeedsData(false);
  }
  return segment;
}

// Each call checks the GL state the view hands to plug-ins and notes whether the centre pixel
// still shows background. The sphere at z 300 covers the centre, so the expected list puts both
// hook passes before the host's objects and the probe object after them.
TEST_F(GlFactoryTest, FrameRunsHookPassesThenHostObjectsThenPluginObjects) {
  Add(hk::TYPE_SPHERE, {0, 0, 300});
  Add(kProbeObject);
  std::vector<std::string> calls;
  // Only red and green are compared with the background colour.
  auto centreIsBackground = [&](hk::View* view) {
    hk::Bitmap* b = view->ReadBack(HK_HERE);
    const Pixel p = At(*b, 32, 24);
    hk::Bitmap::Free(b);
    return std::abs(p[0] - hk::VIEWPORT_BACKGROUND[0]) < kTol && std::abs(p[1] - hk::VIEWPORT_BACKGROUND[1]) < kTol;
  };
  auto record = [&](const char* who) {
    return [&, who](Node*, hk::View* view, Int32 pass) {
      EXPECT_EQ(view, view_);
      // A probe draws into the view's own framebuffer, with the second draw buffer off and no
      // program bound.
      EXPECT_EQ(GetInt(GL_DRAW_FRAMEBUFFER_BINDING), GLint(view_->FrameBuffer())) << who;
      EXPECT_EQ(GetInt(GL_DRAW_BUFFER1), GLint(GL_NONE)) << who << ": the normals stay the host's";
      EXPECT_EQ(GetInt(GL_CURRENT_PROGRAM), 0) << who;
      calls.push_back(std::string(who) + " " + std::to_string(pass) +
                      (centreIsBackground(view) ? " before the sphere" : " after the sphere"));
    };
  };
  g_onHookDraw = record("hook");
  g_onObjectDraw = record("object");
  ASSERT_TRUE(view_->Draw(doc_));
  EXPECT_EQ(calls, (std::vector<std::string>{"hook 16 before the sphere", "hook 1 before the sphere",
                                             "object 0 after the sphere"}));
}

TEST_F(GlFactoryTest, FactoryProgramDrawsWithDeclaredUniformsInputsAndLines) {
  Add(kProbeObject);
  const hk::GLVertexAttribute attribute = ClipAttribute();
  const hk::GLVertexInput input = ClipInput();
  bool drew = false;
  g_onObjectDraw = [&](Node* node, hk::View* view, Int32) {
    hk::VertexSegment* segment = FullScreenSegment(view, node);
    ASSERT_NE(segment, nullptr);
    hk::GLProgramFactory* f = hk::GetGLProgramFactory(view, node, 7, &input, 1, &attribute, 1);
    ASSERT_NE(f, nullptr);
    // Lock succeeds only for the first holder; the second call must fail until Unlock.
    ASSERT_TRUE(f->Lock());
    EXPECT_FALSE(f->Lock()) << "one user at a time";
    f->BindToView(view);
    // A newly made factory has no programs until Compile succeeds.
    ASSERT_FALSE(f->HasPrograms(hk::GLSTAGE_ALL));
    EXPECT_TRUE(f->AddUniform(hk::GLSTAGE_FRAGMENT, hk::GLSLTYPE_VEC3, "tint"));
    f->AddGlobalCode(hk::GLSTAGE_FRAGMENT, "vec3 mirrored(vec3 c) { return vec3(1.0) - c; }");
    f->AddLine(hk::GLSTAGE_VERTEX, "oposition = vec4(iclip, 0.5, 1.0);");
    f->AddLine(hk::GLSTAGE_VERTEX, "ocolor = vec4(0.0, 0.0, 1.0, 1.0);");
    // iclip reaches the fragment stage interpolated; color is the vertex stage's ocolor.
    f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor.rgb = (iclip.x < 0.0 ? tint : mirrored(tint)) * color.b;");
    ASSERT_TRUE(f->Compile(nullptr));
    ASSERT_TRUE(f->HasPrograms(hk::GLSTAGE_ALL));

    // Bindings recorded before the draw, so the checks after Unlock show the factory gives them
    // back.
    const GLint program = GetInt(GL_CURRENT_PROGRAM), vao = GetInt(GL_VERTEX_ARRAY_BINDING),
                buffer = GetInt(GL_ARRAY_BUFFER_BINDING);
    ASSERT_TRUE(f->BindPrograms());
    f->SetVector(f->FindUniform(hk::GLSTAGE_FRAGMENT, "tint"), {0.2, 0.4, 0.6});
    Int32 count = 0;
    const hk::GLAttributeBinding* info = f->GetAttributeInfo(count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(info[0].location, 1);
    const hk::VertexRange range{0, 6, 0};
    drew = hk::DrawVertexSegment(view, segment, hk::GLPRIMITIVE_TRIANGLES, &range, 1, info, count);
    const hk::VertexRange beyond{1, 6, 0};
    EXPECT_FALSE(hk::DrawVertexSegment(view, segment, hk::GLPRIMITIVE_TRIANGLES, &beyond, 1, info, count))
        << "a range past the segment's end";
    f->UnbindPrograms();
    f->BindToView(nullptr);
    f->Unlock();
    EXPECT_EQ(GetInt(GL_CURRENT_PROGRAM), program);
    EXPECT_EQ(GetInt(GL_VERTEX_ARRAY_BINDING), vao);
    EXPECT_EQ(GetInt(GL_ARRAY_BUFFER_BINDING), buffer);
  };
  hk::Bitmap* frame = Frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(drew);
  // Worked example: color.b is 1 from the vertex stage, so the left half is tint (0.2, 0.4, 0.6)
  // and the right half is mirrored, 1 minus each channel: (0.8, 0.6, 0.4).
  ExpectRGB(At(*frame, 5, 20), {0.2, 0.4, 0.6}, "left half");
  ExpectRGB(At(*frame, 58, 20), {0.8, 0.6, 0.4}, "right half");
  hk::Bitmap::Free(frame);
}

TEST_F(GlFactoryTest, ProgramsAreSharedByNodeTypeAndKeyUntilTheirLastUserLetsGo) {
  Node* a = Add(kProbeObject);
  Node* b = Add(kProbeObject);
  Node* other = Add(kOtherProbeObject);
  const hk::GLVertexAttribute attribute = ClipAttribute();
  // Every factory here has the same attribute; only the node and the key vary.
  auto get = [&](Node* n, hk::Int64 key) { return hk::GetGLProgramFactory(view_, n, key, nullptr, 0, &attribute, 1); };
  hk::GLProgramFactory* shared = get(a, 1);
  ASSERT_NE(shared, nullptr);
  // The same node type with the same key gets the same factory; another key or another type gets a
  // new one.
  EXPECT_EQ(get(b, 1), shared);
  EXPECT_NE(get(a, 2), shared);
  EXPECT_NE(get(other, 1), shared);
  // Three factories: the first type with keys 1 and 2, and the other type with key 1.
  EXPECT_EQ(hk::GLProgramFactoryCount(), 3);
  hk::FreeNodeGLPrograms(a, hk::GLPROGRAMS_ALL);  // b still uses (type, 1); (type, 2) goes
  EXPECT_EQ(hk::GLProgramFactoryCount(), 2);
  EXPECT_EQ(get(b, 1), shared);
  // Frees only key 1 for b; the factory that remains is the other type's.
  hk::FreeNodeGLPrograms(b, 1);
  EXPECT_EQ(hk::GLProgramFactoryCount(), 1);

  // Buffers are kept per view, node and index; a new one asks for data.
  hk::VertexBuffer* buffer = hk::GetVertexBuffer(view_, a, 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(buffer->NeedsData());
  buffer->SetNeedsData(false);
  EXPECT_EQ(hk::GetVertexBuffer(view_, a, 0), buffer);
  EXPECT_NE(hk::GetVertexBuffer(view_, a, 1), buffer);
  // Index 0 and index 1 of node a are two buffers.
  EXPECT_EQ(hk::VertexBufferCount(), 2);
  hk::FreeNodeVertexBuffers(a, 0);
  EXPECT_EQ(hk::VertexBufferCount(), 1);
}

TEST_F(GlFactoryTest, CompileErrorsGoToTheCallbackAndTheNextAttemptStartsOver) {
  Node* n = Add(kProbeObject);
  const hk::GLVertexAttribute attribute = ClipAttribute();
  hk::GLProgramFactory* f = hk::GetGLProgramFactory(view_, n, 0, nullptr, 0, &attribute, 1);
  ASSERT_NE(f, nullptr);
  // Static because the callback is a lambda with no capture, and this is how it reaches the list.
  static std::vector<std::string> messages;
  messages.clear();
  auto callback = [](const char* m) -> Int32 {
    messages.emplace_back(m);
    return 0;
  };

  struct Refused {
    Int32 type;
    const char* name;
  };
  // Each is refused: ocolor, the attribute name aclip and eyeposition are names already taken, and
  // 99 is no known type.
  for (const Refused& r : {Refused{hk::GLSLTYPE_VEC3, "eyeposition"}, Refused{hk::GLSLTYPE_VEC4, "ocolor"},
                           Refused{hk::GLSLTYPE_FLOAT, "aclip"}, Refused{99, "unknowntype"}})
    EXPECT_FALSE(f->AddUniform(hk::GLSTAGE_FRAGMENT, r.type, r.name)) << r.name;
  EXPECT_TRUE(f->AddUniform(hk::GLSTAGE_FRAGMENT, hk::GLSLTYPE_FLOAT, "level"));
  EXPECT_FALSE(f->AddUniform(hk::GLSTAGE_VERTEX, hk::GLSLTYPE_INT, "level")) << "one name, one type";

  f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor = undeclared_thing;");
  // The error goes to the callback once and names the failing stage; no programs remain and the
  // console stays empty.
  EXPECT_FALSE(f->Compile(callback));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("fragment stage"), std::string::npos) << messages[0];
  EXPECT_FALSE(f->HasPrograms(hk::GLSTAGE_ALL));
  EXPECT_TRUE(hk::GetRecords().console.empty()) << "the callback has the message, not the console";

  // Declarations start over: the bad line is gone.
  f->AddLine(hk::GLSTAGE_VERTEX, "oposition = vec4(aclip, 0.0, 1.0);");
  // The failed compile dropped the bad line and the uniform, so only the vertex line is compiled;
  // no new message arrives.
  EXPECT_TRUE(f->Compile(callback));
  EXPECT_EQ(messages.size(), 1u);

  // Without a callback the console tells it.
  Node* m = Add(kOtherProbeObject);
  // A factory with no inputs and no attributes; breaking the programs makes its compile fail with
  // no callback, so the console gets the message.
  hk::GLProgramFactory* g = hk::GetGLProgramFactory(view_, m, 0, nullptr, 0, nullptr, 0);
  ASSERT_NE(g, nullptr);
  hk::testing::BreakGLFactoryPrograms(true);
  EXPECT_FALSE(g->Compile(nullptr));
  ASSERT_EQ(hk::GetRecords().console.size(), 1u);
  EXPECT_EQ(hk::GetRecords().console[0].rfind("Viewport: a plug-in program does not compile: fragment stage: ", 0), 0u)
      << hk::GetRecords().console[0];
}

TEST_F(GlFactoryTest, ViewAnswersTheShadingLightsFrameAndColoursItDrawsWith) {
  EXPECT_EQ(view_->GetParameter(hk::VIEWPARAM_SHADING).GetInt32(), hk::VIEWSHADING_LIT);
  Int32 l = -1, t = -1, r = -1, b = -1;
  view_->GetFrame(l, t, r, b);
  // With no frame set, the frame is the whole 64 by 48 view.
  EXPECT_EQ((std::array<Int32, 4>{l, t, r, b}), (std::array<Int32, 4>{0, 0, 64, 48}));

  // An empty frame shows the view colours, converted for display as the frame holds them.
  hk::Bitmap* empty = Frame();
  ASSERT_NE(empty, nullptr);
  // The same two corners are checked against all three colour ids, so this passes only while each
  // converts to the same displayed colour.
  for (const Int32 id : {hk::VIEWCOLOR_BACKGROUND, hk::VIEWCOLOR_GRADIENT_BOTTOM, hk::VIEWCOLOR_GRADIENT_TOP}) {
    ExpectRGB(At(*empty, 0, 47), view_->ConvertColor(hk::GetViewColor(id)), "bottom, colour " + std::to_string(id));
    ExpectRGB(At(*empty, 63, 0), view_->ConvertColor(hk::GetViewColor(id)), "top, colour " + std::to_string(id));
  }
  hk::Bitmap::Free(empty);
  // With no light object in the document there is one light, and it has no object.
  EXPECT_EQ(view_->GetLightCount(), 1) << "the default light along the view";
  EXPECT_EQ(view_->GetLight(0)->object, nullptr);

  Node* sphere = Add(hk::TYPE_SPHERE, {0, 0, 300});
  sphere->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 100.0);
  Node* light = Add(hk::TYPE_LIGHT, {0, 0, -100});
  light->GetDataInstance().SetVector(hk::LIGHT_COLOR, {1, 0.5, 0.25});
  light->GetDataInstance().SetFloat(hk::LIGHT_BRIGHTNESS, 0.5);
  light->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, 1);
  hk::Bitmap* lit = Frame();
  ASSERT_EQ(view_->GetLightCount(), 1);
  const hk::ViewLight* vl = view_->GetLight(0);
  EXPECT_EQ(vl->object, light);
  // The light's colour (1, 0.5, 0.25) times its brightness 0.5 gives (0.5, 0.25, 0.125).
  EXPECT_EQ(vl->color, Vector(0.5, 0.25, 0.125));
  EXPECT_EQ(vl->flags, hk::VIEWLIGHT_SHADOW);
  // The added light takes the place of the default one, so index 1 has nothing.
  EXPECT_EQ(view_->GetLight(1), nullptr);

  // Flat shading: the object's plain colour, unlit.
  view_->SetParameter(hk::VIEWPARAM_SHADING, Int32(hk::VIEWSHADING_FLAT));
  hk::Bitmap* flat = Frame();
  const Vector grey{hk::VIEWPORT_DEFAULT_COLOR[0], hk::VIEWPORT_DEFAULT_COLOR[1], hk::VIEWPORT_DEFAULT_COLOR[2]};
  ExpectRGB(At(*flat, 32, 24), grey, "flat centre");
  ExpectRGB(At(*flat, 26, 20), grey, "flat off centre");
  // In the lit frame the centre's green must differ from the flat grey by more than 0.05.
  EXPECT_GT(std::abs(At(*lit, 32, 24)[1] - float(grey.y)), 0.05f) << "lit differs from flat";
  hk::Bitmap::Free(lit);
  hk::Bitmap::Free(flat);
}

TEST_F(GlFactoryTest, ViewMatricesPlacePointsWhereTheHostDrawsThem) {
  hk::Matrix cam;
  cam.off = {40, -30, -20};
  view_->SetCamera(cam, 1.2);
  const Vector centre{55, -20, 250};
  Node* sphere = Add(hk::TYPE_SPHERE, centre);
  sphere->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 15.0);
  hk::Bitmap* frame = Frame();
  ASSERT_NE(frame, nullptr);

  double view[4][4], projection[4][4], orientation[4][4];
  view_->GetMatrix(hk::VIEWMATRIX_VIEW, view);
  view_->GetMatrix(hk::VIEWMATRIX_PROJECTION, projection);
  view_->GetMatrix(hk::VIEWMATRIX_ORIENTATION, orientation);
  // Row vectors: clip = (p, 1) * view * projection.
  const double p[4] = {centre.x, centre.y, centre.z, 1.0};
  double cameraSpace[4] = {}, clip[4] = {};
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 4; ++k) cameraSpace[c] += p[k] * view[k][c];
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 4; ++k) clip[c] += cameraSpace[k] * projection[k][c];
  // Clip x and y from -1 to 1 map to 0 to 64 and 0 to 48 pixels; the w divide gives the projected
  // point.
  const double px = (clip[0] / clip[3] * 0.5 + 0.5) * 64.0, py = (clip[1] / clip[3] * 0.5 + 0.5) * 48.0;

  // The sphere's drawn pixels centre where the matrices say.
  double sx = 0, sy = 0, n = 0;
  // The mean of the pixel centres whose red differs from the background by more than 0.02 must lie
  // within 0.75 pixel of the projected centre.
  for (Int32 y = 0; y < 48; ++y)
    for (Int32 x = 0; x < 64; ++x)
      if (std::abs(At(*frame, x, y)[0] - hk::VIEWPORT_BACKGROUND[0]) > 0.02f) {
        sx += x + 0.5;
        sy += y + 0.5;
        n += 1;
      }
  ASSERT_GT(n, 4);
  EXPECT_NEAR(sx / n, px, 0.75);
  EXPECT_NEAR(sy / n, py, 0.75);
  hk::Bitmap::Free(frame);

  // The orientation is the view matrix without the camera's position.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(orientation[r][c], view[r][c]);
  // The translation row is zero.
  for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(orientation[3][c], 0.0);
}

TEST_F(GlFactoryTest, ScreenPolygonsPaintTheBackgroundUnderObjectsWithoutDepth) {
  Node* sphere = Add(hk::TYPE_SPHERE, {0, 0, 300});
  sphere->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 40.0);
  const Vector top{1, 0, 0}, bottom{0, 0, 1};
  g_onHookDraw = [&](Node*, hk::View* view, Int32 pass) {
    if (pass != hk::DRAWPASS_BACKGROUND) return;
    Int32 l, t, r, b;
    view->GetFrame(l, t, r, b);
    // A screen-space quad over the whole frame at depth 10000, red along the top edge and blue
    // along the bottom, blended down the frame.
    const Vector pts[4] = {{0, 0, 10000}, {double(r - l), 0, 10000}, {double(r - l), double(b - t), 10000},
                           {0, double(b - t), 10000}};
    const Vector cols[4] = {top, top, bottom, bottom};
    view->SetDrawSpace(hk::DRAWSPACE_SCREEN);
    EXPECT_TRUE(view->DrawPolygon(pts, cols, 4));
    // After DrawPolygon, depth writes are enabled again for the rest of the frame.
    EXPECT_EQ(GetInt(GL_DEPTH_WRITEMASK), GL_TRUE) << "the view's depth state comes back";
  };
  hk::Bitmap* frame = Frame();
  ASSERT_NE(frame, nullptr);
  // Row 0's centre lies half a row into the 48 rows, so blue weighs 0.5 / 48 and red the rest; row
  // 47 is the mirror image.
  const float t0 = 0.5f / 48.0f;
  ExpectRGB(At(*frame, 3, 0), {1.0 - t0, 0, t0}, "top row");
  ExpectRGB(At(*frame, 3, 47), {t0, 0, 1.0 - t0}, "bottom row");
  EXPECT_GT(At(*frame, 32, 24)[1], 0.3f) << "the grey sphere covers the middle (the background has no green)";
  hk::Bitmap* depth = view_->ReadBackLayer(hk::VIEWLAYER_DEPTH, HK_HERE);
  // Depth 1.0 at a background pixel shows the quad wrote no depth, so the sphere drawn later still
  // covers it.
  EXPECT_NEAR(At(*depth, 3, 0)[0], 1.0f, 1e-6f) << "the background leaves the depth as cleared";
  hk::Bitmap::Free(depth);
  hk::Bitmap::Free(frame);
}

}  // namespace
