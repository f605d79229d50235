// Card links through the portal: sent at once, queued while it is down,
// refused, mirrored until the configuration carries them.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "auth/errors.h"
#include "support/log_capture.h"
#include "support/raw_sink.h"
#include "support/wait.h"
#include "sync/sync_fixture.h"

namespace tp {
namespace {

using test::FakePortal;
using test::SyncSite;
using F = FakePortal::Fault;

TEST(Cards, AcceptedLinkIsMirroredAndPulled) {
  SyncSite site;
  site.portal.setConfig(test::siteJson());
  auto st = site.syncer->cardLink("c-1", "bob", true, {});
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->ok()) << st->error().message();
  EXPECT_EQ(site.portal.requests("card-link").at(0).body, R"({"card_hash":"c-1","replace":true,"username":"bob"})");
  EXPECT_EQ(site.srv->cards()->lookup("c-1"), "bob");
  ASSERT_EQ(site.syncer->state().mirrored.size(), 1u);
  EXPECT_EQ(site.syncer->state().mirrored[0], (PendingCard{"c-1", "bob", true, site.clock}));
  // The follow-up pull brings the configuration soon.
  EXPECT_TRUE(test::waitUntil([&] { return site.srv->cfg()->site == "Portal site"; }, std::chrono::seconds(10)));
}

TEST(Cards, RefusalsGoBackToThePerson) {
  SyncSite site;
  struct Case {
    F fault;
    std::string code;
    SignInError err;
  } cases[] = {
      {F::NotFound, "", SignInError::NotSetUpForCards},
      {F::Conflict, "has_card", SignInError::HasCard},
      {F::Conflict, "card_taken", SignInError::CardTaken},
      {F::Conflict, "", SignInError::CardTaken},
  };
  for (const auto& c : cases) {
    site.portal.setFault("card-link", c.fault, c.code);
    auto st = site.syncer->cardLink("c-1", "bob", false, {});
    ASSERT_TRUE(st.has_value() && !st->ok());
    EXPECT_EQ(st->error().message(), signInErrorText(c.err));
    EXPECT_EQ(signInErrorOf(st->error()), c.err);
    EXPECT_FALSE(site.srv->cards()->lookup("c-1").has_value()) << "nothing stored";
  }
  EXPECT_TRUE(site.syncer->state().cards.empty());
}

TEST(Cards, NotPairedLinksLocally) {
  SyncSite site({}, false);
  EXPECT_FALSE(site.syncer->cardLink("c-1", "bob", false, {}).has_value());
}

TEST(Cards, OfflineLinkIsQueuedFlushedOrUnlinked) {
  SyncSite site;
  test::LogCapture log;
  for (F down : {F::Down, F::Unauthorized}) {
    site.portal.setFault("card-link", down);
    auto st = site.syncer->cardLink(down == F::Down ? "c-1" : "c-2", down == F::Down ? "bob" : "carl", false, {});
    ASSERT_TRUE(st.has_value() && st->ok()) << (st && !st->ok() ? st->error().message() : "");
  }
  EXPECT_EQ(site.srv->cards()->lookup("c-1"), "bob") << "the card works at once";
  EXPECT_EQ(site.srv->cards()->lookup("c-2"), "carl");
  EXPECT_TRUE(log.has("level=INFO msg=\"card linked while Tarnwey Print is unreachable; it will be sent later\" user=bob"));
  ASSERT_EQ(site.syncer->state().cards.size(), 2u);

  // A local refusal while offline is returned and nothing is queued.
  auto taken = site.syncer->cardLink("c-1", "dora", false, {});
  ASSERT_TRUE(taken.has_value() && !taken->ok());
  EXPECT_EQ(signInErrorOf(taken->error()), SignInError::CardTaken);
  EXPECT_EQ(site.syncer->state().cards.size(), 2u);

  // Still down: both stay queued.
  site.syncer->flushCards(site.ctx());
  EXPECT_EQ(site.syncer->state().cards.size(), 2u);

  // Back: the first is accepted (mirrored), the second refused (unlinked).
  site.portal.clearFaults();
  site.portal.setConfig(test::siteJson());
  site.portal.setFault("card-link", F::None);
  std::vector<FakePortal::Request> before = site.portal.requests("card-link");
  site.syncer->flushCards(site.ctx());  // sends c-1 (accepted) then c-2 (accepted)
  EXPECT_TRUE(site.syncer->state().cards.empty());
  EXPECT_EQ(site.syncer->state().mirrored.size(), 2u);

  // A queued link the portal refuses later is removed here, with the warning.
  site.portal.setFault("card-link", F::Down);
  ASSERT_TRUE(site.syncer->cardLink("c-3", "erin", false, {})->ok());
  site.portal.setFault("card-link", F::Conflict, "card_taken");
  site.syncer->flushCards(site.ctx());
  EXPECT_FALSE(site.srv->cards()->lookup("c-3").has_value());
  EXPECT_TRUE(site.syncer->state().cards.empty());
  EXPECT_TRUE(log.has("level=WARN msg=\"a card linked while offline was refused by Tarnwey Print; unlinked\" user=erin "
                      "err=\"this card is already linked to someone else; ask the office\""));
}

TEST(Cards, MirroredLinksGoWhenTheConfigurationCarriesThemOrAfterADay) {
  SyncSite site;
  // Accepted links: c-anna for anna (the configuration will carry it), c-x
  // for bob (the configuration gives it to anna: a different person).
  ASSERT_TRUE(site.syncer->cardLink("c-anna", "ANNA", false, {})->ok());
  ASSERT_TRUE(site.syncer->cardLink("c-x", "bob", false, {})->ok());
  site.srv->swapConfig(std::make_shared<const Config>(
      *mergeRemote(test::siteJson(R"(, "users": [{"username": "anna", "card_hashes": ["c-anna", "c-x"]}])"), nullptr,
                   site.configPath, {})));
  site.syncer->dropMirrored();
  auto m = site.syncer->state().mirrored;
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].hash, "c-x");
  EXPECT_FALSE(site.srv->cards()->lookup("c-anna").has_value()) << "the configuration is the only source now";
  EXPECT_EQ(site.srv->cards()->lookup("c-x"), "bob");

  // A day later the other goes too; its local link only if still bob's.
  site.clock += std::chrono::hours(24) + std::chrono::seconds(1);
  site.syncer->dropMirrored();
  EXPECT_TRUE(site.syncer->state().mirrored.empty());
  EXPECT_FALSE(site.srv->cards()->lookup("c-x").has_value());
}

