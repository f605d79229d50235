// The installation folder as root leaves it for the service: root's
// program in a folder the service's group may add files to, with the
// sticky bit so that the service replaces only files it owns (never the
// program root runs), and the service's own files given to its user.
//
// Root works in a folder another user could change: every step goes
// through descriptors opened without following links, so that a link or a
// folder swapped in between two steps is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "setup/setup.h"

namespace tp {

namespace {

constexpr mode_t kFolderMode = S_ISVTX | 0775;
constexpr int kMaxDepth = 8;  // spool/docs/... is two deep

// The files of the installation folder that the service writes; a folder
// among them is given with all it holds.
constexpr const char* kServiceFiles[] = {"tarnwey-print.json", "portal.json", "portal-state.json",
                                         "site.key",           "spool.key",   "tls.crt",
                                         "tls.key",            "spool"};

// Why a folder is unsafe for root to install into, or nullopt. The
// service's own group may write it only with the sticky bit, as
// prepareInstallDir leaves it.
std::optional<std::string> unsafeFolder(const struct stat& st, const ServiceAccount& account) {
  const std::string mode = fmt::format("mode {:04o}", st.st_mode & 07777);
  if (S_ISLNK(st.st_mode)) return std::string("is a symbolic link; name the folder itself");
  if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
  if (st.st_uid != ::geteuid())
    return fmt::format("belongs to user {}, who could change the program root installs there; give it to root "
                       "(chown root)",
                       st.st_uid);
  if (st.st_mode & S_IWOTH) return "is writable by every user (" + mode + "); take that right away (chmod o-w)";
  if ((st.st_mode & S_IWGRP) && !(st.st_gid == account.gid && (st.st_mode & S_ISVTX)))
    return fmt::format("is writable by group {} ({}); take that right away (chmod g-w)", st.st_gid, mode);
  return std::nullopt;
}

Error refused(const std::string& dir, const std::string& why) {
  return Error("the installation folder " + quote(dir) + " " + why, ErrorKind::Invalid);
}

// Gives name (in the folder dirFd, at path) to the account when this user
// owns it and, for a file, it has no other name (a hard link to a file
// elsewhere is not given away); a folder with what it holds. Links and
// special files are left alone.
Status give(int dirFd, const std::string& name, const std::string& path, const ServiceAccount& account, int depth) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Error::fromErrno(errno, "stat " + path);
  }
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return {};
  UniqueFd fd(::openat(dirFd, name.c_str(),
                       (folder ? O_RDONLY | O_DIRECTORY : O_PATH) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "open " + path);
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode) != folder) return {};  // swapped since the look
  if (st.st_uid == ::geteuid() && (folder || st.st_nlink == 1) &&
      ::fchownat(fd.get(), "", account.uid, account.gid, AT_EMPTY_PATH) != 0)
    return Error::fromErrno(errno, "chown " + path);
  if (!folder || depth >= kMaxDepth) return {};

  UniqueFd listFd(::dup(fd.get()));
  if (!listFd.valid()) return Error::fromErrno(errno, "open " + path);
  DIR* list = ::fdopendir(listFd.get());
  if (!list) return Error::fromErrno(errno, "open " + path);
  listFd.release();
  Status out;
  while (dirent* e = ::readdir(list)) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    out = give(fd.get(), entry, joinPath(path, entry), account, depth + 1);
    if (!out) break;
  }
  ::closedir(list);
  return out;
}

}  // namespace

Status checkInstallDir(const std::string& dir, const ServiceAccount& account) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::fromErrno(errno, "stat " + dir);
  }
  if (auto why = unsafeFolder(st, account)) return refused(dir, *why);
  return {};
}

Status prepareInstallDir(const std::string& dir, const ServiceAccount& account) {
  if (Status st = checkInstallDir(dir, account); !st) return st;
  if (Status st = makeDirs(dir, 0755); !st) return st;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return refused(dir, "is a symbolic link; name the folder itself");
    return Error::fromErrno(errno, "open " + dir);
  }
  // Looked at again through the descriptor: what was checked is what is
  // changed.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat " + dir);
  if (auto why = unsafeFolder(st, account)) return refused(dir, *why);
  if (::fchown(fd.get(), static_cast<uid_t>(-1), account.gid) != 0) return Error::fromErrno(errno, "chown " + dir);
  if (::fchmod(fd.get(), kFolderMode) != 0) return Error::fromErrno(errno, "chmod " + dir);
  return {};
}

Status grantServiceFiles(const std::string& dir, const ServiceAccount& account) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "open " + dir);
  for (const char* name : kServiceFiles)
    if (Status st = give(fd.get(), name, joinPath(dir, name), account, 0); !st) return st;
  return {};
}

}  // namespace tp
