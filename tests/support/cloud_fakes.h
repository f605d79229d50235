// Fakes of the cloud portal's upload-token endpoint and of the storage
// services (Microsoft Graph, Google Drive uploads, Dropbox content), all on
// one HttpStub on loopback, recording every request. The scanner is
// pointed at them through its base addresses:
//   portal  <url()>                        GET /api/print-server/upload-token
//   Graph   <url()>/graph                  PUT ...:/content, POST ...:/createUploadSession,
//                                          PUT/DELETE <url()>/graph-session/1
//   Drive   <url()>/drive                  POST /files?uploadType=..., PUT <url()>/drive-session/1
//   Dropbox <url()>/dropbox                POST /files/upload
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_stub.h"

namespace tp::test {

class FakeCloud {
 public:
  // Starts on 127.0.0.1; aborts the test process when it cannot.
  FakeCloud();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(stub_->port()); }
  std::vector<HttpStub::Request> requests() const { return stub_->requests(); }

  // The portal's answer to the next upload-token requests.
  void setGrant(int status, std::string body);
  // The Graph upload-session piece (counted from 1) that fails with 500; 0:
  // none.
  void failPiece(int n) { failPiece_ = n; }
  // The status and body of every storage request (not the portal's) from
  // now on; 0 restores the normal answers.
  void failStorage(int status, std::string body);

 private:
  HttpStub::Response answer(const HttpStub::Request& r);

  std::unique_ptr<HttpStub> stub_;
  std::mutex mu_;
  int grantStatus_ = 200;
  std::string grantBody_;
  int failStatus_ = 0;
  std::string failBody_;
  std::atomic<int> failPiece_{0};
  std::atomic<int> pieces_{0};
};

}  // namespace tp::test
