// The hub: one Server per process holds what every unit shares: the
// configuration in force, the job store, sign-in, the card links, the
// printer status source, the printer back-ends, the clock, the stop signal,
// the shared scheduler and the per-person release locks. Every subsystem
// receives it. The hub is built whole from its parts (ServerParts) and
// hands them out; nothing in it is set after it is built.
//
// The release engine (server/engine.h) is built with the hub and lives
// exactly as long as it: engine() is always there.
//
// Threads: every member may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/format.h"
#include "config/config.h"
#include "server/config_in_force.h"
#include "server/engine.h"
#include "server/records.h"

namespace tp {

class Store;
class Auth;
class CardLinks;
class PhoneCodes;
class StatusSource;
class Printer;
class Scheduler;
class SpoolQuota;
struct Job;
struct Session;

// Makes the back-end for a configured printer.
using PrinterFactory = std::function<std::unique_ptr<Printer>(const PrinterCfg&)>;

// What a Server is built from. config and store are required; the others
// may be left empty where a test does without them.
struct ServerParts {
  std::shared_ptr<ConfigInForce> config;
  std::shared_ptr<Store> store;
  std::shared_ptr<Auth> auth;
  std::shared_ptr<CardLinks> cards;
  // Where printer states are read and freshly checked; without one every
  // printer is "unknown".
  std::shared_ptr<StatusSource> status;
  // The printers' back-ends; empty: the system's own (IPP and raw socket).
  PrinterFactory printers;
  // The clock of the time rules (follow-up limit, allowance window,
  // expiry, history times); empty: tp::now. Tests drive it.
  std::function<Time()> clock;
  Time started = now();  // when the process started
  EngineSettings engine;
  // The spool's quota for arriving documents; none: the IPP queues measure
  // one from the disk when they are registered.
  std::shared_ptr<SpoolQuota> spoolQuota;
};

class Server {
 public:
  Server(ServerParts parts, std::stop_token stop);
  // Raises the server's own stop signal, then waits for every background
  // task (sends and follow-ups end with the signal) and the sweep.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- configuration ----------------------------------------------------

  // The configuration in force. An operation takes it once, at its start.
  ConfigPtr cfg() { return config_->cfg(); }
  // Puts a new, normalised configuration in force.
  void swapConfig(ConfigPtr next) { config_->swapConfig(std::move(next)); }
  // When the configuration in force was first seen (the page allowance
  // window starts shortly before it).
  Time quotaSeen() const { return config_->quotaSeen(); }
  // The holder itself, for units that read the configuration on their own
  // (sign-in, the status poller).
  const std::shared_ptr<ConfigInForce>& config() const { return config_; }

  // ---- parts ------------------------------------------------------------

  Store& store() const { return *store_; }
  // Sign-in and card links; null only where a test built the hub without.
  Auth* auth() const { return auth_.get(); }
  CardLinks* cards() const { return cards_.get(); }
  // The codes release screens show for a release from a phone, on the
  // hub's clock. Always there.
  PhoneCodes& phoneCodes() const { return *phoneCodes_; }
  // The printer's status: a fresh check when `fresh` (it may take seconds;
  // ends with the stop signal), otherwise the last known one; "unknown"
  // without a status source.
  PrinterStatus statusOf(const std::string& printerId, bool fresh);
  // The back-end for a configured printer (null when the factory has none).
  std::unique_ptr<Printer> backendFor(const PrinterCfg& printer) const;
  // The time of the engine's and the IPP service's time rules.
  Time clock() const { return clock_ ? clock_() : now(); }
  // When the process started.
  Time started() const { return started_; }

  // The stop signal of the run; work started from requests ends with it.
  // (Also raised when the Server goes.)
  std::stop_token stopToken() const { return stopSrc_.get_token(); }
  // The shared scheduler of the background tasks.
  Scheduler& scheduler() { return *sched_; }

  // The address the HTTPS listener actually bound ("" until it did).
  std::string tlsAddress() const;
  void setTlsAddress(std::string addr);

  // The spool's quota for arriving documents (null: none). Set once, when
  // the IPP queues are registered at start-up, before any request.
  SpoolQuota* spoolQuota() const { return spoolQuota_.get(); }
  void setSpoolQuota(std::shared_ptr<SpoolQuota> quota) { spoolQuota_ = std::move(quota); }

  // ---- per-person release locks -----------------------------------------

  // The lock of one person's releases, keyed by the normalised user name;
  // made on first use and kept for the process.
  std::mutex& userLock(const std::string& normalisedUser);
  // Takes the person's lock: the key is the normalised user name of the
  // person found by userByName in `c` (so aliases and user@domain forms
  // share it), or of the name itself for someone not configured. It is the
  // outermost lock, held for a whole release or move until the returned
  // lock goes.
  std::unique_lock<std::mutex> lockPerson(const Config& c, const std::string& username);

  // ---- the release engine -------------------------------------------------

  ReleaseEngine& engine() { return *engine_; }

 private:
  const std::shared_ptr<ConfigInForce> config_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<Auth> auth_;
  const std::shared_ptr<CardLinks> cards_;
  std::unique_ptr<PhoneCodes> phoneCodes_;
  const std::shared_ptr<StatusSource> status_;
  const PrinterFactory printers_;
  const std::function<Time()> clock_;
  const Time started_;

  std::stop_source stopSrc_;
  std::optional<std::stop_callback<std::function<void()>>> stopRelay_;

  mutable std::mutex tlsMu_;
  std::string tlsAddr_;

  std::mutex userLocksMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> userLocks_;

  std::shared_ptr<SpoolQuota> spoolQuota_;

  std::unique_ptr<Scheduler> sched_;
  std::unique_ptr<ReleaseEngine> engine_;  // last: it uses everything above
};

}  // namespace tp
