// Grants and uploads: the portal's upload token, then Graph, Google Drive or
// Dropbox requests with it.
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/media_types.h"
#include "base/random.h"
#include "cloudscan/cloudscan.h"
#include "uri/uri.h"

namespace tp {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kGraphBase = "https://graph.microsoft.com/v1.0";
constexpr const char* kDriveUpload = "https://www.googleapis.com/upload/drive/v3";
constexpr const char* kDropboxBase = "https://content.dropboxapi.com/2";
// Graph wants each piece of a session except the last to be a multiple of 320 KiB. A chunkSize set
// on the scanner is used as it is, without rounding.
constexpr int64_t kDefaultChunk = 3932160;        // 3.75 MiB, twelve times 320 KiB
constexpr size_t kGraphSimpleMax = 4194304;       // 4 MiB
constexpr size_t kDriveSimpleMax = 5242880;       // 5 MiB
constexpr auto kScanLimit = std::chrono::minutes(10);
constexpr auto kCleanupLimit = std::chrono::seconds(60);

// Trailing slashes go because the callers append paths that begin with one.
std::string base(const std::string& configured, const char* fallback) {
  std::string b = configured.empty() ? fallback : configured;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Every failure gives the same message, so the cause is not told apart. Only the access token is
// required here; the kind is compared later, in Upload.
Result<UploadGrant> parseGrant(std::string_view body) {
  const Error unreadable("portal sent an unreadable upload grant");
  auto v = json::parse(body);
  if (!v) return unreadable;
  json::ObjectReader r(*v, "upload grant");
  if (!r.isObject()) return unreadable;
  UploadGrant g;
  std::string expires;
  r.text("kind", g.kind);
  r.text("access_token", g.accessToken);
  r.text("expires_at", expires);
  r.object("target", [&](const boost::json::value& t) {
    json::ObjectReader tr(t, "target");
    tr.text("drive_id", g.driveId);
    tr.text("folder_id", g.folderId);
    tr.text("folder_path", g.folderPath);
    return tr.status();
  });
  if (!r.status() || g.accessToken.empty()) return unreadable;
  // A missing expiry leaves expiresAt unset and grant then skips its check, but an expiry that
  // cannot be parsed refuses the whole grant.
  if (!expires.empty()) {
    auto t = parseTime(expires);
    if (!t) return unreadable;
    g.expiresAt = *t;
  }
  return g;
}

}  // namespace

Result<CloudScanner> newCloudScanner(const CloudLink& link, const CloudBases& bases) {
  // Both functions are tested before paired is called, because calling an empty std::function
  // throws.
  if (!link.portal.paired || !link.portal.get || !link.portal.paired())
    return Error("cloud scan destinations need this server to be paired with the Tarnwey portal");
  CloudScanner s;
  s.portal = link.portal;
  s.client = link.http ? link.http : std::make_shared<const HttpClient>();
  s.stop = link.stop;
  s.bases = bases;
  return s;
}

Status uploadCloudScan(const std::vector<ScanFile>& files, const ScanDestination& dest, const CloudBases& bases,
                       const CloudLink& link) {
  auto s = newCloudScanner(link, bases);
  if (!s) return s.error();
  // One deadline covers the grant and all the files together. It is on the steady clock, so
  // setting the computer's time during an upload does not move it.
  return s->Upload(files, std::time(nullptr), dest, Steady::now() + kScanLimit);
}

// Turns the scan's deadline into a limit for one request: the smaller of the time left and
// requestLimit. With 90 seconds left and a requestLimit of 600 seconds, the request gets 90. Once
// no time is left nothing is sent, and the error names the URL without its query.
Result<CloudAnswer> CloudScanner::call(const CloudRequest& req, Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Steady::now());
  if (left <= Duration::zero()) return Error(fmt::format("{} {}: time limit reached", req.method, req.url.substr(0, req.url.find('?'))), ErrorKind::Timeout);
  Duration cap = requestLimit > Duration::zero() ? requestLimit : Duration(std::chrono::seconds(600));
  Duration limit = std::min(left, cap);
  // A handler set in http replaces the client altogether and is given only the request and its
  // limit, not the stop signal.
  if (http) return http(req, limit);
  if (!client) client = std::make_shared<const HttpClient>();
  return cloudHttp(*client, stop, req, limit);
}

// Takes the request by value so that the header goes onto its own copy. Any status not listed is a
// failure, even another 2xx, so each caller must list every success its service can answer with.
Result<CloudAnswer> CloudScanner::send(CloudRequest req, std::initializer_list<long> accepted, Steady::time_point deadline) {
  req.headers.emplace_back("User-Agent", "Tarnwey-Print");
  auto ans = call(req, deadline);
  if (!ans) return ans.error();
  for (long s : accepted) {
    if (ans->status == s) return ans;
  }
  return Error(fmt::format("upload refused ({}): {}", ans->status, apiMessage(ans->body)));
}

