// Releasing a person's documents at a machine, and the lists of their jobs
// the release screen shows.
#include <fmt/format.h>

#include <unordered_set>

#include "auth/auth.h"
#include "base/format.h"
#include "server/owners.h"
#include "server/server.h"
#include "status/status.h"
#include "store/store.h"

namespace tp {

namespace {

// Wider than what can still be released: a job being sent, or already at a machine and not yet
// reported as finished, also counts, so it stays on the person's list until its state moves on.
bool isWaiting(const std::string& s) {
  return s == jobstate::kHeld || s == jobstate::kFailed || s == jobstate::kStalled || s == jobstate::kSent ||
         s == jobstate::kSending;
}

}  // namespace

// A problem with the request as a whole (printer, permission, ownership, allowance, printer state)
// returns an Error before anything is sent. After that, a problem with one document only fills in
// that document's result and the loop goes on.
Result<std::vector<ReleaseResult>> ReleaseEngine::Release(const Session& s, const std::vector<int64_t>& ids,
                                                          const std::string& printer, ReleaseOpts opts) {
  const ConfigPtr c = hub_.cfg();
  const PrinterCfg* found = c->printerById(printer);
  if (!found) return Error(fmt::format("unknown printer {}", quote(printer)), ErrorKind::NotFound);
  const PrinterCfg& machine = *found;
  if (!c->mayRelease(s.username, machine, &s.directory)) return notAllowedHere();

  // Held until the function returns. The jobs are read and the allowance is checked under it, so
  // two releases by the same person can't both pass on the same count.
  auto held = hub_.lockPerson(*c, s.username);
  auto jobs = ownedJobs(c, s, ids);
  if (!jobs) return jobs.error();
  const Policy policy = policyFor(c, s.username);
  if (Status st = checkAllowance(policy, *jobs); !st) return st.error();

  PrinterStatus now = hub_.statusOf(machine.id, true);
  if (!now.CanPrint()) return printerFault({machine.id, now, alternates(c, machine.id, s.username, *jobs, &s.directory)});

  std::vector<ReleaseResult> results;
  results.reserve(jobs->size());
  for (const Job& j : *jobs) {
    // The jobs are copies read before the printer check, which may take seconds. This test only
    // sorts out the plain cases; sendJob gets the id alone and looks at the stored state again
    // when it claims the job.
    if (!jobstate::isReleasable(j.state)) {
      results.push_back({j.id, j.state, "already sent"});
      continue;
    }
    auto settings = jobSettings(opts, policy, machine, j);
    if (!settings) {
      results.push_back({j.id, j.state, settings.error().message()});
      continue;
    }
    results.push_back(sendJob(j.id, s.username, "released", settings->colour, machine, settings->sides));
  }
  return results;
}

std::vector<int64_t> ReleaseEngine::releasable(const ConfigPtr& c, const Session& s) {
  OwnerMatch mine(c, s.username);
  std::vector<int64_t> ids;
  hub_.store().forEach([&](const Job& j) {
    if (jobstate::isReleasable(j.state) && mine.owns(j.owner)) ids.push_back(j.id);
  });
  return ids;
}

// The returned function shares ownership of the matcher, so it stays usable after this call and
// its copies don't each build one. It keeps matching by the configuration given here, even if
// another comes into force.
std::function<bool(const Job&)> ReleaseEngine::waiting(const ConfigPtr& c, const Session& s) {
  auto mine = std::make_shared<const OwnerMatch>(c, s.username);
  return [mine](const Job& j) { return isWaiting(j.state) && mine->owns(j.owner); };
}

// All or nothing: for ids 4, 4, 9 the result is jobs 4 and 9 in that order, but if 9 belongs to
// someone else the whole call fails and 4 is not returned either.
Result<std::vector<Job>> ReleaseEngine::ownedJobs(const ConfigPtr& c, const Session& s,
                                                  const std::vector<int64_t>& ids) {
  OwnerMatch mine(c, s.username);
  std::vector<Job> jobs;
  jobs.reserve(ids.size());
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    // A document named twice is one document: it is sent, moved or
    // deleted once.
    if (!seen.insert(id).second) continue;
    auto j = hub_.store().get(id);
    // Someone else's document is answered exactly like a missing one.
    if (!j || !mine.owns(j->owner)) return Error(fmt::format("document {} not found", id), ErrorKind::NotFound);
    jobs.push_back(std::move(*j));
  }
  // An unknown id has already returned above, so this is reached with nothing only when no ids
  // were given.
  if (jobs.empty()) return Error("choose at least one document", ErrorKind::Invalid);
  return jobs;
}

std::vector<Alternate> ReleaseEngine::alternates(const ConfigPtr& c, const std::string& printer,
                                                 const std::string& username, const std::vector<Job>& jobs,
                                                 const DirectoryFacts* directory) {
  std::vector<Alternate> out;
  const PrinterCfg* from = c->printerById(printer);
  if (!from) return out;
  for (const std::string& id : from->alternates) {
    const PrinterCfg* cand = c->printerById(id);
    if (!cand || !c->mayRelease(username, *cand, directory)) continue;
    // The last known state is enough for a suggestion and avoids a slow check per candidate while
    // the person's lock is held; Release checks afresh when the person picks one.
    PrinterStatus st = hub_.statusOf(cand->id, false);
    if (!st.CanPrint()) continue;
    // A candidate must take every document: with two chosen and one that doesn't fit, the machine
    // is not offered at all.
    bool fits = true;
    for (const Job& j : jobs)
      if (!canPrintOn(*cand, j)) {
        fits = false;
        break;
      }
    if (fits) out.push_back({cand->id, cand->name, cand->location, std::move(st)});
  }
  return out;
}

}  // namespace tp
