// The guided set-up on a console of strings, with the service manager and
// the pairing replaced; and the rules it is made of.
#include "setup/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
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

// The names in a folder, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

struct stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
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
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"prog"});
  struct stat sb {};
  ASSERT_EQ(::stat(d.file("prog").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  EXPECT_TRUE(running->running());  // the old program runs on
}

// A failure while copying removes the temporary file and leaves the old
// program.
TEST(CopyFile, AFailureLeavesTheOldFile) {
  TempDir d;
  ASSERT_TRUE(makeDirs(d.file("from"), 0755));  // opens, but cannot be read
  ASSERT_TRUE(makeDirs(d.file("dest"), 0755));
  test::writeFile(d.file("dest/to"), "old");
  Status st = copyFile(d.file("from"), d.file("dest/to"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + d.file("from") + ": is a directory");
  EXPECT_EQ(test::readFileOrEmpty(d.file("dest/to")), "old");
  EXPECT_EQ(names(d.file("dest")), std::vector<std::string>{"to"});
  Status missing = copyFile(d.file("absent"), d.file("dest/to"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

// Links planted where the copy once went (the fixed names "to.new" and
// "to.tmp") to a file of root's are never followed: the file stays as it
// was, the links stay links, and the program is in place.
TEST(CopyFile, APlantedLinkIsNeverFollowed) {
  TempDir d;
  test::writeFile(d.file("from"), "new program");
  test::writeFile(d.file("victim"), "root's file");
  ASSERT_TRUE(makeDirs(d.file("dest"), 0755));
  test::writeFile(d.file("dest/to"), "old");
  for (const char* planted : {"dest/to.new", "dest/to.tmp"})
    ASSERT_EQ(::symlink(d.file("victim").c_str(), d.file(planted).c_str()), 0);
  Status st = copyFile(d.file("from"), d.file("dest/to"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(test::readFileOrEmpty(d.file("victim")), "root's file");
  EXPECT_EQ(test::readFileOrEmpty(d.file("dest/to")), "new program");
  EXPECT_EQ(statOf(d.file("dest/to")).st_mode & 07777, 0755u);
  for (const char* planted : {"dest/to.new", "dest/to.tmp"}) EXPECT_TRUE(S_ISLNK(statOf(d.file(planted)).st_mode));
  EXPECT_EQ(names(d.file("dest")), (std::vector<std::string>{"to", "to.new", "to.tmp"}));
}

// Root installs only into a folder nobody else can change under it; the
// service's own group may write it with the sticky bit, as the set-up
// leaves it.
TEST(InstallDir, RefusedWhenSomeoneElseCouldChangeIt) {
  TempDir d;
  ServiceAccount service{"tarnwey-print", ::geteuid(), ::getegid()};
  ServiceAccount otherGroup{"tarnwey-print", ::geteuid(), ::getegid() + 1};
  ASSERT_TRUE(makeDirs(d.file("real"), 0755));
  struct Case {
    const char* name;
    mode_t mode;  // 0: a symbolic link to the folder "real"; 1: a file
    ServiceAccount account;
    std::string error;  // after the folder's quoted name; "" when accepted
  } cases[] = {
      {"link", 0, service, "is a symbolic link; name the folder itself"},
      {"file", 1, service, "is not a folder"},
      {"everyone", 0757, service, "is writable by every user (mode 0757); take that right away (chmod o-w)"},
      {"everyone-sticky", 01777, service, "is writable by every user (mode 1777); take that right away (chmod o-w)"},
      {"group", 0775, otherGroup,
       "is writable by group " + std::to_string(::getegid()) + " (mode 0775); take that right away (chmod g-w)"},
      {"group-sticky", 01775, otherGroup,
       "is writable by group " + std::to_string(::getegid()) + " (mode 1775); take that right away (chmod g-w)"},
      {"service-group-not-sticky", 0775, service,
       "is writable by group " + std::to_string(::getegid()) + " (mode 0775); take that right away (chmod g-w)"},
      {"service-group-sticky", 01775, service, ""},
      {"root-alone", 0755, service, ""},
      {"missing", 2, service, ""},
  };
  for (const auto& c : cases) {
    const std::string dir = d.file(c.name);
    if (c.mode == 0) {
      ASSERT_EQ(::symlink(d.file("real").c_str(), dir.c_str()), 0);
    }
    if (c.mode == 1) test::writeFile(dir, "");
    if (c.mode > 2) {
      ASSERT_TRUE(makeDirs(dir, 0755));
      ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    }
    Status st = checkInstallDir(dir, c.account);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "the installation folder " + quote(dir) + " " + c.error) << c.name;
    // prepareInstallDir refuses it the same way and changes nothing.
    Status prepared = prepareInstallDir(dir, c.account);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().message(), st.error().message());
  }
  EXPECT_EQ(statOf(d.file("real")).st_mode & 07777, 0755u);

  // Root's own folder, or none at all: another user's could have its
  // program swapped under root.
  if (::geteuid() == 0) {
    ASSERT_TRUE(makeDirs(d.file("someone"), 0755));
    ASSERT_EQ(::chown(d.file("someone").c_str(), 1234, 1234), 0);
    Status st = checkInstallDir(d.file("someone"), service);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the installation folder " + quote(d.file("someone")) +
                                        " belongs to user 1234, who could change the program root installs there; "
                                        "give it to root (chown root)");
  }
}

// Made as root, the folder goes to root and the service's group (sticky);
// of its files, those the service writes go to the service's user when
// root made them: not links, not files with another name elsewhere, not
// the program.
TEST(InstallDir, TheServiceGetsItsOwnFilesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  TempDir d;
  const ServiceAccount service{"tarnwey-print", 65534, 65534};
  const std::string dir = d.file("opt/tarnwey-print");
  ASSERT_TRUE(prepareInstallDir(dir, service));
  struct stat folder = statOf(dir);
  EXPECT_EQ(folder.st_mode & 07777, 01775u);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_gid, 65534u);
  ASSERT_TRUE(prepareInstallDir(dir, service));  // as it left it: accepted again

  ASSERT_TRUE(makeDirs(dir + "/spool/docs", 0700));
  for (const char* f : {"tarnwey-print", "tarnwey-print.json", "portal.json", "site.key", "spool.key", "spool/jobs.json",
                        "spool/docs/1.pdf", "spool/docs/2.pdf"})
    test::writeFile(dir + "/" + f, "x");
  test::writeFile(d.file("etc-file"), "root's");
  ASSERT_EQ(::link(d.file("etc-file").c_str(), (dir + "/spool/docs/hard").c_str()), 0);
  ASSERT_EQ(::symlink(d.file("etc-file").c_str(), (dir + "/tls.key").c_str()), 0);
  ASSERT_EQ(::symlink(d.file("etc-file").c_str(), (dir + "/spool/docs/soft").c_str()), 0);
  ASSERT_EQ(::chown((dir + "/spool/docs/2.pdf").c_str(), 1234, 1234), 0);  // someone else's: left

  ASSERT_TRUE(grantServiceFiles(dir, service));
  struct Owner {
    const char* path;
    uid_t uid;
  } owners[] = {
      {"tarnwey-print.json", 65534}, {"portal.json", 65534}, {"site.key", 65534},     {"spool", 65534},
      {"spool/jobs.json", 65534},    {"spool/docs", 65534},  {"spool/docs/1.pdf", 65534},
      {"spool/docs/2.pdf", 1234},    {"spool/docs/hard", 0}, {"tarnwey-print", 0},    {"tls.key", 0},
      {"spool/docs/soft", 0},        {"spool.key", 65534},
  };
  for (const auto& o : owners) EXPECT_EQ(statOf(dir + "/" + o.path).st_uid, o.uid) << o.path;
  EXPECT_EQ(statOf(d.file("etc-file")).st_uid, 0u);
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
const std::string kScan =
    "\nScan folders: the service runs as the user tarnwey-print. Put them under /srv, /mnt or /media and let that "
    "user write them, for example: chgrp tarnwey-print <folder> && chmod g+rwx <folder>\n";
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
                         kScan + kPanel +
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
      // The service's user cannot be made: nothing is installed.
      {"", "account",
       "useradd tarnwey-print: useradd: Permission denied.\n\nThis needs root rights. Run it again with sudo: sudo "
       "tarnwey-print setup",
       {}},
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
    if (c.failing == "account") services.accountError = "useradd tarnwey-print: useradd: Permission denied.";
    pairError = c.pairError;
    Status st = run("ABCD-EFGH\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(services.calls, c.calls) << c.error;
    if (c.failing == "account") {
      EXPECT_FALSE(exists(opts.installDir));
    }
  }
}

TEST_F(GuidedSetup, AlreadySetUpFromTheInstalledProgram) {
  installed("program 0.2.6");
  program = opts.installDir + "/tarnwey-print";
  ASSERT_TRUE(run(""));
  EXPECT_EQ(printed, "Tarnwey Print Server 0.2.6\n\nTarnwey Print is already set up on this computer (" +
                         opts.installDir + ").\nService: running\n" + kScan + kPanel);
  EXPECT_EQ(services.calls, std::vector<std::string>{"state"});
}

// Paired, but the service was not installed or did not start (or was
// stopped since): running the set-up again installs and starts it.
TEST_F(GuidedSetup, RunAgainItFinishesTheService) {
  struct Case {
    bool installed, running;
    std::string failing;
    std::vector<std::string> calls;
    std::string said;  // the line after the service's state, or the error
  } cases[] = {
      {false, false, "", {"state", "install", "start"}, "Installed and started the service.\n"},
      {true, false, "", {"state", "start"}, "Started the service.\n"},
      {true, true, "", {"state"}, ""},
      {false, false, "install", {"state", "install"},
       "could not install the service: access denied\n\nThis needs root rights. Run it again with sudo: sudo "
       "tarnwey-print setup"},
      {false, false, "start", {"state", "install", "start"}, "installed, but the service did not start: access denied"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    opts.installDir = fresh.file("opt");
    installed("program 0.2.6");
    program = opts.installDir + "/tarnwey-print";
    services = FakeServices{};
    services.installed = c.installed;
    services.running = c.running;
    if (!c.failing.empty()) services.failing[c.failing] = "access denied";
    Status st = run("");
    EXPECT_EQ(services.calls, c.calls) << c.said;
    if (!c.failing.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.said);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_NE(printed.find("\nService: " + std::string(c.installed ? (c.running ? "running" : "stopped") : "unknown") +
                           "\n" + c.said + kScan),
              std::string::npos)
        << printed;
    EXPECT_TRUE(services.installed && services.running);
    EXPECT_EQ(services.def.program, c.installed ? "" : program);
  }
}

// An installation folder someone else could change stops both branches
// before anything is written or the service is touched.
TEST_F(GuidedSetup, AnUnsafeFolderStopsTheSetUp) {
  ASSERT_TRUE(makeDirs(opts.installDir, 0755));
  ASSERT_EQ(::chmod(opts.installDir.c_str(), 0777), 0);
  const std::string error = "the installation folder " + quote(opts.installDir) +
                            " is writable by every user (mode 0777); take that right away (chmod o-w)";
  Status st = run("ABCD-EFGH\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), error);
  EXPECT_FALSE(exists(opts.installDir + "/tarnwey-print"));
  EXPECT_TRUE(paired.empty());

  test::writeFile(opts.installDir + "/portal.json", "{}");
  services.installed = true;
  st = run("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), error);
  EXPECT_FALSE(exists(opts.installDir + "/tarnwey-print"));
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
                         kScan + kPanel);
  // The definition is written again: a new program may bring a new one.
  EXPECT_EQ(services.calls, (std::vector<std::string>{"state", "stop", "install", "start"}));
  EXPECT_EQ(test::readFileOrEmpty(opts.installDir + "/tarnwey-print"), "program 0.2.6");
  EXPECT_TRUE(services.running);
}

TEST_F(GuidedSetup, AFailedUpdateRestartsTheOldProgram) {
  installed("program 0.2.5");
  ASSERT_TRUE(makeDirs(d.file("unreadable"), 0755));
  program = d.file("unreadable");  // a folder: opens, but cannot be read
  Status st = run("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not replace the program: read " + program + ": is a directory");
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
