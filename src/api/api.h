// The panel API: the small JSON API under /api/ that the release screen
// talks to (sign-in, the person's documents, release, move, delete, card
// links).
//
// Every route runs inside one guard: the security headers on every answer,
// the same-origin rule (a request from another site is refused with 403 and
// leaves the security event "cross_site_request"), 415 "send JSON" for a
// POST that is not JSON, 413 "request too large" for a declared length
// above the route's limit, and a body cut at that limit (a longer one does
// not decode: 400 "bad request"). Routes that need a session check the
// bearer token against the client's address before they read the body and
// answer 401 "signed out" when it fails. Anything else under /api/ is
// answered 404 "not found" after the guard, whatever the method.
//
// Handlers run on the HTTP server's worker threads, any number at once;
// they hold no locks of their own (sign-in, the store, the card links and
// the per-person release lock do their own locking). A release or a move
// answers when every document has been handled, which can take minutes.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace tp {

class Server;
namespace http {
class Router;
}  // namespace http

// Body limits of the routes.
inline constexpr int64_t kAPISmallBody = 8192;   // site, login, logout, jobs, alternates, link-card, other paths
inline constexpr int64_t kAPILargeBody = 65536;  // release, redirect, cancel

// Registers every route of the panel API and the /api/ fallback on the
// router. The server (with its store, auth and card links set) must
// outlive the router's use of the routes. Fails only when a route is
// already registered.
Status registerApiRoutes(http::Router& router, Server& server);

}  // namespace tp
