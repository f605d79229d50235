#include "api/card_brake.h"

#include <chrono>

namespace tp::api {

namespace {
constexpr Duration kWindow = std::chrono::minutes(1);
// The map is swept when it grows this large, so that addresses that come
// once do not stay forever.
constexpr size_t kSweepAt = 10000;
}  // namespace

void CardBrake::dropOldLocked(std::deque<Time>& times, Time now) {
  while (!times.empty() && times.front() <= now - kWindow) times.pop_front();
}

Duration CardBrake::wait(const std::string& addr, Time now) {
  std::lock_guard lk(mu_);
  auto it = refusals_.find(addr);
  if (it == refusals_.end()) return Duration::zero();
  dropOldLocked(it->second, now);
  if (it->second.empty()) {
    refusals_.erase(it);
    return Duration::zero();
  }
  if (it->second.size() < kCardProbes) return Duration::zero();
  return it->second.front() + kWindow - now;
}

bool CardBrake::refused(const std::string& addr, Time now) {
  std::lock_guard lk(mu_);
  if (refusals_.size() > kSweepAt) {
    for (auto it = refusals_.begin(); it != refusals_.end();) {
      dropOldLocked(it->second, now);
      it = it->second.empty() ? refusals_.erase(it) : std::next(it);
    }
  }
  auto& times = refusals_[addr];
  dropOldLocked(times, now);
  times.push_back(now);
  return times.size() == kCardProbes;
}

}  // namespace tp::api
