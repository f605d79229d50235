// The domain path against a real Samba domain controller, run inside the
// network namespace that with-samba-domain.sh makes: this computer is
// joined (default realm EXAMPLE.TEST and a machine keytab with TPHOST$),
// the controller is found through DNS, binds are Kerberos.
#include <gtest/gtest.h>
#include <krb5.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
    while (domainControllers("example.test") != std::vector<std::string>{"dc1.example.test"}) {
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
  EXPECT_EQ(joinedDomain(), "example.test");
  EXPECT_EQ(domainControllers("example.test"), std::vector<std::string>{"dc1.example.test"});
  // No records: just the domain's own name.
  EXPECT_EQ(domainControllers("nowhere.example.test"), std::vector<std::string>{"nowhere.example.test"});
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
      // The Kerberos library would take the password up to the NUL.
      {"alice", std::string(kPassword) + std::string("\0junk", 5), ""},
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

namespace {

// Sets an environment variable for one scope (unset when value is
// nullopt) and puts the old value back afterwards.
class EnvFor {
 public:
  EnvFor(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvFor() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A folder of credentials as the service manager hands them over.
class CredentialsDir {
 public:
  CredentialsDir() {
    char tmpl[] = "/tmp/tp-credentials-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path_ = tmpl;
  }
  ~CredentialsDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string keytab() const { return path_ + "/krb5.keytab"; }

 private:
  std::string path_;
};

// The test's machine keytab (KRB5_KTNAME, "FILE:<path>").
std::string machineKeytabFile() {
  std::string name = ::getenv("KRB5_KTNAME") ? ::getenv("KRB5_KTNAME") : "";
  return name.rfind("FILE:", 0) == 0 ? name.substr(5) : name;
}

// A keytab at path holding the computer's account with a key the domain
// never gave it: what a keytab looks like to a KDC stand-in.
void writeForeignKeytab(const std::string& path) {
  krb5_context ctx = nullptr;
  ASSERT_EQ(krb5_init_context(&ctx), 0);
  krb5_keytab kt = nullptr;
  ASSERT_EQ(krb5_kt_resolve(ctx, ("FILE:" + path).c_str(), &kt), 0);
  krb5_keytab_entry entry{};
  ASSERT_EQ(krb5_parse_name(ctx, "TPHOST$@EXAMPLE.TEST", &entry.principal), 0);
  entry.vno = 1;
  for (krb5_enctype type : {ENCTYPE_AES256_CTS_HMAC_SHA1_96, ENCTYPE_AES128_CTS_HMAC_SHA1_96}) {
    ASSERT_EQ(krb5_c_make_random_key(ctx, type, &entry.key), 0);
    EXPECT_EQ(krb5_kt_add_entry(ctx, kt, &entry), 0);
    krb5_free_keyblock_contents(ctx, &entry.key);
  }
  krb5_free_principal(ctx, entry.principal);
  krb5_kt_close(ctx, kt);
  krb5_free_context(ctx);
}

Status aliceBinds() {
  auto conn = dialPlain("ldap://dc1.example.test", LdapLimits{});
  if (!conn) return conn.error();
  return bindAsPerson(*conn, "EXAMPLE.TEST", "alice", kPassword);
}

}  // namespace

// The KDC's answer to a person's password is trusted only when this
// computer's key confirms it; the key comes from the service's credential
// when there is one.
TEST(Domain, AKerberosAnswerCountsOnlyWhenTheMachineKeytabConfirmsIt) {
  struct Case {
    const char* name;
    bool credential;       // a krb5.keytab credential
    bool foreign;          // ... holding a key the domain never gave
    bool defaultKeytab;    // the default keytab is the machine's
    std::string error;     // "" when alice signs in
  } cases[] = {
      {"the default keytab", false, false, true, ""},
      {"the credential, no default keytab", true, false, false, ""},
      {"the credential wins over the default keytab", true, true, true,
       "the domain's answer could not be checked with this computer's keytab: "},
      {"no keytab at all", false, false, false, "no machine keytab to check the domain's answer against"},
  };
  const std::string real = machineKeytabFile();
  ASSERT_FALSE(real.empty());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CredentialsDir creds;
    if (tc.credential && tc.foreign) writeForeignKeytab(creds.keytab());
    if (tc.credential && !tc.foreign) std::filesystem::copy_file(real, creds.keytab());
    EnvFor credentials("CREDENTIALS_DIRECTORY", tc.credential ? std::optional(creds.path()) : std::nullopt);
    EnvFor keytab("KRB5_KTNAME", tc.defaultKeytab ? "FILE:" + real : "FILE:" + creds.path() + "/none.keytab");
    Status st = aliceBinds();
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      if (!tc.defaultKeytab) {
        EXPECT_EQ(joinedDomain(), "example.test");
      }
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message().rfind(tc.error, 0), 0u) << st.error().message();
    }
  }
}
