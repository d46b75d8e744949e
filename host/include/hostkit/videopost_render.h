// Video posts in the CPU renderer. Only enabled video posts of the active render settings
// whose AcceptsRenderer answers true for VIDEOPOST_RENDERER_CPU take part, in list order:
//
//   1. PrepareRenderBuffers(node, call) for each, before anything else of the render: a
//      post may read and change a copy of the render settings (GetSettingsCopy /
//      SetSettings), ask for render buffers and add user layers;
//   2. ExecuteRender(node, call) with stage VIDEOPOST_STAGE_RENDER opened, then with
//      VIDEOPOST_STAGE_IMAGE opened, for each post (the materials start after these);
//   3. tracing; ProcessSample(node, sample) for each sample, after it is composited and
//      before it is folded into its pixel, for posts whose GetRenderFlags has
//      VIDEOPOSTRENDER_PROCESS_SAMPLE (on every render thread at once);
//   4. ExecuteRender with VIDEOPOST_STAGE_IMAGE closed in list order, then
//      VIDEOPOST_STAGE_RENDER closed (also after a stop or a failure, with a non-zero
//      status). The closing calls run on a thread of their own on which no GL context is
//      current, so a post may make a context of its own current there.
// Every call answers 0 for success; the host goes on whatever a post answers. When a post
// prints on the console while the image stage closes, answers 0 and there is no X display
// (DISPLAY unset), the host adds kNeedsDisplay after its lines: posts that draw in a
// window of their own cannot make one, go on without it and say so.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {

class Bitmap;
class Document;
class Node;
struct HitData;

// AcceptsRenderer: this host's CPU renderer.
inline constexpr Int32 VIDEOPOST_RENDERER_CPU = 0;

// Bits of VideoPostData::GetRenderFlags for the renderer (VIDEOPOSTRENDER_CAMERARAY is in
// hostkit/render.h).
enum : Int32 {
  VIDEOPOSTRENDER_EXECUTE = 1,          // kept: ExecuteRender is called for every post
  VIDEOPOSTRENDER_PROCESS_SAMPLE = 32,  // call ProcessSample for every sample
};

// Stages of ExecuteRender.
enum : Int32 {
  VIDEOPOST_STAGE_RENDER = 1,  // the whole render (opened first, closed last)
  VIDEOPOST_STAGE_IMAGE = 5,   // the image: opened before tracing, closed when it is done
};

// The console line after a post went on without its window at the image's close.
inline constexpr const char* kNeedsDisplay =
    "Render: final-render post effects need an X display (DISPLAY is not set); run under xvfb-run -a";

// Bits of VideoPostCall::flags.
enum : UInt32 {
  VIDEOPOST_CALL_FLOAT_COLOR = 0x1,  // the colour buffer holds the finished floats of the image
  VIDEOPOST_CALL_IGNORE = 0x10,      // never set by this host: a call a post must ignore
};

// Render settings in the copy a post reads and changes (GetSettingsCopy). The host fills
// them from its render settings and honours, when handed back: the multipass switch, which
// can only take multi-pass output away (a post cannot add the render settings' entry).
enum : Int32 {
  VPSETTING_WIDTH = 5000,           // float: image width in pixels
  VPSETTING_HEIGHT = 5001,          // float: image height in pixels
  VPSETTING_TRACE_DEPTH = 5025,     // integer: most surfaces a ray passes through (16 here)
  VPSETTING_ALPHA = 5036,           // bool: the image keeps an alpha channel (RENDER_ALPHA)
  VPSETTING_SAVE = 5200,            // bool: the image is saved (kept; the runner saves anyway)
  VPSETTING_MULTIPASS = 5202,       // bool: MultipassOutputOn; user layers only while on
  VPSETTING_FORMAT = 5203,          // integer: file format of the saved image (kept)
  VPSETTING_FILENAME = 5206,        // string: path of the saved image (kept)
  VPSETTING_BIT_DEPTH = 5207,       // integer: 2 = 32-bit float image (kept; always float here)
};
// Answers of the colour-profile query: this host's buffers are all linear.
inline constexpr const char* COLORPROFILE_LINEAR = "linear";

