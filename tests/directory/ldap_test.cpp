// Directory access against real slapd servers on loopback: one with
// StartTLS and LDAPS (and 1,200 more people, so that reading takes several
// pages), one that refuses StartTLS. Both start once for the program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/errors.h"
#include "directory/directory.h"
#include "directory/directory_sync.h"
#include "directory/tls_memory.h"
#include "starttls_relay.h"
#include "directory/domain.h"
#include "support/log_capture.h"
#include "support/slapd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace tp;
using namespace std::chrono_literals;

namespace {

constexpr int kExtraPeople = 1200;

class Directories : public ::testing::Environment {
 public:
  void SetUp() override {
    tlsDir_ = std::make_unique<test::TempDir>("slapd-tls");
    plainDir_ = std::make_unique<test::TempDir>("slapd-plain");
    auto t = test::Slapd::start(tlsDir_->path(), {true, kExtraPeople});
    ASSERT_TRUE(t) << t.error().message();
    tls = std::move(*t);
    auto p = test::Slapd::start(plainDir_->path(), {false, 0});
    ASSERT_TRUE(p) << p.error().message();
    plain = std::move(*p);
    // libldap reads its CA setting once, at its first use.
    ::setenv("LDAPTLS_CACERT", tls->caFile().c_str(), 1);
  }
  void TearDown() override {
    tls.reset();
    plain.reset();
  }

  std::unique_ptr<test::Slapd> tls;
  std::unique_ptr<test::Slapd> plain;

 private:
  std::unique_ptr<test::TempDir> tlsDir_;
  std::unique_ptr<test::TempDir> plainDir_;
};

Directories* env = nullptr;
const auto* registered = ::testing::AddGlobalTestEnvironment(env = new Directories);

DirectoryCfg settingsFor(const std::string& url) {
  DirectoryCfg d;
  d.url = url;
  d.baseDN = test::Slapd::kBase;
  d.bindDN = test::Slapd::kServiceDn;
  d.bindPassword = test::Slapd::kServicePassword;
  d.cardAttr = "cardNumber";
  EXPECT_TRUE(d.normalise());
  return d;
}

// A TCP port that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (int c = ::accept(fd_, nullptr, nullptr); c >= 0) {
          std::lock_guard lk(mu_);
          held_.push_back(c);
        }
      }
    });
  }
  ~SilentServer() {
    acceptor_.request_stop();
    acceptor_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  // Connections taken (and left unanswered) so far.
  size_t accepted() const {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> held_;
  std::jthread acceptor_;
};

// A port on which nothing listens.
std::string closedUrl() {
  SilentServer s;
  return s.url();  // closed when s goes
}

}  // namespace

TEST(LdapConnect, TlsWhereOfferedPlainOnlyWhereRefused) {
  struct Case {
    std::string url;
    bool anyCertificate;
    bool ok;
    bool plain;
  } cases[] = {
      {env->tls->ldapUrl(), false, true, false},    // StartTLS
      {env->tls->ldapsUrl(), false, true, false},   // LDAPS
      {env->plain->ldapUrl(), false, true, true},   // StartTLS refused: the clear
      // The certificate names 127.0.0.1 only: under another name the TLS
      // handshake fails, which is never a reason to go on in the clear.
      {"ldap://localhost:" + std::to_string(env->tls->port()), false, false, false},
      {"ldap://localhost:" + std::to_string(env->tls->port()), true, true, false},
      {closedUrl(), false, false, false},
  };
  for (const auto& tc : cases) {
    auto c = dialTLSOrPlain(tc.url, tc.anyCertificate, LdapLimits{});
    ASSERT_EQ(c.ok(), tc.ok) << tc.url << (c ? "" : ": " + c.error().message());
    if (!c) continue;
    EXPECT_EQ(c->plain(), tc.plain) << tc.url;
    EXPECT_EQ(ldap_tls_inplace(c->handle()) != 0, !tc.plain) << tc.url;
    EXPECT_TRUE(c->simpleBind(test::Slapd::kServiceDn, test::Slapd::kServicePassword)) << tc.url;
  }
}

TEST(LdapConnect, ASilentServerCostsOneStepLimit) {
  SilentServer silent;
  DirectoryEnv env;
  env.limits = LdapLimits{1000ms, 5000ms};
  const auto start = std::chrono::steady_clock::now();
  DirectoryRead r = searchDirectory(settingsFor(silent.url()), env);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message().rfind("could not reach the directory: ", 0), 0u) << r.error->message();
  // Generous: the limit is 1 s a step; without it this would hang.
  EXPECT_LT(took, 10s);
}

