// The route handlers of the panel API (private to the api unit). Each runs
// inside the guard (guard.h); those with a Session passed got it from the
// session check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "http/http.h"

namespace tp {
class Server;
}

namespace tp::api {

class CardBrake;
class JobLists;

// Sign-in and the site (signin_routes.cpp).
http::Response getSite(Server& srv, http::Request& req);
http::Response postLogin(Server& srv, http::Request& req);
http::Response postLogout(Server& srv, http::Request& req);
http::Response postLinkCard(Server& srv, CardBrake& brake, http::Request& req, const Session& s);
// The answer to a refused sign-in (429 with Retry-After, 404
// unknown_card, 403 method off, otherwise 401 with a fixed text).
http::Response loginRefusal(const Error& err);

// Release from a phone (phone_routes.cpp).
http::Response getPhoneScreen(Server& srv, http::Request& req);
http::Response postPhoneStart(Server& srv, http::Request& req);
http::Response postPhoneLogin(Server& srv, http::Request& req);
// A phone session may act at its code's printer only: the refusal when
// `printer` is another one, nullopt when the session may go on.
std::optional<http::Response> phonePrinterRefusal(const Session& s, const std::string& printer);

// Documents (job_routes.cpp).
http::Response getJobs(Server& srv, JobLists& lists, http::Request& req, const Session& s);
http::Response getAlternates(Server& srv, http::Request& req, const Session& s);
http::Response postRelease(Server& srv, http::Request& req, const Session& s);
http::Response postRedirect(Server& srv, http::Request& req, const Session& s);
http::Response postCancel(Server& srv, http::Request& req, const Session& s);

// The first-page preview of one of the person's documents
// (preview_routes.cpp): the PNG with Cache-Control "private"; someone
// else's or a missing job 404 "not found"; a job that has none (its
// format, its state, or it could not be made) 404 with the code
// "no_preview"; no maker free in time 503 with the code "preview_busy".
http::Response getPreview(Server& srv, http::Request& req, const Session& s);

// Anything else under /api/.
http::Response notFound(Server& srv, http::Request& req);

// The first value of a query parameter; "" when absent or malformed.
std::string queryValue(std::string_view query, std::string_view key);

// The hold time in force: hold_hours, 12 when not set.
int holdHoursOf(const Config& c);

}  // namespace tp::api
