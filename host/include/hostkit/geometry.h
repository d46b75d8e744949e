// Surfaces of the host's objects as triangles with texture coordinates, normals and
// tangents: one source for the viewport, GL programs of materials and the CPU renderer.
#pragma once

#include <vector>

#include "hostkit/base.h"

namespace hk {

class Node;

// Triangles in the object's own space (its size parameters applied, its matrix not):
// vertices 3k, 3k + 1, 3k + 2 make triangle k, which belongs to polygon polygons[k].
// Per vertex: position, unit normal, texture coordinate (u, v, w), and the unit tangent
// and binormal, perpendicular to the normal, along which u and v grow.
struct TriangleMesh {
  std::vector<Vector> positions;
  std::vector<Vector> normals;
  std::vector<Vector> uvs;
  std::vector<Vector> tangents;
  std::vector<Vector> binormals;
  std::vector<Int32> polygons;  // per triangle
  Int32 TriangleCount() const { return Int32(polygons.size()); }
};

// How the host's primitives are cut into polygons (what selections count):
// a sphere has SPHERE_STACKS x SPHERE_SLICES quads, stack by stack from +Y (polygon
// stack * SPHERE_SLICES + slice); u runs once around (from -Z towards +X), v from the
// top (+Y, v 0) to the bottom (v 1). A plane is polygon 0, u along +X, v along -Z. A box
// has six polygons: +X, -X, +Y, -Y, +Z, -Z, each with its own 0..1 square. A polygon
// object's polygons are its own; each polygon's coordinates come from its entry in
// POLYGON_UVS, else from its points' entries in POLYGON_POINT_UVS, else (0, 0, 0);
// normals are flat, (p1 - p0) x (p2 - p0) of each triangle.
inline constexpr Int32 SPHERE_STACKS = 24;
inline constexpr Int32 SPHERE_SLICES = 48;

// The surface of a sphere, plane, box or polygon object; false (and an empty mesh) for
// other objects. With a texture tag: only the polygons of its restriction (the object's
// selection tag of that name; a name no tag has leaves nothing), and texture coordinates
// mapped by the tag's tiles and offset (u' = u * tiles + offset, while the tag's tile
// switch is on). Tangents follow the mapped coordinates.
HK_API bool BuildTriangleMesh(const Node* object, TriangleMesh& out, const Node* textureTag = nullptr);

// The object's selection tag (TYPE_SELECTION_TAG) with that name; null when none.
HK_API Node* FindSelectionTag(const Node* object, const String& name);
// The polygon indices a selection tag holds (sorted, no repeats).
HK_API std::vector<Int32> SelectedPolygons(const Node* selectionTag);

}  // namespace hk
