// The CPU renderer: small images checked against the lighting model worked out by hand,
// the per-hit calls into a recording material, the camera-ray hook of a video post, the
// multipass record, threads, stop and progress, failures, and scripted hits.
#include "hostkit/render.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/geometry.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/shader.h"
#include "hostkit/videopost_render.h"
#include "alloc_fault.h"
#include "test_support.h"

namespace {

using hk::Int32;
using hk::Matrix;
using hk::Node;
using hk::UInt32;
using hk::Vector;

constexpr double kPi = 3.14159265358979323846;
constexpr double kTol = 1e-5;
constexpr Int32 kRecordingMaterial = 1999720;
constexpr Int32 kRayPost = 1999721;
constexpr Int32 kAimPost = 1999722;
constexpr Int32 kLayerPost = 1999723;

// Parameters of the recording material (its own container).
constexpr Int32 kFlags = 1000;     // integer: MATERIALRENDER_* it answers
constexpr Int32 kBegin = 1001;     // integer: its BeginRender answer
constexpr Int32 kColor = 1002;     // vector: what ShadeHit writes
constexpr Int32 kOpacity = 1003;   // float: hit.alpha after GetOpacity
constexpr Int32 kCoverage = 1004;  // float: hit.alpha after GetTransparency
constexpr Int32 kStopAfter = 1005; // integer: ShadeHit calls after which it sets the stop flag (0 never)
// Parameters of the ray post.
constexpr Int32 kAnswer = 1000;    // bool: ComputeCameraRay's answer
constexpr Int32 kWantRays = 1001;  // bool: asks for VIDEOPOSTRENDER_CAMERARAY

Vector Unit(const Vector& v) {
  const double l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return v * (1.0 / l);
}
Vector Mul(const Vector& a, const Vector& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
double Dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Len(const Vector& a) { return std::sqrt(Dot(a, a)); }

// A frame whose +Z points along `z`, at `at`.
Matrix Along(const Vector& z, const Vector& at = Vector()) {
  Matrix m;
  m.v3 = Unit(z);
  const Vector up = std::fabs(m.v3.y) < 0.9 ? Vector(0, 1, 0) : Vector(1, 0, 0);
  m.v1 = Unit(Vector(up.y * m.v3.z - up.z * m.v3.y, up.z * m.v3.x - up.x * m.v3.z, up.x * m.v3.y - up.y * m.v3.x));
  m.v2 = {m.v3.y * m.v1.z - m.v3.z * m.v1.y, m.v3.z * m.v1.x - m.v3.x * m.v1.z, m.v3.x * m.v1.y - m.v3.y * m.v1.x};
  m.off = at;
  return m;
}

// A point of an object's own space where its matrix places it, as the renderer does.
Vector Placed(const Matrix& m, const Vector& p) { return m.off + m.v1 * p.x + m.v2 * p.y + m.v3 * p.z; }

// The corners and edge middles of an object's triangles in the world, each once.
std::vector<Vector> CornersAndEdgeMiddles(const Node* obj) {
  hk::TriangleMesh m;
  EXPECT_TRUE(hk::BuildTriangleMesh(obj, m));
  const Matrix mg = obj->GetMg();
  std::vector<Vector> out;
  for (std::size_t k = 0; k + 2 < m.positions.size(); k += 3) {
    const Vector a = Placed(mg, m.positions[k]), b = Placed(mg, m.positions[k + 1]), c = Placed(mg, m.positions[k + 2]);
    for (const Vector& p : {a, b, c, (a + b) * 0.5, (b + c) * 0.5, (c + a) * 0.5}) out.push_back(p);
  }
  std::sort(out.begin(), out.end(),
            [](const Vector& a, const Vector& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// What the recording material saw; reset by each test.
struct Log {
  std::mutex mutex;
  std::vector<std::string> calls;  // "<material> <operation>", per hit in order
  std::vector<hk::HitData> shaded;  // the hit as ShadeHit received it
  std::vector<hk::RenderObject> objects;  // its object record (gone with the render)
  std::vector<std::string> shadedBy;
  std::vector<Int32> threadIndices;
  std::vector<hk::RenderStart> starts;
  std::vector<std::string> ends;
  // Services asked from ShadeHit about light 0.
  std::vector<Int32> lightCounts;
  std::vector<int> illuminated;
  std::vector<Vector> shadows;
  std::vector<Int32> flagBytes;
  // The multipass record as handed over.
  std::vector<hk::MultipassRecord> records;
  std::atomic<int> shades{0};
  std::atomic<bool>* stop = nullptr;

  void Reset() {
    calls.clear();
    shaded.clear();
    objects.clear();
    shadedBy.clear();
    threadIndices.clear();
    starts.clear();
    ends.clear();
    lightCounts.clear();
    illuminated.clear();
    shadows.clear();
    flagBytes.clear();
    records.clear();
    shades = 0;
    stop = nullptr;
  }
};
Log* g = nullptr;

class RecordingMaterial : public hk::MaterialData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<RecordingMaterial>(HK_HERE); }
  UInt32 GetRenderFlags(Node* node) override { return UInt32(node->GetDataInstance().GetInt32(kFlags, 0)); }
  Int32 BeginRender(Node* node, const hk::RenderStart& start) override {
    std::lock_guard<std::mutex> lock(g->mutex);
    g->starts.push_back(start);
    g->calls.push_back(name(node) + " begin");
    return node->GetDataInstance().GetInt32(kBegin, hk::MATERIALINIT_OK);
  }
  void EndRender(Node* node) override {
    std::lock_guard<std::mutex> lock(g->mutex);
    g->ends.push_back(name(node));
    g->calls.push_back(name(node) + " end");
  }
  void PrepareHit(Node* node, hk::HitData*) override { note(node, "prepare"); }
  void GetOpacity(Node* node, hk::HitData* hit) override {
    note(node, "opacity");
    hit->alpha = node->GetDataInstance().GetFloat(kOpacity, 1.0);
  }
  void AdjustNormal(Node* node, hk::HitData* hit) override {
    note(node, "normal");
    hit->normalShading = hit->n;
  }
  void ShadeHit(Node* node, hk::HitData* hit) override {
    hit->color = node->GetDataInstance().GetVector(kColor, Vector(1, 0, 0));
    Vector lightColor, towards;
    const hk::RenderLight* light = hk::RenderGetLight(hit, 0);
    const bool lit = hk::RenderIlluminate(hit, light, hit->p, lightColor, towards, 0);
    const Vector shadow = hk::RenderLightShadow(hit, light, hit->p, hk::SHADOW_QUERY_HARD);
    if (hk::MultipassRecord* mp = hit->multipass) {
      for (Int32 c = 0; c < mp->channelCount; ++c) mp->channels[c] = 0.1 * (c + 1);
      if (mp->lightCount > 1) *mp->lightDiffuse[1] = {1, 2, 3};
      *mp->diffuseSum = {0.5, 0.25, 0.125};
    }
    {
      std::lock_guard<std::mutex> lock(g->mutex);
      g->calls.push_back(name(node) + " shade");
      g->shaded.push_back(*hit);
      g->objects.push_back(*hit->object);
      g->shadedBy.push_back(name(node));
      g->threadIndices.push_back(hk::RenderThreadIndex(hit));
      g->lightCounts.push_back(hk::RenderLightCount(hit));
      g->illuminated.push_back(lit ? 1 : 0);
      g->shadows.push_back(shadow);
      g->flagBytes.push_back(light && light->objectFlags ? light->objectFlags[hit->object->index] : -1);
      if (hit->multipass) g->records.push_back(*hit->multipass);
    }
    const Int32 stopAfter = node->GetDataInstance().GetInt32(kStopAfter, 0);
    if (++g->shades == stopAfter && g->stop) g->stop->store(true);
  }
  void GetTransparency(Node* node, hk::HitData* hit) override {
    note(node, "transparency");
    hit->alpha = node->GetDataInstance().GetFloat(kCoverage, 1.0);
  }

 private:
  static std::string name(Node* node) { return node->GetName().str(); }
  static void note(Node* node, const char* what) {
    std::lock_guard<std::mutex> lock(g->mutex);
    g->calls.push_back(name(node) + " " + what);
  }
};

// Gives every camera ray the opposite direction (looking back through the camera) and
// records the pixel positions it was asked for.
class RayPost : public hk::VideoPostData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<RayPost>(HK_HERE); }
  Int32 GetRenderFlags(Node* node) override {
    return node->GetDataInstance().GetBool(kWantRays, true) ? hk::VIDEOPOSTRENDER_CAMERARAY : 0;
  }
  bool ComputeCameraRay(Node* node, hk::CameraRay* ray, double x, double y) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      positions.push_back({x, y, 0.0});
    }
    ray->direction = ray->direction * -1.0;
    ray->directionX = ray->directionX * -1.0;
    ray->directionY = ray->directionY * -1.0;
    ray->directionXY = ray->directionXY * -1.0;
    return node->GetDataInstance().GetBool(kAnswer, true);
  }
  std::vector<Vector> positions;

 private:
  std::mutex mutex_;
};

// Casts one ray per pixel, row by row, from a table (through the camera-ray hook), and
// records the first surface each one met.
class AimPost : public hk::VideoPostData {
 public:
  struct Aim {
    Vector from, at;
  };
  struct First {
    bool hit = false;
    Vector p;
  };
  static hk::NodeData* Alloc() { return hk::NewObj<AimPost>(HK_HERE); }
  bool AcceptsRenderer(Node*, Int32 renderer) override { return renderer == hk::VIDEOPOST_RENDERER_CPU; }
  Int32 GetRenderFlags(Node*) override { return hk::VIDEOPOSTRENDER_CAMERARAY | hk::VIDEOPOSTRENDER_PROCESS_SAMPLE; }
  bool ComputeCameraRay(Node*, hk::CameraRay* ray, double x, double y) override {
    const std::size_t i = pixel(Int32(x), Int32(y));
    if (i >= aims.size()) return false;
    ray->origin = ray->originX = ray->originY = ray->originXY = aims[i].from;
    ray->direction = ray->directionX = ray->directionY = ray->directionXY = aims[i].at - aims[i].from;
    return true;
  }
  void ProcessSample(Node*, hk::VideoPostSample* sample) override {
    const std::size_t i = pixel(sample->x, sample->y);
    if (i < firsts.size()) firsts[i] = {sample->hit, sample->p};
  }
  Int32 width = 1;
  std::vector<Aim> aims;      // pixel by pixel
  std::vector<First> firsts;  // as many, filled by the render

