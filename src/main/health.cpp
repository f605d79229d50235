/*
 * Answers two monitoring requests, one judging whether the server is healthy and one rendering its
 * metrics. Both handlers first ask refused(), which turns away TLS requests and then addresses
 * that monitoringAllowed() does not accept. The state is read anew for each request; the one value
 * kept between requests is the registration time, which gives the loops a start-up allowance.
 */
#include "main/health.h"

#include <unistd.h>

#include <array>
#include <chrono>

#include "base/ip.h"
#include "metrics/metrics.h"
#include "status/status.h"
#include "store/job.h"
#include "store/store.h"

namespace tp {

namespace {

// How long a loop may go without finishing a pass: a few of its periods
// and its longest network waits.
struct LoopLimit {
  metrics::Loop loop;
  const char* name;
  std::chrono::seconds limit;
};
// The directory sync's pass may hold a directory read and a report of
// two minutes each; the printer search's loop only starts searches.
constexpr std::array<LoopLimit, 5> kLoops{{
    {metrics::Loop::StatusPoller, "status poller", std::chrono::minutes(5)},
    {metrics::Loop::ExpirySweep, "expiry sweep", std::chrono::minutes(15)},
    {metrics::Loop::PortalSync, "portal sync", std::chrono::minutes(5)},
    {metrics::Loop::DirectorySync, "directory sync", std::chrono::minutes(15)},
    {metrics::Loop::PrinterSearch, "printer search", std::chrono::minutes(5)},
}};

// Status 0 means the request may go on; the handlers return any other response as it is. TLS is
// tested first, so even an allowed address gets 404 there.
http::Response refused(const http::Request& req, Server& server) {
  if (req.tls()) return http::Response::text(404, "404 page not found\n");
  if (!monitoringAllowed(req.remoteAddr(), server.cfg()->metricsAllow)) return http::Response::text(403, "403 forbidden\n");
  return http::Response(0, "");
}

}  // namespace

bool monitoringAllowed(const std::string& remoteAddr, const std::vector<std::string>& allowed) {
  auto colon = remoteAddr.rfind(':');
  const std::string host = colon == std::string::npos ? remoteAddr : remoteAddr.substr(0, colon);
  auto peer = parseIp(host);
  if (!peer) return false;
  if (isLoopbackIp(*peer)) return true;
  for (const std::string& a : allowed)
    if (auto b = parseIp(a); b && *b == *peer) return true;
  return false;
}

Status registerHealthRoutes(http::Router& router, Server& server) {
  const auto started = std::chrono::steady_clock::now();
  Status st = router.handle("GET", "/healthz", 0, [&server, started](http::Request& req) {
    if (http::Response no = refused(req, server); no.status != 0) return no;
    std::string failing;
    auto add = [&failing](const char* what) { failing += (failing.empty() ? "" : ", ") + std::string(what); };
    if (::access(server.store().dir().c_str(), W_OK) != 0) add("store");
    const double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const LoopLimit& l : kLoops) {
      // A negative value counts as failing only once the limit has passed since registration: with
      // a limit of 5 minutes, -1 passes at 299 s and fails at 301 s.
      double since = metrics::sinceBeat(l.loop);
      const double limit = static_cast<double>(l.limit.count());
      if ((since < 0 && up > limit) || since > limit) add(l.name);
    }
    if (!failing.empty()) return http::Response::text(503, "failing: " + failing + "\n");
    return http::Response::text(200, "ok\n");
  });
  if (!st) return st;
  return router.handle("GET", "/metrics", 0, [&server](http::Request& req) {
    if (http::Response no = refused(req, server); no.status != 0) return no;
    metrics::Gauges g;
    // Known states start at 0, so one without jobs still has its gauge; a printer state gets an
    // entry only when some printer is in it.
    for (std::string_view s : jobstate::all()) g.jobsByState[std::string(s)] = 0;
    for (const auto& [state, n] : server.store().countByState()) g.jobsByState[state] += n;
    ConfigPtr cfg = server.cfg();
    for (const PrinterCfg& p : cfg->printers) g.printersByState[server.statusOf(p.id, false).state]++;
    http::Response r(200, metrics::render(g));
    r.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    return r;
  });
}

}  // namespace tp
