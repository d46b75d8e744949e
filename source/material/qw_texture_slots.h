// The material's nine baked channel textures: which shader link feeds each, when a
// shader must be baked again, the bake requests sent to the scene hook and the results
// taken back.
#pragma once

#include "hostkit/base.h"

namespace hk {
class Bitmap;
class Document;
class Node;
}  // namespace hk
struct textureJobResult;

constexpr hk::Int32 QW_SLOT_COUNT = 9;
// A checksum no shader has: the next requestBakes bakes the slot.
constexpr hk::Int32 QW_SLOT_FORCE_BAKE = -1000;
constexpr hk::Int32 QW_SLOT_FIRST_INSTANCE_ID = 100;

// Default bitmaps that stand in while nothing is baked.
constexpr hk::Int32 QW_SLOT_DEFAULT_WHITE = 1;
constexpr hk::Int32 QW_SLOT_DEFAULT_BLACK = 2;
constexpr hk::Int32 QW_SLOT_DEFAULT_GRAY = 3;
constexpr hk::Int32 QW_SLOT_DEFAULT_NORMAL = 4;

struct textureSlot {
  hk::String name;
  hk::Bitmap* full = nullptr;   // kept until the viewport has uploaded it
  hk::Bitmap* small = nullptr;  // kept for the material preview
  hk::Int32 jobId = 0;
  hk::Int32 key = 0;
  hk::Int32 checksum = QW_SLOT_FORCE_BAKE;
  // Grows with every change of what the slot hands out for upload and never goes back,
  // so the host's upload cache (bitmap identity and version) never shows stale pixels.
  hk::Int32 version = 0;
  hk::Int32 defaultKind = QW_SLOT_DEFAULT_BLACK;
  hk::Int32 resolution = 0;
  hk::Int32 sourceWidth = 0, sourceHeight = 0;
  hk::Int32 bakedWidth = 0, bakedHeight = 0;
  hk::Int32 state = 1;  // QW_TEXJOB_STATE_*
  hk::Int32 pendingUpload = 0;
};

class textureSlotTable {
 public:
  textureSlotTable();
  ~textureSlotTable();
  textureSlotTable(const textureSlotTable&) = delete;
  textureSlotTable& operator=(const textureSlotTable&) = delete;

  bool allocateSlots();
  bool initSlot(hk::Int32 index, hk::Int32 key, hk::Int32 resolution, hk::Int32 defaultKind, const hk::String& name);

  static hk::Int32 shaderChecksum(hk::Node* shader, hk::Document* doc);
  bool anyShaderChanged(hk::Node* material, hk::Document* doc) const;
  void requestBakes(hk::Node* material, hk::Document* doc, bool synchronous);
  void acceptBakeResult(hk::Int32 key, const textureJobResult& result);

  bool isSlotBaked(hk::Int32 key) const;
  void forceRebake(hk::Int32 key);
  bool setBakeResolution(hk::Int32 pixels);
  bool setMaxTextureSize(hk::Int32 pixels);

  // Borrowed: valid until the next operation that empties or replaces them.
  const hk::Bitmap* getSmallBitmap(hk::Int32 key) const;
  const hk::Bitmap* getUploadBitmap(hk::Int32 key, hk::Int32& version, hk::Int32& pending) const;
  void flushUploadedBitmap(hk::Int32 key);

  bool copySlotTable(textureSlotTable& target) const;
  void copyFullBitmap(hk::Int32 index, const hk::Bitmap* from);
  void copySmallBitmap(hk::Int32 index, const hk::Bitmap* from);
  void clearChecksum(hk::Int32 index);

  hk::Int32 instanceId() const { return instanceId_; }
  hk::Int64 slotCount() const { return slotCount_; }
  hk::Int32 maxSize() const { return maxSize_; }
  bool allocated() const { return allocated_ != 0; }
  // Inspection; null outside 0 .. slot count - 1.
  const textureSlot* slotAt(hk::Int32 index) const;

 private:
  textureSlot* findSlot(hk::Int32 key);
  const textureSlot* findSlot(hk::Int32 key) const;
  const hk::Bitmap* defaultBitmap(hk::Int32 kind) const;
  void freeSlots();

  hk::Int32 instanceId_ = 0;
  hk::Bitmap* white_ = nullptr;
  hk::Bitmap* black_ = nullptr;
  hk::Bitmap* gray_ = nullptr;
  hk::Bitmap* normal_ = nullptr;
  hk::Int64 slotCount_ = -1;
  textureSlot* slots_ = nullptr;
  hk::Int32 maxSize_ = 0;
  hk::Int32 allocated_ = 0;
};
