// Release, follow-up and moves against real printers: ippeveprinter as the
// machine, with the harness's print command, which prints at a set time
// per page, reports the pages printed and honours Cancel-Job.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_writer.h"
#include "server/engine_fixture.h"
#include "support/pdf.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/raw_sink.h"
#include "support/wait.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

// IPP job-state values, compared with what the machine itself reports, not with the engine's own
// state words.
constexpr int kProcessing = 5;
constexpr int kCanceled = 7;
constexpr int kCompleted = 9;

// Two real printers and a server between them. The tests compare the engine's view of a job with
// the machine's: ask_ is a separate connection to A that bypasses the engine, and the output
// folders show what arrived.
class PeerMoveTest : public EngineTest {
 protected:
  void SetUp() override {
    if (std::string missing = missingProgram({"ippeveprinter", "ipptool", "dbus-daemon"}); !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
  }

  // Starts the machines (A, a colour machine that prints both sides at the
  // given speed; B quick) and the server.
  void startSite(double pageSecondsA, EngineSettings settings = {.watch = std::chrono::milliseconds(200)}) {
    auto a = IppEvePrinter::start(dir_.file("prn-a"), {.pageSeconds = pageSecondsA, .extraArgs = {"-2"}});
    ASSERT_TRUE(a.ok()) << a.error().message();
    a_ = std::move(a.value());
    auto b = IppEvePrinter::start(dir_.file("prn-b"), {.pageSeconds = 0.5});
    ASSERT_TRUE(b.ok()) << b.error().message();
    b_ = std::move(b.value());
    Config c;
    PrinterCfg pa = printerCfg("A", a_->uri(), true);
    pa.alternates = {"B"};
    c.printers = {pa, printerCfg("B", b_->uri())};
    UserCfg anna = userCfg("anna");
    // Colour is off for anna and A is a colour IPP machine, so even a job without a colour mode is
    // switched. That is why the histories below contain "black and white".
    anna.colourAllowed = false;
    c.users = {anna};
    start(c, settings);
    status_->set("A", "ready");
    status_->set("B", "ready");
    // Needs the running server, since it takes A's entry from the configuration in force; A is the
    // first printer listed above.
    ask_ = printerFor(srv_->cfg()->printers[0]);
  }

  // Overwrites the pages and document of spec so that the page count in the store matches the PDF
  // the machine gets. Other fields of spec are kept.
  int64_t releaseToA(int pages, JobSpec spec = {}) {
    spec.pages = pages;
    spec.document = makePdf(pages);
    int64_t id = addJob(spec);
    auto r = engine().Release(as("anna"), {id}, "A", {});
    EXPECT_TRUE(r.ok()) << r.error().message();
    // EXPECT doesn't stop the function, so the result is read only if there is one.
    if (r.ok()) {
      EXPECT_EQ(r->at(0), (ReleaseResult{id, "sent", ""}));
    }
    return id;
  }

  // A's own report on the job, asked directly.
  JobStateInfo onA(int64_t id) {
    // Uses the remote id now in the store. Once a job has moved, that id no longer belongs to A,
    // so tests that ask A afterwards save it beforehand. A failed query gives a default record,
    // which lets a waiting loop simply try again.
    auto s = ask_->JobState({}, int(job(id).remoteId));
    return s.ok() ? *s : JobStateInfo{};
  }

  // Counts the entries in the machine's output folder. A folder that can't be read ends the loop
  // through ec instead of throwing, so a missing one counts as 0.
  size_t receivedBy(const IppEvePrinter& p) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(p.outDir(), ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
      n++;
    return n;
  }

  std::unique_ptr<IppEvePrinter> a_, b_;
  std::unique_ptr<Printer> ask_;
};

TEST_F(PeerMoveTest, ReleasedJobIsSentFollowedAndPrinted) {
  startSite(0.5);
  // The job asks for colour and names no sides; the account's policy and the duplex option below
  // must change both before it is sent.
  int64_t id = addJob({.pages = 2, .colourMode = "color", .document = makePdf(2)});
  auto r = engine().Release(as("anna"), {id}, "A", {.duplex = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<ReleaseResult>{{id, "sent", ""}}));
  Job sent = job(id);
  EXPECT_GT(sent.remoteId, 0);
  EXPECT_EQ(sent.colourMode, "monochrome");
  EXPECT_EQ(sent.sides, "two-sided-long-edge");
  EXPECT_EQ(engine().following(), 1u);

  ASSERT_TRUE(waitUntil([&] { return job(id).state == "printed"; }, 60s)) << "state " << job(id).state;
  Job done = job(id);
  ASSERT_TRUE(done.done.has_value());
  // Exact equality works because the test clock stands still and the server takes its time from
  // it.
  EXPECT_EQ(*done.done, clock_->now());
  EXPECT_TRUE(waitUntil([&] { return !hasDocument(id); }, 10s));  // deleted right after the change
  EXPECT_EQ(history(id), (std::vector<std::string>{"received from 10.0.0.9 as anna", "black and white", "2-sided",
                                                   "released to Printer A by anna", "accepted by the printer",
                                                   "printed"}));
  EXPECT_TRUE(waitUntil([&] { return engine().following() == 0; }, 10s));
  EXPECT_EQ(receivedBy(*a_), 1u);
}

TEST_F(PeerMoveTest, SlowJobIsCancelledConfirmedAndMoved) {
  startSite(30);  // the first page takes half a minute
  int64_t id = releaseToA(3);
  // Saved before the move, to ask A about its old job afterwards.
  const int64_t remoteOnA = job(id).remoteId;
  // Waits until A is working on the job, so the cancel meets a running job and not one still
  // queued. At 30 seconds a page, no page is finished yet.
  ASSERT_TRUE(waitUntil([&] { return onA(id).state == kProcessing; }, 30s));

  auto r = engine().Redirect(as("anna"), {id}, "B", false, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<RedirectResult>{{id, "sent", "", 0}}));
  JsonWriter w;
  writeJson(w, *r);
  // The empty error is left out of the JSON as well as the zero page count.
  EXPECT_EQ(w.str(), "[{\"id\":" + std::to_string(id) + ",\"state\":\"sent\"}]");  // no pages_done
  // Asks A directly, so the cancellation is proved by the machine and not just by the engine's
  // history.
  auto onAnow = ask_->JobState({}, int(remoteOnA));
  ASSERT_TRUE(onAnow.ok());
  EXPECT_EQ(onAnow->state, kCanceled);
  EXPECT_EQ(job(id).printer, "B");
  EXPECT_EQ(history(id), (std::vector<std::string>{"received from 10.0.0.9 as anna", "black and white",
                                                   "released to Printer A by anna", "accepted by the printer",
                                                   "cancelled on Printer A (0 pages printed)",
                                                   "moved to Printer B by anna", "accepted by the printer"}));
  ASSERT_TRUE(waitUntil([&] { return job(id).state == "printed"; }, 60s)) << job(id).state;
  // The follow-up of A ended at its next round without touching the job.
  EXPECT_TRUE(waitUntil([&] { return engine().following() == 0; }, 10s));
  EXPECT_EQ(history(id).back(), "printed");
  EXPECT_EQ(receivedBy(*b_), 1u);
}

