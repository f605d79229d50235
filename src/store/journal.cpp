#include "store/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "store/crc32c.h"
#include "store/job_json.h"

namespace tp {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr size_t kFrame = 8;                   // length + CRC

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Appends one framed record: length, CRC-32C, kind, body.
void appendRecord(std::string& out, char kind, std::string_view body) {
  const size_t start = out.size();
  out.resize(start + kFrame);
  out.push_back(kind);
  out.append(body);
  std::string_view payload(out.data() + start + kFrame, out.size() - start - kFrame);
  std::string frame;
  putU32(frame, static_cast<uint32_t>(payload.size()));
  putU32(frame, crc32c(payload));
  std::memcpy(out.data() + start, frame.data(), kFrame);
}

// A whole file mapped for reading: a large snapshot is read in place, with
// no copy of it in the heap.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::fromErrno(errno, "open " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "stat " + path);
    MappedFile f;
    if (st.st_size == 0) return f;
    f.size_ = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (p == MAP_FAILED) {
      // Not mappable (an unusual file system): read it instead.
      auto text = readFile(path);
      if (!text) return text.error();
      f.copy_ = std::move(*text);
      f.size_ = 0;
      return f;
    }
    ::madvise(p, f.size_, MADV_SEQUENTIAL);
    f.data_ = static_cast<const char*>(p);
    return f;
  }
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), copy_(std::move(o.copy_)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  std::string_view view() const { return data_ ? std::string_view(data_, size_) : std::string_view(copy_); }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  std::string copy_;
};

// The identity of a snapshot: its size and CRC-32C.
struct SnapshotId {
  int64_t bytes = 0;
  uint32_t crc = 0;
  bool operator==(const SnapshotId&) const = default;
};

std::string headerRecord(SnapshotId id) {
  std::string out;
  appendRecord(out, 'S', fmt::format("{{\"bytes\":{},\"crc32c\":{}}}", id.bytes, id.crc));
  return out;
}

// The records of one journal file, as read.
struct JournalText {
  bool present = false;
  std::optional<SnapshotId> follows;  // from its 'S' record
  std::vector<std::string_view> records;  // payloads after the 'S' record
  std::vector<int64_t> offsets;           // of each record, for messages
};

// Splits a journal into its records. A record cut short at the end is
// dropped; one that fails its check with more data after it is an error.
Result<JournalText> splitJournal(const std::string& text, const std::string& name) {
  JournalText out;
  out.present = true;
  size_t at = 0;
  while (at < text.size()) {
    const size_t left = text.size() - at;
    if (left < kFrame) break;  // cut short
    const uint32_t len = getU32(text.data() + at), crc = getU32(text.data() + at + 4);
    if (len == 0 || len > left - kFrame) {
      // Cut short, or a tail of zeros (space the file system gave the
      // append before the crash): both end the journal.
      if (len > left - kFrame || text.find_first_not_of('\0', at) == std::string::npos) break;
      return Error(fmt::format("{}: damaged record at offset {}", name, at), ErrorKind::Invalid);
    }
    std::string_view payload(text.data() + at + kFrame, len);
    if (crc32c(payload) != crc) {
      if (at + kFrame + len == text.size()) break;  // the last record, torn
      return Error(fmt::format("{}: damaged record at offset {}", name, at), ErrorKind::Invalid);
    }
    if (at == 0 && payload.front() == 'S') {
      SnapshotId id;
      long long bytes = 0;
      unsigned long crcValue = 0;
      std::string body(payload.substr(1));
      if (std::sscanf(body.c_str(), "{\"bytes\":%lld,\"crc32c\":%lu}", &bytes, &crcValue) != 2)
        return Error(fmt::format("{}: damaged record at offset {}", name, at), ErrorKind::Invalid);
      id.bytes = bytes;
      id.crc = static_cast<uint32_t>(crcValue);
      out.follows = id;
    } else {
      out.records.push_back(payload);
      out.offsets.push_back(static_cast<int64_t>(at));
    }
    at += kFrame + len;
  }
  return out;
}

class JournalJobFile final : public JobFile {
 public:
  JournalJobFile(std::string dir, JournalOptions opts)
      : opts_(std::move(opts)),
        snapPath_(joinPath(dir, "jobs.json")),
        snapTmp_(snapPath_ + ".tmp"),
        journalPath_(joinPath(dir, "jobs.journal")),
        nextPath_(journalPath_ + ".tmp"),
        dir_(std::move(dir)),
        nextTry_(opts_.snapshotGap) {}

