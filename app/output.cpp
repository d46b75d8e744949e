#include "output.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>

#include "hostkit/files.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "report.h"
#include "runner.h"
#include "runner_steps.h"

namespace qw {

// The folder check.

namespace {

// File systems of the system's own that hold no files of a person's, by their magic
// number, for the line that says why a folder there takes none.
const struct {
  unsigned long magic;
  const char* name;
} kSystemFileSystems[] = {
    {PROC_SUPER_MAGIC, "the process file system (proc)"},
    {SYSFS_MAGIC, "the kernel's object file system (sysfs)"},
    {DEBUGFS_MAGIC, "the kernel's debug file system (debugfs)"},
    {CGROUP2_SUPER_MAGIC, "the control-group file system (cgroup2)"},
};

// Why a file cannot be made in the existing folder `folder`, from the number its making
// failed with: the system's file systems that hold no files say so by their name.
std::string cannotMake(const std::filesystem::path& folder, int error) {
  struct statfs disk {};
  if (statfs(folder.c_str(), &disk) == 0)
    for (const auto& fs : kSystemFileSystems)
      if (static_cast<unsigned long>(disk.f_type) == fs.magic)
        return folder.string() + ": a folder of " + fs.name + ", which takes no files";
  return folder.string() + ": " + writeFailureCause(error);
}

// A temporary's name: hidden, beside its file, unique to this process and this write.
std::filesystem::path temporaryName(const std::filesystem::path& file) { return hk::AsideName(file.string()); }

}  // namespace

// Why files cannot be written into `folder` (made with its parents when missing);
// empty when they can. Asked before any work, so a long render never ends unwritten.
std::string outputFolderProblem(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path existing = fs::absolute(folder, ec);
  if (ec) return ec.message();
  if (existing.native().size() >= PATH_MAX)
    return "the path is " + std::to_string(existing.native().size()) + " bytes long; the system takes at most " +
           std::to_string(PATH_MAX - 1);
  for (const fs::path& part : existing)
    if (part.native().size() > NAME_MAX)
      return "the name '" + part.native().substr(0, 16) + "...' is " + std::to_string(part.native().size()) +
             " bytes long; a file system takes at most " + std::to_string(NAME_MAX);
  // The nearest part of the path that is there: the folder itself, or where it will be
  // made. A part that is a symbolic link to nothing, or to a loop of links, can be
  // neither entered nor made.
  for (;;) {
    const fs::file_status status = fs::status(existing, ec);
    if (ec && ec.value() == ELOOP) return existing.string() + ": a loop of symbolic links";
    if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR) return existing.string() + ": " + ec.message();
    if (status.type() != fs::file_type::not_found || !existing.has_relative_path()) break;
    std::error_code le;
    if (fs::is_symlink(fs::symlink_status(existing, le))) {
      const fs::path target = fs::read_symlink(existing, le);
      return existing.string() + ": a symbolic link to " + (le ? std::string("nothing") : target.string()) +
             ", which is not there";
    }
    existing = existing.parent_path();
  }
  if (!fs::is_directory(existing, ec)) return existing.string() + " is not a folder";
  if (access(existing.c_str(), W_OK | X_OK) != 0) return cannotMake(existing, errno);
  // Permissions do not tell everything (a folder under /proc says it may be written):
  // a file is made there and removed, as the real writes will. Its name is a temporary's,
  // which a later run clears should this one be killed outright; other signals wait.
  const fs::path probe = temporaryName(existing / "qwhost-probe");
  const EndingSignalsWait wait;
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return cannotMake(existing, errno);
  const bool written = write(fd, "", 1) == 1;
  const int why = errno;
  close(fd);
  unlink(probe.c_str());
  if (!written) return cannotMake(existing, why);
  return {};
}

int checkOutputFolder(const Options& o, std::ostream& err, const std::vector<std::string>& names) {
  // Before the first write of any kind: a file-size limit then fails a write with its line.
  deferEndingSignals();
  const std::string problem = outputFolderProblem(o.out);
  if (problem.empty()) {
    if (const int status = beginOutputRun(o.out, commandBeingRun(), names, err); status != EXIT_OK) return status;
    if (!o.input.empty())
      if (const int status = keepFileRead(o.input, "the input script this run reads", err); status != EXIT_OK)
        return status;
    if (Report* r = Report::active()) r->outputFolder(o.out);
    return EXIT_OK;
  }
  err << "qwhost: " << hk::PrintableText("cannot write into the output folder " + o.out + ": " + problem) << "\n";
  return EXIT_FAILED;
}

