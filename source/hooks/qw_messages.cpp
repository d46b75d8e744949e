/*
 * Builds and sends the plug-in's private messages. It makes bake-request containers, finds a
 * shader's material and the document's scene hook, and moves bitmaps between the hook, skies and
 * materials. Each sender frees whatever bitmaps are still in the payload once the message returns.
 * A receiver keeps a bitmap only by setting its field to null, which takeNoticeBitmap does.
 */
#include "hooks/qw_messages.h"

#include "hostkit/bitmap.h"
#include "hostkit/node.h"
#include "quartzwick.h"

hk::Container makeBakeRequest(const bakeRequestFields& fields) {
  hk::Container c;
  c.SetLink(QW_TEXJOB_SHADER, fields.shader);
  c.SetInt32(QW_TEXJOB_SLOT, fields.slot);
  c.SetInt32(QW_TEXJOB_KEY, fields.key);
  c.SetInt32(QW_TEXJOB_MAX_SIZE, fields.maxSize);
  c.SetInt32(QW_TEXJOB_RESOLUTION, fields.resolution);
  c.SetInt32(QW_TEXJOB_SMALL_SIZE, fields.smallSize);
  c.SetBool(QW_TEXJOB_MAKE_SMALL, fields.makeSmall);
  c.SetString(QW_TEXJOB_CHANNEL_NAME, fields.channelName);
  c.SetString(QW_TEXJOB_MATERIAL_NAME, fields.materialName);
  return c;
}

hk::Node* shaderOwner(hk::Node* shader) {
  hk::Node* n = shader ? shader->GetUp() : nullptr;
  while (n && n->GetKind() == hk::NODEKIND_SHADER) n = n->GetUp();
  return n;
}

hk::Node* findQwHook(hk::Document* doc) { return doc ? doc->FindSceneHook(ID_QW_HOOK) : nullptr; }

bool sendSkyMapNotice(hk::Node* sky, skyMapNotice& notice) {
  const bool answer = sky ? sky->Message(MSG_QW_SKY_SET_MAPS, &notice) : false;
  hk::Bitmap::Free(notice.prefiltered);
  hk::Bitmap::Free(notice.irradiance);
  return answer;
}

void takeNoticeBitmap(hk::Bitmap*& noticeField, hk::Bitmap*& held) {
  // A null notice field leaves the held bitmap untouched; otherwise the old bitmap is freed before
  // the new one is taken.
  if (!noticeField) return;
  hk::Bitmap::Free(held);
  held = noticeField;
  noticeField = nullptr;
}

void takeNoticeBitmap(hk::Bitmap*& noticeField, std::shared_ptr<hk::Bitmap>& held) {
  if (!noticeField) return;
  held = shareBitmap(noticeField);
  noticeField = nullptr;
}

std::shared_ptr<hk::Bitmap> shareBitmap(hk::Bitmap* bmp) {
  if (!bmp) return nullptr;
  return std::shared_ptr<hk::Bitmap>(bmp, [](hk::Bitmap* b) { hk::Bitmap::Free(b); });
}

bool requestSkyMaps(hk::Node* sky, skyEnvMaps& maps, bool share) {
  // Resetting every field first means pointers left from an earlier request are never read back as
  // answers.
  maps = skyEnvMaps();
  maps.share = share;
  return sky ? sky->Message(MSG_QW_GET_SKY_MAPS, &maps) : false;
}

bool sendTextureJobDone(hk::Node* owner, textureJobResult& result) {
  const bool answer = owner ? owner->Message(MSG_QW_TEXTURE_JOB_DONE, &result) : false;
  // These frees run even when there is no owner or it answered false, so the result's bitmaps
  // never outlive the call.
  hk::Bitmap::Free(result.full);
  hk::Bitmap::Free(result.small);
  result.container.Clear();
  return answer;
}

bool sendTextureJobRequest(hk::Document* doc, textureJobRequest& request) {
  hk::Node* hook = findQwHook(doc);
  if (!hook) return false;
  return hook->Message(MSG_QW_ADD_TEXTURE_JOB, &request);
}

bool sendTextureJobCancel(hk::Document* doc, hk::Int32 jobId) {
  hk::Node* hook = findQwHook(doc);
  if (!hook) return false;
  // The cancel field is 1 because the hook acts on a cancel only when it is true.
  textureJobCancel cancel{jobId, 1};
  return hook->Message(MSG_QW_CANCEL_TEXTURE_JOB, &cancel);
}

bool sendBuildEnvironment(hk::Document* doc) {
  hk::Node* hook = findQwHook(doc);
  if (!hook) return false;
  return hook->Message(MSG_QW_BUILD_ENVIRONMENT, doc);
}
