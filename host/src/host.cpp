#include "hostkit/host.h"
#include "hostkit/command.h"
#include "hostkit/plugin.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "hostkit/gui.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/shader.h"
#include "hostkit/thread.h"
#include "host_internal.h"

namespace hk {
namespace {

struct Services {
  std::mutex recordLock;  // render threads may print
  Records records;
  std::vector<Int32> messageBoxScript;
  std::unique_ptr<Container> world;
  struct Handler {
    BackgroundHandler fn;
    void* data;
    Int32 classId;
    Int32 priority;
  };
  std::vector<Handler> handlers;
  std::vector<Document*> documents;
  Document* active = nullptr;
  bool withholdWorld = false;
  bool worldInMemory = false;  // KeepWorldSettingsInMemory
  Int32 pendingRedraws = 0;
  std::set<std::string> imageFailures;  // files whose failed load was said (under recordLock)
  std::map<std::string, std::size_t> imagesHeld;  // files whose held values were said, and how many
};

Services& services() {
  static Services s;
  return s;
}

}  // namespace

// ---- records ----

void ConsolePrint(const String& line) {
  std::lock_guard<std::mutex> g(services().recordLock);
  try {
    services().records.console.push_back(line.str());
  } catch (const std::exception&) {
    // Host calls answer, never throw: a line there is no memory for is not printed.
  }
}
void HostInternals::noteImageLoad(const std::string& path, const std::string& why) {
  Services& s = services();
  std::lock_guard<std::mutex> g(s.recordLock);
  if (why.empty()) {
    s.imageFailures.erase(path);
    return;
  }
  if (s.imageFailures.insert(path).second) s.records.console.push_back("Image: cannot load " + path + ": " + why);
}

void HostInternals::noteImageHeld(const std::string& path, std::size_t held) {
  Services& s = services();
  std::lock_guard<std::mutex> g(s.recordLock);
  if (held == 0) {
    s.imagesHeld.erase(path);
    return;
  }
  auto [at, fresh] = s.imagesHeld.emplace(path, held);
  if (!fresh && at->second == held) return;
  at->second = held;
  s.records.console.push_back("Image: " + path + " holds " + std::to_string(held) +
                              " values that are not finite or lie outside 0 to " +
                              std::to_string(static_cast<int>(IMAGE_VALUE_MAX)) +
                              ": held to that range (0 for those not finite)");
}

std::size_t HostInternals::consoleLineCount() {
  std::lock_guard<std::mutex> g(services().recordLock);
  return services().records.console.size();
}

void StatusSetText(const String& text) {
  std::lock_guard<std::mutex> g(services().recordLock);
  services().records.statusText = text.str();
  services().records.status.push_back(text.str());
}
void StatusSetSpin() {
  std::lock_guard<std::mutex> g(services().recordLock);
  services().records.statusSpinning = true;
}
void StatusClear() {
  std::lock_guard<std::mutex> g(services().recordLock);
  services().records.statusText.clear();
  services().records.statusSpinning = false;
  services().records.status.emplace_back();
}
void OpenWebAddress(const String& url) {
  std::lock_guard<std::mutex> g(services().recordLock);
  services().records.webAddresses.push_back(url.str());
}
Int32 MessageBox(const String& text, Int32 style) {
  const Int32 buttons = style & MESSAGEBOX_BUTTONS;
  const bool yesNo = buttons == MESSAGEBOX_YESNO;
  Int32 answer = yesNo ? MESSAGEBOX_ANSWER_YES : MESSAGEBOX_ANSWER_OK;
  {
    std::lock_guard<std::mutex> g(services().recordLock);
    services().records.messageBoxes.push_back(text.str());
    auto& script = services().messageBoxScript;
    if (!script.empty()) {
      answer = script.front();
      script.erase(script.begin());
    }
  }
  // A scripted answer the box does not offer is its first button.
  const bool offered = yesNo ? (answer == MESSAGEBOX_ANSWER_YES || answer == MESSAGEBOX_ANSWER_NO)
                             : (answer == MESSAGEBOX_ANSWER_OK ||
                                (buttons == MESSAGEBOX_OKCANCEL && answer == MESSAGEBOX_ANSWER_CANCEL));
  if (!offered) answer = yesNo ? MESSAGEBOX_ANSWER_YES : MESSAGEBOX_ANSWER_OK;
  const char* icon = "";
  switch (style & MESSAGEBOX_ICONS) {
    case MESSAGEBOX_ICON_ERROR: icon = " error"; break;
    case MESSAGEBOX_ICON_QUESTION: icon = " question"; break;
    case MESSAGEBOX_ICON_WARNING: icon = " warning"; break;
    case MESSAGEBOX_ICON_INFORMATION: icon = " information"; break;
    default: break;
  }
  const char* shown = yesNo ? "yes/no" : buttons == MESSAGEBOX_OKCANCEL ? "ok/cancel" : "ok";
  const char* said = answer == MESSAGEBOX_ANSWER_YES ? "yes" : answer == MESSAGEBOX_ANSWER_NO ? "no"
                     : answer == MESSAGEBOX_ANSWER_CANCEL ? "cancel" : "ok";
  RecordCall(std::string("MessageBox [") + shown + icon + "] " + text.str() + " -> " + said);
  return answer;
}
void RequestRedraw(Int32) {
  std::lock_guard<std::mutex> g(services().recordLock);
  ++services().records.redraws;
  ++services().pendingRedraws;
}
Int32 TakeRedrawRequests() {
  std::lock_guard<std::mutex> g(services().recordLock);
  const Int32 n = services().pendingRedraws;
  services().pendingRedraws = 0;
  return n;
}
bool SendCoreMessage(Int32 messageId, const Container& message) {
  RecordCall("CoreMessage " + std::to_string(messageId) + " " + std::to_string(message.GetId()));
  HostInternals::noteCoreMessage(messageId, message);
  if (messageId == COREMSG_ATTRIBUTES && message.Has(RUNCOMMAND_ID))
    return RunCommand(message.GetInt32(RUNCOMMAND_ID), message.GetInt32(RUNCOMMAND_SUBID));
  return messageId == COREMSG_ATTRIBUTES && message.GetId() == ATTRIBUTES_REFRESH;
}
Records& GetRecords() { return services().records; }
void ClearRecords() {
  std::lock_guard<std::mutex> g(services().recordLock);
  services().records = Records();
}
void ScriptMessageBoxAnswers(const std::vector<Int32>& answers) {
  std::lock_guard<std::mutex> g(services().recordLock);
  services().messageBoxScript = answers;
}
void RecordCall(const std::string& what) {
  std::lock_guard<std::mutex> g(services().recordLock);
  services().records.calls.push_back(what);
}

// ---- world settings ----

namespace {

using nlohmann::json;

json vecJson(const Vector& v) { return json::array({v.x, v.y, v.z}); }
Vector jsonVec(const json& j) { return Vector(j.at(0).get<double>(), j.at(1).get<double>(), j.at(2).get<double>()); }

json containerToJson(const Container& c) {
  json entries = json::array();
  for (Int32 i = 0; i < c.Count(); ++i) {
    const Data* d = c.DataAt(i);
    json e = {{"id", c.IdAt(i)}};
    switch (d->GetType()) {
      case DTYPE_BOOL: e["bool"] = d->GetBool(); break;
      case DTYPE_INT32: e["int"] = d->GetInt32(); break;
      case DTYPE_INT64: e["int64"] = d->GetInt64(); break;
      case DTYPE_FLOAT: e["float"] = d->GetFloat(); break;
      case DTYPE_VECTOR: e["vector"] = vecJson(d->GetVector()); break;
      case DTYPE_STRING: e["string"] = d->GetString().str(); break;
      case DTYPE_FILENAME: e["filename"] = d->GetFilename().str(); break;
      case DTYPE_CONTAINER: e["container"] = containerToJson(*d->GetContainer()); break;
      default: continue;  // links and custom data do not outlive the run
    }
    entries.push_back(e);
  }
  return json{{"id", c.GetId()}, {"entries", entries}};
}

Container jsonToContainer(const json& j) {
  Container c(j.value("id", 0));
  for (const json& e : j.at("entries")) {
    const Int32 id = e.at("id").get<Int32>();
    if (e.contains("bool")) c.Insert(id, Data(e["bool"].get<bool>()));
    else if (e.contains("int")) c.Insert(id, Data(e["int"].get<Int32>()));
    else if (e.contains("int64")) c.Insert(id, Data(e["int64"].get<Int64>()));
    else if (e.contains("float")) c.Insert(id, Data(e["float"].get<double>()));
    else if (e.contains("vector")) c.Insert(id, Data(jsonVec(e["vector"])));
    else if (e.contains("string")) c.Insert(id, Data(String(e["string"].get<std::string>())));
    else if (e.contains("filename")) c.Insert(id, Data(Filename(e["filename"].get<std::string>())));
    else if (e.contains("container")) c.Insert(id, Data(jsonToContainer(e["container"])));
  }
  return c;
}

}  // namespace

std::string WorldSettingsFile() {
  std::filesystem::path dir;
  if (const char* d = std::getenv("QWHOST_SETTINGS_DIR"); d && *d) {
    dir = d;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = std::filesystem::path(home) / ".config" / "qwhost";
  } else {
    dir = ".qwhost";
  }
  return (dir / "world_settings.json").string();
}

Container* GetWorldPluginSettings() {
  Services& s = services();
  if (s.withholdWorld) return nullptr;
  if (!s.world) {
    s.world = std::make_unique<Container>();
    std::ifstream in(WorldSettingsFile());
    if (in) {
      try {
        *s.world = jsonToContainer(json::parse(in));
      } catch (const std::exception& e) {
        // A damaged file must not stop the host; start from empty settings.
        ConsolePrint(String(std::string("Could not read the world settings (") + e.what() + "); using defaults."));
        *s.world = Container();
      }
    }
  }
  return s.world.get();
}

bool SaveWorldSettings() {
  Services& s = services();
  if (!s.world || s.worldInMemory) return true;
  namespace fs = std::filesystem;
  const fs::path file = WorldSettingsFile();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Write aside and rename, so a crash never leaves half a settings file.
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp);
    if (!out) return false;
    out << containerToJson(*s.world).dump(2) << "\n";
    if (!out) return false;
  }
  fs::rename(tmp, file, ec);
  return !ec;
}

