#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/wait.h"

namespace tp {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// A gate that blocking tasks wait at until the test opens it (bounded, so
// a failing test cannot hang).
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Recorder {
 public:
  void add(int v) {
    std::lock_guard lk(mu_);
    seen_.push_back(v);
  }
  std::vector<int> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t size() { return seen().size(); }

 private:
  std::mutex mu_;
  std::vector<int> seen_;
};

TEST(Scheduler, RunsTasksInTimeOrderAndWithdrawsCancelledOnes) {
  Scheduler s({}, {.maxWorkers = 1});
  Recorder r;
  // Far enough apart that a stall of the test's own thread (a loaded
  // machine) cannot let the withdrawn task run before it is withdrawn.
  s.after(600ms, [&] { r.add(60); });
  auto withdrawn = s.after(300ms, [&] { r.add(30); });
  s.after(200ms, [&] { r.add(20); });
  s.after(400ms, [&] { r.add(40); });
  s.submit([&] { r.add(0); });
  EXPECT_TRUE(s.cancel(withdrawn));
  EXPECT_FALSE(s.cancel(withdrawn));
  ASSERT_TRUE(waitUntil([&] { return r.size() == 4; }, 5000ms));
  EXPECT_EQ(r.seen(), (std::vector<int>{0, 20, 40, 60}));
  EXPECT_FALSE(s.cancel(12345));
}

TEST(Scheduler, BlockedTaskDoesNotDelayTheOthersOrTheDeadlines) {
  Scheduler s({}, {.maxWorkers = 2});
  Gate gate;
  std::atomic<bool> slowDone{false};
  s.submit([&] {
    gate.wait();
    slowDone = true;
  });
  ASSERT_TRUE(waitUntil([&] { return s.running() == 1; }, 5000ms));
  std::atomic<int> quick{0};
  for (int i = 0; i < 5; i++) s.after(10ms * i, [&] { quick++; });
  EXPECT_TRUE(waitUntil([&] { return quick == 5; }, 5000ms));
  EXPECT_FALSE(slowDone);

  // A deadline fires on time even when every worker is taken.
  Gate gate2;
  s.submit([&] { gate2.wait(); });
  ASSERT_TRUE(waitUntil([&] { return s.running() == 2; }, 5000ms));
  auto d = s.deadline({}, 20ms);
  EXPECT_TRUE(waitUntil([&] { return d.token().stop_requested(); }, 5000ms));
  EXPECT_TRUE(d.expired());
  gate.open();
  gate2.open();
  EXPECT_TRUE(waitUntil([&] { return slowDone.load(); }, 5000ms));
}

TEST(Scheduler, PoolGrowsToItsCapAndShrinksWhenIdle) {
  Scheduler s({}, {.maxWorkers = 3, .idleTimeout = 50ms});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; i++) s.submit([&] {
      gate.wait();
      done++;
    });
  ASSERT_TRUE(waitUntil([&] { return s.running() == 3; }, 5000ms));
  EXPECT_EQ(s.workers(), 3u);
  EXPECT_EQ(s.pending(), 2u);  // waiting in order for a free worker
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return done == 5; }, 5000ms));
  EXPECT_TRUE(waitUntil([&] { return s.workers() == 0; }, 5000ms));
  // It grows again on demand.
  std::atomic<bool> ran{false};
  s.submit([&] { ran = true; });
  EXPECT_TRUE(waitUntil([&] { return ran.load(); }, 5000ms));
}

TEST(Scheduler, TaskCanScheduleItsSuccessor) {
  Scheduler s;
  std::atomic<int> rounds{0};
  std::function<void()> round = [&] {
    if (++rounds < 5) s.after(5ms, round);
  };
  s.after(5ms, round);
  EXPECT_TRUE(waitUntil([&] { return rounds == 5; }, 5000ms));
}

TEST(Scheduler, StopSignalDropsWaitingTasksAndRefusesNewOnes) {
  std::stop_source stop;
  std::atomic<bool> ran{false};
  Gate gate;
  std::atomic<bool> runningFinished{false};
  {
    Scheduler s(stop.get_token());
    s.after(1h, [&] { ran = true; });
    s.submit([&] {
      gate.wait();
      runningFinished = true;
    });
    ASSERT_TRUE(waitUntil([&] { return s.running() == 1; }, 5000ms));
    auto d = s.deadline({}, 1h);
    EXPECT_EQ(s.pending(), 2u);  // the far task and the deadline's timer

    stop.request_stop();
    EXPECT_TRUE(s.stopped());
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(s.after(1ms, [&] { ran = true; }), 0u);
    EXPECT_FALSE(s.submit([&] { ran = true; }));
    EXPECT_FALSE(d.token().stop_requested());  // a withdrawn timer never fires
    gate.open();
    // The destructor waits for the running task.
  }
  EXPECT_TRUE(runningFinished);
  EXPECT_FALSE(ran);

  // Built on a signal that is already raised: stopped from the start.
  Scheduler late(stop.get_token());
  EXPECT_TRUE(late.stopped());
}

TEST(Scheduler, DeadlineFollowsItsParentAndGoesQuietWhenDropped) {
  Scheduler s;
  std::stop_source parent;
  auto d = s.deadline(parent.get_token(), 1h);
  EXPECT_FALSE(d.token().stop_requested());
  parent.request_stop();
  EXPECT_TRUE(d.token().stop_requested());
  EXPECT_FALSE(d.expired());

  // A deadline given up before its limit withdraws its timer.
  {
    auto gone = s.deadline({}, 1h);
    EXPECT_EQ(s.pending(), 2u);
  }
  EXPECT_EQ(s.pending(), 1u);

  // A parent already raised gives a raised signal at once.
  auto already = s.deadline(parent.get_token(), 1h);
  EXPECT_TRUE(already.token().stop_requested());
}

}  // namespace
}  // namespace tp
