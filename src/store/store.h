// The job store: every print job the server holds, in memory and in the
// spool folder (a snapshot, jobs.json, and a journal of the changes saved
// since, jobs.journal: store/journal.h), with each job's document in
// <spool>/docs/<id>.prn.
//
// Design note
//
//   The store owns the job records. Callers get copies (get, list, update)
//   and change a stored job only through update, whose change function
//   runs under the store's one lock. Every change (create, update, sweep)
//   is on disk when the call returns without error. A failed save keeps
//   the change in memory; the next successful save writes it.
//
//   Saving. A save does not rewrite jobs.json. Under the lock it encodes
//   the records of the jobs changed or removed since the last successful
//   save, so the disk always gets a consistent state; outside it they are
//   appended to jobs.journal with one write and one fdatasync (after a
//   sync of the docs folder when new documents were made), so a change
//   costs the size of its record, however many jobs are stored. A
//   background thread folds the journal into a fresh jobs.json now and
//   then. A whole snapshot is written instead at open (when the files
//   hold more than a snapshot), at a clean stop, and by the first save of
//   a new spool or the save after a failed append (under the lock, in
//   place of the append).
//   Saves run one at a time, and a save writes every change made before
//   it began: changes that arrive while one save waits for the disk are
//   all written by the next one, so many clients at once share the cost
//   of a save (group commit).
//
//   Locking. One mutex guards the job map, the next id and every field of
//   every stored job. A second one lets one save run at a time; it is
//   always taken before the first. Document bytes are written (writeDoc)
//   and documents deleted (dropDoc, the end of sweep) outside it: only the
//   look-up of a document's path takes it. Change and filter functions run
//   under it and must not call back into the store (that would deadlock).
//
//   The job states and the moves between them are in job.h.
//
// Every member may be called from any thread. Nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/result.h"
#include "store/disk_faults.h"
#include "store/job.h"

namespace tp {

class JobFile;

// A copy of a stored job with the outcome of the call that returned it
// (the job is in the store even when status is an error).
struct JobResult {
  Job job;
  Status status;
};

// How many bytes writeDoc wrote, with its outcome: the document's bytes
// taken from the reader (written), what the file grew by on the disk
// (stored: more than written for a sealed document) and the document's
// clear size now (document).
struct WriteResult {
  int64_t written = 0;
  int64_t stored = 0;
  int64_t document = 0;  // the clear bytes of the whole document after the call
  Status status;
};

// The path of the first-page preview kept beside a document: the
// document's path with ".png" in place of its ".prn". The store deletes it
// with its document.
std::string previewPathOf(std::string_view docFile);

class Store {
 public:
  struct Options {
    // The clock for the creation time of new jobs; tp::now when unset.
    std::function<Time()> now;
    // Makes the store's file for a spool folder; the real one (snapshot
    // and journal, journalJobFile) when unset. A seam for tests that need
    // saves to fail on demand.
    std::function<std::unique_ptr<JobFile>(const std::string& dir)> file = nullptr;
    // Whether a new document is written sealed (spool/document.h: with the
    // spool key installed); never when unset. Asked at each new document.
    std::function<bool()> seal = nullptr;
  };

  // Writes the whole state as a fresh snapshot (a clean stop).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Takes a new job into the store: gives it the next id and its document
  // path, sets created to now when it is the zero time and copies to 1
  // when below 1, and saves. status is the save's result. When saving
  // fails the job is taken out of the store again (its id is not given
  // again in this run) and the returned copy only shows what was tried.
  JobResult create(Job job);

  // Like create, without waiting for the disk: the job is written with the
  // next save of any change. For a job whose client is answered only after
  // a later, saved change (a Print-Job is acknowledged once it is held, so
  // its arrival costs one save, not two). After a crash before that save
  // the job is gone, or cancelled by the restart recovery, and its client
  // was never told it was stored.
  Job createUnsaved(Job job);

  // Appends the reader's bytes to the job's document (created with mode
  // 0600 when missing, sealed when Options::seal says so; a document sent
  // in several parts is the parts one after another, a sealed one going on
  // sealed). Copies at most limit + 1 bytes; more than limit gives
  // "document larger than %d MB" (whole MiB of limit, kind Invalid) and
  // the copied bytes stay in the file for the caller to delete. Unknown
  // id: "job not found" (kind NotFound). A read, write or close error is
  // returned with the count written so far. A part that fits the limit
  // is on the disk when the call returns: the file's data is synced (its
  // write-back starts while it streams), and the docs folder's entry of a
  // file this call made is synced before the next save is, so no saved
  // change can refer to a document the disk lacks. beforeSync, when given,
  // runs once the last byte of a part that fits the limit is written and
  // before its data is synced (work that reads the document can overlap
  // the disk's). Runs without the store's lock.
  WriteResult writeDoc(int64_t id, Reader& reader, int64_t limit, const std::function<void()>& beforeSync = {});

  // Runs change on the stored job under the lock, then saves and returns a
  // copy with the save's result. When change returns an error, nothing is
  // saved and the copy is returned with that error; what change did
  // before failing stays in memory and reaches the disk with the next
  // save. The job's id and document path cannot be changed. Unknown id:
  // an empty job and "job not found" (kind NotFound).
  JobResult update(int64_t id, const std::function<Status(Job&)>& change);

  // A copy of the job, or none.
  std::optional<Job> get(int64_t id) const;

