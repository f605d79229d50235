// GET /api/jobs, GET /api/alternates, POST /api/release, /api/redirect,
// /api/cancel. (Waiting for the release engine.)
#include "api/answer.h"
#include "api/routes.h"

namespace tp::api {
http::Response getJobs(Server&, http::Request&, const Session&) { return errorAnswer(404, "not found"); }
http::Response getAlternates(Server&, http::Request&, const Session&) { return errorAnswer(404, "not found"); }
http::Response postRelease(Server&, http::Request&, const Session&) { return errorAnswer(404, "not found"); }
http::Response postRedirect(Server&, http::Request&, const Session&) { return errorAnswer(404, "not found"); }
http::Response postCancel(Server&, http::Request&, const Session&) { return errorAnswer(404, "not found"); }
}  // namespace tp::api
