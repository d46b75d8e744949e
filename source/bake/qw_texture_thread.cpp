#include "bake/qw_texture_thread.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "env/qw_environment.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/shader.h"
#include "quartzwick.h"
#include "qw_guard.h"

hk::UInt8 qwBakeTexel(double linear) {
  if (std::isnan(linear)) return 255;
  const double v = linearToSrgb(std::clamp(linear, 0.0, 1.0)) * 255.0 + 0.5;
  return static_cast<hk::UInt8>(std::clamp(v, 0.0, 255.0));
}

hk::Int32 qwFloorPowerOfTwo(hk::Int32 n) {
  if (n < 1) return 0;
  hk::Int32 p = 1;
  while (p <= n / 2) p *= 2;
  return p;
}

namespace {

// Encodes one row of linear RGB floats into 8-bit texels.
void encodeRow(const float* linear, hk::Int32 w, std::vector<hk::UInt8>& out) {
  out.resize(static_cast<size_t>(w) * 3);
  for (size_t i = 0; i < out.size(); ++i) out[i] = qwBakeTexel(linear[i]);
}

struct freeBitmap {
  void operator()(hk::Bitmap* b) const { hk::Bitmap::Free(b); }
};
// A copy the bake makes for itself: freed however the bake ends, a failed allocation's
// exception included.
using ownedBitmap = std::unique_ptr<hk::Bitmap, freeBitmap>;

// An 8- or 16-bit image holds sRGB-encoded colours, and its shader answers them linear: a
// float copy of that linear light (8-bit codes through a table, 16-bit ones through the
// curve itself, as the shader decodes them). Null when the copy cannot be had.
ownedBitmap decodedImage(const hk::Bitmap* image) {
  const hk::Int32 w = image->GetBw(), h = image->GetBh();
  ownedBitmap copy(hk::Bitmap::Alloc(HK_HERE));
  if (!copy || copy->Init(w, h, 96) != hk::IMAGERESULT_OK) return nullptr;
  const bool eightBit = image->GetBt() <= 32;
  double linear[256];
  for (int i = 0; i < 256; ++i) linear[i] = srgbToLinear(i / 255.0);
  std::vector<hk::UInt8> codes(eightBit ? static_cast<size_t>(w) * 3 : 0);
  std::vector<float> row(static_cast<size_t>(w) * 3);
  for (hk::Int32 y = 0; y < h; ++y) {
    if (eightBit) {
      image->GetPixelCnt(0, y, w, codes.data(), hk::PIXELFORMAT_RGB_U8);
      for (size_t i = 0; i < codes.size(); ++i) row[i] = static_cast<float>(linear[codes[i]]);
    } else {
      image->GetPixelCnt(0, y, w, row.data(), hk::PIXELFORMAT_RGB_F32);
      for (float& v : row) v = static_cast<float>(srgbToLinear(static_cast<double>(v)));
    }
    copy->SetPixelCnt(0, y, w, row.data(), hk::PIXELFORMAT_RGB_F32);
  }
  return copy;
}

}  // namespace

// The worker's thread function: nothing it throws may leave it. A run that runs out of
// memory ends as a bitmap that cannot be made for the step it was at, the shader let go.
void textureManagerThread::Main() {
  shaderReady_ = false;
  failureCode_ = QW_BAKE_SHADER_INIT;
  if (qwGuardVoid("the texture bake", shader, [&] { bake(); })) return;
  if (shaderReady_) qwGuardVoid("the texture bake", shader, [&] { hk::ShaderFreeRender(shader); });
  outcome = qwBakeOutcome::finished;
  resumeRow = 0;
  code = failureCode_;
}

