// The post effect in final renders: the settings and layers it asks for, the sky and
// camera it takes at the opening, the per-sample recordings of depth, normals and the
// background, and the pass chain run in the plug-in's own hidden window at the close,
// written back into the render's colour.
#include <algorithm>
#include <chrono>
#include <string>
#include <cmath>
#include <vector>

#include "env/qw_cubecross_sampler.h"
#include "env/qw_environment.h"
#include "gl/qw_gpurender.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/videopost_render.h"
#include "material/qw_material_shading.h"
#include "post/qw_post.h"
#include "post/qw_post_lenses.h"
#include "post/qw_post_multipass.h"
#include "post/qw_post_params.h"
#include "quartzwick.h"
#include "sky/qw_sky_lookup.h"
#include "sky/qw_sky_params.h"

namespace {

// Render settings the post changes in its copy.
constexpr hk::Int32 kFormatExr = 1106;
// When the bit depth ends up at this value after PrepareRenderBuffers, the close reads the colour
// buffer as floats instead of summing fragments.
constexpr hk::Int32 kBitDepthFloat = 2;
// Hosts before this version give no depth per sample: the close traces it instead.
constexpr hk::Int32 kFastDepthVersion = 16000;
// Three 32-bit float channels per pixel; the normal, depth and sample recordings are all read and
// written as RGB_F32.
constexpr hk::Int32 kRecordingBits = 96;
constexpr hk::Int32 kLayerBits = 32;
constexpr hk::Int32 kLayerFlags = 1;

// Where the search behind see-through surfaces ends, in both depth roads: at an opaque
// hit. The host's opacity is a fraction, so a half see-through surface (a glass's own
// back face) lets the search go on to what stands behind it, as the viewport sees it.
bool opaqueHit(const hk::RayCastHit& h) { return h.opacity >= 1.0; }

// The twelve layers in the order they are asked for: switch, name, descriptor (0: none),
// and how each lies over the picture: light is added, occlusion multiplies; data layers
// are hidden, and so are the chain's outputs, published at the close.
struct layerRow {
  // The container id of the user's switch; a row is requested only when both this switch and
  // QW_POST_MULTIPASS are on.
  hk::Int32 layerSwitch;
  const char* name;
  // The container id that receives the (first, count, 1) vector. Zero marks the three rows the
  // pass chain fills at the close; those rows have no per-sample channel.
  hk::Int32 descriptor;
  hk::Int32 mode;
  // Passed to LAYERPARAM_VISIBLE when the channel is published.
  hk::Int32 visible;
};
// A row's position is its index into layerIds and the value of the L_ names below, so reordering
// rows means updating those names and kPublishOrder.
constexpr layerRow kLayers[12] = {
    {1094, "QW Enviroment Specular", QW_POST_MP_ENV_SPECULAR, hk::LAYERMODE_ADD, 1},
    {1095, "QW Enviroment Ambient", QW_POST_MP_ENV_AMBIENT, hk::LAYERMODE_ADD, 1},
    {1086, "QW Cavity", QW_POST_MP_CAVITY, hk::LAYERMODE_MULTIPLY, 1},
    {1088, "QW Luminosity", QW_POST_MP_LUMINOSITY, hk::LAYERMODE_ADD, 1},
    {1087, "QW Refraction", QW_POST_MP_REFRACTION, hk::LAYERMODE_ADD, 1},
    {1089, "QW Background", QW_POST_MP_BACKGROUND, hk::LAYERMODE_ADD, 1},
    {1091, "QW SSAO", 0, hk::LAYERMODE_MULTIPLY, 0},
    {1092, "QW Bloom", 0, hk::LAYERMODE_ADD, 0},
    {1093, "QW Vignette", 0, hk::LAYERMODE_MULTIPLY, 0},
    {1090, "QW Depth", QW_POST_MP_DEPTH, hk::LAYERMODE_NORMAL, 0},
    {1099, "QW Reflectance/Metalness", QW_POST_MP_REFLECTANCE, hk::LAYERMODE_NORMAL, 0},
    {2000, "QW Roughness/Glossiness", QW_POST_MP_ROUGHNESS, hk::LAYERMODE_NORMAL, 0},
};
enum : int { L_SSAO = 6, L_BLOOM = 7, L_VIGNETTE = 8, L_DEPTH = 9 };
// Order in which the channels are published at the opening (rows of kLayers).
constexpr int kPublishOrder[9] = {5, 9, 10, 11, 2, 3, 4, 0, 1};

constexpr const char* kPrepareError =
    "QUARTZWICK ERROR: quartzwick encounted an error while preparing to render post buffers";
constexpr const char* kSlowDepthInfo =
    "QUARTZWICK Info: r15 detected so using slow method for creating depth buffers update to r16 or latter for "
    "better performance.";
constexpr const char* kChainFailed = "QuartzWick Error: QuartzWick Hybrid Post Render Failed.";

double dot(const hk::Vector& a, const hk::Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Searches depth first: a node comes before its children, in list order. The recursion goes as
// deep as the object hierarchy.
hk::Node* firstSky(const std::vector<hk::Node*>& list) {
  for (hk::Node* n : list) {
    if (n->GetType() == ID_QW_SKY) return n;
    if (hk::Node* inner = firstSky(n->Children())) return inner;
  }
  return nullptr;
}

// The channel descriptor of a layer: (first, count) when present.
bool descriptor(const hk::Container& bc, hk::Int32 id, hk::Int32& first, hk::Int32& count) {
  const hk::Vector v = bc.GetVector(id);
  if (!(v.z > 0.0)) return false;
  first = hk::Int32(v.x);
  count = hk::Int32(v.y);
  return first >= 0 && count > 0;
}

// Writes up to `count` values (at most n) from the descriptor's first channel, each held
// as a picture holds it: the layers are pictures too.
void writeChannels(const hk::Container& bc, hk::Int32 id, hk::VideoPostSample* s, const double* values, int n) {
  hk::Int32 first = 0, count = 0;
  if (!s->channels || !descriptor(bc, id, first, count)) return;
  for (int i = 0; i < std::min<int>(count, n); ++i)
    if (first + i < s->channelCount) s->channels[first + i] = qwPictureValue(values[i]);
}

// A host line buffer of floats, freed on every way out.
struct lineBuffer {
  // A zero size gives null data, so callers test data before use; MemFree is reached in either
  // case.
  explicit lineBuffer(std::size_t n)
      : data(n > 0 ? static_cast<float*>(hk::MemAlloc(n * sizeof(float), "source\\post\\qw_post", __LINE__)) : nullptr) {}
  ~lineBuffer() { hk::MemFree(data); }
  lineBuffer(const lineBuffer&) = delete;
  lineBuffer& operator=(const lineBuffer&) = delete;
  float* data;
};

// The release callback handed to postSlots for textures it no longer needs.
void releaseTexture(hk::UInt32 texture) {
  GLuint t = texture;
  glDeleteTextures(1, &t);
}

}  // namespace

bool qw_Post::AcceptsRenderer(hk::Node*, hk::Int32 renderer) {
  return renderer == hk::VIDEOPOST_RENDERER_CPU || renderer == kOtherAcceptedRenderer;
}

hk::Int32 qw_Post::PrepareRenderBuffers(hk::Node* node, hk::VideoPostCall* call) {
  if (!node || !call) return 0;
  hk::Container& bc = node->GetDataInstance();
  bc.SetInt32(QW_POST_MODE, QW_POST_MODE_RENDER);
  hk::Container* copy = call->GetSettingsCopy();
  if (!copy) return 0;
  // The host's copy is edited as a value and handed back through SetSettings; traceLimit is taken
  // from it before any change.
  hk::Container settings = *copy;
  traceLimit = settings.GetInt32(hk::VPSETTING_TRACE_DEPTH);
  settings.SetBool(hk::VPSETTING_MULTIPASS, true);
  floatColourRead = 0;
  // A render that does not save is made to save with an empty file name. The check below then
  // turns that into float EXR, and floatColourRead switches on.
  if (!settings.GetBool(hk::VPSETTING_SAVE)) {
    settings.SetBool(hk::VPSETTING_SAVE, true);
    settings.SetString(hk::VPSETTING_FILENAME, hk::String(""));
  }
  if (settings.GetString(hk::VPSETTING_FILENAME).IsEmpty()) {
    settings.SetInt32(hk::VPSETTING_FORMAT, kFormatExr);
    settings.SetInt32(hk::VPSETTING_BIT_DEPTH, kBitDepthFloat);
  }
  if (settings.GetInt32(hk::VPSETTING_BIT_DEPTH) == kBitDepthFloat) floatColourRead = kFloatColourRead;
  bc.SetBool(QW_POST_KEEP_ALPHA, settings.GetBool(hk::VPSETTING_ALPHA));
  call->SetSettings(settings);
  call->AddRenderBuffer(hk::RENDERBUFFER_OBJECT, 0, kLayerBits, 0);
  call->AddRenderBuffer(hk::RENDERBUFFER_COLOR, hk::RENDERBUFFER_ID_IMAGE, kLayerBits, 0);
  call->AddRenderBuffer(hk::RENDERBUFFER_DEPTH, 0, kLayerBits, 0);
  call->AddRenderBuffer(hk::RENDERBUFFER_NORMAL, 0, kLayerBits, 0);
  // Rows that are not requested keep -1. publishChannel, the slow depth trace and the close all
  // test for it before asking the host for the buffer.
  for (hk::Int32& id : layerIds) id = -1;
  // The nine descriptor ids run without a gap from cavity to roughness. Resetting them all to (0,
  // 0, 0) makes any layer not published this render read as absent.
  for (hk::Int32 d = QW_POST_MP_CAVITY; d <= QW_POST_MP_ROUGHNESS; ++d) bc.SetVector(d, hk::Vector(0.0));
  if (bc.GetBool(QW_POST_MULTIPASS))
    for (int i = 0; i < 12; ++i)
      if (bc.GetBool(kLayers[i].layerSwitch))
        layerIds[i] = call->AddUserLayer(hk::String(kLayers[i].name), kLayerBits, kLayerFlags);
  return 0;
}

void qw_Post::resetRenderSky() {
  // A skyMode of 0 makes ProcessSample leave every sample's background alone.
  skySampler.clear();
  skyBackgroundIntensity = skyBlur = 0.0;
  skyMode = 0;
  skyMatrix = hk::Matrix();
  skyColor = hk::Vector();
}

void qw_Post::freeRecordings() {
  for (hk::Bitmap** b : {&normalBuffer, &depthBuffer, &sampleRecord}) {
    // The pointers are nulled so later tests in ProcessSample and the close see the recordings as
    // missing.
    hk::Bitmap::Free(*b);
    *b = nullptr;
  }
}

hk::Int32 qw_Post::ExecuteRender(hk::Node* node, hk::VideoPostCall* call) {
  if (!node || !call || (call->flags & hk::VIDEOPOST_CALL_IGNORE)) return 0;
  // The render stage's close drops the sky, the recordings and keep-alpha; only image-stage calls
  // with status 0 reach the open and close below.
  if (call->stage == hk::VIDEOPOST_STAGE_RENDER && !call->open) {
    resetRenderSky();
    freeRecordings();
    node->GetDataInstance().SetBool(QW_POST_KEEP_ALPHA, false);
    return 0;
  }
  if (call->stage != hk::VIDEOPOST_STAGE_IMAGE || call->status != 0 || call->StopRequested()) return 0;
  return call->open ? openRender(node, call) : closeRender(node, call);
}

hk::Int32 qw_Post::openRender(hk::Node* node, hk::VideoPostCall* call) {
  const hk::Container& bc = node->GetDataInstance();
  hk::Document* doc = call->doc;
  // The first sky object found in the hierarchy is the fallback.
  hk::Node* sky = doc ? firstSky(doc->Objects()) : nullptr;
  // The document's default sky wins unless it is left out of renders.
  if (hk::Node* chosen = qwFindMaterialSky(nullptr, 0, doc))
    if (chosen->GetObjectState(hk::OBJECTSTATE_RENDER_OFF) != 1) sky = chosen;
  resetRenderSky();
  if (sky) {
    const hk::Container& sc = sky->GetDataInstance();
    skyBackgroundIntensity = sc.GetFloat(QW_SKY_BACKGROUND_INTENSITY);
    skyBlur = sc.GetFloat(QW_SKY_BLUR);
    skyMode = sc.GetInt32(QW_SKY_MODE);
    skyMatrix = qwSkyMatrixFromGlobal(sky->GetMg());
    skyColor = sc.GetVector(QW_SKY_COLOR);
    skyEnvMaps maps;
    requestSkyMaps(sky, maps);
    // Irradiance is sampled from the irradiance map but through the prefiltered branch in
    // ProcessSample, so the mode is rewritten to prefiltered.
    if (skyMode == QW_SKY_MODE_IRRADIANCE) {
      skySampler.assignBitmap(maps.irradiance);
      skyMode = QW_SKY_MODE_PREFILTERED;
    } else if (skyMode == QW_SKY_MODE_PREFILTERED) {
      skySampler.assignBitmap(maps.prefiltered);
    }
  }
  // This runs even without a sky, on the zero colour left by resetRenderSky.
  skyColor = srgbToLinear(skyColor);

  if (bc.GetBool(QW_POST_MULTIPASS))
    for (int row : kPublishOrder) publishChannel(node, call, row);

  hk::RenderCameraInfo cam;
  // Without camera information, the clips and camera matrix keep the values they already held.
  if (call->GetCameraInfo(cam) && cam.camera) {
    farClip = cam.farClip;
    // The near clip is floored at 1, so the inverse-depth encoding never divides by zero or a
    // negative.
    nearClip = std::max(cam.nearClip, 1.0);
    cameraMatrix = cam.camera->GetMg();
  }
  freeRecordings();
  hk::RenderImageInfo info;
  // The recordings are made only for effects that read them: SSAO, depth of field, or the SSAO
  // layer.
  const bool record = bc.GetBool(QW_POST_SSAO) || bc.GetBool(QW_POST_DOF) ||
                      (bc.GetBool(QW_POST_MULTIPASS) && bc.GetBool(kLayers[L_SSAO].layerSwitch));
  if (record && call->GetImageInfo(info)) {
    // Each bitmap stands alone, so a failed Init leaves only that one null.
    for (hk::Bitmap** b : {&normalBuffer, &depthBuffer, &sampleRecord}) {
      *b = hk::Bitmap::Alloc("source\\post\\qw_post", __LINE__);
      if (*b && (*b)->Init(info.width, info.height, kRecordingBits) != hk::IMAGERESULT_OK) {
        hk::Bitmap::Free(*b);
        *b = nullptr;
      }
    }
    // Pixels no sample reaches (outside a region) lie at the far plane.
    if (depthBuffer) {
      // An encoded depth of 1 is the far plane. With z at the far clip, the formula in sampleDepth
      // gives (1/f - 1/n)/(1/f - 1/n) = 1.
      const std::vector<float> far(std::size_t(info.width) * 3, 1.0f);
      for (hk::Int32 y = 0; y < info.height; ++y) depthBuffer->SetLine(y, far.data());
    }
  }
  return 0;
}

void qw_Post::publishChannel(hk::Node* node, hk::VideoPostCall* call, int row) {
  hk::Container& bc = node->GetDataInstance();
  const hk::Int32 id = kLayers[row].descriptor;
  hk::RenderBuffer* layer = layerIds[row] >= 0 ? call->GetBuffer(hk::RENDERBUFFER_USER, layerIds[row]) : nullptr;
  if (!layer) {
    bc.SetVector(id, hk::Vector(0.0));
    return;
  }
  layer->SetLayerMode(kLayers[row].mode);
  layer->SetBitmapParameter(hk::LAYERPARAM_VISIBLE, kLayers[row].visible);
  const hk::Int32 count = layer->GetInfo(hk::BUFFERINFO_CHANNELS);
  // The host's first-channel value carries an offset, which is removed so that the value indexes
  // s->channels directly.
  const hk::Int32 first = layer->GetInfo(hk::BUFFERINFO_FIRST_CHANNEL) - hk::BUFFERINFO_FIRST_CHANNEL_OFFSET;
  bc.SetVector(id, hk::Vector(first, count, 1.0));
}

void qw_Post::sampleDepth(const hk::VideoPostSample& s, hk::VideoPostCall* call, double& e, double& F,
                          hk::Vector& normal) const {
  // The defaults stand for the far plane, with a normal built from the camera's third axis; a
  // missed sample keeps them.
  e = F = 1.0;
  normal = hk::Vector(0.5) - cameraMatrix.v3;
  if (!s.hit) return;
  hk::Vector p = s.p, n = s.n;
  if (s.seeThrough) {
    // Behind a see-through surface the recording is of the first one that is not.
    bool found = false;
    hk::Vector from = s.p;
    // Each step starts at the last hit, for at most traceLimit steps. When no opaque hit is met, e
    // and F stay 1 and the normal is the last one found.
    for (hk::Int32 i = 0; i < traceLimit && call; ++i) {
      hk::RayCastHit h;
      if (!call->CastRay(from, s.rayDirection, 1e-6, farClip, h)) break;
      p = h.p;
      n = h.n;
      from = h.p;
      if (opaqueHit(h)) {
        found = true;
        break;
      }
    }
    normal = n + hk::Vector(0.5);
    if (!found) return;
  } else {
    normal = n + hk::Vector(0.5);
  }
  double z = 0.0;
  if (!depthInCameraFrame(cameraMatrix, p, z) || !(farClip > nearClip)) return;
  z = std::max(z, 1.0);
  // Depth is encoded as normalised inverse depth: 0 at the near clip and 1 at the far clip. For
  // example, with n = 1, f = 100 and z = 10, e = (0.1 - 1)/(0.01 - 1) = 0.909, and F = 10/100 =
  // 0.1.
  e = (1.0 / z - 1.0 / nearClip) / (1.0 / farClip - 1.0 / nearClip);
  F = z / farClip;
}

void qw_Post::ProcessSample(hk::Node* node, hk::VideoPostSample* s) {
  if (!node || !s) return;
  const hk::Container& bc = node->GetDataInstance();
  const bool multipass = bc.GetBool(QW_POST_MULTIPASS);
  hk::Int32 first = 0, count = 0;
  // The cavity layer's first channels, up to three, are turned into 1 minus their value.
  if (multipass && s->channels && descriptor(bc, QW_POST_MP_CAVITY, first, count))
    for (hk::Int32 i = 0; i < std::min<hk::Int32>(count, 3); ++i)
      if (first + i < s->channelCount) s->channels[first + i] = qwPictureValue(1.0 - s->channels[first + i]);

  const double d = std::sqrt(s->subX * s->subX + s->subY * s->subY);
  bool recorded = true;
  if (sampleRecord) {
    float r[3] = {};
    sampleRecord->GetPixelCnt(s->x, s->y, 1, r, hk::PIXELFORMAT_RGB_F32);
    // Channel 0 marks a pixel as already recorded, and channel 1 holds the sub-pixel distance of
    // the sample recorded there. A sample no farther out replaces it. For example, distances 0.4,
    // 0.2 and 0.3 record the first two and skip the third.
    recorded = r[0] == 0.0f || d <= double(r[1]);
  }
  // Every sample writes its own depth into the depth layer: the host averages a layer
  // over a pixel's samples, so a sample that wrote anything else would pull the pixel
  // towards it, and the layer would change with the sample count and with whether
  // anything is recorded.
  hk::Int32 depthFirst = 0, depthCount = 0;
  const bool depthChannel = multipass && s->channels && descriptor(bc, QW_POST_MP_DEPTH, depthFirst, depthCount);
  double e = 1.0, F = 1.0;
  hk::Vector normal;
  // Depth is traced only when a recording or the depth layer will use it, which spares casts for
  // samples that are skipped.
  if (recorded || depthChannel) sampleDepth(*s, s->call, e, F, normal);
  if (recorded) {
    if (sampleRecord) {
      // Channel 2 keeps the recorded sample's alpha.
      const float r[3] = {1.0f, float(d), s->color[3]};
      sampleRecord->SetPixelCnt(s->x, s->y, 1, r, hk::PIXELFORMAT_RGB_F32);
    }
    if (depthBuffer) {
      const float v[3] = {float(e), float(e), float(e)};
      depthBuffer->SetPixelCnt(s->x, s->y, 1, v, hk::PIXELFORMAT_RGB_F32);
    }
    if (normalBuffer) {
      const float v[3] = {float(normal.x), float(normal.y), float(normal.z)};
      normalBuffer->SetPixelCnt(s->x, s->y, 1, v, hk::PIXELFORMAT_RGB_F32);
    }
  }
  if (depthChannel) {
    const double depth[3] = {F, F, F};
    writeChannels(bc, QW_POST_MP_DEPTH, s, depth, 3);
  }

  // The sky replaces the background only when a sky mode is set and the sample either missed or is
  // not fully opaque.
  if (skyMode == 0 || (s->hit && !(s->color[3] < 1.0f))) return;
  // The ray direction is reversed before the sky matrix turns it into the sky's frame.
  const hk::Vector dir = qwApplySkyMatrix(skyMatrix, hk::Vector(-s->rayDirection.x, -s->rayDirection.y, -s->rayDirection.z));
  hk::Vector colour = skyColor;
  if (skyMode == QW_SKY_MODE_PREFILTERED) {
    const qwColor c = skySampler.sampleDirection(dir, skyBlur * 7.0);
    colour = hk::Vector(c.r, c.g, c.b);
  }
  const hk::Vector bg = colour * skyBackgroundIntensity;
  // For example, with alpha 0.25, a renderer background of 0.2 and a sky of 1, red becomes r -
  // 0.15 + 0.75.
  const double E = std::clamp(double(s->color[3]), 0.0, 1.0);
  // The sample is composited over the renderer's own background: that share becomes the sky's.
  const hk::Vector own = s->background * (1.0 - E);
  s->color[0] = float(s->color[0] - own.x + (1.0 - E) * bg.x);
  s->color[1] = float(s->color[1] - own.y + (1.0 - E) * bg.y);
  s->color[2] = float(s->color[2] - own.z + (1.0 - E) * bg.z);
  if (multipass) {
    // The background layer receives the sky colour scaled by intensity, with alpha 1, for every
    // sample the sky reaches.
    const double v[4] = {bg.x, bg.y, bg.z, 1.0};
    writeChannels(bc, QW_POST_MP_BACKGROUND, s, v, 4);
  }
}

// Rebuilds the depth and normal recordings, and optionally the depth layer, by casting a camera
// ray for every bitmap pixel. closeRender runs this on hosts older than kFastDepthVersion.
void qw_Post::traceDepthBuffers(hk::VideoPostCall* call, hk::RenderBuffer* layer) {
  hk::RenderImageInfo info;
  // Without a depth range the encoding has no meaning: the recordings stay as they are.
  if (!call || !depthBuffer || !normalBuffer || !call->GetImageInfo(info) || !(farClip > nearClip) || !(nearClip > 0.0))
    return;
  const hk::Int32 w = depthBuffer->GetBw(), h = depthBuffer->GetBh();
  if (w != normalBuffer->GetBw() || h != normalBuffer->GetBh() || w < 1 || h < 1) return;
  const std::size_t depthValues = std::size_t(w) * std::size_t(depthBuffer->GetChannelCount());
  lineBuffer depthLine(depthValues), normalLine(std::size_t(w) * std::size_t(normalBuffer->GetChannelCount()));
  if (depthValues < 1 || !depthLine.data || !normalLine.data) return;
  const hk::Int32 layerChannels = layer ? layer->GetInfo(hk::BUFFERINFO_CHANNELS) : 0;
  const bool withLayer = layer && layer->width == w && layer->height == h && layerChannels > 0;
  lineBuffer layerLine(withLayer ? std::size_t(w) * std::size_t(layerChannels) : 0);
  call->SetStatusText(hk::String("Creating Depth Buffer"));
  const int dc = depthBuffer->GetChannelCount(), nc = normalBuffer->GetChannelCount();
  for (hk::Int32 i = 0; i < h; ++i) {
    for (hk::Int32 k = 0; k < w; ++k) {
      // The bitmaps may differ in size from the image: positions scale between them, as
      // floats, and the neighbouring pixel is clamped to the image.
      const double fy = double(i) / double(h) * info.height, fx = double(k) / double(w) * info.width;
      const hk::Int32 x0 = std::clamp(hk::Int32(std::floor(fx)), 0, info.width - 1);
      const hk::Int32 y0 = std::clamp(hk::Int32(std::floor(fy)), 0, info.height - 1);
      hk::Vector origin, dir;
      if (!call->CameraRay(x0, y0, origin, dir)) continue;
      // A bitmap pixel that falls between image pixels blends the two camera rays. For example, a
      // bitmap 100 wide over an image 150 wide puts k = 1 at fx = 1.5, so t = 0.5 between columns
      // 1 and 2.
      if (fx != std::floor(fx) || fy != std::floor(fy)) {
        const hk::Int32 x1 = std::clamp(hk::Int32(std::ceil(fx)), 0, info.width - 1);
        const hk::Int32 y1 = std::clamp(hk::Int32(std::ceil(fy)), 0, info.height - 1);
        hk::Vector o2, dir2;
        const double span = std::hypot(double(x1 - x0), double(y1 - y0));
        if (span > 0.0 && call->CameraRay(x1, y1, o2, dir2)) {
          const double t = std::hypot(fx - x0, fy - y0) / span;
          const hk::Vector m = dir + (dir2 - dir) * t;
          const double l = std::sqrt(dot(m, m));
          dir = l > 0.0 ? m * (1.0 / l) : hk::Vector();
        }
      }
      // Pixels with no opaque hit keep a normal facing the camera.
      hk::Vector normal = hk::Vector(-dir.x, -dir.y, -dir.z);
      double z = 0.0;
      bool found = false;
      hk::Vector from = origin;
      for (hk::Int32 c = 0; c < traceLimit; ++c) {
        hk::RayCastHit hit;
        if (!call->CastRay(from, dir, 1e-6, farClip, hit)) break;
        from = hit.p;
        if (opaqueHit(hit)) {
          found = depthInCameraFrame(cameraMatrix, hit.p, z);
          normal = hit.n;
          break;
        }
      }
      // Nothing met: the far plane.
      if (!found) z = farClip;
      // Depth is floored at 1 before inversion, as in sampleDepth.
      const double o = 1.0 / std::max(z, 1.0);
      const double e = (o - 1.0 / nearClip) / (1.0 / farClip - 1.0 / nearClip);
      for (int c = 0; c < dc; ++c) depthLine.data[std::size_t(k) * dc + c] = float(e);
      const double nv[3] = {normal.x + 0.5, normal.y + 0.5, normal.z + 0.5};
      for (int c = 0; c < nc && c < 3; ++c) normalLine.data[std::size_t(k) * nc + c] = float(nv[c]);
      if (withLayer) {
        // This inverts e back to z over the far clip, matching F in sampleDepth. It simplifies to
        // n/(f - e(f - n)), so n = 1, f = 100 and e = 0.909 give 1/(100 - 90) = 0.1.
        const double F = 2.0 * nearClip / (farClip + nearClip - (farClip - nearClip) * (2.0 * e - 1.0));
        for (int c = 0; c < std::min(layerChannels, 3); ++c)
          layerLine.data[std::size_t(k) * layerChannels + c] = float(F);
      }
    }
    depthBuffer->SetLine(i, depthLine.data);
    normalBuffer->SetLine(i, normalLine.data);
    // The layer is written row by row from column 0 and only when its size matches the bitmaps.
    if (withLayer) layer->SetLine(0, i, w, layerLine.data);
  }
}

bool qw_Post::renderProjection(hk::Node* camera, hk::Int32 W, hk::Int32 H) {
  // The renderer's camera angle is horizontal: x scale from it, y from it and the aspect.
  const double fov = camera ? camera->GetDataInstance().GetFloat(hk::CAMERA_FOV, hk::DEFAULT_CAMERA_FOV) : 0.0;
  const double n = std::max(nearClip, 1.0), f = farClip;
  // The angle must lie strictly between 0 and pi, and the far clip must lie beyond the floored
  // near clip.
  if (!(fov > 0.0 && fov < 3.14159265358979323846) || W < 1 || H < 1 || !(f > n)) return false;
  const double t = std::tan(fov * 0.5), aspect = double(W) / double(H);
  for (double& v : projection) v = 0.0;
  projection[0] = 1.0 / t;
  // For example, fov = pi/2 and 1920 x 1080 give t = 1, [0] = 1 and [5] = -1.778; with n = 1 and f
  // = 100, [10] = 1.0202 and [11] = -2.0202.
  projection[5] = -aspect / t;
  projection[10] = (n + f) / (f - n);
  projection[11] = -2.0 * f * n / (f - n);
  projection[14] = 1.0;
  // A non-finite entry makes the render skip the chain and keep the image as read.
  return std::all_of(std::begin(projection), std::end(projection), [](double v) { return std::isfinite(v); });
}

hk::Int32 qw_Post::closeRender(hk::Node* node, hk::VideoPostCall* call) {
  const hk::Container& bc = node->GetDataInstance();
  // Each failure before the chain prints the prepare error and returns 1.
  auto fail = [] {
    hk::ConsolePrint(kPrepareError);
    return 1;
  };
  hk::RenderImageInfo info;
  if (!call->GetImageInfo(info)) return fail();
  // The region is the host's word: it is kept inside the image.
  const hk::Int32 x1 = std::clamp(info.x1, 0, info.width - 1), x2 = std::clamp(info.x2, x1, info.width - 1);
  const hk::Int32 y1 = std::clamp(info.y1, 0, info.height - 1), y2 = std::clamp(info.y2, y1, info.height - 1);
  // This test uses the host's unclamped values: an empty region returns 0 without a message.
  if (info.x2 < info.x1 || info.y2 < info.y1) return 0;  // nothing was rendered
  const hk::Int32 width = x2 - x1 + 1;

  // Old hosts are told about the slower method on every close, and the recordings are then
  // retraced whole.
  if (hk::GetHostApiVersion() < kFastDepthVersion) {
    hk::ConsolePrint(kSlowDepthInfo);
    if (depthBuffer && normalBuffer)
      traceDepthBuffers(call, layerIds[L_DEPTH] >= 0 ? call->GetBuffer(hk::RENDERBUFFER_USER, layerIds[L_DEPTH]) : nullptr);
  }
  hk::RenderBuffer* colour = call->GetBuffer(hk::RENDERBUFFER_COLOR, hk::RENDERBUFFER_ID_IMAGE);
  if (!colour) return fail();
  hk::Bitmap* image = hk::Bitmap::Alloc("source\\post\\qw_post", __LINE__);
  if (!image) return fail();
  if (image->Init(info.width, info.height, 128) != hk::IMAGERESULT_OK) {
    hk::Bitmap::Free(image);
    return fail();
  }
  // When the buffer's profile differs from the default, colour enters the chain linearised from
  // sRGB and is turned back to sRGB on write-back.
  const bool profile = call->DefaultColorProfile() != call->BufferColorProfile(colour);
  const hk::Int32 K = colour->GetInfo(hk::BUFFERINFO_CHANNELS);
  lineBuffer line(K > 0 ? std::size_t(K) * std::size_t(width) : 0);
  std::vector<float> rgba(std::size_t(width) * 4, 1.0f);
  if (!line.data) {
    hk::Bitmap::Free(image);
    return fail();
  }
  if (!(call->flags & hk::VIDEOPOST_CALL_FLOAT_COLOR)) floatColourRead = 0;
  for (hk::Int32 y = y1; y <= y2; ++y) {
    colour->GetLine(x1, y, width, line.data);
    // Fragments are fetched only when the buffer is not read as floats. FreeFragments below takes
    // the list, null or not.
    hk::RenderFragmentList* fragments = floatColourRead == kFloatColourRead ? nullptr : call->GetFragments(x1, y, width);
    for (hk::Int32 i = 0; i < width; ++i) {
      float* px = line.data + std::size_t(i) * K;
      float v[3] = {0.0f, 0.0f, 0.0f};
      if (floatColourRead == kFloatColourRead) {
        for (int c = 0; c < std::min<hk::Int32>(K, 3); ++c) v[c] = float(profile ? srgbToLinear(double(px[c])) : px[c]);
      } else if (fragments) {
        // The pixel's fragments weighted by their coverage (256 covers it whole).
        hk::Vector sum;
        const hk::RenderFragmentList& list = fragments[i];
        // Coverage is out of 256, so two fragments of 128 each, one red and one blue, give (0.5,
        // 0, 0.5).
        for (hk::Int32 f = 0; f < list.count; ++f) sum = sum + list.fragments[f].color * double(list.fragments[f].coverage);
        sum = sum * (1.0 / 256.0);
        v[0] = float(sum.x);
        v[1] = float(sum.y);
        v[2] = float(sum.z);
      } else {
        // No fragments to be had: the row's own values rather than a black row.
        for (int c = 0; c < std::min<hk::Int32>(K, 3); ++c) v[c] = px[c];
      }
      // The colour bitmap has four channels whatever the layer's count is.
      for (int c = 0; c < 3; ++c) rgba[std::size_t(i) * 4 + c] = c < K ? v[c] : 0.0f;
      // The chain always starts from alpha 1; keep-alpha restores the host's alpha afterwards.
      rgba[std::size_t(i) * 4 + 3] = 1.0f;
    }
    hk::VideoPostCall::FreeFragments(fragments);
    // The passes gather from neighbourhoods: one value that is not finite would spread
    // over every pixel that reads it. Light enters the chain as environment light enters
    // the maps: finite, never negative and within the pictures' ceiling.
    sanitizeEnvironmentValues(rgba.data(), rgba.size());
    image->SetPixelCnt(x1, y, width, rgba.data(), hk::PIXELFORMAT_RGBA_F32);
  }

  std::vector<auxOutput> aux;
  // Each row holds a kLayers row, the pass that fills it and the pass argument it matches.
  const int auxRows[3][3] = {{L_BLOOM, QW_PASS_COMPOSITION, QW_COMPOSE_BLOOM},
                             {L_SSAO, QW_PASS_SSAO, 0},
                             {L_VIGNETTE, QW_PASS_VIGNETTE, 0}};
  for (const auto& r : auxRows)
    if (layerIds[r[0]] >= 0)
      if (hk::RenderBuffer* layer = call->GetBuffer(hk::RENDERBUFFER_USER, layerIds[r[0]])) {
        layer->SetLayerMode(kLayers[r[0]].mode);
        layer->SetBitmapParameter(hk::LAYERPARAM_VISIBLE, 0);
        // The count starts at 1; runPassChain sets it to 0 once it has read a pass's second output
        // into the layer.
        aux.push_back({r[1], layer, 1, r[2]});
      }

  // This makes sure the noise and the chosen lens exist before the chain binds them as textures.
  loadPostTextures(postImages, node->GetDataInstance());
  hk::RenderCameraInfo cam;
  call->GetCameraInfo(cam);
  // A chain that ends early (no window, a GL error, no frame buffer) has said why on the
  // console; the render goes on with the image as read.
  runPassChain(image, node, cam.camera, aux);
  // Write-back: the chain's colour, or the image as read when the chain did not finish,
  // so that a failed chain gives the same alpha as a finished one (1, or the host's own
  // with keep-alpha).
  const bool keepAlpha = bc.GetBool(QW_POST_KEEP_ALPHA);
  // The host's own line is copied only with keep-alpha, so the alpha can be put back after the
  // chain's values overwrite it.
  lineBuffer own(keepAlpha ? std::size_t(K) * std::size_t(width) : 0);
  for (hk::Int32 y = y1; y <= y2; ++y) {
    image->GetPixelCnt(x1, y, width, rgba.data(), hk::PIXELFORMAT_RGBA_F32);
    colour->GetLine(x1, y, width, line.data);
    if (own.data) colour->GetLine(x1, y, width, own.data);
    for (hk::Int32 i = 0; i < width; ++i) {
      float* px = line.data + std::size_t(i) * K;
      // A buffer with fewer than four channels takes only as many of the chain's values as it
      // holds.
      for (int c = 0; c < std::min<hk::Int32>(K, 4); ++c) {
        const float v = rgba[std::size_t(i) * 4 + c];
        px[c] = (profile && c < 3) ? float(linearToSrgb(double(v))) : v;
      }
      // Keep-alpha needs a fourth channel; with three or fewer, nothing is restored.
      if (own.data && K > 3) px[3] = own.data[std::size_t(i) * K + 3];
    }
    colour->SetLine(x1, y, width, line.data);
  }
  hk::Bitmap::Free(image);
  return 0;  // the image was delivered, processed or not
}

bool qw_Post::runPassChain(hk::Bitmap* image, hk::Node* node, hk::Node* camera, std::vector<auxOutput>& aux) {
  const hk::Container& bc = node->GetDataInstance();
  const hk::Int32 W = image->GetBw(), H = image->GetBh();
  POST_FX_CHAIN runChain;
  // The pass list comes from the container and the camera; lastRenderPasses records the ids in
  // order even when the chain later stops.
  runChain.buildPassList(bc, camera);
  lastRenderPasses.clear();
  for (hk::Int32 i = 0; i < runChain.count(); ++i) lastRenderPasses.push_back(runChain.pass(i).getPassId());
  const hk::Int32 flags = runChain.inputFlags();
  float viewMatrix[9] = {}, viewPos[3] = {}, proj[16] = {};
  // Passes that need view values and have no camera, or whose view values cannot be made, stop the
  // chain before any GL work.
  if ((flags & (QW_FX_NEEDS_VIEW_MATRIX | QW_FX_NEEDS_VIEW_POS)) &&
      (!camera || !postViewValues(camera->GetMg(), viewMatrix, viewPos)))
    return false;
  // A projection that would not be finite leaves the image unprocessed.
  if ((flags & QW_FX_NEEDS_PROJECTION) && !renderProjection(camera, W, H)) return false;
  for (int j = 0; j < 16; ++j) proj[j] = float(projection[j]);
  // An empty chain counts as done, and the image stays as read.
  if (runChain.count() == 0) return true;

  qw_GPURender gpu;
  postRenderTimes times;
  bool done = false;
  auto clock = [] { return std::chrono::steady_clock::now(); };
  auto since = [&](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(clock() - t0).count();
  };
  auto t0 = clock();
  if (!gpu.initContext(QW_CONTEXT_OWN_WINDOW)) {
    hk::ConsolePrint(kChainFailed);
    return false;
  }
  gpu.makeCurrent();
  times.context = since(t0);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    hk::ConsolePrint("QuartzWick Error: QuartzWick Hybrid Post Render Failed " + std::to_string(error) + ".");
    return false;
  }
  // Each bitmap is uploaded under the sampler name the passes use; depth and normal are 0 when no
  // recording exists.
  const hk::UInt32 colourTex = gpu.getBufferTexture("colorb", image);
  const hk::UInt32 depthTex = depthBuffer ? gpu.getBufferTexture("depthb", depthBuffer) : 0;
  const hk::UInt32 normalTex = normalBuffer ? gpu.getBufferTexture("normalb", normalBuffer) : 0;
  if (postImages.noise) gpu.getBitmapTexture("occlusion_random", postImages.noise);
  if (postImages.lens) gpu.getBitmapTexture("lenstex", postImages.lens);
  {
    postSlots slots(colourTex, depthTex, normalTex, releaseTexture);
    const hk::Int32 count = runChain.count();
    for (hk::Int32 i = 0; i < count; ++i) {
      POST_FX& pass = runChain.pass(i);
      const hk::Int32 arg = runChain.argument(i);
      const hk::Int32 id = pass.getPassId();
      t0 = clock();
      gpu.beginProgram(hk::UInt32(id));
      slots.route(pass, bc);
      auxOutput* out = nullptr;
      bool layerPass = false;  // the program is built once per pass id, so for every entry
      for (auxOutput& a : aux) {
        layerPass = layerPass || a.passId == id;
        // When several aux entries match this pass and argument, the last one receives the second
        // output.
        if (a.feeds(id, arg)) out = &a;
      }
      // beginProgram selects a program by pass id, and it is built only when none is linked yet. A
      // build failure skips just this pass.
      if (!gpu.isProgramLinked() && !buildOwnRoadPass(gpu, pass, layerPass)) {
        hk::ConsolePrint("SHADER COMPILED FAILED");
        times.builds += since(t0);
        continue;
      }
      times.builds += since(t0);
      t0 = clock();
      gpu.useProgram();
      const float s = pass.getScale();
      const hk::Int32 w = postTargetSide(W, s), h = postTargetSide(H, s);
      pass.setSize(w, h, s);
      // The target gets a second colour output only when a layer reads this pass.
      const hk::Int32 target = gpu.createFBO(w, h, out != nullptr);
      // A missing frame buffer ends the chain; done stays false unless the last pass already
      // finished.
      if (target < 0) {
        hk::ConsolePrint("ERROR");
        break;
      }
      // Texture coordinates cover each target once, whatever its scale.
      gpu.setVec2(gpu.uniformLocation("texsize"), 1.0, 1.0);
      gpu.setVec2(gpu.uniformLocation("_texelsize"), 1.0 / w, 1.0 / h);
      const hk::Int32 pf = pass.getInputFlags();
      if (pf & QW_FX_NEEDS_PROJECTION) {
        gpu.setVec2(gpu.uniformLocation("nearfar_clips"), nearClip, farClip);
        gpu.setMat4(gpu.uniformLocation("view_proj_matrix"), proj);
      }
      if (pf & QW_FX_NEEDS_VIEW_MATRIX) gpu.setMat3(gpu.uniformLocation("view_matrix"), viewMatrix);
      if (pf & QW_FX_NEEDS_VIEW_POS) gpu.setVec3f(gpu.uniformLocation("view_pos"), viewPos);
      const hk::Int32 r = pass.getReadSlot(arg), wslot = pass.getWriteSlot(arg);
      static const char* const kSlotNames[QW_POST_SLOTS] = {"texture_0", "texture_1", "texture_2", "texture_3",
                                                            "texture_4"};
      for (hk::Int32 j = 0; j < QW_POST_SLOTS; ++j) gpu.setTexture(gpu.uniformLocation(kSlotNames[j]), slots[j]);
      // Every slot is bound first, then texture_0 is rebound to the pass's read slot, so each pass
      // samples its input through texture_0.
      gpu.setTexture(gpu.uniformLocation("texture_0"), slots[r]);
      const bool valuesOk = pass.setUniforms(gpu, bc, camera, arg, postImages);
      if (valuesOk) gpu.drawFullScreen(false);
      // glFinish makes the draw time include the GPU work, not just its submission.
      glFinish();
      times.draws += since(t0);
      // The written slot takes ownership of this target; slots.release then drops textures the
      // pass no longer needs.
      slots.put(wslot, hk::UInt32(target));
      for (hk::Int32 j = 0; j < QW_POST_SLOTS; ++j) gpu.setTexture(gpu.uniformLocation(kSlotNames[j]), 0);
      gpu.stopProgram();
      slots.release(pass);
      // Failed uniforms still unbind and release before the chain stops, so the context is left
      // consistent.
      if (!valuesOk) break;
      t0 = clock();
      if (out) {
        if (hk::Bitmap* b = gpu.readBack(1)) {
          copyToLayer(b, *out->layer);
          hk::Bitmap::Free(b);
        }
        out->count = 0;
      }
      // Only the last pass is read back into the image; done reports whether that copy succeeded.
      if (i == count - 1) {
        if (hk::Bitmap* b = gpu.readBack(0)) {
          done = copyFloatBitmap(b, image);
          hk::Bitmap::Free(b);
        }
      }
      times.readBack += since(t0);
    }
  }
  t0 = clock();
  gpu.releaseGL();
  times.context += since(t0);
  lastRenderTimes = times;
  return done;
}

