// The built qwhost binary, run as a person runs it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alloc_fault.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/render.h"
#include "hostkit/videopost_render.h"
#include "hostkit/viewport.h"
#include "report.h"
#include "runner.h"
#include "runner_steps.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int status = -1;
  std::vector<std::string> out, err;
};

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string joined(const std::vector<std::string>& v) {
  std::ostringstream s;
  for (const auto& l : v) s << l << "\n";
  return s.str();
}

class e2eQwhost : public ::testing::Test {
 protected:
  // Runs qwhost with its world settings in a temporary folder, never the home folder.
  // `prefix` goes before the program: environment changes or a wrapper such as xvfb-run.
  ProcessResult qwhost(const std::vector<std::string>& args, const std::string& prefix = "") {
    std::string cmd = "QWHOST_SETTINGS_DIR=" + quoted(settings_.str()) + " " + prefix + " " + quoted(QWHOST_PATH);
    for (const auto& a : args) {
      cmd += ' ';
      cmd += quoted(a);
    }
    const fs::path out = work_.path() / "stdout.txt", err = work_.path() / "stderr.txt";
    cmd += " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    ProcessResult r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = lines(out);
    r.err = lines(err);
    return r;
  }

  qwtest::TempDir settings_;
  qwtest::TempDir work_;
};

TEST_F(e2eQwhost, InfoListsTheRegistrationsAndTheConsole) {
  const ProcessResult r = qwhost({"info"});
  EXPECT_EQ(r.status, 0) << joined(r.err);
  EXPECT_TRUE(r.err.empty()) << joined(r.err);
  EXPECT_NE(std::find(r.out.begin(), r.out.end(), "prefs 1036171 QuartzWick Preferences"), r.out.end())
      << joined(r.out);
  EXPECT_NE(std::find(r.out.begin(), r.out.end(), "console:"), r.out.end()) << joined(r.out);
}

// A plug-in that cannot be loaded ends the run with exit 1 and one line that names it
// once, as it was given, with the cause.
TEST_F(e2eQwhost, APluginThatCannotBeLoadedFailsWithOneLine) {
  const fs::path none = work_.path() / "none.so", junk = work_.path() / "junk.so";
  qwtest::writeFile(junk, std::string(4096, 'x'));  // long enough for the loader to read its header
  const struct {
    const char* name;
    std::string plugin, prefix;  // the --plugin path; before the program
    std::string line;
  } cases[] = {
      {"no file", none.string(), "", "qwhost: cannot load the plug-in: no plug-in library at " + none.string()},
      {"not a library", junk.string(), "", "qwhost: cannot load the plug-in: " + junk.string() + ": invalid ELF header"},
      {"not a library, by a bare name", "junk.so", "sh -c 'cd " + work_.str() + " && exec \"$0\" \"$@\"'",
       "qwhost: cannot load the plug-in: junk.so: invalid ELF header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = qwhost({"info", "--plugin", c.plugin}, c.prefix);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::vector<std::string>{c.line});
  }
}

// A plug-in that carries its own library beside it, found through a run path of $ORIGIN,
// loads from whatever folder holds the two; without the library, the one line names it.
TEST_F(e2eQwhost, APluginBesideItsOwnLibrariesLoads) {
  const fs::path built = QW_BESIDE_PLUGIN_DIR, beside = work_.path() / "beside", alone = work_.path() / "alone";
  fs::create_directories(beside);
  fs::create_directories(alone);
  for (const char* name : {"plug.so", "libqwdep.so"}) fs::copy_file(built / name, beside / name);
  fs::copy_file(built / "plug.so", alone / "plug.so");

  const ProcessResult loaded = qwhost({"info", "--plugin", (beside / "plug.so").string()});
  EXPECT_EQ(loaded.status, 0) << joined(loaded.err);
  EXPECT_TRUE(loaded.err.empty()) << joined(loaded.err);
  // A bare name is the file in the working folder, as checked, not one of the system's.
  const ProcessResult bare = qwhost({"info", "--plugin", "plug.so"}, "sh -c 'cd " + beside.string() + " && exec \"$0\" \"$@\"'");
  EXPECT_EQ(bare.status, 0) << joined(bare.err);

  const ProcessResult missing = qwhost({"info", "--plugin", (alone / "plug.so").string()});
  EXPECT_EQ(missing.status, 1);
  ASSERT_EQ(missing.err.size(), 1u) << joined(missing.err);
  EXPECT_EQ(missing.err[0].rfind("qwhost: cannot load the plug-in: " + (alone / "plug.so").string() +
                                     ": libqwdep.so: cannot open shared object file",
                                 0),
            0u)
      << missing.err[0];
}

// A command line that asks for what cannot be exits with 2 and its one line before any
// work, leaving no output folder: an option's number says its range, a name that is not
// there says what is, and a line of the option parser says where the usage is.
TEST_F(e2eQwhost, BadCommandLinesExit2WithTheirLine) {
  const std::string out = (work_.path() / "out").string();
  const std::string examples = std::string(QW_SOURCE_DIR) + "/examples/";
  const std::string scene = examples + "basic.json", sky = examples + "sky.json", drag = examples + "skyui_sun_drag.json";
  const fs::path noImage = work_.path() / "no-image.json";
  qwtest::writeFile(noImage, R"({"objects": [{"type": "QUARTZWICK SKY", "name": "Sky"}, {"type": "sphere"}]})");
  const fs::path missingImage = work_.path() / "missing-image.json";
  qwtest::writeFile(missingImage, R"({"objects": [{"type": "QUARTZWICK SKY", "name": "Sky",
                                                   "parameters": {"QW_SKY_IMAGE": "missing.hdr"}}],
                                      "render": {"width": 16, "height": 16}})");
  const std::string range = " needs a whole number from 1 to 16384 (the largest frame the GL driver draws), got ";
  const std::string threads = "qwhost: --threads needs a whole number from 0 (every core) to 256, got ";
  const auto see = [](const std::string& command) { return "; see 'qwhost " + command + "--help'"; };
  const struct {
    std::vector<std::string> args;
    std::string line;
    bool usage = false;  // the whole usage follows the line
  } cases[] = {
      {{}, "usage: qwhost info [--plugin PATH]", true},
      {{"paint"}, "qwhost: unknown command 'paint'" + see("")},
      {{"info", "--frobnicate"}, "qwhost: unknown option '--frobnicate'" + see("info ")},
      {{"render", scene, "--frobnicate"}, "qwhost: unknown option '--frobnicate'" + see("render ")},
      {{"render", scene}, "qwhost: render needs --out DIR" + see("render ")},
      {{"render", "--out", out}, "qwhost: render needs a scene file" + see("render ")},
      {{"render", scene, "--out", out, "--width"}, "qwhost: --width needs a value" + see("render ")},
      {{"render", scene, "--out", out, "--width", "0"}, "qwhost: --width" + range + "'0'" + see("render ")},
      {{"render", scene, "--out", out, "--width", "99999999999"},
       "qwhost: --width" + range + "'99999999999'" + see("render ")},
      {{"render", scene, "--out", out, "--height", "2147483648"},
       "qwhost: --height" + range + "'2147483648'" + see("render ")},
      {{"render", scene, "--out", out, "--height", "12x"}, "qwhost: --height" + range + "'12x'" + see("render ")},
      {{"render", scene, "--out", out, "--width", "16385"}, "qwhost: --width" + range + "'16385'" + see("render ")},
      {{"skyui", sky, "--sky", "Sky", "--input", drag, "--out", out, "--height", "16385"},
       "qwhost: --height" + range + "'16385'" + see("skyui ")},
      {{"render", scene, "--out", out, "--threads", "-1"}, threads + "'-1'" + see("render ")},
      {{"render", scene, "--out", out, "--threads", "two"}, threads + "'two'" + see("render ")},
      {{"render", scene, "--out", out, "--threads", "257"}, threads + "'257'" + see("render ")},
      {{"render", scene, "--out", out, "--threads", "100000"}, threads + "'100000'" + see("render ")},
      {{"skyui", sky, "--sky", "Sky", "--input", drag, "--out", out, "--threads", "257"},
       threads + "'257'" + see("skyui ")},
      {{"preview", scene, "--out", out, "--size", "2049"},
       "qwhost: --size needs a whole number from 1 to 2048, got '2049'" + see("preview ")},
      {{"preview", scene, "--out", out, "--size", "99999999999"},
       "qwhost: --size needs a whole number from 1 to 2048, got '99999999999'" + see("preview ")},
      {{"command", "1037720", "--out", out, "--screen", "1280x0"},
       "qwhost: --screen needs WIDTHxHEIGHT, each a whole number from 1 to 2147483647, got '1280x0'" + see("command ")},
      {{"command", "99999999999", "--out", out},
       "qwhost: command needs a command id, a whole number from 1 to 2147483647, got '99999999999'" + see("command ")},
      {{"describe", "a", "b"}, "qwhost: describe takes at most one plug-in type" + see("describe ")},
      // Names the plug-in or the scene does not have, found once they are loaded.
      {{"command", "5", "--out", out, "--quiet"}, "qwhost: no command is registered under 5 (qwhost info lists them)"},
      {{"describe", "NoSuch"}, "qwhost: no plug-in type is registered as 'NoSuch' (qwhost info lists them)"},
      {{"skyui", sky, "--sky", "Nope", "--input", drag, "--out", out, "--quiet"},
       "qwhost: --sky: the scene has no object named 'Nope' (objects that show one: 'Sky')"},
      {{"skyui", sky, "--sky", "Ball", "--input", drag, "--out", out, "--quiet"},
       "qwhost: --sky: 'Ball' shows no user control (objects that show one: 'Sky')"},
      {{"skyui", noImage.string(), "--sky", "Sky", "--input", drag, "--out", out, "--quiet"},
       "qwhost: --sky: 'Sky' has no environment image (QW_SKY_IMAGE is empty), so its control has no picture to show "
       "or to place suns on"},
      // Known once the environment maps are built (the viewport's context is surfaceless).
      {{"skyui", missingImage.string(), "--sky", "Sky", "--input", drag, "--out", out, "--quiet"},
       "qwhost: --sky: 'Sky' shows an empty control: its environment image missing.hdr (QW_SKY_IMAGE) did not load; "
       "see the console"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ProcessResult r = qwhost(c.args);
    EXPECT_EQ(r.status, 2);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err[0], c.line);
    if (c.usage) EXPECT_GT(r.err.size(), 2u) << joined(r.err);
    else EXPECT_EQ(r.err.size(), 1u) << joined(r.err);
    EXPECT_FALSE(fs::exists(out));
  }
}

// A scene path that cannot be read is the command line's mistake: each command that takes
// a scene says so in one line and exits 2 before the plug-in is loaded (an absent one here,
// whose own line would come first otherwise).
TEST_F(e2eQwhost, AnUnreadableScenePathIsFoundBeforeThePluginIsLoaded) {
  const fs::path dir = work_.path();
  const std::string out = (dir / "out").string(), absent = (dir / "absent.so").string();
  const std::string drag = std::string(QW_SOURCE_DIR) + "/examples/skyui_sun_drag.json";
  fs::create_directories(dir / "folder.json");
  const std::string missing = (dir / "missing.json").string(), folder = (dir / "folder.json").string();
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"render", missing, "--out", out}, missing + ": cannot open the file: No such file or directory"},
      {{"render", folder, "--out", out}, folder + ": is a folder, not a scene file"},
      {{"render", "/dev/zero", "--out", out}, "/dev/zero: is not a regular file"},
      {{"skyui", missing, "--sky", "Sky", "--input", drag, "--out", out},
       missing + ": cannot open the file: No such file or directory"},
      {{"preview", missing, "--out", out}, missing + ": cannot open the file: No such file or directory"},
      {{"command", "1037722", missing, "--out", out}, missing + ": cannot open the file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--plugin", absent});
    const ProcessResult r = qwhost(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::vector<std::string>{c.line});
    EXPECT_TRUE(r.out.empty()) << joined(r.out);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(e2eQwhost, RenderOfAMalformedSceneExits2AndWritesNothing) {
  const fs::path scene = work_.path() / "broken.json";
  qwtest::writeFile(scene, "{\"objects\": [\n  {\"type\": \"sphere\" \"name\": \"x\"}\n]}\n");
  const fs::path out = work_.path() / "out";
  const ProcessResult r = qwhost({"render", scene.string(), "--out", out.string(), "--quiet"});
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.err.size(), 1u) << joined(r.err);
  EXPECT_EQ(r.err[0].rfind(scene.string() + ": line 2, column ", 0), 0u) << r.err[0];
  EXPECT_FALSE(fs::exists(out));
}

// Scene paths and scene rows, each run as a person runs it: refused ones exit 2 with one
// line naming the file and writing nothing; held or missing values still render, and say
// what they did.
TEST_F(e2eQwhost, ScenePathsAndScenesAreRefusedAtOnceOrSayWhatTheyHeld) {
  const fs::path dir = work_.path();
  fs::create_directories(dir / "folder.json");
  ASSERT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);  // nobody writes: opening it would wait
  qwtest::writeFile(dir / "cycle.json", R"({"materials": [{"type": "standard", "shaders": [
      {"type": "layer", "name": "A", "parameters": {"base": {"link": "B"}}},
      {"type": "layer", "name": "B", "parameters": {"top": {"link": "A"}}}]}]})");
  qwtest::writeFile(dir / "samples.json", R"({"objects": [{"type": "sphere", "position": [0, 0, 300]}],
      "render": {"width": 4, "height": 4, "samples": 2147483647}})");
  qwtest::writeFile(dir / "nosky.json", R"({"objects": [{"type": "QUARTZWICK SKY", "name": "Sky",
      "parameters": {"QW_SKY_IMAGE": "nowhere.hdr", "QW_SKY_MODE": "Prefiltered"}}], "render": {"width": 8, "height": 8}})");
  struct Case {
    const char* name;
    std::string scene;
    int status;
    std::vector<std::string> said;  // standard error's one line (exit 2), or what either output says
    const char* unsaid;             // never said (empty: nothing to check)
  };
  const std::string nosky = (dir / "nosky.json").string();
  const Case cases[] = {
      {"a folder", (dir / "folder.json").string(), 2, {(dir / "folder.json").string() + ": is a folder, not a scene file"}, ""},
      {"a device", "/dev/zero", 2, {"/dev/zero: is not a regular file"}, ""},
      {"a FIFO", (dir / "pipe.json").string(), 2, {(dir / "pipe.json").string() + ": is a FIFO, not a file"}, ""},
      {"a cycle of shaders", (dir / "cycle.json").string(), 2,
       {(dir / "cycle.json").string() + ": /materials/0/shaders/1/parameters/top/link: this link closes a cycle of "
                                         "shader links: 'B' -> 'A' -> 'B'"},
       ""},
      {"too many samples", (dir / "samples.json").string(), 0,
       {"Scene: 'My Render Setting' samples: 2147483647 lies outside 1 to 4096; set to 4096",
        "qwhost: final render: 4 x 4, 4096 samples per pixel"},
       "2147483647 samples"},
      {"a missing environment image", nosky, 0, {"Scene: 'Sky' QW_SKY_IMAGE: no such file " + (dir / "nowhere.hdr").string()},
       "maps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    std::vector<std::string> args = {"render", c.scene, "--out", out.string()};
    if (c.status == 2) args.push_back("--quiet");
    const ProcessResult r = qwhost(args, "timeout 60");
    EXPECT_EQ(r.status, c.status) << joined(r.err) << joined(r.out);
    if (c.status == 2) {
      EXPECT_EQ(r.err, c.said);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    const std::string all = joined(r.out) + joined(r.err);
    for (const std::string& line : c.said) EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    if (*c.unsaid) {
      EXPECT_EQ(joined(r.err).find(c.unsaid), std::string::npos) << joined(r.err);
    }
  }
}

// A script that is not one, for the sky control and for a command's dialogs alike.
struct ScriptCase {
  const char* name;
  std::string text;  // written to <name>.json
  std::string line;  // after "qwhost: <file>: "
  std::string file = {};  // a path of its own instead of <name>.json with the text
};

std::vector<ScriptCase> malformedScripts(const fs::path& work) {
  return {
      {"space-number", R"({"space": 1, "events": []})", "space: \"local\" or \"screen\", got 1"},
      {"not-json", "{\"events\": [\n  {\"type\": \"tick\"}\n  {\"type\": \"tick\"}]}",
       "line 3, column 3: syntax error while parsing array - unexpected '{'; expected ']'"},
      {"x-huge", R"({"events": [{"type": "down", "x": 1e308, "y": 0}]})",
       "events[0].x: needs an integer from -2147483648 to 2147483647, got 1e+308"},
      {"x-wraps", R"({"events": [{"type": "tick"}, {"type": "down", "x": 2147483648, "y": 0}]})",
       "events[1].x: needs an integer from -2147483648 to 2147483647, got 2147483648"},
      {"y-text", R"({"events": [{"type": "move", "x": 0, "y": "1"}]})",
       "events[0].y: needs an integer from -2147483648 to 2147483647, got \"1\""},
      {"check-value", R"({"events": [{"type": "check", "id": 1014, "value": 1}]})",
       "events[0].value: needs true or false, got 1"},
      {"unknown-key", R"({"events": [{"type": "move", "x": 0, "y": 0, "z": 0}]})",
       "events[0].z: unknown key; a move event holds type, button, x and y"},
      {"unknown-top-key", R"({"events": [], "repeat": 2})", "repeat: unknown key; a script holds space and events"},
      {"key-twice", "{\"events\": [\n  {\"type\": \"move\", \"x\": 0, \"y\": 0, \"x\": 5}]}",
       "line 2, column 36: the key 'x' appears twice in one object (first at line 2, column 20)"},
      {"bytes-after", R"({"events": [{"type": "tick"}]} {"events": []})",
       "line 1, column 32: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"after-a-nul", std::string(R"({"events": []})") + '\0' + R"({"events": [{"type": "tick"}]})",
       "line 1, column 15: a NUL byte, which JSON text cannot hold (the text must end before it)"},
      {"missing", "", "cannot open the file: No such file or directory", (work / "none.json").string()},
      {"folder", "", "is a folder, not an input script", "/tmp"},
      {"device", "", "is not a regular file", "/dev/zero"},
  };
}

// Runs each case and expects exit 2, its one line and no output folder.
void expectRefused(const std::vector<ScriptCase>& cases, const fs::path& work,
                   const std::function<ProcessResult(const std::string& script, const fs::path& out)>& run) {
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = c.file;
    if (script.empty()) {
      script = (work / (std::string(c.name) + ".json")).string();
      qwtest::writeFile(script, c.text);
    }
    const fs::path out = work / "out";
    const ProcessResult r = run(script, out);
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(r.err.size(), 1u) << joined(r.err);
    EXPECT_EQ(r.err[0], "qwhost: " + script + ": " + c.line);
    EXPECT_FALSE(fs::exists(out));
  }
}

