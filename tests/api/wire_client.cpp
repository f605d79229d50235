/*
 * Builds HTTP requests as plain text, sends them over a fresh loopback connection and turns the
 * bytes that come back into a WireReply. sendRaw collects input and hands the whole buffer to
 * parse after each read, until a reply with a Content-Length is complete, the server closes or the
 * time runs out. buildRequest asks the server to close, which is what ends a reply without a
 * length.
 */
#include "wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"

namespace tp::test {

std::string WireReply::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (asciiEqualFold(h.first, name)) return h.second;
  }
  return {};
}

// Tells a header sent with an empty value from one that is absent; header() gives "" for both.
bool WireReply::has(std::string_view name) const {
  for (const auto& h : headers) {
    if (asciiEqualFold(h.first, name)) return true;
  }
  return false;
}

namespace {

// Closes the socket on each of sendRaw's return paths. It must not be copied, or the same
// descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// final: the connection has ended, so a body shorter than announced (the
// answer to HEAD) is all there is.
std::optional<WireReply> parse(const std::string& in, bool final) {
  size_t end = in.find("\r\n\r\n");
  // Twelve characters are enough for "HTTP/1.1 200", which puts the status at offset 9 for atoi.
  if (end == std::string::npos || in.rfind("HTTP/1.", 0) != 0 || in.size() < 12) return std::nullopt;
  WireReply r;
  r.status = std::atoi(in.c_str() + 9);
  size_t pos = in.find("\r\n") + 2;
  while (pos < end) {
    size_t e = in.find("\r\n", pos);
    std::string line = in.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = e + 2;
  }
  std::string rest = in.substr(end + 4);
  std::string len = r.header("Content-Length");
  // Without a Content-Length the body stays as it came, chunk sizes included.
  if (!len.empty()) {
    size_t n = static_cast<size_t>(std::atoll(len.c_str()));
    if (rest.size() < n && !final) return std::nullopt;
    if (rest.size() > n) rest.resize(n);
  }
  r.body = std::move(rest);
  return r;
}

}  // namespace

std::optional<WireReply> sendRaw(int port, std::string_view raw, const std::string& from,
                                  std::chrono::milliseconds limit) {
  Fd s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return std::nullopt;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  // The source port is left at 0, so the system picks a free one and just the address is fixed.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return std::nullopt;
  int one = 1;
  setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string_view out = raw;
  while (!out.empty()) {
    ssize_t n = ::send(s.fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may answer (413) and close before reading everything
    out.remove_prefix(static_cast<size_t>(n));
  }

  std::string in;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole answer, so a server that trickles bytes cannot stretch the
    // limit.
    if (left.count() <= 0) break;
    pollfd p{s.fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (auto r = parse(in, false); r && !r->header("Content-Length").empty()) return r;
  }
  // Reached on a timeout as well as on a close: a reply with a complete head is returned with the
  // body received so far.
  return parse(in, true);
}

std::string buildRequest(std::string_view method, std::string_view target, int port,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                         bool withLength) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool host = false;
  for (const auto& h : headers) {
    if (asciiEqualFold(h.first, "Host")) host = true;
  }
  if (!host) r.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& h : headers) r.append(h.first).append(": ").append(h.second).append("\r\n");
  // A POST without a body still announces a length of 0; a GET without one announces nothing.
  if (withLength && (!body.empty() || method == "POST")) {
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  r.append("Connection: close\r\n\r\n");
  r.append(body);
  return r;
}

}  // namespace tp::test
