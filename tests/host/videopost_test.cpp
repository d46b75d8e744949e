// Video posts in the viewport: the calls per frame, the frame record they read, and the
// programs they build through the factory, on real GL.
#include "hostkit/videopost.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/glfactory.h"
#include "hostkit/host.h"
#include "hostkit/matshader.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/viewport.h"
#include "test_support.h"

namespace {

using hk::Int32;
using Pixel = std::array<float, 4>;
// The plugin id under which SetUp registers ProbePost and by which add allocates posts.
constexpr Int32 kProbe = 1999660;
// The view's size. Its centre pixel, (16, 12), is where several tests read.
constexpr Int32 kW = 32, kH = 24;

// The host creates the posts, so their calls are logged here. SetUp clears the log.
std::vector<std::string> g_calls;
// Counts the factory private data still alive. TearDown requires 0 once the document is gone.
int g_privateAlive = 0;

// A video post that draws one full-screen program of the test's making.
class ProbePost : public hk::VideoPostData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<ProbePost>(HK_HERE); }
  // Logs the call and, when enlargeTo is set, asks for a frame of that size, keeping the answer in
  // enlarged. The returned wants flags choose the buffers the frame holds.
  hk::UInt32 PrepareViewport(hk::Node* node, hk::Document*, hk::View* view) override {
    g_calls.push_back("prepare " + node->GetName().str());
    if (enlargeTo[0] > 0) enlarged = hk::SetViewFrame(view, 0, 0, enlargeTo[0], enlargeTo[1], enlargeFlags);
    return wants;
  }
  // Logs and records the frame size on every call, then draws only after objects and only when a
  // fragment was set.
  bool DrawViewport(hk::Node* node, hk::View* view, hk::ViewFrame* frame, Int32 color, Int32 depth,
                    Int32 type) override {
    g_calls.push_back("draw " + node->GetName().str());
    frame->GetSize(hk::VIEWFRAME_MAIN, hk::VIEWFRAME_PIXELS, seen[0], seen[1]);
    if (type != hk::VIDEOPOST_DRAW_AFTER_OBJECTS || fragment.empty()) return false;
    const hk::GLVertexInput* in = nullptr;
    const hk::GLVertexAttribute* at = nullptr;
    Int32 ni = 0, na = 0;
    if (!hk::GetVideoPostGeometry(view, in, ni, at, na)) return false;
    // The factory is requested per view and node with the identity value. VideoPostProgramRequests
    // shows that value and the node type reaching the host.
    hk::GLProgramFactory* f = hk::GetVideoPostProgramFactory(view, node, 0x54455354, in, ni, at, na);
    if (!f) return false;
    // The make callback allocates an int and counts it. The free callback deletes it and counts
    // down, so g_privateAlive tracks how many are held.
    f->GetPrivateData([]() -> void* { ++g_privateAlive; return hk::NewObj<int>(HK_HERE, 7); },
                      [](void* d) { --g_privateAlive; auto* i = static_cast<int*>(d); hk::DeleteObj(i); });
    // Programs are built and compiled only on the first draw. Later draws bind the compiled ones.
    if (!f->HasPrograms(hk::GLSTAGE_ALL)) {
      f->AddUniform(hk::GLSTAGE_FRAGMENT, hk::GLSLTYPE_SAMPLER2D, "img");
      f->AddUniform(hk::GLSTAGE_FRAGMENT, hk::GLSLTYPE_SAMPLER2D, "pic");
      f->AddUniform(hk::GLSTAGE_FRAGMENT, hk::GLSLTYPE_FLOAT, "weights", 3);
      // The geometry's xy serves directly as the clip position. objectcoord maps -1 ... 1 to
      // texture coordinates 0 ... 1.
      f->AddLine(hk::GLSTAGE_VERTEX, "oposition = vec4(iposition.xy, 0.0, 1.0);");
      f->AddLine(hk::GLSTAGE_VERTEX, "objectcoord = vec4(0.5 * (iposition.xy + 1.0), 0.0, 0.0);");
      f->AddLine(hk::GLSTAGE_FRAGMENT, fragment.c_str());
      if (!f->Compile(nullptr)) return false;
    }
    if (!f->BindPrograms()) return false;
    // VIEWFRAME_NORMALS becomes 0, which reads the extra texture named by source. A buffer of 1
    // reads the colour texture, and any other non-zero buffer reads the depth texture.
    const Int32 buffer = source == hk::VIEWFRAME_NORMALS ? 0 : source;
    const hk::UInt32 tex = buffer ? frame->GetTexture(buffer == 1 ? color : depth) : frame->GetExtraTexture(source);
    // The depth buffer is bound as a depth texture, every other source as a plain 2D texture.
    f->BindTexture(f->FindUniform(hk::GLSTAGE_FRAGMENT, "img"), tex,
                   source == hk::VIEWBUFFER_DEPTH ? hk::GLTEXTURE_DEPTH : hk::GLTEXTURE_2D);
    if (picture) f->BindBitmap(f->FindUniform(hk::GLSTAGE_FRAGMENT, "pic"), picture, hk::TEXUPLOAD_REPEAT, 1, 0);
    // Their sum, 1.75, comes back as alpha in the bitmap test.
    const float w[3] = {0.25f, 0.5f, 1.0f};
    f->SetFloatArray(f->FindUniform(hk::GLSTAGE_FRAGMENT, "weights"), w, 3);
    Int32 n = 0;
    const hk::GLAttributeBinding* b = f->GetAttributeInfo(n);
    const bool drawn = hk::DrawVideoPostGeometry(view, b, n);
    // The image unit is cleared before the programs are unbound.
    f->BindTexture(f->FindUniform(hk::GLSTAGE_FRAGMENT, "img"), 0, hk::GLTEXTURE_2D);
    f->UnbindPrograms();
    return drawn;
  }
  // Frees the node's GL programs. The private data goes with them, as TearDown's count checks.
  void Free(hk::Node* node) override { hk::FreeNodeGLPrograms(node, hk::GLPROGRAMS_ALL); }
  // Colour only by default. Adding VIDEOPOST_WANTS_DEPTH also gives the normals and depth.
  hk::UInt32 wants = hk::VIDEOPOST_WANTS_COLOR;
  std::string fragment;
  Int32 source = hk::VIEWBUFFER_COLOR;
  const hk::Bitmap* picture = nullptr;
  Int32 enlargeTo[2] = {0, 0};  // asked for in PrepareViewport when set
  Int32 enlargeFlags = hk::VIEWFRAME_SUPERSAMPLE;
  bool enlarged = false;
  Int32 seen[2] = {0, 0};  // the frame's size in DrawViewport
};

class VideoPostTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    g_calls.clear();
    ASSERT_TRUE(hk::RegisterVideoPostPlugin(kProbe, "probe post", 0, ProbePost::Alloc, ""));
    doc_ = hk::Document::Alloc(HK_HERE);
    view_ = hk::View::Alloc(kW, kH, HK_HERE);
    ASSERT_TRUE(doc_ && view_);
    // Cleared so the request list holds only this test's programs.
    hk::testing::ClearVideoPostProgramRequests();
  }
  void TearDown() override {
    hk::Document::Free(doc_);
    hk::View::Free(view_);
    // Checked after the document, and so every post node, is freed.
    EXPECT_EQ(g_privateAlive, 0) << "private data goes with its program";
    hk::testing::FreeViewportGLObjects();
    HostTest::TearDown();
  }
  // Posts are inserted under the active render settings in call order, which is their drawing
  // order. The returned data is set up by the test before the next draw.
  ProbePost& add(const char* name, bool enabled = true) {
    hk::Node* n = hk::Node::Alloc(kProbe, HK_HERE);
    n->SetName(name);
    if (!enabled) n->SetBit(hk::NBIT_DISABLED);
    doc_->GetActiveRenderSettings()->InsertUnder(n);
    return *n->GetNodeDataAs<ProbePost>();
  }
  // Draws the whole frame and reads back the single pixel at x, y.
  Pixel drawAt(Int32 x, Int32 y) {
    EXPECT_TRUE(view_->Draw(doc_));
    hk::Bitmap* b = view_->ReadBack(HK_HERE);
    Pixel p{};
    b->GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32);
    hk::Bitmap::Free(b);
    return p;
  }
  hk::Document* doc_ = nullptr;
  hk::View* view_ = nullptr;
};

