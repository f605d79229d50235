// The IPP service on real listeners, for tests against real clients: plain
// HTTP and HTTPS on ports of 127.0.0.1 the system picks, one router with
// the IPP routes, a Server with its store in a temporary folder. Everything
// stops when the owner goes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "ipp_fixture.h"
#include "tls/secure.h"

namespace tp::test {

class LiveSite {
 public:
  // configJson must set "tls_listen" (to "127.0.0.1:0" for HTTPS, or
  // "off"); the plain listener is always on 127.0.0.1:0.
  explicit LiveSite(const std::string& configJson, const std::string& tag = "live");
  ~LiveSite();
  LiveSite(const LiveSite&) = delete;
  LiveSite& operator=(const LiveSite&) = delete;

  IppSite& site() { return site_; }
  Server& server() { return site_.server(); }
  // "127.0.0.1:40123"
  std::string plainAddr() const { return plain_->address(); }
  std::string tlsAddr() { return server().tlsAddress(); }
  std::string ippUri(const std::string& queue) { return "ipp://" + plainAddr() + "/ipp/print/" + queue; }
  std::string ippsUri(const std::string& queue) { return "ipps://" + tlsAddr() + "/ipp/print/" + queue; }

 private:
  IppSite site_;
  std::shared_ptr<http::Engine> engine_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> plain_;
  std::unique_ptr<SecureListener> tls_;
  std::jthread serving_;
};

}  // namespace tp::test
