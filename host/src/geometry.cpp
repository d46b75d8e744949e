// Triangles of the host's objects with texture coordinates, normals and tangents.
#include "hostkit/geometry.h"

#include <algorithm>
#include <cmath>

#include "hostkit/container.h"
#include "hostkit/material.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "host_internal.h"

namespace hk {
namespace {

constexpr double kPi = 3.14159265358979323846;

double dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector cross(const Vector& a, const Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vector unit(const Vector& v, const Vector& fallback) {
  const double l = std::sqrt(dot(v, v));
  return l > 1e-30 ? v * (1.0 / l) : fallback;
}
// Some unit vector perpendicular to n, for faces whose coordinates do not vary.
Vector anyPerpendicular(const Vector& n) {
  const Vector axis = std::fabs(n.x) < 0.9 ? Vector(1, 0, 0) : Vector(0, 1, 0);
  return unit(axis - n * dot(n, axis), {1, 0, 0});
}

// The texture tag's mapping of coordinates.
struct UvMap {
  double tu = 1, tv = 1, ou = 0, ov = 0;
  Vector apply(const Vector& uv) const { return {uv.x * tu + ou, uv.y * tv + ov, uv.z}; }
};

UvMap mappingOf(const Node* tag) {
  UvMap m;
  if (!tag) return m;
  const Container& bc = tag->GetDataInstance();
  if (bc.GetInt32(TEXTURETAG_TILE, 1) != 0) {
    m.tu = bc.GetFloat(TEXTURETAG_TILES_U, 1.0);
    m.tv = bc.GetFloat(TEXTURETAG_TILES_V, 1.0);
  }
  m.ou = bc.GetFloat(TEXTURETAG_OFFSET_U, 0.0);
  m.ov = bc.GetFloat(TEXTURETAG_OFFSET_V, 0.0);
  return m;
}

class Builder {
 public:
  Builder(IndexedTriangleMesh& out, const UvMap& map, const std::vector<Int32>* keep)
      : out_(out), map_(map), keep_(keep) {}

  // Room for that many vertices and triangles, when every polygon is wanted (a
  // restriction may keep few).
  void Reserve(Int32 vertices, Int32 triangles) {
    if (keep_) return;
    const std::size_t v = std::size_t(std::max(vertices, 0)), t = std::size_t(std::max(triangles, 0));
    out_.positions.reserve(v);
    out_.normals.reserve(v);
    out_.uvs.reserve(v);
    out_.tangents.reserve(v);
    out_.binormals.reserve(v);
    out_.corners.reserve(3 * t);
    out_.polygons.reserve(t);
  }

  bool wanted(Int32 polygon) const {
    return !keep_ || std::binary_search(keep_->begin(), keep_->end(), polygon);
  }

  // A triangle with per-vertex normals; tangents from how the mapped coordinates run
  // across it, made perpendicular to each vertex normal. Its vertices are its own.
  void triangle(Int32 polygon, const Vector p[3], const Vector n[3], const Vector uv[3]) {
    Vector m[3];
    for (int k = 0; k < 3; ++k) m[k] = map_.apply(uv[k]);
    const Vector e1 = p[1] - p[0], e2 = p[2] - p[0];
    const double du1 = m[1].x - m[0].x, dv1 = m[1].y - m[0].y, du2 = m[2].x - m[0].x, dv2 = m[2].y - m[0].y;
    const double r = du1 * dv2 - du2 * dv1;
    Vector t, b;
    const bool varies = std::fabs(r) > 1e-20;
    if (varies) {
      t = (e1 * dv2 - e2 * dv1) * (1.0 / r);
      b = (e2 * du1 - e1 * du2) * (1.0 / r);
    }
    Int32 v[3];
    for (int k = 0; k < 3; ++k) {
      Vector tk = varies ? unit(t - n[k] * dot(n[k], t), anyPerpendicular(n[k])) : anyPerpendicular(n[k]);
      Vector bk = cross(n[k], tk);
      if (varies && dot(bk, b) < 0) bk = bk * -1.0;
      v[k] = vertex(p[k], n[k], m[k], tk, bk);
    }
    triangleOf(polygon, v[0], v[1], v[2]);
  }

  // A vertex whose tangent frame is known (the sphere's), before mapping; its index.
  Int32 vertexWithFrame(const Vector& p, const Vector& n, const Vector& uv, const Vector& t, const Vector& b) {
    const double su = map_.tu < 0 ? -1.0 : 1.0, sv = map_.tv < 0 ? -1.0 : 1.0;
    return vertex(p, n, map_.apply(uv), t * su, b * sv);
  }

  // The scale of the positions made (see IndexedTriangleMesh).
  void Scale(const Vector& s) { out_.scale = s; }

  // A triangle of vertices made already.
  void triangleOf(Int32 polygon, Int32 a, Int32 b, Int32 c) {
    out_.corners.push_back(a);
    out_.corners.push_back(b);
    out_.corners.push_back(c);
    out_.polygons.push_back(polygon);
  }

 private:
  Int32 vertex(const Vector& p, const Vector& n, const Vector& uv, const Vector& t, const Vector& b) {
    out_.positions.push_back(p);
    out_.normals.push_back(n);
    out_.uvs.push_back(uv);
    out_.tangents.push_back(t);
    out_.binormals.push_back(b);
    return Int32(out_.positions.size() - 1);
  }
  IndexedTriangleMesh& out_;
  UvMap map_;
  const std::vector<Int32>* keep_;
};

// A vertex of the unit sphere's grid: its normal (also its position), coordinates and
// tangent pair.
struct SphereVertex {
  Vector n, uv, t, b;
};

// The unit sphere's (SPHERE_STACKS + 1) x (SPHERE_SLICES + 1) grid, row by row from +Y:
// the same for every sphere, so its sines and cosines are worked out once.
const std::vector<SphereVertex>& unitSphereGrid() {
  static const std::vector<SphereVertex> grid = [] {
    std::vector<SphereVertex> g;
    g.reserve(std::size_t(SPHERE_STACKS + 1) * std::size_t(SPHERE_SLICES + 1));
    for (int i = 0; i <= SPHERE_STACKS; ++i)
      for (int j = 0; j <= SPHERE_SLICES; ++j) {
        const double theta = kPi * i / SPHERE_STACKS;  // from +Y down to -Y
        const double phi = 2.0 * kPi * j / SPHERE_SLICES;
        // The last column lies exactly on the first and each pole is exactly one point, so
        // that the triangles on either side of the seam and around the poles share their
        // corners and no ray slips between them (the sine of 2 pi and of pi is not 0).
        const bool seam = j == SPHERE_SLICES, bottom = i == SPHERE_STACKS;
        const double st = bottom ? 0.0 : std::sin(theta), ct = bottom ? -1.0 : std::cos(theta);
        const double sp = seam ? 0.0 : std::sin(phi), cp = seam ? 1.0 : std::cos(phi);
        SphereVertex v;
        v.n = {st * sp, ct, -st * cp};
        v.uv = {double(j) / SPHERE_SLICES, double(i) / SPHERE_STACKS, 0.0};
        v.t = {cp, 0.0, sp};  // where u grows: around, from -Z towards +X
        v.b = cross(v.n, v.t);                       // where v grows: down
        g.push_back(v);
      }
    return g;
  }();
  return grid;
}

void buildSphere(const Node* obj, Builder& b) {
  const double radius = obj->GetDataInstance().GetFloat(SPHERE_RADIUS, DEFAULT_SPHERE_RADIUS);
  b.Scale(Vector(radius));
  const std::vector<SphereVertex>& grid = unitSphereGrid();
  // The mesh's vertex of each grid vertex, made when a wanted polygon first uses it.
  std::vector<Int32> made(grid.size(), -1);
  auto at = [&](int i, int j) {
    const std::size_t g = std::size_t(i) * (SPHERE_SLICES + 1) + std::size_t(j);
    if (made[g] < 0) {
      const SphereVertex& v = grid[g];
      made[g] = b.vertexWithFrame(v.n, v.n, v.uv, v.t, v.b);
    }
    return made[g];
  };
  for (int i = 0; i < SPHERE_STACKS; ++i)
    for (int j = 0; j < SPHERE_SLICES; ++j) {
      const Int32 poly = i * SPHERE_SLICES + j;
      if (!b.wanted(poly)) continue;
      const Int32 c[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      // The pole rows collapse one edge: keep only the triangle with area.
      if (i != 0) b.triangleOf(poly, c[0], c[1], c[3]);
      if (i != SPHERE_STACKS - 1) b.triangleOf(poly, c[3], c[1], c[2]);
    }
}

void quad(Builder& b, Int32 poly, const Vector p[4], const Vector& normal, const Vector uv[4]) {
  const Vector n[3] = {normal, normal, normal};
  const Vector P1[3] = {p[0], p[1], p[2]}, U1[3] = {uv[0], uv[1], uv[2]};
  const Vector P2[3] = {p[0], p[2], p[3]}, U2[3] = {uv[0], uv[2], uv[3]};
  b.triangle(poly, P1, n, U1);
  b.triangle(poly, P2, n, U2);
}

void buildPlane(const Node* obj, Builder& b) {
  if (!b.wanted(0)) return;
  const Container& bc = obj->GetDataInstance();
  const double w = bc.GetFloat(PLANE_WIDTH, DEFAULT_PLANE_WIDTH) * 0.5, h = bc.GetFloat(PLANE_HEIGHT, DEFAULT_PLANE_HEIGHT) * 0.5;
  const Vector p[4] = {{-w, 0, h}, {w, 0, h}, {w, 0, -h}, {-w, 0, -h}};
  const Vector uv[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  quad(b, 0, p, {0, 1, 0}, uv);
}

void buildBox(const Node* obj, Builder& b) {
  const Vector size = obj->GetDataInstance().GetVector(BOX_SIZE, DEFAULT_BOX_SIZE);
  // Each face: its outward axis, where u grows and where the picture's top is, seen
  // from outside.
  static const double kFaces[6][3][3] = {
      {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}},  {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},
      {{0, 0, 1}, {-1, 0, 0}, {0, 1, 0}}, {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}},
  };
  for (Int32 f = 0; f < 6; ++f) {
    if (!b.wanted(f)) continue;
    const auto& a = kFaces[f];
    Vector p[4], uv[4];
    for (int c = 0; c < 4; ++c) {
      const double s = (c == 1 || c == 2) ? 0.5 : -0.5, t = c >= 2 ? 0.5 : -0.5;
      const Vector q{0.5 * a[0][0] + s * a[1][0] + t * a[2][0], 0.5 * a[0][1] + s * a[1][1] + t * a[2][1],
                     0.5 * a[0][2] + s * a[1][2] + t * a[2][2]};
      p[c] = {q.x * size.x, q.y * size.y, q.z * size.z};
      uv[c] = {s + 0.5, 0.5 - t, 0.0};  // v 0 at the top of the face
    }
    quad(b, f, p, {a[0][0], a[0][1], a[0][2]}, uv);
  }
}

void buildPolygons(const Node* obj, Builder& b) {
  const Container& bc = obj->GetDataInstance();
  const Container* points = bc.GetContainerInstance(POLYGON_POINTS);
  const Container* polys = bc.GetContainerInstance(POLYGON_POLYS);
  if (!points || !polys) return;
  const Container* polyUvs = bc.GetContainerInstance(POLYGON_UVS);
  const Container* pointUvs = bc.GetContainerInstance(POLYGON_POINT_UVS);
  const Int32 count = points->Count();
  for (Int32 i = 0; i < polys->Count(); ++i) {
    if (!b.wanted(i)) continue;
    const Container* poly = polys->DataAt(i)->GetContainer();
    if (!poly) continue;
    Int32 c[4];
    bool ok = true;
    for (Int32 k = 0; k < 4; ++k) {
      c[k] = poly->GetInt32(k, k == 3 ? poly->GetInt32(2, -1) : -1);
      ok = ok && c[k] >= 0 && c[k] < count;
    }
    if (!ok) continue;
    const Container* corners = polyUvs && i < polyUvs->Count() ? polyUvs->DataAt(i)->GetContainer() : nullptr;
    Vector p[4], uv[4];
    for (Int32 k = 0; k < 4; ++k) {
      p[k] = points->DataAt(c[k])->GetVector();
      if (corners) uv[k] = corners->GetVector(k, k == 3 ? corners->GetVector(2) : Vector());
      else if (pointUvs && c[k] < pointUvs->Count()) uv[k] = pointUvs->DataAt(c[k])->GetVector();
    }
    auto tri = [&](int x, int y, int z) {
      const Vector P[3] = {p[x], p[y], p[z]}, U[3] = {uv[x], uv[y], uv[z]};
      const Vector nn = cross(P[1] - P[0], P[2] - P[0]);
      if (dot(nn, nn) < 1e-40) return;  // no area, no direction to face
      const Vector n = unit(nn, {0, 1, 0});
      const Vector N[3] = {n, n, n};
      b.triangle(i, P, N, U);
    };
    tri(0, 1, 2);
    if (c[3] != c[2]) tri(0, 2, 3);
  }
}

}  // namespace

Node* FindSelectionTag(const Node* object, const String& name) {
  if (!object) return nullptr;
  for (Node* tag : object->Tags())
    if (tag->GetType() == TYPE_SELECTION_TAG && tag->GetName() == name) return tag;
  return nullptr;
}

std::vector<Int32> SelectedPolygons(const Node* selectionTag) {
  std::vector<Int32> out;
  if (!selectionTag) return out;
  if (const Container* list = selectionTag->GetDataInstance().GetContainerInstance(SELECTIONTAG_POLYGONS))
    for (Int32 i = 0; i < list->Count(); ++i) {
      const Data* d = list->DataAt(i);
      if (d->GetType() == DTYPE_INT32 || d->GetType() == DTYPE_INT64) out.push_back(d->GetInt32());
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool BuildIndexedTriangleMesh(const Node* object, IndexedTriangleMesh& out, const Node* textureTag) {
  // Emptied, not replaced: a caller that builds mesh after mesh keeps its storage.
  out.positions.clear();
  out.normals.clear();
  out.uvs.clear();
  out.tangents.clear();
  out.binormals.clear();
  out.corners.clear();
  out.polygons.clear();
  out.scale = Vector(1.0);
  if (!object) return false;
  const Int32 type = object->GetType();
  if (type != TYPE_SPHERE && type != TYPE_PLANE && type != TYPE_BOX && type != TYPE_POLYGON) return false;
  std::vector<Int32> keep;
  bool restricted = false;
  if (textureTag) {
    const String name = textureTag->GetDataInstance().GetString(TEXTURETAG_RESTRICTION);
    if (!name.IsEmpty()) {
      restricted = true;
      keep = SelectedPolygons(FindSelectionTag(object, name));
    }
  }
  Builder b(out, mappingOf(textureTag), restricted ? &keep : nullptr);
  const MeshBound bound = MeshBoundOf(object);
  b.Reserve(bound.vertices, bound.triangles);
  switch (type) {
    case TYPE_SPHERE: buildSphere(object, b); break;
    case TYPE_PLANE: buildPlane(object, b); break;
    case TYPE_BOX: buildBox(object, b); break;
    default: buildPolygons(object, b); break;
  }
  return true;
}

MeshBound MeshBoundOf(const Node* object) {
  if (!object) return {};
  switch (object->GetType()) {
    case TYPE_SPHERE: return {(SPHERE_STACKS + 1) * (SPHERE_SLICES + 1), 2 * SPHERE_STACKS * SPHERE_SLICES};
    case TYPE_PLANE: return {6, 2};
    case TYPE_BOX: return {36, 12};
    case TYPE_POLYGON: {
      const Container* polys = object->GetDataInstance().GetContainerInstance(POLYGON_POLYS);
      const Int32 n = polys ? polys->Count() : 0;
      return {6 * n, 2 * n};
    }
    default: return {};
  }
}

bool BuildTriangleMesh(const Node* object, TriangleMesh& out, const Node* textureTag) {
  IndexedTriangleMesh m;
  const bool made = BuildIndexedTriangleMesh(object, m, textureTag);
  const std::size_t corners = m.corners.size();
  auto expand = [&](std::vector<Vector>& to, const std::vector<Vector>& from) {
    to.resize(corners);
    for (std::size_t k = 0; k < corners; ++k) to[k] = from[std::size_t(m.corners[k])];
  };
  expand(out.positions, m.positions);
  for (Vector& p : out.positions) p = {p.x * m.scale.x, p.y * m.scale.y, p.z * m.scale.z};
  expand(out.normals, m.normals);
  expand(out.uvs, m.uvs);
  expand(out.tangents, m.tangents);
  expand(out.binormals, m.binormals);
  out.polygons = std::move(m.polygons);
  return made;
}

}  // namespace hk
