// What a run may write, remove and hold in its output folder: the folder check and
// lock, the record of the files runs placed there, the files of one run and their
// temporaries, and the wait of ending signals while names are given.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

namespace qw {

struct Options;

// Why files cannot be written into `folder` (made with its parents when missing);
// empty when they can. Asked before any work, so a long render never ends unwritten.
std::string outputFolderProblem(const std::filesystem::path& folder);
// EXIT_OK when files can be written into --out (made when missing); else one line on `err`
// and EXIT_FAILED. Asked before any work, so a long run never ends unwritten. `names`:
// files the command writes whatever its scene holds; another user's file under one of
// them, or a file the run reads (the input script, --input), stops the run here.
int checkOutputFolder(const Options& o, std::ostream& err, const std::vector<std::string>& names = {});
// The cause of a failed write in plain words, from the system's error number (ENOMEM
// also for an allocation that threw): out of memory, no space, no permission; other
// numbers as the system words them.
std::string writeFailureCause(int error);

// Takes `folder` (made when missing, each folder the run made known for its end) for a
// run of `command`: EXIT_OK, else one line on `err` and EXIT_FAILED; a folder that
// another run holds is left as it is, and one that holds another user's record, or
// another user's file under one of `names`, too. The run holds it until it ends. It keeps
// a hidden record there of the files it placed and the command that placed each; once
// the run's files are in place, each file an earlier run of the same command placed goes,
// if it is still the file that was placed, this run did not write it and does not read it.
// A file no record names stays whatever its name, and so does every file of another
// user. Hidden temporaries of runs whose process is gone go at once.
int beginOutputRun(const std::filesystem::path& folder, const std::string& command,
                   const std::vector<std::string>& names, std::ostream& err);
// A file the run reads (its scene, its input script, a file its scene names), with what
// it is ("the scene this run reads"): the run never writes over nor removes it. EXIT_OK,
// else, when it stands under one of the names given to beginOutputRun, one line on `err`
// and EXIT_FAILED.
int keepFileRead(const std::filesystem::path& file, const std::string& what, std::ostream& err);
// The file whose write ran out of memory on the way to its failure line, when that line
// could not be made (empty: none); for the runner's last line.
const char* fileOutOfMemory();
// Forgets the file noted by fileOutOfMemory, as a command begins.
void forgetOutOfMemory();
// The run lets its folder go; a failed run takes the folders it made and put nothing in
// with it, as does a run that an ending signal ends before it placed anything.
void endOutputRun(bool succeeded);

// The files one run writes. Each is written as a file without a name in its own folder
// where the file system allows it (else under a hidden temporary name beside it) and is
// only given its real name when the run has done all its work and places them, so a run
// that fails or is ended by a signal before leaves the folder as it found it: no part of
// a file, no part of the set, nothing removed. Files that are not placed are removed as
// it goes (also when running out of memory unwinds the run).
class RunFiles {
 public:
  RunFiles() = default;
  ~RunFiles();
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  // Writes `file` through `writer`, which is handed the path to write and answers true
  // when it wrote all. False with "cannot write FILE: CAUSE" in *why; false at once while
  // an ending signal waits, so the run unwinds and the signal ends it. May be called from
  // several threads at once.
  bool write(const std::filesystem::path& file, const std::function<bool(const std::string&)>& writer, std::string* why);
  // Text written whole (a record, a scene file).
  bool writeText(const std::filesystem::path& file, const std::string& text, std::string* why);
  // Gives every file written its real name; false with the cause in *why. Every name is
  // checked first (a folder in the way, another user's file, a file the run reads), and
  // a name that cannot be given takes back those given: every real name then holds what
  // it held before. In a run's output folder the files placed are recorded and the earlier
  // files of the run's command go; a removal that fails is the cause (the files stay
  // placed, and the report knows what did go).
  bool place(std::string* why);

 private:
  struct Pending {
    std::filesystem::path file, temporary;  // temporary: empty while the file has no name
    int fd = -1;                            // the file without a name, open until placed
  };
  // Ending signals wait while the run holds files under hidden names, until it fails (at
  // its next write, or as the final render stops) or they are in place.
  void releaseEndingSignalsHeld();
  std::mutex mutex_;
  std::vector<Pending> pending_;
  bool holdsEndingSignals_ = false;
};

// Signals that end a run (SIGTERM, SIGINT, SIGHUP, SIGQUIT) wait while a hold is on,
// and end the run as the last hold is let go; without one they end it at once.
// Installed by the folder check, before the run's first write.
void deferEndingSignals();
void holdEndingSignals();
void releaseEndingSignals();
// Whether an ending signal waits for a hold to end.
bool endingSignalWaits();
// The same as a flag that long work polls (the final render's stop).
const std::atomic<bool>& endingSignalWaiting();
// Ending signals wait while one is alive.
struct EndingSignalsWait {
  EndingSignalsWait() { holdEndingSignals(); }
  ~EndingSignalsWait() { releaseEndingSignals(); }
  EndingSignalsWait(const EndingSignalsWait&) = delete;
  EndingSignalsWait& operator=(const EndingSignalsWait&) = delete;
};

}  // namespace qw
