#include "runner.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <ostream>

#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/gui.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"
#include "hostkit/thread.h"
#include "hostkit/videopost_render.h"
#include "hostkit/viewport.h"
#include "report.h"
#include "runner_steps.h"
#include "scene.h"

namespace qw {

std::string unusedName(const std::string& base, const std::string& ending, const std::vector<std::string>& used) {
  std::string name = base + ending;
  for (int n = 2; std::find(used.begin(), used.end(), name) != used.end(); ++n) name = base + "-" + std::to_string(n) + ending;
  return name;
}

std::string fileNamePart(const std::string& name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.empty() ? "material" : out;
}

void phase(const std::string& what) {
  if (Report* r = Report::active()) r->begin(what);
}
void phaseDone(const std::string& line, std::optional<std::chrono::steady_clock::duration> spent) {
  if (Report* r = Report::active()) spent ? r->done(line, *spent) : r->done(line);
}

namespace {

std::string sizeWords(hk::Int32 width, hk::Int32 height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// What --width and --height may not pass, in words; the usage lines give the number.
constexpr const char* kLargestFrame = " (the largest frame the GL driver draws)";
static_assert(hk::VIEWPORT_MAX_SIZE == 16384, "the usage lines of render and skyui name the largest frame");

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::optional<hk::Int32> parseWhole(const std::string& text, hk::Int32 least, hk::Int32 most) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::size_t first = text.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : text.substr(first);
  if (digits.size() > 10) return std::nullopt;  // beyond every 32-bit number, and beyond what stoll reads
  const long long v = std::stoll(digits);
  if (v < least || v > most) return std::nullopt;
  return static_cast<hk::Int32>(v);
}

std::string parseOptions(const std::vector<std::string>& args, const std::vector<std::string>& allowed,
                         Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      o.positional.push_back(a);
      continue;
    }
    bool known = false;
    for (const auto& k : allowed) known = known || a == k;
    if (!known) return "unknown option '" + a + "'";
    if (a == "--options") {  // a switch without a value
      o.options = true;
      continue;
    }
    if (i + 1 >= args.size()) return a + " needs a value";
    const std::string& v = args[++i];
    if (a == "--plugin") {
      o.plugin = v;
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--answer") {
      o.answer = v;
    } else if (a == "--script") {
      o.input = v;
    } else if (a == "--screen") {
      const size_t x = v.find('x');
      const auto w = x == std::string::npos ? std::nullopt : parseWhole(v.substr(0, x), 1, kMaxInt32);
      const auto h = x == std::string::npos ? std::nullopt : parseWhole(v.substr(x + 1), 1, kMaxInt32);
      if (!w || !h)
        return "--screen needs WIDTHxHEIGHT, each a whole number from 1 to " + std::to_string(kMaxInt32) + ", got '" +
               v + "'";
      o.screen = hk::ScreenRect{0, 0, *w, *h};
    } else if (a == "--sky" || a == "--input") {
      (a == "--sky" ? o.sky : o.input) = v;
    } else {
      // The numbers: each says its whole range when it is refused.
      const struct {
        const char* name;
        hk::Int32 least, most;
        const char *leastMeans, *mostMeans;
        std::optional<hk::Int32> Options::*value;
      } kNumbers[] = {
          // The viewport draws the picture at this size first.
          {"--width", 1, hk::VIEWPORT_MAX_SIZE, "", kLargestFrame, &Options::width},
          {"--height", 1, hk::VIEWPORT_MAX_SIZE, "", kLargestFrame, &Options::height},
          {"--threads", 0, hk::RENDER_MAX_THREADS, " (every core)", "", &Options::threads},  // as "threads": 0 in a scene
          {"--size", 1, kMaxPreviewSize, "", "", &Options::size},
      };
      for (const auto& n : kNumbers) {
        if (a != n.name) continue;
        o.*n.value = parseWhole(v, n.least, n.most);
        if (!(o.*n.value))
          return a + " needs a whole number from " + std::to_string(n.least) + n.leastMeans + " to " +
                 std::to_string(n.most) + n.mostMeans + ", got '" + v + "'";
      }
    }
  }
  return {};
}

namespace {
// The command being run, for the line that says where its usage is.
const char* g_commandWord = nullptr;

}  // namespace


