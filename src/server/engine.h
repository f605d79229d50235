// The release engine: releasing a person's held documents at a machine,
// sending them, following them until they print, moving them off a machine
// that stopped, deleting them, the direct queues' sends and the expiry
// sweep. One file per aspect: policy.cpp (allowance, colour and sides, what
// fits a machine), release.cpp (release and the lists of a person's jobs),
// send.cpp (sending one job), direct.cpp (direct queues), follow.cpp
// (following sent jobs), redirect.cpp (moves), cancel.cpp, sweep.cpp.
//
// Design note: the engine's states and locks
//
//   A job goes "held"/"failed" -> "sending" (sendJob) -> "sent" (tracked)
//   or "delivered" (a machine that cannot report) or "failed"; a followed
//   job goes "sent" <-> "stalled" and ends "printed" or "failed". A move
//   takes "held"/"failed" jobs like a release, and "sent"/"stalled" ones
//   only after their first machine confirmed it stopped them. Every change
//   is one Store::update whose change function checks the job's current
//   state first and moves it with Job::moveTo, so that a job changed
//   meanwhile by another path (cancelled, expired, moved, released from
//   another screen) is never revived and never sent twice: a send claims
//   its job inside that change, only from the states its caller read
//   (SendFrom).
//
//   Snapshots: each operation takes the configuration once, at its start,
//   and passes that snapshot down to every check it makes.
//
//   The per-person lock (Server::lockPerson) is the outermost lock: a
//   release, a move or a direct queue's send holds it across the allowance
//   check, store changes and sends, so that two of them never spend one
//   allowance twice. Nothing else is held while a printer is asked.
//   Follow-ups take no lock between rounds; they run on the shared
//   scheduler (one timer thread and a pool), not on a thread each.
//
// Threads: every public member may be called from any thread. release,
// redirect and sendJob block on printers (minutes, at worst): call them
// from a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "config/config.h"
#include "server/records.h"

namespace tp {

class Server;
struct Job;
struct Session;

// The engine's timings and limits; the defaults are the system's.
struct EngineSettings {
  Duration watch = std::chrono::seconds(5);               // between checks of a sent job
  Duration watchFor = std::chrono::hours(2);              // how long a sent job is followed
  Duration sendWithin = std::chrono::minutes(10);         // one send to a printer
  Duration askWithin = std::chrono::seconds(15);          // one job-state question
  Duration cancelWithin = std::chrono::seconds(20);       // cancel-and-confirm of a move
  Duration confirmEvery = std::chrono::milliseconds(500); // asks while confirming
  Duration sweepEvery = std::chrono::minutes(5);          // expiry sweep period
  Duration keepFinished = std::chrono::hours(24 * 30);    // finished jobs kept
  // Follow-up questions in flight to one machine at most; a round that
  // finds them taken waits for the next one, so that a machine that stops
  // answering ties up a few workers, not the scheduler's whole pool.
  int asksPerMachine = 4;
};

// The states a send may take its job from; checked inside the store change
// that claims the job, against the job as it is then.
class SendFrom {
 public:
  // "held" or "failed": a release, or the move of a waiting job.
  static SendFrom waiting();
  // "held" only: a direct queue's send, which never takes a job its owner
  // has released (or deleted) meanwhile.
  static SendFrom heldOnly();
  // "sent" or "stalled" at this printer under this remote id: the move of
  // a job whose first printer stopped it (or cannot be asked).
  static SendFrom placedAt(std::string printer, int64_t remoteId);

  bool allows(const Job& j) const;

 private:
  enum class Kind { waiting, heldOnly, placed };
  Kind kind_ = Kind::waiting;
  std::string printer_;
  int64_t remoteId_ = 0;
};

class ReleaseEngine {
 public:
  // Built by the Server it belongs to (and only by it).
  ReleaseEngine(Server& hub, EngineSettings settings);
  // Waits for the sweep.
  ~ReleaseEngine();
  ReleaseEngine(const ReleaseEngine&) = delete;
  ReleaseEngine& operator=(const ReleaseEngine&) = delete;

