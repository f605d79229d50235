// The expiry sweep: documents nobody collected in time expire; finished
// jobs are forgotten after the keep period.
#include "base/log.h"
#include "base/stop.h"
#include "server/server.h"
#include "store/store.h"
#include "metrics/metrics.h"

namespace tp {

std::vector<int64_t> ReleaseEngine::sweepOnce() {
  const ConfigPtr c = hub_.cfg();
  std::vector<int64_t> expired = hub_.store().sweep(hub_.clock(), c->holdPeriod(), set_.keepFinished);
  if (!expired.empty()) log::info("expired held documents", {{"count", expired.size()}});
  return expired;
}

void ReleaseEngine::start() {
  if (sweeper_.joinable()) return;
  resumeFollowUps();
  sweeper_ = std::jthread([this] {
    const std::stop_token st = hub_.stopToken();
    do {
      sweepOnce();
      metrics::beat(metrics::Loop::ExpirySweep);
    } while (sleepFor(st, set_.sweepEvery));
  });
}

}  // namespace tp