std::string commandBeingRun() { return g_commandWord ? g_commandWord : ""; }

int usageError(const std::string& what, std::ostream& err) {
  err << "qwhost: " << hk::PrintableText(what) << "; see 'qwhost " << (g_commandWord ? std::string(g_commandWord) + " " : "")
      << "--help'\n";
  return EXIT_USAGE;
}

int checkScenePath(const std::string& scene, std::ostream& err) {
  const std::string why = scenePathProblem(scene);
  if (why.empty()) return EXIT_OK;
  err << hk::PrintableText(scene) << ": " << why << "\n";
  return EXIT_USAGE;
}

// Prints the console lines from `from` on; answers how many there are now.
size_t printConsole(std::ostream& out, size_t from) {
  const auto& lines = hk::GetRecords().console;
  for (size_t i = from; i < lines.size(); ++i) out << lines[i] << "\n";
  return lines.size();
}

// Ends the session and prints what the plug-in said while ending.
void endSession(hk::HostSession& session, std::ostream& out, size_t printed) {
  session.End();
  printConsole(out, printed);
}

namespace {

// Frames the runner draws at most for one picture while only redraws are asked for.
constexpr int kMaxFrames = 8;
// How long the frame loop waits for background work (texture bakes) to settle, and how
// many frames it draws while that work goes on (a shader that is never ready starts a
// short run every frame).
constexpr std::chrono::seconds kSettleLimit{60};
constexpr int kMaxSettleFrames = 256;
constexpr const char* kSettleTimeout =
    "qwhost: background work (texture bakes) did not finish within 60 s of waiting or 256 frames; the viewport "
    "shows what was ready";

}  // namespace

