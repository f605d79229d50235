/*
 * Takes address texts apart at the last colon and puts them together again. Splitting checks only
 * the shape: the port comes back as text, so a service name or an empty port passes, and so does
 * an empty host. Joining adds the brackets that splitting removes.
 */
#include "http/address.h"

#include <fmt/format.h>

namespace tp::http {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("address {}: {}", address, why), ErrorKind::Invalid);
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // With the bracket at the very end, the last colon lies inside the host: "[::1]" has no port.
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      // "[::1]x:80" or "[::1]:80:90"
      if (address[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = address.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    // The cut was at the last colon, so one left in the host means an address such as "::1"
    // without brackets, which leaves ":" here.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tp::http
