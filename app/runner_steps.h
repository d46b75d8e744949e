// The steps the runner's commands share (runner.cpp), for the commands kept in files
// of their own (interface.cpp: skyui, preview).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/bitmap.h"
#include "hostkit/gui.h"
#include "output.h"

namespace hk {
class Document;
class HostSession;
struct RenderLayer;
}  // namespace hk

namespace qw {

struct Options {
  std::string plugin;
  std::string out;
  std::string sky, input;
  std::string answer;  // command: yes or no to message boxes
  bool options = false;  // command: the command's options entry instead of the command
  std::optional<hk::ScreenRect> screen;
  std::optional<hk::Int32> width, height, threads, size;
  std::vector<std::string> positional;
};

// A tracked bitmap that frees itself.
struct Frame {
  hk::Bitmap* image = nullptr;
  Frame() = default;
  Frame(Frame&& o) noexcept : image(o.image) { o.image = nullptr; }
  Frame& operator=(Frame&& o) noexcept {
    if (this != &o) {
      hk::Bitmap::Free(image);
      image = o.image;
      o.image = nullptr;
    }
    return *this;
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { hk::Bitmap::Free(image); }
};

// The largest number the host's 32-bit integers hold: the limit of every count and size
// on the command line that has no smaller one of its own.
inline constexpr hk::Int32 kMaxInt32 = std::numeric_limits<hk::Int32>::max();
// The largest preview: a picture the host draws in a few seconds and about 100 MB.
inline constexpr hk::Int32 kMaxPreviewSize = 2048;

// A decimal whole number from `least` to `most`; nothing for other text or a number
// beyond them (leading zeros allowed).
std::optional<hk::Int32> parseWhole(const std::string& text, hk::Int32 least, hk::Int32 most);
// Reads the options named in `allowed`; answers the error text, empty when all is well.
// A number out of its range is refused with the range.
std::string parseOptions(const std::vector<std::string>& args, const std::vector<std::string>& allowed, Options& o);
// A bad command line: "qwhost: WHAT; see 'qwhost COMMAND --help'" (the command being run),
// one line on `err`; answers EXIT_USAGE.
int usageError(const std::string& what, std::ostream& err);
// EXIT_OK when `scene` is a regular file that can be opened; else "SCENE: why" on `err`
// and EXIT_USAGE. Asked before the plug-in is loaded, so a mistyped name costs nothing.
int checkScenePath(const std::string& scene, std::ostream& err);
// The command word being run (render, preview, ...); empty outside a command.
std::string commandBeingRun();
// The phases of the command's report (none when a step runs outside a command): `what`
// is being done; then its line, timed from phase() or by `spent`.
void phase(const std::string& what);
void phaseDone(const std::string& line, std::optional<std::chrono::steady_clock::duration> spent = std::nullopt);
// Prints the console lines from `from` on; answers how many there are now.
size_t printConsole(std::ostream& out, size_t from);
// Ends the session and prints what the plug-in said while ending.
void endSession(hk::HostSession& session, std::ostream& out, size_t printed);
// Starts the plug-in as the host does; on failure prints what it said and why.
bool launch(hk::HostSession& session, const std::string& plugin, std::ostream& out, std::ostream& err);
// The viewport's frame loop (see runner.cpp).
Frame drawViewport(hk::Document* doc, hk::Int32 width, hk::Int32 height, std::string* why, hk::Matrix* camera,
                   double* fov);
// Loads the scene into a new active document, told it was opened, with --width and
// --height in its render settings. Not EXIT_OK: the session has ended, the reason printed.
int openScene(hk::HostSession& session, const std::string& scene, const Options& o, hk::Document*& doc,
              std::ostream& out, std::ostream& err);
// The pictures writeViewportAndFinal writes, each as NAME.png and NAME.exr; a render
// layer's are named after the final picture (final_<layer>).
inline const std::string kViewportPictures = "viewport", kFinalPictures = "final";
// The files writeViewportAndFinal writes whatever the scene holds.
std::vector<std::string> viewportAndFinalNames();
// Draws the document into OUT/viewport.png and .exr and renders it into OUT/final.png
// and .exr (and its layers), among the run's `files`. Not EXIT_OK: the session has ended,
// the reason printed.
int writeViewportAndFinal(hk::HostSession& session, hk::Document* doc, const Options& o, RunFiles& files,
                          std::ostream& out, std::ostream& err);
// Puts the run's files in place once all its work is done. Not EXIT_OK: the session has
// ended, the reason printed.
int placeRunFiles(hk::HostSession& session, RunFiles& files, std::ostream& out, std::ostream& err);
// Ends the session and prints "qwhost: WHAT"; answers EXIT_FAILED.
int failRun(hk::HostSession& session, std::ostream& out, std::ostream& err, const std::string& what);

// A render layer beside the final render: NAME.exr, its float data with the layer's mode
// and visibility in the header, and NAME.png, its picture (see runner.cpp).
bool writeLayer(const hk::RenderLayer& layer, const std::filesystem::path& name, RunFiles& files, std::string* why);

// BASE + ENDING, or when `used` has that BASE-2 + ENDING, BASE-3 + ENDING, ...: the second
// file of one name numbered.
std::string unusedName(const std::string& base, const std::string& ending, const std::vector<std::string>& used);

// A name as a file name part: letters, digits, '-' and '_' kept, the rest '_' (a
// material's preview, a render layer's files).
std::string fileNamePart(const std::string& name);

// `qwhost skyui SCENE --sky NAME --input SCRIPT --out DIR [--plugin PATH] [--width N] [--height N] [--threads N]`.
int runSkyUi(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
             std::ostream& err);
// `qwhost preview SCENE --out DIR [--size N] [--plugin PATH]`.
int runCommand(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
               std::ostream& err);
int runMenus(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
             std::ostream& err);
int runPreview(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
               std::ostream& err);
// `qwhost describe [NAME] [--plugin PATH]` (describe.cpp).
int runDescribe(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
                std::ostream& err);

}  // namespace qw
