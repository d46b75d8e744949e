// The runner's commands for people's side of the host: a custom GUI driven by an input
// script (skyui), the materials' preview pictures (preview), running a command with its
// undo and redo (command) and the menus (menus).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "hostkit/bitmap.h"
#include "hostkit/command.h"
#include "hostkit/description.h"
#include "hostkit/gui.h"
#include "hostkit/host.h"
#include "hostkit/jsontext.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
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
// The files skyui and command write whatever the scene holds (command's in the order its
// line names them): another user's file or a file the run reads under one stops the run
// before any work.
const std::vector<std::string> kSkyUiFiles = {"skyui.png", "skyui.txt", "undo.txt", "after.json"};
const std::vector<std::string> kCommandFiles = {"before.json", "after.json",  "undone.json",
                                                "redone.json", "command.txt", "undo.txt"};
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
  if (hk::ReadTextFile(file, "an input script", text, &why) && hk::ParseInputScript(text, script, &why)) return EXIT_OK;
  err << "qwhost: " << hk::PrintableText(file) << ": " << why << "\n";
  return EXIT_USAGE;
}

// The names of the objects from `n` on that show a user control, for a line that lists them.
void controlObjects(hk::Node* n, std::string& names) {
  for (; n; n = n->GetNext()) {
    if (hk::AttributeView::FindCustomGuiParameter(n) >= 0) names += (names.empty() ? "'" : ", '") + n->GetName().str() + "'";
    controlObjects(n->GetDown(), names);
  }
}

// The first file-name parameter of a node's description (a sky's environment image):
// its symbol and value; false when it has none.
bool fileParameter(hk::Node* node, std::string& symbol, std::string& value) {
  hk::Description description;
  hk::UInt32 flags = 0;
  if (!node->GetNodeData() || !node->GetNodeData()->GetDescription(node, &description, flags)) return false;
  for (const hk::DescParam& p : description.Params()) {
    if (p.bc.GetInt32(hk::DESC_KIND) != hk::DESCKIND_FILENAME) continue;
    hk::Data data;
    symbol = p.bc.GetString(hk::DESC_SYMBOL).str();
    value = node->GetParameter(p.id, data) ? data.GetFilename().str() : std::string();
    return true;
  }
  return false;
}

// Lines as one text, each ended and escaped as standard output shows it, so that a name
// in a line keeps the record one entry per line.
std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const auto& l : each) text += hk::PrintableText(l) + "\n";
  return text;
}

// A text of several lines as its lines, the piece after the last line end the last.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> each;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    each.push_back(text.substr(from, end - from));
  each.push_back(text.substr(from));
  return each;
}

// A redraw of an area that has no size yet (one asked for while the control is made,
// before the layout gives it its size) draws no picture: a person sees nothing of it.
bool drawsNothing(const std::string& record) {
  if (record.rfind("Redraw ", 0) != 0) return false;
  const size_t size = record.rfind(' ');
  const size_t x = record.find('x', size);
  return x != std::string::npos && (record.compare(size + 1, x - size - 1, "0") == 0 || record.compare(x + 1, std::string::npos, "0") == 0);
}

// A picture's place in its series as a file name part: 001, 002, ... 999, 1000, ...
std::string seriesNumber(size_t n) {
  const std::string digits = std::to_string(n);
  return std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

// An area's kept pictures as BASE_<n>.png, n the number of the redraw each shows (the
// area keeps the last hk::USERAREA_MAX_PICTURES). Adds the names written to `names` (a
// long series as its first and last) and, when earlier redraws' pictures were dropped,
// says so in `dropped`. False with the cause in *why.
bool writeAreaPictures(const hk::GeUserArea& area, const std::filesystem::path& folder, const std::string& base,
                       RunFiles& files, std::string* why, std::vector<std::string>& names, std::string& dropped) {
  const std::vector<hk::Bitmap*>& pictures = area.Pictures();
  const std::vector<size_t>& redraws = area.PictureRedraws();
  std::vector<std::string> written;
  for (size_t i = 0; i < pictures.size() && i < redraws.size(); ++i) {
    const std::string file = base + "_" + seriesNumber(redraws[i]) + ".png";
    if (!files.write(
            folder / file, [&](const std::string& path) { return pictures[i]->Save(hk::Filename(path), hk::FILEFORMAT_PNG); },
            why))
      return false;
    written.push_back(file);
  }
  if (written.size() > 2) names.insert(names.end(), {written.front() + " ... " + written.back()});
  else names.insert(names.end(), written.begin(), written.end());
  if (!redraws.empty() && redraws.front() > 1 && pictures.size() >= hk::USERAREA_MAX_PICTURES)
    dropped = std::to_string(redraws.back()) + " redraws, pictures of the last " +
              std::to_string(hk::USERAREA_MAX_PICTURES) + " only (" + written.front() + " ... " + written.back() +
              "): a user area keeps no more";
  return true;
}

// Names as one list: "a, b, c".
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// The frame loop run once before the interface opens, so that what the scene's plug-ins
// make over several frames (a sky's maps and preview) is there.
bool settle(hk::Document* doc, const Options& o, std::string* why) {
  hk::Matrix camera;
  double fov = 0.0;
  return drawViewport(doc, o.width.value_or(64), o.height.value_or(64), why, &camera, &fov).image != nullptr;
}

}  // namespace

