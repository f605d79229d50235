/*
 * Runs the client side of an SMTP session over one socket, in plain text or TLS. dial connects and
 * takes the greeting; hello then learns the relay's extensions, which authPlain and mail consult,
 * and startTls moves the same connection to TLS and says hello again. Most steps go through
 * command, which sends one line and waits for its reply, so nothing is pipelined. A message is
 * sent as mail, rcpt, data, any number of writeData calls and endOfData, in that order; the
 * line-start flag carries the dot escaping from data through to endOfData.
 */
#include "smtp/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fd.h"

namespace tp::smtp {

namespace {

// Bounds both a line still waiting for its line feed and the joined text of a reply, so a relay
// that never finishes can't grow memory without end.
constexpr size_t kMaxReplyBytes = 64 * 1024;

std::string sslError(const char* what) {
  // Takes the oldest queued error and then empties the queue, so that a later failure doesn't
  // report a stale one. With nothing queued the text stays "unknown error".
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("tls: {}: {}", what, buf);
}

// Changes ASCII letters only, whatever the locale, which is enough for extension keywords.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool isLocalHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// A line break inside an address or name would end the command early and make the relay read the
// rest as another command.
Status noLineBreaks(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return Error("smtp: a line must not contain CR or LF");
  return okStatus();
}

}  // namespace

namespace {
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
}  // namespace

// The connection to the relay: the socket and, after STARTTLS, the TLS
// context and session on it. Move-only; the session goes first, then the
// context, then the socket (members end in reverse order).
struct Client::Conn {
  UniqueFd fd;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  // One read may bring several lines; what follows the first stays here for the next readLine.
  // startTls insists that it is empty before the handshake.
  std::string in;  // read, not yet taken

  explicit Conn(UniqueFd socket) : fd(std::move(socket)) {}
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Loops until all bytes are taken, since a single send may accept only part of them.
  Status writeAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n;
      if (ssl) {
        // SSL_write takes its length as an int, so a piece is capped at 2^30 bytes and the loop
        // sends the rest.
        int k = SSL_write(ssl.get(), s.data(), static_cast<int>(std::min<size_t>(s.size(), 1 << 30)));
        if (k <= 0) return Error(sslError("write"));
        n = k;
      } else {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which would end the process by default.
        n = ::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          // On this blocking socket EAGAIN means that the send time limit set in dial ran out, so
          // it is reported as a timeout.
          return Error::fromErrno(errno == EAGAIN ? ETIMEDOUT : errno, "smtp: write");
        }
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return okStatus();
  }

  // One line without its CRLF.
  Result<std::string> readLine() {
    for (;;) {
      size_t nl = in.find('\n');
      if (nl != std::string::npos) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        // A line ended by a bare LF is accepted as well; only one CR is removed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only when no full line is buffered, before reading more.
      if (in.size() > kMaxReplyBytes) return Error("smtp: reply line too long");
      char buf[4096];
      ssize_t n;
      if (ssl) {
        int k = SSL_read(ssl.get(), buf, sizeof buf);
        if (k <= 0) {
          int e = SSL_get_error(ssl.get(), k);
          if (e == SSL_ERROR_ZERO_RETURN) return Error("smtp: connection closed by the relay");
          if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            if (errno == EAGAIN) return Error::fromErrno(ETIMEDOUT, "smtp: read");
            return Error("smtp: connection closed by the relay");
          }
          return Error(sslError("read"));
        }
        n = k;
      } else {
        n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Error::fromErrno(errno == EAGAIN ? ETIMEDOUT : errno, "smtp: read");
        }
        // Zero bytes means the relay closed its side; an unfinished line in the buffer is not
        // returned.
        if (n == 0) return Error("smtp: connection closed by the relay");
      }
      in.append(buf, static_cast<size_t>(n));
    }
  }
};

// Defined here, where Conn is a complete type, because destroying the pointer to it needs that.
Client::~Client() = default;

bool Client::tls() const { return conn_ && conn_->ssl != nullptr; }

