// Triangles of the host's objects: sizes, texture coordinates, tangent frames that
// follow the coordinates, polygon selections and the texture tag's tiling.
#include "hostkit/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/material.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/shader.h"
#include "hostkit/viewport.h"
#include "test_support.h"

namespace {

using hk::Int32;
using hk::Matrix;
using hk::Node;
using hk::Vector;

double Dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Len(const Vector& a) { return std::sqrt(Dot(a, a)); }

// Every vertex frame is orthonormal, and the tangent and binormal point where the
// texture coordinates grow across their triangle.
void ExpectFramesFollowCoordinates(const hk::TriangleMesh& m) {
  ASSERT_EQ(m.positions.size(), size_t(3 * m.TriangleCount()));
  for (Int32 t = 0; t < m.TriangleCount(); ++t) {
    const size_t a = 3 * size_t(t);
    const Vector e1 = m.positions[a + 1] - m.positions[a], e2 = m.positions[a + 2] - m.positions[a];
    const double du1 = m.uvs[a + 1].x - m.uvs[a].x, dv1 = m.uvs[a + 1].y - m.uvs[a].y;
    const double du2 = m.uvs[a + 2].x - m.uvs[a].x, dv2 = m.uvs[a + 2].y - m.uvs[a].y;
    const double r = du1 * dv2 - du2 * dv1;
    ASSERT_GT(std::fabs(r), 1e-12) << "triangle " << t;
    const Vector dPdu = (e1 * dv2 - e2 * dv1) * (1.0 / r), dPdv = (e2 * du1 - e1 * du2) * (1.0 / r);
    for (size_t k = a; k < a + 3; ++k) {
      EXPECT_NEAR(Len(m.normals[k]), 1.0, 1e-9);
      EXPECT_NEAR(Len(m.tangents[k]), 1.0, 1e-9);
      EXPECT_NEAR(Len(m.binormals[k]), 1.0, 1e-9);
      EXPECT_NEAR(Dot(m.normals[k], m.tangents[k]), 0.0, 1e-9);
      EXPECT_NEAR(Dot(m.normals[k], m.binormals[k]), 0.0, 1e-9);
      EXPECT_GT(Dot(m.tangents[k], dPdu), 0.0) << "triangle " << t;
      EXPECT_GT(Dot(m.binormals[k], dPdv), 0.0) << "triangle " << t;
    }
  }
}

class GeometryTest : public qwtest::HostTest {
 protected:
  void TearDown() override {
    for (Node*& n : made_) Node::Free(n);
    HostTest::TearDown();
  }
  Node* Make(Int32 type) {
    Node* n = Node::Alloc(type, HK_HERE);
    made_.push_back(n);
    return n;
  }
  // Two quads side by side in the XY plane facing -Z, with per-point coordinates.
  Node* TwoQuads() {
    Node* poly = Make(hk::TYPE_POLYGON);
    hk::Container pts, polys, uvs;
    const Vector p[6] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}};
    for (Int32 i = 0; i < 6; ++i) {
      pts.SetVector(i, p[i]);
      uvs.SetVector(i, {p[i].x / 2.0, 1.0 - p[i].y, 0});
    }
    const Int32 q[2][4] = {{0, 1, 4, 3}, {1, 2, 5, 4}};
    for (Int32 i = 0; i < 2; ++i) {
      hk::Container c;
      for (Int32 k = 0; k < 4; ++k) c.SetInt32(k, q[i][k]);
      polys.SetContainer(i, c);
    }
    poly->SetParameter(hk::POLYGON_POINTS, pts);
    poly->SetParameter(hk::POLYGON_POLYS, polys);
    poly->SetParameter(hk::POLYGON_POINT_UVS, uvs);
    return poly;
  }
  Node* Tag(Node* object, const char* restriction, double tilesU = 1, double tilesV = 1, double offU = 0,
            double offV = 0) {
    Node* tag = Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
    tag->SetParameter(hk::TEXTURETAG_RESTRICTION, hk::String(restriction));
    tag->SetParameter(hk::TEXTURETAG_TILES_U, tilesU);
    tag->SetParameter(hk::TEXTURETAG_TILES_V, tilesV);
    tag->SetParameter(hk::TEXTURETAG_OFFSET_U, offU);
    tag->SetParameter(hk::TEXTURETAG_OFFSET_V, offV);
    object->InsertTag(tag);
    return tag;
  }
  Node* Selection(Node* object, const char* name, std::initializer_list<Int32> polygons) {
    Node* sel = Node::Alloc(hk::TYPE_SELECTION_TAG, HK_HERE);
    sel->SetName(name);
    hk::Container list;
    Int32 i = 0;
    for (Int32 p : polygons) list.SetInt32(i++, p);
    sel->SetParameter(hk::SELECTIONTAG_POLYGONS, list);
    object->InsertTag(sel);
    return sel;
  }
  std::vector<Node*> made_;
};

