/*
 * Lays a bitmap over the final render image in the image stage of a video post. The open call
 * records the render size; each later call picks the user image (or the bundled default), computes
 * anchor and factors with placeWatermark, and blends every covered pixel into the colour buffer
 * one line at a time. Init seeds the bottom-right preset and loads both images, while Message and
 * SetParameter keep the preset anchor and the user image in step with edits. renderWidth and
 * renderHeight carry the size from the open call to the calls that draw.
 */
#include "post/qw_post_watermark.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "env/qw_environment.h"
#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/videopost_render.h"
#include "post/qw_post.h"
#include "qw_guard.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"

namespace {

constexpr hk::Int32 kWatermarkInfo = 5;
constexpr float kMargin = 25.0f;  // pixels between the image and the target's edges

void writeInfo(hk::Node* node) { node->SetParameter(QW_WM_INFO, hk::Data(hk::String(QW_POST_INFO_TEXT))); }

void applyPreset(hk::Container& bc) {
  float x = 0, y = 0;
  if (!watermarkPreset(bc.GetInt32(QW_WM_POSITION), x, y)) return;
  bc.SetFloat(QW_WM_X, x);
  bc.SetFloat(QW_WM_Y, y);
}

bool hasSize(const hk::Bitmap* b) { return b && b->GetBw() > 0 && b->GetBh() > 0; }

}  // namespace

bool placeWatermark(float W, float H, float bw, float bh, float x, float y, float scale, bool relative,
                    watermarkPlacement& out) {
  // Margins become fractions of the target, so the anchor never touches an edge: with W = 1000, mx
  // = 0.025, x = 1 gives ax = 0.975, and x = 0 gives ax = 0.025.
  const float mx = kMargin / W, my = kMargin / H;
  out.ax = std::max(x - mx, mx);
  out.ay = std::max(y - my, my);
  // In relative mode the scale is a fraction of the inner width: with W = 1000, bw = 200 and scale
  // 0.5, s = 950 / 200 * 0.5 = 2.375, so the image is 475 pixels wide.
  const float s = relative ? (W - 2 * kMargin) / bw * scale : scale;
  // A scaled image with no size would give infinite factors.
  if (!(bw * s > 0.0f) || !(bh * s > 0.0f)) return false;
  // The image covers 1/kx of the target. With W = 1000 and a 200-pixel image, kx = 4.75; at ax =
  // 0.975 image u runs 0..1 over target x 0.770..0.980. The floor of 1 keeps an oversized image
  // filling the target instead of growing further.
  out.kx = std::max((W - 2 * kMargin) / (bw * s), 1.0f);
  out.ky = std::max((H - 2 * kMargin) / (bh * s), 1.0f);
  // A zero W or H makes the margins infinite, and the anchor fails this check.
  return std::isfinite(out.kx) && std::isfinite(out.ky) && std::isfinite(out.ax) && std::isfinite(out.ay);
}

bool watermarkPreset(hk::Int32 position, float& x, float& y) {
  switch (position) {
    case QW_WM_TOP_LEFT: x = 0, y = 0; return true;
    case QW_WM_TOP_RIGHT: x = 1, y = 0; return true;
    case QW_WM_BOTTOM_RIGHT: x = 1, y = 1; return true;
    case QW_WM_BOTTOM_LEFT: x = 0, y = 1; return true;
    default: return false;
  }
}

// Allocation goes through the guarded wrapper, tagged with this source path and line.
hk::NodeData* qw_Post_Watermark::Alloc() { return qwNewGuarded<qwGuardedVideoPost<qw_Post_Watermark>>("source\\post\\qw_post_watermark", __LINE__); }

// Both bitmaps start empty; chosenImage's size check skips them until a load succeeds.
qw_Post_Watermark::qw_Post_Watermark()
    : defaultImage(hk::Bitmap::Alloc(HK_HERE)), userImage(hk::Bitmap::Alloc(HK_HERE)) {}

qw_Post_Watermark::~qw_Post_Watermark() {
  hk::Bitmap::Free(defaultImage);
  hk::Bitmap::Free(userImage);
}

