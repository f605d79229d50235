/*
 * Puts one lock around a per-address limit, so that checks and counts from different threads
 * cannot interleave.
 */
#include "api/card_brake.h"

namespace tp::api {

Duration CardBrake::wait(const std::string& addr, Time now) {
  std::lock_guard lk(mu_);
  return refusals_.wait(addr, now);
}

bool CardBrake::refused(const std::string& addr, Time now) {
  std::lock_guard lk(mu_);
  return refusals_.count(addr, now);
}

}  // namespace tp::api
