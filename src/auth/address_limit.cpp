/*
 * Keeps the recent event times of each address and judges the limit by how many are left after
 * pruning.
 */
#include "auth/address_limit.h"

#include <algorithm>
#include <iterator>

namespace tp {

namespace {
constexpr size_t kSweepAddressesAbove = 10000;
}  // namespace

void AddressLimit::dropOld(std::vector<Time>& times, Time now) const {
  // Strictly later: a time exactly one window old goes too, just when wait() would reach zero.
  auto keepFrom = std::find_if(times.begin(), times.end(), [&](Time t) { return t > now - window_; });
  times.erase(times.begin(), keepFrom);
}

Duration AddressLimit::wait(const std::string& addr, Time now) {
  auto it = times_.find(addr);
  if (it == times_.end()) return Duration::zero();
  dropOld(it->second, now);
  if (it->second.empty()) {
    times_.erase(it);
    return Duration::zero();
  }
  if (it->second.size() < limit_) return Duration::zero();
  // With a 60 s window and the oldest event 20 s ago, this gives 40 s.
  return it->second.front() + window_ - now;
}

bool AddressLimit::count(const std::string& addr, Time now) {
  if (times_.size() > kSweepAddressesAbove) {
    for (auto it = times_.begin(); it != times_.end();) {
      dropOld(it->second, now);
      it = it->second.empty() ? times_.erase(it) : std::next(it);
    }
  }
  auto& times = times_[addr];
  dropOld(times, now);
  times.push_back(now);
  // Equality reports the crossing once: with a limit of 5, the fifth event gives true, the sixth
  // false.
  return times.size() == limit_;
}

void AddressLimit::uncount(const std::string& addr, Time at) {
  auto it = times_.find(addr);
  if (it == times_.end()) return;
  auto& times = it->second;
  auto t = std::find(times.rbegin(), times.rend(), at);
  // A reverse iterator's base() is one element further on, hence next(t) to erase the match
  // itself.
  if (t != times.rend()) times.erase(std::next(t).base());
  if (times.empty()) times_.erase(it);
}

}  // namespace tp
