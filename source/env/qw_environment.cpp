#include "env/qw_environment.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "env/qw_env_programs.h"
#include "gl/qw_gl.h"
#include "gl/qw_gpurender.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "quartzwick.h"
#include "quartzwick_prefs.h"

namespace {

void deleteTexture(hk::Int32 texture) {
  if (texture <= 0) return;
  GLuint name = static_cast<GLuint>(texture);
  glDeleteTextures(1, &name);
}

hk::Int32 ceilDiv(hk::Int32 a, hk::Int32 b) { return static_cast<hk::Int32>((hk::Int64(a) + b - 1) / b); }

// Owners for what a pass makes, so that a build cut short (out of memory) leaves nothing.
struct freeBitmap {
  void operator()(hk::Bitmap* b) const { hk::Bitmap::Free(b); }
};
using ownedBitmap = std::unique_ptr<hk::Bitmap, freeBitmap>;
// A frame buffer's colour texture, which belongs to the caller of createFBO.
struct ownedTexture {
  hk::Int32 name = -1;
  ~ownedTexture() { deleteTexture(name); }
};

}  // namespace

size_t sanitizeEnvironmentValues(float* values, size_t count, double ceiling) {
  const float most = static_cast<float>(ceiling);
  size_t changed = 0;
  for (size_t i = 0; values && i < count; ++i) {
    if (values[i] >= 0.0f && values[i] <= most) continue;  // NaN fails both
    values[i] = values[i] > most ? most : 0.0f;              // +inf too: the top of the range
    ++changed;
  }
  return changed;
}

namespace {

hk::Int32 floatFormat(const hk::Bitmap* image) {
  return image && image->GetBt() >= 128 ? hk::PIXELFORMAT_RGBA_F32 : hk::PIXELFORMAT_RGB_F32;
}

// Reads each row of a float image, holds it, and hands the rows that changed to `changed`
// (row index, held values in floatFormat); answers how many values changed, up to the
// first row `changed` refuses. 8-bit images hold none.
size_t holdRows(const hk::Bitmap* image, double ceiling,
                const std::function<bool(hk::Int32, const float*)>& changed) {
  if (!image || image->GetBt() <= 32) return 0;
  const hk::Int32 w = image->GetBw(), h = image->GetBh();
  const hk::Int32 format = floatFormat(image);
  std::vector<float> row(static_cast<size_t>(w) * (format == hk::PIXELFORMAT_RGBA_F32 ? 4 : 3));
  size_t total = 0;
  for (hk::Int32 y = 0; y < h; ++y) {
    if (!image->GetPixelCnt(0, y, w, row.data(), format)) continue;
    const size_t n = sanitizeEnvironmentValues(row.data(), row.size(), ceiling);
    if (n == 0) continue;
    total += n;
    if (!changed(y, row.data())) return total;
  }
  return total;
}

}  // namespace

hk::Bitmap* cleanedFloatImage(const hk::Bitmap* image) {
  hk::Bitmap* copy = nullptr;
  holdRows(image, QW_COLOR_CEILING, [&](hk::Int32 y, const float* row) {
    if (!copy) {
      copy = image->GetClone(HK_HERE);
      if (!copy) return false;
    }
    return copy->SetPixelCnt(0, y, image->GetBw(), row, floatFormat(image));
  });
  return copy;
}

size_t holdFloatImage(hk::Bitmap* image, double ceiling) {
  return holdRows(image, ceiling, [&](hk::Int32 y, const float* row) {
    return image->SetPixelCnt(0, y, image->GetBw(), row, floatFormat(image));
  });
}

void reportHeldImage(const char* what, const std::string& file, size_t held, double ceiling) {
  if (held == 0) return;
  // Once per image: the viewport and the render, and a document's copies, load it again.
  static std::mutex lock;
  static std::set<std::string> said;
  {
    const std::lock_guard<std::mutex> guard(lock);
    if (!said.insert(std::string(what) + '\n' + file + '\n' + std::to_string(held)).second) return;
  }
  char most[32];
  std::snprintf(most, sizeof most, "%g", ceiling);  // 65504, 1e+30
  hk::ConsolePrint("QuartzWick: the " + std::string(what) + " " + hk::PrintableText(file) + " holds " +
                   std::to_string(held) + " values that are not finite or lie outside 0 to " + most +
                   ": held to that range (0 for those not a number)");
}

