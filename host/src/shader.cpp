// Sampling of the host's own shaders and dispatch to plug-in shaders.
#include "hostkit/shader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "host_internal.h"

namespace hk {
namespace {

// Images of bitmap shaders, by node serial. Kept outside the node because host shaders
// carry no NodeData; an entry is replaced when the shader's data changed and dropped at
// FreeRender. Samples read under the shared lock, so render threads never wait on each
// other.
struct ImageEntry {
  UInt32 dirty = 0;
  std::unique_ptr<Bitmap> bitmap;  // null when the file did not load
};
std::shared_mutex g_imagesLock;
std::map<UInt64, ImageEntry>& images() {
  static auto* m = new std::map<UInt64, ImageEntry>;
  return *m;
}

SamplingShaderData* pluginShader(const Node* node) {
  return node ? dynamic_cast<SamplingShaderData*>(node->GetNodeData()) : nullptr;
}

// Loads (or finds) the image of a bitmap shader; the caller holds the exclusive lock. A
// file that does not load is remembered until the shader changes, but memory that ran out
// is no answer about the file: the next ask loads it again.
Bitmap* loadImage(Node* shader, const Document* doc, bool* outOfMemory) {
  const UInt32 dirty = shader->GetDirty(DIRTY_DATA);
  auto& m = images();
  auto it = m.find(shader->Serial());
  if (it != m.end() && it->second.dirty == dirty) return it->second.bitmap.get();
  if (it != m.end()) m.erase(it);
  ImageEntry entry;
  entry.dirty = dirty;
  const Filename file = shader->GetDataInstance().GetFilename(BITMAPSHADER_FILENAME);
  if (!file.IsEmpty()) {
    Filename where;
    FindTextureFile(doc ? doc->GetDocumentPath() : Filename(), file, Filename(), &where);
    auto bmp = std::make_unique<Bitmap>();
    const Int32 result = HostInternals::loadHeldImage(*bmp, where);
    if (result == IMAGERESULT_OUTOFMEMORY) {
      *outOfMemory = true;
      return nullptr;
    }
    if (result == IMAGERESULT_OK) entry.bitmap = std::move(bmp);
  }
  Bitmap* answer = entry.bitmap.get();
  m[shader->Serial()] = std::move(entry);
  return answer;
}

// loadImage for callers across the host boundary: running out of memory is a null answer
// (and said so when asked).
Bitmap* loadImageOrNull(Node* shader, const Document* doc, bool* outOfMemory = nullptr) {
  bool ranOut = false;
  Bitmap* image = nullptr;
  try {
    image = loadImage(shader, doc, &ranOut);
  } catch (const std::bad_alloc&) {
    ranOut = true;
  }
  if (outOfMemory) *outOfMemory = ranOut;
  return image;
}

// The linear light of each 8-bit code (an 8-bit bitmap holds n / 255): a table, so a sample
// pays no power function per texel.
const double* srgbCodeTable() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) t[std::size_t(i)] = SrgbToLinear(i / 255.0);
    return t;
  }();
  return table.data();
}

// An 8- or 16-bit image holds its colours sRGB-encoded, as a picture does: its texels
// answer their linear light. Float images hold linear light already.
bool eightBitImage(const Bitmap& bmp) { return bmp.GetBt() == 24 || bmp.GetBt() == 32; }
bool sixteenBitImage(const Bitmap& bmp) { return bmp.GetBt() == 48 || bmp.GetBt() == 64; }

int wrap(long long i, int n) {
  const long long r = i % n;
  return int(r < 0 ? r + n : r);
}