  ~JournalJobFile() override {
    if (snapper_.joinable()) snapper_.join();
  }

  Result<Loaded> load() override;
  Status write(const std::map<int64_t, Job>& jobs, int64_t nextId, const Changes& changes) override;
  Status commit() override;
  Status settle(const std::map<int64_t, Job>& jobs, int64_t nextId) override;

 private:
  // Writes the snapshot to jobs.json.tmp and syncs it.
  Result<SnapshotId> writeSnapshot(const std::map<int64_t, Job>& jobs, int64_t nextId);
  // The switch to a written snapshot (see the design note); appendMu_ held.
  Status switchToLocked(SnapshotId snap, std::string_view carried, UniqueFd& oldSnapshot);
  // The background snapshot of a copy of the records.
  void snapshotInBackground(std::shared_ptr<const std::map<int64_t, Job>> jobs, int64_t nextId);

  void step(std::string_view name) const {
    if (opts_.step) opts_.step(name);
  }

  const JournalOptions opts_;
  const std::string snapPath_, snapTmp_, journalPath_, nextPath_, dir_;

  // The records of the written save, until its commit (one save at a time).
  std::string batch_;
  bool whole_ = false;  // the written save is a whole snapshot in jobs.json.tmp
  std::optional<SnapshotId> wholeId_;
  Status wholeStatus_;

  std::mutex appendMu_;  // guards everything below
  UniqueFd fd_;  // the journal, opened for appending
  int64_t size_ = 0;     // its bytes
  int64_t headerSize_ = 0;  // of its 'S' record
  int64_t snapBytes_ = 0;
  int64_t nextTry_;  // journal size that starts a snapshot
  // The journal may hold part of a record or does not match the snapshot:
  // the next save writes a whole snapshot.
  bool broken_ = true;
  bool snapshotting_ = false;
  std::string carried_;  // records saved since the running snapshot's copy
  std::jthread snapper_;
};

Result<JobFile::Loaded> JournalJobFile::load() {
  Loaded out;
  std::optional<SnapshotId> snapId;
  std::map<int64_t, Job> jobs;
  int64_t maxId = 0;

  {
    auto text = MappedFile::open(snapPath_);
    if (text) {
      // Records go straight into the map, in id order as the snapshot
      // holds them (a later record with the same id replaces an earlier).
      auto next = jobjson::readStore(text->view(), [&](Job&& j) {
        const int64_t id = j.id;
        jobs.insert_or_assign(jobs.end(), id, std::move(j));
      });
      if (!next) return next.error().wrap("jobs.json: ");
      out.found = true;
      out.nextId = *next;
      snapId = SnapshotId{static_cast<int64_t>(text->view().size()), crc32c(text->view())};
    } else if (text.error().errnoValue() != ENOENT) {
      return text.error();
    }
  }  // the snapshot's text is no longer needed

  bool replayed = false, extra = false, cleanJournal = false;
  for (const std::string* path : {&journalPath_, &nextPath_}) {
    auto bytes = readFile(*path);
    if (!bytes) {
      if (bytes.error().errnoValue() == ENOENT) continue;
      return bytes.error();
    }
    const std::string name = path == &journalPath_ ? "jobs.journal" : "jobs.journal.tmp";
    auto journal = splitJournal(*bytes, name);
    if (!journal) return journal.error();
    // A journal follows the snapshot it names; without a snapshot (moved
    // aside by an operator) every journal is the best there is.
    if (snapId && journal->follows != snapId) {
      extra = true;
      continue;
    }
    if (path == &journalPath_ && journal->records.empty() && journal->follows &&
        bytes->size() == headerRecord(*journal->follows).size())
      cleanJournal = true;
    else
      extra = true;
    for (size_t i = 0; i < journal->records.size(); i++) {
      std::string_view p = journal->records[i];
      const char kind = p.front();
      std::string_view body = p.substr(1);
      if (kind == 'J') {
        auto j = jobjson::parseJob(body);
        if (!j) return j.error().wrap(fmt::format("{}: record at offset {}: ", name, journal->offsets[i]));
        maxId = std::max(maxId, j->id);
        const int64_t id = j->id;
        jobs.insert_or_assign(id, std::move(*j));
      } else if (kind == 'R') {
        long long id = 0;
        std::string b(body);
        if (std::sscanf(b.c_str(), "{\"id\":%lld}", &id) != 1)
          return Error(fmt::format("{}: damaged record at offset {}", name, journal->offsets[i]), ErrorKind::Invalid);
        jobs.erase(id);
      } else {
        return Error(fmt::format("{}: damaged record at offset {}", name, journal->offsets[i]), ErrorKind::Invalid);
      }
      replayed = true;
    }
  }
  if (replayed) out.found = true;
  if (maxId > 0 && maxId + 1 > out.nextId) out.nextId = maxId + 1;
  out.jobs = std::move(jobs);

  std::lock_guard lock(appendMu_);
  if (cleanJournal && !extra) {
    // Exactly a snapshot and its empty journal (after a clean stop): go on
    // appending to that journal.
    fd_ = UniqueFd(::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd_.valid()) {
      struct stat st {};
      ::fstat(fd_.get(), &st);
      size_ = st.st_size;
      headerSize_ = size_;
      snapBytes_ = snapId->bytes;
      nextTry_ = std::max<int64_t>(opts_.snapshotGap, snapBytes_);
      broken_ = false;
    }
  } else {
    // Anything else is settled into a fresh snapshot once the store has
    // recovered the jobs; an empty spool waits for its first save.
    out.settle = snapId.has_value() || extra || replayed;
  }
  return out;
}

