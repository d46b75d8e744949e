// What the runner tells a person while it works, on standard error whether or not that
// is a terminal: one line per phase with its time, and at the end a summary (the files
// written with their sizes, the console's warnings, the materials that found no sky, the
// total time). A progress bar only where standard error is a terminal; quiet keeps only
// errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace hk {
class Document;
}

namespace qw {

class Report {
 public:
  // `terminal`: `err` is a terminal, where a bar may redraw its line.
  Report(std::ostream& err, bool terminal, bool quiet);
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // The report of the command being run (the runner runs one command per process), so
  // that every step can name its phase without being handed the report; null outside one.
  static Report* active();

  // A phase begins; `what` says what is being built ("drawing the viewport"), the words
  // a message uses when the memory runs out.
  void begin(const std::string& what);
  const std::string& doing() const { return doing_; }
  // The phase is done: "qwhost: LINE (1.2 s)", timed from its begin().
  void done(const std::string& line);
  // The same with the time it took given: a phase that another one interrupts counts
  // only its own time, so that the phases add up to the total.
  void done(const std::string& line, std::chrono::steady_clock::duration spent);
  // The bar of a long phase (`fraction` 0..1, whole percents); nothing where no person
  // watches or with quiet. The phase's done() ends the bar's line.
  void progress(const std::string& what, double fraction);
  // The folder the command writes into, and each file it placed there (by name): the
  // summary lists those, and no other file that changed in the folder meanwhile.
  void outputFolder(const std::filesystem::path& folder);
  void placed(const std::filesystem::path& name);
  // A file an earlier run placed in the folder that this run removed (by name): the
  // summary says on one line those the run did not write again.
  void removed(const std::filesystem::path& name);
  // The line of the files removed, once: by the summary, or as soon as a run that placed
  // its files fails (`failing`), before its failure line; that one also with quiet, since
  // the folder changed although the run failed.
  void sayRemoved(bool failing = false);
  // Notes the document's materials that found no sky (see report.cpp).
  void checkSkies(hk::Document* doc);
  // The summary, once the command has ended.
  void summary();
  // The files the command placed, by name.
  std::vector<std::filesystem::path> filesWritten() const;

 private:
  std::ostream& err_;
  bool terminal_, quiet_;
  std::chrono::steady_clock::time_point started_, phaseStarted_;
  std::string doing_;
  int barPercent_ = -1;
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> placed_, removed_;
  bool removedSaid_ = false;
  std::vector<std::string> noSky_;
};

// "2.4 MB", "830 KB", "512 bytes".
std::string sizeText(std::uintmax_t bytes);

}  // namespace qw