int runSkyUi(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
             std::ostream& err) {
  Options o;
  if (const std::string e =
          parseOptions(args, {"--plugin", "--out", "--sky", "--input", "--width", "--height", "--threads"}, o);
      !e.empty())
    return usageError(e, err);
  if (o.positional.size() != 1) return usageError("skyui needs one scene file", err);
  if (o.out.empty() || o.sky.empty() || o.input.empty()) return usageError("skyui needs --sky, --input and --out", err);
  if (const int status = checkScenePath(o.positional.front(), err); status != EXIT_OK) return status;
  hk::InputScript script;
  if (const int status = readScript(o.input, script, err); status != EXIT_OK) return status;
  // Check boxes and buttons are a dialog's (command --script); the sky control has none.
  for (size_t i = 0; i < script.events.size(); ++i) {
    const hk::InputEvent::Type type = script.events[i].type;
    if (type != hk::InputEvent::CHECK && type != hk::InputEvent::PRESS) continue;
    err << "qwhost: " << hk::PrintableText(o.input) << ": events[" << i << "].type: a " << hk::InputEventName(type)
        << " event is for a command's dialogs (qwhost command --script); the sky control takes down, move, up, popup, "
           "key, undo, redo and tick\n";
    return EXIT_USAGE;
  }
  // The viewport and the final render come after the control's own files.
  std::vector<std::string> names = kSkyUiFiles;
  for (const std::string& name : viewportAndFinalNames()) names.push_back(name);
  if (const int status = checkOutputFolder(o, err, names); status != EXIT_OK) return status;

  hk::HostSession session;
  if (!launch(session, o.plugin.empty() ? defaultPlugin : o.plugin, out, err)) return EXIT_FAILED;
  // A control left empty because its image or maps ran out of memory is a shortage, not
  // a fault of the scene.
  hk::CountAllocationFailures();
  const unsigned long failuresBefore = hk::AllocationFailures();
  hk::Document* doc = nullptr;
  if (const int status = openScene(session, o.positional.front(), o, doc, out, err); status != EXIT_OK) return status;
  // What the scene alone tells is checked before the environment maps are built, which
  // may take long: the object, its control, the image the control shows.
  const auto refuse = [&](const std::string& what) {
    endSession(session, out, printConsole(out, 0));
    err << "qwhost: " << hk::PrintableText(what) << "\n";
    return EXIT_USAGE;
  };
  hk::Node* first = doc->Objects().empty() ? nullptr : doc->Objects().front();
  std::string withControl;
  controlObjects(first, withControl);
  const std::string listed = withControl.empty() ? " (no object in it shows one)" : " (objects that show one: " + withControl + ")";
  hk::Node* sky = findObject(first, o.sky);
  if (!sky) return refuse("--sky: the scene has no object named '" + o.sky + "'" + listed);
  if (hk::AttributeView::FindCustomGuiParameter(sky) < 0) return refuse("--sky: '" + o.sky + "' shows no user control" + listed);
  std::string imageSymbol, image;
  const bool hasImageParameter = fileParameter(sky, imageSymbol, image);
  if (hasImageParameter && image.empty())
    return refuse("--sky: '" + o.sky + "' has no environment image (" + imageSymbol +
                  " is empty), so its control has no picture to show or to place suns on");
  std::string why;
  if (!settle(doc, o, &why)) return failRun(session, out, err, why);

  const std::filesystem::path folder(o.out);
  const size_t firstCall = hk::GetRecords().calls.size();
  RunFiles files;  // the control's pictures and records, the edited scene and its pictures
  std::vector<std::string> wrote;
  std::string dropped;
  {
    phase("playing the input script into the control of '" + o.sky + "'");
    hk::AttributeView view;
    const hk::Int32 parameter = hk::AttributeView::FindCustomGuiParameter(sky);
    if (!view.Open(sky, parameter, kControlScreenX, kControlScreenY) || !view.Area()) {
      view.Close();  // the control goes back to the plug-in before the session ends
      return failRun(session, out, err, "'" + o.sky + "' shows no user control");
    }
    hk::ProcessInterfaceEvents();
    if (!view.Area()->Picture()) {
      view.Close();
      if (hk::AllocationFailures() != failuresBefore) throw std::bad_alloc();
      return refuse("--sky: '" + o.sky + "' shows an empty control: " +
                    (hasImageParameter ? "its environment image " + image + " (" + imageSymbol + ") did not load"
                                       : std::string("it drew nothing")) +
                    "; see the console");
    }
    const hk::Int32 played = hk::PlayInputScript(script, *view.Area());
    const hk::GeUserArea& area = *view.Area();
    phaseDone("input script played: " + std::to_string(played) + (played == 1 ? " event" : " events") +
              " into the control of '" + o.sky + "'");
    phase("writing the control's pictures and records");
    // The control's pictures: the last one shown, then one per redraw.
    bool written = area.Picture() != nullptr;
    if (!written) why = "the control shows no picture to write";
    if (written)
      written = files.write(
          folder / "skyui.png",
          [&](const std::string& path) { return area.Picture()->Save(hk::Filename(path), hk::FILEFORMAT_PNG); }, &why);
    if (written) wrote.push_back("skyui.png");
    if (written) written = writeAreaPictures(area, folder, "skyui", files, &why, wrote, dropped);
    if (!written) {
      view.Close();  // as above
      return failRun(session, out, err, why);
    }
  }
  std::vector<std::string> noticed;
  const auto& calls = hk::GetRecords().calls;
  for (size_t i = firstCall; i < calls.size(); ++i)
    for (const char* prefix : kNoticed)
      if (calls[i].rfind(prefix, 0) == 0 && !drawsNothing(calls[i])) noticed.push_back(readable(calls[i], sky));
  // The edited scene (a dragged sun's aim among it), for a person to carry on with.
  if (!files.writeText(folder / "undo.txt", lines(hk::UndoSteps(doc)), &why) ||
      !files.writeText(folder / "skyui.txt", lines(noticed), &why) ||
      !files.writeText(folder / "after.json", writeScene(doc, SceneFiles::Absolute), &why))
    return failRun(session, out, err, why);
  wrote.insert(wrote.end(), {"skyui.txt", "undo.txt", "after.json"});
  phaseDone("wrote " + joined(wrote));
  if (!dropped.empty()) out << "skyui: the control: " << dropped << "\n";
  if (const int status = writeViewportAndFinal(session, doc, o, files, out, err); status != EXIT_OK) return status;
  if (const int status = placeRunFiles(session, files, out, err); status != EXIT_OK) return status;
  endSession(session, out, printConsole(out, 0));
  return EXIT_OK;
}

