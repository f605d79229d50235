// The hub: one Server per process holds the configuration in force, the job
// store, sign-in, the printer status source, the printer back-end factory,
// the card links and the stop signal. Every subsystem receives it.
//
// Subsystems are wired through the function-valued fields set at start-up
// (printers, refresh, ...), not by knowing each other.
//
// Threads: cfg(), swapConfig() and noteConfig() may be called from any
// thread. The configuration object itself is immutable: a reader keeps the
// pointer it got for as long as it likes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/format.h"
#include "config/config.h"

namespace tp {

class Store;
class Auth;
class CardLinks;
class StatusSource;
class Printer;
struct PrinterStatus;

class Server {
 public:
  Server(ConfigPtr conf, std::stop_token stop);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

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
  std::stop_token stopToken() const { return stop_; }

  // The lock of one person's releases, keyed by the normalised user name.
  // It is the outermost lock: held for a whole release or move.
  std::mutex& userLock(const std::string& normalisedUser);

  std::shared_ptr<Store> store;
  std::shared_ptr<CardLinks> cards;
  std::shared_ptr<Auth> auth;
  // Where printer states are read; owned elsewhere when supplied from outside.
  std::shared_ptr<StatusSource> status;
  // Forces a fresh check of one printer; empty when the status source was
  // supplied from outside.
  std::function<PrinterStatus(const std::string& printerID)> refresh;
  // Makes the back-end for a configured printer.
  std::function<std::unique_ptr<Printer>(const PrinterCfg&)> printers;

  // Sends a job that arrived on a direct queue (and is now "held") to the
  // queue's printer under the owner's policy, in the background; the job
  // stays held with the reason when the policy refuses. Empty: it stays held.
  std::function<void(int64_t jobID, const PrinterCfg& printer)> sendDirect;

  Duration watch = std::chrono::seconds(5);   // between checks of a sent job
  Duration watchFor = std::chrono::hours(2);  // how long a sent job is followed
  std::string tlsAddr;                        // the address HTTPS actually bound
  Time started = now();                       // when the process started
  std::function<Time()> clock = [] { return now(); };

 private:
  std::stop_token stop_;

  std::shared_mutex cfgMu_;
  ConfigPtr conf_;

  std::mutex quotaMu_;
  const Config* quotaCfg_ = nullptr;
  ConfigPtr quotaHold_;  // keeps quotaCfg_ alive so its address is not reused
  Time quotaSeen_ = zeroTime();

  std::mutex userLocksMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> userLocks_;
};

}  // namespace tp
