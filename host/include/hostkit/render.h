// The host's CPU renderer: a multithreaded ray caster over the same document the viewport
// draws. It drives plug-in materials per hit (MaterialData's render operations in
// hostkit/plugin.h) with the records below, and gives them its render services: the
// thread index of a hit, tangents, the lights of a hit with their illumination and
// shadows, and the per-sample multipass record.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/shader.h"

namespace hk {

class Bitmap;
class Document;
class Node;

// ---- Render settings (the document's active render settings node) ----
// RENDER_WIDTH .. RENDER_ALPHA are in hostkit/objects.h.
enum : Int32 {
  RENDER_REGION = 106,              // bool: render only the region below; the rest stays background
  RENDER_REGION_LEFT = 107,         // integer: first column of the region
  RENDER_REGION_TOP = 108,          // integer: first row (row 0 is the top of the image)
  RENDER_REGION_RIGHT = 109,        // integer: one past the last column
  RENDER_REGION_BOTTOM = 110,       // integer: one past the last row
  RENDER_MULTIPASS_CHANNELS = 111,  // integer: doubles in the per-sample channel array (0: none)
  RENDER_BACKGROUND = 112,          // vector: colour of rays that hit nothing (alpha 0), linear
  // The multi-pass switch: with it on and an enabled TYPE_MULTIPASS_VIDEOPOST under the
  // render settings, renders fill the multipass record per hit and write its layers.
  RENDER_MULTIPASS = 5202,          // bool
  RENDER_MULTIPASS_ALWAYS = 5300,   // integer: non-zero turns multi-pass output on by itself
};
// The multi-pass video post (TYPE_MULTIPASS_VIDEOPOST) says what it is in its container;
// a new one starts with MULTIPASSPOST_KIND_MULTIPASS there.
enum : Int32 {
  MULTIPASSPOST_KIND = 1000,           // integer
  MULTIPASSPOST_KIND_MULTIPASS = 12,
};
// Whether renders of these render settings write multipass layers, the host's and the video
// posts' user layers alike: RENDER_MULTIPASS_ALWAYS,
// or RENDER_MULTIPASS with an enabled video post of kind MULTIPASSPOST_KIND_MULTIPASS
// under them. False for null.
HK_API bool MultipassOutputOn(const Node* renderSettings);
inline constexpr Vector DEFAULT_RENDER_BACKGROUND{0.0, 0.0, 0.0};
inline constexpr Int32 DEFAULT_RENDER_WIDTH = 640;
inline constexpr Int32 DEFAULT_RENDER_HEIGHT = 480;
inline constexpr Int32 DEFAULT_RENDER_SAMPLES = 1;
// Most RENDER_SAMPLES per pixel: a render of more takes this many.
inline constexpr Int32 RENDER_MAX_SAMPLES = 4096;
// Most render threads: RENDER_THREADS (or a render's own thread count) above it takes this many.
inline constexpr Int32 RENDER_MAX_THREADS = 256;
// Most RENDER_MULTIPASS_CHANNELS a render keeps. Fewer still when the channels' layers
// would hold more values (channels x pixels) than Bitmap::kMaxPixels: a larger request
// is cut to that and the console says so.
inline constexpr Int32 RENDER_MAX_MULTIPASS_CHANNELS = 1024;

// Light parameter: per-object inclusion. A container of links (entries 0, 1, ...) to the
// objects this light leaves out: it neither lights them, nor shadows them, nor counts in
// their environment shadows (flag byte LIGHTOBJECT_ALL in the light's object table).
enum : Int32 {
  LIGHT_EXCLUDE = 90004,
  LIGHT_SHADOW_COLOR = 90005,  // vector: colour of the light's shadows, linear (default black)
};
inline constexpr Vector DEFAULT_LIGHT_SHADOW_COLOR{0.0, 0.0, 0.0};
// A light farther than this from the origin lights (viewport and renderer alike) as if it
// stood this far along the same line: its light stays finite in single precision, and so
// far away only its direction tells.
inline constexpr double LIGHT_MAX_DISTANCE = 1e12;

// Bits of a light's per-object flag byte (RenderLight::objectFlags, indexed by
// RenderObject::index).
enum : UInt8 {
  LIGHTOBJECT_NO_ILLUMINATION = 1,  // the light does not light the object
  LIGHTOBJECT_NO_SHADOW = 2,        // the object receives no shadow from the light
  LIGHTOBJECT_NO_ENVSHADOW = 4,     // the light does not take part in the object's environment shadows
  LIGHTOBJECT_ALL = 7,
};

// ---- Records the renderer hands the materials ----

// What the renderer knows of one rendered object (a part of an object under one texture tag).
struct RenderObject {
  Node* object = nullptr;      // the scene object
  Node* textureTag = nullptr;  // the texture tag of this part; null for the untagged rest
  Node* material = nullptr;    // the tag's material; null: the renderer's default material
  Matrix mg;                   // the object's global matrix
  Int32 index = 0;             // position in the lights' object tables
};

// One light as the renderer sees it.
struct RenderLight {
  Node* object = nullptr;
  Int32 type = 0;              // LIGHT_TYPE_* (hostkit/objects.h)
  Vector color;                // colour x brightness, linear
  Vector position;             // world position
  Vector direction;            // where the light travels (its +Z), unit length
  Int32 shadow = 0;            // 1: the light casts shadows (LIGHT_SHADOW)
  const Vector* shadowColor = nullptr;  // LIGHT_SHADOW_COLOR, never null inside a render
  const UInt8* objectFlags = nullptr;   // LIGHTOBJECT_* per RenderObject::index
  Int32 objectFlagCount = 0;
};

// The per-sample multipass record (HitData::multipass). Every pointer is valid for the
// hit it comes with; a material writes the slots it fills and leaves the others.
struct MultipassRecord {
  double* channels = nullptr;  // per-sample array of RENDER_MULTIPASS_CHANNELS doubles
  Int32 channelCount = 0;      // entries of `channels`; writes beyond it are the writer's fault
  Int32 lightCount = 0;        // entries of the three per-light arrays (the renderer's lights)
  Vector** lightDiffuse = nullptr;   // per light: its diffuse contribution
  Vector** lightSpecular = nullptr;  // per light: its specular contribution
  Vector** lightShadow = nullptr;    // per light: its shadow (0 lit .. 1 shadowed)
  Vector* diffuseSum = nullptr;      // over all lights
  Int32 diffuseSumMode = 0;          // MULTIPASS_SUM_*
  Vector* specularSum = nullptr;
  Int32 specularSumMode = 0;
  Vector* shadowSum = nullptr;
  Int32 shadowSumMode = 0;
  Vector* materialColor = nullptr;
  Vector* uvw = nullptr;
  Vector* normal = nullptr;
  Vector* diffuseTotal = nullptr;
  Vector* alpha = nullptr;        // opacity as a colour
  Vector* alphaShadow = nullptr;  // opacity as seen by the shadow layers
};
// Mode fields of the three sums: a material fills a sum only while its mode is at most
// MULTIPASS_SUM_MATERIAL.
enum : Int32 {
  MULTIPASS_SUM_OFF = 0,        // the layer is not written, a value is harmless
  MULTIPASS_SUM_MATERIAL = 1,   // the material's value is taken
  MULTIPASS_SUM_RENDERER = 2,   // the renderer sums the per-light values itself
};

// One hit, handed to the material's per-hit operations on the render thread that found it.
struct HitData {
  // What the renderer found.
  Vector rayOrigin;
  Vector rayDirection;   // not necessarily unit length
  Vector p;              // hit point, world space
  Vector gn;             // geometric normal (unit, facing out of the surface)
  Vector n;              // shading normal (unit); AdjustNormal's input
  Vector uvw;            // texture coordinate after the texture tag's tiling
  Vector delta;          // change of the texture coordinate across one pixel
  Vector tangent;        // the surface's unit tangent (along +u) and binormal (along +v)
  Vector binormal;
  double time = 0.0;     // seconds
  double filterScale = 1.0;
  Int32 hasObject = 0;   // 1: `object` is set and the hit lies on it
  const RenderObject* object = nullptr;
  Int32 polygon = -1;    // polygon of the object that was hit