hk::Int32 mipLevelCount(hk::Int32 width, hk::Int32 height) {
  hk::Int32 count = 1;
  while (count < 21 && width / 2 > 1 && height / 2 > 1) {
    width /= 2;
    height /= 2;
    ++count;
  }
  return count;
}

bool copyBitmapRect(hk::Bitmap* source, hk::Bitmap* target, hk::Int32 x, hk::Int32 y) {
  if (!source || !target) return false;
  // A negative offset clips the source's leading rows and columns instead of writing
  // before the target's first pixel.
  const hk::Int32 sx = x < 0 ? -x : 0, sy = y < 0 ? -y : 0;
  const hk::Int32 tx = std::max(x, 0), ty = std::max(y, 0);
  const hk::Int64 rows = std::min<hk::Int64>(std::max<hk::Int64>(hk::Int64(target->GetBh()) - ty, 0),
                                             std::max<hk::Int64>(hk::Int64(source->GetBh()) - sy, 0));
  const hk::Int64 cols = std::min<hk::Int64>(std::max<hk::Int64>(hk::Int64(target->GetBw()) - tx, 0),
                                             std::max<hk::Int64>(hk::Int64(source->GetBw()) - sx, 0));
  if (rows == 0 || cols == 0) return false;
  auto* row = static_cast<float*>(hk::MemAlloc(static_cast<size_t>(cols) * 3 * sizeof(float), HK_HERE));
  if (!row) return false;
  for (hk::Int32 r = 0; r < rows; ++r) {
    source->GetPixelCnt(sx, sy + r, static_cast<hk::Int32>(cols), row, hk::PIXELFORMAT_RGB_F32);
    target->SetPixelCnt(tx, ty + r, static_cast<hk::Int32>(cols), row, hk::PIXELFORMAT_RGB_F32);
  }
  hk::MemFree(row);
  return true;
}

bool environmentImageFitsLimit(hk::Int32 width, hk::Int32 height, hk::Int32 maxTextureSize) {
  if (width < 1 || height < 1 || width > maxTextureSize || height > maxTextureSize) return false;
  // The float copy is counted in 32-bit host integers and allocated in bytes.
  const std::uint64_t floats = std::uint64_t(width) * std::uint64_t(height) * 3u;
  return floats <= std::uint64_t(std::numeric_limits<hk::Int32>::max()) &&
         floats <= std::numeric_limits<size_t>::max() / sizeof(float);
}

bool environmentImageFits(hk::Int32 width, hk::Int32 height) {
  GLint maxTextureSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
  if (environmentImageFitsLimit(width, height, maxTextureSize)) return true;
  hk::ConsolePrint("QuartzWick Error: the environment image of " + std::to_string(width) + " x " +
                   std::to_string(height) + " pixels cannot be used (GL texture limit " +
                   std::to_string(maxTextureSize) + ").");
  return false;
}

std::vector<prefilterTile> prefilterTiles(hk::Int32 width, hk::Int32 height, hk::Int32 n) {
  std::vector<prefilterTile> tiles;
  if (width < 1 || height < 1 || n < 1) return tiles;
  // One frame size for every tile, with exactly the cross's aspect (a multiple of its
  // reduced ratio p : q), so a single scale in the program maps both axes exactly.
  const hk::Int32 g = std::gcd(width, height);
  const hk::Int32 p = width / g, q = height / g;
  const hk::Int32 k = std::max(ceilDiv(ceilDiv(width, n), p), ceilDiv(ceilDiv(height, n), q));
  const hk::Int32 frameWidth = k * p, frameHeight = k * q;
  auto edge = [n](hk::Int32 size, hk::Int32 i) { return static_cast<hk::Int32>(hk::Int64(size) * i / n); };
  for (hk::Int32 a = 0; a < n; ++a) {
    for (hk::Int32 b = 0; b < n; ++b) {
      prefilterTile t;
      t.x = edge(width, a);
      t.y = edge(height, b);
      t.width = edge(width, a + 1) - t.x;
      t.height = edge(height, b + 1) - t.y;
      if (t.width < 1 || t.height < 1) continue;
      t.frameWidth = frameWidth;
      t.frameHeight = frameHeight;
      // Pixel i of the frame lands at cross position (x + i + 0.5) / width.
      t.scale = double(width) / frameWidth;
      t.offsetX = double(t.x) / frameWidth;
      t.offsetY = double(t.y) / frameHeight;
      tiles.push_back(t);
    }
  }
  return tiles;
}