TEST_F(VideoPostTest, EnabledPostsArePreparedBeforeTheFrameAndDrawnAfterInListOrder) {
  add("A");
  add("off", false);
  add("B");
  drawAt(0, 0);
  // The disabled post is neither prepared nor drawn, and every prepare comes before any draw.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"prepare A", "prepare B", "draw A", "draw B"}));
}

TEST_F(VideoPostTest, EachPostReadsTheFrameAsThePostBeforeLeftIt) {
  // The background (0.2) doubled twice.
  add("A").fragment = "ocolor = texture2D(img, objectcoord.xy) * 2.0;";
  // The two fragments use texture2D and texture, and both compile.
  add("B").fragment = "ocolor = texture(img, objectcoord.xy) * 2.0;";
  const Pixel p = drawAt(kW / 2, kH / 2);
  // Each post doubles what the one before it left: 0.2 times 2 times 2.
  EXPECT_NEAR(p[0], hk::VIEWPORT_BACKGROUND[0] * 4.0f, 1e-3f);
  // One request per post node, so each post has its own program.
  EXPECT_EQ(hk::testing::VideoPostProgramRequests().size(), 2u);
  EXPECT_EQ(hk::testing::VideoPostProgramRequests()[0].identity, 0x54455354u);
  EXPECT_EQ(hk::testing::VideoPostProgramRequests()[0].nodeType, kProbe);
}

TEST_F(VideoPostTest, NormalsArriveEncodedAndDepthAsWindowDepthWhenAsked) {
  hk::Node* plane = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
  plane->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 4000.0);
  plane->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 4000.0);
  doc_->InsertObject(plane);
  hk::Matrix cam;  // above the plane, looking straight down
  cam.off = hk::Vector(0, 500, 0);
  cam.v2 = hk::Vector(0, 0, 1);
  cam.v3 = hk::Vector(0, -1, 0);
  view_->SetCamera(cam, 1.0);
  ProbePost& p = add("normals");
  p.wants = hk::VIDEOPOST_WANTS_COLOR | hk::VIDEOPOST_WANTS_DEPTH;
  p.source = hk::VIEWFRAME_NORMALS;
  p.fragment = "ocolor = texture(img, objectcoord.xy);";
  Pixel n = drawAt(kW / 2, kH / 2);
  // The plane's normal (0, 1, 0), encoded as n * 0.5 + 0.5, reads (0.5, 1, 0.5).
  EXPECT_NEAR(n[0], 0.5f, 1e-3f);
  EXPECT_NEAR(n[1], 1.0f, 1e-3f);
  EXPECT_NEAR(n[2], 0.5f, 1e-3f);
  EXPECT_NEAR(n[3], 1.0f, 1e-3f);
  // Without the depth wish the frame holds no normals (the post reads black).
  p.wants = hk::VIDEOPOST_WANTS_COLOR;
  n = drawAt(kW / 2, kH / 2);
  EXPECT_NEAR(n[1], 0.0f, 1e-3f);
  // The depth copy: window depth of the plane, between 0 and 1.
  p.wants = hk::VIDEOPOST_WANTS_COLOR | hk::VIDEOPOST_WANTS_DEPTH;
  p.source = hk::VIEWBUFFER_DEPTH;
  p.fragment = "ocolor = vec4(texture(img, objectcoord.xy).r);";
  const Pixel d = drawAt(kW / 2, kH / 2);
  // The plane's window depth falls strictly between 0.5 and 1.
  EXPECT_GT(d[0], 0.5f);
  EXPECT_LT(d[0], 1.0f);
}

