#include "server/server.h"

// The destructor needs the complete types of the parts it owns.
#include "server/parts.h"

namespace tp {

Server::Server(ConfigPtr conf, std::stop_token stop) : stop_(std::move(stop)), conf_(std::move(conf)) {
  noteConfig(conf_);
}

Server::~Server() = default;

ConfigPtr Server::cfg() {
  ConfigPtr c;
  {
    std::shared_lock lk(cfgMu_);
    c = conf_;
  }
  noteConfig(c);
  return c;
}

void Server::swapConfig(ConfigPtr next) {
  {
    std::unique_lock lk(cfgMu_);
    conf_ = next;
  }
  noteConfig(next);
}

void Server::noteConfig(const ConfigPtr& c) {
  std::lock_guard lk(quotaMu_);
  if (c.get() != quotaCfg_) {
    quotaCfg_ = c.get();
    quotaHold_ = c;
    quotaSeen_ = clock();
  }
}

Time Server::quotaSeen() {
  std::lock_guard lk(quotaMu_);
  return quotaSeen_;
}

std::mutex& Server::userLock(const std::string& normalisedUser) {
  std::lock_guard lk(userLocksMu_);
  auto& m = userLocks_[normalisedUser];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace tp
