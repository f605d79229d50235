// The search against real peers in a private subnet of network namespaces
// this test makes (never this machine's own networks): ippeveprinter
// (colour, two-sided) at .11; an SNMP agent with the Printer MIB and four
// colorants, and a port 631 that speaks no IPP, at .12; a raw port 9100
// at .13; every other address of the /24 answers nothing. The server side
// (this test's search, the discover command and a private cupsd with a
// queue for .13) runs in the lab's server namespace.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "base/files.h"
#include "discover/net_prober.h"
#include "discover/search.h"
#include "discover/targets.h"
#include "support/netns_lab.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

// Builds the lab once for the whole run. lab is null whenever it cannot be used, and skip then
// says why; each test checks lab first and skips itself with that text.
struct Lab : ::testing::Environment {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<NetnsLab> lab;
  std::string skip;  // why the lab could not be made
  // Port 631 on the loopback of the server namespace, which is not the loopback of the machine, so
  // a cupsd already running there does not clash with it.
  std::string cupsServer = "127.0.0.1:631";

  void SetUp() override {
    if (auto missing = missingProgram({"ip", "ippeveprinter", "ipptool", "snmpd", "snmpget", "socat", "dbus-daemon",
                                       "cupsd", "lpadmin", "lpstat"});
        !missing.empty()) {
      skip = missing + " is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    // Makes three printer namespaces, numbered from 1: number 1 has the address ending in .11,
    // number 2 .12 and number 3 .13.
    auto made = NetnsLab::create(3);
    if (!made) {
      skip = "no network namespaces here: " + made.error().message();
      return;
    }
    lab = std::move(*made);
    dir = std::make_unique<TempDir>("discover-lab");
    // Missing programs or namespaces only skip the tests, but a peer that does not start also
    // fails the run. ADD_FAILURE does not return, so the lab is still taken down and the tests see
    // it as null.
    if (Status st = startPeers(); !st) {
      ADD_FAILURE() << st.error().message();
      lab.reset();
      skip = "the lab's peers did not start";
    }
  }
  void TearDown() override {
    // The lab goes before the folder, because the peers started through it keep their sockets,
    // spools and logs in there.
    lab.reset();
    dir.reset();
  }

  // Starts the peers one after another and returns the first error. A started process is not yet a
  // listening one, so the D-Bus daemon, ippeveprinter, snmpd and cupsd are each polled until they
  // respond; the later steps and the tests count on that.
  Status startPeers() {
    const std::string d = dir->path();
    // .11: ippeveprinter with its private bus (a path socket: reachable
    // from inside the namespace).
    for (const char* sub : {"/prn/spool", "/prn/ssl", "/prn/dbus", "/snmp/persist", "/cups/etc/ppd", "/cups/spool/tmp",
                            "/cups/log", "/cups/cache", "/cups/state", "/cups/run", "/cups/tmp"})
      if (auto s = makeDirs(d + sub, 0755); !s) return s;
    // The daemon runs as a session bus, but ippeveprinter is given it as its system bus through
    // DBUS_SYSTEM_BUS_ADDRESS, so it does not touch the machine's own.
    const std::string bus = "unix:path=" + d + "/prn/dbus/bus";
    if (Status st = lab->start(lab->printerNs(1), {{"dbus-daemon", "--session", "--address=" + bus, "--nofork",
                                                    "--nopidfile"},
                                                   {},
                                                   d + "/prn/dbus.log"});
        !st)
      return st;
    // The socket file appears when the daemon listens, so its presence is the sign that
    // ippeveprinter can be started.
    if (!waitUntil([&] { return ::access((d + "/prn/dbus/bus").c_str(), F_OK) == 0; }, 5s))
      return Error("dbus-daemon did not start");
    // The options decide what the first test expects: -2 makes the printer two-sided, and the
    // second figure of -s, a colour speed above zero, makes it a colour printer.
    // application/octet-stream is offered so that the test can see the search leave it out.
    if (Status st = lab->start(lab->printerNs(1),
                               {{"ippeveprinter", "-r", "off", "-p", "631", "-2", "-s", "30,20", "-K", d + "/prn/ssl", "-d",
                                 d + "/prn/spool", "-f", "application/pdf,image/urf,application/octet-stream", "-M",
                                 "KONICA MINOLTA", "-m", "bizhub C300i", "-l", "Floor 1", "office"},
                                {{"DBUS_SYSTEM_BUS_ADDRESS", bus}},
                                d + "/prn/ippeve.log"});
        !st)
      return st;
    const std::string printerUri = "ipp://" + NetnsLab::printerAddress(1) + "/ipp/print";
    if (!waitUntil(
            [&] {
              // Asked from the server namespace, where the search will run too, so this also
              // proves the route to the printer. ipptool exits 0 only when the printer passes the
              // test file.
              auto rc = NetnsLab::run(lab->serverNs(),
                                      {{"ipptool", "-q", "-T", "1", printerUri,
                                        "/usr/share/cups/ipptool/get-printer-attributes.test"},
                                       {},
                                       ""},
                                      3000ms);
              return rc.ok() && *rc == 0;
            },
            15s, 200ms))
      return Error("ippeveprinter did not answer; see " + d + "/prn/ippeve.log");

    // .12: the SNMP agent, and a port 631 that closes every connection.
    writeFile(d + "/snmp/values.txt",
              ".1.3.6.1.2.1.25.3.2.1.3.1 string RICOH IM C3000\n"
              ".1.3.6.1.2.1.43.5.1.1.16.1 string IM C3000\n"
              ".1.3.6.1.2.1.43.5.1.1.17.1 string E123\n"
              ".1.3.6.1.2.1.43.12.1.1.4.1.1 string cyan\n"
              ".1.3.6.1.2.1.43.12.1.1.4.1.2 string magenta\n"
              ".1.3.6.1.2.1.43.12.1.1.4.1.3 string yellow\n"
              ".1.3.6.1.2.1.43.12.1.1.4.1.4 string black\n"
              ".1.3.6.1.2.1.43.16.5.1.2.1.1 string ready\n");
    // The script answers from values.txt, where a line holds an OID, a type and a value. snmpd
    // runs it twice, once for each subtree named in the pass_persist lines.
    const std::string handler = "/usr/bin/python3 " + supportDir() + "/snmp_values.py " + d + "/snmp/values.txt";
    // The view limits what the public community can read to the system group, the device table and
    // the Printer MIB. sysDescr and sysLocation come back in the test as the printer's name and
    // location.
    writeFile(d + "/snmp/snmpd.conf",
              "agentAddress udp:" + NetnsLab::printerAddress(2) +
                  ":161\n"
                  "view printerview included .1.3.6.1.2.1.1\n"
                  "view printerview included .1.3.6.1.2.1.25.3\n"
                  "view printerview included .1.3.6.1.2.1.43\n"
                  "rocommunity public default -V printerview\n"
                  "sysDescr RICOH IM C3000\nsysName prn2\nsysLocation Floor 2\nsysServices 72\n"
                  "pass_persist .1.3.6.1.2.1.25 " +
                  handler + " .1.3.6.1.2.1.25\npass_persist .1.3.6.1.2.1.43 " + handler + " .1.3.6.1.2.1.43\n");
    // The minus at the start of the -I list switches off snmpd's own Host Resources modules, which
    // would otherwise compete with the script for .1.3.6.1.2.1.25. With MIBS empty no MIB files
    // are loaded, so OIDs are written as numbers throughout. -C keeps the machine's own snmpd
    // configuration out.
    if (Status st = lab->start(lab->printerNs(2),
                               {{"snmpd", "-f", "-Lo", "-C", "-c", d + "/snmp/snmpd.conf", "-p", d + "/snmp/snmpd.pid", "-I",
                                 "-hr_system,hr_storage,hrh_storage,hr_device,hr_other,hr_proc,hr_network,hr_print,"
                                 "hr_disk,hr_partition,hr_filesys,hrh_filesys,hr_swrun,hr_swinst,hrSWRunTable,"
                                 "hrSWInstalledTable"},
                                {{"MIBS", ""}, {"SNMP_PERSISTENT_DIR", d + "/snmp/persist"}},
                                d + "/snmp/snmpd.log"});
        !st)
      return st;
    if (!waitUntil(
            [&] {
              // One try of 0.3 s without retries, since waitUntil does the repeating. This reads
              // sysDescr, which snmpd answers itself, so it shows that the agent is up but does
              // not exercise the script.
              auto rc = NetnsLab::run(lab->serverNs(),
                                      {{"snmpget", "-v2c", "-c", "public", "-t", "0.3", "-r", "0",
                                        NetnsLab::printerAddress(2), ".1.3.6.1.2.1.1.1.0"},
                                       {{"MIBS", ""}},
                                       ""},
                                      3000ms);
              return rc.ok() && *rc == 0;
            },
            15s, 200ms))
      return Error("snmpd did not answer; see " + d + "/snmp/snmpd.log");
    // fork gives each connection its own child, so the port stays open for later probes. The
    // search thus finds 631 open and must still not report IPP.
    if (Status st = lab->start(lab->printerNs(2), {{"socat", "TCP-LISTEN:631,fork,reuseaddr", "/dev/null"}, {}, ""}); !st)
      return st;
    // .13: a raw printer port that takes anything.
    if (Status st = lab->start(lab->printerNs(3), {{"socat", "-u", "TCP-LISTEN:9100,fork,reuseaddr", "OPEN:/dev/null"}, {}, ""});
        !st)
      return st;

    // The server namespace's own CUPS with a queue printing to .13.
    const std::string c = d + "/cups";
    // Folders that cupsd uses as lp get root as owner and lp as group, with group rights to match.
    // The lab's folder and the cups folder need 0755, or a process running as lp could not pass
    // through them to reach the spool.
    for (const char* sub : {"/spool", "/spool/tmp", "/cache", "/state", "/tmp"})
      (void)::chown((c + sub).c_str(), 0, lpGroup());
    ::chmod((c + "/spool").c_str(), 0710);
    ::chmod((c + "/spool/tmp").c_str(), 01770);
    ::chmod((c + "/tmp").c_str(), 01770);
    ::chmod((c + "/cache").c_str(), 0770);
    ::chmod(d.c_str(), 0755);
    ::chmod(c.c_str(), 0755);
    // Each path points below the test's folder, so this cupsd neither reads nor changes the
    // machine's own queues, spool or logs.
    writeFile(c + "/etc/cups-files.conf", "ServerRoot " + c + "/etc\nRequestRoot " + c + "/spool\nTempDir " + c +
                                              "/tmp\nCacheDir " + c + "/cache\nStateDir " + c + "/state\nServerKeychain " +
                                              c + "/etc/ssl\nAccessLog " + c + "/log/access_log\nErrorLog " + c +
                                              "/log/error_log\nPageLog " + c +
                                              "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\nPeerCred off\n"
                                              "FileDevice No\nConfigFilePerm 0644\nLogFilePerm 0644\n");
    // No authentication and an open policy, so that lpadmin below can add a queue without a
    // password. Only the loopback address may connect.
    writeFile(c + "/etc/cupsd.conf", "LogLevel info\nListen " + cupsServer + "\nListen " + c +
                                         "/run/cups.sock\nBrowsing No\nBrowseLocalProtocols none\nDefaultAuthType None\n"
                                         "WebInterface No\nDefaultEncryption Never\nServerAlias *\n"
                                         "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
                                         "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    if (Status st = lab->start(lab->serverNs(), {{"/usr/sbin/cupsd", "-f", "-c", c + "/etc/cupsd.conf", "-s",
                                                  c + "/etc/cups-files.conf"},
                                                 {},
                                                 c + "/log/stdout"});
        !st)
      return st;
    if (!waitUntil(
            [&] {
              // lpstat -r exits 0 whether or not it reached the scheduler:
              // its words say which.
              const std::string said = c + "/log/lpstat-r";
              ::unlink(said.c_str());
              // The old output was removed first, so a run that writes nothing cannot be taken for
              // ready on the words of an earlier one.
              auto rc = NetnsLab::run(lab->serverNs(), {{"lpstat", "-h", cupsServer, "-r"}, {}, said}, 3000ms);
              return rc.ok() && *rc == 0 && readFileOrEmpty(said).find("scheduler is running") != std::string::npos;
            },
            15s, 200ms))
      return Error("cupsd did not start; see " + c + "/log");
    // -E has to come after -p: there it enables the queue and lets it accept jobs, while before it
    // the option would ask for encryption. The queue points at the raw port of .13, which lets the
    // second test see an installed queue merged with a printer found on the network.
    auto rc = NetnsLab::run(lab->serverNs(),
                            {{"lpadmin", "-h", cupsServer, "-p", "hall", "-E", "-v",
                              "socket://" + NetnsLab::printerAddress(3) + ":9100"},
                             {},
                             c + "/lpadmin.log"},
                            10000ms);
    if (!rc || *rc != 0) return Error("lpadmin failed: " + readFileOrEmpty(c + "/lpadmin.log"));
    return {};
  }

  // cupsd runs as lp and checks the owner of its folders.
  static gid_t lpGroup() {
    // getgrnam returns null when there is no such group; the fixed number then stands in.
    const group* g = ::getgrnam("lp");
    return g ? g->gr_gid : 7;
  }
};

