// What the host offers materials beyond node.h: the preview service and its messages,
// dropping a material onto an object, the idle check, registration details, and the
// shader kinds whose changes reach through a link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {

class Bitmap;
class Document;
class Node;

// ---- Registration ----

// Info flags a material passes at registration; kept in PluginRecord::info, acted on by nothing.
enum : Int32 {
  MATERIALINFO_HIDE_FROM_MENU = 0x10000000,   // listed in no host menu (the plug-in adds its own entries)
  MATERIALINFO_OWN_PREVIEW = 0x20000000,      // draws its own preview picture (MSG_MATERIAL_PREVIEW_RENDER)
};

// Texts the host supplies by number (GetHostText).
enum : Int32 {
  HOSTTEXT_MATERIAL_PREFIX = 1003,  // put before a material plug-in's name; this host answers an empty text
};
HK_API Filename GetHostText(Int32 id);

// ---- Messages the host sends to materials ----

enum : Int32 {
  MSG_MATERIAL_IDLE = 20,                     // the changes of a step are handled (SendMaterialsIdle); no data
  MSG_MATERIAL_DROPPED = 1001069,             // dropped onto an object; data: MaterialDropData
  MSG_MATERIAL_PREVIEW_PARAMETER = 1011143,   // which parameter holds the preview; data: MaterialPreviewParameter
  MSG_MATERIAL_PREVIEW_OPTIONS = 1011147,     // how the preview is shown; data: MaterialPreviewOptions
  MSG_MATERIAL_PREVIEW_RENDER = 1011148,      // draw the preview picture; data: MaterialPreviewRender
};

// The receiver makes the tag that assigns it and stores it in `tag` (owned by the object).
struct MaterialDropData {
  Document* doc = nullptr;
  Node* target = nullptr;
  Node* tag = nullptr;
};
struct MaterialPreviewParameter {
  Int32 id = 0;
};
// Kept by the host, acted on by nothing.
struct MaterialPreviewOptions {
  Int32 enabled = 0;       // 1: the material has a preview
  Int32 sceneChoice = 0;   // 1: a person may choose the preview's object
  Int32 animated = 0;      // 1: the preview moves
  Int32 hostRenders = 0;   // 1: the host renders the preview itself
};
// context null or busy non-zero: nothing is drawn. The receiver draws into target and
// sets result (0 done).
struct MaterialPreviewRender {
  const void* context = nullptr;
  Bitmap* target = nullptr;
  Int32 busy = 0;
  Int32 result = -1;
};

// Sends MSG_MATERIAL_IDLE to every material of the document.
HK_API void SendMaterialsIdle(Document* doc);
// A person drops the material onto the object: MSG_MATERIAL_DROPPED; answers the tag made, or null.
HK_API Node* DropMaterialOnObject(Node* material, Node* object);

// ---- The preview service ----

enum : Int32 { CUSTOMDATA_MATERIAL_PREVIEW = 1011153 };
// The preview value a material keeps in its container. `revision` is the material's
// revision when the value was last asked for: a preview drawn for another one is out of date.
class HK_API MaterialPreviewData : public CustomData {
 public:
  Int32 CustomTypeId() const override { return CUSTOMDATA_MATERIAL_PREVIEW; }
  std::unique_ptr<CustomData> Clone() const override;
  Int32 revision = -1;
  Int32 sceneChoice = 0;
};
// A new preview value into out; false when the host cannot make one.
HK_API bool MakeMaterialPreview(Data& out);
// Reads the node's preview value under id, stamped with the revision; false when it has none.
HK_API bool MaterialPreviewGet(Node* node, Int32 id, Data& out, Int32 revision);
// Stores a preview value under id; false (nothing stored) for any other kind of value.
HK_API bool MaterialPreviewSet(Node* node, Int32 id, const Data& value);

// The host asking a material for its preview picture, as the material manager does:
// MSG_MATERIAL_PREVIEW_PARAMETER, MSG_MATERIAL_PREVIEW_OPTIONS, then
// MSG_MATERIAL_PREVIEW_RENDER with the material's preview value as context into a new
// size x size 8-bit display picture (24 bits). Main thread only (the thread that loaded
// the host): null from any other, for a node that is no material, a size below 1, no
// preview value or a result other than 0, with the reason in `why` when given. The
// caller frees the picture (Bitmap::Free).
HK_API Bitmap* RenderMaterialPreview(Node* material, Int32 size, std::string* why = nullptr);