TEST_F(GeometryTest, PrimitivesHaveTheirSizeAndFramesThatFollowTheirCoordinates) {
  struct Case {
    Int32 type;
    Int32 polygons;
    Vector extent;  // half sizes
  };
  const Case cases[] = {
      {hk::TYPE_SPHERE, hk::SPHERE_STACKS * hk::SPHERE_SLICES, {50, 50, 50}},
      {hk::TYPE_PLANE, 1, {30, 0, 20}},
      {hk::TYPE_BOX, 6, {10, 20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    Node* obj = Make(c.type);
    obj->SetParameter(hk::SPHERE_RADIUS, 50.0);
    obj->SetParameter(hk::PLANE_WIDTH, 60.0);
    obj->SetParameter(hk::PLANE_HEIGHT, 40.0);
    obj->SetParameter(hk::BOX_SIZE, Vector(20, 40, 60));
    hk::TriangleMesh m;
    ASSERT_TRUE(hk::BuildTriangleMesh(obj, m));
    Vector hi(-1e9);
    Int32 lastPolygon = -1;
    for (const Vector& p : m.positions) hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    for (Int32 p : m.polygons) lastPolygon = std::max(lastPolygon, p);
    EXPECT_NEAR(hi.x, c.extent.x, 1e-9);
    EXPECT_NEAR(hi.y, c.extent.y, 1e-9);
    EXPECT_NEAR(hi.z, c.extent.z, 1e-9);
    EXPECT_EQ(lastPolygon, c.polygons - 1);
    ExpectFramesFollowCoordinates(m);
    for (size_t k = 0; k < m.positions.size(); ++k) {
      // Normals face out of the primitive.
      if (c.type == hk::TYPE_PLANE) EXPECT_GT(m.normals[k].y, 0.99);
      else EXPECT_GE(Dot(m.normals[k], m.positions[k]), 0.0);
    }
  }
}

TEST_F(GeometryTest, CoordinatesPutAPicturesTopUpAndItsLeftOnTheLeftSeenFromOutside) {
  // Vertex position -> coordinate at chosen corners: v 0 is the top, u 0 the left.
  Node* plane = Make(hk::TYPE_PLANE);
  plane->SetParameter(hk::PLANE_WIDTH, 2.0);
  plane->SetParameter(hk::PLANE_HEIGHT, 2.0);
  hk::TriangleMesh m;
  ASSERT_TRUE(hk::BuildTriangleMesh(plane, m));
  for (size_t k = 0; k < m.positions.size(); ++k) {
    EXPECT_NEAR(m.uvs[k].x, (m.positions[k].x + 1.0) / 2.0, 1e-12);  // u along +X
    EXPECT_NEAR(m.uvs[k].y, (1.0 - m.positions[k].z) / 2.0, 1e-12);  // v along -Z
  }
  Node* box = Make(hk::TYPE_BOX);
  ASSERT_TRUE(hk::BuildTriangleMesh(box, m));
  for (size_t k = 0; k < m.positions.size(); ++k) {
    if (m.normals[k].z < -0.5) {  // the -Z face, seen from the front (camera looking along +Z)
      EXPECT_NEAR(m.uvs[k].x, (m.positions[k].x + 100.0) / 200.0, 1e-12);
      EXPECT_NEAR(m.uvs[k].y, (100.0 - m.positions[k].y) / 200.0, 1e-12);
    }
  }
  Node* sphere = Make(hk::TYPE_SPHERE);
  ASSERT_TRUE(hk::BuildTriangleMesh(sphere, m));
  for (size_t k = 0; k < m.positions.size(); ++k) {
    EXPECT_NEAR(m.uvs[k].y, std::acos(m.positions[k].y / 100.0) / 3.14159265358979323846, 1e-9);
  }
}

TEST_F(GeometryTest, PolygonObjectsTakeCornerCoordinatesBeforePointCoordinates) {
  Node* poly = TwoQuads();
  hk::TriangleMesh m;
  ASSERT_TRUE(hk::BuildTriangleMesh(poly, m));
  ASSERT_EQ(m.TriangleCount(), 4);
  for (size_t k = 0; k < m.positions.size(); ++k) {
    EXPECT_NEAR(m.uvs[k].x, m.positions[k].x / 2.0, 1e-12);
    EXPECT_NEAR(m.uvs[k].y, 1.0 - m.positions[k].y, 1e-12);
  }
  ExpectFramesFollowCoordinates(m);
  EXPECT_NEAR(m.normals[0].z, 1.0, 1e-12);  // (p1 - p0) x (p2 - p0) of corners 0, 1, 4

  // Per-polygon corners win; a triangle's fourth corner repeats its third.
  hk::Container corners, one;
  for (Int32 k = 0; k < 4; ++k) one.SetVector(k, {0.25 * k, 0.5, 0});
  corners.SetContainer(0, one);
  poly->SetParameter(hk::POLYGON_UVS, corners);
  ASSERT_TRUE(hk::BuildTriangleMesh(poly, m));
  EXPECT_NEAR(m.uvs[1].x, 0.25, 1e-12);  // polygon 0, corner 1
  EXPECT_NEAR(m.uvs[5].x, 0.75, 1e-12);  // polygon 0, corner 3 (second triangle 0, 2, 3)
  EXPECT_NEAR(m.uvs[7].x, 1.0, 1e-12);   // polygon 1 has no corners of its own: its point 2's
  EXPECT_NEAR(m.uvs[7].y, 1.0, 1e-12);
}

TEST_F(GeometryTest, TextureTagRestrictsToItsSelectionAndMapsCoordinates) {
  Node* poly = TwoQuads();
  Selection(poly, "Right", {1, 7});  // 7 does not exist and is ignored
  struct Case {
    const char* restriction;
    Int32 triangles;
  };
  const Case cases[] = {{"", 4}, {"Right", 2}, {"Nowhere", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restriction);
    Node* tag = Tag(poly, c.restriction);
    hk::TriangleMesh m;
    ASSERT_TRUE(hk::BuildTriangleMesh(poly, m, tag));
    EXPECT_EQ(m.TriangleCount(), c.triangles);
    for (Int32 p : m.polygons) EXPECT_TRUE(c.restriction[0] == 0 || p == 1);
  }

  Node* box = Make(hk::TYPE_BOX);
  Selection(box, "Top", {2});
  Node* tiled = Tag(box, "Top", 3.0, -2.0, 0.5, 0.25);
  hk::TriangleMesh m;
  ASSERT_TRUE(hk::BuildTriangleMesh(box, m, tiled));
  ASSERT_EQ(m.TriangleCount(), 2);
  for (size_t k = 0; k < m.positions.size(); ++k) {
    EXPECT_GT(m.normals[k].y, 0.99);
    const double u = (m.positions[k].x + 100.0) / 200.0, v = (100.0 - m.positions[k].z) / 200.0;
    EXPECT_NEAR(m.uvs[k].x, u * 3.0 + 0.5, 1e-12);
    EXPECT_NEAR(m.uvs[k].y, v * -2.0 + 0.25, 1e-12);
  }
  ExpectFramesFollowCoordinates(m);  // a negative tile count turns the binormal round

  tiled->SetParameter(hk::TEXTURETAG_TILE, Int32(0));  // tiles off: offsets only
  ASSERT_TRUE(hk::BuildTriangleMesh(box, m, tiled));
  for (size_t k = 0; k < m.positions.size(); ++k)
    EXPECT_NEAR(m.uvs[k].x, (m.positions[k].x + 100.0) / 200.0 + 0.5, 1e-12);
}

TEST_F(GeometryTest, SphereFramesFollowTiledCoordinates) {
  Node* sphere = Make(hk::TYPE_SPHERE);
  Node* tag = Tag(sphere, "", -2.0, 3.0);
  hk::TriangleMesh m;
  ASSERT_TRUE(hk::BuildTriangleMesh(sphere, m, tag));
  ExpectFramesFollowCoordinates(m);
}

TEST_F(GeometryTest, OtherObjectsAndBrokenPolygonsGiveNoTriangles) {
  hk::TriangleMesh m;
  EXPECT_FALSE(hk::BuildTriangleMesh(Make(hk::TYPE_LIGHT), m));
  EXPECT_FALSE(hk::BuildTriangleMesh(nullptr, m));
  Node* poly = TwoQuads();
  hk::Container polys;
  hk::Container bad, flat;
  for (Int32 k = 0; k < 3; ++k) bad.SetInt32(k, k == 2 ? 9 : k);  // index past the points
  for (Int32 k = 0; k < 3; ++k) flat.SetInt32(k, k);                // three points on a line
  polys.SetContainer(0, bad);
  polys.SetContainer(1, flat);
  poly->SetParameter(hk::POLYGON_POLYS, polys);
  ASSERT_TRUE(hk::BuildTriangleMesh(poly, m));
  EXPECT_EQ(m.TriangleCount(), 0);
}

// The viewport draws each texture tag's part in its material's colour: a later tag
// covers an earlier one on its selection, and a colour shader linked by the standard
// material gives the colour.
TEST_F(GeometryTest, ViewportDrawsEachTextureTagOnItsSelection) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  Node* poly = TwoQuads();
  made_.pop_back();  // the document owns it now
  doc->InsertObject(poly);
  Selection(poly, "Right", {1});
  auto material = [&](const Vector& color, Node** shader) {
    Node* mat = Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
    mat->SetParameter(hk::STANDARD_COLOR, color);
    doc->InsertMaterial(mat);
    if (shader) {
      *shader = Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
      mat->InsertUnder(*shader);
      mat->SetParameter(hk::STANDARD_COLOR_SHADER, hk::Link(*shader));
    }
    return mat;
  };
  Node* shader = nullptr;
  Node* green = material({0, 1, 0}, nullptr);
  Node* red = material({0, 0, 1}, &shader);  // its shader's colour wins over its own blue
  shader->SetParameter(hk::COLORSHADER_COLOR, Vector(1, 0, 0));
  Tag(poly, "")->SetParameter(hk::TEXTURETAG_MATERIAL, hk::Link(green));
  Node* right = Tag(poly, "Right");
  right->SetParameter(hk::TEXTURETAG_MATERIAL, hk::Link(red));

  hk::View* view = hk::View::Alloc(64, 32, HK_HERE);
  ASSERT_NE(view, nullptr);
  Matrix cam;
  cam.off = {1.0, 0.5, -3.0};  // looking along +Z at the strip x 0..2, y 0..1
  view->SetCamera(cam, 60.0 * 3.14159265358979323846 / 180.0);
  view->SetParameter(hk::VIEWPARAM_SHADING, hk::Data(Int32(hk::VIEWSHADING_FLAT)));
  auto pixel = [&](Int32 x, Int32 y) {
    hk::Bitmap* frame = view->ReadBack(HK_HERE);
    float p[4] = {-1, -1, -1, -1};
    if (frame) frame->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
    hk::Bitmap::Free(frame);
    return Vector(p[0], p[1], p[2]);
  };
  auto expectColor = [](const Vector& got, const Vector& want) {
    EXPECT_NEAR(got.x, want.x, 1.0 / 255.0);
    EXPECT_NEAR(got.y, want.y, 1.0 / 255.0);
    EXPECT_NEAR(got.z, want.z, 1.0 / 255.0);
  };
  ASSERT_TRUE(view->Draw(doc));
  expectColor(pixel(22, 16), {0, 1, 0});  // world x 0.5: left quad, the first tag
  expectColor(pixel(42, 16), {1, 0, 0});  // world x 1.5: the selection, the later tag

  // Restricted alone: the rest of the object shows the default colour.
  Node* first = poly->GetTag(hk::TYPE_TEXTURE_TAG);
  first->Remove();
  Node::Free(first);
  ASSERT_TRUE(view->Draw(doc));
  expectColor(pixel(22, 16), {hk::VIEWPORT_DEFAULT_COLOR[0], hk::VIEWPORT_DEFAULT_COLOR[1], hk::VIEWPORT_DEFAULT_COLOR[2]});
  expectColor(pixel(42, 16), {1, 0, 0});
  hk::View::Free(view);
  hk::Document::Free(doc);
}

}  // namespace