// Registered while globals are initialised, which is before any test runs. GoogleTest owns the
// object and deletes it, so this pointer must not be deleted.
Lab* lab = static_cast<Lab*>(::testing::AddGlobalTestEnvironment(new Lab));

// Runs fn on this thread inside the server namespace: threads it starts
// (the search's probes) are in there too.
template <class Fn>
void inServerNamespace(Fn fn) {
  // setns moves only the calling thread, so the way back is the namespace of this thread, opened
  // before the switch.
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + lab->lab->serverNs()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  ASSERT_GE(target, 0);
  // The assertion returns before fn runs, so a failed switch cannot send the search out on the
  // machine's own networks. It leaves only this function, not the test: the caller goes on with
  // empty results, and its own checks must notice.
  ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
  fn();
  if (::setns(home, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
  ::close(target);
  ::close(home);
}

TEST(DiscoverLab, TheSearchFindsExactlyTheThreePrinters) {
  if (!lab->lab) GTEST_SKIP() << lab->skip;
  std::vector<DiscoveredPrinter> found;
  std::vector<std::string> targets;
  auto t0 = std::chrono::steady_clock::now();
  inServerNamespace([&] {
    targets = probeTargets(interfaceAddresses());
    auto prober = netProber();
    found = probeNetwork({}, *prober, targets);
  });
  auto took = std::chrono::steady_clock::now() - t0;
  // A /24 has 256 addresses; without the network and broadcast addresses and the server's own .1
  // there are 253, starting at .2.
  ASSERT_EQ(targets.size(), 253u) << "the /24 of the server namespace less its own address";
  EXPECT_EQ(targets.front(), "10.250.0.2");
  // The 15 s above the limit leave room for a slow machine.
  EXPECT_LT(took, 75s) << "the network phase ends after 60 s";
  // Ordered by address so that the indexes below mean .11, .12 and .13, whichever answered first.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return ipLess(a.ip, b.ip); });
  ASSERT_EQ(found.size(), 3u);

  const DiscoveredPrinter& ipp = found[0];
  EXPECT_EQ(ipp.ip, "10.250.0.11");
  EXPECT_EQ(ipp.uri, "ipp://10.250.0.11/ipp/print");
  EXPECT_EQ(ipp.make, "Konica Minolta");
  EXPECT_EQ(ipp.model, "bizhub C300i");
  EXPECT_EQ(ipp.location, "Floor 1");
  EXPECT_TRUE(ipp.ipp && ipp.colour && ipp.duplex);
  EXPECT_FALSE(ipp.port9100 || ipp.snmp);
  EXPECT_NE(std::find(ipp.formats.begin(), ipp.formats.end(), "application/pdf"), ipp.formats.end());
  EXPECT_EQ(std::find(ipp.formats.begin(), ipp.formats.end(), "application/octet-stream"), ipp.formats.end());

  const DiscoveredPrinter& mib = found[1];
  EXPECT_EQ(mib.ip, "10.250.0.12");
  EXPECT_EQ(mib.uri, "") << "no IPP and no raw port";
  EXPECT_EQ(mib.name, "RICOH IM C3000");
  // The agent reports "RICOH IM C3000": the make comes out in the spelling of the maker table, and
  // the model without the maker.
  EXPECT_EQ(mib.make, "Ricoh");
  EXPECT_EQ(mib.model, "IM C3000");
  EXPECT_EQ(mib.serial, "E123");
  EXPECT_EQ(mib.location, "Floor 2");
  EXPECT_TRUE(mib.snmp && mib.colour) << "four colorants";
  EXPECT_FALSE(mib.ipp || mib.port9100 || mib.duplex);
  EXPECT_TRUE(mib.formats.empty());

  const DiscoveredPrinter& raw = found[2];
  // Compares the whole record, so anything the search fills in beyond the open port fails the
  // test. With nothing but a port to go by, the address serves as the name.
  EXPECT_EQ(raw, (DiscoveredPrinter{.ip = "10.250.0.13", .uri = "socket://10.250.0.13:9100", .name = "10.250.0.13",
                                    .make = "", .model = "", .location = "", .serial = "", .colour = false,
                                    .duplex = false, .formats = {}, .ipp = false, .port9100 = true, .snmp = false,
                                    .source = "network", .windowsQueue = std::nullopt}));
}

TEST(DiscoverLab, TheDiscoverCommandListsInstalledQueuesAndTheNetwork) {
  if (!lab->lab) GTEST_SKIP() << lab->skip;
  const std::string out = lab->dir->path() + "/discover.out";
  const char* bin = std::getenv("TP_BINARY");
  auto rc = NetnsLab::run(lab->lab->serverNs(),
                          {{bin, "-config", lab->dir->path() + "/absent.json", "discover"},
                           {{"CUPS_SERVER", lab->cupsServer}},
                           out},
                          120000ms);
  ASSERT_TRUE(rc.ok()) << rc.error().message();
  EXPECT_EQ(*rc, 0);
  std::string text = readFileOrEmpty(out);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_GE(all.size(), 7u) << text;
  EXPECT_EQ(all[0], "Searching 253 addresses on this computer's network (up to a minute)...") << text;
  EXPECT_EQ(all[1], "");
  EXPECT_EQ(all[2].rfind("IP           MAKE", 0), 0u) << text;
  // Splits at white space, so "Konica Minolta" becomes two cells and an empty column disappears.
  // That is why the row for .12, with no address and no queue, goes straight from "no" to
  // "network".
  auto cells = [](const std::string& l) {
    std::vector<std::string> c;
    std::istringstream in(l);
    for (std::string w; in >> w;) c.push_back(w);
    return c;
  };
  auto r11 = cells(all[3]), r12 = cells(all[4]), r13 = cells(all[5]);
  EXPECT_EQ(r11, (std::vector<std::string>{"10.250.0.11", "Konica", "Minolta", "bizhub", "C300i", "yes", "yes",
                                           "ipp://10.250.0.11/ipp/print", "network"}))
      << text;
  EXPECT_EQ(r12, (std::vector<std::string>{"10.250.0.12", "Ricoh", "IM", "C3000", "yes", "no", "network"})) << text;
  // The queue made with lpadmin is merged with the raw printer it prints to.
  ASSERT_GE(r13.size(), 5u) << text;
  EXPECT_EQ(r13.front(), "10.250.0.13");
  EXPECT_NE(all[5].find("socket://10.250.0.13:9100"), std::string::npos) << text;
  // Counted from the end, because the number of cells before the source depends on which columns
  // are filled: the last is the queue, the one before it the source.
  EXPECT_EQ(r13[r13.size() - 2], "both") << text;
  EXPECT_EQ(r13.back(), "hall") << text;
  EXPECT_EQ(all[6], "");
  EXPECT_EQ(all[7], "3 machines found.") << text;
}

}  // namespace
}  // namespace tp::test
