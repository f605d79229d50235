// The directory sync's decisions and its report, on a clock the test turns
// and a directory and portal of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "directory/directory_sync.h"
#include "support/log_capture.h"

using namespace tp;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  Time clock = *parseTime("2026-03-05T10:00:00Z");
  bool paired = true;
  std::vector<std::string> posted;
  Status postResult;
  int fullPulls = 0;
  std::vector<std::pair<std::string, std::string>> events;
  DirectoryCfg settings;
  DirectoryRead read;
  int searches = 0;
  std::unique_ptr<DirectorySync> sync;

  Fixture() {
    settings.kind = "ldap";
    settings.url = "ldap://127.0.0.1:1";
    settings.bindPassword = "pw";
    DirectorySync::Hooks h;
    h.cfg = [this] { return std::const_pointer_cast<const Config>(cfg); };
    h.paired = [this] { return paired; };
    h.post = [this](std::string_view json) {
      posted.emplace_back(json);
      return postResult;
    };
    h.forceFullPull = [this] { fullPulls++; };
    h.event = [this](const std::string& k, const std::string& d) { events.emplace_back(k, d); };
    h.search = [this](const DirectoryCfg&) {
      searches++;
      DirectoryRead r;
      r.people = read.people;
      r.plain = read.plain;
      r.error = read.error;
      return r;
    };
    h.effective = [this](const Config&) { return std::optional<DirectoryCfg>(settings); };
    h.clock = [this] { return clock; };
    sync = std::make_unique<DirectorySync>(std::move(h));
  }
  bool tick(Duration after) {
    clock += after;
    return sync->maybeRun(clock);
  }
};

}  // namespace

TEST(DirectorySync, HourlyAndOnRequest) {
  Fixture f;
  EXPECT_TRUE(f.tick(0s));     // first tick: at once
  EXPECT_FALSE(f.tick(1min));  // then hourly
  EXPECT_FALSE(f.tick(58min));
  EXPECT_TRUE(f.tick(1min));
  // A request value above the last one runs at the next tick, once.
  f.cfg->directorySyncNow = 7;
  EXPECT_TRUE(f.tick(1min));
  EXPECT_FALSE(f.tick(1min));
  // Not higher than the last one acted on: nothing.
  f.cfg->directorySyncNow = 5;
  EXPECT_FALSE(f.tick(1min));
  f.cfg->directorySyncNow = 8;
  EXPECT_TRUE(f.tick(1min));
  EXPECT_EQ(f.searches, 4);
  EXPECT_EQ(f.posted.size(), 4u);
}

TEST(DirectorySync, NothingWithoutDirectoryOrPairing) {
  Fixture f;
  f.paired = false;
  EXPECT_FALSE(f.tick(0s));
  f.paired = true;
  DirectorySync::Hooks none;
  EXPECT_TRUE(f.tick(1min));  // paired now: the first sync runs at once
  EXPECT_EQ(f.searches, 1);
}

TEST(DirectorySync, MissingBindPasswordForcesAFullPullAndTriesEachMinute) {
  Fixture f;
  f.settings.bindPassword.clear();
  EXPECT_FALSE(f.tick(0s));
  EXPECT_FALSE(f.tick(1min));
  EXPECT_EQ(f.fullPulls, 2);
  EXPECT_TRUE(f.posted.empty());
  f.settings.bindPassword = "arrived";
  EXPECT_TRUE(f.tick(1min));
  EXPECT_EQ(f.posted.size(), 1u);
  // A domain needs no password.
  Fixture d;
  d.settings.kind = "windows";
  d.settings.bindPassword.clear();
  EXPECT_TRUE(d.tick(0s));
  EXPECT_EQ(d.fullPulls, 0);
}

TEST(DirectorySync, AFailedSendIsRetriedFiveMinutesLater) {
  Fixture f;
  f.postResult = Error("offline", ErrorKind::Offline);
  test::LogCapture log;
  EXPECT_TRUE(f.tick(0s));  // 10:00
  EXPECT_TRUE(log.has("directory list not sent to Tarnwey Print; will retry"));
  f.postResult = {};
  EXPECT_FALSE(f.tick(4min));  // 10:04
  EXPECT_TRUE(f.tick(1min));   // 10:05
  EXPECT_EQ(f.posted.size(), 2u);
  EXPECT_FALSE(f.tick(50min));
  EXPECT_TRUE(f.tick(10min));
}

TEST(DirectorySync, ReportsPeopleFailuresAndPlainConnections) {
  Fixture f;
  test::LogCapture log;
  // Nobody found: an empty list and a null error.
  EXPECT_TRUE(f.tick(0s));
  EXPECT_EQ(f.posted.back(), R"({"synced_at":"2026-03-05T10:00:00Z","source":"ldap","users":[],"error":null})");
  EXPECT_TRUE(log.has("msg=\"directory read\" source=ldap people=0"));

  // A failed read: users null, the error's text, a warning in the log.
  f.read.error = Error("the directory search failed: Timed out");
  f.read.plain = true;
  f.cfg->directorySyncNow = 1;
  EXPECT_TRUE(f.tick(1min));
  EXPECT_EQ(f.posted.back(),
            R"({"synced_at":"2026-03-05T10:01:00Z","source":"ldap","users":null,"error":"the directory search failed: Timed out","warning":")" +
                std::string(kUnencryptedWarning) + "\"}");
  EXPECT_TRUE(log.has("msg=\"directory sync failed\" source=ldap"));

  // People, a domain source; the plain connection's event only once.
  f.read.error.reset();
  DirectoryUser u{"jo", "jo@corp.example", "Jo <Smith>", "jo@corp.example", "Sales", "0042", {"sales", "staff"}};
  f.read.people = {u};
  f.settings.kind = "windows";
  f.settings.domain = "CORP.EXAMPLE";
  f.cfg->directorySyncNow = 2;
  EXPECT_TRUE(f.tick(1min));
  EXPECT_EQ(f.posted.back(),
            R"({"synced_at":"2026-03-05T10:02:00Z","source":"windows-domain","domain":"CORP.EXAMPLE","users":[{"username":"jo","upn":"jo@corp.example","display_name":"Jo \u003cSmith\u003e","email":"jo@corp.example","department":"Sales","card":"0042","groups":["sales","staff"]}],"error":null,"warning":")" +
                std::string(kUnencryptedWarning) + "\"}");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].first, "directory_unencrypted");
  EXPECT_EQ(f.events[0].second, kUnencryptedWarning);
}
