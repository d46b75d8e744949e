// Scene files: JSON text that the runner turns into a host document.
// The format is described in docs/scene-format.md; the container ids the loader writes
// into host-made nodes are the host's own (hostkit/objects.h).
#pragma once

#include <string>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/objects.h"

namespace hk {
class Document;
}

namespace qw {

// Loads the scene file into `doc` (objects, materials, render settings, video posts,
// document settings). On failure answers false with one line
// "<file>: <place>: <what>" in *error, where place is a JSON-pointer-like path, and
// leaves the document as it was: every node made so far is freed again. `filesRead`, when
// given, gets the files the scene's parameters name that are there, as they are found.
bool loadScene(const std::string& file, hk::Document* doc, std::string* error,
               std::vector<std::string>* filesRead = nullptr);
// Holds the active render settings' region to the frame with the range line (loadScene
// does so too); for a frame whose size changed after the load.
void holdRenderRegion(hk::Document* doc);
// Why `file` cannot be loaded as a scene before its text is read (a folder, a device or
// FIFO, a file that cannot be opened); empty when it can.
std::string scenePathProblem(const std::string& file);

// How a scene text names the files that parameters name.
enum class SceneFiles {
  AsHeld,    // as the document holds them
  Absolute,  // a relative one by an absolute path that leads to the file the host's search finds, or
             // to the place it looked at: the text read from any other folder finds the same files
};

// The document as scene text: loading it gives the same document, and writing a loaded
// scene again gives the same text. Values without a scene form (containers other than
// polygon data and reflectance layers, custom data, links to nodes the file does not hold)
// are left out. Names may repeat: a linked node whose name is not its own gets a "key"
// that the links to it carry.
std::string writeScene(const hk::Document* doc, SceneFiles files = SceneFiles::AsHeld);
// writeScene into a file; false with one line in *error when it cannot be written.
bool writeSceneFile(const hk::Document* doc, const std::string& file, std::string* error);

}  // namespace qw
