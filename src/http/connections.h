// The places for open connections that the engine's servers share: at most
// `perAddress` from one client (counted by clientKey of base/ip, so an IPv6
// client counts by its /64) and at most `total` in all, so that one client
// cannot hold every place and the process never runs out of descriptors
// for its files and its printers.
//
// Threads: any; one mutex guards the counts.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/result.h"

namespace tp::http {

class ConnectionTable {
 public:
  ConnectionTable(size_t perAddress, size_t total);

  enum class Admit { Yes, AddressFull, Full };
  // Takes a place for a connection from `key`; a refusal takes nothing.
  Admit admit(const std::string& key);
  // Gives back a place that admit() gave.
  void release(const std::string& key);

  size_t open() const;
  size_t total() const { return total_; }
  size_t perAddress() const { return perAddress_; }

 private:
  const size_t perAddress_;
  const size_t total_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> byKey_;  // keys with places only
  size_t open_ = 0;
};

// Raises the soft limit on open descriptors to the hard limit and returns
// the soft limit in force afterwards (unchanged when raising failed).
Result<size_t> raiseDescriptorLimit();

// The soft limit on open descriptors now.
size_t descriptorLimit();

// The total connection cap for a descriptor limit: the limit less a reserve
// for the spool, logs, printers and peers.
size_t connectionCapFor(size_t descriptors);

}  // namespace tp::http
