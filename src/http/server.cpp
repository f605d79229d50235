// The HTTP front: listener, engine threads and graceful shutdown.
//
// Design note
//
// Threads. The Engine runs one io_context on a few I/O threads and owns the
// WorkerPool. I/O threads only accept, handshake, parse, time out and move
// bytes; they never block. Handlers run on worker threads; a route's quick
// handler, which must not block either, may answer a request whose whole
// body is read on the I/O thread instead (no hand-over to a worker and
// back).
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
// Shutdown (the Listener of listener.cpp, which the scan receiver's mail
// server shares). shutdown() raises `stopping`, closes the listener on its strand,
// asks every session to close if it is idle; busy sessions finish their
// request, answer with "Connection: close" and end. When the grace runs out,
// every session is closed at once (its handler, if still running, has its
// body reads fail and its answer dropped).
#include "http/asio_server.h"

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

asio::io_context& ioContext(Engine& engine) { return engine.impl().ioc; }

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

}  // namespace

// ---------------------------------------------------------------- Server

Server::Server(std::shared_ptr<const Router> router, ServerOptions options, std::shared_ptr<Engine> engine)
    : engine_(engine ? std::move(engine) : std::make_shared<Engine>()),
      core_(std::make_shared<Core>(std::move(router), std::move(options), engine_->impl())) {}

Server::~Server() {
  if (core_->listener->running()) (void)shutdown(Duration::zero());
}

Status Server::listen() {
  auto& c = *core_;
  if (auto st = c.listener->canListen(c.opt.listen); !st) return st;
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
  return c.listener->listen(c.opt.listen);
}

std::string Server::address() const { return core_->listener->address(); }

int Server::port() const { return core_->listener->port(); }

size_t Server::connections() const { return core_->listener->connections(); }

Status Server::start() {
  if (!core_->listener->listening()) {
    if (auto st = listen(); !st) return st;
  }
  Listener::Hooks hooks;
  // The connections hold the core; the listener holds the hooks only while
  // it accepts.
  hooks.accepted = [core = core_](Tcp::socket socket) { detail::startSession(core, std::move(socket)); };
  hooks.acceptRetry = [](const std::string& err, std::chrono::milliseconds retryIn) {
    log::warn("http accept failed", {log::Attr(Error(err)), {"retry_in", formatDuration(retryIn)}});
  };
  return core_->listener->start(core_->opt.listen, std::move(hooks));
}

Status Server::serve() {
  if (auto st = start(); !st) return st;
  return core_->listener->wait();
}

Status Server::shutdown(Duration grace) { return core_->listener->shutdown(grace); }

}  // namespace tp::http
