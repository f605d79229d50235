// The policy rules as tables: colour and sides (jobSettings), what fits a
// machine (canPrintOn), the page allowance and the usage window.
#include <gtest/gtest.h>

#include "server/engine_fixture.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

// The long text applies when the account has colour turned off, the short one when only the
// request asked for black and white. The expected messages must match word for word.
const std::string kLong =
    "report.pdf can't be switched to black and white on Printer C, and colour printing isn't on for your "
    "account; use another printer";
const std::string kShort = "report.pdf can't be switched to black and white on Printer C";

// Calls jobSettings() directly with a policy, a machine and a job, so no server or store is
// needed.
TEST(JobSettings, ColourAndSidesFollowTheRequestThePolicyAndTheMachine) {
  // In the rows, opts lists black and white, then duplex; policy lists the page allowance, colour
  // allowed, then two-sided forced. A row with a wantError checks just the message, and its other
  // wanted values are ignored.
  struct Case {
    const char* what;
    ReleaseOpts opts;
    Policy policy;
    std::string uri;
    bool colourMachine;
    std::string jobColour, jobSides;
    std::string wantColour, wantSides, wantError;
  };
  const Policy colourOK{std::nullopt, true, false};
  const Policy colourOff{std::nullopt, false, false};
  const Policy duplexForced{std::nullopt, true, true};
  // The scheme decides whether a colour machine can be told to print in black and white: over ipp
  // the job is switched, over socket it is refused unless it is already monochrome.
  const std::string ipp = "ipp://127.0.0.1:631/ipp/print", raw = "socket://127.0.0.1:9100";
  const Case cases[] = {
      {"nothing asked: the job's own settings", {}, colourOK, ipp, true, "color", "one-sided", "color", "one-sided", ""},
      {"colour off, IPP colour machine: switched", {}, colourOff, ipp, true, "color", "", "monochrome", "", ""},
      {"colour off, empty colour mode: switched", {}, colourOff, ipp, true, "", "", "monochrome", "", ""},
      {"colour off, already monochrome: unchanged", {}, colourOff, raw, true, "monochrome", "", "monochrome", "", ""},
      {"colour off, raw colour machine: long message", {}, colourOff, raw, true, "color", "", "", "", kLong},
      {"colour off, mono machine: unchanged", {}, colourOff, raw, false, "color", "", "color", "", ""},
      {"mono asked, IPP colour machine: switched", {true, false}, colourOK, ipp, true, "color", "", "monochrome", "", ""},
      {"mono asked, raw colour machine: short message", {true, false}, colourOK, raw, true, "color", "", "", "", kShort},
      {"mono asked, colour off, raw: long message", {true, false}, colourOff, raw, true, "", "", "", "", kLong},
      {"mono asked, mono machine: unchanged", {true, false}, colourOK, ipp, false, "color", "", "color", "", ""},
      {"duplex asked, no sides: long edge", {false, true}, colourOK, ipp, false, "", "", "", "two-sided-long-edge", ""},
      {"duplex asked, one-sided: long edge", {false, true}, colourOK, ipp, false, "", "one-sided", "", "two-sided-long-edge", ""},
      {"duplex asked, short edge stays", {false, true}, colourOK, ipp, false, "", "two-sided-short-edge", "", "two-sided-short-edge", ""},
      {"duplex forced by the account", {}, duplexForced, raw, false, "", "one-sided", "", "two-sided-long-edge", ""},
      {"both at once", {true, true}, colourOK, ipp, true, "color", "", "monochrome", "two-sided-long-edge", ""},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure, since the checks share the same lines for the whole
    // table.
    SCOPED_TRACE(c.what);
    PrinterCfg m = printerCfg("C", c.uri, c.colourMachine);
    Job j;
    j.name = "report.pdf";
    j.colourMode = c.jobColour;
    j.sides = c.jobSides;
    auto got = ReleaseEngine::jobSettings(c.opts, c.policy, m, j);
    // An error row ends here, because a failed result has no colour or sides to compare.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->colour, c.wantColour);
    EXPECT_EQ(got->sides, c.wantSides);
  }
}

