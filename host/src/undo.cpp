#include "hostkit/undo.h"

#include <map>

#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "host_internal.h"

namespace hk {
namespace {

// What a change step restores of one node.
struct NodeState {
  UInt64 serial = 0;
  Container data;
  Matrix ml;
  String name;
  bool enabled = true;
};

struct Entry {
  Int32 kind = 0;
  UInt64 serial = 0;
  std::string name;
  std::vector<NodeState> states;  // change kinds: the node (and for UNDO_CHANGE its descendants)
  Node* node = nullptr;           // new and delete kinds
  UInt64 parent = 0, pred = 0;    // where the node sat (0: top level, first)
  bool owned = false;             // removed from the document: the undo frees it
};

struct Step {
  std::vector<Entry> entries;
};

struct Stack {
  std::vector<Step> steps;
  size_t done = 0;  // steps[0, done) can be undone, the rest redone
  bool open = false;
  Step current;
};

std::map<const Document*, Stack>& stacks() {
  static std::map<const Document*, Stack> s;
  return s;
}

const char* kindName(Int32 kind) {
  switch (kind) {
    case UNDO_CHANGE: return "change";
    case UNDO_CHANGE_SMALL: return "change small";
    case UNDO_NEW: return "new";
    case UNDO_DELETE: return "delete";
  }
  return "unknown";
}

// An entry as a person reads it: the node by its name and what happened to it.
std::string inWords(const Entry& e) {
  const std::string name = "'" + e.name + "'";
  switch (e.kind) {
    case UNDO_CHANGE: return name + " and the objects under it changed";
    case UNDO_CHANGE_SMALL: return name + " changed";
    case UNDO_NEW: return name + " added";
    case UNDO_DELETE: return name + " deleted";
  }
  return name + " " + kindName(e.kind);
}

NodeState capture(Node* n) {
  return NodeState{n->Serial(), n->GetDataInstance(), n->GetMl(), n->GetName(), n->IsEnabled()};
}

// Puts the saved state back and keeps the present one in its place, so the next call
// (redo after undo) swaps them again.
void swapState(Document* doc, NodeState& saved) {
  Node* n = doc->FindBySerial(saved.serial);
  if (!n) return;
  NodeState now = capture(n);
  n->GetDataInstance() = saved.data;
  n->SetDirty(DIRTY_DATA);
  n->SetMl(saved.ml);
  n->SetName(saved.name);
  n->SetEnabled(saved.enabled);
  saved = std::move(now);
}

void notePlace(Entry& e) {
  Node* up = e.node->GetUp();
  Node* pred = e.node->GetPred();
  e.parent = up ? up->Serial() : 0;
  e.pred = pred ? pred->Serial() : 0;
}

void takeOut(Entry& e) {
  notePlace(e);
  e.node->Remove();
  e.owned = true;
}

// Back under its parent after its predecessor; a top-level object goes to the end of the
// list, a node whose parent is gone to the top level; a material after its predecessor.
void putBack(Document* doc, Entry& e) {
  Node* parent = e.parent ? doc->FindBySerial(e.parent) : nullptr;
  Node* pred = e.pred ? doc->FindBySerial(e.pred) : nullptr;
  bool ok = false;
  if (e.node->GetKind() == NODEKIND_MATERIAL) {
    // Materials keep their place in the document's list (the pred gone: first).
    ok = doc->InsertMaterialAfter(e.node, pred && !pred->GetUp() ? pred : nullptr) ||
         doc->InsertMaterialAfter(e.node, nullptr);
  } else {
    if (parent) ok = parent->InsertUnderAfter(e.node, pred && pred->GetUp() == parent ? pred : nullptr);
    if (!ok) ok = doc->InsertObject(e.node);
  }
  e.owned = !ok;
}

void freeOwned(Step& step) {
  for (Entry& e : step.entries) {
    if (e.owned && e.node && !e.node->GetDocument() && !e.node->GetUp()) Node::Free(e.node);
    e.node = nullptr;
    e.owned = false;
  }
}

}  // namespace

bool StartUndo(Document* doc) {
  if (!doc) return false;
  Stack& s = stacks()[doc];
  if (s.open) return false;
  s.open = true;
  s.current = Step();
  return true;
}

bool AddUndo(Document* doc, Int32 kind, Node* node) {
  if (!doc || !node) return false;
  auto it = stacks().find(doc);
  if (it == stacks().end() || !it->second.open || node->GetDocument() != doc) return false;
  if (kind != UNDO_CHANGE && kind != UNDO_CHANGE_SMALL && kind != UNDO_NEW && kind != UNDO_DELETE) return false;
  Step& step = it->second.current;
  for (const Entry& e : step.entries)
    if (e.serial == node->Serial() && e.kind == kind) return false;
  Entry e;
  e.kind = kind;
  e.serial = node->Serial();
  e.name = node->GetName().IsEmpty() ? std::string("(unnamed)") : node->GetName().str();
  if (kind == UNDO_CHANGE) {
    node->Walk([&](Node* n) {
      if (n->GetKind() == NODEKIND_OBJECT) e.states.push_back(capture(n));
    });
  } else if (kind == UNDO_CHANGE_SMALL) {
    e.states.push_back(capture(node));
  } else {
    e.node = node;
    notePlace(e);
  }
  step.entries.push_back(std::move(e));
  return true;
}

bool EndUndo(Document* doc) {
  auto it = stacks().find(doc);
  if (!doc || it == stacks().end() || !it->second.open) return false;
  Stack& s = it->second;
  s.open = false;
  if (s.current.entries.empty()) return true;
  // A delete whose node left the document hands the node to the undo.
  for (Entry& e : s.current.entries)
    if (e.kind == UNDO_DELETE) e.owned = e.node && !e.node->GetDocument();
  for (size_t i = s.done; i < s.steps.size(); ++i) freeOwned(s.steps[i]);
  s.steps.resize(s.done);
  s.steps.push_back(std::move(s.current));
  s.current = Step();
  s.done = s.steps.size();
  std::string what;
  for (const Entry& e : s.steps.back().entries) what += std::string(what.empty() ? "" : ", ") + inWords(e);
  RecordCall("Undo step: " + what);
  return true;
}

bool DoUndo(Document* doc) {
  auto it = stacks().find(doc);
  if (!doc || it == stacks().end() || it->second.open || it->second.done == 0) return false;
  Stack& s = it->second;
  Step& step = s.steps[--s.done];
  for (auto e = step.entries.rbegin(); e != step.entries.rend(); ++e) {
    if (e->kind == UNDO_NEW && e->node && !e->owned) takeOut(*e);
    else if (e->kind == UNDO_DELETE && e->node && e->owned) putBack(doc, *e);
    else
      for (auto st = e->states.rbegin(); st != e->states.rend(); ++st) swapState(doc, *st);
  }
  RecordCall("DoUndo");
  RequestRedraw(EVENT_NONE);
  return true;
}

bool DoRedo(Document* doc) {
  auto it = stacks().find(doc);
  if (!doc || it == stacks().end() || it->second.open || it->second.done >= it->second.steps.size()) return false;
  Stack& s = it->second;
  Step& step = s.steps[s.done++];
  for (Entry& e : step.entries) {
    if (e.kind == UNDO_NEW && e.node && e.owned) putBack(doc, e);
    else if (e.kind == UNDO_DELETE && e.node && !e.owned) takeOut(e);
    else
      for (NodeState& st : e.states) swapState(doc, st);
  }
  RecordCall("DoRedo");
  RequestRedraw(EVENT_NONE);
  return true;
}

std::vector<std::string> UndoSteps(const Document* doc) {
  std::vector<std::string> out;
  auto it = stacks().find(doc);
  if (it == stacks().end()) return out;
  for (size_t i = 0; i < it->second.steps.size(); ++i) {
    std::string text;
    for (const Entry& e : it->second.steps[i].entries)
      text += std::string(text.empty() ? "" : ", ") + kindName(e.kind) + " " + e.name;
    if (i >= it->second.done) text += " (undone)";
    out.push_back(text);
  }
  return out;
}

void HostInternals::dropUndo(Document* doc) {
  auto it = stacks().find(doc);
  if (it == stacks().end()) return;
  for (Step& step : it->second.steps) freeOwned(step);
  freeOwned(it->second.current);
  stacks().erase(it);
}

}  // namespace hk
