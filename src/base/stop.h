// The stop signal and waiting on it.
//
// One std::stop_source per run; every background loop is a std::jthread or
// receives the stop_token and ends at its next wake-up after the signal.
// Waiting on the signal goes through waitUntilStop, never through a
// condition variable of one's own; a thread that must end on either of two
// signals (the run's and its owner's) waits on an EitherStop of the two.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/format.h"

namespace tp {

// Blocks until the stop signal is raised on st (true) or, when given, the
// deadline passes or the time d has gone by (false), whichever comes first.
// Returns at once when the signal was raised already. A token that can
// never be stopped with no deadline blocks forever.
bool waitUntilStop(std::stop_token st);
bool waitUntilStop(std::stop_token st, std::chrono::steady_clock::time_point deadline);
bool waitUntilStop(std::stop_token st, Duration d);

// Sleeps for d or until the stop signal, whichever comes first.
// Returns false when the stop signal was raised.
inline bool sleepFor(std::stop_token st, Duration d) { return !waitUntilStop(std::move(st), d); }

// A stop signal raised as soon as either of two others is raised (at once
// when one was raised already). It lives on the stack of the thread that
// uses its token: both links are undone when it goes, and it can be neither
// copied nor moved.
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Relay{&either_}), b_(std::move(b), Relay{&either_}) {}
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;

  std::stop_token token() const { return either_.get_token(); }

 private:
  struct Relay {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::stop_source either_;  // before the links, which point at it
  std::stop_callback<Relay> a_;
  std::stop_callback<Relay> b_;
};

}  // namespace tp
