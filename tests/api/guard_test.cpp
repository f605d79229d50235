// The guard around every panel API route: security headers, the same-origin
// rule, content type and length, the session check before the body, and
// the /api/ fallback.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace tp::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Needs an answer with a body, so HEAD answers can't go through it. The ASSERT guards back(),
// which is undefined on an empty string, and ends only this helper, not the calling test.
void expectApiHeaders(const WireReply& r) {
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
}

TEST_F(ApiTest, EveryAnswerIsJSONWithTheSecurityHeaders) {
  std::string token = signIn("1234");
  struct Case {
    std::string raw;
    int status;
  };
  // Each refusal comes from a different check: no session, wrong content type, broken JSON,
  // another site, unknown path. Together they show that errors carry the same headers as good
  // answers.
  std::vector<Case> cases = {
      {request("GET", "/api/site", {}, ""), 200},
      {request("GET", "/api/jobs", {{"Authorization", "Bearer " + token}}, ""), 200},
      {request("GET", "/api/jobs", {}, ""), 401},
      {request("POST", "/api/login", {{"Content-Type", "text/plain"}}, "{}"), 415},
      {request("POST", "/api/login", {{"Content-Type", "application/json"}}, "{"), 400},
      {request("GET", "/api/site", {{"Sec-Fetch-Site", "cross-site"}}, ""), 403},
      {request("GET", "/api/nowhere", {}, ""), 404},
      {request("HEAD", "/api/site", {}, ""), 200},
  };
  for (const auto& c : cases) {
    // The text up to the first carriage return is the request line, which names the failing case.
    SCOPED_TRACE(c.raw.substr(0, c.raw.find('\r')));
    WireReply r = raw(c.raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    // rfind with position 0 is a prefix test. A HEAD answer has no body, so the helper's body
    // checks would fail on it.
    if (c.raw.rfind("HEAD", 0) == 0) {
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
      continue;
    }
    expectApiHeaders(r);
  }
}

TEST_F(ApiTest, SiteAnswerListsReleaseMachinesAndEscapesMarkup) {
  WireReply r = get("/api/site");
  ASSERT_EQ(r.status, 200);
  // Ends just after the opening quote of the check time, so a match marks where the varying text
  // starts.
  std::string ready = R"({"state":"ready","reasons":null,"checked":")";
  std::string body = bodyJson(r);
  // The checked times are the fake source's "now": compare the rest.
  std::string cut;
  // Copies the text before each match, writes the same status object with T for its time, and goes
  // on after the closing quote and brace, hence the + 2. Three listed machines give three
  // replacements; when no match is left the tail is copied and the loop ends. A machine in another
  // state would not match and would show up in the comparison.
  for (size_t i = 0; i < body.size();) {
    size_t at = body.find(ready, i);
    if (at == std::string::npos) {
      cut += body.substr(i);
      break;
    }
    cut += body.substr(i, at - i) + R"({"state":"ready","reasons":null,"checked":T})";
    i = body.find("\"}", at) + 2;
  }
  EXPECT_EQ(cut,
            R"({"site":"Test \u003csite\u003e \u0026 co","provider":"Acme Services",)"
            R"("logins":{"card":true,"pin":true,"password":true},"printers":[)"
            R"({"id":"lobby","name":"Lobby copier","location":"Ground floor","colour":true,"options":true,"status":{"state":"ready","reasons":null,"checked":T}},)"
            R"({"id":"raw","name":"Raw copier","location":"","colour":true,"options":false,"status":{"state":"ready","reasons":null,"checked":T}},)"
            R"({"id":"side","name":"Side printer","location":"First floor","colour":false,"options":true,"status":{"state":"ready","reasons":null,"checked":T}}],)"
            R"("hold_hours":12})");
}

