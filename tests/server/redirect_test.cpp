// Moving documents: the checks, and documents whose first machine cannot
// be asked. (Moves off machines that can be asked run against real
// printers in peer_move_test.cpp.)
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "server/engine_fixture.h"
#include "support/raw_sink.h"
#include "support/wait.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

// Exercises moving documents to another machine, with a local socket sink standing as the target T
// so that the bytes that arrive can be compared. The fixture starts the sink, builds a
// configuration around its port, starts the engine and marks the machines ready. One test walks
// through the refusals of a whole move and ends by checking that nothing was sent. The other moves
// four documents in one call, gets a result for each, and then repeats one with printing again
// allowed.
class RedirectTest : public EngineTest {
 protected:
  void SetUp() override {
    // The sink comes first because its port goes into T's address below.
    auto s = RawSink::start("127.0.0.1");
    ASSERT_TRUE(s.ok());
    sink_ = std::move(s.value());
    Config c;
    PrinterCfg target = printerCfg("T", "socket://127.0.0.1:" + std::to_string(sink_->port()));
    // Gives T an alternate that is configured and ready, so that an empty list in the fault test
    // comes from the move and not from a lack of candidates.
    target.alternates = {"old"};
    PrinterCfg restricted = printerCfg("G", "socket://127.0.0.1:9");
    restricted.releaseAccess = ReleaseAccess{"groups", {}, {"finance"}};
    c.printers = {target, printerCfg("old", "socket://127.0.0.1:9"), restricted};
    UserCfg anna = userCfg("anna");
    // Small enough that two short documents exceed it: 3 + 2 pages against 4.
    anna.remainingPages = 4;
    c.users = {anna};
    start(c);
    status_->set("T", "ready");
    status_->set("old", "ready");
  }

  std::unique_ptr<RawSink> sink_;
};

TEST_F(RedirectTest, ChecksComeFirstAndAFaultOffersNoAlternates) {
  int64_t held = addJob({.pages = 3});
  // Its 40 pages are ten times the allowance, so counting it by mistake would show at once in the
  // quota figures.
  int64_t sent = addJob({.pages = 40, .state = "sent", .printer = "old", .remoteId = 0});
  EXPECT_EQ(engine().Redirect(as("anna"), {held}, "nope", false, {}).error().message(), "unknown printer \"nope\"");
  EXPECT_TRUE(isNotAllowedHere(engine().Redirect(as("anna"), {held}, "G", false, {}).error()));
  EXPECT_EQ(engine().Redirect(as("anna"), {held, 77}, "T", false, {}).error().message(), "document 77 not found");

  // Only held and failed documents count against the allowance.
  int64_t more = addJob({.pages = 2, .state = "failed"});
  // Needed is 3 for held plus 2 for more, which makes 5 against the 4 remaining. The sent
  // document's 40 pages are left out.
  auto quota = engine().Redirect(as("anna"), {held, sent, more}, "T", false, {});
  ASSERT_FALSE(quota.ok());
  EXPECT_EQ(*quota.error().payload<QuotaError>(), (QuotaError{4, 5}));

  status_->set("T", "fault", {"door-open"});
  // Without the failed document only 3 pages count, which fits the 4, so the allowance cannot be
  // what refuses this move.
  auto fault = engine().Redirect(as("anna"), {held, sent}, "T", false, {});
  ASSERT_FALSE(fault.ok());
  const PrinterFault* f = fault.error().payload<PrinterFault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->printer, "T");
  EXPECT_EQ(f->status.reasons, std::vector<std::string>{"door-open"});
  EXPECT_TRUE(f->alternates.empty());  // "old" would fit, but a move offers none
  JsonWriter w;
  writeJson(w, *f);
  EXPECT_NE(w.str().find(R"("alternates":null)"), std::string::npos);
  // A refused move leaves the document held, and the sink has not seen a single connection.
  EXPECT_EQ(job(held).state, "held");
  EXPECT_EQ(sink_->accepted(), 0u);
}

TEST_F(RedirectTest, DocumentsAtMachinesThatCannotBeAskedMoveOnlyWhenPrintingAgainIsAllowed) {
  int64_t held = addJob({.name = "held.pdf", .document = "HELD"});
  int64_t delivered = addJob({.state = "delivered", .printer = "old"});
  int64_t rawSent = addJob({.state = "sent", .printer = "old", .remoteId = 0, .document = "AGAIN"});
  // It has a remote id, but its printer is not in the configuration, so there is no machine to ask
  // for a cancel.
  int64_t unconfigured = addJob({.state = "stalled", .printer = "gone", .remoteId = 12});
  const std::string cannot = "this printer can't cancel a document it has already received; it may still print there";

  auto r = engine().Redirect(as("anna"), {held, delivered, rawSent, unconfigured}, "T", false, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Documents that cannot be moved do not fail the call: each gets its present state and a reason,
  // in the order of the request.
  EXPECT_EQ(*r, (std::vector<RedirectResult>{{held, "delivered", "", 0},
                                             {delivered, "delivered", "can't be moved now", 0},
                                             {rawSent, "sent", cannot, 0},
                                             {unconfigured, "stalled", cannot, 0}}));
  // Entry 0 is the one written on receipt, so the move is entry 1.
  EXPECT_EQ(history(held)[1], "moved to Printer T by anna");
  EXPECT_EQ(job(rawSent).state, "sent");
  EXPECT_EQ(history(rawSent).size(), 1u);

  // The fourth argument now allows printing again, so the same document that was refused above
  // goes out.
  r = engine().Redirect(as("anna"), {rawSent}, "T", true, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<RedirectResult>{{rawSent, "delivered", "", 0}}));
  EXPECT_EQ(job(rawSent).printer, "T");
  EXPECT_EQ(history(rawSent)[1], "printed again to Printer T by anna");
  // The state says delivered once the data is handed over, but the sink may still be reading, so
  // wait for both documents before comparing. The first came from the first call, the second from
  // the repeat.
  ASSERT_TRUE(waitUntil([&] { return sink_->finishedCount() == 2; }, 10s));
  EXPECT_EQ(sink_->finished(), (std::vector<std::string>{"HELD", "AGAIN"}));
}

}  // namespace
}  // namespace tp::test
