#include "hostkit/host.h"
#include "hostkit/command.h"
#include "hostkit/plugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "hostkit/files.h"
#include "hostkit/gui.h"
#include "hostkit/jsontext.h"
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
  // The settings file that could not be read, as it was then: kept aside before a save
  // puts new settings in its place.
  std::optional<FileIdentity> unreadSettings;
  std::function<void(const std::string&, testing::OpenToReadStage)> openToReadHook;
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

std::string PrintableText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escapeByte = [&](unsigned char b) { out += {'\\', 'x', kHex[b >> 4], kHex[b & 15]}; };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else escapeByte(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    // One UTF-8 character: its length from the lead byte, its continuation bytes, and
    // neither an overlong form, a surrogate nor a code point past U+10FFFF.
    const std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool whole = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k)
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (whole && length >= 3) {
      const unsigned char second = static_cast<unsigned char>(text[i + 1]);
      whole = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0) && !(c == 0xF0 && second < 0x90) &&
              !(c == 0xF4 && second >= 0x90);
    }
    if (!whole) {
      escapeByte(c);
      ++i;
      continue;
    }
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xC2 && second < 0xA0) {
      // A C1 control (U+0080 ... U+009F): some terminals take U+009B for an escape.
      out += {'\\', 'u', '0', '0', kHex[second >> 4], kHex[second & 15]};
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

void ConsolePrint(const String& line) {
  std::lock_guard<std::mutex> g(services().recordLock);
  try {
    // Text of several lines (a shader's compile log) is kept as its lines, each escaped;
    // a line break may be CR LF.
    const std::string& text = line.str();
    std::vector<std::string>& console = services().records.console;
    for (std::size_t from = 0;;) {
      const std::size_t end = text.find('\n', from);
      std::size_t length = end == std::string::npos ? end : end - from;
      if (end != std::string::npos && length > 0 && text[end - 1] == '\r') --length;
      console.push_back(PrintableText(text.substr(from, length)));
      if (end == std::string::npos || end + 1 == text.size()) break;
      from = end + 1;
    }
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
  if (s.imageFailures.insert(path).second)
    s.records.console.push_back(PrintableText("Image: cannot load " + path + ": " + why));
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
  s.records.console.push_back(PrintableText("Image: " + path + " holds " + std::to_string(held) +
                                           " values that are not finite or lie outside 0 to " +
                                           std::to_string(static_cast<int>(IMAGE_VALUE_MAX)) +
                                           ": held to that range (0 for those not a number)"));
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

// Brackets open at once in a settings file: far more than the sub-containers plug-ins
// keep, few enough that reading one back stays a small recursion.
constexpr std::size_t kMaxSettingsDepth = 64;
// Characters of a value or key echoed in a settings file's line, and of the parser's reason.
constexpr std::size_t kShownSettingsChars = 60;
constexpr std::size_t kShownReasonChars = 3 * kShownSettingsChars;

// What is wrong in a settings file, in the line's words ("entries[2].int: ...").
struct SettingsFault {
  std::string what;
};

// Fills `out`, an empty object, in place: whatever a failed allocation leaves half made
// is one tree that the caller takes apart without asking for memory.
void containerToJson(const Container& c, json& out) {
  out["id"] = c.GetId();
  json& entries = out["entries"] = json::array();
  for (Int32 i = 0; i < c.Count(); ++i) {
    const Data* d = c.DataAt(i);
    switch (d->GetType()) {
      case DTYPE_BOOL: case DTYPE_INT32: case DTYPE_INT64: case DTYPE_FLOAT: case DTYPE_VECTOR:
      case DTYPE_STRING: case DTYPE_FILENAME: case DTYPE_CONTAINER: break;
      default: continue;  // links and custom data do not outlive the run
    }
    entries.push_back(json::object());
    json& e = entries.back();
    e["id"] = c.IdAt(i);
    switch (d->GetType()) {
      case DTYPE_BOOL: e["bool"] = d->GetBool(); break;
      case DTYPE_INT32: e["int"] = d->GetInt32(); break;
      case DTYPE_INT64: e["int64"] = d->GetInt64(); break;
      case DTYPE_FLOAT: e["float"] = d->GetFloat(); break;
      case DTYPE_VECTOR: {
        json& v = e["vector"] = json::array();
        for (const double x : {d->GetVector().x, d->GetVector().y, d->GetVector().z}) v.push_back(x);
        break;
      }
      case DTYPE_STRING: e["string"] = d->GetString().str(); break;
      case DTYPE_FILENAME: e["filename"] = d->GetFilename().str(); break;
      default: containerToJson(*d->GetContainer(), e["container"] = json::object()); break;
    }
  }
}

// Empties a tree from its leaves up. The library's own teardown of a filled array or
// object asks for memory, and a teardown that cannot have it ends the process.
void dismantle(json& j) noexcept {
  if (!j.is_array() && !j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) dismantle(it.value());
  j.clear();
}

[[noreturn]] void settingsFault(const std::string& at, const std::string& need, const json& got) {
  throw SettingsFault{at + ": needs " + need + ", got " + TextExcerpt(got.dump(), kShownSettingsChars)};
}

template <typename T>
T settingsInteger(const json& j, const std::string& at) {
  const char* need = sizeof(T) == 4 ? "an integer from -2147483648 to 2147483647"
                                    : "an integer from -9223372036854775808 to 9223372036854775807";
  if (!j.is_number_integer()) settingsFault(at, need, j);
  if (j.is_number_unsigned() ? j.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<T>::max())
                             : (j.get<std::int64_t>() < std::numeric_limits<T>::min() ||
                                j.get<std::int64_t>() > std::numeric_limits<T>::max()))
    settingsFault(at, need, j);
  return static_cast<T>(j.is_number_unsigned() ? std::int64_t(j.get<std::uint64_t>()) : j.get<std::int64_t>());
}

double settingsNumber(const json& j, const std::string& at) {
  if (!j.is_number()) settingsFault(at, "a number", j);
  return j.get<double>();
}

std::string settingsText(const json& j, const std::string& at) {
  if (!j.is_string()) settingsFault(at, "a string", j);
  return j.get<std::string>();
}

// A container as containerToJson writes it; each fault names its place.
Container jsonToContainer(const json& j, const std::string& at) {
  const std::string prefix = at.empty() ? "" : at + ".";
  if (!j.is_object()) settingsFault(at.empty() ? "the file" : at, "an object with id and entries", j);
  for (const auto& [key, value] : j.items())
    if (key != "id" && key != "entries")
      throw SettingsFault{prefix + TextExcerpt(key, kShownSettingsChars) + ": unknown key; a container holds id and entries"};
  Container c(j.contains("id") ? settingsInteger<Int32>(j["id"], prefix + "id") : 0);
  if (!j.contains("entries") || !j["entries"].is_array())
    settingsFault(prefix + "entries", "a list", j.contains("entries") ? j["entries"] : json());
  const json& entries = j["entries"];
  static const char* const kKinds[] = {"bool", "int", "int64", "float", "vector", "string", "filename", "container"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& e = entries[i];
    const std::string place = prefix + "entries[" + std::to_string(i) + "]";
    if (!e.is_object() || !e.contains("id")) settingsFault(place, "an object with an id and one value", e);
    const Int32 id = settingsInteger<Int32>(e["id"], place + ".id");
    const char* kind = nullptr;
    for (const auto& [key, value] : e.items()) {
      if (key == "id") continue;
      const auto known = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return key == k; });
      if (known == std::end(kKinds) || kind)
        throw SettingsFault{place + "." + TextExcerpt(key, kShownSettingsChars) +
                            (kind ? ": a second value; an entry holds one" : ": unknown key")};
      kind = *known;
    }
    if (!kind) throw SettingsFault{place + ": holds no value (bool, int, int64, float, vector, string, filename or container)"};
    const json& v = e[kind];
    const std::string vat = place + "." + kind;
    const std::string k = kind;
    if (k == "bool") {
      if (!v.is_boolean()) settingsFault(vat, "true or false", v);
      c.Insert(id, Data(v.get<bool>()));
    } else if (k == "int") {
      c.Insert(id, Data(settingsInteger<Int32>(v, vat)));
    } else if (k == "int64") {
      c.Insert(id, Data(settingsInteger<Int64>(v, vat)));
    } else if (k == "float") {
      c.Insert(id, Data(settingsNumber(v, vat)));
    } else if (k == "vector") {
      if (!v.is_array() || v.size() != 3) settingsFault(vat, "a list of three numbers", v);
      c.Insert(id, Data(Vector(settingsNumber(v[0], vat + "[0]"), settingsNumber(v[1], vat + "[1]"),
                               settingsNumber(v[2], vat + "[2]"))));
    } else if (k == "string") {
      c.Insert(id, Data(String(settingsText(v, vat))));
    } else if (k == "filename") {
      c.Insert(id, Data(Filename(settingsText(v, vat))));
    } else {
      c.Insert(id, Data(jsonToContainer(v, vat)));
    }
  }
  return c;
}

