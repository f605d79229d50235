#include "store/recover.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"

namespace tp::recover {

namespace {

constexpr mode_t kLostMode = 0700;

// "12345678.prn" and longer: digits, then ".prn" (or another ending: a
// preview's ".png"). Returns the id or -1.
int64_t docId(std::string_view name, std::string_view ext = ".prn") {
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

// Moves a file into the folder without replacing anything there: a name
// already taken gets ".1", ".2", ... added.
bool moveInto(const std::string& from, const std::string& folder, const std::string& name) {
  for (int n = 0; n < 1000; n++) {
    std::string to = joinPath(folder, n == 0 ? name : fmt::format("{}.{}", name, n));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Looks documents up relative to their open folder: a store of many held
// jobs checks every document at open, and a look-up from the folder costs a
// fraction of one that walks the whole path each time.
class DocStat {
 public:
  explicit DocStat(const std::map<int64_t, Job>& jobs) {
    if (jobs.empty()) return;
    const std::string& first = jobs.begin()->second.file;
    const size_t slash = first.rfind('/');
    if (slash == std::string::npos) return;
    folder_ = first.substr(0, slash + 1);
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  DocStat(const DocStat&) = delete;
  DocStat& operator=(const DocStat&) = delete;
  ~DocStat() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool get(const std::string& path, struct stat& st) const {
    if (fd_ >= 0 && path.size() > folder_.size() && path.compare(0, folder_.size(), folder_) == 0 &&
        path.find('/', folder_.size()) == std::string::npos)
      return ::fstatat(fd_, path.c_str() + folder_.size(), &st, 0) == 0;
    return ::stat(path.c_str(), &st) == 0;
  }

 private:
  std::string folder_;
  int fd_ = -1;
};

}  // namespace

void interruptedJobs(std::map<int64_t, Job>& jobs, std::set<int64_t>& changed) {
  const DocStat docs(jobs);
  for (auto& [id, j] : jobs) {
    if (j.state == jobstate::kSending && j.moveTo(jobstate::kFailed)) {
      j.error = "the server restarted while sending";
      changed.insert(id);
    } else if (j.state == jobstate::kIncoming && j.moveTo(jobstate::kCancelled)) {
      j.error = "the document never arrived completely";
      ::unlink(j.file.c_str());
      changed.insert(id);
    } else if (j.state == jobstate::kHeld) {
      struct stat st {};
      const bool present = docs.get(j.file, st);
      if (present && st.st_size >= j.bytes) continue;
      const int64_t found = present ? static_cast<int64_t>(st.st_size) : 0;
      log::warn("held job without its whole document", {{"job", id}, {"bytes", j.bytes}, {"found", found}});
      (void)j.moveTo(jobstate::kFailed);
      j.error = present ? fmt::format("the document on the server is incomplete ({} of {} bytes)", found, j.bytes)
                        : std::string("the document is no longer on the server");
      changed.insert(id);
    }
  }
}

int64_t strayDocuments(const std::string& spool, const std::map<int64_t, Job>& jobs, int64_t recordedNext,
                       bool recordsFound) {
  const std::string docs = joinPath(spool, "docs"), lost = joinPath(spool, "lost+found");
  // The folder's documents by number first, then one walk beside the jobs
  // (both in id order): a spool of many jobs is matched without a look-up
  // in the map per document.
  std::vector<std::pair<int64_t, std::string>> found;
  {
    DirStream d(docs);
    if (!d.get()) return 0;
    while (dirent* e = ::readdir(d.get())) {
      const int64_t id = docId(e->d_name);
      if (id >= 0) found.emplace_back(id, e->d_name);
      // A preview is made again when asked: one without its job goes.
      if (docId(e->d_name, ".png") >= 0 && !jobs.contains(docId(e->d_name, ".png")))
        ::unlinkat(::dirfd(d.get()), e->d_name, 0);
    }
  }
  std::sort(found.begin(), found.end());
  int64_t highest = found.empty() ? 0 : found.back().first;
  int removed = 0, moved = 0, unmoved = 0;
  auto job = jobs.begin();
  for (const auto& [id, name] : found) {
    while (job != jobs.end() && job->first < id) ++job;
    if (job != jobs.end() && job->first == id) continue;
    const char* const entry = name.c_str();
    const std::string path = joinPath(docs, entry);
    if (recordsFound && id >= recordedNext) {
      // Its job was never saved, so nobody was told it was stored; a new
      // job with this id would otherwise append to it.
      if (::unlink(path.c_str()) == 0) removed++;
      continue;
    }
    if (moved == 0 && unmoved == 0) (void)makeDirs(lost, kLostMode);
    if (moveInto(path, lost, entry))
      moved++;
    else
      unmoved++;
  }
  if (removed > 0) log::warn("removed documents without a job", {{"count", removed}});
  if (moved > 0) log::warn("documents without a job moved to lost+found", {{"count", moved}, {"dir", lost}});
  if (unmoved > 0) log::warn("documents without a job left in docs", {{"count", unmoved}});
  return highest;
}

}  // namespace tp::recover
