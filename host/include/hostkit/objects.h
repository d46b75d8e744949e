// Container ids and defaults of the host's own objects, materials, tags and render
// settings. The host draws and renders these nodes, so it owns what their data means;
// scene files fill them (docs/scene-format.md).
#pragma once

#include "hostkit/base.h"

namespace hk {

enum : Int32 {
  // Light object (TYPE_LIGHT). Spot and distant lights shine along the light's +Z axis.
  LIGHT_COLOR = 90000,       // vector: colour, linear RGB
  LIGHT_BRIGHTNESS = 90001,  // float: intensity multiplier
  LIGHT_TYPE = 90002,        // integer: one of LIGHT_TYPE_*
  LIGHT_SHADOW = 90003,      // integer: 1 casts shadows, 0 does not

  // Camera object (TYPE_CAMERA). It looks along its +Z axis, +Y up, +X to the right.
  CAMERA_FOV = 91000,  // float: horizontal field of view in radians
  // Its depth of field, for whoever blurs the picture (the host itself does not): sharp at
  // the focus, blur growing from focus - near start to full at focus - near end in front,
  // and from focus + far start to full at focus + far end behind. Distances along +Z.
  CAMERA_FOCUS_DISTANCE = 1010,  // float: the distance in focus
  CAMERA_NEAR_BLUR = 1111,       // integer: non-zero blurs what lies in front of the focus
  CAMERA_NEAR_START = 1112,      // float
  CAMERA_NEAR_END = 1113,        // float
  CAMERA_FAR_BLUR = 1114,        // integer: non-zero blurs what lies behind the focus
  CAMERA_FAR_START = 1115,       // float
  CAMERA_FAR_END = 1116,         // float
  CAMERA_FOCUS_OBJECT = 1130,    // link, optional: the focus follows this object's origin

  // Primitive sizes (host units), centred on the object's origin.
  SPHERE_RADIUS = 92000,  // float
  PLANE_WIDTH = 92001,    // float: extent along the object's X axis (the plane faces +Y)
  PLANE_HEIGHT = 92002,   // float: extent along the object's Z axis
  BOX_SIZE = 92003,       // vector: edge lengths along X, Y, Z

  // Polygon object (TYPE_POLYGON).
  POLYGON_POINTS = 93000,  // container: entry i is point i (vector)
  POLYGON_POLYS = 93001,   // container: entry i is polygon i, a container of point
                           // indices under ids 0..3 (a triangle repeats its third index)
  // (93002 is the object's selected polygons, POLYGON_SELECTION in hostkit/material.h.)
  POLYGON_UVS = 93003,     // container, optional: entry i is polygon i's corner texture
                           // coordinates, a container of vectors (u, v, w) under ids 0..3
  POLYGON_POINT_UVS = 93004,  // container, optional: entry i is point i's (u, v, w); used
                              // where POLYGON_UVS is absent