std::string writeFailureCause(int error) {
  switch (error) {
    case ENOMEM: return "out of memory";
    case ENOSPC:
    case EDQUOT: return "no space left on the disk";
    case EACCES:
    case EPERM: return "no permission to write there";
    case EROFS: return "no permission to write there (a read-only file system)";
    case EFBIG: return "the file would be larger than the system allows";
    case ENOTDIR: return "a part of the path is not a folder";
    case EISDIR: return "a folder of that name is in the way";
    case EINTR: return "interrupted by a signal";
    case 0: return "the writer gave no reason";
    default: return std::generic_category().message(error);
  }
}

// The lines of a failed write or removal.

namespace {

// The file whose write ran out of memory before its failure line could be made: kept
// in place, for a line that needs no memory.
char g_outOfMemoryFile[PATH_MAX];
std::atomic<bool> g_outOfMemoryNoted{false};

void noteOutOfMemory(const std::filesystem::path& file) {
  bool noted = false;
  if (!g_outOfMemoryNoted.compare_exchange_strong(noted, true)) return;
  std::strncpy(g_outOfMemoryFile, file.c_str(), sizeof(g_outOfMemoryFile) - 1);
  g_outOfMemoryFile[sizeof(g_outOfMemoryFile) - 1] = '\0';
}

// "cannot write FILE: CAUSE", the cause `said`, else the system's number in words; when
// even that cannot be made, the file is noted for the runner's last line and the shortage
// goes on up.
void failureLine(const std::filesystem::path& file, int error, std::string* why, const char* said = nullptr) {
  try {
    *why = "cannot write " + file.string() + ": " + (said ? std::string(said) : writeFailureCause(error));
  } catch (const std::bad_alloc&) {
    noteOutOfMemory(file);
    throw;
  }
}

std::string removalCause(int error) {
  return error == EACCES || error == EPERM ? "no permission to remove it" : writeFailureCause(error);
}

// "cannot remove FILE: CAUSE", as failureLine does for writes.
void removalLine(const std::string& file, int error, std::string* why) {
  try {
    *why = "cannot remove " + file + ": " + removalCause(error);
  } catch (const std::bad_alloc&) {
    noteOutOfMemory(file);
    throw;
  }
}

}  // namespace

const char* fileOutOfMemory() { return g_outOfMemoryNoted.load() ? g_outOfMemoryFile : ""; }

void forgetOutOfMemory() { g_outOfMemoryNoted.store(false); }

// The record of the files runs placed, and the run that holds the folder.