int runPreview(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
               std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin", "--out", "--size"}, o); !e.empty()) return usageError(e, err);
  if (o.positional.size() != 1) return usageError("preview needs one scene file", err);
  if (o.out.empty()) return usageError("preview needs --out DIR", err);
  if (const int status = checkScenePath(o.positional.front(), err); status != EXIT_OK) return status;
  const hk::Int32 size = o.size.value_or(kDefaultPreviewSize);  // at most kMaxPreviewSize
  if (const int status = checkOutputFolder(o, err); status != EXIT_OK) return status;

  hk::HostSession session;
  if (!launch(session, o.plugin.empty() ? defaultPlugin : o.plugin, out, err)) return EXIT_FAILED;
  hk::Document* doc = nullptr;
  if (const int status = openScene(session, o.positional.front(), o, doc, out, err); status != EXIT_OK) return status;
  std::string why;
  if (!settle(doc, o, &why)) return failRun(session, out, err, why);
  std::vector<std::string> used, said;
  RunFiles files;  // every preview, or none
  // Drawing and writing take turns; each preview's drawing is its own phase, the writing
  // of them all one phase timed from its parts.
  std::chrono::steady_clock::duration writing{};
  const std::string sizeWords = std::to_string(size) + " x " + std::to_string(size);
  for (hk::Node* material : doc->Materials()) {
    const std::string materialName = material->GetName().str();
    const std::string file = unusedName("preview-" + fileNamePart(materialName), ".png", used);
    std::string why;
    Frame picture;
    phase("drawing the preview of " + materialName + " (" + sizeWords + ")");
    picture.image = hk::RenderMaterialPreview(material, size, &why);
    // A picture the host had no memory for is a shortage, not a material without a preview.
    if (!picture.image && why.rfind("no memory", 0) == 0)
      return failRun(session, out, err, "out of memory for the preview of " + material->GetName().str() + " (" + why + ")");
    if (!picture.image) {
      phaseDone("no preview of " + materialName);
      said.push_back("preview: " + materialName + ": no preview (" + why + ")");
      continue;
    }
    phaseDone("preview drawn: " + materialName + ", " + sizeWords);
    phase("writing " + file);
    const auto began = std::chrono::steady_clock::now();
    // The preview is a display picture already: written as it is.
    const bool saved = files.write(
        std::filesystem::path(o.out) / file,
        [&](const std::string& path) { return picture.image->Save(hk::Filename(path), hk::FILEFORMAT_PNG); }, &why);
    picture = Frame();
    if (!saved) return failRun(session, out, err, why);
    writing += std::chrono::steady_clock::now() - began;
    used.push_back(file);
    said.push_back("preview: " + materialName + ": " + file);
  }
  phase("writing the previews");
  const auto placing = std::chrono::steady_clock::now();
  if (const int status = placeRunFiles(session, files, out, err); status != EXIT_OK) return status;
  if (!used.empty()) phaseDone("wrote " + joined(used), writing + (std::chrono::steady_clock::now() - placing));
  for (const std::string& line : said) out << hk::PrintableText(line) << "\n";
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
  const std::optional<hk::Int32> commandId = parseWhole(idText, 1, kMaxInt32);
  if (!commandId)
    return usageError("command needs a command id, a whole number from 1 to " + std::to_string(kMaxInt32) +
                          ", got '" + idText + "'",
                      err);
  if (!o.answer.empty() && o.answer != "yes" && o.answer != "no")
    return usageError("--answer needs yes or no, got '" + o.answer + "'", err);
  if (o.positional.size() == 2)
    if (const int status = checkScenePath(o.positional[1], err); status != EXIT_OK) return status;
  const hk::Int32 id = *commandId;
  hk::InputScript script;
  if (!o.input.empty())
    if (const int status = readScript(o.input, script, err); status != EXIT_OK) return status;
  if (o.screen) hk::testing::SetScreenRect(*o.screen);
  if (const int status = checkOutputFolder(o, err, kCommandFiles); status != EXIT_OK) return status;

  hk::HostSession session;
  if (!launch(session, o.plugin.empty() ? defaultPlugin : o.plugin, out, err)) return EXIT_FAILED;
  if (!hk::FindPlugin(id, hk::PLUGIN_COMMAND)) {
    endSession(session, out, printConsole(out, 0));
    err << "qwhost: no command is registered under " << idText << " (qwhost info lists them)\n";
    return EXIT_USAGE;  // an id the command line got wrong
  }
  hk::Document* doc = nullptr;
  if (o.positional.size() == 2) {
    if (const int status = openScene(session, o.positional[1], o, doc, out, err); status != EXIT_OK) return status;
  } else {
    doc = hk::Document::Alloc(HK_HERE);
    if (!doc) return failRun(session, out, err, "out of memory for the document");
    hk::InsertDocument(doc);
    hk::SetDocumentDefaults(doc);
  }
  // Nothing is written before the script has played: a script that finds nothing to act
  // on leaves no folder behind.
  const std::string before = writeScene(doc, SceneFiles::Absolute);
  if (!o.answer.empty())
    hk::ScriptMessageBoxAnswers(std::vector<hk::Int32>(
        kScriptedAnswers, o.answer == "yes" ? hk::MESSAGEBOX_ANSWER_YES : hk::MESSAGEBOX_ANSWER_NO));
  const size_t firstCall = hk::GetRecords().calls.size();
  const size_t firstAddress = hk::GetRecords().webAddresses.size();
  const std::string commandName =
      idText + " (" + hk::FindPlugin(id, hk::PLUGIN_COMMAND)->name.str() + (o.options ? ", its options" : "") + ")";
  phase("running the command " + commandName);
  if (o.options) hk::RunCommandOptions(id);
  else hk::RunCommand(id);
  const std::vector<hk::GeDialog*> dialogs = hk::OpenDialogs();
  std::string unplayed;
  const hk::Int32 played = hk::PlayDialogScript(script, &unplayed);
  hk::ScriptMessageBoxAnswers({});
  if (!unplayed.empty()) {
    endSession(session, out, printConsole(out, 0));
    err << "qwhost: " << hk::PrintableText(o.input + ": " + unplayed) << "\n";
    return EXIT_USAGE;
  }
  phaseDone("command run: " + commandName +
            (dialogs.empty() ? std::string() : ", " + std::to_string(dialogs.size()) + (dialogs.size() == 1 ? " dialog" : " dialogs")) +
            (script.events.empty() ? std::string() : ", " + std::to_string(played) + (played == 1 ? " event" : " events") + " played"));
  phase("writing the document before and after the command, undone and redone, and its records");
  const std::filesystem::path folder(o.out);
  std::string why;
  RunFiles files;  // the command's records, in place once all are written
  std::vector<std::string> wrote = kCommandFiles;
  std::vector<std::string> dropped;
  auto write = [&](const char* name) { return files.writeText(folder / name, writeScene(doc, SceneFiles::Absolute), &why); };
  if (!files.writeText(folder / "before.json", before, &why)) return failRun(session, out, err, why);
  std::vector<std::string> noticed;
  {
    const hk::Records& r = hk::GetRecords();
    for (size_t i = firstCall; i < r.calls.size(); ++i)
      for (const char* prefix :
           {"MessageBox ", "Command", "Undo ", "DialogOpen ", "DialogClose ", "Check ", "Press ", "Cursor ", "Redraw "})
        if (r.calls[i].rfind(prefix, 0) == 0 && !drawsNothing(r.calls[i])) noticed.push_back(readable(r.calls[i], nullptr));
    for (size_t i = firstAddress; i < r.webAddresses.size(); ++i) noticed.push_back("WebAddress " + r.webAddresses[i]);
  }
  const auto writePicture = [&](const hk::Bitmap* picture, const std::string& file) {
    return files.write(
        folder / file, [&](const std::string& path) { return picture->Save(hk::Filename(path), hk::FILEFORMAT_PNG); },
        &why);
  };
  for (hk::GeDialog* d : dialogs) {
    const std::string name = "dialog_" + std::to_string(d->PluginId());
    bool written = files.writeText(folder / (name + ".txt"), lines(splitLines(d->LayoutText())), &why);
    wrote.push_back(name + ".txt");
    // Each area's pictures: the last one shown, then one per redraw.
    for (size_t a = 0; written && a < d->Areas().size(); ++a) {
      const hk::GeUserArea& area = *d->Areas()[a];
      const std::string base = name + "_area" + std::to_string(a + 1);
      if (area.Picture()) written = writePicture(area.Picture(), base + ".png");
      if (written && area.Picture()) wrote.push_back(base + ".png");
      std::string areaDropped;
      if (written) written = writeAreaPictures(area, folder, base, files, &why, wrote, areaDropped);
      if (!areaDropped.empty()) dropped.push_back("command: " + base + ": " + areaDropped);
    }
    if (!written) return failRun(session, out, err, why);
  }
  if (!write("after.json")) return failRun(session, out, err, why);
  hk::DoUndo(doc);
  if (!write("undone.json")) return failRun(session, out, err, why);
  hk::DoRedo(doc);
  if (!write("redone.json")) return failRun(session, out, err, why);
  if (!files.writeText(folder / "command.txt", lines(noticed), &why) ||
      !files.writeText(folder / "undo.txt", lines(hk::UndoSteps(doc)), &why))
    return failRun(session, out, err, why);
  if (const int status = placeRunFiles(session, files, out, err); status != EXIT_OK) return status;
  phaseDone("wrote " + joined(wrote));
  for (const std::string& line : noticed) out << hk::PrintableText(line) << "\n";
  for (const std::string& line : dropped) out << line << "\n";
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