void textureManagerThread::bake() {
  outcome = qwBakeOutcome::finished;
  initAnswer = hk::SHADERINIT_OK;
  code = QW_TEXJOB_RESULT_OK;
  if (!full || !small) {
    code = QW_BAKE_NO_BITMAP;
    return;
  }
  if (!document) {
    code = QW_BAKE_NO_DOCUMENT;
    return;
  }
  if (!shader) {
    code = QW_BAKE_NO_SHADER;
    return;
  }
  const hk::RenderStart start{document, nullptr, 1};
  const hk::Int32 answer = hk::ShaderInitRender(shader, start);
  if (answer == hk::SHADERINIT_NOT_READY || answer == hk::SHADERINIT_BUSY) {
    outcome = qwBakeOutcome::notReady;
    initAnswer = answer;
    return;
  }
  // The host's bitmap shader refuses to get ready while its file does not load (gone,
  // re-picked to a missing one, cleared): a shader without an image, a success with an
  // empty bitmap, so that its slot falls back to its default.
  if (answer == hk::SHADERINIT_FAILED && shader->GetType() == hk::TYPE_BITMAP_SHADER) {
    request.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_COPIED);
    return;
  }
  if (answer != hk::SHADERINIT_OK) {
    code = QW_BAKE_SHADER_INIT;
    return;
  }
  shaderReady_ = true;

  switch (shader->GetType()) {
    case hk::TYPE_BITMAP_SHADER:
      failureCode_ = QW_BAKE_COPY_BITMAP;
      request.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_COPIED);
      if (!copyImage(hk::GetShaderBitmap(shader, document))) code = QW_BAKE_COPY_BITMAP;
      break;
    case QW_LINKED_SOURCE_SHADER_TYPE: {
      failureCode_ = QW_BAKE_COPY_BITMAP;
      request.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_COPIED);
      hk::Bitmap* temporary = hk::Bitmap::Alloc(HK_HERE);
      qwLinkedSourceBitmap request{temporary, 0};
      shader->Message(QW_MSG_LINKED_SOURCE_BITMAP, &request);
      if (!copyImage(request.bitmap)) code = QW_BAKE_COPY_BITMAP;
      // The shader may have put an image of its own in the record: that one stays its.
      hk::Bitmap::Free(temporary);
      break;
    }
    default:
      failureCode_ = QW_BAKE_SAMPLE_BITMAP;
      if (!sampleRows()) code = QW_BAKE_SAMPLE_BITMAP;
      break;
  }
  shaderReady_ = false;
  hk::ShaderFreeRender(shader);
  if (outcome == qwBakeOutcome::interrupted) return;
  resumeRow = 0;
  failureCode_ = QW_BAKE_SMALL_BITMAP;
  if (code == QW_TEXJOB_RESULT_OK) code = makeSmall();
}

// An image of width or height 0 is no image: a success with an empty full bitmap.
bool textureManagerThread::copyImage(const hk::Bitmap* image) {
  const hk::Int32 w = image ? image->GetBw() : 0, h = image ? image->GetBh() : 0;
  if (w < 1 || h < 1) return true;
  const hk::Int32 pw = qwFloorPowerOfTwo(w), ph = qwFloorPowerOfTwo(h);
  const hk::Int32 maxSize = request.GetInt32(QW_TEXJOB_MAX_SIZE);
  const hk::Int32 bw = std::min(pw, maxSize), bh = std::min(ph, maxSize);
  request.SetInt32(QW_TEXJOB_SOURCE_WIDTH, pw);
  request.SetInt32(QW_TEXJOB_SOURCE_HEIGHT, ph);
  request.SetInt32(QW_TEXJOB_WIDTH, bw);
  request.SetInt32(QW_TEXJOB_HEIGHT, bh);
  if (bw < 1 || bh < 1 || full->Init(bw, bh, 24) != hk::IMAGERESULT_OK) return false;
  // Scaled in float and in linear light first, so the encoding sees the shader's answers
  // before 8-bit rounding; texels that are not finite or are negative become 0 before
  // they spread in the scaling.
  const bool encoded = image->GetBt() < 96;  // 8- and 16-bit; float images hold linear light
  ownedBitmap linear = encoded ? decodedImage(image) : ownedBitmap(cleanedFloatImage(image));
  if (encoded && !linear) return false;
  hk::Bitmap scaled;
  const bool scaledOk = scaled.Init(bw, bh, 96) == hk::IMAGERESULT_OK &&
                        (linear ? linear.get() : image)->ScaleRect(&scaled, 0, 0, w - 1, h - 1, 0, 0, bw - 1, bh - 1);
  linear.reset();
  if (!scaledOk) return false;
  std::vector<float> line(static_cast<size_t>(bw) * 3);
  std::vector<hk::UInt8> texels;
  for (hk::Int32 y = 0; y < bh; ++y) {
    scaled.GetPixelCnt(0, y, bw, line.data(), hk::PIXELFORMAT_RGB_F32);
    encodeRow(line.data(), bw, texels);
    full->SetPixelCnt(0, y, bw, texels.data(), hk::PIXELFORMAT_RGB_U8);
  }
  return true;
}

