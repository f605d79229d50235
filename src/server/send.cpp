// Sending one job to a machine.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/scheduler.h"
#include "forward/printer.h"
#include "metrics/metrics.h"
#include "server/server.h"
#include "spool/document.h"
#include "store/store.h"

namespace tp {

namespace {

// Whether the document can be sent: there, and (when sealed) every
// segment checked, so that a document that does not decrypt never sends a
// byte. The error says why not.
Status documentSendable(const std::string& path) {
  if (path.empty()) return Error("no document");
  auto doc = openDocument(path);
  if (!doc) return doc.error();
  return (*doc)->check();
}

}  // namespace

SendFrom SendFrom::waiting() { return SendFrom(); }

SendFrom SendFrom::heldOnly() {
  SendFrom f;
  f.kind_ = Kind::heldOnly;
  return f;
}

SendFrom SendFrom::placedAt(std::string printer, int64_t remoteId) {
  SendFrom f;
  f.kind_ = Kind::placed;
  f.printer_ = std::move(printer);
  f.remoteId_ = remoteId;
  return f;
}

bool SendFrom::allows(const Job& j) const {
  switch (kind_) {
    case Kind::waiting:
      return jobstate::isReleasable(j.state);
    case Kind::heldOnly:
      return j.state == jobstate::kHeld;
    case Kind::placed:
      return (j.state == jobstate::kSent || j.state == jobstate::kStalled) && j.printer == printer_ &&
             j.remoteId == remoteId_;
  }
  return false;
}

ReleaseResult ReleaseEngine::sendJob(int64_t id, const std::string& by, const std::string& verb,
                                     const std::string& colour, const PrinterCfg& machine, const std::string& sides,
                                     const SendFrom& from) {
  // 1. The job is claimed ("sending") in one change, or not at all.
  const Time at = hub_.clock();
  std::optional<Error> refused;  // the document does not fit, or the job moved on
  JobResult changed = hub_.store().update(id, [&](Job& j) -> Status {
    if (!from.allows(j)) {
      // Changed by another path since the caller looked (cancelled,
      // expired, released or moved by another request): never send it
      // again, never revive it.
      refused = Error("can't be sent now");
      return *refused;
    }
    if (Status fits = canPrintOn(machine, j); !fits) {
      refused = fits.error();
      return fits.error();
    }
    if (Status moved = j.moveTo(jobstate::kSending); !moved) {
      refused = Error("can't be sent now");
      return moved;
    }
    if (!colour.empty() && colour != j.colourMode) {
      j.colourMode = colour;
      j.note("black and white", at);
    }
    if (!sides.empty() && sides != j.sides) {
      j.sides = sides;
      j.note("2-sided", at);
    }
    j.printer = machine.id;
    j.error.clear();
    j.released = at;
    j.note(fmt::format("{} to {} by {}", verb, machine.name, by), at);
    return {};
  });
  if (refused) return {id, changed.job.state, refused->message()};
  if (!changed.status) {
    if (changed.status.error().is(ErrorKind::NotFound)) return {id, "", changed.status.error().message()};
    // Not saved: nothing is sent, and the job must not stay "sending" in
    // memory, where nothing would ever pick it up again.
    return markFailed(id, changed.status.error().message());
  }
  const Job job = std::move(changed.job);

  // 2. The document must still be there, and decrypt. One that does not
  // is kept for an administrator (a restored spool key may open it).
  if (Status there = documentSendable(job.file); !there) {
    if (!doesNotDecrypt(there.error())) return markFailed(id, "the document is no longer on the server");
    log::error("held document does not decrypt", {{"job", id}, {"path", job.file}, log::Attr(there.error())});
    metrics::documentUndecryptable();
    return markFailed(id, there.error().message());
  }

  // 3. Hand it to the machine.
  std::unique_ptr<Printer> backend = hub_.backendFor(machine);
  if (!backend) return markFailed(id, "the printer did not accept it: no printer back-end");
  SendJob what;
  what.documentPath = job.file;
  what.owner = job.owner;
  what.name = job.name;
  what.format = job.format;
  what.copies = std::max(job.copies, 1);
  what.sides = job.sides;
  what.colourMode = job.colourMode;
  Result<int> sent = Error("not sent");
  {
    auto limit = hub_.scheduler().deadline(hub_.stopToken(), set_.sendWithin);
    sent = backend->Send(limit.token(), what);
  }

  // 4. Refused.
  if (!sent) {
    log::warn("send failed", {{"job", id}, {"printer", machine.id}, log::Attr(sent.error())});
    if (doesNotDecrypt(sent.error())) {
      metrics::documentUndecryptable();
      return markFailed(id, sent.error().message());
    }
    return markFailed(id, "the printer did not accept it: " + sent.error().message());
  }

  // 5. Accepted: followed when the machine can report on it.
  const int64_t remote = *sent;
  const bool tracked = backend->CanTrack() && remote > 0;
  const Time took = hub_.clock();
  (void)hub_.store().update(id, [&](Job& j) -> Status {
    if (Status st = j.moveTo(tracked ? jobstate::kSent : jobstate::kDelivered); !st) return st;
    j.remoteId = remote;
    j.note(tracked ? "accepted by the printer" : "handed to the printer (it can't report when it has printed)", took);
    return {};
  });

  // 6. A delivered job's document goes at once; a tracked one is followed.
  if (!tracked) {
    hub_.store().dropDoc(id);
    return {id, std::string(jobstate::kDelivered), ""};
  }
  follow(id, machine, remote);
  return {id, std::string(jobstate::kSent), ""};
}

ReleaseResult ReleaseEngine::markFailed(int64_t id, const std::string& message) {
  const Time at = hub_.clock();
  (void)hub_.store().update(id, [&](Job& j) -> Status {
    if (Status st = j.moveTo(jobstate::kFailed); !st) return st;
    j.error = message;
    j.note(message, at);
    return {};
  });
  return {id, std::string(jobstate::kFailed), message};
}

}  // namespace tp
