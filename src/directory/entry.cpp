// People from directory entries.
#include "directory/entry.h"

#include <ldap.h>

#include <memory>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "config/names.h"

namespace tp {

namespace {

constexpr size_t kTextLimit = 200;
// Counts names kept, not values read, so a DN that does not parse or a repeated name leaves room
// for a later one.
constexpr size_t kMaxGroups = 200;

// LDAPDN is itself a pointer to a null-ended array of parts, so owners are declared as unique_ptr
// of LDAPRDN and this frees the whole parsed tree.
struct DnFree {
  void operator()(LDAPDN dn) const { ldap_dnfree(dn); }
};

// The value of the last attribute of type CN in the DN's first part; nullopt
// when the DN does not parse or has no parts.
std::optional<std::string> firstCommonName(const std::string& dn) {
  // ldap_str2dn reads a C string, so a NUL inside would cut the DN short and a different name
  // could come out of it.
  if (dn.find('\0') != std::string::npos) return std::nullopt;
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !parsed) return std::nullopt;
  std::unique_ptr<LDAPRDN, DnFree> own(parsed);
  LDAPRDN rdn = parsed[0];
  if (!rdn) return std::nullopt;
  std::string name;
  // A first part can join several attributes with "+": "CN=a+OU=b+cn=c,DC=x" gives "c". A part
  // without any CN gives an empty string rather than nullopt.
  for (int i = 0; rdn[i]; i++) {
    const LDAPAVA* ava = rdn[i];
    std::string_view type(ava->la_attr.bv_val, ava->la_attr.bv_len);
    if (asciiLower(type) == "cn") name.assign(ava->la_value.bv_val, ava->la_value.bv_len);
  }
  return name;
}

}  // namespace

// The pointer leads into attrs, so it holds only while the entry lives and attrs is not changed.
// nullptr means the attribute is absent.
const std::vector<std::string>* LdapEntry::values(std::string_view name) const {
  for (const auto& [attr, vals] : attrs)
    if (attr == name) return &vals;
  return nullptr;
}

std::string LdapEntry::first(std::string_view name) const {
  const auto* v = values(name);
  return v && !v->empty() ? v->front() : std::string();
}

DirectoryUser entryUser(const LdapEntry& e, std::string_view cardAttr) {
  DirectoryUser u;
  u.upn = std::string(trimSpace(e.first("userPrincipalName")));
  u.username = std::string(trimSpace(e.first("sAMAccountName")));
  if (u.username.empty()) {
    const size_t at = u.upn.find('@');
    u.username = at == std::string::npos || at == 0 ? u.upn : u.upn.substr(0, at);
  }
  u.displayName = cleanText(e.first("displayName"), kTextLimit);
  u.email = std::string(trimSpace(e.first("mail")));
  u.department = cleanText(e.first("department"), kTextLimit);
  if (!cardAttr.empty()) u.card = std::string(trimSpace(e.first(cardAttr)));
  if (const auto* memberOf = e.values("memberOf")) u.groups = groupNames(*memberOf);
  return u;
}

std::vector<std::string> groupNames(const std::vector<std::string>& memberOf) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const std::string& dn : memberOf) {
    if (names.size() >= kMaxGroups) break;
    auto cn = firstCommonName(dn);
    if (!cn) continue;
    std::string name = cleanText(*cn, kTextLimit);
    // Only the lower-case form goes into the set, and the name is kept as first written: "Staff"
    // followed by "STAFF" gives just "Staff".
    if (name.empty() || !taken.insert(lowerText(name)).second) continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace tp
