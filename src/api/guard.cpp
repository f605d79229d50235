/*
 * Wraps route functions into handlers that can refuse a request before the route sees it. guarded
 * tests in turn the origin, the media type of a POST and its size; the first test that fails gives
 * the answer, and the route runs only when none does. withSession puts the session check inside
 * that wrapper, so a cross-site request costs no session lookup and a 401 carries the security
 * headers too. The handlers keep a reference to the server, which must outlive them.
 */
#include "api/guard.h"

#include <fmt/format.h>

#include "api/answer.h"
#include "auth/phone_codes.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/text.h"
#include "uri/uri.h"
#include "http/address.h"
#include "server/server.h"

namespace tp::api {

namespace {

// The path in a refusal's event text: the header limit allows a megabyte,
// the event list keeps 200 entries.
constexpr size_t kEventPathLimit = 200;
constexpr size_t kEventOriginLimit = 100;

bool isJsonMediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  // Without a semicolon semi is npos and substr takes the whole text. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" and passes; an empty header does not.
  std::string_view media = trimSpace(contentType.substr(0, semi));
  return asciiEqualFold(media, "application/json");
}

}  // namespace

void setSecurityHeaders(http::Response& r) {
  r.set("Cache-Control", "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("X-Frame-Options", "DENY");
  r.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  r.set("Referrer-Policy", "no-referrer");
  r.set("Cross-Origin-Resource-Policy", "same-origin");
  r.set("Cross-Origin-Opener-Policy", "same-origin");
}

std::string clientAddress(std::string_view remoteAddr) {
  auto hp = http::splitHostPort(remoteAddr);
  if (hp) return hp.value().first;
  return std::string(remoteAddr);
}

bool sameOrigin(const http::Request& req) {
  if (asciiEqualFold(req.header("Sec-Fetch-Site"), "cross-site")) return false;
  std::string_view origin = req.header("Origin");
  if (origin.empty()) return true;
  auto u = Uri::parse(origin);
  if (!u) return false;
  // The Origin "null", which browsers send for sandboxed pages, has no http scheme, so it is
  // refused here if it got through the parse.
  if (u->scheme() != "http" && u->scheme() != "https") return false;
  if (u->host().empty()) return false;
  return asciiEqualFold(u->hostPort(), req.host());
}

std::string bearerToken(const http::Request& req) {
  std::string_view h = req.header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // substr shortens its length to fit, so a header shorter than the prefix is simply unequal. The
  // match heeds letter case: "bearer abc" stays whole.
  if (h.substr(0, kPrefix.size()) == kPrefix) h.remove_prefix(kPrefix.size());
  return std::string(h);
}

std::optional<Session> sessionOf(Server& srv, const http::Request& req) {
  // Without an auth service nobody has a session, and a route under withSession answers 401.
  if (!srv.auth()) return std::nullopt;
  return srv.auth()->Check(bearerToken(req), clientAddress(req.remoteAddr()));
}

http::Handler guarded(Server& srv, RouteFn fn) {
  return [&srv, fn = std::move(fn)](http::Request& req) {
    http::Response r;
    if (!sameOrigin(req)) {
      if (srv.auth()) {
        srv.auth()->eventLimited("cross_site_request", clientKey(clientAddress(req.remoteAddr())),
                        fmt::format("{} {} from {} refused (origin {})", req.method(),
                                    cleanText(req.path(), kEventPathLimit), clientAddress(req.remoteAddr()),
                                    quote(cleanText(req.header("Origin"), kEventOriginLimit))));
      }
      r = errorAnswer(403, "request from another site refused");
    } else if (req.method() == "POST" && !isJsonMediaType(req.header("Content-Type"))) {
      r = errorAnswer(415, "send JSON");
    } else if (req.method() == "POST" && req.bodyTooLarge()) {
      r = errorAnswer(413, "request too large");
    } else {
      r = fn(srv, req);
    }
    // A route may let the person's own browser keep its answer (a
    // preview picture): its own Cache-Control stays.
    const std::string own(r.header("Cache-Control"));
    // This overwrites Cache-Control, which is why the route's value was copied out first. The
    // "private" of getPreview is put back below; an answer that set none keeps "no-store".
    setSecurityHeaders(r);
    if (!own.empty()) r.set("Cache-Control", own);
    return r;
  };
}

http::Handler withSession(Server& srv, SessionRouteFn fn) {
  return guarded(srv, [fn = std::move(fn)](Server& s, http::Request& req) {
    auto session = sessionOf(s, req);
    if (!session) return errorAnswer(401, "signed out");
    // A phone in use keeps its release screen showing "Releasing from a
    // phone…".
    if (session->phone) s.phoneCodes().touched(session->token);
    // The session lives in this lambda, so fn must not keep the reference after it returns.
    return fn(s, req, *session);
  });
}

}  // namespace tp::api
