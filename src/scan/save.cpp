// Safe file names and saving scans into a folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/media_types.h"
#include "scan/scan.h"

namespace tp {

namespace {

// Numbered names are tried up to this count before giving up.
constexpr int kMaxNumber = 10000;

bool unsafeChar(char c) {
  return static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

// Writes data to a fresh hidden file in folder (".scan.tmp-" and random
// letters, mode 0644 from the start) and syncs it; the path of the written
// file. Errors name `what`, the scan's own name; on failure nothing is left.
Result<std::string> writeHidden(const std::string& folder, std::string_view data, const std::string& what) {
  auto tmp = createTempBeside(joinPath(folder, ".scan"), 0644);
  if (!tmp) return tmp.error();
  Status st = writeAll(tmp->fd.get(), data, what);
  if (st && ::fsync(tmp->fd.get()) != 0) st = Error::fromErrno(errno, "sync " + what);
  if (tmp->fd.close() != 0 && st) st = Error::fromErrno(errno, "close " + what);
  if (!st) {
    ::unlink(tmp->path.c_str());
    return st.error();
  }
  return std::move(tmp->path);
}

// Whether link(2) failed because the file system has no hard links (a FAT
// or SMB mount) rather than for the name.
bool noHardLinks(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }

// Gives the written file `tmp` the name `path` unless that name is taken
// (false, errno EEXIST; tmp stays). A hard link never replaces a file;
// where the file system has none, the name is claimed by an empty file made
// only if nothing has it, which the written file then replaces in one step.
bool placeAs(const std::string& tmp, const std::string& path) {
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  if (!noHardLinks(errno)) return false;
  UniqueFd claim(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!claim.valid()) return false;
  claim.close();
  if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
  const int e = errno;
  ::unlink(path.c_str());
  errno = e;
  return false;
}

// s without its end past max bytes, cut before a UTF-8 character that
// would be split.
std::string_view cutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// "<stamp> <base><ext>" or "<stamp> <base> (n)<ext>", the base cut so that
// the whole fits a file name; an extension too long to leave room for a
// base counts as part of the base.
std::string savedName(const std::string& stamp, const std::string& name, int n) {
  std::string number = n == 1 ? std::string() : fmt::format(" ({})", n);
  std::string_view ext = fileExtension(name);
  size_t fixed = stamp.size() + 1 + number.size();
  if (fixed + ext.size() + 1 > kMaxFileName) ext = {};
  std::string_view base = std::string_view(name).substr(0, name.size() - ext.size());
  base = cutUtf8(base, kMaxFileName - fixed - ext.size());
  return fmt::format("{} {}{}{}", stamp, base, number, ext);
}

}  // namespace

std::string shortenName(std::string_view name, size_t max) {
  if (name.size() <= max) return std::string(name);
  std::string_view ext = fileExtension(name);
  if (ext.size() > kMaxExtension || ext.size() >= max) ext = {};
  std::string_view base = name.substr(0, name.size() - ext.size());
  return std::string(cutUtf8(base, max - ext.size())) + std::string(ext);
}

std::string safeName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) s.erase(0, 2);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  for (char& c : s) {
    if (unsafeChar(c)) c = '_';
  }
  if (s.empty() || s == "." || s == "..") return "scan";
  return shortenName(s);
}

std::string scanStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

Status saveScans(const std::string& folder, const std::vector<ScanFile>& files, std::time_t t) {
  if (auto st = makeDirs(folder, 0755); !st) return st;
  const std::string stamp = scanStamp(t);
  for (const ScanFile& f : files) {
    const std::string name = safeName(f.name);
    // Written whole and synced before it gets its name: a crash or a full
    // disk never leaves a partial scan under a scan's name.
    auto tmp = writeHidden(folder, f.data, joinPath(folder, savedName(stamp, name, 1)));
    if (!tmp) return tmp.error();
    std::string path;
    bool placed = false;
    for (int n = 1; n <= kMaxNumber && !placed; ++n) {
      path = joinPath(folder, savedName(stamp, name, n));
      placed = placeAs(*tmp, path);
      if (!placed && errno != EEXIST) break;
    }
    if (!placed) {
      Error e = Error::fromErrno(errno, fmt::format("save {}", path));
      ::unlink(tmp->c_str());
      return e;
    }
  }
  return syncDir(folder);
}

}  // namespace tp
