// The post effect: the video post a person adds to the render settings to run the pass
// chain (ambient occlusion, bloom, grading and tone mapping, anti-aliasing, finishing
// passes, super-sampling) over the viewport.
#pragma once

#include <vector>

#include "env/qw_cubecross_sampler.h"
#include "gl/qw_gl.h"
#include "hostkit/glfactory.h"
#include "hostkit/plugin.h"
#include "post/qw_post_chain.h"
#include "post/qw_post_fx.h"

namespace hk {
class GLProgramFactory;
class RenderBuffer;
struct GLAttributeBinding;
}  // namespace hk
class qw_GPURender;

// Where the final road's time went in its last run (seconds): the hidden window and its
// context (made and released), program builds, draws, read-backs.
struct postRenderTimes {
  double context = 0, builds = 0, draws = 0, readBack = 0;
};

// Product, version and maker, shown in the post's info field.
constexpr const char* QW_POST_INFO_TEXT = "QuartzWick 1.0 - QuartzWick";

// Console lines of the viewport road.
constexpr const char* QW_POST_INIT_ERROR = "QuartzWick Error: QuartzWick Post Failed to initialize.";
constexpr const char* QW_POST_NO_DEFAULT_FBO = "QUARTZWICK ERROR:: Unable to get default FBO";

// Whether a view of `doc` draws now: always for the active document, else once per scene
// frame (`lastViewFrame` keeps the last frame drawn).
bool isNewViewFrame(hk::Document* doc, hk::Int32& lastViewFrame);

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
  bool AcceptsRenderer(hk::Node* node, hk::Int32 renderer) override;
  hk::Int32 PrepareRenderBuffers(hk::Node* node, hk::VideoPostCall* call) override;
  hk::Int32 ExecuteRender(hk::Node* node, hk::VideoPostCall* call) override;
  void ProcessSample(hk::Node* node, hk::VideoPostSample* sample) override;

  const POST_FX_CHAIN& passChain() const { return chain; }
  const postFxImages& images() const { return postImages; }
  const postRenderTimes& renderTimes() const { return lastRenderTimes; }
  const hk::Bitmap* depthRecording() const { return depthBuffer; }
  const hk::Bitmap* normalRecording() const { return normalBuffer; }
  const double* renderProjectionValues() const { return projection; }
  // The recordings the opening call made (kept until the render's end).
  hk::Int32 layerId(int row) const { return layerIds[row]; }
  // The pass ids the last final-render chain drew, in order.
  const std::vector<hk::Int32>& renderPassIds() const { return lastRenderPasses; }

  // A render by another renderer this post also serves.
  static constexpr hk::Int32 kOtherAcceptedRenderer = 300001061;
  // floatColourRead when the colour is read from the buffer as floats.
  static constexpr hk::Int32 kFloatColourRead = 32;

 private:
  // A pass whose second output feeds a layer; count 1 until it has. Only an entry whose
  // chain argument holds every bit of `argumentBits` feeds it: the composition that adds
  // the bloom, which with depth of field is the second one.
  struct auxOutput {
    hk::Int32 passId;
    hk::RenderBuffer* layer;
    hk::Int32 count;
    hk::Int32 argumentBits;
    bool feeds(hk::Int32 id, hk::Int32 argument) const {
      return passId == id && count == 1 && (argument & argumentBits) == argumentBits;
    }
  };
  hk::Int32 openRender(hk::Node* node, hk::VideoPostCall* call);
  hk::Int32 closeRender(hk::Node* node, hk::VideoPostCall* call);
  void publishChannel(hk::Node* node, hk::VideoPostCall* call, int row);
  // A sample's depth (encoded e and linear F) and normal, behind see-through surfaces.
  void sampleDepth(const hk::VideoPostSample& s, hk::VideoPostCall* call, double& e, double& F,
                   hk::Vector& normal) const;
  void traceDepthBuffers(hk::VideoPostCall* call, hk::RenderBuffer* layer);
  bool renderProjection(hk::Node* camera, hk::Int32 W, hk::Int32 H);
  // Draws the chain over `image`; the image keeps what it holds when the chain ends early,
  // and the answer says whether the chain ran to its end.
  bool runPassChain(hk::Bitmap* image, hk::Node* node, hk::Node* camera, std::vector<auxOutput>& aux);
  // A pass's second output into its layer, every value held as a picture holds it.
  static void copyToLayer(const hk::Bitmap* from, hk::RenderBuffer& layer);
  void resetRenderSky();
  void freeRecordings();

  bool drawChain(hk::Node* node, hk::View* view, hk::ViewFrame* frame, hk::Int32 colorBuffer, hk::Int32 depthBuffer,
                 double scaleX, double scaleY, const hk::GLVertexInput* inputs, hk::Int32 inputCount,
                 const hk::GLVertexAttribute* attributes, hk::Int32 attributeCount);

  postFxImages postImages;
  POST_FX_CHAIN chain;
  qwGLLoad glLoad;  // the GL entry points, asked for once
  hk::Int32 lastViewFrame = -100;
  bool blendWasOn = false;
  hk::Int32 hostMultipassOn = 0;

  // Final renders: the sky behind see-through samples, the camera, the recordings.
  cubeCrossSampler skySampler;
  hk::Matrix skyMatrix;
  double skyBackgroundIntensity = 0, skyBlur = 0;
  hk::Int32 skyMode = 0;
  hk::Vector skyColor;
  hk::Int32 layerIds[12] = {};
  hk::Int32 floatColourRead = 0;
  double farClip = 0, nearClip = 0;
  double projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  hk::Matrix cameraMatrix;
  hk::Int32 traceLimit = 0;
  hk::Bitmap* normalBuffer = nullptr;
  hk::Bitmap* depthBuffer = nullptr;
  hk::Bitmap* sampleRecord = nullptr;
  postRenderTimes lastRenderTimes;
  std::vector<hk::Int32> lastRenderPasses;
};

// Builds a pass's program in the plug-in's own context as the final road does (its
// frame of inputs, outputs and shared uniforms around the pass's own GLSL); `aux` adds
// the second output.
bool buildOwnRoadPass(qw_GPURender& gpu, POST_FX& pass, bool aux);

// Whether the host's multi-pass output is on for the document's active render settings.
bool hasHostMultipass(hk::Document* doc);

// Registration step of the plug-in's start (after the sky-plane material).
bool registerPost();
void freePostGlobals();
