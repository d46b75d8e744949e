// What the viewport and the CPU renderer read from a document alike: the camera's frame,
// which objects are the host's geometry, the light objects and the texture-tag parts, so
// that a final render lines up with the viewport of the same scene.
#include <algorithm>
#include <cmath>

#include "host_internal.h"
#include "hostkit/container.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"

namespace hk {
namespace {

double dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector cross(const Vector& a, const Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vector normalized(const Vector& v, const Vector& fallback) {
  const double l = std::sqrt(dot(v, v));
  return l > 1e-12 ? v * (1.0 / l) : fallback;
}

// A point at most LIGHT_MAX_DISTANCE from the origin, on the line from the origin through p
// (worked out without squaring p, which may overflow); infinite coordinates count as the
// line's direction, and a point without one stays at the origin.
Vector withinReach(const Vector& p) {
  const double most = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
  if (most <= LIGHT_MAX_DISTANCE) {
    if (dot(p, p) <= LIGHT_MAX_DISTANCE * LIGHT_MAX_DISTANCE) return p;
  } else if (!(most > 0.0)) {
    return Vector();  // not a number
  }
  auto along = [&](double c) {
    if (std::isnan(c)) return 0.0;
    if (std::isinf(most)) return std::isinf(c) ? std::copysign(1.0, c) : 0.0;
    return c / most;
  };
  return normalized({along(p.x), along(p.y), along(p.z)}, Vector()) * LIGHT_MAX_DISTANCE;
}

}  // namespace

void CameraAxes(const Matrix& m, Vector& x, Vector& y, Vector& z) {
  z = normalized(m.v3, {0, 0, 1});
  x = normalized(m.v1 - z * dot(z, m.v1), normalized(cross({0, 1, 0}, z), {1, 0, 0}));
  y = normalized(m.v2 - z * dot(z, m.v2) - x * dot(x, m.v2), cross(z, x));
}

bool IsHostGeometry(const Node* n) {
  const Int32 t = n->GetType();
  return t == TYPE_SPHERE || t == TYPE_PLANE || t == TYPE_BOX || t == TYPE_POLYGON;
}

void ForEachObject(const Document* doc, const std::function<void(Node*)>& fn) {
  std::function<void(Node*)> visit = [&](Node* n) {
    fn(n);
    for (Node* c : n->Children()) visit(c);
  };
  for (Node* o : doc->Objects()) visit(o);
}

HostLight ReadLight(Node* light) {
  const Container& bc = light->GetDataInstance();
  const Matrix mg = light->GetMg();
  const Int32 type = bc.GetInt32(LIGHT_TYPE, LIGHT_TYPE_POINT);
  HostLight l;
  l.object = light;
  l.type = type == LIGHT_TYPE_SPOT || type == LIGHT_TYPE_DISTANT ? type : Int32(LIGHT_TYPE_POINT);
  l.color = bc.GetVector(LIGHT_COLOR, DEFAULT_LIGHT_COLOR) * bc.GetFloat(LIGHT_BRIGHTNESS, DEFAULT_LIGHT_BRIGHTNESS);
  l.position = withinReach(mg.off);
  l.direction = normalized(mg.v3, {0, 0, 1});
  l.shadow = bc.GetInt32(LIGHT_SHADOW, 0) != 0;
  l.shadowColor = bc.GetVector(LIGHT_SHADOW_COLOR, DEFAULT_LIGHT_SHADOW_COLOR);
  return l;
}

std::vector<const Node*> TextureTagParts(const Node* object) {
  std::vector<const Node*> parts;
  bool covered = false;
  for (const Node* tag : object->Tags()) {
    if (tag->GetType() != TYPE_TEXTURE_TAG) continue;
    parts.push_back(tag);
    covered = covered || tag->GetDataInstance().GetString(TEXTURETAG_RESTRICTION).IsEmpty();
  }
  if (!covered) parts.insert(parts.begin(), nullptr);
  return parts;
}

}  // namespace hk
