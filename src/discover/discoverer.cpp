/*
 * Looks for printers, installed and on the network, either in the background or once for the
 * console. Run calls maybeRun at each tick; that decides under mu_ whether a search is due and
 * starts runOnce on search_, which sends its results through post. The decision and the marking of
 * running_ share one lock, while the sources, hooks and network work run outside it.
 * discoverCommand uses the same kind of sources and the same merge, but prints a table and touches
 * no Discoverer state.
 */
#include "discover/discoverer.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "base/stop.h"
#include "discover/report.h"
#include "discover/search.h"
#include "metrics/metrics.h"

namespace tp {

Discoverer::Discoverer(SearchSources sources, Hooks hooks, Options opts)
    : sources_(std::move(sources)), hooks_(std::move(hooks)), opts_(std::move(opts)), lastRun_(zeroTime()) {
  if (!opts_.clock) opts_.clock = [] { return now(); };
}

// search_ is the last member and so is destroyed first, while the mutex, hooks and sources its
// thread uses still exist.
Discoverer::~Discoverer() = default;  // search_ is stopped and joined

bool Discoverer::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void Discoverer::Run(std::stop_token st) {
  do {
    maybeRun(st, opts_.clock());
    metrics::beat(metrics::Loop::PrinterSearch);
  } while (sleepFor(st, opts_.tick));
}

bool Discoverer::maybeRun(std::stop_token st, Time now) {
  if (!hooks_.paired || !hooks_.paired()) return false;
  const int64_t ask = hooks_.discoverNow ? hooks_.discoverNow() : 0;
  {
    std::lock_guard lk(mu_);
    if (running_) return false;
    // A request counts once: with lastAsk_ at 3, a value of 5 starts a search and the same 5 at
    // the next tick does not.
    const bool asked = ask > 0 && ask > lastAsk_;
    const bool due = isZero(lastRun_) || now - lastRun_ >= opts_.every || asked;
    if (!due) return false;
    lastRun_ = now;
    running_ = true;
    if (asked) lastAsk_ = ask;
  }
  // The previous search has ended (running_ was clear): joining it is quick.
  search_ = std::jthread([this, st](std::stop_token own) {
    // Ends the search when either the caller's token or the thread's own, which the jthread
    // destructor triggers, asks for a stop.
    EitherStop both(st, own);
    runOnce(both.token());
    std::lock_guard lk(mu_);
    running_ = false;
  });
  return true;
}

void Discoverer::runOnce(std::stop_token st) {
  std::vector<DiscoveredPrinter> installed;
  if (sources_.installed) {
    auto list = sources_.installed();
    if (list) installed = std::move(*list);
    else log::warn("could not list the printers installed on this computer", {log::Attr(list.error())});
  }
  if (st.stop_requested()) return;
  (void)post(st, "installed", installed);

  std::vector<DiscoveredPrinter> network;
  const bool search = !hooks_.networkSearch || hooks_.networkSearch();
  if (search && sources_.targets && sources_.prober && !st.stop_requested())
    network = probeNetwork(st, *sources_.prober, sources_.targets(), opts_.networkLimit);
  if (st.stop_requested()) return;
  auto merged = mergeDiscovered(installed, network);
  log::info("printer search finished",
            {{"installed_here", installed.size()}, {"found_on_network", network.size()}, {"total", merged.size()}});
  (void)post(st, "full", merged);
}

Status Discoverer::post(std::stop_token st, std::string_view phase, const std::vector<DiscoveredPrinter>& printers) {
  // Encoded once, so a retry sends the same report with its first time.
  const std::string report = encodeDiscoveryReport(opts_.clock(), phase, printers);
  Status last = Error("printer list not sent");
  for (int n = 1; n <= opts_.attempts; n++) {
    last = hooks_.post ? hooks_.post(st, opts_.postLimit, report) : Status(Error("no portal"));
    if (last) return last;
    log::warn("printer list not sent to Tarnwey Print; retrying", {{"phase", phase}, log::Attr(last.error())});
    // With the defaults the waits grow with the attempt: 20 s, 40 s, 60 s and so on; a stop cuts
    // the wait short and gives up.
    if (!sleepFor(st, opts_.attemptWait * n)) break;
  }
  return last;
}

Status discoverCommand(std::FILE* out, const SearchSources& sources, bool networkSearch) {
  auto say = [out](const std::string& s) { printConsole(out, s); };
  std::vector<DiscoveredPrinter> installed;
  if (sources.installed) {
    auto list = sources.installed();
    if (list) installed = std::move(*list);
    else say("Printers installed on this computer could not be listed: " + list.error().message() + "\n");
  }
  std::vector<DiscoveredPrinter> network;
  if (networkSearch && sources.targets && sources.prober) {
    auto targets = sources.targets();
    say(fmt::format("Searching {} addresses on this computer's network (up to a minute)...\n\n", targets.size()));
    // The empty token can never ask for a stop, so nothing here cancels this search early.
    network = probeNetwork({}, *sources.prober, targets);
  } else {
    say("The network search is off (network_search); listing the printers installed on this computer only.\n\n");
  }
  auto merged = mergeDiscovered(installed, network);
  say(discoveryTable(merged));
  say(fmt::format("\n{} machines found.\n", merged.size()));
  return {};
}

}  // namespace tp
