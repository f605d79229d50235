// The HTTPS and IPPS listener: the same routes as plain HTTP (IPP queues,
// release screen, panel API) over TLS, with the server's own certificate.
// If anything about it fails, HTTPS stays off, the failure is logged, and
// plain HTTP goes on.
#pragma once

#include <memory>
#include <string>

#include "tls/cert.h"

namespace tp {

class Server;
namespace http {
class Router;
class Engine;
}  // namespace http

// A running TLS listener. It serves until the server's stop signal, then
// shuts down gracefully within 10 s; destroying it does the same at once.
class SecureListener {
 public:
  virtual ~SecureListener() = default;
  // The bound address ("[::]:8632", "127.0.0.1:40123").
  virtual std::string address() const = 0;
};

// Starts HTTPS on the configuration's tls_listen address (none when it is
// "-", "off", "none" or "false": returns nullptr and logs nothing). Loads or
// makes the certificate in the configuration folder, with the host of
// public_url as an extra name. Then serves the router over TLS 1.2 or later
// (header time limit 15 s, idle connections 120 s, at most 65,536 bytes of
// request headers), sets the server's TLS address to the bound one and logs
// "HTTPS and IPPS listening". Failures are logged ("HTTPS turned off: no
// certificate", "HTTPS turned off") and give nullptr; a later failure while
// serving logs "https". Returns at once; call it on the start-up thread
// after the routes are registered and before plain HTTP starts. Keep the
// result alive until the process stops.
std::unique_ptr<SecureListener> startSecure(Server& server, std::shared_ptr<const http::Router> router,
                                            std::shared_ptr<http::Engine> engine = {}, const CertEnv& env = {});

}  // namespace tp
