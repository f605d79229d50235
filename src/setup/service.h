// The print server as a service of this computer's service manager: its
// definition, the interface to the manager, and the console's service
// commands (install, uninstall, start, stop, restart).
//
// Console functions: call them from the main thread of a command. The
// manager's calls block until the manager has answered.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tp {

// The service's name (the systemd unit is kServiceName + ".service"), the
// name shown to people and the description the manager shows.
inline constexpr const char* kServiceName = "tarnwey-print";
inline constexpr const char* kServiceDisplayName = "Tarnwey Print";
inline constexpr const char* kServiceDescription =
    "Holds print jobs until people release them at a machine, and routes scans.";

// What the service runs: the program with "-config" and the configuration
// file. The manager restarts it 30 s after it fails, and always.
struct ServiceDefinition {
  std::string program;     // absolute path of the program file
  std::string configPath;  // absolute path of the configuration file
};

// Both paths must be absolute and free of control characters (a line
// break would let a path add lines to the service's definition). Errors:
// "service: %q is not an absolute path", "service: %q holds a control
// character".
Result<ServiceDefinition> newService(const std::string& configPath, const std::string& programPath);

// What the manager says of the service.
enum class ServiceState {
  Running,
  Stopped,
  Other,     // starting, stopping, reloading
  Unknown,   // not installed, or the state cannot be read
};

// The service manager of this computer, for the one service. Every call
// blocks until the manager answered; a failure carries the manager's own
// error text.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Defines the service (replacing an earlier definition) and has it start
  // with the computer.
  virtual Status install(const ServiceDefinition& def) = 0;
  // The service no longer starts with the computer and is no longer defined.
  virtual Status uninstall() = 0;
  virtual Status start() = 0;
  virtual Status stop() = 0;
  virtual Status restart() = 0;
  virtual ServiceState state() = 0;
};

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
