#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "store/job_file.h"
#include "store/journal.h"
#include "spool/document.h"
#include "store/recover.h"
#include "metrics/metrics.h"

namespace tp {

namespace {

constexpr mode_t kDocsMode = 0700;
constexpr mode_t kDocMode = 0600;
constexpr size_t kCopyChunk = 1 << 20;  // the most one read of a document takes

// A large document's write-back starts while it streams: each full step
// goes to the disk at once, and the write waits for the step kWriteBackLag
// steps back, so that the disk works alongside the network, dirty pages
// stay bounded and the final sync finds only the last steps to write.
constexpr int64_t kWriteBackStep = 8 << 20;
constexpr int64_t kWriteBackLag = 2;

class WriteBack {
 public:
  // fd's document grows from `start` bytes.
  WriteBack(int fd, int64_t start) : fd_(fd), start_(start) {}
  // The document now has `written` bytes past start.
  void advance(int64_t written) {
    while (written - started_ >= kWriteBackStep) {
      (void)::sync_file_range(fd_, start_ + started_, kWriteBackStep, SYNC_FILE_RANGE_WRITE);
      started_ += kWriteBackStep;
      const int64_t behind = started_ - kWriteBackLag * kWriteBackStep;
      if (behind >= 0) {
        (void)::sync_file_range(fd_, start_ + behind, kWriteBackStep,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
    }
  }

 private:
  const int fd_;
  const int64_t start_;
  int64_t started_ = 0;  // bytes past start handed to the disk
};

// now - t without overflow: a job with no creation time (the zero time,
// the smallest value) counts as infinitely old, and differences beyond
// what 64-bit nanoseconds hold are clamped.
Duration ageAt(Time now, Time t) {
  if (isZero(t)) return Duration::max();
  int64_t d = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), t.time_since_epoch().count(), &d))
    return t < now ? Duration::max() : Duration::min();
  return Duration(d);
}

Error jobNotFound() { return Error("job not found", ErrorKind::NotFound); }

}  // namespace

Result<std::unique_ptr<Store>> openStore(const std::string& dir, Store::Options opts) {
  std::string docs = joinPath(dir, "docs");
  if (Status st = makeDirs(docs, kDocsMode); !st) return st.error();
  for (const std::string& folder : {dir, docs}) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      log::warn("spool not writable", {{"dir", folder}, log::Attr(Error::fromErrno(errno, "access " + folder))});
      break;
    }
  }
  std::unique_ptr<JobFile> file = opts.file ? opts.file(dir) : journalJobFile(dir);
  auto loaded = file->load();
  if (!loaded) return loaded.error();

  std::unique_ptr<Store> s(new Store(dir, std::move(file), std::move(opts)));
  const int64_t recorded = loaded->nextId > 0 ? loaded->nextId : 1;
  s->nextId_ = recorded;
  s->jobs_ = std::move(loaded->jobs);
  for (auto& [id, j] : s->jobs_) {
    j.id = id;
    j.file = s->docPath(id);
  }
  if (!s->jobs_.empty()) {
    const int64_t last = s->jobs_.rbegin()->first;
    if (last < std::numeric_limits<int64_t>::max() && last + 1 > s->nextId_) s->nextId_ = last + 1;
  }
  recover::interruptedJobs(s->jobs_, s->written_);
  for (const auto& [id, j] : s->jobs_) s->tallyLocked(j, 1);
  const int64_t highest = recover::strayDocuments(dir, s->jobs_, s->nextId_, loaded->found);
  if (highest < std::numeric_limits<int64_t>::max() && highest + 1 > s->nextId_) s->nextId_ = highest + 1;
  if (loaded->settle) {
    if (Status st = s->file_->settle(s->jobs_, s->nextId_); st) {
      s->written_.clear();
    } else {
      s->faults_.report(st.error(), true);  // the next save tries again
    }
  }
  return s;
}

Store::Store(std::string dir, std::unique_ptr<JobFile> file, Options opts)
    : dir_(std::move(dir)), docsDir_(joinPath(dir_, "docs") + "/"), file_(std::move(file)), opts_(std::move(opts)) {}

Store::~Store() {
  std::lock_guard saving(saveMu_);
  std::lock_guard lock(mu_);
  if (Status st = file_->settle(jobs_, nextId_); !st) log::warn("job store not saved", {log::Attr(st.error())});
}

