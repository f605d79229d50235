// A job store file whose saves fail on demand, for tests of what the store
// and its callers do when the disk refuses (full, gone read-only). Wraps
// the real file; a refused step fails with ENOSPC and leaves the disk as
// the last good save left it. Header only: needs the store unit.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "store/job_file.h"
#include "store/journal.h"
#include "store/store.h"

namespace tp::test {

struct SaveFaults {
  // Saves that still succeed before every later one fails; -1: none fails.
  std::atomic<int> okSaves{-1};
  // Whether a refused save fails at its commit step (else at its write).
  std::atomic<bool> atCommit{false};
  std::atomic<int> refused{0};  // saves refused so far
  std::atomic<int> err{ENOSPC};  // the errno a refused save reports

  void failFromNow() { okSaves = 0; }
  void heal() { okSaves = -1; }
};

class FailingJobFile final : public JobFile {
 public:
  FailingJobFile(std::unique_ptr<JobFile> inner, std::shared_ptr<SaveFaults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}

  Result<Loaded> load() override { return inner_->load(); }
  Status write(const std::map<int64_t, Job>& jobs, int64_t nextId, const Changes& changes) override {
    failing_ = decide();
    if (failing_ && !faults_->atCommit) return refuse();
    return inner_->write(jobs, nextId, changes);
  }
  Status commit() override {
    if (failing_) return refuse();
    return inner_->commit();
  }
  Status settle(const std::map<int64_t, Job>& jobs, int64_t nextId) override {
    if (faults_->okSaves == 0) return refuse();
    return inner_->settle(jobs, nextId);
  }

 private:
  bool decide() {
    int left = faults_->okSaves.load();
    while (left > 0 && !faults_->okSaves.compare_exchange_weak(left, left - 1)) {
    }
    return left == 0;
  }
  Status refuse() {
    faults_->refused++;
    return Error::fromErrno(faults_->err, "write jobs.journal");
  }

  std::unique_ptr<JobFile> inner_;
  std::shared_ptr<SaveFaults> faults_;
  bool failing_ = false;
};

// Store options whose file fails on demand through `faults`.
inline Store::Options failingSaves(std::shared_ptr<SaveFaults> faults, Store::Options opts = {}) {
  opts.file = [faults](const std::string& dir) -> std::unique_ptr<JobFile> {
    return std::make_unique<FailingJobFile>(journalJobFile(dir), faults);
  };
  return opts;
}

}  // namespace tp::test