  // Standard material (TYPE_STANDARD_MATERIAL). Channel switches are integers 0 or 1
  // (bools read the same); a channel's texture and its colour are combined by its mixing
  // mode: STANDARD_MIX_NORMAL (the texture alone) or STANDARD_MIX_MULTIPLY.
  STANDARD_USE_COLOR = 2000,
  STANDARD_USE_DIFFUSION = 2001,
  STANDARD_USE_LUMINANCE = 2002,
  STANDARD_USE_REFLECTANCE = 2004,
  STANDARD_USE_BUMP = 2007,
  STANDARD_USE_ALPHA = 2008,
  STANDARD_USE_NORMAL = 2013,
  STANDARD_DIFFUSION_AFFECT_LUMINANCE = 1000,  // bool
  STANDARD_DIFFUSION_AFFECT_SPECULAR = 1001,   // bool
  STANDARD_DIFFUSION_AFFECT_REFLECTION = 1002, // bool
  STANDARD_BUMP_STRENGTH = 1009,    // float
  STANDARD_COLOR = 2100,            // vector: diffuse colour, sRGB (made linear where it shades)
  STANDARD_COLOR_BRIGHTNESS = 2101, // float
  STANDARD_COLOR_TEXTURE_STRENGTH = 2102,  // float: the texture's weight when multiplied
  STANDARD_COLOR_MIXING = 2103,     // integer: STANDARD_MIX_*
  STANDARD_DIFFUSION_BRIGHTNESS = 2200,
  STANDARD_DIFFUSION_TEXTURE_STRENGTH = 2201,
  STANDARD_DIFFUSION_MIXING = 2202,
  STANDARD_LUMINANCE_COLOR = 2300,  // vector, sRGB
  STANDARD_LUMINANCE_BRIGHTNESS = 2301,
  STANDARD_LUMINANCE_TEXTURE_STRENGTH = 2302,
  STANDARD_LUMINANCE_MIXING = 2303,
  STANDARD_NORMAL_STRENGTH = 3300,  // float
  STANDARD_NORMAL_FLIP_X = 3302,    // bools
  STANDARD_NORMAL_FLIP_Y = 3303,
  STANDARD_NORMAL_FLIP_Z = 3304,
  STANDARD_NORMAL_SPACE = 3305,     // integer: 0 tangent, 1 object, 2 world
  STANDARD_NORMAL_SWAP = 3306,      // bool: Y and Z swapped
  STANDARD_COLOR_SHADER = 8000,     // links, optional: shaders under the material. The
  STANDARD_DIFFUSION_SHADER = 8001, // viewport and the renderer show the colour shader
  STANDARD_LUMINANCE_SHADER = 8002, // at each point's texture coordinate in place of
  STANDARD_BUMP_SHADER = 8006,      // STANDARD_COLOR; the other channels are kept for
  STANDARD_ALPHA_SHADER = 8007,     // whoever reads them
  STANDARD_NORMAL_SHADER = 8012,
  STANDARD_LAYERS = 3500,           // container: entry i = reflectance layer i, its id (integer
                                    // value: REFLECTIONLAYER_PURPOSE_*); layer data lies at
                                    // ReflectionLayerBase(id) + REFLECTIONLAYER_* (hostkit/material.h)

  // Texture tag (TYPE_TEXTURE_TAG). Texture coordinates of the object are mapped as
  // uv * tiles + offset before the material sees them.
  TEXTURETAG_RESTRICTION = 1006,  // string: name of a selection tag on the object; empty: whole object
  TEXTURETAG_TILE = 1007,         // integer: 1 (default) repeats the texture beyond one tile; the
                                  // tile counts below apply only while it is 1; 0 lays it once
  TEXTURETAG_SEAMLESS = 1008,     // integer: 1 mirrors every other tile (kept for materials)
  TEXTURETAG_MATERIAL = 1010,     // link: the material
  TEXTURETAG_OFFSET_U = 1012,     // float
  TEXTURETAG_OFFSET_V = 1013,     // float
  TEXTURETAG_TILES_U = 1014,      // float: repetitions along u
  TEXTURETAG_TILES_V = 1015,      // float: repetitions along v

  // A polygon selection tag (TYPE_SELECTION_TAG) holds its polygon indices under
  // SELECTIONTAG_POLYGONS (hostkit/material.h); texture tags name it in TEXTURETAG_RESTRICTION.

