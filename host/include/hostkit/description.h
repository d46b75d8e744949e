// Descriptions: the parameter lists that plug-ins load from their resource folder.
// The text format of the resource files is documented in host/README.md.
#pragma once

#include <vector>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {

// Entries of a parameter's description container.
enum : Int32 {
  DESC_NAME = 1,         // string: label
  DESC_KIND = 2,         // integer: DescKind
  DESC_CYCLE = 3,        // container: value -> label, in order
  DESC_MIN = 4,          // float
  DESC_MAX = 5,          // float
  DESC_STEP = 6,         // float
  DESC_HIDE = 7,         // bool
  DESC_PARENTGROUP = 8,  // integer: id of the enclosing group
  DESC_SYMBOL = 9,       // string: symbolic name
  DESC_LINK_TYPE = 10,   // integer: node type a link accepts
  DESC_CUSTOMGUI = 11,   // string: resource symbol of the custom GUI that shows the parameter
  DESC_DEFAULT = 16,     // the parameter's default value
};

enum DescKind : Int32 {
  DESCKIND_GROUP = 1,
  DESCKIND_BOOL = 2,
  DESCKIND_INT = 3,
  DESCKIND_FLOAT = 4,
  DESCKIND_COLOR = 5,
  DESCKIND_VECTOR = 6,
  DESCKIND_STRING = 7,
  DESCKIND_FILENAME = 8,
  DESCKIND_LINK = 9,
  DESCKIND_CYCLE = 10,
  DESCKIND_BUTTON = 11,
  DESCKIND_SEPARATOR = 12,
  DESCKIND_SHADERLINK = 13,
  DESCKIND_BITMAP = 14,  // a picture the node draws (MSG_DESCRIPTION_GETBITMAP); no value
};

// The value of a BITMAP element (GetParameter of its id): which node draws the picture
// (through MSG_DESCRIPTION_GETBITMAP) and for which element.
enum : Int32 { CUSTOMDATA_BITMAP_ELEMENT = 1001053 };
class HK_API BitmapElementData : public CustomData {
 public:
  Int32 CustomTypeId() const override { return CUSTOMDATA_BITMAP_ELEMENT; }
  std::unique_ptr<CustomData> Clone() const override;
  Link node;
  Int32 id = 0;
  Int32 flags = 0;  // kept, not read
};

struct DescParam {
  Int32 id = 0;
  Container bc;  // the entries above
};

class HK_API Description {
 public:
  // Loads the named resource from the loaded resource folders, replacing what is held.
  bool LoadDescription(const String& name);
  const String& GetName() const { return name_; }

  const std::vector<DescParam>& Params() const { return params_; }
  Container* GetParameterI(Int32 id);
  const Container* GetParameterI(Int32 id) const;
  bool SetParameter(Int32 id, const Container& bc);  // replaces or adds
  bool Hide(Int32 id, bool hide = true);
  bool SetName(Int32 id, const String& name);
  bool SetCycleLabels(Int32 id, const std::vector<std::pair<Int32, String>>& labels);
  bool SetDefault(Int32 id, const Data& value);

  // Symbolic name <-> id (the runner names parameters by symbol).
  Int32 FindSymbol(const std::string& symbol) const;  // -1 when unknown

 private:
  String name_;
  std::vector<DescParam> params_;
};

// A loaded resource folder: the descriptions found in its "description" folder.
class HK_API Resource {
 public:
  // Loads a plug-in's "res" folder; null when it cannot (missing folder, malformed
  // description: the error goes to the console).
  static Resource* Init(const Filename& folder);
  static void Free(Resource*& res);
  ~Resource();
  const Filename& Folder() const { return folder_; }
  // A text of the folder's "strings" files (lines `ID "text"`); empty when it has none.
  String GetString(Int32 id) const;

 private:
  Resource() = default;
  Filename folder_;
  std::vector<std::pair<Int32, String>> strings_;
};

// The largest colour component where a colour's description declares no maximum. Made
// linear (about 61,000) it stays inside the half-float range of the viewport's frame, so
// no product of a colour with the factors that shading and the post passes hold to 0 ... 1
// overflows either picture; far above any colour a person picks (1 is full).
inline constexpr double COLOR_COMPONENT_MAX = 100.0;

// The range a value of the parameter is held to, as DESC_MIN and DESC_MAX entries (a
// missing one: no bound that way; `param` is its description container): the declared
// bounds, and where a colour (DESC_KIND DESCKIND_COLOR) declares none, 0 below and
// COLOR_COMPONENT_MAX above, since no colour is darker than black; a vector
// (DESCKIND_VECTOR) without a declared bound is held to the finite numbers.
HK_API Container HeldRange(const Container& param);

// What the attribute manager makes of a typed value: a number, and each component of a
// vector or colour, held to the parameter's HeldRange; a component that is not a number
// becomes the value nearest 0 inside it. Answers true when the value changed.
HK_API bool ClampToDeclaredRange(const Container& param, Data& value);

// A number or a vector as the range lines show it: "3", "0.5", "(1, 2, 3)".
HK_API std::string ShownValue(const Data& value);
// The words of the line that says a value was held (ClampToDeclaredRange), after the
// node's and the parameter's names: "<typed> lies outside <min> to <max>; set to <held>"
// ("<min> or more", "<max> or less" where the range is open on one side).
HK_API std::string HeldValueText(const Data& typed, const Data& held, const Container& param);

// The host's own node types described as a plug-in's resource describes its types: per
// parameter its symbol as scene files name it (empty: by id only), kind, link type, the
// choices of a cycle (value -> the word a scene file may give) and the range a typed value
// is held to (DESC_MIN, DESC_MAX). `type` is a host object, tag, material or shader type,
// TYPE_RENDERSETTINGS, or TYPE_DOCUMENT for the document's settings; false (and `out`
// empty) for a type the host does not describe.
HK_API bool HostDescription(Int32 type, Description& out);
// The types HostDescription describes, in a fixed order.
HK_API std::vector<Int32> HostDescribedTypes();
// One reflectance layer of the standard material, by each parameter's offset within the
// layer (hostkit/material.h: REFLECTIONLAYER_*).
HK_API void ReflectionLayerDescription(Description& out);

// Parses one description resource text; on error answers false with a message
// "<file>:<line>: <what>".
HK_API bool ParseDescription(const std::string& text, const std::string& fileName, String& nameOut,
                             std::vector<DescParam>& out, std::string& error);

}  // namespace hk
