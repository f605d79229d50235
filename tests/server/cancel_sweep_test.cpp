// Deleting documents from the screen, the expiry sweep and the direct
// queues' send.
#include <gtest/gtest.h>

#include <future>

#include "server/engine_fixture.h"
#include "support/raw_sink.h"
#include "support/wait.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

// Runs the engine with one raw printer whose address leads to a local sink, so a test can see what
// really went out. The hold time is 12 hours, anna has 5 pages left and bob may not print in
// colour; the tests below count on these values.
class CancelSweepTest : public EngineTest {
 protected:
  void SetUp() override {
    // Started before the configuration is built, because the printer's address needs the sink's
    // port.
    auto s = RawSink::start("127.0.0.1");
    ASSERT_TRUE(s.ok());
    sink_ = std::move(s.value());
    Config c;
    c.holdHours = 12;
    c.printers = {printerCfg("R", "socket://127.0.0.1:" + std::to_string(sink_->port()), true)};
    UserCfg anna = userCfg("anna");
    anna.remainingPages = 5;
    UserCfg bob = userCfg("bob");
    bob.colourAllowed = false;
    c.users = {anna, bob};
    start(c, settings_);
  }
  const PrinterCfg& raw() { return srv_->cfg()->printers[0]; }

  EngineSettings settings_;
  std::unique_ptr<RawSink> sink_;
};

class SweepLoopTest : public CancelSweepTest {
 protected:
  // Set in the constructor because GoogleTest calls SetUp() after it, and SetUp() passes settings_
  // to start(). A later change would not be part of that call.
  SweepLoopTest() { settings_.sweepEvery = 20ms; }
};

TEST_F(CancelSweepTest, CancelDeletesWaitingDocumentsOnlyAndTakesNoLock) {
  int64_t held = addJob({});
  int64_t failed = addJob({.state = "failed"});
  int64_t sent = addJob({.state = "sent", .printer = "R", .remoteId = 3});
  int64_t bobs = addJob({.owner = "bob"});

  auto lock = srv_->lockPerson(*srv_->cfg(), "anna");  // a release of anna's in progress
  // Runs on a second thread so that the wait below can be limited: if Cancel needed the lock held
  // here, the test would fail after 10 seconds instead of blocking in the call.
  auto pending = std::async(std::launch::async, [&] { return engine().Cancel(as("anna"), {sent, held, failed}); });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "Cancel waited for the person's lock";
  lock.unlock();
  auto r = pending.get();
  ASSERT_TRUE(r.ok());
  // Results come in the order the ids were passed. A document already sent does not fail the call;
  // it keeps its state and gets a reason of its own.
  EXPECT_EQ(*r, (std::vector<ReleaseResult>{{sent, "sent", "already sent to a printer"},
                                            {held, "cancelled", ""},
                                            {failed, "cancelled", ""}}));
  for (int64_t id : {held, failed}) {
    EXPECT_EQ(job(id).state, "cancelled");
    EXPECT_EQ(history(id).back(), "deleted by anna");
    EXPECT_FALSE(hasDocument(id));
  }
  EXPECT_EQ(job(sent).state, "sent");
  EXPECT_TRUE(hasDocument(sent));

  // One id that belongs to someone else fails the whole call, even beside an id of anna's own, and
  // the error names only the foreign document.
  auto foreign = engine().Cancel(as("anna"), {held, bobs});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), "document " + std::to_string(bobs) + " not found");
  EXPECT_EQ(job(bobs).state, "held");
  EXPECT_EQ(engine().Cancel(as("anna"), {}).error().message(), "choose at least one document");
}