// What the viewport shows of the document from its first camera (else the view's
// default camera that frames the scene), as a float frame; no image and a reason when
// there is no usable GL context.
//
// The host's frame loop: evaluate the document, draw it, and while redraws were asked
// for since the previous frame began (for the first frame: since the document was
// opened) evaluate and draw again, up to kMaxFrames. A sky's environment maps arrive
// that way: its first draw asks for them, the next evaluation loads its image and the
// next draw builds them. After each frame the background handlers run; while they start
// host threads (texture bakes) the loop waits for them and draws again, so that the
// bakes are delivered and shown, up to kSettleLimit of waiting or kMaxSettleFrames (then a
// console line says so).
Frame drawViewport(hk::Document* doc, hk::Int32 width, hk::Int32 height, std::string* why, hk::Matrix* camera,
                   double* fov) {
  Frame frame;
  // The phase counts the context and the view it makes too: the phases add up to the total.
  phase("drawing the viewport (" + sizeWords(width, height) + ")");
  const auto began = std::chrono::steady_clock::now();
  // Any thread's: the maps and textures a frame waits for are built on host threads.
  hk::CountAllocationFailures();
  const unsigned long failuresBefore = hk::AllocationFailures();
  if (!hk::MakeViewportContextCurrent()) {
    *why = "cannot make the viewport's OpenGL context (EGL on Mesa, surfaceless); see the console above";
    return frame;
  }
  const hk::Int32 version = hk::ViewportGLVersion();
  if (version < hk::VIEWPORT_MIN_GL_VERSION) {
    *why = "the viewport needs OpenGL 3.2 core, but the OpenGL context is version " + std::to_string(version / 100) +
           "." + std::to_string(version / 10 % 10);
    return frame;
  }
  hk::View* view = hk::View::Alloc(width, height, HK_HERE);
  if (!view) {
    *why = "cannot make a " + std::to_string(width) + " x " + std::to_string(height) + " viewport; see the console above";
    return frame;
  }
  view->FrameDocument(doc);
  *camera = view->GetCameraMatrix();
  *fov = view->GetFov();
  auto firstDrawn = began;
  bool drawn = false;
  // Only the waits for background work count against the limit: drawing a sky's maps
  // on a busy machine may take long by itself.
  std::chrono::milliseconds waited{0};
  bool gaveUp = false;
  int frames = 0, bakeFrames = 0;
  const std::size_t statusFrom = hk::GetRecords().status.size();
  for (int redrawFrames = 1;;) {
    // A signal that waits for the run's hidden files ends the frames asked for: the run
    // fails at its next write.
    if (frames > 0 && endingSignalWaits()) break;
    hk::EvaluateDocument(doc);
    drawn = view->Draw(doc);
    if (!drawn) break;
    if (frames++ == 0) {
      // The frames after the first are those the plug-in asked for while its maps and
      // textures arrive.
      firstDrawn = std::chrono::steady_clock::now();
      phase("building the environment maps and textures");
    }
    // Background work (texture bakes) runs between frames, as in an idle host.
    const hk::Int32 started = gaveUp ? 0 : hk::RunBackgroundHandlers();
    const bool redraw = hk::TakeRedrawRequests() > 0;
    if (started == 0 && (!redraw || redrawFrames++ >= kMaxFrames)) break;
    if (started == 0) continue;
    ++bakeFrames;
    const auto begin = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kSettleLimit) - waited;
    const bool settled = left.count() > 0 && hk::WaitForHostThreads(static_cast<hk::Int32>(left.count()));
    waited += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    if (!settled || bakeFrames >= kMaxSettleFrames) {
      // The bakes go on in the background; the frames still asked for are drawn.
      hk::ConsolePrint(kSettleTimeout);
      gaveUp = true;
    }
  }
  // The frames after the first are their own phase; the viewport's line counts the rest.
  std::chrono::steady_clock::duration building{0};
  if (frames > 1) {
    building = std::chrono::steady_clock::now() - firstDrawn;
    // The host sees frames asked for and bakes started, not what the plug-in made of them:
    // what it built is what its status bar said meanwhile (a missing image builds nothing).
    std::vector<std::string> said;
    const auto& status = hk::GetRecords().status;
    for (std::size_t i = statusFrom; i < status.size(); ++i)
      if (!status[i].empty() && std::find(said.begin(), said.end(), status[i]) == said.end()) said.push_back(status[i]);
    std::string saying;
    for (const std::string& s : said) saying += (saying.empty() ? "'" : ", '") + s + "'";
    phaseDone(counted(std::size_t(frames - 1), "more frame", "more frames") + " as the plug-in asked" +
                  (bakeFrames > 0 ? ", " + counted(std::size_t(bakeFrames), "texture bake", "texture bakes") : "") +
                  (said.empty() ? "; the status bar said nothing" : "; the status bar said " + saying),
              building);
  }
  phase("reading the viewport back (" + sizeWords(width, height) + ")");
  if (drawn) frame.image = view->ReadBack(HK_HERE);
  if (!frame.image) *why = "the viewport could not draw the scene; see the console above";
  else
    phaseDone("viewport drawn: " + sizeWords(width, height) + ", " + counted(std::size_t(frames), "frame", "frames"),
              std::chrono::steady_clock::now() - began - building);
  hk::View::Free(view);
  // A viewport that could not draw because memory ran out is a shortage, not a fault of the scene.
  if (!frame.image && hk::AllocationFailures() != failuresBefore) throw std::bad_alloc();
  return frame;
}