  // Copies of the jobs the filter accepts (all when it is empty), highest
  // id first.
  std::vector<Job> list(const std::function<bool(const Job&)>& filter = nullptr) const;

  // Shows every job to fn, highest id first, without copying any: for
  // counting and collecting. fn runs under the store's lock, so it must be
  // quick and must not call the store.
  void forEach(const std::function<void(const Job&)>& fn) const;

  // How many jobs the store holds in each state (states with none left
  // out), from counts kept as jobs change: cheap at any store size.
  std::map<std::string, int64_t, std::less<>> countByState() const;

  // A number that moves with every change to the stored jobs (saved or
  // not). Read without the lock, so that a figure counted from the jobs
  // (a queue's held jobs) can be kept with the version it was counted at
  // and reused, without the lock, while the version has not moved.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // The job's document path, or "" when the job is unknown.
  std::string docFile(int64_t id) const;

  // The document path for an id: <spool>/docs/ and the id padded with
  // zeros to 8 digits (longer ids in full), then ".prn".
  std::string docPath(int64_t id) const;

  // Deletes the job's document and its preview, ignoring any failure;
  // nothing for an unknown job.
  void dropDoc(int64_t id);

  // Expires jobs whose hold time (Job::expiresFrom: "incoming", "held" and
  // "failed" ones since their creation, "sent" and "stalled" ones since
  // their hand-over to the printer) began more than `hold` before now
  // (state "expired", history "deleted: not released in time", document
  // and preview deleted) and removes final jobs created more than `keep`
  // before now (and any document or preview they still have). Saves when anything changed; a
  // save error is only logged (the next save writes the change). Returns
  // the ids it expired, in id order.
  std::vector<int64_t> sweep(Time now, Duration hold, Duration keep);

  // The document bytes of the jobs that are not over (every state but the
  // final ones), all of them and those sent from one host. Kept up to date
  // as jobs change, so asking walks no jobs.
  struct HeldBytes {
    int64_t total = 0;
    int64_t host = 0;
  };
  HeldBytes heldBytes(const std::string& host) const;

  // The spool folder.
  const std::string& dir() const { return dir_; }

 private:
  friend Result<std::unique_ptr<Store>> openStore(const std::string& dir, Options opts);
  Store(std::string dir, std::unique_ptr<JobFile> file, Options opts);

  // Returns once the change numbered seq (or a later one) is on disk,
  // saving when no finished save wrote it yet. When the save fails and
  // `undo` is set, undo runs under the store's lock before any other save
  // can start (so no later save writes what it takes back).
  Status persist(uint64_t seq, const std::function<void()>& undo = nullptr);
  // Takes a new job into the map (mu_ held).
  Job& insertLocked(Job job, Time t);
  // Adds (sign 1) or takes away (sign -1) a stored job's share of the held
  // bytes and of the count of its state (mu_ held): around every change of
  // a stored job.
  void tallyLocked(const Job& j, int sign);

  const std::string dir_;
  const std::string docsDir_;  // <spool>/docs/, the start of every document path
  const std::unique_ptr<JobFile> file_;
  const Options opts_;

  mutable std::mutex mu_;
  std::map<int64_t, Job> jobs_;  // by id: saved in id order, listed in reverse
  std::map<std::string, int64_t, std::less<>> byState_;  // jobs_ counted by state
  int64_t nextId_ = 1;
  // Changed and removed ids since the last successful save.
  std::set<int64_t> written_;
  std::set<int64_t> removed_;
  uint64_t changes_ = 0;  // changes made so far (under mu_)
  std::atomic<uint64_t> version_{0};  // moved under mu_ by every tallyLocked; read without it
  // Bytes of the jobs not over, all and by host (under mu_).
  int64_t heldTotal_ = 0;
  std::unordered_map<std::string, int64_t> heldByHost_;

  std::mutex saveMu_;  // one save at a time; taken before mu_
  uint64_t saved_ = 0;  // changes on disk (under saveMu_)
  // Document files made so far, and how many of them the last sync of the
  // docs folder covered (under saveMu_): a save syncs the folder first
  // when they differ, once for all the jobs of its batch.
  std::atomic<uint64_t> docsMade_{0};
  uint64_t docsSynced_ = 0;

  DiskFaults faults_;
};

// Opens the store of a spool folder: makes <dir>/docs (mode 0700, with
// parents), reads jobs.json and replays the journal that follows it
// (neither there: an empty store), and recovers jobs a restart
// interrupted: "sending" becomes "failed" ("the server restarted while
// sending"), "incoming" becomes "cancelled" ("the document never arrived
// completely") and loses its partial document, and a "held" job
// whose document is missing or short is logged and becomes "failed" with
// an error that says so; no history entries; they are written with the
// next save. Documents in docs that belong to no stored job are deleted
// when their job was never saved (numbered at or above the next id), and
// otherwise moved to <dir>/lost+found (logged with their count: a
// jobs.json moved aside never costs the documents); new ids start above
// the highest document number found. A spool that cannot be written is
// logged, not refused. Errors: the folder cannot be made, jobs.json or
// a journal cannot be read (returned as they are), "jobs.json: <parser's
// error>", or a journal's damaged record ("jobs.journal: damaged record at
// offset N").
Result<std::unique_ptr<Store>> openStore(const std::string& dir, Store::Options opts = {});

}  // namespace tp
