// Private to the network front: the Asio side of Engine and Server, shared by
// server.cpp (listener, shutdown) and session.cpp (one connection), and by
// the scan receiver's server (smtp/server.cpp) for the engine's I/O context
// and openListener. Never include it from a public header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "http/connections.h"
#include "http/server.h"

namespace tp::http {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

struct Engine::Impl {
  explicit Impl(const Options& o)
      : guard(asio::make_work_guard(ioc)),
        pool(o.workers),
        places(o.maxPerAddress, o.maxConnections ? o.maxConnections : connectionCapFor(descriptorLimit())) {}

  // Logs a refused connection, at most once a minute.
  void noteRefused(const std::string& client, ConnectionTable::Admit why);

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  WorkerPool pool;
  ConnectionTable places;  // shared by every server of the engine
  std::once_flag stopOnce;
  std::mutex refusedMu;
  std::chrono::steady_clock::time_point lastRefusedLog{};
  size_t refusedSinceLog = 0;
};

namespace detail {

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
    std::function<void(Tcp::socket)> accepted;
    // A temporary accept failure and the pause before the next try.
    std::function<void(const std::string& err, std::chrono::milliseconds retryIn)> acceptRetry;
    // The error the accept loop ended with (may be empty).
    std::function<void(const Error&)> acceptEnded;
  };

  Listener(asio::io_context& ioc, std::string kind);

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
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> self, std::shared_ptr<Hooks> hooks);
  Status canListenLocked(const std::string& address) const;

  asio::io_context& ioc_;
  const std::string kind_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::optional<Tcp::acceptor> acceptor_;  // on strand_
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

}  // namespace detail

struct Server::Core {
  Core(std::shared_ptr<const Router> r, ServerOptions o, Engine::Impl& e)
      : router(std::move(r)),
        opt(std::move(o)),
        engine(e),
        listener(std::make_shared<detail::Listener>(e.ioc, "http")),
        stopping(listener->stopping()) {}

  asio::io_context& ioc() { return engine.ioc; }
  WorkerPool& workers() { return engine.pool; }
  Duration idleTimeout() const { return opt.idleTimeout > Duration::zero() ? opt.idleTimeout : opt.headerTimeout; }

  // Connection registry (the listener's).
  void addSession(detail::SessionBase* s, std::weak_ptr<detail::SessionBase> w) { listener->add(s, std::move(w)); }
  void removeSession(detail::SessionBase* s) { listener->remove(s); }

  const std::shared_ptr<const Router> router;
  const ServerOptions opt;
  // Not owned: the Server holds the Engine, which outlives every session
  // (its stop joins the I/O threads on which the last sessions end).
  Engine::Impl& engine;
  std::optional<asio::ssl::context> tls;  // set by listen() before any accept
  const std::shared_ptr<detail::Listener> listener;
  // Raised once by shutdown(); connections read it on their strands.
  const std::atomic<bool>& stopping;
};

namespace detail {

// Starts serving one accepted connection (HTTP or, when core->tls is set,
// HTTPS) as a coroutine on the socket's strand. Called on the listener's
// strand; never blocks.
void startSession(const std::shared_ptr<Server::Core>& core, Tcp::socket socket);

// "ip:port" with IPv6 in brackets and IPv4-mapped IPv6 shown as IPv4.
std::string endpointText(const Tcp::endpoint& ep);

// A bound, listening socket and the address it got: "127.0.0.1:8631",
// "[::]:8631" (every address), "[::1]:8631".
struct Listening {
  Tcp::acceptor acceptor;
  std::string address;
  int port = 0;
};

// Resolves and binds a listen address text (":8631" is every address,
// IPv6 and IPv4; a host name binds one of its addresses, IPv4 first; port
// 0 picks a free port; a service name is looked up) and listens on it with
// the acceptor on `ex`. Errors: "listen tcp %s: ..." as the usual servers
// say it. Blocks for a name look-up: call it at start-up, not on an I/O
// thread. Shared by the HTTP servers and the scan receiver.
Result<Listening> openListener(asio::io_context& ioc, const asio::any_io_executor& ex, const std::string& listen);

}  // namespace detail
}  // namespace tp::http
