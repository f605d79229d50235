// Running a helper program in a child process within a budget, so that the
// work a hostile input can cause (memory, processor time, waiting) is
// bounded and never lands in the server's own memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace tp {

struct ChildLimits {
  int64_t memoryBytes = int64_t{512} << 20;  // address space (RLIMIT_AS)
  std::chrono::seconds cpu{10};              // processor time (RLIMIT_CPU)
  std::chrono::milliseconds wall{30000};     // from start to end
  size_t outputMax = 4096;                   // standard output kept
  bool errorsToOutput = false;               // standard error joins the output
  // For a program that reads outside input (a document): -1 leaves file
  // sizes unlimited; 0 lets it write no byte to any file (a write fails,
  // SIGXFSZ is ignored), so that its standard output is all it can write.
  int64_t fileSizeMax = -1;
  // Only PATH=/usr/bin:/bin in the environment, the root folder as its
  // working folder, no new privileges, and a network namespace of its own
  // (no network at all) where the system allows one (as root, or through a
  // user namespace; where neither is allowed it keeps the host's).
  bool confine = false;
};

struct ChildOutput {
  int status = 0;      // the exit code; 128 + the signal when one ended it
  std::string output;  // standard output, cut at outputMax bytes
  bool outputCut = false;    // the child wrote more than outputMax bytes
  int64_t peakMemoryKiB = 0;  // its largest resident memory
};

// Runs argv[0] (a full path) with argv, standard input from `input` (the
// reader's bytes, fed while the output is read; a child that stops
// reading is not waited on) or /dev/null without one, standard error on
// /dev/null (error into the output with errorsToOutput, for a tool whose
// failure is told there), no other open file of this process, and the limits; waits for
// its end. A child over its wall time, or still running when `stop` is
// raised, is killed: kind Timeout or Cancelled. A program that cannot be
// started gives status 127. Blocks: call it from a worker thread.
Result<ChildOutput> runChild(const std::vector<std::string>& argv, const ChildLimits& limits,
                             std::stop_token stop = {}, Reader* input = nullptr);

// The full path of an executable program found on PATH (or, without PATH,
// in /usr/bin and /bin); empty when there is none.
std::string findExecutable(const std::string& name);

}  // namespace tp