namespace {

// The record of the files the runs placed in an output folder, hidden in it: one line a
// file, "DEVICE INODE SIZE SECONDS NANOSECONDS CHANGE-SECONDS CHANGE-NANOSECONDS COMMAND
// NAME", the numbers those of the file once in place, COMMAND the command word of the run
// that placed it: a run removes only files a run of its own command placed. The change
// time is the system's own: a link, a rename, a copy or a write sets it, so a file a
// person puts back under a name (a copy with its times kept, a link to a kept one) is
// never the file the run placed.
// Only a file the record names, and that is still that file, is an earlier run's. The
// record is the user's own, which nobody else may write (as a shell trusts its own
// files): any other names nothing, since another user could make it name anything.
// A record of an earlier heading names nothing either: it does not say which command
// placed its files.
constexpr const char kRecordName[] = ".qwhost-files";
constexpr const char kRecordHeading[] = "qwhost-files 3";
constexpr mode_t kRecordMode = 0600;
// A record larger than this is no record of ours.
constexpr off_t kMaxRecordSize = 16 << 20;
// The most a record line's seven numbers and their spaces take.
constexpr std::size_t kRecordNumbersLength = 7 * 21;

// A file as a run placed it, and the command whose run placed it.
struct Placed {
  hk::FileIdentity id;
  long long changeSeconds = 0, changeNanoseconds = 0;
  std::string command;
  // Whether `now` is still the file placed.
  bool sameFile(const Placed& now) const {
    return id == now.id && changeSeconds == now.changeSeconds && changeNanoseconds == now.changeNanoseconds;
  }
};
using Record = std::map<std::string, Placed>;

Placed placedOf(const struct stat& st) { return {hk::IdentityOf(st), st.st_ctim.tv_sec, st.st_ctim.tv_nsec, {}}; }

// `path` as it is now, when it is a regular file of the user who runs: a run removes no
// other.
std::optional<Placed> ownFile(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return std::nullopt;
  return placedOf(st);
}

// The record in `folder`; empty when there is none, or none that reads as ours.
Record readRecord(const std::filesystem::path& folder) {
  Record record;
  const std::filesystem::path path = folder / kRecordName;
  struct stat s {};
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return record;
  // Another user's file, one others may write, a link or a folder names nothing; it is
  // replaced when the run places its files.
  const bool ours =
      fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_uid == geteuid() && !(s.st_mode & (S_IWGRP | S_IWOTH));
  std::string text;
  if (ours && s.st_size <= kMaxRecordSize) {
    text.resize(std::size_t(s.st_size));
    std::size_t got = 0;
    for (ssize_t n = 0; got < text.size() && (n = read(fd, text.data() + got, text.size() - got)) > 0;)
      got += std::size_t(n);
    text.resize(got);
  }
  close(fd);
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kRecordHeading) return record;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Placed placed;
    hk::FileIdentity& id = placed.id;
    std::string name;
    if (!(fields >> id.device >> id.inode >> id.size >> id.seconds >> id.nanoseconds >> placed.changeSeconds >>
          placed.changeNanoseconds >> placed.command) ||
        fields.get() != ' ' || !std::getline(fields, name))
      continue;
    if (name.empty() || name == "." || name == ".." || name == kRecordName || name.find('/') != std::string::npos) continue;
    record[name] = placed;
  }
  return record;
}

// Appends the record's line of `name` to `text`, whose room was made beforehand (it asks
// for no memory then).
void appendRecordLine(std::string& text, const std::string& name, const Placed& p) {
  char numbers[kRecordNumbersLength + 1];
  std::snprintf(numbers, sizeof numbers, "%llu %llu %llu %lld %lld %lld %lld ", p.id.device, p.id.inode, p.id.size,
                p.id.seconds, p.id.nanoseconds, p.changeSeconds, p.changeNanoseconds);
  text += numbers;
  text += p.command;
  text += ' ';
  text += name;
  text += '\n';
}

// A file the run reads, and what it is, for the line that stops a run writing over it.
struct FileRead {
  dev_t device;
  ino_t inode;
  std::string what;
};

// The run whose files go into an output folder: it holds the folder (a lock the kernel
// lets go however the process ends), knows the files the record named when it began,
// the files it reads and the names it writes whatever its scene holds.
struct OutputRun {
  std::mutex mutex;
  bool active = false;
  int held = -1;  // the folder, open and locked
  std::filesystem::path folder;
  std::string command;  // the command word of the run
  std::vector<std::string> names;  // the names the command writes in any case
  Record earlier;  // what the record named when the run began
  std::vector<FileRead> read;  // the files the run reads, which it never writes over nor removes
};

OutputRun& outputRun() {
  static OutputRun run;
  return run;
}

// What the file under `file` is to the run, when it is one the run reads ("the scene this
// run reads"); null for any other.
const std::string* readByRun(const OutputRun& run, const std::filesystem::path& file) {
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) return nullptr;
  for (const FileRead& r : run.read)
    if (r.device == st.st_dev && r.inode == st.st_ino) return &r.what;
  return nullptr;
}

// "cannot write into the output folder FOLDER: FILE is WHAT; write into another folder".
std::string overFileRead(const OutputRun& run, const std::filesystem::path& file, const std::string& what) {
  return "cannot write into the output folder " + run.folder.string() + ": " + file.string() + " is " + what +
         "; write into another folder";
}

// The folders the run made for its output folder, for its end and for a signal that ends
// it before it placed anything: the path asked for, and the length of each folder made
// (each a part of that path, as the system made it: a link on the way is followed as it
// was then), kept where a signal handler may read them.
char g_madePath[PATH_MAX];
std::size_t g_madeLengths[PATH_MAX / 2];
std::atomic<int> g_madeCount{0};

