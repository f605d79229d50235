// The computer's service manager, for the print server's one service: the
// interface the set-up and the service commands use, and the service's
// definition. Its Linux form is SystemdManager (platform/systemd.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace tp {

// The service's name (the systemd unit is kServiceName + ".service"), the
// name shown to people and the description the manager shows.
inline constexpr const char* kServiceName = "tarnwey-print";
inline constexpr const char* kServiceDisplayName = "Tarnwey Print";
inline constexpr const char* kServiceDescription =
    "Holds print jobs until people release them at a machine, and routes scans.";
// The system user (and its group of the same name) the service runs as: no
// login shell, no home, no rights beyond the files given to it.
inline constexpr const char* kServiceUser = "tarnwey-print";

// The service's system user and its group.
struct ServiceAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// What the service runs: the program with "-config" and the configuration
// file. The manager restarts it 30 s after it fails, and always. Both paths
// are absolute and free of control characters (newService checks them).
struct ServiceDefinition {
  std::string program;     // absolute path of the program file
  std::string configPath;  // absolute path of the configuration file
};

// What the manager says of the service.
enum class ServiceState {
  Running,
  Stopped,
  Other,     // starting, stopping, reloading
  Unknown,   // not installed, or the state cannot be read
};

// Every call blocks until the manager answered; a failure carries the
// manager's own error text.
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
  // The system user the service runs as (kServiceUser), made first when
  // this computer has none.
  virtual Result<ServiceAccount> account() = 0;
};

}  // namespace tp
