// CUPS as a printing computer, for tests of the IPP service against real
// clients: a private cupsd on a free loopback port that makes driverless
// queues ("lpadmin -m everywhere") and prints with lp, and ipptool running
// the standard test files that cups-ipp-utils ships.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/process.h"

namespace tp::test {

class PrivateCupsd {
 public:
  // Starts cupsd in the foreground with everything (configuration, spool,
  // logs) under dir, listening on 127.0.0.1 only, and waits until it
  // answers (up to 10 s). Filters run as user lp, so dir is made
  // reachable for lp.
  static Result<std::unique_ptr<PrivateCupsd>> start(const std::string& dir);
  ~PrivateCupsd() { process_.stop(); }
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string errorLog() const { return dir_ + "/log/error_log"; }

  // lpadmin -p queue -E -v uri -m everywhere, then waits until cupsd has
  // built the queue's PPD from the printer's attributes (it does so after
  // lpadmin returns). Fails with cupsd's "PPD creation failed" line.
  Status addDriverless(const std::string& queue, const std::string& uri);
  // lp -d queue -t title -U user file.
  Status print(const std::string& queue, const std::string& file, const std::string& title, const std::string& user);

 private:
  PrivateCupsd() = default;
  std::string dir_;
  int port_ = 0;
  ChildProcess process_;
};

// One test of an ipptool run.
enum class TestOutcome { Pass, Fail, Skip };

class IpptoolSuites {
 public:
  // Copies the bundled test files into dir and makes the documents they
  // name (Debian ships none). The wait for a job to complete is cut to one
  // try: jobs on a hold queue are held, never completed.
  static Result<IpptoolSuites> prepare(const std::string& dir);

  // Runs one file against uri with document, each test to its end (-I);
  // outcome by test name, in order. extra: more ipptool options. ipptool
  // is stopped after `limit` (an error).
  Result<std::vector<std::pair<std::string, TestOutcome>>> run(const std::string& file, const std::string& uri,
                                                               const std::vector<std::string>& extra = {},
                                                               milliseconds limit = milliseconds(120000)) const;

 private:
  std::string dir_;
};

}  // namespace tp::test