// Tries the resolved addresses in order and keeps the first that connects. The connect limit
// applies to each address, so three silent ones with a limit of 10 seconds can take 30. A client
// is returned only after a 220 greeting.
Result<std::unique_ptr<Client>> Client::dial(const std::string& host, int port, const ClientOptions& opts) {
  // Used in error texts only. An IPv6 address gets brackets to set its colons apart from the port:
  // "::1" and 25 give "[::1]:25".
  std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                           : fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) return Error(fmt::format("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(gai)));
  // Owns the whole list, which must outlive the loop because the loop walks its nodes.
  const std::unique_ptr<addrinfo, AddrInfoFree> res(found);
  UniqueFd fd;
  int lastErr = 0;
  auto ms = [](Duration d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  for (addrinfo* a = res.get(); a && !fd.valid(); a = a->ai_next) {
    // Non-blocking so that connect returns at once and poll can limit the wait.
    UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!s.valid()) {
      lastErr = errno;
      continue;
    }
    int rc = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s.get(), POLLOUT, 0};
      rc = ::poll(&p, 1, ms(opts.connectTimeout));
      if (rc == 0) {
        lastErr = ETIMEDOUT;
        continue;
      }
      // Writable only means that the attempt has ended; SO_ERROR holds its outcome. It is copied
      // to errno so that the failure branch below serves an immediate and a delayed failure alike.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      lastErr = errno;
      continue;
    }
    fd = std::move(s);
  }
  if (!fd.valid()) return Error::fromErrno(lastErr ? lastErr : EADDRNOTAVAIL, "dial tcp " + addr);
  // Blocking from here on, with a time limit on every read and write.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(opts.ioTimeout).count();
  // Splits the limit into whole seconds and the remainder: 2,500,000 microseconds become 2 and
  // 500,000.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Sends short command lines at once instead of holding them back to be merged with later data.
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::unique_ptr<Client> c(new Client());
  c->conn_ = std::make_unique<Conn>(std::move(fd));
  c->caFile_ = opts.caFile;
  auto greeting = c->readReply();
  if (!greeting) return greeting.error();
  if (greeting->first != 220) return Error(fmt::format("{} {}", greeting->first, greeting->second));
  return c;
}

// Joins the lines of one reply with line feeds and takes the code from the last: "250-mx.example"
// followed by "250 8BITMIME" gives 250 and "mx.example\n8BITMIME".
Result<std::pair<int, std::string>> Client::readReply() {
  std::string text;
  for (;;) {
    auto line = conn_->readLine();
    if (!line) return line.error();
    const std::string& l = *line;
    // Requires three digits, then the end, a space or a hyphen. This keeps stoi below from
    // throwing and makes l[3] valid whenever the line is longer than three characters.
    if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
        !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2])) ||
        (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
      return Error(fmt::format("smtp: short or malformed reply: {}", l.substr(0, 100)));
    }
    if (!text.empty()) text += '\n';
    text += l.size() > 4 ? l.substr(4) : "";
    if (text.size() > kMaxReplyBytes) return Error("smtp: reply too long");
    // A space or a bare code marks the last line; a hyphen announces another.
    if (l.size() == 3 || l[3] == ' ') return std::pair<int, std::string>(std::stoi(l.substr(0, 3)), text);
  }
}

// Accepts codes from okLow to okHigh, both included; any other reply becomes the error's text.
// lastReply_ changes only on success, and hello reads its extension list from there. The
// line-break check here also covers the addresses given to mail and rcpt.
Status Client::command(const std::string& line, int okLow, int okHigh) {
  if (auto st = noLineBreaks(line); !st) return st;
  if (auto st = conn_->writeAll(line + "\r\n"); !st) return st;
  auto r = readReply();
  if (!r) return r.error();
  if (r->first < okLow || r->first > okHigh) return Error(fmt::format("{} {}", r->first, r->second));
  lastReply_ = *r;
  return okStatus();
}

Status Client::hello(const std::string& name) {
  Status st = command("EHLO " + name, 250, 250);
  if (!st) {
    // Falls back to HELO, which announces no extensions. The set is left empty, so authPlain
    // refuses and mail leaves out its BODY parameter.
    if (auto h = command("HELO " + name, 250, 250); !h) return h;
    extensions_.clear();
    return okStatus();
  }
  extensions_.clear();
  // A view into lastReply_, valid because no command runs during the loop.
  std::string_view text = lastReply_.second;
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (first) {  // the relay's name
      first = false;
      continue;
    }
    // Keeps just the keyword in upper case, so "auth PLAIN LOGIN" is stored as "AUTH".
    extensions_.insert(upper(std::string(line.substr(0, line.find(' ')))));
  }
  return okStatus();
}