// The sky control's scripts: refused before the plug-in is loaded, and so are events that
// only a command's dialogs take.
TEST_F(e2eQwhost, SkyUiScriptsAreRefusedWithTheirPlace) {
  std::vector<ScriptCase> cases = malformedScripts(work_.path());
  cases.push_back({"check", R"({"events": [{"type": "tick"}, {"type": "check", "id": 1014, "value": true}]})",
                   "events[1].type: a check event is for a command's dialogs (qwhost command --script); the sky control "
                   "takes down, move, up, popup, key, undo, redo and tick"});
  cases.push_back({"press", R"({"events": [{"type": "press", "id": 1016}]})",
                   "events[0].type: a press event is for a command's dialogs (qwhost command --script); the sky control "
                   "takes down, move, up, popup, key, undo, redo and tick"});
  const std::string scene = std::string(QW_SOURCE_DIR) + "/examples/sky.json";
  expectRefused(cases, work_.path(), [&](const std::string& script, const fs::path& out) {
    return qwhost({"skyui", scene, "--sky", "Sky", "--input", script, "--out", out.string()});
  });
}

// A command's dialog scripts: the text is refused before the plug-in is loaded; an event
// that finds nothing to act on in the dialogs the command opened (a check box or button
// they lack, pointer and key events while none has a user area) ends the run before
// anything is written.
TEST_F(e2eQwhost, DialogScriptsAreRefusedWithTheirPlace) {
  std::vector<ScriptCase> cases = malformedScripts(work_.path());
  cases.push_back({"no-check-box",
                   R"({"events": [{"type": "check", "id": 1014, "value": true}, {"type": "check", "id": 9999, "value": true}]})",
                   "events[1].id: no open dialog has the check box 9999"});
  cases.push_back({"no-button", R"({"events": [{"type": "press", "id": 1014}]})",
                   "events[0].id: no open dialog has the button 1014"});
  cases.push_back({"no-user-area", R"({"events": [{"type": "tick"}, {"type": "down", "x": 5, "y": 5}]})",
                   "events[1]: no open dialog has a user area to take a down event"});
  cases.push_back({"key-without-area", R"({"events": [{"type": "key", "key": "a"}]})",
                   "events[0]: no open dialog has a user area to take a key event"});
  // The conversion's options dialog: check boxes and buttons, no user area.
  expectRefused(cases, work_.path(), [&](const std::string& script, const fs::path& out) {
    return qwhost({"command", "1037722", "--options", "--script", script, "--out", out.string(), "--quiet"});
  });
}

// A final-render post effect draws in a window of its own: without an X display the
// host says so right after the post's own line, and under xvfb-run nothing is said.
TEST_F(e2eQwhost, WithoutAnXDisplayTheHostSaysWhatThePostEffectNeeds) {
  const fs::path scene = work_.path() / "post.json";
  qwtest::writeFile(scene, R"({"objects": [{"type": "sphere", "position": [0, 0, 300]}],
    "render": {"width": 32, "height": 24},
    "videoposts": [{"type": "QUARTZWICK POST", "name": "Post effect"}]})");
  struct Case {
    const char* name;
    std::string prefix;
    bool said;
  };
  std::vector<Case> cases = {{"no X display", "env -u DISPLAY", true}};
  if (std::system("command -v xvfb-run >/dev/null 2>&1") == 0) cases.push_back({"xvfb-run", "xvfb-run -a", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = qwhost({"render", scene.string(), "--out", (work_.path() / c.name).string()}, c.prefix);
    ASSERT_EQ(r.status, 0) << joined(r.err) << joined(r.out);
    const auto hint = std::find(r.out.begin(), r.out.end(), hk::kNeedsDisplay);
    EXPECT_EQ(hint != r.out.end(), c.said) << joined(r.out);
    if (hint == r.out.end() || !c.said) continue;
    ASSERT_NE(hint, r.out.begin());
    EXPECT_EQ(*(hint - 1), "QuartzWick Error: QuartzWick Hybrid Post Render Failed.") << joined(r.out);
  }
}

TEST_F(e2eQwhost, RenderIntoAFolderThatCannotBeWrittenFailsBeforeAnyWork) {
  const fs::path scene = work_.path() / "scene.json";
  qwtest::writeFile(scene, R"({"objects": [{"type": "sphere"}], "render": {"width": 8, "height": 8}})");
  qwtest::writeFile(work_.path() / "file", "x");
  fs::create_symlink(work_.path() / "nowhere", work_.path() / "dangling");
  fs::create_symlink(work_.path() / "loop", work_.path() / "loop");
  std::string longPath;
  while (longPath.size() < 4200) longPath += std::string(200, 'p') + "/";
  struct Case {
    fs::path out;
    std::string why;
  };
  const Case cases[] = {
      {work_.path() / "file", (work_.path() / "file").string() + " is not a folder"},
      {work_.path() / "file" / "out", (work_.path() / "file").string() + " is not a folder"},
      // Folders that say they may be written, but take no file (the reason is the system's).
      {"/proc/self", "/proc/self: a folder of the process file system (proc), which takes no files"},
      {"/proc/out", "/proc: a folder of the process file system (proc), which takes no files"},
      {"/proc", "/proc: a folder of the process file system (proc), which takes no files"},
      // Paths that can be neither entered nor made, found before the viewport is drawn.
      {work_.path() / "dangling", (work_.path() / "dangling").string() + ": a symbolic link to " +
                                      (work_.path() / "nowhere").string() + ", which is not there"},
      {work_.path() / "dangling" / "out", (work_.path() / "dangling").string() + ": a symbolic link to " +
                                              (work_.path() / "nowhere").string() + ", which is not there"},
      {work_.path() / "loop" / "out", (work_.path() / "loop" / "out").string() + ": a loop of symbolic links"},
      {work_.path() / std::string(300, 'n'), "the name 'nnnnnnnnnnnnnnnn...' is 300 bytes long; a file system takes at most 255"},
      {work_.path() / longPath, "the path is " + std::to_string((work_.path() / longPath).string().size()) +
                                    " bytes long; the system takes at most 4095"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // A plug-in that is not there: the folder is found out before the plug-in is loaded.
    const ProcessResult r = qwhost({"render", scene.string(), "--out", c.out.string(), "--plugin",
                                    (work_.path() / "absent.so").string()});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.err.size(), 1u) << joined(r.err);
    EXPECT_EQ(r.err[0].rfind("qwhost: cannot write into the output folder " + c.out.string() + ": " + c.why, 0), 0u)
        << r.err[0];
    EXPECT_TRUE(r.out.empty()) << joined(r.out);
  }

  // A folder others may write but not read (mode 1733), for a user who is not root: the
  // files could be made there, but the run cannot hold the folder.
  if (geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0) return;
  const fs::path blind = work_.path() / "blind";
  fs::create_directories(blind);
  ASSERT_EQ(chmod(blind.c_str(), 01733), 0);
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(settings_.path().c_str(), 0777), 0);
  const ProcessResult r = qwhost({"render", scene.string(), "--out", blind.string(), "--plugin",
                                  (work_.path() / "absent.so").string()},
                                 "setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::vector<std::string>{"qwhost: cannot write into the output folder " + blind.string() +
                                            ": no permission to read the folder, which a run holds while it writes "
                                            "there"});
  EXPECT_TRUE(fs::is_empty(blind));
}

// The 8-bit picture of a linear value, as a person sees it.
float Encoded(float linear) { return float(hk::LinearToSrgb(std::clamp(linear, 0.0f, 1.0f))); }

// The viewport's frame as written: the right size, the scene drawn over the background,
// the top of the picture in the first row, and the PNG the sRGB encoding of the EXR.
void ExpectViewportImages(const fs::path& out, hk::Int32 w, hk::Int32 h) {
  hk::Bitmap* png = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* exr = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(png->Load(hk::Filename((out / "viewport.png").string())), hk::IMAGERESULT_OK);
  ASSERT_EQ(exr->Load(hk::Filename((out / "viewport.exr").string())), hk::IMAGERESULT_OK);
  EXPECT_EQ(png->GetBw(), w);
  EXPECT_EQ(png->GetBh(), h);
  EXPECT_EQ(exr->GetBw(), w);
  EXPECT_EQ(exr->GetBh(), h);
  EXPECT_GE(exr->GetBt(), 96);
  auto isBackground = [](const float* p) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(p[c] - hk::VIEWPORT_BACKGROUND[c]) > 1.0f / 255.0f) return false;
    return true;
  };
  int drawn = 0, topDrawn = 0, bottomDrawn = 0;
  float worst = 0.0f;
  std::vector<float> a(std::size_t(w) * 4), b(std::size_t(w) * 4);
  for (hk::Int32 y = 0; y < h; ++y) {
    ASSERT_TRUE(exr->GetPixelCnt(0, y, w, a.data(), hk::PIXELFORMAT_RGBA_F32));
    ASSERT_TRUE(png->GetPixelCnt(0, y, w, b.data(), hk::PIXELFORMAT_RGBA_F32));
    for (hk::Int32 x = 0; x < w; ++x) {
      const bool bg = isBackground(&a[std::size_t(x) * 4]);
      drawn += !bg;
      if (y == 0) topDrawn += !bg;
      if (y == h - 1) bottomDrawn += !bg;
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(Encoded(a[std::size_t(x) * 4 + c]) - b[std::size_t(x) * 4 + c]));
    }
  }
  EXPECT_GT(drawn, w * h / 4);
  EXPECT_EQ(topDrawn, 0);      // the sky above the floor's far edge
  EXPECT_EQ(bottomDrawn, w);   // the floor in front of the camera
  EXPECT_LE(worst, 0.5f / 255.0f + 1e-3f);
  hk::Bitmap::Free(png);
  hk::Bitmap::Free(exr);
}

// The whole float image as RGBA rows.
std::vector<float> loadRGBA(const fs::path& file, hk::Int32& w, hk::Int32& h) {
  std::vector<float> px;
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  if (b->Load(hk::Filename(file.string())) == hk::IMAGERESULT_OK) {
    w = b->GetBw();
    h = b->GetBh();
    px.resize(std::size_t(w) * std::size_t(h) * 4);
    for (hk::Int32 y = 0; y < h; ++y) b->GetPixelCnt(0, y, w, &px[std::size_t(y) * std::size_t(w) * 4], hk::PIXELFORMAT_RGBA_F32);
  }
  hk::Bitmap::Free(b);
  return px;
}

// The final render as written: the right size, alpha 0 where no object was hit (the sky
// above the floor) and 1 on the floor, and the PNG the sRGB encoding of the EXR.
void ExpectFinalImages(const fs::path& out, hk::Int32 w, hk::Int32 h) {
  hk::Int32 ew = 0, eh = 0, pw = 0, ph = 0;
  const std::vector<float> exr = loadRGBA(out / "final.exr", ew, eh);
  const std::vector<float> png = loadRGBA(out / "final.png", pw, ph);
  ASSERT_EQ(ew, w);
  ASSERT_EQ(eh, h);
  ASSERT_EQ(pw, w);
  ASSERT_EQ(ph, h);
  float worst = 0.0f;
  for (std::size_t i = 0; i < exr.size(); ++i)
    if (i % 4 != 3) worst = std::max(worst, std::abs(Encoded(exr[i]) - png[i]));
  EXPECT_LE(worst, 0.5f / 255.0f + 1e-3f);
  for (hk::Int32 x = 0; x < w; ++x) {
    EXPECT_EQ(exr[std::size_t(x) * 4 + 3], 0.0f) << "top row, x " << x;
    EXPECT_EQ(exr[(std::size_t(h - 1) * std::size_t(w) + std::size_t(x)) * 4 + 3], 1.0f) << "bottom row, x " << x;
  }
}

// With no X display, and under xvfb-run as the CI runs it: the viewport needs neither.
TEST_F(e2eQwhost, RenderWritesTheViewportFromTheScenesCamera) {
  struct Case {
    const char* name;
    std::string prefix;
  };
  std::vector<Case> cases = {{"no X display", "env -u DISPLAY"}};
  if (std::system("command -v xvfb-run >/dev/null 2>&1") == 0) cases.push_back({"xvfb-run", "xvfb-run -a"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = work_.path() / c.name;
    const ProcessResult r = qwhost({"render", std::string(QW_SOURCE_DIR) + "/examples/basic.json", "--out",
                                    out.string(), "--width", "96", "--height", "64", "--quiet"},
                                   c.prefix);
    ASSERT_EQ(r.status, 0) << joined(r.err) << joined(r.out);
    EXPECT_TRUE(r.err.empty()) << joined(r.err);
    ExpectViewportImages(out, 96, 64);
    ExpectFinalImages(out, 96, 64);
  }
}

// The final render does not depend on how many threads share it.
TEST_F(e2eQwhost, FinalRenderIsTheSameForAnyThreadCount) {
  const std::string scene = std::string(QW_SOURCE_DIR) + "/examples/basic.json";
  std::vector<float> images[3];
  const char* threads[3] = {"1", "3", "0"};  // 0: every core
  for (int i = 0; i < 3; ++i) {
    const fs::path out = work_.path() / (std::string("threads") + threads[i]);
    const ProcessResult r =
        qwhost({"render", scene, "--out", out.string(), "--width", "48", "--height", "32", "--threads", threads[i]});
    ASSERT_EQ(r.status, 0) << joined(r.err);
    hk::Int32 w = 0, h = 0;
    images[i] = loadRGBA(out / "final.exr", w, h);
    ASSERT_EQ(images[i].size(), std::size_t(48 * 32 * 4));
  }
  EXPECT_TRUE(images[0] == images[1]);
  EXPECT_TRUE(images[0] == images[2]);
}

// A material without a preview says why (a size beyond the largest preview is a bad
// command line).
TEST_F(e2eQwhost, AMaterialWithoutAPreviewSaysWhy) {
  const fs::path scene = work_.path() / "scene.json";
  qwtest::writeFile(scene, R"({"materials": [{"type": "standard", "name": "Plain"},
                                             {"type": "QUARTZWICK MATERIAL", "name": "Own"}]})");
  const fs::path out = work_.path() / "out";
  const ProcessResult r = qwhost({"preview", scene.string(), "--out", out.string(), "--size", "16"});
  EXPECT_EQ(r.status, 0) << joined(r.err);
  EXPECT_NE(std::find(r.out.begin(), r.out.end(), "preview: Plain: no preview (the material keeps no preview of its own)"),
            r.out.end())
      << joined(r.out);
  EXPECT_NE(std::find(r.out.begin(), r.out.end(), "preview: Own: preview-Own.png"), r.out.end()) << joined(r.out);
}

// A scene without a camera is rendered from where the viewport looked: the objects
// cover the same pixels in both pictures.
TEST_F(e2eQwhost, FinalRenderWithoutACameraSeesWhatTheViewportShows) {
  const fs::path scene = work_.path() / "nocamera.json";
  qwtest::writeFile(scene, R"({"objects": [
      {"type": "sphere", "position": [0, 0, 0], "parameters": {"radius": 100.0}},
      {"type": "box", "position": [260, 40, 0], "parameters": {"size": [120, 200, 120]}}],
    "render": {"width": 64, "height": 48}})");
  const fs::path out = work_.path() / "out";
  const ProcessResult r = qwhost({"render", scene.string(), "--out", out.string()});
  ASSERT_EQ(r.status, 0) << joined(r.err);
  hk::Int32 w = 0, h = 0;
  const std::vector<float> viewport = loadRGBA(out / "viewport.exr", w, h);
  const std::vector<float> final = loadRGBA(out / "final.exr", w, h);
  ASSERT_EQ(viewport.size(), final.size());
  int both = 0, either = 0;
  for (std::size_t p = 0; p + 3 < viewport.size(); p += 4) {
    bool drawn = false;
    for (int c = 0; c < 3; ++c) drawn = drawn || std::abs(viewport[p + c] - hk::VIEWPORT_BACKGROUND[c]) > 1.0f / 255.0f;
    const bool covered = final[p + 3] > 0.5f;
    both += drawn && covered;
    either += drawn || covered;
  }
  ASSERT_GT(either, 64 * 48 / 10);
  EXPECT_GT(double(both) / double(either), 0.95) << both << " of " << either;
}

// Where a person watches (standard error is a terminal) the final render shows a bar in
// whole percents that never go back, ending at 100 and a line break; in a log there is
// no bar, but the phases are reported all the same (basic.json takes 4 samples).
TEST_F(e2eQwhost, TheFinalRenderShowsAProgressBarOnlyOnATerminal) {
  setenv("QWHOST_SETTINGS_DIR", settings_.str().c_str(), 1);
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "log");
    const fs::path out = work_.path() / (terminal ? "terminal" : "log");
    std::ostringstream console, err;
    const int status = qw::runQwhost({"render", std::string(QW_SOURCE_DIR) + "/examples/basic.json", "--out",
                                      out.string(), "--width", "40", "--height", "30"},
                                     QW_PLUGIN_PATH, console, err, terminal);
    ASSERT_EQ(status, 0) << err.str();
    const std::string text = err.str();
    EXPECT_NE(text.find("\nqwhost: final render: 40 x 30, 4 samples per pixel, "), std::string::npos) << text;
    const std::string prefix = "\rqwhost: final render ";
    if (!terminal) {
      EXPECT_EQ(text.find('\r'), std::string::npos) << text;
      continue;
    }
    int last = -1;
    std::size_t end = 0;
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      const int percent = std::atoi(text.c_str() + at + prefix.size());
      EXPECT_GT(percent, last) << text;
      last = percent;
      end = text.find_first_of("\r\n", at + 1);
    }
    EXPECT_EQ(last, 100) << text;
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text[end], '\n') << "the bar's line ends before the next phase";
  }
}