bool qw_Post_Watermark::Init(hk::Node* node) {
  writeInfo(node);
  hk::Container& bc = node->GetDataInstance();
  // Writing the bottom-right preset and then applying it leaves X = 1 and Y = 1 in the container.
  bc.SetInt32(QW_WM_POSITION, QW_WM_BOTTOM_RIGHT);
  applyPreset(bc);
  bc.SetFloat(QW_WM_OPACITY, 1.0);
  bc.SetFloat(QW_WM_SCALE, 1.0);
  bc.SetBool(QW_WM_RELATIVE, false);
  // A failed default load is only reported, so chosenImage can later return null when the user
  // image is missing too.
  const hk::Filename* folder = pluginPath();
  if (!defaultImage || !folder ||
      defaultImage->Load(*folder + "res" + QW_WM_DEFAULT_IMAGE, -1, 0) != hk::IMAGERESULT_OK)
    hk::ConsolePrint(QW_WM_DEFAULT_FAILED);
  // With userFile cleared, any non-empty resolved name differs from it and gets loaded.
  userFile.clear();
  loadUserImage(node, false);
  return true;
}

// Loads the user's image when its resolved file name differs from the one loaded, so a
// copy of the document made for rendering shows it too, or when asked to load it again.
void qw_Post_Watermark::loadUserImage(hk::Node* node, bool report, bool again) {
  if (!userImage) return;
  const hk::Filename file = node->GetDataInstance().GetFilename(QW_WM_FILE);
  const hk::Document* doc = node->GetDocument();
  hk::Filename where;
  hk::FindTextureFile(doc ? doc->GetDocumentPath() : hk::Filename(), file, hk::Filename(), &where);
  const std::string resolved = where.str();
  if (resolved == userFile && !again) return;
  // userFile is updated before the load, so a file that fails is not retried on every call unless
  // `again` is set.
  userFile = resolved;
  // Freeing and reallocating leaves an empty bitmap after a failed or empty load, so chosenImage
  // falls back to the default.
  hk::Bitmap::Free(userImage);
  userImage = hk::Bitmap::Alloc(HK_HERE);
  if (resolved.empty() || !userImage) return;
  if (userImage->Load(hk::Filename(resolved), -1, 0) != hk::IMAGERESULT_OK) {
    if (report) hk::ConsolePrint(QW_WM_USER_FAILED);
    return;
  }
  // Held to what the pictures hold, for the viewport and the render alike.
  reportHeldImage("watermark image", resolved, holdFloatImage(userImage));
}

const hk::Bitmap* qw_Post_Watermark::chosenImage(hk::Node* node) {
  // Called on every render and viewport draw; the name comparison keeps this from reloading unless
  // the resolved file changed.
  loadUserImage(node, true);
  if (hasSize(userImage)) return userImage;
  return hasSize(defaultImage) ? defaultImage : nullptr;
}

bool qw_Post_Watermark::Message(hk::Node* node, hk::Int32 type, void* data) {
  const hk::Int32 id = data ? static_cast<hk::DescriptionCommand*>(data)->id : 0;
  switch (type) {
    case hk::MSG_REFRESH_INFO_TEXT: writeInfo(node); break;
    case hk::MSG_DESCRIPTION_COMMAND:
      // The web button works both as a command here and as a parameter write in SetParameter.
      if (id == QW_WM_WEB_BUTTON) hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
      break;
    case hk::MSG_DESCRIPTION_CHANGED:
      if (id == QW_WM_POSITION) applyPreset(node->GetDataInstance());
      if (id == QW_WM_FILE) loadUserImage(node, true, true);
      break;
    default: break;
  }
  return true;
}

bool qw_Post_Watermark::SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) {
  if (id == QW_WM_WEB_BUTTON) hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
  return hk::VideoPostData::SetParameter(node, id, value, flags);
}

bool qw_Post_Watermark::GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                                    const hk::Container* itemDescription) {
  // The anchor fields are editable only for the custom position, since placement overrides them
  // for presets.
  if (id == QW_WM_X || id == QW_WM_Y) return node->GetDataInstance().GetInt32(QW_WM_POSITION) == QW_WM_CUSTOM;
  return hk::VideoPostData::GetEnabling(node, id, value, flags, itemDescription);
}

bool qw_Post_Watermark::AcceptsRenderer(hk::Node*, hk::Int32 renderer) {
  return renderer == hk::VIDEOPOST_RENDERER_CPU || renderer == qw_Post::kOtherAcceptedRenderer;
}

bool qw_Post_Watermark::placement(hk::Node* node, float W, float H, const hk::Bitmap* image,
                                  watermarkPlacement& out) const {
  const hk::Container& bc = node->GetDataInstance();
  // A preset's corner holds even when the position was set without the change message
  // (a scene file, a script).
  float x = float(bc.GetFloat(QW_WM_X)), y = float(bc.GetFloat(QW_WM_Y));
  // For a preset this overwrites the stored anchor; for the custom position it returns false and
  // leaves x and y as stored.
  watermarkPreset(bc.GetInt32(QW_WM_POSITION), x, y);
  return placeWatermark(W, H, float(image->GetBw()), float(image->GetBh()), x, y, float(bc.GetFloat(QW_WM_SCALE)),
                        bc.GetBool(QW_WM_RELATIVE), out);
}

