// Listening for connections, shared by the HTTP servers and the scan
// receiver: opening a listening socket for an address text, and the
// Listener (accept loop, connection registry, graceful shutdown).
#include <netdb.h>

#include <cerrno>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/format.h"

#include "http/address.h"
#include "http/asio_server.h"

namespace tp::http {

namespace {

// Tries a number first, then a service name. "99999" is a number out of range and fails at once,
// while "80x" is not wholly a number and goes on to the name lookup. "0" passes; the system then
// picks a free port at bind.
Result<uint16_t> parsePort(const std::string& listen, const std::string& port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) {
    if (v > 65535) return Error(fmt::format("listen tcp {}: invalid port", listen), ErrorKind::Invalid);
    return static_cast<uint16_t>(v);
  }
  // A service name ("http") as /etc/services knows it.
  struct servent se{};
  struct servent* found = nullptr;
  char buf[1024];
  // The call also returns 0 when the name is simply not listed, so `found` must be tested as well.
  // s_port is in network byte order, hence the ntohs.
  if (!port.empty() && getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found) {
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return Error(fmt::format("listen tcp {}: unknown port", listen), ErrorKind::Invalid);
}

// The addresses to try, best first.
Result<std::vector<Tcp::endpoint>> listenEndpoints(asio::io_context& ioc, const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return hp.error().wrapAs(fmt::format("listen tcp {}: {}", listen, hp.error().message()));
  auto port = parsePort(listen, hp->second);
  if (!port) return port.error();
  const std::string& host = hp->first;
  if (host.empty()) {
    // Every address: one dual-stack IPv6 socket, IPv4 alone where IPv6 is off.
    return std::vector<Tcp::endpoint>{{Tcp::v6(), *port}, {Tcp::v4(), *port}};
  }
  boost::system::error_code ec;
  // A literal address needs no lookup, so the resolver is used for names only.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<Tcp::endpoint>{{literal, *port}};
  Tcp::resolver resolver(ioc);
  // This resolve blocks the calling thread until the lookup ends.
  auto results = resolver.resolve(host, std::to_string(*port), Tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Error(fmt::format("listen tcp {}: lookup {}: {}", listen, host, ec ? ec.message() : "no address"),
                 ErrorKind::NotFound);
  }
  // Like the usual servers, a name binds one of its addresses, IPv4 first.
  std::vector<Tcp::endpoint> v4, v6;
  for (const auto& r : results) (r.endpoint().address().is_v4() ? v4 : v6).push_back(r.endpoint());
  if (!v4.empty()) return std::vector<Tcp::endpoint>{v4.front()};
  return std::vector<Tcp::endpoint>{v6.front()};
}

}  // namespace

// Tries the endpoints in order, but only an unsupported address family moves on to the next. Any
// other failure is returned at once, so a port taken on IPv6 is reported instead of being hidden
// by an IPv4-only listener.
Result<detail::Listening> detail::openListener(asio::io_context& ioc, const asio::any_io_executor& ex,
                                               const std::string& listen) {
  auto eps = listenEndpoints(ioc, listen);
  if (!eps) return eps.error();
  for (const auto& ep : *eps) {
    Tcp::acceptor acc(ex);
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec == asio::error::address_family_not_supported && eps->size() > 1) continue;
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    // Must come before bind. The system's default may be IPv6 only, and then the "every address"
    // socket would get no IPv4 clients.
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
    // Failures of open and of the options are reported under "bind" too, since the step changes
    // only once bind has succeeded.
    std::string step = "bind";
    if (!ec) acc.bind(ep, ec);
    if (!ec) {
      step = "listen";
      acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      return Error::fromErrno(ec.value()).wrapAs(fmt::format("listen tcp {}: {}: {}", listen, step, ec.message()));
    }
    // Read back from the socket because port 0 becomes a real port number only at bind.
    auto local = acc.local_endpoint(ec);
    std::string address = local.address().is_v6() && local.address().is_unspecified()
                              ? fmt::format("[::]:{}", local.port())
                              : endpointText(local);
    return Listening{std::move(acc), std::move(address), local.port()};
  }
  return Error(fmt::format("listen tcp {}: no usable address", listen));
}

