// One scheduler for many small timed tasks: the follow-up of every sent job,
// background sends, and the time limits of exchanges with printers.
//
// A single timer thread keeps the tasks in time order and hands each due
// task to a pool of worker threads of the scheduler's own, so a task that
// blocks (a printer that is slow to answer) never delays the tasks behind
// it. The pool grows with demand up to maxWorkers: a due task that finds no
// idle worker and has waited growAfter gets a new one (so a burst of quick
// tasks is served by the workers there are, while blocked workers are
// replaced within growAfter). Workers idle for idleTimeout end. Past the
// cap, due tasks wait in order for a free worker.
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
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/format.h"

namespace tp {

class Scheduler {
 public:
  using Steady = std::chrono::steady_clock;
  using TaskId = uint64_t;  // 0 is never a task

  struct Options {
    size_t maxWorkers = 64;                               // threads running tasks at most
    Duration idleTimeout = std::chrono::seconds(30);     // an idle worker ends after this
    Duration growAfter = std::chrono::milliseconds(5);  // a waiting task gets a new worker after this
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
  // stop(), then waits until every running task has ended.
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
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  struct Ready {
    Steady::time_point since;  // when it became due
    std::function<void()> fn;
  };

  TaskId addLocked(Steady::time_point when, std::function<void()> fn, bool onTimer);
  // Queues a due task and wakes an idle worker, or starts the first one.
  void pushReadyLocked(std::function<void()> fn);
  // Whether the oldest due task has no worker in sight (none idle, room
  // under the cap).
  bool needsWorkerLocked() const;
  void timerLoop();
  void workerLoop(std::list<Worker>::iterator self);
  // Starts one worker; joins workers that have ended.
  void spawnLocked();
  void reapLocked();
  size_t aliveLocked() const;

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable timerCv_;  // the earliest task changed, or stop
  std::condition_variable workCv_;   // a task became ready, or stop
  std::condition_variable idleCv_;   // a task ended (for the destructor)
  std::map<Key, Timed> timed_;
  std::unordered_map<TaskId, Steady::time_point> whenOf_;
  std::deque<Ready> ready_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t running_ = 0;
  TaskId nextId_ = 1;
  bool stopping_ = false;
  std::thread timer_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace tp