// ---- Document modes and selections ----

enum : Int32 {
  DOCUMENT_MODE = 1019,          // integer in the document's settings: what a person edits
  DOCUMENT_MODE_POLYGONS = 7,    // polygons
  POLYGON_SELECTION = 93002,     // container on a polygon object: selected polygon indices (any ids, integer values)
  SELECTIONTAG_POLYGONS = 95000, // container on a selection tag: its polygon indices, same form
  TEXTURETAG_PROJECTION = 1004,  // integer on a texture tag: how the material is laid on (its other ids: objects.h)
  PROJECTION_UVW = 6,            // by the object's UV coordinates (the only projection this host draws)
  GETACTIVEOBJECTS_CHILDREN = 1, // selected objects at every depth, not only the top level
};
// The document's objects with NBIT_ACTIVE, depth first in document order.
HK_API std::vector<Node*> GetActiveObjects(Document* doc, Int32 flags);

// ---- The standard material's reflectance layers ----

// A layer's parameters lie in the material's container at ReflectionLayerBase(id) + offset.
enum : Int32 {
  REFLECTIONLAYER_PURPOSE_REFLECTION = 0,  // value of a STANDARD_LAYERS entry
  REFLECTIONLAYER_PURPOSE_SPECULAR = 1,
  REFLECTIONLAYER_DISTRIBUTION = 16,        // integer: REFLECTIONLAYER_GGX
  REFLECTIONLAYER_FRESNEL = 17,             // integer: REFLECTIONLAYER_FRESNEL_*
  REFLECTIONLAYER_METAL = 18,               // bool: a conductor preset
  REFLECTIONLAYER_ROUGHNESS = 32,           // float
  REFLECTIONLAYER_REFLECTION_STRENGTH = 36, // float: strength of a reflection layer
  REFLECTIONLAYER_SPECULAR_STRENGTH = 37,   // float: strength of a specular layer
  REFLECTIONLAYER_ROUGHNESS_SHADER = 40,    // link
  REFLECTIONLAYER_REFLECTION_SHADER = 44,   // link: texture of a reflection layer
  REFLECTIONLAYER_SPECULAR_SHADER = 45,     // link: texture of a specular layer
  REFLECTIONLAYER_COLOR = 65,               // vector, sRGB
  REFLECTIONLAYER_BRIGHTNESS = 66,          // float
  REFLECTIONLAYER_COLOR_SHADER = 67,        // link: the colour's texture
  REFLECTIONLAYER_COLOR_MIXING = 68,        // integer: STANDARD_MIX_* (hostkit/objects.h)
  REFLECTIONLAYER_GGX = 3,
  REFLECTIONLAYER_FRESNEL_DIELECTRIC = 3,
  REFLECTIONLAYER_FRESNEL_CONDUCTOR = 4,
};
inline constexpr Int32 ReflectionLayerBase(Int32 id) { return (id + 1024) * 512; }
inline constexpr Int32 kReflectionLayerSpan = 512;  // offsets of one layer: 0 ... 511
struct ReflectionLayer {
  Int32 id = -1;
  Int32 purpose = REFLECTIONLAYER_PURPOSE_REFLECTION;
};
// The layers of a standard material in order; false past the end or for another node.
HK_API bool GetReflectionLayer(const Node* material, Int32 index, ReflectionLayer* out);
// Indices of the first reflection and the first specular layer, -1 for none.
HK_API void GetPrimaryReflectionLayers(const Node* material, Int32* reflection, Int32* specular);
// Removes every layer with its parameters.
HK_API void ClearReflectionLayers(Node* material);
// Appends a layer under the lowest unused id; false for a node that is no standard material.
HK_API bool AddReflectionLayer(Node* material, Int32 purpose, ReflectionLayer* out);

// ---- Shaders whose output shows another node ----

enum : Int32 {
  TYPE_LINKED_SOURCE_SHADER = 1032171,  // a shader that shows another node's output; no host node of this type
  LINKED_SOURCE_SHADER_LINK = 1000,     // its link to that node
  TYPE_LINKED_SOURCE = 1034656,         // the kind of node it may link; its changes change the shader's output
};

namespace testing {
// While on, MakeMaterialPreview answers false.
HK_API void RefuseMaterialPreview(bool refuse);
}  // namespace testing

}  // namespace hk
