/*
 * Keeps a process-wide list of lens image names found in the lens folder, and turns the chosen
 * entry into the post effect's 50 x 50 lens picture next to a fixed-seed noise picture.
 * buildLensList fills the list that loadPostTextures and lensPreview index with the container's
 * lens choice; after freeLensList empties it, neither finds a lens. loadPostTextures keeps its
 * pictures in the caller's postFxImages record, builds the noise once and reloads the lens only
 * when the choice changes; freePostTextures releases both. An unusable choice yields a plain white
 * lens.
 */
#include "post/qw_post_lenses.h"

#include <cmath>
#include <mutex>
#include <set>
#include <string>

#include "env/qw_environment.h"
#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "post/qw_post_params.h"
#include "qw_plugin_folder.h"

namespace {

// A function-local static, so the list exists from first use and is shared by every caller; unlike
// the message set below, it has no lock.
std::vector<hk::String>& lensList() {
  static std::vector<hk::String> list;
  return list;
}

// A lens file scaled into a new 50 x 50 picture; null when the file does not load.
hk::Bitmap* loadLens(const hk::String& name) {
  // The file is read at its own size into scratch and then scaled into lens, so the 50 x 50 size
  // holds whatever the file's size; scratch is freed on every path.
  hk::Bitmap* scratch = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* lens = hk::Bitmap::Alloc(HK_HERE);
  const hk::Filename file = lensFolder() + name.str();
  bool ok = scratch && lens && scratch->Load(file, -1, 0) == hk::IMAGERESULT_OK;
  if (ok) reportHeldImage("lens image", file.str(), holdFloatImage(scratch));
  // Each step runs only when the earlier ones succeeded: lens becomes a 24-bit 50 x 50 picture
  // before the scaled file is drawn into it.
  ok = ok && lens->Init(QW_LENS_SIZE, QW_LENS_SIZE, 24) == hk::IMAGERESULT_OK && scratch->ScaleIt(lens, true);
  hk::Bitmap::Free(scratch);
  if (!ok) hk::Bitmap::Free(lens);
  return lens;
}

void fillWhite(hk::Bitmap* bmp) {
  // One row of float RGB ones, reused for every row of the bitmap.
  const std::vector<float> white(std::size_t(bmp->GetBw()) * 3u, 1.0f);
  for (hk::Int32 y = 0; y < bmp->GetBh(); ++y) bmp->SetPixelCnt(0, y, bmp->GetBw(), white.data(), hk::PIXELFORMAT_RGB_F32);
}

// Random unit directions in the first quadrant, encoded 0..255, blue 127.
void fillNoise(hk::Bitmap* bmp) {
  // The fixed seed gives the same noise picture every time it is built.
  hk::Random random;
  random.Init(QW_NOISE_SEED);
  for (hk::Int32 x = 0; x < QW_NOISE_SIZE; ++x) {
    for (hk::Int32 y = 0; y < QW_NOISE_SIZE; ++y) {
      const float a = float(random.Get01()), b = float(random.Get01());
      const float len = std::sqrt(a * a + b * b);
      // a and b lie in [0, 1), so u and v lie in [0, 1] and red and green encode to 127..255. For
      // example, a = 0.6 and b = 0.8 give u = 0.8 and v = 0.6, so the pixel is (229, 204, 127).
      // When both are zero the pixel is (127, 127, 127).
      const float u = len == 0.0f ? 0.0f : b / len, v = len == 0.0f ? 0.0f : a / len;
      const unsigned char px[3] = {(unsigned char)(int(255.0f * (u + 1.0f) * 0.5f)),
                                   (unsigned char)(int(255.0f * (v + 1.0f) * 0.5f)), (unsigned char)(int(255.0f * 0.5f))};
      bmp->SetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGB_U8);
    }
  }
}

