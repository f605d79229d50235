// The real Prober: TCP connects, IPP over HTTP on port 631 and SNMP v2c on
// UDP port 161 of the address asked. Only ever pointed at the addresses a
// search was given.
#pragma once

#include <chrono>
#include <memory>

#include "discover/printer.h"

namespace tp {

inline constexpr std::chrono::milliseconds kConnectLimit{700};
inline constexpr std::chrono::seconds kIppProbeLimit{3};
inline constexpr size_t kMaxIppProbeAnswer = 1 << 20;
inline constexpr long kSnmpTimeoutMicros = 1'500'000;
inline constexpr int kSnmpRetries = 1;

// The paths tried, in order, for the IPP probe.
inline constexpr const char* kIppProbePaths[] = {"/ipp/print", "/ipp", "/ipp/printer", "/printer", "/printers/print", "/"};

// Safe to share between threads (the probes of one search run side by side).
std::shared_ptr<Prober> netProber();

}  // namespace tp
