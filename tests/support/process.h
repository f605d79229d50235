// Child processes owned by a test: peers (printers, agents, buses) and
// one-shot commands, each stopped by its own PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tp::test {

using std::chrono::milliseconds;

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  // Added to (or replacing in) the test's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard output and error go here (appended); /dev/null when empty.
  std::string outputFile;
};

// Owns one child process. The owner stops it when it goes: SIGTERM, then
// SIGKILL when it has not ended within the grace time. The child also gets
// SIGTERM should the test process die first (the kernel ties that to the
// spawning thread: spawn peers from a thread that outlives them, such as
// the test's own).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  static Result<ChildProcess> spawn(const SpawnOptions& opts);

  pid_t pid() const { return pid_; }
  // Whether it is still running (reaps it when it has ended).
  bool running();
  // Waits up to limit for the end; the exit code (128 + signal when a
  // signal ended it), or nullopt when it is still running.
  std::optional<int> waitFor(milliseconds limit);
  // SIGTERM, up to grace for the end, then SIGKILL. The exit code when it
  // was known. Safe to call more than once.
  std::optional<int> stop(milliseconds grace = milliseconds(3000));

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end; it is killed when it outlasts limit (an
// error of kind Timeout). Returns its exit code.
Result<int> runCommand(const SpawnOptions& opts, milliseconds limit);

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it
// cannot be read.
long procStatusKiB(pid_t pid, const char* field);
// Resets the process's peak resident size (VmHWM) to its current one;
// false when the kernel refuses.
bool resetPeakResident(pid_t pid);

// The full path of a program found on PATH (or in /usr/sbin, /sbin), or
// "" when there is none.
std::string findProgram(const std::string& name);
// The first of the programs that is not on PATH, or "" when all are.
std::string missingProgram(const std::vector<std::string>& programs);

}  // namespace tp::test
