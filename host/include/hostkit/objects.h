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

  // Primitive sizes (host units), centred on the object's origin.
  SPHERE_RADIUS = 92000,  // float
  PLANE_WIDTH = 92001,    // float: extent along the object's X axis (the plane faces +Y)
  PLANE_HEIGHT = 92002,   // float: extent along the object's Z axis
  BOX_SIZE = 92003,       // vector: edge lengths along X, Y, Z

  // Polygon object (TYPE_POLYGON).
  POLYGON_POINTS = 93000,  // container: entry i is point i (vector)
  POLYGON_POLYS = 93001,   // container: entry i is polygon i, a container of point
                           // indices under ids 0..3 (a triangle repeats its third index)

  // Standard material (TYPE_STANDARD_MATERIAL).
  STANDARD_COLOR = 94000,  // vector: diffuse colour, linear RGB

  // Texture tag (TYPE_TEXTURE_TAG).
  TEXTURETAG_MATERIAL = 1000,     // link: the material
  TEXTURETAG_RESTRICTION = 1001,  // string: name of a polygon selection; empty: whole object
  TEXTURETAG_TILES_U = 1002,      // float
  TEXTURETAG_TILES_V = 1003,      // float
  TEXTURETAG_OFFSET_U = 1004,     // float
  TEXTURETAG_OFFSET_V = 1005,     // float

  // Render settings (the document's active render settings node).
  RENDER_WIDTH = 100,    // integer: image width in pixels
  RENDER_HEIGHT = 101,   // integer: image height in pixels
  RENDER_SAMPLES = 102,  // integer: samples per pixel
  RENDER_THREADS = 103,  // integer: render threads; 0 uses every core
  RENDER_ALPHA = 104,    // bool: write an alpha channel
};

// Values of LIGHT_TYPE.
enum : Int32 {
  LIGHT_TYPE_POINT = 0,    // shines from its position in every direction
  LIGHT_TYPE_SPOT = 1,     // from its position into a cone about +Z (SPOT_CONE_* below)
  LIGHT_TYPE_DISTANT = 3,  // parallel light along +Z; the position does not matter
};

// What a node lacking an entry is drawn and rendered with; scene files write the same
// values into every new node.
inline constexpr double DEFAULT_CAMERA_FOV = 1.0471975511965976;  // 60 degrees
inline constexpr double DEFAULT_SPHERE_RADIUS = 100.0;
inline constexpr double DEFAULT_PLANE_WIDTH = 400.0;
inline constexpr double DEFAULT_PLANE_HEIGHT = 400.0;
inline constexpr Vector DEFAULT_BOX_SIZE{200.0, 200.0, 200.0};
inline constexpr Vector DEFAULT_LIGHT_COLOR{1.0, 1.0, 1.0};
inline constexpr double DEFAULT_LIGHT_BRIGHTNESS = 1.0;
inline constexpr Vector DEFAULT_STANDARD_COLOR{0.8, 0.8, 0.8};

// Spot lights have no cone parameters: full light inside SPOT_CONE_INNER of the +Z
// axis, fading to none at SPOT_CONE_OUTER (radians).
inline constexpr double SPOT_CONE_INNER = 0.6981317007977318;  // 40 degrees
inline constexpr double SPOT_CONE_OUTER = 0.7853981633974483;  // 45 degrees

}  // namespace hk
