// The direct queues: a job that arrived on one goes at once to the queue's
// printer, under its owner's policy, like a release by its owner.
#include <algorithm>

#include "base/scheduler.h"
#include "server/server.h"
#include "store/store.h"

namespace tp {

void ReleaseEngine::sendDirect(int64_t jobId, const PrinterCfg& printer) {
  hub_.scheduler().submit([this, jobId, printer] { sendDirectNow(jobId, printer); });
}

void ReleaseEngine::sendDirectNow(int64_t id, const PrinterCfg& printer) {
  if (hub_.stopToken().stop_requested()) return;
  const ConfigPtr c = hub_.cfg();
  auto job = hub_.store().get(id);
  if (!job || job->state != jobstate::kHeld) return;
  // The owner's lock, as for a release: the allowance is checked and the
  // job claimed without another release or direct send of the same person
  // spending the same pages in between.
  auto held = hub_.lockPerson(*c, job->owner);
  job = hub_.store().get(id);
  if (!job || job->state != jobstate::kHeld) return;  // released or deleted meanwhile
  const Policy policy = policyFor(c, job->owner);
  auto settings = jobSettings({}, policy, printer, *job);
  if (!settings) return holdBack(id, settings.error().message());
  if (policy.remaining) {
    const int64_t needed = int64_t(job->pages) * std::max(job->copies, 1);
    if (*policy.remaining < needed) return holdBack(id, quotaError({*policy.remaining, needed}).message());
  }
  ReleaseResult r =
      sendJob(id, job->owner, "printed directly", settings->colour, printer, settings->sides, SendFrom::heldOnly());
  // A document that does not fit the queue's printer stays held; say why.
  if (r.state == jobstate::kHeld && !r.error.empty()) holdBack(id, r.error);
}

void ReleaseEngine::holdBack(int64_t id, const std::string& why) {
  const Time at = hub_.clock();
  (void)hub_.store().update(id, [&](Job& j) -> Status {
    if (j.state != jobstate::kHeld) return Error("no longer held");
    if (Status st = j.moveTo(jobstate::kHeld); !st) return st;
    j.error = why;
    j.note("held: " + why, at);
    return {};
  });
}

}  // namespace tp
