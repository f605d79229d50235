// The domain path against a real Samba domain controller, run inside the
// network namespace that with-samba-domain.sh makes: this computer is
// joined (default realm EXAMPLE.TEST and a machine keytab with TPHOST$),
// the controller is found through DNS, binds are Kerberos.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "directory/directory.h"
#include "directory/domain.h"

using namespace tp;

namespace {

const char* kPassword = "Passw0rd!";

// The controller's DNS service starts after its LDAP service: wait (at
// most two minutes) until it names the controller.
class ControllerInDns : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (domainControllersReal("example.test") != std::vector<std::string>{"dc1.example.test"}) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the controller's DNS records did not appear";
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new ControllerInDns);

DirectoryCfg domainSettings() {
  auto c = parseConfig("{}", "/tmp/x.json");
  EXPECT_TRUE(c);
  auto d = effectiveDirectory(*c);
  EXPECT_TRUE(d) << "this computer should be joined";
  return d ? *d : DirectoryCfg{};
}

std::vector<std::string> names(const DirectoryRead& r) {
  std::vector<std::string> out;
  for (const auto& u : r.people) out.push_back(u.username);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Domain, JoinedComputerFindsItsControllers) {
  EXPECT_EQ(joinedDomainReal(), "example.test");
  EXPECT_EQ(domainControllersReal("example.test"), std::vector<std::string>{"dc1.example.test"});
  // No records: just the domain's own name.
  EXPECT_EQ(domainControllersReal("nowhere.example.test"), std::vector<std::string>{"nowhere.example.test"});
  DirectoryCfg d = domainSettings();
  EXPECT_EQ(d.kind, "windows");
  EXPECT_EQ(d.domain, "EXAMPLE.TEST");
  EXPECT_EQ(d.mode(), "windows-domain");
}

TEST(Domain, ReadsItsPeopleAsTheComputer) {
  DirectoryRead r = searchDirectory(domainSettings());
  ASSERT_FALSE(r.error) << r.error->message();
  // Sealed by Kerberos: not plain. carol is disabled; the bulk accounts
  // have no password, so they are disabled too.
  EXPECT_FALSE(r.plain);
  EXPECT_EQ(names(r), (std::vector<std::string>{"Administrator", "alice", "bob", "dave", "erin"}));
  for (const auto& u : r.people) {
    if (u.username != "alice") continue;
    EXPECT_EQ(u.upn, "alice@example.test");
    EXPECT_EQ(u.department, "Finance");
    EXPECT_EQ(u.email, "alice@example.test");
    std::vector<std::string> groups = u.groups;
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::string>{"finance", "print-users"}));
  }
}

TEST(Domain, NestedGroupMembersOnly) {
  DirectoryCfg d = domainSettings();
  d.groupDN = "CN=print-users,CN=Users,DC=example,DC=test";
  DirectoryRead r = searchDirectory(d);
  ASSERT_FALSE(r.error) << r.error->message();
  // dave and erin belong through the group sales.
  EXPECT_EQ(names(r), (std::vector<std::string>{"alice", "bob", "dave", "erin"}));
  EXPECT_TRUE(directoryLogin("erin", kPassword, d));
  EXPECT_FALSE(directoryLogin("Administrator", "Adm1n-Passw0rd!", d));
}

TEST(Domain, ReadsAcrossPages) {
  DirectoryCfg d = domainSettings();
  d.userFilter = "(&(objectClass=user)(sAMAccountName=bulk*))";
  DirectoryRead r = searchDirectory(d);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.people.size(), 600u);
}

TEST(Domain, PeopleSignInWithKerberos) {
  DirectoryCfg d = domainSettings();
  struct Case {
    std::string user, password, want;
  } cases[] = {
      {"alice", kPassword, "alice"},
      {"EXAMPLE\\bob", kPassword, "bob"},
      {"alice@example.test", kPassword, "alice"},
      {"alice", "wrong", ""},
      {"carol", kPassword, ""},  // disabled
      {"alic*", kPassword, ""},
      {"nobody", kPassword, ""},
  };
  for (const auto& tc : cases) {
    auto u = directoryLogin(tc.user, tc.password, d);
    if (tc.want.empty()) {
      EXPECT_FALSE(u) << tc.user;
    } else {
      ASSERT_TRUE(u) << tc.user << ": " << u.error().message();
      EXPECT_EQ(u->username, tc.want);
    }
  }
}

TEST(Domain, TheControllerAsAnLdapServer) {
  // The same controller through its LDAP face: StartTLS and a service
  // account's simple bind.
  DirectoryCfg d;
  d.url = "ldap://dc1.example.test";
  d.baseDN = "DC=example,DC=test";
  d.bindDN = "Administrator@example.test";
  d.bindPassword = "Adm1n-Passw0rd!";
  ASSERT_TRUE(d.normalise());
  DirectoryRead r = searchDirectory(d);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_FALSE(r.plain);
  EXPECT_EQ(names(r), (std::vector<std::string>{"Administrator", "alice", "bob", "dave", "erin"}));
  auto u = directoryLogin("dave", kPassword, d);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->department, "Sales");
}