// The settings in the file's text; a fault in the line's words, with its place.
Container parseWorldSettings(const std::string& text) {
  // Held as strictly as a scene file: a key twice, a NUL byte and bytes after the JSON
  // are faults; a syntax error before such a problem is what a person meets first.
  const std::optional<JsonTextProblem> problem = CheckJsonText(text, kMaxSettingsDepth);
  json j;
  try {
    j = json::parse(problem ? std::string_view(text).substr(0, problem->byte) : std::string_view(text));
  } catch (const json::parse_error& e) {
    if (!problem || e.byte <= problem->byte)
      throw SettingsFault{JsonTextPlace(text, e.byte) + ": " + TextExcerpt(JsonErrorReason(e.what()), kShownReasonChars)};
  }
  if (problem) throw SettingsFault{JsonTextPlace(text, problem->byte + 1) + ": " + problem->what};
  return jsonToContainer(j, "");
}

// Far more than the settings plug-ins keep (a few kilobytes): a larger file is none the
// host wrote, and is not read, so that a huge or sparse file costs neither time nor memory.
constexpr off_t kMaxSettingsBytes = off_t(4) << 20;

// Why the settings cannot be read from the file (empty: read, or no file yet). When a
// regular file was there but could not be read, *unread says which file that was.
std::string readWorldSettings(const std::string& file, Container& into, std::optional<FileIdentity>* unread) {
  std::string why;
  int error = 0;
  const int fd = OpenToRead(file, "a settings file", &why, &error);
  if (fd < 0) {
    // A folder, a FIFO or a device (error 0) is not kept aside: the save refuses it anyway.
    if (error != 0 && error != ENOENT) *unread = RegularFileIdentity(file, true);
    return error == ENOENT ? std::string() : why;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) *unread = IdentityOf(st);
  auto tooLarge = [] {
    return "the file is over " + std::to_string(kMaxSettingsBytes >> 20) + " MB, larger than any settings file";
  };
  if (st.st_size > kMaxSettingsBytes) why = tooLarge();
  std::string text;
  char chunk[65536];
  while (why.empty()) {
    // Never more than one byte past the bound, also from a file that grows meanwhile.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, std::size_t(kMaxSettingsBytes) + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::string("cannot read the file: ") + std::strerror(errno);
    if (n <= 0) break;
    text.append(chunk, std::size_t(n));
    if (text.size() > std::size_t(kMaxSettingsBytes)) why = tooLarge();
  }
  ::close(fd);
  if (!why.empty()) return why;
  try {
    into = parseWorldSettings(text);
  } catch (const SettingsFault& f) {
    return f.what;
  }
  unread->reset();
  return {};
}

