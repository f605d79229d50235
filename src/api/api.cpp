#include "api/api.h"

#include <string>
#include <vector>

#include "api/card_brake.h"
#include "api/guard.h"
#include "api/job_lists.h"
#include "api/routes.h"
#include "http/router.h"

namespace tp {

Status registerApiRoutes(http::Router& router, Server& srv) {
  using api::guarded;
  using api::withSession;
  auto brake = std::make_shared<api::CardBrake>();
  auto lists = std::make_shared<api::JobLists>();
  struct Route {
    std::string method;
    std::string pattern;
    int64_t limit;
    http::Handler handler;
  };
  std::vector<Route> routes = {
      {"GET", "/api/site", kAPISmallBody, guarded(srv, api::getSite)},
      {"POST", "/api/login", kAPISmallBody, guarded(srv, api::postLogin)},
      {"POST", "/api/logout", kAPISmallBody, guarded(srv, api::postLogout)},
      {"GET", "/api/jobs", kAPISmallBody,
       withSession(srv, [lists](Server& s, http::Request& req, const Session& session) {
         return api::getJobs(s, *lists, req, session);
       })},
      {"GET", "/api/jobs/", kAPISmallBody, withSession(srv, api::getPreview)},
      {"GET", "/api/alternates", kAPISmallBody, withSession(srv, api::getAlternates)},
      {"POST", "/api/release", kAPILargeBody, withSession(srv, api::postRelease)},
      {"POST", "/api/redirect", kAPILargeBody, withSession(srv, api::postRedirect)},
      {"POST", "/api/cancel", kAPILargeBody, withSession(srv, api::postCancel)},
      {"POST", "/api/link-card", kAPISmallBody,
       withSession(srv, [brake](Server& s, http::Request& req, const Session& session) {
         return api::postLinkCard(s, *brake, req, session);
       })},
      {"GET", "/api/phone/screen", kAPISmallBody, guarded(srv, api::getPhoneScreen)},
      {"POST", "/api/phone/start", kAPISmallBody, guarded(srv, api::postPhoneStart)},
      {"POST", "/api/phone/login", kAPISmallBody, guarded(srv, api::postPhoneLogin)},
      // Everything else under /api/, any method: 404 after the guard.
      {"", "/api/", kAPISmallBody, guarded(srv, api::notFound)},
  };
  // The router's own answers under /api/ (a redirect to the clean path)
  // carry the API's headers like every API answer.
  http::Response secured;
  api::setSecurityHeaders(secured);
  router.setFrontHeaders("/api/", secured.headers);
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