 private:
  std::size_t pixel(Int32 x, Int32 y) const { return std::size_t(y) * std::size_t(width) + std::size_t(x); }
};

// Asks for one user layer and hands the settings copy back with its multi-pass switch as
// the test sets it, keeping what the host gave.
class LayerPost : public hk::VideoPostData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<LayerPost>(HK_HERE); }
  bool AcceptsRenderer(Node*, Int32 renderer) override { return renderer == hk::VIDEOPOST_RENDERER_CPU; }
  Int32 PrepareRenderBuffers(Node*, hk::VideoPostCall* call) override {
    hk::Container settings = *call->GetSettingsCopy();
    given = settings.GetBool(hk::VPSETTING_MULTIPASS);
    settings.SetBool(hk::VPSETTING_MULTIPASS, handBack);
    call->SetSettings(settings);
    call->AddUserLayer(hk::String("probe"), 32, 1);
    return 0;
  }
  bool handBack = true;
  bool given = false;
};

using Pixel = std::array<float, 4>;

class RenderTest : public qwtest::HostTest {
 public:
  // Public: the case tables' set-up functions call them.
  void SetUp() override {
    HostTest::SetUp();
    g = new Log;
    ASSERT_TRUE(hk::RegisterMaterialPlugin(kRecordingMaterial, "recording material", 0, RecordingMaterial::Alloc, ""));
    ASSERT_TRUE(hk::RegisterVideoPostPlugin(kRayPost, "ray post", 0, RayPost::Alloc, ""));
    ASSERT_TRUE(hk::RegisterVideoPostPlugin(kAimPost, "aim post", 0, AimPost::Alloc, ""));
    ASSERT_TRUE(hk::RegisterVideoPostPlugin(kLayerPost, "layer post", 0, LayerPost::Alloc, ""));
    allocationsBefore_ = hk::LiveAllocationCount();
    doc_ = hk::Document::Alloc(HK_HERE);
    ASSERT_NE(doc_, nullptr);
    rs_ = doc_->GetActiveRenderSettings();
    ASSERT_NE(rs_, nullptr);
    Size(17, 17);
    Settings().SetInt32(hk::RENDER_THREADS, 2);
    // The camera at the origin looking along +Z, 90 degrees wide: pixel centres map to
    // rays (x, y, 1) with x, y in -1 .. 1.
    camera_ = Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
    camera_->GetDataInstance().SetFloat(hk::CAMERA_FOV, kPi / 2);
    doc_->InsertObject(camera_);
  }
  void TearDown() override {
    hk::Document::Free(doc_);
    EXPECT_EQ(hk::LiveAllocationCount(), allocationsBefore_) << "the render leaves nothing allocated";
    delete g;
    g = nullptr;
    HostTest::TearDown();
  }

  hk::Container& Settings() { return rs_->GetDataInstance(); }
  void Size(Int32 w, Int32 h) {
    Settings().SetInt32(hk::RENDER_WIDTH, w);
    Settings().SetInt32(hk::RENDER_HEIGHT, h);
  }

  // A standard material that shades with the linear colour `color` (it is stored in sRGB).
  Node* Standard(const Vector& color) {
    Node* m = Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
    m->GetDataInstance().SetVector(hk::STANDARD_COLOR, Vector(hk::LinearToSrgb(color.x), hk::LinearToSrgb(color.y),
                                                              hk::LinearToSrgb(color.z)));
    doc_->InsertMaterial(m);
    return m;
  }
  Node* Recording(const std::string& name, UInt32 flags = 0) {
    Node* m = Node::Alloc(kRecordingMaterial, HK_HERE);
    m->SetName(hk::String(name));
    m->GetDataInstance().SetInt32(kFlags, Int32(flags));
    doc_->InsertMaterial(m);
    return m;
  }
  Node* Tag(Node* object, Node* material, const std::string& restriction = "") {
    Node* tag = Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
    if (material) tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, material);
    tag->GetDataInstance().SetString(hk::TEXTURETAG_RESTRICTION, hk::String(restriction));
    object->InsertTag(tag);
    return tag;
  }
  // A plane facing the camera (its +Y towards -Z) at distance z; u runs along +X, v down.
  Node* Wall(double z, Node* material = nullptr, double x = 0.0, double width = 4000.0) {
    Node* p = Node::Alloc(hk::TYPE_PLANE, HK_HERE);
    Matrix m;
    m.off = {x, 0, z};
    m.v2 = {0, 0, -1};
    m.v3 = {0, 1, 0};
    p->SetMl(m);
    p->GetDataInstance().SetFloat(hk::PLANE_WIDTH, width);
    p->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 4000.0);
    doc_->InsertObject(p);
    if (material) Tag(p, material);
    return p;
  }
  Node* Light(Int32 type, const Matrix& m, const Vector& color = Vector(1.0), double brightness = 1.0,
              bool shadow = false) {
    Node* l = Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
    l->GetDataInstance().SetInt32(hk::LIGHT_TYPE, type);
    l->GetDataInstance().SetVector(hk::LIGHT_COLOR, color);
    l->GetDataInstance().SetFloat(hk::LIGHT_BRIGHTNESS, brightness);
    l->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, shadow ? 1 : 0);
    l->SetMl(m);
    doc_->InsertObject(l);
    return l;
  }
  Node* RayPostNode() {
    Node* vp = Node::Alloc(kRayPost, HK_HERE);
    rs_->InsertUnder(vp);
    return vp;
  }

  // An aim post whose rays, one sample per pixel, fill the picture's first pixels.
  Node* Aiming(std::vector<AimPost::Aim> aims) {
    constexpr Int32 kWidth = 256;
    Size(kWidth, Int32((aims.size() + kWidth - 1) / kWidth));
    Settings().SetInt32(hk::RENDER_SAMPLES, 1);
    Node* vp = Node::Alloc(kAimPost, HK_HERE);
    rs_->InsertUnder(vp);
    auto* post = vp->GetNodeDataAs<AimPost>();
    post->width = kWidth;
    post->firsts.assign(aims.size(), {});
    post->aims = std::move(aims);
    return vp;
  }

  Int32 Render(hk::RenderOutput& out, const hk::RenderOptions& options = {}) {
    return hk::RenderDocument(doc_, options, out);
  }
  static Pixel At(const hk::RenderOutput& out, Int32 x, Int32 y) {
    Pixel p{-1, -1, -1, -1};
    EXPECT_TRUE(out.color && out.color->GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32));
    return p;
  }
  static void ExpectRGBA(const Pixel& p, const Vector& c, double a, const std::string& where) {
    EXPECT_NEAR(p[0], c.x, kTol) << where;
    EXPECT_NEAR(p[1], c.y, kTol) << where;
    EXPECT_NEAR(p[2], c.z, kTol) << where;
    EXPECT_NEAR(p[3], a, kTol) << where;
  }
  static const hk::RenderLayer* Layer(const hk::RenderOutput& out, const std::string& name) {
    for (const hk::RenderLayer& l : out.layers)
      if (l.name == name) return &l;
    return nullptr;
  }

  hk::Document* doc_ = nullptr;
  Node* rs_ = nullptr;
  Node* camera_ = nullptr;
  std::size_t allocationsBefore_ = 0;
};

// The viewport's plain material at the image centre of a wall facing the camera:
// 0.1 c ambient + light x (c n.l + 0.25 (n.h)^32). A head-on light gives n.l = n.h = 1.
// A light from 45 degrees gives n.l = 0.70711 and n.h = cos 22.5 = 0.92388
// (0.92388^32 = 0.0794 -> highlight 0.0198).
constexpr double kCos45 = 0.70710678118654752;
const double kHighlight45 = 0.25 * std::pow(std::cos(kPi / 8), 32.0);

