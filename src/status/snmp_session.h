// net-snmp for the whole process: one initialisation (no configuration
// files, no MIB loading, no persistent state, no library log output) and
// an owner for single-session handles, the library's thread-safe API.
// Other units that speak SNMP use these too.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace tp {

// Initialises net-snmp once per process; any thread, any number of times.
void initSnmpLibrary();

// Owns one single-session handle (snmp_sess_open). Opening and closing are
// serialised inside, as the library's session bookkeeping is shared; the
// requests on different sessions run in parallel.
class SnmpSession {
 public:
  SnmpSession() = default;
  SnmpSession(SnmpSession&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  SnmpSession& operator=(SnmpSession&& o) noexcept;
  SnmpSession(const SnmpSession&) = delete;
  SnmpSession& operator=(const SnmpSession&) = delete;
  ~SnmpSession();

  // A v2c session to peer (net-snmp's transport form, "udp:10.0.0.5:161"
  // or "udp6:[fe80::1]:161") with the community, time-out and retries.
  static Result<SnmpSession> openV2c(const std::string& peer, const std::string& community, long timeoutMicros,
                                     int retries);

  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// The net-snmp transport address of host on port: the host resolved to a
// numeric address first (so that no name look-up happens while sessions
// are being opened), "udp:a.b.c.d:port" or "udp6:[addr]:port".
Result<std::string> snmpPeer(const std::string& host, uint16_t port);

}  // namespace tp
