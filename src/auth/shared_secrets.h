// Two people with the same PIN or card cannot both sign in with it: the
// check finds one of them only. Found at configuration load and reported
// with the user names, never the secret.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace tp {

struct SharedSecret {
  std::string kind;    // "pin" or "card"
  std::string first;   // the user names, in configuration order
  std::string second;
};

// Every pair of people (each pair once) whose PIN hashes, or one of whose
// card hashes, are equal.
std::vector<SharedSecret> sharedSecrets(const Config& cfg);

// Logs a warning ("people share a sign-in secret", kind, users) for each.
void warnSharedSecrets(const Config& cfg);

}  // namespace tp
