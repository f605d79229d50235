// The expiry sweep: held and failed documents nobody released in time
// expire; finished jobs are forgotten after the keep period.
#include "base/log.h"
#include "base/stop.h"
#include "server/server.h"
#include "store/store.h"

namespace tp {

std::vector<int64_t> Server::sweepOnce() {
  ConfigPtr c = cfg();
  std::vector<int64_t> expired = store->sweep(clock(), c->holdPeriod(), keepFinished);
  if (!expired.empty()) log::info("expired held documents", {{"count", expired.size()}});
  return expired;
}

void Server::sweepLoop(std::stop_token st) {
  do {
    sweepOnce();
  } while (sleepFor(st, sweepEvery));
}

void Server::startSweep() {
  if (sweeper_.joinable()) return;
  sweeper_ = std::jthread([this] { sweepLoop(stopToken()); });
}

}  // namespace tp
