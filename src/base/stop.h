// The stop signal and waiting on it.
//
// One std::stop_source per run; every background loop is a std::jthread or
// receives the stop_token and ends at its next wake-up after the signal.
#pragma once

#include <stop_token>

#include "base/format.h"

namespace tp {

// Sleeps for d or until the stop signal, whichever comes first.
// Returns false when the stop signal was raised.
bool sleepFor(std::stop_token st, Duration d);

}  // namespace tp
