// Pairing this server with a site of the portal: the pairing request, the
// first configuration fetch (the `pair` command lives with the other
// console commands, in setup).
//
// Console functions: call them from the main thread of a command.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"
#include "config/config.h"
#include "sync/frame.h"
#include "sync/portal_file.h"

namespace tp {

// Exchanges a pairing code for the site's id and token and writes
// portal.json in dir (mode 0600), removing portal-state.json so that the
// new pairing starts afresh. The address is trimmed of white space and
// trailing "/" and must pass checkPortalURL (its error unchanged). Errors:
// "could not reach %s: %w"; "pairing failed: the portal sent an unexpected
// answer" (a 200 without a site id or a valid token: nothing is written);
// "pairing refused: %s" with the portal's error text or the status line.
// An https portal_url in the answer replaces the address stored.
Result<PortalFile> pairSite(const PortalCtx& ctx, const HttpClient& client, const std::string& address,
                            const std::string& code, const std::string& dir, const std::string& hostname);

// Pairs, then fetches the configuration once and writes it as the
// configuration file (merged with the local settings when that file
// loads), all within 60 s, both normalised under `rules`. Prints "Paired
// with Tarnwey Print (site %s)." and the outcome of the fetch to out; only a
// pairing failure is an error.
Status pairSiteAndFetch(const std::string& code, const std::string& address, const std::string& configPath,
                        std::FILE* out, const ConfigRules& rules);

}  // namespace tp
