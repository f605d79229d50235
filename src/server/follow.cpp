// Following a sent job until its machine reports it printed or stopped.
//
// Each followed job is a chain of rounds on the shared scheduler: a round
// asks the machine once and, unless the job is done with, schedules the
// next round `watch` later. No thread waits between rounds and no lock is
// held across them.
#include <fmt/format.h>

#include "base/scheduler.h"
#include "forward/printer.h"
#include "server/server.h"
#include "status/status.h"
#include "store/store.h"

namespace tp {

namespace {

// RFC 8011 job states.
constexpr int kJobCanceled = 7;
constexpr int kJobAborted = 8;
constexpr int kJobCompleted = 9;

bool isOut(const std::string& s) { return s == jobstate::kSent || s == jobstate::kStalled; }

}  // namespace

struct Server::Follow {
  Follow(Server& s, int64_t id, PrinterCfg machine, int64_t remote)
      : srv(s), id(id), machine(std::move(machine)), remote(remote) {
    srv.following_++;
  }
  ~Follow() { srv.following_--; }
  Follow(const Follow&) = delete;
  Follow& operator=(const Follow&) = delete;

  Server& srv;
  const int64_t id;
  const PrinterCfg machine;
  const int64_t remote;
  std::unique_ptr<Printer> backend;
  Time deadline;

  // Changes the job only while it is still this follow-up's: on this
  // machine, under this remote id, sent or stalled. Otherwise it was moved
  // or sent again meanwhile, and the change is dropped. change returns
  // false when it has nothing to change (nothing is saved then).
  bool update(const std::function<bool(Job&)>& change) {
    JobResult r = srv.store->update(id, [&](Job& j) -> Status {
      if (j.printer != machine.id || j.remoteId != remote || !isOut(j.state)) return Error("no longer followed");
      if (!change(j)) return Error("nothing to change");
      return {};
    });
    return r.status.ok();
  }
};

void Server::follow(int64_t id, const PrinterCfg& machine, int64_t remoteId) {
  auto f = std::make_shared<Follow>(*this, id, machine, remoteId);
  f->backend = printers ? printers(machine) : nullptr;
  if (!f->backend) return;
  f->deadline = clock() + watchFor;
  scheduleFollow(f);
}

void Server::scheduleFollow(const std::shared_ptr<Follow>& f) {
  if (clock() >= f->deadline) return;  // followed long enough: the job stays as it is
  sched_->after(watch, [this, f] { followRound(f); });
}

void Server::followRound(const std::shared_ptr<Follow>& f) {
  if (stopToken().stop_requested()) return;
  auto job = store->get(f->id);
  if (!job || job->printer != f->machine.id || job->remoteId != f->remote || !isOut(job->state)) return;

  if (!tryAsk(f->machine.id)) {  // the machine has enough questions to answer
    scheduleFollow(f);
    return;
  }
  Result<JobStateInfo> info = Error("not asked");
  {
    auto limit = sched_->deadline(stopToken(), askWithin);
    info = f->backend->jobState(limit.token(), int(f->remote));
  }
  askDone(f->machine.id);
  if (!info) {  // no answer this time: ask again next round
    scheduleFollow(f);
    return;
  }

  const Time at = clock();
  if (info->state == kJobCanceled || info->state == kJobAborted) {
    // A cancel asked for by a move is not the machine stopping the job:
    // the move decides. Should the move give up, the next round sees it.
    if (isMoving(f->id)) {
      scheduleFollow(f);
      return;
    }
    const std::string msg = fmt::format("the printer stopped the job after {} pages", info->pagesPrinted);
    f->update([&](Job& j) {
      j.state = std::string(jobstate::kFailed);
      j.error = msg;
      j.note(msg, at);
      return true;
    });
    return;
  }
  if (info->state == kJobCompleted) {
    if (f->update([&](Job& j) {
          j.state = std::string(jobstate::kPrinted);
          j.done = at;
          j.note("printed", at);
          return true;
        }))
      store->dropDoc(f->id);
    return;
  }

  const bool canPrint = statusOf(f->machine.id, false).canPrint();
  if (!canPrint && job->state == jobstate::kSent) {
    f->update([&](Job& j) {
      if (j.state != jobstate::kSent) return false;
      j.state = std::string(jobstate::kStalled);
      j.note("waiting: the printer has a fault", at);
      return true;
    });
  } else if (canPrint && job->state == jobstate::kStalled) {
    f->update([&](Job& j) {
      if (j.state != jobstate::kStalled) return false;
      j.state = std::string(jobstate::kSent);
      j.note("the printer is working again", at);
      return true;
    });
  }
  scheduleFollow(f);
}

}  // namespace tp
