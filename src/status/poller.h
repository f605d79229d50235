// The SNMP status poller: a current PrinterStatus for every configured
// printer.
//
// Design note. The poller keeps `last`, the latest result per printer id,
// under its own read-write lock `mu`. Two writers store into it: the
// background loop (Run), which checks every configured printer once per
// period, and Refresh, which request handlers call to check one printer
// now. Both hold the write lock only to swap in one entry and read the
// previous state; every network check runs outside the lock, and the
// "printer state" log line is written after the lock is released. Status
// takes the read lock. Entries of printers that left the configuration
// stay; nobody asks for them.
//
// One check: an SNMP GET of the three Host Resources values (decodeStatus);
// when the agent gives no usable answer, a TCP connection to the print port
// tells "unknown" (it answers) from "offline" (it does not).
//
// A pass checks the printers of the configuration in force concurrently,
// at most `parallel` at a time (on the poller's worker pool, whose threads
// stay between passes), taking them in configuration order, so that
// machines that do not answer (up to about 6 s each) do not delay the
// others. Each result is stored as soon as its check ends, and its log line
// follows the store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/worker_pool.h"
#include "config/config.h"
#include "status/probe.h"
#include "status/status.h"

namespace tp {

class SNMPPoller : public StatusSource {
 public:
  struct Options {
    Duration every = std::chrono::seconds(15);  // poll period
    int parallel = 64;                          // checks at once in one pass
    std::shared_ptr<StatusProbe> probe;         // default: netProbe()
    std::function<Time()> now;                  // default: tp::now
  };

  // cfg gives the configuration in force at each call.
  explicit SNMPPoller(std::function<ConfigPtr()> cfg);
  SNMPPoller(std::function<ConfigPtr()> cfg, Options opts);

  // The latest result when it was checked less than 5 periods ago (75 s);
  // otherwise "unknown" with no reasons and the zero time. Any thread;
  // never blocks on the network.
  PrinterStatus Status(const std::string& printerID) override;

  // Checks one printer now and stores the result. A printer id that is not
  // in the configuration in force gives "unknown" (zero time) and stores
  // nothing; so does a check ended by the stop signal. Blocks up to about
  // 6 s; call it from a worker thread.
  PrinterStatus Refresh(const std::string& printerID, std::stop_token st = {});
  PrinterStatus refresh(const std::string& printerId, std::stop_token st) override { return Refresh(printerId, st); }

  // The background loop: a pass at once, then one at every tick of the
  // period until the stop signal. A pass that outlasts the period delays
  // the next one; missed ticks are not queued up. Returns within about
  // 100 ms of the stop signal.
  void Run(std::stop_token st);

  // One pass over the configuration in force (what Run does at each tick).
  void pollPass(std::stop_token st);

  // One check of a printer, and its TCP fallback.
  PrinterStatus pollOne(std::stop_token st, const PrinterCfg& p);
  PrinterStatus reachability(std::stop_token st, const PrinterCfg& p);

 private:
  // Stores s for id and writes the "printer state" line when the state
  // changed.
  void store(const std::string& id, const PrinterStatus& s);

  std::function<ConfigPtr()> cfg_;
  Options opts_;

  std::shared_mutex mu_;  // guards last_
  std::map<std::string, PrinterStatus> last_;
  // The threads of a pass's checks; idle threads stay a minute, so that
  // passes every 15 s reuse them.
  WorkerPool pool_{{.maxThreads = 63, .idleTimeout = std::chrono::minutes(1)}};
};

}  // namespace tp
