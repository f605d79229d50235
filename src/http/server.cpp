// The HTTP front: listener, engine threads and graceful shutdown.
//
// Design note
//
// Threads. The Engine runs one io_context on a few I/O threads and owns the
// WorkerPool. I/O threads only accept, handshake, parse, time out and move
// bytes; they never block. Handlers run on worker threads.
//
// Connection states (one coroutine per connection, session.cpp, on its own
// strand; every read and write has a time limit, so an idle or slow client
// costs a coroutine frame and a socket, never a thread):
//
//   new --(TLS: detect + handshake, header limit from accept)--> idle
//   idle --(first byte; idle limit, or header limit for the first request)--> reading headers
//   reading headers --(header limit from the first byte)--> routed
//   routed --(no handler / 404 / 405 / 413 / redirect)--> answering
//   routed --(handler submitted to the pool)--> streaming
//   streaming: the coroutine reads body chunks into the Exchange's bounded
//     queue while the worker reads them (back-pressure: no socket read while
//     the queue is full) until the handler answers
//   answering --(drain a short unread body, or decide to close)--> writing
//   writing --(keep-alive and not stopping)--> idle, else closed
//
// Ownership. The coroutine frame owns its Session (socket, buffers, parser).
// The worker task and the coroutine share the Exchange (request, body queue,
// answer); the worker never touches the socket and wakes the coroutine by
// posting to its strand through a weak pointer, so either side may end
// first. Sessions hold the Server::Core (options, router, registry); the
// Server holds the Engine, whose stop joins the I/O threads on which the last
// sessions end, so the Core never outlives the io_context.
//
// Shutdown. shutdown() raises `stopping`, closes the listener on its strand,
// asks every session to close if it is idle; busy sessions finish their
// request, answer with "Connection: close" and end. When the grace runs out,
// every session is closed at once (its handler, if still running, has its
// body reads fail and its answer dropped).
#include "http/asio_server.h"

#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "http/address.h"

namespace tp::http {

// ---------------------------------------------------------------- Engine

Engine::Engine(Options options) : impl_(std::make_unique<Impl>(options)) {
  int n = std::max(1, options.ioThreads);
  for (int i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      for (;;) {
        try {
          impl_->ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler that threw; the context keeps running for the others.
          log::error("http I/O thread", {log::Attr(Error(e.what()))});
        }
      }
    });
  }
}

Engine::~Engine() { stop(); }

WorkerPool& Engine::workers() { return impl_->pool; }

size_t Engine::connections() const { return impl_->places.open(); }

size_t Engine::maxConnections() const { return impl_->places.total(); }

void Engine::Impl::noteRefused(const std::string& client, ConnectionTable::Admit why) {
  auto now = std::chrono::steady_clock::now();
  size_t count;
  {
    std::lock_guard lock(refusedMu);
    ++refusedSinceLog;
    if (lastRefusedLog != std::chrono::steady_clock::time_point{} && now - lastRefusedLog < std::chrono::minutes(1)) {
      return;
    }
    lastRefusedLog = now;
    count = refusedSinceLog;
    refusedSinceLog = 0;
  }
  bool address = why == ConnectionTable::Admit::AddressFull;
  log::warn("http connection refused",
            {{"client", client},
             {"reason", address ? "too many connections from this address" : "too many connections"},
             {"limit", address ? places.perAddress() : places.total()},
             {"refused", count}});
}

void Engine::stop() {
  std::call_once(impl_->stopOnce, [this] {
    impl_->pool.stop();
    impl_->guard.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->threads) {
      if (t.joinable()) t.join();
    }
  });
}

// ---------------------------------------------------------------- helpers

namespace detail {

std::string endpointText(const Tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return joinHostPort(a.to_string(), std::to_string(ep.port()));
}

}  // namespace detail

namespace {

Status loadTls(asio::ssl::context& ctx, const TlsFiles& files) {
  boost::system::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression |
                      asio::ssl::context::single_dh_use,
                  ec);
  if (ec) return Error(fmt::format("tls: {}", ec.message()));
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    return Error("tls: cannot require TLS 1.2");
  }
  // TLS 1.2 with forward secrecy and AEAD ciphers only (no CBC with SHA-1,
  // no RSA key exchange), in our order of preference; TLS 1.3's suites are
  // all AEAD.
  if (SSL_CTX_set_cipher_list(ctx.native_handle(),
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    return Error("tls: cannot set the cipher suites");
  }
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No session tickets: GnuTLS clients that wait on the socket with a time
  // limit (libcups with a timeout) never read the answer when a TLS 1.3
  // ticket arrives after the handshake.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.native_handle(), 0);
  ctx.use_certificate_chain_file(files.certFile, ec);
  if (ec) return Error(fmt::format("tls: certificate {}: {}", files.certFile, ec.message()));
  ctx.use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
  if (ec) return Error(fmt::format("tls: key {}: {}", files.keyFile, ec.message()));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Error(fmt::format("tls: key {} does not match certificate {}", files.keyFile, files.certFile));
  }
  return okStatus();
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::Core> core) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(core->acceptStrand);
  for (;;) {
    auto [ec, socket] = co_await core->acceptor->async_accept(asio::make_strand(core->ioc()),
                                                              asio::as_tuple(asio::use_awaitable));
    if (core->stopping) co_return;
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;  // the client gave up first
      if (!temporaryAcceptError(ec)) {
        throw boost::system::system_error(ec, "accept");
      }
      // Out of descriptors or memory: wait and try again, like the usual
      // servers, instead of ending the listener.
      backoff = backoff.count() == 0 ? 5ms : std::min(backoff * 2, std::chrono::milliseconds(1000));
      log::warn("http accept failed", {log::Attr(Error(ec.message())), {"retry_in", formatDuration(backoff)}});
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    detail::startSession(core, std::move(socket));
  }
}

}  // namespace

