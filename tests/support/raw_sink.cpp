/*
 * A TCP listener that takes in what clients send, served by one background thread around poll. The
 * socket is listening before the thread starts, so clients can connect as soon as start() returns.
 * Open connections belong to the thread alone; a connection's bytes move to finished_, under the
 * mutex, when it ends. The destructor wakes the thread through an eventfd and joins it before
 * closing the descriptors that it polls.
 */
#include "support/raw_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace tp::test {

Result<std::unique_ptr<RawSink>> RawSink::start(const std::string& address, uint16_t port, Mode mode) {
  std::unique_ptr<RawSink> s(new RawSink());
  s->mode_ = mode;
  // Non-blocking, so that accept4 cannot hang when a client has gone between poll and accept.
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listenFd_ < 0) return Error::fromErrno(errno, "socket");
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (mode == Mode::NeverRead) {
    // Small buffers, inherited by accepted sockets, so the sender stalls soon.
    int small = 4096;
    ::setsockopt(s->listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return Error("raw sink: bad address " + address);
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return Error::fromErrno(errno, "bind " + address);
  if (::listen(s->listenFd_, 16) < 0) return Error::fromErrno(errno, "listen");
  // With port 0 the kernel chooses one; this reads back the real number.
  socklen_t len = sizeof sa;
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  s->port_ = ntohs(sa.sin_port);
  s->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakeFd_ < 0) return Error::fromErrno(errno, "eventfd");
  // The thread keeps a plain pointer. It stays valid because the object does not move with its
  // unique_ptr and the destructor joins the thread.
  s->thread_ = std::thread([p = s.get()] { p->loop(); });
  return s;
}

RawSink::~RawSink() {
  // Not joinable when start() failed before the thread existed; then there are just descriptors to
  // close.
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<std::string> RawSink::finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

size_t RawSink::finishedCount() const {
  std::lock_guard lk(mu_);
  return finished_.size();
}

void RawSink::loop() {
  std::map<int, std::string> open;  // fd -> bytes so far
  std::vector<int> idle;            // NeverRead connections, held open
  std::vector<char> buf(1 << 20);
  for (;;) {
    // Rebuilt each round: slots 0 and 1 are fixed and connections begin at 2. Idle connections are
    // left out, as their unread data would wake poll every time.
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (auto& [fd, _] : open) fds.push_back({fd, POLLIN, 0});
    // After a timeout or EINTR the revents fields are zero, so the round does nothing.
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        accepted_++;
        if (mode_ == Mode::NeverRead)
          idle.push_back(c);
        else
          open.emplace(c, std::string());
      }
    }
    for (size_t i = 2; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      bool ended = false;
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          bytes_ += static_cast<uint64_t>(n);
          // Other modes count the bytes without storing them, so an ended connection adds an empty
          // string to finished_.
          if (mode_ == Mode::Keep) open[fd].append(buf.data(), static_cast<size_t>(n));
          continue;
        }
        // Nothing more to read for now; the next poll reports the socket again when there is.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        ended = true;  // end of stream or a broken connection
        break;
      }
      if (ended) {
        {
          std::lock_guard lk(mu_);
          finished_.push_back(std::move(open[fd]));
        }
        // Must go before the descriptor number is reused, since emplace would keep the old entry.
        open.erase(fd);
        ::close(fd);
      }
    }
  }
  // Connections still open at the end are closed without entering finished_.
  for (auto& [fd, _] : open) ::close(fd);
  for (int fd : idle) ::close(fd);
}

}  // namespace tp::test
