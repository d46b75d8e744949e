// The post effect: the video post a person adds to the render settings to run the pass
// chain (ambient occlusion, bloom, grading and tone mapping, anti-aliasing, finishing
// passes, super-sampling) over the viewport.
#pragma once

#include "hostkit/glfactory.h"
#include "hostkit/plugin.h"
#include "post/qw_gl.h"
#include "post/qw_post_chain.h"
#include "post/qw_post_fx.h"

namespace hk {
class GLProgramFactory;
struct GLAttributeBinding;
}  // namespace hk

// Product, version and maker, shown in the post's info field.
constexpr const char* QW_POST_INFO_TEXT = "QuartzWick 1.0 - QuartzWick";

// Console lines of the viewport road.
constexpr const char* QW_POST_INIT_ERROR = "QuartzWick Error: QuartzWick Post Failed to initialize.";
constexpr const char* QW_POST_NO_DEFAULT_FBO = "QUARTZWICK ERROR:: Unable to get default FBO";

class qw_Post : public hk::VideoPostData {
 public:
  static hk::NodeData* Alloc();
  qw_Post();
  ~qw_Post() override;
  qw_Post(const qw_Post&) = delete;
  qw_Post& operator=(const qw_Post&) = delete;

  bool Init(hk::Node* node) override;
  void Free(hk::Node* node) override;
  bool Message(hk::Node* node, hk::Int32 type, void* data) override;
  bool GetDescription(hk::Node* node, hk::Description* description, hk::UInt32& flags) override;
  bool GetParameter(hk::Node* node, hk::Int32 id, hk::Data& value, hk::UInt32& flags) override;
  bool SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) override;
  bool GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                   const hk::Container* itemDescription) override;
  hk::Int32 GetRenderFlags(hk::Node* node) override;
  hk::UInt32 PrepareViewport(hk::Node* node, hk::Document* doc, hk::View* view) override;
  bool DrawViewport(hk::Node* node, hk::View* view, hk::ViewFrame* frame, hk::Int32 color, hk::Int32 depth,
                    hk::Int32 drawType) override;

  const POST_FX_CHAIN& passChain() const { return chain; }
  const postFxImages& images() const { return postImages; }

 private:
  bool drawChain(hk::Node* node, hk::View* view, hk::ViewFrame* frame, hk::Int32 colorBuffer, hk::Int32 depthBuffer,
                 double scaleX, double scaleY, const hk::GLVertexInput* inputs, hk::Int32 inputCount,
                 const hk::GLVertexAttribute* attributes, hk::Int32 attributeCount);

  postFxImages postImages;
  POST_FX_CHAIN chain;
  qwGLLoad glLoad;  // the GL entry points, asked for once
  hk::Int32 lastViewFrame = -100;
  bool blendWasOn = false;
  hk::Int32 hostMultipassOn = 0;
};

// Whether the host's multi-pass output is on for the document's active render settings.
bool hasHostMultipass(hk::Document* doc);

// Registration step of the plug-in's start (after the sky-plane material).
bool registerPost();
void freePostGlobals();
