// Plug-in registration and the base classes whose operations the host calls.
#pragma once

#include <vector>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {

class Bitmap;
class Description;
class Document;
class ViewFrame;
class Node;
struct CameraRay;
class VideoPostCall;
struct VideoPostSample;
struct HitData;
struct RenderStart;

// Plug-in kinds.
enum PluginKind : Int32 {
  PLUGIN_MATERIAL = 2,
  PLUGIN_COMMAND = 4,
  PLUGIN_OBJECT = 5,
  PLUGIN_SHADER = 6,
  PLUGIN_TAG = 7,
  PLUGIN_VIDEOPOST = 8,
  PLUGIN_SCENEHOOK = 10,
  PLUGIN_LIBRARY = 17,
  PLUGIN_CUSTOMGUI = 18,
  PLUGIN_PREFS = 35,
};
HK_API const char* PluginKindName(Int32 kind);

// Description flags passed to GetDescription / GetParameter / SetParameter.
enum : UInt32 {
  DESCFLAGS_DESC_LOADED = 1u << 1,        // set by a plug-in that filled the description (bit 2)
  DESCFLAGS_PARAM_SET = 1u << 1,          // set by a plug-in that handled a parameter (bit 2)
  DESCFLAGS_DESC_NEEDDEFAULTVALUE = 0x20, // the host wants default values in the description
};

// The operations the host calls on a node's plug-in data.
class HK_API NodeData {
 public:
  virtual ~NodeData();
  virtual bool Init(Node* node);
  virtual void Free(Node* node);
  virtual bool Message(Node* node, Int32 type, void* data);
  // Base: loads the description resource the plug-in registered.
  virtual bool GetDescription(Node* node, Description* description, UInt32& flags);
  // Base: false, so the host reads or writes the node's container.
  virtual bool GetParameter(Node* node, Int32 id, Data& value, UInt32& flags);
  virtual bool SetParameter(Node* node, Int32 id, const Data& value, UInt32& flags);
  virtual bool GetEnabling(Node* node, Int32 id, const Data& value, UInt32 flags, const Container* itemDescription);
  virtual bool CopyTo(NodeData* dest, const Node* src, Node* dst);

  Node* Get() const { return node_; }

 private:
  friend class Node;
  friend class HostInternals;
  Node* node_ = nullptr;
};

class ExecutionList;
class View;

// Draw passes of the viewport, in the order a frame runs them.
enum : Int32 {
  DRAWPASS_OBJECT = 0,       // objects draw themselves (after the host's own objects)
  DRAWPASS_BEFORE = 1,       // scene hooks, before any object is drawn
  DRAWPASS_BACKGROUND = 16,  // scene hooks, the view background (first of the frame)
};
// Answers of ObjectData::Draw.
enum : Int32 { DRAWRESULT_OK = 1, DRAWRESULT_SKIP = 2 };

class HK_API ObjectData : public NodeData {
 public:
  // Viewport drawing; the viewport's GL context is current.
  virtual Int32 Draw(Node* node, Int32 drawPass, View* view);
  // Asked at every scene evaluation; an object that wants Execute adds itself to the list.
  virtual bool RegisterExecution(Node* node, ExecutionList* list);
  virtual Int32 Execute(Node* node, Document* doc);
  // The generator pass of every evaluation, after the executions. The host's default
  // makes no geometry and answers false.
  virtual bool BuildGeometry(Node* node, Document* doc);
};
class HK_API TagData : public NodeData {};
class HK_API MaterialData : public NodeData {
 public:
  // The viewport's material programs (hostkit/matshader.h): `id` is a HOST_SHADER_PHASE_*,
  // `record` a ViewportShaderRecord. Base: false, the material does not take part and the
  // host draws its objects with its plain material.
  virtual bool ViewportShaderMessage(Node* node, Int32 id, void* record);

  // The CPU renderer (hostkit/render.h). GetRenderFlags: MATERIALRENDER_* bits, base 0.
  // BeginRender runs once before the first ray (MATERIALINIT_*; the base answers
  // MATERIALINIT_DEFAULT, the renderer's default material then shades the parts), EndRender
  // once after the last. The per-hit operations run on every render thread at once, in the
  // order PrepareHit, GetOpacity, AdjustNormal, ShadeHit; GetTransparency when the renderer
  // asks for a hit's opacity again. The bases do nothing.
  virtual UInt32 GetRenderFlags(Node* node);
  virtual Int32 BeginRender(Node* node, const RenderStart& start);
  virtual void EndRender(Node* node);
  virtual void PrepareHit(Node* node, HitData* hit);
  virtual void GetOpacity(Node* node, HitData* hit);
  virtual void AdjustNormal(Node* node, HitData* hit);
  virtual void ShadeHit(Node* node, HitData* hit);
  virtual void GetTransparency(Node* node, HitData* hit);
};
class HK_API ShaderData : public NodeData {};
class HK_API VideoPostData : public NodeData {
 public:
  // VIDEOPOSTRENDER_* bits (hostkit/render.h); base 0.
  virtual Int32 GetRenderFlags(Node* node);
  // With VIDEOPOSTRENDER_CAMERARAY: the ray of pixel position (x, y) (pixels, from the
  // top-left corner); called on every render thread at once. Base: false, the camera's ray.
  virtual bool ComputeCameraRay(Node* node, CameraRay* ray, double x, double y);
  // The viewport (hostkit/videopost.h). PrepareViewport, before a view draws the frame,
  // answers VIDEOPOST_WANTS_* bits (base 0: nothing to draw); DrawViewport, after the
  // plug-in objects, draws over the frame (`color`, `depth`: VIEWBUFFER_* of the frame
  // record) and answers whether it drew. Base: false.
  virtual UInt32 PrepareViewport(Node* node, Document* doc, View* view);
  virtual bool DrawViewport(Node* node, View* view, ViewFrame* frame, Int32 color, Int32 depth, Int32 drawType);
  // The CPU renderer (hostkit/videopost_render.h). AcceptsRenderer: whether the post takes
  // part in renders by that renderer (base: false). The others answer 0 for success.
  virtual bool AcceptsRenderer(Node* node, Int32 renderer);
  virtual Int32 PrepareRenderBuffers(Node* node, VideoPostCall* call);
  virtual Int32 ExecuteRender(Node* node, VideoPostCall* call);
  virtual void ProcessSample(Node* node, VideoPostSample* sample);
};
class HK_API SceneHookData : public NodeData {
 public:
  // Viewport drawing at the scene-hook passes; the viewport's GL context is current.
  virtual bool Draw(Node* node, Document* doc, View* view, Int32 drawPass, Int32 flags);
  // Runs at every scene evaluation at the priority the hook registered with.
  virtual Int32 Execute(Node* node, Document* doc, Int32 flags);
};

