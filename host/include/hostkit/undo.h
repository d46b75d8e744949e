// Undo: steps grouped per action in a document, undone and redone as a person's
// Ctrl+Z and Ctrl+Y would. Every finished group is recorded ("Undo <kinds>" in calls).
#pragma once

#include <string>
#include <vector>

#include "hostkit/base.h"

namespace hk {

class Document;
class Node;

// Kinds of AddUndo.
enum : Int32 {
  UNDO_CHANGE = 40,        // the node and its children change: undo restores their data, placement and names
  UNDO_CHANGE_SMALL = 42,  // only the node's own data and placement change
  UNDO_NEW = 44,           // the node was just inserted: undo removes it, redo inserts it again
  UNDO_DELETE = 45,        // the node is about to be removed: the undo owns it once removed,
                           // undo inserts it again where it was, redo removes it again
};

// One group per action. AddUndo outside a group, for a node in no document (NEW, CHANGE)
// or twice for one node and kind in a group is refused. An empty group leaves no step.
HK_API bool StartUndo(Document* doc);
HK_API bool AddUndo(Document* doc, Int32 kind, Node* node);
HK_API bool EndUndo(Document* doc);
// Undoes or redoes the last step; false when there is none. A new step drops the steps
// that could be redone (freeing what they own).
HK_API bool DoUndo(Document* doc);
HK_API bool DoRedo(Document* doc);
// The finished steps as text, oldest first: "<kind> <node name>" ("(unnamed)" for a node
// without a name) per entry, entries
// joined by ", ". Steps that were undone are listed with "(undone)".
HK_API std::vector<std::string> UndoSteps(const Document* doc);

}  // namespace hk