// A job with a family is judged by family alone. With "acme-pcl" on both sides it passes although
// the machine lists only PDF; with a different family even a listed PDF is refused. The format
// list matters just for jobs without a family, and there octet-stream passes whatever the list
// says.
TEST(CanPrintOn, MakeFamilyFirstThenFormats) {
  struct Case {
    const char* what;
    std::string jobFamily, jobFormat, machineFamily;
    // An empty list stands for PDF, not for "anything": PDF passes and image/pwg-raster is
    // refused.
    std::vector<std::string> machineFormats;
    std::string wantError;
  };
  const Case cases[] = {
      {"family matches, any format", "acme-pcl", "application/vnd.hp-pcl", "acme-pcl", {"application/pdf"}, ""},
      {"family differs", "acme-pcl", "application/pdf", "other", {"application/pdf"},
       "report.pdf was prepared for a different make of machine"},
      {"family on a machine without one", "acme-pcl", "application/octet-stream", "", {},
       "report.pdf was prepared for a different make of machine"},
      {"octet-stream fits anything", "", "application/octet-stream", "", {"image/urf"}, ""},
      {"listed format", "", "image/urf", "", {"application/pdf", "image/urf"}, ""},
      {"unlisted format", "", "image/urf", "", {"application/pdf"}, "report.pdf can't print on Printer M (image/urf)"},
      {"no formats configured means PDF", "", "application/pdf", "", {}, ""},
      {"no formats configured, not PDF", "", "image/pwg-raster", "", {},
       "report.pdf can't print on Printer M (image/pwg-raster)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrinterCfg m = printerCfg("M", "ipp://127.0.0.1/ipp/print", false, c.machineFormats);
    m.family = c.machineFamily;
    Job j;
    j.name = "report.pdf";
    j.family = c.jobFamily;
    j.format = c.jobFormat;
    Status st = ReleaseEngine::canPrintOn(m, j);
    // For an expected error, an ok status is compared as an empty string, so a row that passes by
    // mistake shows up as a plain mismatch and error() isn't read from a success.
    if (c.wantError.empty())
      EXPECT_TRUE(st.ok()) << st.error().message();
    else
      EXPECT_EQ(st.ok() ? "" : st.error().message(), c.wantError);
  }
}

// Tells from the kind of error how far a release got: Quota means the allowance refused it,
// PrinterFault means the allowance was enough and the machine's status stopped it.
class AllowanceTest : public EngineTest {
 protected:
  // An empty optional means no page limit, which differs from an allowance of 0.
  void startWith(std::optional<int64_t> pages) {
    Config c;
    c.printers = {printerCfg("A", "socket://127.0.0.1:9")};
    UserCfg anna = userCfg("anna");
    // One backslash once the escape is read; the usage table refers to this alias in different
    // letter case.
    anna.aliases = {"SITE\\a.smith"};
    anna.remainingPages = pages;
    c.users = {anna};
    start(c);
    status_->set("A", "offline");  // the release stops at the fault: nothing is sent
  }
  // Needed pages pass when the release gets as far as the status check.
  Error releaseError(const std::vector<int64_t>& ids) {
    // Success is itself a test failure here, and the placeholder error then gives the caller
    // something to compare.
    auto r = engine().Release(as("anna"), ids, "A", {});
    EXPECT_FALSE(r.ok());
    return r.ok() ? Error("released") : r.error();
  }
};

TEST_F(AllowanceTest, NeededPagesCountHeldAndFailedJobsWithCopiesAtLeastOne) {
  startWith(10);
  int64_t a = addJob({.pages = 3, .copies = 2});
  int64_t b = addJob({.pages = 4, .copies = 1, .state = "failed"});
  // Its 50 pages would break the allowance of 10 at once if jobs already sent were counted.
  int64_t sent = addJob({.pages = 50, .state = "sent", .printer = "A", .remoteId = 7});
  // 3 x 2 + 4 = 10: equal is enough; the sent job adds nothing.
  EXPECT_EQ(releaseError({a, b, sent}).kind(), ErrorKind::PrinterFault);

  // Zero copies count as one, so the need is 3 x 2 + 4 + 1 = 11, one page over the allowance.
  int64_t zeroCopies = addJob({.pages = 1, .copies = 0});
  Error e = releaseError({a, b, zeroCopies});
  ASSERT_EQ(e.kind(), ErrorKind::Quota);
  EXPECT_EQ(e.message(), "Not enough pages left — ask for more in your Tarnwey portal");
  ASSERT_NE(e.payload<QuotaError>(), nullptr);
  // The fields are remaining, then needed.
  EXPECT_EQ(*e.payload<QuotaError>(), (QuotaError{10, 11}));
  // The one refresh belongs to the first release, which passed the allowance; the second added
  // none.
  EXPECT_EQ(status_->refreshes.load(), 1);  // refused before the status check
  // The single entry is the "received" one written by addJob().
  for (int64_t id : {a, b, zeroCopies}) EXPECT_EQ(history(id).size(), 1u) << "nothing changed";
}

TEST_F(AllowanceTest, PoliciesOfPeopleWithAndWithoutAllowance) {
  startWith(std::nullopt);
  EXPECT_EQ(engine().policyFor(srv_->cfg(), "anna"), (Policy{std::nullopt, true, false}));
  // A name that isn't in the configuration gets the same policy as a user with default settings.
  EXPECT_EQ(engine().policyFor(srv_->cfg(), "nobody"), (Policy{std::nullopt, true, false}));
  int64_t big = addJob({.pages = 500});
  EXPECT_EQ(releaseError({big}).kind(), ErrorKind::PrinterFault);  // no allowance, no limit
}

TEST_F(AllowanceTest, UsageCountsPagesSentInTheWindowBeforeTheConfigurationArrived) {
  startWith(100);
  const Time seen = srv_->quotaSeen();
  // The window opens three minutes before the configuration arrived, so that pages sent shortly
  // before it are still counted.
  const Time opens = seen - 3min;
  struct Case {
    JobSpec job;
    int64_t counted;
  };
  // Jobs in sending, sent or stalled count however old they are. Printed and delivered jobs count
  // from the window's start, inclusive, by their done time or, without one, by their release time.
  // Failed, cancelled and unreleased jobs add nothing. The owner must match the username or an
  // alias, ignoring case in the alias; "anna" before an @ is not enough.
  const Case cases[] = {
      {{.pages = 2, .state = "sending", .released = opens - 24h}, 2},
      {{.pages = 3, .copies = 2, .state = "sent", .released = opens - 24h}, 6},
      {{.pages = 1, .copies = 0, .state = "stalled", .released = opens - 24h}, 1},
      {{.pages = 4, .state = "printed", .released = opens - 1h, .done = opens}, 4},        // at the window's start
      {{.pages = 5, .state = "printed", .released = opens, .done = opens - 1s}, 0},        // finished just before
      {{.pages = 6, .state = "delivered", .released = opens + 1s}, 6},                     // no done: released counts
      {{.pages = 7, .state = "delivered", .released = opens - 1s}, 0},
      {{.pages = 8, .state = "failed", .released = seen}, 0},
      {{.pages = 9, .state = "cancelled", .released = seen}, 0},
      {{.pages = 10, .state = "sent"}, 0},                                                 // never released
      {{.owner = "SITE\\A.Smith", .pages = 11, .state = "sent", .released = seen}, 11},    // an alias
      {{.owner = "anna@elsewhere.test", .pages = 12, .state = "sent", .released = seen}, 0},
      {{.owner = "bob", .pages = 13, .state = "sent", .released = seen}, 0},
  };
  int64_t want = 0;
  // The jobs are all in the store before the usage is read, so the check is on the total: 2 + 6 +
  // 1 + 4 + 6 + 11 = 30.
  for (const Case& c : cases) {
    addJob(c.job);
    want += c.counted;
  }
  EXPECT_EQ(engine().localUsage(srv_->cfg(), "anna"), want);
  // The capital letter shows that the user is found regardless of case; 100 - 30 leaves 70.
  EXPECT_EQ(engine().policyFor(srv_->cfg(), "Anna").remaining, 100 - want);

  // A new configuration moves the window: older finished jobs drop out.
  clock_->advance(2h);
  // The content is the same; it is the arrival that moves the window. The clock has to be advanced
  // first, because the arrival time is read from it.
  srv_->swapConfig(std::make_shared<const Config>(*srv_->cfg()));
  // The finished jobs of 4 and 6 pages now lie before the window. The unfinished ones, the alias
  // job included, still count, which gives 20.
  EXPECT_EQ(engine().localUsage(srv_->cfg(), "anna"), 2 + 6 + 1 + 11);
  // The remaining pages never go below 0.
  addJob({.pages = 500, .state = "sent", .released = clock_->now()});
  // Usage is now 20 + 500 = 520 against an allowance of 100, so a plain subtraction would give
  // -420.
  EXPECT_EQ(engine().policyFor(srv_->cfg(), "anna").remaining, 0);
}

}  // namespace
}  // namespace tp::test
