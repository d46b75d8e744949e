// A small viewport with the post effect in the render settings of the active document,
// and a plug-in object that paints the frame with flat colours before the post draws.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gl/qw_gl.h"
#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/glfactory.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"
#include "hostkit/videopost.h"
#include "hostkit/viewport.h"
#include "post/qw_post.h"
#include "post/qw_post_params.h"
#include "quartzwick.h"
#include "qw_main.h"
#include "test_support.h"

namespace qwtest {

using Pixel = std::array<float, 4>;

// The filmic curve the composition applies (shoulder 0.55, white point 11.2), per channel.
inline double filmicReference(double v) {
  auto curve = [](double x) {
    const double A = 0.15, B = 0.55, C = 0.1, D = 0.2, E = 0.02, F = 0.3;
    return ((x * (A * x + C * B) + D * E) / (x * (A * x + B) + D * F)) - E / F;
  };
  return curve(1.8 * v) * curve(11.2) * 5.5;
}

// Paints rectangles and quadrilaterals in screen space (pixels of the view, colours
// linear) when the view draws it; an enlarged frame gets them enlarged alike.
class PaintProbe : public hk::ObjectData {
 public:
  static constexpr hk::Int32 kId = 1999640;
  static hk::NodeData* Alloc() { return hk::NewObj<PaintProbe>(HK_HERE); }
  struct Rect {
    double x0, y0, x1, y1;
    hk::Vector color;
  };
  struct Quad {
    std::array<hk::Vector, 4> points;
    hk::Vector color;
  };
  hk::Int32 Draw(hk::Node*, hk::Int32 pass, hk::View* view) override {
    if (pass != hk::DRAWPASS_OBJECT) return hk::DRAWRESULT_SKIP;
    view->SetDrawSpace(hk::DRAWSPACE_SCREEN);
    hk::Int32 l = 0, t = 0, r = 0, b = 0;
    view->GetFrame(l, t, r, b);
    const double sx = double(r - l) / view->GetWidth(), sy = double(b - t) / view->GetHeight();
    auto draw = [&](const std::array<hk::Vector, 4>& q, const hk::Vector& color) {
      hk::Vector p[4];
      for (int i = 0; i < 4; ++i) p[i] = hk::Vector(q[i].x * sx, q[i].y * sy, 0.0);
      const hk::Vector c[4] = {color, color, color, color};
      view->DrawPolygon(p, c, 4);
    };
    for (const Rect& q : rects) draw({{{q.x0, q.y0, 0}, {q.x1, q.y0, 0}, {q.x1, q.y1, 0}, {q.x0, q.y1, 0}}}, q.color);
    for (const Quad& q : quads) draw(q.points, q.color);
    return hk::DRAWRESULT_OK;
  }
  std::vector<Rect> rects;
  std::vector<Quad> quads;
};

// A material that covers half of whatever lies behind it, in red.
constexpr hk::Int32 kVeilMaterial = 1099001;
class VeilMaterial : public hk::MaterialData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<VeilMaterial>(HK_HERE); }
  hk::UInt32 GetRenderFlags(hk::Node*) override { return hk::MATERIALRENDER_OPACITY; }
  hk::Int32 BeginRender(hk::Node*, const hk::RenderStart&) override { return hk::MATERIALINIT_OK; }
  void GetOpacity(hk::Node*, hk::HitData* hit) override { hit->alpha = 0.5; }
  void ShadeHit(hk::Node*, hk::HitData* hit) override { hit->color = hk::Vector(1, 0, 0); }
  void GetTransparency(hk::Node*, hk::HitData* hit) override { hit->alpha = 0.5; }
};

