/*
 * Brings up the TLS listener in order: read the configured address, get the certificate, bind,
 * publish the bound address, then serve in the background. A missing address or a failed step
 * gives nullptr instead of a listener. TlsListener owns the server and two threads: one serves,
 * the other waits for a stop and then shuts the server down.
 */
#include "tls/secure.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "http/server.h"
#include "server/server.h"
#include "uri/uri.h"

namespace tp {

namespace {

constexpr Duration kShutdownGrace = std::chrono::seconds(10);

class TlsListener : public SecureListener {
 public:
  TlsListener(std::unique_ptr<http::Server> srv, std::stop_token stop) : srv_(std::move(srv)) {
    addr_ = srv_->address();
    // The server's stop signal ends this listener too.
    link_.emplace(std::move(stop), [this] { own_.request_stop(); });
    serving_ = std::jthread([this] {
      log::info("HTTPS and IPPS listening", {{"listen", addr_}});
      // A stop that came before serving began is a normal end too.
      if (auto st = srv_->serve(); !st && !own_.stop_requested()) log::error("https", {log::Attr(st.error())});
    });
    watcher_ = std::jthread([this] {
      waitUntilStop(own_.get_token());
      (void)srv_->shutdown(kShutdownGrace);
    });
  }

  ~TlsListener() override {
    // Stopping own_ wakes the watcher even when the server itself goes on. Both threads use srv_,
    // so they must end before the members are destroyed.
    own_.request_stop();
    watcher_.join();
    serving_.join();
  }

  std::string address() const override { return addr_; }

 private:
  std::unique_ptr<http::Server> srv_;
  std::string addr_;
  std::stop_source own_;
  // Declared after own_, so it is destroyed first, and its destructor waits for a callback that is
  // still running and using own_. If the stop was already requested, the callback runs at once,
  // inside emplace.
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::jthread serving_;
  std::jthread watcher_;
};

}  // namespace

std::unique_ptr<SecureListener> startSecure(Server& server, std::shared_ptr<const http::Router> router,
                                            std::shared_ptr<http::Engine> engine, const CertEnv& env) {
  ConfigPtr cfg = server.cfg();
  std::optional<std::string> addr = cfg->tlsListenAddress();
  if (!addr) return nullptr;

  std::vector<std::string> extra;
  if (!cfg->publicURL.empty()) {
    // The host comes without IPv6 brackets, so "[2001:db8::1]" yields an address that certNames
    // puts into ips. A URL that does not parse adds no name and is no failure.
    if (auto u = Uri::parse(cfg->publicURL); u && !u->host().empty()) extra.push_back(u->host());
  }
  auto cert = loadOrCreateCert(cfg->confDir(), extra, env);
  if (!cert) {
    log::error("HTTPS turned off: no certificate", {log::Attr(cert.error())});
    return nullptr;
  }

  http::ServerOptions opts;
  opts.listen = *addr;
  opts.tls = http::TlsFiles{cert->certFile, cert->keyFile};
  opts.headerTimeout = std::chrono::seconds(15);
  opts.idleTimeout = std::chrono::seconds(120);
  opts.maxHeaderBytes = 65536;
  auto srv = std::make_unique<http::Server>(std::move(router), opts, std::move(engine));
  if (auto st = srv->listen(); !st) {
    log::error("HTTPS turned off", {{"listen", *addr}, log::Attr(st.error())});
    return nullptr;
  }
  server.setTlsAddress(srv->address());
  return std::make_unique<TlsListener>(std::move(srv), server.stopToken());
}

}  // namespace tp