hk::Bitmap* prefilterEnvironment(qw_GPURender& gpu, hk::UInt32 base, hk::Int32 sourceWidth, hk::Int32 sourceHeight,
                                 hk::Int32 mipCount, hk::Int32 width, hk::Int32 height, bool* whole) {
  if (whole) *whole = false;
  if (!buildPrefilterProgram(gpu)) {
    hk::ConsolePrint("QuartzWick Error: QuartzWick sky conversion compile Failed. (filter)");
    return nullptr;
  }
  if (width < 1 || height < 1) return nullptr;
  gpu.useProgram();
  const hk::Int32 n = prefsPrefilterTilesPerAxis();
  ownedBitmap result(hk::Bitmap::Alloc(HK_HERE));
  if (!result || result->Init(width, height, 96) != hk::IMAGERESULT_OK) return nullptr;
  const std::vector<prefilterTile> tiles = prefilterTiles(width, height, n);
  size_t written = 0;
  for (const prefilterTile& tile : tiles) {
    gpu.useProgram();  // the previous draw released it
    const ownedTexture color{gpu.createFBO(tile.frameWidth, tile.frameHeight, false)};
    if (color.name < 0) continue;  // the tile stays unwritten
    // A value that cannot be set (its name lost to a failed allocation) would draw the
    // tile wrong without a word: it stays unwritten instead.
    const bool set = gpu.setTexture(gpu.uniformLocation("texture_0"), base) &&
                     gpu.setFloat(gpu.uniformLocation("uWidth"), sourceWidth) &&
                     gpu.setFloat(gpu.uniformLocation("uHeight"), sourceHeight) &&
                     gpu.setInt(gpu.uniformLocation("uMipcount"), mipCount) &&
                     gpu.setVec3(gpu.uniformLocation("uOffset"), tile.offsetX, tile.offsetY, tile.scale);
    if (!set || !gpu.drawFullScreen(true)) continue;
    // Frame pixels beyond the tile hold their true cross positions too; those past
    // the cross are clipped, the others are drawn again by the next tiles.
    const ownedBitmap read(gpu.fboToBitmap());
    if (read && copyBitmapRect(read.get(), result.get(), tile.x, tile.y)) ++written;
  }
  if (whole) *whole = !tiles.empty() && written == tiles.size();
  return result.release();
}

hk::Bitmap* computeIrradiance(qw_GPURender& gpu, hk::UInt32 base, hk::Int32 width, hk::Int32 height) {
  if (!buildSHCoefficientProgram(gpu)) {
    hk::ConsolePrint("QuartzWick Error: QuartzWick sky conversion compile Failed. (comp sh)");
    return nullptr;
  }
  if (width < 1 || height < 1) return nullptr;
  gpu.useProgram();
  const ownedTexture coefficients{gpu.createFBO(9, 1, false)};
  if (coefficients.name < 0) return nullptr;
  // Without its input or its coefficients the map would be black, not missing.
  if (!gpu.setTexture(gpu.uniformLocation("texture_0"), base) || !gpu.drawFullScreen(true)) return nullptr;

  if (!buildSHApplyProgram(gpu)) {
    hk::ConsolePrint("QuartzWick Error: QuartzWick sky conversion compile Failed. (apply sh)");
    return nullptr;
  }
  gpu.useProgram();
  const ownedTexture target{gpu.createFBO(width, height, false)};
  if (target.name < 0) return nullptr;
  if (!gpu.setTexture(gpu.uniformLocation("texture_0"), static_cast<hk::UInt32>(coefficients.name)) ||
      !gpu.drawFullScreen(true))
    return nullptr;
  return gpu.fboToBitmap();
}
