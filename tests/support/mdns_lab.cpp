/*
 * Moves the calling process into its own network and mount namespaces and runs a message bus and
 * an mDNS responder there. The steps of enter() build on each other: private mounts come before
 * any mount, the link before the responder that is bound to it, and the bus before the responder
 * that connects to it. A failed step ends enter() with its reason but does not move the process
 * back. The responder can be stopped and started again while the bus keeps running.
 */
#include "support/mdns_lab.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp::test {

namespace {

using namespace std::chrono_literals;

constexpr milliseconds kStepLimit(10000);

Status run(std::vector<std::string> argv) {
  auto rc = runCommand({argv, {}, ""}, kStepLimit);
  if (!rc) return rc.error();
  if (*rc != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    return Error("failed (" + std::to_string(*rc) + "): " + line);
  }
  return {};
}

// Reads errno, so it must come straight after the call that failed.
Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// The responder on d0 only, IPv4, announcing nothing of this computer but
// what its clients publish.
constexpr const char* kAvahiConf =
    "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=d0\nenable-dbus=yes\n"
    "[wide-area]\nenable-wide-area=no\n"
    "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

}  // namespace

Result<std::unique_ptr<MdnsLab>> MdnsLab::enter(const std::string& dir) {
  // This check and the next come before unshare, so when they fail the process is still where it
  // was.
  if (::geteuid() != 0) return Error("the lab's namespaces need root");
  if (auto missing = missingProgram({"ip", "dbus-daemon", "avahi-daemon"}); !missing.empty())
    return Error(missing + " is not installed (scripts/install-deps.sh installs it)");
  // unshare moves only the calling thread; threads and children started later inherit the new
  // namespaces, which is why it has to come before them.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return sysError("unshare");
  // Mounts made from here on stay in this namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sysError("mount --make-rprivate /");
  // Both ends of the veth pair are set up, because d0 has no carrier while d1 is down.
  for (auto argv : std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                                         {"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
                                                         {"ip", "addr", "add", address() + "/24", "dev", "d0"},
                                                         {"ip", "link", "set", "d0", "up"},
                                                         {"ip", "link", "set", "d1", "up"}}) {
    if (Status st = run(argv); !st) return st.error();
  }
  // The responder's pid file and socket go to a folder of the namespace.
  ::mkdir("/run/avahi-daemon", 0755);
  if (::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755") != 0) return sysError("mount /run/avahi-daemon");

  // From here on an early return destroys the lab, and its destructor stops what was started.
  std::unique_ptr<MdnsLab> lab(new MdnsLab());
  lab->dir_ = dir;
  // The last byte stays zero, so the name is terminated even if it was cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  lab->localHost_ = std::string(host) + ".local";
  writeFile(dir + "/hosts", readFileOrEmpty("/etc/hosts") + "\n" + address() + " " + lab->localHost_ + "\n");
  if (::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return sysError("mount /etc/hosts");

  const std::string bus = dir + "/bus";
  auto b = ChildProcess::spawn({{"dbus-daemon", "--session", "--address=unix:path=" + bus, "--nofork", "--nopidfile"},
                                {},
                                dir + "/dbus.log"});
  if (!b) return b.error();
  lab->bus_ = std::move(*b);
  // The socket file shows that the bus is up. The variable is set before the responder is spawned,
  // so that it finds this bus.
  if (!waitUntil([&] { return ::access(bus.c_str(), F_OK) == 0; }, kStepLimit)) return Error("dbus-daemon did not start");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
  writeFile(dir + "/avahi.conf", kAvahiConf);
  if (Status st = lab->startResponder(); !st) return st.error();
  return lab;
}

MdnsLab::~MdnsLab() {
  // The responder goes first, as it is a client of the bus.
  responder_.stop();
  bus_.stop();
}

Status MdnsLab::startResponder() {
  const std::string log = dir_ + "/avahi.log";
  // Emptied before each start, or the startup line of an earlier run would end the wait below at
  // once.
  writeFile(log, "");
  auto p = ChildProcess::spawn(
      {{"avahi-daemon", "-f", dir_ + "/avahi.conf", "--no-drop-root", "--no-chroot", "--no-rlimits"}, {}, log});
  if (!p) return p.error();
  responder_ = std::move(*p);
  if (!waitUntil([&] { return readFileOrEmpty(log).find("Server startup complete") != std::string::npos; }, kStepLimit))
    return Error("avahi-daemon did not start: " + readFileOrEmpty(log));
  return {};
}

void MdnsLab::stopResponder() { responder_.stop(); }

// The exit code is not passed on: a command that ends with a failure code still gives its output.
// All calls write to one file, so they must not overlap.
Result<std::string> MdnsLab::output(const std::vector<std::string>& argv, milliseconds limit) const {
  const std::string out = dir_ + "/command.out";
  writeFile(out, "");
  auto rc = runCommand({argv, {}, out}, limit);
  if (!rc) return rc.error();
  return readFileOrEmpty(out);
}

}  // namespace tp::test
