// Which addresses a search probes: the hosts of this computer's private
// IPv4 subnets, never wider than a /22 around its own address.
//
// Pure functions; any thread. The addresses come from the platform unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace tp {

inline constexpr int kWidestPrefix = 22;    // a shorter prefix is narrowed to this
inline constexpr int kNarrowestPrefix = 30; // a longer prefix is skipped
inline constexpr size_t kMaxTargets = 4096;

// The addresses to probe, in the order of the interfaces: for each private
// (10/8, 172.16/12, 192.168/16), non-loopback IPv4 address with a mask
// (an IPv4-mapped IPv6 address counts as IPv4), the hosts of its subnet
// (prefix at least /22, at most /30), network and broadcast left out, the
// computer's own address left out, each address once, at most kMaxTargets.
std::vector<std::string> probeTargets(const std::vector<InterfaceAddress>& addrs);

// The IPv4 address in text (also in IPv4-mapped IPv6 form) as a number;
// none for anything else.
std::optional<uint32_t> ipv4Of(const std::string& text);

}  // namespace tp