void KeepWorldSettingsInMemory(bool keep) { services().worldInMemory = keep; }

void WorldSettingsChanged() {
  RecordCall("WorldSettingsChanged");
  if (!SaveWorldSettings()) ConsolePrint(String("Could not save the world settings to " + WorldSettingsFile()));
}

// ---- background handlers ----

bool InstallBackgroundHandler(BackgroundHandler fn, void* userData, Int32 classId, Int32 priority) {
  if (!fn) return false;
  RecordCall("InstallBackgroundHandler " + std::to_string(classId) + " " + std::to_string(priority));
  auto& hs = services().handlers;
  for (auto& h : hs) {
    if (h.classId == classId) {
      h = {fn, userData, classId, priority};
      return true;
    }
  }
  hs.push_back({fn, userData, classId, priority});
  return true;
}

bool RemoveBackgroundHandler(Int32 classId) {
  RecordCall("RemoveBackgroundHandler " + std::to_string(classId));
  auto& hs = services().handlers;
  for (auto it = hs.begin(); it != hs.end(); ++it) {
    if (it->classId == classId) {
      hs.erase(it);
      return true;
    }
  }
  return false;
}

void StopBackgroundJobs(Int32 classId, Int32 flags) {
  RecordCall("StopBackgroundJobs " + std::to_string(classId) + " " + std::to_string(flags));
  for (auto& h : services().handlers) {
    if (h.classId == classId) h.fn(h.data, BACKGROUND_EVENT_STOP, flags, nullptr);
  }
}