TEST(LdapConnect, OpeningFailuresSayWhatWentWrong) {
  struct Case {
    DirectoryCfg settings;
    std::string error;
  } cases[] = {
      {settingsFor(closedUrl()), "could not reach the directory: Can't contact LDAP server"},
      {[] {
         auto d = settingsFor(env->tls->ldapUrl());
         d.bindPassword = "wrong";
         return d;
       }(),
       "the service account could not sign in to the directory: Invalid credentials"},
      {[] {
         auto d = settingsFor(env->tls->ldapUrl());
         d.bindPassword.clear();
         return d;
       }(),
       "the directory password has not arrived from Tarnwey Print yet"},
  };
  for (const auto& tc : cases) {
    auto s = openDirectory(tc.settings);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), tc.error);
  }
}

TEST(LdapRead, EveryActivePersonAcrossPages) {
  DirectoryRead r = searchDirectory(settingsFor(env->tls->ldapUrl()));
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_FALSE(r.plain);
  // alice bob dave erin, one "twin" (the second is a repeat), the extra
  // people; carol is disabled. More than the server's 500 without paging.
  ASSERT_EQ(r.people.size(), 5u + kExtraPeople);
  const DirectoryUser* alice = nullptr;
  for (const auto& u : r.people)
    if (u.username == "alice") alice = &u;
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->upn, "alice@example.test");
  EXPECT_EQ(alice->displayName, "Alice Archer");
  EXPECT_EQ(alice->department, "Finance");
  EXPECT_EQ(alice->card, "0004711001");
  EXPECT_EQ(alice->groups, (std::vector<std::string>{"finance", "print-users"}));

  // The server that refused StartTLS is read in the clear and says so.
  DirectoryRead p = searchDirectory(settingsFor(env->plain->ldapUrl()));
  ASSERT_FALSE(p.error) << p.error->message();
  EXPECT_TRUE(p.plain);
  EXPECT_EQ(p.people.size(), 5u);

  // A filter that finds nobody, or a group with nobody in it: an empty
  // list, no error, and the report says so.
  for (auto [filter, group] : {std::pair<std::string, std::string>{"(sAMAccountName=nobody-here)", ""},
                               {"", "cn=nobody,ou=groups,dc=example,dc=test"}}) {
    auto none = settingsFor(env->tls->ldapUrl());
    none.userFilter = filter;
    none.groupDN = group;
    ASSERT_TRUE(none.normalise());
    DirectoryRead n = searchDirectory(none);
    ASSERT_FALSE(n.error) << n.error->message();
    EXPECT_TRUE(n.people.empty());
    EXPECT_EQ(directoryReportJson(Time(std::chrono::seconds(0)), none, n),
              R"({"synced_at":"1970-01-01T00:00:00Z","source":"ldap","users":[],"error":null})");
  }
}

TEST(LdapSignIn, OnePersonWithTheirOwnPassword) {
  const DirectoryCfg d = settingsFor(env->tls->ldapUrl());
  const std::string pw = test::Slapd::kPassword;
  struct Case {
    std::string user, password, want;  // want: the user name, "" for a refusal
  } cases[] = {
      {"alice", pw, "alice"},
      {" EXAMPLE\\bob ", pw, "bob"},
      {"alice@example.test", pw, "alice"},
      {"ALICE@EXAMPLE.TEST", pw, "alice"},
      {"dave", pw, "dave"},
      {"alice", "wrong", ""},
      {"alice", "", ""},
      {"carol", pw, ""},  // disabled
      {"twin", pw, ""},   // two entries
      {"nobody", pw, ""},
      // Hostile names are values, never filter syntax: each would match
      // exactly alice if it were not escaped.
      {"alic*", pw, ""},
      {"*lice", pw, ""},
      {"a*e", pw, ""},
      {"alice)(sAMAccountName=alice", pw, ""},
      {"*", pw, ""},
      {std::string("alice\0", 6), pw, ""},
      // A NUL in the password is refused, never cut there.
      {"alice", pw + std::string("\0junk", 5), ""},
      {"älice", pw, ""},
      {"alice", std::string(1025, 'x'), ""},
      {std::string(257, 'a'), pw, ""},
  };
  for (const auto& tc : cases) {
    auto u = directoryLogin(tc.user, tc.password, d);
    if (tc.want.empty()) {
      ASSERT_FALSE(u) << tc.user;
      EXPECT_EQ(u.error().message(), "directory sign-in failed");
    } else {
      ASSERT_TRUE(u) << tc.user << ": " << u.error().message();
      EXPECT_EQ(u->username, tc.want);
    }
  }
  auto alice = directoryLogin("alice", pw, d);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->department, "Finance");
  EXPECT_EQ(alice->groups, (std::vector<std::string>{"finance", "print-users"}));

  // A bind password that does not reach the entry: the wrong entry's
  // password never signs anyone in.
  EXPECT_FALSE(directoryLogin("bob", "svc-secret", d));
}

