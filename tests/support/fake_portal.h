// A fake of the management portal for the tests, on loopback plain HTTP:
// every endpoint under /api/print-server/ (pair, config, jobs, card-link,
// directory, discovered, upload-token), the configuration with an ETag
// and 304 answers, a configuration the test changes while a server runs,
// every request recorded (headers, body gunzipped), and faults scripted
// per endpoint. stop() takes the whole portal down (connections refused)
// and restart() brings it back on the same port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_stub.h"

namespace tp::test {

class FakePortal {
 public:
  enum class Fault {
    None,
    Down,         // the connection is reset without an answer
    ServerError,  // 503 Service Unavailable
    Unauthorized, // 401 with an error text
    NotFound,     // 404 with an error text
    Conflict,     // 409 with the fault's code
    Slow,         // answers normally after slowFor
    Malformed,    // 200 whose body is not JSON
    Oversized,    // 200 whose body is 33 MiB of garbage
  };
  struct Request {
    std::string method;
    std::string endpoint;  // "config", "card-link", ...
    std::string target;    // as sent, with any query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;      // gunzipped when sent with Content-Encoding gzip
  };

  // Starts on a free loopback port; the process ends when it cannot.
  FakePortal();
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The token the pairing hands out; frame requests must carry it, or get 401.
  static constexpr const char* kToken = "twp_fake-portal-token";
  static constexpr const char* kSiteId = "site-7";

  // The configuration answered from now on; each call makes a new ETag.
  void setConfig(const std::string& json);
  std::string etag() const;
  // Answer config requests without an ETag header.
  void omitEtag(bool omit);
  // The answer to the pairing request (default: 200 with kSiteId and kToken).
  void setPairAnswer(int status, const std::string& body);
  // A fault for one endpoint ("config", "jobs", ...); Fault::None clears it.
  void setFault(const std::string& endpoint, Fault f, const std::string& code = "");
  void clearFaults();
  void setSlowFor(std::chrono::milliseconds d);

  // The requests so far, oldest first; those of one endpoint when given.
  std::vector<Request> requests(const std::string& endpoint = "") const;
  void clearRequests();

  // The whole portal goes down (connections refused) / comes back.
  void stop();
  void restart();

 private:
  HttpStub::Response handle(const HttpStub::Request& r);

  uint16_t port_ = 0;
  std::unique_ptr<HttpStub> stub_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string config_ = "{}";
  std::string etag_;
  int etagSeq_ = 0;
  bool omitEtag_ = false;
  int pairStatus_ = 200;
  std::string pairBody_;
  std::map<std::string, std::pair<Fault, std::string>> faults_;
  std::chrono::milliseconds slowFor_{3000};
  std::vector<Request> requests_;
};

// Inflates gzip bytes; "" when they are not gzip.
std::string gunzip(const std::string& bytes);

}  // namespace tp::test