Result<UploadGrant> CloudScanner::grant(const std::string& destinationId, Steady::time_point deadline) {
  const std::string target = "/api/print-server/upload-token?destination=" + percentEncodeForm(destinationId);
  auto left = std::chrono::duration_cast<Duration>(deadline - Steady::now());
  if (left <= Duration::zero()) return Error("portal: GET /api/print-server/upload-token: time limit reached", ErrorKind::Timeout);
  if (!portal.get) return Error("cloud scan destinations need this server to be paired with the Tarnwey portal");
  auto ans = portal.get(stop, target, std::min(left, requestLimit > Duration::zero() ? requestLimit : Duration(std::chrono::seconds(600))));
  if (!ans) return ans.error().wrap("portal: ");
  if (ans->status != 200) {
    return Error(fmt::format("portal refused the upload ({}): {}", ans->status, apiMessage(ans->body)));
  }
  auto g = parseGrant(ans->body);
  if (!g) return g.error();
  // The portal's time is compared with this computer's clock, so a clock that runs fast can make a
  // fresh grant look expired.
  if (g->expiresAt && now() > *g->expiresAt) {
    return Error("portal sent an expired upload grant (check this computer's clock)");
  }
  return g;
}

// The kind is checked before anything goes over the network, then one grant is fetched and the
// files go up in order. Files sent before a failure stay at the service.
Status CloudScanner::Upload(const std::vector<ScanFile>& files, std::time_t t, const ScanDestination& dest,
                            Steady::time_point deadline) {
  if (!isCloudKind(dest.kind)) {
    return Error(fmt::format("destination {}: {} is not a cloud destination", dest.name, quote(dest.kind)));
  }
  auto g = grant(dest.id, deadline);
  if (!g) return g.error();
  // The token belongs to the service the portal named; going on after a mismatch would send it to
  // a different one.
  if (g->kind != dest.kind) {
    return Error(fmt::format("destination {}: the portal answered for {}, expected {}", dest.name, quote(g->kind),
                             quote(dest.kind)));
  }
  for (const ScanFile& f : files) {
    std::string name = cloudName(f.name, t);
    // The remaining cloud kinds, onedrive and sharepoint, both go through Graph.
    Status st = dest.kind == "dropbox"       ? dropboxUpload(*g, name, f.data, deadline)
                : dest.kind == "google_drive" ? driveUpload(*g, name, f.data, deadline)
                                              : graphUpload(*g, name, f.data, deadline);
    if (!st) return st.error().wrap(dest.name + ": ");
    log::info("scan uploaded",
              {{"destination", dest.name}, {"kind", dest.kind}, {"file", name}, {"bytes", f.data.size()}});
  }
  return okStatus();
}

Status CloudScanner::graphUpload(const UploadGrant& g, const std::string& name, std::string_view data,
                                 Steady::time_point deadline) {
  const std::string b = base(bases.graph, kGraphBase);
  const std::string item = b + graphItemPath(g, name);
  const std::string auth = "Bearer " + g.accessToken;
  // Files up to and including 4 MiB go in a single PUT. Empty files must take this way too: the
  // session loop below would send no piece for them.
  if (data.size() <= kGraphSimpleMax) {
    auto ans = send({"PUT", item + ":/content?@microsoft.graph.conflictBehavior=rename",
                     {{"Authorization", auth}, {"Content-Type", "application/octet-stream"}}, data},
                    {200, 201}, deadline);
    return ans ? okStatus() : Status(ans.error());
  }
  static const std::string kSessionBody = R"({"item":{"@microsoft.graph.conflictBehavior":"rename"}})";
  auto opened = send({"POST", item + ":/createUploadSession",
                      {{"Authorization", auth}, {"Content-Type", "application/json"}}, kSessionBody},
                     {200}, deadline);
  if (!opened) return opened.error();
  std::string uploadUrl;
  if (auto v = json::parse(opened->body); v && v->is_object()) {
    if (const auto* u = json::member(v->as_object(), "uploadUrl"); u && u->is_string()) uploadUrl = std::string(u->as_string());
  }
  // An address under the configured base is accepted as well, so a base without https still works.
  // The test for an empty base matters because every text starts with the empty text, and a
  // missing uploadUrl would then pass.
  if (!uploadUrl.starts_with("https://") && !(uploadUrl.starts_with(b) && !b.empty())) {
    return Error("Microsoft did not open an upload session");
  }
  const size_t chunk = static_cast<size_t>(chunkSize > 0 ? chunkSize : kDefaultChunk);
  // Pieces go strictly in order and the range's end is inclusive. 10,000,000 bytes in default
  // pieces give 0-3932159, 3932160-7864319 and 7864320-9999999.
  for (size_t off = 0; off < data.size(); off += chunk) {
    std::string_view piece = data.substr(off, chunk);
    std::string range = fmt::format("bytes {}-{}/{}", off, off + piece.size() - 1, data.size());
    // The session's address itself carries the permission, so no Authorization header is sent.
    // Graph answers 202 while it expects more and 200 or 201 once the file is complete.
    auto put = send({"PUT", uploadUrl, {{"Content-Length", std::to_string(piece.size())}, {"Content-Range", range}}, piece},
                    {202, 200, 201}, deadline);
    if (!put) {
      // The session would linger at the service: end it, even when the
      // scan's own time is up.
      (void)send({"DELETE", uploadUrl, {}, {}}, {204}, Steady::now() + kCleanupLimit);
      // The caller gets the failed piece's error; the result of the DELETE is dropped.
      return put.error();
    }
  }
  return okStatus();
}

