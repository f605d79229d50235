// GET /healthz and GET /metrics for monitoring: on the plain listener only,
// answered to loopback and to the configuration's metrics_allow addresses
// (403 for others, 404 over HTTPS).
//
// /healthz: 200 "ok" when the store's folder is writable and the status
// poller, the expiry sweep, the portal sync loop, the directory sync and
// the printer search's loop have finished a pass recently; otherwise 503 naming what fails. /metrics: the counters of the
// metrics unit with the jobs by state and the printers by state read at
// the time, in the Prometheus text format 0.0.4. Neither shows a user
// name, a card hash or a document name.
#pragma once

#include "base/result.h"
#include "http/router.h"
#include "server/server.h"

namespace tp {

Status registerHealthRoutes(http::Router& router, Server& server);

// Whether a client address ("ip:port", IPv6 in brackets) may read them:
// loopback always, otherwise an exact match (as an address, not as text)
// in allowed.
bool monitoringAllowed(const std::string& remoteAddr, const std::vector<std::string>& allowed);

}  // namespace tp
