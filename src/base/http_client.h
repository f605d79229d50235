// The one outgoing HTTP(S) client of the program, over libcurl: printers'
// IPP (forward) and the portal (sync) send their requests through it.
//
// An HttpClient shares name look-ups, TLS sessions and open connections
// between its requests (a libcurl share handle with its own locks), so one
// client serves many threads at once; each request gets an easy handle of
// its own. Every request is bounded by its time limit and by the caller's
// stop signal (checked by libcurl's progress callback, at least once a
// second). Never through a proxy, whatever the environment says; http and
// https only; redirects are not followed; the system's trusted
// certificates unless the request turns verification off.
//
// Threads: any thread but an I/O thread (send blocks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"

namespace tp {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order after libcurl's own Host and Accept; a header with
  // an empty value removes one libcurl would add (e.g. {"Expect", ""}).
  HttpHeaders headers;
  // The body: `body` when hasBody; or, when bodyReader is set, bodySize
  // bytes pulled from it (it fills up to n bytes and returns the count;
  // an error ends the request with that error).
  bool hasBody = false;
  std::string_view body;
  std::function<Result<size_t>(char* buf, size_t n)> bodyReader;
  uint64_t bodySize = 0;
  // The whole request: connection, headers and body.
  Duration limit = std::chrono::seconds(30);
  // Answer bytes read at most, given the answer's status (the limit may
  // differ between success and refusal). Past it the transfer stops: with
  // failOverMax an error of kind Invalid, otherwise the answer keeps the
  // bytes read so far and `cut` is set.
  std::function<size_t(long status)> maxBody = [](long) -> size_t { return 65536; };
  bool failOverMax = false;
  bool verifyPeer = true;
};

struct HttpAnswer {
  long status = 0;
  std::string statusLine;  // "503 Service Unavailable" (the standard text when the server sent none)
  HttpHeaders headers;     // names in lower case, in the order received
  std::string body;
  bool cut = false;        // the body was longer than maxBody

  // The first header of that name (lower case), or "".
  std::string header(std::string_view lowerName) const;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request. Any HTTP status is an answer, not an error. Errors:
  // "operation cancelled" (kind Cancelled) when st was raised; libcurl's
  // text with a lower-case first letter (kind Timeout when the limit
  // passed); the body reader's error unchanged; "answer larger than %d
  // bytes" (kind Invalid) with failOverMax.
  Result<HttpAnswer> send(std::stop_token st, const HttpRequest& r) const;

 private:
  struct Share;
  std::unique_ptr<Share> share_;
};

// The standard reason phrase of a status ("Service Unavailable"), or "".
std::string_view httpStatusText(long status);

}  // namespace tp
