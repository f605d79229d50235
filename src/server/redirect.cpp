// Moving a person's documents to another machine without printing anything
// twice: a document already at a machine is moved only once that machine
// confirms that it stopped it.
#include <fmt/format.h>

#include <thread>

#include "auth/auth.h"
#include "base/format.h"
#include "base/scheduler.h"
#include "base/stop.h"
#include "forward/printer.h"
#include "server/server.h"
#include "status/status.h"
#include "store/store.h"

namespace tp {

namespace {

// Marks a job as being moved for as long as it lives.
class MovingMark {
 public:
  explicit MovingMark(std::function<void(bool)> set) : set_(std::move(set)) { set_(true); }
  ~MovingMark() { set_(false); }
  MovingMark(const MovingMark&) = delete;
  MovingMark& operator=(const MovingMark&) = delete;

 private:
  std::function<void(bool)> set_;
};

}  // namespace

Result<std::vector<RedirectResult>> ReleaseEngine::Redirect(const Session& s, const std::vector<int64_t>& ids,
                                                            const std::string& printer, bool reprint,
                                                            ReleaseOpts opts) {
  const ConfigPtr c = hub_.cfg();
  const PrinterCfg* found = c->printerById(printer);
  if (!found) return Error(fmt::format("unknown printer {}", quote(printer)), ErrorKind::NotFound);
  const PrinterCfg& target = *found;
  if (!c->mayRelease(s.username, target, &s.directory)) return notAllowedHere();

  auto held = hub_.lockPerson(*c, s.username);
  auto jobs = ownedJobs(c, s, ids);
  if (!jobs) return jobs.error();
  // Documents already at a machine were counted when first released.
  const Policy policy = policyFor(c, s.username);
  if (Status st = checkAllowance(policy, *jobs); !st) return st.error();

  PrinterStatus now = hub_.statusOf(target.id, true);
  if (!now.CanPrint()) return printerFault({target.id, now, {}});

  std::vector<RedirectResult> results;
  results.reserve(jobs->size());
  for (const Job& j : *jobs) {
    auto settings = jobSettings(opts, policy, target, j);
    if (!settings) {
      results.push_back({j.id, j.state, settings.error().message(), 0});
      continue;
    }
    if (jobstate::isReleasable(j.state)) {
      ReleaseResult r = sendJob(j.id, s.username, "moved", settings->colour, target, settings->sides);
      results.push_back({r.id, r.state, r.error, 0});
    } else if (j.state == jobstate::kSent || j.state == jobstate::kStalled) {
      results.push_back(moveSent(c, j, s.username, reprint, *settings, target));
    } else {
      results.push_back({j.id, j.state, "can't be moved now", 0});
    }
  }
  return results;
}

RedirectResult ReleaseEngine::moveSent(const ConfigPtr& c, const Job& job, const std::string& username, bool reprint,
                                       const JobSettings& settings, const PrinterCfg& target) {
  PrinterCfg first;
  if (const PrinterCfg* p = c->printerById(job.printer))
    first = *p;
  else
    first.id = job.printer;  // no longer configured: no name, no back-end
  std::unique_ptr<Printer> backend = first.uri.empty() ? nullptr : hub_.backendFor(first);
  // The move takes the job only from where it found it: at the first
  // machine under the same remote id.
  const SendFrom here = SendFrom::placedAt(job.printer, job.remoteId);

  if (!backend || !backend->CanTrack() || job.remoteId == 0) {
    if (!reprint)
      return {job.id, job.state,
              "this printer can't cancel a document it has already received; it may still print there", 0};
    ReleaseResult r = sendJob(job.id, username, "printed again", settings.colour, target, settings.sides, here);
    return {r.id, r.state, r.error, 0};
  }

  const std::string notConfirmed =
      "couldn't confirm it was stopped on " + first.name + "; not moved, so it can't print twice";
  MovingMark mark([this, id = job.id](bool on) { setMoving(id, on); });
  JobStateInfo last;
  {
    // One time limit for the whole exchange with the first machine.
    auto limit = hub_.scheduler().deadline(hub_.stopToken(), set_.cancelWithin);
    const std::stop_token st = limit.token();
    const int remote = int(job.remoteId);
    auto asked = backend->JobState(st, remote);
    if (!asked) return {job.id, job.state, notConfirmed, 0};
    last = *asked;
    if (!remotejob::isFinal(last.state)) {
      if (last.pagesPrinted > 0 && !reprint)
        return {job.id, job.state,
                fmt::format("{} pages already printed on {}", last.pagesPrinted, first.name), last.pagesPrinted};
      if (!backend->Cancel(st, remote)) return {job.id, job.state, notConfirmed, 0};
      // A machine takes a moment to stop: ask until it says the job has
      // ended, within the same limit.
      for (;;) {
        asked = backend->JobState(st, remote);
        if (!asked) return {job.id, job.state, notConfirmed, 0};
        last = *asked;
        if (remotejob::isFinal(last.state)) break;
        if (!sleepFor(st, set_.confirmEvery)) break;
      }
    }
  }

  if (last.state == remotejob::kCanceled || last.state == remotejob::kAborted) {
    const Time at = hub_.clock();
    const std::string entry = fmt::format("cancelled on {} ({} pages printed)", first.name, last.pagesPrinted);
    // The entry only goes to a job still where the move found it.
    (void)hub_.store().update(job.id, [&](Job& j) -> Status {
      if (!here.allows(j)) return Error("changed meanwhile");
      j.note(entry, at);
      return {};
    });
    ReleaseResult r = sendJob(job.id, username, "moved", settings.colour, target, settings.sides, here);
    return {r.id, r.state, r.error, last.pagesPrinted};
  }
  if (last.state == remotejob::kCompleted)
    return {job.id, std::string(jobstate::kPrinted), "it had already printed on " + first.name, 0};
  return {job.id, job.state, "still active on " + first.name + "; not moved", 0};
}

}  // namespace tp
