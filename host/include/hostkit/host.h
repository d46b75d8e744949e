// The host's services: console, status bar, web addresses, message boxes, redraws,
// world settings, background handlers, documents, and loading plug-in libraries.
#pragma once

#include <string>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {

class Bitmap;
class Document;

// ---- What a person would see, recorded for tests and printed by the runner ----

// Every line is kept as PrintableText; text of several lines is kept as its lines. A name
// or path put into the text is escaped first (PrintableText), so that a line break in it
// never ends the line.
HK_API void ConsolePrint(const String& line);
// The text as a line shows it: each control character and each byte that is not part of
// UTF-8 written as an escape (\n, \r, \t, \x1b, \xff; a C1 control as \u0085), so that
// a name echoed in a message keeps the message one line and cannot drive a terminal.
// Printable text, a backslash among it, stays as it is.
HK_API std::string PrintableText(const std::string& text);
HK_API void StatusSetText(const String& text);
HK_API void StatusSetSpin();   // busy indicator on
HK_API void StatusClear();     // text and busy indicator off
HK_API void OpenWebAddress(const String& url);  // recorded only, never opened

// Message-box styles: buttons plus an icon (36 = a question with yes and no, 48 = a warning with OK).
enum : Int32 {
  MESSAGEBOX_OK = 0, MESSAGEBOX_OKCANCEL = 1, MESSAGEBOX_YESNO = 4, MESSAGEBOX_BUTTONS = 0x0F,
  MESSAGEBOX_ICON_ERROR = 0x10, MESSAGEBOX_ICON_QUESTION = 0x20, MESSAGEBOX_ICON_WARNING = 0x30,
  MESSAGEBOX_ICON_INFORMATION = 0x40, MESSAGEBOX_ICONS = 0xF0,
};
enum : Int32 { MESSAGEBOX_ANSWER_OK = 1, MESSAGEBOX_ANSWER_CANCEL = 2, MESSAGEBOX_ANSWER_YES = 6,
               MESSAGEBOX_ANSWER_NO = 7 };
// Answers from the script (see ScriptMessageBoxAnswers); the first button (OK or YES)
// when the script is empty or its answer is no button of the box. Recorded in
// messageBoxes (the text) and in calls ("MessageBox [<buttons> <icon>] <text> -> <answer>").
HK_API Int32 MessageBox(const String& text, Int32 style);

enum : Int32 { EVENT_NONE = 0 };
// Asks for the views to be drawn again; a frame loop (the runner's) honours it.
HK_API void RequestRedraw(Int32 flags = EVENT_NONE);
// How many redraws were requested since the last call (the frame loop's question).
HK_API Int32 TakeRedrawRequests();

// Core messages that carry a container; every one is recorded as
// "CoreMessage <id> <container id>" in calls. "CMci" is the host's one core message
// with a container (the same id as COREMSG_HOST_INFO in viewport.h): the container's id
// says what is meant.
enum : Int32 {
  COREMSG_ATTRIBUTES = 0x434D6369,  // "CMci" (1129145193)
  ATTRIBUTES_REFRESH = 1001077,     // container id: the attribute manager shows the parameters anew
};
HK_API bool SendCoreMessage(Int32 messageId, const Container& message);

struct Records {
  std::vector<std::string> console;
  std::vector<std::string> status;      // every text set, in order ("" for a clear)
  bool statusSpinning = false;
  std::string statusText;
  std::vector<std::string> webAddresses;
  std::vector<std::string> messageBoxes;
  int redraws = 0;
  std::vector<std::string> calls;       // host services a plug-in called, in order (for ordering tests)
};
HK_API Records& GetRecords();
HK_API void ClearRecords();
HK_API void ScriptMessageBoxAnswers(const std::vector<Int32>& answers);
HK_API void RecordCall(const std::string& what);

// ---- World plug-in settings: one sub-container per plug-in id, kept between runs ----

