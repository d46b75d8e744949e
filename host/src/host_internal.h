// Pieces of the host runtime that its source files share and nothing else sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/node.h"

namespace hk {

class Bitmap;
class Document;
class Node;

NodeKind HostNodeKind(Int32 type);
// Sends one event to the installed background handler of the class; 0 when there is none.
Int32 SendBackgroundEvent(Int32 classId, Int32 event, Int32 flags);

// The 8-bit sRGB codes of `pixels` linear pixels of `channels` floats each (alpha
// dropped) into 3 bytes per pixel: what EncodeSrgbPicture stores, without its curve per value.
void EncodeSrgbBytes(const float* px, std::size_t pixels, Int32 channels, std::uint8_t* rgb);
// Red, green and blue of RGBA float pixels decoded from sRGB, alpha kept: a 16-bit picture
// goes up to GL linear, as GL has no 16-bit sRGB format.
void DecodeSrgbRgba(float* rgba, std::size_t pixels);
// Whether a bitmap's bits are those of a 16-bit picture (48 RGB, 64 RGBA).
inline bool IsSixteenBit(Int32 bits) { return bits == 48 || bits == 64; }

const char* glslTypeName(Int32 type);  // GLSL spelling of a GLSLTYPE_* code, or null
// Compiles both stages and links them; bindLocations runs on the new program before the
// link. 0 on failure, with "vertex stage: ...", "fragment stage: ..." or "link: ..." in error.
unsigned int BuildGLProgram(const char* vertexSource, const char* fragmentSource,
                            const std::function<void(unsigned int program)>& bindLocations, std::string& error);  // 0 for a type the host does not make itself

// The viewport's texture of (material, texture index), shared by material programs'
// uploads and the host's own drawing (matshader.cpp): made anew from bitmap() only when
// identity or version differ from what it holds (an empty or missing bitmap leaves the
// old texture). 0 when there is none; `taken`: it now holds that identity and version.
unsigned int MaterialTexture(Node* material, Int32 textureIndex, UInt64 identity, Int32 version,
                             const std::function<const Bitmap*()>& bitmap, UInt32 flags, Int32 anisotropy,
                             Int32 maxSize, bool* taken);

// Frees the material programs (their private data through the plug-in's code) and the
// uploaded textures in the viewport context, where there are any: before the plug-in ends.
void FreeMaterialProgramsOfPlugin();

// Deletes the video posts' frame copies and geometry (the viewport context current).
void FreeVideoPostResources();

// What the viewport and the CPU renderer read from a document alike (render_shared.cpp).
// Orthonormal camera axes (+Z the view, +Y up, +X right) from a matrix that may carry
// scale or slight shear.
void CameraAxes(const Matrix& cameraMg, Vector& x, Vector& y, Vector& z);
// Spheres, planes, boxes and polygon objects: what the host draws and renders itself.
bool IsHostGeometry(const Node* n);
// Every object, depth first in document order.
void ForEachObject(const Document* doc, const std::function<void(Node*)>& fn);
// A light object as both light it: LIGHT_TYPE_* (unknown types as point), colour x
// brightness, position, direction of travel (its +Z, unit), shadow switch.
struct HostLight {
  Node* object = nullptr;
  Int32 type = 0;
  Vector color, position, direction;
  bool shadow = false;
  Vector shadowColor;  // LIGHT_SHADOW_COLOR
};
HostLight ReadLight(Node* light);
// An object's texture-tag parts in drawing order: null (the untagged rest) first when no
// tag without restriction covers the whole object, then every texture tag; where parts
// overlap, the later one shows.
std::vector<const Node*> TextureTagParts(const Node* object);

// An object's surface as BuildTriangleMesh makes it, each vertex held once: corners
// 3k, 3k + 1, 3k + 2 name the vertices of triangle k. Triangles that share a vertex (a
// sphere's) carry exactly the values each would have of its own.
// A sphere's positions are those of the unit sphere, and `scale` its radius: every sphere
// of the host's detail then has the same vertices, and the renderer shares them.
struct IndexedTriangleMesh {
  std::vector<Vector> positions, normals, uvs, tangents, binormals;  // per vertex
  std::vector<Int32> corners;                                        // 3 per triangle
  std::vector<Int32> polygons;                                       // per triangle
  Vector scale{1.0, 1.0, 1.0};  // the object's points are positions x scale, axis by axis
};
bool BuildIndexedTriangleMesh(const Node* object, IndexedTriangleMesh& out, const Node* textureTag);
// The most vertices and triangles BuildIndexedTriangleMesh makes of the object under any
// texture tag.
struct MeshBound {
  Int32 vertices = 0, triangles = 0;
};
MeshBound MeshBoundOf(const Node* object);

class HostInternals {
 public:
  // The document's list that a top-level node of n's kind stands in (n need not be in it).
  static std::vector<Node*>* topLevelList(Document* doc, const Node* n);
  static void forgetDocument(Document* doc);  // the host's document list drops it
  static void resetRegistry();                // registrations, icons
  static void resetServices();                // records, handlers, documents, settings
  static void resetMenus();                   // the host's menus as they come
  static bool viewportContextExists();        // made already (asking never makes it)
  // A new tracked bitmap that takes over w * h pixels of `bits` (96 or 128) without a
  // copy; null (pixels untouched) when the sizes do not match or memory runs out.
  // A failed image load says once on the console which file and why ("Image: cannot load
  // <file>: <why>"), until that file loads again; an empty `why` is a load that worked.
  static void noteImageLoad(const std::string& path, const std::string& why);
  // Loads the image of one of the host's shaders and holds its values to 0 ..
  // IMAGE_VALUE_MAX (+inf to the top, 0 for one that is not a number). When any changed, the console says
  // so, naming the file, once per file and count ("Image: <file> holds <n> values ...").
  static Int32 loadHeldImage(Bitmap& bmp, const Filename& fn);
  static void noteImageHeld(const std::string& path, std::size_t held);  // 0: the file loaded clean
  static std::size_t consoleLineCount();  // lines printed so far (render threads may print)
  static Bitmap* adoptPixels(Int32 w, Int32 h, Int32 bits, std::vector<float>& pixels);
  static void dropUndo(Document* doc);        // the document's undo steps go, with the nodes they own
  static void noteCoreMessage(Int32 id, const Container& message);  // the interface reacts (gui.cpp)
};

}  // namespace hk
