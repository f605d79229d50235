#include "store/job_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "store/job_json.h"

namespace tp {

namespace {

constexpr const char* kFileName = "jobs.json";
constexpr mode_t kFileMode = 0600;

// Frees replaced files away from the caller. Replacing jobs.json drops the
// last link to the old file, and the file system then frees its blocks,
// which for a large store takes about as long as writing it. Holding the
// old file open across the rename moves that work to the final close,
// which this helper's thread does after the save has returned.
class Releaser {
 public:
  Releaser() = default;
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  void release(UniqueFd fd) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::jthread([this](std::stop_token st) { run(st); });
        } catch (const std::system_error&) {  // no thread to be had: free it here
          return;
        }
      }
      fds_.push_back(std::move(fd));
    }
    cv_.notify_one();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, st, [&] { return !fds_.empty(); })) {
      std::vector<UniqueFd> batch;
      batch.swap(fds_);
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<UniqueFd> fds_;
  std::jthread thread_;  // started with the first release
};

// Files smaller than this are freed at once: handing them over would cost
// more than it saves.
constexpr off_t kReleaseLater = 1 << 20;

class WholeJobFile final : public JobFile {
 public:
  explicit WholeJobFile(std::string dir)
      : path_(joinPath(dir, kFileName)), tmp_(path_ + ".tmp"), dir_(std::move(dir)) {}

  Result<Loaded> load() override {
    auto text = readFile(path_);
    if (!text) {
      if (text.error().errnoValue() == ENOENT) return Loaded{};
      return text.error();
    }
    Loaded out;
    out.found = true;
    auto next = jobjson::readStore(*text, [&](Job&& j) {
      const int64_t id = j.id;
      out.jobs.insert_or_assign(out.jobs.end(), id, std::move(j));
    });
    if (!next) return next.error().wrap(std::string(kFileName) + ": ");
    out.nextId = *next;
    return out;
  }

  Status write(const std::map<int64_t, Job>& jobs, int64_t nextId, const Changes&) override {
    pending_.reset();
    auto fd = std::make_unique<UniqueFd>(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (fd->get() < 0) return Error::fromErrno(errno, "open " + tmp_);
    int writeErr = 0;
    JsonWriter w(" ", [&](std::string_view chunk) {
      if (Status s = writeAll(fd->get(), chunk, tmp_); !s) {
        writeErr = s.error().errnoValue();
        return false;
      }
      return true;
    });
    jobjson::writeStore(w, jobs, nextId);
    w.flush();
    Status st;
    if (w.failed()) st = Error::fromErrno(writeErr, "write " + tmp_);
    // The file may be left over from an earlier run with another mode.
    if (st && ::fchmod(fd->get(), kFileMode) != 0) st = Error::fromErrno(errno, "chmod " + tmp_);
    if (!st) {
      // A half-written file only takes space (a full disk is the likely cause).
      ::unlink(tmp_.c_str());
      return st;
    }
    pending_ = std::move(fd);
    return st;
  }

  Status commit() override {
    if (!pending_) return Error("no written state to commit");
    std::unique_ptr<UniqueFd> fd = std::move(pending_);
    Status st;
    if (::fsync(fd->get()) != 0) st = Error::fromErrno(errno, "sync " + tmp_);
    if (fd->close() != 0 && st) st = Error::fromErrno(errno, "close " + tmp_);
    if (!st) {
      ::unlink(tmp_.c_str());
      return st;
    }
    UniqueFd old(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp_.c_str());
      return Error::fromErrno(e, "rename " + tmp_ + " " + path_);
    }
    st = syncDir(dir_);
    struct stat info {};
    if (old.get() >= 0 && ::fstat(old.get(), &info) == 0 && info.st_size >= kReleaseLater)
      releaser_.release(std::move(old));
    return st;
  }

 private:
  std::string path_;
  std::string tmp_;
  std::string dir_;
  std::unique_ptr<UniqueFd> pending_;  // the written, not yet committed file
  Releaser releaser_;
};

// Nothing on a disk: a save only encodes the changed records, as the
// journal's append would, and drops them.
class MemoryJobFile final : public JobFile {
 public:
  Result<Loaded> load() override { return Loaded{}; }
  Status write(const std::map<int64_t, Job>& jobs, int64_t, const Changes& changes) override {
    batch_.clear();
    for (int64_t id : changes.written)
      if (auto it = jobs.find(id); it != jobs.end()) jobjson::appendJob(batch_, it->second);
    return {};
  }
  Status commit() override { return {}; }

 private:
  std::string batch_;  // the last save's records (kept to reuse its memory)
};

}  // namespace

std::unique_ptr<JobFile> wholeJobFile(std::string dir) { return std::make_unique<WholeJobFile>(std::move(dir)); }

std::unique_ptr<JobFile> memoryJobFile() { return std::make_unique<MemoryJobFile>(); }

}  // namespace tp
