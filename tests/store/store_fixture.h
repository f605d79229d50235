// Helpers shared by the store's tests: a private temporary spool folder and
// small file utilities.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <map>
#include <string>

#include "store/journal.h"

namespace tp::testing {

// A fresh folder under the system's temporary folder, deleted with all its
// content when the owner goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tp-store-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The jobs as the disk holds them now (the snapshot and its journal), by
// id; empty when nothing can be read.
inline std::map<int64_t, Job> onDisk(const std::string& dir) {
  auto loaded = journalJobFile(dir)->load();
  return loaded ? std::move(loaded->jobs) : std::map<int64_t, Job>{};
}

inline std::string fixturePath(const std::string& name) { return std::string(TP_STORE_FIXTURES) + "/" + name; }

}  // namespace tp::testing
