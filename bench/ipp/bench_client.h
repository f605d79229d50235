// The IPP load client of the benchmark: keep-alive HTTP/1.1 connections
// that send a prepared request again and again and read each answer, so
// that the client is not what limits the figures.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ippbench {

using Clock = std::chrono::steady_clock;

// One keep-alive connection to 127.0.0.1:port.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer; its HTTP status and body (Content-Length or chunked).
  bool answer(int& status, std::string& body) {
    std::string head;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    status = std::atoi(head.c_str() + 9);
    if (status == 100) return answer(status, body);  // an early 100 Continue
    body.clear();
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        while ((end = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return false;
        }
        size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
        buf_.erase(0, end + 2);
        while (buf_.size() < size + 2) {
          if (!fill()) return false;
        }
        body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return true;
      }
    }
    size_t at = lower.find("content-length:");
    size_t length = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    while (buf_.size() < length) {
      if (!fill()) return false;
    }
    body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// An HTTP POST of an IPP message (and document) to path, with a length.
inline std::string httpPost(const std::string& path, int port, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The IPP status of an answer body: bytes 2 and 3.
inline int ippStatus(const std::string& body) {
  if (body.size() < 8) return -1;
  return (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]);
}

// Sends `perClient` copies of request on each of `clients` connections at
// once; the requests per second of the whole, or a negative value when an
// answer was not a successful IPP answer.
inline double hammer(int port, const std::string& request, int clients, int perClient) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; i++) {
    threads.emplace_back([&] {
      Connection c(port);
      if (!c.ok()) {
        failed = true;
        return;
      }
      int status;
      std::string body;
      for (int k = 0; k < perClient && !failed; k++) {
        if (!c.send(request) || !c.answer(status, body) || status != 200 || ippStatus(body) != 0) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : clients * perClient / secs;
}

// Sends the head of a request (its IPP message included) and then a
// document of `docBytes` bytes made on the fly: 1 MiB writes from one
// buffer, so the document is never held whole and the sender costs little.
// chunked: the document goes in 1 MiB chunks of the chunked coding (as
// CUPS's clients send a stream), else under a Content-Length.
inline bool sendLargeRequest(Connection& c, int port, const std::string& path, const std::string& ippMessage,
                             size_t docBytes, bool chunked) {
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/ipp\r\n";
  static const std::string chunk(1 << 20, 'x');
  char size[32];
  if (!chunked) {
    head += "Content-Length: " + std::to_string(ippMessage.size() + docBytes) + "\r\n\r\n" + ippMessage;
  } else {
    std::snprintf(size, sizeof size, "%zx\r\n", ippMessage.size());
    head += std::string("Transfer-Encoding: chunked\r\n\r\n") + size + ippMessage + "\r\n";
  }
  if (!c.send(head)) return false;
  for (size_t left = docBytes; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    if (chunked) {
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      if (!c.send(size)) return false;
    }
    if (!c.send(std::string_view(chunk).substr(0, n))) return false;
    if (chunked && !c.send("\r\n")) return false;
    left -= n;
  }
  return !chunked || c.send("0\r\n\r\n");
}

// Sends one request whose document is `docBytes` bytes (see
// sendLargeRequest); the seconds until the answer, negative on failure.
inline double sendLarge(int port, const std::string& path, const std::string& ippMessage, size_t docBytes,
                        bool chunked = false) {
  Connection c(port);
  if (!c.ok()) return -1;
  auto start = Clock::now();
  if (!sendLargeRequest(c, port, path, ippMessage, docBytes, chunked)) return -1;
  int status;
  std::string body;
  if (!c.answer(status, body) || status != 200 || ippStatus(body) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace ippbench