// ---------------------------------------------------------------- Listener

namespace {

// The cases are errno values, which mean this only in the system category; the same number in
// another category is a different error.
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

}  // namespace

Listener::Listener(asio::io_context& ioc, std::string kind)
    : ioc_(ioc), kind_(std::move(kind)), strand_(asio::make_strand(ioc)) {}

// Needs mu_ held. listening_ is never cleared, so a Listener binds one socket in its life.
Status Listener::canListenLocked(const std::string& address) const {
  if (listening_) return Error(fmt::format("listen tcp {}: already listening", address));
  if (shutdownStarted_) return Error(kind_ + ": server closed");
  return okStatus();
}

Status Listener::canListen(const std::string& address) const {
  std::lock_guard lock(mu_);
  return canListenLocked(address);
}

Status Listener::listen(const std::string& address) {
  if (auto st = canListen(address); !st) return st;
  // Opened without mu_, because a name lookup may take long and would hold up every method that
  // locks. That is why the state is checked again below; if that check fails, `opened` closes the
  // socket as it goes out of scope.
  auto opened = detail::openListener(ioc_, strand_, address);
  if (!opened) return opened.error();
  std::lock_guard lock(mu_);
  // A second listen or a shutdown while the socket was being opened.
  if (auto st = canListenLocked(address); !st) return st;
  boundPort_ = opened->port;
  boundAddress_ = opened->address;
  acceptor_.emplace(std::move(opened->acceptor));
  listening_ = true;
  return okStatus();
}

// Takes its arguments as shared_ptr by value, so the coroutine frame keeps the listener and the
// hooks alive while an accept is pending.
asio::awaitable<void> Listener::acceptLoop(std::shared_ptr<Listener> self, std::shared_ptr<Hooks> hooks) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(self->strand_);
  for (;;) {
    // Each connection gets a strand of its own, so connections run in parallel with each other and
    // with this loop.
    auto [ec, socket] =
        co_await self->acceptor_->async_accept(asio::make_strand(self->ioc_), asio::as_tuple(asio::use_awaitable));
    // Tested before the error: shutdown() closes the acceptor, which makes the pending accept
    // fail, and that must end the loop quietly instead of throwing. A socket accepted at that very
    // moment is closed on return.
    if (self->stopping_) co_return;
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;  // the client gave up first
      if (!temporaryAcceptError(ec)) throw boost::system::system_error(ec, "accept");
      // Out of descriptors or memory: wait and try again, like the usual
      // servers, instead of ending the listener.
      backoff = backoff.count() == 0 ? 5ms : std::min(backoff * 2, std::chrono::milliseconds(1000));
      if (hooks->acceptRetry) hooks->acceptRetry(ec.message(), backoff);
      // The pauses run 5, 10, 20 ms and so on up to 640, then 1000. shutdown() does not cut a
      // pause short; the loop notices it after the next accept attempt.
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // Called without a test, so this hook must be set; the other two may be empty.
    hooks->accepted(std::move(socket));
  }
}

Status Listener::start(const std::string& address, Hooks hooks) {
  if (!listening()) {
    if (auto st = listen(address); !st) return st;
  }
  // The flags are tested and acceptRunning_ is set under one lock, so two concurrent starts cannot
  // spawn two loops.
  std::lock_guard lock(mu_);
  if (shutdownStarted_) return Error(kind_ + ": server closed");
  if (acceptRunning_) return okStatus();
  acceptRunning_ = true;
  auto shared = std::make_shared<Hooks>(std::move(hooks));
  // The completion handler gets the exception the loop threw, or null after a normal stop, in
  // which case no error is recorded.
  asio::co_spawn(strand_, acceptLoop(shared_from_this(), shared), [self = shared_from_this(), shared](std::exception_ptr e) {
    std::optional<Error> ended;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ended = Error(fmt::format("accept tcp {}: {}", self->address(), x.what()));
      }
    }
    // Runs before mu_ is taken, so the hook may call methods that lock, such as address(). wait()
    // learns of the error only after the hook has returned.
    if (ended && shared->acceptEnded) shared->acceptEnded(*ended);
    std::lock_guard lock(self->mu_);
    self->acceptRunning_ = false;
    if (ended) self->acceptError_ = std::move(ended);
    self->changed_.notify_all();
  });
  return okStatus();
}

