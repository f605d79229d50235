#include "base/worker_pool.h"

#include <exception>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace tp {

WorkerPool::WorkerPool(Options options) : opt_(options) {
  if (opt_.maxThreads == 0) opt_.maxThreads = 1;
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // Idle threads already woken for earlier tasks are spoken for: start a
  // thread whenever the queue is longer than the idle threads can take.
  if (tasks_.size() > idle_ && threads_ < opt_.maxThreads) {
    if (!spawnLocked() && threads_ == 0) {
      tasks_.pop_back();
      return false;
    }
  } else {
    work_.notify_one();
  }
  return true;
}

bool WorkerPool::spawnLocked() {
  try {
    std::thread(&WorkerPool::workerLoop, this).detach();
  } catch (const std::system_error& e) {
    log::error("worker thread not started", {log::Attr(Error(e.what()))});
    return false;
  }
  ++threads_;
  return true;
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_.wait_for(lock, opt_.idleTimeout, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long: shrink
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error("worker task failed", {log::Attr(Error(e.what()))});
    } catch (...) {
      log::error("worker task failed", {log::Attr(Error("unknown exception"))});
    }
    task = nullptr;  // drop what it captured before counting this thread free
    lock.lock();
  }
  // The last touch of the pool: stop() may destroy it once threads_ is 0.
  --threads_;
  stopped_.notify_all();
}

void WorkerPool::stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  stopped_.wait(lock, [&] { return threads_ == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t WorkerPool::idleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace tp