TEST_F(RenderTest, LightsShadeTheDefaultMaterialAsTheViewportDoes) {
  const Vector c{0.5, 0.25, 1.0};
  struct Case {
    const char* name;
    std::function<void(RenderTest&)> lights;
    Vector expected;
  };
  const Vector headOn = c * 1.1 + Vector(0.25);
  const std::vector<Case> cases = {
      {"distant head-on", [](RenderTest& t) { t.Light(hk::LIGHT_TYPE_DISTANT, Matrix()); }, headOn},
      {"no lights: the default light along the view", [](RenderTest&) {}, headOn},
      {"distant, colour x brightness",
       [](RenderTest& t) { t.Light(hk::LIGHT_TYPE_DISTANT, Matrix(), {1.0, 0.5, 0.25}, 2.0); },
       c * 0.1 + Mul(Vector(2.0, 1.0, 0.5), c + Vector(0.25))},
      {"point light 45 degrees above, no fall-off",
       [](RenderTest& t) { t.Light(hk::LIGHT_TYPE_POINT, Along({0, 0, 1}, {0, 1000, 0})); },
       c * (0.1 + kCos45) + Vector(kHighlight45)},
      {"point light 1e308 behind the camera, turned aside",
       [](RenderTest& t) { t.Light(hk::LIGHT_TYPE_POINT, Along({1, 0, 0}, {0, 0, -1e308})); }, headOn},
      {"point light 1e200 away, 45 degrees above",
       [](RenderTest& t) { t.Light(hk::LIGHT_TYPE_POINT, Along({1, 0, 0}, {0, 1e200, -1e200})); },
       c * (0.1 + kCos45) + Vector(kHighlight45)},
      {"spot inside its cone", [](RenderTest& t) { t.Light(hk::LIGHT_TYPE_SPOT, Matrix()); }, headOn},
      {"spot turned away", [](RenderTest& t) { t.Light(hk::LIGHT_TYPE_SPOT, Along({1, 0, 0})); }, c * 0.1},
      {"distant from behind the wall", [](RenderTest& t) { t.Light(hk::LIGHT_TYPE_DISTANT, Along({0, 0, -1})); },
       c * 0.1},
      {"two lights add up",
       [](RenderTest& t) {
         t.Light(hk::LIGHT_TYPE_DISTANT, Matrix());
         t.Light(hk::LIGHT_TYPE_DISTANT, Matrix(), Vector(0.5));
       },
       c * 0.1 + (c + Vector(0.25)) * 1.5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (Node* o : std::vector<Node*>(doc_->Objects()))
      if (o != camera_) {
        o->Remove();
        Node::Free(o);
      }
    Wall(1000.0, Standard(c));
    k.lights(*this);
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    ASSERT_NE(out.color, nullptr);
    EXPECT_EQ(out.color->GetBt(), 128);
    EXPECT_EQ(out.color->GetBw(), 17);
    ExpectRGBA(At(out, 8, 8), k.expected, 1.0, k.name);
  }
}

TEST_F(RenderTest, ShadowRaysDarkenWithTheShadowColour) {
  // Light travelling along (1, 0, 1): a 50-unit blocker at z 100, x -125 .. -75 throws
  // its shadow onto x -25 .. 25 of the wall at z 200, right behind the image centre.
  const Vector c{0.5, 0.25, 1.0};
  const Vector lit = c * (0.1 + kCos45) + Vector(kHighlight45);
  struct Case {
    bool shadow;
    Vector shadowColor;
    bool excludeWall;
    Vector expected;
  };
  const std::vector<Case> cases = {
      {false, Vector(), false, lit},
      {true, Vector(), false, c * 0.1},
      {true, Vector(0.5, 0.0, 1.0), false, c * 0.1 + Mul(Vector(0.5, 0.0, 1.0), lit - c * 0.1)},
      {true, Vector(), true, c * 0.1},  // left out by the light: no light and no shadow
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "shadow " << k.shadow << " colour " << k.shadowColor.x << " exclude "
                                    << k.excludeWall);
    for (Node* o : std::vector<Node*>(doc_->Objects()))
      if (o != camera_) {
        o->Remove();
        Node::Free(o);
      }
    Node* wall = Wall(200.0, Standard(c));
    Wall(100.0, Standard(Vector(1.0)), -100.0, 50.0);
    Node* light = Light(hk::LIGHT_TYPE_DISTANT, Along({1, 0, 1}), Vector(1.0), 1.0, k.shadow);
    light->GetDataInstance().SetVector(hk::LIGHT_SHADOW_COLOR, k.shadowColor);
    if (k.excludeWall) {
      hk::Container list;
      list.SetLink(0, wall);
      light->GetDataInstance().SetContainer(hk::LIGHT_EXCLUDE, list);
    }
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    ExpectRGBA(At(out, 8, 8), k.expected, 1.0, "centre");
    // Far right of the shadow the wall is lit whatever the shadow switch says.
    const Pixel right = At(out, 14, 8);
    if (k.excludeWall)
      EXPECT_NEAR(right[0], c.x * 0.1, kTol);
    else
      EXPECT_GT(right[0], c.x * 0.1 + 0.1);
  }
}

TEST_F(RenderTest, BackgroundAlphaRegionAndDisabledObjects) {
  const Vector bg{0.1, 0.2, 0.3};
  const Vector c{0.5, 0.25, 1.0};
  const Vector lit = c * 1.1 + Vector(0.25);
  Settings().SetVector(hk::RENDER_BACKGROUND, bg);
  Size(16, 8);
  // The wall covers the left half of the picture: x < 0 at any depth.
  Node* wall = Wall(100.0, Standard(c), -1000.0, 2000.0);
  Light(hk::LIGHT_TYPE_DISTANT, Matrix());
  struct Case {
    bool alpha, region, enabled;
    // Expected alpha of a covered pixel, of an empty one, and outside the region.
    double covered, empty, outside;
  };
  const std::vector<Case> cases = {
      {true, false, true, 1.0, 0.0, 0.0},
      {false, false, true, 1.0, 0.0, 0.0},
      {true, true, true, 1.0, 0.0, 0.0},
      {false, true, true, 1.0, 0.0, 0.0},
      {true, false, false, 0.0, 0.0, 0.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "alpha " << k.alpha << " region " << k.region << " enabled " << k.enabled);
    Settings().SetBool(hk::RENDER_ALPHA, k.alpha);
    Settings().SetBool(hk::RENDER_REGION, k.region);
    // Columns 2 .. 11, rows 1 .. 5.
    Settings().SetInt32(hk::RENDER_REGION_LEFT, 2);
    Settings().SetInt32(hk::RENDER_REGION_TOP, 1);
    Settings().SetInt32(hk::RENDER_REGION_RIGHT, 12);
    Settings().SetInt32(hk::RENDER_REGION_BOTTOM, 6);
    wall->SetEnabled(k.enabled);
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    const Pixel covered = At(out, 4, 3), empty = At(out, 10, 3);
    if (k.enabled) {
      EXPECT_NEAR(covered[0], lit.x - 0.25 + covered[1] - c.y * 1.1, kTol) << "one highlight on every channel";
      EXPECT_GT(covered[1], c.y * 1.1) << "lit";
      EXPECT_NEAR(covered[3], k.covered, kTol);
    } else {
      ExpectRGBA(covered, bg, k.covered, "disabled wall");
    }
    ExpectRGBA(empty, bg, k.empty, "nothing hit");
    if (k.region) {
      // Its edges: first column and row inside, one past the last outside.
      for (const auto& [x, y] : std::vector<std::pair<Int32, Int32>>{{1, 3}, {4, 0}, {4, 6}, {10, 7}})
        ExpectRGBA(At(out, x, y), bg, k.outside,
                   "outside the region at " + std::to_string(x) + ", " + std::to_string(y));
      for (const auto& [x, y] : std::vector<std::pair<Int32, Int32>>{{2, 3}, {4, 1}, {4, 5}})
        EXPECT_NEAR(At(out, x, y)[3], k.covered, kTol) << "inside the region at " << x << ", " << y;
    }
  }
}

TEST_F(RenderTest, PictureRowZeroIsTheTop) {
  // A wall only above the camera's axis (y > 0) covers the upper rows.
  Size(8, 8);
  Settings().SetBool(hk::RENDER_ALPHA, true);
  Node* wall = Wall(100.0, Standard(Vector(1.0)));
  Matrix m = wall->GetMl();
  m.off = {0, 2000, 100};
  wall->SetMl(m);
  hk::RenderOutput out;
  ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
  EXPECT_NEAR(At(out, 4, 1)[3], 1.0, kTol);
  EXPECT_NEAR(At(out, 4, 6)[3], 0.0, kTol);
}

// Every row lands where it belongs however soon a render thread finishes it: the rows of
// a narrow region of a big picture are done almost at once, many of them before the
// picture behind them is ready. The wall shows in the upper rows of the region, the
// background everywhere else.
TEST_F(RenderTest, EveryRowLandsInPlaceAroundANarrowRegion) {
  constexpr Int32 kSide = 1024, kLeft = 500, kRight = 508;
  const Vector bg{0.1, 0.2, 0.3};
  Size(kSide, kSide);
  Settings().SetVector(hk::RENDER_BACKGROUND, bg);
  Settings().SetBool(hk::RENDER_ALPHA, true);
  Settings().SetBool(hk::RENDER_REGION, true);
  Settings().SetInt32(hk::RENDER_REGION_LEFT, kLeft);
  Settings().SetInt32(hk::RENDER_REGION_TOP, 0);
  Settings().SetInt32(hk::RENDER_REGION_RIGHT, kRight);
  Settings().SetInt32(hk::RENDER_REGION_BOTTOM, kSide);
  Node* wall = Wall(100.0, Standard(Vector(1.0)));  // above the camera's axis only
  Matrix m = wall->GetMl();
  m.off = {0, 2000, 100};
  wall->SetMl(m);
  hk::RenderOptions options;
  options.threads = 8;
  hk::RenderOutput out;
  ASSERT_EQ(Render(out, options), hk::RENDERRESULT_OK);
  std::vector<float> line(std::size_t(kSide) * 4);
  Int32 wrong = 0, firstWrong = -1;
  for (Int32 y = 0; y < kSide; ++y) {
    if (std::abs(y - kSide / 2) < 2) continue;  // the wall's edge
    ASSERT_TRUE(out.color->GetLine(y, line.data()));
    for (const Int32 x : {0, kLeft - 1, kLeft, kRight - 1, kRight, kSide - 1}) {
      const float* p = line.data() + 4 * std::size_t(x);
      const bool wallThere = x >= kLeft && x < kRight && y < kSide / 2;
      const bool right = wallThere ? p[3] == 1.0f && p[0] > 0.5f
                                   : std::fabs(p[0] - bg.x) < kTol && std::fabs(p[1] - bg.y) < kTol &&
                                         std::fabs(p[2] - bg.z) < kTol && p[3] == 0.0f;
      if (!right && wrong++ == 0) firstWrong = y;
    }
  }
  EXPECT_EQ(wrong, 0) << "first at row " << firstWrong;
}

