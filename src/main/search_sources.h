// The printer search's wiring on this computer: where a search looks.
#pragma once

#include "discover/discoverer.h"

namespace tp {

// Where this computer's searches look: its CUPS queues (the scheduler
// libcups is set to, e.g. by CUPS_SERVER), the hosts of its own private
// subnets, and the real prober.
SearchSources thisComputer();

}  // namespace tp
