// Converting the selected materials between the QuartzWick material and the host's
// standard material, in one undo step.
#pragma once

#include <vector>

#include "hostkit/base.h"

namespace hk {
class Container;
class Document;
class Node;
}  // namespace hk

// The text of the message box when no material of either kind is selected.
inline constexpr const char* QW_CONVERT_NOTHING_SELECTED = "No Materials Selected";

void convertMaterials(hk::Document* doc);
void convertStandardToQw(hk::Document* doc, const std::vector<hk::Node*>& materials);
void convertQwToStandard(hk::Document* doc, const std::vector<hk::Node*>& materials);

// Clones the shader linked under sourceId (a shader in doc) under parent and links the
// clone under targetId of target; links inside the clone name the clone's own nodes.
// False (target untouched) when no shader is linked or the clone cannot be made.
bool cloneShaderLink(const hk::Container& source, hk::Int32 sourceId, hk::Container& target, hk::Int32 targetId,
                     hk::Node* parent, hk::Document* doc);