// Render buffers a post may ask for (AddRenderBuffer). Only the colour buffer has pixels;
// the others are recorded and answered null.
enum : Int32 {
  RENDERBUFFER_COLOR = 1,         // with id RENDERBUFFER_ID_IMAGE: the image, RGBA floats
  RENDERBUFFER_DEPTH = 104,       // kept
  RENDERBUFFER_NORMAL = 114,      // kept
  RENDERBUFFER_OBJECT = 1002,     // kept
  RENDERBUFFER_USER = 111,        // a user layer (AddUserLayer)
};
inline constexpr Int32 RENDERBUFFER_ID_IMAGE = -1;

// Information of a render buffer (RenderBuffer::GetInfo).
enum : Int32 {
  BUFFERINFO_CHANNELS = 3,      // values per pixel
  BUFFERINFO_FIRST_CHANNEL = 5, // user layer: its first channel in the per-sample array, plus 4
};
// The offset BUFFERINFO_FIRST_CHANNEL answers beyond the channel index.
inline constexpr Int32 BUFFERINFO_FIRST_CHANNEL_OFFSET = 4;

// How a user layer lies over the picture beneath it in a layered file (RenderBuffer::
// SetLayerMode); the runner writes it into the layer's file.
enum : Int32 {
  LAYERMODE_NORMAL = 0,     // data: shown as it is
  LAYERMODE_MULTIPLY = 5,   // darkens what lies beneath (occlusion, vignette)
  LAYERMODE_ADD = 28,       // light added to what lies beneath (bloom, reflections)
};
// Bitmap parameters of a user layer (RenderBuffer::SetBitmapParameter).
enum : Int32 {
  LAYERPARAM_VISIBLE = 1000,  // integer: 1 the layer shows in the layered picture, 0 hidden
};

// A buffer of the render: the image's colour or a user layer.
class HK_API RenderBuffer {
 public:
  Int32 GetInfo(Int32 what) const;
  // A row from (x, y), cnt pixels of GetInfo(BUFFERINFO_CHANNELS) floats; false when the
  // run is not inside the image.
  bool GetLine(Int32 x, Int32 y, Int32 cnt, float* dst) const;
  bool SetLine(Int32 x, Int32 y, Int32 cnt, const float* src);
  const std::string& Name() const { return name_; }
  // User layers only; false for any other buffer, an unknown mode or parameter.
  bool SetLayerMode(Int32 mode);
  bool SetBitmapParameter(Int32 id, Int32 value);

  // The host's own.
  Int32 width = 0, height = 0, channels = 0, firstChannel = 0;
  std::vector<float>* pixels = nullptr;  // width x height x channels
  std::string name_;
  bool user = false;
  Int32 mode = LAYERMODE_NORMAL;
  bool visible = true;
};

// The image information of a render (VideoPostCall::GetImageInfo).
struct RenderImageInfo {
  Int32 width = 0, height = 0;
  Int32 x1 = 0, y1 = 0, x2 = -1, y2 = -1;  // the rendered region, inclusive
};
// Clipping distances of the render camera, as the viewport's defaults.
inline constexpr double RENDER_CAMERA_NEAR = 1.0;
inline constexpr double RENDER_CAMERA_FAR = 100000.0;

// The camera of a render (VideoPostCall::GetCameraInfo).
struct RenderCameraInfo {
  Node* camera = nullptr;
  double nearClip = 0.0, farClip = 0.0;  // distances along the camera's view axis
};

// A surface found by CastRay.
struct RayCastHit {
  Vector p;             // world point
  Vector n;             // shading normal, unit
  double opacity = 0.0; // the material's opacity there (1 opaque, 0 fully see-through)
  Vector seeThrough;    // per channel how much passes (1 - opacity)
  double t = 0.0;       // distance along the ray
};

// One fragment of a pixel: this renderer leaves one per pixel, covering it whole.
struct RenderFragment {
  Vector color;
  std::int16_t coverage = 256;  // weight; 256 covers the pixel
};
// The fragments of one pixel (VideoPostCall::GetFragments).
struct RenderFragmentList {
  RenderFragment* fragments = nullptr;
  Int32 count = 0;
};

class VideoPostRenderState;  // the host's own