bool textureManagerThread::sampleRows() {
  if (resumeRow == 0 || full->IsEmpty()) {
    resumeRow = 0;
    request.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_SAMPLED);
    const hk::Int32 res = request.GetInt32(QW_TEXJOB_RESOLUTION);
    const hk::Int32 size = std::min(request.GetInt32(QW_TEXJOB_MAX_SIZE), res);
    request.SetInt32(QW_TEXJOB_SOURCE_WIDTH, res);
    request.SetInt32(QW_TEXJOB_SOURCE_HEIGHT, res);
    request.SetInt32(QW_TEXJOB_WIDTH, size);
    request.SetInt32(QW_TEXJOB_HEIGHT, size);
    if (size < 1 || full->Init(size, size, 24) != hk::IMAGERESULT_OK) return false;
  }
  const hk::Int32 w = full->GetBw(), h = full->GetBh();
  std::vector<float> line(static_cast<size_t>(w) * 3);
  std::vector<hk::UInt8> texels;
  hk::ChannelData cd;
  cd.n = hk::Vector(0.0, 1.0, 0.0);
  cd.d = hk::Vector(1.0, 1.0, 1.0);
  for (hk::Int32 y = resumeRow; y < h; ++y) {
    resumeRow = y;
    for (hk::Int32 x = 0; x < w; ++x) {
      if (TestBreak()) {
        outcome = qwBakeOutcome::interrupted;
        return true;
      }
      // Texel centres: a texture filtered in GL gives back exactly these samples there.
      cd.p = hk::Vector((x + 0.5) / w, (y + 0.5) / h, 0.0);
      const hk::Vector c = hk::ShaderSample(shader, &cd);
      line[x * 3 + 0] = static_cast<float>(c.x);
      line[x * 3 + 1] = static_cast<float>(c.y);
      line[x * 3 + 2] = static_cast<float>(c.z);
    }
    // Each sample as it came: qwBakeTexel makes one that is not a number or beyond 1
    // (infinity too) white, and a negative one black.
    encodeRow(line.data(), w, texels);
    full->SetPixelCnt(0, y, w, texels.data(), hk::PIXELFORMAT_RGB_U8);
  }
  return true;
}

hk::Int32 textureManagerThread::makeSmall() {
  if (!request.GetBool(QW_TEXJOB_MAKE_SMALL) || full->IsEmpty()) return QW_TEXJOB_RESULT_OK;
  const hk::Int32 s = request.GetInt32(QW_TEXJOB_SMALL_SIZE);
  if (s < 1 || small->Init(s, s, 24) != hk::IMAGERESULT_OK ||
      !full->ScaleRect(small, 0, 0, full->GetBw() - 1, full->GetBh() - 1, 0, 0, s - 1, s - 1))
    return QW_BAKE_SMALL_BITMAP;
  return QW_TEXJOB_RESULT_OK;
}
