// The runner's commands for people's side of the host: a custom GUI driven by an input
// script (skyui), the materials' preview pictures (preview), running a command with its
// undo and redo (command) and the menus (menus).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "hostkit/bitmap.h"
#include "hostkit/command.h"
#include "hostkit/description.h"
#include "hostkit/gui.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/undo.h"
#include "runner.h"
#include "runner_steps.h"
#include "scene.h"

namespace qw {
namespace {

// Where the sky's control sits on the screen; scripts in screen coordinates count from
// the screen's corner.
constexpr hk::Int32 kControlScreenX = 40;
constexpr hk::Int32 kControlScreenY = 120;
constexpr hk::Int32 kDefaultPreviewSize = 128;
// The largest preview: a picture the host draws in a few seconds and about 100 MB.
constexpr hk::Int32 kMaxPreviewSize = 2048;
// Interface calls written to skyui.txt: what a person would notice.
const char* const kNoticed[] = {"Popup ", "ValueChanged ", "Undo ", "DoUndo", "DoRedo", "SetActiveObject ",
                                "AttributesRefresh", "Redraw "};

hk::Node* findObject(hk::Node* n, const std::string& name) {
  for (; n; n = n->GetNext()) {
    if (n->GetName().str() == name) return n;
    if (hk::Node* below = findObject(n->GetDown(), name)) return below;
  }
  return nullptr;
}

bool readText(const std::string& file, std::string& text) {
  std::ifstream in(file);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// The symbol of a node's parameter, or nothing.
std::string parameterSymbol(hk::Node* node, hk::Int32 id) {
  hk::Description description;
  hk::UInt32 flags = 0;
  if (!node || !node->GetNodeData() || !node->GetNodeData()->GetDescription(node, &description, flags)) return {};
  const hk::Container* entry = description.GetParameterI(id);
  return entry ? entry->GetString(hk::DESC_SYMBOL).str() : std::string();
}

// A host record as a person reads it: the parameter's symbol beside its id (the viewed
// node's), the command's name beside its id.
std::string readable(const std::string& record, hk::Node* viewed) {
  std::istringstream words(record);
  std::string kind;
  hk::Int32 id = 0, subId = 0;
  if (!(words >> kind >> id)) return record;
  if (kind == "ValueChanged") {
    const std::string symbol = parameterSymbol(viewed, id);
    return symbol.empty() ? record : record + " " + symbol;
  }
  if (kind == "Command" && (words >> subId)) {
    if (const hk::PluginRecord* command = hk::FindPlugin(id, hk::PLUGIN_COMMAND)) return record + " (" + command->name.str() + ")";
    const hk::PluginRecord* material = hk::FindPlugin(subId, hk::PLUGIN_MATERIAL);
    if (id == hk::COMMAND_NEW_MATERIAL) return record + " (new " + (material ? material->name.str() : "standard material") + ")";
  }
  return record;
}

// Reads and parses an input script; a script that cannot be read is one line naming the
// file and the place, and a usage error.
int readScript(const std::string& file, hk::InputScript& script, std::ostream& err) {
  std::string text, why;
  if (!readText(file, text)) why = "cannot be read";
  else if (hk::ParseInputScript(text, script, &why)) return EXIT_OK;
  err << "qwhost: " << file << ": " << why << "\n";
  return EXIT_USAGE;
}

bool writeLines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::ofstream o(file);
  for (const auto& l : lines) o << l << "\n";
  return static_cast<bool>(o);
}

// A picture's place in its series as a file name part: 001, 002, ... 999, 1000, ...
std::string seriesNumber(size_t n) {
  const std::string digits = std::to_string(n);
  return std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

// The frame loop run once before the interface opens, so that what the scene's plug-ins
// make over several frames (a sky's maps and preview) is there.
bool settle(hk::Document* doc, const Options& o, std::string* why) {
  hk::Matrix camera;
  double fov = 0.0;
  return drawViewport(doc, o.width.value_or(64), o.height.value_or(64), why, &camera, &fov).image != nullptr;
}

int fail(hk::HostSession& session, std::ostream& out, std::ostream& err, const std::string& what) {
  endSession(session, out, printConsole(out, 0));
  err << "qwhost: " << what << "\n";
  return EXIT_FAILED;
}

}  // namespace

int runSkyUi(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
             std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin", "--out", "--sky", "--input", "--width", "--height"}, o);
      !e.empty())
    return usageError(e, err);
  if (o.positional.size() != 1) return usageError("skyui needs one scene file", err);
  if (o.out.empty() || o.sky.empty() || o.input.empty()) return usageError("skyui needs --sky, --input and --out", err);
  hk::InputScript script;
  if (const int status = readScript(o.input, script, err); status != EXIT_OK) return status;
  if (const int status = checkOutputFolder(o, err); status != EXIT_OK) return status;

