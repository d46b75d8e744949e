/*
 * Checks a cube-cross bitmap's shape, finds where each mip level lies in it, and uploads every
 * level into one GL cube map. createCubeMapFromCross rejects bad shapes and oversize faces, drains
 * old GL errors and creates the texture. For each level it copies the six cells from
 * kCubeCrossCells through one float buffer into their face targets. A failure prints to the
 * console, deletes the texture and returns 0; on success the cube map stays bound.
 */
#include "env/qw_cubecross.h"

#include <string>

#include "gl/qw_gl.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "quartzwick.h"

const cubeCrossCell kCubeCrossCells[6] = {
    {0, 0, GL_TEXTURE_CUBE_MAP_NEGATIVE_X}, {1, 0, GL_TEXTURE_CUBE_MAP_POSITIVE_Z},
    {2, 0, GL_TEXTURE_CUBE_MAP_POSITIVE_X}, {3, 0, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z},
    {0, 1, GL_TEXTURE_CUBE_MAP_POSITIVE_Y}, {1, 1, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y},
};

namespace {

const char* const kCubemapError =
    "ERROR: <Cubemap could not be created> QuartzWick encounted an error while creating cubemap";

// Example: 8 & 7 is 0, so 8 passes; 12 & 11 is 8, so 12 fails.
bool isPowerOfTwo(hk::Int32 v) { return v > 0 && (v & (v - 1)) == 0; }

// Errors that someone else left pending must not be taken for ours.
void clearPendingErrors() {
  // At most 32 reads, so the loop ends even if errors keep coming.
  for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

void dropCubeMap(GLuint& name) {
  if (name) glDeleteTextures(1, &name);
  name = 0;
  glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
}

// Unpack state the host may have changed would misread our rows; it is put back after.
struct unpackState {
  GLint alignment = 4;
  GLint buffer = 0;
  unpackState() {
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &buffer);
    // A row of f RGB floats is 12f bytes, always a multiple of 4, so alignment 4 matches the
    // tightly packed buffer.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // While a pixel unpack buffer is bound, glTexImage2D takes the data pointer as an offset into
    // it.
    if (buffer) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  }
  ~unpackState() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    if (buffer) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(buffer));
  }
  unpackState(const unpackState&) = delete;
  unpackState& operator=(const unpackState&) = delete;
};

}  // namespace

bool isCubeCrossSize(hk::Int32 width, hk::Int32 height) {
  // Example: 2048 x 1024 passes with a 512 face; 1536 x 768 fails, since 384 is not a power of
  // two.
  return height > 0 && width == 2 * height && width % 4 == 0 && isPowerOfTwo(width / 4);
}

hk::Int32 cubeCrossLevelCount(hk::Int32 faceSize) {
  if (faceSize < 1) return 0;
  // Example: F = 8 tests 1, 2 and 4 below 8, giving 4 levels with faces 8, 4, 2 and 1.
  hk::Int32 levels = 1;
  while ((hk::Int64(1) << (levels - 1)) < faceSize) ++levels;
  return levels;
}

cubeCrossLevel cubeCrossLevelAt(hk::Int32 width, hk::Int32 height, hk::Int32 level) {
  cubeCrossLevel out;
  if (level < 0 || level > 30) return out;
  // Integer form of W (1 - 2^-k): exact for the power-of-two sizes the format holds.
  out.x0 = width - (width >> level);
  out.y0 = height - (height >> level);
  // Example: a 32 x 16 cross puts level 1 at (16, 8) with face 4, level 2 at (24, 12) with face 2,
  // and level 3 at (28, 14) with face 1.
  out.face = (width / 4) >> level;
  return out;
}

hk::UInt32 createCubeMapFromCross(hk::Bitmap* cross) {
  if (!cross) return 0;
  const hk::Int32 w = cross->GetBw(), h = cross->GetBh();
  // Crosses with a side of 10 pixels or fewer are refused before the shape check, so the smallest
  // cross that uploads is 32 x 16.
  if (w <= 10 || h <= 10) return 0;
  // Any other shape would read its levels from the wrong places, and beyond the bitmap.
  if (!isCubeCrossSize(w, h)) {
    hk::ConsolePrint(std::string(kCubemapError) + " :: a cube cross of " + std::to_string(w) + " x " +
                     std::to_string(h) + " is not 2:1 with a power-of-two face");
    return 0;
  }
  const hk::Int32 faceSize = w / 4;
  GLint maxCubeSize = 0;
  glGetIntegerv(GL_MAX_CUBE_MAP_TEXTURE_SIZE, &maxCubeSize);
  if (faceSize > maxCubeSize) {
    hk::ConsolePrint(std::string(kCubemapError) + " :: faces of " + std::to_string(faceSize) +
                     " pixels exceed the GL limit of " + std::to_string(maxCubeSize));
    return 0;
  }

  clearPendingErrors();
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_CUBE_MAP, name);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Trilinear minification reads the mip chain, so the loop below fills every level down to 1 x 1.
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  if (glGetError() != GL_NO_ERROR) {
    hk::ConsolePrint(kCubemapError);
    dropCubeMap(name);
    return 0;
  }

  // Declared after texture setup, so its destructor restores the host's unpack state on every
  // return below.
  const unpackState unpack;
  const hk::Int32 levels = cubeCrossLevelCount(faceSize);
  for (hk::Int32 k = 0; k < levels; ++k) {
    const cubeCrossLevel level = cubeCrossLevelAt(w, h, k);
    const hk::Int32 f = level.face;
    const size_t faceFloats = static_cast<size_t>(f) * f * 3;
    auto* buffer = static_cast<float*>(hk::MemAlloc(faceFloats * sizeof(float), HK_HERE));
    if (!buffer) {
      hk::ConsolePrint(std::string(kCubemapError) + " :: out of memory");
      dropCubeMap(name);
      return 0;
    }
    for (hk::Int32 n = 0; n < 6; ++n) {
      const cubeCrossCell& cell = kCubeCrossCells[n];
      // Row i of the cell is row i of the face image, no flip.
      for (hk::Int32 i = 0; i < f; ++i)
        cross->GetPixelCnt(level.x0 + cell.cx * f, level.y0 + cell.cy * f + i, f, buffer + static_cast<size_t>(i) * f * 3,
                           hk::PIXELFORMAT_RGB_F32);
      // The buffer can be refilled for the next face because glTexImage2D has copied it by the
      // time it returns.
      glTexImage2D(cell.glTarget, k, GL_RGB32F, f, f, 0, GL_RGB, GL_FLOAT, buffer);
      if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        hk::ConsolePrint("ERROR " + std::to_string(error) +
                         ": <Cubemap could not be created> QuartzWick encounted an error while creating cubemap # mip:" +
                         std::to_string(k) + ", face:" + std::to_string(n));
        hk::MemFree(buffer);
        dropCubeMap(name);
        return 0;
      }
    }
    hk::MemFree(buffer);
  }
  // A context-wide switch: lookups near face edges then filter across them.
  if (hostGLCapability() >= 320) glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
  return name;
}
