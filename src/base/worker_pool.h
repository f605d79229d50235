// The one pool of threads for blocking work: the HTTP front's request
// handlers, the shared scheduler's due tasks, the status poller's checks,
// and any unit's background jobs that may block (a send to a printer, a
// directory query). Each owner has a pool of its own with its own cap.
//
// It grows with demand: a task that finds no idle thread starts a new one,
// up to maxThreads; beyond that tasks wait in order. A thread that has been
// idle for idleTimeout ends, so a quiet server holds few threads. A task
// that blocks for minutes therefore never holds up the others while the cap
// is not reached.
//
// Threads: submit() and the counters may be called from any thread,
// including a task of the pool and an I/O thread (submit never blocks on
// another task). stop() must not be called from a task of the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/format.h"

namespace tp {

class WorkerPool {
 public:
  struct Options {
    size_t maxThreads = 512;
    Duration idleTimeout = std::chrono::seconds(30);
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  // stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. Returns false (and drops the task) once stop() has begun,
  // or when not even one thread can be started. A task should not throw; an
  // exception that escapes it is logged and swallowed.
  bool submit(std::function<void()> task);

  // Refuses new tasks, lets the queued and running ones finish, and waits
  // until every thread has ended. Later calls return at once.
  void stop();

  // Live counters, for tests and diagnostics.
  size_t threads() const;
  size_t idleThreads() const;
  size_t queued() const;

 private:
  void workerLoop();
  // Starts one thread; expects mu_ held. False when the system refused.
  bool spawnLocked();

  Options opt_;
  mutable std::mutex mu_;
  std::condition_variable work_;     // a task was queued or stop began
  std::condition_variable stopped_;  // a thread ended
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tp
