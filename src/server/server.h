// The hub: one Server per process holds the configuration in force, the job
// store, sign-in, the printer status source, the printer back-end factory,
// the card links and the stop signal. Every subsystem receives it.
//
// Subsystems are wired through the function-valued fields set at start-up
// (printers, refresh, ...), not by knowing each other.
//
// The release engine is a set of Server operations, one file per aspect:
// policy.cpp (allowance, colour and sides, what fits a machine),
// release.cpp (Release and the lists of a person's jobs), send.cpp (sending
// one job, direct queues), follow.cpp (following sent jobs), redirect.cpp
// (moving jobs to another machine), cancel.cpp, sweep.cpp (expiry).
//
// Design note: the engine's states and locks
//
//   A job goes "held"/"failed" -> "sending" (sendJob) -> "sent" (tracked)
//   or "delivered" (a machine that cannot report) or "failed"; a followed
//   job goes "sent" <-> "stalled" and ends "printed" or "failed". A move
//   takes "held"/"failed" jobs like a release, and "sent"/"stalled" ones
//   only after their first machine confirmed it stopped them. Every change
//   is one Store::update whose change function checks the job's current
//   state first, so that a job changed meanwhile by another path (cancelled
//   from the computer or the screen, expired, moved) is never revived.
//
//   The per-person lock (lockPerson) is the outermost lock: a release or a
//   move holds it across status checks, store changes and sends, so two
//   screens of one person never send the same documents. Nothing else is
//   held while a printer is asked. Follow-ups take no lock between rounds;
//   they run on the shared scheduler (one timer thread and a pool), not on
//   a thread each.
//
// Threads: every public member may be called from any thread. Release,
// Redirect and sendJob block on printers (minutes, at worst): call them
// from a worker thread. The configuration object itself is immutable: a
// reader keeps the pointer it got for as long as it likes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "config/config.h"
#include "server/records.h"

namespace tp {

class Store;
class Auth;
class CardLinks;
class StatusSource;
class Printer;
class Scheduler;
class SpoolQuota;
struct Job;
struct Session;

class Server {
 public:
  Server(ConfigPtr conf, std::stop_token stop);
  // Raises the server's own stop signal, then waits for the sweep and for
  // every running background task (sends and follow-ups end with the
  // signal).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- configuration ----------------------------------------------------

  // The configuration in force (and notes its first sight for the page
  // allowance window).
  ConfigPtr cfg();
  // Puts a new, normalised configuration in force.
  void swapConfig(ConfigPtr next);
  // Records the first sight of a configuration object: the allowances in a
  // configuration are as fresh as the moment it arrived.
  void noteConfig(const ConfigPtr& c);
  // When the configuration last noted was first seen.
  Time quotaSeen();

  // The stop signal of the run; work started from requests ends with it.
  // (Also raised when the Server goes.)
  std::stop_token stopToken() const { return stopSrc_.get_token(); }

  // The lock of one person's releases, keyed by the normalised user name.
  // It is the outermost lock: held for a whole release or move.
  std::mutex& userLock(const std::string& normalisedUser);
  // Takes the person's lock: the key is the normalised user name of the
  // configured person found by userByName (so aliases and user@domain forms
  // share it), or of the name itself for someone not configured. Held until
  // the returned lock goes.
  std::unique_lock<std::mutex> lockPerson(const std::string& username);

  // ---- start-up ---------------------------------------------------------

  // Installs sendDirect (the direct queues' send). Call once at start-up.
  void installEngine();
  // Starts the expiry sweep in the background: sweepLoop until the stop
  // signal. Call once at start-up.
  void startSweep();

  // ---- release (the panel API calls these) --------------------------------

