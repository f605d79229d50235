// The release screen's files as the program serves them: the embedded
// bytes are the source files, with their content types and the page's
// security headers; GET / sends the browser to the screen.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "http/http.h"
#include "http/router.h"
#include "panel/panel.h"

namespace tp {
namespace {

// Calls the release screen's handlers directly, with no socket: serve builds a request, and the
// tests inspect the response it returns. Expected bodies are read at run time from src/panel under
// TP_SOURCE_DIR, or under the compiled-in fallback, so a program built from older sources fails
// here. A file that cannot be read yields an empty string, which the caller has to check. Only the
// last test goes through a Router.
std::string sourceFile(const std::string& name) {
  const char* root = std::getenv("TP_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : TP_SOURCE_FALLBACK) + "/src/panel/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// root chooses between the two handlers. The router is bypassed, so a 404 or 405 seen through this
// helper is the handler's own decision.
http::Response serve(const std::string& method, const std::string& target, bool root = false) {
  http::RequestInfo info;
  info.method = method;
  info.target = target;
  StringReader body("");
  http::Request req(info, body);
  return root ? handleRoot(req) : handlePanel(req);
}

// Used for 200, 404 and 405 answers alike: refusals must carry the same headers as the files.
void expectPanelHeaders(const http::Response& r) {
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'self'; "
            "form-action 'self'; base-uri 'none'");
}

TEST(Panel, ServesTheEmbeddedFilesWithTheirTypes) {
  struct Case {
    std::string target;
    std::string file;
    std::string type;
  };
  std::vector<Case> cases = {
      {"/panel/", "index.html", "text/html; charset=utf-8"},
      {"/panel/?printer=lobby", "index.html", "text/html; charset=utf-8"},
      {"/panel/index.html", "index.html", "text/html; charset=utf-8"},
      {"/panel/base.js", "base.js", "text/javascript; charset=utf-8"},
      {"/panel/views.js", "views.js", "text/javascript; charset=utf-8"},
      {"/panel/signin.js", "signin.js", "text/javascript; charset=utf-8"},
      {"/panel/documents.js", "documents.js", "text/javascript; charset=utf-8"},
      {"/panel/start.js", "start.js", "text/javascript; charset=utf-8"},
      {"/panel/logo.svg", "logo.svg", "image/svg+xml"},
      {"/panel/tap-card.svg", "tap-card.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response r = serve("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    std::string source = sourceFile(c.file);
    // Without this check an unreadable source and an empty body would compare as equal.
    ASSERT_FALSE(source.empty()) << "cannot read the source of " << c.file;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole files.
    EXPECT_TRUE(r.body == source) << c.file << " differs from its source";
    expectPanelHeaders(r);
  }
  EXPECT_EQ(serve("HEAD", "/panel/base.js").status, 200);
}

TEST(Panel, AnythingElseIsNotFoundOrNotAllowed) {
  // Names must match exactly as sent. %62 is an encoded "b", so that target would reach base.js if
  // the handler decoded it; BASE.JS shows that case counts, and base.js/x that nothing may follow
  // the name.
  for (const char* target :
       {"/panel/nope.js", "/panel/app.js", "/panel/base.js/x", "/panel/%62ase.js", "/panel/BASE.JS", "/panel/docs/"}) {
    SCOPED_TRACE(target);
    http::Response r = serve("GET", target);
    EXPECT_EQ(r.status, 404);
    expectPanelHeaders(r);
  }
  http::Response post = serve("POST", "/panel/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  expectPanelHeaders(post);
}

// Only the path "/" redirects, with or without a query. A POST gets 404 here, unlike the 405 on
// /panel/.
TEST(Panel, TheRootSendsTheBrowserToTheScreen) {
  http::Response r = serve("GET", "/", true);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/panel/");
  EXPECT_EQ(serve("HEAD", "/", true).status, 302);
  EXPECT_EQ(serve("GET", "/?printer=x", true).status, 302);
  EXPECT_EQ(serve("GET", "/favicon.ico", true).status, 404);
  EXPECT_EQ(serve("POST", "/", true).status, 404);
}

TEST(Panel, RoutesOnTheRouter) {
  http::Router router;
  ASSERT_TRUE(registerPanelRoutes(router).ok());
  EXPECT_EQ(router.match("GET", "/panel/base.js").kind, http::Match::Found);
  EXPECT_EQ(router.match("GET", "/").kind, http::Match::Found);
  // The query is passed apart from the path, and the redirect to the form with the slash must put
  // it back, or the printer named in it would be lost.
  http::Match bare = router.match("GET", "/panel", "printer=lobby");
  EXPECT_EQ(bare.kind, http::Match::Redirect);
  EXPECT_EQ(bare.location, "/panel/?printer=lobby");
  // The same router already holds these routes, so registering them again must report an error.
  EXPECT_FALSE(registerPanelRoutes(router).ok()) << "a second registration is refused";
}

}  // namespace
}  // namespace tp
