// The HTTP/1.1 and HTTPS servers of the process.
//
// An Engine holds the threads: an I/O context run by a few threads (accept,
// TLS, header parsing, time limits, body streaming; never blocking work) and
// a WorkerPool on which the handlers run. Several Servers (the plain HTTP
// listener and the HTTPS one) share one Engine and one Router.
//
// Typical wiring:
//   auto engine = std::make_shared<http::Engine>();
//   auto router = std::make_shared<http::Router>();   // routes registered
//   http::Server plain(router, {.listen = ":8631"}, engine);
//   if (auto st = plain.listen(); !st) { log::error("http", {log::Attr(st.error())}); ... }
//   // another thread, on the stop signal: plain.shutdown(std::chrono::seconds(10));
//   plain.serve();   // returns after the shutdown
//
// A connection costs no thread while it is idle or slow: each one is a
// coroutine on the I/O context with a time limit on every read and write.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/result.h"
#include "http/router.h"
#include "http/worker_pool.h"

namespace tp::http {

class Engine {
 public:
  struct Options {
    int ioThreads = 2;  // threads that run the I/O context
    WorkerPool::Options workers{};
    // Open connections across every server of the engine: from one client
    // address (an IPv6 address counts by its /64 prefix), and in all. A
    // connection beyond either is closed at once. Zero in maxConnections
    // means the descriptor limit less a reserve for files and peers.
    size_t maxPerAddress = 64;
    size_t maxConnections = 0;
  };

  Engine() : Engine(Options{}) {}
  // Starts the I/O threads at once.
  explicit Engine(Options options);
  // stop().
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The pool the handlers run on; other units may submit blocking work.
  WorkerPool& workers();
  // Open connections now, across every server of the engine.
  size_t connections() const;
  // The total cap in force (maxConnections, or the one derived from the
  // descriptor limit).
  size_t maxConnections() const;

  // Waits for the worker pool's tasks to end, then stops and joins the I/O
  // threads. Shut the servers down first. Never call from an I/O or worker
  // thread.
  void stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct TlsFiles {
  std::string certFile{};  // PEM certificate (chain)
  std::string keyFile{};   // PEM private key
};

struct ServerOptions {
  // ":8631" (every address, IPv6 and IPv4), "127.0.0.1:8631", "[::1]:8631",
  // "localhost:0"; port 0 picks a free port (see Server::address()).
  std::string listen = ":8631";
  // Set: serve HTTPS (TLS 1.2 at least) with this certificate and key.
  std::optional<TlsFiles> tls{};
  // From the first byte of a request (or the accept, for the first request
  // of a connection, including the TLS handshake) to its last header byte.
  Duration headerTimeout = std::chrono::seconds(15);
  // How long a kept-alive connection may wait for its next request; zero
  // means headerTimeout.
  Duration idleTimeout = Duration::zero();
  // The longest wait for each read of a streamed request body, and for each
  // write of an answer.
  Duration readTimeout = std::chrono::seconds(60);
  Duration writeTimeout = std::chrono::seconds(60);
  // A body read before its handler runs (a whole small body, or the head of
  // a long one, see HeadLength) must arrive within bodyAheadTimeout plus one
  // second for every minBodyRate bytes received, and within bodyAheadMax in
  // all; a slower one is closed, and never took a worker.
  Duration bodyAheadTimeout = std::chrono::seconds(10);
  size_t minBodyRate = 16 * 1024;
  Duration bodyAheadMax = std::chrono::seconds(60);
  // The most bytes of request line and headers; more is answered 431.
  size_t maxHeaderBytes = 64 * 1024;
};

class Server {
 public:
  // Without an engine the server makes its own.
  Server(std::shared_ptr<const Router> router, ServerOptions options, std::shared_ptr<Engine> engine = {});
  // shutdown(0) when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS certificate and key (when set) and binds the listen
  // address. Fails at once when the address cannot be resolved or is taken,
  // or the TLS files are unusable. Call once, before serve().
  Status listen();

  // The bound address: "127.0.0.1:8631", "[::]:8631" (every address),
  // "[::1]:8631"; empty before listen().
  std::string address() const;
  int port() const;

  // Accepts connections until shutdown(); blocks the calling thread, which
  // does no I/O itself (the engine's threads do). Calls listen() first when
  // needed. Returns success after a shutdown, or the error that stopped
  // accepting.
  Status serve();
  // The same, returning at once; the server runs on the engine's threads.
  Status start();

  // Stops accepting at once, closes idle connections, lets requests in
  // progress finish and answer (their connections then close), and after
  // `grace` closes whatever is left. Returns when every connection is
  // closed, with an error of kind Timeout when the grace ran out. A later
  // call waits for the first one to end. Any thread but the engine's I/O
  // threads and the handlers of this server.
  Status shutdown(Duration grace);

  // Open connections (for tests and diagnostics).
  size_t connections() const;

  struct Core;

 private:
  std::shared_ptr<Engine> engine_;  // declared first: outlives core_
  std::shared_ptr<Core> core_;
};

}  // namespace tp::http