  hk::HostSession session;
  if (!launch(session, o.plugin.empty() ? defaultPlugin : o.plugin, out, err)) return EXIT_FAILED;
  hk::Document* doc = nullptr;
  if (const int status = openScene(session, o.positional.front(), o, doc, out, err); status != EXIT_OK) return status;
  std::string why;
  if (!settle(doc, o, &why)) return fail(session, out, err, why);
  hk::Node* sky = doc->Objects().empty() ? nullptr : findObject(doc->Objects().front(), o.sky);
  if (!sky) return fail(session, out, err, "the scene has no object named '" + o.sky + "'");

  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  const std::filesystem::path folder(o.out);
  const size_t firstCall = hk::GetRecords().calls.size();
  {
    hk::AttributeView view;
    const hk::Int32 parameter = hk::AttributeView::FindCustomGuiParameter(sky);
    if (!view.Open(sky, parameter, kControlScreenX, kControlScreenY) || !view.Area())
      return fail(session, out, err, "'" + o.sky + "' shows no user control");
    hk::ProcessInterfaceEvents();
    hk::PlayInputScript(script, *view.Area());
    const hk::GeUserArea& area = *view.Area();
    bool written = area.Picture() && area.Picture()->Save(hk::Filename((folder / "skyui.png").string()), hk::FILEFORMAT_PNG);
    for (size_t i = 0; written && i < area.Pictures().size(); ++i)
      written = area.Pictures()[i]->Save(hk::Filename((folder / ("skyui_" + seriesNumber(i + 1) + ".png")).string()),
                                         hk::FILEFORMAT_PNG);
    if (!written) return fail(session, out, err, "cannot write the control's pictures into " + o.out);
  }
  std::vector<std::string> noticed;
  const auto& calls = hk::GetRecords().calls;
  for (size_t i = firstCall; i < calls.size(); ++i)
    for (const char* prefix : kNoticed)
      if (calls[i].rfind(prefix, 0) == 0) noticed.push_back(readable(calls[i], sky));
  if (!writeLines(folder / "undo.txt", hk::UndoSteps(doc)) || !writeLines(folder / "skyui.txt", noticed))
    return fail(session, out, err, "cannot write into " + o.out);
  if (const int status = writeViewportAndFinal(session, doc, o, out, err); status != EXIT_OK) return status;
  endSession(session, out, printConsole(out, 0));
  return EXIT_OK;
}

int runPreview(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
               std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin", "--out", "--size"}, o); !e.empty()) return usageError(e, err);
  if (o.positional.size() != 1) return usageError("preview needs one scene file", err);
  if (o.out.empty()) return usageError("preview needs --out DIR", err);
  const hk::Int32 size = o.size.value_or(kDefaultPreviewSize);
  if (size > kMaxPreviewSize) {
    err << "qwhost: --size is at most " << kMaxPreviewSize << ", got " << size << "\n";
    return EXIT_USAGE;
  }
  if (const int status = checkOutputFolder(o, err); status != EXIT_OK) return status;

  hk::HostSession session;
  if (!launch(session, o.plugin.empty() ? defaultPlugin : o.plugin, out, err)) return EXIT_FAILED;
  hk::Document* doc = nullptr;
  if (const int status = openScene(session, o.positional.front(), o, doc, out, err); status != EXIT_OK) return status;
  std::string why;
  if (!settle(doc, o, &why)) return fail(session, out, err, why);
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  std::vector<std::string> used;
  for (hk::Node* material : doc->Materials()) {
    std::string name = "preview-" + fileNamePart(material->GetName().str());
    std::string file = name + ".png";
    for (int n = 2; std::find(used.begin(), used.end(), file) != used.end(); ++n) file = name + "-" + std::to_string(n) + ".png";
    std::string why;
    hk::Bitmap* picture = hk::RenderMaterialPreview(material, size, &why);
    if (!picture) {
      out << "preview: " << material->GetName().str() << ": no preview (" << why << ")\n";
      continue;
    }
    // The preview is a display picture already: written as it is.
    const bool saved = picture->Save(hk::Filename((std::filesystem::path(o.out) / file).string()), hk::FILEFORMAT_PNG);
    hk::Bitmap::Free(picture);
    if (!saved) return fail(session, out, err, "cannot write " + file + " into " + o.out);
    used.push_back(file);
    out << "preview: " << material->GetName().str() << ": " << file << "\n";
  }
  endSession(session, out, printConsole(out, 0));
  return EXIT_OK;
}

namespace {
// Message-box answers a command run may take: enough for any one command.
constexpr size_t kScriptedAnswers = 16;
}  // namespace

int runCommand(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
               std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin", "--out", "--answer", "--options", "--script", "--screen"}, o);
      !e.empty())
    return usageError(e, err);
  if (o.positional.empty() || o.positional.size() > 2) return usageError("command needs an id and at most one scene", err);
  if (o.out.empty()) return usageError("command needs --out DIR", err);
  const std::string& idText = o.positional.front();
  if (idText.empty() || idText.size() > 9 || idText.find_first_not_of("0123456789") != std::string::npos)
    return usageError("command needs a numeric command id, got '" + idText + "'", err);
  if (!o.answer.empty() && o.answer != "yes" && o.answer != "no")
    return usageError("--answer needs yes or no, got '" + o.answer + "'", err);
  const hk::Int32 id = std::stoi(idText);
  hk::InputScript script;
  if (!o.input.empty())
    if (const int status = readScript(o.input, script, err); status != EXIT_OK) return status;
  if (o.screen) hk::testing::SetScreenRect(*o.screen);
  if (const int status = checkOutputFolder(o, err); status != EXIT_OK) return status;

