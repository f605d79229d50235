// What the program asks of this computer on Linux: root rights, whether
// systemd started the process, the running program's path, its host name
// and addresses, the address of the interface with the default route, and
// an active firewall. Other units ask this unit, never the system.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tp {

// Whether the process runs as root (the set-up and the service commands
// need it; the program never calls sudo by itself).
bool isRoot();

// Whether a service manager rather than a person started the process:
// systemd sets INVOCATION_ID for its services; without a terminal on
// standard input nobody could answer the set-up either.
bool startedByServiceManager();
// The same rule on given facts (invocationId: the variable's value, or null).
bool startedByServiceManager(const char* invocationId, bool inputIsTerminal);

// Whether standard input is a terminal.
bool inputIsTerminal();

// The absolute path of the running program.
Result<std::string> runningProgram();

// This computer's host name as the system gives it (gethostname); "" when
// it cannot be read.
std::string hostName();

// One address of a network interface as the system lists it: the address
// and its subnet mask in text form ("192.168.1.20", "255.255.255.0"; an
// IPv6 address with an IPv6 mask). An empty mask: the address carries none.
struct InterfaceAddress {
  std::string address;
  std::string mask;
};

// The IPv4 and IPv6 addresses of this computer's network interfaces
// (getifaddrs), in the system's order. Empty when the list cannot be read.
std::vector<InterfaceAddress> interfaceAddresses();

// The address of the interface that holds the default route, found by
// "connecting" a UDP socket to 192.0.2.1 port 9 (nothing is sent); "" when
// that fails or gives a loopback address.
std::string lanIP();

// A line that tells how to open the server's ports (TCP 8631 for printing
// and the release screen, 2525 for scans) in the firewall that is active on
// this computer, ufw or firewalld; "" when neither is active.
std::string firewallHint();

}  // namespace tp
