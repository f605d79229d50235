// Directory settings, filters, entries and group names: tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "directory/directory.h"
#include "directory/domain.h"
#include "directory/entry.h"
#include "directory/settings.h"

using namespace tp;

namespace {

// Members without the outer braces, so that a test can put its own beside them in one object. The
// j in the raw strings of these tests lets the text contain a bracket followed by a quote, as in
// "(cn=a)", which would end a plain raw string.
const std::string kLdapBase =
    R"j("url":"ldap://dir.example.test","base_dn":"dc=example,dc=test","bind_dn":"cn=svc,dc=example,dc=test")j";

// Parses and then normalises, handing back whichever error comes first, so a table can compare one
// message without caring which step refused the settings.
Result<DirectoryCfg> normalised(const std::string& json) {
  auto d = parseDirectoryCfg(json);
  if (!d) return d.error();
  if (Status st = d->normalise(); !st) return st.error();
  return d;
}

// The joined domain for one test.
std::function<std::string()> joinedTo(std::string d) {
  // Captures the name by value, because the returned function outlives the parameter.
  return [d] { return d; };
}

}  // namespace

// The filter, group and card cases mostly use kind "windows" because it needs no url, base_dn or
// bind_dn, so only the rule under test can fail. The url cases leave kind out and are held to the
// LDAP rules. Where two rules are broken the expected message shows the order: with kind "ad" and
// filter "x", the filter is reported.
TEST(DirectorySettings, RulesInOrderWithTheirMessages) {
  struct Case {
    std::string json;
    std::string error;  // "" when the settings are good
  } cases[] = {
      {"{\"kind\":\"LDAP \"," + kLdapBase + "}", ""},
      {R"j({"kind":"Windows"})j", ""},
      {R"j({"kind":"ad"})j", R"j(kind "ad" is not supported (use ldap or windows))j"},
      {R"j({"kind":"windows","user_filter":"objectClass=user"})j", "user_filter must be an LDAP filter in brackets"},
      {R"j({"kind":"windows","user_filter":"((objectClass=user)"})j", "user_filter: Bad search filter"},
      {R"j({"kind":"windows","user_filter":"(objectClass=user))"})j", "user_filter: Bad search filter"},
      {R"j({"kind":"windows","user_filter":"(cn=a)(cn=b)"})j", "user_filter: Bad search filter"},
      {R"j({"kind":"windows","user_filter":"(cn=a\\zz)"})j", "user_filter: Bad search filter"},
      {R"j({"kind":"windows","user_filter":"(!(cn=a)(cn=b))"})j", "user_filter: Bad search filter"},
      {R"j({"kind":"windows","user_filter":"(&(cn=a*b)(mail=*)(:dn:2.5.13.5:=x))"})j", ""},
      // The kind's rule comes last: a bad filter is reported first.
      {R"j({"kind":"ad","user_filter":"x"})j", "user_filter must be an LDAP filter in brackets"},
      {R"j({"kind":"windows","group_dn":"not a dn"})j", "group_dn is not a valid DN"},
      {R"j({"kind":"windows","group_dn":"cn=print users,ou=groups,dc=example,dc=test"})j", ""},
      {R"j({"kind":"windows","card_attribute":"card number"})j", "card_attribute must be an attribute name"},
      {R"j({"kind":"windows","card_attribute":"card*"})j", "card_attribute must be an attribute name"},
      {R"j({"kind":"windows","card_attribute":" employeeID "})j", ""},
      {R"j({"url":"http://dir.example.test","base_dn":"dc=x","bind_dn":"cn=y"})j",
       "url must be ldap://host or ldaps://host"},
      {R"j({"url":"ldap://","base_dn":"dc=x","bind_dn":"cn=y"})j", "url must be ldap://host or ldaps://host"},
      {R"j({"url":"ldaps://dc1.example.test:636","bind_dn":"cn=y"})j", "base_dn is required"},
      {R"j({"url":"ldaps://dc1.example.test","base_dn":" dc=x "})j",
       "bind_dn is required (a service account that can read users)"},
      {R"j({"url":"ldaps://dc1.example.test","base_dn":"dc=x","bind_dn":"cn=y"})j", ""},
  };
  for (const auto& tc : cases) {
    auto d = normalised(tc.json);
    if (tc.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on good
      // settings.
      EXPECT_TRUE(d) << tc.json << ": " << d.error().message();
    } else {
      // An ASSERT, since the next line reads error(), which needs a failed result. It also ends
      // the whole table at the first case wrongly accepted.
      ASSERT_FALSE(d) << tc.json;
      EXPECT_EQ(d.error().message(), tc.error) << tc.json;
    }
  }
}

TEST(DirectorySettings, NormaliseFillsKindAndFilterAndTrims) {
  // Each value needs tidying: a kind in capitals with a trailing space, a filter of blanks only,
  // which must count as unset, and an attribute name with spaces round it.
  auto d = normalised("{\"kind\":\"LDAP \",\"user_filter\":\"  \",\"card_attribute\":\" employeeID \"," + kLdapBase + "}");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->kind, "ldap");
  EXPECT_EQ(d->mode(), "ldap");
  EXPECT_EQ(d->userFilter, kDefaultUserFilter);
  EXPECT_EQ(d->cardAttr, "employeeID");
  // The order is compared too: six fixed attributes, then the card attribute at the end.
  EXPECT_EQ(d->attrs(), (std::vector<std::string>{"sAMAccountName", "userPrincipalName", "displayName", "mail",
                                                   "department", "memberOf", "employeeID"}));
  auto w = normalised(R"j({"kind":"windows"})j");
  ASSERT_TRUE(w);
  // mode() is not always the kind: "ldap" stays as it is, but "windows" becomes "windows-domain".
  EXPECT_EQ(w->mode(), "windows-domain");
}

TEST(DirectorySettings, DescribeNeverShowsThePassword) {
  auto d = normalised("{\"bind_password\":\"s3cret-pw\"," + kLdapBase + "}");
  ASSERT_TRUE(d);
  // The whole text is compared, so anything added to the description fails here until this line is
  // changed on purpose.
  EXPECT_EQ(d->describe(), "ldap ldap://dir.example.test base=dc=example,dc=test bind=cn=svc,dc=example,dc=test");
}

TEST(DirectorySettings, ConfigurationNormaliseRunsTheCheckWithItsPrefix) {
  const ConfigRules rules = configRules();
  // Parsing accepts the unsupported kind; only normalise with the rules refuses it. The number
  // given as kind further down behaves the same way.
  auto c = parseConfig(R"j({"directory":{"kind":"ad"}})j", "/tmp/x.json");
  ASSERT_TRUE(c);
  // Copied before normalise runs on the original, so that the later call without rules starts from
  // the configuration as it was parsed.
  Config unchecked = *c;
  Status st = c->normalise(rules);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"j(directory: kind "ad" is not supported (use ldap or windows))j");
  // The check is the rules' alone: without them the configuration unit
  // leaves the directory object as it is.
  EXPECT_TRUE(unchecked.normalise());
  auto good = parseConfig("{\"directory\":{" + kLdapBase + "}}", "/tmp/x.json");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->normalise(rules));
  auto wrongType = parseConfig(R"j({"directory":{"kind":3}})j", "/tmp/x.json");
  ASSERT_TRUE(wrongType);
  EXPECT_FALSE(wrongType->normalise(rules));
}

