#include "server/server.h"

#include <algorithm>

#include "base/scheduler.h"
#include "store/store.h"

// The destructor needs the complete types of the parts it owns.
#include "server/parts.h"

namespace tp {

Server::Server(ConfigPtr conf, std::stop_token stop) : conf_(std::move(conf)) {
  // The server's own signal follows the run's and is also raised when the
  // server goes, so that its background work never outlives it.
  stopRelay_.emplace(std::move(stop), [this] { stopSrc_.request_stop(); });
  sched_ = std::make_unique<Scheduler>(stopSrc_.get_token());
  noteConfig(conf_);
}

Server::~Server() {
  stopRelay_.reset();
  stopSrc_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
  // Waits for running sends and follow-up rounds; they end with the signal.
  sched_.reset();
}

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

std::unique_lock<std::mutex> Server::lockPerson(const std::string& username) {
  ConfigPtr c = cfg();
  const UserCfg* u = c ? c->userByName(username) : nullptr;
  std::string key = normUser(u ? u->username : username);
  return std::unique_lock<std::mutex>(userLock(key));
}

bool Server::isMoving(int64_t id) {
  std::lock_guard lk(movingMu_);
  return moving_.count(id) > 0;
}

bool Server::tryAsk(const std::string& printerId) {
  std::lock_guard lk(askingMu_);
  int& n = asking_[printerId];
  if (n >= std::max(1, asksPerMachine)) return false;
  n++;
  return true;
}

void Server::askDone(const std::string& printerId) {
  std::lock_guard lk(askingMu_);
  auto it = asking_.find(printerId);
  if (it != asking_.end() && --it->second <= 0) asking_.erase(it);
}

void Server::setMoving(int64_t id, bool on) {
  std::lock_guard lk(movingMu_);
  if (on)
    moving_.insert(id);
  else
    moving_.erase(id);
}

}  // namespace tp
