// `qwhost describe`: every parameter of the plug-in's registered types as the host's
// attribute manager shows it, as Markdown (docs/parameters.md is its output).
//
// The descriptions come from the nodes themselves, as the attribute manager asks for
// them, so what the plug-in adds at run time (the lens list) is there. The one-line
// meaning of a parameter is the comment at the end of its line in the description
// resource (res/description/*.res); a meaning may begin with its unit in brackets:
// "[degrees]", "[radians]", "[scene units]".
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "runner.h"
#include "runner_steps.h"

namespace qw {
namespace {

// unit is the text between a meaning's leading '[' and its first ']', without the brackets; text
// is what follows with leading blanks removed. A comment with no brackets leaves unit empty and
// becomes the whole text.
struct Meaning {
  std::string unit, text;
};
// Resource name -> symbol -> meaning.
using Meanings = std::map<std::string, std::map<std::string, Meaning>>;

// The comment that ends a resource line (a '#' after a blank, outside quotes); empty
// when there is none. `code` gets the line before it.
std::string trailingComment(const std::string& line, std::string& code) {
  // A backslash inside quotes skips the next character, so an escaped quote does not end the
  // string. Outside quotes a backslash is an ordinary character.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && quoted) {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == '#' && !quoted && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
      // code keeps the blank before the '#'. Only blanks (' '), not tabs, are stripped from the
      // front of the comment, and its trailing blanks stay. "x # " gives an empty comment.
      code = line.substr(0, i);
      std::string comment = line.substr(i + 1);
      const std::size_t first = comment.find_first_not_of(' ');
      return first == std::string::npos ? std::string() : comment.substr(first);
    }
  }
  code = line;
  return {};
}

// Only files ending in .res directly in `folder` are read. With the error_code overload, a missing
// or unreadable folder yields no entries rather than throwing, so the result is an empty map and
// every parameter shows "(no meaning given)".
Meanings readMeanings(const std::filesystem::path& folder) {
  Meanings meanings;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".res") continue;
    std::ifstream in(e.path());
    // The resource name is set per file by its NAME line. Lines before that line are filed under
    // an empty resource name.
    std::string resource;
    for (std::string line; std::getline(in, line);) {
      std::string code;
      const std::string comment = trailingComment(line, code);
      std::istringstream words(code);
      std::string kind, symbol;
      // Lines with fewer than two words, such as lone braces, are skipped. Otherwise kind is the
      // first word and symbol the second; for example "REAL FOCAL # [degrees] Field of view" gives
      // symbol FOCAL, unit "degrees" and text "Field of view".
      if (!(words >> kind >> symbol)) continue;
      if (kind == "NAME") {
        resource = symbol;
        continue;
      }
      // A line without a comment adds no entry, even when it declares a symbol.
      if (comment.empty()) continue;
      Meaning m{"", comment};
      // The unit is split off only when '[' is the first character and a ']' follows. "[degrees]"
      // alone gives unit "degrees" and an empty text.
      if (comment[0] == '[' && comment.find(']') != std::string::npos) {
        m.unit = comment.substr(1, comment.find(']') - 1);
        m.text = comment.substr(comment.find(']') + 1);
        m.text.erase(0, m.text.find_first_not_of(' '));
      }
      // A symbol repeated within one resource keeps the meaning of its last line.
      meanings[resource][symbol] = m;
    }
  }
  return meanings;
}

std::string number(double v) {
  char text[32];
  // %g keeps six significant digits and drops trailing zeros: 0.5 gives "0.5", 10000000 gives
  // "1e+07".
  std::snprintf(text, sizeof(text), "%g", v);
  return text;
}

std::string vectorText(const hk::Vector& v) { return number(v.x) + " " + number(v.y) + " " + number(v.z); }

// The cycle's choices "0 Nothing, 1 Colour", and the label of `value`.
std::string choices(const hk::Container& cycle, hk::Int32 value, std::string* label) {
  std::string text;
  // Walks the entries in their stored order. The label is set only when an id equals `value`, so
  // the caller must start with an empty label to detect no match.
  for (hk::Int32 i = 0; i < cycle.Count(); ++i) {
    const std::string name = cycle.DataAt(i)->GetString().str();
    if (cycle.IdAt(i) == value) *label = name;
    text += (i ? ", " : "") + std::to_string(cycle.IdAt(i)) + " " + name;
  }
  return text;
}