Status Store::persist(uint64_t seq, const std::function<void()>& undo) {
  std::lock_guard saving(saveMu_);
  if (saved_ >= seq) return {};
  struct Timed {
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    ~Timed() { metrics::storeSave(std::chrono::steady_clock::now() - began); }
  } timed;
  uint64_t covered = 0;
  std::set<int64_t> written, removed;
  Status st;
  {
    std::lock_guard lock(mu_);
    covered = changes_;
    st = file_->write(jobs_, nextId_, JobFile::Changes{written_, removed_});
    if (st) {
      written.swap(written_);
      removed.swap(removed_);
    } else if (undo) {
      undo();
    }
  }
  if (st) {
    // The folder entries of new documents first: a saved job must never
    // name a file the disk could lose.
    const uint64_t made = docsMade_.load();
    if (made != docsSynced_) {
      st = syncDir(joinPath(dir_, "docs"));
      if (st) docsSynced_ = made;
    }
    if (st) st = file_->commit();
    if (!st) {
      // Still to be written, unless a later change made the note moot.
      std::lock_guard lock(mu_);
      for (int64_t id : written)
        if (jobs_.count(id)) written_.insert(id);
      for (int64_t id : removed)
        if (!jobs_.count(id)) removed_.insert(id);
      if (undo) undo();
    }
  }
  if (!st) {
    faults_.report(st.error(), true);
    return st;
  }
  saved_ = covered;
  return st;
}

std::string Store::docPath(int64_t id) const {
  std::string path = docsDir_;
  fmt::format_to(std::back_inserter(path), "{:08d}.prn", id);
  return path;
}

Job& Store::insertLocked(Job job, Time t) {
  job.id = nextId_++;
  job.file = docPath(job.id);
  if (isZero(job.created)) job.created = t;
  if (job.copies < 1) job.copies = 1;
  auto [it, inserted] = jobs_.insert_or_assign(job.id, std::move(job));
  written_.insert(it->first);
  tallyLocked(it->second, 1);
  return it->second;
}

void Store::tallyLocked(const Job& j, int sign) {
  version_.fetch_add(1, std::memory_order_release);
  auto [st, made] = byState_.try_emplace(j.state, 0);
  st->second += sign;
  if (st->second == 0) byState_.erase(st);
  if (jobstate::isFinal(j.state) || j.bytes == 0) return;
  const int64_t d = sign * j.bytes;
  heldTotal_ += d;
  auto [it, fresh] = heldByHost_.try_emplace(j.host, 0);
  it->second += d;
  if (it->second == 0) heldByHost_.erase(it);
}

Store::HeldBytes Store::heldBytes(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = heldByHost_.find(host);
  return {heldTotal_, it == heldByHost_.end() ? 0 : it->second};
}

std::map<std::string, int64_t, std::less<>> Store::countByState() const {
  std::lock_guard lock(mu_);
  return byState_;
}

JobResult Store::create(Job job) {
  Time t = opts_.now ? opts_.now() : now();
  JobResult r;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    r.job = insertLocked(std::move(job), t);
    seq = ++changes_;
  }
  const int64_t id = r.job.id;
  r.status = persist(seq, [&] {
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      tallyLocked(it->second, -1);
      jobs_.erase(it);
    }
    written_.erase(id);
  });
  return r;
}

Job Store::createUnsaved(Job job) {
  Time t = opts_.now ? opts_.now() : now();
  std::lock_guard lock(mu_);
  return insertLocked(std::move(job), t);
}

