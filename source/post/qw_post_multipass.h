// The post effect's multipass channel descriptors. Each is a host vector kept in the post
// effect's container under its id: (first channel, channel count, 1.0) for a layer that
// exists in the running render, (0, 0, 0) otherwise. First channel indexes the sample's
// per-sample array of doubles; a writer treats a third component not above 0 as absent.
#pragma once

#include "hostkit/base.h"

constexpr hk::Int32 QW_POST_MP_CAVITY = 800000;
constexpr hk::Int32 QW_POST_MP_DEPTH = 800001;
constexpr hk::Int32 QW_POST_MP_LUMINOSITY = 800002;
constexpr hk::Int32 QW_POST_MP_REFRACTION = 800003;
constexpr hk::Int32 QW_POST_MP_BACKGROUND = 800004;
constexpr hk::Int32 QW_POST_MP_ENV_SPECULAR = 800005;
constexpr hk::Int32 QW_POST_MP_ENV_AMBIENT = 800006;
constexpr hk::Int32 QW_POST_MP_REFLECTANCE = 800007;
constexpr hk::Int32 QW_POST_MP_ROUGHNESS = 800008;