namespace {

// A document without a camera is rendered from where the viewport looked: the host
// renders the view a person sees, so a camera object at that place is added.
bool ensureRenderCamera(hk::Document* doc, const hk::Matrix& viewCamera, double fov) {
  if (hk::View::FindCamera(doc)) return true;
  hk::Node* camera = hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
  if (!camera) return false;
  camera->SetName(hk::String("Camera"));
  camera->SetParameter(hk::CAMERA_FOV, fov);
  camera->SetMl(viewCamera);
  return doc->InsertObject(camera);
}

// The final render, with its bar in the report.
int finalRender(hk::Document* doc, std::optional<hk::Int32> threads, hk::RenderOutput& result) {
  hk::RenderOptions options;
  if (threads) options.threads = *threads;
  if (Report* r = Report::active()) options.progress = [r](double done) { r->progress("final render", done); };
  // A signal that waits for the run's hidden files stops the render, so that the run
  // fails, takes them and ends by it without rendering on.
  options.stop = &endingSignalWaiting();
  return hk::RenderDocument(doc, options, result);
}

std::string renderFailure(hk::Int32 answer) {
  switch (answer) {
    case hk::RENDERRESULT_OUTOFMEMORY: return "the final render ran out of memory";
    case hk::RENDERRESULT_NOCAMERA: return "the final render found no camera";
    case hk::RENDERRESULT_BADSIZE: return "the final render's size is not usable";
    case hk::RENDERRESULT_STOPPED: return "the final render was stopped";
    case hk::RENDERRESULT_MATERIAL: return "a material could not start the final render; see the console above";
    default: return "the final render failed (answer " + std::to_string(answer) + ")";
  }
}

// A user layer's place in a layered picture, kept in its file's header.
constexpr const char* kLayerModeText = "qwhost.layerMode";
constexpr const char* kLayerVisibleText = "qwhost.layerVisible";

std::string layerModeName(hk::Int32 mode) {
  switch (mode) {
    case hk::LAYERMODE_MULTIPLY: return "multiply";
    case hk::LAYERMODE_ADD: return "add";
    default: return "normal";
  }
}

// The 8-bit picture of a user layer. Light a post adds to the picture (a layer of mode
// add) is a colour: sRGB-encoded like final.png. The rest is data (factors such as the
// occlusion, depth, roughness): mapped linearly to 0-255 and never encoded, from 0 to 1,
// stretched to the least and greatest value where the data leave that range.
bool writeLayerPicture(const hk::RenderLayer& layer, const std::filesystem::path& png) {
  const hk::Bitmap& image = *layer.image;
  if (layer.mode == hk::LAYERMODE_ADD) return hk::SaveSrgbPng(image, hk::Filename(png.string()));
  const hk::Int32 w = image.GetBw(), h = image.GetBh();
  std::vector<float> values(std::size_t(w) * std::size_t(h) * 3);
  float lo = 0.0f, hi = 1.0f;
  for (hk::Int32 y = 0; y < h; ++y) {
    float* row = &values[std::size_t(y) * std::size_t(w) * 3];
    image.GetPixelCnt(0, y, w, row, hk::PIXELFORMAT_RGB_F32);
    for (std::size_t i = 0; i < std::size_t(w) * 3; ++i) {
      if (!std::isfinite(row[i])) row[i] = 0.0f;
      lo = std::min(lo, row[i]);
      hi = std::max(hi, row[i]);
    }
  }
  hk::Bitmap* picture = hk::Bitmap::Alloc(HK_HERE);
  bool saved = picture && picture->Init(w, h, 96) == hk::IMAGERESULT_OK;
  if (!saved) errno = ENOMEM;  // the cause of the failed write
  for (hk::Int32 y = 0; saved && y < h; ++y) {
    float* row = &values[std::size_t(y) * std::size_t(w) * 3];
    for (std::size_t i = 0; i < std::size_t(w) * 3; ++i) row[i] = (row[i] - lo) / (hi - lo);
    saved = picture->SetLine(y, row);
  }
  saved = saved && picture->Save(hk::Filename(png.string()), hk::FILEFORMAT_PNG);
  hk::Bitmap::Free(picture);
  return saved;
}

}  // namespace



namespace {
// `text` escaped as every line is (hk::PrintableText); when there is no memory for that,
// every byte outside printable ASCII as \xNN, which needs none.
void putPrintable(std::ostream& err, const char* text) {
  try {
    err << hk::PrintableText(text);
    return;
  } catch (const std::bad_alloc&) {
  }
  static const char kHex[] = "0123456789abcdef";
  for (const char* c = text; *c; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    if (b >= 0x20 && b < 0x7F) {
      err.put(char(b));
    } else {
      const char escaped[] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      err.write(escaped, sizeof escaped);
    }
  }
}
}  // namespace

// NAME.png: the picture a person looks at, the sRGB encoding of the linear image (the
// viewport frame and the final render alike, so the two pictures compare); NAME.exr: the
// linear float image as it is.
bool writeImages(const hk::Bitmap& frame, const std::filesystem::path& png, const std::filesystem::path& exr,
                 RunFiles& files, std::string* why) {
  // The two files only read the frame: the PNG is encoded and compressed on a thread of
  // its own while the EXR is written here (or after it, when no thread can be had).
  bool pngSaved = false, pngOutOfMemory = false;
  std::string pngWhy;
  const auto writePng = [&] {
    try {
      pngSaved = files.write(
          png, [&](const std::string& path) { return hk::SaveSrgbPng(frame, hk::Filename(path)); }, &pngWhy);
    } catch (const std::bad_alloc&) {
      pngOutOfMemory = true;  // only the line could not be made; the file is gone
    }
  };
  std::thread pngThread;
  try {
    pngThread = std::thread(writePng);
  } catch (const std::exception&) {
    writePng();
  }
  // The thread is joined on every way out, a shortage unwinding this one too.
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{pngThread};
  std::string exrWhy;
  const bool exrSaved = files.write(
      exr, [&](const std::string& path) { return frame.Save(hk::Filename(path), hk::FILEFORMAT_EXR); }, &exrWhy);
  if (pngThread.joinable()) pngThread.join();
  if (pngOutOfMemory) throw std::bad_alloc();
  if (!pngSaved || !exrSaved) {
    *why = !pngSaved ? pngWhy : exrWhy;
    return false;
  }
  return true;
}

