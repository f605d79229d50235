// The handler contract of the HTTP front: what a request handler receives
// and what it answers. Handlers are plain synchronous functions that run on
// a worker thread (never on an I/O thread), so they may block: read a
// 512 MiB body into a spool file, wait minutes on a printer. (A route may
// add a QuickHandler, router.h, that answers on the I/O thread when it
// can without blocking.)
//
// This header is free of Boost.Asio and Beast on purpose: every unit that
// registers routes includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace tp::http {

struct Header {
  std::string name;
  std::string value;
};

// The text of the error a body read returns when the body goes past the
// route's limit (kind Invalid). The connection closes after the answer.
inline constexpr std::string_view kBodyTooLarge = "request body too large";

// What the server knows of a request before its body is read. The server
// fills it; tests of handlers fill it by hand.
struct RequestInfo {
  std::string method;          // "GET", "POST", ... as sent (case kept)
  std::string target;          // the request target as sent: "/ipp/print/a?x=1"
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<Header> headers; // in the order received, names as sent
  std::string remoteAddr;      // "192.0.2.7:51234", "[::1]:51234"
  int localPort = 0;           // the port the connection came in on
  bool tls = false;            // came over the TLS listener
  int64_t contentLength = -1;  // declared length; -1 when chunked or unknown
  int64_t bodyLimit = -1;      // the route's limit; -1 when none
  bool bodyTooLarge = false;   // the declared length is above bodyLimit
};

// One request as a handler sees it. Accessors are cheap and may be called
// from the handler's thread only; body() may be read once, front to back.
class Request {
 public:
  // `body` must outlive the Request. Tests pass a StringReader.
  Request(RequestInfo info, Reader& body);

  const std::string& method() const { return info_.method; }
  const std::string& target() const { return info_.target; }
  // The path of the target, raw (not percent-decoded): "/ipp/print/a".
  // An absolute-form target ("http://host/x?y") gives its path ("/x").
  const std::string& path() const { return path_; }
  // The raw query after "?", without the "?"; empty when there is none.
  const std::string& query() const { return query_; }
  int version() const { return info_.version; }

  // The first value of the header `name`, compared without regard to
  // letter case; empty when the header is absent.
  std::string_view header(std::string_view name) const;
  // Every value of `name`, in the order received.
  std::vector<std::string_view> headerValues(std::string_view name) const;
  const std::vector<Header>& headers() const { return info_.headers; }
  // The Host header (the authority the client asked for).
  std::string_view host() const { return header("Host"); }

  // The peer's address, "ip:port", IPv6 in brackets: "[::1]:40000".
  const std::string& remoteAddr() const { return info_.remoteAddr; }
  int localPort() const { return info_.localPort; }
  bool tls() const { return info_.tls; }

  // The declared Content-Length; -1 when the body is chunked or unknown.
  int64_t contentLength() const { return info_.contentLength; }
  // The route's body limit in bytes (-1: none).
  int64_t bodyLimit() const { return info_.bodyLimit; }
  // True when the declared length is above the limit. Only routes
  // registered with Oversize::PassToHandler ever see it; their body reads
  // fail at once with kBodyTooLarge and nothing of the body is read.
  bool bodyTooLarge() const { return info_.bodyTooLarge; }

  // Everything above as the server filled it.
  const RequestInfo& info() const { return info_; }

  // The body, streamed from the socket. read() blocks until bytes arrive
  // and returns 0 at the end. Errors: kind Invalid with kBodyTooLarge past
  // the route's limit; kind Timeout when the client stalls longer than the
  // server's read limit; a Generic error when the connection breaks or the
  // server shuts down. A handler need not read the body at all.
  Reader& body() { return body_; }

 private:
  RequestInfo info_;
  std::string path_;
  std::string query_;
  Reader& body_;
};

// An answer. The server sets Content-Length (from body), Date and
// Connection itself and ignores those a handler sets (except that a handler
// may set "Connection: close" to end the connection after this answer).
// For HEAD the body is left out but its length is still announced.
struct Response {
  int status = 200;
  std::vector<Header> headers;  // written in this order
  std::string body;

  Response() = default;
  Response(int statusCode, std::string bodyText) : status(statusCode), body(std::move(bodyText)) {}

  // Sets a header, replacing every earlier value of that name (case
  // insensitive).
  Response& set(std::string_view name, std::string_view value);
  // Adds a header value, keeping earlier ones.
  Response& add(std::string_view name, std::string_view value);
  // The first value of `name`, empty when absent.
  std::string_view header(std::string_view name) const;

  // A plain-text answer: Content-Type "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // A JSON answer: Content-Type "application/json; charset=utf-8".
  static Response json(int status, std::string body);
  // A redirect (301, 302, 303, 307, 308) to `location`, with a short text
  // body naming the new address.
  static Response redirect(int status, std::string_view location);
};

using Handler = std::function<Response(Request&)>;

// The standard reason phrase of a status code ("Not Found"); "" if unknown.
std::string_view statusText(int status);

// The path and raw query of a request target, as Request::path() and
// Request::query() give them.
std::pair<std::string, std::string> splitTarget(std::string_view target);

}  // namespace tp::http
