// The runner's command and menus end to end: the conversion of the example's three
// selected standard materials, its undo and redo as scene files, and the menu trees.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets fresh settings and work directories; the host's output goes to log.txt in the
// work directory, which failure messages print.
class e2eCommand : public ::testing::Test {
 protected:
  // Returns the host's exit status: 0 on success, and 2 for the unknown command the bug-report
  // test tries.
  int run(const std::vector<std::string>& args) {
    return qwtest::runQwhostCommand(QWHOST_PATH, args, settings_.path(), work_.path() / "log.txt");
  }
  // Reads the whole file in binary mode, so scenes are compared byte for byte as written.
  static std::string text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The conversion options as the options dialog keeps them in the world settings.
  void conversionOptions(bool metalness, bool remove) {
    // Entry 1012 takes metalness and 1014 remove, nested in one container entry of the world
    // settings; it replaces any earlier settings file, so it must be written before the command
    // runs.
    json prefs{{"id", 0},
               {"entries", json::array({json{{"id", 1012}, {"bool", metalness}}, json{{"id", 1014}, {"bool", remove}}})}};
    json world{{"id", 0}, {"entries", json::array({json{{"id", 1036172}, {"container", prefs}}})}};
    qwtest::writeFile(settings_.path() / "world_settings.json", world.dump());
  }
  fs::path out(const char* name) const { return work_.path() / name; }
  // The conversion of the example's selected materials, with the options stored before.
  int convert(const fs::path& dir) {
    return run({"command", "1037722", (fs::path(QW_SOURCE_DIR) / "examples" / "convert.json").string(), "--out",
                dir.string()});
  }
  // Every scene a command run wrote renders, and loading and writing it gives the same file.
  void expectScenesLoadBack(const fs::path& dir) {
    // Each scene must render at 32 x 24, then go through the bug-report command answered no, which
    // leaves the document alone, so its before.json must equal the scene: loading and writing
    // again gives the same bytes.
    for (const char* name : {"before.json", "after.json", "undone.json", "redone.json"}) {
      const fs::path scene = dir / name, again = dir / (std::string("again_") + name);
      EXPECT_EQ(run({"render", scene.string(), "--out", (dir / "render").string(), "--width", "32", "--height", "24"}),
                0)
          << name << ": " << text(work_.path() / "log.txt");
      ASSERT_EQ(run({"command", "1037724", scene.string(), "--out", again.string(), "--answer", "no"}), 0)
          << name << ": " << text(work_.path() / "log.txt");
      EXPECT_EQ(text(again / "before.json"), text(scene)) << name;
    }
  }

  qwtest::TempDir settings_, work_;
};

