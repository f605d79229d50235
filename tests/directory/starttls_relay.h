// A stand-in on the path to a directory: a loopback port that passes every
// byte on to the real server, and, once told to, answers each connection's
// StartTLS request itself with an error (as a downgrading attacker would)
// and passes on nothing of that connection. It counts the connections whose
// first request was something else: those carried LDAP in the clear.
// Header only; one thread per connection, all ended when it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tp::test {

class StartTlsRelay {
 public:
  explicit StartTlsRelay(uint16_t upstreamPort) : upstream_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lk(mu_);
        sessions_.emplace_back([this, c](std::stop_token s) { serve(s, c); });
      }
    });
  }
  ~StartTlsRelay() {
    acceptor_.request_stop();
    acceptor_.join();
    std::lock_guard lk(mu_);
    sessions_.clear();  // each ends within its poll interval
    ::close(listener_);
  }
  StartTlsRelay(const StartTlsRelay&) = delete;
  StartTlsRelay& operator=(const StartTlsRelay&) = delete;

  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  // From now on, StartTLS is answered with "unavailable" (52).
  void refuseStartTls(bool on) { refuse_ = on; }
  // StartTLS requests answered with the error so far.
  int refusals() const { return refusals_; }
  // Connections whose first request was not StartTLS (LDAP in the clear).
  int plainConnections() const { return plain_; }

 private:
  static constexpr const char* kStartTlsOid = "1.3.6.1.4.1.1466.20037";

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  // Reads one whole BER element (an LDAP message) from fd into out; false
  // when the peer closes first, stops or sends what is no LDAP message.
  static bool readMessage(std::stop_token st, int fd, std::string& out) {
    size_t want = 2;
    while (!st.stop_requested()) {
      if (out.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(out[1]);
        if (b1 < 0x80) {
          want = 2 + b1;
        } else {
          const size_t n = b1 & 0x7f;
          if (n == 0 || n > 4) return false;
          if (out.size() < 2 + n) {
            want = 2 + n;
          } else {
            size_t len = 0;
            for (size_t i = 0; i < n; i++) len = len << 8 | static_cast<unsigned char>(out[2 + i]);
            want = 2 + n + len;
          }
        }
        if (out.size() >= want) return true;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return false;
  }

  // The ExtendedResponse for the request's message id: unavailable (52).
  static std::string refusalFor(const std::string& request) {
    // SEQUENCE { INTEGER id, ... }: the id follows the header.
    size_t at = 2 + ((static_cast<unsigned char>(request[1]) & 0x80) ? (request[1] & 0x7f) : 0);
    const size_t idLen = static_cast<unsigned char>(request[at + 1]);
    const std::string id = request.substr(at, 2 + idLen);
    const std::string op("\x78\x07\x0a\x01\x34\x04\x00\x04\x00", 9);
    return std::string(1, '\x30') + static_cast<char>(id.size() + op.size()) + id + op;
  }

  static bool writeAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(std::stop_token st, int client) {
    std::string first;
    if (!readMessage(st, client, first)) {
      ::close(client);
      return;
    }
    const bool startTls = first.find(kStartTlsOid) != std::string::npos;
    if (startTls && refuse_) {
      ++refusals_;
      (void)writeAll(client, refusalFor(first));
      // Whatever the client sends on this connection goes nowhere.
      while (!st.stop_requested()) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        if (::read(client, buf, sizeof buf) <= 0) break;
      }
      ::close(client);
      return;
    }
    if (!startTls) ++plain_;
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(upstream_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !writeAll(server, first)) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!st.stop_requested()) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[16384];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        closed = n <= 0 || !writeAll(fds[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
      }
      if (closed) break;
    }
    ::close(server);
    ::close(client);
  }

  const uint16_t upstream_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> refuse_{false};
  std::atomic<int> refusals_{0};
  std::atomic<int> plain_{0};
  std::mutex mu_;
  std::list<std::jthread> sessions_;
  std::jthread acceptor_;
};

}  // namespace tp::test