TEST_F(PeerMoveTest, PagesAlreadyPrintedStopTheMoveUnlessPrintingAgainIsAllowed) {
  startSite(1);
  // Thirty pages at a second each leave about half a minute after the first page for both move
  // attempts to meet an unfinished job.
  int64_t id = releaseToA(30);
  const int64_t remoteOnA = job(id).remoteId;
  ASSERT_TRUE(waitUntil([&] { return onA(id).pagesPrinted >= 1; }, 30s));

  auto r = engine().Redirect(as("anna"), {id}, "B", false, {});
  ASSERT_TRUE(r.ok());
  const RedirectResult kept = r->at(0);
  // A lower bound, because A may print more pages between the wait above and the engine's own
  // question. The expected message is built from the returned count for the same reason.
  EXPECT_GE(kept.pagesDone, 1);
  EXPECT_EQ(kept.state, "sent");
  EXPECT_EQ(kept.error, std::to_string(kept.pagesDone) + " pages already printed on Printer A");
  EXPECT_EQ(job(id).printer, "A");
  // The refused move adds nothing to the history.
  EXPECT_EQ(history(id).back(), "accepted by the printer");

  // The fourth argument now accepts that pages come out twice, so the same move goes through.
  r = engine().Redirect(as("anna"), {id}, "B", true, {});
  ASSERT_TRUE(r.ok());
  const RedirectResult moved = r->at(0);
  EXPECT_EQ(moved.state, "sent");
  EXPECT_EQ(moved.error, "");
  // The refused attempt didn't cancel the job on A, so the count can only have stayed or grown.
  EXPECT_GE(moved.pagesDone, kept.pagesDone);
  auto h = history(id);
  ASSERT_GE(h.size(), 3u);
  // A move ends the history with three entries: cancelled, moved, accepted. The first is therefore
  // at size - 3.
  EXPECT_EQ(h[h.size() - 3], "cancelled on Printer A (" + std::to_string(moved.pagesDone) + " pages printed)");
  EXPECT_EQ(h[h.size() - 2], "moved to Printer B by anna");
  auto onAnow = ask_->JobState({}, int(remoteOnA));
  ASSERT_TRUE(onAnow.ok());
  EXPECT_EQ(onAnow->state, kCanceled);
}

