// Expiry of held jobs and removal of old finished ones.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support/failing_job_file.h"

namespace tp {
namespace {

using namespace std::chrono;
using testing::TempDir;

constexpr Duration kHold = hours(12);
constexpr Duration kKeep = hours(720);

enum class Outcome { Untouched, Expired, Removed };

struct Case {
  std::string_view state;
  Duration age;
  Outcome outcome;
};

const Case kCases[] = {
    {jobstate::kHeld, hours(12) + seconds(1), Outcome::Expired},
    {jobstate::kHeld, hours(12), Outcome::Untouched},  // not older than the hold period
    {jobstate::kHeld, hours(11), Outcome::Untouched},
    {jobstate::kFailed, hours(12) + seconds(1), Outcome::Expired},
    {jobstate::kFailed, hours(24 * 20), Outcome::Expired},
    // out at a printer that never reported, or never given its document
    // (no hand-over time here: counted from the creation)
    {jobstate::kSent, hours(12) + seconds(1), Outcome::Expired},
    {jobstate::kSent, hours(11), Outcome::Untouched},
    {jobstate::kStalled, hours(24 * 400), Outcome::Expired},
    {jobstate::kIncoming, hours(12) + seconds(1), Outcome::Expired},
    {jobstate::kIncoming, hours(11), Outcome::Untouched},
    {jobstate::kSending, hours(24 * 400), Outcome::Untouched},
    {jobstate::kPrinted, hours(24 * 31), Outcome::Removed},
    {jobstate::kPrinted, hours(24 * 29), Outcome::Untouched},
    {jobstate::kDelivered, hours(24 * 31), Outcome::Removed},
    {jobstate::kCancelled, hours(24 * 31), Outcome::Removed},
    {jobstate::kExpired, hours(24 * 31), Outcome::Removed},
    {jobstate::kExpired, hours(13), Outcome::Untouched},
    // no creation time (the zero time): older than any period
    {jobstate::kHeld, Duration::max(), Outcome::Expired},
    {jobstate::kPrinted, Duration::max(), Outcome::Removed},
    {jobstate::kSent, Duration::max(), Outcome::Expired},
};

// One job per case, each with a document, in a fresh store.
std::unique_ptr<Store> fill(const TempDir& dir, Time now, Store::Options opts = {}) {
  auto s = openStore(dir.path(), std::move(opts));
  if (!s) return nullptr;
  for (const auto& c : kCases) {
    Job j;
    j.queue = "hold";
    j.owner = "anna";
    j.state = std::string(c.state);
    j.created = now - std::min(c.age, Duration(hours(24 * 365)));
    auto r = (*s)->create(j);
    if (c.age == Duration::max()) {
      // Only a stored file can hold a job without a creation time.
      (void)(*s)->update(r.job.id, [](Job& j) {
        j.created = zeroTime();
        return okStatus();
      });
    }
    StringReader doc("%PDF-1.7");
    (void)(*s)->writeDoc(r.job.id, doc, 1024);
    testing::spit(previewPathOf((*s)->docPath(r.job.id)), "picture");
  }
  return std::move(*s);
}

// After reopening, jobs that were "sending" or "incoming" come back
// "failed" or "cancelled" (the restart recovery), the latter without its
// document.
std::string_view afterReopen(std::string_view state) {
  if (state == jobstate::kSending) return jobstate::kFailed;
  if (state == jobstate::kIncoming) return jobstate::kCancelled;
  return state;
}

void checkOutcome(Store& s, const std::vector<int64_t>& expired, bool reopened = false) {
  std::vector<int64_t> wantExpired;
  for (size_t i = 0; i < std::size(kCases); i++) {
    const Case& c = kCases[i];
    int64_t id = static_cast<int64_t>(i) + 1;
    SCOPED_TRACE(std::string(c.state) + " aged " + formatDuration(c.age));
    auto j = s.get(id);
    switch (c.outcome) {
      case Outcome::Untouched:
        ASSERT_TRUE(j);
        EXPECT_EQ(j->state, reopened ? afterReopen(c.state) : c.state);
        EXPECT_TRUE(j->history.empty());
        // The restart recovery drops the partial document of a cancelled arrival.
        EXPECT_EQ(testing::exists(s.docPath(id)), !(reopened && c.state == jobstate::kIncoming));
        EXPECT_TRUE(testing::exists(previewPathOf(s.docPath(id))));
        break;
      case Outcome::Expired:
        wantExpired.push_back(id);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->state, "expired");
        ASSERT_EQ(j->history.size(), 1u);
        EXPECT_EQ(j->history[0].what, "deleted: not released in time");
        EXPECT_FALSE(testing::exists(s.docPath(id)));
        EXPECT_FALSE(testing::exists(previewPathOf(s.docPath(id))));
        break;
      case Outcome::Removed:
        EXPECT_FALSE(j);
        EXPECT_FALSE(testing::exists(s.docPath(id)));
        EXPECT_FALSE(testing::exists(previewPathOf(s.docPath(id))));
        break;
    }
  }
  EXPECT_EQ(expired, wantExpired);
}

// The per-state counts the store keeps as jobs change agree with a walk
// over its jobs.
void expectCountsMatchJobs(const Store& s) {
  std::map<std::string, int64_t, std::less<>> walked;
  s.forEach([&walked](const Job& j) { walked[j.state]++; });
  EXPECT_EQ(s.countByState(), walked);
}

TEST(SweepTest, ExpiresHeldJobsAndForgetsOldFinishedOnes) {
  TempDir dir;
  const Time now = *parseTime("2026-12-15T10:00:00Z");
  auto s = fill(dir, now);
  ASSERT_TRUE(s);
  expectCountsMatchJobs(*s);
  auto expired = s->sweep(now, kHold, kKeep);
  checkOutcome(*s, expired);
  expectCountsMatchJobs(*s);

  // The sweep saved: a reopened store sees the same.
  auto again = openStore(dir.path());
  ASSERT_TRUE(again);
  checkOutcome(**again, expired, true);
  expectCountsMatchJobs(**again);

  // Nothing expires twice.
  EXPECT_TRUE(s->sweep(now, kHold, kKeep).empty());
}

TEST(SweepTest, SaveErrorIsIgnored) {
  TempDir dir;
  const Time now = *parseTime("2026-12-15T10:00:00Z");
  auto faults = std::make_shared<test::SaveFaults>();
  faults->err = EIO;
  auto s = fill(dir, now, test::failingSaves(faults));
  ASSERT_TRUE(s);
  faults->failFromNow();
  std::vector<std::string> logged;
  log::setSink([&](std::string_view line) { logged.emplace_back(line); });
  auto expired = s->sweep(now, kHold, kKeep);
  log::setSink(nullptr);
  checkOutcome(*s, expired);
  expectCountsMatchJobs(*s);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("level=WARN msg=\"job store not saved\" err="), std::string::npos) << logged[0];

  // A job whose creation could not be saved leaves no count behind.
  Job refused;
  refused.state = std::string(jobstate::kHeld);
  EXPECT_FALSE(s->create(refused).status);
  expectCountsMatchJobs(*s);

  // The change stays in memory and goes out with the next save.
  faults->heal();
  ASSERT_TRUE(s->update(3, [](Job&) { return okStatus(); }).status);
  auto again = openStore(dir.path());
  ASSERT_TRUE(again);
  checkOutcome(**again, expired, true);
}

}  // namespace
}  // namespace tp
