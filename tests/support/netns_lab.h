// A private printer subnet for tests, in network namespaces the test makes
// itself: a "server" namespace with a bridge at 10.250.0.1/24 and one
// namespace per printer (10.250.0.11, .12, ...), each with loopback and its
// link to the bridge only. Nothing in them reaches this machine's own
// networks, so a search run in the server namespace probes the lab and
// nothing else. Names carry the test's PID, so labs of several test runs
// exist side by side.
//
// The owner stops every process it started in the lab (by PID, last
// started first) and deletes its namespaces when it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/process.h"

namespace tp::test {

class NetnsLab {
 public:
  // Makes the namespaces and links, the subnet 10.250.0.1/prefix (22 to
  // 24). Fails (with the reason) when this machine cannot: not root, no
  // `ip`, namespaces refused.
  static Result<std::unique_ptr<NetnsLab>> create(int printers, int prefix = 24);
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab();

  const std::string& serverNs() const { return names_.front(); }
  // i from 1.
  const std::string& printerNs(int i) const { return names_.at(size_t(i)); }
  static std::string serverAddress() { return "10.250.0.1"; }
  static std::string printerAddress(int i) { return "10.250.0." + std::to_string(10 + i); }

  // argv run inside namespace ns ("ip netns exec ns ...").
  static std::vector<std::string> inside(const std::string& ns, std::vector<std::string> argv);
  // Starts a process inside ns; the lab stops it when it goes.
  Status start(const std::string& ns, SpawnOptions opts);
  // Runs a command inside ns to its end (bounded by limit); its exit code.
  static Result<int> run(const std::string& ns, SpawnOptions opts, milliseconds limit);

 private:
  NetnsLab() = default;
  std::vector<std::string> names_;  // server first
  std::vector<ChildProcess> procs_;
};

}  // namespace tp::test
