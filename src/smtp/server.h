// An SMTP receiving server (RFC 5321) on the network front's engine: one
// coroutine per connection on the engine's I/O threads, a time limit on
// every read and write, so an idle or slow client costs a socket and a
// coroutine frame, never a thread. The protocol rules live in
// smtp/protocol.h; what a message means is the Backend's business.
//
// Typical wiring:
//   smtp::Server srv(backend, {.listen = "127.0.0.1:2525", .limits = {...}}, engine);
//   if (auto st = srv.listen(); !st) ...;
//   // another thread, on the stop signal: srv.shutdown(std::chrono::seconds(10));
//   srv.serve();  // returns after the shutdown
//
// Threads: Backend::newSession and Session::data may block (name look-ups,
// deliveries): they run on the engine's worker pool. Session::mail, rcpt,
// reset and logout run on an I/O thread and must not block. One session's
// calls never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "smtp/protocol.h"

namespace tp::http {
class Engine;
}

namespace tp::smtp {

// A refusal is an error made with replyError(code, text); any other error is
// answered 451 "local error in processing".
class Session {
 public:
  virtual ~Session() = default;
  // MAIL FROM: the sender's address and the ESMTP parameters.
  virtual Status Mail(const std::string& from, const std::vector<std::string>& params) = 0;
  // RCPT TO: one recipient (accepted ones count toward the limit).
  virtual Status Rcpt(const std::string& to) = 0;
  // The whole message, dot-unstuffed, within the size limit.
  virtual Status Data(std::string message) = 0;
  // The transaction ended: RSET, a new greeting, or after each message.
  virtual void Reset() = 0;
  // The conversation ended (QUIT, closed, timed out).
  virtual void Logout() = 0;
};

struct ClientInfo {
  std::string address;    // the client's IP address as text ("192.0.2.7", "::1")
  std::string helloName;  // as given in HELO or EHLO
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Asked when the client greets; an error refuses the greeting (its reply
  // code, 554 usually) and the client stays ungreeted.
  virtual Result<std::shared_ptr<Session>> NewSession(const ClientInfo& client) = 0;
};

struct ServerOptions {
  std::string listen;  // "127.0.0.1:2525", ":2525", "[::1]:0"
  Limits limits{};
  Duration readTimeout = std::chrono::seconds(120);
  Duration writeTimeout = std::chrono::seconds(120);
  // A whole conversation at most: once it has passed, the client is told
  // 421 and closed, at once when it is being waited for, else after the
  // answer to what it sent (a delivery under way finishes and answers).
  Duration sessionTimeout = std::chrono::minutes(10);
  // The bytes of messages all connections hold at once (see MessageBudget
  // in protocol.h); 0: four times limits.maxMessageBytes.
  uint64_t messageBudget = 0;
  // Open connections at most, in all and from one address; more are told
  // 421 and closed.
  size_t maxConnections = 1000;
  size_t maxPerAddress = 50;
};

class Server {
 public:
  Server(std::shared_ptr<Backend> backend, ServerOptions options, std::shared_ptr<http::Engine> engine);
  // shutdown(0) when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address; fails at once when it cannot.
  Status listen();
  // The bound address ("127.0.0.1:2525"); empty before listen().
  std::string address() const;
  int port() const;

  // Accepts until shutdown(); blocks the calling thread (the engine's
  // threads do the work). Returns success after a shutdown, or the error
  // that stopped accepting.
  Status serve();
  // The same, returning at once.
  Status start();

  // Stops accepting, closes the connections waiting for input (they are
  // told 421), lets deliveries under way finish and answer, and after
  // `grace` closes what is left. Not from an I/O thread.
  Status shutdown(Duration grace);

  size_t connections() const;
  // The bytes of messages held now, in all connections.
  uint64_t messageBytesHeld() const;

  struct Core;

 private:
  std::shared_ptr<http::Engine> engine_;
  std::shared_ptr<Core> core_;
};

}  // namespace tp::smtp
