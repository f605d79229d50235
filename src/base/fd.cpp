/*
 * Closes an owned descriptor once, and writes a whole buffer through as many write calls as it
 * takes.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace tp {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // The member becomes -1 before the system call, so even after a failed close the destructor
  // doesn't close the same number again.
  return ::close(std::exchange(fd_, -1));
}

Status writeAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write " + what);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tp
