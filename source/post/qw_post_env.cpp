/*
 * Turns each final-render camera ray into a ray of an equirectangular panorama. ExecuteRender runs
 * on the image stage and stores a ray origin and a rotation frame. The origin comes from a fixed
 * position, the render camera or a linked object, and the frame adds an extra turn about the
 * vertical axis. PrepareRenderBuffers stores the image size, and ComputeCameraRay maps each pixel
 * through panoramaDirection and the stored frame, so it depends on both calls: before
 * PrepareRenderBuffers it declines every ray. Init and Message keep the info text current, and the
 * web button opens QW_MAKER_WEB_ADDRESS.
 */
#include "post/qw_post_env.h"

#include <cmath>

#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/render.h"
#include "hostkit/videopost_render.h"
#include "post/qw_post.h"
#include "qw_guard.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"

namespace {

// Passed as the info value when the plug-in is registered.
constexpr hk::Int32 kEnvRendererInfo = 0;
constexpr double kPi = 3.141592653589793;

// Writes the fixed info text into the node's QW_ER_INFO parameter; called at Init and on each
// info-text refresh message.
void writeInfo(hk::Node* node) { node->SetParameter(QW_ER_INFO, hk::Data(hk::String(QW_POST_INFO_TEXT))); }

// v expressed in the axes of m (its offset ignored).
hk::Vector turn(const hk::Matrix& m, const hk::Vector& v) { return m.v1 * v.x + m.v2 * v.y + m.v3 * v.z; }

}  // namespace

hk::Vector panoramaDirection(double x, double y, double width, double height) {
  // phi runs from 0 to 2 pi across a row and theta from 0 to pi down a column; e.g. x = width / 2
  // and y = height / 2 give phi = pi and theta = pi / 2, so the direction is (1, 0, 0), +X.
  const double phi = x / width * 2.0 * kPi, theta = y / height * kPi;
  // Along a row the view turns to the right, as a person turning on the spot sees the
  // world: a quarter across looks along +Z, so the picture is never the world's mirror.
  hk::Vector d(-std::cos(phi) * std::sin(theta), std::cos(theta), std::sin(phi) * std::sin(theta));
  const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  // The formulas already give unit length, so this only trims rounding; a zero length is returned
  // as is rather than divided by.
  return len != 0.0 ? d * (1.0 / len) : d;
}

hk::NodeData* qw_Post_enviroment_renderer::Alloc() {
  return qwNewGuarded<qwGuardedVideoPost<qw_Post_enviroment_renderer>>("source\\post\\qw_post_env", __LINE__);
}

bool qw_Post_enviroment_renderer::Init(hk::Node* node) {
  writeInfo(node);
  return true;
}

bool qw_Post_enviroment_renderer::Message(hk::Node* node, hk::Int32 type, void* data) {
  if (type == hk::MSG_REFRESH_INFO_TEXT) writeInfo(node);
  // Both checks run for every message, and every message reports true; the button press is
  // recognised only with a non-null command whose id is the web button.
  if (type == hk::MSG_DESCRIPTION_COMMAND && data &&
      static_cast<hk::DescriptionCommand*>(data)->id == QW_ER_WEB_BUTTON)
    hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
  return true;
}

bool qw_Post_enviroment_renderer::SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value,
                                               hk::UInt32& flags) {
  // A set on the button opens the page here as well, and the value is then handled by the base
  // class as usual.
  if (id == QW_ER_WEB_BUTTON) hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
  return hk::VideoPostData::SetParameter(node, id, value, flags);
}

bool qw_Post_enviroment_renderer::GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value,
                                              hk::UInt32 flags, const hk::Container* itemDescription) {
  // Only the parameter of the active origin mode is editable: the position in fixed mode, the link
  // in object mode; every other id falls to the base class.
  const hk::Int32 mode = node->GetDataInstance().GetInt32(QW_ER_ORIGIN_MODE);
  if (id == QW_ER_POSITION) return mode == QW_ER_ORIGIN_FIXED;
  if (id == QW_ER_OBJECT) return mode == QW_ER_ORIGIN_OBJECT;
  return hk::VideoPostData::GetEnabling(node, id, value, flags, itemDescription);
}

hk::Int32 qw_Post_enviroment_renderer::PrepareRenderBuffers(hk::Node*, hk::VideoPostCall* call) {
  const hk::Container* settings = call ? call->GetSettingsCopy() : nullptr;
  // Without a call or a settings copy the stored sizes stay as they were, possibly zero, and
  // ComputeCameraRay then declines the ray.
  if (!settings) return 0;
  renderWidth = settings->GetFloat(hk::VPSETTING_WIDTH);
  renderHeight = settings->GetFloat(hk::VPSETTING_HEIGHT);
  return 0;
}

