/*
 * Keeps a fixed set of texture slots for a material, each holding a full and a small bitmap, the
 * checksum of the shader last baked, a bake state and an upload version, plus four 4×4 fallback
 * bitmaps. The call order is allocateSlots once, then initSlot for each slot. After that,
 * requestBakes compares each linked shader's checksum with the stored one and sends cancel and add
 * job messages to the document's hook. acceptBakeResult stores what a job delivers and marks it
 * for upload. getUploadBitmap and flushUploadedBitmap then hand the full bitmap to the uploader,
 * and the version tells it whether the pixels changed.
 */
#include "material/qw_texture_slots.h"

#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "quartzwick.h"

namespace {

// Side length of the fallback bitmaps; the row literal in makeFilled spells out exactly four RGB
// triples, so the two must stay in step.
constexpr hk::Int32 kDefaultSize = 4;

// Process-wide: every table's bake jobs carry its own owner key.
hk::Int32 g_nextInstanceId = QW_SLOT_FIRST_INSTANCE_ID;

// Writes every row from the same 12-byte buffer. If Init does not succeed, the bitmap is returned
// without pixels written.
hk::Bitmap* makeFilled(unsigned char r, unsigned char g, unsigned char b) {
  hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
  if (!bmp) return nullptr;
  if (bmp->Init(kDefaultSize, kDefaultSize, 24) != hk::IMAGERESULT_OK) return bmp;
  const unsigned char row[kDefaultSize * 3] = {r, g, b, r, g, b, r, g, b, r, g, b};
  for (hk::Int32 y = 0; y < kDefaultSize; ++y) bmp->SetPixelCnt(0, y, kDefaultSize, row, hk::PIXELFORMAT_RGB_U8);
  return bmp;
}

void empty(hk::Bitmap* bmp) {
  if (bmp) bmp->FlushAll();
}

void copyInto(const hk::Bitmap* from, hk::Bitmap* to) {
  if (from && to) from->CopyTo(to);
}

// A bitmap counts as filled when its width plus height is above zero, so a 0×0 result from a bake
// is treated as empty.
bool hasPixels(const hk::Bitmap* bmp) { return bmp && bmp->GetBw() + bmp->GetBh() > 0; }

// Null when the material has no shader linked under this slot's key.
hk::Node* linkedShader(hk::Node* material, hk::Int32 key, hk::Document* doc) {
  return material->GetDataInstance().GetLink(key, doc, hk::TYPE_BASE_SHADER);
}

}  // namespace

// Grey is 127 in each channel. The normal fallback (127,127,255) is the flat tangent-space normal
// pointing along z.
textureSlotTable::textureSlotTable()
    : white_(makeFilled(255, 255, 255)),
      black_(makeFilled(0, 0, 0)),
      gray_(makeFilled(127, 127, 127)),
      normal_(makeFilled(127, 127, 255)) {}

// Slots go first, as they are separate from the fallbacks that defaultBitmap hands out.
textureSlotTable::~textureSlotTable() {
  freeSlots();
  hk::Bitmap::Free(normal_);
  hk::Bitmap::Free(gray_);
  hk::Bitmap::Free(black_);
  hk::Bitmap::Free(white_);
}

// Slots were built with placement new inside MemAlloc memory, so each destructor is run by hand
// before the block is freed.
void textureSlotTable::freeSlots() {
  if (!slots_) return;
  for (hk::Int64 i = slotCount_ - 1; i >= 0; --i) {
    hk::Bitmap::Free(slots_[i].small);
    hk::Bitmap::Free(slots_[i].full);
    slots_[i].~textureSlot();
  }
  hk::MemFree(slots_);
  slots_ = nullptr;
}

// Works only on a table with no slots yet, so a second call returns false and keeps the existing
// slots and owner key.
bool textureSlotTable::allocateSlots() {
  if (allocated_ || slotCount_ > 0) return false;
  void* mem = hk::MemAlloc(sizeof(textureSlot) * QW_SLOT_COUNT, HK_HERE);
  if (!mem) return false;
  slots_ = static_cast<textureSlot*>(mem);
  for (hk::Int32 i = 0; i < QW_SLOT_COUNT; ++i) {
    textureSlot* s = new (&slots_[i]) textureSlot();
    s->full = hk::Bitmap::Alloc(HK_HERE);
    s->small = hk::Bitmap::Alloc(HK_HERE);
  }
  slotCount_ = QW_SLOT_COUNT;
  instanceId_ = g_nextInstanceId++;
  allocated_ = 1;
  return true;
}

