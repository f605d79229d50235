/*
 * Keeps the last known state of the configured printers and answers from that memory. Run repeats
 * a pass on a fixed beat; pollPass spreads the printers over a few threads, which ask pollOne and
 * hand the answer to store, as Refresh does for a single printer. Status only reads the map under
 * a shared lock, so it does not wait for the network. A result is dropped if a stop has been
 * requested by the time it arrives.
 */
#include "status/poller.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <latch>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "uri/uri.h"
#include "metrics/metrics.h"

namespace tp {

namespace {

using Steady = std::chrono::steady_clock;

constexpr Duration kConnectLimit = std::chrono::seconds(2);
constexpr int kFreshPeriods = 5;

}  // namespace

SNMPPoller::SNMPPoller(std::function<ConfigPtr()> cfg) : SNMPPoller(std::move(cfg), Options{}) {}

SNMPPoller::SNMPPoller(std::function<ConfigPtr()> cfg, Options opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
  if (!opts_.probe) opts_.probe = netProbe();
  if (!opts_.now) opts_.now = [] { return tp::now(); };
  opts_.parallel = std::max(1, opts_.parallel);
}

PrinterStatus SNMPPoller::Status(const std::string& printerID) {
  Time t = opts_.now();
  std::shared_lock lk(mu_);
  auto it = last_.find(printerID);
  // With a period of 10 s, a reading counts for less than 50 s. This also retires a printer
  // dropped from the configuration, whose entry stays in the map.
  if (it == last_.end() || isZero(it->second.checked) || t - it->second.checked >= kFreshPeriods * opts_.every)
    return unknownStatus();
  return it->second;
}

PrinterStatus SNMPPoller::Refresh(const std::string& printerID, std::stop_token st) {
  ConfigPtr cfg = cfg_();
  if (!cfg) return unknownStatus();
  auto p = std::find_if(cfg->printers.begin(), cfg->printers.end(),
                        [&](const PrinterCfg& c) { return c.id == printerID; });
  if (p == cfg->printers.end()) return unknownStatus();
  PrinterStatus s = pollOne(st, *p);
  if (st.stop_requested()) return unknownStatus();
  store(p->id, s);
  return s;
}

void SNMPPoller::Run(std::stop_token st) {
  auto next = Steady::now();  // the first pass at once
  for (;;) {
    if (waitUntilStop(st, next)) return;
    auto fired = next;
    pollPass(st);
    metrics::beat(metrics::Loop::StatusPoller);
    if (st.stop_requested()) return;
    // Ticks missed during a long pass collapse into one that is due now.
    next = fired + opts_.every;
    auto t = Steady::now();
    // With a period of 10 s, a pass due at 0 that ends at 25 gives next = 10, then 20: one pass
    // starts at once and later ones stay on the original beat.
    if (next < t) next += ((t - next) / opts_.every) * opts_.every;
  }
}

void SNMPPoller::pollPass(std::stop_token st) {
  ConfigPtr cfg = cfg_();
  if (!cfg || cfg->printers.empty()) return;
  const std::vector<PrinterCfg>& printers = cfg->printers;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= printers.size() || st.stop_requested()) return;
      PrinterStatus s = pollOne(st, printers[i]);
      // A check cut short by the stop signal says nothing about the printer.
      if (st.stop_requested()) return;
      store(printers[i].id, s);
    }
  };
  // The checks run on the poller's pool, whose threads outlive a pass (their
  // idle limit is longer than the period), and on this thread.
  size_t helpers = std::min(printers.size(), static_cast<size_t>(std::max(1, opts_.parallel))) - 1;
  // With 3 printers and a limit of 8, helpers is 2 and this thread is the third worker.
  std::latch done(static_cast<std::ptrdiff_t>(helpers));
  for (size_t i = 0; i < helpers; i++) {
    if (!pool_.submit([&] {
          work();
          done.count_down();
        })) {
      done.count_down();  // no thread to be had: the ones running share the work
    }
  }
  work();
  // The helpers use this frame's locals by reference, so it must not return before the last has
  // counted down.
  done.wait();
}

PrinterStatus SNMPPoller::pollOne(std::stop_token st, const PrinterCfg& p) {
  std::string host = p.snmpHost;
  if (host.empty()) {
    if (auto u = parsePrinterUri(p.uri)) host = u->host();
  }
  if (host.empty()) return reachability(st, p);
  auto reading = opts_.probe->snmpGet(st, host, p.community);
  if (!reading) return reachability(st, p);
  // A nonzero code or any error bits, even an empty set, get decoded; a printer that answers
  // without them is unknown, but with the time of the check.
  if (reading->deviceStatus != 0 || reading->printerStatus != 0 || reading->errorBits)
    return decodeStatus(reading->deviceStatus, reading->printerStatus, reading->errorBits.value_or(""),
                        opts_.now());
  return unknownStatus(opts_.now());
}

PrinterStatus SNMPPoller::reachability(std::stop_token st, const PrinterCfg& p) {
  auto u = parsePrinterUri(p.uri);
  if (!u) return unknownStatus(opts_.now());
  std::optional<uint16_t> port = u->portOrDefault();
  if (!port) return unknownStatus(opts_.now());
  if (!opts_.probe->tcpOpen(st, u->host(), *port, kConnectLimit)) return PrinterStatus{"offline", {"offline"}, opts_.now()};
  // An open port shows only that something listens there, so the state stays unknown.
  return unknownStatus(opts_.now());
}

void SNMPPoller::store(const std::string& id, const PrinterStatus& s) {
  std::string previous;
  {
    std::unique_lock lk(mu_);
    auto [it, fresh] = last_.try_emplace(id, s);
    if (!fresh) {
      previous = it->second.state;
      it->second = s;
    }
  }
  // Logged after the lock is released, and only on a change; a first reading is compared with an
  // empty string.
  if (s.state != previous)
    log::info("printer state", {{"printer", id}, {"state", s.state}, {"reasons", formatReasons(s.reasons)}});
}

}  // namespace tp