TEST_F(RenderTest, ImageIsBitIdenticalForAnyThreadCount) {
  Size(48, 32);
  Settings().SetInt32(hk::RENDER_SAMPLES, 5);
  Settings().SetBool(hk::RENDER_ALPHA, true);
  Settings().SetInt32(hk::RENDER_MULTIPASS_ALWAYS, 1);
  Settings().SetInt32(hk::RENDER_MULTIPASS_CHANNELS, 2);
  Wall(600.0, Standard({0.3, 0.6, 0.2}));
  Node* ball = Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  ball->SetMl(Along({0, 0, 1}, {-80, 0, 400}));
  doc_->InsertObject(ball);
  Tag(ball, Recording("ball", hk::MATERIALRENDER_OPACITY))->GetDataInstance().SetFloat(hk::TEXTURETAG_TILES_U, 3.0);
  Node* box = Node::Alloc(hk::TYPE_BOX, HK_HERE);
  box->SetMl(Along({1, 0.3, 1}, {150, 50, 350}));
  doc_->InsertObject(box);
  Light(hk::LIGHT_TYPE_DISTANT, Along({0.3, -0.5, 1}), Vector(1.0), 1.0, true);
  Light(hk::LIGHT_TYPE_SPOT, Along({0, 0, 1}, {0, 0, -50}), {0.3, 0.3, 0.6}, 1.0, true);

  std::vector<std::vector<float>> images;
  for (const Int32 threads : {1, 7}) {
    hk::RenderOptions options;
    options.threads = threads;
    hk::RenderOutput out;
    ASSERT_EQ(Render(out, options), hk::RENDERRESULT_OK);
    EXPECT_EQ(out.threads, threads);
    std::vector<float> all;
    std::vector<float> line(48 * 4);
    for (Int32 y = 0; y < 32; ++y) {
      ASSERT_TRUE(out.color->GetLine(y, line.data()));
      all.insert(all.end(), line.begin(), line.end());
    }
    for (const hk::RenderLayer& layer : out.layers)
      for (Int32 y = 0; y < 32; ++y) {
        ASSERT_TRUE(layer.image->GetLine(y, line.data()));
        all.insert(all.end(), line.begin(), line.begin() + 48 * 3);
      }
    images.push_back(std::move(all));
  }
  ASSERT_EQ(images[0].size(), images[1].size());
  EXPECT_EQ(std::memcmp(images[0].data(), images[1].data(), images[0].size() * sizeof(float)), 0);
  for (const Int32 index : g->threadIndices) {
    EXPECT_GE(index, 0);
    EXPECT_LT(index, 7);
  }
  EXPECT_FALSE(g->shaded.empty());
}

TEST_F(RenderTest, ProgressRisesToOneAndStopEndsTheRender) {
  Size(16, 24);
  Node* mat = Recording("wall");
  Wall(100.0, mat);
  hk::RenderOutput out;  // one output for every render: each frees what the last left
  {
    std::vector<double> seen;
    hk::RenderOptions options;
    options.threads = 3;
    options.progress = [&](double f) { seen.push_back(f); };
    ASSERT_EQ(Render(out, options), hk::RENDERRESULT_OK);
    ASSERT_NE(out.color, nullptr);
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
    EXPECT_GE(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);
  }
  struct Case {
    const char* name;
    bool before;       // the flag is set before the render starts
    Int32 stopAfter;   // else after this many shaded hits
  };
  for (const Case& k : {Case{"set before", true, 0}, Case{"set while rendering", false, 40}}) {
    SCOPED_TRACE(k.name);
    g->ends.clear();
    g->shades = 0;
    std::atomic<bool> stop{k.before};
    g->stop = &stop;
    mat->GetDataInstance().SetInt32(kStopAfter, k.stopAfter);
    std::vector<double> seen;
    hk::RenderOptions options;
    options.threads = 2;
    options.stop = &stop;
    options.progress = [&](double f) { seen.push_back(f); };
    EXPECT_EQ(Render(out, options), hk::RENDERRESULT_STOPPED);
    EXPECT_EQ(out.color, nullptr);
    EXPECT_EQ(g->ends, std::vector<std::string>{"wall"}) << "EndRender also after a stop";
    for (const double f : seen) EXPECT_LT(f, 1.0);
    EXPECT_LT(g->shades.load(), 16 * 24);
    g->stop = nullptr;
  }
}