// The call record of every video-post call of a render.
class HK_API VideoPostCall {
 public:
  UInt32 flags = 0;
  Int32 stage = 0;
  bool open = false;
  Int32 status = 0;  // 0 while everything goes well
  Document* doc = nullptr;

  bool StopRequested() const;
  // A copy of the render settings for PrepareRenderBuffers (owned by the call), and the
  // hand-back of a changed copy.
  Container* GetSettingsCopy();
  bool SetSettings(const Container& settings);
  // PrepareRenderBuffers only: a render buffer (recorded), and a user layer of three
  // channels in the per-sample array (answers its id, -1 on failure).
  bool AddRenderBuffer(Int32 type, Int32 id, Int32 bits, Int32 flags);
  Int32 AddUserLayer(const String& name, Int32 bits, Int32 flags);
  // During the render.
  bool GetImageInfo(RenderImageInfo& info) const;
  bool GetCameraInfo(RenderCameraInfo& info) const;
  RenderBuffer* GetBuffer(Int32 type, Int32 id);
  // The colour profile names of the host's default and of a buffer.
  String DefaultColorProfile() const;
  String BufferColorProfile(const RenderBuffer* buffer) const;
  // The camera ray of pixel (x, y) (its centre), unit direction; false outside the image.
  bool CameraRay(Int32 x, Int32 y, Vector& origin, Vector& direction) const;
  // The first surface along the ray in (tmin, tmax); false when it meets none.
  bool CastRay(const Vector& origin, const Vector& direction, double tmin, double tmax, RayCastHit& hit) const;
  // The render's status text, shown on the status bar.
  void SetStatusText(const String& text);
  // The fragment lists of cnt pixels of row y from x, once the image is done: one list
  // per pixel (FreeFragments frees them); null outside the image or without memory.
  RenderFragmentList* GetFragments(Int32 x, Int32 y, Int32 cnt) const;
  static void FreeFragments(RenderFragmentList*& lists);

  VideoPostRenderState* state = nullptr;
  void* thread = nullptr;  // the render thread of a sample call (null otherwise)
};

// One sample, for ProcessSample.
struct VideoPostSample {
  Int32 x = 0, y = 0;          // the pixel
  double subX = 0, subY = 0;   // the sample's offset from the pixel's centre, in pixels
  float color[4] = {};         // the composited sample, alpha last
  RenderFragment* fragments = nullptr;  // none while sampling: a pixel's one fragment is its finished colour (GetFragments)
  Int32 fragmentCount = 0;
  double* channels = nullptr;  // the sample's multipass values (user layers' triples)
  Int32 channelCount = 0;
  // The first surface the camera ray met.
  bool hit = false;
  bool seeThrough = false;     // that surface lets light through (its alpha below 1)
  Vector rayOrigin, rayDirection;
  Vector p, n;
  Vector background;           // the renderer's own background, composited behind `color`
  VideoPostCall* call = nullptr;  // services during the sample
};

namespace testing {
// Video-post calls of the last renders, in order: (node type, stage, open), stage 0 for
// PrepareRenderBuffers. Cleared by ClearVideoPostRenderCalls.
struct VideoPostRenderCall {
  Int32 nodeType = 0;
  Int32 stage = 0;
  bool open = false;
  bool mainThreadContext = false;  // the viewport's GL context was current at the call
  Int32 answer = 0;                // what the post answered
};
HK_API std::vector<VideoPostRenderCall> VideoPostRenderCalls();
HK_API void ClearVideoPostRenderCalls();
// The render settings copy as the posts handed it back in the last render.
HK_API Container LastVideoPostSettings();
// Values laid over the copy before PrepareRenderBuffers (null: none).
HK_API void SetVideoPostSettingsOverride(const Container* values);
// Makes BufferColorProfile answer `name` for the image's colour buffer (empty: linear).
HK_API void SetColorBufferProfile(const std::string& name);
// Makes GetHostApiVersion answer `version` (0: the host's own again).
HK_API void SetReportedApiVersion(Int32 version);
// While on, GetBuffer has no colour buffer of the image to give (null), as a host whose
// render made none; the render itself keeps its image.
HK_API void WithholdColorBuffer(bool on);
}  // namespace testing

// The API version the host reports to render-time queries (HOST_API_VERSION).
HK_API Int32 GetHostApiVersion();

}  // namespace hk