bool writeImages(const hk::Bitmap& frame, const std::filesystem::path& png, const std::filesystem::path& exr,
                 std::string* why) {
  RunFiles files;
  return writeImages(frame, png, exr, files, why) && files.place(why);
}

bool writeLayer(const hk::RenderLayer& layer, const std::filesystem::path& name, RunFiles& files, std::string* why) {
  const std::vector<std::pair<std::string, std::string>> place = {{kLayerModeText, layerModeName(layer.mode)},
                                                                  {kLayerVisibleText, layer.visible ? "1" : "0"}};
  std::filesystem::path exr = name, png = name;
  exr += ".exr";
  png += ".png";
  return files.write(
             exr, [&](const std::string& path) { return layer.image->Save(hk::Filename(path), hk::FILEFORMAT_EXR, place); },
             why) &&
         files.write(png, [&](const std::string& path) { return writeLayerPicture(layer, path); }, why);
}

// Starts the plug-in as the host does; on failure prints what it said and why.
bool launch(hk::HostSession& session, const std::string& plugin, std::ostream& out, std::ostream& err) {
  std::string why;
  phase("loading the plug-in " + plugin);
  if (session.Launch(plugin, &why)) {
    phaseDone("plug-in loaded: " + plugin);
    return true;
  }
  endSession(session, out, printConsole(out, 0));
  err << "qwhost: cannot load the plug-in: " << hk::PrintableText(why) << "\n";
  return false;
}

int runInfo(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
            std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin"}, o); !e.empty()) return usageError(e, err);
  if (!o.positional.empty()) return usageError("unexpected argument '" + o.positional.front() + "'", err);
  const std::string plugin = o.plugin.empty() ? defaultPlugin : o.plugin;

  hk::HostSession session;
  if (!launch(session, plugin, out, err)) return EXIT_FAILED;
  for (const hk::PluginRecord* rec : hk::RegisteredPlugins()) {
    out << hk::PluginKindName(rec->kind) << " " << rec->id;
    if (!rec->name.IsEmpty()) out << " " << rec->name.str();
    out << "\n";
  }
  out << "console:\n";
  endSession(session, out, printConsole(out, 0));
  return EXIT_OK;
}

namespace {
// Objects in the trees from `n` on.
std::size_t countObjects(const hk::Node* n) {
  std::size_t count = 0;
  for (; n; n = n->GetNext()) count += 1 + countObjects(n->GetDown());
  return count;
}
}  // namespace

int openScene(hk::HostSession& session, const std::string& scene, const Options& o, hk::Document*& doc,
              std::ostream& out, std::ostream& err) {
  doc = hk::Document::Alloc(HK_HERE);
  if (!doc) {
    endSession(session, out, printConsole(out, 0));
    err << "qwhost: out of memory for the document\n";
    return EXIT_FAILED;
  }
  hk::InsertDocument(doc);  // the host owns it from here on
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(scene, ec).parent_path();
  doc->SetDocumentPath(hk::Filename(folder.string()));

  std::string error;
  hk::TakeRedrawRequests();  // the frame loop answers what is asked from the opening on
  phase("loading the scene " + scene);
  std::vector<std::string> named;
  if (!loadScene(scene, doc, &error, &named)) {
    endSession(session, out, printConsole(out, 0));
    err << hk::PrintableText(error) << "\n";
    return EXIT_USAGE;
  }
  // What the run reads stays in its output folder, whoever placed it there.
  int status = keepFileRead(scene, "the scene this run reads", err);
  for (std::size_t i = 0; i < named.size() && status == EXIT_OK; ++i)
    status = keepFileRead(named[i], "a file the scene names", err);
  if (status != EXIT_OK) {
    endSession(session, out, printConsole(out, 0));
    return status;
  }
  doc->SendInfo(hk::DOCUMENTINFO_OPENED);
  std::size_t posts = 0;
  if (hk::Node* rs = doc->GetActiveRenderSettings()) {
    if (o.width) rs->SetParameter(hk::RENDER_WIDTH, *o.width);
    if (o.height) rs->SetParameter(hk::RENDER_HEIGHT, *o.height);
    if (o.width || o.height) holdRenderRegion(doc);
    posts = rs->Children().size();
  }
  if (Report* r = Report::active()) r->checkSkies(doc);
  phaseDone("scene loaded: " + counted(countObjects(doc->Objects().empty() ? nullptr : doc->Objects().front()), "object", "objects") +
            ", " + counted(doc->Materials().size(), "material", "materials") + ", " +
            counted(posts, "video post", "video posts"));
  return EXIT_OK;
}

