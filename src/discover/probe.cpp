#include <mutex>
#include <thread>

#include "base/stop.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "discover/makers.h"
#include "discover/search.h"

namespace tp {

namespace {

const std::string& firstNonEmpty(std::initializer_list<const std::string*> texts) {
  static const std::string none;
  for (const std::string* t : texts) {
    if (!t->empty()) return *t;
  }
  return none;
}

}  // namespace

std::pair<DiscoveredPrinter, bool> probeHost(std::stop_token st, Prober& prober, const std::string& address) {
  const bool ippOpen = prober.Open(st, address, 631);
  const bool rawOpen = prober.Open(st, address, 9100);
  if (!ippOpen && !rawOpen) return {DiscoveredPrinter{}, false};

  DiscoveredPrinter p;
  p.ip = address;
  p.port9100 = rawOpen;
  p.source = "network";
  IppInfo ipp;
  if (ippOpen) {
    auto [info, found] = prober.IPP(st, address);
    p.ipp = found;
    if (found) ipp = std::move(info);
  }
  auto [snmp, answered] = prober.SNMP(address);
  p.snmp = answered;
  if (!p.ipp && !rawOpen && !snmp.printerMib) return {DiscoveredPrinter{}, false};

  p.name = cleanText(firstNonEmpty({&ipp.makeModel, &snmp.deviceDescr, &snmp.printerName, &snmp.sysName, &address}), 200);
  p.make = makeOf({ipp.makeModel, snmp.deviceDescr, snmp.sysDescr, snmp.printerName});
  p.model = modelOf(firstNonEmpty({&ipp.makeModel, &snmp.printerName, &snmp.deviceDescr, &snmp.sysDescr}));
  p.location = firstNonEmpty({&ipp.location, &snmp.location});
  p.serial = snmp.serial;
  p.colour = ipp.colour || snmp.colorants > 1;
  p.duplex = ipp.duplex;
  p.formats = ipp.formats;
  if (p.ipp) p.uri = ipp.uri;
  else if (rawOpen) p.uri = "socket://" + address + ":9100";
  return {std::move(p), true};
}

std::vector<DiscoveredPrinter> probeNetwork(std::stop_token st, Prober& prober, const std::vector<std::string>& addresses,
                                            std::chrono::milliseconds limit) {
  // The phase's own signal: raised by the caller's or when the limit passes.
  std::stop_source phase;
  std::stop_callback follow(st, [&phase] { phase.request_stop(); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::stop_token probeStop = phase.get_token();

  std::mutex mu;  // guards found
  std::vector<DiscoveredPrinter> found;
  {
    // Raises the phase's signal at the deadline while probes run.
    std::jthread timer([&phase, deadline](std::stop_token own) {
      if (!waitUntilStop(own, deadline)) phase.request_stop();
    });
    // The pool runs kProbesAtOnce probes at a time and the rest in order
    // after them; a probe whose turn comes after the phase ended is skipped.
    WorkerPool pool({.maxThreads = kProbesAtOnce, .idleTimeout = std::chrono::seconds(1)});
    for (const std::string& address : addresses) {
      bool queued = pool.submit([&, address] {
        if (probeStop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return;
        auto [p, ok] = probeHost(probeStop, prober, address);
        if (!ok) return;
        std::lock_guard g(mu);
        found.push_back(std::move(p));
      });
      if (!queued) break;
    }
    pool.stop();  // every probe has run or been skipped
  }
  return found;
}

}  // namespace tp
