/*
 * Keeps a table of the addresses behind the printers' host names, and limits how often a refused
 * address is logged. A background thread repeats lookUpDue(), which picks names under mu_,
 * resolves them without it and takes it again to store each answer; known() just copies from the
 * table.
 */
#include "scan/admission.h"

#include <set>

#include "base/stop.h"

namespace tp {

PrinterAddresses::PrinterAddresses(std::function<ConfigPtr()> cfg, Resolver resolve)
    : cfg_(std::move(cfg)), resolve_(std::move(resolve)) {}

PrinterAddresses::~PrinterAddresses() { stop(); }

void PrinterAddresses::start(std::stop_token stop) {
  // A thread that ended on the outer stop signal is still joinable, so start() does nothing until
  // stop() has joined it.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this, stop](std::stop_token own) {
    EitherStop ends(stop, own);
    do {
      lookUpDue(ends.token());
    } while (sleepFor(ends.token(), kCheckEvery));
  });
}

void PrinterAddresses::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::optional<std::vector<std::string>> PrinterAddresses::known(const std::string& host) const {
  std::lock_guard g(mu_);
  auto it = names_.find(host);
  if (it == names_.end()) return std::nullopt;
  return it->second.addresses;
}

void PrinterAddresses::lookUpDue(std::stop_token stop) {
  ConfigPtr cfg = cfg_();
  std::set<std::string> hosts;
  if (cfg && cfg->scan.allowedFrom.empty()) {
    for (const PrinterCfg& p : cfg->printers) {
      if (!p.snmpHost.empty()) hosts.insert(p.snmpHost);
    }
  }
  std::vector<std::string> unknown, due;
  {
    std::lock_guard g(mu_);
    // With allowed_from set, hosts is empty, so this clears the whole table.
    std::erase_if(names_, [&](const auto& kv) { return !hosts.contains(kv.first); });
    const auto now = Clock::now();
    for (const std::string& h : hosts) {
      auto it = names_.find(h);
      if (it == names_.end() || !it->second.addresses) {
        unknown.push_back(h);
      } else if (now >= it->second.due) {
        due.push_back(h);
      }
    }
  }
  unknown.insert(unknown.end(), due.begin(), due.end());
  for (const std::string& h : unknown) {
    auto answer = resolve_(h, stop);
    // Tested before the answer is stored, so a look-up cut short by the stop is not recorded as a
    // failure.
    if (stop.stop_requested()) return;
    std::lock_guard g(mu_);
    Entry& e = names_[h];
    if (answer) {
      e.addresses = std::move(answer.value());
      e.due = Clock::now() + kRefreshEvery;
      continue;
    }
    // A first look-up that times out leaves an empty list, so the name counts as known from then
    // on. A later time-out keeps the old addresses; they are tried again once 30 seconds have
    // passed, not 5 minutes.
    if (answer.error().is(ErrorKind::NotFound) || !e.addresses) e.addresses.emplace();
    e.due = Clock::now() + kRetryEvery;
  }
}

bool RefusalLog::shouldLog(const std::string& address) {
  const auto now = now_();
  std::lock_guard g(mu_);
  auto it = last_.find(address);
  if (it != last_.end()) {
    // The stored time is left alone here, so steady attempts cannot postpone the next line:
    // refusals at 0, 30 and 61 seconds are logged at 0 and 61.
    if (now - it->second < kEvery) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= kMaxAddresses) {
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kEvery; });
    if (last_.size() >= kMaxAddresses) return false;
  }
  last_.emplace(address, now);
  return true;
}

}  // namespace tp