  // What the material writes.
  Vector color;          // ShadeHit: the colour of the hit, linear
  Vector transparency;   // GetOpacity, GetTransparency: opacity per channel (1 opaque)
  double alpha = 1.0;    // opacity of the hit (1 opaque); below 1 the ray goes on behind it
  Vector normalBumped;   // AdjustNormal: the perturbed normal
  Vector normalShading;  // AdjustNormal: the normal the renderer lights with
  MultipassRecord* multipass = nullptr;  // null unless the render is multipass

  // The renderer's own (thread, pixel and sample); a material passes the hit back unchanged.
  // Outside a render: null, or a script (testing::AttachHitScript).
  void* renderer = nullptr;
};

// Bits of MaterialData::GetRenderFlags: which per-hit operations the renderer calls.
enum : UInt32 {
  MATERIALRENDER_OPACITY = 0x00000008,      // call GetOpacity (and GetTransparency for alpha)
  MATERIALRENDER_TANGENTS = 0x00002000,     // the material asks for tangents
  MATERIALRENDER_NORMAL = 0x00200000,       // call AdjustNormal
  MATERIALRENDER_MULTIPASS = 0x02000000,    // the material fills the multipass record
  MATERIALRENDER_LIGHTS = 0x04000000,       // the material lights the hit itself
  MATERIALRENDER_PREPARE = 0x80000000,      // call PrepareHit first
};
// Answers of MaterialData::BeginRender.
enum : Int32 {
  MATERIALINIT_OK = 0,        // the material renders its parts
  MATERIALINIT_DEFAULT = -1,  // the renderer shades its parts with its default material
  MATERIALINIT_OUTOFMEMORY = 1,  // the material's memory could not be had: the render runs out of memory
};

// Flags of the two light queries.
enum : Int32 {
  ILLUMINATE_UNSHADOWED = 33554432,  // the light's colour at the point without its shadow
  SHADOW_QUERY_HARD = 1,             // one shadow ray to the light (no soft sampling)
};

// ---- Render services for a hit (safe on every render thread, for its own hit) ----

// The stable index (0 .. RenderThreadCount - 1) of the render thread that found the hit.
HK_API Int32 RenderThreadIndex(const HitData* hit);
// Threads of the render now running (what BeginRender may size per-thread state for).
HK_API Int32 RenderThreadCount(const RenderStart& start);
// The tangent frame at point p with shading normal n and geometric normal gn, starting
// from the hit's own tangent pair: unit tangent and binormal perpendicular to n.
HK_API void RenderGetTangents(const HitData* hit, const Vector& p, const Vector& n, const Vector& gn,
                              Vector& tangent, Vector& binormal);
// Lights that may light the hit.
HK_API Int32 RenderLightCount(const HitData* hit);
HK_API const RenderLight* RenderGetLight(const HitData* hit, Int32 index);
// The light's colour at the hit point and the unit direction from the point towards it;
// false (black) when it does not reach the point (behind a spot's cone, excluded object).
HK_API bool RenderIlluminate(const HitData* hit, const RenderLight* light, const Vector& p, Vector& color,
                             Vector& towardsLight, Int32 flags);
// The light's shadow at point p: 0 lit .. 1 shadowed per channel; 0 for lights without shadows.
HK_API Vector RenderLightShadow(const HitData* hit, const RenderLight* light, const Vector& p, Int32 flags);

// ---- The camera-ray hook of video posts ----

// The ray a video post gives for a pixel (VideoPostData::ComputeCameraRay).
struct CameraRay {
  Vector origin;
  Vector direction;
  Int32 flags = 0;  // left to the renderer
  // Ray differentials: the rays of the positions one pixel right, down, both (absolute
  // origins and directions, not differences); the renderer estimates HitData::delta from them.
  Vector originX, originY, originXY;
  Vector directionX, directionY, directionXY;
};
// Bit of VideoPostData::GetRenderFlags: the video post supplies the camera rays.
inline constexpr Int32 VIDEOPOSTRENDER_CAMERARAY = 1024;

// ---- Rendering a document ----

struct RenderOptions {
  Int32 threads = -1;  // < 0: RENDER_THREADS of the render settings; 0: every core
  // Called on the calling thread with the finished fraction (0..1) while the render runs.
  std::function<void(double)> progress;
  // Set from any thread to stop the render; the result is then RENDERRESULT_STOPPED.
  const std::atomic<bool>* stop = nullptr;
};

// A multipass layer: RGB per pixel, averaged over its samples (names in host/README.md).
struct RenderLayer {
  std::string name;      // "diffuse", "light 0 shadow", "channels 0..2", ...
  Bitmap* image = nullptr;  // RGB float; owned by the RenderOutput
  bool user = false;        // a video post's user layer (named by the post)
  // A user layer's place in a layered picture, as its post set it (LAYERMODE_*,
  // LAYERPARAM_VISIBLE in hostkit/videopost_render.h).
  Int32 mode = 0;
  bool visible = true;
};

struct HK_API RenderOutput {
  RenderOutput() = default;
  RenderOutput(const RenderOutput&) = delete;
  RenderOutput& operator=(const RenderOutput&) = delete;
  ~RenderOutput();
  Bitmap* color = nullptr;          // RGBA float, linear; alpha 1 where the image is covered
  std::vector<RenderLayer> layers;  // multipass only
  Int32 threads = 0;                // threads the render used
  // Wall seconds of the render's serial parts: before its first worker starts (the
  // scene's triangles and the top of their hierarchy, materials' BeginRender) and after
  // its last one ends (rows finished before the picture was cleared, the bitmaps,
  // EndRender). 0 when it failed before starting workers.
  double setupSeconds = 0.0;
  double finishSeconds = 0.0;
};

enum : Int32 {
  RENDERRESULT_OK = 0,
  RENDERRESULT_OUTOFMEMORY = 1,
  RENDERRESULT_NOCAMERA = 2,   // no camera object in the document
  RENDERRESULT_BADSIZE = 3,    // width or height below 1 or too large
  RENDERRESULT_STOPPED = 4,    // RenderOptions::stop was set
  RENDERRESULT_MATERIAL = 5,   // a material's BeginRender failed (it is named on the console)
};

// Renders the document's camera view with its active render settings. Materials get
// BeginRender once before the first ray and EndRender once after the last, also when the
// render stops or fails after BeginRender.
HK_API Int32 RenderDocument(Document* doc, const RenderOptions& options, RenderOutput& out);

namespace testing {
// A hit outside a render, for tests of per-hit code: AttachHitScript makes the render
// services answer for `hit` from the script (its thread index, its lights; illumination
// computed from the light records as the renderer does, without shadow rays; shadows as
// scripted, 0 where none is given). The script must outlive the hit's use.
struct HitScript {
  Int32 thread = 0;
  std::vector<RenderLight> lights;
  std::vector<Vector> shadows;  // per light
};
HK_API void AttachHitScript(HitData* hit, const HitScript* script);
}  // namespace testing

}  // namespace hk