TEST_F(PeerMoveTest, JobThatAlreadyPrintedIsNotMoved) {
  // With an hour between rounds, the follow-up doesn't update the store during the test: A has
  // completed the job while the store still says "sent".
  startSite(0.5, {.watch = 1h});  // the engine has not noticed yet
  int64_t id = releaseToA(1);
  ASSERT_TRUE(waitUntil([&] { return onA(id).state == kCompleted; }, 30s));
  auto r = engine().Redirect(as("anna"), {id}, "B", true, {});
  ASSERT_TRUE(r.ok());
  // The state "printed" describes what A answered; the stored job keeps "sent", as checked next.
  // Allowing a second print doesn't override this.
  EXPECT_EQ(*r, (std::vector<RedirectResult>{{id, "printed", "it had already printed on Printer A", 0}}));
  EXPECT_EQ(job(id).state, "sent");  // the job itself is left to its follow-up
  EXPECT_EQ(job(id).printer, "A");
  EXPECT_EQ(receivedBy(*b_), 0u);
}

TEST_F(PeerMoveTest, MachineThatStopsAnsweringKeepsTheJob) {
  // The short cancelWithin keeps the wait for a confirmation to about a second.
  startSite(30, {.watch = 200ms, .cancelWithin = 1s});
  int64_t id = releaseToA(2);
  a_->stop();
  const std::string notMoved = "couldn't confirm it was stopped on Printer A; not moved, so it can't print twice";
  // Printing again is allowed here, yet the job must stay: that permission covers pages known to
  // be printed, not a machine whose state is unknown.
  auto r = engine().Redirect(as("anna"), {id}, "B", true, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<RedirectResult>{{id, "sent", notMoved, 0}}));
  EXPECT_EQ(job(id).printer, "A");

  // A machine that takes the question and never answers: the move gives up
  // at its time limit.
  auto mute = RawSink::start("127.0.0.1", 0, RawSink::Mode::NeverRead);
  ASSERT_TRUE(mute.ok());
  // The configuration in force is const, so M is added to a copy and the copy swapped in while the
  // server runs.
  Config c = *srv_->cfg();
  c.printers.push_back(printerCfg("M", "ipp://127.0.0.1:" + std::to_string((*mute)->port()) + "/ipp/print"));
  srv_->swapConfig(std::make_shared<const Config>(c));
  // Stored as already sent, because M could never accept a real release. The remote id gives the
  // move a job to ask M about.
  int64_t stuck = addJob({.state = "stalled", .printer = "M", .remoteId = 9});
  r = engine().Redirect(as("anna"), {stuck}, "B", false, {});
  ASSERT_TRUE(r.ok());
  // The result repeats the state the job had, here "stalled", not a fixed "sent".
  EXPECT_EQ(*r, (std::vector<RedirectResult>{
                    {stuck, "stalled",
                     "couldn't confirm it was stopped on Printer M; not moved, so it can't print twice", 0}}));
  EXPECT_EQ(job(stuck).state, "stalled");
  EXPECT_EQ(receivedBy(*b_), 0u);
}

}  // namespace
}  // namespace tp::test