// What a person sees on standard error: one line per phase with its time, then the
// files written with their true sizes and the total time; --quiet keeps only errors.
TEST_F(e2eQwhost, RenderReportsEachPhaseAndTheFilesItWrote) {
  const fs::path scene = work_.path() / "scene.json";
  // A QuartzWick material linked to no sky in a document without a default sky, and one
  // lit by the sky.
  qwtest::writeFile(scene, R"({
    "materials": [{"type": "QUARTZWICK MATERIAL", "name": "Lost"},
                  {"type": "QUARTZWICK MATERIAL", "name": "Lit", "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"}}}],
    "objects": [{"type": "QUARTZWICK SKY", "name": "Sky", "parameters": {"QW_SKY_IMAGE": "missing.hdr"}},
                {"type": "sphere", "tags": [{"type": "texture", "material": "Lost"}]}],
    "render": {"width": 32, "height": 24}})");
  const fs::path out = work_.path() / "out";
  const ProcessResult r = qwhost({"render", scene.string(), "--out", out.string()});
  ASSERT_EQ(r.status, 0) << joined(r.err);
  const std::string err = joined(r.err);
  for (const char* phase : {"qwhost: plug-in loaded: ", "qwhost: scene loaded: 2 objects, 2 materials, 0 video posts (",
                            "qwhost: viewport drawn: 32 x 24, ", "qwhost: wrote viewport.png, viewport.exr (",
                            "qwhost: final render: 32 x 24, 1 sample per pixel, ", "qwhost: wrote final.png, final.exr (",
                            "qwhost: wrote 4 files into ", "qwhost: done in "})
    EXPECT_NE(err.find(phase), std::string::npos) << phase << "\n" << err;
  for (const char* file : {"final.exr", "final.png", "viewport.exr", "viewport.png"}) {
    const std::string line = "  " + std::string(file);
    const auto at = std::find_if(r.err.begin(), r.err.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; });
    ASSERT_NE(at, r.err.end()) << file << "\n" << err;
    EXPECT_NE(at->find(qw::sizeText(fs::file_size(out / file))), std::string::npos) << *at;
  }
  // The console's warnings are repeated, indented (the missing image named where the scene
  // sets it and where it was looked for), and the material without a sky named.
  EXPECT_NE(err.find("qwhost: 2 warnings on the console:\n  Scene: 'Sky' QW_SKY_IMAGE: no such file " +
                     (work_.path() / "missing.hdr").string() + "\n  Image: cannot load " +
                     (work_.path() / "missing.hdr").string() + ": no such file\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("without environment light: Lost\n"), std::string::npos) << err;

  const ProcessResult quiet = qwhost({"render", scene.string(), "--out", out.string(), "--quiet"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(quiet.err.empty()) << joined(quiet.err);
}

// Each phase's time is its own: the frames that build the sky's maps have their line, and the
// viewport's line leaves them out, so the phases add up to no more than the total (each
// rounded to 0.1 s); what they leave out is the short untimed steps between them.
TEST_F(e2eQwhost, ThePhaseTimesAddUpToTheTotal) {
  const ProcessResult r = qwhost({"render", std::string(QW_SOURCE_DIR) + "/examples/sky.json", "--out",
                                  (work_.path() / "out").string(), "--width", "32", "--height", "24"});
  ASSERT_EQ(r.status, 0) << joined(r.err);
  const std::string ends = " s)";
  double sum = 0.0, total = -1.0;
  int phases = 0;
  bool maps = false;
  for (const std::string& line : r.err) {
    if (line.rfind("qwhost: done in ", 0) == 0) total = std::atof(line.c_str() + 16);
    else if (line.rfind("qwhost: ", 0) == 0 && line.size() > ends.size() &&
             line.compare(line.size() - ends.size(), ends.size(), ends) == 0) {
      sum += std::atof(line.c_str() + line.rfind(" (") + 2);
      ++phases;
      maps = maps || (line.find(" as the plug-in asked; the status bar said ") != std::string::npos &&
                            line.find("'Quartzwick : Finished Creating Cube Maps'") != std::string::npos);
    }
  }
  ASSERT_TRUE(maps) << joined(r.err);
  ASSERT_GE(total, 0.0) << joined(r.err);
  EXPECT_LE(sum, total + 0.05 * (phases + 1)) << joined(r.err);
  EXPECT_GE(sum, 0.5 * total - 0.5) << "the phases leave out much of the run\n" << joined(r.err);
}

// Every command that writes files ends with the list of what it wrote; a file that was
// in the folder before and stays as it was is not in it.
TEST_F(e2eQwhost, EveryWritingCommandEndsWithTheFilesItWrote) {
  const std::string examples = std::string(QW_SOURCE_DIR) + "/examples/";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file;  // one file the list names
    const char* said;  // a line of the report, or null
  };
  const Case cases[] = {
      {"preview", {"preview", examples + "materials.json", "--size", "16"}, "  preview-", nullptr},
      {"command", {"command", "1037720"}, "  after.json", nullptr},
      // The final render of the edited scene takes render's --threads.
      {"skyui", {"skyui", examples + "sky.json", "--sky", "Sky", "--input", examples + "skyui_sun_drag.json",
                 "--width", "32", "--height", "24", "--threads", "2"}, "  skyui.txt",
       "qwhost: final render: 32 x 24, 1 sample per pixel, 2 threads ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = work_.path() / c.name;
    qwtest::writeFile(out / "old.txt", "from before");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", out.string()});
    const ProcessResult r = qwhost(args, "xvfb-run -a");
    ASSERT_EQ(r.status, 0) << joined(r.err);
    const auto list = std::find_if(r.err.begin(), r.err.end(),
                                   [](const std::string& l) { return l.rfind("qwhost: wrote ", 0) == 0 && l.back() == ':'; });
    ASSERT_NE(list, r.err.end()) << joined(r.err);
    std::vector<std::string> listed(list + 1, r.err.end());
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const std::string& l) { return l.rfind(c.file, 0) == 0; }))
        << joined(r.err);
    EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [](const std::string& l) { return l.rfind("  old.txt", 0) == 0; }))
        << joined(r.err);
    EXPECT_EQ(r.err.back().rfind("qwhost: done in ", 0), 0u) << joined(r.err);
    if (c.said) {
      EXPECT_TRUE(std::any_of(r.err.begin(), r.err.end(), [&](const std::string& l) { return l.rfind(c.said, 0) == 0; }))
          << joined(r.err);
    }
  }
}

// Each command's --help prints its own usage on standard output and exits 0.
TEST_F(e2eQwhost, EveryCommandsHelpPrintsItsUsage) {
  for (const char* command : {"info", "render", "skyui", "preview", "command", "menus", "describe"}) {
    SCOPED_TRACE(command);
    const ProcessResult r = qwhost({command, "--help"});
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out[0].rfind(std::string("usage: qwhost ") + command + " ", 0) == 0 ||
                  r.out[0] == std::string("usage: qwhost ") + command,
              true)
        << r.out[0];
    EXPECT_TRUE(r.err.empty()) << joined(r.err);
  }
}

// A run out of memory names what was being built, alone on standard error, and writes
// nothing: here the scene, in an address space of 400 MB. A 100 MB name does not fit three
// times; three million small objects make a tree that does not fit, so the parser stops
// half way through it and that half-built tree must go without asking for memory.
TEST_F(e2eQwhost, RunningOutOfMemoryNamesThePhase) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need the address space the cap takes away";
#endif
  std::string objects;
  for (int i = 0; i < 3000000; ++i) objects += R"({"type": "sphere"},)";
  objects.pop_back();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a huge name", R"({"objects": [{"type": "sphere", "name": ")" + std::string(100000000, 'x') + R"("}]})"},
      {"many objects", R"({"objects": [)" + objects + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path scene = work_.path() / "huge.json", out = work_.path() / "out";
    qwtest::writeFile(scene, c.text);
    const ProcessResult r = qwhost({"render", scene.string(), "--out", out.string(), "--quiet"},
                                   "sh -c 'ulimit -v 400000 && exec \"$0\" \"$@\"'");
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.err.size(), 1u) << joined(r.err);
    EXPECT_EQ(r.err[0], "qwhost: out of memory while loading the scene " + scene.string());
    EXPECT_FALSE(fs::exists(out));
  }
}

// The parameter reference in docs/ is what `qwhost describe` prints, every parameter
// with a meaning; one type alone is asked by its name, any other name fails.
TEST_F(e2eQwhost, TheParameterReferenceIsWhatDescribePrints) {
  const ProcessResult all = qwhost({"describe"});
  ASSERT_EQ(all.status, 0) << joined(all.err);
  EXPECT_EQ(joined(all.out), joined(lines(fs::path(QW_SOURCE_DIR) / "docs" / "parameters.md")))
      << "docs/parameters.md is out of date: build/app/qwhost describe > docs/parameters.md";
  EXPECT_EQ(joined(all.out).find("(no meaning given)"), std::string::npos);

  const ProcessResult sky = qwhost({"describe", "quartzwick sky"});
  ASSERT_EQ(sky.status, 0);
  const std::string text = joined(sky.out);
  EXPECT_EQ(text.rfind("## QUARTZWICK SKY\n", 0), 0u) << text;
  EXPECT_NE(text.find("| Show | `QW_SKY_MODE` | 1013 | cycle: 0 Nothing, 1 Colour, 2 Irradiance, 3 Prefiltered | "
                      "1 (Colour) |"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("QW_MATERIAL"), std::string::npos);

  const ProcessResult none = qwhost({"describe", "NO SUCH TYPE"});
  EXPECT_EQ(none.status, 2);
  ASSERT_EQ(none.err.size(), 1u);
}

// A command that only prints leaves the person's settings folder as it was; one that
// writes files keeps the plug-in's settings there.
TEST_F(e2eQwhost, OnlyCommandsThatWriteFilesSaveTheSettings) {
  const std::vector<std::vector<std::string>> printing = {
      {"info"}, {"menus"}, {"describe", "QUARTZWICK SKY"}, {"describe", "NoSuch"}, {"command", "--help"}};
  for (const auto& args : printing) {
    SCOPED_TRACE(joined(args));
    qwhost(args);
    EXPECT_TRUE(fs::is_empty(settings_.path()));
  }
  const ProcessResult r = qwhost({"command", "1037720", "--out", (work_.path() / "out").string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << joined(r.err);
  EXPECT_TRUE(fs::exists(settings_.path() / "world_settings.json"));
}

// Mesa can be told to offer an older OpenGL: 3.3 still draws, 2.1 (no core profile) is
// refused with one line that names both versions, and nothing is written.
TEST_F(e2eQwhost, RenderWithAnOldOpenGLFailsWithOneLine) {
  const std::string scene = std::string(QW_SOURCE_DIR) + "/examples/basic.json";
  const fs::path newer = work_.path() / "gl33", older = work_.path() / "gl21";
  const ProcessResult ok = qwhost({"render", scene, "--out", newer.string(), "--width", "64", "--height", "48"},
                                  "MESA_GL_VERSION_OVERRIDE=3.3");
  EXPECT_EQ(ok.status, 0) << joined(ok.err);
  EXPECT_TRUE(fs::exists(newer / "viewport.png"));

  const ProcessResult old =
      qwhost({"render", scene, "--out", older.string(), "--width", "64", "--height", "48", "--quiet"},
             "MESA_GL_VERSION_OVERRIDE=2.1");
  EXPECT_EQ(old.status, 1);
  ASSERT_EQ(old.err.size(), 1u) << joined(old.err);
  EXPECT_NE(old.err[0].find("3.2"), std::string::npos) << old.err[0];
  EXPECT_NE(old.err[0].find("2.1"), std::string::npos) << old.err[0];
  EXPECT_FALSE(fs::exists(older));
}

// The runs' record of the files they placed, hidden in an output folder.
constexpr const char* kRecord = ".qwhost-files";

// A ball at 32 x 24 whose post writes its depth layer beside the final pictures (the
// render settings' multi-pass output on).
constexpr const char* kDepthLayerScene = R"({"objects": [{"type": "sphere", "position": [0, 0, 300]}],
    "render": {"width": 32, "height": 24, "parameters": {"5202": true}},
    "videoposts": [{"type": "multipass", "name": "Multi-Pass"},
                   {"type": "QUARTZWICK POST", "name": "Post effect",
                    "parameters": {"QW_POST_MULTIPASS": true, "QW_POST_LAYER_DEPTH": true}}]})";

// Every entry of a folder, hidden ones too (a temporary file left behind is one).
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be written fails the run with exit 1 and its line, and takes every
// file the run had written with it: a folder stands in the way of a file of the viewport's
// pair, of the final pair, or of a layer's pair (the layer comes with the render settings'
// multi-pass output). The folder holds nothing else, not even the record.
TEST_F(e2eQwhost, AFileThatCannotBeWrittenTakesTheRunsFilesWithIt) {
  const fs::path scene = work_.path() / "layers.json";
  qwtest::writeFile(scene, kDepthLayerScene);
  const std::vector<std::string> all = {kRecord,          "final.exr",          "final.png",   "final_QW_Depth.exr",
                                        "final_QW_Depth.png", "unrelated", "viewport.exr", "viewport.png"};
  for (const char* inTheWay :
       {"viewport.exr", "viewport.png", "final.exr", "final.png", "final_QW_Depth.exr", "final_QW_Depth.png", "unrelated"}) {
    SCOPED_TRACE(inTheWay);
    const fs::path out = work_.path() / "out";
    fs::remove_all(out);
    fs::create_directories(out / inTheWay / "inside");
    // The post effect's window needs an X display: the one the tests run under, else one of its own.
    const ProcessResult r =
        qwhost({"render", scene.string(), "--out", out.string(), "--quiet"}, std::getenv("DISPLAY") ? "" : "xvfb-run -a");
    if (std::string(inTheWay) == "unrelated") {
      EXPECT_EQ(r.status, 0) << joined(r.err);
      EXPECT_EQ(entries(out), all);
      continue;
    }
    EXPECT_EQ(entries(out), std::vector<std::string>{inTheWay});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::vector<std::string>{"qwhost: cannot write " + (out / inTheWay).string() +
                                              ": a folder of that name is in the way"});
  }
}

// A run that runs out of room half way: a limit on the size of a file cuts a write short
// (the shell's ulimit -f, in blocks of 512 bytes; the signal it sends is ignored, so the
// write fails instead), in the viewport's pair or in the final pair. The run fails with
// exit 1 and the cause, leaving no file at all.
TEST_F(e2eQwhost, AWriteCutShortFailsTheRunWithTheCause) {
  const std::string scene = std::string(QW_SOURCE_DIR) + "/examples/basic.json";
  const struct {
    int blocks;
    std::vector<std::string> cut;  // one of them is cut short
  } cases[] = {
      {1, {"viewport.exr", "viewport.png"}},
      {20, {"final.exr", "final.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    const fs::path out = work_.path() / "out";
    fs::remove_all(out);
    const ProcessResult r =
        qwhost({"render", scene, "--out", out.string(), "--width", "64", "--height", "48", "--quiet"},
               "sh -c 'trap \"\" XFSZ; ulimit -f " + std::to_string(c.blocks) + " && exec \"$0\" \"$@\"'");
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.err.size(), 1u) << joined(r.err);
    const bool named = std::any_of(c.cut.begin(), c.cut.end(), [&](const std::string& file) {
      return r.err[0] == "qwhost: cannot write " + (out / file).string() + ": the file would be larger than the system allows";
    });
    EXPECT_TRUE(named) << r.err[0];
    EXPECT_EQ(entries(out), std::vector<std::string>{});
  }
}

// Which run a picture comes from: its centre is red for the earlier run, blue for the
// later one; empty when it does not load.
std::string colourOf(const fs::path& file) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  std::string colour;
  if (b->Load(hk::Filename(file.string())) == hk::IMAGERESULT_OK) {
    float p[4] = {};
    b->GetPixelCnt(b->GetBw() / 2, b->GetBh() / 2, 1, p, hk::PIXELFORMAT_RGBA_F32);
    colour = p[0] > p[2] ? "red" : p[2] > p[0] ? "blue" : "grey";
  }
  hk::Bitmap::Free(b);
  return colour;
}

// What an output folder holds, as the runs that made it: "red" (the earlier run's whole
// set), "blue" (the later run's whole set), or the files themselves with their colours
// when they are no one run's. Folders are left out; hidden entries are named.
std::string heldRun(const fs::path& out) {
  std::vector<std::string> files, hidden;
  for (const std::string& name : entries(out)) {
    if (name == kRecord) continue;
    if (name[0] == '.') hidden.push_back(name);
    else if (!fs::is_directory(out / name)) files.push_back(name);
  }
  const std::vector<std::string> red = {"final.exr",          "final.png",   "final_QW_Depth.exr", "final_QW_Depth.png",
                                        "final_QW_Luminosity.exr", "final_QW_Luminosity.png", "viewport.exr",
                                        "viewport.png"};
  const std::vector<std::string> blue = {"final.exr", "final.png", "final_QW_Luminosity.exr", "final_QW_Luminosity.png",
                                         "viewport.exr", "viewport.png"};
  const auto allOf = [&](const std::string& colour) {
    return std::all_of(files.begin(), files.end(), [&](const std::string& f) {
      return f.find("Depth") != std::string::npos || colourOf(out / f) == colour;
    });
  };
  std::string held;
  if (files == red && allOf("red")) held = "red";
  else if (files == blue && allOf("blue")) held = "blue";
  else
    for (const std::string& f : files) held += f + " (" + colourOf(out / f) + ") ";
  for (const std::string& h : hidden) held += " hidden " + h;
  return held;
}

