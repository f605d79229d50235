// File descriptors: the one owner of an open descriptor and the one write
// loop. Any thread; the calls block as the descriptor does.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tp {

// Owns one file descriptor (a file, a folder or a socket); closes it when
// destroyed or replaced. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and returns close(2)'s result (0, or -1 with errno set), so
  // that a writer sees a late write error; closing none returns 0.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of bytes to fd, again after EINTR and short writes. A failure
// is "write <what>: <reason>" with the errno kept.
Status writeAll(int fd, std::string_view bytes, const std::string& what);

}  // namespace tp