// Names tried for keeping a settings file that could not be read: "<file>.unreadable",
// then "<file>.unreadable-2" and on.
constexpr int kMaxUnreadableKeeps = 1000;

// Moves the settings file that could not be read to the first of its keeping names that
// is free, never over one that is there. Empty when kept (its name in *keptAs) or when it
// is no longer there; else why it could not be kept.
std::string keepUnreadable(const std::string& file, std::string* keptAs) {
  for (int n = 1; n <= kMaxUnreadableKeeps; ++n) {
    const std::string keep = file + ".unreadable" + (n == 1 ? std::string() : "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, keep.c_str(), RENAME_NOREPLACE) == 0) {
      *keptAs = keep;
      return {};
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // A disk that cannot rename without replacing: a second name (which fails where a
      // file is there), then the first one goes.
      if (::link(file.c_str(), keep.c_str()) == 0) {
        if (::unlink(file.c_str()) == 0) {
          *keptAs = keep;
          return {};
        }
        error = errno;
        ::unlink(keep.c_str());
        return std::strerror(error);
      }
      error = errno;
    }
    if (error == ENOENT) return {};  // gone meanwhile: nothing of it is there to keep
    if (error != EEXIST) return std::strerror(error);
  }
  return "every name from " + file + ".unreadable to " + file + ".unreadable-" + std::to_string(kMaxUnreadableKeeps) +
         " is taken";
}

