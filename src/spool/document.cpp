#include "spool/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace tp {
namespace {

// A document kept on disk as it came in.
class PlainDocument : public DocumentReader {
 public:
  PlainDocument(UniqueFd fd, int64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}

  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error::fromErrno(errno, "read " + path_);
    }
  }
  int64_t size() const override { return size_; }
  Status rewind() override {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return Error::fromErrno(errno, "seek " + path_);
    return {};
  }

 private:
  UniqueFd fd_;
  int64_t size_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<DocumentReader>> openDocument(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, "open " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) < 0) return Error::fromErrno(errno, "stat " + path);
  return std::unique_ptr<DocumentReader>(std::make_unique<PlainDocument>(std::move(fd), info.st_size, path));
}

}  // namespace tp
