// Cloud scan upload: a scan addressed to a cloud destination goes straight
// to the site's storage (OneDrive and SharePoint through Microsoft Graph,
// Google Drive, Dropbox) with an upload grant that the portal issues for
// each scan. The server holds no storage credentials of its own.
//
// The portal, the program's HTTP client and the server's stop signal are
// handed in (CloudLink): the grant request goes through the server's one
// portal client, which signs it with the pairing in force and counts its
// answer only under the pairing it went out under. Every scan makes its own
// CloudScanner and grant; scans share nothing else. The stop signal ends
// an upload under way (a scan may take up to 10 minutes).
//
// Threads: every call blocks on the network (worker threads only).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/http_client.h"
#include "base/result.h"
#include "config/config.h"
#include "scan/scan.h"

namespace tp {

// The portal's answer to an upload-token request.
struct UploadGrant {
  std::string kind;
  std::string accessToken;
  std::optional<Time> expiresAt;  // none: no expiry check
  std::string driveId;
  std::string folderId;
  std::string folderPath;
};

// One outgoing HTTP request and its answer (bodies up to 1 MiB are kept).
struct CloudRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
};
struct CloudAnswer {
  long status = 0;
  std::string body;
  std::string location;  // the Location header
};
// Sends a request within `limit`. Transport failures are errors.
using CloudHttp = std::function<Result<CloudAnswer>(const CloudRequest&, Duration limit)>;
// Through the program's HTTP client (no proxy, https and http only,
// certificates checked) until st; answers are read up to 1 MiB.
Result<CloudAnswer> cloudHttp(const HttpClient& client, std::stop_token st, const CloudRequest& req, Duration limit);

// The portal as cloud uploads reach it (the server's portal client).
struct CloudPortal {
  // Whether a pairing is in force.
  std::function<bool()> paired;
  // A GET of a portal path with its query under the pairing in force,
  // within limit and until the stop signal: the answer's status and body.
  // Errors: the portal could not be reached, not paired, or the pairing
  // changed while the request was under way.
  std::function<Result<CloudAnswer>(std::stop_token, const std::string& target, Duration limit)> get;
};

// What a cloud upload is handed at start-up.
struct CloudLink {
  CloudPortal portal;
  std::shared_ptr<const HttpClient> http;  // the program's one HTTP client
  std::stop_token stop;                    // the server's stop signal
};

// The storage services' addresses; empty means the real service.
struct CloudBases {
  std::string graph;        // https://graph.microsoft.com/v1.0
  std::string driveUpload;  // https://www.googleapis.com/upload/drive/v3
  std::string dropbox;      // https://content.dropboxapi.com/2
};

class CloudScanner {
 public:
  CloudPortal portal;                      // the grant's request
  CloudHttp http;                          // none: cloudHttp through client
  std::shared_ptr<const HttpClient> client;
  std::stop_token stop;                    // ends the upload under way
  Duration requestLimit = std::chrono::seconds(600);
  CloudBases bases;
  int64_t chunkSize = 0;     // Graph session pieces; 0 or less: 3,932,160

  // Uploads each file to the destination as "<stamp> <safe name>" (one
  // stamp for all), with one grant for the scan, before `deadline`. Logs
  // "scan uploaded" per file. Errors: "destination %s: %q is not a cloud
  // destination", the grant's errors, "destination %s: the portal answered
  // for %q, expected %q", and "%s: %w" (destination name, the upload's
  // failure); files after a failure are not uploaded.
  Status Upload(const std::vector<ScanFile>& files, std::time_t t, const ScanDestination& dest,
                std::chrono::steady_clock::time_point deadline);

  // GET /api/print-server/upload-token?destination=<id> through the
  // portal. Errors: "portal: %w", "portal refused the upload (%d): %s", "portal sent an
  // unreadable upload grant", "portal sent an expired upload grant (check
  // this computer's clock)".
  Result<UploadGrant> grant(const std::string& destinationId, std::chrono::steady_clock::time_point deadline);

  Status graphUpload(const UploadGrant& g, const std::string& name, std::string_view data,
                     std::chrono::steady_clock::time_point deadline);
  Status driveUpload(const UploadGrant& g, const std::string& name, std::string_view data,
                     std::chrono::steady_clock::time_point deadline);
  Status dropboxUpload(const UploadGrant& g, const std::string& name, std::string_view data,
                       std::chrono::steady_clock::time_point deadline);

 private:
  // Sends with User-Agent "Tarnwey-Print"; a status outside `accepted` is
  // "upload refused (%d): %s".
  Result<CloudAnswer> send(CloudRequest req, std::initializer_list<long> accepted,
                           std::chrono::steady_clock::time_point deadline);
  Result<CloudAnswer> call(const CloudRequest& req, std::chrono::steady_clock::time_point deadline);
};

// A scanner over the link; "cloud scan destinations need this server to
// be paired with the Tarnwey portal" when no pairing is in force.
Result<CloudScanner> newCloudScanner(const CloudLink& link, const CloudBases& bases = {});

// The scan receiver's upload: a new scanner, the current time, a limit of
// 10 minutes or the link's stop signal.
Status uploadCloudScan(const std::vector<ScanFile>& files, const ScanDestination& dest, const CloudBases& bases,
                       const CloudLink& link);

// The readable text of a service's error answer: "error" as text, or its
// "code" and "message", or "error_summary", or "message"; else the body
// trimmed, cut to 200 bytes.
std::string apiMessage(std::string_view body);
// "<stamp> <safe name>".
std::string cloudName(const std::string& fileName, std::time_t t);
// The Graph path of a file in the grant's folder (see graphUpload).
std::string graphItemPath(const UploadGrant& g, const std::string& name);
// The path's pieces trimmed, without empty, "." and ".." pieces, each
// percent-encoded as a path segment, joined with "/".
std::string escapePath(std::string_view path);
// The Dropbox-API-Arg header of a path: {"autorename":true,"mode":"add",
// "mute":false,"path":...} with everything above code 127 escaped as \uXXXX.
std::string dropboxArg(const std::string& path);

}  // namespace tp