TEST_F(RenderTest, PerHitCallsFollowTheFlagsInOrder) {
  Size(1, 1);
  Node* mat = Recording("m");
  Node* other = Recording("other");
  Wall(100.0, mat);
  Wall(300.0, mat);    // a second part with the same material: one BeginRender for both
  Wall(500.0, other);  // never reached by a ray, still begun and ended
  struct Case {
    UInt32 flags;
    std::vector<std::string> perHit;
  };
  const std::vector<Case> cases = {
      {0, {"m shade"}},
      {hk::MATERIALRENDER_PREPARE, {"m prepare", "m shade"}},
      {hk::MATERIALRENDER_OPACITY, {"m opacity", "m shade", "m transparency"}},
      {hk::MATERIALRENDER_PREPARE | hk::MATERIALRENDER_OPACITY | hk::MATERIALRENDER_NORMAL |
           hk::MATERIALRENDER_TANGENTS,
       {"m prepare", "m opacity", "m normal", "m shade", "m transparency"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << k.flags);
    g->Reset();
    mat->GetDataInstance().SetInt32(kFlags, Int32(k.flags));
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    std::vector<std::string> expected = {"m begin", "other begin"};
    expected.insert(expected.end(), k.perHit.begin(), k.perHit.end());
    expected.insert(expected.end(), {"m end", "other end"});
    EXPECT_EQ(g->calls, expected);
    ASSERT_EQ(g->starts.size(), 2u);
    EXPECT_EQ(g->starts[0].doc, doc_);
    EXPECT_EQ(g->starts[0].videoPosts, rs_);
    EXPECT_EQ(g->starts[0].threads, 2);
    EXPECT_EQ(hk::RenderThreadCount(g->starts[0]), 2);
    ExpectRGBA(At(out, 0, 0), Vector(1, 0, 0), 1.0, "the material's colour");
  }
}

TEST_F(RenderTest, OpacityAndCoverageLetTheSurfaceBehindThrough) {
  Size(1, 1);
  const Vector back{0.5, 0.25, 1.0};
  const Vector backLit = back * 1.1 + Vector(0.25);  // the default light, head-on
  Node* front = Recording("front", hk::MATERIALRENDER_OPACITY);
  front->GetDataInstance().SetVector(kColor, {0.0, 1.0, 0.0});
  Wall(100.0, front);
  Node* backWall = Wall(200.0, Standard(back));
  struct Case {
    double opacity, coverage;
    bool behind;  // the back wall is there
    Vector color;
    double alpha;
    std::vector<std::string> frontCalls;
    bool alphaChannel = true;  // RENDER_ALPHA
  };
  const std::vector<Case> cases = {
      {1.0, 1.0, true, {0, 1, 0}, 1.0, {"front opacity", "front shade", "front transparency"}},
      {0.0, 1.0, true, backLit, 1.0, {"front opacity"}},
      {-1.0, 1.0, true, backLit, 1.0, {"front opacity"}},
      {1.0, 0.5, true, Vector(0, 0.5, 0) + backLit * 0.5, 1.0,
       {"front opacity", "front shade", "front transparency"}},
      {1.0, 0.25, false, Vector(0, 0.25, 0), 0.25, {"front opacity", "front shade", "front transparency"}},
      // Without the alpha channel a partly covered pixel is marked covered.
      {1.0, 0.25, false, Vector(0, 0.25, 0), 1.0, {"front opacity", "front shade", "front transparency"}, false},
      {0.0, 1.0, false, Vector(0.0), 0.0, {"front opacity"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "opacity " << k.opacity << " coverage " << k.coverage << " alpha "
                                    << k.alphaChannel);
    g->Reset();
    Settings().SetBool(hk::RENDER_ALPHA, k.alphaChannel);
    front->GetDataInstance().SetFloat(kOpacity, k.opacity);
    front->GetDataInstance().SetFloat(kCoverage, k.coverage);
    backWall->SetEnabled(k.behind);
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    ExpectRGBA(At(out, 0, 0), k.color, k.alpha, "composited");
    std::vector<std::string> perHit(g->calls.begin() + 1, g->calls.end() - 1);
    EXPECT_EQ(perHit, k.frontCalls);
  }
}

TEST_F(RenderTest, HitCarriesThePointFrameAndCoordinates) {
  Size(16, 16);
  Node* mat = Recording("m");
  Node* wall = Wall(100.0, mat);  // 4000 wide: u changes by 200 / 16 / 4000 per pixel
  hk::RenderOutput out;
  ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
  ASSERT_EQ(g->shaded.size(), 256u);
  // Pixel (12, 4): centre ray (0.5625, 0.4375, 1) hits the wall at (56.25, 43.75, 100).
  const hk::HitData* hit = nullptr;
  const hk::RenderObject* object = nullptr;
  for (std::size_t i = 0; i < g->shaded.size(); ++i)
    if (std::fabs(g->shaded[i].p.x - 56.25) < 1e-6 && std::fabs(g->shaded[i].p.y - 43.75) < 1e-6) {
      hit = &g->shaded[i];
      object = &g->objects[i];
    }
  ASSERT_NE(hit, nullptr);
  EXPECT_NEAR(hit->p.z, 100.0, 1e-9);
  EXPECT_NEAR(Dot(hit->rayDirection, Unit({0.5625, 0.4375, 1.0})), 1.0, 1e-12);
  for (const Vector& v : {hit->gn, hit->n}) {
    EXPECT_NEAR(v.z, -1.0, 1e-12) << "facing out of the plane's front, towards the camera";
  }
  EXPECT_NEAR(hit->tangent.x, 1.0, 1e-9);    // +u along +X
  EXPECT_NEAR(hit->binormal.y, -1.0, 1e-9);  // +v down the picture
  EXPECT_NEAR(hit->uvw.x, 0.5 + 56.25 / 4000.0, 1e-9);
  EXPECT_NEAR(hit->uvw.y, 0.5 - 43.75 / 4000.0, 1e-9);
  EXPECT_NEAR(hit->delta.x, 12.5 / 4000.0, 1e-6);
  EXPECT_NEAR(hit->delta.y, 12.5 / 4000.0, 1e-6);
  EXPECT_EQ(hit->hasObject, 1);
  EXPECT_NE(hit->object, nullptr);
  EXPECT_EQ(object->object, wall);
  EXPECT_EQ(object->material, mat);
  EXPECT_EQ(object->textureTag, wall->GetTag(hk::TYPE_TEXTURE_TAG));
  EXPECT_EQ(object->mg, wall->GetMg());
  EXPECT_EQ(object->index, 0);
  EXPECT_EQ(hit->polygon, 0);
  EXPECT_EQ(hit->multipass, nullptr) << "not a multipass render";
  EXPECT_NE(hit->renderer, nullptr);
}

TEST_F(RenderTest, PolygonsAndSpheresCarryTheirOwnNormalsAndCoordinates) {
  Size(1, 1);
  Node* mat = Recording("m");
  {
    // A square tilted 45 degrees (normal (0, 1, 1) in its own space), stretched twice along
    // Y: only the inverse transpose keeps the shading normal on the geometric one.
    Node* quad = Node::Alloc(hk::TYPE_POLYGON, HK_HERE);
    hk::Container points, polys, poly, uvs, corners;
    const Vector p[4] = {{-100, -100, 100}, {100, -100, 100}, {100, 100, -100}, {-100, 100, -100}};
    const Vector uv[4] = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};
    for (Int32 i = 0; i < 4; ++i) {
      points.SetVector(i, p[i]);
      poly.SetInt32(i, i);
      corners.SetVector(i, uv[i]);
    }
    polys.SetContainer(0, poly);
    uvs.SetContainer(0, corners);
    quad->GetDataInstance().SetContainer(hk::POLYGON_POINTS, points);
    quad->GetDataInstance().SetContainer(hk::POLYGON_POLYS, polys);
    quad->GetDataInstance().SetContainer(hk::POLYGON_UVS, uvs);
    Matrix m;
    m.v2 = {0, 2, 0};
    m.off = {0, 0, 500};
    quad->SetMl(m);
    doc_->InsertObject(quad);
    Tag(quad, mat);
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    ASSERT_EQ(g->shaded.size(), 1u);
    const hk::HitData& hit = g->shaded[0];
    const Vector expected = Unit({0, 0.5, 1});  // (0, 1, 1) through the inverse transpose
    EXPECT_NEAR(Dot(hit.gn, expected), 1.0, 1e-12);
    EXPECT_NEAR(Dot(hit.n, expected), 1.0, 1e-12);
    EXPECT_NEAR(hit.uvw.x, 1.0, 1e-9);
    EXPECT_NEAR(hit.uvw.y, 0.5, 1e-9);
    EXPECT_NEAR(hit.tangent.x, 1.0, 1e-9);
    EXPECT_NEAR(Dot(hit.binormal, hit.n), 0.0, 1e-12);
    quad->Remove();
    Node::Free(quad);
  }
  {
    // A sphere off the axis: the centre ray meets it at (0, 0, 400 - sqrt(8700)), and the
    // smooth normal follows the radius more closely than the facet's.
    g->Reset();
    Node* ball = Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
    ball->SetMl(Along({0, 0, 1}, {30, 20, 400}));
    doc_->InsertObject(ball);
    Tag(ball, mat);
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    ASSERT_EQ(g->shaded.size(), 1u);
    const hk::HitData& hit = g->shaded[0];
    EXPECT_NEAR(hit.p.z, 400.0 - std::sqrt(8700.0), 0.5) << "on the 24 x 48 mesh";
    const Vector radial = Unit(hit.p - Vector(30, 20, 400));
    EXPECT_GT(Dot(hit.n, radial), 0.9999);
    EXPECT_GT(Dot(hit.n, radial), Dot(hit.gn, radial));
    EXPECT_LT(Dot(hit.n, Vector(0, 0, 1)), 0.0) << "out of the sphere, towards the camera";
  }
}

TEST_F(RenderTest, TextureTagsSplitObjectsAndMapCoordinates) {
  Size(1, 1);
  // A box at z 300 shows its -Z face (polygon 5) to the camera, centre uv (0.5, 0.5).
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tags;  // material, restriction
    std::string shadedBy;  // "" for the default material
  };
  const std::vector<Case> cases = {
      {"whole object", {{"a", ""}}, "a"},
      {"a later restricted tag wins on its polygons", {{"a", ""}, {"b", "front"}}, "b"},
      {"a later whole tag covers an earlier restricted one", {{"b", "front"}, {"a", ""}}, "a"},
      {"restricted to other polygons: the untagged rest", {{"b", "sides"}}, ""},
      {"a selection no tag has lays nothing", {{"b", "missing"}}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g->Reset();
    for (Node* o : std::vector<Node*>(doc_->Objects()))
      if (o != camera_) {
        o->Remove();
        Node::Free(o);
      }
    for (Node* m : std::vector<Node*>(doc_->Materials())) {
      m->Remove();
      Node::Free(m);
    }
    Node* box = Node::Alloc(hk::TYPE_BOX, HK_HERE);
    box->SetMl(Along({0, 0, 1}, {0, 0, 300}));
    doc_->InsertObject(box);
    for (const auto& [name, polys] : std::vector<std::pair<std::string, std::vector<Int32>>>{{"front", {5}},
                                                                                             {"sides", {0, 1}}}) {
      Node* sel = Node::Alloc(hk::TYPE_SELECTION_TAG, HK_HERE);
      sel->SetName(hk::String(name));
      hk::Container list;
      for (std::size_t i = 0; i < polys.size(); ++i) list.SetInt32(Int32(i), polys[i]);
      sel->GetDataInstance().SetContainer(hk::SELECTIONTAG_POLYGONS, list);
      box->InsertTag(sel);
    }
    for (const auto& [material, restriction] : k.tags) {
      Node* tag = Tag(box, Recording(material), restriction);
      tag->GetDataInstance().SetFloat(hk::TEXTURETAG_TILES_U, 4.0);
      tag->GetDataInstance().SetFloat(hk::TEXTURETAG_TILES_V, 2.0);
      tag->GetDataInstance().SetFloat(hk::TEXTURETAG_OFFSET_U, 0.25);
      tag->GetDataInstance().SetFloat(hk::TEXTURETAG_OFFSET_V, -0.5);
    }
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    if (k.shadedBy.empty()) {
      EXPECT_TRUE(g->shaded.empty());
      const double grey = 0.7 * 1.1 + 0.25;  // the plain material's grey under the default light
      ExpectRGBA(At(out, 0, 0), Vector(grey), 1.0, "default material");
      continue;
    }
    ASSERT_EQ(g->shaded.size(), 1u);
    EXPECT_EQ(g->shadedBy[0], k.shadedBy);
    EXPECT_EQ(g->shaded[0].polygon, 5);
    EXPECT_NEAR(g->shaded[0].uvw.x, 0.5 * 4.0 + 0.25, 1e-9);
    EXPECT_NEAR(g->shaded[0].uvw.y, 0.5 * 2.0 - 0.5, 1e-9);
  }
}

TEST_F(RenderTest, VideoPostSuppliesCameraRays) {
  Size(2, 2);
  Wall(100.0, Standard({1, 0, 0}));
  Wall(-100.0, Standard({0, 0, 1}));  // behind the camera; its front faces away, lit from both sides
  Light(hk::LIGHT_TYPE_DISTANT, Matrix());
  Light(hk::LIGHT_TYPE_DISTANT, Along({0, 0, -1}));
  struct Case {
    const char* name;
    bool answer, wantRays, disabled;
    bool fromBehind;
  };
  const std::vector<Case> cases = {
      {"the post's rays", true, true, false, true},
      {"the post answers false: the camera's rays", false, true, false, false},
      {"the post does not ask", true, false, false, false},
      {"switched off", true, true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Node* vp = RayPostNode();
    vp->GetDataInstance().SetBool(kAnswer, k.answer);
    vp->GetDataInstance().SetBool(kWantRays, k.wantRays);
    if (k.disabled) vp->SetBit(hk::NBIT_DISABLED);
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    const Pixel p = At(out, 1, 0);
    EXPECT_GT(k.fromBehind ? p[2] : p[0], 0.5f);
    EXPECT_LT(k.fromBehind ? p[0] : p[2], 0.5f);
    auto* post = vp->GetNodeDataAs<RayPost>();
    if (k.wantRays && !k.disabled) {
      std::vector<Vector> sorted = post->positions;
      std::sort(sorted.begin(), sorted.end(), [](const Vector& a, const Vector& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
      });
      EXPECT_EQ(sorted, (std::vector<Vector>{{0.5, 0.5, 0}, {1.5, 0.5, 0}, {0.5, 1.5, 0}, {1.5, 1.5, 0}}));
    } else {
      EXPECT_TRUE(post->positions.empty());
    }
    vp->Remove();
    Node::Free(vp);
  }
}

TEST_F(RenderTest, MultipassRecordAndLayers) {
  Size(4, 4);
  Settings().SetInt32(hk::RENDER_MULTIPASS_ALWAYS, 1);
  Settings().SetInt32(hk::RENDER_MULTIPASS_CHANNELS, 4);
  const Vector c{0.5, 0.25, 1.0};
  Wall(100.0, Recording("m", hk::MATERIALRENDER_MULTIPASS), -1000.0, 2000.0);  // left half
  Wall(100.0, Standard(c), 1000.0, 2000.0);                                   // right half
  Light(hk::LIGHT_TYPE_DISTANT, Matrix());
  Light(hk::LIGHT_TYPE_DISTANT, Along({0, 0, -1}));  // from behind: adds nothing to the front
  hk::RenderOutput out;
  ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);

  ASSERT_FALSE(g->records.empty());
  const hk::MultipassRecord& r = g->records.front();
  EXPECT_EQ(r.lightCount, 2);
  EXPECT_EQ(r.channelCount, 4);
  EXPECT_EQ(r.diffuseSumMode, hk::MULTIPASS_SUM_MATERIAL);
  EXPECT_EQ(r.specularSumMode, hk::MULTIPASS_SUM_MATERIAL);
  EXPECT_EQ(r.shadowSumMode, hk::MULTIPASS_SUM_MATERIAL);
  for (auto* p : {r.lightDiffuse, r.lightSpecular, r.lightShadow}) EXPECT_NE(p, nullptr);

  std::vector<std::string> names;
  for (const hk::RenderLayer& l : out.layers) {
    names.push_back(l.name);
    EXPECT_EQ(l.image->GetBt(), 96);
  }
  const std::vector<std::string> expected = {
      "diffuse", "specular", "shadow", "material color", "uvw", "normal", "diffuse total", "alpha", "alpha shadow",
      "light 0 diffuse", "light 0 specular", "light 0 shadow", "light 1 diffuse", "light 1 specular",
      "light 1 shadow", "channels 0..2", "channels 3..3"};
  EXPECT_EQ(names, expected);

  struct Probe {
    const char* layer;
    Int32 x;
    Vector value;
  };
  const std::vector<Probe> probes = {
      {"channels 0..2", 0, {0.1, 0.2, 0.3}},
      {"channels 3..3", 0, {0.4, 0.0, 0.0}},
      {"light 1 diffuse", 0, {1, 2, 3}},
      {"diffuse", 0, {0.5, 0.25, 0.125}},
      {"light 0 diffuse", 0, {0, 0, 0}},  // the material left it
      {"diffuse", 3, c},                  // the default material: c x n.l, n.l 1 at the centre
      {"material color", 3, c},
      {"light 0 diffuse", 3, c},
      {"light 1 diffuse", 3, {0, 0, 0}},
      {"alpha", 3, {1, 1, 1}},
  };
  for (const Probe& p : probes) {
    const hk::RenderLayer* layer = Layer(out, p.layer);
    ASSERT_NE(layer, nullptr) << p.layer;
    float px[3] = {-1, -1, -1};
    ASSERT_TRUE(layer->image->GetPixelCnt(p.x, 1, 1, px, hk::PIXELFORMAT_RGB_F32));
    const double tol = p.x == 3 ? 2e-2 : kTol;  // off the centre n.l falls a little
    EXPECT_NEAR(px[0], p.value.x, tol) << p.layer << " at " << p.x;
    EXPECT_NEAR(px[1], p.value.y, tol) << p.layer << " at " << p.x;
    EXPECT_NEAR(px[2], p.value.z, tol) << p.layer << " at " << p.x;
  }
}

// A video post's user layer is written only while the render settings' multi-pass output
// is on. The settings copy tells the post whether it is; handed back off it leaves the
// layer out, handed back on where the output is off it adds none, and the console says
// why the layer is missing.
TEST_F(RenderTest, UserLayersFollowTheRenderSettingsMultipassOutputNotTheCopy) {
  const struct {
    const char* name;
    Int32 always;  // turns the output on without the switch and its post
    bool handBack, written;
  } cases[] = {
      {"output on, handed back on", 1, true, true},
      {"output on, handed back off", 1, false, false},
      {"output off, handed back on", 0, true, false},
      {"output off, handed back off", 0, false, false},
  };
  Size(4, 4);
  Wall(100.0, Standard({0.5, 0.5, 0.5}));
  Node* vp = Node::Alloc(kLayerPost, HK_HERE);
  rs_->InsertUnder(vp);
  auto* post = vp->GetNodeDataAs<LayerPost>();
  const std::string line =
      "Render: 1 layer asked for by the video posts not written: the render settings' multi-pass output is off";
  for (const auto& c : cases) {
    Settings().SetInt32(hk::RENDER_MULTIPASS_ALWAYS, c.always);
    post->handBack = c.handBack;
    hk::ClearRecords();
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK) << c.name;
    EXPECT_EQ(post->given, c.always != 0) << c.name;
    const bool written = std::any_of(out.layers.begin(), out.layers.end(),
                                     [](const hk::RenderLayer& l) { return l.user && l.name == "probe"; });
    EXPECT_EQ(written, c.written) << c.name;
    const auto& console = hk::GetRecords().console;
    EXPECT_EQ(std::count(console.begin(), console.end(), line), c.always ? 0 : 1) << c.name;
  }
}

