// Scene files: JSON text that the runner turns into a host document.
// The format and every id below are described in docs/scene-format.md.
#pragma once

#include <string>

#include "hostkit/base.h"

namespace hk {
class Document;
}

namespace qw {

// Container ids of what the scene loader writes into host-made nodes. They live here
// until the host's renderer takes them over.
enum : hk::Int32 {
  // Light object.
  LIGHT_COLOR = 90000,       // vector: colour, linear RGB
  LIGHT_BRIGHTNESS = 90001,  // float: intensity multiplier
  LIGHT_TYPE = 90002,        // integer: one of LIGHT_TYPE_*
  LIGHT_SHADOW = 90003,      // integer: 1 casts shadows, 0 does not

  // Camera object.
  CAMERA_FOV = 91000,  // float: horizontal field of view in radians

  // Primitive sizes (host units).
  SPHERE_RADIUS = 92000,  // float
  PLANE_WIDTH = 92001,    // float: extent along the object's X axis
  PLANE_HEIGHT = 92002,   // float: extent along the object's Z axis
  BOX_SIZE = 92003,       // vector: edge lengths along X, Y, Z

  // Polygon object.
  POLYGON_POINTS = 93000,  // container: entry i is point i (vector)
  POLYGON_POLYS = 93001,   // container: entry i is polygon i, a container of point
                           // indices under ids 0..3 (a triangle repeats its third index)

  // Standard material.
  STANDARD_COLOR = 94000,  // vector: diffuse colour, linear RGB

  // Texture tag.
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
enum : hk::Int32 {
  LIGHT_TYPE_POINT = 0,
  LIGHT_TYPE_SPOT = 1,
  LIGHT_TYPE_DISTANT = 3,
};

// Loads the scene file into `doc` (objects, materials, render settings, video posts,
// document settings). On failure answers false with one line
// "<file>: <place>: <what>" in *error, where place is a JSON-pointer-like path, and
// leaves the document as it was: every node made so far is freed again.
bool loadScene(const std::string& file, hk::Document* doc, std::string* error);

}  // namespace qw