TEST(LdapSignIn, AnUnavailableDirectoryIsLoggedOnce) {
  test::LogCapture log;
  auto u = directoryLogin("alice", test::Slapd::kPassword, settingsFor(closedUrl()));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "directory sign-in failed");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"directory sign-in: the directory is not available\" err="),
            std::string::npos)
      << lines[0];
  // A wrong password says nothing.
  (void)log.take();
  EXPECT_FALSE(directoryLogin("alice", "wrong", settingsFor(env->tls->ldapUrl())));
  EXPECT_TRUE(log.lines().empty());
}

// Two directory sign-ins against a directory that takes the connection
// and never answers, on a server with one password check at a time: the
// configured person's password still signs in (it never waits for the
// network), and a third directory sign-in is turned away at once rather
// than taking a worker for the directory's time-outs.
TEST(LdapSignIn, AStalledDirectoryNeverHoldsUpAConfiguredPersonsPassword) {
  SilentServer silent;
  DirectoryEnv env;
  env.limits = LdapLimits{3000ms, 5000ms};
  auto cfg = std::make_shared<Config>();
  cfg->logins.password = true;
  UserCfg jane;
  jane.username = "jsmith";
  jane.name = "Jane Smith";
  jane.passwordHash = "plain$secret";
  cfg->users.push_back(jane);

  AuthOptions o;
  o.key = std::string(32, 'k');
  o.cfg = [cfg] { return cfg; };
  o.verify = [](const std::string& stored, const std::string& pw) { return stored == "plain$" + pw; };
  o.dummyHash = "dummy";
  o.hashesAtOnce = 1;
  o.hashWait = 500ms;
  o.directoryAtOnce = 2;
  o.directory = [d = settingsFor(silent.url()), env](const std::string& user, const std::string& pw) {
    return directoryLogin(user, pw, d, env);
  };
  Auth auth(std::move(o));
  test::LogCapture log;

  std::vector<Result<Session>> stalled(2, Error("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < stalled.size(); i++)
    threads.emplace_back([&, i] {
      stalled[i] = auth.Login("password", "alice", test::Slapd::kPassword, "copier-1", "10.1.0." + std::to_string(i));
    });
  const bool bothWaiting = test::waitUntil([&] { return silent.accepted() >= 2; }, 2000ms);
  EXPECT_TRUE(bothWaiting);

  auto local = auth.Login("password", "jsmith", "secret", "copier-1", "10.1.1.1");
  EXPECT_TRUE(local) << local.error().message();
  auto third = auth.Login("password", "bob", test::Slapd::kPassword, "copier-1", "10.1.1.2");
  ASSERT_FALSE(third);
  EXPECT_TRUE(isSignInError(third.error(), SignInError::TooMany)) << third.error().message();

  for (auto& t : threads) t.join();
  for (const auto& r : stalled) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(isSignInError(r.error(), SignInError::BadCredentials)) << r.error().message();
  }
}

// A stand-in between this server and slapd that answers StartTLS with an
// error and passes everything else on. Once the directory has accepted
// StartTLS (remembered in the spool folder), neither a sign-in nor the
// sync sends a byte in the clear to it; settings that change forget it,
// and the first sign-in in the clear is logged.
TEST(LdapConnect, ADirectoryThatAcceptedStartTlsIsNeverUsedInTheClearAfter) {
  test::TempDir spool("tls-memory");
  test::StartTlsRelay relay(env->tls->port());
  DirectoryCfg d = settingsFor(relay.url());
  d.spoolDir = spool.path();
  const std::string pw = test::Slapd::kPassword;
  test::LogCapture log;
  auto warnings = [&log](std::string_view text) {
    auto lines = log.take();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };

  // Through the stand-in while it passes StartTLS on: TLS end to end, and
  // remembered, readable by the service alone.
  ASSERT_TRUE(directoryLogin("alice", pw, d));
  EXPECT_FALSE(searchDirectory(d).plain);
  struct stat st {};
  ASSERT_EQ(::stat(spool.file(std::string(kTlsMemoryFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(acceptedStartTlsBefore(d));

  relay.refuseStartTls(true);
  (void)log.take();
  EXPECT_FALSE(directoryLogin("alice", pw, d));
  EXPECT_EQ(warnings(kStartTlsRefusedAgain), 1);
  DirectoryRead r = searchDirectory(d);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), kStartTlsRefusedAgain);
  EXPECT_EQ(relay.refusals(), 2);
  EXPECT_EQ(relay.plainConnections(), 0) << "nothing but the StartTLS request crossed in the clear";

  // The administrator changed the settings: a server never seen with TLS
  // under them is used in the clear, as before, with one warning a run.
  d.cardAttr.clear();
  EXPECT_FALSE(acceptedStartTlsBefore(d));
  ASSERT_TRUE(directoryLogin("alice", pw, d));
  ASSERT_TRUE(directoryLogin("bob", pw, d));
  EXPECT_GE(relay.plainConnections(), 2);
  EXPECT_EQ(warnings("directory sign-in: the connection to the directory is not encrypted"), 1);
}