// A scene saved where the lens folder held more lenses names one this folder lacks: it
// still loads and renders, with a white lens, and the console says so once per index.
void sayLensNotFound(hk::Int32 idx) {
  static std::mutex lock;
  static std::set<hk::Int32> said;
  {
    const std::lock_guard<std::mutex> guard(lock);
    // insert reports false for an index already told, so a repeat returns before printing; the
    // print itself happens outside the lock.
    if (!said.insert(idx).second) return;
  }
  const std::size_t n = lensList().size();
  hk::ConsolePrint("QuartzWick: lens " + std::to_string(idx) + " was not found (the lens folder " +
                   hk::PrintableText(lensFolder().str()) + " holds " + std::to_string(n) +
                   (n == 1 ? " lens" : " lenses") + "): a white lens stands in");
}

}  // namespace

const std::vector<hk::String>& postLensList() { return lensList(); }

hk::Filename lensFolder() {
  const hk::Filename* plugin = pluginPath();
  // Without a plug-in path the folder is the relative res/lenses.
  return plugin ? *plugin + "res" + "lenses" : hk::Filename("res") + "lenses";
}

void buildLensList(const hk::Filename& folder) {
  std::vector<hk::String>& list = lensList();
  list.clear();
  hk::Bitmap* scratch = hk::Bitmap::Alloc(HK_HERE);
  // Without a scratch bitmap, no file can be tried, so the list stays empty.
  if (!scratch) return;
  hk::Int32 preferred = -1;
  for (const hk::BrowseEntry& e : hk::BrowseFolder(folder)) {
    if (e.isFolder) continue;
    // Only files that load are lenses: a text file in the folder is not one.
    if (scratch->Load(folder + e.name.str(), -1, 0) != hk::IMAGERESULT_OK) continue;
    list.push_back(e.name);
    // The match is case-sensitive, and a later match overwrites an earlier one.
    if (e.name.str().find("default") != std::string::npos) preferred = hk::Int32(list.size()) - 1;
  }
  // For example, [a.png, b_default.png] gives preferred 1 and becomes [b_default.png, a.png]; a
  // preferred of 0 or -1 leaves the order as browsed.
  if (preferred > 0) std::swap(list[0], list[std::size_t(preferred)]);
  hk::Bitmap::Free(scratch);
}

void freeLensList() { lensList().clear(); }

void loadPostTextures(postFxImages& images, const hk::Container& bc) {
  images.texturesLoaded = 1;
  if (!images.noise) {
    images.noise = hk::Bitmap::Alloc(HK_HERE);
    if (images.noise && images.noise->Init(QW_NOISE_SIZE, QW_NOISE_SIZE, 24) == hk::IMAGERESULT_OK)
      fillNoise(images.noise);
    else
      hk::Bitmap::Free(images.noise);
  }
  const hk::Int32 idx = bc.GetInt32(QW_POST_DOF_LENS);
  // The same index with a lens already held reloads nothing; the noise block above allocates only
  // while noise is null.
  if (images.lens && idx == images.loadedLens) return;
  images.loadedLens = idx;
  hk::Bitmap::Free(images.lens);
  // A valid index whose file fails to load ends with the white lens below and prints no console
  // line; only out-of-range indices are reported.
  if (idx >= 0 && idx < hk::Int32(lensList().size())) images.lens = loadLens(lensList()[std::size_t(idx)]);
  else sayLensNotFound(idx);
  if (!images.lens) {
    images.lens = hk::Bitmap::Alloc(HK_HERE);
    if (images.lens && images.lens->Init(QW_LENS_SIZE, QW_LENS_SIZE, 24) == hk::IMAGERESULT_OK)
      fillWhite(images.lens);
    else
      hk::Bitmap::Free(images.lens);
  }
}

void freePostTextures(postFxImages& images) {
  hk::Bitmap::Free(images.lens);
  hk::Bitmap::Free(images.noise);
}

hk::Bitmap* lensPreview(const hk::Container& bc) {
  const hk::Int32 idx = bc.GetInt32(QW_POST_DOF_LENS);
  if (idx < 0 || idx >= hk::Int32(lensList().size())) return nullptr;
  return loadLens(lensList()[std::size_t(idx)]);
}