  // Starts the background work of a run: follows again the jobs a restart
  // left "sent" or "stalled" at a configured printer that can report, and
  // starts the expiry sweep (sweepOnce at once, then every sweepEvery,
  // until the stop signal). Call once at start-up.
  void start();

  // ---- release (the panel API calls these) --------------------------------

  // Releases the person's documents `ids` at machine `printer`, in this
  // order of checks: the machine ("unknown printer %q"), the person's right
  // there (notAllowedHere), the person's lock, the documents (ownedJobs),
  // the page allowance over the held and failed ones (QuotaError), a fresh
  // status (PrinterFault with alternates). Then each document in request
  // order: held or failed ones are sent, others get "already sent". One
  // result per document, in request order; an id repeated in the request
  // counts once.
  Result<std::vector<ReleaseResult>> Release(const Session& s, const std::vector<int64_t>& ids,
                                             const std::string& printer, ReleaseOpts opts);
  // Moves the person's documents to machine `printer`. Checks as release
  // (a fault gives no alternates); the allowance counts held and failed
  // documents only. Held and failed documents are sent ("moved"); sent and
  // stalled ones are first cancelled on their machine and moved only once
  // it confirms they stopped, all within cancelWithin; `reprint` allows
  // printing again what may have printed already.
  Result<std::vector<RedirectResult>> Redirect(const Session& s, const std::vector<int64_t>& ids,
                                               const std::string& printer, bool reprint, ReleaseOpts opts);
  // Deletes the person's held and failed documents ("cancelled"); others get
  // "already sent to a printer". Does not take the person's lock.
  Result<std::vector<ReleaseResult>> Cancel(const Session& s, const std::vector<int64_t>& ids);

  // Ids of the person's "held" and "failed" jobs, newest first.
  std::vector<int64_t> releasable(const ConfigPtr& c, const Session& s);
  // A store filter keeping the person's jobs that are "held", "failed",
  // "stalled", "sent" or "sending". Takes no lock when it runs (it may run
  // under the store's lock); one list call at a time per filter object.
  static std::function<bool(const Job&)> waiting(const ConfigPtr& c, const Session& s);
  // Copies of the person's jobs in the order of ids, each id once (the
  // first time it is named). Errors: "document %d not found" (missing, or
  // someone else's), "choose at least one document".
  Result<std::vector<Job>> ownedJobs(const ConfigPtr& c, const Session& s, const std::vector<int64_t>& ids);
  // Machines offered instead of `printer` for these jobs: its configured
  // alternates, in order, that exist, where the person may release, that
  // are not in a fault or offline (last known status) and on which every
  // job fits. Empty when none, or when printer is not configured.
  // directory: what the directory says of a person the configuration does
  // not know.
  std::vector<Alternate> alternates(const ConfigPtr& c, const std::string& printer, const std::string& username,
                                    const std::vector<Job>& jobs, const DirectoryFacts* directory = nullptr);

  // ---- policy -----------------------------------------------------------

  // What the person's account allows now (remaining = allowance minus
  // localUsage, at least 0; absent without an allowance).
  Policy policyFor(const ConfigPtr& c, const std::string& username);
  // Pages this server sent for the person since 3 minutes before the
  // configuration in force was first seen: jobs "sending", "sent" and
  // "stalled", and "printed" or "delivered" ones that finished in that
  // window; pages times copies (at least 1).
  int64_t localUsage(const ConfigPtr& c, const std::string& username);
  // The colour mode and sides to send with. Errors: "%s can't be switched
  // to black and white on %s" (black and white asked, colour allowed) and
  // "%s can't be switched to black and white on %s, and colour printing
  // isn't on for your account; use another printer", for a colour machine
  // reached by raw socket.
  static Result<JobSettings> jobSettings(ReleaseOpts opts, const Policy& policy, const PrinterCfg& machine,
                                         const Job& job);
  // Whether the document fits the machine: its make family, else its
  // format. Errors: "%s was prepared for a different make of machine",
  // "%s can't print on %s (%s)".
  static Status canPrintOn(const PrinterCfg& machine, const Job& job);