TEST_F(e2eCommand, ConversionWithDeleteUndoesAndRedoesToTheSameScenes) {
  conversionOptions(true, true);
  const fs::path dir = out("convert");
  ASSERT_EQ(convert(dir), 0) << text(work_.path() / "log.txt");
  // Undo restores the before scene exactly and redo the after scene, byte for byte.
  EXPECT_EQ(text(dir / "undone.json"), text(dir / "before.json"));
  EXPECT_EQ(text(dir / "redone.json"), text(dir / "after.json"));
  const json after = json::parse(text(dir / "after.json"));
  std::map<std::string, json> byName;
  for (const json& m : after["materials"]) byName[m["name"]] = m;
  // Four materials are left with delete on; the three converted keep their old names, and the
  // fourth is not checked here.
  ASSERT_EQ(after["materials"].size(), 4u);
  for (const char* name : {"Brass", "Slate", "Paint"}) {
    ASSERT_EQ(byName[name]["type"], "QUARTZWICK MATERIAL") << name;
    EXPECT_EQ(byName[name]["parameters"]["QW_MATERIAL_REFLECTANCE_MODE"], 1) << name;
  }
  const json& brass = byName["Brass"]["parameters"];
  EXPECT_EQ(brass["QW_MATERIAL_ALBEDO_SHADER"]["link"], "Brass checks");  // multiplied: colour kept
  EXPECT_EQ(brass["QW_MATERIAL_ALBEDO_COLOR"], json::array({0.8, 0.6, 0.2}));
  EXPECT_EQ(brass["QW_MATERIAL_REFLECTANCE_SHADER"]["link"], "Brass scratches");
  EXPECT_NEAR(brass["QW_MATERIAL_REFLECTANCE_STRENGTH"].get<double>(), 0.8, 1e-7);
  EXPECT_EQ(brass["QW_MATERIAL_ROUGHNESS"], 0.25);
  const json& slate = byName["Slate"]["parameters"];
  EXPECT_EQ(slate["QW_MATERIAL_ALBEDO_COLOR"], json::array({1.0, 1.0, 1.0}));  // replaced by its texture
  EXPECT_EQ(slate["QW_MATERIAL_NORMAL_FLIP_Y"], true);
  EXPECT_EQ(byName["Paint"]["parameters"]["QW_MATERIAL_TRANSPARENCY_SHADER"]["link"], "Paint alpha");
  // Every tag names a material present by that name: a missing name would make a null entry whose
  // name does not match.
  for (const json& o : after["objects"])
    for (const json& t : o.value("tags", json::array())) EXPECT_EQ(byName[t["material"]]["name"], t["material"]);
  // Readable without the host's numbers: the command by name, the step in words, the
  // converted materials by name.
  EXPECT_EQ(text(dir / "command.txt"),
            "Command 1037722 0 (CONVERT QUARTZWICK<>C4D MATERIALS)\n"
            "Undo step: 'Texture' changed, 'Brass' added, 'Texture' changed, 'Slate' added, 'Texture' changed, "
            "'Paint' added, 'Brass' deleted, 'Slate' deleted, 'Paint' deleted\n");
  expectScenesLoadBack(dir);
}

// What a person sees on standard error while a command runs: the run, then the files
// written, each a phase with its time, before the summary.
TEST_F(e2eCommand, ARunReportsTheCommandAndTheFilesItWroteAsPhases) {
  const fs::path click = out("click.json");
  // A move and a tick, played while the About command's dialog is open.
  qwtest::writeFile(click, R"({"space": "screen", "events": [{"type": "move", "x": 700, "y": 400}, {"type": "tick"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string ran, wrote;
  } const cases[] = {
      {{"command", "1037722", (fs::path(QW_SOURCE_DIR) / "examples" / "convert.json").string()},
       "qwhost: command run: 1037722 (CONVERT QUARTZWICK<>C4D MATERIALS) (",
       "qwhost: wrote before.json, after.json, undone.json, redone.json, command.txt, undo.txt ("},
      {{"command", "1037723", "--screen", "1920x1080", "--script", click.string()},
       "qwhost: command run: 1037723 (ABOUT), 1 dialog, 2 events played (",
       "qwhost: wrote before.json, after.json, undone.json, redone.json, command.txt, undo.txt, dialog_1037723.txt, "
       "dialog_1037723_area1.png, dialog_1037723_area1_001.png ("},
  };
  for (const Case& c : cases) {
    const fs::path dir = out(("phases_" + c.args[1]).c_str());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", dir.string()});
    ASSERT_EQ(run(args), 0) << text(work_.path() / "log.txt");
    const std::string printed = text(work_.path() / "log.txt");
    // Each line is searched at a line start; the summary must name exactly as many files as dir
    // now holds.
    const size_t ran = printed.find("\n" + c.ran), wrote = printed.find("\n" + c.wrote),
                 summary = printed.find("\nqwhost: wrote " + std::to_string(std::distance(fs::directory_iterator(dir), fs::directory_iterator())) + " files into ");
    EXPECT_NE(ran, std::string::npos) << printed;
    EXPECT_NE(wrote, std::string::npos) << printed;
    // Order: the run line, then the files line, then the summary.
    EXPECT_LT(ran, wrote) << printed;
    EXPECT_LT(wrote, summary) << printed;
  }
}

