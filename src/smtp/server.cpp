// The SMTP server's network side.
//
// Design note
//
// One coroutine per connection (Conn::run) on the connection's strand. It
// writes the greeting, then asks the protocol machine (protocol.h) what to
// do, over and over: gather a reply, send the gathered replies and read
// (one deadline per read and per write), carry out a call, or close. A
// timer of its own ends the whole conversation at sessionTimeout: it wakes
// a read under way, and the client is told 421 (a call under way finishes
// and is answered first). The machines of all connections share the
// core's message budget. Calls
// that may block (admission, the message) go to the engine's worker pool;
// the coroutine waits on a timer that the worker's completion cancels
// through a post to the strand, so a delivery holds a worker, never an I/O
// thread, and a slow client holds neither.
//
// A call in flight keeps the coroutine alive until the worker is done, even
// when shutdown's grace runs out and the socket is closed: the session the
// worker uses is shared with it, and the answer is simply not sent.
//
// Connections: the listener shared with the HTTP servers accepts them and
// keeps the registry that shutdown walks; this server's own connection
// table counts them per client address for its caps (a connection over a
// cap is told 421 and closed, unregistered). Shutdown raises `stopping`,
// closes the listener, wakes every connection waiting for input (it says
// 421 and closes), waits for the others up to the grace, then closes them.
#include "smtp/server.h"

#include <unistd.h>

#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "http/connections.h"
#include "http/listener.h"
#include "http/server.h"

namespace tp::smtp {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 16 * 1024;
constexpr Duration kRefuseWrite = std::chrono::seconds(5);

}  // namespace

class Conn;

struct Server::Core {
  Core(std::shared_ptr<Backend> b, ServerOptions o, http::Engine& e)
      : backend(std::move(b)),
        opt(std::move(o)),
        engine(e),
        listener(std::make_shared<http::Listener>(http::ioContext(e), "smtp")),
        places(opt.maxPerAddress, opt.maxConnections),
        budget(opt.messageBudget ? opt.messageBudget : 4 * opt.limits.maxMessageBytes),
        stopping(listener->stopping()) {}

  const std::shared_ptr<Backend> backend;
  ServerOptions opt;
  http::Engine& engine;  // the Server holds the Engine
  const std::shared_ptr<http::Listener> listener;  // the registry of connections
  http::ConnectionTable places;  // this server's own caps, by client address
  MessageBudget budget;          // the bytes of messages of all connections
  const std::atomic<bool>& stopping;
};

class Conn : public http::SessionBase, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Core> core, Tcp::socket socket, std::string addr)
      : core_(std::move(core)),
        stream_(std::move(socket)),
        wake_(stream_.get_executor()),
        sessionEnd_(stream_.get_executor()),
        addr_(std::move(addr)) {}
  ~Conn() override {
    if (registered_) {
      core_->listener->remove(this);
      core_->places.release(addr_);
    }
  }

  asio::awaitable<void> run();
  auto executor() { return stream_.get_executor(); }
  const std::string& address() const { return addr_; }
  bool registered_ = false;

  // Both post to the strand.
  void closeIfIdle() override {
    asio::post(executor(), [w = weak_from_this()] {
      if (auto c = w.lock(); c && c->waitingForInput_) {
        error_code ec;
        c->stream_.socket().cancel(ec);
      }
    });
  }
  void closeNow() override {
    asio::post(executor(), [w = weak_from_this()] {
      if (auto c = w.lock()) {
        c->forced_ = true;
        error_code ec;
        c->stream_.socket().close(ec);
      }
    });
  }

 private:
  const ServerOptions& opt() const { return core_->opt; }
  asio::awaitable<bool> send(std::string& out);
  // The outcome of work on the worker pool; done (set on the strand) wakes
  // the coroutine through wake_.
  template <class T>
  struct Box {
    std::optional<T> value;
    bool done = false;
  };
  // Queues fn on the worker pool; nullptr when the pool refused it. Not a
  // coroutine: g++ 12 destroys by-value coroutine parameters twice.
  template <class T, class F>
  std::shared_ptr<Box<T>> submit(F fn);
  asio::awaitable<void> carryOut(Protocol& proto, const Event& ev);
  // Raises sessionOver_ at the conversation's deadline and wakes a read
  // under way.
  void watchDeadline();

  std::shared_ptr<Server::Core> core_;
  beast::tcp_stream stream_;
  asio::steady_timer wake_;
  asio::steady_timer sessionEnd_;
  std::string addr_;
  std::shared_ptr<Session> session_;
  bool waitingForInput_ = false;
  bool forced_ = false;
  bool sessionOver_ = false;
};

