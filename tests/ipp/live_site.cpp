/*
 * Serves one router through a plain and a TLS listener that share one engine; routes are
 * registered before either listener is set up, and the engine is stopped only after both are shut
 * down.
 */
#include "live_site.h"

#include <gtest/gtest.h>

#include "ipp/service.h"

namespace tp::test {

LiveSite::LiveSite(const std::string& configJson, const std::string& tag)
    : site_(configJson, tag), engine_(std::make_shared<http::Engine>()), router_(std::make_shared<http::Router>()) {
  EXPECT_TRUE(registerIppRoutes(*router_, server()).ok());
  CertEnv env{.now = nullptr, .hostName = [] { return std::string("localhost"); },
              .interfaceAddrs = [] { return std::vector<std::string>{}; }};
  tls_ = startSecure(server(), router_, engine_, env);
  plain_ = std::make_unique<http::Server>(router_, http::ServerOptions{.listen = "127.0.0.1:0"}, engine_);
  auto st = plain_->listen();
  // A failed EXPECT is recorded without leaving the constructor, so start() is still called after
  // a failed listen().
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(plain_->start().ok());
}

LiveSite::~LiveSite() {
  (void)plain_->shutdown(std::chrono::seconds(5));
  tls_.reset();
  engine_->stop();
}

}  // namespace tp::test
