// The print server as a service of this computer's service manager: its
// definition checked, and the console's service commands (install,
// uninstall, start, stop, restart) on the manager (platform/service_manager.h).
//
// Console functions: call them from the main thread of a command. The
// manager's calls block until the manager has answered.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/service_manager.h"

namespace tp {

// Both paths must be absolute and free of control characters (a line
// break would let a path add lines to the service's definition). Errors:
// "service: %q is not an absolute path", "service: %q holds a control
// character".
Result<ServiceDefinition> newService(const std::string& configPath, const std::string& programPath);

// The service state as the set-up shows it: "running", "stopped", "" for
// any other state, "unknown" when it cannot be read.
std::string stateText(ServiceState s);

// Whether the word is one of the service commands.
bool isServiceCommand(std::string_view word);

// The service command words[0] ("install", "uninstall", "start", "stop",
// "restart") on the manager; install defines the service with def. On
// success prints "Tarnwey Print: <command> done" to out. A failure is the
// manager's error, with the root hint (adminHint) when it was refused for
// want of rights.
Status serviceCommand(std::string_view command, ServiceManager& manager, const ServiceDefinition& def,
                      std::FILE* out);

// The root hint: an error that is a permission error, or whose text holds
// "access denied", "access is denied" or "permission" (any letter case),
// or "authentication required" (the manager refusing a user who is not
// root), comes back wrapped as "%w\n\nThis needs root rights. Run it again
// with sudo: sudo tarnwey-print <command>"; any other error unchanged.
Error adminHint(const Error& e, std::string_view command);

}  // namespace tp
