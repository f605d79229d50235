/*
 * Keeps timed tasks in a map ordered by due time and runs them when due. One timer thread sleeps
 * until the first entry is due, then hands it to the worker pool, while the quick deadline timers
 * run on the timer thread itself. timed_ and whenOf_ hold the same ids and change together under
 * mu_, which also guards the counters and the stop flag. Stopping empties both maps at once, and
 * work already handed to the pool checks the flag before it runs.
 */
#include "base/scheduler.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "base/log.h"

namespace tp {

struct Scheduler::Deadline::State {
  std::stop_source src;
  std::atomic<bool> expired{false};
  Scheduler* sched = nullptr;
  TaskId timer = 0;
  // Declared last: it may fire while the state is built and uses src.
  std::optional<std::stop_callback<std::function<void()>>> relay;
};

Scheduler::Deadline::~Deadline() {
  // Goes through the scheduler pointer, so a scheduler that set a timer must outlive the Deadline.
  // A moved-from Deadline has no state and does nothing.
  if (state_ && state_->sched && state_->timer) state_->sched->cancel(state_->timer);
}

std::stop_token Scheduler::Deadline::token() const { return state_->src.get_token(); }

bool Scheduler::Deadline::expired() const { return state_->expired.load(); }

Scheduler::Scheduler(std::stop_token stop, Options opts)
    : opts_(opts), pool_({.maxThreads = std::max<size_t>(1, opts.maxWorkers), .idleTimeout = opts.idleTimeout}) {
  timer_ = std::thread([this] { timerLoop(); });
  // Last: with a signal already raised the callback runs right here.
  onStop_.emplace(std::move(stop), [this] { this->stop(); });
}

Scheduler::~Scheduler() { stopAndWait(); }

void Scheduler::stopAndWait() {
  // The callback goes first, waiting if it is running on another thread. The timer thread must end
  // before the pool stops, since it dispatches to the pool.
  onStop_.reset();
  stop();
  if (timer_.joinable()) timer_.join();
  pool_.stop();  // the running tasks finish; the queued ones see the stop and return
}

Scheduler::TaskId Scheduler::after(Duration delay, std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (stopping_) return 0;
  if (delay <= Duration::zero()) {
    dispatchLocked(std::move(task));
    return nextID_++;
  }
  auto when = Steady::now() + std::chrono::duration_cast<Steady::duration>(delay);
  return addLocked(when, std::move(task), false);
}

Scheduler::TaskId Scheduler::addLocked(Steady::time_point when, std::function<void()> fn, bool onTimer) {
  TaskId id = nextID_++;
  // Keys compare time first, then id, so tasks due at the same instant go in the order they were
  // added. Only a new first entry shortens the timer's sleep, so only that wakes it.
  bool earliest = timed_.empty() || Key{when, id} < timed_.begin()->first;
  timed_.emplace(Key{when, id}, Timed{std::move(fn), onTimer});
  whenOf_.emplace(id, when);
  if (earliest) timerCv_.notify_one();
  return id;
}

bool Scheduler::cancel(TaskId id) {
  std::function<void()> dropped;  // its captures go outside the lock
  std::lock_guard lk(mu_);
  auto w = whenOf_.find(id);
  if (w == whenOf_.end()) return false;
  auto t = timed_.find(Key{w->second, id});
  if (t != timed_.end()) {
    dropped = std::move(t->second.fn);
    timed_.erase(t);
  }
  whenOf_.erase(w);
  return true;
}

Scheduler::Deadline Scheduler::deadline(std::stop_token parent, Duration limit) {
  Deadline d;
  d.state_ = std::make_shared<Deadline::State>();
  std::weak_ptr<Deadline::State> weak = d.state_;
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      auto when = Steady::now() + std::chrono::duration_cast<Steady::duration>(limit);
      d.state_->sched = this;
      d.state_->timer = addLocked(when, [weak] {
        if (auto s = weak.lock()) {
          // Set before the signal, so code woken by the token already sees expired() as true.
          s->expired = true;
          s->src.request_stop();
        }
      }, true);
    }
  }
  // A raw pointer, because the relay lives inside the state: a shared one would make the state
  // keep itself alive.
  auto* state = d.state_.get();
  d.state_->relay.emplace(std::move(parent), [state] { state->src.request_stop(); });
  return d;
}

void Scheduler::stop() {
  std::map<Key, Timed> timed;  // the dropped tasks' captures go outside the lock
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    timed.swap(timed_);
    whenOf_.clear();
    // Tasks still waiting in the pool return without lowering the count, so it is zeroed here.
    queued_ = 0;
  }
  timerCv_.notify_all();
}

bool Scheduler::stopped() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

size_t Scheduler::pending() const {
  std::lock_guard lk(mu_);
  return timed_.size() + queued_;
}

size_t Scheduler::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

size_t Scheduler::workers() const { return pool_.threads(); }

void Scheduler::dispatchLocked(std::function<void()> fn) {
  queued_++;
  bool taken = pool_.submit([this, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;  // dropped by stop() before it started
      queued_--;
      running_++;
    }
    try {
      fn();
    } catch (const std::exception& e) {
      log::error("scheduled task failed", {{"err", e.what()}});
    } catch (...) {
      log::error("scheduled task failed", {{"err", "unknown exception"}});
    }
    fn = nullptr;  // the task's captures go before the lock is taken
    std::lock_guard lk(mu_);
    running_--;
  });
  if (!taken) {
    queued_--;
    log::error("scheduler cannot start a worker", {{"err", "the worker pool refused the task"}});
  }
}

void Scheduler::timerLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    const auto now = Steady::now();
    if (!timed_.empty() && timed_.begin()->first.first <= now) {
      auto first = timed_.begin();
      Timed t = std::move(first->second);
      whenOf_.erase(first->first.second);
      timed_.erase(first);
      if (t.onTimer) {
        // Released because raising the signal runs its listeners on this thread, and one that
        // calls the scheduler would block on mu_.
        lk.unlock();
        t.fn();
        t.fn = nullptr;
        lk.lock();
      } else {
        dispatchLocked(std::move(t.fn));
      }
      continue;
    }
    if (!timed_.empty()) {
      const Steady::time_point wake = timed_.begin()->first.first;  // a copy: the map may change while we wait
      // Needs no predicate: the loop looks again after any wake-up, be it the time, a new first
      // task, stop or a spurious one.
      timerCv_.wait_until(lk, wake);
    } else {
      timerCv_.wait(lk);
    }
  }
}

}  // namespace tp