TEST_F(CancelSweepTest, SweepExpiresOldWaitingJobsAndForgetsOldFinishedOnes) {
  LogCapture log;
  int64_t old = addJob({});
  int64_t oldFailed = addJob({.state = "failed"});
  // Out at a printer that never reported it done: its hold time counts
  // from the hand-over, 11 hours after it arrived.
  int64_t oldSent = addJob({.state = "sent", .printer = "R", .remoteId = 2, .released = clock_->now() + 11h});
  int64_t oldStalled = addJob({.state = "stalled", .printer = "R", .remoteId = 3});
  int64_t noDocument = addJob({.state = "incoming"});  // created without its document ever coming
  int64_t sending = addJob({.state = "sending"});
  int64_t oldPrinted = addJob({.state = "printed"});
  // The two steps add up to 12 h 1 min for the first jobs, just past the limit, while young is 2
  // minutes old. The sent job counts from its release at 11 h, so it has used only 1 h 1 min.
  clock_->advance(12h - 1min);
  int64_t young = addJob({});
  clock_->advance(2min);  // the first jobs are now 12 h 1 min old

  EXPECT_EQ(engine().sweepOnce(), (std::vector<int64_t>{old, oldFailed, oldStalled, noDocument}));
  for (int64_t id : {old, oldFailed, oldStalled, noDocument}) {
    EXPECT_EQ(job(id).state, "expired");
    EXPECT_EQ(history(id).back(), "deleted: not released in time");
    EXPECT_FALSE(hasDocument(id));
  }
  EXPECT_EQ(job(young).state, "held");
  EXPECT_EQ(job(oldSent).state, "sent");
  EXPECT_EQ(job(sending).state, "sending");  // being handed over now: never expires
  EXPECT_TRUE(log.has("level=INFO msg=\"expired held documents\" count=4"));

  // This pass does two things. It expires the two jobs that were too recent before, and it removes
  // the records of jobs that had already finished. Those expired just now lose their document but
  // keep their record, so their state can still be read.
  clock_->advance(30 * 24h);
  EXPECT_EQ(engine().sweepOnce(), (std::vector<int64_t>{oldSent, young}));
  EXPECT_FALSE(srv_->store().get(oldPrinted).has_value());
  EXPECT_FALSE(srv_->store().get(old).has_value());
  EXPECT_EQ(job(oldSent).state, "expired");
  EXPECT_FALSE(hasDocument(oldSent));
  EXPECT_TRUE(srv_->store().get(sending).has_value());

  // Nothing expired: no log line.
  const size_t lines = log.lines().size();
  // Only the job in "sending" is still unfinished, and that state does not expire.
  EXPECT_TRUE(engine().sweepOnce().empty());
  EXPECT_EQ(log.lines().size(), lines);
}

TEST_F(SweepLoopTest, SweepLoopRunsAtOnceAndThenEveryPeriodUntilStopped) {
  int64_t first = addJob({});
  // Past the 12-hour limit before the loop starts, so its very first sweep has something to
  // expire.
  clock_->advance(13h);
  engine().start();
  ASSERT_TRUE(waitUntil([&] { return job(first).state == "expired"; }, 10s));
  int64_t second = addJob({});
  clock_->advance(13h);
  EXPECT_TRUE(waitUntil([&] { return job(second).state == "expired"; }, 10s));
  stop_.request_stop();  // the loop ends at its next wake-up
  int64_t third = addJob({});
  clock_->advance(13h);
  // Five sweep periods of 20 ms, enough for a loop that was still running to expire the third job.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(job(third).state, "held");
}

TEST_F(CancelSweepTest, DirectQueueSendsInTheBackgroundOrHoldsWithTheReason) {
  // Uses exactly the 5 pages anna has left, so it goes through and the one-page case below finds
  // her allowance used up. That case depends on this delivery having finished.
  int64_t ok = addJob({.pages = 5, .document = "DIRECT"});
  engine().sendDirect(ok, raw());
  ASSERT_TRUE(waitUntil([&] { return job(ok).state == "delivered"; }, 10s));
  EXPECT_EQ(history(ok)[1], "printed directly to Printer R by anna");
  ASSERT_TRUE(waitUntil([&] { return sink_->finishedCount() == 1; }, 10s));
  EXPECT_EQ(sink_->finished(), std::vector<std::string>{"DIRECT"});

  struct Case {
    const char* what;
    JobSpec job;
    std::string reason;
  };
  const Case cases[] = {
      {"allowance used up", {.pages = 1}, "Not enough pages left — ask for more in your Tarnwey portal"},
      {"colour off on a raw colour machine",
       {.owner = "bob", .name = "c.pdf"},
       "c.pdf can't be switched to black and white on Printer R, and colour printing isn't on for your account; "
       "use another printer"},
      {"prepared for another make", {.owner = "bob", .name = "d.prn", .format = "application/octet-stream",
                                     .family = "acme", .colourMode = "monochrome"},
       "d.prn was prepared for a different make of machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t id = addJob(c.job);
    engine().sendDirect(id, raw());
    // Waits for the error text, not the state: a job made by addJob starts as "held", so the state
    // would look right before the send had been tried.
    ASSERT_TRUE(waitUntil([&] { return !job(id).error.empty(); }, 10s));
    EXPECT_EQ(job(id).state, "held");
    EXPECT_EQ(job(id).error, c.reason);
    EXPECT_EQ(history(id).back(), "held: " + c.reason);
    EXPECT_TRUE(hasDocument(id));
  }
  // Still the one connection from the delivered job: the held ones were turned down before the
  // printer was contacted.
  EXPECT_EQ(sink_->accepted(), 1u);
}

}  // namespace
}  // namespace tp::test