// Makes `folder` and the folders above it that are missing, as the system finds them,
// noting each one made. 0, else the error number.
int makeFolders(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  g_madeCount.store(0);
  std::vector<fs::path> missing;  // the deepest first
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) break;
    if (!p.filename().empty()) missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (folder.native().size() >= sizeof g_madePath) return ENAMETOOLONG;
  std::strcpy(g_madePath, folder.c_str());
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    if (mkdir(p->c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;  // a part such as "a/..": there once the one above is
      return errno;
    }
    const int made = g_madeCount.load();
    g_madeLengths[made] = p->native().size();
    g_madeCount.store(made + 1);
  }
  return 0;
}

// Removes the folders the run made, the deepest first, while they are empty; safe in a
// signal handler.
void removeMadeFolders() {
  for (int i = g_madeCount.exchange(0) - 1; i >= 0; --i) {
    g_madePath[g_madeLengths[i]] = '\0';
    if (rmdir(g_madePath) != 0) break;
  }
}

// "cannot write into the output folder FOLDER: FILE belongs to another user", when `file`
// in the folder is not the user's own: a run neither writes over nor removes it.
bool sayOthersFile(const std::filesystem::path& folder, const std::string& name, std::ostream& err) {
  const std::filesystem::path file = folder / name;
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0 || st.st_uid == geteuid()) return false;
  err << "qwhost: cannot write into the output folder " << hk::PrintableText(folder.string()) << ": "
      << hk::PrintableText(file.string()) << " belongs to another user\n";
  return true;
}

}  // namespace