// A page of the host's preferences dialog.
class HK_API PrefsDialogObject : public NodeData {
 public:
  // Writes the default of one parameter into the description (with one) or the settings.
  virtual bool SetDefaultValue(Int32 id, Description* description);
};

class HK_API CommandData {
 public:
  virtual ~CommandData();
  virtual bool Execute(Document* doc);
  // Base: false (no options entry).
  virtual bool ExecuteOptions(Document* doc);
  // COMMANDSTATE_* bits (hostkit/command.h); base: enabled.
  virtual Int32 GetState(Document* doc);
};

class iCustomGui;
// A custom GUI plug-in: makes the sub-dialogs the attribute view shows for parameters
// whose description names its resource symbol and whose type it lists (hostkit/gui.h).
class HK_API CustomGuiData {
 public:
  virtual ~CustomGuiData();
  virtual Int32 GetId() const = 0;
  // A new custom GUI for one parameter (null when it cannot be made); the host hands it
  // back to Free.
  virtual iCustomGui* Alloc(const Container& settings);
  virtual void Free(iCustomGui* gui);
  // The symbol descriptions name it by (`customgui=SYMBOL`); null: none.
  virtual const char* GetResourceSymbol();
  // The resource data types it shows (RESOURCE_DATATYPE_*): their count, the list in types.
  virtual Int32 GetDataTypes(const Int32*& types);
};

using DataAllocator = NodeData* (*)();

// Record of one registration, in the order the host accepted them.
struct PluginRecord {
  Int32 kind = 0;
  Int32 id = 0;
  String name;
  Int32 info = 0;
  DataAllocator alloc = nullptr;
  String description;      // description resource name
  Int32 extra = 0;         // kind-specific: scene-hook priority, video-post type
  CommandData* command = nullptr;  // owned by the host
  CustomGuiData* customGui = nullptr;  // owned by the host
  const void* library = nullptr;       // function table of a library (kind 17)
  Int32 librarySize = 0;
  Container record;        // the host's plug-in record (keys 700, 701, ...)
};

// Registration calls; each answers true when the host accepted it.
HK_API bool RegisterNodePlugin(Int32 kind, Int32 id, const String& name, Int32 info, DataAllocator alloc,
                               const String& description, Int32 extra = 0);
HK_API bool RegisterPrefsPlugin(Int32 id, const String& name, const String& description, DataAllocator alloc);
HK_API bool RegisterObjectPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc,
                                 const String& description);
HK_API bool RegisterMaterialPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc,
                                   const String& description);
HK_API bool RegisterShaderPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc,
                                 const String& description);
HK_API bool RegisterVideoPostPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc,
                                    const String& description, Int32 videoPostType = 0);
HK_API bool RegisterSceneHookPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc, Int32 priority);
// The host takes ownership of `command`, allocated with NewObj (freed even when refused).
HK_API bool RegisterCommandPlugin(Int32 id, const String& name, Int32 info, const Bitmap* icon, const String& help,
                                  CommandData* command);
// The table starts with a LibraryHeader (hostkit/gui.h): refused unless its size is
// `size` and its version at least LIBRARY_VERSION.
HK_API bool RegisterLibrary(Int32 id, const void* functionTable, Int32 size);
HK_API bool RegisterCustomGuiPlugin(Int32 id, const String& name, Int32 info, CustomGuiData* gui);

// kind 0: any plug-in but a library (libraries have ids of their own).
HK_API PluginRecord* FindPlugin(Int32 id, Int32 kind = 0);
HK_API std::vector<const PluginRecord*> RegisteredPlugins();
HK_API const void* GetLibrary(Int32 id, Int32 minSize);

// Icon registry: keeps its own copy of the given part of the bitmap (width or height -1:
// the whole image). Registering an id again replaces the earlier icon.
HK_API bool RegisterIcon(Int32 id, const Bitmap* bmp, Int32 x, Int32 y, Int32 w, Int32 h, Int32 flags);
HK_API const Bitmap* GetIcon(Int32 id);
HK_API Int32 IconRegistrationCount(Int32 id);  // how many times the id was registered
enum : Int32 { LIBRARY_ICONS = 1009310 };      // the icon registry's host library id

namespace testing {
// The next registrations under `id` are refused (answer false) while on.
HK_API void RefuseRegistration(Int32 id, bool refuse = true);
}  // namespace testing

}  // namespace hk
