// The directory settings: the configuration's "directory" object, its
// rules, the search filter for people and the directory in force.
//
// Pure functions over plain records, except effectiveDirectory, which asks
// for the joined domain (joinedDomain of domain.h unless handed another).
// Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tp {

// People who are user accounts and not disabled.
inline constexpr std::string_view kDefaultUserFilter =
    "(&(objectCategory=person)(objectClass=user)(!(userAccountControl:1.2.840.113556.1.4.803:=2)))";

// The rule that follows nested group membership in a memberOf condition.
inline constexpr std::string_view kNestedMemberRule = "1.2.840.113556.1.4.1941";

struct DirectoryCfg {
  std::string kind;          // "ldap" or "windows"
  std::string url;           // ldap://host[:port] or ldaps://host[:port]
  std::string baseDN;        // where people are searched
  std::string bindDN;        // the service account
  std::string bindPassword;  // never written to the configuration file
  std::string userFilter;    // selects people; the default when empty
  std::string groupDN;       // only members of this group (nested too)
  std::string cardAttr;      // the attribute holding a card number
  bool insecureTLS = false;  // accept any server certificate
  std::string domain;        // (not in JSON) the Windows domain, upper case
  // (not in JSON) the spool folder, where what was learnt of the directory
  // is kept (a StartTLS it accepted); nothing is kept when empty.
  std::string spoolDir;

  // The settings rules in order; the first failing one ends it (kind
  // Invalid). Fills in the kind and the default user filter and trims.
  Status normalise();

  // "windows-domain" for kind "windows", otherwise "ldap".
  std::string mode() const;
  // The attributes read for each person: sAMAccountName,
  // userPrincipalName, displayName, mail, department, memberOf, then the
  // card attribute when set.
  std::vector<std::string> attrs() const;
  // "<kind> <url> base=<base_dn> bind=<bind_dn>": never the password.
  std::string describe() const;

  // The filter for people: the user filter, restricted to members of
  // group_dn (nested) when set, and'ed with `extra` when given. Values are
  // escaped; `extra` must already be a filter.
  std::string userSearchFilter(std::string_view extra = {}) const;
};

// Reads the "directory" object (JSON text) without applying the rules.
// Errors: the JSON reader's (a value of the wrong type).
Result<DirectoryCfg> parseDirectoryCfg(std::string_view json);

// The configuration's directory settings, read and normalised; nullopt when
// the configuration has none; an error when they do not read or break a
// rule.
Result<std::optional<DirectoryCfg>> configuredDirectory(const Config& c);

// The directory in force: the configured LDAP directory; otherwise, when
// this computer is joined to a domain, that domain (kind "windows", the
// default filter, domain = its name in upper case), taking over the user
// filter, group and card attribute of a configured "windows" directory;
// otherwise none. Settings that break a rule count as none. The spool
// folder is the configuration's.
// `joined` names the domain this computer is joined to (joinedDomain when
// not given).
std::optional<DirectoryCfg> effectiveDirectory(const Config& c, const std::function<std::string()>& joined = {});

// The configuration's rules this unit owns: the directory object's settings
// check (parseDirectoryCfg, then normalise). The program builds them once at
// start-up and hands them to every load, pull and pairing of the
// configuration.
ConfigRules configRules();

// RFC 4515: the value with *, (, ), \, NUL and every byte outside printable
// ASCII written as \XX, so that it can only ever match as one value.
std::string escapeFilterValue(std::string_view value);

// Whether text is one LDAP search filter as the directory client encodes it
// (RFC 4515); the error is the client's description ("Bad search filter").
Status checkSearchFilter(std::string_view filter);

// Whether text is a distinguished name (RFC 4514).
bool isDistinguishedName(std::string_view dn);

}  // namespace tp
