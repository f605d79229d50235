// The counters and their text: what the hooks count, the exposition as
// Prometheus's own checker reads it, and counting from many threads.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace tp::metrics {
namespace {

// Calls the counting hooks and reads the totals back from the text that render makes; heartbeats
// are read through sinceBeat instead. The counts outlive a single test, so the Metrics fixture
// resets them before each one, and the exact totals depend on that. A line is matched together
// with the newlines around it, which is why callers put a newline in front of the rendered text:
// its first line could not match otherwise.
bool has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override { resetForTests(); }
};

TEST_F(Metrics, HooksCountIntoFixedLabels) {
  // Statuses are grouped by class: 0x0000 and 0x0001 both count as successful, so Print-Job
  // reaches 2, while 0x0400 becomes client-error and 0x0500 server-error. Operation 0x4001 falls
  // under "other".
  ippRequest(0x0002, 0x0000);       // Print-Job, successful-ok
  ippRequest(0x0002, 0x0001);       // successful-ok-ignored-or-substituted
  ippRequest(0x000B, 0x0400);       // Get-Printer-Attributes, client-error-bad-request
  ippRequest(0x4001, 0x0500);       // a vendor operation
  // Two calls give 2 jobs and 1000 + 24 = 1024 bytes.
  jobReceived(1000);
  jobReceived(24);
  // Entering "sending" is what counts as a release; it occurs twice here, hence 2 released against
  // 1 each for printed, expired and failed.
  for (const char* s : {"held", "sending", "sent", "printed", "sending", "expired", "failed"}) jobEntered(s);
  httpRequest("/ipp/print/office", 200, 3ms);
  // 20 ms lies between the bounds 0.01 and 0.025. Buckets are cumulative, so 0.01 stays at 0 while
  // 0.025 and +Inf both show 1.
  httpRequest("/api/login", 401, 20ms);
  httpRequest("/panel/app.js", 304, 1ms);
  httpRequest("/x/../etc", 404, 1ms);
  signIn(SignInMethod::Pin, SignInOutcome::Refused);
  lockout();
  portalPull(PullOutcome::NotModified);
  scanDelivered(ScanKind::Email, false);

  Gauges g;
  // State gauges come from the caller, not from the hooks: "held" was entered once above, yet the
  // text must say 2.
  g.jobsByState = {{"held", 2}, {"printed", 0}};
  g.printersByState = {{"ready", 1}, {"fault", 1}};
  const std::string text = "\n" + render(g);
  for (const char* line : {
           R"(tarnwey_ipp_requests_total{operation="Print-Job",status="successful"} 2)",
           R"(tarnwey_ipp_requests_total{operation="Get-Printer-Attributes",status="client-error"} 1)",
           R"(tarnwey_ipp_requests_total{operation="other",status="server-error"} 1)",
           "tarnwey_jobs_received_total 2",
           "tarnwey_received_bytes_total 1024",
           "tarnwey_jobs_released_total 2",
           "tarnwey_jobs_printed_total 1",
           "tarnwey_jobs_failed_total 1",
           "tarnwey_jobs_expired_total 1",
           R"(tarnwey_http_requests_total{route="ipp",code="2xx"} 1)",
           R"(tarnwey_http_requests_total{route="api",code="4xx"} 1)",
           R"(tarnwey_http_requests_total{route="panel",code="3xx"} 1)",
           R"(tarnwey_http_requests_total{route="other",code="4xx"} 1)",
           R"(tarnwey_http_request_duration_seconds_bucket{route="api",le="0.01"} 0)",
           R"(tarnwey_http_request_duration_seconds_bucket{route="api",le="0.025"} 1)",
           R"(tarnwey_http_request_duration_seconds_bucket{route="api",le="+Inf"} 1)",
           R"(tarnwey_http_request_duration_seconds_count{route="api"} 1)",
           R"(tarnwey_jobs{state="held"} 2)",
           R"(tarnwey_printers{state="fault"} 1)",
           R"(tarnwey_sign_ins_total{method="pin",outcome="refused"} 1)",
           "tarnwey_lockouts_total 1",
           R"(tarnwey_portal_pulls_total{outcome="not_modified"} 1)",
           R"(tarnwey_scans_total{kind="email",outcome="failed"} 1)",
       })
    EXPECT_TRUE(has(text, line)) << line << text;
  // These values change from run to run, so only the names are checked.
  EXPECT_NE(text.find("\ntarnwey_portal_last_pull_age_seconds "), std::string::npos);
  EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
  // Labels must come from a fixed set; a label per path would add a new time series for every path
  // requested.
  EXPECT_EQ(text.find("/ipp/print/office"), std::string::npos) << "a request path leaked into a label";
}

// Prometheus's own parser accepts the whole text, every family included.
TEST_F(Metrics, PromtoolAcceptsTheText) {
  if (!test::missingProgram({"promtool"}).empty()) GTEST_SKIP() << "promtool is not installed";
  httpRequest("/metrics", 200, 2ms);
  storeSave(40ms);
  portalPull(PullOutcome::Changed);
  Gauges g;
  g.jobsByState = {{"held", 1}};
  g.printersByState = {{"ready", 1}};
  test::TempDir d;
  // The text is written just as rendered, without the extra leading newline, because promtool
  // reads the whole file from standard input.
  test::writeFile(d.file("metrics.txt"), render(g));
  auto code = test::runCommand({.argv = {"sh", "-c", "promtool check metrics < " + d.file("metrics.txt")},
                                .env = {},
                                .outputFile = d.file("out")},
                               60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << test::readFileOrEmpty(d.file("out"));
}

TEST_F(Metrics, NoCountIsLostAcrossThreads) {
  // 8 threads of 20000 rounds must give exactly 160000 jobs, 480000 bytes at 3 per job, and 160000
  // timed requests. One lost update in the counters or in the histogram makes a total too small.
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; i++) {
        jobReceived(3);
        httpRequest("/ipp/print/a", 200, 1ms);
      }
    });
  // All threads must have finished before render, or the totals would still be growing.
  for (auto& t : threads) t.join();
  const std::string text = "\n" + render({});
  EXPECT_TRUE(has(text, "tarnwey_jobs_received_total " + std::to_string(kThreads * kEach)));
  EXPECT_TRUE(has(text, "tarnwey_received_bytes_total " + std::to_string(3 * kThreads * kEach)));
  EXPECT_TRUE(has(text, R"(tarnwey_http_request_duration_seconds_count{route="ipp"} )" +
                            std::to_string(kThreads * kEach)));
}

TEST_F(Metrics, HeartbeatsAge) {
  // A negative age means no beat since the reset. Zero could not say that, since a loop that has
  // just beaten may read 0.
  EXPECT_LT(sinceBeat(Loop::ExpirySweep), 0);
  beat(Loop::ExpirySweep);
  double s = sinceBeat(Loop::ExpirySweep);
  EXPECT_GE(s, 0);
  EXPECT_LT(s, 60);
}

}  // namespace
}  // namespace tp::metrics
