/*
 * Walks the users once, remembering who first held each PIN or card hash, and pairs every later
 * holder with that first one; the pairs are then logged as warnings. Three users with one PIN give
 * the pairs 1-2 and 1-3.
 */
#include "auth/shared_secrets.h"

#include <map>

#include "base/log.h"

namespace tp {

std::vector<SharedSecret> sharedSecrets(const Config& cfg) {
  std::vector<SharedSecret> out;
  // The first person seen with each hash; a later one pairs with them.
  std::map<std::string, size_t> pins, cards;
  for (size_t i = 0; i < cfg.users.size(); i++) {
    const UserCfg& u = cfg.users[i];
    if (!u.pinHash.empty()) {
      auto [it, fresh] = pins.try_emplace(u.pinHash, i);
      if (!fresh) out.push_back({"pin", cfg.users[it->second].username, u.username});
    }
    for (const auto& h : u.cardHashes) {
      if (h.empty()) continue;
      auto [it, fresh] = cards.try_emplace(h, i);
      // A card listed twice for the same user finds that user's own index and makes no pair.
      if (!fresh && it->second != i) out.push_back({"card", cfg.users[it->second].username, u.username});
    }
  }
  return out;
}

void warnSharedSecrets(const Config& cfg) {
  for (const auto& s : sharedSecrets(cfg)) {
    log::warn("people share a sign-in secret", {{"kind", s.kind}, {"users", s.first + ", " + s.second}});
  }
}

}  // namespace tp
