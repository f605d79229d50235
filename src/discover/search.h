// The search itself: what one IPP answer tells, asking one address, the
// network phase over many addresses, and merging with the installed
// queues.
//
// Threads: any but an I/O thread (probeHost and probeNetwork block on the
// prober). probeNetwork runs its probes on a pool of its own.
#pragma once

#include <cups/ipp.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "discover/printer.h"

namespace tp {

inline constexpr size_t kProbesAtOnce = 64;
inline constexpr std::chrono::seconds kNetworkPhaseLimit{60};

// What the printer attributes of a Get-Printer-Attributes answer tell, in
// attribute order: color-supported (its first value, when a boolean),
// sides-supported (a value beginning "two-sided"), printer-location and
// printer-make-and-model (the first value, cleaned, at most 200
// characters); a later attribute of these names replaces an earlier one.
// document-format-supported values add up (empty and
// application/octet-stream skipped) to at most kMaxFormats. Other groups
// and attributes are ignored; untrusted input of any shape is safe.
IppInfo parseIPPAttrs(ipp_t* answer);

// Probes one address: ports 631 and 9100, IPP when 631 is open, SNMP in
// every case. Found when IPP named a make and model, 9100 is open or the
// agent answered from the Printer MIB.
std::pair<DiscoveredPrinter, bool> probeHost(std::stop_token st, Prober& prober, const std::string& address);

// Probes the addresses in order, at most kProbesAtOnce at a time, starting
// none after `limit` (or the stop signal); probes under way end early where
// they watch the signal. The machines found, in the order their probes
// finished.
std::vector<DiscoveredPrinter> probeNetwork(std::stop_token st, Prober& prober, const std::vector<std::string>& addresses,
                                            std::chrono::milliseconds limit = kNetworkPhaseLimit);

// Numeric order for IPv4 addresses (also IPv4-mapped), byte order for
// other texts. Other texts sort after every IPv4 address, so that the order
// is a strict weak one whatever the mix.
bool ipLess(const std::string& a, const std::string& b);

// The network list with the installed queues merged in by address: a
// machine in both becomes "both" with the queue's name, its make and model
// filled from the queue where empty, and port9100 when the queue prints
// there; other installed queues are added. Sorted by ipLess.
std::vector<DiscoveredPrinter> mergeDiscovered(const std::vector<DiscoveredPrinter>& installed,
                                               const std::vector<DiscoveredPrinter>& network);

}  // namespace tp
