// A job reaches a printer at most once: whatever races for it (two
// releases, two moves, a release and a direct queue's send) and however
// often a request names it. The printers here only count what they get.
#include <gtest/gtest.h>

#include <thread>

#include "server/engine_fixture.h"
#include "support/fake_printers.h"
#include "support/wait.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

class SendOnceTest : public EngineTest {
 protected:
  // P is a release station that reports on its jobs; T another one, where
  // jobs already out were sent. Each send takes a while, so that two of
  // them overlap.
  void startSite(int remainingPages = 0, EngineSettings settings = {.watch = 1h}) {
    printers_.canTrack = true;
    printers_.sendTakes = 150ms;
    Config c;
    c.printers = {printerCfg("P", "ipp://127.0.0.1:9/ipp/print"), printerCfg("T", "ipp://127.0.0.1:9/ipp/print")};
    UserCfg anna = userCfg("anna");
    anna.aliases = {"SITE\\a.smith"};
    if (remainingPages > 0) anna.remainingPages = remainingPages;
    c.users = {anna};
    start(c, settings, printers_.factory());
    status_->set("P", "ready");
    status_->set("T", "ready");
  }
  const PrinterCfg& printer(const std::string& id) { return *srv_->cfg()->printerById(id); }

  // Runs both at once on two threads and waits for them.
  template <class A, class B>
  static void together(A a, B b) {
    std::jthread first(a);
    std::jthread second(b);
  }

  FakePrinters printers_;
};

