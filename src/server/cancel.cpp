// Deleting a person's waiting documents from the release screen.
#include "auth/auth.h"
#include "server/server.h"
#include "store/store.h"

namespace tp {

Result<std::vector<ReleaseResult>> ReleaseEngine::Cancel(const Session& s, const std::vector<int64_t>& ids) {
  // No person's lock: deleting never waits behind a release that is
  // talking to a printer. The state is checked again inside the change, so
  // a document a release has just taken is left alone.
  auto jobs = ownedJobs(hub_.cfg(), s, ids);
  if (!jobs) return jobs.error();
  std::vector<ReleaseResult> results;
  results.reserve(jobs->size());
  for (const Job& j : *jobs) {
    if (!jobstate::isReleasable(j.state)) {
      results.push_back({j.id, j.state, "already sent to a printer"});
      continue;
    }
    const Time at = hub_.clock();
    std::string nowState;
    JobResult r = hub_.store().update(j.id, [&](Job& job) -> Status {
      if (!jobstate::isReleasable(job.state) || !job.moveTo(jobstate::kCancelled)) {
        nowState = job.state;
        return Error("already sent to a printer");
      }
      job.note("deleted by " + s.username, at);
      return {};
    });
    if (!nowState.empty()) {
      results.push_back({j.id, nowState, "already sent to a printer"});
      continue;
    }
    // Deleted whether or not the change could be saved: the person asked
    // for the document to go.
    hub_.store().dropDoc(j.id);
    results.push_back({j.id, std::string(jobstate::kCancelled), ""});
  }
  return results;
}

}  // namespace tp
