/*
 * Runs one evaluation pass over a document. Scene hooks and the executions that objects register
 * are merged and run in priority order. Then every object node with node data builds its geometry.
 * A hook's priority is its plugin record's extra field, or 0 without a record.
 */
#include "hostkit/evaluate.h"

#include <algorithm>

#include "hostkit/node.h"
#include "hostkit/plugin.h"

namespace hk {

void ExecutionList::Add(Node* node, Int32 priority, Int32 flags) {
  // A null node is dropped.
  if (node) entries_.push_back({node, priority, flags});
}

void EvaluateDocument(Document* doc, Int32 flags) {
  if (!doc) return;
  struct Step {
    Node* node;
    Int32 priority;
    bool hook;
  };
  std::vector<Step> steps;
  for (Node* h : doc->SceneHooks()) {
    const PluginRecord* rec = FindPlugin(h->GetType(), PLUGIN_SCENEHOOK);
    steps.push_back({h, rec ? rec->extra : 0, true});
  }
  ExecutionList list;
  for (Node* top : doc->Objects()) {
    top->Walk([&](Node* n) {
      if (n->GetKind() != NODEKIND_OBJECT || !n->GetNodeData()) return;
      static_cast<ObjectData*>(n->GetNodeData())->RegisterExecution(n, &list);
    });
  }
  for (const auto& e : list.Entries()) steps.push_back({e.node, e.priority, false});
  // The stable sort keeps hooks before objects, and registration order, among equal priorities.
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.priority < b.priority; });
  for (const Step& s : steps) {
    if (s.hook)
      static_cast<SceneHookData*>(s.node->GetNodeData())->Execute(s.node, doc, flags);
    else
      static_cast<ObjectData*>(s.node->GetNodeData())->Execute(s.node, doc);
  }
  // Generators run once the executions have settled the scene.
  std::vector<Node*> generators;
  // Walked again after the executions, so the generator list reflects the scene as they left it.
  for (Node* top : doc->Objects()) {
    top->Walk([&](Node* n) {
      if (n->GetKind() == NODEKIND_OBJECT && n->GetNodeData()) generators.push_back(n);
    });
  }
  for (Node* n : generators) static_cast<ObjectData*>(n->GetNodeData())->BuildGeometry(n, doc);
}

}  // namespace hk
