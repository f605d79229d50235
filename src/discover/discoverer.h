// The printer search as a background task and as the console's discover
// command.
//
// Design note: the Discoverer's timing state
//
//   State: lastRun (when the last search started; zero: never), lastAsk
//   (the last discover_now value acted on) and running (a search is under
//   way), all guarded by mu_ and held only for reads and writes of these
//   three; the search itself, the probes and the posts run outside it.
//
//   Who changes it: maybeRun, on the loop's thread (every tick), starts a
//   search when none is running and one is due (never yet, `every` passed
//   since the last start, or discover_now raised above lastAsk) and marks
//   it; the search's own thread clears running when it ends. lastAsk moves
//   only when a search starts, so a request that arrives while one runs
//   starts the next at the first tick after it ends.
//
//   A search: the installed queues (reported at once as the "installed"
//   phase), then the network (unless network_search is off), merged and
//   reported as the "full" phase. No search while not paired.
//
// Threads: run on one background thread; the search runs on a thread of
// the Discoverer's own and its probes on a pool of their own (never an
// I/O thread). The destructor stops a search under way and waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "discover/printer.h"

namespace tp {

// Where a search looks. Each function is called once per search.
struct SearchSources {
  // The printers installed on this computer, as search records.
  std::function<Result<std::vector<DiscoveredPrinter>>()> installed;
  // The addresses to probe (probeTargets of this computer's interfaces).
  std::function<std::vector<std::string>()> targets;
  std::shared_ptr<Prober> prober;
};

class Discoverer {
 public:
  struct Hooks {
    std::function<bool()> paired;          // a pairing is in force
    std::function<int64_t()> discoverNow;  // the configuration's discover_now
    std::function<bool()> networkSearch;   // the configuration's network_search
    // POSTs a report to the portal (compression allowed) within limit.
    std::function<Status(std::stop_token, Duration limit, const std::string& json)> post;
  };
  struct Options {
    Duration every = std::chrono::minutes(10);        // between searches
    Duration tick = std::chrono::seconds(5);          // how often run checks
    Duration postLimit = std::chrono::seconds(30);    // one report attempt
    int attempts = 5;                                 // report attempts
    Duration attemptWait = std::chrono::seconds(20);  // × the attempt's number
    std::chrono::milliseconds networkLimit = std::chrono::seconds(60);
    std::function<Time()> clock;                      // tp::now when unset
  };

  Discoverer(SearchSources sources, Hooks hooks, Options opts);
  ~Discoverer();
  Discoverer(const Discoverer&) = delete;
  Discoverer& operator=(const Discoverer&) = delete;

  // maybeRun at once and then every tick until st.
  void Run(std::stop_token st);
  // Starts a search on the Discoverer's thread when one is due (see the
  // design note); true when it started one.
  bool maybeRun(std::stop_token st, Time now);
  // One whole search on the calling thread.
  void runOnce(std::stop_token st);
  // The report of one phase: up to `attempts` tries, a failure logged
  // ("printer list not sent to Tarnwey Print; retrying") and followed by a
  // wait of attemptWait × its number or until st; then dropped.
  Status post(std::stop_token st, std::string_view phase, const std::vector<DiscoveredPrinter>& printers);

  bool running() const;

 private:
  SearchSources sources_;
  Hooks hooks_;
  Options opts_;
  mutable std::mutex mu_;
  Time lastRun_;
  int64_t lastAsk_ = 0;
  bool running_ = false;
  std::jthread search_;  // the search under way (or the last one, ended)
};

// The console's discover command: the installed queues (an error printed
// as "Printers installed on this computer could not be listed: %s"), then
// the network (the addresses counted first), merged and printed as a table
// with the number of machines. Never needs pairing and reports nothing.
// With networkSearch off only the installed queues are listed.
Status discoverCommand(std::FILE* out, const SearchSources& sources, bool networkSearch);

}  // namespace tp