// Runs the shell command `command` with the world settings in `settings`, its standard
// error read through a pipe, which no limit on file sizes cuts short; `each` is shown
// every line as it comes, with the pipe, which then holds only what was written after
// that line (it is read a byte at a time, never ahead).
ProcessResult pipedRun(const fs::path& settings, const std::string& command,
                       const std::function<void(const char* line, int pipe)>& each = {}) {
  ProcessResult r;
  FILE* said = popen(("QWHOST_SETTINGS_DIR=" + quoted(settings.string()) + " " + command + " 2>&1 >/dev/null").c_str(), "r");
  if (!said) return r;
  std::setvbuf(said, nullptr, _IONBF, 0);
  for (char line[4096]; std::fgets(line, sizeof line, said);) {
    if (each) each(line, fileno(said));
    r.err.emplace_back(line, std::strcspn(line, "\n"));
  }
  const int raw = pclose(said);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// Runs `program` (the runner, or a program that execs it) as pipedRun does, after
// `wrapper` (an X display's, or nothing), and sends its process `signal` as soon as a line
// of its standard error starts with `after` (never when null); `sent` tells whether it was.
ProcessResult signalledRun(const fs::path& settings, const fs::path& pidFile, const std::string& wrapper,
                           const std::string& program, const char* after, int signal, bool& sent) {
  sent = false;
  return pipedRun(settings,
                  wrapper + " sh -c 'echo $$ >" + quoted(pidFile.string()) + " && exec \"$0\" \"$@\"' " + program,
                  [&](const char* said, int) {
                    if (sent || !after || std::strncmp(said, after, std::strlen(after)) != 0) return;
                    std::ifstream pid(pidFile);
                    int runnerPid = 0;
                    sent = (pid >> runnerPid) && kill(runnerPid, signal) == 0;
                  });
}

// Whether a run ended by SIGTERM: itself (-1), or the shell that waited for it (128 + 15).
bool endedByTerm(int status) { return status == -1 || status == 128 + SIGTERM; }

// A line of the runs' record: its seven numbers (device, inode, size, modification and
// change times), the command whose run placed the file, and the file's name.
struct RecordLine {
  std::string numbers[7], command, name;
};

// The lines of the record in `folder`, after its heading.
std::vector<RecordLine> recordLines(const fs::path& folder) {
  std::vector<RecordLine> out;
  const std::vector<std::string> text = lines(folder / kRecord);
  for (std::size_t i = 1; i < text.size(); ++i) {
    std::istringstream fields(text[i]);
    RecordLine line;
    for (std::string& n : line.numbers) fields >> n;
    fields >> line.command;
    fields.get();
    std::getline(fields, line.name);
    out.push_back(line);
  }
  return out;
}

// The files a record names.
std::vector<std::string> recordedNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const RecordLine& line : recordLines(folder)) names.push_back(line.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The record in `folder` made again with the change time each file has now, as if the
// files had been placed as they are.
void recordAsNow(const fs::path& folder) {
  const fs::path record = folder / kRecord;
  const std::vector<std::string> was = lines(record);
  if (was.empty()) return;
  std::string text = was[0] + "\n";
  for (RecordLine line : recordLines(folder)) {
    struct stat st {};
    ASSERT_EQ(lstat((folder / line.name).c_str(), &st), 0) << line.name;
    line.numbers[5] = std::to_string(st.st_ctim.tv_sec);
    line.numbers[6] = std::to_string(st.st_ctim.tv_nsec);
    for (const std::string& n : line.numbers) text += n + " ";
    text += line.command + " " + line.name + "\n";
  }
  fs::remove(record);  // perhaps a link to another folder's
  qwtest::writeFile(record, text);
  ASSERT_EQ(chmod(record.c_str(), 0600), 0);
}

// An earlier run's folder as it left it, in `to`: hard links keep each file what it was
// (a run replaces a file by renaming, so `from` stays as it is), and the record is made
// again with the change time each file has now, which making a link moves on.
void linkedCopy(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  recordAsNow(to);
}

// A run that does not succeed leaves its output folder as it found it, whatever ends it:
// the folder lists exactly what it listed before (its record, and no hidden temporary)
// and every file keeps its bytes. Each row starts from an earlier run's folder, a render
// of a red ball with a depth and a luminosity layer (or 100 previews), and ends a second
// run, which renders the ball in blue with its luminosity layer alone (or previews the
// materials again). The rows: signals after the viewport is drawn and during the final
// render (which a larger picture makes last); limits on a file's size that cut a write
// short (the signal of the limit is the runner's to ignore); a folder in the way of a
// viewport's file or of a layer's, and another user's file under a layer's name, which
// is known only once the final render is done; a lasting memory shortage from the K-th
// allocation after the viewport is drawn or the final rendered; another run holding the
// folder; previews beyond the 64 files kept without a name, ended by SIGTERM after the
// 70th. Two rows succeed: SIGTERM raised as the first name is given waits until the set
// is in place, and a plain run, whose summary names the earlier layer it removed.
TEST_F(e2eQwhost, ARunThatDoesNotSucceedLeavesTheFolderAsItFoundIt) {
  constexpr uid_t kNobody = 65534;
  const fs::path red = work_.path() / "red.json", blue = work_.path() / "blue.json";
  const auto scene = [](const char* colour, const char* layers) {
    return std::string(R"({"materials": [{"type": "QUARTZWICK MATERIAL", "name": "Glow",
        "parameters": {"QW_MATERIAL_ALBEDO_COLOR": )") + colour + R"(, "QW_MATERIAL_USE_LUMINOSITY": true,
                       "QW_MATERIAL_LUMINOSITY_COLOR": )" + colour + R"(}}],
      "objects": [{"type": "sphere", "position": [0, 0, 300], "tags": [{"type": "texture", "material": "Glow"}]}],
      "render": {"width": 32, "height": 24, "parameters": {"5202": true}},
      "videoposts": [{"type": "multipass", "name": "Multi-Pass"},
                     {"type": "QUARTZWICK POST", "name": "Post effect",
                      "parameters": {"QW_POST_MULTIPASS": true, )" + layers + "}}]}";
  };
  qwtest::writeFile(red, scene("[0.3, 0, 0]", R"("QW_POST_LAYER_DEPTH": true, "QW_POST_LAYER_LUMINOSITY": true)"));
  qwtest::writeFile(blue, scene("[0, 0, 0.3]", R"("QW_POST_LAYER_LUMINOSITY": true)"));
  constexpr int kPreviews = 100;
  const fs::path many = work_.path() / "many.json";
  {
    std::string materials;
    char name[8];
    for (int i = 1; i <= kPreviews; ++i) {
      std::snprintf(name, sizeof name, "M%03d", i);
      materials += std::string(i > 1 ? ", " : "") + R"({"type": "QUARTZWICK MATERIAL", "name": ")" + name + "\"}";
    }
    qwtest::writeFile(many, "{\"materials\": [" + materials + "]}");
  }
  // The post effect's window needs an X display: the one the tests run under, else one of its own.
  const std::string display = std::getenv("DISPLAY") ? "" : "xvfb-run -a";
  const fs::path earlier = work_.path() / "earlier", previews = work_.path() / "previews";
  const fs::path whole = work_.path() / "whole";
  ASSERT_EQ(qwhost({"render", red.string(), "--out", earlier.string(), "--quiet"}, display).status, 0);
  ASSERT_EQ(heldRun(earlier), "red");
  ASSERT_EQ(qwhost({"preview", many.string(), "--out", previews.string(), "--size", "8", "--quiet"}).status, 0);
  ASSERT_EQ(entries(previews).size(), std::size_t(kPreviews) + 1);  // and the record
  ASSERT_EQ(qwhost({"render", blue.string(), "--out", whole.string(), "--quiet"}, display).status, 0);
  ASSERT_EQ(heldRun(whole), "blue");
  // Size limits that let every viewport file through and cut final.exr short, and that
  // cut the viewport's first and second file short.
  const auto size = [&](const char* file) { return std::uintmax_t(fs::file_size(whole / file)); };
  const std::uintmax_t viewportLargest = std::max(size("viewport.png"), size("viewport.exr"));
  ASSERT_LT(viewportLargest, size("final.exr"));
  const std::string runner = quoted(QWHOST_PATH);
  // Each program execs the runner, or runs it itself, so that a signal sent to its
  // process reaches the runner.
  const std::string& plain = runner;
  const auto limited = [&](std::uintmax_t bytes) {
    return "prlimit --fsize=" + std::to_string(bytes) + ":" + std::to_string(bytes) + " " + runner;
  };
  const auto shortage = [&](const char* line, long k) {
    return quoted(QWHOST_SHORTAGE_PATH) + " " + quoted(line) + " " + std::to_string(k) + " this";
  };
  const fs::path out = work_.path() / "out", pidFile = work_.path() / "pid";
  const std::string cutShort = ": the file would be larger than the system allows";
  const std::string renderBlue = " render " + quoted(blue.string()) + " --out " + quoted(out.string());
  // Previews large enough that the 30 after the 70th take a while: the signal lands among them.
  const std::string previewMany = " preview " + quoted(many.string()) + " --out " + quoted(out.string()) + " --size 256";
  const std::string larger = " --width 640 --height 480";
  struct Case {
    std::string name;
    std::string command;  // the program and its arguments
    int status;           // an exit status, or minus the signal that ends the run
    std::string line;     // the last line on standard error holds it
    const char* signalAfter = nullptr;  // the line after which the test sends the signal
    std::function<void()> before = [] {};  // what is done to the folder before the run
    bool placed = false;  // the run succeeds: its set is in place
    bool asRoot = false;  // needs root, to give a file to another user
    bool heldByAnother = false;  // another run holds the folder meanwhile
  };
  const auto folderInTheWay = [&](const char* name) {
    return [&out, name] {
      fs::remove(out / name);
      fs::create_directories(out / name / "inside");
    };
  };
  std::vector<Case> cases = {
      {"SIGTERM after the viewport is drawn", plain + renderBlue + larger, -SIGTERM, "", "qwhost: viewport drawn"},
      {"SIGINT after the viewport is drawn", plain + renderBlue + larger, -SIGINT, "", "qwhost: viewport drawn"},
      {"SIGTERM during the final render", plain + renderBlue + larger, -SIGTERM, "", "qwhost: wrote viewport.png"},
      {"SIGINT during the final render", plain + renderBlue + larger, -SIGINT, "", "qwhost: wrote viewport.png"},
      // The check of the folder is the first write that a limit of 0 fails.
      {"no file may grow", limited(0) + renderBlue, 1,
       "cannot write into the output folder " + out.string() + ": " + out.string() + cutShort},
      {"viewport.png cut short", limited(size("viewport.png") / 2) + renderBlue, 1, "viewport.png" + cutShort},
      {"viewport.exr cut short", limited(std::min(size("viewport.png"), size("viewport.exr")) + 1) + renderBlue, 1,
       cutShort},
      {"final.exr cut short", limited((viewportLargest + size("final.exr")) / 2) + renderBlue, 1,
       "final.exr" + cutShort},
      {"a folder for viewport.exr", plain + renderBlue, 1, "viewport.exr: a folder of that name is in the way", nullptr,
       folderInTheWay("viewport.exr")},
      {"a folder for a layer", plain + renderBlue, 1,
       "final_QW_Luminosity.exr: a folder of that name is in the way", nullptr,
       folderInTheWay("final_QW_Luminosity.exr")},
      {"another user's file under a layer's name", plain + renderBlue, 1,
       (out / "final_QW_Luminosity.png").string() + ": it belongs to another user", nullptr,
       [&] {
         // A file of its own: the copied folder's files are links to the earlier run's.
         const fs::path others = out / "final_QW_Luminosity.png";
         fs::remove(others);
         qwtest::writeFile(others, "the other user's");
         ASSERT_EQ(lchown(others.c_str(), kNobody, kNobody), 0);
       },
       false, true},
      {"another run writing there", plain + renderBlue, 1, "another run is writing into the output folder " + out.string(),
       nullptr, [] {}, false, false, true},
      {"100 previews, SIGTERM after the 70th", plain + previewMany, -SIGTERM, ": interrupted by a signal",
       "qwhost: preview drawn: M070"},
      {"SIGTERM as the first name is given", "env QWHOST_TEST_RAISE_AT_RENAME=1 " + plain + renderBlue, -SIGTERM,
       "wrote final_QW_Luminosity", nullptr, [] {}, true},
      {"a run that succeeds", plain + renderBlue, 0, "qwhost: done in ", nullptr, [] {}, true},
  };
  for (const char* line : {"viewport drawn", "final render:"})
    for (const long k : {1, 3, 9, 27, 81, 243})
      cases.push_back({std::string("a lasting shortage after '") + line + "' from allocation " + std::to_string(k),
                       shortage(line, k) + renderBlue, 1, "out of memory"});
  const bool root = geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRoot && !root) continue;  // only root can give a file to another user
    fs::remove_all(out);
    const bool ofPreviews = c.command.find(" preview ") != std::string::npos;
    linkedCopy(ofPreviews ? previews : earlier, out);
    c.before();
    const std::vector<std::string> listed = entries(out);
    std::map<std::string, std::string> bytes;
    for (const std::string& name : listed)
      if (fs::is_regular_file(fs::symlink_status(out / name))) bytes[name] = fileBytes(out / name);
    const int holder = c.heldByAnother ? open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (c.heldByAnother) {
      ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    bool sent = false;
    ProcessResult r = signalledRun(settings_.path(), pidFile, display, c.command, c.signalAfter, -c.status, sent);
    if (holder >= 0) close(holder);
    EXPECT_EQ(sent, c.signalAfter != nullptr);
    if (c.status < 0) {
      // Ended by the signal: itself (-1), or the shell that waited for it (128 + the signal).
      EXPECT_TRUE(r.status == -1 || r.status == 128 - c.status) << r.status << "\n" << joined(r.err);
      while (!r.err.empty() && (r.err.back() == "Terminated" || r.err.back().empty())) r.err.pop_back();  // the shell's
    } else {
      EXPECT_EQ(r.status, c.status) << joined(r.err);
    }
    if (!c.line.empty()) {
      ASSERT_FALSE(r.err.empty());
      EXPECT_EQ(r.err.back().rfind("qwhost: ", 0), 0u) << joined(r.err);
      EXPECT_NE(r.err.back().find(c.line), std::string::npos) << joined(r.err);
    }
    if (c.placed) {
      EXPECT_EQ(heldRun(out), "blue");
      if (c.status == 0) {
        EXPECT_NE(std::find(r.err.begin(), r.err.end(),
                            "qwhost: removed 2 files an earlier run of this command placed: final_QW_Depth.exr, "
                            "final_QW_Depth.png"),
                  r.err.end())
            << joined(r.err);
      }
      continue;
    }
    EXPECT_EQ(entries(out), listed);
    for (const auto& [name, was] : bytes) EXPECT_EQ(fileBytes(out / name), was) << name;
  }

  // A run killed outright leaves its hidden temporaries where the disk cannot make files
  // without a name: the next run removes those whose process is gone, and no other's.
  fs::remove_all(out);
  linkedCopy(earlier, out);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string left = ".final.exr.qwhost-" + std::to_string(gone) + "-2";
  const std::string running = ".final.png.qwhost-" + std::to_string(getpid()) + "-3";
  qwtest::writeFile(out / left, "part");
  qwtest::writeFile(out / running, "part");
  const ProcessResult after = qwhost({"render", blue.string(), "--out", out.string(), "--quiet"}, display);
  EXPECT_EQ(after.status, 0) << joined(after.err);
  EXPECT_FALSE(fs::exists(out / left));
  EXPECT_TRUE(fs::remove(out / running));
  EXPECT_EQ(heldRun(out), "blue");

  // A missing folder is checked in the one above it: a limit of 0 leaves nothing there.
  fs::remove_all(out);
  const ProcessResult none = pipedRun(settings_.path(), display + " " + limited(0) + renderBlue);
  EXPECT_EQ(none.status, 1);
  ASSERT_FALSE(none.err.empty());
  EXPECT_EQ(none.err.back(), "qwhost: cannot write into the output folder " + out.string() + ": " +
                                 work_.path().string() + cutShort);
  EXPECT_FALSE(fs::exists(out));
  for (const std::string& name : entries(work_.path())) EXPECT_NE(name[0], '.') << name;

  // A run that fails takes the folders it made where the system made them: `--out
  // lnk/../made/x` goes through the link, whose `..` is not where the text says.
  const fs::path k1 = work_.path() / "k1";
  fs::create_directories(k1 / "w");
  fs::create_directories(k1 / "elsewhere" / "deep");
  fs::create_symlink("../elsewhere/deep", k1 / "w" / "lnk");
  qwtest::writeFile(k1 / "bad.json", "{\"objects\": 1}");
  const ProcessResult linked =
      pipedRun(settings_.path(), "sh -c " + quoted("cd " + quoted((k1 / "w").string()) + " && exec " + runner +
                                                   " render ../bad.json --out lnk/../made/x"));
  EXPECT_EQ(linked.status, 2) << joined(linked.err);
  EXPECT_EQ(entries(k1 / "elsewhere"), std::vector<std::string>{"deep"});
  EXPECT_EQ(entries(k1 / "w"), std::vector<std::string>{"lnk"});

  // SIGTERM before anything is placed takes the folders the run made, as a failure does.
  const fs::path made = work_.path() / "new";
  bool termed = false;
  const ProcessResult term =
      signalledRun(settings_.path(), pidFile, display,
                   runner + " render " + quoted(blue.string()) + " --out " + quoted((made / "a" / "b").string()),
                   "qwhost: scene loaded", SIGTERM, termed);
  EXPECT_TRUE(termed);
  EXPECT_TRUE(endedByTerm(term.status)) << term.status << "\n" << joined(term.err);
  EXPECT_FALSE(fs::exists(made));
}

// What runs the post effect's window needs: the X display the tests run under, else one of its own.
std::string display() { return std::getenv("DISPLAY") ? "" : "xvfb-run -a"; }

