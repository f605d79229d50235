// One scheduler for many small timed tasks: the follow-up of every sent job,
// background sends, and the time limits of exchanges with printers.
//
// A single timer thread keeps the tasks in time order and hands each due
// task to a worker pool of the scheduler's own (the program's one
// WorkerPool type, capped at maxWorkers), so a task that blocks (a printer
// that is slow to answer) never delays the tasks behind it. Workers idle for
// idleTimeout end. Past the cap, due tasks wait in order for a free worker.
//
// Time is the steady clock: tasks are due after a delay, whatever the wall
// clock does.
//
// Stopping: the stop signal given at construction (or stop()) drops every
// task that has not started and lets running tasks finish; a task that may
// run long must itself watch the same stop signal. The destructor stops and
// waits for the running tasks.
//
// Threads: every member may be called from any thread, including from a
// task of this scheduler (a task may schedule its own successor). stop()
// and the destructor must not be called from a task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/worker_pool.h"

namespace tp {

class Scheduler {
 public:
  using Steady = std::chrono::steady_clock;
  using TaskId = uint64_t;  // 0 is never a task

  struct Options {
    size_t maxWorkers = 64;                            // threads running tasks at most
    Duration idleTimeout = std::chrono::seconds(30);  // an idle worker ends after this
  };

  // A stop signal raised by a parent signal or when a time limit passes,
  // whichever comes first. The timer is withdrawn when the owner goes.
  class Deadline {
   public:
    Deadline(Deadline&&) noexcept = default;
    Deadline& operator=(Deadline&&) noexcept = default;
    ~Deadline();

    std::stop_token token() const;
    // Whether the time limit (not the parent) raised the signal.
    bool expired() const;

   private:
    friend class Scheduler;
    struct State;
    Deadline() = default;
    std::shared_ptr<State> state_;
  };

  explicit Scheduler(std::stop_token stop = {}) : Scheduler(std::move(stop), Options{}) {}
  Scheduler(std::stop_token stop, Options opts);
  // stopAndWait().
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs task on a worker once delay has passed (at once for a delay of 0
  // or less). Returns its id for cancel(), or 0 when the scheduler has
  // stopped (the task is dropped).
  TaskId after(Duration delay, std::function<void()> task);
  // Runs task on a worker as soon as one is free. False when stopped.
  bool submit(std::function<void()> task) { return after(Duration::zero(), std::move(task)) != 0; }

  // Withdraws a task that has not started yet. True when it was withdrawn;
  // false when it has already started, ended or never existed.
  bool cancel(TaskId id);

  // A stop signal raised by parent or after limit. The timer costs one
  // queue entry and runs on the timer thread itself (raising a signal is
  // quick), so it fires on time even while every worker is busy. After
  // stop() the deadline follows parent only.
  Deadline deadline(std::stop_token parent, Duration limit);

  // Drops every task that has not started, refuses new ones, and lets the
  // running ones finish (without waiting for them). Later calls do nothing.
  void stop();
  // stop(), then waits until every running task has ended; the scheduler
  // stays usable (refusing new tasks) for the tasks that call it meanwhile.
  // Must not be called from a task.
  void stopAndWait();
  bool stopped() const;

  // Live counters, for tests, benchmarks and diagnostics.
  size_t pending() const;  // timed tasks not yet due, and due tasks not yet started
  size_t running() const;  // tasks running now
  size_t workers() const;  // worker threads alive

 private:
  struct Timed {
    std::function<void()> fn;
    bool onTimer = false;  // quick action run by the timer thread itself
  };
  using Key = std::pair<Steady::time_point, TaskId>;

  TaskId addLocked(Steady::time_point when, std::function<void()> fn, bool onTimer);
  // Hands a due task to the pool; it is dropped if the scheduler stops
  // before a worker takes it.
  void dispatchLocked(std::function<void()> fn);
  void timerLoop();

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable timerCv_;  // the earliest task changed, or stop
  std::map<Key, Timed> timed_;
  std::unordered_map<TaskId, Steady::time_point> whenOf_;
  size_t queued_ = 0;   // handed to the pool, not started (counted until stop)
  size_t running_ = 0;
  TaskId nextID_ = 1;
  bool stopping_ = false;
  std::thread timer_;
  // Declared after everything its tasks use: its destructor waits for them.
  WorkerPool pool_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace tp