// Why the settings cannot be written to `file` (empty: written).
std::string writeWorldSettings(const std::filesystem::path& file, const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = file.parent_path();
  // The home folder is a person's own: the host makes its folder inside one, never one.
  if (!std::getenv("QWHOST_SETTINGS_DIR") || !*std::getenv("QWHOST_SETTINGS_DIR")) {
    const fs::path home = dir.parent_path().parent_path();
    if (!fs::is_directory(home, ec)) return "the home folder " + home.string() + " is not there";
  }
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) return dir.string() + " is not a folder";
  fs::create_directories(dir, ec);
  if (ec) return "cannot make the folder " + dir.string() + ": " + ec.message();
  // A settings file that is a link (a settings folder kept elsewhere, as people keep their
  // dotfiles) is saved through: the file it leads to is written, aside in that file's
  // folder and renamed onto it, so the link stays. A link that leads to no file is left as
  // it is, and the save says so: whether and where that file is made is the person's call.
  fs::path target = file;
  if (fs::is_symlink(fs::symlink_status(file, ec))) {
    target = fs::canonical(file, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      std::error_code unread;
      return "it is a link to " + fs::read_symlink(file, unread).string() + ", which leads to no file, so it stays as it is";
    }
    if (ec) return ec.message();
  }
  // Only a file is replaced: what else stands there (a folder, a FIFO, a device) stays,
  // and the cause is said.
  const fs::file_status there = fs::status(target, ec);
  if (ec && there.type() != fs::file_type::not_found) return ec.message();
  if (const std::string why = NotARegularFile(target.string()); !why.empty()) return why;
  // A file that could not be read is a person's, never replaced: kept aside first, while
  // it is still the one that was read (another run may have saved over it since).
  Services& s = services();
  if (s.unreadSettings) {
    if (RegularFileIdentity(target.string(), true) == s.unreadSettings) {
      std::string keptAs;
      if (const std::string why = keepUnreadable(target.string(), &keptAs); !why.empty())
        return "it could not be read and cannot be kept aside (" + why + "), so it stays as it is";
      if (!keptAs.empty())
        ConsolePrint(String("Kept the world settings that could not be read as " + PrintableText(keptAs) + "."));
    }
    s.unreadSettings.reset();
  }
  // Written aside and renamed, so a crash never leaves half a settings file; each save
  // has a name of its own, so runs that share the folder never spoil one another's.
  RemoveAbandonedAsides(target.parent_path().string(), target.filename().string());
  return WriteAside(target.string(), text);
}

}  // namespace

