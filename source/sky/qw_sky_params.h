// Parameters of the sky object that the rest of the plug-in reads.
#pragma once

#include "hostkit/base.h"

constexpr hk::Int32 QW_SKY_ENV_INTENSITY = 1005;
constexpr hk::Int32 QW_SKY_SPECULAR_INTENSITY = 1006;
constexpr hk::Int32 QW_SKY_AMBIENT_INTENSITY = 1007;
constexpr hk::Int32 QW_SKY_LINK = 1009;
constexpr hk::Int32 QW_SKY_SUN_BRIGHTNESS = 1010;
constexpr hk::Int32 QW_SKY_MODE = 1013;  // QW_SKY_MODE_*
constexpr hk::Int32 QW_SKY_COLOR = 1014;
constexpr hk::Int32 QW_SKY_BLUR = 1015;  // level of detail = value x 7
constexpr hk::Int32 QW_SKY_BACKGROUND_INTENSITY = 1016;
constexpr hk::Int32 QW_SKY_SHADOW_DENSITY = 1034;
constexpr hk::Int32 QW_SKY_SHADOW_AMBIENT = 1035;
constexpr hk::Int32 QW_SKY_SHADOW_SPECULAR = 1036;
constexpr hk::Int32 QW_SKY_IMAGE = 1037;
constexpr hk::Int32 QW_SKY_DEFAULT = 1038;
constexpr hk::Int32 QW_SKY_SPECULAR_CUBEMAP = 810000;  // GL name, written by the scene hook
constexpr hk::Int32 QW_SKY_AMBIENT_CUBEMAP = 810001;   // GL name, written by the scene hook
constexpr hk::Int32 QW_SKY_DRAWN = 9898989;
constexpr hk::Int32 QW_DOC_DEFAULT_SKY_LINK = 1034274;  // in the document settings' sub-container ID_QW_SKY

constexpr hk::Int32 QW_SKY_MODE_NONE = 0;
constexpr hk::Int32 QW_SKY_MODE_COLOR = 1;
constexpr hk::Int32 QW_SKY_MODE_IRRADIANCE = 2;
constexpr hk::Int32 QW_SKY_MODE_PREFILTERED = 3;