  // Releases the person's documents `ids` at machine `printer`, in this
  // order of checks: the machine ("unknown printer %q"), the person's right
  // there (notAllowedHere), the person's lock, the documents (ownedJobs),
  // the page allowance over the held and failed ones (QuotaError), a fresh
  // status (PrinterFault with alternates). Then each document in request
  // order: held or failed ones are sent, others get "already sent". One
  // result per document, in request order.
  Result<std::vector<ReleaseResult>> Release(const Session& s, const std::vector<int64_t>& ids,
                                             const std::string& printer, ReleaseOpts opts);
  // Ids of the person's "held" and "failed" jobs, newest first.
  std::vector<int64_t> releasable(const Session& s);
  // A store filter keeping the person's jobs that are "held", "failed",
  // "stalled", "sent" or "sending". Takes no lock when it runs (it may run
  // under the store's lock); one list call at a time per filter object.
  std::function<bool(const Job&)> waiting(const Session& s);
  // Copies of the person's jobs in the order of ids. Errors: "document %d
  // not found" (missing, or someone else's), "choose at least one document".
  Result<std::vector<Job>> ownedJobs(const Session& s, const std::vector<int64_t>& ids);
  // Machines offered instead of `printer` for these jobs: its configured
  // alternates, in order, that exist, where the person may release, that
  // are not in a fault or offline (last known status) and on which every
  // job fits. Empty when none, or when printer is not configured.
  // directory: what the directory says of a person the configuration does
  // not know.
  std::vector<Alternate> alternates(const std::string& printer, const std::string& username,
                                    const std::vector<Job>& jobs, const DirectoryFacts* directory = nullptr);

  // ---- policy -----------------------------------------------------------

  // What the person's account allows now (remaining = allowance minus
  // localUsage, at least 0; absent without an allowance).
  Policy policyFor(const std::string& username);
  // Pages this server sent for the person since 3 minutes before the
  // configuration in force was first seen: jobs "sending", "sent" and
  // "stalled", and "printed" or "delivered" ones that finished in that
  // window; pages times copies (at least 1).
  int64_t localUsage(const std::string& username);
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

  // Sends one job (state "held", "failed", "sent" or "stalled") to the
  // machine with the history verb ("released", "moved", "printed again",
  // "printed directly") and `by` as the person named; empty colour or sides
  // keep the job's own. Blocks until the machine took it (up to sendWithin).
  // A tracked job is then followed in the background; a job the machine
  // cannot report on ends "delivered" and loses its document at once.
  ReleaseResult sendJob(int64_t id, const std::string& by, const std::string& verb, const std::string& colour,
                        const PrinterCfg& machine, const std::string& sides);
  // Marks the job "failed" with message (error and history); the document
  // stays. Always {id, "failed", message}.
  ReleaseResult markFailed(int64_t id, const std::string& message);
  // Follows a job the machine accepted as remoteID: every `watch` for up to
  // `watchFor`, on the shared scheduler. Ends when the job leaves "sent" or
  // "stalled", is sent anew (another machine or remote id), leaves the
  // store, or at the stop signal.
  void follow(int64_t id, const PrinterCfg& machine, int64_t remoteID);
  // The machine's status: a fresh check when fresh and refresh is set,
  // otherwise the last known one ("unknown" without a status source).
  PrinterStatus statusOf(const std::string& printerID, bool fresh);

  // ---- redirect, cancel, sweep ------------------------------------------

  // Moves the person's documents to machine `printer`. Checks as Release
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
  // The expiry sweep: sweepOnce at once, then every sweepEvery, until st.
  void sweepLoop(std::stop_token st);
  // One sweep: held and failed jobs older than hold_hours expire, final jobs
  // older than keepFinished go. Logs "expired held documents" with count
  // when any expired. Returns the ids expired.
  std::vector<int64_t> sweepOnce();

  // Follow-ups running now (for tests and measurements).
  size_t following() const { return following_.load(); }
  // The shared scheduler of the server's background tasks.
  Scheduler& scheduler() { return *sched_; }

  // ---- parts ------------------------------------------------------------

