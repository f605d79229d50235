// One directory entry as read, and the person it describes.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/directory_user.h"

namespace tp {

// An entry as the directory sent it: its DN and its attributes in the
// order received, each with its values.
struct LdapEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;

  // The first value of the attribute with exactly this name; "" when none.
  std::string first(std::string_view name) const;
  // All values of the attribute with exactly this name.
  const std::vector<std::string>* values(std::string_view name) const;
};

// The person an entry describes. username: sAMAccountName trimmed, or when
// empty the userPrincipalName up to its first "@" (all of it when the "@"
// is missing or first); upn, email, card trimmed; display name and
// department cleaned to 200 characters; groups from memberOf. cardAttr
// empty: no card.
DirectoryUser entryUser(const LdapEntry& e, std::string_view cardAttr);

// The group names of memberOf values: for each DN that parses and has parts,
// the value of the last CN (any letter case) of its first part, cleaned to
// 200 characters; empty names and names already taken (without regard to
// case) skipped; at most 200 names, in order.
std::vector<std::string> groupNames(const std::vector<std::string>& memberOf);

}  // namespace tp
