/*
 * Ties a printer search to this machine: the lambdas read the CUPS queues and interface addresses
 * when called, and a failed queue listing returns its error.
 */
#include "main/search_sources.h"

#include "discover/net_prober.h"
#include "discover/targets.h"
#include "installed/installed.h"

namespace tp {

SearchSources thisComputer() {
  SearchSources s;
  s.installed = []() -> Result<std::vector<DiscoveredPrinter>> {
    auto list = cupsPrinters("", ownAddresses());
    if (!list) return list.error();
    return fromInstalled(*list, lookupHost);
  };
  s.targets = [] { return probeTargets(interfaceAddresses()); };
  s.prober = netProber();
  return s;
}

}  // namespace tp