int beginOutputRun(const std::filesystem::path& folder, const std::string& command,
                   const std::vector<std::string>& names, std::ostream& err) {
  OutputRun& run = outputRun();
  std::lock_guard<std::mutex> lock(run.mutex);
  const auto cannot = [&](const std::string& why) {
    removeMadeFolders();
    err << "qwhost: cannot write into the output folder " << hk::PrintableText(folder.string()) << ": " << why << "\n";
    return EXIT_FAILED;
  };
  const int madeError = makeFolders(folder);
  if (madeError != 0) return cannot(writeFailureCause(madeError));
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder others may write but not read (mode 1733) takes files, but cannot be held.
  if (fd < 0)
    return cannot(errno == EACCES ? "no permission to read the folder, which a run holds while it writes there"
                                  : writeFailureCause(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    close(fd);
    removeMadeFolders();
    if (why == EWOULDBLOCK)
      err << "qwhost: another run is writing into the output folder " << hk::PrintableText(folder.string()) << "\n";
    else
      err << "qwhost: cannot hold the output folder " << hk::PrintableText(folder.string()) << " for this run: "
          << writeFailureCause(why) << "\n";
    return EXIT_FAILED;
  }
  // Another user's record, or another user's file under a name the run writes in any
  // case, stops it before any work; so does a folder where the record goes.
  const std::filesystem::path record = folder / kRecordName;
  struct stat st {};
  const bool recordBlocked = lstat(record.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  if (recordBlocked)
    err << "qwhost: cannot write " << hk::PrintableText(record.string()) << ": " << writeFailureCause(EISDIR) << "\n";
  if (recordBlocked || sayOthersFile(folder, kRecordName, err) ||
      std::any_of(names.begin(), names.end(), [&](const std::string& n) { return sayOthersFile(folder, n, err); })) {
    close(fd);
    return EXIT_FAILED;
  }
  run.active = true;
  run.held = fd;
  run.folder = folder;
  run.command = command;
  run.names = names;
  run.earlier = readRecord(folder);
  run.read.clear();
  // Temporaries of runs that ended while they wrote (killed outright) go now.
  hk::RemoveAbandonedAsides(folder.string());
  return EXIT_OK;
}

int keepFileRead(const std::filesystem::path& file, const std::string& what, std::ostream& err) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return EXIT_OK;
  OutputRun& run = outputRun();
  std::lock_guard<std::mutex> lock(run.mutex);
  run.read.push_back({st.st_dev, st.st_ino, what});
  if (!run.active) return EXIT_OK;
  for (const std::string& name : run.names) {
    const std::filesystem::path written = run.folder / name;
    struct stat there {};
    if (lstat(written.c_str(), &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino) {
      err << "qwhost: " << hk::PrintableText(overFileRead(run, written, what)) << "\n";
      return EXIT_FAILED;
    }
  }
  return EXIT_OK;
}

void endOutputRun(bool succeeded) {
  OutputRun& run = outputRun();
  std::lock_guard<std::mutex> lock(run.mutex);
  // Once the run placed its files the folders it made are its output's: no longer noted.
  if (!succeeded) removeMadeFolders();
  g_madeCount.store(0);
  if (run.held >= 0) close(run.held);
  run.held = -1;
  run.active = false;
  run.earlier.clear();
  run.names.clear();
  run.read.clear();
}

// Placing a run's files: what it changes in the folder's record.

namespace {

// Whether the run's record knows `file` (one written straight into its folder).
bool inRunFolder(const OutputRun& run, const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  return run.active && std::filesystem::equivalent(parent, run.folder, ec);
}

// What placing changes in the run's record once its names are given, made before the
// first is given so that nothing it does then asks for memory.
struct RunUpdate {
  bool recorded = false;  // the files go into the run's folder
  Record mine;            // the record's files: the run's, and the earlier ones that stay
  std::vector<Record::iterator> placing;  // the run's entries in `mine`, in its files' order
  struct Removal {
    std::string path;
    Placed placed;
    Record::iterator entry;  // in `mine`, until the file is gone
    bool removed;
  };
  std::vector<Removal> removals;  // the earlier files that go
  std::string record, aside, text;  // text: room for the record, written once all is known
};

// The run's record with the files of `names` (identities in `ids`), and what the earlier
// record named that is still as placed: files a run of another command placed, and files
// the run reads, stay recorded; the other files of the run's own command go.
RunUpdate prepareRunUpdate(const std::vector<std::filesystem::path>& names, const std::vector<hk::FileIdentity>& ids) {
  RunUpdate u;
  OutputRun& run = outputRun();
  std::lock_guard<std::mutex> lock(run.mutex);
  // A run that places no file at all still replaces the earlier set of its command.
  if (!run.active || (!names.empty() && !inRunFolder(run, names.front()))) return u;
  u.recorded = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto entry = u.mine.insert_or_assign(names[i].filename().string(), Placed{ids[i], 0, 0, run.command}).first;
    u.placing.push_back(entry);
  }
  for (const auto& [name, placed] : run.earlier) {
    if (u.mine.count(name)) continue;  // this run's now
    std::string path = (run.folder / name).string();
    const std::optional<Placed> now = ownFile(path.c_str());
    if (!now || !placed.sameFile(*now)) continue;  // gone, a person's now, or not this user's
    const auto entry = u.mine.emplace(name, placed).first;
    if (placed.command == run.command && !readByRun(run, path)) u.removals.push_back({std::move(path), placed, entry, false});
  }
  std::size_t size = std::strlen(kRecordHeading) + 1;
  for (const auto& entry : u.mine) size += kRecordNumbersLength + entry.second.command.size() + entry.first.size() + 2;
  u.text.reserve(size);
  u.record = (run.folder / kRecordName).string();
  u.aside = temporaryName(run.folder / kRecordName).string();
  return u;
}

// Once every name is given: the files are known as placed, the earlier files go, the
// record names what the run's files are now and the report lists them. A name that holds
// another file than the one written (a person's put there at once) is the person's, and
// the record leaves it out. False with the cause in *why (the record, or the first
// removal, that failed); the report then says what did go.
bool applyRunUpdate(RunUpdate& u, const std::vector<std::filesystem::path>& files, std::string* why) {
  if (!u.recorded) return true;
  OutputRun& run = outputRun();
  std::lock_guard<std::mutex> lock(run.mutex);
  g_madeCount.store(0);  // the folders made hold the run's files now
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    Placed& placed = u.placing[i]->second;
    if (lstat(files[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode) || hk::IdentityOf(st) != placed.id) {
      u.mine.erase(u.placing[i]);
      continue;
    }
    placed.changeSeconds = st.st_ctim.tv_sec;
    placed.changeNanoseconds = st.st_ctim.tv_nsec;
  }
  const std::string* failed = nullptr;
  int error = 0;
  for (RunUpdate::Removal& r : u.removals) {
    const std::optional<Placed> now = ownFile(r.path.c_str());
    if (now && r.placed.sameFile(*now)) {
      r.removed = unlink(r.path.c_str()) == 0;
      if (!r.removed && errno != ENOENT) {
        if (!failed) {
          failed = &r.path;
          error = errno;
        }
        continue;  // still there: still recorded
      }
    }
    u.mine.erase(r.entry);  // gone, or no longer the run's
  }
  u.text = kRecordHeading;
  u.text += '\n';
  for (const auto& [name, placed] : u.mine) appendRecordLine(u.text, name, placed);
  const int recordError = hk::WriteAsideAs(u.aside.c_str(), u.record.c_str(), u.text, kRecordMode);
  if (Report* report = Report::active()) {
    for (const auto& f : files) report->placed(f.filename());
    for (const RunUpdate::Removal& r : u.removals)
      if (r.removed) report->removed(std::filesystem::path(r.path).filename());
    if (recordError != 0 || failed) report->sayRemoved(true);
  }
  if (recordError != 0) {
    failureLine(u.record, recordError, why);
    return false;
  }
  if (failed) {
    removalLine(*failed, error, why);
    return false;
  }
  return true;
}

// Whether the file of one name cannot be given that name (a folder in the way, another
// user's file, a file the run reads): true with the line in *why.
bool nameTaken(const std::filesystem::path& file, std::string* why) {
  struct stat there {};
  if (lstat(file.c_str(), &there) != 0) return false;
  if (S_ISDIR(there.st_mode)) {
    failureLine(file, EISDIR, why);
    return true;
  }
  if (there.st_uid != geteuid()) {
    failureLine(file, EPERM, why, "it belongs to another user");
    return true;
  }
  OutputRun& run = outputRun();
  std::lock_guard<std::mutex> lock(run.mutex);
  if (const std::string* what = run.active ? readByRun(run, file) : nullptr) {
    *why = overFileRead(run, file, *what);
    return true;
  }
  return false;
}

// The run's record cannot be written when a folder stands under its name: the line in *why.
void recordBlocked(const RunUpdate& u, std::string* why) {
  struct stat st {};
  if (u.recorded && lstat(u.record.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) failureLine(u.record, EISDIR, why);
}

// The files of a run.

// Whether the disk that holds `folder` has no space left for a file (a writer that fails
// without a number may have met the end of the disk).
bool noSpaceLeft(const std::filesystem::path& folder) {
  struct statvfs disk {};
  return statvfs(folder.empty() ? "." : folder.c_str(), &disk) == 0 && disk.f_bavail == 0;
}

// Numbers a failed write leaves that some writers do not check (one that writes its
// last bytes at close may answer true although they never reached the disk).
bool lostWrite(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO; }

// Open files without a name one run keeps at most; the rest are written under hidden
// names, so that a run of many files (previews) needs few descriptors.
constexpr std::size_t kMaxUnnamedFiles = 64;

// Whether writers can reach an open file by a path (Linux's /proc/self/fd).
bool openFilesHavePaths() {
  static const bool have = access("/proc/self/fd", X_OK) == 0;
  return have;
}

std::string openFilePath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Test hooks, acting as a run places its files when their variable is set:
// QWHOST_TEST_RAISE_AT_RENAME raises SIGTERM as the first name is given, so that the wait
// of ending signals is what keeps the set whole; QWHOST_TEST_STOP_AFTER_RENAME stops the
// process (SIGSTOP) once every name is given, before they are recorded, so that a test
// can put a file of its own under one of them.
bool testHook(const char* variable) {
  const char* const value = std::getenv(variable);
  return value && *value;
}

}  // namespace

RunFiles::~RunFiles() {
  for (const Pending& p : pending_) {
    if (p.fd >= 0) close(p.fd);
    if (!p.temporary.empty()) unlink(p.temporary.c_str());
  }
  releaseEndingSignalsHeld();
}

void RunFiles::releaseEndingSignalsHeld() {
  if (holdsEndingSignals_) releaseEndingSignals();
  holdsEndingSignals_ = false;
}

bool RunFiles::write(const std::filesystem::path& file, const std::function<bool(const std::string&)>& writer,
                     std::string* why) {
  // A signal that came while the run holds hidden names fails it here, before more work,
  // so that its clean-up removes what it wrote and the signal ends the run as the hold ends.
  if (endingSignalWaits()) {
    failureLine(file, EINTR, why);
    return false;
  }
  int error = 0;
  bool listed = false;
  Pending made;
  try {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    bool unnamed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unnamed = openFilesHavePaths() &&
                std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) { return p.fd >= 0; }) <
                    std::ptrdiff_t(kMaxUnnamedFiles);
    }
    // Made here first, so that the folder's own refusal (no permission, a read-only disk)
    // keeps its number whatever the writer does with it.
    if (unnamed) {
      made.fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      // A file system that makes no file without a name: one with a hidden name.
      if (made.fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) error = errno;
    }
    if (made.fd < 0 && error == 0) {
      {
        // From the first hidden name on, ending signals wait for the run to fail or to
        // place its files.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!holdsEndingSignals_) holdEndingSignals();
        holdsEndingSignals_ = true;
      }
      made.temporary = temporaryName(file);
      const int fd = open(made.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        error = errno;
        made.temporary.clear();
      } else {
        close(fd);
      }
    }
    if (error == 0) {
      made.file = file;
      const std::string path = made.fd >= 0 ? openFilePath(made.fd) : made.temporary.string();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(made);
      }
      listed = true;
      // A writer that takes a failed allocation in and answers false leaves no number of
      // its own (and the EXR library clears errno as it unwinds): the failures are counted,
      // this thread's alone, since another write may run out of memory meanwhile.
      hk::CountAllocationFailures();
      const hk::AllocationWatch watch;
      errno = 0;
      const bool written = writer(path);
      error = watch.Failed() ? ENOMEM : errno;
      if (written && !lostWrite(error)) return true;
    }
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  if (listed) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
      return made.fd >= 0 ? p.fd == made.fd : p.temporary == made.temporary;
    });
    if (it != pending_.end()) pending_.erase(it);
  }
  if (made.fd >= 0) close(made.fd);
  if (!made.temporary.empty()) unlink(made.temporary.c_str());
  if (error == 0 && noSpaceLeft(file.parent_path())) error = ENOSPC;
  failureLine(file, error, why);
  return false;
}

