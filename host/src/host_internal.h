// Pieces of the host runtime that its source files share and nothing else sees.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hostkit/node.h"

namespace hk {

class Document;
class Node;

NodeKind HostNodeKind(Int32 type);
const char* glslTypeName(Int32 type);  // GLSL spelling of a GLSLTYPE_* code, or null
// Compiles both stages and links them; bindLocations runs on the new program before the
// link. 0 on failure, with "vertex stage: ...", "fragment stage: ..." or "link: ..." in error.
unsigned int BuildGLProgram(const char* vertexSource, const char* fragmentSource,
                            const std::function<void(unsigned int program)>& bindLocations, std::string& error);  // 0 for a type the host does not make itself

class HostInternals {
 public:
  static const std::vector<Node*>* topLevelList(Document* doc, const Node* n);
  static void forgetDocument(Document* doc);  // the host's document list drops it
  static void resetRegistry();                // registrations, icons
  static void resetServices();                // records, handlers, documents, settings
  static bool viewportContextExists();        // made already (asking never makes it)
};

}  // namespace hk
