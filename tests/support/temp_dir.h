// A temporary folder owned by a test: made under /tmp, removed with
// everything in it when the owner goes (kept when TP_KEEP_TEMP is set, for
// looking at a failed run).
#pragma once

#include <string>

namespace tp::test {

class TempDir {
 public:
  // Makes /tmp/tp-<tag>-XXXXXX; the process ends when that fails.
  explicit TempDir(const std::string& tag = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes bytes to path (created or truncated, mode 0644). Aborts the
// process on failure: a test cannot go on without its fixture.
void writeFile(const std::string& path, const std::string& bytes);
// The whole file, or "" when it cannot be read.
std::string readFileOrEmpty(const std::string& path);

}  // namespace tp::test