// ---------------------------------------------------------------- Core

void Server::Core::addSession(detail::SessionBase* s, std::weak_ptr<detail::SessionBase> w) {
  std::lock_guard lock(mu);
  sessions.emplace(s, std::move(w));
}

void Server::Core::removeSession(detail::SessionBase* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  changed.notify_all();
}

// ---------------------------------------------------------------- Server

Server::Server(std::shared_ptr<const Router> router, ServerOptions options, std::shared_ptr<Engine> engine)
    : engine_(engine ? std::move(engine) : std::make_shared<Engine>()),
      core_(std::make_shared<Core>(std::move(router), std::move(options), engine_->impl())) {}

Server::~Server() {
  bool running;
  {
    std::lock_guard lock(core_->mu);
    running = (core_->listening || core_->acceptRunning) && !core_->shutdownDone;
  }
  if (running) (void)shutdown(Duration::zero());
}

Status Server::listen() {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.listening) return Error(fmt::format("listen tcp {}: already listening", c.opt.listen));
    if (c.shutdownStarted) return Error("http: server closed");
  }
  if (c.opt.tls) {
    try {
      c.tls.emplace(asio::ssl::context::tls_server);
    } catch (const std::exception& e) {
      return Error(fmt::format("tls: {}", e.what()));
    }
    if (auto st = loadTls(*c.tls, *c.opt.tls); !st) {
      c.tls.reset();
      return st;
    }
  }
  auto opened = detail::openListener(c.ioc(), c.acceptStrand, c.opt.listen);
  if (!opened) return opened.error();
  std::lock_guard lock(c.mu);
  c.boundPort = opened->port;
  c.boundAddress = opened->address;
  c.acceptor.emplace(std::move(opened->acceptor));
  c.listening = true;
  return okStatus();
}

std::string Server::address() const {
  std::lock_guard lock(core_->mu);
  return core_->boundAddress;
}

int Server::port() const {
  std::lock_guard lock(core_->mu);
  return core_->boundPort;
}

size_t Server::connections() const {
  std::lock_guard lock(core_->mu);
  return core_->sessions.size();
}

Status Server::start() {
  bool listening;
  {
    std::lock_guard lock(core_->mu);
    listening = core_->listening;
  }
  if (!listening) {
    if (auto st = listen(); !st) return st;
  }
  std::lock_guard lock(core_->mu);
  if (core_->shutdownStarted) return Error("http: server closed");
  if (core_->acceptRunning) return okStatus();
  core_->acceptRunning = true;
  auto core = core_;
  asio::co_spawn(core->acceptStrand, acceptLoop(core), [core](std::exception_ptr e) {
    std::lock_guard lock(core->mu);
    core->acceptRunning = false;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        core->acceptError = Error(fmt::format("accept tcp {}: {}", core->boundAddress, x.what()));
      }
    }
    core->changed.notify_all();
  });
  return okStatus();
}

Status Server::serve() {
  if (auto st = start(); !st) return st;
  std::unique_lock lock(core_->mu);
  core_->changed.wait(lock, [&] { return core_->shutdownDone || core_->acceptError.has_value(); });
  if (core_->shutdownDone) return okStatus();
  return *core_->acceptError;
}

Status Server::shutdown(Duration grace) {
  auto& c = *core_;
  if (c.ioc().get_executor().running_in_this_thread()) {
    return Error("http shutdown called on an I/O thread");
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::unique_lock lock(c.mu);
    if (c.shutdownStarted) {
      c.changed.wait(lock, [&] { return c.shutdownDone; });
      return okStatus();
    }
    c.shutdownStarted = true;
  }
  c.stopping = true;
  auto core = core_;
  asio::post(c.acceptStrand, [core] {
    if (core->acceptor) {
      boost::system::error_code ec;
      core->acceptor->close(ec);
    }
  });

  auto snapshot = [&] {
    std::vector<std::shared_ptr<detail::SessionBase>> out;
    std::lock_guard lock(c.mu);
    for (auto& [p, w] : c.sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  };
  for (auto& s : snapshot()) s->closeIfIdle();

  Status result;
  std::unique_lock lock(c.mu);
  bool clean = c.changed.wait_until(lock, deadline, [&] { return c.sessions.empty() && !c.acceptRunning; });
  if (!clean) {
    size_t left = c.sessions.size();
    lock.unlock();
    for (auto& s : snapshot()) s->closeNow();
    lock.lock();
    // Closing only cancels I/O; give the coroutines a moment to unwind.
    c.changed.wait_for(lock, std::chrono::seconds(2), [&] { return c.sessions.empty() && !c.acceptRunning; });
    result = Error(fmt::format("http shutdown: grace of {} ran out; {} connections closed", formatDuration(grace), left),
                   ErrorKind::Timeout);
  }
  c.shutdownDone = true;
  c.changed.notify_all();
  return result;
}

}  // namespace tp::http