// With neither a condition nor a group the filter comes back unwrapped; either one joins it inside
// "(&...)". In the group DN only the filter's own characters change: "(north)*" becomes
// "\28north\29\2a", while "&", "," and "=" stay.
TEST(DirectorySettings, SearchFilterEscapesGroupAndKeepsTheMeaning) {
  DirectoryCfg d;
  d.userFilter = "(objectClass=user)";
  EXPECT_EQ(d.userSearchFilter(), "(objectClass=user)");
  EXPECT_EQ(d.userSearchFilter("(sAMAccountName=jo)"), "(&(objectClass=user)(sAMAccountName=jo))");
  d.groupDN = "cn=R&D (north)*,dc=example,dc=test";
  EXPECT_EQ(d.userSearchFilter(),
            "(&(objectClass=user)(memberOf:1.2.840.113556.1.4.1941:=cn=R&D \\28north\\29\\2a,dc=example,dc=test))");
  // normalise has not run on this object, so the default for an empty filter must come from
  // userSearchFilter itself.
  DirectoryCfg empty;
  EXPECT_EQ(empty.userSearchFilter(), kDefaultUserFilter);
}

// A hostile name escaped into a condition must leave one equality test of
// exactly that value: the filter still compiles, and no *, ( or ) is left
// to change its meaning.
TEST(DirectorySettings, EscapedNamesNeverChangeTheFilter) {
  // The explicit length 5 keeps the NUL and the "x" after it; without it the string would end at
  // "nul". The bytes ff fe are not valid UTF-8, so escaping has to work byte by byte.
  const std::string names[] = {"*",          "jo*",        "*)(sAMAccountName=*", "a)(|(cn=*",
                               "back\\slash", std::string("nul\0x", 5), "Jürgen", "\xff\xfe",
                               "(", ")", "  spaced name "};
  for (const std::string& n : names) {
    std::string v = escapeFilterValue(n);
    EXPECT_EQ(v.find_first_of("*()"), std::string::npos) << v;
    EXPECT_EQ(v.find('\0'), std::string::npos);
    for (size_t i = 0; i < v.size(); i++) {
      unsigned char ch = static_cast<unsigned char>(v[i]);
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "byte " << int(ch) << " left in " << v;
      if (ch == '\\') {
        // The length is tested first, so the two reads after it stay in range. For "a\2a" the
        // backslash is at 1 and the size is 4: 3 < 4 holds, and "2" and "a" are the two hex
        // digits.
        EXPECT_TRUE(i + 2 < v.size() && isxdigit(v[i + 1]) && isxdigit(v[i + 2])) << v;
      }
    }
    DirectoryCfg d;
    EXPECT_TRUE(checkSearchFilter(d.userSearchFilter("(sAMAccountName=" + v + ")"))) << v;
  }
  // The last part reads as "\5c", the escaped backslash, followed by an ordinary "e". An escape is
  // always two digits long, so the "e" cannot be taken for part of it.
  EXPECT_EQ(escapeFilterValue("a*b(c)d\\e"), "a\\2ab\\28c\\29d\\5ce");
  EXPECT_EQ(escapeFilterValue(std::string("\0", 1)), "\\00");
  // The two UTF-8 bytes of "ü" are escaped one by one, in lower-case hex.
  EXPECT_EQ(escapeFilterValue("J\xc3\xbcrgen"), "J\\c3\\bcrgen");
}

