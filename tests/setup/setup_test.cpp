// The guided set-up on a console of strings, with the service manager and
// the pairing replaced; and the rules it is made of.
#include "setup/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "setup/fake_services.h"
#include "platform/host.h"
#include "support/process.h"
#include "support/wait.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tp::test::FakeServices;
using tp::test::TempDir;

namespace tp {
namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

TEST(PairingCode, ReadFromATypedLine) {
  struct Case {
    const char* line;
    const char* code;
    bool accepted;
  } cases[] = {
      {"abcd-efgh", "ABCD-EFGH", true},          // lower case is upper-cased
      {"my code is ABCDEFGH", "ABCDEFGH", true},  // the last word counts
      {"  ab12-3c4d \r", "AB12-3C4D", true},      // a terminal's carriage return is white space
      {"ABCD EFGH", "EFGH", false},               // a space splits the code
      {"ABCDE-FGH", "ABCDE-FGH", false},
      {"ABCD--EFGH", "ABCD--EFGH", false},
      {"ABCD_EFGH", "ABCD_EFGH", false},
      {"ÄBCD-EFGH", "ÄBCD-EFGH", false},
      {"   ", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeFromLine(c.line), c.code) << c.line;
    EXPECT_EQ(isPairingCode(codeFromLine(c.line)), c.accepted) << c.line;
  }
}

TEST(NeedsSetup, OnlyForAPersonWithNothingSetUp) {
  TempDir d;
  struct Case {
    bool service, config, pairing, needs;
  } cases[] = {
      {false, false, false, true},  {false, true, false, false}, {false, false, true, false},
      {true, false, false, false},  {true, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = d.file("c" + std::to_string(n++));
    ASSERT_TRUE(makeDirs(dir, 0755));
    if (c.config) test::writeFile(dir + "/tarnwey-print.json", "{}");
    if (c.pairing) test::writeFile(dir + "/portal.json", "{}");
    EXPECT_EQ(needsSetup(dir + "/tarnwey-print.json", c.service), c.needs)
        << "service " << c.service << " config " << c.config << " pairing " << c.pairing;
  }
  struct Start {
    const char* invocationId;
    bool terminal, byManager;
  } starts[] = {{nullptr, true, false}, {"", true, false}, {"0f3c", true, true}, {nullptr, false, true}};
  for (const auto& s : starts)
    EXPECT_EQ(startedByServiceManager(s.invocationId, s.terminal), s.byManager)
        << (s.invocationId ? s.invocationId : "unset") << " terminal " << s.terminal;
}

TEST(AdminHint, WrapsRefusalsOnly) {
  const std::string hint = "\n\nThis needs root rights. Run it again with sudo: sudo tarnwey-print install";
  struct Case {
    Error err;
    bool hinted;
  } cases[] = {
      {Error::fromErrno(EACCES, "mkdir /opt/tarnwey-print"), true},
      {Error::fromErrno(EPERM, "open x"), true},
      {Error("systemctl enable tarnwey-print.service: Failed to enable unit: Access denied"), true},
      {Error("systemctl start tarnwey-print.service: Interactive authentication required."), true},
      {Error("Permission denied by policy"), true},
      {Error::fromErrno(ENOSPC, "write x"), false},
      {Error("systemctl start tarnwey-print.service: Unit tarnwey-print.service not found."), false},
  };
  for (const auto& c : cases) {
    Error e = adminHint(c.err, "install");
    EXPECT_EQ(e.message(), c.err.message() + (c.hinted ? hint : "")) << c.err.message();
    EXPECT_EQ(e.is(ErrorKind::Permission), c.err.is(ErrorKind::Permission));
  }
}

TEST(SamePath, ResolvesLinksAndDots) {
  TempDir d;
  test::writeFile(d.file("a"), "x");
  test::writeFile(d.file("b"), "x");
  ASSERT_EQ(::symlink(d.file("a").c_str(), d.file("link").c_str()), 0);
  EXPECT_TRUE(samePath(d.file("link"), d.file("a")));
  EXPECT_TRUE(samePath(d.path() + "/./sub/../a", d.file("a")));
  EXPECT_TRUE(samePath(d.path() + "//missing/./x", d.path() + "/missing/x"));  // neither resolves
  EXPECT_FALSE(samePath(d.file("a"), d.file("b")));
  EXPECT_FALSE(samePath(d.file("a"), d.file("A")));  // Linux names differ by case
}

// The installed program may be running while the set-up replaces it:
// writing into it fails ("text file busy"), a new file renamed over it does
// not.
TEST(CopyFile, ReplacesARunningProgramWhole) {
  TempDir d;
  std::string sleep = test::findProgram("sleep");
  std::string truth = test::findProgram("true");
  ASSERT_FALSE(sleep.empty());
  ASSERT_TRUE(copyFile(sleep, d.file("prog")));
  auto running = test::ChildProcess::spawn({.argv = {d.file("prog"), "30"}, .env = {}, .outputFile = ""});
  ASSERT_TRUE(running) << running.error().message();
  std::string exe = "/proc/" + std::to_string(running->pid()) + "/exe";
  ASSERT_TRUE(test::waitUntil([&] { return samePath(exe, d.file("prog")); }, 5s));

  Status st = copyFile(truth, d.file("prog"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(test::readFileOrEmpty(d.file("prog")), test::readFileOrEmpty(truth));
  EXPECT_FALSE(exists(d.file("prog.new")));
  struct stat sb {};
  ASSERT_EQ(::stat(d.file("prog").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  EXPECT_TRUE(running->running());  // the old program runs on
}

TEST(CopyFile, AFailureLeavesTheOldFile) {
  TempDir d;
  test::writeFile(d.file("from"), "new");
  test::writeFile(d.file("to"), "old");
  ASSERT_TRUE(makeDirs(d.file("to.new"), 0755));  // ".new" cannot be made
  Status st = copyFile(d.file("from"), d.file("to"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + d.file("to.new") + ": is a directory");
  EXPECT_EQ(test::readFileOrEmpty(d.file("to")), "old");
  Status missing = copyFile(d.file("absent"), d.file("to"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

// One run of the flow: the console's input, what it printed, and the
// calls it made.
class GuidedSetup : public ::testing::Test {
 protected:
  GuidedSetup() {
    opts.installDir = d.file("opt/tarnwey-print");
    opts.portal = "https://portal.test";
    test::writeFile(d.file("download"), "program 0.2.6");
    host.services = &services;
    host.runningProgram = [this]() -> Result<std::string> { return program; };
    host.pair = [this](const std::string& code, const std::string& portal, const std::string& configPath,
                       std::FILE* out) -> Status {
      paired.push_back(code + " " + portal + " " + configPath);
      if (!pairError.empty()) return Error(pairError);
      test::writeFile(dirName(configPath) + "/portal.json", "{}");
      test::writeFile(configPath, "{}");
      std::fputs("Paired with Tarnwey Print (site s1).\n", out);
      return {};
    };
    host.lanIp = [] { return std::string("192.168.1.20"); };
    host.firewallHint = [this] { return firewall; };
  }

  // Runs the flow on input; the output is in `printed`.
  Status run(const std::string& input) {
    test::writeFile(d.file("input"), input);
    std::FILE* in = std::fopen(d.file("input").c_str(), "r");
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    Status st = guidedSetup(in, out, opts, host);
    std::fclose(out);
    std::fclose(in);
    printed.assign(buf, len);
    std::free(buf);
    return st;
  }

  // An installation as the set-up leaves it, with the program given.
  void installed(const std::string& programBytes) {
    ASSERT_TRUE(makeDirs(opts.installDir, 0755));
    test::writeFile(opts.installDir + "/portal.json", "{}");
    test::writeFile(opts.installDir + "/tarnwey-print", programBytes);
    services.installed = services.running = true;
  }

  TempDir d;
  SetupOptions opts;
  FakeServices services;
  SetupHost host;
  std::string program = d.file("download");
  std::vector<std::string> paired;
  std::string pairError;
  std::string firewall;
  std::string printed;
};

const std::string kAsk =
    "Create a pairing code in the Tarnwey Print portal: Sites & print servers > your site > Create pairing code.\n"
    "\nPairing code (looks like ABCD-EFGH): ";
const std::string kAskAgain =
    "That does not look like a pairing code. It has 8 letters and digits, for example ABCD-EFGH.\n"
    "\nPairing code (looks like ABCD-EFGH): ";
const std::string kPanel =
    "\nRelease screen for copiers, tablets and phones:\n  http://192.168.1.20:8631/panel/\n"
    "Open it in the copier's web browser, or on a tablet next to the machine, and choose the machine once.\n";

TEST_F(GuidedSetup, FirstInstallationAfterARefusedCode) {
  firewall = "The ufw firewall is active: allow TCP 8631.";
  Status st = run("ABCD EFGH\nabcd-efgh\n");
  ASSERT_TRUE(st) << st.error().message();
  const std::string program = opts.installDir + "/tarnwey-print";
  EXPECT_EQ(printed, "Tarnwey Print Server 0.2.6\n\n"
                     "This sets up the print server on this computer.\n" +
                         kAsk + kAskAgain + "Copied the program to " + program +
                         "\n"
                         "Pairing with Tarnwey...\n"
                         "Paired with Tarnwey Print (site s1).\n"
                         "\nDone. Tarnwey Print is running as a service and starts with the computer.\n"
                         "The ufw firewall is active: allow TCP 8631.\n" +
                         kPanel +
                         "\nNext: in the portal, add the machines (Machines > Add machine, with each copier's IP "
                         "address), then add the queue to computers.\n");
  EXPECT_EQ(paired, std::vector<std::string>{"ABCD-EFGH https://portal.test " + opts.installDir +
                                             "/tarnwey-print.json"});
  EXPECT_EQ(test::readFileOrEmpty(program), "program 0.2.6");
  // An earlier service is stopped and replaced; neither failure matters.
  EXPECT_EQ(services.calls, (std::vector<std::string>{"stop", "uninstall", "install", "start"}));
  EXPECT_EQ(services.def.program, program);
  EXPECT_EQ(services.def.configPath, opts.installDir + "/tarnwey-print.json");
}

// The page counting program beside the running one goes with it, on the
// first installation and on an update.
TEST_F(GuidedSetup, PageCountHelperGoesWithTheProgram) {
  test::writeFile(d.file("tarnwey-pagecount"), "helper 0.2.6");
  ASSERT_TRUE(run("ABCD-EFGH\n"));
  EXPECT_EQ(test::readFileOrEmpty(opts.installDir + "/tarnwey-pagecount"), "helper 0.2.6");
  test::writeFile(d.file("tarnwey-pagecount"), "helper 0.2.7");
  ASSERT_TRUE(run(""));
  EXPECT_NE(printed.find("Updated to"), std::string::npos) << printed;
  EXPECT_EQ(test::readFileOrEmpty(opts.installDir + "/tarnwey-pagecount"), "helper 0.2.7");
}

TEST_F(GuidedSetup, FromTheInstalledProgramNothingIsCopied) {
  ASSERT_TRUE(makeDirs(opts.installDir, 0755));
  test::writeFile(opts.installDir + "/tarnwey-print", "program 0.2.6");
  program = opts.installDir + "/tarnwey-print";
  ASSERT_TRUE(run("ABCD-EFGH\n"));
  EXPECT_EQ(printed.find("Copied"), std::string::npos) << printed;
  EXPECT_EQ(paired.size(), 1u);
}

TEST_F(GuidedSetup, NoCodeAfterFiveRefusalsOrTheEndOfInput) {
  struct Case {
    std::string input;
    int asked;
  } cases[] = {{"x\n1234\nABCD EFGH\nABCDE-FGH\n\n", 5}, {"", 1}, {"x\n", 2}};
  for (const auto& c : cases) {
    printed.clear();
    Status st = run(c.input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no pairing code entered");
    size_t asks = 0;
    for (size_t at = 0; (at = printed.find("Pairing code (looks", at)) != std::string::npos; at++) asks++;
    EXPECT_EQ(asks, static_cast<size_t>(c.asked)) << printed;
  }
  EXPECT_TRUE(paired.empty());
  EXPECT_TRUE(services.calls.empty());
  EXPECT_FALSE(exists(opts.installDir));
}

TEST_F(GuidedSetup, FailuresAfterTheCode) {
  struct Case {
    std::string pairError, failing, error;
    std::vector<std::string> calls;
  } cases[] = {
      {"pairing refused: code expired", "", "pairing refused: code expired", {}},
      {"", "start", "installed, but the service did not start: unit failed",
       {"stop", "uninstall", "install", "start"}},
      {"", "install", "access denied\n\nThis needs root rights. Run it again with sudo: sudo tarnwey-print setup",
       {"stop", "uninstall", "install"}},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    opts.installDir = fresh.file("opt");
    services = FakeServices{};
    services.failing[c.failing] = c.failing == "start" ? "unit failed" : "access denied";
    pairError = c.pairError;
    Status st = run("ABCD-EFGH\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(services.calls, c.calls) << c.error;
  }
}

TEST_F(GuidedSetup, AlreadySetUpFromTheInstalledProgram) {
  installed("program 0.2.6");
  program = opts.installDir + "/tarnwey-print";
  ASSERT_TRUE(run(""));
  EXPECT_EQ(printed, "Tarnwey Print Server 0.2.6\n\nTarnwey Print is already set up on this computer (" +
                         opts.installDir + ").\nService: running\n" + kPanel);
  EXPECT_EQ(services.calls, std::vector<std::string>{"state"});
}

TEST_F(GuidedSetup, AnotherCopyUpdatesTheInstalledProgram) {
  installed("program 0.2.5");
  ASSERT_TRUE(run(""));
  EXPECT_EQ(printed, "Tarnwey Print Server 0.2.6\n\nTarnwey Print is already set up on this computer (" +
                         opts.installDir +
                         ").\nService: running\n"
                         "\nUpdating the installed program to version 0.2.6...\n"
                         "Updated to 0.2.6 and restarted.\n" +
                         kPanel);
  EXPECT_EQ(services.calls, (std::vector<std::string>{"state", "stop", "start"}));
  EXPECT_EQ(test::readFileOrEmpty(opts.installDir + "/tarnwey-print"), "program 0.2.6");
  EXPECT_TRUE(services.running);
}

TEST_F(GuidedSetup, AFailedUpdateRestartsTheOldProgram) {
  installed("program 0.2.5");
  ASSERT_TRUE(makeDirs(opts.installDir + "/tarnwey-print.new", 0755));
  Status st = run("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "could not replace the program: open " + opts.installDir + "/tarnwey-print.new: is a directory");
  EXPECT_EQ(services.calls, (std::vector<std::string>{"state", "stop", "start"}));
  EXPECT_EQ(test::readFileOrEmpty(opts.installDir + "/tarnwey-print"), "program 0.2.5");

  services.calls.clear();
  services.installed = false;  // not installed: state unknown, the update still tried
  ASSERT_FALSE(run(""));
  EXPECT_NE(printed.find("Service: unknown\n"), std::string::npos) << printed;
}

TEST(ServiceCommand, PrintsWhatItDidOrTheManagersError) {
  FakeServices services;
  ServiceDefinition def{"/opt/tarnwey-print/tarnwey-print", "/opt/tarnwey-print/tarnwey-print.json"};
  for (const char* command : {"install", "start", "restart", "stop", "uninstall"}) {
    ASSERT_TRUE(isServiceCommand(command));
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    Status st = serviceCommand(command, services, def, out);
    std::fclose(out);
    EXPECT_TRUE(st) << command;
    EXPECT_EQ(std::string(buf, len), std::string("Tarnwey Print: ") + command + " done\n");
    std::free(buf);
  }
  EXPECT_EQ(services.calls, (std::vector<std::string>{"install", "start", "start", "stop", "uninstall"}));
  EXPECT_FALSE(isServiceCommand("status"));

  services.failing["start"] = "systemctl start tarnwey-print.service: Interactive authentication required.";
  Status st = serviceCommand("start", services, def, stdout);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "systemctl start tarnwey-print.service: Interactive authentication required.\n\n"
            "This needs root rights. Run it again with sudo: sudo tarnwey-print start");
}

TEST(ServiceDefinition, RefusesPathsThatCouldChangeTheUnit) {
  EXPECT_TRUE(newService("/opt/t p/c.json", "/opt/t p/tarnwey-print"));
  struct Case {
    const char* config;
    const char* error;
  } cases[] = {
      {"c.json", "service: \"c.json\" is not an absolute path"},
      {"/opt/c.json\nExecStartPre=/bin/sh", "service: \"/opt/c.json\\nExecStartPre=/bin/sh\" holds a control character"},
  };
  for (const auto& c : cases) {
    auto def = newService(c.config, "/opt/tarnwey-print/tarnwey-print");
    ASSERT_FALSE(def);
    EXPECT_EQ(def.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tp
