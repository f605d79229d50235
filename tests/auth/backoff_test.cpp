// The back-off brake on its own: lock lengths, forgetting, sweeping.
#include "auth/backoff.h"

#include <gtest/gtest.h>

namespace tp {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using namespace std::chrono_literals;

Time t0() { return Time(std::chrono::hours(24 * 365 * 50)); }

TEST(Backoff, LockLengthsGrowToTheirMaximum) {
  struct Case {
    BackoffRule rule;
    std::vector<Duration> locks;  // lock started by failure 1, 2, ...
  } cases[] = {
      {kUserBackoff,
       {0s, 0s, 0s, 0s, 30s, 1min, 2min, 4min, 8min, 15min, 15min, 15min}},
      {kPinBackoff,
       std::vector<Duration>(19, Duration::zero())},
  };
  for (Duration d : {30s, 60s, 120s, 240s, 480s, 600s, 600s}) cases[1].locks.push_back(d);
  for (const auto& c : cases) {
    Backoff b(c.rule);
    Time now = t0();
    for (size_t i = 0; i < c.locks.size(); i++) {
      // Each failure comes just as the last lock ends.
      EXPECT_EQ(b.wait("k", now), Duration::zero()) << i;
      Duration lock = b.fail("k", now);
      EXPECT_EQ(lock, c.locks[i]) << "failure " << i + 1 << " threshold " << c.rule.threshold;
      EXPECT_EQ(b.wait("k", now), lock);
      now += lock;  // the quiet time never exceeds the window here
    }
  }
}

TEST(Backoff, ForgetsAfterTheQuietWindowOnlyOnceUnlocked) {
  Backoff b(kUserBackoff);
  Time now = t0();
  for (int i = 0; i < 4; i++) b.fail("anna", now);
  // 15 min quiet is not more than the window: the count stays.
  EXPECT_EQ(b.fail("anna", now + minutes(15)), seconds(30));

  Backoff c(kUserBackoff);
  for (int i = 0; i < 4; i++) c.fail("anna", now);
  EXPECT_EQ(c.fail("anna", now + minutes(15) + seconds(1)), Duration::zero());  // counted afresh: 1

  // A lock longer than the window keeps the count until it runs out.
  Backoff d({2, minutes(20), minutes(20), minutes(1)});
  d.fail("k", now);
  EXPECT_EQ(d.fail("k", now), minutes(20));
  EXPECT_EQ(d.wait("k", now + minutes(10)), minutes(10));
  EXPECT_EQ(d.fail("k", now + minutes(10)), minutes(20));  // third failure, still counted

  // Other keys are independent; reset forgets one.
  EXPECT_EQ(b.wait("bob", now), Duration::zero());
  b.reset("anna");
  EXPECT_EQ(b.wait("anna", now + minutes(15)), Duration::zero());
  EXPECT_EQ(b.fail("anna", now + minutes(15)), Duration::zero());
}

TEST(Backoff, SweepsStaleKeysOnlyWhenTheTableIsLarge) {
  Backoff b(kUserBackoff);
  Time now = t0();
  for (int i = 0; i <= 10000; i++) b.fail("old" + std::to_string(i), now);
  for (int i = 0; i < 5; i++) b.fail("locked", now + minutes(10));
  EXPECT_EQ(b.size(), 10002u);
  // Twenty minutes on: the old keys are stale, "locked" is not.
  b.fail("new", now + minutes(20));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_GT(b.wait("locked", now + minutes(10) + seconds(10)), Duration::zero());
}

}  // namespace
}  // namespace tp
