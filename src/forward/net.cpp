/*
 * Opens a TCP connection to a host name or address, giving up at a deadline or when a stop is
 * requested. dialTcp resolves the host and tries the addresses in the resolver's order until one
 * connects. Each connect is non-blocking, and awaitConnect waits for it in short slices so that a
 * stop request is noticed. All addresses share one deadline, and the error of the last one tried
 * is reported.
 */
#include "forward/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "uri/uri.h"

namespace tp {

namespace {

using Steady = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Waits for a non-blocking connect on fd to finish. Returns 0 when it
// connected, an errno value when it failed, ETIMEDOUT when the deadline
// passed and ECANCELED when the stop signal was raised.
int awaitConnect(std::stop_token& st, int fd, Steady::time_point deadline) {
  for (;;) {
    if (st.stop_requested()) return ECANCELED;
    auto left = deadline - Steady::now();
    if (left <= Duration::zero()) return ETIMEDOUT;
    auto slice = std::min<Duration>(left, kStopCheckSlice);
    // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and make the loop
    // spin until the deadline.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      // A signal only interrupts the wait; the next round works out the remaining time afresh.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // The socket also becomes ready when the connect failed, so the outcome has to be read from
    // SO_ERROR; 0 means connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
  }
}

}  // namespace

Result<Socket> dialTcp(std::stop_token st, const std::string& host, uint16_t port, Duration limit) {
  const std::string target = formatHostPort(host, port);
  auto fail = [&](const std::string& why, ErrorKind kind = ErrorKind::Generic) {
    return Error(fmt::format("dial tcp {}: {}", target, why), kind);
  };
  // Taken before the look-up, so time spent resolving shortens what is left for connecting.
  auto deadline = Steady::now() + limit;
  if (st.stop_requested()) return fail("operation cancelled", ErrorKind::Cancelled);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
    // AI_ADDRCONFIG hides loopback-only families on hosts without another
    // interface; ask again without it before giving up.
    hints.ai_flags = AI_NUMERICSERV;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  }
  if (rc != 0) {
    // For EAI_SYSTEM the actual reason is in errno; the other codes have their own text.
    std::string why = rc == EAI_SYSTEM ? Error::fromErrno(errno).message() : asciiLower(gai_strerror(rc));
    return fail(fmt::format("lookup {}: {}", host, why));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  Error last = fail("no address");
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.valid()) {
      last = Error::fromErrno(errno, fmt::format("dial tcp {}: socket", target));
      continue;
    }
    int err = 0;
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) < 0) {
      err = errno;
      // Any other errno is an immediate failure and needs no waiting.
      if (err == EINPROGRESS) err = awaitConnect(st, s.get(), deadline);
    }
    if (err == 0) {
      int one = 1;
      setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The socket is still non-blocking when the caller receives it.
      return s;
    }
    if (err == ECANCELED) return fail("operation cancelled", ErrorKind::Cancelled);
    // ETIMEDOUT can also come from the kernel for this one address; with time remaining it counts
    // as an ordinary failure and the next address is tried.
    if (err == ETIMEDOUT && Steady::now() >= deadline) return fail("i/o timeout", ErrorKind::Timeout);
    last = Error::fromErrno(err, fmt::format("dial tcp {}: connect", target));
    if (Steady::now() >= deadline) break;
  }
  return last;
}

}  // namespace tp
