// Scene evaluation: scene hooks and objects that registered an execution run in
// priority order, lowest first.
#pragma once

#include <vector>

#include "hostkit/base.h"

namespace hk {

class Document;
class Node;

// Evaluation flags. The bits of 0x3E8 (animation, expressions, caches, generators,
// deformers, the editor's own pass) are all set on a normal editor evaluation; a render
// evaluation passes its own set.
enum : Int32 {
  EXECUTIONFLAGS_ANIMATION = 0x008,
  EXECUTIONFLAGS_EXPRESSION = 0x020,
  EXECUTIONFLAGS_CACHE = 0x040,
  EXECUTIONFLAGS_GENERATOR = 0x080,
  EXECUTIONFLAGS_DEFORMER = 0x100,
  EXECUTIONFLAGS_EDITOR = 0x200,
  EXECUTIONFLAGS_EDITOR_EVALUATION = 0x3E8,
  EXECUTIONFLAGS_RENDER = 0x400,
};

// Answers of an Execute (the evaluation goes on whatever they say).
enum : Int32 {
  EXECUTIONRESULT_OK = 0,
  EXECUTIONRESULT_OUTOFMEMORY = 2,  // the node's memory could not be had
};

class HK_API ExecutionList {
 public:
  // Adds the node's Execute at this priority.
  void Add(Node* node, Int32 priority, Int32 flags = 0);
  struct Entry {
    Node* node;
    Int32 priority;
    Int32 flags;
  };
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// One scene evaluation of the document: scene hooks at their registered priorities and
// every object's registered execution, in ascending priority (ties: hooks first, then
// document order); then the generator pass (ObjectData::BuildGeometry) in document order.
HK_API void EvaluateDocument(Document* doc, Int32 flags = EXECUTIONFLAGS_EDITOR_EVALUATION);

}  // namespace hk