void Conn::watchDeadline() {
  sessionEnd_.expires_after(opt().sessionTimeout);
  sessionEnd_.async_wait([w = weak_from_this()](error_code ec) {
    auto c = w.lock();
    if (ec || !c) return;
    c->sessionOver_ = true;
    if (c->waitingForInput_) {
      error_code ignored;
      c->stream_.socket().cancel(ignored);
    }
  });
}

asio::awaitable<bool> Conn::send(std::string& out) {
  if (out.empty() || forced_) co_return !forced_;
  stream_.expires_after(opt().writeTimeout);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), kTuple);
  out.clear();
  co_return !ec;
}

template <class T, class F>
std::shared_ptr<Conn::Box<T>> Conn::submit(F fn) {
  auto box = std::make_shared<Box<T>>();
  auto ex = executor();
  bool queued = core_->engine.workers().submit([box, fn = std::move(fn), ex, w = weak_from_this()]() mutable {
    T v = fn();
    asio::post(ex, [box, v = std::move(v), w]() mutable {
      box->value = std::move(v);
      box->done = true;
      if (auto c = w.lock()) c->wake_.cancel();
    });
  });
  return queued ? box : nullptr;
}

asio::awaitable<void> Conn::carryOut(Protocol& proto, const Event& ev) {
  auto refuse = [] { return Status(replyError(421, "service not available, closing transmission channel")); };
  if (ev.call == Event::Hello) {
    ClientInfo client{addr_, ev.argument};
    auto backend = core_->backend;
    auto box = submit<Result<std::shared_ptr<Session>>>([backend, client] { return backend->NewSession(client); });
    while (box && !box->done) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
    if (!box) {
      proto.complete(refuse());
    } else if (!*box->value) {
      proto.complete(box->value->error());
    } else {
      if (session_) session_->Logout();
      session_ = std::move(box->value->value());
      proto.complete(okStatus());
    }
    co_return;
  }
  if (!session_) {  // the machine asks for calls only after a greeting
    proto.complete(Error("no session"));
    co_return;
  }
  switch (ev.call) {
    case Event::Mail:
      proto.complete(session_->Mail(ev.argument, ev.params));
      break;
    case Event::Rcpt:
      proto.complete(session_->Rcpt(ev.argument));
      break;
    case Event::Reset:
      session_->Reset();
      proto.complete(okStatus());
      break;
    case Event::Data: {
      auto s = session_;
      auto box = submit<Status>([s, msg = proto.takeMessage()]() mutable { return s->Data(std::move(msg)); });
      while (box && !box->done) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kTuple);
      }
      proto.complete(box ? *box->value : refuse());
      break;
    }
    case Event::Hello:
      break;
  }
}

