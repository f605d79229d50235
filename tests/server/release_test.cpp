// Release: the order of checks, per-document results, the printer fault
// with its alternates, and sending to a raw printer port.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json_writer.h"
#include "server/engine_fixture.h"
#include "support/raw_sink.h"
#include "support/wait.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

// Covers releasing held documents to a machine, from refusals of the whole request to results for
// single documents. A request passes through the engine's checks, then one status refresh, and
// then the sending of each document that fits. Most tests call Release and compare its answer with
// the stored job, its history and what a local socket sink received. Two go beneath it: one takes
// the lock that keeps one person's requests apart, the other calls sendJob directly. This helper
// turns a fault into the text that the fault test examines.
std::string json(const PrinterFault& f) {
  JsonWriter w;
  writeJson(w, f);
  return w.take();
}

// Five machines are set up so that each alternate of R differs in one respect: B is plain, C is
// restricted to a group, D is given a fault by the test that needs it, and E accepts only one
// other format.
class ReleaseTest : public EngineTest {
 protected:
  void SetUp() override {
    auto s = RawSink::start("127.0.0.1");
    ASSERT_TRUE(s.ok());
    sink_ = std::move(s.value());
    Config c;
    // R has to stay the first printer in the list: later tests reach it as printers[0].
    PrinterCfg raw = printerCfg("R", "socket://127.0.0.1:" + std::to_string(sink_->port()), true);
    raw.alternates = {"B", "C", "D", "E"};
    PrinterCfg restricted = printerCfg("C", "ipp://127.0.0.1:9/ipp/print");
    restricted.releaseAccess = ReleaseAccess{"groups", {}, {"finance"}};
    c.printers = {raw, printerCfg("B", "ipp://127.0.0.1:9/ipp/print"), restricted,
                  printerCfg("D", "ipp://127.0.0.1:9/ipp/print"),
                  printerCfg("E", "ipp://127.0.0.1:9/ipp/print", false, {"image/urf"})};
    UserCfg anna = userCfg("anna");
    anna.aliases = {"SITE\\a.smith"};
    // With colour off, a document for R has to be monochrome or be switchable to it. That is why
    // the documents meant to print here set their colour mode.
    anna.colourAllowed = false;
    c.users = {anna, userCfg("bob")};
    start(c);
    // Ready is the common starting point; tests overwrite single machines afterwards.
    for (const char* id : {"R", "B", "C", "D", "E"}) status_->set(id, "ready");
  }

  std::unique_ptr<RawSink> sink_;
};

