// Whose job is it: the one ownership rule of the system, worked out on one
// configuration snapshot, so that it can run inside the store's list
// filters, under the store's lock, without taking any other lock.
//
// A job belongs to the person when its owner, normalised, is the person's
// user name or one of their aliases, or names the person in user@domain
// form; a person who is not configured owns the jobs whose owner is their
// name. An owner that normalises to nothing is nobody's.
//
// Any thread may build one; one object is used by one thread at a time.
#pragma once

#include <string>
#include <unordered_set>

#include "config/config.h"

namespace tp {

class OwnerMatch {
 public:
  OwnerMatch(ConfigPtr cfg, const std::string& username);

  bool owns(const std::string& owner) const;

 private:
  ConfigPtr cfg_;
  const UserCfg* person_ = nullptr;
  std::string self_;                    // normalised name of the person (or of username)
  std::unordered_set<std::string> names_;  // the person's name and aliases, normalised
};

}  // namespace tp
