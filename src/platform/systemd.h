// The service manager on Linux: a systemd unit, tarnwey-print.service,
// written into the unit folder and driven with systemctl (found on PATH).
// install writes the unit, reloads systemd and enables the unit; uninstall
// disables it, removes the file and reloads; start, stop and restart are
// systemctl's. A failure carries systemctl's own message.
//
// Blocks while systemctl runs (at most two minutes a call).
#pragma once

#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace tp {

inline constexpr const char* kUnitDir = "/etc/systemd/system";

// The unit file of the service: restarted always, 30 s after a failure,
// started with the computer (multi-user.target), run as the system user
// kServiceUser without capabilities, with a read-only file system but for
// the configuration file's folder and the scan folder roots /srv, /mnt and
// /media, the machine keytab as the credential "krb5.keytab" (a keytab
// without keys when the computer has none), and the other sandboxing
// settings that no feature of the server needs to be without.
std::string unitFileText(const ServiceDefinition& def);

class SystemdManager : public ServiceManager {
 public:
  // unitDir: where the unit file is written (kUnitDir on a real system).
  explicit SystemdManager(std::string unitDir = kUnitDir) : unitDir_(std::move(unitDir)) {}

  // The path of the unit file.
  std::string unitPath() const;

  Status install(const ServiceDefinition& def) override;
  Status uninstall() override;
  Status start() override;
  Status stop() override;
  Status restart() override;
  ServiceState state() override;
  // ensureAccount(kServiceUser) (platform/account.h).
  Result<ServiceAccount> account() override;

 private:
  // systemctl with the words; its output when it succeeded.
  Result<std::string> systemctl(const std::vector<std::string>& words) const;

  std::string unitDir_;
};

}  // namespace tp