TEST_F(ReleaseTest, WholeReleaseRefusalsComeInOrderAndChangeNothing) {
  int64_t mine = addJob({});
  int64_t bobs = addJob({.owner = "bob"});
  struct Case {
    const char* what;
    std::vector<int64_t> ids;
    std::string printer;
    std::string want;
  };
  // Several rows are wrong in two ways at once, and the expected text shows which check wins.
  // Bob's document sent to an unknown machine reports the machine, and sent to C it reports the
  // access rule. Only at R, which anna may use, does the document itself matter. Someone else's
  // document gets the same wording as a missing one, so the answer does not tell that it exists.
  const Case cases[] = {
      {"unknown machine first", {bobs}, "nope", "unknown printer \"nope\""},
      {"empty machine id", {mine}, "", "unknown printer \"\""},
      {"not allowed there", {bobs}, "C", "You can't print at this machine. Ask the office."},
      {"someone else's document", {mine, bobs}, "R", "document " + std::to_string(bobs) + " not found"},
      {"missing document", {mine, 999}, "R", "document 999 not found"},
      {"nothing chosen", {}, "R", "choose at least one document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = engine().Release(as("anna"), c.ids, c.printer, {});
    // ASSERT ends the whole test, not just this row, because error() is read on the next line.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // The person's lock was given back on this path.
    std::mutex& m = srv_->userLock("anna");
    ASSERT_TRUE(m.try_lock());
    // Given back so that the next row's Release can take it.
    m.unlock();
  }
  EXPECT_TRUE(isNotAllowedHere(engine().Release(as("anna"), {mine}, "C", {}).error()));
  EXPECT_EQ(job(mine).state, "held");
  EXPECT_EQ(history(mine).size(), 1u);
  // These refusals come before the machine is asked for its status.
  EXPECT_EQ(status_->refreshes.load(), 0);
  EXPECT_EQ(sink_->accepted(), 0u);
}

TEST_F(ReleaseTest, ResultsKeepRequestOrderAndRawPrintingEndsDelivered) {
  int64_t first = addJob({.name = "first.pdf", .colourMode = "monochrome", .document = "FIRST"});
  int64_t sent = addJob({.state = "sent", .printer = "B", .remoteId = 4});
  int64_t otherMake = addJob({.name = "driver.prn", .format = "application/octet-stream", .family = "acme",
                               .colourMode = "monochrome"});
  int64_t colour = addJob({.name = "colour.pdf", .colourMode = "color"});
  // A failed document may be released again, just like a held one.
  int64_t second = addJob({.name = "second.pdf", .state = "failed", .colourMode = "monochrome", .document = "SECOND"});
  // Given as the alias: the same person.
  auto r = engine().Release(as("SITE\\A.Smith"), {second, sent, otherMake, colour, first}, "R", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Three of the five cannot go, yet the call succeeds: each document has its own outcome, and a
  // reason only where it was not sent.
  const std::vector<ReleaseResult> want{
      {second, "delivered", ""},
      {sent, "sent", "already sent"},
      {otherMake, "held", "driver.prn was prepared for a different make of machine"},
      {colour, "held",
       "colour.pdf can't be switched to black and white on Printer R, and colour printing isn't on for your "
       "account; use another printer"},
      {first, "delivered", ""},
  };
  EXPECT_EQ(*r, want);
  // One refresh serves the whole request, not one for each document.
  EXPECT_EQ(status_->refreshes.load(), 1);

  ASSERT_TRUE(waitUntil([&] { return sink_->finishedCount() == 2; }, 10s));
  EXPECT_EQ(sink_->finished(), (std::vector<std::string>{"SECOND", "FIRST"}));
  Job j = job(first);
  EXPECT_FALSE(hasDocument(first));  // deleted at once
  EXPECT_EQ(j.printer, "R");
  // A raw port gives no job number back, so it stays 0.
  EXPECT_EQ(j.remoteId, 0);
  EXPECT_EQ(j.released, clock_->now());
  // Delivered means handed over, not confirmed as printed, so no completion time is set.
  EXPECT_FALSE(j.done.has_value());
  // The release entry keeps the name as it was given, alias and capitals included, although the
  // owner is stored as anna.
  EXPECT_EQ(history(first), (std::vector<std::string>{
                                "received from 10.0.0.9 as anna", "released to Printer R by SITE\\A.Smith",
                                "handed to the printer (it can't report when it has printed)"}));
  EXPECT_EQ(engine().following(), 0u);  // nothing to follow on a raw port
  // Documents that did not fit keep their state, document and history.
  for (int64_t id : {otherMake, colour}) {
    EXPECT_TRUE(hasDocument(id));
    EXPECT_EQ(history(id).size(), 1u);
  }
  EXPECT_EQ(job(sent).state, "sent");
}

TEST_F(ReleaseTest, FailedSendsAreRecordedLoggedAndReleasableAgain) {
  // Created before the release so that it is there when the warning is written.
  LogCapture log;
  // Changes a copy and swaps it in, since the configuration in use is shared and const.
  Config c = *srv_->cfg();
  c.printers[0].uri = "socket://127.0.0.1:1";  // nothing listens there
  srv_->swapConfig(std::make_shared<const Config>(c));
  int64_t refused = addJob({.colourMode = "monochrome"});
  int64_t gone = addJob({.colourMode = "monochrome"});
  // Removes only the file on disk; the job's record stays, so the release finds the job but not
  // its data.
  ASSERT_EQ(::unlink(srv_->store().docPath(gone).c_str()), 0);

  auto r = engine().Release(as("anna"), {refused, gone}, "R", {});
  ASSERT_TRUE(r.ok());
  // Guards the indexing below.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].state, "failed");
  // rfind with position 0 is a test for a prefix: it gives 0 only when the text starts this way.
  // What follows is the connection error, which may differ between systems. The same full text is
  // expected in the result, the job and the last history entry.
  EXPECT_EQ((*r)[0].error.rfind("the printer did not accept it: ", 0), 0u) << (*r)[0].error;
  EXPECT_EQ(job(refused).error, (*r)[0].error);
  EXPECT_EQ(history(refused).back(), (*r)[0].error);
  EXPECT_TRUE(hasDocument(refused));  // kept for another attempt
  EXPECT_TRUE(log.has("level=WARN msg=\"send failed\" job=" + std::to_string(refused) + " printer=R err="));
  // The missing file is reported in its own words, without the prefix about the printer, as the
  // fault is not the machine's.
  EXPECT_EQ((*r)[1], (ReleaseResult{gone, "failed", "the document is no longer on the server"}));
  EXPECT_EQ(history(gone).back(), "the document is no longer on the server");
  // Both can be released again, including the one whose file is gone. The later job comes first in
  // the list.
  EXPECT_EQ(engine().releasable(srv_->cfg(), as("anna")), (std::vector<int64_t>{gone, refused}));
}

TEST_F(ReleaseTest, FaultOffersAlternatesTheyMayUseThatWorkAndFit) {
  status_->set("R", "offline");
  status_->set("D", "fault", {"jammed"});
  int64_t id = addJob({});
  auto r = engine().Release(as("anna"), {id}, "R", {});
  // Unlike a document that does not fit, a machine that is offline fails the whole request, and
  // the fault travels as the error's payload.
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), ErrorKind::PrinterFault);
  EXPECT_EQ(r.error().message(), "the printer needs attention");
  const PrinterFault* f = r.error().payload<PrinterFault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->printer, "R");
  EXPECT_EQ(f->status.state, "offline");
  // B only: C is not open to anna, D has a fault, E does not take PDF.
  ASSERT_EQ(f->alternates.size(), 1u);
  EXPECT_EQ(f->alternates[0].id, "B");
  EXPECT_EQ(f->alternates[0].name, "Printer B");
  EXPECT_EQ(f->alternates[0].location, "Floor B");
  EXPECT_EQ(f->alternates[0].status.state, "ready");
  // Compares only the start of the text, up to the opening quote of the check time, so the time
  // itself does not matter. No reasons are written as null.
  EXPECT_EQ(json(*f).rfind(R"({"printer":"R","status":{"state":"offline","reasons":null,"checked":")", 0), 0u);
  EXPECT_NE(json(*f).find(R"("alternates":[{"id":"B","name":"Printer B","location":"Floor B","status":{"state":"ready")"),
            std::string::npos);
  EXPECT_EQ(job(id).state, "held");
  EXPECT_EQ(sink_->accepted(), 0u);

  // B was the only candidate left, so taking it offline empties the list.
  status_->set("B", "offline");
  r = engine().Release(as("anna"), {id}, "R", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().payload<PrinterFault>()->alternates.empty());
  const std::string none = json(*r.error().payload<PrinterFault>());
  // 18 is the length of the expected ending: 12 for the quoted name, 1 for the colon, 4 for null
  // and 1 for the brace. Keep the two in step.
  EXPECT_EQ(none.substr(none.size() - 18), R"("alternates":null})");
  // An unknown machine gives an empty list here rather than an error.
  EXPECT_TRUE(engine().alternates(srv_->cfg(), "nope", "anna", {job(id)}).empty());
}