Result<SnapshotId> JournalJobFile::writeSnapshot(const std::map<int64_t, Job>& jobs, int64_t nextId) {
  UniqueFd fd(::open(snapTmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return Error::fromErrno(errno, "open " + snapTmp_);
  SnapshotId id;
  int writeErr = 0;
  JsonWriter w(" ", [&](std::string_view chunk) {
    id.crc = crc32c(id.crc, chunk.data(), chunk.size());
    id.bytes += static_cast<int64_t>(chunk.size());
    if (Status s = writeAll(fd.get(), chunk, snapTmp_); !s) {
      writeErr = s.error().errnoValue();
      return false;
    }
    step("snapshot chunk written");
    return true;
  });
  jobjson::writeStore(w, jobs, nextId);
  w.flush();
  Status st;
  if (w.failed()) st = Error::fromErrno(writeErr, "write " + snapTmp_);
  step("snapshot written");
  // The file may be left over from an earlier run with another mode.
  if (st && ::fchmod(fd.get(), kFileMode) != 0) st = Error::fromErrno(errno, "chmod " + snapTmp_);
  if (st && ::fsync(fd.get()) != 0) st = Error::fromErrno(errno, "sync " + snapTmp_);
  if (!st) {
    ::unlink(snapTmp_.c_str());  // a half-written file only takes space
    return st.error();
  }
  step("snapshot synced");
  return id;
}

Status JournalJobFile::switchToLocked(SnapshotId snap, std::string_view carried, UniqueFd& oldSnapshot) {
  UniqueFd next(::open(nextPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kFileMode));
  if (!next.valid()) return Error::fromErrno(errno, "open " + nextPath_);
  std::string head = headerRecord(snap);
  Status st = writeAll(next.get(), head, nextPath_);
  if (st && !carried.empty()) st = writeAll(next.get(), carried, nextPath_);
  step("next journal written");
  if (st && ::fdatasync(next.get()) != 0) st = Error::fromErrno(errno, "sync " + nextPath_);
  if (!st) {
    ::unlink(nextPath_.c_str());
    return st;
  }
  step("next journal synced");
  // Freeing a large replaced snapshot's blocks is left to the caller's
  // close, after the journal is released.
  oldSnapshot = UniqueFd(::open(snapPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (::rename(snapTmp_.c_str(), snapPath_.c_str()) != 0) {
    st = Error::fromErrno(errno, "rename " + snapTmp_ + " " + snapPath_);
    ::unlink(nextPath_.c_str());
    ::unlink(snapTmp_.c_str());
    return st;
  }
  // From here the new snapshot is in place and jobs.journal.tmp is its
  // journal, whatever happens next.
  fd_ = std::move(next);
  size_ = static_cast<int64_t>(head.size() + carried.size());
  headerSize_ = static_cast<int64_t>(head.size());
  snapBytes_ = snap.bytes;
  nextTry_ = std::max<int64_t>(opts_.snapshotGap, snapBytes_);
  broken_ = true;  // until jobs.journal is the live file
  step("snapshot renamed");
  if (st = syncDir(dir_); !st) return st;
  step("folder synced after the snapshot");
  if (::rename(nextPath_.c_str(), journalPath_.c_str()) != 0)
    return Error::fromErrno(errno, "rename " + nextPath_ + " " + journalPath_);
  step("journal renamed");
  if (st = syncDir(dir_); !st) return st;
  step("folder synced after the journal");
  broken_ = false;
  return st;
}

Status JournalJobFile::write(const std::map<int64_t, Job>& jobs, int64_t nextId, const Changes& changes) {
  batch_.clear();
  whole_ = false;
  bool waitForSnapshot = false;
  {
    std::lock_guard lock(appendMu_);
    waitForSnapshot = broken_ && snapshotting_;
  }
  // A failed append spoilt the journal the running snapshot would carry
  // on: it gives up, and this save writes a whole snapshot instead.
  if (waitForSnapshot && snapper_.joinable()) snapper_.join();
  std::lock_guard lock(appendMu_);
  if (broken_ && !snapshotting_) {
    // A whole snapshot, written under the store's lock as a whole-file
    // save would be; made durable in commit.
    whole_ = true;
    auto id = writeSnapshot(jobs, nextId);
    if (!id) return id.error();
    wholeId_ = *id;
    return {};
  }
  std::string body;
  for (int64_t id : changes.written) {
    auto it = jobs.find(id);
    if (it == jobs.end()) continue;
    body.clear();
    jobjson::appendJob(body, it->second);
    appendRecord(batch_, 'J', body);
  }
  for (int64_t id : changes.removed) {
    if (jobs.count(id)) continue;
    appendRecord(batch_, 'R', fmt::format("{{\"id\":{}}}", id));
  }
  if (!snapshotting_ && size_ + static_cast<int64_t>(batch_.size()) > nextTry_) {
    // A copy of the records now; the batch above is in it too, and goes to
    // the old journal and the new one alike.
    snapshotting_ = true;
    carried_.clear();
    auto copy = std::make_shared<const std::map<int64_t, Job>>(jobs);
    if (snapper_.joinable()) snapper_.join();
    snapper_ = std::jthread([this, copy, nextId] { snapshotInBackground(copy, nextId); });
  }
  return {};
}

Status JournalJobFile::commit() {
  UniqueFd oldSnapshot;
  std::lock_guard lock(appendMu_);
  if (whole_) {
    whole_ = false;
    return switchToLocked(*wholeId_, {}, oldSnapshot);
  }
  if (batch_.empty()) return {};
  if (!fd_.valid()) return Error("the job journal is not open");
  Status st = writeAll(fd_.get(), batch_, journalPath_);
  if (st) step("append written");
  if (st && ::fdatasync(fd_.get()) != 0) st = Error::fromErrno(errno, "sync " + journalPath_);
  if (st) step("append synced");
  if (!st) {
    // The journal may now end in part of a record, or hold records the
    // disk may or may not keep: the next save replaces it whole.
    (void)::ftruncate(fd_.get(), size_);
    broken_ = true;
    return st;
  }
  size_ += static_cast<int64_t>(batch_.size());
  if (snapshotting_) carried_ += batch_;
  return st;
}

void JournalJobFile::snapshotInBackground(std::shared_ptr<const std::map<int64_t, Job>> jobs, int64_t nextId) {
  auto id = writeSnapshot(*jobs, nextId);
  jobs.reset();
  UniqueFd oldSnapshot;
  Status st = id.ok() ? Status() : Status(id.error());
  {
    std::lock_guard lock(appendMu_);
    if (st && !broken_) st = switchToLocked(*id, carried_, oldSnapshot);
    if (!st || broken_) {
      ::unlink(snapTmp_.c_str());
      nextTry_ = size_ + std::max<int64_t>(opts_.snapshotGap, snapBytes_);  // try again later
    }
    snapshotting_ = false;
    carried_.clear();
  }
  if (!st) log::warn("job store snapshot not written", {log::Attr(st.error())});
}

Status JournalJobFile::settle(const std::map<int64_t, Job>& jobs, int64_t nextId) {
  if (snapper_.joinable()) snapper_.join();
  {
    std::lock_guard lock(appendMu_);
    if (!broken_ && size_ == headerSize_) return {};  // nothing saved since the snapshot
  }
  auto id = writeSnapshot(jobs, nextId);
  if (!id) {
    std::lock_guard lock(appendMu_);
    broken_ = true;
    return id.error();
  }
  UniqueFd oldSnapshot;
  std::lock_guard lock(appendMu_);
  return switchToLocked(*id, {}, oldSnapshot);
}

}  // namespace

std::unique_ptr<JobFile> journalJobFile(std::string dir, JournalOptions opts) {
  return std::make_unique<JournalJobFile>(std::move(dir), std::move(opts));
}

}  // namespace tp
