#include "store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "base/files.h"
#include "base/log.h"
#include "store/job_file.h"

namespace tp {

namespace {

constexpr mode_t kDocsMode = 0700;
constexpr mode_t kDocMode = 0600;
constexpr size_t kCopyChunk = 256 * 1024;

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

// "12345678.prn" and longer: digits, then ".prn". Returns the id or -1.
int64_t docId(std::string_view name) {
  constexpr std::string_view ext = ".prn";
  if (name.size() < 8 + ext.size() || name.substr(name.size() - ext.size()) != ext) return -1;
  std::string_view digits = name.substr(0, name.size() - ext.size());
  if (digits.size() > 18) return -1;
  int64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    id = id * 10 + (c - '0');
  }
  return id;
}

// Owns an open directory stream.
class DirStream {
 public:
  explicit DirStream(const std::string& path) : d_(::opendir(path.c_str())) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (d_) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// Deletes documents that belong to no stored job: left by a crash between
// writing a document and saving its job, or by a job record that was
// lost. A new job with the same id would otherwise append to them.
void removeOrphans(const std::string& docs, const std::map<int64_t, Job>& jobs) {
  DirStream d(docs);
  if (!d.get()) return;
  int removed = 0;
  while (dirent* e = ::readdir(d.get())) {
    int64_t id = docId(e->d_name);
    if (id < 0 || jobs.count(id)) continue;
    if (::unlink(joinPath(docs, e->d_name).c_str()) == 0) removed++;
  }
  if (removed > 0) log::warn("removed documents without a job", {{"count", removed}});
}

Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write document");
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> openStore(const std::string& dir, Store::Options opts) {
  std::string docs = joinPath(dir, "docs");
  if (Status st = makeDirs(docs, kDocsMode); !st) return st.error();
  std::unique_ptr<JobFile> file = wholeJobFile(dir);
  auto loaded = file->load();
  if (!loaded) return loaded.error();

  std::unique_ptr<Store> s(new Store(dir, std::move(file), std::move(opts)));
  s->nextId_ = loaded->nextId > 0 ? loaded->nextId : 1;
  for (Job& j : loaded->jobs) {
    j.file = s->docPath(j.id);
    if (j.state == jobstate::kSending) {
      j.state = jobstate::kFailed;
      j.error = "the server restarted while sending";
      s->written_.insert(j.id);
    } else if (j.state == jobstate::kIncoming) {
      j.state = jobstate::kCancelled;
      j.error = "the document never arrived completely";
      s->written_.insert(j.id);
    }
    if (j.id < std::numeric_limits<int64_t>::max() && j.id + 1 > s->nextId_) s->nextId_ = j.id + 1;
    int64_t id = j.id;
    s->jobs_.insert_or_assign(id, std::move(j));
  }
  removeOrphans(docs, s->jobs_);
  return s;
}

Store::Store(std::string dir, std::unique_ptr<JobFile> file, Options opts)
    : dir_(std::move(dir)), file_(std::move(file)), opts_(std::move(opts)) {}

Store::~Store() = default;

Status Store::persist(uint64_t seq) {
  std::lock_guard saving(saveMu_);
  if (saved_ >= seq) return {};
  uint64_t covered = 0;
  std::set<int64_t> written, removed;
  {
    std::lock_guard lock(mu_);
    covered = changes_;
    if (Status st = file_->write(jobs_, nextId_, JobFile::Changes{written_, removed_}); !st) return st;
    written.swap(written_);
    removed.swap(removed_);
  }
  Status st = file_->commit();
  if (!st) {
    // Still to be written, unless a later change made the note moot.
    std::lock_guard lock(mu_);
    for (int64_t id : written)
      if (jobs_.count(id)) written_.insert(id);
    for (int64_t id : removed)
      if (!jobs_.count(id)) removed_.insert(id);
    return st;
  }
  saved_ = covered;
  return st;
}

std::string Store::docPath(int64_t id) const {
  return joinPath(joinPath(dir_, "docs"), fmt::format("{:08d}.prn", id));
}

JobResult Store::create(Job job) {
  Time t = opts_.now ? opts_.now() : now();
  JobResult r;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    job.id = nextId_++;
    job.file = docPath(job.id);
    if (isZero(job.created)) job.created = t;
    if (job.copies < 1) job.copies = 1;
    auto [it, inserted] = jobs_.insert_or_assign(job.id, std::move(job));
    written_.insert(it->first);
    seq = ++changes_;
    r.job = it->second;
  }
  r.status = persist(seq);
  return r;
}

WriteResult Store::writeDoc(int64_t id, Reader& reader, int64_t limit) {
  std::string path = docFile(id);
  if (path.empty()) return {0, jobNotFound()};
  if (limit < 0) limit = 0;

  // Whether this call makes the file: its folder entry must then reach
  // the disk too.
  struct stat before {};
  const bool fresh = ::stat(path.c_str(), &before) != 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kDocMode);
  if (fd < 0) return {0, Error::fromErrno(errno, "open " + path)};

  // One byte past the limit tells a document that is too large from one
  // that is exactly at it.
  const int64_t cap = limit < std::numeric_limits<int64_t>::max() ? limit + 1 : limit;
  auto buf = std::make_unique<char[]>(kCopyChunk);
  int64_t written = 0;
  Status st;
  while (written < cap) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kCopyChunk), cap - written));
    auto n = reader.read(buf.get(), want);
    if (!n) {
      st = n.error();
      break;
    }
    if (*n == 0) break;
    size_t got = std::min(*n, want);
    if (st = writeAll(fd, buf.get(), got); !st) break;
    written += static_cast<int64_t>(got);
  }
  // A job is acknowledged as held once its record is saved; its document
  // must be on the disk by then, or a power cut would leave a held job
  // with a short or empty document.
  if (st && written <= limit && ::fdatasync(fd) != 0) st = Error::fromErrno(errno, "sync " + path);
  if (::close(fd) != 0 && st) st = Error::fromErrno(errno, "close " + path);
  if (st && fresh && written <= limit) st = syncDir(joinPath(dir_, "docs"));
  if (!st) return {written, st};
  if (written > limit)
    return {written, Error(fmt::format("document larger than {} MB", limit / 1048576), ErrorKind::Invalid)};
  return {written, {}};
}

JobResult Store::update(int64_t id, const std::function<Status(Job&)>& change) {
  JobResult r;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return {Job{}, jobNotFound()};
    Job& j = it->second;
    Status st = change(j);
    // The id is the map's key and the path follows from it.
    j.id = id;
    j.file = docPath(id);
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

std::string Store::docFile(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? std::string() : it->second.file;
}

void Store::dropDoc(int64_t id) {
  std::string path = docFile(id);
  if (!path.empty()) ::unlink(path.c_str());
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
      if ((j.state == jobstate::kHeld || j.state == jobstate::kFailed) && age > hold) {
        j.state = jobstate::kExpired;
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
        it = jobs_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (changed) seq = ++changes_;
  }
  if (seq > 0) {
    if (Status st = persist(seq); !st) log::warn("job store not saved", {log::Attr(st.error())});
  }
  // A final job's document is normally gone already; removing it again
  // only matters when an earlier deletion failed.
  for (const std::string& path : drop) ::unlink(path.c_str());
  return expired;
}

}  // namespace tp