// The first case covers the tidying of values: outer spaces go, the tab becomes a space, the
// control character is dropped, and only the first of two card numbers is used. Groups keep the
// directory's order, and names that differ only in case count once, in the spelling met first, so
// "staff" after "Staff" adds nothing.
TEST(DirectoryEntry, PersonFromAnEntry) {
  struct Case {
    LdapEntry entry;
    std::string card;
    DirectoryUser want;
  } cases[] = {
      {{"uid=a,dc=x",
        {{"sAMAccountName", {" alice "}},
         {"userPrincipalName", {"alice@example.test"}},
         {"displayName", {"Alice\tArcher\x07"}},
         {"mail", {" alice@example.test "}},
         {"department", {" Finance "}},
         {"employeeID", {" 0004711001 ", "second"}},
         {"memberOf", {"cn=finance,ou=groups,dc=x", "CN=Staff,OU=A,DC=x", "cn=staff,OU=B,DC=x"}}}},
       "employeeID",
       {"alice", "alice@example.test", "Alice Archer", "alice@example.test", "Finance", "0004711001",
        {"finance", "Staff"}}},
      // No sAMAccountName: the UPN up to its "@".
      {{"cn=jo", {{"userPrincipalName", {"jo@corp.example"}}}}, "", {"jo", "jo@corp.example", "", "", "", "", {}}},
      // An "@" first or missing: the whole UPN.
      {{"cn=a", {{"userPrincipalName", {"@corp"}}}}, "", {"@corp", "@corp", "", "", "", "", {}}},
      {{"cn=b", {{"userPrincipalName", {"plain"}}}}, "", {"plain", "plain", "", "", "", "", {}}},
      // Names are exact: "samaccountname" is another attribute; no card
      // attribute set means no card.
      {{"cn=c", {{"samaccountname", {"x"}}, {"employeeID", {"1"}}}}, "", {"", "", "", "", "", "", {}}},
  };
  for (const auto& tc : cases) {
    DirectoryUser u = entryUser(tc.entry, tc.card);
    EXPECT_EQ(u.username, tc.want.username) << tc.entry.dn;
    EXPECT_EQ(u.upn, tc.want.upn) << tc.entry.dn;
    EXPECT_EQ(u.displayName, tc.want.displayName) << tc.entry.dn;
    EXPECT_EQ(u.email, tc.want.email) << tc.entry.dn;
    EXPECT_EQ(u.department, tc.want.department) << tc.entry.dn;
    EXPECT_EQ(u.card, tc.want.card) << tc.entry.dn;
    EXPECT_EQ(u.groups, tc.want.groups) << tc.entry.dn;
  }
}

