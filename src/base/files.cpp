/*
 * Reads files whole, makes folders and puts new content in place by way of a temporary file in the
 * same folder. Both writers take one path: createTempBeside opens an empty file, writeAll fills
 * it, fsync and close settle it, and only then does a rename or a hard link give it its final
 * name, with syncDir last. Failures travel back as values built from errno.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/random.h"

namespace tp {

Status syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "open " + dir);
  if (::fsync(fd.get()) != 0) return Error::fromErrno(errno, "sync " + dir);
  return {};
}

Result<TempFile> createTempBeside(const std::string& path, mode_t mode) {
  // A name taken by another writer (or planted) is skipped, never opened.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmp = path + ".tmp-" + randomToken(6);
    // Group and other bits wait for fchmod: with mode 0644 the file starts as 0600 at most.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return Error::fromErrno(errno, "open " + tmp);
    }
    // The umask may have narrowed the mode; it is set whole while the file
    // is still empty (created no wider than owner-only until then).
    if (::fchmod(fd.get(), mode) != 0) {
      // Built before the unlink, which may overwrite errno.
      Error e = Error::fromErrno(errno, "chmod " + tmp);
      ::unlink(tmp.c_str());
      return e;
    }
    return TempFile{std::move(fd), std::move(tmp)};
  }
  return Error::fromErrno(EEXIST, "open " + path + ".tmp-*");
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  auto tmp = createTempBeside(path, mode);
  if (!tmp) return tmp.error();
  Status st = writeAll(tmp->fd.get(), bytes, tmp->path);
  if (st && ::fsync(tmp->fd.get()) != 0) st = Error::fromErrno(errno, "sync " + tmp->path);
  // Closed even after a failure, but its error counts only if nothing failed earlier, so the first
  // cause is reported.
  if (tmp->fd.close() != 0 && st) st = Error::fromErrno(errno, "close " + tmp->path);
  if (st && ::rename(tmp->path.c_str(), path.c_str()) != 0)
    st = Error::fromErrno(errno, "rename " + tmp->path + " " + path);
  if (!st) {
    ::unlink(tmp->path.c_str());
    return st;
  }
  // The new content is already in place here; an error now means its durability is unknown, not
  // that path kept the old content.
  return syncDir(dirName(path));
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "open " + path);
  std::string out;
  struct stat st {};
  // The size is only a hint for reserve. The loop reads to the end, so a file that grows or
  // reports size 0 is still read whole.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t i = 0;
  // Each turn makes one longer prefix: "/a/b" gives "" (skipped), "/a", then "/a/b".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Error::fromErrno(errno, "mkdir " + cur);
  }
  // mkdir also reports EEXIST for a plain file, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno(errno, "mkdir " + path);
  if (!S_ISDIR(st.st_mode)) return Error::fromErrno(ENOTDIR, "mkdir " + path);
  return {};
}

std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

Status createFileExclusive(const std::string& path, std::string_view bytes, mode_t mode) {
  auto tmp = createTempBeside(path, mode);
  if (!tmp) return tmp.error();
  Status st = writeAll(tmp->fd.get(), bytes, tmp->path);
  if (st && ::fsync(tmp->fd.get()) != 0) st = Error::fromErrno(errno, "sync " + tmp->path);
  if (tmp->fd.close() != 0 && st) st = Error::fromErrno(errno, "close " + tmp->path);
  if (st && ::link(tmp->path.c_str(), path.c_str()) != 0) st = Error::fromErrno(errno, "link " + path);
  ::unlink(tmp->path.c_str());
  // The temporary name is gone either way; after a successful link the data lives on under path.
  if (!st) return st;
  return syncDir(dirName(path));
}

}  // namespace tp
