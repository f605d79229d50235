// The scratch folder of a fuzz target that writes files (a spool, a
// configuration cache): one folder per process, made on first use and
// removed with everything in it when the process ends normally.
//
// Where: under $TMPDIR when it is set (scripts/fuzz.sh points it at a
// scratch folder of its own, which it removes whatever the run did, a crash
// included), else under /dev/shm when that is a writable file system in
// memory, else under /tmp. In memory, the syncs to disk that every store
// change and every stored document make (fdatasync, the folder's fsync)
// cost next to nothing, so the targets go through the real files at
// thousands of inputs a second instead of waiting for a disk.
//
// Header only; for the fuzz targets alone. Not thread-safe: call it from
// the fuzzing thread.
#pragma once

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tp::fuzz {

// The folder scratch folders go in, as described above.
inline std::string scratchBase() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return "/tmp";
}

// <base>/<prefix>-XXXXXX, made on the first call; later calls return the
// same folder. Aborts when it cannot be made.
inline const std::string& scratchFolder(const char* prefix) {
  static std::string folder;
  if (!folder.empty()) return folder;
  std::string tmpl = scratchBase() + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  folder = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return folder;
}

// Empties the folder (made when missing), keeping the folders inside it
// (emptied too): what one input left there is gone before the next one
// starts, at the cost of reading a folder or two. Aborts when it cannot.
inline void emptyFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT && ::mkdir(dir.c_str(), 0700) == 0) return;
    std::abort();
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    const bool folder = e->d_type == DT_DIR ||
                        (e->d_type == DT_UNKNOWN && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (folder) {
      emptyFolder(path);
    } else if (::unlink(path.c_str()) != 0) {
      std::abort();
    }
  }
  ::closedir(d);
}

}  // namespace tp::fuzz
