// Test harness of the HTTP front: a server on loopback owned by the test,
// a raw blocking client that shows exactly what went over the wire, gates
// that hold handlers, and a runner for curl and openssl.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"

namespace tp::http::test {

using namespace std::chrono_literals;

// A server on 127.0.0.1 (any free port) with an engine of its own. The
// fixture shuts both down when it goes, even after a failed assertion.
class TestServer {
 public:
  // Loopback tests open many connections from one address: the per-address
  // cap is out of the way unless a test sets its own options.
  TestServer();
  explicit TestServer(Engine::Options options);
  ~TestServer();

  std::shared_ptr<Router> router = std::make_shared<Router>();

  // Registers a route; the test fails when the router refuses it.
  void route(std::string method, std::string pattern, int64_t limit, Handler h,
             Oversize oversize = Oversize::Reject, HeadLength head = {});
  // Starts listening and accepting; listen defaults to "127.0.0.1:0".
  void start(ServerOptions options = {});
  Server& server() { return *server_; }
  Engine& engine() { return *engine_; }
  int port() const;
  std::string url(std::string_view path) const;

 private:
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Server> server_;
};

// One answer as read from the wire.
struct WireResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string_view header(std::string_view name) const;
};

// A blocking TCP client on loopback. Every read waits at most `limit`.
class Conn {
 public:
  // `from`: the IPv4 source address (another loopback address, 127.0.0.2)
  // when set.
  explicit Conn(int port, const std::string& host = "127.0.0.1", const std::string& from = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the peer is gone.
  bool send(std::string_view bytes);
  // Reads one answer (headers, then Content-Length bytes; none for HEAD,
  // 1xx, 204 and 304). nullopt on a closed connection, a time-out or
  // garbage.
  std::optional<WireResponse> read(bool head = false, Duration limit = 10s);
  // True when the peer closes (or resets) the connection within limit;
  // bytes that arrive meanwhile are dropped.
  bool waitClosed(Duration limit);
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

// Holds handlers until the test opens it; opens itself when it goes, so a
// failed test never leaves a handler (and the engine's stop) waiting.
class Gate {
 public:
  ~Gate() { open(); }
  // Called by a handler: counts its arrival, then waits (at most limit).
  bool pass(Duration limit = 20s);
  void open();
  // Waits until n handlers have arrived.
  bool waitArrivals(int n, Duration limit = 10s);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// Calls pred until it holds or limit passes (polling every 10 ms).
template <class Pred>
bool waitFor(Pred pred, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs a program (looked up on PATH) with standard output captured and
// standard error discarded; killed by its PID when it outlasts limit.
struct RunResult {
  int exitCode = -1;  // -1: did not end in time or could not start
  std::string out;
};
RunResult run(const std::vector<std::string>& argv, Duration limit = 30s);

// The threads of this process (/proc/self/task).
size_t threadCount();
// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long procStatusKiB(const char* field);
// Resets VmHWM to the current resident size (false when the kernel refuses).
bool resetPeakRss();

// A fresh folder under /tmp, removed with its content when the owner goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view bytes);

}  // namespace tp::http::test