// Without delete the document holds two materials of each converted name, and their
// shaders' names repeat too: the tags and links still reach the converted ones.
TEST_F(e2eCommand, ConversionWithoutDeleteWritesScenesThatLoadBack) {
  conversionOptions(true, false);
  const fs::path dir = out("keep");
  ASSERT_EQ(convert(dir), 0) << text(work_.path() / "log.txt");
  const json after = json::parse(text(dir / "after.json"));
  // Seven materials, three more than the deleting run leaves.
  ASSERT_EQ(after["materials"].size(), 7u);
  std::map<std::string, json> byKey;
  // Names repeat, so materials are keyed by their key field; a tag whose material is an object
  // carries both a key and a link.
  for (const json& m : after["materials"])
    if (m.contains("key")) byKey[m["key"]] = m;
  for (const json& o : after["objects"])
    for (const json& t : o.value("tags", json::array()))
      if (t["material"].is_object()) {
        const json& m = byKey[t["material"]["key"]];
        EXPECT_EQ(m["name"], t["material"]["link"]);
        EXPECT_EQ(m["type"], "QUARTZWICK MATERIAL") << "the tag moved to the converted material";
      }
  expectScenesLoadBack(dir);
}

TEST_F(e2eCommand, TheOptionsDialogStoresTheOptionsAndOkConverts) {
  const fs::path script = out("options.json"), dir = out("options");
  // The two boxes are checked and then 1016 is pressed, with delete stored as true for the next
  // run.
  qwtest::writeFile(script, R"({"events": [{"type": "check", "id": 1014, "value": true},
                                           {"type": "check", "id": 1012, "value": true},
                                           {"type": "press", "id": 1016}]})");
  ASSERT_EQ(run({"command", "1037722", (fs::path(QW_SOURCE_DIR) / "examples" / "convert.json").string(), "--options",
                 "--script", script.string(), "--screen", "1280x800", "--out", dir.string()}),
            0)
      << text(work_.path() / "log.txt");
  const std::string layout = text(dir / "dialog_1037722.txt");
  // The layout must begin with the dialog's line, marked closed after the press.
  EXPECT_EQ(layout.rfind("Dialog \"QW Conversion Options\" plug-in 1037722 at 540, 325 size 200 x 150 (closed)\n", 0), 0u)
      << layout;
  EXPECT_NE(layout.find("Checkbox 1014 \"Delete Materials once Converted\" flags 56 size 200 x 0: on"), std::string::npos);
  // Stored for the next run, and used by this one: three converted, the sources gone.
  const json world = json::parse(text(settings_.path() / "world_settings.json"));
  // The stored world settings carry delete as true, as the script checked it.
  EXPECT_NE(world.dump().find(R"({"bool":true,"id":1014})"), std::string::npos) << world.dump();
  const json after = json::parse(text(dir / "after.json"));
  int converted = 0;
  for (const json& m : after["materials"]) converted += m["type"] == "QUARTZWICK MATERIAL";
  EXPECT_EQ(converted, 3);
  EXPECT_EQ(after["materials"].size(), 4u);
  expectScenesLoadBack(dir);
}

TEST_F(e2eCommand, TheAboutBoxIsCentredAndAClickOnTheBugPillOnlyRecordsItsAddress) {
  const fs::path script = out("click.json"), dir = out("about");
  // The second pill ("REPORT A BUG") lies about 50 pixels right and 48 down of the box's corner.
  qwtest::writeFile(script, R"({"space": "screen", "events": [{"type": "move", "x": 760, "y": 438}, {"type": "tick"},
                                 {"type": "down", "x": 760, "y": 438}, {"type": "up", "x": 760, "y": 438},
                                 {"type": "tick"}]})");
  ASSERT_EQ(run({"command", "1037723", "--screen", "1920x1080", "--script", script.string(), "--out", dir.string()}), 0)
      << text(work_.path() / "log.txt");
  const std::string seen = text(dir / "command.txt");
  // Opened centred: (1920 - 500) / 2 = 710 and (1080 - 300) / 2 = 390.
  EXPECT_NE(seen.find("DialogOpen 1037723 710 390 500 300 QuartzWick About\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Cursor 19\n"), std::string::npos) << seen;
  // The click must not close the box, and must record exactly one web address.
  EXPECT_EQ(seen.find("DialogClose"), std::string::npos) << seen;
  const size_t first = seen.find("WebAddress ");
  ASSERT_NE(first, std::string::npos) << seen;
  EXPECT_EQ(seen.find("WebAddress ", first + 1), std::string::npos) << seen;
  EXPECT_NE(seen.find("bug-report", first), std::string::npos) << seen;
  // The area's picture: the splash with the red close box at its top right.
  hk::Bitmap* picture = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(picture->Load(hk::Filename((dir / "dialog_1037723_area1.png").string())), hk::IMAGERESULT_OK);
  EXPECT_EQ(picture->GetBw(), 500);
  unsigned char c[3] = {0, 0, 0};
  // The pixel six in from the top right of the 500-wide picture shows the close box's red.
  picture->GetPixelCnt(494, 6, 1, c, hk::PIXELFORMAT_RGB_U8);
  EXPECT_EQ(std::vector<int>(c, c + 3), (std::vector<int>{155, 0, 0}));
  hk::Bitmap::Free(picture);
}