std::vector<std::string> viewportAndFinalNames() {
  return {kViewportPictures + ".png", kViewportPictures + ".exr", kFinalPictures + ".png", kFinalPictures + ".exr"};
}

int failRun(hk::HostSession& session, std::ostream& out, std::ostream& err, const std::string& what) {
  endSession(session, out, printConsole(out, 0));
  err << "qwhost: " << hk::PrintableText(what) << "\n";
  return EXIT_FAILED;
}

int placeRunFiles(hk::HostSession& session, RunFiles& files, std::ostream& out, std::ostream& err) {
  std::string why;
  return files.place(&why) ? EXIT_OK : failRun(session, out, err, why);
}

int writeViewportAndFinal(hk::HostSession& session, hk::Document* doc, const Options& o, RunFiles& files,
                          std::ostream& out, std::ostream& err) {
  const auto fail = [&](const std::string& why) { return failRun(session, out, err, why); };
  hk::Int32 width = 640, height = 480, samples = hk::DEFAULT_RENDER_SAMPLES;
  if (const hk::Node* rs = doc->GetActiveRenderSettings()) {
    width = rs->GetDataInstance().GetInt32(hk::RENDER_WIDTH, width);
    height = rs->GetDataInstance().GetInt32(hk::RENDER_HEIGHT, height);
    samples = rs->GetDataInstance().GetInt32(hk::RENDER_SAMPLES, samples);
  }
  std::string failure;
  hk::Matrix viewCamera;
  double viewFov = hk::DEFAULT_CAMERA_FOV;
  Frame viewport = drawViewport(doc, width, height, &failure, &viewCamera, &viewFov);
  if (!viewport.image) return fail(failure);

  const std::filesystem::path outFolder(o.out);
  // NAME.png and NAME.exr of one picture, and the phase line that says so.
  const auto writePictures = [&](const hk::Bitmap& frame, const std::string& name) {
    if (!writeImages(frame, outFolder / (name + ".png"), outFolder / (name + ".exr"), files, &failure)) return false;
    phaseDone("wrote " + name + ".png, " + name + ".exr");
    return true;
  };
  phase("writing the viewport's pictures");
  if (!writePictures(*viewport.image, kViewportPictures)) return fail(failure);
  viewport = Frame();  // the bitmap goes before the session ends

  phase("rendering the final picture (" + sizeWords(width, height) + ")");
  hk::RenderOutput final;
  // The images go before the session ends, also when writing them fails.
  struct FreedImages {
    hk::RenderOutput& output;
    ~FreedImages() {
      hk::Bitmap::Free(output.color);
      for (hk::RenderLayer& layer : output.layers) hk::Bitmap::Free(layer.image);
    }
  } freed{final};
  hk::Int32 answer = hk::RENDERRESULT_OUTOFMEMORY;
  if (ensureRenderCamera(doc, viewCamera, viewFov)) answer = finalRender(doc, o.threads, final);
  if (answer != hk::RENDERRESULT_OK || !final.color) return fail(renderFailure(answer));
  phaseDone("final render: " + sizeWords(width, height) + ", " +
            counted(std::size_t(std::max(samples, 1)), "sample", "samples") + " per pixel, " +
            counted(std::size_t(final.threads), "thread", "threads"));
  phase("writing the final pictures");
  if (!writePictures(*final.color, kFinalPictures)) return fail(failure);
  // Video posts' user layers beside the image: the float data as it is, and its picture.
  std::vector<std::string> used;
  for (const hk::RenderLayer& layer : final.layers) {
    if (!layer.user || !layer.image) continue;
    // Two layers of one name (two posts writing it) both stay, the second numbered.
    const std::string name = unusedName(kFinalPictures + "_" + fileNamePart(layer.name), "", used);
    used.push_back(name);
    phase("writing the layer " + layer.name);
    if (!writeLayer(layer, outFolder / name, files, &failure)) return fail(failure);
    phaseDone("wrote " + name + ".exr, " + name + ".png");
  }
  return EXIT_OK;
}

