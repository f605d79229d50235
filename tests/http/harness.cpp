/*
 * Runs a server inside the test process and talks to it over real sockets. Routes go into the
 * shared router, start() builds the server on the engine, and a Conn then sends raw bytes to its
 * port and parses the replies by hand. What arrives beyond one reply stays in the Conn's buffer
 * for the next read. Port and URL exist only after start(), since there is no server object before
 * it. Waits on sockets, gates and child output have a limit, so a hung peer shows up as a failed
 * result.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"

// POSIX leaves this declaration to the program; run() passes it on so that the child inherits the
// test's environment.
extern char** environ;

namespace tp::http::test {

// ------------------------------------------------------------ TestServer

TestServer::TestServer() : TestServer(Engine::Options{.ioThreads = 2, .workers = {.maxThreads = 64}, .maxPerAddress = 100000}) {}

TestServer::TestServer(Engine::Options eo) : engine_(std::make_shared<Engine>(eo)) {}

// The server goes first, while the engine it was built on still runs. A test that never called
// start() has no server to shut down, but its engine still has to stop.
TestServer::~TestServer() {
  if (server_) (void)server_->shutdown(2s);
  engine_->stop();
}

void TestServer::route(std::string method, std::string pattern, int64_t limit, Handler h, Oversize oversize,
                       HeadLength head) {
  // ASSERT_TRUE returns from this function only: the failure is recorded, yet the calling test
  // goes on.
  auto st = router->handle(std::move(method), std::move(pattern), limit, std::move(h), oversize, std::move(head));
  ASSERT_TRUE(st.ok()) << st.error().message();
}

void TestServer::start(ServerOptions options) {
  // A listen value of ":8631" counts as not chosen by the test and becomes loopback with a port
  // picked by the kernel, so test programs can run side by side. Other values are kept.
  if (options.listen == ":8631") options.listen = "127.0.0.1:0";
  server_ = std::make_unique<Server>(router, options, engine_);
  auto st = server_->start();
  ASSERT_TRUE(st.ok()) << st.error().message();
}

int TestServer::port() const { return server_->port(); }

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// ------------------------------------------------------------ WireResponse

std::string_view WireResponse::header(std::string_view name) const {
  // The first match wins, and a missing header looks the same as an empty one. The view points
  // into this response and must not outlive it.
  for (const auto& h : headers) {
    if (asciiEqualFold(h.name, name)) return h.value;
  }
  return {};
}

// ------------------------------------------------------------ Conn

Conn::Conn(int port, const std::string& host, const std::string& from) {
  // A colon can only occur in an IPv6 address, so it picks the family. `from` is ignored on that
  // branch.
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Every failure in this constructor leaves fd_ at -1, which connected() reports as false.
  if (fd < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // The source address has to be bound before connect. Its port stays 0, so the kernel picks
    // one.
    if (!from.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &src.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  // Tests send requests in small pieces; without this the kernel could hold a piece back until the
  // previous one is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; the default SIGPIPE would kill
    // the test program. The kernel may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends whatever one recv delivers to buf_. The deadline is a fixed point in time, so
// interrupted calls and repeated fills do not extend it. False covers a time-out, a closed
// connection and an error alike.
bool Conn::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

std::optional<WireResponse> Conn::read(bool head, Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string head_text = buf_.substr(0, end);
  // Only the head and its blank line are removed. When 100 Continue and the final answer arrive
  // together, the second stays here for the next read().
  buf_.erase(0, end + 4);
  WireResponse r;
  size_t lineEnd = head_text.find("\r\n");
  std::string status = head_text.substr(0, lineEnd);
  // "HTTP/1.1 413" is 12 characters long and its code starts at index 9.
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12) return std::nullopt;
  r.status = std::atoi(status.c_str() + 9);
  size_t pos = lineEnd == std::string::npos ? head_text.size() : lineEnd + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.push_back({line.substr(0, colon), v == std::string::npos ? "" : line.substr(v)});
    }
    pos = e + 2;
  }
  // An answer to HEAD may declare the length of a body that is not sent; waiting for it would run
  // into the time limit.
  bool noBody = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (!noBody) {
    // Without a Content-Length the empty text converts to 0, so the body is empty and any bytes
    // that follow stay in buf_.
    size_t len = static_cast<size_t>(std::atoll(std::string(r.header("Content-Length")).c_str()));
    while (buf_.size() < len) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
  }
  return r;
}

bool Conn::waitClosed(Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // poll ignores a negative descriptor, so on a Conn that never connected this waits out the
    // limit and returns false.
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A reset counts as closed, just like an orderly end; received data only leads to another
    // round.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// ------------------------------------------------------------ Gate

bool Gate::pass(Duration limit) {
  std::unique_lock lock(mu_);
  // Counted before waiting, so waitArrivals() sees handlers that are still held. Both kinds of
  // waiter share cv_, hence notify_all.
  ++arrived_;
  cv_.notify_all();
  return cv_.wait_for(lock, limit, [&] { return open_; });
}

void Gate::open() {
  std::lock_guard lock(mu_);
  // Nothing sets this back: handlers that arrive later pass straight through.
  open_ = true;
  cv_.notify_all();
}

bool Gate::waitArrivals(int n, Duration limit) {
  std::unique_lock lock(mu_);
  // arrived_ never goes down, so n means arrivals since the gate was made, not handlers held right
  // now.
  return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
}

// ------------------------------------------------------------ run

RunResult run(const std::vector<std::string>& argv, Duration limit) {
  RunResult res;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made by dup2 as descriptor 1
  // does not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent's write end is closed next. While it stayed open, the read below would never see
  // the end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return res;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check sets timedOut.
    if (pr <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(out[0], tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.out.append(tmp, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Waiting also after a kill reaps the child, so no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal or by the time limit keeps -1, though the output read so far is
  // returned.
  if (!timedOut && WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  return res;
}

// ------------------------------------------------------------ /proc

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

long procStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // With the colon the key matches only the whole field name. atol then skips the blanks and stops
  // at the unit: "VmRSS:   5120 kB" gives 5120.
  std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

bool resetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The stream buffers the write; without the flush a refusal by the kernel would not show in
  // good() yet.
  out.flush();
  return out.good();
}

// ------------------------------------------------------------ files

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tp-http-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which in a destructor would
  // end the program.
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace tp::http::test