hk::Int32 qw_Post_enviroment_renderer::GetRenderFlags(hk::Node*) { return hk::VIDEOPOSTRENDER_CAMERARAY; }

hk::Int32 qw_Post_enviroment_renderer::ExecuteRender(hk::Node* node, hk::VideoPostCall* call) {
  // Only an open image stage updates origin and frame; a failed or stopped render returns early
  // and leaves the previous values in place.
  if (!call || call->stage != hk::VIDEOPOST_STAGE_IMAGE || !call->open) return 0;
  if (call->status != 0 || call->StopRequested()) return 0;
  const hk::Container& bc = node->GetDataInstance();
  const bool keepRotation = bc.GetBool(QW_ER_KEEP_ROTATION);
  hk::Vector from(0, 0, 0);
  hk::Matrix base;
  hk::Node* placed = nullptr;
  // In camera and object mode the position, and with keepRotation the axes, come from the placed
  // node's global matrix; a missing camera or link, or an unknown mode, leaves the origin at zero.
  switch (bc.GetInt32(QW_ER_ORIGIN_MODE)) {
    case QW_ER_ORIGIN_FIXED: from = bc.GetVector(QW_ER_POSITION); break;
    case QW_ER_ORIGIN_CAMERA: {
      hk::RenderCameraInfo cam;
      if (call->GetCameraInfo(cam)) placed = cam.camera;
      break;
    }
    case QW_ER_ORIGIN_OBJECT: placed = bc.GetLink(QW_ER_OBJECT, call->doc); break;
    default: break;
  }
  if (placed) {
    const hk::Matrix mg = placed->GetMg();
    from = mg.off;
    if (keepRotation) base = mg;
  }
  // Only the axes go into the frame; the position travels separately as origin, so the frame's
  // offset stays zero.
  base.off = hk::Vector(0, 0, 0);
  // The extra turn about the world's vertical axis, applied after the base frame.
  const double a = bc.GetFloat(QW_ER_ROTATION);
  // r turns about +Y by a: with a = pi / 2, v1 = (0, 0, 1) and v3 = (-1, 0, 0), so turn(r, +X)
  // gives +Z.
  hk::Matrix r;
  r.v1 = hk::Vector(std::cos(a), 0, std::sin(a));
  r.v2 = hk::Vector(0, 1, 0);
  r.v3 = hk::Vector(-std::sin(a), 0, std::cos(a));
  hk::Matrix turned;
  // Each base axis is turned by r, so the extra rotation is applied in world space after the
  // camera's or object's own axes.
  turned.v1 = turn(r, base.v1);
  turned.v2 = turn(r, base.v2);
  turned.v3 = turn(r, base.v3);
  // Stored for ComputeCameraRay, which reads them for every pixel.
  origin = from;
  frame = turned;
  return 0;
}

bool qw_Post_enviroment_renderer::ComputeCameraRay(hk::Node*, hk::CameraRay* ray, double x, double y) {
  // Before the buffers are prepared there is no image to divide by.
  if (!ray || !(renderWidth > 0.0) || !(renderHeight > 0.0)) return false;
  // The panorama direction is expressed in the frame's axes to give the world direction.
  const hk::Vector dw = turn(frame, panoramaDirection(x, y, renderWidth, renderHeight));
  // The neighbouring X, Y and XY rays get the same origin and direction as the main ray.
  ray->origin = ray->originX = ray->originY = ray->originXY = origin;
  ray->direction = ray->directionX = ray->directionY = ray->directionXY = dw;
  return true;
}

bool qw_Post_enviroment_renderer::AcceptsRenderer(hk::Node*, hk::Int32 renderer) {
  // The CPU renderer and the one further renderer id defined by qw_Post are accepted; every other
  // renderer is refused.
  return renderer == hk::VIDEOPOST_RENDERER_CPU || renderer == qw_Post::kOtherAcceptedRenderer;
}

bool registerEnvRenderer() {
  // applyBannerIcon runs before registration; the result of the registration call is returned.
  applyBannerIcon();
  return hk::RegisterVideoPostPlugin(ID_QW_POST_ENVIRONMENT_RENDERER, "QUARTZWICK ENVIRONMENT RENDERER",
                                     kEnvRendererInfo, qw_Post_enviroment_renderer::Alloc, "qw_Post_er_res", 0);
}
