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

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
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

// Empties the folder (made when missing): what one input left there is
// gone before the next one starts. Aborts when it cannot.
inline void emptyFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec || !std::filesystem::create_directories(dir, ec) || ec) std::abort();
}

}  // namespace tp::fuzz