TEST_F(SendOnceTest, TwoRequestsRacingForOneJobSendItOnce) {
  startSite();
  std::atomic<int> screens{0};
  struct Case {
    const char* what;
    JobSpec job;
    // One of the two requests racing; gives the job's result.
    std::function<ReleaseResult(int64_t)> request;
  };
  const Case cases[] = {
      {"two releases from two screens, under two forms of the name",
       {},
       [&](int64_t id) {
         auto r = engine().Release(as(screens++ % 2 ? "anna" : "SITE\\a.smith"), {id}, "P", {});
         return r.ok() ? r->at(0) : ReleaseResult{id, "", r.error().message()};
       }},
      {"two sends of a held job",
       {},
       [&](int64_t id) { return engine().sendJob(id, "anna", "released", "", printer("P"), ""); }},
      {"two moves of a stalled job its first printer stopped",
       {.state = "stalled", .printer = "T", .remoteId = 7},
       [&](int64_t id) {
         return engine().sendJob(id, "anna", "moved", "", printer("P"), "", SendFrom::placedAt("T", 7));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = printers_.sent().size();
    const int64_t id = addJob(c.job);
    ReleaseResult a, b;
    together([&] { a = c.request(id); }, [&] { b = c.request(id); });
    EXPECT_EQ(printers_.sent().size(), before + 1);
    EXPECT_EQ(job(id).state, "sent");
    EXPECT_EQ(job(id).printer, "P");
    // One of them sent it; the other was told it had gone.
    EXPECT_NE(a.error.empty(), b.error.empty()) << a.error << " / " << b.error;
    for (const ReleaseResult& r : {a, b}) {
      if (!r.error.empty()) {
        EXPECT_TRUE(r.error == "already sent" || r.error == "can't be sent now") << r.error;
      }
    }
  }
}

TEST_F(SendOnceTest, ADocumentNamedTwiceInARequestCountsOnce) {
  startSite(/*remainingPages=*/3);
  const int64_t held = addJob({.pages = 2});
  auto released = engine().Release(as("anna"), {held, held}, "P", {});
  ASSERT_TRUE(released.ok()) << released.error().message();  // 2 pages needed, not 4
  EXPECT_EQ(*released, (std::vector<ReleaseResult>{{held, "sent", ""}}));
  EXPECT_EQ(printers_.sent().size(), 1u);

  // A move of a document out at a machine that stopped it: cancelled there
  // once, sent on once.
  const int64_t stalled = addJob({.state = "stalled", .printer = "T", .remoteId = 7});
  auto moved = engine().Redirect(as("anna"), {stalled, stalled}, "P", false, {});
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(*moved, (std::vector<RedirectResult>{{stalled, "sent", "", 0}}));
  EXPECT_EQ(printers_.cancelled(), std::vector<int>{7});
  EXPECT_EQ(printers_.sent().size(), 2u);

  const int64_t waiting = addJob({});
  auto deleted = engine().Cancel(as("anna"), {waiting, waiting});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, (std::vector<ReleaseResult>{{waiting, "cancelled", ""}}));
  EXPECT_EQ(history(waiting).size(), 2u);
}

TEST_F(SendOnceTest, DirectSendLeavesAJobItsOwnerReleasedMeanwhile) {
  startSite();
  const int64_t id = addJob({});
  auto released = engine().Release(as("anna"), {id}, "P", {});
  ASSERT_TRUE(released.ok());
  ASSERT_EQ(job(id).state, "sent");
  // The direct queue's send of the same job comes after: nothing happens.
  engine().sendDirect(id, printer("T"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(printers_.sent().size(), 1u);
  EXPECT_EQ(job(id).printer, "P");
  EXPECT_EQ(job(id).error, "");
}

TEST_F(SendOnceTest, DirectSendChecksTheAllowanceUnderTheOwnersLock) {
  startSite(/*remainingPages=*/5);
  const int64_t direct = addJob({.pages = 5});
  {
    // While a release of anna's holds her lock, the direct send waits.
    auto held = srv_->lockPerson(*srv_->cfg(), "anna");
    engine().sendDirect(direct, printer("T"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(printers_.sent().empty());
    EXPECT_EQ(job(direct).state, "held");
    EXPECT_EQ(job(direct).error, "");
  }
  ASSERT_TRUE(waitUntil([&] { return job(direct).state == "sent"; }, 10s));

  // Her allowance is spent now: the next direct job is held back.
  const int64_t over = addJob({.pages = 1});
  engine().sendDirect(over, printer("T"));
  ASSERT_TRUE(waitUntil([&] { return !job(over).error.empty(); }, 10s));
  EXPECT_EQ(job(over).state, "held");
  EXPECT_EQ(job(over).error, "Not enough pages left — ask for more in your Tarnwey portal");
  EXPECT_EQ(printers_.sent().size(), 1u);
}

TEST_F(SendOnceTest, StartFollowsJobsARestartLeftAtTheirPrinters) {
  printers_.remoteState = 9;  // the printers have finished them meanwhile
  startSite(0, {.watch = 20ms});
  const int64_t sent = addJob({.state = "sent", .printer = "T", .remoteId = 3});
  const int64_t stalled = addJob({.state = "stalled", .printer = "T", .remoteId = 4});
  const int64_t gone = addJob({.state = "sent", .printer = "nowhere", .remoteId = 5});  // no longer configured
  engine().start();
  // Printed, and their documents gone.
  EXPECT_TRUE(waitUntil([&] { return job(sent).state == "printed" && !hasDocument(sent); }, 10s));
  EXPECT_TRUE(waitUntil([&] { return job(stalled).state == "printed" && !hasDocument(stalled); }, 10s));
  EXPECT_EQ(job(gone).state, "sent");
  EXPECT_TRUE(printers_.sent().empty());
}

// The server goes while follow-up rounds are running: some wait on the
// machine's answer, which only the stop signal ends, the others find its
// question slots taken and ask at once for their next round. Each of them
// still asks the scheduler for a next round as it ends; the stop refuses
// those and waits for every round before the engine goes (a round once
// found the scheduler already gone and crashed).
TEST_F(SendOnceTest, StoppingWhileFollowUpsAreUnderWayEndsCleanly) {
  printers_.holdQuestions = true;
  startSite(0, {.watch = 1ms, .asksPerMachine = 4});
  for (int i = 0; i < 40; i++) addJob({.state = "sent", .printer = "T", .remoteId = 100 + i});
  engine().start();
  ASSERT_TRUE(waitUntil([&] { return printers_.waiting() == 4; }, 10s)) << "every question slot of T taken";
  srv_.reset();
  EXPECT_EQ(printers_.waiting(), 0) << "a question outlived the server";
}

}  // namespace
}  // namespace tp::test
