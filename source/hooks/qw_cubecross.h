// The cube-cross environment bitmap and its upload as a GL cube map.
#pragma once

#include "hostkit/base.h"

namespace hk {
class Bitmap;
}

// An RGB32F GL cube map with every mip level of the cross, in the current GL context;
// 0 when the cross cannot be uploaded (not 2:1 with a power-of-two face, or GL fails).
hk::UInt32 createCubeMapFromCross(hk::Bitmap* cross);
