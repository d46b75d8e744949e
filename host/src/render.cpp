// The host's CPU renderer (hostkit/render.h): a ray caster over the same triangles the
// viewport draws (BuildIndexedTriangleMesh per texture-tag part), kept in a bounding volume
// hierarchy; shadow rays; per-hit calls into plug-in materials; a default material that
// lights like the viewport's plain one; rows handed out to worker threads.
#include "hostkit/render.h"
#include "hostkit/thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/geometry.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/shader.h"
#include "hostkit/viewport.h"
#include "host_internal.h"
#include "videopost_render_internal.h"

namespace hk {

// ---- Base operations of the plug-in classes the renderer calls ----

UInt32 MaterialData::GetRenderFlags(Node*) { return 0; }
Int32 MaterialData::BeginRender(Node*, const RenderStart&) { return MATERIALINIT_DEFAULT; }
void MaterialData::EndRender(Node*) {}
void MaterialData::PrepareHit(Node*, HitData*) {}
void MaterialData::GetOpacity(Node*, HitData*) {}
void MaterialData::AdjustNormal(Node*, HitData*) {}
void MaterialData::ShadeHit(Node*, HitData*) {}
void MaterialData::GetTransparency(Node*, HitData*) {}

Int32 VideoPostData::GetRenderFlags(Node*) { return 0; }
bool VideoPostData::ComputeCameraRay(Node*, CameraRay*, double, double) { return false; }

RenderOutput::~RenderOutput() {
  Bitmap::Free(color);
  for (RenderLayer& layer : layers) Bitmap::Free(layer.image);
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The viewport's plain material: ambient share, highlight weight and exponent.
constexpr double kAmbient = 0.1;
constexpr double kHighlightWeight = 0.25;
constexpr double kHighlightExponent = 32.0;
// Surfaces a camera ray passes through before it gives up (see-through stacks).
constexpr Int32 kMaxLayers = 16;
constexpr Int32 kMaxSide = 65536;
// First word of a render thread's context, so a stray pointer is not taken for one.
constexpr UInt32 kContextMagic = 0x52544858u;

// ---- small maths ----

double dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector cross(const Vector& a, const Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vector mul(const Vector& a, const Vector& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
double length(const Vector& v) { return std::sqrt(dot(v, v)); }
Vector normalized(const Vector& v, const Vector& fallback) {
  const double l = length(v);
  return l > 1e-300 && std::isfinite(l) ? v * (1.0 / l) : fallback;
}
// As normalized, with a fallback that is only worked out when v has no direction.
template <typename Fallback>
Vector normalizedOr(const Vector& v, Fallback&& fallback) {
  const double l = length(v);
  return l > 1e-300 && std::isfinite(l) ? v * (1.0 / l) : fallback();
}
Vector transformPoint(const Matrix& m, const Vector& p) { return m.off + m.v1 * p.x + m.v2 * p.y + m.v3 * p.z; }
Vector transformDirection(const Matrix& m, const Vector& d) { return m.v1 * d.x + m.v2 * d.y + m.v3 * d.z; }
double component(const Vector& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
Vector anyPerpendicular(const Vector& n) {
  const Vector axis = std::fabs(n.x) < 0.9 ? Vector(1, 0, 0) : Vector(0, 1, 0);
  return normalized(axis - n * dot(n, axis), {1, 0, 0});
}
double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// ---- scene ----

// A world triangle: a corner and the edges from it.
struct TriGeom {
  Vector p0, e1, e2;
};
// A vertex's shading values in world space: normal, mapped coordinates, tangent pair.
struct VertexAttr {
  Vector n, uv, t, b;
};

enum ShadeMode : Int32 { SHADE_DEFAULT = 0, SHADE_PLUGIN = 1 };

// How an object's matrix carries normals: by the transposed inverse, as rows c / det.
struct NormalMatrix {
  Vector c1, c2, c3;
  double invDet = 1.0;
  Vector Apply(const Vector& n) const { return normalized((c1 * n.x + c2 * n.y + c3 * n.z) * invDet, n); }
};

struct RayHit {
  Int32 part = -1;  // the part (instance) hit
  Int32 tri = -1;   // its shape's triangle
  double t = kInf, u = 0.0, v = 0.0;
};

// Work the render threads share as they start: each task runs once, on the first
// thread to take it, and Finish returns once every task has run. Tasks do not allocate
// and do not throw.
class SharedWork {
 public:
  void Add(std::function<void()> task) { tasks_.push_back(std::move(task)); }

  // Runs the tasks nobody has begun, then waits for the others. Any thread may call it,
  // as often as it likes.
  void Finish() {
    const std::size_t total = tasks_.size();
    if (done_.load(std::memory_order_acquire) == total) return;
    for (std::size_t i = next_.fetch_add(1); i < total; i = next_.fetch_add(1)) {
      tasks_[i]();
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == total) done_.notify_all();
    }
    for (std::size_t d = done_.load(std::memory_order_acquire); d < total; d = done_.load(std::memory_order_acquire))
      done_.wait(d, std::memory_order_acquire);
  }

 private:
  std::vector<std::function<void()>> tasks_;
  std::atomic<std::size_t> next_{0}, done_{0};
};

// A bounding volume hierarchy over boxes (a shape's triangles, the scene's parts):
// median splits on the longest axis of the boxes' centres, leaves of at most four.
// Build makes the top levels and leaves the subtrees below them to BuildSubtree, one call
// each, in any order and on any threads; the tree is the one a single pass builds.
class Bvh {
 public:
  struct Box {
    Vector lo, hi;
  };

  void Reserve(std::size_t count) {
    boxes_.reserve(count);
    prims_.reserve(count);
  }

  // The next box; its index is the number added before it.
  void Add(const Box& b) {
    const Vector c = (b.lo + b.hi) * 0.5;
    prims_.push_back({{c.x, c.y, c.z}, Int32(boxes_.size())});
    boxes_.push_back(b);
    all_.add(b, c);
  }

  // The box around every box added.
  Box Bounds() const { return {all_.lo, all_.hi}; }

  // The hierarchy of the boxes added, all but the subtrees `levels` down (levels < 0: all
  // of it). It answers walks once every subtree is built.
  void Build(int levels) {
    const std::size_t n = prims_.size();
    order_.resize(n);
    pending_.clear();
    nodes_.reset();
    if (n == 0) return;
    // Leaves hold a box or more, so there are fewer nodes than twice the boxes.
    nodes_ = std::make_unique_for_overwrite<Node[]>(2 * n);
    Int32 next = 0;
    build(0, Int32(n), all_, levels, next);
  }

  std::size_t SubtreeCount() const { return pending_.size(); }
  void BuildSubtree(std::size_t i) {
    const Pending& p = pending_[i];
    Int32 next = p.first;
    build(p.start, p.end, p.extent, -1, next);
  }

  // Depth first, left before right, through the nodes whose padded box `meets(lo, hi)`
  // accepts (lo, hi: three doubles each): leaf(i) for every box i of their leaves, until
  // it answers false. Whether a leaf stopped the walk.
  template <typename Meets, typename Leaf>
  bool Walk(Meets&& meets, Leaf&& leaf) const {
    if (!nodes_) return false;
    Int32 stack[128];
    Int32 top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const Node& n = nodes_[std::size_t(stack[--top])];
      if (!meets(n.lo, n.hi)) continue;
      if (n.count > 0) {
        for (Int32 k = n.start; k < n.start + n.count; ++k)
          if (!leaf(order_[std::size_t(k)])) return true;
      } else if (top + 2 <= 128) {
        stack[top++] = n.right;
        stack[top++] = n.left;
      }
    }
    return false;
  }

 private:
  struct Node {
    double lo[3], hi[3];
    Int32 start, count;  // leaf: boxes order_[start, start + count); inner node: count 0
    Int32 left, right;   // inner node: its children
  };
  struct Prim {
    double centre[3];
    Int32 index;
  };
  // The boxes of a run of boxes and of their centres.
  struct Extent {
    Vector lo{kInf}, hi{-kInf}, clo{kInf}, chi{-kInf};
    void add(const Box& b, const Vector& c) {
      lo = {std::min(lo.x, b.lo.x), std::min(lo.y, b.lo.y), std::min(lo.z, b.lo.z)};
      hi = {std::max(hi.x, b.hi.x), std::max(hi.y, b.hi.y), std::max(hi.z, b.hi.z)};
      clo = {std::min(clo.x, c.x), std::min(clo.y, c.y), std::min(clo.z, c.z)};
      chi = {std::max(chi.x, c.x), std::max(chi.y, c.y), std::max(chi.z, c.z)};
    }
  };
  // A subtree left for BuildSubtree: its run of prims_, its extent, and the first of the
  // nodes kept for it (as many as it can need: twice its boxes, less one).
  struct Pending {
    Int32 start, end;
    Extent extent;
    Int32 first;
  };

  // The node of prims_[start, end), whose extent is known, and everything below it, in
  // nodes from `next` on; `levels` down (never, when negative) the subtree is left for
  // BuildSubtree instead. Each split measures both halves in the pass that follows it.
  Int32 build(Int32 start, Int32 end, const Extent& e, int levels, Int32& next) {
    if (levels == 0) {
      const Int32 first = next;
      next += 2 * (end - start) - 1;
      pending_.push_back({start, end, e, first});
      return first;
    }
    const Int32 index = next++;
    Node& n = nodes_[std::size_t(index)];
    {
      const Vector &lo = e.lo, &hi = e.hi;
      // A hair wider, so that flat boxes (a plane's) still meet rays in the slab test.
      const double pad = 1e-9 * (1.0 + std::max({std::fabs(lo.x), std::fabs(lo.y), std::fabs(lo.z), std::fabs(hi.x),
                                                 std::fabs(hi.y), std::fabs(hi.z)}));
      n.lo[0] = lo.x - pad, n.lo[1] = lo.y - pad, n.lo[2] = lo.z - pad;
      n.hi[0] = hi.x + pad, n.hi[1] = hi.y + pad, n.hi[2] = hi.z + pad;
      n.start = start;
      n.count = end - start;
      n.left = n.right = 0;
    }
    const Vector extent = e.chi - e.clo;
    const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : extent.y >= extent.z ? 1 : 2;
    Prim* prims = prims_.data();
    if (end - start <= 4 || component(extent, axis) <= 0.0) {
      for (Int32 k = start; k < end; ++k) order_[std::size_t(k)] = prims[k].index;
      return index;
    }
    const Int32 mid = start + (end - start) / 2;
    std::nth_element(prims + start, prims + mid, prims + end,
                     [axis](const Prim& a, const Prim& b) { return a.centre[axis] < b.centre[axis]; });
    Extent below[2];
    for (Int32 k = start; k < end; ++k) {
      const Prim& p = prims[k];
      below[k < mid ? 0 : 1].add(boxes_[std::size_t(p.index)], {p.centre[0], p.centre[1], p.centre[2]});
    }
    const Int32 left = build(start, mid, below[0], levels - 1, next);
    const Int32 right = build(mid, end, below[1], levels - 1, next);
    n.count = 0;
    n.left = left;
    n.right = right;
    return index;
  }

  std::unique_ptr<Node[]> nodes_;
  std::vector<Int32> order_;
  std::vector<Box> boxes_;
  std::vector<Prim> prims_;
  Extent all_;
  std::vector<Pending> pending_;
};

// What every part with the same surface shares: its vertices and triangles in the
// object's own space before the part's scale (see IndexedTriangleMesh), and a hierarchy
// over them. Parts of equal surfaces (spheres of one detail, whatever their radius and
// place) hold one shape between them.
struct Shape {
  std::vector<Vector> positions, normals, uvs, tangents, binormals;  // per vertex
  std::vector<Int32> corners;                                        // 3 per triangle
  std::vector<Int32> polygons;                                       // per triangle
  Bvh bvh;
  std::uint64_t hash = 0;
};

// Where a part's shape lies: its point p is at off + a1 p.x + a2 p.y + a3 p.z (the
// object's axes times the part's scale); b1..b3 are a1..a3 made positive, for boxes.
struct Placement {
  Vector off, a1, a2, a3, b1, b2, b3;
};

// One rendered object: an object's part under one texture tag (or its untagged rest).
struct Part {
  RenderObject record;
  NormalMatrix normals;
  Int32 shape = 0;
  Vector scale{1.0};
  Placement place;
  Int32 mode = SHADE_DEFAULT;
  MaterialData* data = nullptr;
  UInt32 flags = 0;
  Vector color;                  // the default material's colour
  Node* colorShader = nullptr;   // a standard material's colour shader, sampled at the hit
};

// The world corners of a part's triangle, worked out the same way each time they are asked.
void worldCorners(const Part& part, const Shape& shape, Int32 tri, Vector p[3]) {
  const Int32* c = shape.corners.data() + 3 * std::size_t(tri);
  for (int j = 0; j < 3; ++j) {
    const Vector& q = shape.positions[std::size_t(c[j])];
    p[j] = transformPoint(part.record.mg, {q.x * part.scale.x, q.y * part.scale.y, q.z * part.scale.z});
  }
}
TriGeom worldTriangle(const Part& part, const Shape& shape, Int32 tri) {
  Vector p[3];
  worldCorners(part, shape, tri, p);
  return {p[0], p[1] - p[0], p[2] - p[0]};
}

// Where the point p of a triangle (corners c, unit vertex normals n, barycentric weights
// w) lies on the smooth surface its normals describe: p projected onto each corner's
// tangent plane, only ever outwards, the projections weighted as the corners. A flat
// triangle keeps p. (The shadow terminator remedy of production renderers.)
Vector smoothSurfacePoint(const Vector c[3], const Vector n[3], const double w[3], const Vector& p) {
  if (n[0] == n[1] && n[1] == n[2]) return p;
  Vector out;
  for (int j = 0; j < 3; ++j) out = out + (p - n[j] * std::min(0.0, dot(p - c[j], n[j]))) * w[j];
  return out;
}

// The far end of a ray's span across a box's slabs, grown by the most the rounding of the
// slab distances can have taken from it (Ize, "Robust BVH Ray Traversal", 2013), so that
// a ray through an edge two neighbouring boxes share is never culled by both.
double grownFar(double tmax) {
  constexpr double kGamma3 = 3.0 * 0x1p-53 / (1.0 - 3.0 * 0x1p-53);
  return tmax * (tmax > 0.0 ? 1.0 + 2.0 * kGamma3 : 1.0 - 2.0 * kGamma3);
}

// Whether the ray o + t d, tmin < t < tmax, meets a box in the shape's space once it is
// placed: the placed box is the world box around it, a hair wider than the rounding of
// the points placed in it.
bool placedBoxMeets(const Placement& pl, const double lo[3], const double hi[3], const Vector& o, const Vector& inv,
                    double tmin, double tmax) {
  const Vector c{(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
  const Vector h{(hi[0] - lo[0]) * 0.5, (hi[1] - lo[1]) * 0.5, (hi[2] - lo[2]) * 0.5};
  const Vector wc = pl.off + pl.a1 * c.x + pl.a2 * c.y + pl.a3 * c.z;
  const Vector wh = pl.b1 * h.x + pl.b2 * h.y + pl.b3 * h.z;
  const Vector size = Vector(std::fabs(pl.off.x), std::fabs(pl.off.y), std::fabs(pl.off.z)) + pl.b1 * std::fabs(c.x) +
                      pl.b2 * std::fabs(c.y) + pl.b3 * std::fabs(c.z) + wh;
  const double pad = 1e-9 * (1.0 + std::max({size.x, size.y, size.z}));
  const double os[3] = {o.x, o.y, o.z}, is[3] = {inv.x, inv.y, inv.z};
  const double cs[3] = {wc.x, wc.y, wc.z}, hs[3] = {wh.x + pad, wh.y + pad, wh.z + pad};
  for (int a = 0; a < 3; ++a) {
    double t0 = (cs[a] - hs[a] - os[a]) * is[a], t1 = (cs[a] + hs[a] - os[a]) * is[a];
    if (t0 > t1) std::swap(t0, t1);
    tmin = std::max(tmin, t0);
    tmax = std::min(tmax, t1);
    if (grownFar(tmax) < tmin) return false;
  }
  return true;
}

bool boxMeets(const double lo[3], const double hi[3], const Vector& o, const Vector& inv, double tmin, double tmax) {
  const double os[3] = {o.x, o.y, o.z}, is[3] = {inv.x, inv.y, inv.z};
  for (int a = 0; a < 3; ++a) {
    double t0 = (lo[a] - os[a]) * is[a], t1 = (hi[a] - os[a]) * is[a];
    if (t0 > t1) std::swap(t0, t1);
    tmin = std::max(tmin, t0);
    tmax = std::min(tmax, t1);
    if (grownFar(tmax) < tmin) return false;
  }
  return true;
}

// 1 / d per axis; infinite where d has no share. A ray that then lies in a slab's
// boundary plane gets NaN for that side, which the slab tests' max and min pass over:
// the ray counts as inside that slab.
Vector inverseDirection(const Vector& d) { return {1.0 / d.x, 1.0 / d.y, 1.0 / d.z}; }

// A ray made ready for the watertight triangle test (Woop, Benthin and Wald, "Watertight
// Ray/Triangle Intersection", 2013): its origin, the axis it runs furthest along (z) and
// the other two, and the shear that turns its direction into that axis.
struct ShearedRay {
  Vector o;
  double Vector::*kx = &Vector::x;
  double Vector::*ky = &Vector::y;
  double Vector::*kz = &Vector::z;
  double sx = 0.0, sy = 0.0, sz = 1.0;
};

ShearedRay shearedRay(const Vector& o, const Vector& d) {
  ShearedRay r;
  r.o = o;
  const double ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
  if (ax > ay && ax > az) r.kx = &Vector::y, r.ky = &Vector::z, r.kz = &Vector::x;
  else if (ay > az) r.kx = &Vector::z, r.ky = &Vector::x, r.kz = &Vector::y;
  const double dz = d.*r.kz;
  r.sx = d.*r.kx / dz;
  r.sy = d.*r.ky / dz;
  r.sz = 1.0 / dz;
  return r;
}

// Whether the ray meets the triangle of corners p at tmin < t < tmax; the distance and
// the weights u, v of corners 1 and 2. A corner gives the same ray-space point in every
// triangle it belongs to, and each edge's side is decided from its two corners alone, the
// same way in both triangles that share it: no ray passes outside both. A ray right on an
// edge or a corner is inside every triangle there, and the nearest wins as usual. No
// culling: front and back come from the normals.
bool intersect(const ShearedRay& r, const Vector p[3], double tmin, double tmax, double& t, double& u, double& v) {
  const Vector a = p[0] - r.o, b = p[1] - r.o, c = p[2] - r.o;
  const double az = a.*r.kz, bz = b.*r.kz, cz = c.*r.kz;
  const double ax = a.*r.kx - r.sx * az, ay = a.*r.ky - r.sy * az;
  const double bx = b.*r.kx - r.sx * bz, by = b.*r.ky - r.sy * bz;
  const double cx = c.*r.kx - r.sx * cz, cy = c.*r.ky - r.sy * cz;
  // Twice the signed areas the ray makes with each edge, in one form for every edge (so
  // an edge met the other way round gives exactly the negated area): each is the weight
  // of the corner across from it.
  const double wa = cx * by - cy * bx, wb = ax * cy - ay * cx, wc = bx * ay - by * ax;
  if ((wa < 0.0 || wb < 0.0 || wc < 0.0) && (wa > 0.0 || wb > 0.0 || wc > 0.0)) return false;
  const double det = wa + wb + wc;
  if (det == 0.0) return false;  // seen edge-on
  const double inv = 1.0 / det;
  t = (wa * az + wb * bz + wc * cz) * r.sz * inv;
  if (!(t > tmin && t < tmax)) return false;
  u = wb * inv;
  v = wc * inv;
  return true;
}

// The shading values of a part's vertex, in world space.
VertexAttr worldVertex(const Part& part, const Shape& shape, Int32 vertex) {
  const std::size_t i = std::size_t(vertex);
  const Matrix& mg = part.record.mg;
  VertexAttr va;
  va.n = part.normals.Apply(shape.normals[i]);
  va.uv = shape.uvs[i];
  va.t = normalizedOr(transformDirection(mg, shape.tangents[i]), [&] { return anyPerpendicular(va.n); });
  va.b = normalizedOr(transformDirection(mg, shape.binormals[i]), [&] { return cross(va.n, va.t); });
  return va;
}

// The unit geometric normal of a world triangle, on the side its vertex normals face.
Vector geometricNormal(const TriGeom& g, const Vector& n0, const Vector& n1, const Vector& n2) {
  Vector nsum;
  for (const Vector* n : {&n0, &n1, &n2}) nsum = nsum + *n;
  Vector gn = normalized(cross(g.e1, g.e2), {0, 1, 0});
  if (dot(gn, nsum) < 0.0) gn = gn * -1.0;
  return gn;
}

struct VideoPostHook {
  Node* node = nullptr;
  VideoPostData* data = nullptr;
};

// What the render was building when memory ran out, for the console.
struct Building {
  std::string what = "the render's settings";
};

struct Scene {
  Document* doc = nullptr;
  Int32 width = 0, height = 0;
  Int32 samples = 1;
  bool alpha = false;
  bool multipass = false;
  Int32 channelCount = 0;
  Int32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the rendered region
  Vector background;
  // Camera.
  Vector eye, axisX, axisY, axisZ;
  double fx = 1.0, fy = 1.0;
  VideoPostHook cameraHook;
  VideoPostRenderState* posts = nullptr;  // video posts that take part; null when none
  // Geometry: the parts, the shapes they place, and a hierarchy over the parts' boxes.
  std::vector<Part> parts;
  std::vector<std::unique_ptr<Shape>> shapes;
  std::vector<std::vector<Int32>> shapesByHash;  // per hash bucket: shapes
  Bvh top;
  // The hierarchies' subtrees, built by the render threads as they start.
  SharedWork setup;
  // Lights, with the storage their records point into.
  std::vector<RenderLight> lights;
  std::vector<Vector> shadowColors;
  std::vector<std::vector<UInt8>> objectFlags;
  // Multipass layers: names in write order.
  std::vector<std::string> layerNames;

  // The nearest triangle on the ray with tmin < t < tmax.
  bool Closest(const Vector& o, const Vector& d, double tmin, double tmax, RayHit& hit) const {
    const Vector inv = inverseDirection(d);
    const ShearedRay ray = shearedRay(o, d);
    bool found = false;
    top.Walk([&](const double* lo, const double* hi) { return boxMeets(lo, hi, o, inv, tmin, tmax); },
             [&](Int32 p) {
               const Part& part = parts[std::size_t(p)];
               const Shape& shape = *shapes[std::size_t(part.shape)];
               shape.bvh.Walk(
                   [&](const double* lo, const double* hi) { return placedBoxMeets(part.place, lo, hi, o, inv, tmin, tmax); },
                   [&](Int32 tri) {
                     double t, u, v;
                     Vector corners[3];
                     worldCorners(part, shape, tri, corners);
                     if (intersect(ray, corners, tmin, tmax, t, u, v)) {
                       tmax = t;
                       hit = {p, tri, t, u, v};
                       found = true;
                     }
                     return true;
                   });
               return true;
             });
    return found;
  }

  // Whether any triangle lies on the ray with tmin < t < tmax.
  bool Any(const Vector& o, const Vector& d, double tmin, double tmax) const {
    const Vector inv = inverseDirection(d);
    const ShearedRay ray = shearedRay(o, d);
    return top.Walk([&](const double* lo, const double* hi) { return boxMeets(lo, hi, o, inv, tmin, tmax); },
                    [&](Int32 p) {
                      const Part& part = parts[std::size_t(p)];
                      const Shape& shape = *shapes[std::size_t(part.shape)];
                      return !shape.bvh.Walk(
                          [&](const double* lo, const double* hi) {
                            return placedBoxMeets(part.place, lo, hi, o, inv, tmin, tmax);
                          },
                          [&](Int32 tri) {
                            double t, u, v;
                            Vector corners[3];
                            worldCorners(part, shape, tri, corners);
                            return !intersect(ray, corners, tmin, tmax, t, u, v);
                          });
                    });
  }
};

// Whether a part lays its material on polygon p: the untagged rest and a tag without
// restriction cover everything.
struct TagCover {
  const Node* tag = nullptr;
  bool whole = true;
  std::vector<Int32> polygons;  // sorted
  bool Covers(Int32 p) const { return whole || std::binary_search(polygons.begin(), polygons.end(), p); }
};

// A hash of a mesh's values, to find the shape it equals.
std::uint64_t hashOf(const Shape& m) {
  std::uint64_t h = 1469598103934665603ull;
  auto words = [&](const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * 1099511628211ull;
      h ^= h >> 29;
    }
    h = (h ^ bytes) * 1099511628211ull;
  };
  for (const std::vector<Vector>* v : {&m.positions, &m.normals, &m.uvs, &m.tangents, &m.binormals})
    words(v->data(), v->size() * sizeof(Vector));
  words(m.corners.data(), m.corners.size() * sizeof(Int32));
  words(m.polygons.data(), m.polygons.size() * sizeof(Int32));
  return h;
}

template <typename T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool sameSurface(const Shape& a, const Shape& b) {
  return a.hash == b.hash && sameBytes(a.positions, b.positions) && sameBytes(a.normals, b.normals) &&
         sameBytes(a.uvs, b.uvs) && sameBytes(a.tangents, b.tangents) && sameBytes(a.binormals, b.binormals) &&
         sameBytes(a.corners, b.corners) && sameBytes(a.polygons, b.polygons);
}

constexpr std::size_t kHashBuckets = 4096;

// The shape equal to `made` (moved in when it is new); its index.
Int32 shareShape(Scene& s, Shape& made) {
  made.hash = hashOf(made);
  if (s.shapesByHash.empty()) s.shapesByHash.resize(kHashBuckets);
  std::vector<Int32>& bucket = s.shapesByHash[std::size_t(made.hash % kHashBuckets)];
  for (const Int32 i : bucket)
    if (sameSurface(*s.shapes[std::size_t(i)], made)) return i;
  auto shape = std::make_unique<Shape>(std::move(made));
  made = Shape();
  shape->bvh.Reserve(shape->polygons.size());
  for (std::size_t k = 0; k < shape->polygons.size(); ++k) {
    const Int32* c = shape->corners.data() + 3 * k;
    const Vector &p0 = shape->positions[std::size_t(c[0])], &p1 = shape->positions[std::size_t(c[1])],
                 &p2 = shape->positions[std::size_t(c[2])];
    shape->bvh.Add({{std::min({p0.x, p1.x, p2.x}), std::min({p0.y, p1.y, p2.y}), std::min({p0.z, p1.z, p2.z})},
                    {std::max({p0.x, p1.x, p2.x}), std::max({p0.y, p1.y, p2.y}), std::max({p0.z, p1.z, p2.z})}});
  }
  bucket.push_back(Int32(s.shapes.size()));
  s.shapes.push_back(std::move(shape));
  return Int32(s.shapes.size() - 1);
}

// The parts of one object, as the viewport draws them: each texture tag over its
// restriction, the untagged rest where no tag covers the whole object, and where parts
// overlap the later tag wins (so every triangle belongs to exactly one part).
void addObject(Scene& s, Node* obj, IndexedTriangleMesh& mesh, Shape& made) {
  const Matrix mg = obj->GetMg();
  NormalMatrix normals;
  normals.c1 = cross(mg.v2, mg.v3), normals.c2 = cross(mg.v3, mg.v1), normals.c3 = cross(mg.v1, mg.v2);
  const double det = dot(mg.v1, normals.c1);
  if (!(std::fabs(det) > 1e-30)) return;  // squashed flat: nothing to hit
  normals.invDet = 1.0 / det;

  // The viewport's parts in drawing order (the untagged rest first, when there is one).
  std::vector<TagCover> covers;
  for (const Node* tag : TextureTagParts(obj)) {
    TagCover c;
    c.tag = tag;
    const String name = tag ? tag->GetDataInstance().GetString(TEXTURETAG_RESTRICTION) : String();
    if (!name.IsEmpty()) {
      c.whole = false;
      c.polygons = SelectedPolygons(FindSelectionTag(obj, name));
    }
    covers.push_back(std::move(c));
  }
  // The owner of a polygon: the last part drawn over it, as the viewport shows it.
  auto owner = [&](Int32 polygon) {
    for (Int32 k = Int32(covers.size()) - 1; k >= 0; --k)
      if (covers[std::size_t(k)].Covers(polygon)) return k;
    return Int32(-1);
  };

  auto addPart = [&](Int32 which) {
    const Node* tag = covers[std::size_t(which)].tag;
    if (!BuildIndexedTriangleMesh(obj, mesh, tag) || mesh.polygons.empty()) return;
    Part part;
    part.record.object = obj;
    part.record.textureTag = const_cast<Node*>(tag);
    part.record.material = tag ? tag->GetDataInstance().GetLink(TEXTURETAG_MATERIAL, s.doc) : nullptr;
    part.record.mg = mg;
    part.record.index = Int32(s.parts.size());
    part.normals = normals;
    part.scale = mesh.scale;
    // The triangles the part keeps: its own, with area where they are placed.
    made.corners.clear();
    made.polygons.clear();
    for (std::size_t k = 0; k < mesh.polygons.size(); ++k) {
      const Int32 polygon = mesh.polygons[k];
      if (owner(polygon) != which) continue;
      const Int32* c = mesh.corners.data() + 3 * k;
      Vector p[3];
      for (int j = 0; j < 3; ++j) {
        const Vector& q = mesh.positions[std::size_t(c[j])];
        p[j] = transformPoint(mg, {q.x * part.scale.x, q.y * part.scale.y, q.z * part.scale.z});
      }
      const Vector area = cross(p[1] - p[0], p[2] - p[0]);
      if (dot(area, area) < 1e-300) continue;
      made.corners.insert(made.corners.end(), c, c + 3);
      made.polygons.push_back(polygon);
    }
    if (made.polygons.empty()) return;
    made.positions.swap(mesh.positions);
    made.normals.swap(mesh.normals);
    made.uvs.swap(mesh.uvs);
    made.tangents.swap(mesh.tangents);
    made.binormals.swap(mesh.binormals);
    part.shape = shareShape(s, made);
    const Shape& shape = *s.shapes[std::size_t(part.shape)];
    const Vector& k = part.scale;
    Placement& pl = part.place;
    pl.off = mg.off;
    pl.a1 = mg.v1 * k.x, pl.a2 = mg.v2 * k.y, pl.a3 = mg.v3 * k.z;
    auto positive = [](const Vector& v) { return Vector(std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)); };
    pl.b1 = positive(pl.a1), pl.b2 = positive(pl.a2), pl.b3 = positive(pl.a3);
    // The part's box in the world, as wide as the placed box of its shape.
    const Bvh::Box local = shape.bvh.Bounds();
    const Vector c = (local.lo + local.hi) * 0.5, h = (local.hi - local.lo) * 0.5;
    const Vector wc = pl.off + pl.a1 * c.x + pl.a2 * c.y + pl.a3 * c.z;
    const Vector reach = pl.b1 * h.x + pl.b2 * h.y + pl.b3 * h.z;
    const Vector size =
        positive(pl.off) + pl.b1 * std::fabs(c.x) + pl.b2 * std::fabs(c.y) + pl.b3 * std::fabs(c.z) + reach;
    const Vector wh = reach + Vector(1e-9 * (1.0 + std::max({size.x, size.y, size.z})));
    s.top.Add({wc - wh, wc + wh});
    s.parts.push_back(part);
  };
  for (Int32 k = 0; k < Int32(covers.size()); ++k) addPart(k);
}

// The hierarchies: the top levels here, the subtrees below them (as many as there are
// threads, rounded up to a power of two, at most eight, per hierarchy) left to the
// render threads as they start.
void buildHierarchies(Scene& s, Int32 threads) {
  int shared = 0;
  while (shared < 3 && (Int32(1) << shared) < threads) ++shared;
  auto build = [&](Bvh& bvh) {
    bvh.Build(shared);
    for (std::size_t i = 0; i < bvh.SubtreeCount(); ++i) s.setup.Add([&bvh, i] { bvh.BuildSubtree(i); });
  };
  build(s.top);
  for (auto& shape : s.shapes) build(shape->bvh);
}

void addLights(Scene& s) {
  const std::size_t partCount = s.parts.size();
  // Each object's parts, made when the first light leaves objects out.
  std::unordered_map<const Node*, std::vector<std::size_t>> partsOf;
  ForEachObject(s.doc, [&](Node* n) {
    if (n->GetType() != TYPE_LIGHT || !n->IsEnabled()) return;
    const Container& bc = n->GetDataInstance();
    const HostLight h = ReadLight(n);
    RenderLight l;
    l.object = n;
    l.type = h.type;
    l.color = h.color;
    l.position = h.position;
    l.direction = h.direction;
    l.shadow = h.shadow ? 1 : 0;
    s.lights.push_back(l);
    s.shadowColors.push_back(h.shadowColor);
    std::vector<UInt8> flags(partCount, 0);
    if (const Container* list = bc.GetContainerInstance(LIGHT_EXCLUDE)) {
      if (partsOf.empty() && list->Count() > 0)
        for (std::size_t p = 0; p < partCount; ++p) partsOf[s.parts[p].record.object].push_back(p);
      for (Int32 i = 0; i < list->Count(); ++i) {
        const Node* excluded = list->DataAt(i)->GetLink().Resolve(s.doc);
        const auto parts = excluded ? partsOf.find(excluded) : partsOf.end();
        if (parts == partsOf.end()) continue;
        for (const std::size_t p : parts->second) flags[p] = LIGHTOBJECT_ALL;
      }
    }
    s.objectFlags.push_back(std::move(flags));
  });
  if (s.lights.empty()) {
    // The viewport's default light: white, distant, along the camera's view, no shadow.
    RenderLight l;
    l.type = LIGHT_TYPE_DISTANT;
    l.color = Vector(1.0);
    l.position = s.eye;
    l.direction = s.axisZ;
    s.lights.push_back(l);
    s.shadowColors.push_back(DEFAULT_LIGHT_SHADOW_COLOR);
    s.objectFlags.emplace_back(partCount, 0);
  }
  for (std::size_t i = 0; i < s.lights.size(); ++i) {
    s.lights[i].shadowColor = &s.shadowColors[i];
    s.lights[i].objectFlags = s.objectFlags[i].empty() ? nullptr : s.objectFlags[i].data();
    s.lights[i].objectFlagCount = Int32(s.objectFlags[i].size());
  }
}

// Multipass layers: the record's single slots, then three per light, then the channels
// in threes.
enum : Int32 {
  LAYER_DIFFUSE = 0,
  LAYER_SPECULAR,
  LAYER_SHADOW,
  LAYER_MATERIAL_COLOR,
  LAYER_UVW,
  LAYER_NORMAL,
  LAYER_DIFFUSE_TOTAL,
  LAYER_ALPHA,
  LAYER_ALPHA_SHADOW,
  LAYER_FIXED_COUNT,
};

void nameLayers(Scene& s) {
  s.layerNames = {"diffuse", "specular", "shadow", "material color", "uvw", "normal", "diffuse total", "alpha",
                  "alpha shadow"};
  for (std::size_t i = 0; i < s.lights.size(); ++i) {
    const std::string light = "light " + std::to_string(i);
    s.layerNames.push_back(light + " diffuse");
    s.layerNames.push_back(light + " specular");
    s.layerNames.push_back(light + " shadow");
  }
  for (Int32 c = 0; c < s.channelCount; c += 3)
    s.layerNames.push_back("channels " + std::to_string(c) + ".." +
                           std::to_string(std::min(c + 2, s.channelCount - 1)));
}

// ---- per-thread state ----

struct ThreadContext {
  UInt32 magic = kContextMagic;
  Int32 thread = 0;
  const Scene* scene = nullptr;
  // The multipass record handed with every hit and the storage it points into.
  MultipassRecord record;
  std::vector<Vector> perLight;    // diffuse, specular, shadow per light
  std::vector<Vector*> pointers;   // the record's three per-light arrays
  Vector slots[LAYER_FIXED_COUNT];
  std::vector<double> channels;
  // A pixel's and a sample's layer sums, 3 per layer (multipass only).
  std::vector<double> pixelSums, sampleSums;
  // The hit fillHit filled last, where on the smooth surface its vertex normals describe
  // it lies, and that surface's outward normal there (see smoothSurfacePoint).
  const HitData* smoothHit = nullptr;
  Vector smoothPoint, smoothNormal;

  void Setup(const Scene& s, Int32 index) {
    thread = index;
    scene = &s;
    if (!s.multipass) return;
    const std::size_t n = s.lights.size();
    perLight.assign(3 * n, Vector());
    pointers.resize(3 * n);
    for (std::size_t i = 0; i < 3 * n; ++i) pointers[i] = &perLight[i];
    channels.assign(std::size_t(s.channelCount), 0.0);
    pixelSums.assign(3 * s.layerNames.size(), 0.0);
    sampleSums.assign(3 * s.layerNames.size(), 0.0);
  }

  // A fresh record for the next hit: zeros, and every sum left to the material.
  MultipassRecord* FreshRecord() {
    if (!scene->multipass) return nullptr;
    std::fill(perLight.begin(), perLight.end(), Vector());
    std::fill(std::begin(slots), std::end(slots), Vector());
    std::fill(channels.begin(), channels.end(), 0.0);
    const Int32 n = Int32(scene->lights.size());
    MultipassRecord& r = record;
    r = MultipassRecord();
    r.channels = channels.empty() ? nullptr : channels.data();
    r.channelCount = Int32(channels.size());
    r.lightCount = n;
    r.lightDiffuse = n ? pointers.data() : nullptr;
    r.lightSpecular = n ? pointers.data() + n : nullptr;
    r.lightShadow = n ? pointers.data() + 2 * n : nullptr;
    r.diffuseSum = &slots[LAYER_DIFFUSE];
    r.specularSum = &slots[LAYER_SPECULAR];
    r.shadowSum = &slots[LAYER_SHADOW];
    r.diffuseSumMode = r.specularSumMode = r.shadowSumMode = MULTIPASS_SUM_MATERIAL;
    r.materialColor = &slots[LAYER_MATERIAL_COLOR];
    r.uvw = &slots[LAYER_UVW];
    r.normal = &slots[LAYER_NORMAL];
    r.diffuseTotal = &slots[LAYER_DIFFUSE_TOTAL];
    r.alpha = &slots[LAYER_ALPHA];
    r.alphaShadow = &slots[LAYER_ALPHA_SHADOW];
    return &r;
  }

  // Adds the record's values, weighted, to a sample's layer sums (3 doubles per layer).
  void Accumulate(double weight, double* sums) const {
    auto add = [&](std::size_t layer, const Vector& v) {
      sums[3 * layer + 0] += weight * v.x;
      sums[3 * layer + 1] += weight * v.y;
      sums[3 * layer + 2] += weight * v.z;
    };
    for (std::size_t i = 0; i < LAYER_FIXED_COUNT; ++i) add(i, slots[i]);
    const std::size_t n = scene->lights.size();
    for (std::size_t i = 0; i < n; ++i) {
      add(LAYER_FIXED_COUNT + 3 * i + 0, perLight[i]);
      add(LAYER_FIXED_COUNT + 3 * i + 1, perLight[n + i]);
      add(LAYER_FIXED_COUNT + 3 * i + 2, perLight[2 * n + i]);
    }
    const std::size_t first = LAYER_FIXED_COUNT + 3 * n;
    for (std::size_t c = 0; c < channels.size(); ++c) sums[3 * first + c] += weight * channels[c];
  }
};

const ThreadContext* contextOf(const HitData* hit) {
  if (!hit || !hit->renderer || (reinterpret_cast<std::uintptr_t>(hit->renderer) & 1u)) return nullptr;
  const auto* c = static_cast<const ThreadContext*>(hit->renderer);
  return c->magic == kContextMagic ? c : nullptr;
}

// A script rides in HitData::renderer with its lowest bit set (a context never has it).
const testing::HitScript* scriptOf(const HitData* hit) {
  if (!hit) return nullptr;
  const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(hit->renderer);
  return (bits & 1u) ? reinterpret_cast<const testing::HitScript*>(bits & ~std::uintptr_t(1)) : nullptr;
}

UInt8 objectFlagsFor(const RenderLight& light, const HitData* hit) {
  if (!hit || !hit->object || !light.objectFlags) return 0;
  const Int32 i = hit->object->index;
  return i >= 0 && i < light.objectFlagCount ? light.objectFlags[i] : 0;
}

// Where the light comes from at p and how much of it the cone lets through.
bool lightArrives(const RenderLight& light, const Vector& p, Vector& towards, double& distance, double& strength) {
  strength = 1.0;
  if (light.type == LIGHT_TYPE_DISTANT) {
    towards = light.direction * -1.0;
    distance = kInf;
    return true;
  }
  const Vector d = light.position - p;
  distance = length(d);
  towards = normalized(d, light.direction * -1.0);
  if (light.type == LIGHT_TYPE_SPOT)
    strength = smoothstep(std::cos(SPOT_CONE_OUTER), std::cos(SPOT_CONE_INNER), dot(towards * -1.0, light.direction));
  return strength > 0.0;
}

// A shadow ray from p to the light: every surface blocks it. Where p is the hit of a
// curved triangle and the light lies outside, the ray leaves from the smooth surface above
// p instead of the flat triangle, so that the edge of the self-shadow follows the shading
// rather than the facets; whatever lies between p and that point (a surface resting on
// the curve) still blocks.
Vector traceShadow(const ThreadContext& ctx, const RenderLight& light, const HitData* hit, const Vector& p) {
  const Scene& s = *ctx.scene;
  Vector towards;
  double distance = 0.0, strength = 0.0;
  lightArrives(light, p, towards, distance, strength);
  const double scale = 1.0 + std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
  const double eps = 1e-7 * scale;
  // Leave from the side of the surface that faces the light, so the surface itself does
  // not block.
  Vector side = hit ? hit->gn : Vector();
  if (dot(side, towards) < 0.0) side = side * -1.0;
  Vector from = p;
  if (hit && ctx.smoothHit == hit && p == hit->p && dot(ctx.smoothNormal, towards) > 0.0) {
    const Vector step = ctx.smoothPoint - p;
    const double rise = length(step);
    if (rise > eps) {
      // Up from the triangle's outer side, which the smooth surface lies on.
      const Vector out = dot(hit->gn, step) < 0.0 ? hit->gn * -1.0 : hit->gn;
      if (s.Any(p + out * eps, step * (1.0 / rise), eps, rise)) return Vector(1.0);
      from = ctx.smoothPoint;
      side = Vector();
    }
  }
  const Vector origin = from + side * eps;
  const double tmax = std::isfinite(distance) ? length(light.position - from) - eps : kInf;
  return s.Any(origin, towards, eps, tmax) ? Vector(1.0) : Vector(0.0);
}

Vector shadowOf(const HitData* hit, const RenderLight* light, const Vector& p) {
  if (!light || (objectFlagsFor(*light, hit) & LIGHTOBJECT_NO_SHADOW)) return Vector();
  if (const testing::HitScript* script = scriptOf(hit)) {
    const std::ptrdiff_t i = light - script->lights.data();
    return i >= 0 && i < std::ptrdiff_t(script->shadows.size()) ? script->shadows[std::size_t(i)] : Vector();
  }
  const ThreadContext* c = contextOf(hit);
  if (!c || !light->shadow) return Vector();
  return traceShadow(*c, *light, hit, p);
}

// The light's colour once its shadow is laid on: shadowed parts take the shadow colour.
Vector shadowed(const Vector& color, const Vector& shadow, const Vector* shadowColor) {
  const Vector sc = shadowColor ? *shadowColor : Vector();
  return mul(color, Vector(1.0 - shadow.x + shadow.x * sc.x, 1.0 - shadow.y + shadow.y * sc.y,
                           1.0 - shadow.z + shadow.z * sc.z));
}

// ---- shading ----

struct Differentials {
  Vector ox, dx, oy, dy;  // the rays one pixel right and one pixel down
};

// The texture coordinate's change across one pixel: the neighbouring rays meet the hit's
// plane, and the triangle's coordinate gradient turns those offsets into coordinates.
Vector estimateDelta(const TriGeom& g, const Vector& gn, const Vector& uv0, const Vector& uv1, const Vector& uv2,
                     const Vector& p, const Differentials& rd) {
  const Vector du1 = uv1 - uv0, du2 = uv2 - uv0;
  const double e11 = dot(g.e1, g.e1), e12 = dot(g.e1, g.e2), e22 = dot(g.e2, g.e2);
  const double det = e11 * e22 - e12 * e12;
  if (!(std::fabs(det) > 1e-300)) return Vector();
  auto change = [&](const Vector& o, const Vector& d) {
    const double den = dot(d, gn);
    if (std::fabs(den) < 1e-12) return Vector();
    const double t = dot(p - o, gn) / den;
    const Vector dp = o + d * t - p;
    const double r1 = dot(g.e1, dp), r2 = dot(g.e2, dp);
    const double bu = (e22 * r1 - e12 * r2) / det, bv = (e11 * r2 - e12 * r1) / det;
    return du1 * bu + du2 * bv;
  };
  const Vector cx = change(rd.ox, rd.dx), cy = change(rd.oy, rd.dy);
  return {std::max(std::fabs(cx.x), std::fabs(cy.x)), std::max(std::fabs(cx.y), std::fabs(cy.y)),
          std::max(std::fabs(cx.z), std::fabs(cy.z))};
}

// The viewport's plain material: ambient, Lambert and a Blinn-Phong highlight per light,
// two-sided, shadows by ray. Fills the multipass record when there is one.
Vector shadeDefault(const Scene& s, HitData& hit, const Part& part) {
  Vector color = part.color;
  if (part.colorShader) {
    ChannelData cd;
    cd.p = hit.uvw;
    cd.n = hit.n;
    cd.d = hit.delta;
    cd.t = hit.time;
    cd.hit = &hit;
    cd.scale = hit.filterScale;
    color = ShaderSample(part.colorShader, &cd);
  }
  const Vector view = normalized(hit.rayDirection * -1.0, hit.n);
  Vector n = hit.n;
  if (dot(n, view) < 0.0) n = n * -1.0;
  MultipassRecord* mp = hit.multipass;
  Vector out = color * kAmbient, diffuse, specular, shadowSum;
  for (std::size_t i = 0; i < s.lights.size(); ++i) {
    const RenderLight& light = s.lights[i];
    if (objectFlagsFor(light, &hit) & LIGHTOBJECT_NO_ILLUMINATION) continue;
    Vector towards;
    double distance = 0.0, strength = 0.0;
    if (!lightArrives(light, hit.p, towards, distance, strength)) continue;
    const double nl = dot(n, towards);
    if (nl <= 0.0) continue;
    const Vector shadow = shadowOf(&hit, &light, hit.p);
    const Vector lc = shadowed(light.color * strength, shadow, light.shadowColor);
    const Vector d = mul(lc, color) * nl;
    const Vector sp = lc * (kHighlightWeight * std::pow(std::max(dot(n, normalized(towards + view, n)), 0.0),
                                                        kHighlightExponent));
    out = out + d + sp;
    diffuse = diffuse + d;
    specular = specular + sp;
    shadowSum = shadowSum + shadow;
    if (mp) {
      *mp->lightDiffuse[i] = d;
      *mp->lightSpecular[i] = sp;
      *mp->lightShadow[i] = shadow;
    }
  }
  if (mp) {
    *mp->diffuseSum = diffuse;
    *mp->specularSum = specular;
    *mp->shadowSum = shadowSum;
    *mp->materialColor = color;
    *mp->uvw = hit.uvw;
    *mp->normal = n;
    *mp->diffuseTotal = color * kAmbient + diffuse;
    *mp->alpha = Vector(1.0);
    *mp->alphaShadow = Vector(1.0);
  }
  return out;
}

// The hit record of a ray's hit as the materials get it.
void fillHit(ThreadContext& ctx, const Vector& o, const Vector& d, const RayHit& rh, const Differentials& rd,
             HitData& hit) {
  const Scene& s = *ctx.scene;
  const Part& part = s.parts[std::size_t(rh.part)];
  const Shape& shape = *s.shapes[std::size_t(part.shape)];
  const TriGeom g = worldTriangle(part, shape, rh.tri);
  const Int32* c = shape.corners.data() + 3 * std::size_t(rh.tri);
  const double w0 = 1.0 - rh.u - rh.v, w1 = rh.u, w2 = rh.v;
  hit.rayOrigin = o;
  hit.rayDirection = d;
  hit.p = o + d * rh.t;
  const VertexAttr v0 = worldVertex(part, shape, c[0]), v1 = worldVertex(part, shape, c[1]),
                   v2 = worldVertex(part, shape, c[2]);
  const Vector gn = geometricNormal(g, v0.n, v1.n, v2.n);
  hit.gn = gn;
  hit.n = normalized(v0.n * w0 + v1.n * w1 + v2.n * w2, gn);
  {
    Vector corners[3];
    worldCorners(part, shape, rh.tri, corners);
    const Vector normals[3] = {v0.n, v1.n, v2.n};
    const double weights[3] = {w0, w1, w2};
    ctx.smoothHit = &hit;
    ctx.smoothPoint = smoothSurfacePoint(corners, normals, weights, hit.p);
    ctx.smoothNormal = hit.n;
  }
  hit.uvw = v0.uv * w0 + v1.uv * w1 + v2.uv * w2;
  hit.delta = estimateDelta(g, gn, v0.uv, v1.uv, v2.uv, hit.p, rd);
  {
    HitData frame;
    frame.tangent = v0.t * w0 + v1.t * w1 + v2.t * w2;
    frame.binormal = v0.b * w0 + v1.b * w1 + v2.b * w2;
    RenderGetTangents(&frame, hit.p, hit.n, hit.gn, hit.tangent, hit.binormal);
  }
  hit.hasObject = 1;
  hit.object = &part.record;
  hit.polygon = shape.polygons[std::size_t(rh.tri)];
  hit.transparency = Vector(1.0);
  hit.alpha = 1.0;
  hit.normalBumped = hit.n;
  hit.normalShading = hit.n;
  hit.multipass = ctx.FreshRecord();
  hit.renderer = &ctx;
}

// The first surface a camera ray met, for the video posts' sample calls.
struct FirstSurface {
  bool hit = false;
  bool seeThrough = false;
  Vector p, n;
};

// One camera ray through every surface it meets until it is covered (front to back).
void traceSample(ThreadContext& ctx, const CameraRay& ray, const Differentials& rd, double* layerSums, Vector& color,
                 double& alpha, FirstSurface* first = nullptr) {
  const Scene& s = *ctx.scene;
  const Vector o = ray.origin, d = ray.direction;
  double tmin = 0.0, through = 1.0;
  Vector sum;
  for (Int32 layer = 0; layer < kMaxLayers && through > 0.0; ++layer) {
    RayHit rh;
    if (!s.Closest(o, d, tmin, kInf, rh)) break;
    tmin = rh.t + 1e-9 * (1.0 + rh.t);
    const Part& part = s.parts[std::size_t(rh.part)];
    HitData hit;
    fillHit(ctx, o, d, rh, rd, hit);

    double coverage = 1.0;
    Vector c;
    if (part.mode == SHADE_PLUGIN) {
      Node* node = part.record.material;
      MaterialData* m = part.data;
      const UInt32 f = part.flags;
      if (f & MATERIALRENDER_PREPARE) m->PrepareHit(node, &hit);
      double opacity = 1.0;
      if (f & MATERIALRENDER_OPACITY) {
        m->GetOpacity(node, &hit);
        opacity = hit.alpha;
      }
      if (!(opacity > 0.0)) {
        coverage = 0.0;  // not there at all: the ray goes on behind it
      } else {
        if (f & MATERIALRENDER_NORMAL) m->AdjustNormal(node, &hit);
        m->ShadeHit(node, &hit);
        c = hit.color;
        if (f & MATERIALRENDER_OPACITY) {
          m->GetTransparency(node, &hit);
          coverage = hit.alpha;
        }
      }
    } else {
      c = shadeDefault(s, hit, part);
    }
    if (std::isnan(coverage)) coverage = 1.0;
    coverage = std::clamp(coverage, 0.0, 1.0);
    // The normal as shaded (a material may have bent it), as the viewport's normal layer holds it.
    if (first && layer == 0) *first = {true, coverage < 1.0, hit.p, hit.normalShading};
    if (coverage > 0.0) {
      const double weight = through * coverage;
      sum = sum + c * weight;
      if (layerSums) ctx.Accumulate(weight, layerSums);
      through *= 1.0 - coverage;
    }
  }
  color = sum + s.background * through;
  alpha = 1.0 - through;
}

// The camera's ray through pixel position (px, py) from the top-left corner.
void cameraRayAt(const Scene& s, double px, double py, Vector& origin, Vector& direction) {
  const double x = (2.0 * px / s.width - 1.0) / s.fx;
  const double y = (1.0 - 2.0 * py / s.height) / s.fy;
  origin = s.eye;
  direction = normalized(s.axisX * x + s.axisY * y + s.axisZ, s.axisZ);
}

void cameraRay(const Scene& s, double px, double py, CameraRay& ray) {
  ray = CameraRay();
  cameraRayAt(s, px, py, ray.origin, ray.direction);
  cameraRayAt(s, px + 1.0, py, ray.originX, ray.directionX);
  cameraRayAt(s, px, py + 1.0, ray.originY, ray.directionY);
  cameraRayAt(s, px + 1.0, py + 1.0, ray.originXY, ray.directionXY);
}

// Fixed sub-pixel positions: the pixel's centre for one sample, else a Hammersley set.
void samplePosition(Int32 index, Int32 count, double& sx, double& sy) {
  if (count <= 1) {
    sx = sy = 0.5;
    return;
  }
  double inverse = 0.0, f = 0.5;
  for (UInt32 i = UInt32(index); i; i >>= 1, f *= 0.5)
    if (i & 1u) inverse += f;
  sx = (index + 0.5) / count;
  sy = std::fmod(inverse + 0.5 / count, 1.0);
}

// The image and layer values of rendered rows, written by the workers (one row each).
struct Frame {
  std::vector<float> color;               // RGBA per pixel
  std::vector<std::vector<float>> layers; // RGB per pixel
  // `color` is cleared while the render threads begin; the rows they finish before it is
  // ready wait in `early` (uninitialised, as large as `color`), marked in `staged`.
  std::atomic<bool> ready{false};
  std::unique_ptr<float[]> early;
  std::vector<UInt8> staged;  // per row
};

// The video posts' look at a composited sample (its colour and alpha may change) before it
// joins its pixel. The user layers' channels are the sample's own sums.
void processSample(ThreadContext& ctx, Int32 x, Int32 y, double subX, double subY, const CameraRay& ray,
                   const FirstSurface& first, Vector& color, double& alpha) {
  const Scene& s = *ctx.scene;
  VideoPostSample sample;
  sample.x = x;
  sample.y = y;
  sample.subX = subX;
  sample.subY = subY;
  sample.color[0] = float(color.x);
  sample.color[1] = float(color.y);
  sample.color[2] = float(color.z);
  sample.color[3] = float(alpha);
  sample.background = s.background;
  if (s.multipass && s.channelCount > 0 && !ctx.sampleSums.empty()) {
    sample.channels = ctx.sampleSums.data() + 3 * (LAYER_FIXED_COUNT + 3 * s.lights.size());
    sample.channelCount = s.channelCount;
  }
  sample.hit = first.hit;
  sample.seeThrough = first.seeThrough;
  sample.rayOrigin = ray.origin;
  sample.rayDirection = ray.direction;
  sample.p = first.p;
  sample.n = first.n;
  VideoPostCall call;
  call.state = s.posts;
  call.doc = s.doc;
  call.thread = &ctx;
  sample.call = &call;
  s.posts->Sample(sample);
  color = Vector(sample.color[0], sample.color[1], sample.color[2]);
  alpha = sample.color[3];
}

void renderRow(ThreadContext& ctx, Int32 y, Frame& frame) {
  std::vector<double>& pixelSums = ctx.pixelSums;
  std::vector<double>& sampleSums = ctx.sampleSums;
  const Scene& s = *ctx.scene;
  const std::size_t layerCount = s.multipass ? s.layerNames.size() : 0;
  const bool ready = frame.ready.load(std::memory_order_acquire);
  float* const target = ready ? frame.color.data() : frame.early.get();
  if (!ready) frame.staged[std::size_t(y)] = 1;
  for (Int32 x = s.x0; x < s.x1; ++x) {
    Vector color;
    double alpha = 0.0;
    bool covered = false;
    std::fill(pixelSums.begin(), pixelSums.end(), 0.0);
    for (Int32 k = 0; k < s.samples; ++k) {
      double sx, sy;
      samplePosition(k, s.samples, sx, sy);
      const double px = x + sx, py = y + sy;
      CameraRay ray;
      cameraRay(s, px, py, ray);
      if (s.cameraHook.data) {
        CameraRay own = ray;
        if (s.cameraHook.data->ComputeCameraRay(s.cameraHook.node, &own, px, py)) ray = own;
      }
      // Traced with unit directions, so distances and offsets mean the same for every ray.
      ray.direction = normalized(ray.direction, Vector());
      Differentials rd{ray.originX, normalized(ray.directionX, ray.direction), ray.originY,
                       normalized(ray.directionY, ray.direction)};
      Vector c;
      double a = 0.0;
      if (layerCount) std::fill(sampleSums.begin(), sampleSums.end(), 0.0);
      FirstSurface first;
      if (ray.direction == Vector()) {
        c = s.background;
      } else {
        traceSample(ctx, ray, rd, layerCount ? sampleSums.data() : nullptr, c, a, s.posts ? &first : nullptr);
      }
      if (s.posts) processSample(ctx, x, y, sx - 0.5, sy - 0.5, ray, first, c, a);
      color = color + c;
      alpha += a;
      covered = covered || a > 0.0;
      for (std::size_t i = 0; i < sampleSums.size() && layerCount; ++i) pixelSums[i] += sampleSums[i];
    }
    const double inv = 1.0 / s.samples;
    const std::size_t at = std::size_t(y) * std::size_t(s.width) + std::size_t(x);
    float* px = target + 4 * at;
    px[0] = float(color.x * inv);
    px[1] = float(color.y * inv);
    px[2] = float(color.z * inv);
    // Without an alpha channel the pixel is still marked where anything covers it: a
    // hard mask instead of the coverage.
    px[3] = s.alpha ? float(alpha * inv) : covered ? 1.0f : 0.0f;
    for (std::size_t l = 0; l < layerCount; ++l) {
      float* lp = frame.layers[l].data() + 3 * at;
      for (int c = 0; c < 3; ++c) lp[c] = float(pixelSums[3 * l + std::size_t(c)] * inv);
    }
  }
}

// Closes the video posts on every way out; a finished image closes them itself first.
struct ClosePosts {
  VideoPostRenderState* posts = nullptr;
  ~ClosePosts() {
    if (posts) posts->Close(RENDERRESULT_STOPPED);
  }
};

// What the posts' calls read of the render, then the opening calls.
void openPosts(Scene& s, Node* camera, const std::atomic<bool>* stop) {
  VideoPostRenderState& p = *s.posts;
  p.stop = stop;
  p.image = {s.width, s.height, s.x0, s.y0, s.x1 - 1, s.y1 - 1};
  p.camera = {camera, RENDER_CAMERA_NEAR, RENDER_CAMERA_FAR};
  const Scene* scene = &s;
  p.cameraRay = [scene](Int32 x, Int32 y, Vector& origin, Vector& direction) {
    if (x < 0 || y < 0 || x >= scene->width || y >= scene->height) return false;
    cameraRayAt(*scene, x + 0.5, y + 0.5, origin, direction);
    return true;
  };
  SharedWork* setup = &s.setup;
  p.castRay = [scene, setup](void* thread, const Vector& o, const Vector& d, double tmin, double tmax,
                             RayCastHit& out) {
    RayHit rh;
    const Vector dir = normalized(d, Vector());
    if (dir == Vector()) return false;
    setup->Finish();  // the posts may cast before the render threads have finished the scene
    if (!scene->Closest(o, dir, tmin, tmax, rh)) return false;
    auto* ctx = static_cast<ThreadContext*>(thread);
    const Part& part = scene->parts[std::size_t(rh.part)];
    HitData hit;
    if (ctx && ctx->magic == kContextMagic) {
      fillHit(*ctx, o, dir, rh, Differentials{o, dir, o, dir}, hit);
      if (part.mode == SHADE_PLUGIN && (part.flags & MATERIALRENDER_OPACITY)) {
        if (part.flags & MATERIALRENDER_PREPARE) part.data->PrepareHit(part.record.material, &hit);
        part.data->GetOpacity(part.record.material, &hit);
      }
    } else {
      const Shape& shape = *scene->shapes[std::size_t(part.shape)];
      const Int32* c = shape.corners.data() + 3 * std::size_t(rh.tri);
      hit.p = o + dir * rh.t;
      hit.n = geometricNormal(worldTriangle(part, shape, rh.tri), part.normals.Apply(shape.normals[std::size_t(c[0])]),
                              part.normals.Apply(shape.normals[std::size_t(c[1])]),
                              part.normals.Apply(shape.normals[std::size_t(c[2])]));
    }
    out.p = hit.p;
    out.n = hit.n;
    out.t = rh.t;
    out.opacity = std::isnan(hit.alpha) ? 1.0 : std::clamp(hit.alpha, 0.0, 1.0);
    out.seeThrough = Vector(1.0 - out.opacity);
    return true;
  };
  p.Open();
}

// Materials and shaders prepared for this render, let go on every way out.
struct Prepared {
  std::vector<std::pair<Node*, MaterialData*>> begun;
  std::vector<Node*> shaders;
  ~Prepared() {
    for (auto& [node, data] : begun) data->EndRender(node);
    for (Node* shader : shaders) ShaderFreeRender(shader);
  }
};

// The channels a render keeps of those asked for: each is a value per pixel in the
// layers, so the image's size bounds them as it bounds one bitmap.
Int32 multipassChannels(Int32 asked, Int32 width, Int32 height) {
  const Int64 fit = Bitmap::kMaxPixels / (Int64(width) * Int64(height));
  const Int32 most = Int32(std::min<Int64>(RENDER_MAX_MULTIPASS_CHANNELS, fit));
  if (asked <= most) return std::max(asked, 0);
  ConsolePrint("Render: " + std::to_string(asked) + " multipass channels asked for, " + std::to_string(most) +
               " kept (the most a " + std::to_string(width) + " x " + std::to_string(height) + " render keeps)");
  return most;
}

Int32 resolveThreads(const RenderOptions& options, const Container* rs) {
  Int32 n = options.threads;
  if (n < 0) n = rs ? rs->GetInt32(RENDER_THREADS, 0) : 0;
  if (n <= 0) n = Int32(std::thread::hardware_concurrency());
  return std::clamp(n, 1, RENDER_MAX_THREADS);
}

// When the render's workers start and end, for its serial parts.
struct WorkerSpan {
  std::chrono::steady_clock::time_point started, ended;
  bool ran = false;
};

}  // namespace

bool MultipassOutputOn(const Node* renderSettings) {
  if (!renderSettings) return false;
  const Container& bc = renderSettings->GetDataInstance();
  if (bc.GetInt32(RENDER_MULTIPASS_ALWAYS, 0) != 0) return true;
  if (!bc.GetBool(RENDER_MULTIPASS, false)) return false;
  for (const Node* vp : renderSettings->Children())
    if (vp->GetType() == TYPE_MULTIPASS_VIDEOPOST && !vp->GetBit(NBIT_DISABLED) &&
        vp->GetDataInstance().GetInt32(MULTIPASSPOST_KIND, 0) == MULTIPASSPOST_KIND_MULTIPASS)
      return true;
  return false;
}

namespace {

Int32 render(Document* doc, const RenderOptions& options, RenderOutput& out, WorkerSpan& span, Building& building) {
  Bitmap::Free(out.color);
  for (RenderLayer& layer : out.layers) Bitmap::Free(layer.image);
  out.layers.clear();
  out.threads = 0;
  if (!doc) return RENDERRESULT_NOCAMERA;

  Node* rsNode = doc->GetActiveRenderSettings();
  const Container empty;
  const Container& rs = rsNode ? rsNode->GetDataInstance() : empty;
  Scene s;
  s.doc = doc;
  s.width = rs.GetInt32(RENDER_WIDTH, DEFAULT_RENDER_WIDTH);
  s.height = rs.GetInt32(RENDER_HEIGHT, DEFAULT_RENDER_HEIGHT);
  if (s.width < 1 || s.height < 1 || s.width > kMaxSide || s.height > kMaxSide ||
      Int64(s.width) * Int64(s.height) > Bitmap::kMaxPixels)
    return RENDERRESULT_BADSIZE;
  Node* camera = View::FindCamera(doc);
  if (!camera) return RENDERRESULT_NOCAMERA;

  s.samples = std::clamp(rs.GetInt32(RENDER_SAMPLES, DEFAULT_RENDER_SAMPLES), 1, RENDER_MAX_SAMPLES);
  s.alpha = rs.GetBool(RENDER_ALPHA, false);
  s.multipass = MultipassOutputOn(rsNode);
  if (s.multipass) s.channelCount = multipassChannels(rs.GetInt32(RENDER_MULTIPASS_CHANNELS, 0), s.width, s.height);
  s.background = rs.GetVector(RENDER_BACKGROUND, DEFAULT_RENDER_BACKGROUND);
  s.x0 = 0, s.y0 = 0, s.x1 = s.width, s.y1 = s.height;
  if (rs.GetBool(RENDER_REGION, false)) {
    s.x0 = std::clamp(rs.GetInt32(RENDER_REGION_LEFT, 0), 0, s.width);
    s.y0 = std::clamp(rs.GetInt32(RENDER_REGION_TOP, 0), 0, s.height);
    s.x1 = std::clamp(rs.GetInt32(RENDER_REGION_RIGHT, s.width), s.x0, s.width);
    s.y1 = std::clamp(rs.GetInt32(RENDER_REGION_BOTTOM, s.height), s.y0, s.height);
  }

  // The camera as the viewport sets it up (View::FrameDocument, GetProjectionMatrix).
  double fov = camera->GetDataInstance().GetFloat(CAMERA_FOV, DEFAULT_CAMERA_FOV);
  if (!(fov > 0.0 && fov < 3.14159265358979323846)) fov = DEFAULT_CAMERA_FOV;
  const Matrix cm = camera->GetMg();
  s.eye = cm.off;
  CameraAxes(cm, s.axisX, s.axisY, s.axisZ);
  s.fx = 1.0 / std::tan(fov * 0.5);
  s.fy = s.fx * double(s.width) / double(s.height);

  // Video posts under the active render settings, in order; the first that asks supplies
  // the camera rays.
  if (rsNode) {
    for (Node* vp : rsNode->Children()) {
      if (vp->GetBit(NBIT_DISABLED) || vp->GetKind() != NODEKIND_VIDEOPOST || !vp->GetNodeData()) continue;
      auto* data = static_cast<VideoPostData*>(vp->GetNodeData());
      if ((data->GetRenderFlags(vp) & VIDEOPOSTRENDER_CAMERARAY) && !s.cameraHook.data) s.cameraHook = {vp, data};
    }
  }

  // Video posts that take part prepare first: their user layers widen the channels.
  VideoPostRenderState posts;
  if (posts.Collect(doc, rsNode)) {
    s.posts = &posts;
    if (posts.Prepare(rs, s.width, s.height) && !posts.userLayers.empty()) {
      s.multipass = true;
      const Int32 first = (s.channelCount + 2) / 3 * 3;
      s.channelCount = multipassChannels(first + posts.UserChannelCount(), s.width, s.height);
      posts.PlaceUserLayers(first, s.width, s.height, s.channelCount);
    }
  }
  ClosePosts closing{s.posts};

  // Geometry, then lights (whose object tables follow the parts).
  std::size_t objects = 0;
  ForEachObject(doc, [&](Node* n) { objects += IsHostGeometry(n) && n->IsEnabled() ? 1 : 0; });
  building.what = "the triangles of " + std::to_string(objects) + " objects";
  s.parts.reserve(objects);
  s.top.Reserve(objects);
  {
    IndexedTriangleMesh mesh;
    Shape made;
    ForEachObject(doc, [&](Node* n) {
      if (IsHostGeometry(n) && n->IsEnabled()) addObject(s, n, mesh, made);
    });
  }
  building.what = "the tables of the lights for " + std::to_string(s.parts.size()) + " parts";
  addLights(s);
  // With several render threads, the hierarchies' subtrees are left for them to build
  // side by side as they start.
  building.what = "the hierarchy over " + std::to_string(s.parts.size()) + " parts and " +
                  std::to_string(s.shapes.size()) + " shapes";
  const Int32 threads = resolveThreads(options, rsNode ? &rs : nullptr);
  buildHierarchies(s, threads);
  if (threads == 1) s.setup.Finish();
  nameLayers(s);
  if (s.posts) openPosts(s, camera, options.stop);

  RenderStart start;
  start.doc = doc;
  start.videoPosts = rsNode;
  start.threads = threads;

  // Materials: BeginRender once per plug-in material, in the order parts first use them.
  Prepared prepared;
  struct Started {
    Int32 answer;
    UInt32 flags;
  };
  std::unordered_map<const Node*, Started> starts;  // per plug-in material
  std::unordered_set<const Node*> shadersReady;  // colour shaders prepared
  const Vector plain{VIEWPORT_DEFAULT_COLOR[0], VIEWPORT_DEFAULT_COLOR[1], VIEWPORT_DEFAULT_COLOR[2]};
  for (Part& part : s.parts) {
    part.color = plain;
    Node* mat = part.record.material;
    if (!mat) continue;
    if (mat->GetType() == TYPE_STANDARD_MATERIAL) {
      const Container& bc = mat->GetDataInstance();
      part.color = SrgbToLinear(bc.GetVector(STANDARD_COLOR, DEFAULT_STANDARD_COLOR));  // as the viewport
      if (Node* shader = bc.GetLink(STANDARD_COLOR_SHADER, doc)) {
        const bool ready = shadersReady.count(shader) > 0;
        if (ready || ShaderInitRender(shader, start) == SHADERINIT_OK) {
          if (!ready) {
            prepared.shaders.push_back(shader);
            shadersReady.insert(shader);
          }
          part.colorShader = shader;
        }
      }
      continue;
    }
    if (mat->GetKind() != NODEKIND_MATERIAL || !mat->GetNodeData()) continue;
    auto* data = static_cast<MaterialData*>(mat->GetNodeData());
    auto known = starts.find(mat);
    if (known == starts.end()) {
      const UInt32 f = data->GetRenderFlags(mat);
      const Int32 answer = data->BeginRender(mat, start);
      if (answer == MATERIALINIT_OK) prepared.begun.emplace_back(mat, data);
      if (answer != MATERIALINIT_OK && answer != MATERIALINIT_DEFAULT) {
        ConsolePrint("Render: the material '" + PrintableText(mat->GetName().str()) +
                     "' could not start the render (answer " + std::to_string(answer) + ")");
        return answer == MATERIALINIT_OUTOFMEMORY ? RENDERRESULT_OUTOFMEMORY : RENDERRESULT_MATERIAL;
      }
      known = starts.emplace(mat, Started{answer, f}).first;
    }
    if (known->second.answer == MATERIALINIT_OK) {
      part.mode = SHADE_PLUGIN;
      part.data = data;
      part.flags = known->second.flags;
    }
  }

  building.what = "the picture and its layers (" + std::to_string(s.width) + " x " + std::to_string(s.height) + ")";
  // The picture starts as background, alpha 0. Its memory is taken here and cleared once
  // the render threads have begun (see Frame).
  Frame frame;
  const std::size_t pixels = std::size_t(s.width) * std::size_t(s.height);
  frame.color.reserve(pixels * 4);
  frame.early = std::make_unique_for_overwrite<float[]>(pixels * 4);
  frame.staged.assign(std::size_t(s.height), 0);
  const bool anyColumns = s.x1 > s.x0;
  // The workers write every pixel of the region, so only the pixels around it are
  // filled, and none while the background is the zeros the frame starts with.
  auto clearFrame = [&] {
    frame.color.resize(pixels * 4);
    const float background[4] = {float(s.background.x), float(s.background.y), float(s.background.z), 0.0f};
    const bool zeros = std::all_of(std::begin(background), std::end(background),
                                   [](float c) { return c == 0.0f && !std::signbit(c); });
    for (Int32 y = 0; y < s.height && !zeros; ++y) {
      const bool rendered = anyColumns && y >= s.y0 && y < s.y1;
      for (Int32 x = 0; x < s.width; ++x) {
        if (rendered && x >= s.x0 && x < s.x1) continue;
        float* px = frame.color.data() + 4 * (std::size_t(y) * std::size_t(s.width) + std::size_t(x));
        std::copy(std::begin(background), std::end(background), px);
      }
    }
    frame.ready.store(true, std::memory_order_release);
  };
  const std::size_t layerCount = s.multipass ? s.layerNames.size() : 0;
  if (layerCount) frame.layers.assign(layerCount, std::vector<float>(pixels * 3, 0.0f));

  const Int32 rows = s.y1 - s.y0;
  std::atomic<Int32> nextRow{s.y0};
  std::atomic<Int32> rowsDone{0};
  std::mutex mutex;
  std::condition_variable wake;
  Int32 finished = 0;
  const std::atomic<bool>* stop = options.stop;

  std::vector<ThreadContext> contexts(static_cast<std::size_t>(threads));
  for (Int32 i = 0; i < threads; ++i) contexts[std::size_t(i)].Setup(s, i);
  // What a row cannot have (its records, a material's lists) ends the render as out of
  // memory, never the process: no exception leaves a worker.
  std::atomic<bool> outOfMemory{false};
  auto work = [&](Int32 index) {
    ThreadContext& ctx = contexts[std::size_t(index)];
    s.setup.Finish();
    try {
      for (;;) {
        if ((stop && stop->load()) || outOfMemory.load()) break;
        const Int32 y = nextRow.fetch_add(1);
        if (y >= s.y1) break;
        if (anyColumns) renderRow(ctx, y, frame);
        rowsDone.fetch_add(1);
        wake.notify_one();
      }
    } catch (const std::exception&) {
      outOfMemory.store(true);
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++finished;
    wake.notify_one();
  };
  std::vector<std::thread> workers;
  workers.reserve(std::size_t(threads));
  span.started = std::chrono::steady_clock::now();
  span.ran = true;
  for (Int32 i = 0; i < threads; ++i) {
    try {
      workers.emplace_back(work, i);
    } catch (const std::exception&) {
      break;  // fewer threads: the rows are shared out all the same
    }
  }
  const Int32 started = Int32(workers.size());
  try {
    clearFrame();
  } catch (const std::exception&) {
    outOfMemory.store(true);  // the workers stop at their next row
  }
  if (started == 0) work(0);
  // The caller's progress may throw too, while the workers still run.
  auto tell = [&](double fraction) {
    try {
      options.progress(fraction);
    } catch (const std::exception&) {
      outOfMemory.store(true);
    }
  };
  Int32 reported = -1;
  for (;;) {
    bool allDone;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_for(lock, std::chrono::milliseconds(20),
                    [&] { return finished >= started || rowsDone.load() != reported; });
      allDone = finished >= std::max(started, 1);
    }
    const Int32 done = rowsDone.load();
    if (done != reported && done < rows && options.progress) tell(rows > 0 ? double(done) / rows : 0.0);
    reported = done;
    if (allDone) break;
  }
  for (std::thread& t : workers) t.join();
  span.ended = std::chrono::steady_clock::now();
  out.threads = std::max(started, 1);
  if (outOfMemory.load()) {
    building.what = "the rows of the picture (" + std::to_string(s.width) + " x " + std::to_string(s.height) + ")";
    throw std::bad_alloc();  // every worker has ended: the caller's answer and line
  }

  if (rowsDone.load() < rows) return RENDERRESULT_STOPPED;
  for (Int32 y = s.y0; y < s.y1; ++y) {
    if (!frame.staged[std::size_t(y)]) continue;
    const std::size_t from = 4 * (std::size_t(y) * std::size_t(s.width) + std::size_t(s.x0));
    const std::size_t to = from + 4 * std::size_t(s.x1 - s.x0);
    std::copy(frame.early.get() + from, frame.early.get() + to, frame.color.data() + from);
  }
  frame.early.reset();

  if (s.posts) {
    // The posts finish the image in the frame's own rows; the user layers are the
    // channel layers that carry their names.
    posts.color = RenderBuffer{s.width, s.height, 4, 0, &frame.color, "color"};
    const std::size_t firstChannelLayer = LAYER_FIXED_COUNT + 3 * s.lights.size();
    for (std::size_t i = 0; i < posts.userLayers.size() && i < posts.userBuffers.size(); ++i) {
      const std::size_t l = firstChannelLayer + std::size_t(posts.userLayers[i].firstChannel / 3);
      if (posts.userBuffers[i].channels == 0 || l >= layerCount) continue;
      s.layerNames[l] = posts.userLayers[i].name;
      posts.userBuffers[i].pixels = &frame.layers[l];
    }
    closing.posts = nullptr;
    posts.Close(RENDERRESULT_OK);
  }

  // The rows become the bitmaps as they are: the picture and its layers are held once.
  Bitmap* color = HostInternals::adoptPixels(s.width, s.height, 128, frame.color);
  if (!color) return RENDERRESULT_OUTOFMEMORY;
  std::vector<RenderLayer> layers;
  for (std::size_t l = 0; l < layerCount; ++l) {
    RenderLayer layer;
    layer.name = s.layerNames[l];
    for (std::size_t i = 0; i < posts.userLayers.size() && i < posts.userBuffers.size(); ++i) {
      const RenderBuffer& b = posts.userBuffers[i];
      if (b.pixels != &frame.layers[l]) continue;
      layer.user = true;
      layer.mode = b.mode;
      layer.visible = b.visible;
    }
    layer.image = HostInternals::adoptPixels(s.width, s.height, 96, frame.layers[l]);
    if (!layer.image) {
      Bitmap::Free(color);
      for (RenderLayer& made : layers) Bitmap::Free(made.image);
      return RENDERRESULT_OUTOFMEMORY;
    }
    layers.push_back(std::move(layer));
  }
  out.color = color;
  out.layers = std::move(layers);
  if (options.progress) options.progress(1.0);
  return RENDERRESULT_OK;
}

}  // namespace

// ---- Render services ----

Int32 RenderThreadIndex(const HitData* hit) {
  if (const testing::HitScript* script = scriptOf(hit)) return script->thread;
  const ThreadContext* c = contextOf(hit);
  return c ? c->thread : 0;
}

Int32 RenderThreadCount(const RenderStart& start) { return std::max(start.threads, 1); }

void RenderGetTangents(const HitData* hit, const Vector&, const Vector& n, const Vector& gn, Vector& tangent,
                       Vector& binormal) {
  const Vector normal = normalized(n, normalized(gn, {0, 1, 0}));
  const Vector t0 = hit ? hit->tangent : Vector(), b0 = hit ? hit->binormal : Vector();
  tangent = normalized(t0 - normal * dot(normal, t0), Vector());
  if (tangent == Vector()) {
    // No usable tangent: take one across the binormal, else any.
    const Vector across = cross(b0, normal);
    tangent = normalized(across, anyPerpendicular(normal));
  }
  binormal = normalized(b0 - normal * dot(normal, b0) - tangent * dot(tangent, b0), Vector());
  if (binormal == Vector()) binormal = cross(normal, tangent);
}

Int32 RenderLightCount(const HitData* hit) {
  if (const testing::HitScript* script = scriptOf(hit)) return Int32(script->lights.size());
  const ThreadContext* c = contextOf(hit);
  return c ? Int32(c->scene->lights.size()) : 0;
}

const RenderLight* RenderGetLight(const HitData* hit, Int32 index) {
  if (index < 0) return nullptr;
  if (const testing::HitScript* script = scriptOf(hit))
    return index < Int32(script->lights.size()) ? &script->lights[std::size_t(index)] : nullptr;
  const ThreadContext* c = contextOf(hit);
  return c && index < Int32(c->scene->lights.size()) ? &c->scene->lights[std::size_t(index)] : nullptr;
}

bool RenderIlluminate(const HitData* hit, const RenderLight* light, const Vector& p, Vector& color,
                      Vector& towardsLight, Int32 flags) {
  color = Vector();
  towardsLight = Vector();
  if (!light) return false;
  double distance = 0.0, strength = 0.0;
  const bool arrives = lightArrives(*light, p, towardsLight, distance, strength);
  if (!arrives || (objectFlagsFor(*light, hit) & LIGHTOBJECT_NO_ILLUMINATION)) return false;
  color = light->color * strength;
  if (!(flags & ILLUMINATE_UNSHADOWED)) color = shadowed(color, shadowOf(hit, light, p), light->shadowColor);
  return true;
}

Vector RenderLightShadow(const HitData* hit, const RenderLight* light, const Vector& p, Int32) {
  return shadowOf(hit, light, p);
}

Int32 RenderDocument(Document* doc, const RenderOptions& options, RenderOutput& out) {
  const RenderRunningScope running;  // background work waits while a render runs
  const auto begun = std::chrono::steady_clock::now();
  WorkerSpan span;
  Building building;
  Int32 answer = RENDERRESULT_OUTOFMEMORY;
  try {
    answer = render(doc, options, out, span, building);
  } catch (const std::bad_alloc&) {
    // The answer stays OUTOFMEMORY; the console says what did not fit.
    ConsolePrint("Render: out of memory building " + building.what);
  }
  // Taken here, so that the materials' EndRender (as render's scope ends) counts.
  const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
  out.setupSeconds = span.ran ? seconds(begun, span.started) : 0.0;
  out.finishSeconds = span.ran ? seconds(span.ended, std::chrono::steady_clock::now()) : 0.0;
  return answer;
}

namespace testing {
void AttachHitScript(HitData* hit, const HitScript* script) {
  if (!hit) return;
  hit->renderer = script ? reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(script) | 1u) : nullptr;
}
}  // namespace testing

}  // namespace hk