TEST_F(VideoPostTest, BitmapsDecodeFromSRGBAndFloatArraysArrive) {
  struct Case {
    Int32 bits;
    float stored, linear;
  };
  // sRGB 128/255, and 32768/65535 (an 8-bit reading would give the first).
  const Case cases[] = {{24, 128.0f / 255.0f, 0.21586f}, {48, 32768.0f / 65535.0f, 0.21405f}};
  ProbePost& p = add("bitmap");
  // Coordinates times 3, with the picture uploaded repeating, tile the 4 by 4 picture over the
  // frame.
  p.fragment = "ocolor = vec4(texture(pic, objectcoord.xy * 3.0).rgb, weights[0] + weights[1] + weights[2]);";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bits);
    hk::Bitmap* pic = hk::Bitmap::Alloc(HK_HERE);
    ASSERT_EQ(pic->Init(4, 4, k.bits), hk::IMAGERESULT_OK);
    const std::vector<float> row(4 * 3, k.stored);
    for (Int32 y = 0; y < 4; ++y) pic->SetPixelCnt(0, y, 4, row.data(), hk::PIXELFORMAT_RGB_F32);
    p.picture = pic;
    const Pixel c = drawAt(5, 5);
    EXPECT_NEAR(c[0], k.linear, 1e-3f) << "sampled as linear";
    EXPECT_NEAR(c[3], 1.75f, 1e-3f);
    p.picture = nullptr;
    hk::Bitmap::Free(pic);
  }
  // Two bitmaps drawn, yet the private data was made once for the one compiled program.
  EXPECT_EQ(g_privateAlive, 1) << "made once for the program";
}

TEST_F(VideoPostTest, TheViewGivesItsMatricesByIndexAndKeepsItsFrame) {
  hk::Matrix cam;
  cam.off = hk::Vector(10, 20, 30);
  view_->SetCamera(cam, 1.0);
  double inv[4][4], proj[4][4], vp[4][4], v[4][4], p[4][4];
  ASSERT_TRUE(hk::GetVideoPostMatrix(view_, hk::VPMATRIX_INVERSE_VIEW, inv));
  // Row 3 of the inverse view holds the camera position, (10, 20, 30).
  EXPECT_DOUBLE_EQ(inv[3][0], 10.0);
  EXPECT_DOUBLE_EQ(inv[3][2], 30.0);
  ASSERT_TRUE(hk::GetVideoPostMatrix(view_, hk::VPMATRIX_PROJECTION, proj));
  view_->GetMatrix(hk::VIEWMATRIX_PROJECTION, p);
  EXPECT_DOUBLE_EQ(proj[2][2], p[2][2]);
  ASSERT_TRUE(hk::GetVideoPostMatrix(view_, hk::VPMATRIX_VIEWPROJECTION, vp));
  view_->GetMatrix(hk::VIEWMATRIX_VIEW, v);
  // The world origin through view and projection.
  double clipW = 0.0;
  // The origin as a row vector picks row 3 of the view matrix. Its product with column 3 of the
  // projection gives the origin's clip w.
  for (int k = 0; k < 4; ++k) clipW += v[3][k] * p[k][3];
  EXPECT_NEAR(vp[3][3], clipW, 1e-9);
  // Index 1 names no matrix.
  EXPECT_FALSE(hk::GetVideoPostMatrix(view_, 1, vp));
  // Outside a frame's preparation the frame cannot be enlarged, so the width stays kW.
  EXPECT_FALSE(hk::SetViewFrame(view_, 0, 0, 2 * kW, 2 * kH, 1));
  EXPECT_EQ(view_->GetWidth(), kW);
}

