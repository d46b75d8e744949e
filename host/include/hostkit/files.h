// Files written aside and renamed into place, so that a reader meets the old file or the
// new one whole, never half of one, and two writers never share a temporary.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "hostkit/base.h"

namespace hk {

// Which file a name stood for when it was asked: the same file while all of these agree
// (a file written again, given another time or replaced no longer is).
struct FileIdentity {
  unsigned long long device = 0, inode = 0, size = 0;
  long long seconds = 0, nanoseconds = 0;  // the modification time
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && seconds == o.seconds &&
           nanoseconds == o.nanoseconds;
  }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};
HK_API FileIdentity IdentityOf(const struct stat& st);
// The identity of the regular file `path` names now (a symbolic link followed only with
// `followLink`); none for anything else.
HK_API std::optional<FileIdentity> RegularFileIdentity(const std::string& path, bool followLink = false);

// A hidden name beside `file` (so that the rename stays on one disk), unique to this
// process and this call: ".NAME.qwhost-PID-SERIAL".
HK_API std::string AsideName(const std::string& file);
// The process that made the aside name `name` (a bare file name, no folder); 0 when the
// name is not one AsideName makes.
HK_API pid_t AsideOwner(const std::string& name);
// Removes the aside files in `folder` (of the file named `of` there only, when given) that
// a process which is gone left behind (one that ended while it wrote). Those of live
// processes, and every other file, stay.
HK_API void RemoveAbandonedAsides(const std::string& folder, const std::string& of = {});
// Writes `bytes` under an aside name of `file` and renames it over `file`. Over a regular
// file, the new one takes its mode, and its owner and group as far as the system lets this
// process give them (what it refuses never opens the file to more people); a new file has
// the default mode. Empty when written; else the system's reason, after "cannot write into
// <folder>: " when the aside file cannot be made there, and the aside file is gone. Every
// write and the close are checked; the data is not synced to the disk.
HK_API std::string WriteAside(const std::string& file, const std::string& bytes);
// The same with the aside name made beforehand (by AsideName), for a writer that may ask for
// no memory by then: 0 when written, else the system's error number. `mode`: the new file's
// permissions, less the process's umask.
HK_API int WriteAsideAs(const char* aside, const char* file, const std::string& bytes, mode_t mode = 0666);

namespace testing {
// Where OpenToRead has got to when its hook is called.
enum class OpenToReadStage {
  Checked,  // the path's type was asked; it is about to be opened
  Opened,   // opened and asked again on the descriptor; about to be answered
};
// Called by OpenToRead at each stage with the path, so that a test can swap what the path
// names there. An empty function: none (ResetHost clears it).
HK_API void HookOpenToRead(std::function<void(const std::string& path, OpenToReadStage stage)> hook);
}  // namespace testing

}  // namespace hk
