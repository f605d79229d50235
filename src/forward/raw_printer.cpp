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
#include "forward/printer_uri.h"

namespace tp {

namespace {

using Steady = std::chrono::steady_clock;

constexpr uint16_t kRawPort = 9100;
constexpr size_t kChunk = 256 * 1024;

Result<uint16_t> parsePortText(std::string_view addr, std::string_view p) {
  unsigned v = 0;
  if (p.empty() || p.size() > 5) return Error(fmt::format("raw address {}: invalid port", quote(addr)), ErrorKind::Invalid);
  for (char c : p) {
    if (c < '0' || c > '9') return Error(fmt::format("raw address {}: invalid port", quote(addr)), ErrorKind::Invalid);
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return Error(fmt::format("raw address {}: invalid port", quote(addr)), ErrorKind::Invalid);
  return static_cast<uint16_t>(v);
}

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

Result<std::pair<std::string, uint16_t>> rawDialAddress(std::string_view addr) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos)
      return Error(fmt::format("raw address {}: missing ']'", quote(addr)), ErrorKind::Invalid);
    std::string host(addr.substr(1, close - 1));
    std::string_view tail = addr.substr(close + 1);
    if (tail.empty()) return std::pair{host, kRawPort};
    if (tail[0] != ':') return Error(fmt::format("raw address {}: invalid port", quote(addr)), ErrorKind::Invalid);
    auto port = parsePortText(addr, tail.substr(1));
    if (!port) return port.error();
    return std::pair{host, *port};
  }
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return std::pair{std::string(addr), kRawPort};
  if (addr.find(':', colon + 1) != std::string_view::npos) return std::pair{std::string(addr), kRawPort};
  auto port = parsePortText(addr, addr.substr(colon + 1));
  if (!port) return port.error();
  return std::pair{std::string(addr.substr(0, colon)), *port};
}

Status RawPrinter::cancel(std::stop_token, int) { return Error("raw printing cannot cancel a job already sent"); }

Result<JobStateInfo> RawPrinter::jobState(std::stop_token, int) {
  return Error("raw printing cannot report job state");
}

Result<int> RawPrinter::send(std::stop_token st, const SendJob& job) {
  auto target = rawDialAddress(addr_);
  if (!target) return target.error();
  const auto& [host, port] = *target;
  UniqueFd doc(::open(job.documentPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (doc.fd() < 0) return Error::fromErrno(errno, "open " + job.documentPath);

  auto conn = dialTcp(st, host, port, limits_.rawConnect);
  if (!conn) return conn.error();
  const int fd = conn->fd();
  const std::string shown = formatHostPort(host, port);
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
    ssize_t got = ::read(doc.fd(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read " + job.documentPath);
    }
    if (got == 0) break;
    size_t off = 0;
    while (off < static_cast<size_t>(got)) {
      ssize_t n = ::send(fd, buf.data() + off, static_cast<size_t>(got) - off, MSG_NOSIGNAL);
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