TEST_F(ReleaseTest, PersonLockIsSharedByAliases) {
  // Taken under the alias but looked up below as anna: both names must lead to the same mutex, or
  // two requests by one person could run side by side.
  auto held = srv_->lockPerson(*srv_->cfg(), "SITE\\a.smith");
  EXPECT_FALSE(srv_->userLock("anna").try_lock());
  // If bob shared anna's lock, this line would wait for a lock the test itself holds.
  auto other = srv_->lockPerson(*srv_->cfg(), "bob");  // someone else is not held up
  held.unlock();
  ASSERT_TRUE(srv_->userLock("anna").try_lock());
  srv_->userLock("anna").unlock();
  // Someone not configured is keyed by their own normalised name.
  auto guest = srv_->lockPerson(*srv_->cfg(), "  Guest ");
  EXPECT_FALSE(srv_->userLock("guest").try_lock());
}

TEST_F(ReleaseTest, SendNeverRevivesAJobThatMovedOnMeanwhile) {
  // sendJob takes the machine itself rather than an id, so it skips the lookup and access checks
  // of Release.
  PrinterCfg raw = srv_->cfg()->printers[0];
  for (const char* state : {"cancelled", "expired", "sending", "printed"}) {
    SCOPED_TRACE(state);
    int64_t id = addJob({.state = state, .colourMode = "monochrome"});
    // The state is checked again at the moment of sending. The answer carries the state the job
    // has now, and neither the record nor the history changes.
    EXPECT_EQ(engine().sendJob(id, "anna", "released", "", raw, ""), (ReleaseResult{id, state, "can't be sent now"}));
    EXPECT_EQ(job(id).state, state);
    EXPECT_EQ(history(id).size(), 1u);
  }
  // An id without a job is answered with an error text in the result; only that text is compared
  // here.
  EXPECT_EQ(engine().sendJob(4242, "anna", "released", "", raw, "").error, "job not found");
  EXPECT_EQ(sink_->accepted(), 0u);
}

}  // namespace
}  // namespace tp::test
