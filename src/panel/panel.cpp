#include "panel/panel.h"

#include <array>
#include <string>

#include "http/http.h"
#include "http/router.h"
#include "panel/embedded.h"

namespace tp {

namespace {

// The page is self-contained: its script and pictures come from here, its
// styles are inline, and no other site may frame it.
constexpr std::string_view kPanelCSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'self'; "
    "form-action 'self'; base-uri 'none'";

// The phone page also shows first-page previews fetched with its session
// (blob: addresses), and never tells another site its address: the code in
// it is a sign-in's key.
constexpr std::string_view kPhoneCSP =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'none'";

std::string_view contentTypeOf(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

struct Table {
  std::array<PanelFile, 16> files{};
  size_t count = 0;
};

const Table& table() {
  static const Table t = [] {
    Table out;
    for (size_t i = 0; i < panel::kEmbeddedFileCount && i < out.files.size(); ++i) {
      const auto& f = panel::kEmbeddedFiles[i];
      out.files[out.count++] = PanelFile{f.name, contentTypeOf(f.name), std::string_view(f.data, f.size)};
    }
    return out;
  }();
  return t;
}

void setPanelHeaders(http::Response& r) {
  r.set("Cache-Control", "no-store");
  r.set("X-Frame-Options", "SAMEORIGIN");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Referrer-Policy", "no-referrer");
  r.set("Content-Security-Policy", kPanelCSP);
}

http::Response notFound() {
  return http::Response::text(404, "404 page not found\n");
}

}  // namespace

const PanelFile* panelFile(std::string_view name) {
  if (name.empty()) name = "index.html";
  const Table& t = table();
  for (size_t i = 0; i < t.count; ++i) {
    if (t.files[i].name == name) return &t.files[i];
  }
  return nullptr;
}

http::Response handlePanel(const http::Request& req) {
  http::Response r;
  const std::string& path = req.path();
  if (req.method() != "GET" && req.method() != "HEAD") {
    r = http::Response::text(405, "405 method not allowed\n");
    r.set("Allow", "GET, HEAD");
  } else if (path.compare(0, kPanelPrefix.size(), kPanelPrefix) != 0) {
    r = notFound();
  } else if (const PanelFile* f = panelFile(std::string_view(path).substr(kPanelPrefix.size()))) {
    r = http::Response(200, std::string(f->body));
    r.set("Content-Type", f->contentType);
  } else {
    r = notFound();
  }
  setPanelHeaders(r);
  return r;
}

http::Response handlePhone(const http::Request& req) {
  http::Response r;
  const PanelFile* f = panelFile("phone.html");
  if (req.method() != "GET" && req.method() != "HEAD") {
    r = http::Response::text(405, "405 method not allowed\n");
    r.set("Allow", "GET, HEAD");
  } else if (!f || req.path().size() <= kPhonePrefix.size()) {
    r = notFound();
  } else {
    // Any code gets the page: the page asks the server whether it is good.
    r = http::Response(200, std::string(f->body));
    r.set("Content-Type", f->contentType);
  }
  setPanelHeaders(r);
  r.set("X-Frame-Options", "DENY");
  r.set("Content-Security-Policy", kPhoneCSP);
  return r;
}

http::Response handleRoot(const http::Request& req) {
  if (req.path() == "/" && (req.method() == "GET" || req.method() == "HEAD")) {
    return http::Response::redirect(302, kPanelPrefix);
  }
  return notFound();
}

Status registerPanelRoutes(http::Router& router) {
  // The files are small: no request body is wanted on either route.
  constexpr int64_t kBodyLimit = 8192;
  if (Status st = router.handle("", std::string(kPanelPrefix), kBodyLimit,
                                [](http::Request& req) { return handlePanel(req); });
      !st) {
    return st;
  }
  if (Status st = router.handle("", std::string(kPhonePrefix), kBodyLimit,
                                [](http::Request& req) { return handlePhone(req); });
      !st) {
    return st;
  }
  // The rest of a phone's address is a code: it never goes into a log.
  router.setPrivatePaths(std::string(kPhonePrefix));
  return router.handle("", "/", kBodyLimit, [](http::Request& req) { return handleRoot(req); });
}

}  // namespace tp
