/*
 * Reads address texts with inet_pton into one 16-byte form, in which an IPv4 address and its
 * mapped IPv6 spelling are equal. The loopback test works on those bytes, while clientKey does its
 * own parsing because it must return text.
 */
#include "base/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tp {

std::optional<IpBytes> parseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string ip(text);
  IpBytes b{};
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(&b[12], &v4, 4);
    return b;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), b.data()) == 1) return b;
  return std::nullopt;
}

bool isLoopbackIp(std::string_view text) {
  const std::optional<IpBytes> b = parseIp(text);
  return b && isLoopbackIp(*b);
}

bool isLoopbackIp(const IpBytes& b) {
  static constexpr IpBytes kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](uint8_t c) { return c == 0; }) && b[10] == 0xff && b[11] == 0xff;
  return b == kLoopback6 || (mapped && b[12] == 127);
}

std::string clientKey(std::string_view ip) {
  std::string text(ip);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char out[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a6.s6_addr[12], out, sizeof out)) return out;
    return text;
  }
  // Clearing the low 64 bits gives all addresses of one /64 the same key: 2001:db8:1:2::9 prints
  // as 2001:db8:1:2:: and then gets its /64.
  std::memset(&a6.s6_addr[8], 0, 8);
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a6, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

}  // namespace tp
