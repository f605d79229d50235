// Directory input from outside: the settings (from the portal), names
// typed at sign-in, and entries as a directory sends them. Nothing may
// crash, an escaped name must always leave a filter that compiles and
// means one value, and the settings that pass their rules must give a
// search filter that compiles.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/names.h"
#include "directory/entry.h"
#include "directory/settings.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// "attr: value" lines make an entry.
tp::LdapEntry entryOf(std::string_view in) {
  tp::LdapEntry e;
  e.dn = "cn=fuzz";
  size_t pos = 0;
  while (pos <= in.size()) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) nl = in.size();
    std::string_view line = in.substr(pos, nl - pos);
    pos = nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string attr(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    bool added = false;
    for (auto& [name, vals] : e.attrs)
      if (name == attr) {
        vals.push_back(value);
        added = true;
      }
    if (!added) e.attrs.push_back({attr, {value}});
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  (void)tp::checkSearchFilter(in);
  (void)tp::isDistinguishedName(in);

  const std::string v = tp::escapeFilterValue(in);
  if (v.find_first_of("*()") != std::string::npos) fail("escaped value keeps a special character", v);
  tp::DirectoryCfg plain;
  if (!tp::checkSearchFilter(plain.userSearchFilter("(sAMAccountName=" + v + ")")))
    fail("an escaped name breaks the filter", v);

  if (auto d = tp::parseDirectoryCfg(in); d && d->normalise()) {
    if (!tp::checkSearchFilter(d->userSearchFilter("(userPrincipalName=" + v + ")")))
      fail("good settings give a filter that does not compile", std::string(in));
    tp::DirectoryCfg again = *d;
    if (!again.normalise() || again.userFilter != d->userFilter || again.kind != d->kind)
      fail("settings normalise differently the second time", std::string(in));
  }

  tp::LdapEntry e = entryOf(in);
  tp::DirectoryUser u = tp::entryUser(e, "cardNumber");
  if (u.groups.size() > 200) fail("more than 200 groups", std::string(in));
  for (size_t i = 0; i < u.groups.size(); i++) {
    if (u.groups[i].empty()) fail("an empty group name", std::string(in));
    for (size_t j = 0; j < i; j++)
      if (tp::equalFold(u.groups[i], u.groups[j]) && tp::lowerText(u.groups[i]) == tp::lowerText(u.groups[j]))
        fail("a group name twice", u.groups[i]);
  }
  return 0;
}
