// How the poller asks a printer: one SNMP GET of the three Host Resources
// values and a TCP reachability check. The poller's rules run on top of
// this seam, so unit tests drive them with a scripted probe while the
// integration tests use real agents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/format.h"

namespace tp {

// What a GET brought back. A value that is absent or not a number counts
// as 0; errorBits is set only when hrPrinterDetectedErrorState came back as
// an octet string.
struct SnmpReading {
  long deviceStatus = 0;   // 1.3.6.1.2.1.25.3.2.1.5.1 hrDeviceStatus
  long printerStatus = 0;  // 1.3.6.1.2.1.25.3.5.1.1.1 hrPrinterStatus
  std::optional<std::string> errorBits;  // 1.3.6.1.2.1.25.3.5.1.2.1

  bool operator==(const SnmpReading&) const = default;
};

class StatusProbe {
 public:
  virtual ~StatusProbe() = default;
  // SNMP v2c GET of the three values from the agent on host (2 s time-out,
  // 1 retry). nullopt when there is no usable answer: the session cannot be
  // opened, the request times out after its retry, the agent answers with
  // an error, a transport error, or the stop signal.
  virtual std::optional<SnmpReading> snmpGet(std::stop_token st, const std::string& host,
                                             const std::string& community) = 0;
  // Whether a TCP connection to host:port opens within limit (the
  // connection is closed again at once).
  virtual bool tcpOpen(std::stop_token st, const std::string& host, uint16_t port, Duration limit) = 0;
};

// The real probe: net-snmp to UDP port snmpPort (161 for printers) and a
// TCP connect. Safe to use from several threads at once.
std::shared_ptr<StatusProbe> netProbe(uint16_t snmpPort = 161);

}  // namespace tp
