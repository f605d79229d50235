// The routing table and the small text rules of the handler contract.
#include <gtest/gtest.h>

#include "base/format.h"
#include "http/address.h"
#include "http/router.h"

namespace tp::http {
namespace {

// The name is captured by value, so the handler can stay in a router after this call returns. Its
// body is that name, which tells the tests which registration a match picked.
Handler named(std::string name) {
  return [name](Request&) { return Response::text(200, name); };
}

// m.handler is dereferenced without a check, so the match has to carry one. The request can be
// blank because the handlers from named() ignore it.
std::string call(const Match& m) {
  StringReader empty("");
  Request req(RequestInfo{}, empty);
  return (*m.handler)(req).body;
}

// The routes the product registers, in miniature.
void addProductRoutes(Router& r) {
  // An empty method stands for any method, and the trailing slash makes the pattern a prefix: POST
  // /ipp/print/office lands here.
  EXPECT_TRUE(r.handle("", "/ipp/print/", 100, named("ipp")).ok());
  EXPECT_TRUE(r.handle("POST", "/api/login", 10, named("login")).ok());
  EXPECT_TRUE(r.handle("GET", "/api/jobs", 10, named("jobs")).ok());
  EXPECT_TRUE(r.handle("POST", "/api/jobs", 10, named("jobs-post")).ok());
  EXPECT_TRUE(r.handle("GET", "/panel/", 0, named("panel")).ok());
  EXPECT_TRUE(r.handle("GET", "/panel/app/", 0, named("panel-app")).ok());
  EXPECT_TRUE(r.handle("", "/any/", 0, named("any")).ok());
  EXPECT_TRUE(r.handle("PUT", "/any/", 0, named("any-put")).ok());
}

TEST(HttpRouter, MatchTable) {
  Router r;
  addProductRoutes(r);
  struct Case {
    std::string method, path, query;
    Match::Kind kind;
    std::string expect;  // handler name, Allow header or Location
  };
  // Cleaning //panel//./index.html gives /panel/index.html, which differs from what was sent, so
  // the answer is a redirect with the query put back after a '?'. DELETE /api/jobs finds the path
  // but not the method, so Allow joins the methods of both its routes and adds HEAD.
  std::vector<Case> cases = {
      {"POST", "/ipp/print/office", "", Match::Found, "ipp"},
      {"GET", "/ipp/print/office", "", Match::Found, "ipp"},         // any method
      {"POST", "/ipp/print/", "", Match::Found, "ipp"},
      {"POST", "/api/login", "", Match::Found, "login"},
      {"GET", "/api/login", "", Match::MethodNotAllowed, "POST"},
      {"DELETE", "/api/jobs", "", Match::MethodNotAllowed, "GET, HEAD, POST"},
      {"HEAD", "/api/jobs", "", Match::Found, "jobs"},               // GET serves HEAD
      {"POST", "/api/jobs", "", Match::Found, "jobs-post"},
      {"GET", "/api/login/x", "", Match::NotFound, ""},              // exact patterns match exactly
      {"GET", "/api/", "", Match::NotFound, ""},
      {"GET", "/panel/base.js", "", Match::Found, "panel"},
      {"GET", "/panel/app/x", "", Match::Found, "panel-app"},        // longest prefix wins
      {"GET", "/", "", Match::NotFound, ""},
      {"PUT", "/any/x", "", Match::Found, "any-put"},                // the method's own route first
      {"GET", "/any/x", "", Match::Found, "any"},
      {"get", "/api/jobs", "", Match::MethodNotAllowed, "GET, HEAD, POST"},  // methods are case-sensitive
      {"GET", "/panel", "", Match::Redirect, "/panel/"},
      {"GET", "/panel", "printer=p1", Match::Redirect, "/panel/?printer=p1"},
      {"POST", "/ipp/print", "", Match::Redirect, "/ipp/print/"},
      {"GET", "/panel/../api/jobs", "", Match::Redirect, "/api/jobs"},
      {"GET", "//panel//./index.html", "a=b", Match::Redirect, "/panel/index.html?a=b"},
      {"GET", "/panel/%2e%2e/x", "", Match::Found, "panel"},         // raw: encoded dots are a name
      {"OPTIONS", "*", "", Match::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    Match m = r.match(c.method, c.path, c.query);
    // This has to come before the switch, since call() needs the handler of a Found match. A
    // mismatch ends the whole test, so later rows are not run.
    ASSERT_EQ(m.kind, c.kind);
    switch (m.kind) {
      case Match::Found: EXPECT_EQ(call(m), c.expect); break;
      case Match::MethodNotAllowed: EXPECT_EQ(m.allow, c.expect); break;
      case Match::Redirect:
        EXPECT_EQ(m.location, c.expect);
        // A client may turn a POST into a GET when it follows a 301, while a 308 makes it repeat
        // the method and body. So GET /panel expects 301 and POST /ipp/print expects 308.
        EXPECT_EQ(m.redirectStatus, c.method == "GET" || c.method == "HEAD" ? 301 : 308);
        break;
      case Match::NotFound: break;
    }
  }
}

TEST(HttpRouter, RootPatternIsTheCatchAll) {
  Router r;
  ASSERT_TRUE(r.handle("GET", "/", 0, named("root")).ok());
  ASSERT_TRUE(r.handle("POST", "/api/login", 0, named("login")).ok());
  EXPECT_EQ(call(r.match("GET", "/")), "root");
  EXPECT_EQ(call(r.match("GET", "/nothing/here")), "root");
  EXPECT_EQ(call(r.match("GET", "/api/login")), "root");  // a route for the method beats a 405
  // PUT /nothing fits the "/" pattern alone, so Allow names its GET and the implied HEAD. The POST
  // of /api/login stays out because that path does not match.
  Match m = r.match("PUT", "/nothing");
  EXPECT_EQ(m.kind, Match::MethodNotAllowed);
  EXPECT_EQ(m.allow, "GET, HEAD");
}

TEST(HttpRouter, FoundCarriesLimitAndOversizeChoice) {
  Router r;
  ASSERT_TRUE(r.handle("POST", "/api/login", 65536, named("a"), Oversize::PassToHandler).ok());
  Match m = r.match("POST", "/api/login");
  ASSERT_EQ(m.kind, Match::Found);
  EXPECT_EQ(m.bodyLimit, 65536);
  EXPECT_EQ(m.oversize, Oversize::PassToHandler);
  EXPECT_EQ(m.pattern, "/api/login");
  EXPECT_FALSE(m.quick);
  // A quick handler goes to the route registered for that method only.
  ASSERT_TRUE(r.handleQuick("POST", "/api/login", [](const Request&, std::string_view) { return std::nullopt; }).ok());
  EXPECT_TRUE(r.match("POST", "/api/login").quick);
  // The path is known but has no GET route, so there is nothing to attach to and the call returns
  // an error.
  EXPECT_FALSE(r.handleQuick("GET", "/api/login", [](const Request&, std::string_view) { return std::nullopt; }).ok());
}

TEST(HttpRouter, RefusesBadAndDuplicateRegistrations) {
  Router r;
  ASSERT_TRUE(r.handle("GET", "/a", 0, named("a")).ok());
  auto dup = r.handle("GET", "/a", 0, named("b"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "http: multiple registrations for GET /a");
  EXPECT_TRUE(r.handle("POST", "/a", 0, named("c")).ok());  // another method is another route
  EXPECT_FALSE(r.handle("GET", "a", 0, named("d")).ok());
  EXPECT_FALSE(r.handle("GET", "", 0, named("d")).ok());
  // /b is still free here, so the refusal can only come from the empty handler.
  EXPECT_FALSE(r.handle("GET", "/b", 0, Handler{}).ok());
}

TEST(HttpRouter, PrivatePathsAreLoggedByTheirPrefixOnly) {
  Router r;
  // The final slash counts: /panel/index.html and /p itself start with the same letters but are
  // not under /p/, so they are logged in full. /p/./abc234 is under it, and its dot segment does
  // not reach the log.
  r.setPrivatePaths("/p/");
  struct Row {
    const char* path;
    const char* logged;
  } rows[] = {
      {"/p/abc234", "/p/\u2026"}, {"/p/./abc234", "/p/\u2026"}, {"/panel/index.html", "/panel/index.html"},
      {"/p", "/p"},               {"/api/jobs", "/api/jobs"},
  };
  for (const Row& row : rows) EXPECT_EQ(r.loggedPath(row.path), row.logged) << row.path;
}

TEST(HttpRouter, CleanPathTable) {
  // A '..' removes the segment before it and is dropped at the root, so /a/../b gives /b and /../a
  // gives /a. A final slash survives, as in /a/b/../ giving /a/, but none is added after a last
  // '..': /a/b/.. gives /a. Three dots are an ordinary name.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},           {"/", "/"},           {"/a", "/a"},          {"/a/", "/a/"},
      {"//a//b", "/a/b"},  {"/a/./b", "/a/b"},   {"/a/../b", "/b"},     {"/../a", "/a"},
      {"/a/..", "/"},      {"/a/b/..", "/a"},    {"/a/.", "/a"},        {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},     {"/./", "/"},         {"/..", "/"},          {"/a/...", "/a/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Router::cleanPath(in), want) << in;
}

TEST(HttpAddress, SplitHostPortTable) {
  struct Case {
    std::string in, host, port, err;
  };
  // Brackets let a host contain colons, and they are stripped from the result: [::1]:8631 gives
  // ::1 and 8631. Without them ::1:80 could be cut in more than one place, so it is refused. An
  // empty host and port 0 both pass.
  std::vector<Case> cases = {
      {":8631", "", "8631", ""},
      {"127.0.0.1:8631", "127.0.0.1", "8631", ""},
      {"[::1]:8631", "::1", "8631", ""},
      {"localhost:0", "localhost", "0", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"8631", "", "", "address 8631: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
    }
  }
  // Joining reverses the split: a host with colons gets its brackets back, a plain one is left
  // alone.
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

TEST(HttpRequest, TargetsAndHeaders) {
  // The absolute form loses its scheme, in either case, and its host; a missing path becomes "/".
  // The query keeps its escapes, so %20 is not decoded here.
  std::vector<std::tuple<std::string, std::string, std::string>> targets = {
      {"/ipp/print/a", "/ipp/print/a", ""},
      {"/api/alternates?printer=p%201&x", "/api/alternates", "printer=p%201&x"},
      {"http://host:8631/ipp/print/a?x=1", "/ipp/print/a", "x=1"},
      {"HTTPS://host", "/", ""},
      {"http://host?x", "/", "x"},
      {"*", "*", ""},
  };
  for (const auto& [target, path, query] : targets) {
    StringReader body("");
    RequestInfo info;
    info.target = target;
    Request req(info, body);
    EXPECT_EQ(req.path(), path) << target;
    EXPECT_EQ(req.query(), query) << target;
  }

  StringReader body("abc");
  RequestInfo info;
  info.method = "POST";
  info.target = "/x";
  info.headers = {{"Host", "print.example:8631"}, {"x-thing", "1"}, {"X-Thing", "2"}, {"Origin", ""}};
  Request req(info, body);
  EXPECT_EQ(req.header("HOST"), "print.example:8631");
  EXPECT_EQ(req.host(), "print.example:8631");
  EXPECT_EQ(req.header("X-THING"), "1");
  // header() gives the first match, headerValues() both in the order sent, whatever the case of
  // the name. The extra parentheses keep the comma inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(req.headerValues("x-thing"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(req.header("Missing"), "");
  auto all = readAll(req.body(), 10);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "abc");
}

TEST(HttpResponse, HeadersAndHelpers) {
  Response r = Response::json(201, "{}\n");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  r.add("Set-Cookie", "a=1").add("set-cookie", "b=2");
  EXPECT_EQ(r.header("Set-Cookie"), "a=1");
  // set() replaces the headers of that name, ignoring case: two cookies become one. The count is
  // needed because header() would show just the first.
  r.set("SET-COOKIE", "c=3");
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                          [](const Header& h) { return asciiEqualFold(h.name, "set-cookie"); }),
            1);
  EXPECT_EQ(r.header("Set-Cookie"), "c=3");

  Response red = Response::redirect(302, "/panel/");
  EXPECT_EQ(red.status, 302);
  EXPECT_EQ(red.header("Location"), "/panel/");
  EXPECT_EQ(red.header("Content-Type"), "text/plain; charset=utf-8");

  Response t = Response::text(404, "404 page not found\n");
  EXPECT_EQ(t.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(statusText(413), "Request Entity Too Large");
}

}  // namespace
}  // namespace tp::http