// The render settings' multi-pass switch counts only with the host's multi-pass video
// post under them, switched on and still saying what it is; the "always" value alone
// suffices. The renderer and the settings copy a video post reads agree.
TEST_F(RenderTest, MultipassOutputFollowsTheSwitchAndTheMultipassPost) {
  struct Case {
    const char* name;
    bool multipassSwitch, post, postOff;
    Int32 kind, always;
    bool on;
  };
  const Case cases[] = {
      {"nothing", false, false, false, 12, 0, false},
      {"switch without post", true, false, false, 12, 0, false},
      {"post without switch", false, true, false, 12, 0, false},
      {"switch and post", true, true, false, 12, 0, true},
      {"post switched off", true, true, true, 12, 0, false},
      {"post of another kind", true, true, false, 3, 0, false},
      {"always", false, false, false, 12, 1, true},
  };
  Size(2, 2);
  Wall(100.0, Standard({0.5, 0.5, 0.5}));
  for (const Case& c : cases) {
    Settings().SetBool(hk::RENDER_MULTIPASS, c.multipassSwitch);
    Settings().SetInt32(hk::RENDER_MULTIPASS_ALWAYS, c.always);
    Node* post = nullptr;
    if (c.post) {
      post = Node::Alloc(hk::TYPE_MULTIPASS_VIDEOPOST, HK_HERE);
      ASSERT_NE(post, nullptr);
      EXPECT_EQ(post->GetKind(), hk::NODEKIND_VIDEOPOST);
      EXPECT_EQ(post->GetDataInstance().GetInt32(hk::MULTIPASSPOST_KIND), hk::MULTIPASSPOST_KIND_MULTIPASS);
      post->GetDataInstance().SetInt32(hk::MULTIPASSPOST_KIND, c.kind);
      if (c.postOff) post->SetBit(hk::NBIT_DISABLED);
      rs_->InsertUnder(post);
    }
    EXPECT_EQ(hk::MultipassOutputOn(rs_), c.on) << c.name;
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK) << c.name;
    EXPECT_EQ(!out.layers.empty(), c.on) << c.name;
    if (post) {
      post->Remove();
      Node::Free(post);
    }
  }
  EXPECT_FALSE(hk::MultipassOutputOn(nullptr));
}

TEST_F(RenderTest, ChannelCountIsBoundedAndSaidOnTheConsole) {
  struct Case {
    Int32 asked, kept;
    const char* line;  // the console's line, empty for none
  };
  const Case cases[] = {
      {-5, 0, ""},
      {hk::RENDER_MAX_MULTIPASS_CHANNELS, hk::RENDER_MAX_MULTIPASS_CHANNELS, ""},
      {2147483647, hk::RENDER_MAX_MULTIPASS_CHANNELS,
       "Render: 2147483647 multipass channels asked for, 1024 kept (the most a 8 x 4 render keeps)"},
  };
  Size(8, 4);
  Settings().SetInt32(hk::RENDER_MULTIPASS_ALWAYS, 1);
  Wall(100.0, Recording("m", hk::MATERIALRENDER_MULTIPASS));
  Light(hk::LIGHT_TYPE_DISTANT, Matrix());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    g->Reset();
    hk::ClearRecords();
    Settings().SetInt32(hk::RENDER_MULTIPASS_CHANNELS, c.asked);
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    ASSERT_FALSE(g->records.empty());
    EXPECT_EQ(g->records.front().channelCount, c.kept);
    // Nine single layers, three for the light, the channels in threes.
    EXPECT_EQ(out.layers.size(), std::size_t(9 + 3 + (c.kept + 2) / 3));
    if (c.kept > 0) {
      const std::string last = "channels " + std::to_string(c.kept - 1) + ".." + std::to_string(c.kept - 1);
      EXPECT_EQ(out.layers.back().name, last);
      float px[3] = {};
      ASSERT_TRUE(out.layers.back().image->GetPixelCnt(4, 2, 1, px, hk::PIXELFORMAT_RGB_F32));
      EXPECT_NEAR(px[0], 0.1 * c.kept, 1e-3) << "the material's last channel arrives";
    }
    const std::vector<std::string>& console = hk::GetRecords().console;
    if (*c.line) {
      ASSERT_EQ(console.size(), 1u);
      EXPECT_EQ(console[0], c.line);
    } else {
      EXPECT_TRUE(console.empty());
    }
  }
}

TEST_F(RenderTest, LightTablesCarryExclusionsPerPart) {
  Size(2, 1);
  Node* left = Wall(100.0, Recording("left"), -1000.0, 2000.0);
  Wall(100.0, Recording("right"), 1000.0, 2000.0);
  Node* light = Light(hk::LIGHT_TYPE_DISTANT, Matrix(), Vector(1.0), 1.0, true);
  Light(hk::LIGHT_TYPE_POINT, Matrix());
  hk::Container list;
  list.SetLink(0, left);
  light->GetDataInstance().SetContainer(hk::LIGHT_EXCLUDE, list);
  hk::RenderOutput out;
  ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
  ASSERT_EQ(g->shaded.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const bool excluded = g->shadedBy[i] == "left";
    SCOPED_TRACE(g->shadedBy[i]);
    EXPECT_EQ(g->lightCounts[i], 2);
    EXPECT_EQ(g->flagBytes[i], excluded ? hk::LIGHTOBJECT_ALL : 0);
    EXPECT_EQ(g->illuminated[i], excluded ? 0 : 1);
    EXPECT_EQ(g->shadows[i], Vector(0.0)) << "nothing blocks the light";
  }
}

