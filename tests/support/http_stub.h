// A scripted HTTP/1.1 server inside the test process, on loopback: each
// request is recorded and answered by the test's handler. It stands in for
// the peer where a test must see the exact bytes a client sent or make the
// peer answer what no real peer answers (an HTTP 401, an IPP answer without
// a job id). One connection at a time; every answer closes its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tp::test {

class HttpStub {
 public:
  struct Request {
    std::string method;
    std::string target;                          // as sent: "/ipp/print"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // de-chunked
  };
  struct Response {
    int status = 200;
    std::string contentType = "application/ipp";
    std::string body;
    std::string reason = "Stub";  // the status line's text
    std::vector<std::pair<std::string, std::string>> headers{};  // further answer headers
    bool drop = false;  // close the connection at once, answering nothing
  };
  using Handler = std::function<Response(const Request&)>;

  // Listens on address, on port when given (a stub started again on the
  // port of one that went), else on a free one.
  static Result<std::unique_ptr<HttpStub>> start(const std::string& address, Handler handler, uint16_t port = 0);
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;
  ~HttpStub();

  uint16_t port() const { return port_; }
  std::vector<Request> requests() const;

 private:
  HttpStub() = default;
  void loop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<Request> requests_;
};

}  // namespace tp::test