// The folder comes from QWHOST_SETTINGS_DIR, else $HOME/.config/qwhost; empty when
// neither is set (the settings then live for the run only).
HK_API std::string WorldSettingsFile();
// Loaded from the file on first use. A file that cannot be read (not a regular file,
// over 4 MB, not JSON, not a settings file) gives one console line with its cause and
// place, and the run starts from empty settings; a regular file among them is kept aside
// by the first save, never saved over.
HK_API Container* GetWorldPluginSettings();
HK_API void WorldSettingsChanged();              // saves them
// Writes the file aside and renames it over the old one; a file that is a link is saved
// through, into the file it leads to, and a link to nothing is left alone. False with the
// cause in *why (naming the file) when it cannot be saved; nothing is left beside it then.
// The callers in the host (WorldSettingsChanged, the end of a session) print that cause on
// the console.
HK_API bool SaveWorldSettings(std::string* why = nullptr);
// While on, the world settings stay in memory: neither WorldSettingsChanged nor the end of
// a session writes the file, and saving answers true (a run that only prints leaves the
// person's settings folder as it was).
HK_API void KeepWorldSettingsInMemory(bool keep);

// ---- Background handlers ----

enum : Int32 {
  BACKGROUND_JOBS_RUNNING = 1,    // flags of BackgroundJobsRunning: ask only about work under way
  BACKGROUND_EVENT_CHECK = 100,   // does the handler have work?
  BACKGROUND_EVENT_STOP = 101,    // stop the work now
  BACKGROUND_EVENT_RUN = 102,     // go on with the work
};
using BackgroundHandler = Int32 (*)(void* userData, Int32 event, Int32 flags, void* eventData);
HK_API bool InstallBackgroundHandler(BackgroundHandler fn, void* userData, Int32 classId, Int32 priority);
HK_API bool RemoveBackgroundHandler(Int32 classId);
HK_API void StopBackgroundJobs(Int32 classId, Int32 flags);
HK_API bool BackgroundJobsRunning(Int32 classId, Int32 flags);
struct BackgroundHandlerInfo {
  Int32 classId = 0;
  Int32 priority = 0;
};
HK_API std::vector<BackgroundHandlerInfo> InstalledBackgroundHandlers();

// ---- Documents ----

HK_API Document* GetActiveDocument();
// The host takes ownership; the first document inserted becomes the active one. A
// document that becomes active gets DOCUMENTINFO_ACTIVATED.
HK_API void InsertDocument(Document* doc, bool makeActive = true);
// Makes an inserted document the active one (DOCUMENTINFO_ACTIVATED when it was not).
HK_API bool SetActiveDocument(Document* doc);
HK_API void FreeAllDocuments();

// ---- File names ----

// The texture-path service, the one search for every file a document names: an absolute
// name as it is; a name with a folder inside the document's folder; a bare name in the
// document's folder, then in its "tex" folder, then in the suggested folder. True with the
// first that is there in *found. False when none is, with *found the name taken against
// the document's folder (as it is when absolute or when the document has no folder), so
// that whatever says the file is missing names the full path it was looked for at.
HK_API bool FindTextureFile(const Filename& documentPath, const Filename& file, const Filename& suggestedFolder,
                            Filename* found);
// Why a path that is there cannot be read as a file: "it is a folder", "it is a FIFO, not a
// file" or "it is not a regular file" (a device such as /dev/zero, a socket); empty for a
// regular file and for a path that is not there or cannot be asked. Asked before anything
// opens it: a FIFO would wait for a writer, a device may never end.
HK_API std::string NotARegularFile(const std::string& path);
// Opens a file to be read without ever waiting: its type is asked first (as
// NotARegularFile), then it is opened non-blocking and asked again on the open descriptor,
// so that a FIFO put in its place meanwhile cannot hold the caller. Answers the descriptor
// (blocking again; the caller closes it), or -1 with one reason in *why: "is a folder, not
// <what>", "is a FIFO, not a file", "is not a regular file" or "cannot open the file:
// <the system's reason>" (then *error, when given, holds the errno; else 0).
HK_API int OpenToRead(const std::string& path, const std::string& what, std::string* why, int* error = nullptr);

// ---- Images ----

