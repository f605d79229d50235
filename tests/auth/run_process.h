// Runs a program for a test and collects what it wrote. The child is killed
// and reaped when it outlives its limit, so a hanging program never outlives
// the test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tp::testing {

struct ProcessResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tp::testing
