// A new pairing after a time unpaired, portal-state.json removed under a
// running server, and a damaged portal.json looked at again and again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "base/json_reader.h"
#include "support/log_capture.h"
#include "sync/pair.h"
#include "sync/sync_fixture.h"

namespace tp {
namespace {

using test::FakePortal;
using test::finalJob;
using test::rowIds;
using test::SyncSite;
using F = FakePortal::Fault;

// Site A holds an ETag, two reported jobs and a card link queued while the
// portal refused it; then the pairing goes on to site B one way or another.
// B is a new site to the server: a full pull, every finished job, and none
// of A's card links (their local links go too).
TEST(PairingChange, TheNextSiteStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void(SyncSite&)> next;
  } cases[] = {
      {"unpaired for a pass, then another site's portal.json",
       [](SyncSite& site) {
         ::unlink(site.dir.file("portal.json").c_str());
         site.syncer->tick(site.ctx());
         EXPECT_FALSE(site.syncer->state().etag.empty()) << "unpairing alone keeps the state";
         site.pair("site-b");
       }},
      {"unpaired for a pass, then paired with another site",
       [](SyncSite& site) {
         ::unlink(site.dir.file("portal.json").c_str());
         site.syncer->tick(site.ctx());
         site.portal.setPairAnswer(200, std::string(R"({"site_id": "site-b", "token": ")") + FakePortal::kToken + "\"}");
         HttpClient client;
         auto p = pairSite(PortalCtx{}, client, site.portal.url(), "CODE", site.dir.path(), "print-host");
         ASSERT_TRUE(p.ok()) << p.error().message();
       }},
      {"portal-state.json removed, the same pairing",
       [](SyncSite& site) { ::unlink(site.dir.file("portal-state.json").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSite site({finalJob(1), finalJob(2)});
    site.portal.setConfig(test::siteJson());
    site.portal.setFault("card-link", F::Down);
    ASSERT_TRUE(site.syncer->cardLink("c-a", "bob", false, {})->ok());
    site.syncer->tick(site.ctx());
    SyncState a = site.syncer->state();
    ASSERT_FALSE(a.etag.empty());
    ASSERT_EQ(a.pushed.size(), 2u);
    ASSERT_EQ(a.cards.size(), 1u);
    ASSERT_EQ(site.srv->cards()->lookup("c-a"), "bob");

    c.next(site);
    site.portal.clearFaults();
    site.portal.clearRequests();
    site.syncer->tick(site.ctx());

    auto pulls = site.portal.requests("config");
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].headers.count("if-none-match"), 0u) << "no ETag of the site before";
    auto jobs = site.portal.requests("jobs");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(rowIds(jobs[0]), (std::vector<int64_t>{1, 2})) << "every finished job is sent again";
    EXPECT_TRUE(site.portal.requests("card-link").empty()) << "the site before's card link stays with it";
    EXPECT_FALSE(site.srv->cards()->lookup("c-a").has_value());

    auto saved = decodeState(test::readFileOrEmpty(site.dir.file("portal-state.json")));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, site.syncer->state());
    EXPECT_TRUE(saved->cards.empty());
    EXPECT_EQ(saved->pushed.size(), 2u);
  }
}

// Removed while the portal cannot be reached: the fresh state is on disk at
// once, so a restart does not read the old one back.
TEST(PairingChange, TheFreshStateIsWrittenAtOnce) {
  SyncSite site({finalJob(1)});
  site.portal.setConfig(test::siteJson());
  site.syncer->tick(site.ctx());
  ASSERT_FALSE(site.syncer->state().pushed.empty());
  site.portal.stop();
  site.pair("site-b");
  site.syncer->tick(site.ctx());
  EXPECT_EQ(test::readFileOrEmpty(site.dir.file("portal-state.json")), encodeState(SyncState{}));

  Syncer restarted(*site.srv, site.configPath, site.options());
  EXPECT_EQ(restarted.state(), SyncState{});
}

size_t portalWarnings(test::LogCapture& log) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find("level=WARN msg=portal.json err=") != std::string::npos;
  return n;
}

TEST(PairingChange, DamagedPortalJsonIsWarnedAboutOncePerChange) {
  SyncSite site;
  test::LogCapture log;
  const std::string good = test::readFileOrEmpty(site.dir.file("portal.json"));
  auto look = [&](int times) {
    for (int i = 0; i < times; i++) ASSERT_TRUE(site.syncer->current().has_value()) << "the pairing held stays";
  };
  test::writeFile(site.dir.file("portal.json"), "{");
  look(8);
  EXPECT_EQ(portalWarnings(log), 1u);
  test::writeFile(site.dir.file("portal.json"), R"({"url": "http://10.0.0.5", "token": "twp_x"})");
  look(3);
  EXPECT_EQ(portalWarnings(log), 2u) << "another fault";
  test::writeFile(site.dir.file("portal.json"), good);
  look(1);
  test::writeFile(site.dir.file("portal.json"), "{");
  look(3);
  EXPECT_EQ(portalWarnings(log), 3u) << "damaged again after reading well";
}

}  // namespace
}  // namespace tp