class PostTest : public HostTest {
 protected:
  static constexpr hk::Int32 kW = 64, kH = 48;

  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
    ASSERT_EQ(qwLoadGL(), 0);
    folder_ = hk::Filename(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string());
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);
    res_ = hk::Resource::Init(folder_ + "res");
    ASSERT_NE(res_, nullptr);
    ASSERT_TRUE(registerPost());
    ASSERT_TRUE(hk::RegisterObjectPlugin(PaintProbe::kId, "paint probe", 0, PaintProbe::Alloc, ""));
    doc_ = hk::Document::Alloc(HK_HERE);
    ASSERT_NE(doc_, nullptr);
    hk::InsertDocument(doc_);
    view_ = hk::View::Alloc(kW, kH, HK_HERE);
    ASSERT_NE(view_, nullptr);
    post_ = hk::Node::Alloc(ID_QW_POST, HK_HERE);
    ASSERT_NE(post_, nullptr);
    doc_->GetActiveRenderSettings()->InsertUnder(post_);
    hk::testing::ClearVideoPostProgramRequests();
  }
  void TearDown() override {
    // What the host's console said tells why a picture came out wrong.
    if (HasFailure()) std::printf("console:\n%s", consoleText().c_str());
    if (doc_) hk::Document::Free(doc_);
    hk::View::Free(view_);
    hk::testing::BreakGLFactoryPrograms(false);
    freePostGlobals();
    if (res_) hk::Resource::Free(res_);
    pluginMain(3, nullptr, nullptr, nullptr);
    for (const hk::LiveAllocation& a : hk::LiveAllocations())
      EXPECT_EQ(a.file.find("qw_post"), std::string::npos) << "left allocated at " << a.file << ":" << a.line;
    hk::testing::FreeViewportGLObjects();
    HostTest::TearDown();
  }

  hk::Container& settings() { return post_->GetDataInstance(); }
  qw_Post& post() { return *post_->GetNodeDataAs<qw_Post>(); }
  // Every switch of the chain off: a test turns on what it looks at.
  void allOff() {
    for (hk::Int32 id : {QW_POST_ANTIALIAS, QW_POST_FXAA, QW_POST_TONEMAP, QW_POST_BLOOM, QW_POST_SATURATION,
                         QW_POST_CONTRAST, QW_POST_EXPOSURE, QW_POST_SSAO, QW_POST_VIGNETTE, QW_POST_DOF,
                         QW_POST_LENS_DISTORT, QW_POST_SHARPEN, QW_POST_SUPERSAMPLE_EDITOR, QW_POST_SUPERSAMPLE_VIEW})
      settings().SetBool(id, false);
  }
  // Paints the whole frame (and more rectangles) with the probe.
  PaintProbe& paint(const hk::Vector& color) {
    hk::Node* n = hk::Node::Alloc(PaintProbe::kId, HK_HERE);
    doc_->InsertObject(n);
    PaintProbe& p = *n->GetNodeDataAs<PaintProbe>();
    p.rects.push_back({0, 0, double(kW), double(kH), color});
    return p;
  }
  // Draws a frame; the caller frees the bitmap.
  hk::Bitmap* frame() {
    EXPECT_TRUE(view_->Draw(doc_));
    return view_->ReadBack(HK_HERE);
  }
  static Pixel at(const hk::Bitmap* b, hk::Int32 x, hk::Int32 y) {
    Pixel p{};
    b->GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32);
    return p;
  }
  // The pass ids the last frame asked the factory for, in order.
  static std::vector<hk::Int32> requestedPasses() {
    std::vector<hk::Int32> ids;
    for (const auto& r : hk::testing::VideoPostProgramRequests()) ids.push_back(hk::Int32(r.identity));
    return ids;
  }
  // The console as one text, for a failure's message.
  static std::string consoleText() {
    std::string text;
    for (const auto& l : hk::GetRecords().console) text += l + "\n";
    return text;
  }
  static bool consoleHas(const std::string& line) {
    for (const auto& l : hk::GetRecords().console)
      if (l == line) return true;
    return false;
  }

  hk::HostTable table_;
  hk::Filename folder_;
  hk::Resource* res_ = nullptr;
  hk::Document* doc_ = nullptr;
  hk::View* view_ = nullptr;
  hk::Node* post_ = nullptr;
};

}  // namespace qwtest
