// The release engine's tests: a Server on a private spool folder with a
// site of the test's choosing, a status source the test sets, a clock the
// test moves, and helpers to put jobs in the store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "server/parts.h"
#include "support/temp_dir.h"

// Jobs are described with designated initializers naming only what a case
// sets; the other fields keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tp {
// Readable records in test failures.
void PrintTo(const ReleaseResult& r, std::ostream* os);
void PrintTo(const RedirectResult& r, std::ostream* os);
void PrintTo(const QuotaError& q, std::ostream* os);
}  // namespace tp

namespace tp::test {

// A status source whose answers the test sets; counts fresh checks.
class ScriptedStatus : public StatusSource {
 public:
  PrinterStatus Status(const std::string& id) override;
  PrinterStatus refresh(const std::string& id, std::stop_token st) override;
  void set(const std::string& id, const std::string& state, std::vector<std::string> reasons = {});
  std::atomic<int> refreshes{0};

 private:
  std::mutex mu_;
  std::map<std::string, PrinterStatus> states_;
};

// A clock that stands still until the test moves it.
class TestClock {
 public:
  explicit TestClock(Time start) : ns_(start.time_since_epoch().count()) {}
  Time now() const { return Time(Duration(ns_.load())); }
  void advance(Duration d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_;
};

// A printer entry for a site.
PrinterCfg printerCfg(const std::string& id, const std::string& uri, bool colour = false,
                      std::vector<std::string> formats = {});
UserCfg userCfg(const std::string& username);

struct JobSpec {
  std::string owner = "anna";
  std::string name = "report.pdf";
  int pages = 1;
  int copies = 1;
  std::string state = "held";
  std::string format = "application/pdf";
  std::string family;
  std::string colourMode;
  std::string sides;
  std::string printer;      // for jobs already sent
  int64_t remoteId = 0;
  std::optional<Time> released;
  std::optional<Time> done;
  std::string document;     // bytes of the document; none: a small placeholder
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest();
  ~EngineTest() override;

  // Builds the Server on the site (normalised here; spool folder set) with
  // the engine's timings; printers is the back-end factory (empty: the
  // system's own).
  void start(Config site, EngineSettings settings = {}, PrinterFactory printers = nullptr);
  ReleaseEngine& engine() { return srv_->engine(); }
  Session as(const std::string& username, const std::string& printer = "") const;
  // Puts a job into the store with its document; returns its id.
  int64_t addJob(const JobSpec& spec);
  Job job(int64_t id) const;
  bool hasDocument(int64_t id) const;
  // The job's history texts, oldest first.
  std::vector<std::string> history(int64_t id) const;

  TempDir dir_{"server"};
  std::stop_source stop_;
  std::shared_ptr<ScriptedStatus> status_ = std::make_shared<ScriptedStatus>();
  // The status source start() gives the server; status_ when unset.
  std::shared_ptr<StatusSource> source_;
  std::shared_ptr<TestClock> clock_;
  std::unique_ptr<Server> srv_;
};

// Captures the log while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool has(const std::string& fragment) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tp::test
