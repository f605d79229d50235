// The request router one process shares between its HTTP and HTTPS
// listeners: it maps a method and a path to a handler and that route's body
// limit.
//
// Patterns are an exact path ("/api/login") or a prefix ending in "/"
// ("/ipp/print/", "/panel/", "/"). The longest pattern that matches the path
// and has a handler for the method wins; a handler registered for "GET" also
// serves "HEAD"; a method of "" serves any method. Paths are matched raw
// (not percent-decoded). Like the usual HTTP multiplexers, a path with
// "." or ".." segments or doubled slashes is redirected to its clean form,
// and a path that names a prefix pattern without its final slash
// ("/panel") is redirected to it ("/panel/").
//
// Threads: register routes at start-up; lookups may run on any thread at
// the same time as each other and as later registrations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/http.h"

namespace tp::http {

// What the server does with a request whose declared Content-Length is
// above the route's limit.
enum class Oversize {
  // Answer 413 "413 request body too large" at once, without running the
  // handler or reading the body.
  Reject,
  // Run the handler with Request::bodyTooLarge() set and a body whose reads
  // fail at once, so that the handler chooses the answer (and the order of
  // its own checks). The body is never read from the socket.
  PassToHandler,
};

// How much of a body the I/O side reads before the handler gets a worker,
// for a route whose handler needs the start of a long body (the IPP message
// before its document). Given the body bytes read so far: 0 when more are
// needed, n > 0 when the first n bytes are the part the handler needs, -1
// when the bytes can never become that part (the handler then runs with
// what came, its next read fails, and it answers the error). It runs on an I/O thread: pure, quick,
// no blocking. A route without one has a body of at most kReadWholeMax
// bytes read whole before its handler runs, and a longer one streamed.
using HeadLength = std::function<int64_t(std::string_view bytes)>;

// A handler that may answer on the I/O thread, without handing the request
// to a worker: the front calls it once the whole body has been read ahead
// (a small body, or a head that turned out to be the whole body), with
// that body. It answers, or returns nullopt to have the request run on a
// worker as usual. It runs on an I/O thread, so it must never block: no
// disk, no network, no waiting on another thread, no lock that anyone
// holds for longer than a look-up. Nothing of the request has been
// consumed when it declines.
using QuickHandler = std::function<std::optional<Response>(const Request& req, std::string_view body)>;

// Bodies of routes whose limit is at most this are read whole on the I/O
// side; it is also the most bytes a HeadLength may ask for.
inline constexpr int64_t kReadWholeMax = int64_t{1} << 20;

// The outcome of a lookup.
struct Match {
  enum Kind { Found, NotFound, MethodNotAllowed, Redirect };
  Kind kind = NotFound;
  std::shared_ptr<const Handler> handler;  // Found
  int64_t bodyLimit = 0;             // Found
  Oversize oversize = Oversize::Reject;
  HeadLength headLength;             // Found: set when the route reads a head first
  std::shared_ptr<const QuickHandler> quick;  // Found: set when the route may answer on the I/O thread
  std::string pattern;               // Found: the pattern that matched
  std::string allow;                 // MethodNotAllowed: "GET, HEAD, POST"
  std::string location;              // Redirect: the clean path and query
  int redirectStatus = 0;            // Redirect: 301 for GET and HEAD, else 308
};

class Router {
 public:
  // Registers `handler` for `method` ("" for any) and `pattern`; a body
  // longer than `bodyLimit` bytes is refused (see Oversize). With
  // headLength, the handler runs once that head of the body has arrived
  // (see HeadLength). Fails when the pattern does not begin with "/" or the
  // same method and pattern are already registered.
  Status handle(std::string method, std::string pattern, int64_t bodyLimit, Handler handler,
                Oversize oversize = Oversize::Reject, HeadLength headLength = {});

  // Gives the route registered for `method` and `pattern` a QuickHandler.
  // Fails when no such route is registered.
  Status handleQuick(std::string_view method, std::string_view pattern, QuickHandler quick);

  // Headers for the answers the front makes itself, without a handler
  // (redirects to the clean path, 404, 405), for paths under `prefix` (a
  // pattern as above, matched on the clean path): a unit whose answers all
  // carry some headers has them on those too.
  void setFrontHeaders(std::string prefix, std::vector<Header> headers);
  std::vector<Header> frontHeaders(std::string_view path) const;

  // Paths under `prefix` carry a secret (a sign-in code): logs name them
  // by the prefix only.
  void setPrivatePaths(std::string prefix);
  // The path as a log may show it: a private path is its prefix followed
  // by "…", any other path unchanged.
  std::string loggedPath(std::string_view path) const;

  // Finds the route of a request. `path` is Request::path(), `query` its
  // raw query (kept in redirects).
  Match match(std::string_view method, std::string_view path, std::string_view query = {}) const;

  // The canonical form of a path: "." and ".." segments resolved, repeated
  // slashes folded, a final slash kept. "" gives "/".
  static std::string cleanPath(std::string_view path);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    int64_t bodyLimit;
    Oversize oversize;
    std::shared_ptr<const Handler> handler;
    HeadLength headLength;
    std::shared_ptr<const QuickHandler> quick;
  };
  // Matches an already clean path; no redirects.
  Match matchClean(std::string_view method, std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::vector<Route> routes_;  // guarded by mu_
  std::vector<std::pair<std::string, std::vector<Header>>> frontHeaders_;  // guarded by mu_
  std::vector<std::string> privatePaths_;  // guarded by mu_
};

}  // namespace tp::http
