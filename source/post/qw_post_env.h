// The environment renderer: a video post that gives every pixel of a final render the ray
// of an equirectangular (latitude-longitude) panorama seen from one point.
#pragma once

#include "hostkit/plugin.h"

// Parameters of the environment renderer.
constexpr hk::Int32 QW_ER_ORIGIN_MODE = 1002;    // 0 fixed position, 1 render camera, 2 linked object
constexpr hk::Int32 QW_ER_POSITION = 1003;       // the origin in mode 0
constexpr hk::Int32 QW_ER_OBJECT = 1004;         // the object whose position is the origin in mode 2
constexpr hk::Int32 QW_ER_KEEP_ROTATION = 1006;  // modes 1 and 2: the camera's or object's axes
constexpr hk::Int32 QW_ER_WEB_BUTTON = 1007;
constexpr hk::Int32 QW_ER_INFO = 1008;
constexpr hk::Int32 QW_ER_ROTATION = 1010;  // radians about the world's vertical axis

enum : hk::Int32 { QW_ER_ORIGIN_FIXED = 0, QW_ER_ORIGIN_CAMERA = 1, QW_ER_ORIGIN_OBJECT = 2 };

class qw_Post_enviroment_renderer : public hk::VideoPostData {
 public:
  static hk::NodeData* Alloc();

  bool Init(hk::Node* node) override;
  bool Message(hk::Node* node, hk::Int32 type, void* data) override;
  bool SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) override;
  bool GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                   const hk::Container* itemDescription) override;
  hk::Int32 PrepareRenderBuffers(hk::Node* node, hk::VideoPostCall* call) override;
  hk::Int32 GetRenderFlags(hk::Node* node) override;
  hk::Int32 ExecuteRender(hk::Node* node, hk::VideoPostCall* call) override;
  // False (the camera's own ray is kept) while the image has no size.
  bool ComputeCameraRay(hk::Node* node, hk::CameraRay* ray, double x, double y) override;
  bool AcceptsRenderer(hk::Node* node, hk::Int32 renderer) override;

  const hk::Vector& rayOrigin() const { return origin; }
  const hk::Matrix& rayFrame() const { return frame; }

 private:
  hk::Vector origin{0, 0, 0};
  hk::Matrix frame;  // panorama direction to world direction; its offset stays zero
  double renderWidth = 0.0, renderHeight = 0.0;
};

// The panorama's unit direction at pixel position (x, y) of a width x height image, before
// the ray frame: the top row looks up (+Y), and a row turns once about the vertical axis
// from -X through +Z, +X and -Z.
hk::Vector panoramaDirection(double x, double y, double width, double height);

bool registerEnvRenderer();
