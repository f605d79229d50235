/*
 * Answers questions about the running process and its computer through system calls, /proc, the
 * environment and firewall tools. Most answers fall back to an empty or false value on failure;
 * only the program's path reports an error. Nothing is cached, so each call asks the system anew.
 */
#include "platform/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/child.h"
#include "base/files.h"

namespace tp {

namespace {

constexpr const char* kPorts = "TCP 8631 for printing and the release screen, 2525 for scans";

// ufw keeps its on/off switch in ufw.conf: ENABLED=yes.
bool ufwActive() {
  auto conf = readFile("/etc/ufw/ufw.conf");
  if (!conf) return false;
  // The setting must begin a line, either after a newline or at the start of the file, so
  // "#ENABLED=yes" does not count.
  return conf->find("\nENABLED=yes") != std::string::npos || conf->rfind("ENABLED=yes", 0) == 0;
}

// firewalld answers "running" with status 0 when it runs.
bool firewalldActive() {
  std::string cmd = findExecutable("firewall-cmd");
  if (cmd.empty()) return false;
  ChildLimits lim;
  lim.wall = std::chrono::seconds(10);
  auto r = runChild({cmd, "--state"}, lim);
  return r && r->status == 0;
}

}  // namespace

bool isRoot() { return ::geteuid() == 0; }

// An empty id counts as none: ("", true) gives false, while (null, false) gives true because no
// terminal is there.
bool startedByServiceManager(const char* invocationId, bool terminal) {
  return (invocationId && *invocationId) || !terminal;
}

bool inputIsTerminal() { return ::isatty(0) == 1; }

bool startedByServiceManager() { return startedByServiceManager(std::getenv("INVOCATION_ID"), inputIsTerminal()); }

Result<std::string> runningProgram() {
  char buf[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::fromErrno(errno, "the program's own path");
  return std::string(buf, static_cast<size_t>(n));
}

std::string hostName() {
  // Zeroed and passed one byte short, so the name ends in a null even when it is cut off.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// An interface with several addresses gives one entry for each. The texts are copied, so the
// system's list can be freed before returning.
std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer, which must be skipped before
    // the family is read.
    if (!i->ifa_addr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char addr[INET6_ADDRSTRLEN] = "", mask[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, addr, sizeof addr);
      if (i->ifa_netmask)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, mask, sizeof mask);
    } else {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, addr, sizeof addr);
      if (i->ifa_netmask)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr, mask, sizeof mask);
    }
    out.push_back({addr, mask});
  }
  ::freeifaddrs(list);
  return out;
}

// Connecting a UDP socket only makes the kernel choose a route and with it a local address, which
// getsockname then reads.
std::string lanIP() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      (ntohl(local.sin_addr.s_addr) >> 24) != 127 && local.sin_addr.s_addr != 0) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) out = text;
  }
  ::close(s);
  return out;
}

// ufw is asked first, so it alone is named when both are active. Asking firewalld runs a child
// process and may block for up to ten seconds.
std::string firewallHint() {
  if (ufwActive())
    return std::string("The ufw firewall is active: allow ") + kPorts +
           " (ufw allow 8631/tcp && ufw allow 2525/tcp).";
  if (firewalldActive())
    return std::string("The firewalld firewall is running: allow ") + kPorts +
           " (firewall-cmd --permanent --add-port=8631/tcp --add-port=2525/tcp && firewall-cmd --reload).";
  return "";
}

}  // namespace tp
