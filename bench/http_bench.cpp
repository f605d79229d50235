// The HTTP front under load, on loopback: requests per second of a trivial
// GET handler as wrk measures it (wrk -t2 -c8), and the rate at which a
// 512 MiB body streams through a handler's Reader.
//
//   bench-http [seconds]      (wrk must be on PATH for the first figure)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "http/server.h"

using namespace tp;
using namespace std::chrono_literals;

namespace {

std::string runWrk(int port, int seconds) {
  std::string cmd = fmt::format("wrk -t2 -c8 -d{}s http://127.0.0.1:{}/x 2>/dev/null", seconds, port);
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Sends a body of `size` bytes to /upload over one connection; returns the
// seconds until the answer arrived, or a negative value on failure.
double upload(int port, size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  auto t0 = std::chrono::steady_clock::now();
  std::string head = fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size);
  std::thread sender([&] {
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    std::string block(256 * 1024, 'u');
    for (size_t sent = 0; sent < size;) {
      ssize_t n = send(fd, block.data(), std::min(block.size(), size - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sender.join();
  close(fd);
  return n > 0 && std::string(buf, static_cast<size_t>(n)).find(std::to_string(size)) != std::string::npos ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto router = std::make_shared<http::Router>();
  (void)router->handle("GET", "/x", 0, [](http::Request&) { return http::Response::text(200, "x"); });
  (void)router->handle("POST", "/upload", 600ll << 20, [](http::Request& r) {
    std::string buf(64 * 1024, '\0');
    size_t total = 0;
    for (;;) {
      auto n = r.body().read(buf.data(), buf.size());
      if (!n) return http::Response::text(500, n.error().message());
      if (*n == 0) break;
      total += *n;
    }
    return http::Response::text(200, std::to_string(total));
  });
  auto engine = std::make_shared<http::Engine>();
  http::ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  http::Server server(router, opts, engine);
  if (auto st = server.start(); !st) {
    fmt::print(stderr, "bench-http: {}\n", st.error().message());
    return 1;
  }
  int port = server.port();

  std::string out = runWrk(port, seconds);
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    fmt::print("wrk: no result (is wrk installed?)\n");
  } else {
    fmt::print("GET /x, wrk -t2 -c8 -d{}s: {}\n", seconds, out.substr(at, out.find('\n', at) - at));
  }

  constexpr size_t kBody = 512u << 20;
  double best = -1;
  for (int i = 0; i < 3; ++i) {
    double s = upload(port, kBody);
    if (s > 0 && (best < 0 || s < best)) best = s;
  }
  if (best > 0) fmt::print("POST 512 MiB body streamed through a handler: {:.0f} MiB/s (best of 3)\n", 512 / best);

  (void)server.shutdown(10s);
  engine->stop();
  return 0;
}
