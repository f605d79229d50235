// How the store's jobs reach the disk: the one seam between the store's
// records and their file.
//
// The store passes the whole state and what changed since the last
// successful save, so that an implementation can rewrite jobs.json whole
// (wholeJobFile) or append the changes to a journal and rewrite the
// snapshot only now and then (journalJobFile, the one the store uses), or
// keep nothing at all (memoryJobFile, for fuzzing).
//
// Internal to the store unit, its tests and the fuzz targets (through
// Store::Options::file). Not thread-safe: the store calls it under its
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/job.h"

namespace tp {

class JobFile {
 public:
  // The stored state as read, jobs by id (of several records with the
  // same id, the last one read). nextId is as written (0 when missing).
  struct Loaded {
    int64_t nextId = 0;
    std::map<int64_t, Job> jobs;
    bool found = false;  // whether any stored state was there to read
    // Whether the store should call settle once it has recovered the jobs
    // (the files hold more than a snapshot).
    bool settle = false;
  };

  // What changed since the last successful save: ids of jobs that were
  // added or changed, and ids of jobs that were removed.
  struct Changes {
    const std::set<int64_t>& written;
    const std::set<int64_t>& removed;
  };

  virtual ~JobFile() = default;

  // Reads the stored state. No file yet: an empty state. Any other read
  // failure is returned as it is; text that does not parse gives
  // "jobs.json: <parser's error>".
  virtual Result<Loaded> load() = 0;

  // A save in two steps, so that the costly wait for the disk happens
  // without the store's lock and one wait can serve several changes:
  // write takes the state (`jobs` in id order, nextId) and needs the
  // records only while it runs; commit then makes that state durable. On
  // success the disk holds exactly the written state; when either step
  // fails it holds the state of the last successful save. One save at a
  // time: write, then commit, before the next write.
  virtual Status write(const std::map<int64_t, Job>& jobs, int64_t nextId, const Changes& changes) = 0;
  virtual Status commit() = 0;

  // Writes the whole state so that it alone is on the disk (for a journal:
  // a fresh snapshot and an empty journal). Called at open when load asked
  // for it and at a clean stop, with no save under way.
  // A file that is always whole has nothing to do.
  virtual Status settle(const std::map<int64_t, Job>& /*jobs*/, int64_t /*nextId*/) { return {}; }

  // write and commit in one call.
  Status save(const std::map<int64_t, Job>& jobs, int64_t nextId, const Changes& changes) {
    Status st = write(jobs, nextId, changes);
    return st ? commit() : st;
  }
};

// jobs.json in dir, rewritten whole on every save: written to
// jobs.json.tmp (mode 0600) in large chunks straight from the records
// (write), then fsynced, renamed over jobs.json, and the folder fsynced
// (commit), so that a crash leaves the old or the new file, never an empty
// or partial one.
std::unique_ptr<JobFile> wholeJobFile(std::string dir);

// A store file with nothing on a disk, for the fuzz targets, which open a
// fresh store for every input (Store::Options::file): load finds no jobs,
// a save encodes the changed records as the journal would (so that every
// job an input makes goes through the encoder) and keeps nothing, and a
// save never fails. The product never uses it.
std::unique_ptr<JobFile> memoryJobFile();

}  // namespace tp