// Once the session pointer is set, Conn reads and writes through TLS, so the STARTTLS exchange has
// to be finished before that.
Status Client::startTls(const std::string& host) {
  if (auto st = command("STARTTLS", 220, 220); !st) return st;
  Conn& c = *conn_;
  c.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!c.ctx) return Error(sslError("context"));
  SSL_CTX_set_min_proto_version(c.ctx.get(), TLS1_2_VERSION);
  // Makes SSL_connect fail when the certificate doesn't verify.
  SSL_CTX_set_verify(c.ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(c.ctx.get()) != 1) return Error(sslError("trust store"));
  // The file adds its authorities to the system's; it doesn't replace them.
  if (!caFile_.empty() && SSL_CTX_load_verify_locations(c.ctx.get(), caFile_.c_str(), nullptr) != 1) {
    return Error(sslError("trust file"));
  }
  c.ssl.reset(SSL_new(c.ctx.get()));
  if (!c.ssl) return Error(sslError("session"));
  SSL_set_fd(c.ssl.get(), c.fd.get());
  in6_addr a6{};
  in_addr a4{};
  // A literal address is checked against the certificate's IP entries. A name is checked against
  // its host names and is also sent to the relay as SNI.
  bool isIp = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl.get());
  if (isIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error(sslError("address check"));
  } else {
    SSL_set_tlsext_host_name(c.ssl.get(), host.c_str());
    // Refuses wildcards that cover only part of a label, such as "mx*.example.com";
    // "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) return Error(sslError("name check"));
  }
  // Bytes buffered by now arrived unencrypted. Kept, they would later be read as replies from
  // inside the TLS session.
  if (!c.in.empty()) return Error("smtp: relay sent data before the TLS handshake");
  if (SSL_connect(c.ssl.get()) != 1) {
    // A certificate problem is reported by its own reason, which says more than the general
    // handshake error.
    long v = SSL_get_verify_result(c.ssl.get());
    if (v != X509_V_OK) return Error(fmt::format("tls: relay certificate: {}", X509_verify_cert_error_string(v)));
    return Error(sslError("handshake"));
  }
  // What the relay announced before TLS no longer counts, so the extensions are asked for afresh.
  return hello();
}

// Both refusals come before anything is sent, so the password doesn't leave over an unencrypted
// connection unless the host is local.
Status Client::authPlain(const std::string& host, const std::string& user, const std::string& password) {
  if (!tls() && !isLocalHost(host)) return Error("unencrypted connection");
  if (!hasExtension("AUTH")) return Error("smtp: server doesn't support AUTH");
  // The layout is NUL, user, NUL, password, with the identity before the first NUL left empty.
  // "ann" and "pw" make 7 bytes, or 12 characters in base64. The count form is needed because a
  // "\0" literal would convert to an empty string.
  std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + password;
  std::string b64 = base64Encode(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return command("AUTH PLAIN " + b64, 235, 235);
}

Status Client::mail(const std::string& from) {
  std::string line = "MAIL FROM:<" + from + ">";
  // The parameter may be sent only to a relay that announced the extension.
  if (hasExtension("8BITMIME")) line += " BODY=8BITMIME";
  return command(line, 250, 250);
}

// 251 also means accepted: the relay will forward the mail for a user who isn't local.
Status Client::rcpt(const std::string& to) { return command("RCPT TO:<" + to + ">", 250, 251); }

Status Client::data() {
  // The start of the message counts as a line start, so a leading dot is doubled too.
  atLineStart_ = true;
  return command("DATA", 354, 354);
}

// Doubles a dot at the start of a line, since a line with a lone dot ends the message. The flag
// survives between calls, so pieces may be cut anywhere: "a\n" then ".b" goes out as "a\n" and
// "..b". Line ends are passed on as given.
Status Client::writeData(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 64);
  for (char ch : bytes) {
    if (atLineStart_ && ch == '.') out += '.';
    out += ch;
    atLineStart_ = ch == '\n';
  }
  return conn_->writeAll(out);
}

Status Client::endOfData() {
  // Closes an unfinished last line first, because the final dot must stand on a line of its own.
  // The bytes bypass command, which refuses CR and LF.
  std::string_view end = atLineStart_ ? ".\r\n" : "\r\n.\r\n";
  if (auto st = conn_->writeAll(end); !st) return st;
  auto r = readReply();
  if (!r) return r.error();
  if (r->first != 250) return Error(fmt::format("{} {}", r->first, r->second));
  return okStatus();
}

// Only says goodbye; the socket stays open until the client is destroyed.
Status Client::quit() { return command("QUIT", 221, 221); }

}  // namespace tp::smtp