// Bilinear between pixel centres, repeating the image in both directions; each texel is
// made linear before the blend.
Vector sampleRepeat(const Bitmap& bmp, double u, double v) {
  const int w = bmp.GetBw(), h = bmp.GetBh();
  if (w < 1 || h < 1 || !std::isfinite(u) || !std::isfinite(v)) return {};
  const double x = u * w - 0.5, y = v * h - 0.5;
  const double fx0 = std::floor(x), fy0 = std::floor(y);
  const double fx = x - fx0, fy = y - fy0;
  // Reduce first so huge coordinates cannot overflow the integer conversion.
  const long long x0 = (long long)std::fmod(fx0, double(w)), y0 = (long long)std::fmod(fy0, double(h));
  const double* decode = eightBitImage(bmp) ? srgbCodeTable() : nullptr;
  const bool decodeEach = sixteenBitImage(bmp);  // 65536 codes: the curve itself, not a table
  auto px = [&](long long xi, long long yi) {
    if (decode) {
      UInt8 code[3] = {0, 0, 0};
      bmp.GetPixelCnt(wrap(xi, w), wrap(yi, h), 1, code, PIXELFORMAT_RGB_U8);
      return Vector(decode[code[0]], decode[code[1]], decode[code[2]]);
    }
    float rgb[3] = {0, 0, 0};
    bmp.GetPixelCnt(wrap(xi, w), wrap(yi, h), 1, rgb, PIXELFORMAT_RGB_F32);
    if (decodeEach) return SrgbToLinear(Vector(rgb[0], rgb[1], rgb[2]));
    return Vector(rgb[0], rgb[1], rgb[2]);
  };
  const Vector top = px(x0, y0) * (1.0 - fx) + px(x0 + 1, y0) * fx;
  const Vector bottom = px(x0, y0 + 1) * (1.0 - fx) + px(x0 + 1, y0 + 1) * fx;
  return top * (1.0 - fy) + bottom * fy;
}

Vector sampleChecker(const Container& bc, const Vector& p) {
  const double scale = bc.GetFloat(CHECKERSHADER_SCALE, DEFAULT_CHECKER_SCALE);
  const double su = std::floor(p.x * scale), sv = std::floor(p.y * scale);
  if (!std::isfinite(su) || !std::isfinite(sv)) return {};
  const bool odd = std::fmod(std::fabs(su + sv), 2.0) >= 1.0;
  return SrgbToLinear(odd ? bc.GetVector(CHECKERSHADER_COLOR2, DEFAULT_CHECKER_COLOR2)
                          : bc.GetVector(CHECKERSHADER_COLOR1, DEFAULT_CHECKER_COLOR1));
}

// testing::ScriptShaderInit: answers handed out before any real initialisation.
std::mutex g_scriptLock;
Int32 g_scriptAnswer = SHADERINIT_OK;
Int32 g_scriptCount = 0;

bool takeScriptedInit(Int32* answer) {
  std::lock_guard<std::mutex> g(g_scriptLock);
  if (g_scriptCount <= 0) return false;
  --g_scriptCount;
  *answer = g_scriptAnswer;
  return true;
}


// An input of a layer or filter shader: a shader in the same document, or else under the
// same top node (out of any document, or in a copy a holder keeps unlisted, whose links
// name the copy's own shaders), never the shader itself.
Node* linkedInput(Node* shader, Int32 id) {
  if (!shader) return nullptr;
  const Link link = shader->GetDataInstance().GetLinkValue(id);
  if (link.IsEmpty()) return nullptr;
  Node* found = nullptr;
  if (Document* doc = shader->GetDocument()) found = link.Resolve(doc, TYPE_BASE_SHADER);
  if (!found) {
    Node* top = shader;
    while (top->GetUp()) top = top->GetUp();
    top->Walk([&](Node* n) {
      if (n->Serial() == link.Serial() && n->GetKind() == NODEKIND_SHADER) found = n;
    });
  }
  return found == shader ? nullptr : found;
}

// Layer and filter shaders may link each other in a ring: past this depth an input is black.
constexpr int kMaxShaderNesting = 16;
thread_local int t_nesting = 0;
struct Nested {
  Nested() { ++t_nesting; }
  ~Nested() { --t_nesting; }
  bool tooDeep() const { return t_nesting > kMaxShaderNesting; }
};

}  // namespace

namespace testing {
void ScriptShaderInit(Int32 answer, Int32 count) {
  std::lock_guard<std::mutex> g(g_scriptLock);
  g_scriptAnswer = answer;
  g_scriptCount = count;
}
}  // namespace testing

Int32 SamplingShaderData::InitRender(Node*, const RenderStart&) { return SHADERINIT_OK; }
Vector SamplingShaderData::Sample(Node*, ChannelData*) { return {}; }
void SamplingShaderData::FreeRender(Node*) {}
Bitmap* SamplingShaderData::GetBitmap(Node*) { return nullptr; }