asio::awaitable<void> Conn::run() {
  auto self = shared_from_this();
  if (!registered_) {
    std::string refusal = "421 4.7.0 too many connections, try again later\r\n";
    stream_.expires_after(kRefuseWrite);
    co_await asio::async_write(stream_, asio::buffer(refusal), kTuple);
    error_code ec;
    stream_.socket().close(ec);
    co_return;
  }
  Protocol proto(opt().limits, &core_->budget);
  watchDeadline();
  const std::string overText = "421 4.4.2 session time limit reached, closing\r\n";
  std::string out = proto.greeting();
  std::string buf(kReadChunk, '\0');
  for (;;) {
    Event ev = proto.next();
    if (ev.kind == Event::Reply) {
      out += ev.text;
      continue;
    }
    if (ev.kind == Event::Call) {
      try {
        co_await carryOut(proto, ev);
      } catch (const std::exception& e) {
        log::error("smtp session failed", {{"peer", addr_}, log::Attr(Error(e.what()))});
        proto.complete(Error(e.what()));
      }
      continue;
    }
    if (ev.kind == Event::Close) break;
    // NeedInput: answer what was asked, then read.
    if (!co_await send(out)) break;
    if (core_->stopping) {
      out = "421 4.3.2 service shutting down\r\n";
      co_await send(out);
      break;
    }
    if (sessionOver_) {
      out = overText;
      co_await send(out);
      break;
    }
    waitingForInput_ = true;
    stream_.expires_after(opt().readTimeout);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), kTuple);
    waitingForInput_ = false;
    if (ec == asio::error::eof) {
      proto.endOfInput();
      continue;
    }
    if (ec == beast::error::timeout) break;  // the stream has closed the socket
    if (ec == asio::error::operation_aborted && sessionOver_ && !forced_ && !core_->stopping) {
      out = overText;
      co_await send(out);
      break;
    }
    if (ec == asio::error::operation_aborted && core_->stopping && !forced_) {
      out = "421 4.3.2 service shutting down\r\n";
      co_await send(out);
      break;
    }
    if (ec) {
      if (ec != asio::error::connection_reset && ec != asio::error::operation_aborted && !forced_) {
        log::warn("smtp read failed", {{"peer", addr_}, log::Attr(Error(ec.message()))});
      }
      break;
    }
    proto.receive(std::string_view(buf.data(), n));
  }
  if (!forced_) co_await send(out);
  sessionEnd_.cancel();
  if (session_) session_->Logout();
  error_code ec;
  stream_.socket().shutdown(Tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

namespace {

void startConn(const std::shared_ptr<Server::Core>& core, Tcp::socket socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(Tcp::no_delay(true), ec);
  auto a = remote.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  auto conn = std::make_shared<Conn>(core, std::move(socket), a.to_string());
  auto onDone = [core](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::error("smtp connection failed", {log::Attr(Error(x.what()))});
    }
  };
  // Over a cap, the connection is told so (421) and closed unregistered.
  if (core->places.admit(conn->address()) == http::ConnectionTable::Admit::Yes) {
    core->listener->add(conn.get(), conn);
    conn->registered_ = true;
  }
  // The spawned function holds the connection until its coroutine has
  // started (and taken its own hold).
  asio::co_spawn(conn->executor(), [conn] { return conn->run(); }, onDone);
}

}  // namespace

// ---------------------------------------------------------------- Server

Server::Server(std::shared_ptr<Backend> backend, ServerOptions options, std::shared_ptr<http::Engine> engine)
    : engine_(std::move(engine)),
      core_(std::make_shared<Core>(std::move(backend), std::move(options), *engine_)) {}

Server::~Server() {
  if (core_->listener->running()) (void)shutdown(Duration::zero());
}

Status Server::listen() { return core_->listener->listen(core_->opt.listen); }

std::string Server::address() const { return core_->listener->address(); }

int Server::port() const { return core_->listener->port(); }

size_t Server::connections() const { return core_->listener->connections(); }

uint64_t Server::messageBytesHeld() const { return core_->budget.held(); }

Status Server::start() {
  http::Listener::Hooks hooks;
  // The connections hold the core; the listener holds the hooks only while
  // it accepts.
  hooks.accepted = [core = core_](Tcp::socket socket) { startConn(core, std::move(socket)); };
  hooks.acceptRetry = [](const std::string& err, std::chrono::milliseconds retryIn) {
    log::warn("smtp accept failed", {log::Attr(Error(err)), {"retry_in", formatDuration(retryIn)}});
  };
  hooks.acceptEnded = [](const Error& e) { log::error("smtp accept stopped", {log::Attr(e)}); };
  return core_->listener->start(core_->opt.listen, std::move(hooks));
}

Status Server::serve() {
  if (auto st = start(); !st) return st;
  return core_->listener->wait();
}

Status Server::shutdown(Duration grace) { return core_->listener->shutdown(grace); }

}  // namespace tp::smtp
