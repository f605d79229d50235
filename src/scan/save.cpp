// Safe file names and saving scans into a folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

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

// Writes all of data to fd, syncs and closes it. On failure the file at
// path is removed: a partial scan would only be a corrupt duplicate of the
// one the copier sends again.
Status writeWhole(int fd, const std::string& path, std::string_view data) {
  auto fail = [&](int e, const char* op) {
    ::close(fd);
    ::unlink(path.c_str());
    return Error::fromErrno(e, fmt::format("{} {}", op, path));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno, "sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Error::fromErrno(e, fmt::format("close {}", path));
  }
  return okStatus();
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
    int fd = -1;
    std::string path;
    for (int n = 1; n <= kMaxNumber; ++n) {
      path = joinPath(folder, savedName(stamp, name, n));
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return Error::fromErrno(errno, fmt::format("open {}", path));
    if (auto st = writeWhole(fd, path, f.data); !st) return st;
  }
  return syncDir(folder);
}

}  // namespace tp
