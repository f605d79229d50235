#include "server/config_in_force.h"

namespace tp {

ConfigInForce::ConfigInForce(ConfigPtr first, std::function<Time()> clock)
    : clock_(std::move(clock)), conf_(std::move(first)) {
  noteConfig(conf_);
}

ConfigPtr ConfigInForce::cfg() {
  ConfigPtr c;
  {
    std::shared_lock lk(cfgMu_);
    c = conf_;
  }
  noteConfig(c);
  return c;
}

void ConfigInForce::swapConfig(ConfigPtr next) {
  {
    std::unique_lock lk(cfgMu_);
    conf_ = next;
  }
  noteConfig(next);
}

void ConfigInForce::noteConfig(const ConfigPtr& c) {
  if (c.get() == noted_.load(std::memory_order_acquire)) return;
  // A configuration not noted before: the time is taken before the lock,
  // so that a slow or test-driven clock never runs under it.
  const Time at = clock_ ? clock_() : now();
  std::lock_guard lk(quotaMu_);
  if (c.get() == quotaCfg_.get()) return;
  quotaCfg_ = c;
  quotaSeen_ = at;
  noted_.store(c.get(), std::memory_order_release);
}

Time ConfigInForce::quotaSeen() const {
  std::lock_guard lk(quotaMu_);
  return quotaSeen_;
}

}  // namespace tp