hk::Int32 qw_Post_Watermark::ExecuteRender(hk::Node* node, hk::VideoPostCall* call) {
  // Only the image stage runs, and only when no error status or stop request is pending.
  if (!call || call->stage != hk::VIDEOPOST_STAGE_IMAGE || call->status != 0 || call->StopRequested()) return 0;
  if (call->open) {
    // Zeroed first so a failed info query makes the later calls give up instead of using a stale
    // size.
    renderWidth = renderHeight = 0;
    hk::RenderImageInfo info;
    if (call->GetImageInfo(info)) {
      renderWidth = info.width;
      renderHeight = info.height;
    }
    return 0;
  }
  const hk::Container& bc = node->GetDataInstance();
  const hk::Bitmap* image = chosenImage(node);
  if (!image || renderWidth <= 0 || renderHeight <= 0) return 1;
  const hk::Int32 bw = image->GetBw(), bh = image->GetBh();
  watermarkPlacement place;
  if (!placement(node, float(renderWidth), float(renderHeight), image, place)) return 1;
  const double opacity = bc.GetFloat(QW_WM_OPACITY);
  hk::RenderImageInfo region;
  if (!call->GetImageInfo(region)) return 1;
  hk::RenderBuffer* rb = call->GetBuffer(hk::RENDERBUFFER_COLOR, hk::RENDERBUFFER_ID_IMAGE);
  if (!rb) {
    hk::ConsolePrint(QW_WM_NO_BUFFER);
    return 1;
  }
  // The region is inclusive, so x1 = 0 and x2 = 99 give 100 pixels per line.
  const hk::Int32 n = rb->GetInfo(hk::BUFFERINFO_CHANNELS), count = region.x2 - region.x1 + 1;
  if (n * count <= 0) return 1;
  // 8- and 16-bit images hold sRGB; the frame is linear.
  const bool storedSrgb = image->GetBt() < 96;
  std::vector<float> line(static_cast<size_t>(n) * count);
  for (hk::Int32 y = region.y1; y <= region.y2; ++y) {
    if (!rb->GetLine(region.x1, y, count, line.data())) continue;
    // Same mapping as the placement rule, with the row divided by the render height so it runs
    // 0..1 from the top.
    const double v = double(y) / renderHeight * place.ky - (place.ky - 1) * place.ay;
    for (hk::Int32 x = region.x1; x <= region.x2; ++x) {
      const double u = double(x) / renderWidth * place.kx - (place.kx - 1) * place.ax;
      if (u < 0 || u > 1 || v < 0 || v > 1) continue;
      // Nearest-pixel lookup; the min keeps u = 1 in range, e.g. bw = 200 gives 200, clamped to
      // 199.
      const hk::Int32 ix = std::min(hk::Int32(bw * u), bw - 1), iy = std::min(hk::Int32(bh * v), bh - 1);
      float px[4] = {};
      image->GetPixelCnt(ix, iy, 1, px, hk::PIXELFORMAT_RGBA_F32);
      qwColor c{px[0], px[1], px[2]};
      if (storedSrgb) c = srgbToLinear(c);
      // The opacity lowers the image's alpha: at opacity 1 the blend factor is the alpha; at 0.5
      // an opaque pixel gives 0.5 and an alpha of 0.3 gives -0.2.
      const double t = px[3] - (1.0 - opacity);
      const double rgb[3] = {c.r, c.g, c.b};
      float* p = &line[static_cast<size_t>(x - region.x1) * n];
      // Only colour channels are written, so any alpha channel of the frame is left as rendered.
      for (hk::Int32 k = 0; k < std::min<hk::Int32>(n, 3); ++k) p[k] = float(mixClamped(p[k], rgb[k], t));
    }
    // Each line read is written back whole, including pixels the image did not cover; lines whose
    // read failed are skipped.
    rb->SetLine(region.x1, y, count, line.data());
  }
  return 0;
}

bool registerWatermark() {
  applyBannerIcon();
  return hk::RegisterVideoPostPlugin(ID_QW_POST_WATERMARK, "QUARTZWICK WATERMARK", kWatermarkInfo,
                                     qw_Post_Watermark::Alloc, "qw_post_wm_res", 0);
}
