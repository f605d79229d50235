// The service on systemd: the unit file as systemd reads it, and the
// manager driving a stand-in systemctl that records its calls.
#include "platform/systemd.h"
#include "platform/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "base/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tp::test::TempDir;

namespace tp {
namespace {

std::string sourceDir() {
  const char* s = std::getenv("TP_SOURCE_DIR");
  return s ? s : TP_DEFAULT_SOURCE_DIR;
}

// Runs a command; its exit code and output (standard error included).
std::pair<int, std::string> runTool(const std::vector<std::string>& argv, const TempDir& d) {
  const std::string out = d.file("tool.out");
  std::remove(out.c_str());
  auto code = test::runCommand({.argv = argv, .env = {}, .outputFile = out}, 60s);
  return {code ? *code : -1, test::readFileOrEmpty(out)};
}

// systemd-analyze checks the unit as systemd would load it (the program in
// ExecStart must exist, a folder with a space and a "%" included), and
// rates its sandboxing.
TEST(UnitFile, SystemdAcceptsItAndItIsConfined) {
  if (!test::missingProgram({"systemd-analyze"}).empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir d;
  const std::string dir = d.file("tarnwey print 100%");
  ASSERT_TRUE(makeDirs(dir, 0755));
  std::string truth = test::findProgram("true");
  ASSERT_EQ(std::system(("cp " + truth + " '" + dir + "/tarnwey-print'").c_str()), 0);
  auto def = std::make_optional(ServiceDefinition{dir + "/tarnwey-print", dir + "/tarnwey-print.json"});
  const std::string unit = d.file("tarnwey-print.service");
  test::writeFile(unit, unitFileText(*def));

  auto [verifyCode, verifyOut] = runTool({"systemd-analyze", "verify", "--man=no", unit}, d);
  EXPECT_EQ(verifyCode, 0) << verifyOut;
  EXPECT_EQ(verifyOut, "") << unitFileText(*def);

  // The command line systemd makes of ExecStart: the paths whole.
  auto [showCode, shown] = runTool({"systemd-analyze", "security", "--offline=true", unit}, d);
  ASSERT_EQ(showCode, 0) << shown;
  std::smatch m;
  std::regex level(R"(Overall exposure level for tarnwey-print\.service: ([0-9.]+))");
  ASSERT_TRUE(std::regex_search(shown, m, level)) << shown;
  double exposure = std::stod(m[1]);
  ::testing::Test::RecordProperty("exposure", m[1].str());
  // 0 is fully confined, 10 not at all; a network service that writes
  // scan folders cannot reach 0. As root with its file capabilities it
  // rated 2.5; a rise past 2 means confinement was lost.
  EXPECT_LT(exposure, 2.0) << shown;
  for (const char* kept : {"✓ User=/DynamicUser=", "✓ CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)",
                           "✓ CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE|BROADCAST|RAW)"})
    EXPECT_NE(shown.find(kept), std::string::npos) << kept << "\n" << shown;
}

TEST(UnitFile, RunsTheProgramWithItsConfigurationAndRestartsIt) {
  ServiceDefinition def{"/opt/tarnwey print/tarnwey-print", "/opt/tarnwey print/a \"b\" $HOME 5%.json"};
  std::string text = unitFileText(def);
  for (const char* line :
       {"\nExecStart=\"/opt/tarnwey print/tarnwey-print\" -config \"/opt/tarnwey print/a \\\"b\\\" $$HOME 5%%.json\"\n",
        "\nDescription=Holds print jobs until people release them at a machine, and routes scans.\n",
        "\nRestart=always\n", "\nRestartSec=30\n", "\nWantedBy=multi-user.target\n", "\nLimitNOFILE=65536\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Its own user without capabilities, a read-only system but for the
// configuration's folder and the scan folder roots, and the machine keytab
// as a credential (a keytab without keys when there is none, so that a
// computer outside a domain still starts the service).
TEST(UnitFile, RunsAsItsOwnUserWithTheLeastItNeeds) {
  ServiceDefinition def{"/opt/tarnwey print/tarnwey-print", "/opt/tarnwey print 5%/a.json"};
  std::string text = unitFileText(def);
  for (const char* line : {"\nUser=tarnwey-print\n", "\nGroup=tarnwey-print\n", "\nCapabilityBoundingSet=\n",
                           "\nAmbientCapabilities=\n", "\nProtectSystem=strict\n",
                           "\nReadWritePaths=\"/opt/tarnwey print 5%%\" -/srv -/mnt -/media\n",
                           "\nLoadCredential=krb5.keytab:/etc/krb5.keytab\n", "\nSetCredential=krb5.keytab:\\x05\\x02\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  for (const char* gone : {"ProtectSystem=full", "CAP_", "DynamicUser"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
}

// The package ships the unit that `install` writes for the program in
// /opt/tarnwey-print.
TEST(UnitFile, ThePackagedUnitIsTheInstalledOne) {
  auto def = std::make_optional(ServiceDefinition{"/opt/tarnwey-print/tarnwey-print", "/opt/tarnwey-print/tarnwey-print.json"});
  EXPECT_EQ(test::readFileOrEmpty(sourceDir() + "/packaging/tarnwey-print.service"), unitFileText(*def));
}

// A stand-in systemctl first on PATH: what the manager asks of it, and
// what it makes of systemctl's answers.
class Systemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(d.file("bin"), 0755));
    ASSERT_TRUE(makeDirs(d.file("state"), 0755));
    ASSERT_TRUE(makeDirs(d.file("units"), 0755));
    ASSERT_EQ(std::system(("cp " + sourceDir() + "/tests/support/fake-systemctl.sh " + d.file("bin/systemctl")).c_str()),
              0);
    for (const char* as : {"getent", "useradd"})
      ASSERT_EQ(std::system(("cp " + sourceDir() + "/tests/support/fake-account.sh " + d.file("bin/") + as).c_str()), 0);
    const char* path = std::getenv("PATH");
    oldPath = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (d.file("bin") + ":" + oldPath).c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_DIR", d.file("state").c_str(), 1);
    ::setenv("FAKE_ACCOUNT_DIR", d.file("state").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("FAKE_SYSTEMCTL_DIR");
    ::unsetenv("FAKE_ACCOUNT_DIR");
  }
  std::string calls() { return test::readFileOrEmpty(d.file("state/calls")); }

  TempDir d;
  std::string oldPath;
};

TEST_F(Systemctl, InstallStartStopUninstall) {
  SystemdManager m(d.file("units"));
  ServiceDefinition def{"/opt/tarnwey-print/tarnwey-print", "/opt/tarnwey-print/tarnwey-print.json"};
  EXPECT_EQ(m.state(), ServiceState::Unknown);
  ASSERT_TRUE(m.install(def));
  EXPECT_EQ(test::readFileOrEmpty(m.unitPath()), unitFileText(def));
  struct stat st {};
  ASSERT_EQ(::stat(m.unitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(m.state(), ServiceState::Stopped);
  ASSERT_TRUE(m.start());
  EXPECT_EQ(m.state(), ServiceState::Running);
  ASSERT_TRUE(m.restart());
  ASSERT_TRUE(m.stop());
  ASSERT_TRUE(m.uninstall());
  EXPECT_EQ(test::readFileOrEmpty(m.unitPath()), "");
  EXPECT_EQ(m.state(), ServiceState::Unknown);
  const std::string show = "--no-ask-password show --property=LoadState --property=ActiveState tarnwey-print.service\n";
  EXPECT_EQ(calls(), show +
                         "--no-ask-password daemon-reload\n"
                         "--no-ask-password enable tarnwey-print.service\n" +
                         show +
                         "--no-ask-password start tarnwey-print.service\n" + show +
                         "--no-ask-password restart tarnwey-print.service\n"
                         "--no-ask-password stop tarnwey-print.service\n"
                         "--no-ask-password disable tarnwey-print.service\n"
                         "--no-ask-password daemon-reload\n" +
                         show);
}

TEST_F(Systemctl, FailuresCarrySystemctlsMessage) {
  SystemdManager m(d.file("units"));
  Status st = m.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "systemctl start tarnwey-print.service: Failed to start tarnwey-print.service: Unit "
            "tarnwey-print.service not found.");

  test::writeFile(d.file("state/fail-enable"), "Failed to enable unit: Access denied\n");
  ServiceDefinition def{"/opt/tarnwey-print/tarnwey-print", "/opt/tarnwey-print/tarnwey-print.json"};
  st = m.install(def);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemctl enable tarnwey-print.service: Failed to enable unit: Access denied");

  SystemdManager nowhere(d.file("missing-folder"));
  st = nowhere.install(def);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound)) << st.error().message();

  ::setenv("PATH", d.file("empty").c_str(), 1);
  st = m.stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemctl not found: this computer does not run systemd");
  EXPECT_EQ(m.state(), ServiceState::Unknown);
}

// The service's user is looked up, made once when missing (a system user
// with its own group, no home, no login shell) and found from then on.
TEST_F(Systemctl, TheServicesUserIsMadeOnce) {
  SystemdManager m(d.file("units"));
  auto made = m.account();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "tarnwey-print");
  EXPECT_EQ(made->uid, 998u);
  EXPECT_EQ(made->gid, 998u);
  auto again = m.account();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, 998u);
  EXPECT_EQ(test::readFileOrEmpty(d.file("state/accounts")),
            "getent passwd tarnwey-print\n"
            "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
            "--comment Tarnwey Print service tarnwey-print\n"
            "getent passwd tarnwey-print\n"
            "getent passwd tarnwey-print\n");

  test::writeFile(d.file("state/fail-useradd"), "useradd: Permission denied.\n");
  auto refused = ensureAccount("someone-else");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "useradd someone-else: useradd: Permission denied.");
  auto missing = lookupAccount("someone-else");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message(), "no user \"someone-else\"");
}

TEST(Account, ReadFromAPasswdLine) {
  struct Case {
    const char* line;
    bool ok;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"tarnwey-print:x:998:997:Tarnwey Print service:/nonexistent:/usr/sbin/nologin", true, 998, 997},
      {"tarnwey-print:x:998:997:::", true, 998, 997},
      {"tarnwey-print:x:998:997:a:b", false, 0, 0},    // six fields
      {"tarnwey-print:x:-1:997:a:b:c", false, 0, 0},   // not a number
      {"tarnwey-print:x:998:99x:a:b:c", false, 0, 0},
      {":x:998:997:a:b:c", false, 0, 0},               // no name
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = accountFromPasswdLine(c.line);
    ASSERT_EQ(a.has_value(), c.ok) << c.line;
    if (!a) continue;
    EXPECT_EQ(a->name, "tarnwey-print");
    EXPECT_EQ(a->uid, c.uid);
    EXPECT_EQ(a->gid, c.gid);
  }
}

}  // namespace
}  // namespace tp
