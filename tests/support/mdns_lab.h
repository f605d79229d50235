// A private multicast DNS lab for tests: this test process moves into
// network and mount namespaces of its own, with loopback and one veth
// pair (d0 at 10.77.0.1/24, its peer d1), a private D-Bus as the system
// bus (DBUS_SYSTEM_BUS_ADDRESS set for this process and every child) and
// avahi-daemon on d0 only, its run folder on a tmpfs of the namespace.
// Nothing the lab announces or browses reaches this machine's own
// interfaces, buses or responder. /etc/hosts (in the namespace only) also
// names this computer's .local host name, so that URIs with it (as
// ippfind prints them) resolve.
//
// Entering is for good: a test program that uses the lab runs in it to its
// end. Enter from the main thread, before any thread or peer is started.
// The owner stops the daemon and the bus (by PID) when it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/process.h"

namespace tp::test {

class MdnsLab {
 public:
  // Makes the namespaces and starts the bus and the responder in dir (up
  // to 10 s each). Fails with the reason when this machine cannot: not
  // root, a program missing, namespaces refused.
  static Result<std::unique_ptr<MdnsLab>> enter(const std::string& dir);
  MdnsLab(const MdnsLab&) = delete;
  MdnsLab& operator=(const MdnsLab&) = delete;
  ~MdnsLab();

  static std::string address() { return "10.77.0.1"; }
  // This computer's name as the responder publishes it ("vm.local").
  std::string localHostName() const { return localHost_; }

  // Stops the responder / starts it again (waits until it is up).
  void stopResponder();
  Status startResponder();

  // Runs a command to its end within limit; its standard output and error.
  Result<std::string> output(const std::vector<std::string>& argv, milliseconds limit) const;

 private:
  MdnsLab() = default;
  std::string dir_;
  std::string localHost_;
  ChildProcess bus_;
  ChildProcess responder_;
};

}  // namespace tp::test