// The files of a folder that are not hidden, with their contents.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> held;
  for (const std::string& name : entries(folder)) {
    if (name[0] == '.' || fs::is_directory(folder / name)) continue;
    std::ifstream in(folder / name, std::ios::binary);
    held[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return held;
}

// A person's files in an output folder stay whatever their names, also those a pattern
// of the run's own names would match: each command runs twice into a folder that holds
// them, so that the second run removes what the first placed. A file of the command's
// own fixed names is its output (skyui writes undo.txt).
TEST_F(e2eQwhost, APersonsFilesInTheOutputFolderStay) {
  const std::string examples = std::string(QW_SOURCE_DIR) + "/examples/";
  const std::vector<std::string> person = {"final_v2.exr",      "final_logo.png",  "final_QW_Depth-mine.png",
                                           "preview-notes.png", "skyui_notes.png", "undo.txt"};
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* own;  // a name of the person's that the command writes itself, or null
  } cases[] = {
      {"render", {"render", examples + "basic.json", "--width", "32", "--height", "24"}, nullptr},
      {"preview", {"preview", examples + "materials.json", "--size", "16"}, nullptr},
      {"skyui", {"skyui", examples + "sky.json", "--sky", "Sky", "--input", examples + "skyui_sun_drag.json",
                 "--width", "32", "--height", "24"}, "undo.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = work_.path() / c.name;
    for (const std::string& name : person) qwtest::writeFile(out / name, "kept by a person: " + name);
    const std::map<std::string, std::string> before = contents(out);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", out.string(), "--quiet"});
    for (int run = 1; run <= 2; ++run) {
      const ProcessResult r = qwhost(args, display());
      ASSERT_EQ(r.status, 0) << "run " << run << "\n" << joined(r.err);
    }
    const std::map<std::string, std::string> after = contents(out);
    for (const auto& [name, text] : before) {
      if (c.own && name == c.own) continue;
      const auto now = after.find(name);
      ASSERT_NE(now, after.end()) << name;
      EXPECT_EQ(now->second, text) << name;
    }
  }
}

// A run never writes over a file it reads: when one of the names it writes holds its
// scene, its input script or a file its scene names, it stops before it writes or removes
// anything, with exit 1 and the line that names the file and what it is. Each row makes
// a folder with a first run (and a person's script in it, for the script rows), then
// runs the second, which reads a file of that folder; the folder stays as it was. The
// layer's row is found only once the final render is done, as its name is known then.
TEST_F(e2eQwhost, ARunNeverWritesOverAFileItReads) {
  const std::string examples = std::string(QW_SOURCE_DIR) + "/examples/";
  const std::vector<std::string> size = {"--width", "32", "--height", "24"};
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::vector<std::string> skyui = with({"skyui", examples + "sky.json", "--sky", "Sky"}, size);
  const std::vector<std::string> convert = {"command", "1037722", examples + "convert.json"};
  const fs::path layered = work_.path() / "layered.json";
  const std::string layers = R"("render": {"parameters": {"5202": true}},
    "videoposts": [{"type": "multipass", "name": "Multi-Pass"},
                   {"type": "QUARTZWICK POST", "name": "Post effect",
                    "parameters": {"QW_POST_MULTIPASS": true, "QW_POST_LAYER_DEPTH": true}}])";
  qwtest::writeFile(layered, R"({"objects": [{"type": "sphere", "position": [0, 0, 300]}], )" + layers + "}");
  // A ball painted with `picture` (with the depth layer on, `layered`).
  const auto textured = [&](const fs::path& picture, bool withLayers) {
    const fs::path scene = work_.path() / "textured.json";
    qwtest::writeFile(scene, R"({"materials": [{"type": "standard", "name": "Painted",
        "parameters": {"colorShader": {"link": "Photo"}},
        "shaders": [{"type": "bitmap", "name": "Photo", "parameters": {"file": ")" +
                                 picture.string() + R"("}}]}],
      "objects": [{"type": "sphere", "position": [0, 0, 300], "tags": [{"type": "texture", "material": "Painted"}]}])" +
                                 (withLayers ? ", " + layers : std::string()) + "}");
    return with({"render", scene.string()}, size);
  };
  const std::string script = R"({"space": "local", "events": []})";
  const struct {
    const char* name;
    std::vector<std::string> first;
    const char* personsScript;  // a script of the person's the first run leaves, or null
    std::function<std::vector<std::string>(const fs::path& out)> second;
    const char* file;  // the file read, in the folder
    const char* what;
  } cases[] = {
      {"command of its own after.json", convert, nullptr,
       [&](const fs::path& out) { return std::vector<std::string>{"command", "1037722", (out / "after.json").string()}; },
       "after.json", "the scene this run reads"},
      {"skyui of its own after.json", with(skyui, {"--input", examples + "skyui_sun_drag.json"}), nullptr,
       [&](const fs::path& out) {
         return with({"skyui", (out / "after.json").string(), "--sky", "Sky", "--input", examples + "skyui_sun_drag.json"},
                     size);
       },
       "after.json", "the scene this run reads"},
      {"skyui of a script named undo.txt", with(skyui, {"--input", examples + "skyui_sun_drag.json"}), "undo.txt",
       [&](const fs::path& out) { return with(skyui, {"--input", (out / "undo.txt").string()}); }, "undo.txt",
       "the input script this run reads"},
      {"command of a script named command.txt", convert, "command.txt",
       [&](const fs::path& out) { return with(convert, {"--script", (out / "command.txt").string()}); }, "command.txt",
       "the input script this run reads"},
      {"a render whose texture is final.png", with({"render", layered.string()}, size), nullptr,
       [&](const fs::path& out) { return textured(out / "final.png", false); }, "final.png", "a file the scene names"},
      {"a render whose texture is viewport.png", with({"render", layered.string()}, size), nullptr,
       [&](const fs::path& out) { return textured(out / "viewport.png", false); }, "viewport.png",
       "a file the scene names"},
      {"a render whose texture is the layer it writes", with({"render", layered.string()}, size), nullptr,
       [&](const fs::path& out) { return textured(out / "final_QW_Depth.png", true); }, "final_QW_Depth.png",
       "a file the scene names"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = work_.path() / ("out" + std::to_string(++row));
    const ProcessResult first = qwhost(with(c.first, {"--out", out.string(), "--quiet"}), display());
    ASSERT_EQ(first.status, 0) << joined(first.err);
    if (c.personsScript) qwtest::writeFile(out / c.personsScript, script);
    const std::vector<std::string> listed = entries(out);
    const std::map<std::string, std::string> held = contents(out);
    const std::string record = fileBytes(out / kRecord);
    const ProcessResult second = qwhost(with(c.second(out), {"--out", out.string(), "--quiet"}), display());
    EXPECT_EQ(second.status, 1) << joined(second.err);
    ASSERT_FALSE(second.err.empty());
    EXPECT_EQ(second.err.back(), "qwhost: cannot write into the output folder " + out.string() + ": " +
                                     (out / c.file).string() + " is " + c.what + "; write into another folder");
    EXPECT_EQ(entries(out), listed);
    EXPECT_EQ(contents(out), held);
    EXPECT_EQ(fileBytes(out / kRecord), record);
  }
}

// A removal that fails after the run placed its files ends it with exit 1 and its line,
// after the line that names what the run did remove: an earlier render left a depth
// layer, whose EXR the system will not let go (an immutable file), and a render without
// the layer places its set and removes the layer's picture. The file that stays stays
// named in the record, so a later run still knows it as the render's.
TEST_F(e2eQwhost, ARemovalThatFailsIsSaidWithWhatWasRemoved) {
  const fs::path layered = work_.path() / "layered.json", plain = work_.path() / "plain.json";
  const fs::path out = work_.path() / "out";
  qwtest::writeFile(layered, kDepthLayerScene);
  qwtest::writeFile(plain, R"({"objects": [{"type": "sphere", "position": [0, 0, 300]}], "render": {"width": 32, "height": 24}})");
  ASSERT_EQ(qwhost({"render", layered.string(), "--out", out.string(), "--quiet"}, display()).status, 0);
  const fs::path kept = out / "final_QW_Depth.exr";
  if (std::system(("chattr +i " + quoted(kept.string()) + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the file system (or the user) cannot make a file immutable";
  recordAsNow(out);  // making it immutable moved its change time on
  // With --quiet too: the folder changed although the run failed.
  const ProcessResult r = qwhost({"render", plain.string(), "--out", out.string(), "--quiet"}, display());
  std::system(("chattr -i " + quoted(kept.string())).c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, (std::vector<std::string>{
                       "qwhost: removed 1 file an earlier run of this command placed: final_QW_Depth.png",
                       "qwhost: cannot remove " + kept.string() + ": no permission to remove it"}));
  EXPECT_EQ(entries(out), (std::vector<std::string>{kRecord, "final.exr", "final.png", "final_QW_Depth.exr",
                                                    "viewport.exr", "viewport.png"}));
  EXPECT_EQ(recordedNames(out),
            (std::vector<std::string>{"final.exr", "final.png", "final_QW_Depth.exr", "viewport.exr", "viewport.png"}));
}

// A run removes only what a run of its own command placed, and never a file it reads.
// Each row runs a command into a folder, then a render into it: the first run's files
// stay (those the render writes itself replaced), but for `gone`, which the summary's
// line names; a file that stays keeps its record line, so the command that placed it
// still knows it. The rows: a sky control's documents and a command's documents, with
// the render of the edited scene they wrote; a render's layer that the next render does
// not write; previews; a render whose texture is an earlier render's layer picture.
TEST_F(e2eQwhost, ARunRemovesOnlyItsOwnCommandsFilesAndNoneItReads) {
  const std::string examples = std::string(QW_SOURCE_DIR) + "/examples/";
  const std::string size[] = {"--width", "32", "--height", "24"};
  const auto render = [&](const fs::path& scene) {
    return std::vector<std::string>{"render", scene.string(), size[0], size[1], size[2], size[3]};
  };
  const fs::path layered = work_.path() / "layered.json", plain = work_.path() / "plain.json";
  qwtest::writeFile(layered, R"({"objects": [{"type": "sphere", "position": [0, 0, 300]}],
    "render": {"parameters": {"5202": true}},
    "videoposts": [{"type": "multipass", "name": "Multi-Pass"},
                   {"type": "QUARTZWICK POST", "name": "Post effect",
                    "parameters": {"QW_POST_MULTIPASS": true, "QW_POST_LAYER_DEPTH": true}}]})");
  qwtest::writeFile(plain, R"({"objects": [{"type": "sphere", "position": [0, 0, 300]}]})");
  // A ball painted with the picture of the depth layer an earlier render left in `out`.
  const auto textured = [&](const fs::path& out) {
    const fs::path scene = work_.path() / "textured.json";
    qwtest::writeFile(scene, R"({"materials": [{"type": "standard", "name": "Painted",
        "parameters": {"colorShader": {"link": "Photo"}},
        "shaders": [{"type": "bitmap", "name": "Photo", "parameters": {"file": ")" +
                                 (out / "final_QW_Depth.png").string() + R"("}}]}],
      "objects": [{"type": "sphere", "position": [0, 0, 300], "tags": [{"type": "texture", "material": "Painted"}]}]})");
    return render(scene);
  };
  const std::vector<std::string> rendered = {"final.exr", "final.png", "viewport.exr", "viewport.png"};
  const std::string layerGone = "qwhost: removed 2 files an earlier run of this command placed: final_QW_Depth.exr, "
                                "final_QW_Depth.png";
  const struct {
    const char* name;
    std::vector<std::string> first;
    std::function<std::vector<std::string>(const fs::path& out)> second;
    std::vector<std::string> gone;
    std::string removedLine;  // empty: the summary has none
  } cases[] = {
      {"skyui, then a render of its edited scene",
       {"skyui", examples + "sky.json", "--sky", "Sky", "--input", examples + "skyui_sun_drag.json", size[0], size[1],
        size[2], size[3]},
       [&](const fs::path& out) { return render(out / "after.json"); }, {}, ""},
      {"command, then a render of its scene after the command",
       {"command", "1037722", examples + "convert.json"}, [&](const fs::path& out) { return render(out / "after.json"); },
       {}, ""},
      {"render with a layer, then without it", render(layered), [&](const fs::path&) { return render(plain); },
       {"final_QW_Depth.exr", "final_QW_Depth.png"}, layerGone},
      {"preview, then render", {"preview", examples + "materials.json", "--size", "8"},
       [&](const fs::path&) { return render(plain); }, {}, ""},
      {"render with a layer, then one whose texture is the layer's picture", render(layered), textured,
       {"final_QW_Depth.exr"}, "qwhost: removed 1 file an earlier run of this command placed: final_QW_Depth.exr"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = work_.path() / ("out" + std::to_string(++row));
    std::vector<std::string> first = c.first;
    first.insert(first.end(), {"--out", out.string(), "--quiet"});
    const ProcessResult r1 = qwhost(first, display());
    ASSERT_EQ(r1.status, 0) << joined(r1.err);
    const std::map<std::string, std::string> before = contents(out);
    std::map<std::string, std::string> placedBy;
    for (const RecordLine& line : recordLines(out)) placedBy[line.name] = line.command;
    ASSERT_EQ(placedBy.size(), before.size());
    std::vector<std::string> second = c.second(out);
    second.insert(second.end(), {"--out", out.string()});
    const ProcessResult r2 = qwhost(second, display());
    ASSERT_EQ(r2.status, 0) << joined(r2.err);
    const std::map<std::string, std::string> after = contents(out);
    std::map<std::string, std::string> placedAfter;
    for (const RecordLine& line : recordLines(out)) placedAfter[line.name] = line.command;
    for (const auto& [name, bytes] : before) {
      SCOPED_TRACE(name);
      const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(after.count(name), gone ? 0u : 1u);
      if (gone || std::find(rendered.begin(), rendered.end(), name) != rendered.end()) continue;
      EXPECT_EQ(after.at(name), bytes);
      EXPECT_EQ(placedAfter[name], placedBy[name]);
    }
    for (const std::string& name : rendered) EXPECT_EQ(placedAfter[name], "render") << name;
    const auto removed = std::find_if(r2.err.begin(), r2.err.end(),
                                      [](const std::string& l) { return l.rfind("qwhost: removed ", 0) == 0; });
    EXPECT_EQ(removed == r2.err.end() ? std::string() : *removed, c.removedLine) << joined(r2.err);
  }
}

// Runs qwhost as qwhost() does, but with the test hook that stops it once its first commit
// has given its files their names, before it records them: `whileStopped` runs then, as a
// person's tool that acts on each new file as it appears. Answers the exit status.
int runStoppedAtFirstPlacing(const fs::path& settings, const std::vector<std::string>& args,
                             const std::function<void()>& whileStopped) {
  std::vector<std::string> all = {QWHOST_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QWHOST_SETTINGS_DIR", settings.c_str(), 1);
    setenv("QWHOST_TEST_STOP_AFTER_RENAME", "1", 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, WUNTRACED) != pid) return -1;
  if (WIFSTOPPED(status)) {
    whileStopped();
    kill(pid, SIGCONT);
    if (waitpid(pid, &status, 0) != pid) return -1;
  } else {
    ADD_FAILURE() << "the run ended before it placed anything";
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file an earlier run placed goes when a later run puts its files in place, but
// only while it is the file that run placed: once a person wrote to it, set its time or
// put another file under its name, it is theirs, also when they wrote to it at once, as
// the run gave it its name and before the run recorded it. Previews of two materials,
// then of one.
TEST_F(e2eQwhost, AFileARunPlacedGoesOnlyWhileItIsAsPlaced) {
  const fs::path both = work_.path() / "both.json", one = work_.path() / "one.json";
  qwtest::writeFile(both, R"({"materials": [{"type": "QUARTZWICK MATERIAL", "name": "A"},
                                            {"type": "QUARTZWICK MATERIAL", "name": "B"}]})");
  qwtest::writeFile(one, R"({"materials": [{"type": "QUARTZWICK MATERIAL", "name": "A"}]})");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool kept;
    bool asPlaced = false;  // the change comes as the first run places the file
  } cases[] = {
      {"as placed", [](const fs::path&) {}, false},
      {"written to as it was placed", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << "stamped"; }, true,
       true},
      {"written to", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "notes"; }, true},
      {"its time set", [](const fs::path& f) { fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(1)); },
       true},
      {"another file in its place",
       [](const fs::path& f) {
         fs::copy_file(f, f.string() + ".copy");
         fs::rename(f.string() + ".copy", f);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = work_.path() / "out", b = out / "preview-B.png";
    fs::remove_all(out);
    const std::vector<std::string> first = {"preview", both.string(), "--out", out.string(), "--size", "8", "--quiet"};
    if (c.asPlaced) {
      ASSERT_EQ(runStoppedAtFirstPlacing(settings_.path(), first, [&] { c.change(b); }), 0);
      EXPECT_EQ(recordedNames(out), std::vector<std::string>{"preview-A.png"});
    } else {
      ASSERT_EQ(qwhost(first).status, 0);
      c.change(b);
    }
    const std::map<std::string, std::string> changed = contents(out);
    const ProcessResult r = qwhost({"preview", one.string(), "--out", out.string(), "--size", "8", "--quiet"});
    ASSERT_EQ(r.status, 0) << joined(r.err);
    EXPECT_EQ(fs::exists(b), c.kept);
    if (c.kept) {
      EXPECT_EQ(contents(out)["preview-B.png"], changed.at("preview-B.png"));
    }
  }
}

// A run of more than 64 files (the rest are written under hidden names) ended by
// SIGTERM: raised as it gives the first name (a test hook), it waits until the new set
// is in place; sent while the files beyond the 64th are written, it fails the run at its
// next write, so that at most the drawing under way and one more are done and the
// earlier set stays. Either way no hidden name is left.
TEST_F(e2eQwhost, ASignalLeavesARunOfManyFilesWholeOrNotAtAll) {
  constexpr int kMaterials = 300;
  constexpr int kMostDrawnAfterSignal = 2;
  std::string materials;
  char name[8];
  for (int i = 1; i <= kMaterials; ++i) {
    std::snprintf(name, sizeof name, "M%03d", i);
    materials += std::string(i > 1 ? ", " : "") + R"({"type": "QUARTZWICK MATERIAL", "name": ")" + name + "\"}";
  }
  const fs::path scene = work_.path() / "many.json", earlier = work_.path() / "earlier", out = work_.path() / "out";
  qwtest::writeFile(scene, "{\"materials\": [" + materials + "]}");
  ASSERT_EQ(qwhost({"preview", scene.string(), "--out", earlier.string(), "--size", "8", "--quiet"}).status, 0);
  std::vector<std::string> earlierFiles = entries(earlier);
  ASSERT_EQ(earlierFiles.size(), std::size_t(kMaterials) + 1);  // and the record
  const fs::path pidFile = work_.path() / "pid";
  const struct {
    const char* name;
    std::string environment;
    const char* termAt;  // the line after which the test sends SIGTERM, or null
    bool placed;         // the new set is in place, else the earlier one
  } cases[] = {
      {"raised at the first rename", "QWHOST_TEST_RAISE_AT_RENAME=1", nullptr, true},
      {"sent while the 65th file is written", "", "qwhost: preview drawn: M066", false},
  };
  const std::string drawnLine = "qwhost: preview drawn: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    linkedCopy(earlier, out);
    bool sent = false;
    // What the runner wrote before the signal landed, still in the pipe as it is sent.
    std::size_t writtenBefore = 0;
    int drawnAfter = 0;
    const ProcessResult r = pipedRun(
        settings_.path(),
        c.environment + " sh -c 'echo $$ >" + pidFile.string() + " && exec \"$0\" \"$@\"' " + quoted(QWHOST_PATH) +
            " preview " + quoted(scene.string()) + " --out " + quoted(out.string()) + " --size 16",
        [&](const char* line, int pipe) {
          if (sent) {
            const std::size_t length = std::strlen(line);
            if (writtenBefore >= length) writtenBefore -= length;
            else if (std::strncmp(line, drawnLine.c_str(), drawnLine.size()) == 0) ++drawnAfter;
            return;
          }
          if (!c.termAt || std::strncmp(line, c.termAt, std::strlen(c.termAt)) != 0) return;
          std::ifstream pid(pidFile);
          int runnerPid = 0;
          sent = (pid >> runnerPid) && kill(runnerPid, SIGTERM) == 0;
          int unread = 0;
          if (ioctl(pipe, FIONREAD, &unread) == 0) writtenBefore = std::size_t(unread);
        });
    EXPECT_TRUE(endedByTerm(r.status)) << r.status;
    EXPECT_TRUE(sent || !c.termAt);
    EXPECT_LE(drawnAfter, kMostDrawnAfterSignal) << "previews drawn after the signal";
    if (c.termAt) {
      // The run says where it stopped.
      const std::string cause = ": interrupted by a signal";
      EXPECT_TRUE(std::any_of(r.err.begin(), r.err.end(), [&](const std::string& l) {
        return l.rfind("qwhost: cannot write " + (out / "preview-M").string(), 0) == 0 && l.size() > cause.size() &&
               l.compare(l.size() - cause.size(), cause.size(), cause) == 0;
      })) << joined(r.err);
    }
    EXPECT_EQ(entries(out), earlierFiles);
    std::size_t fromEarlier = 0;
    for (const std::string& f : earlierFiles)
      if (f != kRecord) fromEarlier += fs::equivalent(out / f, earlier / f) ? 1 : 0;
    EXPECT_EQ(fromEarlier, c.placed ? 0 : std::size_t(kMaterials));
  }
}