TEST_F(e2eCommand, TheBugReportAsksAndRecordsTheFormOnlyOnYes) {
  for (const char* answer : {"yes", "no"}) {
    const fs::path dir = out(answer);
    ASSERT_EQ(run({"command", "1037724", "--out", dir.string(), "--answer", answer}), 0);
    const std::string seen = text(dir / "command.txt");
    EXPECT_NE(seen.find(std::string("MessageBox [yes/no question] Would you like to open the online bug reporting "
                                    "form? -> ") + answer),
              std::string::npos)
        << seen;
    // A web address is recorded only on yes; either answer leaves the document unchanged.
    EXPECT_EQ(seen.find("WebAddress https://") != std::string::npos, answer == std::string("yes")) << seen;
    EXPECT_EQ(text(dir / "before.json"), text(dir / "after.json"));
  }
  // An unknown command id exits with status 2.
  EXPECT_EQ(run({"command", "12", "--out", out("none").string()}), 2);
}

TEST_F(e2eCommand, AWrittenSceneLoadsAndWritesAsTheSameFile) {
  for (const char* example : {"basic.json", "materials.json", "post.json", "sky.json", "convert.json"}) {
    const fs::path first = out("first"), second = out("second");
    // A command that leaves the document alone: the bug report, declined.
    ASSERT_EQ(run({"command", "1037724", (fs::path(QW_SOURCE_DIR) / "examples" / example).string(), "--out",
                   first.string(), "--answer", "no"}),
              0)
        << example << text(work_.path() / "log.txt");
    // The second run loads the first run's written scene; equal files show that writing, loading
    // and writing again is stable.
    ASSERT_EQ(run({"command", "1037724", (first / "before.json").string(), "--out", second.string(), "--answer", "no"}),
              0)
        << example << text(work_.path() / "log.txt");
    EXPECT_EQ(text(second / "before.json"), text(first / "before.json")) << example;
  }
}

TEST_F(e2eCommand, MenusPrintTheQuartzWickSubMenusAndInfoListsTheCommandsLast) {
  ASSERT_EQ(run({"menus"}), 0);
  const std::string menus = text(work_.path() / "log.txt");
  // Indentation shows nesting: the command entries sit inside the plug-in's sub-menu.
  EXPECT_NE(menus.find("    QUARTZWICK (plug-in)\n      PLUGIN_CMD_1033832 (QUARTZWICK SKY)\n"), std::string::npos) << menus;
  EXPECT_NE(menus.find("        PLUGIN_CMD_1037722 (CONVERT QUARTZWICK<>C4D MATERIALS)\n"), std::string::npos);
  ASSERT_EQ(run({"info"}), 0);
  const std::string info = text(work_.path() / "log.txt");
  // Info must list these commands in this order, with the console section directly after them.
  const std::string commands = "command 1037720 QUARTZWICK MATERIAL\ncommand 1037721 QUARTZWICK SKY MATERIAL\n"
                               "command 1037722 CONVERT QUARTZWICK<>C4D MATERIALS\ncommand 1037724 REPORT A BUG\n"
                               "command 1037723 ABOUT\nconsole:\n";
  EXPECT_NE(info.find(commands), std::string::npos) << info;
}

}  // namespace
