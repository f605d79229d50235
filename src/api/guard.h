// The guard every panel API route runs inside (private to the api unit):
// security headers, the same-origin rule, the content-type and declared
// length checks, and the session check of routes that need one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "http/http.h"

namespace tp {
class Server;
}

namespace tp::api {

// Sets the API's security headers on an answer (replacing earlier values).
void setSecurityHeaders(http::Response& r);

// The client's address as sessions record it: the IP part of the peer's
// address ("192.0.2.7:51234" gives "192.0.2.7", "[::1]:4000" gives "::1"),
// or the whole text when it has no port.
std::string clientAddress(std::string_view remoteAddr);

// Whether the request may come in under the same-origin rule: refused when
// Sec-Fetch-Site is "cross-site"; without an Origin header accepted; with
// one, accepted only when it is an http or https URL whose host (and port)
// equals the Host header, without regard to letter case.
bool sameOrigin(const http::Request& req);

// The bearer token of the Authorization header ("Bearer " removed; a header
// without that prefix is taken whole).
std::string bearerToken(const http::Request& req);

// The session of the request's token used from the request's address, or
// nullopt (the route then answers 401 "signed out").
std::optional<Session> sessionOf(Server& srv, const http::Request& req);

using RouteFn = std::function<http::Response(Server&, http::Request&)>;

// Wraps a route: the checks above in their order, then fn; the security
// headers go on every answer, the route's own included.
http::Handler guarded(Server& srv, RouteFn fn);

// Wraps a route that needs a session: as guarded, then 401 "signed out"
// without reading the body when the session check fails.
using SessionRouteFn = std::function<http::Response(Server&, http::Request&, const Session&)>;
http::Handler withSession(Server& srv, SessionRouteFn fn);

}  // namespace tp::api