bool BackgroundJobsRunning(Int32 classId, Int32 flags) {
  for (auto& h : services().handlers) {
    if (h.classId == classId && h.fn(h.data, BACKGROUND_EVENT_CHECK, flags, nullptr) != 0) return true;
  }
  return false;
}

Int32 SendBackgroundEvent(Int32 classId, Int32 event, Int32 flags) {
  for (auto& h : services().handlers) {
    if (h.classId == classId) {
      // A copy: the handler may remove itself while it runs.
      const auto handler = h;
      return handler.fn(handler.data, event, flags, nullptr);
    }
  }
  return 0;
}

std::vector<BackgroundHandlerInfo> InstalledBackgroundHandlers() {
  std::vector<BackgroundHandlerInfo> out;
  for (auto& h : services().handlers) out.push_back({h.classId, h.priority});
  return out;
}

// ---- documents ----

Document* GetActiveDocument() { return services().active; }

void InsertDocument(Document* doc, bool makeActive) {
  if (!doc) return;
  services().documents.push_back(doc);
  if (makeActive || !services().active) SetActiveDocument(doc);
}

bool SetActiveDocument(Document* doc) {
  auto& docs = services().documents;
  if (!doc || std::find(docs.begin(), docs.end(), doc) == docs.end()) return false;
  if (services().active == doc) return true;
  services().active = doc;
  doc->SendInfo(DOCUMENTINFO_ACTIVATED);
  return true;
}