int runRender(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
              std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin", "--out", "--width", "--height", "--threads"}, o); !e.empty())
    return usageError(e, err);
  if (o.positional.empty()) return usageError("render needs a scene file", err);
  if (o.positional.size() > 1) return usageError("unexpected argument '" + o.positional[1] + "'", err);
  if (o.out.empty()) return usageError("render needs --out DIR", err);
  const std::string scene = o.positional.front();
  const std::string plugin = o.plugin.empty() ? defaultPlugin : o.plugin;
  if (const int status = checkScenePath(scene, err); status != EXIT_OK) return status;
  if (const int status = checkOutputFolder(o, err, viewportAndFinalNames()); status != EXIT_OK) return status;

  hk::HostSession session;
  if (!launch(session, plugin, out, err)) return EXIT_FAILED;
  hk::Document* doc = nullptr;
  if (const int status = openScene(session, scene, o, doc, out, err); status != EXIT_OK) return status;
  RunFiles files;  // placed once the final render and its layers are written
  if (const int status = writeViewportAndFinal(session, doc, o, files, out, err); status != EXIT_OK) return status;
  if (const int status = placeRunFiles(session, files, out, err); status != EXIT_OK) return status;
  endSession(session, out, printConsole(out, 0));
  return EXIT_OK;
}

namespace {

// The subcommands: the words after "qwhost", the usage line and what the command does.
struct Subcommand {
  const char* word;
  const char* usage;
  std::string about;
  int (*run)(const std::vector<std::string>&, const std::string&, std::ostream&, std::ostream&);
  bool writes;  // writes files into --out, and reports its work
};

const Subcommand kSubcommands[] = {
    {"info", "qwhost info [--plugin PATH]",
     "Loads the plug-in as the host does and lists its registrations (kind, id, name), then the console.", runInfo,
     false},
    {"render",
     "qwhost render SCENE --out DIR [--plugin PATH] [--width 1-16384] [--height 1-16384]\n"
     "                     [--threads 0-256]",
     "Draws the scene file's viewport into DIR/viewport.png and .exr, renders it with the host's CPU renderer into\n"
     "DIR/final.png and .exr (and each video post's layer into DIR/final_<layer>.exr and .png), then prints the\n"
     "console. --threads: the final render's threads, 0 (every core) to 256; without it, the scene's \"threads\".\n"
     "Details: README.md, docs/scene-format.md.",
     runRender, true},
    {"skyui",
     "qwhost skyui SCENE --sky NAME --input SCRIPT --out DIR [--plugin PATH] [--width 1-16384] [--height 1-16384]\n"
     "                    [--threads 0-256]",
     "Opens the sky control of the object NAME, replays the input script (host/README.md) and writes the control's\n"
     "pictures (DIR/skyui.png, the last one shown, and skyui_001.png ..., one per redraw, numbered by the redraw: the\n"
     "last " + std::to_string(hk::USERAREA_MAX_PICTURES) +
         " redraws only), DIR/skyui.txt, DIR/undo.txt, the edited scene (DIR/after.json, which render draws as skyui\n"
         "did) and its pictures (as render writes them; --threads as for render).\n"
     "NAME must show a control with an environment image; the script's check and press events are for command.",
     runSkyUi, true},
    {"preview", "qwhost preview SCENE --out DIR [--size N] [--plugin PATH]",
     "Writes the preview picture of each material that keeps one, N x N pixels (default 128), as\n"
     "DIR/preview-<material>.png: each byte of the name other than an ASCII letter, a digit, - or _ made _ (one _ per\n"
     "byte of a letter outside ASCII), a material without a name as preview-material.png, a second material of one\n"
     "such name as preview-<material>-2.png. A material that keeps no preview (a standard material) gets a line on\n"
     "standard output that says so instead.",
     runPreview, true},
    {"command",
     "qwhost command ID [SCENE] --out DIR [--answer yes|no] [--options] [--script FILE] [--screen WxH]\n"
     "                      [--plugin PATH]",
     "Runs the registered command ID on the scene (or an empty document) and writes the document before and after\n"
     "it, undone and redone (DIR/before.json, after.json, undone.json, redone.json), DIR/command.txt, DIR/undo.txt\n"
     "and the dialogs it opened (DIR/dialog_<id>.txt and their pictures). --script plays an input script into those\n"
     "dialogs (host/README.md); an event that finds no check box, button or user area to act on ends the run, exit 2.",
     runCommand, true},
    {"menus", "qwhost menus [--plugin PATH]",
     "Prints the host's editor menu and the material manager's menu with the plug-in's sub-menus, then the console.",
     runMenus, false},
    {"describe", "qwhost describe [NAME] [--plugin PATH]",
     "Prints every parameter of the registered plug-in type NAME (or of every type) as the attribute manager shows\n"
     "it: scene key, id, kind, default, range, units, choices and meaning. docs/parameters.md is its output.",
     runDescribe, false},
};

const Subcommand* findSubcommand(const std::string& word) {
  for (const Subcommand& c : kSubcommands)
    if (word == c.word) return &c;
  return nullptr;
}

bool asksForHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

}  // namespace

