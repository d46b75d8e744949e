// Defaults of the document settings the host gives meaning to.
#include "hostkit/objects.h"

#include "hostkit/material.h"
#include "hostkit/node.h"

namespace hk {

void SetDocumentDefaults(Document* doc) {
  if (!doc) return;
  Container& bc = doc->GetSettingsInstance();
  const std::pair<Int32, Int32> defaults[] = {
      {DOCUMENT_SHADING, DEFAULT_DOCUMENT_SHADING},
      {DOCUMENT_MODE, DOCUMENTMODE_OBJECTS},
      {DOCUMENT_GL_MATERIALS, DEFAULT_DOCUMENT_GL_MATERIALS},
      {DOCUMENT_TRANSPARENCY, DEFAULT_DOCUMENT_TRANSPARENCY},
  };
  for (const auto& [id, value] : defaults)
    if (!bc.Has(id)) bc.SetInt32(id, value);
}

}  // namespace hk
