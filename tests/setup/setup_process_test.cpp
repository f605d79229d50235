// The guided set-up of the real program in a real terminal (tmux), paired
// through the fake portal, with stand-ins for systemctl, getent and useradd
// first on PATH that record their calls (no user is made on this computer)
// and a temporary installation and unit folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "support/fake_portal.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

using namespace std::chrono_literals;
using tp::test::FakePortal;
using tp::test::Terminal;
using tp::test::TempDir;

namespace tp {
namespace {

constexpr auto kScreen = 30s;  // the sanitized program is slow to start

std::string binary() { return std::getenv("TP_BINARY"); }

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Whether two files hold the same bytes.
bool sameBytes(const std::string& a, const std::string& b) {
  auto r = test::runCommand({.argv = {"cmp", "-s", a, b}, .env = {}, .outputFile = ""}, 60s);
  return r && *r == 0;
}

class SetupInTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string m = test::missingProgram({"tmux", "setpriv", "timeout", "cmp"}); !m.empty())
      GTEST_SKIP() << m << " is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "the set-up needs root";
    for (const char* dir : {"bin", "state", "units"}) ASSERT_TRUE(makeDirs(d.file(dir), 0755));
    const char* src = std::getenv("TP_SOURCE_DIR");
    ASSERT_EQ(std::system(("cp " + std::string(src) + "/tests/support/fake-systemctl.sh " + d.file("bin/systemctl"))
                              .c_str()),
              0);
    for (const char* as : {"getent", "useradd"})
      ASSERT_EQ(std::system(("cp " + std::string(src) + "/tests/support/fake-account.sh " + d.file("bin/") + as).c_str()),
                0);
  }

  // The environment of the program: the stand-ins first on PATH.
  std::vector<std::pair<std::string, std::string>> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", d.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
            {"FAKE_SYSTEMCTL_DIR", d.file("state")},
            {"FAKE_ACCOUNT_DIR", d.file("state")}};
  }

  // Starts `program setup` on the temporary folders; prefix runs before it
  // (setpriv).
  std::unique_ptr<Terminal> setup(const std::string& program, std::vector<std::string> prefix = {}) {
    prefix.insert(prefix.end(), {program, "setup", "-portal", portal.url(), "-install-dir", installDir,
                                 "-unit-dir", d.file("units")});
    auto t = Terminal::start(prefix, env());
    if (!t) {
      ADD_FAILURE() << t.error().message();
      return nullptr;
    }
    return std::move(*t);
  }

  // Presses Enter at the closing question; the exit status.
  int close(Terminal& t) {
    EXPECT_TRUE(t.waitFor("Press Enter to close this window.", kScreen)) << t.screen();
    EXPECT_TRUE(t.press("Enter"));
    auto status = t.waitExit(kScreen);
    EXPECT_TRUE(status) << t.screen();
    return status.value_or(-1);
  }

  // An installation as the set-up leaves it, the service installed and
  // running, with the program given.
  void installed(const std::string& program) {
    ASSERT_TRUE(makeDirs(installDir, 0755));
    test::writeFile(installDir + "/portal.json", "{}");
    ASSERT_EQ(std::system(("cp " + program + " " + installDir + "/tarnwey-print").c_str()), 0);
    test::writeFile(d.file("state/enabled"), "");
    test::writeFile(d.file("state/active"), "");
  }

  std::string calls() const { return test::readFileOrEmpty(d.file("state/calls")); }

  // The owner, group and mode of a file.
  static std::tuple<uid_t, gid_t, mode_t> owner(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
  }

  TempDir d{"setup"};
  FakePortal portal;
  std::string installDir = d.file("opt/tarnwey-print");
};