// Names that yield no CN are skipped without an error. Two limits are also fixed here: a name is
// cut to 200 characters, and at most 200 groups are kept.
TEST(DirectoryEntry, GroupNames) {
  std::vector<std::string> many;
  // 250 groups, to go well past the limit of 200.
  for (int i = 0; i < 250; i++) many.push_back("cn=g" + std::to_string(i) + ",dc=x");
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"CN=Staff,OU=A,DC=x", "cn=staff,OU=B,DC=x"}, {"Staff"}},
      {{"not a dn", "", "ou=NoCN,dc=x", "cn=Ok,dc=x"}, {"Ok"}},
      // The last CN of a multi-valued first part; later parts never count.
      {{"cn=first+CN=second,dc=x", "ou=x,cn=later,dc=y"}, {"second"}},
      {{"cn=\\2Cescaped\\2C,dc=x", "cn=  \t ,dc=x"}, {",escaped,"}},
      {{"cn=" + std::string(300, 'a') + ",dc=x"}, {std::string(200, 'a')}},
      {many, std::vector<std::string>(many.size() > 200 ? 200 : many.size())},
  };
  // Index 5 is the table's last row, whose wanted list was built as 200 empty strings. They become
  // "g0" to "g199", so the first 200 groups must be kept in order. A row added before it would
  // shift the index.
  for (size_t i = 0; i < 200; i++) cases[5].want[i] = "g" + std::to_string(i);
  for (const auto& tc : cases) EXPECT_EQ(groupNames(tc.in), tc.want) << (tc.in.empty() ? "" : tc.in.front());
}

// Covers which directory applies for each pairing of the setting with the joined domain. With no
// domain, an absent setting and a "windows" one both give none, while LDAP settings work without a
// domain.
TEST(DirectorySettings, DirectoryInForce) {
  auto config = [](const std::string& directory) {
    auto c = parseConfig(directory.empty() ? "{}" : "{\"directory\":" + directory + "}", "/tmp/x.json");
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a lambda that
    // returns a Config.
    EXPECT_TRUE(c);
    return *c;
  };
  {
    auto none = joinedTo("");
    EXPECT_FALSE(effectiveDirectory(config(""), none));
    EXPECT_FALSE(effectiveDirectory(config(R"j({"kind":"windows"})j"), none));
    auto ldap = effectiveDirectory(config("{" + kLdapBase + "}"), none);
    ASSERT_TRUE(ldap);
    EXPECT_EQ(ldap->kind, "ldap");
  }
  auto joined = joinedTo("corp.example.test");
  auto bare = effectiveDirectory(config(""), joined);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->kind, "windows");
  // The domain name is turned into capitals, though it was supplied in lower case.
  EXPECT_EQ(bare->domain, "CORP.EXAMPLE.TEST");
  EXPECT_EQ(bare->userFilter, kDefaultUserFilter);
  EXPECT_TRUE(bare->url.empty() && bare->baseDN.empty() && bare->bindDN.empty());
  // An LDAP setting wins over the domain.
  auto ldap = effectiveDirectory(config("{" + kLdapBase + "}"), joined);
  ASSERT_TRUE(ldap);
  EXPECT_EQ(ldap->kind, "ldap");
  // A "windows" setting gives its filter, group and card attribute, nothing else.
  auto tuned = effectiveDirectory(config(
      R"j({"kind":"windows","user_filter":"(objectClass=user)","group_dn":"cn=p,dc=x","card_attribute":"employeeID","base_dn":"dc=other","url":"ldap://elsewhere"})j"),
                                  joined);
  ASSERT_TRUE(tuned);
  EXPECT_EQ(tuned->userFilter, "(objectClass=user)");
  EXPECT_EQ(tuned->groupDN, "cn=p,dc=x");
  EXPECT_EQ(tuned->cardAttr, "employeeID");
  // The setting did name a base_dn and a url. Both must be dropped, or a machine in a domain could
  // be pointed at another server.
  EXPECT_TRUE(tuned->baseDN.empty() && tuned->url.empty());
}

// The replaced open always fails, so a refused input and an unavailable directory both end in a
// failed sign-in. Only the counter tells them apart.
TEST(DirectorySignIn, RefusedInputNeverReachesTheDirectory) {
  int opens = 0;
  DirectoryEnv env;
  env.open = [&](const DirectoryCfg&) -> Result<DirSession> {
    opens++;
    return Error("the directory is down");
  };
  DirectoryCfg d;
  // Each pair breaks one limit: no password, one of 1025 bytes, an empty or blank name, one of 257
  // bytes, and a domain prefix with no name after it.
  const std::pair<std::string, std::string> refused[] = {
      {"alice", ""}, {"alice", std::string(1025, 'x')}, {"", "pw"}, {" \t ", "pw"},
      {std::string(257, 'a'), "pw"}, {"CORP\\", "pw"},
  };
  for (const auto& [user, password] : refused) {
    auto u = directoryLogin(user, password, d, env);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "directory sign-in failed");
  }
  EXPECT_EQ(opens, 0);
  // At the limits the directory is asked (and here it is down).
  EXPECT_FALSE(directoryLogin(std::string(256, 'a'), std::string(1024, 'x'), d, env));
  // 256 and 1024 are the largest lengths let through, one less than those refused above. The count
  // of 1 also shows that a failed open is not tried again.
  EXPECT_EQ(opens, 1);
}
