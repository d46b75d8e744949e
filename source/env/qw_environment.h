// Building a sky's environment maps on the GPU: the GGX-prefiltered specular cross and
// the spherical-harmonics irradiance cross, from an equirectangular image.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hostkit/base.h"
#include "quartzwick.h"

namespace hk {
class Bitmap;
}
class qw_GPURender;

// Sizes of the maps the scene hook builds, and the mip count it hands to the prefilter.
constexpr hk::Int32 QW_PREFILTER_WIDTH = 2048;
constexpr hk::Int32 QW_PREFILTER_HEIGHT = 1024;
constexpr hk::Int32 QW_IRRADIANCE_WIDTH = 1024;
constexpr hk::Int32 QW_IRRADIANCE_HEIGHT = 512;

// Light is finite and never negative where it is read: a value that is not a number or
// is negative becomes 0, so one bad texel of an image darkens only its own neighbourhood
// instead of every sum it enters (the spherical harmonics, the prefilter's cone), and
// one above `ceiling`, +inf among them, becomes that ceiling. Answers how many changed.
// The ceiling of pictures and of the images they show is QW_COLOR_CEILING.
size_t sanitizeEnvironmentValues(float* values, size_t count, double ceiling = QW_COLOR_CEILING);
// The ceiling of a sky's environment image. The maps keep a sun brighter than any picture
// holds (its energy spreads over the blurred levels and the irradiance), so the image is
// held only far above any sun a photograph records, where the build's sums of thousands
// of samples and the texture's mip averages still stay finite in 32-bit floats.
constexpr double QW_ENVIRONMENT_VALUE_MAX = 1e30;
// Every image the plug-in reads follows the same rule. A float copy of `image` with the
// rule applied, or null when there is nothing to change (8-bit images never hold such a
// value); for images that belong to someone else (a shader's). The caller frees the copy.
hk::Bitmap* cleanedFloatImage(const hk::Bitmap* image);
// The rule applied in place, to an image the plug-in loaded itself; answers how many
// values changed.
size_t holdFloatImage(hk::Bitmap* image, double ceiling = QW_COLOR_CEILING);
// The console line that names a loaded image whose values were held, once per image and
// count (none when held is 0), the file escaped as every name in a line is:
// "QuartzWick: the <what> <file> holds <held> values that are not finite or lie outside
// 0 to <ceiling>: held to that range (0 for those not a number)".
void reportHeldImage(const char* what, const std::string& file, size_t held, double ceiling = QW_COLOR_CEILING);

// 1 + the number of times both sides can be halved while both stay above 1 (at most 21).
hk::Int32 mipLevelCount(hk::Int32 width, hk::Int32 height);

// Copies source into target at (x, y), clipped to both; false when nothing is copied.
bool copyBitmapRect(hk::Bitmap* source, hk::Bitmap* target, hk::Int32 x, hk::Int32 y);

// False, with a console line, for an environment image the GPU build cannot take
// (larger than the GL texture limit, or too large to hold as float RGB). Asks the
// current GL context for its limit.
bool environmentImageFits(hk::Int32 width, hk::Int32 height);
// The same test against a given texture-size limit, without GL and without a line.
bool environmentImageFitsLimit(hk::Int32 width, hk::Int32 height, hk::Int32 maxTextureSize);

// One draw of the prefilter: the cross rectangle it fills (x, y, width, height), the
// frame buffer it renders into (at least the rectangle, with the cross's aspect, so
// that one scale maps every pixel to its true cross position) and that mapping's
// uniform (offset x, offset y, scale) for the program's uOffset.
struct prefilterTile {
  hk::Int32 x = 0, y = 0, width = 0, height = 0;
  hk::Int32 frameWidth = 0, frameHeight = 0;
  double offsetX = 0.0, offsetY = 0.0, scale = 1.0;
};
// n x n tiles with edges at a * width / n (the last ones take the remainder), column by
// column; empty for sizes below 1 or n below 1.
std::vector<prefilterTile> prefilterTiles(hk::Int32 width, hk::Int32 height, hk::Int32 tilesPerAxis);

// New float cube crosses (96-bit bitmaps) or null; `base` is the image's mipmapped texture.
// A tile of the prefiltered cross that could not be drawn or read back stays unwritten;
// `whole` says whether every tile was written.
hk::Bitmap* prefilterEnvironment(qw_GPURender& context, hk::UInt32 base, hk::Int32 sourceWidth,
                                 hk::Int32 sourceHeight, hk::Int32 mipCount, hk::Int32 width, hk::Int32 height,
                                 bool* whole = nullptr);
hk::Bitmap* computeIrradiance(qw_GPURender& context, hk::UInt32 base, hk::Int32 width, hk::Int32 height);