TEST_F(SetupInTerminal, FirstInstallationPairsInstallsAndStarts) {
  // network_search off: should the installed server run, it must not
  // probe this machine's networks.
  portal.setConfig(R"({"site": "Office", "hash_key": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    "network_search": false, "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}], "queues": [{"name": "office"}]})");
  auto t = setup(binary());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->waitFor("Pairing code (looks like ABCD-EFGH): ", kScreen)) << t->screen();
  ASSERT_TRUE(t->typeLine("ABCD EFGH"));
  ASSERT_TRUE(t->waitFor("That does not look like a pairing code.", kScreen)) << t->screen();
  ASSERT_TRUE(t->typeLine("abcd-efgh"));
  EXPECT_EQ(close(*t), 0) << t->screen();

  std::string screen = t->screen();
  for (const std::string& line :
       {std::string("Tarnwey Print Server 0.2.6"), "Copied the program to " + installDir + "/tarnwey-print",
        std::string("Paired with Tarnwey Print (site ") + FakePortal::kSiteId + ").",
        std::string("Configuration received: 1 printers, 1 queues, 0 people."),
        std::string("Done. Tarnwey Print is running as a service and starts with the computer."),
        std::string("  http://"), std::string(":8631/panel/")})
    EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
  auto pairs = portal.requests("pair");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_NE(pairs[0].body.find("\"code\":\"ABCD-EFGH\""), std::string::npos) << pairs[0].body;

  EXPECT_TRUE(sameBytes(binary(), installDir + "/tarnwey-print"));
  EXPECT_TRUE(exists(installDir + "/portal.json"));
  EXPECT_TRUE(exists(installDir + "/tarnwey-print.json")) << screen;
  std::string unit = test::readFileOrEmpty(d.file("units/tarnwey-print.service"));
  EXPECT_NE(unit.find("\nExecStart=\"" + installDir + "/tarnwey-print\" -config \"" + installDir +
                      "/tarnwey-print.json\"\n"),
            std::string::npos)
      << unit;
  // The stop and uninstall of an earlier service fail here and are ignored.
  EXPECT_EQ(calls(),
            "--no-ask-password stop tarnwey-print.service\n"
            "--no-ask-password disable tarnwey-print.service\n"
            "--no-ask-password daemon-reload\n"
            "--no-ask-password enable tarnwey-print.service\n"
            "--no-ask-password start tarnwey-print.service\n");
  EXPECT_TRUE(exists(d.file("state/active")));

  // The service's user was made (by the stand-in: uid and gid 998); the
  // folder is root's and the service's group's, the program root's, and
  // the files the service writes are its own.
  EXPECT_NE(test::readFileOrEmpty(d.file("state/accounts")).find("useradd --system"), std::string::npos);
  EXPECT_NE(unit.find("\nUser=tarnwey-print\n"), std::string::npos) << unit;
  EXPECT_EQ(owner(installDir), std::make_tuple(uid_t{0}, gid_t{998}, mode_t{01775}));
  EXPECT_EQ(std::get<0>(owner(installDir + "/tarnwey-print")), 0u);
  for (const char* f : {"tarnwey-print.json", "portal.json"})
    EXPECT_EQ(std::get<0>(owner(installDir + "/" + f)), 998u) << f;
}

// Paired, but the service never got installed (the set-up stopped there):
// running it again installs and starts the service.
TEST_F(SetupInTerminal, RunAgainItInstallsAMissingService) {
  installed(binary());
  ::unlink(d.file("state/enabled").c_str());
  ::unlink(d.file("state/active").c_str());
  auto t = setup(installDir + "/tarnwey-print");
  ASSERT_TRUE(t);
  EXPECT_EQ(close(*t), 0) << t->screen();
  std::string screen = t->screen();
  EXPECT_NE(screen.find("Service: unknown\nInstalled and started the service.\n"), std::string::npos) << screen;
  EXPECT_EQ(calls(),
            "--no-ask-password show --property=LoadState --property=ActiveState tarnwey-print.service\n"
            "--no-ask-password daemon-reload\n"
            "--no-ask-password enable tarnwey-print.service\n"
            "--no-ask-password start tarnwey-print.service\n");
  EXPECT_TRUE(exists(d.file("state/active")));
  EXPECT_NE(test::readFileOrEmpty(d.file("units/tarnwey-print.service")).find("\nExecStart=\"" + installDir),
            std::string::npos);
}

