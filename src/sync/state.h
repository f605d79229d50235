// The sync state kept in portal-state.json: the last configuration's
// entity tag, the job states reported, the card links waiting to be sent
// or to appear in the configuration, and the unknown owners last reported.
//
// Pure data and functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"

namespace tp {

// A card link made at the release screen, queued while the portal could not
// be reached or accepted by it and not yet in the configuration.
struct PendingCard {
  std::string hash;
  std::string username;
  bool replace = false;
  Time at = zeroTime();  // queued, or accepted by the portal

  bool operator==(const PendingCard&) const = default;
};

struct SyncState {
  std::string etag;                       // "etag", left out when empty
  std::map<int64_t, std::string> pushed;  // "pushed": job id -> state last reported; always written
  std::vector<PendingCard> cards;         // "cards", left out when empty
  std::vector<PendingCard> mirrored;      // "mirrored", left out when empty
  std::string unknownSent;                // "unknown_sent", left out when empty

  bool operator==(const SyncState&) const = default;
};

// The bytes of portal-state.json: one-space indentation, the fields in the
// order above, pushed keys as decimal texts in byte order.
std::string encodeState(const SyncState& s);

// Reads portal-state.json. Errors (kind Invalid): the parser's, a value of
// the wrong type, a pushed key that is not a decimal job id, a time that
// does not parse.
Result<SyncState> decodeState(std::string_view text);

}  // namespace tp