  // Render settings (the document's active render settings node).
  RENDER_WIDTH = 100,    // integer: image width in pixels
  RENDER_HEIGHT = 101,   // integer: image height in pixels
  RENDER_SAMPLES = 102,  // integer: samples per pixel
  RENDER_THREADS = 103,  // integer: render threads; 0 uses every core
  RENDER_ALPHA = 104,    // bool: write an alpha channel
};

// Document settings (the document's own container; Node::GetParameter on the document).
// What a plug-in reads to know how the viewport draws and what a person is editing.
enum : Int32 {
  DOCUMENT_SHADING = 1003,       // integer: DOCSHADING_*, how the viewport shades objects
  // 1019, what a person edits, is DOCUMENT_MODE in hostkit/material.h.
  DOCUMENT_GL_MATERIALS = 1068,  // integer: 1 the viewport draws plug-in materials with their own
                                 // GL programs; 0 every object in the host's plain material
  DOCUMENT_TRANSPARENCY = 1070,  // integer: DOCTRANSPARENCY_*, how the viewport shows see-through surfaces
};
enum : Int32 {
  DOCSHADING_SHADED = 0,        // lit surfaces (default); plug-in materials draw
  DOCSHADING_SHADED_LINES = 1,  // lit surfaces (the host draws no lines); plug-in materials draw
  DOCSHADING_QUICK = 2,         // the host's plain colours only; plug-in materials stay out
};
enum : Int32 {
  DOCUMENTMODE_OBJECTS = 0,  // whole objects (the default; DOCUMENT_MODE_POLYGONS 7: polygons)
};
enum : Int32 {
  DOCTRANSPARENCY_STIPPLE = 0,  // a pixel pattern lets the background through
  DOCTRANSPARENCY_BLEND = 1,    // blended by opacity (default)
};
inline constexpr Int32 DEFAULT_DOCUMENT_SHADING = DOCSHADING_SHADED;
inline constexpr Int32 DEFAULT_DOCUMENT_GL_MATERIALS = 1;
inline constexpr Int32 DEFAULT_DOCUMENT_TRANSPARENCY = DOCTRANSPARENCY_BLEND;

class Document;
// Writes the defaults above (and DOCUMENTMODE_OBJECTS) into the document's settings where it has no value yet
// (the runner does so for every document it loads).
HK_API void SetDocumentDefaults(Document* doc);

// Values of LIGHT_TYPE.
enum : Int32 {
  LIGHT_TYPE_POINT = 0,    // shines from its position in every direction
  LIGHT_TYPE_SPOT = 1,     // from its position into a cone about +Z (SPOT_CONE_* below)
  LIGHT_TYPE_DISTANT = 3,  // parallel light along +Z; the position does not matter
};

// What a node lacking an entry is drawn and rendered with; scene files write the same
// values into every new node.
inline constexpr double DEFAULT_CAMERA_FOV = 1.0471975511965976;  // 60 degrees
inline constexpr double DEFAULT_CAMERA_FOCUS_DISTANCE = 1000.0;
inline constexpr double DEFAULT_CAMERA_BLUR_START = 0.0;  // near and far alike
inline constexpr double DEFAULT_CAMERA_BLUR_END = 500.0;  // near and far alike
inline constexpr double DEFAULT_SPHERE_RADIUS = 100.0;
inline constexpr double DEFAULT_PLANE_WIDTH = 400.0;
inline constexpr double DEFAULT_PLANE_HEIGHT = 400.0;
inline constexpr Vector DEFAULT_BOX_SIZE{200.0, 200.0, 200.0};
inline constexpr Vector DEFAULT_LIGHT_COLOR{1.0, 1.0, 1.0};
inline constexpr double DEFAULT_LIGHT_BRIGHTNESS = 1.0;

// Ranges the host holds typed values to (HostDescription in hostkit/description.h).
// Smallest sphere radius, plane width and height, and box edge: a primitive of size 0 or
// less has no surface to draw or hit.
inline constexpr double PRIMITIVE_SIZE_MIN = 0.001;
// Largest LIGHT_BRIGHTNESS (0 is the least): 100 times full light, so a light's colour
// times its brightness stays far inside the float range of every picture.
inline constexpr double LIGHT_BRIGHTNESS_MAX = 100.0;
// Smallest CAMERA_FOCUS_DISTANCE, CAMERA_NEAR_END and CAMERA_FAR_END: the focus lies in
// front of the camera, and blur grows over a distance, never none (the starts may be 0).
inline constexpr double CAMERA_DISTANCE_MIN = 0.001;
// Largest magnitude of a texture tag's tile counts and offsets (TEXTURETAG_TILES_U ...
// TEXTURETAG_OFFSET_V): a coordinate u x tiles + offset then stays where the viewport's
// single precision still tells the texels of an 8192-pixel texture apart.
inline constexpr double TEXTURETAG_MAPPING_MAX = 1000.0;
inline constexpr Vector DEFAULT_STANDARD_COLOR{0.8, 0.8, 0.8};
inline constexpr Int32 STANDARD_MIX_NORMAL = 0;    // a channel's texture replaces its colour
inline constexpr Int32 STANDARD_MIX_MULTIPLY = 3;  // texture x colour x brightness

// Spot lights have no cone parameters: full light inside SPOT_CONE_INNER of the +Z
// axis, fading to none at SPOT_CONE_OUTER (radians).
inline constexpr double SPOT_CONE_INNER = 0.6981317007977318;  // 40 degrees
inline constexpr double SPOT_CONE_OUTER = 0.7853981633974483;  // 45 degrees

}  // namespace hk
