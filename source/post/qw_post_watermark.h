// The watermark: a video post that lays an image (the user's, or the plug-in's own) over
// a corner of the final render.
#pragma once

#include <string>

#include "gl/qw_gl.h"
#include "hostkit/plugin.h"

namespace hk {
class Bitmap;
}

// Parameters of the watermark.
constexpr hk::Int32 QW_WM_FILE = 1001;
constexpr hk::Int32 QW_WM_POSITION = 1002;  // a corner preset (QW_WM_TOP_LEFT ..) or QW_WM_CUSTOM
constexpr hk::Int32 QW_WM_X = 1003;         // anchor: 0 left edge, 1 right edge
constexpr hk::Int32 QW_WM_Y = 1004;         // anchor: 0 top edge, 1 bottom edge
constexpr hk::Int32 QW_WM_OPACITY = 1005;
constexpr hk::Int32 QW_WM_SCALE = 1006;
constexpr hk::Int32 QW_WM_WEB_BUTTON = 1007;
constexpr hk::Int32 QW_WM_INFO = 1008;
constexpr hk::Int32 QW_WM_RELATIVE = 1009;  // the scale is a fraction of the target's width

enum : hk::Int32 { QW_WM_TOP_LEFT = 0, QW_WM_TOP_RIGHT = 1, QW_WM_BOTTOM_RIGHT = 2, QW_WM_BOTTOM_LEFT = 3, QW_WM_CUSTOM = 4 };

constexpr const char* QW_WM_DEFAULT_IMAGE = "quartzwick_watermark.png";
constexpr const char* QW_WM_DEFAULT_FAILED = "QuartzWick Error: Default watermark failed to load";
constexpr const char* QW_WM_USER_FAILED = "QuartzWick Error: User watermark failed to load";
constexpr const char* QW_WM_NO_BUFFER =
    "QUARTZWICK ERROR: quartzwick encounted and error while preparing to render post buffers";

// Where the image lands on a W x H target: target point (px, py), both 0..1 from the top
// left, shows image point (px * kx - (kx - 1) * ax, py * ky - (ky - 1) * ay).
struct watermarkPlacement {
  float ax = 0, ay = 0, kx = 1, ky = 1;
};
// False when the image would have no size (nothing to lay over).
bool placeWatermark(float W, float H, float bw, float bh, float x, float y, float scale, bool relative,
                    watermarkPlacement& out);
// The anchor a corner preset sets; false for the custom position.
bool watermarkPreset(hk::Int32 position, float& x, float& y);

class qw_Post_Watermark : public hk::VideoPostData {
 public:
  static hk::NodeData* Alloc();
  qw_Post_Watermark();
  ~qw_Post_Watermark() override;
  qw_Post_Watermark(const qw_Post_Watermark&) = delete;
  qw_Post_Watermark& operator=(const qw_Post_Watermark&) = delete;

  bool Init(hk::Node* node) override;
  bool Message(hk::Node* node, hk::Int32 type, void* data) override;
  bool SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) override;
  bool GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                   const hk::Container* itemDescription) override;
  bool AcceptsRenderer(hk::Node* node, hk::Int32 renderer) override;
  hk::Int32 ExecuteRender(hk::Node* node, hk::VideoPostCall* call) override;
  void Free(hk::Node* node) override;
  hk::UInt32 PrepareViewport(hk::Node* node, hk::Document* doc, hk::View* view) override;
  bool DrawViewport(hk::Node* node, hk::View* view, hk::ViewFrame* frame, hk::Int32 color, hk::Int32 depth,
                    hk::Int32 drawType) override;

  // The image shown: the user's when it loaded, else the default; null when neither did.
  const hk::Bitmap* chosenImage(hk::Node* node);

 private:
  // Reports a failed load on the console when `report`; `again` loads the file even when
  // its name is the one loaded (the person picked it again, perhaps after fixing it).
  void loadUserImage(hk::Node* node, bool report, bool again = false);

  hk::Bitmap* defaultImage = nullptr;
  hk::Bitmap* userImage = nullptr;
  // The anchor and factors of the placement rule for a W x H target; false when nothing
  // is laid over.
  bool placement(hk::Node* node, float W, float H, const hk::Bitmap* image, watermarkPlacement& out) const;

  std::string userFile;  // the resolved file name the user image was last loaded from
  hk::Int32 renderWidth = 0, renderHeight = 0;
  hk::Int32 lastViewFrame = -100;
  qwGLLoad glLoad;
};

bool registerWatermark();
