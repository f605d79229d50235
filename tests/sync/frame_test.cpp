// The request frame: headers, how answers are sorted into offline, refused
// and success, compression of reports, and the pairing in force.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/log_capture.h"
#include "support/wait.h"
#include "sync/sync_fixture.h"

namespace tp {
namespace {

using test::FakePortal;
using test::SyncSite;

TEST(Frame, HeadersInOrder) {
  SyncSite site;
  auto a = site.syncer->portal().doJson(site.ctx(), "POST", "/api/print-server/jobs", R"({"jobs":[]})",
                               {{"X-Tarnwey-Hostname", "other"}, {"X-Extra", "1"}});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->status, 200);
  auto r = site.portal.requests("jobs").at(0);
  EXPECT_EQ(r.headers["authorization"], std::string("Bearer ") + FakePortal::kToken);
  EXPECT_EQ(r.headers["user-agent"], "tarnwey-print/0.2.6");
  EXPECT_EQ(r.headers["x-tarnwey-version"], "0.2.6");
  EXPECT_EQ(r.headers["x-tarnwey-hostname"], "other") << "a caller's header replaces the frame's";
  EXPECT_EQ(r.headers["x-extra"], "1");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["expect"], "") << "no 100-continue wait";
  EXPECT_EQ(r.body, R"({"jobs":[]})");
}

TEST(Frame, OfflineRefusedAndNotPaired) {
  SyncSite site;
  using F = FakePortal::Fault;
  struct Case {
    F fault;
    std::string err;
    bool offline;
  } cases[] = {
      {F::ServerError, "the portal could not be reached: 503 Service Unavailable", true},
      {F::NotFound, "no such person", false},
      {F::Unauthorized, "Tarnwey Print does not accept this server any more (token withdrawn); pair it again", false},
      {F::Down, "the portal could not be reached: ", true},
  };
  for (const auto& c : cases) {
    site.portal.setFault("directory", c.fault);
    Status st = site.syncer->portal().postJSON(site.ctx(), "/api/print-server/directory", "{}", true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(c.err, 0), 0u) << st.error().message();
    EXPECT_EQ(st.error().is(ErrorKind::Offline), c.offline) << c.err;
    // Recognisable by kind through further wrapping.
    EXPECT_EQ(st.error().wrap("directory: ").is(ErrorKind::Offline), c.offline);
  }

  // A request past its limit is offline too, and so is a stopped one.
  site.portal.setFault("directory", F::Slow);
  site.portal.setSlowFor(std::chrono::seconds(5));
  auto t0 = std::chrono::steady_clock::now();
  Status slow = site.syncer->portal().postJSON(site.ctx().within(std::chrono::milliseconds(300)), "/api/print-server/directory",
                                      "{}", false);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().is(ErrorKind::Offline)) << slow.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  site.portal.clearFaults();

  ::unlink(site.dir.file("portal.json").c_str());
  Status unpaired = site.syncer->portal().postJSON(site.ctx(), "/api/print-server/directory", "{}", true);
  ASSERT_FALSE(unpaired.ok());
  EXPECT_EQ(unpaired.error().message(), "not paired");
}

TEST(Frame, ReportsAboveSixtyFourKibibytesAreCompressed) {
  SyncSite site;
  auto report = [](size_t size) {
    std::string s = "{\"x\":\"";
    s += std::string(size - s.size() - 2, 'a');
    return s + "\"}";
  };
  for (size_t size : {size_t(65536), size_t(65537)}) {
    std::string body = report(size);
    ASSERT_EQ(body.size(), size);
    ASSERT_TRUE(site.syncer->portal().postJSON(site.ctx(), "/api/print-server/discovered", body, true).ok());
    auto r = site.portal.requests("discovered").back();
    EXPECT_EQ(r.headers.count("content-encoding"), size > 65536 ? 1u : 0u) << size;
    if (size > 65536) {
      EXPECT_EQ(r.headers["content-encoding"], "gzip");
    }
    EXPECT_EQ(r.body, body) << "the portal reads back what was sent";
  }
  // Not allowed to compress: sent as it is.
  ASSERT_TRUE(site.syncer->portal().postJSON(site.ctx(), "/api/print-server/discovered", report(70000), false).ok());
  EXPECT_EQ(site.portal.requests("discovered").back().headers.count("content-encoding"), 0u);
}

