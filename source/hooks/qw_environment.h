// Building a sky's environment maps on the GPU: the GGX-prefiltered specular cross and
// the spherical-harmonics irradiance cross, from an equirectangular image.
#pragma once

#include "hostkit/base.h"

namespace hk {
class Bitmap;
}
class qw_GPURender;

// 1 + the number of times both sides can be halved while both stay above 1 (at most 21).
hk::Int32 mipLevelCount(hk::Int32 width, hk::Int32 height);

// Copies source into target at (x, y), clipped to both; false when nothing is copied.
bool copyBitmapRect(hk::Bitmap* source, hk::Bitmap* target, hk::Int32 x, hk::Int32 y);

// False, with a console line, for an environment image the GPU build cannot take
// (larger than the GL texture limit, or too large to hold as float RGB).
bool environmentImageFits(hk::Int32 width, hk::Int32 height);

// New float cube crosses (96-bit bitmaps) or null; `base` is the image's mipmapped texture.
hk::Bitmap* prefilterEnvironment(qw_GPURender& context, hk::UInt32 base, hk::Int32 sourceWidth,
                                 hk::Int32 sourceHeight, hk::Int32 mipCount, hk::Int32 width, hk::Int32 height);
hk::Bitmap* computeIrradiance(qw_GPURender& context, hk::UInt32 base, hk::Int32 width, hk::Int32 height);