std::string WorldSettingsFile() {
  std::filesystem::path dir;
  if (const char* d = std::getenv("QWHOST_SETTINGS_DIR"); d && *d) {
    dir = d;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = std::filesystem::path(home) / ".config" / "qwhost";
  } else {
    return {};
  }
  return (dir / "world_settings.json").string();
}

Container* GetWorldPluginSettings() {
  Services& s = services();
  if (s.withholdWorld) return nullptr;
  if (!s.world) {
    s.world = std::make_unique<Container>();
    const std::string file = WorldSettingsFile();
    Container read;
    if (const std::string why = file.empty() ? std::string() : readWorldSettings(file, read, &s.unreadSettings);
        !why.empty()) {
      // A file that cannot be read must not stop the host; it starts from empty settings.
      ConsolePrint(
          String("Could not read the world settings from " + PrintableText(file) + ": " + why + "; using defaults."));
    } else {
      *s.world = std::move(read);
    }
  }
  return s.world.get();
}

bool SaveWorldSettings(std::string* why) {
  Services& s = services();
  if (!s.world || s.worldInMemory) return true;
  std::string problem;
  const std::string file = WorldSettingsFile();
  if (file.empty()) {
    problem = "Could not save the world settings: neither QWHOST_SETTINGS_DIR nor HOME names a folder for them";
  } else {
    // The line for a save that runs out of memory is made first: by then there may be
    // none left to make it.
    std::string outOfMemory = "Could not save the world settings to " + file + ": out of memory";
    json tree = json::object();
    try {
      containerToJson(*s.world, tree);
      const std::string text = tree.dump(2) + "\n";
      dismantle(tree);
      problem = writeWorldSettings(file, text);
      if (!problem.empty()) problem = "Could not save the world settings to " + file + ": " + problem;
    } catch (const std::bad_alloc&) {
      dismantle(tree);
      problem = std::move(outOfMemory);
    } catch (const std::exception& e) {
      dismantle(tree);
      problem = "Could not save the world settings to " + file + ": " + e.what();
    }
  }
  const bool saved = problem.empty();
  if (why) *why = std::move(problem);
  return saved;
}

void KeepWorldSettingsInMemory(bool keep) { services().worldInMemory = keep; }

namespace {
// Saves the settings; a failure's line goes to the console, where room for it is made
// first, so that a line made ahead for a shortage is kept without asking for more.
void saveWorldSettingsSaying() {
  {
    std::lock_guard<std::mutex> g(services().recordLock);
    services().records.console.reserve(services().records.console.size() + 1);
  }
  std::string why;
  if (SaveWorldSettings(&why)) return;
  std::lock_guard<std::mutex> g(services().recordLock);
  try {
    why = PrintableText(why);
  } catch (const std::bad_alloc&) {
    // kept as made: the line names a file, nothing a terminal would act on
  }
  services().records.console.push_back(std::move(why));
}
}  // namespace

void WorldSettingsChanged() {
  RecordCall("WorldSettingsChanged");
  try {
    saveWorldSettingsSaying();
  } catch (const std::bad_alloc&) {
    // Host calls answer, never throw: a save with no memory for its line says nothing.
  }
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

bool FindTextureFile(const Filename& documentPath, const Filename& file, const Filename& suggestedFolder,
                     Filename* found) {
  if (file.IsEmpty()) {
    if (found) *found = Filename();
    return false;
  }
  // An absolute name added to a folder stays as it is, and so does any name added to none.
  const Filename inDocument = documentPath + file;
  std::vector<Filename> candidates = {inDocument};
  if (file.GetDirectory().IsEmpty()) {
    if (!documentPath.IsEmpty()) candidates.push_back(documentPath + "tex" + file);
    if (!suggestedFolder.IsEmpty()) candidates.push_back(suggestedFolder + file);
  }
  // Whatever is there counts, a folder or a FIFO too: the image load that follows then
  // says what is wrong with it, instead of looking for the bare name elsewhere.
  // A link counts as it stands (one that leads to itself is there, though nothing it names is).
  for (const Filename& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(c.str(), ec))) {
      if (found) *found = c;
      return true;
    }
  }
  if (found) *found = inDocument;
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

