// A per-address brake: after `limit` counted events from one client
// address within a sliding window, the address waits until the oldest of
// them is a window old. Addresses with no recent event are swept out once
// the table holds more than 10,000, so that events from ever new addresses
// cannot grow it without bound.
//
// Not thread-safe: the owner guards it with its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"

namespace tp {

class AddressLimit {
 public:
  explicit AddressLimit(size_t limit, Duration window = std::chrono::minutes(1)) : limit_(limit), window_(window) {}

  // How long the address must wait before it may try again (zero: now).
  Duration wait(const std::string& addr, Time now);
  // Counts one event; true when this one reaches the limit.
  bool count(const std::string& addr, Time now);
  // Takes back one event counted at `at` (an attempt counted in advance
  // that turned out not to be a wrong one).
  void uncount(const std::string& addr, Time at);

  size_t limit() const { return limit_; }

 private:
  // Drops the times not after now - window; the list stays in time order.
  void dropOld(std::vector<Time>& times, Time now) const;

  size_t limit_;
  Duration window_;
  std::unordered_map<std::string, std::vector<Time>> times_;
};

}  // namespace tp