// Resets a slot to queued with no pixels. QW_SLOT_FORCE_BAKE is the stored checksum that the next
// requestBakes compares against the shader's checksum.
bool textureSlotTable::initSlot(hk::Int32 index, hk::Int32 key, hk::Int32 resolution, hk::Int32 defaultKind,
                                const hk::String& name) {
  if (index < 0 || index >= slotCount_) return false;
  textureSlot& s = slots_[index];
  empty(s.full);
  empty(s.small);
  s.key = key;
  s.defaultKind = defaultKind;
  s.checksum = QW_SLOT_FORCE_BAKE;
  // The version is left as it is: it must never repeat for this slot's bitmaps.
  s.resolution = resolution;
  s.state = QW_TEXJOB_STATE_QUEUED;
  s.name = name;
  s.pendingUpload = 0;
  return true;
}

const textureSlot* textureSlotTable::slotAt(hk::Int32 index) const {
  return (index >= 0 && index < slotCount_) ? &slots_[index] : nullptr;
}

// Linear search that returns the first slot with the key.
textureSlot* textureSlotTable::findSlot(hk::Int32 key) {
  for (hk::Int64 i = 0; i < slotCount_; ++i)
    if (slots_[i].key == key) return &slots_[i];
  return nullptr;
}

const textureSlot* textureSlotTable::findSlot(hk::Int32 key) const {
  return const_cast<textureSlotTable*>(this)->findSlot(key);
}

const hk::Bitmap* textureSlotTable::defaultBitmap(hk::Int32 kind) const {
  switch (kind) {
    case QW_SLOT_DEFAULT_WHITE: return white_;
    case QW_SLOT_DEFAULT_GRAY: return gray_;
    case QW_SLOT_DEFAULT_NORMAL: return normal_;
    default: return black_;
  }
}

// Sums the dirty counters of the shader and, for a linked-source shader, of its source, so an edit
// to either changes the result. Example: 10 + 5 gives 15. A null shader gives 0.
hk::Int32 textureSlotTable::shaderChecksum(hk::Node* shader, hk::Document* doc) {
  if (!shader) return 0;
  hk::UInt32 c = shader->GetDirty(hk::DIRTY_ALL);
  if (shader->GetType() == hk::TYPE_LINKED_SOURCE_SHADER) {
    if (hk::Node* source =
            shader->GetDataInstance().GetLink(hk::LINKED_SOURCE_SHADER_LINK, doc, hk::TYPE_LINKED_SOURCE))
      c += source->GetDirty(hk::DIRTY_ALL);
  }
  return static_cast<hk::Int32>(c);
}

// Slots without a linked shader are skipped, so unlinking alone reports no change.
bool textureSlotTable::anyShaderChanged(hk::Node* material, hk::Document* doc) const {
  if (!material) return false;
  for (hk::Int64 i = 0; i < slotCount_; ++i) {
    hk::Node* shader = linkedShader(material, slots_[i].key, doc);
    if (shader && shaderChecksum(shader, doc) != slots_[i].checksum) return true;
  }
  return false;
}

