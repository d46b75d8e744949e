// The runner's commands; main.cpp only hands them the command line.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace hk {
class Bitmap;
}

namespace qw {

class RunFiles;

// Exit statuses of the runner.
enum : int {
  EXIT_OK = 0,
  EXIT_FAILED = 1,  // the plug-in could not be loaded, or a file could not be written
  EXIT_USAGE = 2,   // bad command line or bad scene file
};

// `qwhost info [--plugin PATH]`; args are the words after "info".
int runInfo(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
            std::ostream& err);

// `qwhost render SCENE --out DIR [--plugin PATH] [--width N] [--height N] [--threads 0-256]`;
// args are the words after "render". Writes viewport.png/.exr and the final render
// final.png/.exr.
int runRender(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
              std::ostream& err);

// The whole command line (args[0] is the command word, not the program name). The
// commands that write files report their work on `err` (app/report.h); `terminal`: `err`
// is a terminal, where the final render shows a progress bar.
int runQwhost(const std::vector<std::string>& args, const std::string& defaultPlugin, std::ostream& out,
              std::ostream& err, bool terminal = false);

// Every command's usage line.
void printUsage(std::ostream& out);

// A linear float image as its 8-bit sRGB picture `png` and its float `exr`; false with the
// file and the cause in `why` when one cannot be written, and then neither is there.
bool writeImages(const hk::Bitmap& frame, const std::filesystem::path& png, const std::filesystem::path& exr,
                 std::string* why);
// The same as part of a run's files (app/output.h), in place once the run places them.
bool writeImages(const hk::Bitmap& frame, const std::filesystem::path& png, const std::filesystem::path& exr,
                 RunFiles& files, std::string* why);

}  // namespace qw
