/*
 * Runs ippeveprinter and snmpd as child processes and steers them through files in a folder given
 * by the test. Each start prepares the folder, launches the processes and then polls with a real
 * client until a request succeeds, the process ends or time runs out. Later changes go through
 * small files: ctl/ for the printer, values.txt for the agent. A start that fails destroys the
 * half-built object, which stops whatever was already running.
 */
#include "support/peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp::test {

namespace {

// Applies to each attempt, so a printer start with three attempts can take about three times as
// long.
constexpr milliseconds kReadyLimit(10000);

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Replaces path whole, so that a reader sees the old or the new content.
void replaceFile(const std::string& path, const std::string& bytes) {
  // The temporary file sits beside the target because rename is atomic only within one file
  // system.
  std::string tmp = path + ".tmp";
  writeFile(tmp, bytes);
  // Ends the test process rather than letting it go on with the old values.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror("rename");
    std::abort();
  }
}

}  // namespace

// A folder fixed at build time wins; otherwise it is found under TP_SOURCE_DIR, or under the
// current directory when that is unset ("./tests/support").
std::string supportDir() {
#ifdef TP_TESTSUPPORT_DIR
  return TP_TESTSUPPORT_DIR;
#else
  const char* src = std::getenv("TP_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/support";
#endif
}

// ---- ippeveprinter ----

Result<std::unique_ptr<IppEvePrinter>> IppEvePrinter::start(const std::string& dir, const IppEveOptions& opts) {
  // Made before any process starts, since the bus socket, the logs and the printer's files all go
  // below dir.
  for (const char* sub : {"spool", "out", "ctl", "ssl", "dbus"})
    if (auto s = makeDirs(dir + "/" + sub, 0755); !s) return s.error();
  // Held from here on so that an early return runs the destructor, which stops the bus and the
  // printer.
  std::unique_ptr<IppEvePrinter> p(new IppEvePrinter());
  p->dir_ = dir;

  const std::string bus = "unix:path=" + dir + "/dbus/bus";
  // ippeveprinter needs a system bus (for DNS-SD) even with -r off, and
  // exits when the bus goes; a private session bus serves.
  auto busProc = ChildProcess::spawn({{"dbus-daemon", "--session", "--address=" + bus, "--nofork", "--nopidfile"},
                                      {},
                                      dir + "/dbus.log"});
  if (!busProc) return busProc.error();
  p->bus_ = std::move(busProc.value());
  if (!waitUntil([&] { return exists(dir + "/dbus/bus"); }, milliseconds(5000)))
    return Error("dbus-daemon did not start; see " + dir + "/dbus.log");

  std::string command = opts.printCommand.empty() ? supportDir() + "/slow-print.sh" : opts.printCommand;
  // A port can be taken between choosing and binding it: try a few.
  for (int attempt = 0; attempt < 3; attempt++) {
    auto port = freePort("127.0.0.1");
    if (!port) return port.error();
    // Set before the launch because uri() and the probe below use it.
    p->port_ = *port;
    std::vector<std::string> argv = {"ippeveprinter", "-v", "-r", "off", "-n", "localhost",
                                     "-p", std::to_string(p->port_), "-K", dir + "/ssl", "-d", dir + "/spool"};
    if (command != "none") {
      argv.push_back("-c");
      argv.push_back(command);
    }
    for (const std::string& a : {std::string("-f"), opts.formats, std::string("-M"), std::string("Acme"),
                                 std::string("-m"), std::string("Laser 9000"), std::string("-l"),
                                 std::string("Test lab")})
      argv.push_back(a);
    // Extra options go before the name, which is the last argument.
    for (const auto& a : opts.extraArgs) argv.push_back(a);
    argv.push_back(opts.name);
    char secs[32];
    // %g keeps the text short: 2 becomes "2" and 0.5 stays "0.5".
    std::snprintf(secs, sizeof secs, "%g", opts.pageSeconds);
    auto proc = ChildProcess::spawn({argv,
                                     {{"DBUS_SYSTEM_BUS_ADDRESS", bus},
                                      {"IPPEVE_CTL_DIR", dir + "/ctl"},
                                      {"IPPEVE_OUT_DIR", dir + "/out"},
                                      {"IPPEVE_PAGE_SECONDS", secs}},
                                     p->logPath()});
    // Not retried: a port already in use shows up later, as a child that exits, and not as a
    // failed spawn.
    if (!proc) return proc.error();
    p->printer_ = std::move(proc.value());
    bool ready = waitUntil(
        [&] {
          // True here means "stop waiting", not "ready". A dead printer ends the wait at once, and
          // the check after it asks running() again to tell the two apart.
          if (!p->printer_.running()) return true;
          auto rc = runCommand({{"ipptool", "-q", "-T", "1", p->uri(),
                                 "/usr/share/cups/ipptool/get-printer-attributes.test"},
                                {},
                                ""},
                               milliseconds(3000));
          return rc.ok() && *rc == 0;
        },
        kReadyLimit, milliseconds(100));
    if (ready && p->printer_.running()) return p;
    // Ends a printer that runs but never answered before the next attempt picks another port. The
    // bus stays up for all attempts.
    p->printer_.stop();
  }
  return Error("ippeveprinter did not start; see " + p->logPath());
}

void IppEvePrinter::setPageSeconds(double secs) {
  char text[32];
  std::snprintf(text, sizeof text, "%g\n", secs);
  replaceFile(dir_ + "/ctl/page_seconds", text);
}

// The presence of the file is the signal; it has no content. Clearing a jam that is not set does
// nothing, as the result of unlink is ignored.
void IppEvePrinter::setJam(bool on) {
  std::string jam = dir_ + "/ctl/jam";
  if (on)
    writeFile(jam, "");
  else
    ::unlink(jam.c_str());
}

// The destructor calls this too. A second call finds no process left and returns at once.
void IppEvePrinter::stop() {
  // The printer first: it exits when its bus goes away.
  printer_.stop();
  bus_.stop();
}

// ---- snmpd ----

namespace {

// Status objects of the Host Resources MIB for device index 1. set() compares OIDs as text, so
// callers must write them in this form, with the leading dot.
constexpr const char* kDeviceOid = ".1.3.6.1.2.1.25.3.2.1.5.1";
constexpr const char* kPrinterOid = ".1.3.6.1.2.1.25.3.5.1.1.1";
constexpr const char* kErrorsOid = ".1.3.6.1.2.1.25.3.5.1.2.1";
// snmpd's own Host Resources modules would answer under .25 before the
// pass_persist handler does.
constexpr const char* kNoHostResources =
    "-hr_system,hr_storage,hrh_storage,hr_device,hr_other,hr_proc,hr_network,hr_print,hr_disk,hr_partition,"
    "hr_filesys,hrh_filesys,hr_swrun,hr_swinst,hrSWRunTable,hrSWInstalledTable";

}  // namespace

Result<std::unique_ptr<Snmpd>> Snmpd::start(const std::string& dir, const std::string& address, uint16_t port,
                                            const std::string& community) {
  return startOn(dir, {address}, port, community);
}

Result<std::unique_ptr<Snmpd>> Snmpd::startOn(const std::string& dir, const std::vector<std::string>& addresses,
                                              uint16_t port, const std::string& community) {
  // The readiness probe below uses the first address, so there must be one.
  if (addresses.empty()) return Error("snmpd: no address");
  if (auto s = makeDirs(dir + "/persist", 0755); !s) return s.error();
  std::unique_ptr<Snmpd> a(new Snmpd());
  a->dir_ = dir;
  a->lines_ = {std::string(kDeviceOid) + " integer 2", std::string(kPrinterOid) + " integer 3",
               std::string(kErrorsOid) + " octet 00 00",
               ".1.3.6.1.2.1.43.5.1.1.16.1 string printer-01"};
  // Written before the launch so that the handler finds its values from the first request.
  a->writeValues();

  const std::string handler = "/usr/bin/python3 " + supportDir() + "/snmp_values.py " + dir + "/values.txt";
  std::string conf;
  std::string listen;
  for (const auto& a : addresses) listen += (listen.empty() ? "udp:" : ",udp:") + a + ":" + std::to_string(port);
  conf += "agentAddress " + listen + "\n";
  // The community sees these three subtrees and nothing else. A value given to set() must lie
  // under .25.3 or .43 to be answered.
  conf += "view printerview included .1.3.6.1.2.1.1\n";
  conf += "view printerview included .1.3.6.1.2.1.25.3\n";
  conf += "view printerview included .1.3.6.1.2.1.43\n";
  conf += "rocommunity " + community + " default -V printerview\n";
  conf += "sysDescr Acme Laser 9000 (test agent)\nsysName printer-01\nsysLocation Test lab\nsysServices 72\n";
  conf += "pass_persist .1.3.6.1.2.1.25 " + handler + " .1.3.6.1.2.1.25\n";
  conf += "pass_persist .1.3.6.1.2.1.43 " + handler + " .1.3.6.1.2.1.43\n";
  writeFile(dir + "/snmpd.conf", conf);

  // -f keeps snmpd in the foreground, so the PID held here is the agent itself. -C with -c makes
  // it read this configuration instead of the system's.
  auto proc = ChildProcess::spawn({{"snmpd", "-f", "-Lo", "-C", "-c", dir + "/snmpd.conf", "-p", dir + "/snmpd.pid",
                                    "-I", kNoHostResources},
                                   {{"MIBS", ""}, {"SNMP_PERSISTENT_DIR", dir + "/persist"}},
                                   dir + "/snmpd.log"});
  if (!proc) return proc.error();
  a->agent_ = std::move(proc.value());
  const std::string target = addresses.front() + ":" + std::to_string(port);
  bool ready = waitUntil(
      [&] {
        if (!a->agent_.running()) return true;
        // A lost request costs 0.2 s and is repeated by waitUntil, not by snmpget. The OID is
        // sysName, which snmpd answers itself, so success does not show that the Python handler
        // works.
        auto rc = runCommand({{"snmpget", "-v2c", "-c", community, "-t", "0.2", "-r", "0", target,
                               ".1.3.6.1.2.1.1.5.0"},
                              {{"MIBS", ""}},
                              ""},
                             milliseconds(3000));
        return rc.ok() && *rc == 0;
      },
      kReadyLimit, milliseconds(100));
  if (!ready || !a->agent_.running()) return Error("snmpd did not start; see " + dir + "/snmpd.log");
  return a;
}

// Makes three separate updates, each rewriting values.txt, so a request in between can see the new
// device status with the old printer status.
void Snmpd::setPrinter(int deviceStatus, int printerStatus, const std::string& errorHex) {
  set(kDeviceOid, "integer", std::to_string(deviceStatus));
  set(kPrinterOid, "integer", std::to_string(printerStatus));
  if (errorHex == "-")
    set(kErrorsOid, "", "");
  else
    set(kErrorsOid, "octet", errorHex);
}

// Drops the old line of the OID and appends the new one, so an OID has at most one line. An empty
// type stops after the removal.
void Snmpd::set(const std::string& oid, const std::string& type, const std::string& value) {
  std::vector<std::string> kept;
  for (const auto& l : lines_)
    if (l.substr(0, l.find(' ')) != oid) kept.push_back(l);
  if (!type.empty()) kept.push_back(oid + " " + type + " " + value);
  lines_ = std::move(kept);
  writeValues();
}

void Snmpd::writeValues() {
  std::string text;
  for (const auto& l : lines_) text += l + "\n";
  replaceFile(dir_ + "/values.txt", text);
}

void Snmpd::stop() { agent_.stop(); }

}  // namespace tp::test
