// GET /api/jobs/<id>/preview: the picture of a held document's first page,
// for its owner only.
#include <charconv>
#include <optional>
#include <string_view>

#include "api/answer.h"
#include "api/routes.h"
#include "preview/preview.h"
#include "server/parts.h"

namespace tp::api {

namespace {

// The id of "/api/jobs/<id>/preview"; none for any other path.
std::optional<int64_t> previewId(std::string_view path) {
  constexpr std::string_view head = "/api/jobs/", tail = "/preview";
  if (!path.starts_with(head) || !path.ends_with(tail) || path.size() <= head.size() + tail.size()) return std::nullopt;
  std::string_view digits = path.substr(head.size(), path.size() - head.size() - tail.size());
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0 || digits.front() == '+') return std::nullopt;
  return id;
}

}  // namespace

http::Response getPreview(Server& srv, http::Request& req, const Session& s) {
  const auto id = previewId(req.path());
  if (!id) return notFound(srv, req);
  // Someone else's job is answered as one that does not exist.
  auto owned = srv.engine().ownedJobs(srv.cfg(), s, {*id});
  if (!owned || owned->empty()) return notFound(srv, req);
  auto png = Previews::shared().get(owned->front(), srv.stopToken());
  if (!png) {
    if (png.error().is(ErrorKind::NotFound)) return errorAnswer(404, "no preview", "no_preview");
    return errorAnswer(503, "preview not ready, try again", "preview_busy");
  }
  http::Response r(200, std::move(png.value()));
  r.set("Content-Type", "image/png");
  r.set("Cache-Control", "private");
  return r;
}

}  // namespace tp::api
