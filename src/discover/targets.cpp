/*
 * Works out which neighbours of this computer to probe. Addresses and masks become 32-bit numbers
 * in host byte order, so that subnets are found by shifting and counting, and each result becomes
 * text again only when it is added to the list.
 */
#include "discover/targets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>

namespace tp {

namespace {

// The prefix length of a mask: its leading one bits when the mask is a run
// of ones followed by zeros, otherwise 0. An IPv6 mask of an IPv4-mapped
// address counts by its last 32 bits. nullopt: no mask.
std::optional<int> prefixOf(const std::string& mask) {
  // No mask makes probeTargets skip the interface, while 0 for a mask with gaps is narrowed there
  // to kWidestPrefix.
  if (mask.empty()) return std::nullopt;
  uint32_t m = 0;
  in_addr m4{};
  in6_addr m6{};
  if (inet_pton(AF_INET, mask.c_str(), &m4) == 1) {
    m = ntohl(m4.s_addr);
  } else if (inet_pton(AF_INET6, mask.c_str(), &m6) == 1) {
    const uint8_t* b = m6.s6_addr + 12;
    m = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  } else {
    return std::nullopt;
  }
  int ones = 0;
  while (ones < 32 && (m & (0x80000000u >> ones))) ones++;
  uint32_t want = ones == 0 ? 0 : ~uint32_t(0) << (32 - ones);
  return m == want ? ones : 0;
}

bool isPrivate(uint32_t a) {
  // The middle test compares the top 12 bits, which covers 172.16 to 172.31.
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

std::string textOf(uint32_t a) {
  in_addr x{};
  x.s_addr = htonl(a);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &x, buf, sizeof buf);
  return buf;
}

}  // namespace

std::optional<uint32_t> ipv4Of(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    const uint8_t* b = a6.s6_addr + 12;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  }
  return std::nullopt;
}

std::vector<std::string> probeTargets(const std::vector<InterfaceAddress>& addrs) {
  std::vector<std::string> out;
  std::set<uint32_t> taken;
  for (const InterfaceAddress& ia : addrs) {
    auto own = ipv4Of(ia.address);
    auto prefix = prefixOf(ia.mask);
    if (!own || !prefix) continue;
    if (!isPrivate(*own) || (*own >> 24) == 127) continue;
    int p = *prefix < kWidestPrefix ? kWidestPrefix : *prefix;
    // Must come before the host count: a /32 would give 1 - 2, which wraps to a huge unsigned
    // number.
    if (p > kNarrowestPrefix) continue;
    const uint32_t network = *own & (~uint32_t(0) << (32 - p));
    const uint32_t hosts = (uint32_t(1) << (32 - p)) - 2;
    for (uint32_t k = 1; k <= hosts; k++) {
      uint32_t a = network + k;
      // The set spans all interfaces, so two on the same subnet do not list a host twice.
      if (a == *own || !taken.insert(a).second) continue;
      out.push_back(textOf(a));
      if (out.size() >= kMaxTargets) return out;
    }
  }
  return out;
}

}  // namespace tp
