// Network address texts in the system's form: "host:port", IPv6 hosts in
// brackets ("[::1]:8631"), an empty host for every address (":8631").
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tp::http {

// Splits an address into host and port: "127.0.0.1:80" -> {"127.0.0.1",
// "80"}, "[::1]:80" -> {"::1", "80"}, ":80" -> {"", "80"}. Errors (kind
// Invalid): "address %s: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// The reverse: brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The key under which per-client limits count a peer's IP address (no
// port): an IPv4 address as it is ("192.0.2.7"), an IPv4-mapped IPv6
// address as its IPv4 form, any other IPv6 address as its /64 prefix
// ("2001:db8:1:2::/64"), since one client may hold a whole /64. A text that
// is not an IP address is returned as it is.
std::string clientKey(std::string_view ip);

}  // namespace tp::http