// A run removes only files of the user who runs it: an earlier run's files given to
// another user (in a folder of mode 1777), but for its depth layer, which stays. Then
// root runs into the folder, where the other user's files stay whatever the system would
// allow root: another user's record, or another user's file under a name the run writes,
// stops the run before it places or removes anything.
TEST_F(e2eQwhost, ARunRemovesOnlyItsOwnUsersFiles) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the earlier run's files to two users";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv to run as another user";
  const fs::path layers = work_.path() / "layers.json", plain = work_.path() / "plain.json";
  qwtest::writeFile(layers, kDepthLayerScene);
  qwtest::writeFile(plain, R"({"objects": [{"type": "sphere", "position": [0, 0, 300]}], "render": {"width": 32, "height": 24}})");
  const fs::path sticky = work_.path() / "sticky", settings = work_.path() / "settings";
  fs::create_directories(sticky);
  fs::create_directories(settings);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(settings.c_str(), 0777), 0);
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  ASSERT_EQ(qwhost({"render", layers.string(), "--out", sticky.string(), "--quiet"}, display()).status, 0);
  for (const std::string& name : entries(sticky)) {
    if (name.find("QW_Depth") == std::string::npos) {
      ASSERT_EQ(lchown((sticky / name).c_str(), kNobody, kNobody), 0);
    }
  }
  const std::string depth = fileBytes(sticky / "final_QW_Depth.exr");
  const ProcessResult r = pipedRun(settings, "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" +
                                                 std::to_string(kNobody) + " --clear-groups " + quoted(QWHOST_PATH) +
                                                 " render " + quoted(plain.string()) + " --out " + quoted(sticky.string()));
  EXPECT_EQ(r.status, 0) << joined(r.err);
  EXPECT_EQ(entries(sticky), (std::vector<std::string>{kRecord, "final.exr", "final.png", "final_QW_Depth.exr",
                                                       "final_QW_Depth.png", "viewport.exr", "viewport.png"}));
  EXPECT_EQ(fileBytes(sticky / "final_QW_Depth.exr"), depth);

  const fs::path materials = work_.path() / "materials.json";
  qwtest::writeFile(materials, R"({"materials": [{"type": "QUARTZWICK MATERIAL", "name": "M"}]})");
  const auto inFolder = [&](const char* name) { return (sticky / name).string(); };
  const struct {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"the other user's record", [] {}, {"render", layers.string()},
       "qwhost: cannot write into the output folder " + sticky.string() + ": " + inFolder(kRecord) +
           " belongs to another user"},
      {"the other user's viewport.png, without a record", [&] { fs::remove(sticky / kRecord); },
       {"render", layers.string()},
       "qwhost: cannot write into the output folder " + sticky.string() + ": " + inFolder("viewport.png") +
           " belongs to another user"},
      {"the other user's preview",
       [&] {
         qwtest::writeFile(sticky / "preview-M.png", "the other user's");
         ASSERT_EQ(lchown((sticky / "preview-M.png").c_str(), kNobody, kNobody), 0);
       },
       {"preview", materials.string(), "--size", "8"},
       "qwhost: cannot write " + inFolder("preview-M.png") + ": it belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::map<std::string, std::string> held = contents(sticky);
    const std::vector<std::string> names = entries(sticky);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", sticky.string(), "--quiet"});
    const ProcessResult root = qwhost(args, display());
    EXPECT_EQ(root.status, 1);
    ASSERT_FALSE(root.err.empty());
    EXPECT_EQ(root.err.back(), c.line) << joined(root.err);
    EXPECT_EQ(entries(sticky), names);
    EXPECT_EQ(contents(sticky), held);
  }
}

// The record's line for `file` as it is now, placed by a run of `command`: what another
// user, who can see it, could write to make a record name it.
std::string recordLineOf(const fs::path& file, const std::string& command) {
  struct stat st {};
  EXPECT_EQ(lstat(file.c_str(), &st), 0) << file;
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + " " + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + " " + std::to_string(st.st_ctim.tv_nsec) + " " + command + " " +
         file.filename().string() + "\n";
}

// What a run trusts of the record in its output folder, run by run: only a record of
// the user's own, of the present form, that nobody else may write names anything, and
// then only a file its own command placed goes; another user's record stops any run
// (root's too) before it places or removes anything; a file a run removed is gone from
// the record, so the person's copy put back under its name stays; a record that cannot
// be written fails the run before anything is placed. Each row starts from a folder of
// mode 1777 holding the person's thesis.txt, and ends with a preview of one material
// (M002) by the person.
TEST_F(e2eQwhost, TheRecordIsTheUsersOwnAndNamesWhatIsInTheFolder) {
  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0;
  const fs::path two = work_.path() / "two.json", one = work_.path() / "one.json", settings = work_.path() / "settings";
  qwtest::writeFile(two, R"({"materials": [{"type": "QUARTZWICK MATERIAL", "name": "M001"},
                                           {"type": "QUARTZWICK MATERIAL", "name": "M002"}]})");
  qwtest::writeFile(one, R"({"materials": [{"type": "QUARTZWICK MATERIAL", "name": "M002"}]})");
  fs::create_directories(settings);
  ASSERT_EQ(chmod(settings.c_str(), 0777), 0);
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  const auto preview = [&](const fs::path& scene, const fs::path& out, uid_t user) {
    const std::string as = user == geteuid() ? "" : "setpriv --reuid=" + std::to_string(user) + " --regid=" +
                                                        std::to_string(user) + " --clear-groups ";
    return pipedRun(settings, as + quoted(QWHOST_PATH) + " preview " + quoted(scene.string()) + " --out " +
                                  quoted(out.string()) + " --size 8 --quiet");
  };
  const auto plant = [](const fs::path& out, uid_t owner, mode_t mode, const std::string& heading = "qwhost-files 3",
                        const std::string& command = "preview") {
    qwtest::writeFile(out / kRecord, heading + "\n" + recordLineOf(out / "thesis.txt", command));
    EXPECT_EQ(lchown((out / kRecord).c_str(), owner, owner), 0);
    EXPECT_EQ(chmod((out / kRecord).c_str(), mode), 0);
  };
  const auto othersRecord = [](const fs::path& out) {
    return "qwhost: cannot write into the output folder " + out.string() + ": " + (out / kRecord).string() +
           " belongs to another user";
  };
  const auto folderInPlace = [](const fs::path& out) {
    return "qwhost: cannot write " + (out / kRecord).string() + ": a folder of that name is in the way";
  };
  const auto none = [](const fs::path&) { return std::string(); };
  const std::vector<std::string> preview2 = {"preview-M002.png"};
  const struct {
    const char* name;
    bool needsTwoUsers;
    uid_t person;  // who owns thesis.txt and runs the last preview
    std::function<void(const fs::path& out)> before;
    int status;
    std::function<std::string(const fs::path& out)> line;  // the run's last line on failure
    std::vector<std::string> folder;    // what the folder holds after, the record aside
    std::vector<std::string> recorded;  // what the record names after a run that succeeds
  } cases[] = {
      {"planted by another user, where the person cannot replace it", true, kNobody,
       [&](const fs::path& out) { plant(out, 0, 0600); }, 1, othersRecord, {"thesis.txt"}, {}},
      {"planted by another user, where root runs", true, 0, [&](const fs::path& out) { plant(out, kNobody, 0600); }, 1,
       othersRecord, {"thesis.txt"}, {}},
      {"the person's own, which others may write", false, 0, [&](const fs::path& out) { plant(out, 0, 0666); }, 0,
       none, {"preview-M002.png", "thesis.txt"}, preview2},
      {"the person's own, of the earlier form", false, 0,
       [&](const fs::path& out) { plant(out, 0, 0600, "qwhost-files 2"); }, 0, none,
       {"preview-M002.png", "thesis.txt"}, preview2},
      {"the person's own, naming thesis.txt a preview's", false, 0, [&](const fs::path& out) { plant(out, 0, 0600); },
       0, none, {"preview-M002.png"}, preview2},
      {"the person's own, naming thesis.txt a render's", false, 0,
       [&](const fs::path& out) { plant(out, 0, 0600, "qwhost-files 3", "render"); }, 0, none,
       {"preview-M002.png", "thesis.txt"}, {"preview-M002.png", "thesis.txt"}},
      {"a file removed, then put back by the person", false, 0,
       [&](const fs::path& out) {
         ASSERT_EQ(preview(two, out, 0).status, 0);
         fs::copy_file(out / "preview-M001.png", work_.path() / "keep.png", fs::copy_options::overwrite_existing);
         ASSERT_EQ(preview(one, out, 0).status, 0);
         EXPECT_EQ(recordedNames(out), std::vector<std::string>{"preview-M002.png"});
         fs::create_hard_link(work_.path() / "keep.png", out / "preview-M001.png");
       },
       0, none, {"preview-M001.png", "preview-M002.png", "thesis.txt"}, preview2},
      {"a folder in its place", false, 0,
       [&](const fs::path& out) { fs::create_directories(out / kRecord / "inside"); }, 1, folderInPlace,
       {"thesis.txt"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsTwoUsers && !root) continue;
    const fs::path out = work_.path() / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    ASSERT_EQ(chmod(out.c_str(), 01777), 0);
    qwtest::writeFile(out / "thesis.txt", "the person's own");
    ASSERT_EQ(lchown((out / "thesis.txt").c_str(), c.person, c.person), 0);
    c.before(out);
    const std::string recordBefore = fs::is_regular_file(out / kRecord) ? fileBytes(out / kRecord) : "";
    const ProcessResult r = preview(one, out, c.person);
    EXPECT_EQ(r.status, c.status) << joined(r.err);
    std::vector<std::string> held;
    for (const std::string& name : entries(out))
      if (name != kRecord) held.push_back(name);
    EXPECT_EQ(held, c.folder);
    if (fs::exists(out / "thesis.txt")) {
      EXPECT_EQ(fileBytes(out / "thesis.txt"), "the person's own");
    }
    if (c.status == 0) {
      EXPECT_EQ(recordedNames(out), c.recorded);
      continue;
    }
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), c.line(out));
    if (!recordBefore.empty()) {
      EXPECT_EQ(fileBytes(out / kRecord), recordBefore);
    }
  }
}

// Two video posts that write a layer of one name: both are written, the second numbered
// as previews of one name are, each with its line.
TEST_F(e2eQwhost, TwoLayersOfOneNameAreBothWritten) {
  const fs::path scene = work_.path() / "two.json", out = work_.path() / "out";
  const std::string post = R"({"type": "QUARTZWICK POST", "parameters": {"QW_POST_MULTIPASS": true, "QW_POST_LAYER_DEPTH": true}})";
  qwtest::writeFile(scene, R"({"objects": [{"type": "sphere", "position": [0, 0, 300]}],
    "render": {"width": 32, "height": 24, "parameters": {"5202": true}},
    "videoposts": [{"type": "multipass", "name": "Multi-Pass"}, )" + post + ", " + post + "]}");
  const ProcessResult r = qwhost({"render", scene.string(), "--out", out.string()}, display());
  ASSERT_EQ(r.status, 0) << joined(r.err);
  EXPECT_EQ(entries(out), (std::vector<std::string>{kRecord, "final.exr", "final.png", "final_QW_Depth-2.exr",
                                                    "final_QW_Depth-2.png", "final_QW_Depth.exr", "final_QW_Depth.png",
                                                    "viewport.exr", "viewport.png"}));
  for (const std::string name : {"final_QW_Depth", "final_QW_Depth-2"}) {
    const std::string line = "qwhost: wrote " + name + ".exr, " + name + ".png (";
    EXPECT_EQ(std::count_if(r.err.begin(), r.err.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; }), 1)
        << joined(r.err);
  }
}

// A small linear frame with varied pixels, so its files take some room.
hk::Bitmap* noisyFrame(hk::Int32 size, hk::Int32 bits) {
  hk::Bitmap* frame = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(frame->Init(size, size, bits), hk::IMAGERESULT_OK);
  for (hk::Int32 y = 0; y < size; ++y)
    for (hk::Int32 x = 0; x < size; ++x) {
      const float p[4] = {float((x * 37 + y * 11) % 97) / 97.0f, float((x * y) % 13) / 13.0f, float(y) / float(size), 1.0f};
      frame->SetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
    }
  return frame;
}

// A run's files under the allocation faults of the standard library (on the writing
// thread and on the others: the PNG's thread, the EXR library's workers) and of the host
// kit: each fault from the first allocation on until the files get through either fails
// them with "out of memory" or unwinds them as the runner's "out of memory" line does,
// and leaves the folder empty; the run that gets through leaves the whole set.
TEST(e2eWriting, AllocationFaultsLeaveNoFileOfTheRun) {
  qwtest::TempDir dir;
  hk::Bitmap* frame = noisyFrame(16, 128);
  hk::Bitmap* data = noisyFrame(16, 96);
  const hk::RenderLayer layer{"QW Depth", data, true, hk::LAYERMODE_NORMAL, true};
  const auto run = [&](std::string* why) {
    qw::RunFiles files;
    return qw::writeImages(*frame, dir.path() / "final.png", dir.path() / "final.exr", files, why) &&
           qw::writeLayer(layer, dir.path() / "final_QW_Depth", files, why) && files.place(why);
  };
  const struct {
    const char* name;
    std::function<void(long)> arm;
    std::function<bool()> pending;
    std::function<void()> disarm;
  } hooks[] = {
      {"this thread", qwtest::ThrowOnThisThreadAfter, qwtest::ThisThreadThrowPending,
       [] { qwtest::ThrowOnThisThreadAfter(-1); }},
      {"other threads", qwtest::ThrowOnOtherThreadsAfter, qwtest::OtherThreadsThrowPending,
       [] { qwtest::ThrowOnOtherThreadsAfter(-1); }},
      {"host allocator", [](long skip) { hk::testing::FailAllocations(skip, 1); },
       [] { return hk::testing::PendingAllocationFailures() > 0; }, [] { hk::testing::FailAllocations(0, 0); }},
  };
  const std::vector<std::string> set = {"final.exr", "final.png", "final_QW_Depth.exr", "final_QW_Depth.png"};
  for (const auto& hook : hooks) {
    SCOPED_TRACE(hook.name);
    long faults = 0;
    for (long skip = 0;; ++skip) {
      SCOPED_TRACE(skip);
      for (const auto& name : entries(dir.path())) fs::remove(dir.path() / name);
      std::string why;
      bool written = false, unwound = false;
      hook.arm(skip);
      try {
        written = run(&why);
      } catch (const std::bad_alloc&) {
        unwound = true;
      }
      const bool fired = !hook.pending();
      hook.disarm();
      if (!fired) {
        EXPECT_TRUE(written) << why;
        EXPECT_EQ(entries(dir.path()), set);
        break;
      }
      ++faults;
      if (written) {
        // A fault the writers took in their stride (a buffer they could do without).
        EXPECT_EQ(entries(dir.path()), set);
      } else {
        if (!unwound) {
          EXPECT_EQ(why.rfind("cannot write " + dir.path().string() + "/final", 0), 0u) << why;
          EXPECT_EQ(why.substr(why.size() - std::string(": out of memory").size()), ": out of memory") << why;
        }
        EXPECT_TRUE(entries(dir.path()).empty()) << joined(entries(dir.path()));
      }
      ASSERT_LT(skip, 100000) << "the files never got through";
    }
    EXPECT_GT(faults, 0);
  }
  hk::Bitmap::Free(frame);
  hk::Bitmap::Free(data);
}

// Root writes into any folder: a row that a folder's permissions must refuse writes as an
// unprivileged user (this thread's file-system user id), as the kernel refuses a person.
class WritingAs {
 public:
  static constexpr uid_t kNobody = 65534;
  explicit WritingAs(bool unprivileged) : was_(setfsuid(uid_t(-1))) {
    if (unprivileged && was_ == 0) setfsuid(kNobody);
  }
  ~WritingAs() { setfsuid(was_); }
  WritingAs(const WritingAs&) = delete;
  WritingAs& operator=(const WritingAs&) = delete;

 private:
  uid_t was_;
};

