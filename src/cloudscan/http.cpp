// Cloud requests through the program's one HTTP client.
#include "base/format.h"
#include "base/http_client.h"
#include "cloudscan/cloudscan.h"

namespace tp {

namespace {
constexpr size_t kMaxAnswer = 1 << 20;  // answer bytes read; the rest is dropped
}  // namespace

Result<CloudAnswer> cloudHttp(const HttpClient& client, std::stop_token st, const CloudRequest& req, Duration limit) {
  HttpRequest r;
  r.method = req.method;
  r.url = req.url;
  bool hasType = false;
  for (const auto& [k, v] : req.headers) {
    if (asciiEqualFold(k, "Content-Length")) continue;  // libcurl sends the body's
    if (asciiEqualFold(k, "Content-Type")) hasType = true;
    r.headers.emplace_back(k, v);
  }
  if (!hasType) r.headers.emplace_back("Content-Type", "");
  r.headers.emplace_back("Expect", "");
  r.hasBody = req.method != "GET" && req.method != "DELETE";
  r.body = req.body;
  r.limit = limit;
  r.maxBody = [](long) { return kMaxAnswer; };
  auto a = client.send(st, r);
  if (!a) return a.error();
  CloudAnswer out;
  out.status = a->status;
  out.body = std::move(a->body);
  out.location = a->header("location");
  return out;
}

}  // namespace tp