void FreeAllDocuments() {
  auto docs = services().documents;
  services().active = nullptr;  // closing everything activates nothing on the way
  for (Document* d : docs) Document::Free(d);
  services().documents.clear();
}

void HostInternals::forgetDocument(Document* doc) {
  dropUndo(doc);
  auto& docs = services().documents;
  docs.erase(std::remove(docs.begin(), docs.end(), doc), docs.end());
  if (services().active == doc) {
    services().active = nullptr;
    if (!docs.empty()) SetActiveDocument(docs.front());
  }
}

// ---- file names ----

Filename ResolveFilename(const Filename& file, const Filename& documentPath) {
  if (file.IsEmpty() || std::filesystem::path(file.str()).is_absolute() || documentPath.IsEmpty()) return file;
  return documentPath + file;
}

bool FindTextureFile(const Filename& documentPath, const Filename& file, const Filename& suggestedFolder,
                     Filename* found) {
  if (file.IsEmpty()) return false;
  std::vector<Filename> candidates;
  if (std::filesystem::path(file.str()).is_absolute()) {
    candidates.push_back(file);
  } else {
    if (!documentPath.IsEmpty()) {
      candidates.push_back(documentPath + file);
      candidates.push_back(documentPath + "tex" + file);
    }
    if (!suggestedFolder.IsEmpty()) candidates.push_back(suggestedFolder + file);
  }
  // Whatever is there counts, a folder or a FIFO too: the image load that follows then
  // says what is wrong with it, instead of looking for the bare name elsewhere.
  for (const Filename& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c.str(), ec)) {
      if (found) *found = c;
      return true;
    }
  }
  return false;
}

std::string NotARegularFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status) || fs::is_regular_file(status)) return {};
  return fs::is_directory(status)            ? "it is a folder"
         : status.type() == fs::file_type::fifo ? "it is a FIFO, not a file"
                                                 : "it is not a regular file";
}

// ---- images ----

bool ScaleBitmap(const Bitmap* src, Bitmap* dst, Int32 intensity, Int32 filter, Int32 /*flags*/) {
  if (!src || !dst || !src->ScaleIt(dst, filter == SCALE_FILTER_BILINEAR)) return false;
  if (intensity == SCALE_INTENSITY_FULL) return true;
  const float k = float(intensity) / float(SCALE_INTENSITY_FULL);
  std::vector<float> line(std::size_t(dst->GetBw()) * std::size_t(dst->GetChannelCount()));
  for (Int32 y = 0; y < dst->GetBh(); ++y) {
    if (!dst->GetLine(y, line.data())) return false;
    for (std::size_t i = 0; i < line.size(); ++i)
      if (dst->GetChannelCount() < 4 || i % 4 != 3) line[i] *= k;  // alpha stays
    dst->SetLine(y, line.data());
  }
  return true;
}

// ---- plug-in libraries ----

PluginLibrary* PluginLibrary::Open(const std::string& soPath, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(soPath, ec)) {
    if (error) *error = "no plug-in library at " + soPath;
    return nullptr;
  }
  void* handle = dlopen(soPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = std::string("cannot load ") + soPath + ": " + dlerror();
    return nullptr;
  }
  auto fn = reinterpret_cast<PluginMain>(dlsym(handle, "c4d_main"));
  if (!fn) {
    if (error) *error = soPath + " has no c4d_main";
    dlclose(handle);
    return nullptr;
  }
  void* mem = MemAlloc(sizeof(PluginLibrary), HK_HERE);
  if (!mem) {
    dlclose(handle);
    return nullptr;
  }
  PluginLibrary* lib = new (mem) PluginLibrary();
  lib->handle_ = handle;
  lib->main_ = fn;
  lib->folder_ = Filename(fs::absolute(soPath, ec).parent_path().string());
  return lib;
}

void PluginLibrary::Close(PluginLibrary*& lib) {
  if (!lib) return;
  if (lib->handle_) dlclose(lib->handle_);
  lib->~PluginLibrary();
  MemFree(lib);
  lib = nullptr;
}