// Folders the files cannot go into, and a file size limit that cuts a write short (the
// PNG writer does not check its writes): each row fails with the file and the cause in
// words, and leaves no file, whole or partial. A row that cannot be made here (a locked
// folder where this user may not drop its rights) skips the test.
TEST(e2eWriting, AFolderThatTakesNoFileAndAWriteCutShortLeaveNothing) {
  qwtest::TempDir dir;
  qwtest::writeFile(dir.path() / "file", "x");
  fs::create_directories(dir.path() / "locked");
  chmod((dir.path() / "locked").c_str(), 0555);
  chmod(dir.path().c_str(), 0711);  // an unprivileged writer reaches the locked folder
  fs::create_directories(dir.path() / "limited");
  hk::Bitmap* frame = noisyFrame(64, 128);
  // Whether a file can be made in `folder`: the rows whose folder takes one are skipped.
  const auto takesAFile = [](const fs::path& folder) {
    const fs::path probe = folder / ".probe";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
    return true;
  };
  const struct {
    const char* name;
    fs::path folder;
    std::string cause;
    rlim_t sizeLimit;  // RLIM_INFINITY: none
    bool unprivileged = false;
  } cases[] = {
      {"a file for a folder", dir.path() / "file", "a part of the path is not a folder", RLIM_INFINITY},
      {"no permission", dir.path() / "locked", "no permission to write there", RLIM_INFINITY, true},
      {"a system folder", "/sys", "no permission to write there", RLIM_INFINITY},
      {"a write cut short", dir.path() / "limited", "the file would be larger than the system allows", 512},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WritingAs as(c.unprivileged);
    if (c.sizeLimit == RLIM_INFINITY && takesAFile(c.folder)) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + c.folder.string() + " takes a file here";
      continue;
    }
    rlimit was{};
    getrlimit(RLIMIT_FSIZE, &was);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead
    if (c.sizeLimit != RLIM_INFINITY) {
      const rlimit limited{c.sizeLimit, was.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    // The pair, and the PNG alone (whose writer would answer true).
    std::string why, pngWhy;
    const bool written = qw::writeImages(*frame, c.folder / "viewport.png", c.folder / "viewport.exr", &why);
    qw::RunFiles files;
    const bool pngWritten =
        files.write(
            c.folder / "viewport.png",
            [&](const std::string& path) { return hk::SaveSrgbPng(*frame, hk::Filename(path)); }, &pngWhy) &&
        files.place(&pngWhy);
    setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_FALSE(written);
    EXPECT_EQ(why.rfind("cannot write " + (c.folder / "viewport.").string(), 0), 0u) << why;
    EXPECT_NE(why.find(": " + c.cause), std::string::npos) << why;
    EXPECT_FALSE(pngWritten);
    EXPECT_EQ(pngWhy, "cannot write " + (c.folder / "viewport.png").string() + ": " + c.cause);
    if (c.folder != "/sys") {
      EXPECT_TRUE(entries(c.folder).empty()) << joined(entries(c.folder));
    }
  }
  chmod((dir.path() / "locked").c_str(), 0755);
  hk::Bitmap::Free(frame);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Every file a run reads is asked what it is before anything waits on it: a FIFO (nobody
// writes), a device that never ends, a folder and a link that leads to itself, each at
// every path a run opens, end the run at once with one line naming the path and its kind.
TEST_F(e2eQwhost, NoPathARunReadsMakesItWait) {
  const fs::path dir = work_.path();
  // A guard, not a measure: a run that waits is ended, and says so by timeout's status.
  const auto guarded = [&](const std::vector<std::string>& args) { return qwhost(args, "timeout 60"); };
  const std::string drag = std::string(QW_SOURCE_DIR) + "/examples/skyui_sun_drag.json";
  const std::string sky = std::string(QW_SOURCE_DIR) + "/examples/sky.json";
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string cause;       // after "<path>: "
    std::string imageCause;  // the same in the image reader's words
  };
  const Kind kinds[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "is a FIFO, not a file",
       "it is a FIFO, not a file"},
      {"a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "is not a regular file",
       "it is not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "is a folder, not ", "it is a folder"},
      {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       "cannot open the file: Too many levels of symbolic links", "Too many levels of symbolic links"},
  };
  struct Place {
    const char* name;
    const char* file;  // made as the kind, in the work folder (the settings file: in the settings folder)
    std::function<ProcessResult(const fs::path& at)> run;
    int status;
    std::string line;  // the line's start, before "<path>: <cause>"
    const char* folderWords;  // what a folder is said not to be (empty: an image, said in the image reader's words)
  };
  const Place places[] = {
      {"the settings file", "world_settings.json", [&](const fs::path&) { return guarded({"info"}); }, 0,
       "Could not read the world settings from ", "a settings file"},
      {"the scene", "scene.json",
       [&](const fs::path& at) { return guarded({"render", at.string(), "--out", (dir / "out").string()}); }, 2, "",
       "a scene file"},
      {"an input script", "drag.json",
       [&](const fs::path& at) {
         return guarded({"skyui", sky, "--sky", "Sky", "--input", at.string(), "--out", (dir / "out").string()});
       },
       2, "qwhost: ", "an input script"},
      {"the plug-in", "plugin.so", [&](const fs::path& at) { return guarded({"info", "--plugin", at.string()}); }, 1,
       "qwhost: cannot load the plug-in: ", "a plug-in library"},
      {"an environment image", "sky.hdr",
       [&](const fs::path& at) {
         const fs::path scene = dir / "image.json";
         qwtest::writeFile(scene, R"({"objects": [{"type": "QUARTZWICK SKY", "name": "Sky", "parameters":
             {"QW_SKY_IMAGE": ")" + at.string() + R"(", "QW_SKY_MODE": "Prefiltered"}}], "render": {"width": 8, "height": 8}})");
         return guarded({"render", scene.string(), "--out", (dir / "out").string()});
       },
       0, "Image: cannot load ", ""},
  };
  for (const Place& place : places) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(place.name) + " as " + kind.name);
      const fs::path at = (std::string(place.file) == "world_settings.json" ? settings_.path() : dir) / place.file;
      fs::remove_all(dir / "out");
      kind.make(at);
      const ProcessResult r = place.run(at);
      fs::remove_all(at);
      // timeout's own status (124) says the run waited.
      EXPECT_EQ(r.status, place.status) << joined(r.err) << joined(r.out);
      const std::string cause = !*place.folderWords          ? kind.imageCause
                                : kind.cause == "is a folder, not " ? kind.cause + place.folderWords
                                                                    : kind.cause;
      const std::string all = joined(r.out) + joined(r.err);
      EXPECT_NE(all.find(place.line + at.string() + ": " + cause), std::string::npos) << all;
      EXPECT_EQ(all.find("no such file"), std::string::npos) << all;  // it is there, whatever it is
    }
  }
}

// Stored preferences stay as they are stored, whatever the page's field offers (the
// plug-in's reader gives each value a meaning: tiles 5 and -1 give 2 per axis); only a
// value of another type is replaced, by the page's default.
TEST_F(e2eQwhost, StoredPreferencesAreKeptAsStored) {
  const struct {
    std::string priority, tiles;  // the two entries' values, as the file holds them
    int priorityBack, tilesBack;
  } cases[] = {
      {R"("int": -5)", R"("int": 5)", -5, 5},
      {R"("int": 2147483647)", R"("int": -1)", 2147483647, -1},
      {R"("int": 50)", R"("int": 2)", 50, 2},
      {R"("float": 3.5)", R"("int": 99)", 10, 99},
  };
  const fs::path file = settings_.path() / "world_settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority + ", " + c.tiles);
    qwtest::writeFile(file, R"({"id": 0, "entries": [{"id": 1036172, "container": {"id": 0, "entries": [
        {"id": 1010, )" + c.priority + R"(}, {"id": 1021, )" + c.tiles + "}]}}]}");
    const ProcessResult r = qwhost({"command", "1037720", "--out", (work_.path() / "out").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << joined(r.err);
    for (const std::string& line : r.out) EXPECT_EQ(line.rfind("Settings: ", 0), std::string::npos) << line;
    // Written back as stored: the page's two integers, found by id.
    std::map<int, int> back;
    std::ifstream in(file);
    const nlohmann::json written = nlohmann::json::parse(in);
    for (const auto& e : written["entries"][0]["container"]["entries"]) back[e["id"]] = e["int"];
    EXPECT_EQ(back[1010], c.priorityBack);
    EXPECT_EQ(back[1021], c.tilesBack);
  }
}

// A settings file that could not be read (a person's typo) survives a run byte for byte:
// a run that saves keeps it aside under the first free ".unreadable" name and says so; a
// run that only prints leaves it where it is.
TEST_F(e2eQwhost, ASettingsFileThatCouldNotBeReadSurvivesARun) {
  const fs::path file = settings_.path() / "world_settings.json";
  const std::string typo = R"({"id": 0, "entries": [{"id": 1036172, "container": {"id": 0, "entries": [
      {"id": 1010, "int": 25}, {"id": 1021, "int": 3},]}}]})";
  qwtest::writeFile(file, typo);
  const ProcessResult printing = qwhost({"info"});
  ASSERT_EQ(printing.status, 0) << joined(printing.err);
  EXPECT_EQ(fileBytes(file), typo);
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_.path()), fs::directory_iterator()), 1);

  for (const std::string& keep : {file.string() + ".unreadable", file.string() + ".unreadable-2"}) {
    SCOPED_TRACE(keep);
    qwtest::writeFile(file, typo + keep);
    const ProcessResult r = qwhost({"command", "1037720", "--out", (work_.path() / "out").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << joined(r.err);
    const std::string said = joined(r.out);
    EXPECT_NE(said.find("Could not read the world settings from " + file.string() + ": line 2, column"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Kept the world settings that could not be read as " + keep + ".\n"), std::string::npos)
        << said;
    EXPECT_EQ(fileBytes(keep), typo + keep);
    EXPECT_NO_THROW(nlohmann::json::parse(fileBytes(file)));  // the run's own settings
  }
  EXPECT_EQ(fileBytes(file.string() + ".unreadable"), typo + file.string() + ".unreadable");
}

// A settings file that is a link to a person's own file kept elsewhere stays a link: a run
// that saves writes the file it leads to. While that file is not there, the link stays as
// it is and the save says so.
TEST_F(e2eQwhost, ASettingsFileThatIsALinkStaysALink) {
  const fs::path file = settings_.path() / "world_settings.json", mine = work_.path() / "dotfiles" / "qwhost.json";
  fs::create_directories(mine.parent_path());
  fs::create_symlink(mine, file);
  const auto run = [&] { return qwhost({"command", "1037720", "--out", (work_.path() / "out").string(), "--quiet"}); };
  const auto names = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  };

  const ProcessResult nothing = run();
  ASSERT_EQ(nothing.status, 0) << joined(nothing.err);
  const std::string said = "Could not save the world settings to " + file.string() + ": it is a link to " +
                           mine.string() + ", which leads to no file, so it stays as it is";
  EXPECT_NE(std::find(nothing.out.begin(), nothing.out.end(), said), nothing.out.end()) << joined(nothing.out);
  EXPECT_EQ(fs::read_symlink(file), mine);
  EXPECT_TRUE(fs::is_empty(mine.parent_path()));

  qwtest::writeFile(mine, R"({"id": 0, "entries": []})");
  const ProcessResult saved = run();
  ASSERT_EQ(saved.status, 0) << joined(saved.err);
  for (const std::string& line : saved.out) EXPECT_EQ(line.find("world settings"), std::string::npos) << line;
  EXPECT_EQ(fs::read_symlink(file), mine);
  EXPECT_FALSE(nlohmann::json::parse(fileBytes(mine))["entries"].empty());  // the plug-in's preferences
  EXPECT_EQ(names(settings_.path()), std::vector<std::string>{"world_settings.json"});
  EXPECT_EQ(names(mine.parent_path()), std::vector<std::string>{"qwhost.json"});
}

// A save keeps the mode, owner and group of the settings file it replaces (through a link,
// of the file the link leads to), the owner and group as far as the system lets the
// runner give them; what it refuses never opens the file to more people: a set-id bit
// goes with an owner or group not kept, and a group not kept has the rights others had.
// A new file has the default mode. A file that cannot be written aside where it is says
// that folder. Rows with another user run as root through setpriv.
TEST_F(e2eQwhost, ASavedSettingsFileKeepsItsModeOwnerAndGroup) {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kUsers = 100;
  const bool root = geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0;
  const uid_t me = geteuid();
  const gid_t myGroup = getegid();
  const fs::path file = settings_.path() / "world_settings.json", dotfiles = work_.path() / "dotfiles",
                 mine = dotfiles / "qwhost.json", out = work_.path() / "out";
  const std::string stored = R"({"id": 0, "entries": []})";
  struct Owned {
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const struct {
    const char* name;
    bool twoUsers;
    uid_t runner;
    bool link;                   // the settings file is a link to dotfiles/qwhost.json
    std::optional<Owned> was;    // the file replaced (none: no file yet)
    mode_t folderMode;           // of the folder that holds it
    Owned after;
    std::string line;            // the console's line about the save (empty: saved, no line)
  } cases[] = {
      {"the runner's private file", false, me, false, Owned{me, myGroup, 0600}, 0700, {me, myGroup, 0600}, ""},
      {"no file yet", false, me, false, std::nullopt, 0700, {me, myGroup, 0644}, ""},
      {"a private file in another group", true, 0, false, Owned{0, kUsers, 0600}, 0700, {0, kUsers, 0600}, ""},
      {"through a link, another user's private set-id file", true, 0, true, Owned{kNobody, kNobody, 06600}, 0700,
       {kNobody, kNobody, 06600}, ""},
      {"set-id, neither owner nor group the runner may give", true, kNobody, false, Owned{0, kUsers, 06664}, 0777,
       {kNobody, kNobody, 0644}, ""},
      {"set-id, a group the runner may give, an owner it may not", true, kNobody, false, Owned{0, kNobody, 06664},
       0777, {kNobody, kNobody, 02664}, ""},
      {"through a link into a folder the runner may not write", true, kNobody, true, Owned{0, 0, 0644}, 0755,
       {0, 0, 0644},
       "Could not save the world settings to " + file.string() + ": cannot write into " +
           fs::canonical(work_.path()).string() + "/dotfiles: Permission denied"},
  };
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  const mode_t umaskWas = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.twoUsers && !root) continue;
    fs::remove(file);
    fs::remove_all(dotfiles);
    fs::remove_all(out);
    fs::create_directories(dotfiles);
    fs::create_directories(out);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    const fs::path at = c.link ? mine : file;  // the file a save writes
    if (c.link) fs::create_symlink(mine, file);
    ASSERT_EQ(chmod(settings_.path().c_str(), c.link ? 0755 : c.folderMode), 0);
    ASSERT_EQ(chmod(dotfiles.c_str(), c.link ? c.folderMode : 0755), 0);
    if (c.was) {
      qwtest::writeFile(at, stored);
      ASSERT_EQ(lchown(at.c_str(), c.was->owner, c.was->group), 0);
      ASSERT_EQ(chmod(at.c_str(), c.was->mode), 0);
    }
    const std::string as = c.runner == me ? "" : "setpriv --reuid=" + std::to_string(c.runner) + " --regid=" +
                                                     std::to_string(c.runner) + " --clear-groups";
    const ProcessResult r = qwhost({"command", "1037720", "--out", out.string(), "--quiet"}, as);
    EXPECT_EQ(r.status, 0) << joined(r.err);
    std::vector<std::string> said;
    for (const std::string& line : r.out)
      if (line.find("world settings") != std::string::npos) said.push_back(line);
    EXPECT_EQ(said, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(fs::is_symlink(file), c.link);
    struct stat st {};
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.after.owner);
    EXPECT_EQ(st.st_gid, c.after.group);
    EXPECT_EQ(st.st_mode & 07777, c.after.mode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(fileBytes(at) == stored, !c.line.empty());  // else the plug-in's preferences
    EXPECT_EQ(entries(settings_.path()), std::vector<std::string>{"world_settings.json"});  // no temporary
    EXPECT_EQ(entries(dotfiles), c.link ? std::vector<std::string>{"qwhost.json"} : std::vector<std::string>{});
  }
  umask(umaskWas);
}

// Settings that cannot be saved: the command still does its work and exits 0, the console
// names the file and the cause, and nothing is left beside the file.
TEST_F(e2eQwhost, SettingsThatCannotBeSavedAreSaidAndTheRunGoesOn) {
  const fs::path dir = work_.path();
  qwtest::writeFile(dir / "plain", "x");
  fs::create_directories(dir / "taken" / "world_settings.json" / "inside");
  const struct {
    const char* name;
    std::string env;   // before the program: the settings folder and the home folder
    std::string line;
  } cases[] = {
      {"the settings folder is a file", "QWHOST_SETTINGS_DIR=" + quoted((dir / "plain").string()),
       "Could not save the world settings to " + (dir / "plain" / "world_settings.json").string() + ": " +
           (dir / "plain").string() + " is not a folder"},
      {"the settings file is a folder", "QWHOST_SETTINGS_DIR=" + quoted((dir / "taken").string()),
       "Could not save the world settings to " + (dir / "taken" / "world_settings.json").string() + ": it is a folder"},
      {"no home folder", "env -u QWHOST_SETTINGS_DIR HOME=" + quoted((dir / "nohome").string()),
       "Could not save the world settings to " + (dir / "nohome" / ".config" / "qwhost" / "world_settings.json").string() +
           ": the home folder " + (dir / "nohome").string() + " is not there"},
      {"no home at all", "env -u QWHOST_SETTINGS_DIR -u HOME",
       "Could not save the world settings: neither QWHOST_SETTINGS_DIR nor HOME names a folder for them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    const ProcessResult r = qwhost({"command", "1037720", "--out", out.string(), "--quiet"}, c.env);
    EXPECT_EQ(r.status, 0) << joined(r.err);
    EXPECT_NE(std::find(r.out.begin(), r.out.end(), c.line), r.out.end()) << joined(r.out);
    EXPECT_FALSE(fs::is_empty(out));  // the command's own files
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "taken"), fs::directory_iterator()), 1);  // no temporary
    EXPECT_FALSE(fs::exists(dir / "nohome"));
  }
}