TEST_F(RenderTest, FailuresAnswerAndReleaseEverything) {
  struct Case {
    const char* name;
    std::function<void(RenderTest&)> setup;
    Int32 result;
    std::vector<std::string> ends;
    std::string console;
  };
  const std::vector<Case> cases = {
      {"no camera",
       [](RenderTest& t) {
         t.camera_->Remove();
         Node::Free(t.camera_);
       },
       hk::RENDERRESULT_NOCAMERA, {}, ""},
      {"zero width", [](RenderTest& t) { t.Size(0, 4); }, hk::RENDERRESULT_BADSIZE, {}, ""},
      {"a material refuses",
       [](RenderTest& t) {
         t.Wall(100.0, t.Recording("fine"));
         Node* bad = t.Recording("broken");
         bad->GetDataInstance().SetInt32(kBegin, 7);
         t.Wall(200.0, bad);
       },
       hk::RENDERRESULT_MATERIAL, {"fine"}, "broken"},
      {"a material is out of memory",
       [](RenderTest& t) {
         t.Wall(100.0, t.Recording("fine"));
         Node* bad = t.Recording("starved");
         bad->GetDataInstance().SetInt32(kBegin, hk::MATERIALINIT_OUTOFMEMORY);
         t.Wall(200.0, bad);
       },
       hk::RENDERRESULT_OUTOFMEMORY, {"fine"}, "starved"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    hk::Document::Free(doc_);
    g->Reset();
    hk::ClearRecords();
    doc_ = hk::Document::Alloc(HK_HERE);
    rs_ = doc_->GetActiveRenderSettings();
    Size(4, 4);
    camera_ = Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
    doc_->InsertObject(camera_);
    k.setup(*this);
    hk::RenderOutput out;
    EXPECT_EQ(Render(out), k.result);
    EXPECT_EQ(out.color, nullptr);
    EXPECT_TRUE(out.layers.empty());
    EXPECT_EQ(g->ends, k.ends);
    if (!k.console.empty()) {
      ASSERT_FALSE(hk::GetRecords().console.empty());
      EXPECT_NE(hk::GetRecords().console.back().find(k.console), std::string::npos);
    }
  }
}

// Out of memory: the render answers so and the console names what did not fit. In a child
// process whose address space is capped a little above what it holds, an 8000 x 8000
// picture (1 GB) cannot be had.
TEST_F(RenderTest, RunningOutOfMemoryNamesWhatWasBeingBuilt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need the address space the cap takes away";
#else
  Size(8000, 8000);
  Wall(1000.0);
  auto capped = [&] {
    qwtest::capAddressSpace(std::uint64_t(512) << 20);
    hk::RenderOutput out;
    const Int32 answer = Render(out);
    const std::vector<std::string>& console = hk::GetRecords().console;
    std::fprintf(stderr, "answer %d: %s\n", answer, console.empty() ? "" : console.back().c_str());
    std::_Exit(answer == hk::RENDERRESULT_OUTOFMEMORY ? 0 : 1);
  };
  EXPECT_EXIT(capped(), testing::ExitedWithCode(0),
              "answer 1: Render: out of memory building the picture and its layers \\(8000 x 8000\\)");
#endif
}

// A render thread that runs out of memory ends the render as out of memory, never the
// process: every worker stops, the materials that began are ended, no picture is left,
// and the console says what did not fit. Early, at once, and part way through.
TEST_F(RenderTest, ARenderThreadOutOfMemoryEndsTheRender) {
  Size(8, 8);
  Wall(100.0, Recording("wall"));
  for (long k : {0L, 2L, 8L}) {
    SCOPED_TRACE(k);
    g->ends.clear();
    hk::RenderOutput out;
    qwtest::ThrowOnOtherThreadsAfter(k);
    const Int32 answer = Render(out);
    const bool fired = !qwtest::OtherThreadsThrowPending();
    qwtest::ThrowOnOtherThreadsAfter(-1);
    ASSERT_TRUE(fired);
    EXPECT_EQ(answer, hk::RENDERRESULT_OUTOFMEMORY);
    EXPECT_EQ(out.color, nullptr);
    EXPECT_TRUE(out.layers.empty());
    EXPECT_EQ(g->ends, std::vector<std::string>{"wall"});
    ASSERT_FALSE(hk::GetRecords().console.empty());
    EXPECT_EQ(hk::GetRecords().console.back(), "Render: out of memory building the rows of the picture (8 x 8)");
  }
  hk::RenderOutput out;
  EXPECT_EQ(Render(out), hk::RENDERRESULT_OK) << "the next render is whole";
}

TEST_F(RenderTest, DefaultAnswerShadesWithTheHostMaterial) {
  Size(1, 1);
  Node* mat = Recording("asks for the default", hk::MATERIALRENDER_OPACITY);
  mat->GetDataInstance().SetInt32(kBegin, hk::MATERIALINIT_DEFAULT);
  Wall(100.0, mat);
  hk::RenderOutput out;
  ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
  EXPECT_EQ(g->calls, std::vector<std::string>{"asks for the default begin"}) << "no per-hit calls, no EndRender";
  ExpectRGBA(At(out, 0, 0), Vector(0.7 * 1.1 + 0.25), 1.0, "plain grey");
}

TEST_F(RenderTest, StandardMaterialSamplesItsColourShaderAtTheHit) {
  Size(2, 1);
  Node* mat = Standard({0, 1, 0});
  Node* checker = Node::Alloc(hk::TYPE_CHECKER_SHADER, HK_HERE);
  checker->GetDataInstance().SetVector(hk::CHECKERSHADER_COLOR1, {1, 0, 0});
  checker->GetDataInstance().SetVector(hk::CHECKERSHADER_COLOR2, {0, 0, 1});
  checker->GetDataInstance().SetFloat(hk::CHECKERSHADER_SCALE, 2.0);
  mat->InsertUnder(checker);
  mat->GetDataInstance().SetLink(hk::STANDARD_COLOR_SHADER, checker);
  // 400 wide at z 100: the left pixel's centre sees u 0.375, the right one u 0.625; raised
  // by 500, so v is 0.625, clear of a square's edge.
  Node* wall = Wall(100.0, mat, 0.0, 400.0);
  Matrix m = wall->GetMl();
  m.off.y = 500.0;
  wall->SetMl(m);
  hk::RenderOutput out;
  ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
  const Pixel l = At(out, 0, 0), r = At(out, 1, 0);
  // Squares (0, 1) and (1, 1): the second colour on the left, the first on the right, each
  // 1.1 x its colour plus the same white highlight; the flat green is not used.
  EXPECT_NEAR(l[2] - l[1], 1.1, kTol);
  EXPECT_NEAR(l[0] - l[1], 0.0, kTol);
  EXPECT_NEAR(r[0] - r[1], 1.1, kTol);
  EXPECT_NEAR(r[2] - r[1], 0.0, kTol);
}

// A sphere of radius 100 at z 250 before the camera (90 degrees wide, 160 x 160 pixels),
// lit by a shadowing distant light across the view at a few slants: n.l grows with x along
// every row. Shadow rays that left the flat triangles shaded pixels of the smoothly lit
// side in a staircase along the facets, and not their neighbours.
TEST_F(RenderTest, ShadowTerminatorOfASmoothSphereRisesMonotonicallyAlongEveryRow) {
  constexpr Int32 kSide = 160;
  constexpr double kRadius = 100.0, kDepth = 250.0;
  Size(kSide, kSide);
  Node* ball = Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  ball->SetMl(Along({0, 0, 1}, {0, 0, kDepth}));
  doc_->InsertObject(ball);
  const Vector c{0.8, 0.8, 0.8};
  Tag(ball, Standard(c));
  for (const double slant : {20.0, 30.0, 50.0}) {
    SCOPED_TRACE(testing::Message() << "light " << slant << " degrees above the horizontal");
    const Vector towards{std::cos(slant * kPi / 180), std::sin(slant * kPi / 180), 0.0};
    Node* light = Light(hk::LIGHT_TYPE_DISTANT, Along(towards * -1.0), Vector(1.0), 1.0, true);
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    // Per row, left to right: the pixels whose smooth n.l lies within 0.3 of the
    // terminator (away from the outline); the falls of brightness from one to the next,
    // and the pixels left at the ambient level where the smooth surface faces the light.
    Int32 rows = 0, jagged = 0, dark = 0;
    double worst = 0.0;
    for (Int32 y = 0; y < kSide; ++y) {
      float previous = -1.0f;
      double fall = 0.0;
      for (Int32 x = 0; x < kSide; ++x) {
        const Vector d = Unit({2.0 * (x + 0.5) / kSide - 1.0, 1.0 - 2.0 * (y + 0.5) / kSide, 1.0});
        const double b = Dot(d, {0, 0, kDepth}), disc = b * b - (kDepth * kDepth - kRadius * kRadius);
        if (disc <= 0.0) continue;
        const Vector n = (d * (b - std::sqrt(disc)) - Vector(0, 0, kDepth)) * (1.0 / kRadius);
        const double nl = Dot(n, towards);
        if (std::fabs(nl) > 0.3 || n.z > -0.3) continue;
        const Pixel px = At(out, x, y);
        // Seen askew, the facets' outline lies a little inside the true sphere's: a ray that
        // grazes the sphere can pass beside them.
        if (px[3] == 0.0f) continue;
        if (nl > 0.01 && px[0] < c.x * 0.1 + 1e-4) ++dark;
        if (previous >= 0.0f) fall = std::max(fall, double(previous - px[0]));
        previous = px[0];
      }
      if (previous < 0.0f) continue;
      ++rows;
      worst = std::max(worst, fall);
      if (fall > 5e-3) ++jagged;  // more than the wobble of interpolated normals
    }
    EXPECT_GT(rows, kSide / 3);
    EXPECT_EQ(jagged, 0) << "rows whose brightness falls across the terminator; largest fall " << worst;
    EXPECT_EQ(dark, 0) << "pixels facing the light left in the facets' own shadow";
    light->Remove();
    Node::Free(light);
  }
}

// Contact shadows stay: a sheet lying on the sphere's top (its pole touches it) hides the
// sphere from a light straight above, right up to the point where they touch. The sheet
// lets camera rays through (opacity 0), so the camera above sees the sphere's top under it;
// shadow rays stop at every surface.
TEST_F(RenderTest, ASheetRestingOnASphereShadowsItRightUpToTheContact) {
  constexpr Int32 kSide = 64;
  Size(kSide, kSide);
  camera_->SetMl(Along({0, -1, 0}, {0, 160, 0}));
  Node* ball = Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  doc_->InsertObject(ball);
  const Vector c{0.8, 0.8, 0.8};
  Tag(ball, Standard(c));
  Light(hk::LIGHT_TYPE_DISTANT, Along({0, -1, 0}), Vector(1.0), 1.0, true);
  for (const bool sheet : {false, true}) {
    SCOPED_TRACE(sheet ? "under the sheet" : "open");
    if (sheet) {
      Node* glass = Recording("glass", hk::MATERIALRENDER_OPACITY);
      glass->GetDataInstance().SetFloat(kOpacity, 0.0);
      Node* p = Node::Alloc(hk::TYPE_PLANE, HK_HERE);
      p->SetMl(Along({0, 0, 1}, {0, 100, 0}));
      p->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 400.0);
      p->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 400.0);
      doc_->InsertObject(p);
      Tag(p, glass);
    }
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    // The sphere's top fills the middle of the picture; its pole, the contact, at the centre.
    for (Int32 y = kSide / 2 - 6; y < kSide / 2 + 6; ++y)
      for (Int32 x = kSide / 2 - 6; x < kSide / 2 + 6; ++x) {
        const float v = At(out, x, y)[0];
        if (sheet)
          EXPECT_NEAR(v, c.x * 0.1, 1e-4) << "shadowed at " << x << ", " << y;
        else
          EXPECT_GT(v, c.x) << "lit at " << x << ", " << y;
      }
  }
}

