// What opening the store does with what a restart left behind: jobs that
// were interrupted, held jobs whose document did not survive, and
// documents that belong to no job.
//
// Internal to the store unit. Called by openStore before the store is
// shared, so no lock is involved.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "store/job.h"

namespace tp::recover {

// Jobs a restart interrupted: "sending" becomes "failed" ("the server
// restarted while sending"); "incoming" becomes "cancelled" ("the document
// never arrived completely") and its partial document is deleted. A "held"
// job whose document is missing or shorter than its recorded bytes is
// logged and becomes "failed" with an error that says so. No history
// entries. The ids of changed jobs are added to `changed`.
void interruptedJobs(std::map<int64_t, Job>& jobs, std::set<int64_t>& changed);

// Sorts the documents in <spool>/docs that belong to no job. A document
// whose number is at or above `recordedNext` while stored records were
// found belongs to a job that never reached the disk (a crash while it
// arrived, before its client was answered): it is deleted. Every other
// one (all of them when no records were found, for instance when an
// operator moved a damaged jobs.json aside) is moved to
// <spool>/lost+found, made when needed, and the count is logged. Returns
// the highest document number seen in docs (0 when none), so that new ids
// start above it.
int64_t strayDocuments(const std::string& spool, const std::map<int64_t, Job>& jobs, int64_t recordedNext,
                       bool recordsFound);

}  // namespace tp::recover
