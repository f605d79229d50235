// IP address texts ("192.0.2.7", "2001:db8::1", "::ffff:127.0.0.1") read
// as addresses, so that two spellings of one address compare equal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tp {

// An address as 16 bytes, IPv4 as IPv4-mapped IPv6 ("::ffff:a.b.c.d").
using IpBytes = std::array<uint8_t, 16>;

// The address an IPv4 or IPv6 text names (an IPv6 one may stand in
// brackets); none for anything else, host names included.
std::optional<IpBytes> parseIp(std::string_view text);

// Whether the text is a loopback address: 127.0.0.0/8 (plain or mapped)
// or ::1.
bool isLoopbackIp(std::string_view text);
bool isLoopbackIp(const IpBytes& address);

// The key under which per-client limits count a peer's IP address (no
// port): an IPv4 address as it is ("192.0.2.7"), an IPv4-mapped IPv6
// address as its IPv4 form, any other IPv6 address as its /64 prefix
// ("2001:db8:1:2::/64"), since one client may hold a whole /64. A text that
// is not an IP address is returned as it is.
std::string clientKey(std::string_view ip);

}  // namespace tp