TEST(Frame, PairingInForceFollowsPortalJson) {
  SyncSite site;
  test::LogCapture log;
  site.portal.setConfig(test::siteJson());
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());
  ASSERT_TRUE(site.syncer->cardLink("c-new", "anna", false, {}).value().ok());
  // The accepted link's follow-up pull runs on the shared scheduler: once it
  // has asked, one more pull waits behind it (pulls never overlap), so none
  // is left to land in the middle of what follows.
  ASSERT_TRUE(test::waitUntil([&] { return site.portal.requests("config").size() >= 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());
  SyncState before = site.syncer->state();
  ASSERT_FALSE(before.etag.empty());
  ASSERT_EQ(before.mirrored.size(), 1u);

  // Removing the file unpairs without clearing the state; the same file
  // back resumes.
  std::string file = test::readFileOrEmpty(site.dir.file("portal.json"));
  ::unlink(site.dir.file("portal.json").c_str());
  EXPECT_FALSE(site.syncer->current().has_value());
  test::writeFile(site.dir.file("portal.json"), file);
  EXPECT_TRUE(site.syncer->current().has_value());
  EXPECT_EQ(site.syncer->state(), before);

  // A damaged file keeps the pairing held, with a warning.
  test::writeFile(site.dir.file("portal.json"), "{");
  EXPECT_TRUE(site.syncer->current().has_value());
  EXPECT_TRUE(log.has("level=WARN msg=portal.json err="));
  EXPECT_EQ(site.syncer->state(), before);

  // Another site: the whole state goes.
  test::writeFile(site.dir.file("portal.json"),
                  encodePortal({site.portal.url(), "other-site", FakePortal::kToken}));
  EXPECT_EQ(site.syncer->current()->file.siteId, "other-site");
  EXPECT_EQ(site.syncer->state(), SyncState{});
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(FakePortal::kToken), std::string::npos) << line;
}

// A pull whose answer comes after the pairing changed to another site is
// dropped: the new site's state never holds the site before's ETag, and its
// next pull is a full one.
TEST(Frame, APullAnsweredAfterThePairingChangedIsDropped) {
  SyncSite site;
  site.portal.setConfig(test::siteJson());
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());
  ASSERT_FALSE(site.syncer->state().etag.empty());

  site.portal.setConfig(test::siteJson());  // a new ETag: the next answer is a 200
  site.portal.setSlowFor(std::chrono::milliseconds(2000));
  site.portal.setFault("config", FakePortal::Fault::Slow);
  Status pulled;
  std::thread puller([&] { pulled = site.syncer->pull(site.ctx()); });
  ASSERT_TRUE(test::waitUntil([&] { return site.portal.requests("config").size() >= 2; }, std::chrono::seconds(10)));
  site.pair("other-site");
  ASSERT_EQ(site.syncer->current()->file.siteId, "other-site");
  puller.join();
  ASSERT_FALSE(pulled.ok());
  EXPECT_NE(pulled.error().message().find("the pairing changed during the pull"), std::string::npos);
  EXPECT_EQ(site.syncer->state(), SyncState{});

  site.portal.clearFaults();
  ASSERT_TRUE(site.syncer->pull(site.ctx()).ok());
  EXPECT_EQ(site.portal.requests("config").back().headers.count("if-none-match"), 0u) << "a full pull";
  EXPECT_EQ(site.syncer->state().etag, site.portal.etag());
}

}  // namespace
}  // namespace tp