std::string kindText(const hk::Container& bc) {
  switch (bc.GetInt32(hk::DESC_KIND)) {
    case hk::DESCKIND_GROUP: return "group";
    case hk::DESCKIND_BOOL: return "switch";
    case hk::DESCKIND_INT: return "integer";
    case hk::DESCKIND_FLOAT: return "number";
    case hk::DESCKIND_COLOR: return "colour (sRGB)";
    case hk::DESCKIND_VECTOR: return "vector";
    case hk::DESCKIND_STRING: return "text";
    case hk::DESCKIND_FILENAME: return "file name";
    // Names the linked type when the host knows it and it has a name; otherwise plain "link".
    case hk::DESCKIND_LINK: {
      const hk::PluginRecord* to = hk::FindPlugin(bc.GetInt32(hk::DESC_LINK_TYPE));
      return to && !to->name.IsEmpty() ? "link to a " + to->name.str() : "link";
    }
    case hk::DESCKIND_SHADERLINK: return "shader link";
    case hk::DESCKIND_CYCLE: {
      std::string label;
      const hk::Container* cycle = bc.GetContainerInstance(hk::DESC_CYCLE);
      // Only the list is wanted here, so the value 0 and its label are thrown away.
      return cycle && cycle->Count() > 0 ? "cycle: " + choices(*cycle, 0, &label) : "cycle (no choices)";
    }
    case hk::DESCKIND_BUTTON: return "button";
    case hk::DESCKIND_SEPARATOR: return "separator";
    case hk::DESCKIND_BITMAP: return "picture";
    default: return "?";
  }
}

std::string defaultText(const hk::Container& bc) {
  const hk::Data* d = bc.Find(hk::DESC_DEFAULT);
  // There is no default cell for parameters without DESC_DEFAULT or of kinds not listed below,
  // such as groups, buttons and links.
  if (!d) return "";
  switch (bc.GetInt32(hk::DESC_KIND)) {
    case hk::DESCKIND_BOOL: return d->GetBool() ? "on" : "off";
    case hk::DESCKIND_INT: return std::to_string(d->GetInt32());
    case hk::DESCKIND_FLOAT: return number(d->GetFloat());
    case hk::DESCKIND_COLOR:
    case hk::DESCKIND_VECTOR: return vectorText(d->GetVector());
    case hk::DESCKIND_STRING: return d->GetString().str().empty() ? "" : "\"" + d->GetString().str() + "\"";
    case hk::DESCKIND_FILENAME: return d->GetFilename().str();
    case hk::DESCKIND_CYCLE: {
      std::string label;
      if (const hk::Container* cycle = bc.GetContainerInstance(hk::DESC_CYCLE)) choices(*cycle, d->GetInt32(), &label);
      // Gives "2 (Colour)" when the default's id has a choice, and bare "2" when none matches or
      // there is no cycle.
      return std::to_string(d->GetInt32()) + (label.empty() ? "" : " (" + label + ")");
    }
    default: return "";
  }
}

std::string rangeText(const hk::Container& bc) {
  // Each bound is read as a float, also for integer parameters. For example, min 0, max 180 and
  // step 1 give "0 to 180, step 1"; a step alone gives "step 1"; nothing gives an empty cell.
  const hk::Data *lo = bc.Find(hk::DESC_MIN), *hi = bc.Find(hk::DESC_MAX), *step = bc.Find(hk::DESC_STEP);
  std::string text;
  if (lo && hi) text = number(lo->GetFloat()) + " to " + number(hi->GetFloat());
  else if (lo) text = number(lo->GetFloat()) + " or more";
  else if (hi) text = "at most " + number(hi->GetFloat());
  if (step) text += (text.empty() ? "" : ", ") + std::string("step ") + number(step->GetFloat());
  return text;
}

// A cell of a Markdown table: '|' would end it.
std::string cell(std::string text) {
  // The search resumes two characters on because the replacement "\|" is two long. Resuming at
  // `at` would find the same '|' again and never end.
  for (std::size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) text.replace(at, 1, "\\|");
  return text;
}