TEST_F(SetupInTerminal, WithoutACodeNothingIsInstalled) {
  struct Case {
    std::vector<std::string> lines;  // typed lines; then Ctrl+D when fewer than five
  } cases[] = {{{"x", "ABCD EFGH", "ABCDE-FGH", "", "1234"}}, {{}}};
  for (const auto& c : cases) {
    auto t = setup(binary());
    ASSERT_TRUE(t);
    for (const auto& line : c.lines) {
      ASSERT_TRUE(t->waitFor("Pairing code (looks like ABCD-EFGH): ", kScreen)) << t->screen();
      ASSERT_TRUE(t->typeLine(line));
    }
    if (c.lines.size() < 5) {
      ASSERT_TRUE(t->waitFor("Pairing code (looks like ABCD-EFGH): ", kScreen)) << t->screen();
      ASSERT_TRUE(t->press("C-d"));
    }
    ASSERT_TRUE(t->waitFor("Set-up stopped: no pairing code entered", kScreen)) << t->screen();
    EXPECT_EQ(close(*t), 1);
  }
  EXPECT_FALSE(exists(installDir));
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(SetupInTerminal, TheInstalledProgramReportsTheInstallation) {
  installed(binary());
  auto t = setup(installDir + "/tarnwey-print");
  ASSERT_TRUE(t);
  EXPECT_EQ(close(*t), 0) << t->screen();
  std::string screen = t->screen();
  EXPECT_NE(screen.find("Tarnwey Print is already set up on this computer (" + installDir + ").\nService: running\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Release screen for copiers, tablets and phones:"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Updating"), std::string::npos) << screen;
  EXPECT_EQ(calls(), "--no-ask-password show --property=LoadState --property=ActiveState tarnwey-print.service\n");
}

TEST_F(SetupInTerminal, AnotherCopyReplacesTheInstalledProgram) {
  installed(test::findProgram("true"));
  auto t = setup(binary());
  ASSERT_TRUE(t);
  EXPECT_EQ(close(*t), 0) << t->screen();
  std::string screen = t->screen();
  EXPECT_NE(screen.find("Updating the installed program to version 0.2.6...\nUpdated to 0.2.6 and restarted.\n"),
            std::string::npos)
      << screen;
  EXPECT_TRUE(sameBytes(binary(), installDir + "/tarnwey-print"));
  EXPECT_EQ(calls(),
            "--no-ask-password show --property=LoadState --property=ActiveState tarnwey-print.service\n"
            "--no-ask-password stop tarnwey-print.service\n"
            "--no-ask-password daemon-reload\n"
            "--no-ask-password enable tarnwey-print.service\n"
            "--no-ask-password start tarnwey-print.service\n");
}

// Without root the set-up says how to run it and does nothing; with root
// but an installation folder it may not write (root without its right to
// override file permissions), it stops with the same hint.
TEST_F(SetupInTerminal, WithoutRightsItSaysHowToRunIt) {
  const std::string hint = "This needs root rights. Run it again with sudo: sudo tarnwey-print setup";
  {
    auto t = setup(binary(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->waitFor(hint, kScreen)) << t->screen();
    EXPECT_NE(t->screen().find("Set-up stopped: the set-up installs a service and writes to " + installDir),
              std::string::npos)
        << t->screen();
    EXPECT_EQ(close(*t), 1);
  }
  ASSERT_TRUE(makeDirs(d.file("opt"), 0755));
  ASSERT_EQ(::chmod(d.file("opt").c_str(), 0555), 0);
  {
    auto t = setup(binary(), {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
                              "--bounding-set=-dac_override,-dac_read_search"});
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->waitFor("Pairing code (looks like ABCD-EFGH): ", kScreen)) << t->screen();
    ASSERT_TRUE(t->typeLine("ABCD-EFGH"));
    ASSERT_TRUE(t->waitFor(hint, kScreen)) << t->screen();
    EXPECT_NE(t->screen().find("Set-up stopped: mkdir " + installDir + ": permission denied\n\n" + hint),
              std::string::npos)
        << t->screen();
    EXPECT_EQ(close(*t), 1);
  }
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(portal.requests().empty());
}

// A bare start with nothing beside the configuration runs the set-up for
// a person at a terminal, and the server (which finds no configuration)
// under systemd. The set-up is left at its first question: it would
// install into the real /opt.
TEST_F(SetupInTerminal, ABareStartRunsTheSetUpOnlyForAPerson) {
  if (exists("/opt/tarnwey-print")) GTEST_SKIP() << "/opt/tarnwey-print exists on this computer";
  const std::string config = d.file("conf/tarnwey-print.json");
  ASSERT_TRUE(makeDirs(d.file("conf"), 0755));
  {
    auto t = Terminal::start({binary(), "-config", config}, env());
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->waitFor("Pairing code (looks like ABCD-EFGH): ", kScreen)) << (*t)->screen();
    ASSERT_TRUE((*t)->press("C-d"));
    EXPECT_EQ(close(**t), 1);
  }
  {
    auto withId = env();
    withId.emplace_back("INVOCATION_ID", "3f1e0c1b9a7d4e55");
    auto t = Terminal::start({binary(), "-config", config}, withId);
    ASSERT_TRUE(t);
    auto status = (*t)->waitExit(kScreen);
    EXPECT_EQ(status, 1) << (*t)->screen();
    EXPECT_NE((*t)->screen().find("level=ERROR msg=config"), std::string::npos) << (*t)->screen();
    EXPECT_EQ((*t)->screen().find("Pairing code"), std::string::npos) << (*t)->screen();
  }
  EXPECT_EQ(calls(), "");
}

// Under systemd (Type=notify) the server says it is ready once its
// listener takes connections, and that it stops when told to.
TEST(Notify, ReadyAfterTheListenerStoppingOnTheSignal) {
  TempDir d;
  auto port = test::freePort();
  ASSERT_TRUE(port);
  test::writeFile(d.file("c.json"), R"({"site": "Test", "listen": "127.0.0.1:)" + std::to_string(*port) +
                                        R"(", "tls_listen": "127.0.0.1:0", "queues": [{"name": "office"}]})");
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = d.file("notify");
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto next = [sock]() -> std::string {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return "(nothing)";
    char buf[512];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(error)";
  };

  auto server = test::ChildProcess::spawn({.argv = {binary(), "-config", d.file("c.json")},
                                           .env = {{"NOTIFY_SOCKET", path}},
                                           .outputFile = d.file("log")});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(next(), "READY=1\nSTATUS=serving on 127.0.0.1:" + std::to_string(*port));
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(*port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "ready before the listener";
  ::close(c);

  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(server->waitFor(30s), 0) << test::readFileOrEmpty(d.file("log"));
  ::close(sock);
}

}  // namespace
}  // namespace tp
