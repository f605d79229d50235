#include "base/scheduler.h"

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
  if (state_ && state_->sched && state_->timer) state_->sched->cancel(state_->timer);
}

std::stop_token Scheduler::Deadline::token() const { return state_->src.get_token(); }

bool Scheduler::Deadline::expired() const { return state_->expired.load(); }

Scheduler::Scheduler(std::stop_token stop, Options opts) : opts_(opts) {
  if (opts_.maxWorkers < 1) opts_.maxWorkers = 1;
  timer_ = std::thread([this] { timerLoop(); });
  // Last: with a signal already raised the callback runs right here.
  onStop_.emplace(std::move(stop), [this] { this->stop(); });
}

Scheduler::~Scheduler() {
  onStop_.reset();
  stop();
  std::list<Worker> all;
  {
    std::unique_lock lk(mu_);
    idleCv_.wait(lk, [&] { return running_ == 0; });
    all.splice(all.begin(), workers_);
  }
  for (Worker& w : all)
    if (w.thread.joinable()) w.thread.join();
  if (timer_.joinable()) timer_.join();
}

Scheduler::TaskId Scheduler::after(Duration delay, std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (stopping_) return 0;
  if (delay <= Duration::zero()) {
    pushReadyLocked(std::move(task));
    return nextId_++;
  }
  auto when = Steady::now() + std::chrono::duration_cast<Steady::duration>(delay);
  return addLocked(when, std::move(task), false);
}

Scheduler::TaskId Scheduler::addLocked(Steady::time_point when, std::function<void()> fn, bool onTimer) {
  TaskId id = nextId_++;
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
          s->expired = true;
          s->src.request_stop();
        }
      }, true);
    }
  }
  auto* state = d.state_.get();
  d.state_->relay.emplace(std::move(parent), [state] { state->src.request_stop(); });
  return d;
}

void Scheduler::stop() {
  std::map<Key, Timed> timed;
  std::deque<Ready> ready;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    timed.swap(timed_);
    ready.swap(ready_);
    whenOf_.clear();
  }
  timerCv_.notify_all();
  workCv_.notify_all();
}

bool Scheduler::stopped() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

size_t Scheduler::pending() const {
  std::lock_guard lk(mu_);
  return timed_.size() + ready_.size();
}

size_t Scheduler::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

size_t Scheduler::workers() const {
  std::lock_guard lk(mu_);
  return aliveLocked();
}

size_t Scheduler::aliveLocked() const {
  size_t n = 0;
  for (const Worker& w : workers_)
    if (!w.done) n++;
  return n;
}

void Scheduler::pushReadyLocked(std::function<void()> fn) {
  ready_.push_back({Steady::now(), std::move(fn)});
  if (idle_ > 0)
    workCv_.notify_one();
  else if (aliveLocked() == 0)
    spawnLocked();
  else
    timerCv_.notify_one();  // the timer thread decides on growing
}

bool Scheduler::needsWorkerLocked() const {
  return !ready_.empty() && idle_ == 0 && aliveLocked() < opts_.maxWorkers;
}

void Scheduler::timerLoop() {
  std::unique_lock lk(mu_);
  Steady::time_point lastGrowth{};
  while (!stopping_) {
    const auto now = Steady::now();
    if (!timed_.empty() && timed_.begin()->first.first <= now) {
      auto first = timed_.begin();
      Timed t = std::move(first->second);
      whenOf_.erase(first->first.second);
      timed_.erase(first);
      if (t.onTimer) {
        lk.unlock();
        t.fn();
        t.fn = nullptr;
        lk.lock();
      } else {
        pushReadyLocked(std::move(t.fn));
      }
      continue;
    }
    // A due task that has waited growAfter without a worker gets a new one;
    // at most one new worker per growAfter.
    std::optional<Steady::time_point> growAt;
    if (needsWorkerLocked()) {
      growAt = std::max(ready_.front().since, lastGrowth) + std::chrono::duration_cast<Steady::duration>(opts_.growAfter);
      if (*growAt <= now) {
        spawnLocked();
        lastGrowth = now;
        continue;
      }
    }
    std::optional<Steady::time_point> wake = growAt;
    if (!timed_.empty() && (!wake || timed_.begin()->first.first < *wake)) wake = timed_.begin()->first.first;
    if (wake)
      timerCv_.wait_until(lk, *wake);
    else
      timerCv_.wait(lk);
  }
}

void Scheduler::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      // The worker marked itself done as its last act under the lock; it
      // only has to return, so joining here cannot wait on us.
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Scheduler::spawnLocked() {
  reapLocked();
  if (workers_.size() >= opts_.maxWorkers) return;
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  try {
    self->thread = std::thread([this, self] { workerLoop(self); });
  } catch (const std::exception& e) {
    workers_.erase(self);
    log::error("scheduler cannot start a worker", {{"err", e.what()}});
  }
}

void Scheduler::workerLoop(std::list<Worker>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!ready_.empty()) {
      std::function<void()> fn = std::move(ready_.front().fn);
      ready_.pop_front();
      running_++;
      lk.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        log::error("scheduled task failed", {{"err", e.what()}});
      } catch (...) {
        log::error("scheduled task failed", {{"err", "unknown exception"}});
      }
      fn = nullptr;  // the task's captures go before the lock is taken
      lk.lock();
      running_--;
      idleCv_.notify_all();
      continue;
    }
    if (stopping_) break;
    idle_++;
    bool woke = workCv_.wait_for(lk, opts_.idleTimeout, [&] { return !ready_.empty() || stopping_; });
    idle_--;
    if (!woke) break;
  }
  self->done = true;
}

}  // namespace tp
