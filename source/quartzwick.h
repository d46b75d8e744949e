// Plug-in ids and the helpers every subsystem shares.
#pragma once

#include <string>

#include "hostkit/base.h"

namespace hk {
class Bitmap;
}

// Plug-in ids.
constexpr hk::Int32 ID_QW_PREFS = 1036171;
constexpr hk::Int32 ID_QW_HOOK = 1034311;
constexpr hk::Int32 ID_QW_SKY_USERCONTROL = 1033833;
constexpr hk::Int32 ID_QW_SKY = 1033832;
constexpr hk::Int32 ID_QW_MATERIAL = 1033830;
constexpr hk::Int32 ID_QW_SKYPLANE_MATERIAL = 1035072;
constexpr hk::Int32 ID_QW_POST_WATERMARK = 1033875;
constexpr hk::Int32 ID_QW_POST = 1033831;
constexpr hk::Int32 ID_QW_POST_ENVIRONMENT_RENDERER = 1036568;
constexpr hk::Int32 ID_QW_NEWMAT = 1037720;
constexpr hk::Int32 ID_QW_NEWMATSKY = 1037721;
constexpr hk::Int32 ID_QW_CONVERTMAT = 1037722;
constexpr hk::Int32 ID_QW_ABOUT = 1037723;
constexpr hk::Int32 ID_QW_BUGREPORT = 1037724;
constexpr hk::Int32 ID_QW_BANNER_ICON = 1033843;
constexpr hk::Int32 ID_QW_BACKGROUND_HANDLER = 1035965;

// Three colour components, in sRGB or linear light as the function says.
struct qwColor {
  double r = 0.0, g = 0.0, b = 0.0;
};

// Copies a float buffer into another of the same size, row by row; target channels the
// source lacks are set to 1. False (nothing written) on mismatch or no memory.
bool copyFloatBitmap(hk::Bitmap* source, hk::Bitmap* target);

// One pixel as RGB; the caller passes coordinates inside the bitmap.
qwColor readPixelRGB(const hk::Bitmap* bmp, hk::UInt32 x, hk::UInt32 y);
void readPixelRGBf(const hk::Bitmap* bmp, hk::UInt32 x, hk::UInt32 y, float rgb[3]);
void writePixelRGB(hk::Bitmap* bmp, hk::UInt32 x, hk::UInt32 y, float r, float g, float b);

std::string toStdString(const hk::String& s);
hk::String toHostString(const std::string& s);

// The sRGB transfer curve, both directions, per component in double precision.
qwColor srgbToLinear(const qwColor& c);
qwColor linearToSrgb(const qwColor& c);
double srgbToLinear(double c);
double linearToSrgb(double c);
hk::Vector srgbToLinear(const hk::Vector& c);

// The largest colour value a picture holds: the half-float maximum of the viewport's
// frame. Shading and the post passes keep what they write within 0 .. this, and a value
// that is not a number becomes 0, so nothing overflows on its way into either picture.
constexpr double QW_COLOR_CEILING = 65504.0;
// The same rule in GLSL, for a vec3 or a vec4: "ocolor = qwPictureColor(ocolor);".
constexpr const char* QW_PICTURE_COLOR_GLSL =
    "vec3 qwPictureColor(vec3 c) { return mix(clamp(c, 0.0, 65504.0), vec3(0.0), isnan(c)); }\n"
    "vec4 qwPictureColor(vec4 c) { return mix(clamp(c, 0.0, 65504.0), vec4(0.0), isnan(c)); }\n";
double qwPictureValue(double v);

// Mix of a and b with the factor clamped to 0..1 (a factor that is not a number counts as 1).
double mixClamped(double a, double b, double t);

// Accepted bake states: 2 and 3 stay, anything else becomes 1 (queued).
hk::Int32 bakeStateFromCode(hk::Int32 code);

// Per-polygon flags of a hit: when the hit has a polygon inside the table, bits 1, 2
// and 4 of its flag byte set out[0], out[1], out[2] to 1; outputs are otherwise kept.
void polygonFlagBits(hk::Int32 entryCount, const unsigned char* flags, bool hitHasPolygon,
                     hk::Int32 polygonIndex, hk::Int32 out[3]);

// The GL version of the host's viewport as major x 100 + minor x 10 (320 for 3.2); 0 when
// the host has no viewport context.
hk::Int32 hostGLCapability();
