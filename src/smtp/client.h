// A small blocking SMTP client (RFC 5321) for sending one message to a
// relay: greeting, EHLO, STARTTLS with the relay's certificate checked,
// AUTH PLAIN (RFC 4616), MAIL, RCPT, DATA, end of data, QUIT, each step
// separate so that the caller keeps its own order. A connection dropped
// without endOfData() never completes a message at the relay.
//
// Threads: blocking (connects, reads and writes with a time limit each);
// call it from a worker or background thread, never an I/O thread. One
// Client per connection; not shared.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/result.h"

namespace tp::smtp {

struct ClientOptions {
  Duration connectTimeout = std::chrono::seconds(30);
  Duration ioTimeout = std::chrono::seconds(60);  // each read and write
  // Extra trusted certificates (PEM) besides the system's store; tests.
  std::string caFile;
};

class Client {
 public:
  // Connects to host:port (every address of a host name, in order) and
  // reads the 220 greeting. Errors: "dial tcp <addr>: <reason>" or the
  // relay's refusal ("554 ...").
  static Result<std::unique_ptr<Client>> dial(const std::string& host, int port, const ClientOptions& opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // EHLO (HELO when the relay does not know EHLO) with `name`.
  Status hello(const std::string& name = "localhost");
  // STARTTLS, then a TLS handshake checking the relay's certificate against
  // host (a name or an IP address), then EHLO again.
  Status startTls(const std::string& host);
  // AUTH PLAIN. Refused without a word on the wire, with the error
  // "unencrypted connection", unless TLS is up or the relay is this
  // computer (localhost, 127.0.0.1, ::1).
  Status authPlain(const std::string& host, const std::string& user, const std::string& password);
  Status mail(const std::string& from);
  Status rcpt(const std::string& to);
  // DATA; after it, write the message with writeData and finish with
  // endOfData (which waits for the relay's verdict).
  Status data();
  // Writes message bytes, dot-stuffing lines that begin with ".".
  Status writeData(std::string_view bytes);
  // The terminating "." line; the relay's answer.
  Status endOfData();
  Status quit();

  bool tls() const;
  bool hasExtension(const std::string& name) const { return extensions_.count(name) > 0; }

  struct Conn;

 private:
  Client() = default;
  // Sends a command line and reads the reply; an error when its code is not
  // in [okLow, okHigh].
  Status command(const std::string& line, int okLow, int okHigh);
  Result<std::pair<int, std::string>> readReply();

  std::unique_ptr<Conn> conn_;
  std::string caFile_;
  std::pair<int, std::string> lastReply_;  // of the last successful command
  std::set<std::string> extensions_;  // upper case keywords from EHLO
  bool atLineStart_ = true;
};

}  // namespace tp::smtp
