// Private to the network front: the Asio side of Engine and Server, shared by
// server.cpp (listener, shutdown), session.cpp (one connection) and
// listener.cpp. Other units use the listener through http/listener.h. Never
// include it from a public header.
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
#include "http/listener.h"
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

struct Server::Core {
  Core(std::shared_ptr<const Router> r, ServerOptions o, Engine::Impl& e)
      : router(std::move(r)),
        opt(std::move(o)),
        engine(e),
        listener(std::make_shared<Listener>(e.ioc, "http")),
        stopping(listener->stopping()) {}

  asio::io_context& ioc() { return engine.ioc; }
  WorkerPool& workers() { return engine.pool; }
  Duration idleTimeout() const { return opt.idleTimeout > Duration::zero() ? opt.idleTimeout : opt.headerTimeout; }

  // Connection registry (the listener's).
  void addSession(SessionBase* s, std::weak_ptr<SessionBase> w) { listener->add(s, std::move(w)); }
  void removeSession(SessionBase* s) { listener->remove(s); }

  const std::shared_ptr<const Router> router;
  const ServerOptions opt;
  // Not owned: the Server holds the Engine, which outlives every session
  // (its stop joins the I/O threads on which the last sessions end).
  Engine::Impl& engine;
  std::optional<asio::ssl::context> tls;  // set by listen() before any accept
  const std::shared_ptr<Listener> listener;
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
