// A print job as the store keeps it, and the one table of job states.
//
// Design note
//
//   States. A job is created "incoming" while its document arrives, becomes
//   "held" when the document is complete, "sending" while a printer takes
//   it, then "sent" (followed until the printer reports it), "stalled" (the
//   printer has a fault while following), "printed" or "delivered" (the
//   printer cannot report progress). "failed" jobs may be released again;
//   "cancelled" and "expired" end a job that was never printed. "printed",
//   "delivered", "cancelled" and "expired" are final: nothing leaves them,
//   and the store forgets them after the keep period. Only "held" and
//   "failed" jobs may be released.
//
//   Who changes them. The IPP service creates jobs and finishes their
//   arrival; the release engine sends, follows, moves and cancels them; the
//   store itself expires jobs nobody collected in time (sweep: "incoming",
//   "held" and "failed" ones, and "sent" or "stalled" ones whose printer
//   never reported) and, when it opens after a restart, fails jobs that
//   were "sending" and held ones without their whole document, and cancels
//   jobs that were still "incoming". Every change
//   goes through Store::update, under the store's one lock; callers only
//   ever hold copies.
//
//   The full list of allowed moves is kStateRules in job.cpp, and it is the
//   only place that says which move is allowed: every change of a stored
//   job's state goes through Job::moveTo, which checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"

namespace tp {

// The state names: the words written in jobs.json and shown in the API.
namespace jobstate {
inline constexpr std::string_view kIncoming = "incoming";
inline constexpr std::string_view kHeld = "held";
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kStalled = "stalled";
inline constexpr std::string_view kPrinted = "printed";
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kExpired = "expired";

// Whether the name is one of the states above.
bool isKnown(std::string_view state);
// "held" and "failed": a person may release the job at a printer.
bool isReleasable(std::string_view state);
// "printed", "delivered", "cancelled", "expired": the job is over, its
// document is gone, and the sweep removes it after the keep period.
bool isFinal(std::string_view state);
// Whether a job may move from one state to another. An empty `from` stands
// for a job being created (only "incoming" is allowed). A job staying
// "held" (held back again with a new reason) counts as a move.
bool transitionAllowed(std::string_view from, std::string_view to);
// Whether a job in the state counts its hold time from when it was last
// handed to a printer rather than from its creation.
bool holdsFromRelease(std::string_view state);
// Every state name, in the order of the lifecycle.
const std::vector<std::string_view>& all();
}  // namespace jobstate

// The most history entries a job keeps; older ones are dropped.
inline constexpr size_t kMaxHistory = 40;

// One line of a job's history: a sentence shown to people.
struct JobEvent {
  Time at;
  std::string what;

  bool operator==(const JobEvent&) const = default;
};

struct Job {
  int64_t id = 0;           // unique, never reused; given by Store::create
  std::string queue;        // the IPP queue it arrived on
  std::string owner;        // requesting user name as sent ("unknown" when none)
  std::string host;         // address of the computer that sent it
  std::string name;         // document name ("Untitled" when none)
  std::string format;       // document MIME type
  std::string family;       // make family of the queue's driver
  int64_t bytes = 0;        // document bytes received so far
  int pages = 0;            // pages of one copy
  int copies = 0;           // at least 1 once stored
  std::string sides;        // IPP "sides"
  std::string colourMode;   // IPP "print-color-mode"
  std::string state;        // one of the jobstate names
  std::string printer;      // id of the printer it was last sent to
  int64_t remoteId = 0;     // the printer's own job id; 0 when it cannot report
  std::string error;        // why it failed, was cancelled or is held back
  Time created = zeroTime();
  std::optional<Time> released;  // last handed to a printer
  std::optional<Time> done;      // the printer reported it printed
  std::vector<JobEvent> history;  // oldest first, at most kMaxHistory

  std::string file;  // path of the document (not stored in jobs.json)

  // Adds a history entry stamped with the current time (UTC) and keeps the
  // last kMaxHistory entries.
  void note(std::string what);
  // The same with a given time (for a caller that has its own clock).
  void note(std::string what, Time at);

  // Puts the job in state `to` when the table of job states allows the
  // move from its state now (an empty state is a job being created);
  // otherwise leaves it as it is and fails with "can't go from %s to %s"
  // (kind Invalid).
  Status moveTo(std::string_view to);
  // When the hold time of the job started counting, for a state that
  // expires after it: the hand-over to the printer for a job still out at
  // one ("sent", "stalled"), the creation for the others ("incoming",
  // "held", "failed"). None for a state that never expires.
  std::optional<Time> expiresFrom() const;

  bool operator==(const Job&) const = default;
};

}  // namespace tp