// Whatever a name holds, each message that echoes it is one line and holds no control
// character and no byte outside UTF-8: scene names, keys and paths are shown escaped.
TEST_F(e2eQwhost, NamesInMessagesAreShownEscapedOnOneLine) {
  const fs::path dir = work_.path();
  auto sceneNaming = [](const std::string& name) {
    return R"({"objects": [{"type": "sphere", "tags": [{"type": "texture", "material": ")" + name + R"("}]}]})";
  };
  struct Case {
    const char* name;
    std::string text;    // the scene file's text
    std::vector<std::string> args;  // empty: render the scene
    std::string shown;   // in the one line of standard error
    int status = 2;
  };
  const std::string describeName = "Sky\xff\x1b[31m";
  const std::string oddPath = (dir / "a\nb\x1b[2J.json").string();
  const fs::path oddOut = dir / "out\nfile\x1b[2J";
  qwtest::writeFile(oddOut, "a file, not a folder");
  qwtest::writeFile(dir / "empty.json", R"({"objects": []})");
  const Case cases[] = {
      {"a newline", sceneNaming("Line1\\nLine2"), {}, "unknown material 'Line1\\nLine2'"},
      {"an escape sequence", sceneNaming("\\u001b[31mred"), {}, "unknown material '\\x1b[31mred'"},
      {"a carriage return", sceneNaming("over\\rwritten"), {}, "unknown material 'over\\rwritten'"},
      {"invalid UTF-8 in the text", sceneNaming("Line\xff"), {}, "last read: '\"Line\\xff'"},
      {"a key with a newline", R"({"objects": [{"type": "sphere", "a\nb": 1}]})", {}, "/objects/0/a\\nb: unknown key"},
      {"a scene path", "", {"render", oddPath, "--out", (dir / "out").string()},
       (dir / "a\\nb\\x1b[2J.json").string() + ": cannot open the file: No such file or directory"},
      {"a name on the command line", "", {"describe", describeName}, "registered as 'Sky\\xff\\x1b[31m'"},
      {"an output folder that is a file", "", {"render", (dir / "empty.json").string(), "--out", oddOut.string()},
       "cannot write into the output folder " + (dir / "out\\nfile\\x1b[2J").string() + ": " +
           (dir / "out\\nfile\\x1b[2J").string() + " is not a folder",
       1},
  };
  auto printable = [](const std::string& line) { return hk::PrintableText(line) == line; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (args.empty()) {
      const fs::path scene = dir / "scene.json";
      qwtest::writeFile(scene, c.text);
      args = {"render", scene.string(), "--out", (dir / "out").string(), "--quiet"};
    }
    const ProcessResult r = qwhost(args);
    EXPECT_EQ(r.status, c.status) << joined(r.err);
    ASSERT_EQ(r.err.size(), 1u) << joined(r.err);
    EXPECT_NE(r.err[0].find(c.shown), std::string::npos) << r.err[0];
    EXPECT_TRUE(printable(r.err[0])) << r.err[0];
    for (const std::string& line : r.out) EXPECT_TRUE(printable(line)) << line;
  }
  // Console lines that echo a name or a path: a sky so named whose image is not there, one
  // whose image file, so named, is no image, a bitmap shader's and the watermark's files so
  // named that are not there, a settings folder so named whose file cannot be read, the
  // sky's and the watermark's image so named holding a value no picture holds, and the lens
  // folder of a plug-in folder so named. Each is one line, printed once, and the summary's
  // list of warnings repeats every console line as it is.
  qwtest::writeFile(dir / "no\nsuch\x1b[2J.png", "not an image");
  const std::string forged = "\nqwhost: FORGED\x1b[2J", forgedShown = "\\nqwhost: FORGED\\x1b[2J";
  {
    hk::Bitmap image;  // grey, its first texel infinite
    ASSERT_EQ(image.Init(8, 4, 96), hk::IMAGERESULT_OK);
    for (int i = 0; i < 8 * 4; ++i) {
      const float v = i == 0 ? INFINITY : 0.5f, px[3] = {v, v, v};
      ASSERT_TRUE(image.SetPixelCnt(i % 8, i / 8, 1, px, hk::PIXELFORMAT_RGB_F32));
    }
    ASSERT_TRUE(image.Save(hk::Filename((dir / ("sky" + forged + ".exr")).string()), hk::FILEFORMAT_EXR));
  }
  const std::string heldShown = (dir / ("sky" + forgedShown + ".exr")).string() +
                                " holds 3 values that are not finite or lie outside 0 to ";
  // The built plug-in in a folder so named, its resources but an empty lens folder.
  const fs::path oddPlugin = dir / ("plug" + forged), builtPlugin = fs::path(QW_PLUGIN_PATH);
  fs::create_directories(oddPlugin / "res" / "lenses");
  fs::create_symlink(builtPlugin, oddPlugin / builtPlugin.filename());
  for (const fs::directory_entry& e : fs::directory_iterator(builtPlugin.parent_path() / "res"))
    if (e.path().filename() != "lenses") fs::create_symlink(e.path(), oddPlugin / "res" / e.path().filename());
  const fs::path oddSettings = dir / "set\ntings\x1b[2J";
  qwtest::writeFile(oddSettings / "world_settings.json", "{broken");
  const std::string missing = "logo\n\x1b[2J.png";
  const std::string missingShown = (dir / "logo\\n\\x1b[2J.png").string();
  auto sky = [](const std::string& name, const std::string& image) {
    return nlohmann::json{
        {"objects", {{{"type", "QUARTZWICK SKY"}, {"name", name}, {"parameters", {{"QW_SKY_IMAGE", image}}}}}}};
  };
  const struct {
    const char* name;
    nlohmann::json scene;
    std::string said;  // a whole line
    std::string env = "";
    std::string plugin = "";  // empty: the built one
  } consoleCases[] = {
      {"a sky's name", sky("Two\nlines\r\x1b[2K", "nowhere.hdr"),
       "Scene: 'Two\\nlines\\r\\x1b[2K' QW_SKY_IMAGE: no such file " + (dir / "nowhere.hdr").string()},
      {"a sky's image that is no image", sky("Sky", "no\nsuch\x1b[2J.png"),
       "Image: cannot load " + (dir / "no\\nsuch\\x1b[2J.png").string() +
           ": not a PNG, JPEG, Radiance HDR or OpenEXR image"},
      {"a bitmap shader's file",
       {{"materials",
         {{{"type", "standard"},
           {"name", "Grey"},
           {"shaders", {{{"type", "bitmap"}, {"name", "Image"}, {"parameters", {{"file", missing}}}}}},
           {"parameters", {{"colorShader", {{"link", "Image"}}}}}}}},
        {"objects", {{{"type", "sphere"}, {"tags", {{{"type", "texture"}, {"material", "Grey"}}}}}}}},
       "Scene: 'Image' file: no such file " + missingShown},
      {"the watermark's file",
       {{"videoposts",
         {{{"type", "QUARTZWICK WATERMARK"}, {"name", "Watermark"}, {"parameters", {{"QW_WM_FILE", missing}}}}}}},
       "Scene: 'Watermark' QW_WM_FILE: no such file " + missingShown},
      {"a settings folder's name",
       {{"objects", nlohmann::json::array()}},
       "Kept the world settings that could not be read as " + (dir / "set\\ntings\\x1b[2J").string() +
           "/world_settings.json.unreadable.",
       "QWHOST_SETTINGS_DIR=" + quoted(oddSettings.string())},
      {"a sky's image holding an infinite value", sky("Sky", "sky" + forged + ".exr"),
       "QuartzWick: the sky image " + heldShown + "1e+30: held to that range (0 for those not a number)"},
      {"the watermark's image holding an infinite value",
       {{"videoposts",
         {{{"type", "QUARTZWICK WATERMARK"},
           {"name", "Watermark"},
           {"parameters", {{"QW_WM_FILE", "sky" + forged + ".exr"}}}}}}},
       "QuartzWick: the watermark image " + heldShown + "65504: held to that range (0 for those not a number)"},
      {"a plug-in folder's name",
       {{"videoposts", {{{"type", "QUARTZWICK POST"}, {"name", "Post"}, {"parameters", {{"QW_POST_DOF", true}}}}}}},
       "QuartzWick: lens 0 was not found (the lens folder " +
           (dir / ("plug" + forgedShown) / "res" / "lenses").string() + " holds 0 lenses): a white lens stands in",
       "", (oddPlugin / builtPlugin.filename()).string()},
  };
  for (const auto& c : consoleCases) {
    SCOPED_TRACE(c.name);
    nlohmann::json scene = c.scene;
    scene["render"] = {{"width", 4}, {"height", 4}};
    const fs::path file = dir / "said.json";
    qwtest::writeFile(file, scene.dump());
    std::vector<std::string> args = {"render", file.string(), "--out", (dir / "said").string()};
    if (!c.plugin.empty()) args.insert(args.end(), {"--plugin", c.plugin});
    const ProcessResult r = qwhost(args, c.env);
    ASSERT_EQ(r.status, 0) << joined(r.err);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), c.said), 1) << joined(r.out);
    for (const std::string& line : r.out) EXPECT_TRUE(printable(line)) << line;
    for (const std::string& line : r.err) EXPECT_TRUE(printable(line)) << line;
    const auto summary = std::find_if(r.err.begin(), r.err.end(), [](const std::string& line) {
      return line.find(" on the console:") != std::string::npos;
    });
    ASSERT_NE(summary, r.err.end()) << joined(r.err);
    std::vector<std::string> listed;
    for (auto it = std::next(summary); it != r.err.end() && it->rfind("  ", 0) == 0; ++it)
      listed.push_back(it->substr(2));
    EXPECT_EQ(listed, r.out) << joined(r.err);
  }
  // The runner's own records on standard output and in its files: preview's list of which
  // material went to which file and which has no preview, command's calls and undo steps,
  // skyui's calls for a sun so named. The files keep one entry per line, as the console
  // shows it: no byte below 0x20 but the line ends, no escape or C1 byte; command.txt
  // holds the lines standard output printed before the console.
  const fs::path materials = dir / "materials.json";
  qwtest::writeFile(materials, nlohmann::json{{"materials",
                                               {{{"type", "QUARTZWICK MATERIAL"}, {"name", "A" + forged}},
                                                {{"type", "standard"}, {"name", "B" + forged}, {"selected", true}}}}}
                                   .dump());
  const fs::path examples = fs::path(QW_SOURCE_DIR) / "examples", oddSun = dir / "sun.json";
  {
    std::ifstream in(examples / "sky.json");
    nlohmann::json scene = nlohmann::json::parse(in);
    scene["objects"][0]["parameters"]["QW_SKY_IMAGE"] = (examples / "sky.hdr").string();
    scene["objects"][0]["children"][0]["name"] = "Sun" + forged;
    qwtest::writeFile(oddSun, scene.dump());
  }
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> said;  // whole lines
    std::vector<std::string> files;  // records written into --out
    const char* echoed;  // the record that holds standard output's lines, or null
  } recordCases[] = {
      {"preview",
       {"preview", materials.string(), "--out", (dir / "previews").string(), "--size", "8"},
       {"preview: A" + forgedShown + ": preview-A_qwhost__FORGED__2J.png",
        "preview: B" + forgedShown + ": no preview (the material keeps no preview of its own)"},
       {},
       nullptr},
      {"command", {"command", "1037722", materials.string(), "--out", (dir / "converted").string()},
       {"Undo step: 'B" + forgedShown + "' added"}, {"command.txt", "undo.txt"}, "command.txt"},
      {"skyui",
       {"skyui", oddSun.string(), "--sky", "Sky", "--input", (examples / "skyui_sun_drag.json").string(), "--out",
        (dir / "skyui").string(), "--width", "16", "--height", "16"},
       {},
       {"skyui.txt", "undo.txt"},
       nullptr},
  };
  for (const auto& c : recordCases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = qwhost(c.args, display());
    ASSERT_EQ(r.status, 0) << joined(r.err);
    for (const std::string& line : c.said) EXPECT_EQ(std::count(r.out.begin(), r.out.end(), line), 1) << joined(r.out);
    for (const std::string& line : r.out) EXPECT_TRUE(printable(line)) << line;
    for (const std::string& line : r.err) EXPECT_TRUE(printable(line)) << line;
    const fs::path out = c.args[std::find(c.args.begin(), c.args.end(), "--out") - c.args.begin() + 1];
    for (const std::string& file : c.files) {
      SCOPED_TRACE(file);
      const std::string bytes = fileBytes(out / file);
      EXPECT_NE(bytes.find("FORGED"), std::string::npos) << bytes;
      for (const unsigned char b : bytes) EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f && (b < 0x80 || b >= 0xa0))) << int(b);
      if (c.echoed && file == c.echoed) {
        const auto console = std::find(r.out.begin(), r.out.end(), "console:");
        EXPECT_EQ(lines(out / file), std::vector<std::string>(r.out.begin(), console));
      }
    }
  }
}

// The causes in plain words; the rest as the system words them.
TEST(e2eWriting, WriteFailuresSayTheirCauseInWords) {
  const struct {
    int error;
    const char* words;
  } cases[] = {
      {ENOMEM, "out of memory"},
      {ENOSPC, "no space left on the disk"},
      {EDQUOT, "no space left on the disk"},
      {EACCES, "no permission to write there"},
      {EPERM, "no permission to write there"},
      {EROFS, "no permission to write there (a read-only file system)"},
      {EIO, "Input/output error"},
  };
  for (const auto& c : cases) EXPECT_EQ(qw::writeFailureCause(c.error), c.words) << c.error;
}

}  // namespace

namespace {

// The standard error of a shell command that sends it to standard output, and how the
// command ended (-1: by a signal).
ProcessResult standardError(const std::string& cmd) {
  ProcessResult r;
  FILE* said = popen(cmd.c_str(), "r");
  if (!said) return r;
  for (char text[4096]; std::fgets(text, sizeof text, said);) r.err.emplace_back(text, std::strcspn(text, "\n"));
  const int raw = pclose(said);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// A run under a lasting memory shortage from the K-th allocation after its report says
// `line`, on the thread that said it or on the others: standard error and how the
// process ended (-1: by a signal).
ProcessResult shortRun(const std::string& settings, const std::string& line, long k, const char* threads,
                       const std::string& args) {
  const std::string display = std::getenv("DISPLAY") ? "" : "xvfb-run -a ";
  // A guard, not a measure: a run that hangs is ended, and says so by timeout's status.
  const std::string cmd = "QWHOST_SETTINGS_DIR=" + quoted(settings) + " " + display + "timeout 120 " +
                          quoted(QWHOST_SHORTAGE_PATH) + " " +
                          quoted(line) + " " + std::to_string(k) + " " + threads + " " + args + " 2>&1 >/dev/null";
  return standardError(cmd);
}

}  // namespace

// Memory that runs out for good at any point of a run ends the command with exit 1 and a
// line that says "out of memory": never an abort, never the exit of a bad input, never
// success. The rows reach the scene's load, the viewport, the final render and its
// files, the settings save and the summary at the session's end, and the sky control's
// image and maps.
TEST_F(e2eQwhost, ALastingShortageAnywhereExits1SayingOutOfMemory) {
  const fs::path scene = work_.path() / "scene.json", out = work_.path() / "out";
  qwtest::writeFile(scene, R"({"materials": [{"type": "QUARTZWICK MATERIAL", "name": "Glow"}],
      "objects": [{"type": "sphere", "position": [0, 0, 300], "tags": [{"type": "texture", "material": "Glow"}]}],
      "render": {"width": 32, "height": 24}})");
  const std::string examples = std::string(QW_SOURCE_DIR) + "/examples/";
  const std::string render = "render " + quoted(scene.string()) + " --out " + quoted(out.string());
  const std::string skyui = "skyui " + quoted(examples + "sky.json") + " --sky Sky --input " +
                            quoted(examples + "skyui_sun_drag.json") + " --out " + quoted(out.string()) +
                            " --width 32 --height 24";
  struct Case {
    const std::string* command;
    const char* line;  // the report's line after which memory runs out
    const char* threads;
    std::vector<long> ks;
  };
  const Case cases[] = {
      {&render, "plug-in loaded", "this", {1, 9, 81, 729}},
      {&render, "viewport drawn", "this", {1, 27, 230, 243}},
      {&render, "viewport drawn", "others", {1, 27, 230}},
      {&render, "final render:", "this", {1, 27, 243}},
      // From here on only the settings save at the session's end and the summary are left.
      {&render, "wrote final.png, final.exr", "this", {1, 3, 9, 27, 81}},
      {&skyui, "scene loaded", "this", {1, 81, 729, 6561}},
      {&skyui, "scene loaded", "others", {1, 81}},
  };
  for (const Case& c : cases)
    for (const long k : c.ks) {
      SCOPED_TRACE(c.command->substr(0, 6) + "after '" + c.line + "' on " + c.threads + " K=" + std::to_string(k));
      fs::remove_all(out);
      const ProcessResult r = shortRun(settings_.str(), c.line, k, c.threads, *c.command);
      ASSERT_FALSE(r.err.empty());
      // A shortage that begins after the run's last allocation changes nothing.
      if (r.err.back() == "qwhost_shortage: no allocation failed") {
        EXPECT_EQ(r.status, 0) << joined(r.err);
        continue;
      }
      EXPECT_EQ(r.status, 1) << joined(r.err);
      EXPECT_NE(joined(r.err).find("out of memory"), std::string::npos) << joined(r.err);
    }
}

// The address space capped as `ulimit -v` caps it: the image decoder's own allocations
// and the GL driver's run out too, not only the standard library's. The sky's image or
// its texture cannot be had; the run's last line says so, not that the image is bad.
TEST_F(e2eQwhost, AnAddressSpaceCapEndsARunSayingOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need the address space the cap takes away";
#endif
  const fs::path out = work_.path() / "out";
  const std::string examples = std::string(QW_SOURCE_DIR) + "/examples/";
  const std::string display = std::getenv("DISPLAY") ? "" : "xvfb-run -a ";
  const std::string capped[] = {
      "skyui " + quoted(examples + "sky.json") + " --sky Sky --input " + quoted(examples + "skyui_sun_drag.json") +
          " --out " + quoted(out.string()),
      "render " + quoted(examples + "post.json") + " --out " + quoted(out.string()),
  };
  for (const std::string& command : capped) {
    SCOPED_TRACE(command);
    fs::remove_all(out);
    const ProcessResult r = standardError("ulimit -v 1572864; QWHOST_SETTINGS_DIR=" + quoted(settings_.str()) + " " +
                                          display + "timeout 300 " + quoted(QWHOST_PATH) + " " + command +
                                          " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 1) << joined(r.err);
    ASSERT_FALSE(r.err.empty());
    EXPECT_NE(r.err.back().find("out of memory"), std::string::npos) << joined(r.err);
    EXPECT_EQ(joined(r.err).find("too large to hold"), std::string::npos) << joined(r.err);
  }
}

// Processes that share a settings folder (a batch of runs) save at once: every save
// succeeds, and no temporary is left beside the file.
TEST(e2eSettingsSave, ThreeProcessesSavingAtOnceAllSucceed) {
  qwtest::TempDir settings;
  setenv("QWHOST_SETTINGS_DIR", settings.str().c_str(), 1);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int process = 0; process < 3; ++process) {
    const pid_t child = fork();
    if (child == 0) {
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      hk::testing::ResetHost();
      hk::GetWorldPluginSettings()->SetInt32(1999100, process);
      for (int save = 0; save < 40; ++save) {
        std::string why;
        if (!hk::SaveWorldSettings(&why)) {
          std::fprintf(stderr, "save %d of process %d: %s\n", save, process, why.c_str());
          _exit(1);
        }
      }
      _exit(0);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  close(gate[0]);
  close(gate[1]);  // all three start now
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed; see its line above";
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(settings.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"world_settings.json"});
  hk::testing::ResetHost();
  const hk::Int32 saved = hk::GetWorldPluginSettings()->GetInt32(1999100, -1);
  EXPECT_TRUE(saved >= 0 && saved < 3) << saved;
  EXPECT_TRUE(hk::GetRecords().console.empty());
  hk::testing::ResetHost();
  unsetenv("QWHOST_SETTINGS_DIR");
}

// The settings save at a session's end, with memory running out at each of its
// allocations in turn, once or for good: it saves, or it answers false with its line
// that says "out of memory", or (when not even that line can be had) it throws for the
// runner's line. Never an abort, never another cause.
TEST(e2eSettingsSave, MemoryRunningOutAtAnyAllocationIsSaid) {
  qwtest::TempDir settings;
  setenv("QWHOST_SETTINGS_DIR", settings.str().c_str(), 1);
  hk::testing::ResetHost();
  hk::Container* world = hk::GetWorldPluginSettings();
  ASSERT_NE(world, nullptr);
  hk::Container page;
  page.SetString(1, hk::String("a name"));
  page.SetVector(2, hk::Vector(1, 2, 3));
  page.SetBool(3, true);
  world->SetContainer(1999100, page);
  world->SetVector(1999101, hk::Vector(4, 5, 6));
  const std::string line = "Could not save the world settings to " + hk::WorldSettingsFile() + ": out of memory";
  for (const bool lasting : {false, true}) {
    for (long k = 0;; ++k) {
      SCOPED_TRACE((lasting ? "for good from allocation " : "once at allocation ") + std::to_string(k));
      std::string why;
      bool saved = false, thrown = false;
      lasting ? qwtest::FailOnThisThreadFrom(k) : qwtest::ThrowOnThisThreadAfter(k);
      try {
        saved = hk::SaveWorldSettings(&why);
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
      const bool failed = !qwtest::ThisThreadThrowPending();
      qwtest::ThrowOnThisThreadAfter(-1);
      if (!failed) {
        EXPECT_TRUE(saved) << why;
        break;
      }
      EXPECT_FALSE(saved);
      if (!thrown) {
        EXPECT_EQ(why, line);
      }
      ASSERT_LT(k, 10000);
    }
  }
  // What the last pass saved reads back whole.
  hk::testing::ResetHost();
  const hk::Container* again = hk::GetWorldPluginSettings();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetVector(1999101), hk::Vector(4, 5, 6));
  hk::testing::ResetHost();
  unsetenv("QWHOST_SETTINGS_DIR");
}
