// The stop signal and waiting on it.
//
// One std::stop_source per run; every background loop is a std::jthread or
// receives the stop_token and ends at its next wake-up after the signal.
// Waiting on the signal goes through waitUntilStop, never through a
// condition variable of one's own.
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

}  // namespace tp
