#include "hostkit/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace hk {
namespace {

constexpr const char kAsideMark[] = ".qwhost-";
std::atomic<unsigned long> g_asideSerial{0};

// The whole number `digits` spells, when it is one from 1 to the largest pid; else 0.
pid_t wholePid(const std::string& digits) {
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const unsigned long long n = std::stoull(digits);
  return n >= 1 && n <= unsigned(std::numeric_limits<pid_t>::max()) ? pid_t(n) : 0;
}

// Gives the open file `fd` the owner, group and mode of `was`, the owner and group as far
// as the system lets this process give them. The owner goes first, since a change of
// owner clears the set-id bits. What the system refuses never opens the file to more
// people: a set-id bit goes with an owner or group not kept, and a group not kept has the
// rights others had.
int takeOwnerAndMode(int fd, const struct stat& was) {
  if (::fchown(fd, was.st_uid, was.st_gid) != 0) ::fchown(fd, uid_t(-1), was.st_gid);
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  mode_t mode = was.st_mode & 07777;
  if (now.st_uid != was.st_uid) mode &= ~S_ISUID;
  if (now.st_gid != was.st_gid) mode = (mode & ~(S_ISGID | S_IRWXG)) | ((mode & S_IRWXO) << 3);
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

// Writes `bytes` under `aside` and renames it over `file`; with `was`, the file it
// replaces, the new one takes that file's owner, group and mode. *made: whether the aside
// file was made.
int writeAside(const char* aside, const char* file, const std::string& bytes, mode_t mode, const struct stat* was,
               bool* made) {
  const int fd = ::open(aside, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (made) *made = fd >= 0;
  if (fd < 0) return errno;
  int error = 0;
  for (std::size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else if (n == 0) error = EIO;
    else done += std::size_t(n);
  }
  if (error == 0 && was) error = takeOwnerAndMode(fd, *was);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(aside, file) == 0) return 0;
  if (error == 0) error = errno;
  ::unlink(aside);
  return error;
}

}  // namespace

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_nsec)};
}

std::optional<FileIdentity> RegularFileIdentity(const std::string& path, bool followLink) {
  struct stat st {};
  if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return IdentityOf(st);
}

std::string AsideName(const std::string& file) {
  const std::filesystem::path path(file);
  return (path.parent_path() / ("." + path.filename().string() + kAsideMark + std::to_string(getpid()) + "-" +
                                std::to_string(g_asideSerial++)))
      .string();
}

pid_t AsideOwner(const std::string& name) {
  const std::size_t mark = name.rfind(kAsideMark);
  if (name.empty() || name[0] != '.' || mark == std::string::npos || mark == 0) return 0;
  const std::size_t from = mark + sizeof(kAsideMark) - 1, dash = name.find('-', from);
  if (dash == std::string::npos) return 0;
  const std::string serial = name.substr(dash + 1);
  if (serial.empty() || serial.find_first_not_of("0123456789") != std::string::npos) return 0;
  return wholePid(name.substr(from, dash - from));
}

void RemoveAbandonedAsides(const std::string& folder, const std::string& of) {
  const std::string prefix = of.empty() ? std::string() : "." + of + kAsideMark;
  // Listed with the system's calls: the library's listing ends the process when it cannot
  // have the memory it asks for.
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!listing) return;
  try {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (!prefix.empty()) {
        if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size()) continue;
        // Only that file's own asides: another file's name may hold the mark too.
        if (name.find(kAsideMark, prefix.size()) != std::string::npos) continue;
      }
      // One that cannot be removed is no file of anyone's set and hides nothing: it is
      // left to a later call.
      // Only a regular file of this user's: in a shared folder, another user's file is
      // theirs whatever its name.
      const pid_t owner = AsideOwner(name);
      struct stat st {};
      if (owner != 0 && owner != getpid() && ::kill(owner, 0) != 0 && errno == ESRCH &&
          ::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_uid == ::geteuid())
        ::unlinkat(::dirfd(listing), name.c_str(), 0);
    }
  } catch (...) {
    ::closedir(listing);
    throw;
  }
  ::closedir(listing);
}

int WriteAsideAs(const char* aside, const char* file, const std::string& bytes, mode_t mode) {
  return writeAside(aside, file, bytes, mode, nullptr, nullptr);
}

std::string WriteAside(const std::string& file, const std::string& bytes) {
  const std::string aside = AsideName(file);
  // The file it replaces, when that is a file; made only for its owner until it has that
  // file's mode, so that a private file's text is never open to others meanwhile.
  struct stat was {};
  const bool replacing = ::lstat(file.c_str(), &was) == 0 && S_ISREG(was.st_mode);
  bool made = false;
  const int error =
      writeAside(aside.c_str(), file.c_str(), bytes, replacing ? 0600 : 0666, replacing ? &was : nullptr, &made);
  if (error == 0) return {};
  if (made) return std::strerror(error);
  const std::string folder = std::filesystem::path(file).parent_path().string();
  return "cannot write into " + (folder.empty() ? std::string(".") : folder) + ": " + std::strerror(error);
}

}  // namespace hk
