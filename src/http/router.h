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
#include <memory>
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

// The outcome of a lookup.
struct Match {
  enum Kind { Found, NotFound, MethodNotAllowed, Redirect };
  Kind kind = NotFound;
  std::shared_ptr<const Handler> handler;  // Found
  int64_t bodyLimit = 0;             // Found
  Oversize oversize = Oversize::Reject;
  std::string pattern;               // Found: the pattern that matched
  std::string allow;                 // MethodNotAllowed: "GET, HEAD, POST"
  std::string location;              // Redirect: the clean path and query
  int redirectStatus = 0;            // Redirect: 301 for GET and HEAD, else 308
};

class Router {
 public:
  // Registers `handler` for `method` ("" for any) and `pattern`; a body
  // longer than `bodyLimit` bytes is refused (see Oversize). Fails when the
  // pattern does not begin with "/" or the same method and pattern are
  // already registered.
  Status handle(std::string method, std::string pattern, int64_t bodyLimit, Handler handler,
                Oversize oversize = Oversize::Reject);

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
  };
  // Matches an already clean path; no redirects.
  Match matchClean(std::string_view method, std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::vector<Route> routes_;  // guarded by mu_
};

}  // namespace tp::http
