// Private messages between the plug-in's own objects, their payload records and the
// rules for the bitmaps that travel in them. Both sides build against this file.
#pragma once

#include <memory>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {
class Bitmap;
class Document;
class Node;
}  // namespace hk

constexpr hk::Int32 MSG_QW_BUILD_ENVIRONMENT = 1034412;   // payload: the document
constexpr hk::Int32 MSG_QW_SKY_SET_MAPS = 1034323;        // payload: skyMapNotice (hands bitmaps over)
constexpr hk::Int32 MSG_QW_SKY_REGISTERED = 1034394;      // payload: none
constexpr hk::Int32 MSG_QW_GET_SKY_MAPS = 1037283;        // payload: skyEnvMaps (lends bitmaps)
constexpr hk::Int32 MSG_QW_ADD_TEXTURE_JOB = 1035962;     // payload: textureJobRequest
constexpr hk::Int32 MSG_QW_CANCEL_TEXTURE_JOB = 1035963;  // payload: textureJobCancel
constexpr hk::Int32 MSG_QW_TEXTURE_JOB_DONE = 1035964;    // payload: textureJobResult (lends bitmaps)
constexpr hk::Int32 MSG_QW_CHECK_TEXTURES = 1033834;      // payload: none

// Bake-request container keys. The material writes the first group.
constexpr hk::Int32 QW_TEXJOB_SHADER = 1002;         // link: the shader to bake
constexpr hk::Int32 QW_TEXJOB_SLOT = 1003;           // texture-slot index in the material
constexpr hk::Int32 QW_TEXJOB_KEY = 1004;            // slot key: parameter id of the channel's shader link
constexpr hk::Int32 QW_TEXJOB_MAX_SIZE = 1005;       // largest baked width and height
constexpr hk::Int32 QW_TEXJOB_RESOLUTION = 1006;     // bake resolution of a sampled shader
constexpr hk::Int32 QW_TEXJOB_SMALL_SIZE = 1007;     // width and height of the small copy
constexpr hk::Int32 QW_TEXJOB_MAKE_SMALL = 1008;     // bool: make the small copy
constexpr hk::Int32 QW_TEXJOB_CHANNEL_NAME = 1009;   // string, for status and errors
constexpr hk::Int32 QW_TEXJOB_MATERIAL_NAME = 1015;  // string, for status and errors
// ... and the bake manager and worker the second.
constexpr hk::Int32 QW_TEXJOB_STATE = 1010;          // 1 queued, 2 sampled, 3 copied from the shader's image
constexpr hk::Int32 QW_TEXJOB_SOURCE_WIDTH = 1011;   // rounded down to a power of two
constexpr hk::Int32 QW_TEXJOB_SOURCE_HEIGHT = 1012;
constexpr hk::Int32 QW_TEXJOB_WIDTH = 1013;          // size of the full bitmap
constexpr hk::Int32 QW_TEXJOB_HEIGHT = 1014;

constexpr hk::Int32 QW_TEXJOB_STATE_QUEUED = 1;
constexpr hk::Int32 QW_TEXJOB_STATE_SAMPLED = 2;
constexpr hk::Int32 QW_TEXJOB_STATE_COPIED = 3;
constexpr hk::Int32 QW_TEXJOB_RESULT_OK = 1000;

constexpr hk::UInt32 QW_SKYMAPS_NEW = 1;      // take the non-null bitmaps
constexpr hk::UInt32 QW_SKYMAPS_CLEARED = 2;  // drop what is held

struct skyMapNotice {
  hk::Int32 registryIndex = 0;
  hk::Bitmap* prefiltered = nullptr;  // float cube cross 2048 x 1024, or null
  hk::Bitmap* irradiance = nullptr;   // float cube cross 1024 x 512, or null
  hk::UInt32 flags = 0;
};

struct skyEnvMaps {
  hk::Bitmap* prefiltered = nullptr;
  hk::Bitmap* irradiance = nullptr;
  // Asked for with `share`: the same bitmaps shared. The sky never changes a map it holds
  // in place, so a holder reads them as they are for as long as it keeps them.
  bool share = false;
  std::shared_ptr<const hk::Bitmap> prefilteredShared;
  std::shared_ptr<const hk::Bitmap> irradianceShared;
};

struct textureJobRequest {
  hk::Int32 jobId = 0;  // out: the new job's id, 0 when none was made
  hk::Container request;
  hk::Int32 synchronous = 0;
  hk::Document* document = nullptr;
  hk::Int32 ownerKey = 0;  // 0: no owner count is kept
};

struct textureJobCancel {
  hk::Int32 jobId = 0;
  hk::Int32 cancel = 0;  // acts only when true
};

struct textureJobResult {
  hk::Int32 jobId = 0;
  hk::Int32 resultCode = QW_TEXJOB_RESULT_OK;
  hk::Container container;
  hk::Bitmap* full = nullptr;
  hk::Bitmap* small = nullptr;
  hk::Int32 remaining = 0;
};

// What one bake request carries; makeBakeRequest writes it under the QW_TEXJOB_* keys.
struct bakeRequestFields {
  hk::Node* shader = nullptr;
  hk::Int32 slot = 0;
  hk::Int32 key = 0;
  hk::Int32 maxSize = 0;
  hk::Int32 resolution = 0;
  hk::Int32 smallSize = 0;
  bool makeSmall = true;
  hk::String channelName;
  hk::String materialName;
};
hk::Container makeBakeRequest(const bakeRequestFields& fields);

// The node a shader belongs to: the first node above it that is not a shader (its
// material), or null.
hk::Node* shaderOwner(hk::Node* shader);

// The document's scene hook, or null.
hk::Node* findQwHook(hk::Document* doc);

// Sends the notice to the sky; afterwards frees every bitmap the sky did not take
// (a taken bitmap's field was set to null by the sky).
bool sendSkyMapNotice(hk::Node* sky, skyMapNotice& notice);
// The sky's side of the hand-over: frees what it held and takes the notice's bitmap.
void takeNoticeBitmap(hk::Bitmap*& noticeField, hk::Bitmap*& held);
void takeNoticeBitmap(hk::Bitmap*& noticeField, std::shared_ptr<hk::Bitmap>& held);
// Shared ownership of a host bitmap: the last holder frees it. Null stays null.
std::shared_ptr<hk::Bitmap> shareBitmap(hk::Bitmap* bmp);

// Asks the sky for its two maps, which stay the sky's (copy what you keep, never free);
// with `share`, for shared references to them as well.
bool requestSkyMaps(hk::Node* sky, skyEnvMaps& maps, bool share = false);

// Lends the result's bitmaps to the owner for the call; frees them and the container after.
bool sendTextureJobDone(hk::Node* owner, textureJobResult& result);

// Through the document's scene hook; without a hook nothing is sent and false answered.
bool sendTextureJobRequest(hk::Document* doc, textureJobRequest& request);
bool sendTextureJobCancel(hk::Document* doc, hk::Int32 jobId);
bool sendBuildEnvironment(hk::Document* doc);