// For each slot, either resets it to its fallback once the shader is unlinked, or, when the
// checksum moved, cancels the slot's previous job and queues a new bake with the hook.
void textureSlotTable::requestBakes(hk::Node* material, hk::Document* doc, bool synchronous) {
  if (!material || !doc) return;
  for (hk::Int64 i = 0; i < slotCount_; ++i) {
    textureSlot& s = slots_[i];
    hk::Node* shader = linkedShader(material, s.key, doc);
    if (!shader) {
      // Already-queued slots are left alone, so repeated calls do not keep raising the version.
      if (s.state != QW_TEXJOB_STATE_QUEUED) {
        empty(s.full);
        empty(s.small);
        s.checksum = QW_SLOT_FORCE_BAKE;
        // The upload now shows the default: a change, so the version moves on.
        ++s.version;
        s.state = QW_TEXJOB_STATE_QUEUED;
        s.sourceWidth = s.sourceHeight = s.bakedWidth = s.bakedHeight = 0;
      }
      continue;
    }
    const hk::Int32 c = shaderChecksum(shader, doc);
    if (c == s.checksum) continue;
    // Stored before the job is sent, so without a hook the same shader state is not requested
    // again.
    s.checksum = c;

    hk::Node* hook = findQwHook(doc);
    if (hook) {
      textureJobCancel cancel{s.jobId, 1};
      hook->Message(MSG_QW_CANCEL_TEXTURE_JOB, &cancel);
    }
    hk::Node* owner = shaderOwner(shader);
    textureJobRequest job;
    job.request = makeBakeRequest({shader, static_cast<hk::Int32>(i), s.key, maxSize_, s.resolution, s.resolution, true,
                                   s.name, owner ? owner->GetName() : hk::String()});
    job.synchronous = synchronous ? 1 : 0;
    job.document = doc;
    // Lets the hook tell this table's jobs, and those of its copies, apart from other tables'.
    job.ownerKey = instanceId_;
    if (hook) hook->Message(MSG_QW_ADD_TEXTURE_JOB, &job);
    // A synchronous bake may have delivered into this slot already; the id is set either way.
    s.jobId = hook ? job.jobId : 0;
  }
}

// The version rises on every result, failed ones included, because the uploader must replace old
// pixels either way. Success needs both bitmaps non-empty.
void textureSlotTable::acceptBakeResult(hk::Int32 key, const textureJobResult& result) {
  textureSlot* s = findSlot(key);
  if (!s) return;
  empty(s->full);
  empty(s->small);
  ++s->version;
  if (result.resultCode == QW_TEXJOB_RESULT_OK && hasPixels(result.full) && hasPixels(result.small)) {
    copyInto(result.full, s->full);
    copyInto(result.small, s->small);
    const hk::Container& bc = result.container;
    s->sourceWidth = bc.GetInt32(QW_TEXJOB_SOURCE_WIDTH, 0);
    s->sourceHeight = bc.GetInt32(QW_TEXJOB_SOURCE_HEIGHT, 0);
    s->bakedWidth = bc.GetInt32(QW_TEXJOB_WIDTH, 0);
    s->bakedHeight = bc.GetInt32(QW_TEXJOB_HEIGHT, 0);
    const hk::Int32 state = bc.GetInt32(QW_TEXJOB_STATE, 0);
    // Any state other than sampled or copied falls back to queued, which makes the getters return
    // the fallback bitmap.
    s->state = (state == QW_TEXJOB_STATE_SAMPLED || state == QW_TEXJOB_STATE_COPIED) ? state : QW_TEXJOB_STATE_QUEUED;
    s->pendingUpload = 1;
  } else {
    s->sourceWidth = s->sourceHeight = s->bakedWidth = s->bakedHeight = 0;
    s->state = QW_TEXJOB_STATE_QUEUED;
  }
}

// An unknown key reads as not baked.
bool textureSlotTable::isSlotBaked(hk::Int32 key) const {
  const textureSlot* s = findSlot(key);
  return s && s->state != QW_TEXJOB_STATE_QUEUED;
}

void textureSlotTable::forceRebake(hk::Int32 key) {
  if (textureSlot* s = findSlot(key)) s->checksum = QW_SLOT_FORCE_BAKE;
}

// Every slot takes the new resolution, but only sampled slots are forced to rebake. Returns
// whether any were.
bool textureSlotTable::setBakeResolution(hk::Int32 pixels) {
  bool forced = false;
  for (hk::Int64 i = 0; i < slotCount_; ++i) {
    textureSlot& s = slots_[i];
    if (s.resolution == pixels) continue;
    s.resolution = pixels;
    // An image copied from the shader does not depend on the resolution.
    if (s.state == QW_TEXJOB_STATE_SAMPLED) {
      s.checksum = QW_SLOT_FORCE_BAKE;
      forced = true;
    }
  }
  return forced;
}

