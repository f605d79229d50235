// The pairing with the portal: portal.json beside the configuration file,
// and the rule for portal addresses.
//
// Pure functions and file reads; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

// The address `pair` uses without -portal. A reserved name: it never
// resolves, so a server is always paired with an address given on purpose.
inline constexpr const char* kDefaultPortal = "https://portal.tarnwey.example";
// Every token the portal issues begins with this.
inline constexpr std::string_view kTokenPrefix = "twp_";

// The content of portal.json.
struct PortalFile {
  std::string url;     // base address, no trailing "/"; passes checkPortalURL
  std::string siteId;  // JSON "site_id"
  std::string token;   // bearer token; never logged

  bool operator==(const PortalFile&) const = default;
};

// The portal address rule: https, or http to a loopback address or
// "localhost". Errors: "portal address %q is not valid" (no URL, no host),
// "portal address %q must use https".
Status checkPortalURL(std::string_view address);

// Whether a token is one the portal issues (at least 4 characters, the prefix).
bool validToken(std::string_view token);

// portal.json in dir; nullopt (no error) when the file does not exist.
// Errors: the read error; "portal.json: <parse error>"; the address rule's
// error; "portal.json has no token; pair the server again".
Result<std::optional<PortalFile>> loadPortal(const std::string& dir);

// The bytes of portal.json: one-space indentation, url, site_id, token.
std::string encodePortal(const PortalFile& p);

// Writes portal.json in dir whole (mode 0600).
Status savePortal(const std::string& dir, const PortalFile& p);

}  // namespace tp