Int32 ShaderInitRender(Node* shader, const RenderStart& start) {
  if (!shader || shader->GetKind() != NODEKIND_SHADER) return SHADERINIT_FAILED;
  if (Int32 scripted = 0; takeScriptedInit(&scripted)) return scripted;
  if (SamplingShaderData* data = pluginShader(shader)) return data->InitRender(shader, start);
  switch (shader->GetType()) {
    case TYPE_COLOR_SHADER:
    case TYPE_CHECKER_SHADER: return SHADERINIT_OK;
    case TYPE_LAYER_SHADER:
    case TYPE_FILTER_SHADER: {
      // Their inputs get ready with them; one that cannot samples black.
      Nested nested;
      if (nested.tooDeep()) return SHADERINIT_OK;
      for (Int32 id : {LAYERSHADER_BASE, LAYERSHADER_TOP, FILTERSHADER_INPUT})
        if (Node* in = linkedInput(shader, id)) ShaderInitRender(in, start);
      return SHADERINIT_OK;
    }
    case TYPE_BITMAP_SHADER: {
      std::unique_lock lock(g_imagesLock);
      bool outOfMemory = false;
      if (loadImageOrNull(shader, start.doc ? start.doc : shader->GetDocument(), &outOfMemory)) return SHADERINIT_OK;
      return outOfMemory ? SHADERINIT_OUTOFMEMORY : SHADERINIT_FAILED;
    }
    default: return SHADERINIT_FAILED;  // nothing here knows how to sample it
  }
}

Vector ShaderSample(Node* shader, ChannelData* cd) {
  if (!shader || !cd) return {};
  if (SamplingShaderData* data = pluginShader(shader)) return data->Sample(shader, cd);
  const Container& bc = shader->GetDataInstance();
  switch (shader->GetType()) {
    case TYPE_COLOR_SHADER:  // picked sRGB, made linear after the brightness
      return SrgbToLinear(bc.GetVector(COLORSHADER_COLOR, DEFAULT_COLORSHADER_COLOR) *
                          bc.GetFloat(COLORSHADER_BRIGHTNESS, DEFAULT_COLORSHADER_BRIGHTNESS));
    case TYPE_CHECKER_SHADER: return sampleChecker(bc, cd->p);
    case TYPE_LAYER_SHADER: {
      Nested nested;
      if (nested.tooDeep()) return {};
      Node* base = linkedInput(shader, LAYERSHADER_BASE);
      const Vector top = ShaderSample(linkedInput(shader, LAYERSHADER_TOP), cd);
      if (bc.GetInt32(LAYERSHADER_MODE) != LAYERSHADER_MULTIPLY || !base) return top;
      const Vector b = ShaderSample(base, cd);
      return Vector(b.x * top.x, b.y * top.y, b.z * top.z);
    }
    case TYPE_FILTER_SHADER: {
      Nested nested;
      if (nested.tooDeep()) return {};
      Vector v = ShaderSample(linkedInput(shader, FILTERSHADER_INPUT), cd);
      // Inverting what is brighter than white leaves no light, not less than none.
      if (bc.GetBool(FILTERSHADER_INVERT))
        v = Vector(std::max(0.0, 1.0 - v.x), std::max(0.0, 1.0 - v.y), std::max(0.0, 1.0 - v.z));
      return v * bc.GetFloat(FILTERSHADER_SCALE, 1.0);
    }
    case TYPE_BITMAP_SHADER: {
      std::shared_lock lock(g_imagesLock);
      auto it = images().find(shader->Serial());
      if (it == images().end() || !it->second.bitmap) return {};
      return sampleRepeat(*it->second.bitmap, cd->p.x, cd->p.y);
    }
    default: return {};
  }
}

void ShaderFreeRender(Node* shader) {
  if (!shader) return;
  if (SamplingShaderData* data = pluginShader(shader)) {
    data->FreeRender(shader);
    return;
  }
  if (shader->GetType() == TYPE_LAYER_SHADER || shader->GetType() == TYPE_FILTER_SHADER) {
    Nested nested;
    if (nested.tooDeep()) return;
    for (Int32 id : {LAYERSHADER_BASE, LAYERSHADER_TOP, FILTERSHADER_INPUT}) ShaderFreeRender(linkedInput(shader, id));
  }
  std::unique_lock lock(g_imagesLock);
  images().erase(shader->Serial());
}

Bitmap* GetShaderBitmap(Node* shader, const Document* doc) {
  if (!shader) return nullptr;
  if (SamplingShaderData* data = pluginShader(shader)) return data->GetBitmap(shader);
  if (shader->GetType() != TYPE_BITMAP_SHADER) return nullptr;
  std::unique_lock lock(g_imagesLock);
  return loadImageOrNull(shader, doc ? doc : shader->GetDocument());
}

UInt32 ShaderDirtyCount(const Node* shader) {
  if (!shader) return 0;
  UInt32 sum = shader->GetDirty(DIRTY_ALL);
  for (const Node* child : shader->Children()) sum += ShaderDirtyCount(child);
  return sum;
}

}  // namespace hk