Status CloudScanner::driveUpload(const UploadGrant& g, const std::string& name, std::string_view data,
                                 Steady::time_point deadline) {
  const std::string b = base(bases.driveUpload, kDriveUpload);
  JsonWriter meta;
  meta.beginObject().field("name", name);
  // Without a folder id the member is left out and Drive puts the file in the user's root folder.
  // The grant's folderPath is not used for Drive.
  if (!g.folderId.empty()) meta.key("parents").beginArray().string(g.folderId).endArray();
  meta.endObject();
  std::string type = mediaTypeByExtension(fileExtension(name));
  if (type.empty()) type = "application/octet-stream";
  const std::string auth = "Bearer " + g.accessToken;
  if (data.size() <= kDriveSimpleMax) {
    // The boundary must not occur inside the file's bytes, or the service would end the part
    // there; a random one makes that practically impossible.
    std::string boundary = randomToken(16);
    std::string body;
    body.reserve(data.size() + 512);
    // The metadata part has to come before the content. The empty line ends each part's headers,
    // and the final boundary is closed by two more dashes.
    body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + meta.str() + "\r\n";
    body += "--" + boundary + "\r\nContent-Type: " + type + "\r\n\r\n";
    body.append(data);
    body += "\r\n--" + boundary + "--\r\n";
    auto ans = send({"POST", b + "/files?uploadType=multipart&supportsAllDrives=true&fields=id",
                     {{"Authorization", auth}, {"Content-Type", "multipart/related; boundary=" + boundary}}, body},
                    {200}, deadline);
    return ans ? okStatus() : Status(ans.error());
  }
  // Larger files take two steps: this request sends only the metadata, and the Location header of
  // its answer is the address that takes the content.
  auto opened = send({"POST", b + "/files?uploadType=resumable&supportsAllDrives=true&fields=id",
                      {{"Authorization", auth},
                       {"Content-Type", "application/json; charset=UTF-8"},
                       {"X-Upload-Content-Type", type},
                       {"X-Upload-Content-Length", std::to_string(data.size())}},
                      meta.str()},
                     {200}, deadline);
  if (!opened) return opened.error();
  if (opened->location.empty()) return Error("Google Drive did not open an upload session");
  // The whole file goes in one PUT, not in pieces as with Graph.
  auto put = send({"PUT", opened->location, {{"Content-Length", std::to_string(data.size())}, {"Content-Type", type}}, data},
                  {200, 201}, deadline);
  return put ? okStatus() : Status(put.error());
}

Status CloudScanner::dropboxUpload(const UploadGrant& g, const std::string& name, std::string_view data,
                                   Steady::time_point deadline) {
  std::string folder = g.folderPath;
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  // Brings the folder to Dropbox's form, with one leading slash and none at the end:
  // "\Scans\2024\" becomes "/Scans/2024". An empty folder, or one of slashes alone, becomes empty,
  // so the file's path is "/" and its name, in the root.
  size_t b = folder.find_first_not_of('/');
  folder = b == std::string::npos ? "" : folder.substr(b, folder.find_last_not_of('/') - b + 1);
  folder = folder.empty() ? "" : "/" + folder;
  // The body is the file alone, so the path and options travel in a header, which is why
  // dropboxArg keeps them to ASCII.
  auto ans = send({"POST", base(bases.dropbox, kDropboxBase) + "/files/upload",
                   {{"Authorization", "Bearer " + g.accessToken},
                    {"Content-Type", "application/octet-stream"},
                    {"Dropbox-API-Arg", dropboxArg(folder + "/" + name)}},
                   data},
                  {200}, deadline);
  return ans ? okStatus() : Status(ans.error());
}

}  // namespace tp