// Declares the interface every pass shares: vertex position in, object coordinate and texel size
// out, and two colour outputs. The pass then adds its own uniforms, functions and main code.
bool buildOwnRoadPass(qw_GPURender& gpu, POST_FX& pass, bool aux) {
  gpu.addInOut(QW_STAGE_VERTEX, "iposition", GLSL_TYPE_VEC3, QW_DECL_IN);
  gpu.addInOut(QW_STAGE_VERTEX, "oposition", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_VERTEX, "objectcoord", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor_aux", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_FRAGMENT, "objectcoord", GLSL_TYPE_VEC4, QW_DECL_IN);
  gpu.addInOut(QW_STAGE_FRAGMENT, "oposition", GLSL_TYPE_VEC4, QW_DECL_IN);
  gpu.addInOut(QW_STAGE_VERTEX, "texelsize", GLSL_TYPE_VEC2, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_FRAGMENT, "texelsize", GLSL_TYPE_VEC2, QW_DECL_IN);
  gpu.addUniform("texsize", GLSL_TYPE_VEC2, 1);
  gpu.addUniform("_texelsize", GLSL_TYPE_VEC2, 1);
  for (const char* t : {"texture_0", "texture_1", "texture_2", "texture_3", "texture_4"})
    gpu.addUniform(t, GLSL_TYPE_SAMPLER2D, 1);
  const hk::Int32 pf = pass.getInputFlags();
  if (pf & QW_FX_NEEDS_PROJECTION) gpu.addUniform("nearfar_clips", GLSL_TYPE_VEC2, 1);
  if (pf & QW_FX_NEEDS_VIEW_MATRIX) gpu.addUniform("view_matrix", GLSL_TYPE_MAT3, 1);
  if (pf & QW_FX_NEEDS_PROJECTION) gpu.addUniform("view_proj_matrix", GLSL_TYPE_MAT4, 1);
  if (pf & QW_FX_NEEDS_VIEW_POS) gpu.addUniform("view_pos", GLSL_TYPE_VEC3, 1);
  pass.declareUniforms(gpu);
  pass.addFunctions(gpu);
  gpu.addMainLine(QW_STAGE_VERTEX, "oposition = vec4(iposition.xy, -1.0, 1.0);");
  // Clip coordinates -1..1 map to 0..1, so iposition.x = -1 gives 0 and 1 gives 1; texsize is 1
  // here, which keeps that range.
  gpu.addMainLine(QW_STAGE_VERTEX, "objectcoord = vec4(.5 * (iposition.xy + vec2(1.0)), 0.0, 0.0);");
  gpu.addMainLine(QW_STAGE_VERTEX, "objectcoord.xy = objectcoord.xy * texsize.xy;");
  gpu.addMainLine(QW_STAGE_VERTEX, "texelsize = _texelsize;");
  gpu.addMainLine(QW_STAGE_VERTEX, "gl_Position = vec4 (iposition, 1.0);");
  // Each pass starts from its input's colour, so main code that leaves ocolor untouched passes the
  // input through.
  gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor = texture(texture_0, objectcoord.xy);");
  pass.addMainCode(gpu);
  // Only passes that feed a layer copy ocolor_aux_out into the second output.
  if (aux) gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor_aux = ocolor_aux_out;\n");
  return gpu.buildProgram();
}

void qw_Post::copyToLayer(const hk::Bitmap* from, hk::RenderBuffer& layer) {
  // Only the area both sizes cover is copied, starting at the top-left corner.
  const hk::Int32 w = std::min(from->GetBw(), layer.width), h = std::min(from->GetBh(), layer.height);
  const hk::Int32 K = layer.GetInfo(hk::BUFFERINFO_CHANNELS);
  if (w < 1 || K < 1) return;
  std::vector<float> rgba(std::size_t(w) * 4), out(std::size_t(w) * std::size_t(K));
  for (hk::Int32 y = 0; y < h; ++y) {
    from->GetPixelCnt(0, y, w, rgba.data(), hk::PIXELFORMAT_RGBA_F32);
    for (hk::Int32 x = 0; x < w; ++x)
      for (hk::Int32 c = 0; c < K; ++c)
        out[std::size_t(x) * K + c] = c < 4 ? float(qwPictureValue(rgba[std::size_t(x) * 4 + c])) : 0.0f;
    layer.SetLine(0, y, w, out.data());
  }
}
