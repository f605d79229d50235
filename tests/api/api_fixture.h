// A whole panel API in the test process: a Server with its store, card
// links, sign-in and a status source the test sets, the API and panel
// routes on a router, and an HTTP server on 127.0.0.1 (any free port).
// Requests go over the wire with the raw client (wire_client.h).
//
// The site: printers "lobby" (colour, IPP), "raw" (colour, raw socket),
// "side" (mono, IPP, release access for the group "finance" only) and
// "back" (no release screen); people "anna" (PIN 1234, no allowance),
// "bob" (PIN 5678, 5 pages left, a configured card "CARD-BOB-1") and
// "cara" (PIN 2468, colour not allowed, two-sided forced). Sign-in by
// card, PIN and password is on.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "config/config.h"
#include "http/server.h"
#include "server/server.h"
#include "status/status.h"
#include "store/job.h"
#include "support/temp_dir.h"
#include "wire_client.h"

namespace tp::test {

// Printer states the test sets; "ready" for any printer not set.
class FakeStatus : public StatusSource {
 public:
  PrinterStatus Status(const std::string& id) override;
  void set(const std::string& id, PrinterStatus s);

 private:
  std::mutex mu_;
  std::map<std::string, PrinterStatus> m_;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The configuration the server starts with (normalised by SetUp); a test
  // may change it before calling start() itself with startLater set.
  Config site();
  void start(Config c);

  // A request over the wire. JSON bodies get Content-Type
  // application/json; `token` adds "Authorization: Bearer <token>".
  WireReply get(const std::string& target, const std::string& token = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                const std::string& from = "127.0.0.1");
  WireReply post(const std::string& target, const std::string& json, const std::string& token = "",
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::string& from = "127.0.0.1");
  WireReply raw(const std::string& bytes, const std::string& from = "127.0.0.1");
  std::string request(const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                      bool withLength = true);

  // Signs in by PIN at a machine; the token (the test fails without one).
  std::string signIn(const std::string& pin, const std::string& printer = "lobby");

  // A job of the owner in the store, in the given state.
  int64_t addJob(const std::string& owner, const std::string& name, int pages, int copies = 1,
                 const std::string& state = "held", const std::string& printer = "");

  // The hash of a PIN or card under the site's hash key.
  std::string pinHash(const std::string& pin) const;
  std::string cardHash(const std::string& card) const;

  // Moves the clock of sign-in and of the server forward.
  void advance(Duration d) { skew_ += d.count(); }

  // The creation time of jobs addJob makes (the zero time: now).
  Time created = zeroTime();

  bool startLater = false;
  TempDir dir{"api"};
  std::string hashKey;  // decoded
  std::stop_source stop;
  std::unique_ptr<Server> srv;
  std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
  std::shared_ptr<http::Router> router;
  std::shared_ptr<http::Engine> engine;
  std::unique_ptr<http::Server> httpd;
  int port = 0;

 private:
  std::atomic<int64_t> skew_{0};
};

// The JSON text of an answer, without its final line feed.
std::string bodyJson(const WireReply& r);

}  // namespace tp::test