// Example: source 2048×2048 baked at 1024×1024. A new maximum of 4096 makes it heldDown, so it
// rebakes larger; a maximum of 512 makes it tooLarge.
bool textureSlotTable::setMaxTextureSize(hk::Int32 m) {
  maxSize_ = m;
  bool forced = false;
  for (hk::Int64 i = 0; i < slotCount_; ++i) {
    textureSlot& s = slots_[i];
    if (s.state == QW_TEXJOB_STATE_QUEUED) continue;
    const bool heldDown = s.bakedWidth < s.sourceWidth && s.bakedHeight < s.sourceHeight && s.bakedWidth < m &&
                          s.bakedHeight < m;
    const bool tooLarge = m < s.bakedWidth || m < s.bakedHeight;
    if (heldDown || tooLarge) {
      s.checksum = QW_SLOT_FORCE_BAKE;
      forced = true;
    }
  }
  return forced;
}

// An unknown key gives black; a queued slot gives the fallback of its kind.
const hk::Bitmap* textureSlotTable::getSmallBitmap(hk::Int32 key) const {
  const textureSlot* s = findSlot(key);
  if (!s) return black_;
  return s->state != QW_TEXJOB_STATE_QUEUED ? s->small : defaultBitmap(s->defaultKind);
}

// version and pending let the caller skip an upload whose version it already has.
const hk::Bitmap* textureSlotTable::getUploadBitmap(hk::Int32 key, hk::Int32& version, hk::Int32& pending) const {
  const textureSlot* s = findSlot(key);
  if (!s) {
    version = 0;
    pending = 0;
    return black_;
  }
  version = s->version;
  pending = s->pendingUpload;
  return s->state != QW_TEXJOB_STATE_QUEUED ? s->full : defaultBitmap(s->defaultKind);
}

// After an upload, drops the full pixels and clears the pending mark on every slot with this key,
// not only the first.
void textureSlotTable::flushUploadedBitmap(hk::Int32 key) {
  for (hk::Int64 i = 0; i < slotCount_; ++i) {
    if (slots_[i].key != key) continue;
    empty(slots_[i].full);
    slots_[i].pendingUpload = 0;
  }
}

void textureSlotTable::copyFullBitmap(hk::Int32 index, const hk::Bitmap* from) {
  if (index >= 0 && index < slotCount_) copyInto(from, slots_[index].full);
}

void textureSlotTable::copySmallBitmap(hk::Int32 index, const hk::Bitmap* from) {
  if (index >= 0 && index < slotCount_) copyInto(from, slots_[index].small);
}

void textureSlotTable::clearChecksum(hk::Int32 index) {
  if (index >= 0 && index < slotCount_) slots_[index].checksum = 0;
}

// allocateSlots does nothing on a target that already has slots, and then those slots are
// overwritten. Slots past the target's count are skipped by initSlot.
bool textureSlotTable::copySlotTable(textureSlotTable& target) const {
  target.allocateSlots();
  target.maxSize_ = maxSize_;
  // A copy and its source share their owner key.
  target.instanceId_ = instanceId_;
  for (hk::Int64 i = 0; i < slotCount_; ++i) {
    const textureSlot& s = slots_[i];
    const auto index = static_cast<hk::Int32>(i);
    if (!target.initSlot(index, s.key, s.resolution, s.defaultKind, hk::String())) continue;
    // A zero checksum replaces the force-bake mark, so the copy's checksum is zero while its state
    // and pixels come from the source.
    target.clearChecksum(index);
    textureSlot& t = target.slots_[i];
    t.pendingUpload = s.pendingUpload;
    t.state = s.state;
    t.sourceWidth = s.sourceWidth;
    t.sourceHeight = s.sourceHeight;
    t.bakedWidth = s.bakedWidth;
    t.bakedHeight = s.bakedHeight;
    t.resolution = s.resolution;
    t.name = s.name;
    target.copyFullBitmap(index, s.full);
    target.copySmallBitmap(index, s.small);
  }
  target.allocated_ = 1;
  return true;
}
