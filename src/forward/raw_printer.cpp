#include "forward/raw_printer.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "forward/net.h"
#include "spool/document.h"
#include "uri/uri.h"

namespace tp {

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;

// Milliseconds to wait in one poll: at most until the deadline and at most
// one stop-check slice.
int pollMillis(Steady::time_point deadline) {
  auto left = std::min<Duration>(deadline - Steady::now(), kStopCheckSlice);
  return std::max(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

// Discards whatever the machine sent back (status bytes): data left unread
// when the socket closes would make the kernel reset the connection and
// drop what the machine has not taken yet.
void drainInput(int fd) {
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

Status RawPrinter::Cancel(std::stop_token, int) { return Error("raw printing cannot cancel a job already sent"); }

Result<JobStateInfo> RawPrinter::JobState(std::stop_token, int) {
  return Error("raw printing cannot report job state");
}

Result<int> RawPrinter::Send(std::stop_token st, const SendJob& job) {
  auto opened = openDocument(job.documentPath);
  if (!opened) return opened.error();
  DocumentReader& doc = **opened;

  auto conn = dialTcp(st, host_, port_, limits_.rawConnect);
  if (!conn) return conn.error();
  const int fd = conn->get();
  const std::string shown = formatHostPort(host_, port_);
  const auto deadline = Steady::now() + limits_.request;
  auto writeError = [&](const std::string& why, ErrorKind kind = ErrorKind::Generic) {
    return Error(fmt::format("write tcp {}: {}", shown, why), kind);
  };
  // Waits until fd is ready for events; an error when the deadline passes,
  // the stop signal is raised or the connection fails.
  auto await = [&](short events) -> Status {
    for (;;) {
      if (st.stop_requested()) return writeError("operation cancelled", ErrorKind::Cancelled);
      if (Steady::now() >= deadline) return writeError("i/o timeout", ErrorKind::Timeout);
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, pollMillis(deadline));
      if (n < 0 && errno != EINTR) return Error::fromErrno(errno, "write tcp " + shown);
      if (n > 0) return okStatus();
    }
  };

  std::vector<char> buf(kChunk);
  for (;;) {
    auto read = doc.readView(buf.data(), buf.size());
    if (!read) return read.error();
    const std::string_view got = *read;
    if (got.empty()) break;
    size_t off = 0;
    while (off < got.size()) {
      ssize_t n = ::send(fd, got.data() + off, got.size() - off, MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::fromErrno(errno, "write tcp " + shown);
      if (auto s = await(POLLOUT); !s) return s.error();
    }
  }

  // Everything is queued: end our side and wait until the machine has taken
  // every byte, so that closing cannot lose the end of the document.
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    drainInput(fd);
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) < 0 || queued == 0) break;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
      return Error::fromErrno(err, "write tcp " + shown);
    if (st.stop_requested()) return writeError("operation cancelled", ErrorKind::Cancelled);
    if (Steady::now() >= deadline) return writeError("i/o timeout", ErrorKind::Timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, pollMillis(deadline))));
  }
  return 0;
}

}  // namespace tp
