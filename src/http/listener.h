// Listening for connections on the engine, for the servers built on it
// (the HTTP servers and the scan receiver's mail server): one listening
// socket, its accept loop, the registry of the connections it accepted and
// their graceful shutdown. A server's connections run on the engine's I/O
// context (ioContext) and hand blocking work to its worker pool
// (Engine::workers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/format.h"
#include "base/result.h"
#include "http/server.h"

namespace tp::http {

// The engine's I/O context: a server's sockets and timers run on it.
boost::asio::io_context& ioContext(Engine& engine);

// What the server may ask of a connection; both calls post to the
// connection's strand and return at once.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection if it is waiting for a request (shutdown).
  virtual void closeIfIdle() = 0;
  // Closes it whatever it is doing (the end of the shutdown grace).
  virtual void closeNow() = 0;
};

// One listening socket and the connections it accepted, for the HTTP
// servers and the scan receiver's mail server: the accept loop on its own
// strand (a lack of descriptors or memory pauses it, 5 ms doubling to 1 s,
// instead of ending it), the registry of live connections, and the
// graceful shutdown. `kind` ("http", "smtp") names the server in its
// errors. Threads: any; one mutex guards the state, and no hook or
// connection call runs under it.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Hooks {
    // Each accepted socket (on the listener's strand; must not block).
    std::function<void(boost::asio::ip::tcp::socket)> accepted;
    // A temporary accept failure and the pause before the next try.
    std::function<void(const std::string& err, std::chrono::milliseconds retryIn)> acceptRetry;
    // The error the accept loop ended with (may be empty).
    std::function<void(const Error&)> acceptEnded;
  };

  Listener(boost::asio::io_context& ioc, std::string kind);

  // Why listen() would fail now ("listen tcp %s: already listening",
  // "%kind: server closed"), for an owner with set-up to do first.
  Status canListen(const std::string& address) const;
  // Binds and listens (openListener), without accepting yet.
  Status listen(const std::string& address);
  // Starts the accept loop (listening first on `address` when not yet):
  // hooks.accepted gets each connection. "%kind: server closed" once shut
  // down; a second start does nothing.
  Status start(const std::string& address, Hooks hooks);
  // Blocks until shutdown() has finished (ok) or the accept loop failed
  // (its error, "accept tcp %s: ...").
  Status wait();
  // Stops accepting and closes idle connections at once; busy ones get
  // `grace` to finish, then are closed ("%kind shutdown: grace of %s ran
  // out; %d connections closed", kind Timeout). Never on an I/O thread. A
  // second call waits for the first.
  Status shutdown(Duration grace);

  // The live connections, for shutdown.
  void add(SessionBase* s, std::weak_ptr<SessionBase> w);
  void remove(SessionBase* s);

  // Raised once by shutdown(); connections read it on their strands.
  const std::atomic<bool>& stopping() const { return stopping_; }
  // Whether listen() has bound the socket (it stays so after shutdown).
  bool listening() const;
  // Listening or accepting, and not shut down (for an owner's destructor).
  bool running() const;
  std::string address() const;
  int port() const;
  size_t connections() const;

 private:
  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> self, std::shared_ptr<Hooks> hooks);
  Status canListenLocked(const std::string& address) const;

  boost::asio::io_context& ioc_;
  const std::string kind_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;  // on strand_
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable changed_;  // connections, accept state or shutdown state changed
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;
  std::string boundAddress_;
  int boundPort_ = 0;
  bool listening_ = false;
  bool acceptRunning_ = false;
  bool shutdownStarted_ = false;
  bool shutdownDone_ = false;
  std::optional<Error> acceptError_;
};

}  // namespace tp::http
