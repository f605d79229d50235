#include "api/api.h"

#include <string>
#include <vector>

#include "api/card_brake.h"
#include "api/guard.h"
#include "api/routes.h"
#include "http/router.h"

namespace tp {

Status registerApiRoutes(http::Router& router, Server& srv) {
  using api::guarded;
  using api::withSession;
  auto brake = std::make_shared<api::CardBrake>();
  struct Route {
    std::string method;
    std::string pattern;
    int64_t limit;
    http::Handler handler;
  };
  std::vector<Route> routes = {
      {"GET", "/api/site", kApiSmallBody, guarded(srv, api::getSite)},
      {"POST", "/api/login", kApiSmallBody, guarded(srv, api::postLogin)},
      {"POST", "/api/logout", kApiSmallBody, guarded(srv, api::postLogout)},
      {"GET", "/api/jobs", kApiSmallBody, withSession(srv, api::getJobs)},
      {"GET", "/api/alternates", kApiSmallBody, withSession(srv, api::getAlternates)},
      {"POST", "/api/release", kApiLargeBody, withSession(srv, api::postRelease)},
      {"POST", "/api/redirect", kApiLargeBody, withSession(srv, api::postRedirect)},
      {"POST", "/api/cancel", kApiLargeBody, withSession(srv, api::postCancel)},
      {"POST", "/api/link-card", kApiSmallBody,
       withSession(srv, [brake](Server& s, http::Request& req, const Session& session) {
         return api::postLinkCard(s, *brake, req, session);
       })},
      // Everything else under /api/, any method: 404 after the guard.
      {"", "/api/", kApiSmallBody, guarded(srv, api::notFound)},
  };
  for (auto& r : routes) {
    // The guard decides about oversized bodies itself: a cross-site or
    // non-JSON request is refused as such before its length is looked at.
    if (Status st = router.handle(r.method, r.pattern, r.limit, std::move(r.handler), http::Oversize::PassToHandler);
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace tp