int OpenToRead(const std::string& path, const std::string& what, std::string* why, int* error) {
  auto fail = [&](const std::string& reason, int code) {
    if (why) *why = reason;
    if (error) *error = code;
    return -1;
  };
  // A folder, a FIFO or a device is named by its type without being opened at all.
  auto typeProblem = [&](const std::string& typeWords) {
    return typeWords == "it is a folder" ? "is a folder, not " + what : typeWords.substr(typeWords.find(' ') + 1);
  };
  if (const std::string type = NotARegularFile(path); !type.empty()) return fail(typeProblem(type), 0);
  if (services().openToReadHook) services().openToReadHook(path, testing::OpenToReadStage::Checked);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return fail(std::string("cannot open the file: ") + std::strerror(code), code);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Put there since it was asked: said as that kind.
    return fail(S_ISDIR(st.st_mode)    ? "is a folder, not " + what
                : S_ISFIFO(st.st_mode) ? std::string("is a FIFO, not a file")
                                       : std::string("is not a regular file"),
                0);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (error) *error = 0;
  if (services().openToReadHook) services().openToReadHook(path, testing::OpenToReadStage::Opened);
  return fd;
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
  // Asked without waiting before the loader opens it: a FIFO would hold the loader. The
  // loader then opens it by its path, so that a plug-in finds the libraries it carries
  // beside itself (a run path of $ORIGIN is the path's folder).
  std::string why;
  int code = 0;
  const int fd = OpenToRead(soPath, "a plug-in library", &why, &code);
  if (fd < 0) {
    if (error) *error = code == ENOENT ? "no plug-in library at " + soPath : soPath + ": " + why;
    return nullptr;
  }
  ::close(fd);
  // A bare name would send the loader through the system's library folders, away from
  // the file that was checked.
  const std::string loadPath = soPath.find('/') == std::string::npos ? "./" + soPath : soPath;
  void* handle = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // The loader's reason starts with the path it was given when that is the file it
    // refuses; the line names the path once, as given.
    std::string reason = dlerror();
    if (reason.rfind(loadPath + ": ", 0) == 0) reason.erase(0, loadPath.size() + 2);
    if (error) *error = soPath + ": " + reason;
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
  // A plug-in's node that cannot be made for want of memory is told from a refusal.
  CountAllocationFailures();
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
  // exist from then on. A stored value stays as stored, whatever the page's field offers:
  // its reader gives every value a meaning.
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
  // So do the material programs: their private data is freed through the plug-in's code.
  FreeMaterialProgramsOfPlugin();
  if (initialised_) lib_->Main(PLUGIN_ACTION_END, nullptr, nullptr, nullptr);
  initialised_ = false;
  // A save with no memory even for its line ends the session all the same; the shortage
  // goes on to the caller, which has its own line for it.
  std::exception_ptr shortage;
  try {
    saveWorldSettingsSaying();
  } catch (const std::bad_alloc&) {
    shortage = std::current_exception();
  }
  HostInternals::resetRegistry();
  PluginLibrary::Close(lib_);
  if (shortage) std::rethrow_exception(shortage);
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
  s.unreadSettings.reset();
  s.openToReadHook = nullptr;
  s.pendingRedraws = 0;
}

namespace testing {
void WithholdWorldSettings(bool withhold) { services().withholdWorld = withhold; }
void HookOpenToRead(std::function<void(const std::string& path, OpenToReadStage stage)> hook) {
  services().openToReadHook = std::move(hook);
}
void ResetHost() {
  services().withholdWorld = false;
  services().worldInMemory = false;
  BreakThreadAt(nullptr, 0);
  SetUserBusy(false);
  ScriptShaderInit(SHADERINIT_OK, 0);
  HostInternals::resetServices();
  FreeMaterialProgramsOfPlugin();  // before the registrations whose code they use go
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