void printUsage(std::ostream& out) {
  for (const Subcommand& c : kSubcommands) out << (&c == kSubcommands ? "usage: " : "       ") << c.usage << "\n";
  out << "Every command but info, menus and describe also takes --quiet (errors only); COMMAND --help tells more.\n"
         "info, menus and describe only print: they write no file, not even the plug-in's settings.\n";
}

int runQwhost(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
              std::ostream& err, bool terminal) {
  if (args.empty()) {
    printUsage(err);
    return EXIT_USAGE;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    printUsage(out);
    return EXIT_OK;
  }
  const Subcommand* command = findSubcommand(args[0]);
  g_commandWord = nullptr;
  if (!command) return usageError("unknown command '" + args[0] + "'", err);
  g_commandWord = command->word;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (asksForHelp(rest)) {
    out << "usage: " << command->usage << "\n" << command->about << "\n";
    if (command->writes) out << "--quiet prints errors only; otherwise each phase, its time and the files written go to standard error.\n";
    return EXIT_OK;
  }
  bool quiet = false;
  if (command->writes) {
    const auto q = std::remove(rest.begin(), rest.end(), std::string("--quiet"));
    quiet = q != rest.end();
    rest.erase(q, rest.end());
  }
  Report report(err, terminal, quiet || !command->writes);
  // A command that only prints leaves the person's settings folder as it was.
  struct SettingsKept {
    explicit SettingsKept(bool keep) { hk::KeepWorldSettingsInMemory(keep); }
    ~SettingsKept() { hk::KeepWorldSettingsInMemory(false); }
  } settingsKept(!command->writes);
  int status = EXIT_FAILED;
  forgetOutOfMemory();
  // The run's output folder is its own while it runs.
  struct RunEnded {
    const int& status;
    ~RunEnded() { endOutputRun(status == EXIT_OK); }
  } runEnded{status};
  try {
    status = command->run(rest, defaultPlugin, out, err);
    // The summary is the run's last word: a run that cannot say it ran out of memory.
    if (status == EXIT_OK) report.summary();
  } catch (const std::bad_alloc&) {
    // What was being built tells a person what to make smaller. The line asks for no
    // memory: the shortage may last.
    if (*fileOutOfMemory()) {
      err << "qwhost: cannot write ";
      putPrintable(err, fileOutOfMemory());
      err << ": out of memory\n";
    } else {
      err << "qwhost: out of memory";
      if (!report.doing().empty()) {
        err << " while ";
        putPrintable(err, report.doing().c_str());
      }
      err << "\n";
    }
    return EXIT_FAILED;
  }
  return status;
}

}  // namespace qw
