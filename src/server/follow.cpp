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

bool isOut(const std::string& s) { return s == jobstate::kSent || s == jobstate::kStalled; }

}  // namespace

struct ReleaseEngine::Follow {
  Follow(ReleaseEngine& e, int64_t id, PrinterCfg machine, int64_t remote)
      : engine(e), id(id), machine(std::move(machine)), remote(remote) {
    engine.following_++;
  }
  ~Follow() { engine.following_--; }
  Follow(const Follow&) = delete;
  Follow& operator=(const Follow&) = delete;

  ReleaseEngine& engine;
  const int64_t id;
  const PrinterCfg machine;
  const int64_t remote;
  std::unique_ptr<Printer> backend;
  Time deadline;

  // Moves the job to state `to` only while it is still this follow-up's:
  // on this machine, under this remote id, sent or stalled. Otherwise it
  // was moved or sent again meanwhile, and the change is dropped. change
  // adds what goes with the move. Returns whether the job moved.
  bool moveTo(std::string_view to, const std::function<void(Job&)>& change) {
    JobResult r = engine.hub_.store().update(id, [&](Job& j) -> Status {
      if (j.printer != machine.id || j.remoteId != remote || !isOut(j.state)) return Error("no longer followed");
      if (Status st = j.moveTo(to); !st) return st;
      change(j);
      return {};
    });
    return r.status.ok();
  }
};

void ReleaseEngine::follow(int64_t id, const PrinterCfg& machine, int64_t remoteId) {
  auto f = std::make_shared<Follow>(*this, id, machine, remoteId);
  f->backend = hub_.backendFor(machine);
  if (!f->backend) return;
  f->deadline = hub_.clock() + set_.watchFor;
  scheduleFollow(f);
}

void ReleaseEngine::resumeFollowUps() {
  const ConfigPtr c = hub_.cfg();
  struct Out {
    int64_t id;
    std::string printer;
    int64_t remote;
  };
  std::vector<Out> out;
  (void)hub_.store().list([&](const Job& j) {
    if (isOut(j.state) && j.remoteId > 0) out.push_back({j.id, j.printer, j.remoteId});
    return false;
  });
  // A printer no longer configured cannot be asked: its jobs expire with
  // the hold time.
  for (const Out& o : out)
    if (const PrinterCfg* p = c->printerById(o.printer)) follow(o.id, *p, o.remote);
}

void ReleaseEngine::scheduleFollow(const std::shared_ptr<Follow>& f) {
  if (hub_.clock() >= f->deadline) return;  // followed long enough: the job stays as it is
  hub_.scheduler().after(set_.watch, [this, f] { followRound(f); });
}

void ReleaseEngine::followRound(const std::shared_ptr<Follow>& f) {
  if (hub_.stopToken().stop_requested()) return;
  auto job = hub_.store().get(f->id);
  if (!job || job->printer != f->machine.id || job->remoteId != f->remote || !isOut(job->state)) return;

  if (!tryAsk(f->machine.id)) {  // the machine has enough questions to answer
    scheduleFollow(f);
    return;
  }
  Result<JobStateInfo> info = Error("not asked");
  {
    auto limit = hub_.scheduler().deadline(hub_.stopToken(), set_.askWithin);
    info = f->backend->JobState(limit.token(), int(f->remote));
  }
  askDone(f->machine.id);
  if (!info) {  // no answer this time: ask again next round
    scheduleFollow(f);
    return;
  }

  const Time at = hub_.clock();
  if (info->state == remotejob::kCanceled || info->state == remotejob::kAborted) {
    // A cancel asked for by a move is not the machine stopping the job:
    // the move decides. Should the move give up, the next round sees it.
    if (isMoving(f->id)) {
      scheduleFollow(f);
      return;
    }
    const std::string msg = fmt::format("the printer stopped the job after {} pages", info->pagesPrinted);
    f->moveTo(jobstate::kFailed, [&](Job& j) {
      j.error = msg;
      j.note(msg, at);
    });
    return;
  }
  if (info->state == remotejob::kCompleted) {
    if (f->moveTo(jobstate::kPrinted, [&](Job& j) {
          j.done = at;
          j.note("printed", at);
        }))
      hub_.store().dropDoc(f->id);
    return;
  }

  // Between "sent" and "stalled" as the printer's last known status says;
  // the table refuses a move to the state the job is already in.
  const bool canPrint = hub_.statusOf(f->machine.id, false).CanPrint();
  if (!canPrint && job->state == jobstate::kSent) {
    f->moveTo(jobstate::kStalled, [&](Job& j) { j.note("waiting: the printer has a fault", at); });
  } else if (canPrint && job->state == jobstate::kStalled) {
    f->moveTo(jobstate::kSent, [&](Job& j) { j.note("the printer is working again", at); });
  }
  scheduleFollow(f);
}

}  // namespace tp