Int32 PluginLibrary::Main(Int32 action, void* p1, void* p2, void* p3) { return main_(action, p1, p2, p3); }

HostSession::~HostSession() {
  // A session that ends by an exception (memory running out) ends as far as it can:
  // a destructor cannot throw.
  try {
    End();
  } catch (const std::exception&) {
  }
}

bool HostSession::Load(const std::string& soPath, std::string* error) {
  if (lib_) {
    if (error) *error = "a plug-in is already loaded";
    return false;
  }
  lib_ = PluginLibrary::Open(soPath, error);
  if (!lib_) return false;
  folder_ = lib_->Folder();
  const Int32 r = lib_->Main(PLUGIN_ACTION_INIT, &table_, nullptr, &folder_);
  if (r != 1) {
    if (error) *error = "the plug-in refused to load (init answered " + std::to_string(r) + ")";
    PluginLibrary::Close(lib_);
    return false;
  }
  initialised_ = true;
  return true;
}

bool HostSession::Start() { return lib_ && lib_->Main(PLUGIN_ACTION_START, nullptr, nullptr, nullptr) == 1; }

Int32 HostSession::Message(Int32 id, void* data) {
  if (!lib_) return -1;
  return lib_->Main(PLUGIN_ACTION_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(id)), data, nullptr);
}

bool HostSession::Launch(const std::string& soPath, std::string* error) {
  if (!Load(soPath, error)) return false;
  if (!Start()) {
    if (error) *error = "the plug-in failed to start";
    return false;
  }
  if (Message(PLUGINMSG_INIT_RESOURCES) != 1) {
    if (error) *error = "the plug-in could not load its resources";
    return false;
  }
  Message(PLUGINMSG_BUILD_MENU);
  // The preferences dialog reads every page once at start, so each page's settings
  // exist from then on.
  for (const PluginRecord* rec : RegisteredPlugins()) {
    if (rec->kind != PLUGIN_PREFS) continue;
    Node* page = Node::Alloc(rec->id, HK_HERE);
    Node::Free(page);
  }
  return true;
}

void HostSession::End() {
  if (!lib_) return;
  // Documents go first: their plug-in nodes need the plug-in's code.
  FreeAllDocuments();
  if (initialised_) lib_->Main(PLUGIN_ACTION_END, nullptr, nullptr, nullptr);
  initialised_ = false;
  SaveWorldSettings();
  HostInternals::resetRegistry();
  PluginLibrary::Close(lib_);
}

void HostInternals::resetServices() {
  Services& s = services();
  FreeAllDocuments();
  {
    std::lock_guard<std::mutex> g(s.recordLock);
    s.records = Records();
    s.messageBoxScript.clear();
    s.imageFailures.clear();
    s.imagesHeld.clear();
  }
  testing::ResetGui();
  s.handlers.clear();
  s.world.reset();
  s.pendingRedraws = 0;
}

namespace testing {
void WithholdWorldSettings(bool withhold) { services().withholdWorld = withhold; }
void ResetHost() {
  services().withholdWorld = false;
  services().worldInMemory = false;
  BreakThreadAt(nullptr, 0);
  SetUserBusy(false);
  ScriptShaderInit(SHADERINIT_OK, 0);
  HostInternals::resetServices();
  HostInternals::resetRegistry();
  HostInternals::resetMenus();
}
}  // namespace testing

std::vector<BrowseEntry> BrowseFolder(const Filename& folder) {
  std::vector<BrowseEntry> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder.str(), ec)) {
    BrowseEntry b;
    b.name = String(e.path().filename().string());
    b.isFolder = e.is_directory(ec);
    out.push_back(b);
  }
  std::sort(out.begin(), out.end(), [](const BrowseEntry& a, const BrowseEntry& b) { return a.name.str() < b.name.str(); });
  return out;
}

// PCG32: small, fast and the same everywhere.
void Random::Init(UInt32 seed) {
  state_ = 0;
  Get01();
  state_ += seed;
  Get01();
}

double Random::Get01() {
  const UInt64 old = state_;
  state_ = old * 6364136223846793005ull + 1442695040888963407ull;
  const UInt32 xorshifted = UInt32(((old >> 18u) ^ old) >> 27u);
  const UInt32 rot = UInt32(old >> 59u);
  const UInt32 r = (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
  return double(r) / 4294967296.0;
}

}  // namespace hk
