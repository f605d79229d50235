// Sending one job to a machine, and the direct queues' send.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/scheduler.h"
#include "forward/printer.h"
#include "server/server.h"
#include "store/store.h"

namespace tp {

namespace {

// Whether the document file can be opened for reading now.
bool documentThere(const std::string& path) {
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

ReleaseResult Server::sendJob(int64_t id, const std::string& by, const std::string& verb, const std::string& colour,
                              const PrinterCfg& machine, const std::string& sides) {
  // 1. The job becomes "sending" in one change, or not at all.
  const Time at = clock();
  std::optional<Error> refused;  // the document does not fit, or the job moved on
  JobResult changed = store->update(id, [&](Job& j) -> Status {
    if (!jobstate::transitionAllowed(j.state, jobstate::kSending)) {
      // Changed by another path since the caller looked (cancelled,
      // expired, already sending): never revive it.
      refused = Error("can't be sent now");
      return *refused;
    }
    if (Status fits = canPrintOn(machine, j); !fits) {
      refused = fits.error();
      return fits.error();
    }
    if (!colour.empty() && colour != j.colourMode) {
      j.colourMode = colour;
      j.note("black and white", at);
    }
    if (!sides.empty() && sides != j.sides) {
      j.sides = sides;
      j.note("2-sided", at);
    }
    j.state = std::string(jobstate::kSending);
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

  // 2. The document must still be there.
  if (!documentThere(job.file)) return markFailed(id, "the document is no longer on the server");

  // 3. Hand it to the machine.
  std::unique_ptr<Printer> backend = printers ? printers(machine) : nullptr;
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
    auto limit = sched_->deadline(stopToken(), sendWithin);
    sent = backend->send(limit.token(), what);
  }

  // 4. Refused.
  if (!sent) {
    log::warn("send failed", {{"job", id}, {"printer", machine.id}, log::Attr(sent.error())});
    return markFailed(id, "the printer did not accept it: " + sent.error().message());
  }

  // 5. Accepted: followed when the machine can report on it.
  const int64_t remote = *sent;
  const bool tracked = backend->canTrack() && remote > 0;
  const Time took = clock();
  (void)store->update(id, [&](Job& j) -> Status {
    j.remoteId = remote;
    if (tracked) {
      j.state = std::string(jobstate::kSent);
      j.note("accepted by the printer", took);
    } else {
      j.state = std::string(jobstate::kDelivered);
      j.note("handed to the printer (it can't report when it has printed)", took);
    }
    return {};
  });

  // 6. A delivered job's document goes at once; a tracked one is followed.
  if (!tracked) {
    store->dropDoc(id);
    return {id, std::string(jobstate::kDelivered), ""};
  }
  follow(id, machine, remote);
  return {id, std::string(jobstate::kSent), ""};
}

ReleaseResult Server::markFailed(int64_t id, const std::string& message) {
  const Time at = clock();
  (void)store->update(id, [&](Job& j) -> Status {
    j.state = std::string(jobstate::kFailed);
    j.error = message;
    j.note(message, at);
    return {};
  });
  return {id, std::string(jobstate::kFailed), message};
}

void Server::installEngine() {
  sendDirect = [this](int64_t id, const PrinterCfg& printer) {
    auto job = store->get(id);
    if (!job) return;
    Policy policy = policyFor(job->owner);
    auto settings = jobSettings({}, policy, printer, *job);
    std::optional<Error> refused;
    if (!settings) {
      refused = settings.error();
    } else if (policy.remaining) {
      int64_t needed = int64_t(job->pages) * std::max(job->copies, 1);
      if (*policy.remaining < needed) refused = quotaError({*policy.remaining, needed});
    }
    // Held back: the reason goes into the job, which waits for a release.
    auto holdBack = [this, id](const std::string& why) {
      const Time at = clock();
      (void)store->update(id, [&](Job& j) -> Status {
        if (j.state != jobstate::kHeld) return Error("no longer held");
        j.error = why;
        j.note("held: " + why, at);
        return {};
      });
    };
    if (refused) {
      holdBack(refused->message());
      return;
    }
    const std::string owner = job->owner;
    const JobSettings chosen = *settings;
    sched_->submit([this, id, owner, chosen, printer, holdBack] {
      ReleaseResult r = sendJob(id, owner, "printed directly", chosen.colour, printer, chosen.sides);
      // A document that does not fit the queue's printer stays held; say why.
      if (r.state == jobstate::kHeld && !r.error.empty()) holdBack(r.error);
    });
  };
}

}  // namespace tp
