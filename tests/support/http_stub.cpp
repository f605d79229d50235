/*
 * Serves HTTP on one background thread: start() binds and listens, then starts loop(), which
 * accepts a connection and passes it to serve() to read one request, ask the handler and write the
 * answer. Connections are taken one after another, so a slow handler holds up the next client. The
 * recorded requests are shared with the test's thread under mu_. The destructor wakes the loop
 * through an eventfd and joins the thread before it closes the descriptors the loop uses.
 */
#include "support/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"

namespace tp::test {

namespace {

constexpr int kIoTimeoutMs = 10000;

// Reads more bytes into buf; false at the end, on an error or a time-out.
bool readMore(int fd, std::string& buf) {
  // The limit is for one wait, not for the whole request: each read that brings bytes starts it
  // anew.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A send may take only part of the data, hence off. With MSG_NOSIGNAL a client that has gone
    // gives an error here instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Ensures buf holds at least n bytes from pos.
bool need(int fd, std::string& buf, size_t pos, size_t n) {
  // Bytes that came along with the head count too: with pos 40, n 10 and 45 bytes in buf, it reads
  // on until there are 50.
  while (buf.size() < pos + n)
    if (!readMore(fd, buf)) return false;
  return true;
}

}  // namespace

Result<std::unique_ptr<HttpStub>> HttpStub::start(const std::string& address, Handler handler, uint16_t port) {
  // On an early return below, the destructor closes what was opened so far; descriptors not yet
  // made are still -1.
  std::unique_ptr<HttpStub> s(new HttpStub());
  s->handler_ = std::move(handler);
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return Error::fromErrno(errno, "socket");
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return Error("http stub: bad address " + address);
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return Error::fromErrno(errno, "bind " + address);
  if (::listen(s->listenFd_, 16) < 0) return Error::fromErrno(errno, "listen");
  // With port 0 the kernel picks the port, so the real one is read back from the socket.
  socklen_t len = sizeof sa;
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  s->port_ = ntohs(sa.sin_port);
  s->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakeFd_ < 0) return Error::fromErrno(errno, "eventfd");
  // Started last, because loop() uses the descriptors and the handler without a lock. The raw
  // pointer stays valid since the destructor joins the thread.
  s->thread_ = std::thread([p = s.get()] { p->loop(); });
  return s;
}

HttpStub::~HttpStub() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<HttpStub::Request> HttpStub::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void HttpStub::loop() {
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    // Checked before the listening socket, so a stop wins over a client that is waiting.
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serve(c);
    ::close(c);
  }
}

void HttpStub::serve(int fd) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(fd, buf)) return;
  Request req;
  std::string head = buf.substr(0, end);
  size_t pos = end + 4;
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // In "POST /ipp/print HTTP/1.1" the spaces are at 4 and 15, so the target starts at 5 and is 10
  // long.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // lineEnd is the line break before the header being read. A header that comes twice keeps its
  // later value.
  while (lineEnd != std::string::npos) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos)
      req.headers[asciiLower(line.substr(0, colon))] = std::string(trimSpace(line.substr(colon + 1)));
    lineEnd = next;
  }
  if (asciiLower(req.headers["expect"]) == "100-continue" && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  if (asciiLower(req.headers["transfer-encoding"]) == "chunked") {
    for (;;) {
      size_t crlf;
      while ((crlf = buf.find("\r\n", pos)) == std::string::npos)
        if (!readMore(fd, buf)) return;
      // Chunk sizes are hexadecimal, and parsing stops at the first other character: "1a;x=1"
      // gives 26.
      size_t size = std::strtoul(buf.substr(pos, crlf - pos).c_str(), nullptr, 16);
      pos = crlf + 2;
      // The 2 is for the line break that follows the chunk's data.
      if (!need(fd, buf, pos, size + 2)) return;
      req.body.append(buf, pos, size);
      pos += size + 2;
      if (size == 0) break;
    }
  } else if (req.headers.count("content-length")) {
    size_t size = std::strtoull(req.headers["content-length"].c_str(), nullptr, 10);
    if (!need(fd, buf, pos, size)) return;
    req.body = buf.substr(pos, size);
  }
  Response resp = handler_(req);
  {
    // Recorded before the answer goes out, so a client that has its answer finds its request in
    // requests(). The handler ran without the lock and may call requests() itself.
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(req));
  }
  if (resp.drop) {
    // A reset instead of an answer: the client sees the peer go away.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // loop() closes the socket next, and the zero linger time turns that close into a reset.
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\nContent-Type: " +
                    resp.contentType + "\r\nContent-Length: " + std::to_string(resp.body.size()) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "\r\n" + resp.body;
  sendAll(fd, out);
}

}  // namespace tp::test
