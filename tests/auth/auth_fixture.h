// An Auth on a test clock, with a small site configuration built in code,
// card links in a map, a directory that answers from a table and the log
// captured. Passwords are "checked" by a cheap stand-in so that tests stay
// fast: a stored hash "plain$<password>" matches that password.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/hashes.h"
#include "base/log.h"

namespace tp::testing {

inline Time testEpoch() { return Time(std::chrono::hours(24 * 365 * 55)); }

inline std::string testSiteKey() { return std::string(32, 'k'); }

inline UserCfg person(std::string username, std::string name, std::string pin = "", std::string password = "",
                      std::vector<std::string> cards = {}, std::vector<std::string> aliases = {}) {
  UserCfg u;
  u.username = std::move(username);
  u.name = std::move(name);
  if (!pin.empty()) u.pinHash = hmacHex(testSiteKey(), "pin", pin);
  if (!password.empty()) u.passwordHash = "plain$" + password;
  for (const auto& c : cards) u.cardHashes.push_back(hmacHex(testSiteKey(), "card", normCard(c)));
  u.aliases = std::move(aliases);
  return u;
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      logLines.emplace_back(line);
    });
    auto c = std::make_shared<Config>();
    c->logins = {true, true, true};
    c->users = {
        person("jsmith", "Jane Smith", "1234", "secret", {"04:A2:3B:1C"}, {"j.smith", "CORP\\jane"}),
        person("bob", "Bob Brown", "5678"),  // no password: signs in through the directory
        person("carol", "Carol White", "", "carols-pw", {"CA-11"}),
    };
    c->users[0].email = "jsmith@corp.example";
    cfg = c;
    auth = make(AuthOptions{});
  }
  void TearDown() override { log::setSink(nullptr); }

  // An Auth wired to this fixture; fields already set in o are kept.
  std::unique_ptr<Auth> make(AuthOptions o) {
    o.key = testSiteKey();
    o.cfg = [this] { return cfg; };
    o.now = [this] { return clock; };
    if (!o.verify)
      o.verify = [this](const std::string& stored, const std::string& pw) {
        std::lock_guard lk(mu);
        verified.push_back(stored);
        return stored == "plain$" + pw;
      };
    o.dummyHash = "dummy";
    o.cardLink = [this](const std::string& hash) -> std::optional<std::string> {
      auto it = links.find(hash);
      if (it == links.end()) return std::nullopt;
      return it->second;
    };
    o.directory = [this](const std::string& user, const std::string& pw) -> Result<DirectoryUser> {
      std::lock_guard lk(mu);
      directoryCalls.push_back(user);
      auto it = directory.find(user);
      if (it == directory.end() || it->second.first != pw) return Error("directory sign-in failed");
      return it->second.second;
    };
    return std::make_unique<Auth>(std::move(o));
  }

  Result<Session> login(const std::string& method, const std::string& user, const std::string& secret,
                        const std::string& addr = "10.0.0.1") {
    return auth->login(method, user, secret, "copier-1", addr);
  }
  std::string cardHash(const std::string& card) const { return hmacHex(testSiteKey(), "card", normCard(card)); }

  // The events of one kind, in order.
  std::vector<SecurityEvent> eventsOf(const std::string& kind) const {
    std::vector<SecurityEvent> out;
    for (auto& e : auth->events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  // Guards what the hooks collect, for the tests that sign in from threads.
  std::mutex mu;
  Time clock = testEpoch();
  ConfigPtr cfg;
  std::map<std::string, std::string> links;                                    // card hash -> user name
  std::map<std::string, std::pair<std::string, DirectoryUser>> directory;    // user -> (password, account)
  std::vector<std::string> directoryCalls;
  std::vector<std::string> verified;
  std::vector<std::string> logLines;
  std::unique_ptr<Auth> auth;
};

}  // namespace tp::testing
