/*
 * Answers token and upload requests from one handler that matches the request target in a fixed
 * order: the portal's token first, then a scripted storage failure, then upload sessions, then
 * plain uploads. The setters and the handler share the scripted answers under mu_, so a test can
 * change them between requests.
 */
#include "support/cloud_fakes.h"

#include <cstdio>
#include <cstdlib>

namespace tp::test {

FakeCloud::FakeCloud() {
  auto s = HttpStub::start("127.0.0.1", [this](const HttpStub::Request& r) { return answer(r); });
  if (!s) {
    std::fprintf(stderr, "fake cloud: %s\n", s.error().message().c_str());
    std::abort();
  }
  stub_ = std::move(s.value());
}

void FakeCloud::setGrant(int status, std::string body) {
  std::lock_guard lk(mu_);
  grantStatus_ = status;
  grantBody_ = std::move(body);
}

void FakeCloud::failStorage(int status, std::string body) {
  std::lock_guard lk(mu_);
  failStatus_ = status;
  failBody_ = std::move(body);
}

HttpStub::Response FakeCloud::answer(const HttpStub::Request& r) {
  std::lock_guard lk(mu_);
  HttpStub::Response res;
  res.contentType = "application/json";
  if (r.target.starts_with("/api/print-server/upload-token")) {
    res.status = grantStatus_;
    res.body = grantBody_;
    return res;
  }
  if (failStatus_ != 0) {
    res.status = failStatus_;
    res.body = failBody_;
    return res;
  }
  if (r.target.find(":/createUploadSession") != std::string::npos) {
    pieces_ = 0;
    res.body = "{\"uploadUrl\":\"" + url() + "/graph-session/1\"}";
    return res;
  }
  if (r.target == "/graph-session/1") {
    if (r.method == "DELETE") {
      res.status = 204;
      return res;
    }
    // A refused piece is counted too, so sending it again gives it a new number: with failPiece(2)
    // the second request gets 500 and the third 202. A new session starts again from 1.
    int n = ++pieces_;
    if (n == failPiece_) {
      res.status = 500;
      res.body = R"({"error":{"code":"generalException","message":"piece lost"}})";
      return res;
    }
    res.status = 202;
    res.body = "{}";
    return res;
  }
  if (r.target.find("uploadType=resumable") != std::string::npos) {
    res.headers.emplace_back("Location", url() + "/drive-session/1");
    res.body = "{}";
    return res;
  }
  // Graph session requests were answered above, so 201 is left for a direct PUT of the content.
  res.status = r.method == "PUT" && r.target.starts_with("/graph") ? 201 : 200;
  res.body = R"({"id":"x1"})";
  return res;
}

}  // namespace tp::test
