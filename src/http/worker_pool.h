// The HTTP front runs its handlers on the program's one worker pool type.
#pragma once

#include "base/worker_pool.h"

namespace tp::http {

using WorkerPool = tp::WorkerPool;

}  // namespace tp::http