  // ---- sending and following ----------------------------------------------

  // Sends one job to the machine with the history verb ("released",
  // "moved", "printed again", "printed directly") and `by` as the person
  // named; empty colour or sides keep the job's own. The job is claimed
  // ("sending") in one store change, and only when it is in a state `from`
  // allows; otherwise nothing is sent and the result carries the job's
  // state and "can't be sent now". Blocks until the machine took it (up to
  // sendWithin). A tracked job is then followed in the background; a job
  // the machine cannot report on ends "delivered" and loses its document
  // at once.
  ReleaseResult sendJob(int64_t id, const std::string& by, const std::string& verb, const std::string& colour,
                        const PrinterCfg& machine, const std::string& sides,
                        const SendFrom& from = SendFrom::waiting());
  // Marks a job being sent or followed "failed" with message (error and
  // history); the document stays. Always {id, "failed", message}.
  ReleaseResult markFailed(int64_t id, const std::string& message);
  // Follows a job the machine accepted as remoteId: every `watch` for up to
  // `watchFor`, on the shared scheduler. Ends when the job leaves "sent" or
  // "stalled", is sent anew (another machine or remote id), leaves the
  // store, or at the stop signal.
  void follow(int64_t id, const PrinterCfg& machine, int64_t remoteId);
  // Follow-ups running now (for tests and measurements).
  size_t following() const { return following_.load(); }

  // Sends a job that arrived on a direct queue (and is now "held") to the
  // queue's printer in the background, under the owner's policy and lock
  // like a release ("printed directly"). A job the policy refuses stays
  // held with the reason (error and "held: " history entry); a job its
  // owner released or deleted meanwhile is left alone.
  void sendDirect(int64_t jobId, const PrinterCfg& printer);

  // ---- sweep --------------------------------------------------------------

  // One sweep: jobs whose hold time passed hold_hours expire, final jobs
  // older than keepFinished go. Logs "expired held documents" with count
  // when any expired. Returns the ids expired.
  std::vector<int64_t> sweepOnce();

  const EngineSettings& settings() const { return set_; }

 private:
  struct Follow;
  void followRound(const std::shared_ptr<Follow>& f);
  void scheduleFollow(const std::shared_ptr<Follow>& f);
  // Follows again the "sent" and "stalled" jobs found in the store.
  void resumeFollowUps();
  // The direct send itself, on the scheduler.
  void sendDirectNow(int64_t id, const PrinterCfg& printer);
  // Holds a direct queue's job back with the reason, if it is still held.
  void holdBack(int64_t id, const std::string& why);
  // One sent or stalled job of a move: cancel on its first machine, confirm,
  // move.
  RedirectResult moveSent(const ConfigPtr& c, const Job& job, const std::string& username, bool reprint,
                          const JobSettings& settings, const PrinterCfg& target);
  // Jobs a move is taking off their first machine: their follow-up leaves
  // them alone meanwhile (a cancel the move asked for is not the machine
  // stopping the job).
  bool isMoving(int64_t id);
  void setMoving(int64_t id, bool on);
  // Takes one of a machine's follow-up question slots; false when all are
  // taken. askDone gives it back.
  bool tryAsk(const std::string& printerId);
  void askDone(const std::string& printerId);
  // The allowance over held and failed jobs.
  static Status checkAllowance(const Policy& policy, const std::vector<Job>& jobs);

  Server& hub_;
  const EngineSettings set_;

  std::mutex movingMu_;
  std::set<int64_t> moving_;

  std::mutex askingMu_;
  std::map<std::string, int> asking_;  // follow-up questions in flight per machine

  std::atomic<size_t> following_{0};
  std::jthread sweeper_;
};

}  // namespace tp