WriteResult Store::writeDoc(int64_t id, Reader& reader, int64_t limit, const std::function<void()>& beforeSync) {
  std::string path = docFile(id);
  if (path.empty()) return {0, 0, 0, jobNotFound()};
  if (limit < 0) limit = 0;

  // Whether this call makes the file: its folder entry must then reach
  // the disk too, which the next save sees to. Read-write and not in
  // append mode: a sealed document's last segment is read and written
  // again when another part follows it.
  UniqueFd doc(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kDocMode));
  const bool fresh = doc.valid();
  if (!fresh && errno == EEXIST) doc = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!doc.valid()) {
    Error err = Error::fromErrno(errno, "open " + path);
    faults_.report(err, false);
    return {0, 0, 0, err};
  }
  if (fresh) docsMade_++;
  const int fd = doc.get();
  struct stat at {};
  const int64_t start = ::fstat(fd, &at) == 0 ? static_cast<int64_t>(at.st_size) : 0;
  auto writer = openDocumentWriter(fd, path, opts_.seal && opts_.seal());
  if (!writer) {
    if (!doesNotDecrypt(writer.error())) faults_.report(writer.error(), false);
    return {0, 0, 0, writer.error()};
  }
  DocumentWriter& out = **writer;

  // One byte past the limit tells a document that is too large from one
  // that is exactly at it.
  const int64_t cap = limit < std::numeric_limits<int64_t>::max() ? limit + 1 : limit;
  // Scratch for a reader that has to copy; a body from the network lends
  // its own buffers instead (readView), so its bytes go from the socket's
  // buffer to the file (or the cipher) with no copy between.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  WriteBack writeBack(fd, start);
  int64_t written = 0;
  Status st;
  bool diskFault = false;  // as opposed to the reader's
  while (written < cap) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kCopyChunk), cap - written));
    auto got = reader.readView(buf.get(), want);
    if (!got) {
      st = got.error();
      break;
    }
    if (got->empty()) break;
    const std::string_view bytes = got->substr(0, want);
    if (st = out.write(bytes); !st) {
      diskFault = true;
      break;
    }
    written += static_cast<int64_t>(bytes.size());
    writeBack.advance(std::max<int64_t>(0, out.end() - start));
  }
  // A sealed document is readable only with its last segment: it is
  // written whatever ended the copy, unless the disk failed.
  if (!diskFault) {
    if (Status fin = out.finish(); !fin) {
      if (st) st = fin;
      diskFault = true;
    }
  }
  const int64_t stored = std::max<int64_t>(0, out.end() - start);
  if (st && written <= limit && beforeSync) beforeSync();
  // A job is acknowledged as held once its record is saved; its document
  // must be on the disk by then, or a power cut would leave a held job
  // with a short or empty document.
  if (st && written <= limit && ::fdatasync(fd) != 0) {
    st = Error::fromErrno(errno, "sync " + path);
    diskFault = true;
  }
  if (doc.close() != 0 && st) {
    st = Error::fromErrno(errno, "close " + path);
    diskFault = true;
  }
  if (!st) {
    if (diskFault) faults_.report(st.error(), false);
    return {written, stored, out.clearSize(), st};
  }
  if (written > limit)
    return {written, stored, out.clearSize(),
            Error(fmt::format("document larger than {} MB", limit / 1048576), ErrorKind::Invalid)};
  return {written, stored, out.clearSize(), {}};
}

JobResult Store::update(int64_t id, const std::function<Status(Job&)>& change) {
  JobResult r;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return {Job{}, jobNotFound()};
    Job& j = it->second;
    const std::string before = j.state;
    tallyLocked(j, -1);
    Status st = change(j);
    if (st && j.state != before) metrics::jobEntered(j.state);
    // The id is the map's key and the path follows from it.
    j.id = id;
    j.file = docPath(id);
    tallyLocked(j, 1);
    written_.insert(id);
    if (!st) return {j, std::move(st)};
    seq = ++changes_;
    r.job = j;
  }
  r.status = persist(seq);
  return r;
}

std::optional<Job> Store::get(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::vector<Job> Store::list(const std::function<bool(const Job&)>& filter) const {
  std::vector<Job> out;
  std::lock_guard lock(mu_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it)
    if (!filter || filter(it->second)) out.push_back(it->second);
  return out;
}

void Store::forEach(const std::function<void(const Job&)>& fn) const {
  std::lock_guard lock(mu_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) fn(it->second);
}

std::string Store::docFile(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? std::string() : it->second.file;
}

void Store::dropDoc(int64_t id) {
  std::string path = docFile(id);
  if (path.empty()) return;
  ::unlink(path.c_str());
  ::unlink(previewPathOf(path).c_str());
}

std::string previewPathOf(std::string_view docFile) {
  std::string_view stem = docFile;
  if (stem.ends_with(".prn")) stem.remove_suffix(4);
  return std::string(stem) + ".png";
}

std::vector<int64_t> Store::sweep(Time now, Duration hold, Duration keep) {
  std::vector<int64_t> expired;
  std::vector<std::string> drop;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      Job& j = it->second;
      Duration age = ageAt(now, j.created);
      const std::optional<Time> holdFrom = j.expiresFrom();
      if (holdFrom && ageAt(now, *holdFrom) > hold && jobstate::transitionAllowed(j.state, jobstate::kExpired)) {
        tallyLocked(j, -1);
        (void)j.moveTo(jobstate::kExpired);
        tallyLocked(j, 1);
        metrics::jobEntered(j.state);
        j.note("deleted: not released in time", now);
        expired.push_back(j.id);
        drop.push_back(j.file);
        written_.insert(j.id);
        changed = true;
        ++it;
      } else if (jobstate::isFinal(j.state) && age > keep) {
        drop.push_back(j.file);
        removed_.insert(j.id);
        written_.erase(j.id);
        tallyLocked(j, -1);
        it = jobs_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (changed) seq = ++changes_;
  }
  if (seq > 0) {
    (void)persist(seq);  // a failure is logged there; the next save writes the change
  }
  // A final job's document is normally gone already; removing it again
  // only matters when an earlier deletion failed.
  for (const std::string& path : drop) {
    ::unlink(path.c_str());
    ::unlink(previewPathOf(path).c_str());
  }
  return expired;
}

}  // namespace tp