// Super-sampling: a post may have the frame drawn enlarged while it prepares; the frame
// draws at that size and the view shows it reduced to its own, colour averaged. Stripes
// one pixel wide in a frame of twice the size become an even grey.
TEST_F(VideoPostTest, APostMayHaveTheFrameDrawnEnlargedAndTheViewShowsItReduced) {
  struct Case {
    const char* name;
    Int32 mayEnlarge, w, h, flags;
    bool taken;
  };
  const Case cases[] = {
      {"twice the size", 1, 2 * kW, 2 * kH, hk::VIEWFRAME_SUPERSAMPLE, true},
      {"the largest enlargement", 1, hk::VIEWPORT_MAX_FRAME_SCALE * kW, hk::VIEWPORT_MAX_FRAME_SCALE * kH,
       hk::VIEWFRAME_SUPERSAMPLE, true},
      {"beyond the largest", 1, hk::VIEWPORT_MAX_FRAME_SCALE * kW + 1, 2 * kH, hk::VIEWFRAME_SUPERSAMPLE, false},
      {"smaller than the view", 1, kW - 1, kH, hk::VIEWFRAME_SUPERSAMPLE, false},
      {"a view that may not be enlarged", 0, 2 * kW, 2 * kH, hk::VIEWFRAME_SUPERSAMPLE, false},
      {"other flags", 1, 2 * kW, 2 * kH, 0, false},
  };
  ProbePost& p = add("stripes");
  // Whole frame columns alternate 0 and 1, even columns black.
  p.fragment = "ocolor = vec4(vec3(mod(floor(gl_FragCoord.x), 2.0)), 1.0);";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether the view may be enlarged at all is set per case.
    view_->SetParameter(hk::VIEWPARAM_SUPERSAMPLE, hk::Data(c.mayEnlarge));
    p.enlargeTo[0] = c.w;
    p.enlargeTo[1] = c.h;
    p.enlargeFlags = c.flags;
    ASSERT_TRUE(view_->Draw(doc_));
    EXPECT_EQ(p.enlarged, c.taken);
    // When the request is refused, the post sees the frame at the view's own size.
    EXPECT_EQ(p.seen[0], c.taken ? c.w : kW);
    EXPECT_EQ(p.seen[1], c.taken ? c.h : kH);
    Int32 l = 0, t = 0, r = 0, b = 0;
    view_->GetFrame(l, t, r, b);
    EXPECT_EQ(r, kW) << "the frame ends at the view's size";
    EXPECT_EQ(b, kH);
    hk::Bitmap* shown = view_->ReadBack(HK_HERE);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->GetBw(), kW);
    EXPECT_EQ(shown->GetBh(), kH);
    Pixel left{}, right{};
    shown->GetPixelCnt(10, 5, 1, left.data(), hk::PIXELFORMAT_RGBA_F32);
    shown->GetPixelCnt(11, 5, 1, right.data(), hk::PIXELFORMAT_RGBA_F32);
    // At twice the size, view pixel 10 covers frame columns 20 and 21, which average to 0.5. The
    // largest enlargement is not checked for colour.
    if (c.w == 2 * kW && c.taken) {
      EXPECT_NEAR(left[0], 0.5f, 1e-3f) << "two stripes averaged";
      EXPECT_NEAR(right[0], 0.5f, 1e-3f);
    } else if (!c.taken) {
      EXPECT_NEAR(left[0], 0.0f, 1e-3f) << "stripes at the view's own size";
      EXPECT_NEAR(right[0], 1.0f, 1e-3f);
    }
    hk::Bitmap::Free(shown);
  }
  // Outside a frame's preparation the size stays; asking for the size it has is no change.
  EXPECT_FALSE(hk::SetViewFrame(view_, 0, 0, 2 * kW, 2 * kH, hk::VIEWFRAME_SUPERSAMPLE));
  // Asking for the size the view already has is accepted.
  EXPECT_TRUE(hk::SetViewFrame(view_, 0, 0, kW, kH, hk::VIEWFRAME_SUPERSAMPLE));
}

}  // namespace
