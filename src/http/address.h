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

}  // namespace tp::http
