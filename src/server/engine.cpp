/*
 * Guards the engine's two shared tables, the jobs being moved and the questions in flight per
 * machine, each with its own mutex held only for one look-up or change.
 */
#include "server/engine.h"

#include <algorithm>

#include "server/server.h"

namespace tp {

ReleaseEngine::ReleaseEngine(Server& hub, EngineSettings settings) : hub_(hub), set_(settings) {}

ReleaseEngine::~ReleaseEngine() {
  // The sweep ends with the hub's stop signal, raised before the engine goes.
  if (sweeper_.joinable()) sweeper_.join();
}

bool ReleaseEngine::isMoving(int64_t id) {
  std::lock_guard lk(movingMu_);
  return moving_.count(id) > 0;
}

void ReleaseEngine::setMoving(int64_t id, bool on) {
  std::lock_guard lk(movingMu_);
  if (on)
    moving_.insert(id);
  else
    moving_.erase(id);
}

bool ReleaseEngine::tryAsk(const std::string& printerId) {
  std::lock_guard lk(askingMu_);
  int& n = asking_[printerId];
  // A setting of 0 or less still allows one question, otherwise no job would ever be followed.
  if (n >= std::max(1, set_.asksPerMachine)) return false;
  n++;
  return true;
}

void ReleaseEngine::askDone(const std::string& printerId) {
  std::lock_guard lk(askingMu_);
  auto it = asking_.find(printerId);
  // A machine's entry goes with its last question.
  if (it != asking_.end() && --it->second <= 0) asking_.erase(it);
}

}  // namespace tp