// A portal that takes the connection and never answers: the queued links
// get one limit together (flushLimit, here 300 ms) instead of a request's
// 30 s each, and the configuration pull still goes out.
TEST(Cards, QueuedLinksAreFlushedWithinOneLimit) {
  auto silent = test::RawSink::start("127.0.0.1", 0, test::RawSink::Mode::Keep);
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  SyncSite site({}, false);
  const std::string url = "http://127.0.0.1:" + std::to_string((*silent)->port());
  test::writeFile(site.dir.file("portal.json"), encodePortal({url, FakePortal::kSiteId, FakePortal::kToken}));
  SyncState queued;
  for (const char* hash : {"c-1", "c-2", "c-3"}) queued.cards.push_back({hash, "bob", false, site.clock});
  test::writeFile(site.dir.file("portal-state.json"), encodeState(queued));
  Syncer::Options opts = site.options();
  opts.flushLimit = std::chrono::milliseconds(300);
  site.syncer = std::make_unique<Syncer>(*site.srv, site.configPath, opts);

  std::stop_source stop;
  std::jthread pass([&] { site.syncer->tick(PortalCtx{stop.get_token()}); });
  const bool pulled = test::waitUntil([&] { return (*silent)->accepted() >= 2; }, std::chrono::seconds(10));
  stop.request_stop();
  pass.join();
  EXPECT_TRUE(pulled) << "the pull waited for the card links";
  ASSERT_TRUE(test::waitUntil([&] { return (*silent)->finishedCount() >= 2; }, std::chrono::seconds(5)));
  // The pass is one thread: the pull's connection is accepted only after
  // the flush gave up. The two may close in either order on a busy machine.
  auto asked = (*silent)->finished();
  ASSERT_EQ(asked.size(), 2u);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked[0].rfind("GET /api/print-server/config ", 0), 0u) << asked[0];
  EXPECT_EQ(asked[1].rfind("POST /api/print-server/card-link ", 0), 0u) << asked[1];
  EXPECT_EQ(site.syncer->state().cards, queued.cards) << "all still queued";
}

// Two links queued for site A; the pairing goes on to site B (another
// portal) while the flush waits on A's answer to the first. The queue is
// A's: nothing of it reaches B, an answer from A that came after the change
// is not taken (neither mirrored nor linked here), and the reset unlinks
// the queue. Whether the change is noticed while the request is under way
// (by another caller of the client) or only afterwards, the flush sends
// under the pairing it started with.
TEST(Cards, AFlushThatCrossesAChangeOfPairingStaysWithTheSiteBefore) {
  struct Case {
    const char* name;
    bool noticedMeanwhile;
    size_t sentToA;
  } cases[] = {
      {"noticed while the first link is under way", true, 1},
      {"noticed after the flush", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSite site;
    FakePortal other;
    site.portal.setFault("card-link", F::Down);
    ASSERT_TRUE(site.syncer->cardLink("c-1", "bob", false, {})->ok());
    ASSERT_TRUE(site.syncer->cardLink("c-2", "carl", false, {})->ok());
    ASSERT_EQ(site.syncer->state().cards.size(), 2u);
    site.portal.clearRequests();
    site.portal.setSlowFor(std::chrono::milliseconds(800));
    site.portal.setFault("card-link", F::Slow);

    std::thread flush([&] { site.syncer->flushCards(site.ctx()); });
    ASSERT_TRUE(test::waitUntil([&] { return !site.portal.requests("card-link").empty(); }, std::chrono::seconds(10)));
    test::writeFile(site.dir.file("portal.json"), encodePortal({other.url(), "site-b", FakePortal::kToken}));
    if (c.noticedMeanwhile) {
      ASSERT_EQ(site.syncer->current()->file.siteId, "site-b");
    }
    flush.join();
    (void)site.syncer->current();

    EXPECT_TRUE(other.requests("card-link").empty()) << "site A's queue never reaches site B";
    EXPECT_EQ(site.portal.requests("card-link").size(), c.sentToA);
    EXPECT_EQ(site.syncer->state(), SyncState{});
    EXPECT_FALSE(site.srv->cards()->lookup("c-1").has_value());
    EXPECT_FALSE(site.srv->cards()->lookup("c-2").has_value());
    EXPECT_EQ(decodeState(test::readFileOrEmpty(site.dir.file("portal-state.json"))).value(), SyncState{});
  }
}

}  // namespace
}  // namespace tp