Status Listener::wait() {
  std::unique_lock lock(mu_);
  // A finished shutdown wins over an earlier accept error.
  changed_.wait(lock, [&] { return shutdownDone_ || acceptError_.has_value(); });
  if (shutdownDone_) return okStatus();
  return *acceptError_;
}

// Works in phases: raise stopping_, close the acceptor, close idle connections, wait out the
// grace, then close the rest by force.
Status Listener::shutdown(Duration grace) {
  // The wait below would block a thread that the strands may need to close the acceptor and finish
  // the connections.
  if (ioc_.get_executor().running_in_this_thread()) return Error(kind_ + " shutdown called on an I/O thread");
  auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::unique_lock lock(mu_);
    // A later caller's own grace is not used, and it gets ok even if the first call timed out.
    if (shutdownStarted_) {
      changed_.wait(lock, [&] { return shutdownDone_; });
      return okStatus();
    }
    shutdownStarted_ = true;
  }
  // Raised before the close is posted, so the accept loop cannot see the closed acceptor while
  // stopping_ is still false.
  stopping_ = true;
  // Posted because the accept loop uses acceptor_ on this strand.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->acceptor_) {
      boost::system::error_code ec;
      self->acceptor_->close(ec);
    }
  });

  // Collects strong references under mu_ so that the close calls can be made without it. Entries
  // whose connection is already gone are skipped.
  auto snapshot = [&] {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(mu_);
    for (auto& [p, w] : sessions_) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  };
  for (auto& s : snapshot()) s->closeIfIdle();

  Status result;
  std::unique_lock lock(mu_);
  // Woken by remove() and by the end of the accept loop; both conditions must hold.
  bool clean = changed_.wait_until(lock, deadline, [&] { return sessions_.empty() && !acceptRunning_; });
  if (!clean) {
    // Counted before the forced close, so the message tells how many were cut off.
    size_t left = sessions_.size();
    // snapshot() locks mu_ itself, and the mutex is not recursive.
    lock.unlock();
    for (auto& s : snapshot()) s->closeNow();
    lock.lock();
    // Closing only cancels I/O; give the coroutines a moment to unwind.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return sessions_.empty() && !acceptRunning_; });
    result = Error(fmt::format("{} shutdown: grace of {} ran out; {} connections closed", kind_, formatDuration(grace), left),
                   ErrorKind::Timeout);
  }
  // Set even when the grace ran out, so wait() returns ok in that case too.
  shutdownDone_ = true;
  changed_.notify_all();
  return result;
}

// The registry holds weak references and so keeps no connection alive. An entry must be removed
// before its address is used again, because emplace leaves an existing key as it is.
void Listener::add(SessionBase* s, std::weak_ptr<SessionBase> w) {
  std::lock_guard lock(mu_);
  sessions_.emplace(s, std::move(w));
}

// The pointer serves only as a key and is not dereferenced. A connection that is never removed
// makes shutdown() use up its whole grace.
void Listener::remove(SessionBase* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
  changed_.notify_all();
}

bool Listener::listening() const {
  std::lock_guard lock(mu_);
  return listening_;
}

// Stays true after the accept loop has failed, because the socket still counts as listening until
// shutdown() is done.
bool Listener::running() const {
  std::lock_guard lock(mu_);
  return (listening_ || acceptRunning_) && !shutdownDone_;
}

std::string Listener::address() const {
  std::lock_guard lock(mu_);
  return boundAddress_;
}

// The port actually bound, also when port 0 was asked for; 0 before listen().
int Listener::port() const {
  std::lock_guard lock(mu_);
  return boundPort_;
}

size_t Listener::connections() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace tp::http