  hk::HostSession session;
  if (!launch(session, o.plugin.empty() ? defaultPlugin : o.plugin, out, err)) return EXIT_FAILED;
  if (!hk::FindPlugin(id, hk::PLUGIN_COMMAND))
    return fail(session, out, err, "no command is registered under " + idText);
  hk::Document* doc = nullptr;
  if (o.positional.size() == 2) {
    if (const int status = openScene(session, o.positional[1], o, doc, out, err); status != EXIT_OK) return status;
  } else {
    doc = hk::Document::Alloc(HK_HERE);
    if (!doc) return fail(session, out, err, "out of memory for the document");
    hk::InsertDocument(doc);
    hk::SetDocumentDefaults(doc);
  }
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  const std::filesystem::path folder(o.out);
  std::string why;
  auto write = [&](const char* name) { return writeSceneFile(doc, (folder / name).string(), &why); };
  if (!write("before.json")) return fail(session, out, err, why);

  if (!o.answer.empty())
    hk::ScriptMessageBoxAnswers(std::vector<hk::Int32>(
        kScriptedAnswers, o.answer == "yes" ? hk::MESSAGEBOX_ANSWER_YES : hk::MESSAGEBOX_ANSWER_NO));
  const size_t firstCall = hk::GetRecords().calls.size();
  const size_t firstAddress = hk::GetRecords().webAddresses.size();
  if (o.options) hk::RunCommandOptions(id);
  else hk::RunCommand(id);
  const std::vector<hk::GeDialog*> dialogs = hk::OpenDialogs();
  hk::PlayDialogScript(script);
  hk::ScriptMessageBoxAnswers({});
  std::vector<std::string> noticed;
  {
    const hk::Records& r = hk::GetRecords();
    for (size_t i = firstCall; i < r.calls.size(); ++i)
      for (const char* prefix :
           {"MessageBox ", "Command", "Undo ", "DialogOpen ", "DialogClose ", "Check ", "Press ", "Cursor ", "Redraw "})
        if (r.calls[i].rfind(prefix, 0) == 0) noticed.push_back(readable(r.calls[i], nullptr));
    for (size_t i = firstAddress; i < r.webAddresses.size(); ++i) noticed.push_back("WebAddress " + r.webAddresses[i]);
  }
  for (hk::GeDialog* d : dialogs) {
    const std::string name = "dialog_" + std::to_string(d->PluginId());
    bool written = writeLines(folder / (name + ".txt"), {d->LayoutText()});
    // Each area's pictures: the last one shown, then one per redraw.
    for (size_t a = 0; written && a < d->Areas().size(); ++a) {
      const hk::GeUserArea& area = *d->Areas()[a];
      const std::string base = name + "_area" + std::to_string(a + 1);
      if (area.Picture()) written = area.Picture()->Save(hk::Filename((folder / (base + ".png")).string()), hk::FILEFORMAT_PNG);
      for (size_t i = 0; written && i < area.Pictures().size(); ++i)
        written = area.Pictures()[i]->Save(hk::Filename((folder / (base + "_" + seriesNumber(i + 1) + ".png")).string()),
                                           hk::FILEFORMAT_PNG);
    }
    if (!written) return fail(session, out, err, "cannot write into " + o.out);
  }
  if (!write("after.json")) return fail(session, out, err, why);
  hk::DoUndo(doc);
  if (!write("undone.json")) return fail(session, out, err, why);
  hk::DoRedo(doc);
  if (!write("redone.json")) return fail(session, out, err, why);
  if (!writeLines(folder / "command.txt", noticed) || !writeLines(folder / "undo.txt", hk::UndoSteps(doc)))
    return fail(session, out, err, "cannot write into " + o.out);
  for (const std::string& line : noticed) out << line << "\n";
  out << "console:\n";
  endSession(session, out, printConsole(out, 0));
  return EXIT_OK;
}

int runMenus(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
             std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin"}, o); !e.empty()) return usageError(e, err);
  if (!o.positional.empty()) return usageError("unexpected argument '" + o.positional.front() + "'", err);
  hk::HostSession session;
  if (!launch(session, o.plugin.empty() ? defaultPlugin : o.plugin, out, err)) return EXIT_FAILED;
  out << hk::MenuTreeText("M_EDITOR") << hk::MenuTreeText("M_MATERIAL_MANAGER") << "console:\n";
  endSession(session, out, printConsole(out, 0));
  return EXIT_OK;
}

}  // namespace qw