bool RunFiles::writeText(const std::filesystem::path& file, const std::string& text, std::string* why) {
  return write(
      file,
      [&](const std::string& path) {
        std::ofstream o(path, std::ios::binary);
        o << text;
        o.close();
        return !o.fail();
      },
      why);
}

bool RunFiles::place(std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  const EndingSignalsWait wait;
  // Every name is checked before the first is given, and what each replaces is kept
  // (under a second name, hard-linked where the disk allows it) until all are given.
  // All the memory the naming needs is had first: from the first name given on, nothing
  // may fail half way for want of it.
  std::vector<std::filesystem::path> kept, names, files;
  std::vector<std::string> openPaths;
  std::vector<bool> moved;
  std::vector<hk::FileIdentity> ids;
  try {
    kept.resize(pending_.size());
    moved.resize(pending_.size(), false);
    names.reserve(pending_.size());
    files.reserve(pending_.size());
    openPaths.resize(pending_.size());
    ids.resize(pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      Pending& p = pending_[i];
      if (p.temporary.empty()) p.temporary = temporaryName(p.file);
      if (p.fd >= 0) openPaths[i] = openFilePath(p.fd);
      names.push_back(temporaryName(p.file));
      files.push_back(p.file);
    }
  } catch (const std::bad_alloc&) {
    // Nothing is in place yet: the run's first file is the one that cannot be written.
    if (!pending_.empty()) noteOutOfMemory(pending_.front().file);
    throw;
  }
  std::size_t failed = pending_.size(), given = 0;
  int error = 0;
  std::string taken;  // why a name cannot be given, when the system's number does not say it
  const auto going = [&] { return error == 0 && taken.empty(); };
  for (std::size_t i = 0; i < pending_.size() && going(); ++i) {
    Pending& p = pending_[i];
    if (p.fd >= 0) {
      if (linkat(AT_FDCWD, openPaths[i].c_str(), AT_FDCWD, p.temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        error = errno;
        p.temporary.clear();
      }
      close(p.fd);
      p.fd = -1;
    }
    // The file as the record will know it: a rename keeps all of this.
    struct stat written {};
    if (error == 0 && !nameTaken(p.file, &taken) && lstat(p.temporary.c_str(), &written) != 0) error = errno;
    if (going()) ids[i] = hk::IdentityOf(written);
    else failed = i;
  }
  RunUpdate update;
  try {
    if (going()) update = prepareRunUpdate(files, ids);
  } catch (const std::bad_alloc&) {
    if (!pending_.empty()) noteOutOfMemory(pending_.front().file);
    throw;
  }
  if (going()) recordBlocked(update, &taken);
  if (going() && testHook("QWHOST_TEST_RAISE_AT_RENAME")) std::raise(SIGTERM);
  for (std::size_t i = 0; i < pending_.size() && going(); ++i) {
    const Pending& p = pending_[i];
    struct stat there {};
    if (lstat(p.file.c_str(), &there) == 0) {
      kept[i] = std::move(names[i]);
      if (link(p.file.c_str(), kept[i].c_str()) != 0) {
        moved[i] = std::rename(p.file.c_str(), kept[i].c_str()) == 0;
        if (!moved[i]) kept[i].clear();  // the rename below fails as well, or replaces it whole
      }
    }
    if (std::rename(p.temporary.c_str(), p.file.c_str()) == 0) {
      ++given;
      continue;
    }
    error = errno;
    failed = i;
    if (moved[i]) std::rename(kept[i].c_str(), p.file.c_str());
    else if (!kept[i].empty()) unlink(kept[i].c_str());
  }
  if (!going()) {
    // The run places nothing: each name given holds again what it held before.
    for (std::size_t j = 0; j < given; ++j) {
      if (!kept[j].empty()) std::rename(kept[j].c_str(), pending_[j].file.c_str());
      else unlink(pending_[j].file.c_str());
    }
    for (std::size_t j = given; j < pending_.size(); ++j) {
      if (pending_[j].fd >= 0) close(pending_[j].fd);
      if (!pending_[j].temporary.empty()) unlink(pending_[j].temporary.c_str());
    }
    const std::filesystem::path file = error != 0 ? pending_[failed].file : std::filesystem::path();
    pending_.clear();
    releaseEndingSignalsHeld();
    if (error != 0) failureLine(file, error, why);
    else *why = std::move(taken);
    return false;
  }
  for (const auto& k : kept)
    if (!k.empty()) unlink(k.c_str());
  pending_.clear();
  releaseEndingSignalsHeld();
  if (testHook("QWHOST_TEST_STOP_AFTER_RENAME")) std::raise(SIGSTOP);
  return applyRunUpdate(update, files, why);
}

// The wait of ending signals.

namespace {

// Signals that end a run wait while a run gives its files their names, so that they stand
// whole or not at all, and while it holds files under hidden names, so that it leaves none
// behind: such a run fails at its next write (or its final render stops) rather than doing
// all its work first, and the signal takes effect as soon as the hold ends. One atomic word
// holds both halves of that agreement: the holds under way (low bits) and the signal that
// waits (high bits), so that a signal landing as the last hold ends is either seen by it
// or ends the process itself.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::uint32_t kHoldCount = 0xffff, kWaitingShift = 16;
std::atomic<std::uint32_t> g_signalHolds{0};
std::atomic<bool> g_signalWaiting{false};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler writes them");

// Ends the run by `signal`, as a failed run ends: the folders made for it go when it
// placed nothing.
void endBy(int signal) {
  removeMadeFolders();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

extern "C" void deferEnding(int signal) {
  std::uint32_t now = g_signalHolds.load();
  do {
    if ((now & kHoldCount) == 0) return endBy(signal);
  } while (!g_signalHolds.compare_exchange_weak(now, (now & kHoldCount) | (std::uint32_t(signal) << kWaitingShift)));
  g_signalWaiting.store(true);
}

}  // namespace

void holdEndingSignals() { g_signalHolds.fetch_add(1); }

void releaseEndingSignals() {
  const std::uint32_t was = g_signalHolds.fetch_sub(1);
  if ((was & kHoldCount) == 1 && (was >> kWaitingShift) != 0) endBy(int(was >> kWaitingShift));
}

bool endingSignalWaits() { return (g_signalHolds.load() >> kWaitingShift) != 0; }

const std::atomic<bool>& endingSignalWaiting() { return g_signalWaiting; }

void deferEndingSignals() {
  for (const int signal : kEndingSignals) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;  // one ignored stays so
    struct sigaction deferred {};
    deferred.sa_handler = deferEnding;
    sigemptyset(&deferred.sa_mask);
    deferred.sa_flags = SA_RESTART;
    sigaction(signal, &deferred, nullptr);
  }
  // A file beyond the size limit is a failed write with its cause, not the end of the process.
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace qw
