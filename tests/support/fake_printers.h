// Printer back-ends that only count: every send is recorded with the
// printer it went to, and may be held for a while, so that tests can see
// how often a job reached a printer and make two sends overlap. A tracking
// printer reports every job in `remoteState` until it is cancelled, then
// canceled (7), or keeps every question about a job waiting until the
// asker gives up. Use factory() as the server's back-end factory; set the
// options before.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "forward/printer.h"

namespace tp::test {

class FakePrinters {
 public:
  struct Sent {
    std::string printer;  // configured printer id
    SendJob job;
  };

  // How long each send takes (to let a second send overlap it).
  std::chrono::milliseconds sendTakes{0};
  // Whether the printers can report on jobs (then sends give ids 1, 2, ...).
  bool canTrack = false;
  // The RFC 8011 job state a tracking printer reports (5: processing).
  int remoteState = 5;
  // Whether a question about a job goes unanswered until the asker's stop
  // signal (at most 10 s), then fails: a machine that keeps its askers
  // waiting.
  bool holdQuestions = false;

  // The back-end factory for a Server: every back-end reports here.
  std::function<std::unique_ptr<Printer>(const PrinterCfg&)> factory() {
    return [self = shared()](const PrinterCfg& p) -> std::unique_ptr<Printer> {
      return std::make_unique<Backend>(self, p.id);
    };
  }

  std::vector<Sent> sent() const {
    std::lock_guard lk(state_->mu);
    return state_->sent;
  }
  // The remote ids cancelled, in order.
  std::vector<int> cancelled() const {
    std::lock_guard lk(state_->mu);
    return state_->cancelled;
  }
  // Questions about a job that are waiting for their answer now.
  int waiting() const {
    std::lock_guard lk(state_->mu);
    return state_->waiting;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Sent> sent;
    std::vector<int> cancelled;
    int waiting = 0;
    void changeWaiting(int d) {
      std::lock_guard lk(mu);
      waiting += d;
    }
  };
  struct Shared {
    std::shared_ptr<State> state;
    std::chrono::milliseconds takes;
    bool track;
    int remoteState;
    bool hold;
  };

  class Backend : public Printer {
   public:
    Backend(std::shared_ptr<Shared> s, std::string id) : s_(std::move(s)), id_(std::move(id)) {}
    bool CanTrack() override { return s_->track; }
    Status Cancel(std::stop_token, int remoteId) override {
      std::lock_guard lk(s_->state->mu);
      s_->state->cancelled.push_back(remoteId);
      return {};
    }
    Result<JobStateInfo> JobState(std::stop_token st, int remoteId) override {
      if (s_->hold) {
        s_->state->changeWaiting(1);
        waitUntilStop(st, std::chrono::seconds(10));
        s_->state->changeWaiting(-1);
        return Error("no answer");
      }
      std::lock_guard lk(s_->state->mu);
      const auto& c = s_->state->cancelled;
      if (std::find(c.begin(), c.end(), remoteId) != c.end()) return JobStateInfo{7, 0};
      return JobStateInfo{s_->remoteState, 0};
    }
    Result<int> Send(std::stop_token, const SendJob& job) override {
      std::this_thread::sleep_for(s_->takes);
      std::lock_guard lk(s_->state->mu);
      s_->state->sent.push_back({id_, job});
      return static_cast<int>(s_->state->sent.size());
    }

   private:
    std::shared_ptr<Shared> s_;
    std::string id_;
  };

  std::shared_ptr<Shared> shared() {
    return std::make_shared<Shared>(Shared{state_, sendTakes, canTrack, remoteState, holdQuestions});
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tp::test
