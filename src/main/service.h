// Running the server in the foreground: the Linux equivalent of the service
// wrapper. The systemd unit that `install` and `setup` write (setup unit)
// runs it with Restart=always; in a console it runs until Ctrl+C.
#pragma once

#include <string>

#include "config/config.h"

namespace tp {

// Runs the server until SIGINT or SIGTERM, or until it ends on its own.
// On a signal: raises the stop signal and waits at most 15 s for the run to
// end; returns 0. When the run ends early with an error, logs
// "Tarnwey Print stopped" with the error and returns 1, so that a service
// manager sees the failure and restarts the service (an idle process that
// serves nothing would look healthy).
// The configuration is loaded and pulled under `rules`.
int runForeground(const std::string& configPath, const ConfigRules& rules);

}  // namespace tp
