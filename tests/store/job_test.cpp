#include "store/job.h"

#include <gtest/gtest.h>

namespace tp {
namespace {

using namespace jobstate;

TEST(JobStateTest, ReleasableAndFinal) {
  struct Case {
    std::string_view state;
    bool releasable;
    bool final;
  };
  const Case cases[] = {
      {kIncoming, false, false}, {kHeld, true, false},      {kSending, false, false},
      {kSent, false, false},     {kStalled, false, false},  {kPrinted, false, true},
      {kDelivered, false, true}, {kFailed, true, false},    {kCancelled, false, true},
      {kExpired, false, true},   {"nonsense", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state));
    EXPECT_EQ(isReleasable(c.state), c.releasable);
    EXPECT_EQ(isFinal(c.state), c.final);
  }
  EXPECT_EQ(all().size(), 10u);
  for (auto s : all()) EXPECT_TRUE(isKnown(s)) << s;
  EXPECT_FALSE(isKnown("Held"));
}

TEST(JobStateTest, Transitions) {
  struct Case {
    std::string_view from, to;
    bool allowed;
  };
  const Case cases[] = {
      // creation
      {"", kIncoming, true},
      {"", kHeld, false},
      // arrival, and the restart recovery
      {kIncoming, kHeld, true},
      {kIncoming, kCancelled, true},
      {kIncoming, kSending, false},
      {kSending, kFailed, true},
      {kHeld, kFailed, true},  // opened without its whole document
      // release, follow-up, move
      {kHeld, kSending, true},
      {kFailed, kSending, true},
      {kHeld, kHeld, true},
      {kSending, kSent, true},
      {kSending, kDelivered, true},
      {kSent, kStalled, true},
      {kStalled, kSent, true},
      {kSent, kPrinted, true},
      {kStalled, kPrinted, true},
      {kSent, kFailed, true},
      {kSent, kSending, true},
      {kStalled, kSending, true},
      {kSent, kHeld, false},
      {kSending, kSending, false},
      {kSending, kHeld, false},
      // cancel and expiry
      {kHeld, kCancelled, true},
      {kFailed, kCancelled, true},
      {kHeld, kExpired, true},
      {kFailed, kExpired, true},
      {kSent, kCancelled, false},
      {kSent, kExpired, true},      // a printer that never reported
      {kStalled, kExpired, true},
      {kIncoming, kExpired, true},  // a document that never came
      {kSending, kExpired, false},
      // nothing leaves a final state
      {kPrinted, kSending, false},
      {kDelivered, kSent, false},
      {kCancelled, kHeld, false},
      {kExpired, kHeld, false},
      {kExpired, kSending, false},
      // unknown names
      {"bogus", kHeld, false},
      {kHeld, "bogus", false},
      {kHeld, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transitionAllowed(c.from, c.to), c.allowed) << "'" << c.from << "' -> '" << c.to << "'";
}

// Every change of a job's state goes through moveTo: what the table allows
// happens, anything else leaves the job as it was.
TEST(JobTest, MoveToFollowsTheTable) {
  Job j;
  ASSERT_TRUE(j.moveTo(kIncoming).ok());
  EXPECT_EQ(j.state, "incoming");
  Status refused = j.moveTo(kSending);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "can't go from incoming to sending");
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(j.state, "incoming");
  for (std::string_view to : {kHeld, kSending, kSent, kStalled, kPrinted}) ASSERT_TRUE(j.moveTo(to).ok()) << to;
  EXPECT_FALSE(j.moveTo(kHeld).ok());
  EXPECT_EQ(j.state, "printed");
  Job fresh;
  EXPECT_EQ(fresh.moveTo(kHeld).error().message(), "can't go from new to held");
}

// When a job's hold time starts: a job out at a printer counts from its
// hand-over, the others from their creation; final and sending jobs never
// expire.
TEST(JobTest, HoldTimeStartsAtCreationOrHandOver) {
  const Time created = *parseTime("2026-12-15T08:00:00Z");
  const Time released = *parseTime("2026-12-15T09:00:00Z");
  struct Case {
    std::string_view state;
    bool wasReleased;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {kIncoming, false, created}, {kHeld, false, created},       {kFailed, true, created},
      {kSent, true, released},     {kStalled, true, released},    {kSent, false, created},
      {kSending, true, std::nullopt}, {kPrinted, true, std::nullopt}, {kExpired, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Job j;
    j.state = std::string(c.state);
    j.created = created;
    if (c.wasReleased) j.released = released;
    EXPECT_EQ(j.expiresFrom(), c.want) << c.state;
  }
}

TEST(JobTest, NoteKeepsTheLastFortyEntries) {
  Job j;
  const Time t0 = *parseTime("2026-12-15T10:00:00Z");
  for (int i = 1; i <= 41; i++) j.note("entry " + std::to_string(i), t0 + std::chrono::seconds(i));
  ASSERT_EQ(j.history.size(), 40u);
  EXPECT_LE(j.history.capacity(), kMaxHistory);  // no room kept past the limit
  EXPECT_EQ(j.history.front().what, "entry 2");
  EXPECT_EQ(j.history.front().at, t0 + std::chrono::seconds(2));
  EXPECT_EQ(j.history.back().what, "entry 41");

  // The clock-less form stamps the entry with the current time.
  Time before = now();
  j.note("latest");
  EXPECT_EQ(j.history.size(), 40u);
  EXPECT_EQ(j.history.front().what, "entry 3");
  EXPECT_GE(j.history.back().at, before);
  EXPECT_LE(j.history.back().at, now());

  // A longer history (a record written by hand) is cut to the limit too.
  j.history.assign(45, JobEvent{t0, "old"});
  j.history.back().what = "last old";
  j.note("new", t0);
  ASSERT_EQ(j.history.size(), 40u);
  EXPECT_EQ(j.history[38].what, "last old");
  EXPECT_EQ(j.history[39].what, "new");
}

}  // namespace
}  // namespace tp
