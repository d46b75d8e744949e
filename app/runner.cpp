#include "runner.h"

#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>

#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "scene.h"

namespace qw {
namespace {

struct Options {
  std::string plugin;
  std::string out;
  std::optional<hk::Int32> width, height;
  std::vector<std::string> positional;
};

// A positive decimal integer that fits the host's 32-bit integers.
std::optional<hk::Int32> parseSize(const std::string& s) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long long v = std::stoll(s);
  if (v < 1 || v > std::numeric_limits<hk::Int32>::max()) return std::nullopt;
  return static_cast<hk::Int32>(v);
}

// Reads the options named in `allowed`; answers the error text, empty when all is well.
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
    if (i + 1 >= args.size()) return a + " needs a value";
    const std::string& v = args[++i];
    if (a == "--plugin") {
      o.plugin = v;
    } else if (a == "--out") {
      o.out = v;
    } else {
      const auto n = parseSize(v);
      if (!n) return a + " needs a positive integer, got '" + v + "'";
      (a == "--width" ? o.width : o.height) = n;
    }
  }
  return {};
}

int usageError(const std::string& what, std::ostream& err) {
  err << "qwhost: " << what << "\n";
  printUsage(err);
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

}  // namespace

void printUsage(std::ostream& out) {
  out << "usage: qwhost info [--plugin PATH]\n"
         "       qwhost render SCENE --out DIR [--plugin PATH] [--width N] [--height N]\n";
}

int runInfo(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
            std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin"}, o); !e.empty()) return usageError(e, err);
  if (!o.positional.empty()) return usageError("unexpected argument '" + o.positional.front() + "'", err);
  const std::string plugin = o.plugin.empty() ? defaultPlugin : o.plugin;

  hk::HostSession session;
  std::string why;
  if (!session.Launch(plugin, &why)) {
    endSession(session, out, printConsole(out, 0));
    err << "qwhost: cannot load the plug-in: " << why << "\n";
    return EXIT_FAILED;
  }
  for (const hk::PluginRecord* rec : hk::RegisteredPlugins()) {
    out << hk::PluginKindName(rec->kind) << " " << rec->id;
    if (!rec->name.IsEmpty()) out << " " << rec->name.str();
    out << "\n";
  }
  out << "console:\n";
  endSession(session, out, printConsole(out, 0));
  return EXIT_OK;
}

int runRender(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
              std::ostream& err) {
  Options o;
  if (const std::string e = parseOptions(args, {"--plugin", "--out", "--width", "--height"}, o); !e.empty())
    return usageError(e, err);
  if (o.positional.empty()) return usageError("render needs a scene file", err);
  if (o.positional.size() > 1) return usageError("unexpected argument '" + o.positional[1] + "'", err);
  if (o.out.empty()) return usageError("render needs --out DIR", err);
  const std::string scene = o.positional.front();
  const std::string plugin = o.plugin.empty() ? defaultPlugin : o.plugin;

  hk::HostSession session;
  std::string why;
  if (!session.Launch(plugin, &why)) {
    endSession(session, out, printConsole(out, 0));
    err << "qwhost: cannot load the plug-in: " << why << "\n";
    return EXIT_FAILED;
  }
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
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
  if (!loadScene(scene, doc, &error)) {
    endSession(session, out, printConsole(out, 0));
    err << error << "\n";
    return EXIT_USAGE;
  }
  if (hk::Node* rs = doc->GetActiveRenderSettings()) {
    if (o.width) rs->SetParameter(RENDER_WIDTH, *o.width);
    if (o.height) rs->SetParameter(RENDER_HEIGHT, *o.height);
  }

  hk::EvaluateDocument(doc);

  std::filesystem::create_directories(o.out, ec);
  if (ec) {
    endSession(session, out, printConsole(out, 0));
    err << "qwhost: cannot create the output folder " << o.out << ": " << ec.message() << "\n";
    return EXIT_FAILED;
  }
  endSession(session, out, printConsole(out, 0));
  return EXIT_OK;
}

int runQwhost(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
              std::ostream& err) {
  if (args.empty()) {
    printUsage(err);
    return EXIT_USAGE;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "info") return runInfo(rest, defaultPlugin, out, err);
  if (args[0] == "render") return runRender(rest, defaultPlugin, out, err);
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    printUsage(out);
    return EXIT_OK;
  }
  return usageError("unknown command '" + args[0] + "'", err);
}

}  // namespace qw