enum : Int32 {
  SCALE_INTENSITY_FULL = 256,  // ScaleBitmap intensity: pixel values times intensity / 256
  SCALE_FILTER_NEAREST = 0,
  SCALE_FILTER_BILINEAR = 1,   // bilinear when enlarging, area average when shrinking
  SCALE_FLAGS_NONE = 0,        // stretch to dst's size (no other flags exist)
};
// Scale-copies src into dst at dst's size and format (Bitmap::ScaleIt), then scales the
// values by intensity / 256. False when either is empty or they are the same bitmap.
HK_API bool ScaleBitmap(const Bitmap* src, Bitmap* dst, Int32 intensity, Int32 filter, Int32 flags);

// ---- The viewport context in a plug-in's Free ----

// True when the viewport's context exists and is current on the calling thread. The host
// makes it current before it calls a plug-in's Free (when it exists), so GL names made
// in it are deleted there; a plug-in that finds it not current must not delete them in
// whatever else is current.
HK_API bool ViewportContextIsCurrent();

// ---- Plug-in libraries ----

enum : Int32 { HOST_API_VERSION = 18013 };

// Handed to the plug-in at init: the first 32-bit integer is the API version.
struct HostTable {
  Int32 apiVersion = HOST_API_VERSION;
  Int32 reserved = 0;
};

enum : Int32 {
  PLUGIN_ACTION_INIT = 1,
  PLUGIN_ACTION_START = 2,
  PLUGIN_ACTION_END = 3,
  PLUGIN_ACTION_QUERY = 4,
  PLUGIN_ACTION_MESSAGE = 6,
};
enum : Int32 {
  PLUGINMSG_INIT_RESOURCES = 1,
  PLUGINMSG_BUILD_MENU = 1001188,
};

using PluginMain = Int32 (*)(Int32 action, void* p1, void* p2, void* p3);

// One loaded plug-in library. Main calls its c4d_main.
class HK_API PluginLibrary {
 public:
  // dlopen(RTLD_NOW | RTLD_LOCAL) of the path once OpenToRead found a regular file there;
  // null with a reason when the file or its export is missing.
  static PluginLibrary* Open(const std::string& soPath, std::string* error);
  static void Close(PluginLibrary*& lib);
  Int32 Main(Int32 action, void* p1, void* p2, void* p3);
  // The folder that holds the library (and its res/).
  const Filename& Folder() const { return folder_; }

 private:
  PluginLibrary() = default;
  void* handle_ = nullptr;
  PluginMain main_ = nullptr;
  Filename folder_;
};

// The host's life with one plug-in: init, start, resources, menus ... end.
class HK_API HostSession {
 public:
  explicit HostSession(Int32 apiVersion = HOST_API_VERSION) { table_.apiVersion = apiVersion; }
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Opens the library and sends init; false (with a reason) when it cannot be opened
  // or the plug-in refuses to load.
  bool Load(const std::string& soPath, std::string* error);
  bool Start();                               // start action answered 1
  Int32 Message(Int32 id, void* data = nullptr);  // the plug-in message action's answer
  // Load, Start, resource message, menu message: what the host does at launch.
  bool Launch(const std::string& soPath, std::string* error);
  // Frees all documents, sends end and unloads the library; registrations are dropped.
  void End();
  PluginLibrary* Library() const { return lib_; }
  const HostTable& Table() const { return table_; }

 private:
  HostTable table_;
  PluginLibrary* lib_ = nullptr;
  Filename folder_;
  bool initialised_ = false;
};

// ---- Files and numbers ----

// One entry of a folder listing.
struct BrowseEntry {
  String name;            // the file or folder name, without the folder
  bool isFolder = false;
};
// The folder's entries sorted by name (byte order); empty for a missing folder.
HK_API std::vector<BrowseEntry> BrowseFolder(const Filename& folder);

// A seeded generator of uniform numbers in [0, 1): the same seed gives the same numbers
// on every machine and run.
class HK_API Random {
 public:
  void Init(UInt32 seed);
  double Get01();

 private:
  UInt64 state_ = 0x853c49e6748fea9bull;
};

namespace testing {
// Drops every registration, icon, record, handler, document and the world settings held
// in memory (the settings file is untouched), and every scripted thread break, busy
// person and shader answer.
HK_API void ResetHost();
// While on, the host has no world settings to give (GetWorldPluginSettings answers null).
HK_API void WithholdWorldSettings(bool withhold);
}  // namespace testing

}  // namespace hk
