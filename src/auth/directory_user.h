// One person as the directory reports them. Sign-in uses it for directory
// password sign-in; the directory unit fills it from LDAP entries.
#pragma once

#include <string>
#include <vector>

namespace tp {

struct DirectoryUser {
  std::string username;     // sAMAccountName, or the UPN up to its "@"
  std::string upn;          // userPrincipalName
  std::string displayName;
  std::string email;
  std::string department;
  std::string card;         // the configured card attribute, when one is set
  std::vector<std::string> groups;
};

}  // namespace tp