TEST_F(ApiTest, RequestsFromAnotherSiteAreRefusedBeforeAnyHandler) {
  // The port is chosen at start, so the server's own origin has to be put together at run time.
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    Headers headers;
    bool refused;
    std::string originInEvent;
  };
  // An origin matches only with the same scheme, host and port: the next port and ftp are refused,
  // while HTTP in capitals passes. A cross-site marker refuses the request even beside the right
  // origin. For refused rows an empty originInEvent skips the check of the event text, whereas a
  // pair of quotes expects an event with an empty origin.
  std::vector<Case> cases = {
      {{{"Sec-Fetch-Site", "cross-site"}}, true, R"("")"},
      {{{"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}, true,
       "\"http://127.0.0.1:" + std::to_string(port + 1) + "\""},
      {{{"Origin", "null"}}, true, R"("null")"},
      {{{"Origin", "https://print.example.org"}}, true, R"("https://print.example.org")"},
      {{{"Origin", "ftp://127.0.0.1:" + std::to_string(port)}}, true, ""},
      {{{"Origin", self}, {"Sec-Fetch-Site", "cross-site"}}, true, ""},
      {{{"Origin", self}}, false, ""},
      {{{"Origin", "HTTP://127.0.0.1:" + std::to_string(port)}}, false, ""},
      {{{"Sec-Fetch-Site", "same-origin"}}, false, ""},
      {{{"Sec-Fetch-Site", "none"}}, false, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no headers" : c.headers[0].first + ": " + c.headers[0].second);
    advance(std::chrono::minutes(1));  // one event per address and minute
    size_t before = srv->auth()->events().size();
    // Sent without a token, a sign-out that passes the guard still answers 200, so a 403 here can
    // only come from the origin rule.
    WireReply r = post("/api/logout", "{}", "", c.headers);
    if (c.refused) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(bodyJson(r), R"({"error":"request from another site refused"})");
      auto evs = srv->auth()->events();
      // Fatal, so that back() below is not read from an empty list or from an older event.
      ASSERT_EQ(evs.size(), before + 1);
      EXPECT_EQ(evs.back().kind, "cross_site_request");
      if (!c.originInEvent.empty()) {
        EXPECT_EQ(evs.back().detail, "POST /api/logout from 127.0.0.1 refused (origin " + c.originInEvent + ")");
      }
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(srv->auth()->events().size(), before);
    }
  }

  // Within a minute of a refusal's event further refusals from one address
  // make no event; the next one after it counts them.
  advance(std::chrono::minutes(1));
  // This refusal makes an event of its own and opens the quiet minute, so it is not part of the
  // count reported later.
  EXPECT_EQ(post("/api/logout", "{}", "", {{"Origin", "null"}}).status, 403);
  // Taken after the opening refusal, so the three that follow must leave the number unchanged.
  size_t before = srv->auth()->events().size();
  for (int i = 0; i < 3; i++) EXPECT_EQ(post("/api/logout", "{}", "", {{"Origin", "null"}}).status, 403);
  EXPECT_EQ(srv->auth()->events().size(), before);
  advance(std::chrono::minutes(1));
  EXPECT_EQ(post("/api/logout", "{}", "", {{"Origin", "null"}}).status, 403);
  auto evs = srv->auth()->events();
  // Five refusals make two events: the first one's own, and this one, which adds the 3 silent ones
  // to its text.
  ASSERT_EQ(evs.size(), before + 1);
  EXPECT_EQ(evs.back().detail, "POST /api/logout from 127.0.0.1 refused (origin \"null\") (and 3 more in the last minute)");

  // A refused sign-out never reached its handler: the session lives on.
  std::string token = signIn("1234");
  // The token is valid, so the sign-out would have ended the session if the handler had run; the
  // next request shows that it still works.
  EXPECT_EQ(post("/api/logout", "{}", token, {{"Origin", "null"}}).status, 403);
  EXPECT_EQ(get("/api/jobs", token).status, 200);
  // A request without Origin and without a cross-site marker (a command-line
  // tool) is accepted.
  EXPECT_EQ(get("/api/site").status, 200);
}

TEST_F(ApiTest, ContentTypeAndLengthAreCheckedInOrder) {
  // Well-formed JSON with a PIN that nobody has. A 401 in the table therefore means that the
  // request passed every guard check and reached sign-in itself.
  const std::string wrongPin = R"({"method":"pin","secret":"0000","printer":"lobby"})";
  // One byte more than the 8192 that a sign-in body may have.
  const std::string body8193(8193, ' ');
  struct Case {
    std::string what;
    std::string raw;
    int status;
    std::string body;  // "" when only the status matters
  };
  // Rows with two faults fix the order: another site (403) comes before content type (415), and
  // that before declared length (413). The row at the limit pads the JSON with spaces to 8192
  // bytes and still reaches the PIN check. A chunked body declares no total, so its 8193 bytes
  // (hex 2001) are noticed only while reading and give 400, not 413. With a declared length of 10
  // the JSON is cut off after 10 bytes, which is a 400 as well.
  std::vector<Case> cases = {
      {"JSON with a charset", request("POST", "/api/login", {{"Content-Type", "application/json; charset=utf-8"}}, wrongPin),
       401, ""},
      {"media type in capitals", request("POST", "/api/login", {{"Content-Type", "Application/JSON"}}, wrongPin), 401, ""},
      {"valid JSON sent as text", request("POST", "/api/login", {{"Content-Type", "text/plain"}}, wrongPin), 415,
       R"({"error":"send JSON"})"},
      {"no content type", request("POST", "/api/login", {}, wrongPin), 415, R"({"error":"send JSON"})"},
      {"declared too large, nothing sent",
       request("POST", "/api/login", {{"Content-Type", "application/json"}, {"Content-Length", "8193"}}, "", false), 413,
       R"({"error":"request too large"})"},
      {"415 before 413",
       request("POST", "/api/login", {{"Content-Type", "text/plain"}, {"Content-Length", "9000"}}, "", false), 415, ""},
      {"another site before 413",
       request("POST", "/api/login",
               {{"Content-Type", "application/json"}, {"Origin", "null"}, {"Content-Length", "9000"}}, "", false),
       403, ""},
      {"a body of exactly the limit", request("POST", "/api/login", {{"Content-Type", "application/json"}},
                                              wrongPin + std::string(8192 - wrongPin.size(), ' ')),
       401, ""},
      {"chunked body past the limit",
       request("POST", "/api/login", {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}, "", false) +
           "2001\r\n" + body8193 + "\r\n0\r\n\r\n",
       400, R"({"error":"bad request"})"},
      {"understated length",
       request("POST", "/api/login", {{"Content-Type", "application/json"}, {"Content-Length", "10"}}, "", false) +
           wrongPin,
       400, R"({"error":"bad request"})"},
      {"not JSON", request("POST", "/api/login", {{"Content-Type", "application/json"}}, "method=pin"), 400, ""},
      {"a list", request("POST", "/api/login", {{"Content-Type", "application/json"}}, "[]"), 400, ""},
      {"a number where a text belongs",
       request("POST", "/api/login", {{"Content-Type", "application/json"}}, R"({"method":"pin","secret":1234})"), 400,
       ""},
      {"empty body", request("POST", "/api/login", {{"Content-Type", "application/json"}}, ""), 400, ""},
      {"a GET is not held to the POST rules", request("GET", "/api/site", {{"Content-Type", "text/plain"}}, ""), 200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WireReply r = raw(c.raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(bodyJson(r), c.body);
    }
  }
}

TEST_F(ApiTest, TheSessionIsCheckedBeforeTheBodyIsRead) {
  // The chunk size sent below, hex 11170, is 70000, past the 65536 that this route accepts.
  std::string big(70000, 'x');
  // No session: 401, whatever the body would have been.
  WireReply chunked = raw(request("POST", "/api/release",
                                  {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}, "", false) +
                          "11170\r\n" + big + "\r\n0\r\n\r\n");
  // Without a declared length the guard can't refuse the size up front. A 401 instead of a
  // complaint about the body shows that the session was checked first.
  EXPECT_EQ(chunked.status, 401);
  EXPECT_EQ(bodyJson(chunked), R"({"error":"signed out"})");
  EXPECT_EQ(post("/api/cancel", "not json").status, 401);
  // The declared length is the guard's, before the session.
  WireReply declared = raw(request(
      "POST", "/api/release", {{"Content-Type", "application/json"}, {"Content-Length", "65537"}}, "", false));
  // 65537 is one over the limit. No token was sent either, so 413 rather than 401 puts the
  // declared length ahead of the session.
  EXPECT_EQ(declared.status, 413);

  std::string token = signIn("1234");
  // The same text that gave 401 above gives 400 with a session, because now the body is parsed.
  EXPECT_EQ(post("/api/cancel", "not json", token).status, 400);
  // get() adds the prefix itself, so the header reads "Bearer Bearer-less" and then the token;
  // what is left after the prefix is no known token.
  EXPECT_EQ(get("/api/jobs", "Bearer-less " + token).status, 401);
  EXPECT_EQ(raw(request("GET", "/api/jobs", {{"Authorization", token}}, "")).status, 200)
      << "a header without the Bearer prefix is taken whole";
  // Used from another address: signed out there and here.
  EXPECT_EQ(get("/api/jobs", token, {}, "127.0.0.2").status, 401);
  // The request from the other address ended the session, so its own address is refused too. Any
  // check that needs this token has to come before that step.
  EXPECT_EQ(get("/api/jobs", token).status, 401);
  auto evs = srv->auth()->events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, "session_address_mismatch");
}

TEST_F(ApiTest, EverythingElseUnderAPIIsNotFound) {
  std::string token = signIn("1234");
  // Known paths with the wrong method answer 404, not 405, just like unknown paths. Some rows
  // carry a valid token, so their 404 can't be put down to a missing session.
  std::vector<std::string> raws = {
      request("GET", "/api/login", {}, ""),
      request("GET", "/api/", {}, ""),
      request("GET", "/api/jobs/7", {{"Authorization", "Bearer " + token}}, ""),
      request("PUT", "/api/site", {{"Content-Type", "application/json"}}, "{}"),
      request("DELETE", "/api/jobs", {{"Authorization", "Bearer " + token}}, ""),
      request("POST", "/api/site", {{"Content-Type", "application/json"}}, "{}"),
      request("POST", "/api/nothing", {{"Content-Type", "application/json"}}, "{}"),
  };
  for (const auto& q : raws) {
    SCOPED_TRACE(q.substr(0, q.find('\r')));
    WireReply r = raw(q);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(bodyJson(r), R"({"error":"not found"})");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  }
}

TEST_F(ApiTest, RedirectsToTheCleanPathCarryTheSecurityHeaders) {
  // The third path starts outside /api/ but is cleaned to one inside it, and the last lacks only
  // the final slash. The headers must follow where the redirect leads, not how the path was
  // written.
  for (std::string path : {"/api//site", "/api/./site", "/x/../api/site", "/api"}) {
    SCOPED_TRACE(path);
    WireReply r = raw(request("GET", path, {}, ""));
    // Integer division keeps the first digit, so 301, 307 and 308 all count: the test asks for a
    // redirect, not for a certain kind.
    EXPECT_EQ(r.status / 100, 3) << r.status;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
  }
  // Elsewhere the router's answers stay as they were.
  WireReply other = raw(request("GET", "/panel//x", {}, ""));
  EXPECT_TRUE(other.header("Content-Security-Policy").empty());
}

}  // namespace
}  // namespace tp::test