void describeType(const hk::PluginRecord& rec, const Meanings& meanings, std::ostream& out) {
  // A node of the type is made so that the description is the one its data builds at run time,
  // with default values asked for by the flag. Nothing is printed when allocation fails, the type
  // has no node data, describing fails or there are no parameters. An allocated node is freed in
  // every case.
  hk::Node* node = hk::Node::Alloc(rec.id, HK_HERE);
  if (!node) return;
  hk::Description description;
  hk::UInt32 flags = hk::DESCFLAGS_DESC_NEEDDEFAULTVALUE;
  const bool described = node->GetNodeData() && node->GetNodeData()->GetDescription(node, &description, flags);
  if (described && !description.Params().empty()) {
    out << "## " << rec.name.str() << "\n\n"
        << hk::PluginKindName(rec.kind) << " " << rec.id << ", description `" << description.GetName().str()
        << "`\n\n"
        << "| parameter | scene key | id | kind | default | range | units | meaning |\n"
        << "|---|---|---|---|---|---|---|---|\n";
    // Meanings are looked up first by the description's name, which is the resource's NAME, then
    // by each parameter's symbol. A miss at either step leaves Meaning empty.
    const auto own = meanings.find(description.GetName().str());
    for (const hk::DescParam& p : description.Params()) {
      const std::string symbol = p.bc.GetString(hk::DESC_SYMBOL).str();
      Meaning m;
      if (own != meanings.end()) {
        const auto found = own->second.find(symbol);
        if (found != own->second.end()) m = found->second;
      }
      const std::string name = p.bc.GetString(hk::DESC_NAME).str();
      const bool group = p.bc.GetInt32(hk::DESC_KIND) == hk::DESCKIND_GROUP;
      out << "| " << cell(group ? "**" + name + "**" : name) << " | `" << symbol << "` | " << p.id << " | "
          << cell(kindText(p.bc)) << " | " << cell(defaultText(p.bc)) << " | " << rangeText(p.bc) << " | "
          << m.unit << " | " << cell(m.text.empty() ? "(no meaning given)" : m.text) << " |\n";
    }
    out << "\n";
  }
  hk::Node::Free(node);
}

bool matches(const hk::PluginRecord& rec, const std::string& name) {
  // An exact decimal id, or the whole name compared case-insensitively: "sky" matches "Sky" but
  // not "Sky light".
  if (name == std::to_string(rec.id)) return true;
  const std::string own = rec.name.str();
  return own.size() == name.size() && std::equal(own.begin(), own.end(), name.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
         });
}

}  // namespace

int runDescribe(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
                std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin"}, o); !e.empty()) return usageError(e, err);
  if (o.positional.size() > 1) return usageError("describe takes at most one plug-in type", err);
  const std::string plugin = o.plugin.empty() ? defaultPlugin : o.plugin;
  hk::HostSession session;
  // On a successful launch, console is passed to endSession too, so the plug-in's closing lines
  // stay out of the output as well.
  std::ostringstream console;  // the plug-in's start-up lines stay out of the reference
  if (!launch(session, plugin, console, err)) {
    out << console.str();
    return EXIT_FAILED;
  }
  // The .res files are looked for in res/description beside the plug-in file.
  const Meanings meanings = readMeanings(std::filesystem::path(plugin).parent_path() / "res" / "description");
  std::vector<const hk::PluginRecord*> types;
  // Only types with an allocator that are not scene hooks are described. With a name given, every
  // matching type is kept, so a name shared by several types lists them all.
  for (const hk::PluginRecord* rec : hk::RegisteredPlugins())
    if (rec->alloc && rec->kind != hk::PLUGIN_SCENEHOOK && (o.positional.empty() || matches(*rec, o.positional.front())))
      types.push_back(rec);
  if (types.empty()) {
    endSession(session, console, 0);
    err << "qwhost: no plug-in type is registered as '" << hk::PrintableText(o.positional.front()) << "' (qwhost info lists them)\n";
    return EXIT_USAGE;  // a name the command line got wrong
  }
  // The page heading and preamble are written only for the full listing. A single type's output is
  // its section alone.
  if (o.positional.empty())
    out << "# Parameters\n\n"
           "Every parameter of every plug-in type, as `qwhost describe` prints it (this file is its output). "
           "Scene files name a parameter by its scene key ([scene-format.md](scene-format.md)); colours are sRGB; "
           "a parameter's meaning is the comment at the end of its line in `res/description/*.res`. "
           "The material conversion's options, kept beside the preferences, have no description: "
           "[scene-format.md](scene-format.md#conversion-options) lists them.\n\n";
  // Sections follow the order in which RegisteredPlugins returns the types.
  for (const hk::PluginRecord* rec : types) describeType(*rec, meanings, out);
  endSession(session, console, 0);
  return EXIT_OK;
}

}  // namespace qw