  std::shared_ptr<Store> store;
  std::shared_ptr<CardLinks> cards;
  std::shared_ptr<Auth> auth;
  // Where printer states are read; owned elsewhere when supplied from outside.
  std::shared_ptr<StatusSource> status;
  // Forces a fresh check of one printer; empty when the status source was
  // supplied from outside.
  std::function<PrinterStatus(const std::string& printerID)> refresh;
  // The spool's quota for arriving documents; set when the IPP queues are
  // registered at start. None: no quota.
  std::shared_ptr<SpoolQuota> spoolQuota;
  // Makes the back-end for a configured printer.
  std::function<std::unique_ptr<Printer>(const PrinterCfg&)> printers;

  // Sends a job that arrived on a direct queue (and is now "held") to the
  // queue's printer under the owner's policy, in the background; the job
  // stays held with the reason when the policy refuses. Empty: it stays held.
  // installEngine() sets it.
  std::function<void(int64_t jobID, const PrinterCfg& printer)> sendDirect;

  Duration watch = std::chrono::seconds(5);   // between checks of a sent job
  Duration watchFor = std::chrono::hours(2);  // how long a sent job is followed
  Duration sendWithin = std::chrono::minutes(10);    // one send to a printer
  Duration askWithin = std::chrono::seconds(15);     // one job-state question
  Duration cancelWithin = std::chrono::seconds(20);  // cancel-and-confirm of a move
  Duration confirmEvery = std::chrono::milliseconds(500);  // asks while confirming
  Duration sweepEvery = std::chrono::minutes(5);     // expiry sweep period
  // Follow-up questions in flight to one machine at most; a round that
  // finds them taken waits for the next one, so that a machine that stops
  // answering ties up a few workers, not the scheduler's whole pool.
  int asksPerMachine = 4;
  Duration keepFinished = std::chrono::hours(24 * 30);  // finished jobs kept
  std::string tlsAddr;                        // the address HTTPS actually bound
  Time started = now();                       // when the process started
  // The clock of the engine's time rules (follow-up limit, allowance
  // window, expiry, history times); tests drive it.
  std::function<Time()> clock = [] { return now(); };

 private:
  struct Follow;
  void followRound(const std::shared_ptr<Follow>& f);
  void scheduleFollow(const std::shared_ptr<Follow>& f);
  // One sent or stalled job of a move: cancel on its first machine, confirm,
  // move.
  RedirectResult moveSent(const Job& job, const std::string& username, bool reprint, const JobSettings& settings,
                          const PrinterCfg& target);
  // Jobs a move is taking off their first machine: their follow-up leaves
  // them alone meanwhile (a cancel the move asked for is not the machine
  // stopping the job).
  bool isMoving(int64_t id);
  void setMoving(int64_t id, bool on);
  // Takes one of a machine's follow-up question slots; false when all are
  // taken. askDone gives it back.
  bool tryAsk(const std::string& printerID);
  void askDone(const std::string& printerID);
  // Step 5 of a release or move: the allowance over held and failed jobs.
  Status checkAllowance(const Policy& policy, const std::vector<Job>& jobs);

  std::stop_source stopSrc_;
  std::optional<std::stop_callback<std::function<void()>>> stopRelay_;

  std::shared_mutex cfgMu_;
  ConfigPtr conf_;

  std::mutex quotaMu_;
  const Config* quotaCfg_ = nullptr;
  ConfigPtr quotaHold_;  // keeps quotaCfg_ alive so its address is not reused
  Time quotaSeen_ = zeroTime();

  std::mutex userLocksMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> userLocks_;

  std::mutex movingMu_;
  std::set<int64_t> moving_;

  std::mutex askingMu_;
  std::map<std::string, int> asking_;  // follow-up questions in flight per machine

  std::atomic<size_t> following_{0};
  std::unique_ptr<Scheduler> sched_;
  std::jthread sweeper_;
};

}  // namespace tp