// No ray slips through a closed mesh: rays aimed right at the corners and the middles of
// the edges its triangles share, from points inside and from points outside on the line
// through them (so that the aimed point is the first surface on the way; the meshes are
// convex), near, far, and so far that only box tests which allow for their own rounding
// keep them, all meet the surface there. The host's sphere and box, as they come and
// turned and stretched.
TEST_F(RenderTest, RaysAimedAtSharedEdgesAndCornersOfClosedMeshesMeetThem) {
  Matrix stretched = Along({1, 2, 3}, {40, -70, 900});
  stretched.v1 = stretched.v1 * 1.7;
  stretched.v3 = stretched.v3 * 0.6;
  struct Case {
    const char* name;
    Int32 type;
    Matrix mg;
  };
  const Case cases[] = {
      {"sphere", hk::TYPE_SPHERE, Matrix()},
      {"turned and stretched sphere", hk::TYPE_SPHERE, stretched},
      {"box", hk::TYPE_BOX, Matrix()},
      {"turned and stretched box", hk::TYPE_BOX, stretched},
  };
  // Points inside either object (its own space) that the rays leave from or aim through.
  const Vector inside[] = {{0, 0, 0}, {31, -17, 9}, {-26, 38, -41}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Node* obj = Node::Alloc(k.type, HK_HERE);
    obj->SetMl(k.mg);
    doc_->InsertObject(obj);
    std::vector<AimPost::Aim> aims;
    for (const Vector& at : CornersAndEdgeMiddles(obj)) {
      for (const Vector& q : inside) {
        const Vector from = Placed(k.mg, q);
        aims.push_back({from, at});
        aims.push_back({at + (at - from) * 2.0, at});
      }
      aims.push_back({at + (at - k.mg.off) * 1e6, at});
      aims.push_back({at + (at - k.mg.off) * 1e10, at});
    }
    Node* vp = Aiming(aims);
    hk::RenderOutput out;
    ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
    const auto& firsts = vp->GetNodeDataAs<AimPost>()->firsts;
    Int32 missed = 0;
    std::ostringstream first;
    for (std::size_t i = 0; i < aims.size(); ++i) {
      const AimPost::Aim& a = aims[i];
      const AimPost::First& f = firsts[i];
      // As near as the rounding of a ray that long lets it come.
      if (f.hit && Len(f.p - a.at) <= 1e-12 * (100.0 + Len(a.at - a.from))) continue;
      if (missed++ == 0)
        first << "from (" << a.from.x << ", " << a.from.y << ", " << a.from.z << ") at (" << a.at.x << ", " << a.at.y
              << ", " << a.at.z << "): " << (f.hit ? "met a surface elsewhere" : "met nothing");
    }
    EXPECT_EQ(missed, 0) << "rays of " << aims.size() << " that missed; the first " << first.str();
    vp->Remove();
    Node::Free(vp);
    obj->Remove();
    Node::Free(obj);
  }
}

// Shadow rays meet shared edges as camera rays do: a bumpy sheet of triangles between a
// distant light and a wall it shines on head-on, all turned askew; the wall's points
// straight behind the sheet's inner corners and edge middles (along the light), seen from
// between sheet and wall, are all in the sheet's shadow.
TEST_F(RenderTest, ShadowRaysThroughSharedEdgesAndCornersAreBlocked) {
  constexpr Int32 kGrid = 12;
  constexpr double kHalf = 100.0, kWall = 300.0;
  const Matrix turn = Along({1, 2, 3});
  Node* sheet = Node::Alloc(hk::TYPE_POLYGON, HK_HERE);
  {
    hk::Container points, polys;
    for (Int32 j = 0; j <= kGrid; ++j)
      for (Int32 i = 0; i <= kGrid; ++i)
        points.SetVector(j * (kGrid + 1) + i, {-kHalf + 2.0 * kHalf * i / kGrid, -kHalf + 2.0 * kHalf * j / kGrid,
                                               15.0 * std::sin(0.9 * i + 0.4) * std::cos(0.7 * j - 0.2)});
    for (Int32 j = 0; j < kGrid; ++j)
      for (Int32 i = 0; i < kGrid; ++i) {
        const Int32 a = j * (kGrid + 1) + i;
        hk::Container q;
        q.SetInt32(0, a);
        q.SetInt32(1, a + 1);
        q.SetInt32(2, a + kGrid + 2);
        q.SetInt32(3, a + kGrid + 1);
        polys.SetContainer(j * kGrid + i, q);
      }
    sheet->SetParameter(hk::POLYGON_POINTS, points);
    sheet->SetParameter(hk::POLYGON_POLYS, polys);
  }
  sheet->SetMl(turn);
  doc_->InsertObject(sheet);
  const Vector c{0.5, 0.5, 0.5};
  Node* wall = Wall(kWall, Standard(c));
  Matrix wm = turn;  // the plane's up (its front) towards the sheet
  wm.v2 = turn.v3 * -1.0;
  wm.v3 = turn.v2;
  wm.off = turn.v3 * kWall;
  wall->SetMl(wm);
  const Vector along = Unit(turn.v3);  // where the light shines
  Light(hk::LIGHT_TYPE_DISTANT, Along(along), Vector(1.0), 1.0, true);
  std::vector<AimPost::Aim> aims;
  for (const Vector& e : CornersAndEdgeMiddles(sheet))
    if (std::fabs(Dot(e, turn.v1)) < kHalf - 1.0 && std::fabs(Dot(e, turn.v2)) < kHalf - 1.0)
      aims.push_back({turn.v3 * 250.0, e + along * (kWall - Dot(e, along))});
  Aiming(aims);
  hk::RenderOutput out;
  ASSERT_EQ(Render(out), hk::RENDERRESULT_OK);
  // Some of these points lie on the wall's own diagonal, an edge its two triangles share.
  Int32 unseen = 0, lit = 0;
  for (std::size_t i = 0; i < aims.size(); ++i) {
    const Pixel px = At(out, Int32(i % 256), Int32(i / 256));
    if (px[3] != 1.0f) ++unseen;
    else if (px[0] > c.x * 0.1 + 1e-4) ++lit;  // lit, it shows c x 1.1 and more
  }
  EXPECT_EQ(unseen, 0) << "wall points of " << aims.size() << " that the camera rays missed";
  EXPECT_EQ(lit, 0) << "wall points of " << aims.size() << " that the light reached through the sheet";
}

TEST_F(RenderTest, ScriptedHitAnswersTheRenderServices) {
  hk::HitData hit;
  hit.tangent = {1, 0, 0.5};
  hit.binormal = {0.3, 1, 0};
  EXPECT_EQ(hk::RenderThreadIndex(&hit), 0) << "no render, no script";
  EXPECT_EQ(hk::RenderLightCount(&hit), 0);

  hk::RenderObject object;
  object.index = 1;
  const hk::UInt8 flags[2] = {0, hk::LIGHTOBJECT_NO_ILLUMINATION};
  const Vector red{1, 0, 0};
  hk::testing::HitScript script;
  script.thread = 3;
  hk::RenderLight distant;
  distant.type = hk::LIGHT_TYPE_DISTANT;
  distant.color = {2, 2, 2};
  distant.direction = {0, 0, 1};
  distant.shadowColor = &red;
  hk::RenderLight spot;
  spot.type = hk::LIGHT_TYPE_SPOT;
  spot.color = {1, 1, 1};
  spot.position = {0, 0, -100};
  spot.direction = {1, 0, 0};  // pointing away from the origin
  hk::RenderLight excluding = distant;
  excluding.objectFlags = flags;
  excluding.objectFlagCount = 2;
  script.lights = {distant, spot, excluding};
  script.shadows = {Vector(0.25)};
  hk::testing::AttachHitScript(&hit, &script);
  hit.object = &object;
  hit.hasObject = 1;

  EXPECT_EQ(hk::RenderThreadIndex(&hit), 3);
  EXPECT_EQ(hk::RenderLightCount(&hit), 3);
  EXPECT_EQ(hk::RenderGetLight(&hit, 1), &script.lights[1]);
  EXPECT_EQ(hk::RenderGetLight(&hit, 3), nullptr);

  Vector color, towards;
  const hk::RenderLight* l0 = hk::RenderGetLight(&hit, 0);
  ASSERT_TRUE(hk::RenderIlluminate(&hit, l0, Vector(), color, towards, hk::ILLUMINATE_UNSHADOWED));
  EXPECT_EQ(color, Vector(2, 2, 2));
  EXPECT_EQ(towards, Vector(0, 0, -1));
  ASSERT_TRUE(hk::RenderIlluminate(&hit, l0, Vector(), color, towards, 0));
  // A quarter in shadow, and the shadow is red: 2 x (0.75 + 0.25 x red).
  EXPECT_EQ(color, Vector(2.0, 1.5, 1.5));
  EXPECT_EQ(hk::RenderLightShadow(&hit, l0, Vector(), 0), Vector(0.25));
  EXPECT_FALSE(hk::RenderIlluminate(&hit, hk::RenderGetLight(&hit, 1), Vector(), color, towards, 0))
      << "outside the cone";
  EXPECT_EQ(color, Vector());
  EXPECT_EQ(hk::RenderLightShadow(&hit, hk::RenderGetLight(&hit, 1), Vector(), 0), Vector()) << "nothing scripted";
  EXPECT_FALSE(hk::RenderIlluminate(&hit, hk::RenderGetLight(&hit, 2), Vector(), color, towards, 0))
      << "the object is left out";

  Vector t, b;
  hk::RenderGetTangents(&hit, Vector(), {0, 0, 1}, {0, 0, 1}, t, b);
  EXPECT_NEAR(t.x, 1.0, 1e-12);
  EXPECT_NEAR(t.z, 0.0, 1e-12);
  EXPECT_NEAR(b.y, 1.0, 1e-12);
  EXPECT_NEAR(b.x, 0.0, 1e-12);

  hk::testing::AttachHitScript(&hit, nullptr);
  EXPECT_EQ(hk::RenderThreadIndex(&hit), 0);
  EXPECT_EQ(hk::RenderLightCount(&hit), 0);
}

}  // namespace
